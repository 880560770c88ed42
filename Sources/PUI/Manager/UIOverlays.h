// The UI manager's overlay windows, a part of ke::ui::UI: the tooltip with its source
// and hover time, the slider bubble and its fade, and the scrub cursor. The windows are
// made on first use and kept (UIOverlays.cpp); only the frame thread touches it.
#pragma once

#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {

struct UIOverlays
{
  std::shared_ptr<Window> mTooltipWindow;
  std::shared_ptr<Widget> mTooltipSource;
  double mTooltipHoverStart = 0.0;
  static constexpr double kTouchTooltipSeconds = 0.5;
  static constexpr float kBubbleFadeRate = 13.0f;
  static constexpr double kBubbleMaxStep = 0.05;
  std::shared_ptr<Widget> mTooltipTextLabel;
  std::shared_ptr<Widget> mTooltipTitleLabel;
  std::shared_ptr<Window> mBubbleWindow;
  std::shared_ptr<Widget> mBubbleLabel;
  std::shared_ptr<Widget> mBubbleSlider;
  float mBubbleFade = 0.0f;
  double mBubbleLastTime = 0.0;
  Vec2f mBubbleAnchor{0.0f, 0.0f};
  std::shared_ptr<Window> mScrubCursorWindow;
  bool mScrubbing = false;
};

} // namespace ke::ui
