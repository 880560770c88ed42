// The ray query and matter edit fixture: a project core whose collection 0 is
// generated (a slab and a sphere, voxel edge 8, two LODs, colour and normal
// layers), and optionally an atlas collection 1 with one element bound to a
// legacy object.
#pragma once

#include "game_core/Edit/KmDemoInteract.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace mtest {

using ke::database::LayerLod;

inline constexpr int kEdge = 8;

inline TVector3<int> V(int x, int y, int z) { return {x, y, z}; }

struct Head
{
  std::unique_ptr<ke::database::LayerManager> manager = ke::database::LayerManager::CreateInMemory(13);
  _KmVPlotterHead* head = nullptr;
};

// A head over its own manager: occupancy at levels 3 and 4, with the colour
// and normal layers; the head is handed to the core, which deletes it.
inline _KmVPlotterHead* MakeHead(ke::database::LayerManager& m, int32_t index, const char* name, bool colours = true,
                                 uint32_t lods = 2)
{
  auto* h = new _KmVPlotterHead(index);
  h->Init(uint32_t(index), nullptr, &m, name);
  const int32_t id = h->CreateLayer((std::string(name) + "/volume").c_str(), 3, lods, 1, 4, 1);
  h->mSlots[0] = id;
  if (colours) {
    h->PrepareLayer(_KmVPlotterHead::kSlotColor32, "surface0/rend/color32", 0, 0, 15, 4, 1, -1);
    h->PrepareLayer(_KmVPlotterHead::kSlotColor32Bck, "surface0/rend/color32bck", 0, 0, 15, 4, 1, -1);
    h->PrepareLayer(_KmVPlotterHead::kSlotN16, "surface0/rend/n16", 0, 0, 22, 4, 1, -1);
  }
  for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) h->FillLodRecord(j);
  return h;
}

inline const LayerLod& Vol(const _KmVPlotterHead& h, int lod = 0)
{
  return *h.GetLodRecord(lod).slots[_KmVPlotterHead::kSlotVolume].lod;
}

inline void Fill(const _KmVPlotterHead& h, const Box3<int>& b)
{
  for (int z = b.min.z; z < b.max.z; z += kEdge)
    for (int y = b.min.y; y < b.max.y; y += kEdge)
      for (int x = b.min.x; x < b.max.x; x += kEdge) ke::database::VoxelWriter::SetVoxel(Vol(h), x, y, z);
}

inline void FillSphere(const _KmVPlotterHead& h, int cx, int cy, int cz, int r)
{
  for (int z = cz - r; z < cz + r; z += kEdge)
    for (int y = cy - r; y < cy + r; y += kEdge)
      for (int x = cx - r; x < cx + r; x += kEdge) {
        const double dx = x + 4 - cx, dy = y + 4 - cy, dz = z + 4 - cz;
        if (dx * dx + dy * dy + dz * dz <= double(r) * r) ke::database::VoxelWriter::SetVoxel(Vol(h), x, y, z);
      }
}

inline bool IsSet(const _KmVPlotterHead& h, const TVector3<int>& p)
{
  return ke::database::VoxelReader::IsVoxelSet(Vol(h), p.x, p.y, p.z);
}

inline uint32_t C32(const _KmVPlotterHead& h, const TVector3<int>& p, int slot = _KmVPlotterHead::kSlotColor32)
{
  return ke::database::VoxelReader::GetAttrib32(*h.GetLodRecord(0).slots[slot].lod, p.x, p.y, p.z, 0);
}

// The N16 layer is addressed (x, z, y), as KmPlotVoxel writes it.
inline uint16_t N16(const _KmVPlotterHead& h, const TVector3<int>& p)
{
  return ke::database::VoxelReader::GetAttrib16(*h.GetLodRecord(0).slots[_KmVPlotterHead::kSlotN16].lod, p.x, p.z,
                                                p.y, 0);
}

inline KmRayf Ray(float ox, float oy, float oz, float dx, float dy, float dz, float length)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  return {{ox, oy, oz}, {dx / n, dy / n, dz / n}, length};
}

inline Capsulef Caps(float ox, float oy, float oz, float dx, float dy, float dz, float length, float radius)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  Capsulef c;
  c.origin = {ox, oy, oz};
  c.dir = n > 0 ? TVector3<float>{dx / n, dy / n, dz / n} : TVector3<float>{1, 0, 0};
  c.length = length;
  c.radius = radius;
  return c;
}

// Collection 0: a slab x, z in [0, 512), y in [0, 64), and a sphere of radius
// 80 around (256, 256, 256); LOD 1 rebuilt from LOD 0.
struct World
{
  std::unique_ptr<ke::database::LayerManager> terrainDb = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<ke::database::LayerManager> atlasDb = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  _KmVPlotterHead* terrain = nullptr;
  _KmVPlotterHead* atlas = nullptr;

  explicit World(bool slab = true, bool sphere = true, uint32_t lods = 2)
  {
    core->mHeads.Clear(); // the core makes its own unbound heads
    terrain = MakeHead(*terrainDb, 0, "surface0", true, lods);
    core->mHeads.mHeads[0] = terrain;
    core->mHeads.mCount = 1;
    if (slab) Fill(*terrain, KmBoxIMake(0, 0, 0, 512, 64, 512));
    if (sphere) FillSphere(*terrain, 256, 256, 256, 80);
    Rebuild(*terrain);
  }
  ~World() { core.reset(); }
  static void Rebuild(_KmVPlotterHead& h)
  {
    h.RebuildLodsInAabb(h.GetSlotLayerId(0), 0, KmPenCount(h) - 1, true, nullptr, false, 0);
  }
  // A mask layer of the terrain at its occupancy levels.
  const LayerLod* AddMask(const char* name)
  {
    const int32_t id = terrain->CreateLayer(name, 3, uint32_t(KmPenCount(*terrain)), 1, 4, 1);
    return terrainDb->GetLayerSafe(id)->GetLod(0);
  }
  _KmVPlotterHead& T() { return *terrain; }
};

} // namespace mtest
