// The checks of a sealed frame that every GPU backend's publication runs before the frame
// is offered to the mailbox. A frame that fails them is still published with its picture
// dropped, so that its resource writes run.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"

#include <array>
#include <deque>
#include <vector>

namespace ke::render {

class BackendBase;
class RenderTargetBase;
struct RenderTargetAttachment;

// Counts, timing scopes and every operation's indexes and payload ranges.
bool ValidateFrameStructure(const FrameRecording& frame);
// Its two halves, for a backend that checks the operations in a walk of its own: the
// counts and timing scopes, and one operation's indexes and payload ranges.
bool ValidateFrameLayout(const FrameRecording& frame);
inline bool ValidRecordedOperation(const FrameRecording& frame, const RecordedOperation& op)
{
  const uint64_t length = frame.mPayload.Length();
  auto withinArena = [length](uint64_t offset, uint64_t size) { return offset <= length && size <= length - offset; };
  switch (op.kind) {
  case RecordedOperationKind::DebugRegionBegin:
  case RecordedOperationKind::DebugMarker:
    return op.size >= 1 && op.size <= kMaxDebugLabelBytes + 1 && withinArena(op.payloadOffset, op.size) &&
           frame.mPayload.Data()[op.payloadOffset + op.size - 1] == 0;
  case RecordedOperationKind::FullscreenPass:
    return op.tableIndex < frame.mFullscreenPasses.size() &&
           frame.mFullscreenPasses[op.tableIndex].outputTarget.IsValid();
  case RecordedOperationKind::Draw: return op.tableIndex < frame.mDrawsInUse;
  case RecordedOperationKind::UiWindow: return op.tableIndex < frame.mUiWindows.size();
  case RecordedOperationKind::TextureWrite: return withinArena(op.payloadOffset, op.size);
  case RecordedOperationKind::BufferWrite: return op.noData || withinArena(op.payloadOffset, op.size);
  default: return true;
  }
}

// Groups the operations into render passes: clears become their pass's loads, draws,
// fullscreen passes and UI windows on one target share a pass. False when a table index
// is out of range (the rest is still derived).
bool DeriveFramePasses(const FrameRecording& frame, DerivedPasses& out);
// Appends a zeroed pass and makes it the open one.
void OpenDerivedPass(std::vector<DerivedPass>& passes, uint32_t firstOperation, FrameAssetRef target,
                     uint32_t attachmentMask);

// A render target as the resource-state derivation sees it.
struct TargetStateDescription
{
  std::array<uint64_t, 4> colour{}; // identities, 0 = none
  uint64_t depth = 0;
  uint8_t depthHasStencil = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t subResourceMask = 0; // bit c: colour c is one level or layer of a larger texture; bit 4: depth
  // Filled by the derivation.
  uint8_t described = 0;
  uint8_t scratchOutput = 0;
  uint64_t firstUse = 0;
};

// The attachment draws into one level or layer of a larger texture.
bool IsSubresourceAttachment(const RenderTargetAttachment& attachment);
// A live render target as the derivation sees it: its size, its attachments' identities,
// whether its depth holds stencil, and which attachments are sub-resources.
void DescribeTargetAttachments(const RenderTargetBase& target, TargetStateDescription& out);

// What the derivation asks the backend. A reference of 0 asks for the default framebuffer.
class ResourceStateCallbacks
{
public:
  virtual ~ResourceStateCallbacks() = default;
  virtual bool DescribeTarget(FrameAssetRef target, TargetStateDescription& out) = 0;
  // 0 when the reference does not resolve.
  virtual uint64_t TextureIdentity(FrameAssetRef texture) = 0;
};

// Every resource use in operation order, the transitions between use kinds and the
// attachments whose contents need not be stored at the end of their pass.
bool DeriveFrameResourceStates(const FrameRecording& frame, DerivedPasses& passes, ResourceStateCallbacks& callbacks,
                               DerivedResourceStates& out);

// Carries out the frame's recorded creations on the render owner: drains the backend's
// queue and runs creation passes until nothing moves, hands still-pending pipelines to the
// backend's queue and empties the list once every entry is settled. Never waits.
void ProcessFrameCreations(BackendBase& backend, FrameResourceCreationList& list);

// Keeps a replayed frame's resources alive until the GPU has passed the frame's fence.
class RetirementList
{
public:
  // Takes the assets (leaving `assets` empty, with a spare list's capacity when one is
  // kept); fence value 0 releases them at once.
  void Retain(uint64_t fenceValue, std::vector<FrameAsset>& assets);
  // Releases every entry whose fence value is at most `completed`, in order; the number of
  // assets released.
  uint64_t ReleaseCompleted(uint64_t completed);
  uint64_t RetainedAssets() const noexcept { return mRetained; }
  size_t SpareLists() const noexcept { return mSpares.size(); }

private:
  struct Entry
  {
    uint64_t fenceValue = 0;
    std::vector<FrameAsset> assets;
  };
  std::deque<Entry> mEntries;
  std::vector<std::vector<FrameAsset>> mSpares; // at most four
  uint64_t mRetained = 0;
};

} // namespace ke::render
