// ke::ThreadPool: named worker threads ("{name}_{index}") taking jobs from one
// FIFO synchronized queue; result-returning jobs through futures and a
// parallel loop over an integer range. ke::FramePool holds the application's
// two pools, "FramePool" (frame tasks) and "LongPool" (long tasks).
#pragma once

#include "SynchronizedQueue.h"
#include "Thread.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace ke {

class ThreadPool {
public:
  ThreadPool(int64_t threadCount, std::string name, bool blocking);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Start();
  void Post(std::function<void()> job);
  // Workers finish the queued jobs (unless dropped), then end and are joined.
  void Stop(bool drop);

  template <typename TCallable>
  auto TaskWithResult(TCallable&& callable) -> std::future<std::invoke_result_t<std::decay_t<TCallable>>>
  {
    using TResult = std::invoke_result_t<std::decay_t<TCallable>>;
    auto task = std::make_shared<std::packaged_task<TResult()>>(std::forward<TCallable>(callable));
    std::future<TResult> future = task->get_future();
    Post([task]() { (*task)(); });
    return future;
  }

  template <typename TCallable, typename... TArgs>
  auto TaskWithResultAndArguments(TCallable&& callable, TArgs&&... args)
  {
    return TaskWithResult([c = std::forward<TCallable>(callable), ... a = std::forward<TArgs>(args)]() mutable {
      return std::invoke(c, a...);
    });
  }

  // Splits first..last (inclusive) into chunkCount chunks and runs
  // body(from, to) on each half-open [from, to). With wait, returns when every
  // chunk has finished and rethrows the first chunk's exception in chunk order.
  template <typename TBody>
  void ParallelFor(int first, int last, uint64_t chunkCount, bool wait, TBody body)
  {
    ParallelForImpl(first, last, chunkCount, wait, std::function<void(int, int)>(std::move(body)));
  }

  int64_t GetThreadCount() const { return mThreadCount; }
  // Jobs queued and not yet taken by a worker (read under the queue's lock).
  uint64_t GetPendingTaskCount() { return mQueue.GetSize(); }
  const std::string& GetName() const { return mName; }

  // The chunks [from, to) of first..last; exposed for the pool's own tests.
  static std::vector<std::pair<int, int>> MakeChunks(int first, int last, uint64_t chunkCount);

private:
  void ParallelForImpl(int first, int last, uint64_t chunkCount, bool wait, std::function<void(int, int)> body);
  void WorkerBody();

  int64_t mThreadCount;
  std::string mName;
  std::vector<Thread> mWorkers;
  SynchronizedQueue<std::function<void()>> mQueue;
};

class FramePool {
public:
  explicit FramePool(bool allCores);
  virtual ~FramePool();
  virtual ThreadPool& GetPool(bool longPool);
  virtual void Stop(bool drop);

  // max(3, N) and max(2, N) or max(2, N / 2) for N hardware threads.
  static int64_t FrameThreadCount(unsigned hardwareThreads);
  static int64_t LongThreadCount(unsigned hardwareThreads, bool allCores);

private:
  std::unique_ptr<ThreadPool> mFramePool;
  std::unique_ptr<ThreadPool> mLongPool;
};

// The application shell installs its FramePool at start-up and removes it
// (null) before destroying it.
void SetAppFramePool(FramePool* pool);
// The installed pool, null without one.
FramePool* GetAppFramePool();
// The installed pool's long pool; without one, that of a process-wide pool
// made on first use.
ThreadPool& GetLongThreadPool();

} // namespace ke
