// _KmTimer: the stopwatch record of the older engine layers, counted in ticks
// of gKmTimerClock (nanoseconds once set up) from the process time origin
// (KmTime.h). Owners embed it in their records or take it from its TCont pool;
// named game timers live in the legacy timer table, torn down at exit.
#pragma once

#include <cstdint>
#include <mutex>

#include "KmBase.h"
#include "TCont.h"
#include "TObjRef.h"

struct _KmTimer
{
  static constexpr uint32_t kStarted = 0x1;
  static constexpr uint32_t kPaused = 0x2;

  uint32_t mFlags = 0;
  TObjRef mName; // empty for timers embedded in other records
  int64_t mReserved = 0;
  int64_t mStart = 0;
  int64_t mElapsed = 0;
  int64_t mPausedElapsed = 0;
  int64_t mElapsedUs = 0; // read directly by owners after a reading

  // Starts the stopwatch on the first call; elapsed microseconds.
  int64_t GetElapsedUs();
  // The frozen elapsed ticks.
  int64_t Pause();
  // The new start; the paused interval is left out.
  int64_t Resume();
  void AddUs(int64_t us);
  // Times only; flags and name stay.
  void CopyTimesFrom(const _KmTimer& other);
};

// A record of the user-input response table kept beside the timer table.
struct _KmUserIoResponse
{
  // A node value of the response's entity chains; the game core gives it meaning.
  struct EntityListElm
  {
    uint64_t mEntity = 0;
  };
  using Chain = _TSimpleChain_<EntityListElm>;

  // The chains come first: a pooled record on the free list has its first
  // 8 bytes overwritten by the list link, which must not land on a handle
  // that the pool's clear later destroys.
  Chain* mChains[2] = {nullptr, nullptr};
  TObjRef mNames[3];
};

// The legacy tables of pooled timers and user-input responses. Pointers are
// kept in sparse pointer arrays under a mutex; destroying a table releases
// each present record's handles and chains and returns the record to its pool.
template <typename T>
class TKmPooledTable
{
public:
  TKmPooledTable() = default;
  ~TKmPooledTable() { Teardown(); }
  TKmPooledTable(const TKmPooledTable&) = delete;
  TKmPooledTable& operator=(const TKmPooledTable&) = delete;

  // Places a pooled record in the first free slot; the slot index.
  int32_t Add(T* record);
  T* Get(int32_t slot) const { return mItems.Get(slot); }
  void Teardown();

private:
  std::mutex mMutex;
  TSparsePtrArray<T> mItems;
  int32_t mCapacity = 0;
};

using _KmTimerTable = TKmPooledTable<_KmTimer>;
using _KmUserIoResponseTable = TKmPooledTable<_KmUserIoResponse>;
