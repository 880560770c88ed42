#include "LogRedaction.h"

#include <array>

namespace ke {
namespace {

constexpr std::string_view kMask = "***";

// Names are matched after lowering and turning '-' into '_'.
constexpr std::array<std::string_view, 16> kSecretNames = {
  "connection_ticket", "ticket",        "token",        "access_token",
  "refresh_token",     "id_token",      "device_code",  "api_key",
  "apikey",            "x_internal_api_key", "password", "passwd",
  "secret",            "client_secret", "authorization", "private_key",
};
constexpr std::array<std::string_view, 6> kSecretSuffixes = {
  "_token", "_ticket", "_secret", "_password", "_api_key", "_apikey",
};

bool IsWordChar(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsValueEnd(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == ',' || c == ';' || c == '"' ||
         c == '\'' || c == '}' || c == ')' || c == ']' || c == '>';
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name lowered, with '-' as '_' and a '_' where a lower-case letter or digit
// meets an upper-case one, so "sessionToken", "session-token" and
// "SESSION_TOKEN" all read "session_token". Built from the end into a fixed
// buffer without allocating (this runs for every word of every log line);
// only the tail is kept when the name is longer, which is enough for the
// suffixes, and `whole` tells whether the exact names can match.
struct CanonicalName {
  static constexpr size_t kMax = 48;
  char buf[kMax];
  size_t begin = kMax;
  bool whole = true;

  explicit CanonicalName(std::string_view name)
  {
    for (size_t i = name.size(); i-- > 0;) {
      const char c = name[i];
      if (!Push(c == '-' ? '_' : IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c)) return;
      if (IsUpper(c) && i > 0 && IsLowerOrDigit(name[i - 1]) && !Push('_')) return;
    }
  }
  bool Push(char c)
  {
    if (begin == 0) {
      whole = false;
      return false;
    }
    buf[--begin] = c;
    return true;
  }
  std::string_view View() const { return std::string_view(buf + begin, kMax - begin); }
};

// Masks the user information of every URL ("https://user:pass@host/...")
// with "***": a password, or a token standing in as the user name.
bool MaskUrlUserInfo(std::string& text)
{
  bool changed = false;
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string::npos) {
    size_t scheme = at;
    while (scheme > 0 && (IsWordChar(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '.')) --scheme;
    const size_t start = at + 3;
    at = start;
    if (scheme == start - 3) continue; // no scheme
    size_t end = start;
    size_t userEnd = std::string::npos;
    while (end < text.size() && !IsValueEnd(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#') {
      if (text[end] == '@') userEnd = end;
      ++end;
    }
    if (userEnd == std::string::npos || userEnd == start) continue;
    text.replace(start, userEnd - start, kMask);
    at = start + kMask.size();
    changed = true;
  }
  return changed;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Masks the value starting at pos (after separators); returns the position
// behind the mask, or pos when there was no value.
size_t MaskValue(std::string& text, size_t pos)
{
  if (pos >= text.size()) return pos;
  const char quote = text[pos];
  if (quote == '"' || quote == '\'') {
    size_t end = pos + 1;
    while (end < text.size() && text[end] != quote) end += (text[end] == '\\' && end + 1 < text.size()) ? 2 : 1;
    if (end == pos + 1) return pos; // empty quoted value: nothing to hide
    text.replace(pos + 1, end - pos - 1, kMask);
    return pos + 1 + kMask.size() + 1;
  }
  size_t end = pos;
  while (end < text.size() && !IsValueEnd(text[end])) ++end;
  if (end == pos) return pos;
  const std::string_view word(text.data() + pos, end - pos);
  // "Authorization: Bearer xyz" keeps the scheme and hides the credential.
  if ((EqualsNoCase(word, "Bearer") || EqualsNoCase(word, "Basic")) && end < text.size() && IsBlank(text[end])) {
    size_t next = end;
    while (next < text.size() && IsBlank(text[next])) ++next;
    return MaskValue(text, next);
  }
  text.replace(pos, end - pos, kMask);
  return pos + kMask.size();
}

} // namespace

bool IsSecretName(std::string_view name)
{
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  if (name.size() < 5) return false; // shorter than every secret name
  const CanonicalName canonical(name);
  const std::string_view c = canonical.View();
  if (canonical.whole)
    for (std::string_view s : kSecretNames)
      if (c == s) return true;
  for (std::string_view s : kSecretSuffixes)
    if (c.size() > s.size() && c.substr(c.size() - s.size()) == s) return true;
  return false;
}

bool RedactSecrets(std::string& text)
{
  bool changed = MaskUrlUserInfo(text);
  size_t i = 0;
  while (i < text.size()) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && IsWordChar(text[i])) ++i;
    const std::string_view word(text.data() + start, i - start);
    const bool isOption = word.front() == '-';

    if (EqualsNoCase(word, "Bearer") && i < text.size() && IsBlank(text[i])) {
      size_t pos = i;
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      const size_t after = MaskValue(text, pos);
      if (after != pos) {
        changed = true;
        i = after;
      }
      continue;
    }
    if (!IsSecretName(word)) continue;

    size_t pos = i;
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) ++pos; // "name": value
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    bool separated = false;
    if (pos < text.size() && (text[pos] == '=' || text[pos] == ':')) {
      ++pos;
      separated = true;
    } else if (pos < text.size() && isOption && (pos > i || text[pos] == '"' || text[pos] == '\'')) {
      // "-name value" and -name"value" as the command line writes them; a
      // following option is not a value.
      separated = text[pos] != '-';
    }
    if (!separated) continue;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    const size_t after = MaskValue(text, pos);
    if (after != pos) {
      changed = true;
      i = after;
    }
  }
  return changed;
}

} // namespace ke
