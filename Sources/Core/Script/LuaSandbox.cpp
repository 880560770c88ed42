// The mechanism the two ways to arm the sandbox share: the count hook, the clock and the
// metered allocator (see LuaSandbox.h).
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"

#include <pthread.h>
#include <time.h>

namespace ke::lb::detail {

void CountHook::Arm(lua_State* L, lua_Hook hook)
{
  mPrev = lua_gethook(L);
  mPrevMask = lua_gethookmask(L);
  mPrevCount = lua_gethookcount(L);
  lua_sethook(L, hook, LUA_MASKCOUNT, kHookStep);
}

void CountHook::Restore(lua_State* L, lua_Hook onlyIf) const
{
  if (!onlyIf || lua_gethook(L) == onlyIf) lua_sethook(L, mPrev, mPrevMask, mPrevCount);
}

void CountHook::AtStep(lua_State* L, lua_Hook hook) { lua_sethook(L, hook, LUA_MASKCOUNT, kHookStep); }

void CountHook::EveryInstruction(lua_State* L, lua_Hook hook)
{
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

void ThreadCpuClock::Bind()
{
  clockid_t id{};
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  mClockId.store(static_cast<int>(id));
  mBound.store(true);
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
  if (p || nsize == 0) {
    const int64_t delta = static_cast<int64_t>(nsize) - static_cast<int64_t>(old);
    mGrowth += delta;
    if (total) *total += delta;
    if (nsize > old) mAllocated += nsize - old;
  }
  return p;
}

} // namespace ke::lb::detail
