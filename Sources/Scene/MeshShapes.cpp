// Mesh geometry from shapes: boxes, revolved profiles (sphere, cylinder, capsule),
// polygons and convex polyhedra. Indices only for Triangles and Lines.
#include "Scene/Mesh.h"
#include "Scene/Shape.h"
#include "Core/Math/KmQuatMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ke::scene {

namespace {

using V3 = TVector3<float>;
using V2 = TVector2<float>;
using render::PrimitiveTopology;

constexpr float kHalfPi = 1.5707964f;

V3 Sub(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Add(const V3& a, const V3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Mul(const V3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 Normalised(const V3& a)
{
  const float l = std::sqrt(Dot(a, a));
  return l > 0 ? Mul(a, 1.0f / l) : a;
}

V3 Rotate(const TQuaternion<float>& q, const V3& v)
{
  const float qa[4] = {q.x, q.y, q.z, q.w}, va[3] = {v.x, v.y, v.z};
  float r[3];
  KmQuatRotate(r, qa, va);
  return {r[0], r[1], r[2]};
}

// clamp(trunc(12 r), 12, 48); NaN and huge radii land on the ends.
int Segments(float radius)
{
  const int32_t n = SaturateToInt(double(6.0f * radius * 2.0f));
  return std::clamp(n, 12, 48);
}

float Len2D(float x, float y) { return std::sqrt(x * x + y * y); }

struct RoundCone
{
  V3 a, b;
  float ra, rb;
};

// The round cone of a capsule; shell positions are the outer tips, so the ends move in.
RoundCone RoundConeDistance(const CapsuleShape& c)
{
  RoundCone rc{c.pos1, c.pos2, std::fabs(c.radius1), std::fabs(c.GetRadius2())};
  if (c.useShellPositions) {
    const V3 d = Sub(c.pos2, c.pos1);
    const float len = std::sqrt(Dot(d, d));
    rc.ra = std::min(rc.ra, len * 0.5f);
    rc.rb = std::min(rc.rb, len * 0.5f);
    const V3 dir = len > 0 ? Mul(d, 1.0f / len) : V3{0, 0, 0};
    rc.a = Add(c.pos1, Mul(dir, rc.ra));
    rc.b = Sub(c.pos2, Mul(dir, rc.rb));
  }
  return rc;
}

} // namespace

bool MakeAxisFrame(V3& axis, V3& perpendicular)
{
  if (Dot(axis, axis) < 1e-8f) return false;
  axis = Normalised(axis);
  V3 c = Cross(axis, V3{0, 1, 0});
  if (Dot(c, c) < 0.0001f) c = {0, 0, 1};
  perpendicular = Normalised(Cross(c, axis));
  return true;
}

float RoundConeDistance2D(float len, float ra, float rb, const V2& p)
{
  if (len * len < 1e-10f) return Len2D(p.x, p.y) - (ra + rb) * 0.5f;
  const float dA = Len2D(p.x, p.y) - ra;
  const float dB = Len2D(p.x - len, p.y) - rb;
  // One disc inside the other: the larger one is the whole cone.
  if (std::fabs(ra - rb) >= len) return std::min(dA, dB);
  const float h = p.x, r = std::fabs(p.y);
  const float s = (ra - rb) / len;
  const float c = std::sqrt(1.0f - s * s);
  // Along the axis, the tangent line touches disc A at h = ra s and disc B at len + rb s.
  const float k = -s * r + c * h;
  if (k < 0) return dA;
  if (k > c * len) return dB;
  return c * r + s * h - ra;
}

void MeshDataBuilder::AddShapeGeometry(const std::shared_ptr<Shape>& shape, const Colorf& color)
{
  if (!shape) return;
  const std::shared_ptr<Shape> hold = shape;
  switch (hold->GetType()) {
  case BoxShape::kType: AddBox(static_cast<const BoxShape&>(*hold), color); break;
  case SphereShape::kType: AddSphere(static_cast<const SphereShape&>(*hold), color); break;
  case CapsuleShape::kType: AddCapsule(static_cast<const CapsuleShape&>(*hold), color); break;
  case CylinderShape::kType: AddCylinder(static_cast<const CylinderShape&>(*hold), color); break;
  case PolygonShape::kType: AddPolygon(static_cast<const PolygonShape&>(*hold), color); break;
  case PolyhedronShape::kType: AddPolyhedron(static_cast<const PolyhedronShape&>(*hold), color); break;
  default: break;
  }
}

void MeshDataBuilder::AddBox(const BoxShape& box, const Colorf& color)
{
  static constexpr int kFaces[6][4] = {{5, 7, 3, 1}, {1, 3, 2, 0}, {0, 2, 6, 4},
                                       {4, 6, 7, 5}, {6, 2, 3, 7}, {4, 5, 1, 0}};
  static const V3 kNormals[6] = {{1, 0, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, -1, 0}};
  const V3 h = Mul(box.size, 0.5f);
  V3 corners[8];
  for (int k = 0; k < 8; ++k) {
    const V3 local{(k & 1) ? h.x : -h.x, (k & 2) ? h.y : -h.y, (k & 4) ? h.z : -h.z};
    corners[k] = Add(box.pos, Rotate(box.rot, local));
  }
  vertices.reserve(vertices.size() + 24);
  for (int f = 0; f < 6; ++f) {
    const V3 n = Rotate(box.rot, kNormals[f]);
    uint32_t i[4];
    for (int c = 0; c < 4; ++c) i[c] = AddVertex(corners[kFaces[f][c]], V2{0, 0}, color, n);
    if (topology == PrimitiveTopology::Triangles) {
      AddIndex(i[0], i[2], i[1]);
      AddIndex(i[0], i[3], i[2]);
    } else if (topology == PrimitiveTopology::Lines) {
      AddIndex(i[0], i[1]);
      AddIndex(i[1], i[2]);
      AddIndex(i[2], i[3]);
      AddIndex(i[3], i[0]);
    }
  }
}

namespace {

// One column of a revolve: vertex j at origin + (h_j x axis + r_j x radial), normal radial.
// The terms h_j x axis are the same in every segment and come precomputed, and the bounds
// stay in registers; the sums keep the order of the plain form, so both give the same bits.
struct ColumnInput
{
  const float (*axisTerms)[4]; // h_j x axis per point, fourth lane 0
  const float* radii;          // r_j per point
  int count;
};

#if defined(__SSE2__)
// Each vertex as two 16-byte stores and one 4-byte store: (x, y, z, u), then (v, colour,
// normal x, normal y), then normal z.
void WriteColumn(MeshVertex* out, const ColumnInput& in, const V3& origin, const V3& radial,
                 const uint8_t (&colour)[4], float (&lo)[4], float (&hi)[4])
{
  static_assert(offsetof(MeshVertex, uv) == 12 && offsetof(MeshVertex, color) == 20 &&
                offsetof(MeshVertex, normal) == 24);
  const __m128 o = _mm_setr_ps(origin.x, origin.y, origin.z, 0.0f);
  const __m128 rad = _mm_setr_ps(radial.x, radial.y, radial.z, 0.0f);
  // The fourth lane is u: always 0, even when r_j x 0 is not a number.
  const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  // Built from integer bits: colour bytes need not make a float that survives a move.
  int32_t colourBits, nx, ny;
  std::memcpy(&colourBits, colour, 4);
  std::memcpy(&nx, &radial.x, 4);
  std::memcpy(&ny, &radial.y, 4);
  const __m128i tail = _mm_setr_epi32(0, colourBits, nx, ny);
  __m128 l = _mm_loadu_ps(lo), h = _mm_loadu_ps(hi);
  for (int j = 0; j < in.count; ++j, ++out) {
    const __m128 term = _mm_add_ps(_mm_loadu_ps(in.axisTerms[j]), _mm_mul_ps(rad, _mm_set1_ps(in.radii[j])));
    const __m128 pos = _mm_and_ps(_mm_add_ps(o, term), xyz);
    char* v = reinterpret_cast<char*>(out);
    _mm_storeu_ps(reinterpret_cast<float*>(v), pos);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16), tail);
    std::memcpy(v + 32, &radial.z, 4);
    // Operand order as std::min / std::max(bound, pos): a NaN position leaves the bound.
    l = _mm_min_ps(pos, l);
    h = _mm_max_ps(pos, h);
  }
  _mm_storeu_ps(lo, l);
  _mm_storeu_ps(hi, h);
}
#else
void WriteColumn(MeshVertex* out, const ColumnInput& in, const V3& origin, const V3& radial,
                 const uint8_t (&colour)[4], float (&lo)[4], float (&hi)[4])
{
  for (int j = 0; j < in.count; ++j, ++out) {
    const float* a = in.axisTerms[j];
    const float r = in.radii[j];
    const float pos[3] = {origin.x + (a[0] + radial.x * r), origin.y + (a[1] + radial.y * r),
                          origin.z + (a[2] + radial.z * r)};
    for (int k = 0; k < 3; ++k) {
      out->position[k] = pos[k];
      lo[k] = std::min(lo[k], pos[k]);
      hi[k] = std::max(hi[k], pos[k]);
    }
    out->uv[0] = out->uv[1] = 0.0f;
    std::memcpy(out->color, colour, 4);
    out->normal[0] = radial.x;
    out->normal[1] = radial.y;
    out->normal[2] = radial.z;
  }
}
#endif

} // namespace

void MeshDataBuilder::AddRevolvedProfiles(const ProfileSet& set, int n, const V3& origin, const V3& axis,
                                          const V3& perpendicular, const Colorf& color, bool inverted)
{
  const V3 w = Normalised(Cross(axis, perpendicular));
  const float step = 6.2831855f / float(n);
  const bool tri = topology == PrimitiveTopology::Triangles, lines = topology == PrimitiveTopology::Lines;
  const int profiles = std::clamp(set.count, 0, 3);
  // Room for everything up front: a sphere of radius 10 is 4,800 vertices.
  size_t points = 0, spans = 0;
  float axisTerms[3][ProfileSet::kMaxPoints][4];
  float radii[3][ProfileSet::kMaxPoints];
  ColumnInput columns[3];
  for (int p = 0; p < profiles; ++p) {
    const ProfileSet::Profile& prof = set.profiles[p];
    const int count = std::clamp(prof.count, 0, ProfileSet::kMaxPoints);
    for (int j = 0; j < count; ++j) {
      const V3 t = Mul(axis, prof.points[j].x);
      axisTerms[p][j][0] = t.x;
      axisTerms[p][j][1] = t.y;
      axisTerms[p][j][2] = t.z;
      axisTerms[p][j][3] = 0.0f;
      radii[p][j] = prof.points[j].y;
    }
    columns[p] = {axisTerms[p], radii[p], count};
    points += size_t(count);
    spans += count > 1 ? size_t(count - 1) : 0;
  }
  if (n <= 0) return;
  vertices.reserve(vertices.size() + size_t(n) * 2 * points);
  if (tri || lines) indices.reserve(indices.size() + size_t(n) * spans * (tri ? 6 : 8));
  const uint8_t colour[4] = {MeshColorByte(color.r), MeshColorByte(color.g), MeshColorByte(color.b),
                             MeshColorByte(color.a)};
  float lo[4] = {boundsMin[0], boundsMin[1], boundsMin[2], 0.0f};
  float hi[4] = {boundsMax[0], boundsMax[1], boundsMax[2], 0.0f};
  for (int i = 0; i < n; ++i) {
    const float t0 = float(i) * step, t1 = t0 + step;
    const V3 radialA = Add(Mul(perpendicular, std::sin(t1)), Mul(w, std::cos(t1)));
    const V3 radialB = Add(Mul(perpendicular, std::sin(t0)), Mul(w, std::cos(t0)));
    for (int p = 0; p < profiles; ++p) {
      const ColumnInput& col = columns[p];
      // Written in place: a stack vertex copied whole stalls on its partial stores.
      const uint32_t a0 = uint32_t(vertices.size());
      vertices.resize(vertices.size() + 2 * size_t(col.count));
      const uint32_t b0 = a0 + uint32_t(col.count);
      WriteColumn(vertices.data() + a0, col, origin, radialA, colour, lo, hi);
      WriteColumn(vertices.data() + b0, col, origin, radialB, colour, lo, hi);
      if (col.count < 2 || (!tri && !lines)) continue;
      // Written in place, like the vertices.
      const size_t per = tri ? 6 : 8;
      const size_t at = indices.size();
      indices.resize(at + per * size_t(col.count - 1));
      uint32_t* o = indices.data() + at;
      for (int j = 0; j + 1 < col.count; ++j, o += per) {
        const uint32_t aj = a0 + uint32_t(j), bj = b0 + uint32_t(j);
        if (tri && !inverted) {
          o[0] = aj, o[1] = bj, o[2] = aj + 1, o[3] = bj, o[4] = bj + 1, o[5] = aj + 1;
        } else if (tri) {
          o[0] = aj, o[1] = aj + 1, o[2] = bj, o[3] = bj, o[4] = aj + 1, o[5] = bj + 1;
        } else {
          o[0] = aj, o[1] = aj + 1, o[2] = bj, o[3] = bj + 1, o[4] = aj, o[5] = bj, o[6] = aj + 1, o[7] = bj + 1;
        }
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    boundsMin[k] = lo[k];
    boundsMax[k] = hi[k];
  }
}

void MeshDataBuilder::AddSphereAt(const V3& pos, float radius, const Colorf& color)
{
  V3 axis{0, 1, 0}, perpendicular{0, 0, 0};
  MakeAxisFrame(axis, perpendicular);
  const float rho = std::fabs(radius);
  const int n = Segments(rho);
  const int half = n / 2;
  const float delta = kHalfPi / float(half);
  ProfileSet set;
  set.count = 2;
  for (int k = 0; k <= half; ++k) {
    const float th = float(k) * delta;
    set.profiles[0].Add(-rho * std::cos(th), rho * std::sin(th));
    set.profiles[1].Add(rho * std::cos(kHalfPi - th), rho * std::sin(kHalfPi - th));
  }
  AddRevolvedProfiles(set, n, pos, axis, perpendicular, color, radius < 0);
}

void MeshDataBuilder::AddSphere(const SphereShape& sphere, const Colorf& color)
{
  AddSphereAt(sphere.pos, sphere.radius, color);
}

void MeshDataBuilder::AddCylinder(const CylinderShape& cyl, const Colorf& color)
{
  V3 axis = Sub(cyl.pos2, cyl.pos1), perpendicular{0, 0, 0};
  const float len = std::sqrt(Dot(axis, axis));
  if (!MakeAxisFrame(axis, perpendicular)) throw std::runtime_error("AddCylinder : direction error, pos equals pos2");
  const float r1 = std::fabs(cyl.radius1), r2 = std::fabs(cyl.GetRadius2());
  ProfileSet set;
  set.count = 3;
  set.profiles[0].Add(0, 0);
  set.profiles[0].Add(0, r1);
  set.profiles[1].Add(0, r1);
  set.profiles[1].Add(len, r2);
  set.profiles[2].Add(len, r2);
  set.profiles[2].Add(len, 0);
  AddRevolvedProfiles(set, Segments(std::max(r1, r2)), cyl.pos1, axis, perpendicular, color,
                      cyl.radius1 < 0 || cyl.GetRadius2() < 0);
}

void MeshDataBuilder::AddCapsule(const CapsuleShape& cap, const Colorf& color)
{
  const V3 d = Sub(cap.pos2, cap.pos1);
  if (Dot(d, d) < 2.5e-5f) {
    AddSphereAt(cap.pos1, std::max(cap.GetRadius2(), cap.radius1), color);
    return;
  }
  V3 axis = d, perpendicular{0, 0, 0};
  if (!MakeAxisFrame(axis, perpendicular)) throw std::runtime_error("AddCapsule : direction error, pos equals pos2");
  const bool inverted = cap.radius1 < 0 || cap.GetRadius2() < 0;
  const RoundCone rc = RoundConeDistance(cap);
  const float ra = rc.ra, rb = rc.rb;
  const V3 ab = Sub(rc.b, rc.a);
  const float len = std::sqrt(Dot(ab, ab));
  const float R = std::max(ra, rb);
  const bool cone = std::fabs(ra - rb) > 0.2f * len;
  // Sphere tracing onto the cone surface; false when the start is too far off.
  auto project = [&](V2 q, const V2& dir, float limit, V2& out) {
    for (int it = 0; it < 25; ++it) {
      const float dist = RoundConeDistance2D(len, ra, rb, q);
      if (!(dist <= limit)) return false;
      q = {q.x + dist * dir.x, q.y + dist * dir.y};
      if (dist < 1e-5f) break;
    }
    out = q;
    return true;
  };

  ProfileSet set;
  set.count = 3;
  ProfileSet::Profile& p1 = set.profiles[0];
  ProfileSet::Profile& p2 = set.profiles[1];
  ProfileSet::Profile& p3 = set.profiles[2];

  const int n1 = Segments(ra);
  const float d1 = kHalfPi / float(n1);
  float step = std::max(ra * d1, 0.001f);
  p1.Add(-ra, 0);
  for (int k = 1; k <= n1; ++k) {
    const float th = float(k) * d1, c = std::cos(th), s = std::sin(th);
    if (!cone) {
      p1.Add(-ra * c, ra * s);
    } else {
      V2 q;
      if (project({(R + ra) * -c, (R + ra) * s}, {c, -s}, 2 * R, q)) p1.Add(q.x, q.y);
    }
  }

  const int n2 = Segments(rb);
  const float d2 = kHalfPi / float(n2);
  step = std::max(rb * d2, step);
  for (int k = 0; k < n2; ++k) {
    const float th = kHalfPi - float(k) * d2, c = std::cos(th), s = std::sin(th);
    if (!cone) {
      p2.Add(len + rb * c, rb * s);
    } else {
      V2 q;
      if (project({len + (R + rb) * c, (R + rb) * s}, {-c, -s}, 2 * R, q)) p2.Add(q.x, q.y);
    }
  }
  p2.Add(len + rb, 0);

  if (!cone) {
    p3.Add(p1.points[p1.count - 1].x, p1.points[p1.count - 1].y);
    p3.Add(p2.points[0].x, p2.points[0].y);
  } else {
    const int m = std::min(SaturateToInt(double(len / step + 2.0f)), 48);
    for (int j = 0; j <= m; ++j) {
      const float h = float(j) * len / float(m);
      V2 q;
      if (project({h, 2 * R}, {0, -1}, 3 * R, q)) p3.Add(q.x, q.y);
      else p3.Add(h, R);
    }
  }
  AddRevolvedProfiles(set, Segments(R), rc.a, axis, perpendicular, color, inverted);
}

void MeshDataBuilder::AddPolygon(const PolygonShape& polygon, const Colorf& color)
{
  const uint32_t base = uint32_t(vertices.size());
  const size_t n = polygon.points.size();
  for (const V3& p : polygon.points) AddVertex(p, V2{0, 0}, color, V3{0, 1, 0});
  if (topology == PrimitiveTopology::Lines) {
    for (size_t i = 0; i < n; ++i) AddIndex(base + uint32_t(i), base + uint32_t((i + 1) % n));
    return;
  }
  if (topology != PrimitiveTopology::Triangles) return;
  std::vector<V2> flat;
  if (const auto error = polygon.ProjectToPlane(flat)) {
    switch (*error) {
    case PolygonShape::PlaneError::NotEnoughVertices: throw std::runtime_error("AddPolygon : not enough vertices");
    case PolygonShape::PlaneError::LargeNormalDifferences:
      throw std::runtime_error("AddPolygon : large normal differences");
    case PolygonShape::PlaneError::ZeroEdge: throw std::runtime_error("AddPolygon : zero edge found");
    }
    throw std::runtime_error("AddPolygon : other error");
  }
  const bool ok = TriangulatePolygon2D(flat, [&](int p, int q, int s) {
    AddIndex(base + uint32_t(p), base + uint32_t(q), base + uint32_t(s));
    AddIndex(base + uint32_t(p), base + uint32_t(s), base + uint32_t(q));
  });
  if (!ok) throw std::runtime_error("AddPolygon : triangulation failed");
}

void MeshDataBuilder::AddPolyhedron(const PolyhedronShape& poly, const Colorf& color)
{
  std::vector<TVector3<double>> verts;
  const PolyhedronValidation v = ComputePolyhedronVertices(poly.sides, &verts);
  if (!v.ok) throw std::runtime_error("AddPolyhedron : invalid polyhedron - " + v.message);
  if (verts.empty()) return;
  const uint32_t base = uint32_t(vertices.size());
  for (const auto& p : verts) AddVertex(V3{float(p.x), float(p.y), float(p.z)}, V2{0, 0}, color, V3{0, 1, 0});
  const bool tri = topology == PrimitiveTopology::Triangles, lines = topology == PrimitiveTopology::Lines;
  if (!tri && !lines) return;
  std::vector<std::pair<double, uint32_t>> face;
  for (const Plane& pl : poly.sides) {
    indices.reserve(indices.size() + 16);
    face.clear();
    double cx = 0, cy = 0, cz = 0;
    for (uint32_t i = 0; i < verts.size(); ++i) {
      const auto& p = verts[i];
      if (std::fabs(pl.x * p.x + pl.y * p.y + pl.z * p.z + pl.w) < 1e-6) {
        face.push_back({0.0, i});
        cx += p.x;
        cy += p.y;
        cz += p.z;
      }
    }
    if (face.size() < 3) continue;
    const double inv = 1.0 / double(face.size());
    cx *= inv;
    cy *= inv;
    cz *= inv;
    const double nl = std::sqrt(pl.x * pl.x + pl.y * pl.y + pl.z * pl.z);
    const double nx = pl.x / nl, ny = pl.y / nl, nz = pl.z / nl;
    double tx, ty, tz;
    if (std::fabs(ny) > std::fabs(nx)) tx = 0, ty = -nz, tz = ny;
    else tx = -nz, ty = 0, tz = nx;
    const double tl = std::sqrt(tx * tx + ty * ty + tz * tz);
    tx /= tl, ty /= tl, tz /= tl;
    const double ux = ny * tz - nz * ty, uy = nz * tx - nx * tz, uz = nx * ty - ny * tx;
    for (auto& [key, i] : face) {
      const double dx = verts[i].x - cx, dy = verts[i].y - cy, dz = verts[i].z - cz;
      key = std::atan2(dx * ux + dy * uy + dz * uz, dx * tx + dy * ty + dz * tz);
    }
    std::stable_sort(face.begin(), face.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint32_t f0 = base + face[0].second;
    if (tri) {
      for (size_t k = 1; k + 1 < face.size(); ++k) {
        const uint32_t fk = base + face[k].second, fk1 = base + face[k + 1].second;
        AddIndex(f0, fk, fk1);
        AddIndex(f0, fk1, fk);
      }
    } else {
      for (size_t k = 0; k < face.size(); ++k)
        AddIndex(base + face[k].second, base + face[(k + 1) % face.size()].second);
    }
  }
}

} // namespace ke::scene
