/*
 * Checks what follows an edit: a DemoEditNotice carries separate boxes for removed, plotted,
 * coloured and material changes, DemoRefreshAfterEdit rebuilds LOD 1 from LOD 0 over them, and
 * their aligned union invalidates the render side. The first tests pin down the box arithmetic and
 * the reset notice that the rest build on. The others write voxels into LOD 0 and look for them at
 * LOD 1, or watch a marker in the render graph and a counter in the renderer. Both of these are
 * shared by the process and are put back afterwards.
 */
#include "game_core/Query/KmEditRefresh.h"
#include "KmGameCoreStatics.h"

#include "kmRendScene/kmRendKEVV.h"

#include "game_volume/Tests/TestSupport.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using gvtest::Collection;
using ke::database::VoxelReader::IsVoxelSet;

namespace {

std::string Text(const Box3<int>& b)
{
  return fmt::format("({},{},{})-({},{},{})", b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
}

} // namespace

TEST(BoxI, AlignExpandAndUnion)
{
  struct Case
  {
    Box3<int> in;
    uint64_t cell;
    Box3<int> want;
  };
  // min is rounded down and max up, for negative values too: with cell 8, -3 becomes -8 and 17
  // becomes 24, while 8 and 16 stay.
  const Case align[] = {
    {KmBoxIMake(1, -3, 8, 9, 16, 17), 8, KmBoxIMake(0, -8, 8, 16, 16, 24)},
    {KmBoxIMake(-1, -1, -1, 0, 0, 0), 16, KmBoxIMake(-16, -16, -16, 0, 0, 0)},
    // A max that would pass the 32-bit range stops at the last whole cell.
    {KmBoxIMake(0, 0, 0, INT_MAX, 1, 1), 8, KmBoxIMake(0, 0, 0, INT_MAX - 7, 8, 8)},
  };
  // In the last case INT_MAX would round up to 2^31, which an int cannot hold, so the result is
  // 2147483640, the largest multiple of 8 that fits.
  for (const Case& c : align) {
    Box3<int> b = c.in;
    KmBoxIAlign(b, c.cell);
    EXPECT_EQ(Text(b), Text(c.want)) << Text(c.in);
  }
  Box3<int> out;
  EXPECT_EQ(Text(KmBoxIExpand(KmBoxIMake(0, 0, 0, 4, 4, 4), out, 2)), Text(KmBoxIMake(-2, -2, -2, 6, 6, 6)));
  EXPECT_EQ(Text(KmBoxIExpand(KmBoxIMake(INT_MIN, 0, 0, INT_MAX, 4, 4), out, 8)),
            Text(KmBoxIMake(INT_MIN, -8, -8, INT_MAX, 12, 12)))
    << "clamped, not wrapped";

  // The empty box is the neutral start of a union: the first real box added simply replaces it.
  Box3<int> u(true);
  KmBoxIUnion(u, Box3<int>(true), true);
  EXPECT_EQ(Text(u), Text(Box3<int>(true))) << "an empty other is skipped";
  KmBoxIUnion(u, KmBoxIMake(4, 5, 6, 7, 8, 9), true);
  KmBoxIUnion(u, KmBoxIMake(-1, 6, 0, 5, 20, 3), false);
  EXPECT_EQ(Text(u), Text(KmBoxIMake(-1, 5, 0, 7, 20, 9)));
}

TEST(EditNotice, ResetState)
{
  DemoEditNotice n;
  n.mCollection = 3, n.mRemoveHidden = 0, n.mPhysicsSurfaces = 1, n.mBox4 = KmBoxIMake(0, 0, 0, 1, 1, 1);
  n.Reset();
  // This value means no collection. DemoInvalidateEditedBox rejects it as out of range, so a
  // notice that was reset and not filled in reaches no source.
  EXPECT_EQ(n.mCollection, 0xFFFFFFFFu);
  EXPECT_EQ(n.mRemoveHidden, 1);
  EXPECT_EQ(n.mPhysicsSurfaces, 0);
  for (const Box3<int>* b : {&n.mBox1, &n.mBox2, &n.mBox3, &n.mBox4, &n.mBox5})
    EXPECT_EQ(Text(*b), Text(Box3<int>(true)));
}

// The refresh's choice of boxes on a real plotter head: LOD 0 has voxels in
// both edit boxes and one probe outside both but inside their bounding box.
// Only a refresh over the union reaches the probe at LOD 1.
TEST(EditRefresh, ChoiceOfBoxes)
{
  struct Case
  {
    const char* name;
    Box3<int> removed, plotted;
    bool probeRebuilt;
    bool anyRebuilt;
    Box3<int> invalidated;
  };
  const Box3<int> none(true);
  // Touching boxes share the face x=64 but no volume, and are refreshed one by one. The probe at
  // (100, 8, 8) lies past the removed box in x and short of the plotted box in y, so the separate
  // passes miss it.
  const Case cases[] = {
    {"overlapping", KmBoxIMake(0, 0, 0, 64, 64, 64), KmBoxIMake(32, 32, 32, 128, 128, 128), true, true,
     KmBoxIMake(0, 0, 0, 128, 128, 128)},
    {"touching", KmBoxIMake(0, 0, 0, 64, 64, 64), KmBoxIMake(64, 32, 32, 128, 128, 128), false, true,
     KmBoxIMake(0, 0, 0, 128, 128, 128)},
    {"removed only, unaligned", KmBoxIMake(1, 1, 1, 60, 60, 60), none, false, true, KmBoxIMake(0, 0, 0, 64, 64, 64)},
    {"empty", none, none, false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col(2);
    ke::database::ILayer* occ = col.Layer(0);
    const TVector3<int> inRemoved{8, 8, 8}, inPlotted{100, 40, 40}, probe{100, 8, 8};
    // The voxels go into LOD 0 alone, so one that is set at LOD 1 later on is the work of the
    // refresh.
    for (const TVector3<int>& p : {inRemoved, inPlotted, probe}) gvtest::SetVoxel(occ, 0, p.x, p.y, p.z);
    ASSERT_NE(occ->GetLod(1), nullptr);

    _VRendGraphRGBA8888* graph = KmGetDemoRendGraph();
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(graph->mSets[0].pyramid.Init(_KmVolumePyramid::PackRange(0, 0)), 0);
    // A mark planted in the render graph: the sweep clears it, so a 1 found afterwards means that
    // no sweep ran.
    graph->mSets[0].pyramid.mLevels[0].mCells[5].marker = 1;

    DemoEditNotice n;
    n.mCollection = 0;
    n.mBox3 = c.removed;
    n.mBox2 = c.plotted;
    DemoRefreshAfterEdit(KmGetProjCore(), n, *col.head, -1);

    const ke::database::LayerLod& lod1 = *occ->GetLod(1);
    EXPECT_EQ(IsVoxelSet(lod1, probe.x, probe.y, probe.z), c.probeRebuilt);
    EXPECT_EQ(IsVoxelSet(lod1, inRemoved.x, inRemoved.y, inRemoved.z), c.anyRebuilt);
    EXPECT_EQ(IsVoxelSet(lod1, inPlotted.x, inPlotted.y, inPlotted.z), c.anyRebuilt && !KmBoxIIsEmpty(c.plotted));
    const Box3<int> region = DemoEditedInvalidationBox(n, *col.head);
    if (!c.anyRebuilt) {
      EXPECT_GT(region.min.x, region.max.x) << "nothing to invalidate";
      EXPECT_EQ(graph->mSets[0].pyramid.mLevels[0].mCells[5].marker, 1) << "no sweep for an empty notice";
      continue;
    }
    EXPECT_EQ(Text(region), Text(c.invalidated)) << "the union aligned to the cell size (8)";
    EXPECT_EQ(graph->mSets[0].pyramid.mLevels[0].mCells[5].marker, 0) << "the render graph's sweep ran";
  }
  KmGetDemoRendGraph()->mSets[0].pyramid.Reset();
}

// The process renderer as a streaming server with one source the masks of
// a collection select (database collections 0..63 in the first word, the
// second word read as R-atom stream ids) and one entity around the origin.
struct RendererProbe
{
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  // The source is given a raw pointer to this record. Members are destroyed after the destructor's
  // body, so the record still exists when ReleaseSource runs.
  std::unique_ptr<KERendVolume::_StreamRec> stream;
  int32_t source = -1;

  RendererProbe(uint32_t collection, _KmVPlotterHead* head)
  {
    r.serverStreaming = 1;
    source = r.AllocSource();
    const KmAabbI box{{-65536, -65536, -65536}, {65536, 65536, 65536}};
    // From 64 up the stream id is the collection modulo 64: 70 gives 6 and 127 gives 63. The
    // out-of-range 128 and 0xFFFFFFFF still get a source, with ids 0 and 63, so the missing walk
    // is due to the range check and not to a missing source.
    if (collection < 64) {
      r.SetSource(source, collection, head, uint64_t(2) << 32, 0, box);
    } else {
      stream = std::make_unique<KERendVolume::_StreamRec>();
      r.SetSource(source, stream.get(), int32_t(collection % 64), 0, 0);
      r.GetSource(source)->SetSourceAabb(box);
    }
    r.GetEntity(r.CreateEntity(source, 16))->SetAabb(box);
  }
  ~RendererProbe()
  {
    // The entity was created on the source, so it goes first.
    r.RemoveAllEntities();
    r.ReleaseSource(source);
    r.serverStreaming = 0;
  }
  uint64_t Visits() const { return r.stats.invalidationNodeVisits; }
};

TEST(EditRefresh, CollectionMaskBits)
{
  gvtest::Collection col(1);
  struct Case
  {
    uint32_t collection;
    bool invalidated;
  };
  const Case cases[] = {{5, true}, {70, true}, {127, true}, {128, false}, {0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    RendererProbe renderer(c.collection, col.head.get());
    ke::test::LogCapture log;
    DemoEditNotice n;
    n.mCollection = c.collection;
    n.mBox1 = KmBoxIMake(0, 0, 0, 8, 8, 8);
    const uint64_t before = renderer.Visits();
    DemoInvalidateEditedBox(nullptr, n, *col.head);
    EXPECT_EQ(renderer.Visits() > before, c.invalidated) << "the renderer walked the selected source's entity";
    if (!c.invalidated) {
      ASSERT_FALSE(log.Texts().empty());
      EXPECT_EQ(log.Texts().back(), fmt::format("DemoInvalidateEditedBox: collection out of range ({})", c.collection));
    }
  }
  // A mask bit of another collection selects nothing.
  RendererProbe other(6, col.head.get());
  DemoEditNotice n;
  n.mCollection = 5;
  n.mBox1 = KmBoxIMake(0, 0, 0, 8, 8, 8);
  const uint64_t before = other.Visits();
  DemoInvalidateEditedBox(nullptr, n, *col.head);
  EXPECT_EQ(other.Visits(), before);
}

// The colour box, the extra layer's box and the hidden-voxel removal around
// the matter boxes, each observed on the head's own layers.
TEST(EditRefresh, ColoursExtraLayerAndHiddenVoxels)
{
  Collection col(2);
  ke::database::ILayer* occ = col.Layer(0);
  ASSERT_EQ(col.head->PrepareLayer(_KmVPlotterHead::kSlotColor32, "rend/color32", 0, 2, 15, 4, 1, -1), 0);
  for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) col.head->FillLodRecord(j);
  ke::database::ILayer* c32 = col.Layer(_KmVPlotterHead::kSlotColor32);
  ASSERT_NE(c32, nullptr);
  ASSERT_NE(c32->GetLod(1), nullptr);
  const int32_t extra = col.head->CreateLayer("mask", 0, 2, 1, 4, 1);
  ke::database::ILayer* mask = col.manager->GetLayerSafe(extra);
  ASSERT_NE(mask, nullptr);

  // Two solid cubes with a coloured voxel deep inside each: one inside the
  // removed box grown by the cell size, one far outside it.
  gvtest::FillBox(occ, 0, KmBoxIMake(0, 0, 0, 32, 32, 32));
  gvtest::FillBox(occ, 0, KmBoxIMake(64, 0, 0, 96, 32, 32));
  const uint32_t word = KmPackColorC32({1.0f, 0.5f, 0.25f});
  const TVector3<int> hiddenNear{12, 12, 12}, hiddenFar{80, 12, 12}, colourOut{200, 0, 0};
  for (const TVector3<int>& p : {hiddenNear, hiddenFar, colourOut}) KmWriteVoxel32(*c32->GetLod(0), p, word);
  // Mask voxels inside and outside the material box.
  const TVector3<int> maskIn{40, 40, 40}, maskOut{8, 200, 8};
  for (const TVector3<int>& p : {maskIn, maskOut}) gvtest::SetVoxel(mask, 0, p.x, p.y, p.z);

  DemoEditNotice n;
  n.mCollection = 0;
  // Grown by the cell size of 8, this box runs from 6 to 26 and takes in hiddenNear at 12, which
  // the bare box from 14 to 18 would miss.
  n.mBox3 = KmBoxIMake(14, 14, 14, 18, 18, 18);
  n.mBox4 = KmBoxIMake(32, 32, 32, 48, 48, 48);
  // The colour box covers the second cube and rebuilds its colours, yet hiddenFar survives there
  // because hidden voxels are removed around the matter boxes.
  n.mBox1 = KmBoxIMake(64, 0, 0, 96, 32, 32);
  DemoRefreshAfterEdit(nullptr, n, *col.head, extra);

  // An absent voxel and one holding 0 both count as cleared.
  EXPECT_FALSE(KmReadVoxel32(*c32->GetLod(0), hiddenNear).found && KmReadVoxel32(*c32->GetLod(0), hiddenNear).value)
    << "hidden inside the grown removed box: cleared";
  EXPECT_EQ(KmReadVoxel32(*c32->GetLod(0), hiddenFar).value, word) << "outside the grown box: kept";
  EXPECT_NE(KmReadVoxel32(*c32->GetLod(1), hiddenFar).value, 0u) << "the colour box was rebuilt";
  EXPECT_EQ(KmReadVoxel32(*c32->GetLod(1), colourOut).value, 0u) << "outside the colour box: not rebuilt";
  EXPECT_TRUE(IsVoxelSet(*mask->GetLod(1), maskIn.x, maskIn.y, maskIn.z)) << "the extra layer over the material box";
  EXPECT_FALSE(IsVoxelSet(*mask->GetLod(1), maskOut.x, maskOut.y, maskOut.z));
  // min x is the removed box's 14 aligned down to 8, max x is 96 from the colour box, and max y
  // and z are 48 from the material box.
  EXPECT_EQ(Text(DemoEditedInvalidationBox(n, *col.head)), Text(KmBoxIMake(8, 0, 0, 96, 48, 48)))
    << "removed, colour and material boxes, aligned";
}
