// The script failure line and the error handler's last caught error.
#include "Core/Script/ScriptProblem.h"

#include <lua.hpp>

#include <string_view>

namespace ke {

std::string ScriptProblemLine(const std::string& file, const std::string& error)
{
  // Lua names a chunk loaded from text `[string "<file>"]`, a traceback follows a load
  // error, and an error raised without a position names no file.
  constexpr size_t kMaxLine = 300; // a script chooses its error's text; the status stays readable
  std::string line = error.substr(0, error.find('\n'));
  const std::string wrapped = "[string \"" + file + "\"]";
  if (line.compare(0, wrapped.size(), wrapped) == 0) line = file + line.substr(wrapped.size());
  else if (line.compare(0, file.size(), file) != 0) line = file + ": " + line;
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine) + "...";
  return line;
}

std::string TakeHandledError(lua_State* L)
{
  // Raw access: a script may have given the table a metatable, whose errors must not
  // escape here. Taken around every script callback of a frame: nothing is written back
  // while there is nothing to take.
  if (!lua_checkstack(L, 3)) return {};
  const int top = lua_gettop(L);
  std::string out;
  if (lua_getglobal(L, "errHandler") == LUA_TTABLE) {
    lua_pushliteral(L, "lastError");
    const int kind = lua_rawget(L, -2);
    if (kind == LUA_TSTRING) {
      size_t n = 0;
      const char* text = lua_tolstring(L, -1, &n);
      out.assign(text, n);
    }
    lua_pop(L, 1);
    if (kind != LUA_TNIL) {
      lua_pushliteral(L, "lastError");
      lua_pushnil(L);
      lua_rawset(L, -3);
    }
  }
  lua_settop(L, top);
  return out;
}

std::string ScriptFileOfFunction(lua_State* L, int index)
{
  if (lua_type(L, index) != LUA_TFUNCTION || !lua_checkstack(L, 2)) return {};
  lua_pushvalue(L, index);
  lua_Debug ar{};
  if (!lua_getinfo(L, ">S", &ar) || !ar.source || (ar.what && ar.what[0] == 'C')) return {};
  // Our chunks are named after their file as plain text; "@" and "=" names are Lua's own forms.
  std::string file(ar.source, ar.srclen);
  if (!file.empty() && (file[0] == '@' || file[0] == '=')) file.erase(0, 1);
  return file;
}

std::string ScriptFileOfError(const std::string& error)
{
  const std::string line = error.substr(0, error.find('\n'));
  std::string file;
  size_t after = 0;
  constexpr std::string_view kOpen = "[string \"";
  if (line.compare(0, kOpen.size(), kOpen) == 0) {
    const size_t close = line.find("\"]", kOpen.size());
    if (close == std::string::npos) return {};
    file = line.substr(kOpen.size(), close - kOpen.size());
    after = close + 2;
  } else {
    // The first ":<digits>:" ends the position; a message of its own has none there.
    for (size_t colon = line.find(':'); colon != std::string::npos; colon = line.find(':', colon + 1)) {
      size_t digits = colon + 1;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits > colon + 1 && digits < line.size() && line[digits] == ':') {
        file = line.substr(0, colon);
        after = colon;
        break;
      }
    }
  }
  if (after >= line.size() || line[after] != ':') return {};
  // Only a script's own file: a message that merely holds a colon and a number names none.
  if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".lua") != 0) return {};
  return file;
}

} // namespace ke
