// A Lua state with the math classes and the scene's script classes, for the tests of
// the scene's script API.
#pragma once

#include "SceneTestUtil.h"

#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Scene/ConfigStore.h"
#include "Scene/SceneLua.h"

#include <string>
#include <gtest/gtest.h>

namespace ke::scene::test {

// The math classes and the scene's script classes, as a side registers them.
inline void RegisterSceneScriptClasses(lua_State* L)
{
  LuaDocClass::LuaDocBegin();
  LuaReg_Vec2(L);
  LuaReg_Vec3(L);
  LuaReg_Vec4(L);
  LuaReg_Quatf(L);
  LuaReg_Color(L);
  LuaReg_Range(L);
  LuaReg_Interp(L);
  AnyVar::LuaReg(L);
  LuaReg_Scene(L, true);
  DocumentMissingNeighbours(L);
  LuaDocClass::LuaDocEnd();
}

class ScriptApiTest : public ::testing::Test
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
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table, lb::Lib::Math});
    RegisterSceneScriptClasses(L);
    // A map of its own: the tests leave the process-wide settings alone.
    lb::Push(L, config);
    lua_setglobal(L, "Config");
  }
  // The error text of running code, empty when it ran through.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  // Runs code that must raise an error containing `text`.
  void ExpectError(const std::string& code, const std::string& text)
  {
    const std::string error = Run(code);
    EXPECT_NE(error.find(text), std::string::npos) << code << "\n  raised: " << error;
  }
  void SetGlobalScene(Scene& scene)
  {
    lb::Push(L, std::shared_ptr<Scene>(std::shared_ptr<Scene>(), &scene));
    lua_setglobal(L, "Scene");
  }
  std::shared_ptr<ConfigMap> config = std::make_shared<ConfigMap>();
  lb::State mState;
  lua_State* L = nullptr;
};

} // namespace ke::scene::test
