// The plexa URL parameter reader: a recursive descent over the data subset of Lua's
// table constructor, building the table directly on the Lua stack. Numerals go through
// Lua's own numeral conversion and strings follow Lua's quoting and escapes, so a text
// Lua would read as data reads the same here; anything that would need evaluation
// (names on their own, calls, operators, long brackets, comments) is a parse error.
#include "ClientUrlParams.h"

#include "Core/Text/StringUtils.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>

namespace ke::studio {

// Only the first '#' splits the URL: "a#b#c" gives the base "a" and the parameters "b#c". Both
// functions return views into url, so its text must outlive them.
std::string_view PlexaUrlBase(std::string_view url)
{
  const size_t hash = url.find('#');
  return hash == std::string_view::npos ? url : url.substr(0, hash);
}

std::string_view PlexaUrlParametersRaw(std::string_view url)
{
  const size_t hash = url.find('#');
  return hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsXDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
// Needs a character IsXDigit accepts. Setting bit 0x20 folds upper case to lower: 'F' becomes 'f',
// and 'f' - 'a' + 10 is 15.
int XValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Lets Field tell a key from a keyword: "end = 1" is no keyed field, as in Lua.
bool IsReserved(std::string_view w)
{
  static constexpr std::string_view kWords[] = {"and",   "break", "do",  "else", "elseif", "end",   "false",
                                                "for",   "function", "goto", "if", "in",     "local", "nil",
                                                "not",   "or",    "repeat", "return", "then", "true", "until",
                                                "while"};
  for (std::string_view k : kWords)
    if (k == w) return true;
  return false;
}

// A cursor, mPos, moves over mText while values go onto the Lua stack. A parsing method that
// succeeds leaves exactly its one value there; one that fails may leave partial values, which
// PushUrlParamsTable drops.
class Parser {
public:
  Parser(lua_State* L, std::string_view text) : mL(L), mText(text) {}

  // The table of the whole text on the stack, or false with mError set.
  bool ParseBody()
  {
    if (!Table(0, true)) return false;
    SkipSpace();
    if (mPos < mText.size()) return Fail("unexpected symbol");
    return true;
  }

  std::string TakeError() { return std::move(mError); }

private:
  bool Fail(const char* what)
  {
    // The first failure is the one reported. The position counts from 1, in the text as the parser
    // got it.
    if (mError.empty()) {
      mError = "plexa URL parameters: ";
      mError += what;
      mError += " at byte " + std::to_string(mPos + 1);
    }
    return false;
  }

  bool AtEnd() const { return mPos >= mText.size(); }
  // Past the end this gives '\0', so lookahead needs no bounds check. A zero byte in the text
  // looks the same, so the end itself is tested with AtEnd.
  char Peek(size_t ahead = 0) const { return mPos + ahead < mText.size() ? mText[mPos + ahead] : '\0'; }

  void SkipSpace()
  {
    while (!AtEnd() && IsSpace(mText[mPos])) ++mPos;
  }

  // The fields up to '}' (or the end of the text for the outer body) into a new table.
  bool Table(int depth, bool outer)
  {
    // The outer body is depth 0, so it may hold 31 further levels. The cap also bounds the
    // recursion through Field and Value.
    if (depth >= kMaxUrlParamsDepth) return Fail("tables nested too deeply");
    // Four slots cover the table, a key, its value and the one copy or lookup result pushed on
    // top. Each nested table reserves its own four.
    if (!lua_checkstack(mL, 4)) return Fail("not enough Lua stack");
    lua_createtable(mL, 0, 0);
    lua_Integer next = 1;
    for (;;) {
      SkipSpace();
      // Reached again after a separator, so a trailing one is accepted: "a=1," ends here.
      if (outer ? AtEnd() : Peek() == '}') break;
      if (AtEnd()) return Fail("'}' expected");
      if (!Field(depth, next)) return false;
      SkipSpace();
      if (Peek() == ',' || Peek() == ';') {
        ++mPos;
        continue;
      }
      if (outer ? AtEnd() : Peek() == '}') break;
      return Fail(outer ? "',' or ';' expected" : "'}' expected");
    }
    if (!outer) ++mPos; // '}'
    return true;
  }

  // One field into the table on the top of the stack.
  bool Field(int depth, lua_Integer& next)
  {
    const char c = Peek();
    // "[[" and "[=" open long brackets in Lua. They fall through to Value, which refuses them.
    if (c == '[' && Peek(1) != '[' && Peek(1) != '=') {
      ++mPos;
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (Peek() != ']') return Fail("']' expected");
      ++mPos;
      SkipSpace();
      // "==" is an operator, not the '=' of a field.
      if (Peek() != '=' || Peek(1) == '=') return Fail("'=' expected");
      ++mPos;
      SkipSpace();
      if (!Value(depth)) return false;
      return SetKeyed(next);
    }
    if (IsNameStart(c)) {
      const size_t start = mPos;
      while (!AtEnd() && IsNameChar(mText[mPos])) ++mPos;
      const std::string_view name = mText.substr(start, mPos - start);
      if (!IsReserved(name)) {
        SkipSpace();
        if (Peek() != '=' || Peek(1) == '=') {
          // Moves back so that the error points at the name's first byte rather than past it.
          mPos = start;
          return Fail("a name is not a value");
        }
        ++mPos;
        SkipSpace();
        // The key goes on before the value, the order SetKeyed expects.
        lua_pushlstring(mL, name.data(), name.size());
        if (!Value(depth)) return false;
        return SetKeyed(next);
      }
      mPos = start; // nil, true, false: a positional value
    }
    if (!Value(depth)) return false;
    // Lua stores positional values after the keyed ones, so a key set both ways
    // would read differently here: such a text is refused.
    if (lua_rawgeti(mL, -2, next) != LUA_TNIL) return Fail("a key is set twice");
    // Drops the nil the lookup pushed, which puts the value back on top and the table at -2 for
    // lua_seti.
    lua_pop(mL, 1);
    lua_seti(mL, -2, next);
    // A positional nil uses up its index too: "nil, 5" stores 5 at index 2.
    ++next;
    return true;
  }

  // Table at -3, key at -2, value at -1; positional values so far 1 .. next - 1.
  bool SetKeyed(lua_Integer next)
  {
    // lua_rawset raises a Lua error for a nil or NaN key, so both are turned into parse errors
    // first.
    if (lua_isnil(mL, -2)) return Fail("table index is nil");
    if (lua_type(mL, -2) == LUA_TNUMBER && !lua_isinteger(mL, -2) && std::isnan(lua_tonumber(mL, -2)))
      return Fail("table index is NaN");
    int isInteger = 0;
    // A float with an integral value counts as that integer, so [2.0] collides with the second
    // positional value. The type test keeps out the string "2", which lua_tointegerx would convert
    // as well.
    const lua_Integer index = lua_type(mL, -2) == LUA_TNUMBER ? lua_tointegerx(mL, -2, &isInteger) : 0;
    // The lookup below cannot see a positional nil. In "nil, [1]=5" index 1 is still empty, and
    // only this range test finds the clash.
    if (isInteger && index >= 1 && index < next) return Fail("a key is set twice");
    // lua_rawget replaces the key it is given, so it gets a copy. With the copy pushed, the table
    // is at -4.
    lua_pushvalue(mL, -2);
    if (lua_rawget(mL, -4) != LUA_TNIL) return Fail("a key is set twice");
    lua_pop(mL, 1);
    lua_rawset(mL, -3);
    return true;
  }

  // Pushes one value on success. It skips no leading space, so callers do that first.
  bool Value(int depth)
  {
    const char c = Peek();
    if (c == '{') {
      ++mPos;
      return Table(depth + 1, false);
    }
    if (c == '"' || c == '\'') return String(c);
    // "--" starts a Lua comment and is left to fail below.
    if (c == '-' && Peek(1) != '-') {
      ++mPos;
      SkipSpace();
      if (!IsDigit(Peek()) && !(Peek() == '.' && IsDigit(Peek(1)))) return Fail("a number expected after '-'");
      if (!Number()) return false;
      // Negating through Lua keeps its number types: 9223372036854775808 is too large for a 64-bit
      // integer and reads as a float, so its negative is a float too.
      lua_arith(mL, LUA_OPUNM);
      return true;
    }
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) return Number();
    if (IsNameStart(c)) {
      const size_t start = mPos;
      while (!AtEnd() && IsNameChar(mText[mPos])) ++mPos;
      const std::string_view word = mText.substr(start, mPos - start);
      if (word == "nil") lua_pushnil(mL);
      else if (word == "true") lua_pushboolean(mL, 1);
      else if (word == "false") lua_pushboolean(mL, 0);
      else {
        mPos = start;
        return Fail("a name is not a value");
      }
      return true;
    }
    if (AtEnd()) return Fail("a value expected");
    return Fail("unexpected symbol");
  }

  // Lua's numeral scan: the digits, '.', and exponent marks with their sign; a letter
  // touching the numeral makes it malformed.
  bool Number()
  {
    const size_t start = mPos;
    const bool hex = Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X');
    // In a hexadecimal numeral 'e' is a digit, so the exponent mark is 'p': "0x1p4" is 16.0.
    const char e1 = hex ? 'p' : 'e', e2 = hex ? 'P' : 'E';
    if (hex) mPos += 2;
    // The scan is deliberately loose and takes several dots or hex digits in a decimal numeral;
    // the conversion below decides what is valid.
    for (;;) {
      const char c = Peek();
      if (c == e1 || c == e2) {
        ++mPos;
        if (Peek() == '+' || Peek() == '-') ++mPos;
      } else if (IsXDigit(c) || c == '.') {
        ++mPos;
      } else {
        break;
      }
    }
    while (IsNameChar(Peek())) ++mPos;
    const std::string token(mText.substr(start, mPos - start));
    // The conversion returns the length including the terminating zero, or 0 on failure. For "3x"
    // that is 0 against 3, so it is malformed rather than a 3 with a stray name after it.
    if (lua_stringtonumber(mL, token.c_str()) != token.size() + 1) {
      mPos = start;
      return Fail("malformed number");
    }
    return true;
  }

  // Fills bytes from the back, six bits at a time, until the rest fits the first byte; mfb is the
  // largest value that byte can still hold. For 0x20AC it writes AC, then 82, and the remaining 2
  // gives E2: the bytes E2 82 AC.
  void AppendUtf8(uint32_t x)
  {
    // Lua's extended form: up to six bytes for values below 2^31.
    if (x < 0x80) {
      mBuffer.push_back(static_cast<char>(x));
      return;
    }
    char bytes[8];
    int n = 1;
    uint32_t mfb = 0x3f;
    do {
      bytes[8 - n++] = static_cast<char>(0x80 | (x & 0x3f));
      x >>= 6;
      mfb >>= 1;
    } while (x > mfb);
    bytes[8 - n] = static_cast<char>((~mfb << 1) | x);
    mBuffer.append(bytes + 8 - n, static_cast<size_t>(n));
  }

  bool String(char quote)
  {
    ++mPos;
    // The buffer is shared by all strings of the text, which works because strings do not nest.
    mBuffer.clear();
    for (;;) {
      if (AtEnd()) return Fail("unfinished string");
      const char c = mText[mPos];
      if (c == quote) {
        ++mPos;
        break;
      }
      if (c == '\n' || c == '\r') return Fail("unfinished string");
      if (c != '\\') {
        mBuffer.push_back(c);
        ++mPos;
        continue;
      }
      ++mPos;
      if (AtEnd()) return Fail("unfinished string");
      const char e = mText[mPos];
      switch (e) {
      case 'a': mBuffer.push_back('\a'); ++mPos; break;
      case 'b': mBuffer.push_back('\b'); ++mPos; break;
      case 'f': mBuffer.push_back('\f'); ++mPos; break;
      case 'n': mBuffer.push_back('\n'); ++mPos; break;
      case 'r': mBuffer.push_back('\r'); ++mPos; break;
      case 't': mBuffer.push_back('\t'); ++mPos; break;
      case 'v': mBuffer.push_back('\v'); ++mPos; break;
      case '\\': case '"': case '\'': mBuffer.push_back(e); ++mPos; break;
      case '\n': case '\r': {
        // A line break, "\r\n" and "\n\r" counting as one.
        ++mPos;
        if ((Peek() == '\n' || Peek() == '\r') && Peek() != e) ++mPos;
        mBuffer.push_back('\n');
        break;
      }
      case 'x': {
        // The cursor is still on the 'x', so the digits are one and two ahead: "\x4a" is 4 * 16 +
        // 10 = 74, 'J'.
        if (!IsXDigit(Peek(1)) || !IsXDigit(Peek(2))) return Fail("hexadecimal digit expected");
        mBuffer.push_back(static_cast<char>(XValue(Peek(1)) * 16 + XValue(Peek(2))));
        mPos += 3;
        break;
      }
      case 'z': {
        ++mPos;
        SkipSpace();
        break;
      }
      case 'u': {
        if (Peek(1) != '{') return Fail("missing '{' in \\u{xxxx}");
        mPos += 2;
        if (!IsXDigit(Peek())) return Fail("hexadecimal digit expected");
        uint32_t x = 0;
        while (IsXDigit(Peek())) {
          // Tested before the multiplication: the largest x let through, 0x07FFFFFF, becomes at
          // most 0x7FFFFFFF, so x cannot overflow.
          if (x >= (0x80000000u >> 4)) return Fail("UTF-8 value too large");
          x = x * 16 + static_cast<uint32_t>(XValue(Peek()));
          ++mPos;
        }
        if (Peek() != '}') return Fail("missing '}' in \\u{xxxx}");
        ++mPos;
        AppendUtf8(x);
        break;
      }
      default: {
        if (!IsDigit(e)) return Fail("invalid escape sequence");
        int v = 0;
        // Takes at most three digits, so "\0651" is 'A' followed by the character '1'.
        for (int i = 0; i < 3 && IsDigit(Peek()); ++i) {
          v = v * 10 + (Peek() - '0');
          ++mPos;
        }
        if (v > 255) return Fail("decimal escape too large");
        mBuffer.push_back(static_cast<char>(v));
        break;
      }
      }
    }
    // The explicit length keeps zero bytes, which "\0" can produce.
    lua_pushlstring(mL, mBuffer.data(), mBuffer.size());
    return true;
  }

  lua_State* mL;
  std::string_view mText;
  size_t mPos = 0;
  std::string mError;
  std::string mBuffer;
};

} // namespace

bool PushUrlParamsTable(lua_State* L, std::string_view body, std::string& error)
{
  if (body.size() > kMaxUrlParamsBytes) {
    error = "plexa URL parameters: the text is longer than " + std::to_string(kMaxUrlParamsBytes) + " bytes";
    return false;
  }
  const int top = lua_gettop(L);
  Parser parser(L, body);
  if (!parser.ParseBody()) {
    // Drops whatever a failure at any depth left behind, restoring the caller's stack.
    lua_settop(L, top);
    error = parser.TakeError();
    return false;
  }
  // The outer table is the first value pushed; everything above it was consumed.
  lua_settop(L, top + 1);
  return true;
}

bool PushPlexaUrlParameters(lua_State* L, std::string_view url, std::string& error)
{
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) {
    lua_createtable(L, 0, 0);
    return true;
  }
  // The split comes before decoding, so an encoded "%23" never counts as the '#'. The length tests
  // here and in PushUrlParamsTable see decoded bytes.
  const std::string decoded = str::UrlDecode(url.substr(hash + 1));
  if (decoded.size() < 3) {
    lua_createtable(L, 0, 0);
    return true;
  }
  // The parser only views decoded, which lives until this call returns; lua_pushlstring copies, so
  // the table does not depend on it.
  return PushUrlParamsTable(L, decoded, error);
}

} // namespace ke::studio
