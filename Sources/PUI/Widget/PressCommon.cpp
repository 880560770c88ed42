// The Button style table and the helpers the pressable widgets share (PressCommon.h).
#include "PressCommon.h"

#include "Core/Log/Log.h"
#include "PUI/UIGlyph.h"
#include "UIFrame.h"
#include "UIHost.h"
#include "Widget.h"

#include <lua.hpp>

#include <array>
#include <mutex>
#include <set>
#include <stdexcept>

namespace ke::ui {

namespace {

// Maps button styles between their names, their stored byte and their theme colours, and gives the
// pressable widgets their script argument reading, UI scale and icon lookup. The colour functions
// return an optional, where an empty result tells the caller to leave the background alone.
// Nothing here keeps state except the set of icon names already reported, which a mutex protects.
struct NamedType
{
  const char* name;
  UIButtonType type;
};

// Each entry carries its own enum value, so the order is free. The count in the array type has to
// grow with a new style.
constexpr std::array<NamedType, 6> kButtonTypes = {{
  {"Gray", UIButtonType::Gray},
  {"Normal", UIButtonType::Normal},
  {"Suggest", UIButtonType::Suggest},
  {"Transparent", UIButtonType::Transparent},
  {"Silent", UIButtonType::Silent},
  {"Toggle", UIButtonType::Toggle},
}};

constexpr Colori kClear{0, 0, 0, 0};

} // namespace

std::optional<uint8_t> ButtonTypeFromName(std::string_view name)
{
  for (const NamedType& t : kButtonTypes)
    if (name == t.name) return static_cast<uint8_t>(t.type);
  return std::nullopt;
}

const char* ButtonTypeName(uint8_t type)
{
  // The result points to a string literal and stays valid for good. It is null for a byte outside
  // the table, so test it before building a string.
  for (const NamedType& t : kButtonTypes)
    if (static_cast<uint8_t>(t.type) == type) return t.name;
  return nullptr;
}

std::optional<Colori> ButtonIdleColor(const Theme& theme, uint8_t type, bool value)
{
  // There is no default case: an unknown byte falls out of the switch and returns nullopt below.
  // The value flag matters for Toggle only, which shows a background just while it is on.
  switch (static_cast<UIButtonType>(type)) {
  case UIButtonType::Gray: return theme.ButtonBgGray;
  case UIButtonType::Normal: return theme.ButtonBgNormal;
  case UIButtonType::Suggest: return theme.ButtonBgSuggest;
  case UIButtonType::Transparent:
  case UIButtonType::Silent: return kClear;
  case UIButtonType::Toggle: return value ? theme.ButtonBgNormal : kClear;
  }
  return std::nullopt;
}

std::optional<Colori> ButtonHoverColor(const Theme& theme, uint8_t type)
{
  switch (static_cast<UIButtonType>(type)) {
  case UIButtonType::Gray:
  case UIButtonType::Normal:
  case UIButtonType::Suggest:
  case UIButtonType::Transparent:
  case UIButtonType::Toggle: return theme.ButtonBgHover;
  case UIButtonType::Silent: return kClear;
  }
  return std::nullopt;
}

std::optional<Colori> ButtonPressColor(const Theme& theme, uint8_t type)
{
  // Only Silent is singled out; every other byte gets the press colour.
  if (type == static_cast<uint8_t>(UIButtonType::Silent)) return std::nullopt;
  return theme.ButtonBgPress;
}

std::optional<uint8_t> ButtonTypeFromScript(lua_State* L, int idx, const char* errorPrefix)
{
  switch (lua_type(L, idx)) {
  case LUA_TNUMBER: {
    int exact = 0;
    const lua_Integer v = lua_tointegerx(L, idx, &exact);
    // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255, while 3.0 counts as exact and 2.5
    // gives 0.
    return static_cast<uint8_t>(exact ? (v & 0xFF) : 0);
  }
  // The switch looks at the actual type, so the string "1" is searched as a name and is not
  // converted to a number.
  case LUA_TSTRING: {
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    const std::string name(s, len);
    if (std::optional<uint8_t> t = ButtonTypeFromName(name)) return t;
    throw std::runtime_error(errorPrefix + name);
  }
  default: return std::nullopt;
  }
}

float CurrentUIScale()
{
  const UIHost& host = GetUIHost();
  const float s = host.IsManager() ? host.GetScale() : 1.0f;
  // UnscalePx divides by this result, so a zero, negative or non-finite scale is replaced by 1.
  return s > 0.0f && std::isfinite(s) ? s : 1.0f;
}

void SetIconGlyph(UIFrame& frame, const std::string& name)
{
  frame.SetGlyphNameOnly(name);
  // The name is set first, because a frame glyph that is still null afterwards shows the lookup
  // failed.
  if (name.empty() || frame.glyph || !GetUIHost().IsManager()) return;
  // Scripts name icons freely; each missing one is reported once, not every frame.
  static std::mutex lock;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> guard(lock);
  // insert reports true only for a name not yet in the set, which limits the warning to once per
  // name for the life of the process.
  if (reported.insert(name).second) KE_LOG_WARN("UIFrame::SetGlyph: no glyph named '{}' in the UI atlas", name);
}

} // namespace ke::ui
