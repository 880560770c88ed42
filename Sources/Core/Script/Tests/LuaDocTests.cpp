// The documentation registry: signature lines, type checks of a run, the bindings
// table, enum registration and unregistered records.
#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace lb = ke::lb;
using ke::LuaDocClass;
using ke::LuaDocFunction;
using ke::LuaDocProperty;
using ke::LuaDocFnLine;
using ke::LuaDocPropLine;
using ke::CheckBindingDocs;

// These tests drive the documentation registry from single definition lines up to whole bindings.
// A run starts with LuaDocBegin, which drops earlier records and enum types, then takes LuaRegEnum
// and Register calls, and ends with LuaDocEnd, which throws on the first bad type. The records are
// shared by the whole process, so the fixture starts a new run before and after each of its tests.
// Later tests turn the records into a Lua table and compare them with what is really bound. The
// enum's id, name and values come from the type registry, so few of them are written out here.
uint16_t TestEnumId()
{
  ke::test::EnsureBuiltinTypes();
  return uint16_t(KETYPE_Space);
}

// The value is looked up by name and at() throws if the name is gone, so the Lua check further
// down compares against the registry and not against a copied number.
int64_t WorldValue()
{
  return KETypeGetInfo(TestEnumId())->enumNameToValue.at("World");
}

// The brackets keep empty tokens visible: the tokens "a", "" and "b" give "[a][][b]", where a
// plain join would hide the middle one.
std::string Joined(const std::vector<std::string>& v)
{
  std::string s;
  for (const auto& t : v) s += "[" + t + "]";
  return s;
}

// A definition is split at colons outside round brackets, so the parameter list of a fun type
// stays one token while its return type becomes the next. Plain type names are mapped on the way:
// bool to boolean, float and double to number, int to integer, also before a "?" or "[]" suffix.
TEST(LuaDoc, CompileDefinition)
{
  struct Case
  {
    const char* line;
    const char* tokens;
  };
  const Case cases[] = {
    {"visible : bool : readonly", "[visible][boolean][readonly]"},
    {"diameter : float?", "[diameter][number?]"},
    {"clientID : number : readonly", "[clientID][number][readonly]"},
    {"v : int[]", "[v][integer[]]"},
    {"v : double[]", "[v][number[]]"},
    {"xaxis:Vec4", "[xaxis][Vec4]"},
    {"Vec3", "[Vec3]"},
    {"Key : table<string, boolean>", "[Key][table<string,boolean>]"}, // '<' is no bracket
    {"onDragEndEx : fun(widget : Widget, var : any, varList : table, pos : Vec2) : boolean?",
     "[onDragEndEx][fun(widget:Widget, var:any, varList:table, pos:Vec2)][boolean?]"},
    {"a :: b", "[a][][b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Joined(LuaDocClass::CompileDefinition(c.line)), c.tokens);
  }
  // An opening bracket without its partner throws. FAIL() leaves the test if nothing is thrown;
  // without it a missing exception would pass unnoticed.
  try {
    LuaDocClass::CompileDefinition("f : fun(a : int");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LuaDocClass - Invalid definition.");
  }
}

class LuaDocRun : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Math is opened because the bindings chunk calls math.type; Base supplies assert.
    lb::OpenLibraries(S, {lb::Lib::Base, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
  }
  void TearDown() override { LuaDocClass::LuaDocBegin(); }
  // Handing a record over is not optional: one that is destroyed unregistered ends the process, as
  // the death test shows.
  static void Register(LuaDocClass&& c) { c.Register(nullptr); }
  // Turns the outcome of a run into text, with an empty string for success, so one expected column
  // serves passing and failing cases.
  std::string EndError()
  {
    try {
      LuaDocClass::LuaDocEnd();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  lb::State S;
};

TEST_F(LuaDocRun, TypeChecksOfARun)
{
  struct Case
  {
    const char* property;
    const char* error;
  };
  // Both sides of "|" must name a known type, so a trailing "|" fails on its empty half. One "[]"
  // suffix is accepted and a second is not. A lone "x" is read as a name without a type, which has
  // its own message.
  const Case cases[] = {
    {"v : Vec2 | Vec2i", ""},
    {"v : Vec2 |", "Property has invalid type"},
    {"assets : Asset[]", ""},
    {"assets : Asset[][]", "Property has invalid type"},
    {"Key : table<string, boolean>", ""},
    {"cb : fun(a : int) : boolean", ""},
    {"n : float?", ""},
    {"s : Space", ""},
    {"x : Nowhere", "Property has invalid type"},
    {"x", "Property has no type"},
  };
  lua_State* L = S.L();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    LuaDocClass::LuaDocBegin();
    ke::LuaRegEnum(L, TestEnumId()); // each run registers its enums again
    Register(LuaDocClass("Vec2", true, true, false));
    Register(LuaDocClass("Vec2i", true, true, false));
    Register(LuaDocClass("Asset", true, true, false));
    // The classes above must be in the same run as Probe, otherwise the valid cases with Vec2,
    // Vec2i and Asset would fail as unknown types.
    Register(std::move(LuaDocClass("Probe", true, true, false).AddProperties({{c.property, "d"}})));
    EXPECT_EQ(EndError(), c.error);
    // LuaRegEnum also sets a global and refuses a name that is already one, so the global is
    // removed before the next case registers the enum again.
    lua_pushnil(L);
    lua_setglobal(L, KETypeGetInfo(TestEnumId())->name.c_str());
  }
  // An enum registered after LuaDocEnd is no type of the next run.
  LuaDocClass::LuaDocBegin();
  // This is the property that passed in the loop; the only difference is that this run makes no
  // LuaRegEnum call.
  Register(std::move(LuaDocClass("Late", true, true, false).AddProperties({{"s : Space", ""}})));
  EXPECT_EQ(EndError(), "Property has invalid type");
}

TEST_F(LuaDocRun, FunctionChecks)
{
  struct Case
  {
    LuaDocFunction f;
    const char* error;
  };
  // A single token means different things by position: in a parameter it is a name, so "a" lacks a
  // type, while in a return value it is the type itself, so "boolean" is complete. Named returns
  // have their types checked too.
  const Case cases[] = {
    {{"F", {"a : float", "b : Vec3"}, {"boolean"}, "", false}, ""},
    {{"F", {"a"}, {}, "", false}, "Function parameter has no type"},
    {{"F", {}, {""}, "", false}, "Function return value has no type"},
    {{"F", {}, {"number", "string"}, "", false}, ""}, // unnamed: logs, passes
    {{"F", {}, {"h : float", "s : Nope"}, "", false}, "Property has invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name + std::to_string(c.f.params.size()));
    LuaDocClass::LuaDocBegin();
    Register(LuaDocClass("Vec3", true, true, false));
    Register(std::move(LuaDocClass("C", true, true, false).AddFunctions({c.f})));
    EXPECT_EQ(EndError(), c.error);
  }
}

TEST_F(LuaDocRun, BindingsTable)
{
  lua_State* L = S.L();
  ke::LuaRegEnum(L, TestEnumId());
  // The second property shows that the flags after the type are found in either order and that a
  // further token does no harm. The third one has a return type, which the table must join back
  // onto the fun text.
  Register(std::move(LuaDocClass("Color", true, true, false)
                       .AddConstructors({{"Color", {"v : float?"}, {"Color"}, "", false}})
                       .AddProperties({{"visible : bool : readonly", "Returns true if alpha is greater than 0.0"},
                                       {"d : int : deprecated : readonly : extra", ""},
                                       {"cb : fun(a : int) : boolean?", ""}})
                       .AddFunctions({{"ToHsl", {}, {"h : float", "s : float"}, "HSL", false}})
                       .AddOperators({{"__eq", {"a: Color", "b: Color"}, {"bool"}, "", false}})));
  Register(LuaDocClass("Twice", true, false, false));
  Register(LuaDocClass("Twice", false, true, false)); // the later record wins
  // The list keeps both records named Twice; they collapse into one only in the table, which is
  // keyed by class name.
  EXPECT_EQ(LuaDocClass::ClassList().size(), 3u);

  lb::Table t = LuaDocClass::CreateBindingsTable(L);
  t.Push(L);
  lua_setglobal(L, "B");
  lua_pushinteger(L, WorldValue());
  lua_setglobal(L, "world");
  {
  // Type names inside a fun signature stay as written, so "fun(a:int)" keeps int although a plain
  // int property reads integer. The single-token operator return has a type and a nil name.
  lb::ProtectedResult r = lb::RunText(L, R"(
    local c = B.Classes.Color
    assert(c.name == "Color" and c.onServer and c.onClient and not c.isDeprecated)
    local p = c.properties[1]
    assert(p.name == "visible" and p.type == "boolean" and p.readonly and not p.isDeprecated)
    assert(p.description == "Returns true if alpha is greater than 0.0")
    assert(c.properties[2].readonly and c.properties[2].isDeprecated and c.properties[2].type == "integer")
    assert(c.properties[3].type == "fun(a:int):boolean?", c.properties[3].type)
    assert(c.constructors[1].params[1].name == "v" and c.constructors[1].params[1].type == "number?")
    assert(c.functions[1].returns[2].name == "s" and c.functions[1].returns[2].type == "number")
    assert(c.operators[1].returns[1].type == "boolean" and c.operators[1].returns[1].name == nil)
    assert(B.Classes.Twice.onClient and not B.Classes.Twice.onServer)
    local e = B.Enums.Space
    assert(e.Local == 0 and e.World == world and math.type(e.World) == "integer")
    assert(Space.World == world)
  )", "=bindings", {});
  EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
  }

  // A return value may have a name and a type but no third part. Here the table builder itself
  // throws, without LuaDocEnd, and the stack height of 0 shows that the failed build leaves
  // nothing behind.
  LuaDocClass::LuaDocBegin();
  Register(std::move(LuaDocClass("Bad", true, true, false).AddFunctions({{"F", {}, {"a : b : c"}, "", false}})));
  EXPECT_THROW(LuaDocClass::CreateBindingsTable(L), std::runtime_error);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaDocRun, EnumNameAlreadyAGlobal)
{
  lua_State* L = S.L();
  const std::string name = KETypeGetInfo(TestEnumId())->name;
  // Any global under the enum's name blocks the registration, even a plain number that is no class
  // at all.
  lua_pushinteger(L, 1);
  lua_setglobal(L, name.c_str());
  try {
    ke::LuaRegEnum(L, TestEnumId());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "LuaBindClass: class already registered: " + name);
  }
}

TEST(LuaDocDeathTest, UnregisteredRecordStopsTheProgram)
{
  // The record is destroyed at the closing brace without having been registered. EXPECT_DEATH runs
  // this in a child process, so the test program survives.
  EXPECT_DEATH({ LuaDocClass c("Forgotten", true, true, false); }, "LuaDocClass - Invalid definition.");
}

} // namespace

namespace {
struct DocProbe
{
  float x = 0;
  bool operator==(const DocProbe&) const = default;
};
} // namespace

// The comparison works both ways: Gone has a record but no binding, while the constructors and
// __index have a binding but no record. Everything else matches and must not be reported. The
// result is compared in order.
TEST_F(LuaDocRun, BindingCheckFindsEveryMismatch)
{
  {
    lb::Usertype<DocProbe> ut(S, "DocProbe");
    ut.Constructors(+[] { return DocProbe{}; })
      .Prop("x", &DocProbe::x)
      .Fn("Bound", +[](const DocProbe&) {})
      .StaticFn("Make", +[] { return DocProbe{}; })
      .StaticValue("Zero", DocProbe{})
      .Meta("__tostring", +[](const DocProbe&) { return std::string("p"); })
      .Index(+[](DocProbe&, int64_t) { return 0; });
  }
  // An empty parameter or return text stands for none; the last field of a row, deprecation, may
  // be left out.
  static constexpr LuaDocFnLine kFns[] = {{"Bound", "", "", ""}, {"Make", "", "DocProbe", ""}, {"Gone", "", "", ""}};
  static constexpr LuaDocFnLine kOps[] = {{"__tostring", "a : DocProbe", "string", ""}};
  static constexpr LuaDocPropLine kProps[] = {{"x : number", ""}, {"Zero : DocProbe : readonly", ""}};
  LuaDocClass doc("DocProbe", true, true, false);
  doc.AddFunctions(kFns).AddOperators(kOps).AddProperties(kProps);
  Register(std::move(doc));
  // The default __eq is the layer's own; the constructor set and __index are not documented.
  EXPECT_EQ(CheckBindingDocs(S), (std::vector<std::string>{
                                   "DocProbe: function 'Gone' is documented but not bound",
                                   "DocProbe: operator '__index' is bound but not documented",
                                   "DocProbe: constructors are bound but not documented",
                                 }));
  // The same C++ type under a second Lua name counts as a class of its own, and its report comes
  // last.
  lb::Usertype<DocProbe> again(S, "Undocumented");
  EXPECT_EQ(CheckBindingDocs(S).back(), "Undocumented: bound but has no documentation record");
}

TEST(LuaDocTable, RowsBecomeTheSameRecords)
{
  // The comma-separated texts are cut only at top level, so the commas inside fun(...) and
  // table<...> do not split a parameter: the second row has two parameters, not four. Angle
  // brackets count here, unlike in CompileDefinition.
  static constexpr LuaDocFnLine kRows[] = {
    {"Lerp", "vec : Vec3, t : number", "Vec3", "Interpolates."},
    {"Call", "f : fun(a : int, b : int), opts : table<string, int>?", "ok : bool, n : int", "", true},
    {"None", "", "", ""},
  };
  LuaDocClass doc("Rows", true, true, false);
  doc.AddFunctions(kRows);
  ASSERT_EQ(doc.functions.size(), 3u);
  EXPECT_EQ(doc.functions[0].params, (std::vector<std::string>{"vec : Vec3", "t : number"}));
  EXPECT_EQ(doc.functions[0].returns, (std::vector<std::string>{"Vec3"}));
  EXPECT_EQ(doc.functions[0].description, "Interpolates.");
  EXPECT_EQ(doc.functions[1].params, (std::vector<std::string>{"f : fun(a : int, b : int)", "opts : table<string, int>?"}));
  EXPECT_EQ(doc.functions[1].returns, (std::vector<std::string>{"ok : bool", "n : int"}));
  EXPECT_TRUE(doc.functions[1].isDeprecated);
  // An empty text must give an empty list. A list with one empty entry would later fail as a value
  // without a type.
  EXPECT_TRUE(doc.functions[2].params.empty() && doc.functions[2].returns.empty());
  // Without the flag the destructor would end the test program.
  doc.registered = true; // never handed to a run
}
