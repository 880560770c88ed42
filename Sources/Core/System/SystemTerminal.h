// Program lookup on the search path and the terminal launcher of the AI session. The
// terminal gets an argument vector, never one shell string, so no folder or argument
// is ever re-read by a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ke::system {

// The full path of the first executable regular file named `program` in the folders of
// `searchPath` (':'-separated; an empty entry is the working folder); empty when none.
// A name holding '/' is not looked up: it is returned when it is executable itself.
std::string FindOnPath(std::string_view program, std::string_view searchPath);
// The same over the process's $PATH.
std::string FindOnPath(std::string_view program);

// The terminal program: $TERMINAL when set and found, else "x-terminal-emulator"; empty
// when neither is on the search path.
std::string FindTerminal();

// Opens a terminal titled `title` in `folder` running `command` (the program and its
// arguments), detached. The terminal receives: -T title --working-directory folder -e
// command...; false when no terminal is found or it cannot be started.
bool LaunchInTerminal(const std::string& title, const std::string& folder, const std::vector<std::string>& command);

} // namespace ke::system
