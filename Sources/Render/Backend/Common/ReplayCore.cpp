#include "Render/Backend/Common/ReplayCore.h"

#include "Render/Backend/Common/ReplayResources.h"

namespace ke::render {

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

bool WithinArena(const FrameRecording& frame, uint64_t offset, uint64_t size)
{
  const uint64_t length = frame.mPayload.Length();
  return offset <= length && size <= length - offset;
}

bool ValidLabel(const FrameRecording& frame, const RecordedOperation& op)
{
  if (op.size < 1 || op.size > kMaxDebugLabelBytes + 1 || !WithinArena(frame, op.payloadOffset, op.size)) return false;
  return frame.mPayload.Data()[op.payloadOffset + op.size - 1] == 0;
}

bool ValidOperation(const FrameRecording& frame, const RecordedOperation& op)
{
  switch (op.kind) {
  case RecordedOperationKind::DebugRegionBegin:
  case RecordedOperationKind::DebugMarker: return ValidLabel(frame, op);
  case RecordedOperationKind::FullscreenPass:
    return op.tableIndex < frame.mFullscreenPasses.size() &&
           frame.mFullscreenPasses[op.tableIndex].outputTarget.IsValid();
  case RecordedOperationKind::Draw: return op.tableIndex < frame.mDrawsInUse;
  case RecordedOperationKind::UiWindow: return op.tableIndex < frame.mUiWindows.size();
  case RecordedOperationKind::TextureWrite: return WithinArena(frame, op.payloadOffset, op.size);
  case RecordedOperationKind::BufferWrite: return op.noData || WithinArena(frame, op.payloadOffset, op.size);
  default: return true;
  }
}

} // namespace

bool ValidateFrameStructure(const FrameRecording& frame)
{
  const Viewport& vp = frame.mViewport;
  if (frame.mViewportSet && (vp.width < 1 || vp.height < 1 ||
                             (vp.scissorEnabled && (vp.scissorWidth < 1 || vp.scissorHeight < 1))))
    return false;
  if (!ValidateCreationList(frame.mCreations)) return false;
  if (frame.mOperations.size() > kMaxU32 || frame.mAssets.Size() > 0x7FFFFFFFu || frame.mPayload.Length() > kMaxU32 ||
      frame.mDrawsInUse > frame.mDraws.size() || frame.mFullscreenPasses.size() > kMaxU32 ||
      frame.mUiWindows.size() > kMaxU32)
    return false;
  uint32_t previous = 0;
  for (const RecordedTimingScope& scope : frame.mTimingScopes) {
    if (scope.firstOperation < previous || scope.firstOperation > frame.mOperations.size()) return false;
    previous = scope.firstOperation;
  }
  for (const RecordedOperation& op : frame.mOperations)
    if (!ValidOperation(frame, op)) return false;
  return true;
}

void RetirementList::Retain(uint64_t fenceValue, std::vector<FrameAsset>& assets)
{
  if (assets.empty()) return;
  if (fenceValue == 0) {
    assets.clear();
    return;
  }
  Entry entry;
  entry.fenceValue = fenceValue;
  entry.assets.swap(assets);
  if (!mSpares.empty()) {
    assets.swap(mSpares.back());
    mSpares.pop_back();
  }
  mRetained += entry.assets.size();
  mEntries.push_back(std::move(entry));
}

uint64_t RetirementList::ReleaseCompleted(uint64_t completed)
{
  uint64_t released = 0;
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (it->fenceValue > completed) {
      ++it;
      continue;
    }
    const uint64_t count = it->assets.size();
    mRetained -= count;
    released += count;
    it->assets.clear(); // the handles go with their assets
    if (mSpares.size() < 4) mSpares.push_back(std::move(it->assets));
    it = mEntries.erase(it);
  }
  return released;
}

} // namespace ke::render
