#include "TSizedAllocator.h"

#include "KmTestLog.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(TSizedAllocator, HomeSlots)
{
  const std::pair<int32_t, int32_t> cases[] = {{8, 120}, {16, 37}, {24, 157}, {32, 74}, {64, 148}, {1048576, 80}};
  for (const auto& [size, slot] : cases) EXPECT_EQ(TSizedAllocator::HashSlot(size), slot) << size;
  // Negative and overflowing sizes still hash inside the table.
  for (int32_t s : {-1, -4096, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}) {
    const int32_t slot = TSizedAllocator::HashSlot(s);
    EXPECT_GE(slot, 0);
    EXPECT_LT(slot, 256);
  }
}

TEST(TSizedAllocator, PrimesPlaceAllTestSizesApart)
{
  kmtest::GLogCapture log;
  EXPECT_EQ(TSizedAllocator::DebugTestSizedElmManHashFunc(kMiB, 0, 47, 53), 0u);
  EXPECT_EQ(log.Text(), "");
  TSizedAllocator::DebugTestSizedElmManHashFunc(kMiB, 1, 47, 53);
  EXPECT_EQ(log.Text(), "TSizedAllocator::DebugTestSizedElmManHashFunc: Size->hash[status]:  .. found 0 collisions "
                        "among 69 sizes within 256 HT slots with primes 47 and 53\n");
  log.Clear();
  // Zero factors send every size to slot 0; the verbose form lists each.
  const uint32_t collisions = TSizedAllocator::DebugTestSizedElmManHashFunc(64, 2, 0, 0);
  EXPECT_GT(collisions, 0u);
  EXPECT_NE(log.Text().find("8->"), std::string::npos);
  EXPECT_NE(log.Text().find("[COLLISION] "), std::string::npos);
  EXPECT_EQ(gLog.mAttr, KM_ATTR_GREY);
}

TEST(TSizedAllocator, ElementsComeInIndexOrderAndFreedOnesFirst)
{
  kmtest::GLogCapture log;
  TSizedAllocator alloc(kMiB);
  TSizedElmMan* man = alloc.GetSizedElmMan(48, true);
  ASSERT_NE(man, nullptr);
  EXPECT_EQ(man->elemsPerPage, 21845);
  EXPECT_EQ(alloc.mPageAllocator.GetNumPages(), 0u);
  EXPECT_EQ(man->AllocElm(), 0);
  EXPECT_EQ(alloc.mPageAllocator.GetNumPages(), 1u);
  EXPECT_EQ(man->AllocElm(), 1);
  man->FreeElm(0);
  EXPECT_EQ(man->AllocElm(), 0);
  EXPECT_EQ(man->freeCount, 0);

  for (int32_t i = 2; i <= 21845; ++i) ASSERT_EQ(man->AllocElm(), i);
  ASSERT_EQ(man->Pages().size(), 2u);
  EXPECT_EQ(man->GetElm(21845), man->Pages()[1].page);
  EXPECT_EQ(man->GetElm(21844), man->Pages()[0].page + 21844 * 48);
  std::memset(man->GetElm(21845), 0xEE, 48);
  EXPECT_EQ(alloc.GetSizedElmMan(48, false), man);
}

TEST(TSizedAllocator, LookupWithoutCreateAndInvalidSizes)
{
  kmtest::ProcessLogCapture plog;
  TSizedAllocator alloc(4096);
  EXPECT_EQ(alloc.GetSizedElmManIndex(100, false), -1);
  for (const TSizedElmMan& m : alloc.mSizedElmManHT) EXPECT_EQ(m.elemSize, 0);
  EXPECT_EQ(alloc.GetSizedElmManIndex(0, true), -1);
  EXPECT_EQ(alloc.GetSizedElmManIndex(-8, true), -1);
  // Too small for the free-list link, or larger than a page: refused, and
  // nothing is created.
  EXPECT_EQ(alloc.GetSizedElmManIndex(3, true), -1);
  EXPECT_EQ(alloc.GetSizedElmManIndex(4097, true), -1);
  EXPECT_TRUE(plog.Contains("cannot initialize new SizedElmMan for block size of 3 bytes"));
  for (const TSizedElmMan& m : alloc.mSizedElmManHT) EXPECT_EQ(m.elemSize, 0);
  EXPECT_GE(alloc.GetSizedElmManIndex(4, true), 0);
  EXPECT_GE(alloc.GetSizedElmManIndex(4096, true), 0);
}

TEST(TSizedAllocator, FullTableRefusesTheNextSize)
{
  kmtest::ProcessLogCapture plog;
  TSizedAllocator alloc(kMiB);
  for (int32_t s = 0; s < 256; ++s) ASSERT_GE(alloc.GetSizedElmManIndex(8 + 4 * s, true), 0) << s;
  // Existing sizes are still found once the table is full.
  EXPECT_GE(alloc.GetSizedElmManIndex(8 + 4 * 17, false), 0);
  EXPECT_EQ(alloc.GetSizedElmManIndex(8 + 4 * 256, true), -1);
  EXPECT_TRUE(plog.Contains("TSizedAllocator::GetOrInitSizedElmMan: cannot initialize new SizedElmMan for block size "
                            "of 1032 bytes - all slots in TSizedAllocator taken"));
  const auto entries = plog.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().file, "Sources/km_t/TSizedAllocator");
}

TEST(TSizedAllocator, FreeingTrailingPagesShrinksTheEntryList)
{
  TSizedAllocator alloc(4096);
  TSizedElmMan* a = alloc.GetSizedElmMan(1024, true);
  TSizedElmMan* b = alloc.GetSizedElmMan(2048, true);
  for (int i = 0; i < 4; ++i) a->AllocElm(); // page entry 0
  for (int i = 0; i < 2; ++i) b->AllocElm(); // entry 1
  for (int i = 0; i < 4; ++i) a->AllocElm(); // entry 2
  for (int i = 0; i < 2; ++i) b->AllocElm(); // entry 3
  EXPECT_EQ(alloc.mPageAllocator.GetNumEntries(), 4u);
  {
    std::lock_guard lock(a->mutex);
    a->FreeAllPages();
  }
  // Entries 0 and 2 are holes now; 3 still holds b's page.
  EXPECT_EQ(alloc.mPageAllocator.GetNumEntries(), 4u);
  EXPECT_EQ(alloc.mPageAllocator.GetNumPages(), 2u);
  EXPECT_EQ(a->elemSize, 1024);
  EXPECT_EQ(a->freeHead, -1);
  {
    std::lock_guard lock(b->mutex);
    b->FreeAllPages();
  }
  EXPECT_EQ(alloc.mPageAllocator.GetNumEntries(), 0u);
  // A cleared manager starts again from index 0.
  EXPECT_EQ(a->AllocElm(), 0);
}

TEST(TSizedAllocator, PageSizeCannotChangeOncePagesExist)
{
  kmtest::ProcessLogCapture plog;
  TSizedAllocator alloc(4096);
  alloc.mPageAllocator.SetPageSize(8192); // no pages yet: accepted
  EXPECT_EQ(alloc.mPageAllocator.pageSize, 8192u);
  alloc.GetSizedElmMan(64, true)->AllocElm();
  alloc.mPageAllocator.SetPageSize(4096);
  alloc.mPageAllocator.SetPageSize(8192);
  EXPECT_EQ(alloc.mPageAllocator.pageSize, 8192u);
  EXPECT_TRUE(plog.Contains("TSizedAllocator::PageAllocator::Set: cannot re-set page size; page size is 8192 bytes, it "
                            "cannot be set to 4096 bytes"));
  EXPECT_TRUE(plog.Contains("TSizedAllocator::PageAllocator::Set: page size already set to 8192 bytes"));
}

TEST(TSizedAllocator, DestructorReportsReturnedPages)
{
  kmtest::GLogCapture log;
  {
    TSizedAllocator alloc(kMiB);
    TSizedElmMan* man = alloc.GetSizedElmMan(1000, true);
    for (int i = 0; i < 2100; ++i) man->AllocElm(); // three pages
    log.Clear();
  }
  const std::string& text = log.Text();
  EXPECT_NE(text.find("TSizedAllocator::mSizedElmManHT had 0 collisions with 1 sized elm managers within the 256 HT "
                      "slots\n"),
            std::string::npos);
  // Returning the last pages drops their entries, so the count is of what
  // is left in the entry list: none.
  EXPECT_NE(text.find("TSizedAllocator::~TSizedAllocator: All 0 pages (and maybe more at some point during execution) "
                      "in mPageAllocator with total size of 0 bytes were freed correctly\n"),
            std::string::npos);
  EXPECT_NE(text.find("TSizedAllocator::PageAllocator::~PageAllocator: All pages were allocated and deallocated"),
            std::string::npos);
  EXPECT_EQ(TSizedAllocator::PageAllocator::GetPagesAllocated(), TSizedAllocator::PageAllocator::GetPagesDeallocated());
}

TEST(TSizedAllocator, ManagersOfDifferentSizesGrowConcurrently)
{
  TSizedAllocator alloc(4096);
  constexpr int kThreads = 4, kElems = 3000;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TSizedElmMan* man = alloc.GetSizedElmMan(16 + 8 * t, true);
      std::vector<int32_t> ids;
      for (int i = 0; i < kElems; ++i) {
        const int32_t id = man->AllocElm();
        std::memset(man->GetElm(id), t + 1, static_cast<size_t>(man->elemSize));
        ids.push_back(id);
      }
      for (int32_t id : ids) {
        const auto* p = static_cast<const uint8_t*>(man->GetElm(id));
        for (int k = 0; k < man->elemSize; ++k) bad[t] += p[k] != t + 1;
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
}

// GetElm finds page and offset without dividing; it must agree with the
// division for every geometry, including one element per page and page
// lists that have grown (and moved) many times.
TEST(TSizedAllocator, ElementAddressesMatchPageAndOffset)
{
  struct Case
  {
    uint64_t pageSize;
    int32_t elemSize;
    int count;
  } const cases[] = {{4096, 4096, 40}, {4096, 48, 3000}, {4096, 4095, 40}, {kMiB, 48, 50000}, {1000, 7, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pageSize << "/" << c.elemSize);
    TSizedAllocator alloc(c.pageSize);
    TSizedElmMan* man = alloc.GetSizedElmMan(c.elemSize, true);
    ASSERT_NE(man, nullptr);
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(man->AllocElm(), i);
    const int32_t perPage = man->elemsPerPage;
    int wrong = 0;
    for (int32_t i = 0; i < c.count; ++i) {
      const uint8_t* expected =
        man->Pages()[size_t(i / perPage)].page + size_t(i % perPage) * size_t(c.elemSize);
      wrong += man->GetElm(i) != expected;
    }
    EXPECT_EQ(wrong, 0);
    std::lock_guard lock(man->mutex);
    man->FreeAllPages();
  }
}

// Several threads allocating and freeing through one manager while its page
// list grows: no element is handed out twice, and every one comes back.
TEST(TSizedAllocator, OneManagerSharedByThreads)
{
  kmtest::GLogCapture log;
  TSizedAllocator alloc(4096);
  TSizedElmMan* man = alloc.GetSizedElmMan(64, true); // 64 per page
  constexpr int kThreads = 4, kElems = 2000, kRounds = 3;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<int32_t> ids;
        for (int i = 0; i < kElems; ++i) {
          const int32_t id = man->AllocElm();
          std::memset(static_cast<uint8_t*>(man->GetElm(id)) + 4, t + 1, 60);
          ids.push_back(id);
        }
        for (int32_t id : ids) {
          const auto* p = static_cast<const uint8_t*>(man->GetElm(id));
          for (int k = 4; k < 64; ++k) bad[size_t(t)] += p[k] != t + 1;
          man->FreeElm(id);
        }
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << t;
  EXPECT_EQ(man->freeCount, man->numCreated);
  EXPECT_LE(man->numCreated, kThreads * kElems);
}

// A manager's lock leans towards the thread that has taken it many times in a
// row and is taken back by the next one. Threads that take two such locks in
// long runs (one after another, and at once), the second while holding the
// first, must never be inside either together.
TEST(TSizedAllocator, LockStaysExclusiveAsItPassesBetweenThreads)
{
  TSizedElmMan::Mutex outer, inner;
  constexpr int kThreads = 4, kRuns = 12, kRun = 20000; // runs long enough to lean every time
  std::atomic<int> insideOuter{0}, insideInner{0}, overlaps{0};
  int64_t outerCount = 0, innerCount = 0; // guarded by the locks alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(uint32_t(t) + 1);
      for (int run = 0; run < kRuns; ++run) {
        for (int i = 0; i < kRun; ++i) {
          std::lock_guard outerLock(outer);
          overlaps += insideOuter.fetch_add(1) != 0;
          if (i % 2) {
            std::lock_guard innerLock(inner);
            overlaps += insideInner.fetch_add(1) != 0;
            ++innerCount;
            insideInner.fetch_sub(1);
          }
          // A while inside, so that a thread let in too early meets this one.
          for (volatile int k = 0; k < 20;) {
            k = k + 1;
          }
          ++outerCount;
          insideOuter.fetch_sub(1);
        }
        // Gaps of different lengths: sometimes one thread has the locks to
        // itself for a while, sometimes several arrive together.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outerCount, int64_t(kThreads) * kRuns * kRun);
  EXPECT_EQ(innerCount, int64_t(kThreads) * kRuns * (kRun / 2));
}

} // namespace
