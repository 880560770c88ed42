// ke::SynchronizedQueue and ke::Dispatcher against the plain peer they
// replace: a std::deque behind one std::mutex and a std::condition_variable.
// Items per second for producers handing items to consumers.
#include "Core/Thread/Dispatcher.h"
#include "Core/Thread/SynchronizedQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr int64_t kItemsSum = int64_t(kItems) * (kItems - 1) / 2;

// The peer: the queue one writes without the program's own.
template <typename T>
class PlainQueue {
public:
  void Push(T item)
  {
    {
      std::lock_guard lock(mMutex);
      mItems.push_back(std::move(item));
    }
    mCondition.notify_one();
  }
  bool Pop(T& out)
  {
    std::unique_lock lock(mMutex);
    mCondition.wait(lock, [&] { return !mItems.empty() || mStopped; });
    if (mItems.empty()) return false;
    out = std::move(mItems.front());
    mItems.pop_front();
    return true;
  }
  void Stop()
  {
    {
      std::lock_guard lock(mMutex);
      mStopped = true;
    }
    mCondition.notify_all();
  }

private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  std::deque<T> mItems;
  bool mStopped = false;
};

template <typename TQueue, typename TStart, typename TPush, typename TStop>
void RunProducersConsumers(benchmark::State& state, TStart start, TPush push, TStop stop)
{
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  for (auto _ : state) {
    TQueue queue(true);
    start(queue);
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
      threads.emplace_back([&] {
        int v = 0;
        int64_t local = 0;
        while (queue.Pop(v)) local += v;
        sum += local;
      });
    std::vector<std::thread> pushers;
    for (int p = 0; p < producers; ++p)
      pushers.emplace_back([&] {
        for (int i = 0; i < kItems / producers; ++i) push(queue, i);
      });
    for (auto& t : pushers) t.join();
    stop(queue);
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetItemsProcessed(state.iterations() * (kItems / producers) * producers);
}

struct PlainIntQueue : PlainQueue<int> {
  explicit PlainIntQueue(bool) {}
};

void BM_SynchronizedQueue(benchmark::State& state)
{
  RunProducersConsumers<ke::SynchronizedQueue<int>>(
    state, [](auto& q) { q.Start(); }, [](auto& q, int i) { q.Push(i); }, [](auto& q) { q.Stop(false); });
}

void BM_PlainMutexCvQueue(benchmark::State& state)
{
  RunProducersConsumers<PlainIntQueue>(
    state, [](auto&) {}, [](auto& q, int i) { q.Push(i); }, [](auto& q) { q.Stop(); });
}

BENCHMARK(BM_SynchronizedQueue)->Args({1, 1})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMutexCvQueue)->Args({1, 1})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

// Tasks posted to a Queue dispatcher's thread, against std::function jobs
// handed to one thread through the plain queue. Both check that every task
// ran once (the sum of what they added); the dispatcher also keeps its
// per-task records, which the plain queue does not.
void BM_DispatcherPost(benchmark::State& state)
{
  for (auto _ : state) {
    ke::Dispatcher d("bench", false, true, ke::Dispatcher::Kind::Queue);
    d.RunThread(nullptr, nullptr, nullptr);
    int64_t sum = 0;
    for (int i = 0; i < kItems; ++i) d.Post("bench task", [&sum, i] { sum += i; });
    d.Stop(false);
    d.JoinThread();
    benchmark::DoNotOptimize(sum);
    if (sum != kItemsSum || d.GetStats().executed != uint64_t(kItems)) {
      state.SkipWithError("not every task ran once");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_PlainQueueThreadPost(benchmark::State& state)
{
  for (auto _ : state) {
    PlainQueue<std::function<void()>> queue;
    std::thread worker([&] {
      std::function<void()> job;
      while (queue.Pop(job)) job();
    });
    int64_t sum = 0;
    for (int i = 0; i < kItems; ++i) queue.Push([&sum, i] { sum += i; });
    queue.Stop();
    worker.join();
    benchmark::DoNotOptimize(sum);
    if (sum != kItemsSum) {
      state.SkipWithError("not every task ran once");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_DispatcherPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueueThreadPost)->UseRealTime()->Unit(benchmark::kMillisecond);

// Synchronous calls from another thread: one round trip per item.
void BM_DispatcherCall(benchmark::State& state)
{
  ke::Dispatcher d("bench", false, true, ke::Dispatcher::Kind::Queue);
  d.RunThread(nullptr, nullptr, nullptr);
  int64_t sum = 0;
  for (auto _ : state) d.Call("bench call", 0, [&sum] { ++sum; });
  d.Stop(false);
  d.JoinThread();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatcherCall)->UseRealTime();

// One task per thread every frame, as a server hands each connection's thread
// its next message: what the threads cost between tasks shows as the process's
// CPU per task (a thread that looks for work long after each task pays for it
// every frame). The plain peer's threads only sleep between tasks.
constexpr int kSparseThreads = 64;
constexpr int kSparseFrames = 100;
constexpr auto kSparseFrame = std::chrono::milliseconds(4);

double ProcessCpuSeconds()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

template <typename TPostAll>
void RunSparseFrames(benchmark::State& state, TPostAll postAll, std::atomic<int64_t>& ran)
{
  double cpu = 0.0;
  int64_t posted = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    for (int f = 0; f < kSparseFrames; ++f) {
      postAll();
      posted += kSparseThreads;
      std::this_thread::sleep_for(kSparseFrame);
    }
    cpu += ProcessCpuSeconds() - before;
  }
  while (ran.load() < posted) std::this_thread::yield();
  state.counters["cpu_us_per_task"] = 1e6 * cpu / double(posted);
  state.SetItemsProcessed(posted);
}

void BM_DispatcherSparsePost(benchmark::State& state)
{
  std::vector<std::unique_ptr<ke::Dispatcher>> threads;
  for (int i = 0; i < kSparseThreads; ++i) {
    threads.push_back(std::make_unique<ke::Dispatcher>("sparse", false, true, ke::Dispatcher::Kind::Queue));
    threads.back()->RunThread(nullptr, nullptr, nullptr);
  }
  std::atomic<int64_t> ran{0};
  RunSparseFrames(
    state, [&] { for (auto& d : threads) d->Post("frame task", [&ran] { ++ran; }); }, ran);
  for (auto& d : threads) {
    d->Stop(false);
    d->JoinThread();
  }
}

void BM_PlainQueueSparsePost(benchmark::State& state)
{
  std::vector<std::unique_ptr<PlainQueue<std::function<void()>>>> queues;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSparseThreads; ++i) {
    queues.push_back(std::make_unique<PlainQueue<std::function<void()>>>());
    threads.emplace_back([queue = queues.back().get()] {
      std::function<void()> job;
      while (queue->Pop(job)) job();
    });
  }
  std::atomic<int64_t> ran{0};
  RunSparseFrames(
    state, [&] { for (auto& q : queues) q->Push([&ran] { ++ran; }); }, ran);
  for (auto& q : queues) q->Stop();
  for (auto& t : threads) t.join();
}

BENCHMARK(BM_DispatcherSparsePost)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainQueueSparsePost)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
