#include "Core/Tests/LogCapture.h"
#include "LoadLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace ke::database;

namespace {

// A page whose sizes and disk behaviour the test sets.
struct TestPage final : LoadLimiter::Handle
{
  uint64_t size = 100;
  uint64_t readUs = kNoDiskAccess;
  bool modified = false;
  int loads = 0, unloads = 0;
  bool Load(uint64_t& d) override { ++loads, d = readUs; return true; }
  bool Unload(uint64_t& d) override { ++unloads, d = 7; return true; }
  bool Save(uint64_t& d) override { d = 0; return true; }
  bool Remove(uint64_t& d) override { d = 0; return true; }
  bool IsModified() override { return modified; }
  void GetSizes(uint64_t& l, uint64_t& b, uint64_t& e) override { l = size, b = size / 2, e = size / 4; }
};

} // namespace

TEST(LoadLimiter, HitsMissesAndEviction)
{
  LoadLimiter limiter(250);
  std::vector<std::unique_ptr<TestPage>> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(std::make_unique<TestPage>());
  limiter.Acquire(*pages[0]);
  limiter.Acquire(*pages[0]); // a hit
  auto s = limiter.GetStats();
  EXPECT_EQ(s.pageAccesses, 2u);
  EXPECT_EQ(s.pageMisses, 1u);
  EXPECT_EQ(s.currentLoad, 100u);
  limiter.Release(*pages[0]);
  limiter.Release(*pages[0]);
  limiter.Acquire(*pages[1]);
  limiter.Acquire(*pages[2]); // 300 > 250: the unreferenced page 0 goes first
  s = limiter.GetStats();
  EXPECT_EQ(pages[0]->unloads, 1);
  EXPECT_FALSE(pages[0]->IsLoaded());
  EXPECT_EQ(s.currentLoad, 200u);
  EXPECT_EQ(s.currentBlocks, 2u);
  EXPECT_EQ(s.evictedBlocks, 1u);
  EXPECT_EQ(s.diskWrites, 1u);
  EXPECT_EQ(s.writeMin, 7u);

  // Loading it again from disk takes it out of the evicted totals.
  pages[0]->readUs = 40;
  limiter.Acquire(*pages[0]);
  s = limiter.GetStats();
  EXPECT_EQ(s.evictedBlocks, 0u);
  EXPECT_EQ(s.evictedLoad, 0u);
  EXPECT_EQ(s.diskReads, 1u);
  EXPECT_EQ(s.readMin, 40u);
  EXPECT_EQ(s.readMax, 40u);
  for (auto& p : pages) {
    limiter.Release(*p);
    limiter.Detach(*p);
  }
}

TEST(LoadLimiter, TotalsNeverWrapBelowZero)
{
  // A page that grows after loading, then is evicted, and a page that shrinks:
  // the limiter's totals stay at or above zero.
  LoadLimiter limiter(0);
  TestPage a;
  limiter.Acquire(a);
  a.modified = true;
  a.size = 40; // shrinks: the difference is taken off the current totals
  limiter.Release(a);
  auto s = limiter.GetStats();
  EXPECT_EQ(s.currentLoad, 0u); // evicted at preferred load 0
  EXPECT_EQ(s.evictedLoad, 40u);
  // A disk load reporting a bigger recorded size than was evicted.
  a.size = 400;
  a.readUs = 5;
  limiter.Acquire(a);
  s = limiter.GetStats();
  EXPECT_EQ(s.evictedLoad, 0u);
  EXPECT_EQ(s.evictedBtSize, 0u);
  limiter.AddMemory(-1000000);
  EXPECT_EQ(limiter.GetStats().currentLoad, 0u);
  limiter.Release(a);
  limiter.Detach(a);
}

TEST(LoadLimiter, ReferencedPagesStayAndAccessorsPeak)
{
  LoadLimiter limiter(0);
  TestPage a, b;
  limiter.Acquire(a);
  limiter.Acquire(b);
  EXPECT_TRUE(a.IsLoaded());
  EXPECT_TRUE(b.IsLoaded());
  EXPECT_EQ(a.unloads + b.unloads, 0);
  limiter.AddAccessor();
  limiter.AddAccessor();
  limiter.RemoveAccessor();
  const auto s = limiter.GetStats();
  EXPECT_EQ(s.accessors, 1u);
  EXPECT_EQ(s.peakAccessors, 2u);
  EXPECT_EQ(s.readMin, 0u); // no disk read yet
  limiter.Release(a);       // unmodified: nothing evicted even above the limit
  EXPECT_TRUE(a.IsLoaded());
  limiter.Release(b);
  limiter.Detach(a);
  limiter.Detach(b);
}

TEST(LoadLimiter, WarnsWhenEveryPageIsReferenced)
{
  // The throttle is shared by the process: wait out whatever interval earlier tests left.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ke::test::LogCapture log;
  LoadLimiter limiter(50);
  TestPage a, b;
  limiter.Acquire(a);
  limiter.Acquire(b); // a is referenced: nothing can go
  EXPECT_TRUE(a.IsLoaded());
  ASSERT_GE(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0], "Unable to free enough DB pages to meet the preferred load limit. current block count = "
                            "2, peak block count = 2, current load = 200, preferred load = 50, peak load = 200");
  limiter.Release(a);
  limiter.Release(b);
  limiter.Detach(a);
  limiter.Detach(b);
}
