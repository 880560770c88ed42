/*
 * Checks how 64-bit gelms are split, tagged with a sibling index, turned into corners and
 * serialised. The first tests pack a gelm with a helper, run the split and encode calls on it, and
 * read the fields back with the accessors or as raw bits. The serial tests replace a gelm's atlas
 * texel by a code through a tile map, then turn that code back into a texel through a table of
 * tsegm origins. No fixture is shared, but some log messages appear once per process, so their
 * counts are checked only as upper bounds.
 */
#include "kmRendScene/kmRendGelm.h"

#include "RendTestSupport.h"

#include "km_t/KmBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;
using V = _PtRendVertex;

namespace {

// Packs one test gelm. A refused field is reported through EXPECT_TRUE because a fatal ASSERT
// needs a function returning void; the test then goes on with whatever g holds.
uint64_t Gelm(uint32_t x, uint32_t y, uint32_t z, uint32_t o, uint32_t s0, uint32_t s1, uint32_t u, uint32_t v)
{
  uint64_t g = 0;
  EXPECT_TRUE(V::Make(g, x, y, z, o, 1, s0, s1, u, v));
  return g;
}

// Sibling index as the mode stores it.
uint32_t ReadSib(uint64_t g, uint32_t mode)
{
  // Mode 1 has a three-bit index, 0 to 7, and leaves bit 23 to size0. Mode 2 takes bit 23 as well,
  // giving four bits, 0 to 15.
  if (mode == 1) return uint32_t((g >> 18) & 1) | uint32_t((g >> 62) & 3) << 1;
  return uint32_t((g >> 18) & 1) | uint32_t((g >> 23) & 1) << 1 | uint32_t((g >> 62) & 3) << 2;
}

// The index bits overlap the top bits of the stored extents, so in mode 2 neither side may stay
// above 16. A 32 x 32 gelm is halved on both axes: g itself becomes the near quarter and three
// fragments come out.
TEST(Gelm, QuarterSplitInGroupingMode2)
{
  uint64_t g = Gelm(0, 0, 5, 0, 32, 32, 100, 200);
  uint64_t f[3];
  ASSERT_EQ(V::SplitAndEncode(g, 5, 2, f), 3);
  const uint64_t all[4] = {g, f[0], f[1], f[2]};
  // (near, near), (far, near), (near, far), (far, far) on axes 0 (x, u) and 1 (y, v).
  const uint32_t expect[4][4] = {{0, 0, 100, 200}, {16, 0, 116, 200}, {0, 16, 100, 216}, {16, 16, 116, 216}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(V::X(all[i]), expect[i][0]);
    EXPECT_EQ(V::Y(all[i]), expect[i][1]);
    EXPECT_EQ(V::U(all[i]), expect[i][2]);
    EXPECT_EQ(V::V(all[i]), expect[i][3]);
    EXPECT_EQ(V::Z(all[i]), 5u);
    EXPECT_EQ(V::Size0(all[i], 2), 16u);
    EXPECT_EQ(V::Size1(all[i], 2), 16u);
    EXPECT_EQ((all[i] >> 18) & 1, 1u);
    EXPECT_EQ((all[i] >> 23) & 1, 0u);
    EXPECT_EQ((all[i] >> 62) & 3, 1u);
    // Index 5 is binary 0101: bit 18 holds its lowest bit, bit 23 the next, and bits 62 and 63 the
    // upper two, here 1. Every quarter carries the same index.
    EXPECT_EQ(ReadSib(all[i], 2), 5u);
  }
}

TEST(Gelm, SplitsByModeAndExtent)
{
  // An odd extent gives its extra voxel to the far part: 17 becomes 8 and 9. A far extent of 0
  // means that axis is not split.
  struct Case
  {
    uint32_t mode, orientation, s0, s1;
    int fragments;
    uint32_t near0, far0, near1, far1; // extents after the split
  };
  const Case cases[] = {
    {2, 0, 17, 3, 1, 8, 9, 3, 3},   // axis 0 only
    {1, 0, 32, 10, 0, 32, 0, 10, 0}, // mode 1 keeps size0's five bits
    {1, 1, 4, 20, 1, 4, 4, 10, 10},  // mode 1 splits size1
    {2, 2, 16, 16, 0, 16, 0, 16, 0}, // fits: no split
    {0, 0, 32, 32, 0, 32, 0, 32, 0}, // mode 0 never splits and has no sibling bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.s0 << "x" << c.s1);
    uint64_t g = Gelm(3, 4, 5, c.orientation, c.s0, c.s1, 10, 20), f[3] = {};
    // The split rewrites g as its own near part, so the predicted count has to be taken from a
    // copy of the unsplit gelm.
    const uint64_t before = g;
    ASSERT_EQ(V::SplitAndEncode(g, c.mode == 0 ? 0 : 1, c.mode, f), c.fragments);
    EXPECT_EQ(V::SplitCount(before, c.mode), c.fragments);
    if (c.fragments == 0) {
      EXPECT_EQ(V::Size0(g, c.mode), c.s0);
      EXPECT_EQ(V::Size1(g, c.mode), c.s1);
      continue;
    }
    // A changed near extent tells which axis was split. The far part starts where the near one
    // ends: for 17 wide at u 10, the fragment's u is 10 + 8 = 18.
    if (c.near0 != c.s0) {
      EXPECT_EQ(V::Size0(g, c.mode), c.near0);
      EXPECT_EQ(V::Size0(f[0], c.mode), c.far0);
      EXPECT_EQ(V::U(f[0]), 10u + c.near0);
    } else {
      EXPECT_EQ(V::Size1(g, c.mode), c.near1);
      EXPECT_EQ(V::Size1(f[0], c.mode), c.far1);
      EXPECT_EQ(V::V(f[0]), 20u + c.near1);
      // Orientation 1 runs axis 1 along x.
      EXPECT_EQ(c.orientation == 1 ? V::X(f[0]) : V::Y(f[0]), (c.orientation == 1 ? 3u : 4u) + c.near1);
    }
  }
}

TEST(Gelm, CountsAndAddModes)
{
  std::vector<uint64_t> gelms(10, Gelm(0, 0, 0, 0, 8, 8, 0, 0));
  gelms[2] = Gelm(0, 0, 0, 0, 20, 4, 0, 0);  // one split (axis 0)
  gelms[5] = Gelm(0, 0, 0, 2, 4, 30, 0, 0);  // one split (axis 1)
  gelms[7] = Gelm(0, 0, 0, 1, 32, 32, 0, 0); // two splits, three fragments
  const std::vector<uint64_t> original = gelms;
  // COUNT_ALL gives the total after splitting, 10 + 1 + 1 + 3 = 15, and COUNT_NEW only the 5 extra
  // fragments. Neither needs an output array.
  EXPECT_EQ(V::EncodeSibIdx(gelms.data(), 10, 2, 3, nullptr, EncodingSibIdxMode::COUNT_ALL), 15);
  EXPECT_EQ(V::EncodeSibIdx(gelms.data(), 10, 2, 3, nullptr, EncodingSibIdxMode::COUNT_NEW), 5);
  EXPECT_EQ(V::EncodeSibIdx(gelms.data(), 0, 2, 3, nullptr, EncodingSibIdxMode::COUNT_ALL), 0);

  tArray<uint64_t> all;
  // The return value is the number of new fragments, 5, although all 15 gelms are appended.
  EXPECT_EQ(V::EncodeSibIdx(gelms.data(), 10, 2, 3, &all, EncodingSibIdxMode::ENCODE_AND_ADD_ALL), 5);
  EXPECT_EQ(gelms, original) << "adding all leaves the input alone";
  ASSERT_EQ(all.used, 15u);
  // Input gelm 3 lands at position 4, as gelm 2 before it takes two places. Index 3 sets bits 18
  // and 23 and leaves bits 62 and 63 clear.
  EXPECT_EQ(all.data[4], Gelm(0, 0, 0, 0, 8, 8, 0, 0) | uint64_t(1) << 18 | uint64_t(1) << 23);
  EXPECT_EQ(V::Size0(all.data[2], 2), 10u) << "the split gelm comes first, then its fragment";
  EXPECT_EQ(V::X(all.data[3]), 10u);

  tArray<uint64_t> added;
  // This mode writes to two places: near parts and indices go back into the input array, and only
  // the far fragments are appended. Both are needed for the full set.
  EXPECT_EQ(V::EncodeSibIdx(gelms.data(), 10, 2, 3, &added, EncodingSibIdxMode::ENCODE_AND_ADD_NEW), 5);
  EXPECT_EQ(added.used, 5u) << "only the new fragments are appended";
  for (uint64_t i = 0; i < added.used; ++i) EXPECT_EQ(ReadSib(added.data[i], 2), 3u);
  for (uint64_t g : gelms) EXPECT_EQ(ReadSib(g, 2), 3u);
  EXPECT_EQ(V::Size0(gelms[7], 2), 16u);
}

TEST(Gelm, GroupingModeZeroAndErrors)
{
  LogCapture log;
  uint64_t g[2] = {Gelm(1, 2, 3, 0, 32, 32, 4, 5), Gelm(1, 2, 3, 0, 1, 1, 4, 5)};
  const uint64_t g0 = g[0];
  tArray<uint64_t> v;
  // Mode 0 stores no index and never splits, so adding appends nothing and returns 0, while
  // COUNT_ALL still reports the 2 gelms, even with one of them 32 x 32.
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 0, 7, &v, EncodingSibIdxMode::ENCODE_AND_ADD_ALL), 0);
  EXPECT_EQ(v.used, 0u);
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 0, 7, &v, EncodingSibIdxMode::COUNT_ALL), 2);
  // A negative count answers 0 in every grouping mode.
  for (uint32_t mode : {0u, 1u, 2u})
    EXPECT_EQ(V::EncodeSibIdx(g, -3, mode, 7, &v, EncodingSibIdxMode::COUNT_ALL), 0) << mode;
  EXPECT_EQ(g[0], g0);
  // The vector check comes before the grouping mode's.
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 1, 7, nullptr, EncodingSibIdxMode::ENCODE_AND_ADD_NEW), -1);
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 0, 7, nullptr, EncodingSibIdxMode::ENCODE_AND_ADD_ALL), -1);
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 1, 7, &v, EncodingSibIdxMode(5)), -1);
  EXPECT_EQ(V::EncodeSibIdx(g, 2, 1, 7, &v, EncodingSibIdxMode(9)), -1);
  // The count may be 0 as well as 1, since an earlier test in the same process can already have
  // used up the message.
  EXPECT_LE(log.Count("newGElmFragments not provided!"), 1u) << "once per run";
  EXPECT_LE(log.Count("EncodeSibIdx: Invalid EncodingSibIdxMode!"), 1u);
  EXPECT_EQ(g[0], g0);
}

TEST(Gelm, WritingIndexZeroClearsOnlySiblingBits)
{
  // Starting from set bits shows that writing index 0 clears old index bits and touches no
  // neighbour. In mode 1, bit 23 must survive because it belongs to size0.
  const uint64_t all = ~uint64_t(0) & ~(uint64_t(3) << 24); // orientation 0, every other bit set
  const uint64_t sib2 = uint64_t(1) << 18 | uint64_t(1) << 23 | uint64_t(3) << 62;
  const uint64_t sib1 = uint64_t(1) << 18 | uint64_t(3) << 62;
  uint64_t g = all;
  V::WriteSibIdx(g, 0, 2);
  EXPECT_EQ(g, all & ~sib2);
  g = all;
  V::WriteSibIdx(g, 0, 1);
  EXPECT_EQ(g, all & ~sib1);
  g = 0;
  // Index 7 fills the whole mode 1 field: its low bit goes to bit 18, its upper two to bits 62 and
  // 63.
  V::WriteSibIdx(g, 7, 1);
  EXPECT_EQ(g, sib1);
}

TEST(Gelm, Corners)
{
  // Brick corners are in 64ths of the brick: x ends at (8 + 4) / 64, and the positive face lies
  // one voxel further, at 33 / 64. World corners start at posX, posY, posZ and scale the extents
  // by the level: 100 + (4 << 2) = 116 and 200 + (8 << 2) = 232. Corner 1 advances along axis 0,
  // corner 2 along axis 1, corner 3 along both.
  DecodedGElm d{};
  d.x = 8, d.y = 16, d.z = 32, d.normalPositive = 1;
  d.normalAxis[2] = 1, d.axis0[0] = 1, d.axis1[1] = 1;
  d.size0 = 4, d.size1 = 8, d.levelShift = 2, d.posX = 100, d.posY = 200, d.posZ = 300;
  GElmF3 b[4];
  V::GetBrickCorners(d, b);
  EXPECT_FLOAT_EQ(b[0].z, 33.0f / 64.0f);
  EXPECT_FLOAT_EQ(b[3].x, 12.0f / 64.0f);
  EXPECT_FLOAT_EQ(b[3].y, 24.0f / 64.0f);
  GElmU3 w[4];
  V::GetWorldCorners(d, w);
  EXPECT_EQ(w[1].x, 116u);
  EXPECT_EQ(w[2].y, 232u);
  EXPECT_EQ(w[3].x, 116u);
  EXPECT_EQ(w[3].y, 232u);
  EXPECT_EQ(w[3].z, 300u);
}

// ---- serialised gelms

const GElmLayout k8{8, 32, 13, 45, 13};

TEST(GelmSerial, Resolution32RoundTrip)
{
  std::vector<uint32_t> cells(4 * 4, 0xFFFFFFFFu);
  _KmBitmap map{4, 4, 4, cells.data()};
  cells[1 * 4 + 2] = 5; // tile column 2, row 1
  // Texel (70, 33) lies in tile (2, 1) at offset (6, 1), and that tile holds tsegm 5. The code is
  // (5 * 32 + 1) * 32 + 6 = 5158, which fits the 13 bits of U and leaves V at 0.
  const uint64_t g = Gelm(1, 2, 3, 0, 4, 4, 70, 33) | uint64_t(1) << 18;
  uint64_t s = 0;
  EXPECT_EQ(SerializeGelms(k8, 32, reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<uint8_t*>(&s), 8, &map), 0);
  EXPECT_EQ(V::U(s), 5158u);
  EXPECT_EQ(V::V(s), 0u);
  EXPECT_EQ(s & 0xFFFFFFFFu, g & 0xFFFFFFFFu) << "only the texel fields change";

  std::vector<uint64_t> base(6, 0);
  // A base entry packs the tsegm's x in the low half and its y in the high half. Adding the offset
  // (6, 1) gives (326, 97). Source and destination are the same buffer here, so decoding in place
  // must work.
  base[5] = 320 | uint64_t(96) << 32;
  uint64_t back = s;
  EXPECT_EQ(DeserializeGelms(k8, 32, reinterpret_cast<const uint8_t*>(&back), reinterpret_cast<uint8_t*>(&back), 8,
                             TSegmBase{base.data(), 6}),
            0);
  EXPECT_EQ(V::U(back), 326u);
  EXPECT_EQ(V::V(back), 97u);
}

TEST(GelmSerial, EveryResolutionRoundTripsAndCountsDefects)
{
  // 36 is not a power of two, so tile and offset cannot be separated by a plain shift and mask at
  // that edge.
  for (uint32_t r : {32u, 36u, 64u}) {
    SCOPED_TRACE(r);
    // Tsegm k at atlas tile (k, 0); one gelm per texel of tsegm 1, one in a
    // tile outside the map.
    std::vector<uint32_t> cells = {0, 1, 2, 0xFFFFFFFFu};
    _KmBitmap map{4, 1, 4, cells.data()};
    std::vector<uint64_t> gelms;
    for (uint32_t ty = 0; ty < r; ty += 7)
      for (uint32_t tx = 0; tx < r; ++tx) gelms.push_back(Gelm(0, 0, 0, 0, 1, 1, r + tx, ty));
    gelms.push_back(Gelm(0, 0, 0, 0, 1, 1, 0, r)); // row 1: outside
    gelms.push_back(Gelm(0, 0, 0, 0, 1, 1, 3 * r, 0)); // an empty tile
    std::vector<uint64_t> s(gelms.size());
    const auto* src = reinterpret_cast<const uint8_t*>(gelms.data());
    EXPECT_EQ(SerializeGelms(k8, r, src, reinterpret_cast<uint8_t*>(s.data()), gelms.size() * 8, &map), 2);
    const uint64_t base[3] = {0, 1000 | uint64_t(2000) << 32, 0};
    std::vector<uint64_t> d(gelms.size());
    // The 5 surplus bytes do not make a whole gelm and must be ignored; d has no room for another
    // one.
    EXPECT_EQ(DeserializeGelms(k8, r, reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<uint8_t*>(d.data()),
                               s.size() * 8 + 5, TSegmBase{base, 3}),
              2)
      << "the two unresolved gelms name tsegm 2^32-1's code, beyond the base";
    // The last two gelms are the defects, so they are left out of the comparison.
    for (size_t i = 0; i + 2 < gelms.size(); ++i) {
      EXPECT_EQ(V::U(d[i]), 1000 + V::U(gelms[i]) - r);
      EXPECT_EQ(V::V(d[i]), 2000 + V::V(gelms[i]));
    }
  }
}

TEST(GelmSerial, SixteenByteGelmsAndDispatch)
{
  LogCapture log;
  // Fields in two different words: X in word 0 at 4, Y in word 1 at 70.
  const GElmLayout two{16, 4, 13, 70, 13};
  // The code stands for tsegm 1, row 2, column 3, so base (64, 128) gives (67, 130). The patterns
  // in the high bits show whether anything outside the two fields changes.
  uint64_t src[2] = {0xAAAA0000'00000000u | uint64_t(1 * 1024 + 2 * 32 + 3) << 4, 0x5555'0000'0000'0000u};
  uint64_t dst[2] = {0, 0};
  const uint64_t base[2] = {0, 64 | uint64_t(128) << 32};
  EXPECT_EQ(DeserializeGelms(two, 32, reinterpret_cast<uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), 16,
                             TSegmBase{base, 2}),
            0);
  EXPECT_EQ((dst[0] >> 4) & 8191, 64u + 3);
  EXPECT_EQ((dst[1] >> 6) & 8191, 128u + 2);
  EXPECT_EQ(dst[0] & 0xAAAA0000'00000000u, 0xAAAA0000'00000000u) << "the copy carries the other bits";
  EXPECT_EQ(dst[1] & ~(uint64_t(8191) << 6), src[1] & ~(uint64_t(8191) << 6));

  // Unequal tsegm edges, 32 and 64, are not decoded: the call answers 0, leaves the gelm as it was
  // and logs at most once over both rounds.
  uint8_t th[16] = {32, 64}, gh[16] = {};
  gh[6] = 8;
  uint64_t g = 12345;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(DeserializeGelmsForState(th, gh, reinterpret_cast<uint8_t*>(&g), reinterpret_cast<uint8_t*>(&g), 8,
                                       base, 2),
              0);
  EXPECT_EQ(g, 12345u);
  EXPECT_LE(log.Count("Cannot deserialize goemetry block with tsegm_res==(32,64)."), 1u);
  char res[16];
  // The edge is printed as a signed byte, so 200 appears as 200 - 256 = -56.
  EXPECT_STREQ(FormatTSegmRes(200, 36, res), "(-56,36)");
}

} // namespace
