// BT iterators: visit the BTs of one LOD, all of them or those of a
// BT-aligned box, depth first from the storage's top LOD down, descending only
// into positions with data below, so empty space costs nothing. Each iterator
// offers the handle operations for the BT it stands on. IsValid() means "stands
// on a position of the target LOD"; Exists() is the BT-present test.
#pragma once

#include "BtStorage/BtStorage.h"

#include <memory>
#include <vector>

namespace ke::database {

class BtIteratorImplementation
{
public:
  // Over every BT of the LOD, or with box (BT units of the LOD, max
  // exclusive) over those inside it.
  BtIteratorImplementation(IBtStorage& storage, uint32_t targetLod, bool withParents, const BtKey* boxMin = nullptr,
                           const BtKey* boxMax = nullptr);

  bool IsValid() const { return mStack.size() == mLevelCount - mTargetLod; }
  void Next();
  BtKey GetBtPosition() const { return {mStack.back().x, mStack.back().y, mStack.back().z}; }
  BtHandle& Current()
  {
    // A BT found through its group's peek moves the handle only when asked.
    if (mPendingMove) {
      mPendingMove = false;
      mHandles.back().MoveTo(GetBtPosition());
    }
    return mHandles.back();
  }
  // The current BT's mask through the peek taken when the walk stopped on it,
  // while the BT is unchanged; writes through the iterator change its state word.
  const uint8_t* CurrentMask()
  {
    return mPeeked && mPeek.IsCurrent() ? mPeek.mask : Current().GetMask();
  }

private:
  struct Entry
  {
    int32_t x, y, z;
    uint32_t nextChild;
    uint32_t candidates; // children that may need a visit (GetGroupBits)
  };
  bool InRange(uint32_t lod, int32_t x, int32_t y, int32_t z) const;

  IBtStorage* mStorage;
  BtPeek mPeek;
  bool mPeeked = false;
  // Peeks of the target-LOD group under the top entry, when the storage gives them.
  BtPeek mGroup[8];
  bool mGroupPeeked = false;
  // Group bits that are exact, not a superset (the in-memory storage).
  bool mExactGroupBits = false;
  bool mPendingMove = false;
  bool mWithParents;
  std::vector<Entry> mStack;
  std::vector<BtHandle> mHandles; // entry k serves LOD level count - 1 - k
  BtKey mTopCursor{};
  Box3<int> mTopBox;
  bool mDone = false;
  uint32_t mTargetLod;
  uint32_t mLevelCount;
  bool mHasBox = false;
  BtKey mBoxMin{}, mBoxMax{};
};

// Shared by both iterator classes.
class BtIteratorBase : public virtual IReadBt
{
public:
  BtIteratorBase() = default;
  explicit BtIteratorBase(std::unique_ptr<BtIteratorImplementation> impl) : mImpl(std::move(impl)) {}

  bool IsValid() const { return mImpl && mImpl->IsValid(); }
  void Next() { mImpl->Next(); }
  BtKey GetBtPosition() const { return mImpl->GetBtPosition(); }

  bool Exists() const override { return mImpl->Current().Exists(); }
  bool IsFull() const override { return mImpl->Current().IsFull(); }
  bool HasNoMaskData() const override { return mImpl->Current().HasNoMaskData(); }
  const uint8_t* GetMask() const override { return mImpl->CurrentMask(); }
  uint8_t GetFlags() const override { return mImpl->Current().GetFlags(); }
  bool HasBtOrChildren(bool childrenOnly) const override { return mImpl->Current().HasBtOrChildren(childrenOnly); }
  uint32_t GetStateWord() const override { return mImpl->Current().GetStateWord(); }
  bool IsMaskShared() const override { return mImpl->Current().IsMaskShared(); }

protected:
  std::unique_ptr<BtIteratorImplementation> mImpl;
};

class ReadBtIterator final : public BtIteratorBase
{
public:
  using BtIteratorBase::BtIteratorBase;
  ReadBtIterator(ReadBtIterator&&) = default;
  ReadBtIterator& operator=(ReadBtIterator&&) = default;
};

class BtIterator final : public BtIteratorBase, public IWriteBt
{
public:
  using BtIteratorBase::BtIteratorBase;
  BtIterator(BtIterator&&) = default;
  BtIterator& operator=(BtIterator&&) = default;

  uint8_t* GetMaskForWrite(bool& created) override { return mImpl->Current().GetMaskForWrite(created); }
  uint8_t* GetMaskForWrite() override { return mImpl->Current().GetMaskForWrite(); }
  void EraseCurrentBt() { mImpl->Current().Erase(); }
  void Erase() override { EraseCurrentBt(); }
  void SetFlags(uint8_t flags) override { mImpl->Current().SetFlags(flags); }
  void SetSharedMask(uint32_t entry, bool replace, bool& created) override
  {
    mImpl->Current().SetSharedMask(entry, replace, created);
  }
};

// A voxel box (level-0 or scaled units, max exclusive) in BT units of a LOD of
// BT edge exponent s, both bounds aligned down; logs when it was not aligned.
void AlignIteratorBox(const Box3<int>& box, uint32_t btEdgeExponent, BtKey& min, BtKey& max);

} // namespace ke::database
