/*
 * Converts text between UTF-8 and UTF-16, joins paths, decodes Base64 and formats strings. The two
 * conversions treat malformed text as an error and throw, while Base64 decoding simply stops and
 * formatting falls back to an empty string.
 */
#include "KmStr.h"
#include "KmUtf8.h"

#include <cctype>
#include <stdexcept>

namespace ke::str {

namespace {

[[noreturn]] void BadConversion() { throw std::range_error("bad conversion"); }

} // namespace

std::u16string Utf8ToWide(std::string_view text)
{
  std::u16string out;
  // Enough for any input: one to three bytes make one unit and four bytes make two.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    if (!DecodeUtf8(text, pos, cp)) BadConversion();
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600 here; its top bits 0x3D give 0xD83D and its low ten bits 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is valid only with a low one right after it; both are consumed together, so
    // a low surrogate met on its own below is an error.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) BadConversion();
      const char32_t lo = text[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) BadConversion();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      BadConversion();
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b)
{
  // An empty side adds no separator. A leading '/' in b is not merged: "a" and "/b" give "a//b".
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

locale_t GetCLocale()
{
  static const locale_t sLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return sLocale;
}

std::vector<uint8_t> Base64Decode(std::string_view text)
{
  static const std::string sAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint8_t group[4];
  int count = 0;
  // Packs four 6-bit values into three bytes and appends the first few: "TWFu" is 19, 22, 5, 46
  // and yields 77, 97, 110, which is "Man".
  auto emit = [&out, &group](int bytes) {
    const uint8_t b[3] = {static_cast<uint8_t>((group[0] << 2) + ((group[1] >> 4) & 3)),
                          static_cast<uint8_t>(((group[1] & 15) << 4) + ((group[2] >> 2) & 15)),
                          static_cast<uint8_t>(((group[2] & 3) << 6) + group[3])};
    out.insert(out.end(), b, b + bytes);
  };
  for (const char ch : text) {
    if (ch == '=' || !(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/')) break;
    const size_t index = sAlphabet.find(ch);
    // isalnum may accept locale letters outside the alphabet: they end the text too.
    if (index == std::string::npos) break;
    group[count++] = static_cast<uint8_t>(index);
    if (count == 4) {
      emit(3);
      count = 0;
    }
  }
  // Missing values count as zero and one byte fewer than the characters left is kept: "TQ" yields
  // the single byte "M", and one leftover character yields nothing.
  if (count > 0) {
    for (int i = count; i < 4; ++i) group[i] = 0;
    emit(count - 1);
  }
  return out;
}

std::string VFormatNoThrow(fmt::string_view format, fmt::format_args args) noexcept
{
  // An exception leaving a noexcept function would end the process. The caller cannot tell a
  // failure from a format that really produces an empty string.
  try {
    return fmt::vformat(format, args);
  } catch (...) {
    return std::string();
  }
}

} // namespace ke::str
