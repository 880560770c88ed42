// The server's voxel tools and queries on a real terrain collection (Null backend): the
// generators' voxels, colours and normals, the normal displays, the two rebuilds, and the
// stream slot and collection records the statistics tables read.
#include "VoxelWorldFixture.h"
#include "kmLegacyScene/VmScene.h"

#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_core/Streaming/kmStreaming.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/Direction15.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using Head = _KmVPlotterHead;

// Records the lines the tools draw.
class LineRecorder final : public FirstSceneDebugDraw
{
public:
  // Holds copies of the values, because DrawLine receives bare pointers that need not stay valid
  // once the call returns.
  struct DrawnLine
  {
    float from[3], to[3], colour[4];
    int32_t lifetime;
  };
  // The member initialiser reads the installed drawer before the body replaces it, so the
  // destructor can put it back. Recorders must therefore end in the reverse order of their
  // creation. The tests give each one a scope of its own, which also starts it with an empty list.
  LineRecorder() : mPrevious(FirstSceneDebugDraw::Get()) { FirstSceneDebugDraw::Install(this); }
  ~LineRecorder() override { FirstSceneDebugDraw::Install(mPrevious); }
  // The second colour and the float after it are left unnamed and dropped; no test here checks
  // them.
  void DrawLine(const float from[3], const float to[3], const float colour[4], const float[4], float,
                int32_t lifetime) override
  {
    DrawnLine l{};
    // The comma joins both assignments into the loop body, so from and to are copied together for
    // each axis.
    for (int i = 0; i < 3; ++i) l.from[i] = from[i], l.to[i] = to[i];
    for (int i = 0; i < 4; ++i) l.colour[i] = colour[i];
    l.lifetime = lifetime;
    lines.push_back(l);
  }
  std::vector<DrawnLine> lines;

private:
  FirstSceneDebugDraw* mPrevious;
};

// Each test starts with collection 0 freshly set up. The tools run through world, and the static
// helpers then read the result straight from the terrain's layers instead of asking the tools
// themselves.
class VoxelToolsTest : public test::VoxelWorldFixture
{
protected:
  void SetUp() override
  {
    VoxelWorldFixture::SetUp();
    world = &Make(false);
    // Collections 0 to 3 are removed first, so that the setup of collection 0 below does not meet
    // one left by Make. A result of 0 from SetupCollection is success.
    for (int32_t id = 0; id < 4; ++id) KmGetVmScene().DestroyCollection(id);
    ASSERT_EQ(world->SetupCollection(0, 0, true, FilePath()), 0);
  }
  // Returns the live head, not a copy: tests write to mSlots through it to take a layer away. It
  // needs collection 0 to exist.
  static Head& Terrain() { return *KmGetProjCore()->mHeads.mHeads[0]; }
  // Looks the layer up through the slot table on each call, so a test that sets a slot to -1
  // changes what this finds. C32 and N16 dereference the result without a check and must not be
  // used after that.
  static database::ILayer* Layer(int32_t slot)
  {
    return Terrain().GetLayerManager()->GetLayerSafe(Terrain().GetSlotLayerId(slot));
  }
  static uint32_t Shift() { return Terrain().GetLodRecord(0).VoxelShift(); }
  // Turns voxel indices into volume units. With a shift of 3, for example, a voxel is 8 units wide
  // and (1, 2, 0) becomes (8, 16, 0).
  static TVector3<int> At(int x, int y, int z) { return {x << Shift(), y << Shift(), z << Shift()}; }
  // Reads LOD 0 only. The result carries both a found flag and a value, and a cleared voxel may
  // still be found with value 0.
  static KmVoxelRead32 C32(int x, int y, int z)
  {
    return KmReadVoxel32(*Layer(Head::kSlotColor32)->GetLod(0), At(x, y, z));
  }
  // N16 is stored with y and z exchanged.
  static uint16_t N16(int x, int y, int z)
  {
    const TVector3<int> p = At(x, y, z);
    const KmBTVolume::Located at = KmBTVolume::LocateVoxel(*Layer(Head::kSlotN16)->GetLod(0), {p.x, p.z, p.y});
    // No element means nothing is stored there. It reads as 0, the same as a cleared normal, so
    // callers cannot tell the two apart.
    return at.element ? *at.element : 0;
  }

  VoxelFirstScene* world = nullptr;
};

TEST_F(VoxelToolsTest, GeneratorsPlotTheirShapesColoursAndNormals)
{
  kmtest::ProcessLogCapture log;
  ASSERT_TRUE(world->GenTestVoxelScene2());
  const uint32_t dark = KmPackColorC32({0.1f, 0.1f, 0.1f}), grey = KmPackColorC32({0.5f, 0.5f, 0.5f});
  const uint16_t east = math::PackDirection15(1, 0, 0);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z));
        const KmVoxelRead32 c = C32(x, y, z);
        ASSERT_TRUE(c.found);
        // A checkerboard by the parity of the index sum: (0, 0, 0) has sum 0 and is grey, (1, 0,
        // 0) has sum 1 and is dark.
        EXPECT_EQ(c.value, (x + y + z) % 2 ? dark : grey);
        EXPECT_EQ(N16(x, y, z), y == 1 ? east : 0) << "only the middle row carries a normal";
      }
  // The first voxel past the box in x must be neither found nor coloured, which fixes the width at
  // 4.
  EXPECT_FALSE(C32(4, 0, 0).found || C32(4, 0, 0).value);
  EXPECT_TRUE(log.Contains("Server::GenTestVoxelScene2:  generating ...."));
  EXPECT_TRUE(log.Contains("posi="));
  EXPECT_TRUE(log.Contains("Server::GenTestVoxelScene2 END"));
  database::LayerLod* coarse = Layer(Head::kSlotVolume)->GetLod(1);
  ASSERT_NE(coarse, nullptr);
  EXPECT_GT(coarse->GetBtCount(), 0u) << "the coarser geometry was rebuilt";

  // The hollow box ends with its colour compressed into C4 and C32 cleared.
  ASSERT_TRUE(world->GenTestVoxelScene3());
  EXPECT_TRUE(log.Contains("Server::GenTestVoxelScene3:  filtering and color compression ...."));
  EXPECT_TRUE(Layer(Head::kSlotColor32)->IsEmpty());
  EXPECT_GT(Layer(3)->GetLod(0)->GetBtCount(), 0u);
}

TEST_F(VoxelToolsTest, TheTriangleStackHasItsYellowWedge)
{
  ASSERT_TRUE(world->GenTestVoxelScene());
  const uint32_t yellow = KmPackColorC32({1, 1, 0}), green = KmPackColorC32({0, 1, 0});
  struct Case
  {
    int x, y, z;
    bool present, yellow;
  };
  // Row y is 4 (y + 1) voxels wide: row 0 ends at x = 3, so x = 4 is empty, and row 127 ends at x
  // = 511. At x = 0 the colour changes from green at y = 63 to yellow at y = 65, while the far end
  // of row 127 is green again.
  const Case cases[] = {
      {0, 0, 0, true, false},    {3, 0, 127, true, false}, {4, 0, 0, false, false}, // rows of 4 (y + 1)
      {0, 127, 5, true, true},   {511, 127, 5, true, false}, {0, 65, 0, true, true},
      {0, 63, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z));
    const KmVoxelRead32 v = C32(c.x, c.y, c.z);
    if (!c.present) {
      // An empty place passes either as not found or as found with value 0.
      EXPECT_FALSE(v.found && v.value != 0);
      continue;
    }
    EXPECT_EQ(v.value, c.yellow ? yellow : green);
  }
}

TEST_F(VoxelToolsTest, PatternBandsFollowThePatternSizeAndBadSizesAreRefused)
{
  const uint32_t yellow = KmPackColorC32({1, 1, 0}), green = KmPackColorC32({0, 1, 0});
  const uint16_t up = math::PackDirection15(0, 0, 1), down = math::PackDirection15(0, 0, -1);
  struct Case
  {
    int32_t maxZ, patternSize;
    std::vector<bool> yellowAtZ;
  };
  // The expected colour is yellow where z / patternSize is odd. With size 2, z = 0 and 1 give 0
  // and are green, z = 2 and 3 give 1 and are yellow. With size 9, z = 0 to 2 all give 0.
  const Case cases[] = {
      {4, 1, {false, true, false, true}},
      {4, 2, {false, false, true, true}},
      {3, 9, {false, false, false}}, // larger than the volume: all green, normals down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patternSize);
    // The sizes come in the order z, y, x. The probes below at x = 2, y = 1 are the last column of
    // a block 3 wide and 2 deep, so they lie on its surface and keep their colour and normal.
    ASSERT_TRUE(world->MakeVoxelScene(c.maxZ, 2, 3, c.patternSize));
    for (int z = 0; z < c.maxZ; ++z) {
      EXPECT_EQ(C32(2, 1, z).value, c.yellowAtZ[z] ? yellow : green) << z;
      EXPECT_EQ(N16(2, 1, z), c.yellowAtZ[z] ? up : down) << z;
    }
  }
  // A solid block's hidden inner voxels lose their colour and their normal.
  ASSERT_TRUE(world->MakeVoxelScene(5, 5, 5, 1));
  // In a block of 5 voxels a side, (2, 2, 2) is the centre with neighbours all round, while (0, 2,
  // 2) lies on the x = 0 face.
  EXPECT_EQ(C32(2, 2, 2).value, 0u);
  EXPECT_EQ(N16(2, 2, 2), 0);
  EXPECT_NE(C32(0, 2, 2).value, 0u);
  EXPECT_NE(N16(0, 2, 2), 0);
  // Created only after the accepted runs, so the absence of the "started" line below speaks for
  // the refused calls alone.
  kmtest::ProcessLogCapture log;
  for (int32_t bad : {0, -3}) EXPECT_FALSE(world->MakeVoxelScene(2, 2, 2, bad));
  EXPECT_TRUE(log.Contains("FirstScene::MakeVoxelScene: refused (patternSize must be at least 1)"));
  EXPECT_FALSE(log.Contains("Server::MakeVoxelScene started"));
  // Non-positive sizes plot nothing but still run the frame.
  ASSERT_TRUE(world->MakeVoxelScene(0, -1, 5, 1));
  EXPECT_TRUE(log.Contains("Server::MakeVoxelScene finished"));
}

TEST_F(VoxelToolsTest, NormalDisplaysDrawFromStoredNormalsAndRefuseWhatIsNotThere)
{
  kmtest::ProcessLogCapture log;
  {
    LineRecorder lines;
    // An empty layer is not an error: the display succeeds, draws nothing and reports 0/0.
    EXPECT_TRUE(world->ShowAllNormalsPerVoxel(0));
    EXPECT_TRUE(lines.lines.empty());
    EXPECT_TRUE(log.Contains("ShowNormals END (0/0)"));
  }
  {
    // One stored normal: its line starts at the voxel (in world axes) and is three voxels long.
    const TVector3<int> p = At(37, 21, 13);
    ASSERT_EQ(KmPlotVoxel(Terrain().GetLodRecord(0), p, math::PackDirection15(0, 0, 1)), 0);
    LineRecorder lines;
    EXPECT_TRUE(world->ShowAllNormalsPerVoxel(0));
    ASSERT_EQ(lines.lines.size(), 1u);
    const auto& l = lines.lines[0];
    const float half = float(Shift() >> 1);
    EXPECT_EQ(std::vector<float>(l.from, l.from + 3),
              (std::vector<float>{float(p.x) + half, float(p.y) + half, float(p.z) + half}));
    // Both tolerances scale with the line's length. With a shift of 3 the line is 24 units long
    // and may be off by 0.24 along z and 0.72 sideways in x.
    EXPECT_NEAR(l.to[2] - l.from[2], float(3 << Shift()), float(3 << Shift()) * 0.01f);
    EXPECT_NEAR(l.to[0], l.from[0], float(3 << Shift()) * 0.03f);
    // Plotting 0 removes the normal but leaves its block allocated. That block is still counted in
    // blocks below, hence the blocks - 1 expected from the display per block.
    ASSERT_EQ(KmPlotVoxel(Terrain().GetLodRecord(0), p, 0), 0);
  }
  ASSERT_TRUE(world->MakeVoxelScene(2, 4, 4, 1)); // 32 voxels in one block, all with normals
  const uint64_t blocks = Layer(Head::kSlotN16)->GetLod(0)->GetBtCount();
  ASSERT_GT(blocks, 0u);
  {
    LineRecorder lines;
    EXPECT_TRUE(world->ShowAllNormalsPerVoxel(0));
    EXPECT_FALSE(lines.lines.empty());
    for (const auto& l : lines.lines) {
      EXPECT_EQ(l.lifetime, 40000);
      EXPECT_EQ(std::vector<float>(l.colour, l.colour + 4), (std::vector<float>{1, 0, 0, 1})) << "LOD 0 is red";
      // Every stored normal is straight up or down (y and z exchanged in the layer).
      EXPECT_FLOAT_EQ(l.from[0], l.to[0]);
    }
    // The first number is the count of lines drawn. The text stops at the slash, so the second
    // number is left open.
    EXPECT_TRUE(log.Contains("ShowNormals END (" + std::to_string(lines.lines.size()) + "/"));
  }
  {
    LineRecorder lines;
    EXPECT_TRUE(world->ShowAllNormalsPerBT(0));
    EXPECT_EQ(lines.lines.size(), blocks - 1) << "one line per block, none for the block whose normal was cleared";
    EXPECT_TRUE(log.Contains("ShowNormals2 END"));
  }
  // Coarse levels shift by a negative count the other way instead of failing.
  ASSERT_TRUE(world->RebuildLODsGradientMethod({{INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX}}));
  const int32_t last = int32_t(Layer(Head::kSlotN16)->GetLodCount()) - 1;
  // Tries LOD 1 and 2 at most, and fewer when the layer has fewer levels.
  for (int32_t lod = 1; lod <= std::min(last, 2); ++lod) EXPECT_TRUE(world->ShowAllNormalsPerBT(lod)) << lod;

  // One below the range, one just past the last level and one far past it; both displays must
  // return false for each.
  for (int32_t lod : {-1, last + 1, 20}) {
    EXPECT_FALSE(world->ShowAllNormalsPerVoxel(lod)) << lod;
    EXPECT_FALSE(world->ShowAllNormalsPerBT(lod)) << lod;
  }
  EXPECT_TRUE(log.Contains("is outside the N16 layer or the colour table"));

  // Without the layer.
  Terrain().mSlots[Head::kSlotN16] = -1;
  // The slot stays at -1 until the test ends, so nothing after this may read normals through the
  // helpers.
  EXPECT_FALSE(world->ShowAllNormalsPerVoxel(0));
  EXPECT_TRUE(log.Contains("N16 layer not initialized"));
}

TEST_F(VoxelToolsTest, RebuildsRunOverTheBoxAndOutlineIt)
{
  ASSERT_TRUE(world->MakeVoxelScene(8, 8, 8, 4));
  kmtest::ProcessLogCapture log;
  // Eight voxels a side from the origin, in volume units, which matches the scene made above.
  const KmAabbI box{{0, 0, 0}, {int(8u << Shift()), int(8u << Shift()), int(8u << Shift())}};
  {
    LineRecorder lines;
    EXPECT_TRUE(world->RebuildLODsBrightnessMethod(box));
    ASSERT_EQ(lines.lines.size(), 12u) << "the box's edges";
    for (const auto& l : lines.lines) EXPECT_EQ(l.lifetime, 300000);
  }
  EXPECT_TRUE(log.Contains("Rebuilding C32 and N16 LODs using the brightness method " + KmAabbI::ToText(box)));
  EXPECT_TRUE(log.Contains("C32 and N16 LODs rebuilt using the brightness method ..... "));
  EXPECT_NE(N16(0, 0, 0), 0) << "normals were generated";
  EXPECT_GT(Layer(Head::kSlotN16)->GetLod(1)->GetBtCount(), 0u);

  EXPECT_TRUE(world->RebuildLODsGradientMethod(box));
  for (const char* line : {"Rebuilding LODs for N16 ..... ", "N16 LODs rebuilt ..... ",
                           "Rebuilding LODs for C32 ..... ", "C32 and N16 LODs rebuilt using the gradient method ..... "})
    EXPECT_TRUE(log.Contains(line)) << line;

  // Without an N16 layer normals cannot be generated: the gradient method stops, the
  // brightness method still invalidates and outlines.
  Terrain().mSlots[Head::kSlotN16] = -1;
  // The return value is what differs between the methods without normals: false here, true from
  // the brightness method below, which still draws its 12 edges.
  EXPECT_FALSE(world->RebuildLODsGradientMethod(box));
  EXPECT_TRUE(log.Contains("GenNormals failed"));
  LineRecorder lines;
  EXPECT_TRUE(world->RebuildLODsBrightnessMethod(box));
  EXPECT_EQ(lines.lines.size(), 12u);
  // Without C32 it does nothing.
  Terrain().mSlots[Head::kSlotColor32] = -1;
  EXPECT_FALSE(world->RebuildLODsBrightnessMethod(box));
  EXPECT_FALSE(world->GenTestVoxelScene());
}

TEST_F(VoxelToolsTest, TheGradientRebuildLeavesLodOneAsItIs)
{
  ASSERT_TRUE(world->MakeVoxelScene(8, 8, 8, 4));
  const KmAabbI box{{0, 0, 0}, {int(8u << Shift()), int(8u << Shift()), int(8u << Shift())}};
  // Taken after the scene is made, so it already includes the blocks that MakeVoxelScene left in
  // LOD 1. The check at the end compares block counts, not the voxels in them.
  const uint64_t before = Layer(Head::kSlotN16)->GetLod(1)->GetBtCount();
  ASSERT_TRUE(world->RebuildLODsGradientMethod(box));
  EXPECT_NE(N16(0, 0, 0), 0) << "normals were generated";
  EXPECT_EQ(Layer(Head::kSlotN16)->GetLod(1)->GetBtCount(), before);
}

TEST_F(VoxelToolsTest, TheSampleTerrainTakesEveryToolAndScales)
{
  const std::string path = mRoot + "Terrain.km";
  // The tools work on a copy in the test's own directory, so the sample in the source tree is not
  // touched.
  std::filesystem::copy_file(std::filesystem::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa/Voxels/Terrain.km", path);
  ASSERT_TRUE(world->LoadVoxelDBFromDisk(FilePath(path), 0, nullptr));
  const uint64_t blocks = Layer(Head::kSlotVolume)->GetLod(0)->GetBtCount();
  ASSERT_GT(blocks, 0u);
  // The widest box that int can express, so the rebuilds cover the terrain wherever it lies.
  const KmAabbI all{{INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX}};
  LineRecorder lines;
  EXPECT_TRUE(world->GenTestVoxelScene2());
  EXPECT_TRUE(world->GenTestVoxelScene3());
  EXPECT_TRUE(world->MakeVoxelScene(4, 4, 4, 2));
  EXPECT_TRUE(world->RebuildLODsGradientMethod(all));
  EXPECT_TRUE(world->RebuildLODsBrightnessMethod(all));
  EXPECT_TRUE(world->ShowAllNormalsPerVoxel(0));
  EXPECT_TRUE(world->ShowAllNormalsPerBT(0));
  EXPECT_FALSE(lines.lines.empty());
  EXPECT_GE(Layer(Head::kSlotVolume)->GetLod(0)->GetBtCount(), blocks) << "the terrain stays";
  const int32_t base = Terrain().mBaseLevel;
  EXPECT_TRUE(world->ResizeTerrain(1));
  EXPECT_EQ(Terrain().mBaseLevel, base + 1);
}

TEST_F(VoxelToolsTest, StreamSlotsAndCollectionsBecomeRecords)
{
  auto& slot = kmstreaming::KmGetStreaming().mClients[5];
  // A copy, while slot is a reference into the shared streaming state. It is written back right
  // after the query and before the first ASSERT, since a failing ASSERT leaves the test at once
  // and would keep the altered slot for later tests.
  const auto saved = slot;
  slot.gid = 42;
  slot.record.silence.fraction = 0.75f;
  slot.record.peer.lag = -1999;
  slot.record.peer.lagState = 2;
  std::vector<StreamingSlotStats> slots;
  world->GetStreamingSlotStats(slots);
  slot = saved;
  ASSERT_EQ(slots.size(), 1u) << "only the slot in use";
  // The record carries the slot's gid, not its index 5 in the client table.
  EXPECT_EQ(slots[0].clientId, 42u);
  EXPECT_EQ(slots[0].freqRatio, 0.75f);
  EXPECT_EQ(slots[0].lagDeviation, -1999);
  EXPECT_EQ(slots[0].lagState, 2u);

  ASSERT_EQ(world->SetupCollection(3, 0, false, FilePath()), 0);
  std::vector<VolumeCollectionInfo> collections;
  world->GetVolumeDbInfo(collections);
  // Collections 0, 1 and 3 are listed, although only 0 and 3 were set up here. Position and id
  // differ from there on: collections[2] is collection 3.
  ASSERT_EQ(collections.size(), 3u) << "never collection 2";
  EXPECT_EQ(collections[0].id, 0u);
  EXPECT_EQ(collections[0].name, Terrain().GetName());
  EXPECT_EQ(collections[0].penCount, uint32_t(Terrain().GetRecordCount()));
  ASSERT_EQ(collections[0].pens.size(), collections[0].penCount);
  const VolumePenInfo& pen = collections[0].pens[0];
  // Layers in use and unused entries must add up to the same total for a pen, here and in
  // collection 3 below.
  EXPECT_EQ(pen.layers.size() + pen.unusedCount, 92u);
  ASSERT_FALSE(pen.layers.empty());
  EXPECT_EQ(pen.layers[0].index, 0u);
  EXPECT_TRUE(pen.layers[0].consistent);
  EXPECT_EQ(pen.layers[0].layerName, Layer(Head::kSlotVolume)->GetName());
  EXPECT_EQ(collections[1].id, 1u);
  EXPECT_EQ(collections[2].id, 3u);
  ASSERT_FALSE(collections[2].pens.empty());
  EXPECT_EQ(collections[2].pens[0].layers.size() + collections[2].pens[0].unusedCount, 92u);
  std::string name;
  EXPECT_TRUE(world->GetCollectionName(0, name));
  EXPECT_FALSE(world->GetCollectionName(9, name));
}

} // namespace
} // namespace ke::studio
