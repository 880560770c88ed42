// The Lua slots made from the binding layer, and the variant's conversions through them.
#include "Core/KEAny.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

namespace lb = ke::lb;
using Vec2 = TVector2<float>;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;

// Values travel between Lua and C++ through conversion functions called directly, and then through
// KEAny, which picks a conversion by type. The plain form allocates the result and leaves it to
// the caller to delete, the inline form writes into a 64-bit word, and the shared form allocates a
// shared_ptr that holds the script's object. The fixture provides a Lua state with the needed
// classes and captures the log, since a refusal is judged by its message as well as by its result.
// The KEAny tests also need the handler tables filled beforehand.
struct Shared
{
  int v = 0;
};

class LuaSlots : public ::testing::Test
{
protected:
  void SetUp() override
  {
    L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base});
    lb::Usertype<Vec2> v2(L, "Vec2");
    v2.Constructors(lb::Overload(lb::Ctor<Vec2, float, float>()));
    lb::Usertype<Vec3> v3(L, "Vec3");
    v3.Constructors(lb::Overload(lb::Ctor<Vec3, float, float, float>()));
    lb::Usertype<Vec4> v4(L, "Vec4");
    v4.Constructors(lb::Overload(lb::Ctor<Vec4, float, float, float, float>()));
    lb::Usertype<ke::Colorf> c(L, "Color");
    // The base link is what lets a Color pass where a Vec4 is wanted; Vec4 is registered before
    // it.
    c.Base<Vec4>().Constructors(lb::Overload(lb::Ctor<ke::Colorf, float, float, float, float>()));
    lb::Usertype<Shared> sh(L, "Shared");
  }
  // The first value of a chunk as a script object.
  lb::Object Value(const std::string& code)
  {
    // The code is placed after "return", so it has to be an expression and not a statement.
    lb::ProtectedResult r = lb::RunText(L, "return " + code, "=test", {});
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Value(0);
  }
  // Live entries of the registry (references taken and not released show here).
  int RegistryEntries()
  {
    int n = 0;
    lua_pushnil(L);
    // Popping only the value leaves the key that lua_next needs for its next step; the last call
    // removes the key as well, so the stack ends as it began.
    while (lua_next(L, LUA_REGISTRYINDEX)) {
      ++n;
      lua_pop(L, 1);
    }
    return n;
  }
  template <typename T>
  bool From(const std::string& code, T& out)
  {
    // On success the slot hands over a heap object, which is copied and deleted here. On refusal
    // out keeps its old value and there is nothing to delete.
    void* made = nullptr;
    if (!KETypeFromLuaObjImpl<T>(&made, Value(code))) return false;
    out = *static_cast<T*>(made);
    delete static_cast<T*>(made);
    return true;
  }

  ke::test::LogCapture log;
  lb::State S;
  lua_State* L = nullptr;
};

TEST_F(LuaSlots, ScalarsTakeWhatTheirBindingsTake)
{
  int32_t i = 0;
  EXPECT_TRUE(From("5", i));
  EXPECT_EQ(i, 5);
  // Integers wrap to the width of the target and are not range checked: 2^32 + 7 keeps its low 32
  // bits, which are 7. Likewise -1 becomes 255 and 300 becomes 300 - 256 = 44 in eight bits.
  EXPECT_TRUE(From("4294967296 + 7", i));
  EXPECT_EQ(i, 7);
  uint8_t u8 = 0;
  EXPECT_TRUE(From("-1", u8));
  EXPECT_EQ(u8, 255);
  EXPECT_TRUE(From("300", u8));
  EXPECT_EQ(u8, 44);
  uint32_t u32 = 0;
  EXPECT_TRUE(From("-1", u32));
  EXPECT_EQ(u32, 4294967295u);
  float f = 0;
  EXPECT_TRUE(From("3", f));
  EXPECT_EQ(f, 3.0f);
  bool b = false;
  EXPECT_TRUE(From("true", b));
  EXPECT_TRUE(b);
  std::string s;
  // Lua turns the escape into a zero byte, so the string has three bytes; a conversion through a C
  // string would stop after the first.
  EXPECT_TRUE(From("'a\\0b'", s));
  EXPECT_EQ(s, std::string("a\0b", 3));

  log.Reset();
  EXPECT_FALSE(From("5.0", i)); // an integral float is still a float
  EXPECT_FALSE(From("'5'", i));
  // Lua's own coercions do not apply: nil is not taken as false, nor the number 12 as a string.
  EXPECT_FALSE(From("nil", b));
  EXPECT_FALSE(From("12", s));
  void* made = nullptr;
  EXPECT_FALSE(KETypeFromLuaObjImpl<bool>(&made, lb::Object())); // the empty object is nil
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(log.Texts(), std::vector<std::string>(5, "Type Mismatch - KETypeFromLuaObjImpl"));
}

TEST_F(LuaSlots, VectorsAndColours)
{
  // Going to Vec3 drops the alpha, and going to Color fills it with 1. Vec2 takes neither a longer
  // vector nor a plain table with x and y.
  Vec3 v3;
  ASSERT_TRUE(From("Color(0.1, 0.2, 0.3, 0.4)", v3));
  EXPECT_EQ(v3, Vec3(0.1f, 0.2f, 0.3f));
  ke::Colorf c;
  ASSERT_TRUE(From("Vec3(1, 2, 3)", c));
  EXPECT_EQ(c, ke::Colorf(1, 2, 3, 1));
  Vec4 v4;
  ASSERT_TRUE(From("Color(0.1, 0.2, 0.3, 0.4)", v4)); // a Color is a Vec4
  EXPECT_EQ(v4, Vec4(0.1f, 0.2f, 0.3f, 0.4f));
  Vec2 v2;
  EXPECT_FALSE(From("Vec3(1, 2, 3)", v2));
  EXPECT_FALSE(From("{ x = 1, y = 2 }", v2));
}

TEST_F(LuaSlots, InlineFormWritesTheWholeWord)
{
  // All bits start set so that leftovers would show. The 16-bit -2 is 0xFFFE, and the bits above
  // it must be cleared, not sign-extended.
  uint64_t word = ~0ull;
  EXPECT_TRUE(KETypeInlineFromLuaObjImpl<int16_t>(&word, Value("-2")));
  EXPECT_EQ(word, 0xFFFEull); // the rest of the word zero
  log.Reset();
  EXPECT_FALSE(KETypeInlineFromLuaObjImpl<int16_t>(&word, Value("'x'")));
  EXPECT_EQ(word, 0xFFFEull);
  EXPECT_TRUE(log.Texts().empty()); // refused silently
}

TEST_F(LuaSlots, SharedClassesShareTheObject)
{
  auto obj = std::make_shared<Shared>();
  lb::Push(L, obj);
  // The object takes its own reference, so the value survives the pop that follows.
  lb::Object held(L, -1);
  lua_pop(L, 1);
  void* made = nullptr;
  ASSERT_TRUE(KETypeFromLuaObjSharedImpl<Shared>(&made, held));
  // The slot's result is a heap-allocated shared_ptr, not the object. It has to be deleted as that
  // type, which gives up one share and leaves obj alive.
  auto* holder = static_cast<std::shared_ptr<Shared>*>(made);
  EXPECT_EQ(holder->get(), obj.get());
  (*holder)->v = 9;
  EXPECT_EQ(obj->v, 9);

  // Back to Lua: the same object.
  lb::Object back;
  KETypeToLuaObjSharedImpl<Shared>(back, holder, L);
  back.Push(L);
  EXPECT_EQ(lb::ClassPtr<Shared>(L, -1), obj.get());
  lua_pop(L, 1);
  delete holder;

  log.Reset();
  // A value that lives inside the userdata has no shared_ptr to take a share of, so the shared
  // form must refuse it although the class is right.
  lb::PushNewValue<Shared>(L); // held by value, not shared
  lb::Object byValue(L, -1);
  lua_pop(L, 1);
  EXPECT_FALSE(KETypeFromLuaObjSharedImpl<Shared>(&made, byValue));
  EXPECT_FALSE(KETypeFromLuaObjSharedImpl<Shared>(&made, Value("{}")));
  EXPECT_FALSE(KETypeFromLuaObjSharedImpl<Shared>(&made, lb::Object()));
  EXPECT_EQ(log.Texts(), std::vector<std::string>(3, "Type Mismatch - KETypeFromLuaObjSharedImpl"));
}

TEST_F(LuaSlots, NoReferenceIsLeft)
{
  // Accepted and refused conversions of both forms follow, because an early return on refusal is
  // where a reference could be left behind.
  const int before = RegistryEntries();
  int32_t i = 0;
  std::string s;
  Vec3 v;
  From("5", i);
  From("5.5", i);
  From("'text'", s);
  From("Vec3(1, 2, 3)", v);
  From("7", v);
  uint64_t word = 0;
  KETypeInlineFromLuaObjImpl<int32_t>(&word, Value("1"));
  KETypeInlineFromLuaObjImpl<int32_t>(&word, Value("{}"));
  EXPECT_EQ(RegistryEntries(), before);
}

// The handlers are filled once for the suite, after the builtin types are registered. The tests of
// the base fixture call the conversion templates directly and do not need this.
class LuaKEAny : public LuaSlots
{
protected:
  static void SetUpTestSuite()
  {
    ke::test::EnsureBuiltinTypes();
    KETypeFillLuaHandlers();
  }
};

TEST_F(LuaKEAny, FromAndToScriptValues)
{
  ke::KEAny a;
  // The Lua subtype decides the stored type: an integer becomes int64, while a float becomes a
  // 32-bit float. 2.5 is exact in that format, so the comparison can be exact.
  ASSERT_TRUE(a.FromLuaObj(Value("5")));
  EXPECT_EQ(a.GetType(), KETYPE_int64);
  EXPECT_EQ(a.As<int64_t>(), 5);
  ASSERT_TRUE(a.FromLuaObj(Value("2.5")));
  EXPECT_EQ(a.GetType(), KETYPE_float);
  EXPECT_EQ(a.As<float>(), 2.5f);
  ASSERT_TRUE(a.FromLuaObj(Value("'some text'")));
  EXPECT_EQ(a.As<std::string>(), "some text");
  ASSERT_TRUE(a.FromLuaObj(Value("true")));
  EXPECT_TRUE(a.As<bool>());

  // Back to Lua.
  a.Set<int64_t>(7, KETYPE_int64);
  lb::Object o = a.ToLuaObj(L);
  o.Push(L);
  EXPECT_TRUE(lua_isinteger(L, -1));
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_pop(L, 1);
  a.Set<std::string>(std::string("x\0y", 3), KETYPE_string);
  EXPECT_EQ(a.ToLuaObj(L).As<std::string>(), std::string("x\0y", 3));
  EXPECT_FALSE(ke::KEAny().ToLuaObj(L).Valid());

  // A refusal keeps the content.
  log.Reset();
  // A function has no matching type. The string set before must survive the refusal, and exactly
  // one message is logged.
  EXPECT_FALSE(a.FromLuaObj(Value("print")));
  EXPECT_EQ(a.As<std::string>(), std::string("x\0y", 3));
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0], "Cannot determine KEType from Lua object");
}

TEST_F(LuaKEAny, ScriptTypeOfAValue)
{
  struct Case
  {
    const char* code;
    uint16_t type;
  };
  // A table can name its own type through ketype, but only with an integer: '119' and 2.5 are
  // ignored and the value stays a plain table. 65536 + 119 is cut to 16 bits, which leaves 119.
  const Case cases[] = {
    {"nil", KETYPE_LuaNil},
    {"1", KETYPE_int64},
    {"1.0", KETYPE_float},
    {"false", KETYPE_bool},
    {"''", KETYPE_string},
    {"{}", KETYPE_LuaTable},
    {"setmetatable({}, { ketype = 109 })", 109},
    {"setmetatable({}, { ketype = 'x' })", KETYPE_LuaTable},
    {"7.5", KETYPE_float},
    {"'7'", KETYPE_string},
    {"{ ketype = 119 }", 119},
    {"{ ketype = '119' }", KETYPE_LuaTable},
    {"{ ketype = 2.5 }", KETYPE_LuaTable},
    {"{ ketype = 65536 + 119 }", 119}, // the low 16 bits
    // Ordinary indexing reaches a class table behind __index before the raw metatable.
    {"setmetatable({}, { __index = { ketype = 136 }, ketype = 5 })", 136},
    // An __index that raises is passed over for the metatable's own entry.
    {"setmetatable({}, { __index = function() error('no') end, ketype = 12 })", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ke::Lua::GetTypeFromSolObj(Value(c.code)), c.type);
  }
  // An object that holds nothing is treated like one that holds nil.
  EXPECT_EQ(ke::Lua::GetTypeFromSolObj(lb::Object()), KETYPE_LuaNil);
}

} // namespace
