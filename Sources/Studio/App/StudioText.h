// Text helpers of the shell.
#pragma once

#include <string>
#include <string_view>

namespace ke::studio {

// The text with the query and fragment of every URL in it ("scheme://...") replaced by
// "?<redacted>", as URLs are logged.
std::string RedactUrlQueries(std::string_view text);

// The command-line text of an argument vector (without the program name) in the form
// the option store parses back into the same words: an argument with blanks, quotes,
// backslashes or no characters is double-quoted with '"' and '\' escaped.
std::string JoinCommandLine(int argc, const char* const* argv);

} // namespace ke::studio
