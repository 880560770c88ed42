// Shared by the widget tests: a window that counts the change hooks of its subtree.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "PUI/Widget/UIHost.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"

#include <memory>
#include <mutex>
#include <string>

namespace ke::ui::test {

// A window whose script is a Lua table: named handlers are its fields, the table is obj.
class ScriptedWindow : public Window
{
public:
  using Window::Window;
  lua_State* PushScriptFunction(const std::string& name, bool, Window*& owner) override
  {
    if (!script.Valid()) return nullptr;
    lua_State* L = script.State();
    script.Push(L);
    if (lua_getfield(L, -1, name.c_str()) != LUA_TFUNCTION) {
      lua_pop(L, 2);
      return nullptr;
    }
    lua_remove(L, -2);
    owner = this;
    return L;
  }
  const lb::Object* GetScriptObject() const override { return &script; }
  lb::Object script;
};

class CountingWindow : public Window
{
public:
  using Window::Window;
  void InvalidateLayout() override { ++layouts; }
  void InvalidatePaint() override { ++paints; }
  int layouts = 0;
  int paints = 0;
};

// A top-level window placed the way the manager places one: its own self reference.
inline std::shared_ptr<CountingWindow> MakeWindow()
{
  auto w = std::make_shared<CountingWindow>();
  w->mSelf = w;
  return w;
}

// Destroys a top-level window the way the manager deletes one.
inline void DestroyTop(Widget& w)
{
  if (w.mDestroyed) return;
  w.mDestroyed = true;
  w.OnDestroy();
}

// Fills the type registry once per process, with the UI registrations installed.
// Registrars a test binary adds after the asset layer's (set at static initialisation,
// so they take part whichever suite registers first).
inline void (*gExtraRegistrars)() = nullptr;

inline void RegisterTypesOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    if (gExtraRegistrars) gExtraRegistrars();
    RegisterUITypes();
    KETypeInstallAnyVarRegistrar();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
  });
}

} // namespace ke::ui::test
