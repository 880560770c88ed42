// The memory-growth detector's set-up and the small helpers.
#include "FirstSceneUtils.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "KmStreaming.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/SurfaceStats.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "game_core/KmProjCore.h"
#include "game_core/Streaming/kmStreaming.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmLegacyScene/VmScene.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <string>

namespace ke {

void PrintVec3(std::ostream& out, const float v[3]) { out << "[" << v[0] << ", " << v[1] << ", " << v[2] << "]"; }
void PrintVec3(std::ostream& out, const int32_t v[3]) { out << "[" << v[0] << ", " << v[1] << ", " << v[2] << "]"; }

// Each component is read before its own slot is written, so in and out may be the same array. A
// zero component comes out as negative zero, which still compares equal to zero.
void Vec3Negate(const float in[3], float out[3])
{
  for (int i = 0; i < 3; ++i) out[i] = -in[i];
}

// Each component is scaled, rounded and clamped on its own, then shifted into its byte: (1, 0.5,
// 0, 1) gives the bytes 255, 128, 0 and 255, that is 0xFF0080FF.
uint32_t PackColorRGBA8(const TVector4<float>& rgba)
{
  const float c[4] = {rgba.x, rgba.y, rgba.z, rgba.w};
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // Adding 0.5 before the truncation rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128.
    // The range is tested on the double, since converting a negative or oversized value straight
    // to an unsigned integer would be undefined.
    const double v = std::trunc(double(c[i]) * 255.0 + 0.5);
    const uint32_t byte = v >= 255.0 ? 255u : v > 0.0 ? uint32_t(v) : 0u; // a NaN packs to 0
    word |= byte << (8 * i);
  }
  // A red of 0.001 scales to 0.255, and 0.755 truncates to 0; if the other components are 0 too,
  // the word would be 0 without this line.
  if (word == 0 && std::max({c[0], c[1], c[2], c[3]}) > 0.0f) word = 1;
  return word;
}

// The text is built in a local string and then copied with its terminator, hence the extra byte:
// {1, 2, 3, 4} without a line end is 9 characters and takes 10 bytes. The local string dies on
// return, so the result has to live in the temporary storage; use it at once or copy it, and do
// not free it.
const char* TmpStrInt4(const int32_t v[4], bool lineEnd)
{
  const std::string text = "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) +
                           "," + std::to_string(v[3]) + ")" + (lineEnd ? "\n" : "");
  char* out = TmpStrAlloc(int32_t(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

} // namespace ke

namespace ke::studio {

// The callbacks capture nothing and look their objects up anew at each call, so they hold no
// pointer into this world. Keep it that way: a captured this would dangle once the world is
// destroyed, because the sources are set on the class and not on this world's detector.
void VoxelFirstScene::InstallLegacyMemorySources()
{
  // The streaming buffers, the renderer and the legacy scene are process-wide: what the
  // scene layer measures of them stays valid after this world is gone.
  scene::DebugLegacyCodeMemLeakDetector::Sources sources;
  // Records are appended to out, one for each entry the streaming object reports, with the name,
  // the bytes and the first two counters.
  sources.streamingBuffers = [](std::vector<scene::DebugLegacyCodeMemLeakDetector::Measurement::ClassRec>& out) {
    std::vector<kmstreaming::MemoryEntry> entries;
    kmstreaming::_KmStreaming::Instance().GetMemoryUsage(&entries);
    for (const kmstreaming::MemoryEntry& e : entries) out.push_back({e.name, e.bytes, e.counters[0], e.counters[1]});
  };
  sources.rendererBytes = [] { return KERendVolume::KevvRenderer().GetMemoryUsage(false); };
  sources.entityCount = [] { return uint64_t(KERendVolume::KevvRenderer().EntityMan().slots.count); };
  sources.legacyObjectCount = []() -> std::optional<uint64_t> { return uint64_t(KmGetVmScene().GetObjectCount()); };
  scene::DebugLegacyCodeMemLeakDetector::SetSources(std::move(sources));
}

// Creates the detector, hooks up its sources and then writes its settings to both logs. The option
// scales the detector's timing through the second constructor argument; without a command line, or
// without the option, the factor is 1.0.
void VoxelFirstScene::InitMemLeakDetector()
{
  const CommandLine* cmd = GetCommandLine();
  const double k = cmd ? cmd->GetOptionDouble("legacy-memleaktest-time-cf", 1.0) : 1.0;
  memLeakDetector = std::make_unique<scene::DebugLegacyCodeMemLeakDetector>(1.0, k);
  InstallLegacyMemorySources();
  // The values are read back from the detector instead of repeating the arguments, so the logs
  // show what it really works with.
  const scene::DebugLegacyCodeMemLeakDetector& d = *memLeakDetector;
  // Fixes two decimals for the legacy log; the lines of the other log below print the plain
  // values.
  auto two = [](double v) { return fmt::format("{:.2f}", v); };
  gLog << "Legacy code memleak/allocation anomaly detection setup:\n";
  gLog << ("  mAllowedGrowthPerHourPct: " + two(d.mAllowedGrowthPerHourPct) + "\n").c_str();
  gLog << ("  mCurrentMeasurementPeriodS: " + two(d.mCurrentMeasurementPeriodS) + "\n").c_str();
  gLog << ("  mEarlyState.mTriggerTimestampS: " + two(d.mEarlyState.mTriggerTimestampS) + "\n").c_str();
  gLog << ("  mLateState.mTriggerTimestampS: " + two(d.mLateState.mTriggerTimestampS) + "\n").c_str();
  KE_LOG_INFO("Legacy code memleak/allocation anomaly detection setup:");
  KE_LOG_INFO("  mAllowedGrowthPerHourPct: {}", d.mAllowedGrowthPerHourPct);
  KE_LOG_INFO("  mCurrentMeasurementPeriodS: {}", d.mCurrentMeasurementPeriodS);
  KE_LOG_INFO("  mEarlyState.mTriggerTimestampS: {}", d.mEarlyState.mTriggerTimestampS);
  KE_LOG_INFO("  mLateState.mTriggerTimestampS: {}", d.mLateState.mTriggerTimestampS);
}

void VoxelFirstScene::PrintVoxelMatterStats(int32_t collectionId)
{
  TLogBlock block(gLog, 1, "Calculating voxel stats..");
  _KmProjCore* core = KmGetProjCore();
  // The index is checked before the array is touched, and a slot in range may still hold null. A
  // missing core, a bad index, an empty slot and a head without a layer manager therefore all end
  // in the one error branch below.
  const _KmVPlotterHead* head = core && collectionId >= 0 && collectionId < int32_t(core->mHeads.mCount)
                                    ? core->mHeads.mHeads[collectionId]
                                    : nullptr;
  database::ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  if (!manager) {
    // Only a set-up collection has a layer manager to walk.
    KE_LOG_ERROR("VoxelFirstScene::PrintVoxelMatterStats: collection {} is not set up", collectionId);
    // Attribute 12 applies to this message alone; 7 is put back before the return, as it is after
    // the result line, so that later output does not inherit the colour.
    gLog.SetAttr(12) << ("Error: collection #" + std::to_string(collectionId) + " is not set up\n").c_str();
    gLog.SetAttr(7);
    return;
  }
  kmstreaming::KmGenerateMatterStats(core, collectionId, 1);
  gLog << "Surface voxels (may take a while): ";
  // The finest level over the whole volume: coarser levels repeat the same voxels.
  const _VmVolumeSurfaceUtil::SurfStatsResult r =
      _VmVolumeSurfaceUtil::_SurfStats(manager, uint32_t(head->GetSlotLayerId(0)), nullptr, 0, 0, false, false);
  gLog.SetAttr(14) << "Surface voxels: " << TmpStrUInt64(r.surfaceVoxels, 0, 0, ',') << " (total tested: "
                   << TmpStrUInt64(r.voxels, 0, 0, ',') << ")\n";
  gLog.SetAttr(7);
  KE_LOG_INFO("Surface voxels: {} (total tested: {}", r.surfaceVoxels, r.voxels);
}

} // namespace ke::studio
