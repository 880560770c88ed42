// The voxel walks of segments: one generic five-level descent for the
// primitives, and the hierarchy walk that pairs elements with cells before
// reading any voxel.
#include "VmCDVSegm.h"

#include "VmCDMath.h"

#include "Database/Private/LayerManager.h"
#include "km_t/TLogStream.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace kmcd;

// Collides primitives and primitive hierarchies with the voxels of a segment and leaves contacts
// and ray hits in a VmCDRec. A cell is halved per axis into BTs, words, bytes and single bits, and
// a bounding sphere is tested before each finer step. Single primitives go through Descend, which
// takes its level test and voxel contact from a small walk struct. Hierarchies go through
// WalkSegment, which swaps an element for its children where it is larger than the block at hand,
// then down through Bts, Blocks and VoxelLevel. VmCDResult, the counters, the trace pointer and
// the debug countdowns are shared process-wide state.
const uint8_t kVmCDVoxelBitOrder[8] = {2, 3, 6, 7, 0, 1, 4, 5};

namespace {

// Null means no tracing. One setting covers the primitive walks and the hierarchy walk alike.
KmVSegmVoxelTrace gTrace = nullptr;
void* gTraceUser = nullptr;

// Runs before the exact contact test, so the callback sees each set voxel whose byte was reached,
// including those that end without a contact.
inline void Trace(const VmvSphi32& s)
{
  if (gTrace) gTrace(s, gTraceUser);
}

inline V3 Centre(const VmvSphi32& s)
{
  return {float(s.x), float(s.y), float(s.z)};
}

// Bits 0, 1 and 2 stand for x, y and z, and a point on the dividing plane counts as the upper
// side. The walks visit children as octant ^ k with k rising, which starts in the octant of q and
// ends in the opposite one: octant 5 gives 5, 4, 7, 6, 1, 0, 3, 2.
inline int Octant(const int32_t q[3], const int32_t c[3])
{
  return (q[0] >= c[0] ? 1 : 0) | (q[1] >= c[1] ? 2 : 0) | (q[2] >= c[2] ? 4 : 0);
}

inline uint64_t Word(const uint8_t* mask, int w)
{
  // memcpy puts no alignment demand on the mask. Descend only asks whether the result is zero,
  // which does not depend on byte order.
  uint64_t v;
  std::memcpy(&v, mask + 8 * w, 8);
  return v;
}

// The capsule slab test: a cylinder whose ends are extended by R.
inline bool CapsSlab(const Capsulef& caps, const V3& c, float R)
{
  const V3 a = c - Make(caps.origin);
  const V3 d = Make(caps.dir);
  const float t = Dot(a, d);
  // Relies on a unit dir, so that t is a distance along the axis. The slab accepts a little more
  // than the capsule near the end rims: with R 2 and length 10, a centre at t 11.5 and 1.9 off the
  // axis passes, though it lies about 2.4 from the end point. For a block that only costs a
  // further descent.
  if (t > R + caps.length || -R > t) return false;
  return Sq(Cross(a, d)) <= R * R;
}

// The axis order of one walk: from the far end when q lies strictly beyond
// the segment's centre on that axis.
struct AxisOrder
{
  int32_t start, step, count;
  int32_t At(int32_t i) const { return start + i * step; }
};

// With origin 0, four cells and a shift of 5 the centre is 64: q = 70 visits cells 3, 2, 1, 0,
// while q = 64 is not strictly beyond it and visits 0, 1, 2, 3.
AxisOrder Order(int32_t q, int32_t origin, int32_t n, int32_t cellShift)
{
  const int32_t centre = origin + int32_t(uint32_t(n) << (cellShift - 1));
  if (q > centre) return {n - 1, -1, n};
  return {0, 1, n};
}

// The descent shared by the six primitive walks. P supplies the ordering
// point q, the level test Test(centre, sphere radius) and Voxel(sphere).
template <typename P>
void Descend(P& p, _KmVSegmLookup& lk)
{
  // The ordering point decides only the sequence of visits; whether a block is entered depends on
  // its mask bits and on Test. The levels have edges E, E/2, E/4, E/8 and E/16 and test radii of
  // 16, 8, 4, 2 and 1 times rho, so a change to one series needs the same change in the other.
  const int32_t shift = lk.cellShift;
  const int32_t E = lk.cellEdge;
  const int32_t rho = lk.cellRadius >> 4;
  _KmVSegm& seg = *lk.segment;
  const AxisOrder ox = Order(p.q[0], lk.origin[0], lk.cellCount[0], shift);
  const AxisOrder oy = Order(p.q[1], lk.origin[1], lk.cellCount[1], shift);
  const AxisOrder oz = Order(p.q[2], lk.origin[2], lk.cellCount[2], shift);
  const int32_t btShift = int32_t(lk.lod->GetBtEdgeExponent());
  for (int32_t iy = 0; iy < oy.count; ++iy) {
    const int32_t cy = oy.At(iy);
    for (int32_t iz = 0; iz < oz.count; ++iz) {
      const int32_t cz = oz.At(iz);
      for (int32_t ix = 0; ix < ox.count; ++ix) {
        const int32_t cx = ox.At(ix);
        const uint64_t bit = KmVSegmFields::CellBit(cx, cy, cz);
        if (!(seg.cellMask & bit)) continue;
        const int32_t corner[3] = {lk.origin[0] + int32_t(uint32_t(cx) << shift),
                                   lk.origin[1] + int32_t(uint32_t(cy) << shift),
                                   lk.origin[2] + int32_t(uint32_t(cz) << shift)};
        const int32_t cc[3] = {corner[0] + E / 2, corner[1] + E / 2, corner[2] + E / 2};
        if (!p.Test(cc, rho * 16)) continue;
        ke::database::ReadBtHandle& h = lk.PositionCell(cx, cy, cz, corner);
        // The mask is read again after PositionCell, so a cell whose bit was cleared during that
        // call is left before its BTs are visited.
        if (!(seg.cellMask & bit)) continue;
        const int o1 = Octant(p.q, cc);
        for (int k1 = 0; k1 < 8; ++k1) {
          const int c1 = o1 ^ k1;
          // One key step is one BT, while bc below moves by half a cell for the same bit. The two
          // agree only while the BT edge is half the cell edge, that is btShift equals shift - 1.
          const ke::database::BtKey key{(corner[0] >> btShift) + (c1 & 1), (corner[1] >> btShift) + ((c1 >> 1) & 1),
                                        (corner[2] >> btShift) + ((c1 >> 2) & 1)};
          h.MoveTo(key);
          ++lk.btMoves;
          // A BT without mask data holds no voxels; its mask must not be read.
          if (!h.Exists() || h.HasNoMaskData()) continue;
          const int32_t bc[3] = {corner[0] + ((c1 & 1) << (shift - 1)), corner[1] + (((c1 >> 1) & 1) << (shift - 1)),
                                 corner[2] + (((c1 >> 2) & 1) << (shift - 1))};
          const int32_t bcc[3] = {bc[0] + E / 4, bc[1] + E / 4, bc[2] + E / 4};
          if (!p.Test(bcc, rho * 8)) continue;
          const uint8_t* mask = h.GetMask();
          if (!mask) continue;
          const int o2 = Octant(p.q, bcc);
          for (int k2 = 0; k2 < 8; ++k2) {
            const int w = o2 ^ k2;
            // A zero word means 64 empty voxels, so it is dropped before the costlier geometric
            // test.
            if (Word(mask, w) == 0) continue;
            const int32_t wc[3] = {bc[0] + ((w & 1) << (shift - 2)), bc[1] + (((w >> 1) & 1) << (shift - 2)),
                                   bc[2] + (((w >> 2) & 1) << (shift - 2))};
            const int32_t wcc[3] = {wc[0] + E / 8, wc[1] + E / 8, wc[2] + E / 8};
            if (!p.Test(wcc, rho * 4)) continue;
            const int o3 = Octant(p.q, wcc);
            for (int k3 = 0; k3 < 8; ++k3) {
              const int b = o3 ^ k3;
              // Byte b of word w is addressed in memory order. Blocks gets the same byte by
              // copying the word back to a byte array, so both walks agree on which voxels a byte
              // holds.
              const uint8_t byte = mask[8 * w + b];
              if (byte == 0) continue;
              const int32_t yc[3] = {wc[0] + ((b & 1) << (shift - 3)), wc[1] + (((b >> 1) & 1) << (shift - 3)),
                                     wc[2] + (((b >> 2) & 1) << (shift - 3))};
              const int32_t ycc[3] = {yc[0] + E / 16, yc[1] + E / 16, yc[2] + E / 16};
              if (!p.Test(ycc, rho * 2)) continue;
              for (int n = 0; n < 8; ++n) {
                // The voxel order is fixed, unlike the outer levels, which start at the octant of
                // the ordering point: the upper y half comes first, and within a half x changes
                // fastest, then z.
                const int i = kVmCDVoxelBitOrder[n];
                if (!(byte & (1u << i))) continue;
                // The sphere sits at the voxel's centre. With E = 64 a voxel edge is 4, so along
                // each axis the centres lie 2 and 6 from the byte's corner.
                const VmvSphi32 s{yc[0] + E / 32 + (i & 1) * (E / 16), yc[1] + E / 32 + ((i >> 1) & 1) * (E / 16),
                                  yc[2] + E / 32 + ((i >> 2) & 1) * (E / 16), rho};
                Trace(s);
                p.Voxel(s);
              }
            }
          }
        }
      }
    }
  }
}

// The inline sphere-voxel contact of the two sphere walks.
void SphereVoxelContact(const V3& centre, float r, const VmvSphi32& s, VmCDRec& rec, int orie)
{
  const float R = r + float(s.r) + float(rec.mSwellInt);
  const V3 sc = Centre(s);
  const float d2 = Sq(centre - sc);
  if (d2 > R * R) return;
  // The small addend keeps the distance above zero when the two centres coincide. It also lowers
  // the depth by as much: R = 5 and a distance of 3 give a depth of about 1.9999, and an exact
  // touch comes out slightly negative.
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = R - VmCDResult.mDist;
  float a[3], b[3];
  Store(a, centre);
  Store(b, sc);
  VmCDRec::RecordSphereContact(a, r, b, float(s.r), rec, orie);
}

// The walk structs are filled by position in a braced list, so the order of their fields must
// match the initialisers in the VmVolumeCDIsect overloads. They hold references and must not
// outlive the call that builds them.
struct CapsWalk
{
  const Capsulef& caps;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    ++VmCDStats[kVmCDStatSphCapsTests];
    // The block's radius, the capsule's radius and the swell are added into one reach, which
    // reduces the test to a point against a fattened axis.
    const float R = float(radius) + caps.radius + float(swell);
    return CapsSlab(caps, V3{float(c[0]), float(c[1]), float(c[2])}, R);
  }
  void Voxel(const VmvSphi32& s) { VmVolumeCDIsect(caps, s, rec, orie); }
};

struct SphiWalk
{
  const VmvSphi32& sph;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    ++VmCDStats[kVmCDStatSphSphTests];
    // The sums and differences are taken in 64 bits, since two int32 coordinates far apart would
    // overflow an int32 difference. Only the squares are computed in float.
    const int64_t R = int64_t(sph.r) + radius + swell;
    const int64_t dx = int64_t(sph.x) - c[0];
    // A cheap rejection on x alone, which spares the three conversions and the squares for blocks
    // well to the side.
    if (std::llabs(dx) > R) return false;
    const float fx = float(dx), fy = float(int64_t(sph.y) - c[1]), fz = float(int64_t(sph.z) - c[2]);
    const float fR = float(R);
    return fx * fx + fy * fy + fz * fz <= fR * fR;
  }
  void Voxel(const VmvSphi32& s)
  {
    ++VmCDStats[kVmCDStatSphSphTests];
    SphereVoxelContact(Centre(sph), float(sph.r), s, rec, orie);
  }
};

struct SphfWalk
{
  const VmvSphf32& sph;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    ++VmCDStats[kVmCDStatSphSphTests];
    const float R = float(swell) + sph.r + float(radius);
    const V3 d = V3{sph.x, sph.y, sph.z} - V3{float(c[0]), float(c[1]), float(c[2])};
    if (std::fabs(d.x) > R) return false;
    // The comparison is strict, so a block that is only touched is not entered here, whereas
    // SphiWalk enters it.
    return Sq(d) < R * R;
  }
  void Voxel(const VmvSphi32& s)
  {
    ++VmCDStats[kVmCDStatSphSphTests];
    SphereVoxelContact(V3{sph.x, sph.y, sph.z}, sph.r, s, rec, orie);
  }
};

struct RayWalk
{
  const VmCDRay& ray;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    ++VmCDStats[kVmCDStatRaySphTests];
    const float R = float(radius) + float(swell);
    const V3 o = Make(ray.origin), d = Make(ray.dir);
    const V3 w = V3{float(c[0]), float(c[1]), float(c[2])} - o;
    // First the distance from the endless line through the ray, then below the distance from the
    // part still of interest.
    if (Sq(Cross(w, d)) > R * R) return false;
    float t = Dot(w, d);
    // t is clamped to 0 .. mNearestT, so the far bound is the record's nearest hit and not
    // ray.length. Once a hit has lowered mNearestT, blocks beyond it drop out: with mNearestT 10
    // and R 4, a block centred on the line at t = 20 is 10 away from the clamped point and fails.
    if (t < 0.0f) t = 0.0f;
    else if (t > rec.mNearestT) t = rec.mNearestT;
    return Sq(o + d * t - (w + o)) <= R * R;
  }
  void Voxel(const VmvSphi32& s) { _VmVolumeCDRaySphiIsect(ray, s, rec, orie); }
};

struct PointWalk
{
  const Vec3f& p;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    ++VmCDStats[kVmCDStatPointSphTests];
    // A point has no radius of its own, so the reach is the block's radius plus the swell.
    const float R = float(radius) + float(swell);
    const V3 d = Make(p) - V3{float(c[0]), float(c[1]), float(c[2])};
    if (std::fabs(d.x) > R) return false;
    return Sq(d) < R * R;
  }
  void Voxel(const VmvSphi32& s)
  {
    const float c[3] = {float(s.x), float(s.y), float(s.z)};
    _VmVolumeCDPointSphereIsect(p, c, float(s.r), rec, orie);
  }
};

struct BoxWalk
{
  const VmCDOBBm4& box;
  VmCDRec& rec;
  int orie;
  int32_t swell;
  int32_t q[3];
  bool Test(const int32_t c[3], int32_t radius)
  {
    const VmvSphi32 s{c[0], c[1], c[2], radius};
    return _VmVolumeCDSphiBoxTest(s, box, swell) != 0;
  }
  void Voxel(const VmvSphi32& s)
  {
    const VmvSphf32 f{float(s.x), float(s.y), float(s.z), float(s.r)};
    // The voxel sphere is the first object of this call and the box the second, the reverse of the
    // walk's own order, so orie is flipped to keep the normal's direction.
    _VmVolumeCDSphfBoxIsect(f, box, rec, 1 - orie);
  }
};

// Truncation goes towards zero, so -1.5 becomes -1. That is accurate enough for these points,
// which only steer the order of visits.
void TruncPoint(int32_t q[3], float x, float y, float z)
{
  q[0] = Trunc(x);
  q[1] = Trunc(y);
  q[2] = Trunc(z);
}

} // namespace

// The user pointer is handed back unchanged with each voxel, so it must stay valid for as long as
// the trace is set. Passing a null trace turns tracing off.
void KmVSegmSetVoxelTrace(KmVSegmVoxelTrace trace, void* user)
{
  gTrace = trace;
  gTraceUser = user;
}

// ---- voxel-sphere kernels

int VmVolumeCDIsect(const Capsulef& caps, const VmvSphi32& s, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphCapsTests];
  const V3 p = Make(caps.origin), d = Make(caps.dir), sc = Centre(s);
  float t = Dot(sc - p, d);
  // Clamping t to the segment gives the axis point nearest to the voxel centre, so beyond an end
  // the capsule acts as a sphere around that end.
  if (t < 0.0f) t = 0.0f;
  else if (t > caps.length) t = caps.length;
  const V3 a = p + d * t;
  Store(VmCDResult.mAxisPoint, a);
  const float reach = float(s.r) + float(rec.mSwellLeftInt) + caps.radius;
  const float d2 = Sq(a - sc);
  // Whether there is a contact is decided with mSwellLeftInt, but the depth below is measured with
  // mSwellInt, so the two may differ by the gap between the swells. With radii 2 and 3, both
  // swells 1 and a distance of 4, the reach is 6 and the depth 2.
  if (!(reach * reach > d2)) return 0;
  ++VmCDStats[kVmCDStatSphCapsContacts];
  // The addend only matters for tiny distances: it keeps mDist above zero when the voxel centre
  // lies on the axis and vanishes in rounding otherwise.
  VmCDResult.mDist = std::sqrt(d2) + 1e-8f;
  // Taken off before the shared sphere recorder runs, so that a contact it counts as sphere
  // against sphere stays under the capsule counter alone. The counter is unsigned, so going below
  // zero wraps and the next increment brings it back.
  --VmCDStats[kVmCDStatSphContacts];
  VmCDResult.mDepth = float(s.r) + caps.radius + float(rec.mSwellInt) - VmCDResult.mDist;
  float cs[3], ca[3];
  Store(cs, sc);
  Store(ca, a);
  // The voxel is passed as the first object and the capsule as the second, hence the flipped orie.
  VmCDRec::RecordSphereContact(cs, float(s.r), ca, caps.radius, rec, 1 - orie);
  return 1;
}

int VmVolumeCDIsect(const VmvSphf32& sph, const VmvSphi32& s, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = float(s.r) + sph.r + float(rec.mSwellInt);
  const V3 c{sph.x, sph.y, sph.z}, sc = Centre(s);
  const float d2 = Sq(c - sc);
  // A distance equal to R still counts as contact, and the result is written to VmCDResult before
  // the recorder is called, which reads depth and distance from there.
  if (d2 > R * R) return 0;
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = R - VmCDResult.mDist;
  float a[3], b[3];
  Store(a, c);
  Store(b, sc);
  VmCDRec::RecordSphereContact(a, sph.r, b, float(s.r), rec, orie);
  return 1;
}

int VmVolumeCDTest(const Capsulef& caps, const VmvSphi32& s, int swell)
{
  ++VmCDStats[kVmCDStatSphCapsTests];
  const float R = float(s.r) + caps.radius + float(swell);
  // This is the slab test and not the exact distance, so a 1 near the capsule's end rims may still
  // yield no contact in VmVolumeCDIsect.
  return CapsSlab(caps, Centre(s), R) ? 1 : 0;
}

// ---- the primitive walks

int VmVolumeCDIsect(const Capsulef& caps, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  CapsWalk w{caps, rec, orie, rec.mSwellInt, {}};
  // The middle of the axis serves as ordering point, so the descent begins with the blocks around
  // the capsule's centre.
  const V3 m = Make(caps.origin) + Make(caps.dir) * (caps.length * 0.5f);
  TruncPoint(w.q, m.x, m.y, m.z);
  Descend(w, lookup);
  // Like the other primitive walks, this returns 0 whatever it found; the outcome is read from
  // rec.
  return 0;
}

int VmVolumeCDIsect(const VmvSphi32& s, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  SphiWalk w{s, rec, orie, rec.mSwellInt, {s.x, s.y, s.z}};
  Descend(w, lookup);
  return 0;
}

int VmVolumeCDIsect(const VmvSphf32& s, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  SphfWalk w{s, rec, orie, rec.mSwellInt, {}};
  TruncPoint(w.q, s.x, s.y, s.z);
  Descend(w, lookup);
  return 0;
}

int VmVolumeCDIsect(const VmCDRay& ray, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  RayWalk w{ray, rec, orie, rec.mSwellInt, {}};
  // Ordering by the ray's origin brings the blocks near its start first, so an early hit lowers
  // mNearestT and lets RayWalk::Test reject later blocks.
  TruncPoint(w.q, ray.origin.x, ray.origin.y, ray.origin.z);
  Descend(w, lookup);
  return 0;
}

int VmVolumeCDIsect(const Vec3f& p, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  PointWalk w{p, rec, orie, rec.mSwellInt, {}};
  TruncPoint(w.q, p.x, p.y, p.z);
  Descend(w, lookup);
  return 0;
}

int VmVolumeCDIsect(const VmCDOBBm4& box, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  BoxWalk w{box, rec, orie, rec.mSwellInt, {}};
  TruncPoint(w.q, box.c[0], box.c[1], box.c[2]);
  Descend(w, lookup);
  return 0;
}

// ---- the hierarchy walk

void _KmVSegmHieWalk::Init(_KmVSegmHieWalk& w, const _KmVSegmLookup& lk)
{
  std::memset(&w, 0, sizeof(w));
  // The walk keeps a pointer to the lookup and uses it as mutable, so lk must outlive the walk and
  // must not be a truly const object.
  w.lookup = const_cast<_KmVSegmLookup*>(&lk);
  for (int a = 0; a < 3; ++a) {
    w.counts[a] = uint32_t(lk.cellCount[a]);
    w.origin[a] = lk.origin[a];
  }
  const int32_t E = lk.cellEdge;
  w.voxelShift = lk.cellShift - 4;
  w.voxelEdge = E >> 4;
  w.halfVoxelEdge = E >> 5;
  // Half the voxel's diagonal, truncated. With E = 64 the voxel edge is 4, the half edge 2 and the
  // radius 3 (from 3.46), so the excess below is 1: the amount by which a voxel's sphere sticks
  // out of its cube's face.
  w.voxelRadius = Trunc(std::sqrt(3.0f) * float(w.voxelEdge) * 0.5f);
  w.voxelRadiusExcess = w.voxelRadius - (E >> 5);
  float h2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const int32_t h = int32_t(w.counts[a] << (lk.cellShift - 1));
    w.sphere[a] = w.origin[a] + h;
    // Squared in float, because the square of a large half extent would not fit an int32.
    h2 += float(h) * float(h);
  }
  // The sphere encloses the segment's box plus the overhang of the voxel spheres, and the 1 makes
  // up for the truncated root. For 2 x 2 x 2 cells of edge 64 each half extent is 64, the root
  // 110.85, and the radius 1 + 1 + 110 = 112.
  w.sphere[3] = w.voxelRadiusExcess + 1 + Trunc(std::sqrt(h2));
}

namespace {

const float kBlue[4] = {0, 0, 1, 1};
const float kRed[4] = {1, 0, 0, 1};
const float kGreen[4] = {0, 1, 0, 1};

// The limit is looked at after work has been done, so the count may already lie beyond it when the
// walk stops.
bool LimitReached(const VmCDRec& rec)
{
  return rec.mCount >= rec.mCountLimit;
}

int64_t DispatchCell(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, int octant, VmCDRec& rec, int orie)
{
  switch (e.Kind()) {
  case VmvHierarchyElm::kCaps: return _VmVolumeCDHieVSegmElmHelper::CapsVsBts(w, e, octant, rec, orie);
  case VmvHierarchyElm::kSphf: return _VmVolumeCDHieVSegmElmHelper::SphereVsBts(w, e, octant, rec, orie);
  // Only capsules and float spheres descend into the voxels. The helpers below rely on this
  // filter, as they take any kind other than kSphf for a capsule.
  default: return 0;
  }
}

void CellSphere(const _KmVSegmHieWalk& w, int32_t s[4])
{
  // Sixteen voxels make a cell edge, so eight edges reach from the corner to the centre.
  const int32_t half = 8 * w.voxelEdge;
  for (int a = 0; a < 3; ++a) s[a] = w.cellCorner[a] + half;
  s[3] = w.CellRadius();
}

bool IsSphfOrCaps(const VmvHierarchyElm& e)
{
  return e.Kind() == VmvHierarchyElm::kSphf || e.Kind() == VmvHierarchyElm::kCaps;
}

} // namespace

int64_t _KmVSegmHieWalk::WalkSegment(_KmVSegmHieWalk& w, const VmvHierarchyElm* first, VmCDRec& rec, int orie)
{
  _KmVSegmLookup& lk = *w.lookup;
  const int32_t E = lk.cellEdge;
  if (rec.mDebugList) {
    const int32_t box[6] = {w.origin[0],
                            w.origin[1],
                            w.origin[2],
                            w.origin[0] + int32_t(w.counts[0]) * E,
                            w.origin[1] + int32_t(w.counts[1]) * E,
                            w.origin[2] + int32_t(w.counts[2]) * E};
    _VmCDAddDebugBox(rec.mDebugList, box, kBlue, 1, 1);
  }
  for (const VmvHierarchyElm* e = first; e; e = e->next) {
    int32_t q[3] = {};
    // Zero means no overlap, or an element whose radius truncates to zero; otherwise s is the
    // radius in whole units. q receives the element's centre and orders the cells below.
    const int32_t s = _VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*e, w.sphere, rec.mSwellLeftInt, q);
    if (s == 0) continue;
    // An element larger than the whole segment says little about where its contacts lie, so its
    // children are walked in its place. With a segment radius of 112, an element of radius 200
    // with children is replaced, while one of radius 50 goes on to the cells itself.
    if (e->firstChild && s > w.sphere[3]) {
      WalkSegment(w, e->firstChild, rec, orie);
      if (LimitReached(rec)) return rec.mCount;
      continue;
    }
    AxisOrder order[3];
    for (int a = 0; a < 3; ++a) order[a] = q[a] > w.sphere[a] ? AxisOrder{int32_t(w.counts[a]) - 1, -1, int32_t(w.counts[a])}
                                                            : AxisOrder{0, 1, int32_t(w.counts[a])};
    for (int32_t iy = 0; iy < order[1].count; ++iy) {
      const int32_t cy = order[1].At(iy);
      for (int32_t iz = 0; iz < order[2].count; ++iz) {
        const int32_t cz = order[2].At(iz);
        for (int32_t ix = 0; ix < order[0].count; ++ix) {
          const int32_t cx = order[0].At(ix);
          if (!(lk.segment->cellMask & KmVSegmFields::CellBit(cx, cy, cz))) continue;
          // The cell's index and corner live in the walk object: CellSphere, WalkCell and Bts read
          // them from there, so they must be set before any of those run for this cell.
          w.cellIndex[0] = uint32_t(cx);
          w.cellIndex[1] = uint32_t(cy);
          w.cellIndex[2] = uint32_t(cz);
          w.cellCorner[0] = w.origin[0] + cx * E;
          w.cellCorner[1] = w.origin[1] + cy * E;
          w.cellCorner[2] = w.origin[2] + cz * E;
          int32_t cs[4];
          CellSphere(w, cs);
          int32_t qq[3];
          const int32_t size = _VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*e, cs, rec.mSwellLeftInt, qq);
          if (size == 0) continue;
          if (rec.mDebugList) {
            const int32_t box[6] = {w.cellCorner[0],     w.cellCorner[1],     w.cellCorner[2],
                                    w.cellCorner[0] + E, w.cellCorner[1] + E, w.cellCorner[2] + E};
            _VmCDAddDebugBox(rec.mDebugList, box, kRed, 1, 1);
          }
          // The same replacement at cell scale. Children may be refined further by WalkCell, which
          // stays within the current cell.
          if (e->firstChild && size > w.CellRadius()) {
            WalkCell(w, e->firstChild, cs, rec, orie);
            if (LimitReached(rec)) return rec.mCount;
            continue;
          }
          DispatchCell(w, *e, Octant(q, cs), rec, orie);
        }
      }
    }
  }
  return 0;
}

int64_t _KmVSegmHieWalk::WalkCell(_KmVSegmHieWalk& w, const VmvHierarchyElm* first, const int32_t cellCentre[3],
                                  VmCDRec& rec, int orie)
{
  int32_t cs[4];
  // The sphere comes from the walk's current cell, the same one the caller took cellCentre from;
  // the recursion therefore never changes cell.
  CellSphere(w, cs);
  for (const VmvHierarchyElm* e = first; e; e = e->next) {
    int32_t q[3] = {};
    const int32_t size = _VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*e, cs, rec.mSwellLeftInt, q);
    if (size == 0) continue;
    // Recursion ends at elements that are no larger than the cell or have no children, and these
    // are sent to the voxels.
    if (e->firstChild && size > w.CellRadius()) {
      WalkCell(w, e->firstChild, cellCentre, rec, orie);
      if (LimitReached(rec)) return rec.mCount;
      continue;
    }
    DispatchCell(w, *e, Octant(q, cellCentre), rec, orie);
  }
  return 0;
}

int32_t _VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(const VmvHierarchyElm& elm, const int32_t sphere[4], int swell,
                                                      int32_t centre[3])
{
  const VmvSphi32 target{sphere[0], sphere[1], sphere[2], sphere[3]};
  switch (elm.Kind()) {
  case VmvHierarchyElm::kGroup: return 0;
  case VmvHierarchyElm::kSphf: {
    const auto& s = *static_cast<const VmvSphf32*>(elm.prim);
    // The centre is written before the test, so it is filled for a miss as well.
    TruncPoint(centre, s.x, s.y, s.z);
    return _VmVolumeCDSphfSphiTest(s, target, swell) ? Trunc(s.r) : 0;
  }
  case VmvHierarchyElm::kSphi: {
    const auto& s = *static_cast<const VmvSphi32*>(elm.prim);
    centre[0] = s.x;
    centre[1] = s.y;
    centre[2] = s.z;
    return _VmVolumeCDSphiSphiTest(s, target, swell) ? s.r : 0;
  }
  case VmvHierarchyElm::kCaps: {
    const auto& c = *static_cast<const Capsulef*>(elm.prim);
    const V3 m = Make(c.origin) + Make(c.dir) * (c.length * 0.5f);
    TruncPoint(centre, m.x, m.y, m.z);
    return VmVolumeCDTest(c, target, swell) ? Trunc(c.radius) : 0;
  }
  default: {
    static bool told = false;
    // The flag is static, so the message is logged once per process and not for each element and
    // cell.
    if (!told) {
      told = true;
      gLog << "_VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim not finished (facef32<->aabbi/sphi test not "
              "integrated here)!\n";
    }
    return 0;
  }
  }
}

namespace {

// The element tests of the cell descent, by kind; both use mSwellLeftInt.
int32_t ElmSize(const VmvHierarchyElm& e, const int32_t s[4], const VmCDRec& rec)
{
  const VmvSphi32 target{s[0], s[1], s[2], s[3]};
  if (e.Kind() == VmvHierarchyElm::kSphf) {
    const auto& p = *static_cast<const VmvSphf32*>(e.prim);
    const int32_t size = Trunc(p.r);
    // The truncated radius is checked first, which skips the geometric test for elements that
    // would report 0 anyway. The non-zero size returned is compared with block radii to choose
    // between an element and its children.
    return size != 0 && _VmVolumeCDSphfSphiTest(p, target, rec.mSwellLeftInt) ? size : 0;
  }
  const auto& c = *static_cast<const Capsulef*>(e.prim);
  const int32_t size = Trunc(c.radius);
  return size != 0 && VmVolumeCDTest(c, target, rec.mSwellLeftInt) ? size : 0;
}

void ElmCentre(const VmvHierarchyElm& e, int32_t q[3])
{
  if (e.Kind() == VmvHierarchyElm::kSphf) {
    const auto& p = *static_cast<const VmvSphf32*>(e.prim);
    TruncPoint(q, p.x, p.y, p.z);
  } else {
    const auto& c = *static_cast<const Capsulef*>(e.prim);
    const V3 m = Make(c.origin) + Make(c.dir) * (c.length * 0.5f);
    TruncPoint(q, m.x, m.y, m.z);
  }
}

int64_t Words(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, const uint64_t words[8], int octant,
              const int32_t corner[3], VmCDRec& rec, int orie)
{
  return e.Kind() == VmvHierarchyElm::kSphf
             ? _VmVolumeCDHieVSegmElmHelper::SphereVsWords(w, e, words, octant, corner, rec, orie)
             : _VmVolumeCDHieVSegmElmHelper::CapsVsWords(w, e, words, octant, corner, rec, orie);
}

int64_t Bytes(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, const uint8_t bytes[8], int octant, const int32_t corner[3],
              VmCDRec& rec, int orie)
{
  return e.Kind() == VmvHierarchyElm::kSphf
             ? _VmVolumeCDHieVSegmElmHelper::SphereVsBytes(w, e, bytes, octant, corner, rec, orie)
             : _VmVolumeCDHieVSegmElmHelper::CapsVsBytes(w, e, bytes, octant, corner, rec, orie);
}

int64_t Voxels(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, uint8_t byte, const int32_t corner[3], VmCDRec& rec,
               int orie)
{
  return e.Kind() == VmvHierarchyElm::kSphf
             ? _VmVolumeCDHieVSegmElmHelper::SphereVsVoxels(w, *static_cast<const VmvSphf32*>(e.prim), byte, corner,
                                                            rec, orie)
             : _VmVolumeCDHieVSegmElmHelper::CapsVsVoxels(w, *static_cast<const Capsulef*>(e.prim), byte, corner, rec,
                                                          orie);
}

int64_t Bts(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, int octant, VmCDRec& rec, int orie)
{
  _KmVSegmLookup& lk = *w.lookup;
  // The cursor is fresh for each element and cell, so nothing fetched for an earlier cell carries
  // over.
  _KmVSegmCursor cursor;
  _KmVSegmCursor::Init(cursor, lk);
  const int32_t v = w.voxelEdge, rho = w.voxelRadius;
  const int32_t btShift = int32_t(lk.lod->GetBtEdgeExponent());
  const int32_t base[3] = {w.cellCorner[0] >> btShift, w.cellCorner[1] >> btShift, w.cellCorner[2] >> btShift};
  for (int k = 0; k < 8; ++k) {
    const int c = octant ^ k;
    const int32_t bits[3] = {c & 1, (c >> 1) & 1, (c >> 2) & 1};
    const int32_t bc[3] = {w.cellCorner[0] + bits[0] * 8 * v, w.cellCorner[1] + bits[1] * 8 * v,
                           w.cellCorner[2] + bits[2] * 8 * v};
    const int32_t bs[4] = {bc[0] + 4 * v, bc[1] + 4 * v, bc[2] + 4 * v, 8 * rho};
    // The geometric test comes before FetchBt, so a BT that the element does not reach is never
    // fetched.
    const int32_t size = ElmSize(e, bs, rec);
    if (size == 0) continue;
    const int32_t key[3] = {base[0] + bits[0], base[1] + bits[1], base[2] + bits[2]};
    const int32_t r = _KmVSegmCursor::FetchBt(lk, cursor, int32_t(w.cellIndex[0]), int32_t(w.cellIndex[1]),
                                              int32_t(w.cellIndex[2]), key);
    // An empty cell has no further BTs to offer, so the loop ends, whereas an absent BT only rules
    // out its own octant.
    if (r == _KmVSegmCursor::kCellEmpty) break;
    if (r == _KmVSegmCursor::kBtAbsent) continue;
    uint64_t words[8];
    // Eight words of 64 bits are the 8 x 8 x 8 voxels of one BT. The local copy keeps the lower
    // levels independent of the cursor.
    std::memcpy(words, cursor.mask, 64);
    // The element is exchanged for its direct children only; a child that is still too large is
    // split at the next level in Blocks. With a voxel radius of 3 the bound is 24, so an element
    // of radius 30 is split and one of radius 20 goes down whole.
    if (e.firstChild && size > 8 * rho) {
      for (const VmvHierarchyElm* ch = e.firstChild; ch; ch = ch->next) {
        // The kind must be checked before ElmSize, which would otherwise read another kind of
        // primitive as a capsule.
        if (!IsSphfOrCaps(*ch) || ElmSize(*ch, bs, rec) == 0) continue;
        Words(w, *ch, words, octant, bc, rec, orie);
      }
    } else {
      Words(w, e, words, octant, bc, rec, orie);
    }
  }
  return 0;
}

// The word and byte levels: the same scheme, one level apart.
template <int kLevel> // 2 words, 3 bytes
int64_t Blocks(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, const void* blocks, int octant, const int32_t corner[3],
               VmCDRec& rec, int orie)
{
  const int32_t v = w.voxelEdge, rho = w.voxelRadius;
  const int32_t edge = kLevel == 2 ? 4 * v : 2 * v;
  const int32_t radius = kLevel == 2 ? 4 * rho : 2 * rho;
  for (int k = 0; k < 8; ++k) {
    const int c = octant ^ k;
    uint64_t word = 0;
    uint8_t byte = 0;
    if (kLevel == 2) {
      word = static_cast<const uint64_t*>(blocks)[c];
      if (word == 0) continue;
    } else {
      byte = static_cast<const uint8_t*>(blocks)[c];
      if (byte == 0) continue;
    }
    const int32_t bc[3] = {corner[0] + (c & 1) * edge, corner[1] + ((c >> 1) & 1) * edge,
                           corner[2] + ((c >> 2) & 1) * edge};
    const int32_t bs[4] = {bc[0] + edge / 2, bc[1] + edge / 2, bc[2] + edge / 2, radius};
    const int32_t size = ElmSize(e, bs, rec);
    if (size == 0) continue;
    uint8_t bytes[8];
    // Copying the word back restores the mask's byte order in memory, so bytes[b] is the byte
    // Descend reads as mask[8 * w + b]. At level 3 the word is 0 and this array goes unused.
    std::memcpy(bytes, &word, 8);
    auto next = [&](const VmvHierarchyElm& x) {
      if (kLevel == 2) {
        int32_t q[3];
        ElmCentre(x, q);
        // The octant is worked out anew from the element's own centre, since a child's centre can
        // lie in another octant than its parent's.
        Bytes(w, x, bytes, Octant(q, bs), bc, rec, orie);
      } else {
        Voxels(w, x, byte, bc, rec, orie);
      }
    };
    if (e.firstChild && size > radius) {
      for (const VmvHierarchyElm* ch = e.firstChild; ch; ch = ch->next) {
        if (!IsSphfOrCaps(*ch) || ElmSize(*ch, bs, rec) == 0) continue;
        next(*ch);
        // Checked between elements and blocks but not between single voxels, so the set voxels of
        // a byte are finished even if the first of them reaches the limit.
        if (LimitReached(rec)) return rec.mCount;
      }
    } else {
      next(e);
      if (LimitReached(rec)) return rec.mCount;
    }
  }
  return 0;
}

template <typename Prim>
int64_t VoxelLevel(_KmVSegmHieWalk& w, const Prim& prim, uint8_t byte, const int32_t corner[3], VmCDRec& rec,
                   int orie, int32_t& debugCountdown)
{
  const int32_t v = w.voxelEdge;
  // Centre of voxel 0; the others lie one voxel edge further along the axes whose bits are set in
  // i.
  const int32_t f[3] = {corner[0] + (v >> 1), corner[1] + (v >> 1), corner[2] + (v >> 1)};
  auto voxel = [&](int i) {
    return VmvSphi32{f[0] + (i & 1) * v, f[1] + ((i >> 1) & 1) * v, f[2] + (i >> 2) * v, w.voxelRadius};
  };
  for (int n = 0; n < 8; ++n) {
    const int i = kVmCDVoxelBitOrder[n];
    if (!(byte & (1u << i))) continue;
    const VmvSphi32 s = voxel(i);
    Trace(s);
    // The type of prim selects the overload, giving the exact sphere or capsule contact against
    // the voxel's sphere.
    VmVolumeCDIsect(prim, s, rec, orie);
  }
  // The countdown moves only while a debug list is present. Starting from 0, the first byte is
  // drawn and the counter set to 13, so after that one byte in 13 is drawn, which limits how fast
  // the list grows.
  if (rec.mDebugList && --debugCountdown <= 0) {
    debugCountdown = 13;
    for (int i = 0; i < 8; ++i) {
      if (!(byte & (1u << i))) continue;
      const VmvSphi32 s = voxel(i);
      const int32_t sph[4] = {s.x, s.y, s.z, s.r};
      _VmCDAddDebugSphere(rec.mDebugList, sph, kGreen, 3, 1);
    }
  }
  return 0;
}

// Spheres and capsules count separately, so a run of one kind does not use up the other's turns.
// The values persist across queries.
int32_t gSphereDebugCountdown = 0;
int32_t gCapsDebugCountdown = 0;

} // namespace

int64_t _VmVolumeCDHieVSegmElmHelper::SphereVsBts(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, int octant,
                                                  VmCDRec& rec, int orie)
{
  return Bts(w, e, octant, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::CapsVsBts(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, int octant, VmCDRec& rec,
                                                int orie)
{
  return Bts(w, e, octant, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::SphereVsWords(_KmVSegmHieWalk& w, const VmvHierarchyElm& e,
                                                    const uint64_t words[8], int octant, const int32_t corner[3],
                                                    VmCDRec& rec, int orie)
{
  return Blocks<2>(w, e, words, octant, corner, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::CapsVsWords(_KmVSegmHieWalk& w, const VmvHierarchyElm& e,
                                                  const uint64_t words[8], int octant, const int32_t corner[3],
                                                  VmCDRec& rec, int orie)
{
  return Blocks<2>(w, e, words, octant, corner, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::SphereVsBytes(_KmVSegmHieWalk& w, const VmvHierarchyElm& e,
                                                    const uint8_t bytes[8], int octant, const int32_t corner[3],
                                                    VmCDRec& rec, int orie)
{
  return Blocks<3>(w, e, bytes, octant, corner, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::CapsVsBytes(_KmVSegmHieWalk& w, const VmvHierarchyElm& e, const uint8_t bytes[8],
                                                  int octant, const int32_t corner[3], VmCDRec& rec, int orie)
{
  return Blocks<3>(w, e, bytes, octant, corner, rec, orie);
}

int64_t _VmVolumeCDHieVSegmElmHelper::SphereVsVoxels(_KmVSegmHieWalk& w, const VmvSphf32& prim, uint8_t byte,
                                                     const int32_t corner[3], VmCDRec& rec, int orie)
{
  return VoxelLevel(w, prim, byte, corner, rec, orie, gSphereDebugCountdown);
}

int64_t _VmVolumeCDHieVSegmElmHelper::CapsVsVoxels(_KmVSegmHieWalk& w, const Capsulef& prim, uint8_t byte,
                                                   const int32_t corner[3], VmCDRec& rec, int orie)
{
  return VoxelLevel(w, prim, byte, corner, rec, orie, gCapsDebugCountdown);
}

int32_t VmVolumeCDIsect(const VmvHierarchyElm* first, _KmVSegmLookup& lookup, VmCDRec& rec, int orie)
{
  _KmVSegmHieWalk walk;
  _KmVSegmHieWalk::Init(walk, lookup);
  const int64_t result = _KmVSegmHieWalk::WalkSegment(walk, first, rec, orie);
  // The lookup's totals are added as they stand, not as the difference over this call.
  rec.mDbMoves += lookup.btMoves;
  rec.mDbMaskReads += lookup.btFetches;
  // The result is the record's count when the limit stopped the walk and 0 when it ran to the end,
  // so 0 does not mean that nothing was found. The 64-bit count is capped to fit the return type.
  return result > INT32_MAX ? INT32_MAX : int32_t(result);
}
