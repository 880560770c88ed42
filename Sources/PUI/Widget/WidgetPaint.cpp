// The installed widget painter; the window library installs its draw-list painter.
#include "WidgetPaint.h"

namespace ke::ui {

namespace {

WidgetPainter* gInstalledPainter = nullptr;

} // namespace

WidgetPainter::~WidgetPainter() { RemoveWidgetPainter(this); }

WidgetPainter& GetWidgetPainter()
{
  static WidgetPainter base;
  return gInstalledPainter ? *gInstalledPainter : base;
}

void InstallWidgetPainter(WidgetPainter* painter) { gInstalledPainter = painter; }

void RemoveWidgetPainter(const WidgetPainter* painter)
{
  if (painter && gInstalledPainter == painter) gInstalledPainter = nullptr;
}

} // namespace ke::ui
