// _LProbeTexture: the CPU-side bookkeeping of the light-probe atlas, the one
// 3D texture that image-based lighting of the voxel world reads its probes
// from. It carves the volume into cubic slots of up to three resolutions
// (3x3x3 and 7x7x7 texels in practice), keeps a free and a used list per
// resolution, hands slots out and records where the two default probes sit.
// It holds no texels: the light-probe compiler fills a probe block in caller
// memory and the world driver's light-probe agent uploads it at the slot's
// position. Owned by the renderer client's light-probe manager; frame thread
// only, no lock.
//
// Probe texel block: a probe of resolution N is N x N x N 32-bit texels, texel
// (x, y, z) at (z * N + y) * N + x, y = 0 the bottom row; red in bits 22-31,
// green 12-21, blue 2-11 (1023 = 1.0), a 2-bit alpha in bits 0-1 (3 = 1.0).
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>
#include <memory>

// One probe slot; records are never removed, so indices stay valid.
struct _LProbeRec
{
  static constexpr uint8_t kListIndexMask = 0x07;
  static constexpr uint8_t kInUse = 0x08;

  int32_t mOwner = -1;           // owner tag, -1 none
  uint16_t mX = 0, mY = 0, mZ = 0; // lowest texel corner in the atlas
  uint8_t mRes = 0;
  uint8_t mReserved = 0xFF;
  uint8_t mFlags = 0;            // bits 0-2: list pair; bit 3: on a used list
  uint32_t mStamp[2] = {0, 0};   // use stamps, set on allocation
  int32_t mPrev = -1, mNext = -1; // list links

  int ListIndex() const { return mFlags & kListIndexMask; }
  bool InUse() const { return (mFlags & kInUse) != 0; }
};

// Doubly linked through the records; new members go to the head.
struct _LProbeList
{
  int32_t mHead = -1, mTail = -1;
  uint32_t mCount = 0;
  uint32_t mRes = 0; // 0: pair not set up
  uint8_t mFlag = 0; // 0 free list, 1 used list
};

// Where a default probe sits; the renderer reads the resolution's low byte.
struct _LProbeDesc
{
  uint16_t mX = 0, mY = 0, mZ = 0;
  uint8_t mRes = 0;
  uint8_t mReserved = 0xFF;
};

struct _LProbeTexture
{
  static constexpr int kPairCount = 3;

  int32_t mWidth = 0, mHeight = 0, mDepth = 0; // texels; written by the owner after Reset
  uint32_t mCapacity = 0;                      // allocated records
  uint32_t mCount = 0;                         // records in use; valid indices 0 .. mCount - 1
  std::unique_ptr<_LProbeRec[]> mRecords;
  _LProbeList mFree[kPairCount];
  _LProbeList mUsed[kPairCount]; // pair k: mFree[k] and mUsed[k], same resolution
  int32_t mDefaultDiffuse = -1, mDefaultSpecular = -1;
  _LProbeDesc mSpecularDefault, mDiffuseDefault;

  _LProbeTexture() { Reset(); }

  // Every field to its empty value (size 0, no records, no lists set up, no
  // defaults).
  void Reset();
  // Adds up to count free slots of resolution res in whole layers stacked in z
  // above every existing slot (texel layer 0 stays free); sets up a list pair
  // for a new resolution. Returns the number added: fewer when the atlas depth
  // or the record array runs out, 0 when no pair is left for res.
  int32_t RebuildProbeList(uint32_t res, uint32_t count);
  // Bounding box of every slot, upper corner exclusive; the empty box without slots.
  Box3<int> GetProbesBox() const;
  // A free slot of resolution at least minRes moved to its used list, its use
  // stamps set; -1 when none. Pairs are searched in order; the search stops at
  // an empty pair whose resolution is above maxRes.
  int32_t AllocProbe(uint32_t minRes, uint32_t maxRes, uint32_t stamp);
  // Removes a record from the list; an index outside the records or not on
  // that list is refused with a logged reason.
  void UnlinkProbe(_LProbeList& list, int32_t index);
  // Puts a record at the head of the list, its in-use bit from the list's flag.
  void PushProbe(_LProbeList& list, int32_t index);

  bool IsValidIndex(int32_t index) const { return index >= 0 && uint32_t(index) < mCount; }
};

// The default-probe allocation and the rest of the compiler.
#include "LegacyGraphics/LProbeCompiler.h"
