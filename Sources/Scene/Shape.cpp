// Shape values: constructors, bounds, transforms and text forms.
#include "Scene/Shape.h"

#include <cmath>
#include <ostream>
#include <stdexcept>

namespace ke::scene {

namespace {

// (x, y, z, 1) times m.
TVector3<float> TransformPoint(const TMatrix4<float>& m, const TVector3<float>& p)
{
  // Row 3 is the translation and the fourth column is not read, so m has to be affine. With a 3x3
  // part that doubles and a row 3 of (10, 0, 0), the point (1, 2, 3) becomes (12, 4, 6).
  return {p.x * m(0, 0) + p.y * m(1, 0) + p.z * m(2, 0) + m(3, 0),
          p.x * m(0, 1) + p.y * m(1, 1) + p.z * m(2, 1) + m(3, 1),
          p.x * m(0, 2) + p.y * m(1, 2) + p.z * m(2, 2) + m(3, 2)};
}

// The length of row 0, which is where m sends the x axis: (0, 3, 4) gives 5. It stands for all
// three axes, so it describes m fully only when the scale is uniform, and a mirroring does not
// show in it.
float ScaleOf(const TMatrix4<float>& m)
{
  return std::sqrt(m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(0, 2) * m(0, 2));
}

// The product stays in float, as the bounds have always been computed; only the
// conversion saturates.
int32_t Units(float scale, float v) { return SaturateToInt(double(scale * v)); }

// Each component is cut toward zero on its own: at scale 100, 0.257 becomes 25 and -0.257 becomes
// -25.
TVector3<int> Units(float scale, const TVector3<float>& v)
{
  return {Units(scale, v.x), Units(scale, v.y), Units(scale, v.z)};
}

// [c - r, c + r] per axis, in 64-bit so the sum cannot wrap, then saturated again.
void GrowSphere(Box3<int>& box, const TVector3<int>& c, int32_t r)
{
  TVector3<int> lo, hi;
  for (int i = 0; i < 3; ++i) {
    // With c at 2147483640 and r at 10, the upper end is 2147483650 in 64-bit and is stored as
    // 2147483647.
    lo[i] = SaturateToInt(double(int64_t(c[i]) - r));
    hi[i] = SaturateToInt(double(int64_t(c[i]) + r));
  }
  box.Grow(lo);
  box.Grow(hi);
}

// The quaternion of a pure rotation matrix (rows as stored), trace method.
TQuaternion<float> QuatFromRotation(const float (&m)[3][3])
{
  // For a unit quaternion these four are 4w²-1, 4x²-1, 4y²-1 and 4z²-1. The squares sum to 1, so
  // the largest component is at least 0.5 and dividing by f, then at least 2, is stable; a fixed
  // choice of w would divide by zero at a half turn.
  const float t = m[0][0] + m[1][1] + m[2][2];
  const float cx = m[0][0] - m[1][1] - m[2][2];
  const float cy = m[1][1] - m[0][0] - m[2][2];
  const float cz = m[2][2] - m[0][0] - m[1][1];
  TQuaternion<float> q;
  // Ties go to w. A quarter turn taking x to y has rows (0, 1, 0), (-1, 0, 0), (0, 0, 1): t and cz
  // are both 1, w is 0.7071 and z is 2 / 2.828, again 0.7071.
  if (t >= cx && t >= cy && t >= cz) {
    q.w = 0.5f * std::sqrt(t + 1.0f);
    const float f = 4.0f * q.w;
    q.x = (m[1][2] - m[2][1]) / f;
    q.y = (m[2][0] - m[0][2]) / f;
    q.z = (m[0][1] - m[1][0]) / f;
  } else if (cx >= cy && cx >= cz) {
    // A half turn about x has the diagonal 1, -1, -1, so cx is 3 and x is 1, while w comes out as
    // 0.
    q.x = 0.5f * std::sqrt(cx + 1.0f);
    const float f = 4.0f * q.x;
    q.w = (m[1][2] - m[2][1]) / f;
    q.y = (m[1][0] + m[0][1]) / f;
    q.z = (m[2][0] + m[0][2]) / f;
  } else if (cy >= cz) {
    q.y = 0.5f * std::sqrt(cy + 1.0f);
    const float f = 4.0f * q.y;
    q.w = (m[2][0] - m[0][2]) / f;
    q.x = (m[1][0] + m[0][1]) / f;
    q.z = (m[2][1] + m[1][2]) / f;
  } else {
    q.z = 0.5f * std::sqrt(cz + 1.0f);
    const float f = 4.0f * q.z;
    q.w = (m[0][1] - m[1][0]) / f;
    q.x = (m[2][0] + m[0][2]) / f;
    q.y = (m[2][1] + m[1][2]) / f;
  }
  return q;
}

// The product a * b turns by b first and by a second, so swapping the arguments changes the
// result.
TQuaternion<float> Hamilton(const TQuaternion<float>& a, const TQuaternion<float>& b)
{
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

void PrintQuat(std::ostream& out, const TQuaternion<float>& q)
{
  // Written with w first, although the components are stored and initialised in the order x, y, z,
  // w.
  out << "{ " << q.w << ", [" << q.x << ", " << q.y << ", " << q.z << "] }";
}

} // namespace

int32_t SaturateToInt(double v)
{
  // Only NaN differs from itself. It has to be caught here, as it would fail both range tests
  // below and reach the cast.
  if (!(v == v)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to int is
  // undefined. Values inside the range are cut toward zero: -1.9 gives -1.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

void PrintVec3(std::ostream& out, const TVector3<float>& v)
{
  out << "[" << v.x << ", " << v.y << ", " << v.z << "]";
}

std::ostream& operator<<(std::ostream& out, const Shape& shape)
{
  shape.Print(out);
  return out;
}

void CheckShapeArgs(std::initializer_list<float> values)
{
  // Rejects NaN only; infinities and negative values pass. Thrown from a constructor body, the
  // error means that no shape object comes into being.
  for (float v : values)
    if (v != v) throw std::runtime_error("Shape: NaN in constructor arguments");
}

Box3<int> Shape::ComputePaddedAabb() const
{
  Box3<int> box = ComputeAabb(kUnitsPerMetre);
  // An empty box is returned untouched, since padding would shift the bounds that mark it as
  // empty.
  if (box.IsEmpty()) return box;
  for (int i = 0; i < 3; ++i) {
    // Pads by 1024 units per side, so 0 to 100 becomes -1024 to 1124. The sum is done in double
    // and saturated, so bounds near the int limits do not wrap.
    box.min[i] = SaturateToInt(double(box.min[i]) - 1024.0);
    box.max[i] = SaturateToInt(double(box.max[i]) + 1024.0);
  }
  return box;
}

// --- Box ----------------------------------------------------------------------------

BoxShape::BoxShape(const TVector3<float>& p) : pos(p) { CheckShapeArgs({p.x, p.y, p.z}); }

BoxShape::BoxShape(const TVector3<float>& p, const TVector3<float>& s) : pos(p), size(s)
{
  CheckShapeArgs({p.x, p.y, p.z, s.x, s.y, s.z});
}

BoxShape::BoxShape(const TVector3<float>& p, const TQuaternion<float>& r, const TVector3<float>& s)
    : pos(p), size(s), rot(r)
{
  CheckShapeArgs({p.x, p.y, p.z, r.x, r.y, r.z, r.w, s.x, s.y, s.z});
}

Box3<int> BoxShape::ComputeAabb(float scale) const
{
  const TVector3<int> c = Units(scale, pos);
  // size is the full edge length, so it is halved after conversion to units.
  const TVector3<int> full = Units(scale, size);
  const TVector3<int> h{full.x / 2, full.y / 2, full.z / 2};
  Box3<int> box;
  // An exact test for no rotation. This path stays in integers, while the corner path below goes
  // through float, which cannot hold every integer above 2^24.
  if (rot.x == 0 && rot.y == 0 && rot.z == 0 && rot.w == 1) {
    for (int i = 0; i < 3; ++i) {
      box.min[i] = SaturateToInt(double(int64_t(c[i]) - h[i]));
      box.max[i] = SaturateToInt(double(int64_t(c[i]) + h[i]));
    }
    return box;
  }
  const float x = rot.x, y = rot.y, z = rot.z, w = rot.w;
  // The matrix for column vectors, used below as r times v; the formula needs rot to be of unit
  // length.
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                         {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                         {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  // The bits of i pick the signs of a corner: i = 5 is +x, -y, +z. All eight are needed, as after
  // a turn each of them can be an extreme.
  for (int i = 0; i < 8; ++i) {
    const float v[3] = {float((i & 1) ? h.x : -h.x), float((i & 2) ? h.y : -h.y), float((i >= 4) ? h.z : -h.z)};
    TVector3<int> p;
    for (int k = 0; k < 3; ++k)
      p[k] = SaturateToInt(double(int64_t(c[k]) + SaturateToInt(r[k][0] * v[0] + r[k][1] * v[1] + r[k][2] * v[2])));
    box.Grow(p);
  }
  return box;
}

void BoxShape::ApplyTransform(const TMatrix4<float>& m)
{
  pos = TransformPoint(m, pos);
  // The size takes the single factor and not the matrix, because it is measured along the box's
  // own axes.
  const float s = ScaleOf(m);
  size = {size.x * s, size.y * s, size.z * s};
  // The turn alone: the trace method assumes an orthonormal 3x3.
  const float inv = s > 0 ? 1.0f / s : 1.0f;
  float r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m(i, j) * inv;
  // rot goes second so that the box's existing turn comes first and the turn of m after it.
  TQuaternion<float> q = Hamilton(QuatFromRotation(r), rot);
  // Rounding moves the product away from unit length a little on each transform; dividing by the
  // length keeps repeated calls from adding that up. A zero length leaves q as it is.
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (len > 0) q = {q.x / len, q.y / len, q.z / len, q.w / len};
  rot = q;
}

void BoxShape::Print(std::ostream& out) const
{
  out << "Box(pos=";
  PrintVec3(out, pos);
  out << ", size=";
  PrintVec3(out, size);
  out << ", rot=";
  PrintQuat(out, rot);
  out << ")";
}

// --- Sphere -------------------------------------------------------------------------

SphereShape::SphereShape(const TVector3<float>& p) : pos(p) { CheckShapeArgs({p.x, p.y, p.z}); }

SphereShape::SphereShape(const TVector3<float>& p, float r) : pos(p), radius(r) { CheckShapeArgs({p.x, p.y, p.z, r}); }

Box3<int> SphereShape::ComputeAabb(float scale) const
{
  Box3<int> box;
  // At scale 100, a centre x of 1 and a radius of 0.5 span 50 to 150 on that axis.
  GrowSphere(box, Units(scale, pos), Units(scale, radius));
  return box;
}

void SphereShape::ApplyTransform(const TMatrix4<float>& m)
{
  pos = TransformPoint(m, pos);
  radius *= ScaleOf(m);
}

void SphereShape::Print(std::ostream& out) const
{
  out << "Sphere(pos=";
  PrintVec3(out, pos);
  out << ", radius=" << radius << ")";
}

// --- Capsule and cylinder -----------------------------------------------------------

TwoEndShape::TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2) : pos1(p1), pos2(p2)
{
  CheckShapeArgs({p1.x, p1.y, p1.z, p2.x, p2.y, p2.z});
}

TwoEndShape::TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2, float r)
    : pos1(p1), radius1(r), pos2(p2)
{
  CheckShapeArgs({p1.x, p1.y, p1.z, p2.x, p2.y, p2.z, r});
}

TwoEndShape::TwoEndShape(const TVector3<float>& p1, const TVector3<float>& p2, float r1, float r2)
    : pos1(p1), radius1(r1), pos2(p2), radius2(r2)
{
  CheckShapeArgs({p1.x, p1.y, p1.z, p2.x, p2.y, p2.z, r1, r2});
}

// Joins the boxes of a sphere at each end, which also covers everything stretched between them.
// For a cylinder it can be larger than the shape, since its flat end discs lie inside those
// spheres.
Box3<int> TwoEndShape::ComputeAabb(float scale) const
{
  Box3<int> box;
  GrowSphere(box, Units(scale, pos1), Units(scale, radius1));
  GrowSphere(box, Units(scale, pos2), Units(scale, GetRadius2()));
  return box;
}

void TwoEndShape::ApplyTransform(const TMatrix4<float>& m)
{
  pos1 = TransformPoint(m, pos1);
  pos2 = TransformPoint(m, pos2);
  const float s = ScaleOf(m);
  radius1 *= s;
  // An unset second radius stays unset, so scaling does not turn it into a stored value.
  if (radius2) *radius2 *= s;
}

void CapsuleShape::Print(std::ostream& out) const
{
  out << "Capsule(pos1=";
  PrintVec3(out, pos1);
  out << ", pos2=";
  PrintVec3(out, pos2);
  out << ", radius1=" << radius1 << ", radius2=" << GetRadius2() << ", useShellPositions=" << (useShellPositions ? 1 : 0)
      << ")";
}

void CylinderShape::Print(std::ostream& out) const
{
  out << "Cylinder(pos1=";
  PrintVec3(out, pos1);
  out << ", pos2=";
  PrintVec3(out, pos2);
  out << ", radius1=" << radius1 << ", radius2=" << GetRadius2() << ")";
}

// --- Polygon ------------------------------------------------------------------------

Box3<int> PolygonShape::ComputeAabb(float scale) const
{
  Box3<int> box;
  for (const auto& p : points) box.Grow(Units(scale, p));
  // A margin for flat polygons, which would otherwise have no thickness along an axis they are
  // perpendicular to. At scale 8192 it is 512 units; below scale 16 it is cut to 0.
  const int32_t m = Units(scale, 0.0625f);
  for (int i = 0; i < 3; ++i) {
    box.min[i] = SaturateToInt(double(box.min[i]) - m);
    box.max[i] = SaturateToInt(double(box.max[i]) + m);
  }
  return box;
}

void PolygonShape::ApplyTransform(const TMatrix4<float>& m)
{
  for (auto& p : points) p = TransformPoint(m, p);
}

void PolygonShape::Print(std::ostream& out) const
{
  out << "Polygon([ ";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) out << ", ";
    PrintVec3(out, points[i]);
  }
  out << " ])";
}

// --- Polyhedron (text; the plane algorithms live beside) ----------------------------

void PolyhedronShape::Print(std::ostream& out) const
{
  out << "Polyhedron([ ";
  for (size_t i = 0; i < sides.size(); ++i) {
    if (i) out << ", ";
    const Plane& p = sides[i];
    // The four plane values in stored order, with w last, unlike the quaternion text.
    out << "[" << p.x << ", " << p.y << ", " << p.z << ", " << p.w << "]";
  }
  out << " ])";
}

} // namespace ke::scene
