// Convex polyhedra given by their planes: vertices, validation, faces and transforms.
// All plane and vertex arithmetic is in double precision.
#include "Scene/Shape.h"

#include <cmath>

namespace ke::scene {

namespace {

using V3 = TVector3<double>;

V3 Sub(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Add(const V3& a, const V3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Mul(const V3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Len2(const V3& a) { return Dot(a, a); }
V3 Normal(const Plane& p) { return {p.x, p.y, p.z}; }
// Negative inside, zero on the plane, positive outside, since normals point outwards. Plane {1, 0,
// 0, -2} at x = 3 gives 1. The value is a true distance only when the normal has unit length.
double Eval(const Plane& p, const V3& v) { return p.x * v.x + p.y * v.y + p.z * v.z + p.w; }

PolyhedronValidation Fail(const char* message) { return {false, message}; }

} // namespace

// Takes a point on the plane and an outward normal of any length. Storing w = -(point . unit
// normal) makes Eval zero at the point: point (2, 0, 0) with normal (4, 0, 0) becomes {1, 0, 0,
// -2}.
void PolyhedronShape::AddPlane(float px, float py, float pz, float nx, float ny, float nz)
{
  const double len = std::sqrt(double(nx) * nx + double(ny) * ny + double(nz) * nz);
  // Written as a negated test so that a NaN length takes this branch too.
  if (!(len > 0)) {
    // Nothing to normalise: the stored zero normal fails validation clearly later.
    sides.push_back(Plane{0, 0, 0, 0});
    return;
  }
  const double a = nx / len, b = ny / len, c = nz / len;
  sides.push_back(Plane{a, b, c, -(px * a + py * b + pz * c)});
}

// Narrows the stored doubles to float, so passing the result back through SetSide can lose
// precision. An index past the end yields zeros.
TVector4<float> PolyhedronShape::GetSide(uint32_t index) const
{
  if (index >= sides.size()) return {0, 0, 0, 0};
  const Plane& p = sides[index];
  return {float(p.x), float(p.y), float(p.z), float(p.w)};
}

// The normal is stored as given, not normalised as in AddPlane. An index past the end changes
// nothing.
void PolyhedronShape::SetSide(uint32_t index, const TVector4<float>& side)
{
  if (index < sides.size()) sides[index] = Plane{side.x, side.y, side.z, side.w};
}

std::vector<TVector4<float>> PolyhedronShape::GetSides() const
{
  std::vector<TVector4<float>> out;
  out.reserve(sides.size());
  for (uint32_t i = 0; i < sides.size(); ++i) out.push_back(GetSide(i));
  return out;
}

void PolyhedronShape::SetSides(const std::vector<TVector4<float>>& list)
{
  sides.clear();
  for (const auto& s : list) sides.push_back(Plane{s.x, s.y, s.z, s.w});
}

void PolyhedronShape::SetFromNumbers(const std::vector<double>& n)
{
  sides.clear();
  // Takes whole groups of four and drops a shorter tail: 10 numbers give 2 planes.
  for (size_t i = 0; i + 4 <= n.size(); i += 4) sides.push_back(Plane{n[i], n[i + 1], n[i + 2], n[i + 3]});
}

// Tries the common point of each three planes and keeps those on the inner side of the whole set.
// The work grows steeply with the count: 128 planes already make 341376 triples, so
// ComputePolyhedronVertices limits the count before calling.
std::vector<V3> IntersectPlaneTriples(const std::vector<Plane>& planes, double tolerance)
{
  std::vector<V3> result;
  const size_t n = planes.size();
  if (n < 4) return result;
  std::vector<V3> candidates;
  for (size_t i = 0; i < n; ++i) {
    const V3 ni = Normal(planes[i]);
    for (size_t j = i + 1; j < n; ++j) {
      const V3 nj = Normal(planes[j]);
      for (size_t k = j + 1; k < n; ++k) {
        const V3 nk = Normal(planes[k]);
        const V3 jk = Cross(nj, nk);
        const double det = Dot(ni, jk);
        // A determinant near zero means that the three normals lie close to one plane, as with two
        // parallel sides, so there is no single meeting point to divide out.
        if (std::fabs(det) < 1e-9) continue;
        // Cramer's rule in vector form for the point where all three Eval values are zero. Planes
        // x = 1, y = 2 and z = 3 have det 1 and give (1, 2, 3).
        const V3 x = Mul(
            Add(Add(Mul(jk, -planes[i].w), Mul(Cross(nk, ni), -planes[j].w)), Mul(Cross(ni, nj), -planes[k].w)),
            1.0 / det);
        bool inside = true;
        // The three planes that made x are tested as well, and rounding can leave x slightly
        // outside them, hence the tolerance. A NaN result fails the negated comparison and is
        // rejected.
        for (const Plane& p : planes)
          if (!(Eval(p, x) <= tolerance)) {
            inside = false;
            break;
          }
        if (inside) candidates.push_back(x);
      }
    }
  }
  // A corner shared by more than three planes comes out of several triples, such as the apex of a
  // four-sided pyramid. The limit is a squared length, so points less than 1e-5 apart merge into
  // the first one found.
  for (const V3& c : candidates) {
    bool dup = false;
    for (const V3& r : result)
      if (Len2(Sub(c, r)) < 1e-10) {
        dup = true;
        break;
      }
    if (!dup) result.push_back(c);
  }
  return result;
}

// The plane count and normals are checked before the costly triple search, then the vertices must
// span a line, a plane and finally a volume. out may be null and is written only on success.
PolyhedronValidation ComputePolyhedronVertices(const std::vector<Plane>& planes, std::vector<V3>* out)
{
  if (planes.size() < 4) return Fail("Too few planes (need at least 4)");
  if (planes.size() > kMaxPolyhedronPlanes) return Fail("Too many planes (at most 128)");
  for (const Plane& p : planes)
    if (std::sqrt(Len2(Normal(p))) < 1e-9) return Fail("Plane with zero-length normal");
  std::vector<V3> v = IntersectPlaneTriples(planes, 1e-6);
  const size_t n = v.size();
  if (n < 4) return Fail("No intersection volume (fewer than 4 vertices)");
  if (n > 4096) return Fail("Too many vertices (likely bad plane set or unbounded hull)");
  V3 lo = v[0], hi = v[0];
  for (const V3& p : v)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  const V3 ext = Sub(hi, lo);
  // This sees flatness along a coordinate axis only. A flat set lying at a slant has extent on all
  // three axes and is caught by the height test further down.
  if (ext.x < 1e-8 || ext.y < 1e-8 || ext.z < 1e-8) return Fail("Polyhedron is flat in at least one dimension");
  if (ext.x > 50.0 || ext.y > 50.0 || ext.z > 50.0) return Fail("Polyhedron is too large");
  if (Len2(ext) < 1e-8) return Fail("Polyhedron too small (almost a point)");

  // Finds the vertex farthest from v[0]; the two fix the base line for the next test. f stays 0
  // only when no vertex differs from v[0].
  const V3 p0 = v[0];
  size_t f = 0;
  double best = 0;
  for (size_t i = 1; i < n; ++i) {
    const double d = Len2(Sub(v[i], p0));
    if (d > best) {
      best = d;
      f = i;
    }
  }
  if (f == 0 || best < 1e-12) return Fail("Vertices collapse to a point");

  const V3 u = Sub(v[f], p0);
  const double L = Len2(u);
  size_t g = 0;
  best = 0;
  // Finds the vertex farthest from the base line by projecting onto it. With p0 at the origin, u =
  // (2, 0, 0) and a vertex (1, 3, 0), t is 2 / 4 = 0.5, the nearest point is (1, 0, 0) and dist is
  // 9, a squared length.
  for (size_t i = 1; i < n; ++i) {
    if (i == f) continue;
    const V3 d = Sub(v[i], p0);
    const double t = L > 0 ? Dot(u, d) / L : 0.0;
    const double dist = Len2(Sub(v[i], Add(p0, Mul(u, t))));
    if (dist > best) {
      best = dist;
      g = i;
    }
  }
  if (g == 0 || best < 1e-12) return Fail("Vertices lie on a single line");

  V3 N = Cross(u, Sub(v[g], p0));
  const double nl = std::sqrt(Len2(N));
  if (nl < 1e-12) return Fail("Triangle degeneracy (unexpected, but treat as invalid)");
  N = Mul(N, 1.0 / nl);
  best = 0;
  bool any = false;
  // Measures the height of the remaining vertices over the triangle p0, f, g. N has unit length,
  // so d is a real distance.
  for (size_t i = 1; i < n; ++i) {
    if (i == f || i == g) continue;
    const double d = std::fabs(Dot(Sub(v[i], p0), N));
    if (d > best) {
      best = d;
      any = true;
    }
  }
  if (!any || best < 1e-8) return Fail("Vertices lie on a single plane (no volume)");
  for (const V3& p : v)
    if (std::fabs(p.x) > 1e6 || std::fabs(p.y) > 1e6 || std::fabs(p.z) > 1e6)
      return Fail("Vertices too far away (likely unbounded or bad planes)");
  if (out) *out = std::move(v);
  return {true, "OK"};
}

// Builds each face by laying a large square on its plane and clipping it against the other planes.
// The callback gets a working buffer that the next plane overwrites, so it must copy points it
// wants to keep. Clipping can leave one or two points, and those are passed on too.
void PolyhedronShape::ForEachFace(const std::function<void(const std::vector<V3>&)>& face) const
{
  std::vector<V3> a, b;
  a.reserve(30);
  b.reserve(30);
  for (size_t i = 0; i < sides.size(); ++i) {
    const Plane& pl = sides[i];
    const double na[3] = {pl.x, pl.y, pl.z};
    int k;
    // Picks the axis where the normal is largest, so the division by na[k] below uses the biggest
    // component. Normal (0.1, 0.9, 0.3) selects k = 1.
    if (std::fabs(pl.x) > std::fabs(pl.y)) k = std::fabs(pl.x) > std::fabs(pl.z) ? 0 : 2;
    else k = std::fabs(pl.z) >= std::fabs(pl.y) ? 2 : 1;
    V3 U, V;
    if (k == 0) {
      U = {0, 0, 1};
      V = {0, 1, 0};
    } else if (k == 1) {
      U = {1, 0, 0};
      V = {0, 0, 1};
    } else {
      U = {-1, 0, 0};
      V = {0, 1, 0};
    }
    // U x V points against the normal for each axis choice; the flip keeps that true for negative
    // components. Corners therefore run clockwise seen from the outer side.
    if (na[k] < 0) U = Mul(U, -1);
    // Half the side of the starting square. An open plane set still gives finite faces, cut off at
    // this distance.
    const double h = 8192.0;
    a.clear();
    static constexpr double kCorner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& sq : kCorner) {
      V3 c = Add(Mul(U, sq[0] * h), Mul(V, sq[1] * h));
      // Cleared first so that Eval returns only the other terms; the next line then solves the
      // plane equation for this axis. Plane {0, 0, 1, -5} gives c.z = 5.
      c[k] = 0;
      c[k] = -(Eval(pl, c)) / na[k];
      a.push_back(c);
    }
    for (size_t j = 0; j < sides.size(); ++j) {
      if (j == i || a.size() <= 2) continue;
      const Plane& cp = sides[j];
      const V3 nj = Normal(cp);
      b.clear();
      for (size_t e = 0; e < a.size(); ++e) {
        const V3& p = a[e];
        const V3& q = a[(e + 1) % a.size()];
        // Points exactly on the cutting plane count as inside, so a face keeps an edge that it
        // shares with its neighbour.
        const bool pin = Eval(cp, p) <= 0, qin = Eval(cp, q) <= 0;
        if (pin) b.push_back(p);
        if (pin != qin) {
          const V3 dir = Sub(q, p);
          const double den = Dot(nj, dir);
          if (std::fabs(den) < 1e-20) {
            b.push_back(p);
          } else {
            // Position of the crossing along the edge. For plane x = 1 and an edge from x = 0 to x
            // = 4, t is 0.25. A t outside 0 to 1 falls back to the edge start.
            const double t = -(Dot(nj, p) + cp.w) / den;
            b.push_back(t < 0 || t > 1 ? p : Add(p, Mul(dir, t)));
          }
        }
      }
      std::swap(a, b);
    }
    if (!a.empty()) face(a);
  }
}

// Grows a box over the points of the clipped faces, without running the validation. When no face
// yields a point, the default box is returned.
Box3<int> PolyhedronShape::ComputeAabb(float scale) const
{
  Box3<int> box;
  // The face walk is quadratic in the planes; sets too large to validate get no bounds.
  if (sides.size() > kMaxPolyhedronPlanes) return box;
  V3 lo{1e150, 1e150, 1e150}, hi{-1e150, -1e150, -1e150};
  bool any = false;
  ForEachFace([&](const std::vector<V3>& f) {
    for (const V3& p : f)
      for (int a = 0; a < 3; ++a) {
        any = true;
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
  });
  if (!any) return box;
  // Scaling is done in double before the conversion to int. A negative scale would swap min and
  // max.
  for (int a = 0; a < 3; ++a) {
    box.min[a] = SaturateToInt(double(scale) * lo[a]);
    box.max[a] = SaturateToInt(double(scale) * hi[a]);
  }
  return box;
}

// Points move as scale * R * x + p, so the normal only rotates and w becomes scale * w - p . n.
// Plane x = 2 with scale 3, no rotation and p = (10, 0, 0) gets w = -6 - 10 = -16, which is x =
// 16. The matrix is a pure rotation only for a unit quaternion.
PolyhedronShape PolyhedronShape::Transform(const TVector3<float>& p, const TQuaternion<float>& r, float scale) const
{
  const double x = r.x, y = r.y, z = r.z, w = r.w;
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  const V3 P{p.x, p.y, p.z};
  PolyhedronShape out;
  out.sides.reserve(sides.size());
  for (const Plane& pl : sides) {
    const V3 n{R[0][0] * pl.x + R[0][1] * pl.y + R[0][2] * pl.z, R[1][0] * pl.x + R[1][1] * pl.y + R[1][2] * pl.z,
               R[2][0] * pl.x + R[2][1] * pl.y + R[2][2] * pl.z};
    out.sides.push_back(Plane{n.x, n.y, n.z, double(scale) * pl.w - Dot(P, n)});
  }
  return out;
}

// Points are row vectors multiplied by m, so a plane is multiplied by the inverse from the other
// side. Moving by 10 along x turns {1, 0, 0, -2} into {1, 0, 0, -12}. Normals are not rescaled
// afterwards, so a scaling matrix changes their length.
void PolyhedronShape::ApplyTransform(const TMatrix4<float>& m)
{
  const TMatrix4<float> inv = m.GetInverted();
  for (Plane& pl : sides) {
    const double p[4] = {pl.x, pl.y, pl.z, pl.w};
    double q[4];
    for (int i = 0; i < 4; ++i) {
      q[i] = 0;
      for (int j = 0; j < 4; ++j) q[i] += double(inv(i, j)) * p[j];
    }
    pl = Plane{q[0], q[1], q[2], q[3]};
  }
}

} // namespace ke::scene
