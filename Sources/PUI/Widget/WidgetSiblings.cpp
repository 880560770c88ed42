// Moving a widget among its siblings (the script property `siblingIndex`).
#include "Widget.h"

namespace ke::ui {

bool Widget::SetSiblingIndex(Widget* widget, int32_t index)
{
  if (!widget || !widget->mParent) return false;
  Widget* parent = widget->mParent;
  const int32_t count = static_cast<int32_t>(parent->mChildren.size());
  if (index < 0 || index >= count) return false;
  if (parent->mChildren[static_cast<size_t>(index)].get() == widget) return false;
  if (widget->HasAncestorWithFlag()) return false;
  const int32_t at = parent->GetChildIndex(widget);
  if (at < 0) return false;
  // The parent's list held a share: keep the widget alive between detach and insert.
  std::shared_ptr<Widget> keep = parent->mChildren[static_cast<size_t>(at)];
  if (!parent->DetachChild(widget)) return false;
  Widget* after = index == 0 ? nullptr : parent->mChildren[static_cast<size_t>(index - 1)].get();
  if (!parent->InsertChild(widget, after)) return false;
  parent->InvalidateLayout();
  return true;
}

} // namespace ke::ui
