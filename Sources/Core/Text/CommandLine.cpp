/*
 * Splits one command line string into positional words and a map from option name to text, then
 * answers typed lookups on that map. The constructor runs Parse once; after that the options are
 * only read. The typed readers all go through FindOption, which normalises the name and notes it
 * in a set shared between copies, and UnreadOptions later reports the stored names that set does
 * not cover. Numbers are converted at each read, not at parse time, so a malformed value shows up
 * as the caller's default.
 */
#include "CommandLine.h"

#include "Core/Log/Log.h"
#include "Core/Log/LogRedaction.h"
#include "km_t/KmStr.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <mutex>
#include <ostream>
#include <unordered_set>

namespace ke {
namespace {

// These comparisons do not depend on the locale and accept any char, including the negative values
// that the <cctype> functions do not take.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Storing, looking up and declaring must all use this form, or names would not meet: "max-fps" and
// "max_fps" both become "max_fps".
std::string Normalized(std::string_view name)
{
  std::string out(name);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// Leaves p on the blank or the terminator. A quote inside a word is an ordinary character, so
// -name=a"b c" yields the value a"b.
std::string ReadWord(const char*& p)
{
  const char* start = p;
  while (*p && !IsSpace(*p)) ++p;
  return std::string(start, p);
}

// Runs a strto* conversion in the "C" locale; true when it converted at
// least one character, stopped at the end and reported no range error.
template <typename T, typename TConvert>
bool Convert(const std::string& text, T& out, TConvert convert)
{
  // errno is cleared because strto* sets it only on an error and an old ERANGE would otherwise
  // count. Empty text fails on end == begin, and "12px" fails because the end is not reached. out
  // is written even on failure, so callers pass a local.
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  out = convert(begin, &end);
  return errno != ERANGE && end != begin && *end == '\0';
}

// strto*ul takes "-1" as its largest value (a negative count read as a huge one): an
// unsigned reader refuses a minus sign after the blanks strto* skips.
bool Unsigned(const std::string& text)
{
  // Blank text passes here and is refused by Convert, which finds no digits in it.
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i == text.size() || text[i] != '-';
}

} // namespace

struct CommandLine::AskedNames {
  std::mutex mutex;
  std::unordered_set<std::string> names;
};

CommandLine::CommandLine(std::string_view commandLine, std::string_view executablePath)
  : mExecutablePath(executablePath), mText(commandLine), mAsked(std::make_shared<AskedNames>())
{
  mExecutablePath.Normalize();
  Parse();
}

// The last occurrence wins: "-a=1 -a=2" leaves 2, and a later bare "-a" replaces the value with an
// empty one.
void CommandLine::Store(std::string name, std::string value) { mOptions[std::move(name)] = std::move(value); }

bool CommandLine::ReadQuotedValue(const char*& cursor, char quote, std::string& value)
{
  // On success the cursor stands just after the closing quote. On failure it stands on the
  // terminator and value holds what was read so far, so callers must test the result before using
  // it.
  value.clear();
  while (*cursor) {
    char c = *cursor;
    if (c == quote) {
      ++cursor;
      return true;
    }
    if (c == '\\') {
      ++cursor;
      if (!*cursor) {
        KE_LOG_WARN("[CommandLine]: Unterminated escape sequence");
        return false;
      }
      c = *cursor;
      // Only the active quote and the backslash can be escaped. Other pairs keep both characters:
      // \n stays a backslash and an n, and \" inside single quotes keeps its backslash.
      if (c != quote && c != '\\') {
        KE_LOG_WARN("[CommandLine]: Unrecognized escape sequence \\{}", c);
        value.push_back('\\');
      }
    }
    value.push_back(c);
    ++cursor;
  }
  KE_LOG_WARN("[CommandLine]: Quoted option value not terminated with {}", quote);
  return false;
}

void CommandLine::Parse()
{
  const std::string text(mText.c_str()); // the text ends at its first zero byte
  const char* p = text.c_str();

  // Positional words, up to the first option.
  for (;;) {
    while (IsSpace(*p)) ++p;
    if (!*p) return;
    if (*p == '-') break;
    std::string word;
    if (IsQuote(*p)) {
      const char quote = *p++;
      // An unterminated quote has consumed the text to its end, so the word is dropped and the
      // option loop below returns at once.
      if (!ReadQuotedValue(p, quote, word)) break;
    } else {
      word = ReadWord(p);
    }
    mPositional.push_back(std::move(word));
    if (!*p) return;
  }

  // Options.
  for (;;) {
    while (*p && *p != '-') ++p;
    // Words that belong to no option are passed over here and not stored: "-a x y" gives a = x and
    // drops y.
    if (!*p) return;
    const char* dashes = "-";
    ++p;
    if (*p == '-') {
      dashes = "--";
      ++p;
    }
    // At least one dash is already consumed, so continue always makes progress. "---x" warns at
    // the third dash, then starts again from it and stores x.
    if (!(IsLetter(*p) || IsDigit(*p) || *p == '_')) {
      KE_LOG_WARN("[CommandLine]: Invalid option {}", dashes);
      continue;
    }
    const char* nameStart = p;
    while (IsLetter(*p) || IsDigit(*p) || *p == '_' || *p == '-') ++p;
    std::string name = Normalized(std::string_view(nameStart, static_cast<size_t>(p - nameStart)));
    std::string value;

    if (*p == '=') {
      ++p;
      if (IsQuote(*p)) {
        const char quote = *p++;
        // With the closing quote absent the option is not stored at all, unlike "-name=", which is
        // stored with an empty value.
        if (ReadQuotedValue(p, quote, value)) Store(std::move(name), std::move(value));
      } else if (!*p || IsSpace(*p)) {
        KE_LOG_WARN("[CommandLine]: Option {} is missing value", name);
        Store(std::move(name), {});
      } else {
        Store(std::move(name), ReadWord(p));
      }
    } else if (IsQuote(*p)) {
      const char quote = *p++;
      if (ReadQuotedValue(p, quote, value)) Store(std::move(name), std::move(value));
    } else if (!*p || IsSpace(*p)) {
      while (IsSpace(*p)) ++p;
      // A "-" after the blank starts the next option, a negative number too ("-offset -5"
      // is a flag and an option "5"): a negative value is written "-offset=-5".
      if (!*p || *p == '-') {
        // A bare option is stored as empty text: HasOption and GetOptionBool then give true, while
        // the number readers fall back to their default.
        Store(std::move(name), {});
      } else if (IsQuote(*p)) {
        const char quote = *p++;
        if (ReadQuotedValue(p, quote, value)) Store(std::move(name), std::move(value));
      } else {
        Store(std::move(name), ReadWord(p));
      }
    } else {
      // Reached when the name runs into another character, as in "-a.b": nothing is stored and the
      // scan goes on to the next dash.
      KE_LOG_WARN("[CommandLine]: Invalid option {}", name);
    }
  }
}

void CommandLine::NoteAsked(std::string name) const
{
  if (!mAsked) return; // a moved-from store
  // Lookups are const yet write to this shared set, so the lock covers readers on different
  // threads and in different copies.
  std::lock_guard lock(mAsked->mutex);
  mAsked->names.insert(std::move(name));
}

void CommandLine::DeclareOptions(std::initializer_list<std::string_view> names) const
{
  // Normalising changes only '-', so a trailing '*' survives for UnreadOptions to recognise.
  for (std::string_view name : names) NoteAsked(Normalized(name));
}

std::vector<std::string> CommandLine::UnreadOptions() const
{
  std::vector<std::string> out;
  if (!mAsked) return out;
  {
    std::lock_guard lock(mAsked->mutex);
    // The views point into strings of the shared set, so they must not be used after the lock is
    // released at the end of this block.
    std::vector<std::string_view> families;
    for (const std::string& name : mAsked->names)
      if (!name.empty() && name.back() == '*') families.push_back(std::string_view(name).substr(0, name.size() - 1));
    for (const auto& option : mOptions) {
      const std::string& name = option.first;
      if (mAsked->names.contains(name)) continue;
      // A family member: the family's name followed by its number.
      const bool member = std::any_of(families.begin(), families.end(), [&](std::string_view family) {
        // With "add_prefab*" declared, "add_prefab12" is covered, but "add_prefab" has no number
        // and "add_prefab_x" has characters that are not digits.
        return name.size() > family.size() && name.starts_with(family) &&
               std::all_of(name.begin() + static_cast<ptrdiff_t>(family.size()), name.end(), IsDigit);
      });
      if (!member) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::string* CommandLine::FindOption(std::string_view name) const
{
  std::string key = Normalized(name);
  auto it = mOptions.find(key);
  // The key is moved away here, so the lookup has to come first. A name is noted even when the
  // option is absent. The returned pointer refers into mOptions and lasts only as long as this
  // store.
  NoteAsked(std::move(key));
  return it == mOptions.end() ? nullptr : &it->second;
}

FilePath CommandLine::GetPathOption(std::string_view name, const FilePath& defaultValue) const
{
  const std::string* value = FindOption(name);
  if (!value) return defaultValue;
  // Only an absent option gives the default; a bare one gives a path built from empty text.
  FilePath path(*value);
  path.Normalize();
  return path;
}

std::string CommandLine::GetOption(std::string_view name, std::string_view defaultValue) const
{
  const std::string* value = FindOption(name);
  return value ? *value : std::string(defaultValue);
}

int32_t CommandLine::GetOptionInt(std::string_view name, int32_t defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  long v = 0;
  // long is 64-bit here: the 32-bit range is checked on top.
  if (!Convert(*text, v, [](const char* s, char** e) { return strtol_l(s, e, 10, str::GetCLocale()); }) ||
      v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return defaultValue;
  // The cast loses nothing after the range check: "2147483648" fits long but has already given the
  // default.
  return static_cast<int32_t>(v);
}

uint32_t CommandLine::GetOptionUInt(std::string_view name, uint32_t defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  unsigned long v = 0;
  // A minus sign is refused first (Unsigned).
  if (!Unsigned(*text) ||
      !Convert(*text, v, [](const char* s, char** e) { return strtoul_l(s, e, 10, str::GetCLocale()); }) ||
      v > std::numeric_limits<uint32_t>::max())
    return defaultValue;
  return static_cast<uint32_t>(v);
}

int64_t CommandLine::GetOptionInt64(std::string_view name, int64_t defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  long long v = 0;
  if (!Convert(*text, v, [](const char* s, char** e) { return strtoll_l(s, e, 10, str::GetCLocale()); }))
    return defaultValue;
  // No further range check is needed, since strtoll reports overflow of this type as ERANGE.
  return v;
}

uint64_t CommandLine::GetOptionUInt64(std::string_view name, uint64_t defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  unsigned long long v = 0;
  // The sign test has to precede the conversion: "-1" would become 18446744073709551615, a valid
  // value of this type that no later range check could tell apart.
  if (!Unsigned(*text) ||
      !Convert(*text, v, [](const char* s, char** e) { return strtoull_l(s, e, 10, str::GetCLocale()); }))
    return defaultValue;
  return v;
}

float CommandLine::GetOptionFloat(std::string_view name, float defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  float v = 0;
  // "nan" and "inf" convert, yet no reader can use them (NaN passes every clamp).
  if (!Convert(*text, v, [](const char* s, char** e) { return strtof_l(s, e, str::GetCLocale()); }) ||
      !std::isfinite(v))
    return defaultValue;
  return v;
}

double CommandLine::GetOptionDouble(std::string_view name, double defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  double v = 0;
  if (!Convert(*text, v, [](const char* s, char** e) { return strtod_l(s, e, str::GetCLocale()); }) ||
      !std::isfinite(v))
    return defaultValue;
  return v;
}

bool CommandLine::GetOptionBool(std::string_view name, bool defaultValue) const
{
  const std::string* text = FindOption(name);
  if (!text) return defaultValue;
  // Only a is lowered, and only its ASCII letters, so b must be given in lower case.
  auto equalsNoCase = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return !(equalsNoCase(*text, "false") || equalsNoCase(*text, "no") || *text == "0");
}

bool CommandLine::ScanFloats(std::string_view name, int count, float* out) const
{
  const std::string* text = FindOption(name);
  if (!text) return false;
  // The index is the component count, so count must be 1 to 4; the pattern table and v have no
  // room for more.
  static const char* const kPatterns[] = {"", "%f", "%f,%f", "%f,%f,%f", "%f,%f,%f,%f"};
  // sscanf follows the thread's locale: scan in "C" so ',' is never a decimal mark.
  const locale_t previous = ::uselocale(str::GetCLocale());
  float v[4] = {};
  // sscanf ignores the surplus pointers. Empty text gives EOF, which never equals count. Text
  // after the last component is ignored, so "1,2,3" read with count 2 gives 1 and 2.
  const int read = std::sscanf(text->c_str(), kPatterns[count], &v[0], &v[1], &v[2], &v[3]);
  ::uselocale(previous);
  // out is written only after every component has passed, so the caller's array is untouched on
  // failure.
  if (read != count || !std::all_of(v, v + count, [](float f) { return std::isfinite(f); })) return false;
  std::copy(v, v + count, out);
  return true;
}

} // namespace ke

namespace ke {

std::string CommandLine::ToText() const
{
  std::string text;
  for (const auto& [name, value] : mOptions) {
    text += "{ \"";
    text += name;
    text += "\", \"";
    // Both branches are views, so the conditional has one type and the value is not copied first.
    text += IsSecretName(name) ? std::string_view("***") : std::string_view(value);
    text += "\" }\n";
  }
  return text;
}

CommandLine CommandLine::WithoutSecrets() const
{
  CommandLine copy(*this);
  std::erase_if(copy.mOptions, [](const auto& option) { return IsSecretName(option.first); });
  // The raw text repeats what the map held, so erasing the options alone would leave their values
  // readable through GetCommandLineText.
  RedactSecrets(copy.mText);
  return copy;
}

std::ostream& operator<<(std::ostream& out, const CommandLine& commandLine)
{
  // Printing goes through ToText, so streamed output masks the same values.
  return out << commandLine.ToText();
}

} // namespace ke
