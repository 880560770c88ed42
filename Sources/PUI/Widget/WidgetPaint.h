// What a widget's own drawing (`DrawCustom`) adds to its window's draw list: solid-fill
// quads and lines. The draw list belongs to the window library above this one, which
// installs its WidgetPainter when it paints; until then the base painter adds nothing and
// a widget's own drawing draws nothing. Frame thread only, like all painting.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"

#include <cstddef>
#include <cstdint>

namespace ke::ui {

class UIFrame;
class UIGlyph;
class Window;

// Window pixels, RGBA8 colours.
struct PaintQuad
{
  Rectf rect;
  Colori color;
};

struct PaintLine
{
  Vec2f from;
  Vec2f to;
  float width = 1.0f;
  Colori color;
};

class WidgetPainter
{
public:
  WidgetPainter() = default;
  // A painter that goes while installed is removed first, so the base answers again.
  virtual ~WidgetPainter();
  WidgetPainter(const WidgetPainter&) = delete;
  WidgetPainter& operator=(const WidgetPainter&) = delete;

  // The solid-fill glyph when the window has a draw list to add to; null otherwise.
  virtual const UIGlyph* SolidGlyph(const Window*) const { return nullptr; }
  // Clipped solid-glyph quads, and lines without end caps, in order.
  virtual void AddQuads(Window*, const UIGlyph*, const PaintQuad*, size_t) {}
  virtual void AddLines(Window*, const UIGlyph*, const PaintLine*, size_t) {}
  // A rounded clip over rect whose corners in cornerMask (bit k: corner k, top-left 0,
  // clockwise) get radius; false when nothing is left to draw (then no pop).
  virtual bool PushRoundedClip(Window*, const Rectf&, float, uint8_t) { return false; }
  virtual void PopClip(Window*) {}
  // The colour a frame of a disabled widget is drawn in (Window::BlendDisabledColor).
  virtual Colori BlendDisabled(const UIFrame*, const Colori& color) const { return color; }
};

// The installed painter, or the process's base painter when none is.
WidgetPainter& GetWidgetPainter();
// Makes painter the one widgets draw through; null gives the base back.
void InstallWidgetPainter(WidgetPainter* painter);
// Gives the base back when painter is the installed one.
void RemoveWidgetPainter(const WidgetPainter* painter);

} // namespace ke::ui
