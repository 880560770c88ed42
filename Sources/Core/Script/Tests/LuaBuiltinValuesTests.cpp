// Script values of the built-in types: every type's value goes to a script and comes
// back through its record's Lua slots; what the conversions from script values accept.
#include "Core/AssetLink.h"
#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"
#include "Core/KETypeStubs.h"
#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBuiltinValues.h"
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/Text/CommandLine.h"
#include "Core/XFile.h"

#include <functional>
#include <stdexcept>

namespace {

using namespace ke;
using ke::test::LuaCoreTest;

// A value made from a script object by the slots of a declared type (the path callers
// take that expect a type), kept as the slot made it.
class Declared
{
public:
  // The record picks one of two storage forms. An inline id whose record has Reset is written by
  // FromLuaInto straight into mWord; any other id lets FromLua hand back a block through mHeap.
  // The type must be registered, since the record is dereferenced at once. A record without the
  // needed slot leaves ok false instead of calling through null.
  Declared(uint16_t type, lb::Object object) : mInfo(KETypeGetInfo(type))
  {
    mInline = KEAny::IsInlineId(type) && mInfo->Reset;
    if (mInline)
      ok = mInfo->FromLuaInto && mInfo->FromLuaInto(&mWord, std::move(object));
    else
      ok = mInfo->FromLua && mInfo->FromLua(&mHeap, std::move(object));
  }
  // Only the heap form goes back through the record's Destroy. A refused conversion that left
  // mHeap null, or an inline value, needs no release.
  ~Declared()
  {
    if (mHeap) mInfo->Destroy(mHeap);
  }
  // A copy would hold the same mHeap and Destroy would run twice on one block.
  Declared(const Declared&) = delete;
  Declared& operator=(const Declared&) = delete;

  // Points into this object for an inline value, so the pointer must not outlive it; for the heap
  // form it can be null after a refused conversion.
  const void* Ptr() const { return mInline ? static_cast<const void*>(&mWord) : mHeap; }
  // The cast is unchecked: T has to be the C++ type of the id given to the constructor, and the
  // conversion must have succeeded. On a temporary Declared the reference holds until the end of
  // the full expression, which is enough inside an EXPECT_EQ.
  template <typename T>
  const T& Get() const
  {
    return *static_cast<const T*>(Ptr());
  }
  // For shared types the heap block is itself a std::shared_ptr<T>, so one more step is needed to
  // reach the object. The raw pointer is returned so that tests can compare identity, not content.
  template <typename T>
  const T* Shared() const
  {
    return static_cast<const std::shared_ptr<T>*>(mHeap)->get();
  }
  std::string Bytes() const { return Payload(mInfo, Ptr()); }

  // Serialises a value through its record's XSave, which lets values of unrelated types be
  // compared without an operator== for each. A type without XSave gives an empty string, so two
  // empty results prove nothing.
  static std::string Payload(const KETypeInfo* info, const void* value)
  {
    XFile f;
    if (info->XSave) info->XSave(value, f);
    return f.data;
  }

  bool ok = false;

private:
  const KETypeInfo* mInfo;
  bool mInline = false;
  // Storage for the inline form: whatever FromLuaInto writes here has to fit in eight bytes.
  uint64_t mWord = 0;
  void* mHeap = nullptr;
};

// Captures the value by copy and defers the Set, so one table can hold values of many C++ types
// behind a single signature. T must match id; the small integer cases name it explicitly because a
// literal such as -3 would deduce int.
template <typename T>
std::function<void(KEAny&)> Make(T v, uint16_t id)
{
  return [v, id](KEAny& a) { a.Set<T>(v, id); };
}

// Numbers the elements 1, 2, 3 and so on in memory order, so nine elements hold 1 to 9. As they
// all differ, a swapped or lost element shows up in the byte comparison, which an identity or zero
// matrix could hide.
template <typename M>
M Filled()
{
  M m{};
  auto* p = reinterpret_cast<typename M::value_type*>(&m);
  for (size_t i = 0; i < sizeof(M) / sizeof(*p); ++i) p[i] = static_cast<typename M::value_type>(i + 1);
  return m;
}

struct Case
{
  uint16_t id;
  std::function<void(KEAny&)> make;
  // A Lua expression, not a statement: Check puts "return " in front of it and wants a true
  // result.
  const char* check; // about the script value `v`
};

// Each value goes from KEAny to a script object, is examined by Lua as the global v, and is read
// back through the declared type's slots. Comparing the saved bytes at the end covers the types
// whose script check says no more than 'userdata'.
TEST_F(LuaCoreTest, EveryBuiltinValueCrossesBothWays)
{
  // The ids and fields get differing, non-default values, so that one lost or swapped on the way
  // can show in the bytes.
  AssetLink link;
  link.mId = Guid(5, 6);
  link.mType = 130;
  typestub::ServerObject so;
  so.id = Guid(1, 2);
  so.name = "Tree";
  typestub::ServerComponent sc;
  sc.id = Guid(3, 4);
  sc.type = 702;

  // Several values sit on an edge. 0.1f widens to the double 0.10000000149011612, so the script
  // sees the float's exact value. The string has a zero in the middle and must keep length 3.
  // INT64_MIN and 4294967295 are limits of their types. Recti(1, 2, 3, 4) has corners, not a size,
  // hence sizeX is 3 - 1 = 2.
  const Case cases[] = {
    {KETYPE_float, Make(0.1f, KETYPE_float), "math.type(v) == 'float' and v == 0.10000000149011612"},
    {KETYPE_double, Make(0.1, KETYPE_double), "v == 0.1"},
    {KETYPE_int8, Make<int8_t>(-3, KETYPE_int8), "math.type(v) == 'integer' and v == -3"},
    {KETYPE_uint8, Make<uint8_t>(200, KETYPE_uint8), "v == 200"},
    {KETYPE_int16, Make<int16_t>(-300, KETYPE_int16), "v == -300"},
    {KETYPE_uint16, Make<uint16_t>(65535, KETYPE_uint16), "v == 65535"},
    {KETYPE_int32, Make<int32_t>(-5, KETYPE_int32), "v == -5"},
    {KETYPE_uint32, Make<uint32_t>(4294967295u, KETYPE_uint32), "v == 4294967295"},
    {KETYPE_int64, Make<int64_t>(INT64_MIN, KETYPE_int64), "v == math.mininteger"},
    {KETYPE_uint64, Make<uint64_t>(5, KETYPE_uint64), "math.type(v) == 'integer' and v == 5"},
    {KETYPE_bool, Make(true, KETYPE_bool), "v == true"},
    {KETYPE_string, Make(std::string("a\0b", 3), KETYPE_string), "#v == 3 and v == 'a\\0b'"},
    {KETYPE_Vec2i, Make(Vec2i(1, -2), KETYPE_Vec2i), "type(v) == 'Vec2i' and v.y == -2"},
    {KETYPE_Vec2ui, Make(Vec2ui(1, 2), KETYPE_Vec2ui), "type(v) == 'userdata'"},
    {KETYPE_Vec2f, Make(Vec2f(1.5f, 2), KETYPE_Vec2f), "type(v) == 'Vec2' and v.x == 1.5"},
    {KETYPE_Vec2d, Make(Vec2d(1, 2), KETYPE_Vec2d), "type(v) == 'userdata'"},
    {KETYPE_Vec2b, Make(Vec2b(true, false), KETYPE_Vec2b), "type(v) == 'userdata'"},
    {KETYPE_Vec3i, Make(Vec3i(1, 2, 3), KETYPE_Vec3i), "type(v) == 'Vec3i' and v.z == 3"},
    {KETYPE_Vec3ui, Make(Vec3ui(1, 2, 3), KETYPE_Vec3ui), "type(v) == 'userdata'"},
    {KETYPE_Vec3f, Make(Vec3f(1, 2, 3), KETYPE_Vec3f), "type(v) == 'Vec3' and v.z == 3"},
    {KETYPE_Vec3d, Make(Vec3d(1, 2, 3), KETYPE_Vec3d), "type(v) == 'userdata'"},
    {KETYPE_Vec3b, Make(Vec3b(true, false, true), KETYPE_Vec3b), "type(v) == 'userdata'"},
    {KETYPE_Vec4i, Make(Vec4i(1, 2, 3, 4), KETYPE_Vec4i), "type(v) == 'Vec4i' and v.w == 4"},
    {KETYPE_Vec4ui, Make(Vec4ui(1, 2, 3, 4), KETYPE_Vec4ui), "type(v) == 'userdata'"},
    {KETYPE_Vec4f, Make(Vec4f(1, 2, 3, 4), KETYPE_Vec4f), "type(v) == 'Vec4' and v.w == 4"},
    {KETYPE_Vec4d, Make(Vec4d(1, 2, 3, 4), KETYPE_Vec4d), "type(v) == 'userdata'"},
    {KETYPE_Vec4b, Make(Vec4b(true, false, true, false), KETYPE_Vec4b), "type(v) == 'userdata'"},
    {KETYPE_Color, Make(Colorf(0.5f, 0.25f, 1, 0.75f), KETYPE_Color), "type(v) == 'Color' and v.g == 0.25"},
    {KETYPE_Colori, Make(Colori(1, 2, 3, 4), KETYPE_Colori), "type(v) == 'userdata'"},
    {KETYPE_ColorHSL, Make(ColorHSL(0.5f, 0.25f, 0.125f), KETYPE_ColorHSL), "type(v) == 'userdata'"},
    {KETYPE_Quat, Make(Quatf(), KETYPE_Quat), "type(v) == 'Quat'"},
    {KETYPE_Mat3, Make(Filled<Mat3f>(), KETYPE_Mat3), "type(v) == 'Mat3'"},
    {KETYPE_Mat3d, Make(Filled<Mat3d>(), KETYPE_Mat3d), "type(v) == 'userdata'"},
    {KETYPE_Mat3x4f, Make(Filled<Mat3x4f>(), KETYPE_Mat3x4f), "type(v) == 'userdata'"},
    {KETYPE_Mat3x4d, Make(Filled<Mat3x4d>(), KETYPE_Mat3x4d), "type(v) == 'userdata'"},
    {KETYPE_Mat4, Make(Filled<Mat4f>(), KETYPE_Mat4), "type(v) == 'Mat4'"},
    {KETYPE_Mat4d, Make(Filled<Mat4d>(), KETYPE_Mat4d), "type(v) == 'userdata'"},
    {KETYPE_Rect, Make(Rectf(1, 2, 3, 4), KETYPE_Rect), "type(v) == 'Rect' and v.p2y == 4"},
    {KETYPE_Recti, Make(Recti(1, 2, 3, 4), KETYPE_Recti), "type(v) == 'Recti' and v.sizeX == 2"},
    {KETYPE_Range, Make(Rangef(1, 2), KETYPE_Range), "type(v) == 'Range'"},
    {KETYPE_Rangei, Make(Rangei(1, 2), KETYPE_Rangei), "type(v) == 'Rangei'"},
    {KETYPE_Interp, Make(Interp(), KETYPE_Interp), "type(v) == 'Interp'"},
    {KETYPE_Guid, Make(Guid(7, 8), KETYPE_Guid), "type(v) == 'userdata'"},
    {KETYPE_AssetLink, Make(link, KETYPE_AssetLink), "type(v) == 'userdata'"},
    {KETYPE_ServerObject, Make(so, KETYPE_ServerObject), "type(v) == 'userdata'"},
    {KETYPE_ServerComponent, Make(sc, KETYPE_ServerComponent), "type(v) == 'userdata'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KETypeGetName(c.id));
    KEAny a;
    c.make(a);
    // A failed ASSERT leaves the whole test, so the cases after it don't run; the EXPECT lines let
    // the loop go on.
    ASSERT_EQ(a.GetType(), c.id);
    const int top = lua_gettop(L());
    lb::Object o = a.ToLuaObj(L());
    EXPECT_EQ(lua_gettop(L()), top); // the stack is left as it was
    ASSERT_TRUE(o.Valid());
    SetGlobal("v", o);
    EXPECT_EQ(Check(c.check), "");
    Declared back(c.id, o);
    ASSERT_TRUE(back.ok);
    const std::string bytes = Declared::Payload(a.info, a.ValuePtr());
    // Without this, a type whose XSave is absent or writes nothing would pass the next comparison
    // as empty against empty.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(back.Bytes(), bytes);
  }
  // The log isn't reset inside the loop, so this one look covers all the rounds.
  EXPECT_FALSE(LoggedContaining("Type Mismatch"));
}

TEST_F(LuaCoreTest, ClassValuesAreCopiesSharedResourcesAreShared)
{
  KEAny vec;
  vec.Set(Vec3f(1, 2, 3), KETYPE_Vec3f);
  SetGlobal("v", vec.ToLuaObj(L()));
  // Check accepts only an expression, so the assignment is wrapped in a function that is called on
  // the spot.
  EXPECT_EQ(Check("(function() v.x = 9; return v.x == 9 end)()"), "");
  // The script wrote 9 to its own copy; the variant it came from still holds 1.
  EXPECT_EQ(vec.As<Vec3f>().x, 1.0f);

  // A value of a class registered with its engine type comes back as that type.
  KEAny any;
  ASSERT_TRUE(any.FromLuaObj(Value("v")));
  EXPECT_EQ(any.GetType(), KETYPE_Vec3f);
  EXPECT_EQ(any.As<Vec3f>().x, 9.0f);

  // The command line object of a script is the engine's store itself.
  auto cl = std::make_shared<CommandLine>("-level 3 --fast", "");
  KEAny shared;
  shared.SetShared(cl, KETYPE_CommandLine);
  SetGlobal("cl", shared.ToLuaObj(L()));
  EXPECT_EQ(Check("type(cl) == 'CommandLine' and cl:GetOptionInt('level', 0) == 3 and cl:HasOption('fast')"), "");
  KEAny back;
  ASSERT_TRUE(back.FromLuaObj(Value("cl")));
  EXPECT_EQ(back.GetType(), KETYPE_CommandLine);
  EXPECT_EQ(back.AsRef<CommandLine>().get(), cl.get());
  // The count is exact, so another owner of cl created above this line and still alive would
  // change it.
  EXPECT_EQ(cl.use_count(), 4); // here, two variants and the script object

  auto map = std::make_shared<ConfigMapBasic>();
  KEAny config;
  config.SetShared(map, KETYPE_ConfigMapBasic);
  lb::Object mo = config.ToLuaObj(L());
  // This takes the declared type's slot, where the command line above went through KEAny, which
  // finds the type by itself.
  Declared mapBack(KETYPE_ConfigMapBasic, mo);
  ASSERT_TRUE(mapBack.ok);
  EXPECT_EQ(mapBack.Shared<ConfigMapBasic>(), map.get());

  // An empty shared value is nil; a stub resource is shared like the real one will be.
  KEAny asset;
  asset.SetShared(std::shared_ptr<typestub::TStubClass<KETYPE_Asset>::type>(), KETYPE_Asset);
  lb::Object ao = asset.ToLuaObj(L());
  // Nil is a valid script value here, unlike the invalid object that a type without a ToLua slot
  // gives in the next test.
  EXPECT_TRUE(ao.IsNil());
  auto image = std::make_shared<typestub::ImageStub>();
  KEAny img;
  img.SetShared(image, KETYPE_Image);
  Declared imgBack(KETYPE_Image, img.ToLuaObj(L()));
  ASSERT_TRUE(imgBack.ok);
  EXPECT_EQ(imgBack.Shared<typestub::ImageStub>(), image.get());
}

TEST_F(LuaCoreTest, MarkersListsAndUnrepresentableValues)
{
  KEAny table;
  ASSERT_TRUE(table.CreateDefault(KETYPE_LuaTable));
  lb::Object t1 = table.ToLuaObj(L());
  lb::Object t2 = table.ToLuaObj(L());
  SetGlobal("t1", t1);
  SetGlobal("t2", t2);
  // Converting the same marker twice yields two distinct userdata, so scripts can't rely on
  // equality between them.
  EXPECT_EQ(Check("type(t1) == 'userdata' and t1 ~= t2"), "");
  KEAny ref;
  ASSERT_TRUE(ref.CreateDefault(KETYPE_LuaTableRef));
  KEAny refBack;
  ASSERT_TRUE(refBack.FromLuaObj(ref.ToLuaObj(L())));
  EXPECT_EQ(refBack.GetType(), KETYPE_LuaTableRef);
  KEAny tableBack;
  ASSERT_TRUE(tableBack.FromLuaObj(t1));
  EXPECT_EQ(tableBack.GetType(), KETYPE_LuaTable);

  KEAny list;
  ASSERT_TRUE(list.CreateDefault(KETYPE_Vector_uint32));
  // A type that has no script form gives an invalid object rather than nil or an exception.
  EXPECT_FALSE(list.ToLuaObj(L()).Valid());
  for (uint16_t id : {KETYPE_Vector_uint32, KETYPE_Vector_Vec4i, KETYPE_Vector_Vec4f, KETYPE_BufAssetLink}) {
    const KETypeInfo* info = KETypeGetInfo(id);
    EXPECT_TRUE(!info->ToLua && !info->FromLua && !info->FromLuaInto) << KETypeGetName(id);
  }

  KEAny big;
  // UINT64_MAX is above the largest Lua integer, and as a double it would round to 2^64, so
  // neither number form holds it and the conversion throws.
  big.Set<uint64_t>(UINT64_MAX, KETYPE_uint64);
  try {
    big.ToLuaObj(L());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "integer value will be misrepresented in lua");
  }
  // 2^63 is one more than the largest Lua integer, but a power of two has an exact double, so it
  // crosses as a float instead of throwing.
  big.Set<uint64_t>(1ull << 63, KETYPE_uint64); // exactly a double
  SetGlobal("b", big.ToLuaObj(L()));
  EXPECT_EQ(Check("math.type(b) == 'float' and b == 2^63"), "");
}

struct FromCase
{
  uint16_t id;
  const char* code;
  const char* log; // the mismatch line ("" for the silent inline refusal), null when accepted
};

TEST_F(LuaCoreTest, WhatTheConversionsFromScriptValuesAccept)
{
  // Integers refuse floats even when whole, as with 5.0, and refuse numeric strings. Vec3f takes a
  // Vec4 or a Color, while a plain table with x, y and z is refused. Vec2i and Vec3i both refuse
  // the float vector, but only the Vec3i case expects a log line.
  const FromCase cases[] = {
    {KETYPE_int32, "5", nullptr},
    {KETYPE_int32, "5.0", ""},
    {KETYPE_uint8, "'5'", ""},
    {KETYPE_float, "2", nullptr},
    {KETYPE_bool, "nil", ""},
    {KETYPE_string, "5", "Type Mismatch - KETypeFromLuaObjImpl"},
    {KETYPE_Vec3f, "Vec4(1, 2, 3, 4)", nullptr},
    {KETYPE_Vec3f, "Color(1, 0, 0)", nullptr},
    {KETYPE_Vec3f, "{ x = 1, y = 2, z = 3 }", "Type Mismatch - KETypeFromLuaObjImpl"},
    {KETYPE_Color, "Vec3(1, 2, 3)", nullptr},
    {KETYPE_Vec2i, "Vec2(1, 2)", ""},
    {KETYPE_Vec4f, "Color(1, 0, 0)", nullptr}, // Color derives from Vec4
    {KETYPE_Guid, "{}", "Type Mismatch - KETypeFromLuaObjImpl"},
    {KETYPE_Vec3i, "Vec3(1, 2, 3)", "Type Mismatch - KETypeFromLuaObjImpl"},
    {KETYPE_LuaNil, "nil", nullptr},
    {KETYPE_LuaNil, "1", "Type Mismatch - KETypeFromLuaObjImpl for LuaNil"},
    {KETYPE_LuaTable, "Vec2(1, 2)", nullptr},
    {KETYPE_LuaTable, "{}", nullptr},
    {KETYPE_LuaTable, "1", "Type Mismatch - KETypeFromLuaObjImpl for LuaTable"},
    {KETYPE_LuaTableRef, "{}", "Type Mismatch - KETypeFromLuaObjImpl"},
    {KETYPE_CommandLine, "Vec3(1, 2, 3)", "Type Mismatch - KETypeFromLuaObjSharedImpl"},
    {KETYPE_Input, "{}", "Type Mismatch - KETypeFromLuaObjSharedImpl"},
  };
  for (const FromCase& c : cases) {
    SCOPED_TRACE(std::string(KETypeGetName(c.id)) + " from " + c.code);
    // Clears the lines of earlier cases, which could otherwise satisfy or spoil the log checks of
    // this one.
    log.Reset();
    Declared out(c.id, Value(c.code));
    EXPECT_EQ(out.ok, c.log == nullptr);
    // Three outcomes: text means that line must be logged, "" means refused with no mismatch line,
    // and null means accepted, where the log isn't looked at.
    if (c.log && *c.log) {
      EXPECT_TRUE(Logged(c.log));
    } else if (c.log) {
      EXPECT_FALSE(LoggedContaining("Type Mismatch"));
    }
  }

  // Integers out of range are accepted and keep their low bits: 4294967296 + 7 leaves 7 in 32
  // bits, 300 leaves 300 - 256 = 44 in 8 bits, and -1 becomes 4294967295 when unsigned.
  EXPECT_EQ(Declared(KETYPE_int32, Value("4294967296 + 7")).Get<int32_t>(), 7);
  EXPECT_EQ(Declared(KETYPE_uint8, Value("300")).Get<uint8_t>(), 44);
  EXPECT_EQ(Declared(KETYPE_uint32, Value("-1")).Get<uint32_t>(), 4294967295u);
  // A Vec3 has no fourth component, so the colour's alpha is filled with 1.
  EXPECT_EQ(Declared(KETYPE_Color, Value("Vec3(0.5, 0.25, 1)")).Get<Colorf>(), Colorf(0.5f, 0.25f, 1, 1));
  // The other way round alpha is dropped, not multiplied in: with alpha 0 the three components
  // still arrive unchanged.
  EXPECT_EQ(Declared(KETYPE_Vec3f, Value("Color(0.5, 0.25, 1, 0)")).Get<Vec3f>(), Vec3f(0.5f, 0.25f, 1));
}

} // namespace
