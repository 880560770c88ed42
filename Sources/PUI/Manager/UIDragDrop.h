// The UI manager's drag and drop, a part of ke::ui::UI: whether a drag runs and where
// it came from (a widget, or outside the app), the accepting target, the next drag's
// preview label and its preview windows and thumbnail, and the session's start, motion,
// drop and end (UIDragDrop.cpp). The payload and items are the pointer state's
// (UIPointerState). The manager reaches it through UI::DragDrop(); only the frame thread
// touches it.
#pragma once

#include "Core/Script/AnyVar.h"
#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ke {
class KEAny;
}

namespace ke::ui {

class UI;

class UIDragDrop
{
public:
  explicit UIDragDrop(UI& ui) : mUI(ui) {}
  UIDragDrop(const UIDragDrop&) = delete;
  UIDragDrop& operator=(const UIDragDrop&) = delete;

  // Starts a session from source; a running one is logged and replaced.
  void StartDragNow(Widget* source, const AnyVar& payload, std::vector<AnyVar> items);
  void EndDrag();
  // Centres each visible preview window on pos.
  void MoveDragWindows(Vec2f pos);
  // Script setters of the next drag's preview, read by StartDragNow; every drag start
  // resets them before its OnDragStart handler runs.
  void SetDragLabel(const std::string& name, const std::string& type);
  void SetDragPreview(bool show) { mDragPreview = show; }
  void ResetDragPreview();
  void CreateDragWindows();
  // A running drag over the widget under point: the accepting target and the cursor.
  void UpdateDrag(Vec2f point);
  // Drags from outside the application (files and assets dropped on the window). The
  // payload carries only what the client made of the drop; dropped items are offered to
  // widgets, never opened here.
  void ExternalDragBegin(const AnyVar& payload, std::vector<AnyVar>& items);
  void MoveDragIfActive(Vec2f point);
  void EndDragIfActive();
  bool DropExternalAssets(Vec2f point, const AnyVar& payload, std::vector<AnyVar>& items);
  // Every widget with a drag-over handler, window by window and depth first, is told that
  // a drag began or ended; destroyed subtrees are skipped.
  void NotifyDragState(bool on);
  // The drag tooltip's (type label, name) of a payload: assets and links here, the server's
  // object and component proxies and scene objects through the installed namer (the
  // registry's stand-ins of the proxies without one), "Unknown" for anything else.
  static std::pair<std::string, std::string> DescribeDragPayload(const KEAny& value);
  // Names the payload types of the layers above (true when it knew the value); installed
  // once at start-up by the studio's type registration, null removes it.
  using PayloadNamer = bool (*)(const KEAny& value, std::pair<std::string, std::string>& out);
  static void SetPayloadNamer(PayloadNamer namer);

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
  // The payload and items are the pointer state's (mDragPayload, mDragItems).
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

private:
  Label* AddDragTextLine(Widget* parent);

  UI& mUI;
};

} // namespace ke::ui
