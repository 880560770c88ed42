// The engine's one UTF-8 decoder. Every reader of UTF-8 text (the UTF-16
// conversion, XML name checks, the crash report's JSON strings) decodes through
// it, so all of them refuse the same forms: a stray continuation byte or a
// 0xF8..0xFF lead, a truncated sequence, an overlong form, a surrogate code
// point (U+D800..U+DFFF) and code points above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace ke::str {

// Decodes the sequence at text[pos]: true with its code point in cp and pos
// moved past it; false for a malformed sequence (or pos at the end), with pos
// and cp unchanged. Allocates nothing, so it may run in a signal handler.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& cp) noexcept;

// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text) noexcept;

} // namespace ke::str
