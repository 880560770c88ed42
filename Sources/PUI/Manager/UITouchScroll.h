// The UI manager's touch scrolling, a part of ke::ui::UI: a press over a scrollable widget
// makes it the candidate (tracking); the finger then scrolls it (panning) and a fast lift
// keeps it moving (flinging). The record with its ring of finger samples, the fling
// arithmetic (UITouchScroll.cpp) and the gestures, which cancel the press and the hover
// through the manager (UIFrameUpdate.cpp). The manager keeps it as mTouchScroll; only the
// frame thread touches it.
#pragma once

#include "Core/Math/Vector.h"

#include <array>
#include <cstdint>
#include <memory>

namespace ke::ui {

class ScrollBars;
class UI;
class Widget;

struct UITouchScroll
{
  explicit UITouchScroll(UI& ui) : mUI(ui) {}
  UITouchScroll(const UITouchScroll&) = delete;
  UITouchScroll& operator=(const UITouchScroll&) = delete;

  static constexpr float kMinFlingSpeed = 40.0f;
  static constexpr float kMaxFlingSpeed = 8000.0f;
  static constexpr float kFlingDecay = 6.0f;
  static constexpr int kTouchSamples = 16;

  // One touch motion while a press has a scrollable candidate (tracking) or scrolls it
  // (panning): the candidate's offset follows the finger once it moved past round(8 x
  // scale) pixels; true while the target pans (the UI consumed the motion).
  bool UpdateTouchScroll(Vec2f point);
  // Turns the pan samples into a fling at release; false (gesture reset) when too slow.
  bool ReleasePan(Vec2f point);
  void UpdateFling();
  // Clears the three flags, the widget, the velocity and the samples.
  void ResetTouchScroll();
  // Writes one sample at the ring's head and advances it (count up to 16).
  void AddTouchSample(Vec2f point, double time);

  // The fling a finger lift starts, from the touch ring (16 points and app times, count
  // and the next slot to write): pixels per second against the finger's motion, zero
  // for fewer than two samples or no elapsed time.
  static Vec2f EstimateFlingVelocity(const std::array<Vec2f, 16>& points, const std::array<double, 16>& times,
                                     int count, int head);
  // Whether v starts a fling (at least 40 pixels per second), limited to 8000.
  static bool LimitFlingVelocity(Vec2f& v);
  // Whether the widget's scroll bars can move on x / y.
  static bool CanScrollX(const ScrollBars* bars);
  static bool CanScrollY(const ScrollBars* bars);

  bool tracking = false;
  bool panning = false;
  bool flinging = false;
  std::shared_ptr<Widget> target;
  Vec2f startPoint{0.0f, 0.0f};
  Vec2f startScroll{0.0f, 0.0f};
  Vec2f velocity{0.0f, 0.0f};
  double flingLastTime = 0.0;
  std::array<Vec2f, kTouchSamples> samplePoints{};
  std::array<double, kTouchSamples> sampleTimes{};
  int32_t sampleCount = 0;
  int32_t sampleHead = 0;

private:
  UI& mUI;
};

} // namespace ke::ui
