// Whose code runs, and the program's one way into a state (LuaWorldCall.h).
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/LuaWorldText.h"

#include "Core/Log/LogGate.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <string_view>


namespace ke::lb {

namespace {

using detail::MainThreadOf;

// The state (its main thread) whose open call on this thread went into a world's function.
constinit thread_local lua_State* tWorldCall = nullptr;

// Whether the function at idx is a Lua function of a chunk limits list.
bool IsListedFunction(lua_State* L, const SourceLimits& limits, int idx)
{
  if (lua_type(L, idx) != LUA_TFUNCTION || lua_iscfunction(L, idx)) return false;
  lua_Debug ar;
  lua_pushvalue(L, idx);
  if (!lua_getinfo(L, ">S", &ar)) return false;
  return ar.source && limits.HasChunk(ar.source);
}

// Whether the call about to be made (the function below nargs values on top) is a world's:
// the function, or for the safe call's form (__callSafely(fn, ...)) its first argument.
bool CallsWorldFunction(lua_State* L, const SourceLimits& limits, int nargs)
{
  if (limits.AllCodeFromOutside()) return ProgramSettings::ScriptsAreAWorlds();
  if (!lua_checkstack(L, 2)) return false;
  const int fn = lua_gettop(L) - nargs;
  return IsListedFunction(L, limits, fn) || (nargs > 0 && IsListedFunction(L, limits, fn + 1));
}

// Whether a Lua function of a listed chunk is anywhere on L's stack: an upload's call of the
// program's own script files (the error handler's print wrapper, its report of an error) is
// the upload's, though the nearest Lua function is theirs. A thread with no Lua function at
// all is judged as CallerIsListed judges it.
bool AnyCallerListed(lua_State* L, const SourceLimits& limits)
{
  lua_Debug ar;
  bool anyLua = false;
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "S", &ar)) return false;
    if (ar.what && std::string_view(ar.what) == "C") continue;
    anyLua = true;
    if (ar.source && limits.HasChunk(ar.source)) return true;
  }
  return !anyLua && detail::CallerIsListed(L, limits, ar);
}

} // namespace

bool IsWorldCode(lua_State* L) noexcept
{
  if (!L || !lua_checkstack(L, 2)) return false;
  const SourceLimits* limits = SourceLimits::Of(L);
  // A remote tool's run is the user's assistant at work, whatever it calls.
  if (!limits || detail::RunLimitsArmed(L)) return false;
  // A client's state holds every script to the budget, the studio's own client too: what
  // tells them apart is whether the client joined a world over the network.
  if (limits->AllCodeFromOutside()) return ProgramSettings::ScriptsAreAWorlds();
  // The program's open call went into a world's function, or was of a function a world
  // handed it: whatever runs within it is the world's.
  if (tWorldCall && tWorldCall == MainThreadOf(L)) return true;
  try {
    return AnyCallerListed(L, *limits);
  } catch (...) { // the name lookup's cache could not grow
    return false;
  }
}

bool IsWorldFunction(lua_State* L, int idx) noexcept
{
  if (!L || !lua_checkstack(L, 2)) return false;
  const SourceLimits* limits = SourceLimits::Of(L);
  if (!limits) return false;
  if (limits->AllCodeFromOutside()) return ProgramSettings::ScriptsAreAWorlds();
  try {
    return IsListedFunction(L, *limits, lua_absindex(L, idx));
  } catch (...) {
    return false;
  }
}

std::string WorldText(std::string_view text, bool world)
{
  if (!world || text.size() <= kMaxWorldTextInLine) return std::string(text);
  std::size_t keep = kMaxWorldTextInLine;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + " [cut: " + std::to_string(text.size() - keep) + " bytes]";
}

bool IsWorldLine(lua_State* L) noexcept
{
  if (!L || !lua_checkstack(L, 2)) return false;
  if (tWorldCall && tWorldCall == MainThreadOf(L) && SourceLimits::Of(L) && !detail::RunLimitsArmed(L)) return true;
  return IsWorldCode(L);
}

WorldCall::WorldCall(lua_State* L, bool world) noexcept
  : mL(L), mGate(L ? static_cast<void*>(L) : ke::detail::tLogGateOwner), mPrevWorld(tWorldCall), mWorld(world)
{
  if (mWorld && L && lua_checkstack(L, 1)) tWorldCall = MainThreadOf(L);
}

WorldCall::~WorldCall() { tWorldCall = mPrevWorld; }

int WorldCall::PCall(int nargs, int nresults, int msgh)
{
  lua_State* L = mL;
  // The frame's budget of the state's code is spent (or its scripts stopped): a call of a
  // script's function is skipped, as an error without a run. The program's own C functions
  // (a protected field lookup, the Time table's refill) run on, as they did unscoped: what
  // of the world's code they reach raises at once while the budget is spent, and a skip
  // would leave the scripts a stale Time and the log a line a frame.
  // A function a world handed the program is the world's, a C function (print) too.
  if ((mWorld || !lua_iscfunction(L, lua_gettop(L) - nargs)) && SourceLimits::SkipsCalls(L)) {
    lua_settop(L, lua_gettop(L) - nargs - 1);
    lua_pushstring(L, kSkippedText);
    return LUA_ERRRUN;
  }
  // The world's calls mark the scope, so that the program's lines about them count after
  // the call returned too (an error the site logs); a nested call of the program's own
  // code keeps the mark of the world's call around it.
  if (const SourceLimits* limits = SourceLimits::Of(L); limits && tWorldCall != MainThreadOf(L))
    if (CallsWorldFunction(L, *limits, nargs)) tWorldCall = MainThreadOf(L);
  const SourceLimits::CallScope scope(L);
  return lua_pcall(L, nargs, nresults, msgh);
}

ProtectedResult PCallTop(lua_State* L, int nargs, const Object& handler)
{
  WorldCall call(L);
  int fnIdx = lua_gettop(L) - nargs;
  int h = 0;
  if (handler.Valid()) {
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    handler.Push(L);
    lua_insert(L, fnIdx);
    h = fnIdx;
    ++fnIdx;
  }
  const int status = call.PCall(nargs, LUA_MULTRET, h);
  if (h) {
    lua_remove(L, h);
    --fnIdx;
  }
  return ProtectedResult(L, status, fnIdx, lua_gettop(L) - fnIdx + 1);
}

} // namespace ke::lb
