// Collection bounds and the layer block-count printout.
#include "FirstSceneSources.h"

#include "VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <cstdio>
#include <filesystem>

namespace ke::studio {

namespace {

// The geometry layer's level j of the head, null when the head has none there.
const database::LayerLod* GeometryLod(const _KmVPlotterHead& head, int32_t j)
{
  // The head keeps one record per level, with a slot per kind of layer; the lod pointer is passed
  // on as it is, so callers must test it for null.
  return head.GetLodRecord(j).slots[_KmVPlotterHead::kSlotVolume].lod;
}

} // namespace

// Walks from the last level, the coarsest, towards level 0 and stops at the first one over the
// limit. With counts 900, 200, 40 for levels 0 to 2 and a limit of 250, levels 2 and 1 pass, level
// 0 breaks the loop and the result is 1. If even the last level is over the limit, it is still
// returned.
int32_t ChooseAABBLevel(const _KmVPlotterHead& head, int64_t maxBtCount)
{
  const int32_t lodCount = head.GetRecordCount();
  if (lodCount <= 0) return 0;
  if (maxBtCount == 0) return 0;
  int32_t level = lodCount - 1;
  for (int32_t j = lodCount - 1; j >= 0; --j) {
    // A level without a geometry layer does not stop the walk and can itself become the result.
    const database::LayerLod* lod = GeometryLod(head, j);
    if (lod && lod->GetBtCount() > uint64_t(maxBtCount)) break;
    level = j;
  }
  return level;
}

std::string FormatAABBiMetres(const KmAabbI& box)
{
  // 8192 units make a metre, so 12288 prints as 1.50. A 32-bit coordinate takes at most 10
  // characters here, so the six numbers and their separators fit the buffer.
  char text[160];
  std::snprintf(text, sizeof text, "%.2f,%.2f,%.2f..%.2f,%.2f,%.2f", box.min[0] / 8192.0, box.min[1] / 8192.0,
                box.min[2] / 8192.0, box.max[0] / 8192.0, box.max[1] / 8192.0, box.max[2] / 8192.0);
  return text;
}

KmAabbI& GetCollectionAABBi(KmAabbI& out, _KmVPlotterHead& head, bool fast, uint64_t flag, int64_t maxBtCount,
                            bool verbose)
{
  // Static because the throttle has to outlast the guard, which lives for one call.
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = fast ? 5.0 : 0.1;
  guard.initialReportInterval = 0.0;
  guard.backoffFactor = 1.0;
  guard.throttle = &sThrottle;
  guard.infoText = "ph=" + head.GetName() + " NOTE: may take long if DB is large (ie false alarm)";
  guard.function = "GetCollectionAABBi";
  guard.legacyLog = true;

  if (verbose) gLog << "Calculating geometry AABB of a collection (voxel DB)..\n";
  const int32_t lodCount = head.GetRecordCount();
  // Emptied before the level check, so a head without levels gives an empty box instead of the
  // caller's old values.
  out = KmAabbI::Empty();
  if (lodCount > 0) {
    const int32_t level = ChooseAABBLevel(head, maxBtCount);
    Box3<int> box(true);
    // The chosen level goes in together with the last one as a range; of the 64-bit flag just zero
    // or non-zero is passed on.
    head.GetContentAABBDcFast(box, level, lodCount - 1, fast, nullptr, flag != 0);
    out = {{box.min.x, box.min.y, box.min.z}, {box.max.x, box.max.y, box.max.z}};
  }
  if (verbose) {
    if (out.IsEmpty()) {
      gLog.SetAttr(14) << "Warning: Failed to calculate approximate geometry AABB of collection (voxel DB)\n";
      // The log keeps its attribute between writes, so it is set again here or later lines would
      // carry the warning's.
      gLog.SetAttr(7);
    } else {
      gLog << ("Approximate geometry AABB of collection (voxel DB) is " + FormatAABBiMetres(out) + "[m]\n").c_str();
    }
  }
  return out;
}

bool ResolveScriptVoxelPath(const std::string& given, const std::vector<std::string>& roots, std::string& resolved)
{
  if (IsPlainAssetRelPath(given)) {
    for (const std::string& root : roots) {
      // The check is repeated for each root, because the same relative path can resolve inside one
      // folder and outside another.
      if (root.empty() || !IsSafeAssetRelPath(given, root)) continue;
      const std::string full = (std::filesystem::path(root) / given).generic_string();
      // The error_code overload does not throw; a path that cannot be queried counts as not found
      // and the next root is tried.
      std::error_code ec;
      if (std::filesystem::is_regular_file(full, ec)) {
        resolved = full;
        return true;
      }
    }
  }
  // Reached both by a malformed path and by one that no root holds; resolved is left untouched in
  // either case.
  KE_LOG_WARN("FirstScene::ResolveScriptVoxelPath: refused '{}' (not a plain path to a file under the voxel or "
              "data folder)",
              given);
  return false;
}

void VPuzzleObject::DebugPrintLayerBtCounts(const char* name, int32_t periodMs)
{
  // A period of zero or less turns the printout off.
  if (periodMs < 1) return;
  const double now = GetAppTime();
  const double period = periodMs / 1000.0;
  // Set on the first call that gets here, one period back, so that the first printout need not
  // wait. The one timestamp serves all names and objects.
  static double sLast = now - period;
  if (now - sLast < period) return;
  sLast = now;
  gLog << name << ": ";
  database::LayerManager* manager = KmGetVmScene().GetCollection(2);
  database::ILayer* layer = manager ? manager->FindLayer(name, database::kMatchExact) : nullptr;
  for (uint32_t level = 0; level < 5; ++level) {
    // A missing manager, layer or level prints "?" in its place, so the line has five entries
    // whatever is loaded.
    const database::LayerLod* lod = layer ? layer->GetLod(level) : nullptr;
    gLog << (lod ? std::to_string(lod->GetBtCount()) : std::string("?")).c_str() << " ";
  }
  gLog << "\n";
}

} // namespace ke::studio
