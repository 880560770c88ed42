// Script variables: declarations, conform, instantiate, edits, name paths, records, tree
// form, metadata validation, and tables that hold themselves.
#include "SceneTestUtil.h"

#include "Core/AssetLink.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/ScriptVars.h"

#include <cmath>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Each test gets its own fixture object, so Lua globals and stack slots never carry over from one
// test to the next. Declare turns script text into a VarTable through the real declaration reader,
// while the small value helpers build tables directly in C++. Expected results are compared as
// flat strings made by Types and Join.
class ScriptVarsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureSceneTypes();
    KETypeFillLuaHandlers();
  }
  void SetUp() override
  {
    L = mState.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
  }
  // Runs code that returns one table and declares it.
  std::shared_ptr<VarTable> Declare(const std::string& code)
  {
    // Declared before the result, so it is destroyed after it: r lets go of its Lua values before
    // the guard ends.
    lb::StackGuard guard(L);
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    // EXPECT_TRUE records a failure but does not leave the function, and ASSERT cannot be used
    // where a value is returned. Callers therefore get a null pointer.
    if (!r.Valid() || r.Count() < 1) return nullptr;
    return VarTable::FromLua(L, r.Index());
  }
  static std::string Types(const VarTable& t)
  {
    // Walks mVars in name order, not in the order of declaration, and puts a blank after each
    // entry. {b = 1, a = 2} gives "a:int64 b:int64 ", trailing blank included.
    std::string out;
    for (const auto& [name, v] : t.mVars) out += name + ":" + v->ValueTypeName() + " ";
    return out;
  }
  static std::string Join(const std::vector<std::string>& list)
  {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  static VarPtr Int(int64_t v)
  {
    auto a = std::make_shared<AnyVar>();
    // The template argument and the type id describe the same value and must be changed together.
    a->Set<int64_t>(v, KETYPE_int64);
    return a;
  }
  static VarPtr Str(const std::string& v)
  {
    auto a = std::make_shared<AnyVar>();
    a->Set<std::string>(v, KETYPE_string);
    return a;
  }
  static VarPtr Float(float v)
  {
    auto a = std::make_shared<AnyVar>();
    a->Set<float>(v, KETYPE_float);
    return a;
  }
  // The variable shares the caller's table instead of copying it, so a test can keep its own
  // pointer and see later changes through it.
  static VarPtr Table(std::shared_ptr<VarTable> t) { return std::make_shared<AnyVar>(MakeVar(std::move(t))); }

  ke::test::LogCapture log;
  lb::State mState;
  lua_State* L = nullptr;
};

TEST_F(ScriptVarsTest, DeclarationsFollowTheDeclarationLanguage)
{
  struct Case
  {
    const char* code;
    // Integers become int64 and numbers written with a point become float, even 1.0. A table with
    // named keys becomes a VarTable, one with a sequence a VarList, and an empty one stays a
    // LuaTable. With _serialize, only listed names that have a value are declared: of {'a', 'b',
    // 3} just a remains, and c is left out.
    const char* types;
    // Names from _editOrder come first, even one like zz that has no variable, and the remaining
    // variables follow. A name repeated in _serialize stays repeated here, although it makes one
    // variable.
    const char* editOrder;
  } cases[] = {
    {"return {_serialize = {'a', 'b', 3}, a = 1, c = 2}", "a:int64 ", "a"},
    {"return {b = 1, a = 2, _editOrder = {'b', 'zz'}}", "a:int64 b:int64 ", "b,zz,a"},
    {"return {i = 1, f = 1.0, h = 0.5, t = true, s = 'x'}", "f:float h:float i:int64 s:string t:bool ", "f,h,i,s,t"},
    {"return {n = {x = 1}, l = {{x = 1}}, e = {}}", "e:LuaTable l:VarList n:VarTable ", "e,l,n"},
    {"return {a = 1, _tooltip = {a = 'A', b = 3}}", "a:int64 ", "a"},
    {"return {_serialize = {'a', 'a'}, a = 1}", "a:int64 ", "a,a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto t = Declare(c.code);
    ASSERT_TRUE(t);
    EXPECT_EQ(Types(*t), c.types);
    EXPECT_EQ(Join(t->mEditOrder), c.editOrder);
  }
  auto t = Declare("return {a = 1, _tooltip = {a = 'A', b = 3}}");
  // Stops the test before the lookup below, because operator[] would add a missing key. The
  // tooltip for b is a number, not text, and is dropped.
  ASSERT_EQ(t->mTooltips.size(), 1u);
  EXPECT_EQ(t->mTooltips["a"], "A");
  // The declared elements only provide the template, taken here as VarTable. The new list starts
  // without items, although two elements were written.
  auto l = AsVarList(*Declare("return {l = {{x = 1}, {y = 2}}}")->Find("l"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->mByVar.ValueTypeName(), "VarTable");
  EXPECT_TRUE(l->mItems.empty());
}

TEST_F(ScriptVarsTest, AUserdataSerializeListIsReadByLengthAndIndex)
{
  // A userdata standing for the list, with a metatable giving #v and v[i].
  lua_newuserdatauv(L, 8, 0);
  // Release leaves the returned table on the stack above the userdata, which is where
  // lua_setmetatable expects it.
  lb::RunText(L, "return {__len = function() return 2 end, __index = function(_, i) return ({'b', 'a'})[i] end}",
              "=mt", {}).Release();
  lua_setmetatable(L, -2);
  lua_setglobal(L, "names");
  auto t = Declare("return {_serialize = names, a = 1, b = 2, c = 3}");
  EXPECT_EQ(Types(*t), "a:int64 b:int64 ");
  // The list yields b for index 1 and a for index 2, so the edit order is "b,a" while the types
  // are still printed by name. The variable c is not listed and is absent.
  EXPECT_EQ(Join(t->mEditOrder), "b,a");
  lua_newuserdatauv(L, 8, 0); // no metatable: its length raises, so it declares nothing
  lua_setglobal(L, "opaque");
  // An unreadable _serialize does not fall back to declaring everything: a is left out as well.
  EXPECT_EQ(Types(*Declare("return {_serialize = opaque, a = 1}")), "");
}

TEST_F(ScriptVarsTest, AUserdataTooltipTableGivesThePairsOfItsPairsMetamethod)
{
  lua_newuserdatauv(L, 8, 0);
  // Only the pair with a text key and a text value may survive: b has a number as its value, and
  // 'x' has a number as its key.
  lb::RunText(L, "return {__pairs = function() return next, {a = 'tip a', b = 3, [1] = 'x'}, nil end}", "=mt", {})
      .Release();
  lua_setmetatable(L, -2);
  lua_setglobal(L, "tips");
  lua_newuserdatauv(L, 8, 0); // no __pairs: no tooltips
  lua_setglobal(L, "opaque");
  lua_newuserdatauv(L, 8, 0);
  // An error raised inside __pairs must cost only the tooltips. The variable a is still declared.
  lb::RunText(L, "return {__pairs = function() error('no pairs here') end}", "=mt", {}).Release();
  lua_setmetatable(L, -2);
  lua_setglobal(L, "raising");
  struct Case
  {
    const char* code;
    std::map<std::string, std::string> tooltips;
  };
  // The tooltip table is read both with and without _serialize, so both ways of choosing variables
  // are covered.
  const Case cases[] = {
      {"return {a = 1, _tooltip = tips}", {{"a", "tip a"}}},
      {"return {_serialize = {'a'}, a = 1, _tooltip = tips}", {{"a", "tip a"}}},
      {"return {a = 1, _tooltip = opaque}", {}},
      {"return {a = 1, _tooltip = raising}", {}},
  };
  for (const Case& c : cases) {
    auto t = Declare(c.code);
    ASSERT_TRUE(t) << c.code;
    EXPECT_EQ(t->mTooltips, c.tooltips) << c.code;
    EXPECT_EQ(Types(*t), "a:int64 ") << c.code;
  }
  // Checks that no path, including the raising one, leaves a value on the Lua stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptVarsTest, ConformRetiresAndRestores)
{
  auto withX = std::make_shared<VarTable>();
  withX->SetVar("x", Int(1));
  withX->SetVar("y", Int(2));
  auto withoutX = std::make_shared<VarTable>();
  withoutX->SetVar("y", Int(0));
  auto xAsText = std::make_shared<VarTable>();
  xAsText->SetVar("x", Str("d"));

  VarTable t;
  t.SetVar("x", Int(7));
  t.SetVar("y", Int(8));
  // The declaration no longer has x, so its value 7 moves to mRetiredVars and its name leaves the
  // edit order. The value of y stays 8, as the declared 0 is only a default.
  t.Conform(withoutX);
  EXPECT_EQ(Types(t), "y:int64 ");
  EXPECT_EQ(t.mRetiredVars.count("x"), 1u);
  EXPECT_EQ(Join(t.mEditOrder), "y");
  t.Conform(withX);
  EXPECT_EQ(t.Find("x")->GetInt64(), 7); // the retired value comes back
  EXPECT_EQ(t.Find("y")->GetInt64(), 8);
  t.Conform(withoutX);
  // A retired value returns only if its type matches. The int64 7 cannot fill a string x, so the
  // default "d" is used and the 7 stays retired for a later declaration.
  t.Conform(xAsText);
  EXPECT_EQ(t.Find("x")->As<std::string>(), "d"); // another type: the declared default
  EXPECT_EQ(t.mRetiredVars.at("x")->GetInt64(), 7);

  auto options = std::make_shared<VarEnum>(std::vector<std::string>{"a", "b"}, "a");
  VarEnum e({"c"}, "c");
  // The selection "c" is not among the new options, so the declared selection "a" replaces it.
  // With no options at all the value becomes empty.
  e.Conform(options);
  EXPECT_EQ(e.mValue, "a");
  e.Conform(std::make_shared<VarEnum>());
  EXPECT_EQ(e.mValue, "");
}

// A metadata snapshot keeps what it holds; only missing or retyped declared variables
// come from the declaration, nested tables alike.
TEST_F(ScriptVarsTest, MergeDeclarationAddsOnlyWhatTheSnapshotLacksOrHoldsRetyped)
{
  auto decl = Declare("return {_serialize = {'speed', 'name', 'inner', 'fresh'}, speed = 2, name = 'n', "
                      "inner = {a = 1, b = 2}, fresh = true}");
  ASSERT_NE(decl, nullptr);
  VarTable t;
  t.SetVar("speed", Int(9));
  t.SetVar("name", Int(4)); // declared as text now
  t.SetVar("undeclared", Int(3));
  auto inner = std::make_shared<VarTable>();
  inner->SetVar("b", Int(20));
  t.SetVar("inner", Table(inner));
  // Replaces the order that the edits above built up, leaving out name and inner on purpose, to
  // show which names the merge appends.
  t.mEditOrder = {"undeclared", "speed"};
  t.MergeDeclaration(decl);
  EXPECT_EQ(t.Find("speed")->GetInt64(), 9);
  EXPECT_EQ(t.Find("name")->As<std::string>(), "n");
  EXPECT_EQ(t.Find("undeclared")->GetInt64(), 3);
  // Unlike Conform, the merge retires nothing: the undeclared variable stays in place and the
  // replaced number 4 is not kept.
  EXPECT_TRUE(t.mRetiredVars.empty());
  // The caller's own inner table was filled in place: a comes from the declaration, while b keeps
  // 20 over the declared 2.
  EXPECT_EQ(inner->Find("a")->GetInt64(), 1);
  EXPECT_EQ(inner->Find("b")->GetInt64(), 20);
  // Only names whose variables came from the declaration are appended: name was retyped and fresh
  // was missing. The existing inner is not added, although the order lacks it.
  EXPECT_EQ(Join(t.mEditOrder), "undeclared,speed,name,fresh");
}

TEST_F(ScriptVarsTest, InstantiateTakesStoredValuesOfTheDeclaredType)
{
  auto decl = Declare("return {speed = 2, name = 'n', inner = {a = 1, b = 2}}");
  auto stored = std::make_shared<VarTable>();
  stored->SetVar("speed", Str("fast")); // the declared type changed: not applied
  stored->SetVar("name", Str("stored"));
  stored->SetVar("gone", Int(3));
  auto inner = std::make_shared<VarTable>();
  inner->SetVar("b", Int(20));
  stored->SetVar("inner", Table(inner));

  // The declaration decides which variables exist and of what type; stored values only fill
  // matching ones. So gone disappears, speed falls back to 2, and inner combines the declared a
  // with the stored b.
  auto r = VarTable::Instantiate(decl, stored);
  EXPECT_EQ(Types(*r), "inner:VarTable name:string speed:int64 ");
  EXPECT_EQ(r->Find("speed")->GetInt64(), 2);
  EXPECT_EQ(r->Find("name")->As<std::string>(), "stored");
  auto ri = AsVarTable(*r->Find("inner"));
  EXPECT_EQ(ri->Find("a")->GetInt64(), 1);
  EXPECT_EQ(ri->Find("b")->GetInt64(), 20);
  EXPECT_NE(ri, inner); // a copy, not the stored table itself
  // Instantiating leaves the stored table as it was, even where a value could not be applied.
  EXPECT_EQ(stored->Find("speed")->As<std::string>(), "fast");
}

TEST_F(ScriptVarsTest, EditsAndPaths)
{
  VarTable t;
  EXPECT_FALSE(t.SetVar("", Int(1)));
  EXPECT_TRUE(t.SetVar("a", Int(1)));
  EXPECT_TRUE(t.SetVar("b", Int(2)));
  // A rename onto another variable's name is refused, as it would overwrite that variable, while a
  // rename to its own name succeeds.
  EXPECT_FALSE(t.Rename("a", "b"));
  EXPECT_TRUE(t.Rename("a", "a"));
  EXPECT_TRUE(t.Rename("a", "c"));
  // The renamed variable keeps its place: "a,b" becomes "c,b", not "b,c".
  EXPECT_EQ(Join(t.mEditOrder), "c,b");
  t.Remove("c");
  EXPECT_EQ(Join(t.mEditOrder), "b");

  // A function has no variable type, so Set answers false instead of raising an error.
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  EXPECT_FALSE(t.Set("f", L, -1));
  lua_pop(L, 1);

  // The parenthesised comma expression pushes 1.5 first and then passes -1, the index of that
  // value. The list takes float as its element type from it.
  VarList list(L, (lua_pushnumber(L, 1.5), -1));
  lua_pop(L, 1);
  // The integer 2 is not converted to the list's float type, so Add throws. The try block is there
  // because the message is checked too.
  lua_pushinteger(L, 2);
  try {
    list.Add(L, -1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VarList.Add: type mismatch with element type");
  }
  lua_pop(L, 1);
  list.AddDefault();
  list.AddDefault();
  // List positions start at 1. With two items, 0 and 3 are out of range and are ignored, while 1
  // removes the first item.
  list.Remove(0);
  list.Remove(3);
  EXPECT_EQ(list.mItems.size(), 2u);
  list.Remove(1);
  EXPECT_EQ(list.mItems.size(), 1u);

  auto source = Declare("return {outer = {inner = 5}}");
  VarTable overrides;
  // Copies the value found at this path in source and creates the missing outer table on the way.
  overrides.SetAtPath({"outer", "inner"}, *source);
  EXPECT_TRUE(overrides.HasPath({"outer", "inner"}));
  EXPECT_FALSE(overrides.HasPath({"outer", "other"}));
  EXPECT_EQ(AsVarTable(*overrides.Find("outer"))->Find("inner")->GetInt64(), 5);
  overrides.RemoveAtPath({"outer", "inner"});
  EXPECT_FALSE(overrides.HasPath({"outer"})); // the emptied table goes too
}

TEST_F(ScriptVarsTest, RecordsRoundTrip)
{
  auto t = Declare("return {a = 1, s = 'x', n = {v = 2.5}, l = {3}}");
  // The declared {3} only sets the element type, so one item is added here to have something to
  // write.
  AsVarList(*t->Find("l"))->AddDefault();
  t->SetVar("e", std::make_shared<AnyVar>(MakeVar(std::make_shared<VarEnum>(std::vector<std::string>{"p", "q"}, "q"))));
  // A variable without a value does not come back: "empty" is missing from the types expected
  // after loading.
  t->SetVar("empty", std::make_shared<AnyVar>());
  t->mRetiredVars["old"] = Int(9);

  XFile file;
  t->XSave(file);
  VarTable back;
  back.XLoad(file);
  // The loader must use up exactly what the writer produced, or a record following this one would
  // be read from the wrong place.
  EXPECT_EQ(file.Remaining(), 0u);
  EXPECT_EQ(Types(back), "a:int64 e:VarEnum l:VarList n:VarTable s:string ");
  EXPECT_EQ(back.mRetiredVars.at("old")->GetInt64(), 9);
  EXPECT_EQ(AsVarEnum(*back.Find("e"))->mValue, "q");
  EXPECT_EQ(AsVarList(*back.Find("l"))->mItems.size(), 1u);
  EXPECT_EQ(Join(back.mEditOrder), Join(t->mEditOrder));

  // The tree form: element names where they can stand as such, "Entry" with a key otherwise.
  VarTable names;
  // A blank inside, a digit at the start and the name EditOrder each force the keyed form, while
  // dots, hyphens and a leading underscore are accepted.
  for (const char* n : {"ok_name-1.x", "has blank", "9lives", "EditOrder", "_u"}) names.SetVar(n, Int(1));
  XNode node;
  names.XSer(node);
  std::vector<std::string> elements;
  for (auto& c : node.FindChild("Vars")->children) elements.emplace_back(std::string_view(c->name));
  // The elements follow the edit order. The sorted order of mVars would put "9lives" first and
  // "ok_name-1.x" last.
  EXPECT_EQ(Join(elements), "ok_name-1.x,Entry,Entry,Entry,_u");
  // XSer serves both directions, and this flag turns the node just written into input.
  node.loading = true;
  VarTable read;
  read.XSer(node);
  EXPECT_EQ(Join(read.mEditOrder), Join(names.mEditOrder));
  EXPECT_EQ(read.mVars.size(), 5u);
  XNode bare;
  bare.loading = true;
  read.XSer(bare); // no "Vars": unchanged
  EXPECT_EQ(read.mVars.size(), 5u);
}

TEST_F(ScriptVarsTest, HostileRecordsAreRefused)
{
  struct Case
  {
    const char* what;
    bool list;
    std::string bytes;
  };
  XFile shortTable;
  shortTable.SaveTypeVer(VarTable::kType, 1);
  XFile hugeCount;
  hugeCount.SaveTypeVer(VarTable::kType, 1);
  // Claims the largest possible number of entries with no bytes behind it. The loader has to throw
  // instead of working through the count.
  hugeCount.WriteU32(0xFFFFFFFFu);
  XFile hugeList;
  hugeList.SaveTypeVer(VarList::kType, 1);
  hugeList.WriteU16(0);
  hugeList.WriteU32(0x7FFFFFFFu);
  XFile version;
  // The other records carry version 1, so 2 stands for a format this loader does not know.
  version.SaveTypeVer(VarTable::kType, 2);
  const Case cases[] = {
    {"short", false, shortTable.data},
    {"count beyond the bytes", false, hugeCount.data},
    {"list count beyond the bytes", true, hugeList.data},
    {"newer version", false, version.data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFile f(c.bytes.data(), c.bytes.size());
    // The record header names its type, so a list record has to be given to a VarList for the
    // count to be reached.
    if (c.list) {
      VarList l;
      EXPECT_THROW(l.XLoad(f), std::runtime_error);
    } else {
      VarTable t;
      EXPECT_THROW(t.XLoad(f), std::runtime_error);
    }
  }

  // Nesting: 32 levels of tables (the metadata's bound) load, a deeper record is refused.
  // Written by hand: the writer itself never goes past the bound.
  auto nest = [](XFile& f, int levels, auto& self) -> void {
    f.SaveTypeVer(VarTable::kType, 1);
    f.WriteU32(levels > 0 ? 1 : 0);
    if (levels > 0) {
      f.WriteString("n");
      f.WriteU16(VarTable::kType);
      self(f, levels - 1, self);
    }
    // These two zero words end each table record, so they must be written after the nested record,
    // not before it.
    f.WriteU32(0);
    f.WriteU32(0);
  };
  for (int levels : {32, 33}) {
    SCOPED_TRACE(levels);
    XFile f;
    nest(f, levels, nest);
    VarTable t;
    if (levels == 32) EXPECT_NO_THROW(t.XLoad(f));
    else EXPECT_THROW(t.XLoad(f), std::runtime_error);
  }
}

TEST_F(ScriptVarsTest, MetadataValidation)
{
  auto nested = [](int depth) {
    // A value at `depth`: depth - 1 tables around one integer.
    auto top = std::make_shared<VarTable>();
    auto level = top;
    // With depth 3 the loop runs twice: top holds n, which holds another n, which holds v.
    for (int i = 1; i < depth; ++i) {
      auto next = std::make_shared<VarTable>();
      level->SetVar("n", Table(next));
      level = next;
    }
    level->SetVar("v", Int(1));
    return top;
  };
  auto wide = [](int values) {
    auto t = std::make_shared<VarTable>();
    for (int i = 0; i < values; ++i) t->SetVar("v" + std::to_string(i), Int(i));
    return t;
  };
  auto one = [](VarPtr v) {
    auto t = std::make_shared<VarTable>();
    // Writes to mVars directly, without SetVar and its checks. The "empty key" case passes a null
    // pointer this way, which gets the message about keys.
    t->mVars["x"] = std::move(v);
    return t;
  };
  auto list = std::make_shared<VarList>(*Int(1));
  // Pushed straight into mItems, because Add refuses a value whose type differs from the int64
  // template.
  list->mItems.push_back(Str("no"));
  AnyVar link;
  link.Set<AssetLink>(AssetLink(), KETYPE_AssetLink);
  const char* tooDeep = "Metadata is too large or contains a cycle (maximum 32 levels / 4096 values).";
  // An empty error means the table is accepted. The pairs 32 and 33 levels, and 4096 and 4097
  // values, sit on both sides of each limit. The text with a null character needs its explicit
  // length 3, or the string would end after "a".
  struct Case
  {
    const char* what;
    std::shared_ptr<VarTable> table;
    std::string error;
  } cases[] = {
    {"depth 32", nested(32), ""},
    {"depth 33", nested(33), tooDeep},
    {"4096 values", wide(4096), ""},
    {"4097 values", wide(4097), tooDeep},
    {"NaN", one(Float(std::nanf(""))), "Numbers must be finite."},
    {"enum without options", one(std::make_shared<AnyVar>(MakeVar(std::make_shared<VarEnum>()))), "Invalid enum selection."},
    {"list item of another type", one(std::make_shared<AnyVar>(MakeVar(list))), "List items must match their template type."},
    {"null character", one(Str(std::string("a\0b", 3))), "Text cannot contain a null character."},
    {"link without a type", one(std::make_shared<AnyVar>(link)), "Asset links need a required asset type."},
    {"empty key", one(nullptr), "Metadata keys must be nonempty text."},
    {"empty table", Declare("return {e = {}}"), "Unsupported script metadata type: LuaTable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.table->ValidateMetadata(true), c.error);
  }
}

TEST_F(ScriptVarsTest, TablesThatHoldThemselvesStopAtTheBound)
{
  // Three shapes of cycle: a table holding itself, a list whose element is the list, and a list
  // whose element table leads back to it.
  for (const char* code : {"local t = {a = 1}; t.me = t; return t", "local t = {}; t[1] = t; return {l = t}",
                           "local t = {}; t[1] = {x = t}; return {l = t}"}) {
    SCOPED_TRACE(code);
    log.Reset();
    auto t = Declare(code);
    ASSERT_TRUE(t);
    EXPECT_GE(log.Texts().size(), 1u);
    XFile f;
    t->XSave(f);
    // The results are not used; what counts is that both walks come to an end.
    t->Clone();
    t->GetMemoryFootprint();
  }

  auto vt = std::make_shared<VarTable>();
  vt->SetVar("a", Int(1));
  vt->SetVar("x", Table(vt)); // vt:Set("x", vt)
  log.Reset();
  XFile f;
  vt->XSave(f);
  EXPECT_EQ(log.Texts().size(), 1u); // one line per walk
  VarTable back;
  // The writer stops within the depth that the reader accepts, so even a cyclic table gives a
  // loadable record.
  EXPECT_NO_THROW(back.XLoad(f));
  // The cycle is read back as ordinary nested tables, so the path leads through repeated copies of
  // x.
  EXPECT_TRUE(back.HasPath({"x", "x", "a"}));
  auto copy = vt->Clone();
  EXPECT_GT(vt->GetMemoryFootprint(), sizeof(VarTable));
  std::set<Guid> ids;
  vt->CollectAssetIds(ids);
  // The table serves as its own declaration here, and below as declaration and stored values at
  // once, so both sides of the walk are cyclic.
  vt->Conform(vt);
  auto inst = VarTable::Instantiate(vt, vt);
  {
    lb::StackGuard guard(L);
    vt->ToLuaTable(L);
    EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
  }
  EXPECT_EQ(vt->ValidateMetadata(true),
            "Metadata is too large or contains a cycle (maximum 32 levels / 4096 values).");
  // Break the cycles so that the tables can go.
  for (auto* t : {vt.get(), copy.get(), inst.get()}) t->Clear();
}

class VarScriptApiTest : public ScriptVarsTest
{
protected:
  void SetUp() override
  {
    // Must come first, because it sets L, which the registrations below use.
    ScriptVarsTest::SetUp();
    // The classes are registered between LuaDocBegin and LuaDocEnd so that their documentation
    // records are collected for the test that compares them with the bindings.
    LuaDocClass::LuaDocBegin();
    AnyVar::LuaReg(L);
    VarTable::LuaReg(L);
    VarList::LuaReg(L);
    VarEnum::LuaReg(L);
    LuaDocClass::LuaDocEnd();
  }
  // The error text of code, empty when it runs.
  std::string Error(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
};

TEST_F(VarScriptApiTest, ClassesMatchTheirDocumentation)
{
  // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
  // mismatches.
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  for (const char* cls : {"VarTable", "VarList", "VarEnum"}) {
    SCOPED_TRACE(cls);
    // The records hold the property lines and functions only.
    for (const LuaDocClass& doc : LuaDocClass::ClassList()) {
      if (doc.name == cls) {
        EXPECT_TRUE(doc.constructors.empty());
      }
    }
    // All three constructors accept an empty table, so one script fits each class. The numeric
    // type id is taken from the registry instead of being written out.
    EXPECT_EQ(Error(std::string("local m = getmetatable(") + cls + "({}))\n"
                    "assert(m.__name == '" + cls + "' and m.ketypestr == '" + cls + "', m.__name)\n"
                    "assert(m.ketype == " + std::to_string(KETypeGetIdByName(cls)) + ")"),
              "");
  }
}

TEST_F(VarScriptApiTest, MembersWorkOnTheSharedObject)
{
  struct Case
  {
    const char* code;
    // For the failing VarList script only the last call, Add(2), may raise: a failed assert
    // earlier would give another text. Each read of values builds a new table, but its entries are
    // the same variables, so setting 5 through x shows through y.
    const char* error; // a part of the error text, or "" when the code runs
  } cases[] = {
    {"VarTable(3)", "VarTable: argument must be a table"},
    {"VarEnum('a', 'b')", "VarEnum: first argument must be a table of strings"},
    {"local e = VarEnum({'a', 'b'}, 'c'); assert(e.value == 'a'); e.value = 'c'; assert(e.value == 'a')", ""},
    {"local t = VarTable({a = 1}); assert(t:Set('', 1) == false); assert(t:Set('f', print) == false)\n"
     "assert(t:Set('n', 2)); assert(t.editOrder[2] == 'n')", ""},
    {"local t = VarTable({a = 1, b = 2}); assert(t:Rename('a', 'b') == false); assert(t:Rename('a', 'a'))", ""},
    {"local t = VarTable({a = 1}); local x, y = t.values, t.values; assert(x ~= y)\n"
     "x.a.value = 5; assert(y.a.value == 5); assert(t.values.a.value == 5)", ""},
    {"local l = VarList(1.5); assert(next(l.byVarTooltips) == nil); l:AddDefault(); l:Remove(0)\n"
     "assert(#l.values == 1); l:Add(2)", "VarList.Add: type mismatch with element type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string error = Error(c.code);
    if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
  }
  // A table set into itself: the walks stop at the bound instead of the stack's end.
  EXPECT_EQ(Error("vt = VarTable({a = 1}); vt:Set('x', vt)"), "");
  lua_getglobal(L, "vt");
  auto vt = lb::Arg<std::shared_ptr<VarTable>>::Get(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(vt);
  // Pointer equality shows that the script's Set stored the object itself, not a copy.
  EXPECT_EQ(AsVarTable(*vt->Find("x")), vt);
  XFile f;
  vt->XSave(f);
  // Breaks the cycle, which would otherwise keep the table alive after the Lua state has closed.
  vt->Clear();
}

} // namespace
} // namespace ke::scene::test
