// Text for the engine's text log (gLog) as the scene file's reader and writer
// print it: fmt-formatted lines with the console attributes of their kind,
// and counts with ',' thousands separators.
#pragma once

#include "km_t/TLogStream.h"

#include <cstdint>
#include <fmt/core.h>
#include <string>

namespace ke::database {

inline std::string KmSep(uint64_t v)
{
  std::string digits = std::to_string(v), out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

inline std::string KmSep(int64_t v)
{
  return v < 0 ? "-" + KmSep(uint64_t(0) - uint64_t(v)) : KmSep(uint64_t(v));
}

// Attributes: 12 errors and notes, 14 notices, 7 normal text.
template<typename... TArgs>
void KmPrint(uint16_t attr, fmt::format_string<TArgs...> format, TArgs&&... args)
{
  if (!gLog.OutputActive()) return;
  const std::string text = fmt::format(format, std::forward<TArgs>(args)...);
  gLog.SetAttr(attr) << text.c_str();
  if (attr != 7) gLog.SetAttr(7);
}

} // namespace ke::database
