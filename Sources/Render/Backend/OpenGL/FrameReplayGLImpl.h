#pragma once
// The state of the GL frame replay and its steps on one frame: checking it, preparing its
// passes, replaying its operations and retiring it with a fence. The UI window passes
// (UiPassGL.cpp) reach it only through ReplayPassHostGL.
#include "Render/Backend/Common/CapturedTargetCache.h"
#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"
#include "Render/Backend/OpenGL/UiPassGL.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace ke::render {

// The backend's answers to the resource-state derivation, from the replay's current frame.
struct ResourceStateCallbacksGL final : ResourceStateCallbacks
{
  explicit ResourceStateCallbacksGL(RenderFrameReplayGL::Impl& owner) : replay(owner) {}
  bool DescribeTarget(FrameAssetRef target, TargetStateDescription& out) override;
  uint64_t TextureIdentity(FrameAssetRef texture) override;
  RenderFrameReplayGL::Impl& replay;
};

// The live frame tickets: frame number (0 = free entry), the fence value reserved for the
// frame and its serial. The replay's ticket lock guards it.
struct FrameTicketTable
{
  struct Entry
  {
    uint64_t frameNumber = 0;
    uint64_t fenceValue = 0;
    uint64_t serial = 0;
  };
  Entry* Find(uint64_t frameNumber)
  {
    for (Entry& e : entries)
      if (e.frameNumber != 0 && e.frameNumber == frameNumber) return &e;
    return nullptr;
  }
  Entry entries[kMaxLiveTickets];
  uint64_t lastIssued = 0;
  bool closed = false;
};

struct RenderFrameReplayGL::Impl final : FramePublicationSteps, ReplayPassHostGL
{
  using TicketEntry = FrameTicketTable::Entry;
  struct ArenaEntry
  {
    uint32_t snapshotIndex = 0; // 1-based; 0 empty
    uint32_t generation = 0;
    uint32_t buffer = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // A uniform buffer of the arena, made through the backend's buffer creation so that it
  // counts among the backend's constant buffers.
  struct ArenaBuffer
  {
    ResourceHandle handle;
    BufferBase* storage = nullptr;
    uint32_t glName = 0;
    uint64_t capacity = 0;
    uint64_t used = 0;
  };
  struct ArenaBucket
  {
    uint64_t fenceValue = 0;
    std::vector<ArenaBuffer> buffers;
  };
  explicit Impl(BackendGL& owner) : backend(owner) {}

  BackendGL& backend;
  FrameRecording* current = nullptr;
  BackendFrameStats* stats = nullptr;
  FrameFenceRing fences;
  std::mutex ticketMutex;
  FrameTicketTable tickets;
  RetirementList retirement;
  // No byte limit: the mailbox holds two frames at most.
  std::shared_ptr<FrameMailbox> mailbox = FrameMailbox::Create(~uint64_t(0), &EstimateRecordingBytes);
  mutable std::mutex poolMutex;
  std::vector<std::unique_ptr<FrameRecording>> pool;
  bool poolClosed = false;
  uint64_t wholeFrames = 0;
  std::atomic<uint64_t> lastConsumedSerial{0}; // admission reads these three on the frame thread
  bool framePending = false;
  uint32_t openRegions = 0;
  std::atomic<bool> ownerLost{false};
  std::atomic<bool> fenceFailed{false};
  bool selfCheckArmed = false;
  bool selfCheckFinished = false;
  uint64_t retiredTickets = 0;
  std::vector<uint8_t> skip;
  std::vector<uint64_t> logKeys;
  std::vector<ArenaEntry> arena;
  std::vector<uint8_t> staging;
  std::array<ArenaBucket, kArenaBuckets> buckets{};
  uint64_t arenaFrames = 0, arenaAllocations = 0, replayedFrames = 0, assetLeases = 0;
  std::array<uint64_t, 9> captureTotals{};
  std::array<ResourceRef, 4> scratchOutputs; // "Fullscreen output" 0-3
  ResourceRef fullscreenTriangle;
  CapturedTargetCache capturedTargets;

  // GPU timing: timer queries when the device has them, else CPU time between glFinish
  // calls when the front end asks for it.
  enum class FrameTiming : uint8_t { None, Queries, Cpu };
  std::vector<GpuTimerBatch> timerBatches;
  std::vector<uint32_t> freeQueries;
  int32_t timerQueryMode = -1;
  bool disjointCheck = false;
  FrameTiming timing = FrameTiming::None;
  static constexpr uint32_t kNoSlot = ~0u;
  uint32_t timingSlot = kNoSlot;
  uint32_t openQuery = 0;
  std::chrono::steady_clock::time_point slotStart;
  uint64_t drawStopNs = 0; // where the last draw's draw-call timer stopped; 0 when it did not
  double timedSum = 0.0;
  std::vector<GpuTimerBatch::Query> frameQueries;
  ~Impl() override;

  bool FirstReport(std::string_view category, std::string_view detail, uint64_t key);

  // The ticket lock also guards the fence ring: admission reads it on the frame thread.
  bool RetireTicket(uint64_t frameNumber);

  // Frames replay in ticket order: a live ticket below this frame's number holds it back.
  uint64_t ReserveFence(const FrameRecording& frame);

  void RetireAllTickets();

  // Polls the fences, then runs the self-check once it is due.
  void FinishExecution();

  void PollFences();

  // Once per replay object, when there is a statistics block to time into.
  void DecideTimerQueries();

  void BeginFrameTiming(bool drawPicture);
  void CloseCpuSlot();
  void SwitchTimingSlot(uint32_t slot);
  void EndFrameTiming(const FrameRecording& frame, uint64_t fenceValue);
  void DropOldestTimerBatch();

  // Reads the timer queries of frames whose fence signalled; a batch whose results are
  // late waits, unless more than the bound are pending.
  void HarvestGpuTimers();

  // --- publication steps
  // Creating a captured storage binds its framebuffer; the replay's bindings stay as they
  // were, except a framebuffer released meanwhile (the creation may run pending releases).
  ResourceRef CaptureKeepingBindings(RenderTargetBase& source);

  // The asset's live storage; a render target resolves to the storage frames render into,
  // kept alive by the asset's extra handle.
  bool ResolveFrameAsset(FrameAsset& a);
  void OwnerStep(FrameRecording& frame) override;

  // --- pass host of the UI windows (UiPassGL.cpp)
  bool PassWaitsForProgram(const PipelineGL* p, uint64_t frame) override { return WaitsForProgram(p, frame); }
  bool PassFirstReport(std::string_view c, std::string_view d, uint64_t k) override { return FirstReport(c, d, k); }
  bool PassBindBlocks(FrameRecording& f, const CapturedConstantBlock* b, size_t n) override;
  BackendFrameStats* PassStats() override { return stats; }
  void PassSkip(size_t i) override { if (i < skip.size()) skip[i] = 1; }

  // --- fullscreen passes and UI windows
  const char* PrepareFullscreenPass(FrameRecording& frame, const RecordedOperation& op, RecordedFullscreenPass& pass,
                                    PreparedFullscreenPass& prepared);
  void PrepareFullscreenEffects(FrameRecording& frame);
  void PrepareUiPasses(FrameRecording& frame);
  bool ExecuteFullscreenEffect(FrameRecording& frame, const RecordedFullscreenPass& pass,
                               const PreparedFullscreenPass& prepared);
  bool DrawFullscreenEffect(FrameRecording& frame, const RecordedFullscreenPass& pass,
                            const PreparedFullscreenPass& prepared, RenderTargetBase& source, RenderTargetBase& output,
                            uint32_t width, uint32_t height);

  // A snapshot reference that names this block's bytes in the frame's snapshot table.
  static bool SnapshotMatches(const FrameRecording& frame, const CapturedConstantBlock& b);

  // Operations whose program is still linking or failed to link are left out.
  bool WaitsForProgram(const PipelineGL* pipeline, uint64_t frameIndex);
  bool ValidateDraw(const FrameRecording& frame, const RecordedDraw& d) const;

  // Every operation against live resources; an operation that does not check out is left
  // out. Only the structure and unbalanced debug regions fail the frame.
  bool ValidateFrame(const FrameRecording& frame) override;
  ResourceStateCallbacksGL stateCallbacks{*this};
  ResourceStateCallbacks& StateCallbacks() override { return stateCallbacks; }

  bool DescribeTarget(FrameAssetRef ref, TargetStateDescription& out);
  uint64_t TextureIdentity(FrameAssetRef ref);

  // --- replay
  bool UploadFrameConstants(FrameRecording& frame, uint64_t fenceValue);
  bool ExecuteDraw(FrameRecording& frame, const RecordedDraw& draw);
  bool BindBlocks(FrameRecording& frame, const CapturedConstantBlock* blocks, size_t count);
  bool BindTextures(FrameRecording& frame, const CapturedTextureBinding* bindings, size_t count);
  bool RunOperation(FrameRecording& frame, const RecordedOperation& op, bool stagedUploads);
  void RunPassLoads(FrameRecording& frame, const DerivedPass& pass);
  void StorePass(FrameRecording& frame, const DerivedPass& pass);
  bool ReplayRecording(FrameRecording& frame, bool drawPicture);
  bool ConsumeAndReplay(FrameResult& result, uint64_t beginA, uint64_t beginB);
  void RetireFrame(FrameLease& lease, uint64_t fenceValue);
  void RunSelfCheck();
};

} // namespace ke::render
