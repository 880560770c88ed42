// The variant value: states, typed access, binary and tree forms of every plain built-in
// type, the refusals of unknown and unaccepted types, and the XML file form.
#include "Core/AssetLink.h"
#include "Core/Tests/HexBytes.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Guid.h"
#include "Core/KEAny.h"
#include "Core/KETypeStubs.h"
#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace ke;

namespace {

template <typename F>
std::string ThrownText(F&& fn)
{
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

using ke::test::Hex;

std::string SavedBytes(const KEAny& v)
{
  XFile file;
  v.XSave(file);
  return file.data;
}

template <typename T>
KEAny Make(const T& value, uint16_t type)
{
  KEAny v;
  v.Set(value, type);
  return v;
}

struct PlainCase
{
  const char* name;
  std::function<KEAny()> make;
};

std::vector<PlainCase> PlainCases()
{
  std::vector<AssetLink> links(2);
  links[0].mId = Guid(1, 2);
  links[0].mType = KETYPE_Texture;
  links[1].mId = Guid(3, 4);
  Interp curve;
  curve.AddKey(Vec2f(0.5f, 0.25f));
  typestub::ServerObject object{Guid(9, 8), "Lamp"};
  typestub::ServerComponent component{Guid(7, 6), KETYPE_Camera};
  Mat4f m4;
  m4.row[3] = Vec4f(1, 2, 3, 1);
  Mat3x4d m34;
  m34.row[1] = Vec4d(0.5, 1, 0, 2);
  return {
      {"float", [] { return Make(0.1f, KETYPE_float); }},
      {"double", [] { return Make(-2.5e300, KETYPE_double); }},
      {"int8", [] { return Make(int8_t(-100), KETYPE_int8); }},
      {"int16", [] { return Make(int16_t(-30000), KETYPE_int16); }},
      {"int32", [] { return Make(int32_t(-2000000000), KETYPE_int32); }},
      {"int64", [] { return Make(int64_t(-9000000000000000000), KETYPE_int64); }},
      {"uint8", [] { return Make(uint8_t(250), KETYPE_uint8); }},
      {"uint16", [] { return Make(uint16_t(65000), KETYPE_uint16); }},
      {"uint32", [] { return Make(uint32_t(4000000000u), KETYPE_uint32); }},
      {"uint64", [] { return Make(uint64_t(18446744073709551615ull), KETYPE_uint64); }},
      {"bool", [] { return Make(true, KETYPE_bool); }},
      {"string", [] { return Make(std::string("Dev/Fog \"density\" <&>"), KETYPE_string); }},
      {"Colori", [] { return Make(Colori(1, 2, 3, 4), KETYPE_Colori); }},
      {"Color", [] { return Make(Colorf(0.25f, 0.5f, 0.75f, 1.0f), KETYPE_Color); }},
      {"ColorHSL", [] { return Make(ColorHSL(0.1f, 0.2f, 0.3f), KETYPE_ColorHSL); }},
      {"Vec2i", [] { return Make(Vec2i(-1, 2), KETYPE_Vec2i); }},
      {"Vec2ui", [] { return Make(Vec2ui(1, 4000000000u), KETYPE_Vec2ui); }},
      {"Vec2f", [] { return Make(Vec2f(0.5f, -1.5f), KETYPE_Vec2f); }},
      {"Vec2d", [] { return Make(Vec2d(0.1, 0.2), KETYPE_Vec2d); }},
      {"Vec3i", [] { return Make(Vec3i(1, -2, 3), KETYPE_Vec3i); }},
      {"Vec3ui", [] { return Make(Vec3ui(1, 2, 3), KETYPE_Vec3ui); }},
      {"Vec3f", [] { return Make(Vec3f(1, 2, 3), KETYPE_Vec3f); }},
      {"Vec3d", [] { return Make(Vec3d(1.25, 2, 3), KETYPE_Vec3d); }},
      {"Vec4i", [] { return Make(Vec4i(1, 2, 3, -4), KETYPE_Vec4i); }},
      {"Vec4ui", [] { return Make(Vec4ui(1, 2, 3, 4), KETYPE_Vec4ui); }},
      {"Vec4f", [] { return Make(Vec4f(1, 2, 3, 4.5f), KETYPE_Vec4f); }},
      {"Vec4d", [] { return Make(Vec4d(1, 2, 3, 4.5), KETYPE_Vec4d); }},
      {"Vec2b", [] { return Make(Vec2b(true, false), KETYPE_Vec2b); }},
      {"Vec3b", [] { return Make(Vec3b(false, true, true), KETYPE_Vec3b); }},
      {"Vec4b", [] { return Make(Vec4b(true, false, true, false), KETYPE_Vec4b); }},
      {"Recti", [] { return Make(Recti(Vec2i(1, 2), Vec2i(3, 4)), KETYPE_Recti); }},
      {"Rect", [] { return Make(Rectf(Vec2f(0.5f, 1), Vec2f(2, 3)), KETYPE_Rect); }},
      {"Rangei", [] { return Make(Rangei(-5, 9000000000), KETYPE_Rangei); }},
      {"Range", [] { return Make(Rangef(0.25f, 4), KETYPE_Range); }},
      {"Guid", [] { return Make(Guid(0x0123456789abcdefull, 0xfedcba9876543210ull), KETYPE_Guid); }},
      {"Mat3", [] { return Make(Mat3f(), KETYPE_Mat3); }},
      {"Mat3d", [] { return Make(Mat3d(), KETYPE_Mat3d); }},
      {"Mat3x4f", [] { return Make(Mat3x4f(), KETYPE_Mat3x4f); }},
      {"Mat3x4d", [m34] { return Make(m34, KETYPE_Mat3x4d); }},
      {"Mat4", [m4] { return Make(m4, KETYPE_Mat4); }},
      {"Mat4d", [] { return Make(Mat4d(), KETYPE_Mat4d); }},
      {"Quat", [] { return Make(Quatf(0.5f, 0.5f, 0.5f, 0.5f), KETYPE_Quat); }},
      {"Interp", [curve] { return Make(curve, KETYPE_Interp); }},
      {"AssetLink", [links] { return Make(links[0], KETYPE_AssetLink); }},
      {"ServerObject", [object] { return Make(object, KETYPE_ServerObject); }},
      {"ServerComponent", [component] { return Make(component, KETYPE_ServerComponent); }},
      {"LuaNil", [] { KEAny v; v.CreateDefault(KETYPE_LuaNil); return v; }},
  };
}

// A tree written by the variant, through XML text and back.
KEAny ThroughXml(const KEAny& v)
{
  XNode node;
  node.name = "value";
  const_cast<KEAny&>(v).XSer(node);
  std::string text;
  EXPECT_TRUE(XNode::BuildXMLText(node, "", text));
  XNode document;
  EXPECT_TRUE(XNode::ParseXML(document, text.data()));
  XNode* element = document.GetRoot().FindChild("value");
  KEAny back;
  if (element) back.XSer(*element);
  return back;
}

} // namespace

TEST(KEAny, EveryPlainTypeRoundTripsThroughBinaryAndTreeForms)
{
  test::EnsureBuiltinTypes();
  for (const PlainCase& c : PlainCases()) {
    SCOPED_TRACE(c.name);
    const KEAny original = c.make();
    ASSERT_TRUE(original.HasValue());
    ASSERT_TRUE(original.IsTypeName(c.name));
    const std::string bytes = SavedBytes(original);

    XFile file;
    file.data = bytes;
    KEAny loaded;
    loaded.XLoad(file);
    EXPECT_EQ(file.readPos, bytes.size());
    EXPECT_EQ(loaded.GetType(), original.GetType());
    EXPECT_EQ(Hex(SavedBytes(loaded)), Hex(bytes));

    const KEAny copied(original);
    EXPECT_EQ(Hex(SavedBytes(copied)), Hex(bytes));

    if (original.GetType() == KETYPE_LuaNil) continue; // a marker has no tree form
    const KEAny fromTree = ThroughXml(original);
    EXPECT_EQ(fromTree.GetType(), original.GetType());
    if (original.GetType() == KETYPE_float || original.GetType() == KETYPE_Color)
      EXPECT_EQ(Hex(SavedBytes(fromTree)), Hex(bytes)) << "floats travel as doubles and come back exactly";
    else
      EXPECT_EQ(Hex(SavedBytes(fromTree)), Hex(bytes));
  }
}

TEST(KEAny, BinaryFormBytes)
{
  test::EnsureBuiltinTypes();
  EXPECT_EQ(Hex(SavedBytes(KEAny())), "00 00");
  EXPECT_EQ(Hex(SavedBytes(Make(true, KETYPE_bool))), "0b 00 01");
  EXPECT_EQ(Hex(SavedBytes(Make(int32_t(7), KETYPE_int32))), "05 00 07 00 00 00");
  EXPECT_EQ(Hex(SavedBytes(Make(Guid(1, 2), KETYPE_Guid))),
            "78 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
  EXPECT_EQ(SavedBytes(Make(Vec3f(1, 2, 3), KETYPE_Vec3f)).size(), 2u + 12u);
  EXPECT_EQ(SavedBytes(Make(Mat4d(), KETYPE_Mat4d)).size(), 2u + 128u);
  // A list without a binary form writes the id 0, which reads back as the empty variant.
  KEAny list;
  ASSERT_TRUE(list.CreateDefault(KETYPE_Vector_uint32));
  EXPECT_EQ(Hex(SavedBytes(list)), "00 00");
  KEAny marker;
  ASSERT_TRUE(marker.CreateDefault(KETYPE_LuaTable));
  EXPECT_EQ(Hex(SavedBytes(marker)), "85 00");

  XFile empty;
  empty.data = std::string("\0\0", 2);
  KEAny v = Make(int32_t(3), KETYPE_int32);
  v.XLoad(empty);
  EXPECT_FALSE(v.HasValue());
  EXPECT_EQ(v.info, nullptr);
}

TEST(KEAny, PayloadsThatCannotBeReadAreLoadFailures)
{
  test::EnsureBuiltinTypes();
  // Unknown to this build (1300 and an unregistered id), without a binary reader (a list),
  // and an application object that data must never create.
  const struct { const char* bytes; size_t size; const char* log; } cases[] = {
      {"\x14\x05\x07\x00", 4, "KEAny::XLoad: type 1300 (Invalid) has no binary reader in this build"},
      {"\x83\x00\x07\x00", 4, "KEAny::XLoad: type 131 (Frustum) has no binary reader in this build"},
      {"\x8c\x00\x07\x00", 4, "KEAny::XLoad: type 140 (Vector_uint32) has no binary reader in this build"},
      {"\x20\x03", 2, "KEAny::XLoad: type 800 (Server) is not accepted here"},
      {"\x7f\x00\x7f\x00\x01\x00\x00\x00\x00\x00", 10, "KEAny::XLoad: type 127 (ConfigMapBasic) is not accepted here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    test::LogCapture log;
    XFile file;
    file.data.assign(c.bytes, c.size);
    KEAny v = Make(int32_t(42), KETYPE_int32);
    EXPECT_EQ(ThrownText([&] { v.XLoad(file); }), "XFile: File data load failed.");
    EXPECT_EQ(v.GetInt64(), 42); // the previous value stays
    bool logged = false;
    for (const auto& text : log.Texts()) logged = logged || text.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // One byte left: the id itself cannot be read, and nothing changes.
  XFile oneByte;
  oneByte.data = "\x05";
  KEAny kept = Make(int8_t(-1), KETYPE_int8);
  EXPECT_EQ(ThrownText([&] { kept.XLoad(oneByte); }), "XFile: File data load failed.");
  EXPECT_EQ(kept.GetInt64(), -1);
  EXPECT_EQ(oneByte.readPos, 0u);

  // A short payload: the variant is typed without a holder and behaves as empty.
  XFile shortVec;
  shortVec.data.assign("\x6d\x00\x01\x02\x03", 5);
  KEAny v;
  EXPECT_EQ(ThrownText([&] { v.XLoad(shortVec); }), "XFile: File data load failed.");
  EXPECT_FALSE(v.HasValue());
  EXPECT_EQ(Hex(SavedBytes(v)), "00 00");

  // Config maps nested without end are refused before the stack runs out.
  auto nestedMaps = [](int levels) {
    std::string bytes;
    for (int i = 0; i < levels; ++i) bytes += std::string("\x7f\x00\x7f\x00\x01\x00\x01\x00\x00\x00\x01k", 12);
    return bytes + std::string("\x00\x00", 2);
  };
  XFile shallow;
  shallow.data = nestedMaps(10);
  KEAny root;
  EXPECT_NO_THROW(root.XLoad(shallow, KETypeAllowList::ConfigValues()));
  EXPECT_EQ(root.GetType(), KETYPE_ConfigMapBasic);
  test::LogCapture log;
  XFile deep;
  deep.data = nestedMaps(40);
  EXPECT_EQ(ThrownText([&] { root.XLoad(deep, KETypeAllowList::ConfigValues()); }), "XFile: File data load failed.");
  ASSERT_FALSE(log.Texts().empty());
  EXPECT_EQ(log.Texts().back(), "KEAny::XLoad: values nested deeper than 32 levels");
}

TEST(KEAny, TypedAccess)
{
  test::EnsureBuiltinTypes();
  EXPECT_EQ(Make(int8_t(-1), KETYPE_int8).GetInt64(), -1);
  EXPECT_EQ(Make(uint8_t(255), KETYPE_uint8).GetInt64(), 255);
  EXPECT_EQ(Make(uint64_t(~0ull), KETYPE_uint64).GetInt64(), -1);
  EXPECT_EQ(Make(0.1f, KETYPE_float).GetDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(ThrownText([] { Make(true, KETYPE_bool).GetInt64(); }), "Type mismatch");
  EXPECT_EQ(ThrownText([] { Make(int32_t(1), KETYPE_int32).GetDouble(); }), "Type mismatch");
  EXPECT_EQ(ThrownText([] { KEAny().GetInt64(); }), "Type mismatch - no value");

  KEAny vec3 = Make(Vec3i(1, 2, 3), KETYPE_Vec3i);
  EXPECT_EQ(vec3.As<Vec3i>().y, 2);
  EXPECT_TRUE(vec3.Is<Vec3i>());
  EXPECT_FALSE(vec3.Is<Vec2i>());
  EXPECT_EQ(ThrownText([&] { vec3.As<Vec2i>(); }), "Type mismatch");
  EXPECT_EQ(ThrownText([] { KEAny().As<Vec2i>(); }), "Type mismatch - no value");
  KEAny map;
  map.CreateDefault(KETYPE_ConfigMapBasic);
  EXPECT_EQ(ThrownText([&] { map.As<Vec2i>(); }), "Type mismatch - no copy op, use AsRef() instead.");
  EXPECT_EQ(ThrownText([&] { vec3.AsRef<ConfigMapBasic>(); }), "Type mismatch - no shared ref op, use As() instead.");
  EXPECT_NE(map.AsRef<ConfigMapBasic>(), nullptr);

  EXPECT_TRUE(KEAny().IsTypeName("Invalid"));
  EXPECT_TRUE(vec3.IsTypeName("Vec3i"));

  // Inline values live in the word itself.
  KEAny flag = Make(true, KETYPE_bool);
  EXPECT_TRUE(flag.IsTrivialType());
  EXPECT_EQ(flag.value, 1u);
  KEAny pair = Make(Vec2f(1.0f, 0.0f), KETYPE_Vec2f);
  EXPECT_TRUE(pair.IsTrivialType());
  EXPECT_EQ(pair.value, 0x3F800000u);
  EXPECT_FALSE(vec3.IsTrivialType());

  // Types without Create (and not inline) leave the variant empty.
  KEAny image = Make(int32_t(1), KETYPE_int32);
  EXPECT_FALSE(image.CreateDefault(KETYPE_Image));
  EXPECT_EQ(image.info, nullptr);
  EXPECT_FALSE(image.CreateDefault(1300));

  // XLoadAs refuses a type without a reader and keeps the content.
  XFile file;
  file.data = "abcd";
  KEAny kept = Make(int32_t(5), KETYPE_int32);
  EXPECT_FALSE(kept.XLoadAs(file, KETYPE_Image));
  EXPECT_EQ(kept.GetInt64(), 5);
  EXPECT_TRUE(kept.XLoadAs(file, KETYPE_uint32));
  EXPECT_EQ(kept.GetInt64(), 0x64636261);
}

TEST(KEAny, DefaultValues)
{
  test::EnsureBuiltinTypes();
  const struct { uint16_t type; const char* bytes; } cases[] = {
      {KETYPE_Color, "65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {KETYPE_Quat, "7c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f"},
      {KETYPE_Mat3x4f, "8f 00 00 00 80 3f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 00 00 "
                       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 00 00"},
      {KETYPE_Range, "76 00 00 00 00 00 00 00 00 00"},
      {KETYPE_string, "0c 00 00"},
      {KETYPE_ServerComponent, "9b 00 9b 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    KEAny v;
    ASSERT_TRUE(v.CreateDefault(c.type)) << c.type;
    EXPECT_EQ(Hex(SavedBytes(v)), c.bytes) << KETypeGetName(c.type);
  }
  KEAny curve;
  ASSERT_TRUE(curve.CreateDefault(KETYPE_Interp));
  EXPECT_EQ(curve.As<Interp>().GetKeyCount(), 2);
}

TEST(KEAny, TreeFormTypeNames)
{
  test::EnsureBuiltinTypes();
  XNode node;
  node.Clear(true);
  node.SetAttribute("type", "ResResource");
  KEAny link;
  link.XSer(node);
  EXPECT_EQ(link.GetType(), KETYPE_AssetLink);

  XNode unknown;
  unknown.Clear(true);
  unknown.SetAttribute("type", "NoSuchType");
  KEAny v = Make(int32_t(1), KETYPE_int32);
  v.XSer(unknown);
  EXPECT_FALSE(v.HasValue());

  // Names of application objects are refused with an error line.
  test::LogCapture log;
  XNode server;
  server.Clear(true);
  server.SetAttribute("type", "Server");
  KEAny s;
  s.XSer(server);
  EXPECT_FALSE(s.HasValue());
  ASSERT_FALSE(log.Texts().empty());
  EXPECT_EQ(log.Texts().back(), "KEAny::XSer: type 'Server' is not accepted here");
}

TEST(KEAny, XmlFileForm)
{
  test::EnsureBuiltinTypes();
  const auto dir = std::filesystem::temp_directory_path() / ("keany-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "Edge.keVec3f").string();

  EXPECT_FALSE(KEAny().SaveToFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));

  KEAny v = Make(Vec3f(1, 2.5f, -3), KETYPE_Vec3f);
  ASSERT_TRUE(v.SaveToFile(path));
  std::string text;
  {
    XNode doc;
    ASSERT_TRUE(XNode::LoadXMLFileStr(doc, "", path));
    XNode* element = doc.FindTypedRoot("Vec3f");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->name, "Vec3f");
  }
  KEAny back;
  ASSERT_TRUE(back.LoadFromFile("", path));
  EXPECT_EQ(back.As<Vec3f>().y, 2.5f);

  // No type for the extension: false without opening anything.
  EXPECT_FALSE(back.LoadFromFile("", (dir / "missing.xyz").string()));
  // A type the caller does not accept: refused before the file is read.
  EXPECT_FALSE(back.LoadFromFile("<kelvane/>", (dir / "a.keServer").string()));
  EXPECT_FALSE(back.LoadFromFile("<kelvane/>", (dir / "a.keTexture").string()));
  EXPECT_TRUE(back.LoadFromFile("<kelvane/>", (dir / "a.keTexture").string(), KETypeAllowList{KETYPE_Texture}));
  EXPECT_EQ(back.GetType(), KETYPE_Texture);
  std::filesystem::remove_all(dir);
}
