// The layout passes that turn the layout frames' inputs into pixel rectangles: a flow of
// children in lines, left to right, lines top to bottom. Free functions over a window
// list and one window's frame tree, with the effective UI scale and the rectangles the UI
// manager supplies, so the manager's per-frame layout is a thin call into them.
//
// Callers: the UI manager once per frame (LayoutWindows), the overlay placement
// (LayoutAbsolute). Depends on the layout frame and the widget base (PUI/Widget) and the
// theme (PUI).
#pragma once

#include "Core/Math/Vector.h"
#include "PUI/Theme.h"

#include <array>
#include <vector>

namespace ke::ui {

class UIFrame;
class Window;

// What the passes read from the manager. Rectangles are (x0, y0, x1, y1) pixels.
struct LayoutContext
{
  float scale = 1.0f;                           // the effective UI scale
  Theme theme;                                  // the theme scaled by `scale`
  std::array<float, 4> rootRect{0, 0, 0, 0};    // what a root frame resolves against
  std::array<float, 4> appRect{0, 0, 0, 0};     // the clamp of windows into the screen
  Vec2f screen{0.0f, 0.0f};                     // the screen size in pixels
  std::array<float, 4> viewPanel{0, 0, 0, 0};   // the shown 3D view panel; empty for none
  bool alwaysRedraw = false;

  // A context for a screen of w × h pixels at scale 1: root and application rectangles
  // are the whole screen.
  static LayoutContext ForScreen(float w, float h, float scale = 1.0f);
};

// The rectangle a window's root frame resolves against: for relativeTo Viewport the view
// panel (cut to the application rectangle when they overlap) while there is one, else the
// whole screen.
std::array<float, 4> GetRootRect(const LayoutContext& ctx, const Window& window);

// Lays out every visible window of the list that changed (or all with alwaysRedraw):
// FitWindow, three rounds of the sizing passes with the layout-finished hooks between the
// second and the third, the window's placement at percent, FitWindow again and the
// absolute rectangles.
void LayoutWindows(const LayoutContext& ctx, const std::vector<Window*>& windows);
// The three rounds and the absolute rectangles for one window frame.
void LayoutWindowFrame(const LayoutContext& ctx, UIFrame& windowFrame);
// Keeps a window placed: a popup placed by its opener fits, flips or is clamped into the
// screen on each axis; any other window is clamped into the application rectangle unless
// it may go offscreen.
void FitWindow(const LayoutContext& ctx, Window& window);

// Places a length `size` after [anchorStart, anchorEnd] within [0, limit]: after it when it
// fits, else before it (flipped), else squeezed on the roomier side and clamped.
struct AxisPlacement
{
  float pos = 0.0f;
  float size = 0.0f;
  bool flipped = false;
  bool squeezed = false;
};
AxisPlacement PlaceAlongAxis(float anchorStart, float anchorEnd, float size, float limit, float gap, float margin,
                             float minSize);

// The passes, each recursive over the frame tree; hidden frames are skipped.
void LayoutSizes(const LayoutContext& ctx, UIFrame& frame, bool provisional);
void LayoutLines(const LayoutContext& ctx, UIFrame& frame);
void LayoutArrange(const LayoutContext& ctx, UIFrame& frame);
// Makes the rectangles of a tree absolute, starting at origin.
void LayoutAbsolute(UIFrame& frame, Vec2f origin);
// The owners' layout-finished hook for the frame and every frame below it, depth first.
void NotifyLayoutFinished(UIFrame& frame);
// Whether a Percent size on `axis` (0 x, 1 y) below this frame can resolve: false when the
// size on that axis depends on some frame's content.
bool IsAxisResolvable(const UIFrame& frame, int axis);
// Keeps a window frame inside the application rectangle; left and top edges win.
void ClampIntoView(const LayoutContext& ctx, UIFrame& windowFrame);

} // namespace ke::ui
