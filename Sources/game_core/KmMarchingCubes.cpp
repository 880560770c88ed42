/*
 * Generates one emitter function per marching-cubes polygon at compile time and files it in a
 * 256-entry table under its case and the complementary case. An emitter computes one vertex per
 * listed edge from the shared cell, takes their centroid, spreads the positions about it and
 * writes a triangle fan. The walker must therefore fill the corners and point mOut at enough room
 * before each call. Cases without a row stay null and must be tested before calling.
 */
#include "KmMarchingCubes.h"

#include <array>
#include <cmath>
#include <utility>

// Zeroed at start, so mOut is null until a walker sets it; the emitters write through it without a
// check.
_KmMCCell gKmMCCell = {};

namespace {

// Packs the two corner numbers into one template argument, the lower corner first: Edge(1, 5) is
// 13, which EdgeVertex splits again with / 8 and % 8.
constexpr int Edge(int a, int b) { return a * 8 + b; }

// The crossing on edge a-b. The factors are the same for the position and the
// secondary triple; the corners share the other two coordinates.
template <int E>
inline void EdgeVertex(const _KmMCCell& c, KmMCVertex& v)
{
  constexpr int a = E / 8, b = E % 8;
  // The one bit in which the corners differ names the axis: 2 ^ 3 = 1 is x, 1 ^ 3 = 2 is y and 1 ^
  // 5 = 4 is z.
  constexpr int axis = (a ^ b) == 1 ? 0 : (a ^ b) == 2 ? 1 : 2;
  static_assert(a < b && ((a ^ b) == 1 || (a ^ b) == 2 || (a ^ b) == 4), "an edge joins two corners one bit apart");
  // Only the magnitudes count; the case is trusted to have placed the two corners on opposite
  // sides. Values 1 and -3 give t = 1 / 4, a quarter of the way from a to b.
  const float va = std::fabs(c.mCornerValue[a]), vb = std::fabs(c.mCornerValue[b]);
  // Both magnitudes 0: t = 0 rather than a division by zero.
  const float t = va / ((va + vb) + 1e-20f);
  for (int k = 0; k < 3; ++k) {
    const float pa = float(c.mCornerPos[a][k]), xa = float(c.mCornerAux[a][k]);
    v.pos[k] = k == axis ? pa + t * (float(c.mCornerPos[b][k]) - pa) : pa;
    v.aux[k] = k == axis ? xa + t * (float(c.mCornerAux[b][k]) - xa) : xa;
  }
}

// The reciprocal of the vertex count, for the three to six vertices the emitter admits.
template <int N>
constexpr float kCentroidFactor = N == 3 ? 0.333333f : N == 4 ? 0.25f : N == 5 ? 0.2f : 0.166667f;

// One emitter per vertex list; the folds expand to straight-line code per case.
template <int... Edges>
int32_t KmMCPolygonCase(float spread)
{
  constexpr int n = sizeof...(Edges);
  static_assert(n >= 3 && n <= 6);
  _KmMCCell& cell = gKmMCCell;
  // The vertices are built and spread here once each, because the fan below copies some of them
  // into several triangles.
  KmMCVertex v[n];
  [&]<size_t... I>(std::index_sequence<I...>) {
    (EdgeVertex<std::array<int, n>{Edges...}[I]>(cell, v[I]), ...);
    float c[3] = {0, 0, 0};
    ((c[0] += v[I].pos[0], c[1] += v[I].pos[1], c[2] += v[I].pos[2]), ...);
    for (int k = 0; k < 3; ++k) {
      c[k] *= kCentroidFactor<n>;
      // Stored before the spread is applied. The spread leaves the secondary triple alone and,
      // with a factor of 0.1, moves a vertex 2 units from the centroid to 2.2 units.
      cell.mCentroid[k] = c[k];
    }
    ((v[I].pos[0] += (v[I].pos[0] - c[0]) * spread, v[I].pos[1] += (v[I].pos[1] - c[1]) * spread,
      v[I].pos[2] += (v[I].pos[2] - c[2]) * spread),
     ...);
  }(std::make_index_sequence<n>());
  // The triangles share vertex 0: for n = 5 they are 0 1 2, 0 2 3 and 0 3 4, nine records in all.
  // Shared vertices are repeated, as there is no index list.
  KmMCVertex* out = cell.mOut;
  [&]<size_t... T>(std::index_sequence<T...>) {
    ((out[3 * T] = v[0], out[3 * T + 1] = v[T + 1], out[3 * T + 2] = v[T + 2]), ...);
  }(std::make_index_sequence<n - 2>());
  return n;
}

// Lower cases stay at 127 or below, so the mirrored entry 255 - c lands in the upper half of the
// table and cannot overwrite another row.
struct Row
{
  int lowerCase;
  KmMCPolygonFn emit;
};

// Vertex lists in emission order, counter-clockwise seen from the corners of
// the lower case.
constexpr Row kRows[] = {
  {1, &KmMCPolygonCase<Edge(0, 4), Edge(0, 2), Edge(0, 1)>},
  {2, &KmMCPolygonCase<Edge(1, 5), Edge(0, 1), Edge(1, 3)>},
  {3, &KmMCPolygonCase<Edge(0, 4), Edge(0, 2), Edge(1, 3), Edge(1, 5)>},
  {4, &KmMCPolygonCase<Edge(0, 2), Edge(2, 6), Edge(2, 3)>},
  {5, &KmMCPolygonCase<Edge(0, 1), Edge(0, 4), Edge(2, 6), Edge(2, 3)>},
  {7, &KmMCPolygonCase<Edge(1, 5), Edge(0, 4), Edge(2, 6), Edge(2, 3), Edge(1, 3)>},
  {8, &KmMCPolygonCase<Edge(1, 3), Edge(2, 3), Edge(3, 7)>},
  {10, &KmMCPolygonCase<Edge(1, 5), Edge(0, 1), Edge(2, 3), Edge(3, 7)>},
  {11, &KmMCPolygonCase<Edge(1, 5), Edge(0, 4), Edge(0, 2), Edge(2, 3), Edge(3, 7)>},
  {12, &KmMCPolygonCase<Edge(1, 3), Edge(0, 2), Edge(2, 6), Edge(3, 7)>},
  {13, &KmMCPolygonCase<Edge(0, 1), Edge(0, 4), Edge(2, 6), Edge(3, 7), Edge(1, 3)>},
  {14, &KmMCPolygonCase<Edge(1, 5), Edge(0, 1), Edge(0, 2), Edge(2, 6), Edge(3, 7)>},
  {15, &KmMCPolygonCase<Edge(1, 5), Edge(0, 4), Edge(2, 6), Edge(3, 7)>},
  {16, &KmMCPolygonCase<Edge(4, 6), Edge(0, 4), Edge(4, 5)>},
  {17, &KmMCPolygonCase<Edge(4, 5), Edge(4, 6), Edge(0, 2), Edge(0, 1)>},
  {19, &KmMCPolygonCase<Edge(4, 5), Edge(4, 6), Edge(0, 2), Edge(1, 3), Edge(1, 5)>},
  {21, &KmMCPolygonCase<Edge(0, 1), Edge(4, 5), Edge(4, 6), Edge(2, 6), Edge(2, 3)>},
  {23, &KmMCPolygonCase<Edge(1, 5), Edge(4, 5), Edge(4, 6), Edge(2, 6), Edge(2, 3), Edge(1, 3)>},
  {31, &KmMCPolygonCase<Edge(1, 5), Edge(4, 5), Edge(4, 6), Edge(2, 6), Edge(3, 7)>},
  {32, &KmMCPolygonCase<Edge(5, 7), Edge(4, 5), Edge(1, 5)>},
  {34, &KmMCPolygonCase<Edge(5, 7), Edge(4, 5), Edge(0, 1), Edge(1, 3)>},
  {35, &KmMCPolygonCase<Edge(5, 7), Edge(4, 5), Edge(0, 4), Edge(0, 2), Edge(1, 3)>},
  {42, &KmMCPolygonCase<Edge(5, 7), Edge(4, 5), Edge(0, 1), Edge(2, 3), Edge(3, 7)>},
  {43, &KmMCPolygonCase<Edge(4, 5), Edge(0, 4), Edge(0, 2), Edge(2, 3), Edge(3, 7), Edge(5, 7)>},
  {47, &KmMCPolygonCase<Edge(5, 7), Edge(4, 5), Edge(0, 4), Edge(2, 6), Edge(3, 7)>},
  {48, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(0, 4), Edge(1, 5)>},
  {49, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(0, 2), Edge(0, 1), Edge(1, 5)>},
  {50, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(0, 4), Edge(0, 1), Edge(1, 3)>},
  {51, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(0, 2), Edge(1, 3)>},
  {55, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(2, 6), Edge(2, 3), Edge(1, 3)>},
  {59, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(0, 2), Edge(2, 3), Edge(3, 7)>},
  {63, &KmMCPolygonCase<Edge(5, 7), Edge(4, 6), Edge(2, 6), Edge(3, 7)>},
  {64, &KmMCPolygonCase<Edge(6, 7), Edge(2, 6), Edge(4, 6)>},
  {68, &KmMCPolygonCase<Edge(2, 3), Edge(0, 2), Edge(4, 6), Edge(6, 7)>},
  {69, &KmMCPolygonCase<Edge(2, 3), Edge(0, 1), Edge(0, 4), Edge(4, 6), Edge(6, 7)>},
  {76, &KmMCPolygonCase<Edge(1, 3), Edge(0, 2), Edge(4, 6), Edge(6, 7), Edge(3, 7)>},
  {77, &KmMCPolygonCase<Edge(1, 3), Edge(0, 1), Edge(0, 4), Edge(4, 6), Edge(6, 7), Edge(3, 7)>},
  {79, &KmMCPolygonCase<Edge(1, 5), Edge(0, 4), Edge(4, 6), Edge(6, 7), Edge(3, 7)>},
  {80, &KmMCPolygonCase<Edge(6, 7), Edge(2, 6), Edge(0, 4), Edge(4, 5)>},
  {81, &KmMCPolygonCase<Edge(4, 5), Edge(6, 7), Edge(2, 6), Edge(0, 2), Edge(0, 1)>},
  {84, &KmMCPolygonCase<Edge(6, 7), Edge(2, 3), Edge(0, 2), Edge(0, 4), Edge(4, 5)>},
  {85, &KmMCPolygonCase<Edge(4, 5), Edge(6, 7), Edge(2, 3), Edge(0, 1)>},
  {87, &KmMCPolygonCase<Edge(1, 5), Edge(4, 5), Edge(6, 7), Edge(2, 3), Edge(1, 3)>},
  {93, &KmMCPolygonCase<Edge(1, 3), Edge(0, 1), Edge(4, 5), Edge(6, 7), Edge(3, 7)>},
  {95, &KmMCPolygonCase<Edge(1, 5), Edge(4, 5), Edge(6, 7), Edge(3, 7)>},
  {112, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(2, 6), Edge(0, 4), Edge(1, 5)>},
  {113, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(2, 6), Edge(0, 2), Edge(0, 1), Edge(1, 5)>},
  {115, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(2, 6), Edge(0, 2), Edge(1, 3)>},
  {117, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(2, 3), Edge(0, 1), Edge(1, 5)>},
  {119, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(2, 3), Edge(1, 3)>},
  {127, &KmMCPolygonCase<Edge(5, 7), Edge(6, 7), Edge(3, 7)>},
};

// Each row fills two entries: case 1, corner 0 alone, also serves case 254, every corner but 0.
// Both get the same winding, so the emitter does not tell which side of the surface is which.
// Cases 0 and 255 have no row and stay null.
constexpr std::array<KmMCPolygonFn, 256> BuildTable()
{
  std::array<KmMCPolygonFn, 256> t{};
  for (const Row& r : kRows) t[size_t(r.lowerCase)] = t[size_t(255 - r.lowerCase)] = r.emit;
  return t;
}

} // namespace

// Constant-initialised: a walker that starts during static initialisation reads the full table.
constexpr std::array<KmMCPolygonFn, 256> KmMCCaseTable = BuildTable();
