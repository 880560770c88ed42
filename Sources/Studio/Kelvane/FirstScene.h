// ke::studio::FirstScene: the voxel world of one process as the application shell
// drives it. The shell creates it in the frame step once a side is ready, steps it
// every frame and destroys it at shut-down. The voxel world driver implements it and
// installs its maker with SetFirstSceneMaker; until then no voxel world is created and
// every voxel step is skipped. Until the driver's maker is installed the studio installs
// the empty world's (MakeEmptyFirstScene), so the sides' frame steps run without voxels.
#pragma once

#include "game_core/KmVolumeDbInfo.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class FilePath;
}

namespace ke::render {
struct RenderTargetInfo;
}

namespace ke::studio {

class IVoxelContext;
struct MemoryStatsRecord;

// A collection's memory figures, in the layer manager's order.
struct CollectionMemoryUsageInfo
{
  uint64_t currentLoad, peakLoad, totalLoad;
  uint64_t currentBlockCount, peakBlockCount, totalBlockCount;
  uint64_t currentBTSize, peakBTSize, totalBTSize;
  uint64_t currentElmSize, peakElmSize, totalElmSize;
  uint64_t btDictionarySize;
};
static_assert(sizeof(CollectionMemoryUsageInfo) == 13 * sizeof(uint64_t));

// A collection's page traffic, as the layer manager counts it.
struct CollectionPerfCounters
{
  uint64_t pageAccessCount, pageHitCount, pageMissCount;
  double pageHitRatio, pageMissRatio;
  uint64_t pageEvictCount, pageDiskReadCount;
  double pageDiskReadDurationMinMs, pageDiskReadDurationMaxMs, pageDiskReadAvgDurationMs,
      pageDiskReadTotalDurationMs;
  uint64_t pageDiskWriteCount;
  double pageDiskWriteDurationMinMs, pageDiskWriteDurationMaxMs, pageDiskWriteAvgDurationMs,
      pageDiskWriteTotalDurationMs;
  uint64_t currentAccessorCount, peakAccessorCount;
};

// One client slot of the voxel stream's flow control: ratios and multipliers 0..1, the
// lag deviation in microseconds, states as the flow control numbers them.
struct StreamingSlotStats
{
  uint64_t clientId = 0;
  int64_t stallingSendBPS = 0;
  float freqRatio = 0.0f, dataRatio = 0.0f, lagRatio = 0.0f;
  int64_t lagDeviation = 0;
  float lagMult = 0.0f;
  uint32_t lagState = 0;
  float freqMult = 0.0f;
  uint32_t freqState = 0;
};

// What one voxel collection holds: per pen (a plotter head's LOD record) its layer
// descriptors that are in use (game_core reads them from the registered collections).
using VolumeDescriptorInfo = ::KmVolumeDescriptorInfo;
using VolumePenInfo = ::KmVolumePenInfo;
using VolumeCollectionInfo = ::KmVolumeCollectionInfo;

// The process-wide shadow statistics record: the shell refreshes it whenever it applies a
// cascade shadow map, and the voxel world's "Renderer/Shadows/Summary" text reads it.
struct ShadowStatistics {
  bool enabled = false;
  int32_t quality = 0;
  uint32_t maps = 0;
  float voxelsPerTexel = 0.0f;
  uint32_t mapSize = 0;
};
inline ShadowStatistics& GetShadowStatistics()
{
  static ShadowStatistics stats;
  return stats;
}

class FirstScene {
public:
  virtual ~FirstScene() = default;

  virtual void BeginFrame() = 0;
  virtual void EndFrame() = 0;
  virtual void PreUpdate() = 0;
  virtual void EarlyUpdate() = 0;
  virtual void FixedUpdate() = 0;
  virtual void Update() = 0;
  virtual void LateUpdate() = 0;
  virtual bool IsCommonDBInitialized() const = 0;
  // Rendering: the view the next render call draws, then the world's objects of that view.
  virtual void SetRenderView(uint32_t /*view*/) {}
  virtual void RenderObjs() {}
  // The world's debug labels of that view, drawn once the scene (its sky included) is done:
  // the sky, drawn after the world's objects, would cover them where nothing stands behind.
  virtual void RenderDebugLabels() {}
  // The voxel object's frame divider for the view about to be drawn.
  virtual void SetVoxelObjectFrameSkip(uint32_t /*value*/) {}
  // The studio's auxiliary render size and render scale, handed to the voxel object at
  // every update; until the shell hands them the object keeps its own.
  virtual void SetAuxRenderSize(uint32_t /*width*/, uint32_t /*height*/, float /*scaleX*/, float /*scaleY*/) {}
  // Whether the studio is taking a screenshot: the voxel object then renders every frame.
  virtual void SetScreenshotInProgress(bool /*inProgress*/) {}
  // The one entity a thumbnail pass draws (-1: every entity, the normal frame).
  virtual void SetThumbnailEntity(int32_t /*entity*/) {}
  // The voxel world's entries of the statistics record (Core/MemoryStats.h).
  virtual void AddMemoryStats(MemoryStatsRecord& /*record*/) {}
  // The voxel context the sides hand to their scenes (null for a world without voxels).
  virtual IVoxelContext* GetVoxelContext() { return nullptr; }
  // A loaded server scene announced to the legacy-vehicle handler (none by default).
  virtual void AckSceneWithVehicles() {}
  // The shadow view of slot `slot` for the shell's frame, from matrices (16 floats each, in
  // the engine's matrix layout) or from six planes (normal and distance each); ignored by a
  // world without voxels.
  virtual void SetShadowViewFromMatrices(uint64_t /*frame*/, uint32_t /*slot*/, const float* /*projection*/,
                                         const float* /*camera*/, uint32_t /*resolution*/, float /*lodPixelScale*/)
  {
  }
  // How many of the frame's shadow views are cascades and how many local-light views
  // (their slots follow the cascades').
  virtual void SetShadowViewCounts(uint32_t /*cascades*/, uint32_t /*locals*/) {}
  // Where the world's passes of the view about to be drawn go: the channel targets (entry
  // 0 the ordinary target, p + 1 channel pass p) with the channel-output count, one target
  // per shadow view (cascades first, then local-light views) and the scene target the
  // colour pass returns to. The studio owns the targets and hands them for each view; the
  // count also serves the next frame's pass set-up.
  struct PassTargets
  {
    std::vector<const render::RenderTargetInfo*> channels;
    uint32_t channelOutputs = 0;
    std::vector<const render::RenderTargetInfo*> shadows;
    const render::RenderTargetInfo* scene = nullptr;
  };
  virtual void SetPassTargets(const PassTargets& /*targets*/) {}
  virtual void SetShadowViewFromPlanes(uint64_t /*frame*/, uint32_t /*slot*/, const float* /*planes*/,
                                       uint32_t /*resolution*/, float /*lodPixelScale*/)
  {
  }

  // ---- what the server's scripts read and drive. The defaults are a world without voxel
  // data: nothing to report, and every tool answers false (not done).
  // The common collection scaled in place by 2^potDelta; false when it did not scale.
  virtual bool ResizeTerrain(int32_t /*potDelta*/) { return false; }
  virtual bool GetCollectionMemoryUsageInfo(uint32_t /*id*/, CollectionMemoryUsageInfo& /*info*/) { return false; }
  virtual bool GetCollectionPerfCounters(uint32_t /*id*/, CollectionPerfCounters& /*counters*/) { return false; }
  virtual uint64_t GetCollectionPreferredLoad(uint32_t /*id*/) { return 0; }
  virtual void SetCollectionPreferredLoad(uint32_t /*id*/, uint64_t /*load*/) {}
  // The voxel stream's client slots in use, in slot order.
  virtual void GetStreamingSlotStats(std::vector<StreamingSlotStats>& /*out*/) {}
  // The name of the collection registered under id; false when none is.
  virtual bool GetCollectionName(uint32_t /*id*/, std::string& /*name*/) { return false; }
  // The registered collections among ids 0, 1 and 3, in that order.
  virtual void GetVolumeDbInfo(std::vector<VolumeCollectionInfo>& /*out*/) {}
  // Developer tools on the terrain collection's data (they log their own progress).
  virtual bool GenTestVoxelScene() { return false; }
  virtual bool GenTestVoxelScene2() { return false; }
  virtual bool GenTestVoxelScene3() { return false; }
  virtual bool MakeVoxelScene(int32_t /*maxZ*/, int32_t /*maxY*/, int32_t /*maxX*/, int32_t /*patternSize*/)
  {
    return false;
  }
  virtual bool RebuildLODsBrightnessMethod(const KmAabbI& /*box*/) { return false; }
  virtual bool RebuildLODsGradientMethod(const KmAabbI& /*box*/) { return false; }
  virtual bool ShowAllNormalsPerVoxel(int32_t /*lod*/) { return false; }
  virtual bool ShowAllNormalsPerBT(int32_t /*lod*/) { return false; }
  // The default sky image below the studio's data folder, its type and the premultiplier,
  // gamma and probe limit that go with it: the defaults of the lighting options.
  static void GetDefaultEnvironmentImage(const FilePath& dataFolder, FilePath& path, int32_t& type, float values[3]);

  // The voxel world's global switches, set at start-up from the options.
  static inline std::atomic<bool> sPBRMode{false};
  static inline std::atomic<int32_t> sRASiblingGroupingMode{0};
};

// Arguments: client-only flag, image-based lighting flag.
using FirstSceneMaker = std::function<std::unique_ptr<FirstScene>(bool clientOnly, bool ibl)>;

inline FirstSceneMaker& GetFirstSceneMaker()
{
  static FirstSceneMaker maker;
  return maker;
}
inline void SetFirstSceneMaker(FirstSceneMaker maker) { GetFirstSceneMaker() = std::move(maker); }

// A world without voxels: every hook is empty and there is no common database.
class EmptyFirstScene final : public FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return false; }
};

inline std::unique_ptr<FirstScene> MakeEmptyFirstScene(bool /*clientOnly*/, bool /*ibl*/)
{
  return std::make_unique<EmptyFirstScene>();
}

} // namespace ke::studio
