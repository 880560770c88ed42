// What the window painter (WindowDraw.cpp, the painting members of Window) reads of the UI
// manager beyond the widget base's seam. The manager sits above this library, so it
// installs these queries; a missing entry reads as false or none. Glyphs ("solid",
// "framehl") and the effective scale come through the widget base's UIManagerSeam.
#pragma once

namespace ke::ui {

class Widget;

struct WindowDrawSeam
{
  bool (*useFrameBuffers)() = nullptr;
  bool (*alwaysRedraw)() = nullptr;
  bool (*uiEditorOpen)() = nullptr;
  // The widget a drag is over, which gets the highlight framing.
  const Widget* (*dragDropTarget)() = nullptr;
};
WindowDrawSeam& GetWindowDrawSeam();

} // namespace ke::ui
