// ServerObject and ServerComponent as the registry's types 154 and 155: binary, tree and
// script forms, and their script classes on a bare Lua state.
#include "Studio/Server/ServerScriptTypes.h"

#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ke {
namespace {

// The type registry is filled once for the binary (with these types) by ServerLuaTests.cpp.

template <typename T>
T BinaryRoundTrip(const T& value, uint16_t type)
{
  // KEAny writes the type number ahead of the value's own header, so b learns what to build from
  // the bytes alone and is given no type here.
  KEAny a;
  a.Set(value, type);
  XFile f;
  a.XSave(f);
  f.readPos = 0;
  KEAny b;
  b.XLoad(f);
  // Equal values alone would not show a load that stops short; ending exactly at the last byte
  // does.
  EXPECT_EQ(f.readPos, f.data.size());
  return b.As<T>();
}

// Returns the loader's message, or an empty string when the load succeeds. The file is taken by
// value, so rewinding it leaves a caller's copy alone; an exception not derived from
// std::runtime_error escapes to the test.
std::string LoadError(XFile f)
{
  f.readPos = 0;
  KEAny a;
  try {
    a.XLoad(f);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ServerScriptTypes, BinaryFormKeepsIdNameAndTypeAndChecksItsHeader)
{
  // All sixteen bytes differ, so any byte the load puts elsewhere than the save did changes the
  // id.
  const Guid id(0x0123456789abcdefull, 0xfedcba9876543210ull);
  // 300 characters are more than a single length byte can count, which tops out at 255.
  for (const std::string& name : {std::string(), std::string("cube"), std::string(300, 'n')}) {
    const ServerObject back = BinaryRoundTrip(ServerObject{id, name}, KETYPE_ServerObject);
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.name, name);
  }
  // 706 needs both bytes: cut to eight bits it would come back as 194.
  const ServerComponent component = BinaryRoundTrip(ServerComponent{id, 706}, KETYPE_ServerComponent);
  EXPECT_EQ(component.id, id);
  EXPECT_EQ(component.type, 706);

  // The exact bytes: id high half first, then the type.
  XFile bytes;
  // Saved directly, without KEAny, the header appears once: 2 bytes of type, 2 of version, 16 of
  // id and 2 of component type make 22.
  ServerComponent{Guid(1, 2), 706}.XSave(bytes);
  ASSERT_EQ(bytes.data.size(), 22u);
  EXPECT_EQ(static_cast<uint8_t>(bytes.data[0]), 155);
  EXPECT_EQ(bytes.data[2], 1); // version 1
  EXPECT_EQ(bytes.data[4], 2) << "the id's second word first";

  struct Case {
    uint16_t type;
    uint16_t version;
    size_t payload;
    const char* error;
  };
  // A whole component payload is 16 + 2 = 18 bytes, so 17 cuts its type in half, while 16 gives an
  // object its id and nothing more. Version 0 still loads; 2 is refused.
  const Case cases[] = {
    {KETYPE_ServerComponent, 0, 18, ""},
    {KETYPE_ServerComponent, 2, 18, "XFile: LoadTypeVer: Serializable version mismatch."},
    {KETYPE_ServerObject, 1, 16, "XFile: File data load failed."}, // no name length
    {KETYPE_ServerComponent, 1, 17, "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    XFile f;
    // The type goes in twice: this first number is the one KEAny reads to choose the value, the
    // next belongs to that value's header.
    f.WriteU16(c.type);
    f.SaveTypeVer(c.type, c.version);
    f.WriteRaw(std::string(c.payload, '\0').data(), c.payload);
    EXPECT_EQ(LoadError(std::move(f)), c.error) << c.type << " v" << c.version;
  }
  // Here the two numbers disagree, with enough payload behind them that the mismatch, not a short
  // read, is what fails.
  XFile wrongType;
  wrongType.WriteU16(KETYPE_ServerObject);
  wrongType.SaveTypeVer(KETYPE_ServerComponent, 1);
  wrongType.WriteRaw(std::string(18, '\0').data(), 18);
  EXPECT_EQ(LoadError(std::move(wrongType)), "XFile: LoadTypeVer: Serializable type mismatch.");
}

TEST(ServerScriptTypes, TreeFormNamesTheComponentTypeAndKeepsMissingFields)
{
  // XSer works both ways: the node's loading flag decides whether it adds children or reads them.
  XNode out;
  out.loading = false;
  ServerComponent{Guid(1, 2), KETYPE_VoxelData}.XSer(out);
  ASSERT_NE(out.FindChild("type"), nullptr);
  EXPECT_EQ(std::string(XNode::EnsureParsed(out.FindChild("type")->value).text), KETypeGetName(KETYPE_VoxelData));

  // Built by hand rather than reused from the written tree, so reading is checked against fixed
  // child names.
  XNode in;
  in.loading = true;
  XNode::SetString(in.AddChild("id").value, Guid(1, 2).ToString());
  XNode::SetString(in.AddChild("type").value, KETypeGetName(KETYPE_VoxelData));
  ServerComponent read;
  read.XSer(in);
  EXPECT_EQ(read.id, Guid(1, 2));
  EXPECT_EQ(read.type, KETYPE_VoxelData);

  XNode noType;
  noType.loading = true;
  XNode::SetString(noType.AddChild("id").value, Guid(3, 4).ToString());
  // The preset 706 tells a field left alone from one reset to zero.
  ServerComponent kept{Guid(), 706};
  kept.XSer(noType);
  EXPECT_EQ(kept.id, Guid(3, 4));
  EXPECT_EQ(kept.type, 706);

  XNode object;
  object.loading = false;
  ServerObject{Guid(5, 6), "tree"}.XSer(object);
  EXPECT_EQ(std::string(XNode::EnsureParsed(object.FindChild("id")->value).text), Guid(5, 6).ToString());
  XNode objectIn;
  objectIn.loading = true;
  XNode::SetString(objectIn.AddChild("id").value, Guid(5, 6).ToString());
  XNode::SetString(objectIn.AddChild("name").value, "tree");
  ServerObject back;
  back.XSer(objectIn);
  EXPECT_EQ(back.id, Guid(5, 6));
  EXPECT_EQ(back.name, "tree");
}

TEST(ServerScriptTypes, ScriptClassesConstructReadAndCrossTheRegistry)
{
  // Declared first so that it is destroyed last, after the script object made from it further
  // down.
  lb::State state;
  lua_State* L = state.L();
  luaL_openlibs(L);
  // The class list is checked at the end for exactly these two classes with ServerObject first, so
  // the order of the two slot runs matters.
  LuaDocClass::LuaDocBegin();
  RunLuaCoreSlot(LuaCoreSlot::ServerObject, L, true);
  RunLuaCoreSlot(LuaCoreSlot::ServerComponent, L, true);
  // Wrapping the code in tostring lets numbers and strings be compared alike. A failing snippet
  // returns its error as text, so it shows up as a mismatch in its own case, and each path pops
  // what it read to keep the stack level.
  auto eval = [&](const std::string& code) {
    if (luaL_dostring(L, ("return tostring(" + code + ")").c_str()) != LUA_OK) {
      // Copied before the pop, since Lua may free a string that is no longer on the stack.
      std::string err = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "<error> " + err;
    }
    std::string out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
  };
  const std::string zeros(32, '0');
  const std::string vd = KETypeGetName(KETYPE_VoxelData);
  struct Case {
    std::string code, expected;
  };
  // Text that is no id gives the zero id instead of raising an error, while braces, dashes and
  // capitals are accepted and normalised. A number with no registered type reads as "Invalid".
  const Case cases[] = {
    {"ServerObject.new().id", zeros},
    {"ServerObject.new('', 'a').id", zeros},
    {"ServerObject.new('not hex', 'a').id", zeros},
    {"ServerObject.new('{01234567-89ab-cdef-0123-456789ABCDEF}', 'a').id", "0123456789abcdef0123456789abcdef"},
    {"ServerObject.new('x', 'cube').name", "cube"},
    {"ServerComponent.new().type", "0"},
    {"ServerComponent.new('', " + std::to_string(KETYPE_VoxelData) + ").typeStr", vd},
    {"ServerComponent.new('', 65000).typeStr", "Invalid"},
    {"getmetatable(ServerObject.new()).ketypestr", "ServerObject"},
    {"ServerComponent.ketype", "155"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.expected) << c.code;

  // Script form through the registry, both ways.
  KEAny a;
  a.Set(ServerComponent{Guid(7, 8), 706}, KETYPE_ServerComponent);
  lb::Object obj = a.ToLuaObj(L);
  ASSERT_TRUE(obj.Valid());
  KEAny b;
  // The object is moved into the call, so obj must not be used after this.
  ASSERT_TRUE(b.FromLuaObj(std::move(obj)));
  EXPECT_EQ(b.As<ServerComponent>().id, Guid(7, 8));
  EXPECT_EQ(b.As<ServerComponent>().type, 706);

  const auto& classes = LuaDocClass::ClassList();
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].name, "ServerObject");
  EXPECT_EQ(classes[0].constructors.size(), 2u);
  EXPECT_EQ(classes[1].properties.size(), 3u);
  EXPECT_TRUE(classes[1].onClient && classes[1].onServer);
}

} // namespace
} // namespace ke
