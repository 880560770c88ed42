// The raytracer's material tables: the report, the special entries, the
// mixing-ratio notes, the mix at a voxel and the mask LOD rebuild.
#include "game_core/Raytrace/KERaytrace.h"
#include "KmProjCore.h"

#include "game_volume/Tests/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using LogCapture = kmtest::GLogCapture;
using gvtest::ILayer;

// Index of the head's matratio slot; the report test checks it against the slot's name.
constexpr int32_t kSlotMatRatio = 30;

// A project core over one test collection, and a raytracer bound to it.
struct Project
{
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  gvtest::Collection collection{2};
  std::unique_ptr<_KERaytrace> rt = std::make_unique<_KERaytrace>();

  // The core gets the collection's head before SetUp, which binds the raytracer to that core. The
  // head stays owned by the collection and is merely lent to the core.
  Project()
  {
    core->mHeads.Clear();
    core->mHeads.mHeads[0] = collection.head.get();
    core->mHeads.mCount = 1;
    rt->SetUp(core.get(), nullptr, nullptr, nullptr);
  }
  // The raytracer goes first because it is bound to the core. The borrowed head is then taken out
  // of the core, since the collection is declared later and so is destroyed before the core, which
  // would otherwise be left with a dangling pointer.
  ~Project()
  {
    rt.reset();
    core->mHeads.mCount = 0;
    core->mHeads.mHeads[0] = nullptr;
  }
  // The single voxel at (100, 100, 100) is the one Mix samples. Without it the layer exists but
  // counts as empty.
  ILayer* Mask(const char* name, bool withVoxel)
  {
    const int32_t id = collection.head->CreateLayer(name, 0, 2, 1, 4, 1);
    ILayer* layer = collection.manager->GetLayerSafe(id);
    if (withVoxel) gvtest::SetVoxel(layer, 0, 100, 100, 100);
    return layer;
  }
  // The matratio layer, bound to the head's slot when bind is set.
  ILayer* Ratio(bool bind, int r)
  {
    const int32_t id = collection.head->CreateLayer("matratio", 0, 2, 110, 4, 1);
    if (bind) collection.head->mSlots[kSlotMatRatio] = id;
    ILayer* layer = collection.manager->GetLayerSafe(id);
    // A negative r leaves the layer without any data, which is a different case from a stored 0.
    if (r >= 0) {
      const ke::database::LayerLod& lod = *layer->GetLod(0);
      const auto a = ke::database::LocateVoxel(100, 100, 100, lod.GetLevel(), lod.GetBtEdgeExponent(), 2);
      ke::database::BtHandle h;
      layer->GetBtForWrite(h, 0, a.bt);
      uint8_t& b = h.GetMaskForWrite()[a.element >> 1];
      // Two 4-bit ratios share a byte, the odd element in the high half, and the other half is
      // kept. For element 5 and r = 3, byte 2 becomes its low four bits plus 0x30. The value must
      // lie within 0 to 15.
      b = (a.element & 1) ? uint8_t((b & 15) | (r << 4)) : uint8_t((b & 0xF0) | r);
    }
    return layer;
  }
  _KERaytrace::_MaterialMix Mix()
  {
    _KERaytrace::_MaterialMix mix;
    const int32_t p[3] = {100, 100, 100};
    rt->_MixMaterial(mix, p, 0, 0);
    return mix;
  }
};

} // namespace

TEST(RaytraceMaterials, TheReportListsEveryMaskFiveALine)
{
  // The expected text and indices below rest on this table, so its size and both ends are checked
  // first.
  ASSERT_EQ(kKmMaterialMaskCount, 29);
  EXPECT_STREQ(kKmMaterialMaskNames[0], "bedrock mask");
  EXPECT_STREQ(kKmMaterialMaskNames[28], "chromium mask");
  EXPECT_STREQ(_KmVPlotterHead::GetLayerSlotName(kSlotMatRatio), "matratio");

  Project p;
  // Sand is created before bedrock, yet the table must follow the order of the mask names: bedrock
  // 0, sand 1, steel 2.
  p.Mask("sand mask", true);
  p.Mask("bedrock mask", true);
  p.Mask("stone mask", false);
  p.Mask("steel mask", true);
  LogCapture log;
  p.rt->_CheckMaterials();
  std::string want = "Materials: \n  ph[0] (\"surface0\"): ";
  int entry = 0;
  for (int j = 0; j < 29; ++j) {
    const std::string mask = kKmMaterialMaskNames[j];
    // Lines break by position in the name table, not by entry number, so missing and empty masks
    // count towards the five.
    if (j && j % 5 == 0) want += "\n    ";
    // An entry number is used up by a mask with data alone; stone exists but is empty and takes
    // none.
    if (mask == "sand mask" || mask == "bedrock mask" || mask == "steel mask")
      want += "#" + std::to_string(entry++) + ": " + mask + ", ";
    else
      want += "['" + mask + "' " + (mask == "stone mask" ? "empty" : "missing") + "], ";
  }
  want += "\n";
  EXPECT_EQ(log.Text(), want);

  const _KERaytrace::_TracedDb& db = p.rt->mTracedDbs[0];
  EXPECT_EQ(db.mMaterialTableBuilt, 1);
  ASSERT_EQ(db.mMaterialCount, 3);
  EXPECT_EQ(db.mBedrock, 0);
  EXPECT_EQ(db.mSand, 1);
  EXPECT_EQ(db.mMortar, -1);
  // The slot after the last entry is marked with layer -1.
  EXPECT_EQ(db.mMaterials[3].mLayer, -1);
  const _KERaytrace::_Material& steel = db.mMaterials[2];
  EXPECT_EQ(steel.mKind, 26u + 3u);
  EXPECT_EQ(steel.mColour[0], 0.4f);
  EXPECT_EQ(steel.mColour[1], 0.0f);
  // Sand's weight of 2 and parameter of 3 enter the averages in the mix test.
  EXPECT_EQ(db.mMaterials[1].mWeight, 2.0f);
  EXPECT_EQ(db.mMaterials[1].mParam, 3.0f);
  EXPECT_EQ(db.mMaterials[1].mKind, 0u);
  EXPECT_EQ(db.mMaterials[0].mKind, 2u);
  EXPECT_EQ(db.mMaterials[0].mColour[0], 0.02f);
}

TEST(RaytraceMaterials, NoCollectionsPrintsAnEmptyReport)
{
  // SetUp isn't called here, so the report and the mix must both cope with a raytracer that has no
  // collections.
  _KERaytrace rt;
  LogCapture log;
  rt._CheckMaterials();
  EXPECT_EQ(log.Text(), "Materials: \n");
  _KERaytrace::_MaterialMix mix;
  const int32_t at[3] = {0, 0, 0};
  rt._MixMaterial(mix, at, 0, 0);
  EXPECT_EQ(mix.mMatched, 0u);
  EXPECT_EQ(mix.mColour[0], 0.01f) << "the default material";
}

TEST(RaytraceMaterials, MixWeightsSandTwiceBedrock)
{
  Project p;
  p.Mask("sand mask", true);
  p.Mask("bedrock mask", true);
  p.rt->_CheckMaterials();
  const _KERaytrace::_MaterialMix mix = p.Mix();
  EXPECT_EQ(mix.mMatched, 2u);
  // Sand counts twice and bedrock once: (2 * 0.08 + 0.02) / 3 = 0.06. The parameter is averaged
  // the same way, (2 * 3 + 1) / 3 = 7 / 3.
  EXPECT_NEAR(mix.mColour[0], (2 * 0.08f + 0.02f) / 3.0f, 1e-6f);
  EXPECT_NEAR(mix.mParam, 7.0f / 3.0f, 1e-5f);
  EXPECT_NEAR(mix.mWeightSum, 3.0f, 1e-5f);
  EXPECT_EQ(mix.mHeaviest, p.rt->mTracedDbs[0].mSand);
  // In the mix these are flags for a material being present, while the fields of the same names in
  // the database are table indices; bedrock's index there is 0.
  EXPECT_EQ(mix.mSand, 1);
  EXPECT_EQ(mix.mBedrock, 1);
  // One bit is set for each matched kind: sand is kind 0 and bedrock kind 2, giving 5.
  EXPECT_EQ(mix.mKinds, (1u << 0) | (1u << 2));

  _KERaytrace::_MaterialMix empty;
  // No mask covers this voxel, so the default colour comes back and not an average over a zero
  // weight.
  const int32_t elsewhere[3] = {0, 0, 0};
  p.rt->_MixMaterial(empty, elsewhere, 0, 0);
  EXPECT_EQ(empty.mMatched, 0u);
  EXPECT_EQ(empty.mColour[0], 0.01f);
}

TEST(RaytraceMaterials, MortarFollowsTheMixingRatio)
{
  struct Case
  {
    const char* what;
    bool layer, bind;
    int ratio;
    const char* note;
    uint32_t matched;
    float fraction;
  };
  // A stored ratio r gives the fraction r / 15, and 0 removes the mortar from the mix. When the
  // ratio data or the layer is absent, the mortar still matches, with fraction 0 and a note in the
  // report.
  const Case cases[] = {
      {"ratio 0", true, true, 0, "", 0, 0.0f},
      {"ratio 15", true, true, 15, "", 1, 1.0f},
      {"ratio 5", true, true, 5, "", 1, 5.0f / 15.0f},
      {"no data", true, true, -1, "\nNote: 'matratio' layer contains no data! ", 1, 0.0f},
      {"no layer", false, false, 0, "\nNote: 'matratio' layer not loaded in PH and is not present in LMAN! ", 1, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.Mask("mortar mask", true);
    // The ratio layer must be in place before _CheckMaterials, which builds the table and prints
    // the note that the case expects.
    if (c.layer) p.Ratio(c.bind, c.ratio);
    LogCapture log;
    p.rt->_CheckMaterials();
    const std::string text = log.Text();
    if (c.note[0])
      EXPECT_NE(text.find(c.note), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("Note:"), std::string::npos) << text;
    const _KERaytrace::_MaterialMix mix = p.Mix();
    EXPECT_EQ(mix.mMatched, c.matched);
    EXPECT_EQ(mix.mMortar, c.matched ? 1 : 0);
    EXPECT_NEAR(mix.mMortarFraction, c.fraction, 1e-6f);
    if (c.matched) {
      // Mortar is the one material here, so averaging leaves its two colours unchanged whatever
      // the ratio.
      EXPECT_NEAR(mix.mColour[0], 0.03f, 1e-6f);
      EXPECT_NEAR(mix.mColour2[0], 0.025f, 1e-6f);
    }
  }
  // A matratio layer the head does not hold.
  Project p;
  p.Mask("mortar mask", true);
  // The layer is in the manager but the head's slot stays unset. That is why the message shows -1
  // beside the id found by name, and why both notes appear.
  ILayer* ratio = p.Ratio(false, 3);
  const int32_t id = p.collection.manager->FindLayerId("matratio", ke::database::kMatchExact);
  ASSERT_EQ(p.collection.manager->GetLayerSafe(id), ratio);
  LogCapture log;
  p.rt->_CheckMaterials();
  EXPECT_NE(log.Text().find("\nNote: 'matratio' layer index (=" + std::to_string(id) +
                            ") in LMAN doesn't match MATRATIOLAYER_I (=-1; different matratio bitcounts possible or "
                            "badly loaded to PH?)! \nNote: 'matratio' layer not loaded in PH - yet it seems to be the "
                            "LMAN layer #" +
                            std::to_string(id) + "! "),
            std::string::npos)
      << log.Text();
}

TEST(RaytraceMaterials, MaskLodsAreRebuiltForTheCommonCollection)
{
  Project p;
  ILayer* sand = p.Mask("sand mask", true);
  // The coarser level must start out empty here, otherwise finding the voxel there later would
  // prove nothing about the rebuild.
  ASSERT_FALSE(ke::database::VoxelReader::IsVoxelSet(*sand->GetLod(1), 100, 100, 100));
  LogCapture log;
  p.rt->_ReconstructMaterialLods();
  // rfind with position 0 tests for a prefix. The elapsed time that follows differs from run to
  // run, so just the final newline is checked after it.
  EXPECT_EQ(log.Text().rfind("Reconstructing material LODs.. Warn: only PHCommon collection processed!\ndone in ", 0),
            0u)
      << log.Text();
  EXPECT_EQ(log.Text().back(), '\n');
  EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*sand->GetLod(1), 100, 100, 100));
}
