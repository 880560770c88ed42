// The BT storage of layers without a record file: every BT stays in memory
// for the layer's life. Each LOD is split into 512 shards by coordinate bits,
// each with a one-byte spin lock, a node table and a node pool; a node holds
// the 4x4x4 BTs of one block. Built for many threads writing different
// regions at once.
#pragma once

#include "BtStorage.h"
#include "Core/Image/SpinLock.h"
#include "NodeHashMap.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ke::database {

// One node: 4x4x4 BT positions of one LOD. Child index bits 0-2 pick the BT
// in its 2x2x2 group, bits 3-5 the group, so a group is one byte of each mask.
struct MemoryElm
{
  uint8_t mFlags[64];
  uint32_t mStates[64];
  // Wide enough for every handle and iterator level that may stand on it.
  uint64_t mRefCount;
  uint64_t mBtMask;
  uint64_t mChildMask;
  std::atomic<uint64_t> mModifiedMask;
};

class MemoryBtStorage final : public IBtStorage
{
public:
  static constexpr uint32_t kShardsPerLod = 512;

  bool HasExactGroupBits() const override { return true; }
  // Nodes per pool chunk: small, because every shard that is touched at all
  // carves one chunk and a volume touches many shards.
  static constexpr uint32_t kNodesPerChunk = 8;

  MemoryBtStorage(BtMaskStore& dictionary, LoadLimiter& limiter);
  ~MemoryBtStorage() override;

  ReadBtHandle GetBt(uint32_t lod, const BtKey& key) override;
  BtHandle GetBtForWrite(uint32_t lod, const BtKey& key) override;
  uint64_t GetBtCount(uint32_t lod) const override;
  uint64_t GetSharedBtCount(uint32_t lod) const override;
  uint32_t GetLodCount() const override { return kStorageLodCount; }
  Box3<int> GetAabb() const override;
  void SetBtDictionary(BtMaskStore& dictionary) override;
  void SetDeduplicateMasks(uint8_t flag) override { mDeduplicateMasks = flag; }
  uint64_t GetMemoryUsage() const override;

  // Nodes in the tables of one LOD (tests and statistics).
  uint64_t GetNodeCount(uint32_t lod) const;

  // The scene importer's bulk write: the new BTs of one 2x2x2 group (a key
  // even on each axis, inside the LOD's range) under one shard lock. Child c
  // (bit 0 x, bit 1 y, bit 2 z) in children gets masks[c] (deduplicated against
  // the dictionary as a handle's write is) or, with masks[c] null, the
  // dictionary entry entries[c]; flags[c] too when flags is given. Children
  // that already exist are left alone and returned, for a handle to write.
  // Only the slots of children are read (and left unset for speed).
  struct NewGroup
  {
    uint8_t children = 0;
    const uint8_t* masks[8];
    uint32_t entries[8];
    const uint8_t* flags = nullptr;
  };
  uint8_t WriteNewGroup(uint32_t lod, const BtKey& group, const NewGroup& bts);

private:
  friend class MemoryBtHandleImplementation;

  struct Chunk;
  struct Shard
  {
    NodeHashMap mTable;
    Chunk* mChunks = nullptr;
    MemoryElm* mFreeList = nullptr;
    uint32_t mFreeCount = 0;
    uint32_t mNodeCount = 0;
    SpinLock mLock;
  };
  struct alignas(64) Counter
  {
    std::atomic<uint64_t> mValue{0};
  };

  Shard* GetShards(uint32_t lod, bool create);
  static uint32_t ShardOf(int32_t nx, int32_t ny, int32_t nz);
  static uint64_t PackNodeKey(int32_t nx, int32_t ny, int32_t nz);
  MemoryElm* TakeNode(Shard& shard);
  void FreeNode(Shard& shard, MemoryElm* node);
  // Caller holds the shard lock.
  MemoryElm* FindOrCreateNode(Shard& shard, uint64_t key, uint64_t hash);
  void RemoveNode(Shard& shard, uint64_t key, uint64_t hash, MemoryElm* node);
  void RegisterChild(uint32_t lod, const BtKey& key);
  void UnregisterChild(uint32_t lod, const BtKey& key);

  uint8_t mDeduplicateMasks = 1;
  // Raised whenever the storage rebinds its masks (BtPeek).
  uint64_t mMaskEpoch = 0;
  BtMaskStore* mDictionary;
  LoadLimiter& mLimiter;
  mutable SpinLock mBoxLock;
  Box3<int> mBox{true};
  std::atomic<Shard*> mShards[kStorageLodCount] = {};
  std::mutex mShardCreation;
  Counter mBtCount[kStorageLodCount];
  Counter mSharedBtCount[kStorageLodCount];
  std::unique_ptr<BtMaskStore> mPrivateMasks;
  std::atomic<uint64_t> mTableBytes{0};
  std::atomic<uint64_t> mChunkBytes{0};
};

} // namespace ke::database
