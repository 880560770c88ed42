/*
 * Walks the storage as an octree without recursion: a stack holds one entry per LOD from the top
 * down to the current position, and each entry keeps the bits of the children still worth a visit.
 * The constructor opens one handle per LOD, then calls Next() so the iterator already stands on
 * its first position or is invalid. Next() takes the next child or top-box position, filters it by
 * box and presence, and stops once the stack reaches the target LOD. Peeks taken for a whole group
 * of eight let it pass or stop on siblings without moving the target handle.
 */
#include "BtIterator.h"

#include "Core/Log/Log.h"

#include <atomic>

namespace ke::database {

BtIteratorImplementation::BtIteratorImplementation(IBtStorage& storage, uint32_t targetLod, bool withParents,
                                                   const BtKey* boxMin, const BtKey* boxMax)
  : mStorage(&storage), mWithParents(withParents), mTargetLod(targetLod), mLevelCount(storage.GetLodCount())
{
  mExactGroupBits = storage.HasExactGroupBits();
  mTopBox = storage.GetAabb();
  const bool valid =
    mTopBox.min.x < mTopBox.max.x && mTopBox.min.y < mTopBox.max.y && mTopBox.min.z < mTopBox.max.z;
  if (valid) {
    mTopCursor = {mTopBox.min.x, mTopBox.min.y, mTopBox.min.z};
  } else {
    mDone = true;
    // Static, so the warning comes once per process however many iterators meet an empty box.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      KE_LOG_WARN("BtIteratorImplementation::BtIteratorImplementation: rootAabb.IsValidVolume() not satisfied - "
                  "check the use of AABB iterator, provided AABB not a valid volume");
  }
  if (mTargetLod >= mLevelCount) {
    KE_LOG_ERROR("BtIteratorImplementation::BtIteratorImplementation: LOD {} beyond the storage's {} LODs",
                 mTargetLod, mLevelCount);
    // The clamp keeps the full depth at 1 or more. With a depth of 0, the empty stack would make
    // IsValid() true.
    mTargetLod = mLevelCount - 1;
    mDone = true;
  }
  mHandles.reserve(mLevelCount - mTargetLod);
  // Pushed from the top LOD down, so the stack size before a push is also the index of the handle
  // for the new entry.
  for (uint32_t lod = mLevelCount; lod-- > mTargetLod;) mHandles.push_back(storage.GetBtForWrite(lod, {0, 0, 0}));
  if (boxMin && boxMax) {
    mHasBox = true;
    mBoxMin = *boxMin;
    mBoxMax = *boxMax;
  }
  mStack.reserve(mLevelCount - mTargetLod);
  Next();
}

bool BtIteratorImplementation::InRange(uint32_t lod, int32_t x, int32_t y, int32_t z) const
{
  if (!mHasBox) return true;
  // Scales the box up d levels, rounding outward to every position that covers part of it. With d
  // = 1 and a box of 3 to 8, the parents are 1 to 3: 3 >> 1 is 1, and ((8 - 1) >> 1) + 1 is 4,
  // exclusive. Shifting 8 itself would let in parent 4, which covers only 8 and 9.
  const uint32_t d = lod - mTargetLod;
  auto axis = [d](int32_t p, int32_t mn, int32_t mx) {
    return mn < mx && (mn >> d) <= p && p < ((mx - 1) >> d) + 1;
  };
  return axis(x, mBoxMin.x, mBoxMax.x) && axis(y, mBoxMin.y, mBoxMax.y) && axis(z, mBoxMin.z, mBoxMax.z);
}

void BtIteratorImplementation::Next()
{
  mPeeked = false;
  mPendingMove = false;
  // Leaves the current position; its parent's nextChild already points past it.
  if (IsValid()) mStack.pop_back();
  for (;;) {
    while (!mStack.empty()) {
      Entry& e = mStack.back();
      while (e.nextChild < 8 && !((e.candidates >> e.nextChild) & 1)) ++e.nextChild;
      if (e.nextChild < 8) break;
      mStack.pop_back();
    }
    int32_t x, y, z;
    if (!mStack.empty()) {
      Entry& e = mStack.back();
      const uint32_t c = e.nextChild++;
      x = 2 * e.x + int32_t(c & 1);
      y = 2 * e.y + int32_t((c >> 1) & 1);
      z = 2 * e.z + int32_t((c >> 2) & 1);
      // A target position of the peeked group, while its state word is as
      // peeked: no handle call unless the caller asks for one.
      if (mGroupPeeked && mStack.size() + 1 == mLevelCount - mTargetLod && mGroup[c].IsCurrent()) {
        if (!mGroup[c].mask || !InRange(mTargetLod, x, y, z)) continue;
        mPeek = mGroup[c];
        mPeeked = true;
        mPendingMove = true;
        mStack.push_back({x, y, z, 0, 0});
        return;
      }
    } else {
      if (mDone) return;
      x = mTopCursor.x;
      y = mTopCursor.y;
      z = mTopCursor.z;
      // Odometer over the top box, x fastest.
      if (mTopCursor.x + 1 < mTopBox.max.x) {
        ++mTopCursor.x;
      } else if (mTopCursor.y + 1 < mTopBox.max.y) {
        mTopCursor.x = mTopBox.min.x;
        ++mTopCursor.y;
      } else if (mTopCursor.z + 1 < mTopBox.max.z) {
        mTopCursor.x = mTopBox.min.x;
        mTopCursor.y = mTopBox.min.y;
        ++mTopCursor.z;
      } else {
        // Only stops later calls: the last top position is already in x, y, z and is still
        // examined below.
        mDone = true;
      }
    }
    const uint32_t lod = mLevelCount - 1 - uint32_t(mStack.size());
    if (!InRange(lod, x, y, z)) continue;
    BtHandle& h = mHandles[mStack.size()];
    if (lod == mTargetLod) {
      h.MoveTo({x, y, z});
      mPeeked = h.Peek(mPeek, true) && mPeek.state;
      const bool exists = mPeeked ? mPeek.mask != nullptr : h.Exists();
      if (!exists && !(mWithParents && h.HasBtOrChildren(true))) continue;
    } else if (!mExactGroupBits || mStack.empty()) {
      // Exact group bits of the parent already said this position has data
      // below; a superset, or the top, needs the question.
      h.MoveTo({x, y, z});
      if (!h.HasBtOrChildren(true)) continue;
    }
    if (lod == mTargetLod) {
      mStack.push_back({x, y, z, 0, 0});
      return;
    }
    // The group below in one question, so absent positions cost no visit;
    // asked at a member in key range (near the top LODs half a group lies outside).
    const int32_t lo = kBtKeyMin >> (lod - 1);
    auto member = [lo](int32_t p) { return 2 * p < lo ? 2 * p + 1 : 2 * p; };
    BtHandle& below = mHandles[mStack.size() + 1];
    below.MoveTo({member(x), member(y), member(z)});
    mStack.push_back({x, y, z, 0, below.GetGroupBits(lod - 1 != mTargetLod)});
    // Not peeked with parents, because the shortcut above skips positions without a mask, and
    // those may still have children to report.
    if (lod - 1 == mTargetLod) mGroupPeeked = !mWithParents && below.PeekGroup(mGroup);
  }
}

void AlignIteratorBox(const Box3<int>& box, uint32_t s, BtKey& min, BtKey& max)
{
  const int32_t edgeMask = int32_t((1u << s) - 1);
  const bool aligned = ((box.min.x | box.min.y | box.min.z | box.max.x | box.max.y | box.max.z) & edgeMask) == 0;
  if (!aligned) {
    KE_LOG_WARN("Input AABB ({}) not aligned to BT boundary ({}). By default the iterator will align the input AABB "
                "down to prevent crashes in multithreaded code resulting from AABB overlaps.",
                fmt::format("{}, {}, {}, {}, {}, {}", box.min.x, box.min.y, box.min.z, box.max.x, box.max.y,
                            box.max.z),
                1u << s);
  }
  // The shift rounds toward minus infinity for both bounds. With s = 3, a min of -1 becomes -1 and
  // a max of 20 becomes 2, so the box ends at 16.
  min = {box.min.x >> s, box.min.y >> s, box.min.z >> s};
  max = {box.max.x >> s, box.max.y >> s, box.max.z >> s};
}

} // namespace ke::database
