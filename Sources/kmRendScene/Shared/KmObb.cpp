/*
 * Overlap tests, distances and conversions for oriented boxes, capsules and integer boxes. An
 * oriented box is stored as a corner, three axes and the full size along each, so its centre is
 * derived whenever a test needs it. A capsule is a segment from its origin along a direction,
 * taken as unit length, plus a radius. Tests against integer boxes use the box's bounding sphere,
 * while those against oriented boxes work in the box's own axes. Matrices act on row vectors, with
 * the translation in the fourth row.
 */
#include "KmObb.h"

#include <algorithm>
#include <climits>
#include <cmath>

uint64_t KmCapsule::sTestCount = 0;
// The axis point found by the latest OverlapsAabbSphere call; each such call overwrites it,
// whether or not it reports an overlap.
float KmCapsule::sLastPoint[3] = {0, 0, 0};

namespace {

float Dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Start(const KmCapsule& c, float out[3]) { out[0] = c.origin.x, out[1] = c.origin.y, out[2] = c.origin.z; }
void Dir(const KmCapsule& c, float out[3]) { out[0] = c.dir.x, out[1] = c.dir.y, out[2] = c.dir.z; }

// Row-vector point mapping through a 4x4 matrix.
void Map(const TMatrix4<float>& m, const float p[3], float out[3])
{
  // The fourth column is not read and nothing is divided by w, so this suits affine matrices only.
  for (int i = 0; i < 3; ++i) out[i] = p[0] * m(0, i) + p[1] * m(1, i) + p[2] * m(2, i) + m(3, i);
}

// Converting a NaN or an out-of-range double to int is undefined in C++, so NaN becomes 0 and
// large values stop at the limits: 3e9 gives INT_MAX.
int32_t TruncI32(double v)
{
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return int32_t(v);
}

// The integer box's bounding sphere: centre (min + max) / 2 (integer
// division), radius half the diagonal.
void AabbSphere(const KmAabbI& b, float c[3], float& r)
{
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    // The sum is made in 64 bits because two large 32-bit coordinates can overflow. A box from 1
    // to 4 gets centre 2.
    c[i] = float((int64_t(b.min[i]) + int64_t(b.max[i])) / 2);
    const float e = float(int64_t(b.max[i]) - int64_t(b.min[i]));
    d2 += e * e;
  }
  r = 0.5f * std::sqrt(d2);
}

// The capsule's axis point nearest to p.
void NearestOnAxis(const KmCapsule& c, const float p[3], float q[3])
{
  const TVector3<float> a = c.origin;
  const TVector3<float> b(c.origin.x + c.dir.x * c.length, c.origin.y + c.dir.y * c.length,
                          c.origin.z + c.dir.z * c.length);
  TVector3<float> out;
  KmClosestPointOnSegment(out, a, b, TVector3<float>(p[0], p[1], p[2]));
  q[0] = out.x, q[1] = out.y, q[2] = out.z;
}

} // namespace

// ---- KmObb

KmObb::KmObb() : origin{0, 0, 0}, axis{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, size{0, 0, 0} {}

// Reads the axes as three consecutive rows and stores them unchanged. The distance and overlap
// methods expect them to be perpendicular and of unit length, so the caller must see to that.
KmObb KmObb::Make(const float o[3], const float axes[9], const float s[3])
{
  KmObb r;
  for (int i = 0; i < 3; ++i) {
    r.origin[i] = o[i];
    r.size[i] = s[i];
    for (int j = 0; j < 3; ++j) r.axis[i][j] = axes[3 * i + j];
  }
  return r;
}

// Maps the box's minimum corner to get the origin and measures each mapped edge to get the sizes,
// so scaling ends up in the sizes: an edge of 10 under a scale of 2 gives 20. The axes come from
// the matrix rows, orthonormalised together, whereas CDBoxFromMatrix normalises each row alone and
// so keeps any shear.
KmObb KmObb::FromTransformedAabb(const KmAabbI& box, const TMatrix4<float>& m)
{
  KmObb r;
  const float lo[3] = {float(box.min[0]), float(box.min[1]), float(box.min[2])};
  Map(m, lo, r.origin);
  for (int a = 0; a < 3; ++a) {
    float p[3] = {lo[0], lo[1], lo[2]}, q[3];
    p[a] = float(box.max[a]);
    Map(m, p, q);
    const float d[3] = {q[0] - r.origin[0], q[1] - r.origin[1], q[2] - r.origin[2]};
    r.size[a] = std::sqrt(Dot(d, d));
  }
  TMatrix3<float> rot(TVector3<float>(m(0, 0), m(0, 1), m(0, 2)), TVector3<float>(m(1, 0), m(1, 1), m(1, 2)),
                      TVector3<float>(m(2, 0), m(2, 1), m(2, 2)));
  KmMat3Orthonormalize(rot, 1);
  for (int a = 0; a < 3; ++a)
    for (int j = 0; j < 3; ++j) r.axis[a][j] = rot.row[a][j];
  return r;
}

void KmObb::Centre(float out[3]) const
{
  for (int i = 0; i < 3; ++i)
    out[i] = origin[i] + 0.5f * size[0] * axis[0][i] + 0.5f * size[1] * axis[1][i] + 0.5f * size[2] * axis[2][i];
}

void KmObb::Edge(int32_t a, float out[3]) const
{
  for (int i = 0; i < 3; ++i) out[i] = axis[a][i] * size[a];
}

void KmObb::BoundingSphere(const KmObb& box, float centre[3], float& radius)
{
  box.Centre(centre);
  radius = 0.5f * std::sqrt(Dot(box.size, box.size));
}

// Bit a of the octant selects the upper half along axis a. Since the origin is a corner, only
// upper halves move it: octant 5 moves it along axes 0 and 2.
KmObb KmObb::Child(const KmObb& box, int32_t octant)
{
  KmObb r = box;
  for (int a = 0; a < 3; ++a) {
    const float half = box.size[a] * 0.5f;
    r.size[a] = half;
    if ((octant >> a) & 1)
      for (int i = 0; i < 3; ++i) r.origin[i] += half * box.axis[a][i];
  }
  return r;
}

// Resizes about the centre. For size 10 and factor 1.5 the origin moves back by 2.5 and the size
// becomes 15, which leaves the centre where it was.
KmObb KmObb::Scale(const KmObb& box, const float f[3])
{
  KmObb r = box;
  for (int a = 0; a < 3; ++a) {
    const float shift = (f[a] - 1.0f) * box.size[a] * 0.5f;
    for (int i = 0; i < 3; ++i) r.origin[i] -= shift * box.axis[a][i];
    r.size[a] = box.size[a] * f[a];
  }
  return r;
}

// Bits 0 give the origin corner and bits 7 the one diagonally opposite.
void KmObb::Corner(const KmObb& box, int32_t bits, float out[3])
{
  for (int i = 0; i < 3; ++i) {
    out[i] = box.origin[i];
    for (int a = 0; a < 3; ++a)
      if ((bits >> a) & 1) out[i] += box.size[a] * box.axis[a][i];
  }
}

// Signed distance: outside the box it is the straight distance to the surface, and inside it is
// minus the depth to the nearest face. In a cube of size 10 the centre gives -5; a point 3 beyond
// one face and 4 beyond a neighbouring one gives 5.
float KmObb::DistanceToPoint(const KmObb& box, const float p[3])
{
  float c[3];
  box.Centre(c);
  const float d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
  float e[3], largest = -3.4e38f;
  for (int a = 0; a < 3; ++a) {
    e[a] = std::fabs(Dot(d, box.axis[a])) - box.size[a] * 0.5f;
    largest = std::max(largest, e[a]);
  }
  if (largest <= 0.0f) return largest;
  float s = 0;
  // Axes on which the point lies within the box are negative here and must not add to the
  // distance.
  for (float v : e)
    if (v > 0.0f) s += v * v;
  return std::sqrt(s);
}

float KmObb::FarCornerDistance(const KmObb& box, const float p[3])
{
  float c[3];
  box.Centre(c);
  const float d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
  int32_t bits = 0;
  for (int a = 0; a < 3; ++a)
    if (Dot(d, box.axis[a]) < 0.0f) bits |= 1 << a;
  float k[3];
  Corner(box, bits, k);
  const float v[3] = {k[0] - p[0], k[1] - p[1], k[2] - p[2]};
  return std::sqrt(Dot(v, v));
}

// One point stands for the whole capsule: the axis point nearest to the box's centre. The radius
// is not subtracted, so callers have to allow for it themselves.
float KmObb::CapsuleDistance(const KmObb& box, const KmCapsule& capsule)
{
  float c[3], q[3];
  box.Centre(c);
  NearestOnAxis(capsule, c, q);
  return DistanceToPoint(box, q);
}

float KmObb::CapsuleFarCornerDistance(const KmObb& box, const KmCapsule& capsule)
{
  float c[3], q[3];
  box.Centre(c);
  NearestOnAxis(capsule, c, q);
  return FarCornerDistance(box, q);
}

// Separating-axis test between a segment and the box, with each half size widened by margin. It
// tries the three box axes, then their cross products with the segment, and one separating axis is
// enough to reject. Mere contact counts as overlap.
bool KmObb::OverlapsSegment(const KmCapsule& s, const KmObb& box, float margin)
{
  float c[3], p[3], u[3];
  box.Centre(c);
  Start(s, p);
  Dir(s, u);
  const float d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
  const float h = s.length * 0.5f;
  float e[3], w[3], m[3];
  for (int a = 0; a < 3; ++a) {
    e[a] = box.size[a] * 0.5f + margin;
    w[a] = Dot(box.axis[a], u) * h;
    // The offset d starts at the segment's first point, so adding the half extent w moves it to
    // the midpoint.
    m[a] = Dot(box.axis[a], d) + w[a];
    if (std::fabs(m[a]) > std::fabs(w[a]) + e[a]) return false;
  }
  // Both sides carry the half length through w. For a segment of zero length they are all 0,
  // nothing is rejected here, and the first three checks alone decide.
  if (std::fabs(m[1] * w[2] - m[2] * w[1]) > std::fabs(w[1]) * e[2] + std::fabs(w[2]) * e[1]) return false;
  if (std::fabs(m[0] * w[2] - m[2] * w[0]) > std::fabs(w[0]) * e[2] + std::fabs(w[2]) * e[0]) return false;
  if (std::fabs(m[0] * w[1] - m[1] * w[0]) > std::fabs(w[0]) * e[1] + std::fabs(w[1]) * e[0]) return false;
  return true;
}

bool KmObb::OverlapsCapsule(const KmCapsule& capsule, const KmObb& box)
{
  KmObb grown = box;
  const float r = capsule.radius;
  // Moving the corner back by r and adding 2r to each size grows the box evenly on all sides. Its
  // corners stay square, so close to an edge or corner the test leans towards overlap: 0.9 away on
  // all three axes is a distance of 1.56, yet it passes with radius 1.
  for (int i = 0; i < 3; ++i) grown.origin[i] -= r * (box.axis[0][i] + box.axis[1][i] + box.axis[2][i]);
  for (float& s : grown.size) s += 2.0f * r;
  return OverlapsSegment(capsule, grown, 0.0f);
}

// The input is a fraction of the box's size along each axis: (0, 0, 0) is the origin corner, (0.5,
// 0.5, 0.5) the centre and (1, 1, 1) the far corner.
void KmMat34::TransformPoint(const KmObb& box, const float u[3], float out[3])
{
  for (int i = 0; i < 3; ++i)
    out[i] = box.origin[i] + u[0] * box.size[0] * box.axis[0][i] + u[1] * box.size[1] * box.axis[1][i] +
             u[2] * box.size[2] * box.axis[2][i];
}

KmObb CDBoxFromMatrix(const KmAabbI& box, const TMatrix4<float>& m)
{
  KmObb r;
  const float lo[3] = {float(box.min[0]), float(box.min[1]), float(box.min[2])};
  Map(m, lo, r.origin);
  for (int a = 0; a < 3; ++a) {
    float p[3] = {lo[0], lo[1], lo[2]}, q[3];
    p[a] = float(box.max[a]);
    Map(m, p, q);
    const float d[3] = {q[0] - r.origin[0], q[1] - r.origin[1], q[2] - r.origin[2]};
    r.size[a] = std::sqrt(Dot(d, d));
    const float row[3] = {m(a, 0), m(a, 1), m(a, 2)};
    const float len = std::sqrt(Dot(row, row));
    // A zero row has no direction, so the matching unit axis stands in for it and avoids a
    // division by zero.
    for (int i = 0; i < 3; ++i) r.axis[a][i] = len > 0.0f ? row[i] / len : (a == i ? 1.0f : 0.0f);
  }
  return r;
}

KmObb CDBoxFromAxes(const float corner[3], const float axes[3][3], const float size[3])
{
  KmObb r;
  for (int i = 0; i < 3; ++i) {
    r.origin[i] = corner[i];
    r.size[i] = size[i];
    for (int j = 0; j < 3; ++j) r.axis[i][j] = axes[i][j];
  }
  return r;
}

// ---- KmCapsule

bool KmCapsule::OverlapsAabbSphere(const KmCapsule& capsule, const KmAabbI& box)
{
  ++sTestCount;
  float c[3], rs, p[3], u[3];
  AabbSphere(box, c, rs);
  Start(capsule, p);
  Dir(capsule, u);
  const float w[3] = {c[0] - p[0], c[1] - p[1], c[2] - p[2]};
  // The clamp keeps the nearest point between the capsule's two ends; without it the axis would
  // act as an endless line.
  const float t = std::clamp(Dot(w, u), 0.0f, capsule.length);
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    sLastPoint[i] = p[i] + t * u[i];
    const float e = sLastPoint[i] - c[i];
    d2 += e * e;
  }
  const float r = rs + capsule.radius;
  // Strict, so a capsule that just touches the sphere does not overlap. The ray version below
  // counts contact as a hit.
  return r * r > d2;
}

bool KmCapsule::RayOverlapsAabbSphere(const KmCapsule& ray, const KmAabbI& box)
{
  float c[3], r, p[3], u[3];
  AabbSphere(box, c, r);
  Start(ray, p);
  Dir(ray, u);
  const float w[3] = {c[0] - p[0], c[1] - p[1], c[2] - p[2]};
  // For a unit direction, the length of this cross product is the sphere centre's distance from
  // the endless line, which allows a cheap early rejection.
  const float x[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  const float r2 = r * r;
  if (Dot(x, x) > r2) return false;
  const float along = Dot(w, u);
  if (along < -r || along > ray.length + r) return false;
  // The early checks are not enough near the ends. With r = 5, a centre 4 past the end and 4 to
  // the side passes both, but its distance to the end is about 5.66. The ray's own radius plays no
  // part.
  const float t = std::clamp(along, 0.0f, ray.length);
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const float e = p[i] + t * u[i] - c[i];
    d2 += e * e;
  }
  return d2 <= r2;
}

// Carries both end points through the inverse matrix and rebuilds direction and length from them.
// The radius shrinks or grows like the length: under a scale of 2, length 10 and radius 1 become 5
// and 0.5. With uneven scaling the factor therefore depends on the capsule's direction.
KmCapsule KmCapsule::ToLocal(const KmCapsule& capsule, const TMatrix4<float>& m)
{
  const TMatrix4<float> inv = m.GetInverted();
  float p[3], e[3], pl[3], el[3];
  Start(capsule, p);
  for (int i = 0; i < 3; ++i) e[i] = p[i] + capsule.length * capsule.dir[i];
  Map(inv, p, pl);
  Map(inv, e, el);
  const float d[3] = {el[0] - pl[0], el[1] - pl[1], el[2] - pl[2]};
  const float len = std::sqrt(Dot(d, d));
  // For a capsule of zero length this floor turns 0 / 0 into 0, so the direction becomes zero and
  // not NaN.
  const float div = std::max(len, 1e-30f);
  KmCapsule r;
  r.origin = {pl[0], pl[1], pl[2]};
  r.dir = {d[0] / div, d[1] / div, d[2] / div};
  r.length = len;
  r.radius = capsule.radius * len / std::max(capsule.length, 1e-30f);
  return r;
}

// ---- integer boxes

bool KmAabbI::OverlapsTransformedSphere(const KmAabbIXf& a, const KmAabbI& b)
{
  float c[3], r;
  AabbSphere(b, c, r);
  int32_t cc[3];
  float longest = 0;
  for (int i = 0; i < 3; ++i) {
    // The transform is nine matrix values in rows followed by the translation at m[9]. It brings
    // the sphere into the space of a.box.
    const double v = double(c[0]) * a.m[i] + double(c[1]) * a.m[3 + i] + double(c[2]) * a.m[6 + i] + a.m[9 + i];
    cc[i] = TruncI32(v);
    const float* row = a.m + 3 * i;
    // The radius is scaled by the longest matrix row, so under uneven scaling along the axes the
    // sphere still covers its mapped shape.
    longest = std::max(longest, std::sqrt(Dot(row, row)));
  }
  const int32_t ri = TruncI32(double(r) * double(longest));
  const float r2 = float(ri) * float(ri);
  float s = 0;
  for (int i = 0; i < 3; ++i) {
    if (cc[i] < a.box.min[i]) {
      const float d = float(int64_t(cc[i]) - int64_t(a.box.min[i]));
      s += d * d;
      // Contact is treated differently on the two sides. With radius 5, a centre 5 below the
      // minimum still overlaps, but one 5 above the maximum does not, because the other branch
      // compares with >=.
      if (s > r2) return false;
    } else if (cc[i] > a.box.max[i]) {
      const float d = float(int64_t(cc[i]) - int64_t(a.box.max[i]));
      if (s + d * d >= r2) return false;
      s += d * d;
    }
  }
  return true;
}

KmAabbI KmAabbI::FromCapsule(const KmCapsule& capsule)
{
  KmAabbI r = Empty();
  float p[3], e[3];
  Start(capsule, p);
  for (int i = 0; i < 3; ++i) e[i] = p[i] + capsule.length * capsule.dir[i];
  // A box around both end spheres also holds everything between them, because a box is convex.
  r.AddSphere(p, capsule.radius);
  r.AddSphere(e, capsule.radius);
  return r;
}

KmAabbI KmAabbI::TransformBox(const KmAabbI& box, const TMatrix4<float>& m)
{
  KmAabbI r = Empty();
  // All eight corners are needed, since a rotation or mirroring can make any of them the extreme
  // one. Bits 0, 1 and 2 of k choose the maximum in x, y and z.
  for (int k = 0; k < 8; ++k) {
    const float p[3] = {float((k & 1) ? box.max[0] : box.min[0]), float((k & 2) ? box.max[1] : box.min[1]),
                        float((k & 4) ? box.max[2] : box.min[2])};
    float q[3];
    Map(m, p, q);
    for (int i = 0; i < 3; ++i) {
      const int32_t v = TruncI32(q[i]);
      r.min[i] = std::min(r.min[i], v);
      r.max[i] = std::max(r.max[i], v);
    }
  }
  return r;
}

KmAabbI KmAabbI::Octant(const KmAabbI& box, int32_t i)
{
  KmAabbI r = box;
  for (int a = 0; a < 3; ++a) {
    // The shift rounds down where a division would round towards zero: -3 to 0 splits at -2, not
    // -1. Both halves share the split value, so 0 to 5 becomes 0 to 2 and 2 to 5 without a gap.
    const int32_t mid = int32_t((int64_t(box.min[a]) + int64_t(box.max[a])) >> 1);
    if ((i >> a) & 1)
      r.min[a] = mid;
    else
      r.max[a] = mid;
  }
  return r;
}

// ---- transform pair

void KmTransformPair::Set(const double p[3], const TMatrix4<float>& m)
{
  for (int i = 0; i < 3; ++i) position[i] = p[i];
  matrix = m;
  // Computed along with the matrix so that the two always match after Set; writing the matrix
  // alone would leave an outdated inverse. The double position is stored as given and is not
  // compared with the matrix's translation.
  inverse = m.GetInverted();
}
