// The widget base's paint seam over the draw list: what Graph and InterpEdit add of their
// own in DrawCustom goes into the window's list here, with the solid-fill glyph.
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetPaint.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/WindowDraw.h"

#include "PUI/UIGlyph.h"

namespace ke::ui {
namespace {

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
  for (size_t i = 0; i < count; ++i) list.AddRect(quads[i].rect, solid->innerTexCoords, Pack(quads[i].color), solid->texture);
}

void AddLines(Window* window, const UIGlyph* solid, const PaintLine* lines, size_t count)
{
  DrawList& list = *window->drawList;
  for (size_t i = 0; i < count; ++i) {
    const PaintLine& l = lines[i];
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
