#include "KmMarchingCubes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr std::pair<int, int> kEdges[12] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                            {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// A unit cell at the origin (scaled by size, moved by base); the secondary
// triple is an affine image of the position, so it must follow the same t.
void FillCell(const float values[8], int size = 1, const int base[3] = nullptr)
{
  for (int k = 0; k < 8; ++k) {
    const int p[3] = {(k & 1) * size + (base ? base[0] : 0), ((k >> 1) & 1) * size + (base ? base[1] : 0),
                      ((k >> 2) & 1) * size + (base ? base[2] : 0)};
    for (int a = 0; a < 3; ++a) gKmMCCell.mCornerPos[k][a] = p[a];
    gKmMCCell.mCornerAux[k][0] = 2 * p[0] + 1;
    gKmMCCell.mCornerAux[k][1] = 3 * p[1];
    gKmMCCell.mCornerAux[k][2] = -4 * p[2] + 5;
    gKmMCCell.mCornerValue[k] = values[k];
  }
}

void ValuesOfCase(int c, float values[8])
{
  for (int k = 0; k < 8; ++k) values[k] = (c >> k) & 1 ? -1.0f : 1.0f;
}

struct Emitted
{
  int32_t n = 0;
  KmMCVertex out[13];
};

// Emits the case with a sentinel record after the room of a hexagon.
Emitted Emit(int c, float spread)
{
  Emitted e;
  std::memset(e.out, 0x7F, sizeof(e.out));
  gKmMCCell.mOut = e.out;
  e.n = KmMCCaseTable[size_t(c)](spread);
  EXPECT_EQ(gKmMCCell.mOut, e.out);
  return e;
}

// The polygon's vertices from its fan: 0, 1, then the last of each triangle.
std::vector<KmMCVertex> Polygon(const Emitted& e)
{
  std::vector<KmMCVertex> v = {e.out[0], e.out[1]};
  for (int t = 0; t < e.n - 2; ++t) {
    EXPECT_EQ(std::memcmp(&e.out[3 * t], &e.out[0], sizeof(KmMCVertex)), 0);
    if (t > 0) { EXPECT_EQ(std::memcmp(&e.out[3 * t + 1], &e.out[3 * t - 1], sizeof(KmMCVertex)), 0); }
    v.push_back(e.out[3 * t + 2]);
  }
  return v;
}

void ExpectVertex(const KmMCVertex& v, float x, float y, float z)
{
  EXPECT_FLOAT_EQ(v.pos[0], x);
  EXPECT_FLOAT_EQ(v.pos[1], y);
  EXPECT_FLOAT_EQ(v.pos[2], z);
  EXPECT_FLOAT_EQ(v.aux[0], 2 * x + 1);
  EXPECT_FLOAT_EQ(v.aux[1], 3 * y);
  EXPECT_FLOAT_EQ(v.aux[2], -4 * z + 5);
}

// The edge whose midpoint a vertex of a unit cell sits on, or -1.
int EdgeAt(const KmMCVertex& v)
{
  for (int e = 0; e < 12; ++e) {
    const auto [a, b] = kEdges[e];
    bool at = true;
    for (int k = 0; k < 3; ++k) {
      const float mid = 0.5f * (float((a >> k) & 1) + float((b >> k) & 1));
      at = at && std::fabs(v.pos[k] - mid) < 1e-6f;
    }
    if (at) return e;
  }
  return -1;
}

} // namespace

TEST(MarchingCubes, CornerCaseRecordsAndSpread)
{
  const float values[8] = {-1, 1, 1, 1, 1, 1, 1, 1};
  FillCell(values);
  const Emitted e = Emit(1, 0.0f);
  ASSERT_EQ(e.n, 3);
  ExpectVertex(e.out[0], 0, 0, 0.5f); // 0-4
  ExpectVertex(e.out[1], 0, 0.5f, 0); // 0-2
  ExpectVertex(e.out[2], 0.5f, 0, 0); // 0-1
  for (float c : gKmMCCell.mCentroid) EXPECT_NEAR(c, 0.1666665f, 1e-6f);
  EXPECT_EQ(e.out[3].pos[0], e.out[12].pos[0]) << "nothing written past the triangle";

  // The complement writes exactly the same records.
  const Emitted complement = Emit(254, 0.0f);
  EXPECT_EQ(complement.n, 3);
  EXPECT_EQ(std::memcmp(e.out, complement.out, 3 * sizeof(KmMCVertex)), 0);

  // s = -1 pulls every vertex onto the centroid; the secondary triple stays.
  const Emitted shrunk = Emit(1, -1.0f);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(shrunk.out[i].pos[k], gKmMCCell.mCentroid[k]);
    EXPECT_EQ(std::memcmp(shrunk.out[i].aux, e.out[i].aux, sizeof(e.out[i].aux)), 0);
  }
  // s = 1 doubles the distance from the centroid.
  const Emitted grown = Emit(1, 1.0f);
  EXPECT_NEAR(grown.out[0].pos[2], 0.5f + (0.5f - 0.1666665f), 1e-6f);
  EXPECT_NEAR(grown.out[0].pos[0], -0.1666665f, 1e-6f);

  // Both corners of an edge at 0: t = 0, the vertex on corner a.
  const float zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  FillCell(zeros);
  const Emitted z = Emit(1, 0.0f);
  for (int i = 0; i < 3; ++i) ExpectVertex(z.out[i], 0, 0, 0);
}

TEST(MarchingCubes, FacesAndHexagons)
{
  float values[8];
  ValuesOfCase(15, values);
  FillCell(values);
  const Emitted face = Emit(15, 0.0f);
  ASSERT_EQ(face.n, 4);
  // (1-5, 0-4, 2-6) and (1-5, 2-6, 3-7).
  const float expected[6][3] = {{1, 0, 0.5f}, {0, 0, 0.5f}, {0, 1, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}, {1, 1, 0.5f}};
  for (int i = 0; i < 6; ++i) ExpectVertex(face.out[i], expected[i][0], expected[i][1], expected[i][2]);
  EXPECT_EQ(face.out[6].pos[0], face.out[12].pos[0]) << "two triangles only";

  for (int c : {23, 43, 77, 113, 232, 212, 178, 142}) {
    SCOPED_TRACE(c);
    ValuesOfCase(c, values);
    FillCell(values);
    const Emitted hex = Emit(c, 0.0f);
    EXPECT_EQ(hex.n, 6);
    // Four triangles fill the 288 bytes; the sentinel after them stays.
    uint8_t sentinel[sizeof(KmMCVertex)];
    std::memset(sentinel, 0x7F, sizeof(sentinel));
    EXPECT_EQ(std::memcmp(&hex.out[12], sentinel, sizeof(sentinel)), 0);
    EXPECT_NE(std::memcmp(&hex.out[11], sentinel, sizeof(sentinel)), 0);
  }
}

TEST(MarchingCubes, EveryEmitterMatchesItsCubeCase)
{
  // Checked against the cube itself, not against the table: the polygon's
  // vertices are the crossings on exactly the case's sign-change edges, each
  // once, in an order whose right-hand normal points at the lower case's corners.
  int emitters = 0;
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    if (!KmMCCaseTable[size_t(c)]) continue;
    ++emitters;
    EXPECT_EQ(KmMCCaseTable[size_t(c)], KmMCCaseTable[size_t(255 - c)]);
    float values[8];
    ValuesOfCase(c, values);
    FillCell(values);
    const Emitted e = Emit(c, 0.0f);
    ASSERT_GE(e.n, 3);
    ASSERT_LE(e.n, 6);
    const std::vector<KmMCVertex> poly = Polygon(e);
    std::set<int> got, want;
    for (const KmMCVertex& v : poly) got.insert(EdgeAt(v));
    for (int k = 0; k < 12; ++k)
      if (((c >> kEdges[k].first) & 1) != ((c >> kEdges[k].second) & 1)) want.insert(k);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), size_t(e.n));

    float normal[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    for (size_t i = 0; i < poly.size(); ++i) {
      const float* p = poly[i].pos;
      const float* q = poly[(i + 1) % poly.size()].pos;
      normal[0] += (p[1] - q[1]) * (p[2] + q[2]);
      normal[1] += (p[2] - q[2]) * (p[0] + q[0]);
      normal[2] += (p[0] - q[0]) * (p[1] + q[1]);
      for (int k = 0; k < 3; ++k) centre[k] += p[k] / float(poly.size());
    }
    const int lower = c < 128 ? c : 255 - c;
    float towards[3] = {0, 0, 0};
    int corners = 0;
    for (int k = 0; k < 8; ++k)
      if ((lower >> k) & 1) {
        ++corners;
        for (int a = 0; a < 3; ++a) towards[a] += float((k >> a) & 1);
      }
    float dot = 0;
    for (int a = 0; a < 3; ++a) dot += normal[a] * (towards[a] / float(corners) - centre[a]);
    EXPECT_GT(dot, 0.0f);
  }
  EXPECT_EQ(emitters, 102);
  for (int c : {0, 255, 6, 249, 27, 228})
    EXPECT_EQ(KmMCCaseTable[size_t(c)], nullptr) << c;
}

TEST(MarchingCubes, SphereVerticesLieOnTheSurface)
{
  // A sphere of radius 13 sampled on a grid of 4-unit cells; every vertex sits
  // on one of its cell's edges whose corners lie on opposite sides, and within
  // the linear interpolation's error of the sphere.
  constexpr int kCell = 4, kCells = 10;
  constexpr float kCentre = 20.5f, kRadius = 13.0f;
  auto field = [&](int x, int y, int z) {
    const float dx = float(x) - kCentre, dy = float(y) - kCentre, dz = float(z) - kCentre;
    return std::sqrt(dx * dx + dy * dy + dz * dz) - kRadius;
  };
  int cellsWithPolygon = 0;
  for (int i = 0; i < kCells; ++i)
    for (int j = 0; j < kCells; ++j)
      for (int k = 0; k < kCells; ++k) {
        const int base[3] = {i * kCell, j * kCell, k * kCell};
        float values[8];
        int c = 0;
        for (int n = 0; n < 8; ++n) {
          values[n] = field(base[0] + (n & 1) * kCell, base[1] + ((n >> 1) & 1) * kCell, base[2] + ((n >> 2) & 1) * kCell);
          if (values[n] < 0) c |= 1 << n;
        }
        if (!KmMCCaseTable[size_t(c)]) continue;
        ++cellsWithPolygon;
        FillCell(values, kCell, base);
        const Emitted e = Emit(c, 0.0f);
        for (int r = 0; r < 3 * (e.n - 2); ++r) {
          const float* p = e.out[r].pos;
          bool onCrossedEdge = false;
          for (const auto& [a, b] : kEdges) {
            if (((c >> a) & 1) == ((c >> b) & 1)) continue;
            bool on = true;
            for (int ax = 0; ax < 3; ++ax) {
              const float lo = float(gKmMCCell.mCornerPos[a][ax]), hi = float(gKmMCCell.mCornerPos[b][ax]);
              on = on && p[ax] >= lo - 1e-4f && p[ax] <= hi + 1e-4f;
            }
            onCrossedEdge = onCrossedEdge || on;
          }
          EXPECT_TRUE(onCrossedEdge) << i << " " << j << " " << k;
          const float d = std::sqrt((p[0] - kCentre) * (p[0] - kCentre) + (p[1] - kCentre) * (p[1] - kCentre) +
                                    (p[2] - kCentre) * (p[2] - kCentre));
          EXPECT_NEAR(d, kRadius, 0.35f);
        }
      }
  EXPECT_GT(cellsWithPolygon, 100);
}
