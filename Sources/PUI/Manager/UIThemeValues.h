// The UI manager's theme values, a part of ke::ui::UI: the live theme (what Theme::Get()
// returns while the manager is current) and its copy at the effective scale, with the
// script-facing reads and writes of values by name (UIGlue.cpp, UIServices.cpp). A write
// marks the value map and the manager's late update applies it (UI::RefreshTheme); the
// reset applies at once. The manager reaches it through UI::ThemeValues(); only the frame
// thread touches it.
#pragma once

#include "Core/Script/AnyVar.h"
#include "PUI/Theme.h"

#include <string>

struct lua_State;

namespace ke::lb {
class Object;
}

namespace ke::ui {

class UI;

class UIThemeValues
{
public:
  explicit UIThemeValues(UI& ui) : mUI(ui) {}
  UIThemeValues(const UIThemeValues&) = delete;
  UIThemeValues& operator=(const UIThemeValues&) = delete;

  // One theme value by name; the value map is marked only when the value changed.
  void SetCfg(const std::string& name, const AnyVar& value);
  // Every theme value back to the defaults of a fresh theme, applied at once.
  void ResetCfg();
  // The late update's theme step: applies the theme when its value map changed.
  bool ApplyThemeIfChanged();
  // The values of the theme at scale 1 by key, case-sensitive, for scripts.
  lb::Object GetCfg(lua_State* L, const std::string& name) const;
  lb::Object GetCfgAll(lua_State* L) const;
  // Reads the value at index as the key's kind (the binding's argument errors for a wrong
  // kind) and stores it through SetCfg; an unknown key does nothing.
  void SetCfgFromLua(lua_State* L, const std::string& name, int index);
  // The process-wide theme record scripts see as `Cfg`, apart from the manager's two.
  static Theme& ScriptConfig();

  Theme mConfig;
  Theme mScaledConfig;

private:
  UI& mUI;
};

} // namespace ke::ui
