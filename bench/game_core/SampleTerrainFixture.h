// The sample plexa's terrain as the voxel-edit benchmarks use it: imported into an
// in-memory database, given its LOD chain (the file holds the finest LOD only; a world's
// collection has five coarser levels, which the descent starts from) and scaled to
// 2^10 units per finest voxel (12.5 cm). `head` stays null when any step fails.
#pragma once

#include "KmProjCore.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"

#include <memory>
#include <string>

namespace benchfixture {

constexpr int32_t kTerrainShift = 10;

struct SampleTerrain
{
  std::unique_ptr<ke::database::LayerManager> db =
    ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  _KmVPlotterHead* head = nullptr;
  Box3<int> content{true};

  SampleTerrain()
  {
    const std::string path = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
    Box3<int> b(true);
    if (!ke::database::ImportSceneFile(*db, path.c_str(), &b, nullptr)) return;
    core->mHeads.Clear();
    head = new _KmVPlotterHead(0);
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    head->Init(0, nullptr, db.get(), nullptr);
    if (head->PrepareRenderLayers(1) != 0 || !head->GetLodRecord(0).slots[0].lod) {
      head = nullptr;
      return;
    }
    head->RebuildLodsInAabb(head->GetSlotLayerId(0), 0, 5, true, nullptr, false, 0);
    head->CleanupData();
    head->Init(0, nullptr, db.get(), nullptr);
    if (head->PrepareRenderLayers(1) != 0) {
      head = nullptr;
      return;
    }
    head->ScaleByPoT(kTerrainShift);
    head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);
  }
  ~SampleTerrain() { core.reset(); }
  SampleTerrain(const SampleTerrain&) = delete;
  SampleTerrain& operator=(const SampleTerrain&) = delete;
  const ke::database::LayerLod& Volume() const { return *head->GetLodRecord(0).slots[0].lod; }
};

} // namespace benchfixture
