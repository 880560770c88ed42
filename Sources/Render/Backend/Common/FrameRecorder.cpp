/*
 * Turns render calls into the operations, side tables and asset references of one frame recording.
 * A typical operation checks its arguments, asks CanAppend whether the frame can take it, interns
 * the resources it names and appends a RecordedOperation to the shared FrameState. Bad arguments
 * are mostly refused with a warning and leave the frame usable, while a failed append marks the
 * frame as failed. Draws and object constants go to the installed DrawCaptureService, which
 * reaches the same frame through a DrawCaptureContext. Resource creations reserve a handle at once
 * and queue the description in the recording.
 */
#include "Render/Backend/Common/FrameRecorder.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/LogOnce.h"

#include <algorithm>
#include <fmt/format.h>

namespace ke::render {

namespace {
// Borrowed pointer shared by the recorders of the process. Nothing here deletes it, so the service
// has to stay alive until another one or null is set.
DrawCaptureService* gDrawCapture = nullptr;

// Allocated on first use and never deleted, so code that still records while static objects are
// being destroyed can use the filter.
LogOnceFilter& RefusalFilter()
{
  static LogOnceFilter* filter = new LogOnceFilter; // lives until the process ends
  return *filter;
}

// Zero is a valid input and gives 0, so an empty mask counts as no attachments.
int PopCount(uint64_t v) { return __builtin_popcountll(v); }
} // namespace

LogOnceFilter& SkippedRecordingFilter();

// Refusals and skipped recordings remember their messages in separate filters, so both have to
// forget before a repeated message counts as new.
void ResetRecordingLogFiltersForTesting()
{
  RefusalFilter().Forget();
  SkippedRecordingFilter().Forget();
}

void SetDrawCaptureService(DrawCaptureService* service) noexcept { gDrawCapture = service; }
DrawCaptureService* GetDrawCaptureService() noexcept { return gDrawCapture; }

// ---------------------------------------------------------------------------------------
// Draw capture context

FrameState& DrawCaptureContext::GetFrameState() { return mRecorder.ActiveRecorder().GetFrameState(); }

// The stamp is interned along with the handle. The other asset classes in this code pass 0 in its
// place.
FrameAssetRef DrawCaptureContext::RenderTargetAsset(const ResourceHandle& target, uint64_t targetStamp)
{
  return GetFrameState().mRecording.mAssets.Intern(FrameAssetClass::RenderTarget, target, targetStamp);
}

// Looks for the asset in the frame's table first and asks the resolver for a handle when the table
// has none. An invalid id, a zero serial, a missing resolver or a handle that cannot be acquired
// gives an empty reference, which the caller has to test. Classes other than Sampler and Texture
// are acquired as buffers, so the three wrappers below are the intended way in.
FrameAssetRef DrawCaptureContext::ById(FrameAssetClass cls, ResourceIdPair idPair)
{
  if (!ResourceHandle::IsIdValid(idPair.id) || idPair.serial == 0) return {};
  FrameAssetTable& assets = GetFrameState().mRecording.mAssets;
  if (FrameAssetRef ref = assets.FindById(cls, idPair); ref.IsValid()) return ref;
  if (!mResolver) return {};
  ResourceHandle handle = cls == FrameAssetClass::Sampler   ? mResolver->AcquireSamplerHandle(idPair)
                          : cls == FrameAssetClass::Texture ? mResolver->AcquireTextureHandle(idPair)
                                                            : mResolver->AcquireBufferHandle(idPair);
  if (!handle.IsValid()) return {};
  // The acquired handle may carry another id or serial than the pair asked for. InternFound is
  // used when both agree with the pair that FindById has just missed; otherwise the handle goes
  // through the ordinary Intern.
  if (handle.GetId() == idPair.id && handle.GetSerial() == idPair.serial)
    return assets.InternFound(cls, std::move(handle));
  return assets.Intern(cls, std::move(handle), 0);
}

FrameAssetRef DrawCaptureContext::SamplerAsset(ResourceIdPair idPair) { return ById(FrameAssetClass::Sampler, idPair); }
FrameAssetRef DrawCaptureContext::TextureAsset(ResourceIdPair idPair) { return ById(FrameAssetClass::Texture, idPair); }
FrameAssetRef DrawCaptureContext::BufferAsset(ResourceIdPair idPair) { return ById(FrameAssetClass::Buffer, idPair); }

// Hands out the pipeline's layout together with its asset reference. One memo entry on the
// recorder spares the resolver when consecutive draws use the same pipeline. Without a layout the
// result is empty and nothing is interned.
FrameAssetRef DrawCaptureContext::PipelineAsset(const ResourceHandle& pipeline,
                                                std::shared_ptr<const PipelineLayout>& layout)
{
  FrameRecorder::PipelineLayoutMemo& memo = mRecorder.mLayoutMemo;
  // The memo holds for the same resolver, owner, id and serial, and the owner must still be alive.
  // Leaving one of these out could return the layout of a different pipeline.
  if (memo.layout && memo.resolver == mResolver && memo.owner == pipeline.GetOwner() && memo.id == pipeline.GetId() &&
      memo.serial == pipeline.GetSerial() && pipeline.IsOwnerAlive()) {
    layout = memo.layout;
  } else {
    layout = mResolver ? mResolver->GetPipelineLayout(pipeline) : nullptr;
    if (!layout) return {};
    // Written after the null check, so a failed lookup leaves the previous entry in place.
    memo = {mResolver, pipeline.GetOwner(), pipeline.GetId(), pipeline.GetSerial(), layout};
  }
  return GetFrameState().mRecording.mAssets.Intern(FrameAssetClass::Pipeline, pipeline, 0);
}

// ---------------------------------------------------------------------------------------
// State and routing

FrameRecorder::FrameRecorder() : mState(FrameState::Create()) {}
FrameRecorder::~FrameRecorder() = default;

// Returns this recorder while a frame records, otherwise a scratch recorder that gives captures
// outside a frame somewhere to write. The scratch one is built once and kept until
// DropScratchRecorder or Reset, so what is captured into it gathers in its own state and does not
// reach this recorder's frame.
FrameRecorder& FrameRecorder::ActiveRecorder()
{
  if (mState->mIsRecording) return *this;
  if (!mScratch) {
    mScratch = std::make_unique<FrameRecorder>();
    // The recording flag makes the scratch recorder answer its own ActiveRecorder call with
    // itself, so no second scratch is nested in it. The two equal, nonzero frame numbers are what
    // CanAppend demands.
    mScratch->mState->mIsRecording = 1;
    mScratch->mState->mFrameNumber = 1;
    mScratch->mState->mRecording.mFrameNumber = 1;
  }
  // Copied on each call, not just at creation, because the viewport or target may have changed
  // since the scratch recorder was last used.
  FrameRecorder& s = *mScratch;
  s.mViewport = mViewport;
  s.mTarget = mTarget; // a copy is empty unless the owner still holds the id
  s.mTargetStamp = mTargetStamp;
  s.mAttachmentMask = mAttachmentMask;
  s.mTargetWidth = mTargetWidth;
  s.mTargetHeight = mTargetHeight;
  return s;
}

// Discards what was captured outside a frame; the next ActiveRecorder call without a recording
// builds a new scratch recorder.
void FrameRecorder::DropScratchRecorder() noexcept { mScratch.reset(); }

// Returns the recorder to its initial condition with a new FrameState instead of clearing the old
// one. The layout memo goes too, as does the current target with its stamp, mask and size. The
// installed draw capture service is global and stays.
void FrameRecorder::Reset()
{
  mScratch.reset();
  mTicket.reset();
  mDeferredPublication.reset();
  mLayoutMemo = {};
  mState = FrameState::Create();
  mViewport = {};
  mTarget.Reset();
  mTargetStamp = 0;
  mAttachmentMask = 0;
  mTargetWidth = 0;
  mTargetHeight = 0;
}

// Passes the caller's source location on to the state, so a failure names the place that made the
// recording call and not a line in here.
void FrameRecorder::Fail(const char* function, const Location& loc) noexcept
{
  mState->Fail(function, loc.file_name(), loc.line(), loc.column());
}

// Logs a refusal and returns false, so a caller can write `return Refuse(...)`. It does not mark
// the frame as failed. The key joins method and reason, so a reason with numbers in it is logged
// once per distinct set: 8 bytes at 60 and 8 bytes at 61 give two warnings.
bool FrameRecorder::Refuse(const char* method, const std::string& reason)
{
  std::string key = std::string(method) + '\n' + reason;
  if (RefusalFilter().FirstTime(key)) KE_LOG_WARN("FrameRecorder::{}: {}", method, reason);
  return false;
}

// Gate that operations pass before they touch the recording. The state must be recording, not
// failed, numbered alike in state and recording with a nonzero number, and below the operation
// limit. Unlike a plain Refuse, a no from here also calls Fail, so callers check their arguments
// first where a mistake should not cost the frame.
bool FrameRecorder::CanAppend(Location loc)
{
  const FrameState& s = *mState;
  const bool full = s.mRecording.mOperations.size() >= GetFrameRecordingLimits().maxOperations;
  if (s.mIsRecording && !s.mFailed && s.mFrameNumber != 0 && s.mFrameNumber == s.mRecording.mFrameNumber && !full)
    return true;
  // Read before Fail changes it. A frame that had already failed then adds no second message,
  // except for the one about the full operation list.
  const bool wasFailed = s.mFailed;
  Fail("CanAppend", loc);
  if (full)
    Refuse("CanAppend", "the frame holds as many operations as it can");
  else if (!wasFailed)
    Refuse("CanAppend", s.mIsRecording ? "the frame's number does not match its recording" : "no frame is recording");
  return false;
}

// For operations without payload bytes. A failed append fails the frame, and callers that filled a
// side table beforehand have to take their entry out again.
bool FrameRecorder::Append(const RecordedOperation& operation, Location loc)
{
  if (mState->AppendOperation(operation, nullptr, 0)) return true;
  Fail("Append", loc);
  return false;
}

// Lets a caller give up the current frame; without a recording it does nothing.
void FrameRecorder::FailFrame(Location loc)
{
  if (mState->mIsRecording) Fail("FailFrame", loc);
}

// ---------------------------------------------------------------------------------------
// Current state

void FrameRecorder::SetViewport(const Viewport& viewport)
{
  // Kept on the recorder even without a recording, since the scratch recorder and the timing
  // scopes read it from here. The recording receives the value when it is set during a frame.
  mViewport = viewport;
  if (mState->mIsRecording) {
    mState->mRecording.mViewport = viewport;
    mState->mRecording.mViewportSet = 1;
  }
}

// Changes the current target without appending an operation. A null target selects the default one
// with `defaultMask`, and its size of zero is not used: timing scopes take the viewport's size
// instead. An invalid target is refused before anything changes, so the previous one stays
// current.
bool FrameRecorder::SetRenderTarget(const RenderTargetRecord* target, uint64_t defaultMask)
{
  if (target && !target->handle.IsValid()) return Refuse("SetRenderTarget", "the target is not valid");
  if (target) {
    mTarget = target->handle;
    mTargetStamp = target->targetStamp;
    mAttachmentMask = target->attachmentMask;
    mTargetWidth = target->width;
    mTargetHeight = target->height;
  } else {
    mTarget.Reset();
    mTargetStamp = 0;
    mAttachmentMask = defaultMask;
    mTargetWidth = 0;
    mTargetHeight = 0;
  }
  return true;
}

// Scope markers live in a list of their own and refer to operations by position. With five
// operations recorded, a marker gets firstOperation 5, which places it before the next operation
// to be appended.
void FrameRecorder::MarkTimingScope(const TimingScopeMarker& marker)
{
  FrameRecording& rec = mState->mRecording;
  // Past this size the index no longer fits its 32-bit field and the cast would point at an early
  // operation, so the marker is counted as dropped.
  if (rec.mOperations.size() > 0xFFFFFFFFu) {
    ++rec.mDroppedScopeMarkers;
    return;
  }
  RecordedTimingScope scope;
  scope.firstOperation = uint32_t(rec.mOperations.size());
  scope.scopeId = marker.scopeId;
  scope.scopeValue = marker.scopeValue;
  scope.opens = marker.opens ? 1 : 0;
  // Target word and size are filled in for opening markers; a closing one leaves them at their
  // defaults.
  if (marker.opens) {
    scope.targetWord = mTarget.GetSerial();
    if (mTarget.IsValid()) {
      scope.width = mTargetWidth;
      scope.height = mTargetHeight;
    } else {
      scope.width = uint32_t(mViewport.width);
      scope.height = uint32_t(mViewport.height);
    }
  }
  rec.mTimingScopes.push_back(scope);
}

// ---------------------------------------------------------------------------------------
// Operations

bool FrameRecorder::ClearTarget(const RenderTargetRecord* target, uint64_t requestedMask,
                                std::span<const std::array<uint8_t, 16>> clearValues, uint64_t defaultMask,
                                Location loc)
{
  if (target && !target->handle.IsValid()) return Refuse("ClearTarget", "the target is not valid");
  const uint64_t mask = requestedMask & (target ? target->attachmentMask : defaultMask);
  // The limit applies after masking. A request for seven attachments passes here when the target
  // has just three of them.
  if (PopCount(mask) > int(kMaxClearValues)) return Refuse("ClearTarget", "more than five attachments to clear");
  // Each value belongs to one requested bit; a count that differs would clear with bytes
  // the caller never gave.
  if (clearValues.size() != size_t(PopCount(requestedMask)))
    return Refuse("ClearTarget", fmt::format("{} clear values for the {} attachments of mask {:#x}", clearValues.size(),
                                             PopCount(requestedMask), requestedMask));
  if (!CanAppend(loc)) return false;
  FrameState& s = *mState;
  // Size of the asset table before this operation interns its resources. SkipOperation receives
  // it, which tells it which entries the skipped operation has added.
  const size_t start = s.mRecording.mAssets.Size();
  RecordedOperation op{};
  op.kind = RecordedOperationKind::TargetClear;
  op.attachmentMask = mask;
  size_t valueIndex = 0, outIndex = 0;
  // Walks the requested bits from the lowest up and packs the values that are kept. With request
  // 1011b, mask 1001b and values A, B, C, bit 0 puts A in slot 0, bit 1 passes over B, and bit 3
  // puts C in slot 1. valueIndex must advance for a dropped bit as well, or bit 3 would receive B.
  for (uint64_t bits = requestedMask; bits; bits &= bits - 1, ++valueIndex) {
    const uint64_t bit = bits & (~bits + 1);
    if (mask & bit) op.clearValues[outIndex++] = clearValues[valueIndex];
  }
  if (target) {
    op.secondAsset = s.mRecording.mAssets.Intern(FrameAssetClass::RenderTarget, target->handle, target->targetStamp);
    if (!op.secondAsset.IsValid()) return s.SkipOperation(start, "target clear", "the frame asset table is full");
  }
  return Append(op, loc);
}

// Either side may be null, which leaves its asset reference at the default to stand for the
// default target. The rectangles and the attachment mask are recorded as given.
bool FrameRecorder::BlitTarget(const RenderTargetRecord* source, const std::array<int32_t, 4>& sourceRect,
                               const RenderTargetRecord* destination, const std::array<int32_t, 4>& destinationRect,
                               uint64_t attachmentMask, Location loc)
{
  if ((source && !source->handle.IsValid()) || (destination && !destination->handle.IsValid()))
    return Refuse("BlitTarget", "a target is not valid");
  if (!CanAppend(loc)) return false;
  FrameState& s = *mState;
  const size_t start = s.mRecording.mAssets.Size();
  RecordedOperation op{};
  op.kind = RecordedOperationKind::TargetBlit;
  op.attachmentMask = attachmentMask;
  op.sourceRect = sourceRect;
  op.destinationRect = destinationRect;
  FrameAssetTable& assets = s.mRecording.mAssets;
  // The table may fill up at the second target after the first was interned, so both exits hand
  // over the size taken before either.
  if (source) {
    op.firstAsset = assets.Intern(FrameAssetClass::RenderTarget, source->handle, source->targetStamp);
    if (!op.firstAsset.IsValid()) return s.SkipOperation(start, "target blit", "the frame asset table is full");
  }
  if (destination) {
    op.secondAsset = assets.Intern(FrameAssetClass::RenderTarget, destination->handle, destination->targetStamp);
    if (!op.secondAsset.IsValid()) return s.SkipOperation(start, "target blit", "the frame asset table is full");
  }
  return Append(op, loc);
}

// Checks both ranges against the descriptions the caller passes in, so these have to describe the
// same buffers as the handles.
bool FrameRecorder::CopyBuffer(const ResourceHandle& source, const BufferDescription& sourceDescription,
                               uint64_t sourceOffset, const ResourceHandle& destination,
                               const BufferDescription& destinationDescription, uint64_t destinationOffset,
                               uint64_t size, Location loc)
{
  if (!source.IsValid() || !destination.IsValid()) return Refuse("CopyBuffer", "a buffer is not valid");
  if (size == 0) return Refuse("CopyBuffer", "the copy is empty");
  // Written as a subtraction because offset plus size could wrap around 64 bits. For 8 bytes at
  // offset 60 in a 64-byte buffer, the offset passes but 8 exceeds the remaining 4, and the copy
  // is refused.
  if (sourceOffset > sourceDescription.size || size > sourceDescription.size - sourceOffset)
    return Refuse("CopyBuffer", fmt::format("{} bytes at {} pass the source's {} bytes", size, sourceOffset,
                                            sourceDescription.size));
  if (destinationOffset > destinationDescription.size || size > destinationDescription.size - destinationOffset)
    return Refuse("CopyBuffer", fmt::format("{} bytes at {} pass the destination's {} bytes", size, destinationOffset,
                                            destinationDescription.size));
  // The ranges are half open: copying 16 bytes from 0 to 16 touches without overlapping and
  // passes, while 0 to 8 is refused. The sums cannot wrap, since both ranges were checked against
  // their buffer sizes above.
  if (source.SameResource(destination) && sourceOffset < destinationOffset + size &&
      destinationOffset < sourceOffset + size)
    return Refuse("CopyBuffer", "the ranges overlap within one buffer");
  if (!CanAppend(loc)) return false;
  FrameState& s = *mState;
  const size_t start = s.mRecording.mAssets.Size();
  RecordedOperation op{};
  op.kind = RecordedOperationKind::BufferCopy;
  op.sourceOffset = sourceOffset;
  op.destinationOffset = destinationOffset;
  op.size = size;
  op.firstAsset = s.mRecording.mAssets.Intern(FrameAssetClass::Buffer, source, 0);
  op.secondAsset = s.mRecording.mAssets.Intern(FrameAssetClass::Buffer, destination, 0);
  // Tested after both calls, so one exit covers a table that fills up at either buffer.
  if (!op.firstAsset.IsValid() || !op.secondAsset.IsValid())
    return s.SkipOperation(start, "buffer copy", "the frame asset table is full");
  return Append(op, loc);
}

// Records an upload with its bytes, or a write without data when `bytes` is null. The second form
// must cover the whole buffer and is refused for buffers flagged kBufferUsageNoBlankWrite.
bool FrameRecorder::WriteBuffer(const ResourceHandle& buffer, const BufferDescription& description, uint64_t offset,
                                const void* bytes, uint64_t size, uint32_t userWord, Location loc)
{
  if (!buffer.IsValid()) return Refuse("WriteBuffer", "the buffer is not valid");
  if (size == 0) return Refuse("WriteBuffer", "the write is empty");
  if (offset > description.size || size > description.size - offset)
    return Refuse("WriteBuffer",
                  fmt::format("{} bytes at {} pass the buffer's {} bytes", size, offset, description.size));
  if (!bytes && (offset != 0 || size != description.size))
    return Refuse("WriteBuffer", "a write without bytes must cover the whole buffer");
  if (!bytes && (description.usageFlags & kBufferUsageNoBlankWrite))
    return Refuse("WriteBuffer", "the buffer may not be written without bytes");
  if (!CanAppend(loc)) return false;
  FrameState& s = *mState;
  const size_t start = s.mRecording.mAssets.Size();
  const uint64_t budget = GetFrameRecordingLimits().uploadBudget;
  const uint64_t length = s.mRecording.mPayload.Length();
  const uint64_t payload = bytes ? size : 0;
  // The first comparison keeps the subtraction from wrapping when the arena is already past the
  // budget. With a budget of 100 and 90 bytes used, 20 more exceed the remaining 10 and the upload
  // is skipped. A write without bytes has a payload of 0 and passes as long as the arena is within
  // the budget.
  if (length > budget || payload > budget - length)
    return s.SkipOperation(start, "buffer upload", "the frame upload budget is full");
  RecordedOperation op{};
  op.kind = RecordedOperationKind::BufferWrite;
  op.destinationOffset = offset;
  op.size = size;
  op.userWord = userWord;
  // `size` holds the range to write even without bytes, so this flag is what tells a replay that
  // no payload belongs to the operation.
  op.noData = bytes ? 0 : 1;
  op.secondAsset = s.mRecording.mAssets.Intern(FrameAssetClass::Buffer, buffer, 0);
  if (!op.secondAsset.IsValid()) return s.SkipOperation(start, "buffer upload", "the frame asset table is full");
  if (s.AppendOperation(op, bytes, payload)) return true;
  Fail("WriteBuffer", loc);
  return false;
}

// Records the upload of one region. The data format may differ from the texture's own, and the
// expected byte count is computed from description, region and data format together.
bool FrameRecorder::WriteTexture(const ResourceHandle& texture, const TextureDescription& description,
                                 const std::array<uint32_t, 6>& region, PixelFormat dataFormat, const void* bytes,
                                 uint64_t length, uint32_t userWord, Location loc)
{
  if (!texture.IsValid()) return Refuse("WriteTexture", "the texture is not valid");
  if (!bytes) return Refuse("WriteTexture", "the write has no bytes");
  if (dataFormat == PixelFormat::Unknown) return Refuse("WriteTexture", "the data format is unknown");
  const uint64_t payload = TextureWritePayloadSize(description, region, dataFormat);
  if (payload == 0) return Refuse("WriteTexture", "the region does not fit the texture");
  // The length must match exactly; surplus bytes are refused just like missing ones, so the
  // recorded size equals what was passed in.
  if (length != payload)
    return Refuse("WriteTexture", fmt::format("the data holds {} bytes, the region {}", length, payload));
  if (!CanAppend(loc)) return false;
  FrameState& s = *mState;
  const size_t start = s.mRecording.mAssets.Size();
  const uint64_t budget = GetFrameRecordingLimits().uploadBudget;
  const uint64_t arenaLength = s.mRecording.mPayload.Length();
  if (arenaLength > budget || payload > budget - arenaLength)
    return s.SkipOperation(start, "texture upload", "the frame upload budget is full");
  RecordedOperation op{};
  op.kind = RecordedOperationKind::TextureWrite;
  op.levelCount = description.levelCount;
  op.dataFormat = uint32_t(dataFormat);
  op.region = region;
  op.userWord = userWord;
  op.size = payload;
  op.secondAsset = s.mRecording.mAssets.Intern(FrameAssetClass::Texture, texture, 0);
  if (!op.secondAsset.IsValid()) return s.SkipOperation(start, "texture upload", "the frame asset table is full");
  if (s.AppendOperation(op, bytes, payload)) return true;
  Fail("WriteTexture", loc);
  return false;
}

// Interns a resource ahead of the pass that will name it, so the returned reference can be stored
// in the pass record. An empty reference means the resource was refused, the frame could not take
// it or the asset table was full.
FrameAssetRef FrameRecorder::PassResource(FrameAssetClass cls, const ResourceHandle& resource, uint64_t targetStamp,
                                          Location loc)
{
  if (cls != FrameAssetClass::Pipeline && cls != FrameAssetClass::Texture && cls != FrameAssetClass::RenderTarget) {
    Refuse("PassResource", "a pass uses pipelines, textures and render targets only");
    return {};
  }
  if (!resource.IsValid()) {
    Refuse("PassResource", "the resource is not valid");
    return {};
  }
  if (!CanAppend(loc)) return {};
  FrameState& s = *mState;
  const size_t start = s.mRecording.mAssets.Size();
  FrameAssetRef ref =
      s.mRecording.mAssets.Intern(cls, resource, cls == FrameAssetClass::RenderTarget ? targetStamp : 0);
  if (!ref.IsValid()) s.SkipOperation(start, "pass resource", "the frame asset table is full");
  return ref;
}

// The pass goes into its own table and the operation refers to it by index. After two earlier
// passes this one gets index 2.
bool FrameRecorder::FullscreenPass(const RecordedFullscreenPass& pass, Location loc)
{
  if (!CanAppend(loc)) return false;
  FrameRecording& rec = mState->mRecording;
  rec.mFullscreenPasses.push_back(pass);
  RecordedOperation op{};
  op.kind = RecordedOperationKind::FullscreenPass;
  op.firstAsset = pass.outputTarget;
  op.tableIndex = uint32_t(rec.mFullscreenPasses.size() - 1);
  if (Append(op, loc)) return true;
  // Takes the pass out again, so the table holds no entry without an operation.
  rec.mFullscreenPasses.pop_back();
  return false;
}

// Spreads one window over four lists and appends a single operation with the window's index. Here
// the frame is asked before the arguments are checked, so a call outside a recording is reported
// as such even if its arguments are bad too.
bool FrameRecorder::UiWindow(const RecordedUiWindow& window, std::span<const RecordedUiDrawCommand> drawCommands,
                             std::span<const RecordedUiTextureEntry> textureEntries,
                             std::shared_ptr<const UiGeometry> geometry, Location loc)
{
  if (!CanAppend(loc)) return false;
  if (!geometry) return Refuse("UiWindow", "the window has no geometry");
  if (drawCommands.empty()) return Refuse("UiWindow", "the window has no draw commands");
  if (textureEntries.empty()) return Refuse("UiWindow", "the window has no texture entries");
  FrameRecording& rec = mState->mRecording;
  // Positions and counts are stored in 32-bit fields, so the lists are checked before any of them
  // grows and the casts below lose nothing.
  if (rec.mUiDrawCommands.size() + drawCommands.size() > 0xFFFFFFFFu ||
      rec.mUiTextureEntries.size() + textureEntries.size() > 0xFFFFFFFFu || rec.mUiGeometry.size() >= 0xFFFFFFFFu ||
      rec.mUiWindows.size() >= 0xFFFFFFFFu)
    return Refuse("UiWindow", "the frame's window lists are full");
  // The old sizes serve twice: as the first index of the new entries and as the sizes to return to
  // if the append fails.
  const size_t commands = rec.mUiDrawCommands.size(), textures = rec.mUiTextureEntries.size();
  const size_t geometries = rec.mUiGeometry.size(), windows = rec.mUiWindows.size();
  rec.mUiDrawCommands.insert(rec.mUiDrawCommands.end(), drawCommands.begin(), drawCommands.end());
  rec.mUiTextureEntries.insert(rec.mUiTextureEntries.end(), textureEntries.begin(), textureEntries.end());
  rec.mUiGeometry.push_back(std::move(geometry));
  // The caller's window is copied and its five range and index fields are then overwritten, so
  // their incoming values do not matter. With 10 commands already stored, a window with 3 gets
  // first 10 and count 3, and the next window starts at 13.
  RecordedUiWindow& w = rec.mUiWindows.emplace_back(window);
  w.firstDrawCommand = uint32_t(commands);
  w.drawCommandCount = uint32_t(drawCommands.size());
  w.firstTextureEntry = uint32_t(textures);
  w.textureEntryCount = uint32_t(textureEntries.size());
  w.geometryIndex = uint32_t(geometries);
  RecordedOperation op{};
  op.kind = RecordedOperationKind::UiWindow;
  op.secondAsset = FrameAssetRef::FromU64(window.target);
  op.tableIndex = uint32_t(windows);
  if (Append(op, loc)) return true;
  // Undoes the four insertions together; leaving one in place would keep entries that no operation
  // refers to.
  rec.mUiDrawCommands.resize(commands);
  rec.mUiTextureEntries.resize(textures);
  rec.mUiGeometry.resize(geometries);
  rec.mUiWindows.resize(windows);
  return false;
}

// RecordDebugOperation answers just yes or no, so after a failure the cause is worked out here by
// elimination: a kind that is not a debug operation, then a missing label, and otherwise the
// upload budget. A region end needs no label.
bool FrameRecorder::DebugRegion(RecordedOperationKind kind, const char* label, Location loc)
{
  if (!CanAppend(loc)) return false;
  if (mState->RecordDebugOperation(kind, label)) return true;
  // A wrong kind or a missing label fails the frame here, whereas bad arguments to the other
  // operations are merely refused.
  Fail("DebugRegion", loc);
  const char* name = RecordedOperationKindName(uint32_t(kind));
  if (kind != RecordedOperationKind::DebugRegionBegin && kind != RecordedOperationKind::DebugRegionEnd &&
      kind != RecordedOperationKind::DebugMarker)
    return Refuse("DebugRegion", fmt::format("a {} is not a debug operation", name));
  if (!label && kind != RecordedOperationKind::DebugRegionEnd)
    return Refuse("DebugRegion", fmt::format("a {} needs a label", name));
  return Refuse("DebugRegion", "the frame upload budget is full");
}

// ---------------------------------------------------------------------------------------
// Resource creation

namespace {
// The CheckDescription overloads return null for an acceptable description and otherwise the text
// that Create logs. Create picks the overload by description type, so a new kind of resource needs
// one here and one of Reserve.
const char* CheckDescription(const BufferDescription& d)
{
  if (d.size == 0) return "the buffer is empty";
  return CheckBufferInitialData(d) ? nullptr : "the buffer's initial data does not match its size";
}
const char* CheckDescription(const TextureDescription& d)
{
  TextureDescriptionCheck check;
  // Initial data may come as one block or as chunks, and either makes the texture subject to the
  // second check. Without a data format of its own, the data is taken to be in the texture's
  // format.
  const bool initial = !d.initialData.empty() || !d.chunks.empty();
  const PixelFormat dataFormat = d.dataFormat != PixelFormat::Unknown ? d.dataFormat : d.format;
  if (!CheckTextureDescription(d, dataFormat, initial, d.generateMipmaps, check)) return "the texture does not compute";
  if (initial && !CheckTextureInitialData(d)) return "the texture's initial data does not follow its chunk split";
  return nullptr;
}
const char* CheckDescription(const RenderTargetDescription& d)
{
  if (d.width == 0 || d.height == 0 || d.attachments.empty() || d.attachments.size() != d.attachmentHandles.size())
    return "the render target needs a size and one handle per attachment";
  return nullptr;
}
// The handles are counted against the mask's set bits: mask 1001b needs exactly two. Words and
// layers are optional, but a list that is given must have one entry per handle.
const char* CheckDescription(const RenderTargetFromAttachmentsDescription& d)
{
  if (d.width == 0 || d.height == 0 || d.attachmentHandles.size() != size_t(PopCount(d.attachmentMask)) ||
      !(d.attachmentWords.empty() || d.attachmentWords.size() == d.attachmentHandles.size()) ||
      !(d.attachmentLayers.empty() || d.attachmentLayers.size() == d.attachmentHandles.size()))
    return "the render target needs a size, one handle per mask bit and one word and one layer per attachment or "
           "none";
  return nullptr;
}
const char* CheckDescription(const ShaderDescription& d) { return d.source.empty() ? "the shader has no source" : nullptr; }
const char* CheckDescription(const SamplerDescription&) { return nullptr; }
const char* CheckDescription(const PipelineDescription&) { return nullptr; }

ResourceHandle Reserve(RenderResourceFactory& f, const BufferDescription& d) { return f.ReserveBuffer(d); }
ResourceHandle Reserve(RenderResourceFactory& f, const SamplerDescription& d) { return f.ReserveSampler(d); }
ResourceHandle Reserve(RenderResourceFactory& f, const TextureDescription& d) { return f.ReserveTexture(d); }
ResourceHandle Reserve(RenderResourceFactory& f, const RenderTargetDescription& d) { return f.ReserveRenderTarget(d); }
ResourceHandle Reserve(RenderResourceFactory& f, const RenderTargetFromAttachmentsDescription& d)
{
  return f.ReserveRenderTargetFromAttachments(d);
}
ResourceHandle Reserve(RenderResourceFactory& f, const PipelineDescription& d) { return f.ReservePipeline(d); }
ResourceHandle Reserve(RenderResourceFactory& f, const ShaderDescription& d) { return f.ReserveShader(d); }
} // namespace

// Checks the description and its cost, reserves a handle and queues the creation with the frame.
// The caller gets the handle at once, while the resource is made when the creation list is
// processed. A refusal returns an empty handle and leaves the frame usable.
template <typename TDescription>
ResourceHandle FrameRecorder::Create(RenderResourceFactory& factory, TDescription&& description)
{
  FrameState& s = *mState;
  if (!s.mIsRecording || s.mFailed) {
    Refuse("Create", "resources are created only while a frame records");
    return {};
  }
  if (const char* reason = CheckDescription(description)) {
    Refuse("Create", reason);
    return {};
  }
  FrameResourceCreationList& list = s.mRecording.mCreations;
  // Asked before Reserve, so a description that cannot fit the budget does not use up an id.
  if (!list.FitsCost(CreationCost(description))) {
    Refuse("Create", "the frame's creation budget is full");
    return {};
  }
  ResourceHandle issued = Reserve(factory, description);
  if (!issued.IsValid()) return {};
  // The copy must be made before `issued` is moved into the creation, because it is what the
  // caller receives.
  ResourceHandle result(issued);
  FrameResourceCreation creation(std::move(issued), std::move(description));
  // A refused entry makes the owner forget the id as it is destroyed.
  if (!list.Append(std::move(creation))) {
    Refuse("Create", "the frame's creation budget is full");
    return {};
  }
  return result;
}

// The wrappers take the description by value and move it on, so the queued creation owns its data
// and a caller who passed a named object keeps that object.
ResourceHandle FrameRecorder::CreateBuffer(RenderResourceFactory& f, BufferDescription d) { return Create(f, std::move(d)); }
ResourceHandle FrameRecorder::CreateSampler(RenderResourceFactory& f, SamplerDescription d) { return Create(f, std::move(d)); }
ResourceHandle FrameRecorder::CreateTexture(RenderResourceFactory& f, TextureDescription d) { return Create(f, std::move(d)); }
ResourceHandle FrameRecorder::CreateRenderTarget(RenderResourceFactory& f, RenderTargetDescription d)
{
  return Create(f, std::move(d));
}
ResourceHandle FrameRecorder::CreateRenderTargetFromAttachments(RenderResourceFactory& f,
                                                                RenderTargetFromAttachmentsDescription d)
{
  return Create(f, std::move(d));
}
ResourceHandle FrameRecorder::CreatePipeline(RenderResourceFactory& f, PipelineDescription d) { return Create(f, std::move(d)); }
ResourceHandle FrameRecorder::CreateShader(RenderResourceFactory& f, ShaderDescription d) { return Create(f, std::move(d)); }

// ---------------------------------------------------------------------------------------
// Draws and constants

bool FrameRecorder::RecordDraw(RenderResourceInfo* resolver, const DrawArguments& arguments, bool voxel,
                               std::span<const RangeConstantSet> rangeSets)
{
  if (!mState->mIsRecording) return false;
  DrawCaptureService* capture = GetDrawCaptureService();
  if (!capture) return Refuse("RecordDraw", "no draw capture is installed");
  DrawCaptureContext context(*this, resolver);
  // Only voxel draws count in the capture statistics; the capture counts a committed one
  // (colour or depth by its pipeline's flags), so a dropped draw counts nothing.
  DrawArguments counted = arguments;
  // Set on a copy, and the caller's own value of the flag is overridden in both directions.
  counted.countStatistics = voxel;
  if (!voxel) return capture->RecordDraws(context, counted, rangeSets);
  // The default target counts as colour, and so does a target with bit 3 in its mask: mask 1001b
  // is a colour draw, mask 0001b a shadow depth draw. The stage object has to live through the
  // capture call, which is why it is a named local.
  const bool colourTarget = !mTarget.IsValid() || (mAttachmentMask & 8) != 0;
  ScopedRenderStage stage(colourTarget ? kRenderStageVoxelColor : kRenderStageShadowDepth);
  return capture->RecordDraws(context, counted, rangeSets);
}

// Invalidates the batch before capturing into it anew. The two early exits come first, so without
// a recording or a service the batch is left as it was.
bool FrameRecorder::PrepareObjectConstantBatch(RenderResourceInfo* resolver, ObjectConstantBatch& batch,
                                               const ObjectConstantArguments& arguments)
{
  if (!mState->mIsRecording) return false;
  DrawCaptureService* capture = GetDrawCaptureService();
  if (!capture) return Refuse("PrepareObjectConstantBatch", "no draw capture is installed");
  capture->InvalidateBatch(batch);
  DrawCaptureContext context(*this, resolver);
  return capture->CaptureObjectConstantBatch(context, batch, arguments);
}

// Captures constants for a single object without a batch, under the same two conditions as a draw:
// a recording in progress and an installed service.
bool FrameRecorder::CaptureObjectConstants(RenderResourceInfo* resolver, const ObjectConstantArguments& arguments)
{
  if (!mState->mIsRecording) return false;
  DrawCaptureService* capture = GetDrawCaptureService();
  if (!capture) return Refuse("CaptureObjectConstants", "no draw capture is installed");
  DrawCaptureContext context(*this, resolver);
  return capture->CaptureObjectConstants(context, arguments);
}

// Works with a batch the caller already holds and, unlike PrepareObjectConstantBatch, does not
// invalidate it first.
bool FrameRecorder::CaptureBatchedObjectConstants(RenderResourceInfo* resolver, ObjectConstantBatch& batch,
                                                  const ObjectConstantArguments& arguments)
{
  if (!mState->mIsRecording) return false;
  DrawCaptureService* capture = GetDrawCaptureService();
  if (!capture) return Refuse("CaptureBatchedObjectConstants", "no draw capture is installed");
  DrawCaptureContext context(*this, resolver);
  return capture->CaptureBatchedObjectConstants(context, batch, arguments);
}

} // namespace ke::render
