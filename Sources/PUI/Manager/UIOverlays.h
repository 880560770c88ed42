// The UI manager's overlay windows, a part of ke::ui::UI: the tooltip with its source
// and hover time, the slider bubble and its fade, the scrub cursor and the colour
// picker's target. The windows are made on first use and kept (UIOverlays.cpp). The
// manager reaches it through UI::Overlays(); only the frame thread touches it.
#pragma once

#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <memory>
#include <string>

namespace ke::ui {

class UI;

class UIOverlays
{
public:
  explicit UIOverlays(UI& ui) : mUI(ui) {}
  UIOverlays(const UIOverlays&) = delete;
  UIOverlays& operator=(const UIOverlays&) = delete;

  // Every frame while the tooltip is due; the text under a title is grey, alone white.
  void ShowTooltip(const std::string& text, const std::string& title);
  void HideTooltip();
  // The late update's tooltip step: with the mouse at once, by touch after a held press.
  void UpdateTooltip();
  void UpdateSliderBubble();
  // Scrubbing is the visible part of relative mouse mode: UIInputFocus::EndRelativeMouse
  // ends it too.
  void StartScrub(Vec2f pos);
  void EndScrub();
  void UpdateScrubCursor();
  // After the layout: the touch tooltip, the bubble and the scrub cursor at their points.
  void PlaceOverlays();
  // Records the target, then shows "Color Picker" and calls its script's StartColorPick.
  void StartColorPick(Widget* colorbox);
  bool IsScrubbing() const { return mScrubbing; }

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
  // The value scrub of a numeric Inputbox (armed by its right-button press), which the
  // manager's input events follow.
  struct Scrub
  {
    bool armed = false;
    bool right = false;
    bool moved = false;
    Vec2f start{0.0f, 0.0f};
  };
  Scrub mScrub;
  // The Colorbox the picked colour goes to (UI::OnColorPick).
  std::shared_ptr<Widget> mColorPickTarget;

private:
  UI& mUI;
};

} // namespace ke::ui
