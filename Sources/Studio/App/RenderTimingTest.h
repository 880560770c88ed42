// The render timing test ("render-timing-test"), a part the Studio owns: while it measures,
// each frame's update, pre-render, delayed replay and publish-to-present durations are kept, and every window
// of 600 measured frames is logged as means and percentiles. The frame thread owns it; the
// render-update worker writes only the pre-render time of the frame it pre-renders, while the
// frame thread waits for that update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ke::studio {

class RenderTimingTest {
public:
  static constexpr size_t kWindow = 600;
  // One frame: its whole duration and the durations the frame fills in.
  struct Sample {
    double frame = 0.0, update = 0.0, render = 0.0, delayedReplay = 0.0, publishToPresent = 0.0;
  };

  // Whether this frame is measured: it is wanted and no window has completed the test. True
  // when a new window begins (the caller then gives SetOwnerRequestBase its count).
  bool BeginFrame(bool wanted, double now);
  void SetOwnerRequestBase(uint64_t serviced) { mOwnerRequestBase = serviced; }
  bool IsActive() const { return mActive; }
  void SetUpdateTime(double seconds) { mCurrent.update = seconds; }
  void SetRenderTime(double seconds) { mCurrent.render = seconds; }
  void AddDelayedReplayTime(double seconds) { mCurrent.delayedReplay += seconds; }
  // The deferred latency of the frame replayed and presented in this one.
  void SetPublishToPresentTime(double seconds) { mCurrent.publishToPresent = seconds; }
  // Keeps the measured frame; true when the window is full.
  bool EndFrame(double now);
  // Logs the full window (mode: the update path) and starts the next one.
  void ReportWindow(const char* mode, uint64_t ownerRequestsServiced, uint32_t screenWidth, uint32_t screenHeight);
  // No frame is measured after this.
  void Complete() { mCompleted = true; }

private:
  bool mActive = false;
  bool mCompleted = false;
  Sample mCurrent;
  double mFrameStart = 0.0;
  uint64_t mOwnerRequestBase = 0;
  std::vector<Sample> mSamples;
};

} // namespace ke::studio
