// The widget base's paint seam over the draw list: what Graph and InterpEdit add of their
// own in DrawCustom goes into the window's list here, with the solid-fill glyph.
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetPaint.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/WindowDraw.h"

#include "PUI/UIGlyph.h"

#include <cmath>

namespace ke::ui {
namespace {

bool Finite(Vec2f a, Vec2f b) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y); }

uint32_t Pack(const Colori& c) noexcept
{
  return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16) | (uint32_t(c.a) << 24);
}

const UIGlyph* SolidFor(const Window* window)
{
  if (!window || !window->drawList) return nullptr;
  const UIManagerSeam& m = GetUIManagerSeam();
  return m.findGlyph ? m.findGlyph("solid") : nullptr;
}

void AddQuads(Window* window, const UIGlyph* solid, const PaintQuad* quads, size_t count)
{
  DrawList& list = *window->drawList;
  // Geometry from records and scripts: what is no number is not drawn.
  for (size_t i = 0; i < count; ++i)
    if (Finite(quads[i].rect.p1, quads[i].rect.p2))
      list.AddRect(quads[i].rect, solid->innerTexCoords, Pack(quads[i].color), solid->texture);
}

void AddLines(Window* window, const UIGlyph* solid, const PaintLine* lines, size_t count)
{
  DrawList& list = *window->drawList;
  for (size_t i = 0; i < count; ++i) {
    const PaintLine& l = lines[i];
    if (!Finite(l.from, l.to) || !std::isfinite(l.width)) continue;
    list.AddLine(l.from, l.to, l.width, Pack(l.color), solid->innerTexCoords, solid->texture);
  }
}

} // namespace

void InstallWidgetPaint()
{
  WidgetPaintSeam& seam = GetWidgetPaintSeam();
  seam.solidGlyph = &SolidFor;
  seam.addQuads = &AddQuads;
  seam.addLines = &AddLines;
}

} // namespace ke::ui
