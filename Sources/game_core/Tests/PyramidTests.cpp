/*
 * Checks the colour pyramid, a cache with up to fifteen levels of 8 x 4 x 4 cells over a voxel
 * colour source. A lookup slides the level's window to the wanted position, answers from the cell
 * if it is resolved and otherwise reads the source from fine to coarse LODs and keeps the outcome,
 * a miss included. A source backed by a map counts its reads, which shows when the cache answered.
 * The last tests put a real plotter head behind the pyramid and read averaged colours above its
 * own levels.
 */
#include "game_core/Query/KmVolumePyramid.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/Tests/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace {

// The state expected of a level outside the requested range and of each level after Reset().
bool IsZeroed(const _KmVolumePyramid::Level& l)
{
  return l.mLookups == 0 && l.mCellsInitialised == 0 && !l.mCells && l.mFlags == 0 && l.mDim[0] == 0;
}

// Checks a level that has cells but no answers yet: 8 * 4 * 4 = 128 cells at level -1 and marker
// 0. An origin of INT_MAX stands for a window not yet placed. Each mask is the dimension less one,
// which for a power of two keeps a coordinate's low bits.
void ExpectUnresolved(const _KmVolumePyramid::Level& l)
{
  ASSERT_NE(l.mCells, nullptr);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(l.mOrigin[a], INT_MAX);
  const uint32_t dim[3] = {8, 4, 4};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(l.mDim[a], dim[a]);
    EXPECT_EQ(l.mMask[a], dim[a] - 1);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(l.mCells[i].level, -1) << i;
    EXPECT_EQ(l.mCells[i].marker, 0) << i;
  }
}

// A source with colours at chosen (lod, position)s that counts its reads.
class MapSource final : public KmVoxelLayerSource
{
public:
  // Returns a1 as the level shift, so a test can see that the first region argument arrived: 5
  // there becomes mLevelShift 5.
  LevelInfo GetLevelInfo(uint32_t, uint64_t a1, uint64_t) const override { return {uint32_t(a1)}; }
  bool ReadColor(int32_t lod, uint32_t, const TVector3<int>& p, float rgba[4]) const override
  {
    // Counted before the search, so reads that find nothing count as well.
    ++reads;
    auto it = colours.find({lod, p.x, p.y, p.z});
    if (it == colours.end()) return false;
    for (int i = 0; i < 4; ++i) rgba[i] = it->second[i];
    return true;
  }
  std::map<std::tuple<int, int, int, int>, std::array<float, 4>> colours;
  mutable int reads = 0;
};

} // namespace

TEST(VolumePyramid, InitRanges)
{
  struct Case
  {
    int32_t lo, hi;
    int32_t wantLo, wantHi;
  };
  // Bounds are clamped to 0..14, so -5..20 becomes 0..14, while a reversed range such as 9..3 is
  // kept as it is and sets up no level.
  const Case cases[] = {{0, -1, 0, -1}, {-5, 20, 0, 14}, {9, 3, 9, 3}, {2, 4, 2, 4}, {14, 14, 14, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    _KmVolumePyramid p;
    ASSERT_EQ(p.Init(_KmVolumePyramid::PackRange(c.lo, c.hi)), 0);
    EXPECT_EQ(p.mLevelLo, c.wantLo);
    EXPECT_EQ(p.mLevelHi, c.wantHi);
    for (int l = 0; l < _KmVolumePyramid::kLevelCount; ++l) {
      SCOPED_TRACE(l);
      if (l >= c.wantLo && l <= c.wantHi) {
        ExpectUnresolved(p.mLevels[l]);
        EXPECT_EQ(p.mLevels[l].mCellsInitialised, 128u);
        // Bit 0 marks cells the pyramid allocated itself; with a caller's buffer it stays clear.
        EXPECT_EQ(p.mLevels[l].mFlags & 1u, 1u);
      } else {
        EXPECT_TRUE(IsZeroed(p.mLevels[l]));
      }
    }
    p.Reset();
    for (const auto& l : p.mLevels) EXPECT_TRUE(IsZeroed(l));
  }
}

TEST(VolumePyramid, ExternalCellsStayTheOwners)
{
  // One level takes 128 cells of 8 bytes, 1024 bytes, and levels 4 to 6 lie in the buffer one
  // after the other. The 0xAB filling shows which bytes were written.
  std::vector<uint8_t> buffer(3 * 1024, 0xAB);
  {
    _KmVolumePyramid p;
    ASSERT_EQ(p.Init(_KmVolumePyramid::PackRange(4, 6), buffer.data()), 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(p.mLevels[4 + k].mCells), buffer.data() + k * 1024);
      EXPECT_EQ(p.mLevels[4 + k].mFlags & 1u, 0u);
      ExpectUnresolved(p.mLevels[4 + k]);
    }
    // Only the level and marker bytes change: the colour is left as it was and the
    // last two bytes carry nothing.
    EXPECT_EQ(buffer[0], 0xAB);
    // Bytes 0 to 3 of a cell hold the colour, byte 4 the level, where -1 reads as 0xFF, and byte 5
    // the marker.
    EXPECT_EQ(buffer[4], 0xFF);
    EXPECT_EQ(buffer[5], 0x00);
    EXPECT_EQ(buffer[6], 0xAB);
    EXPECT_EQ(buffer[7], 0xAB);
    p.Reset();
    EXPECT_EQ(p.mLevels[4].mCells, nullptr);
  }
  // The pyramid neither freed nor wrote the buffer after its reset (ASan checks the first).
  EXPECT_EQ(buffer[1024 + 7], 0xAB);
}

TEST(VolumePyramid, InitRegion)
{
  MapSource source;
  _KmVolumePyramid p;
  // A leftover value, to show that InitRegion clears the statistics.
  p.mStats[3][4] = 9;
  ASSERT_EQ(p.InitRegion(&source, 5, 2, 3, 4, 5, 6, 0, 2), 0);
  EXPECT_EQ(p.mSource, &source);
  const uint64_t args[6] = {5, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(p.mSourceArgs, args, sizeof args), 0);
  EXPECT_EQ(p.mLevelShift, 5u);
  for (int a = 0; a < 3; ++a) {
    // An inverted box is empty: the first point merged in by minimum and maximum becomes both of
    // its corners.
    EXPECT_EQ(p.mBoxMin[a], INT_MAX);
    EXPECT_EQ(p.mBoxMax[a], INT_MIN);
  }
  EXPECT_EQ(p.mStats[3][4], 0u);
  EXPECT_EQ(p.mLevelHi, 2);

  _KmVolumePyramid q;
  q.mLevelShift = 7;
  ASSERT_EQ(q.InitRegion(nullptr, 1, 2, 3, 4, 5, 6, 1, 1), 0);
  EXPECT_EQ(q.mLevelShift, 0u) << "no source gives shift 0";
  ExpectUnresolved(q.mLevels[1]);
}

TEST(VolumePyramid, LookupResolvesOnceAndSlidesTheWindow)
{
  MapSource source;
  // The colour exists at LOD 1 only, so a lookup that starts at LOD 0 has to go one step coarser.
  source.colours[{1, 16, 0, 0}] = {1.0f, 0.5f, 0.0f, 1.0f};
  _KmVolumePyramid p;
  ASSERT_EQ(p.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 3), 0);

  // Not at LOD 0: found one LOD coarser, and then cached.
  int32_t lod = 7;
  _KmVolumePyramid::ColourRec c = p.LookupColor(&lod, 32, {16, 0, 0}, 0, 2, 0);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(lod, 1);
  EXPECT_FLOAT_EQ(c.rgba[0], 1.0f);
  // 0.5 * 256 gives 128, read back as 128/255; 1.0 * 256 gives 256 and is clamped to 255.
  EXPECT_FLOAT_EQ(c.rgba[1], 128.0f / 255.0f) << "channels are stored as value * 256, clamped";
  // One read that fails at LOD 0 and one that succeeds at LOD 1.
  EXPECT_EQ(source.reads, 2);
  c = p.LookupColor(&lod, 32, {16, 0, 0}, 0, 2, 0);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(source.reads, 2) << "answered from the cell";
  EXPECT_EQ(p.mStats[0][3], 1u);
  EXPECT_EQ(p.mStats[0][4], 1u);
  const int32_t at16[3] = {16, 0, 0};
  const _KmVolumePyramid::Cell& found = _KmVolumePyramid::LevelEntry(p.mLevels[0], at16);
  EXPECT_EQ(found.marker, 32) << "the layer that answered";
  EXPECT_EQ(found.level, 1);

  // A voxel with no colour: the default, remembered as such.
  c = p.LookupColor(&lod, 32, {17, 0, 0}, 0, 2, 0x01020304u);
  EXPECT_FALSE(c.found);
  EXPECT_EQ(lod, -1);
  // Red is the lowest byte of the default word, 0x04 here.
  EXPECT_FLOAT_EQ(c.rgba[0], 4.0f / 255.0f);
  const int readsAfterMiss = source.reads;
  EXPECT_FALSE(p.LookupColor(&lod, 32, {17, 0, 0}, 0, 2, 0x01020304u).found);
  EXPECT_EQ(source.reads, readsAfterMiss);
  const int32_t at17[3] = {17, 0, 0};
  const _KmVolumePyramid::Cell& none = _KmVolumePyramid::LevelEntry(p.mLevels[0], at17);
  EXPECT_EQ(none.marker, 0);
  // The cell found at LOD 1 above has level 1 too, so only the marker, 32 or 0, tells a colour
  // from a remembered miss.
  EXPECT_EQ(none.level, 1) << "resolved without colour: one LOD above its own";

  // The window moves by the least shift: 8 cells along x put x = 16 out of it,
  // and coming back resolves the cell again.
  const _KmVolumePyramid::Level& l0 = p.mLevels[0];
  // The unplaced window starts at INT_MAX and slides down until x = 16 is its lowest cell; it then
  // covers 16 to 23, which includes x = 17.
  EXPECT_EQ(l0.mOrigin[0], 16);
  p.LookupColor(&lod, 32, {24, 0, 0}, 0, 2, 0);
  // The window is 8 wide, so with 24 on top it starts at 24 - 7 = 17.
  EXPECT_EQ(l0.mOrigin[0], 17) << "x = 24 becomes the window's top cell";
  EXPECT_EQ(l0.mWindowMisses, 2u);
  p.LookupColor(&lod, 32, {16, 0, 0}, 0, 2, 0);
  EXPECT_EQ(l0.mOrigin[0], 16) << "x = 16 becomes its bottom cell";
  // x = 24 fails at LODs 0, 1 and 2, which takes three reads; x = 16 is found at LOD 1 again after
  // two.
  EXPECT_EQ(source.reads, readsAfterMiss + 3 + 2) << "the cell that left and came back is read again";
  // Two lookups each at 16 and 17, then one at 24 and one more at 16.
  EXPECT_EQ(l0.mLookups, 6u);
  EXPECT_EQ(l0.mWindowHits + l0.mWindowMisses, l0.mLookups);

  p.MarkUnresolved();
  ExpectUnresolved(l0);
  // Each move by one cell along x renews one column of 4 * 4 = 16 cells, so the sum is 384 + 32 =
  // 416.
  EXPECT_EQ(l0.mCellsInitialised, 128u * 3 + 16 * 2) << "set-up, the first window, two entered columns, the mark";
}

TEST(VolumePyramid, WindowAtTheEndsOfTheRange)
{
  MapSource source;
  // A window ending at INT_MAX starts at INT_MAX - 7, where adding its width of 8 overflows an
  // int; the distance between the two ends does not fit either.
  source.colours[{0, INT_MAX, INT_MIN, 0}] = {0.0f, 1.0f, 0.0f, 1.0f};
  source.colours[{0, INT_MIN, INT_MAX, 0}] = {0.0f, 0.0f, 1.0f, 1.0f};
  _KmVolumePyramid p;
  ASSERT_EQ(p.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  int32_t lod;
  // The second round returns to each end after the window has left it, so a stale cell taken for
  // an answer would show.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FLOAT_EQ(p.LookupColor(&lod, 32, {INT_MAX, INT_MIN, 0}, 0, 0, 0).rgba[1], 1.0f);
    EXPECT_FLOAT_EQ(p.LookupColor(&lod, 32, {INT_MIN, INT_MAX, 0}, 0, 0, 0).rgba[2], 1.0f);
  }
  EXPECT_EQ(p.mLevels[0].mWindowHits, 0u) << "opposite ends never share a window";
}

TEST(VolumePyramid, PlotterHeadSourceMatchesTheLayer)
{
  gvtest::Collection c(1);
  ASSERT_EQ(c.Bind(_KmVPlotterHead::kSlotColor32, 15), 0);
  c.head->FillLodRecord(0);
  ke::database::ILayer* c32 = c.Layer(_KmVPlotterHead::kSlotColor32);
  ASSERT_NE(c32, nullptr);
  const uint32_t word = KmPackColorC32({0.25f, 0.5f, 1.0f});
  KmWriteVoxel32(*c32->GetLod(0), {3, 4, 5}, word);

  KmPlotterHeadColourSource source(*c.head);
  _KmVolumePyramid p;
  ASSERT_EQ(p.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  int32_t lod;
  const _KmVolumePyramid::ColourRec r = p.LookupColor(&lod, 32, {3, 4, 5}, 0, 0, 0);
  float want[4];
  KERendVolume::DecodeR11G11B10Unorm(word, want);
  ASSERT_TRUE(r.found);
  // The pyramid keeps 8 bits per channel while the reference is decoded straight from the packed
  // word, so one step of 1/255 is allowed.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.rgba[i], want[i], 1.0f / 255.0f);
  EXPECT_FALSE(p.LookupColor(&lod, 32, {3, 4, 6}, 0, 0, 0).found);
}

TEST(VolumePyramid, AboveItsPensThe16BitColoursStandInForAnEmpty32BitLayer)
{
  // A scene file keeps only the compressed colours: red at (0, 0, 0), green at (1, 1, 1).
  gvtest::Collection c(1);
  ASSERT_EQ(c.Bind(_KmVPlotterHead::kSlotColor16, 14), 0);
  c.head->FillLodRecord(0);
  ke::database::ILayer* c16 = c.Layer(_KmVPlotterHead::kSlotColor16);
  ASSERT_NE(c16, nullptr);
  // Red fills the lowest five bits, 31, and green the six above them, 63 << 5.
  KmWriteVoxel16(*c16->GetLod(0), {0, 0, 0}, uint16_t(31));
  KmWriteVoxel16(*c16->GetLod(0), {1, 1, 1}, uint16_t(63 << 5));

  // The second argument lets the source answer up to level 3, beyond the levels the head has
  // itself.
  const KmPlotterHeadColourSource coarse(*c.head, 3);
  float rgba[4] = {};
  uint32_t tried = 0;
  // At LOD 1 the position falls into the cell [0, 2) on each axis, which holds both voxels. The
  // 32-bit layer has nothing there, so the result names the 16-bit layer, and red and green
  // average to (0.5, 0.5, 0).
  EXPECT_EQ(coarse.ReadFirstColor(1, 32 | 16, {1, 0, 1}, rgba, tried), 16u);
  EXPECT_NEAR(rgba[0], 0.5f, 1e-3f);
  EXPECT_NEAR(rgba[1], 0.5f, 1e-3f);
  EXPECT_NEAR(rgba[2], 0.0f, 1e-3f);
  EXPECT_FALSE(coarse.ReadColor(1, 32, {1, 0, 1}, rgba)) << "only the layers asked for";
}

TEST(VolumePyramid, PlotterHeadSourceAnswersLevelsAboveItsPensWithTheMeanOfTheCell)
{
  // One pen of voxel edge 1: red at (0, 0, 0), green at (1, 1, 1), blue at (5, 0, 0).
  gvtest::Collection c(1);
  ASSERT_EQ(c.Bind(_KmVPlotterHead::kSlotColor32, 15), 0);
  c.head->FillLodRecord(0);
  ke::database::ILayer* c32 = c.Layer(_KmVPlotterHead::kSlotColor32);
  ASSERT_NE(c32, nullptr);
  KmWriteVoxel32(*c32->GetLod(0), {0, 0, 0}, KmPackColorC32({1, 0, 0}));
  KmWriteVoxel32(*c32->GetLod(0), {1, 1, 1}, KmPackColorC32({0, 1, 0}));
  KmWriteVoxel32(*c32->GetLod(0), {5, 0, 0}, KmPackColorC32({0, 0, 1}));

  const KmPlotterHeadColourSource plain(*c.head), coarse(*c.head, 3);
  // The head's own last level still counts if it is higher than the 3 asked for.
  EXPECT_EQ(coarse.HighestLevel(), std::max(c.head->GetRecordCount() - 1, 3));
  struct Case
  {
    int32_t lod;
    // Given in finest voxels; any position inside a coarse cell stands for the cell. At LOD 2, (3,
    // 3, 3) means [0, 4) on each axis, and at LOD 3, (7, 7, 7) means [0, 8), which takes in blue
    // at x = 5.
    TVector3<int> p;
    bool found;
    float rgb[3];
  } cases[] = {
      {1, {1, 0, 1}, true, {0.5f, 0.5f, 0}},                // the 2^3 cell of red and green
      {1, {2, 0, 0}, false, {}},                            // an empty cell
      {2, {3, 3, 3}, true, {0.5f, 0.5f, 0}},                // blue lies outside [0, 4)
      {3, {7, 7, 7}, true, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f}}, // all three
      {4, {0, 0, 0}, false, {}},                            // beyond the three levels
  };
  for (const Case& k : cases) {
    float rgba[4] = {};
    // Without the second argument the source answers none of these levels, even where the cell
    // holds colours.
    EXPECT_FALSE(plain.ReadColor(k.lod, 32, k.p, rgba)) << k.lod;
    ASSERT_EQ(coarse.ReadColor(k.lod, 32, k.p, rgba), k.found) << k.lod;
    if (!k.found) continue;
    // The mean counts coloured voxels only: red and green in a cell of eight give 1/2 each, not
    // 1/8.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(rgba[a], k.rgb[a], 1e-3f) << k.lod << " channel " << a;
    EXPECT_EQ(rgba[3], 1.0f);
  }
}
