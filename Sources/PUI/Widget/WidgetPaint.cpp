// The paint seam's single instance; the window library fills it.
#include "WidgetPaint.h"

namespace ke::ui {

WidgetPaintSeam& GetWidgetPaintSeam()
{
  static WidgetPaintSeam seam;
  return seam;
}

} // namespace ke::ui
