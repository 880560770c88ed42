// The world's geometry sources on the Null backend: collection bounds and the layer
// block-count printout, the collection statistics and the memory report, and loading.
#include "VoxelWorldFixture.h"
#include "Studio/Kelvane/FirstSceneSources.h"
#include "LegacyGraphics/LProbeTexture.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Studio/Kelvane/LightprobeAgent.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/PlexaVoxelWorld.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/AssetImage/AssetImage.h"
#include "Core/Image/Image.h"
#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "game_core/KmHalf.h"
#include "game_core/KmProjCore.h"
#include "kmImport2D/kmImport2D.h"
#include "km_t/tSampleAttr.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "km_t/Tests/KmTestLog.h"

#include "Core/MemoryStats.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <tinyexr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio {
namespace {

using test::EnsureHeads;

// Builds voxel worlds over a temporary folder and checks what measuring, loading, binding and
// resizing geometry return, log and leave behind. The usual path is Make, then a set-up or load
// that puts a layer manager behind a plotter head, then the call under test with a log capture
// opened just before it. Collections, heads, the renderer and the raytracer are globals, so tests
// put the parts they depend on into a known state first. The light-probe tests at the end use a
// fixture of their own, swap the ray run or the compiler entries for fakes, and read the recorded
// texture writes.
class SourcesTest : public test::VoxelWorldFixture
{
protected:
  VoxelFirstScene& Make(const std::string& options = {}) { return VoxelWorldFixture::Make(false, options); }
  static _KmVPlotterHead& Head(int32_t id) { return *KmGetProjCore()->mHeads.mHeads[id]; }
  // `count` blocks of the geometry layer at level j of the head, one voxel each.
  static void FillBlocks(_KmVPlotterHead& head, int32_t j, int32_t count)
  {
    // The head's record for level j leads to the layer level that stores its volume, so the voxels
    // written here are the ones the head itself sees.
    const database::LayerLod* lod = head.GetLodRecord(j).slots[_KmVPlotterHead::kSlotVolume].lod;
    ASSERT_NE(lod, nullptr) << "level " << j;
    // Coordinates are in the finest units, and a voxel of this level spans 1 << GetLevel() of
    // them.
    const int32_t unit = 1 << lod->GetLevel();
    // Steps of eight voxels put each write in a block of its own: at GetLevel() 3 the x positions
    // are 0, 64, 128 and so on.
    for (int32_t i = 0; i < count; ++i)
      ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, i * 8 * unit, 0, 0), 0);
    // Equality holds if the level was empty before, so the helper suits a collection just cleared
    // or set up, and one call per level.
    ASSERT_EQ(lod->GetBtCount(), uint64_t(count));
  }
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
  // The walk starts at the coarsest level and moves finer until a level exceeds the limit. With
  // limit 3 the first row passes level 2 (2 blocks), meets 4 blocks at level 1 and answers 2. In
  // the third row the empty level 1 passes, level 0 has 5, so the answer is 1 although that level
  // holds nothing. A limit of 0 turns the check off.
  const Case cases[] = {
      {"stops before the first level over the limit", {{0, 9}, {1, 4}, {2, 2}}, 3, 2},
      {"every level under the limit", {{0, 2}, {1, 1}}, 3, 0},
      {"an empty level does not stop the walk", {{0, 5}, {2, 1}}, 3, 1},
      {"the coarsest over the limit is still measured", {{-1, 4}}, 3, -1},
      {"no limit measures the finest level", {{0, 9}, {1, 4}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One world serves all rows, so the collection is emptied first; blocks left from the previous
    // row would break the exact count in FillBlocks.
    mScene->ClearCollection(0);
    _KmVPlotterHead& head = Head(0);
    const int32_t last = head.GetRecordCount() - 1;
    // At least five levels are needed, so that levels 0 to 2 used by the rows stay distinct from
    // the coarsest one.
    ASSERT_GT(last, 3);
    // Negative levels count back from the coarsest: with last = 4, j = -1 becomes 4 + 1 - 1 = 4.
    for (const auto& [j, n] : c.blocks) FillBlocks(head, j < 0 ? last + 1 + j : j, n);
    EXPECT_EQ(ChooseAABBLevel(head, c.maxBtCount), c.level < 0 ? last + 1 + c.level : c.level);
  }
}

TEST_F(SourcesTest, TheBoxIsMeasuredAndPrintedInMetres)
{
  // A metre is 8192 units, so -16384 prints as -2.00 and 4096 as 0.50; minimum and maximum are
  // joined by two dots.
  EXPECT_EQ(FormatAABBiMetres({{8192, 0, -16384}, {16384, 4096, 0}}), "1.00,0.00,-2.00..2.00,0.50,0.00");

  VoxelFirstScene& scene = Make();
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  {
    kmtest::GLogCapture legacy;
    KmAabbI box{};
    GetCollectionAABBi(box, Head(0), true, 0, 100000, true);
    // A collection that is set up but holds no voxels leaves the box empty and logs a warning
    // instead of a size.
    EXPECT_TRUE(box.IsEmpty());
    EXPECT_NE(legacy.Text().find("Calculating geometry AABB of a collection (voxel DB)..\n"
                                 "Warning: Failed to calculate approximate geometry AABB of collection (voxel DB)\n"),
              std::string::npos)
        << legacy.Text();
  }
  const database::LayerLod* lod = Head(0).GetLodRecord(0).slots[_KmVPlotterHead::kSlotVolume].lod;
  ASSERT_NE(lod, nullptr);
  const int32_t unit = 1 << lod->GetLevel();
  // A single voxel at one metre in x and minus two metres in z gives the measurement something to
  // find.
  ASSERT_EQ(database::VoxelWriter::SetVoxel(*lod, 8192, 0, -16384 + 0 * unit), 0);
  kmtest::GLogCapture legacy;
  KmAabbI box{};
  GetCollectionAABBi(box, Head(0), true, 0, 100000, true);
  ASSERT_FALSE(box.IsEmpty());
  // The box is approximate, so it has to contain x = 8192 but may reach beyond the voxel on either
  // side.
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
  // The first number in the printout is that of the layer's level 0. This makes sure it is the
  // level FillBlocks wrote, so the 3 expected below is the right figure.
  ASSERT_EQ(manager->GetLayerSafe(layerId)->GetLod(0), lod) << "level 0 is the layer's first level";

  // A period of zero or less switches the printout off, even for a layer that exists.
  for (const int32_t period : {0, -1}) {
    kmtest::GLogCapture legacy;
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), period);
    EXPECT_EQ(legacy.Text(), "");
  }
  {
    kmtest::GLogCapture legacy;
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), 60000);
    // The second call falls well inside the 60000 ms period and has to stay silent.
    VPuzzleObject::DebugPrintLayerBtCounts(name.c_str(), 60000);
    // rfind with position 0 matches at the start of the text and nowhere else. The search from
    // index 1 below then finds a second printout if there was one.
    EXPECT_EQ(legacy.Text().rfind(name + ": 3 ", 0), 0u) << legacy.Text();
    EXPECT_EQ(legacy.Text().find(name, 1), std::string::npos) << "once within the period: " << legacy.Text();
  }
  // The last printout was a moment ago; waiting 5 ms clears the 1 ms period asked for next.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kmtest::GLogCapture legacy;
  VPuzzleObject::DebugPrintLayerBtCounts("no such layer", 1);
  // An unknown layer still gets its line, with a question mark in place of a block count.
  EXPECT_EQ(legacy.Text(), "no such layer: ? ? ? ? ? \n");
}

// ---- statistics and the memory report

float Stat(uint32_t id, const std::string& name)
{
  // A missing entry answers -1, a value the published counts here do not take, so it tells "not
  // published" from a published zero.
  return KELog::GetValue("Database/Collection " + std::to_string(id) + "/" + name, -1.0f);
}

TEST_F(SourcesTest, InvalidIdsAreReportedAndEmptySlotsAnswerQuietly)
{
  VoxelFirstScene& scene = Make();
  kmtest::ProcessLogCapture log;
  CollectionMemoryUsageInfo info{};
  CollectionPerfCounters counters{};
  // Ids run from 0 to 3, so 4 is the first one outside the range. The getters answer false or 0,
  // and the setter leaves no more than a log line.
  EXPECT_FALSE(scene.GetCollectionMemoryUsageInfo(4, info));
  EXPECT_FALSE(scene.GetCollectionPerfCounters(4, counters));
  EXPECT_EQ(scene.GetCollectionPreferredLoad(4), 0u);
  scene.SetCollectionPreferredLoad(4, 5);
  EXPECT_TRUE(log.Contains("Invalid collection id : 4"));

  // A valid id whose collection is gone gives the same answers as a bad one.
  KmGetVmScene().DestroyCollection(1);
  EXPECT_FALSE(scene.GetCollectionMemoryUsageInfo(1, info));
  EXPECT_EQ(scene.GetCollectionPreferredLoad(1), 0u);

  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  // 5 << 33 needs more than 32 bits, so a load narrowed anywhere on its way in or out would come
  // back changed.
  scene.SetCollectionPreferredLoad(0, uint64_t(5) << 33);
  EXPECT_EQ(scene.GetCollectionPreferredLoad(0), uint64_t(5) << 33);
}

TEST_F(SourcesTest, FramesPublishValuesAgainstThePreviousQuery)
{
  // Paged storage counts its blocks and pages.
  const std::string swap = mRoot + "swap";
  std::filesystem::create_directories(swap);
  VoxelFirstScene& scene = Make("-db-use-paged-storage 0 -db-swap-file-location " + swap);
  // Starts from four empty slots, so that collection 2 is sure to have nothing to publish.
  for (int32_t id = 0; id < 4; ++id) KmGetVmScene().DestroyCollection(id);
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  FillBlocks(Head(0), 0, 3);
  ASSERT_EQ(scene.SetupCollection(1, 0, true, FilePath()), 0);

  // Publishing happens in PreUpdate; the values below are read back from the log's value table and
  // compared with a direct query.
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
  // The counter holds a ratio from 0 to 1, while the published figure is a percentage.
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

  // The seven bytes stand for a figure another reporter has already entered; they must survive in
  // the sum.
  std::map<std::string, uint64_t> memory{{"Debug Draw", 7}}, counts;
  scene.CollectMemoryUsage(memory, counts);
  ASSERT_TRUE(scene.debugLines);
  EXPECT_EQ(memory["Debug Draw"], 7 + scene.debugLines->GetSizeInBytes()) << "added to what is there";
  CollectionMemoryUsageInfo m{};
  ASSERT_TRUE(scene.GetCollectionMemoryUsageInfo(0, m));
  // The entry sums the stored load and the block dictionary; the dictionary alone is enough to
  // give an otherwise unfilled collection a size.
  EXPECT_EQ(memory.at("Voxel DB (surface0)"), m.currentLoad + m.btDictionarySize);
  EXPECT_EQ(counts.at("Voxel DB (surface0)"), m.currentBlockCount);
  // A fresh manager's dictionary already counts, so the unfilled impex collection is
  // listed; the empty slots 2 and 3 are not.
  ASSERT_TRUE(scene.GetCollectionMemoryUsageInfo(1, m));
  // at and count are used for keys that might be missing, because operator[] would insert them and
  // upset the size check further down.
  EXPECT_EQ(memory.at("Voxel DB (impex)"), m.currentLoad + m.btDictionarySize);
  EXPECT_EQ(counts.at("Voxel DB (impex)"), 0u);
  // The voxel object reports its resources too: a server's storage, on the Null device the
  // dummy kind at the default budget (ten textures and 256 MiB of geometry).
  ASSERT_TRUE(scene.voxelObject);
  EXPECT_EQ(counts.at("VPuzzle Textures"), 10u);
  // 256 << 20 is 268435456 bytes; the buffer may be larger than the budget but not smaller.
  EXPECT_GE(memory.at("GPU VPuzzle GElm Buffer"), uint64_t(256) << 20);
  EXPECT_EQ(memory.count("GPU Textures (VPuzzle)"), 1u);
  // Five of the six entries are checked by name above. The total guards against additional ones,
  // such as a line for an empty slot.
  EXPECT_EQ(memory.size(), 6u);

  // The studio's memory report gets the same entries through the world.
  MemoryStatsRecord record;
  record.AddMemory("Debug Draw", 7);
  // Called through the base type, the way a caller that knows no more than FirstScene reaches it.
  static_cast<FirstScene&>(scene).AddMemoryStats(record);
  EXPECT_EQ(record.memory.at("Debug Draw"), 7 + scene.debugLines->GetSizeInBytes());
  EXPECT_EQ(record.memory.count("Voxel DB (surface0)"), 1u);
  EXPECT_EQ(record.counters.count("VPuzzle Textures"), 1u);
  EXPECT_EQ(record.memory.count("GPU VPuzzle GElm Buffer"), 1u);
}

// ---- loading from disk

class LoadTest : public SourcesTest
{
protected:
  // A temporary copy of a checked-in file.
  std::string Copy(const std::string& from, const std::string& name)
  {
    const std::string to = mRoot + name;
    // Names may contain a folder, such as pair/vmanbtt.km, so the parent is made first.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // Overwriting lets a test ask for the same name repeatedly, as the table of failing loads does
    // with Terrain().
    std::filesystem::copy_file(std::filesystem::path(KE_SOURCE_ROOT) / from, to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
  }
  std::string Terrain(const std::string& name = "Terrain.km") { return Copy("Data/Sdk/Plexa/Voxels/Terrain.km", name); }
};

TEST_F(LoadTest, AScenePathLoadsIntoTheCollectionAndAddsItsSpec)
{
  VoxelFirstScene& scene = Make();
  const std::string path = Terrain();
  // One entry is there beforehand, so a size of two shows that the load appends and does not
  // replace the list.
  std::vector<GeometrySpec> specs(1);
  KmAabbI box = KmAabbI::Empty();
  // Filled with sevens so that the zeros expected afterwards must have been written by the load.
  Vec3i counts{7, 7, 7};
  kmtest::ProcessLogCapture log;
  ASSERT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(path), 0, specs, &box, &counts));
  EXPECT_FALSE(box.IsEmpty());
  EXPECT_EQ(counts, (Vec3i{0, 0, 0}));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1].pathname, path);
  EXPECT_EQ(specs[1].collectionId, 0);
  EXPECT_EQ(specs[1].outStreamEncoder, -2);
  EXPECT_TRUE(specs[1].createEntity && specs[1].ownSource);
  EXPECT_TRUE(log.Contains("--- Load VDR --- Terrain.km --- "));
  database::LayerManager* manager = KmGetVmScene().GetCollection(0);
  ASSERT_NE(manager, nullptr);
  // The head has to follow the collection to its new manager; otherwise it would go on reading the
  // one that was replaced.
  EXPECT_EQ(Head(0).GetLayerManager(), manager);
  EXPECT_TRUE(scene.IsCommonDBInitialized());

  // The import collections take files too, with their manager names; capitals pass.
  const std::string upper = Terrain("Upper.KM");
  // Box and spec list are independent outputs: passing null for the box skips that result but
  // still appends the spec.
  ASSERT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(upper), 1, specs, nullptr, &counts));
  EXPECT_EQ(KmGetVmScene().GetCollection(1)->GetManagerName(), "dummy-impex-lman-name.km");
  EXPECT_EQ(Head(1).GetLayerManager(), KmGetVmScene().GetCollection(1));
  EXPECT_EQ(specs.back().collectionId, 1);
}

TEST_F(LoadTest, AFailedLoadKeepsTheCollectionsContent)
{
  VoxelFirstScene& scene = Make();
  std::vector<GeometrySpec> specs;
  ASSERT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(Terrain()), 0, specs, nullptr, nullptr));
  database::LayerManager* before = KmGetVmScene().GetCollection(0);
  // The layer count is kept along with the pointer, since a manager could stay in place and still
  // lose its layers.
  const uint64_t layers = before->GetLayerCount();
  const std::string hostile = Copy("fuzz/corpus/km/hostile_8.km", "hostile.km");
  std::filesystem::create_directories(mRoot + "pair");
  // Just the first half of the pair is copied, so the load of the second half has to fail.
  Copy("Data/Sdk/Plexa/Voxels/Terrain.km", "pair/vmanbtt.km");
  struct Case
  {
    std::string path;
    int32_t id;
    std::string message;
  };
  // The rows fail at different stages: an unreadable file, missing files, half a pair, an unknown
  // extension, and collections that refuse a load. Id 3 is set up and still refuses, while 7 and
  // -1 are outside the range.
  const Case cases[] = {
      {hostile, 0, "FirstScene::LoadVoxelDBFromDisk : failed to load voxel db file " + hostile + " into collection 0"},
      {mRoot + "missing.kedb", 0, "failed to load voxel db file " + mRoot + "missing.kedb into collection 0"},
      {mRoot + "pair/vmanbtt.km+vlayman.km", 0,
       "failed to load old style voxel db file " + mRoot + "pair/vmanbtt.km+vlayman.km into collection 0"},
      {mRoot + "notes.txt", 0, "Provided input file '" + mRoot + "notes.txt' is not an km/kedb file."},
      {Terrain(), 3, "FirstScene::LoadVoxelDBFromDisk : failed to initialize collection 3"},
      {Terrain(), 7, "FirstScene::LoadVoxelDBFromDisk : failed to initialize collection 7"},
      {Terrain(), -1, "FirstScene::LoadVoxelDBFromDisk : failed to initialize collection -1"},
  };
  // Collection 3 gets content first, so that the loop can tell a refusal from a load that cleared
  // it.
  ASSERT_EQ(scene.SetupCollection(3, 0, true, FilePath()), 0);
  database::LayerManager* atlas = KmGetVmScene().GetCollection(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " #" + std::to_string(c.id));
    kmtest::ProcessLogCapture log;
    kmtest::GLogCapture legacy;
    EXPECT_FALSE(scene.LoadVoxelDBFromDisk(FilePath(c.path), c.id, specs, nullptr, nullptr));
    EXPECT_TRUE(log.Contains(c.message));
    // The successful load at the start left one spec, and a failed load must not add another.
    EXPECT_EQ(specs.size(), 1u);
    // A load that cleared the collection before reading the file would show up here as a new or
    // missing manager, or in a lower layer count.
    EXPECT_EQ(KmGetVmScene().GetCollection(0), before);
    EXPECT_EQ(Head(0).GetLayerManager(), before);
    EXPECT_EQ(before->GetLayerCount(), layers);
    EXPECT_EQ(KmGetVmScene().GetCollection(3), atlas) << "the atlas collection keeps its content";
  }
  EXPECT_TRUE(scene.IsCommonDBInitialized());
}

TEST_F(LoadTest, OldStylePairsAndRelativePaths)
{
  VoxelFirstScene& scene = Make();
  // The same complete file is stored under both names, so either half can be read from it.
  Copy("Data/Sdk/Plexa/Voxels/Terrain.km", "pair/vmanbtt.km");
  Copy("Data/Sdk/Plexa/Voxels/Terrain.km", "pair/vlayman.km");
  std::vector<GeometrySpec> specs;
  KmAabbI box = KmAabbI::Empty();
  {
    kmtest::GLogCapture legacy;
    // The plus sign joins two file names in one folder: the block part first, then the layers.
    ASSERT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(mRoot + "pair/vmanbtt.km+vlayman.km"), 0, specs, &box, nullptr));
    const size_t first = legacy.Text().find("Loading vman BTs.. "), second = legacy.Text().find("Loading layers.. ");
    ASSERT_NE(first, std::string::npos) << legacy.Text();
    EXPECT_GT(second, first);
    EXPECT_FALSE(box.IsEmpty());
  }
  // With the second half gone the first still loads, so the failure has to come from the layer
  // step; the message names the folder and not a file.
  std::filesystem::remove(mRoot + "pair/vlayman.km");
  {
    kmtest::GLogCapture legacy;
    EXPECT_FALSE(scene.LoadVoxelDBFromDisk(FilePath(mRoot + "pair/vmanbtt.km+vlayman.km"), 1, specs, nullptr, nullptr));
    EXPECT_NE(legacy.Text().find("Failed to load layers from '" + mRoot + "pair'"), std::string::npos)
        << legacy.Text();
  }
  // A bare name is read from the compiled-data folder of the working directory.
  kmtest::GLogCapture legacy;
  kmtest::ProcessLogCapture log;
  // A name without a folder gets data/compiled/ put in front, which both logs show in the path
  // they quote.
  EXPECT_FALSE(scene.LoadVoxelDBFromDisk(FilePath("no-such-scene.km"), 1, specs, nullptr, nullptr));
  EXPECT_NE(legacy.Text().find("LoadVScene: path \"data/compiled/no-such-scene.km\""), std::string::npos)
      << legacy.Text();
  EXPECT_TRUE(log.Contains("Failed to load voxel scene from \"data/compiled/no-such-scene.km\""));
  EXPECT_EQ(specs.size(), 1u);
}

TEST_F(LoadTest, LoadAndBindLeavesTheWatchdogOn)
{
  VoxelFirstScene& scene = Make();
  // Loading may suspend the watch on the main thread. The flag is set beforehand and read after a
  // good load and after a refused one, so both ways out have to restore it.
  KELog::SetMainThreadWatchFlag(true);
  KmAabbI box = KmAabbI::Empty();
  EXPECT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(Terrain()), 0, &box));
  EXPECT_FALSE(box.IsEmpty());
  EXPECT_TRUE(KELog::GetMainThreadWatchFlag());
  // The extension is refused before any reading, which covers the early way out.
  EXPECT_FALSE(scene.LoadVoxelDBFromDisk(FilePath(mRoot + "x.txt"), 0, &box));
  EXPECT_TRUE(KELog::GetMainThreadWatchFlag());
}

// ---- power-of-two resizing

TEST(PoTScale, TheClosestPowerOfTwoWinsAndTiesKeepTheSmaller)
{
  struct Case
  {
    double d, s;
    int32_t k;
  };
  // The result k makes d * 2^k closest to s. 100 * 2^-2 = 25 misses 30 by 5, while 50 misses it by
  // 20. From 10, both 20 and 40 miss by 10, and the tie goes to k = 1. From 1, 32 is nearer to 40
  // than 64. The last row would need about -20 and gets -9, the lowest exponent returned here.
  const Case cases[] = {{100, 30, -2}, {60, 30, -1}, {30, 30, 0}, {10, 30, 1}, {1, 40, 5}, {1e6, 1, -9}};
  for (const Case& c : cases) EXPECT_EQ(VoxelFirstScene::ChoosePoTScale(c.d, c.s), c.k) << c.d << " to " << c.s;
}

TEST_F(LoadTest, LoadedGeometryScalesByTheOptionsClampedAtTheFinestLevel)
{
  struct Case
  {
    std::string options;
    int32_t terminal;
    int32_t shift; // of the head's terminal exponent
    std::vector<std::string> messages;
  };
  // The lowest terminal exponent allowed is 2. Starting at 3, a request of -4 is cut to -1 and
  // ends at 2; a request of +2 ends at 5. Starting at 2, a negative request has no room and the
  // level stays. An optimal size of 1 m also asks for shrinking and is stopped by the same floor.
  const Case cases[] = {
      {"-kmfile-geometry-pot-scale=-4", 3, -1,
       {"Geometry will be scaled by 2^-1 (arg value clamped to avoid too small voxels)"}},
      {"-kmfile-geometry-pot-scale 2", 3, 2, {"Geometry will be scaled by 2^2"}},
      {"-kmfile-geometry-pot-scale=-3", 2, 0,
       {"Geometry was NOT scaled based on the command line argument because terminal LOD voxels would get too small"}},
      {"-kmfile-geometry-optimal-size 1", 2, 0,
       {"Geometry will be resized with a PoT scale to make it about 1.000m large (largest bounding box dimension)",
        "Geometry was NOT scaled based to achieve optimal size because terminal LOD voxels would get too small"}},
      {"-kmfile-geometry-optimal-size 1000 -kmfile-geometry-pot-scale 1", 2, 1,
       {"Geometry will be scaled by 2^", "Geometry was scaled based on two potentially conflicting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The options are read from the world's command line, so a row needs a world of its own.
    VoxelFirstScene& scene = Make(c.options);
    ASSERT_EQ(scene.SetupCollection(1, 0, true, FilePath()), 0);
    FillBlocks(Head(1), 0, 2);
    // Written straight into the head, so the distance to the floor is known whatever the set-up
    // chose.
    Head(1).mBaseLevel = c.terminal;
    kmtest::GLogCapture legacy;
    scene.ResizeLoadedGeometry(Head(1));
    for (const std::string& m : c.messages) EXPECT_NE(legacy.Text().find(m), std::string::npos) << legacy.Text();
    // With an optimal size the shift also depends on the measured box, so the level is compared
    // just where no change is expected; the row with both options is judged by its messages.
    if (c.options.find("optimal") == std::string::npos) {
      EXPECT_EQ(Head(1).mBaseLevel, c.terminal + c.shift);
    } else if (c.shift == 0) {
      EXPECT_EQ(Head(1).mBaseLevel, c.terminal);
    }
    // The world goes before the next one is made, and the heads are then made ready again for it.
    mScene.reset();
    EnsureHeads();
  }
}

TEST_F(LoadTest, TerrainResizingRefusesWithoutACommonCollection)
{
  VoxelFirstScene& scene = Make();
  kmtest::ProcessLogCapture log;
  // A scale of zero is no request: the call answers false and writes no line about the terrain.
  EXPECT_FALSE(scene.ResizeTerrain(0));
  EXPECT_FALSE(log.Contains("Terrain"));
  KmGetVmScene().DestroyCollection(0);
  // The head's pointer is cleared as well, so that it does not refer to the destroyed manager.
  Head(0).mManager = nullptr;
  EXPECT_FALSE(scene.ResizeTerrain(2));
  EXPECT_TRUE(log.Contains("Terrain was NOT scaled because the common DB is not initialized"));

  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  // At the floor of 2 even one step down is refused outright.
  Head(0).mBaseLevel = 2;
  EXPECT_FALSE(scene.ResizeTerrain(-1));
  EXPECT_TRUE(log.Contains("Terrain was NOT scaled because terminal LOD voxels would get too small"));
  Head(0).mBaseLevel = 3;
  // From 3, a request of -2 would reach 1; it is cut to -1 and ends at 2, and the call still
  // counts as a success.
  EXPECT_TRUE(scene.ResizeTerrain(-2));
  EXPECT_TRUE(log.Contains("Terrain will be scaled by 2^-1 (requested value clamped to avoid too small voxels)"));
  EXPECT_EQ(Head(0).mBaseLevel, 2);
}

// ---- binding collections

size_t TerrainSources()
{
  // Counts the renderer's sources that read collection 0. Slots below the high-water mark can be
  // empty, hence the null test before the index is read.
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  size_t n = 0;
  for (uint32_t s = 0; s < r.SourceTable().highWater; ++s)
    if (KERendVolume::_Source* source = r.GetSource(int32_t(s)); source && source->dbCollectionIdx == 0) ++n;
  return n;
}

TEST_F(LoadTest, TheTerrainBindsOnceAndReplacesItsEntity)
{
  VoxelFirstScene& scene = Make();
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  FillBlocks(Head(0), 0, 2);
  std::vector<uint32_t> entities;
  // The second round is the point: binding again must replace the entity and its source, so both
  // counts stay at one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(scene.BindDefaultTerrainGeometry(), 0);
    scene.ListCommonCollectionEntities(entities);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(TerrainSources(), 1u);
    EXPECT_EQ(scene.GetTerrainEntity(), int32_t(entities[0])) << "the scene's holder reads the rebound entity";
  }
  KERendVolume::_Entity* e = scene.GetEntity(entities[0]);
  ASSERT_NE(e, nullptr);
  // The entity owns its source, which is what lets a rebind remove the old source together with
  // the old entity.
  EXPECT_NE(e->mFlags & KERendVolume::_Entity::ownsSource, 0u);
  EXPECT_EQ(e->mTransformRec.collection_id, 0);
  KERendVolume::_Source* source = KERendVolume::KevvRenderer().GetSource(e->mSourceId);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->dbCollection, &Head(0));
  EXPECT_GE(source->outStreamId, 0) << "a new encoder";

  // The load-and-bind slot replaces the terrain with the file's.
  ASSERT_TRUE(scene.LoadVoxelDBFromDisk(FilePath(Terrain()), 0, nullptr));
  scene.ListCommonCollectionEntities(entities);
  EXPECT_EQ(entities.size(), 1u);
  EXPECT_EQ(TerrainSources(), 1u);
  EXPECT_EQ(KERendVolume::KevvRenderer().GetSource(scene.GetEntity(entities[0])->mSourceId)->dbCollection, &Head(0));
  EXPECT_EQ(scene.GetTerrainEntity(), int32_t(entities[0]));

  // Another collection's bind leaves the terrain's entity alone; removing it leaves none.
  ASSERT_EQ(scene.SetupCollection(1, 0, true, FilePath()), 0);
  FillBlocks(Head(1), 0, 2);
  GeometrySpec other;
  other.collectionId = 1;
  int32_t otherEntity = -1;
  // Binding collection 1 adds an entity without touching the terrain's, because the replacement
  // applies to entities of the common collection.
  ASSERT_EQ(scene.BindVoxelDBGeometrySource(other, &otherEntity), 0);
  EXPECT_NE(otherEntity, int32_t(entities[0]));
  EXPECT_EQ(scene.GetTerrainEntity(), int32_t(entities[0]));
  scene.RemoveEntity(int32_t(entities[0]));
  // The holder must not keep the id of a removed entity, as that id would lead nowhere; -1 means
  // there is no terrain.
  EXPECT_EQ(scene.GetTerrainEntity(), -1);
}

TEST_F(LoadTest, BindingRefusesMissingCollectionsAndEncoders)
{
  VoxelFirstScene& scene = Make();
  ASSERT_EQ(scene.SetupCollection(1, 0, true, FilePath()), 0);
  // Slot 2 is a valid id without a manager, which is a different case from id 7, outside the
  // range.
  KmGetVmScene().DestroyCollection(2);
  Head(2).mManager = nullptr;
  struct Case
  {
    int32_t collection;
    int32_t encoder;
    int32_t result;
    std::string message;
  };
  // The last row succeeds although it logs a line: an encoder of -1 is reported as unspecified and
  // the bind goes on. Encoder 4000 names one that does not exist and stops the bind.
  const Case cases[] = {
      {7, -2, -1, "BindVoxelDBGeometrySource: Failed to fetch collection #7 when binding x.km - ph, vman or lman not "
                  "initialized"},
      {2, -2, -1, "Failed to fetch collection #2 when binding x.km"},
      {1, 4000, -1, "BindVoxelDBGeometrySource: Failed to fetch out-stream encoder #4000 when binding x.km"},
      {1, -1, 0, "Out-stream encoder not specified or set up for colection #1  when binding \"x.km\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GeometrySpec spec;
    spec.pathname = "x.km";
    spec.collectionId = c.collection;
    spec.outStreamEncoder = c.encoder;
    // Starts at a negative value other than -1, so the closing check needs a real id on success
    // and accepts anything below zero on failure.
    int32_t entity = -5;
    kmtest::ProcessLogCapture log;
    kmtest::GLogCapture legacy;
    EXPECT_EQ(scene.BindVoxelDBGeometrySource(spec, &entity), c.result);
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_EQ(entity >= 0, c.result == 0);
  }
}

// ---- level-of-detail validation

TEST_F(LoadTest, MissingCoarseLevelsAreRebuiltAndReported)
{
  VoxelFirstScene& scene = Make();
  {
    kmtest::ProcessLogCapture log;
    kmtest::GLogCapture legacy;
    // An unknown collection answers -1 in all three parts, and the error goes to both logs.
    EXPECT_EQ(scene.ValidateAndFixLodsInVoxelDB(7, true), (Vec3i{-1, -1, -1}));
    EXPECT_TRUE(log.Contains("Collection (Ph) #7 (unknown) does not exist"));
    EXPECT_NE(legacy.Text().find("Error: FirstScene::ValidateAndFixLodsInVoxelDB: Collection (Ph) #7 (unknown)"),
              std::string::npos);
  }
  ASSERT_EQ(scene.SetupCollection(0, 0, true, FilePath()), 0);
  // A -1 in z stands for a collection without data, as opposed to the 0 that the last call here
  // gets once the levels are complete.
  EXPECT_EQ(scene.ValidateAndFixLodsInVoxelDB(0, false), (Vec3i{0, 0, -1})) << "no data anywhere";

  _KmVPlotterHead& head = Head(0);
  database::ILayer* main = head.GetLayerManager()->GetLayerSafe(head.GetSlotLayerId(0));
  const int32_t n = head.GetRecordCount();
  ASSERT_GT(n, 2);
  const int32_t unit = 1 << main->GetLod(0)->GetLevel();
  // Twenty neighbouring voxels at the finest level fill three blocks of eight in x (0 to 7, 8 to
  // 15, 16 to 19), while the coarser levels stay empty.
  for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(database::VoxelWriter::SetVoxel(*main->GetLod(0), x * unit, 0, 0), 0);
  kmtest::ProcessLogCapture log;
  const Vec3i fixed = scene.ValidateAndFixLodsInVoxelDB(0, false);
  EXPECT_TRUE(log.Contains("Loaded terrain geometry has no vmask data in LOD #1 up to the shallowest LOD #" +
                           std::to_string(n - 1)));
  // Level 0 holds the data, so levels 1 to n - 1 have to be rebuilt, which makes n - 1 of them.
  EXPECT_EQ(fixed.z, n - 1) << "every coarser level of the main layer";
  EXPECT_GE(fixed.y, 1);
  EXPECT_GE(fixed.x, fixed.z);
  EXPECT_TRUE(log.Contains("Reconstructed " + std::to_string(n - 1) + " LODs of vman layer #" +
                           std::to_string(head.GetSlotLayerId(0))));
  for (int32_t j = 0; j < n; ++j) EXPECT_GT(main->GetLod(uint32_t(j))->GetBtCount(), 0u) << j;
  // Repeating the call is the proof that the repair was complete and that it does not rebuild
  // levels that already have data.
  EXPECT_EQ(scene.ValidateAndFixLodsInVoxelDB(0, false), (Vec3i{0, 0, 0})) << "nothing left to fix";
}

// ---- script paths

TEST_F(LoadTest, ScriptPathsStayUnderTheVoxelAndDataFolders)
{
  const std::string voxels = mRoot + "plexa/Voxels", data = mRoot + "appdata";
  std::filesystem::create_directories(voxels + "/sub");
  std::filesystem::create_directories(data);
  Terrain("plexa/Voxels/Terrain.km");
  Terrain("plexa/Voxels/sub/Part.km");
  Terrain("appdata/Shared.km");
  Terrain("outside.km");
  // The link sits inside an allowed folder but its target does not, so a check of the name alone
  // would accept it.
  std::filesystem::create_symlink(mRoot + "outside.km", voxels + "/link.km");
  // The order is the search order: the voxel folder is tried before the data folder.
  const std::vector<std::string> roots{voxels, data};

  std::string resolved;
  EXPECT_TRUE(ResolveScriptVoxelPath("Terrain.km", roots, resolved));
  EXPECT_EQ(resolved, voxels + "/Terrain.km");
  EXPECT_TRUE(ResolveScriptVoxelPath("sub/Part.km", roots, resolved));
  EXPECT_TRUE(ResolveScriptVoxelPath("Shared.km", roots, resolved));
  EXPECT_EQ(resolved, data + "/Shared.km") << "the data folder after the voxel folder";

  // The names cover parent steps, absolute and drive paths, empty and dot parts, the link, a
  // missing file and a folder. The explicit length of 12 keeps the zero byte and the x after
  // Terrain.km; a plain literal would end at the zero and name a file that resolves.
  const std::string hostile[] = {"../outside.km", "sub/../../outside.km", mRoot + "outside.km", "/etc/passwd", "",
                                 ".", "sub/./Part.km", "link.km", "C:/x.km", std::string("Terrain.km\0x", 12),
                                 "missing.km", "sub"};
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    // A marker value shows that a refusal leaves the output alone.
    resolved = "kept";
    EXPECT_FALSE(ResolveScriptVoxelPath(path, roots, resolved));
    EXPECT_EQ(resolved, "kept");
  }
}

// ---- stream files

TEST_F(LoadTest, AStreamFileOpensOnceAndItsEntitiesShareASourceWhenAsked)
{
  VoxelFirstScene& scene = Make();
  GeometrySpec request;
  request.pathname = Copy("Data/Sdk/Plexa/Voxels/Terrain.kevv", "Terrain.kevv");
  std::vector<GeometrySpec> specs;
  {
    kmtest::GLogCapture legacy;
    ASSERT_EQ(scene.LoadKEVVFromDisk(request, specs), 0);
    // The file's read statistics come before the opening time.
    const size_t stats = legacy.Text().find("Read ops:"), opened = legacy.Text().find("KEVV stream file opened in ");
    EXPECT_NE(stats, std::string::npos);
    EXPECT_LT(stats, opened);
  }
  // The second load of the same path adds a spec but reuses the open file, so both specs carry one
  // file id.
  ASSERT_EQ(scene.LoadKEVVFromDisk(request, specs), 0);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_GE(specs[0].streamFileId, 0);
  EXPECT_EQ(specs[1].streamFileId, specs[0].streamFileId) << "opened once";
  // A stream file is no voxel collection, so its spec has no collection id.
  EXPECT_EQ(specs[0].collectionId, -1);

  int32_t first = -1, second = -1;
  // With ownSource off in both specs the second bind may take over the first one's source.
  specs[0].ownSource = specs[1].ownSource = false;
  ASSERT_EQ(scene.BindKEVVGeometrySource(specs[0], &first), 0);
  ASSERT_EQ(scene.BindKEVVGeometrySource(specs[1], &second), 0);
  KERendVolume::_Entity* a = scene.GetEntity(uint32_t(first));
  KERendVolume::_Entity* b = scene.GetEntity(uint32_t(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mSourceId, b->mSourceId);
  // Sharing is marked on the entity that joined. The first made the source, so its flag stays
  // clear.
  EXPECT_EQ(a->mFlags & KERendVolume::_Entity::kReusesSource, 0u);
  EXPECT_NE(b->mFlags & KERendVolume::_Entity::kReusesSource, 0u);
  std::vector<uint32_t> streams;
  scene.ListKEVVStreamEntities(streams);
  EXPECT_EQ(streams.size(), 2u);

  // An own source each.
  specs[0].ownSource = true;
  // With ownSource on, the same open file gives a new source, so this entity does not depend on
  // the shared one.
  int32_t third = -1;
  ASSERT_EQ(scene.BindKEVVGeometrySource(specs[0], &third), 0);
  EXPECT_NE(scene.GetEntity(uint32_t(third))->mSourceId, a->mSourceId);
}

// A bound video starts where the renderer's clock stands, the geometry record's start being its
// offset: with the default offsets every video starts at its beginning.
TEST_F(LoadTest, PlaybackStartsAtTheRenderersClockWithTheRecordsOffset)
{
  VoxelFirstScene& scene = Make();
  GeometrySpec request;
  request.pathname = Copy("Data/Sdk/Plexa/Voxels/Terrain.kevv", "Terrain.kevv");
  std::vector<GeometrySpec> specs;
  ASSERT_EQ(scene.LoadKEVVFromDisk(request, specs), 0);
  // A reference into the global renderer: changes take effect at once, so the old values are
  // copied here and put back at the end.
  auto& clock = KERendVolume::KevvRenderer().frameInfo;
  const auto saved = clock;
  clock.rendFrameIdx = 500;
  clock.frameTime = 7654321;
  struct Case
  {
    double frame;
    int64_t ms;
    uint8_t kind;
    uint64_t start;
    double startFrame, position;
    uint64_t period;
  } cases[] = {
      {0.0, 0, KERendVolume::Playback::KIND_TIME, 7654000, -1.0, -1.0, 0},
      {0.0, 250, KERendVolume::Playback::KIND_TIME, 7654000, -1.0, -1.0, 250000},
      {12.0, -1, KERendVolume::Playback::KIND_FRAMES, ~uint64_t(0), 500.0, 12.0, ~uint64_t(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    GeometrySpec spec = specs[0];
    spec.startingFrame = c.frame;
    spec.startingTimeMs = c.ms;
    int32_t entity = -1;
    ASSERT_EQ(scene.BindKEVVGeometrySource(spec, &entity), 0);
    const KERendVolume::Playback& pb = scene.GetEntity(uint32_t(entity))->mPlayback;
    EXPECT_EQ(pb.kind, c.kind);
    EXPECT_EQ(pb.start, c.start);
    EXPECT_EQ(pb.startFrame, c.startFrame);
    EXPECT_EQ(pb.rate, c.position);
    EXPECT_EQ(pb.period, c.period);
  }
  clock = saved;
}

TEST_F(LoadTest, TheFaultyTimeRangeBindsAStill)
{
  VoxelFirstScene& scene = Make();
  kevvwrite::State state;
  // A range that begins at -1 is what the bind has to recognise; the rest of the file is well
  // formed, so it opens normally.
  state.begin = -1;
  state.end = 1;
  state.tsegms.assign(32 * 32 * 4, 0x80);
  state.gelms.assign(4, 0);
  kevvwrite::Timeline timeline;
  timeline.level = 14;
  timeline.states.push_back(state);
  GeometrySpec request;
  request.pathname = mRoot + "faulty.kevv";
  // The stream is a temporary, closed at the end of the statement, so the file is complete on disk
  // before it is opened.
  std::ofstream(request.pathname, std::ios::binary) << kevvwrite::Placement1File({timeline});
  std::vector<GeometrySpec> specs;
  ASSERT_EQ(scene.LoadKEVVFromDisk(request, specs), 0);
  KERendVolume::StreamInfo info;
  KERendVolume::GetStreamInfo(*KERendVolume::RAtomManager().GetFileRec(specs[0].streamFileId), info, false);
  // Confirms that the odd range came through writing and reading unchanged; otherwise the warning
  // below could have another cause.
  ASSERT_EQ(info.summary.timeFrom, -1);
  ASSERT_EQ(info.summary.timeTo, 1);

  kmtest::GLogCapture legacy;
  int32_t entity = -1;
  ASSERT_EQ(scene.BindKEVVGeometrySource(specs[0], &entity), 0);
  EXPECT_NE(legacy.Text().find("Warning: loaded VV time range has a bug: stream_info.time_range=(-1,1) - setting "
                               "playback mode to NONE"),
            std::string::npos);
  // The bind succeeds all the same: the entity exists and shows a still, because its playback mode
  // is none.
  EXPECT_EQ(scene.GetEntity(uint32_t(entity))->mPlayback.mode, KERendVolume::Playback::MODE_NONE);
}

TEST_F(LoadTest, AnOpenedStreamFilesTimingWordsReachTheRenderer)
{
  VoxelFirstScene& scene = Make();
  kevvwrite::State state;
  state.begin = 0;
  state.end = 4;
  state.tsegms.assign(32 * 32 * 4, 0x80);
  state.gelms.assign(4, 0);
  kevvwrite::Timeline timeline;
  timeline.level = 14;
  timeline.states.push_back(state);
  GeometrySpec request;
  request.pathname = mRoot + "timed.kevv";
  std::ofstream(request.pathname, std::ios::binary)
      << kevvwrite::Placement1File({timeline}, KERendVolume::TIMING_MS, 25000);
  // Cleared so that the values checked below can come from nowhere but this file's opening.
  KERendVolume::KevvRenderer().streamTiming = {};
  std::vector<GeometrySpec> specs;
  ASSERT_EQ(scene.LoadKEVVFromDisk(request, specs), 0);
  EXPECT_EQ(KERendVolume::KevvRenderer().streamTiming.timingMode, uint32_t(KERendVolume::TIMING_MS));
  // 25000 microseconds is 25 ms a frame, or 40 frames a second.
  EXPECT_EQ(KERendVolume::KevvRenderer().streamTiming.frameDurationUs, 25000u);
}

TEST_F(LoadTest, AFailedStreamOpenGivesItsRecordBack)
{
  VoxelFirstScene& scene = Make();
  KERendVolume::_PrecompiledRAtomManag& manager = KERendVolume::RAtomManager();
  // Taking a record and giving it back reveals which index the next allocation would get.
  const int32_t probe = manager.AllocFileRec();
  ASSERT_GE(probe, 0);
  manager.ReleaseStreamRec(probe);
  GeometrySpec request;
  request.pathname = mRoot + "missing.kevv";
  std::vector<GeometrySpec> specs;
  kmtest::ProcessLogCapture log;
  // Three failures in a row: had they kept their records, the next index handed out would differ
  // from the probe.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scene.LoadKEVVFromDisk(request, specs), -1);
  EXPECT_TRUE(log.Contains("Failed to open KEVV stream file \"" + request.pathname + "\""));
  EXPECT_TRUE(specs.empty());
  const int32_t next = manager.AllocFileRec();
  EXPECT_EQ(next, probe) << "the failed opens left no record behind";
  manager.ReleaseStreamRec(next);

  GeometrySpec unopened;
  unopened.pathname = "never.kevv";
  // Binding needs a file opened by a load; a spec with nothing but a path is refused, and the
  // entity pointer may be null.
  EXPECT_EQ(scene.BindKEVVGeometrySource(unopened, nullptr), -1);
}

TEST_F(LoadTest, ThePlexasStreamFilesAndVolumeAreBoundAtStartUp)
{
  VoxelFirstScene& scene = Make();
  const std::string folder = mRoot + "plexa/Voxels/";
  Copy("Data/Sdk/Plexa/Voxels/Terrain.kevv", "plexa/Voxels/Terrain.kevv");
  Copy("Data/Sdk/Plexa/Voxels/Terrain.km", "plexa/Voxels/Terrain.km");
  Copy("Data/Sdk/Plexa/Voxels/Terrain.km", "plexa/Voxels/Later.km"); // the first volume only
  // A file with the right extension and unusable content counts as a failure but must not stop the
  // scan.
  std::ofstream(folder + "Broken.kevv") << "not a stream";
  // An unrelated extension is passed over and counts neither as bound nor as failed.
  std::ofstream(folder + "notes.txt") << "skipped";
  std::filesystem::create_directories(mRoot + "outside");
  Copy("Data/Sdk/Plexa/Voxels/Terrain.kevv", "outside/Far.kevv");
  std::filesystem::create_symlink(mRoot + "outside/Far.kevv", folder + "Linked.kevv");

  const PlexaVoxelWorldResult bound = BindPlexaVoxelWorld(scene, FilePath(folder));
  // One good stream; the broken one and the link end up among the failures.
  EXPECT_EQ(bound.streams, 1);
  EXPECT_EQ(bound.volumes, 1);
  EXPECT_EQ(bound.failures, 2) << "the broken stream and the link out of the folder";
  std::vector<uint32_t> streams, terrain;
  scene.ListKEVVStreamEntities(streams);
  scene.ListCommonCollectionEntities(terrain);
  EXPECT_EQ(streams.size(), 1u);
  ASSERT_EQ(terrain.size(), 1u);
  // Both have a box, or the scan skips them: the stream's and the collection's content.
  for (const uint32_t id : {streams[0], terrain[0]}) {
    const KERendVolume::_Entity* e = KERendVolume::KevvRenderer().GetEntity(int32_t(id));
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->mBounds.aabb.IsEmpty()) << "entity " << id;
  }

  kmtest::ProcessLogCapture log;
  const PlexaVoxelWorldResult none = BindPlexaVoxelWorld(scene, FilePath(mRoot + "missing"));
  // The sum is enough, as the three parts are counts: a missing folder gives no failures, just the
  // log line.
  EXPECT_EQ(none.streams + none.volumes + none.failures, 0);
  EXPECT_TRUE(log.Contains("BindPlexaVoxelWorld: no voxel folder '" + mRoot + "missing'"));
}

// ---- the light-probe agent

TEST(LightprobeAgentSky, TheDefaultDomeIsTheGeneratorsOwnAndBrightestTowardTheSun)
{
  Bitmap<uint8_t> dome;
  // The unit vector along (1, 1, 1): each component is one over the square root of three.
  const float sun[3] = {0.57735026f, 0.57735026f, 0.57735026f};
  // The nines are placeholders that the generator has to overwrite with its own colours and
  // exponents.
  float colours[4] = {9, 9, 9, 9}, exponents[3] = {9, 9, 9};
  LightprobeAgent::GenerateDefaultSkyDome(dome, sun, colours, exponents);
  ASSERT_NE(dome.data, nullptr);
  // Bitmap width counts components, not pixels: 512 pixels of 3 bytes make 1536. The sky built
  // from this dome later reports a width of 512.
  EXPECT_EQ(dome.width, 1536);
  EXPECT_EQ(dome.height, 64);
  EXPECT_EQ(dome.UCharsPerPixel(), 3u);
  EXPECT_EQ(dome.TrueComponentC(), 3u);
  EXPECT_EQ(std::vector<float>(colours, colours + 4), (std::vector<float>{0.04f, 0.4f, 0.4f, 5.0f}));
  EXPECT_EQ(std::vector<float>(exponents, exponents + 3), (std::vector<float>{3, 7, 25}));
  // The sun at 45 degrees azimuth (x 64) and 35 degrees up (row 25); the far side is dark blue.
  const uint8_t* toward = dome.data + 25 * dome.stride + 64 * 3;
  // 320 is 64 + 256, half of the 512 columns further round, so this pixel faces away from the sun
  // at the same height.
  const uint8_t* away = dome.data + 25 * dome.stride + 320 * 3;
  EXPECT_EQ(toward[0], 255);
  EXPECT_LT(away[0], away[2]) << "blue dominates away from the sun";
  EXPECT_GT(toward[1], away[1]);
  dome.Create(0, 0, true, nullptr);

  Bitmap<uint8_t> rows;
  ASSERT_EQ(rows.Create(2, 3, true, nullptr), 0);
  const uint8_t before[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(rows.data, before, 6);
  // Three rows of two bytes: the outer rows trade places and the middle one stays, which covers an
  // odd row count.
  FlipRows(rows);
  EXPECT_EQ(std::vector<uint8_t>(rows.data, rows.data + 6), (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
  rows.Create(0, 0, true, nullptr);
}

// The raytracer's sky, which the agent loads its images into.
const _KERaytrace::_SkyProps& RaytraceSky()
{
  return KmGetRaytrace()->mSky;
}

// The agent over the raytracer's sky, with the shipped lighting assets in an asset source
// and the pre-render on the Null backend.
class LightprobeAgentTest : public render::test::ResourceAssetTest
{
protected:
  void SetUp() override
  {
    render::test::ResourceAssetTest::SetUp();
    InstallAssetImageResources();
    KmGetRaytrace()->Reset();
    // The game core installs its raytracer with its statics; each test installs the run it needs.
    KmRaytraceRun::Installed() = nullptr;
    // The agent keeps its sky settings, texture asset and probe slots in statics, so what an
    // earlier test left is cleared here.
    LightprobeAgent::Sky() = {};
    LightprobeAgent::ForgetLightProbeTextureAsset();
    LightprobeAgent::ProbeTexture().Reset();
    // The textures have to be in the source folder before Scan, or the light-probe asset would not
    // be found.
    std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Textures", Src() + "Textures",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(Scan(), nullptr);
  }
  void TearDown() override
  {
    KmGetRaytrace()->Reset();
    // Some tests replace the compiler's entries with fakes; the real ones are put back for
    // whatever runs next.
    LProbeCompilerSeam::Get() = LProbeCompilerSeam::CompilerEntries();
    KmRaytraceRun::Installed() = nullptr;
    LightprobeAgent::ForgetLightProbeTextureAsset();
    LightprobeAgent::ProbeTexture().Reset();
    render::test::ResourceAssetTest::TearDown();
  }
};

TEST_F(LightprobeAgentTest, OnlyChangedInputsReloadTheSkyAndThePremultiplierCounts)
{
  LightprobeAgent agent;
  const std::string dome = "PREDEF:GENERATE_DEFAULT";
  const int32_t sphere = int32_t(LightprobeMapType::Sphere), domeMap = int32_t(LightprobeMapType::Dome);
  {
    kmtest::GLogCapture legacy;
    agent.GenerateLFDataFromImage(dome, sphere, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f);
    // Pyramid level 5 of a 512x64 sky measures 512 >> 5 = 16 by 64 >> 5 = 2, as the line says.
    EXPECT_EQ(1u, legacy.Count("_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap "
                               "#5 resolution=16x2.\n_KERaytrace::_SkyProps::Load: Skybox loaded.\n"))
        << legacy.Text();
  }
  EXPECT_TRUE(KmGetRaytrace()->IsSetUp()) << "bound on first use";
  ASSERT_EQ(agent.imageLoads, 1u);
  EXPECT_EQ(RaytraceSky().mLevels[0].width, 512);
  EXPECT_EQ(RaytraceSky().mLevels[0].height, 64);
  EXPECT_EQ(RaytraceSky().mSpherical, 1) << "a spherical map";
  EXPECT_EQ(RaytraceSky().mAmplitudeLimit, 100.0f);
  EXPECT_EQ(agent.GetSettings().path, dome);
  EXPECT_EQ(agent.GetSettings().mapType, sphere);
  EXPECT_EQ(LightprobeAgent::Sky().amplitudeLimit, 100.0f);
  EXPECT_TRUE(LightprobeAgent::Sky().sphereMap);

  struct Step
  {
    const char* what;
    int32_t mapType;
    float premultiply, gamma;
    size_t loads;
  };
  // The steps build on one another, and loads is the running total after the first call. A sphere
  // followed by a dome does not reload, so the sky still has the sphere's state until the
  // premultiplier changes.
  const Step steps[] = {
      {"the same inputs", sphere, 1.0f, 2.2f, 1},
      {"dome and sphere are one kind", domeMap, 1.0f, 2.2f, 1},
      {"the premultiplier", domeMap, 1.5f, 2.2f, 2},
      {"the gamma", domeMap, 1.5f, 1.8f, 3},
      {"the map kind", int32_t(LightprobeMapType::Cube), 1.5f, 1.8f, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    agent.GenerateLFDataFromImage(dome, step.mapType, step.premultiply, step.gamma, 0.2f, 0.2f, 100.0f, 0.0f);
    EXPECT_EQ(agent.imageLoads, step.loads);
    // This first reload is the one that brings the dome kind into the raytracer's sky.
    if (step.loads == 2) {
      EXPECT_EQ(RaytraceSky().mSpherical, 0) << "a dome map";
      EXPECT_EQ(agent.GetSettings().premultiply, 1.5f);
    }
  }
  // The last reload used the cube kind, which sets mSpherical as a sphere does; sphereMap is what
  // tells the two apart.
  EXPECT_EQ(RaytraceSky().mSpherical, 1);
  EXPECT_FALSE(LightprobeAgent::Sky().sphereMap);
}

TEST_F(LightprobeAgentTest, WithAPyramidFolderEachLoadedSkySavesItsTwoPictures)
{
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ke_pyramid_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LightprobeAgent agent;
  agent.GenerateLFDataFromImage("PREDEF:GENERATE_DEFAULT", int32_t(LightprobeMapType::Sphere), 1.0f, 2.2f, 0.2f, 0.2f,
                                100.0f, 0.0f);
  // The folder is empty by default, and then no pictures are written.
  EXPECT_FALSE(std::filesystem::exists(dir / "skyboxpyramid_1x.png")) << "no folder, no pictures";
  agent.pyramidImageDir = dir.string();
  // The premultiplier differs from the first call on purpose: identical inputs would not reload
  // the sky, and pictures are saved on a load.
  agent.GenerateLFDataFromImage("PREDEF:GENERATE_DEFAULT", int32_t(LightprobeMapType::Sphere), 1.5f, 2.2f, 0.2f, 0.2f,
                                100.0f, 0.0f);
  EXPECT_GT(std::filesystem::file_size(dir / "skyboxpyramid_1x.png"), 0u);
  EXPECT_GT(std::filesystem::file_size(dir / "skyboxpyramid_1x_degamma.png"), 0u);
  std::filesystem::remove_all(dir);
}

TEST_F(LightprobeAgentTest, ImagesReachTheSkyAndRefusedFilesKeepTheOldOne)
{
  LightprobeAgent agent;
  // A small image file reaches the sky; a missing, oversized, non-image or high-range file is refused.
  Image small(Vec2ui{4, 2}, PixelFormat::RGB888);
  std::vector<uint8_t> png;
  ASSERT_TRUE(small.SaveAsPNG(0, 0, png));
  std::ofstream(mRoot + "sky.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  // One pixel over the limit in width and as small as possible in height, so it is the side length
  // that gets refused.
  Image wide(Vec2ui{LightprobeAgent::kMaxSkySide + 1, 1}, PixelFormat::RGB888);
  png.clear();
  ASSERT_TRUE(wide.SaveAsPNG(20000, 20000, png));
  std::ofstream(mRoot + "wide.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  std::ofstream(mRoot + "text.png") << "not an image";

  // Two stages with separate results: the sky loads and is counted, yet the call answers false
  // because no ray run is installed to trace the probes.
  EXPECT_FALSE(agent.GenerateLFDataFromImage(mRoot + "sky.png", 1, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f))
      << "no probes without the probe tracer";
  ASSERT_EQ(agent.imageLoads, 1u);
  EXPECT_EQ(RaytraceSky().mLevels[0].width, 4);
  EXPECT_EQ(RaytraceSky().mLevels[0].height, 2);
  EXPECT_EQ(RaytraceSky().mReady, 1);
  // The last name was not written either; its capital ending sends it down the EXR path, while the
  // first three go to the ordinary image reader.
  for (const std::string name : {"missing.png", "wide.png", "text.png", "sky.exr.png.EXR"}) {
    SCOPED_TRACE(name);
    kmtest::ProcessLogCapture log;
    agent.GenerateLFDataFromImage(mRoot + name, 1, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f);
    EXPECT_TRUE(log.Contains("LightprobeAgent::GenerateLFDataFromSkydome: Failed to load sky dome image \"" + mRoot +
                             name + "\""));
    // The settings change after a successful load, so a refused path is not remembered as the
    // current one.
    EXPECT_EQ(agent.GetSettings().path, mRoot + "sky.png") << "the old sky stays";
  }
  EXPECT_EQ(agent.imageLoads, 1u);
  EXPECT_EQ(RaytraceSky().mLevels[0].width, 4);
}

// A w x h EXR of RGBA floats (half when asked); pixel (x, y) = (x, y, 0.5, 1) before any flip.
std::vector<uint8_t> WriteEXR(const std::string& path, int w, int h, bool half)
{
  std::vector<float> rgba(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = float(x), p[1] = float(y), p[2] = 0.5f, p[3] = 1.0f;
    }
  const char* err = nullptr;
  EXPECT_EQ(SaveEXR(rgba.data(), w, h, 4, half ? 1 : 0, path.c_str(), &err), TINYEXR_SUCCESS);
  if (err) FreeEXRErrorMessage(err);
  // The file's bytes are returned so that a test can shorten or alter them to make broken
  // variants.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(LightprobeAgentTest, HighRangeSkiesReadAsFloatTexelsAndHostileFilesAreRefused)
{
  const std::vector<uint8_t> good = WriteEXR(mRoot + "sky.exr", 3, 2, true);
  ASSERT_GT(good.size(), 64u);
  {
    Bitmap<uint8_t> b;
    ASSERT_EQ(KmImportEXR(b, mRoot + "sky.exr", true), 0);
    // Width in bytes again: 3 pixels of four 4-byte floats make 48.
    EXPECT_EQ(b.width, 3 * 16);
    EXPECT_EQ(b.height, 2);
    EXPECT_EQ(b.UCharsPerPixel(), 16u);
    EXPECT_EQ(b.TrueComponentC(), 4u);
    EXPECT_EQ(b.Fmt(), 11u) << "half widened to float";
    EXPECT_EQ(b.FmtSrc(), 10u) << "the file's half channels";
    float px[4];
    // Pixel (2, 1) starts one stride down and 2 * 16 bytes in. Its red and green hold its own
    // coordinates, so swapped channels or rows would show.
    std::memcpy(px, b.data + b.stride * 1 + 2 * 16, sizeof px);
    EXPECT_EQ(std::vector<float>(px, px + 4), (std::vector<float>{2.0f, 1.0f, 0.5f, 1.0f})) << "R, G, B, A order";
    b.Create(0, 0, true, nullptr);
    // Without widening, four half channels take 8 bytes a pixel.
    ASSERT_EQ(KmImportEXR(b, mRoot + "sky.exr", false), 0);
    EXPECT_EQ(b.UCharsPerPixel(), 8u);
    EXPECT_EQ(b.Fmt(), 10u) << "half kept";
    b.Create(0, 0, true, nullptr);
  }

  // Through the agent: the rows are flipped and the sky gets the image.
  LightprobeAgent agent;
  {
    kmtest::GLogCapture legacy;
    agent.GenerateLFDataFromImage(mRoot + "sky.exr", 2, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f);
    EXPECT_EQ(1u, legacy.Count("Loading .exr image \"" + mRoot + "sky.exr\" done with code 0 with 3x2 pixels; "
                                "UCharsPerPixel=16 FmtSrcBits=16 TrueComponentC=4\n"))
        << legacy.Text();
  }
  ASSERT_EQ(agent.imageLoads, 1u);
  EXPECT_EQ(RaytraceSky().mLevels[0].width, 3);
  EXPECT_EQ(RaytraceSky().mLevels[0].height, 2);
  // Float texels: row 0 holds the file's last row, so pixel (2, 0) is (2, 1, 0.5) before the mapping.
  const Bitmap<KmHalf3>& level0 = RaytraceSky().mLevels[0];
  // Red is 2 in that pixel, and the mapping raises it to the gamma: 2^2.2 is about 4.59. An
  // unflipped image would still pass here, as red depends on x alone.
  EXPECT_NEAR(KmHalfToFloat(level0.data[level0.stride * 0 + 2].c[0]), std::pow(2.0f, 2.2f), 0.01f);
  EXPECT_EQ(agent.GetSettings().path, mRoot + "sky.exr");

  // Hostile files: each refused with a line, the old sky kept, nothing allocated.
  WriteEXR(mRoot + "wide.exr", 16385, 1, false); // one pixel past the widest side
  std::vector<uint8_t> flipped = good;
  // The first 20 bytes stay intact, so the damage lies beyond the start of the file and is met
  // later in the parsing.
  for (size_t i = 20; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  struct Case
  {
    const char* name;
    bool write;
    std::vector<uint8_t> bytes;
    const char* reason; // in the engine text log
  };
  // The rows go from no file at all through bad headers and cut data to a well-formed file that is
  // too wide. Rows with write off use a file that is missing or already on disk.
  const Case cases[] = {
      {"missing.exr", false, {}, "cannot open the file"},
      {"empty.exr", true, {}, "a file of 0 bytes"},
      {"text.exr", true, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'e', 'x', 'r'}, "Error: TinyEXR: Invalid EXR header.\n"},
      {"short.exr", true, std::vector<uint8_t>(good.begin(), good.begin() + 40), "Error: TinyEXR: "},
      {"cut.exr", true, std::vector<uint8_t>(good.begin(), good.end() - 12), "Error: TinyEXR: "},
      {"noise.exr", true, flipped, "Error: "},
      {"wide.exr", false, {}, "Error: EXR image of 16385x1 pixels is refused (each side 1 to 16384)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.write)
      std::ofstream(mRoot + c.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    Bitmap<uint8_t> b;
    kmtest::GLogCapture legacy;
    EXPECT_NE(KmImportEXR(b, mRoot + c.name, true), 0);
    // A refusal must leave the bitmap without pixels, so the caller has nothing to release.
    EXPECT_EQ(b.data, nullptr);
    EXPECT_NE(legacy.Text().find(c.reason), std::string::npos) << legacy.Text();
    // The same file goes through the agent too, where a refusal must keep the earlier path and the
    // load count.
    agent.GenerateLFDataFromImage(mRoot + c.name, 2, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f);
    EXPECT_EQ(agent.GetSettings().path, mRoot + "sky.exr");
  }
  EXPECT_EQ(agent.imageLoads, 1u);
}

using render::RecordedOperation;
using render::RecordedOperationKind;

// Keeps the order of recording, so an index into the result is the position of an upload.
std::vector<RecordedOperation> TextureWrites(const std::vector<RecordedOperation>& ops)
{
  std::vector<RecordedOperation> out;
  for (const RecordedOperation& op : ops)
    if (op.kind == RecordedOperationKind::TextureWrite) out.push_back(op);
  return out;
}

TEST_F(LightprobeAgentTest, TheShippedTextureGivesTheProbeSlotsAndUnsuitableTexturesAreRefused)
{
  LightprobeAgent agent;
  {
    kmtest::GLogCapture legacy;
    EXPECT_EQ(agent.SetUpLightprobeManagement(), 0);
    // Set-up reads the size and format from the shipped asset and divides its volume into probe
    // slots.
    EXPECT_EQ(1u, legacy.Count("Setting up light probes management; Queried light probe texture is 64x64x32 of "
                               "RGBA8888 texels.\n"));
    EXPECT_EQ(1u, legacy.Count(" light probes.\n"));
  }
  EXPECT_EQ(LightprobeAgent::ProbeTexture().mDepth, 32);
  EXPECT_GT(LightprobeAgent::ProbeTexture().mCount, 2u);
  EXPECT_EQ(TextureWrites(Ops()).size(), 1u) << "the storage starts from the shipped first layer";

  // A pointer to the shared asset: the loop edits its size and format in place to imitate other
  // textures.
  render::LightProbeTexture* texture = LightprobeAgent::GetLightProbeTexture();
  ASSERT_NE(texture, nullptr);
  struct Case
  {
    Vec3i size;
    PixelFormat format;
    const char* line; // the legacy line
    int32_t result;
  };
  // The first row fails on its size and the second on its format, so both stop at the suitability
  // check. The third passes that check and fails later, when the slots are divided, hence a line
  // without an error but the same result.
  const Case cases[] = {
      {{4, 4, 3}, PixelFormat::RGBA8888, "Error: Invalid or unsuitable light probe texture pre-initialized with "
                                         "4x4x3 of RGBA8888 texels.\n", -1},
      {{16, 16, 16}, PixelFormat::RGBA16f, "Error: Invalid or unsuitable light probe texture pre-initialized with "
                                           "16x16x16 of *unsuitable_format* texels.\n", -1},
      // Accepted here; the split then finds no room for one probe of each kind.
      {{4, 4, 4}, PixelFormat::RGB10A2, "Queried light probe texture is 4x4x4 of RGB10A2 texels.\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    texture->dimensions = c.size;
    texture->pixelFormat = c.format;
    // Marked as not created, so the set-up deals with the changed size and format afresh.
    texture->storageCreated = false;
    kmtest::GLogCapture legacy;
    EXPECT_EQ(agent.SetUpLightprobeManagement(), c.result);
    EXPECT_EQ(1u, legacy.Count(c.line)) << legacy.Text();
  }

  // No such asset among the sources.
  Assets::Get().RemoveAllSources();
  // The agent remembers the texture it found, so removing the sources is not enough; the
  // remembered one has to go as well.
  LightprobeAgent::ForgetLightProbeTextureAsset();
  kmtest::GLogCapture legacy;
  EXPECT_EQ(agent.SetUpLightprobeManagement(), -1);
  EXPECT_EQ(1u, legacy.Count("Light probe texture not pre-initialized, cannot continue.\n"));
}

// One call into the fake compiler. The shared fields depend on the step: for a trace the flags
// tell whether two parameters had the expected values, for a spec step they are noDiffuse and
// keepInner, and for a diff step res is the diffuse size and otherRes the specular one.
struct CompilerCall
{
  std::string what;
  int32_t res = 0, otherRes = 0;
  bool flagA = false, flagB = false;
  uint32_t level = 0;
};
std::vector<CompilerCall>& CompilerCalls()
{
  // Shared by the whole process, so InstallCompiler empties it before a test counts calls.
  static std::vector<CompilerCall> calls;
  return calls;
}
// R 0x2AB, G 0x155, B 0x3C0, 2-bit field 2: staged as bytes AA 55 F0 80.
constexpr uint32_t kProbeWord = (0x2ABu << 22) | (0x155u << 12) | (0x3C0u << 2) | 2u;
// A negative value makes the fake trace fail before it fills the block; InstallCompiler sets it
// back to 0.
int32_t gTraceResult = 0;

// Replaces the four compiler entries with fakes that log their calls. The lambdas capture nothing,
// so the log and the trace result are globals. The trace fills the 7 * 7 * 7 block and the diffuse
// step its 3 * 3 * 3 block with one word, so that the uploaded bytes can be predicted.
void InstallCompiler()
{
  CompilerCalls().clear();
  gTraceResult = 0;
  LProbeCompilerSeam& c = LProbeCompilerSeam::Get();
  c.raytrace = [](const int32_t*, uint32_t level, uint32_t* block, int32_t res, uint32_t, const int32_t*,
                  const LProbeTraceParams& params) {
    // The distance is 3276800 / 8192 = 400 metres; checking it here proves that the agent's fixed
    // parameters arrive.
    CompilerCalls().push_back({"trace", res, 0, params.maxDistance == 3276800.0f, params.raysB == 150, level});
    if (gTraceResult < 0) return gTraceResult;
    std::fill(block, block + res * res * res, kProbeWord);
    return 0;
  };
  c.reconstructSpec = [](uint32_t*, int32_t res, bool noDiffuse, uint32_t, const int32_t*, uint32_t level,
                         bool keepInner) { CompilerCalls().push_back({"spec", res, 0, noDiffuse, keepInner, level}); };
  c.reconstructDiff = [](uint32_t* diffuse, int32_t r, const uint32_t*, int32_t s, uint32_t, const int32_t*,
                         uint32_t level) {
    std::fill(diffuse, diffuse + r * r * r, kProbeWord);
    CompilerCalls().push_back({"diff", r, s, false, false, level});
  };
  c.darkenBottom = [](uint32_t*, int32_t res, float, float) { CompilerCalls().push_back({"darken", res}); };
}

TEST_F(LightprobeAgentTest, DefaultProbesAreTracedAndUploadedOnlyByACompiler)
{
  LightprobeAgent agent;
  const std::string dome = "PREDEF:GENERATE_DEFAULT";
  {
    kmtest::ProcessLogCapture log;
    // The sky itself loads, but with neither a ray run nor a fake compiler the trace fails and the
    // call stops before any upload.
    EXPECT_FALSE(agent.GenerateLFDataFromImage(dome, 2, 1.0f, 2.2f, 0.2f, 0.2f, 100.0f, 0.0f));
    EXPECT_TRUE(log.Contains("tracing the specular probe failed; nothing is uploaded")) << "no ray run installed";
  }
  EXPECT_GT(LightprobeAgent::ProbeTexture().mCount, 0u) << "the slots are set up by the first call";
  // The one write is the texture's initial layer from the set-up, not a probe.
  EXPECT_EQ(TextureWrites(Ops()).size(), 1u) << "no probe texels are written";

  InstallCompiler();
  {
    kmtest::GLogCapture legacy;
    EXPECT_TRUE(agent.GenerateLFDataFromImage(dome, 2, 1.0f, 2.2f, 0.2f, 0.2f, 50.0f, 0.0f));
    EXPECT_EQ(1u, legacy.Count("Successfully uploaded LP (Image) with lpRes=7 to texture.\n"));
    EXPECT_EQ(1u, legacy.Count("Successfully uploaded LP (Image) with lpRes=3 to texture.\n"));
  }
  // The diffuse block is derived from the specular one before the darkening, so it does not see
  // the darkened texels. The second spec step then brings the specular block back in line while
  // keeping its inner texels.
  const std::vector<std::string> order = {"trace", "spec", "diff", "darken", "spec"};
  ASSERT_EQ(CompilerCalls().size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(CompilerCalls()[i].what, order[i]) << i;
  EXPECT_EQ(CompilerCalls()[0].res, 7);
  EXPECT_EQ(CompilerCalls()[0].level, 13u);
  EXPECT_TRUE(CompilerCalls()[0].flagA && CompilerCalls()[0].flagB) << "the fixed trace record";
  EXPECT_FALSE(CompilerCalls()[1].flagB);
  EXPECT_TRUE(CompilerCalls()[4].flagB) << "the second reconstruction keeps the inner texels";
  EXPECT_EQ(CompilerCalls()[2].res, 3);
  EXPECT_EQ(CompilerCalls()[2].otherRes, 7);

  const _LProbeTexture& slots = LightprobeAgent::ProbeTexture();
  const std::vector<RecordedOperation> writes = TextureWrites(Ops());
  // The initial storage write comes first, then the specular and the diffuse probe, so the probes
  // are at indexes 1 and 2.
  ASSERT_EQ(writes.size(), 3u);
  const _LProbeDesc& spec = slots.mSpecularDefault;
  const _LProbeDesc& diff = slots.mDiffuseDefault;
  // A region holds start and end pairs for x, y and z with the end excluded: a probe of 7 from mX
  // ends at mX + 7.
  EXPECT_EQ(writes[1].region, (std::array<uint32_t, 6>{spec.mX, spec.mX + 7u, spec.mY, spec.mY + 7u, spec.mZ,
                                                       spec.mZ + 7u}));
  EXPECT_EQ(writes[2].region, (std::array<uint32_t, 6>{diff.mX, diff.mX + 3u, diff.mY, diff.mY + 3u, diff.mZ,
                                                       diff.mZ + 3u}));
  const uint8_t* staged = agent.StagingImage(7)->levels[0].data;
  // Each 10-bit channel loses its two lowest bits: 0x2AB >> 2 is 0xAA, 0x155 >> 2 is 0x55 and
  // 0x3C0 >> 2 is 0xF0. The 2-bit field moves to the top of its byte, 2 << 6 = 0x80.
  EXPECT_EQ(std::vector<uint8_t>(staged, staged + 4), (std::vector<uint8_t>{0xAA, 0x55, 0xF0, 0x80}));

  // A bottom lightness of exactly 1 skips the darkening; a refused trace uploads nothing.
  CompilerCalls().clear();
  EXPECT_TRUE(agent.GenerateLFDataFromImage(dome, 2, 1.0f, 2.2f, 1.0f, 0.2f, 50.0f, 0.0f));
  // Without the darkening there is nothing to repair, so the second spec step drops out too,
  // leaving trace, spec and diff.
  EXPECT_EQ(CompilerCalls().size(), 3u);
  gTraceResult = -1;
  EXPECT_FALSE(agent.GenerateLFDataFromImage(dome, 2, 1.0f, 2.2f, 0.5f, 0.2f, 50.0f, 0.0f));
  // Three writes so far plus two from the call with lightness 1; the refused trace adds none.
  EXPECT_EQ(TextureWrites(Ops()).size(), 5u);

  // Unsupported resolutions and missing texels are reported once per process.
  const uint32_t block[125] = {};
  kmtest::GLogCapture legacy;
  // The three calls are refused for a resolution other than 7 or 3, for missing texels and for a
  // negative argument.
  EXPECT_FALSE(agent.UploadLProbeToTexture(LightprobeAgent::ProbeTexture(), 0, block, 5));
  EXPECT_FALSE(agent.UploadLProbeToTexture(LightprobeAgent::ProbeTexture(), 0, nullptr, 3));
  EXPECT_FALSE(agent.UploadLProbeToTexture(LightprobeAgent::ProbeTexture(), -1, block, 3));
  // Three refusals but one line, since the report is given once per process. An earlier refusal of
  // this kind in the same process would have used it up.
  EXPECT_EQ(legacy.Count("Error: LightprobeAgent::UploadLProbeToTexture: Can't upload a LP with lpRes="), 1u);
  EXPECT_EQ(TextureWrites(Ops()).size(), 5u);
}

// The fake ray run: one sky colour in every direction, counted per run.
int32_t gSkyRuns = 0;
// Fills in the colour of the rays it is given and leaves the rest of the record alone; 0 reports
// success.
int32_t SkyTracer(KmRayRecord* rays, int32_t count, const void*)
{
  ++gSkyRuns;
  for (int32_t i = 0; i < count; ++i) {
    rays[i].v[0] = 0.5f;
    rays[i].v[1] = 0.25f;
    rays[i].v[2] = 0.75f;
  }
  return 0;
}

TEST_F(LightprobeAgentTest, TheCompilerPreparesTheDefaultProbesOnTheFakeSky)
{
  // The shell weights read the direction set, filled as the renderer's start-up does.
  const std::string set = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat";
  ASSERT_EQ(KE_SAMPLE_ATTR::_HUSet::Init(set.c_str(), 0), 0);
  KmRaytraceRun::Installed() = &SkyTracer;
  gSkyRuns = 0;
  LightprobeAgent agent;
  ASSERT_EQ(agent.SetUpLightprobeManagement(), 0);
  // A lightness of 1 skips the darkening, so the staged texels keep the sky's colour and can be
  // compared directly.
  LightprobeAgent::Sky().mBottomReflLightness = 1.0f;
  const size_t before = TextureWrites(Ops()).size();
  const int32_t origin[3] = {0, 0, 0};
  EXPECT_EQ(agent.PrepareDefaultLProbes(origin, LightprobeAgent::ProbeTexture(), 0, LProbeTraceParams{}), 0);
  // The whole specular probe goes through one run; the diffuse probe needs none of its own, being
  // derived from the specular.
  EXPECT_EQ(gSkyRuns, 1);
  EXPECT_EQ(TextureWrites(Ops()).size(), before + 2) << "both blocks uploaded";

  // The specular block's first slice, saved as a PNG and decoded by another library.
  const uint8_t* staged = agent.StagingImage(7)->levels[0].data;
  Bitmap<Colori> slice;
  ASSERT_EQ(slice.Create(7, 7, true, nullptr), 0);
  // The staged block stores its slices one after another, so the first 7 * 7 * 4 = 196 bytes are
  // slice 0.
  std::memcpy(slice.data, staged, 7 * 7 * 4);
  const std::string png = mRoot + "slice.png";
  EXPECT_EQ(KmSaveBitmapPNG(slice, png.c_str()), 0u);
  slice.Create(0, 0, true, nullptr);
  int w = 0, h = 0, n = 0;
  // Four components are requested whatever the file holds, which fixes the step of 4 in the loop
  // below.
  unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 7);
  for (int i = 0; i < 49; ++i) {
    SCOPED_TRACE(i);
    // 0.5 * 255 = 127.5 gives 128, 0.25 * 255 = 63.75 gives 64 and 0.75 * 255 = 191.25 gives 191.
    EXPECT_EQ(px[i * 4 + 0], 128);
    EXPECT_EQ(px[i * 4 + 1], 64);
    EXPECT_EQ(px[i * 4 + 2], 191);
  }
  stbi_image_free(px);
  // The diffuse probe: about the specular colour times pi / 2, saturating.
  const uint8_t* diffuse = agent.StagingImage(3)->levels[0].data;
  // 128 * pi / 2 is about 201. Blue would reach 191 * pi / 2 = 300 and is held at 255.
  EXPECT_NEAR(diffuse[0], 201, 12);
  EXPECT_NEAR(diffuse[2], 255, 8);
}

TEST_F(LightprobeAgentTest, TheGameCoreRaytracerTracesTheDefaultProbesAlongTheSky)
{
  const std::string set = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat";
  ASSERT_EQ(KE_SAMPLE_ATTR::_HUSet::Init(set.c_str(), 0), 0);
  // Adapts the game core's tracer to the signature of an installed run. The records are
  // reinterpreted and not converted, so KmRayRecord and _Ray have to agree in layout.
  KmRaytraceRun::Installed() = [](KmRayRecord* rays, int32_t count, const void* settings) {
    return KmRaytraceRays(reinterpret_cast<_KERaytrace::_Ray*>(rays), count,
                          static_cast<const _KERaytrace::_RaySettings*>(settings));
  };
  // A uniform sky of (0.5, 0.25, 0.75) in the raytracer.
  _KERaytrace::_SkyProps& sky = KmGetRaytrace()->mSky;
  // All levels get the same colour, so the result does not depend on which level a ray samples.
  // Sizes halve from 64x32, and max keeps a side at 1 where the shift would give 0, as 32 >> 6
  // does.
  for (int l = 0; l < _KERaytrace::_SkyProps::kLevels; ++l) {
    const int w = std::max(64 >> l, 1), h = std::max(32 >> l, 1);
    ASSERT_EQ(sky.mLevels[l].Create(w, h, true, nullptr), 0);
    for (int i = 0; i < w * h; ++i) KmHalf3FromFloats(sky.mLevels[l].data[i].c, 0.5f, 0.25f, 0.75f);
  }
  // No image is loaded in this test, so the two fields a load would set are written by hand.
  sky.mSpherical = 1;
  sky.mReady = 1;
  LightprobeAgent agent;
  ASSERT_EQ(agent.SetUpLightprobeManagement(), 0);
  LightprobeAgent::Sky().mBottomReflLightness = 1.0f;
  const size_t before = TextureWrites(Ops()).size();
  const int32_t origin[3] = {0, 0, 0};
  EXPECT_EQ(agent.PrepareDefaultLProbes(origin, LightprobeAgent::ProbeTexture(), 0, LProbeTraceParams{}), 0);
  EXPECT_EQ(TextureWrites(Ops()).size(), before + 2) << "both blocks uploaded";
  const uint8_t* staged = agent.StagingImage(7)->levels[0].data;
  for (int i = 0; i < 49; ++i) {
    SCOPED_TRACE(i);
    // The same three values as with the fake run, but with a tolerance of one step, as the colours
    // now pass through half floats and the real tracer.
    EXPECT_NEAR(staged[i * 4 + 0], 128, 1);
    EXPECT_NEAR(staged[i * 4 + 1], 64, 1);
    EXPECT_NEAR(staged[i * 4 + 2], 191, 1);
  }
}

} // namespace
} // namespace ke::studio
