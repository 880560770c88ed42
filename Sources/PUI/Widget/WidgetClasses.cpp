// The theme defaults of the window, which differ from the base's.
#include "Widget.h"

namespace ke::ui {

// Theme defaults: the base values unless the class table says otherwise.
#define KE_UI_DEFAULTS(Name, PaddingExpr, MarginExpr, RoundingExpr)                   \
  Vec2f Name::GetDefaultPadding(const Theme& t) const { (void)t; return PaddingExpr; } \
  Vec2f Name::GetDefaultMargin(const Theme& t) const { (void)t; return MarginExpr; }   \
  float Name::GetDefaultRounding(const Theme& t) const { (void)t; return RoundingExpr; }

KE_UI_DEFAULTS(Window, t.Padding, t.Margin, t.RoundingWindow)

#undef KE_UI_DEFAULTS

} // namespace ke::ui
