/*
 * Collects one sample per measured frame and summarises a full window. BeginFrame clears the
 * current sample, the setters fill it, and EndFrame stores it; ReportWindow then empties the list,
 * which makes the next measured BeginFrame announce a new window.
 */
#include "RenderTimingTest.h"

#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"

#include <algorithm>

namespace ke::studio {

bool RenderTimingTest::BeginFrame(bool wanted, double now)
{
  mActive = wanted && !mCompleted;
  mFrameStart = mActive ? now : 0.0;
  mCurrent = Sample{};
  // A measurement window counts the owner requests serviced from its first frame on.
  return mActive && mSamples.empty();
}

// Call only for frames where IsActive is true; otherwise the start is 0 and the duration would be
// the whole clock value.
bool RenderTimingTest::EndFrame(double now)
{
  Sample sample = mCurrent;
  sample.frame = now - mFrameStart;
  mSamples.push_back(sample);
  return mSamples.size() >= kWindow;
}

void RenderTimingTest::ReportWindow(const char* mode, uint64_t ownerRequestsServiced, uint32_t screenWidth,
                                    uint32_t screenHeight)
{
  Sample mean;
  std::vector<double> frames;
  frames.reserve(kWindow);
  for (const Sample& s : mSamples) {
    mean.frame += s.frame * 1000.0 / kWindow;
    mean.update += s.update * 1000.0 / kWindow;
    mean.render += s.render * 1000.0 / kWindow;
    mean.delayedReplay += s.delayedReplay * 1000.0 / kWindow;
    mean.publishToPresent += s.publishToPresent * 1000.0 / kWindow;
    frames.push_back(s.frame * 1000.0);
  }
  std::sort(frames.begin(), frames.end());
  // Index 569 is the 570th of 600 sorted durations, 95 percent of the window, so the window must
  // be full here.
  KE_LOG_INFO("RenderTimingTest: mode {}; 600 frames; mean {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms; update/handoff "
              "{:.3f} ms, PreRender (including owner-service waits) {:.3f} ms, delayed replay/present {:.3f} ms, "
              "publish-to-present {:.3f} ms; process memory {} MB; window {}x{}",
              mode, mean.frame, frames[569], frames.back(), mean.update, mean.render, mean.delayedReplay,
              mean.publishToPresent, system::GetWorkingSetMB(), screenWidth, screenHeight);
  KE_LOG_INFO("RenderTimingOwnerServices: {} synchronous owner requests over 600 measured frames",
              ownerRequestsServiced - mOwnerRequestBase);
  mSamples.clear();
}

} // namespace ke::studio
