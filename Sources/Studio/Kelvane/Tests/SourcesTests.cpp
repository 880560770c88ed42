// The world's geometry sources on the Null backend: collection bounds and the layer
// block-count printout, the collection statistics and the memory report, and loading.
#include "Studio/Kelvane/FirstSceneSources.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/VmScene.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio {
namespace {

void EnsureHeads()
{
  KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
  while (heads.mCount < 4) {
    heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount);
    ++heads.mCount;
  }
}

class SourcesTest : public render::test::ResourceAssetTest
{
protected:
  void SetUp() override
  {
    render::test::ResourceAssetTest::SetUp();
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    const std::filesystem::path copy = mRoot + "Data";
    std::filesystem::create_directories(copy / "Materials");
    std::filesystem::copy(data / "Shaders", copy / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Lines", copy / "Materials" / "Lines",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Data", copy / "Materials" / "Data",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(Assets::Get().AddSource(copy.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    mSetup.commonAssetsFolder = FilePath(copy.generic_string());
    EnsureHeads();
  }
  void TearDown() override
  {
    mScene.reset();
    KERendVolume::KevvRenderer().RemoveAllEntities();
    render::test::ResourceAssetTest::TearDown();
  }
  VoxelFirstScene& Make(const std::string& options = {})
  {
    mCommandLine = std::make_unique<CommandLine>(options, "/bin/test");
    mSetup.commandLine = mCommandLine.get();
    mScene = std::make_unique<VoxelFirstScene>(false, false, mSetup);
    return *mScene;
  }
  static _KmVPlotterHead& Head(int32_t id) { return *KmGetProjCore()->mHeads.mHeads[id]; }
  // `count` blocks of the geometry layer at level j of the head, one voxel each.
  static void FillBlocks(_KmVPlotterHead& head, int32_t j, int32_t count)
  {
    const database::LayerLod* lod = head.GetLodRecord(j).slots[_KmVPlotterHead::kSlotVolume].lod;
    ASSERT_NE(lod, nullptr) << "level " << j;
    const int32_t unit = 1 << lod->GetLevel();
    for (int32_t i = 0; i < count; ++i)
      ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, i * 8 * unit, 0, 0), 0);
    ASSERT_EQ(lod->GetBtCount(), uint64_t(count));
  }

  VoxelWorldSetup mSetup;
  std::unique_ptr<CommandLine> mCommandLine;
  std::unique_ptr<VoxelFirstScene> mScene;
};

// ---- bounds and block counts

TEST_F(SourcesTest, TheBoxLevelIsTheFinestUnderTheBlockLimit)
{
  Make();
  struct Case
  {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> blocks; // level j (from the coarsest when < 0), block count
    int64_t maxBtCount;
    int32_t level; // from the coarsest when < 0
  };
  const Case cases[] = {
      {"stops before the first level over the limit", {{0, 9}, {1, 4}, {2, 2}}, 3, 2},
      {"every level under the limit", {{0, 2}, {1, 1}}, 3, 0},
      {"an empty level does not stop the walk", {{0, 5}, {2, 1}}, 3, 1},
      {"the coarsest over the limit is still measured", {{-1, 4}}, 3, -1},
      {"no limit measures the finest level", {{0, 9}, {1, 4}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mScene->ClearCollection(0);
    _KmVPlotterHead& head = Head(0);
    const int32_t last = head.GetRecordCount() - 1;
    ASSERT_GT(last, 3);
    for (const auto& [j, n] : c.blocks) FillBlocks(head, j < 0 ? last + 1 + j : j, n);
    EXPECT_EQ(ChooseAABBLevel(head, c.maxBtCount), c.level < 0 ? last + 1 + c.level : c.level);
  }
}

TEST_F(SourcesTest, TheBoxIsMeasuredAndPrintedInMetres)
{
  EXPECT_EQ(FormatAABBiMetres({{8192, 0, -16384}, {16384, 4096, 0}}), "1.00,0.00,-2.00..2.00,0.50,0.00");

  VoxelFirstScene& scene = Make();
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  {
    kmtest::GLogCapture legacy;
    KmAabbI box{};
    GetCollectionAABBi(box, Head(0), true, 0, 100000, true);
    EXPECT_TRUE(box.IsEmpty());
    EXPECT_NE(legacy.Text().find("Calculating geometry AABB of a collection (voxel DB)..\n"
                                 "Warning: Failed to calculate approximate geometry AABB of collection (voxel DB)\n"),
              std::string::npos)
        << legacy.Text();
  }
  const database::LayerLod* lod = Head(0).GetLodRecord(0).slots[_KmVPlotterHead::kSlotVolume].lod;
  ASSERT_NE(lod, nullptr);
  const int32_t unit = 1 << lod->GetLevel();
  ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, 8192, 0, -16384 + 0 * unit), 0);
  kmtest::GLogCapture legacy;
  KmAabbI box{};
  GetCollectionAABBi(box, Head(0), true, 0, 100000, true);
  ASSERT_FALSE(box.IsEmpty());
  EXPECT_LE(box.min[0], 8192);
  EXPECT_GE(box.max[0], 8192);
  EXPECT_NE(legacy.Text().find("Approximate geometry AABB of collection (voxel DB) is " + FormatAABBiMetres(box) +
                               "[m]\n"),
            std::string::npos)
      << legacy.Text();
}

TEST_F(SourcesTest, BlockCountsPrintOncePerPeriodAndNotWithoutOne)
{
  VoxelFirstScene& scene = Make();
  ASSERT_EQ(scene.SetupCollection(2, 0, true, FilePath()), 0);
  _KmVPlotterHead& head = Head(2);
  FillBlocks(head, 0, 3);
  const database::LayerLod* lod = head.GetLodRecord(0).slots[_KmVPlotterHead::kSlotVolume].lod;
  database::ILayerManager* manager = head.GetLayerManager();
  const int32_t layerId = head.GetSlotLayerId(_KmVPlotterHead::kSlotVolume);
  const std::string name = head.GetSlotName(_KmVPlotterHead::kSlotVolume);
  ASSERT_EQ(manager->GetLayerSafe(layerId)->GetLod(0), lod) << "level 0 is the layer's first level";

  for (const int32_t period : {0, -1}) {
    kmtest::GLogCapture legacy;
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), period);
    EXPECT_EQ(legacy.Text(), "");
  }
  {
    kmtest::GLogCapture legacy;
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), 60000);
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), 60000);
    EXPECT_EQ(legacy.Text().rfind(name + ": 3 ", 0), 0u) << legacy.Text();
    EXPECT_EQ(legacy.Text().find(name, 1), std::string::npos) << "once within the period: " << legacy.Text();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kmtest::GLogCapture legacy;
  VPuzzleObject::DebugPrintLayerBtCounts("no such layer", 1);
  EXPECT_EQ(legacy.Text(), "no such layer: ? ? ? ? ? \n");
}

// ---- statistics and the memory report

float Stat(uint32_t id, const std::string& name)
{
  return KELog::GetValue("Database/Collection " + std::to_string(id) + "/" + name, -1.0f);
}

TEST_F(SourcesTest, InvalidIdsAreReportedAndEmptySlotsAnswerQuietly)
{
  VoxelFirstScene& scene = Make();
  kmtest::ProcessLogCapture log;
  CollectionMemoryUsageInfo info{};
  CollectionPerfCounters counters{};
  EXPECT_FALSE(scene.GetCollectionMemoryUsageInfo(4, info));
  EXPECT_FALSE(scene.GetCollectionPerfCounters(4, counters));
  EXPECT_EQ(scene.GetCollectionPreferredLoad(4), 0u);
  scene.SetCollectionPreferredLoad(4, 5);
  EXPECT_TRUE(log.Contains("Invalid collection id : 4"));

  KmGetVmScene().DestroyCollection(1);
  EXPECT_FALSE(scene.GetCollectionMemoryUsageInfo(1, info));
  EXPECT_EQ(scene.GetCollectionPreferredLoad(1), 0u);

  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  scene.SetCollectionPreferredLoad(0, uint64_t(5) << 33);
  EXPECT_EQ(scene.GetCollectionPreferredLoad(0), uint64_t(5) << 33);
}

TEST_F(SourcesTest, FramesPublishValuesAgainstThePreviousQuery)
{
  // Paged storage counts its blocks and pages.
  const std::string swap = mRoot + "swap";
  std::filesystem::create_directories(swap);
  VoxelFirstScene& scene = Make("-db-use-paged-storage 0 -db-swap-file-location " + swap);
  for (int32_t id = 0; id < 4; ++id) KmGetVmScene().DestroyCollection(id);
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  FillBlocks(Head(0), 0, 3);
  ASSERT_EQ(scene.SetupCollection(1, 0, true, FilePath()), 0);

  scene.PreUpdate();
  CollectionMemoryUsageInfo m{};
  ASSERT_TRUE(scene.GetCollectionMemoryUsageInfo(0, m));
  ASSERT_GT(m.currentBlockCount, 0u);
  CollectionPerfCounters c{};
  ASSERT_TRUE(scene.GetCollectionPerfCounters(0, c));
  ASSERT_GT(c.pageAccessCount, 0u);
  // The first frame compares against zero.
  EXPECT_EQ(Stat(0, "Current Block Count"), float(m.currentBlockCount));
  EXPECT_EQ(Stat(0, "Block Count Change per Frame"), float(m.currentBlockCount));
  EXPECT_EQ(Stat(0, "Load Change per Frame"), float(m.currentLoad));
  EXPECT_EQ(Stat(0, "BT Dictionary Size"), float(m.btDictionarySize));
  EXPECT_EQ(Stat(0, "Page Access Count per Frame"), float(c.pageAccessCount));
  EXPECT_FLOAT_EQ(Stat(0, "Page Hit Ratio per Frame"), float(c.pageHitRatio * 100.0));
  EXPECT_NE(Stat(1, "Current Block Count"), -1.0f) << "every set-up collection publishes";
  EXPECT_EQ(Stat(2, "Current Block Count"), -1.0f) << "an empty slot publishes nothing";
  EXPECT_EQ(KELog::GetValue("Dev/RAPrep/EntityRootNodeUpdateStats", -1.0f), 0.0f);

  // A frame without traffic: no change, and the frame's ratios are all hits.
  scene.PreUpdate();
  EXPECT_EQ(Stat(0, "Block Count Change per Frame"), 0.0f);
  EXPECT_EQ(Stat(0, "Load Change per Frame"), 0.0f);
  EXPECT_EQ(Stat(0, "Page Access Count per Frame"), 0.0f);
  EXPECT_EQ(Stat(0, "Page Hit Ratio per Frame"), 100.0f);
  EXPECT_EQ(Stat(0, "Page Miss Ratio per Frame"), 0.0f);
  EXPECT_EQ(Stat(0, "Page Disk Read Avg Duration per Frame"), 0.0f);
  EXPECT_EQ(Stat(0, "Page Disk Write Avg Duration per Frame"), 0.0f);
}

TEST_F(SourcesTest, TheMemoryReportNamesLoadedCollectionsAndTheDebugDraw)
{
  VoxelFirstScene& scene = Make();
  for (int32_t id = 0; id < 4; ++id) KmGetVmScene().DestroyCollection(id);
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  FillBlocks(Head(0), 0, 3);
  ASSERT_EQ(scene.SetupCollection(1, 0, false, FilePath()), 0); // no layers: nothing stored

  std::map<std::string, uint64_t> memory{{"Debug Draw", 7}}, counts;
  scene.CollectMemoryUsage(memory, counts);
  ASSERT_TRUE(scene.debugLines);
  EXPECT_EQ(memory["Debug Draw"], 7 + scene.debugLines->GetSizeInBytes()) << "added to what is there";
  CollectionMemoryUsageInfo m{};
  ASSERT_TRUE(scene.GetCollectionMemoryUsageInfo(0, m));
  EXPECT_EQ(memory.at("Voxel DB (surface0)"), m.currentLoad + m.btDictionarySize);
  EXPECT_EQ(counts.at("Voxel DB (surface0)"), m.currentBlockCount);
  // A fresh manager's dictionary already counts, so the unfilled impex collection is
  // listed; the empty slots 2 and 3 are not.
  ASSERT_TRUE(scene.GetCollectionMemoryUsageInfo(1, m));
  EXPECT_EQ(memory.at("Voxel DB (impex)"), m.currentLoad + m.btDictionarySize);
  EXPECT_EQ(counts.at("Voxel DB (impex)"), 0u);
  EXPECT_EQ(memory.size(), 3u);
}

} // namespace
} // namespace ke::studio
