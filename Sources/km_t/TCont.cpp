/*
 * Holds the untyped half of the pools: chains of free elements pass between a pool's free list,
 * its parked runs and the threads' caches, and a process-wide list lets the shut-down sweep reach
 * the pools. Links sit in the free elements themselves, so a chain moves by rewriting its tail
 * link and the head. Clear holds mFreeListMutex while counting takes mCacheListMutex, so code that
 * needs both must take them in that order.
 */
#include "TCont.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "TLogStream.h"
#include "TmpStr.h"

namespace {

// The process-wide pool list, in construction order. Held through a pointer
// that is never freed, so pools destroyed late at exit still find it.
struct PoolList
{
  std::mutex mMutex;
  std::vector<TCont*> mPools;
};

PoolList& Pools()
{
  static PoolList* sList = new PoolList;
  return *sList;
}

} // namespace

TCont::TCont()
{
  PoolList& list = Pools();
  std::lock_guard lock(list.mMutex);
  list.mPools.push_back(this);
}

TCont::~TCont()
{
  mDestroyed = 1;
  // Leave the list too, so that a sweep after exit has begun cannot reach a
  // destroyed pool.
  PoolList& list = Pools();
  std::lock_guard lock(list.mMutex);
  list.mPools.erase(std::remove(list.mPools.begin(), list.mPools.end(), this), list.mPools.end());
}

void TCont::SetName(const char* name)
{
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  const char* text = status == 0 && readable ? readable : name;
  std::strncpy(mName, text, kNameSize - 1);
  mName[kNameSize - 1] = 0;
  std::free(readable);
}

void TCont::ReportHazard()
{
  gLog.SetAttr(KM_ATTR_RED);
  gLog << "Hazard detected when multiple threads tried to modify type record for " << mName << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
}

// Chains the elements in address order, 0 to 255, and gives the last one the old free head, so the
// new block is handed out first. mElemSize must be set before this runs.
void TCont::LinkBlock(void* block)
{
  auto* bytes = static_cast<char*>(block);
  for (uint32_t i = 0; i + 1 < kBlockElems; ++i) {
    void* next = bytes + size_t(i + 1) * mElemSize;
    std::memcpy(bytes + size_t(i) * mElemSize, &next, sizeof(void*));
  }
  std::memcpy(bytes + size_t(kBlockElems - 1) * mElemSize, &mFreeHead, sizeof(void*));
  mFreeHead = block;
  mFreeCount += kBlockElems;
  mTotalCount += kBlockElems;
}

// With one block of 256, a thread that took a run of 64 and handed out 10 of it leaves 192 in
// mFreeCount and 54 in its cache: 246 free, 10 in use.
uint32_t TCont::CountFree()
{
  std::lock_guard lock(mCacheListMutex);
  uint32_t free = mFreeCount;
  for (const TContThreadCache* cache : mCaches)
    free += uint32_t(cache->allocCount.load(std::memory_order_relaxed) +
                     cache->freedCount.load(std::memory_order_relaxed));
  return free;
}

uint32_t TCont::GetNumUsed() { return mTotalCount - CountFree(); }

// Runs once the blocks are gone, when cached pointers would dangle. Old entries in freed stay
// behind but are ignored, because freedRuns is 0.
void TCont::ResetCaches()
{
  std::lock_guard lock(mCacheListMutex);
  for (TContThreadCache* cache : mCaches) {
    cache->allocHead = cache->allocTail = nullptr;
    cache->allocCount.store(0, std::memory_order_relaxed);
    cache->freedRuns = 0;
    cache->freedCount.store(0, std::memory_order_relaxed);
  }
}

void TCont::RegisterCache(TContThreadCache* cache)
{
  std::lock_guard lock(mCacheListMutex);
  mCaches.push_back(cache);
}

void TCont::UnregisterCache(TContThreadCache* cache)
{
  std::lock_guard lock(mCacheListMutex);
  mCaches.remove(cache);
}

void TCont::AllocBlock64(void** out)
{
  for (int32_t i = 0; i < TContThreadCache::kBatch; ++i) {
    // An empty free list can still leave elements in parked runs, which PopFree does not see.
    if (!mFreeHead) UnparkAll();
    out[i] = PopFree();
  }
}

void TCont::FreeBlock64(void* const* in)
{
  for (int32_t i = 0; i < TContThreadCache::kBatch; ++i) PushFree(in[i]);
}

void TCont::SpliceFree(void* head, void* tail, uint32_t count)
{
  std::memcpy(tail, &mFreeHead, sizeof(void*));
  mFreeHead = head;
  mFreeCount += count;
}

void TCont::ParkRun(void* head, void* tail)
{
  try {
    mRuns.push_back({head, tail});
    // Counted only after push_back has succeeded; on bad_alloc SpliceFree does the counting, so
    // the run is added once either way.
    mFreeCount += TContThreadCache::kChain;
  } catch (const std::bad_alloc&) {
    // No room to park it whole: it joins the free list instead.
    SpliceFree(head, tail, TContThreadCache::kChain);
  }
}

// mFreeCount stays as it is, since it already includes the parked runs.
void TCont::UnparkAll()
{
  for (const Run& run : mRuns) {
    std::memcpy(run.tail, &mFreeHead, sizeof(void*));
    mFreeHead = run.head;
  }
  mRuns.clear();
}

void TCont::TakeRun(TContThreadCache& cache)
{
  void* const null = nullptr;
  if (!mRuns.empty()) {
    const Run run = mRuns.back();
    mRuns.pop_back();
    mFreeCount -= TContThreadCache::kChain;
    cache.allocHead = run.head;
    cache.allocTail = run.tail;
    cache.allocCount.store(TContThreadCache::kChain, std::memory_order_relaxed);
    return;
  }
  // Cut up to one run off the front of the free list.
  void* head = mFreeHead;
  void* tail = head;
  int32_t n = 1;
  void* next;
  std::memcpy(&next, tail, sizeof(void*));
  while (next && n < TContThreadCache::kChain) {
    tail = next;
    ++n;
    std::memcpy(&next, tail, sizeof(void*));
  }
  // Alloc recognises a used-up run by a null allocHead, so the cut run must end in null instead of
  // leading on into the pool's list.
  std::memcpy(tail, &null, sizeof(void*));
  mFreeHead = next;
  mFreeCount -= uint32_t(n);
  cache.allocHead = head;
  cache.allocTail = tail;
  cache.allocCount.store(n, std::memory_order_relaxed);
}

void TCont::FlushCache(TContThreadCache& cache)
{
  const int32_t a = cache.allocCount.load(std::memory_order_relaxed);
  if (a > 0) SpliceFree(cache.allocHead, cache.allocTail, uint32_t(a));
  for (int32_t i = 0; i < cache.freedRuns; ++i)
    SpliceFree(cache.freed[i].head, cache.freed[i].tail, TContThreadCache::kChain);
  cache.freedRuns = 0;
  cache.allocHead = cache.allocTail = nullptr;
  // The cache stays registered until UnregisterCache, so zero counts keep CountFree from adding
  // the spliced elements a second time.
  cache.allocCount.store(0, std::memory_order_relaxed);
  cache.freedCount.store(0, std::memory_order_relaxed);
}

std::vector<TCont*> TCont::GetPools()
{
  PoolList& list = Pools();
  std::lock_guard lock(list.mMutex);
  return list.mPools;
}

void TCont::FreeAllPools()
{
  gLog << "Freeing all TCont element blocks...\n";
  PoolList& list = Pools();
  std::vector<TCont*> pools;
  {
    // Clear can run element destructors, and one that creates a pool would lock this mutex again,
    // so the sweep works on a copy.
    std::lock_guard lock(list.mMutex);
    pools = list.mPools;
  }
  for (TCont* pool : pools) {
    if (pool->CountFree() != pool->mTotalCount) {
      gLog.SetAttr(KM_ATTR_YELLOW);
      gLog << pool->mName << ": " << pool->GetNumUsed() << " elements were not freed. Blocks won't be freed.\n";
      gLog.SetAttr(KM_ATTR_GREY);
    } else {
      pool->Clear();
    }
  }
}
