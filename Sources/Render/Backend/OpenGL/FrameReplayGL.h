#pragma once
// The GL backend's consumer of sealed frames: it grants the tickets frames are recorded
// under (two at a time, bounded by the GPU fence ring), publishes a sealed frame into the
// mailbox after the owner-side checks, replays the pending frame's operations on GL and
// retires its ticket with a fence. Replayed frames keep their resources alive until their
// fence signals; recordings are reset and kept for reuse. Render owner thread only, except
// the admission calls, which the frame thread makes.
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ReplayCore.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ke::render {

class BackendGL;
struct BackendFrameStats;
struct RenderTargetAttachment;

inline constexpr uint32_t kFenceRingSlots = 16;
inline constexpr uint32_t kMaxLiveTickets = 2;
inline constexpr uint32_t kMaxRecycledRecordings = 3;
inline constexpr uint32_t kMaxLogOnceKeys = 256;
inline constexpr uint32_t kArenaBuckets = 16;
inline constexpr uint64_t kArenaFirstCapacity = 65536;
inline constexpr uint32_t kMaxTimerBatches = 8;

// One replayed frame's timer queries, read once the frame's fence has signalled.
struct GpuTimerBatch
{
  struct Query
  {
    uint32_t query = 0;
    uint32_t slot = 0;
  };
  uint64_t fenceValue = 0;
  uint64_t frameIndex = 0;
  std::vector<Query> queries;
};

// GPU fences in issue order: reserved for a frame as it starts, inserted when its ticket
// retires, polled without waiting.
class FrameFenceRing
{
public:
  FrameFenceRing() = default;
  ~FrameFenceRing() { Shutdown(); }
  FrameFenceRing(const FrameFenceRing&) = delete;
  FrameFenceRing& operator=(const FrameFenceRing&) = delete;

  // The next fence value; false when one is already reserved, the ring is full, failed or
  // shut down.
  bool Reserve(uint64_t& value);
  // A commands-complete fence and a flush, timed into the sink when there is one.
  static void* InsertFence(BackendFrameStats* sink);
  // InsertFence for the reserved value, into the next slot.
  bool Insert(uint64_t value, BackendFrameStats* sink = nullptr);
  // Retires every signalled fence from the oldest; false when a wait fails. Waits and
  // deletions are counted and timed in the sink when there is one.
  bool Poll(BackendFrameStats* sink = nullptr);
  // Waits up to `timeoutNs` for the fence of `value` (or any later one); true when passed.
  bool WaitFor(uint64_t value, uint64_t timeoutNs);
  void Shutdown();

  uint64_t Count() const noexcept { return mCount; }
  uint64_t Reserved() const noexcept { return mReserved; }
  uint64_t LastCompleted() const noexcept { return mLastCompleted; }
  uint64_t LastIssued() const noexcept { return mNext; }
  bool Failed() const noexcept { return mFailed != 0; }
  bool IsShutDown() const noexcept { return mShutDown != 0; }
  void MarkFailed() noexcept { mFailed = 1; }

private:
  struct Slot
  {
    uint64_t value = 0;
    void* sync = nullptr;
  };
  bool RetireHead(bool wait, uint64_t timeoutNs, BackendFrameStats* sink);
  Slot mSlots[kFenceRingSlots];
  uint64_t mHead = 0;
  uint64_t mCount = 0;
  uint64_t mNext = 0;
  uint64_t mReserved = 0;
  uint64_t mLastCompleted = 0;
  uint8_t mFailed = 0;
  uint8_t mShutDown = 0;
};

class RenderFrameReplayGL final : public FrameAdmission, public FrameResultSource
{
public:
  explicit RenderFrameReplayGL(BackendGL& backend);
  ~RenderFrameReplayGL() override;
  RenderFrameReplayGL(const RenderFrameReplayGL&) = delete;
  RenderFrameReplayGL& operator=(const RenderFrameReplayGL&) = delete;

  // FrameAdmission
  FrameAdmissionStatus GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket) override;
  void ReleaseFrameTicket(FrameTicket& ticket) override;
  std::unique_ptr<FrameRecording> TakeRecycledRecording() override;
  // FrameResultSource: replays the pending frame, then polls the fences.
  bool ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB) override;

  // True when the mailbox owns the frame; otherwise the caller keeps it.
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& frame);
  bool IsFramePending() const noexcept;
  // Retires signalled fences and releases what their frames kept alive.
  void Poll();
  // The end of a presented frame: polls and runs the self-check once it is due.
  void FinishFrame();
  void EnableSelfCheck() noexcept;
  // Waits for the fence of a replayed frame number's fence value.
  bool WaitForFence(uint64_t fenceValue, uint64_t timeoutNs);
  const FrameFenceRing& Fences() const noexcept;
  uint64_t RetainedAssets() const noexcept;
  uint64_t RecycledCount() const noexcept;
  // Drops captured targets no frame used since the previous sweep (once a frame).
  void SweepCapturedTargets();
  size_t CapturedTargets() const noexcept;
  // -1 undecided, 0 unavailable, 1 timer queries on.
  int32_t TimerQueryMode() const noexcept;
  size_t PendingTimerBatches() const noexcept;
  // Test hook: run as a device without timer queries.
  void DisableTimerQueriesForTest() noexcept;

  struct Impl;

private:
  std::unique_ptr<Impl> mImpl;
};

// The attachments a pass leaves unstored, as glInvalidateFramebuffer names them: of a target
// with the given attachment set, or of the default framebuffer. Returns their count.
uint32_t PassStoreAttachments(const DerivedPass& pass, bool toTarget, uint64_t attachmentSet,
                              std::array<uint32_t, 6>& list);

// The mailbox charge of a frame: the fixed record plus the reserved capacity of its lists.
uint64_t EstimateRecordingBytes(const FrameRecording& frame);

}  // namespace ke::render
