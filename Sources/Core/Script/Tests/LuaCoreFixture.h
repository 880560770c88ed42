// Test fixture of a side's state after the core registration: the whole built-in type
// table, an opened state (LuaStateFixture.h) and LuaReg_Core inside one documentation run.
#pragma once

#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/Script/Tests/LuaStateFixture.h"

namespace ke::test {

class LuaCoreTest : public LuaStateTest
{
protected:
  static void SetUpTestSuite() { EnsureBuiltinTypes(); }
  void SetUp() override
  {
    LuaStateTest::SetUp();
    if (HasFatalFailure()) return;
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(L(), mIsClient);
    // A type the Random table's documentation names; its class comes with a later
    // subsystem's registration.
    LuaDocClass("Box", true, true, false).Register(L());
    LuaDocClass::LuaDocEnd();
  }

  // Runs code that must succeed and return true; the error text otherwise.
  std::string Check(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = state.DoScript("return " + code, err);
    if (!err.empty()) return err;
    if (r.Count() == 0 || !lua_toboolean(L(), r.Index())) return "false: " + code;
    return "";
  }
  // Runs code that must fail; its error text.
  std::string Error(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = state.DoScript(code, err);
    return err.empty() ? "<no error>" : err;
  }
  lb::Object Value(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = state.DoScript("return " + code, err);
    EXPECT_EQ(err, "") << code;
    return r.Value(0);
  }
  void SetGlobal(const char* name, const lb::Object& o)
  {
    o.Push(L());
    lua_setglobal(L(), name);
  }

  bool mIsClient = true;
};

} // namespace ke::test
