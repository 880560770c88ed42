// The scene the still-frame tool and its workers trace, set up alike in both so that tiles
// traced anywhere make one picture: the ".km" file's first collection scaled 2^scale units
// per finest voxel, and the raytracer's scratch files (its direction sets) in the user's
// cache folder, never in the current one.
#pragma once

#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <cstdlib>
#include <cstring>
#include <string>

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

// Loads the scene into core (whose head 0 it makes); the reason it could not, or empty.
inline std::string LoadScene(ke::database::LayerManager& manager, _KmProjCore& core, const std::string& km, int scale)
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
  if (scale) head->ScaleByPoT(scale);
  return {};
}

} // namespace rttool
