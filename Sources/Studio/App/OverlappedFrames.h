// The studio's overlapped and dropped frames, a part the Studio owns: the one frame whose
// replay waits for the next update hand-off (so its replay and present run while that
// update is in flight), and the tallies of replayed and dropped frames the render report,
// the soak test and the tests read. Only the frame thread touches it.
#pragma once

#include <cstdint>

namespace ke::studio {

class OverlappedFrames {
public:
  // A published frame waits for the next hand-off; beginValue is the value its recording
  // began with, generation the surface generation it was made for.
  void Defer(uint64_t frameNumber, uint64_t beginValue, uint64_t generation, double now);
  bool IsPending() const { return mPending; }
  // Whether a frame waited; it no longer does.
  bool TakePending();
  void ClearPending() { mPending = false; }
  uint64_t GetFrameNumber() const { return mFrameNumber; }
  uint64_t GetBeginValue() const { return mBeginValue; }
  uint64_t GetGeneration() const { return mGeneration; }
  // Whether the frame it was made for: the number and surface generation it was deferred with.
  bool IsFrame(uint64_t frameNumber, uint64_t generation) const
  {
    return frameNumber == mFrameNumber && generation == mGeneration;
  }

  void SetDelayedPresentDone(bool done) { mDelayedPresentDone = done; }
  bool IsDelayedPresentDone() const { return mDelayedPresentDone; }
  // The render timing test's share of a delayed replay that ran from t0 to t1.
  void AddReplayTime(double t0, double t1);
  // From the deferral to the end of the last delayed replay and present (0 when not positive).
  double GetLatency() const { return mLatency; }
  // A deferred frame replayed; overlapped: an update was in flight meanwhile. Logs the
  // overlap verdict at the 120th when `report`.
  void NoteConsumed(bool overlapped, bool report);
  uint64_t GetConsumed() const { return mConsumed; }
  uint64_t GetConsumedDuringUpdate() const { return mConsumedDuringUpdate; }

  // The replay of a frame failed or succeeded: the first drop, a long run of drops and the
  // recovery from it are logged.
  void NoteDropped();
  void NoteReplayed();
  uint64_t GetTotalDropped() const { return mTotalDropped; }
  uint64_t GetConsecutiveDropped() const { return mConsecutiveDropped; }

private:
  bool mPending = false;
  bool mDelayedPresentDone = false;
  uint64_t mFrameNumber = 0;
  uint64_t mBeginValue = 0;
  uint64_t mGeneration = 0;
  double mDeferredAt = 0.0;
  uint64_t mConsumed = 0;
  uint64_t mConsumedDuringUpdate = 0;
  double mDelayedReplayTime = 0.0;
  double mLatency = 0.0;
  uint64_t mTotalDropped = 0;
  uint64_t mConsecutiveDropped = 0;
};

} // namespace ke::studio
