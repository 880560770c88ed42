// The state owner, protected calls and chunk loading of the Lua binding layer (see
// LuaBind.h).
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ke::lb {

// Owns one lua_State (luaL_newstate, closed in the destructor).
class State
{
public:
  explicit State(lua_CFunction panic = nullptr);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const noexcept { return mL; }
  operator lua_State*() const noexcept { return mL; }
  Table Globals() const;
  Table Registry() const;

private:
  lua_State* mL = nullptr;
};

enum class Lib { Base, Coroutine, String, Math, Table, Debug, Utf8 };
// Opens the libraries in the given order, each also set as the global of its name.
void OpenLibraries(lua_State* L, std::initializer_list<Lib> libs);
// Makes coroutine.resume and coroutine.wrap hand an armed budget's count hook (RunLimits,
// SourceLimits) to a coroutine made before it was armed, so resuming an old coroutine or
// calling an old wrapper counts too; each resume is charged a call's worth of work, and the
// budget's watchdog knows the coroutine that runs. Once, after the coroutine library is open.
void InstallCoroutineGuards(lua_State* L);

// Replaces the global `load` by one that always loads text: binary chunks are not
// verified by Lua, and scripts come from servers, downloads and remote tools.
void InstallTextOnlyLoad(lua_State* L);

// The message handler that appends a traceback to the error text.
Object TracebackHandler(lua_State* L);

// A function and an optional message handler; calls are protected and leave their
// results on the stack inside the returned ProtectedResult.
class ProtectedFunction
{
public:
  ProtectedFunction() noexcept = default;
  explicit ProtectedFunction(Object fn, Object handler = {}) noexcept
    : mFn(std::move(fn)), mHandler(std::move(handler))
  {}

  bool Valid() const noexcept { return mFn.Valid(); }
  const Object& Target() const noexcept { return mFn; }
  const Object& Handler() const noexcept { return mHandler; }
  void SetHandler(Object h) noexcept { mHandler = std::move(h); }
  // Releases both references.
  void Reset() noexcept
  {
    mFn.Reset();
    mHandler.Reset();
  }

  template <typename... A>
  ProtectedResult operator()(A&&... args) const
  {
    lua_State* L = mFn.State();
    if (!L) return ProtectedResult(nullptr, LUA_ERRRUN, 0, 0);
    const int base = PrepareCall(L);
    luaL_checkstack(L, static_cast<int>(sizeof...(A)) + 1, "not enough space left on Lua stack to push valuees");
    int n = 0;
    try {
      n = (0 + ... + lb::Push(L, std::forward<A>(args)));
    } catch (...) {
      lua_settop(L, base - 1);
      throw;
    }
    return Finish(L, base, n);
  }

  // Calls with the values already pushed above the function: `nargs` of them.
  ProtectedResult CallPushed(lua_State* L, int nargs) const;

private:
  int PrepareCall(lua_State* L) const;                       // pushes handler (if any) and function
  ProtectedResult Finish(lua_State* L, int base, int nargs) const; // pcall, removes the handler

  Object mFn;
  Object mHandler;
};

// Loads one chunk as text. On success the function is on top of the stack and
// LUA_OK is returned; otherwise the error message is on top. An empty chunk name names
// the chunk after its code.
int LoadText(lua_State* L, std::string_view code, std::string_view chunkName);

// Loads and runs a chunk as text under the handler (may be empty); a load failure
// gives an error result holding the compiler's message.
ProtectedResult RunText(lua_State* L, std::string_view code, std::string_view chunkName, const Object& handler);

// Limits for running code that comes from outside the process, armed from construction
// to destruction on L's main thread: a wall-clock budget (checked by the count hook and
// the library's charging layer, see InstallLibraryCharges), an instruction budget (a count hook, which threads
// created meanwhile inherit and coroutine.resume gives older ones) and a cap on heap growth (the state's allocator refuses
// more; Lua then raises its memory error). Once the budget is spent every later hook
// raises again, so a script's own pcall cannot keep it running. Lua runs message handlers
// of such errors and finalizers unhooked, so meanwhile xpcall stops calling a script's
// handler once the budget is spent and setmetatable refuses a "__gc". Code already running
// in C (one long library call) is not interrupted; the memory cap bounds what it builds.
// The strings' metatable, which every script's string methods go through, is read-only
// meanwhile (the engine's class metatables always are), and with a load name every chunk
// the run loads takes that name, so that a budget listing it (SourceLimits) knows the
// run's functions wherever they are called later.
class RunLimits
{
public:
  RunLimits(lua_State* L, uint64_t maxInstructions, std::size_t maxHeapGrowth, std::string loadName = {},
            uint64_t maxMilliseconds = 0);
  ~RunLimits();
  RunLimits(const RunLimits&) = delete;
  RunLimits& operator=(const RunLimits&) = delete;

  // A fresh instruction budget (and memory allowance, while capped) from here on.
  void Rearm();
  // Ends the memory cap. Call it as soon as the limited call returns: an allocation the
  // cap refuses outside a protected call would end the process.
  void DropMemoryCap();
  bool Exceeded() const noexcept { return mInstructionsExceeded || mMemoryExceeded; }
  bool InstructionsExceeded() const noexcept { return mInstructionsExceeded; }
  bool MemoryExceeded() const noexcept { return mMemoryExceeded; }
  // What ended the run ("" while no limit was reached).
  std::string Message() const;
  // A message handler around handler (may be empty): once the instruction budget is
  // spent it gives the error back unchanged instead of running script code that the
  // budget would stop at once (Lua would report "error in error handling").
  Object WrapHandler(const Object& handler) const;
  // True while limits armed on L's state have seen their instruction budget spent.
  // The count hook it arms (a coroutine given it counts against the run).
  static lua_Hook BudgetHook() noexcept { return &Hook; }
  static bool SpentBudget(lua_State* L);
  // Counts work done in C for the run's code as that many instructions (NativeWork).
  static void Charge(lua_State* L, uint64_t instructions);
  // The name chunks loaded during the run armed on L's state take ("" for their own).
  static std::string_view LoadName(lua_State* L);
  // The run armed on L's state: what its budget has left, and whether its memory cap is
  // still in force (false when none is armed).
  static bool BudgetLeft(lua_State* L, uint64_t& left, bool& capped);
  // Ends the run armed on L's state when it ran past its wall-clock budget (from its
  // construction or last Rearm); true when it is spent.
  static bool CheckWallClock(lua_State* L);
  // Bytes allocated by the run armed on L's state (0 when none is).
  static uint64_t AllocatedBytes(lua_State* L);

private:
  static void Hook(lua_State* L, lua_Debug* ar);
  static void* Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept;
  static int Handler(lua_State* L);
  static RunLimits* Active(lua_State* L);

  lua_State* mL;
  uint64_t mMaxInstructions;
  std::size_t mMaxGrowth;
  uint64_t mCounted = 0;
  int64_t mGrowth = 0;
  bool mInstructionsExceeded = false;
  bool mMemoryExceeded = false;
  std::string mInstructionText;
  std::string mSpentText; // what ended the run's instructions (the budget or the clock)
  uint64_t mWallMaxNs = 0;
  int64_t mStartNs = 0;
  uint64_t mAllocated = 0;
  lua_Alloc mAlloc = nullptr;
  void* mAllocUd = nullptr;
  bool mCapped = false;
  lua_Hook mPrevHook = nullptr;
  int mPrevMask = 0;
  int mPrevCount = 0;
  void* mPrevActive = nullptr;
  std::string mLoadName;
  bool mStringsProtected = false; // this run made the strings' metatable read-only
  // xpcall, setmetatable, coroutine.resume, load, string.find, .match, .gmatch, .gsub
  int mReplacedRefs[8] = {LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF};
};

// Work a bound function does in C on its caller's behalf (objects of a tree walked, ...),
// in instructions' worth: a function adds to it while it runs, and the binding charges
// the sum to the budgets armed on the state (RunLimits, SourceLimits) once it returns, so
// one cheap-looking call that walks a large structure pays for what it walks.
void AddNativeWork(uint64_t instructions) noexcept;
// The work added on this thread since the last take.
uint64_t TakeNativeWork() noexcept;
// Charges the budgets armed on L's state; a spent budget raises at the next instruction.
void ChargeNativeWork(lua_State* L, uint64_t instructions);
// From a C function whose work spent a budget armed on L's state: raises that budget's
// text, naming the calling script.
[[noreturn]] void RaiseSpentBudget(lua_State* L);

} // namespace ke::lb
