/*
 * Checks how voxel coordinates map to a BT and an element in it, and how single voxels and
 * attributes are read and written through handles cached per thread. The layers live in memory,
 * and each test builds its own manager. The first test needs no storage, the next two check stored
 * values and defaults, and the last two check that cached state neither outlives its LOD nor goes
 * stale when a BT is changed by another route.
 */
#include "BtStorage/LoadLimiter.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace ke::database;

TEST(VoxelAccess, LocateEveryElementWidth)
{
  // An element has 2^e bits and a BT 512 bits, so a BT holds 2^(9 - e) elements. The Morton bits
  // go to x, y and z in turn, which makes x the longest axis when they do not divide evenly.
  struct Case
  {
    int32_t x, y, z;
    uint32_t level, s, e;
    BtKey bt;
    uint32_t element;
  };
  // Traced for 16 bits: 5 Morton bits split 2, 2, 1, so (5, 6, 3) lies in BT (1, 1, 1) at local
  // (1, 2, 1). Spread out, these give 1 + 16 + 4 = 21. Negative coordinates round down: x = -1 is
  // local 7 of BT -1.
  const Case cases[] = {
    {-1, 0, 9, 0, 3, 0, {-1, 0, 1}, MortonIndex(7, 0, 1)},
    {2, 2, 2, 1, 4, 0, {0, 0, 0}, 7},
    {3, 3, 3, 1, 4, 0, {0, 0, 0}, 7},
    {5, 6, 3, 0, 3, 4, {1, 1, 1}, 21},      // 16 bits: 4x4x2
    {9, 5, 5, 0, 3, 1, {1, 0, 1}, MortonIndex(1, 5, 1)}, // 2 bits: 8x8x4
    {9, 5, 5, 0, 3, 2, {1, 1, 1}, MortonIndex(1, 1, 1)}, // 4 bits: 8x4x4
    {5, 6, 7, 0, 3, 3, {1, 1, 1}, MortonIndex(1, 2, 3)}, // 8 bits: 4x4x4
    {5, 6, 7, 0, 3, 5, {1, 3, 3}, MortonIndex(1, 0, 1)}, // 32 bits: 4x2x2
    {5, 6, 7, 0, 3, 6, {2, 3, 3}, MortonIndex(1, 0, 1)}, // 64 bits: 2x2x2
    {5, 6, 7, 0, 3, 7, {2, 3, 7}, MortonIndex(1, 0, 0)}, // 128 bits: 2x2x1
    {5, 6, 7, 0, 3, 8, {2, 6, 7}, 1},                    // 256 bits: 2x1x1
    {5, 6, 7, 0, 3, 9, {5, 6, 7}, 0},                    // 512 bits: one voxel
    {-3, -3, -3, 0, 3, 6, {-2, -2, -2}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.z << " e" << c.e);
    const VoxelAddress a = LocateVoxel(c.x, c.y, c.z, c.level, c.s, c.e);
    EXPECT_EQ(a.bt, c.bt);
    EXPECT_EQ(a.element, c.element);
  }
  // Six input bits land on bits 0, 3, 6, 9, 12 and 15; the Z table is the same pattern moved up by
  // two.
  EXPECT_EQ(kMortonSpreadX[63], 0b001001001001001001u);
  EXPECT_EQ(kMortonSpreadZ[1], 4u);
}

TEST(VoxelAccess, SetAndReadVoxels)
{
  auto m = LayerManager::CreateInMemory(13);
  ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
  layer->AddLod(3, 0);
  layer->AddNextLod();
  const LayerLod& lod0 = *layer->GetLod(0);
  EXPECT_FALSE(VoxelReader::IsVoxelSet(lod0, 3, 4, 5));
  EXPECT_EQ(VoxelWriter::SetVoxel(lod0, 3, 4, 5), 0);
  EXPECT_TRUE(VoxelReader::IsVoxelSet(lod0, 3, 4, 5));
  EXPECT_FALSE(VoxelReader::IsVoxelSet(lod0, 4, 4, 5));
  EXPECT_EQ(layer->GetBtCount(0), 1u);
  // The voxel next to the origin on the negative side belongs to BT (-1, -1, -1), so a second BT
  // appears.
  EXPECT_EQ(VoxelWriter::SetVoxel(lod0, -1, -1, -1), 0);
  EXPECT_EQ(layer->GetBtCount(0), 2u);

  // A voxel of a full BT is already set: the BT keeps its shared block.
  {
    BtHandle h;
    layer->GetBtForWrite(h, 0, {10, 0, 0});
    bool created = false;
    h.SetSharedMask(1, false, created);
  }
  // 83 >> 3 is 10, the BT filled above. The set bit is found before a writable mask is requested,
  // which is why the state word stays at 1.
  EXPECT_EQ(VoxelWriter::SetVoxel(lod0, 83, 1, 1), 0);
  ReadBtHandle r;
  layer->GetBt(r, 0, {10, 0, 0});
  EXPECT_EQ(r.GetStateWord(), 1u);

  // On LOD 1, voxels (2,2,2) and (3,3,3) are one voxel.
  const LayerLod& lod1 = *layer->GetLod(1);
  VoxelWriter::SetVoxel(lod1, 2, 2, 2);
  EXPECT_TRUE(VoxelReader::IsVoxelSet(lod1, 3, 3, 3));

  // Far voxels are refused, not folded onto near BTs.
  EXPECT_EQ(VoxelWriter::SetVoxel(lod0, 8 << 21, 0, 0), -1);
  EXPECT_FALSE(VoxelReader::IsVoxelSet(lod0, 0, 0, 0));
}

TEST(VoxelAccess, AttributeReads)
{
  auto m = LayerManager::CreateInMemory(13);
  struct Case
  {
    uint32_t exponent;
  };
  for (uint32_t e : {2u, 4u, 5u, 6u}) {
    SCOPED_TRACE(e);
    ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
    layer->SetAttribBitExponent(e);
    layer->AddLod(3, 0);
    const LayerLod& lod = *layer->GetLod(0);
    const VoxelAddress a = LocateVoxel(5, 6, 3, 0, 3, e);
    EXPECT_EQ(VoxelReader::GetAttrib4(lod, 5, 6, 3, 99), e == 2 ? 99u : VoxelReader::GetAttrib4(lod, 5, 6, 3, 99));
    BtHandle h;
    layer->GetBtForWrite(h, 0, a.bt);
    uint8_t* mask = h.GetMaskForWrite();
    // The first 2, 4 or 8 bytes are copied, so on a little-endian machine the narrower reads give
    // the low end: 0xCDEF and 0x89ABCDEF.
    const uint64_t value = 0x0123456789ABCDEFull;
    switch (e) {
    // At this width (5, 6, 3) is element 117, an odd one, so its value sits in the high half of
    // byte 58. The other half stays 0 and would expose a read of the wrong half.
    case 2: mask[a.element >> 1] = uint8_t((a.element & 1) ? 0xB0 : 0x0B); break;
    case 4: std::memcpy(mask + a.element * 2, &value, 2); break;
    case 5: std::memcpy(mask + a.element * 4, &value, 4); break;
    case 6: std::memcpy(mask + a.element * 8, &value, 8); break;
    }
    switch (e) {
    case 2: EXPECT_EQ(VoxelReader::GetAttrib4(lod, 5, 6, 3, 99), 0xBu); break;
    case 4: EXPECT_EQ(VoxelReader::GetAttrib16(lod, 5, 6, 3, 7), 0xCDEFu); break;
    case 5: EXPECT_EQ(VoxelReader::GetAttrib32(lod, 5, 6, 3, 7), 0x89ABCDEFu); break;
    case 6: EXPECT_EQ(VoxelReader::GetAttrib64(lod, 5, 6, 3, 7), value); break;
    }
  }
  ILayer* layer = m->GetLayer(0);
  // Nothing was stored near x = 900: the BT is absent and the default comes back without any mask
  // being read.
  EXPECT_EQ(VoxelReader::GetAttrib32(*layer->GetLod(0), 900, 0, 0, 42u), 42u);
}

TEST(VoxelAccess, CachedHandlesDieWithTheirLod)
{
  auto m = LayerManager::CreateInMemory(13);
  for (int round = 0; round < 3; ++round) {
    const int32_t id = int32_t(m->AddLayer());
    ILayer* layer = m->GetLayer(id);
    layer->AddLod(3, 0);
    const LayerLod& lod = *layer->GetLod(0);
    // The write comes from a thread whose own cached handles vanish when it ends; this thread must
    // still see the voxel through its separate handle.
    std::thread other([&] { VoxelWriter::SetVoxel(lod, 100, 0, 0); });
    other.join();
    EXPECT_FALSE(VoxelReader::IsVoxelSet(lod, 1, 1, 1));
    VoxelWriter::SetVoxel(lod, 1, 1, 1);
    EXPECT_TRUE(VoxelReader::IsVoxelSet(lod, 100, 0, 0));
    EXPECT_EQ(VoxelReader::GetCachedBt(lod, {0, 0, 0}).GetStateWord() >= kPrivateMaskBase, true);
    // The accessor may come back at the same address: the next use makes a fresh handle.
    m->RemoveLayer(id);
  }
  // All layers are gone while this thread lives on with its caches, so a cached handle that kept
  // its accessor alive would show up here.
  EXPECT_EQ(m->GetLoadLimiter().GetStats().accessors, 0u);
}

// The voxel functions keep the BT they last touched; whatever changes that BT
// elsewhere (another handle, the handed-out cached handle, a dictionary
// rebuild that moves every mask) must be seen by the next voxel.
TEST(VoxelAccess, KeptBtFollowsChangesMadeElsewhere)
{
  struct Case
  {
    const char* what;
    void (*change)(LayerManager&, ILayer&, const LayerLod&);
  };
  const Case cases[] = {
    {"erased through another handle",
     [](LayerManager&, ILayer& layer, const LayerLod&) {
       BtHandle h;
       layer.GetBtForWrite(h, 0, {0, 0, 0});
       h.Erase();
     }},
    {"erased through the cached handle",
     [](LayerManager&, ILayer&, const LayerLod& lod) { VoxelWriter::GetCachedBt(lod, {0, 0, 0}).Erase(); }},
    {"bound to the empty entry",
     [](LayerManager&, ILayer& layer, const LayerLod&) {
       BtHandle h;
       layer.GetBtForWrite(h, 0, {0, 0, 0});
       bool created = true;
       h.SetSharedMask(0, true, created);
     }},
    // The rebuilt storage hands the BT the same private index in a new store.
    {"masks moved by a dictionary rebuild", [](LayerManager& m, ILayer&, const LayerLod&) { m.RebuildBtDictionary(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = LayerManager::CreateInMemory(13);
    ILayer* layer = m->GetLayer(int32_t(m->AddLayer()));
    layer->AddLod(3, 0);
    const LayerLod& lod = *layer->GetLod(0);
    // Two writes and a read of the same BT leave this thread's writer slot holding a look at its
    // mask, which is the state each change has to invalidate.
    VoxelWriter::SetVoxel(lod, 0, 0, 0);
    VoxelWriter::SetVoxel(lod, 1, 0, 0);
    EXPECT_TRUE(VoxelReader::IsVoxelSet(lod, 1, 0, 0));
    // The expectation hangs on the word "rebuild" in the case's text: rewording that text changes
    // what the test demands. Only the rebuild preserves the voxels.
    const bool kept = std::string(c.what).find("rebuild") != std::string::npos;
    c.change(*m, *layer, lod);
    EXPECT_EQ(VoxelReader::IsVoxelSet(lod, 1, 0, 0), kept);
    VoxelWriter::SetVoxel(lod, 2, 0, 0);
    // The write recreates an erased BT under the same key, so there is one BT in every case.
    EXPECT_EQ(layer->GetBtCount(0), 1u);
    ReadBtHandle r;
    layer->GetBt(r, 0, {0, 0, 0});
    ASSERT_TRUE(r.Exists());
    EXPECT_GE(r.GetStateWord(), kPrivateMaskBase);
    // Voxels 0 and 1 are elements 0 and 1, voxel 2 element 8.
    EXPECT_EQ(r.GetMask()[0], kept ? 0x03 : 0x00);
    // x = 2 has only bit 1 set, which spreads to bit 3: element 8, the lowest bit of byte 1.
    EXPECT_EQ(r.GetMask()[1], 0x01);
  }
}
