// String and path helpers of the engine library: UTF-8 <-> UTF-16 conversion
// for the platform interfaces (thread names, process launch, file watchers),
// '/'-joined paths, the process-wide "C" locale for the number parsers, Base64
// decoding and fmt formatting that never throws.
//
// UTF-16 text is held as std::u16string: wchar_t is 32-bit on Linux, so the
// conversions are our own rather than the standard facet.
#pragma once

#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace ke::str {

// Throw std::range_error "bad conversion" on malformed input (bad or
// truncated UTF-8, overlong forms, surrogate code points, code points above
// U+10FFFF; unpaired surrogates on the UTF-16 side). Code points above U+FFFF
// become surrogate pairs.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// a + "/" + b, without doubling a trailing '/' of a; b is taken as it is.
std::string JoinPath(std::string_view a, std::string_view b);

// The "C" locale for all categories, created once on first use and kept for
// the life of the process; safe to call first from several threads.
locale_t GetCLocale();

// Standard Base64; decoding stops at '=' or at the first character outside
// the alphabet, and a trailing partial group yields what it fully encodes.
std::vector<uint8_t> Base64Decode(std::string_view text);

// Formatting with a run-time format string; "" when the format or an argument
// does not fit instead of an exception.
std::string VFormatNoThrow(fmt::string_view format, fmt::format_args args) noexcept;

template <typename... TArgs>
std::string FormatNoThrow(fmt::string_view format, const TArgs&... args) noexcept
{
  return VFormatNoThrow(format, fmt::make_format_args(args...));
}

} // namespace ke::str
