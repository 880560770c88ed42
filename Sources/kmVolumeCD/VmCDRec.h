// The record of one collision query and the process-wide blocks the
// primitive tests share with it.
//
// A caller clears a VmCDRec on its stack, runs one or more tests against it
// and reads the deepest contact (or the depth-sorted chain), the penetration
// sum, the normal histogram and the nearest ray hit. The tests leave their
// intermediate values in VmCDResult for the recording call that follows and
// count their work in VmCDStats, which the physics step copies per step. Both
// blocks are single process-wide objects without locks: collision queries run
// on the frame thread and are not reentrant.
#pragma once

#include "DebugPrimitive.h"
#include "LegacyGraphics/KmGeometry.h"
#include "km_t/TCont.h"

#include <cstdint>

// x86's float-to-int truncation: NaN and values outside the i32 range give
// INT32_MIN. Every truncation of the collision code goes through it.
inline int32_t KmCDTrunc(float v)
{
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The segment origin .. origin + length * dir (dir of unit length).
struct VmCDRay
{
  TVector3<float> origin;
  TVector3<float> dir;
  float length = 0;
};

// One contact of a record's chain.
struct VmCDInfo
{
  float mNormal[3]; // from the first object towards the second
  float mDepth;
  float mPointA[3];
  uint8_t mUserData[16];
  float mPointB[3];
};

// Indices of VmCDStats; the counters not named stay 0.
enum VmCDStat : int {
  kVmCDStatSphSphTests = 0,
  kVmCDStatSphContacts = 1,
  kVmCDStatSphCapsTests = 2,
  kVmCDStatSphCapsContacts = 3,
  kVmCDStatCapsCapsTests = 4,
  kVmCDStatPointSphTests = 12,
  kVmCDStatPointSphContacts = 13,
  kVmCDStatRaySphTests = 18,
  kVmCDStatRaySphHits = 19,
  kVmCDStatRayCapsTests = 20,
  kVmCDStatRayCapsHits = 21,
  kVmCDStatRayBoxHits = 23,
  kVmCDStatRayFaceHits = 25,
  kVmCDStatCount = 26,
};
extern uint32_t VmCDStats[kVmCDStatCount];

// The last test's values, read by the recorder that follows it.
struct VmCDResultBlock
{
  float mDepth;
  float mDist;
  float mSqDist;
  float mClosestA[3];
  float mClosestB[3];
  float mAxisPoint[3];
  float mBoxNormal[3];
  float mBoxSphereCentre[3];
  float mBoxCentre[3];
  float mBoxSpherePoint[3];
  float mBoxDeepPoint[3];
  float mSegBoxCentre[3];
  float mSegBoxHalf[3];
  float mSegOrigin[3];
  float mSegDir[3];
};
extern VmCDResultBlock VmCDResult;

struct VmCDRec
{
  float mContactSphereA[4];
  float mContactSphereB[4];
  float mSwell;
  float mSwellA;
  float mSwellB;
  float mDepthFloor;
  float mChainCutDepth;
  int32_t mSwellInt;
  int32_t mSwellLeftInt;
  float mMarginA;
  float mMarginB;
  float mNearestT;
  float mPenetration[3];
  int64_t mCount;
  int64_t mCountLimit;
  VmCDDebugList* mDebugList;
  uint32_t mDbMoves;
  uint32_t mDbMaskReads;
  float mNormal[3];
  float mMaxDepth;
  float mPointA[3];
  float mDeepSphereA[4];
  uint8_t mUserAtContact[16];
  float mPointB[3];
  float mHitNormal[3];
  float mDeepSphereB[4];
  uint32_t mHitKind;
  VmCDRay mHitRay;
  float mHitSphere[4];
  uint8_t mUser[16];
  uint8_t mHistogramOn;
  uint64_t mHistogramTotal;
  uint8_t mHistogram[27];
  _TSimpleChain_<VmCDInfo>* mChain;
  uint32_t mChainMax;
  uint32_t mChainCount;

  // Resets the record before a query.
  static void Clear(VmCDRec& rec, float swell, float depthFloor);
  static void EnableNormalHistogram(VmCDRec& rec, uint8_t on) { rec.mHistogramOn = on; }
  // The new value (0..255) of the cell the normal falls in.
  static uint32_t AddNormalSample(VmCDRec& rec, const float n[3]);
  // A new chain node in depth order (the caller fills mUserData and
  // mPointB), or null when chain mode is off, the chain is full for this
  // depth or no node can be had.
  static VmCDInfo* AddInfo(VmCDRec& rec, const float point[3], const float normal[3], float depth);
  // VmCDResult.mDepth and .mDist hold the depth and the centre distance.
  static void RecordSphereContact(const float centreA[3], float rA, const float centreB[3], float rB, VmCDRec& rec,
                                  int orie);
  // The sphere-box contact prepared in VmCDResult.
  static void RecordBoxContact(VmCDRec& rec, int orie);
  // The caller has compared t with mNearestT.
  static void RecordRayHit(VmCDRec& rec, const VmCDRay& ray, float t);
  // Hands the chain's nodes back to their pool; the record's owner calls it
  // once it has read the chain.
  static void ReleaseChain(VmCDRec& rec);
};

// Index of the new shape. style -1 means 3.
int32_t _VmCDAddDebugSphere(VmCDDebugList* list, const int32_t sphere[4], const float colour[4], int16_t style,
                            uint8_t flag);
int32_t _VmCDAddDebugBox(VmCDDebugList* list, const int32_t box[6], const float colour[4], uint16_t style,
                         uint8_t flag);
