#include "UIWidgetHost.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "UI.h"

namespace ke::ui {

UIPointerState& UIWidgetHost::Pointer() { return mUI.mPointer; }

UIFrame* UIWidgetHost::GetHoveredFrame() const { return mUI.mHoveredFrame; }

const UIGlyph* UIWidgetHost::FindGlyph(const std::string& name) const { return mUI.FindAtlasGlyph(name); }

float UIWidgetHost::GetScale() const { return mUI.mScale; }

void UIWidgetHost::OnWidgetDestroyed(Widget* widget) { mUI.OnWidgetDestroyed(widget); }

bool UIWidgetHost::IsFocused(const Widget* widget) const { return widget && mUI.mFocused.get() == widget; }

bool UIWidgetHost::IsHovered(const Widget* widget) const { return widget && mUI.mHovered.get() == widget; }

lb::ProtectedFunction* UIWidgetHost::GetCallSafely() const
{
  if (!mUI.mLuaState) return nullptr;
  lb::ProtectedFunction& f = mUI.mLuaState->GetCallSafely();
  return f.Valid() ? &f : nullptr;
}

lua_State* UIWidgetHost::GetLuaState() const { return mUI.mLuaState ? mUI.mLuaState->GetL() : nullptr; }

void UIWidgetHost::StartDragNow(Widget* source, const AnyVar& payload, const std::vector<AnyVar>& items)
{
  mUI.StartDragNow(source, payload, items);
}

void UIWidgetHost::StartColorPick(Widget* colorbox) { mUI.StartColorPick(colorbox); }

void UIWidgetHost::HideWindow(Window* window) { mUI.HideWindow(window); }

void UIWidgetHost::RestackWindow(Window* window) { mUI.RestackWindow(window); }

void UIWidgetHost::StartWindowDrag(Window* window, const Vec2f& pressPos, const Vec2f& framePos)
{
  if (!window) return;
  mUI.mMovingWindow = true;
  mUI.mMoveGrabPos = pressPos;
  mUI.mMoveStartPos = framePos;
}

Window* UIWidgetHost::CreateWindow(const std::string& name) { return mUI.CreateWindow(name); }

void UIWidgetHost::DeleteWindow(Window* window) { mUI.DeleteWindow(window); }

void UIWidgetHost::PopupWindow(Window* popup, Widget* owner, const Vec2f& pos) { mUI.PopupWindow(popup, owner, pos); }

PopupPlacement UIWidgetHost::PlacePopup(float anchorStart, float anchorEnd, float size, float extent, float gap,
                                        float margin, float minSize) const
{
  const UI::PopupAxisPlacement p = UI::PlacePopupAxis(anchorStart, anchorEnd, size, extent, gap, margin, minSize);
  return PopupPlacement{p.position, p.size, p.shrunk};
}

Vec2f UIWidgetHost::GetScreenSize() const { return mUI.mScreenSize; }

bool UIWidgetHost::UseFrameBuffers() const { return mUI.useFrameBuffers; }

bool UIWidgetHost::AlwaysRedraw() const { return mUI.alwaysRedraw; }

bool UIWidgetHost::IsEditorOpen() const { return mUI.mEditorMode; }

const Widget* UIWidgetHost::GetDragDropTarget() const { return mUI.mDragActive ? mUI.mDropTarget.get() : nullptr; }

} // namespace ke::ui
