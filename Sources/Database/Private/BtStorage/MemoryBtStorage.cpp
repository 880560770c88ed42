/*
 * Stores BTs sparsely in memory: each LOD has shards, each shard a hash table of nodes, and each
 * node 64 BTs. A BT's state word indexes either the shared dictionary or, from kPrivateMaskBase
 * up, the storage's own masks. Handles resolve their node on first need and hold a reference; the
 * last release frees an empty node or deduplicates its changed masks. The first BT in a group of
 * eight sets a data-below bit one LOD up, and so on to the top. Shard locks nest from lower to
 * higher LODs, an order that new code must keep.
 */
#include "MemoryBtStorage.h"

#include "BtMaskStore.h"
#include "Core/Log/Log.h"
#include "LoadLimiter.h"
#include "SpinGuard.h"

#include <bit>
#include <cstring>
#include <mutex>

namespace ke::database {

// Each shard lists its chunks through mNext and keeps them until the storage dies; a freed node
// goes to the free list, not back to the allocator.
struct MemoryBtStorage::Chunk
{
  Chunk* mNext;
  MemoryElm mNodes[kNodesPerChunk];
};

namespace {

// Interleaves the low two bits of each axis: bits 0 to 2 pick the BT within its group of eight,
// bits 3 to 5 the group within the node. Key (3, 0, 1) gives 1 + 4 + 8 = 13, which is BT 5 of
// group 1.
inline uint8_t ChildIndex(const BtKey& k)
{
  return uint8_t((k.x & 1) | (k.y & 1) << 1 | (k.z & 1) << 2 | (k.x & 2) << 2 | (k.y & 2) << 3 | (k.z & 2) << 4);
}

// The shift rounds down for negative keys too: -3 becomes -2, so the eight keys of a group share
// one parent on both sides of zero.
BtKey Parent(const BtKey& k) { return {k.x >> 1, k.y >> 1, k.z >> 1}; }

// The exists and has-data-below masks change under the shard lock and are
// read without it (HasBtOrChildren), so their stores are atomic too.
void SetBits(uint64_t& mask, uint64_t value)
{
  std::atomic_ref<uint64_t>(mask).store(value, std::memory_order_relaxed);
}

uint64_t LoadBits(uint64_t& mask) { return std::atomic_ref<uint64_t>(mask).load(std::memory_order_relaxed); }

bool GroupEmpty(const MemoryElm& n, uint8_t child)
{
  // child & 56 is the first bit of the group's byte; child 13 gives 8, so bits 8 to 15 of both
  // masks are tested.
  return (((n.mBtMask | n.mChildMask) >> (child & 56)) & 0xFF) == 0;
}

} // namespace

// The object behind every handle of this storage. It resolves its node on
// first need and holds one node reference until it moves to another node or
// dies.
class MemoryBtHandleImplementation final : public BtHandleImplementation
{
public:
  MemoryBtHandleImplementation(MemoryBtStorage& storage, uint32_t lod, const BtKey& key) : mStorage(storage)
  {
    Stand(lod, key);
    mStorage.mLimiter.AddAccessor();
  }
  ~MemoryBtHandleImplementation() override
  {
    Release();
    mStorage.mLimiter.RemoveAccessor();
  }

  void MoveTo(uint32_t lod, const BtKey& key) override
  {
    // Below LOD 19 the key range ends on node boundaries, so a key in the
    // current in-range node is in range too.
    const bool sameNode = !mOutOfRange && lod == mLod && (key.x >> 2) == mNx && (key.y >> 2) == mNy &&
                          (key.z >> 2) == mNz && (lod < 19 || IsBtKeyInRange(lod, key));
    // Within one node a move changes just the child and needs no lock. Any other move lets the
    // node go, which may free it or deduplicate its masks.
    if (sameNode) {
      mChild = ChildIndex(key);
      mKey = key;
      return;
    }
    Release();
    Stand(lod, key);
  }
  void MoveTo(const BtKey& key) override { MoveTo(mLod, key); }

  // States 0 and 1 are the dictionary's empty and full entries. A private mask answers false to
  // both whatever its bits, and so does an absent BT.
  bool IsFull() override { return State() == 1; }
  bool IsEmpty() override { return State() == 0; }
  bool Exists() override { return State() != kNoBt; }
  bool HasBtOrChildren(bool childrenOnly) override
  {
    MemoryElm* n = Resolve(false);
    if (!n) return false;
    // Held, the node stays; a bit another thread changes meanwhile may be seen either way.
    const uint64_t bits = childrenOnly ? LoadBits(n->mChildMask) : (LoadBits(n->mChildMask) | LoadBits(n->mBtMask));
    return (bits >> mChild) & 1;
  }
  const uint8_t* GetMask() override
  {
    const uint32_t s = State();
    if (s == kNoBt) return nullptr;
    return s < kPrivateMaskBase ? mStorage.mDictionary->MaskAt(s)
                                : mStorage.mPrivateMasks->MaskAt(s - kPrivateMaskBase);
  }
  uint8_t GetFlags() override
  {
    MemoryElm* n = Resolve(false);
    return n ? n->mFlags[mChild] : 0;
  }
  uint32_t GetStateWord() override { return State(); }
  bool IsMaskShared() override { return State() < kPrivateMaskBase; }

  // Returns a private mask to write into: an absent BT is created, a shared one is copied first,
  // and a private one is used as it is. created reports just the first case.
  uint8_t* GetMaskForWrite(bool& created) override
  {
    created = false;
    if (!Writable("GetMaskForWrite")) return nullptr;
    MemoryElm* n = mNode;
    bool made = false;
    if (!n) {
      // The node's first need: its look-up and an absent BT's creation under one lock.
      MemoryBtStorage::Shard& shard = mStorage.GetShards(mLod, true)[mShard];
      SpinGuard lock(shard.mLock);
      n = mStorage.FindOrCreateNode(shard, mNodeKey, mHash);
      ++n->mRefCount;
      mNode = n;
      if (n->mStates[mChild] == kNoBt) {
        CreateLocked(*n);
        made = true;
      }
    }
    const uint64_t bit = 1ull << mChild;
    // Only a release to no reference or an erase of this BT clears the bit,
    // and neither can overlap this call, so a set bit needs no write.
    if (!(n->mModifiedMask.load(std::memory_order_relaxed) & bit))
      n->mModifiedMask.fetch_or(bit, std::memory_order_relaxed);
    uint32_t& state = n->mStates[mChild];
    BtMaskStore& priv = *mStorage.mPrivateMasks;
    if (made) {
      created = true;
    } else if (state == kNoBt) {
      created = true;
      // Reached when an earlier call already resolved the node. A held node proves that the shard
      // array exists, so the result of GetShards needs no check.
      SpinGuard lock(mStorage.GetShards(mLod, false)[mShard].mLock);
      CreateLocked(*n);
    } else if (state < kPrivateMaskBase) {
      // Copy on write: the mask is copied before its dictionary reference is released. The BT
      // count stays as it is and the shared count drops by one.
      uint32_t m;
      priv.AllocMasks(1, &m, false);
      std::memcpy(priv.GetMaskForWriteUnchecked(m), mStorage.mDictionary->GetMaskUnchecked(state), 64);
      mStorage.mDictionary->ReleaseMask(state);
      state = m + kPrivateMaskBase;
      mStorage.mSharedBtCount[mLod].mValue.fetch_sub(1, std::memory_order_relaxed);
    }
    return priv.GetMaskForWriteUnchecked(state - kPrivateMaskBase);
  }

  void Erase() override
  {
    MemoryElm* n = Resolve(false);
    if (!n || n->mStates[mChild] == kNoBt) return;
    const uint64_t bit = 1ull << mChild;
    n->mModifiedMask.fetch_and(~bit, std::memory_order_relaxed);
    const uint32_t state = n->mStates[mChild];
    if (state < kPrivateMaskBase) {
      mStorage.mDictionary->ReleaseMask(state);
      mStorage.mSharedBtCount[mLod].mValue.fetch_sub(1, std::memory_order_relaxed);
    } else {
      mStorage.mPrivateMasks->ReleaseMask(state - kPrivateMaskBase);
    }
    mStorage.mBtCount[mLod].mValue.fetch_sub(1, std::memory_order_relaxed);
    n->mStates[mChild] = kNoBt;
    MemoryBtStorage::Shard& shard = mStorage.GetShards(mLod, false)[mShard];
    SpinGuard lock(shard.mLock);
    SetBits(n->mBtMask, n->mBtMask & ~bit);
    // The shard lock is still held while the parents change, so a BT created in the same group
    // cannot slip in between and leave the data-below bit wrong. This handle's reference keeps the
    // node until release, even when it is now empty.
    if (GroupEmpty(*n, mChild)) mStorage.UnregisterChild(mLod + 1, Parent(mKey));
  }

  void SetFlags(uint8_t flags) override
  {
    if (!Writable("SetFlags")) return;
    // A node made here for an absent BT gets no mask bits. If nothing else is added, the last
    // release frees it and the flags go with it.
    if (MemoryElm* n = Resolve(true)) n->mFlags[mChild] = flags;
  }

  // An absent BT is bound to the entry and reported as created. An existing one is rebound only
  // with replace; without it the call changes nothing and logs nothing.
  void SetSharedMask(uint32_t index, bool replace, bool& created) override
  {
    created = false;
    if (!Writable("SetSharedMask")) return;
    BtMaskStore& dict = *mStorage.mDictionary;
    if (!dict.IsDictionaryIndex(index)) {
      KE_LOG_ERROR("MemoryBtStorage::SetSharedMask: {} is not a dictionary entry (dictionary holds {})", index,
                   dict.GetDictionaryCount());
      return;
    }
    MemoryElm* n = Resolve(true);
    if (!n) return;
    uint32_t& state = n->mStates[mChild];
    if (state == kNoBt) {
      // Erase and copy-on-write release a reference, so binding takes one.
      dict.AddDictionaryRef(index);
      state = index;
      mStorage.mBtCount[mLod].mValue.fetch_add(1, std::memory_order_relaxed);
      mStorage.mSharedBtCount[mLod].mValue.fetch_add(1, std::memory_order_relaxed);
      created = true;
      AddToTree(*n);
      return;
    }
    if (!replace) return;
    if (state < kPrivateMaskBase) {
      dict.ReleaseMask(state);
    } else {
      mStorage.mPrivateMasks->ReleaseMask(state - kPrivateMaskBase);
      mStorage.mSharedBtCount[mLod].mValue.fetch_add(1, std::memory_order_relaxed);
    }
    dict.AddDictionaryRef(index);
    state = index;
  }

  uint8_t GetGroupBits(bool childrenOnly) override
  {
    MemoryElm* n = Resolve(false);
    if (!n) return 0;
    const uint64_t bits = childrenOnly ? LoadBits(n->mChildMask) : (LoadBits(n->mChildMask) | LoadBits(n->mBtMask));
    return uint8_t(bits >> (mChild & 56));
  }

  bool Peek(BtPeek& out, bool pin) override
  {
    // Without a pin, a handle that has no node yet reads the mask and stays without one. The path
    // below holds the node and also hands out the state word and epoch as seen, which a caller can
    // compare later.
    if (!mNode && !pin && !mOutOfRange) return PeekUnheld(out);
    out.state = nullptr;
    out.mask = nullptr;
    MemoryElm* n = Resolve(false);
    if (!n) return true;
    // The node stays while this implementation holds it, and with it the state word.
    const uint32_t s = n->mStates[mChild];
    out.state = &n->mStates[mChild];
    out.stateSeen = s;
    out.epoch = &mStorage.mMaskEpoch;
    out.epochSeen = mStorage.mMaskEpoch;
    out.mask = s == kNoBt                ? nullptr
               : s < kPrivateMaskBase ? mStorage.mDictionary->MaskAt(s)
                                      : mStorage.mPrivateMasks->MaskAt(s - kPrivateMaskBase);
    return true;
  }

  bool PeekGroup(BtPeek* out) override
  {
    // One look-up serves all eight BTs, which are filled in index order. If the node is absent,
    // their states and masks are null and the result is false.
    MemoryElm* n = Resolve(false);
    const uint8_t base = mChild & 56;
    for (uint32_t c = 0; c < 8; ++c) {
      BtPeek& p = out[c];
      p.epoch = &mStorage.mMaskEpoch;
      p.epochSeen = mStorage.mMaskEpoch;
      if (!n) {
        p.state = nullptr;
        p.mask = nullptr;
        continue;
      }
      const uint32_t s = n->mStates[base | c];
      p.state = &n->mStates[base | c];
      p.stateSeen = s;
      p.mask = s == kNoBt                ? nullptr
               : s < kPrivateMaskBase ? mStorage.mDictionary->MaskAt(s)
                                      : mStorage.mPrivateMasks->MaskAt(s - kPrivateMaskBase);
    }
    return n != nullptr;
  }

private:
  // The BT's mask under one hold of the shard lock, without holding the
  // node: scattered reads then cost one lock and nothing at the next move.
  bool PeekUnheld(BtPeek& out)
  {
    // The state stays null on this path, as nothing keeps the node once the lock is dropped.
    out.state = nullptr;
    out.mask = nullptr;
    MemoryBtStorage::Shard* shards = mStorage.GetShards(mLod, false);
    if (!shards) return true;
    MemoryBtStorage::Shard& shard = shards[mShard];
    uint32_t s;
    {
      SpinGuard lock(shard.mLock);
      auto* n = static_cast<MemoryElm*>(shard.mTable.Find(mNodeKey, mHash));
      s = n ? n->mStates[mChild] : kNoBt;
    }
    if (s != kNoBt)
      out.mask = s < kPrivateMaskBase ? mStorage.mDictionary->MaskAt(s)
                                      : mStorage.mPrivateMasks->MaskAt(s - kPrivateMaskBase);
    return true;
  }

  // Works out all that a look-up needs without touching the storage. Each axis splits into node
  // and child: x = 13 is node 3 and child bits 1, as 13 = 3 * 4 + 1.
  void Stand(uint32_t lod, const BtKey& key)
  {
    mLod = lod;
    mKey = key;
    mOutOfRange = !IsBtKeyInRange(lod, key);
    mNx = key.x >> 2;
    mNy = key.y >> 2;
    mNz = key.z >> 2;
    mChild = ChildIndex(key);
    mShard = MemoryBtStorage::ShardOf(mNx, mNy, mNz);
    mNodeKey = MemoryBtStorage::PackNodeKey(mNx, mNy, mNz);
    mHash = HashNodeKey(mNodeKey);
  }

  bool Writable(const char* op) const
  {
    // Reads need no such check: Resolve finds no node for an out-of-range key, so the BT reads as
    // absent.
    if (!mOutOfRange) return true;
    KE_LOG_ERROR("MemoryBtStorage::{}: BT key out of range ({}, {}, {} at LOD {}; LOD 0 keys lie in {}..{})", op,
                 mKey.x, mKey.y, mKey.z, mLod, kBtKeyMin, kBtKeyMax);
    return false;
  }

  uint32_t State()
  {
    MemoryElm* n = Resolve(false);
    return n ? n->mStates[mChild] : kNoBt;
  }

  MemoryElm* Resolve(bool create)
  {
    // A miss is not remembered, so a later call can find a node that another thread has made
    // since. An out-of-range key never gets a node, even with create set.
    if (mNode || mOutOfRange) return mNode;
    MemoryBtStorage::Shard* shards = mStorage.GetShards(mLod, create);
    if (!shards) return nullptr;
    MemoryBtStorage::Shard& shard = shards[mShard];
    SpinGuard lock(shard.mLock);
    MemoryElm* n = create ? mStorage.FindOrCreateNode(shard, mNodeKey, mHash)
                          : static_cast<MemoryElm*>(shard.mTable.Find(mNodeKey, mHash));
    if (n) {
      ++n->mRefCount;
      mNode = n;
    }
    return n;
  }

  // An absent BT gets a new private mask, its exists bit and, when its group
  // was empty, the parent's data-below bit; the caller holds the shard lock.
  void CreateLocked(MemoryElm& n)
  {
    n.mStates[mChild] = mStorage.mPrivateMasks->AllocMask() + kPrivateMaskBase;
    mStorage.mBtCount[mLod].mValue.fetch_add(1, std::memory_order_relaxed);
    // Must be read before the exists bit is set; afterwards the group no longer looks empty and
    // the parent's bit would be missed.
    const bool wasEmpty = GroupEmpty(n, mChild);
    SetBits(n.mBtMask, n.mBtMask | 1ull << mChild);
    if (wasEmpty) mStorage.RegisterChild(mLod + 1, Parent(mKey));
  }

  // A BT came into existence: its exists bit, and the parent's data-below bit
  // when the group was empty.
  void AddToTree(MemoryElm& n)
  {
    MemoryBtStorage::Shard& shard = mStorage.GetShards(mLod, false)[mShard];
    SpinGuard lock(shard.mLock);
    const bool wasEmpty = GroupEmpty(n, mChild);
    SetBits(n.mBtMask, n.mBtMask | 1ull << mChild);
    if (wasEmpty) mStorage.RegisterChild(mLod + 1, Parent(mKey));
  }

  void Release()
  {
    if (!mNode) return;
    MemoryElm* n = mNode;
    mNode = nullptr;
    MemoryBtStorage::Shard& shard = mStorage.GetShards(mLod, false)[mShard];
    SpinGuard lock(shard.mLock);
    // Past this point no handle holds the node, and the shard lock keeps new holders out, so its
    // states can be rewritten or the node freed.
    if (--n->mRefCount != 0) return;
    if ((n->mBtMask | n->mChildMask) == 0) {
      mStorage.RemoveNode(shard, mNodeKey, mHash, n);
      return;
    }
    uint64_t modified = n->mModifiedMask.load(std::memory_order_relaxed);
    if (!modified) return;
    n->mModifiedMask.store(0, std::memory_order_relaxed);
    if (!mStorage.mDeduplicateMasks) return;
    const uint64_t deduplicated =
        DeduplicateModifiedStates(modified, n->mStates, *mStorage.mDictionary, *mStorage.mPrivateMasks);
    mStorage.mSharedBtCount[mLod].mValue.fetch_add(deduplicated, std::memory_order_relaxed);
  }

  MemoryBtStorage& mStorage;
  MemoryElm* mNode = nullptr;
  uint64_t mNodeKey = 0;
  uint64_t mHash = 0;
  uint32_t mLod = 0;
  uint32_t mShard = 0;
  BtKey mKey{};
  int32_t mNx = 0, mNy = 0, mNz = 0;
  uint8_t mChild = 0;
  bool mOutOfRange = false;
};

// Dictionary and limiter are kept by address and must outlive the storage; the destructor still
// uses the limiter.
MemoryBtStorage::MemoryBtStorage(BtMaskStore& dictionary, LoadLimiter& limiter)
  : mDictionary(&dictionary), mLimiter(limiter), mPrivateMasks(std::make_unique<BtMaskStore>(uint64_t(0)))
{
}

MemoryBtStorage::~MemoryBtStorage()
{
  // Handles must be gone by now, as their release would touch the deleted shards. Chunks are
  // returned whole, without destroying their nodes one by one.
  for (auto& lodShards : mShards) {
    Shard* shards = lodShards.load();
    if (!shards) continue;
    for (uint32_t s = 0; s < kShardsPerLod; ++s) {
      for (Chunk* c = shards[s].mChunks; c;) {
        Chunk* next = c->mNext;
        CountingAllocator{&mLimiter, &mChunkBytes}.Deallocate(c, sizeof(Chunk));
        c = next;
      }
    }
    delete[] shards;
  }
}

MemoryBtStorage::Shard* MemoryBtStorage::GetShards(uint32_t lod, bool create)
{
  // The acquire load pairs with the release store below: a thread that sees the array also sees
  // its tables with their allocators set.
  Shard* shards = mShards[lod].load(std::memory_order_acquire);
  if (shards || !create) return shards;
  // A LOD's shard array is made on its first write, so untouched LODs cost nothing.
  std::lock_guard lock(mShardCreation);
  // Checked again under the mutex, as another thread may have made the array while this one
  // waited.
  shards = mShards[lod].load(std::memory_order_acquire);
  if (shards) return shards;
  shards = new Shard[kShardsPerLod];
  for (uint32_t s = 0; s < kShardsPerLod; ++s) shards[s].mTable.SetAllocator({&mLimiter, &mTableBytes});
  mShards[lod].store(shards, std::memory_order_release);
  return shards;
}

uint32_t MemoryBtStorage::ShardOf(int32_t nx, int32_t ny, int32_t nz)
{
  // Bits 3 to 5 of each BT coordinate are bits 1 to 3 of the node coordinate.
  return uint32_t((nx >> 1) & 7) | uint32_t((ny >> 1) & 7) << 3 | uint32_t((nz >> 1) & 7) << 6;
}

uint64_t MemoryBtStorage::PackNodeKey(int32_t nx, int32_t ny, int32_t nz)
{
  // With 21 bits per axis, keys are distinct only for node coordinates within a span of 2^21; -1
  // becomes 0x1FFFFF.
  return (uint64_t(uint32_t(nx)) & 0x1FFFFF) | (uint64_t(uint32_t(ny)) & 0x1FFFFF) << 21 |
         (uint64_t(uint32_t(nz)) & 0x1FFFFF) << 42;
}

MemoryElm* MemoryBtStorage::TakeNode(Shard& shard)
{
  if (!shard.mFreeList) {
    auto* chunk = static_cast<Chunk*>(CountingAllocator{&mLimiter, &mChunkBytes}.Allocate(sizeof(Chunk)));
    chunk->mNext = shard.mChunks;
    shard.mChunks = chunk;
    // Counting down leaves node 0 on top of the free list, so a fresh chunk is handed out in
    // memory order.
    for (uint32_t i = kNodesPerChunk; i-- > 0;) {
      MemoryElm* n = new (&chunk->mNodes[i]) MemoryElm;
      std::memcpy(n->mFlags, &shard.mFreeList, sizeof(MemoryElm*));
      shard.mFreeList = n;
    }
    shard.mFreeCount += kNodesPerChunk;
    shard.mNodeCount += kNodesPerChunk;
  }
  MemoryElm* n = shard.mFreeList;
  std::memcpy(&shard.mFreeList, n->mFlags, sizeof(MemoryElm*));
  --shard.mFreeCount;
  // The free-list link lived in these bytes and has been read by now. The 0xFF fill marks all
  // children absent, which relies on kNoBt being all ones.
  std::memset(n->mFlags, 0, sizeof(n->mFlags));
  std::memset(n->mStates, 0xFF, sizeof(n->mStates));
  n->mRefCount = 0;
  SetBits(n->mBtMask, 0);
  SetBits(n->mChildMask, 0);
  n->mModifiedMask.store(0, std::memory_order_relaxed);
  return n;
}

void MemoryBtStorage::FreeNode(Shard& shard, MemoryElm* n)
{
  // The free list runs through the node's first word.
  std::memcpy(n->mFlags, &shard.mFreeList, sizeof(MemoryElm*));
  shard.mFreeList = n;
  ++shard.mFreeCount;
}

// The caller holds the shard lock. A new node has no reference and no mask bits; unless the caller
// adds one, it stays in the table until some handle resolves and releases it.
MemoryElm* MemoryBtStorage::FindOrCreateNode(Shard& shard, uint64_t key, uint64_t hash)
{
  if (auto* n = static_cast<MemoryElm*>(shard.mTable.Find(key, hash))) return n;
  MemoryElm* n = TakeNode(shard);
  shard.mTable.Insert(key, hash, n);
  return n;
}

void MemoryBtStorage::RemoveNode(Shard& shard, uint64_t key, uint64_t hash, MemoryElm* node)
{
  shard.mTable.Erase(key, hash);
  FreeNode(shard, node);
}

void MemoryBtStorage::RegisterChild(uint32_t lod, const BtKey& k)
{
  if (lod >= kStorageLodCount) {
    // Above the top LOD the key widens the box from k to k + 1, so the box is in units of the LOD
    // after the last stored one.
    SpinGuard lock(mBoxLock);
    mBox.AddPoint({k.x, k.y, k.z});
    mBox.AddPoint({k.x + 1, k.y + 1, k.z + 1});
    return;
  }
  // BT (5, 0, 0) at LOD 0 marks (2, 0, 0) at LOD 1 as child 8, then (1, 0, 0) at LOD 2 as child 1.
  // The climb ends at the first group that already has a bit, since its parents are marked. The
  // lower shard locks stay held meanwhile.
  const int32_t nx = k.x >> 2, ny = k.y >> 2, nz = k.z >> 2;
  const uint64_t key = PackNodeKey(nx, ny, nz);
  Shard& shard = GetShards(lod, true)[ShardOf(nx, ny, nz)];
  SpinGuard lock(shard.mLock);
  MemoryElm* n = FindOrCreateNode(shard, key, HashNodeKey(key));
  const uint8_t c = ChildIndex(k);
  if (GroupEmpty(*n, c)) RegisterChild(lod + 1, Parent(k));
  SetBits(n->mChildMask, n->mChildMask | 1ull << c);
}

void MemoryBtStorage::UnregisterChild(uint32_t lod, const BtKey& k)
{
  if (lod >= kStorageLodCount) return; // the box never shrinks
  Shard* shards = GetShards(lod, false);
  if (!shards) return;
  const int32_t nx = k.x >> 2, ny = k.y >> 2, nz = k.z >> 2;
  const uint64_t key = PackNodeKey(nx, ny, nz), hash = HashNodeKey(key);
  Shard& shard = shards[ShardOf(nx, ny, nz)];
  SpinGuard lock(shard.mLock);
  auto* n = static_cast<MemoryElm*>(shard.mTable.Find(key, hash));
  if (!n) return;
  const uint8_t c = ChildIndex(k);
  // Cleared first, so the group test sees what remains and the climb goes on just when the group
  // has emptied. A node that is empty but still referenced is left for its last release to free.
  SetBits(n->mChildMask, n->mChildMask & ~(1ull << c));
  if (GroupEmpty(*n, c)) UnregisterChild(lod + 1, Parent(k));
  if ((n->mBtMask | n->mChildMask) == 0 && n->mRefCount == 0) RemoveNode(shard, key, hash, n);
}

ReadBtHandle MemoryBtStorage::GetBt(uint32_t lod, const BtKey& key)
{
  return ReadBtHandle(std::make_unique<MemoryBtHandleImplementation>(*this, lod, key));
}

BtHandle MemoryBtStorage::GetBtForWrite(uint32_t lod, const BtKey& key)
{
  return BtHandle(std::make_unique<MemoryBtHandleImplementation>(*this, lod, key));
}

uint64_t MemoryBtStorage::GetBtCount(uint32_t lod) const
{
  return lod < kStorageLodCount ? mBtCount[lod].mValue.load(std::memory_order_relaxed) : 0;
}

uint64_t MemoryBtStorage::GetSharedBtCount(uint32_t lod) const
{
  return lod < kStorageLodCount ? mSharedBtCount[lod].mValue.load(std::memory_order_relaxed) : 0;
}

Box3<int> MemoryBtStorage::GetAabb() const
{
  SpinGuard lock(mBoxLock);
  return mBox;
}

uint64_t MemoryBtStorage::GetNodeCount(uint32_t lod) const
{
  Shard* shards = lod < kStorageLodCount ? mShards[lod].load() : nullptr;
  if (!shards) return 0;
  uint64_t n = 0;
  // Nodes that hold nothing but data-below bits are counted too.
  for (uint32_t s = 0; s < kShardsPerLod; ++s) n += shards[s].mTable.Size();
  return n;
}

uint64_t MemoryBtStorage::GetMemoryUsage() const
{
  // The shard arrays come from plain new, outside the allocator's byte counts, so their size is
  // added here. The dictionary is not owned and is left out.
  uint64_t shardBytes = 0;
  for (const auto& s : mShards)
    if (s.load()) shardBytes += sizeof(Shard) * kShardsPerLod;
  return sizeof(*this) + shardBytes + mTableBytes.load() + mChunkBytes.load() + mPrivateMasks->GetMemoryUsage();
}

// Writes up to eight BTs under one shard lock, without a handle. group is the first key of its
// group, with even coordinates: (2, 0, 2) gives base 40, and c = 5 lands on child 45. BTs that
// already exist are left untouched and returned as bits.
uint8_t MemoryBtStorage::WriteNewGroup(uint32_t lod, const BtKey& group, const NewGroup& bts)
{
  const int32_t nx = group.x >> 2, ny = group.y >> 2, nz = group.z >> 2;
  const uint64_t key = PackNodeKey(nx, ny, nz);
  const uint8_t base = ChildIndex(group); // the group's byte in the node's masks
  Shard& shard = GetShards(lod, true)[ShardOf(nx, ny, nz)];
  BtMaskStore& dict = *mDictionary;
  BtMaskStore& priv = *mPrivateMasks;
  std::lock_guard lock(shard.mLock);
  MemoryElm* n = FindOrCreateNode(shard, key, HashNodeKey(key));
  uint8_t existing = 0;
  uint64_t made = 0, shared = 0;
  uint32_t privateChildren[8];
  uint32_t privateCount = 0;
  for (uint32_t c = 0; c < 8; ++c) {
    if (!((bts.children >> c) & 1)) continue;
    const uint8_t child = uint8_t(base | c);
    uint32_t& state = n->mStates[child];
    if (state != kNoBt) {
      existing |= uint8_t(1u << c);
      continue;
    }
    // A null mask means that entries[c] already names a dictionary entry, which is bound without a
    // check.
    if (const uint8_t* mask = bts.masks[c]) {
      const uint32_t d = mDeduplicateMasks ? dict.FindInDictionary(mask) : kNoMask;
      if (d != kNoMask) {
        dict.AddDictionaryRef(d);
        state = d;
        ++shared;
      } else {
        privateChildren[privateCount++] = c;
      }
    } else {
      dict.AddDictionaryRef(bts.entries[c]);
      state = bts.entries[c];
      ++shared;
    }
    if (bts.flags) n->mFlags[child] = bts.flags[c];
    // No modified bit is set: with deduplication on, the dictionary look-up has just been done
    // here.
    made |= 1ull << child;
  }
  // The group's private masks in one step, unzeroed: each is overwritten whole.
  uint32_t fresh[8];
  priv.AllocMasks(privateCount, fresh, false);
  for (uint32_t i = 0; i < privateCount; ++i) {
    const uint32_t c = privateChildren[i];
    std::memcpy(priv.GetMaskForWriteUnchecked(fresh[i]), bts.masks[c], 64);
    n->mStates[base | c] = fresh[i] + kPrivateMaskBase;
  }
  if (made) {
    if (GroupEmpty(*n, base)) RegisterChild(lod + 1, Parent(group));
    SetBits(n->mBtMask, n->mBtMask | made);
    mBtCount[lod].mValue.fetch_add(uint64_t(std::popcount(made)), std::memory_order_relaxed);
    mSharedBtCount[lod].mValue.fetch_add(shared, std::memory_order_relaxed);
  }
  return existing;
}

void MemoryBtStorage::SetBtDictionary(BtMaskStore& dictionary)
{
  // Takes no shard locks and replaces both mask stores, so no other thread may use the storage
  // meanwhile. The old stores are read throughout the loop and are therefore swapped only after
  // it.
  auto fresh = std::make_unique<BtMaskStore>(mPrivateMasks->GetLiveCount());
  for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) {
    Shard* shards = mShards[lod].load();
    if (!shards) continue;
    uint64_t shared = 0;
    for (uint32_t s = 0; s < kShardsPerLod; ++s) {
      shards[s].mTable.ForEach([&](uint64_t, void* value) {
        auto* n = static_cast<MemoryElm*>(value);
        for (uint32_t& state : n->mStates) {
          if (state == kNoBt) continue;
          const uint8_t* mask = state < kPrivateMaskBase ? mDictionary->GetMaskUnchecked(state)
                                                         : mPrivateMasks->GetMaskUnchecked(state - kPrivateMaskBase);
          const uint32_t d = dictionary.FindInDictionary(mask);
          // Decided by the new dictionary alone: a private mask found in it becomes shared, and a
          // shared one missing from it becomes private. The deduplication setting plays no part.
          if (d != kNoMask) {
            dictionary.AddDictionaryRef(d);
            state = d;
            ++shared;
          } else {
            const uint32_t m = fresh->AllocMask();
            std::memcpy(fresh->GetMaskForWriteUnchecked(m), mask, 64);
            state = m + kPrivateMaskBase;
          }
        }
      });
    }
    // Rebinding moves BTs between shared and private; the count follows.
    mSharedBtCount[lod].mValue.store(shared, std::memory_order_relaxed);
  }
  mDictionary = &dictionary;
  mPrivateMasks = std::move(fresh);
  // Masks the voxel caches kept may have moved or gone with the old stores.
  ++mMaskEpoch;
}

} // namespace ke::database
