// The mechanism the two ways to arm the sandbox share: the count hook, the clock and the
// metered allocator (see LuaSandbox.h).
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace ke::lb::detail {

void CountHook::Arm(lua_State* L, lua_Hook hook)
{
  mPrev = lua_gethook(L);
  mPrevMask = lua_gethookmask(L);
  mPrevCount = lua_gethookcount(L);
  // The previous hook, mask and count must be read first, since this call overwrites all three and
  // Restore has no other source for them.
  lua_sethook(L, hook, LUA_MASKCOUNT, kHookStep);
}

void CountHook::Restore(lua_State* L, lua_Hook onlyIf) const
{
  if (!onlyIf || lua_gethook(L) == onlyIf) lua_sethook(L, mPrev, mPrevMask, mPrevCount);
}

void CountHook::AtStep(lua_State* L, lua_Hook hook) { lua_sethook(L, hook, LUA_MASKCOUNT, kHookStep); }

void CountHook::EveryInstruction(lua_State* L, lua_Hook hook)
{
  // A thread with another hook is left alone, and one already at count 1 is not set again, so
  // repeated calls while errors keep being raised cost little.
  if (lua_gethook(L) == hook && lua_gethookcount(L) != 1) lua_sethook(L, hook, LUA_MASKCOUNT, 1);
}

int64_t WallClock::Now() { return NowNs(); }

namespace {
int64_t ReadClock(clockid_t id)
{
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

ThreadCpuClock::~ThreadCpuClock()
{
  if (mWaitFd >= 0) ::close(mWaitFd);
}

bool ThreadCpuClock::Bind()
{
  const pthread_t self = pthread_self();
  // mThread means nothing until mBound is true, hence the order of the test.
  if (mBound.load() && pthread_equal(self, mThread)) return false;
  clockid_t id{};
  if (pthread_getcpuclockid(self, &id) != 0) return false;
  mClockId.store(static_cast<int>(id));
  mThread = self;
  // Set after the clock id, so on the first bind a thread that sees true in BoundNow also finds
  // the id.
  mBound.store(true);
  if (mWaitFd >= 0) ::close(mWaitFd);
  mWaitFd = -1;
#if defined(__linux__)
  // The path resolves to the opening thread. If the open fails, the descriptor stays -1 and
  // WaitedNs reports 0.
  mWaitFd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
#endif
  return true;
}

int64_t ThreadCpuClock::WaitedNs() const
{
  if (mWaitFd < 0) return 0;
  // "<time on a CPU> <time waiting for one> <timeslices>", in ns.
  char text[96];
  const ssize_t n = ::pread(mWaitFd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  // Only moves end past the first number: "500 70 3" yields 70 below.
  std::strtoll(text, &end, 10);
  const long long waited = std::strtoll(end, nullptr, 10);
  return waited > 0 ? static_cast<int64_t>(waited) : 0;
}

void StallClock::Beat(int64_t nowNs)
{
  std::lock_guard lock(mMutex);
  // Beats 400 ms apart add 150 ms. The first beat only sets the starting point, as mBeatNs is
  // still 0.
  if (mBeatNs && nowNs - mBeatNs > kSlackNs) mStalledNs += nowNs - mBeatNs - kSlackNs;
  mBeatNs = nowNs;
}

int64_t StallClock::StalledNs(int64_t nowNs) const
{
  std::lock_guard lock(mMutex);
  // The open gap is computed but not stored, so the next Beat adds it just once.
  return mStalledNs + (mBeatNs && nowNs - mBeatNs > kSlackNs ? nowNs - mBeatNs - kSlackNs : 0);
}

int64_t ThreadCpuClock::OwnNow()
{
  const int64_t now = ReadClock(CLOCK_THREAD_CPUTIME_ID);
  return now < 0 ? 0 : now;
}

int64_t ThreadCpuClock::BoundNow() const
{
  if (!mBound.load()) return -1;
  return ReadClock(static_cast<clockid_t>(mClockId.load()));
}

void HeapMeter::Wrap(lua_State* L, lua_Alloc alloc, void* ud)
{
  mAlloc = lua_getallocf(L, &mAllocUd);
  lua_setallocf(L, alloc, ud);
}

void HeapMeter::Unwrap(lua_State* L, lua_Alloc alloc, void* ud, bool onlyOwn)
{
  if (!mAlloc) return;
  void* current = nullptr;
  if (!onlyOwn || (lua_getallocf(L, &current) == alloc && current == ud)) lua_setallocf(L, mAlloc, mAllocUd);
  mAlloc = nullptr;
}

void* HeapMeter::Forward(void* ptr, std::size_t osize, std::size_t nsize, int64_t* total) noexcept
{
  const std::size_t old = ptr ? osize : 0;
  void* p = mAlloc(mAllocUd, ptr, osize, nsize);
  // A null result for a nonzero size is a failed request that leaves the old block in place, so
  // nothing is counted; for size 0 it is a normal free.
  if (p || nsize == 0) {
    const int64_t delta = static_cast<int64_t>(nsize) - static_cast<int64_t>(old);
    mGrowth += delta;
    if (total) *total += delta;
    // Never reduced: resizing 100 to 160 bytes and then to 40 leaves 60 here, while mGrowth ends
    // at -60.
    if (nsize > old) mAllocated += nsize - old;
  }
  return p;
}

} // namespace ke::lb::detail
