// ke::studio::FirstScene: the voxel world of one process as the application shell
// drives it. The shell creates it in the frame step once a side is ready, steps it
// every frame and destroys it at shut-down. The voxel world driver implements it and
// installs its maker with SetFirstSceneMaker; until then no voxel world is created and
// every voxel step is skipped. Until the driver's maker is installed the studio installs
// the empty world's (MakeEmptyFirstScene), so the sides' frame steps run without voxels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ke {
class FilePath;
}

namespace ke::studio {

class IVoxelContext;
struct MemoryStatsRecord;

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
  // The voxel object's frame divider for the view about to be drawn.
  virtual void SetVoxelObjectFrameSkip(uint32_t /*value*/) {}
  // The voxel world's entries of the statistics record (Studio/App/MemoryStats.h).
  virtual void AddMemoryStats(MemoryStatsRecord& /*record*/) {}
  // The voxel context the sides hand to their scenes (null for a world without voxels).
  virtual IVoxelContext* GetVoxelContext() { return nullptr; }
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
  virtual void SetShadowViewFromPlanes(uint64_t /*frame*/, uint32_t /*slot*/, const float* /*planes*/,
                                       uint32_t /*resolution*/, float /*lodPixelScale*/)
  {
  }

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
