// References, protected calls, chunk loading and the state owner of the binding layer.
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaPatterns.h"
#include "Core/Script/LuaSourceLimits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ke::lb {

namespace {

int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

lua_State* MainThreadOf(lua_State* L)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* m = lua_tothread(L, -1);
  lua_pop(L, 1);
  return m ? m : L;
}

// Calls the function below the nargs values on top, under the handler (may be empty).
ProtectedResult PCallTop(lua_State* L, int nargs, const Object& handler)
{
  // The frame's budget of the state's code is spent (or its scripts stopped): the call is
  // skipped, as an error without a run.
  if (SourceLimits::SkipsCalls(L)) {
    lua_settop(L, lua_gettop(L) - nargs - 1);
    lua_pushliteral(L, "skipped: the scripts' budget is spent");
    return ProtectedResult(L, LUA_ERRRUN, lua_gettop(L), 1);
  }
  const SourceLimits::CallScope call(L);
  int fnIdx = lua_gettop(L) - nargs;
  int h = 0;
  if (handler.Valid()) {
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    handler.Push(L);
    lua_insert(L, fnIdx);
    h = fnIdx;
    ++fnIdx;
  }
  const int status = lua_pcall(L, nargs, LUA_MULTRET, h);
  if (h) {
    lua_remove(L, h);
    --fnIdx;
  }
  return ProtectedResult(L, status, fnIdx, lua_gettop(L) - fnIdx + 1);
}

int Traceback(lua_State* L)
{
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int TextOnlyLoad(lua_State* L)
{
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

} // namespace

Object::Object(lua_State* L, int idx)
{
  if (!L) return;
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  lua_pushvalue(L, idx);
  mL = MainThreadOf(L);
  if (mL != L) lua_xmove(L, mL, 1);
  mRef = luaL_ref(mL, LUA_REGISTRYINDEX);
}

Object::Object(const Object& o) : mL(o.mL)
{
  if (!mL || o.mRef == LUA_NOREF) {
    mL = o.mRef == LUA_NOREF ? nullptr : mL;
    return;
  }
  lua_rawgeti(mL, LUA_REGISTRYINDEX, o.mRef);
  mRef = luaL_ref(mL, LUA_REGISTRYINDEX);
}

Object& Object::operator=(const Object& o)
{
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept
{
  if (this != &o) {
    Reset();
    mL = o.mL;
    mRef = o.mRef;
    o.mL = nullptr;
    o.mRef = LUA_NOREF;
  }
  return *this;
}

void Object::Reset() noexcept
{
  if (mL && mRef != LUA_NOREF && mRef != LUA_REFNIL) luaL_unref(mL, LUA_REGISTRYINDEX, mRef);
  mL = nullptr;
  mRef = LUA_NOREF;
}

void Object::Push(lua_State* L) const
{
  if (!L) return;
  if (!mL || mRef == LUA_NOREF || mRef == LUA_REFNIL)
    lua_pushnil(L);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, mRef);
}

int Object::Type() const
{
  if (!Valid()) return LUA_TNIL;
  const int t = lua_rawgeti(mL, LUA_REGISTRYINDEX, mRef);
  lua_pop(mL, 1);
  return t;
}

lua_Unsigned Table::Length() const
{
  if (!mL) return 0;
  StackGuard g(mL);
  Push(mL);
  return lua_rawlen(mL, -1);
}

Table NewTable(lua_State* L, int narr, int nrec)
{
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, narr, nrec);
  Table t(L, -1);
  lua_pop(L, 1);
  return t;
}

ProtectedResult& ProtectedResult::operator=(ProtectedResult&& o) noexcept
{
  if (this != &o) {
    Pop();
    mL = o.mL;
    mStatus = o.mStatus;
    mIndex = o.mIndex;
    mCount = o.mCount;
    o.mCount = 0;
  }
  return *this;
}

void ProtectedResult::Pop() noexcept
{
  if (!mL || mCount <= 0) return;
  if (mIndex + mCount - 1 == lua_gettop(mL)) {
    lua_settop(mL, mIndex - 1);
  } else {
    for (int i = 0; i < mCount; ++i) lua_remove(mL, mIndex);
  }
  mCount = 0;
}

std::string ProtectedResult::ErrorMessage() const
{
  if (Valid()) return {};
  if (!mL || mCount <= 0) return "unknown error";
  std::size_t n = 0;
  const char* s = luaL_tolstring(mL, mIndex, &n);
  std::string out(s, n);
  lua_pop(mL, 1);
  return out;
}

Object ProtectedResult::Value(int i) const
{
  if (!mL || i < 0 || i >= mCount) return {};
  return Object(mL, mIndex + i);
}

int Pusher<ProtectedResult>::Push(lua_State* L, ProtectedResult&& r)
{
  if (r.State() == L && r.Index() + r.Count() - 1 == lua_gettop(L)) return r.Release();
  const int n = r.Count();
  luaL_checkstack(L, n, kSpace);
  for (int i = 0; i < n; ++i) lua_pushvalue(L, r.Index() + i);
  return n;
}

State::State(lua_CFunction panic)
{
  mL = luaL_newstate();
  if (!mL) throw std::runtime_error("lb::State: cannot create a Lua state (out of memory)");
  if (panic) lua_atpanic(mL, panic);
}

State::~State()
{
  if (mL) lua_close(mL);
}

Table State::Globals() const
{
  lua_pushglobaltable(mL);
  Table t(mL, -1);
  lua_pop(mL, 1);
  return t;
}

Table State::Registry() const
{
  lua_pushvalue(mL, LUA_REGISTRYINDEX);
  Table t(mL, -1);
  lua_pop(mL, 1);
  return t;
}

void OpenLibraries(lua_State* L, std::initializer_list<Lib> libs)
{
  for (Lib lib : libs) {
    const char* name = nullptr;
    lua_CFunction open = nullptr;
    switch (lib) {
    case Lib::Base: name = LUA_GNAME, open = luaopen_base; break;
    case Lib::Coroutine: name = LUA_COLIBNAME, open = luaopen_coroutine; break;
    case Lib::String: name = LUA_STRLIBNAME, open = luaopen_string; break;
    case Lib::Math: name = LUA_MATHLIBNAME, open = luaopen_math; break;
    case Lib::Table: name = LUA_TABLIBNAME, open = luaopen_table; break;
    case Lib::Debug: name = LUA_DBLIBNAME, open = luaopen_debug; break;
    case Lib::Utf8: name = LUA_UTF8LIBNAME, open = luaopen_utf8; break;
    }
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
  }
}

void InstallTextOnlyLoad(lua_State* L)
{
  if (lua_getglobal(L, "load") != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, &TextOnlyLoad, 1);
  lua_setglobal(L, "load");
}

Object TracebackHandler(lua_State* L)
{
  lua_pushcfunction(L, &Traceback);
  Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

int ProtectedFunction::PrepareCall(lua_State* L) const
{
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  mFn.Push(L);
  return lua_gettop(L);
}

ProtectedResult ProtectedFunction::Finish(lua_State* L, int base, int nargs) const
{
  (void)base;
  return PCallTop(L, nargs, mHandler);
}

ProtectedResult ProtectedFunction::CallPushed(lua_State* L, int nargs) const
{
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  mFn.Push(L);
  lua_insert(L, lua_gettop(L) - nargs);
  return PCallTop(L, nargs, mHandler);
}

int LoadText(lua_State* L, std::string_view code, std::string_view chunkName)
{
  // An empty name names the chunk after its code, as Lua shows it ([string "..."]).
  const std::string name(chunkName.empty() ? code.substr(0, code.find('\n')) : chunkName);
  return luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), "t");
}

ProtectedResult RunText(lua_State* L, std::string_view code, std::string_view chunkName, const Object& handler)
{
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  const int status = LoadText(L, code, chunkName);
  if (status != LUA_OK) return ProtectedResult(L, status, lua_gettop(L), 1);
  return PCallTop(L, 0, handler);
}

namespace {
const char kLimitsKey = 0; // registry[&kLimitsKey] = the armed RunLimits (light userdata)
constexpr int kHookStep = 1000;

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

// The results of the wrapped call, which start at index 1 (also when it yielded meanwhile).
int CallResults(lua_State* L, int /*status*/, lua_KContext /*ctx*/) { return lua_gettop(L); }

// Calls upvalue 1 with the arguments, keeping a yield inside it possible.
int CallOriginal(lua_State* L)
{
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, &CallResults);
  return CallResults(L, LUA_OK, 0);
}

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

// Resumes co with the nargs values on top of L: co gets the count hook first (a thread made
// before a budget was armed has none), the round is charged, and the watchdog knows which
// thread runs meanwhile.
int ResumeOn(lua_State* L, lua_State* co, int nargs, int* results)
{
  HandBudgetHook(L, co);
  ChargeNativeWork(L, kResumeCost);
  lua_xmove(L, co, nargs);
  SourceLimits::PushRunning(L, co);
  const int status = lua_resume(co, L, nargs, results);
  SourceLimits::PopRunning(L);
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
  if (co != L && lua_status(co) != LUA_OK && lua_status(co) != LUA_YIELD) {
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
  lua_pop(L, 1);
}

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
  mStartNs = NowNs();
  lua_rawgetp(mL, LUA_REGISTRYINDEX, &kLimitsKey);
  mPrevActive = lua_touserdata(mL, -1);
  lua_pop(mL, 1);
  lua_pushlightuserdata(mL, this);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kLimitsKey);
  mPrevHook = lua_gethook(mL);
  mPrevMask = lua_gethookmask(mL);
  mPrevCount = lua_gethookcount(mL);
  mAlloc = lua_getallocf(mL, &mAllocUd);
  lua_setallocf(mL, &RunLimits::Alloc, this);
  mCapped = true;
  lua_sethook(mL, &RunLimits::Hook, LUA_MASKCOUNT, kHookStep);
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
  lua_sethook(mL, mPrevHook, mPrevMask, mPrevCount);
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
  mGrowth = 0;
  mInstructionsExceeded = false;
  mMemoryExceeded = false;
  mSpentText = mInstructionText;
  mStartNs = NowNs();
  lua_sethook(mL, &RunLimits::Hook, LUA_MASKCOUNT, kHookStep);
}

void RunLimits::DropMemoryCap()
{
  if (!mCapped) return;
  lua_setallocf(mL, mAlloc, mAllocUd);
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
  if (!g->mWallMaxNs || NowNs() - g->mStartNs <= static_cast<int64_t>(g->mWallMaxNs)) return false;
  g->mInstructionsExceeded = true;
  g->mSpentText = "time limit reached: the code ran longer than " + std::to_string(g->mWallMaxNs / 1'000'000) + " ms";
  if (lua_gethook(L) == &RunLimits::Hook) lua_sethook(L, &RunLimits::Hook, LUA_MASKCOUNT, 1);
  return true;
}

uint64_t RunLimits::AllocatedBytes(lua_State* L)
{
  const RunLimits* g = Active(L);
  return g ? g->mAllocated : 0;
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
      lua_sethook(L, SourceLimits::BudgetHook(), LUA_MASKCOUNT, kHookStep);
      SourceLimits::BudgetHook()(L, ar);
      return;
    }
    // A thread that a limited run made or resumed: it keeps the hook, at the cheap step,
    // so that it counts again in the next limited run.
    if (lua_gethookcount(L) != kHookStep) lua_sethook(L, &RunLimits::Hook, LUA_MASKCOUNT, kHookStep);
    return;
  }
  if (!g->mInstructionsExceeded) {
    g->mCounted += static_cast<uint64_t>(lua_gethookcount(L));
    if (g->mCounted <= g->mMaxInstructions && !CheckWallClock(L)) return;
    g->mInstructionsExceeded = true;
  }
  // Every instruction from now on raises, in whatever frame it runs.
  if (lua_gethookcount(L) != 1) lua_sethook(L, &RunLimits::Hook, LUA_MASKCOUNT, 1);
  luaL_error(L, "%s", g->mSpentText.c_str());
}

void* RunLimits::Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept
{
  auto* g = static_cast<RunLimits*>(ud);
  const std::size_t old = ptr ? osize : 0; // without a block, osize tells the kind of object
  if (nsize > old && g->mGrowth + static_cast<int64_t>(nsize - old) > static_cast<int64_t>(g->mMaxGrowth)) {
    g->mMemoryExceeded = true;
    return nullptr; // only growth is refused: Lua needs frees and shrinks to succeed
  }
  void* p = g->mAlloc(g->mAllocUd, ptr, osize, nsize);
  if (p || nsize == 0) {
    g->mGrowth += static_cast<int64_t>(nsize) - static_cast<int64_t>(old);
    if (nsize > old) g->mAllocated += nsize - old;
  }
  return p;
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

namespace {
const char kSourceLimitsKey = 0; // registry[&kSourceLimitsKey] = the armed SourceLimits

bool RunLimitsArmed(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLimitsKey);
  const bool armed = lua_touserdata(L, -1) != nullptr;
  lua_pop(L, 1);
  return armed;
}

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

// Whether the nearest Lua function calling from L (C functions between, such as pcall,
// skipped) is of a chunk limits lists; ar then describes it. A thread with no Lua function
// (a C function as a coroutine's body) was made by someone's code: listed whenever any
// chunk is, as load treats an unknown maker.
// The script a chunk name stands for, as a limit line names it: without Lua's "@" or "="
// and cut to a line's length.
std::string ScriptName(const char* source)
{
  std::string_view name = source ? source : "?";
  if (!name.empty() && (name[0] == '@' || name[0] == '=')) name.remove_prefix(1);
  return std::string(name.substr(0, 200));
}

bool CallerIsListed(lua_State* L, const SourceLimits& limits, lua_Debug& ar)
{
  for (int level = 1; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "S", &ar)) return false;
    if (ar.what && std::string_view(ar.what) == "C") continue;
    return ar.source && limits.HasChunk(ar.source);
  }
  if (L == MainThreadOf(L) || !limits.HasChunk(SourceLimits::kUnknownMakerChunk)) return false;
  ar.source = SourceLimits::kUnknownMakerChunk;
  return true;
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


// --- The charging layer over the library's C functions ---------------------------------

// What a byte or an element a library call touches costs, in instructions' worth: a copied
// byte (memcpy speed) about a sixteenth of an interpreted instruction, a byte looked at one
// by one (case mapping, the lexer, number parsing) half of one, a value moved between
// table and stack two, one comparison of a sort four.
constexpr uint64_t kCopyBytesPerInstruction = 16;
constexpr uint64_t kScanBytesPerInstruction = 2;
constexpr uint64_t kElementCost = 2;
constexpr uint64_t kSortCompareCost = 4;

enum class Cost : lua_Integer
{
  Scan,    // the bytes of its string arguments (the default)
  Flat,    // constant work before; what it allocated and returned after
  Range,   // string.byte, utf8.codepoint: the clipped range of (s, i, j)
  Rep,     // string.rep: the bytes it will make
  Pack,    // string.pack: the sizes its format names and its string arguments
  Args,    // string.char, utf8.char, table.pack: one element per argument
  Sort,    // table.sort: n log n comparisons
  Unpack,  // table.unpack: the range (t, i, j)
  Concat,  // table.concat: the range and the bytes of its elements
  Insert,  // table.insert(t, pos, v): the elements it shifts
  Remove,  // table.remove(t, pos): the elements it shifts
  Move,    // table.move: the range it copies
  Collect, // collectgarbage: the heap a collection walks; no switching it off
};

struct LibraryCost
{
  const char* table; // null for the globals
  const char* name;
  Cost cost;
};
constexpr LibraryCost kLibraryCosts[] = {
  {"string", "byte", Cost::Range},    {"string", "char", Cost::Args},    {"string", "dump", Cost::Flat},
  {"string", "rep", Cost::Rep},       {"string", "sub", Cost::Flat},     {"string", "pack", Cost::Pack},
  {"table", "concat", Cost::Concat},  {"table", "insert", Cost::Insert}, {"table", "remove", Cost::Remove},
  {"table", "move", Cost::Move},      {"table", "pack", Cost::Args},     {"table", "sort", Cost::Sort},
  {"table", "unpack", Cost::Unpack},  {"utf8", "char", Cost::Args},      {"utf8", "codes", Cost::Flat},
  {"utf8", "codepoint", Cost::Range}, {nullptr, "collectgarbage", Cost::Collect},
  {nullptr, "tostring", Cost::Flat},
};
// Constant work, or control that must stay as Lua has it (errors and yields pass through
// unchanged); the pattern functions count their own steps. Left as they are.
constexpr const char* kUnchargedGlobals[] = {"assert", "error",  "getmetatable", "ipairs",       "next",
                                             "pairs",  "pcall",  "rawequal",     "rawget",       "rawlen",
                                             "rawset", "select", "setmetatable", "type",         "xpcall"};
constexpr const char* kUnchargedString[] = {"len", "find", "match", "gmatch", "gsub"};

const char kChargesKey = 0; // registry[&kChargesKey]: the layer is installed

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t StringArgBytes(lua_State* L, int from)
{
  uint64_t bytes = 0;
  for (int i = from, n = lua_gettop(L); i <= n; ++i)
    if (lua_type(L, i) == LUA_TSTRING) bytes = SatAdd(bytes, lua_rawlen(L, i));
  return bytes;
}

// An integer argument, or def when it is absent or not an integer (the function then
// raises its own error).
lua_Integer IntArg(lua_State* L, int i, lua_Integer def)
{
  int isNum = 0;
  const lua_Integer v = lua_tointegerx(L, i, &isNum);
  return isNum ? v : def;
}

uint64_t RangeCount(lua_Integer i, lua_Integer j)
{
  if (j < i) return 0;
  const long double n = static_cast<long double>(j) - static_cast<long double>(i) + 1;
  return n >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(n);
}

// Position rules of the string library (posrelat with the end clipped).
lua_Integer ClipStart(lua_Integer pos, lua_Integer len)
{
  if (pos > 0) return pos;
  if (pos == 0 || pos < -len) return 1;
  return len + pos + 1;
}
lua_Integer ClipEnd(lua_Integer pos, lua_Integer len)
{
  if (pos > len) return len;
  if (pos >= 0) return pos;
  if (pos < -len) return 0;
  return len + pos + 1;
}

uint64_t RawLen(lua_State* L, int i) { return lua_type(L, i) == LUA_TTABLE ? lua_rawlen(L, i) : 0; }

// string.pack's output is at most the sizes its format names (c10000000, i16, !8), a
// fixed size and an alignment per option, and its string arguments.
uint64_t PackBytes(lua_State* L)
{
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  std::size_t n = 0;
  const char* f = lua_tolstring(L, 1, &n);
  uint64_t bytes = SatMul(n, 32), number = 0;
  for (std::size_t k = 0; k <= n; ++k) {
    if (k < n && f[k] >= '0' && f[k] <= '9') {
      number = SatAdd(SatMul(number, 10), static_cast<uint64_t>(f[k] - '0'));
      continue;
    }
    bytes = SatAdd(bytes, number);
    number = 0;
  }
  return SatAdd(bytes, StringArgBytes(L, 2));
}

// table.concat's bytes: the strings and numbers of the range, read raw; the walk stops
// as soon as it passes what may still run.
uint64_t ConcatBytes(lua_State* L, lua_Integer i, lua_Integer j, uint64_t left)
{
  if (lua_type(L, 1) != LUA_TTABLE) return 0;
  uint64_t bytes = 0;
  const std::size_t sep = lua_type(L, 2) == LUA_TSTRING ? lua_rawlen(L, 2) : 0;
  for (lua_Integer k = i; k <= j; ++k) {
    const int t = lua_rawgeti(L, 1, k);
    bytes = SatAdd(bytes, SatAdd(t == LUA_TSTRING ? lua_rawlen(L, -1) : t == LUA_TNUMBER ? 24 : 0, sep));
    lua_pop(L, 1);
    if (bytes / kCopyBytesPerInstruction > left) break;
    if (k == LUA_MAXINTEGER) break;
  }
  return bytes;
}

// The instructions' worth of the call's work that its arguments tell before it runs.
uint64_t CostBefore(lua_State* L, Cost cost, uint64_t left)
{
  const int nargs = lua_gettop(L);
  switch (cost) {
  case Cost::Scan: return StringArgBytes(L, 1) / kScanBytesPerInstruction;
  case Cost::Flat:
  case Cost::Collect: return 0;
  case Cost::Range: {
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    const auto len = static_cast<lua_Integer>(lua_rawlen(L, 1));
    const lua_Integer i = ClipStart(IntArg(L, 2, 1), len);
    return SatMul(RangeCount(i, ClipEnd(IntArg(L, 3, i), len)), kElementCost);
  }
  case Cost::Rep: {
    const uint64_t l = lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 0;
    const lua_Integer n = IntArg(L, 2, 0);
    const uint64_t sep = lua_type(L, 3) == LUA_TSTRING ? lua_rawlen(L, 3) : 0;
    if (n <= 0) return 0;
    return SatAdd(SatMul(l, uint64_t(n)), SatMul(sep, uint64_t(n - 1))) / kCopyBytesPerInstruction;
  }
  case Cost::Pack: return PackBytes(L) / kCopyBytesPerInstruction;
  case Cost::Args: return SatMul(uint64_t(nargs), kElementCost);
  case Cost::Sort: {
    const uint64_t n = RawLen(L, 1);
    const uint64_t log = n > 1 ? static_cast<uint64_t>(std::log2(static_cast<double>(n))) + 1 : 1;
    return SatMul(SatMul(n, log), kSortCompareCost);
  }
  case Cost::Unpack: {
    const lua_Integer i = IntArg(L, 2, 1);
    return SatMul(RangeCount(i, IntArg(L, 3, static_cast<lua_Integer>(RawLen(L, 1)))), kElementCost);
  }
  case Cost::Concat: {
    const lua_Integer i = IntArg(L, 3, 1);
    const lua_Integer j = IntArg(L, 4, static_cast<lua_Integer>(RawLen(L, 1)));
    const uint64_t elements = SatMul(RangeCount(i, j), kElementCost);
    if (elements > left) return elements; // refused before the walk
    return SatAdd(elements, ConcatBytes(L, i, j, left - elements) / kCopyBytesPerInstruction);
  }
  case Cost::Insert: {
    if (nargs != 3) return kElementCost;
    const lua_Integer pos = IntArg(L, 2, 0);
    return SatMul(RangeCount(pos, static_cast<lua_Integer>(RawLen(L, 1))), kElementCost);
  }
  case Cost::Remove: {
    if (nargs < 2) return kElementCost;
    const lua_Integer pos = IntArg(L, 2, 0);
    return SatMul(RangeCount(pos, static_cast<lua_Integer>(RawLen(L, 1))), kElementCost);
  }
  case Cost::Move: return SatMul(RangeCount(IntArg(L, 2, 1), IntArg(L, 3, 0)), kElementCost);
  }
  return 0;
}

// Calls the original (upvalue 1) in this function's own frame when it is a plain C
// function, so that its errors name the caller's line and the function as Lua would;
// a closure is called through Lua.
int CallChargedOriginal(lua_State* L)
{
  if (lua_CFunction fn = lua_tocfunction(L, lua_upvalueindex(1))) {
    if (!lua_getupvalue(L, lua_upvalueindex(1), 1)) return fn(L);
    lua_pop(L, 1);
  }
  return CallOriginal(L);
}

// collectgarbage for code that pays: a collection is charged by the heap it walks, and
// the options that would stop the collector or change its mode or pace do nothing.
bool CollectorSwitch(lua_State* L)
{
  const char* opt = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
  if (!opt) return false;
  const std::string_view o(opt);
  return o == "stop" || o == "restart" || o == "incremental" || o == "generational" || o == "setpause" ||
         o == "setstepmul";
}

uint64_t CollectCost(lua_State* L)
{
  const char* opt = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : "collect";
  const std::string_view o(opt);
  const uint64_t heap = static_cast<uint64_t>(lua_gc(L, LUA_GCCOUNT)) * 1024;
  if (o == "collect") return heap / 4;
  if (o == "step") return heap / 64;
  return 0;
}

// Upvalue 1: the original; upvalue 2: its Cost.
int ChargedCall(lua_State* L)
{
  uint64_t left = 0;
  bool strict = false;
  if (!SourceLimits::PayingCallerBudget(L, left, &strict)) return CallChargedOriginal(L);
  const auto cost = static_cast<Cost>(lua_tointeger(L, lua_upvalueindex(2)));
  if (cost == Cost::Collect && CollectorSwitch(L)) {
    lua_pushinteger(L, 0);
    return 1;
  }
  // Once a call budget alone is spent, the count hook ends the call at its next
  // instruction; until then (the message handler Lua runs for that error) the library
  // works as it does, uncharged.
  if (left == 0 && !strict) return CallChargedOriginal(L);
  if (left == 0) RaiseSpentBudget(L);
  const uint64_t before = SatAdd(1, cost == Cost::Collect ? CollectCost(L) : CostBefore(L, cost, left));
  ChargeNativeWork(L, before);
  if (before > left) RaiseSpentBudget(L);
  const uint64_t allocated = SourceLimits::AllocatedSoFar(L);
  const int n = CallChargedOriginal(L);
  ChargeNativeWork(L, (SourceLimits::AllocatedSoFar(L) - allocated) / kCopyBytesPerInstruction + uint64_t(n));
  SourceLimits::CheckWallClock(L);
  return n;
}

bool Listed(const char* const* names, std::size_t count, std::string_view name)
{
  for (std::size_t i = 0; i < count; ++i)
    if (name == names[i]) return true;
  return false;
}

Cost CostOf(const char* table, std::string_view name)
{
  for (const LibraryCost& c : kLibraryCosts)
    if (name == c.name && ((!table && !c.table) || (table && c.table && std::string_view(table) == c.table)))
      return c.cost;
  return Cost::Scan;
}

bool IsOwnGuard(lua_CFunction fn)
{
  if (fn == &ChargedCall || fn == &GuardedXpcall || fn == &GuardedSetmetatable) return true;
  for (const Charged& c : kChargedLibraryFunctions)
    if (fn == c.fn) return true;
  return false;
}

// Wraps the C functions of the table on top (the globals when table is null) in place.
void ChargeTable(lua_State* L, const char* table)
{
  std::vector<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_iscfunction(L, -1) && !IsOwnGuard(lua_tocfunction(L, -1)))
      names.emplace_back(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  for (const std::string& name : names) {
    if (!table && Listed(kUnchargedGlobals, std::size(kUnchargedGlobals), name)) continue;
    if (table && std::string_view(table) == "string" && Listed(kUnchargedString, std::size(kUnchargedString), name))
      continue;
    lua_getfield(L, -1, name.c_str());
    lua_pushinteger(L, static_cast<lua_Integer>(CostOf(table, name)));
    lua_pushcclosure(L, &ChargedCall, 2);
    lua_setfield(L, -2, name.c_str());
  }
}

} // namespace

void InstallLibraryCharges(lua_State* L)
{
  L = MainThreadOf(L);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kChargesKey) != LUA_TNIL) {
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
  lua_pushboolean(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kChargesKey);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  ChargeTable(L, nullptr);
  for (const char* table : {"string", "table", "utf8"}) {
    if (lua_getfield(L, -1, table) == LUA_TTABLE) ChargeTable(L, table);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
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

void RunDeferredFinalizers(lua_State* L, std::string* error)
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
        lua_pushvalue(L, obj);
        const SourceLimits::CallScope call(L);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
          if (error && error->empty()) {
            const char* text = lua_tostring(L, -1);
            *error = text ? text : "(error object is not a string)";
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

SourceLimits::SourceLimits(lua_State* L, uint64_t maxInstructions, std::size_t maxHeapGrowth)
  : mL(MainThreadOf(L)), mMaxInstructions(maxInstructions), mMaxGrowth(maxHeapGrowth)
{
  mText = "instruction limit reached: scripts from outside ran more than " + std::to_string(mMaxInstructions) +
          " instructions";
  lua_pushlightuserdata(mL, this);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kSourceLimitsKey);
  mPrevHook = lua_gethook(mL);
  mPrevMask = lua_gethookmask(mL);
  mPrevCount = lua_gethookcount(mL);
  lua_sethook(mL, &SourceLimits::Hook, LUA_MASKCOUNT, kHookStep);
  GuardGlobal(mL, "xpcall", &GuardedXpcall);
  GuardGlobal(mL, "setmetatable", &GuardedSetmetatable);
  GuardGlobal(mL, "load", &GuardedLoad);
  for (const Charged& c : kChargedLibraryFunctions) GuardLibraryFunction(mL, c);
  InstallLibraryCharges(mL);
  // Always counted: the running total of the heap and the bytes each library call made.
  mHeap = static_cast<int64_t>(lua_gc(mL, LUA_GCCOUNT)) * 1024 + lua_gc(mL, LUA_GCCOUNTB);
  mAlloc = lua_getallocf(mL, &mAllocUd);
  lua_setallocf(mL, &SourceLimits::Alloc, this);
  mCallStartNs = NowNs();
}

void SourceLimits::SetWallBudget(uint64_t milliseconds)
{
  mWallMaxNs = milliseconds * 1'000'000;
  if (mPerFrame && mWallMaxNs) StartWatchdog();
}

void SourceLimits::SetHeapCap(std::size_t totalBytes) { mHeapCap = totalBytes; }

void SourceLimits::SetPerFrame(bool perFrame)
{
  mPerFrame = perFrame;
  SetCallBudget(mCallMax); // its text
  if (mPerFrame && mWallMaxNs) StartWatchdog();
}

void SourceLimits::StopScripts(std::string text)
{
  mStopped = true;
  mStopText = std::move(text);
  if (lua_gethook(mL) == &SourceLimits::Hook) lua_sethook(mL, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
}

bool SourceLimits::SkipsCalls(lua_State* L)
{
  // A remote tool's run has its own budget (RunLimits) and is not the world's.
  if (RunLimitsArmed(L)) return false;
  const SourceLimits* g = Active(L);
  return g && (g->mStopped || g->FrameSpent());
}

bool SourceLimits::IsBudgetError(lua_State* L, std::string_view message)
{
  const SourceLimits* g = Active(L);
  return g && !g->mLastRaised.empty() && message.ends_with(g->mLastRaised);
}

double SourceLimits::FrameSeconds() const
{
  const int64_t start = mScopeStartNs.load();
  return static_cast<double>(mFrameNs.load() + (start ? NowNs() - start : 0)) / 1e9;
}

void SourceLimits::PushRunning(lua_State* L, lua_State* co)
{
  SourceLimits* g = Active(L);
  if (!g || !g->mPerFrame) return;
  std::lock_guard lock(g->mRunningMutex);
  g->mRunning.push_back(co);
}

void SourceLimits::PopRunning(lua_State* L)
{
  SourceLimits* g = Active(L);
  if (!g || !g->mPerFrame) return;
  std::lock_guard lock(g->mRunningMutex);
  if (!g->mRunning.empty()) g->mRunning.pop_back();
}

void SourceLimits::StartWatchdog()
{
  if (mWatchdog.joinable()) return;
  mWatchStop = false;
  mWatchdog = std::thread([this] { WatchdogLoop(); });
}

void SourceLimits::StopWatchdog()
{
  if (!mWatchdog.joinable()) return;
  {
    std::lock_guard lock(mWatchMutex);
    mWatchStop = true;
  }
  mWatchWake.notify_all();
  mWatchdog.join();
}

void SourceLimits::WatchdogLoop()
{
  // The hook checks the clock itself whenever it is called; the watchdog steps in only
  // when the frame's time is spent and the hook has been silent for this long.
  constexpr int64_t kGraceNs = 200'000'000;
  std::unique_lock lock(mWatchMutex);
  while (!mWatchStop) {
    mWatchWake.wait_for(lock, std::chrono::milliseconds(50));
    if (mWatchStop) break;
    const int64_t start = mScopeStartNs.load();
    if (!start) continue;
    const int64_t now = NowNs();
    if (mFrameNs.load() + (now - start) <= static_cast<int64_t>(mWallMaxNs) + kGraceNs) continue;
    if (now - mLastHookNs.load() < kGraceNs) continue;
    // The coroutines being resumed are alive while listed (the frame thread pops them under
    // the same lock); the main thread lives as long as this budget.
    std::lock_guard running(mRunningMutex);
    if (mScopeStartNs.load() != start) continue;
    lua_sethook(mRunning.empty() ? mL : mRunning.back(), &SourceLimits::Hook, LUA_MASKCOUNT, 1);
    mWatchdogFired = true;
    mLastHookNs = now;
  }
}

void SourceLimits::Cut(std::string text)
{
  if (!mExceeded) mSpentText = std::move(text);
  mExceeded = true;
  if (lua_gethook(mL) == &SourceLimits::Hook) lua_sethook(mL, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
}

bool SourceLimits::FrameTimeSpent(int64_t now) const
{
  if (!mWallMaxNs) return false;
  const int64_t start = mScopeStartNs.load(std::memory_order_relaxed);
  return mFrameNs.load(std::memory_order_relaxed) + (start ? now - start : 0) > static_cast<int64_t>(mWallMaxNs);
}

bool SourceLimits::WallClockSpent() const
{
  if (mPerFrame) return FrameTimeSpent(NowNs());
  return mWallMaxNs && mCallDepth > 0 && NowNs() - mCallStartNs > static_cast<int64_t>(mWallMaxNs);
}

void SourceLimits::RaiseLast(lua_State* L, bool* noted)
{
  if (noted && !*noted) {
    *noted = true;
    if (mCutListener) {
      try {
        mCutListener(mLastRaised);
      } catch (...) {
      }
    }
  }
  luaL_error(L, "%s", mLastRaised.c_str());
  std::abort(); // luaL_error does not return
}

void SourceLimits::CheckWallClock(lua_State* L)
{
  if (RunLimits::CheckWallClock(L)) {
    if (RunLimits::SpentBudget(L)) RaiseSpentBudget(L);
    return;
  }
  SourceLimits* g = Active(L);
  if (!g) return;
  if (g->mPerFrame && !g->mCallExceeded && g->FrameTimeSpent(NowNs())) {
    g->mCallExceeded = true;
    g->mCallSpentText = "time limit reached: the frame's scripts ran longer than " +
                        std::to_string(g->mWallMaxNs / 1'000'000) + " ms";
    RaiseSpent(L);
  }
  lua_Debug ar;
  if (!g->WallClockSpent() || !CallerIsListed(L, *g, ar)) return;
  g->Cut("time limit reached: a call of scripts from outside ran longer than " +
         std::to_string(g->mWallMaxNs / 1'000'000) + " ms");
  RaiseSpent(L);
}

uint64_t SourceLimits::AllocatedSoFar(lua_State* L)
{
  if (const SourceLimits* g = Active(L)) return g->mAllocated;
  return RunLimits::AllocatedBytes(L);
}

bool SourceLimits::PayingCallerBudget(lua_State* L, uint64_t& left, bool* strict)
{
  const SourceLimits* g = Active(L);
  lua_Debug ar;
  // A remote run's own call pays whatever code it runs; the program's steps that read
  // what it left behind pay for the run's functions only.
  bool capped = false;
  if (RunLimits::BudgetLeft(L, left, capped)) {
    if (strict) *strict = true;
    return capped || (g && !g->mChunks.empty() && CallerIsListed(L, *g, ar));
  }
  if (!g) return false;
  const bool listed = !g->mChunks.empty() && CallerIsListed(L, *g, ar);
  if (!listed && !g->mAllOutside) return false;
  if (strict) *strict = listed || g->mStopped || g->mPerFrame;
  left = UINT64_MAX;
  if (listed) left = g->mExceeded ? 0 : g->mMaxInstructions - std::min(g->mCounted, g->mMaxInstructions);
  if (g->mCallMax) left = std::min(left, g->mCallExceeded ? 0 : g->mCallMax - std::min(g->mCallCounted, g->mCallMax));
  if (g->mStopped || g->FrameSpent()) left = 0;
  return true;
}

void SourceLimits::SetCallBudget(uint64_t maxInstructions)
{
  mCallMax = maxInstructions;
  mCallText = mPerFrame ? "instruction limit reached: the frame's scripts ran more than " + std::to_string(mCallMax) +
                            " instructions"
                        : "instruction limit reached: one call of the scripts ran more than " +
                            std::to_string(mCallMax) + " instructions";
  StartCall();
}

void SourceLimits::StartCall()
{
  mCallCounted = 0;
  mCallCutNoted = false;
  if (mWallMaxNs) mCallStartNs = NowNs();
  if (!mCallExceeded) return;
  mCallExceeded = false;
  if (!mExceeded && !mStopped && lua_gethook(mL) == &SourceLimits::Hook)
    lua_sethook(mL, &SourceLimits::Hook, LUA_MASKCOUNT, kHookStep);
}

SourceLimits::CallScope::CallScope(lua_State* L) : mL(L), mLimits(L ? Active(L) : nullptr)
{
  if (!mLimits || mLimits->mCallDepth++ != 0) return;
  // Per frame the budget runs on from the frame's earlier calls.
  if (!mLimits->mPerFrame) mLimits->StartCall();
  {
    std::lock_guard lock(mLimits->mRunningMutex);
    mLimits->mRunning.clear();
  }
  // A remote tool's run is timed by its own budget, not the frame's.
  if (!RunLimitsArmed(L)) mLimits->mScopeStartNs = NowNs();
}

SourceLimits::CallScope::~CallScope()
{
  // The budget may have gone during the call (its owner closed it): count only on the same one.
  if (mLimits && Active(mL) == mLimits && mLimits->mCallDepth > 0 && --mLimits->mCallDepth == 0) {
    const int64_t start = mLimits->mScopeStartNs.exchange(0);
    if (mLimits->mPerFrame) {
      if (start) mLimits->mFrameNs += NowNs() - start;
    } else {
      // A spent call budget ends with its call: what the program calls next unscoped (raw
      // protected calls) counts afresh.
      mLimits->StartCall();
    }
  }
}

SourceLimits::~SourceLimits()
{
  StopWatchdog();
  if (lua_gethook(mL) == &SourceLimits::Hook) lua_sethook(mL, mPrevHook, mPrevMask, mPrevCount);
  void* ud = nullptr;
  if (mAlloc && lua_getallocf(mL, &ud) == &SourceLimits::Alloc && ud == this) lua_setallocf(mL, mAlloc, mAllocUd);
  lua_pushnil(mL);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kSourceLimitsKey);
}

bool SourceLimits::HasChunk(std::string_view source) const
{
  if (mChunks.empty()) return false;
  if (source == kUnknownMakerChunk) return true;
  if (!mLastSource.empty() && source == mLastSource) return mLastListed;
  mLastSource.assign(source);
  for (;;) {
    if (mChunks.find(source) != mChunks.end()) return mLastListed = true;
    const size_t slash = source.find('/');
    if (slash == std::string_view::npos) return mLastListed = false;
    source.remove_prefix(slash + 1);
  }
}

void SourceLimits::Rearm()
{
  mCounted = 0;
  mExceeded = false;
  mGrowth = 0;
  mMemoryExceeded = false;
  mMemorySource.clear();
  mCallCounted = 0;
  mCallExceeded = false;
  mCallCutNoted = false;
  mChunkCutNoted = false;
  mSpentText.clear();
  mLastRaised.clear();
  mHeapExceeded = false;
  mCallStartNs = NowNs();
  mFrameNs = 0;
  if (mScopeStartNs.load()) mScopeStartNs = NowNs();
  // A RunLimits armed meanwhile keeps its own hook; it hands this one back when done.
  if (!mStopped && lua_gethook(mL) == &SourceLimits::Hook) lua_sethook(mL, &SourceLimits::Hook, LUA_MASKCOUNT, kHookStep);
}

SourceLimits* SourceLimits::Active(lua_State* L)
{
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kSourceLimitsKey);
  auto* g = static_cast<SourceLimits*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return g;
}

void SourceLimits::Charge(lua_State* L, uint64_t instructions)
{
  SourceLimits* g = Active(L);
  if (!g) return;
  bool spent = false;
  if (g->mCallMax && !g->mCallExceeded) {
    g->mCallCounted += instructions;
    g->mCallExceeded = g->mCallCounted > g->mCallMax;
    if (g->mCallExceeded) g->mCallSpentText = g->mCallText;
    spent = g->mCallExceeded;
  }
  lua_Debug ar;
  if (!g->mExceeded && !g->mChunks.empty() && CallerIsListed(L, *g, ar)) {
    g->mCounted += instructions;
    g->mExceeded = g->mCounted > g->mMaxInstructions;
    if (g->mExceeded) g->mSpentText = g->mText;
    spent = spent || g->mExceeded;
  }
  // The hook raises with the budget's own text at the caller's next instruction.
  if (spent && lua_gethook(L) == &SourceLimits::Hook) lua_sethook(L, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
}

void SourceLimits::Hook(lua_State* L, lua_Debug* ar)
{
  // A thread made before a remote run and resumed during it: the run's budget takes it over.
  if (RunLimitsArmed(L)) {
    lua_sethook(L, RunLimits::BudgetHook(), LUA_MASKCOUNT, kHookStep);
    RunLimits::BudgetHook()(L, ar);
    return;
  }
  SourceLimits* g = Active(L);
  if (!g) return;
  const int64_t now = NowNs();
  const int64_t last = g->mLastHookNs.exchange(now, std::memory_order_relaxed);
  if (g->mStopped) {
    if (lua_gethookcount(L) != 1) lua_sethook(L, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
    g->mLastRaised = g->mStopText;
    g->RaiseLast(L, nullptr);
  }
  const auto counted = static_cast<uint64_t>(lua_gethookcount(L));
  // A coroutine still at the every-instruction step of a spent budget, after a Rearm (or a
  // thread the watchdog set).
  if (!g->mExceeded && !g->mCallExceeded && counted != kHookStep)
    lua_sethook(L, &SourceLimits::Hook, LUA_MASKCOUNT, kHookStep);
  if (g->mCallMax || g->mPerFrame) {
    if (!g->mCallExceeded && g->mCallMax) {
      g->mCallCounted += counted;
      g->mCallExceeded = g->mCallCounted > g->mCallMax;
      if (g->mCallExceeded) g->mCallSpentText = g->mCallText;
    }
    if (!g->mCallExceeded && g->mPerFrame && g->mWallMaxNs) {
      // Code the program runs outside a scoped call is timed by the hook's own pace.
      constexpr int64_t kUnscopedGapNs = 20'000'000;
      if (g->mCallDepth == 0 && last && now - last < kUnscopedGapNs) g->mFrameNs += now - last;
      if (g->FrameTimeSpent(now)) {
        g->mCallExceeded = true;
        g->mCallSpentText = "time limit reached: the frame's scripts ran longer than " +
                            std::to_string(g->mWallMaxNs / 1'000'000) + " ms";
      }
    }
    if (g->mCallExceeded) {
      // Every instruction raises until the outermost call returns (per frame: until the
      // next frame), its pcall loops too.
      if (lua_gethookcount(L) != 1) lua_sethook(L, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
      g->mLastRaised = g->mCallSpentText;
      if (lua_getinfo(L, "S", ar) && ar->source) g->mLastRaised += " in '" + ScriptName(ar->source) + "'";
      g->RaiseLast(L, &g->mCallCutNoted);
    }
  }
  if (!lua_getinfo(L, "S", ar) || !ar->source || !g->HasChunk(ar->source)) return;
  if (!g->mExceeded) {
    g->mCounted += counted;
    if (g->mCounted > g->mMaxInstructions) {
      g->mExceeded = true;
      g->mSpentText = g->mText;
    } else if (g->WallClockSpent()) {
      g->Cut("time limit reached: a call of scripts from outside ran longer than " +
             std::to_string(g->mWallMaxNs / 1'000'000) + " ms");
    } else {
      return;
    }
  }
  if (lua_gethookcount(L) != 1) lua_sethook(L, &SourceLimits::Hook, LUA_MASKCOUNT, 1);
  g->mLastRaised = g->mSpentText + " in '" + ScriptName(ar->source) + "'";
  g->RaiseLast(L, &g->mChunkCutNoted);
}

bool SourceLimits::ListedCallerBudget(lua_State* L, uint64_t& left)
{
  if (RunLimitsArmed(L)) return false; // the run's own replacements count then
  const SourceLimits* g = Active(L);
  lua_Debug ar;
  if (!g) return false;
  const bool listed = CallerIsListed(L, *g, ar);
  if (!listed && !g->mAllOutside) return false;
  left = !listed ? UINT64_MAX : g->mExceeded ? 0 : g->mMaxInstructions - std::min(g->mCounted, g->mMaxInstructions);
  if (g->mCallMax) left = std::min(left, g->mCallExceeded ? 0 : g->mCallMax - std::min(g->mCallCounted, g->mCallMax));
  if (g->mStopped || g->FrameSpent()) left = 0;
  return true;
}

void SourceLimits::RaiseSpent(lua_State* L)
{
  SourceLimits* g = Active(L);
  if (!g) {
    luaL_error(L, "%s", "instruction limit reached");
    std::abort();
  }
  lua_Debug ar;
  bool named = CallerIsListed(L, *g, ar);
  const bool byCall = g->mCallExceeded && !g->mExceeded;
  std::string& text = g->mLastRaised;
  if (g->mStopped) text = g->mStopText;
  else if (byCall) text = g->mCallSpentText.empty() ? g->mCallText : g->mCallSpentText;
  else text = g->mSpentText.empty() ? g->mText : g->mSpentText;
  // The call budget names the script of whichever code spent it.
  if (!named && (byCall || g->mStopped))
    for (int level = 1; lua_getstack(L, level, &ar); ++level)
      if (lua_getinfo(L, "S", &ar) && !(ar.what && std::string_view(ar.what) == "C")) {
        named = ar.source != nullptr;
        break;
      }
  if (named && !g->mStopped) text += " in '" + ScriptName(ar.source) + "'";
  g->RaiseLast(L, g->mStopped ? nullptr : byCall ? &g->mCallCutNoted : &g->mChunkCutNoted);
}

bool SourceLimits::ListedCodeRunning(std::string* source, bool anyCode) const
{
  lua_Debug ar;
  for (int level = 0; lua_getstack(mL, level, &ar); ++level) {
    if (!lua_getinfo(mL, "S", &ar)) return false;
    if (ar.what && std::string_view(ar.what) == "C") continue;
    if (!ar.source || (!anyCode && !HasChunk(ar.source))) return false;
    if (source) *source = ScriptName(ar.source);
    return true;
  }
  return false;
}

std::string SourceLimits::MemoryMessage() const
{
  if (!mMemoryExceeded) return {};
  if (mHeapExceeded)
    return "memory limit reached: scripts from outside may not grow the Lua heap past " + std::to_string(mHeapCap) +
           " bytes, in '" + mMemorySource + "'";
  return "memory limit reached: scripts from outside grew the heap by more than " + std::to_string(mMaxGrowth) +
         " bytes since the frame began, in '" + mMemorySource + "'";
}

void* SourceLimits::Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept
{
  auto* g = static_cast<SourceLimits*>(ud);
  const std::size_t old = ptr ? osize : 0; // without a block, osize tells the kind of object
  const auto more = static_cast<int64_t>(nsize > old ? nsize - old : 0);
  // A remote run's cap (RunLimits) wraps this allocator while armed and counts the frame's
  // growth alone; the running total counts always.
  const bool overFrame = g->mMaxGrowth && more && g->mGrowth + more > static_cast<int64_t>(g->mMaxGrowth) &&
                         lua_getallocf(g->mL, nullptr) == &SourceLimits::Alloc;
  const bool overHeap = g->mHeapCap && more && g->mHeap + more > static_cast<int64_t>(g->mHeapCap);
  if (overFrame || overHeap) {
    // Only growth is refused, and only code from outside: Lua needs frees and shrinks to
    // succeed, and the state's own code may run outside a protected call. Lua collects
    // once and asks again before it raises its memory error.
    std::string source;
    try {
      const bool refuse = g->ListedCodeRunning(&source) ||
                          (overHeap && g->mAllOutside && g->ListedCodeRunning(&source, true));
      if (refuse) {
        if (!g->mMemoryExceeded) {
          g->mMemorySource = std::move(source);
          g->mHeapExceeded = !overFrame;
        }
        g->mMemoryExceeded = true;
        return nullptr;
      }
    } catch (...) {
      return nullptr;
    }
  }
  void* p = g->mAlloc(g->mAllocUd, ptr, osize, nsize);
  if (p || nsize == 0) {
    g->mGrowth += static_cast<int64_t>(nsize) - static_cast<int64_t>(old);
    g->mHeap += static_cast<int64_t>(nsize) - static_cast<int64_t>(old);
    g->mAllocated += static_cast<uint64_t>(more);
  }
  return p;
}

void RaiseSpentBudget(lua_State* L)
{
  if (RunLimitsArmed(L)) {
    luaL_error(L, "%s", "instruction limit reached: the code's work in the library ran past its budget");
    std::abort();
  }
  SourceLimits::RaiseSpent(L);
}

void RunLimits::Charge(lua_State* L, uint64_t instructions)
{
  RunLimits* g = Active(L);
  if (!g || g->mInstructionsExceeded) return;
  g->mCounted += instructions;
  if (g->mCounted <= g->mMaxInstructions) return;
  g->mInstructionsExceeded = true;
  if (lua_gethook(L) == &RunLimits::Hook) lua_sethook(L, &RunLimits::Hook, LUA_MASKCOUNT, 1);
}

namespace {
thread_local uint64_t tNativeWork = 0;
} // namespace

void AddNativeWork(uint64_t instructions) noexcept { tNativeWork += instructions; }
uint64_t TakeNativeWork() noexcept { return std::exchange(tNativeWork, 0); }

void ChargeNativeWork(lua_State* L, uint64_t instructions)
{
  if (instructions == 0) return;
  if (RunLimitsArmed(L)) RunLimits::Charge(L, instructions);
  else SourceLimits::Charge(L, instructions);
}

} // namespace ke::lb
