// ke::SynchronizedQueue: the program's multi-producer, multi-consumer work
// queue (thread-pool jobs, dispatcher tasks). Created stopped; Start before it
// accepts items. An idle item, when installed, is handed out whenever a
// consumer would otherwise wait. The lock is held only for container work,
// never while an item runs.
#pragma once

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ke {

// Insertion policy: append at the back.
struct FIFOSynchronizedQueueScheduler {
  template <typename TItem>
  static void Insert(std::deque<TItem>& items, TItem item)
  {
    items.push_back(std::move(item));
  }
};

template <typename TItem, typename TScheduler = FIFOSynchronizedQueueScheduler>
class SynchronizedQueue {
public:
  // What an owner's statistics read, in one lock.
  struct Snapshot {
    bool stopped = true;
    bool idle = false;
    uint64_t size = 0;
    uint64_t highWater = 0;
    uint64_t insertions = 0;
  };

  explicit SynchronizedQueue(bool blocking) : mBlocking(blocking) { KELog::AddValue("Threads/Sync. Queues", 1.0f); }
  ~SynchronizedQueue() { KELog::AddValue("Threads/Sync. Queues", -1.0f); }
  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  void Start()
  {
    std::lock_guard lock(mMutex);
    if (!mStopped) {
      KE_LOG_WARN("Queue already started");
      return;
    }
    mStopped = false;
  }

  void Stop(bool drop)
  {
    std::deque<TItem> dropped;
    {
      std::lock_guard lock(mMutex);
      mStopped = true;
      if (drop) {
        dropped.swap(mItems);
        mDrops.fetch_add(1, std::memory_order_release);
      }
    }
    if (mBlocking) mCondition.notify_all();
    // Dropped items are destroyed here, outside the lock.
  }

  // False when the item was refused (queue stopped); the item is then destroyed.
  bool Push(TItem item, bool withIdle = false)
  {
    {
      std::unique_lock lock(mMutex);
      if (mStopped) {
        lock.unlock();
        KE_LOG_WARN("Queue is stopped, item ignored");
        return false;
      }
      if (withIdle && mIdle) InsertLocked(TItem(mIdleItem));
      InsertLocked(std::move(item));
    }
    if (mBlocking) mCondition.notify_one();
    return true;
  }

  // The next item; false when the queue is stopped and empty. `waited`, when
  // given, says whether the call had to wait for it.
  bool Pop(TItem& out, bool* waited = nullptr)
  {
    std::unique_lock lock(mMutex);
    if (waited) *waited = false;
    while (mItems.empty() && !mStopped && !mIdle) {
      if (waited) *waited = true;
      if (mBlocking) {
        mCondition.wait(lock);
      } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    if (mItems.empty() && !mStopped && mIdle) InsertLocked(TItem(mIdleItem));
    if (mItems.empty()) return false;
    out = std::move(mItems.front());
    mItems.pop_front();
    return true;
  }

  // For a queue with one consumer: takes every queued item at once (the idle
  // item when there are none, as Pop does) into `out`, which must be empty;
  // false when the queue is stopped and empty. Until the consumer reports each
  // one with BatchItemTaken, the items still count as queued.
  bool PopBatch(std::deque<TItem>& out, bool* waited = nullptr)
  {
    if (waited) *waited = false;
    // A consumer that empties the queue quickly would otherwise sleep after
    // nearly every batch, and the poster would pay for waking it, or meet it
    // at the lock: look for a little while, and take the lock only when it
    // is free, before sleeping.
    std::unique_lock lock(mMutex, std::defer_lock);
    for (int spin = 0; mBlocking && spin < kSpinsBeforeSleep; ++spin) {
      if (mHasItems.load(std::memory_order_relaxed) && lock.try_lock()) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (!lock.owns_lock()) lock.lock();
    while (mItems.empty() && !mStopped && !mIdle) {
      if (waited) *waited = true;
      if (mBlocking) {
        mCondition.wait(lock);
      } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    if (mItems.empty() && !mStopped && mIdle) InsertLocked(TItem(mIdleItem));
    if (mItems.empty()) return false;
    out.swap(mItems);
    mHasItems.store(false, std::memory_order_relaxed);
    mBatchDrops = mDrops.load(std::memory_order_relaxed);
    mBatchLeft.store(out.size(), std::memory_order_relaxed);
    return true;
  }
  // The consumer took the next item of its batch.
  void BatchItemTaken()
  {
    mBatchLeft.store(mBatchLeft.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  // True once Stop(drop = true) has come after the batch was taken: the rest
  // of the batch is dropped as the queued items were.
  bool BatchDropped() const { return mDrops.load(std::memory_order_acquire) != mBatchDrops; }
  void DropBatch(std::deque<TItem>& batch)
  {
    batch.clear();
    mBatchLeft.store(0, std::memory_order_relaxed);
  }

  std::vector<TItem> PopAll()
  {
    std::lock_guard lock(mMutex);
    std::vector<TItem> all(std::make_move_iterator(mItems.begin()), std::make_move_iterator(mItems.end()));
    mItems.clear();
    return all;
  }

  uint64_t GetSize()
  {
    std::lock_guard lock(mMutex);
    return mItems.size() + mBatchLeft.load(std::memory_order_relaxed);
  }

  // Called by the owner before Start, while no consumer runs.
  void SetIdleItem(TItem item)
  {
    mIdleItem = std::move(item);
    mIdle = true;
  }

  Snapshot GetSnapshot()
  {
    std::lock_guard lock(mMutex);
    return {mStopped, mIdle, mItems.size() + mBatchLeft.load(std::memory_order_relaxed), mHighWater, mInsertions};
  }

private:
  void InsertLocked(TItem&& item)
  {
    TScheduler::Insert(mItems, std::move(item));
    mHasItems.store(true, std::memory_order_relaxed);
    ++mInsertions;
    if (mItems.size() > mHighWater) mHighWater = mItems.size();
  }

  const bool mBlocking;
  bool mStopped = true;
  bool mIdle = false;
  std::deque<TItem> mItems;
  std::mutex mMutex;
  std::condition_variable mCondition;
  TItem mIdleItem{};
  uint64_t mHighWater = 0;
  uint64_t mInsertions = 0;
  static constexpr int kSpinsBeforeSleep = 2000;
  std::atomic<bool> mHasItems{false};  // a hint for PopBatch's look before sleeping
  std::atomic<uint64_t> mDrops{0};     // Stop(drop = true) calls
  uint64_t mBatchDrops = 0;            // mDrops when the batch was taken
  std::atomic<uint64_t> mBatchLeft{0}; // items of the batch not yet taken
};

} // namespace ke
