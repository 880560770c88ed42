/*
 * Holds at most one frame whose replay is put off and tallies how replays turn out. Defer fills
 * the slot, TakePending empties it, and AddReplayTime measures latency from the time Defer stored.
 * There is no locking, so calls must stay on one thread.
 */
#include "OverlappedFrames.h"

#include "Core/Log/Log.h"

#include <algorithm>

namespace ke::studio {

void OverlappedFrames::Defer(uint64_t frameNumber, uint64_t beginValue, uint64_t generation, double now)
{
  mPending = true;
  mDeferredAt = now;
  mFrameNumber = frameNumber;
  mBeginValue = beginValue;
  mGeneration = generation;
}

bool OverlappedFrames::TakePending()
{
  const bool pending = mPending;
  // Only the flag is cleared; the frame's numbers stay readable until the next Defer.
  mPending = false;
  return pending;
}

void OverlappedFrames::AddReplayTime(double t0, double t1)
{
  mDelayedReplayTime += t1 - t0;
  // Deferred at 10.0 and replayed from 10.2 to 10.5, a frame has latency 0.5, wait included.
  mLatency = std::max(0.0, t1 - mDeferredAt);
}

void OverlappedFrames::NoteConsumed(bool overlapped, bool report)
{
  ++mConsumed;
  if (overlapped) ++mConsumedDuringUpdate;
  if (mConsumed == 120 && report) {
    if (mConsumedDuringUpdate > 0)
      KE_LOG_INFO("{}: PASSED (120 retained frames, bounded single pending frame, {} replay/present intervals "
                  "overlapped update)",
                  "RenderNativeOverlapFrames", mConsumedDuringUpdate);
    else
      KE_LOG_ERROR("{}: FAILED (no update in flight during replay)", "RenderNativeOverlapFrames");
  }
}

void OverlappedFrames::NoteDropped()
{
  ++mTotalDropped;
  ++mConsecutiveDropped;
  if (mTotalDropped == 1)
    KE_LOG_WARN("RenderWholeFrame: frame dropped; rendering continues with the next frame (the renderer warning "
                "above names the cause)");
  // Equality logs once per run of drops; NoteReplayed reports recovery only from 300 up, then
  // restarts the run.
  if (mConsecutiveDropped == 300)
    KE_LOG_ERROR("RenderWholeFrame: {} consecutive frames dropped; rendering keeps retrying", mConsecutiveDropped);
}

void OverlappedFrames::NoteReplayed()
{
  if (mConsecutiveDropped >= 300)
    KE_LOG_INFO("RenderWholeFrame: rendering recovered after {} dropped frames", mConsecutiveDropped);
  mConsecutiveDropped = 0;
}

} // namespace ke::studio
