// The BT storage interface every layer keeps its BTs behind, the object
// behind every handle, and the move-only handles themselves. A BT is the
// 64-byte block of one position of one LOD; its state word says where the
// block is (kNoBt, 0 empty, 1 full, a dictionary entry, or a private mask).
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>
#include <memory>

namespace ke::database {

class BtMaskStore;
class LoadLimiter;

// A BT position in BT units of one LOD; the LOD is never part of it.
struct BtKey
{
  int32_t x, y, z;
  bool operator==(const BtKey&) const = default;
};
static_assert(sizeof(BtKey) == 12);

inline constexpr uint32_t kNoBt = 0xFFFFFFFFu;
inline constexpr uint32_t kPrivateMaskBase = 0x40000000u;
inline constexpr uint32_t kStorageLodCount = 30;

// Keys of LOD 0 hold 21 signed bits per axis; coarser LODs follow by shifts.
inline constexpr int32_t kBtKeyMin = -(1 << 20);
inline constexpr int32_t kBtKeyMax = (1 << 20) - 1;
inline bool IsBtKeyInRange(uint32_t lod, const BtKey& k)
{
  if (lod >= kStorageLodCount) return false;
  const int32_t lo = kBtKeyMin >> lod, hi = kBtKeyMax >> lod;
  return k.x >= lo && k.x <= hi && k.y >= lo && k.y <= hi && k.z >= lo && k.z <= hi;
}

// What a storage lets the per-thread voxel access keep of the BT a handle
// stands on, so that further voxels of that BT need no call: its mask (null
// when the BT is absent), and its state word and the storage's mask epoch
// as they were, which tell later that the mask is still the BT's. Good only
// while the handle stays on the BT. A peek without a state word (the
// storage did not hold the BT's node for it) serves the one read at hand.
struct BtPeek
{
  const uint8_t* mask = nullptr;
  const uint32_t* state = nullptr;
  const uint64_t* epoch = nullptr;
  uint32_t stateSeen = 0;
  uint64_t epochSeen = 0;

  bool IsCurrent() const { return *state == stateSeen && *epoch == epochSeen; }
};

class BtHandleImplementation
{
public:
  virtual void MoveTo(uint32_t lod, const BtKey& key) = 0;
  virtual void MoveTo(const BtKey& key) = 0;
  virtual bool IsFull() = 0;
  virtual bool IsEmpty() = 0;
  virtual bool Exists() = 0;
  virtual bool HasBtOrChildren(bool childrenOnly) = 0;
  virtual const uint8_t* GetMask() = 0;
  virtual uint8_t GetFlags() = 0;
  virtual uint32_t GetStateWord() = 0;
  virtual bool IsMaskShared() = 0;
  // Null only when the position cannot hold a BT (a key out of range).
  virtual uint8_t* GetMaskForWrite(bool& created) = 0;
  virtual void Erase() = 0;
  virtual void SetFlags(uint8_t flags) = 0;
  virtual void SetSharedMask(uint32_t index, bool replace, bool& created) = 0;
  virtual ~BtHandleImplementation() = default;
  // False when the storage offers no peek. With pin the implementation holds
  // the BT's node, so the peek can be kept.
  virtual bool Peek(BtPeek&, bool /*pin*/) { return false; }
  // Bit k for child k ((x & 1) | (y & 1) << 1 | (z & 1) << 2) of the current
  // position's 2x2x2 group: set when that position may have a BT or data below
  // (childrenOnly false) or data below (true). A superset is allowed: all set
  // means "ask each position".
  virtual uint8_t GetGroupBits(bool /*childrenOnly*/) { return 0xFF; }
  // Pinned peeks of all 8 positions of the current position's group (the
  // same child numbering), kept while the handle stays on the group; false
  // when the storage offers none.
  virtual bool PeekGroup(BtPeek* /*out 8*/) { return false; }
};

// Read operations shared by handles and iterators. Exists() is the BT test.
class IReadBt
{
public:
  virtual ~IReadBt() = default;
  virtual bool Exists() const = 0;
  virtual bool IsFull() const = 0;
  virtual bool HasNoMaskData() const = 0;
  virtual const uint8_t* GetMask() const = 0;
  virtual uint8_t GetFlags() const = 0;
  virtual bool HasBtOrChildren(bool childrenOnly) const = 0;
  virtual uint32_t GetStateWord() const = 0;
  virtual bool IsMaskShared() const = 0;
};

class IWriteBt : public virtual IReadBt
{
public:
  virtual uint8_t* GetMaskForWrite(bool& created) = 0;
  virtual uint8_t* GetMaskForWrite() = 0;
  virtual void Erase() = 0;
  virtual void SetFlags(uint8_t flags) = 0;
  virtual void SetSharedMask(uint32_t entry, bool replace, bool& created) = 0;
};

// Forwarding common to both handle classes.
class BtHandleBase : public virtual IReadBt
{
public:
  BtHandleBase() = default;
  explicit BtHandleBase(std::unique_ptr<BtHandleImplementation> impl) : mImpl(std::move(impl)) {}

  // The handle has an implementation and the BT is present.
  bool IsValid() const { return mImpl && mImpl->Exists(); }
  bool IsUnbound() const { return !mImpl; }
  void MoveTo(const BtKey& key) { mImpl->MoveTo(key); }

  bool Exists() const override { return mImpl && mImpl->Exists(); }
  bool IsFull() const override { return mImpl->IsFull(); }
  bool HasNoMaskData() const override { return mImpl->IsEmpty(); }
  const uint8_t* GetMask() const override { return mImpl->GetMask(); }
  uint8_t GetFlags() const override { return mImpl->GetFlags(); }
  bool HasBtOrChildren(bool childrenOnly) const override { return mImpl->HasBtOrChildren(childrenOnly); }
  uint32_t GetStateWord() const override { return mImpl->GetStateWord(); }
  bool IsMaskShared() const override { return mImpl->IsMaskShared(); }
  // For the per-thread voxel caches (VoxelAccess.h).
  bool Peek(BtPeek& out, bool pin) const { return mImpl && mImpl->Peek(out, pin); }
  // For the BT iterators, which skip the positions a group lacks.
  uint8_t GetGroupBits(bool childrenOnly) const { return mImpl ? mImpl->GetGroupBits(childrenOnly) : 0xFF; }
  bool PeekGroup(BtPeek* out) const { return mImpl && mImpl->PeekGroup(out); }

protected:
  std::unique_ptr<BtHandleImplementation> mImpl;
};

class ReadBtHandle final : public BtHandleBase
{
public:
  using BtHandleBase::BtHandleBase;
  ReadBtHandle(ReadBtHandle&&) = default;
  ReadBtHandle& operator=(ReadBtHandle&&) = default;
};

class BtHandle final : public BtHandleBase, public IWriteBt
{
public:
  using BtHandleBase::BtHandleBase;
  BtHandle(BtHandle&&) = default;
  BtHandle& operator=(BtHandle&&) = default;

  uint8_t* GetMaskForWrite(bool& created) override { return mImpl->GetMaskForWrite(created); }
  uint8_t* GetMaskForWrite() override
  {
    bool created = false;
    return mImpl->GetMaskForWrite(created);
  }
  void Erase() override { mImpl->Erase(); }
  void SetFlags(uint8_t flags) override { mImpl->SetFlags(flags); }
  void SetSharedMask(uint32_t entry, bool replace, bool& created) override
  {
    mImpl->SetSharedMask(entry, replace, created);
  }
};

class IBtStorage
{
public:
  virtual ~IBtStorage() = default;
  // Whether its handles' GetGroupBits answer exactly rather than a superset.
  virtual bool HasExactGroupBits() const { return false; }
  virtual ReadBtHandle GetBt(uint32_t lod, const BtKey& key) = 0;
  virtual BtHandle GetBtForWrite(uint32_t lod, const BtKey& key) = 0;
  virtual uint64_t GetBtCount(uint32_t lod) const = 0;
  virtual uint64_t GetSharedBtCount(uint32_t lod) const = 0;
  virtual uint32_t GetLodCount() const = 0;
  virtual Box3<int> GetAabb() const = 0;
  virtual void SetBtDictionary(BtMaskStore& dictionary) = 0;
  // Deletes the records of the storage's pages; nothing to delete in memory.
  virtual void RemovePageRecords() {}
  virtual void SetDeduplicateMasks(uint8_t flag) = 0;
  // Bytes the storage holds beyond its masks' pages (tables and nodes).
  virtual uint64_t GetMemoryUsage() const = 0;
};

} // namespace ke::database
