/*
 * Reduces a shader text to its significant characters and hashes them, so two texts can be
 * compared by one number.
 */
#include "UIShaderText.h"

namespace ke::ui {

std::string NormalizeShaderText(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t left = n - i;
    const bool lineComment = left >= 2 && text[i] == '/' && text[i + 1] == '/';
    if (lineComment || (left >= 5 && text.compare(i, 5, "#line") == 0)) {
      const size_t feed = text.find('\n', i);
      if (feed == std::string_view::npos) return out;
      i = feed + 1;
      continue;
    }
    if (left >= 2 && text[i] == '/' && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
      continue;
    }
    const char c = text[i++];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

uint64_t Fnv1a64(std::string_view bytes) noexcept
{
  uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    // The cast keeps a byte of 128 or more from being sign-extended into the upper bits of h.
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::optional<uint64_t> StockTailDigest(std::string_view text, std::string_view anchor)
{
  // The search must run on the raw text, because the anchors contain spaces that normalising
  // removes.
  const size_t at = text.rfind(anchor);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string tail = NormalizeShaderText(text.substr(at));
  if (tail.empty()) return std::nullopt;
  return Fnv1a64(tail);
}

} // namespace ke::ui
