/*
 * Forwards calls from the widgets and the text layout to the UI manager that each host refers to.
 * No answer is kept here: scale, focus, flags and glyphs are read from the manager on each call,
 * so they follow its current state. Actions go to the manager itself or to the part that holds the
 * state concerned, such as the window list, drag and drop or the overlays. The one real
 * calculation is the automatic wrap width, which first asks whether the parent's width can be
 * known before its content.
 */
#include "UIWidgetHost.h"

#include "PUI/Window/DrawList.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "UI.h"

#include <algorithm>

namespace ke::ui {

namespace {

// Whether a frame's width is known before its content is: units are, by-content is not,
// a percent width is its parent's (no parent counts as known), a ratio width follows the
// frame's height.
bool DefiniteAxis(const UIFrame* f, int axis, int depth = 0)
{
  // The depth limit ends the walk up a very long or circular parent chain and counts the axis as
  // known.
  if (!f || depth > 64) return true;
  const uint8_t t = axis == 0 ? f->sizeTypeX : f->sizeTypeY;
  switch (static_cast<UISizeType>(t)) {
    case UISizeType::Units: return true;
    case UISizeType::ByContent: return false;
    case UISizeType::Percent: return DefiniteAxis(f->parent, axis, depth + 1);
    // Two ratio axes would ask each other forever; the third visit, at depth 2, answers false
    // instead. Percent steps raise depth too, so a ratio frame reached after two of them also
    // counts as not known.
    case UISizeType::Ratio: return depth < 2 && DefiniteAxis(f, 1 - axis, depth + 1);
  }
  return true;
}

float AutoWrapWidth(const UIFrame& f)
{
  if (static_cast<UISizeType>(f.sizeTypeX) != UISizeType::ByContent) return std::max(0.0f, f.GetInnerWidth());
  // A parent sized by its content would take its width from this very text, so there is no width
  // to wrap at and the result is 0.
  if (!f.parent || !DefiniteAxis(f.parent, 0)) return 0.0f;
  // The margin counts on both sides: a parent 300 wide inside with marginPx.x of 10 gives 280.
  const float w = f.parent->GetInnerWidth() - 2.0f * f.marginPx.x;
  return w > 0.0f ? w : 0.0f;
}

} // namespace

UIPointerState& UIWidgetHost::Pointer() { return mUI.mPointer; }

uint64_t UIWidgetHost::GetDrawListMemory(const DrawList& list) const { return list.GetMemoryUsage(); }

UIFrame* UIWidgetHost::GetHoveredFrame() const { return mUI.InputFocus().mHoveredFrame; }

const UIGlyph* UIWidgetHost::FindGlyph(const std::string& name) const { return mUI.FindAtlasGlyph(name); }

float UIWidgetHost::GetScale() const { return mUI.mScale; }

void UIWidgetHost::OnWidgetDestroyed(Widget* widget) { mUI.OnWidgetDestroyed(widget); }

// The null check matters: with nothing focused, mFocused.get() is null too and a null widget would
// compare equal. IsHovered has the same guard.
bool UIWidgetHost::IsFocused(const Widget* widget) const { return widget && mUI.InputFocus().mFocused.get() == widget; }

bool UIWidgetHost::IsHovered(const Widget* widget) const { return widget && mUI.InputFocus().mHovered.get() == widget; }

// Null stands both for a manager without a script state and for a state whose safe-call function
// is not valid, so callers need one test.
lb::ProtectedFunction* UIWidgetHost::GetCallSafely() const
{
  if (!mUI.mLuaState) return nullptr;
  lb::ProtectedFunction& f = mUI.mLuaState->GetCallSafely();
  return f.Valid() ? &f : nullptr;
}

lua_State* UIWidgetHost::GetLuaState() const { return mUI.mLuaState ? mUI.mLuaState->GetL() : nullptr; }

void UIWidgetHost::OnWindowScriptFailed(const std::string& file, const std::string& error)
{
  mUI.ScriptFiles().NoteFailure(file, error);
}

void UIWidgetHost::OnWindowScriptLoaded(const std::string& file) { mUI.ScriptFiles().NoteLoaded(file); }

void UIWidgetHost::ResetDragPreview() { mUI.DragDrop().ResetDragPreview(); }

void UIWidgetHost::StartDragNow(Widget* source, const AnyVar& payload, const std::vector<AnyVar>& items)
{
  mUI.DragDrop().StartDragNow(source, payload, items);
}

void UIWidgetHost::StartColorPick(Widget* colorbox) { mUI.Overlays().StartColorPick(colorbox); }

void UIWidgetHost::HideWindow(Window* window) { mUI.HideWindow(window); }

void UIWidgetHost::RestackWindow(Window* window) { mUI.WindowList().Restack(window); }

void UIWidgetHost::StartWindowDrag(Window* window, const Vec2f& pressPos, const Vec2f& framePos)
{
  // The window serves only as a guard here; BeginMove records just the two positions and sets the
  // moving flag.
  if (!window) return;
  mUI.WindowList().BeginMove(pressPos, framePos);
}

Window* UIWidgetHost::CreateWindow(const std::string& name) { return mUI.CreateWindow(name); }

void UIWidgetHost::DeleteWindow(Window* window) { mUI.DeleteWindow(window); }

void UIWidgetHost::DeleteWidget(Widget* widget) { mUI.DeleteWidget(widget); }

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

// The drop target is reported only during an active drag, so one still held in mDropTarget
// afterwards reads as null.
const Widget* UIWidgetHost::GetDragDropTarget() const { return mUI.DragDrop().mDragActive ? mUI.DragDrop().mDropTarget.get() : nullptr; }

// --- The text layout's host. ---

const UIFont* UITextHost::GetFont(UITextFontKind kind) const { return mUI.GetFont(kind); }

float UITextHost::GetScale() const { return mUI.mScale; }

const UIGlyph* UITextHost::FindGlyph(const std::string& name) const { return mUI.FindAtlasGlyph(name); }

bool UITextHost::SnapsToPixels(const UIFrame& frame) const { return frame.pixelSnap; }

float UITextHost::GetAutoWrapWidth(const UIFrame& frame) const { return AutoWrapWidth(frame); }

} // namespace ke::ui
