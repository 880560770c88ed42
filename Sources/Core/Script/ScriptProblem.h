// What a side says of a script that failed: the one line naming the file that the status
// and the view show, the last error the state's error handler caught in a safe call and
// the file a callback came from. Used by the scene's script components, the sides'
// Callbacks.update and the UI manager's window scripts and widget handlers.
#pragma once

#include <string>

struct lua_State;

namespace ke {

// One line naming the file, cut to a readable length.
std::string ScriptProblemLine(const std::string& file, const std::string& error);

// The last error the handler script caught in a safe call ("errHandler.lastError"),
// cleared as it is taken; empty when there is none.
std::string TakeHandledError(lua_State* L);

// The file a Lua function was loaded from (its chunk's name), for naming a callback that
// raised; empty for a C function or a value that is no function.
std::string ScriptFileOfFunction(lua_State* L, int index);

// The script file an error's text starts at ("<file>.lua:<line>:", or Lua's
// `[string "<file>.lua"]:<line>:`), the file that raised it; empty when it names none.
std::string ScriptFileOfError(const std::string& error);

} // namespace ke
