// The guards over the library that every budget relies on: coroutines hand on the count
// hook, xpcall keeps a budget's error from a script's handler, finalizers wait in a queue for
// an ordinary hooked call, load names what listed code makes after its maker.
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaPatterns.h"
#include "Core/Script/LuaSandboxDetail.h"
#include "Core/Script/LuaWorldCall.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace ke::lb {

using detail::CallOriginal;
using detail::kHookStep;
using detail::MainThreadOf;
using detail::RunLimitsArmed;

namespace {
// The results of the wrapped call, which start at index 1 (also when it yielded meanwhile).
int CallResults(lua_State* L, int /*status*/, lua_KContext /*ctx*/) { return lua_gettop(L); }
} // namespace

int detail::CallOriginal(lua_State* L)
{
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, &CallResults);
  return CallResults(L, LUA_OK, 0);
}

namespace {

// Gives co the running thread's budget hook when co has none.
void HandBudgetHook(lua_State* L, lua_State* co)
{
  if (!co || co == L || lua_gethook(co) != nullptr) return;
  const lua_Hook hook = lua_gethook(L);
  if (hook == RunLimits::BudgetHook() || hook == SourceLimits::BudgetHook())
    lua_sethook(co, hook, LUA_MASKCOUNT, kHookStep);
}

// What a resume and its yield back cost, in instructions' worth: two switches of thread in
// C, about a call's work, where the count hook sees only the few instructions around them.
constexpr uint64_t kResumeCost = 64;

// Lua leaves a coroutine that an error raised inside a hook ended with its hooks off for good
// (lua_sethook cannot turn them back on), and closing it would run its to-be-closed variables
// so: a budget notes each thread its hook cuts, and such a thread, once dead, is never closed.
// registry[&kCutThreadsKey]: weak-keyed, a thread resumed under a budget -> whether the budget
// cut it since it last returned or yielded.
const char kCutThreadsKey = 0;

// Pushes the cut threads' table (made on first use), and co as a key of it on L.
void PushCutEntry(lua_State* L, lua_State* co)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kCutThreadsKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 4);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kCutThreadsKey);
  }
  if (co == L) {
    lua_pushthread(L);
  } else {
    lua_pushthread(co);
    lua_xmove(co, L, 1);
  }
}

// co gets its entry before it runs, so that the hook's note of a cut allocates nothing;
// false when co runs under no budget.
bool NoteResumed(lua_State* L, lua_State* co)
{
  const lua_Hook hook = lua_gethook(co);
  if (hook != RunLimits::BudgetHook() && hook != SourceLimits::BudgetHook()) return false;
  if (!lua_checkstack(L, 3) || !lua_checkstack(co, 1)) return true;
  PushCutEntry(L, co);
  lua_pushvalue(L, -1);
  if (lua_rawget(L, -3) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_pushboolean(L, 0);
    lua_rawset(L, -3);
  } else {
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
  return true;
}

// Whether a budget's hook cut co since it last returned or yielded; clear forgets it.
bool WasCut(lua_State* L, lua_State* co, bool clear = false)
{
  if (!lua_checkstack(L, 3) || !lua_checkstack(co, 1)) return true; // the safe answer
  PushCutEntry(L, co);
  lua_pushvalue(L, -1);
  const bool cut = lua_rawget(L, -3) == LUA_TBOOLEAN && lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (cut && clear) {
    lua_pushboolean(L, 0);
    lua_rawset(L, -3);
    lua_pop(L, 1);
  } else {
    lua_pop(L, 2);
  }
  return cut;
}

// A coroutine that an error ended: dead, and not closed yet.
bool DeadByError(lua_State* co) { return lua_status(co) != LUA_OK && lua_status(co) != LUA_YIELD; }

// Resumes co with the nargs values on top of L: co gets the count hook first (a thread made
// before a budget was armed has none), the round is charged, and the watchdog knows which
// thread runs meanwhile.
int ResumeOn(lua_State* L, lua_State* co, int nargs, int* results)
{
  HandBudgetHook(L, co);
  ChargeNativeWork(L, kResumeCost);
  const bool budgeted = NoteResumed(L, co);
  lua_xmove(L, co, nargs);
  SourceLimits::PushRunning(L, co);
  const int status = lua_resume(co, L, nargs, results);
  SourceLimits::PopRunning(L);
  // A coroutine that a pcall of its own kept alive after a cut has its hooks back (the pcall
  // restores them), and one that returned runs nothing more.
  if (budgeted && (status == LUA_OK || status == LUA_YIELD)) WasCut(L, co, true);
  return status;
}

// coroutine.resume with Lua's own results, through ResumeOn.
int GuardedResume(lua_State* L)
{
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co, 1, "coroutine");
  if (co == L) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "cannot resume non-suspended coroutine");
    return 2;
  }
  const int nargs = lua_gettop(L) - 1;
  if (!lua_checkstack(co, nargs)) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "too many arguments to resume");
    return 2;
  }
  int results = 0;
  const int status = ResumeOn(L, co, nargs, &results);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      lua_pushboolean(L, 0);
      lua_pushliteral(L, "too many results to resume");
      return 2;
    }
    lua_pushboolean(L, 1);
    lua_xmove(co, L, results);
    return results + 1;
  }
  lua_pushboolean(L, 0);
  lua_xmove(co, L, 1);
  return 2;
}

// The function coroutine.wrap returns, with Lua's own behaviour (errors carry the
// caller's position, an error closes the coroutine's pending variables). Upvalue 1: the
// coroutine.
int GuardedWrapped(lua_State* L)
{
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int nargs = lua_gettop(L);
  if (!lua_checkstack(co, nargs)) return luaL_error(L, "too many arguments to resume");
  int results = 0;
  const int status = co == L ? (lua_pushliteral(L, "cannot resume non-suspended coroutine"), LUA_ERRRUN)
                             : ResumeOn(L, co, nargs, &results);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      return luaL_error(L, "too many results to resume");
    }
    lua_xmove(co, L, results);
    return results;
  }
  if (co != L) lua_xmove(co, L, 1);
  int closed = status;
  // A coroutine the budget cut is left dead with its to-be-closed variables dropped unrun:
  // Lua would run them with no hook (see kCutThreadsKey). Its collection runs none.
  if (co != L && DeadByError(co) && !WasCut(L, co)) {
    closed = lua_resetthread(co);
    lua_xmove(co, L, 1);
  }
  if (closed != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// coroutine.close(co) as Lua's own (upvalue 1), except that a dead coroutine the budget cut
// is not closed: its to-be-closed variables are dropped unrun, and the call says so.
int GuardedClose(lua_State* L)
{
  lua_State* co = lua_tothread(L, 1);
  if (co && co != L && DeadByError(co) && WasCut(L, co)) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "cannot close a coroutine that the scripts' budget cut: its to-be-closed variables are not run");
    return 2;
  }
  return CallOriginal(L);
}

int GuardedWrap(lua_State* L)
{
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, &GuardedWrapped, 1);
  return 1;
}

} // namespace

void detail::NoteCut(lua_State* L)
{
  if (lua_pushthread(L)) { // the main thread: a protected call gives its hooks back
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kCutThreadsKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_pushthread(L);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void InstallCoroutineGuards(lua_State* L)
{
  if (lua_getglobal(L, "coroutine") != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcfunction(L, &GuardedResume);
  lua_setfield(L, -2, "resume");
  lua_pushcfunction(L, &GuardedWrap);
  lua_setfield(L, -2, "wrap");
  if (lua_getfield(L, -1, "close") == LUA_TFUNCTION && lua_tocfunction(L, -1) != &GuardedClose) {
    lua_pushcclosure(L, &GuardedClose, 1);
    lua_setfield(L, -2, "close");
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

namespace {

// The message handler xpcall hands a script's handler through (upvalue 1): an error a
// budget raised passes unchanged, for Lua runs the handler of an error raised inside the
// count hook with the hooks off, where nothing would stop it; other errors go to it.
int BudgetAwareHandler(lua_State* L)
{
  std::size_t n = 0;
  const char* msg = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &n) : nullptr;
  if ((msg && SourceLimits::IsBudgetError(L, std::string_view(msg, n))) || RunLimits::SpentBudget(L)) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int GuardedXpcall(lua_State* L)
{
  if (lua_type(L, 2) == LUA_TFUNCTION) {
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, &BudgetAwareHandler, 1);
    lua_replace(L, 2);
  }
  return CallOriginal(L);
}

const char kFinalizerTokensKey = 0; // registry: weak-keyed table, object -> its token
const char kFinalizerQueueKey = 0;  // registry: the objects whose token was collected
const char kFinalizerTokenMetaKey = 0;
const char kFinalizersDroppedKey = 0; // registry: set while the state closes

// Pushes the registry table at key, made (weak-keyed when weakKeys) on first use.
void PushRegistryTable(lua_State* L, const char* key, bool weakKeys)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 0);
  if (weakKeys) {
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
  }
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

// The token's own finalizer: queues the object it stands for (its user value), which stays
// alive until its "__gc" is called from RunDeferredFinalizers.
int FinalizerTokenGc(lua_State* L)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kFinalizersDroppedKey) != LUA_TNIL) return 0;
  lua_pop(L, 1);
  PushRegistryTable(L, &kFinalizerQueueKey, false);
  if (lua_getiuservalue(L, 1, 1) != LUA_TTABLE) return 0;
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  return 0;
}

// Gives the table at idx a finalizer token, unless it has one.
void MarkForFinalizer(lua_State* L, int idx)
{
  idx = lua_absindex(L, idx);
  luaL_checkstack(L, 5, "not enough space left on Lua stack to push valuees");
  PushRegistryTable(L, &kFinalizerTokensKey, true);
  lua_pushvalue(L, idx);
  if (lua_rawget(L, -2) != LUA_TNIL) {
    lua_pop(L, 2);
    return;
  }
  lua_pop(L, 1);
  lua_newuserdatauv(L, 0, 1);
  lua_pushvalue(L, idx);
  lua_setiuservalue(L, -2, 1);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kFinalizerTokenMetaKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, &FinalizerTokenGc);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kFinalizerTokenMetaKey);
  }
  lua_setmetatable(L, -2);
  lua_pushvalue(L, idx);
  lua_insert(L, -2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// setmetatable(t, mt) as Lua's own, except that a "__gc" of mt is kept off the collector: Lua
// marks t for finalization only when mt has one at this moment, so it is taken out of mt for
// the call and put back, and t gets a token instead (see InstallBudgetGuards).
int GuardedSetmetatable(lua_State* L)
{
  const int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  bool finalizer = false;
  if (t == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    finalizer = lua_rawget(L, 2) != LUA_TNIL; // at 3
    if (finalizer) {
      lua_pushliteral(L, "__gc");
      lua_pushnil(L);
      lua_rawset(L, 2);
    }
  }
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  if (finalizer) {
    lua_pushliteral(L, "__gc");
    lua_pushvalue(L, 3);
    lua_rawset(L, 2);
    MarkForFinalizer(L, 1);
  }
  lua_settop(L, 1);
  return 1;
}

// The chunk name load gives what L's running code makes, when that code is listed: the
// source of the nearest Lua function on L's stack (load may be reached through pcall
// and the like). With no Lua function on the stack (load run as a coroutine's body) the
// maker is unknown and counts as listed. Pushes the name and gives true, or pushes
// nothing.
bool PushListedMakerName(lua_State* L, const SourceLimits& limits)
{
  lua_Debug ar;
  for (int level = 1; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "S", &ar)) return false;
    if (ar.what && std::string_view(ar.what) == "C") continue;
    if (!ar.source || !limits.HasChunk(ar.source)) return false;
    lua_pushstring(L, ar.source);
    return true;
  }
  lua_pushstring(L, SourceLimits::kUnknownMakerChunk);
  return true;
}

// load(chunk, name, mode, env) whose chunk, made by listed code, takes its maker's name:
// the functions outside code makes stay under its budget wherever they are called later.
int GuardedLoad(lua_State* L)
{
  const SourceLimits* limits = SourceLimits::Of(L);
  const int args = lua_gettop(L);
  if (args >= 1 && limits && lua_checkstack(L, 2) && PushListedMakerName(L, *limits)) {
    // With the chunk alone the name already stands in the name's place.
    if (args >= 2) lua_replace(L, 2);
  }
  return CallOriginal(L);
}

// Replaces the global name by a closure of guard over the function it held, once.
void GuardGlobal(lua_State* L, const char* name, lua_CFunction guard)
{
  if (lua_getglobal(L, name) != LUA_TFUNCTION || lua_tocfunction(L, -1) == guard) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, guard, 1);
  lua_setglobal(L, name);
}

// The pattern functions for listed callers run the step-counted matcher with what is
// left of the budget as its steps (upvalue 2, set per call); others get Lua's own
// (upvalue 1).
template <lua_CFunction Limited>
int OutsidePattern(lua_State* L)
{
  uint64_t left = 0;
  if (!SourceLimits::ListedCallerBudget(L, left)) return CallOriginal(L);
  if (left == 0) SourceLimits::RaiseSpent(L);
  lua_pushinteger(L, static_cast<lua_Integer>(std::min<uint64_t>(left, uint64_t(INT64_MAX))));
  lua_replace(L, lua_upvalueindex(2));
  return Limited(L);
}

struct Charged
{
  const char* table;
  const char* name;
  lua_CFunction fn;
};
constexpr Charged kChargedLibraryFunctions[] = {
  {"string", "find", &OutsidePattern<&LimitedStringFind>},
  {"string", "match", &OutsidePattern<&LimitedStringMatch>},
  {"string", "gmatch", &OutsidePattern<&LimitedStringGmatch>},
  {"string", "gsub", &OutsidePattern<&LimitedStringGsub>},
};

// Replaces table.name by a closure of c.fn over the function it held (and a free upvalue
// for the pattern functions' step budget), once. The strings' metatable reaches the same
// entries.
void GuardLibraryFunction(lua_State* L, const Charged& c)
{
  if (lua_getglobal(L, c.table) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, c.name);
  if (!lua_iscfunction(L, -1) || lua_tocfunction(L, -1) == c.fn) {
    lua_pop(L, 2);
    return;
  }
  lua_pushnil(L);
  lua_pushcclosure(L, c.fn, 2);
  lua_setfield(L, -2, c.name);
  lua_pop(L, 1);
}

} // namespace

void detail::GuardWorldGlobals(lua_State* L)
{
  GuardGlobal(L, "xpcall", &GuardedXpcall);
  GuardGlobal(L, "setmetatable", &GuardedSetmetatable);
  GuardGlobal(L, "load", &GuardedLoad);
  for (const Charged& c : kChargedLibraryFunctions) GuardLibraryFunction(L, c);
}

bool detail::IsGuard(lua_CFunction fn)
{
  if (fn == &GuardedXpcall || fn == &GuardedSetmetatable) return true;
  for (const Charged& c : kChargedLibraryFunctions)
    if (fn == c.fn) return true;
  return false;
}

void InstallBudgetGuards(lua_State* L)
{
  L = MainThreadOf(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  GuardGlobal(L, "xpcall", &GuardedXpcall);
  GuardGlobal(L, "setmetatable", &GuardedSetmetatable);
  PushRegistryTable(L, &kFinalizerQueueKey, false);
  lua_pop(L, 1);
}

void RunDeferredFinalizers(lua_State* L, std::string* error, bool* world)
{
  L = MainThreadOf(L);
  if (!lua_checkstack(L, 6)) return;
  const int top = lua_gettop(L);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kFinalizerQueueKey) != LUA_TTABLE || lua_rawlen(L, -1) == 0) {
    lua_settop(L, top);
    return;
  }
  // What the finalizers queue meanwhile waits for the next time.
  const int queue = lua_gettop(L);
  lua_createtable(L, 0, 0);
  const int next = lua_gettop(L);
  lua_pushvalue(L, next);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kFinalizerQueueKey);
  PushRegistryTable(L, &kFinalizerTokensKey, true);
  const int tokens = lua_gettop(L);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, queue));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, queue, i);
    if (SourceLimits::SkipsCalls(L)) {
      lua_rawseti(L, next, static_cast<lua_Integer>(lua_rawlen(L, next)) + 1);
      continue;
    }
    const int obj = lua_gettop(L);
    // A finalizer that keeps its object and sets a metatable again marks it anew.
    lua_pushvalue(L, obj);
    lua_pushnil(L);
    lua_rawset(L, tokens);
    if (lua_getmetatable(L, obj)) {
      lua_pushliteral(L, "__gc");
      if (lua_rawget(L, -2) == LUA_TFUNCTION) {
        const bool worldGc = world && error && error->empty() && IsWorldFunction(L, -1);
        lua_pushvalue(L, obj);
        if (PCall(L, 1, 0, 0) != LUA_OK) {
          if (error && error->empty()) {
            const char* text = lua_tostring(L, -1);
            *error = text ? text : "(error object is not a string)";
            if (world) *world = worldGc;
          }
        }
      }
    }
    lua_settop(L, tokens);
  }
  lua_settop(L, top);
}

void DropDeferredFinalizers(lua_State* L)
{
  L = MainThreadOf(L);
  if (!lua_checkstack(L, 2)) return;
  lua_pushboolean(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kFinalizersDroppedKey);
  lua_pushnil(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kFinalizerQueueKey);
}

} // namespace ke::lb
