// Keeps the memory of a paged voxel storage's loaded pages near a preferred
// load: pages are loaded when first referenced, counted while loaded and
// evicted oldest-load-first from a ring when unreferenced and over the load.
// One limiter per layer manager; it also keeps the counters the manager
// reports as the collection's database statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ke::database {

inline constexpr uint64_t kNoDiskAccess = 0xFFFFFFFFFFFFFFFFull;

// A snapshot of the limiter's counters.
struct LoadLimiterStats
{
  uint64_t currentLoad, peakLoad, evictedLoad;
  uint64_t currentBlocks, peakBlocks, evictedBlocks;
  uint64_t currentBtSize, peakBtSize, evictedBtSize;
  uint64_t currentElmSize, peakElmSize, evictedElmSize;
  uint64_t pageAccesses, pageMisses, pageEvicts;
  uint64_t diskReads, readMin, readMax, readSum;
  uint64_t diskWrites, writeMin, writeMax, writeSum;
  uint64_t accessors, peakAccessors;
};

class LoadLimiter
{
public:
  // Base of every counted page.
  class Handle
  {
  public:
    virtual ~Handle() = default;
    virtual bool Load(uint64_t& durationUs) = 0;
    virtual bool Unload(uint64_t& durationUs) = 0;
    virtual bool Save(uint64_t& durationUs) = 0;
    virtual bool Remove(uint64_t& durationUs) = 0;
    virtual bool IsModified() = 0;
    virtual void GetSizes(uint64_t& load, uint64_t& btSize, uint64_t& elmSize) = 0;

    // Save or remove one page; both warn when the page is still referenced.
    bool Save();
    bool Remove();

    bool IsLoaded() const { return mLoaded; }
    uint64_t GetRefCount() const { return mRefCount; }

  private:
    friend class LoadLimiter;
    Handle* mNext = nullptr;
    Handle* mPrevious = nullptr;
    uint64_t mRefCount = 0;
    uint64_t mLoad = 0, mBtSize = 0, mElmSize = 0;
    std::mutex mMutex;
    bool mLoaded = false;
  };

  explicit LoadLimiter(uint64_t preferredLoad) : mPreferredLoad(preferredLoad) {}

  void Acquire(Handle& page);
  void Release(Handle& page);
  void Detach(Handle& page);
  void SavePages(uint64_t count);

  uint64_t GetPreferredLoad() const { return mPreferredLoad.load(std::memory_order_relaxed); }
  void SetPreferredLoad(uint64_t bytes) { mPreferredLoad.store(bytes, std::memory_order_relaxed); }

  // Memory held outside pages (the in-memory storage's tables and node
  // chunks): counted in the current load; a release never takes it below 0.
  void AddMemory(int64_t bytes);

  void AddAccessor();
  void RemoveAccessor();

  // Totals stored in a file whose pages all start on disk.
  void SetEvictedTotals(uint64_t blocks, uint64_t btSize, uint64_t elmSize);

  LoadLimiterStats GetStats() const;

  // Only for callers that hold the limiter mutex.
  void EvictPages(uint64_t steps);

private:
  void Register(Handle& page, uint64_t durationUs);
  void Unlink(Handle& page);

  mutable std::mutex mMutex;
  Handle* mHead = nullptr;
  Handle* mTail = nullptr;
  Handle* mSaveCursor = nullptr;
  Handle* mEvictCursor = nullptr;
  std::atomic<uint64_t> mPreferredLoad;
  std::atomic<uint64_t> mCurrentLoad{0}, mPeakLoad{0};
  uint64_t mEvictedLoad = 0;
  uint64_t mCurrentBlocks = 0, mPeakBlocks = 0, mEvictedBlocks = 0;
  std::atomic<uint64_t> mCurrentBtSize{0}, mPeakBtSize{0};
  uint64_t mEvictedBtSize = 0;
  std::atomic<uint64_t> mCurrentElmSize{0}, mPeakElmSize{0};
  uint64_t mEvictedElmSize = 0;
  std::atomic<uint64_t> mPageAccesses{0};
  uint64_t mPageMisses = 0, mPageEvicts = 0;
  uint64_t mDiskReads = 0, mReadMin = 0, mReadMax = 0, mReadSum = 0;
  uint64_t mDiskWrites = 0, mWriteMin = 0, mWriteMax = 0, mWriteSum = 0;
  std::atomic<uint64_t> mAccessors{0}, mPeakAccessors{0};
};

} // namespace ke::database
