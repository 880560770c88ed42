// ke::lb::SourceLimits: an instruction budget and a cap on heap growth for the code of
// some chunks of a state, for scripts that came from outside the process (a client's
// upload) and run as part of the state's own. Implemented beside RunLimits in
// LuaBindState.cpp, whose count hook step it shares.
#pragma once

#include "Core/Script/LuaBindState.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ke::lb {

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
// hook raises at every instruction of what runs anyway. The wall clock counts the time
// spent inside the program's calls, and the count hook checks it for all code; a watchdog
// thread sets the hook again on the running thread when the frame's time is spent and the
// hook has not been called for a while (a thread left without it), since Lua lets another
// thread call lua_sethook.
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
  void SetCallBudget(uint64_t maxInstructions);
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
  // Seconds the frame's calls have spent so far (per frame).
  double FrameSeconds() const;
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
  uint64_t AllocatedBytes() const noexcept { return mAllocated; }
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
  // budget.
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
  // The frame's time is spent (per frame, a wall clock set).
  bool FrameTimeSpent(int64_t now) const;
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
  lua_Hook mPrevHook = nullptr;
  int mPrevMask = 0;
  int mPrevCount = 0;
  std::size_t mMaxGrowth = 0;
  int64_t mGrowth = 0;
  bool mMemoryExceeded = false;
  std::string mMemorySource;
  lua_Alloc mAlloc = nullptr;
  void* mAllocUd = nullptr;
  std::atomic<uint64_t> mWallMaxNs{0}; // read by the watchdog too
  int64_t mCallStartNs = 0;
  std::size_t mHeapCap = 0;
  int64_t mHeap = 0;
  uint64_t mAllocated = 0;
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
  std::atomic<int64_t> mLastHookNs{0};
  std::atomic<bool> mWatchdogFired{false};
  std::mutex mRunningMutex; // the coroutines being resumed, innermost last
  std::vector<lua_State*> mRunning;
  std::thread mWatchdog;
  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  bool mWatchStop = false;
};

// Makes xpcall give a message handler no error a budget raised (Lua runs the handler of an
// error raised inside a hook with the hooks off) and keeps every finalizer a script sets off
// the collector: setmetatable marks the table with a token of the engine's, whose own
// finalizer queues the table; RunDeferredFinalizers then calls the table's "__gc" from an
// ordinary, hooked point. Closing the state so runs no script. Once, at open.
void InstallBudgetGuards(lua_State* L);
// Calls the queued finalizers, each as a call of the program (under the armed budget; the
// rest waits while it skips calls). The first error, when one raised, goes to error.
void RunDeferredFinalizers(lua_State* L, std::string* error = nullptr);
// The queue is dropped and tokens collected from now on queue nothing (the state closes).
void DropDeferredFinalizers(lua_State* L);

// Puts the charging layer (see SourceLimits) over the C functions of L's state, once;
// SourceLimits and RunLimits do it when they are armed. Its functions cost the state's
// own code one lookup while nothing is armed.
void InstallLibraryCharges(lua_State* L);

} // namespace ke::lb
