// Polygons: projection into their plane and ear-clipping triangulation.
#include "Scene/Shape.h"

#include <array>
#include <cmath>

namespace ke::scene {

namespace {

using V3 = TVector3<float>;
using V2 = TVector2<float>;

V3 Sub(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 Scaled(const V3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }

float Cross2(const V2& u, const V2& v) { return u.x * v.y - u.y * v.x; }
V2 Sub2(const V2& a, const V2& b) { return {a.x - b.x, a.y - b.y}; }

// The iteration limit of the ear search; each ear removes one point.
constexpr int kMaxIterations = 1000;

} // namespace

std::optional<PolygonShape::PlaneError> PolygonShape::ProjectToPlane(std::vector<V2>& out) const
{
  out.clear();
  const size_t n = points.size();
  if (n < 3) return PlaneError::NotEnoughVertices;
  V3 n0{0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    const V3& p = points[i];
    const V3& pj = points[(i + 1) % n];
    const V3& pk = points[(i + 2) % n];
    const V3 e = Sub(pj, p);
    if (Dot(e, e) <= 0.0001f) return PlaneError::ZeroEdge;
    V3 N = Cross(e, Sub(pk, pj));
    const float len2 = Dot(N, N);
    if (len2 <= 0.0001f) return PlaneError::ZeroEdge;
    N = Scaled(N, 1.0f / std::sqrt(len2));
    if (i == 0) n0 = N;
    else if (std::fabs(Dot(N, n0)) < 0.95f) return PlaneError::LargeNormalDifferences;
  }
  const V3 e = Sub(points[1], points[0]);
  const V3 u = Scaled(e, 1.0f / std::sqrt(Dot(e, e)));
  const V3 uw = Cross(u, n0);
  const V3 w = Scaled(uw, 1.0f / std::sqrt(Dot(uw, uw)));
  out.reserve(n);
  for (const V3& p : points) {
    const V3 d = Sub(p, points[0]);
    out.push_back({Dot(d, u), Dot(d, w)});
  }
  return std::nullopt;
}

bool TriangulatePolygon2D(const std::vector<V2>& points, const std::function<void(int, int, int)>& triangle)
{
  const size_t n = points.size();
  if (n == 0) return true;
  // A loop longer than the iteration limit allows runs out of iterations: the ears cut
  // until then are reported, then it gives up.
  std::vector<V2> p = points;
  std::vector<int> index(n);
  for (size_t i = 0; i < n; ++i) index[i] = int(i);

  size_t m = 0;
  for (size_t i = 1; i < n; ++i)
    if (p[i].y < p[m].y) m = i;
  const V2& prev = p[(m + n - 1) % n];
  const V2& next = p[(m + 1) % n];
  const bool clockwise = Cross2(Sub2(p[m], prev), Sub2(next, prev)) < 0;
  auto oriented = [clockwise](float c) { return clockwise ? c < 0 : c >= 0; };

  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const size_t count = p.size();
    if (count < 3) return true;
    bool found = false;
    for (size_t a = 0; a < count && !found; ++a) {
      const size_t b = (a + 1) % count, c = (a + 2) % count;
      const V2 ab = Sub2(p[b], p[a]);
      if (!oriented(Cross2(ab, Sub2(p[c], p[a])))) continue;
      bool ear = true;
      for (size_t r = 0, at = (c + 1) % count; r + 3 < count && ear; ++r, at = (at + 1) % count) {
        const V2& q = p[at];
        if (oriented(Cross2(ab, Sub2(q, p[a]))) && oriented(Cross2(Sub2(p[c], p[b]), Sub2(q, p[b]))) &&
            oriented(Cross2(Sub2(p[a], p[c]), Sub2(q, p[c]))))
          ear = false;
      }
      if (!ear) continue;
      // Each ear is reported as it is cut: a loop given up on keeps what was found.
      triangle(index[a], index[b], index[c]);
      p.erase(p.begin() + std::ptrdiff_t(b));
      index.erase(index.begin() + std::ptrdiff_t(b));
      found = true;
    }
    // A pass without an ear changes nothing, so every later pass would fail the same way.
    if (!found) return false;
  }
  return false;
}

} // namespace ke::scene
