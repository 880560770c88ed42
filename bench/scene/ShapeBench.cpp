// Shape work against peers: polyhedron vertices from planes against qhull's halfspace
// intersection (bounded sets: tangent planes of the unit sphere), and AddSphere against
// filling a vertex vector from a precomputed array. Results are checked equal first.
#include "PairTiming.h"

#include "Scene/Mesh.h"
#include "Scene/Shape.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if KE_BENCH_QHULL
extern "C" {
#include <libqhull_r/libqhull_r.h>
}
#endif

namespace {

#if KE_BENCH_QHULL
using ke::scene::Plane;
using V3d = TVector3<double>;

// n planes tangent to the unit sphere at spiral points: a bounded set around the origin.
std::vector<Plane> SpherePlanes(int n)
{
  std::vector<Plane> planes;
  if (n == 6) {
    for (int a = 0; a < 3; ++a)
      for (double s : {1.0, -1.0}) {
        double c[3] = {0, 0, 0};
        c[a] = s;
        planes.push_back(Plane{c[0], c[1], c[2], -0.5});
      }
    return planes;
  }
  const double golden = 3.14159265358979 * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < n; ++i) {
    const double y = 1.0 - 2.0 * (i + 0.5) / n, r = std::sqrt(1.0 - y * y), t = golden * i;
    planes.push_back(Plane{r * std::cos(t), y, r * std::sin(t), -1.0});
  }
  return planes;
}

// qhull's intersection points, the origin being the interior point.
std::vector<V3d> QhullVertices(const std::vector<Plane>& planes)
{
  std::vector<coordT> coords;
  for (const Plane& p : planes) coords.insert(coords.end(), {p.x, p.y, p.z, p.w});
  qhT qh_qh;
  qhT* qh = &qh_qh;
  QHULL_LIB_CHECK
  qh_zero(qh, stderr);
  std::vector<V3d> out;
  char flags[] = "qhull H0 Qt";
  if (qh_new_qhull(qh, 4, int(planes.size()), coords.data(), False, flags, nullptr, stderr) == 0) {
    facetT* facet;
    FORALLfacets
    {
      V3d v;
      for (int k = 0; k < 3; ++k) v[k] = -facet->normal[k] / facet->offset + qh->feasible_point[k];
      out.push_back(v);
    }
  }
  qh_freeqhull(qh, !qh_ALL);
  int curlong, totlong;
  qh_memfreeshort(qh, &curlong, &totlong);
  return out;
}

// Every vertex of one list within 1e-9 of one of the other, both ways (qhull may report a
// vertex once per facet that meets there).
bool SameVertexSets(const std::vector<V3d>& a, const std::vector<V3d>& b)
{
  auto covered = [](const std::vector<V3d>& from, const std::vector<V3d>& in) {
    for (const V3d& p : from) {
      bool found = false;
      for (const V3d& q : in)
        if (std::fabs(p.x - q.x) < 1e-9 && std::fabs(p.y - q.y) < 1e-9 && std::fabs(p.z - q.z) < 1e-9) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  };
  return !a.empty() && covered(a, b) && covered(b, a);
}

void BM_PolyhedronVertices(benchmark::State& state)
{
  const std::vector<Plane> planes = SpherePlanes(int(state.range(0)));
  std::vector<V3d> ours;
  const auto v = ke::scene::ComputePolyhedronVertices(planes, &ours);
  if (!v.ok || !SameVertexSets(ours, QhullVertices(planes))) {
    state.SkipWithError(("vertex sets differ: " + v.message).c_str());
    return;
  }
  const auto t = scenebench::TimeInterleaved(
      state,
      [&] {
        std::vector<V3d> out;
        benchmark::DoNotOptimize(ke::scene::ComputePolyhedronVertices(planes, &out));
      },
      [&] { benchmark::DoNotOptimize(QhullVertices(planes)); });
  scenebench::ReportPair(state, t, "us", 1000);
  state.counters["vertices"] = double(ours.size());
}
BENCHMARK(BM_PolyhedronVertices)->Arg(6)->Arg(12)->Arg(24)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond);
#endif

void BM_AddSphere(benchmark::State& state)
{
  const ke::scene::SphereShape sphere({0, 0, 0}, 10.0f);
  const ke::Colorf colour{1, 0.5f, 0, 1};
  ke::scene::MeshDataBuilder reference;
  reference.AddSphere(sphere, colour);
  const std::vector<ke::scene::MeshVertex> precomputed = reference.vertices;
  if (precomputed.size() != 4800) {
    state.SkipWithError("radius 10 should give 4800 vertices");
    return;
  }
  ke::scene::MeshDataBuilder builder;
  std::vector<ke::scene::MeshVertex> filled;
  const auto t = scenebench::TimeInterleaved(
      state,
      [&] {
        builder.ResetGeometry();
        builder.AddSphere(sphere, colour);
        benchmark::DoNotOptimize(builder.vertices.data());
      },
      [&] {
        filled.clear();
        for (const auto& v : precomputed) filled.push_back(v);
        benchmark::DoNotOptimize(filled.data());
      });
  if (std::memcmp(builder.vertices.data(), filled.data(), filled.size() * sizeof(filled[0])) != 0)
    state.SkipWithError("vertices differ");
  scenebench::ReportPair(state, t, "us", 1000);
}
BENCHMARK(BM_AddSphere)->Unit(benchmark::kMicrosecond);

} // namespace
