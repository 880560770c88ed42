// The parameters a plexa URL carries after its first '#': the percent-encoded body of a
// Lua table constructor holding only data (nil, booleans, numbers, strings, nested
// constructors). The reader is a parser of its own: nothing in the text is loaded, run
// or looked up, and its length and nesting depth are capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct lua_State;

namespace ke::studio {

// Decoded parameter texts longer than this are refused before parsing.
inline constexpr size_t kMaxUrlParamsBytes = 64u * 1024u;
// Nested constructors deeper than this are refused.
inline constexpr int kMaxUrlParamsDepth = 32;

// The text up to the first '#' (the whole URL without one) and the text after it.
std::string_view PlexaUrlBase(std::string_view url);
std::string_view PlexaUrlParametersRaw(std::string_view url);

// Parses body (a constructor's text without its braces) and pushes the new table onto
// L. On a parse error nothing is pushed, the stack is as before and error says what and
// where.
bool PushUrlParamsTable(lua_State* L, std::string_view body, std::string& error);

// The reader of GetPlexaURLParameters: pushes the parameters of url as a table (empty
// without '#' or for a decoded text shorter than 3 bytes); false with error set when the
// decoded text does not parse, and then nothing is pushed.
bool PushPlexaUrlParameters(lua_State* L, std::string_view url, std::string& error);

} // namespace ke::studio
