// Remote-call arguments: values and tables across the buffer, table paths that name one
// table each, and the refusals of both directions with nothing left on the stack.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaDoc.h"
#include "Core/KEAny.h"
#include "Core/XFile.h"
#include "PUI/PuiRpc.h"
#include "Scene/ObjectLink.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"

#include <lua.hpp>

namespace ke::scene::test {
namespace {

class ScriptRpcTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureSceneTypes();
    KETypeFillLuaHandlers(); // as an opened scene state does
  }
  void SetUp() override
  {
    L = mState.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math, lb::Lib::Table, lb::Lib::Coroutine});
    LuaDocClass::LuaDocBegin();
    Object::LuaReg(L);
    Component::LuaReg(L);
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Quatf(L);
    LuaReg_Color(L);
    Asset::LuaReg(L);
    DocumentMissingNeighbours(L);
    LuaDocClass::LuaDocEnd();
  }
  void TearDown() override { scene->ForceDestroyAllObjects(); }

  // The values the chunk returns, encoded; the error text when encoding raises.
  std::string Encode(const std::string& chunk, XFile& out)
  {
    const int top = lua_gettop(L);
    EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0);
    EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
    std::string error;
    try {
      Script::LuaArgsToBuffer(L, top + 1, out);
    } catch (const std::exception& e) {
      error = e.what();
    }
    lua_settop(L, top);
    return error;
  }
  // Decodes into the global "got" (a list of the values); the error text when it raises.
  std::string Decode(XFile& in, Scene* into)
  {
    const int top = lua_gettop(L);
    std::string error;
    int n = 0;
    try {
      n = Script::LuaArgsFromBuffer(L, in, into);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(lua_gettop(L), top + (error.empty() ? n : 0));
    lua_createtable(L, n, 0);
    for (int i = 1; i <= n; ++i) {
      lua_pushvalue(L, top + i);
      lua_rawseti(L, -2, i);
    }
    lua_setglobal(L, "got");
    lua_settop(L, top);
    return error;
  }
  // Runs a check chunk; empty when it returned true.
  std::string Expect(const std::string& chunk)
  {
    if (luaL_dostring(L, ("return " + chunk).c_str()) != 0) return lua_tostring(L, -1);
    const bool ok = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return ok ? "" : "false: " + chunk;
  }

  lb::State mState;
  lua_State* L = nullptr;
  ScenePtr scene = MakeScene();
};

struct Sent
{
  const char* chunk;
  const char* error;
};

TEST_F(ScriptRpcTest, ValuesAndTablesArriveAsSent)
{
  XFile f;
  ASSERT_EQ(Encode("local t = {1, 2, name = 'n', sub = {deep = true}}; t.me = t; "
                   "return 3, 3.5, 'text', nil, false, t, t, 0.1",
                   f),
            "");
  f.readPos = 0;
  ASSERT_EQ(Decode(f, scene.get()), "");
  EXPECT_EQ(f.Remaining(), 0u);
  EXPECT_EQ(Expect("math.type(got[1]) == 'integer' and got[1] == 3 and got[2] == 3.5 and got[3] == 'text'"), "");
  EXPECT_EQ(Expect("got[4] == nil and got[5] == false"), "");
  EXPECT_EQ(Expect("got[6][2] == 2 and got[6].name == 'n' and got[6].sub.deep == true"), "");
  EXPECT_EQ(Expect("got[6].me == got[6]"), "");             // the cycle is rebuilt
  EXPECT_EQ(Expect("got[7] ~= got[6] and got[7].me == got[7]"), ""); // one register per argument
  EXPECT_EQ(Expect("got[8] ~= 0.1 and math.abs(got[8] - 0.1) < 1e-7"), ""); // narrowed to 32 bits

  // The table layout: counts, then the array part's entries, then the string key.
  XFile t;
  ASSERT_EQ(Encode("return {10, 20, x = 's'}", t), "");
  XFile want;
  want.WriteU8(1);
  want.WriteU16(133);
  want.WriteU16(2);
  want.WriteU16(1);
  for (int64_t i : {1, 2}) {
    want.WriteU8(1);
    want.WriteU8(static_cast<uint8_t>(i));
    want.WriteU16(6);
    want.Write(int64_t{i * 10});
  }
  want.WriteU8(3);
  want.WriteString("x");
  want.WriteU16(12);
  want.WriteString("s");
  want.WriteU8(0);
  EXPECT_EQ(t.data, want.data);

  // Key sizes and the long count form.
  XFile keys;
  ASSERT_EQ(Encode("return {[255] = 1, [256] = 2, [-1] = 3}", keys), "");
  keys.readPos = 0;
  ASSERT_EQ(Decode(keys, scene.get()), "");
  EXPECT_EQ(Expect("got[1][255] == 1 and got[1][256] == 2 and got[1][-1] == 3"), "");
  XFile many;
  ASSERT_EQ(Encode("local t = {} for i = 1, 256 do t[i] = i end return table.unpack(t)", many), "");
  EXPECT_EQ(static_cast<uint8_t>(many.data[0]), 0xFF);
  many.readPos = 1;
  EXPECT_EQ(many.ReadU32(), 256u);
}

// Windows and scene scripts send one format: every value both let travel has the same
// bytes from either side (the keys here need no escaping, so the paths agree as well).
TEST_F(ScriptRpcTest, WindowsAndScriptsWriteTheSameBytes)
{
  static const char* const kChunks[] = {
    "return",
    "return nil, true, false",
    "return 0, -1, 255, 256, math.maxinteger, math.mininteger",
    "return 0.5, -0.0, 1e300, 0/0",
    "return '', 'text', 'a\\0b'",
    "return {}",
    "return {10, 20, x = 's', [0] = 'z', [255] = 1, [256] = 2, [-7] = 3}",
    "local t = {a = {b = {c = 1}}} t.self = t t.again = t.a.b return t, t",
    "local shared = {1} return {p = shared, q = {shared, shared}}",
    "return Vec3(1, 2, 3), {v = Vec2(4, 5)}",
    "local t = {} for i = 1, 300 do t[i] = i end return table.unpack(t, 1, 256)",
  };
  for (const char* chunk : kChunks) {
    SCOPED_TRACE(chunk);
    const int top = lua_gettop(L);
    ASSERT_EQ(luaL_loadstring(L, chunk), 0);
    ASSERT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
    XFile script, window;
    const uint32_t fromScript = Script::LuaArgsToBuffer(L, top + 1, script);
    const uint32_t fromWindow = ui::PuiRpc::EncodeArgs(L, top, window);
    EXPECT_EQ(fromScript, fromWindow);
    EXPECT_EQ(lua_gettop(L) - top, static_cast<int>(fromScript));
    EXPECT_EQ(script.data, window.data);
    lua_settop(L, top);
  }
}

TEST_F(ScriptRpcTest, ReferencesNameTheirOwnTable)
{
  // The referred table sits under a key that, unescaped, would share its path with
  // another table: "a.b" against a -> b, and the string "1" against the integer 1.
  const char* const direct = "got[1][2] == (got[1][1]['a.b'] or got[1][1]['1'])";
  const std::pair<const char*, const char*> cases[] = {
      {"local inner = {} return {{['a.b'] = inner, a = {b = {}}}, inner}", direct},
      {"local inner = {} return {{a = {b = {}}, ['a.b'] = inner}, inner}", direct},
      {"local inner = {} return {{[1] = {}, ['1'] = inner}, inner}", direct},
      {"local inner = {} return {{['1'] = inner, [1] = {}}, inner}", direct},
      // Below an escaped segment, and below one that ends in a backslash.
      {"local inner = {} return {{['a.b'] = {c = inner}, a = {b = {c = {}}}}, inner}",
       "got[1][2] == got[1][1]['a.b'].c"},
      {"local inner = {} return {{['x\\\\'] = {y = inner}, x = {y = {}}}, inner}",
       "got[1][2] == got[1][1]['x\\\\'].y"},
      {"local t = {} t.self = t return t", "got[1].self == got[1]"},
  };
  for (auto [chunk, expect] : cases) {
    SCOPED_TRACE(chunk);
    XFile f;
    ASSERT_EQ(Encode(chunk, f), "");
    f.readPos = 0;
    ASSERT_EQ(Decode(f, scene.get()), "");
    EXPECT_EQ(Expect(expect), "");
  }
  EXPECT_EQ(Script::RpcKeySegment("name"), "name");
  EXPECT_EQ(Script::RpcKeySegment("1"), "'1");
  EXPECT_EQ(Script::RpcKeySegment("a.b"), "'a\\.b");
}

TEST_F(ScriptRpcTest, ObjectsTravelAsLinks)
{
  auto o = scene->CreateObject(nullptr, "o");
  lb::Push(L, o);
  lua_setglobal(L, "obj");
  XFile f;
  ASSERT_EQ(Encode("return obj", f), "");
  f.readPos = 0;
  ASSERT_EQ(Decode(f, scene.get()), "");
  EXPECT_EQ(Expect("got[1] == obj or (got[1] ~= nil and got[1].name == obj.name)"), "");
  auto other = MakeScene("ClientScene");
  f.readPos = 0;
  ASSERT_EQ(Decode(f, other.get()), "");
  EXPECT_EQ(Expect("got[1] == nil"), "");

  // A link value held by a script travels as the same record and converts back.
  KEAny link;
  link.Set(ObjectLink(o), ObjectLink::kType);
  link.ToLuaObj(L).Push(L);
  lua_setglobal(L, "link");
  XFile viaLink;
  ASSERT_EQ(Encode("return link", viaLink), "");
  EXPECT_EQ(viaLink.data, f.data);
  lua_getglobal(L, "link");
  KEAny back;
  ASSERT_TRUE(back.FromLuaObj(lb::Object(L, -1)));
  lua_pop(L, 1);
  ASSERT_EQ(back.GetType(), ObjectLink::kType);
  EXPECT_EQ(back.As<ObjectLink>().mUid, o->mUid);

  // Links resolve in the scene of a state's global "Scene".
  ObjectLink byId;
  byId.mUid = o->mUid;
  for (auto [global, error] : {std::pair{"nil", "invalid server scene"}, std::pair{"5", "requires scene"}}) {
    EXPECT_EQ(luaL_dostring(L, (std::string("Scene = ") + global).c_str()), 0);
    try {
      byId.ResolveFromLua(L);
      ADD_FAILURE() << global;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
  lb::Push(L, std::shared_ptr<Scene>(std::shared_ptr<Scene>(), scene.get())); // not owned
  lua_setglobal(L, "Scene");
  EXPECT_EQ(Scene::GetFromLua(L), scene.get());
  EXPECT_EQ(byId.ResolveFromLua(L).mObject, o);
}

// Engine values travel as their registered payload, assets as links; a value of an
// engine type that has no payload form, or a class value without its shared holder, is
// refused with nothing written.
TEST_F(ScriptRpcTest, EngineValuesAndAssetsTravel)
{
  struct Case
  {
    const char* value;
    const char* check; // on got[1]
  };
  for (const Case& c : std::vector<Case>{
           {"Vec2(1, 2)", "got[1].x == 1 and got[1].y == 2"},
           {"Vec3(1, 2, 3)", "got[1].x == 1 and got[1].y == 2 and got[1].z == 3"},
           {"Vec4(1, 2, 3, 4)", "got[1].x == 1 and got[1].w == 4"},
           {"Quat(1, 2, 3, 4)", "got[1] ~= nil"},
           {"Color(1, 0.5, 0, 1)", "got[1] ~= nil"},
           {"{v = Vec3(4, 5, 6)}", "got[1].v.z == 6"},
       }) {
    SCOPED_TRACE(c.value);
    XFile f;
    ASSERT_EQ(Encode(std::string("return ") + c.value, f), "");
    f.readPos = 0;
    ASSERT_EQ(Decode(f, scene.get()), "");
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(Expect(c.check), "");
  }
  XFile q;
  ASSERT_EQ(Encode("local a, b = Quat(1, 2, 3, 4), Quat(1, 2, 3, 4) return a, b", q), "");
  q.readPos = 0;
  ASSERT_EQ(Decode(q, scene.get()), "");
  EXPECT_EQ(Expect("got[1] == got[2]"), "");

  auto asset = std::make_shared<Asset>();
  asset->mId = Guid::Generate();
  lb::Push(L, asset);
  lua_setglobal(L, "asset");
  XFile a;
  ASSERT_EQ(Encode("return asset", a), "");
  a.readPos = 1;
  EXPECT_EQ(a.ReadU16(), 136);
  AssetLink link;
  link.Load(a);
  EXPECT_EQ(link.mId, asset->mId);
  EXPECT_EQ(a.Remaining(), 0u);

  for (const Sent& c : std::vector<Sent>{
           {"return setmetatable({}, {__index = {ketype = 119}})", "RPC: Asset is not a valid AssetPtr."},
           {"return {ketype = 600}", "RPC: Object is not a valid ObjectPtr."},
           {"return {ketype = 702}", "Unsupported RPC type : Transform"},
           {"return {ketype = 101}", "Unsupported RPC type : Color"}, // claims a type it cannot be read as
       }) {
    SCOPED_TRACE(c.chunk);
    XFile f;
    EXPECT_EQ(Encode(c.chunk, f), c.error);
    EXPECT_TRUE(f.data.empty());
  }
  // A long call carries 0xFF and a u32 count, and arrives whole.
  XFile most;
  ASSERT_EQ(Encode("local t = {} for i = 1, 300 do t[i] = i end return table.unpack(t, 1, 300)", most), "");
  ASSERT_GE(most.data.size(), 5u);
  EXPECT_EQ(uint8_t(most.data[0]), 0xFF);
  EXPECT_EQ(uint8_t(most.data[1]) | uint8_t(most.data[2]) << 8, 300);
  EXPECT_EQ(uint8_t(most.data[3]) | uint8_t(most.data[4]), 0);
  EXPECT_EQ(Decode(most, scene.get()), "");
  EXPECT_EQ(Expect("#got == 300 and got[1] == 1 and got[300] == 300"), "");
}

// A peer may repeat a key; the later table wins, and the earlier one's reference does
// not stay in the registry after the call.
TEST_F(ScriptRpcTest, RepeatedKeysLeaveNoReferencesBehind)
{
  auto tablesInRegistry = [&] {
    size_t n = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
      n += lua_istable(L, -1) ? 1 : 0;
      lua_pop(L, 1);
    }
    return n;
  };
  XFile f;
  f.WriteU8(1);
  f.WriteU16(133);
  f.WriteU16(0);
  f.WriteU16(3);
  for (int64_t i = 1; i <= 3; ++i) {
    f.WriteU8(3);
    f.WriteString("k");
    f.WriteU16(133);
    f.WriteU16(0);
    f.WriteU16(1);
    f.WriteU8(3);
    f.WriteString("i");
    f.WriteU16(6);
    f.Write(i);
    f.WriteU8(0);
  }
  f.WriteU8(0);
  const size_t before = tablesInRegistry();
  ASSERT_EQ(Decode(f, scene.get()), "");
  EXPECT_EQ(Expect("got[1].k.i == 3"), "");
  EXPECT_EQ(tablesInRegistry(), before);
}

TEST_F(ScriptRpcTest, RefusalsLeaveNothingBehind)
{
  for (const Sent& c : std::vector<Sent>{
           {"return print", "Unsupported RPC type : Invalid"},
           {"return coroutine.create(print)", "Unsupported RPC type : Invalid"},
           {"return {[true] = 1}", "Only string or integer are allowed as table keys (boolean)."},
           {"local t = {} local at = t for i = 1, 40 do at.n = {} at = at.n end return t",
            "RPC: tables nested deeper than 32 levels"},
       }) {
    SCOPED_TRACE(c.chunk);
    XFile f;
    EXPECT_EQ(Encode(c.chunk, f), c.error);
    EXPECT_TRUE(f.data.empty());
  }
  // A long call carries 0xFF and a u32 count, and arrives whole.
  XFile most;
  ASSERT_EQ(Encode("local t = {} for i = 1, 300 do t[i] = i end return table.unpack(t, 1, 300)", most), "");
  ASSERT_GE(most.data.size(), 5u);
  EXPECT_EQ(uint8_t(most.data[0]), 0xFF);
  EXPECT_EQ(uint8_t(most.data[1]) | uint8_t(most.data[2]) << 8, 300);
  EXPECT_EQ(uint8_t(most.data[3]) | uint8_t(most.data[4]), 0);
  EXPECT_EQ(Decode(most, scene.get()), "");
  EXPECT_EQ(Expect("#got == 300 and got[1] == 1 and got[300] == 300"), "");

  auto table = [](XFile& f) {
    f.WriteU8(1);
    f.WriteU16(133);
    f.WriteU16(0xFFFF); // counts far beyond the bytes: preallocation is bounded by them
    f.WriteU16(0xFFFF);
  };
  struct Received
  {
    const char* what;
    std::function<void(XFile&)> make;
    const char* error;
  };
  const std::vector<Received> cases = {
      {"refused tag", [](XFile& f) { f.WriteU8(1); f.WriteU16(600); }, "Unsupported RPC type : Object"},
      {"unknown tag", [](XFile& f) { f.WriteU8(1); f.WriteU16(999); }, "Unsupported RPC type : Invalid"},
      {"key kind", [&](XFile& f) { table(f); f.WriteU8(7); }, "Unknown LuaTableKeyType: 7."},
      {"unknown reference",
       [&](XFile& f) {
         table(f);
         f.WriteU8(3);
         f.WriteString("k");
         f.WriteU16(134);
         f.WriteString(".x");
       },
       "Unknown table reference id: .x"},
      {"short value", [](XFile& f) { f.WriteU8(1); f.WriteU16(6); f.WriteU8(0); }, "XFile: File data load failed."},
      {"table without its end", [&](XFile& f) { table(f); }, "XFile: File data load failed."},
      {"count beyond the bytes",
       [](XFile& f) {
         f.WriteU8(0xFF);
         f.WriteU32(200);
         f.WriteU16(135);
       },
       "XFile: File data load failed."},
      // Enough bytes for a million nils: the count alone must not size a push.
      {"more arguments than a call takes",
       [](XFile& f) {
         f.WriteU8(0xFF);
         f.WriteU32(1000000);
         for (int i = 0; i < 1000000; ++i) f.WriteU16(135);
       },
       "RPC: 1000000 arguments, more than 65536"},
      {"one argument too many",
       [](XFile& f) {
         f.WriteU8(0xFF);
         f.WriteU32(65537);
         for (int i = 0; i < 65537; ++i) f.WriteU16(135);
       },
       "RPC: 65537 arguments, more than 65536"},
      {"nested too deep",
       [](XFile& f) {
         f.WriteU8(1);
         for (int i = 0; i < 40; ++i) {
           f.WriteU16(133);
           f.WriteU16(0);
           f.WriteU16(1);
           f.WriteU8(3);
           f.WriteString("n");
         }
       },
       "RPC: tables nested deeper than 32 levels"},
  };
  for (const Received& c : cases) {
    SCOPED_TRACE(c.what);
    XFile f;
    c.make(f);
    EXPECT_EQ(Decode(f, scene.get()), c.error); // Decode checks the stack is as before
  }
}

} // namespace
} // namespace ke::scene::test
