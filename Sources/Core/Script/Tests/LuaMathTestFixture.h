// The fixture of the math script class tests: a state with the base, math, string and
// table libraries and every math class registered, and chunks run as tables of cases.
#pragma once

#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"

#include <gtest/gtest.h>

#include <string>

namespace ke_test_math {

namespace lb = ke::lb;

struct Case
{
  const char* code;
  const char* error; // "" when the chunk must run; otherwise a substring of its error
};

// Chunks check results by text: T(value, "Vec3(1,2,3)"); N(a, b) compares numbers exactly.
inline constexpr const char* kPrelude = R"(
function T(v, s) local t = tostring(v); if t ~= s then error("got " .. t .. ", want " .. s, 2) end end
function N(a, b) if a ~= b then error("got " .. tostring(a) .. ", want " .. tostring(b), 2) end end
function E(f, text) local ok, e = pcall(f); if ok then error("no error", 2) end
  if e ~= text then error("error '" .. tostring(e) .. "', want '" .. text .. "'", 2) end end
)";

class LuaMath : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    ke::test::EnsureBuiltinTypes();
  }
  void SetUp() override
  {
    L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::Math, lb::Lib::String, lb::Lib::Table});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Mat3f(L);
    LuaReg_Mat4f(L);
    LuaReg_Quatf(L);
    LuaReg_Random(L);
    ke::LuaReg_Rect(L);
    ke::LuaReg_Range(L);
    ke::LuaReg_Interp(L);
    ke::LuaReg_Color(L);
    ASSERT_EQ(Run(kPrelude), "");
  }
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  void RunCases(std::initializer_list<Case> cases)
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code);
      const std::string err = Run(c.code);
      if (*c.error == 0)
        EXPECT_EQ(err, "");
      else
        EXPECT_NE(err.find(c.error), std::string::npos) << "error: " << err;
    }
  }
  lb::State S;
  lua_State* L = nullptr;
};

inline constexpr const char* kNoMatch = "sol: no matching function call takes this number of arguments and the specified types";

} // namespace ke_test_math
