// Shared fixtures of the plotter head tests: an in-memory collection with a
// bound head, a frame-task pool of a chosen size, and BT helpers.
#pragma once

#include "KmBoxI.h"
#include "kmVolumePlotterHead.h"

#include "Core/Thread/ThreadPool.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace gvtest {

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;
using Mask = std::array<uint8_t, 64>;

// Installs a frame-task pool of n threads for the test's life.
class ScopedFramePool
{
public:
  // Replaces just the short-task pool; requests for the long pool go on to the base class.
  struct Pools : ke::FramePool
  {
    explicit Pools(int64_t n) : ke::FramePool(false), frame(n, "TestFrame", true) {}
    ke::ThreadPool& GetPool(bool longPool) override { return longPool ? ke::FramePool::GetPool(true) : frame; }
    ke::ThreadPool frame;
  };
  // Registers the address of a member, so the object must stay in place while tasks may run.
  explicit ScopedFramePool(int64_t n) : mPools(n) { ke::SetAppFramePool(&mPools); }
  // The destructor body runs before mPools is destroyed, so the pool is unregistered before its
  // threads go. It sets null and does not bring back an earlier pool, so scopes should not be
  // nested.
  ~ScopedFramePool() { ke::SetAppFramePool(nullptr); }

private:
  Pools mPools;
};

// Collects what is written to the engine's text log.
using LogCapture = kmtest::GLogCapture;

struct Collection
{
  // Declared before head, which receives a raw pointer to it, so the head is destroyed first.
  std::unique_ptr<ke::database::LayerManager> manager = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);

  // Passing 0 LODs gives a head with no occupancy layer.
  explicit Collection(uint32_t occupancyLods = 4, const char* name = "surface0")
  {
    head->Init(0, nullptr, manager.get(), name);
    if (occupancyLods == 0) return;
    const int32_t id = head->CreateLayer("volume", 0, occupancyLods, 1, 4, 1);
    // The id is put into slot 0 directly, so all LOD records are refilled afterwards to pick up
    // the layer.
    head->mSlots[0] = id;
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
  }
  ILayer* Layer(int32_t slot) const { return manager->GetLayerSafe(head->GetSlotLayerId(slot)); }
  int32_t Bind(uint32_t slot, uint32_t dataType, int32_t level = 0)
  {
    return head->PrepareLayer(slot, _KmVPlotterHead::GetLayerSlotName(int32_t(slot)), level, 0, dataType, 4, 1, -1);
  }
};

inline void SetVoxel(ILayer* occupancy, uint32_t lod, int x, int y, int z)
{
  ke::database::VoxelWriter::SetVoxel(*occupancy->GetLod(lod), x, y, z);
}

inline void FillBox(ILayer* occupancy, uint32_t lod, const Box3<int>& b)
{
  // Coordinates are finest voxels, so the step is one voxel of the LOD: at level 1 a box of edge 8
  // takes 4 steps per axis.
  const int step = 1 << occupancy->GetLod(lod)->GetLevel();
  for (int z = b.min.z; z < b.max.z; z += step)
    for (int y = b.min.y; y < b.max.y; y += step)
      for (int x = b.min.x; x < b.max.x; x += step) SetVoxel(occupancy, lod, x, y, z);
}

// When the block does not exist it returns false and leaves out untouched.
inline bool ReadMask(ILayer* layer, uint32_t lod, const BtKey& k, Mask& out)
{
  ke::database::ReadBtHandle h;
  layer->GetBt(h, lod, k);
  if (!h.Exists()) return false;
  std::memcpy(out.data(), h.GetMask(), 64);
  return true;
}

// Replaces all 64 bytes, so bits that are not in m are lost.
inline void WriteMask(ILayer* layer, uint32_t lod, const BtKey& k, const Mask& m)
{
  ke::database::BtHandle h;
  layer->GetBtForWrite(h, lod, k);
  std::memcpy(h.GetMaskForWrite(), m.data(), 64);
}

inline uint64_t Word(const Mask& m, int w)
{
  // Copied rather than cast, which avoids alignment and aliasing trouble. w runs from 0 to 7.
  uint64_t v;
  std::memcpy(&v, m.data() + 8 * w, 8);
  return v;
}

} // namespace gvtest
