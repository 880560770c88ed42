// The sandbox of code from outside the process: a world's scripts on a client (every script
// of a client's state came from the server it joined), the scripts a client uploads to a
// server, and a remote tool's run. What such code may do, and what it may not:
//
// - It runs for a budget: a count of instructions (the library's work in C charged as
//   instructions' worth, see InstallLibraryCharges), and a clock. Past either, every
//   instruction it runs raises the budget's line, naming its script, until the budget is
//   armed again; its own pcall, xpcall handler, error loop or coroutine cannot keep it
//   running. On a client the budget and the clock are the frame's, shared by every call of
//   the world's scripts in it; a world that keeps spending them has its scripts stopped.
// - A world's clock is the frame thread's CPU time; code that waits instead of running (a
//   sleep, a blocking read) meets a second bound, three times the clock, on the time its
//   calls held the thread: their wall time less the time the frame lost to the process or
//   its host, that is gaps in which the whole process did not run (stopped, or its host
//   paused it: the watchdog's beats every 50 ms stop too) and the thread's wait for a CPU.
//   A stop, a paused host or a starved thread so cuts no frame, while a wait of the world's
//   own is time the process could have run: it counts, toward the bound and toward the held
//   time that stops a world keeping the client slow. There a frame is charged for its CPU
//   time beyond a tenth of the clock, and for its thread's wait for a CPU in the same
//   proportion: a busy machine makes it hold the client that much longer, so it is held on a
//   busy machine as on a free one, and a frame under the line is never charged at all.
// - Its heap is capped: past the cap its allocations are refused (Lua's memory error).
// - It may set finalizers ("__gc"), but they never run inside the collector: they are
//   queued and called as ordinary, budgeted calls of the program; closing the state calls
//   none of them.
// - It may not switch the collector off or change its mode, hand a message handler an error
//   of the budget, load binary chunks, or pass the functions it makes off as another
//   script's (what it loads is named after it).
// - No code of its runs on a thread the budget cut: Lua leaves a coroutine that a hook's
//   error ended with its hooks off for good, so the to-be-closed variables
//   of a coroutine the budget cut are dropped unrun, however the coroutine is closed.
// - The program's own code is never refused, cut or charged for it, beyond what the call
//   budget of an all-outside state (a client's) asks of every caller.
//
// Two ways to arm it share one mechanism (a count hook set on the main thread and put back,
// a clock, an allocator that meters growth): RunLimits for a remote tool's run, from
// construction to destruction, and SourceLimits for the state's own code from outside,
// listed by chunk, armed for the state's life.
#pragma once

#include "Core/Script/LuaBindState.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ke::lb {

namespace detail {
// What the two ways to arm the sandbox share.

// The count hook a budget sets on a state's main thread (threads made meanwhile inherit
// it), and the hook it replaced, put back when the budget goes.
class CountHook
{
public:
  // Keeps what L had and sets hook, called every kHookStep instructions.
  void Arm(lua_State* L, lua_Hook hook);
  // Puts back what L had (only while hook is still L's, when hook is given).
  void Restore(lua_State* L, lua_Hook onlyIf = nullptr) const;
  // hook counts at its usual step again.
  static void AtStep(lua_State* L, lua_Hook hook);
  // A spent budget: hook is called at every instruction of L while it is L's hook, so that
  // it raises at once in whatever frame runs.
  static void EveryInstruction(lua_State* L, lua_Hook hook);

private:
  lua_Hook mPrev = nullptr;
  int mPrevMask = 0;
  int mPrevCount = 0;
};

// A budget's clock: a start and the time since it, against a bound (0 for none).
class WallClock
{
public:
  static int64_t Now();
  void Start() { mStartNs = Now(); }
  void StartAt(int64_t now) { mStartNs = now; }
  bool Past(uint64_t maxNs, int64_t now) const { return maxNs && now - mStartNs > static_cast<int64_t>(maxNs); }

private:
  int64_t mStartNs = 0;
};

// A thread's own CPU time: read on that thread, or from another one through its clock id
// (0 when the clock cannot be read).
class ThreadCpuClock
{
public:
  ThreadCpuClock() = default;
  ~ThreadCpuClock();
  ThreadCpuClock(const ThreadCpuClock&) = delete;
  ThreadCpuClock& operator=(const ThreadCpuClock&) = delete;
  // The calling thread is the one timed from now on; true when it was not before.
  bool Bind();
  static int64_t OwnNow();
  // The bound thread's CPU time, from any thread; -1 when none is bound or it cannot be read.
  int64_t BoundNow() const;
  // The time the bound thread was ready to run but waited for a CPU (the kernel's run-queue
  // wait), on the bound thread; 0 when none is bound or the system does not tell.
  int64_t WaitedNs() const;

private:
  std::atomic<bool> mBound{false};
  std::atomic<int> mClockId{0};
  pthread_t mThread{};
  int mWaitFd = -1; // the bound thread's scheduler statistics
};

// Time in which the process did not run at all (stopped, or its host paused it): a thread
// that sleeps between beats (the budget's watchdog) beats every few tens of ms; a gap longer
// than kSlackNs between two beats is counted, less the slack, and so is a gap still open
// when it is read (a stopped process's frame thread may run again before the beat does).
class StallClock
{
public:
  static constexpr int64_t kSlackNs = 250'000'000;
  void Beat(int64_t nowNs);
  // The time stalled up to nowNs, since the first beat.
  int64_t StalledNs(int64_t nowNs) const;

private:
  mutable std::mutex mMutex;
  int64_t mBeatNs = 0;
  int64_t mStalledNs = 0;
};

// The state's allocator wrapped by a budget's own, which meters the heap's growth: what it
// grew since the last Reset, and the bytes it allocated in all.
class HeapMeter
{
public:
  void Wrap(lua_State* L, lua_Alloc alloc, void* ud);
  // Puts the wrapped allocator back (only while alloc with ud is still L's, when onlyOwn).
  void Unwrap(lua_State* L, lua_Alloc alloc, void* ud, bool onlyOwn);
  bool Wrapped() const noexcept { return mAlloc != nullptr; }
  // Bytes a request asks for beyond the block it replaces (without a block, osize tells the
  // kind of object).
  static int64_t More(void* ptr, std::size_t osize, std::size_t nsize) noexcept
  {
    const std::size_t old = ptr ? osize : 0;
    return static_cast<int64_t>(nsize > old ? nsize - old : 0);
  }
  bool WouldPass(int64_t more, std::size_t maxGrowth) const noexcept
  {
    return more > 0 && mGrowth + more > static_cast<int64_t>(maxGrowth);
  }
  // Allocates through the wrapped allocator and counts what it grew or shrank (into total
  // too, when given).
  void* Forward(void* ptr, std::size_t osize, std::size_t nsize, int64_t* total = nullptr) noexcept;
  void Reset() noexcept { mGrowth = 0; }
  int64_t Growth() const noexcept { return mGrowth; }
  uint64_t Allocated() const noexcept { return mAllocated; }

private:
  lua_Alloc mAlloc = nullptr;
  void* mAllocUd = nullptr;
  int64_t mGrowth = 0;
  uint64_t mAllocated = 0;
};
} // namespace detail

// What a frame's scripts took, per frame, in ns: the wall time of their calls, the frame
// thread's CPU time in them, the time the frame lost to its process or host (the process
// stopped, the thread waiting for a CPU) and, of that, the thread's wait for a CPU.
struct FrameTimes
{
  int64_t wallNs = 0;
  int64_t cpuNs = 0;
  int64_t lostNs = 0;
  int64_t waitedNs = 0;
  // The time the scripts held the thread: the wall time less what was lost, never under the
  // CPU time (the lost time is measured over the frame, calls and the program's own work).
  int64_t HeldNs() const noexcept { return std::max(cpuNs, wallNs - std::max<int64_t>(lostNs, 0)); }
  // The time the thread ran or waited for a CPU, at most the calls' wall time: what running
  // the scripts' CPU time took on this machine, a stop of the process left out.
  int64_t BusyNs() const noexcept { return std::min(wallNs, cpuNs + std::max<int64_t>(waitedNs, 0)); }
};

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
  bool mInstructionsExceeded = false;
  bool mMemoryExceeded = false;
  std::string mInstructionText;
  std::string mSpentText; // what ended the run's instructions (the budget or the clock)
  uint64_t mWallMaxNs = 0;
  detail::WallClock mClock; // from construction or the last Rearm
  detail::HeapMeter mHeap;  // wrapped while capped
  bool mCapped = false;
  detail::CountHook mHook;
  void* mPrevActive = nullptr;
  std::string mLoadName;
  bool mStringsProtected = false; // this run made the strings' metatable read-only
  // xpcall, setmetatable, coroutine.resume, load, string.find, .match, .gmatch, .gsub
  int mReplacedRefs[8] = {LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF, LUA_NOREF};
};

// An instruction budget for the functions of some chunks only (scripts that came from
// outside the process and now run as part of the state's own), armed on L's main thread
// from construction to destruction; threads made meanwhile inherit its count hook. Only
// code of a listed chunk counts and, once the budget is spent, only such code raises, at
// every instruction until Rearm, so its own pcall loops end too; the state's own code runs
// on. A chunk is listed by its name or by a name ending in "/" and it; what listed code
// makes with load is named after it, so it stays listed. RunLimits armed
// meanwhile (a remote tool's run) count alone and hand the hook back when done.
//
// Work listed code has the standard library do in C is charged too, where no count hook
// reaches: the steps of the pattern functions (string.find, .match, .gmatch, .gsub run
// the step-counted matcher for it, given what is left of the budget) and the bytes that
// string.rep, string.format, table.concat and utf8.char produce. The budget's line names
// the script that spent it. Heap growth is counted from each Rearm; past the cap the
// state's allocator refuses more while the nearest Lua function running is listed (Lua
// then raises its memory error), and the state's own code is never refused.
//
// Every C function of the base, string, table and utf8 libraries (and the state's other C
// globals) is reached through a charging layer: listed code pays for what a call touches,
// bytes and elements, before the work wherever the arguments give the size (so a call
// past the budget does no work, and a call that raises has paid), and after it for the
// heap it allocated and the values it returned. Functions that do constant work (pairs,
// rawget, math, ...) and the pattern functions, which count their own steps, are left
// out. Listed code's collectgarbage cannot stop the collector or switch its mode.
//
// A wall-clock budget, when set, bounds each outermost protected call while listed code
// runs in it; a heap cap, when set, bounds the state's whole heap as a running total
// (beside the per-frame growth): past it listed code may not grow the heap. Any limit
// that cuts listed code spends the chunks' budget, so listed code costs nothing more
// until the next Rearm.
//
// A call budget, when set, counts every instruction of the state's code from the start of
// each outermost protected call (PCallTop, ProtectedFunction) and of each Rearm: one loop
// in the state's own scripts then ends its call instead of holding the thread for good.
//
// With all code from outside (a client, whose scripts all come from its server) every
// caller pays the charging layer toward the call budget, every script is held to the heap
// cap, none may switch the collector off, and every pattern function runs the step-counted
// matcher.
//
// Per frame (SetPerFrame): the call budget and the wall clock are shared by every call from
// one Rearm to the next instead of starting afresh with each outermost call; once spent,
// SkipsCalls tells the program to skip the state's remaining calls of the frame, and the
// hook raises at every instruction of what runs anyway. The frame's clock counts the frame
// thread's own CPU time inside the program's calls, with a bound of kFrameWallFactor times
// it for code that waits; the count hook checks both for all code. The bound counts the
// calls' wall time less the time the frame lost to its process or host (FrameTimes): the
// gaps in which the whole process did not run (stopped, or its host paused it; the watchdog
// below beats every 50 ms, see StallClock) and the frame thread's wait for a CPU (its
// run-queue wait, as the kernel counts it). So a stop, a paused host or a starved thread
// costs the world's scripts nothing, while code that waits inside a call (a sleep, a
// blocking read) is off the CPU by its own doing with the process running: that time counts,
// and the bound cuts it. A watchdog thread sets the hook again on the running thread when
// the frame's time is spent and the hook has not been called for a while (a thread left
// without it), since Lua lets another thread call lua_sethook; it reads the frame thread's
// CPU clock through its id.
class SourceLimits
{
public:
  // maxHeapGrowth 0: no cap on growth.
  SourceLimits(lua_State* L, uint64_t maxInstructions, std::size_t maxHeapGrowth = 0);
  ~SourceLimits();
  SourceLimits(const SourceLimits&) = delete;
  SourceLimits& operator=(const SourceLimits&) = delete;

  void AddChunk(std::string name)
  {
    mChunks.insert(std::move(name));
    mLastSource.clear();
  }
  void RemoveChunk(std::string_view name)
  {
    if (const auto it = mChunks.find(name); it != mChunks.end()) mChunks.erase(it);
    mLastSource.clear();
  }
  // The name load gives a chunk whose maker it cannot tell (load run as a coroutine's
  // body); listed whenever any chunk is. Chunks listed code loads take its own name.
  static constexpr const char* kUnknownMakerChunk = "=(load, maker unknown)";
  bool HasChunk(std::string_view source) const;
  // A fresh budget from here on.
  void Rearm();
  bool Exceeded() const noexcept { return mExceeded; }
  // The cap refused listed code since the last Rearm; the line saying so, naming the
  // script ("" when it did not).
  bool MemoryExceeded() const noexcept { return mMemoryExceeded; }
  std::string MemoryMessage() const;
  // Instructions one outermost call may run, whatever code it runs; 0 for no such limit.
  // `option`, when given, is the command-line option that sets it: the cut line names it
  // and its value, so the user knows how to lift it.
  void SetCallBudget(uint64_t maxInstructions, std::string option = {});
  uint64_t GetCallBudget() const noexcept { return mCallMax; }
  bool CallBudgetExceeded() const noexcept { return mCallExceeded; }
  static lua_Hook BudgetHook() noexcept { return &Hook; }
  // The call budget and the wall clock count per frame (see above).
  void SetPerFrame(bool perFrame);
  bool PerFrame() const noexcept { return mPerFrame; }
  // The frame's budget is spent (per frame only), or the scripts are stopped.
  bool FrameSpent() const noexcept { return mPerFrame && mCallExceeded; }
  // Nothing of the state's code runs any more, until the budget goes: the program skips its
  // calls and the hook raises the text at every instruction of what runs anyway.
  void StopScripts(std::string text);
  bool Stopped() const noexcept { return mStopped; }
  // Whether the program should skip a call of L's state now (its frame's budget spent, or
  // its scripts stopped).
  static bool SkipsCalls(lua_State* L);
  // Called once with the line of each cut (the budget's text naming the script), from the
  // hook or the charging layer; the world's message handlers are not given the budget's
  // errors, so this is where the program logs them.
  void SetCutListener(std::function<void(const std::string&)> listener) { mCutListener = std::move(listener); }
  // Whether the text of an error is the one a budget armed on L's state raised last: a
  // message handler passes it through unchanged.
  static bool IsBudgetError(lua_State* L, std::string_view message);
  // The watchdog set the hook again since the budget was made.
  bool WatchdogFired() const noexcept { return mWatchdogFired.load(); }
  // The frame's times so far (per frame; on the frame thread): wall time, the frame
  // thread's own CPU time (what the frame's clock counts), the time lost to a stop or a
  // starved thread, and the thread's wait for a CPU alone.
  FrameTimes FrameTimesNow() const;
  // Which of the frame's clocks the times have spent, on a clock of clockNs (0 for none):
  // the CPU time past it, or the time held (FrameTimes::HeldNs) past kFrameWallFactor times it.
  enum class FrameClock { Running, CpuSpent, WallSpent };
  static FrameClock FrameVerdict(const FrameTimes& times, int64_t clockNs);
  // The frame's clock in ns (0 for none), and the wall-time bound that stands above it for
  // code that waits: kFrameWallFactor times the clock.
  uint64_t FrameClockNs() const noexcept { return mWallMaxNs.load(); }
  static constexpr uint64_t kFrameWallFactor = 3;
  // The coroutine being resumed on L's state, for the watchdog (push before lua_resume, pop
  // after).
  static void PushRunning(lua_State* L, lua_State* co);
  static void PopRunning(lua_State* L);
  // Milliseconds one outermost call may spend while listed code runs in it; 0 for none.
  void SetWallBudget(uint64_t milliseconds);
  // The state's whole heap, in bytes, past which code from outside may not grow it; 0 for
  // no cap.
  void SetHeapCap(std::size_t totalBytes);
  std::size_t GetHeapCap() const noexcept { return mHeapCap; }
  void SetAllCodeFromOutside(bool all) { mAllOutside = all; }
  bool AllCodeFromOutside() const noexcept { return mAllOutside; }
  // The state's heap as this budget counts it, and the bytes allocated since it was made.
  int64_t HeapBytes() const noexcept { return mHeap; }
  uint64_t AllocatedBytes() const noexcept { return mMeter.Allocated(); }
  // The budget armed on L's state, or null.
  static SourceLimits* Of(lua_State* L) { return Active(L); }
  // Counts work done in C as that many instructions: toward the call budget, and toward
  // the chunks' budget when the calling function is of a listed chunk.
  static void Charge(lua_State* L, uint64_t instructions);
  // What listed code calling from C (level 1 of L) may still run: true with the
  // instructions left when the caller is listed code.
  static bool ListedCallerBudget(lua_State* L, uint64_t& left);
  // Raises the spent budget's text, naming the calling script.
  [[noreturn]] static void RaiseSpent(lua_State* L);
  // What the code calling from C (level 1 of L) may still run, when it pays the charging
  // layer: the remote run's budget while one is armed, else the listed chunks' and the
  // call budget. False when the caller does not pay.
  // strict: a spent budget raises at once (the run's, or the listed chunks').
  static bool PayingCallerBudget(lua_State* L, uint64_t& left, bool* strict = nullptr);
  // Cuts the calling code when its call ran past a wall-clock budget (the remote run's, or
  // this budget's for listed code): the budget is then spent and this raises.
  static void CheckWallClock(lua_State* L);
  // Bytes allocated so far by L's state, as the armed budgets count them (0 without one).
  static uint64_t AllocatedSoFar(lua_State* L);

  // Brackets a protected call from the program: the outermost one starts a fresh call
  // budget. The program's calls open it through lb::WorldCall (LuaWorldCall.h), never alone.
  class CallScope
  {
  public:
    explicit CallScope(lua_State* L);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    lua_State* mL;
    SourceLimits* mLimits;
  };

private:
  static void Hook(lua_State* L, lua_Debug* ar);
  static void* Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept;
  static SourceLimits* Active(lua_State* L);
  void StartCall();
  // Whether the nearest Lua function on the main thread's stack is listed (with all code
  // from outside: is any Lua function); its name then.
  bool ListedCodeRunning(std::string* source, bool anyCode = false) const;
  // Spends the chunks' budget with the given line: listed code raises from now on.
  void Cut(std::string text);
  bool WallClockSpent() const;
  // Which of the frame's clocks is spent (per frame, a clock set), see FrameVerdict.
  FrameClock FrameTimeSpent(int64_t now) const;
  // The wall time of the frame's calls so far, and what the frame lost since it began.
  int64_t FrameWallNs(int64_t now) const;
  int64_t FrameLostNs(int64_t now) const;
  // The two parts of the lost time: the process's stalls, the frame thread's wait for a CPU.
  int64_t FrameStalledNs(int64_t now) const;
  int64_t FrameWaitedNs() const;
  // The frame's lost time counts from here (a Rearm, the frame thread's first call).
  void StartFrameLost();
  bool FrameTimeSpentAny(int64_t now) const { return FrameTimeSpent(now) != FrameClock::Running; }
  // The frame's CPU time so far (on the frame thread), and the line of a spent clock.
  int64_t FrameCpuNs() const;
  std::string FrameClockText(FrameClock which) const;
  // Raises mLastRaised (set just before), handing it to the listener once per cut (noted).
  [[noreturn]] void RaiseLast(lua_State* L, bool* noted);
  void StartWatchdog();
  void StopWatchdog();
  void WatchdogLoop();

  lua_State* mL;
  uint64_t mMaxInstructions;
  uint64_t mCounted = 0;
  bool mExceeded = false;
  std::string mText;
  std::string mSpentText; // the line of the limit that cut listed code
  // Looked up with a view of each chunk name's tail, for every library call of listed code.
  struct NameHash
  {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> mChunks;
  // The last name looked up and its answer (the same script calls the library many times).
  mutable std::string mLastSource;
  mutable bool mLastListed = false;
  uint64_t mCallMax = 0;
  uint64_t mCallCounted = 0;
  bool mCallExceeded = false;
  int mCallDepth = 0;
  std::string mCallText;
  std::string mCallOption;
  detail::CountHook mHook;
  std::size_t mMaxGrowth = 0;
  detail::HeapMeter mMeter; // growth since the last Rearm
  bool mMemoryExceeded = false;
  std::string mMemorySource;
  std::atomic<uint64_t> mWallMaxNs{0}; // read by the watchdog too
  detail::WallClock mCallClock;        // of the running outermost call (not per frame)
  std::size_t mHeapCap = 0;
  int64_t mHeap = 0;
  bool mHeapExceeded = false;
  bool mAllOutside = false;
  bool mPerFrame = false;
  bool mStopped = false;
  std::string mStopText;
  std::string mCallSpentText; // the line of the limit that spent the call budget
  std::string mLastRaised;    // the text the hook or the charging layer raised last
  bool mCallCutNoted = false;
  bool mChunkCutNoted = false;
  std::function<void(const std::string&)> mCutListener;
  // The frame's time: what finished calls spent, and the start of the running outermost
  // call (0 outside one); atomics, as the watchdog reads them.
  std::atomic<int64_t> mFrameNs{0};
  std::atomic<int64_t> mScopeStartNs{0};
  // The same in the frame thread's CPU time, and its clock (the watchdog reads it from its
  // own thread).
  std::atomic<int64_t> mFrameCpuNs{0};
  std::atomic<int64_t> mScopeStartCpuNs{0};
  detail::ThreadCpuClock mFrameThread;
  // The CPU time and the held time last read and the wall time then (frame thread only):
  // neither can have grown more than the wall time since, so most hooks read no clock.
  mutable int64_t mCpuSeenNs = 0;
  mutable int64_t mCpuSeenAtNs = 0;
  mutable int64_t mHeldSeenNs = 0;
  mutable int64_t mHeldSeenAtNs = 0;
  // The process's stalls, beaten by the watchdog, and where the frame's lost time counts from
  // (the stall read atomically, as the watchdog reads it too).
  detail::StallClock mStalls;
  std::atomic<int64_t> mFrameStallStartNs{0};
  int64_t mFrameWaitStartNs = 0;
  std::atomic<int64_t> mLastHookNs{0};
  std::atomic<bool> mWatchdogFired{false};
  std::mutex mRunningMutex; // the coroutines being resumed, innermost last
  std::vector<lua_State*> mRunning;
  std::thread mWatchdog;
  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  bool mWatchStop = false;
};

// Makes coroutine.resume and coroutine.wrap hand an armed budget's count hook (RunLimits,
// SourceLimits) to a coroutine made before it was armed, so resuming an old coroutine or
// calling an old wrapper counts too; each resume is charged a call's worth of work, and the
// budget's watchdog knows the coroutine that runs. Once, after the coroutine library is open.
void InstallCoroutineGuards(lua_State* L);

// The share of the last window (ten times the frame's clock: 10 s) a world's scripts held the
// frame thread, frame by frame: a frame counts the part of its scripts' time that their CPU
// time beyond a tenth of the frame's clock makes up, a spent frame (its budget or its clock)
// at least all of it. A world that keeps the client slow without spending three frames in a
// row (two spent frames and a quiet one, or a loop settling under the clock) is past it once
// what its frames count passes half of the window; an honest busy world's frames count
// little or nothing.
class HeldTime
{
public:
  static constexpr int64_t kWindowClocks = 10;
  // What a frame counts: of the time its scripts held the thread, and at least of the time
  // their CPU time took on this machine (FrameTimes::BusyNs, its wait for a CPU too), the
  // share their CPU time beyond a tenth of the clock is of all of it. A stop of the process
  // counts nothing. Charged in whole past a tenth and nothing under it, a world near the
  // line was charged all or nothing by its frames' jitter: one of 0.093 s a frame on two
  // busy cores was stopped within a minute, as its slow frames' waits for a CPU filled the
  // window. Charged its CPU time alone, one of 0.4 s a frame on a client starved to a third
  // of its cores never passed half. A spent frame counts at least the time its scripts held
  // the thread (their waits, not what a stop or a starved thread lost).
  static int64_t FrameHeldNs(const FrameTimes& times, bool spent, int64_t clockNs)
  {
    const int64_t held = spent ? times.HeldNs() : 0;
    const int64_t line = clockNs > 0 ? clockNs / 10 : 0;
    if (line <= 0 || times.cpuNs <= line) return held;
    const double share = static_cast<double>(times.cpuNs - line) / static_cast<double>(times.cpuNs);
    const auto charged = static_cast<int64_t>(share * static_cast<double>(std::max(times.HeldNs(), times.BusyNs())));
    return std::max(held, charged);
  }
  void SetWindow(int64_t windowNs) { mWindowNs = windowNs; }
  int64_t WindowNs() const noexcept { return mWindowNs; }
  // Adds the frame that ends at nowNs; true when the window is now held for more than half.
  bool AddFrame(int64_t nowNs, int64_t scriptsNs, bool slow);
  int64_t HeldNs() const noexcept { return mHeldNs; }
  void Clear()
  {
    mFrames.clear();
    mHeldNs = 0;
  }

private:
  struct Frame
  {
    int64_t endNs;
    int64_t heldNs;
  };
  std::vector<Frame> mFrames; // slow frames only, oldest first
  int64_t mHeldNs = 0;
  int64_t mWindowNs = 10'000'000'000;
};

// Makes xpcall give a message handler no error a budget raised (Lua runs the handler of an
// error raised inside a hook with the hooks off) and keeps every finalizer a script sets off
// the collector: setmetatable marks the table with a token of the engine's, whose own
// finalizer queues the table; RunDeferredFinalizers then calls the table's "__gc" from an
// ordinary, hooked point. Closing the state so runs no script. Once, at open.
void InstallBudgetGuards(lua_State* L);
// Calls the queued finalizers, each as a call of the program (under the armed budget; the
// rest waits while it skips calls). The first error, when one raised, goes to error, and
// whether its finalizer was a world's (lb::IsWorldFunction) to world.
void RunDeferredFinalizers(lua_State* L, std::string* error = nullptr, bool* world = nullptr);
// The queue is dropped and tokens collected from now on queue nothing (the state closes).
void DropDeferredFinalizers(lua_State* L);

// Puts the charging layer (see SourceLimits) over the C functions of L's state, once;
// SourceLimits and RunLimits do it when they are armed. Its functions cost the state's
// own code one lookup while nothing is armed.
void InstallLibraryCharges(lua_State* L);

} // namespace ke::lb
