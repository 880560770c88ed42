// Error reporting, error sessions of the error handler script, assistant runs and
// LuaToString.
//
// The error handler script ("errorHandler.lua") keeps the errors and printed lines;
// the program only hands errors to it and reads back what it recorded under a session.
#include "Core/Script/LuaState.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>
#include <cmath>
#include <cstdio>

namespace ke {

namespace {

// Frame thread only, but atomic so that a stray reader elsewhere sees a whole value.
std::atomic<uint64_t> gSessionCounter{0};

bool IsTableLike(int type)
{
  return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// The string values of the table at idx in traversal order (a userdata gives none:
// it cannot be traversed raw).
void AppendStringValues(lua_State* L, int idx, std::vector<std::string>& out)
{
  if (lua_type(L, idx) != LUA_TTABLE) return;
  idx = lua_absindex(L, idx);
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      out.emplace_back(s, n);
    }
    lua_pop(L, 1);
  }
}

std::string RawString(lua_State* L, int t, const char* key)
{
  lua_pushstring(L, key);
  lua_rawget(L, t);
  std::string s;
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t n = 0;
    const char* p = lua_tolstring(L, -1, &n);
    s.assign(p, n);
  }
  lua_pop(L, 1);
  return s;
}

LuaErrorRecord ReadRecord(lua_State* L, int t)
{
  LuaErrorRecord r;
  r.place = RawString(L, t, "place");
  r.message = RawString(L, t, "message");
  r.infoStr = RawString(L, t, "infoStr");
  r.values = RawString(L, t, "values");
  r.stackTrace = RawString(L, t, "stackTrace");
  lua_pushliteral(L, "count");
  lua_rawget(L, t);
  r.count = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 1.0;
  lua_pop(L, 1);
  return r;
}

} // namespace

void LuaState::OnAnyError(const std::string& message)
{
  KE_LOG_WARN("{}", message);
}

void LuaState::ReportError(std::string&& message)
{
  std::string text = std::move(message);
  message.clear();
  if (!IsOpen()) return;
  // Called directly, not through __callSafely, and never reported again on failure:
  // a broken error callback must not recurse.
  if (lb::Object fn = CallbackFunction("error"); fn.Valid()) {
    lb::ProtectedFunction call(std::move(fn));
    call(text, 0);
    return;
  }
  lb::Object gen = Global("generateError");
  if (gen.Type() == LUA_TFUNCTION) {
    lb::ProtectedFunction call(std::move(gen));
    call(text);
  }
}

void LuaState::ReportAndLog(const std::string& message)
{
  ReportError(std::string(message));
  OnAnyError(message);
}

bool LuaState::ErrHandlerSetSession(uint64_t id)
{
  if (!IsOpen()) {
    kelogerr("Lua error handler set session ID called but Lua state is not initialized!");
    return false;
  }
  lb::Object handler = Global("errHandler");
  if (handler.Type() != LUA_TTABLE) {
    KE_LOG_ERROR("Lua error handler table not found!");
    return false;
  }
  mCallSafely(Field(handler, "setSessionId"), handler, id);
  return true;
}

void LuaState::ErrHandlerClearSession(uint64_t id)
{
  if (!IsOpen()) return;
  // The lines no handler saw are part of session 0's answer: cleared with it, or a caller
  // that clears after each answer would be given them again as new.
  if (id == 0) mUnhandledErrors.clear();
  lb::Object handler = Global("errHandler");
  if (handler.Type() != LUA_TTABLE) return;
  mCallSafely(Field(handler, "clearSession"), handler, id);
}

std::vector<std::string> LuaState::ErrHandlerGetErrors(uint64_t id)
{
  std::vector<std::string> out = HandlerErrors(id);
  if (id != 0 || !IsOpen()) return out;
  // What no message handler saw goes with the errors of the scripts' own session, unless a
  // caller recorded the error it was given after all.
  const size_t recorded = out.size();
  for (const auto& [line, times] : mUnhandledErrors) {
    const std::string& text = line; // a lambda may not capture a structured binding before clang 16
    const auto named = [&text](const std::string& e) { return e.find(text) != std::string::npos; };
    if (std::none_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(recorded), named))
      out.push_back(times > 1 ? text + " (" + std::to_string(times) + ")" : text);
  }
  return out;
}

void LuaState::NoteUnhandledError(const std::string& line)
{
  for (auto& [text, times] : mUnhandledErrors)
    if (text == line) {
      ++times;
      return;
    }
  // As many as the error handler keeps for a session.
  if (mUnhandledErrors.size() < 200) mUnhandledErrors.emplace_back(line, 1);
}

std::vector<std::string> LuaState::HandlerErrors(uint64_t id)
{
  std::vector<std::string> out;
  if (!IsOpen()) return out;
  lb::Object handler = Global("errHandler");
  if (handler.Type() != LUA_TTABLE) return out;
  lua_State* L = GetL();
  lb::Object fn = Field(handler, "getErrorsBySessionId");
  if (fn.Type() == LUA_TFUNCTION) {
    lb::ProtectedResult r = mCallSafely(fn, handler, id);
    if (r.Valid() && r.Count() > 0 && IsTableLike(lua_type(L, r.Index()))) AppendStringValues(L, r.Index(), out);
    return out;
  }
  lb::Object errors = Field(handler, "errors");
  if (errors.Type() != LUA_TTABLE) return out;
  lb::StackGuard guard(L);
  errors.Push(L);
  const int t = lua_gettop(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    if (lua_type(L, -1) == LUA_TTABLE) out.push_back(FormatErrorRecord(ReadRecord(L, lua_gettop(L))));
    lua_pop(L, 1);
  }
  return out;
}

std::vector<std::string> LuaState::ErrHandlerGetPrints(uint64_t id)
{
  std::vector<std::string> out;
  if (!IsOpen()) return out;
  lb::Object handler = Global("errHandler");
  if (handler.Type() != LUA_TTABLE) return out;
  lua_State* L = GetL();
  lb::Object fn = Field(handler, "getPrintsBySessionId");
  if (fn.Type() == LUA_TFUNCTION) {
    lb::ProtectedResult r = mCallSafely(fn, handler, id);
    if (r.Valid() && r.Count() > 0 && IsTableLike(lua_type(L, r.Index()))) AppendStringValues(L, r.Index(), out);
    return out;
  }
  lb::Object prints = Field(handler, "prints");
  if (prints.Type() == LUA_TSTRING) {
    std::string s = prints.As<std::string>();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string LuaState::FormatErrorRecord(const LuaErrorRecord& record)
{
  std::string text;
  if (!record.place.empty()) text += record.place + ": ";
  text += record.message;
  // Truncated toward zero; NaN and absurd counts do not reach the integer conversion.
  const double c = std::trunc(record.count);
  if (c > 1) {
    const long long n = c < 9.0e18 ? static_cast<long long>(c) : 9'000'000'000'000'000'000LL;
    text += " (" + std::to_string(n) + ")";
  }
  if (!record.infoStr.empty()) text += "\n" + record.infoStr;
  if (!record.values.empty()) text += "\n" + record.values;
  if (!record.stackTrace.empty()) text += "\n" + record.stackTrace;
  return text;
}

uint64_t LuaState::LastSessionId() noexcept
{
  return gSessionCounter.load();
}

void LuaState::RunLuaForMcp(LuaRunRequest& request)
{
  if (!IsOpen()) {
    request.errors.push_back("Error: no lua state, probably in loading state now, try again later");
    return;
  }
  if (request.code.empty()) {
    request.errors.push_back("Error: no lua code given to run");
    return;
  }
  const uint64_t session = ++gSessionCounter;
  ErrHandlerSetSession(session);
  lua_State* L = GetL();
  lb::StackGuard guard(L);

  auto closeSession = [&] {
    ErrHandlerSetSession(0);
    ErrHandlerClearSession(session);
  };

  // What the run leaves behind (a function put in a table the state's scripts call, a
  // coroutine) is code from outside wherever it runs later: its chunk name, which every
  // chunk it loads takes too, is on the list of the state's outside budget.
  if (lb::SourceLimits* outside = OutsideLimits()) outside->AddChunk(kRemoteChunkName);
  // Text only: code from remote tools never reaches Lua's unchecked binary loader.
  if (lb::LoadText(L, request.code, kRemoteChunkName) != LUA_OK) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string message = s ? std::string(s, n) : std::string("unknown error");
    lua_pop(L, 1);
    std::vector<std::string> recorded = ErrHandlerGetErrors(session);
    request.errors.insert(request.errors.end(), recorded.begin(), recorded.end());
    if (request.errors.empty()) request.errors.push_back(std::move(message));
    closeSession();
    return;
  }
  lb::Object chunk(L, -1);
  lua_pop(L, 1);
  lb::Object gen = Global("generateError");

  // The remote code runs under both limits: it can neither hang the frame thread nor
  // exhaust memory. Every reading of what it left behind (its values' text, the session's
  // errors and prints: script functions it may have replaced) gets a fresh instruction
  // budget per step; the memory cap ends with the code's own call, since the program's
  // unprotected steps in between must not meet a refused allocation. The studio's own
  // scripts are never limited.
  // The engine calls what Callbacks holds later, outside any budget: remote code may not
  // change it. Its table and a copy of its entries are kept to put back after the run.
  lua_getglobal(L, "Callbacks");
  const int callbacksRef = lua_istable(L, -1) ? luaL_ref(L, LUA_REGISTRYINDEX) : (lua_pop(L, 1), LUA_NOREF);
  int snapshotRef = LUA_NOREF;
  if (callbacksRef != LUA_NOREF) {
    lua_newtable(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, callbacksRef);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, -5);
    }
    lua_pop(L, 1);
    snapshotRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  const auto restoreCallbacks = [&] {
    if (callbacksRef == LUA_NOREF) return;
    std::vector<std::string> changed;
    lua_getglobal(L, "Callbacks");
    lua_rawgeti(L, LUA_REGISTRYINDEX, callbacksRef);
    if (!lua_rawequal(L, -1, -2)) changed.push_back("");
    lua_setglobal(L, "Callbacks");
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, callbacksRef);
    const int live = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, snapshotRef);
    const int kept = lua_gettop(L);
    const auto nameOf = [&](int key) {
      return lua_type(L, key) == LUA_TSTRING ? std::string(lua_tostring(L, key)) : std::string(luaL_typename(L, key));
    };
    // Entries added or changed: back to what they were.
    std::vector<std::pair<int, std::string>> undo; // registry refs of keys
    lua_pushnil(L);
    while (lua_next(L, live) != 0) {
      lua_pushvalue(L, -2);
      lua_rawget(L, kept);
      const bool same = lua_rawequal(L, -1, -2);
      lua_pop(L, 2);
      if (!same) {
        std::string name = nameOf(lua_gettop(L));
        lua_pushvalue(L, -1);
        undo.emplace_back(luaL_ref(L, LUA_REGISTRYINDEX), std::move(name));
      }
    }
    // Entries removed: back in.
    lua_pushnil(L);
    while (lua_next(L, kept) != 0) {
      lua_pop(L, 1);
      lua_pushvalue(L, -1);
      const bool present = lua_rawget(L, live) != LUA_TNIL;
      lua_pop(L, 1);
      if (!present) {
        std::string name = nameOf(lua_gettop(L));
        lua_pushvalue(L, -1);
        undo.emplace_back(luaL_ref(L, LUA_REGISTRYINDEX), std::move(name));
      }
    }
    for (const auto& [keyRef, name] : undo) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, keyRef);
      lua_pushvalue(L, -1);
      lua_rawget(L, kept);
      lua_rawset(L, live);
      luaL_unref(L, LUA_REGISTRYINDEX, keyRef);
      changed.push_back(name);
    }
    lua_settop(L, live - 1);
    luaL_unref(L, LUA_REGISTRYINDEX, snapshotRef);
    luaL_unref(L, LUA_REGISTRYINDEX, callbacksRef);
    for (const std::string& name : changed)
      request.errors.push_back(name.empty() ? std::string("Callbacks cannot be changed by remote code")
                                            : "Callbacks." + name + " cannot be changed by remote code");
  };

  const McpLimits limits = GetMcpLimits();
  lb::RunLimits guardLimits(L, limits.maxInstructions, limits.maxMemoryBytes, kRemoteChunkName,
                            limits.maxMilliseconds);
  std::string limitText;
  auto noteLimit = [&](bool memoryEnded) {
    if (limitText.empty() && (guardLimits.InstructionsExceeded() || (memoryEnded && guardLimits.MemoryExceeded())))
      limitText = guardLimits.Message();
    guardLimits.Rearm();
  };
  lb::ProtectedFunction run(std::move(chunk),
                            guardLimits.WrapHandler(gen.Type() == LUA_TFUNCTION ? gen : lb::TracebackHandler(L)));
  lb::ProtectedResult r = run();
  guardLimits.DropMemoryCap();
  // A refusal met inside a library call reaches the run as that call's error.
  noteLimit(r.Status() == LUA_ERRMEM || (!r.Valid() && guardLimits.MemoryExceeded()));

  if (r.Valid()) {
    lb::Object handler = Global("errHandler");
    lb::Object toText = handler.Type() == LUA_TTABLE ? Field(handler, "valueToString") : lb::Object();
    for (int i = 0; i < r.Count(); ++i) {
      lb::Object value = r.Value(i);
      if (value.Type() == LUA_TTABLE && toText.Type() == LUA_TFUNCTION) {
        lb::ProtectedResult t = lb::ProtectedFunction(toText)(handler, value);
        if (t.Valid() && t.Count() > 0 && lua_type(L, t.Index()) == LUA_TSTRING) {
          request.results.push_back(lb::Get<std::string>(L, t.Index()));
          continue;
        }
      }
      request.results.push_back(LuaToString(value));
    }
  }
  std::vector<std::string> errors = ErrHandlerGetErrors(session);
  request.errors.insert(request.errors.end(), errors.begin(), errors.end());
  std::vector<std::string> prints = ErrHandlerGetPrints(session);
  request.prints.insert(request.prints.end(), prints.begin(), prints.end());
  noteLimit(false);
  closeSession();
  restoreCallbacks();
  if (!limitText.empty()) {
    // Said in plain words, once, whatever the handler made of it.
    bool said = false;
    for (const std::string& e : request.errors) said = said || e.find(limitText) != std::string::npos;
    if (!said) request.errors.push_back(limitText);
  } else if (!r.Valid() && request.errors.empty()) {
    request.errors.push_back(LuaToString(r.Value(0)));
  }
}

LuaState::McpLimits LuaState::GetMcpLimits()
{
  const ConfigMapBasic& settings = GlobalConfig::Get();
  McpLimits l;
  const int64_t instructions = settings.Get<int64_t>(KE_SETTING(kMcpMaxInstructionsKey), kDefaultMcpMaxInstructions);
  const int64_t megabytes = settings.Get<int64_t>(KE_SETTING(kMcpMaxMemoryMBKey), kDefaultMcpMaxMemoryMB);
  const int64_t fallbackMs = kDefaultMcpMaxMilliseconds * kWallClockScale;
  const int64_t milliseconds = settings.Get<int64_t>(KE_SETTING(kMcpMaxMillisecondsKey), fallbackMs);
  l.maxMilliseconds = static_cast<uint64_t>(milliseconds > 0 ? milliseconds : fallbackMs);
  // Not a way to switch the limits off: nonsense values give the defaults.
  l.maxInstructions = static_cast<uint64_t>(instructions > 0 ? instructions : kDefaultMcpMaxInstructions);
  l.maxMemoryBytes = static_cast<std::size_t>(megabytes > 0 && megabytes <= (int64_t(1) << 30) ? megabytes
                                                                                              : kDefaultMcpMaxMemoryMB) *
                     std::size_t(1024 * 1024);
  return l;
}

std::string LuaState::LuaToString(const lb::Object& value)
{
  if (!IsOpen()) {
    KE_LOG_ERROR("LuaToString called but Lua state is not initialized!");
    return "Lua state not initialized";
  }
  lb::Object fn = Global("tostring");
  if (fn.Type() != LUA_TFUNCTION) return "Lua tostring function not found or returned unexpected type";
  lua_State* L = GetL();
  lb::ProtectedResult r = lb::ProtectedFunction(std::move(fn))(value);
  const int type = r.Count() > 0 ? lua_type(L, r.Index()) : LUA_TNIL;
  switch (type) {
  case LUA_TNIL: return "nil";
  case LUA_TBOOLEAN: return lua_toboolean(L, r.Index()) ? "true" : "false";
  case LUA_TNUMBER: {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(lua_tonumber(L, r.Index())));
    return buf;
  }
  case LUA_TSTRING: return lb::Get<std::string>(L, r.Index());
  default:
    KE_LOG_ERROR("Lua tostring returned unexpected type: {}", type);
    return "Lua tostring returned unexpected type: " + std::to_string(type);
  }
}

} // namespace ke
