/*
 * Checks the workers, results, range splitting and stop rules of ThreadPool, then how FramePool
 * sizes and registers its two pools. An exception in a job given to Post is logged on the worker,
 * while one from the TaskWithResult calls comes out of the returned future. Ranges are given with
 * an inclusive last value, but chunks are half-open, so a ParallelFor body loops while i < to.
 */
#include "Core/Thread/ThreadPool.h"
#include "LogCapture.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace ke {
namespace {

class ThreadPoolTest : public test::LoggedTest {};

TEST_F(ThreadPoolTest, WorkersAreNamedAndResultsArrive)
{
  ThreadPool pool(3, "Loader", true);
  std::mutex m;
  std::set<std::string> names;
  std::vector<std::future<void>> waits;
  // Hold all three workers at once so that each reports its own name.
  std::atomic<int> arrived{0};
  for (int i = 0; i < 3; ++i)
    waits.push_back(pool.TaskWithResult([&] {
      {
        // The inner scope releases the lock before the wait below. A worker that waited while
        // holding it would keep the others from arriving.
        std::lock_guard lock(m);
        names.insert(Thread::GetCurrentThreadName());
      }
      ++arrived;
      while (arrived < 3) std::this_thread::yield();
    }));
  for (auto& w : waits) w.get();
  EXPECT_EQ(names, (std::set<std::string>{"Loader_0", "Loader_1", "Loader_2"}));

  EXPECT_EQ(pool.TaskWithResult([] { return 6 * 7; }).get(), 42);
  EXPECT_EQ(pool.TaskWithResultAndArguments([](int a, int b) { return a - b; }, 10, 3).get(), 7);
  struct Adder {
    int base;
    int Add(int x) const { return base + x; }
  } adder{100};
  // A member function pointer takes the object as its first argument: 100 + 5 = 105.
  EXPECT_EQ(pool.TaskWithResultAndArguments(&Adder::Add, &adder, 5).get(), 105);
  EXPECT_THROW(pool.TaskWithResult([]() -> int { throw std::runtime_error("r"); }).get(), std::runtime_error);
  // The pool is already running after construction, so another Start only logs.
  pool.Start();
  EXPECT_EQ(CountLogged("Thread pool already started"), 1u);
}

TEST_F(ThreadPoolTest, ThrowingJobKeepsItsWorker)
{
  ThreadPool pool(1, "Solo", true);
  pool.Post([] { throw std::runtime_error("job"); });
  // With one worker the jobs run in order, so once this result is in, the failure before it has
  // been logged.
  EXPECT_EQ(pool.TaskWithResult([] { return 1; }).get(), 1); // the only worker still runs
  EXPECT_EQ(CountLogged("Unhandled std::exception 'job' in thread Solo_0("), 1u);
}

TEST(ThreadPoolChunks, Splitting)
{
  using C = std::vector<std::pair<int, int>>;
  // Ten numbers in three chunks: the remainder goes to the front, giving sizes 4, 3 and 3.
  EXPECT_EQ(ThreadPool::MakeChunks(0, 9, 3), (C{{0, 4}, {4, 7}, {7, 10}}));
  // Two numbers cannot fill five chunks, so two are returned and none is empty.
  EXPECT_EQ(ThreadPool::MakeChunks(0, 1, 5), (C{{0, 1}, {1, 2}}));
  // A last value below the first is an empty range and gives no chunks.
  EXPECT_EQ(ThreadPool::MakeChunks(5, 4, 2), C{});
  EXPECT_EQ(ThreadPool::MakeChunks(-3, 3, 1), (C{{-3, 4}}));
  EXPECT_EQ(ThreadPool::MakeChunks(0, 2, 0), (C{{0, 3}})); // 0 chunks is not valid: one chunk, no crash
}

TEST_F(ThreadPoolTest, ParallelFor)
{
  ThreadPool pool(3, "PF", true);
  std::atomic<int> sum{0};
  pool.ParallelFor(0, 99, 7, true, [&](int from, int to) {
    for (int i = from; i < to; ++i) sum += i;
  });
  // Read as soon as ParallelFor returns, so all chunks must have finished by then. 0 to 99 add up
  // to 4950.
  EXPECT_EQ(sum.load(), 4950);
  pool.ParallelFor(3, 2, 4, true, [](int, int) { ADD_FAILURE(); });

  std::atomic<bool> firstDone{false}, lastDone{false};
  EXPECT_THROW(pool.ParallelFor(0, 2, 3, true,
                                [&](int from, int) {
                                  if (from == 0) {
                                    // Delays the first chunk so that the second has most likely
                                    // thrown already. Rethrowing without waiting for the others
                                    // would leave firstDone false.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    firstDone = true;
                                  }
                                  if (from == 1) throw std::out_of_range("second");
                                  if (from == 2) lastDone = true;
                                }),
               std::out_of_range);
  EXPECT_TRUE(firstDone);
  EXPECT_TRUE(lastDone); // every chunk has finished before the caller sees the error

  pool.Stop(false);
  // A stopped pool does not run the chunk. The caller gets std::future_error, the type a broken
  // promise raises, instead of waiting forever.
  EXPECT_THROW(pool.ParallelFor(0, 1, 1, true, [](int, int) {}), std::future_error);
}

TEST_F(ThreadPoolTest, StopDrainsOrDrops)
{
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    ThreadPool pool(1, "S", true);
    std::promise<void> gate;
    auto open = gate.get_future().share();
    std::atomic<int> ran{0};
    pool.Post([open] { open.wait(); });
    for (int i = 0; i < 3; ++i) pool.Post([&] { ++ran; });
    // A last job that tells when the queue lets go of it: dropped jobs are destroyed
    // inside Stop, so the gate opens only once the drop has happened (no sleeping on a
    // loaded machine). Draining runs the same jobs whichever comes first.
    std::atomic<bool> released{false};
    // The deleter of a shared_ptr runs even for a null pointer, once the last owner is gone. The
    // job below becomes that owner.
    std::shared_ptr<void> sentinel(nullptr, [&](void*) { released = true; });
    pool.Post([sentinel = std::move(sentinel)] {});
    // Stop may wait for the worker, which is held at the gate, so calling it on this thread could
    // block before the gate is opened.
    std::thread stopper([&] { pool.Stop(drop); });
    if (drop) {
      // The deadline turns a job that is never released into a failure instead of a hang.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!released && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(released);
    }
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), drop ? 0 : 3);
  }
}

TEST(FramePool, ThreadCounts)
{
  // Small counts are raised to a minimum, 3 for frame threads and 2 for long ones. With 16 the
  // frame pool gets all 16 and the long pool half, or all when the flag is true.
  EXPECT_EQ(FramePool::FrameThreadCount(1), 3);
  EXPECT_EQ(FramePool::LongThreadCount(1, false), 2);
  EXPECT_EQ(FramePool::FrameThreadCount(16), 16);
  EXPECT_EQ(FramePool::LongThreadCount(16, false), 8);
  EXPECT_EQ(FramePool::LongThreadCount(16, true), 16);
  EXPECT_EQ(FramePool::FrameThreadCount(0), 3);

  const float poolsBefore = KELog::GetValue("Threads/Thread Pools", 0.0f);
  {
    FramePool pools(false);
    EXPECT_EQ(KELog::GetValue("Threads/Thread Pools", 0.0f), poolsBefore + 2);
    EXPECT_EQ(KELog::GetValue("Threads/SingleFrame", 0.0f), pools.GetPool(false).GetThreadCount());
    EXPECT_EQ(pools.GetPool(true).GetName(), "LongPool");
    SetAppFramePool(&pools);
    EXPECT_EQ(&GetLongThreadPool(), &pools.GetPool(true));
    // Cleared before the local pools are destroyed, so that no pointer to them stays registered.
    SetAppFramePool(nullptr);
    pools.Stop(false);
  }
  EXPECT_EQ(KELog::GetValue("Threads/Thread Pools", 0.0f), poolsBefore);
}

} // namespace
} // namespace ke
