/*
 * Walks a layer's BTs LOD by LOD and counts their set voxels and those on a surface. The iterator
 * gives each BT's position and mask, while a cache window that follows the walk gives the surface
 * mask. Bits are counted through a byte table built at compile time.
 */
#include "SurfaceStats.h"

#include "KmVBTCache.h"
#include "LayerManager.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Adds the lowest bit and recurses on the rest: 5 (binary 101) gives 1 + 0 + 1 = 2.
constexpr uint8_t MakeBitCount(int v) { return v ? uint8_t((v & 1) + MakeBitCount(v >> 1)) : 0; }

struct BitCounts
{
  uint8_t v[256];
  constexpr BitCounts() : v()
  {
    for (int i = 0; i < 256; ++i) v[i] = MakeBitCount(i);
  }
};
constexpr BitCounts kBitCounts;

const char* Thousands(uint64_t v) { return TmpStrUInt64(v, 0, '0', ','); }

} // namespace

uint64_t KmCountSetBits(const uint8_t* bytes, uint32_t count)
{
  uint64_t n = 0;
  uint32_t i = 0;
  // Steps of four, then two, then one, so any count works: 7 bytes take one step of each.
  for (; i + 4 <= count; i += 4)
    n += kBitCounts.v[bytes[i]] + kBitCounts.v[bytes[i + 1]] + kBitCounts.v[bytes[i + 2]] + kBitCounts.v[bytes[i + 3]];
  for (; i + 2 <= count; i += 2) n += kBitCounts.v[bytes[i]] + kBitCounts.v[bytes[i + 1]];
  for (; i < count; ++i) n += kBitCounts.v[bytes[i]];
  return n;
}

namespace _VmVolumeSurfaceUtil {

SurfStatsResult _SurfStats(ke::database::ILayerManager* manager, uint32_t layerId, const Box3<int>* box,
                           int32_t firstLod, int32_t lastLod, bool consultCoarserLod, bool verbose)
{
  using namespace ke::database;
  std::unique_ptr<TLogBlock> block;
  if (verbose) block = std::make_unique<TLogBlock>(gLog, 1, "_VmVolumeSurfaceUtil::_SurfStats: Counting surface vx..");
  SurfStatsResult r{0, 0, 0, 0};
  ILayer* layer = manager ? manager->GetLayerSafe(int32_t(layerId)) : nullptr;
  // A null manager, an unknown layer or a negative first LOD gives all zeros, as does a range that
  // starts past the last LOD.
  if (!layer || firstLod < 0) return r;
  const int32_t last = std::min<int32_t>(lastLod, int32_t(layer->GetLodCount()) - 1);
  // One window on the heap: 216 entries are too many for a worker's stack.
  auto cache = std::make_unique<_KmVBTCache<6>>();
  for (int32_t i = firstLod; i <= last; ++i) {
    LayerLod* next = layer->GetLod(uint32_t(i) + 1);
    // The coarser LOD is consulted only if it exists and holds BTs, so the coarsest LOD runs
    // without a parent.
    const bool withParent = consultCoarserLod && next && next->GetBtCount() > 0;
    cache->Bind(layer, uint32_t(i), withParent);
    cache->Flush();
    ReadBtIterator it;
    if (box) layer->ReadBtIteratorAabb(it, uint32_t(i), box, false);
    else layer->ReadBtIterator(it, uint32_t(i), false);
    // The origin left from an earlier LOD means nothing here, so the first BT of each LOD flushes
    // instead of shifting.
    bool centred = false;
    for (; it.IsValid(); it.Next()) {
      if (!it.Exists()) continue;
      ++r.btsVisited;
      if (verbose && (r.btsVisited & 0xFFFFF) == 0)
        gLog << "processing vbt #" << Thousands(r.btsVisited) << ", found " << Thousands(r.surfaceVoxels)
             << " surface voxels    ";
      const BtKey p = it.GetBtPosition();
      const BtKey o = cache->GetOrigin();
      // Largest distance along one axis. The window is 6 BTs wide, so a move of 5 still leaves one
      // slice of overlap worth keeping, while a move of 6 leaves none.
      const int far = std::max({std::abs(p.x - o.x), std::abs(p.y - o.y), std::abs(p.z - o.z)});
      if (!centred || far >= 6) {
        cache->Flush();
        cache->SetOrigin(p, false);
        centred = true;
      } else {
        cache->SetOrigin(p, true);
      }
      r.voxels += KmCountSetBits(it.GetMask(), 64);
      uint8_t surface[64];
      // The position is relative to the origin, which was just set to this BT.
      if (cache->GetSurfaceMask({0, 0, 0}, surface)) {
        ++r.surfaceBts;
        r.surfaceVoxels += KmCountSetBits(surface, 64);
      }
    }
    cache->Reset();
  }
  if (verbose)
    gLog << "found " << Thousands(r.btsVisited) << " volume BTs (w/ " << Thousands(r.voxels)
         << " vx total) out of which " << Thousands(r.surfaceBts) << " BTs were on the surface; these contain "
         << Thousands(r.surfaceVoxels) << " surface vx.\n";
  return r;
}

} // namespace _VmVolumeSurfaceUtil
