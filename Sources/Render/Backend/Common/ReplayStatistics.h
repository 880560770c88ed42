// What the GPU replays count per frame: render passes per target, timing scopes, uploads
// per resource name, CPU time of replay steps. Written by the replay thread only.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ke::render {

inline constexpr uint32_t kMaxTargetPassRecords = 128;
inline constexpr uint32_t kMaxTimingScopeRecords = 128;
inline constexpr uint32_t kTimingScopeStackDepth = 64;
inline constexpr size_t kMaxTargetNameBytes = 160;
// Timing slots 0-21 are render stages, 22 collects every other operation.
inline constexpr uint32_t kTimingSlotCount = 23;
inline constexpr uint32_t kOtherTimingSlot = 22;
inline constexpr uint32_t kUiTimingSlot = 4;
inline constexpr uint32_t kTimedOperationKinds = 15;
inline constexpr uint32_t kTimedRenderStages = 22;

struct TargetPassRecord
{
  std::string name; // at most 160 bytes
  uint32_t renderStage = 0;
  uint64_t targetWord = 0;
  uint64_t passCount = 0;
  uint64_t valueSum = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Replay-thread time of one kind of pass (render stage or operation kind, and target),
// summed over frames; with GPU-finish timing it includes the wait for that pass's GPU work.
struct PassTimeRecord
{
  std::string name; // "<stage or operation> > <target>"
  uint64_t key = 0;
  uint64_t operations = 0;
  double milliseconds = 0.0;
};
inline constexpr uint32_t kMaxPassTimeRecords = 64;

struct TimingScopeRecord
{
  RecordedTimingScope scope;
  uint32_t depth = 0;
  uint8_t closed = 0;
  uint64_t draws = 0; // draws made while this scope was the innermost open one
};

// Upload counters of one resource name; the backends decide what they count.
struct UploadStatsEntry
{
  uint64_t uploads = 0;
  uint64_t bytes = 0;
  uint64_t stagedBytes = 0;
  double milliseconds = 0.0;
  uint64_t orphans = 0;    // whole-buffer orphanings (buffers only)
  uint32_t bufferKind = 0; // the buffer kind of the last write (buffers only)
};

struct UploadStats
{
  static constexpr size_t kMaxNames = 4095;
  std::map<std::string, UploadStatsEntry, std::less<>> entries;
  uint64_t revision = 0; // raised by every EntryForName: a reader sees whether anything changed

  // "(unnamed)" for an absent or empty name; past 4095 names, "(other resources)".
  static UploadStatsEntry& EntryForName(UploadStats& map, const char* name);
};

// Buffer upload counters per buffer kind 0-6; slot 7 collects any other kind.
inline constexpr uint32_t kUploadBufferKindSlots = 8;

// The backend's statistics block; the replay core writes these parts, the backends add
// their own beside them. The target-pass and timing-scope records are the current frame's
// (`StartFrameRecords` clears them as a frame's replay begins); every other count and time
// is a running total the diagnostics turn into per-frame figures by difference.
struct BackendFrameStats
{
  std::vector<TargetPassRecord> targetPasses;
  uint64_t passesCounted = 0;
  uint64_t lastTargetWord = 0;
  uint32_t lastStage = 0;
  uint64_t overflowPasses = 0;
  uint64_t overflowValueSum = 0;

  std::vector<TimingScopeRecord> scopes;
  std::array<uint32_t, kTimingScopeStackDepth> scopeStack{};
  uint32_t scopeDepth = 0;
  uint64_t scopesOpened = 0;
  uint64_t scopeErrors = 0;
  uint64_t unscopedDraws = 0; // this frame's draws made with no scope open

  double publicationMilliseconds = 0.0;

  // The GPU replay of frames.
  uint64_t lastReplayedFrame = 0, replayAttempts = 0, replayFailures = 0;
  uint64_t recordingSkippedDraws = 0, recordingSkippedItems = 0, skippedOperations = 0, droppedFrames = 0;
  uint64_t operationsPlanned = 0, operationsExecuted = 0;
  std::array<uint64_t, kTimedOperationKinds> operationKindCounts{}; // executed operations per kind
  uint64_t derivedPasses = 0, passLoadClears = 0, passesWithoutDraws = 0, resourceTransitions = 0;
  uint64_t attachmentsNotStored = 0, attachmentsInvalidated = 0;
  uint64_t ownedPayloadBytes = 0, ownedDrawPayloadBytes = 0;
  double frameReplayMilliseconds = 0.0, ownerExecutionMilliseconds = 0.0;
  double reservationMilliseconds = 0.0, operationLoopMilliseconds = 0.0;
  std::array<double, kTimedOperationKinds> operationKindMilliseconds{};
  std::array<double, kTimedRenderStages> drawStageMilliseconds{};
  uint32_t framesInReplay = 0;
  double fenceInsertMilliseconds = 0.0, flushMilliseconds = 0.0;
  uint64_t insertedFences = 0, flushes = 0;
  double fenceWaitMilliseconds = 0.0, fenceDeleteMilliseconds = 0.0;
  double retirementMilliseconds = 0.0, recyclingMilliseconds = 0.0;
  uint64_t fencePolls = 0, fenceDeletions = 0;
  // Queue fences: submits that carried one, polls that found the head pending, and the
  // time spent processing the instance's events for them.
  uint64_t fenceSubmits = 0, pendingFencePolls = 0;
  double eventProcessingMilliseconds = 0.0;
  double drawBindingMilliseconds = 0.0, drawCallMilliseconds = 0.0;
  // Inside the backend's draws (GL): vertex input binding and the native draw calls.
  double vertexInputMilliseconds = 0.0, nativeDrawMilliseconds = 0.0;
  // The submit of the frame's command buffers (backends other than GL).
  double frameSubmitMilliseconds = 0.0;
  std::vector<PassTimeRecord> passTimes;
  uint32_t lastPassTime = 0;

  // GPU time per timing slot, from timer queries or from CPU time between glFinish calls.
  std::array<double, kTimingSlotCount> slotMilliseconds{};
  std::array<uint32_t, kTimingSlotCount> slotCounts{};
  double gpuFrameMilliseconds = 0.0;
  uint64_t lastTimedFrame = 0;
  uint32_t timedFrames = 0;
  uint8_t gpuTimingsValid = 0;
  uint8_t cpuTimed = 0;

  // Graphics-API diagnostics of the replay.
  uint64_t errorQueries = 0, apiErrors = 0, deferredDrawErrorChecks = 0, skippedErrorChecks = 0;
  uint64_t nativeFramebufferChecks = 0, framebufferValidationCacheHits = 0, strictValidationReplays = 0;

  // The frame constants' upload: time of the upload and of packing within it, snapshot
  // bytes copied, alignment padding and staging growths.
  double constantUploadMilliseconds = 0.0, constantPackingMilliseconds = 0.0;
  uint64_t constantSnapshotBytes = 0, constantAlignmentPadding = 0, constantStagingGrowths = 0;
  // The frames' constant-capture counters, added at consumption: constant queries, reads
  // answered by a plan handler or direct value, reads answered by the generic query,
  // binding plans built, and the capture's own total.
  uint32_t recordingConstantQueries = 0;
  uint64_t recordingResolvedConstantQueries = 0, recordingNamedConstantQueries = 0;
  uint64_t recordingConstantBindingPlans = 0;
  uint64_t recordingConstantTotal = 0;

  // The backend's own transfers and draws.
  uint64_t bufferWrites = 0, bufferWriteBytes = 0, bufferOrphans = 0;
  uint64_t textureWrites = 0, textureWriteBytes = 0;
  uint64_t stagedFrames = 0, stagedBytes = 0, stagedCopies = 0, stagedTextureWrites = 0;
  uint64_t blits = 0, clears = 0;
  uint64_t drawCalls = 0, verticesSubmitted = 0, instances = 0, constantBindings = 0, vertexBindings = 0;
  uint64_t drawBufferCalls = 0;
  // State changes the backend made (GL: counted by the state cache when it calls GL).
  uint64_t pipelineSwitches = 0, textureBindings = 0, samplerBindings = 0, uniformBufferBindings = 0;
  // Uploads per buffer kind and per resource name.
  std::array<UploadStatsEntry, kUploadBufferKindSlots> bufferUploadsByKind{};
  UploadStats bufferUploads;
  UploadStats textureUploads;
};

struct ReplayStatistics
{
  // Clears the per-frame records (target passes, timing scopes, unscoped draws).
  static void StartFrameRecords(BackendFrameStats& block);
  // Adds draws to the innermost open timing scope, or to the frame's unscoped draws.
  static void AddRegionDraws(BackendFrameStats& block, uint64_t draws);
  // Counts one buffer upload under its kind and its resource name.
  static void CountBufferUpload(BackendFrameStats& block, uint32_t bufferKind, const char* name, uint64_t bytes,
                                double milliseconds = 0.0, uint64_t stagedBytes = 0);
  // Counts one texture upload under its resource name.
  static void CountTextureUpload(BackendFrameStats& block, const char* name, uint64_t bytes,
                                 double milliseconds = 0.0, uint64_t stagedBytes = 0);
  // Counts one pass (a new one when the target word or stage changes) with its value.
  static void CountTargetPass(BackendFrameStats& block, uint64_t targetWord, const char* name, uint32_t width,
                              uint32_t height, uint64_t value, uint32_t renderStage);
  // Adds time (of `operations` operations) to its pass record, made on first use; past the
  // bound the last record collects the rest.
  static void AddPassTime(BackendFrameStats& block, uint32_t kindCode, uint64_t targetIdentity, const char* kindName,
                          const char* targetName, double milliseconds, uint64_t operations = 1);
  static void ApplyTimingScope(BackendFrameStats& block, const RecordedTimingScope& scope);
  // Applies every scope of the frame that starts at `operation`, advancing `cursor`.
  static void ApplyTimingScopesAt(size_t& cursor, const FrameRecording& frame, uint32_t operation,
                                  BackendFrameStats& block);
};

// Adds the time between construction and Stop (or destruction) to one or two
// millisecond accumulators.
class ScopedCpuTimer
{
public:
  explicit ScopedCpuTimer(double* first, double* second = nullptr) noexcept;
  // Stops `previous` and starts at the same instant: one clock read for both.
  ScopedCpuTimer(ScopedCpuTimer& previous, double* first, double* second = nullptr) noexcept;
  ~ScopedCpuTimer() { Stop(); }
  ScopedCpuTimer(const ScopedCpuTimer&) = delete;
  ScopedCpuTimer& operator=(const ScopedCpuTimer&) = delete;
  void Stop() noexcept;
  // Where the stop leaves the instant it read, for a caller whose own span ends there too.
  void SetStopStamp(uint64_t* stamp) noexcept { mStopStamp = stamp; }
  // The timer's clock in nanoseconds.
  static uint64_t NowNs() noexcept;

private:
  void StopAt(uint64_t nowNs) noexcept;

  double* mFirst;
  double* mSecond;
  uint64_t* mStopStamp = nullptr;
  uint64_t mStartNs = 0;
  bool mArmed = false;
};

// "pipeline", "target", "buffer" or "texture" for the first valid handle in that order;
// "sampler" when none is valid.
const char* ResourceRefKindName(const FrameAsset& asset) noexcept;

} // namespace ke::render
