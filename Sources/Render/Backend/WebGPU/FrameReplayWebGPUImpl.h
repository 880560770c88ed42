#pragma once
// The state of the WebGPU frame replay, shared by its publication, validation and pass
// preparation files.
#include "Render/Backend/Common/CapturedTargetCache.h"
#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/LogOnce.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPU.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace ke::render {

struct BackendFrameStats;
struct DerivedPass;
struct FrameAsset;
struct RecordedDraw;
struct RecordedOperation;
struct Viewport;
class BufferBase;
class PipelineBase;

// A held frame ticket; an id of 0 marks a free slot. The fence serial stays 0 until a
// frame's submission reserves one.
struct FrameTicketEntry
{
  uint64_t id = 0;
  uint64_t fenceSerial = 0;
  uint64_t frameSerial = 0;
};

inline constexpr uint32_t kWebGPUFenceRingSlots = 16;
inline constexpr uint32_t kQueueWorkDoneError = 3;

// Shared with the queue's work-done callback. Whichever side comes second frees it: the
// callback when the owner abandoned it, the owner when the callback ran.
struct QueueFenceState
{
  uint8_t done = 0;
  uint8_t failed = 0;
  uint8_t abandoned = 0;
};

// One queue fence per replayed frame, retired in order as the GPU passes them; polled,
// never waited on.
class FrameFenceRingWebGPU
{
public:
  // `sink` points at the statistics block pointer rows are written through (null: the backend's).
  FrameFenceRingWebGPU(BackendWebGPU& backend, BackendFrameStats* const* sink) : mBackend(backend), mSinkSlot(sink) {}
  ~FrameFenceRingWebGPU() { Abandon(); }
  FrameFenceRingWebGPU(const FrameFenceRingWebGPU&) = delete;
  FrameFenceRingWebGPU& operator=(const FrameFenceRingWebGPU&) = delete;

  // The next serial, marked reserved; 0 when the ring cannot take another fence.
  uint64_t Reserve() noexcept;
  // Submits the frame's commands and asks the queue for a work-done callback; null when
  // no device is there.
  QueueFenceState* CreateFence();
  // Requests the reserved serial's fence and appends it; false, failing the ring, when no
  // fence state came back.
  bool Append(uint64_t serial);
  // Retires completed fences in order; false when the ring is (or becomes) failed or closed.
  bool Poll();
  // Gives up every fence (pending states are left to their callbacks) and closes the ring.
  void Abandon() noexcept;

  uint64_t Reserved() const noexcept { return mReserved; }
  uint64_t Completed() const noexcept { return mCompleted; }
  uint32_t Count() const noexcept { return mCount; }
  bool Failed() const noexcept { return mFailed; }
  bool Closed() const noexcept { return mClosed; }
  void SetFailed() noexcept { mFailed = true; }

  static void OnQueueWorkDone(uint32_t status, wgpu::WGPUStringView message, void* state, void*);

private:
  struct Entry
  {
    uint64_t serial = 0;
    QueueFenceState* state = nullptr;
  };
  BackendWebGPU& mBackend;
  BackendFrameStats* const* mSinkSlot;
  // The completion rows are written only while a consumer call has set its sink; the
  // backend's own poll retires fences uncounted.
  BackendFrameStats* Sink() const noexcept { return mSinkSlot ? *mSinkSlot : nullptr; }
  std::array<Entry, kWebGPUFenceRingSlots> mEntries{};
  uint32_t mHead = 0, mCount = 0;
  uint64_t mIssued = 0, mReserved = 0, mCompleted = 0;
  bool mFailed = false, mClosed = false;
};

struct StateCallbacksWebGPU final : ResourceStateCallbacks
{
  explicit StateCallbacksWebGPU(RenderFrameReplayWebGPU::Impl& owner) : replay(owner) {}
  bool DescribeTarget(FrameAssetRef target, TargetStateDescription& out) override;
  uint64_t TextureIdentity(FrameAssetRef texture) override;
  RenderFrameReplayWebGPU::Impl& replay;
};

// What fullscreen passes and UI windows reuse across frames: the fullscreen triangle,
// the scratch outputs, the stencil output and the UI windows' geometry.
struct ReplayPassResourcesWebGPU
{
  struct StencilKey
  {
    uint64_t sourceIdentity = 0;
    uint64_t sourceVersion = 0;
    uint64_t outputIdentity = 0;
    bool operator==(const StencilKey&) const = default;
  };
  ResourceRef triangle;
  std::array<ResourceRef, 4> scratch;
  ResourceRef stencilOutput;
  StencilKey stencilKey;
  UiWindowBufferCache uiBuffers; // an entry's generation is the UI epoch it was last used in
  uint64_t uiEpoch = 0;
};

// The output divisor of a fullscreen pass's scale code: 0 and 4 keep the size, 3 is an
// eighth, every other code a half.
uint32_t FullscreenScaleDivisor(uint32_t scaleCode) noexcept;

// A constant reference that names this block's bytes in the frame's snapshot table.
bool SnapshotMatchesFrame(const FrameRecording& frame, const CapturedConstantBlock& block);

// Where a packed constant snapshot lies in the frame's constant buffer.
struct ConstantArenaRecord
{
  wgpu::WGPUBuffer buffer = nullptr;
  uint32_t snapshotIndex = 0; // 1-based; 0: not packed
  uint32_t generation = 0;
  uint64_t key = 0;
  uint32_t field = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// The constant buffer of one fence ring slot; reused only once the frame that last wrote it
// has completed.
struct ConstantBufferSlot
{
  ResourceHandle handle; // made through the backend, so the GPU-memory report counts it
  wgpu::WGPUBuffer buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t fenceSerial = 0;
};
inline constexpr uint64_t kConstantBufferFirstBytes = 64 * 1024;

// A staging buffer of the frame's buffer writes, one per fence ring slot.
struct StagingRingSlot
{
  ResourceHandle handle;
  wgpu::WGPUBuffer buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t fenceSerial = 0;
};
inline constexpr uint64_t kStagingFirstBytes = 1024 * 1024;

// A draw's texture binding with its storages resolved (null when an id does not resolve).
struct TextureBindingEntry
{
  uint32_t slot = 0;
  TextureStorageWebGPU* texture = nullptr;
  SamplerStorageWebGPU* sampler = nullptr;
};

// A list of constant references a draw binds from.
struct ConstantSet
{
  const CapturedConstantBlock* blocks = nullptr;
  size_t count = 0;
};

inline constexpr uint32_t kPassTimestampQueries = 256;
inline constexpr size_t kPassTimestampSetsInFlight = 8;

// Shared with a timestamp readback's map callback; the abandoned mark decides who frees it.
struct TimestampMapState
{
  uint32_t state = 0; // 0 pending, 1 mapped, 2 failed
  uint32_t abandoned = 0;
};

// The timestamps of one frame's passes: two queries per pass, resolved and read back.
struct PassTimestampSet
{
  uint64_t fenceSerial = 0;
  uint64_t frameNumber = 0;
  wgpu::WGPUQuerySet querySet = nullptr;
  wgpu::WGPUBuffer resolve = nullptr;
  wgpu::WGPUBuffer readback = nullptr;
  TimestampMapState* map = nullptr;
  uint32_t queryCount = 0;
  std::vector<uint32_t> stages; // one per query pair, capped at the last timed stage
};

// GPU milliseconds per stage and in total from begin/end timestamp pairs in nanoseconds.
// Overlapping pairs count once: a pair's begin is moved up to the latest end before it.
double AccumulatePassTimestamps(const uint64_t* timestamps, uint32_t count, const std::vector<uint32_t>& stages,
                                double* stageMilliseconds, size_t stageCount) noexcept;

// A colour copy that runs once the pass that drew its source has ended.
struct CopyBackRequest
{
  RenderTargetBase* source = nullptr;
  RenderTargetBase* destination = nullptr;
  TargetRect region;
  uint32_t stage = 0; // the fullscreen pass's render stage, which its timestamps count for
};

// The state of the replay's open render pass; one per replay, reset for every frame so its
// vectors keep their capacity.
struct ReplayPassState
{
  struct VertexSlot
  {
    wgpu::WGPUBuffer buffer = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  struct IndexSlot
  {
    wgpu::WGPUBuffer buffer = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t format = 0;
  };
  wgpu::WGPURenderPassEncoder pass = nullptr;
  const DerivedPass* record = nullptr;
  PassAttachments attachments;
  bool begun = false;
  wgpu::WGPURenderPipeline pipeline = nullptr;
  wgpu::WGPUBindGroup bindGroup = nullptr;
  std::vector<uint32_t> dynamicOffsets;
  uint32_t stencilReference = ~0u;
  uint32_t debugGroups = 0;
  std::vector<CopyBackRequest> copyBacks;
  std::vector<wgpu::WGPUBindGroupEntry> bindEntries;
  std::vector<uint64_t> bindKeys;
  std::vector<uint32_t> bindOffsets;
  std::array<VertexSlot, 8> vertex{};
  IndexSlot index;
  bool drawLeftOut = false;
  PassTimestampSet* timestamps = nullptr;

  void Reset() noexcept
  {
    pass = nullptr;
    record = nullptr;
    begun = false;
    pipeline = nullptr;
    bindGroup = nullptr;
    dynamicOffsets.clear();
    stencilReference = ~0u;
    debugGroups = 0;
    copyBacks.clear();
    vertex = {};
    index = {};
    drawLeftOut = false;
    timestamps = nullptr;
  }
};

struct RenderFrameReplayWebGPU::Impl final : FramePublicationSteps
{
  explicit Impl(BackendWebGPU& owner) : backend(owner) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  BackendWebGPU& backend;
  FrameRecording* current = nullptr;
  BackendFrameStats* stats = nullptr;
  std::array<FrameTicketEntry, kWebGPUMaxTickets> tickets{};
  uint64_t lastTicketId = 0;
  bool ticketsClosed = false;
  std::shared_ptr<FrameMailbox> mailbox = FrameMailbox::Create(~0ull, &EstimateFrameBytesWebGPU);
  mutable std::mutex poolMutex;
  std::vector<std::unique_ptr<FrameRecording>> pool;
  uint64_t recycledTotal = 0, reuseTotal = 0;
  bool shuttingDown = false;
  uint64_t completeFrames = 0;
  uint64_t highestConsumedSerial = 0;
  bool pending = false;
  bool ownerBound = false;
  uint64_t carriedRegionDepth = 0;
  bool ownerRecreationNeeded = false;
  CapturedTargetCache capturedTargets;
  LogOnceFilter logged;
  uint64_t fencedFrames = 0;
  std::array<uint64_t, 9> frameTotals{};
  bool replayFailed = false, productionReplay = false;
  FrameFenceRingWebGPU fences{backend, &stats};
  RetirementList leases;
  bool fenceFailureLogged = false;
  bool reportDone = false;
  ReplayFunction replay;
  ReplayPassState passState;
  std::vector<ConstantArenaRecord> arena;
  std::vector<uint8_t> constantStaging;
  std::array<ConstantBufferSlot, kWebGPUFenceRingSlots> constantBuffers{};
  std::array<StagingRingSlot, kWebGPUFenceRingSlots> staging{};
  std::vector<TextureBindingEntry> textureScratch;
  int32_t timestampFeature = -1; // -1 not asked yet, 0 off, 1 on
  std::vector<std::unique_ptr<PassTimestampSet>> timestampsInFlight, freeTimestampSets;
  std::unique_ptr<PassTimestampSet> activeTimestamps;

  bool AcquirePassTimestampSet(std::unique_ptr<PassTimestampSet>& out);
  void ReleasePassTimestampSet(std::unique_ptr<PassTimestampSet> set, bool keep);
  // A begin/end query pair for a pass of this stage; false when none is left in the set.
  bool TakeTimestampPair(ReplayPassState& state, uint32_t stage, wgpu::WGPUPassTimestampWrites& out);
  // The pair taken last goes back unwritten (a copy-back that drew no pass).
  void GiveBackTimestampPair(ReplayPassState& state);
  // Resolves, copies and maps the frame's queries; a set without any goes back to the pool.
  void FinishTimestamps();
  void DestroyTimestampSets();

  // The packed record of a reference; null when the frame's arena does not hold its bytes.
  const ConstantArenaRecord* ArenaRecordFor(const CapturedConstantBlock& block) const noexcept;
  ReplayPassResourcesWebGPU passes;
  StateCallbacksWebGPU stateCallbacks{*this};

  bool LogOnce(std::string_view category, std::string_view detail, uint64_t id) override;
  FrameTicketEntry* FindTicket(uint64_t id) noexcept;
  // Frees the ticket and requests its frame's fence when it reserved one.
  bool SignalTicket(uint64_t id);
  bool DescribeTarget(FrameAssetRef ref, TargetStateDescription& out);
  uint64_t TextureIdentity(FrameAssetRef ref);
  bool ConsumeAndReplay(FrameResult& result, uint64_t keyA, uint64_t keyB);
  void RecycleFrame(FrameLease& lease, uint64_t fenceSerial);
  // One completion step: fences, then the leases they release.
  void Poll();
  // Poll, then the 120-frame self-check.
  void FinishExecution();
  bool ConsumeAndReplayTimed(FrameResult& result, uint64_t keyA, uint64_t keyB);
  // The frame's fence serial, reserved now when its ticket has none yet; 0 without one.
  uint64_t ReserveFrameFence(const FrameRecording& frame) noexcept;
  // Requests the fences of held tickets whose serials are reserved, then refuses tickets.
  void CloseTickets();
  // Reads back and recycles finished pass timestamp sets.
  void CollectPassTimestamps();

  // FramePublicationSteps
  void OwnerStep(FrameRecording& frame) override;
  bool ValidateFrame(const FrameRecording& frame) override;
  ResourceStateCallbacks& StateCallbacks() override { return stateCallbacks; }

  // --- the work on one frame
  // Carries out one frame on the GPU timeline; false when it could not start (no fence).
  bool ReplayRecording(FrameRecording& frame, bool drawPicture);
  void BeginPass(ReplayPassState& state, const DerivedPass& pass);
  void EndPass(ReplayPassState& state);
  // Copies a buffer write from the frame's staging buffer on the frame's command encoder, in
  // its place among the frame's commands; false (the caller writes directly) for writes
  // that are not 4-byte aligned, without data or outside the buffer.
  bool StageBufferWrite(uint64_t fenceSerial, BufferBase* destination, uint64_t offset, const void* data,
                        uint64_t size);
  // A ring buffer made through the backend's resource owner: its handle and WebGPU buffer,
  // both empty when the backend refuses it.
  wgpu::WGPUBuffer CreateRingBuffer(uint32_t kind, uint32_t usageFlags, uint64_t size, const char* name,
                                    ResourceHandle& handle);
  // Packs the constant snapshots the frame's draws and passes name into the uniform buffer
  // of the fence serial's ring slot.
  bool UploadFrameConstants(FrameRecording& frame, uint64_t fenceSerial);
  bool ExecuteDraw(ReplayPassState& state, const RecordedDraw& draw);
  bool BindDraw(ReplayPassState& state, PipelineStorageWebGPU& pipeline, const ConstantSet* sets, size_t setCount,
                const std::vector<TextureBindingEntry>& textures, uint32_t indexFormat, bool synchronous);
  bool ExecuteFullscreenEffect(ReplayPassState& state, const RecordedOperation& op);
  bool ExecuteUiPass(ReplayPassState& state, const RecordedOperation& op);
  // Checks every operation against live resources and the device's limits, marking in the
  // frame's skip flags those that do not pass; false only for a broken structure or
  // unbalanced debug regions.
  bool ValidateRecording(FrameRecording& frame);
  bool ValidateDraw(const FrameRecording& frame, const RecordedDraw& draw);
  // True when the operations of this pipeline must be left out of the frame.
  bool WaitsForProgram(const PipelineBase* pipeline, uint64_t frameIndex);
  bool ResolveFrameAsset(FrameAsset& asset);
  void PrepareFullscreenEffects(FrameRecording& frame);
  void PrepareUiPasses(FrameRecording& frame);
};

void ApplyViewportAndScissor(BackendWebGPU& backend, ReplayPassState& state, const Viewport& viewport);

} // namespace ke::render
