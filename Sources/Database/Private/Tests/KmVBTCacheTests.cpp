#include "KmVBTCache.h"
#include "LayerManager.h"
#include "SurfaceStats.h"
#include "VoxelAccess.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ke::database;

namespace {

struct CacheFixture : ::testing::Test
{
  std::unique_ptr<LayerManager> m = LayerManager::CreateInMemory(13);
  ILayer* layer = nullptr;
  int32_t id = -1;

  void SetUp() override
  {
    id = int32_t(m->AddLayer());
    layer = m->GetLayer(id);
    layer->AddLod(3, 0);
    layer->AddNextLod();
  }
  void Fill(uint32_t lod, BtKey k, uint8_t v)
  {
    BtHandle h;
    layer->GetBtForWrite(h, lod, k);
    std::memset(h.GetMaskForWrite(), v, 64);
  }
};

} // namespace

TEST_F(CacheFixture, ParentOctantsAreUpSampled)
{
  // Parent BT (0,0,0) of LOD 1: octant 0 holds one voxel, octant 1 is full, octant 2 empty.
  {
    BtHandle h;
    layer->GetBtForWrite(h, 1, {0, 0, 0});
    uint8_t* m1 = h.GetMaskForWrite();
    m1[0] = 0x01;
    std::memset(m1 + 8, 0xFF, 8);
  }
  _KmVBTCache<4> cache;
  ASSERT_EQ(cache.Bind(layer, 0, true), 0);
  struct Case
  {
    BtKey rel;
    uint64_t firstWord;
    uint8_t full, empty, present;
  };
  const Case cases[] = {
    {{0, 0, 0}, 0xFF, 0, 0, 1},
    {{1, 0, 0}, ~0ull, 1, 0, 1},
    {{0, 1, 0}, 0, 0, 1, 1},
    {{2, 0, 0}, 0, 0, 1, 0}, // parent (1,0,0) absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel.x * 10 + c.rel.y);
    const int i = _KmVBTCache<4>::IndexOf(c.rel.x, c.rel.y, c.rel.z);
    auto* e = cache.LoadEntry(c.rel, i);
    uint64_t w0;
    std::memcpy(&w0, e->mask, 8);
    EXPECT_EQ(w0, c.firstWord);
    EXPECT_EQ(e->full, c.full);
    EXPECT_EQ(e->empty, c.empty);
    EXPECT_EQ(e->present, c.present);
    EXPECT_EQ((e->word & _KmVBTCache<4>::kDerived) != 0, c.present == 1);
    if (c.firstWord == 0xFF) {
      for (int b = 8; b < 64; ++b) EXPECT_EQ(e->mask[b], 0);
    }
  }
  EXPECT_EQ(cache.mDerivedCount, 2u);
}

TEST_F(CacheFixture, FloorWriteBackAndShift)
{
  _KmVBTCache<6> cache;
  cache.Bind(layer, 0, false);
  cache.SetFloor(0); // BTs with y < 0 read as full
  auto* below = cache.GetEntry({3, -1, 3});
  EXPECT_EQ(below->full, 1);
  EXPECT_EQ(cache.mBelowFloor, 1u);
  cache.Flush();
  EXPECT_EQ(layer->GetBtCount(0), 0u); // not written back unless marked

  // A marked entry goes back to the layer on flush.
  auto* e = cache.GetEntry({3, -1, 3});
  e->mask[5] = 0x0F;
  cache.MarkModified(_KmVBTCache<6>::IndexOf(3, -1, 3));
  cache.Flush();
  EXPECT_EQ(layer->GetBtCount(0), 1u);
  EXPECT_FALSE(cache.IsValid(_KmVBTCache<6>::IndexOf(3, -1, 3)));
  ReadBtHandle r;
  layer->GetBt(r, 0, {3, -1, 3});
  ASSERT_TRUE(r.Exists());
  EXPECT_EQ(r.GetMask()[5], 0x0F);
  EXPECT_EQ(r.GetMask()[6], 0xFF);

  // A shift by 5 keeps the overlap: relative x = 4 moves to x = -1; a shift by 6 flushes.
  cache.SetFloor(int32_t(0x80000000));
  Fill(0, {10, 0, 0}, 0x11);
  cache.SetOrigin({6, 0, 0}, false);
  auto* at4 = cache.GetEntry({10, 0, 0});
  EXPECT_EQ(at4->mask[0], 0x11);
  cache.SetOrigin({11, 0, 0}, true);
  EXPECT_EQ(cache.mMoved, 1u);
  const int moved = _KmVBTCache<6>::IndexOf(-1, 0, 0);
  EXPECT_TRUE(cache.IsValid(moved));
  EXPECT_EQ(cache.EntryAt(moved).mask[0], 0x11);
  cache.SetOrigin({17, 0, 0}, true);
  EXPECT_FALSE(cache.IsValid(_KmVBTCache<6>::IndexOf(-1, 0, 0)));
  EXPECT_EQ(cache.mMoved, 1u);
}

TEST_F(CacheFixture, SurfaceMasks)
{
  _KmVBTCache<4> cache;
  cache.Bind(layer, 0, false);
  // A lone voxel is on the surface.
  VoxelWriter::SetVoxel(*layer->GetLod(0), 3, 3, 3);
  uint8_t out[64];
  EXPECT_TRUE(cache.GetSurfaceMask({0, 0, 0}, out));
  EXPECT_EQ(KmCountSetBits(out, 64), 1u);

  // A full BT among six full BTs has none; one missing neighbour opens a face of 64 voxels.
  cache.Flush();
  const BtKey c{1, 1, 1};
  Fill(0, c, 0xFF);
  const BtKey faces[6] = {{0, 1, 1}, {2, 1, 1}, {1, 0, 1}, {1, 2, 1}, {1, 1, 0}, {1, 1, 2}};
  for (const BtKey& f : faces) Fill(0, f, 0xFF);
  cache.SetOrigin({0, 0, 0}, false);
  EXPECT_FALSE(cache.GetSurfaceMask({1, 1, 1}, out));
  {
    BtHandle h;
    layer->GetBtForWrite(h, 0, {2, 1, 1});
    h.Erase();
  }
  cache.Flush();
  EXPECT_TRUE(cache.GetSurfaceMask({1, 1, 1}, out));
  EXPECT_EQ(KmCountSetBits(out, 64), 64u);
}

// Against the definition, voxel by voxel: a set voxel with a face neighbour
// unset (or in an absent BT) is on the surface. Random sparse, dense, full and
// absent BTs round a centre BT, so every face takes each kind.
TEST_F(CacheFixture, SurfaceMasksMatchTheVoxelDefinition)
{
  const LayerLod& lod = *layer->GetLod(0);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  _KmVBTCache<4> cache;
  cache.Bind(layer, 0, false);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    layer->ClearLod(0);
    cache.Flush();
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
          const uint32_t kind = next() >> 29;
          if (kind == 0) continue; // absent
          BtHandle h;
          layer->GetBtForWrite(h, 0, {x, y, z});
          uint8_t* m = h.GetMaskForWrite();
          for (int b = 0; b < 64; ++b) {
            const uint32_t r = next();
            m[b] = kind == 1 ? 0xFF : kind == 2 ? 0 : uint8_t(kind < 5 ? r >> 24 & r >> 16 : r >> 24 | r >> 16);
          }
        }
    uint8_t out[64];
    const bool any = cache.GetSurfaceMask({1, 1, 1}, out);
    bool expectAny = false;
    for (int z = 8; z < 16; ++z)
      for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) {
          const bool set = VoxelReader::IsVoxelSet(lod, x, y, z);
          const bool open = !VoxelReader::IsVoxelSet(lod, x - 1, y, z) || !VoxelReader::IsVoxelSet(lod, x + 1, y, z) ||
                            !VoxelReader::IsVoxelSet(lod, x, y - 1, z) || !VoxelReader::IsVoxelSet(lod, x, y + 1, z) ||
                            !VoxelReader::IsVoxelSet(lod, x, y, z - 1) || !VoxelReader::IsVoxelSet(lod, x, y, z + 1);
          const uint32_t i = MortonIndex(uint32_t(x - 8), uint32_t(y - 8), uint32_t(z - 8));
          ASSERT_EQ((out[i >> 3] >> (i & 7)) & 1, set && open ? 1 : 0) << x << "," << y << "," << z;
          expectAny = expectAny || (set && open);
        }
    EXPECT_EQ(any, expectAny);
  }
}

TEST_F(CacheFixture, SurfaceStatistics)
{
  EXPECT_EQ(_VmVolumeSurfaceUtil::_SurfStats(m.get(), 99, nullptr, 0, 5, false, false).btsVisited, 0u);
  // A solid 3x3x3 block of full BTs: only the centre BT has no surface voxel.
  for (int32_t x = 0; x < 3; ++x)
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t z = 0; z < 3; ++z) Fill(0, {x, y, z}, 0xFF);
  const auto r = _VmVolumeSurfaceUtil::_SurfStats(m.get(), uint32_t(id), nullptr, 0, 9, false, false);
  EXPECT_EQ(r.btsVisited, 27u);
  EXPECT_EQ(r.voxels, 27u * 512);
  EXPECT_EQ(r.surfaceBts, 26u);
  EXPECT_EQ(r.surfaceVoxels, 24u * 24 * 24 - 22u * 22 * 22);
  const auto none = _VmVolumeSurfaceUtil::_SurfStats(m.get(), uint32_t(id), nullptr, 5, 9, false, false);
  EXPECT_EQ(none.btsVisited, 0u);

  const uint8_t seven[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x80};
  EXPECT_EQ(KmCountSetBits(seven, 7), 36u);
}
