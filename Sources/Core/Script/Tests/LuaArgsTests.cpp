// Shared binding services: typed class creation, the Vec3 argument rule and main-thread calls.
#include "Core/KEType.h"
#include "Core/Log/ThreadIdentity.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace lb = ke::lb;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;
// TestColor does not inherit from Vec4 in C++. SetUp registers it as Color with Vec4 as its base,
// so its four floats must keep the order of Vec4's components.
struct TestColor
{
  float r = 0, g = 0, b = 0, a = 0;
};

class LuaArgs : public ::testing::Test
{
protected:
  void SetUp() override
  {
    L = S.L();
    // The base library supplies the assert that the scripts use to check their own results.
    lb::OpenLibraries(L, {lb::Lib::Base});
    lb::Usertype<Vec3> v3(L, "Vec3");
    v3.Constructors(lb::Overload(lb::Ctor<Vec3, float, float, float>()));
    lb::Usertype<Vec4> v4(L, "Vec4");
    v4.Constructors(lb::Overload(lb::Ctor<Vec4, float, float, float, float>()));
    lb::Usertype<TestColor> c(L, "Color");
    c.Base<Vec4>().Constructors(lb::Overload(+[](float r, float g, float b, float a) { return TestColor{r, g, b, a}; }));
    // Vec3i has three components like Vec3 but holds integers, which gives the tests a lookalike
    // that xyz must refuse.
    lb::Usertype<TVector3<int>> v3i(L, "Vec3i");
    v3i.Constructors(lb::Overload(lb::Ctor<TVector3<int>, int, int, int>()));
    // The tuple reaches Lua as three separate results, so a script can check each component.
    lb::PushFunction(L, [](const Vec3& v) { return std::tuple(v.x, v.y, v.z); });
    lua_setglobal(L, "xyz");
    lb::PushFunction(L, [](Vec3& v) { v.x = 9; });
    lua_setglobal(L, "setX");
  }
  // An empty string means the chunk ran to its end, including its Lua asserts; otherwise the error
  // message comes back for the caller to match.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  lb::State S;
  lua_State* L = nullptr;
};

TEST_F(LuaArgs, Vec3ArgumentTakesVec4AndColor)
{
  EXPECT_EQ(Run("local x, y, z = xyz(Vec3(1, 2, 3)); assert(x == 1 and y == 2 and z == 3)"), "");
  // The fourth component is dropped: Vec4(1, 2, 3, 4) arrives as 1, 2, 3.
  EXPECT_EQ(Run("local x, y, z = xyz(Vec4(1, 2, 3, 4)); assert(x == 1 and y == 2 and z == 3)"), "");
  // 0.5, 0.25 and 1 are exact as floats, so comparing them with Lua's doubles is reliable.
  EXPECT_EQ(Run("local x, y, z = xyz(Color(0.5, 0.25, 1, 1)); assert(x == 0.5 and y == 0.25 and z == 1)"), "");
  for (const char* bad : {"xyz(1)", "xyz(nil)", "xyz(Vec3i(1, 2, 3))"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(Run(bad).find("expected Vec3, Vec4 or Color"), std::string::npos) << Run(bad);
  }
  // Changing a Vec3 in place needs a real Vec3.
  EXPECT_EQ(Run("local v = Vec3(1, 2, 3); setX(v); assert(xyz(v) == 9)"), "");
  // The parameter is a writable reference, so the wider rule does not apply, and the refusal
  // carries the general class mismatch text instead of the Vec3 one.
  EXPECT_NE(Run("setX(Vec4(1, 2, 3, 4))").find("does not properly reflect"), std::string::npos);
}

TEST_F(LuaArgs, TypedClassCreation)
{
  struct Unused
  {};
  // Id 1299 has no record: not registered.
  try {
    ke::Lua::NewUsertype<Unused>(L, "Unused", 1299);
    // Without this a call that throws nothing would pass unnoticed, since the only check sits in
    // the catch block.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KEType is Invalid. Forgot to register this type?");
  }
  try {
    // The two ids pin the boundary: 1299 gets past the range check and fails on its missing
    // record, while 1300 already fails the range check.
    ke::Lua::NewUsertype<Unused>(L, "Unused", 1300);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KEType out of range");
  }
  try {
    ke::Lua::LuaBindClass(L, "Vec3");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LuaBindClass: class already registered: Vec3");
  }
  EXPECT_NO_THROW(ke::Lua::LuaBindClass(L, "Free"));
}

TEST(RunOnMainThread, WithoutARunner)
{
  // Clears any runner, so the result depends only on which thread calls.
  ke::SetMainThreadRunner({});
  ke::RecordMainThread();
  int calls = 0;
  EXPECT_TRUE(ke::RunOnMainThread([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  bool fromWorker = true;
  // It starts as true so that false can only come from the call, and join finishes the write
  // before it is read.
  std::thread([&] { fromWorker = ke::RunOnMainThread([&] { ++calls; }); }).join();
  EXPECT_FALSE(fromWorker);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ke::RunOnMainThread(nullptr));
}

TEST(RunOnMainThread, ThroughARunnerTheCallableIsConsumed)
{
  // Static, because the callback is a plain function pointer and its lambda cannot capture a
  // local.
  static int asked = 0;
  ke::MainThreadRunner runner;
  runner.callback = [](void*, void (*invoke)(void*), void* callable) {
    ++asked;
    invoke(callable);
    return true;
  };
  ke::SetMainThreadRunner(runner);
  auto token = std::make_shared<int>(0);
  EXPECT_TRUE(ke::RunOnMainThread([token] { ++*token; }));
  EXPECT_EQ(*token, 1);
  // The lambda held a second reference, so a count of 1 shows that its copy is gone.
  EXPECT_EQ(token.use_count(), 1); // destroyed before returning
  EXPECT_EQ(asked, 1);
  // The runner outlives the local variable, so it is cleared for whatever test runs next.
  ke::SetMainThreadRunner({});
}

} // namespace
