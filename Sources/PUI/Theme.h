// The UI theme: every look-and-feel constant of the toolkit as a typed record, with the
// value map scripts read and change by name ("UIConfig"). The manager owns the live theme
// and a scaled copy; without a manager a process-wide default stands in. Widgets read it
// through Theme::Get() whenever they build or restyle their frames.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/AnyVar.h"

#include <map>
#include <string>

struct lua_State;

namespace ke::ui {

// A theme's value map: names to values, and the changed mark the manager's apply clears.
class Config
{
public:
  static constexpr uint16_t kType = 316;

  std::map<std::string, AnyVar> values;
  bool changed = false;

  // Stores a copy under name, replacing what was there; marks the map changed unless the
  // name already held an equal value.
  void Store(const std::string& name, const AnyVar& value);
  // The script form of Set: "Invalid value type" for a value that has no engine type.
  void Set(const std::string& name, lb::Object value);
  // The stored value, or null.
  const AnyVar* Find(const std::string& name) const;

  // The script class "UIConfig" (no constructor; Set, Get, GetAll), once per state.
  static void RegLua(lua_State* L, bool bindMembers = true);
};

class Theme
{
public:
  static constexpr int kValueCount = 50;

  Theme();
  // The manager's live theme when it exists, else the process-wide default.
  static Theme& Get();
  // The manager hands in its live theme while it is current, and null when it goes.
  static void SetLive(Theme* live);

  // The colour defaults (the constructor calls it last).
  void SetDefaults();

  // The 50 typed values of source into target's map (each under its name), marking it
  // when any stored value changed.
  static void ToValueMap(const Theme& source, Theme& target);
  void StoreValueMap() { ToValueMap(*this, *this); }
  // Each name the source's map holds with exactly the value's type into target's value.
  static void FromValueMap(Theme& target, const Theme& source);
  void ApplyValueMap() { FromValueMap(*this, *this); }
  // out's Scale and its six margins and paddings in whole pixels for scale.
  static void ComputeScaled(Theme& out, float scale, const Theme& theme);

  // The value map, under the name the older callers use too.
  Config& GetConfig() { return mConfig; }
  const Config& GetConfig() const { return mConfig; }

  float Scale = 1.0f;
  Vec2f Margin{3.0f, 3.0f};
  Vec2f MarginSeparator{0.0f, 3.0f};
  Vec2f Padding{3.0f, 3.0f};
  Vec2f PaddingWindow{8.0f, 8.0f};
  Vec2f PaddingText{6.0f, 0.0f};
  Vec2f PaddingInputbox{12.0f, 12.0f};
  Vec2f PaddingVectorbox{0.0f, 3.0f};
  float Rounding = 6.0f;
  float RoundingInputbox = 12.0f;
  float RoundingPanel = 10.0f;
  float RoundingWindow = 14.0f;
  float RoundingScrollbar = 6.0f;
  float MouseWheelSpeed = 30.0f;
  float ScrollBarWidth = 16.0f;
  float ScrollBarWidthThin = 8.0f;
  float ScrollThumbMin = 24.0f;
  float GlyphFadeRate = 40.0f;
  float TooltipMaxWidth = 400.0f;
  float MenuItemHeight = 40.0f;
  float MenuItemInset = 12.0f;
  float MenuItemGap = 8.0f;
  float MenuItemFont = 0.95f;
  float MenuPad = 6.0f;
  float MenuWidth = 200.0f;
  float ListItemHeight = 48.0f;
  float ListItemInset = 16.0f;
  float ListItemGap = 10.0f;
  float ListItemFont = 1.0f;
  Colori WindowBg;
  Colori PanelBg;
  Colori ButtonBgGray;
  Colori ButtonBgNormal;
  Colori ButtonBgSuggest;
  Colori ButtonBgHover;
  Colori ButtonBgPress;
  Colori CheckboxBg;
  Colori Checkbox;
  Colori CheckboxHover;
  Colori CheckChecked;
  Colori CheckHighlight;
  Colori InputBg;
  Colori InputBgHover;
  Colori InputBgFocus;
  Colori InputBorder;
  Colori InputBorderFocus;
  Colori TextLabel;
  Colori TextSelect;
  Colori TextCarret;
  Colori ColorError;

  Config mConfig;
};

} // namespace ke::ui
