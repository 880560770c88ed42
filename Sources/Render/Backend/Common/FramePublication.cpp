/*
 * Takes a recorded frame from its resource creations to its place in the mailbox.
 * CheckFrameForPublication carries the creations out, gives the backend its owner step, validates
 * and derives, and keeps the first reason found for dropping the picture; CheckAndPlaceFrame runs
 * it and then makes one attempt to publish. A drop reason stops neither the validation nor the
 * placement. Messages pass through FramePublicationSteps::LogOnce, whose default answers from two
 * filters shared by the whole process.
 */
#include "Render/Backend/Common/FramePublication.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/LogOnce.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/Common/ReplayResources.h"

namespace ke::render {

namespace {

LogOnceFilter& DroppedFilter()
{
  static LogOnceFilter filter;
  return filter;
}
LogOnceFilter& RefusedFilter()
{
  static LogOnceFilter filter;
  return filter;
}

} // namespace

// The category "refused" has its own filter and other categories share the dropped one. The id
// takes no part in the key, so the same detail stays silent for later frames too.
bool FramePublicationSteps::LogOnce(std::string_view category, std::string_view detail, uint64_t)
{
  LogOnceFilter& filter = category == "refused" ? RefusedFilter() : DroppedFilter();
  return filter.FirstTime(std::string(detail));
}

const char* CheckFrameForPublication(BackendBase& backend, FrameRecording& frame, FramePublicationSteps& steps,
                                     double* validationMs)
{
  // A failed recording outranks the reasons found later, yet its creations are still carried out
  // when their list validates.
  const char* reason = frame.mFailed ? kDropRecordingFailed : nullptr;
  if (ValidateCreationList(frame.mCreations)) {
    ProcessFrameCreations(backend, frame.mCreations);
    // Creation runs on the owner's thread; a frame published elsewhere has no creations to
    // drain (its backend refused it otherwise) and leaves the queue to the owner.
    if (backend.IsRenderOwnerThread()) backend.DrainPendingQueue();
  } else if (!reason) {
    reason = kDropCreationsInvalid;
  }
  // The reason travels through the frame here because OwnerStep returns nothing and reports a
  // problem by setting mDropReason.
  frame.mDropReason = reason;
  steps.OwnerStep(frame);
  reason = frame.mDropReason;

  {
    ScopedCpuTimer validation(validationMs);
    // The call stands before the test of `reason`, so an already dropped picture is still
    // validated and keeps its first reason.
    if (!steps.ValidateFrame(frame) && !reason) reason = kDropStructure;
    if (!DeriveFramePasses(frame, frame.mDerivedPasses) && !reason) {
      reason = kDropPasses;
    } else if (!DeriveFrameResourceStates(frame, frame.mDerivedPasses, steps.StateCallbacks(),
                                          frame.mDerivedStates) &&
               !reason) {
      reason = kDropResourceStates;
    }
  }
  frame.mDropReason = reason;
  if (reason && steps.LogOnce("dropped picture", reason, 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} picture dropped because {} (recording failed at {}:{}, assets {}, "
                "uploads {}, draw bytes {}); its resource writes still run",
                frame.mFrameIndex, reason, frame.mFailFile ? frame.mFailFile : "", frame.mFailLine,
                frame.mAssets.Size(), frame.mPayload.Length(), frame.mDrawPayloadBytes);
  return reason;
}

MailboxPublishResult CheckAndPlaceFrame(BackendBase& backend, FrameMailbox& mailbox,
                                        std::unique_ptr<FrameRecording>& frame, FramePublicationSteps& steps,
                                        double* validationMs)
{
  if (!frame) return MailboxPublishResult::NoFrame;
  CheckFrameForPublication(backend, *frame, steps, validationMs);
  // Copied before the offer, because TryPublish takes the frame out of the pointer when it accepts
  // it.
  const uint64_t frameIndex = frame->mFrameIndex;
  const MailboxPublishResult result = mailbox.TryPublish(frame, false);
  if (result != MailboxPublishResult::Accepted) {
    if (frame) frame->mDropReason = nullptr;
    if (steps.LogOnce("refused", kRefusedByMailbox, 0))
      KE_LOG_ERROR("RenderFrameReplay: frame {} refused ({}); it is dropped", frameIndex, kRefusedByMailbox);
  }
  return result;
}

void ResetPublicationLogFiltersForTesting()
{
  DroppedFilter().Forget();
  RefusedFilter().Forget();
}

} // namespace ke::render
