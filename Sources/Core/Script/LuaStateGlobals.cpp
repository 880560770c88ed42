// The globals every state replaces or adds before its first script: `type` that knows
// the engine's class names, LogErr / Log into the program's log, OnLuaError into crash
// reporting (a world's reports bounded), print and warn to the standard streams as Lua's
// own (a world's lines of all of them share one bound a frame), and math.random /
// math.randomseed over the process-wide random engine that the Random table draws from too.
#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBindCore.h"
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/LuaRandom.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ke {

namespace {

int TypeName(lua_State* L)
{
  luaL_checkany(L, 1);
  // Read raw: a script's __index on a metatable must not decide what a value is.
  if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
    lua_pushliteral(L, "ketypestr");
    if (lua_rawget(L, -2) == LUA_TSTRING) return 1;
    lua_pop(L, 2);
  }
  lua_pushstring(L, luaL_typename(L, 1));
  return 1;
}

// What one state's scripts wrote in the current frame and reported in its life (a
// userdata in its registry).
struct WorldWrites
{
  uint64_t frame = 0;
  uint64_t lines = 0;
  uint64_t bytes = 0;
  uint64_t droppedLines = 0; // lines past the line bound in frame
  uint64_t droppedBytes = 0; // bytes past the byte bound in frame, of lines cut or dropped
  uint64_t reports = 0;
  uint64_t unreported = 0; // errors past the reports bound
  bool warnOn = false;     // warn("@on") was called, and no "@off" since
};
const char kWorldWritesKey = 0;

// Every world's reports of one run together, so that joining again gives none back.
std::atomic<uint64_t> gWorldReports{0};

// The state's counts when its code came from outside the process (a world's code), else null.
WorldWrites* WorldWritesOf(lua_State* L)
{
  if (!lb::SourceLimits::Of(L)) return nullptr;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kWorldWritesKey);
  auto* writes = static_cast<WorldWrites*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!writes) {
    writes = static_cast<WorldWrites*>(lua_newuserdatauv(L, sizeof(WorldWrites), 0));
    *writes = WorldWrites{};
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kWorldWritesKey);
  }
  return writes;
}

// The counts of the frame the lines were dropped in, one line each.
void SayDroppedLines(const WorldWrites& writes)
{
  if (writes.droppedLines > 0)
    KE_LOG_WARN("Log: {} lines of the world's scripts were dropped in one frame (at most {} a frame)",
                writes.droppedLines, LuaState::kMaxWorldLogLinesPerFrame);
  if (writes.droppedBytes > 0)
    KE_LOG_WARN("Log: {} bytes of the world's scripts' lines were dropped in one frame (at most {} a frame)",
                writes.droppedBytes, LuaState::kMaxWorldLogBytesPerFrame);
}

// Cuts text to at most max bytes, never inside a UTF-8 sequence; returns the bytes cut.
size_t CutText(std::string& text, size_t max)
{
  if (text.size() <= max) return 0;
  size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const size_t cut = text.size() - keep;
  text.resize(keep);
  return cut;
}

// Whether a world's line may go to the log or a standard stream this frame, cut to what the
// frame has room for. A world's code writes at most LuaState::kMaxWorldLogLinesPerFrame
// lines and kMaxWorldLogBytesPerFrame bytes a frame, whichever way it writes: past them its
// lines would fill the user's disk or keep it busy (a session, a launcher or a service
// manager often keeps a program's standard output in a file). The first line of a later
// frame (or the state's close) says how many lines and bytes were dropped.
bool WorldLineAllowed(lua_State* L, std::string& text)
{
  WorldWrites* writes = WorldWritesOf(L);
  if (!writes) return true;
  const uint64_t frame = Time::Get().mAppFrame;
  if (writes->frame != frame) {
    SayDroppedLines(*writes);
    writes->frame = frame;
    writes->lines = writes->bytes = writes->droppedLines = writes->droppedBytes = 0;
  }
  if (writes->lines >= LuaState::kMaxWorldLogLinesPerFrame) {
    ++writes->droppedLines;
    return false;
  }
  const uint64_t room = LuaState::kMaxWorldLogBytesPerFrame - writes->bytes;
  if (text.size() > room) {
    writes->droppedBytes += CutText(text, room);
    if (text.empty()) return false;
  }
  ++writes->lines;
  writes->bytes += text.size();
  return true;
}

// Converts every argument with tostring, logs them joined and returns the texts.
int LogArgs(lua_State* L, bool error)
{
  const int n = lua_gettop(L);
  luaL_checkstack(L, n + 2, "not enough space left on Lua stack for a string");
  std::string text;
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* s = luaL_tolstring(L, i, &len); // pushed: stays as the i-th result
    text.append(s, len);
  }
  if (!WorldLineAllowed(L, text)) return n;
  if (error) KE_LOG_ERROR("{}", text);
  else KE_LOG_INFO("{}", text);
  return n;
}

int LogErr(lua_State* L) { return LogArgs(L, true); }
int Log(lua_State* L) { return LogArgs(L, false); }

void WriteLine(std::FILE* stream, std::string_view head, const std::string& text)
{
  if (!head.empty()) std::fwrite(head.data(), 1, head.size(), stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Lua's print, the arguments' texts joined by tabs on one line of standard output. Lua's own
// wrote a world's lines whole, past the bound of its Log: hundreds of MiB a second to a
// file that filled the disk.
int Print(lua_State* L)
{
  const int n = lua_gettop(L);
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::size_t len = 0;
    const char* s = luaL_tolstring(L, i, &len);
    if (i > 1) text += '\t';
    text.append(s, len);
    lua_pop(L, 1);
  }
  if (WorldLineAllowed(L, text)) WriteLine(stdout, {}, text);
  return 0;
}

// Lua's warn. The program's own states keep Lua's warning function; a world's warnings,
// which Lua wrote to standard error whole once "@on" was given, are lines under its bound,
// and the control messages switch them for its state alone.
int Warn(lua_State* L)
{
  const int n = lua_gettop(L);
  luaL_checkstring(L, 1);
  for (int i = 2; i <= n; ++i) luaL_checkstring(L, i);
  WorldWrites* writes = WorldWritesOf(L);
  if (!writes) {
    for (int i = 1; i < n; ++i) lua_warning(L, lua_tostring(L, i), 1);
    lua_warning(L, lua_tostring(L, n), 0);
    return 0;
  }
  // Lua's pieces end at their first zero byte, as its warning function reads them.
  const std::string_view first = lua_tostring(L, 1);
  if (n == 1 && !first.empty() && first[0] == '@') {
    if (first == "@on") writes->warnOn = true;
    else if (first == "@off") writes->warnOn = false;
    return 0;
  }
  if (!writes->warnOn) return 0;
  std::string text;
  for (int i = 1; i <= n; ++i) text += lua_tostring(L, i);
  if (WorldLineAllowed(L, text)) WriteLine(stderr, "Lua warning: ", text);
  return 0;
}

// Bound through the binding library: a message or traceback that is no string (a number
// included) gets its argument error. A world's errors are crash reports too, but only a few
// a state and a run, each cut to kMaxWorldReportBytes: a world calls this as often and with
// as long a text as it likes, and every report is a file in the user's folder. Its lines go
// to the log within the world's bound.
void OnLuaError(lua_State* L, std::string_view message, std::string_view traceback)
{
  std::string text(message);
  text += "\n";
  text.append(traceback);
  WorldWrites* writes = WorldWritesOf(L);
  if (writes) CutText(text, LuaState::kMaxWorldReportBytes);
  // A line the log writes takes from the world's bound, which may cut it further; the report
  // keeps the text.
  const auto lineFor = [&](CoreMessageLevel level, std::string& line) {
    if (!LogLevelEnabled(static_cast<uint32_t>(level))) return false;
    line = text;
    return !writes || WorldLineAllowed(L, line);
  };
  std::string line;
  if (lineFor(CoreMessageLevel::Debug, line)) KE_LOG_DEBUG("Lua reported: '{}'", line);
  // Only reports that may be stored count: with reporting off the warning below says it.
  if (writes && crashrpt::IsReportingOn()) {
    const bool stateFull = writes->reports >= LuaState::kMaxWorldReportsPerState;
    if (stateFull || gWorldReports.fetch_add(1) >= LuaState::kMaxWorldReportsPerRun) {
      if (writes->unreported++ == 0)
        KE_LOG_WARN("OnLuaError: the world's scripts have made as many crash reports as they may ({} a world, {} a "
                    "run); later errors are not reported, their count is said when the scripts close",
                    LuaState::kMaxWorldReportsPerState, LuaState::kMaxWorldReportsPerRun);
      return;
    }
    ++writes->reports;
  }
  if (!crashrpt::AddLevelMessage(2, text) && lineFor(CoreMessageLevel::Warn, line))
    KE_LOG_WARN("Failed to report Lua error: {}", line);
}

// A uniform value in [0, count) without bias; count > 0.
uint64_t Below(uint64_t count)
{
  auto& engine = Random::GetEngine();
  // Draws at or above the largest multiple of count (2^64 - (2^64 mod count)) are drawn again.
  const uint64_t last = UINT64_MAX - (0 - count) % count; // the last draw kept
  for (;;) {
    const uint64_t r = engine();
    if (r <= last) return r % count;
  }
}

double Unit()
{
  return static_cast<double>(Random::GetEngine()() >> 11) * 0x1p-53;
}

int MathRandom(lua_State* L)
{
  const int n = lua_gettop(L);
  if (n == 0) {
    lua_pushnumber(L, Unit());
    return 1;
  }
  if (n == 1 && lua_isinteger(L, 1)) {
    const uint64_t count = static_cast<uint64_t>(lua_tointeger(L, 1));
    const uint64_t r = count == 0 ? Random::GetEngine()() + 1 : Below(count) + 1;
    lua_pushinteger(L, static_cast<lua_Integer>(r));
    return 1;
  }
  if (n == 2 && lua_isinteger(L, 1) && lua_isinteger(L, 2)) {
    const uint64_t lo = static_cast<uint64_t>(lua_tointeger(L, 1));
    const uint64_t hi = static_cast<uint64_t>(lua_tointeger(L, 2));
    const uint64_t count = hi - lo + 1; // wraps: lo > hi is no error
    const uint64_t r = count == 0 ? lo + Random::GetEngine()() : lo + Below(count);
    lua_pushinteger(L, static_cast<lua_Integer>(r));
    return 1;
  }
  if (n == 2 && lua_type(L, 1) == LUA_TNUMBER && lua_type(L, 2) == LUA_TNUMBER) {
    const double lo = lua_tonumber(L, 1);
    const double hi = lua_tonumber(L, 2);
    lua_pushnumber(L, lo + Unit() * (hi - lo));
    return 1;
  }
  return luaL_error(L, "%s", lb::kNoMatchText);
}

// Bound as OnLuaError is: only a number seeds, a numeric string is refused.
void MathRandomSeed(double x)
{
  // The low 32 bits of the truncated number, without converting an out-of-range double.
  double low = std::isfinite(x) ? std::fmod(std::trunc(x), 4294967296.0) : 0.0;
  if (low < 0) low += 4294967296.0;
  Random::GetEngine().seed(static_cast<uint64_t>(static_cast<uint32_t>(low)));
}

void SetRawGlobal(lua_State* L, const char* name, lua_CFunction fn)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_pushcfunction(L, fn);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

} // namespace

void LuaState::SayWorldWritesDropped()
{
  lua_State* L = GetL();
  if (!L) return;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kWorldWritesKey);
  const auto* writes = static_cast<const WorldWrites*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!writes) return;
  SayDroppedLines(*writes);
  if (writes->unreported > 0)
    KE_LOG_WARN("OnLuaError: {} errors of the world's scripts were not reported (at most {} reports a world, {} a run)",
                writes->unreported, kMaxWorldReportsPerState, kMaxWorldReportsPerRun);
}

void LuaState::InstallGlobals()
{
  lua_State* L = GetL();
  if (!L) return;
  SetRawGlobal(L, "type", &TypeName);
  SetRawGlobal(L, "LogErr", &LogErr);
  SetRawGlobal(L, "Log", &Log);
  lb::PushFunction(L, &OnLuaError);
  SetGlobalTop("OnLuaError");
  SetRawGlobal(L, "print", &Print);
  SetRawGlobal(L, "warn", &Warn);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushliteral(L, "math");
  if (lua_rawget(L, -2) == LUA_TTABLE) {
    lua_pushcfunction(L, &MathRandom);
    lua_setfield(L, -2, "random");
    lb::PushFunction(L, &MathRandomSeed);
    lua_setfield(L, -2, "randomseed");
  }
  lua_pop(L, 2);
}

} // namespace ke
