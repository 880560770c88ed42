/*
 * Cuts, tests and converts byte strings, keeping no state between calls. The extension functions
 * share ExtensionDot and the containment tests share TrimmedDirLength, so each pair of rules stays
 * in one place. Letters and digits are ASCII ranges only: the bytes of a multi-byte UTF-8
 * character make a name invalid, are dropped from a display name and are percent-encoded by
 * EscapeValue. The number parsers copy the view to get a terminated string, then compare the stop
 * position with the end of the copy.
 */
#include "StringUtils.h"

#include "km_t/KmStr.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <fmt/format.h>

namespace ke {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }

// Position of the extension dot, or npos when the file name has none.
size_t ExtensionDot(std::string_view path)
{
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: in "a/b.c/file" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (slash != std::string_view::npos && slash > dot) return std::string_view::npos;
  return dot;
}

int HexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lets UnescapeValue tell a character that is no hex digit from the digit 0.
  return -1;
}

size_t TrimmedDirLength(std::string_view directory)
{
  // Every trailing slash goes, so "/" and "//" give 0 just like the empty text; the two callers
  // treat that 0 differently.
  size_t n = directory.size();
  while (n > 0 && directory[n - 1] == '/') --n;
  return n;
}

} // namespace

std::string GetFileName(std::string_view path)
{
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string GetExtensionLower(std::string_view path)
{
  const size_t dot = ExtensionDot(path);
  if (dot == std::string_view::npos) return {};
  std::string ext(path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string SanitizeDisplayName(std::string_view text)
{
  std::string kept;
  for (char c : text) {
    if (IsAlnum(c) || c == ' ')
      kept.push_back(c);
    else if (c == '_')
      kept.push_back(' ');
  }
  // Spaces are collapsed in a second pass because dropping a character can bring two together: "a
  // ! b" is first kept as "a  b", then becomes "a b".
  std::string out;
  for (char c : kept) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  // One pop is enough, since the loop never writes two spaces in a row.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? std::string("New") : out;
}

namespace str {

std::string GetDirectory(std::string_view path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string GetStem(std::string_view path)
{
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = ExtensionDot(path);
  // ExtensionDot never returns a dot before the last slash, so dot - start cannot wrap. For
  // ".hidden" both are 0 and the stem is empty.
  return std::string(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
}

std::string RemoveExtension(std::string_view path)
{
  const size_t dot = ExtensionDot(path);
  return std::string(dot == std::string_view::npos ? path : path.substr(0, dot));
}

void ToForwardSlashes(std::string& text)
{
  for (char& c : text)
    if (c == '\\') c = '/';
}

bool IsPathUnder(std::string_view path, std::string_view directory, std::string& relative)
{
  const size_t n = TrimmedDirLength(directory);
  if (path.size() < n || path.substr(0, n) != directory.substr(0, n)) return false;
  if (path.size() == n) {
    relative.clear();
    return true;
  }
  // Keeps "assetsX/y" out of "assets". With n == 0 the path itself must begin with a slash: "/x/y"
  // lies under "", "x/y" does not.
  if (path[n] != '/') return false;
  relative.assign(path.substr(n + 1));
  return true;
}

bool PathStartsWith(std::string_view path, std::string_view prefix)
{
  const size_t n = TrimmedDirLength(prefix);
  // Unlike in IsPathUnder, an empty prefix matches relative paths too.
  if (n == 0) return true;
  if (path.size() < n || path.substr(0, n) != prefix.substr(0, n)) return false;
  return path.size() == n || path[n] == '/';
}

bool IsValidName(std::string_view name)
{
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ') {
      if (i > 0 && name[i - 1] == ' ') return false;
    } else if (!IsAlnum(c)) {
      return false;
    }
  }
  return true;
}

std::string EscapeValue(std::string_view text)
{
  static constexpr std::string_view kKept = "()[].,:_-+=/?#";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // '%' is not among the kept characters and becomes "%25"; otherwise UnescapeValue could not
    // restore the text.
    if (IsAlnum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // A plain char may be signed, and a byte such as 0xc3 would then give a negative index into
      // kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) continue; // fewer than two bytes follow: drop the '%'
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) continue; // only the '%' is dropped
    // "%2f" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string UrlDecode(std::string_view text) { return UnescapeValue(text); }

std::string FloatToString(float value, uint8_t decimals)
{
  std::string text = FormatNoThrow("{:.{}f}", value, decimals);
  size_t p = text.find('.');
  if (p == std::string::npos) p = text.size();
  // Works from right to left, so an insertion does not move the positions still to come:
  // "1234567.5" has p = 7 and gets commas at 4 and 1. The index is signed because p - 3 can be
  // negative.
  for (ptrdiff_t k = static_cast<ptrdiff_t>(p) - 3; k >= 1; k -= 3) {
    // For "-123.25" k is 1, and a comma there would give "-,123.25".
    if (text[static_cast<size_t>(k) - 1] == '-') break;
    text.insert(static_cast<size_t>(k), 1, ',');
  }
  return text;
}

std::vector<std::string> Split(std::string_view text, std::string_view separator, bool onlyFirst)
{
  std::vector<std::string> pieces;
  size_t pos = 0;
  // An empty separator would be found at pos again and again without advancing; the whole text
  // becomes one piece instead.
  if (!separator.empty()) {
    for (size_t found = text.find(separator, pos); found != std::string_view::npos;
         found = text.find(separator, pos)) {
      pieces.emplace_back(text.substr(pos, found - pos));
      pos = found + separator.size();
      if (onlyFirst) break;
    }
  }
  // Added even when empty, so the result has at least one piece and "a," gives "a" and "".
  pieces.emplace_back(text.substr(pos));
  return pieces;
}

bool ParseDouble(std::string_view text, double& out)
{
  const std::string copy(text); // strtod needs the terminating zero
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // pass for a new one.
  errno = 0;
  out = ::strtod_l(copy.c_str(), &end, GetCLocale());
  // ERANGE also marks an underflow, whose result (subnormal or zero) is still the
  // nearest double; only an overflow has no value.
  bool overflow = errno == ERANGE && std::fabs(out) == HUGE_VAL;
  if (overflow && end == copy.c_str() + copy.size()) {
    // The 15-digit form this code writes rounds the largest double up past the range
    // ("1.79769313486232e+308"): such a text stands for the largest double, not for an
    // overflow that would read back as nothing.
    const long double wide = ::strtold_l(copy.c_str(), nullptr, GetCLocale());
    constexpr long double kLargest = std::numeric_limits<double>::max();
    // The 15-digit form lies about 2.4e-15 above the largest double in relative terms, inside the
    // 5e-15 allowed; "1.7976931348624e+308" is about 4.7e-14 above and stays an overflow.
    if (std::fabs(wide) <= kLargest * (1.0L + 5e-15L)) {
      out = std::copysign(std::numeric_limits<double>::max(), static_cast<double>(wide));
      overflow = false;
    }
  }
  // For the empty text strtod leaves end at the start, which is also the end of the copy, hence
  // true and 0.
  return !overflow && end == copy.c_str() + copy.size();
}

bool ParseInt64(std::string_view text, int64_t& out)
{
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // Base 10 is fixed, so "0x10" stops at the 'x' with 0. Out of range, out gets the nearest
  // int64_t limit and ERANGE makes the result false.
  out = ::strtoll_l(copy.c_str(), &end, 10, GetCLocale());
  return errno != ERANGE && end == copy.c_str() + copy.size();
}

} // namespace str
} // namespace ke
