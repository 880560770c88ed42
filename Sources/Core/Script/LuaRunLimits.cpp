// The limits of a remote tool's run (RunLimits): its replacements of the library's
// functions, its count hook, wall clock and memory cap.
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaPatterns.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace ke::lb {

using detail::kHookStep;
using detail::MainThreadOf;
using detail::NowNs;

namespace {
const char kLimitsKey = 0; // registry[&kLimitsKey] = the armed RunLimits (light userdata)
} // namespace

bool detail::RunLimitsArmed(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLimitsKey);
  const bool armed = lua_touserdata(L, -1) != nullptr;
  lua_pop(L, 1);
  return armed;
}

namespace {

// Lua runs a message handler for an error raised inside a hook with hooks switched off,
// so a script's own xpcall handler would escape the budget. While limits are armed,
// xpcall hands its handler through this wrapper, which stops calling it once the budget
// is spent. Upvalue 1: the script's handler.
int XpcallHandler(lua_State* L)
{
  if (RunLimits::SpentBudget(L)) return 1; // the error unchanged
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// xpcall(f, msgh, ...) with msgh wrapped; upvalue 1: Lua's own xpcall.
int LimitedXpcall(lua_State* L)
{
  luaL_checkany(L, 2);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, &XpcallHandler, 1);
  lua_replace(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Lua runs finalizers with hooks switched off too, so a table finalizer that never
// returns would hang the collector where no budget reaches it: while limits are armed,
// setmetatable refuses a metatable with a "__gc" (Lua only marks an object for
// finalization when its metatable has one at that moment). Upvalue 1: Lua's own.
int LimitedSetmetatable(lua_State* L)
{
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (finalizer) return luaL_error(L, "%s", "setmetatable: a limited run cannot set finalizers (__gc)");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// coroutine.resume(co, ...) that first gives co the count hook: threads made during the
// run inherit it, older ones (the studio's) would otherwise run unlimited. Upvalue 1:
// Lua's own.
int LimitedResume(lua_State* L)
{
  lua_State* co = lua_tothread(L, 1);
  if (co && co != L && lua_gethook(co) == nullptr) lua_sethook(co, lua_gethook(L), LUA_MASKCOUNT, kHookStep);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// load(chunk, name, mode, env) giving the chunk the run's load name, when it has one:
// remote code cannot pass its functions off as another script's. Upvalue 1: the state's
// own load (text only).
int LimitedLoad(lua_State* L)
{
  const std::string_view name = RunLimits::LoadName(L);
  if (!name.empty()) {
    if (lua_gettop(L) < 2) lua_settop(L, 2);
    lua_pushlstring(L, name.data(), name.size());
    lua_replace(L, 2);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

struct Replaced
{
  const char* table; // a global table, or null for a global
  const char* name;
  lua_CFunction fn;
};
// Lua's own pattern functions run in C, where no count hook reaches: a limited run uses
// the step-counted ones (the string metatable's methods are these same entries).
constexpr Replaced kReplacedGlobals[] = {
  {nullptr, "xpcall", &LimitedXpcall},
  {nullptr, "setmetatable", &LimitedSetmetatable},
  {"coroutine", "resume", &LimitedResume},
  {nullptr, "load", &LimitedLoad},
  {"string", "find", &LimitedStringFind},
  {"string", "match", &LimitedStringMatch},
  {"string", "gmatch", &LimitedStringGmatch},
  {"string", "gsub", &LimitedStringGsub},
};
static_assert(std::size(kReplacedGlobals) == 8);

// Pushes the table that holds r (the globals or a global table); false with nothing
// pushed when there is none.
bool PushHolder(lua_State* L, const Replaced& r)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  if (!r.table) return true;
  lua_pushstring(L, r.table);
  const bool isTable = lua_rawget(L, -2) == LUA_TTABLE;
  lua_remove(L, -2);
  if (!isTable) lua_pop(L, 1);
  return isTable;
}

// Swaps r for its limited form; the ref of the original, or LUA_NOREF when there is no
// such function (or it is limited already).
int ReplaceGlobal(lua_State* L, const Replaced& r)
{
  if (!PushHolder(L, r)) return LUA_NOREF;
  lua_pushstring(L, r.name);
  if (lua_rawget(L, -2) != LUA_TFUNCTION || lua_tocfunction(L, -1) == r.fn) {
    lua_pop(L, 2);
    return LUA_NOREF;
  }
  lua_pushvalue(L, -1);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushcclosure(L, r.fn, 1);
  lua_pushstring(L, r.name);
  lua_insert(L, -2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return ref;
}

// Puts the original back unless the script replaced the limited form meanwhile.
void RestoreGlobal(lua_State* L, const Replaced& r, int ref)
{
  if (ref == LUA_NOREF) return;
  if (!PushHolder(L, r)) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return;
  }
  lua_pushstring(L, r.name);
  if (lua_rawget(L, -2) == LUA_TFUNCTION && lua_tocfunction(L, -1) == r.fn) {
    lua_pushstring(L, r.name);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_rawset(L, -4);
  }
  lua_pop(L, 2);
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
}
} // namespace

namespace {
// Pushes the strings' metatable; false with nothing pushed when they have none.
bool PushStringMetatable(lua_State* L)
{
  lua_pushliteral(L, "");
  const bool has = lua_getmetatable(L, -1) != 0;
  lua_remove(L, has ? -2 : -1);
  return has;
}
} // namespace

RunLimits::RunLimits(lua_State* L, uint64_t maxInstructions, std::size_t maxHeapGrowth, std::string loadName,
                     uint64_t maxMilliseconds)
  : mL(MainThreadOf(L)), mMaxInstructions(maxInstructions), mMaxGrowth(maxHeapGrowth),
    mWallMaxNs(maxMilliseconds * 1'000'000), mLoadName(std::move(loadName))
{
  luaL_checkstack(mL, 4, "not enough space left on Lua stack to push valuees");
  // Before the replacements below, so that they keep the charged entries and put them back.
  InstallLibraryCharges(mL);
  for (std::size_t i = 0; i < std::size(kReplacedGlobals); ++i) mReplacedRefs[i] = ReplaceGlobal(mL, kReplacedGlobals[i]);
  // A function put into the strings' metatable would run from every string method call
  // of the state's own scripts, long after the run.
  if (PushStringMetatable(mL)) {
    lua_pushliteral(mL, "__metatable");
    if (lua_rawget(mL, -2) == LUA_TNIL) {
      detail::ProtectMetatable(mL, -2);
      mStringsProtected = true;
    }
    lua_pop(mL, 2);
  }
  mInstructionText = "instruction limit reached: the code ran more than " + std::to_string(mMaxInstructions) +
                     " instructions";
  mSpentText = mInstructionText;
  mClock.Start();
  lua_rawgetp(mL, LUA_REGISTRYINDEX, &kLimitsKey);
  mPrevActive = lua_touserdata(mL, -1);
  lua_pop(mL, 1);
  lua_pushlightuserdata(mL, this);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kLimitsKey);
  mHeap.Wrap(mL, &RunLimits::Alloc, this);
  mCapped = true;
  mHook.Arm(mL, &RunLimits::Hook);
}

RunLimits::~RunLimits()
{
  lua_checkstack(mL, 4);
  for (std::size_t i = 0; i < std::size(kReplacedGlobals); ++i) RestoreGlobal(mL, kReplacedGlobals[i], mReplacedRefs[i]);
  if (mStringsProtected && PushStringMetatable(mL)) {
    lua_pushliteral(mL, "__metatable");
    lua_pushnil(mL);
    lua_rawset(mL, -3);
    lua_pop(mL, 1);
  }
  mHook.Restore(mL);
  DropMemoryCap();
  if (mPrevActive)
    lua_pushlightuserdata(mL, mPrevActive);
  else
    lua_pushnil(mL);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kLimitsKey);
}

void RunLimits::Rearm()
{
  mCounted = 0;
  mHeap.Reset();
  mInstructionsExceeded = false;
  mMemoryExceeded = false;
  mSpentText = mInstructionText;
  mClock.Start();
  detail::CountHook::AtStep(mL, &RunLimits::Hook);
}

void RunLimits::DropMemoryCap()
{
  if (!mCapped) return;
  mHeap.Unwrap(mL, &RunLimits::Alloc, this, false);
  mCapped = false;
}

std::string RunLimits::Message() const
{
  if (mInstructionsExceeded) return mSpentText;
  if (mMemoryExceeded)
    return "memory limit reached: the code needed more than " + std::to_string(mMaxGrowth) + " bytes";
  return {};
}

bool RunLimits::SpentBudget(lua_State* L)
{
  const RunLimits* g = Active(L);
  return g && g->mInstructionsExceeded;
}

std::string_view RunLimits::LoadName(lua_State* L)
{
  const RunLimits* g = Active(L);
  return g ? std::string_view(g->mLoadName) : std::string_view();
}

bool RunLimits::BudgetLeft(lua_State* L, uint64_t& left, bool& capped)
{
  const RunLimits* g = Active(L);
  if (!g) return false;
  capped = g->mCapped;
  left = g->mInstructionsExceeded ? 0 : g->mMaxInstructions - std::min(g->mCounted, g->mMaxInstructions);
  return true;
}

bool RunLimits::CheckWallClock(lua_State* L)
{
  RunLimits* g = Active(L);
  if (!g) return false;
  if (g->mInstructionsExceeded) return true;
  if (!g->mClock.Past(g->mWallMaxNs, NowNs())) return false;
  g->mInstructionsExceeded = true;
  g->mSpentText = "time limit reached: the code ran longer than " + std::to_string(g->mWallMaxNs / 1'000'000) + " ms";
  detail::CountHook::EveryInstruction(L, &RunLimits::Hook);
  return true;
}

uint64_t RunLimits::AllocatedBytes(lua_State* L)
{
  const RunLimits* g = Active(L);
  return g ? g->mHeap.Allocated() : 0;
}

RunLimits* RunLimits::Active(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLimitsKey);
  auto* g = static_cast<RunLimits*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return g;
}

void RunLimits::Hook(lua_State* L, lua_Debug* ar)
{
  RunLimits* g = Active(L);
  if (!g) {
    // A thread the run made, resumed later: the budget of code from outside takes it over,
    // since the run's functions in it are code from outside too.
    if (SourceLimits::Of(L)) {
      detail::CountHook::AtStep(L, SourceLimits::BudgetHook());
      SourceLimits::BudgetHook()(L, ar);
      return;
    }
    // A thread that a limited run made or resumed: it keeps the hook, at the cheap step,
    // so that it counts again in the next limited run.
    if (lua_gethookcount(L) != kHookStep) detail::CountHook::AtStep(L, &RunLimits::Hook);
    return;
  }
  if (!g->mInstructionsExceeded) {
    g->mCounted += static_cast<uint64_t>(lua_gethookcount(L));
    if (g->mCounted <= g->mMaxInstructions && !CheckWallClock(L)) return;
    g->mInstructionsExceeded = true;
  }
  // Every instruction from now on raises, in whatever frame it runs.
  detail::CountHook::EveryInstruction(L, &RunLimits::Hook);
  detail::NoteCut(L);
  luaL_error(L, "%s", g->mSpentText.c_str());
}

void* RunLimits::Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept
{
  auto* g = static_cast<RunLimits*>(ud);
  if (g->mHeap.WouldPass(detail::HeapMeter::More(ptr, osize, nsize), g->mMaxGrowth)) {
    g->mMemoryExceeded = true;
    return nullptr; // only growth is refused: Lua needs frees and shrinks to succeed
  }
  return g->mHeap.Forward(ptr, osize, nsize);
}

int RunLimits::Handler(lua_State* L)
{
  auto* g = static_cast<RunLimits*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (g->mInstructionsExceeded || lua_isnil(L, lua_upvalueindex(2))) return 1;
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

Object RunLimits::WrapHandler(const Object& handler) const
{
  luaL_checkstack(mL, 3, "not enough space left on Lua stack to push valuees");
  lua_pushlightuserdata(mL, const_cast<RunLimits*>(this));
  handler.Push(mL);
  lua_pushcclosure(mL, &RunLimits::Handler, 2);
  Object o(mL, -1);
  lua_pop(mL, 1);
  return o;
}

void RunLimits::Charge(lua_State* L, uint64_t instructions)
{
  RunLimits* g = Active(L);
  if (!g || g->mInstructionsExceeded) return;
  g->mCounted += instructions;
  if (g->mCounted <= g->mMaxInstructions) return;
  g->mInstructionsExceeded = true;
  detail::CountHook::EveryInstruction(L, &RunLimits::Hook);
}

} // namespace ke::lb
