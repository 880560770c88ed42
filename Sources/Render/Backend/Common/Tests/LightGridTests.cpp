// The light grid's tables from known light lists, the per-object lookup, and the cube
// face view-projections.
#include "Render/Backend/Common/LightGrid.h"
#include "Render/Backend/Common/ViewConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace ke::render {
namespace {

PointLight Light(float x, float y, float z, float radius)
{
  PointLight l;
  l.position[0] = x;
  l.position[1] = y;
  l.position[2] = z;
  l.radius = radius;
  return l;
}

// The coarse buckets a light's cell range reaches, computed here independently.
std::set<uint32_t> CoarseBucketsOf(const PointLight& l, uint32_t mask)
{
  std::set<uint32_t> out;
  int lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Cells are 8 units wide. floor, unlike a plain cast, puts negative positions in the right
    // cell: -1 / 8 gives -1, not 0.
    lo[a] = int(std::floor((l.position[a] - l.radius) / 8.0f));
    hi[a] = int(std::floor((l.position[a] + l.radius) / 8.0f));
  }
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) out.insert(LightGridCellHash(x, y, z) & mask);
  return out;
}

TEST(LightGrid, CellHashAndCells)
{
  struct Case
  {
    int32_t x, y, z;
  };
  for (const Case c : {Case{0, 0, 0}, Case{-1, 5, 3}, Case{1000, -70000, 12}}) {
    const uint32_t expected = ((uint32_t(c.x) + 0x100000u) * 73856093u ^ (uint32_t(c.y) + 0x100000u) * 19349663u ^
                               (uint32_t(c.z) + 0x100000u) * 83492791u) & 0xFFFFu;
    EXPECT_EQ(LightGridCellHash(c.x, c.y, c.z), expected);
    // The short form the point queries use has the same low 14 bits.
    EXPECT_EQ(LightGridCellHash(c.x, c.y, c.z) & 0x3FFFu,
              (uint32_t(c.x) * uint32_t(-2979) ^ uint32_t(c.y) * 159u ^ uint32_t(c.z) * uint32_t(-73)) & 0x3FFFu);
  }
  EXPECT_EQ(LightGridCell(7.99f), 0);
  EXPECT_EQ(LightGridCell(-0.01f), -1);
  EXPECT_EQ(LightGridCell(16.0f), 2);
  // NaN maps to -0x100000, the cell that the hash's offset brings to zero.
  EXPECT_EQ(LightGridCell(std::numeric_limits<float>::quiet_NaN()), -1048576);
}

TEST(LightGrid, BuildFillsTheBucketsTheIndexBufferAndTheHeader)
{
  LightGrid grid;
  grid.lights = {Light(4, 4, 4, 3),       // one cell
                 Light(8, 0, 0, 1),       // cells x 0..1, y and z -1..0: eight cells
                 Light(0, 0, 0, 100),     // 26^3 cells: global
                 Light(-20, 40, 9, 7.5f)};
  grid.Build();
  EXPECT_EQ(grid.header[0], 1u);
  EXPECT_EQ(grid.header[2], 1u);
  EXPECT_EQ(grid.largeLights, (std::vector<uint16_t>{2}));
  const uint32_t firstGlobal = grid.header[1];
  // header[1] is where the global lights start in the index buffer and header[2] is how many there
  // are. Light 2 spans cells -13 to 12 on each axis, so it goes there instead of into buckets.
  EXPECT_EQ(grid.IndexEntry(firstGlobal), 2u);

  uint32_t coarseEntries = 0;
  for (uint32_t light : {0u, 1u, 3u}) {
    SCOPED_TRACE(light);
    for (uint32_t b : CoarseBucketsOf(grid.lights[light], 0xFFFu)) {
      // A coarse bucket packs its count in the high 16 bits and its start in the low 16. Fine
      // buckets have no count; each one ends where fineStart of the next begins.
      const uint32_t word = grid.coarseBuckets[b], count = word >> 16, start = word & 0xFFFFu;
      bool found = false;
      for (uint32_t k = start; k < start + count; ++k) found |= grid.IndexEntry(k) == light;
      EXPECT_TRUE(found) << "bucket " << b;
    }
    coarseEntries += uint32_t(CoarseBucketsOf(grid.lights[light], 0xFFFu).size());
    for (uint32_t b : CoarseBucketsOf(grid.lights[light], 0x3FFFu)) {
      bool found = false;
      for (uint32_t k = grid.fineStart[b]; k < grid.fineStart[b + 1]; ++k) found |= grid.fineLights[k] == light;
      EXPECT_TRUE(found) << "fine bucket " << b;
    }
  }
  // Bucket entries come first and the global lights directly after them, with one entry per light
  // and bucket even when several of its cells share that bucket.
  EXPECT_EQ(firstGlobal, coarseEntries);
  uint32_t counted = 0;
  for (uint32_t word : grid.coarseBuckets) counted += word >> 16;
  EXPECT_EQ(counted, coarseEntries);
  EXPECT_EQ(grid.fineStart.back(), grid.fineLights.size());

  grid.lights.clear();
  grid.Build();
  EXPECT_EQ(grid.header, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(grid.coarseBuckets[CoarseBucketsOf(Light(4, 4, 4, 3), 0xFFFu).count(0)], 0u);
}

TEST(LightGrid, AnOverfullIndexBufferMovesTheLargestLightsOut)
{
  // 200 lights of 4 x 4 x 4 cells each: up to 64 coarse entries apiece, far past 8192.
  LightGrid grid;
  for (int i = 0; i < 200; ++i) grid.lights.push_back(Light(float(i * 40), 0.5f, 0.5f, 12.0f));
  grid.Build();
  ASSERT_EQ(grid.header[0], 1u);
  // At 64 cells a light is not large by itself, so the global ones here come from the shortage of
  // space: 200 * 64 = 12800 cells against 8192 entries.
  EXPECT_TRUE(grid.largeLights.empty());
  EXPECT_GT(grid.header[2], 0u);
  EXPECT_LE(grid.header[1] + grid.header[2], kLightGridIndexCapacity);
  // Every light is either in its buckets or global.
  std::set<uint16_t> global(grid.globalLights.begin(), grid.globalLights.end());
  for (uint32_t g = 0; g < grid.header[2]; ++g) EXPECT_TRUE(global.count(grid.IndexEntry(grid.header[1] + g)));
  EXPECT_EQ(global.size(), grid.header[2]);
}

TEST(LightGrid, SameLightAndTheObjectLookup)
{
  PointLight a = Light(1, 2, 3, 4);
  PointLight b = a;
  EXPECT_TRUE(LightGrid::SameLight(a, b));
  b.shadowIndex = 2;
  EXPECT_FALSE(LightGrid::SameLight(a, b));
  b = a;
  b.colour[2] = 0.5f;
  EXPECT_FALSE(LightGrid::SameLight(a, b));
  // The comparison is by value and NaN equals nothing, so such a light does not even match itself.
  a.falloff = b.falloff = std::numeric_limits<float>::quiet_NaN();
  b.colour[2] = a.colour[2];
  EXPECT_FALSE(LightGrid::SameLight(a, a));

  LightGrid grid;
  // These centres lie inside the box used below, so all 34 touch it. The stamps start at 0 and the
  // query uses 1, so none counts as seen yet.
  for (int i = 0; i < 34; ++i) grid.lights.push_back(Light(0, 0, float(i), 2));
  grid.lights.push_back(Light(12, 0, 0, 2)); // distance to the box exactly its radius: not touching
  std::vector<uint32_t> stamps(grid.lights.size(), 0);
  LightQuery q;
  q.boxMin[0] = q.boxMin[1] = q.boxMin[2] = 0.0f;
  q.boxMax[0] = 10.0f;
  q.boxMax[1] = q.boxMax[2] = 40.0f;
  q.stamps = stamps.data();
  q.stamp = 1;
  grid.AddLightIfTouching(q, 34);
  EXPECT_EQ(q.used, 0u);
  for (uint32_t i = 0; i < 32; ++i) {
    grid.AddLightIfTouching(q, i);
    grid.AddLightIfTouching(q, i); // seen already
  }
  EXPECT_EQ(q.used, 32u);
  EXPECT_FALSE(q.overflow);
  EXPECT_EQ(q.Slot(0), 0u);
  EXPECT_EQ(q.Slot(31), 31u);
  // A query holds 32 lights. The next one that touches sets overflow and leaves the stored slots
  // as they are.
  grid.AddLightIfTouching(q, 32);
  EXPECT_TRUE(q.overflow);
  EXPECT_EQ(q.used, 32u);
}

TEST(BuildCubeFaceViewProjections, FacesLookAlongTheAxes)
{
  std::array<TMatrix4<float>, 6> faces;
  BuildCubeFaceViewProjections(faces);
  const float directions[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    const float* d = directions[face];
    float clip[4];
    // Points are row vectors, so the translation is in row 3 of the matrix.
    for (int c = 0; c < 4; ++c) clip[c] = d[0] * faces[face](0, c) + d[1] * faces[face](1, c) + d[2] * faces[face](2, c) + faces[face](3, c);
    // The face's centre at distance 1: clip (0, 0, 0.8181818, 1).
    EXPECT_NEAR(clip[0], 0.0f, 1e-6f);
    EXPECT_NEAR(clip[1], 0.0f, 1e-6f);
    EXPECT_NEAR(clip[2], 0.8181818f, 1e-5f);
    EXPECT_NEAR(clip[3], 1.0f, 1e-6f);
  }
  // +X has up (0, -1, 0): world +Y lands at clip y -1.
  const TMatrix4<float>& px = faces[0];
  const float y = 0 * px(0, 1) + 1 * px(1, 1) + 0 * px(2, 1) + px(3, 1);
  EXPECT_NEAR(y, -1.0f, 1e-6f);
}

} // namespace
} // namespace ke::render
