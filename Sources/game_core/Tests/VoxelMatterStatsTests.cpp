#include "game_core/Edit/KmVoxelMatterStats.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <memory>

using namespace ke::database;

namespace {

// One voxel object: a full 8^3 block at the finest level (LOD 0, voxels of
// 64 units), its LOD 1 rebuilt, and one voxel that only LOD 1 holds.
struct World
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  KmPlotterHeadSet set;
  int32_t layer = -1;

  World()
  {
    head->Init(0, nullptr, manager.get(), "stats");
    layer = head->CreateLayer("volume", 6, 2, 1, 4, 1);
    head->mSlots[0] = layer;
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const LayerLod& lod0 = *manager->GetLayerSafe(layer)->GetLod(0);
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) VoxelWriter::SetVoxel(lod0, x * 64, y * 64, z * 64);
    head->RebuildLodsInAabb(layer, 0, 1, true, nullptr, false, 0);
    VoxelWriter::SetVoxel(*manager->GetLayerSafe(layer)->GetLod(1), 64 * 128, 0, 0);
    set.mHeads[0] = head.get();
    set.mCount = 1;
  }
  ~World() { set.mHeads[0] = nullptr; }
};

} // namespace

TEST(VoxelMatterStats, LevelsCountWhatNoFinerLevelHolds)
{
  World w;
  kmtest::GLogCapture legacy;
  _KmVoxelStats s;
  KmVoxelStatsContext context{&w.set, 0, 15};
  KmGenerateLayerVoxelStats(context, s, "volume", 0, "all");
  EXPECT_EQ(s.count[0], 512u);
  EXPECT_EQ(s.count[1], 1u);
  const double edge0 = 64.0 / 8192.0, edge1 = 128.0 / 8192.0;
  EXPECT_FLOAT_EQ(s.volume[0], float(edge0 * edge0 * edge0));
  EXPECT_FLOAT_EQ(s.volume[1], float(edge1 * edge1 * edge1));
  EXPECT_NEAR(s.Volume(), 512 * edge0 * edge0 * edge0 + edge1 * edge1 * edge1, 1e-9);
  EXPECT_EQ(legacy.Count("all: 0.00M voxels; 0.00m^3\n"), 1u);

  _KmVoxelStats none;
  KmGenerateLayerVoxelStats(context, none, "sand mask", 0, "SAND");
  EXPECT_EQ(none.Volume(), 0.0);
  _KmVoxelStats sum;
  _KmVoxelStats::Add(s, sum, s);
  EXPECT_EQ(sum.count[0], 1024u);
  EXPECT_EQ(sum.volume[1], s.volume[1]);
}

TEST(VoxelMatterStats, ObjectReportWithMasksRockAndBlockFill)
{
  World w;
  kmtest::GLogCapture legacy;
  KmGenerateVoxelMatterStats(w.set, 0, 0);
  // The object's own name, not its layer's.
  EXPECT_EQ(legacy.Count("Generating stats for ph[0]='stats' ..\n"), 1u);
  // No rock mask: the rock line is everything the masks do not hold.
  EXPECT_EQ(legacy.Count("ROCK: 0.00M voxels; 0.00m^3\n"), 2u);
  // No coarse block has eight children; the one with a full child is replaceable unless it is a template.
  EXPECT_EQ(legacy.Count("Full templ BT elms: 0 out of 0 full elms.\ndownsamplable elms: 0\n"), 1u) << legacy.Text();
  KmGenerateVoxelMatterStats(w.set, 3, 0); // out of range: nothing
  EXPECT_EQ(legacy.Count("Generating stats"), 1u);

  // A rock mask that holds matter keeps its record, and its line is printed again all the same.
  const int32_t rock = w.head->CreateLayer("rock mask", 6, 2, 1, 4, 1);
  ASSERT_GE(rock, 0);
  VoxelWriter::SetVoxel(*w.manager->GetLayerSafe(rock)->GetLod(0), 0, 0, 0);
  legacy.Clear();
  KmGenerateVoxelMatterStats(w.set, 0, 0);
  EXPECT_EQ(legacy.Count("ROCK: 0.00M voxels; 0.00m^3\n"), 2u) << legacy.Text();
}

TEST(VoxelMatterStats, ScanReportsASourceWithoutVoxelObject)
{
  KERendVolume::_KEVVRenderer r;
  const int32_t s = r.AllocSource();
  ASSERT_GE(s, 0);
  kmtest::GLogCapture legacy;
  EXPECT_EQ(KmScanGraphsReport(r), 1);
  EXPECT_EQ(legacy.Count("Error: _KEVVRenderer::ScanGraphs: Source #" + std::to_string(s) +
                         " has no ph - was it partially released recently? Source coder="),
            1u);
  EXPECT_EQ(KmScanGraphsReport(r), 1); // within 10 s: counted, not written again
  EXPECT_EQ(legacy.Count("has no ph"), 1u);
  // The renderer's wall clock paces it; one set back opens a new window.
  r.SetWallClock([]() -> int64_t { return 5; });
  EXPECT_EQ(KmScanGraphsReport(r), 1);
  EXPECT_EQ(legacy.Count("has no ph"), 2u);
  r.SetWallClock([]() -> int64_t { return 9000; });
  EXPECT_EQ(KmScanGraphsReport(r), 1);
  EXPECT_EQ(legacy.Count("has no ph"), 2u);
  r.SetWallClock([]() -> int64_t { return 10005; });
  EXPECT_EQ(KmScanGraphsReport(r), 1);
  EXPECT_EQ(legacy.Count("has no ph"), 3u);
  r.SetWallClock(nullptr);
}

// The report only reports: the entity graphs are walked once a frame, by the scan phase.
TEST(VoxelMatterStats, ScanReportLeavesTheGraphScanToTheScanPhase)
{
  auto r = std::make_unique<KERendVolume::_KEVVRenderer>();
  KERendVolume::_StreamRec stream;
  const int32_t s = r->AllocSource();
  ASSERT_GE(s, 0);
  r->GetSource(s)->rAtomStream = &stream;
  const int32_t id = r->CreateEntity(s, 20);
  ASSERT_GE(id, 0);
  // A timed playback moves on each time its entity is scanned.
  KERendVolume::Playback& pb = r->GetEntity(id)->mPlayback;
  pb.kind = KERendVolume::Playback::KIND_TIME;
  pb.start = 0;
  r->StartFrame(0, 5000);
  EXPECT_EQ(KmScanGraphsReport(*r), 0);
  EXPECT_EQ(pb.start, 0u) << "the report scanned the entity";
  r->ScanGraphs();
  EXPECT_EQ(pb.start, 5000u);
  r->GetSource(s)->rAtomStream = nullptr;
}
