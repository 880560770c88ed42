// ke::ui::ScrollBars: scrolling of a window's content frame or a panel's frame. While it
// exists the host's children sit in a scroll frame beside a vertical and above a
// horizontal bar, each with a thumb; it keeps the offsets (the layout shifts the scroll
// frame's children by `offset`), animates towards `target`, drags thumbs, pages on bar
// presses and sizes the thumbs after each layout. The five frames are owned by the host.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>

namespace ke::ui {

class UIFrame;

class ScrollBars
{
public:
  explicit ScrollBars(UIFrame* host);
  ~ScrollBars();
  ScrollBars(const ScrollBars&) = delete;
  ScrollBars& operator=(const ScrollBars&) = delete;

  void SetAxes(bool x, bool y);
  void SetStyle(uint8_t style);
  void ApplyThemeColors();
  void OnBarHover(UIFrame* frame);
  void OnBarHoverEnd(UIFrame* frame);
  void OnPressStart(UIFrame* frame, Vec2f pos);
  void OnPressEnd();
  void OnMouseMove(UIFrame* frame, Vec2f pos);
  // The movement already multiplied by the theme's wheel speed; false leaves it to the
  // ancestors.
  bool OnMouseWheel(Vec2f wheel, bool precise);
  // Jump to an offset, clamped to [0, maxOffset].
  void SetOffsetX(float x);
  void SetOffsetY(float y);
  // Scroll smoothly to an offset; Animate moves towards it.
  void ScrollToX(float x);
  void ScrollToY(float y);
  // One animation step of dt seconds; true while the offset moves.
  bool Animate(float dt);
  // Sizes and places the bars and thumbs from the scroll frame's content and view.
  bool Layout();

  UIFrame* host;
  bool enabledX = false;
  bool enabledY = false;
  Vec2f offset{0.0f, 0.0f};
  Vec2f target{0.0f, 0.0f};
  Vec2f wheelRemainder{0.0f, 0.0f};
  Vec2f maxOffset{0.0f, 0.0f};
  UIFrame* scrollFrame = nullptr;
  UIFrame* hBar = nullptr;
  UIFrame* vBar = nullptr;
  UIFrame* vThumb = nullptr;
  UIFrame* hThumb = nullptr;
  uint8_t style = 0;
};

} // namespace ke::ui
