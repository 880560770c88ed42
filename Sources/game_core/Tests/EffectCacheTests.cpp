/*
 * Checks the colour encodings, the arena behind the cache's handles, and the loading of masks and
 * colours from the database. Begin opens a cell of at most 64 voxels a side and restarts the
 * arena. LoadMask then fills the occupancy and surface tables, and LoadColorGroup fetches colours
 * for one group of sixteen voxels. The tables hold handles, which Resolve turns into pointers, so
 * nothing obtained before a Begin may be used after it. Loaded masks are compared with a plain
 * voxel-by-voxel reading of the same database.
 */
#include "game_core/Effects/KmEffectCache.h"

#include "EffectCacheFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Database/Private/SurfaceStats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

using ectest::Fixture;
using ke::database::VoxelReader::IsVoxelSet;


// ---- colour words

TEST(EffectCacheColour, C32AndC4)
{
  EXPECT_EQ(KmEncodeC32(1, 0, 0), 2047u);
  EXPECT_EQ(KmEncodeC32(0, 1, 0), 2047u << 11);
  EXPECT_EQ(KmEncodeC32(0, 0, 1), 1023u << 22);
  EXPECT_EQ(KmEncodeC32(0, 0, 0), 0u);
  // 0.0001 * 2047 is about 0.2 and would round to 0, the word that stands for no colour, so it is
  // raised to 1.
  EXPECT_EQ(KmEncodeC32(0.0001f, 0, 0), 1u) << "a real colour never encodes as 0";
  // NaN counts as 0 and the other channels are clamped to 0..1, which leaves only full green.
  EXPECT_EQ(KmEncodeC32(NAN, 2.0f, -1.0f), 2047u << 11);

  // Packs a C4 block: two 16-bit end colours in the low half, then sixteen 2-bit palette indices.
  // Red sits in the low five bits of an end colour.
  auto c4 = [](uint32_t a, uint32_t b, uint32_t indices) { return uint64_t(a) | uint64_t(b) << 16 | uint64_t(indices) << 32; };
  auto red = [](uint32_t w) { return w & 0x7FF; };
  // Palette indices 0, 1, 2, 3 for the first four elements.
  const uint32_t ramp = 0 | 1 << 2 | 2 << 4 | 3 << 6;
  struct Case
  {
    uint32_t a, b;
    float w1, w2;
  };
  // The blend weights depend on the order of the two end colours: 8/27 and 19/27 when a is below
  // b, otherwise 10/27 and 17/27. With a red of 0 and b red of 31, index 1 gives 2047 * 8 / 27 +
  // 0.5, cut to 607. In the last case both ends are equal, so the weights cannot show.
  const Case cases[] = {{0x0000, 0xFFFF, 8.0f / 27, 19.0f / 27}, {0xFFFF, 0x0000, 10.0f / 27, 17.0f / 27},
                        {0x001F, 0x001F, 10.0f / 27, 17.0f / 27}};
  for (const Case& k : cases) {
    uint32_t out[16];
    DecodeC4Block(c4(k.a, k.b, ramp), out);
    const float ra = float(k.a & 31) / 31, rb = float(k.b & 31) / 31;
    SCOPED_TRACE(testing::Message() << std::hex << k.a << " " << k.b);
    EXPECT_EQ(red(out[0]), uint32_t(ra * 2047 + 0.5f));
    EXPECT_EQ(red(out[1]), uint32_t((ra + (rb - ra) * k.w1) * 2047 + 0.5f));
    EXPECT_EQ(red(out[2]), uint32_t((ra + (rb - ra) * k.w2) * 2047 + 0.5f));
    EXPECT_EQ(red(out[3]), uint32_t(rb * 2047 + 0.5f));
    EXPECT_EQ(out[4], out[0]) << "index 0 beyond the ramp";
  }
  uint32_t same[16];
  DecodeC4Block(c4(0x0001, 0x0001, ramp), same);
  EXPECT_TRUE(same[0] == same[1] && same[1] == same[2] && same[2] == same[3]);
  EXPECT_NE(same[0], 0u) << "the darkest non-black colour";
}

// ---- arena

TEST(EffectCacheArena, ExactFillNextBlockAndReuse)
{
  Fixture f;
  ASSERT_EQ(f.Begin(), 0);
  EffectCache<64>& c = *f.cache;
  // Leaves exactly 64 bytes in the first block, so the next request must end right on the block's
  // edge without spilling over.
  const auto a = c.Alloc(EffectCacheBase::kBlockBytes - 64);
  const auto b = c.Alloc(64);
  ASSERT_TRUE(a.data && b.data);
  EXPECT_EQ(b.handle, EffectCacheBase::kBlockBytes - 64) << "the exact fill is served from the block";
  std::memset(a.data, 0x5A, 64);
  std::memset(b.data, 0xA5, 64);
  const auto n = c.Alloc(64);
  // A handle is the block number shifted left by 20 plus the byte offset in that block.
  EXPECT_EQ(n.handle, 1u << 20) << "next block, offset 0";
  EXPECT_EQ(c.Resolve(a.handle), a.data);
  EXPECT_EQ(c.Resolve(b.handle), b.data);
  EXPECT_EQ(c.Resolve(n.handle), n.data);
  EXPECT_EQ(a.data[63], 0x5A);
  EXPECT_EQ(b.data[0], 0xA5);
  EXPECT_EQ(c.Resolve(n.handle + 64), nullptr) << "past the counter";
  EXPECT_EQ(c.Resolve(7u << 20), nullptr) << "past the blocks";
  EXPECT_EQ(c.Resolve(EffectCacheBase::kNoHandle), nullptr);
  // An allocation never spans blocks, so one byte more than a block cannot be served and returns
  // null data.
  EXPECT_EQ(c.Alloc(EffectCacheBase::kBlockBytes + 1).data, nullptr);

  // Cells that each need 1.5 MiB reuse the two blocks instead of adding one per cell.
  for (int cell = 0; cell < 100; ++cell) {
    ASSERT_EQ(f.Begin(), 0);
    std::vector<EffectCacheBase::Allocation> all;
    // Makes 24576 allocations of 64 bytes, one and a half blocks. Each is stamped with its running
    // byte count, so allocation i must later read i * 64, which would fail if two allocations
    // overlapped.
    for (uint32_t used = 0; used < 3 * EffectCacheBase::kBlockBytes / 2; used += 64) {
      all.push_back(c.Alloc(64));
      std::memcpy(all.back().data, &used, 4);
    }
    ASSERT_EQ(c.GetBlockCount(), 2u) << "cell " << cell;
    // Samples every 997th allocation, which still reaches both blocks.
    for (size_t i = 0; i < all.size(); i += 997) {
      ASSERT_EQ(c.Resolve(all[i].handle), all[i].data);
      uint32_t v;
      std::memcpy(&v, all[i].data, 4);
      ASSERT_EQ(v, uint32_t(i * 64));
    }
  }
}

// ---- mask loading

TEST(EffectCacheLoad, EmptyRegionSharesTheZeroBlock)
{
  Fixture f;
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(f.cache->mOccupancy.State(i), BtTable::kEmpty);
    ASSERT_EQ(f.cache->mSurface.State(i), BtTable::kEmpty);
    // All 512 empty BTs point at the same 64 zero bytes, so a write through one of these handles
    // would change every one of them.
    ASSERT_EQ(f.cache->mOccupancy.handle[i], f.cache->mZeroHandle);
  }
  EXPECT_EQ(f.cache->GetNextHandle(), 64u) << "one allocation";
  EXPECT_GE(f.cache->mTiming.load, 0);
}

TEST(EffectCacheLoad, MasksAndFiltersAgreeWithBruteForce)
{
  Fixture f;
  // The slab ends at y 20, inside a BT, which gives full, partial and empty BTs. The thin column
  // above it adds BTs with few voxels.
  f.Fill(KmBoxIMake(0, 0, 0, 64, 20, 64), 0);
  f.Fill(KmBoxIMake(10, 20, 10, 13, 41, 12), 0);
  f.RebuildLods();
  struct Case
  {
    const char* name;
    float box[6];
    float sphere[4];
    bool useBox, useSphere;
  };
  // Box edges that lie on a BT border do not count as overlap. The second case has z 17..40, which
  // takes BTs 2 to 4 and leaves out BT 5, since that starts at 40.
  const Case cases[] = {{"none", {}, {}, false, false},
                        {"box", {5.5f, 0, 17, 30, 25.5f, 40}, {}, true, false},
                        {"sphere", {}, {32, 10, 32, 12.5f}, false, true},
                        {"both", {0, 0, 0, 64, 64, 20}, {40, 16, 8, 20}, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(f.Begin(), 0);
    EffectLoadFilter filter;
    filter.box = k.useBox ? k.box : nullptr;
    filter.sphere = k.useSphere ? k.sphere : nullptr;
    f.cache->LoadMask(true, true, filter);
    for (int bz = 0; bz < 8; ++bz)
      for (int by = 0; by < 8; ++by)
        for (int bx = 0; bx < 8; ++bx) {
          const int i = (bz * 8 + by) * 8 + bx;
          const int x0 = bx * 8, y0 = by * 8, z0 = bz * 8;
          bool wanted = true;
          if (k.useBox)
            wanted &= k.box[0] < x0 + 8 && x0 < k.box[3] && k.box[1] < y0 + 8 && y0 < k.box[4] && k.box[2] < z0 + 8 &&
                      z0 < k.box[5];
          // Looks for a whole-number point of the BT, borders included, strictly inside the
          // sphere. This is exact only because the sphere centres here are whole numbers, which
          // makes the BT's nearest point one of those tested. A fractional centre could give a
          // wrong expectation.
          if (k.useSphere) {
            bool near = false;
            for (int z = z0; z <= z0 + 8 && !near; ++z)
              for (int y = y0; y <= y0 + 8 && !near; ++y)
                for (int x = x0; x <= x0 + 8 && !near; ++x) {
                  const float dx = x - k.sphere[0], dy = y - k.sphere[1], dz = z - k.sphere[2];
                  near = dx * dx + dy * dy + dz * dz < k.sphere[3] * k.sphere[3];
                }
            wanted &= near;
          }
          ASSERT_EQ(f.cache->mOccupancy.State(i) != BtTable::kNotLoaded, wanted) << bx << by << bz;
          if (!wanted) continue;
          int voxels = 0, surface = 0;
          for (int z = z0; z < z0 + 8; ++z)
            for (int y = y0; y < y0 + 8; ++y)
              for (int x = x0; x < x0 + 8; ++x) {
                if (!IsVoxelSet(*f.Volume()->GetLod(0), x, y, z)) continue;
                ++voxels;
                auto at = [&](int a, int b, int c) { return IsVoxelSet(*f.Volume()->GetLod(0), a, b, c); };
                // A surface voxel has at least one clear face neighbour. Neighbours are read from
                // the database, so the cached surface mask must be right at a BT's border even
                // where the filter left the next BT unloaded.
                surface += !at(x - 1, y, z) || !at(x + 1, y, z) || !at(x, y - 1, z) || !at(x, y + 1, z) ||
                           !at(x, y, z - 1) || !at(x, y, z + 1);
              }
          const uint8_t* occ = f.cache->MaskOf(f.cache->mOccupancy, i);
          const uint8_t* srf = f.cache->MaskOf(f.cache->mSurface, i);
          ASSERT_TRUE(occ && srf);
          EXPECT_EQ(int(KmCountSetBits(occ, 64)), voxels) << bx << by << bz;
          EXPECT_EQ(int(KmCountSetBits(srf, 64)), surface) << bx << by << bz;
          EXPECT_EQ(f.cache->mOccupancy.State(i),
                    voxels == 0 ? BtTable::kEmpty : voxels == 512 ? BtTable::kFull : BtTable::kPartial);
        }
  }
}

TEST(EffectCacheLoad, CoarseSkipEmptiesUnderAClearCoarseVoxel)
{
  Fixture f;
  f.Fill(KmBoxIMake(0, 0, 0, 4, 4, 4), 0);
  // No LOD rebuild: LOD 3 holds nothing over the data of LOD 0.
  for (bool skip : {false, true}) {
    ASSERT_EQ(f.Begin(), 0);
    EffectLoadFilter filter;
    filter.coarseSkip = skip;
    f.cache->LoadMask(true, false, filter);
    // One LOD 3 voxel covers 8 voxels a side, just one BT. With the skip on, a clear coarse voxel
    // hides the 64 voxels below it, so LODs must be up to date before coarseSkip is used.
    EXPECT_EQ(f.cache->mOccupancy.State(0), skip ? BtTable::kEmpty : BtTable::kPartial);
  }
  f.RebuildLods();
  ASSERT_EQ(f.Begin(), 0);
  EffectLoadFilter filter;
  filter.coarseSkip = true;
  f.cache->LoadMask(true, false, filter);
  EXPECT_EQ(f.cache->mOccupancy.State(0), BtTable::kPartial) << "the coarse voxel is set once the LODs are built";
  EXPECT_EQ(f.cache->mOccupancy.State(1), BtTable::kEmpty);
}

TEST(EffectCacheLoad, ColourGroupsAndBeginForgets)
{
  Fixture f;
  f.Fill(KmBoxIMake(0, 0, 0, 8, 8, 8), 0);
  ASSERT_EQ(f.Begin(), 0);
  f.cache->LoadMask(true, true, {});
  f.cache->LoadColorGroup(TVector3<int>(0, 0, 0), nullptr, false);
  const uint8_t* g = f.cache->Resolve(f.cache->mColour.handle[0]);
  ASSERT_TRUE(g);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(g[k], 0) << "neither layer: sixteen zero colours";

  // C4 block 1 of the BT holds the group at x 4..7; C32 overrides one voxel.
  ke::database::BtHandle h;
  f.C4()->GetBtForWrite(h, {0, 0, 0});
  // End colour A is red, B is green, and all index bits are set, so each element picks B.
  const uint64_t block = 0x001Fu | uint64_t(0x07E0) << 16 | uint64_t(0xFFFFFFFF) << 32;
  std::memcpy(h.GetMaskForWrite() + 8, &block, 8);
  KmWriteVoxel32(*f.C32(), TVector3<int>(5, 1, 0), 12345);
  uint8_t surface[64];
  std::memset(surface, 0xFF, 64);
  const uint32_t interior = ke::database::MortonIndex(6, 1, 1);
  // Clears one voxel of the group from the surface mask. It has a C4 colour, yet must load as 0.
  surface[interior >> 3] &= uint8_t(~(1u << (interior & 7)));
  // Any voxel of the group may name it: x 6 selects the group at x 4..7.
  f.cache->LoadColorGroup(TVector3<int>(6, 0, 0), surface, false);
  const int group = EffectCache<64>::ColourGroupOf(6, 0, 0);
  const auto* colours = reinterpret_cast<const uint32_t*>(f.cache->Resolve(f.cache->mColour.handle[group]));
  ASSERT_TRUE(colours);
  EXPECT_EQ(colours[EffectCache<64>::ColourElementOf(4, 0, 0)], 2047u << 11) << "palette index 3: colour B";
  EXPECT_EQ(colours[EffectCache<64>::ColourElementOf(5, 1, 0)], 12345u);
  EXPECT_EQ(colours[EffectCache<64>::ColourElementOf(6, 1, 1)], 0u) << "not a surface voxel";

  ASSERT_EQ(f.Begin(), 0);
  EXPECT_EQ(f.cache->mColour.State(group), 0);
  EXPECT_EQ(f.cache->mOccupancy.State(0), 0);
  // The old zero handle now lies past the restarted counter, so it no longer resolves.
  EXPECT_EQ(f.cache->Resolve(f.cache->mZeroHandle), nullptr) << "the arena starts again";
  EffectCacheCell tooBig;
  // 72 voxels is one BT more than the 64 a cell can hold.
  tooBig.load = KmBoxIMake(0, 0, 0, 72, 8, 8);
  EXPECT_EQ(f.cache->Begin(*f.c.head, 0, tooBig), -1);
  tooBig.load = KmBoxIMake(1, 0, 0, 9, 8, 8);
  EXPECT_EQ(f.cache->Begin(*f.c.head, 0, tooBig), -1) << "not BT-aligned";
}
