// Numbers the shell reads from its options and settings. A value that is not a finite
// number is refused where it is read: one warning names the option (or setting), the
// value and what is used instead, and the caller's fallback stands. Such a value would
// otherwise pass std::clamp (NaN compares false), be stored in the user config and come
// back every run.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ke {
class CommandLine;
}

namespace ke::studio {

// The whole text as a finite number (C locale, surrounding blanks allowed); empty
// otherwise, also for an empty text.
std::optional<double> ParseFiniteNumber(std::string_view text);

// The option's value when it is a finite number. An absent option, or one given without
// a value, gives the fallback silently; any other value gives the fallback with the
// warning "{reader}: option -{option} '{value}' is not a finite number; using {fallback}{unit}".
double FiniteOption(const CommandLine& cmd, std::string_view option, double fallback, std::string_view reader,
                    std::string_view unit = "");

// A stored two-float setting that must be finite: the value, or the fallback with the
// warning "{reader}: setting {name} ({x}, {y}) is not finite; using ({fx}, {fy})".
Vec2f FiniteSetting(const Vec2f& value, const Vec2f& fallback, std::string_view name, std::string_view reader);

// A float as a pixel count: the value truncated toward zero, 0 for NaN and the nearest
// end of int32 beyond it.
int32_t ToPixels(float value);

// The option `window-size` when it names a fixed window size (both at least 1); (0, 0)
// otherwise, with the warning "Studio::InitWindow: option -window-size '{}' is not
// <width>x<height> of at least 1x1; using a resizable window at the saved size".
TVector2<int> FixedWindowSizeOption(const CommandLine& cmd);

// The standalone flags of a process from its sides and options. A client-only process
// is the standalone app when started with "standalone", a developer flavour
// "standalone-<name>" (also the variant flag) or without any connection option; a
// server-only process is a standalone server with "standalone-server" or
// "standalone-server-<name>" (variant). A process hosting both sides is never standalone.
struct StandaloneFlags {
  bool standalone = false;
  bool variant = false;
};
StandaloneFlags DecideStandaloneFlags(const CommandLine& cmd, bool clientSide, bool serverSide);

} // namespace ke::studio
