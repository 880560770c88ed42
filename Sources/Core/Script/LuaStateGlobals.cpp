// The globals every state replaces or adds before its first script: `type` that knows
// the engine's class names, LogErr / Log into the program's log, OnLuaError into crash
// reporting (a world's reports bounded), print and warn to the standard streams as Lua's
// own (a world's lines bounded a frame and a second on each stream, what the program logs
// about its calls with them; the text of one call bounded in every state), and math.random /
// math.randomseed over the process-wide random engine that the Random table draws from too.
// Which lines are a world's is the one decision of lb::IsWorldCode (LuaWorldCall.h).
#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/Log.h"
#include "Core/Log/LogGate.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBindCore.h"
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/LuaRandom.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The three streams a world's lines go to, each bounded alone, so that a flood of one
// (print) leaves the others (its Log lines, its caught errors) their room: the log (Log,
// LogErr, OnLuaError's lines and what the program logs while the world's calls run),
// standard output (print) and standard error (warn).
enum Stream : int { kLogStream = 0, kOutStream = 1, kErrStream = 2, kStreams = 3 };
constexpr const char* kStreamNames[kStreams] = {"Log", "print", "warn"};

// What one state's scripts wrote to one stream: in the current frame, and against the
// allowance a second, saved up for at most LuaState::kWorldLogSavedSeconds.
struct StreamWrites
{
  uint64_t frame = 0;
  uint64_t lines = 0; // in frame
  uint64_t bytes = 0;
  double lineTokens = double(LuaState::kMaxWorldLogLinesPerSecond * LuaState::kWorldLogSavedSeconds);
  double byteTokens = double(LuaState::kMaxWorldLogBytesPerSecond * LuaState::kWorldLogSavedSeconds);
  double refilledAt = -1.0; // app time of the last refill (<0: none yet)
  uint64_t droppedLines = 0; // not written since the last notice
  uint64_t droppedBytes = 0; // of lines dropped, and cut from longer lines
  uint64_t droppedFrame = 0; // the frame of the last drop
  double saidAt = -1.0;      // app time of the last notice (<0: none yet)
};

// What one state's scripts wrote and reported (a userdata in its registry, made at open:
// the log's gate reads it and must not allocate).
struct WorldWrites
{
  StreamWrites streams[kStreams];
  uint64_t reports = 0;
  uint64_t unreported = 0; // errors past the reports bound
  bool warnOn = false;     // warn("@on") was called, and no "@off" since
};
const char kWorldWritesKey = 0;

// Every world's reports of one run together, so that joining again gives none back.
std::atomic<uint64_t> gWorldReports{0};

WorldWrites* RegistryWrites(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kWorldWritesKey);
  auto* writes = static_cast<WorldWrites*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return writes;
}

WorldWrites* MakeWorldWrites(lua_State* L)
{
  if (WorldWrites* writes = RegistryWrites(L)) return writes;
  auto* writes = static_cast<WorldWrites*>(lua_newuserdatauv(L, sizeof(WorldWrites), 0));
  *writes = WorldWrites{};
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kWorldWritesKey);
  return writes;
}

// The state's counts when the calling code is a world's (lb::IsWorldCode), else null: the
// user's own scripts write every line, though every client state, the studio's own too, and
// a server's state with uploaded scripts run under the outside budget. Keyed on the budget
// alone, the studio's own client and server lost most of their lines at 60 a second.
WorldWrites* WorldWritesOf(lua_State* L)
{
  if (!lb::IsWorldCode(L)) return nullptr;
  return MakeWorldWrites(L);
}

// The counts of a line the program logs during owner's call, when the line is the world's
// (the log's gate: no allocation, no raise).
WorldWrites* ExistingWorldWrites(lua_State* L) noexcept
{
  if (!lb::IsWorldLine(L)) return nullptr;
  return RegistryWrites(L);
}

// Says on the stream what it lost since its last notice: once the frame of the last drop
// is over, at most every kWorldLogDroppedEverySeconds, and at the state's close. The line
// is the bound's own, not the world's: it is never dropped.
void SayDropped(StreamWrites& s, int stream, bool closing)
{
  if (s.droppedLines == 0 && s.droppedBytes == 0) return;
  const Time& clock = Time::Get();
  if (!closing && (clock.mAppFrame == s.droppedFrame ||
                   (s.saidAt >= 0 && clock.mAppTime - s.saidAt < double(LuaState::kWorldLogDroppedEverySeconds))))
    return;
  const std::string lost =
    s.droppedLines > 0 ? fmt::format("{} lines of the world's scripts were dropped and {} bytes not written",
                                     s.droppedLines, s.droppedBytes)
                       : fmt::format("{} bytes of the world's scripts' lines were cut", s.droppedBytes);
  const std::string line = fmt::format("{}: {} (at most {} lines and {} bytes a frame, {} lines and {} bytes a second)",
                                       kStreamNames[stream], lost, LuaState::kMaxWorldLogLinesPerFrame,
                                       LuaState::kMaxWorldLogBytesPerFrame, LuaState::kMaxWorldLogLinesPerSecond,
                                       LuaState::kMaxWorldLogBytesPerSecond);
  s.saidAt = clock.mAppTime;
  s.droppedLines = s.droppedBytes = 0;
  if (stream == kLogStream) {
    const LogGateBypass own;
    KE_LOG_WARN("{}", line);
    return;
  }
  std::FILE* out = stream == kOutStream ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// The stream's counts as of now: a new frame's, the allowance refilled, a due notice said.
StreamWrites& Ready(WorldWrites& writes, int stream)
{
  StreamWrites& s = writes.streams[stream];
  const Time& clock = Time::Get();
  if (s.frame != clock.mAppFrame) {
    s.frame = clock.mAppFrame;
    s.lines = s.bytes = 0;
  }
  constexpr double kSavedLines = double(LuaState::kMaxWorldLogLinesPerSecond * LuaState::kWorldLogSavedSeconds);
  constexpr double kSavedBytes = double(LuaState::kMaxWorldLogBytesPerSecond * LuaState::kWorldLogSavedSeconds);
  const double now = clock.mAppTime;
  if (s.refilledAt >= 0 && now > s.refilledAt) {
    const double seconds = now - s.refilledAt;
    s.lineTokens = std::min(kSavedLines, s.lineTokens + seconds * double(LuaState::kMaxWorldLogLinesPerSecond));
    s.byteTokens = std::min(kSavedBytes, s.byteTokens + seconds * double(LuaState::kMaxWorldLogBytesPerSecond));
  }
  s.refilledAt = now;
  SayDropped(s, stream, false);
  return s;
}

// The bytes the stream's next line may have, or -1 when it may have no line.
int64_t Room(const StreamWrites& s)
{
  if (s.lines >= LuaState::kMaxWorldLogLinesPerFrame || s.lineTokens < 1.0) return -1;
  const uint64_t frameRoom = LuaState::kMaxWorldLogBytesPerFrame - s.bytes;
  const auto saved = static_cast<uint64_t>(std::max(0.0, s.byteTokens));
  return static_cast<int64_t>(std::min(frameRoom, saved));
}

// The bytes worth joining for the stream's next line: its room and one more, so that the
// cut can tell a whole character from a split one; nothing when it may have no line.
size_t JoinCap(const StreamWrites& s)
{
  const int64_t room = Room(s);
  return room < 0 ? 0 : static_cast<size_t>(room) + 1;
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

// The user's own line of full bytes past kMaxScriptLineBytes (text holds at least its first
// kMaxScriptLineBytes + 1): its head, cut between UTF-8 sequences, and " [cut: N bytes]" with
// N the whole line's length, as the in-memory log's cut says it, all within the bound. Cut
// without a word, a 10 MiB line came out as 4 MiB that looked whole.
void CutOwnLine(std::string& text, uint64_t full)
{
  if (full <= LuaState::kMaxScriptLineBytes) return;
  const std::string mark = " [cut: " + std::to_string(full) + " bytes]";
  CutText(text, LuaState::kMaxScriptLineBytes - mark.size());
  text += mark;
}

// Whether a world's line of full bytes (text holds at least its first JoinCap bytes) goes to
// the stream, cut to what the stream has room for. A world's code writes at most
// LuaState::kMaxWorldLogLinesPerFrame lines and kMaxWorldLogBytesPerFrame bytes a frame to
// each stream, and kMaxWorldLogLinesPerSecond and kMaxWorldLogBytesPerSecond over time: past
// them its lines would fill the user's disk or keep it busy (a session, a launcher or a
// service manager often keeps a program's standard output in a file; a day at the frame's
// bound alone was 80 GB there).
bool Admit(StreamWrites& s, std::string& text, uint64_t full)
{
  const int64_t room = Room(s);
  if (room < 0) {
    ++s.droppedLines;
    s.droppedBytes += full;
    s.droppedFrame = s.frame;
    return false;
  }
  if (full > static_cast<uint64_t>(room)) {
    CutText(text, static_cast<size_t>(room));
    s.droppedBytes += full - text.size();
    s.droppedFrame = s.frame;
    if (text.empty()) {
      ++s.droppedLines;
      return false;
    }
  }
  ++s.lines;
  s.bytes += text.size();
  s.lineTokens -= 1.0;
  s.byteTokens -= static_cast<double>(text.size());
  return true;
}

// The log's gate: a line the program logs while a world's call runs (a binding's warning
// about the call) takes from the world's log stream, as its own Log lines do.
bool GateLine(void* owner, uint32_t, std::string& text) noexcept
{
  WorldWrites* writes = ExistingWorldWrites(static_cast<lua_State*>(owner));
  if (!writes) return true;
  return Admit(Ready(*writes, kLogStream), text, text.size());
}

// Appends what of s still fits below cap (the joined text is bounded before it is made:
// a call of many long arguments costs what is kept, not their count times their size).
void AppendCapped(std::string& text, const char* s, size_t len, size_t cap)
{
  if (text.size() < cap) text.append(s, std::min(len, cap - text.size()));
}

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Converts every argument with tostring, logs them joined and returns the texts.
int LogArgs(lua_State* L, bool error)
{
  const int n = lua_gettop(L);
  luaL_checkstack(L, n + 2, "not enough space left on Lua stack for a string");
  WorldWrites* writes = WorldWritesOf(L);
  StreamWrites* s = writes ? &Ready(*writes, kLogStream) : nullptr;
  const size_t cap = s ? JoinCap(*s) : LuaState::kMaxScriptLineBytes + 1;
  std::string text;
  uint64_t full = 0;
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* str = luaL_tolstring(L, i, &len); // pushed: stays as the i-th result
    full = SatAdd(full, len);
    AppendCapped(text, str, len, cap);
  }
  if (!s) CutOwnLine(text, full);
  else if (!Admit(*s, text, full)) return n;
  const LogGateBypass counted; // paid for above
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
  WorldWrites* writes = WorldWritesOf(L);
  StreamWrites* s = writes ? &Ready(*writes, kOutStream) : nullptr;
  const size_t cap = s ? JoinCap(*s) : LuaState::kMaxScriptLineBytes + 1;
  std::string text;
  uint64_t full = 0;
  for (int i = 1; i <= n; ++i) {
    std::size_t len = 0;
    const char* str = luaL_tolstring(L, i, &len);
    if (i > 1) {
      AppendCapped(text, "\t", 1, cap);
      full = SatAdd(full, 1);
    }
    full = SatAdd(full, len);
    AppendCapped(text, str, len, cap);
    lua_pop(L, 1);
  }
  if (!s) CutOwnLine(text, full);
  else if (!Admit(*s, text, full)) return 0;
  WriteLine(stdout, {}, text);
  return 0;
}

// Lua's control messages of warn ("@on", "@off"; others are ignored): true when first is one.
bool WarnControl(WorldWrites& writes, int n, const char* first)
{
  if (n != 1 || first[0] != '@') return false;
  if (std::strcmp(first, "@on") == 0) writes.warnOn = true;
  else if (std::strcmp(first, "@off") == 0) writes.warnOn = false;
  return true;
}

// The user's own warn in a state whose warning function the outside budget took: Lua's
// control messages and line, its pieces up to their first zero byte, at most
// kMaxScriptLineBytes of them.
int OwnWarn(lua_State* L, int n)
{
  WorldWrites* writes = MakeWorldWrites(L);
  const char* first = lua_tostring(L, 1);
  if (WarnControl(*writes, n, first)) return 0;
  if (!writes->warnOn) return 0;
  constexpr size_t cap = LuaState::kMaxScriptLineBytes + 1;
  std::string text;
  uint64_t full = 0;
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* piece = lua_tolstring(L, i, &len);
    const size_t whole = ::strnlen(piece, len);
    full = SatAdd(full, whole);
    AppendCapped(text, piece, whole, cap);
  }
  CutOwnLine(text, full);
  WriteLine(stderr, "Lua warning: ", text);
  return 0;
}

// Lua's warn. The program's own states keep Lua's warning function, given at most
// kMaxScriptLineBytes of a message's pieces; a world's warnings, which Lua wrote to standard
// error whole once "@on" was given, are lines under its bound, and the control messages
// switch them for its state alone.
int Warn(lua_State* L)
{
  const int n = lua_gettop(L);
  luaL_checkstring(L, 1);
  for (int i = 2; i <= n; ++i) luaL_checkstring(L, i);
  WorldWrites* writes = WorldWritesOf(L);
  // A state under the outside budget has no warning function of Lua's (LuaState::
  // OutsideLimits); the user's own warnings there are written here, each cut to
  // kMaxScriptLineBytes as Lua's own function is given them.
  if (!writes && lb::SourceLimits::Of(L)) return OwnWarn(L, n);
  if (!writes) {
    // Each piece up to its first zero byte, as Lua reads it: their whole length names the cut.
    uint64_t full = 0;
    for (int i = 1; i <= n; ++i) {
      size_t len = 0;
      const char* str = lua_tolstring(L, i, &len);
      full = SatAdd(full, ::strnlen(str, len));
    }
    if (full <= LuaState::kMaxScriptLineBytes) {
      for (int i = 1; i <= n; ++i) lua_warning(L, lua_tostring(L, i), i < n);
      return 0;
    }
    // Lua's function writes each piece as it comes: the pieces past the bound are not given,
    // the one that meets it is cut (whole characters only) and ends the message with the mark.
    const std::string mark = " [cut: " + std::to_string(full) + " bytes]";
    size_t left = LuaState::kMaxScriptLineBytes - mark.size();
    for (int i = 1; i <= n; ++i) {
      size_t len = 0;
      const char* str = lua_tolstring(L, i, &len);
      const std::string_view piece(str, ::strnlen(str, std::min(len, left + 1)));
      if (piece.size() <= left) {
        lua_warning(L, str, 1);
        left -= piece.size();
        continue;
      }
      std::string cut(piece);
      CutText(cut, left);
      cut += mark;
      lua_pushlstring(L, cut.data(), cut.size());
      lua_warning(L, lua_tostring(L, -1), 0);
      lua_pop(L, 1);
      break;
    }
    return 0;
  }
  // Lua's pieces end at their first zero byte, as its warning function reads them.
  const char* first = lua_tostring(L, 1);
  if (WarnControl(*writes, n, first)) return 0;
  if (!writes->warnOn) return 0;
  StreamWrites& s = Ready(*writes, kErrStream);
  const size_t cap = JoinCap(s);
  std::string text;
  uint64_t full = 0;
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* piece = lua_tolstring(L, i, &len);
    // Only what can be kept is read for its zero byte; a piece that goes past the room
    // counts whole among the bytes not written.
    const size_t look = std::min(len, cap - std::min(cap, text.size()));
    const size_t kept = ::strnlen(piece, look);
    full = SatAdd(full, kept < look ? kept : len);
    text.append(piece, kept);
  }
  if (Admit(s, text, full)) WriteLine(stderr, "Lua warning: ", text);
  return 0;
}

// Bound through the binding library: a message or traceback that is no string (a number
// included) gets its argument error. A world's errors are crash reports too, but only a few
// a state and a run, each cut to kMaxWorldReportBytes (before it is made): a world calls this
// as often and with as long a text as it likes, and every report is a file in the user's
// folder. Its lines go to the log within the world's bound: the binding layer marks the call
// (ke::LogGateScope), so the log's gate takes them from the world's log stream.
void OnLuaError(lua_State* L, std::string_view message, std::string_view traceback)
{
  WorldWrites* writes = WorldWritesOf(L);
  const size_t max = writes ? LuaState::kMaxWorldReportBytes + 1 : SIZE_MAX;
  std::string text(message.substr(0, std::min(message.size(), max)));
  if (text.size() < max) {
    text += "\n";
    text.append(traceback.substr(0, std::min(traceback.size(), max - text.size())));
  }
  if (writes) CutText(text, LuaState::kMaxWorldReportBytes);
  KE_LOG_DEBUG("Lua reported: '{}'", text);
  // Only reports that may be stored count: with reporting off the warning below says it.
  if (writes && crashrpt::IsReportingOn()) {
    const bool stateFull = writes->reports >= LuaState::kMaxWorldReportsPerState;
    if (stateFull || gWorldReports.fetch_add(1) >= LuaState::kMaxWorldReportsPerRun) {
      const LogGateBypass bound; // the bound's own line, once a state
      if (writes->unreported++ == 0)
        KE_LOG_WARN("OnLuaError: the world's scripts have made as many crash reports as they may ({} a world, {} a "
                    "run); later errors are not reported, their count is said when the scripts close",
                    LuaState::kMaxWorldReportsPerState, LuaState::kMaxWorldReportsPerRun);
      return;
    }
    ++writes->reports;
  }
  if (!crashrpt::AddLevelMessage(2, text)) KE_LOG_WARN("Failed to report Lua error: {}", text);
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

void LuaState::SayWorldWritesDropped(bool closing)
{
  lua_State* L = GetL();
  if (!L) return;
  WorldWrites* writes = RegistryWrites(L);
  if (!writes) return;
  for (int stream = 0; stream < kStreams; ++stream) SayDropped(writes->streams[stream], stream, closing);
  if (closing && writes->unreported > 0)
    KE_LOG_WARN("OnLuaError: {} errors of the world's scripts were not reported (at most {} reports a world, {} a run)",
                writes->unreported, kMaxWorldReportsPerState, kMaxWorldReportsPerRun);
}

void LuaState::InstallGlobals()
{
  lua_State* L = GetL();
  if (!L) return;
  MakeWorldWrites(L);
  SetLogLineGate(&GateLine);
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
