// The stock-text test's text functions, kept free of engine headers: the build's digest
// tool compiles this file on its own to compute the expected digests from the shipped texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ke::ui {

// The anchors the stock test cuts a text at (their last occurrence).
inline constexpr std::string_view kStockVertexAnchor = "KE_LOCATION(0) in vec2 v_position0;";
inline constexpr std::string_view kStockFragmentAnchor = "#define UI_MAX_CLIPS";

// The text without whitespace, "//" comments, "#line" lines and "/* */" comments, so that
// include expansion and reformatting do not change it. An unterminated "/*" gives "".
std::string NormalizeShaderText(std::string_view text);
// 64-bit FNV-1a.
uint64_t Fnv1a64(std::string_view bytes) noexcept;
// The digest of the normalised tail from the anchor's last occurrence; none when the text
// has no anchor or the tail normalises to nothing.
std::optional<uint64_t> StockTailDigest(std::string_view text, std::string_view anchor);

} // namespace ke::ui
