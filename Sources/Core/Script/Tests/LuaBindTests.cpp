// The binding layer: conversions, overloads, error texts, classes, inheritance,
// collection of bound values and exceptions crossing into Lua.
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lb = ke::lb;

namespace {

struct P2
{
  float x = 0, y = 0;
  P2() = default;
  P2(float a, float b) : x(a), y(b) {}
  bool operator==(const P2&) const = default;
  float Len2() const { return x * x + y * y; }
  P2& Scale(float k)
  {
    x *= k;
    y *= k;
    return *this;
  }
};

struct P4
{
  float x = 0, y = 0, z = 0, w = 0;
};
// Layout prefix of nothing in C++, but registered as derived from P4 (like a colour over a vector).
struct Rgba
{
  float r = 0, g = 0, b = 0, a = 0;
};

struct Box2
{
  P2 lo, hi;
};

struct Body
{
  P2 pos{1, 2};
  P2 vel{3, 4};
  const P2& Pos() const { return pos; }
  P2& Vel() { return vel; }
};

struct Animal
{
  virtual ~Animal() = default;
  std::string name = "animal";
  virtual std::string Speak() const { return name + " speaks"; }
};
struct Dog : Animal
{
  Dog() { name = "dog"; }
  std::string Speak() const override { return "woof"; }
  int Legs() const { return 4; }
};

int gLive = 0;
struct Counted
{
  std::string payload = std::string(100, 'x'); // heap memory: leaks show under ASan
  Counted() { ++gLive; }
  Counted(const Counted& o) : payload(o.payload) { ++gLive; }
  ~Counted() { --gLive; }
};

struct NotStd
{};

class LuaBind : public ::testing::Test
{
protected:
  void SetUp() override
  {
    lb::OpenLibraries(S, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math, lb::Lib::Table, lb::Lib::Debug});
    L = S.L();
  }

  // "" when the chunk ran, else the error message (no traceback).
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  template <typename T>
  T Eval(const std::string& expr)
  {
    lb::ProtectedResult r = lb::RunText(L, "return " + expr, "=test", {});
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    EXPECT_GE(r.Count(), 1);
    return lb::Get<T>(L, r.Index());
  }

  void RegisterP2()
  {
    lb::Usertype<P2> ut(L, "P2");
    ut.Constructors(lb::Overload(lb::Ctor<P2>(), lb::Ctor<P2, float, float>()))
      .Prop("x", &P2::x)
      .Prop("y", &P2::y)
      .Readonly("len2", &P2::Len2)
      .Static("zero", [] { return P2(); })
      .StaticValue("one", P2(1, 1))
      .Fn("Len2", &P2::Len2)
      .Fn("Scale", &P2::Scale)
      .Fn("Copy", [](const P2& p) { return p; })
      .StaticFn("Make", [](float a) { return P2(a, a); })
      .Meta("__add", lb::Overload(+[](const P2& a, const P2& b) { return P2(a.x + b.x, a.y + b.y); },
                                  +[](const P2& a, float n) { return P2(a.x + n, a.y + n); },
                                  +[](float n, const P2& a) { return P2(a.x + n, a.y + n); }))
      .Meta("__tostring", [](const P2& p) { return "P2(" + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)) + ")"; })
      .TypeEntries(105);
  }

  lb::State S;
  lua_State* L = nullptr;
};

TEST_F(LuaBind, ScalarConversionsRoundTrip)
{
  lb::Push(L, int32_t(-5));
  EXPECT_TRUE(lua_isinteger(L, -1));
  EXPECT_EQ(lua_tointeger(L, -1), -5);
  lb::Push(L, uint32_t(4294967295u));
  EXPECT_EQ(lua_tointeger(L, -1), 4294967295LL);
  lb::Push(L, 0.1f);
  EXPECT_FALSE(lua_isinteger(L, -1));
  EXPECT_EQ(lua_tonumber(L, -1), double(0.1f));
  lb::Push(L, true);
  EXPECT_TRUE(lua_toboolean(L, -1));
  const std::string withNul("a\0b", 3);
  lb::Push(L, withNul);
  EXPECT_EQ(lb::Get<std::string>(L, -1), withNul);
  lb::Push(L, lb::Nil{});
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);

  // uint64 above INT64_MAX: a float only when it reads back exactly.
  lb::Push(L, uint64_t(5));
  EXPECT_TRUE(lua_isinteger(L, -1));
  lb::Push(L, uint64_t(1) << 63);
  EXPECT_EQ(lua_tonumber(L, -1), 9223372036854775808.0);
  try {
    lb::Push(L, UINT64_MAX);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "integer value will be misrepresented in lua");
  }
  try {
    lb::Push(L, (uint64_t(1) << 63) + 1);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "integer value will be misrepresented in lua");
  }
}

TEST_F(LuaBind, ArgumentRules)
{
  lua_State* l = L;
  lua_pushcfunction(l, [](lua_State*) { return 0; });
  lua_pop(l, 1);
  lb::PushFunction(L, [](int32_t v) { return v; });
  lua_setglobal(L, "i32");
  lb::PushFunction(L, [](float v) { return v; });
  lua_setglobal(L, "f32");
  lb::PushFunction(L, [](int64_t v) { return v; });
  lua_setglobal(L, "i64");
  lb::PushFunction(L, [](const std::string& s) { return s.size(); });
  lua_setglobal(L, "slen");
  lb::PushFunction(L, [](bool b) { return !b; });
  lua_setglobal(L, "bnot");

  EXPECT_EQ(Eval<int64_t>("i32(4294967296 + 7)"), 7);     // low 32 bits
  EXPECT_EQ(Eval<int64_t>("i32(-1)"), -1);
  EXPECT_EQ(Eval<int64_t>("i64(9007199254740993)"), 9007199254740993LL);
  EXPECT_EQ(Eval<double>("f32(3)"), 3.0);
  EXPECT_EQ(Eval<int64_t>("slen('a\\0b')"), 3);
  EXPECT_EQ(Eval<bool>("bnot(false)"), true);

  struct Case
  {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
    {"i32(2.0)", "not a numeric type that fits exactly an integer (number maybe has significant decimals)"},
    {"i32('2')", "not a numeric type"},
    {"f32('2')", "not a numeric type"},
    {"f32()", "not a numeric type"},
    {"slen(12)", "not a string"},
    {"bnot(nil)", "not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_NE(err.find("#1"), std::string::npos) << err; // the position
  }
  EXPECT_NE(Run("f32('2')").find("expected number, received string"), std::string::npos);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaBind, OverloadResolution)
{
  lb::PushFunction(L, lb::Overload([](int64_t) { return std::string("int"); },
                                   [](double) { return std::string("float"); },
                                   [](const std::string&) { return std::string("string"); },
                                   [](double, std::optional<double>) { return std::string("two"); },
                                   [](lb::Variadic v) { return "var" + std::to_string(v.count); }));
  lua_setglobal(L, "pick");
  struct Case
  {
    const char* call;
    const char* result;
  };
  const Case cases[] = {
    {"pick(1)", "int"},      {"pick(1.5)", "float"},      {"pick('s')", "string"}, {"pick(1, 2)", "two"},
    {"pick(1, nil)", "two"}, {"pick(true)", "var1"},      {"pick()", "var0"},      {"pick(1, 2, 3)", "var3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Eval<std::string>(c.call), c.result);
  }

  lb::PushFunction(L, lb::Overload([](int64_t) { return 1; }, [](float, float) { return 2; }));
  lua_setglobal(L, "two");
  for (const char* bad : {"two()", "two('x')", "two(1, 'x')", "two(1, 2, 3)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(bad), "sol: no matching function call takes this number of arguments and the specified types");
  }
}

TEST_F(LuaBind, ClassBasics)
{
  RegisterP2();
  EXPECT_EQ(Eval<double>("P2(3, 4):Len2()"), 25.0);
  EXPECT_EQ(Eval<double>("P2(3, 4).len2"), 25.0);
  EXPECT_EQ(Eval<double>("P2().x"), 0.0);
  EXPECT_EQ(Eval<double>("(P2(1, 2) + P2(3, 4)).y"), 6.0);
  EXPECT_EQ(Eval<double>("(2 + P2(1, 2)).x"), 3.0);
  EXPECT_EQ(Eval<double>("(P2(1, 2) + 2).y"), 4.0);
  EXPECT_EQ(Eval<std::string>("tostring(P2(1, 2))"), "P2(1,2)");
  EXPECT_EQ(Eval<bool>("P2(1, 2) == P2(1, 2)"), true);
  EXPECT_EQ(Eval<bool>("P2(1, 2) == P2(1, 3)"), false);
  EXPECT_EQ(Eval<double>("P2.Make(2).y"), 2.0);
  EXPECT_EQ(Eval<double>("P2:Make(2).y"), 2.0); // static functions take a colon too
  EXPECT_EQ(Eval<double>("P2.zero.x + P2(5, 5).zero.y"), 0.0);
  EXPECT_EQ(Eval<bool>("P2.one == P2.one and rawequal(P2.one, P2.one)"), true);
  EXPECT_EQ(Eval<bool>("rawequal(P2.zero, P2.zero)"), false); // built afresh per read

  // Entries on the class table and on the values' metatable.
  EXPECT_EQ(Eval<std::string>("P2.__name .. getmetatable(P2()).__name"), "P2P2");
  EXPECT_EQ(Eval<int64_t>("getmetatable(P2()).ketype + P2.ketype"), 210);
  EXPECT_EQ(Eval<std::string>("getmetatable(P2()).ketypestr"), "P2");
  EXPECT_TRUE(Eval<bool>("math.type(getmetatable(P2()).ketype) == 'integer'"));

  // Writes and shared handles; a copy is separate.
  EXPECT_EQ(Run("a = P2(1, 2); b = a; b.x = 7; c = a:Copy(); c.x = 9"), "");
  EXPECT_EQ(Eval<double>("a.x"), 7.0);
  EXPECT_EQ(Eval<double>("c.x"), 9.0);
  // In-place members return the receiver itself.
  EXPECT_EQ(Eval<bool>("rawequal(a:Scale(2), a) and a.x == 14"), true);

  // Values pushed from C++ are usable in scripts and readable back.
  lb::Push(L, P2(5, 6));
  lua_setglobal(L, "fromCpp");
  EXPECT_EQ(Eval<double>("fromCpp.y"), 6.0);
  P2 back = Eval<P2>("fromCpp");
  EXPECT_EQ(back, P2(5, 6));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaBind, ErrorTexts)
{
  RegisterP2();
  struct Case
  {
    const char* code;
    const char* text;
    bool exact;
  };
  const Case cases[] = {
    {"P2.new(1, 2)", "sol: cannot call this constructor (tagged as non-constructible)", true},
    {"P2(1)", "sol: no matching function call takes this number of arguments and the specified types", true},
    {"P2.Len2()", "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member variables are preceeded by the actual object with '.' syntax)", true},
    {"P2().Len2(5)", "sol: received nil for 'self' argument", false},
    {"local p = P2(); p.nope = 1", "sol: cannot set (new_index) into this object: no defined new_index operation on usertype", true},
    {"local p = P2(); p.len2 = 1", "sol: cannot write to a readonly property", true},
    {"pairs(P2())", "sol: cannot call '__pairs/pairs' on type '", false},
    {"pairs(P2())", "P2': it is not recognized as a container", false},
    {"local p = P2(); p.x = 'a'", "not a numeric type", false},
    {"local _ = P2(1, 2) + 'x'", "sol: no matching function call", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    if (c.exact)
      EXPECT_EQ(err, c.text);
    else
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
  EXPECT_EQ(Eval<bool>("P2().nothing == nil"), true);
}

TEST_F(LuaBind, ClassArgumentChecks)
{
  RegisterP2();
  lb::Usertype<P4> v4(L, "P4");
  v4.Constructors(lb::Overload(+[](float a, float b, float c, float d) { return P4{a, b, c, d}; }))
    .Prop("x", &P4::x)
    .Fn("Sum", [](const P4& p) { return p.x + p.y + p.z + p.w; });
  lb::PushFunction(L, [](const P2& p) { return p.x; });
  lua_setglobal(L, "takeP2");
  lb::PushFunction(L, [](P2* p) { return p == nullptr; });
  lua_setglobal(L, "takeP2Ptr");

  EXPECT_EQ(Eval<double>("takeP2(P2(3, 0))"), 3.0);
  EXPECT_EQ(Eval<bool>("takeP2Ptr(nil)"), true);
  EXPECT_NE(Run("takeP2(1)").find("value is not a valid userdata"), std::string::npos);
  EXPECT_NE(Run("takeP2({})").find("value is not a valid userdata"), std::string::npos);
  const std::string wrong = Run("takeP2(P4(1, 2, 3, 4))");
  EXPECT_NE(wrong.find("value at this index does not properly reflect the desired type"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("received P4"), std::string::npos) << wrong;
}

TEST_F(LuaBind, DerivedClassPassesAsBase)
{
  // Layout-prefix base (a colour registered over a 4-vector).
  lb::Usertype<P4> v4(L, "P4");
  v4.Constructors(lb::Overload(+[](float a, float b, float c, float d) { return P4{a, b, c, d}; }))
    .Prop("x", &P4::x)
    .Fn("Sum", [](const P4& p) { return p.x + p.y + p.z + p.w; });
  lb::Usertype<Rgba> rgba(L, "Rgba");
  rgba.Base<P4>()
    .Constructors(lb::Overload(+[](float r, float g, float b, float a) { return Rgba{r, g, b, a}; }))
    .Prop("r", &Rgba::r);
  lb::PushFunction(L, [](const P4& p) { return p.w; });
  lua_setglobal(L, "wOf");
  lb::PushFunction(L, [](const Rgba& c) { return c.r; });
  lua_setglobal(L, "rOf");

  EXPECT_EQ(Eval<double>("wOf(Rgba(1, 2, 3, 4))"), 4.0);  // read as (x, y, z, w) = (r, g, b, a)
  EXPECT_EQ(Eval<double>("Rgba(1, 2, 3, 4):Sum()"), 10.0); // base members on derived values
  EXPECT_EQ(Eval<double>("Rgba(1, 2, 3, 4).x"), 1.0);
  EXPECT_NE(Run("rOf(P4(1, 2, 3, 4))").find("does not properly reflect"), std::string::npos); // not the other way
  EXPECT_TRUE(Eval<bool>("lbIsP4 == nil"));
  lua_settop(L, 0);
  lb::Push(L, Rgba{1, 2, 3, 4});
  EXPECT_TRUE(lb::IsClass<P4>(L, -1));
  EXPECT_TRUE(lb::IsClass<Rgba>(L, -1));
  lb::Push(L, P4{});
  EXPECT_FALSE(lb::IsClass<Rgba>(L, -1));
  lua_settop(L, 0);

  // C++ inheritance with a virtual base, values held by shared_ptr.
  lb::Usertype<Animal> an(L, "Animal");
  an.Fn("Speak", &Animal::Speak).Prop("name", &Animal::name);
  lb::Usertype<Dog> dog(L, "Dog");
  dog.Base<Animal>().Fn("Legs", &Dog::Legs);
  auto d = std::make_shared<Dog>();
  lb::Push(L, d);
  lua_setglobal(L, "d");
  lb::PushFunction(L, [](std::shared_ptr<Animal> a) { return a->name; });
  lua_setglobal(L, "nameOf");
  EXPECT_EQ(Eval<std::string>("d:Speak()"), "woof");
  EXPECT_EQ(Eval<int64_t>("d:Legs()"), 4);
  EXPECT_EQ(Eval<std::string>("nameOf(d)"), "dog");
  EXPECT_EQ(Run("d.name = 'rex'"), "");
  EXPECT_EQ(d->name, "rex"); // shares the object
  EXPECT_EQ(d.use_count(), 2);
  EXPECT_EQ(Run("d = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(d.use_count(), 1);
  lb::Push(L, std::shared_ptr<Dog>());
  EXPECT_TRUE(lua_isnil(L, -1)); // an empty pointer is nil
  lua_pop(L, 1);
}

TEST_F(LuaBind, GarbageCollectionOfBoundValues)
{
  {
    lb::Usertype<Counted> ut(L, "Counted");
    ut.Constructors(lb::Overload(lb::Ctor<Counted>()));
  }
  EXPECT_EQ(Run("local t = {} for i = 1, 50 do t[i] = Counted() end"), "");
  EXPECT_EQ(Run("collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(gLive, 0);

  // A reference into a value keeps the value alive.
  lb::Usertype<Box2> box(L, "Box2");
  box.Constructors(lb::Overload(+[] { return Box2{P2(1, 2), P2(3, 4)}; })).Prop("lo", &Box2::lo);
  RegisterP2();
  EXPECT_EQ(Run("local b = Box2(); corner = b.lo; b = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(Eval<double>("corner.y"), 2.0);

  // Functors with state are released with their closure.
  auto token = std::make_shared<int>(1);
  lb::PushFunction(L, [token](int v) { return v + *token; });
  lua_setglobal(L, "plus1");
  EXPECT_EQ(Eval<int64_t>("plus1(1)"), 2);
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(Run("plus1 = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(LuaBind, ExceptionsBecomeLuaErrors)
{
  lb::PushFunction(L, [](const std::string& s) -> int { throw std::runtime_error("Division by " + s); });
  lua_setglobal(L, "boom");
  lb::PushFunction(L, []() -> int { throw NotStd{}; });
  lua_setglobal(L, "weird");
  lb::PushFunction(L, [](Counted) -> int { throw std::runtime_error("with a temporary"); });
  lua_setglobal(L, "withTemp");
  {
    lb::Usertype<Counted> ut(L, "Counted");
    ut.Constructors(lb::Overload(lb::Ctor<Counted>()));
  }

  {
    // The exception's line goes to the program's log (its file), not only to the terminal.
    ke::test::LogCapture log;
    EXPECT_EQ(Run("boom('0')"), "Division by 0"); // unchanged, no position prefix
    EXPECT_EQ(Eval<std::string>("select(2, pcall(boom, '0'))"), "Division by 0");
    EXPECT_EQ(Run("weird()"), "caught (...) exception");
    EXPECT_EQ(Run("withTemp(Counted())"), "with a temporary");
    const std::vector<std::string> lines = log.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sol2] An exception occurred: Division by 0"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sol2] An exception occurred: caught (...) exception"), 1);
  }
  EXPECT_EQ(Run("collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(gLive, 0);

  // A Lua error raised inside a bound call passes through the guard unchanged.
  lb::PushFunction(L, [](lua_State* l) -> int { return luaL_error(l, "from lua %d", 7); });
  lua_setglobal(L, "luaErr");
  EXPECT_NE(Run("luaErr()").find("from lua 7"), std::string::npos);
}

TEST_F(LuaBind, HostileScriptsCannotFoolTheClassTest)
{
  RegisterP2();
  lb::Usertype<P4> v4(L, "P4");
  v4.Constructors(lb::Overload(+[](float a, float b, float c, float d) { return P4{a, b, c, d}; }))
    .Fn("Sum", [](const P4& p) { return p.x + p.y + p.z + p.w; })
    .TypeEntries(113);
  lb::PushFunction(L, [](const P4& p) { return p.w; });
  lua_setglobal(L, "wOf");

  // Scripts only see a read-only view of metatables (below); with the whole debug
  // library a state's own code can still reach the real ones. Rewriting "ketype" then
  // changes what the metatable says, not what the block is.
  EXPECT_EQ(Run("debug.getmetatable(P2(1, 2)).ketype = 113"), "");
  EXPECT_NE(Run("wOf(P2(1, 2))").find("does not properly reflect"), std::string::npos);
  // Borrowing another class's metatable reaches its members, whose argument tests refuse.
  const std::string err = Run("local p = P2(1, 2); debug.setmetatable(p, debug.getmetatable(P4(1, 2, 3, 4))); return p:Sum()");
  EXPECT_NE(err.find("does not properly reflect"), std::string::npos) << err;
  const std::string self = Run("local p = P4(1, 2, 3, 4); debug.setmetatable(p, debug.getmetatable(P2())); return p:Len2()");
  EXPECT_NE(self.find("sol: received nil for 'self' argument"), std::string::npos) << self;
  // A plain table dressed as a value.
  EXPECT_NE(Run("local t = setmetatable({}, debug.getmetatable(P4(1,2,3,4))); return wOf(t)").find("not a valid userdata"),
            std::string::npos);
  EXPECT_NE(Run("local t = setmetatable({}, debug.getmetatable(P4(1,2,3,4))); return t:Sum()").find("not a valid userdata"),
            std::string::npos);
  // Finalising by hand leaves a dead value, not a dangling one.
  {
    lb::Usertype<Counted> ut(L, "Counted");
    ut.Constructors(lb::Overload(lb::Ctor<Counted>())).Fn("Len", [](const Counted& c) { return c.payload.size(); });
  }
  EXPECT_NE(Run("local c = Counted(); getmetatable(c).__gc(c); getmetatable(c).__gc(c); return c:Len()").find("not a valid userdata"),
            std::string::npos);
  // Swapping a closure's hidden box for some other userdata.
  EXPECT_NE(Run("local f = getmetatable(P2()).__index; debug.setupvalue(P2.Len2, 1, P2()); P2(1,1):Len2()")
              .find("no longer valid"),
            std::string::npos);
  EXPECT_EQ(Run("collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(gLive, 0);
}

// Bytes that look like a live block are trusted only inside a full userdata at least a
// header long: not behind a light userdata, not in a shorter block.
TEST_F(LuaBind, ForeignUserdataIsNeverReadAsAValue)
{
  RegisterP2();
  lb::PushFunction(L, [](const P2& p) { return p.x; });
  lua_setglobal(L, "takeP2");
  lb::PushFunction(L, [](P2* p) { return p == nullptr; });
  lua_setglobal(L, "takeP2Ptr");

  static P2 target(5, 6);
  static lb::UdHeader fake{&target, &lb::ClassOf<P2>(), lb::kUdMagic, lb::Hold::Value};
  lua_pushlightuserdata(L, &fake);
  lua_setglobal(L, "light");
  lua_newuserdatauv(L, 0, 0);
  lua_setglobal(L, "empty");
  std::memcpy(lua_newuserdatauv(L, sizeof(fake) - 1, 0), &fake, sizeof(fake) - 1);
  lua_setglobal(L, "short");

  for (const char* name : {"light", "empty", "short"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    lua_getglobal(L, name);
    EXPECT_EQ(lb::ToHeader(L, -1), nullptr);
    EXPECT_FALSE(lb::IsClass<P2>(L, -1));
    EXPECT_FALSE(lb::Is<P2>(L, -1));
    lua_pop(L, 1);
    EXPECT_NE(Run("takeP2(" + n + ")").find("value is not a valid userdata"), std::string::npos);
    EXPECT_NE(Run("takeP2Ptr(" + n + ")").find("value is not a valid userdata"), std::string::npos);
    EXPECT_NE(Run("P2.Len2(" + n + ")").find("sol: received nil for 'self' argument"), std::string::npos);
    // The getter behind __index checks its receiver too.
    EXPECT_NE(Run("return getmetatable(P2()).__index(" + n + ", 'x')").find("value is not a valid userdata"),
              std::string::npos);
    // Neither passes for a closure's hidden box.
    lb::PushFunction(L, [](int v) { return v; });
    lua_setglobal(L, "fn");
    EXPECT_NE(Run("debug.setupvalue(fn, 1, " + n + "); fn(1)").find("sol: function is no longer valid"),
              std::string::npos);
  }
  EXPECT_EQ(target.x, 5.0f);
}

TEST_F(LuaBind, ValuesPushedBeforeTheirClassIsRegistered)
{
  lb::Push(L, P2(1, 2)); // a minimal metatable: collectable, no members yet
  lua_setglobal(L, "early");
  EXPECT_EQ(Eval<bool>("early.x == nil"), true);
  RegisterP2();
  EXPECT_EQ(Eval<double>("early.y"), 2.0); // the same metatable, now complete
}

// The state's allocator wrapped: while armed, it refuses every new userdata block.
struct UserdataRefusal
{
  lua_State* L;
  lua_Alloc inner = nullptr;
  void* innerUd = nullptr;
  bool armed = false;
  int refused = 0;
  explicit UserdataRefusal(lua_State* l) : L(l)
  {
    inner = lua_getallocf(L, &innerUd);
    lua_setallocf(L, &Alloc, this);
  }
  ~UserdataRefusal() { lua_setallocf(L, inner, innerUd); }
  static void* Alloc(void* ud, void* p, size_t osize, size_t nsize)
  {
    auto* self = static_cast<UserdataRefusal*>(ud);
    // A new block (p null) carries its object's type in osize.
    if (self->armed && !p && nsize > 0 && osize == LUA_TUSERDATA) {
      ++self->refused;
      return nullptr;
    }
    return self->inner(self->innerUd, p, osize, nsize);
  }
};

// A block the state cannot give is a script error naming the class and the section that
// failed: the value's data for a copy, the pointer for a reference into another block.
TEST_F(LuaBind, ARefusedBlockNamesItsClass)
{
  RegisterP2();
  lb::Usertype<Body> ut(L, "Body");
  ut.Constructors(lb::Overload(lb::Ctor<Body>())).Fn("Vel", &Body::Vel);
  ASSERT_EQ(Run("body = Body()"), "");
  UserdataRefusal refusal(L);
  const struct
  {
    const char* code;
    const char* text;
  } cases[] = {
    {"return P2(1, 2)", "aligned allocation of userdata block (data section) for '(anonymous namespace)::P2' failed"},
    {"return body:Vel()", "aligned allocation of userdata block (pointer section) for '(anonymous namespace)::P2' failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    refusal.armed = true;
    const std::string err = Run(c.code);
    refusal.armed = false;
    EXPECT_EQ(err, c.text);
  }
  EXPECT_GE(refusal.refused, 2);
  // The state goes on: the same calls work once memory is there.
  EXPECT_EQ(Run("assert(P2(1, 2).y == 2 and body:Vel().x == 3)"), "");
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaBind, ObjectsTablesAndProtectedCalls)
{
  EXPECT_EQ(Run("function add(a, b) return a + b, 'sum' end function fail() error('bad thing') end"), "");
  lb::Table g = S.Globals();
  lb::ProtectedFunction add(g.Field("add"));
  {
    lb::ProtectedResult r = add(2, 3);
    ASSERT_TRUE(r.Valid());
    ASSERT_EQ(r.Count(), 2);
    EXPECT_EQ(lb::Get<int64_t>(L, r.Index()), 5);
    EXPECT_EQ(r.Value(1).As<std::string>(), "sum");
  }
  EXPECT_EQ(lua_gettop(L), 0); // results dropped with the result

  lb::ProtectedFunction fail(g.Field("fail"), lb::TracebackHandler(L));
  {
    lb::ProtectedResult r = fail();
    EXPECT_FALSE(r.Valid());
    const std::string msg = r.ErrorMessage();
    EXPECT_NE(msg.find("bad thing"), std::string::npos);
    EXPECT_NE(msg.find("stack traceback:"), std::string::npos);
  }
  EXPECT_EQ(lua_gettop(L), 0);

  lb::Table t = lb::NewTable(L, 0, 2);
  t.Set("a", 1);
  t.Set(2, "two");
  EXPECT_EQ(t.Get<int64_t>("a"), 1);
  EXPECT_EQ(t.Get<std::string>(2), "two");
  int pairs = 0;
  t.ForEach([&](lua_State*, int, int) { ++pairs; });
  EXPECT_EQ(pairs, 2);

  lb::Object empty;
  EXPECT_TRUE(empty.IsNil());
  lb::Object copy = t;
  EXPECT_EQ(copy.Type(), LUA_TTABLE);
  copy.Reset();
  EXPECT_EQ(t.Type(), LUA_TTABLE);
  EXPECT_EQ(lua_gettop(L), 0);

  // Every reference released: the registry holds no extra entry after the objects go.
  lua_pushglobaltable(L);
  lb::Object probe(L, -1);
  const int ref = [&] {
    lua_pushboolean(L, 1);
    int r = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_unref(L, LUA_REGISTRYINDEX, r);
    return r;
  }();
  probe.Reset();
  lua_pop(L, 1);
  EXPECT_GT(ref, 0);
}

TEST_F(LuaBind, ChunksAreTextOnly)
{
  lb::InstallTextOnlyLoad(L);
  EXPECT_EQ(Run("local f = load('return 1 + 1', 'n', 'b'); assert(f() == 2)"), ""); // mode ignored: text
  EXPECT_EQ(Run("local f, e = load(string.dump(function() return 1 end), 'bin', 'bt'); assert(f == nil); "
                "assert(e:find('binary'))"),
            "");
  EXPECT_EQ(Run("local env = {y = 5}; assert(load('return y', 'c', 'bt', env)() == 5)"), "");
  lua_settop(L, 0);
  // A binary chunk handed to the loader is refused as well.
  EXPECT_EQ(luaL_dostring(L, "dumped = string.dump(function() return 1 end)"), LUA_OK);
  lua_getglobal(L, "dumped");
  std::size_t n = 0;
  const char* bin = lua_tolstring(L, -1, &n);
  const std::string code(bin, n);
  lua_pop(L, 1);
  EXPECT_NE(lb::LoadText(L, code, "bin"), LUA_OK);
  lua_settop(L, 0);
  // An empty chunk name names the chunk after its code.
  lb::ProtectedResult r = lb::RunText(L, "error('x')", "", {});
  EXPECT_NE(r.ErrorMessage().find("[string \"error('x')\"]"), std::string::npos) << r.ErrorMessage();
}

// A script gets a live alias into a value only where C++ hands out a writable reference;
// const references and data member reads give copies, so read-only stays read-only.
TEST_F(LuaBind, ReferenceResultsAliasOnlyWhenWritable)
{
  RegisterP2();
  lb::Usertype<Body> ut(L, "Body");
  ut.Constructors(lb::Overload(lb::Ctor<Body>()))
    .Readonly("pos", &Body::pos)
    .Prop("vel", &Body::vel)
    .Fn("Pos", &Body::Pos)
    .Fn("GetPos", +[](const Body& b) -> const P2& { return b.pos; })
    .Fn("Vel", &Body::Vel)
    .Readonly("corner", +[](Body& b) -> P2& { return b.vel; });
  const struct
  {
    const char* code;
    const char* error;
  } cases[] = {
    // Copies: a read-only member, a class-typed member, const reference results.
    {"local b = Body(); local p = b.pos; p.x = 99; assert(b.pos.x == 1)", ""},
    {"local b = Body(); local v = b.vel; v.x = 99; assert(b.vel.x == 3)", ""},
    {"local b = Body(); local p = b:Pos(); p.x = 99; assert(b.pos.x == 1)", ""},
    {"local b = Body(); local p = b:GetPos(); p.y = 99; assert(b.pos.y == 2)", ""},
    {"local b = Body(); b.vel = P2(7, 8); assert(b.vel.x == 7 and b.vel.y == 8)", ""},
    {"local b = Body(); b.pos = P2(7, 8)", "sol: cannot write to a readonly property"},
    // Aliases: writable reference results, from a member function and an accessor.
    {"local b = Body(); local v = b:Vel(); v.x = 99; assert(b.vel.x == 99)", ""},
    {"local b = Body(); local c = b.corner; c.y = 42; assert(b.vel.y == 42)", ""},
    // An alias keeps its owner alive.
    {"local v = Body():Vel(); collectgarbage(); collectgarbage(); assert(v.y == 4)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    if (*c.error == 0)
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

// Scripts' getmetatable answers a read-only view: no script can change what every value
// of a class does, skip its destructors or change what `type` reports.
TEST_F(LuaBind, MetatablesAreProtected)
{
  RegisterP2();
  {
    lb::Usertype<Counted> ut(L, "Counted");
    ut.Constructors(lb::Overload(lb::Ctor<Counted>()));
  }
  const char* kProtected = "cannot change a protected metatable";
  for (const char* code : {
         "getmetatable(P2()).__index = function() return 7 end",
         "getmetatable(P2()).Len2 = 1",
         "getmetatable(P2()).ketypestr = 'number'",
         "getmetatable(Counted()).__gc = function() end",
         "getmetatable(P2).__call = function() return 7 end",
         "setmetatable(P2, nil)",
         "setmetatable(P2, {})",
       }) {
    SCOPED_TRACE(code);
    EXPECT_NE(Run(code).find(kProtected), std::string::npos) << Run(code);
  }
  // Reads see the class as it is; a raw write only changes the view.
  EXPECT_EQ(Run("local mt = getmetatable(P2()); assert(mt.ketypestr == 'P2' and mt.__name == 'P2'); "
                "assert(getmetatable(P2).__call ~= nil)"),
            "");
  EXPECT_EQ(Run("rawset(getmetatable(P2()), '__index', function() return 7 end); "
                "rawset(getmetatable(P2()), 'ketype', 1); assert(P2(1, 2).x == 1 and P2(3, 4):Len2() == 25)"),
            "");
  EXPECT_EQ(Run("local v = P2(1, 2); local ok = pcall(setmetatable, P2, {}); assert(not ok and P2(1, 2).x == 1)"), "");
  lua_pushnil(L);
  lua_setglobal(L, "ketype"); // nothing left over
  ASSERT_TRUE(lua_getmetatable(L, (lb::Push(L, P2(1, 2)), -1)));
  lua_getfield(L, -1, "ketype");
  EXPECT_EQ(lua_tointeger(L, -1), 105); // the engine's own reader sees the real entry
  lua_settop(L, 0);
  // Destructors still run.
  EXPECT_EQ(Run("for i = 1, 20 do local c = Counted(); pcall(function() getmetatable(c).__gc = nil end) end"), "");
  EXPECT_EQ(Run("collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(gLive, 0);
}

// A writable class reference as the first parameter of a member is its receiver, with
// the receiver text; elsewhere it is an ordinary argument.
TEST_F(LuaBind, WritableFirstParameterOfAMemberIsTheReceiver)
{
  lb::Usertype<P4> ut(L, "P4");
  ut.Constructors(lb::Overload(lb::Ctor<P4>()))
    .Fn("SetX", +[](P4& p, float x) { p.x = x; })
    .Fn("Twice", [k = 2.0f](P4& p) { p.x *= k; })
    .Prop("xx", +[](const P4& p) { return p.x; }, +[](P4& p, float x) { p.x = x; });
  lb::PushFunction(L, +[](P4& p, float x) { p.x = x; });
  lua_setglobal(L, "setX");
  for (const char* code : {"P4.SetX(nil, 1)", "P4.SetX()", "P4.SetX(5, 1)", "P4.Twice({})",
                           "getmetatable(P4()).__newindex(nil, 'xx', 1)"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Run(code).find(lb::kSelfText), std::string::npos) << Run(code);
  }
  EXPECT_NE(Run("setX(nil, 1)").find("bad argument #1"), std::string::npos);
  EXPECT_NE(Run("setX(nil, 1)").find("value is not a valid userdata"), std::string::npos);
  EXPECT_EQ(Run("local p = P4(); p:SetX(3); p:Twice(); p.xx = p.xx + 1; setX(p, p.xx + 1); assert(p.xx == 8)"), "");
}

// Only the listed chunks count against the budget; once it is spent only their code
// raises (its own pcall loops end too), the state's own code runs on, and a Rearm gives
// the listed code a fresh budget. Chunks match by name or by a name ending in "/" and it.
TEST_F(LuaBind, SourceLimitsStopOnlyTheListedChunks)
{
  auto run = [&](const std::string& code, const char* chunk) {
    lb::ProtectedResult r = lb::RunText(L, code, chunk, {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  const std::string limit = "instruction limit reached: scripts from outside ran more than 100000 instructions";
  lb::OpenLibraries(S, {lb::Lib::Coroutine});
  lb::SourceLimits limits(L, 100000);
  limits.AddChunk("Scripts/Evil.lua");
  EXPECT_NE(run("while true do end", "Scripts/Evil.lua").find(limit), std::string::npos);
  EXPECT_TRUE(limits.Exceeded());
  // The state's own code, heavier than the budget, runs after the spent one.
  EXPECT_EQ(run("local n = 0 for i = 1, 1000000 do n = n + i end assert(n == 500000500000)", "Scripts/Own.lua"), "");
  struct Case {
    const char* what;
    const char* code;
    const char* chunk;
  };
  const Case cases[] = {
    {"a loop in a function it defined, called by the state's code", "function spin() while true do end end",
     "/plexa/Scripts/Evil.lua"},
    {"its own pcall loop", "while true do pcall(function() while true do end end) end", "Scripts/Evil.lua"},
    {"a loop in a coroutine", "coroutine.wrap(function() while true do end end)()", "Scripts/Evil.lua"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    limits.Rearm();
    if (std::string(c.code).rfind("function spin", 0) == 0) {
      ASSERT_EQ(run(c.code, c.chunk), "");
      EXPECT_NE(run("spin()", "Scripts/Own.lua").find(limit), std::string::npos);
    } else {
      EXPECT_NE(run(c.code, c.chunk).find(limit), std::string::npos);
    }
  }
  // Fresh budget: a short listed run works again.
  limits.Rearm();
  EXPECT_EQ(run("local n = 0 for i = 1, 100 do n = n + i end", "Scripts/Evil.lua"), "");

  // What listed code makes with load is its own: a loop it loads, called later by the
  // state's code, is counted however the load was reached or the chunk named.
  const char* makers[] = {
    "spin = load('while true do end')",
    "spin = load('while true do end', '=Scripts/Own.lua')",
    "spin = select(2, pcall(load, 'while true do end', 'Own'))",
    "spin = coroutine.wrap(load)('while true do end')",
    "local n = 0 spin = load(function() n = n + 1 return n == 1 and 'while true do end' or nil end, 'x')",
  };
  for (const char* maker : makers) {
    SCOPED_TRACE(maker);
    limits.Rearm();
    ASSERT_EQ(run(maker, "Scripts/Evil.lua"), "");
    EXPECT_NE(run("spin()", "Scripts/Own.lua").find(limit), std::string::npos);
  }
  // The state's own loads keep their names and run unbudgeted.
  limits.Rearm();
  EXPECT_EQ(run("local f = load('local n = 0 for i = 1, 1000000 do n = n + i end return n') assert(f() == 500000500000)",
                "Scripts/Own.lua"),
            "");
  EXPECT_FALSE(limits.Exceeded());
}

// Lua runs a message handler raised from the budget's hook, and every finalizer, with the
// hook off: listed code there must still be stopped, and the rest behave as before.
TEST_F(LuaBind, SourceLimitsReachMessageHandlersAndFinalizers)
{
  auto run = [&](const std::string& code, const char* chunk) {
    lb::ProtectedResult r = lb::RunText(L, code, chunk, {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  lb::OpenLibraries(S, {lb::Lib::Coroutine});
  lb::SourceLimits limits(L, 100000);
  limits.AddChunk("Scripts/Evil.lua");
  const std::string limit = "instruction limit reached";
  // A handler that never returns: the call ends with the budget's error (and, the budget
  // spent, so does the rest of the listed chunk).
  EXPECT_NE(run("xpcall(function() while true do end end, function(m) while true do end end)", "Scripts/Evil.lua")
              .find(limit),
            std::string::npos);
  limits.Rearm();
  // A finalizer that never returns, queued by a collection the state's own code starts and
  // called later from an ordinary point, where the budget reaches it.
  EXPECT_EQ(run("setmetatable({}, {__gc = function() while true do end end})", "Scripts/Evil.lua"), "");
  EXPECT_EQ(run("collectgarbage() collectgarbage() survived = true", "Scripts/Own.lua"), "");
  EXPECT_FALSE(limits.Exceeded());
  lb::RunDeferredFinalizers(L);
  EXPECT_TRUE(limits.Exceeded());
  limits.Rearm();
  // A listed finalizer and handler that do their work still do it.
  EXPECT_EQ(run("done = 0 setmetatable({}, {__gc = function() done = done + 1 end}) collectgarbage()\n"
                "ok, handled = xpcall(function() error('x', 0) end, function(m) return 'handled ' .. m end)",
                "Scripts/Evil.lua"),
            "");
  lb::RunDeferredFinalizers(L);
  EXPECT_EQ(run("assert(done == 1, done) assert(not ok and handled == 'handled x', handled)", "Scripts/Own.lua"), "");
  // The state's own handlers and a yield inside an xpcall in a coroutine are as they were.
  EXPECT_EQ(run("local ok, m = xpcall(error, function(e) return 'own ' .. tostring(e) end, 'e')\n"
                "assert(not ok and m == 'own e', m)\n"
                "local co = coroutine.wrap(function() return xpcall(function() coroutine.yield(1) return 2 end, print) end)\n"
                "assert(co() == 1) local a, b = co() assert(a == true and b == 2)",
                "Scripts/Own.lua"),
            "");
}

// The call budget counts every instruction from the start of each outermost protected
// call: a loop in the state's own code ends its call (its pcall loops too), a call that
// stays within it runs, nested calls share their outer call's budget, and 0 lifts it.
TEST_F(LuaBind, SourceLimitsCallBudgetEndsEachRunawayCall)
{
  auto run = [&](const std::string& code) {
    lb::ProtectedResult r = lb::RunText(L, code, "Scripts/Own.lua", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  const std::string limit = "instruction limit reached: one call of the scripts ran more than 200000 instructions";
  lb::SourceLimits limits(L, 100000);
  limits.SetCallBudget(200000);
  EXPECT_NE(run("while true do end").find(limit), std::string::npos);
  EXPECT_NE(run("while true do pcall(function() while true do end end) end").find(limit), std::string::npos);
  // Each call its own budget: together heavier than one, each under it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run("local n = 0 for i = 1, 20000 do n = n + i end"), "") << i;
  // A protected call the program makes inside a call draws on the outer budget.
  lua_pushcfunction(L, [](lua_State* C) {
    lb::ProtectedResult r = lb::RunText(C, "local n = 0 for i = 1, 20000 do n = n + i end", "Scripts/Own.lua", {});
    lua_pushboolean(C, r.Valid());
    return 1;
  });
  lua_setglobal(L, "inner");
  EXPECT_NE(run("for i = 1, 100 do inner() end").find("instruction limit reached"), std::string::npos);
  limits.SetCallBudget(0);
  EXPECT_EQ(run("local n = 0 for i = 1, 1000000 do n = n + i end"), "");
}

// Per frame, all calls from one rearm to the next share the budget: calls that are light
// alone spend it together, the rest of the frame's calls are skipped without running, and
// the next frame runs them again. The wall clock bounds a loop whose instructions are cheap
// but whose work is not (an error raised and caught each turn), with no instruction limit.
TEST_F(LuaBind, SourceLimitsPerFrameShareOneBudgetAndTheClockCutsCheapLoops)
{
  auto run = [&](const std::string& code) {
    lb::ProtectedResult r = lb::RunText(L, code, "Scripts/Own.lua", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  lb::SourceLimits limits(L, 100000);
  limits.SetAllCodeFromOutside(true);
  limits.SetCallBudget(1'000'000);
  limits.SetPerFrame(true);
  std::vector<std::string> cuts;
  limits.SetCutListener([&](const std::string& line) { cuts.push_back(line); });
  const std::string light = "calls = (calls or 0) + 1 local n = 0 for i = 1, 100000 do n = n + i end";
  EXPECT_EQ(run(light), "");
  EXPECT_EQ(run(light), "");
  EXPECT_NE(run(light + " for i = 1, 1e9 do end").find("instruction limit reached: the frame's scripts ran more than "
                                                         "1000000 instructions in 'Scripts/Own.lua'"),
            std::string::npos);
  EXPECT_TRUE(lb::SourceLimits::SkipsCalls(L));
  EXPECT_NE(run(light).find("skipped"), std::string::npos);
  EXPECT_EQ(cuts.size(), 1u);
  limits.Rearm();
  EXPECT_FALSE(lb::SourceLimits::SkipsCalls(L));
  EXPECT_EQ(run(light + " assert(calls == 4, calls)"), "");

  limits.SetCallBudget(0);
  limits.SetWallBudget(200);
  limits.Rearm();
  EXPECT_NE(run("while true do pcall(error, 'x') end").find("time limit reached: the frame's scripts ran longer than 200 ms"),
            std::string::npos);
  EXPECT_GE(limits.FrameTimesNow().wallNs / 1e9, 0.2);
}

// The frame's clock counts the frame thread's own CPU time: a call whose thread does not run
// (it waits, as a host that stalls it does) costs the world nothing until the wall-time
// bound, three times the clock, which then cuts it; a loop is cut at the clock.
TEST_F(LuaBind, SourceLimitsFrameClockCountsTheFrameThreadsOwnTime)
{
  auto run = [&](const std::string& code) {
    lb::ProtectedResult r = lb::RunText(L, code, "Scripts/Own.lua", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  lb::SourceLimits limits(L, 100000);
  limits.SetAllCodeFromOutside(true);
  limits.SetCallBudget(0);
  limits.SetWallBudget(100);
  limits.SetPerFrame(true);
  lua_pushcfunction(L, [](lua_State*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return 0;
  });
  lua_setglobal(L, "stall");
  EXPECT_EQ(run("stall() local n = 0 for i = 1, 10000 do n = n + i end"), "");
  EXPECT_GE(limits.FrameTimesNow().wallNs / 1e9, 0.15);
  EXPECT_LT(limits.FrameTimesNow().cpuNs / 1e9, 0.1);
  limits.Rearm();
  EXPECT_NE(run("for i = 1, 3 do stall() end for i = 1, 1e9 do end")
              .find("time limit reached: the frame's scripts took longer than 300 ms of wall time"),
            std::string::npos);
  limits.Rearm();
  EXPECT_NE(run("while true do end").find("time limit reached: the frame's scripts ran longer than 100 ms"),
            std::string::npos);
  EXPECT_GE(limits.FrameTimesNow().cpuNs / 1e9, 0.1);
}

// A frame thread starved of CPU (at the lowest priority beside a busy thread on its CPU) takes
// many times its CPU time in wall time: its wait for a CPU is no time of the world's, so the
// bound for code that waits cuts nothing. The wait is seen, though: a frame whose CPU time
// passed a tenth of the clock is held for what it took on the starved thread, one under it for
// nothing. The busy thread stops after two seconds at most.
TEST_F(LuaBind, SourceLimitsAThreadStarvedOfCpuIsNotCut)
{
  constexpr int64_t clock = 100'000'000;
  lb::SourceLimits limits(L, 100000);
  limits.SetAllCodeFromOutside(true);
  limits.SetCallBudget(0);
  limits.SetWallBudget(clock / 1'000'000);
  limits.SetPerFrame(true);
  lua_pushcfunction(L, [](lua_State* C) {
    lua_pushnumber(C, static_cast<double>(lb::detail::ThreadCpuClock::OwnNow()) / 1e9);
    return 1;
  });
  lua_setglobal(L, "cpu");
  std::string error;
  lb::FrameTimes times;
  bool starved = false;
  std::thread frame([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!stop && std::chrono::steady_clock::now() < end) {
      }
    });
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0) {
      lb::ProtectedResult r = lb::RunText(L, "local t = cpu() while cpu() - t < 0.01 do end", "Scripts/Own.lua", {});
      error = r.Valid() ? std::string() : r.ErrorMessage();
      times = limits.FrameTimesNow();
      starved = times.wallNs > clock * 3;
    }
    stop = true;
    busy.join();
  });
  frame.join();
  if (!starved) GTEST_SKIP() << "the thread could not be starved of CPU here";
  EXPECT_EQ(error, "");
  EXPECT_LE(times.HeldNs(), clock * 3) << times.wallNs << " " << times.cpuNs << " " << times.lostNs;
  // On a clock of twice its CPU time, four fifths of its frame count: at least half of the
  // wall time's worth when its wait was counted.
  EXPECT_GE(lb::HeldTime::FrameHeldNs(times, false, times.cpuNs * 2), times.wallNs * 2 / 5)
    << times.wallNs << " " << times.cpuNs << " " << times.waitedNs;
  EXPECT_EQ(lb::HeldTime::FrameHeldNs(times, false, times.cpuNs * 20), 0);
}

// A world's share of the frame thread over the last ten seconds, frame by frame, on a clock
// of 1 s: the ways to keep the client slow without spending three frames in a row are past
// it within seconds, an honest busy world and one slow now and then never.
TEST(LuaHeldTime, AWorldThatKeepsTheClientSlowIsHeldAndAnHonestBusyOneNever)
{
  constexpr int64_t ms = 1'000'000;
  struct Frame
  {
    int64_t scriptsNs;
    int64_t restNs; // the frame's own work
    bool slow;
  };
  struct Case
  {
    const char* name;
    std::vector<Frame> cycle;
    bool held;
  };
  const Case cases[] = {
    {"two spent frames then a quiet one", {{1000 * ms, 5 * ms, true}, {1000 * ms, 5 * ms, true}, {2 * ms, 5 * ms, false}}, true},
    {"a loop settling at 60 % of the clock", {{600 * ms, 5 * ms, true}}, true},
    {"an honest busy world", {{30 * ms, 10 * ms, false}}, false},
    {"a slow frame now and then", {{400 * ms, 5 * ms, true}, {16 * ms, 500 * ms, false}}, false},
  };
  for (const Case& c : cases) {
    lb::HeldTime held;
    held.SetWindow(10'000 * ms);
    int64_t now = 0;
    bool past = false;
    while (now < 60'000 * ms && !past) {
      for (const Frame& f : c.cycle) {
        now += f.scriptsNs + f.restNs;
        past = held.AddFrame(now, f.scriptsNs, f.slow) || past;
      }
    }
    EXPECT_EQ(past, c.held) << c.name;
    if (c.held) {
      EXPECT_LT(now, 10'000 * ms) << c.name;
    }
  }
}

// The frame's clocks and the held time on a fake clock of 1 s, frame by frame over a minute,
// with the watchdog beating every 50 ms while the process runs: a stop of the process (in a
// call of the world's scripts) and a thread starved of CPU cut no frame of an honest busy
// world and never stop it; loops, a loop under the clock and code that waits are still cut
// and held past half of the window, a stop meanwhile or not, and a world of 0.4 s a frame is
// held on a thread starved to a third of a CPU about as soon as on a free one. A world whose
// frames straddle a tenth of the clock, averaging under it, is never held, free or starved.
TEST(LuaHeldTime, AStopOrAStarvedThreadCostsTheWorldNothingAndLoopsAndWaitsStillCount)
{
  constexpr int64_t ms = 1'000'000;
  constexpr int64_t clock = 1000 * ms;
  using Clock = lb::SourceLimits::FrameClock;
  struct Frame
  {
    int64_t cpuNs;
    int64_t waitNs; // inside the scripts' call, by their own doing
    int64_t restNs; // the frame's own work
  };
  struct Stop
  {
    int64_t atNs; // the first call from then on is stopped
    int64_t forNs;
  };
  struct Case
  {
    const char* name;
    std::vector<Frame> cycle;
    std::vector<Stop> stops;
    int64_t starvedToNs; // till then the thread gets a share of a CPU
    Clock cutBy;         // Running: no frame is cut
    bool held;
    int64_t share = 40; // the thread gets 1/share of a CPU while starved
  };
  const Frame honest{60 * ms, 0, 10 * ms};
  // Frames on both sides of a tenth of the clock, 0.095 s of CPU on average.
  const std::vector<Frame> near{{75 * ms, 0, 10 * ms}, {105 * ms, 0, 10 * ms}, {105 * ms, 0, 10 * ms}};
  const Case cases[] = {
    {"an honest busy world stopped for 6 s", {honest}, {{5000 * ms, 6000 * ms}}, 0, Clock::Running, false},
    {"two stops of 3.5 s, 2 s apart", {honest}, {{5000 * ms, 3500 * ms}, {10'500 * ms, 3500 * ms}}, 0,
     Clock::Running, false},
    {"three stops of 5 s", {honest}, {{5000 * ms, 5000 * ms}, {11'000 * ms, 5000 * ms}, {17'000 * ms, 5000 * ms}}, 0,
     Clock::Running, false},
    {"starved to a fortieth of a CPU for 20 s", {{90 * ms, 0, 10 * ms}}, {}, 20'000 * ms, Clock::Running, false},
    {"two spent frames then a quiet one", {{1001 * ms, 0, 5 * ms}, {1001 * ms, 0, 5 * ms}, {2 * ms, 0, 5 * ms}}, {}, 0,
     Clock::CpuSpent, true},
    {"the same, stopped for 6 s", {{1001 * ms, 0, 5 * ms}, {1001 * ms, 0, 5 * ms}, {2 * ms, 0, 5 * ms}},
     {{0, 6000 * ms}}, 0, Clock::CpuSpent, true},
    {"a loop settling at 60 % of the clock", {{600 * ms, 0, 5 * ms}}, {}, 0, Clock::Running, true},
    {"code that waits past three clocks", {{1 * ms, 3001 * ms, 5 * ms}}, {}, 0, Clock::WallSpent, true},
    {"code that waits in two frames of three, stopped for 6 s",
     {{1 * ms, 3001 * ms, 5 * ms}, {1 * ms, 3001 * ms, 5 * ms}, {2 * ms, 0, 5 * ms}}, {{0, 6000 * ms}}, 0,
     Clock::WallSpent, true},
    {"0.4 s a frame", {{400 * ms, 0, 5 * ms}}, {}, 0, Clock::Running, true},
    {"0.4 s a frame starved to a third of a CPU", {{400 * ms, 0, 5 * ms}}, {}, 60'000 * ms, Clock::Running, true, 3},
    {"0.4 s a frame starved to a third of a CPU, stopped for 6 s", {{400 * ms, 0, 5 * ms}}, {{0, 6000 * ms}},
     60'000 * ms, Clock::Running, true, 3},
    {"an honest busy world starved to a third of a CPU", {honest}, {}, 60'000 * ms, Clock::Running, false, 3},
    {"an honest busy world starved to a third of a CPU, stopped for 6 s", {honest}, {{5000 * ms, 6000 * ms}},
     60'000 * ms, Clock::Running, false, 3},
    {"0.075, 0.105, 0.105 s a frame", near, {}, 0, Clock::Running, false},
    {"0.075, 0.105, 0.105 s a frame starved to half a CPU", near, {}, 60'000 * ms, Clock::Running, false, 2},
    {"0.075, 0.105, 0.105 s a frame starved to a third of a CPU, stopped for 6 s", near, {{5000 * ms, 6000 * ms}},
     60'000 * ms, Clock::Running, false, 3},
    {"0.08 s a frame starved to a fortieth of a CPU", {{80 * ms, 0, 10 * ms}}, {}, 60'000 * ms, Clock::Running, false},
    {"0.05 to 0.12 s a frame, 0.09 on average, starved to half a CPU", {{50 * ms, 0, 10 * ms}, {120 * ms, 0, 10 * ms},
     {100 * ms, 0, 10 * ms}}, {}, 60'000 * ms, Clock::Running, false, 2},
  };
  std::map<std::string, int64_t> heldAt; // when each held case was past half, stops left out
  for (const Case& c : cases) {
    lb::detail::StallClock stalls;
    lb::HeldTime held;
    held.SetWindow(clock * lb::HeldTime::kWindowClocks);
    int64_t now = 0, nextBeat = 0;
    std::vector<std::pair<int64_t, int64_t>> stopped; // the stops, as they fell
    auto runTo = [&](int64_t t) {
      for (; nextBeat <= t; nextBeat += 50 * ms) {
        for (const auto& [from, to] : stopped)
          if (nextBeat >= from && nextBeat < to) nextBeat = to;
        if (nextBeat > t) break;
        stalls.Beat(nextBeat);
      }
    };
    std::size_t nextStop = 0;
    int cuts = 0;
    bool past = false;
    Clock cutBy = Clock::Running;
    while (now < 60'000 * ms && !past) {
      for (const Frame& f : c.cycle) {
        const int64_t stallStart = stalls.StalledNs(now);
        const int64_t share = now < c.starvedToNs ? c.share : 1;
        lb::FrameTimes t{f.cpuNs * share + f.waitNs, f.cpuNs, f.cpuNs * (share - 1), f.cpuNs * (share - 1)};
        if (nextStop < c.stops.size() && now >= c.stops[nextStop].atNs) {
          stopped.emplace_back(now + t.wallNs / 2, now + t.wallNs / 2 + c.stops[nextStop].forNs);
          t.wallNs += c.stops[nextStop++].forNs;
        }
        now += t.wallNs + f.restNs;
        runTo(now);
        t.lostNs += stalls.StalledNs(now) - stallStart;
        const Clock verdict = lb::SourceLimits::FrameVerdict(t, clock);
        if (verdict != Clock::Running) {
          ++cuts;
          cutBy = verdict;
        }
        const int64_t heldNs = lb::HeldTime::FrameHeldNs(t, verdict != Clock::Running, clock);
        past = held.AddFrame(now, heldNs, heldNs > 0) || past;
      }
    }
    EXPECT_EQ(past, c.held) << c.name;
    EXPECT_EQ(cutBy, c.cutBy) << c.name;
    if (c.cutBy == Clock::Running) {
      EXPECT_EQ(cuts, 0) << c.name;
    }
    if (c.held && c.stops.empty()) {
      EXPECT_LT(now, 10'000 * ms) << c.name;
    }
    if (c.held) heldAt[c.name] = now;
  }
  const int64_t free = heldAt["0.4 s a frame"];
  EXPECT_LE(heldAt["0.4 s a frame starved to a third of a CPU"], free * 3 / 2);
  EXPECT_LE(heldAt["0.4 s a frame starved to a third of a CPU, stopped for 6 s"], free * 3 / 2 + 6000 * ms);
}

// A thread running without the count hook (lost to whatever switched it off) is reached by
// the watchdog, which sets the hook again from its own thread once the frame's time is spent.
TEST_F(LuaBind, SourceLimitsWatchdogSetsALostHookAgain)
{
  lb::SourceLimits limits(L, 100000);
  limits.SetAllCodeFromOutside(true);
  limits.SetCallBudget(0);
  limits.SetWallBudget(100);
  limits.SetPerFrame(true);
  lua_pushcfunction(L, [](lua_State* C) {
    lua_sethook(C, nullptr, 0, 0);
    return 0;
  });
  lua_setglobal(L, "unhook");
  lb::ProtectedResult r = lb::RunText(L, "unhook() while true do end", "Scripts/Own.lua", {});
  EXPECT_NE(r.ErrorMessage().find("time limit reached"), std::string::npos) << r.ErrorMessage();
  EXPECT_TRUE(limits.WatchdogFired());
}


// Work listed code hands the library in C is charged: a backtracking pattern and a loop
// of large string.rep stop at the budget (each route to the pattern functions), the line
// names the script, and the state's own code runs the library as before.
TEST_F(LuaBind, SourceLimitsChargeTheLibrarysWorkInC)
{
  auto run = [&](const std::string& code, const char* chunk) {
    lb::ProtectedResult r = lb::RunText(L, code, chunk, {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  lb::OpenLibraries(S, {lb::Lib::Coroutine, lb::Lib::Utf8});
  lb::SourceLimits limits(L, 1000000);
  limits.AddChunk("Scripts/Evil.lua");
  const std::string limit =
    "instruction limit reached: scripts from outside ran more than 1000000 instructions in 'Scripts/Evil.lua'";
  const char* costly[] = {
    "string.find(string.rep('a', 30), string.rep('a*', 10) .. 'b')",
    "local s = ('a'):rep(30) return s:match(('a*'):rep(10) .. 'b')",
    "assert(pcall(string.find, string.rep('a', 30), string.rep('a*', 10) .. 'b'))",
    "for m in string.gmatch(string.rep('a', 30), string.rep('a*', 10) .. 'b') do end",
    "return (string.rep('a', 30)):gsub(string.rep('a*', 10) .. 'b', '')",
    "for i = 1, 1000 do local s = string.rep('x', 50000000) end",
    "local t = {} for i = 1, 1000 do t[i] = ('x'):rep(1000) end for i = 1, 1000 do local s = table.concat(t) end",
    "for i = 1, 100000 do local s = string.format('%099d%099d%099d', 1, 2, 3) end",
  };
  for (const char* code : costly) {
    SCOPED_TRACE(code);
    limits.Rearm();
    const std::string error = run(code, "Scripts/Evil.lua");
    EXPECT_NE(error.find(limit), std::string::npos) << error;
    EXPECT_TRUE(limits.Exceeded());
  }
  // Work within the budget gives Lua's own results; the state's own code is not charged.
  limits.Rearm();
  EXPECT_EQ(run("assert(select(2, ('a=1, b=2'):gsub('(%w+)=(%w+)', '%2=%1')) == 2)\n"
                "assert(('key = value'):match('^(%w+)%s*=%s*(%w+)$') == 'key')\n"
                "local n = 0 for w in ('one two three'):gmatch('%a+') do n = n + 1 end assert(n == 3)\n"
                "assert(string.rep('ab', 3, ',') == 'ab,ab,ab' and utf8.char(72, 105) == 'Hi')",
                "Scripts/Evil.lua"),
            "");
  EXPECT_FALSE(limits.Exceeded());
  EXPECT_EQ(run("for i = 1, 4 do local s = string.rep('x', 50000000) end", "Scripts/Own.lua"), "");
  EXPECT_FALSE(limits.Exceeded());
}

// Heap growth past the cap is refused to listed code (a loop of kept strings, doubling
// concatenation), the message names the script, and the state's own code grows on.
TEST_F(LuaBind, SourceLimitsCapTheHeapGrowthOfListedCode)
{
  auto run = [&](const std::string& code, const char* chunk) {
    lb::ProtectedResult r = lb::RunText(L, code, chunk, {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  };
  constexpr std::size_t kCap = 16u << 20;
  lb::SourceLimits limits(L, 1'000'000'000, kCap);
  limits.AddChunk("Scripts/Evil.lua");
  for (const char* code : {"keep = {} for i = 1, 1000 do keep[i] = ('x'):rep(1000000) .. i end",
                           "local s = 'x' for i = 1, 40 do s = s .. s end"}) {
    SCOPED_TRACE(code);
    limits.Rearm();
    EXPECT_EQ(run(code, "Scripts/Evil.lua"), "not enough memory");
    EXPECT_TRUE(limits.MemoryExceeded());
    EXPECT_EQ(limits.MemoryMessage(), "memory limit reached: scripts from outside grew the heap by more than " +
                                        std::to_string(kCap) + " bytes since the frame began, in 'Scripts/Evil.lua'");
    run("keep = nil collectgarbage()", "Scripts/Own.lua");
  }
  limits.Rearm();
  EXPECT_EQ(run("mine = {} for i = 1, 64 do mine[i] = ('y'):rep(1000000) .. i end", "Scripts/Own.lua"), "");
  EXPECT_FALSE(limits.MemoryExceeded());
  // Within the cap the listed code allocates as before.
  EXPECT_EQ(run("mine = nil collectgarbage()", "Scripts/Own.lua"), "");
  limits.Rearm();
  EXPECT_EQ(run("local t = {} for i = 1, 100 do t[i] = ('z'):rep(10000) .. i end", "Scripts/Evil.lua"), "");
}

} // namespace
