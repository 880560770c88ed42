// What the pressable widgets share: the Button style names and state colour table with
// the script setter's reading of a style, the UI scale in whole pixels, icon glyphs by
// name, and the switch knob's easing (Header and Checkbox).
#pragma once

#include "Core/Math/Color.h"
#include "PUI/Theme.h"
#include "PUI/UIEnums.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace ke::ui {

class UIFrame;

// The six styles by name (case-sensitive, as scripts list them).
std::optional<uint8_t> ButtonTypeFromName(std::string_view name);
const char* ButtonTypeName(uint8_t type);

// The background colours of a style; nullopt leaves the background as it is (a style
// outside the table, or a Silent press).
std::optional<Colori> ButtonIdleColor(const Theme& theme, uint8_t type, bool value);
std::optional<Colori> ButtonHoverColor(const Theme& theme, uint8_t type);
std::optional<Colori> ButtonPressColor(const Theme& theme, uint8_t type);

// The script value at idx as a style: a number in 8 bits (0 without an exact integer
// value), a name from the table (an unknown one throws "<prefix><name>"), nullopt for any
// other type, which the setters ignore.
std::optional<uint8_t> ButtonTypeFromScript(lua_State* L, int idx, const char* errorPrefix);

// Logical units to whole pixels and back through the manager's UI scale (1 without one).
float CurrentUIScale();
inline float ScalePx(float v) { return std::round(v * CurrentUIScale()); }
inline float UnscalePx(float px) { return std::round(px / CurrentUIScale()); }

// The glyph of that name on the frame, keeping its scale mode and colour; a name the atlas
// lacks draws nothing and is logged once.
void SetIconGlyph(UIFrame& frame, const std::string& name);

} // namespace ke::ui

namespace ke::ui::anim {

inline constexpr double kMaxStep = 0.05;
inline constexpr float kSnap = 0.005f;
inline constexpr float kKnobRate = 19.0f;
inline constexpr float kPressRate = 30.0f;

inline double Now()
{
  using namespace std::chrono;
  return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e9;
}

// The step since last (0 = none yet), and last moved to now.
inline double Step(double& last, double now)
{
  const double dt = last > 0.0 ? now - last : 0.0;
  last = now;
  return std::clamp(dt, 0.0, kMaxStep);
}

// True when v has reached target.
inline bool Approach(float& v, float target, float rate, double dt)
{
  v += static_cast<float>(1.0 - std::exp(-static_cast<double>(rate) * dt)) * (target - v);
  if (std::fabs(target - v) < kSnap) v = target;
  return v == target;
}

// Red, green and blue × 1.15, rounded half away from zero, capped at 255.
inline Colori Brighten(const Colori& c)
{
  // In integers: 1.15 has no exact binary form, and b × 1.15 can land on a half.
  auto ch = [](uint8_t b) { return static_cast<uint8_t>(std::min(255, (b * 115 + 50) / 100)); };
  return Colori(ch(c.r), ch(c.g), ch(c.b), c.a);
}

} // namespace ke::ui::anim
