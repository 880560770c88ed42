// TCont: the typed element-block pools of the older engine layers. Every
// fixed-size record type that is created and dropped often (chain nodes,
// timers, string-handle buffers, physics and renderer records) takes its
// records from the one pool of its type, TCont::Instance<T>(): blocks of 256
// elements, an intrusive free list through each free element's first 8 bytes,
// blocks given back only when the whole pool is cleared. Pools register in a
// process-wide list that the application sweeps once at shut-down
// (TCont::FreeAllPools). Diagnostics go to gLog (TLogStream.h).
//
// Single-threaded pools only detect overlapping use (busy flag, hazard
// message). Debug and sanitiser builds set the flag with an atomic exchange,
// so every overlap that happens is caught; optimised builds test and set it
// with plain loads and stores, which still catch overlaps seen in time but cost
// nothing on the hot path. TContOf<T, true> pools give each thread a cache of
// its own: a thread reuses what it freed without touching the pool, and the
// pool's mutex is taken once per 64 elements, for whole chains.
//
// Nothing outside the process reads these records; the fields stay public
// because the older layers' code walks the free list and counts directly.
#pragma once

#include "km_t/TContLabel.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <vector>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KM_TCONT_STRICT_HAZARD 1
#else
#define KM_TCONT_STRICT_HAZARD 0
#endif

// One thread's cache for one thread-safe pool; elements in it count as free.
// Its runs are intrusive lists through the elements' first 8 bytes (the
// pool's own link), so moving a run to or from the pool is a splice. The alloc
// run is what the thread hands out next, newest free first; kKeep full run of
// kChain elements is kept back before anything goes to the pool, so a thread
// that frees what it took keeps working in memory it already holds. At most
// two batches of 64 stay with a thread, so little memory idles in caches.
// The counts are atomic only because GetNumUsed reads them from other threads.
struct TContThreadCache
{
  static constexpr int32_t kBatch = 64;  // AllocBlock64 / FreeBlock64
  static constexpr int32_t kChain = 64; // elements moved per pool visit
  static constexpr int32_t kKeep = 1;

  struct Run
  {
    void* head;
    void* tail;
  };

  void* allocHead = nullptr;
  void* allocTail = nullptr;
  std::atomic<int32_t> allocCount{0};
  Run freed[kKeep] = {};
  int32_t freedRuns = 0;
  std::atomic<int32_t> freedCount{0}; // freedRuns * kChain
};

template <typename T, bool ThreadSafe = false>
class TContOf;

class TCont
{
public:
  static constexpr uint32_t kBlockElems = 256;
  static constexpr int kNameSize = 256;

  TCont();
  virtual ~TCont();
  TCont(const TCont&) = delete;
  TCont& operator=(const TCont&) = delete;

  // The pool of T, made on first use; null once it has been destroyed at exit.
  template <typename T, bool ThreadSafe = false>
  static TContOf<T, ThreadSafe>* Instance();

  // Frees every block when no element is in use and returns 0; -1 otherwise.
  // The base pool has no blocks of its own.
  virtual int32_t Clear() { return 0; }

  // Marks the pool busy; reports (once per overlap) when it already was.
  void BeginModify()
  {
#if KM_TCONT_STRICT_HAZARD
    if (mBusy.exchange(1, std::memory_order_acquire) != 0) ReportHazard();
#else
    if (mBusy.load(std::memory_order_relaxed) != 0) ReportHazard();
    mBusy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }
  void EndModify() { mBusy.store(0, std::memory_order_release); }

  uint32_t GetNumUsed();
  void RegisterCache(TContThreadCache* cache);
  void UnregisterCache(TContThreadCache* cache);
  // The name the database layers register their own per-thread batches by.
  void RegisterBlock(TContThreadCache* cache) { RegisterCache(cache); }

  // Batch moves between the free list and a cache; the caller holds
  // mFreeListMutex and, for AllocBlock64, has made sure 64 are free.
  void AllocBlock64(void** out);
  void FreeBlock64(void* const* in);

  // The shut-down sweep over every pool, in construction order.
  static void FreeAllPools();
  // A snapshot of the registered pools, in construction order.
  static std::vector<TCont*> GetPools();

  // Free-list primitives; callers hold the busy flag or mFreeListMutex.
  void* PopFree()
  {
    void* element = mFreeHead;
    if (!element) return nullptr;
    std::memcpy(&mFreeHead, element, sizeof(void*));
    --mFreeCount;
    return element;
  }
  void PushFree(void* element)
  {
    std::memcpy(element, &mFreeHead, sizeof(void*));
    mFreeHead = element;
    ++mFreeCount;
  }

  uint32_t mElemSize = 0;
  char mName[kNameSize] = {};
  std::vector<void*> mBlocks;
  void* mFreeHead = nullptr;
  uint32_t mFreeCount = 0; // the free list plus the parked runs below
  uint32_t mTotalCount = 0;
  std::mutex mFreeListMutex;
  std::atomic<uint8_t> mBusy{0};
  std::list<TContThreadCache*> mCaches;
  std::mutex mCacheListMutex;
  uint8_t mDestroyed = 0;

protected:
  // A full run of kChain free elements that a thread gave back, parked whole
  // so the next thread that needs elements takes it without walking it.
  using Run = TContThreadCache::Run;

  void SetName(const char* name);
  void ReportHazard();
  // Links a fresh block of 256 elements in front of the free list.
  void LinkBlock(void* block);
  // freeCount plus every cache's count, under mCacheListMutex.
  uint32_t CountFree();
  void ResetCaches();

  // Thread-cache traffic of thread-safe pools; the caller holds mFreeListMutex.
  // TakeRun fills an empty alloc run (from a parked run, else from the free
  // list, which must not be empty); GiveBack puts runs back on the pool.
  void TakeRun(TContThreadCache& cache);
  void ParkRun(void* head, void* tail);
  void SpliceFree(void* head, void* tail, uint32_t count);
  void FlushCache(TContThreadCache& cache);
  // Puts parked runs back on the free list (AllocBlock64 and Clear need it).
  void UnparkAll();

  std::vector<Run> mRuns;
};

// The pool of one element type. Elements of trivially destructible types live
// in zero-filled raw blocks; others in constructed arrays whose destructors
// run when the pool is cleared, free ones included: such a type keeps a field
// without a destructor in its first 8 bytes, where the free-list link goes.
// Alloc hands out the element as it was freed.
template <typename T, bool ThreadSafe>
class TContOf final : public TCont
{
  static_assert(sizeof(T) >= sizeof(void*), "a free element holds the free-list link in its first 8 bytes");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the default allocator");
  static constexpr bool kRaw = std::is_trivially_destructible_v<T>;

public:
  TContOf()
  {
    mElemSize = sizeof(T);
    SetName(TContLabel<T>::kName ? TContLabel<T>::kName : typeid(T).name());
  }
  ~TContOf() override
  {
    sDestroyed = true;
    // A pool whose elements are all back frees its blocks here too, so a
    // process that never runs the sweep leaves nothing behind; blocks with
    // elements in use stay, for code that still holds them during exit.
    Clear();
  }

  static TContOf* Get()
  {
    if (sDestroyed) return nullptr;
    static TContOf sPool;
    return sDestroyed ? nullptr : &sPool;
  }

  void* AddBlock()
  {
    void* block;
    if constexpr (kRaw) {
      block = ::operator new(sizeof(T) * kBlockElems);
      __builtin_memset(block, 0, sizeof(T) * kBlockElems);
    } else {
      block = new T[kBlockElems];
    }
    try {
      mBlocks.push_back(block);
    } catch (...) {
      FreeBlock(block);
      throw;
    }
    LinkBlock(block);
    return block;
  }

  T* Alloc()
  {
    if constexpr (ThreadSafe) {
      TContThreadCache& cache = ThreadCache();
      void* element = cache.allocHead;
      if (__builtin_expect(element == nullptr, 0)) element = Refill(cache);
      std::memcpy(&cache.allocHead, element, sizeof(void*));
      cache.allocCount.store(cache.allocCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      return static_cast<T*>(element);
    } else {
      BeginModify();
      if (__builtin_expect(mFreeCount == 0, 0)) AddBlockModifying();
      void* element = PopFree();
      EndModify();
      return static_cast<T*>(element);
    }
  }

  void Free(T* element)
  {
    if (!element) return;
    if constexpr (ThreadSafe) {
      TContThreadCache& cache = ThreadCache();
      int32_t n = cache.allocCount.load(std::memory_order_relaxed);
      if (__builtin_expect(n == TContThreadCache::kChain, 0)) {
        Spill(cache);
        n = 0;
      }
      std::memcpy(static_cast<void*>(element), &cache.allocHead, sizeof(void*));
      if (n == 0) cache.allocTail = element;
      cache.allocHead = element;
      cache.allocCount.store(n + 1, std::memory_order_relaxed);
    } else {
      BeginModify();
      PushFree(element);
      EndModify();
    }
  }

  int32_t Clear() override
  {
    if constexpr (ThreadSafe) {
      std::lock_guard lock(mFreeListMutex);
      return ClearLocked();
    } else {
      BeginModify();
      const int32_t result = ClearLocked();
      EndModify();
      return result;
    }
  }

private:
  static inline constinit bool sDestroyed = false;

  static void FreeBlock(void* block)
  {
    if constexpr (kRaw)
      ::operator delete(block);
    else
      delete[] static_cast<T*>(block);
  }

  __attribute__((noinline)) void AddBlockModifying()
  {
    try {
      AddBlock();
    } catch (...) {
      EndModify();
      throw;
    }
  }

  // The alloc run is empty: reuse a run the thread kept back, else take a run
  // from the pool, growing it by a block when nothing is free.
  __attribute__((noinline)) void* Refill(TContThreadCache& cache)
  {
    if (cache.freedRuns > 0) {
      const Run run = cache.freed[--cache.freedRuns];
      cache.freedCount.store(cache.freedRuns * TContThreadCache::kChain, std::memory_order_relaxed);
      cache.allocHead = run.head;
      cache.allocTail = run.tail;
      cache.allocCount.store(TContThreadCache::kChain, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(mFreeListMutex);
      if (mRuns.empty() && mFreeCount == 0) AddBlock();
      TakeRun(cache);
    }
    return cache.allocHead;
  }

  // The alloc run is full: it is kept back, and when the thread already keeps
  // as many as it may, the oldest kept run goes to the pool whole.
  __attribute__((noinline)) void Spill(TContThreadCache& cache)
  {
    if (cache.freedRuns == TContThreadCache::kKeep) {
      const Run oldest = cache.freed[0];
      for (int32_t i = 1; i < TContThreadCache::kKeep; ++i) cache.freed[i - 1] = cache.freed[i];
      --cache.freedRuns;
      std::lock_guard lock(mFreeListMutex);
      ParkRun(oldest.head, oldest.tail);
    }
    cache.freed[cache.freedRuns++] = {cache.allocHead, cache.allocTail};
    cache.freedCount.store(cache.freedRuns * TContThreadCache::kChain, std::memory_order_relaxed);
    cache.allocHead = cache.allocTail = nullptr;
    cache.allocCount.store(0, std::memory_order_relaxed);
  }

  int32_t ClearLocked()
  {
    if (GetNumUsed() != 0) return -1;
    for (void* block : mBlocks) FreeBlock(block);
    mBlocks.clear();
    mRuns.clear();
    mFreeHead = nullptr;
    mFreeCount = mTotalCount = 0;
    ResetCaches();
    return 0;
  }

  // The calling thread's cache, registered on first use and flushed back to
  // the free list when the thread exits.
  struct CacheHolder
  {
    TContThreadCache mCache;
    TContOf* mPool = nullptr;
    ~CacheHolder()
    {
      if (!mPool || sDestroyed) return;
      {
        std::lock_guard lock(mPool->mFreeListMutex);
        mPool->FlushCache(mCache);
      }
      mPool->UnregisterCache(&mCache);
    }
  };

  TContThreadCache& ThreadCache()
  {
    static thread_local CacheHolder sHolder;
    if (__builtin_expect(!sHolder.mPool, 0)) {
      sHolder.mPool = this;
      RegisterCache(&sHolder.mCache);
    }
    return sHolder.mCache;
  }
};

template <typename T, bool ThreadSafe>
TContOf<T, ThreadSafe>* TCont::Instance()
{
  return TContOf<T, ThreadSafe>::Get();
}

// The pooled singly linked chain node of the older layers: the value, then
// the next node. One pool per node type.
template <typename T>
struct _TSimpleChain_
{
  T value;
  _TSimpleChain_* next;

  // Hands every node of the chain back to its pool and empties the head;
  // once the pool is gone the nodes are left as they are.
  static void FreeChain(_TSimpleChain_*& head)
  {
    auto* pool = TCont::Instance<_TSimpleChain_>();
    if (!pool) return;
    while (head) {
      _TSimpleChain_* next = head->next;
      pool->Free(head);
      head = next;
    }
  }

  // Copies the first max values into out: their number, or max itself when
  // max is below 1 (nothing copied then).
  static int32_t ToArray(const _TSimpleChain_* head, T* out, int32_t max)
  {
    if (max < 1) return max;
    int32_t n = 0;
    for (; head && n < max; head = head->next) out[n++] = head->value;
    return n;
  }
};
