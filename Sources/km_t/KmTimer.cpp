/*
 * Implements a stopwatch that stores a start tick and derives elapsed time from it, and the tables
 * that own pooled timers and response records. Pausing freezes the elapsed ticks; resuming moves
 * the start forward. The tables track occupied slots with a bit array and, on teardown, release
 * what each record holds before giving it back to its pool.
 */
#include "KmTimer.h"

#include <cstring>

#include "KmTime.h"

namespace {

int64_t Now()
{
  return gKmTimerClock.highResolution ? int64_t(TimeNowNs()) : int64_t(TimeSinceStartMs());
}

void ReleaseRecord(_KmTimer& timer) { timer.mName.Release(); }

void ReleaseRecord(_KmUserIoResponse& response)
{
  for (TObjRef& name : response.mNames) name.Release();
  for (_KmUserIoResponse::Chain*& chain : response.mChains) _KmUserIoResponse::Chain::FreeChain(chain);
}

} // namespace

int64_t _KmTimer::GetElapsedUs()
{
  // Clock setup must precede the first Now(), because it switches the unit from milliseconds to
  // nanoseconds and mStart has to be in the unit of later readings.
  if (!(mFlags & kStarted)) {
    KmTimerClockSetup();
    mStart = Now();
    mElapsed = 0;
    mFlags = (mFlags | kStarted) & ~kPaused;
  }
  int64_t e;
  if (mFlags & kPaused) {
    e = mPausedElapsed;
  } else if (gKmTimerClock.highResolution) {
    e = Now() - mStart;
  } else {
    // The millisecond mode accumulates from reading to reading.
    const int64_t now = Now();
    e = mElapsed + now - mStart;
    mStart = now;
  }
  mElapsed = e;
  // Ticks to microseconds: 2,500,000 one-nanosecond ticks give 2500.
  mElapsedUs = int64_t(double(e) * 1e6 * gKmTimerClock.secondsPerTick);
  return mElapsedUs;
}

int64_t _KmTimer::Pause()
{
  if (mFlags & kPaused) return mPausedElapsed;
  mPausedElapsed = gKmTimerClock.highResolution ? Now() - mStart : mElapsed - mStart + Now();
  mFlags |= kPaused;
  return mPausedElapsed;
}

int64_t _KmTimer::Resume()
{
  if (!(mFlags & kPaused)) return mStart;
  mFlags &= ~kPaused;
  // In high resolution, a start of 100 paused at 400 freezes 300; resuming at 1000 gives d = 600
  // and a start of 700, so a reading at 1200 yields 500.
  const int64_t d = Now() - mPausedElapsed - mStart;
  mElapsed += d;
  mStart += d;
  return mStart;
}

void _KmTimer::AddUs(int64_t us)
{
  if (gKmTimerClock.highResolution) {
    // Moving the start back makes later running readings longer: 250 us is 250,000 ticks at one
    // nanosecond each.
    mStart -= int64_t(double(gKmTimerClock.ticksPerSecond) * double(us) / 1e6);
    mElapsedUs += us;
  } else {
    mElapsedUs += us;
    mStart -= us / 1000;
  }
}

void _KmTimer::CopyTimesFrom(const _KmTimer& other)
{
  mStart = other.mStart;
  mElapsed = other.mElapsed;
  mPausedElapsed = other.mPausedElapsed;
  mElapsedUs = other.mElapsedUs;
}

template <typename T>
int32_t TKmPooledTable<T>::Add(T* record)
{
  std::lock_guard lock(mMutex);
  // Scans from slot 0, so the lowest free slot is reused before the table grows.
  int32_t slot = 0;
  while (slot < mCapacity && (mItems.mUsedBits[slot / 32] >> (slot % 32)) & 1) ++slot;
  if (slot == mCapacity) {
    // Capacities run 32, 64, 128 and so on, keeping the bit array in whole words. Both new arrays
    // are zeroed, so the added slots start out free.
    const int32_t capacity = mCapacity ? mCapacity * 2 : 32;
    T** items = new T*[size_t(capacity)]();
    auto* bits = new uint32_t[size_t(capacity / 32)]();
    if (mCapacity) {
      std::memcpy(items, mItems.mItems, sizeof(T*) * size_t(mCapacity));
      std::memcpy(bits, mItems.mUsedBits, sizeof(uint32_t) * size_t(mCapacity / 32));
    }
    delete[] mItems.mItems;
    delete[] mItems.mUsedBits;
    mItems.mItems = items;
    mItems.mUsedBits = bits;
    mItems.mBitWords = uint64_t(capacity / 32);
    mCapacity = capacity;
  }
  mItems.mItems[slot] = record;
  mItems.mUsedBits[slot / 32] |= 1u << (slot % 32);
  return slot;
}

template <typename T>
void TKmPooledTable<T>::Teardown()
{
  std::lock_guard lock(mMutex);
  auto* pool = TCont::Instance<T>();
  for (int32_t slot = 0; slot < mCapacity; ++slot) {
    T* record = mItems.Get(slot);
    if (!record) continue;
    // Handles and chains must go first: once freed, the record belongs to the pool, which
    // overwrites its start with the list link.
    ReleaseRecord(*record);
    if (pool) pool->Free(record);
    mItems.mItems[slot] = nullptr;
    mItems.mUsedBits[slot / 32] &= ~(1u << (slot % 32));
  }
  delete[] mItems.mItems;
  delete[] mItems.mUsedBits;
  // Leaves an empty table, so the destructor may run after an explicit Teardown.
  mItems = TSparsePtrArray<T>{};
  mCapacity = 0;
}

// The member bodies live here, so another record type needs its own line and a ReleaseRecord
// overload.
template class TKmPooledTable<_KmTimer>;
template class TKmPooledTable<_KmUserIoResponse>;
