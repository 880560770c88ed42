#include "SpinLock.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

// Four threads bump one plain counter under the lock; a lost update shows as a
// short total (and as a race under ThreadSanitizer).
TEST(SpinLock, ExcludesOtherThreads)
{
  ke::SpinLock lock;
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000u);
}

TEST(SpinLock, TryLockFailsWhileHeld)
{
  ke::SpinLock lock;
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}
