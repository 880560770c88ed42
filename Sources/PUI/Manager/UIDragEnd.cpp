// The end of a drag session: the drop targets hear that it ended, the target leaves, and
// an outside drag gives its payload back while an inside one puts its preview away.
#include "UI.h"

#include "Core/Script/AnyVar.h"

namespace ke::ui {

void UI::EndDrag()
{
  if (mDragActive) NotifyDragState(false);
  const bool external = mDragExternal;
  mDragActive = false;
  mDragExternal = false;
  if (std::shared_ptr<Widget> target = std::move(mDropTarget)) {
    mDropTarget.reset();
    target->InvalidatePaint();
    target->NotifyDragLeave();
  }
  mDragSource.reset();
  if (external) {
    UIManagerSeam& m = GetUIManagerSeam();
    m.dragPayload.reset();
    m.dragItems.clear();
    return;
  }
  mCursor = 1;
  for (const std::shared_ptr<Window>* w : {&mDragTooltipWindow, &mDragThumbWindow})
    if (*w && (*w)->IsVisible()) HideWindow(w->get());
}

} // namespace ke::ui
