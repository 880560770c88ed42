// ke::SynchronizedQueue: the program's multi-producer, multi-consumer work
// queue (thread-pool jobs, dispatcher tasks). Created stopped; Start before it
// accepts items. An idle item, when installed, is handed out whenever a
// consumer would otherwise wait. The lock is held only for container work,
// never while an item runs.
#pragma once

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"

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
      if (drop) dropped.swap(mItems);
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

  // The next item; false when the queue is stopped and empty.
  bool Pop(TItem& out)
  {
    std::unique_lock lock(mMutex);
    while (mItems.empty() && !mStopped && !mIdle) {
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
    return mItems.size();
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
    return {mStopped, mIdle, mItems.size(), mHighWater, mInsertions};
  }

private:
  void InsertLocked(TItem item)
  {
    TScheduler::Insert(mItems, std::move(item));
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
};

} // namespace ke
