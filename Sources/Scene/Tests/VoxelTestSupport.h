// Voxel world stand-ins for the scene tests: a voxel context that records its calls, and
// in-memory collections installed as the project core's plotter heads.
#pragma once

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "Scene/VoxelApi/IVoxelContext.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ke::scene::test {

// Records the calls the static volume and a voxel stream make; every other slot answers
// nothing.
struct FakeVoxels : studio::IVoxelContext
{
  // One entry per disk load into a collection; a plain path means the arguments were the expected
  // ones.
  std::vector<std::string> loads;
  // Counts clears of collection 0 by ones and of other collections by hundreds, so clears == 1
  // proves one clear, of collection 0, and 101 shows a stray clear of another.
  int clears = 0;
  bool loadResult = true;
  int32_t terrainEntity = -1;
  int32_t streamEntity = -1;        // what a stream bind makes; below 0 the bind fails
  std::vector<std::string> streams; // the stream files bound
  std::vector<int32_t> removed;     // the entities removed
  // Optional hook run inside SetupCollection with its id and extra levels, so a test can change
  // the installed collection at the moment the set-up is asked for.
  std::function<void(int32_t, int32_t)> onSetupCollection;

  void ClearCollection(int32_t id) override { clears += id == 0 ? 1 : 100; }
  bool LoadVoxelDBFromDisk(const FilePath& path, int32_t id, KmAabbI* box) override
  {
    // The load is recorded whatever loadResult says. An id other than 0 or a non-null box marks
    // the entry, so a test comparing plain paths fails on wrong arguments too.
    loads.push_back(path.ToString() + (id == 0 && !box ? "" : " (wrong arguments)"));
    return loadResult;
  }
  bool SetIntersectionTint(float, float, float, float) override { return false; }
  bool SetIntersectionBox(const Vec3f&, const Vec4f&, const Vec3f&) override { return false; }
  bool SetIntersectionSphere(float, float, float, float) override { return false; }
  int32_t SetupCollection(int32_t id, int32_t extraLevels, bool, const FilePath&) override
  {
    if (onSetupCollection) onSetupCollection(id, extraLevels);
    return 0;
  }
  int32_t SetupCommonCollection(int32_t, bool, const FilePath&) override { return 0; }
  int32_t SetupAtlasCollection(int32_t, const FilePath&) override { return 0; }
  int32_t SetupImpexCollection(int32_t, bool, const FilePath&) override { return 0; }
  int32_t SetupAsyncImpexCollection(int32_t, bool, const FilePath&) override { return 0; }
  Vec3i ValidateAndFixLodsInVoxelDB(int32_t, bool) override { return {}; }
  bool LoadVoxelDBFromDisk(const FilePath&, int32_t, std::vector<studio::GeometrySpec>&, KmAabbI*, Vec3i*) override
  {
    return false;
  }
  int32_t BindVoxelDBGeometrySource(const studio::GeometrySpec&, int32_t*) override { return 0; }
  int32_t RemoveEntity(int32_t id) override
  {
    removed.push_back(id);
    return 0;
  }
  int32_t SetEntityFlagBit1(int32_t, bool) override { return 0; }
  int32_t SetEntityFlagBit2(int32_t, bool) override { return 0; }
  int32_t GetClientEntityIndex(uint32_t) override { return 0; }
  void ListCommonCollectionEntities(std::vector<uint32_t>&) override {}
  void ListKEVVStreamEntities(std::vector<uint32_t>&) override {}
  studio::EntityBoxResult GetEntitySourceAabb(uint32_t) override { return {}; }
  studio::EntityMatrixResult GetEntityMatrix(uint32_t) override { return {}; }
  int32_t SetEntityTransformAtAabbCentre(uint32_t, const TMatrix4<float>&) override { return 0; }
  int32_t SetEntityParam(uint32_t, float) override { return 0; }
  int32_t SetEntityLevelParam(uint32_t, float) override { return 0; }
  int32_t InvalidateEntityTransform(uint32_t) override { return 0; }
  KmAabbI GetEntityAabb(uint32_t) override { return KmAabbI::Empty(); }
  int32_t SetEntityAabb(uint32_t, const KmAabbI&) override { return 0; }
  KERendVolume::_Entity* GetEntity(uint32_t) override { return nullptr; }
  KERendVolume::_Entity* GetEntityOfServerIndex(int32_t) override { return nullptr; }
  int32_t LoadKEVVFromDisk(const studio::GeometrySpec& request, std::vector<studio::GeometrySpec>& specs) override
  {
    // The request comes back as the one spec found, so a caller that binds what it was given binds
    // the same pathname.
    specs.push_back(request);
    return 0;
  }
  int32_t BindKEVVGeometrySource(const studio::GeometrySpec& spec, int32_t* entityId) override
  {
    // The pathname is recorded before the outcome is decided, so failed binds are listed as well.
    streams.push_back(spec.pathname);
    // The id is written even when the bind fails: with streamEntity at -1 the caller receives -1
    // both as the id and as the result.
    if (entityId) *entityId = streamEntity;
    return streamEntity < 0 ? -1 : 0;
  }
  int32_t BindDefaultTerrainGeometry() override { return 0; }
  int32_t GetTerrainEntity() override { return terrainEntity; }
};

// An in-memory collection with occupancy ("volume", levels 0..5) whose head stands in
// for the project core's head id while the object lives.
struct InstalledCollection
{
  int32_t id;
  // Declared before head, so it is destroyed after it: the head was initialised with a raw pointer
  // to this manager.
  std::unique_ptr<ke::database::LayerManager> manager;
  std::unique_ptr<_KmVPlotterHead> head;
  // Points into the current manager, so Reset replaces it; a copy kept from before a Reset
  // dangles.
  ke::database::ILayer* volume = nullptr;
  _KmVPlotterHead* saved = nullptr;
  int32_t savedCount = 0;

  InstalledCollection(int32_t collection, const char* name) : id(collection)
  {
    KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
    // The old entry and count must be taken before Reset, which overwrites the slot. Two objects
    // on the same id must therefore end in reverse order of creation, or the wrong head is put
    // back.
    saved = heads.mHeads[id];
    savedCount = heads.mCount;
    Reset(name);
    // The count only grows, so that id lies below it: id 3 with a count of 1 gives 4, while a
    // count of 8 stays 8.
    heads.mCount = std::max(heads.mCount, id + 1);
  }
  ~InstalledCollection()
  {
    // This body runs before the members are destroyed, so the project core has its former head
    // back before this one is freed.
    KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
    heads.mHeads[id] = saved;
    heads.mCount = savedCount;
  }
  // A fresh manager and head, as the voxel world's collection set-up gives.
  void Reset(const char* name)
  {
    // The new pair is built and installed while the old one is still alive, so the project core's
    // slot does not point at a freed head in between.
    auto fresh = std::make_unique<_KmVPlotterHead>(id);
    auto layers = ke::database::LayerManager::CreateInMemory(13);
    fresh->Init(uint32_t(id), nullptr, layers.get(), name);
    fresh->mSlots[_KmVPlotterHead::kSlotVolume] = fresh->CreateLayer("volume", 0, 6, 1, 4, 1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) fresh->FillLodRecord(j);
    // The lookup goes through the layer id held by the slot, so the slot has to be filled first.
    volume = layers->GetLayerSafe(fresh->GetSlotLayerId(_KmVPlotterHead::kSlotVolume));
    KmGetProjCore()->mHeads.mHeads[id] = fresh.get();
    // Replacing the head first frees the old head while its manager still exists; the next line
    // then frees that manager.
    head = std::move(fresh);
    manager = std::move(layers);
  }
  // Writes straight into the layer's tree for that level; lod must be a level the volume has, 0 to
  // 5.
  void Set(uint32_t lod, int x, int y, int z) { ke::database::VoxelWriter::SetVoxel(*volume->GetLod(lod), x, y, z); }
};

} // namespace ke::scene::test
