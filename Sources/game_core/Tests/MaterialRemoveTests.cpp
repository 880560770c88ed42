#include "MatterFixture.h"

#include <string>

namespace {

using namespace mtest;

void Mark(const LayerLod& mask, const Box3<int>& b)
{
  for (int z = b.min.z; z < b.max.z; z += kEdge)
    for (int y = b.min.y; y < b.max.y; y += kEdge)
      for (int x = b.min.x; x < b.max.x; x += kEdge) ke::database::VoxelWriter::SetVoxel(mask, x, y, z);
}

// The slab with five LODs, so that the walk four levels up exists.
struct RmWorld : World
{
  RmWorld() : World(true, false, 5) { KmDemoMaskReportReset(); }
  void Run(const float sp[4], uint32_t mode, Box3<int>* removed = nullptr, Box3<int>* colour = nullptr)
  {
    Box3<int> r(true), c(true);
    _DemoMaterialWork work;
    DemoMaterialRemoveTool(&work, core.get(), nullptr, 0, sp, removed ? removed : &r, colour ? colour : &c, mode);
  }
};

TEST(MaterialRemoval, ModesRemoveOnlyTheirMaterials)
{
  const uint32_t sets[8] = {0x008, 0x048, 0x248, 0x148, 0x348, 0x368, 0x378, 0x37C};
  for (uint32_t m = 0; m < 8; ++m) EXPECT_EQ(KmMaterialRemoveSet(m), sets[m]) << m;
  EXPECT_EQ(KmMaterialRemoveSet(15), 0x37Cu);

  // Sand for x < 256, brick from 256 to 320, mortar beyond; the sphere takes a bite of all three.
  struct Case
  {
    uint32_t mode;
    bool sand, brick, mortar;
  };
  const Case cases[] = {{0, true, false, false}, {2, true, true, false}, {3, true, false, true}, {4, true, true, true}};
  for (const Case& c : cases) {
    RmWorld w;
    Mark(*w.AddMask("sand mask"), KmBoxIMake(0, 0, 0, 256, 64, 512));
    Mark(*w.AddMask("brick mask"), KmBoxIMake(256, 0, 0, 320, 64, 512));
    Mark(*w.AddMask("mortar mask"), KmBoxIMake(320, 0, 0, 512, 64, 512));
    const float sp[4] = {288.0f, 64.0f, 256.0f, 60.0f};
    Box3<int> removed(true);
    w.Run(sp, c.mode, &removed);
    EXPECT_EQ(!IsSet(w.T(), V(240, 56, 256)), c.sand) << c.mode;
    EXPECT_EQ(!IsSet(w.T(), V(288, 56, 256)), c.brick) << c.mode;
    EXPECT_EQ(!IsSet(w.T(), V(328, 56, 256)), c.mortar) << c.mode;
    // Just outside the radius, and a voxel of no material inside it, stay.
    EXPECT_TRUE(IsSet(w.T(), V(224, 56, 256))) << c.mode;
    EXPECT_LE(removed.min.x, 244);
  }
}

// Sand on top; below y = 48 the voxels are in the given masks. The sphere digs
// the sand only, exposing the layer below.
std::vector<uint32_t> ExposedColours(bool sandBelow, bool rockBelow)
{
  RmWorld w;
  const Box3<int> top = KmBoxIMake(0, 48, 0, 512, 64, 512), below = KmBoxIMake(0, 0, 0, 512, 48, 512);
  const LayerLod& sand = *w.AddMask("sand mask");
  Mark(sand, top);
  if (sandBelow) Mark(sand, below);
  const LayerLod& rock = *w.AddMask("rock mask");
  if (rockBelow) Mark(rock, below);
  Mark(*w.AddMask("surfmask"), KmBoxIMake(0, 56, 0, 512, 64, 512));
  const uint32_t kept = 0x12345u;
  KmPlotVoxelC32(w.T().GetLodRecord(0), V(256, 40, 256), kept);
  KmMaterialRemoveRandReset();
  const float sp[4] = {260.0f, 64.0f, 260.0f, 18.0f};
  Box3<int> colour(true);
  w.Run(sp, 0, nullptr, &colour);
  EXPECT_FALSE(IsSet(w.T(), V(256, 48, 256)));
  EXPECT_TRUE(IsSet(w.T(), V(256, 40, 256)));
  EXPECT_EQ(C32(w.T(), V(256, 40, 256)), kept) << "a voxel with a colour keeps it";
  std::vector<uint32_t> out;
  for (int z = 224; z < 296; z += kEdge)
    for (int x = 224; x < 296; x += kEdge) out.push_back(C32(w.T(), V(x, 40, z)));
  EXPECT_FALSE(colour.min.x > colour.max.x);
  return out;
}

TEST(MaterialRemoval, ExposedVoxelsTakeTheirMaterialColourRockLast)
{
  const std::vector<uint32_t> both = ExposedColours(true, true);
  const std::vector<uint32_t> rock = ExposedColours(false, true);
  const std::vector<uint32_t> sand = ExposedColours(true, false);
  size_t coloured = 0;
  for (uint32_t c : rock) coloured += c != 0;
  EXPECT_GT(coloured, 1u);
  EXPECT_EQ(both, rock) << "rock wins over sand";
  EXPECT_NE(sand, rock);
}

TEST(MaterialRemoval, MissingCoarsePenOnlyWarns)
{
  World w(true, false); // two LODs: no pen at LOD 4
  Mark(*w.AddMask("sand mask"), KmBoxIMake(0, 0, 0, 512, 64, 512));
  kmtest::GLogCapture log;
  const float sp[4] = {256.0f, 64.0f, 256.0f, 60.0f};
  Box3<int> r(true), c(true);
  _DemoMaterialWork work;
  // The hit's level itself beyond the pens (2 of them) warns for its coarse pen too.
  for (const int32_t lod : {0, 2, 5}) {
    log.Clear();
    DemoMaterialRemoveTool(&work, w.core.get(), nullptr, lod, sp, &r, &c, 0);
    EXPECT_EQ(log.Count("WARN: Material RM Tool: cannot load matter mask low-LOD pen #" + std::to_string(lod + 4) +
                        "!\n"),
              1u)
        << lod;
  }
  EXPECT_TRUE(IsSet(w.T(), V(256, 56, 256)));
  EXPECT_GT(r.min.x, r.max.x);
}

} // namespace
