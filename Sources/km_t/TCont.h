// TCont: the typed element-block pools of the older engine layers. Every
// fixed-size record type that is created and dropped often (chain nodes,
// timers, string-handle buffers, physics and renderer records) takes its
// records from the one pool of its type, TCont::Instance<T>(): blocks of 256
// elements, an intrusive free list through each free element's first 8 bytes,
// blocks given back only when the whole pool is cleared. Pools register in a
// process-wide list that the application sweeps once at shut-down
// (TCont::FreeAllPools). Diagnostics go to gLog (TLogStream.h).
//
// Single-threaded pools only detect overlapping use (busy flag, atomic
// exchange, hazard message); TContOf<T, true> pools lock their free list and
// give each thread a cache of 64 elements.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <vector>

// One thread's cache for one thread-safe pool; elements in it count as free.
struct TContThreadCache
{
  static constexpr int32_t kBatch = 64;
  void* alloc[kBatch];
  std::atomic<int32_t> allocCount{0};
  void* freed[kBatch];
  std::atomic<int32_t> freedCount{0};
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
  void BeginModify();
  void EndModify() { mBusy.store(0, std::memory_order_release); }

  uint32_t GetNumUsed();
  void RegisterCache(TContThreadCache* cache);
  void UnregisterCache(TContThreadCache* cache);

  // Batch moves between the free list and a cache; the caller holds
  // mFreeListMutex and, for AllocBlock64, has made sure 64 are free.
  void AllocBlock64(void** out);
  void FreeBlock64(void* const* in);

  // The shut-down sweep over every pool, in construction order.
  static void FreeAllPools();

  // Free-list primitives; callers hold the busy flag or mFreeListMutex.
  void* PopFree();
  void PushFree(void* element);

  uint32_t mElemSize = 0;
  char mName[kNameSize] = {};
  std::vector<void*> mBlocks;
  void* mFreeHead = nullptr;
  uint32_t mFreeCount = 0;
  uint32_t mTotalCount = 0;
  std::mutex mFreeListMutex;
  std::atomic<uint8_t> mBusy{0};
  std::list<TContThreadCache*> mCaches;
  std::mutex mCacheListMutex;
  uint8_t mDestroyed = 0;

protected:
  void SetName(const char* name);
  // Links a fresh block of 256 elements in front of the free list.
  void LinkBlock(void* block);
  // freeCount plus every cache's count, under mCacheListMutex.
  uint32_t CountFree();
  void ResetCaches();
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
    SetName(typeid(T).name());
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
      int32_t n = cache.allocCount.load(std::memory_order_relaxed);
      if (n == 0) {
        std::lock_guard lock(mFreeListMutex);
        while (mFreeCount < TContThreadCache::kBatch) AddBlock();
        AllocBlock64(cache.alloc);
        n = TContThreadCache::kBatch;
      }
      --n;
      cache.allocCount.store(n, std::memory_order_relaxed);
      return static_cast<T*>(cache.alloc[n]);
    } else {
      BeginModify();
      try {
        if (mFreeCount == 0) AddBlock();
      } catch (...) {
        EndModify();
        throw;
      }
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
      int32_t n = cache.freedCount.load(std::memory_order_relaxed);
      cache.freed[n++] = element;
      if (n == TContThreadCache::kBatch) {
        std::lock_guard lock(mFreeListMutex);
        FreeBlock64(cache.freed);
        n = 0;
      }
      cache.freedCount.store(n, std::memory_order_relaxed);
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

  int32_t ClearLocked()
  {
    if (GetNumUsed() != 0) return -1;
    for (void* block : mBlocks) FreeBlock(block);
    mBlocks.clear();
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
        const int32_t a = mCache.allocCount.load(std::memory_order_relaxed);
        const int32_t f = mCache.freedCount.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < a; ++i) mPool->PushFree(mCache.alloc[i]);
        for (int32_t i = 0; i < f; ++i) mPool->PushFree(mCache.freed[i]);
        mCache.allocCount.store(0, std::memory_order_relaxed);
        mCache.freedCount.store(0, std::memory_order_relaxed);
      }
      mPool->UnregisterCache(&mCache);
    }
  };

  TContThreadCache& ThreadCache()
  {
    static thread_local CacheHolder sHolder;
    if (!sHolder.mPool) {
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
};
