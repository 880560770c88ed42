#pragma once
// The WebGPU backend's consumer of sealed frames: it grants the tickets frames are recorded
// under (two at a time), publishes a sealed frame into the mailbox after resolving its
// assets, preparing its fullscreen and UI passes and validating it, and consumes the
// pending frame. A frame's verdict (its skip flags and drop reason) stays with the frame.
// Recordings are reset and pooled for the producer. Render owner thread only, except the
// admission calls, which come from one thread at a time.
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameMailbox.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ke::render {

class BackendWebGPU;

inline constexpr uint32_t kWebGPUMaxTickets = 2;
inline constexpr uint32_t kWebGPUMaxPooledFrames = 3;
inline constexpr uint32_t kWebGPUMaxRegionDepth = 64;
inline constexpr uint64_t kWebGPUWholeFrameCheck = 120;
inline constexpr uint64_t kUiGeometryKeepEpochs = 120;

class RenderFrameReplayWebGPU final : public FrameAdmission, public FrameResultSource
{
public:
  explicit RenderFrameReplayWebGPU(BackendWebGPU& backend);
  ~RenderFrameReplayWebGPU() override;
  RenderFrameReplayWebGPU(const RenderFrameReplayWebGPU&) = delete;
  RenderFrameReplayWebGPU& operator=(const RenderFrameReplayWebGPU&) = delete;

  // FrameAdmission
  FrameAdmissionStatus GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket) override;
  void ReleaseFrameTicket(FrameTicket& ticket) override;
  std::unique_ptr<FrameRecording> TakeRecycledRecording() override;
  // FrameResultSource: consumes the pending frame.
  bool ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB) override;

  // True when the mailbox owns the frame; otherwise the caller keeps it.
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& frame);
  bool HasPendingFrame() const noexcept;
  void EnableProductionReplay() noexcept;
  bool ProductionReplay() const noexcept;
  // Drops the captured targets no published frame used since the last call.
  void PurgeCapturedTargets();

  // One completion step: retires passed fences and the assets they kept alive. Run by the
  // backend's poll and after every consumed frame.
  void PollCompletion();

  // Inspection.
  uint64_t LeasedAssets() const noexcept;
  uint32_t FencesInFlight() const noexcept;
  uint64_t CompletedFenceSerial() const noexcept;
  size_t CapturedTargets() const noexcept;
  size_t PooledFrames() const;
  uint64_t RecycledFrames() const;
  uint64_t CompleteFrames() const noexcept;
  uint64_t HighestConsumedSerial() const noexcept;
  FrameMailbox::Counts MailboxCounts() const;

  // Stands in for the GPU replay of a frame (false: it could not start); without it the
  // frame is replayed on the device.
  using ReplayFunction = std::function<bool(FrameRecording& frame, bool drawPicture)>;
  void SetReplayFunction(ReplayFunction replay);
  // Latches the failed state, as a failed fence would.
  void MarkReplayFailed() noexcept;

  struct Impl;

private:
  std::unique_ptr<Impl> mImpl;
};

// The mailbox charge of a frame: the fixed record plus its lists' reserved capacity.
uint64_t EstimateFrameBytesWebGPU(const FrameRecording& frame);

} // namespace ke::render
