// Overlap tests of simple primitives: yes or no under a swell; they reject on
// the cheapest quantity first and square instead of taking roots.
#include "VmCDBox.h"
#include "VmCDPrimitives.h"

#include <cmath>

using namespace kmcd;

namespace {

// Touching counts: radii 3 and 2 with centres 5 apart give 25 >= 25, so 1. allAxes only adds two
// cheap rejections ahead of the squares.
int SphiSphi(const VmvSphi32& a, const VmvSphi32& b, int swell, bool allAxes)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  // 64-bit sums: far-apart integer spheres must not wrap.
  const int64_t R = int64_t(a.r) + b.r + swell;
  const int64_t dx = int64_t(a.x) - b.x, dy = int64_t(a.y) - b.y, dz = int64_t(a.z) - b.z;
  // A negative R, possible with a negative swell, is rejected here, before squaring would hide its
  // sign.
  if (std::llabs(dx) > R) return 0;
  if (allAxes && (std::llabs(dy) > R || std::llabs(dz) > R)) return 0;
  const float fx = float(dx), fy = float(dy), fz = float(dz), fR = float(R);
  return fR * fR >= fx * fx + fy * fy + fz * fz ? 1 : 0;
}

// Clamps the centre's projection on the axis to [0, length] and measures from that point, so
// caps.dir has to be unit length. Exact touching answers 0, unlike the sphere pair above.
int SphereCaps(const float centre[3], float R, const Capsulef& caps, bool prefilter)
{
  ++VmCDStats[kVmCDStatSphCapsTests];
  const V3 c = Make(centre), p0 = Make(caps.origin), d = Make(caps.dir);
  if (prefilter) {
    // No point of the capsule is farther than length + radius from its origin. Returning here
    // skips the store of mAxisPoint, which keeps an earlier test's value.
    const float E = caps.length + caps.radius + R;
    for (int i = 0; i < 3; ++i)
      if (std::fabs(p0[i] - c[i]) > E) return 0;
  }
  float t = Dot(c - p0, d);
  t = t < 0.0f ? 0.0f : (t > caps.length ? caps.length : t);
  const V3 q = p0 + d * t;
  Store(VmCDResult.mAxisPoint, q);
  const float reach = R + caps.radius;
  return reach * reach > Sq(q - c) ? 1 : 0;
}

float LineDistSq(const V3& q, const V3& p, const V3& d)
{
  return Sq(Cross(q - p, d));
}

// True when the closest approach lies beyond one end of segment p + s d
// (s in [0, L]) and that end is farther than R from the other line (p2, d2).
bool EndsApart(const V3& p, const V3& d, float L, const V3& p2, const V3& d2, float R2)
{
  // Squared distance to a line is convex in s, so a drop just outside the start puts the minimum
  // out there and makes the start the nearest point; the far end needs no look. With L = 0 the
  // probes coincide with the ends and the answer is false.
  const float eps = 3e-5f;
  const float atStart = LineDistSq(p, p2, d2);
  if (atStart > LineDistSq(p - d * (eps * L), p2, d2)) return atStart > R2;
  const V3 end = p + d * L;
  const float atEnd = LineDistSq(end, p2, d2);
  if (atEnd > LineDistSq(p + d * (1.00003f * L), p2, d2)) return atEnd > R2;
  return false;
}

// Separating-axis test in the box's frame; touching counts as overlap. The swell widens the half
// extents, so corners stay square: a swell of 2 reaches about 3.46 along a corner's diagonal.
template <typename TBox>
int SegmBox(const TVector3<float>& origin, const TVector3<float>& dir, float length, const TBox& box, int swell)
{
  const BoxFrame f(box);
  VmCDResultBlock& r = VmCDResult;
  const V3 E = f.e + V3{float(swell), float(swell), float(swell)};
  const V3 o = f.Point(Make(origin)), d = f.Direction(Make(dir));
  Store(r.mSegBoxCentre, f.c);
  Store(r.mSegBoxHalf, E);
  Store(r.mSegOrigin, o);
  Store(r.mSegDir, d);
  const V3 h = d * (length * 0.5f);
  const V3 m = o + h;
  float worst = -INFINITY;
  for (int i = 0; i < 3; ++i) {
    const float gap = std::fabs(m[i]) - (std::fabs(h[i]) + E[i]);
    if (gap > worst) worst = gap;
  }
  if (worst > 0.0f) return 0;
  const float ax = std::fabs(h.x), ay = std::fabs(h.y), az = std::fabs(h.z);
  // Axes across the segment catch a diagonal passing an edge. With E = (1, 1, 1), h = (2, 2, 0)
  // and m = (1.5, -1.5, 0) every box axis overlaps, but the last check finds 6 > 4.
  if (std::fabs(h.z * m.y - h.y * m.z) > ay * E.z + az * E.y) return 0;
  if (std::fabs(h.z * m.x - h.x * m.z) > ax * E.z + az * E.x) return 0;
  if (std::fabs(h.y * m.x - h.x * m.y) > ax * E.y + ay * E.x) return 0;
  return 1;
}

} // namespace

int _VmVolumeCDSphiSphiTest(const VmvSphi32& a, const VmvSphi32& b, int swell)
{
  return SphiSphi(a, b, swell, false);
}

int _VmVolumeCDSphiSphiTest3(const VmvSphi32& a, const VmvSphi32& b, int swell)
{
  return SphiSphi(a, b, swell, true);
}

int _VmVolumeCDSphereCapsTest(const float centre[3], float R, const Capsulef& caps)
{
  return SphereCaps(centre, R, caps, true);
}

int _VmVolumeCDSphereCapsTestDirect(const float centre[3], float R, const Capsulef& caps)
{
  return SphereCaps(centre, R, caps, false);
}

int _VmVolumeCDCapsSphiTest(const Capsulef& caps, const VmvSphi32& s, int swell)
{
  const float c[3] = {float(s.x), float(s.y), float(s.z)};
  return SphereCaps(c, float(s.r) + float(swell), caps, false);
}

int _VmVolumeCDCapsSphiBoxedTest(const Capsulef& caps, const VmvSphi32& s, int swell)
{
  const float c[3] = {float(s.x), float(s.y), float(s.z)};
  return SphereCaps(c, float(s.r) + float(swell), caps, true);
}

int _VmVolumeCDSphiCapsTest(const VmvSphi32& s, const Capsulef& caps, int swell)
{
  return _VmVolumeCDCapsSphiBoxedTest(caps, s, swell);
}

int _VmVolumeCDSphfCapsTest(const VmvSphf32& s, const Capsulef& caps, int swell)
{
  const float c[3] = {s.x, s.y, s.z};
  return SphereCaps(c, float(swell) + s.r, caps, true);
}

int _VmVolumeCDPointCapsTest(const Vec3f& p, const Capsulef& caps, int swell)
{
  const float c[3] = {p.x, p.y, p.z};
  return SphereCaps(c, float(swell), caps, true);
}

// Compares bounding spheres about the axis midpoints first; a rejection there leaves mSqDist as it
// was.
int _VmVolumeCDCapsCapsTest(const Capsulef& a, const Capsulef& b, int swell, bool wantPoints)
{
  ++VmCDStats[kVmCDStatCapsCapsTests];
  const V3 ma = Make(a.origin) + Make(a.dir) * (a.length * 0.5f);
  const V3 mb = Make(b.origin) + Make(b.dir) * (b.length * 0.5f);
  const float R = a.radius + b.radius + float(swell) + (a.length + b.length) * 0.5f;
  if (Sq(ma - mb) >= R * R) return 0;
  // The exact test counts itself again, so this keeps one count per pair.
  --VmCDStats[kVmCDStatCapsCapsTests];
  return _VmVolumeCDCapsCapsDistTest(a, b, swell, wantPoints);
}

// Goes from line distances to the exact segment distance; touching answers 0. After a 1, mSqDist
// is this pair's; the rejections between the parallel branch and the closest-point call do not
// write it.
int _VmVolumeCDCapsCapsDistTest(const Capsulef& a, const Capsulef& b, int swell, bool wantPoints)
{
  ++VmCDStats[kVmCDStatCapsCapsTests];
  VmCDResultBlock& r = VmCDResult;
  const V3 pa = Make(a.origin), da = Make(a.dir), pb = Make(b.origin), db = Make(b.dir);
  const float R = a.radius + b.radius + float(swell);
  const float R2 = R * R;
  const V3 c = Cross(da, db);
  const float c2 = Sq(c);
  // For unit directions c2 is the squared sine of their angle: below about 0.02 degrees c is too
  // short to serve as a direction.
  if (c2 < 1e-7f) {
    const float D = Sq(Cross(pa - pb, da));
    r.mSqDist = D;
    if (D >= R2) return 0;
    if (wantPoints) {
      Store(r.mClosestA, pa);
      Store(r.mClosestB, pb + db * Dot(pa - pb, db));
    }
    return 1;
  }
  const float across = Dot(pb - pa, c);
  // across / |c| is the gap between the infinite lines, multiplied out to avoid a root. Axes at 30
  // degrees have c2 = 0.25; a gap of 3 gives across = 1.5, and with R = 2 the check 2.25 >= 1
  // rejects.
  if (across * across >= c2 * R2) return 0;
  if (EndsApart(pa, da, a.length, pb, db, R2)) return 0;
  if (EndsApart(pb, db, b.length, pa, da, R2)) return 0;
  TVector3<float> ca, cb;
  r.mSqDist = KmSegmentClosestPoints(a.origin, a.dir, a.length, b.origin, b.dir, b.length, ca, cb);
  Store(r.mClosestA, Make(ca));
  Store(r.mClosestB, Make(cb));
  return R2 > r.mSqDist ? 1 : 0;
}

int _VmVolumeCDRayCapsTest(const VmCDRay& ray, const Capsulef& caps, int swell)
{
  ++VmCDStats[kVmCDStatRayCapsTests];
  // Cancels in advance the count the capsule test will add; at 0 the unsigned counter wraps and
  // comes back.
  --VmCDStats[kVmCDStatCapsCapsTests];
  Capsulef segment;
  segment.origin = ray.origin;
  segment.dir = ray.dir;
  segment.length = ray.length;
  segment.radius = 0;
  return _VmVolumeCDCapsCapsTest(caps, segment, swell, false);
}

int _VmVolumeCDRaySphfTest(const VmCDRay& ray, const VmvSphf32& s, int swell)
{
  ++VmCDStats[kVmCDStatRaySphTests];
  const float R = float(swell) + s.r;
  const V3 o = Make(ray.origin), d = Make(ray.dir), c = {s.x, s.y, s.z};
  const V3 w = c - o;
  // The whole line is checked first; the clamp below then deals with a sphere behind the origin or
  // past the ray's end. Touching counts.
  if (Sq(Cross(w, d)) > R * R) return 0;
  float t = Dot(w, d);
  t = t < 0.0f ? 0.0f : (t > ray.length ? ray.length : t);
  return Sq(o + d * t - c) <= R * R ? 1 : 0;
}

// Sums squared overshoot beyond the half extents, so the swollen box is rounded here. Half extents
// (1, 1, 1) and a local centre (4, 5, 0) give 9 + 16 = 25, which a grown radius of 5 just reaches.
int _VmVolumeCDSphfBoxTest(const VmvSphf32& s, const VmCDOBBm4& box, int swell)
{
  const BoxFrame f(box);
  const V3 l = f.Point({s.x, s.y, s.z});
  float D = 0;
  for (int i = 0; i < 3; ++i) {
    const float out = std::fabs(l[i]) - f.e[i];
    if (std::fabs(l[i]) > f.e[i]) D += out * out;
  }
  const float R = float(swell) + s.r;
  return R * R >= D ? 1 : 0;
}

int _VmVolumeCDSphiBoxTest(const VmvSphi32& s, const VmCDOBBm4& box, int swell)
{
  const VmvSphf32 f{float(s.x), float(s.y), float(s.z), float(s.r)};
  return _VmVolumeCDSphfBoxTest(f, box, swell);
}

int _VmVolumeCDBoxSphiTest(const VmCDOBBm4& box, const VmvSphi32& s, int swell)
{
  return _VmVolumeCDSphiBoxTest(s, box, swell);
}

int _VmVolumeCDSegmBoxTest(const VmCDRay& segment, const VmCDOBBm4& box, int swell)
{
  return SegmBox(segment.origin, segment.dir, segment.length, box, swell);
}

int _VmVolumeCDSegmBoxTest(const Capsulef& segment, const VmCDOBBm4& box, int swell)
{
  return SegmBox(segment.origin, segment.dir, segment.length, box, swell);
}

int _VmVolumeCDSegmBox3Test(const VmCDRay& segment, const VmCDOBBm3& box, int swell)
{
  return SegmBox(segment.origin, segment.dir, segment.length, box, swell);
}

int _VmVolumeCDSegmBox3Test(const Capsulef& segment, const VmCDOBBm3& box, int swell)
{
  return SegmBox(segment.origin, segment.dir, segment.length, box, swell);
}

// The radius loses its fraction before the swell is added: 2.9 with swell 1 grows the box by 3.
int _VmVolumeCDCapsBoxTest(const Capsulef& caps, const VmCDOBBm4& box, int swell)
{
  return SegmBox(caps.origin, caps.dir, caps.length, box, Trunc(caps.radius) + swell);
}

int _VmVolumeCDCapsBox3Test(const Capsulef& caps, const VmCDOBBm3& box, int swell)
{
  return SegmBox(caps.origin, caps.dir, caps.length, box, Trunc(caps.radius) + swell);
}

int _VmVolumeCDRayBoxTest(const VmCDRay& ray, const VmCDOBBm4& box, int swell)
{
  return _VmVolumeCDSegmBoxTest(ray, box, swell);
}

// Separating-axis test over both boxes' axes and their nine cross products; the first gap ends it,
// touching counts as overlap.
int _VmVolumeCDBoxBoxTest(const VmCDOBBm4& a, const VmCDOBBm4& b, int swell)
{
  const BoxFrame fa(a), fb(b);
  const float s = float(swell);
  float R[3][3], A[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      R[i][j] = Dot(fa.axis[i], fb.axis[j]);
      A[i][j] = std::fabs(R[i][j]);
    }
  const V3 gap = fb.c - fa.c;
  const float T[3] = {Dot(fa.axis[0], gap), Dot(fa.axis[1], gap), Dot(fa.axis[2], gap)};
  const V3& ea = fa.e;
  const V3& eb = fb.e;
  for (int i = 0; i < 3; ++i) {
    const float rb = eb.x * A[i][0] + eb.y * A[i][1] + eb.z * A[i][2];
    if (std::fabs(T[i]) > ea[i] + rb + s) return 0;
  }
  for (int j = 0; j < 3; ++j) {
    const float t = T[0] * R[0][j] + T[1] * R[1][j] + T[2] * R[2][j];
    const float ra = ea.x * A[0][j] + ea.y * A[1][j] + ea.z * A[2][j];
    if (std::fabs(t) > ra + eb[j] + s) return 0;
  }
  // The product of axis i of a and axis j of b is at right angles to both, so only the other two
  // extents of each box count. It is not normalised: its length is at most 1, so adding a
  // non-negative swell unscaled never rejects too early.
  for (int i = 0; i < 3; ++i) {
    const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
    for (int j = 0; j < 3; ++j) {
      const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      const float t = T[i2] * R[i1][j] - T[i1] * R[i2][j];
      const float ra = ea[i1] * A[i2][j] + ea[i2] * A[i1][j];
      const float rb = eb[j1] * A[i][j2] + eb[j2] * A[i][j1];
      if (std::fabs(t) > ra + rb + s) return 0;
    }
  }
  return 1;
}
