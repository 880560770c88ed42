// The widget base's painter over the draw list: what Graph, Colorbox and InterpEdit add of
// their own in DrawCustom goes into the window's list here, with the solid-fill glyph.
#include "PUI/Widget/UIHost.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetPaint.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/WindowDraw.h"

#include "PUI/UIGlyph.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {
namespace {

bool Finite(Vec2f a, Vec2f b) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y); }

uint32_t Pack(const Colori& c) noexcept
{
  return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16) | (uint32_t(c.a) << 24);
}

// The draw-list painter: adds to the window's list while the window has one.
class DrawListPainter final : public WidgetPainter
{
public:
  const UIGlyph* SolidGlyph(const Window* window) const override
  {
    if (!window || !window->drawList) return nullptr;
    return GetUIHost().FindGlyph("solid");
  }

  void AddQuads(Window* window, const UIGlyph* solid, const PaintQuad* quads, size_t count) override
  {
    DrawList& list = *window->drawList;
    // Geometry from records and scripts: what is no number is not drawn.
    for (size_t i = 0; i < count; ++i)
      if (Finite(quads[i].rect.p1, quads[i].rect.p2))
        list.AddRect(quads[i].rect, solid->innerTexCoords, Pack(quads[i].color), solid->texture);
  }

  void AddLines(Window* window, const UIGlyph* solid, const PaintLine* lines, size_t count) override
  {
    DrawList& list = *window->drawList;
    for (size_t i = 0; i < count; ++i) {
      const PaintLine& l = lines[i];
      if (!Finite(l.from, l.to) || !std::isfinite(l.width)) continue;
      list.AddLine(l.from, l.to, l.width, Pack(l.color), solid->innerTexCoords, solid->texture);
    }
  }

  bool PushRoundedClip(Window* window, const Rectf& rect, float radius, uint8_t cornerMask) override
  {
    if (!window || !window->drawList || !Finite(rect.p1, rect.p2) || !std::isfinite(radius)) return false;
    UIClipShape shape;
    shape.bounds = {(rect.p1.x + rect.p2.x) * 0.5f, (rect.p1.y + rect.p2.y) * 0.5f, rect.GetSizeX() * 0.5f,
                    rect.GetSizeY() * 0.5f};
    const float r = std::max(radius, 0.0f);
    auto at = [&](int k) { return (cornerMask >> k) & 1 ? r : 0.0f; };
    shape.radii = {at(0), at(1), at(2), at(3)};
    shape.radii2 = shape.radii;
    return window->drawList->PushRoundedClip(rect, shape);
  }

  void PopClip(Window* window) override
  {
    if (window && window->drawList) window->drawList->PopClip();
  }

  Colori BlendDisabled(const UIFrame* frame, const Colori& color) const override
  {
    return Window::BlendDisabledColor(frame, color);
  }
};

} // namespace

void InstallWidgetPaint()
{
  // Lives as long as the process: once installed it stays, as nothing above replaces it.
  static DrawListPainter painter;
  InstallWidgetPainter(&painter);
}

} // namespace ke::ui
