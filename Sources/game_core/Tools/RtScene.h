// The scene the still-frame tool and its workers trace, set up alike in both so that tiles
// traced anywhere make one picture: the ".km" file's first collection scaled 2^scale units
// per finest voxel, with the coarser levels built for a file that holds the finest only,
// and the raytracer's scratch files (its direction sets) in the user's cache folder, never
// in the current one.
#pragma once

#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rttool {

constexpr int kDefaultScale = 10; // 12.5 cm voxels: 8192 units per metre

// $XDG_CACHE_HOME/kelvane/rt_render (~/.cache/... without it); empty without either.
inline std::string CacheFolder()
{
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg) + "/kelvane/rt_render";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::string(home) + "/.cache/kelvane/rt_render";
  return {};
}

constexpr int kLodCount = 6; // the finest level and the five coarser ones a world's collection has

// A file that holds the finest level only gets the coarser ones the ray descent starts
// from: without them every far hit is a whole block taken as one sphere. The occupancy
// goes first (the colour, normal and material averages read it); then the head's records
// are made again so that they name the new levels. The reason it could not, or empty.
inline std::string BuildCoarserLods(ke::database::LayerManager& manager, _KmVPlotterHead& head)
{
  using Head = _KmVPlotterHead;
  auto* volume = manager.GetLayerSafe(head.GetSlotLayerId(Head::kSlotVolume));
  if (!volume || volume->GetLodCount() != 1) return {};
  std::vector<int32_t> ids{head.GetSlotLayerId(Head::kSlotVolume)};
  for (int32_t slot = 0; slot < Head::kSlotCount; ++slot) {
    const int32_t id = head.GetSlotLayerId(slot);
    auto* layer = id >= 0 ? manager.GetLayerSafe(id) : nullptr;
    // Only the file's own layers: the head's empty ones are left as they are.
    if (!layer || layer->GetLodCount() != 1 || layer->GetBtCount(0) == 0) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  for (const int32_t id : ids)
    if (head.RebuildLodsInAabb(id, 0, kLodCount - 1, true, nullptr, id != ids[0], 0) != 0)
      return "cannot build the coarser levels of";
  head.CleanupData();
  head.Init(0, nullptr, &manager, nullptr);
  if (head.PrepareRenderLayers(1) != 0 || KmPenCount(head) != kLodCount) return "cannot build the coarser levels of";
  return {};
}

// Loads the scene into core (whose head 0 it makes), with the coarser levels built unless
// told to keep the file's own; the reason it could not, or empty.
inline std::string LoadScene(ke::database::LayerManager& manager, _KmProjCore& core, const std::string& km, int scale,
                             bool coarserLods)
{
  // The direction sets go below the cache folder, made when missing.
  const std::string cache = CacheFolder();
  auto& folders = core.mFolders;
  if (cache.empty() || cache.size() >= sizeof folders.root)
    return "no cache folder (XDG_CACHE_HOME or HOME, absolute and shorter than 260 characters) for";
  std::memcpy(folders.root, cache.c_str(), cache.size() + 1);
  folders.data[0] = 0;
  folders.temp[0] = 0;

  Box3<int> box{true};
  if (!ke::database::ImportSceneFile(manager, km.c_str(), &box, nullptr)) return "cannot read";
  core.mHeads.Clear();
  auto* head = new _KmVPlotterHead(0); // the core deletes it
  core.mHeads.mHeads[0] = head;
  core.mHeads.mCount = 1;
  head->Init(0, nullptr, &manager, nullptr);
  if (head->PrepareRenderLayers(1) != 0 || !head->GetLodRecord(0).slots[0].lod) return "no occupancy layer in";
  if (coarserLods)
    if (const std::string why = BuildCoarserLods(manager, *head); !why.empty()) return why;
  if (scale) head->ScaleByPoT(scale);
  return {};
}

} // namespace rttool
