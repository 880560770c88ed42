#include "Core/Thread/Dispatcher.h"
#include "Core/Thread/SynchronizedQueue.h"
#include "LogCapture.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ke {
namespace {

class QueueTest : public test::LoggedTest {};

TEST_F(QueueTest, StartStopAndRefusal)
{
  const float liveBefore = KELog::GetValue("Threads/Sync. Queues", 0.0f);
  {
    SynchronizedQueue<std::shared_ptr<int>> queue(true);
    EXPECT_EQ(KELog::GetValue("Threads/Sync. Queues", 0.0f), liveBefore + 1);
    auto item = std::make_shared<int>(1);
    std::weak_ptr<int> watch = item;
    EXPECT_FALSE(queue.Push(std::move(item)));
    EXPECT_TRUE(watch.expired()); // the refused item is destroyed
    EXPECT_EQ(CountLogged("Queue is stopped, item ignored"), 1u);

    queue.Start();
    queue.Start();
    EXPECT_EQ(CountLogged("Queue already started"), 1u);
    EXPECT_TRUE(queue.Push(std::make_shared<int>(2)));
    EXPECT_FALSE(queue.GetSnapshot().stopped);
  }
  EXPECT_EQ(KELog::GetValue("Threads/Sync. Queues", 0.0f), liveBefore);
}

TEST_F(QueueTest, StopDrainsOrDrops)
{
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    SynchronizedQueue<int> queue(true);
    queue.Start();
    for (int i = 1; i <= 3; ++i) queue.Push(i);
    queue.Stop(drop);
    std::vector<int> out;
    int v = 0;
    while (queue.Pop(v)) out.push_back(v);
    EXPECT_EQ(out, drop ? std::vector<int>{} : (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.GetSnapshot().highWater, 3u); // never decreases while items leave
  }
}

TEST_F(QueueTest, IdleItem)
{
  SynchronizedQueue<int> queue(false);
  queue.SetIdleItem(7);
  queue.Start();
  int v = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Pop(v));
    EXPECT_EQ(v, 7);
  }
  EXPECT_EQ(queue.GetSnapshot().insertions, 3u);
  queue.Push(1, true);
  EXPECT_EQ(queue.GetSnapshot().insertions, 5u);
  queue.Push(2, false);
  EXPECT_EQ(queue.GetSnapshot().insertions, 6u);
  EXPECT_EQ(queue.PopAll(), (std::vector<int>{7, 1, 2}));
  queue.Stop(false);
  EXPECT_FALSE(queue.Pop(v)); // a stopped queue hands out no idle item
}

TEST_F(QueueTest, OrderedDispatcherQueue)
{
  Dispatcher ordered("ordered", true, true, Dispatcher::Kind::UpdatePhase);
  ordered.BindToThisThread();
  std::vector<int> ran;
  for (uint32_t order : {5u, 1u, 5u, 3u}) {
    const int tag = static_cast<int>(order * 10 + ran.size());
    ordered.Post("t", order, [&ran, tag] { ran.push_back(tag); });
    ran.push_back(-1);
  }
  ran.clear();
  Dispatcher::PhaseScope phase(ordered);
  ordered.RunQueueOnThisThread();
  EXPECT_EQ(ran, (std::vector<int>{11, 33, 50, 52}));
}

// The ordered queue's ring wraps and grows between passes; insertion by
// order must hold across both.
TEST_F(QueueTest, OrderedDispatcherQueueAcrossPasses)
{
  Dispatcher ordered("ordered", true, true, Dispatcher::Kind::UpdatePhase);
  ordered.BindToThisThread();
  Dispatcher::PhaseScope phase(ordered);
  std::vector<uint32_t> ran;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    ran.clear();
    const int count = 11 + pass * 23; // past the ring's first sizes
    for (int i = 0; i < count; ++i) {
      const uint32_t order = uint32_t((i * 7 + pass) % 5);
      const uint32_t tag = order * 1000 + uint32_t(i);
      ordered.Post("t", order, [&ran, tag] { ran.push_back(tag); });
    }
    ordered.RunQueueOnThisThread();
    ASSERT_EQ(ran.size(), size_t(count));
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end())); // by order, then arrival
    EXPECT_EQ(ordered.GetSize(), 0u);
  }
}

// Gaps between posts that range from none to far past the consumer's longest
// look make its look grow and shrink while producers race its sleep: every
// item is taken exactly once.
TEST_F(QueueTest, PopBatchManyProducersOneConsumer)
{
  constexpr int kProducers = 4;
  constexpr int kPosts = 3000;
  SynchronizedQueue<int, FIFOSynchronizedQueueScheduler, ItemRing<int>> queue(true);
  queue.Start();
  int64_t sum = 0;
  int taken = 0;
  std::thread consumer([&] {
    ItemRing<int> batch;
    while (queue.PopBatch(batch)) {
      while (!batch.empty()) {
        sum += batch.front();
        ++taken;
        queue.BatchItemTaken();
        batch.pop_front();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPosts; ++i) {
        queue.Push(p * kPosts + i);
        if (i % 97 == p) std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 5)));
      }
    });
  for (auto& t : producers) t.join();
  queue.Stop(false);
  consumer.join();
  const int64_t n = int64_t(kProducers) * kPosts;
  EXPECT_EQ(taken, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
  EXPECT_EQ(queue.GetSize(), 0u);
}

// One item at a time back and forth, each post at a different point of the
// other side's look or sleep, after gaps short and long. A post that misses
// a consumer going to sleep would leave both waiting: the watchdog stops the
// queues to end the test as a failure rather than a hang.
TEST_F(QueueTest, PopBatchPingPongNeverLosesAWakeUp)
{
  using Queue = SynchronizedQueue<int, FIFOSynchronizedQueueScheduler, ItemRing<int>>;
  Queue there(true), back(true);
  there.Start();
  back.Start();
  constexpr int kRounds = 1500;
  std::thread echo([&] {
    ItemRing<int> batch;
    while (there.PopBatch(batch)) {
      while (!batch.empty()) {
        back.Push(batch.front() + 1);
        there.BatchItemTaken();
        batch.pop_front();
      }
    }
  });
  auto game = std::async(std::launch::async, [&] {
    ItemRing<int> batch;
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
      const int gap = i % 31;
      if (gap > 25) std::this_thread::sleep_for(std::chrono::microseconds(200 * (gap - 25)));
      else
        for (int spin = 0; spin < gap * 300; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      there.Push(2 * i);
      if (!back.PopBatch(batch) || batch.size() != 1 || batch.front() != 2 * i + 1) break;
      back.BatchItemTaken();
      batch.pop_front();
      ++answered;
    }
    return answered;
  });
  const bool finished = game.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a post was left unseen";
  there.Stop(false);
  back.Stop(false);
  echo.join();
  EXPECT_EQ(game.get(), kRounds);
}

} // namespace
} // namespace ke
