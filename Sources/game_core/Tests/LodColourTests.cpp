/*
 * Checks how a pyramid of per-LOD colour caches finds the colour of a voxel position. Each pyramid
 * test builds an Agent around a lambda that plays the voxel source, calls Traverse, then compares
 * the returned sample, the LOD pair and the pyramid's own counters. The window test bypasses the
 * traverse and moves one level's 128-entry window directly. Counters and cached entries persist
 * within an Agent, so repeated lookups and deltas depend on call order.
 */
#include "game_core/Query/KmVolumePyramid.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

using Pyramid = _KmVolumePyramid;
using Sample = Pyramid::ColourSample;

// Answers chosen colours per LOD, layer and position; level 0 cells are voxels.
class FnSource final : public KmVoxelLayerSource
{
public:
  using Fn = std::function<bool(int32_t lod, uint32_t layer, const TVector3<int>& p, float rgba[4])>;
  explicit FnSource(Fn f, uint32_t layers = 52) : mFn(std::move(f)), mLayers(layers) {}
  LevelInfo GetLevelInfo(uint32_t, uint64_t, uint64_t) const override { return {}; }
  bool ReadColor(int32_t lod, uint32_t layer, const TVector3<int>& p, float rgba[4]) const override
  {
    return mFn(lod, layer, p, rgba);
  }
  uint32_t ColourLayers() const override { return mLayers; }

private:
  Fn mFn;
  uint32_t mLayers;
};

// Returning true lets a lambda chain it after its conditions with &&: when a condition fails, rgba
// stays untouched and the lambda reports no colour. An alpha of 0.25 passed through unchanged
// would fail the tests that expect 1.
bool Set(float rgba[4], float r, float g, float b)
{
  rgba[0] = r, rgba[1] = g, rgba[2] = b, rgba[3] = 0.25f; // the sampler makes alpha 1
  return true;
}

// Differs from every colour the lambdas set and from the empty blend (1, 0, 0, 0), so a fallback
// can be recognised.
const float kDefault[4] = {0.2f, 0.3f, 0.4f, 1.0f};

struct Agent
{
  explicit Agent(FnSource::Fn f, int32_t hi = 6) : source(std::move(f))
  {
    EXPECT_EQ(pyramid.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, hi), 0);
  }
  Sample Traverse(int32_t x, int32_t y, int32_t z, int32_t lod, int32_t maxLod, int32_t cacheFrom = 0)
  {
    const int32_t p[3] = {x, y, z};
    Sample s;
    pyramid._TraverseLod(pair, 52, p, lod, maxLod, s, cacheFrom, kDefault);
    return s;
  }
  // The pyramid receives this member's address in the constructor and Traverse does not pass it
  // again. Declared before pyramid, the source is built first and destroyed last; copying an Agent
  // would leave the copy's pyramid with the old address.
  FnSource source;
  Pyramid pyramid;
  int32_t pair[2] = {};
};

// A window at the origin with every entry valid.
void FillWindow(Pyramid::Level& level)
{
  // Counters are left alone, so callers must compare them as deltas. The nonzero marker makes
  // entries cleared by a later move stand out.
  level.mOrigin[0] = level.mOrigin[1] = level.mOrigin[2] = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    level.mCells[i].marker = 32;
    level.mCells[i].level = 0;
  }
}

} // namespace

TEST(LodColour, PackingAndTrilinear)
{
  Pyramid::Cell cell{};
  const float c[4] = {1.0f, 0.5f, -0.2f, 0.999f};
  // Red goes to the lowest byte. 0.5 * 255 = 127.5 rounds to 128, -0.2 clamps to 0, and 0.999 *
  // 255 = 254.7 rounds to 255.
  Pyramid::PackColour(cell, c);
  EXPECT_EQ(cell.colour & 0xff, 255u);
  EXPECT_EQ((cell.colour >> 8) & 0xff, 128u);
  EXPECT_EQ((cell.colour >> 16) & 0xff, 0u);
  EXPECT_EQ(cell.colour >> 24, 255u);
  EXPECT_NEAR(128.0f / 255.0f, 0.50196f, 1e-5f);

  float v[8][4] = {};
  // Bits 0, 1 and 2 of k are the corner's x, y and z, and each channel stores one of them.
  // Interpolation must therefore give back the fractions themselves, and swapped axes would show.
  for (int k = 0; k < 8; ++k) v[k][0] = float(k & 1), v[k][1] = float((k >> 1) & 1), v[k][2] = float(k >> 2);
  const float f[3] = {0.25f, 0.5f, 0.75f};
  float out[4];
  KmTrilinearRGBA(out, v, f);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 0.75f);
}

TEST(LodColour, WindowScrolling)
{
  struct Case
  {
    const char* name;
    int32_t cell[3];
    uint64_t invalidated, resets, slabs, rows;
    // The window spans 8 x 4 x 4 cells and moves only as far as needed. Past the high side the
    // origin becomes cell - 7 in x or cell - 3 in y and z, so x = 15 gives 8; below the low side
    // it becomes the cell itself.
    int32_t origin[3];
  } cases[] = {
      {"inside", {7, 3, 3}, 0, 0, 0, 0, {0, 0, 0}},
      {"one past x", {8, 0, 0}, 16, 0, 1, 0, {1, 0, 0}},
      {"one below x", {-1, 2, 2}, 16, 0, 1, 0, {-1, 0, 0}},
      {"one past y", {0, 4, 0}, 32, 0, 0, 4, {0, 1, 0}},
      {"one past z", {0, 0, 4}, 32, 0, 1, 0, {0, 0, 1}},
      {"eight past x", {15, 0, 0}, 128, 1, 0, 0, {8, 0, 0}},
      {"far", {-100000, 5, 5}, 128, 1, 0, 0, {-100000, 2, 2}},
  };
  Agent agent([](int32_t, uint32_t, const TVector3<int>&, float*) { return false; });
  Pyramid::Level& level = agent.pyramid.mLevels[0];
  for (const Case& c : cases) {
    FillWindow(level);
    const uint64_t inv = level.mCellsInitialised, resets = level.mResets, slabs = level.mSlabs,
                   rows = level.mRows;
    Pyramid::MoveLevelWindow(level, c.cell);
    EXPECT_EQ(level.mCellsInitialised - inv, c.invalidated) << c.name;
    EXPECT_EQ(level.mResets - resets, c.resets) << c.name;
    EXPECT_EQ(level.mSlabs - slabs, c.slabs) << c.name;
    EXPECT_EQ(level.mRows - rows, c.rows) << c.name;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(level.mOrigin[a], c.origin[a]) << c.name << " axis " << a;
    EXPECT_TRUE(Pyramid::InLevelWindow(level, c.cell)) << c.name;
  }
  // One past x leaves exactly the slot x = 0 of every row.
  FillWindow(level);
  const int32_t past[3] = {8, 0, 0};
  Pyramid::MoveLevelWindow(level, past);
  // Slots wrap, so cell x = 8 takes the slot of cell x = 0 (8 & 7 = 0) and the other seven entries
  // of each row stay where they are.
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(level.mCells[i].marker == 0, (i & 7) == 0) << i;

  // A diagonal step invalidates the leaving rows whole and the rest partly.
  FillWindow(level);
  const int32_t diag[3] = {8, 4, 0};
  const uint64_t rows = level.mRows, partial = level.mPartialRows, inv = level.mCellsInitialised;
  Pyramid::MoveLevelWindow(level, diag);
  // The step in y drops one row of 8 in each of the 4 z layers; the step in x then costs the 12
  // remaining rows one entry each, 44 in total.
  EXPECT_EQ(level.mRows - rows, 4u);
  EXPECT_EQ(level.mPartialRows - partial, 12u);
  EXPECT_EQ(level.mCellsInitialised - inv, 4u * 8 + 12);
}

TEST(LodColour, ColourAtTheRequestedLodNeverTouchesCoarserOnes)
{
  Agent agent([](int32_t lod, uint32_t layer, const TVector3<int>&, float* c) {
    return lod == 1 && layer == 16 && Set(c, 0, 1, 0);
  });
  // Both cacheFrom values must give the same answer. Channels of 0 and 1 survive 8-bit packing
  // exactly, so the equality checks hold for a cached colour too.
  for (int32_t cacheFrom : {0, 9}) {
    const Sample s = agent.Traverse(5, 5, 5, 1, 6, cacheFrom);
    EXPECT_EQ(s.source, 16);
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.rgba[1], 1.0f);
    EXPECT_EQ(s.rgba[3], 1.0f);
    EXPECT_EQ(agent.pair[0], 1);
    EXPECT_EQ(agent.pair[1], 1);
  }
  for (int l = 2; l < 7; ++l) EXPECT_EQ(agent.pyramid.mStats[l][1] + agent.pyramid.mStats[l][2], 0u) << l;
  EXPECT_EQ(agent.pyramid.mLevels[1].mResets, 1u) << "the first lookup resets the window";
}

TEST(LodColour, BlendOfTheNextCoarserLod)
{
  // LOD 1 empty; LOD 2 red in cell x 0, blue in cell x 1.
  Agent agent([](int32_t lod, uint32_t layer, const TVector3<int>& p, float* c) {
    // Positions arrive in voxels, not cells: an LOD 2 cell is 4 voxels wide, hence the shift by 2
    // and centres at 2, 6 and so on.
    if (lod != 2 || layer != 32) return false;
    return (p.x >> 2) == 0 ? Set(c, 1, 0, 0) : Set(c, 0, 0, 1);
  });
  // x = 4 lies halfway between the centres 2 and 6; y and z on a centre.
  const Sample s = agent.Traverse(4, 2, 2, 1, 6);
  EXPECT_FLOAT_EQ(s.rgba[0], 0.5f);
  EXPECT_FLOAT_EQ(s.rgba[2], 0.5f);
  EXPECT_FLOAT_EQ(s.rgba[3], 1.0f);
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.source, 32);
  EXPECT_EQ(agent.pair[0], 2);
  EXPECT_EQ(agent.pair[1], 2);
  // The second lookup answers from the cache, quantised.
  const uint64_t calls = agent.pyramid.mStats[1][4];
  const Sample again = agent.Traverse(4, 2, 2, 1, 6);
  EXPECT_EQ(agent.pyramid.mStats[1][4], calls);
  // The first answer is the unpacked 0.5; the cached one went through 8 bits and comes back as 128
  // / 255.
  EXPECT_NEAR(again.rgba[0], 0.50196f, 1e-5f);
  EXPECT_EQ(again.level, 2);
}

TEST(LodColour, LowestLevelAndItsSourcesWin)
{
  // LOD 2 has layer 4 colour in cell (0, 0, 0) only; LOD 3 has layer 16 for
  // x < 8 and layer 32 beyond.
  Agent agent([](int32_t lod, uint32_t layer, const TVector3<int>& p, float* c) {
    if (lod == 2) return layer == 4 && (p.x >> 2) == 0 && (p.y >> 2) == 0 && (p.z >> 2) == 0 && Set(c, 1, 1, 1);
    if (lod == 3) return layer == (p.x < 8 ? 16u : 32u) && Set(c, 0, 0, 1);
    return false;
  });
  // Only one of the eight LOD 2 samples around this point has colour, so LOD 3 contributes as
  // well. The sample names the finer level and its layer, while the pair records both LODs.
  const Sample s = agent.Traverse(3, 3, 3, 1, 6);
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.source, 4);
  EXPECT_EQ(agent.pair[0], 2);
  EXPECT_EQ(agent.pair[1], 3);
}

TEST(LodColour, NoColourUpToMaxLod)
{
  Agent agent([](int32_t, uint32_t, const TVector3<int>&, float*) { return false; });
  // lod >= maxLod: the caller's default.
  Sample s = agent.Traverse(9, 9, 9, 2, 2);
  EXPECT_EQ(s.rgba[0], kDefault[0]);
  EXPECT_EQ(s.level, 255);
  EXPECT_EQ(agent.pair[0], -1);

  // A blend ran: (1, 0, 0, 0).
  s = agent.Traverse(100, 100, 100, 0, 3);
  EXPECT_EQ(s.rgba[0], 1.0f);
  EXPECT_EQ(s.rgba[3], 0.0f);
  EXPECT_EQ(s.level, 255);
  EXPECT_EQ(s.source, 0);
  EXPECT_EQ(agent.pair[0], -1);
  EXPECT_EQ(agent.pair[1], -1);
  for (int32_t lod = 0; lod <= 3; ++lod) {
    Pyramid::Level& level = agent.pyramid.mLevels[lod];
    const int32_t cell[3] = {100 >> lod, 100 >> lod, 100 >> lod};
    ASSERT_TRUE(Pyramid::InLevelWindow(level, cell)) << lod;
    // Cells 100, 50, 25 and 12 hold levels 1, 2, 3 and 4. A slot cleared by a window move also has
    // marker 0, so the level is checked as well.
    EXPECT_EQ(Pyramid::LevelEntry(level, cell).marker, 0) << lod;
    EXPECT_EQ(Pyramid::LevelEntry(level, cell).level, lod + 1) << lod;
  }
  // The entries answer the next lookup without the sampler, with the same answer.
  uint64_t calls[4];
  for (int l = 0; l < 4; ++l) calls[l] = agent.pyramid.mStats[l][4];
  s = agent.Traverse(100, 100, 100, 0, 3);
  EXPECT_EQ(agent.pyramid.mStats[0][4], calls[0]);
  EXPECT_EQ(agent.pyramid.mStats[0][3], 1u);
  EXPECT_EQ(s.level, 255);
  EXPECT_EQ(s.rgba[0], 1.0f);
  EXPECT_EQ(agent.pair[0], -1);
}

TEST(LodColour, CellCentreWhoseFirstSampleIsEmpty)
{
  // On the LOD 2 centre (2, 2, 2) all weight falls on sample 0, which has no
  // colour; sample 1 (6, 2, 2) has.
  Agent agent([](int32_t lod, uint32_t layer, const TVector3<int>& p, float* c) {
    return lod == 2 && layer == 16 && (p.x >> 2) == 1 && Set(c, 0.25f, 0.5f, 0.75f);
  });
  // The blend's alpha is 0: transparent black, found at LOD 2 from layer 16.
  const Sample s = agent.Traverse(2, 2, 2, 1, 2);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(s.rgba[ch], 0.0f) << ch;
  // A coloured sample counts as found even when its weight is 0, so level and source are set
  // although the blend is empty.
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.source, 16);
  EXPECT_EQ(agent.pair[0], 2);
}
