// The four voxel collections: storage kind, load limit and database file of each, and
// the configuration of its plotter head.
#include "VoxelFirstScene.h"

#include "kmLegacyScene/VmScene.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Text/CommandLine.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <string>

namespace ke::studio {

namespace {

// Null when there is no project core, so callers must check the result before they look up a head.
KmPlotterHeadSet* Heads()
{
  _KmProjCore* core = KmGetProjCore();
  return core ? &core->mHeads : nullptr;
}

_KmVPlotterHead* HeadOf(KmPlotterHeadSet& heads, int32_t id)
{
  // An id outside 0..mCount-1 gives null. With a count of 0 the upper bound is -1, so even id 0 is
  // refused.
  return id < 0 || id > heads.mCount - 1 ? nullptr : heads.mHeads[id];
}

// One row per collection, indexed by collection id: the row order has to match the cases of
// SetupCollection.
struct CollectionInfo
{
  const char* title;
  const char* name;
  const char* managerName; // null: not set
};
constexpr CollectionInfo kCollections[4] = {
    {"Setup the 'common' Collection", "surface0", nullptr},
    {"Setup the 'impex' Collection", "impex", "dummy-impex-lman-name.km"},
    {"Setup the 'async-impex' Collection", "async-impex", "dummy-async-impex-lman-name.km"},
    {"Setup the 'atlas' Collection", "atlas", "dummy-atlas-lman-name.km"},
};

} // namespace

// The head's binding to the collection's manager and the settings every collection gets.
static void ConfigureHead(_KmVPlotterHead& headRef, int32_t id, const char* name, int32_t extraLevels,
                          bool initLayers, database::LayerManager* manager)
{
  _KmVPlotterHead* head = &headRef;
  // The head is bound to the manager here, so the collection's storage has to exist before this
  // function runs; InitCollection and AdoptCollection both call it last for that reason.
  head->Init(uint32_t(id), nullptr, manager, name);
  // extraLevels is an offset from 13 and may be negative: the -6 of ClearCollection gives 7 here.
  head->SetLevelRange(extraLevels + 13, 1, 0, 4294967295u);
  head->SetCollectionFlags(1, 1, 0);
  head->SetCollectionParams(2, 1.5f, 1, 1);
  head->SetC4Pair2(1.0f, 1.0f);
  head->SetC4Pair1(0.0f, 1.0f);
  // Collections 2 and 3 replace this pair and the collection flags once this function has
  // returned, so new values here reach collections 0 and 1 alone.
  head->SetC4Pair0(2.0f, 1.0f);
  head->mSmoothingRadius = 0.0f;
  head->mCollectionParamE = 0;
  head->SetLodBoxes({0, 0, 0}, {16384, 16384, 16384}, 0);
  head->SetAltLightSet(false);
  if (initLayers) {
    // A non-zero code is logged and goes no further: the head stays configured and the callers
    // still return 0.
    const int32_t code = head->PrepareRenderLayers(0);
    if (code != 0)
      gLog << "ERROR: failed to initialize " << name << " layers (code=" << std::to_string(code).c_str()
           << " file=" << __FILE__ << ":" << std::to_string(__LINE__).c_str() << ")!\n";
  }
}

// Returns 0 on success and -1 for an unknown id or a failed set-up. initLayers has no effect on id
// 3, whose layers are prepared in every case.
int32_t VoxelFirstScene::SetupCollection(int32_t id, int32_t extraLevels, bool initLayers, const FilePath& path)
{
  switch (id) {
  case 0: return SetupCommonCollection(extraLevels, initLayers, path);
  case 1: return SetupImpexCollection(extraLevels, initLayers, path);
  case 2: return SetupAsyncImpexCollection(extraLevels, initLayers, path);
  case 3: return SetupAtlasCollection(extraLevels, path);
  default: return -1;
  }
}

// Common path of the four set-up functions: InitCollection creates the storage and configures the
// head, then the settings that differ per collection go on top. The id indexes kCollections
// unchecked, so callers must pass 0..3.
static int32_t SetupOne(VoxelFirstScene& scene, int32_t id, int32_t extraLevels, bool initLayers,
                        const FilePath& path)
{
  const CollectionInfo& info = kCollections[id];
  TLogBlock block(gLog, 2, info.title);
  KmPlotterHeadSet* heads = Heads();
  if (!heads) {
    KE_LOG_ERROR("FirstScene::SetupCollection: no project core for collection #{}", id);
    return -1;
  }
  const int32_t result = scene.InitCollection(*heads, id, info.name, extraLevels, initLayers, path);
  if (id != 0) {
    if (_KmVPlotterHead* head = HeadOf(*heads, id)) {
      // Only the auxiliary collections ("async-impex", "atlas") get their own settings.
      if (id >= 2) {
        // Has to come after InitCollection, whose ConfigureHead writes (1, 1, 0) and (2, 1) to the
        // same settings and would undo these. AdoptCollection repeats both calls, so keep the two
        // places equal.
        head->SetCollectionFlags(0, 0, 0);
        head->SetC4Pair0(1.0f, 1.0f);
      }
      // The name goes to the manager that a successful InitCollection left in the scene; after a
      // failure it is not touched.
      if (result == 0)
        if (database::LayerManager* manager = KmGetVmScene().GetCollection(id)) manager->SetManagerName(info.managerName);
    }
  }
  return result;
}

int32_t VoxelFirstScene::SetupCommonCollection(int32_t extraLevels, bool initLayers, const FilePath& path)
{
  return SetupOne(*this, 0, extraLevels, initLayers, path);
}
int32_t VoxelFirstScene::SetupImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path)
{
  return SetupOne(*this, 1, extraLevels, initLayers, path);
}
int32_t VoxelFirstScene::SetupAsyncImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path)
{
  return SetupOne(*this, 2, extraLevels, initLayers, path);
}
int32_t VoxelFirstScene::SetupAtlasCollection(int32_t extraLevels, const FilePath& path)
{
  return SetupOne(*this, 3, extraLevels, true, path);
}

// A non-empty path loads that file; an empty one sets up paged or in-memory storage, depending on
// the command line. The head is configured last, so a storage failure returns -1 with the head's
// settings unchanged.
int32_t VoxelFirstScene::InitCollection(KmPlotterHeadSet& heads, int32_t id, const char* name, int32_t extraLevels,
                                        bool initLayers, const FilePath& path)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.01;
  guard.initialReportInterval = 1.0;
  guard.throttle = &sThrottle;
  guard.info = "InitCollection";
  guard.legacyLog = true;

  // Looked up before any storage call, so a missing head leaves the scene's collection as it was.
  _KmVPlotterHead* head = HeadOf(heads, id);
  if (!head) {
    // The project set-up makes the heads before the world exists; without one there is
    // nothing to bind.
    KE_LOG_ERROR("FirstScene::InitCollection: no plotter head for collection #{}", id);
    return -1;
  }
  // MiB to bytes: the default 16384 becomes 17179869184, which does not fit in 32 bits.
  const uint64_t loadLimit = GetSizeOptionMiB("db-load-limit-mb", 16384) << 20;
  _VmScene_& scene = KmGetVmScene();
  const CommandLine* cmd = GetCommandLine();
  if (path.IsEmpty()) {
    if (cmd && cmd->HasOption("db-use-paged-storage")) {
      const FilePath folder = cmd->GetPathOption("db-swap-file-location", FilePath());
      if (!scene.SetCollectionPagedStorage(id, loadLimit, folder)) {
        KE_LOG_ERROR("Failed to initialize collection #{} paged storage", id);
        return -1;
      }
      KE_LOG_DEBUG("Using paged storage with load limit of {} (bytes) and swap file location '{}'", loadLimit,
                   folder.ToString());
    } else {
      const uint32_t version = cmd ? cmd->GetOptionUInt("db-use-mem-storage-version", 13) : 13;
      if (!scene.SetCollectionMemStorage(id, version)) {
        KE_LOG_ERROR("Failed to initialize collection #{} with in-memory storage", id);
        return -1;
      }
      KE_LOG_DEBUG("Using in memory storage (version {})", version);
    }
  } else if (!scene.LoadCollectionFile(id, path, loadLimit)) {
    KE_LOG_ERROR("Failed to load kedb file named '{}' into collection #{}", path.ToString(), id);
    return -1;
  }
  ConfigureHead(*head, id, name, extraLevels, initLayers, scene.GetCollection(id));
  return 0;
}

// Installs a finished manager instead of creating storage. The manager is taken by value, so when
// the checks fail it is destroyed on return and the caller does not get it back.
int32_t VoxelFirstScene::AdoptCollection(int32_t id, std::unique_ptr<database::LayerManager> manager,
                                         int32_t extraLevels, bool initLayers)
{
  KmPlotterHeadSet* heads = Heads();
  _KmVPlotterHead* head = heads ? HeadOf(*heads, id) : nullptr;
  // The range is tested apart from the head because kCollections has four rows, whatever number of
  // heads the set holds.
  if (id < 0 || id > 3 || !head || !manager) {
    KE_LOG_ERROR("FirstScene::AdoptCollection: no plotter head or manager for collection #{}", id);
    return -1;
  }
  // Taken before the move below, which leaves the unique_ptr empty; the scene owns the object from
  // then on.
  database::LayerManager* adopted = manager.get();
  // The head lets go of its old data and manager before the scene is given the new one;
  // ConfigureHead then binds it again.
  head->CleanupData();
  head->mManager = nullptr;
  KmGetVmScene().AdoptCollection(id, std::move(manager));
  ConfigureHead(*head, id, kCollections[id].name, extraLevels, initLayers, adopted);
  if (id >= 2) {
    head->SetCollectionFlags(0, 0, 0);
    head->SetC4Pair0(1.0f, 1.0f);
  }
  if (id != 0) {
    adopted->SetManagerName(kCollections[id].managerName);
  }
  return 0;
}

// Destroys the collection's manager and sets the collection up anew with no file.
void VoxelFirstScene::ClearCollection(int32_t id)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.01;
  guard.initialReportInterval = 1.0;
  guard.throttle = &sThrottle;
  guard.info = "ClearCollection";
  guard.legacyLog = true;
  KE_LOG_INFO("FirstScene::ClearCollection: {}", id);
  if (KmPlotterHeadSet* heads = Heads())
    if (_KmVPlotterHead* head = HeadOf(*heads, id)) {
      // The head is cleaned up first, while the manager it refers to still exists.
      head->CleanupData();
      KmGetVmScene().DestroyCollection(id);
      // The head never refers to a destroyed manager.
      head->mManager = nullptr;
    }
  IVoxelContext& context = *this;
  // Runs even when no head was found; the set-up then logs the error, and its result is dropped
  // here.
  context.SetupCollection(id, -6, true, FilePath());
}

} // namespace ke::studio
