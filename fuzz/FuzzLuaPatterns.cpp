// The step-counted pattern functions against Lua's own: the input is a subject and a
// pattern (split at the first NUL after byte 0), and byte 0 picks find, match, gmatch or
// gsub and the start position. Both must agree on the results or on the error text, or
// ours must stop with its step budget.
#include "FuzzCommon.h"

#include "Core/Script/LuaPatterns.h"

#include <lua.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace {

// A result or an error: kept apart, since a result string may read like an error text.
struct Outcome {
  bool failed = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(lua_State* L, const char* code)
{
  // One chunk name for both sides: errors carry the caller's position.
  Outcome outcome;
  if (luaL_loadbufferx(L, code, std::strlen(code), "=call", "t") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    outcome.failed = true;
    outcome.text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
  } else {
    outcome.text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  }
  lua_settop(L, 0);
  return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = text.find('\0');
  if (split == std::string::npos) return 0;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (const auto& [name, fn] : {std::pair<const char*, lua_CFunction>{"lfind", &ke::lb::LimitedStringFind},
                                 {"lmatch", &ke::lb::LimitedStringMatch},
                                 {"lgmatch", &ke::lb::LimitedStringGmatch},
                                 {"lgsub", &ke::lb::LimitedStringGsub}}) {
    lua_pushinteger(L, 200000);
    lua_pushcclosure(L, fn, 1);
    lua_setglobal(L, name);
  }
  lua_pushlstring(L, text.data(), split);
  lua_setglobal(L, "s");
  lua_pushlstring(L, text.data() + split + 1, text.size() - split - 1);
  lua_setglobal(L, "p");
  lua_pushinteger(L, static_cast<lua_Integer>(data[0] >> 2) - 20);
  lua_setglobal(L, "init");
  static const char* const kCalls[4][2] = {
    {"return table.concat({tostring(string.find(s, p, init))}, ',')", "return table.concat({tostring(lfind(s, p, init))}, ',')"},
    {"return table.concat({tostring(string.match(s, p, init))}, ',')", "return table.concat({tostring(lmatch(s, p, init))}, ',')"},
    {"local t = {} for a in string.gmatch(s, p) do t[#t + 1] = tostring(a) if #t > 64 then break end end return table.concat(t, ',')",
     "local t = {} for a in lgmatch(s, p) do t[#t + 1] = tostring(a) if #t > 64 then break end end return table.concat(t, ',')"},
    {"return table.concat({string.gsub(s, p, '<%0>', 8)}, ',')", "return table.concat({lgsub(s, p, '<%0>', 8)}, ',')"},
  };
  const int kind = data[0] & 3;
  const Outcome ours = Run(L, kCalls[kind][1]);
  if (!ours.failed || ours.text.find("pattern too costly for a remote run") == std::string::npos) {
    const Outcome theirs = Run(L, kCalls[kind][0]);
    // Argument errors name the function as it was called (results are left as they are:
    // the subject may hold those names too).
    Outcome normalised = ours;
    if (ours.failed) {
      for (const char* name : {"lfind", "lmatch", "lgmatch", "lgsub"}) {
        const std::string from = std::string("'") + name + "'", to = std::string("'string.") + (name + 1) + "'";
        std::string& t = normalised.text;
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
          t.replace(at, from.size(), to);
      }
    }
    ke::fuzz::Require(normalised == theirs, "the limited pattern functions agree with Lua's own");
  }
  lua_close(L);
  return 0;
}
