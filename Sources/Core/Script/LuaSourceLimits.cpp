// The budget of code from outside the process (SourceLimits): the listed chunks' and the
// call's instruction budgets, the frame's clock and its watchdog, the heap cap.
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace ke::lb {

using detail::CallerIsListed;
using detail::kHookStep;
using detail::MainThreadOf;
using detail::NowNs;
using detail::RunLimitsArmed;
using detail::ScriptName;

namespace {
const char kSourceLimitsKey = 0; // registry[&kSourceLimitsKey] = the armed SourceLimits
} // namespace

// The script a chunk name stands for, as a limit line names it: without Lua's "@" or "="
// and cut to a line's length.
std::string detail::ScriptName(const char* source)
{
  std::string_view name = source ? source : "?";
  if (!name.empty() && (name[0] == '@' || name[0] == '=')) name.remove_prefix(1);
  return std::string(name.substr(0, 200));
}

// Whether the nearest Lua function calling from L (C functions between, such as pcall,
// skipped) is of a chunk limits lists; ar then describes it. A thread with no Lua function
// (a C function as a coroutine's body) was made by someone's code: listed whenever any
// chunk is, as load treats an unknown maker.
bool detail::CallerIsListed(lua_State* L, const SourceLimits& limits, lua_Debug& ar)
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

SourceLimits::SourceLimits(lua_State* L, uint64_t maxInstructions, std::size_t maxHeapGrowth)
  : mL(MainThreadOf(L)), mMaxInstructions(maxInstructions), mMaxGrowth(maxHeapGrowth)
{
  mText = "instruction limit reached: scripts from outside ran more than " + std::to_string(mMaxInstructions) +
          " instructions";
  lua_pushlightuserdata(mL, this);
  lua_rawsetp(mL, LUA_REGISTRYINDEX, &kSourceLimitsKey);
  mHook.Arm(mL, &SourceLimits::Hook);
  detail::GuardWorldGlobals(mL);
  InstallLibraryCharges(mL);
  // Always counted: the running total of the heap and the bytes each library call made.
  mHeap = static_cast<int64_t>(lua_gc(mL, LUA_GCCOUNT)) * 1024 + lua_gc(mL, LUA_GCCOUNTB);
  mMeter.Wrap(mL, &SourceLimits::Alloc, this);
  mCallClock.Start();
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
  SetCallBudget(mCallMax, mCallOption); // its text
  if (mPerFrame && mWallMaxNs) StartWatchdog();
}

void SourceLimits::StopScripts(std::string text)
{
  mStopped = true;
  mStopText = std::move(text);
  detail::CountHook::EveryInstruction(mL, &SourceLimits::Hook);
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

int64_t SourceLimits::FrameCpuNs() const
{
  const int64_t start = mScopeStartCpuNs.load(std::memory_order_relaxed);
  const bool inCall = mScopeStartNs.load(std::memory_order_relaxed) != 0;
  return mFrameCpuNs.load(std::memory_order_relaxed) + (inCall ? detail::ThreadCpuClock::OwnNow() - start : 0);
}

std::string SourceLimits::FrameClockText(FrameClock which) const
{
  const uint64_t ms = mWallMaxNs / 1'000'000;
  if (which == FrameClock::WallSpent)
    return "time limit reached: the frame's scripts took longer than " + std::to_string(ms * kFrameWallFactor) +
           " ms of wall time";
  return "time limit reached: the frame's scripts ran longer than " + std::to_string(ms) + " ms";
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
  mStalls.Beat(NowNs());
  while (!mWatchStop) {
    mWatchWake.wait_for(lock, std::chrono::milliseconds(50));
    if (mWatchStop) break;
    const int64_t now = NowNs();
    mStalls.Beat(now);
    const int64_t start = mScopeStartNs.load();
    if (!start) continue;
    const auto clock = static_cast<int64_t>(mWallMaxNs.load());
    // A stop of the whole process is no time of the scripts'.
    const int64_t wall =
      mFrameNs.load() + (now - start) - std::max<int64_t>(0, mStalls.StalledNs(now) - mFrameStallStartNs.load());
    if (wall <= clock + kGraceNs) continue;
    // Past the wall-time bound, or the frame thread's own CPU time past the clock.
    if (wall <= clock * static_cast<int64_t>(kFrameWallFactor) + kGraceNs) {
      const int64_t cpuNow = mFrameThread.BoundNow();
      if (cpuNow < 0 || mFrameCpuNs.load() + (cpuNow - mScopeStartCpuNs.load()) <= clock + kGraceNs) continue;
    }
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
  detail::CountHook::EveryInstruction(mL, &SourceLimits::Hook);
}

SourceLimits::FrameClock SourceLimits::FrameVerdict(const FrameTimes& times, int64_t clockNs)
{
  if (clockNs <= 0) return FrameClock::Running;
  if (times.HeldNs() > clockNs * static_cast<int64_t>(kFrameWallFactor)) return FrameClock::WallSpent;
  return times.cpuNs > clockNs ? FrameClock::CpuSpent : FrameClock::Running;
}

int64_t SourceLimits::FrameWallNs(int64_t now) const
{
  const int64_t start = mScopeStartNs.load(std::memory_order_relaxed);
  return mFrameNs.load(std::memory_order_relaxed) + (start ? now - start : 0);
}

int64_t SourceLimits::FrameLostNs(int64_t now) const
{
  return FrameStalledNs(now) + FrameWaitedNs();
}

int64_t SourceLimits::FrameStalledNs(int64_t now) const
{
  return std::max<int64_t>(mStalls.StalledNs(now) - mFrameStallStartNs.load(std::memory_order_relaxed), 0);
}

int64_t SourceLimits::FrameWaitedNs() const
{
  return std::max<int64_t>(mFrameThread.WaitedNs() - mFrameWaitStartNs, 0);
}

void SourceLimits::StartFrameLost()
{
  mFrameStallStartNs = mStalls.StalledNs(NowNs());
  mFrameWaitStartNs = mFrameThread.WaitedNs();
}

FrameTimes SourceLimits::FrameTimesNow() const
{
  const int64_t now = NowNs();
  const int64_t waited = FrameWaitedNs();
  return {FrameWallNs(now), FrameCpuNs(), FrameStalledNs(now) + waited, waited};
}

SourceLimits::FrameClock SourceLimits::FrameTimeSpent(int64_t now) const
{
  const auto clock = static_cast<int64_t>(mWallMaxNs.load(std::memory_order_relaxed));
  if (!clock) return FrameClock::Running;
  const int64_t wall = FrameWallNs(now);
  // Neither the CPU time nor the time held runs ahead of the wall time: most hooks read
  // neither clock, and the verdict on what they can at most be is the verdict.
  if (wall <= clock) return FrameClock::Running;
  FrameTimes most{wall, wall, 0};
  if (mCpuSeenAtNs) most.cpuNs = std::min(wall, mCpuSeenNs + (now - mCpuSeenAtNs));
  if (mHeldSeenAtNs) most.lostNs = wall - std::min(wall, mHeldSeenNs + (now - mHeldSeenAtNs));
  if (FrameVerdict(most, clock) == FrameClock::Running) return FrameClock::Running;
  const FrameTimes times{wall, FrameCpuNs(), FrameLostNs(now)};
  mCpuSeenNs = times.cpuNs;
  mCpuSeenAtNs = now;
  mHeldSeenNs = times.HeldNs();
  mHeldSeenAtNs = now;
  return FrameVerdict(times, clock);
}

bool SourceLimits::WallClockSpent() const
{
  if (mPerFrame) return FrameTimeSpentAny(NowNs());
  return mCallDepth > 0 && mCallClock.Past(mWallMaxNs, NowNs());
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
  if (g->mPerFrame && !g->mCallExceeded) {
    const FrameClock clock = g->FrameTimeSpent(NowNs());
    if (clock != FrameClock::Running) {
      g->mCallExceeded = true;
      g->mCallSpentText = g->FrameClockText(clock);
      RaiseSpent(L);
    }
  }
  lua_Debug ar;
  if (!g->WallClockSpent() || !CallerIsListed(L, *g, ar)) return;
  g->Cut("time limit reached: a call of scripts from outside ran longer than " +
         std::to_string(g->mWallMaxNs / 1'000'000) + " ms");
  RaiseSpent(L);
}

uint64_t SourceLimits::AllocatedSoFar(lua_State* L)
{
  if (const SourceLimits* g = Active(L)) return g->mMeter.Allocated();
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

void SourceLimits::SetCallBudget(uint64_t maxInstructions, std::string option)
{
  mCallMax = maxInstructions;
  mCallOption = std::move(option);
  mCallText = mPerFrame ? "instruction limit reached: the frame's scripts ran more than " + std::to_string(mCallMax) +
                            " instructions"
                        : "instruction limit reached: one call of the scripts ran more than " +
                            std::to_string(mCallMax) + " instructions";
  if (!mCallOption.empty()) mCallText += " (-" + mCallOption + " " + std::to_string(mCallMax) + ")";
  StartCall();
}

void SourceLimits::StartCall()
{
  mCallCounted = 0;
  mCallCutNoted = false;
  if (mWallMaxNs) mCallClock.Start();
  if (!mCallExceeded) return;
  mCallExceeded = false;
  if (!mExceeded && !mStopped && lua_gethook(mL) == &SourceLimits::Hook)
    detail::CountHook::AtStep(mL, &SourceLimits::Hook);
}

SourceLimits::CallScope::CallScope(lua_State* L) : mL(L), mLimits(L ? Active(L) : nullptr)
{
  if (!mLimits) return;
  if (mLimits->mCallDepth++ != 0) return;
  // Per frame the budget runs on from the frame's earlier calls.
  if (!mLimits->mPerFrame) mLimits->StartCall();
  {
    std::lock_guard lock(mLimits->mRunningMutex);
    mLimits->mRunning.clear();
  }
  // A remote tool's run is timed by its own budget, not the frame's.
  if (!RunLimitsArmed(L)) {
    if (mLimits->mPerFrame) {
      if (mLimits->mFrameThread.Bind()) mLimits->StartFrameLost();
      mLimits->mScopeStartCpuNs = detail::ThreadCpuClock::OwnNow();
    }
    mLimits->mScopeStartNs = NowNs();
  }
}

SourceLimits::CallScope::~CallScope()
{
  // The budget may have gone during the call (its owner closed it): count only on the same one.
  if (mLimits && Active(mL) == mLimits && mLimits->mCallDepth > 0 && --mLimits->mCallDepth == 0) {
    const int64_t start = mLimits->mScopeStartNs.exchange(0);
    if (mLimits->mPerFrame) {
      if (start) {
        mLimits->mFrameNs += NowNs() - start;
        mLimits->mFrameCpuNs += detail::ThreadCpuClock::OwnNow() - mLimits->mScopeStartCpuNs.load();
      }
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
  mHook.Restore(mL, &SourceLimits::Hook);
  mMeter.Unwrap(mL, &SourceLimits::Alloc, this, true);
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
  mMeter.Reset();
  mMemoryExceeded = false;
  mMemorySource.clear();
  mCallCounted = 0;
  mCallExceeded = false;
  mCallCutNoted = false;
  mChunkCutNoted = false;
  mSpentText.clear();
  mLastRaised.clear();
  mHeapExceeded = false;
  mCallClock.Start();
  mFrameNs = 0;
  mFrameCpuNs = 0;
  mCpuSeenAtNs = 0;
  mHeldSeenAtNs = 0;
  StartFrameLost();
  if (mScopeStartNs.load()) {
    if (mPerFrame) mScopeStartCpuNs = detail::ThreadCpuClock::OwnNow();
    mScopeStartNs = NowNs();
  }
  // A RunLimits armed meanwhile keeps its own hook; it hands this one back when done.
  if (!mStopped && lua_gethook(mL) == &SourceLimits::Hook) detail::CountHook::AtStep(mL, &SourceLimits::Hook);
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
  if (spent) detail::CountHook::EveryInstruction(L, &SourceLimits::Hook);
}

void SourceLimits::Hook(lua_State* L, lua_Debug* ar)
{
  // A thread made before a remote run and resumed during it: the run's budget takes it over.
  if (RunLimitsArmed(L)) {
    detail::CountHook::AtStep(L, RunLimits::BudgetHook());
    RunLimits::BudgetHook()(L, ar);
    return;
  }
  SourceLimits* g = Active(L);
  if (!g) return;
  const int64_t now = NowNs();
  const int64_t last = g->mLastHookNs.exchange(now, std::memory_order_relaxed);
  if (g->mStopped) {
    detail::CountHook::EveryInstruction(L, &SourceLimits::Hook);
    g->mLastRaised = g->mStopText;
    detail::NoteCut(L);
    g->RaiseLast(L, nullptr);
  }
  const auto counted = static_cast<uint64_t>(lua_gethookcount(L));
  // A coroutine still at the every-instruction step of a spent budget, after a Rearm (or a
  // thread the watchdog set).
  if (!g->mExceeded && !g->mCallExceeded && counted != kHookStep)
    detail::CountHook::AtStep(L, &SourceLimits::Hook);
  if (g->mCallMax || g->mPerFrame) {
    if (!g->mCallExceeded && g->mCallMax) {
      g->mCallCounted += counted;
      g->mCallExceeded = g->mCallCounted > g->mCallMax;
      if (g->mCallExceeded) g->mCallSpentText = g->mCallText;
    }
    if (!g->mCallExceeded && g->mPerFrame && g->mWallMaxNs) {
      // Code the program runs outside a scoped call is timed by the hook's own pace.
      constexpr int64_t kUnscopedGapNs = 20'000'000;
      if (g->mCallDepth == 0 && last && now - last < kUnscopedGapNs) {
        g->mFrameNs += now - last;
        g->mFrameCpuNs += now - last;
      }
      const FrameClock clock = g->FrameTimeSpent(now);
      if (clock != FrameClock::Running) {
        g->mCallExceeded = true;
        g->mCallSpentText = g->FrameClockText(clock);
      }
    }
    if (g->mCallExceeded) {
      // Every instruction raises until the outermost call returns (per frame: until the
      // next frame), its pcall loops too.
      detail::CountHook::EveryInstruction(L, &SourceLimits::Hook);
      g->mLastRaised = g->mCallSpentText;
      if (lua_getinfo(L, "S", ar) && ar->source) g->mLastRaised += " in '" + ScriptName(ar->source) + "'";
      detail::NoteCut(L);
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
  detail::CountHook::EveryInstruction(L, &SourceLimits::Hook);
  g->mLastRaised = g->mSpentText + " in '" + ScriptName(ar->source) + "'";
  detail::NoteCut(L);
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
  const int64_t more = detail::HeapMeter::More(ptr, osize, nsize);
  // A remote run's cap (RunLimits) wraps this allocator while armed and counts the frame's
  // growth alone; the running total counts always.
  const bool overFrame = g->mMaxGrowth && g->mMeter.WouldPass(more, g->mMaxGrowth) &&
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
  return g->mMeter.Forward(ptr, osize, nsize, &g->mHeap);
}

bool HeldTime::AddFrame(int64_t nowNs, int64_t scriptsNs, bool slow)
{
  if (slow && scriptsNs > 0) {
    mFrames.push_back({nowNs, scriptsNs});
    mHeldNs += scriptsNs;
  }
  std::size_t gone = 0;
  while (gone < mFrames.size() && mFrames[gone].endNs <= nowNs - mWindowNs) mHeldNs -= mFrames[gone++].heldNs;
  mFrames.erase(mFrames.begin(), mFrames.begin() + static_cast<std::ptrdiff_t>(gone));
  return mHeldNs > mWindowNs / 2;
}

} // namespace ke::lb
