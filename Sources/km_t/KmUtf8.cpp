/*
 * Decodes one sequence by taking length and payload bits from the lead byte, folding in
 * continuation bytes and checking the finished value; validation repeats this to the end of the
 * text.
 */
#include "KmUtf8.h"

namespace ke::str {

bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& cp) noexcept
{
  if (pos >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  }
  size_t more;
  char32_t value;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    more = 1, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3, value = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // pos is below the size here, so the subtraction cannot wrap.
  if (text.size() - pos - 1 < more) return false;
  for (size_t k = 1; k <= more; ++k) {
    const auto c = static_cast<unsigned char>(text[pos + k]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  pos += 1 + more;
  return true;
}

bool IsValidUtf8(std::string_view text) noexcept
{
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size())
    if (!DecodeUtf8(text, pos, cp)) return false;
  return true;
}

} // namespace ke::str
