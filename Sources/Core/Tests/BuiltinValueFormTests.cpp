// The stored forms of every built-in value type, one row per type: the exact bytes of its
// binary form behind the u16 type id, the tree it writes, its display text, and that the
// binary and the tree form each read back to the same value.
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
#include "Core/Tests/TestRegistry.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

using ke::KEAny;
using ke::XNode;

using ke::test::Hex;

// Payload pieces, spelled out once.
const std::string F0 = "00 00 00 00", F1 = "00 00 80 3f";
// Doubles are stored low byte first: 1.0 is 0x3FF0000000000000, so its f0 3f comes last.
const std::string D0 = "00 00 00 00 00 00 00 00", D1 = "00 00 00 00 00 00 f0 3f";
// The second constructor argument is stored first, each half low byte first. The text form prints
// the first argument first, so the same Guid reads ...0001...0002 in the trees below.
const std::string G12 = "02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"; // Guid(1, 2)

// Joins hex pieces with single spaces. Empty pieces are skipped, so a type with an empty payload
// gives its id alone with no trailing space; the results are compared as exact strings, where a
// stray space would fail.
std::string Join(std::initializer_list<std::string> parts)
{
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Builds the payload of an identity matrix row by row, with the one where row and column are
// equal. A 3x4 matrix has twelve elements with ones at positions 0, 5 and 10, so its fourth column
// is all zero.
std::string IdentityRows(const std::string& zero, const std::string& one, int rows, int cols)
{
  std::string out;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out = Join({out, r == c ? one : zero});
  return out;
}

// The prefix shows which kind of number the node holds, so an integer 1 (i:1) and a double 1 (d:1)
// don't compare equal. A value of another kind gives nothing when its text is empty; otherwise the
// question mark makes the unexpected text visible in the comparison.
std::string ValueText(XNode::Value& v)
{
  switch (v.kind) {
    case XNode::ValueKind::Int: return fmt::format("i:{}", v.number.i);
    case XNode::ValueKind::UInt: return fmt::format("u:{}", v.number.u);
    case XNode::ValueKind::Double: return fmt::format("d:{}", v.number.d);
    case XNode::ValueKind::Bool: return v.number.b ? "b:true" : "b:false";
    case XNode::ValueKind::Text: return "'" + v.text + "'";
    default: return v.text.empty() ? "" : "?" + v.text;
  }
}

// A written tree as text: a leaf is name=value, a node with children name{...}.
std::string Describe(XNode& node)
{
  // A node without children is described by its value alone, without a name. This is how the root
  // of a scalar's tree becomes plain d:0.5, and why a node with neither value nor children gives
  // an empty string.
  if (node.children.empty()) return ValueText(node.value);
  std::string out;
  for (auto& child : node.children) {
    if (!out.empty()) out += ' ';
    out += child->name;
    out += child->children.empty() ? "=" + ValueText(child->value) : "{" + Describe(*child) + "}";
  }
  return out;
}

// The same XSer call writes or reads depending on the node's loading flag. The flag sits on each
// node, so a tree that was just written has to be switched over down to its leaves before it can
// be read back.
void SetLoading(XNode& node)
{
  node.loading = true;
  for (auto& child : node.children) SetLoading(*child);
}

// Builds the expected tree text of an identity matrix. With element d: and three columns the first
// row is row1{x=d:1 y=d:0 z=d:0}. Row names count from 1, and columns take their names from a
// table of four, so cols must not exceed 4.
std::string Rows(const char* element, const std::string& zero, const std::string& one, int rows, int cols)
{
  static const char* names[] = {"x", "y", "z", "w"};
  std::string out;
  for (int r = 0; r < rows; ++r) {
    std::string row = fmt::format("row{}{{", r + 1);
    for (int c = 0; c < cols; ++c) row += fmt::format("{}{}={}{}", c ? " " : "", names[c], element, r == c ? one : zero);
    out += (r ? " " : "") + row + "}";
  }
  return out;
}

// One type's test data: make fills an empty variant, and the three strings are what that variant
// must produce. An empty payload and "-" differ: an empty one means the type id is written with
// nothing after it, while "-" means that even the id is replaced by 00 00.
struct Row
{
  uint16_t type;
  std::function<void(KEAny&)> make;
  std::string payload; // hex after the type id; "-" when the type has no binary form
  std::string tree;
  std::string text;
};

// The value is captured by copy, so the maker still works after BuiltinRows has returned and its
// local links are gone.
template <typename T>
std::function<void(KEAny&)> Value(T v, uint16_t type)
{
  return [v, type](KEAny& a) { a.Set(v, type); };
}

std::function<void(KEAny&)> Default(uint16_t type)
{
  // A fatal assertion needs a function that returns void, which this lambda does. It leaves only
  // the lambda; the type check after make in the test then stops the test itself.
  return [type](KEAny& a) { ASSERT_TRUE(a.CreateDefault(type)); };
}

std::vector<Row> BuiltinRows()
{
  using ke::typestub::ServerComponent;
  using ke::typestub::ServerObject;
  // Two links to tell apart in the list row: other gets an id but no type, so its tree names the
  // type Unknown.
  ke::AssetLink link;
  link.mId = ke::Guid(1, 2);
  link.mType = KETYPE_Image;
  ke::AssetLink other;
  other.mId = ke::Guid(3, 4);
  const std::string linkTree = "id='00000000000000010000000000000002' type='Image'";
  // The link carries a record header of its own behind the variant's id: the type id again (88
  // 00), then version 2 (02 00). The Guid and the id of the linked type, 82 00 for Image, follow.
  const std::string linkBytes = Join({"88 00 02 00", G12, "82 00"});

  // Numbers are stored low byte first, so int16 -300, which is 0xFED4, becomes d4 fe. In the tree,
  // integers are held as signed 64-bit values: the largest uint32 still fits and reads 4294967295,
  // but the largest uint64 shows as -1. Rangei stores each end in eight bytes. The component row's
  // be 02 is 0x02BE, the same 702 its tree shows. Types without a display form of their own give
  // the text Unknown. A new built-in value type needs a row here.
  return {
      {KETYPE_float, Value(0.5f, KETYPE_float), "00 00 00 3f", "d:0.5", "0.500000"},
      {KETYPE_double, Value(-2.0, KETYPE_double), "00 00 00 00 00 00 00 c0", "d:-2", "Unknown"},
      {KETYPE_int8, Value<int8_t>(-2, KETYPE_int8), "fe", "i:-2", "Unknown"},
      {KETYPE_int16, Value<int16_t>(-300, KETYPE_int16), "d4 fe", "i:-300", "Unknown"},
      {KETYPE_int32, Value<int32_t>(-5, KETYPE_int32), "fb ff ff ff", "i:-5", "Unknown"},
      {KETYPE_int64, Value<int64_t>(-7, KETYPE_int64), "f9 ff ff ff ff ff ff ff", "i:-7", "-7"},
      {KETYPE_uint8, Value<uint8_t>(200, KETYPE_uint8), "c8", "i:200", "Unknown"},
      {KETYPE_uint16, Value<uint16_t>(65535, KETYPE_uint16), "ff ff", "i:65535", "Unknown"},
      {KETYPE_uint32, Value<uint32_t>(4294967295u, KETYPE_uint32), "ff ff ff ff", "i:4294967295", "Unknown"},
      {KETYPE_uint64, Value<uint64_t>(std::numeric_limits<uint64_t>::max(), KETYPE_uint64),
       "ff ff ff ff ff ff ff ff", "i:-1", "Unknown"},
      {KETYPE_bool, Value(true, KETYPE_bool), "01", "b:true", "true"},
      {KETYPE_string, Value(std::string("a, b"), KETYPE_string), "04 61 2c 20 62", "'a, b'", "a, b"},
      {KETYPE_Colori, Value(ke::Colori(1, 2, 3, 4), KETYPE_Colori), "01 02 03 04", "r=i:1 g=i:2 b=i:3 a=i:4",
       "Unknown"},
      {KETYPE_Color, Value(ke::Colorf(1, 0, 0.5f, 1), KETYPE_Color), Join({F1, F0, "00 00 00 3f", F1}),
       "r=d:1 g=d:0 b=d:0.5 a=d:1", "Unknown"},
      {KETYPE_ColorHSL, Value(ke::ColorHSL(0.5f, 1, 0), KETYPE_ColorHSL), Join({"00 00 00 3f", F1, F0}),
       "h=d:0.5 s=d:1 l=d:0", "Unknown"},
      {KETYPE_Vec2i, Value(Vec2i(3, -4), KETYPE_Vec2i), "03 00 00 00 fc ff ff ff", "x=i:3 y=i:-4", "Vec2(3, -4)"},
      {KETYPE_Vec2ui, Value(Vec2ui(1, 4294967295u), KETYPE_Vec2ui), "01 00 00 00 ff ff ff ff",
       "x=i:1 y=i:4294967295", "Unknown"},
      {KETYPE_Vec2f, Value(Vec2f(1, 2.5f), KETYPE_Vec2f), "00 00 80 3f 00 00 20 40", "x=d:1 y=d:2.5",
       "Vec2(1.000000, 2.500000)"},
      {KETYPE_Vec2d, Value(Vec2d(1, -2), KETYPE_Vec2d), Join({D1, "00 00 00 00 00 00 00 c0"}), "x=d:1 y=d:-2",
       "Unknown"},
      {KETYPE_Vec3i, Value(Vec3i(1, -2, 3), KETYPE_Vec3i), "01 00 00 00 fe ff ff ff 03 00 00 00",
       "x=i:1 y=i:-2 z=i:3", "Vec3(1, -2, 3)"},
      {KETYPE_Vec3ui, Value(Vec3ui(1, 2, 3), KETYPE_Vec3ui), "01 00 00 00 02 00 00 00 03 00 00 00",
       "x=i:1 y=i:2 z=i:3", "Unknown"},
      {KETYPE_Vec3f, Value(Vec3f(1, 2, 3), KETYPE_Vec3f), Join({F1, "00 00 00 40 00 00 40 40"}),
       "x=d:1 y=d:2 z=d:3", "Vec3(1.000000, 2.000000, 3.000000)"},
      {KETYPE_Vec3d, Value(Vec3d(0.5, 0, -1), KETYPE_Vec3d),
       Join({"00 00 00 00 00 00 e0 3f", D0, "00 00 00 00 00 00 f0 bf"}), "x=d:0.5 y=d:0 z=d:-1", "Unknown"},
      {KETYPE_Vec4i, Value(Vec4i(1, 2, 3, -4), KETYPE_Vec4i), "01 00 00 00 02 00 00 00 03 00 00 00 fc ff ff ff",
       "x=i:1 y=i:2 z=i:3 w=i:-4", "Unknown"},
      {KETYPE_Vec4ui, Value(Vec4ui(5, 6, 7, 8), KETYPE_Vec4ui), "05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00",
       "x=i:5 y=i:6 z=i:7 w=i:8", "Unknown"},
      {KETYPE_Vec4f, Value(Vec4f(0, 0, 0, 1), KETYPE_Vec4f), Join({F0, F0, F0, F1}), "x=d:0 y=d:0 z=d:0 w=d:1",
       "Vec4(0.000000, 0.000000, 0.000000, 1.000000)"},
      {KETYPE_Vec4d, Value(Vec4d(1, 0, 0, 2), KETYPE_Vec4d), Join({D1, D0, D0, "00 00 00 00 00 00 00 40"}),
       "x=d:1 y=d:0 z=d:0 w=d:2", "Unknown"},
      {KETYPE_Recti, Value(ke::Recti(1, 2, 3, 4), KETYPE_Recti), "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00",
       "x=i:1 y=i:2 xx=i:3 yy=i:4", "Unknown"},
      {KETYPE_Rect, Value(ke::Rectf(0.5f, 1, 2, 4), KETYPE_Rect), Join({"00 00 00 3f", F1, "00 00 00 40 00 00 80 40"}),
       "x=d:0.5 y=d:1 xx=d:2 yy=d:4", "Unknown"},
      {KETYPE_Rangei, Value(ke::Rangei(1, -2), KETYPE_Rangei), "01 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff",
       "a=i:1 b=i:-2", "Unknown"},
      {KETYPE_Range, Value(ke::Rangef(0.5f, -1), KETYPE_Range), "00 00 00 3f 00 00 80 bf", "a=d:0.5 b=d:-1",
       "Unknown"},
      {KETYPE_Interp, Default(KETYPE_Interp),
       Join({"01 00 02 00 00 00", F0, F0, F0, F0, "01", F1, F1, F0, F0, "01"}),
       "keys{v{p{x=d:0 y=d:0} lt=d:0 rt=d:0 smooth=b:true} v{p{x=d:1 y=d:1} lt=d:0 rt=d:0 smooth=b:true}}",
       "Unknown"},
      {KETYPE_Guid, Value(ke::Guid(1, 2), KETYPE_Guid), G12, "'00000000000000010000000000000002'", "Unknown"},
      {KETYPE_Mat3, Default(KETYPE_Mat3), IdentityRows(F0, F1, 3, 3), Rows("d:", "0", "1", 3, 3), "Unknown"},
      {KETYPE_Mat3d, Default(KETYPE_Mat3d), IdentityRows(D0, D1, 3, 3), Rows("d:", "0", "1", 3, 3), "Unknown"},
      {KETYPE_Mat3x4f, Default(KETYPE_Mat3x4f), IdentityRows(F0, F1, 3, 4), Rows("d:", "0", "1", 3, 4), "Unknown"},
      {KETYPE_Mat3x4d, Default(KETYPE_Mat3x4d), IdentityRows(D0, D1, 3, 4), Rows("d:", "0", "1", 3, 4), "Unknown"},
      {KETYPE_Mat4, Default(KETYPE_Mat4), IdentityRows(F0, F1, 4, 4), Rows("d:", "0", "1", 4, 4), "Mat4f"},
      {KETYPE_Mat4d, Default(KETYPE_Mat4d), IdentityRows(D0, D1, 4, 4), Rows("d:", "0", "1", 4, 4), "Unknown"},
      {KETYPE_Quat, Default(KETYPE_Quat), Join({F0, F0, F0, F1}), "x=d:0 y=d:0 z=d:0 w=d:1", "Quat"},
      {KETYPE_LuaNil, Default(KETYPE_LuaNil), "", "", "Unknown"},
      {KETYPE_LuaTable, Default(KETYPE_LuaTable), "", "", "Unknown"},
      {KETYPE_LuaTableRef, Default(KETYPE_LuaTableRef), "", "", "Unknown"},
      {KETYPE_AssetLink, Value(link, KETYPE_AssetLink), linkBytes, linkTree, "Unknown"},
      {KETYPE_ServerObject, Value(ServerObject{ke::Guid(1, 2), "cube"}, KETYPE_ServerObject),
       Join({"9a 00 01 00", G12, "04 63 75 62 65"}), "id='00000000000000010000000000000002' name='cube'", "Unknown"},
      {KETYPE_ServerComponent, Value(ServerComponent{ke::Guid(1, 2), KETYPE_Transform}, KETYPE_ServerComponent),
       Join({"9b 00 01 00", G12, "be 02"}), "id='00000000000000010000000000000002' type=i:702", "Unknown"},
      {KETYPE_BufAssetLink, Value(std::vector<ke::AssetLink>{link, other}, KETYPE_BufAssetLink), "-",
       "v{" + linkTree + "} v{id='00000000000000030000000000000004' type='Unknown'}", "Unknown"},
      {KETYPE_Vector_Vec4f, Value(std::vector<Vec4f>{{1, 2, 3, 4}}, KETYPE_Vector_Vec4f), "-",
       "v{x=d:1 y=d:2 z=d:3 w=d:4}", "Unknown"},
      {KETYPE_Vector_Vec4i, Value(std::vector<Vec4i>{{1, 2, 3, 4}, {-1, 0, 0, 0}}, KETYPE_Vector_Vec4i), "-",
       "v{x=i:1 y=i:2 z=i:3 w=i:4} v{x=i:-1 y=i:0 z=i:0 w=i:0}", "Unknown"},
      {KETYPE_Vector_uint32, Value(std::vector<uint32_t>{1, 2, 3}, KETYPE_Vector_uint32), "-", "v=i:1 v=i:2 v=i:3",
       "Unknown"},
      {KETYPE_Vec2b, Value(Vec2b(true, false), KETYPE_Vec2b), "01 00", "x=b:true y=b:false", "Unknown"},
      {KETYPE_Vec3b, Value(Vec3b(false, true, true), KETYPE_Vec3b), "00 01 01", "x=b:false y=b:true z=b:true",
       "Unknown"},
      {KETYPE_Vec4b, Value(Vec4b(true, true, false, true), KETYPE_Vec4b), "01 01 00 01",
       "x=b:true y=b:true z=b:false w=b:true", "Unknown"},
  };
}

// The binary form as the variant writes it: the u16 type id, then the payload.
std::string Saved(const KEAny& a)
{
  ke::XFile f;
  a.XSave(f);
  return Hex(f.data);
}

TEST(BuiltinValueForms, EveryTypeBinaryTreeAndText)
{
  ke::test::EnsureBuiltinTypes();
  const ke::KETypeAllowList allowed = ke::KETypeAllowList::ConfigValues();
  for (const Row& row : BuiltinRows()) {
    SCOPED_TRACE(KETypeGetName(row.type));
    KEAny a;
    row.make(a);
    // Catches a maker that failed or set another type; without this the checks below would compare
    // the wrong type's forms.
    ASSERT_EQ(a.GetType(), row.type);

    // Binary: exact bytes, and a load that reads them all gives the same bytes again.
    const std::string id = Hex(std::string_view(reinterpret_cast<const char*>(&row.type), 2));
    const std::string bytes = Saved(a);
    if (row.payload == "-") {
      EXPECT_EQ(bytes, "00 00"); // no binary form: the empty variant's id alone
    } else {
      // The id is taken from the bytes of row.type as they lie in memory, which matches the stored
      // order on a little-endian machine.
      EXPECT_EQ(bytes, Join({id, row.payload}));
      ke::XFile f;
      a.XSave(f);
      KEAny back;
      back.XLoad(f, allowed);
      EXPECT_EQ(back.GetType(), row.type);
      // The load must consume exactly what the save wrote. A reader that stopped early or ran on
      // would shift everything stored after this value in a larger file.
      EXPECT_EQ(f.Remaining(), 0u);
      EXPECT_EQ(Saved(back), bytes);
    }

    // Tree: the value's own node, written and read back through the type's handler.
    XNode node;
    // The handler receives a bare pointer to the value, so info and pointer have to come from the
    // same variant.
    a.info->XSer(node, a.ValuePtr());
    EXPECT_EQ(Describe(node), row.tree);
    SetLoading(node);
    KEAny fromTree;
    ASSERT_TRUE(fromTree.CreateDefault(row.type));
    // Reads the tree into a default value of the type. The fresh node below has its loading flag
    // off, so the second call writes what was read, and the two descriptions can be compared.
    fromTree.info->XSer(node, fromTree.ValuePtr());
    XNode again;
    fromTree.info->XSer(again, fromTree.ValuePtr());
    EXPECT_EQ(Describe(again), row.tree);
    // A type without a binary form saves as 00 00 whatever it holds, so comparing bytes would say
    // nothing about the value.
    if (row.payload != "-") {
      EXPECT_EQ(Saved(fromTree), bytes);
    }

    EXPECT_EQ(ke::ConfigMapBasic::ValueToString(a), row.text);
  }
}

// Shared objects without a binary payload write their id alone and load as a new
// default object: nothing of the saved object travels.
TEST(BuiltinValueForms, SharedObjectsWithoutPayloadLoadAsNewDefaults)
{
  ke::test::EnsureBuiltinTypes();
  const uint16_t types[] = {KETYPE_Asset, KETYPE_CommandLine, KETYPE_Input, KETYPE_Gamepad, KETYPE_AssetList};
  for (uint16_t type : types) {
    SCOPED_TRACE(KETypeGetName(type));
    KEAny a;
    ASSERT_TRUE(a.CreateDefault(type));
    ke::XFile f;
    a.XSave(f);
    // Two bytes in total: the type id, with no payload behind it.
    EXPECT_EQ(Hex(f.data), Hex(std::string_view(reinterpret_cast<const char*>(&type), 2)));
    KEAny back;
    // The load is given a list that holds just this one type id.
    back.XLoad(f, ke::KETypeAllowList{type});
    ASSERT_EQ(back.GetType(), type);
    EXPECT_TRUE(back.HasValue());
    EXPECT_NE(back.value, a.value); // a holder of a different object
    EXPECT_EQ(f.Remaining(), 0u);
  }
}

// A short payload fails with the load text; the variant then holds nothing of the data
// (the inline word stays zero, a heap value is never stored).
TEST(BuiltinValueForms, ShortPayloadsFail)
{
  ke::test::EnsureBuiltinTypes();
  struct Case { uint16_t type; std::string bytes; };
  // Each string starts with the type id, low byte first, and then ends too soon: int32 has 3 of 4
  // bytes, Vec3f 11 of 12, Range 4 of 8 and Guid 12 of 16. The string announces five characters
  // and brings two. Lengths are given explicitly because a literal alone would end at its first
  // zero byte.
  const Case cases[] = {
      {KETYPE_int32, std::string("\x05\x00\x01\x02\x03", 5)},
      {KETYPE_Vec3f, std::string("\x6d\x00", 2) + std::string(11, '\0')},
      {KETYPE_Range, std::string("\x76\x00", 2) + std::string(4, '\0')},
      {KETYPE_string, std::string("\x0c\x00\x05\x61\x62", 5)},
      {KETYPE_Guid, std::string("\x78\x00", 2) + std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KETypeGetName(c.type));
    KEAny a;
    // Starts from a non-zero value, so the zero checked after the failed load shows that the old
    // 42 was cleared as well.
    a.Set<int64_t>(42, KETYPE_int64);
    ke::XFile f(c.bytes.data(), c.bytes.size());
    try {
      a.XLoad(f);
      // Without this line a load that wrongly succeeded would pass the try block unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "XFile: File data load failed.");
    }
    EXPECT_EQ(a.value, 0u);
  }

  // A ServerComponent record of version 2 is newer than this reader.
  ke::XFile f;
  f.WriteU16(KETYPE_ServerComponent);
  f.SaveTypeVer(KETYPE_ServerComponent, 2);
  // Eighteen bytes are a full payload, 16 for the Guid and 2 for the type, so the version is the
  // only thing left to refuse.
  f.WriteRaw(std::string(18, '\0').data(), 18);
  KEAny a;
  try {
    a.XLoad(f);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XFile: LoadTypeVer: Serializable version mismatch.");
  }
}

TEST(BuiltinValueForms, TreeReadsCutAndConvert)
{
  ke::test::EnsureBuiltinTypes();
  // Reads one leaf node into a default value of the given type and returns the variant. The set
  // callback chooses the kind of number or text the node holds, which need not match the type; the
  // checks below are about those mismatches. The check inside is non-fatal because a fatal one
  // can't be used in a function that returns a value.
  auto readInto = [](uint16_t type, auto set) {
    XNode node;
    node.loading = true;
    set(node.value);
    KEAny a;
    EXPECT_TRUE(a.CreateDefault(type));
    a.info->XSer(node, a.ValuePtr());
    return a;
  };
  // Only the low 8 bits are kept: 300 - 256 = 44. Nothing is clamped to 255.
  EXPECT_EQ(readInto(KETYPE_uint8, [](XNode::Value& v) { XNode::SetInt(v, 300); }).As<uint8_t>(), 44);
  // The same cut to the low 32 bits turns -1 into the largest uint32.
  EXPECT_EQ(readInto(KETYPE_uint32, [](XNode::Value& v) { XNode::SetInt(v, -1); }).As<uint32_t>(), 4294967295u);
  // The fraction is dropped, not rounded: 2.9 gives 2.
  EXPECT_EQ(readInto(KETYPE_int32, [](XNode::Value& v) { XNode::SetDouble(v, 2.9); }).As<int32_t>(), 2);
  // A bool is taken only from a Bool node here; the integer 1 reads as false, not as true.
  EXPECT_FALSE(readInto(KETYPE_bool, [](XNode::Value& v) { XNode::SetInt(v, 1); }).As<bool>());
  EXPECT_TRUE(readInto(KETYPE_bool, [](XNode::Value& v) { XNode::SetBool(v, true); }).As<bool>());
  // Text that is no number reads as 0 and raises no error.
  EXPECT_EQ(readInto(KETYPE_int32, [](XNode::Value& v) { XNode::SetString(v, "abc"); }).As<int32_t>(), 0);
  EXPECT_EQ(readInto(KETYPE_uint64, [](XNode::Value& v) { XNode::SetInt(v, -1); }).As<uint64_t>(),
            std::numeric_limits<uint64_t>::max());
  const float tenth = readInto(KETYPE_float, [](XNode::Value& v) { XNode::SetDouble(v, static_cast<double>(0.1f)); })
                          .As<float>();
  // Exact equality is right: a double holds every float value exactly, so widening 0.1f and
  // narrowing it again loses nothing.
  EXPECT_EQ(tenth, 0.1f);

  // A list never keeps old elements; children of any name are elements.
  XNode list;
  list.loading = true;
  XNode::SetInt(list.AddChild("a").value, 7);
  XNode::SetInt(list.AddChild("b").value, 8);
  KEAny v;
  // Starts with three elements where the tree has two, so anything left over from before would
  // show in the result.
  v.Set(std::vector<uint32_t>{1, 2, 3}, KETYPE_Vector_uint32);
  v.info->XSer(list, v.ValuePtr());
  EXPECT_EQ(v.As<std::vector<uint32_t>>(), (std::vector<uint32_t>{7, 8}));
  XNode empty;
  empty.loading = true;
  v.info->XSer(empty, v.ValuePtr());
  EXPECT_TRUE(v.As<std::vector<uint32_t>>().empty());

  // Quat and Vec4f with the same components write the same tree.
  KEAny q, w;
  // The same four numbers for both types: the quaternion's constructor order and its tree names
  // must both be x, y, z, w for the texts to match.
  q.Set(ke::TQuaternion<float>(1, 2, 3, 4), KETYPE_Quat);
  w.Set(Vec4f(1, 2, 3, 4), KETYPE_Vec4f);
  XNode qn, wn;
  q.info->XSer(qn, q.ValuePtr());
  w.info->XSer(wn, w.ValuePtr());
  EXPECT_EQ(Describe(qn), Describe(wn));
}

TEST(BuiltinValueForms, BoolBytesOtherThanOneLoadAsTrue)
{
  ke::test::EnsureBuiltinTypes();
  // Stored files may hold any byte for a bool; it must load as a valid bool, not as an
  // out-of-range bool value.
  for (uint16_t type : {KETYPE_bool, KETYPE_Vec2b}) {
    ke::XFile f;
    f.WriteU16(type);
    // The first payload byte is 2, neither false nor true. Vec2b reads both bytes, while bool
    // reads just this one and leaves the 0 unread.
    f.WriteU8(2);
    f.WriteU8(0);
    KEAny a;
    a.XLoad(f);
    ke::XFile out;
    a.XSave(out);
    // Each byte takes three characters in the hex text, two digits and a space. Position 6 is
    // therefore the third byte, the first one after the two-byte type id.
    EXPECT_EQ(Hex(out.data).substr(6, 2), "01") << KETypeGetName(type);
  }
}

TEST(BuiltinValueForms, VariantTextEdgeCases)
{
  ke::test::EnsureBuiltinTypes();
  // Wraps a value in a variant under the given type id and returns its display text, so each check
  // below is one call.
  auto text = [](auto v, uint16_t type) {
    KEAny a;
    a.Set(v, type);
    return ke::ConfigMapBasic::ValueToString(a);
  };
  // An empty variant has a text too: the same Unknown as a type without a display form.
  EXPECT_EQ(ke::ConfigMapBasic::ValueToString(KEAny()), "Unknown");
  EXPECT_EQ(text(int32_t(5), KETYPE_int32), "Unknown");
  EXPECT_EQ(text(int64_t(5), KETYPE_int64), "5");
  EXPECT_EQ(text(std::numeric_limits<int64_t>::min(), KETYPE_int64), "-9223372036854775808");
  EXPECT_EQ(text(0.5, KETYPE_double), "Unknown");
  EXPECT_EQ(text(false, KETYPE_bool), "false");
  EXPECT_EQ(text(std::string(), KETYPE_string), "");
  EXPECT_EQ(text(Vec2f(1, 2), KETYPE_Vec2f), "Vec2(1.000000, 2.000000)");
  EXPECT_EQ(text(Vec2i(1, 2), KETYPE_Vec2i), "Vec2(1, 2)");
  EXPECT_EQ(text(Vec4i(1, 2, 3, 4), KETYPE_Vec4i), "Unknown");
  // Floats print in fixed notation with six decimals, never with an exponent here. The digits are
  // those of the float nearest to 1e20, which is why they aren't a one followed by zeros.
  EXPECT_EQ(text(1e20f, KETYPE_float), "100000002004087734272.000000");
  EXPECT_EQ(text(-0.25f, KETYPE_float), "-0.250000");
  EXPECT_EQ(text(1e10f, KETYPE_float), "10000000000.000000");
  // The text is the type's name alone; the translation doesn't appear in it.
  EXPECT_EQ(text(TMatrix4<float>::Translation(1, 2, 3), KETYPE_Mat4), "Mat4f");
  EXPECT_EQ(text(TMatrix3<float>(), KETYPE_Mat3), "Unknown");
  EXPECT_EQ(text(ke::Colorf(1, 1, 1, 1), KETYPE_Color), "Unknown");
}

} // namespace

namespace {

// Values with a record of their own check its header; older versions are read.
TEST(BuiltinValueForms, RecordHeadersOfLinksAndServerValues)
{
  ke::test::EnsureBuiltinTypes();
  // Builds a string byte by byte from ints. Zero bytes are kept, and values above 127, such as
  // 0x88, can be listed without a cast at each place.
  auto bytes = [](std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
  };
  const std::string guid = bytes({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  struct Case { const char* what; std::string data; const char* error; };
  // The first two bytes are the variant's type id, the next two the record's own type id and the
  // two after that its version. A null error means the load must succeed. Links are at version 2
  // and server objects at version 1: lower versions are read, higher ones refused. The short
  // component has one byte of its two-byte type.
  const Case cases[] = {
      {"link v1 carries a name after the type", bytes({0x88, 0, 0x88, 0, 1, 0}) + guid + bytes({0x82, 0, 3, 'o', 'l', 'd'}),
       nullptr},
      {"link v3", bytes({0x88, 0, 0x88, 0, 3, 0}) + guid + bytes({0x82, 0}),
       "XFile: LoadTypeVer: Serializable version mismatch."},
      {"link of another type", bytes({0x88, 0, 0x89, 0, 2, 0}) + guid + bytes({0x82, 0}),
       "XFile: LoadTypeVer: Serializable type mismatch."},
      {"object v0", bytes({0x9a, 0, 0x9a, 0, 0, 0}) + guid + bytes({1, 'a'}), nullptr},
      {"object v2", bytes({0x9a, 0, 0x9a, 0, 2, 0}) + guid + bytes({1, 'a'}),
       "XFile: LoadTypeVer: Serializable version mismatch."},
      {"component short", bytes({0x9b, 0, 0x9b, 0, 1, 0}) + guid + bytes({0x82}), "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ke::XFile f(c.data.data(), c.data.size());
    KEAny a;
    try {
      a.XLoad(f);
      EXPECT_EQ(c.error, nullptr);
      // For the version 1 link this shows that the old name, a length of 3 and its letters, is
      // read past and not left in the file.
      EXPECT_EQ(f.Remaining(), 0u);
    } catch (const std::runtime_error& e) {
      // Stops on an unexpected exception and prints its text; the string comparison below needs an
      // expected text to compare with.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Loads the version 1 link once more, now to check that its id and type arrive unchanged despite
  // the extra name.
  ke::XFile old(cases[0].data.data(), cases[0].data.size());
  KEAny link;
  link.XLoad(old);
  EXPECT_EQ(link.As<ke::AssetLink>().mId, ke::Guid(1, 2));
  EXPECT_EQ(link.As<ke::AssetLink>().mType, KETYPE_Image);
}

} // namespace
