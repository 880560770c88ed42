// The UI manager's drag and drop, a part of ke::ui::UI: whether a drag runs and where
// it came from (a widget, or outside the app), the accepting target, the next drag's
// preview label and its preview windows and thumbnail. The payload and items are the
// pointer state's (UIPointerState). The manager's drag operations change it
// (UIDragDrop.cpp, UIDragEnd.cpp, UIFocus.cpp); only the frame thread touches it.
#pragma once

#include "Core/Script/AnyVar.h"
#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {

struct UIDragDrop
{
  std::shared_ptr<Window> mDragTooltipWindow;
  std::string mDragLabel;
  std::string mDragLabelType;
  bool mDragPreview = true;
  std::shared_ptr<Window> mDragThumbWindow;
  bool mDragActive = false;
  bool mDragExternal = false;
  std::shared_ptr<Widget> mDragSource;
  std::shared_ptr<Widget> mDropTarget;
  Vec2f mPressPos{0.0f, 0.0f};
  static constexpr int kDragListLines = 10;
  // The payload and items are mPointer's (dragPayload, dragItems).
  std::shared_ptr<Widget> mDragThumbPanel;
  std::shared_ptr<Widget> mDragIconButton;
  std::shared_ptr<Widget> mDragTextColumn;
  std::shared_ptr<Widget> mDragTitleLabel;
  std::shared_ptr<Widget> mDragTypeLabel;
  std::array<std::shared_ptr<Widget>, kDragListLines> mDragListLabels;
  std::shared_ptr<Widget> mDragThumbImage;
  // The thumbnail texture of a drag (none: the plate with text is shown); replaceable by
  // the asset store's lookup, which by default only knows a Texture is its own. The
  // found texture is kept for the thumbnail panel's painter.
  std::function<std::shared_ptr<Asset>(const AnyVar& payload, size_t itemCount)> mFindDragThumbnail;
  std::shared_ptr<Asset> mDragThumbnail;
};

} // namespace ke::ui
