// What a widget's own drawing (`DrawCustom`) adds to its window's draw list: solid-fill
// quads and lines. The draw list belongs to the window library above this one, which
// installs these operations when it paints; until then a widget's own drawing adds nothing.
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

struct WidgetPaintSeam
{
  // The solid-fill glyph when the window has a draw list to add to; null otherwise.
  const UIGlyph* (*solidGlyph)(const Window* window) = nullptr;
  // Clipped solid-glyph quads, and lines without end caps, in order.
  void (*addQuads)(Window* window, const UIGlyph* solid, const PaintQuad* quads, size_t count) = nullptr;
  void (*addLines)(Window* window, const UIGlyph* solid, const PaintLine* lines, size_t count) = nullptr;
  // A rounded clip over rect whose corners in cornerMask (bit k: corner k, top-left 0,
  // clockwise) get radius; false when nothing is left to draw (then no pop).
  bool (*pushRoundedClip)(Window* window, const Rectf& rect, float radius, uint8_t cornerMask) = nullptr;
  void (*popClip)(Window* window) = nullptr;
  // The colour a frame of a disabled widget is drawn in (Window::BlendDisabledColor).
  Colori (*blendDisabled)(const UIFrame* frame, const Colori& color) = nullptr;
};
WidgetPaintSeam& GetWidgetPaintSeam();

} // namespace ke::ui
