// The store of 64-byte BT masks addressed by u32 index. Its first entries may
// form a dictionary of masks common to the whole voxel database, shared
// read-only and counted by reference; every further entry is a private mask
// owned by one BT, handed out and taken back through four sharded free lists.
// The layer manager owns one store built from a dictionary; every BT storage
// owns one without a dictionary for its private masks.
#pragma once

#include "Core/Image/SpinLock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ke::database {

using BtMask = std::array<uint8_t, 64>;

inline constexpr uint32_t kNoMask = 0xFFFFFFFFu;

// Hash of a whole mask (in memory only: buckets and the frequency filter).
uint32_t HashBtMask(const uint8_t* mask) noexcept;

// A stream of masks, consumed once by the dictionary builders below.
class IBtMaskIterator
{
public:
  virtual ~IBtMaskIterator() = default;
  virtual bool IsValid() const = 0;
  virtual const uint8_t* Get() const = 0;
  virtual void Next() = 0;
};

class MaskFrequencyFilter
{
public:
  bool Contains(const uint8_t* mask) const noexcept;
  uint32_t GetThreshold() const noexcept { return mThreshold; }

private:
  friend MaskFrequencyFilter BuildMaskFrequencyFilter(std::unique_ptr<IBtMaskIterator>, uint64_t, uint64_t);
  std::vector<uint64_t> mBits;
  uint64_t mSize = 1;
  uint32_t mThreshold = 255;
};

// Counts hash slots of every mask and keeps the slots hit at least as often
// as the threshold that covers 1.5 x target slots (never below 2).
MaskFrequencyFilter BuildMaskFrequencyFilter(std::unique_ptr<IBtMaskIterator> masks, uint64_t capacity,
                                             uint64_t target);

// The empty and full masks, then up to count - 2 masks occurring at least
// twice, most frequent first.
std::vector<BtMask> SelectFrequentMasks(std::unique_ptr<IBtMaskIterator> masks, uint64_t count);

class BtMaskStore
{
public:
  // A dictionary store: masks[0..n-1] become entries 0..n-1 with no references.
  explicit BtMaskStore(const std::vector<BtMask>& masks);
  // A store of private masks only, with room for capacity masks at once.
  explicit BtMaskStore(uint64_t capacity);
  virtual ~BtMaskStore();

  BtMaskStore(const BtMaskStore&) = delete;
  BtMaskStore& operator=(const BtMaskStore&) = delete;

  virtual bool IsPrivateIndex(uint32_t i) const noexcept { return i >= mDictionaryCount; }
  virtual uint32_t FindInDictionary(const uint8_t* mask) const noexcept;
  virtual bool IsDictionaryIndex(uint32_t i) const noexcept { return i < mDictionaryCount; }
  virtual void AddDictionaryRef(uint32_t i) noexcept;
  // count references at once (the deduplication of a node's blocks).
  void AddDictionaryRefs(uint32_t i, uint32_t count) noexcept;
  virtual uint64_t GetDictionaryCount() const noexcept { return mDictionaryCount; }
  virtual uint64_t GetMaskBytes() const noexcept { return mElementCount.load(std::memory_order_relaxed) * 64; }
  virtual uint64_t GetMemoryUsage() const noexcept;
  virtual uint32_t GetRefCount(uint32_t i) const noexcept;
  virtual uint32_t Deduplicate(uint32_t i) noexcept;
  virtual uint32_t DuplicateMask(uint32_t i) noexcept;
  virtual uint32_t MakePrivate(uint32_t i) noexcept;
  virtual const uint8_t* GetMask(uint32_t i) const noexcept;
  virtual uint8_t* GetMaskForWrite(uint32_t i) noexcept;
  virtual const uint8_t* GetMaskUnchecked(uint32_t i) const noexcept;
  // GetMaskUnchecked without the call, for the storages' per-BT paths.
  const uint8_t* MaskAt(uint32_t i) const noexcept
  {
    uint8_t** table = mPageTable.load(std::memory_order_acquire);
    return std::atomic_ref<uint8_t*>(table[i / kMasksPerPage]).load(std::memory_order_acquire) +
           uint64_t(i % kMasksPerPage) * 64;
  }
  virtual uint8_t* GetMaskForWriteUnchecked(uint32_t i) noexcept;
  virtual uint32_t AllocMask() noexcept;
  // n masks at once, the ones n AllocMask calls in a row would hand out, with
  // each shard's lock taken once; zero false leaves the bytes of masks the
  // caller overwrites whole.
  void AllocMasks(uint32_t n, uint32_t* out, bool zero) noexcept;
  virtual uint64_t GetElementCount() const noexcept { return mElementCount.load(std::memory_order_acquire); }
  virtual uint64_t GetLiveCount() const noexcept;
  virtual void ReleaseMask(uint32_t i) noexcept;
  // Gives back n private masks as n ReleaseMask calls in a row would, with
  // each shard's lock taken once.
  void ReleasePrivateMasks(uint32_t n, const uint32_t* masks) noexcept;

private:
  static constexpr int kShards = 4;
  static constexpr uint64_t kMasksPerPage = 64; // one 4 KiB page

  uint64_t Reserve(uint64_t k);
  void Grow(uint64_t pages);
  void SetLink(uint32_t i, uint32_t next) noexcept;
  uint32_t GetLink(uint32_t i) const noexcept;
  void ReleasePrivate(uint32_t i) noexcept;
  // One mask off shard s's head; the caller holds its lock.
  uint32_t PopLocked(int s, bool zero) noexcept;

  std::atomic<uint8_t**> mPageTable{nullptr};
  uint64_t mPageTableCapacity = 0;
  std::vector<std::unique_ptr<uint8_t*[]>> mRetiredTables;
  std::unique_ptr<uint8_t*[]> mCurrentTable;
  std::atomic<uint64_t> mMemoryBytes{0};
  std::atomic<uint64_t> mPageCount{0};
  std::mutex mGrowthMutex;
  std::atomic<uint64_t> mElementCount{0};
  std::atomic<uint64_t> mReservedCount{0};
  uint64_t mDictionaryLive = 0;
  uint32_t mFreeHead[kShards] = {};
  uint32_t mFreeTail[kShards] = {};
  // Each count has one writer, the holder of one shard lock, so none needs
  // an atomic read-modify-write: a shard's free count is what its head side
  // added and kept plus what its tail side got back, and the live count is
  // the dictionary plus every mask handed out less every mask returned.
  uint64_t mHeadFree[kShards] = {};
  std::atomic<uint64_t> mReturned[kShards] = {};
  std::atomic<uint64_t> mHandedOut[kShards] = {};
  // Spin locks: each guards a handful of loads and stores.
  SpinLock mAllocMutex[kShards];
  SpinLock mReleaseMutex[kShards];
  std::atomic<uint64_t> mAllocTurn{0};
  std::atomic<uint64_t> mReleaseTurn{0};
  uint64_t mDictionaryCount = 0;
  uint64_t mBucketMask = 0;
  std::vector<uint32_t> mBuckets;
  std::vector<uint32_t> mChain;
  std::unique_ptr<std::atomic<uint32_t>[]> mDictionaryRefs;
  // Bit p set when some dictionary entry has p bits set: most written masks
  // (every release deduplicates them) are turned away without hashing.
  uint64_t mPopcounts[9] = {};
  // The first entries holding the empty and the full mask, which need no hash.
  uint32_t mEmptyEntry = kNoMask;
  uint32_t mFullEntry = kNoMask;
  bool mHasOtherEntries = false; // entries that are neither empty nor full
};

// Moves each modified block (bit c of modified names states[c]) whose private mask equals
// a dictionary entry over to that entry, releasing the private copy; the number moved.
// Both storages run this after a block's writes.
uint64_t DeduplicateModifiedStates(uint64_t modified, uint32_t* states, BtMaskStore& dictionary,
                                   BtMaskStore& privateMasks) noexcept;

} // namespace ke::database
