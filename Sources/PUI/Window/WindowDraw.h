// What the window painter (WindowDraw.cpp, the painting members of Window) reads of the UI
// manager beyond the widget base's host. The manager sits above this library, so it
// installs these queries; a missing entry reads as false or none. Glyphs ("solid",
// "framehl") and the effective scale come through the widget base's UIHost.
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

// Fills the widget base's paint seam (PUI/Widget/WidgetPaint.h) with the draw-list
// operations; the painter does so before it records, so widgets' own drawing reaches it.
void InstallWidgetPaint();

} // namespace ke::ui
