// The ray query over the world's voxel collections and the legacy scene's
// voxel objects: the LOD descent (coarse BTs front to back, children and
// cells nearest first, every hit shortening the segment), the mode front and
// the surface normal estimate at a hit voxel.
#include "KmProjCore.h"
#include "KmVolumeIsect.h"

#include "Core/Script/FrameTime.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "kmLegacyScene/VmJoint.h"
#include "km_t/KmLegacyScene.h"
#include "game_volume/kmVolumeAgentAtlasGraph.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

using ke::database::BtKey;
using ke::database::LayerLod;
using ke::database::ReadBtHandle;

// Coordinates are computed in 64 bits and brought back here, so a sum past the int range sticks at
// the limit instead of wrapping.
int32_t ClampI(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Converting NaN or an out-of-range double to int is undefined, so both are dealt with before the
// cast. Rounding is toward zero: -0.5 gives 0.
int32_t TruncI(double v)
{
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

// Also rejects a negative length; a length of zero passes.
bool Finite(const KmRayf& r)
{
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(r.o[a]) || !std::isfinite(r.d[a])) return false;
  return std::isfinite(r.length) && r.length >= 0.0f;
}

// A pen is an index into the head's LOD records, 0 being the finest. The result is null for a pen
// out of range and for a record without a volume LOD, so callers test it.
const LayerLod* VolumeLod(const _KmVPlotterHead& head, int32_t pen)
{
  return pen >= 0 && pen < head.GetRecordCount() ? head.GetLodRecord(pen).slots[_KmVPlotterHead::kSlotVolume].lod
                                                 : nullptr;
}

// Both shifts are in finest-level units. The descent takes a BT as 8 voxels wide, so at voxel
// shift 2 a voxel is 4 wide and a BT 32.
int32_t VoxelShiftOf(const LayerLod& lod) { return int32_t(lod.GetLevel()); }
int32_t BtShiftOf(const LayerLod& lod) { return int32_t(lod.GetBtEdgeExponent()); }

// Gives the child of a cube centred at c that q lies in, with bit 0 for x, bit 1 for y and bit 2
// for z. Callers XOR it with a counter from 0 to 7, which starts at the child on the ray origin's
// side and ends at the opposite one: for octant 5 the order is 5, 4, 7, 6, 1, 0, 3, 2.
uint32_t Octant(const float q[3], const TVector3<int>& c)
{
  return (TruncI(q[0]) > c.x ? 1u : 0u) | (TruncI(q[1]) > c.y ? 2u : 0u) | (TruncI(q[2]) > c.z ? 4u : 0u);
}

// Turns an octant number into an offset: c = 6 with shift 3 gives (0, 8, 8).
TVector3<int> Bits(uint32_t c, int32_t shift)
{
  return {int32_t((c & 1) << shift), int32_t(((c >> 1) & 1) << shift), int32_t(((c >> 2) & 1) << shift)};
}

TVector3<int> Add(const TVector3<int>& a, const TVector3<int>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
TVector3<int> AddS(const TVector3<int>& a, int32_t s) { return {a.x + s, a.y + s, a.z + s}; }

const _KmVPlotterHead* HeadAt(const _KmProjCore* world, int32_t i)
{
  // The stored count is checked against the array's capacity as well, so a count that is too large
  // cannot index past the end. The slot itself may still be null.
  if (!world || i < 0 || i >= world->mHeads.mCount || i >= KmPlotterHeadSet::kCapacity) return nullptr;
  return world->mHeads.mHeads[i];
}

// The level-2 traces' boxes: nodes yellow, tested voxels red.
constexpr float kNodeBoxRgb[3] = {1.0f, 1.0f, 0.0f};
constexpr float kVoxelBoxRgb[3] = {1.0f, 0.0f, 0.0f};
constexpr float kDebugIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The placement of the traced boxes as the renderer's debug lines take it (rows of
// four, the translation last); identity without a transform.
void DebugBoxMatrix(const _KmTransform* transform, float out[16])
{
  TMatrix4<float> m;
  if (transform) transform->GetMatrix(m);
  std::memcpy(out, static_cast<const void*>(&m), 16 * sizeof(float));
}

void DebugBox(const TVector3<int>& origin, int32_t edge, const float m[16], const float rgb[3])
{
  // The far corner is clamped, since a box at the edge of the int range would otherwise overflow.
  const TVector3<int> top{ClampI(int64_t(origin.x) + edge), ClampI(int64_t(origin.y) + edge),
                          ClampI(int64_t(origin.z) + edge)};
  const KmAabbI box{{origin.x, origin.y, origin.z}, {top.x, top.y, top.z}};
  KERendVolume::KevvRenderer().DebugDrawIntBox(box, m, 1.0f, rgb);
}

} // namespace

// One read handle per pen, bound on first use and moved from BT to BT, so the
// descent makes no handle per node.
struct _PrimVolumeIsectAgent::PenCursors
{
  ReadBtHandle h[_KmVPlotterHead::kLodRecordCount];
  bool bound[_KmVPlotterHead::kLodRecordCount] = {};

  ReadBtHandle& At(const LayerLod& lod, int32_t pen, const BtKey& key)
  {
    // A pen counts as bound only once GetBt has given a usable handle; until then each call tries
    // to bind again. The returned reference is the pen's one shared handle, so the next At call
    // for the same pen moves it under any earlier holder.
    if (!bound[pen]) {
      lod.GetBt(h[pen], key);
      bound[pen] = !h[pen].IsUnbound();
    } else {
      h[pen].MoveTo(key);
    }
    return h[pen];
  }
};

namespace {

// The trace values of the object search.
const _VmObj2_* sLastObject = nullptr;
int32_t sObjectCounter = -1;

} // namespace

void KmAssertFrameThread()
{
#ifndef NDEBUG
  // The first thread to call this becomes the frame thread for the rest of the run, so the first
  // call has to come from the right one. Builds with NDEBUG check nothing.
  static const std::thread::id sFrame = std::this_thread::get_id();
  assert(sFrame == std::this_thread::get_id() && "game core edits run on the frame thread only");
#endif
}

int32_t KmPenCount(const _KmVPlotterHead& head)
{
  // Stops at the first record without a volume LOD, so pens 0 to n - 1 are known to have one and a
  // record after a gap is not counted.
  int32_t n = 0;
  while (n < head.GetRecordCount() && head.GetLodRecord(n).slots[_KmVPlotterHead::kSlotVolume].lod) ++n;
  return n;
}

void KmIsectHitReset(KmIsectHit& hit)
{
  hit.rec.hit = 0;
  hit.rec.box = Box3<int>(true);
}

// ---- the descent

void _PrimVolumeIsectAgent::IntersectCollectionLods(Segments& seg, _IsectParam& param, KmIsectHit& state)
{
  // Expects param to carry the head, the pen range, the box and the margin. A better hit is
  // written to state and shortens both rays in seg; without one they stay as they were.
  if (!param.head || (mAnyHit && mFound)) return;
  PenCursors cursors;
  PenCursors* const outer = param.cursors;
  // The cursors live on this stack frame. The guard below puts the outer pointer back on each
  // return path, so param never keeps a pointer to a dead object.
  param.cursors = &cursors;
  struct Restore
  {
    _IsectParam& p;
    PenCursors* c;
    ~Restore() { p.cursors = c; }
  } restore{param, outer};
  const int32_t count = KmPenCount(*param.head);
  if (count <= 0) return;
  // The low half of pen_lo_hi is the finest pen and the high half the coarsest. With three pens, a
  // request of (1, 7) becomes (1, 2) and (5, 9) becomes (2, 2).
  int32_t finest = int32_t(uint32_t(param.pen_lo_hi)), coarsest = int32_t(uint32_t(param.pen_lo_hi >> 32));
  finest = std::clamp(finest, 0, count - 1);
  coarsest = coarsest < finest ? finest : std::min(coarsest, count - 1);
  // Written back because _TraverseNode reads the finest pen from param to know where to stop
  // descending.
  param.pen_lo_hi = PackLevels(uint32_t(finest), uint32_t(coarsest));
  if (mDebug)
    gLog << " isect_param.pen_lo_hi=(" << finest << "," << coarsest << ")";
  const LayerLod* lod = VolumeLod(*param.head, coarsest);
  if (!lod) return;
  const int32_t s = VoxelShiftOf(*lod), bs = BtShiftOf(*lod);
  mSdpSeenMin = std::min(mSdpSeenMin, s);
  mSdpSeenMax = std::max(mSdpSeenMax, s);
  if (param.box.min.x > param.box.max.x) return;
  const int64_t edge = int64_t(1) << bs;
  // Integer division rounds toward zero, so negative values need their own branch. With an edge of
  // 8, alignDown takes 9 to 8 and -3 to -8, while alignUp takes 9 to 16 and -3 to 0.
  auto alignDown = [&](int64_t v) { return ClampI(v >= 0 ? v / edge * edge : -((-v + edge - 1) / edge) * edge); };
  auto alignUp = [&](int64_t v) { return ClampI(v >= 0 ? (v + edge - 1) / edge * edge : -((-v) / edge) * edge); };
  Box3<int> b;
  b.min = {alignDown(int64_t(param.box.min.x) - param.margin), alignDown(int64_t(param.box.min.y) - param.margin),
           alignDown(int64_t(param.box.min.z) - param.margin)};
  // Max exclusive: the BT holding the box's max is included.
  b.max = {alignUp(int64_t(param.box.max.x) + param.margin + 1), alignUp(int64_t(param.box.max.y) + param.margin + 1),
           alignUp(int64_t(param.box.max.z) + param.margin + 1)};
  // Plain fields: the list is not cleared for each query.
  struct Candidate
  {
    // From the ray origin to the BT's centre, cut to a whole number; two BTs at 10.2 and 10.9
    // therefore count as a tie.
    int64_t distance;
    int32_t origin[3];
  };
  Candidate list[512];
  int32_t n = 0;
  const int32_t half = int32_t(edge / 2);
  // One BT of the box: false once an any-hit query has its hit.
  const auto consider = [&](const BtKey& k) {
    ++mCounters[0];
    const TVector3<int> origin{ClampI(int64_t(k.x) << bs), ClampI(int64_t(k.y) << bs), ClampI(int64_t(k.z) << bs)};
    const TVector3<int> centre = AddS(origin, half);
    ++mCounters[5];
    if (!RayHitsCube(seg.volume, centre, half, param.margin)) return true;
    // Whether any hit exists does not depend on the order the BTs are met in.
    if (mAnyHit) {
      _TraverseNode(seg, coarsest, origin, param, state);
      return !mFound;
    }
    // A full list sends further BTs straight into the descent. They are met out of order, which
    // costs time but no hits, since each hit shortens the segment for what follows.
    if (n == 512) {
      _TraverseNode(seg, coarsest, origin, param, state);
      return true;
    }
    const double dx = double(centre.x) - seg.volume.o[0], dy = double(centre.y) - seg.volume.o[1],
                 dz = double(centre.z) - seg.volume.o[2];
    list[n++] = {int64_t(std::sqrt(dx * dx + dy * dy + dz * dz)), {origin.x, origin.y, origin.z}};
    return true;
  };
  // A box of a few hundred BTs at most (a ray's usual lot at the coarsest pen)
  // is read key by key through the pen's cursor, only where the segment meets
  // the BT: a box iterator costs a handle per storage level. The sorted list
  // is the iterator's whenever no two BTs lie at one distance, as its order
  // then does not depend on the order the BTs came in; a tie (or a larger
  // box) takes the iterator.
  const auto byDistance = [](const Candidate& a, const Candidate& c) { return a.distance < c.distance; };
  // The bounds are already aligned to the BT edge, so the shift is exact, also for negative
  // values: -8 >> 3 is -1. The hi key is exclusive.
  const BtKey lo{b.min.x >> bs, b.min.y >> bs, b.min.z >> bs}, hi{b.max.x >> bs, b.max.y >> bs, b.max.z >> bs};
  const int64_t keys = std::max<int64_t>(0, int64_t(hi.x) - lo.x) * std::max<int64_t>(0, int64_t(hi.y) - lo.y) *
                       std::max<int64_t>(0, int64_t(hi.z) - lo.z);
  bool listed = false;
  if (keys <= 512) {
    // Kept so that a listing that is given up can be undone; the iterator would otherwise count
    // the same BTs twice.
    const uint32_t before[2] = {mCounters[0], mCounters[5]};
    bool go = true, unbound = false;
    for (int32_t z = lo.z; go && z < hi.z; ++z)
      for (int32_t y = lo.y; go && y < hi.y; ++y)
        for (int32_t x = lo.x; go && x < hi.x; ++x) {
          const TVector3<int> origin{ClampI(int64_t(x) << bs), ClampI(int64_t(y) << bs), ClampI(int64_t(z) << bs)};
          // Tested before the cursor moves, which saves a handle lookup for BTs the segment
          // misses. It is not counted here; consider counts its own test of the BTs that exist.
          if (!RayHitsCube(seg.volume, AddS(origin, half), half, param.margin)) continue;
          ReadBtHandle& h = cursors.At(*lod, coarsest, {x, y, z});
          // An unbound handle means this way of reading failed, not that the BT is absent, so the
          // scan stops and the iterator takes over.
          unbound = h.IsUnbound();
          if (unbound) go = false;
          else if (h.Exists()) go = consider({x, y, z});
        }
    // An any-hit query that scanned without an unbound handle has its answer, hit or miss, and
    // needs no list.
    if (mAnyHit && !unbound) return;
    listed = !unbound && n < 512;
    if (listed) {
      std::sort(list, list + n, byDistance);
      // After sorting, equal distances are neighbours, so one pass finds any tie.
      for (int32_t i = 1; listed && i < n; ++i) listed = list[i - 1].distance != list[i].distance;
    }
    if (!listed) n = 0, mCounters[0] = before[0], mCounters[5] = before[1];
  }
  if (!listed) {
    ke::database::ReadBtIterator it;
    lod->ReadBtIteratorAabb(it, &b, false);
    for (; it.IsValid(); it.Next())
      if (!consider(it.GetBtPosition())) return;
    std::sort(list, list + n, byDistance);
  }
  // Every sphere a BT's descent can clip to lies inside the BT's bounding
  // sphere; once that sphere starts beyond the shortened segment and its
  // margin, neither this BT nor any later one (the list is nearest first) can
  // change the hit. The slack covers the float arithmetic of the sphere test.
  const double bound = std::sqrt(3.0) * double(half);
  for (int32_t i = 0; i < n; ++i) {
    // Worked out anew for each BT, because the descent before it may have shortened the segment.
    // For a BT at distance 100 with half 4, length 60 and margin 0, 93.07 exceeds 76.01 and the
    // loop ends.
    const double reach = double(seg.volume.length) + double(param.margin);
    if (double(list[i].distance) - bound > reach + 16.0 + 1e-4 * double(list[i].distance)) break;
    _TraverseNode(seg, coarsest, {list[i].origin[0], list[i].origin[1], list[i].origin[2]}, param, state);
  }
}

void _PrimVolumeIsectAgent::_TraverseNode(Segments& seg, int32_t pen, const TVector3<int>& origin,
                                          _IsectParam& param, KmIsectHit& state)
{
  // Picks one of three treatments by how near the ray origin is. A far node is hit as a single
  // sphere, one at middle distance or at the finest allowed pen is tested by its voxels, and a
  // close one is opened into the eight BTs of the next finer pen.
  const LayerLod* lod = VolumeLod(*param.head, pen);
  if (!lod) return;
  const int32_t s = VoxelShiftOf(*lod), v = 1 << s;
  mSdpSeenMin = std::min(mSdpSeenMin, s);
  mSdpSeenMax = std::max(mSdpSeenMax, s);
  if (mDebug >= 2) DebugBox(origin, 8 * v, kDebugIdentity, kNodeBoxRgb);
  const TVector3<int> C = AddS(origin, 4 * v);
  const float* Q = seg.volume.o;
  if (!IsBoxNearPoint(Q, origin, 8 * v, 1.0f)) {
    // The sphere around the whole BT, whose radius is half the diagonal of a cube 8v wide: 27 for
    // v = 4.
    const int32_t sphere[4] = {C.x, C.y, C.z, TruncI(std::sqrt(3.0) * 4.0 * v)};
    if (ClipRayToSphere(seg.volume, sphere, param.margin)) {
      mFound = true;
      // The two rays differ in placement but share their length, so a hit found in volume space
      // shortens the world ray by the same amount.
      seg.world.length = seg.volume.length;
      state.position = C;
      state.pen = int8_t(pen);
      // The size is the power of two of the edge that was hit: s + 3 for a whole BT, s + 2 and s +
      // 1 for the blocks inside it, s for a single voxel.
      state.size = int8_t(s + 3);
    }
    return;
  }
  const int32_t finest = int32_t(uint32_t(param.pen_lo_hi));
  // A node near enough to show its voxels but too far to open into the finer pen is met
  // at its own voxels: dropping it would leave a hole in every far view a coarser pen draws.
  if (pen <= finest || !IsBoxNearPoint(Q, origin, 8 * v, 0.125f)) {
    ReadBtHandle& h =
      param.cursors->At(*lod, pen, {origin.x >> BtShiftOf(*lod), origin.y >> BtShiftOf(*lod), origin.z >> BtShiftOf(*lod)});
    if (h.IsUnbound() || !h.Exists() || h.HasNoMaskData()) return;
    // The handle is the pen's shared cursor; working from a copy keeps the voxel test independent
    // of where the cursor goes next.
    uint8_t mask[64];
    std::memcpy(mask, h.GetMask(), 64);
    _IsectBtVoxels(seg, pen, origin, mask, param, state);
    return;
  }
  const LayerLod* finer = VolumeLod(*param.head, pen - 1);
  if (!finer) return;
  const int32_t fbs = BtShiftOf(*finer);
  // The node's corner in the finer pen's key grid. A finer BT has half the edge, so the eight
  // children are this key plus 0 or 1 on each axis.
  const BtKey key{origin.x >> fbs, origin.y >> fbs, origin.z >> fbs};
  ReadBtHandle& h = param.cursors->At(*finer, pen - 1, key);
  if (h.IsUnbound()) return;
  const uint32_t oct = Octant(Q, C);
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t c = i ^ oct;
    const BtKey ck{key.x + int32_t(c & 1), key.y + int32_t((c >> 1) & 1), key.z + int32_t((c >> 2) & 1)};
    // The handle is set again for each child because the recursion uses the same cursor for this
    // pen and may have moved it.
    h.MoveTo(ck);
    if (!h.Exists() || h.HasNoMaskData()) continue;
    ++mCounters[1];
    const TVector3<int> co{ClampI(int64_t(ck.x) << fbs), ClampI(int64_t(ck.y) << fbs), ClampI(int64_t(ck.z) << fbs)};
    const int32_t halfChild = int32_t((int64_t(1) << fbs) / 2);
    ++mCounters[5];
    if (RayHitsCube(seg.volume, AddS(co, halfChild), halfChild, param.margin))
      _TraverseNode(seg, pen - 1, co, param, state);
    // An any-hit query leaves the remaining children unvisited once one of them has given a hit.
    if (mAnyHit && mFound) return;
  }
}

void _PrimVolumeIsectAgent::_IsectBtVoxels(Segments& seg, int32_t pen, const TVector3<int>& O, const uint8_t mask[64],
                                           _IsectParam& param, KmIsectHit& state)
{
  // The 512 mask bits are nested octants: eight words for blocks of 4 voxels a side, eight bytes
  // in each for blocks of 2, eight bits in each for voxels. At s = 0, word 5, byte 2, bit 1 is the
  // voxel at O + (4,0,4) + (0,2,0) + (1,0,0) = O + (5,2,4).
  const LayerLod* lod = VolumeLod(*param.head, pen);
  const int32_t s = VoxelShiftOf(*lod), v = 1 << s;
  const float* Q = seg.volume.o;
  // A dynamic object's voxels are drawn where the object stands.
  float debugPlacement[16];
  // Filled at debug level 2 and up, which is also where it is read.
  if (mDebug >= 2) DebugBoxMatrix(param.transform, debugPlacement);
  auto hit = [&](const TVector3<int>& centre, int32_t radius, int32_t size) {
    const int32_t sphere[4] = {centre.x, centre.y, centre.z, radius};
    // A clip that fails leaves state and both lengths alone. One that succeeds has shortened the
    // segment, so the last hit recorded is the nearest so far.
    if (!ClipRayToSphere(seg.volume, sphere, param.margin)) return;
    mFound = true;
    seg.world.length = seg.volume.length;
    state.position = centre;
    state.pen = int8_t(pen);
    state.size = int8_t(size);
  };
  const uint32_t oct = Octant(Q, AddS(O, 4 * v));
  // The any-hit test stands between blocks of 4, so the block in which the hit was found is still
  // finished.
  for (uint32_t i = 0; i < 8 && !(mAnyHit && mFound); ++i) {
    const uint32_t c = i ^ oct;
    uint64_t word;
    std::memcpy(&word, mask + 8 * c, 8);
    if (!word) continue;
    ++mCounters[2];
    const TVector3<int> co = Add(O, Bits(c, s + 2));
    const TVector3<int> cc = AddS(co, 2 * v);
    // A block far enough from the ray origin is taken as one sphere and not opened further; the
    // same choice is made again below for blocks of 2.
    if (!IsBoxNearPoint(Q, co, 4 * v, 1.0f)) {
      // Half the diagonal of a cube 4v wide: 13 for v = 4.
      hit(cc, TruncI(2.0 * std::sqrt(3.0) * v), s + 2);
      continue;
    }
    ++mCounters[5];
    if (!RayHitsCube(seg.volume, cc, 2 * v, param.margin)) continue;
    const uint32_t goct = Octant(Q, cc);
    for (uint32_t jj = 0; jj < 8; ++jj) {
      const uint32_t j = jj ^ goct;
      // Takes byte j of the mask word, counted from the low end, which matches the order in memory
      // on a little-endian machine.
      const uint8_t g = uint8_t(word >> (8 * j));
      if (!g) continue;
      ++mCounters[3];
      const TVector3<int> go = Add(co, Bits(j, s + 1));
      const TVector3<int> gc = AddS(go, v);
      if (!IsBoxNearPoint(Q, go, 2 * v, 1.0f)) {
        hit(gc, TruncI(std::sqrt(3.0) * v), s + 1);
        continue;
      }
      ++mCounters[5];
      if (!RayHitsCube(seg.volume, gc, v, param.margin)) continue;
      // Voxels inside a block of 2 are taken in bit order, not nearest first; the shortening
      // segment still leaves the nearest one as the result.
      for (uint32_t k = 0; k < 8; ++k) {
        if (!((g >> k) & 1)) continue;
        ++mCounters[4];
        if (mDebug >= 2) DebugBox(Add(go, Bits(k, s)), v, debugPlacement, kVoxelBoxRgb);
        // The centre is half a voxel in from the corner and the radius half the voxel's diagonal,
        // both cut to whole numbers. For s = 3 that is an offset of 4 and a radius of 6; for s = 0
        // both are 0.
        hit(Add(AddS(go, v / 2), Bits(k, s)), TruncI(std::sqrt(3.0) * 0.5 * v), s);
      }
    }
  }
}

// ---- dynamic objects

int32_t _PrimVolumeIsectAgent::_GetIsect(KmRayf& world, const _AtlasElmRef& ref, _KmTransform& T, uint64_t lodRange,
                                         uint32_t margin, KmIsectHit& state)
{
  // Returns 1 when this object gave a new hit, 0 when it gave none or its LODs do not match the
  // request, and -1 when it cannot be tested or its box misses the segment. On 1 the world ray
  // comes back shortened, ready for the next object.
  _IsectParam param;
  param.collection = KmAtlasRefCollection(ref);
  param.head = HeadAt(mWorld, param.collection);
  if (!param.head || param.head->mAtlasGraphLayerIndex < 0) return -1;
  uint8_t elm[32];
  if (!KmAtlasElmCopy(ref, *param.head, elm)) {
    gLog.SetAttr(12) << "Error: _PrimVolumeIsectAgent::_GetIsect(..): db_segm_ptr points to non-existent atlas elm!\n";
    gLog.SetAttr(7);
    return -1;
  }
  Box3<int> ebox;
  // The element's box takes up bytes 8 to 31 of the 32.
  std::memcpy(&ebox, elm + 8, sizeof ebox);
  // The sum is formed in 64 bits, since two large coordinates could overflow an int before the
  // halving.
  const TVector3<int> centre{ClampI((int64_t(ebox.min.x) + ebox.max.x) / 2),
                             ClampI((int64_t(ebox.min.y) + ebox.max.y) / 2),
                             ClampI((int64_t(ebox.min.z) + ebox.max.z) / 2)};
  // Changes the caller's transform. GetDynamicIsectOn stores the same T in its result, so the
  // shift to the box's centre is part of what it reports.
  T.TranslateLocalInt(centre);
  param.transform = &T;
  // The descent runs on the local copy of the ray, and the world ray beside it takes over the
  // shortened length.
  Segments seg{world, KmRayToLocal(T, world, {0, 0, 0})};
  param.margin = int32_t(margin);
  const Box3<int> sb = KmSegmentAabbI(seg.volume);
  // Limits the search to the overlap of the segment's box and the element's box; an inverted axis
  // means they do not meet.
  param.box.min = {std::max(sb.min.x, ebox.min.x), std::max(sb.min.y, ebox.min.y), std::max(sb.min.z, ebox.min.z)};
  param.box.max = {std::min(sb.max.x, ebox.max.x), std::min(sb.max.y, ebox.max.y), std::min(sb.max.z, ebox.max.z)};
  if (param.box.min.x > param.box.max.x || param.box.min.y > param.box.max.y || param.box.min.z > param.box.max.z)
    return -1;
  const int32_t count = KmPenCount(*param.head);
  if (count <= 0) return -1;
  const int32_t base = int32_t(param.head->GetLodRecord(0).VoxelShift());
  // LOD ranges from callers are voxel shifts, not pens. A base shift of 2 with four pens makes (2,
  // 5) available.
  const uint64_t available = PackLevels(uint32_t(base), uint32_t(base + count - 1));
  const int32_t clipped = ClipLodInterval(param, lodRange, available, (mFlags & 1) != 0, (mFlags & 2) != 0);
  if (mDebug >= 2) {
    gLog << (sLastObject && sLastObject->name.Get() ? sLastObject->name.Get() : "")
         << "\n\tprim(in)=" << KmRayText(world, 1.0f / 8192).c_str() << " mask_lod_interval=("
         << int32_t(uint32_t(lodRange)) << "," << int32_t(uint32_t(lodRange >> 32)) << ") mask_sdp_interval=(" << base
         << "," << base + count - 1 << ") sdp_code(NO_MATCH?)=" << clipped;
  }
  if (clipped != 0) return 0;
  // The descent reports a hit only by changing state, so a copy is needed to tell a new hit from
  // one carried in by an earlier search.
  const KmIsectHit before = state;
  IntersectCollectionLods(seg, param, state);
  if (state.SameHit(before)) return 0;
  // Done after the comparison, so state keeps the atlas element of the object that gave the latest
  // hit.
  std::memcpy(state.segm, elm, 32);
  world = seg.world;
  return 1;
}

KESceneIsect::_VolumeIsectInfo& _PrimVolumeIsectAgent::GetDynamicIsect(KESceneIsect::_VolumeIsectInfo& out,
                                                                       const KmRayf& ray, uint64_t lodRange,
                                                                       uint32_t margin, KmIsectHit& state)
{
  // Works on a copy, so the caller's ray keeps its length; GetDynamicIsectOn shortens the ray it
  // is given.
  KmRayf r = ray;
  return GetDynamicIsectOn(out, r, lodRange, margin, state);
}

KESceneIsect::_VolumeIsectInfo& _PrimVolumeIsectAgent::GetDynamicIsectOn(KESceneIsect::_VolumeIsectInfo& out,
                                                                         KmRayf& ray, uint64_t lodRange,
                                                                         uint32_t margin, KmIsectHit& state)
{
  out.Reset();
  if (!KmGetLegacyScene() || !Finite(ray) || float(margin) > kMaxToolRadius) return out;
  float radius = float(margin);
  const uint32_t low = uint32_t(lodRange);
  // Widens the sweep by one voxel of the finest LOD asked for: a margin of 2 with low = 4 gives
  // 18. An unset value, 0 and shifts from 31 up add nothing.
  if (low != kUnset && low >= 1 && low < 31) radius += float(1u << low);
  const VmSweepQuery q{{ray.o[0], ray.o[1], ray.o[2]}, {ray.d[0], ray.d[1], ray.d[2]}, ray.length, radius};
  int32_t count = 0;
  _TSimpleChain_<VmObj2*>* list = _VmObj2_::SweepQuery(q, &count);
  sLastObject = nullptr;
  sObjectCounter = -1;
  if (mDebug)
    gLog << "\nFrame #" << int64_t(ke::Time::Get().mAppFrame) << " objs_on_list: " << count
         << " prim=" << KmRayText(ray, 1.0f / 8192).c_str() << "  \n";
  auto* pool = TCont::Instance<_TSimpleChain_<VmObj2*>>();
  while (list) {
    // The next pointer and the value are read before the node goes back to the pool, as neither
    // may be touched after that.
    _TSimpleChain_<VmObj2*>* node = list;
    list = list->next;
    _VmObj2_* obj = node->value;
    if (pool) pool->Free(node);
    if (mDebug && obj) gLog << (obj->name.Get() ? obj->name.Get() : "") << "\n";
    // Objects without the voxel-volume flag are skipped before they are counted or become the last
    // object in the trace.
    if (!obj || !(obj->flags & _VmObj2_::kVoxelVolumeFlag)) continue;
    ++sObjectCounter;
    sLastObject = obj;
    const _AtlasElmRef* ref = nullptr;
    for (const _KmLegacyObjExtension* e = obj->extensions; e; e = e->next)
      if (e->tag == _KmLegacyObjExtension::kVoxelVolumeTag) {
        ref = static_cast<const _AtlasElmRef*>(e->data);
        break;
      }
    const int32_t col = ref ? KmAtlasRefCollection(*ref) : -1;
    // An object without a volume record arrives here with -1. The upper limit keeps the shift
    // inside a 32-bit mask.
    if (col < 0 || col > 31 || !((mCollectionMask >> col) & 1)) continue;
    // The object's placement: its matrix when it has one (a turned or moved body), else
    // its integer position.
    _KmTransform T;
    if (obj->joint) {
      TMatrix4<float> m;
      std::memcpy(static_cast<void*>(&m), obj->joint->world, sizeof obj->joint->world);
      T.SetMatrix(uint32_t(obj->oidx), m);
    } else {
      T.SetTranslation(uint32_t(obj->oidx), {obj->pos[0], obj->pos[1], obj->pos[2]});
    }
    if (mDebug) {
      // The record's LOD and the voxel shift it stands for in its collection.
      const _KmVPlotterHead* head = HeadAt(mWorld, col);
      const int32_t targetSdp =
        head && KmPenCount(*head) > 0 ? int32_t(head->GetLodRecord(0).VoxelShift()) + ref->lodIndex : -1;
      gLog << "ph=" << col << " vx_sdp_lo_hi=(" << int32_t(uint32_t(lodRange)) << ","
           << int32_t(uint32_t(lodRange >> 32)) << ") lod_i=" << int32_t(ref->lodIndex) << " target_sdp=" << targetSdp;
    }
    // The ray is passed by reference and shortened by each hit, so a later object can replace the
    // result only by being nearer, whatever order the sweep lists them in.
    const int32_t found = _GetIsect(ray, *ref, T, lodRange, margin, state);
    if (found != 1) continue;
    if (mDebug) gLog << " ISECT! ";
    out.collection_id = int16_t(col);
    out.o = obj;
    out.transform = T;
    // Kept in the collection's own coordinates; pos below is the same point taken through the
    // object's transform.
    out.position = state.position;
    out.lod_i = state.pen;
    out.size = 0;
    TVector3<int> p;
    out.transform.TransformPointInt(p, state.position, {0, 0, 0});
    out.pos = p;
  }
  return out;
}

// ---- the query front

KESceneIsect::_VolumeIsectInfo _PrimVolumeIsectAgent::Query(const KmRayf& ray, uint64_t levels, uint32_t widening,
                                                            uint32_t mode)
{
  KmAssertFrameThread();
  // Must be cleared for each query: an any-hit search that finds it set returns before looking at
  // anything.
  mFound = false;
  KmIsectHit A, B;
  KESceneIsect::_VolumeIsectInfo RS, RD;
  const float dl = std::sqrt(ray.d[0] * ray.d[0] + ray.d[1] * ray.d[1] + ray.d[2] * ray.d[2]);
  // The direction must be roughly of unit length, from 0.5 to 2. Written as a negated range so
  // that a NaN length fails as well.
  if (!Finite(ray) || !(dl >= 0.5f && dl <= 2.0f) || float(widening) > kMaxToolRadius) return RS;
  // Both searches of the combined modes share this copy, so the second sees the segment as
  // shortened by the first.
  KmRayf r = ray;
  // Mode 2 searches the collections alone and mode 3 the objects alone. Modes 0 and 1 search both,
  // collections first in 0 and objects first in 1.
  switch (mode) {
  case 2: return QueryCollections(r, levels, widening, A);
  case 3: return GetDynamicIsectOn(RD, r, levels, widening, B);
  case 0:
    RS = QueryCollections(r, levels, widening, A);
    // The second search starts from the first one's hit. If B is still the same afterwards, no
    // object was nearer and the collection result stands.
    B = A;
    GetDynamicIsectOn(RD, r, levels, widening, B);
    return B.SameHit(A) ? RS : RD;
  case 1:
    GetDynamicIsectOn(RD, r, levels, widening, B);
    A = B;
    RS = QueryCollections(r, levels, widening, A);
    return A.SameHit(B) ? RD : RS;
  default: return RS;
  }
}

KESceneIsect::_VolumeIsectInfo _PrimVolumeIsectAgent::QueryCollections(KmRayf& ray, uint64_t levels,
                                                                       uint32_t widening, KmIsectHit& state)
{
  KESceneIsect::_VolumeIsectInfo out;
  // Covers collections 0 to 3. As the ray shrinks with each hit, the last collection to return 1
  // is the nearest, and its values overwrite the earlier ones.
  for (int32_t i = 0; i < 4; ++i) {
    if (!((mCollectionMask >> i) & 1)) continue;
    if (QueryCollection(ray, i, levels, widening, state) != 1) continue;
    out.collection_id = int16_t(i);
    out.lod_i = state.pen;
    out.size = uint8_t(state.size);
    out.position = state.position;
    out.pos = state.position;
  }
  return out;
}

int32_t _PrimVolumeIsectAgent::QueryCollection(KmRayf& ray, int32_t index, uint64_t levels, uint32_t widening,
                                               KmIsectHit& state)
{
  _IsectParam param;
  const _KmVPlotterHead* head = HeadAt(mWorld, index);
  // A head whose mObjectLink is set is left out here, as is one without any volume LOD.
  if (!head || head->mObjectLink >= 0 || KmPenCount(*head) <= 0) return -1;
  if (!Finite(ray) || float(widening) > kMaxToolRadius) return -1;
  const int32_t count = KmPenCount(*head);
  const int32_t Lmin = int32_t(head->GetLodRecord(0).VoxelShift()), Lmax = Lmin + count - 1;
  const uint32_t rlo = uint32_t(levels), rhi = uint32_t(levels >> 32);
  // The levels are voxel shifts; an unset end takes the collection's own finest or coarsest one.
  int32_t lo = rlo == kUnset ? Lmin : int32_t(rlo), hi = rhi == kUnset ? Lmax : int32_t(rhi);
  // A request wholly outside the collection's range gives no hit unless the flag for that side
  // lets it be clamped. With shifts 2 to 5 and a request of 7 to 9, bit 0 of mFlags turns it into
  // 5 to 5.
  if ((!(mFlags & 1) && lo > Lmax) || (!(mFlags & 2) && hi < Lmin)) return 0;
  lo = std::clamp(lo, Lmin, Lmax);
  hi = std::clamp(hi, Lmin, Lmax);
  param.head = head;
  param.collection = index;
  param.margin = int32_t(widening);
  // Shifts become pens by subtracting the finest one: shift 5 in a collection starting at 2 is pen
  // 3.
  param.pen_lo_hi = PackLevels(uint32_t(lo - Lmin), uint32_t(hi - Lmin));
  param.box = KmSegmentAabbI(ray);
  // A collection has no placement of its own, so its volume ray is the world ray.
  Segments seg{ray, ray};
  const KmIsectHit before = state;
  IntersectCollectionLods(seg, param, state);
  if (state.SameHit(before)) return 0;
  state.rec.visits = 0;
  state.rec.box = Box3<int>(true);
  // Hands the shortened ray back, so the next collection has to beat this hit.
  ray = seg.world;
  return 1;
}

// ---- surface normal

TVector3<float> DemoEstimateSurfaceNormal(TVector3<float>& normal, const _KmVPlotterHead::LodRecord& pen,
                                          const TVector3<int>& p, TVector3<int>& dir)
{
  KmAssertFrameThread();
  static float K[5][5][5];
  static bool built = false;
  // The weights are built on the first call and kept. The flag has no lock; the function relies on
  // running on the frame thread.
  if (!built) {
    const float w[5] = {0.061f, 0.242f, 0.383f, 0.242f, 0.061f};
    float sum = 0.0f;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 5; ++k) sum += K[i][j][k] = w[i] * w[j] * w[k];
    for (auto& a : K)
      for (auto& b : a)
        for (float& c : b) c /= sum;
    built = true;
  }
  normal = {0, 0, 0};
  dir = {0, 0, 0};
  const LayerLod* lod = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!lod) return normal;
  // Sample offsets in voxels of this pen, so the probe widens with coarser LODs: at shift 2 they
  // are -12, -4, 0, 4 and 12.
  static const int O[5] = {-3, -1, 0, 1, 3};
  const int32_t s = int32_t(pen.VoxelShift());
  float G[5][5][5];
  int set = 0;
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      for (int c = 0; c < 5; ++c) {
        const int64_t x = int64_t(p.x) + (int64_t(O[a]) << s), y = int64_t(p.y) + (int64_t(O[b]) << s),
                      z = int64_t(p.z) + (int64_t(O[c]) << s);
        const bool v = ke::database::VoxelReader::IsVoxelSet(*lod, ClampI(x), ClampI(y), ClampI(z));
        G[a][b][c] = v ? 1.0f : 0.0f;
        set += v;
      }
  // With all 125 samples set, or none, the two sides balance and the normal comes out as zero.
  // Both cases are logged and the calculation goes on.
  if (set == 125) gLog.SetAttr(14) << " vx_not_on_surface! ", gLog.SetAttr(7);
  if (set == 0) gLog.SetAttr(14) << " vx_far_from_matter! ", gLog.SetAttr(7);
  // Weighted fill of the middle 3x3x3 samples moved by d along one axis. Indices 1 to 3 moved by
  // one stay within 0 to 4, so the grid is not left.
  auto S = [&](int axis, int d) {
    float sum = 0.0f;
    for (int ex = -1; ex <= 1; ++ex)
      for (int ey = -1; ey <= 1; ++ey)
        for (int ez = -1; ez <= 1; ++ez) {
          int g[3] = {2 + ex, 2 + ey, 2 + ez};
          g[axis] += d;
          sum += K[2 + ex][2 + ey][2 + ez] * G[g[0]][g[1]][g[2]];
        }
    return sum;
  };
  float n[3];
  // Fill on the low side minus fill on the high side, so the normal points away from matter: a
  // solid floor below gives a positive component.
  for (int a = 0; a < 3; ++a) n[a] = S(a, -1) - S(a, 1);
  // The tiny term avoids dividing by zero when all three differences vanish.
  const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-18f;
  normal = {n[0] / len, n[1] / len, n[2] / len};
  // Doubling and cutting to whole numbers leaves a coarse direction: components below 0.5 in size
  // become 0, those from 0.5 up give 1, and a full 1 gives 2. A normal of (0.8, 0.6, 0) becomes
  // (1, 1, 0).
  dir = {int32_t(2.0f * normal.x), int32_t(2.0f * normal.y), int32_t(2.0f * normal.z)};
  return normal;
}
