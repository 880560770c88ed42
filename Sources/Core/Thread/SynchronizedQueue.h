// ke::SynchronizedQueue: the program's multi-producer, multi-consumer work
// queue (thread-pool jobs, dispatcher tasks). Created stopped; Start before it
// accepts items. An idle item, when installed, is handed out whenever a
// consumer would otherwise wait. The lock is held only for container work,
// never while an item runs.
#pragma once

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ke {

// Insertion policy: append at the back.
struct FIFOSynchronizedQueueScheduler {
  template <typename TContainer, typename TItem>
  static void Insert(TContainer& items, TItem&& item)
  {
    items.push_back(std::move(item));
  }
};

// A FIFO of items in one ring that keeps its room when emptied: a queue
// whose whole content is swapped out to a consumer and back allocates
// nothing once warm, where a std::deque allocates on the producer and frees
// on the consumer (two threads meeting at the allocator) every few items.
// Slots hold default-constructed items; a taken item's slot is reset so
// what it captured is let go at once.
template <typename TItem>
class ItemRing {
public:
  bool empty() const { return mCount == 0; }
  size_t size() const { return mCount; }
  TItem& front() { return mSlots[mHead]; }
  TItem& operator[](size_t i) { return mSlots[(mHead + i) & (mSlots.size() - 1)]; }
  const TItem& operator[](size_t i) const { return mSlots[(mHead + i) & (mSlots.size() - 1)]; }

  void push_back(TItem&& item)
  {
    if (mCount == mSlots.size()) Grow();
    (*this)[mCount] = std::move(item);
    ++mCount;
  }
  // Inserts before position `pos` (0..size()), moving the later items back.
  void insert(size_t pos, TItem&& item)
  {
    push_back(std::move(item));
    for (size_t i = mCount - 1; i > pos; --i) std::swap((*this)[i], (*this)[i - 1]);
  }
  void pop_front()
  {
    mSlots[mHead] = TItem{};
    mHead = (mHead + 1) & (mSlots.size() - 1);
    --mCount;
  }
  void clear()
  {
    while (mCount) pop_front();
    mHead = 0;
  }
  void swap(ItemRing& other) noexcept
  {
    mSlots.swap(other.mSlots);
    std::swap(mHead, other.mHead);
    std::swap(mCount, other.mCount);
  }

private:
  void Grow()
  {
    std::vector<TItem> slots(mSlots.empty() ? 16 : mSlots.size() * 2);
    for (size_t i = 0; i < mCount; ++i) slots[i] = std::move((*this)[i]);
    mSlots.swap(slots);
    mHead = 0;
  }

  std::vector<TItem> mSlots; // a power of two in size
  size_t mHead = 0;
  size_t mCount = 0;
};

template <typename TItem, typename TScheduler = FIFOSynchronizedQueueScheduler,
          typename TContainer = std::deque<TItem>>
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
    TContainer dropped;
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
    bool wake = false;
    {
      std::unique_lock lock(mMutex);
      if (mStopped) {
        lock.unlock();
        KE_LOG_WARN("Queue is stopped, item ignored");
        return false;
      }
      if (withIdle && mIdle) InsertLocked(TItem(mIdleItem));
      InsertLocked(std::move(item));
      // A consumer counts itself under the lock before it sleeps, so one
      // that is busy or still looking costs the poster no wake-up call.
      wake = mBlocking && mSleepers > 0;
    }
    if (wake) mCondition.notify_one();
    return true;
  }

  // The next item; false when the queue is stopped and empty. `waited`, when
  // given, says whether the call had to wait for it.
  bool Pop(TItem& out, bool* waited = nullptr)
  {
    std::unique_lock lock(mMutex);
    if (waited) *waited = false;
    if (!WaitForItemLocked(lock, waited)) return false;
    out = std::move(mItems.front());
    mItems.pop_front();
    return true;
  }

  // For a queue with one consumer: takes every queued item at once (the idle
  // item when there are none, as Pop does) into `out`, which must be empty;
  // false when the queue is stopped and empty. Until the consumer reports each
  // one with BatchItemTaken, the items still count as queued.
  bool PopBatch(TContainer& out, bool* waited = nullptr)
  {
    if (waited) *waited = false;
    // A consumer that empties the queue quickly would otherwise sleep after
    // nearly every batch, and the poster would pay for waking it, or meet it
    // at the lock: look for a little while, and take the lock only when it
    // is free, before sleeping. The look is long only while work comes back
    // soon after each batch (a caller waiting on every task posts its next
    // one a wake-up later); while the sleeps outlast it, it shrinks, so a
    // thread woken for one message at a time costs next to nothing between
    // them. With an idle item there is no sleep to spare: the idle work
    // waits in its own way.
    // Items that show at once come from a poster still streaming: a few more
    // pauses let the batch grow, or a consumer taking one item at a time
    // meets the poster at the lock on every post. Items that show later are
    // a lone post, taken at once.
    std::unique_lock lock(mMutex, std::defer_lock);
    const int spins = mBlocking && !mIdle ? mSpinBudget : 0;
    const bool timed = spins > 0 && !mHasItems.load(std::memory_order_relaxed);
    const auto lookStart = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    bool found = false;
    for (int spin = 0, seen = -1; spin < spins; ++spin) {
      if (seen < 0 && mHasItems.load(std::memory_order_relaxed)) seen = spin;
      if (seen >= 0 && (seen >= kGatherSpins || spin - seen >= kGatherSpins) && lock.try_lock()) {
        found = true;
        break;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (!lock.owns_lock()) lock.lock();
    bool slept = false;
    const auto lookEnd = timed && !found ? std::chrono::steady_clock::now() : lookStart;
    const bool got = WaitForItemLocked(lock, &slept);
    if (waited) *waited = slept;
    if (!slept) mSpinBudget = kSpinsBeforeSleep;
    else if (timed) AdaptSpin(spins, lookStart, lookEnd);
    if (!got) return false;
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
  void DropBatch(TContainer& batch)
  {
    batch.clear();
    mBatchLeft.store(0, std::memory_order_relaxed);
  }

  std::vector<TItem> PopAll()
  {
    std::lock_guard lock(mMutex);
    std::vector<TItem> all;
    all.reserve(mItems.size());
    while (!mItems.empty()) {
      all.push_back(std::move(mItems.front()));
      mItems.pop_front();
    }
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
  // Waits under `lock` until an item is queued, putting in the idle item when there is
  // one and nothing else; false when the queue is stopped and empty.
  bool WaitForItemLocked(std::unique_lock<std::mutex>& lock, bool* waited)
  {
    while (mItems.empty() && !mStopped && !mIdle) {
      if (waited) *waited = true;
      if (mBlocking) {
        ++mSleepers;
        mCondition.wait(lock);
        --mSleepers;
      } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    if (mItems.empty() && !mStopped && mIdle) InsertLocked(TItem(mIdleItem));
    return !mItems.empty();
  }

  // PopBatch's consumer only, after a sleep. A sleep that the longest look
  // would have outlasted brings that look back; one longer than that means
  // looking was paid for nothing, and the look halves.
  void AdaptSpin(int spins, std::chrono::steady_clock::time_point lookStart,
                 std::chrono::steady_clock::time_point lookEnd)
  {
    const auto sleep = std::chrono::steady_clock::now() - lookEnd;
    const auto longestLook = (lookEnd - lookStart) * kSpinsBeforeSleep / spins;
    if (sleep < longestLook) mSpinBudget = kSpinsBeforeSleep;
    else mSpinBudget = std::max(mSpinBudget / 2, kSpinsAfterIdle);
  }

  void InsertLocked(TItem&& item)
  {
    TScheduler::Insert(mItems, std::move(item));
    // Stored only on a change: the consumer's look reads this line.
    if (!mHasItems.load(std::memory_order_relaxed)) mHasItems.store(true, std::memory_order_relaxed);
    ++mInsertions;
    if (mItems.size() > mHighWater) mHighWater = mItems.size();
  }

  const bool mBlocking;
  bool mStopped = true;
  bool mIdle = false;
  TContainer mItems;
  std::mutex mMutex;
  std::condition_variable mCondition;
  TItem mIdleItem{};
  uint64_t mHighWater = 0;
  uint64_t mInsertions = 0;
  uint32_t mSleepers = 0; // consumers waiting on mCondition, under mMutex
  // PopBatch's look, in pauses: the longest, while work comes back soon, and
  // the shortest, after sleeps that outlasted the look.
  static constexpr int kSpinsBeforeSleep = 2000;
  static constexpr int kSpinsAfterIdle = 64;
  static constexpr int kGatherSpins = 64;
  int mSpinBudget = kSpinsBeforeSleep; // PopBatch's consumer only
  // Lines of their own: the consumer looks at the hint while it spins and
  // writes the batch count per item, and neither may steal the poster's line.
  alignas(64) std::atomic<bool> mHasItems{false}; // a hint for PopBatch's look before sleeping
  alignas(64) std::atomic<uint64_t> mDrops{0};    // Stop(drop = true) calls
  uint64_t mBatchDrops = 0;            // mDrops when the batch was taken
  std::atomic<uint64_t> mBatchLeft{0}; // items of the batch not yet taken
};

} // namespace ke
