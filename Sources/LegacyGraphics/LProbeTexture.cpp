/*
 * Divides a 3D atlas into cubic slots and tracks them through free and used lists linked by record
 * index, so the links survive growth of the array. RebuildProbeList appends records and pushes
 * them onto a free list, AllocProbe moves one to the paired used list, and AllocDefaultLProbes
 * then takes its two slots off that list again. The atlas size must be written after Reset and
 * before slots are added, since the layout is computed from it.
 */
#include "LProbeTexture.h"

#include "KmCapacity.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <climits>
#include <new>

namespace {

// Slot corners are stored in 16 bits.
constexpr int32_t kMaxExtent = 65536;

void Log(uint16_t attr, const char* text)
{
  gLog.SetAttr(attr);
  gLog << text;
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace

void _LProbeTexture::Reset()
{
  mWidth = mHeight = mDepth = 0;
  mCapacity = 0;
  mCount = 0;
  mRecords.reset();
  for (int k = 0; k < kPairCount; ++k) {
    mFree[k] = _LProbeList();
    mUsed[k] = _LProbeList();
    // A fresh list has flag 0, but PushProbe derives a record's in-use bit from it, so used lists
    // need it set again.
    mUsed[k].mFlag = 1;
  }
  mDefaultDiffuse = mDefaultSpecular = -1;
  mSpecularDefault = _LProbeDesc();
  mDiffuseDefault = _LProbeDesc();
}

// Overwrites both links unchecked, so the index must be valid and the record on no list. The pair
// bits in its flags are kept.
void _LProbeTexture::PushProbe(_LProbeList& list, int32_t index)
{
  _LProbeRec& rec = mRecords[index];
  rec.mFlags = uint8_t((rec.mFlags & ~_LProbeRec::kInUse) | (list.mFlag ? _LProbeRec::kInUse : 0));
  rec.mPrev = -1;
  rec.mNext = list.mHead;
  if (list.mHead >= 0) mRecords[list.mHead].mPrev = index;
  else list.mTail = index;
  list.mHead = index;
  ++list.mCount;
}

void _LProbeTexture::UnlinkProbe(_LProbeList& list, int32_t index)
{
  if (!IsValidIndex(index)) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: _LProbeTexture::UnlinkProbe: no probe " << index << " (" << mCount << " probes)\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return;
  }
  _LProbeRec& rec = mRecords[index];
  const int k = rec.ListIndex();
  // Lists are compared by address, so callers pass the atlas's own member, not a copy. A record
  // without a predecessor counts as listed only if it is the head, which rejects default probes.
  // The pair index is tested first because its three bits can hold up to 7.
  const bool onThisList = k < kPairCount && &list == (rec.InUse() ? &mUsed[k] : &mFree[k]) &&
                          (list.mHead == index || rec.mPrev >= 0) && list.mCount > 0;
  if (!onThisList) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: _LProbeTexture::UnlinkProbe: probe " << index << " is not on this list\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return;
  }
  if (rec.mPrev >= 0) mRecords[rec.mPrev].mNext = rec.mNext;
  else list.mHead = rec.mNext;
  if (rec.mNext >= 0) mRecords[rec.mNext].mPrev = rec.mPrev;
  else list.mTail = rec.mPrev;
  rec.mPrev = rec.mNext = -1;
  --list.mCount;
}

Box3<int> _LProbeTexture::GetProbesBox() const
{
  // Every record, so that default probes (which are on no list) are covered
  // and a new layer never overlaps them.
  Box3<int> box(true);
  for (uint32_t i = 0; i < mCount; ++i) {
    const _LProbeRec& r = mRecords[i];
    box.AddPoint({r.mX, r.mY, r.mZ});
    box.AddPoint({r.mX + r.mRes, r.mY + r.mRes, r.mZ + r.mRes});
  }
  return box;
}

int32_t _LProbeTexture::RebuildProbeList(uint32_t res, uint32_t count)
{
  if (res == 0 || res > 255) {
    // A zero step would never leave a layer; the record holds the resolution in 8 bits.
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: _LProbeTexture::RebuildProbeList: resolution " << res << " outside 1 to 255\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return 0;
  }
  int pair = -1;
  for (int k = 0; k < kPairCount && pair < 0; ++k)
    if (mFree[k].mRes == res) pair = k;
  for (int k = 0; k < kPairCount && pair < 0; ++k)
    if (mFree[k].mRes == 0) {
      // Pairs are assigned in call order, and AllocDefaultLProbes takes the diffuse resolution
      // from pair 0 and the specular one from pair 1.
      pair = k;
      mFree[k] = _LProbeList();
      mUsed[k] = _LProbeList();
      mFree[k].mRes = mUsed[k].mRes = res;
      mUsed[k].mFlag = 1;
    }
  if (pair < 0) {
    Log(KM_ATTR_RED, "Warning: Failed to create new list for probes based on requested probe resolution.\n");
    return 0;
  }
  // A count of 0 still sets up the pair for res.
  if (count == 0) return 0;

  const int32_t r = int32_t(res);
  // The clamp keeps corners within 16 bits: at resolution 1 the last column starts at 65535.
  const int32_t columns = std::min(mWidth, kMaxExtent) / r;
  const int32_t rows = std::min(mHeight, kMaxExtent) / r;
  const int32_t depth = std::min(mDepth, kMaxExtent);
  // Starts a new layer even if the last one is partly filled. A 7-texel slot at z = 1 ends at 8,
  // where the next layer begins.
  int32_t z = mCount == 0 ? 1 : GetProbesBox().max.z;
  uint32_t added = 0;
  bool full = false;
  while (added < count && !full) {
    // With depth 16 and resolution 7, layers fit at z = 1 and 8; 15 exceeds 16 - 7 and ends the
    // loop.
    if (columns <= 0 || rows <= 0 || z > depth - r) {
      full = true; // a slot must never reach outside the atlas
      break;
    }
    for (int32_t row = 0; row < rows && added < count; ++row)
      for (int32_t column = 0; column < columns && added < count; ++column) {
        // Growing comes before the count rises, so a failed allocation returns with the slots
        // already placed intact.
        if (mCount == mCapacity) {
          const int64_t wanted = KmRoundUpCapacity(int64_t(std::max(mCapacity, 2u)) + 1);
          if (wanted > int64_t(UINT32_MAX)) return int32_t(added);
          std::unique_ptr<_LProbeRec[]> grown(new (std::nothrow) _LProbeRec[size_t(wanted)]);
          if (!grown) return int32_t(added);
          std::copy(mRecords.get(), mRecords.get() + mCount, grown.get());
          mRecords = std::move(grown);
          mCapacity = uint32_t(wanted);
        }
        const int32_t index = int32_t(mCount++);
        _LProbeRec& rec = mRecords[index];
        rec = _LProbeRec();
        rec.mX = uint16_t(column * r);
        rec.mY = uint16_t(row * r);
        rec.mZ = uint16_t(z);
        rec.mRes = uint8_t(res);
        rec.mFlags = uint8_t(pair);
        PushProbe(mFree[pair], index);
        ++added;
      }
    z += r;
  }
  if (full) {
    gLog.SetAttr(KM_ATTR_YELLOW);
    gLog << "Warning: _LProbeTexture::RebuildProbeList: atlas full, placed " << added << " of " << count
         << " probes of resolution " << res << " (atlas " << mWidth << " x " << mHeight << " x " << mDepth << ")\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  return int32_t(added);
}

// maxRes does not cap the result: with pairs of 3 and 7, a request for 3 to 3 gets a free 7 slot
// once the 3 list is empty.
int32_t _LProbeTexture::AllocProbe(uint32_t minRes, uint32_t maxRes, uint32_t stamp)
{
  int pair = -1;
  for (int k = 0; k < kPairCount; ++k) {
    const uint32_t res = mFree[k].mRes;
    if (res >= minRes && mFree[k].mHead >= 0) {
      pair = k;
      break;
    }
    if (res >= minRes && res > maxRes) break;
  }
  if (pair < 0) return -1;
  const int32_t index = mFree[pair].mHead;
  if (!IsValidIndex(index)) return -1;
  // Unlinking must come first: it checks the in-use bit and reads the links, and PushProbe
  // overwrites both.
  UnlinkProbe(mFree[pair], index);
  PushProbe(mUsed[pair], index);
  mRecords[index].mStamp[0] = mRecords[index].mStamp[1] = stamp;
  return index;
}

_LProbeDefaults _LProbeCompiler::AllocDefaultLProbes(_LProbeTexture& atlas)
{
  int32_t* current[2] = {&atlas.mDefaultDiffuse, &atlas.mDefaultSpecular};
  static const char* const kNames[2] = {"diff", "spec"};
  for (int kind = 0; kind < 2; ++kind) {
    int32_t& cur = *current[kind];
    if (atlas.IsValidIndex(cur)) {
      _LProbeRec& old = atlas.mRecords[cur];
      // Only a slot that is still on no list goes back; pushing a listed one
      // again would break its list.
      const int k = old.ListIndex();
      // A list's sole member also has both links at -1, so the heads are compared too.
      const bool offList = old.mPrev < 0 && old.mNext < 0 && k < _LProbeTexture::kPairCount &&
                           atlas.mFree[k].mHead != cur && atlas.mUsed[k].mHead != cur;
      // The old slot goes to the head of its free list, so the allocation below can pick it again.
      if (offList) atlas.PushProbe(atlas.mFree[k], cur);
    }
    cur = -1;
    const uint32_t res = atlas.mFree[kind].mRes;
    const int32_t index = atlas.AllocProbe(res, res, 0xFFFFFFFFu);
    if (!atlas.IsValidIndex(index)) {
      gLog.SetAttr(KM_ATTR_RED);
      gLog << "Error: Failed to allocate default " << kNames[kind] << " LP.\n";
      gLog.SetAttr(KM_ATTR_GREY);
      // The descriptors keep their previous values here, and a diffuse slot already taken stays
      // taken.
      return {};
    }
    _LProbeRec& rec = atlas.mRecords[index];
    atlas.UnlinkProbe(atlas.mUsed[rec.ListIndex()], index);
    // Cleared only after unlinking, which accepts a used list only while this bit is set.
    rec.mFlags = uint8_t(rec.mFlags & ~_LProbeRec::kInUse);
    rec.mOwner = -1;
    cur = index;
  }
  const auto describe = [&atlas](int32_t index) {
    const _LProbeRec& r = atlas.mRecords[index];
    _LProbeDesc d;
    d.mX = r.mX;
    d.mY = r.mY;
    d.mZ = r.mZ;
    d.mRes = r.mRes;
    d.mReserved = 0xFF;
    return d;
  };
  atlas.mDiffuseDefault = describe(atlas.mDefaultDiffuse);
  atlas.mSpecularDefault = describe(atlas.mDefaultSpecular);
  return {atlas.mDefaultSpecular, atlas.mDefaultDiffuse};
}
