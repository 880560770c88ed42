/*
 * Checks copying a named layer from one head to another: which layer pairs are refused, which LODs
 * take part, how offsets and constraint boxes decide between whole-BT and per-voxel copies, and
 * what the debug drawing emits. The copying tests build a TwoHeads, prepare layers on its two
 * sides and run Copy, which turns an offset into a transform and hands it to CopyLayerByName.
 * Outcomes are read from the returned counters, the destination voxels, the captured log or an
 * installed drawing sink. One test makes no copy and calls the agent's static preparation steps
 * directly on a _CopySpec.
 */
#include "TestSupport.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmVolumeAgentGeometryCopy.h"
#include "kmVolumePlotterHead.h"

#include <algorithm>

using namespace gvtest;
using KEPlotterAgent::_CopyParams;
using KEPlotterAgent::_CopySpec;
using KEPlotterAgent::_CopyTransform;
using KEPlotterAgent::_GeometryCopyAgent;

namespace {

// Two heads over their own managers, the agent's slot 0 on the first.
struct TwoHeads
{
  // Declared before the agent, so the source head the agent is given in the constructor is
  // destroyed after it.
  Collection src{0, "src"}, dst{0, "dst"};
  _GeometryCopyAgent agent;

  TwoHeads() { agent.mSources[0] = {src.head.get(), 3}; }
  // A layer at levels first .. first + lods - 1 in each head.
  std::pair<ILayer*, ILayer*> Both(const char* name, uint32_t first, uint32_t lods, uint32_t dataType = 1)
  {
    ILayer* a = src.manager->GetLayerSafe(src.head->CreateLayer(name, first, lods, dataType, 4, 1));
    ILayer* b = dst.manager->GetLayerSafe(dst.head->CreateLayer(name, first, lods, dataType, 4, 1));
    return {a, b};
  }
  _GeometryCopyAgent::_OpStats Copy(const char* name, uint32_t flags, TVector3<int> offset = {0, 0, 0},
                                    _CopyParams params = {}, uint32_t policy = 0)
  {
    // Both positions are zero, so the offset alone determines the movement.
    _CopyTransform t = _GeometryCopyAgent::MakeWcPosTransform({0, 0, 0}, {0, 0, 0}, offset);
    return agent.CopyLayerByName(dst.head.get(), name, 0, ke::database::kMatchSuffix, policy, params, t, flags, 7);
  }
};

// lod is a position in the layer's LOD list, not a level: in a layer that starts at level 1,
// position 0 is level 1. The coordinates are world units, so at level 1, where a voxel is 2 wide,
// x = 34 names voxel 17.
bool Set(ILayer* l, uint32_t lod, int x, int y, int z)
{
  return ke::database::VoxelReader::IsVoxelSet(*l->GetLod(lod), x, y, z);
}

} // namespace

TEST(CopyLayer, RefusedPairsAndTheirMessages)
{
  struct Case
  {
    bool dstLayer, srcLayer;
    // The flags matter to the outcome as well as the policy: the same missing pair under policy 0
    // logs its message with flags 2 and stays silent with flags 1.
    uint32_t policy, flags;
    const char* message; // null: none
  } cases[] = {
    {false, false, 0, 2, "Destination layer doesn't exist and is not allowed to be created"},
    {false, false, 0, 1, nullptr},
    {false, false, 1, 4, "Both source and destination layers don't exist"},
    {false, false, 2, 1, "Layer-creating code not yet implemented"},
    {false, true, 1, 1, "Layer-creating code not yet implemented"},
    {true, false, 0, 2, nullptr},
    {true, false, 0, 4, "Source layer doesn't exist, nothing to copy"},
  };
  for (const Case& c : cases) {
    TwoHeads h;
    if (c.srcLayer) h.src.head->CreateLayer("volume", 1, 3, 1, 4, 1);
    if (c.dstLayer) h.dst.head->CreateLayer("volume", 1, 3, 1, 4, 1);
    LogCapture log;
    const _GeometryCopyAgent::_OpStats s = h.Copy("volume", c.flags, {0, 0, 0}, {}, c.policy);
    EXPECT_EQ(s.code, -1) << c.policy << "/" << c.flags;
    // The counters are unsigned, so a zero sum shows that none of the three was touched.
    EXPECT_EQ(s.lod_mask + s.store_bt_c + s.load_bt_vx_c, 0u);
    // The silent cases look for "exist", the word shared by the three messages about missing
    // layers, so any of those appearing by mistake is caught.
    if (c.message) EXPECT_EQ(log.Count(c.message), 1u) << log.Text();
    else EXPECT_EQ(log.Text().find("exist"), std::string::npos) << log.Text();
  }
}

TEST(CopyLayer, ZeroOffsetCopiesThreeLodsWithTheirLines)
{
  TwoHeads h;
  auto [src, dst] = h.Both("volume", 1, 5);
  auto [c4s, c4d] = h.Both("rend/color4", 1, 3, 12);
  for (uint32_t lod = 0; lod < 5; ++lod) {
    // A voxel is 2 wide at level 1 and doubles with each level. 40 * step is therefore voxel 40 at
    // each LOD, which is BT 5 with 8 voxels to a BT edge, well away from the voxel at the origin.
    const int step = 2 << lod;
    SetVoxel(src, lod, 0, 0, 0);
    SetVoxel(src, lod, 40 * step, step, 0); // a second BT
  }
  Mask m{};
  m.fill(0x21);
  WriteMask(c4s, 0, {1, 2, 3}, m);
  LogCapture log;
  _GeometryCopyAgent::_OpStats s = h.Copy("volume", 4);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.lod_mask, 7u) << "levels 1, 2 and 3 only";
  // Two BTs in each of the three copied LODs.
  EXPECT_EQ(s.store_bt_c, 6u);
  // The layer has 1-bit voxels, so a whole BT counts as 512 however few of them are set.
  EXPECT_EQ(s.store_bt_vx_c, 6u * 512);
  for (uint32_t lod = 0; lod < 3; ++lod) EXPECT_TRUE(Set(dst, lod, 40 * (2 << lod), 2 << lod, 0)) << lod;
  EXPECT_EQ(dst->GetBtCount(3), 0u);
  EXPECT_EQ(log.Count(" vlod#"), 3u);
  EXPECT_EQ(log.Count("NONE: dPosWc=(0,0,0) scaledDPosWc=(0,0,0) scaledDPosLog=(0,0,0)\n"), 3u);
  EXPECT_EQ(log.Count("Copying layer 'volume', src=#0 dst=#0\n"), 1u);
  EXPECT_EQ(log.Count(" .. volume\n"), 1u);
  // Other layers print no per-LOD lines.
  s = h.Copy("rend/color4", 4);
  EXPECT_EQ(s.store_bt_c, 1u);
  EXPECT_TRUE(ReadMask(c4d, 0, {1, 2, 3}, m));
  // The capture spans both copies, so an unchanged total of 3 means the second one added no such
  // line.
  EXPECT_EQ(log.Count(" vlod#"), 3u);
  // The LOD range: a last LOD of 1 copies level 1 alone; a source start index past it nothing.
  TwoHeads g;
  auto [gs, gd] = g.Both("volume", 1, 4);
  SetVoxel(gs, 0, 0, 0, 0);
  SetVoxel(gs, 1, 0, 0, 0);
  // The second and third arguments are the first and last LOD as levels, while lod_mask has one
  // bit per list position: level 1 is bit 0 here and level 2 is bit 1.
  _CopyParams params(0, 0, 1, false, Box3<int>(true));
  s = g.Copy("volume", 0, {0, 0, 0}, params);
  EXPECT_EQ(s.lod_mask, 1u);
  params = _CopyParams(0, 2, 255, false, Box3<int>(true));
  s = g.Copy("volume", 0, {0, 0, 0}, params);
  // The destination is cleared and the next copy stops after level 1, so the level-2 voxel checked
  // at the end can only come from the copy after that.
  EXPECT_EQ(s.lod_mask, 2u) << "first LOD 2: level 1 is left out";
  // The finer-LOD record stops every LOD after the first; src_BT_op empties the source.
  g.dst.manager->GetLayerSafe(0)->ClearAllLods(true);
  s = g.Copy("volume", 0, {0, 0, 0}, _CopyParams(1, 0, 255, false, Box3<int>(true)));
  EXPECT_EQ(s.lod_mask, 1u);
  s = g.Copy("volume", 0, {0, 0, 0}, _CopyParams(2, 0, 255, false, Box3<int>(true)));
  EXPECT_EQ(s.lod_mask, 3u);
  EXPECT_EQ(s.erase_src_bt_c, 2u);
  EXPECT_EQ(gs->GetBtCount(0) + gs->GetBtCount(1), 0u);
  EXPECT_TRUE(Set(gd, 1, 0, 0, 0));
}

// A layer whose only LOD is level 0 copies nothing, yet this is not a refusal: the code stays 0,
// unlike the -1 of a missing layer.
TEST(CopyLayer, LodNumberZeroGivesAnEmptyRange)
{
  TwoHeads h;
  auto [src, dst] = h.Both("volume", 0, 1);
  SetVoxel(src, 0, 0, 0, 0);
  const _GeometryCopyAgent::_OpStats s = h.Copy("volume", 0);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.store_bt_c + s.store_sep_vx_c + s.load_bt_vx_c + s.lod_mask, 0u);
  EXPECT_EQ(dst->GetBtCount(0), 0u);
}

TEST(CopyLayer, OffsetsMoveTheFirstLodAndStopWhenNotWholeBts)
{
  // An offset carries on to the next level only while it is a whole number of BTs there. For x =
  // 32 the BT edges 16, 32 and 64 give 2, 1 and one half, so levels 1 and 2 are copied and level 3
  // ends the run: mask 3. The first LOD is copied in any case, voxel by voxel if the offset
  // doesn't fit.
  struct Case
  {
    TVector3<int> offset;
    TVector3<int> landed; // of the level-1 voxel at (2, 2, 2)
    uint32_t lodMask;
    bool whole;
  } cases[] = {
    {{32, 0, -64}, {34, 2, -62}, 3u, true}, // whole BTs at levels 1 and 2, not 3 (BT edge 64)
    {{16, 0, 0}, {18, 2, 2}, 1u, true},     // whole BTs at level 1 only
    {{3, 0, 0}, {6, 2, 2}, 1u, false},      // rounded to 4, per voxel; stops before level 2
  };
  for (const Case& c : cases) {
    TwoHeads h;
    auto [src, dst] = h.Both("volume", 1, 4);
    // Voxel (1, 1, 1) of each LOD, so a level that was wrongly included would have something to
    // copy and would show up in the mask.
    for (uint32_t lod = 0; lod < 4; ++lod) SetVoxel(src, lod, 2 << lod, 2 << lod, 2 << lod);
    const _GeometryCopyAgent::_OpStats s = h.Copy("volume", 0, c.offset);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.lod_mask, c.lodMask) << c.offset.x;
    EXPECT_TRUE(Set(dst, 0, c.landed.x, c.landed.y, c.landed.z)) << c.offset.x;
    EXPECT_EQ(s.store_bt_c > 0, c.whole) << c.offset.x;
  }
}

// Offsets are rounded to whole voxels before the mode is chosen. Both layers sit at level 2 with a
// voxel edge of 4, so the result is floor((d + 2) / 4) * 4: 2 gives 4, -2 gives 0, -3 gives -4 and
// 5 gives 4. A result of zero selects NONE, one on the BT grid of 32 selects LOGPOS, and the rest
// WCPOS.
TEST(CopyLayer, TransformRoundingAndBitGrid)
{
  Collection c{0};
  ILayer* vol = c.manager->GetLayerSafe(c.head->CreateLayer("volume", 2, 1, 1, 4, 1));
  ILayer* n16 = c.manager->GetLayerSafe(c.head->CreateLayer("rend/n16", 2, 1, 22, 4, 1));
  ASSERT_EQ(n16->GetAttribBitExponent(), 4u);
  struct Case
  {
    ILayer* layer;
    TVector3<int> d;
    uint32_t mode;
    TVector3<int> r, scaled;
  } cases[] = {
    {vol, {2, 0, 0}, _CopySpec::WCPOS, {4, 0, 0}, {4, 0, 0}},      // half a voxel rounds up
    {vol, {-2, 0, 0}, _CopySpec::NONE, {0, 0, 0}, {0, 0, 0}},      // and towards zero below it
    {vol, {-3, 5, 0}, _CopySpec::WCPOS, {-4, 4, 0}, {-4, 4, 0}},
    {vol, {32, -64, 0}, _CopySpec::LOGPOS, {32, -64, 0}, {32, -64, 0}},
    {n16, {4, 8, 12}, _CopySpec::WCPOS, {4, 8, 12}, {8, 24, 32}}, // (2x, 2z, 4y)
  };
  for (const Case& k : cases) {
    _CopySpec spec;
    spec.sourceLayer = k.layer;
    spec.srcLod = k.layer->GetLod(0);
    _GeometryCopyAgent::_PrepareLodTransform(spec, k.d);
    EXPECT_EQ(spec.transf, k.mode) << k.d.x;
    EXPECT_EQ(spec.dPosWc, k.r) << k.d.x;
    EXPECT_EQ(spec.scaledDPosWc, k.scaled) << k.d.x;
  }
  // BT alignment per width: 16-bit voxels at LOD 0 span 4, 4, 2 along x, y, z, exchanged to 4, 2, 4.
  EXPECT_TRUE(_GeometryCopyAgent::_IsBtAligned(0, 16, true, {4, -2, 4}));
  // With the exchange, z has to be a multiple of 4, so 2 fails; without it, the same offset fits.
  EXPECT_FALSE(_GeometryCopyAgent::_IsBtAligned(0, 16, true, {4, 4, 2}));
  EXPECT_TRUE(_GeometryCopyAgent::_IsBtAligned(0, 16, false, {4, 4, 2}));
  // At LOD 1 a 1-bit BT is 16 wide on each axis, so 8 is half a BT, and the sign of an offset
  // makes no difference.
  EXPECT_FALSE(_GeometryCopyAgent::_IsBtAligned(1, 1, true, {8, 0, 0}));
  EXPECT_TRUE(_GeometryCopyAgent::_IsBtAligned(1, 1, true, {-16, 32, 0}));
  // Constraint boxes on the BT grid give test 1, others 2.
  _CopySpec spec;
  spec.sourceLayer = vol;
  spec.srcLod = vol->GetLod(0); // BT edge 32
  // The box divides evenly by 32: -32 becomes BT -1 and 64 becomes the exclusive end 2. A max x of
  // 40 does not divide, which is what turns the next box into test 2.
  _GeometryCopyAgent::_PrepareConstraint(spec, _CopyParams(0, 0, 255, true, KmBoxIMake(-32, 0, 0, 64, 32, 32)));
  EXPECT_EQ(spec.constraintTest, 1);
  EXPECT_EQ(spec.btBox.min.x, -1);
  EXPECT_EQ(spec.btBox.max.x, 2);
  _GeometryCopyAgent::_PrepareConstraint(spec, _CopyParams(0, 0, 255, true, KmBoxIMake(0, 0, 0, 40, 32, 32)));
  EXPECT_EQ(spec.constraintTest, 2);
  _GeometryCopyAgent::_PrepareConstraint(spec, _CopyParams{});
  EXPECT_EQ(spec.constraintTest, 0);
}

TEST(CopyLayer, ConstraintBoxLimitsTheCopy)
{
  TwoHeads h;
  auto [src, dst] = h.Both("volume", 1, 1);
  SetVoxel(src, 0, 2, 2, 2);
  SetVoxel(src, 0, 12, 2, 2); // same BT (edge 16), outside the box
  // BT 2, since 40 / 16 = 2.5. It stays outside the second box too, which covers BTs 0 and 1 on x.
  SetVoxel(src, 0, 40, 2, 2); // next BT
  // Not on the BT grid: per voxel, voxels inside the box only.
  _GeometryCopyAgent::_OpStats s = h.Copy("volume", 0, {0, 0, 0}, _CopyParams(0, 0, 255, true,
                                                                            KmBoxIMake(0, 0, 0, 10, 10, 10)));
  EXPECT_EQ(s.store_sep_vx_c, 1u);
  EXPECT_TRUE(Set(dst, 0, 2, 2, 2));
  EXPECT_FALSE(Set(dst, 0, 12, 2, 2));
  EXPECT_FALSE(Set(dst, 0, 40, 2, 2));
  // On the grid: whole BTs of the box.
  dst->ClearLod(0);
  // The box takes in BT 1 as well, but the source has nothing there, so one BT is stored. The
  // voxel at x = 12, left out before, now arrives with its BT.
  s = h.Copy("volume", 0, {0, 0, 0}, _CopyParams(0, 0, 255, true, KmBoxIMake(0, 0, 0, 32, 32, 32)));
  EXPECT_EQ(s.store_bt_c, 1u);
  EXPECT_TRUE(Set(dst, 0, 12, 2, 2));
  EXPECT_FALSE(Set(dst, 0, 40, 2, 2));
}

TEST(CopyLayer, DebugDrawingOutlinesEveryVisitedBt)
{
  struct Sink : ke::studio::FirstSceneDebugDraw
  {
    std::vector<std::array<float, 4>> colours;
    std::vector<int32_t> lifetimes;
    float lowest = 1e30f;
    // Colour and lifetime are kept per line in drawing order, so entry 12 is the first edge of the
    // second outline.
    void DrawLine(const float* from, const float*, const float* c, const float*, float, int32_t life) override
    {
      colours.push_back({c[0], c[1], c[2], c[3]});
      lifetimes.push_back(life);
      lowest = std::min(lowest, from[0]);
    }
  } sink;
  TwoHeads h;
  auto [src, dst] = h.Both("volume", 1, 2);
  SetVoxel(src, 0, 200, 0, 0); // BT 12 of level 1 (edge 16)
  SetVoxel(src, 1, 0, 0, 0);
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  h.Copy("volume", _GeometryCopyAgent::kLogDebug);
  // Removed before the assertions: ASSERT_EQ returns from the test on failure, and sink is a local
  // that must not stay installed after that.
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  ASSERT_EQ(sink.colours.size(), 24u) << "12 edges per BT";
  EXPECT_EQ(sink.colours[0], (std::array<float, 4>{1, 0, 0, 1})) << "LOD list position 0: red";
  EXPECT_EQ(sink.colours[12], (std::array<float, 4>{0.7f, 0.7f, 0, 1})) << "position 1: olive";
  EXPECT_EQ(sink.lifetimes[0], 1000000);
  EXPECT_EQ(sink.lowest, 0.0f) << "the level-2 BT at the origin, 1% of 32 truncated to 0";
  // A constrained copy also outlines its box at the first BT, in 0.7 of the colour, opaque.
  sink.colours.clear();
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  // First and last LOD are both 1, so a single BT is visited. Its 12 edges come first and the
  // box's 12 follow, which puts the box colour at entry 12.
  h.Copy("volume", _GeometryCopyAgent::kLogDebug, {0, 0, 0}, _CopyParams(0, 1, 1, true, KmBoxIMake(0, 0, 0, 256, 16, 16)));
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  ASSERT_EQ(sink.colours.size(), 24u);
  EXPECT_EQ(sink.colours[12], (std::array<float, 4>{0.7f, 0, 0, 1}));
}

// A 16-bit layer's BT is drawn in the scaled grid: its corners scaled by the cell
// factors and y and z exchanged after the scaling, so y spans twice x and z.
TEST(CopyLayer, DebugBoxesOfAWideLayerSpanItsScaledGrid)
{
  struct Sink : ke::studio::FirstSceneDebugDraw
  {
    // Starts inverted so that the first line sets both ends; taking both endpoints of each line
    // makes the result independent of edge order and direction.
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    int lines = 0;
    void DrawLine(const float* from, const float* to, const float*, const float*, float, int32_t) override
    {
      ++lines;
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min({lo[a], from[a], to[a]});
        hi[a] = std::max({hi[a], from[a], to[a]});
      }
    }
  } sink;
  TwoHeads h;
  auto [src, dst] = h.Both("rend/n16", 1, 1, 22);
  ASSERT_EQ(src->GetAttribBitExponent(), 4u);
  KmWriteVoxel16(*src->GetLod(0), {0, 0, 0}, 0x1234);
  ke::studio::FirstSceneDebugDraw::Install(&sink);
  h.Copy("rend/n16", _GeometryCopyAgent::kLogDebug);
  ke::studio::FirstSceneDebugDraw::Install(nullptr);
  ASSERT_EQ(sink.lines, 12);
  const float e = float(1 << src->GetLod(0)->GetBtEdgeExponent());
  // The tolerance of 2 leaves room for outlines that are not drawn exactly on the BT's bounds.
  EXPECT_NEAR(sink.hi[1] - sink.lo[1], 2 * (sink.hi[0] - sink.lo[0]), 2.0f);
  EXPECT_NEAR(sink.hi[2] - sink.lo[2], sink.hi[0] - sink.lo[0], 2.0f);
  EXPECT_NEAR(sink.hi[0] - sink.lo[0], 2 * e, 2.0f);
}
