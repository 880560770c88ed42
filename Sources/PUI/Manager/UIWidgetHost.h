// ke::ui::UIWidgetHost, the part of the UI manager that the widget base reaches: every
// answer is its manager's own (glyphs from the atlas, the effective scale, the hovered and
// focused widgets, the script state, window stacking and popups, drags and the colour
// pick, the painter's flags), and its press and drag state is the manager's mPointer. The manager owns one,
// installs it while it is the current manager and removes it before anything of the
// manager goes. Frame thread only.
#pragma once

#include "PUI/Widget/UIHost.h"

namespace ke::ui {

class UI;

class UIWidgetHost final : public UIHost
{
public:
  explicit UIWidgetHost(UI& ui) : mUI(ui) {}

  bool IsManager() const override { return true; }
  UIPointerState& Pointer() override;
  UIFrame* GetHoveredFrame() const override;
  const UIGlyph* FindGlyph(const std::string& name) const override;
  float GetScale() const override;
  void OnWidgetDestroyed(Widget* widget) override;
  bool IsFocused(const Widget* widget) const override;
  bool IsHovered(const Widget* widget) const override;
  lb::ProtectedFunction* GetCallSafely() const override;
  lua_State* GetLuaState() const override;
  void StartDragNow(Widget* source, const AnyVar& payload, const std::vector<AnyVar>& items) override;
  void StartColorPick(Widget* colorbox) override;
  void HideWindow(Window* window) override;
  void RestackWindow(Window* window) override;
  void StartWindowDrag(Window* window, const Vec2f& pressPos, const Vec2f& framePos) override;
  // Both in UIServerWindows.cpp, beside the queues they fill.
  void QueueServerWindowRequest(const ServerWindowRequest& request) override;
  void SetClientRpc(lua_State* L, int objIndex, const Guid& windowId) override;
  Window* CreateWindow(const std::string& name) override;
  void DeleteWindow(Window* window) override;
  void PopupWindow(Window* popup, Widget* owner, const Vec2f& pos) override;
  PopupPlacement PlacePopup(float anchorStart, float anchorEnd, float size, float extent, float gap, float margin,
                            float minSize) const override;
  Vec2f GetScreenSize() const override;
  bool UseFrameBuffers() const override;
  bool AlwaysRedraw() const override;
  bool IsEditorOpen() const override;
  const Widget* GetDragDropTarget() const override;

private:
  UI& mUI;
};

} // namespace ke::ui
