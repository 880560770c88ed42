#include "TCont.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KmTestLog.h"

namespace {

size_t Count(const std::string& text, const std::string& needle)
{
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct PoolRec
{
  uint64_t a;
  uint64_t b;
};

TEST(TCont, FirstAllocAddsABlockAndFreeListIsLifo)
{
  auto* pool = TCont::Instance<PoolRec>();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, TCont::Instance<PoolRec>());
  EXPECT_EQ(pool->mElemSize, sizeof(PoolRec));
  EXPECT_NE(std::string(pool->mName).find("PoolRec"), std::string::npos);

  PoolRec* first = pool->Alloc();
  EXPECT_EQ(pool->mTotalCount, 256u);
  EXPECT_EQ(pool->mFreeCount, 255u);
  ASSERT_EQ(pool->mBlocks.size(), 1u);
  EXPECT_EQ(static_cast<void*>(first), pool->mBlocks[0]);
  EXPECT_EQ(first->b, 0u); // never-used elements are zero

  PoolRec* second = pool->Alloc();
  EXPECT_EQ(second, first + 1); // new blocks are handed out in address order
  pool->Free(second);
  EXPECT_EQ(pool->Alloc(), second);
  EXPECT_EQ(pool->GetNumUsed(), 2u);

  // Clear with elements in use changes nothing.
  EXPECT_EQ(pool->Clear(), -1);
  EXPECT_EQ(pool->mBlocks.size(), 1u);
  pool->Free(first);
  pool->Free(second);
  EXPECT_EQ(pool->Clear(), 0);
  EXPECT_EQ(pool->mTotalCount, 0u);
  EXPECT_TRUE(pool->mBlocks.empty());
}

TEST(TCont, BlocksGrowBy256)
{
  auto* pool = TCont::Instance<PoolRec>();
  std::vector<PoolRec*> held;
  for (int i = 0; i < 300; ++i) held.push_back(pool->Alloc());
  EXPECT_EQ(pool->mTotalCount, 512u);
  EXPECT_EQ(pool->GetNumUsed(), 300u);
  for (PoolRec* p : held) pool->Free(p);
  EXPECT_EQ(pool->Clear(), 0);
}

TEST(TCont, NestedModificationReportsAHazardOnce)
{
  kmtest::GLogCapture log;
  auto* pool = TCont::Instance<PoolRec>();
  pool->BeginModify();
  PoolRec* p = pool->Alloc(); // busy already set: reported, then proceeds
  EXPECT_NE(p, nullptr);
  pool->EndModify();
  pool->Free(p);
  EXPECT_EQ(Count(log.Text(), "Hazard detected when multiple threads tried to modify type record for "), 1u);
  EXPECT_NE(log.Text().find(pool->mName), std::string::npos);
  EXPECT_EQ(pool->Clear(), 0);
}

struct LeakRec
{
  uint64_t a;
};

TEST(TCont, SweepReportsPoolsWithUsedElementsAndClearsTheRest)
{
  auto* leaky = TCont::Instance<LeakRec>();
  auto* clean = TCont::Instance<PoolRec>();
  LeakRec* held = leaky->Alloc();
  clean->Free(clean->Alloc());
  ASSERT_EQ(clean->mTotalCount, 256u);
  {
    kmtest::GLogCapture log;
    TCont::FreeAllPools();
    EXPECT_EQ(log.Text().rfind("Freeing all TCont element blocks...\n", 0), 0u);
    const std::string line = std::string(leaky->mName) + ": 1 elements were not freed. Blocks won't be freed.\n";
    EXPECT_EQ(Count(log.Text(), line), 1u);
    EXPECT_EQ(Count(log.Text(), std::string(clean->mName) + ":"), 0u);
  }
  EXPECT_EQ(leaky->mTotalCount, 256u);
  EXPECT_EQ(clean->mTotalCount, 0u);
  leaky->Free(held);
  EXPECT_EQ(leaky->Clear(), 0);
}

struct CountedRec
{
  uint64_t link; // the free-list link lands here
  int* counter = nullptr;
  ~CountedRec()
  {
    if (counter) ++*counter;
  }
};

TEST(TCont, ClearRunsElementDestructors)
{
  auto* pool = TCont::Instance<CountedRec>();
  int destroyed = 0;
  CountedRec* r = pool->Alloc();
  r->counter = &destroyed;
  pool->Free(r);
  EXPECT_EQ(pool->Clear(), 0);
  EXPECT_EQ(destroyed, 1);
}

struct SharedRec
{
  uint64_t a[2];
};

TEST(TCont, ThreadSafePoolCachesCountAsFree)
{
  auto* pool = TCont::Instance<SharedRec, true>();
  SharedRec* mine = pool->Alloc();
  EXPECT_EQ(pool->mTotalCount, 256u);
  EXPECT_EQ(pool->GetNumUsed(), 1u); // the other 63 of the batch sit in the cache

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([pool] {
      std::vector<SharedRec*> held;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) held.push_back(pool->Alloc());
        for (SharedRec* p : held) pool->Free(p);
        held.clear();
      }
      // Thread exit flushes this thread's cache back to the free list.
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pool->GetNumUsed(), 1u);
  EXPECT_EQ(pool->mCaches.size(), 1u); // only this thread's cache is still registered
  EXPECT_EQ(pool->Clear(), -1);
  pool->Free(mine);
  EXPECT_EQ(pool->GetNumUsed(), 0u);
  EXPECT_EQ(pool->Clear(), 0);
}

struct CrossRec
{
  uint64_t link;
  uint64_t owner;
  uint64_t seq;
};

// Records taken on one thread and dropped on another, many more than any
// thread keeps: no record is handed out twice while live, and every one is
// back (and reusable without a new block) once the threads are gone.
TEST(TCont, ThreadSafePoolTakesFreesFromOtherThreads)
{
  auto* pool = TCont::Instance<CrossRec, true>();
  constexpr int kThreads = 4;
  constexpr int kPerRound = 1500;
  constexpr int kRounds = 6;
  std::vector<std::vector<CrossRec*>> handoff(kThreads);
  std::mutex handoffMutex;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<CrossRec*> mine;
        for (int i = 0; i < kPerRound; ++i) {
          CrossRec* r = pool->Alloc();
          r->owner = uint64_t(t + 1);
          r->seq = uint64_t(round * kPerRound + i);
          mine.push_back(r);
        }
        for (int i = 0; i < kPerRound; ++i)
          if (mine[size_t(i)]->owner != uint64_t(t + 1) || mine[size_t(i)]->seq != uint64_t(round * kPerRound + i))
            ++bad[size_t(t)];
        // Hand this batch to the next thread and free whatever was handed here.
        std::vector<CrossRec*> theirs;
        {
          std::lock_guard lock(handoffMutex);
          theirs.swap(handoff[size_t(t)]);
          auto& next = handoff[size_t((t + 1) % kThreads)];
          next.insert(next.end(), mine.begin(), mine.end());
        }
        for (CrossRec* r : theirs) pool->Free(r);
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
  for (auto& left : handoff)
    for (CrossRec* r : left) pool->Free(r);
  EXPECT_EQ(pool->GetNumUsed(), 0u);
  EXPECT_EQ(pool->mCaches.size(), 1u); // this thread's, from the frees just above

  const uint32_t total = pool->mTotalCount;
  std::vector<CrossRec*> all;
  for (uint32_t i = 0; i < total; ++i) all.push_back(pool->Alloc());
  EXPECT_EQ(pool->mTotalCount, total); // every free record came back
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(pool->Clear(), -1);
  for (CrossRec* r : all) pool->Free(r);
  EXPECT_EQ(pool->Clear(), 0);
  EXPECT_EQ(pool->mTotalCount, 0u);
}

struct BatchRec
{
  uint64_t a[2];
};

// A thread takes and gives back whole batches of 64: one allocation takes a batch
// from the pool, and the thread keeps at most its alloc batch and one full batch.
TEST(TCont, ThreadCachesMoveBatchesOf64)
{
  auto* pool = TCont::Instance<BatchRec, true>();
  std::thread([&] {
    BatchRec* first = pool->Alloc();
    EXPECT_EQ(pool->mTotalCount, 256u);
    EXPECT_EQ(pool->mFreeCount, 256u - 64u);
    std::vector<BatchRec*> held{first};
    for (int i = 1; i < 256; ++i) held.push_back(pool->Alloc());
    EXPECT_EQ(pool->mFreeCount, 0u);
    for (BatchRec* r : held) pool->Free(r);
    // 64 in the alloc batch, 64 kept back, the other two batches back in the pool.
    EXPECT_EQ(pool->mFreeCount, 128u);
    EXPECT_EQ(pool->GetNumUsed(), 0u);
  }).join();
  EXPECT_EQ(pool->mFreeCount, pool->mTotalCount);
}

struct ExitCacheRec
{
  uint64_t a[3];
};

// A thread that ends with records in its cache, parked runs in the pool and
// records still in use: its cache leaves the list, its free records count as
// free, the used ones stay used, and the pool can be cleared once they return.
TEST(TCont, ThreadExitFlushesItsCache)
{
  auto* pool = TCont::Instance<ExitCacheRec, true>();
  std::vector<ExitCacheRec*> kept;
  std::thread([&] {
    std::vector<ExitCacheRec*> held;
    for (int i = 0; i < 3000; ++i) held.push_back(pool->Alloc());
    for (size_t i = 0; i < held.size(); ++i) {
      if (i % 100 == 0)
        kept.push_back(held[i]);
      else
        pool->Free(held[i]);
    }
    EXPECT_EQ(pool->GetNumUsed(), uint32_t(kept.size()));
    EXPECT_EQ(pool->mCaches.size(), 1u);
  }).join();
  EXPECT_TRUE(pool->mCaches.empty());
  EXPECT_EQ(pool->GetNumUsed(), uint32_t(kept.size()));
  EXPECT_EQ(pool->mFreeCount + kept.size(), pool->mTotalCount);
  {
    kmtest::GLogCapture log;
    TCont::FreeAllPools();
    EXPECT_EQ(Count(log.Text(), std::string(pool->mName) + ": 30 elements were not freed. Blocks won't be freed.\n"),
              1u);
  }
  // The batch moves of the older layers' own caches still see every free one.
  std::lock_guard lock(pool->mFreeListMutex);
  void* batch[TContThreadCache::kBatch];
  pool->AllocBlock64(batch);
  EXPECT_EQ(pool->mFreeCount + kept.size() + TContThreadCache::kBatch, pool->mTotalCount);
  pool->FreeBlock64(batch);
  for (ExitCacheRec* r : kept) pool->PushFree(r);
  EXPECT_EQ(pool->mFreeCount, pool->mTotalCount);
}

// The busy flag catches a second thread modifying a single-threaded pool
// while the first is inside a modification, in every build.
TEST(TCont, HazardFromASecondThreadIsReported)
{
  kmtest::GLogCapture log;
  auto* pool = TCont::Instance<PoolRec>();
  pool->BeginModify();
  PoolRec* p = nullptr;
  std::thread([&] { p = pool->Alloc(); }).join();
  pool->EndModify();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Count(log.Text(), std::string("Hazard detected when multiple threads tried to modify type record for ") +
                                pool->mName + "\n"),
            1u);
  pool->Free(p);
  EXPECT_EQ(pool->Clear(), 0);
}

TEST(TCont, SimpleChainGoesBackToItsPool)
{
  using Node = _TSimpleChain_<int>;
  auto* pool = TCont::Instance<Node>();
  Node* head = nullptr;
  for (int i = 0; i < 5; ++i) {
    Node* n = pool->Alloc();
    n->value = i;
    n->next = head;
    head = n;
  }
  EXPECT_EQ(pool->GetNumUsed(), 5u);
  Node::FreeChain(head);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(pool->GetNumUsed(), 0u);
  EXPECT_EQ(pool->Clear(), 0);
}

struct ExitRec
{
  uint64_t a;
};

void CheckDestroyedAtExit()
{
  // Runs after the pool's destructor: registered before the pool was made.
  std::_Exit(TCont::Instance<ExitRec>() == nullptr ? 3 : 4);
}

TEST(TContDeathTest, InstanceIsNullOnceThePoolIsDestroyed)
{
  EXPECT_EXIT(
    {
      std::atexit(&CheckDestroyedAtExit);
      auto* pool = TCont::Instance<ExitRec>();
      pool->Free(pool->Alloc());
      std::exit(0);
    },
    ::testing::ExitedWithCode(3), "");
}

} // namespace
