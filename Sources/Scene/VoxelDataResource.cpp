/*
 * Measures the voxels of the shared atlas collection and exports them to a scene file.
 * RefreshStatistics scans occupancy masks for the voxel count and content bounds; Save turns those
 * bounds into a region, copies each layer of it into the impex collection, rebuilds LODs there,
 * compresses colours and exports the result. SaveAsAsset wraps this for relative paths: it
 * confines the path to the Voxels folder, saves, then updates the asset registry. The impex
 * collection is shared state that each save clears and refills, so two saves must not overlap.
 */
#include "Scene/VoxelDataResource.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/Text/StringUtils.h"
#include "Database/Private/BtIterator.h"
#include "Database/Private/BtMaskGeometry.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelMaterials.h"
#include "game_core/Query/KmEditRefresh.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumeAgentGeometryCopy.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "Scene/Scene.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <future>
#include <vector>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ke::scene {

namespace {

constexpr int32_t kImpexCollection = 1;
constexpr int32_t kAtlasCollection = 3;

// Returns null when the core does not exist or the id is outside its table. Callers test the
// result before use.
_KmVPlotterHead* CollectionHead(int32_t id)
{
  _KmProjCore* core = KmGetProjCore();
  if (!core || id < 0 || id >= core->mHeads.mCount) return nullptr;
  return core->mHeads.mHeads[id];
}

::Box3<int> ToBox(const VoxelDataResource::Box3& b)
{
  ::Box3<int> out;
  out.min = {b.min[0], b.min[1], b.min[2]};
  out.max = {b.max[0], b.max[1], b.max[2]};
  return out;
}

VoxelDataResource::Box3 FromBox(const ::Box3<int>& b)
{
  VoxelDataResource::Box3 out;
  out.min[0] = b.min.x, out.min[1] = b.min.y, out.min[2] = b.min.z;
  out.max[0] = b.max.x, out.max[1] = b.max.y, out.max[2] = b.max.z;
  return out;
}

// A box that is flat or inverted on even one axis counts as empty.
bool HasVolume(const VoxelDataResource::Box3& b)
{
  return b.min[0] < b.max[0] && b.min[1] < b.max[1] && b.min[2] < b.max[2];
}

// Rounds down to a multiple of 2^s, also below zero: with s = 5, 37 gives 32 and -1 gives -32,
// where a division would have rounded -1 to 0.
int32_t AlignDown(int32_t v, uint32_t s) { return static_cast<int32_t>((static_cast<int64_t>(v) >> s) << s); }
// Rounds up to a multiple of 2^s: with s = 5, 33 gives 64 and 64 stays 64. The sum is done in 64
// bits and capped at INT32_MAX, so a result at the cap is not a multiple.
int32_t AlignUp(int32_t v, uint32_t s)
{
  const int64_t up = ((static_cast<int64_t>(v) + (int64_t(1) << s) - 1) >> s) << s;
  return static_cast<int32_t>(std::min<int64_t>(up, INT32_MAX));
}

// The occupancy LOD the statistics scan: the atlas head's volume slot at max(terminal, 3).
ke::database::LayerLod* ScannedLod(int32_t terminalLod)
{
  _KmVPlotterHead* atlas = CollectionHead(kAtlasCollection);
  // A terminal LOD of 0 scans level 3 and one of 5 scans level 5. If the atlas has no record for
  // that level the result is null.
  const int32_t level = std::max(terminalLod, 3);
  if (!atlas || level >= atlas->GetRecordCount()) return nullptr;
  return atlas->GetLodRecord(level).slots[_KmVPlotterHead::kSlotVolume].lod;
}

} // namespace

// Does nothing while mStatisticsValid is set. Otherwise mContentBounds is both input and output:
// it first limits the scan, then is replaced by the bounds of the voxels found.
void VoxelDataResource::RefreshStatistics()
{
  if (mStatisticsValid) return;
  ke::database::LayerLod* lod = ScannedLod(mTerminalVoxelLod);
  // The valid flag stays clear on this path, so the next call tries again once a level exists.
  if (!lod) {
    mVoxelCount = 0;
    return;
  }
  // Edited space must join the bounds before the scan, since voxels outside the scanned box would
  // be neither counted nor included in the new bounds.
  if (HasVolume(mModifiedRegion)) {
    ::Box3<int> content = ToBox(mContentBounds);
    KmBoxIUnion(content, ToBox(mModifiedRegion), true);
    mContentBounds = FromBox(content);
    mModifiedRegion = Box3();
  }
  // The scan box grows to whole blocks of edge 2^s: with s = 5, bounds of 10 to 40 become 0 to 64.
  // Masks are counted whole, not clipped to the old bounds.
  const uint32_t s = lod->GetBtEdgeExponent();
  Box3 scan;
  for (int a = 0; a < 3; ++a) {
    scan.min[a] = AlignDown(mContentBounds.min[a], s);
    scan.max[a] = AlignUp(mContentBounds.max[a], s);
  }
  ::Box3<int> content(true);
  uint64_t total = 0;
  if (HasVolume(scan)) {
    const ::Box3<int> box = ToBox(scan);
    ke::database::ReadBtIterator it;
    lod->ReadBtIteratorAabb(it, &box, false);
    for (; it.IsValid(); it.Next()) {
      if (!it.Exists()) continue;
      const uint8_t* mask = it.GetMask();
      if (!mask) continue;
      uint64_t count = 0;
      // The mask is 64 bytes, read as eight 64-bit words, which makes 512 occupancy bits per
      // block. memcpy avoids assuming the mask is aligned for uint64_t.
      for (int w = 0; w < 8; ++w) {
        uint64_t word;
        std::memcpy(&word, mask + 8 * w, 8);
        count += static_cast<uint64_t>(std::popcount(word));
      }
      if (count == 0) continue;
      const ke::database::BtKey key = it.GetBtPosition();
      // Block keys become voxel corners by a shift: key 3 with s = 5 starts at 96.
      const int32_t corner[3] = {int32_t(uint32_t(key.x) << s), int32_t(uint32_t(key.y) << s),
                                 int32_t(uint32_t(key.z) << s)};
      total += count;
      // The exact bounds only matter for a block that reaches outside those found so far.
      const int64_t edge = int64_t(1) << s;
      // The edge is 64-bit, so corner plus edge cannot overflow for blocks near the top of the
      // int32_t range.
      if (corner[0] >= content.min.x && corner[1] >= content.min.y && corner[2] >= content.min.z &&
          corner[0] + edge <= content.max.x && corner[1] + edge <= content.max.y && corner[2] + edge <= content.max.z)
        continue;
      ::Box3<int> bounds(true);
      ke::database::GetBtMaskBounds(bounds, mask, corner, s);
      KmBoxIUnion(content, bounds, true);
    }
  }
  mContentBounds = FromBox(content);
  mVoxelCount = total;
  mStatisticsValid = 1;
  const int32_t* p = mAtlasPosition;
  // Minimum above maximum means that no occupied block was found. The bounds then become a box of
  // 4096 each way around the atlas position, so 1000 gives -3096 to 5096.
  if (mContentBounds.min[0] > mContentBounds.max[0]) {
    for (int a = 0; a < 3; ++a) {
      mContentBounds.min[a] = p[a] - 4096;
      mContentBounds.max[a] = p[a] + 4096;
    }
  }
  // The local bounds are symmetric about the atlas position, using the farther side of the content
  // on each axis. With position 100 and content from 50 to 300 the extent is 200, giving -100 to
  // 300.
  int64_t extent[3];
  for (int a = 0; a < 3; ++a)
    extent[a] = std::max(std::llabs(int64_t(mContentBounds.min[a]) - p[a]),
                         std::llabs(int64_t(mContentBounds.max[a]) - p[a]));
  if (std::min({extent[0], extent[1], extent[2]}) == 0) extent[0] = extent[1] = extent[2] = int64_t(1) << s;
  for (int a = 0; a < 3; ++a) {
    // Computed in 64 bits and clamped, since position plus or minus extent can leave the int32_t
    // range.
    mLocalBounds.min[a] = static_cast<int32_t>(std::max<int64_t>(p[a] - extent[a], INT32_MIN));
    mLocalBounds.max[a] = static_cast<int32_t>(std::min<int64_t>(p[a] + extent[a], INT32_MAX));
  }
}

// Two to the power of the load LOD, so LOD 3 gives 8.
float VoxelDataResource::GetLoadLodScale() const { return std::ldexp(1.0f, mLoadLod); }

// LOD 0 gives 1/128, LOD 7 gives 1 and LOD 8 gives 2: the size doubles with each level.
float VoxelDataResource::GetVoxelSize() const { return 1.0f / std::ldexp(1.0f, 7 - mLoadLod); }

namespace {

using Clock = std::chrono::steady_clock;

// Also moves lap to now, so successive calls with the same variable time successive stages and not
// the total.
double SecondsSince(Clock::time_point& lap)
{
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - lap).count();
  lap = now;
  return seconds;
}

// The main-thread watchdog stays off while a save blocks the frame thread, on every way out.
struct WatchdogOff
{
  // The destructor sets the flag to true and does not restore an earlier value, so instances must
  // not be nested. Copying is deleted for the same reason: a copy's end would switch the watchdog
  // on early.
  WatchdogOff() { KELog::SetMainThreadWatchFlag(false); }
  ~WatchdogOff() { KELog::SetMainThreadWatchFlag(true); }
  WatchdogOff(const WatchdogOff&) = delete;
  WatchdogOff& operator=(const WatchdogOff&) = delete;
};

// The layers a save carries: occupancy, render colours and normals, material attributes,
// then every material mask of the voxel material table but the default one.
std::vector<std::string> SavedLayerNames()
{
  std::vector<std::string> names = {"volume",          "rend/color4", "rend/color32", "rend/color4bck",
                                    "rend/color32bck", "rend/n16",    "metallicity4", "roughness4"};
  const KE_VOLUME_MAT::_BaseMatTable& table = KE_VOLUME_MAT::gBaseMatTable;
  // The count is taken as leaving out the default entry, so the index range is one longer when
  // there is one. With a count of 4 and default index 0 the loop visits 0 to 4 and skips 0.
  const int32_t total = table.GetMaterialCount() + (table.GetDefaultIndex() >= 0 ? 1 : 0);
  for (int32_t i = 0; i < total; ++i) {
    if (i == table.GetDefaultIndex()) continue;
    if (const KE_VOLUME_MAT::MaterialRecord* m = table.GetMaterial(i))
      names.emplace_back(m->name, static_cast<size_t>(std::clamp(m->nameLength, 0, int32_t(sizeof(m->name)))));
  }
  return names;
}

// The name travels with the counts because the copy may finish on another thread and is logged
// later, when its future is collected.
struct LayerCopyResult
{
  std::string name;
  KEPlotterAgent::_GeometryCopyAgent::_OpStats stats;
};

// Copies one atlas layer at level L over region into the impex layer of the same name,
// moved by minus the atlas position.
LayerCopyResult CopyLayer(_KmVPlotterHead* impex, _KmVPlotterHead* atlas, int32_t atlasLayer, int32_t level,
                          const ::Box3<int>& region, const std::string& name, const int32_t position[3])
{
  using KEPlotterAgent::_GeometryCopyAgent;
  LayerCopyResult out{name, {}};
  ke::database::ILayer* layer = atlas->GetLayerManager()->GetLayerSafe(atlasLayer);
  // Fallback block exponent for blocks of 8 cells per edge: level 3 gives 6, a block of 64. The
  // layer's own LOD entry replaces it when one matches the level.
  uint32_t s = 3 + uint32_t(std::max(level, 0));
  for (uint32_t i = 0; layer && i < layer->GetLodCount(); ++i)
    if (const ke::database::LayerLod* lod = layer->GetLod(i); lod && int32_t(lod->GetLevel()) == level)
      s = lod->GetBtEdgeExponent();
  ::Box3<int> aligned;
  // Aligning to s + 1 widens the region to whole pairs of blocks: with s = 5 the grid is 64, so a
  // minimum of 70 becomes 64 and a maximum of 70 becomes 128.
  aligned.min = {AlignDown(region.min.x, s + 1), AlignDown(region.min.y, s + 1), AlignDown(region.min.z, s + 1)};
  aligned.max = {AlignUp(region.max.x, s + 1), AlignUp(region.max.y, s + 1), AlignUp(region.max.z, s + 1)};
  _GeometryCopyAgent agent;
  agent.mSources[0] = {atlas, kAtlasCollection};
  // Source and destination use the same level. It is clamped before the cast, as a value outside 0
  // to 255 would wrap in uint8_t.
  const KEPlotterAgent::_CopyParams params(0, uint8_t(std::clamp(level, 0, 255)), uint8_t(std::clamp(level, 0, 255)),
                                           true, aligned);
  // Makes the stored voxels relative to the object: with an atlas position of 1000, a voxel at
  // 1010 lands at 10.
  const KEPlotterAgent::_CopyTransform transform =
      _GeometryCopyAgent::MakeWcPosTransform({0, 0, 0}, {0, 0, 0}, {-position[0], -position[1], -position[2]});
  // Silent: a layer the impex collection lacks is passed over, and the save logs each copy's counts itself.
  out.stats = agent.CopyLayerByName(impex, name.c_str(), 0, ke::database::kMatchSuffix, 0, params, transform, 0, 0);
  return out;
}

} // namespace

// The stages depend on each other: copying must finish before LODs are rebuilt, compression then
// covers all levels, and export reads the result. Expected failures return false, but an exception
// from a layer copy is rethrown to the caller.
bool VoxelDataResource::Save(const std::string& fullPath, bool quick)
{
  WatchdogOff watchdog;
  Clock::time_point start = Clock::now();
  Clock::time_point lap = start;
  KE_LOG_INFO("VoxelDataResource::Save: saving to file {}, quick={}", fullPath, quick);
  if (mReadOnly) {
    KE_LOG_INFO("VoxelDataResource::Save: only atlas objects can be saved");
    return false;
  }
  _KmVPlotterHead* atlas = CollectionHead(kAtlasCollection);
  _KmVPlotterHead* impex = CollectionHead(kImpexCollection);
  studio::IVoxelContext* voxels = mScene ? mScene->GetVoxelContext() : nullptr;
  if (!atlas || !impex || !atlas->GetLayerManager() || !voxels) {
    KE_LOG_INFO("VoxelDataResource::Save: unable to save file {} (no atlas or impex collection)", fullPath);
    return false;
  }
  // No atlas element is bound to a resource yet, so the copy level is the terminal LOD.
  const int32_t level = mTerminalVoxelLod;

  // Clears whatever an earlier save left, which would otherwise be exported along with this
  // object.
  impex->CleanupData();
  // Every level's entry of a collection records its set-up parameter + 13; the head keeps it once.
  voxels->SetupCollection(kImpexCollection, atlas->mBaseLevel - 13, true, FilePath());
  // Looked up again after the set-up, so that the later stages do not rely on a head pointer taken
  // before it.
  impex = CollectionHead(kImpexCollection);
  if (!impex || !impex->GetLayerManager()) {
    KE_LOG_INFO("VoxelDataResource::Save: unable to save file {} (no impex collection)", fullPath);
    return false;
  }

  // Must run before the bounds are read, so that edits since the last scan fall inside the copied
  // region.
  RefreshStatistics();
  ::Box3<int> region;
  // A completed scan replaces inverted bounds, so this fixed box serves the case where there was
  // no level to scan.
  if (mContentBounds.min[0] > mContentBounds.max[0]) {
    region.min = {0, 0, 0};
    region.max = {8191, 8191, 8191};
  } else {
    // Adds a margin of 1024 voxels on each side, clamped so that bounds near the int32_t limits do
    // not wrap.
    auto grow = [](int32_t v, int32_t d) { return int32_t(std::clamp<int64_t>(int64_t(v) + d, INT32_MIN, INT32_MAX)); };
    region.min = {grow(mContentBounds.min[0], -1024), grow(mContentBounds.min[1], -1024),
                  grow(mContentBounds.min[2], -1024)};
    region.max = {grow(mContentBounds.max[0], 1024), grow(mContentBounds.max[1], 1024),
                  grow(mContentBounds.max[2], 1024)};
  }
  KE_LOG_INFO("VoxelDataResource::Save: time to prepare : {}s", SecondsSince(lap));

  // The pool is optional. Without it each copy runs at once on this thread, and the rest of the
  // save does not change.
  ke::ThreadPool* pool = ke::GetAppFramePool() ? &ke::GetAppFramePool()->GetPool(false) : nullptr;
  std::vector<std::future<LayerCopyResult>> copies;
  const ke::database::ILayerManager& atlasLayers = *atlas->GetLayerManager();
  const int32_t position[3] = {mAtlasPosition[0], mAtlasPosition[1], mAtlasPosition[2]};
  for (const std::string& name : SavedLayerNames()) {
    // A layer name the atlas does not have is skipped without failing the save.
    const int32_t id = atlasLayers.FindLayerId(name.c_str(), ke::database::kMatchWord);
    if (id < 0) continue;
    // Everything is captured by value. The name in particular must be copied, because the list it
    // refers to is gone after the loop while pool tasks may still be running.
    auto task = [=]() { return CopyLayer(impex, atlas, id, level, region, name, position); };
    if (pool) {
      copies.push_back(pool->TaskWithResult(task));
    } else {
      // A packaged task stores a thrown exception in its future, just as the pool route is
      // expected to, so the loop below handles both in one way.
      std::packaged_task<LayerCopyResult()> inline_task(task);
      copies.push_back(inline_task.get_future());
      inline_task();
    }
  }
  // Every task ends before an exception leaves: the tasks write into the impex collection.
  std::exception_ptr failure;
  for (std::future<LayerCopyResult>& copy : copies) {
    try {
      const LayerCopyResult r = copy.get();
      KE_LOG_INFO("  layer {} load_bt:{} load_sep:{} store_bt:{} store_sep:{}", r.name, r.stats.load_bt_vx_c,
                  r.stats.load_sep_vx_c, r.stats.store_bt_vx_c, r.stats.store_sep_vx_c);
    } catch (...) {
      // Only the first exception is kept; later ones are dropped, but their futures are still
      // waited for.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  KE_LOG_INFO("VoxelDataResource::Save: time to copy : {}s", SecondsSince(lap));

  // The copies filled a single level, so the other levels are brought in line here, before
  // compression walks from LOD 0 to the last.
  voxels->ValidateAndFixLodsInVoxelDB(kImpexCollection, true);
  KE_LOG_INFO("VoxelDataResource::Save: time to reconstruct LODs: {}s", SecondsSince(lap));

  const ke::database::ILayerManager& impexLayers = *impex->GetLayerManager();
  const int32_t lastLod = std::max(impex->GetRecordCount() - 1, 0);
  // Returns -1 when either layer is missing. A non-zero result only leads to a warning below, and
  // the save goes on.
  auto compress = [&](const char* from, const char* to) {
    const int32_t src = impexLayers.FindLayerId(from, ke::database::kMatchWord);
    const int32_t dst = impexLayers.FindLayerId(to, ke::database::kMatchWord);
    if (src < 0 || dst < 0) return -1;
    // The full-precision colours are dropped: the file carries the 4-bit cells only.
    return impex->CompressC32ToC4(src, dst, 0, lastLod, true, nullptr);
  };
  const int32_t c1 = compress("rend/color32", "rend/color4");
  const int32_t c2 = compress("rend/color32bck", "rend/color4bck");
  if (c1 != 0 || c2 != 0) KE_LOG_WARN("CompressC32ToC4 : no data ?");
  KE_LOG_INFO("VoxelDataResource::Save: time to compress : {}s", SecondsSince(lap));

  KE_LOG_WARN("VoxelDataResource::Save: saving unoptimized DB content from impexPH to {} - optimization would be too "
              "slow in some cases - fix this by doing LOD reconstruction, compression, DB optimization and saving "
              "with an asyncImpexPh (that may need an array of sync impexes - TODO later)",
              fullPath);
  ke::database::KmExportSettings settings;
  settings.encoding = 3;
  settings.enc_block_max_size = 1048576;
  // This is the one place where quick changes the result: copying, LOD rebuilding and compression
  // are the same for both modes.
  settings.quality = quick ? 20 : 75;

  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(fullPath).parent_path();
  // The error code is ignored on purpose of flow: if the folder could not be made, the export
  // below fails and reports it.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  float seconds = 0.0f;
  if (!ke::database::ExportSceneFile(*impex->GetLayerManager(), fullPath.c_str(), &settings, &seconds)) {
    KE_LOG_INFO("VoxelDataResource::Save: unable to save file {}", fullPath);
    return false;
  }
  mSaved = 1;
  KE_LOG_INFO("VoxelDataResource::Save: time to export KM file : {}s", SecondsSince(lap));
  KE_LOG_INFO("VoxelDataResource::Save: saved in {} s", std::chrono::duration<double>(Clock::now() - start).count());
  return true;
}

// Appends .km unless the name already ends in it, in any letter case: "a/b.KM" stays, "tree.v2"
// becomes "tree.v2.km". A dot before the last slash is no extension, so "a.b/tree" gains one too.
// This builds text only; ResolveScriptPath does the containment check.
std::string VoxelDataResource::ResolveVoxelFilePath(const Scene& scene, const std::string& relative)
{
  std::string path = scene.GetPlexaFolderText() + "Voxels/" + relative;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string extension;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) extension = path.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != "km") path += ".km";
  return path;
}

namespace {

// realpath of the deepest existing folder of path, with the rest appended.
bool RealPathOfExistingParent(const std::filesystem::path& path, std::filesystem::path& out)
{
  // realpath needs an existing path, and a new save target has none. For /p/Voxels/new/a.km with
  // only /p/Voxels present, the loop moves new/a.km into rest and resolves the remainder. A
  // relative path with no existing part runs empty and fails.
  std::filesystem::path existing = path;
  std::filesystem::path rest;
  std::error_code ec;
  while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  if (existing.empty()) return false;
  char resolved[PATH_MAX];
  if (!::realpath(existing.c_str(), resolved)) return false;
  out = rest.empty() ? std::filesystem::path(resolved) : std::filesystem::path(resolved) / rest;
  return true;
}

} // namespace

// Checks twice: first the text of each path part, then the real location after symbolic links are
// followed. fullPath is written only on success.
bool VoxelDataResource::ResolveScriptPath(const Scene& scene, const std::string& relative, std::string& fullPath)
{
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty parts come from a doubled or trailing slash, so "a//b" and "a/" are refused along with
    // "." and "..".
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string resolved = ResolveVoxelFilePath(scene, relative);
  std::filesystem::path real;
  std::filesystem::path folder;
  if (!RealPathOfExistingParent(resolved, real)) return false;
  // The folder is resolved the same way as the target; otherwise a link in its own path would make
  // the two prefixes differ.
  if (!RealPathOfExistingParent(scene.GetVoxelsFolder().ToString(), folder)) return false;
  std::string below;
  // An empty or "/" remainder means the target is the Voxels folder itself and not something below
  // it.
  if (!str::IsPathUnder(real.string(), folder.string(), below) || below.empty() || below == "/") return false;
  fullPath = real.string();
  return true;
}

// On failure returns null and, if error is given, sets its text. An exception rethrown by Save
// passes through without setting it.
std::shared_ptr<Asset> VoxelDataResource::SaveAsAsset(const std::string& relative, bool overwrite, std::string* error)
{
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return std::shared_ptr<Asset>();
  };
  if (!mScene || !mScene->IsServer()) return fail("Not a server scene");
  std::string resolved;
  if (!ResolveScriptPath(*mScene, relative, resolved)) return fail("Path is outside the Voxels folder");
  FilePath path(resolved);
  path.Normalize();
  const std::string full = path.ToString();
  std::error_code ec;
  // Overwriting accepts an existing file but not a directory; without it anything already at the
  // path stops the save.
  if (overwrite) {
    if (std::filesystem::is_directory(full, ec)) return fail("Path is a directory");
  } else if (std::filesystem::exists(full, ec)) {
    return fail("File already exists");
  }
  // Saves with quick off, so at the higher quality, and must succeed before the asset registry is
  // told about the file.
  if (!Save(full, false)) return fail("Failed to save voxel data resource");
  // "modified" refreshes the file's asset, or registers it when the source has none yet.
  return Assets::Get().UpdateAssetAtPath(full, modified, std::string(), Guid(), false);
}

} // namespace ke::scene
