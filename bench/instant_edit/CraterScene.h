// Scenes and the crater driver shared by the instant-edit benchmarks: a voxel
// scene loaded from a ".km" file into an in-memory database, the crater run
// through layout, caches and flush as the game core's explosion runs it, and
// a snapshot of the voxels around the crater that both sides are compared on.
#pragma once

#include "game_core/Effects/KmEffectCache.h"

#include "Core/Thread/ThreadPool.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace iebench {

struct World
{
  std::unique_ptr<ke::database::LayerManager> manager;
  std::unique_ptr<_KmVPlotterHead> head;
  Box3<int> content{true};
};

// Throws std::runtime_error when the file cannot be read or has no occupancy.
std::unique_ptr<World> LoadWorld(const std::string& path);
std::string SampleTerrainPath();
uint64_t VoxelCount(const World& w);
// The keys and bytes of the occupancy and "rend/color32" BTs of LOD 0 in a box.
uint64_t ContentHash(const World& w, const Box3<int>& box);
// Keeps a benchmark's best seconds per iteration for the ratios printed at exit.
void Record(const std::string& name, double seconds);
// A 512-voxel-a-side rolling terrain at LOD 0, written once to a temporary
// ".km" file (removed at exit); returns its path.
const std::string& GeneratedTerrainPath();

// The crater: inner sphere removed, the ring up to the outer one painted.
struct Crater
{
  float inner[4] = {};
  float outer[4] = {};
  EffectShape shape{64, 8.0f, -2};
  EffectParams params;

  // Centred on the top voxel of the content's middle column.
  Crater(const World& w, float radius, float outerScale);
  Box3<int> Region() const;
};

// The 512 caches of the game core's driver, made once.
struct CachePool
{
  std::vector<std::unique_ptr<EffectCache<64>>> caches;
  std::vector<ModifAABBSet> records;
  CachePool();
};

struct CraterRun
{
  ModifAABBSet merged;
  int32_t cells = 0;
  int64_t cellNs = 0;  // layout, Begin, LoadMask, removal and paint of every cell
  int64_t flushNs = 0; // the flush of every cache
};

// Counts heap allocations made on threads that have counting switched on.
void CountAllocationsOnThisThread(bool on);
uint64_t CountedAllocations();
void ResetCountedAllocations();

// Removal then paint in every cell on the pool, then the flush on this
// thread; the refresh is left to the caller. With countCells, allocations
// inside the cells' work (not the pool's) are counted.
CraterRun RunCrater(World& w, const Crater& c, CachePool& pool, ke::ThreadPool& workers, bool countCells = false);
void Refresh(World& w, CachePool& pool, const ModifAABBSet& merged);

// Occupancy and colour words of the voxels of a box (LOD 0, x fastest), and
// which of them were surface voxels.
struct Snapshot
{
  Box3<int> box{true};
  int32_t voxel = 1; // world units per voxel
  std::vector<uint8_t> set;
  std::vector<uint32_t> colour;
  size_t Index(int32_t x, int32_t y, int32_t z) const;
  bool IsSet(int32_t x, int32_t y, int32_t z) const; // false outside the box
  bool IsSurface(int32_t x, int32_t y, int32_t z) const;
};
Snapshot TakeSnapshot(const World& w, const Box3<int>& box);

// Empty when equal: occupancy everywhere, colours at voxels that remain and
// were surface voxels before (inside the box's border; the flush keeps colours
// at surface voxels only). Counts the voxels whose colour changed.
std::string Compare(const Snapshot& before, const Snapshot& ours, const Snapshot& theirs, uint64_t& recoloured);

} // namespace iebench
