// The shell's render path records: the prepared frame, the render-update worker and its
// owner request channel, the shadow settings, and what the studio hands the render front
// end each frame (views, shadow views, fog, sun, lights) until the pre-render keeps those
// slots itself.
#pragma once

#include "Core/Math/Frustum.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Core/UI/PlatformQueue.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/PreRender/PreRender.h"
#include "Studio/Kelvane/FirstScene.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ke::render {
class RenderTarget;
}

namespace ke::studio {

// What the pre-render hands to the publish step.
struct PreparedFrame {
  bool recorded = false;
  uint32_t viewCount = 0;
  uint64_t frameNumber = 0;
  bool noPicture = false;
  uint32_t vrPasses = 0; // VR passes to commit once the recorded frame is published
};

// Worker modes: 0 none, 1 synchronous frame boundary, 2 previous-frame replay overlap.
inline constexpr uint8_t kWorkerOff = 0;
inline constexpr uint8_t kWorkerSynchronous = 1;
inline constexpr uint8_t kWorkerOverlap = 2;
const char* WorkerModeText(uint8_t mode);

// One request of the worker to the render owner: exactly one of the two is set.
struct OwnerRequest {
  bool needsVideo = true;
  std::optional<PlatformRequest> platformRequest;
  std::function<uint64_t(uint64_t)> callback;
  uint64_t argument = 0;
};

// How the worker asks the frame thread for owner-only work and waits for it.
struct OwnerRequestChannel {
  static constexpr uint32_t kIdle = 0, kPending = 1, kServicing = 2, kDone = 3;
  std::mutex mutex;
  std::condition_variable wake;
  OwnerRequest request;
  uint32_t state = kIdle;
  bool closed = false;
  bool threw = false;
  bool result = false;
  uint64_t serviced = 0;

  // Refuses a pending request and every later one.
  void Close();
};

// The render-update worker thread and its state, all under its own mutex.
struct UpdateWorker {
  static constexpr uint8_t kStopped = 0, kIdle = 1, kRequested = 2, kRunning = 3, kCompleted = 4, kFailed = 5,
                           kStopRequested = 6;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  uint32_t workerThreadId = 0;
  std::thread::id workerId;
  std::function<void()> work;
  std::function<void()> onDone;
  uint8_t state = kStopped;
  uint64_t requested = 0;
  uint64_t completed = 0;

  // From state 0 only; false (state restored) when the thread cannot be made.
  bool Start(std::function<void()> workItem, std::function<void()> done);
  // Sets state 6, joins, back to 0. Never from the worker itself.
  void Stop();
  uint8_t State();
  bool IsWorkerThread();

private:
  void Body();
};

// The shadow settings the studio keeps.
struct ShadowSettings {
  int32_t requestedCascadeQuality = -1;
  int32_t lastAttemptedCascadeQuality = -1;
  int32_t appliedCascadeQuality = 0;
  uint32_t cascadeMapSize = 1024;
  uint32_t cascadeCount = 3;
  float voxelsPerTexel = 1.0f;
  uint32_t wantedPointShadowLights = 0;
  uint32_t wantedPointShadowFaceSize = 512;
  uint32_t appliedPointShadowLights = 0;
  uint32_t appliedPointShadowFaceSize = 0;
  // The cascades handed to the voxel world this frame (0 while shadows are off).
  uint32_t handedCascades = 0;
};

struct CascadeQuality {
  uint32_t cascades;
  uint32_t mapSize;
  float voxelsPerTexel;
};
// The quality table 0..5; null above.
const CascadeQuality* GetCascadeQuality(int32_t quality);

// The process-wide shadow statistics record (GetShadowStatistics) lives beside the voxel
// world's interface, whose statistics text reads it.

// One light of the frame's point-light list (colour already multiplied by the intensity).
struct FrameLight {
  float position[3] = {0, 0, 0};
  float radius = 0.0f;
  float colour[3] = {0, 0, 0};
  float innerRadius = 0.0f;
  float falloff = 0.0f;
  int32_t shadowSlot = -1;
};
inline constexpr size_t kMaxFrameLights = 512;

// A light that casts point shadows this frame.
struct ShadowCaster {
  uint64_t id[2] = {0, 0};
  Vec3f position{0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
};

struct FogParameters {
  float density = 0.0f;
  float heightFalloff = 0.0f;
  float heightOffset = 0.0f;
  float colour[4] = {0, 0, 0, 0};
};

// The values the sky render pass reads (0 = the asset's resolution, 0 = all six faces).
struct SkyBakeSettings {
  int32_t maxResolution = 0;
  int32_t facesPerFrame = 0;
};
SkyBakeSettings& GetSkyBakeSettings();

// What the studio hands the render front end for a frame: view lists, targets and the
// lighting inputs. The passes of the front end read these.
struct StudioRenderInputs {
  // The current frame's view list; SelectViewCamera keeps it at one entry (two for stereo).
  std::vector<render::ViewConstants> views{1};
  render::RenderTargetInfo mainTarget;
  std::vector<render::RenderTargetInfo> channelTargets;
  uint32_t channelCount = 0;
  std::shared_ptr<render::RenderTarget> cascadeShadowMap;
  std::shared_ptr<render::RenderTarget> pointShadowMap;
  std::vector<render::ViewConstants> cascadeViews;
  std::vector<float> cascadeScales; // three: the fit's texel sizes, 1.0 for missing cascades
  std::vector<render::ViewConstants> pointShadowViews;
  std::vector<uint32_t> pointShadowFaces;
  // Per slot and face, in texture space (identity for slots without a light).
  std::vector<TMatrix4<float>> pointShadowFaceMatrices;
  struct SlotLight {
    Vec3f position{0.0f, 0.0f, 0.0f};
    float radius = 0.0f;
  };
  std::vector<SlotLight> pointShadowSlots;
  std::vector<FrameLight> lights;
  FogParameters fog;
  render::SunShadowConstants sun;
  float sunLeading[3] = {0, 0, 0};
  float shadowIntensity = 0.0f;

  void Reset();
};

} // namespace ke::studio
