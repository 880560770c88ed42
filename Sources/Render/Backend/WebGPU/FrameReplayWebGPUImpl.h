#pragma once
// The state of the WebGPU frame replay, shared by its publication, validation and pass
// preparation files.
#include "Render/Backend/Common/CapturedTargetCache.h"
#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/LogOnce.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPU.h"

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

namespace ke::render {

struct BackendFrameStats;

// A held frame ticket; an id of 0 marks a free slot. The fence serial stays 0 until a
// frame's submission reserves one.
struct FrameTicketEntry
{
  uint64_t id = 0;
  uint64_t fenceSerial = 0;
  uint64_t frameSerial = 0;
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

struct RenderFrameReplayWebGPU::Impl final : FramePublicationSteps
{
  explicit Impl(BackendWebGPU& owner) : backend(owner) {}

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
  ReplayFunction replay;
  ReplayPassResourcesWebGPU passes;
  StateCallbacksWebGPU stateCallbacks{*this};

  bool LogOnce(std::string_view category, std::string_view detail, uint64_t id);
  FrameTicketEntry* FindTicket(uint64_t id) noexcept;
  bool SignalTicket(uint64_t id) noexcept;
  bool DescribeTarget(FrameAssetRef ref, TargetStateDescription& out);
  uint64_t TextureIdentity(FrameAssetRef ref);
  bool ConsumeAndReplay(FrameResult& result, uint64_t keyA, uint64_t keyB);
  void RecycleFrame(FrameLease& lease);

  // FramePublicationSteps
  void OwnerStep(FrameRecording& frame) override;
  bool ValidateFrame(const FrameRecording& frame) override;
  ResourceStateCallbacks& StateCallbacks() override { return stateCallbacks; }
};

} // namespace ke::render
