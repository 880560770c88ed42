/*
 * Rewrites text for logging and for the option store. One function copies a text URL by URL and
 * leaves out queries and fragments; the other joins arguments and quotes the values that need it.
 * Both work from their arguments alone and return a new string.
 */
#include "StudioText.h"

namespace ke::studio {

namespace {
bool IsUrlEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }
bool IsSchemeChar(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
} // namespace

std::string RedactUrlQueries(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    // The search backwards stops at i, so text already copied is not taken in twice.
    size_t schemeStart = mark;
    while (schemeStart > i && IsSchemeChar(text[schemeStart - 1])) --schemeStart;
    size_t end = mark + 3;
    while (end < text.size() && !IsUrlEnd(text[end])) ++end;
    if (schemeStart == mark) { // "://" without a scheme: not a URL
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const std::string_view url = text.substr(schemeStart, end - schemeStart);
    const size_t cut = url.find_first_of("?#");
    out.append(text.substr(i, schemeStart - i));
    if (cut == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, cut));
      out.append("?<redacted>");
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string JoinCommandLine(int argc, const char* const* argv)
{
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (!out.empty()) out.push_back(' ');
    std::string_view value = arg;
    if (!arg.empty() && arg[0] == '-') {
      // An option: its name stays bare, a value after '=' is quoted when it must be.
      const size_t eq = arg.find('=');
      if (eq == std::string_view::npos) {
        out.append(arg);
        continue;
      }
      out.append(arg.substr(0, eq + 1));
      value = arg.substr(eq + 1);
    }
    // The option --name=a b becomes --name="a b", and --name= becomes --name="", so an empty value
    // stays visible.
    const bool quote = value.empty() || value.find_first_of(" \t\n\v\f\r\"'\\") != std::string_view::npos;
    if (!quote) {
      out.append(value);
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

} // namespace ke::studio
