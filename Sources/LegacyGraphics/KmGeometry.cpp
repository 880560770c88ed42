/*
 * Answers geometric queries on planes, frustums, segments, boxes, capsules and quads; apart from
 * the text helper, results go to the caller's records or come back as a return value. Frustums are
 * built as six inward planes, and corners, edges and view rays are then derived from those planes
 * alone by intersecting them or crossing their normals. The capsule tests share one setup step
 * that has to succeed first, because it fills the axis, the grown radius and the plane point that
 * the later steps read. They then measure the axis against the quad's boundary edges and finally
 * against its face. Both segment routines, float and double, run the same templated solver.
 */
#include "KmGeometry.h"

#include "km_t/TmpStr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace {

// Vector arithmetic for both element types (the math library's double
// vectors carry none), evaluated left to right.
template <typename T> TVector3<T> Add(const TVector3<T>& a, const TVector3<T>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
template <typename T> TVector3<T> Sub(const TVector3<T>& a, const TVector3<T>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
template <typename T> TVector3<T> Scale(const TVector3<T>& a, T s) { return {a.x * s, a.y * s, a.z * s}; }
template <typename T> T Dot(const TVector3<T>& a, const TVector3<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <typename T> TVector3<T> Cross(const TVector3<T>& a, const TVector3<T>& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <typename T> T Length(const TVector3<T>& a) { return std::sqrt(Dot(a, a)); }

TVector3<double> ToDouble(const TVector3<float>& v) { return {double(v.x), double(v.y), double(v.z)}; }
TVector3<float> ToFloat(const TVector3<double>& v) { return {float(v.x), float(v.y), float(v.z)}; }

template <typename T> T Clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Closest points of the segments p0 + s*d1 and q0 + t*d2, s and t in [0, 1]
// (Sunday's method, small-number threshold 1e-5).
template <typename T>
void SegmentParameters(const TVector3<T>& d1, const TVector3<T>& d2, const TVector3<T>& w0, T& sc, T& tc)
{
  // w0 is the first segment's start minus the second's. The solver minimises over both infinite
  // lines, then clamps s, re-solves t for that s, clamps t and re-solves s. Numerators and
  // denominators stay apart until the end so that clamping needs no division.
  constexpr T kSmall = T(1e-5);
  const T a = Dot(d1, d1), b = Dot(d1, d2), c = Dot(d2, d2), d = Dot(d1, w0), e = Dot(d2, w0);
  const T D = a * c - b * b;
  T sN, sD = D, tN, tD = D;
  if (D < kSmall) { // parallel: take s = 0
    sN = T(0);
    sD = T(1);
    tN = e;
    tD = c;
  } else {
    // With d1 = (1,0,0), d2 = (0,1,0) and w0 = (-0.5,0.5,0): a = c = D = 1, b = 0, d = -0.5, e =
    // 0.5, so sN = 0.5 and tN = 0.5, and both segments are met at their middle.
    sN = b * e - c * d;
    tN = a * e - b * d;
    // Once s is pinned, the best t is a point-to-line projection: e / c at s = 0 and (e + b) / c
    // at s = 1. The denominator therefore changes from D to c.
    if (sN < T(0)) {
      sN = T(0);
      tN = e;
      tD = c;
    } else if (sN > sD) {
      sN = sD;
      tN = e + b;
      tD = c;
    }
  }
  // With t pinned at 0 the best s is -d / a, clamped again to the segment; at t = 1 below it is (b
  // - d) / a. Setting sN = sD gives s = 1 whichever denominator is current.
  if (tN < T(0)) {
    tN = T(0);
    if (-d < T(0)) sN = T(0);
    else if (-d > a) sN = sD;
    else {
      sN = -d;
      sD = a;
    }
  } else if (tN > tD) {
    tN = tD;
    if (-d + b < T(0)) sN = T(0);
    else if (-d + b > a) sN = sD;
    else {
      sN = -d + b;
      sD = a;
    }
  }
  // Snapping small numerators to 0 also avoids 0 / 0 for a zero-length segment, where the
  // numerator and its denominator both vanish.
  sc = std::abs(sN) < kSmall ? T(0) : sN / sD;
  tc = std::abs(tN) < kSmall ? T(0) : tN / tD;
}

// The boundary edges as index pairs; 0-3 and 1-2 are the diagonals and are left out. The order
// matters to the contact test, which keeps the first of equally deep edges and can stop early.
const int kQuadEdges[4][2] = {{0, 1}, {1, 3}, {0, 2}, {2, 3}};

// Steps shared by the contact and the overlap test: the prefilter, the quad's
// plane and where the axis meets it.
struct CapsuleQuadSetup
{
  // kCrossing: the axis is inclined to the plane. kInPlane: it runs parallel within 0.0001 of the
  // plane. kApart: it runs parallel farther away.
  enum Mode { kCrossing, kInPlane, kApart };
  TVector3<double> o, u, end;
  double L = 0, R = 0;
  TVector3<float> n; // the quad's plane, in float
  float d = 0;
  Mode mode = kCrossing;
  TVector3<double> C; // the axis point nearest the plane crossing
  float signedC = 0;  // n . C + d, in float

  // False when the capsule and the quad cannot meet.
  bool Run(const Capsulef& capsule, const KmQuad& quad, int32_t swell, bool prefilter)
  {
    // The members are filled in double from the float capsule. R already includes swell, so later
    // steps must not add it again.
    o = ToDouble(capsule.origin);
    u = ToDouble(capsule.dir);
    L = double(capsule.length);
    R = double(capsule.radius) + double(swell);
    end = Add(o, Scale(u, L));
    const TVector3<double>* p = quad.p;
    if (prefilter) {
      // The sphere is centred midway between p0 and p3 with half that diagonal as its radius,
      // which also reaches p1 and p2 when the quad is a rectangle. The axis point nearest the
      // centre is compared by squared distance, so no root is needed for the gap.
      const TVector3<double> c = Scale(Add(p[0], p[3]), 0.5);
      const double rho = Length(Sub(p[0], c));
      const double t = Clamp(Dot(u, Sub(c, o)), 0.0, L);
      const TVector3<double> gap = Sub(Add(o, Scale(u, t)), c);
      if (Dot(gap, gap) > (R + rho) * (R + rho)) return false;
    }
    // The plane comes from p0, p1 and p2 only and is rounded to float before the double tests
    // below use it, so the results depend on that rounding.
    const TVector3<float> p0 = ToFloat(p[0]), p1 = ToFloat(p[1]), p2 = ToFloat(p[2]);
    n = Cross(Sub(p1, p0), Sub(p2, p0));
    KmVec3Normalize(n);
    d = -Dot(n, p0);
    const TVector3<double> nd = ToDouble(n);
    // The axis meets the plane at t = num / den, clamped to the axis. For n = (0,0,1), a quad at z
    // = 0, o = (0,0,5), u = (0,0,-1) and L = 3: den = -1, num = -5, t = 5 becomes 3, C = (0,0,2)
    // and signedC = 2. With R = 1 that is rejected below. In the parallel modes t stays 0 and C is
    // the axis origin.
    const double den = Dot(nd, u), num = Dot(nd, Sub(p[0], o));
    double t = 0;
    if (std::abs(den) < 0.0001) {
      mode = std::abs(num) < 0.0001 ? kInPlane : kApart;
    } else {
      mode = kCrossing;
      t = Clamp(num / den, 0.0, L);
    }
    C = Add(o, Scale(u, t));
    signedC = Dot(n, ToFloat(C)) + d;
    // Only the side the normal points to is rejected for a crossing axis; one ending behind the
    // plane passes on to the callers. For a parallel axis the absolute distance covers both sides.
    if (mode == kCrossing && signedC > float(R)) return false;
    if (mode == kApart && std::abs(num) > R) return false;
    return true;
  }

  void BuildContact(const TVector3<double>& A, const TVector3<double>& B, double depth, KmCapsuleContact& out) const
  {
    // A lies on the axis and B on the quad, so the normal points from the capsule toward the quad.
    // Below the length limit that direction would be mostly rounding noise, and the other branch
    // derives one from the axis.
    const TVector3<double> delta = Sub(B, A);
    const double len = Length(delta);
    if (len > std::max(1e-5, 0.001 * R)) {
      out.point = ToFloat(B);
      out.normal = ToFloat(Scale(delta, 1.0 / len));
      out.depth = float(depth);
      return;
    }
    // The axis touches the quad: push out along the axis, from the end that
    // lies behind the quad.
    const TVector3<double> N = ToDouble(n);
    // uPrime is the axis direction turned against N, and E is the end it leads to, so uPrime * e
    // is E - A. Going R further along -N gives V. For N = (0,0,1), o = (0,0,2), u = (0,0,-1), L =
    // 3, R = 1 and A = (0,0,0): E = (0,0,-1), e = 1, V = (0,0,-2), giving depth 2 and normal
    // (0,0,-1).
    const bool along = Dot(u, N) > 0;
    const TVector3<double> uPrime = along ? Scale(u, -1.0) : u;
    const TVector3<double> E = along ? o : end;
    const double e = Length(Sub(A, E));
    const TVector3<double> V = Sub(Scale(uPrime, e), Scale(N, R));
    const double vLen = Length(V);
    out.point = ToFloat(A);
    out.depth = float(vLen);
    out.normal = ToFloat(vLen == 0 ? V : Scale(V, 1.0 / vLen));
  }
};

} // namespace

// A zero vector turns into NaN components through 0 / 0, so a caller that can meet one has to test
// beforehand, as KmPlanesIntersect does.
TVector3<float>& KmVec3Normalize(TVector3<float>& v) noexcept
{
  const float len = Length(v);
  v.x /= len;
  v.y /= len;
  v.z /= len;
  return v;
}

void KmMat3Orthonormalize(TMatrix3<float>& m, int32_t k) noexcept
{
  // The three indices stay in cyclic order, which makes the rebuilt row a x b right-handed for
  // each k. With k = 1 the order is 1, 2, 0 and row 0 becomes row 1 x row 2.
  const int ia = k == 0 ? 0 : (k == 1 ? 1 : 2), ib = (ia + 1) % 3, ic = (ia + 2) % 3;
  TVector3<float> a = m.row[ia];
  const TVector3<float> b0 = m.row[ib], c0 = m.row[ic];
  // The projections are not divided by the squared lengths of b0 and c0, so the rows are expected
  // to be near unit length already; this removes small drift rather than orthogonalising an
  // arbitrary matrix.
  a = Sub(Sub(a, Scale(b0, Dot(a, b0))), Scale(c0, Dot(a, c0)));
  KmVec3Normalize(a);
  TVector3<float> b = Sub(Sub(b0, Scale(a, Dot(a, b0))), Scale(c0, Dot(b0, c0)));
  KmVec3Normalize(b);
  m.row[ia] = a;
  m.row[ib] = b;
  m.row[ic] = Cross(a, b);
}

// d is computed from the normalised copy, so n . p + d is a true distance. Normal (0,0,2) through
// (0,0,3) gives n = (0,0,1) and d = -3.
void KmPlaneFromNormalPoint(KmPlane& out, const TVector3<float>& normal, const TVector3<float>& point) noexcept
{
  TVector3<float> n = normal;
  KmVec3Normalize(n);
  out.n = n;
  out.d = -Dot(n, point);
}

void KmPlaneFromPoints(KmPlane& out, const TVector3<float>& a, const TVector3<float>& b, const TVector3<float>& c) noexcept
{
  // The order of the points sets the side: swapping b and c flips the plane. Collinear points give
  // a zero cross product and hence a NaN normal.
  TVector3<float> n = Cross(Sub(b, a), Sub(c, a));
  KmVec3Normalize(n);
  out.n = n;
  out.d = -Dot(n, a);
}

int32_t KmLinePlaneIntersect(const TVector3<float>& n, float d, const TVector3<float>& o, const TVector3<float>& r,
                             TVector3<float>* outPoint, float* outT) noexcept
{
  const float den = Dot(n, r);
  const float dist = Dot(n, o) + d;
  if (std::abs(den) >= 1e-5f) {
    // The line is unbounded, so t may be negative or above 1, and it counts in lengths of r. For n
    // = (0,1,0), d = -2, o at zero and r = (0,4,0), t = 0.5 and the point is (0,2,0).
    const float t = -dist / den;
    if (outT) *outT = t;
    if (outPoint) *outPoint = Add(o, Scale(r, t));
    return 1;
  }
  if (std::abs(dist) < 1e-5f) {
    if (outT) *outT = 0;
    if (outPoint) *outPoint = o;
    return 2;
  }
  return 0;
}

int32_t KmLinePlaneIntersectD(const TVector3<double>& q, const TVector3<double>& n, const TVector3<double>& o,
                              const TVector3<double>& r, double* outT, TVector3<double>* outPoint, double epsilon,
                              double* outDistance) noexcept
{
  // num is a distance only for a unit n. Unlike the float routine, this one fills each requested
  // output on the miss path too.
  const double den = Dot(n, r), num = Dot(Sub(q, o), n);
  if (std::abs(den) >= epsilon) {
    const double t = num / den;
    if (outT) *outT = t;
    if (outPoint) *outPoint = Add(o, Scale(r, t));
    if (outDistance) *outDistance = 0;
    return 1;
  }
  if (outT) *outT = 0;
  if (outPoint) *outPoint = o;
  if (outDistance) *outDistance = std::abs(num);
  return std::abs(num) < epsilon ? 2 : 0;
}

int32_t KmPlanesIntersect(const KmPlane& p0, const KmPlane& p1, KmLine& out) noexcept
{
  TVector3<float> dir = Cross(p0.n, p1.n);
  // For unit normals the squared length of the cross product is the squared sine of the angle
  // between the planes, so this rejects sines below about 1e-5, before normalising could divide by
  // zero.
  if (Dot(dir, dir) < 1e-10f) {
    out.point = {0, 0, 0};
    out.dir = {0, 1, 0};
    out.flag = -1;
    return -1;
  }
  KmVec3Normalize(dir);
  // From the point of P0 nearest the origin, across P0 toward P1.
  const TVector3<float> start = Scale(p0.n, -p0.d);
  TVector3<float> point;
  // The search direction lies in P0 at right angles to the common line. For x = 1 and y = 2 the
  // start is (1,0,0), dir is (0,0,1), the search runs along (0,-1,0) with t = -2, and the point is
  // (1,2,0). Result 2 is accepted because the start is then itself on P1.
  const int32_t hit = KmLinePlaneIntersect(p1.n, p1.d, start, Cross(p0.n, dir), &point, nullptr);
  if (hit != 1 && hit != 2) return -1;
  out.point = point;
  out.dir = dir;
  out.flag = 0;
  return 0;
}

void _KmFrustum::SetFromCamera(TVector3<float>& outFov, const TVector3<float>& eye, const TMatrix3<float>& axes,
                               float nearDist, float farDist, float fovH, float fovV, float aspect) noexcept
{
  // The aspect has to be settled first, since either missing angle is derived from it through
  // tan(h/2) = aspect * tan(v/2). With nothing given, fovV = 0.5235988 leads to fovH of about
  // 0.889. If both angles are given they are kept, even where they disagree with the aspect.
  if (aspect <= 0) aspect = 1.7777778f;
  if (fovH <= 0 && fovV <= 0) fovV = 0.5235988f;
  if (fovH <= 0) fovH = 2.0f * std::atan(std::tan(fovV / 2.0f) * aspect);
  if (fovV <= 0) fovV = 2.0f * std::atan(std::tan(fovH / 2.0f) / aspect);
  const float hx = fovH / 2.0f, hy = fovV / 2.0f;
  // The third row points backward, so F is the view direction. Each side normal leans from its
  // axis toward F by the half angle, which turns it inward; the four side planes all pass through
  // the eye.
  const TVector3<float> X = axes.row[0], Y = axes.row[1], F = Scale(axes.row[2], -1.0f);
  const float cx = std::cos(hx), sx = std::sin(hx), cy = std::cos(hy), sy = std::sin(hy);
  KmPlaneFromNormalPoint(planes[kLeft], Add(Scale(X, cx), Scale(F, sx)), eye);
  KmPlaneFromNormalPoint(planes[kRight], Add(Scale(X, -cx), Scale(F, sx)), eye);
  KmPlaneFromNormalPoint(planes[kBottom], Add(Scale(Y, cy), Scale(F, sy)), eye);
  KmPlaneFromNormalPoint(planes[kTop], Add(Scale(Y, -cy), Scale(F, sy)), eye);
  KmPlaneFromNormalPoint(planes[kNear], F, Add(eye, Scale(F, nearDist)));
  KmPlaneFromNormalPoint(planes[kFar], Scale(F, -1.0f), Add(eye, Scale(F, farDist)));
  outFov = {fovH, fovV, aspect};
}

int32_t _KmFrustum::GetCorner(bool right, bool top, bool nearSide, TVector3<float>& out) const noexcept
{
  KmLine line;
  // The two side planes give a line, and the near or far plane cuts it. On failure out keeps its
  // old value.
  if (KmPlanesIntersect(planes[right ? kRight : kLeft], planes[top ? kTop : kBottom], line) != 0) return -1;
  const KmPlane& cap = planes[nearSide ? kNear : kFar];
  TVector3<float> point;
  if (KmLinePlaneIntersect(cap.n, cap.d, line.point, line.dir, &point, nullptr) != 1) return -1;
  out = point;
  return 0;
}

int32_t _KmFrustum::ComputeCorners(TVector3<float> corners[8], uint64_t* mask) const noexcept
{
  int32_t count = 0;
  uint64_t word = 0;
  // Each triple of planes i < j < k is intersected, and the point is kept if it is not outside the
  // remaining three. That drops the eye, where the side planes meet, when the near plane lies in
  // front of it. A point shared by more than three planes can come back once per triple.
  for (int i = 0; i < kPlaneCount && count < 8; ++i)
    for (int j = i + 1; j < kPlaneCount && count < 8; ++j) {
      KmLine line;
      if (KmPlanesIntersect(planes[i], planes[j], line) != 0) continue;
      for (int k = j + 1; k < kPlaneCount && count < 8; ++k) {
        TVector3<float> p;
        if (KmLinePlaneIntersect(planes[k].n, planes[k].d, line.point, line.dir, &p, nullptr) != 1) continue;
        bool inside = true;
        for (int other = 0; other < kPlaneCount && inside; ++other)
          if (other != i && other != j && other != k) inside = Dot(planes[other].n, p) + planes[other].d >= 0;
        if (!inside) continue;
        corners[count] = p;
        // One byte per corner, one bit per plane: left, bottom and near give 1 + 4 + 16 = 0x15.
        // The limit of 8 corners keeps the shift within 64 bits.
        word |= uint64_t((1u << i) + (1u << j) + (1u << k)) << (8 * count);
        ++count;
      }
    }
  if (mask) *mask = word;
  return count;
}

void _KmFrustum::ComputeEdges(KmFrustumCounts& counts, TVector3<float> corners[8], uint64_t edges[12],
                              uint64_t* mask) const noexcept
{
  uint64_t word = 0;
  const int32_t n = ComputeCorners(corners, &word);
  int32_t edgeCount = 0;
  for (int32_t a = 0; a < n && edgeCount < 12; ++a)
    for (int32_t b = a + 1; b < n && edgeCount < 12; ++b) {
      // An edge lies on two planes, so its two corners share exactly two bits. 0x15 and 0x19
      // (left, top, near) share 0x11 and form an edge; 0x15 and 0x26 (right, bottom, far) share
      // only 0x04 and do not.
      const uint64_t shared = (word >> (8 * a)) & (word >> (8 * b)) & 0xFF;
      if (std::popcount(shared) == 2) edges[edgeCount++] = uint64_t(uint32_t(a)) | (uint64_t(uint32_t(b)) << 32);
    }
  counts.corners = n;
  counts.edges = edgeCount;
  if (mask) *mask = word;
}

void _KmFrustum::ScaleAboutPoint(_KmFrustum& out, const TVector3<float>& p, float f) const noexcept
{
  for (int i = 0; i < kPlaneCount; ++i) {
    const KmPlane plane = planes[i]; // out may be this frustum
    // The normals stay as they are and only d moves, so that the distance s becomes f * s. With s
    // = 2 and f = 1.5, d grows by 1 and the distance is 3.
    const float s = Dot(plane.n, p) + plane.d;
    out.planes[i] = {plane.n, plane.d + (f - 1.0f) * s};
  }
}

bool _KmFrustum::HasParallelSides(float tolerance) const noexcept
{
  // Stepping by two relies on the plane enum listing opposite planes next to each other. The
  // negated range test also makes a NaN dot product return false.
  for (int i = 0; i < kPlaneCount; i += 2) {
    const float dot = Dot(planes[i].n, planes[i + 1].n);
    if (!(dot >= -1.0f - tolerance && dot <= tolerance - 1.0f)) return false;
  }
  return true;
}

void _KmFrustum::GetRayDirection(TVector3<float>& out, float u, float v, bool flip) const noexcept
{
  const TVector3<float>& L = planes[kLeft].n;
  const TVector3<float>& R = planes[kRight].n;
  const TVector3<float>& B = planes[kBottom].n;
  const TVector3<float>& T = planes[kTop].n;
  // Crossing neighbouring side normals in this order gives the corner rays pointing forward. They
  // are left unnormalised on purpose: for planes from SetFromCamera their forward parts are equal,
  // so blending them moves evenly across the image plane.
  const TVector3<float> topLeft = Cross(L, T), topRight = Cross(T, R), bottomLeft = Cross(B, L),
                        bottomRight = Cross(R, B);
  const float b = flip ? v : 1.0f - v;
  const TVector3<float> top = Add(Scale(topLeft, 1.0f - u), Scale(topRight, u));
  const TVector3<float> bottom = Add(Scale(bottomLeft, 1.0f - u), Scale(bottomRight, u));
  const TVector3<float> dir = Add(Scale(top, 1.0f - b), Scale(bottom, b));
  // The tiny addend keeps the division finite, so a zero direction yields a zero vector instead of
  // NaN.
  out = Scale(dir, 1.0f / (Length(dir) + 1e-18f));
}

void KmClosestPointOnSegment(TVector3<float>& out, const TVector3<float>& a, const TVector3<float>& b,
                             const TVector3<float>& p) noexcept
{
  const TVector3<float> ab = Sub(b, a);
  // t is not clamped; the two dot products below detect an overshoot and return the end itself,
  // free of rounding. For a = (0,0,0), b = (2,0,0) and p = (5,1,0), t = 2.5, q = (5,0,0), and b is
  // returned.
  const float t = Dot(Sub(p, a), ab) / std::max(Dot(ab, ab), 1e-9f);
  const TVector3<float> q = Add(a, Scale(ab, t));
  TVector3<float> result = q;
  if (Dot(Sub(q, b), ab) >= 0) result = b;
  if (Dot(Sub(q, a), ab) <= 0) result = a; // wins when both hold: a zero-length segment gives a
  out = result;
}

float KmSegmentClosestPoints(const TVector3<float>& a, const TVector3<float>& u, float lu, const TVector3<float>& b,
                             const TVector3<float>& w, float lw, TVector3<float>& outA, TVector3<float>& outB) noexcept
{
  // Scaling by the lengths turns each segment into a full start-to-end vector, which the solver's
  // 0 to 1 range expects.
  const TVector3<float> d1 = Scale(u, lu), d2 = Scale(w, lw);
  float s, t;
  SegmentParameters(d1, d2, Sub(a, b), s, t);
  const TVector3<float> pa = Add(a, Scale(d1, s)), pb = Add(b, Scale(d2, t));
  outA = pa;
  outB = pb;
  const TVector3<float> gap = Sub(pa, pb);
  return Dot(gap, gap);
}

void KmSegmentClosestPointsD(TVector3<double>& outA, const TVector3<double>& a0, const TVector3<double>& a1,
                             const TVector3<double>& b0, const TVector3<double>& b1, TVector3<double>* outB) noexcept
{
  const TVector3<double> d1 = Sub(a1, a0), d2 = Sub(b1, b0);
  double s, t;
  SegmentParameters(d1, d2, Sub(a0, b0), s, t);
  // Computed before outA is written, so outA may be the same object as an input point.
  const TVector3<double> pb = Add(b0, Scale(d2, t));
  outA = Add(a0, Scale(d1, s));
  if (outB) *outB = pb;
}

bool KmSphereAabbOverlap(const TVector3<float>& boxMin, const TVector3<float>& boxMax, const TVector3<float>& centre,
                         float radius) noexcept
{
  // Adds the squared distance outside the box per axis; an axis within its range adds nothing, so
  // a centre inside gives 0. For a box from 0 to 1 and centre (2,3,0.5) the sum is 1 + 4 = 5:
  // radius 2.5 overlaps, radius 2 does not. Touching counts.
  float sum = 0;
  for (int i = 0; i < 3; ++i) {
    const float c = centre[i];
    if (c < boxMin[i]) sum += (c - boxMin[i]) * (c - boxMin[i]);
    else if (c > boxMax[i]) sum += (c - boxMax[i]) * (c - boxMax[i]);
  }
  return sum <= radius * radius;
}

bool KmPointInQuad(const TVector3<double>& p0, const TVector3<double>& p1, const TVector3<double>& p2,
                   const TVector3<double>& p3, const TVector3<double>& q) noexcept
{
  // q must lie on the inner side of each edge, walked in boundary order. An offset of q along N
  // changes none of the products, so a point off the plane is judged by its projection; the
  // capsule tests rely on this when they pass C.
  const TVector3<double> N = Cross(Sub(p1, p0), Sub(p2, p0));
  if (Dot(Cross(Sub(p1, p0), Sub(q, p0)), N) < 0) return false;
  if (Dot(Cross(Sub(p3, p1), Sub(q, p1)), N) < 0) return false;
  if (Dot(Cross(Sub(p2, p3), Sub(q, p3)), N) < 0) return false;
  return Dot(Cross(Sub(p0, p2), Sub(q, p2)), N) >= 0;
}

int32_t KmCapsuleQuadContact(const Capsulef& capsule, const KmQuad& quad, int32_t swell, bool prefilter,
                             KmCapsuleContact& out) noexcept
{
  CapsuleQuadSetup s;
  if (!s.Run(capsule, quad, swell, prefilter)) return 0;
  const TVector3<double>* p = quad.p;
  double best = -1;
  TVector3<double> bestA, bestB;
  for (const auto& edge : kQuadEdges) {
    const TVector3<double>& e0 = p[edge[0]];
    const TVector3<double>& e1 = p[edge[1]];
    const TVector3<double> along = Sub(e1, e0);
    // A collapsed edge is skipped; its ends are still covered by the neighbouring edges.
    if (Dot(along, along) < 1e-20) continue;
    TVector3<double> A, B;
    KmSegmentClosestPointsD(A, s.o, s.end, e0, e1, &B);
    // The penetration is the grown radius minus the distance between the closest points, so it is
    // negative when they are too far apart and equals R when the axis touches the edge.
    const double pen = s.R - Length(Sub(A, B));
    if (pen > best) {
      best = pen;
      bestA = A;
      bestB = B;
    }
    if (best >= 0.99999 * s.R && best <= 1.00001 * s.R) { // the axis touches this edge
      s.BuildContact(bestA, bestB, best, out);
      return 1;
    }
  }
  if (KmPointInQuad(p[0], p[1], p[2], p[3], s.C)) {
    // The foot of C on the plane, in float. The face replaces an edge only if it is strictly
    // deeper; an axis passing through the interior gives a penetration near R and takes the axis
    // branch of BuildContact.
    const TVector3<float> onPlane = Sub(ToFloat(s.C), Scale(s.n, s.signedC));
    const TVector3<double> P = ToDouble(onPlane);
    const double pen = s.R - Length(Sub(s.C, P));
    if (pen > best) {
      best = pen;
      bestA = s.C;
      bestB = P;
    }
  }
  if (best < 0) return 0;
  s.BuildContact(bestA, bestB, best, out);
  return 1;
}

int32_t KmCapsuleQuadOverlap(const Capsulef& capsule, const KmQuad& quad, int32_t swell, bool prefilter) noexcept
{
  CapsuleQuadSetup s;
  if (!s.Run(capsule, quad, swell, prefilter)) return 0;
  const TVector3<double>* p = quad.p;
  // Corners are tried first because each needs only one projection onto the axis.
  for (int i = 0; i < 4; ++i) {
    const double t = Clamp(Dot(s.u, Sub(p[i], s.o)), 0.0, s.L);
    if (Length(Sub(Add(s.o, Scale(s.u, t)), p[i])) <= s.R) return 1;
  }
  for (const auto& edge : kQuadEdges) {
    const TVector3<double>& e0 = p[edge[0]];
    const TVector3<double>& e1 = p[edge[1]];
    const TVector3<double> along = Sub(e1, e0);
    if (Dot(along, along) < 1e-20) continue;
    TVector3<double> A, B;
    KmSegmentClosestPointsD(A, s.o, s.end, e0, e1, &B);
    if (Length(Sub(A, B)) <= s.R) return 1;
  }
  const bool inside = KmPointInQuad(p[0], p[1], p[2], p[3], s.C);
  // Within R of the plane on either side: an axis wholly behind the quad,
  // farther than R, does not touch it (the contact test and the prefilter agree).
  if (s.mode == CapsuleQuadSetup::kCrossing) return s.R >= double(s.signedC) && s.R >= -double(s.signedC) && inside ? 1 : 0;
  // For a parallel axis Run has already bounded the plane distance, so only the projection of the
  // origin matters. An axis that starts outside but passes over the quad was found by the edge
  // loop.
  return inside ? 1 : 0;
}

const char* KmCapsuleToString(const Capsulef& c, float scale)
{
  constexpr int kSlot = 512; // eight numbers of at most 47 characters and the labels
  char* out = TmpStrAlloc(kSlot);
  // scale applies to origin, length and radius but not to the direction. With scale 2, origin
  // (1,2,3), direction (0,0,1), length 2 and radius 0.5 the text is
  // "o(2.00,4.00,6.00),d(0.00,0.00,1.00),L4.000000,r1.000000".
  std::snprintf(out, kSlot, "o(%.2f,%.2f,%.2f),d(%.2f,%.2f,%.2f),L%.6f,r%.6f", double(c.origin.x * scale),
                double(c.origin.y * scale), double(c.origin.z * scale), double(c.dir.x), double(c.dir.y),
                double(c.dir.z), double(c.length * scale), double(c.radius * scale));
  return out;
}

int32_t KmHighestBit64(uint32_t low, uint32_t high) noexcept
{
  const uint64_t v = (uint64_t(high) << 32) | low;
  // Zero needs its own case, as the subtraction would give -1 there. low = 0 and high = 1 have 31
  // leading zeros and give 32.
  return v == 0 ? 64 : 63 - std::countl_zero(v);
}
