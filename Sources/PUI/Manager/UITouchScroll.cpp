// The touch scroll record's sample ring and the fling arithmetic that needs no window.
#include "UITouchScroll.h"

#include "PUI/Widget/ScrollBars.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

void UITouchScroll::ResetTouchScroll()
{
  tracking = panning = flinging = false;
  target.reset();
  velocity = Vec2f(0.0f, 0.0f);
  sampleCount = 0;
  sampleHead = 0;
}

void UITouchScroll::AddTouchSample(Vec2f point, double time)
{
  samplePoints[sampleHead] = point;
  sampleTimes[sampleHead] = time;
  sampleHead = (sampleHead + 1) % kTouchSamples;
  sampleCount = std::min(sampleCount + 1, kTouchSamples);
}

bool UITouchScroll::CanScrollX(const ScrollBars* bars) { return bars && bars->enabledX && bars->maxOffset.x > 0.0f; }
bool UITouchScroll::CanScrollY(const ScrollBars* bars) { return bars && bars->enabledY && bars->maxOffset.y > 0.0f; }

Vec2f UITouchScroll::EstimateFlingVelocity(const std::array<Vec2f, 16>& points, const std::array<double, 16>& times,
                                           int count, int head)
{
  if (count < 2) return Vec2f(0.0f, 0.0f);
  count = std::min(count, kTouchSamples);
  const int newest = ((head % kTouchSamples) + kTouchSamples - 1) % kTouchSamples;
  int oldest = newest;
  for (int k = 1; k < count; ++k) {
    const int idx = ((newest - k) % kTouchSamples + kTouchSamples) % kTouchSamples;
    if (times[newest] - times[idx] > 0.1) break;
    oldest = idx;
  }
  const double dt = times[newest] - times[oldest];
  if (!(dt > 0.0)) return Vec2f(0.0f, 0.0f);
  const float inv = static_cast<float>(1.0 / dt);
  // Content scrolls against the finger's motion.
  return Vec2f(-(points[newest].x - points[oldest].x) * inv, -(points[newest].y - points[oldest].y) * inv);
}

bool UITouchScroll::LimitFlingVelocity(Vec2f& v)
{
  const float sq = v.x * v.x + v.y * v.y;
  if (!(sq >= 1600.0f)) return false;
  if (sq > 64000000.0f) {
    const float k = 8000.0f / std::sqrt(sq);
    v = Vec2f(v.x * k, v.y * k);
  }
  return true;
}

} // namespace ke::ui
