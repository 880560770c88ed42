// The instant-edit cache tests' fixture: an in-memory collection with
// occupancy (4 LODs) and the two colour layers at LOD 0, and one cache.
#pragma once

#include "game_core/Effects/KmEffectCache.h"

#include "game_volume/KmBoxI.h"
#include "game_volume/Tests/TestSupport.h"

#include <memory>

namespace ectest {

using gvtest::Collection;

inline constexpr uint32_t kWhite = 2047u | 2047u << 11 | 1023u << 22;

// A collection with occupancy (4 LODs) and the two colour layers at LOD 0.
struct Fixture
{
  Collection c{4};
  std::unique_ptr<EffectCache<64>> cache = std::make_unique<EffectCache<64>>();

  Fixture()
  {
    EXPECT_EQ(c.Bind(6, 15), 0);
    EXPECT_EQ(c.Bind(3, 12), 0);
  }
  ke::database::ILayer* Volume() const { return c.Layer(0); }
  const ke::database::LayerLod* C32() const { return c.head->GetLodRecord(0).slots[6].lod; }
  const ke::database::LayerLod* C4() const { return c.head->GetLodRecord(0).slots[3].lod; }
  void Fill(const Box3<int>& b, uint32_t colour)
  {
    gvtest::FillBox(Volume(), 0, b);
    if (colour)
      for (int z = b.min.z; z < b.max.z; ++z)
        for (int y = b.min.y; y < b.max.y; ++y)
          for (int x = b.min.x; x < b.max.x; ++x) KmWriteVoxel32(*C32(), TVector3<int>(x, y, z), colour);
  }
  void RebuildLods()
  {
    c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 3, true, nullptr, false, 0);
  }
  int32_t Begin(const Box3<int>& load = KmBoxIMake(0, 0, 0, 64, 64, 64))
  {
    EffectCacheCell cell;
    cell.load = cell.effect = cell.requested = load;
    return cache->Begin(*c.head, 0, cell);
  }
};

inline bool Set(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }

inline Box3<int> Cube(int x, int y, int z, int s) { return KmBoxIMake(x, y, z, x + s, y + s, z + s); }


} // namespace ectest
