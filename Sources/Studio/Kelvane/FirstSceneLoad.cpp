// Loading voxel databases from disk into collections: ".kedb" record files and ".km"
// scene files (single or the old-style pair), and the optional power-of-two resizing of
// what was loaded. A load goes into a new layer manager that replaces the collection's
// only once it succeeded, so a failed load keeps the old content.
#include "VoxelFirstScene.h"

#include "kmLegacyScene/VmScene.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Text/CommandLine.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ke::studio {

namespace {

// Loads a voxel file into a collection and makes it ready to use. The file is read into a separate
// layer manager, which AdoptCollection then puts in place. After that come the render layers, the
// repair of missing terrain LODs, the optional resizing and, for terrain, the physics collidees.
// That order matters, since later steps work on the adopted and scaled content. One
// LoadVoxelDBFromDisk overload only describes the result in a GeometrySpec, while the other also
// binds the terrain's specs. Sizes are in units of 8192 to the metre, and scaling goes by powers
// of two.
constexpr const char* kOldStylePair = "vmanbtt.km+vlayman.km";

// Null covers a missing core, an id out of range and an empty head entry. Code below that
// dereferences the result directly relies on an earlier check of the same id.
_KmVPlotterHead* HeadOf(int32_t id)
{
  _KmProjCore* core = KmGetProjCore();
  return core && id >= 0 && id < core->mHeads.mCount ? core->mHeads.mHeads[id] : nullptr;
}

KmAabbI ToAabb(const Box3<int>& b)
{
  return {{b.min.x, b.min.y, b.min.z}, {b.max.x, b.max.y, b.max.z}};
}

// Arms a time guard from its arguments. The throttle is kept by pointer, so callers pass a static
// one that outlives the guard.
void StartGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, const char* function, double maxTime,
                double interval, const char* info, uint64_t frame, bool legacyLog)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = maxTime;
  guard.initialReportInterval = interval;
  guard.backoffFactor = 1.0;
  guard.throttle = &throttle;
  guard.function = function;
  guard.info = info;
  guard.frame = frame;
  guard.legacyLog = legacyLog;
}

// Formats with a fixed number of decimals, so 2.5 with 2 decimals becomes "2.50". Text too long
// for the buffer is cut, not overrun.
std::string Fixed(double v, int decimals)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A note or warning on both logs: legacy attribute 10 or 14, then back to 7.
void Note(const std::string& legacy, const std::string& logged)
{
  gLog.SetAttr(10) << (legacy + "\n").c_str();
  gLog.SetAttr(7);
  KE_LOG_DEBUG("{}", logged);
}
void Warn(const std::string& text)
{
  gLog.SetAttr(14) << (text + "\n").c_str();
  gLog.SetAttr(7);
  KE_LOG_WARN("{}", text);
}

// One scene file into the manager; the box, when wanted, grows by the blocks of the
// file's first layer (the geometry).
bool Import(database::LayerManager& manager, const std::string& path, Box3<int>* box)
{
  database::KmImportOptions options;
  options.targetLayer = 0;
  database::KmImportResult result;
  // The result starts from the caller's box, so importing a second file with the same box extends
  // it over both. The box is written back only on success.
  if (box) result.contentBox = *box;
  if (!database::ImportSceneFile(manager, path.c_str(), &options, &result)) return false;
  if (box) *box = result.contentBox;
  return true;
}

} // namespace

// Picks the storage that scene files are imported into: temporary paged storage if the option is
// present, otherwise memory. The caller has to test the result for null.
std::unique_ptr<database::LayerManager> VoxelFirstScene::MakeCollectionManager() const
{
  const CommandLine* cmd = GetCommandLine();
  if (cmd && cmd->HasOption("db-use-paged-storage")) {
    // The option counts MiB and the shift turns it into bytes, so the default 16384 becomes
    // 17179869184, or 16 GiB.
    const uint64_t loadLimit = GetSizeOptionMiB("db-load-limit-mb", 16384) << 20;
    return database::LayerManager::CreateTemporary(loadLimit, cmd->GetPathOption("db-swap-file-location", FilePath()));
  }
  return database::LayerManager::CreateInMemory(cmd ? cmd->GetOptionUInt("db-use-mem-storage-version", 13) : 13);
}

// Imports the two files of the pair into one manager and returns 0, or -1 if either fails. A
// failure on the second file leaves the first one's content in the manager, so the caller must
// discard it. The caller's box is written only when both succeed.
int32_t VoxelFirstScene::LoadVoxelDBOldStyleFilesFromDisk(const std::string& path, database::LayerManager& manager,
                                                          KmAabbI* contentBox)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "LoadVoxelDBOldStyleFilesFromDisk", 1.0, 5.0,
             "Why loading an old style DB File? Note: May be expensive if file is large (false alarm)", appFrame,
             true);
  // The folder is what precedes the pair's name, without its separator.
  std::string folder = path.substr(0, path.find(kOldStylePair));
  // For "maps/a/vmanbtt.km+vlayman.km" the cut leaves "maps/a/", and dropping the last character
  // gives "maps/a".
  if (!folder.empty()) folder.pop_back();
  Box3<int> box(true);
  // Both imports share this box, so it ends up around the content of the two files together. A
  // null pointer means the caller wants no box.
  Box3<int>* boxOut = contentBox ? &box : nullptr;
  gLog << "Loading vman BTs.. ";
  if (!Import(manager, folder + "/vmanbtt.km", boxOut)) {
    gLog << ("Failed to load vman BTs from '" + folder + "'\n").c_str();
    return -1;
  }
  gLog << "Loading layers.. ";
  if (!Import(manager, folder + "/vlayman.km", boxOut)) {
    gLog << ("Failed to load layers from '" + folder + "'\n").c_str();
    return -1;
  }
  if (contentBox) *contentBox = ToAabb(box);
  return 0;
}

// Imports one scene file and returns 0, or -1 on failure, in which case the caller's box is left
// alone.
int32_t VoxelFirstScene::LoadVoxelDBSingleFileFromDisk(const std::string& path, database::LayerManager& manager,
                                                       KmAabbI* contentBox)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "LoadVoxelDBSingleFileFromDisk", 1.0, 5.0,
             "May be expensive if file is large (false alarm)", appFrame, true);
  const FilePath given(path);
  // A relative path is looked up under data/compiled, so "town.km" is read from
  // "data/compiled/town.km". An absolute path is used as given.
  const std::string full = given.IsAbsolute() ? path : FilePath("data/compiled").Join(path).ToString();
  gLog << ("LoadVScene: path \"" + full + "\"\n").c_str();
  Box3<int> box(true);
  if (!Import(manager, full, contentBox ? &box : nullptr)) {
    KE_LOG_INFO("Failed to load voxel scene from \"{}\"", full);
    return -1;
  }
  if (contentBox) *contentBox = ToAabb(box);
  return 0;
}

// Loads a file into collection 0, 1 or 2 and appends one spec that describes it. Binding the spec
// to an entity is left to the caller. Each failure returns before specs, counts and contentBox are
// written, and once the collection is adopted the later steps can no longer make the load fail.
bool VoxelFirstScene::LoadVoxelDBFromDisk(const FilePath& path, int32_t id, std::vector<GeometrySpec>& specs,
                                          KmAabbI* contentBox, Vec3i* counts)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "LoadVoxelDBFromDisk", id == 0 ? 10.0 : 0.3, 0.001,
             id == 0 ? "May take long if terrain DB file is large"
                     : "May take long if separate object DB file is large",
             appFrame, false);
  const std::string text = path.ToString();
  const std::string ext = path.GetExtensionLower();
  if (ext != "kedb" && ext != "km") {
    KE_LOG_ERROR("FirstScene::LoadVoxelDBFromDisk failed: Provided input file '{}' is not an km/kedb file.", text);
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  // Only the common and the two import collections take files; the id is checked before
  // anything is touched.
  if (uint32_t(id) > 2 || !HeadOf(id)) {
    KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to initialize collection {}", id);
    return false;
  }

  std::unique_ptr<database::LayerManager> loaded;
  KmAabbI box = KmAabbI::Empty();
  // A record file produces its own manager, while a scene file is imported into a fresh one made
  // for it.
  if (ext == "kedb") {
    loaded = database::LayerManager::LoadFromFile(path, GetSizeOptionMiB("db-load-limit-mb", 16384) << 20);
    if (!loaded) {
      KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to load voxel db file {} into collection {}", text, id);
      return false;
    }
  } else {
    loaded = MakeCollectionManager();
    if (!loaded) {
      KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to initialize collection {}", id);
      return false;
    }
    // The pair's joined name is no real file but a marker inside the path, so it is recognised by
    // searching the text. It ends in ".km" and so passes the extension check above.
    const bool oldStyle = text.find(kOldStylePair) != std::string::npos;
    const int32_t code = oldStyle ? LoadVoxelDBOldStyleFilesFromDisk(text, *loaded, contentBox ? &box : nullptr)
                                  : LoadVoxelDBSingleFileFromDisk(text, *loaded, contentBox ? &box : nullptr);
    if (code != 0) {
      if (oldStyle)
        KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to load old style voxel db file {} into collection {}",
                    text, id);
      else
        KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to load voxel db file {} into collection {}", text,
                    id);
      return false;
    }
  }
  // Up to here the content went into a manager held by this function alone, so an earlier return
  // simply destroys it. This call hands that ownership over.
  if (AdoptCollection(id, std::move(loaded), 0, false) != 0) {
    KE_LOG_INFO("FirstScene::LoadVoxelDBFromDisk : failed to initialize collection {}", id);
    return false;
  }
  // The dereference relies on the HeadOf check made before loading.
  _KmVPlotterHead& head = *HeadOf(id);
  // A failure here is logged but does not undo the load, as the collection has already been
  // adopted.
  const int32_t prepared = head.PrepareRenderLayers(1);
  if (prepared != 0) KE_LOG_WARN("FirstScene::LoadVoxelDBFromDisk: preparing the render layers failed ({})", prepared);

  // LOD repair is done for the terrain collection only. Other collections report zeros.
  const Vec3i lodCounts = id == 0 ? static_cast<IVoxelContext&>(*this).ValidateAndFixLodsInVoxelDB(0, true)
                                  : Vec3i{0, 0, 0};
  if (counts) *counts = lodCounts;
  // The box is taken before the resizing below, so it gives the content's extent as loaded, not as
  // scaled. For a scene file it was gathered during import, while a record file has to be measured
  // through the head.
  if (contentBox) {
    if (path.GetExtension().ToString() == ".kedb") {
      Box3<int> all(true);
      head.GetContentAABB(all, 0, head.GetRecordCount() - 1, false, nullptr, nullptr, false);
      *contentBox = ToAabb(all);
    } else if (ext == "km") {
      *contentBox = box;
    }
  }
  // Resizing comes before the terrain's collidees are set up further down, so that physics is
  // built from the final size.
  ResizeLoadedGeometry(head);
  const CommandLine* cmd = GetCommandLine();
  if (cmd && cmd->HasOption("print-voxel-stats") && cmd->GetOptionInt("print-voxel-stats", 1) != 0)
    PrintVoxelMatterStats(id);

  GeometrySpec spec;
  spec.pathname = text;
  spec.collectionId = id;
  spec.outStreamEncoder = -2;
  spec.createEntity = true;
  spec.ownSource = true;
  specs.push_back(spec);
  // A terrain under legacy objects becomes their physics collidee.
  if (id == 0 && KmGetVmScene().GetObjectCount() >= 1)
    InitLegacyPhysicsSurfaceCollidees(cmd ? cmd->GetOptionInt("phys-terrain-cldee-msdp", -5) : -5);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  KE_LOG_INFO("--- Load VDR --- {} --- {} s", path.GetFilename().ToString(), seconds);
  return true;
}

// Loads a file and, for collection 0, also binds the geometry. The other collections are loaded
// without any binding. A failed bind does not change the return value, which reports the load
// alone.
bool VoxelFirstScene::LoadVoxelDBFromDisk(const FilePath& path, int32_t id, KmAabbI* contentBox)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "LoadVoxelDBFromDisk", id == 0 ? 10.0 : 0.3, 0.001,
             id == 0 ? "May take long if terrain DB file is large"
                     : "May take long if separate object DB file is large",
             appFrame, false);
  // The long load is not a stalled main thread; the watch comes back however this ends.
  struct WatchOff
  {
    WatchOff() { KELog::SetMainThreadWatchFlag(false); }
    ~WatchOff() { KELog::SetMainThreadWatchFlag(true); }
  } watchOff;
  std::vector<GeometrySpec> specs;
  const bool loaded = LoadVoxelDBFromDisk(path, id, specs, contentBox, nullptr);
  if (loaded && id == 0 && !specs.empty()) {
    // Only the first spec carries this flag, so a later spec in the list does not ask for the
    // entities bound just before it to be replaced.
    specs.front().replaceCollectionEntities = true;
    for (const GeometrySpec& spec : specs) {
      int32_t entity = -1;
      if (spec.collectionId != -1) BindVoxelDBGeometrySource(spec, &entity);
      else BindKEVVGeometrySource(spec, &entity);
    }
  }
  return loaded;
}

// Applies up to two scalings from the command line: one that aims at a size in metres and one that
// gives the exponent directly. They are independent, so with both options set the second acts on
// the result of the first.
void VoxelFirstScene::ResizeLoadedGeometry(_KmVPlotterHead& head)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "ResizeLoadedGeometry", 0.1, 0.1, "May take long if geometry is large (false alarm)",
             appFrame, false);
  const CommandLine* cmd = GetCommandLine();
  const float s = cmd ? cmd->GetOptionFloat("kmfile-geometry-optimal-size", 0.0f) : 0.0f;
  // The lowest exponent allowed, chosen so that the base level plus the exponent does not fall
  // below 2. A base level of 5 gives -3, so a request for -6 is cut to -3.
  const int32_t minK = 2 - head.mBaseLevel;
  if (s > 0.0f) {
    const std::string wanted = "Geometry will be resized with a PoT scale to make it about " + Fixed(s, 3) +
                               "m large (largest bounding box dimension)";
    Note(wanted + " tralala", wanted);
    Box3<int> box(true);
    head.GetContentAABB(box, 0, head.GetRecordCount() - 1, false, nullptr, nullptr, false);
    // An inverted box means there is no content to measure, and then no scale is chosen.
    if (box.min.x <= box.max.x) {
      // Each bound becomes a double before the subtraction, since the span between two far apart
      // ints could overflow an int. Dividing by 8192 gives metres.
      const double d = std::max({double(box.max.x) - box.min.x, double(box.max.y) - box.min.y,
                                 double(box.max.z) - box.min.z}) /
                       8192.0;
      const int32_t k = ChoosePoTScale(d, s);
      // A 10 m object with a wanted size of 1 m gets k = -3, or 1.25 m. With a base level of 4 the
      // limit is -2, so it is scaled to 2.5 m instead.
      const int32_t kc = std::max(k, minK);
      // The unclamped k is tested first, which tells an object that already fits from one whose
      // scaling the clamp reduced to nothing. The latter has k not 0 but kc equal to 0 and gets
      // the warning.
      if (k == 0) {
        Note("Geometry was NOT scaled because its size was already near-optimal",
             "Geometry was NOT scaled because its size was already near-optimal");
      } else if (kc != 0) {
        const std::string text = "Geometry will be scaled by 2^" + std::to_string(kc) + " to about " +
                                 Fixed(std::ldexp(d, kc), 2) + "m (max dim) to best-fit the required size" +
                                 (kc != k ? " (calculated best PoT scale was clamped to avoid too small voxels)" : "");
        Note(text, text);
        head.ScaleByPoT(kc);
      } else {
        Warn("Geometry was NOT scaled based to achieve optimal size because terminal LOD voxels would get too small");
      }
    }
  }
  const int32_t p = cmd ? cmd->GetOptionInt("kmfile-geometry-pot-scale", 0) : 0;
  if (p != 0) {
    // The same lower limit applies to the exponent given directly. If the limit turns it into 0,
    // nothing is scaled and a warning says so.
    const int32_t kp = std::max(p, minK);
    if (kp != 0) {
      const std::string text = "Geometry will be scaled by 2^" + std::to_string(kp) +
                               (kp != p ? " (arg value clamped to avoid too small voxels)" : "");
      Note(text, text);
      head.ScaleByPoT(kp);
    } else {
      Warn("Geometry was NOT scaled based on the command line argument because terminal LOD voxels would get too "
           "small");
    }
  }
  // This looks at the options and not at what was done, so it also appears when one of the
  // scalings was skipped.
  if (s > 0.0f && p != 0)
    Warn("Geometry was scaled based on two potentially conflicting command line arguments "
         "(kmfile-geometry-optimal-size and kmfile-geometry-pot-scale) - results may be confusing");
}

// Finds the exponent k for which d * 2^k comes closest to s, by absolute difference. For d = 10
// and s = 3 the candidates 5, 2.5 and 1.25 miss by 2, 0.5 and 1.75, so k is -2.
int32_t VoxelFirstScene::ChoosePoTScale(double d, double s)
{
  int32_t k = 0;
  double best = std::fabs(d - s);
  // Nine steps limit the factor to 512 either way. The search goes in one direction only, down
  // when d is larger than s and up otherwise.
  for (int32_t j = 1; j <= 9; ++j) {
    const double candidate = d > s ? std::ldexp(d, -j) : std::ldexp(d, j);
    // The strict comparison lets a tie go to the smaller change. With d = 4 and s = 3, both 4 and
    // 2 miss by 1, so k stays 0. A size of 0 also gives 0, as doubling it changes nothing.
    if (std::fabs(candidate - s) < best) {
      best = std::fabs(candidate - s);
      k = d > s ? -j : j;
    }
  }
  return k;
}

// Scales the loaded terrain by 2^k and returns true only if it was really scaled. An exponent of 0
// is refused silently, other refusals with a warning.
bool VoxelFirstScene::ResizeTerrain(int32_t k)
{
  if (k == 0) return false;
  if (!IsCommonDBInitialized()) {
    KE_LOG_WARN("Terrain was NOT scaled because the common DB is not initialized");
    return false;
  }
  // The check for an initialised common DB has to come first, because the head is dereferenced
  // here without a test of its own.
  _KmVPlotterHead& head = *HeadOf(0);
  const int32_t kc = std::max(k, 2 - head.mBaseLevel);
  if (kc == 0) {
    KE_LOG_WARN("Terrain was NOT scaled because terminal LOD voxels would get too small");
    return false;
  }
  KE_LOG_INFO("Terrain will be scaled by 2^{}{}", kc, kc != k ? " (requested value clamped to avoid too small voxels)" : "");
  head.ScaleByPoT(kc);
  // The scaled terrain is bound again first. If legacy physics is active its collidees are then
  // set up anew, since the old ones were made for the previous size.
  static_cast<IVoxelContext&>(*this).BindDefaultTerrainGeometry();
  if (LegacyPhysicsActive()) {
    const CommandLine* cmd = GetCommandLine();
    InitLegacyPhysicsSurfaceCollidees(cmd ? cmd->GetOptionInt("phys-terrain-cldee-msdp", -5) : -5);
  }
  return true;
}

// Fills in LODs missing above the deepest-reaching data of the main layer, which is the one in
// slot 0. Special results are -1 three times for a missing collection and {0, 0, -1} for a main
// layer without any data. If the topmost LOD is already filled it returns zeros without looking at
// the other layers.
Vec3i VoxelFirstScene::ValidateAndFixLodsInVoxelDB(int32_t id, bool legacyLog)
{
  // x: levels rebuilt in all layers, y: layers with a rebuilt level, z: levels rebuilt in
  // the main layer.
  auto legacy = [legacyLog](uint16_t attr, const char* kind, const std::string& text) {
    if (!legacyLog) return;
    gLog.SetAttr(attr) << (std::string(kind) + ": FirstScene::ValidateAndFixLodsInVoxelDB: " + text + "\n").c_str();
    gLog.SetAttr(7);
  };
  _KmVPlotterHead* head = HeadOf(id);
  database::ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  if (!head) {
    const std::string text =
        "Collection (Ph) #" + std::to_string(id) + " (" + _KmProjCore::ImportModeName(id) + ") does not exist";
    KE_LOG_ERROR("{}", text);
    legacy(12, "Error", text);
    return {-1, -1, -1};
  }
  const int32_t n = head->GetRecordCount();
  database::ILayer* main = manager ? manager->GetLayerSafe(head->GetSlotLayerId(0)) : nullptr;
  // Accepts a null layer, a negative level and a missing LOD, and answers false for each. That is
  // how a missing manager, which leaves main null, ends in the "no vmask data" return.
  auto hasData = [](database::ILayer* layer, int32_t j) {
    const database::LayerLod* lod = layer && j >= 0 ? layer->GetLod(uint32_t(j)) : nullptr;
    return lod && lod->GetBtCount() > 0;
  };
  // Searches down from the last LOD and stops at the first one with data. Gaps below that level
  // are not looked for.
  int32_t top = -1;
  for (int32_t j = n - 1; j >= 0 && top < 0; --j)
    if (hasData(main, j)) top = j;
  if (top < 0) {
    const std::string text = "Loaded terrain geometry has no vmask data at any LOD";
    KE_LOG_WARN("{}", text);
    legacy(14, "Warning", text);
    return {0, 0, -1};
  }
  if (top == n - 1) return {0, 0, 0};
  const std::string text = "Loaded terrain geometry has no vmask data in LOD #" + std::to_string(top + 1) +
                           " up to the shallowest LOD #" + std::to_string(n - 1);
  KE_LOG_WARN("{}", text);
  legacy(14, "Warning", text);

  Vec3i result{0, 0, 0};
  for (int32_t slot = 0; slot < _KmVPlotterHead::kSlotCount; ++slot) {
    const int32_t layerId = head->GetSlotLayerId(slot);
    // The manager cannot be null here, since finding a filled level in the main layer required
    // one.
    database::ILayer* layer = layerId >= 0 ? manager->GetLayerSafe(layerId) : nullptr;
    if (!layer) continue;
    int32_t rebuilt = 0;
    // Each step builds level j + 1 from level j, so the order must be ascending. With n = 6 and
    // top = 3, level 4 is built from 3 and then 5 from 4. A layer with no data at level top has
    // nothing to start from and is passed over unless a higher level has data.
    for (int32_t j = top; j <= n - 2; ++j)
      if (hasData(layer, j) && !hasData(layer, j + 1)) {
        head->RebuildLodsInAabb(layerId, j, j + 1, false, nullptr, false, 0);
        ++rebuilt;
      }
    if (layerId == head->GetSlotLayerId(0)) result.z = rebuilt;
    // Layers that needed nothing are neither counted in y nor logged.
    if (rebuilt > 0) {
      ++result.y;
      result.x += rebuilt;
      const std::string note = "Reconstructed " + std::to_string(rebuilt) + " LODs of vman layer #" +
                               std::to_string(layerId) + " (" + layer->GetName() +
                               ") which is referenced from Ph's #" + std::to_string(slot) + " layer slot";
      KE_LOG_WARN("{}", note);
      legacy(14, "Warning", note);
    }
  }
  return result;
}

} // namespace ke::studio
