/*
 * Keeps loaded pages in a ring and sweeps out unreferenced ones while the load is over the
 * preferred limit. Acquire loads a page on first need and Register counts and links it; the last
 * Release re-measures a modified page and may sweep again. The limiter mutex guards the ring, its
 * cursors and the plain counters, while the atomic totals also change outside it. The sweep takes
 * page mutexes under the limiter mutex, so no thread may hold a linked page's mutex when asking
 * for the limiter's.
 */
#include "LoadLimiter.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <chrono>

namespace ke::database {

namespace {

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value)
{
  uint64_t cur = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop also ends once another thread has stored a peak at
  // least as high.
  while (value > cur && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

// Totals are added at one size and taken away at another (a page's size
// changes between load and eviction), so subtraction stops at zero.
void SubClamped(std::atomic<uint64_t>& total, uint64_t value)
{
  uint64_t cur = total.load(std::memory_order_relaxed);
  // Each try clamps against the reloaded total; 100 less 300 gives 0 instead of wrapping.
  while (!total.compare_exchange_weak(cur, cur > value ? cur - value : 0, std::memory_order_relaxed)) {
  }
}
void SubClamped(uint64_t& total, uint64_t value) { total = total > value ? total - value : 0; }

void AddSigned(std::atomic<uint64_t>& total, std::atomic<uint64_t>& peak, int64_t delta)
{
  if (delta >= 0) {
    RaisePeak(peak, total.fetch_add(uint64_t(delta), std::memory_order_relaxed) + uint64_t(delta));
  } else {
    SubClamped(total, uint64_t(-delta));
  }
}

// The first sample sets the minimum; a minimum of 0 before any sample would
// otherwise stay 0 for good.
void Fold(uint64_t count, uint64_t& mn, uint64_t& mx, uint64_t& sum, uint64_t d)
{
  // count already includes this sample, so callers increment it first.
  mn = count == 1 ? d : std::min(mn, d);
  mx = std::max(mx, d);
  sum += d;
}

// One throttle for every limiter of the process.
bool WarningDue()
{
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::chrono::milliseconds interval{10};
  // Starting one interval in the past lets the first call through. The next must then come 20 ms
  // later, the one after that 30 ms, up to 60 s.
  static Clock::time_point last = Clock::now() - interval;
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  if (now - last < interval) return false;
  last = now;
  interval = std::min(interval + std::chrono::milliseconds(10), std::chrono::milliseconds(60000));
  return true;
}

} // namespace

bool LoadLimiter::Handle::Save()
{
  std::lock_guard lock(mMutex);
  if (mRefCount != 0)
    KE_LOG_WARN("Attempting to save page {}, which is still referenced (ref count = {}). ",
                static_cast<const void*>(this), mRefCount);
  uint64_t d = 0;
  return Save(d);
}

bool LoadLimiter::Handle::Remove()
{
  std::lock_guard lock(mMutex);
  if (mRefCount != 0)
    KE_LOG_WARN("Attempting to remove database page {}, which is still referenced (ref count = {}). This can "
                "'leak' the DB page on disk, i.e. it will continue occupying space on disk despite not being "
                "referenced by any layer.",
                static_cast<const void*>(this), mRefCount);
  uint64_t d = 0;
  return Remove(d);
}

void LoadLimiter::Acquire(Handle& page)
{
  // Held through the load, so a second thread asking for the same page waits and then finds it
  // loaded.
  std::lock_guard pageLock(page.mMutex);
  ++page.mRefCount;
  mPageAccesses.fetch_add(1, std::memory_order_relaxed);
  if (page.mLoaded) return;
  uint64_t duration = kNoDiskAccess;
  page.Load(duration);
  page.GetSizes(page.mLoad, page.mBtSize, page.mElmSize);
  page.mLoaded = true;
  Register(page, duration);
}

void LoadLimiter::Register(Handle& page, uint64_t duration)
{
  std::lock_guard lock(mMutex);
  ++mPageMisses;
  if (duration != kNoDiskAccess) {
    ++mDiskReads;
    Fold(mDiskReads, mReadMin, mReadMax, mReadSum, duration);
    SubClamped(mEvictedBlocks, 1);
    SubClamped(mEvictedLoad, page.mLoad);
    SubClamped(mEvictedBtSize, page.mBtSize);
    SubClamped(mEvictedElmSize, page.mElmSize);
  }
  mPeakBlocks = std::max(mPeakBlocks, ++mCurrentBlocks);
  if (page.mLoad) AddSigned(mCurrentLoad, mPeakLoad, int64_t(page.mLoad));
  if (page.mBtSize) AddSigned(mCurrentBtSize, mPeakBtSize, int64_t(page.mBtSize));
  if (page.mElmSize) AddSigned(mCurrentElmSize, mPeakElmSize, int64_t(page.mElmSize));
  // Runs before the page is linked: Acquire holds its mutex, and a sweep reaching it would lock
  // that mutex twice. The new sizes are already counted, so the sweep makes room for them.
  EvictPages(1024);
  if (!mHead) {
    page.mNext = page.mPrevious = &page;
    mHead = mTail = mSaveCursor = mEvictCursor = &page;
  } else {
    page.mPrevious = mTail;
    page.mNext = mHead;
    mTail->mNext = &page;
    mHead->mPrevious = &page;
    mTail = &page;
  }
}

void LoadLimiter::Release(Handle& page)
{
  {
    std::lock_guard pageLock(page.mMutex);
    if (page.mRefCount == 0) {
      KE_LOG_ERROR("LoadLimiter::Release: page {} is not referenced", static_cast<const void*>(&page));
      return;
    }
    // An unmodified page keeps its counted sizes, and its release ends here without a sweep.
    if (--page.mRefCount != 0 || !page.IsModified()) return;
    uint64_t load = 0, bt = 0, elm = 0;
    page.GetSizes(load, bt, elm);
    // The unsigned difference turns negative in the cast: 100 now against 300 before wraps, reads
    // as -200 and lowers the total by 200.
    if (load != page.mLoad) AddSigned(mCurrentLoad, mPeakLoad, int64_t(load - page.mLoad)), page.mLoad = load;
    if (bt != page.mBtSize) AddSigned(mCurrentBtSize, mPeakBtSize, int64_t(bt - page.mBtSize)), page.mBtSize = bt;
    if (elm != page.mElmSize)
      AddSigned(mCurrentElmSize, mPeakElmSize, int64_t(elm - page.mElmSize)), page.mElmSize = elm;
  }
  // The page mutex is free again here. The page is in the ring, and the sweep may have to lock it.
  if (mCurrentLoad.load(std::memory_order_relaxed) > GetPreferredLoad()) {
    std::lock_guard lock(mMutex);
    EvictPages(1024);
  }
}

void LoadLimiter::Unlink(Handle& p)
{
  if (p.mNext == &p) {
    mHead = mTail = mSaveCursor = mEvictCursor = nullptr;
  } else {
    p.mPrevious->mNext = p.mNext;
    p.mNext->mPrevious = p.mPrevious;
    // Cursors standing on the page move to its successor, which is also how the sweep advances
    // after an eviction.
    if (mHead == &p) mHead = p.mNext;
    if (mTail == &p) mTail = p.mPrevious;
    if (mSaveCursor == &p) mSaveCursor = p.mNext;
    if (mEvictCursor == &p) mEvictCursor = p.mNext;
  }
  p.mNext = p.mPrevious = nullptr;
}

void LoadLimiter::EvictPages(uint64_t steps)
{
  if (!mHead) return;
  // Resumes where the last sweep stopped. It ends at the limit, after the given steps or after one
  // full round of referenced pages.
  Handle* start = mEvictCursor;
  for (uint64_t i = 0; i < steps && mHead && mCurrentLoad.load(std::memory_order_relaxed) > GetPreferredLoad();
       ++i) {
    Handle* p = mEvictCursor;
    std::unique_lock pageLock(p->mMutex);
    if (p->mRefCount > 0) {
      mEvictCursor = p->mNext;
      if (mEvictCursor == start) break;
      continue;
    }
    SubClamped(mCurrentBlocks, 1);
    SubClamped(mCurrentLoad, p->mLoad);
    SubClamped(mCurrentBtSize, p->mBtSize);
    SubClamped(mCurrentElmSize, p->mElmSize);
    ++mEvictedBlocks;
    mEvictedLoad += p->mLoad;
    mEvictedBtSize += p->mBtSize;
    mEvictedElmSize += p->mElmSize;
    Unlink(*p);
    uint64_t duration = kNoDiskAccess;
    p->Unload(duration);
    p->mLoad = p->mBtSize = p->mElmSize = 0;
    p->mLoaded = false;
    ++mPageEvicts;
    if (duration != kNoDiskAccess) {
      ++mDiskWrites;
      Fold(mDiskWrites, mWriteMin, mWriteMax, mWriteSum, duration);
    }
    // Unlocked only after the unload with mLoaded cleared, so an Acquire waiting on this page
    // loads it anew.
    pageLock.unlock();
    if (!mHead) break;
    // If the starting page itself was evicted, its successor becomes the end mark; a full round
    // could not be recognised by a page no longer linked.
    if (p == start) start = mEvictCursor;
    else if (mEvictCursor == start) break;
  }
  if (mCurrentLoad.load(std::memory_order_relaxed) > GetPreferredLoad() && WarningDue())
    KE_LOG_WARN("Unable to free enough DB pages to meet the preferred load limit. current block count = {}, peak "
                "block count = {}, current load = {}, preferred load = {}, peak load = {}",
                mCurrentBlocks, mPeakBlocks, mCurrentLoad.load(), GetPreferredLoad(), mPeakLoad.load());
}

void LoadLimiter::Detach(Handle& page)
{
  // A page outside the ring is ignored. Detaching drops the page from the current totals without
  // unloading it or counting an eviction.
  if (!page.mLoaded || !page.mNext) return;
  std::lock_guard lock(mMutex);
  SubClamped(mCurrentBlocks, 1);
  SubClamped(mCurrentLoad, page.mLoad);
  SubClamped(mCurrentBtSize, page.mBtSize);
  SubClamped(mCurrentElmSize, page.mElmSize);
  Unlink(page);
  page.mLoaded = false;
}

void LoadLimiter::SavePages(uint64_t count)
{
  std::lock_guard lock(mMutex);
  if (!mHead || count == 0) return;
  Handle* start = mSaveCursor;
  for (uint64_t i = 0; i < count; ++i) {
    Handle* p = mSaveCursor;
    std::lock_guard pageLock(p->mMutex);
    if (p->mRefCount == 0) {
      uint64_t d = 0;
      p->Save(d);
    }
    // Referenced pages are passed over but use up a step. The cursor persists, so the next call
    // goes on from here.
    mSaveCursor = p->mNext;
    if (mSaveCursor == start) break;
  }
}

// Starts no sweep itself; added memory shows its effect at the next sweep.
void LoadLimiter::AddMemory(int64_t bytes) { AddSigned(mCurrentLoad, mPeakLoad, bytes); }

void LoadLimiter::AddAccessor() { RaisePeak(mPeakAccessors, mAccessors.fetch_add(1, std::memory_order_relaxed) + 1); }

void LoadLimiter::RemoveAccessor() { SubClamped(mAccessors, 1); }

void LoadLimiter::SetEvictedTotals(uint64_t blocks, uint64_t btSize, uint64_t elmSize)
{
  std::lock_guard lock(mMutex);
  // The evicted load is not set here, so later disk reads may subtract more load than was added,
  // which the clamping absorbs.
  mEvictedBlocks = blocks;
  mEvictedBtSize = btSize;
  mEvictedElmSize = elmSize;
}

LoadLimiterStats LoadLimiter::GetStats() const
{
  std::lock_guard lock(mMutex);
  // Values are matched to the struct by position, so both orders must change together. The mutex
  // keeps the plain counters consistent; the atomic ones may move between loads.
  return {mCurrentLoad.load(),  mPeakLoad.load(),    mEvictedLoad,         mCurrentBlocks, mPeakBlocks,
          mEvictedBlocks,       mCurrentBtSize.load(), mPeakBtSize.load(), mEvictedBtSize, mCurrentElmSize.load(),
          mPeakElmSize.load(),  mEvictedElmSize,     mPageAccesses.load(), mPageMisses,    mPageEvicts,
          mDiskReads,           mReadMin,            mReadMax,             mReadSum,       mDiskWrites,
          mWriteMin,            mWriteMax,           mWriteSum,            mAccessors.load(), mPeakAccessors.load()};
}

} // namespace ke::database
