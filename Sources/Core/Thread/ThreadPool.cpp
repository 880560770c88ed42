/*
 * Runs posted jobs on named workers that share one queue, and builds a parallel loop and the frame
 * and long pools on top. A pool starts its workers in its constructor; each pops jobs until the
 * queue reports its end, and Stop ends the queue before joining them. A waiting loop gets
 * completion and errors back through one future per chunk, while plain jobs have their exceptions
 * logged by the worker.
 */
#include "ThreadPool.h"

#include "Core/Log/ThreadIdentity.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

namespace ke {
namespace {

std::atomic<FramePool*> gAppFramePool{nullptr};

} // namespace

ThreadPool::ThreadPool(int64_t threadCount, std::string name, bool blocking)
  : mThreadCount(threadCount), mName(std::move(name)), mQueue(blocking)
{
  KE_LOG_DEBUG("ThreadPool");
  KELog::AddValue("Threads/Thread Pools", 1.0f);
  Start();
}

ThreadPool::~ThreadPool()
{
  KE_LOG_DEBUG("~ThreadPool");
  KELog::AddValue("Threads/Thread Pools", -1.0f);
  // The workers hold this, so they are joined here, before the members they use go away; queued
  // jobs still run first.
  Stop(false);
}

void ThreadPool::Start()
{
  if (!mWorkers.empty()) {
    KE_LOG_WARN("Thread pool already started");
    return;
  }
  mWorkers.reserve(static_cast<size_t>(std::max<int64_t>(mThreadCount, 0)));
  mQueue.Start();
  for (int64_t i = 0; i < mThreadCount; ++i) {
    const std::string workerName = fmt::format("{}_{}", mName, i);
    mWorkers.emplace_back(workerName.c_str(), [this] { WorkerBody(); });
  }
}

void ThreadPool::WorkerBody()
{
  std::function<void()> job;
  while (mQueue.Pop(job)) {
    // A throwing job is logged and the worker stays: a pool that lost its
    // workers would go on accepting jobs that never run.
    try {
      job();
    } catch (const std::exception& e) {
      KE_LOG_CRITICAL("Unhandled std::exception '{}' in thread {}({})", e.what(), Thread::GetCurrentThreadName(),
                      GetCurrentOsThreadId());
    } catch (...) {
      KE_LOG_CRITICAL("Unhandled default exception in thread {}({})", Thread::GetCurrentThreadName(),
                      GetCurrentOsThreadId());
    }
    // Frees what the job captured now, not when the next job arrives, since Pop may wait long.
    job = nullptr;
  }
}

void ThreadPool::Post(std::function<void()> job) { mQueue.Push(std::move(job), false); }

void ThreadPool::Stop(bool drop)
{
  mQueue.Stop(drop);
  for (Thread& worker : mWorkers)
    if (worker.Joinable()) worker.Join();
  mWorkers.clear();
}

std::vector<std::pair<int, int>> ThreadPool::MakeChunks(int first, int last, uint64_t chunkCount)
{
  std::vector<std::pair<int, int>> chunks;
  if (first > last) return chunks;
  if (chunkCount == 0) chunkCount = 1; // not valid; one chunk beats a division by zero
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(last) - first + 1);
  // The first extra chunks take one more: 0..9 in 4 gives base 2 and extra 2, so [0,3), [3,6),
  // [6,8), [8,10). For 0..2 in 5, base is 0 and the loop stops after three chunks, leaving no
  // empty ones.
  const uint64_t base = count / chunkCount;
  const uint64_t extra = count % chunkCount;
  int64_t start = first;
  for (uint64_t i = 0; i < chunkCount && start <= last; ++i) {
    const int64_t end = start + static_cast<int64_t>(base) + (i < extra ? 1 : 0);
    chunks.emplace_back(static_cast<int>(start), static_cast<int>(end));
    start = end;
  }
  return chunks;
}

void ThreadPool::ParallelForImpl(int first, int last, uint64_t chunkCount, bool wait,
                                 std::function<void(int, int)> body)
{
  const auto chunks = MakeChunks(first, last, chunkCount);
  if (!wait) {
    // Each job owns a copy of body, as the caller does not wait; whatever body refers to must
    // outlive the jobs.
    for (const auto& [from, to] : chunks) Post([body, from = from, to = to] { body(from, to); });
    return;
  }
  thread_local std::vector<std::future<void>> tFutures;
  std::vector<std::future<void>>& futures = tFutures;
  futures.clear();
  auto shared = std::make_shared<std::function<void(int, int)>>(std::move(body));
  for (const auto& [from, to] : chunks) {
    // std::function needs a copyable callable and std::promise can only be moved, hence the
    // shared_ptr.
    auto promise = std::make_shared<std::promise<void>>();
    futures.push_back(promise->get_future());
    Post([shared, promise, from = from, to = to] {
      try {
        (*shared)(from, to);
        promise->set_value();
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  // Every chunk is waited for before the first error is rethrown: the body
  // may refer to the caller's stack, which must outlive all chunks.
  std::exception_ptr firstError;
  for (std::future<void>& future : futures) {
    try {
      future.get();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  futures.clear();
  if (firstError) std::rethrow_exception(firstError);
}

int64_t FramePool::FrameThreadCount(unsigned hardwareThreads) { return std::max<int64_t>(3, hardwareThreads); }

int64_t FramePool::LongThreadCount(unsigned hardwareThreads, bool allCores)
{
  return std::max<int64_t>(2, allCores ? hardwareThreads : hardwareThreads / 2);
}

FramePool::FramePool(bool allCores)
{
  // May be 0 when the count is unknown; the minimums then give 3 frame and 2 long workers.
  const unsigned n = std::thread::hardware_concurrency();
  mFramePool = std::make_unique<ThreadPool>(FrameThreadCount(n), "FramePool", true);
  mLongPool = std::make_unique<ThreadPool>(LongThreadCount(n, allCores), "LongPool", true);
  KELog::SetValue("Threads/SingleFrame", static_cast<float>(mFramePool->GetThreadCount()));
}

FramePool::~FramePool()
{
  // The frame pool drains first, while the long pool can still take what its last jobs post.
  mFramePool.reset();
  mLongPool.reset();
}

ThreadPool& FramePool::GetPool(bool longPool) { return longPool ? *mLongPool : *mFramePool; }

void FramePool::Stop(bool drop)
{
  mFramePool->Stop(drop);
  mLongPool->Stop(drop);
}

void SetAppFramePool(FramePool* pool) { gAppFramePool.store(pool); }

FramePool* GetAppFramePool() { return gAppFramePool.load(); }

ThreadPool& GetLongThreadPool()
{
  if (FramePool* pool = gAppFramePool.load()) return pool->GetPool(true);
  // Built by the first caller that finds no pool installed; the language makes concurrent first
  // calls wait for it.
  static FramePool sFallback(false);
  return sFallback.GetPool(true);
}

} // namespace ke
