// The window painter (WindowDraw.cpp, the painting members of Window). What it reads of
// the UI manager (glyphs "solid" and "framehl", the effective scale, frame buffers, always
// redraw, the UI editor and the drag-and-drop target) comes through the widget base's
// UIHost (PUI/Widget/UIHost.h).
#pragma once

namespace ke::ui {

// Installs the draw-list painter as the widget base's painter (PUI/Widget/WidgetPaint.h);
// the window painter does so before it records, so widgets' own drawing reaches it.
void InstallWidgetPaint();

} // namespace ke::ui
