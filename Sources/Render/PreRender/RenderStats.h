// The render statistics service: a control byte of five flags that scripts set at any
// time, a per-frame record the backend counts into while statistics are on, and the
// snapshot of the last rendered frame (record, GPU memory totals, readback figures,
// identity) published under a lock for readers on any thread.
//
// Each frame that starts active gets its own record, so the replay of one frame never
// writes into a record the next frame has already reset: a record lives until the
// frame it belongs to is published.
#pragma once

#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/ReplayStatistics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::render {

inline constexpr uint32_t kStatsOperationKinds = 15;
inline constexpr uint32_t kStatsRenderStages = 22;

struct RenderStatsPassEntry
{
  std::string name;
  uint32_t renderStage = 0;
  uint64_t target = 0;
  uint64_t packets = 0;
  uint64_t ranges = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RenderStatsExplicitPass
{
  uint32_t backendWord = 0;
  uint32_t renderStage = 0;
  uint64_t target = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t ordinal = 0;
  uint64_t draws = 0;
  uint32_t depth = 0;
  bool complete = false;
};

struct RenderStatsWriteEntry
{
  uint32_t writes = 0;
  uint64_t bytes = 0;
  uint32_t bufferKind = 0;
  uint64_t backendValue = 0;
  double cpuMs = 0.0;       // CPU time of the frame's uploads
  double nativeCpuMs = 0.0; // of which inside the graphics API; no backend times that part apart
  uint64_t orphans = 0;     // whole-buffer orphanings
};

// One frame's counts. Default-constructed: every value 0, every list and table empty.
struct RenderStatsRecord
{
  std::array<uint64_t, kStatsOperationKinds> operationCounts{};
  std::vector<RenderStatsPassEntry> passes;
  uint64_t backendValue0 = 0;
  uint64_t replayAttempts = 0, replayFailures = 0, skippedDraws = 0, skippedItems = 0, skippedOperations = 0;
  uint64_t droppedFrames = 0, operationsPlanned = 0, operationsExecuted = 0, drawTargetRuns = 0;
  uint64_t omittedPassPackets = 0, omittedPassRanges = 0, derivedPasses = 0, foldedClears = 0;
  uint64_t standaloneClears = 0, usageTransitions = 0, attachmentsNotStored = 0, attachmentsInvalidated = 0;
  uint64_t backendValue1 = 0;
  uint64_t ownedReplayPayload = 0, ownedDrawPayload = 0;
  double cpuReplay = 0;
  std::array<double, 6> completionTimings{};
  std::array<uint64_t, 5> completionCounts{};
  double ownerExecution = 0, replayReservation = 0, frameValidation = 0, operationLoop = 0;
  double drawBindings = 0, drawSubmission = 0, vertexInputBinding = 0, nativeDrawWrappers = 0, frameSubmit = 0;
  std::array<double, kStatsOperationKinds> operationTimings{};
  std::array<double, kStatsRenderStages> stageCpuTimings{};
  std::array<double, kStatsRenderStages + 1> stageGpuTimings{};
  double gpuFrameTotal = 0;
  uint64_t gpuTimedFrame = 0;
  uint32_t gpuTimedFrames = 0;
  bool gpuTimingAvailable = false;
  bool gpuTimingByFinish = false;
  uint64_t backendValue2 = 0;
  uint64_t glGetErrorCalls = 0, glErrors = 0, deferredDrawErrorChecks = 0, skippedGlErrorChecks = 0;
  uint64_t nativeFramebufferChecks = 0, framebufferValidationCacheHits = 0, strictValidationReplays = 0;
  double constantUpload = 0, constantPacking = 0;
  uint64_t constantSnapshotBytes = 0, constantAlignmentPadding = 0, constantStagingGrowths = 0;
  uint64_t backendValue3 = 0;
  std::vector<RenderStatsExplicitPass> explicitPasses;
  uint64_t backendValue4 = 0;
  uint32_t openPasses = 0;
  uint64_t explicitPassCount = 0, unscopedDraws = 0, passEventErrors = 0;
  uint32_t drawCalls = 0;
  uint64_t vertices = 0, instances = 0;
  uint32_t targetClears = 0, targetBlits = 0, pipelineSwitches = 0, textureBindings = 0, samplerBindings = 0;
  uint32_t uniformBufferBindings = 0, bufferWrites = 0;
  uint64_t bufferUploadBytes = 0;
  std::array<RenderStatsWriteEntry, 8> bufferWritesByKind{};
  std::map<std::string, RenderStatsWriteEntry> bufferWritesByResource;
  uint32_t shaderConstantQueries = 0;
  uint64_t resolvedConstantQueries = 0, namedConstantQueries = 0, constantBindingPlans = 0;
  uint64_t backendValue5 = 0;
  uint32_t textureWrites = 0;
  uint64_t textureUploadBytes = 0;
  std::map<std::string, RenderStatsWriteEntry> textureWritesByResource;
  uint32_t stagedUploadFrames = 0;
  uint64_t stagedUploadBytes = 0;
  uint32_t stagedBufferCopies = 0, stagedTextureWrites = 0;
};

// The backend's GPU memory totals as the snapshot carries them.
struct RenderMemoryTotals
{
  std::array<uint32_t, 8> textureCounts{};
  std::array<uint64_t, 8> textureBytes{};
  std::array<uint32_t, 7> bufferCounts{};
  std::array<uint64_t, 7> bufferBytes{};
  std::array<uint32_t, 10> shaderCounts{};
  uint32_t pipelineCount = 0;
  uint32_t targetCount = 0;
  uint32_t samplerCount = 0;
};

struct RenderReadbackFigures
{
  uint32_t readbackRequests = 0;
  uint64_t readbackReservedBytes = 0;
  uint64_t readbackStagingBytes = 0;
  uint64_t readbackResultBytes = 0;
};

struct RenderStatsSnapshot : RenderStatsRecord
{
  RenderMemoryTotals memory;
  RenderReadbackFigures readback;
  uint64_t frameNumber = 0;
  double time = 0;
  BackendType backendType = BackendType::Unknown;
  std::string platformText;
  bool active = false;
};

// A resource of the backend's resource list: its name first, then the backend's figures.
struct RenderResourceEntry
{
  std::string name;
  std::string kind;
  uint64_t bytes = 0;
};

// What the service needs of the backend.
class BackendDiagnostics
{
public:
  virtual ~BackendDiagnostics() = default;
  // The record the backend counts the coming frames into (null: do not count).
  virtual void SetStatsTarget(std::shared_ptr<RenderStatsRecord> target, bool strictValidation,
                              bool gpuFinishTiming) = 0;
  virtual void SetErrorChecksEnabled(bool enabled) = 0;
  virtual BackendType GetBackendType() = 0;
  virtual std::string GetPlatformText() = 0;
  virtual RenderMemoryTotals GetMemoryTotals() = 0;
  virtual RenderReadbackFigures GetReadbackFigures() = 0;
  virtual void ListResources(std::vector<RenderResourceEntry>& out) = 0;
  // Adds what the backend counted since the previous call to `record` (null: only moves on).
  virtual void AddFrameCounts(RenderStatsRecord* /*record*/) {}
};

class BackendBase;
// The diagnostics of a backend: memory totals from its resource statistics, readback
// figures, identity and texture list. The target record is kept here; the backend itself
// gets the validation and timing flags. A backend's replay counts into its own block of
// totals (GL), so each published frame gets the difference since the one before.
class BackendBaseDiagnostics final : public BackendDiagnostics
{
public:
  explicit BackendBaseDiagnostics(BackendBase& backend);
  void SetStatsTarget(std::shared_ptr<RenderStatsRecord> target, bool strictValidation,
                      bool gpuFinishTiming) override;
  void SetErrorChecksEnabled(bool enabled) override;
  BackendType GetBackendType() override;
  std::string GetPlatformText() override;
  RenderMemoryTotals GetMemoryTotals() override;
  RenderReadbackFigures GetReadbackFigures() override;
  void ListResources(std::vector<RenderResourceEntry>& out) override;
  void AddFrameCounts(RenderStatsRecord* record) override;
  const std::shared_ptr<RenderStatsRecord>& GetStatsTarget() const noexcept { return mTarget; }

private:
  BackendBase& mBackend;
  std::shared_ptr<RenderStatsRecord> mTarget;
  // The backend's totals at the previous AddFrameCounts, in the order of the .cpp's tables.
  std::vector<uint64_t> mCountsBefore;
  std::vector<double> mTimesBefore;
  // The backend's upload tables at the previous AddFrameCounts.
  struct
  {
    std::array<UploadStatsEntry, kUploadBufferKindSlots> bufferUploadsByKind{};
    UploadStats bufferUploads;
    UploadStats textureUploads;
  } mUploadsBefore;
};

class RenderStats
{
public:
  enum ControlBits : uint8_t {
    kEnabled = 1,
    kResetRequested = 2,
    kStrictValidation = 4,
    kErrorChecksOff = 8,
    kGpuFinishTiming = 16,
  };

  RenderStats();
  ~RenderStats();
  RenderStats(const RenderStats&) = delete;
  RenderStats& operator=(const RenderStats&) = delete;

  void Reset();
  void SetEnabled(bool on) { SetBit(kEnabled, on); }
  bool IsEnabled() const { return (mControl.load() & kEnabled) != 0; }
  void RequestReset() { SetBit(kResetRequested, true); }
  void SetStrictValidation(bool on) { SetBit(kStrictValidation, on); }
  bool GetStrictValidation() const { return (mControl.load() & kStrictValidation) != 0; }
  void SetErrorChecksEnabled(bool on) { SetBit(kErrorChecksOff, !on); }
  bool GetErrorChecksEnabled() const { return (mControl.load() & kErrorChecksOff) == 0; }
  void SetGpuFinishTiming(bool on) { SetBit(kGpuFinishTiming, on); }
  bool GetGpuFinishTiming() const { return (mControl.load() & kGpuFinishTiming) != 0; }
  uint8_t GetControl() const { return mControl.load(); }

  // Applies the control byte to the backend; the frame's record when active, else null.
  RenderStatsRecord* BeginFrame(BackendDiagnostics& diag);
  // Publishes the snapshot of the oldest frame begun and not yet published.
  void PublishFrame(BackendDiagnostics& diag);

  void AddGpuMemoryStats(std::map<std::string, uint64_t>& bytes, std::map<std::string, uint64_t>& counts) const;

  std::shared_ptr<const RenderStatsSnapshot> GetSnapshot() const;
  // Asks for the list the next published frame makes; answers the one published before.
  std::shared_ptr<const std::vector<RenderResourceEntry>> GetResourceList();
  bool IsActive() const noexcept { return mActive; }

private:
  void SetBit(uint8_t bit, bool on)
  {
    if (on)
      mControl.fetch_or(bit);
    else
      mControl.fetch_and(uint8_t(~bit));
  }

  std::shared_ptr<RenderStatsRecord> mLive;
  // Records of frames begun while active and not yet published, oldest first.
  std::deque<std::shared_ptr<RenderStatsRecord>> mInFlight;
  std::atomic<uint8_t> mControl{kErrorChecksOff};
  bool mActive = false;
  mutable std::mutex mSnapshotLock;
  std::shared_ptr<const RenderStatsSnapshot> mSnapshot;
  uint64_t mFrameCounter = 0;
  std::atomic<uint32_t> mResourceListRequested{0};
  mutable std::mutex mResourceListLock;
  std::shared_ptr<const std::vector<RenderResourceEntry>> mResourceList;
};

// "Unknown" .. "Cube Array" for texture types 0-7, "Unknown" .. "Auto" for buffer kinds
// 0-6; "" outside.
const char* StatsTextureTypeName(uint32_t type) noexcept;
const char* StatsBufferKindName(uint32_t kind) noexcept;

} // namespace ke::render
