// The three hosts through which the libraries below reach the UI manager, each holding
// only a reference to its manager. The manager owns one of each, installs them while it is
// the current manager and removes them before anything of the manager goes. Frame thread
// only.
//
// ke::ui::UIWidgetHost, the part of the UI manager that the widget base reaches: every
// answer is its manager's own (glyphs from the atlas, the effective scale, the hovered and
// focused widgets, the script state, window stacking and popups, drags and the colour
// pick, the painter's flags), and its press and drag state is the manager's mPointer. The manager owns one,
// installs it while it is the current manager and removes it before anything of the
// manager goes. Frame thread only.
#pragma once

#include "PUI/UITextLayout.h"
#include "PUI/Widget/Inputbox.h"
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
  void OnWindowScriptFailed(const std::string& file, const std::string& error) override;
  void OnWindowScriptLoaded(const std::string& file) override;
  void ResetDragPreview() override;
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
  void DeleteWidget(Widget* widget) override;
  void PopupWindow(Window* popup, Widget* owner, const Vec2f& pos) override;
  PopupPlacement PlacePopup(float anchorStart, float anchorEnd, float size, float extent, float gap, float margin,
                            float minSize) const override;
  Vec2f GetScreenSize() const override;
  bool UseFrameBuffers() const override;
  bool AlwaysRedraw() const override;
  bool IsEditorOpen() const override;
  const Widget* GetDragDropTarget() const override;
  uint64_t GetDrawListMemory(const DrawList& list) const override;

private:
  UI& mUI;
};

// What the text layout reads of the manager: its fonts, effective scale and atlas glyphs,
// a frame's pixel snapping and the automatic wrap width from the frame's layout.
class UITextHost final : public UITextLayoutHost
{
public:
  explicit UITextHost(const UI& ui) : mUI(ui) {}

  const UIFont* GetFont(UITextFontKind kind) const override;
  float GetScale() const override;
  const UIGlyph* FindGlyph(const std::string& name) const override;
  bool SnapsToPixels(const UIFrame& frame) const override;
  float GetAutoWrapWidth(const UIFrame& frame) const override;

private:
  const UI& mUI;
};

// What an Inputbox asks of the manager (UIInputboxHost.cpp): held keys and buttons, clearing
// the focus, the mouse capture of a scrub and the scrub cursor's start and end; the box's
// press and scrub state. The clipboard stays the system's. Tests derive from it to answer
// the clipboard themselves.
class UIInputboxHost : public InputboxHost
{
public:
  explicit UIInputboxHost(UI& ui) : mUI(ui) {}

  bool IsKeyDown(uint32_t key) const override;
  bool IsButtonDown(uint8_t button) const override;
  void ClearFocus() override;
  void StartScrub(Inputbox* box) override;
  void EndScrub(Inputbox* box) override;
  void BeginMouseCapture(const Vec2f& position) override;
  void EndMouseCapture() override;
  // The state with the manager's touch mode: a scrub begun from touch input captures no mouse.
  InputboxScrubState& Scrub() override;

private:
  UI& mUI;
  InputboxScrubState mScrub;
};

} // namespace ke::ui
