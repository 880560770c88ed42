// Intersection tests, ray casts and the point, ray and sphere kernels: they
// compute depth, normal and points of a contact (or the parameter of a ray
// hit) and hand them to the record's recorders through VmCDResult.
#include "VmCDBox.h"
#include "VmCDPrimitives.h"

#include "km_t/TLogStream.h"

#include <cmath>
#include <cstring>

using namespace kmcd;

namespace {

V3 Centre(const VmvSphi32& s)
{
  return {float(s.x), float(s.y), float(s.z)};
}

// Expects lo <= hi. A NaN t fails both compares and is returned as it is.
float Clamp(float t, float lo, float hi)
{
  return t < lo ? lo : (t > hi ? hi : t);
}

// mDist and mDepth in VmCDResult must be set before this call, because only centres and radii are
// passed here.
void RecordSpheres(const V3& a, float ra, const V3& b, float rb, VmCDRec& rec, int orie)
{
  float ca[3], cb[3];
  Store(ca, a);
  Store(cb, b);
  VmCDRec::RecordSphereContact(ca, ra, cb, rb, rec, orie);
}

// The hit of a ray segment on the cap sphere at centre: entry clamped to 0,
// or false when the line misses it, enters after tmax or leaves before 0.
bool CapHit(const V3& o, const V3& d, const V3& centre, float R, float tmax, float& t)
{
  float oo[3], dd[3], cc[3], tEnter, tExit;
  Store(oo, o);
  Store(dd, d);
  Store(cc, centre);
  if (!_VmVolumeCDLineSphere(oo, dd, cc, R, tEnter, tExit)) return false;
  if (tEnter > tmax || tExit < 0.0f) return false;
  // An origin inside the sphere, say entry at -2 and exit at 3, gives a hit at 0.
  t = tEnter > 0.0f ? tEnter : 0.0f;
  return true;
}

// Ray against a float sphere (c, R): the hit parameter, or false. bounds adds
// the bounding-sphere rejections of centres far behind or beyond the ray.
bool SphereHit(const VmCDRay& ray, const V3& c, float R, const VmCDRec& rec, bool bounds, float& hit)
{
  ++VmCDStats[kVmCDStatRaySphTests];
  const V3 o = Make(ray.origin), d = Make(ray.dir);
  const V3 w = c - o;
  // For a unit direction the cross product's length is the distance from centre to line, so lines
  // that miss are dropped before any root is taken.
  if (Sq(Cross(w, d)) > R * R) return false;
  const float t = Dot(w, d);
  if (bounds && (-R > t || t > ray.length + R)) return false;
  const V3 q = o + d * t - c;
  // Rounding can leave the difference slightly negative for a grazing ray although the test above
  // passed; fabs keeps the root from becoming NaN.
  const float h = std::sqrt(std::fabs(R * R - Sq(q)));
  const float t0 = t - h, t1 = t + h;
  // Hits beyond the nearest one so far are useless, so mNearestT shortens the ray. With the centre
  // 10 ahead on the ray and R 2, entry is at 8: a limit of 7 misses, a limit of 9 hits.
  const float tmax = ray.length < rec.mNearestT ? ray.length : rec.mNearestT;
  if (t1 < 0.0f || t0 > tmax) return false;
  hit = t0 > 0.0f ? t0 : 0.0f;
  return true;
}

void RecordSphereHit(const VmCDRay& ray, const V3& c, float R, float t, uint32_t kind, VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatRaySphHits];
  // Must run first: the normal below is built from rec.mPointB, which has to belong to this hit.
  VmCDRec::RecordRayHit(rec, ray, t);
  rec.mHitRay = ray;
  rec.mHitKind = kind;
  Store(rec.mHitSphere, c);
  // R already contains the swell, so the stored sphere is the swollen one.
  rec.mHitSphere[3] = R;
  // Points from the centre to the hit and keeps its length; it is not scaled to 1 here.
  Store(rec.mHitNormal, Make(rec.mPointB) - c);
}

} // namespace

// ---- kernels ----

int _VmVolumeCDSphfSphiTest(const VmvSphf32& a, const VmvSphi32& b, int swell)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = float(swell) + a.r + float(b.r);
  // The gap on one axis is never larger than the full distance, so this rejects cheaply. It also
  // stops a negative R, whose sign the square below would lose.
  if (std::fabs(a.x - float(b.x)) > R) return 0;
  return R * R > Sq(V3{a.x, a.y, a.z} - Centre(b)) ? 1 : 0;
}

int _VmVolumeCDPointSphiTest(const Vec3f& p, const VmvSphi32& s, int swell)
{
  ++VmCDStats[kVmCDStatPointSphTests];
  const float R = float(s.r) + float(swell);
  if (std::fabs(p.x - float(s.x)) > R) return 0;
  return R * R > Sq(Make(p) - Centre(s)) ? 1 : 0;
}

int _VmVolumeCDPointBoxTest(const Vec3f& p, const VmCDOBBm4& box, int swell)
{
  const BoxFrame f(box);
  const float m = float(swell);
  const float e0 = m + f.e.x, e1 = m + f.e.y, e2 = m + f.e.z;
  // Compares with the sphere around the grown box before the change into the box frame: grown half
  // extents 1, 2 and 2 give a squared radius of 9.
  if (Sq(f.c - Make(p)) > e0 * e0 + e1 * e1 + e2 * e2) return 0;
  const V3 l = f.Point(Make(p));
  return std::fabs(l.x) < f.e.x && std::fabs(l.y) < f.e.y && std::fabs(l.z) < f.e.z ? 1 : 0;
}

int _VmVolumeCDRaySphiTest(const VmCDRay& ray, const VmvSphi32& s, int swell)
{
  ++VmCDStats[kVmCDStatRaySphTests];
  const float R = float(s.r) + float(swell);
  const V3 c = Centre(s), o = Make(ray.origin), d = Make(ray.dir);
  const V3 w = c - o;
  if (Sq(Cross(w, d)) > R * R) return 0;
  float t = Dot(w, d);
  // Clamping to the segment measures a sphere behind the origin from the origin, and one past the
  // end from the end point.
  t = t < 0.0f ? 0.0f : (t < ray.length ? t : ray.length);
  return Sq(o + d * t - c) <= R * R ? 1 : 0;
}

int _VmVolumeCDRaySphfIsect(const VmCDRay& ray, const VmvSphf32& s, VmCDRec& rec, int /*orie*/)
{
  const V3 c = {s.x, s.y, s.z};
  const float R = s.r + float(rec.mSwellInt);
  float t;
  if (!SphereHit(ray, c, R, rec, false, t)) return 0;
  RecordSphereHit(ray, c, R, t, 1, rec);
  return 1;
}

int _VmVolumeCDRayBSphereIsect(const VmCDRay& ray, const VmvSphi32& s, VmCDRec& rec, int /*orie*/)
{
  const V3 c = Centre(s);
  const float R = float(rec.mSwellInt) + float(s.r);
  float t;
  // This variant turns on the extra rejections and stores kind 2, where the other ray-sphere tests
  // store 1.
  if (!SphereHit(ray, c, R, rec, true, t)) return 0;
  RecordSphereHit(ray, c, R, t, 2, rec);
  return 1;
}

// ---- intersections ----

void KmCDRecordPointContact(VmCDRec& rec, const float p[3], const float c[3], float r, const float toPoint[3],
                            float depth, const float n[3], int pointOrie)
{
  // The depth is stored without a compare, so the caller must already have checked that it exceeds
  // mDepthFloor.
  rec.mMaxDepth = rec.mDepthFloor = depth;
  rec.mSwellInt = Trunc(rec.mSwell + rec.mSwellA + rec.mSwellB);
  // Swell 10 and depth 4 leave 6 for later tests. The difference is taken in 64 bits because a
  // negative depth enlarges it, and then clamped to 0..INT32_MAX.
  const int64_t left = int64_t(rec.mSwellInt) - Trunc(depth);
  rec.mSwellLeftInt = left > 0 ? int32_t(left > INT32_MAX ? INT32_MAX : left) : 0;
  rec.mMarginA = rec.mSwell + rec.mSwellA - depth;
  rec.mMarginB = rec.mSwell + rec.mSwellB - depth;
  std::memcpy(rec.mNormal, n, sizeof rec.mNormal);
  // The penetration adds up over contacts, while mNormal above keeps just the latest one.
  for (int i = 0; i < 3; ++i) rec.mPenetration[i] += depth * n[i];
  const V3 pp = Make(p), cc = Make(c);
  // toPoint must be a unit vector from centre to point, so this lands on the sphere's unswollen
  // surface.
  const V3 surface = cc + Make(toPoint) * r;
  // pointOrie 0 puts the point on side A and the sphere on side B; 1 swaps both the spheres and
  // the contact points.
  float* pointSphere = pointOrie == 0 ? rec.mContactSphereA : rec.mContactSphereB;
  float* otherSphere = pointOrie == 0 ? rec.mContactSphereB : rec.mContactSphereA;
  float* pointAt = pointOrie == 0 ? rec.mPointA : rec.mPointB;
  float* otherAt = pointOrie == 0 ? rec.mPointB : rec.mPointA;
  Store(pointSphere, pp);
  Store(pointAt, pp);
  Store(otherSphere, cc);
  Store(otherAt, surface);
  std::memcpy(rec.mUserAtContact, rec.mUser, sizeof rec.mUser);
  ++rec.mCount;
}

int _VmVolumeCDPointSphereIsect(const Vec3f& p, const float centre[3], float radius, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatPointSphTests];
  const V3 pp = Make(p), c = Make(centre);
  const float R = float(rec.mSwellInt) + radius;
  const float d2 = Sq(pp - c);
  if (d2 > R * R) return 0;
  // Counted before the depth check, so the statistic includes contacts that are then not recorded.
  ++VmCDStats[kVmCDStatPointSphContacts];
  // The addend prevents division by zero when the point sits on the centre; toPoint is then the
  // zero vector.
  const float s = std::sqrt(d2) + 1e-5f;
  const float depth = R - s;
  // An equal depth is turned away too, so the first of several equal contacts stays. Radius 5,
  // swell 2 and distance 3 give a depth of about 4.
  if (rec.mDepthFloor >= depth) return 0;
  const V3 gap = pp - c;
  const V3 toPoint = {gap.x / s, gap.y / s, gap.z / s};
  float n[3], pf[3], tp[3];
  // Either way the normal runs from the first object to the second: from point to centre for orie
  // 0, from centre to point for 1.
  Store(n, orie == 0 ? -toPoint : toPoint);
  Store(pf, pp);
  Store(tp, toPoint);
  KmCDRecordPointContact(rec, pf, centre, radius, tp, depth, n, orie);
  return 1;
}

int _VmVolumeCDCapsCapsIsect(const Capsulef& a, const Capsulef& b, VmCDRec& rec, int orie)
{
  // The test leaves mSqDist and the two closest points in VmCDResult, which the lines below read;
  // no other kernel may run in between.
  if (!_VmVolumeCDCapsCapsTest(a, b, rec.mSwellInt, true)) return 0;
  VmCDResult.mDist = std::sqrt(VmCDResult.mSqDist) + 1e-8f;
  VmCDResult.mDepth = b.radius + a.radius + float(rec.mSwellInt) - VmCDResult.mDist;
  VmCDRec::RecordSphereContact(VmCDResult.mClosestA, a.radius, VmCDResult.mClosestB, b.radius, rec, orie);
  return 1;
}

int _VmVolumeCDSphiSphiIsect(const VmvSphi32& a, const VmvSphi32& b, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  // Summed in 64 bits, since two large radii and the swell can pass the i32 range.
  const int64_t R = int64_t(rec.mSwellInt) + a.r + b.r;
  if (std::llabs(int64_t(a.x) - b.x) > R) return 0;
  const V3 ca = Centre(a), cb = Centre(b);
  const float d2 = Sq(ca - cb);
  const float fR = float(R);
  if (d2 > fR * fR) return 0;
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = fR - VmCDResult.mDist;
  RecordSpheres(ca, float(a.r), cb, float(b.r), rec, orie);
  return 1;
}

int _VmVolumeCDSphfSphiIsect(const VmvSphf32& a, const VmvSphi32& b, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  // The gate takes the remaining swell, the depth below the full one. Radii 3 and 4, swell 10 and
  // 6 left reach 13: centres 12 apart pass with a depth of about 5.
  const float Rl = float(b.r) + a.r + float(rec.mSwellLeftInt);
  const V3 ca = {a.x, a.y, a.z}, cb = Centre(b);
  if (std::fabs(a.x - float(b.x)) > Rl) return 0;
  const float d2 = Sq(ca - cb);
  if (d2 > Rl * Rl) return 0;
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = float(b.r) + a.r + float(rec.mSwellInt) - VmCDResult.mDist;
  RecordSpheres(ca, a.r, cb, float(b.r), rec, orie);
  return 1;
}

int _VmVolumeCDSphiSphfIsect(const VmvSphi32& a, const VmvSphf32& b, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  // Gates with the full swell, so pairs shallower than an earlier contact still reach the
  // recorder.
  const float R = float(a.r) + b.r + float(rec.mSwellInt);
  const V3 ca = Centre(a), cb = {b.x, b.y, b.z};
  const float d2 = Sq(ca - cb);
  if (d2 > R * R) return 0;
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = R - VmCDResult.mDist;
  RecordSpheres(ca, float(a.r), cb, b.r, rec, orie);
  return 1;
}

namespace {

// Relies on VmCDResult.mAxisPoint, the capsule axis point nearest the sphere, from the test run
// just before.
int SphereCapsContact(const float centre[3], float radius, const Capsulef& caps, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphCapsContacts];
  --VmCDStats[kVmCDStatSphContacts]; // the recorder counts it back
  const V3 c = Make(centre), q = Make(VmCDResult.mAxisPoint);
  VmCDResult.mDist = std::sqrt(Sq(c - q)) + 1e-8f;
  VmCDResult.mDepth = radius + caps.radius + float(rec.mSwellInt) - VmCDResult.mDist;
  VmCDRec::RecordSphereContact(centre, radius, VmCDResult.mAxisPoint, caps.radius, rec, orie);
  return 1;
}

} // namespace

int _VmVolumeCDSphereCapsIsect(const float centre[3], float radius, const Capsulef& caps, VmCDRec& rec, int orie)
{
  if (!_VmVolumeCDSphereCapsTest(centre, float(rec.mSwellLeftInt) + radius, caps)) return 0;
  return SphereCapsContact(centre, radius, caps, rec, orie);
}

int _VmVolumeCDSphereCapsIsectDirect(const float centre[3], float radius, const Capsulef& caps, VmCDRec& rec,
                                     int orie)
{
  ++VmCDStats[kVmCDStatSphCapsTests];
  const V3 c = Make(centre), p0 = Make(caps.origin), d = Make(caps.dir);
  // With a unit axis the projection is a length along it. On a capsule of length 10, a projection
  // of 13 is clamped to 10, the end cap's centre.
  const V3 q = p0 + d * Clamp(Dot(c - p0, d), 0.0f, caps.length);
  // Stored before the rejection, so a miss overwrites mAxisPoint as well.
  Store(VmCDResult.mAxisPoint, q);
  const float reach = float(rec.mSwellLeftInt) + radius + caps.radius;
  if (!(reach * reach > Sq(q - c))) return 0;
  return SphereCapsContact(centre, radius, caps, rec, orie);
}

int _VmVolumeCDSphfBoxIsect(const VmvSphf32& s, const VmCDOBBm4& box, VmCDRec& rec, int orie)
{
  const BoxFrame f(box);
  const V3 c = {s.x, s.y, s.z};
  const V3 l = f.Point(c);
  const float R = float(rec.mSwellInt) + s.r;
  // In the box frame a centre farther than R beyond one face cannot reach the box.
  for (int i = 0; i < 3; ++i)
    if (std::fabs(l[i]) > f.e[i] + R) return 0;
  float D = 0;
  V3 n = {0, 0, 0};
  int outside = 0, best = 0;
  float bestO = -INFINITY;
  for (int i = 0; i < 3; ++i) {
    // o is the signed distance to the face on this axis, positive outside. The positive ones build
    // the squared distance D, and n gets the sign that points from the sphere back to the box.
    const float o = std::fabs(l[i]) - f.e[i];
    if (o > 0.0f) {
      D += o * o;
      n[i] = l[i] >= 0.0f ? -o : o;
      ++outside;
    }
    // The largest o marks the nearest face, needed when the centre is inside and all three are
    // zero or negative.
    if (o > bestO) {
      bestO = o;
      best = i;
    }
  }
  // The reach is cut by 0.512: with R 5, a gap of 4.6 exceeds 4.488 and gives no contact. A centre
  // inside the box has D 0 and passes.
  const float reach = R - 0.512f;
  if (D > reach * reach) return 0;
  float depth;
  if (outside > 0) {
    const float dist = std::sqrt(D);
    depth = R - dist;
    // A tiny o can underflow to 0 when squared, so dist may be 0 even outside; the addend avoids
    // the division by zero.
    const float k = dist + 1e-10f;
    n = f.ToWorld(V3{n.x / k, n.y / k, n.z / k});
  } else {
    // Inside, bestO is not positive and adds to the depth: R 5 and a nearest face 2 away give 7.
    // The normal below points away from that face, into the box.
    depth = R - bestO;
    n = l[best] < 0.0f ? f.axis[best] : -f.axis[best];
  }
  VmCDResultBlock& r = VmCDResult;
  Store(r.mBoxNormal, n);
  Store(r.mBoxSphereCentre, c);
  Store(r.mBoxCentre, f.c);
  Store(r.mBoxSpherePoint, c + n * s.r);
  // The two points lie depth apart along n. Radius 3, swell 2 and distance 4 give depth 1, with
  // the sphere point at 3 and this one at 2 from the centre.
  Store(r.mBoxDeepPoint, c + n * (s.r - depth));
  r.mDepth = depth;
  VmCDRec::RecordBoxContact(rec, orie);
  return 1;
}

int _VmVolumeCDBoxSphiIsect(const VmCDOBBm4& box, const VmvSphi32& s, VmCDRec& rec, int orie)
{
  const VmvSphf32 f{float(s.x), float(s.y), float(s.z), float(s.r)};
  // The box came first, but the kernel takes the sphere first, so the side flips.
  return _VmVolumeCDSphfBoxIsect(f, box, rec, 1 - orie);
}

int _VmVolumeCDCapsBoxIsect(const Capsulef&, const VmCDOBBm4&, VmCDRec&)
{
  gLog << "_VmVolumeCDCapsBoxIsect not implemented yet!\n";
  return 0;
}

int _VmVolumeCDBoxBoxIsect(const VmCDOBBm4&, const VmCDOBBm4&, VmCDRec&)
{
  static bool sNoted = false;
  if (!sNoted) {
    sNoted = true;
    gLog << "_VmVolumeCDBoxBoxIsect approximated by capsules!\n";
  }
  return 0;
}

// ---- ray casts ----

int _VmVolumeCDLineSphere(const float origin[3], const float dir[3], const float centre[3], float R, float& tEnter,
                          float& tExit)
{
  const V3 o = Make(origin), d = Make(dir), c = Make(centre);
  // With a unit direction, t is where the line passes closest to the centre. A centre 10 ahead and
  // 3 aside with R 5 gives disc 16 and root 4: entry 6, exit 14.
  const float t = Dot(c - o, d);
  const V3 e = o + d * t - c;
  const float disc = R * R - Sq(e);
  // On a miss tEnter and tExit are left unwritten, so callers must check the result first.
  // Negative parameters are allowed, as this is a line and not a ray.
  if (disc < 0.0f) return 0;
  const float root = std::sqrt(disc);
  tEnter = t - root;
  tExit = t + root;
  return 1;
}

int _VmVolumeCDRayCapsIsect(const VmCDRay& ray, const Capsulef& caps, VmCDRec& rec, int /*orie*/)
{
  const float tmax = ray.length < rec.mNearestT ? ray.length : rec.mNearestT;
  const float R = float(rec.mSwellInt) + caps.radius;
  const V3 o = Make(ray.origin), d = Make(ray.dir), p0 = Make(caps.origin), dc = Make(caps.dir);
  const V3 p1 = p0 + dc * caps.length;
  const float along = Dot(d, dc);
  float t = 0;
  bool hit;
  // Nearly parallel directions leave u close to zero, and the 1 / |u| of the other branch would
  // blow up.
  if (std::fabs(along) > 0.999999f) {
    // s == 0 goes to the start cap too: a ray starting level with the start
    // of the axis is no hit at any lateral distance.
    const float s = Dot(o - p0, dc);
    hit = s > 0.0f ? CapHit(o, d, p1, R, tmax, t) : CapHit(o, d, p0, R, tmax, t);
  } else {
    const V3 u = d - dc * along;
    // k turns distances measured across the axis into ray parameters. With |u| 0.5, m 10 and root
    // 2, entry is at 16 and exit at 24.
    const float k = 1.0f / std::sqrt(Sq(u));
    const V3 uh = u * k;
    const V3 q = p0 + dc * Dot(o - p0, dc);
    const float m = Dot(q - o, uh);
    // The squared gap between the ray's line and the axis line; beyond R the ray cannot touch side
    // or caps.
    const float e2 = Sq(o + uh * m - q);
    const float disc = R * R - e2;
    if (disc < 0.0f) return 0;
    const float root = std::sqrt(disc);
    const float tExit = (m + root) * k, tEnter = (m - root) * k;
    if (tExit < 0.0f || tEnter > tmax) return 0;
    // h tells where along the axis the line enters the endless cylinder: below 0 the start cap
    // decides, past caps.length the end cap, and between them the side hit stands.
    const float h = Dot(o + d * tEnter - p0, dc);
    if (h < 0.0f) hit = CapHit(o, d, p0, R, tmax, t);
    else if (h <= caps.length) {
      t = tEnter > 0.0f ? tEnter : 0.0f;
      hit = true;
    } else hit = CapHit(o, d, p1, R, tmax, t);
  }
  if (!hit) return 0;
  ++VmCDStats[kVmCDStatRayCapsHits];
  VmCDRec::RecordRayHit(rec, ray, t);
  return 1;
}

int _VmVolumeCDRayCapsIsectPrefiltered(const VmCDRay& ray, const Capsulef& caps, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatRayCapsTests];
  // The pair test below counts itself as a capsule pair, so that count is taken back and the
  // ray-capsule one is raised instead.
  --VmCDStats[kVmCDStatCapsCapsTests];
  Capsulef segment;
  segment.origin = ray.origin;
  segment.dir = ray.dir;
  // The full ray length is used here; hits beyond mNearestT are dropped only by the exact test.
  segment.length = ray.length;
  segment.radius = 0;
  if (!_VmVolumeCDCapsCapsTest(caps, segment, rec.mSwellInt, false)) return 0;
  return _VmVolumeCDRayCapsIsect(ray, caps, rec, orie);
}

int _VmVolumeCDRaySphiIsect(const VmCDRay& ray, const VmvSphi32& s, VmCDRec& rec, int /*orie*/)
{
  ++VmCDStats[kVmCDStatRaySphTests];
  // The sum is taken in 64 bits before the conversion, so a large radius plus swell cannot
  // overflow.
  const float R = float(int64_t(rec.mSwellInt) + s.r);
  const V3 c = Centre(s), o = Make(ray.origin), d = Make(ray.dir);
  const V3 w = c - o;
  if (Sq(Cross(w, d)) > R * R) return 0;
  const float t = Dot(w, d);
  const V3 e = o + d * t - c;
  const float root = std::sqrt(std::fabs(R * R - Sq(e)));
  const float t0 = t - root;
  const float tmax = ray.length < rec.mNearestT ? ray.length : rec.mNearestT;
  if (t + root < 0.0f || t0 > tmax) return 0;
  RecordSphereHit(ray, c, R, t0 > 0.0f ? t0 : 0.0f, 1, rec);
  return 1;
}

int _VmVolumeCDRayBoxIsect(const VmCDRay& ray, const VmCDOBBm4& box, VmCDRec& rec)
{
  const float tmax = ray.length < rec.mNearestT ? ray.length : rec.mNearestT;
  VmCDRay clipped = ray;
  // Clipping to the nearest hit lets the segment test reject boxes that lie behind it.
  clipped.length = tmax;
  if (!_VmVolumeCDSegmBoxTest(clipped, box, rec.mSwellInt)) return 0;
  // The segment test has left the ray in box coordinates in VmCDResult, so it must run before
  // these reads.
  const V3 E = Make(VmCDResult.mSegBoxHalf), o = Make(VmCDResult.mSegOrigin), d = Make(VmCDResult.mSegDir);
  const float tau = 0.512f;
  // A unit direction has a component of at least 0.577, so one or more axes pass the 0.512 limit
  // below. The first axis whose face is hit ends the search.
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    // Slabs the ray runs nearly along give unstable entries; another axis decides.
    if (std::fabs(d[i]) < 0.512f) continue;
    const float sign = d[i] > 0.0f ? 1.0f : -1.0f;
    // Parameter of the face turned towards the ray: half extent 4, origin -10 and direction 0.8
    // give (-4 + 10) / 0.8 = 7.5.
    const float t = (-sign * E[i] - o[i]) / d[i];
    bool hit;
    // The origin is already past this face's plane, so its own position is checked against the
    // other two axes, widened by tau, and the hit is recorded at 0.
    if (t <= 0.0f) hit = std::fabs(o[j]) < E[j] + tau && std::fabs(o[k]) < E[k] + tau;
    else hit = std::fabs(o[j] + t * d[j]) <= E[j] + tau && std::fabs(o[k] + t * d[k]) <= E[k] + tau;
    if (!hit) continue;
    ++VmCDStats[kVmCDStatRayBoxHits];
    VmCDRec::RecordRayHit(rec, ray, t <= 0.0f ? 0.0f : t);
    return 1;
  }
  return 0;
}
