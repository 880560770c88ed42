#include "TCont.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
