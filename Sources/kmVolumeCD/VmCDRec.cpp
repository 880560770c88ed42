/*
 * Gathers what the intersection tests find into a VmCDRec. A test leaves its measurements in the
 * global VmCDResult, and the contact recorders read them from there, swapping sides by orie so
 * that normals run from the first object to the second. Without a chain, a deeper contact replaces
 * the stored one and shrinks the remaining swell; with a chain limit set, sphere contacts also go
 * into nodes sorted by depth. A record needs Clear before use and ReleaseChain afterwards.
 */
#include "VmCDRec.h"

#include "VmCDMath.h"

#include <cstring>
#include <new>

using namespace kmcd;

uint32_t VmCDStats[kVmCDStatCount];
// One block shared by all callers: a recorder has to run before another test overwrites the fields
// it reads.
VmCDResultBlock VmCDResult;

namespace {

using InfoNode = _TSimpleChain_<VmCDInfo>;

// Swell 5 and depth 2.7 leave 3; a depth of 7 leaves 0, not a negative swell.
int32_t SwellLeft(int32_t swellInt, float depth)
{
  // Computed in 64 bits: a deep contact against a huge swell must not wrap.
  const int64_t left = int64_t(swellInt) - int64_t(Trunc(depth));
  return left > 0 ? int32_t(left > INT32_MAX ? INT32_MAX : left) : 0;
}

// A missing pool and a failed allocation both become null, so the contact is left out of the chain
// and no bad_alloc leaves the recorder.
InfoNode* TakeNode()
{
  auto* pool = TCont::Instance<InfoNode>();
  if (!pool) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The chain node for a sphere contact: point A on the first sphere's
// surface, point B on the second's.
void ChainSphereContact(VmCDRec& rec, const V3& p1, float r1, const V3& p2, float r2, const V3& n, float d)
{
  float pa[3], nn[3];
  Store(pa, p1 + n * r1);
  Store(nn, n);
  if (VmCDInfo* info = VmCDRec::AddInfo(rec, pa, nn, d)) {
    Store(info->mPointB, p2 - n * r2);
    std::memcpy(info->mUserData, rec.mUser, sizeof rec.mUser);
  }
}

void HistogramSample(VmCDRec& rec, const V3& n)
{
  if (!rec.mHistogramOn) return;
  float m[3];
  Store(m, -n);
  VmCDRec::AddNormalSample(rec, m);
}

} // namespace

// Does not call ReleaseChain, so a chain still held has to be released before the record is
// overwritten.
void VmCDRec::Clear(VmCDRec& rec, float swell, float depthFloor)
{
  rec = VmCDRec{};
  rec.mNearestT = 1e38f;
  rec.mCountLimit = 100000;
  rec.mSwell = swell;
  rec.mSwellInt = Trunc(swell);
  rec.mSwellLeftInt = SwellLeft(rec.mSwellInt, 0.0f);
  rec.mMarginA = rec.mMarginB = swell;
  rec.mDepthFloor = depthFloor;
}

// Sorts a unit normal into one of 27 cells, each component split at about -0.29 and 0.29. (0, 0,
// 1) gives indices 1, 1 and 2 (clamped from 3), so cell 1 + 3 + 18 = 22. A cell stops at 255 while
// the total goes on counting.
uint32_t VmCDRec::AddNormalSample(VmCDRec& rec, const float n[3])
{
  int cell = 0;
  const int weight[3] = {1, 3, 9};
  for (int axis = 0; axis < 3; ++axis) {
    int32_t i = Trunc(n[axis] * 1.7f + 1.5f);
    i = i < 0 ? 0 : (i > 2 ? 2 : i);
    cell += weight[axis] * i;
  }
  if (rec.mHistogram[cell] != 255) ++rec.mHistogram[cell];
  ++rec.mHistogramTotal;
  return rec.mHistogram[cell];
}

// Keeps the chain deepest first, equal depths in order of arrival, and refuses a contact that
// would land beyond mChainMax places. With limit 2 and depths 5, 3, adding 4 gives 5, 4, 3: the
// pushed-out node stays linked and counted, and mChainCutDepth becomes 4.
VmCDInfo* VmCDRec::AddInfo(VmCDRec& rec, const float point[3], const float normal[3], float depth)
{
  if (rec.mChainMax == 0) return nullptr;
  if (rec.mChainCount >= rec.mChainMax && depth <= rec.mChainCutDepth) return nullptr;
  InfoNode* prev = nullptr;
  InfoNode* node = rec.mChain;
  uint32_t passed = 0;
  while (node && !(node->value.mDepth < depth)) {
    if (++passed >= rec.mChainMax) return nullptr;
    prev = node;
    node = node->next;
  }
  InfoNode* fresh = TakeNode();
  if (!fresh) return nullptr;
  std::memset(&fresh->value, 0, sizeof fresh->value);
  std::memcpy(fresh->value.mNormal, normal, sizeof fresh->value.mNormal);
  fresh->value.mDepth = depth;
  std::memcpy(fresh->value.mPointA, point, sizeof fresh->value.mPointA);
  fresh->next = node;
  if (prev) prev->next = fresh;
  else rec.mChain = fresh;
  ++rec.mChainCount;
  if (passed + 1 == rec.mChainMax) rec.mChainCutDepth = depth;
  return &fresh->value;
}

// Reads mDepth and mDist from VmCDResult, so the test of this very pair has to come just before,
// with a non-zero centre distance to divide by.
void VmCDRec::RecordSphereContact(const float centreA[3], float rA, const float centreB[3], float rB, VmCDRec& rec,
                                  int orie)
{
  ++VmCDStats[kVmCDStatSphContacts];
  const float d = VmCDResult.mDepth, s = VmCDResult.mDist;
  V3 p1 = Make(centreA), p2 = Make(centreB);
  float r1 = rA, r2 = rB;
  if (orie == 1) {
    std::swap(p1, p2);
    std::swap(r1, r2);
  }
  // Done after the swap, because the swells belong to the record's first and second object, not to
  // the arguments.
  r1 += rec.mSwellA;
  r2 += rec.mSwellB;
  const V3 gap = p2 - p1;
  const V3 n = {gap.x / s, gap.y / s, gap.z / s};

  if (d > rec.mMaxDepth) {
    Store(rec.mContactSphereA, p1);
    rec.mContactSphereA[3] = r1;
    Store(rec.mContactSphereB, p2);
    rec.mContactSphereB[3] = r2;
    Store(rec.mNormal, n);
    HistogramSample(rec, n);
    if (rec.mChainMax != 0) {
      const uint32_t before = rec.mChainCount;
      ChainSphereContact(rec, p1, r1, p2, r2, n, d);
      // The count changes only if a node was linked. mMaxDepth and mDepthFloor stay as they are,
      // so shallower contacts can still enter the chain.
      if (rec.mChainCount != before) rec.mSwellLeftInt = SwellLeft(rec.mSwellInt, rec.mDepthFloor);
      ++rec.mCount;
      return;
    }
    rec.mMaxDepth = d;
    Store(rec.mPointA, p1 + n * r1);
    Store(rec.mDeepSphereA, p1);
    rec.mDeepSphereA[3] = r1;
    Store(rec.mPointB, p2 - n * r2);
    Store(rec.mDeepSphereB, p2);
    rec.mDeepSphereB[3] = r2;
    std::memcpy(rec.mUserAtContact, rec.mUser, sizeof rec.mUser);
    for (int i = 0; i < 3; ++i) rec.mPenetration[i] += d * n[i];
    rec.mDepthFloor = d;
    rec.mSwellLeftInt = SwellLeft(rec.mSwellInt, d);
    ++rec.mCount;
    return;
  }
  if (rec.mChainMax != 0) {
    ChainSphereContact(rec, p1, r1, p2, r2, n, d);
    HistogramSample(rec, n);
    for (int i = 0; i < 3; ++i) rec.mPenetration[i] += d * n[i];
    return;
  }
  HistogramSample(rec, n);
}

// A contact no deeper than mDepthFloor is dropped, so the first of two equal ones stays. With orie
// 1 the box is on the first object: the points trade places and the normal turns round.
void VmCDRec::RecordBoxContact(VmCDRec& rec, int orie)
{
  const VmCDResultBlock& r = VmCDResult;
  const float d = r.mDepth;
  if (!(d > rec.mDepthFloor)) return;
  if (orie == 1) {
    Store(rec.mNormal, -Make(r.mBoxNormal));
    std::memcpy(rec.mPointA, r.mBoxDeepPoint, sizeof rec.mPointA);
    std::memcpy(rec.mDeepSphereA, r.mBoxCentre, 3 * sizeof(float));
    std::memcpy(rec.mPointB, r.mBoxSpherePoint, sizeof rec.mPointB);
    std::memcpy(rec.mDeepSphereB, r.mBoxSphereCentre, 3 * sizeof(float));
  } else {
    std::memcpy(rec.mNormal, r.mBoxNormal, sizeof rec.mNormal);
    std::memcpy(rec.mPointA, r.mBoxSpherePoint, sizeof rec.mPointA);
    std::memcpy(rec.mDeepSphereA, r.mBoxSphereCentre, 3 * sizeof(float));
    std::memcpy(rec.mPointB, r.mBoxDeepPoint, sizeof rec.mPointB);
    std::memcpy(rec.mDeepSphereB, r.mBoxCentre, 3 * sizeof(float));
  }
  rec.mMaxDepth = d;
  std::memcpy(rec.mUserAtContact, rec.mUser, sizeof rec.mUser);
  for (int i = 0; i < 3; ++i) rec.mPenetration[i] += d * rec.mNormal[i];
  rec.mDepthFloor = d;
  rec.mSwellLeftInt = SwellLeft(rec.mSwellInt, d);
  ++rec.mCount;
}

// Overwrites without comparing, so the caller has to have checked t against mNearestT. mNormal
// becomes the ray's direction, not a surface normal.
void VmCDRec::RecordRayHit(VmCDRec& rec, const VmCDRay& ray, float t)
{
  rec.mNearestT = t;
  Store(rec.mNormal, Make(ray.dir));
  std::memcpy(rec.mUserAtContact, rec.mUser, sizeof rec.mUser);
  Store(rec.mPointB, Make(ray.origin) + Make(ray.dir) * t);
  ++rec.mCount;
}

void VmCDRec::ReleaseChain(VmCDRec& rec)
{
  InfoNode::FreeChain(rec.mChain);
  rec.mChainCount = 0;
}

namespace {

// Returns the new shape's index, or -1 without a list; an index stays usable when the list grows.
int32_t AddShape(VmCDDebugList* list, uint8_t type, const int32_t* values, int count, const float colour[4],
                 uint16_t style, uint8_t flag)
{
  if (!list) return -1;
  DebugPrimitive shape;
  shape.mType = type;
  shape.mFlags = flag & DebugPrimitive::kFlagBit;
  shape.mStyle = style;
  std::memcpy(shape.mColour, colour, sizeof shape.mColour);
  for (int i = 0; i < count; ++i) shape.mShape[i] = float(values[i]);
  list->push_back(shape);
  return int32_t(list->size()) - 1;
}

} // namespace

int32_t _VmCDAddDebugSphere(VmCDDebugList* list, const int32_t sphere[4], const float colour[4], int16_t style,
                            uint8_t flag)
{
  return AddShape(list, DebugPrimitive::kSphere, sphere, 4, colour, style == -1 ? 3 : uint16_t(style), flag);
}

int32_t _VmCDAddDebugBox(VmCDDebugList* list, const int32_t box[6], const float colour[4], uint16_t style,
                         uint8_t flag)
{
  return AddShape(list, DebugPrimitive::kBox, box, 6, colour, style, flag);
}
