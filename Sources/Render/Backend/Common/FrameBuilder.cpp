/*
 * Carries one frame at a time from admission through recording and sealing to the backend's
 * result. The recorder's state is the shared ground: a pending publication id blocks the next
 * admission until the result is applied, set aside, or the handover is undone. Each of these three
 * also advances the serial, so a result carrying an older serial no longer matches the live state.
 */
#include "Render/Backend/Common/FrameBuilder.h"

#include "Render/Backend/Common/FrameRecorder.h"

namespace ke::render {

bool FrameRecorder::AdmitFrame(FrameAdmission* admission, uint64_t frameIndex, uint64_t beginValueA,
                               uint64_t beginValueB)
{
  if (IsTicketHeld()) return false;
  FrameState& s = *mState;
  if (s.mIsRecording || s.mPendingPublicationId != 0 || s.mFrameNumber != 0) return false;
  if (!s.mRecording.mOperations.empty()) return false;
  if (!admission) {
    // No backend admits frames: what the front end records meanwhile would never be taken over.
    DropScratchRecorder();
    return false;
  }
  if (!s.mSpare) {
    // PublishFrame swaps the finished recording with this spare and fails without one, so it is
    // secured before a ticket is requested.
    s.mSpare = admission->TakeRecycledRecording();
    if (!s.mSpare) s.mSpare = std::make_unique<FrameRecording>();
  }
  if (!mTicket) mTicket = std::make_unique<FrameTicket>();
  const FrameTicket request{frameIndex, beginValueA, beginValueB, s.mSerial, 0};
  const FrameAdmissionStatus status = admission->GrantFrameTicket(request, *mTicket);
  s.mDeferred = status == FrameAdmissionStatus::Deferred ? 1 : 0;
  if (status == FrameAdmissionStatus::Granted) return true;
  // Deferred requests give their reservation back too, so a later frame has to ask again.
  admission->ReleaseFrameTicket(*mTicket);
  // A refused or failed admission (owner lost, fence failed) may last for ever; the scratch
  // frame would then grow by every frame's requests, so it goes at each such frame.
  if (!s.mDeferred) DropScratchRecorder();
  // True here means deferred, with no ticket granted; callers tell the two apart through
  // IsFrameDeferred.
  return s.mDeferred != 0;
}

bool FrameRecorder::IsFrameDeferred() const noexcept
{
  if (IsTicketHeld()) return false;
  return mState->mDeferred != 0;
}

bool FrameRecorder::BeginFrame(uint64_t frameIndex, uint64_t beginValueA, uint64_t beginValueB)
{
  if (!IsTicketHeld()) return false;
  mTicket->frameIndex = frameIndex;
  mTicket->beginValueA = beginValueA;
  mTicket->beginValueB = beginValueB;
  FrameState& s = *mState;
  if (!s.BeginRecording(*mTicket)) return false;
  if (mScratch) {
    FrameState& scratch = *mScratch->mState;
    FrameRecording& taken = scratch.mRecording;
    // The scratch recording takes on the admitted frame's identity before the swap, since
    // afterwards it is the live recording and must match the ticket. The scratch's failure state
    // follows it below, so a request that failed early still fails the frame.
    taken.mFrameNumber = s.mRecording.mFrameNumber;
    taken.mSerial = s.mRecording.mSerial;
    taken.mFrameIndex = s.mRecording.mFrameIndex;
    taken.mBeginValueA = s.mRecording.mBeginValueA;
    taken.mBeginValueB = s.mRecording.mBeginValueB;
    s.mRecording.Swap(taken);
    s.mFailed = scratch.mFailed;
    s.mFailLine = scratch.mFailLine;
    s.mFailColumn = scratch.mFailColumn;
    s.mFailFile = scratch.mFailFile;
    s.mFailFunction = scratch.mFailFunction;
    mScratch.reset();
  }
  // Done after the swap so that the viewport lands in the recording that is kept; a size below 1
  // leaves the recording's own viewport alone.
  if (mViewport.width >= 1 && mViewport.height >= 1) {
    s.mRecording.mViewport = mViewport;
    s.mRecording.mViewportSet = 1;
  }
  return true;
}

void FrameRecorder::ReleaseFrameTicket(FrameAdmission* admission)
{
  if (IsTicketHeld() && admission) admission->ReleaseFrameTicket(*mTicket);
}

bool FrameRecorder::PublishFrame(FrameBackend& backend, Location loc)
{
  FrameState& s = *mState;
  if (s.mPendingPublicationId != 0) return false;
  // With nothing being recorded there is nothing to hand over, and the call succeeds unless a
  // failure is noted.
  if (!s.mIsRecording) return !s.mFailed;
  if (s.mNextPublicationId == 0 || !s.mSpare || s.mFrameNumber == 0) {
    Fail("PublishFrame", loc);
    return false;
  }
  s.mRecording.mFailed = s.mFailed;
  s.mRecording.mFailFile = s.mFailed ? s.mFailFile : nullptr;
  s.mRecording.mFailLine = s.mFailed ? s.mFailLine : 0;
  s.mRecording.mPublicationId = s.mNextPublicationId;
  // After the swap the spare holds the finished frame and the state holds the empty one. With next
  // id 5, the sealed frame and the pending id both become 5 and the next id 6.
  s.mRecording.Swap(*s.mSpare);
  std::unique_ptr<FrameRecording> sealed = std::move(s.mSpare);
  const uint64_t publicationId = s.mNextPublicationId++;
  s.mPendingPublicationId = publicationId;
  s.mIsRecording = 0;
  // Read before the call, because the backend may empty the pointer.
  const uint64_t frameNumber = sealed->mFrameNumber, serial = sealed->mSerial;

  if (backend.PublishSealedFrame(sealed)) return true;

  // The handover is undone only if the backend left this very recording behind and the state has
  // not moved on meanwhile. The cleared recording then becomes the spare again and the next frame
  // can be admitted.
  if (sealed && !s.mIsRecording && !s.mSpare && s.mPendingPublicationId != 0 && s.mRecording.mOperations.empty() &&
      sealed->mPublicationId == s.mPendingPublicationId && sealed->mFrameNumber == s.mFrameNumber &&
      sealed->mSerial == s.mSerial && frameNumber == s.mFrameNumber && serial == s.mSerial) {
    sealed->Clear();
    s.mSpare = std::move(sealed);
    s.mRecording.mSnapshots.Clear();
    s.mFrameNumber = 0;
    s.mPendingPublicationId = 0;
    s.mDeferred = 0;
    Fail("DiscardPublication", loc);
    ++s.mSerial;
    return false;
  }
  Fail("PublishFrame", loc);
  sealed.reset();
  return false;
}

bool FrameBuilder::Apply(FrameRecorder& recorder, FrameResultSource* source, uint64_t beginValueA,
                         uint64_t beginValueB)
{
  FrameState& s = *recorder.mState;
  PendingPublication* deferred = recorder.mDeferredPublication.get();
  const bool matchDeferred = deferred && deferred->publicationId != 0;
  PendingPublication match;
  // A set-aside publication is older than the live one, so its result is awaited first.
  if (matchDeferred)
    match = *deferred;
  else if (s.mPendingPublicationId != 0)
    match = {s.mPendingPublicationId, s.mFrameNumber, s.mSerial};
  else
    return !s.mFailed;
  if (!source) return false;
  FrameResult result{};
  const bool replayed = source->ReplayPendingFrame(result, beginValueA, beginValueB);
  // A result for some other frame changes nothing, and the publication stays outstanding.
  if (result.publicationId == 0 || result.publicationId != match.publicationId ||
      result.frameNumber != match.frameNumber || result.serial != match.serial)
    return false;
  if (matchDeferred) {
    *deferred = {};
  } else {
    // Only the live publication resets the recorder; DeferResult already did so for a set-aside
    // one, and the state may belong to a newer frame by now. The old failure is cleared first, so
    // that only a failed replay marks the state.
    s.mFrameNumber = 0;
    s.mPendingPublicationId = 0;
    s.mFailed = 0;
    if (!result.success) recorder.Fail("Apply", FrameRecorder::Location::current());
    s.mIsRecording = 0;
    s.mRecording.mSnapshots.Clear();
    s.mDeferred = 0;
    ++s.mSerial;
  }
  return replayed && result.success;
}

bool FrameRecorder::DeferResult()
{
  if (mDeferredPublication && mDeferredPublication->publicationId != 0) return false;
  FrameState& s = *mState;
  if (s.mPendingPublicationId == 0) return true;
  if (!mDeferredPublication) mDeferredPublication = std::make_unique<PendingPublication>();
  if (s.mIsRecording || s.mFrameNumber == 0 || !s.mRecording.mOperations.empty()) return false;
  *mDeferredPublication = {s.mPendingPublicationId, s.mFrameNumber, s.mSerial};
  // The identity was saved with the old serial: publication 5 at serial 9 is kept as 5 and 9 while
  // the recorder moves on to 10. Apply therefore does not advance it again.
  ++s.mSerial;
  s.mFrameNumber = 0;
  s.mPendingPublicationId = 0;
  s.mFailed = 0;
  return true;
}

} // namespace ke::render
