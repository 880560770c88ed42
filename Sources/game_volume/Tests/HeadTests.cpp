/*
 * Exercises a plotter head from construction through level shifts and layer binding down to
 * plotting single voxels. PrepareLayer ties a layer of the in-memory manager to a numbered slot
 * and spreads its LODs over the head's records; the plot functions then reach the layers through a
 * record's slots. Each test builds its own head and manager, but two log notices keep their state
 * for the whole process, so the checks on them allow for tests that ran earlier.
 */
#include "TestSupport.h"

using namespace gvtest;

TEST(PlotterHead, ConstructionAndSetters)
{
  auto h = std::make_unique<_KmVPlotterHead>(3);
  for (int s = 0; s < _KmVPlotterHead::kSlotCount; ++s) EXPECT_EQ(h->GetSlotLayerId(s), -1);
  EXPECT_EQ(h->mCollectionIndex, 3);
  EXPECT_EQ(h->mContentBox.min.x, INT32_MAX);
  EXPECT_EQ(h->mCollectionParamD, 1);
  EXPECT_EQ(h->mCollectionParamB, 1.5f);
  EXPECT_STREQ(_KmVPlotterHead::GetLayerSlotName(11), "rend/n16");
  EXPECT_STREQ(_KmVPlotterHead::GetLayerSlotName(41), "rend/n32");
  EXPECT_EQ(_KmVPlotterHead::GetLayerSlotName(42), nullptr);

  // The largest uint32_t as the last argument gives a second-level offset of 0, while an ordinary
  // value such as 5 is stored unchanged.
  h->SetLevelRange(13, 1, 0, 4294967295u);
  EXPECT_EQ(h->mSecondLevelOffset, 0);
  h->SetLevelRange(13, 1, 0, 5);
  EXPECT_EQ(h->mSecondLevelOffset, 5);
  EXPECT_EQ(h->mBaseLevel, 13);

  h->mSmoothingRadius = 2.0f;
  h->mAveragingDepth = 4;
  // Switching the alternate set off must leave the smoothing values alone; switching it on forces
  // depth 1 and radius 0 and marks the LOD records. The values set just before differ from the
  // forced ones, so a stray reset would show.
  h->SetAltLightSet(false);
  EXPECT_EQ(h->mAveragingDepth, 4);
  EXPECT_EQ(h->mSmoothingRadius, 2.0f);
  h->SetAltLightSet(true);
  EXPECT_EQ(h->mAveragingDepth, 1);
  EXPECT_EQ(h->mSmoothingRadius, 0.0f);
  EXPECT_EQ(h->GetLodRecord(19).altLight, 1);

  auto m = ke::database::LayerManager::CreateInMemory(13);
  h->Init(0, nullptr, m.get(), "surface0");
  EXPECT_EQ(h->GetSlotName(6), "surface0/rend/color32");
  h->SetLodBoxes({0, 0, 0}, {16384, 16384, 16384}, 0);
  for (int k = 0; k < h->GetRecordCount(); ++k) {
    EXPECT_EQ(h->GetLodRecord(k).box.min.x, -134217728);
    EXPECT_EQ(h->GetLodRecord(k).box.max.z, 134217728);
  }
}

TEST(PlotterHead, ShiftLevelsRoundTrips)
{
  // The BT edge is 8 << level: 8 at level 0 and 16 = 2^4 at level 1. The layer's LOD and the
  // voxelSize in the record's slot have to move together, and shifting by -1 must restore both.
  Collection c(2);
  LayerLod* lod = c.Layer(0)->GetLod(0);
  ASSERT_EQ(lod->GetBtEdge(), 8u);
  c.head->ShiftLevels(1);
  EXPECT_EQ(lod->GetBtEdge(), 16u);
  EXPECT_EQ(lod->GetLevel(), 1u);
  EXPECT_EQ(lod->GetBtEdgeExponent(), 4u);
  EXPECT_EQ(c.head->GetLodRecord(0).slots[0].voxelSize, 2u);
  c.head->ShiftLevels(-1);
  EXPECT_EQ(lod->GetBtEdge(), 8u);
  EXPECT_EQ(lod->GetLevel(), 0u);
  EXPECT_EQ(c.head->GetLodRecord(0).slots[0].voxelSize, 1u);
  EXPECT_EQ(c.head->mBaseLevel, 0);
}

TEST(PlotterHead, CleanupNoticeOncePerProcess)
{
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    Collection c(1);
    c.head->CleanupData();
    EXPECT_EQ(c.head->GetSlotLayerId(0), -1);
    EXPECT_NE(c.manager->GetLayerSafe(0), nullptr) << "layers stay in the manager";
  }
  // The bound is "at most 1", not "exactly 1", because an earlier test in the same process may
  // already have used up the notice.
  EXPECT_LE(log.Count("CleanupData() not implemented properly"), 1u);
}

TEST(LayerPreparation, PrepareLayerResults)
{
  Collection c(6);
  struct Case
  {
    const char* what;
    uint32_t slot;
    int32_t level;
    int32_t result;
  };
  // The rows run in order on one Collection, so the second gets -2 only because the first has
  // bound slot 6. With six records, level -3 puts LOD 0 into record 3, which leaves room for LODs
  // 0..2 in records 3..5.
  const Case cases[] = {
    {"first bind", 6, 0, 0}, {"slot taken", 6, 0, -2}, {"beyond the slots", 92, 0, -6}, {"three above", 30, -3, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(c.head->PrepareLayer(k.slot, "x", k.level, 0, 110, 4, 1, -1), k.result) << k.what;
  // Level 0: record j holds LOD j; level -3: records 0..2 hold none.
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(c.head->GetLodRecord(j).slots[6].lodIndex, j);
    EXPECT_EQ(c.head->GetLodRecord(j).slots[30].lodIndex, j < 3 ? -1 : j - 3) << j;
    EXPECT_EQ(c.head->GetLodRecord(j).slots[30].lod == nullptr, j < 3) << j;
  }
  EXPECT_EQ(c.Layer(30)->GetLod(0)->GetLevel(), 3u);
  EXPECT_EQ(c.Layer(30)->GetLodCount(), 3u);

  // A collection without LOD records has nothing to bind to and yields -3.
  Collection none(0);
  EXPECT_EQ(none.head->PrepareLayer(6, "x", 0, 0, 15, 4, 1, -1), -3);
  Collection c5(2);
  c5.head->SetLevelRange(0, 0, 0, 0);
  EXPECT_EQ(c5.head->PrepareLayer(6, "x", 0, 0, 15, 4, 1, -1), 0);
}

TEST(LayerPreparation, LevelsBeyondTheCoordinatesAreRefused)
{
  Collection c(2);
  // Level 25 with 5 LODs ends at BT edge 2^32.
  EXPECT_EQ(c.head->PrepareLayer(6, "far", 25, 5, 15, 4, 1, -1), -1);
  // A refused call leaves no trace: the slot stays unbound and the manager holds no layer of that
  // name.
  EXPECT_EQ(c.head->GetSlotLayerId(6), -1);
  EXPECT_EQ(c.manager->FindLayerId("far", ke::database::kMatchExact), -1);
  // The last of the 8 LODs is at level 20 + 7 = 27, so its edge is 8 * 2^27 = 2^30.
  EXPECT_EQ(c.head->PrepareLayer(6, "near", 20, 8, 15, 4, 1, -1), 0) << "edge 2^30 still fits";
}

TEST(LayerPreparation, ExistingLayerNoticeEveryEighth)
{
  Collection c(1);
  LogCapture log;
  const int32_t id = c.head->CreateLayer("old", 0, 1, 15, 4, 1);
  std::vector<size_t> seen;
  for (int i = 0; i < 9; ++i) {
    // The slot has to be unbound before each round, or PrepareLayer would stop with -2 as for any
    // taken slot.
    c.head->mSlots[6] = -1;
    ASSERT_EQ(c.head->PrepareLayer(6, "old", 0, 0, 15, 4, 1, id), 0);
    seen.push_back(log.Count("Using pre-existing LMan layer"));
  }
  // Reported on the 1st and the 9th use (other tests may have used the countdown before).
  EXPECT_EQ(seen[8] - seen[0], 1u);
  EXPECT_EQ(c.head->GetSlotLayerId(6), id);
}

TEST(LayerPreparation, AuxHighRangeFull)
{
  Collection c(2);
  // High aux layers fill their range upwards from kHighAuxFirst, and the returned index is the aux
  // slot used. Once that range is full, a further high request gives -1, while the low range still
  // starts at 0.
  for (int k = _KmVPlotterHead::kHighAuxFirst; k < _KmVPlotterHead::kAuxCount; ++k)
    ASSERT_EQ(c.head->PrepareGetAuxLayer(("aux" + std::to_string(k)).c_str(), true, 0, -1, 1, 4, 1), k);
  EXPECT_EQ(c.head->PrepareGetAuxLayer("more", true, 0, -1, 1, 4, 1), -1);
  EXPECT_EQ(c.head->PrepareGetAuxLayer("low", false, 0, -1, 1, 4, 1), 0);
  // Found again by name, not prepared twice.
  EXPECT_EQ(c.head->GetOrCreateAuxLayer("low", false, 0, -1, 1, 4, 1), 0);
}

TEST(LayerPreparation, RenderLayersFindExistingByName)
{
  auto m = ke::database::LayerManager::CreateInMemory(13);
  _KmVPlotterHead* h = new _KmVPlotterHead(0);
  h->Init(0, nullptr, m.get(), "surface0");
  // Created before PrepareRenderLayers under the name slot 6 resolves to, so the call has to bind
  // this layer instead of adding a second one.
  const int32_t existing = h->CreateLayer("surface0/rend/color32", 0, 15, 15, 4, 1);
  ASSERT_EQ(h->PrepareRenderLayers(0), 0);
  EXPECT_EQ(h->GetSlotLayerId(6), existing);
  EXPECT_EQ(m->FindLayerId("surface0/rend/color32", ke::database::kMatchExact), existing);
  EXPECT_GE(h->GetSlotLayerId(_KmVPlotterHead::kSlotColorBT), 0);
  EXPECT_EQ(m->GetLayerSafe(h->GetSlotLayerId(0))->GetDataType(), 1u);
  EXPECT_EQ(m->GetLayerSafe(h->GetSlotLayerId(39))->GetDataType(), 120u);
  EXPECT_EQ(h->GetRecordCount(), 15);
  EXPECT_GE(m->FindLayerId("chromium mask", ke::database::kMatchExact), 0);
  KmPlotterHeadSet set;
  set.mHeads[0] = h;
  set.mCount = 1;
  set.Clear();
  EXPECT_EQ(set.mCount, 0);
  EXPECT_EQ(set.mHeads[0], nullptr);
}

TEST(VoxelAccess, ColourPackingAndReads)
{
  struct Case
  {
    TVector3<float> c;
    uint8_t minimum;
    uint32_t word;
    uint32_t rgb8;
  };
  // Channels are clamped to 0..1 and packed as 11, 11 and 10 bits from the low end. In the last
  // row 0.5 * 1023 = 511.5 rounds to 512, and -1 and 2 clamp to 0 and 2047. The minimum keeps
  // plotted black from becoming word 0.
  const Case cases[] = {
    {{1, 1, 1}, 1, 0xFFFFFFFFu, 0xFFFFFF},
    {{0, 0, 0}, 1, 1, 0},
    {{0, 0, 0}, 0, 0, 0},
    {{-1, 2, 0.5f}, 0, 0 + 2047 * 2048u + 512 * 4194304u, 0 | (0xFF << 8) | (0x80 << 16)},
  };
  Collection c(1);
  ASSERT_EQ(c.Bind(6, 15), 0);
  const auto& r = c.head->GetLodRecord(0);
  int x = 0;
  for (const Case& k : cases) {
    ASSERT_EQ(KmPlotVoxelColor(r, {x, 0, 0}, k.c, k.minimum), 0);
    EXPECT_EQ(KmReadVoxel32(*r.slots[6].lod, {x, 0, 0}).value, k.word) << x;
    EXPECT_EQ(KmGetVoxelRGB8(r, {x, 0, 0}, false), k.rgb8) << x;
    ++x;
  }
  // Voxel 1 is black with word 1 and reads as 0 above; with the last argument true the same voxel
  // reads as 1.
  EXPECT_EQ(KmGetVoxelRGB8(r, {1, 0, 0}, true), 1u);
  // Nothing was plotted here. The found flag is what tells this apart from the word 0 stored at x
  // = 2.
  EXPECT_FALSE(KmReadVoxel32(*r.slots[6].lod, {64, 64, 64}).found);
}

TEST(VoxelAccess, PlotExchangesAxesAndMarks)
{
  Collection c(1);
  ASSERT_EQ(c.Bind(11, 22), 0);
  ASSERT_EQ(c.Bind(26, 1), 0);
  ASSERT_EQ(c.Bind(6, 15), 0);
  auto& r = c.head->GetLodRecord(0);
  ASSERT_EQ(KmPlotVoxel(r, {1, 2, 3}, 0x7FC0), 0);
  using ke::database::VoxelReader::GetAttrib16;
  using ke::database::VoxelReader::IsVoxelSet;
  // Slot 11 stores y and z exchanged, so the value plotted at (1, 2, 3) is read back at (1, 3, 2).
  // Slot 26 is addressed without the exchange.
  EXPECT_EQ(GetAttrib16(*r.slots[11].lod, 1, 3, 2, 0), 0x7FC0);
  EXPECT_EQ(GetAttrib16(*r.slots[11].lod, 1, 2, 3, 0), 0);
  EXPECT_FALSE(IsVoxelSet(*r.slots[26].lod, 1, 2, 3)) << "marking is off";
  r.markModified = 1;
  ASSERT_EQ(KmPlotVoxel(r, {1, 2, 3}, 0x7FC0), 0);
  EXPECT_TRUE(IsVoxelSet(*r.slots[26].lod, 1, 2, 3));
  // One call sets the occupancy in slot 0, the mark in slot 26 and the colour word in slot 6.
  // Equal coordinates make the axis order irrelevant here.
  ASSERT_EQ(KmPlotVoxelSolidC32(r, {5, 5, 5}, 77), 0);
  EXPECT_TRUE(IsVoxelSet(*r.slots[0].lod, 5, 5, 5));
  EXPECT_TRUE(IsVoxelSet(*r.slots[26].lod, 5, 5, 5));
  EXPECT_EQ(KmReadVoxel32(*r.slots[6].lod, {5, 5, 5}).value, 77u);
}
