/*
 * Turns option texts and stored settings into finite numbers, pixel counts, a window size and the
 * standalone flags. Input that cannot be used is replaced by a fallback or a limit value, so
 * callers get a usable result without an error path. FiniteOption relies on ParseFiniteNumber for
 * its check, while the window size is parsed by SystemWindow. Nothing is kept between calls, so
 * they may come in any order.
 */
#include "StudioOptions.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Core/Text/StringUtils.h"
#include "Core/UI/SystemWindow.h"
#include "km_t/KmStr.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace ke::studio {

std::optional<double> ParseFiniteNumber(std::string_view text)
{
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double value = 0;
  // The finite check is separate because a text can parse as a double and still be infinite or
  // NaN.
  if (text.empty() || !str::ParseDouble(text, value) || !std::isfinite(value)) return std::nullopt;
  return value;
}

double FiniteOption(const CommandLine& cmd, std::string_view option, double fallback, std::string_view reader,
                    std::string_view unit)
{
  const std::string* text = cmd.FindOption(option);
  if (!text || text->empty()) return fallback;
  if (const std::optional<double> value = ParseFiniteNumber(*text)) return *value;
  KE_LOG_WARN("{}: option -{} '{}' is not a finite number; using {}{}", reader, option, *text, fallback, unit);
  return fallback;
}

Vec2f FiniteSetting(const Vec2f& value, const Vec2f& fallback, std::string_view name, std::string_view reader)
{
  // The pair is kept or replaced as a whole: one bad component also discards the good one.
  if (std::isfinite(value.x) && std::isfinite(value.y)) return value;
  KE_LOG_WARN("{}: setting {} ({}, {}) is not finite; using ({}, {})", reader, name, value.x, value.y, fallback.x,
              fallback.y);
  return fallback;
}

int32_t ToPixels(float value)
{
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483520.0f) return std::numeric_limits<int32_t>::max(); // the largest float below 2^31
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

TVector2<int> FixedWindowSizeOption(const CommandLine& cmd)
{
  const std::string* text = cmd.FindOption("window-size");
  if (!text) return {0, 0};
  const TVector2<int> size = SystemWindow::ParseWindowSizeOption(*text);
  if (size.x >= 1 && size.y >= 1) return size;
  KE_LOG_WARN("Studio::InitWindow: option -window-size '{}' is not <width>x<height> of at least 1x1; using a "
              "resizable window at the saved size",
              *text);
  return {0, 0};
}

StandaloneFlags DecideStandaloneFlags(const CommandLine& cmd, bool clientSide, bool serverSide)
{
  // The developer flavours; the server side reads the same names after "standalone-server-".
  static constexpr const char* kFlavours[] = {"dev", "lite", "max"};
  StandaloneFlags flags;
  // Covers a process with both sides and one with neither; both flags stay false.
  if (clientSide == serverSide) return flags;
  const std::string prefix = clientSide ? "standalone-" : "standalone-server-";
  for (const char* flavour : kFlavours)
    if (cmd.HasOption(prefix + flavour)) flags.standalone = flags.variant = true;
  if (serverSide) {
    flags.standalone = flags.standalone || cmd.HasOption("standalone-server");
    return flags;
  }
  if (cmd.HasOption("standalone")) flags.standalone = true;
  bool connectionOption = false;
  for (const char* option :
       {"server-ip", "server-port", "server_url", "plexa-url", "platform-url", "connection_ticket"})
    connectionOption = connectionOption || cmd.HasOption(option);
  // Connection options only withhold this default, they do not cancel an explicit choice: a client
  // with "server-ip" alone is not standalone, but with "standalone-dev" added both flags are true.
  if (!connectionOption) flags.standalone = true;
  return flags;
}

} // namespace ke::studio
