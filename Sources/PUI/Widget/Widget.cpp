/*
 * Keeps a tree of widgets and, beside it, the matching tree of layout frames, so that adding,
 * moving or removing a child changes both lists. A new child is built with its parent, then
 * PlaceChild gives it a share of itself in mSelf; that cycle keeps it alive until OnDestroy moves
 * the share out. So DetachChild leaves a widget that InsertChild can place again, while
 * RemoveChild ends it. Font and alignment setters store the value in the widget and pass it to the
 * frame's text if there is one. Layout and paint requests go to the cached mWindow, and focus,
 * hover and script state are asked of the UIHost, with false or null as the answer when it is no
 * manager.
 */
#include "Widget.h"

#include "Core/Log/Log.h"
#include "PUI/UIText.h"
#include "ScrollBars.h"
#include "UIHost.h"

#include <algorithm>
#include <atomic>

namespace ke::ui {

namespace {

// Ids count from 1, which leaves 0 for widgets made without a parent.
std::atomic<uint32_t> gNextId{1};

} // namespace

std::set<Widget*>& Widget::GetLiveWidgets()
{
  static std::set<Widget*> live;
  return live;
}

// Links upward only: the parent's child list and frames are filled later by PlaceChild, because
// mSelf needs the shared_ptr that exists only once construction is over.
Widget::Widget(Widget* parent) : mParent(parent)
{
  mFrame.owner = this;
  if (parent) {
    mId = gNextId.fetch_add(1);
    // Every widget keeps its nearest window, so the parent's answers without a walk up the
    // tree (a walk made each insertion in a deep tree slower than the last).
    mWindow = parent->GetType() == Window::kType || parent->mWindow == parent ? parent : parent->mWindow;
  }
  GetLiveWidgets().insert(this);
}

Widget::~Widget()
{
  GetLiveWidgets().erase(this);
  // Script references live in the manager's state; with no manager there is none to release.
  mEventsEx.clear();
  mEditStartValue.reset();
  mLinkedWidget.reset();
  mSelf.reset();
}

// A window may be its own mWindow, and the call is virtual, so without the test against this the
// base version would call itself without end. A widget with no window drops the request.
void Widget::InvalidateLayout()
{
  if (mWindow && mWindow != this) mWindow->InvalidateLayout();
}

void Widget::InvalidatePaint()
{
  if (mWindow && mWindow != this) mWindow->InvalidatePaint();
}

// Takes the subtree apart from the top down. It does not set this widget's own mDestroyed: the
// caller sets it first, as RemoveChild and the loop below do.
void Widget::OnDestroy()
{
  UIHost& host = GetUIHost();
  // The manager is told first, while the parent, window and children links can still be followed.
  if (host.IsManager()) host.OnWidgetDestroyed(this);
  // Keep this widget alive to the end of the step even when mSelf held the last share.
  std::shared_ptr<Widget> keep = std::move(mSelf);
  // A script's handle may keep the object a while; its world's count goes now.
  mScriptCharge.Release();
  mTextCharge.Release();
  mLinkedWidget.reset();
  // The list is moved out before the loop, so code that runs during a child's OnDestroy finds
  // mChildren empty and cannot change the vector being walked.
  std::vector<std::shared_ptr<Widget>> taken = std::move(mChildren);
  mChildren.clear();
  for (const auto& child : taken)
    if (!child->mDestroyed) {
      // Set before the call, so that a RemoveChild reached from inside it does not destroy the
      // child a second time.
      child->mDestroyed = true;
      child->OnDestroy();
    }
  taken.clear();
  // The frame list holds raw pointers to frames embedded in the children, which may just have been
  // freed.
  if (UIFrame* content = GetContentFrame()) content->children.clear();
  // Both are raw pointers, and a remaining share of this widget can outlive its parent and window.
  mWindow = nullptr;
  mParent = nullptr;
}

// Works out the new total that the script is charged for this widget's texts. With 10 bytes held,
// a replaced text of 30 that was mostly not charged, and 5 new bytes, the total is 10 - 10 + 5 =
// 5; without the min the unsigned subtraction would wrap. Nothing is done when the total stays the
// same or L has no ledger.
void Widget::ChargeScriptText(lua_State* L, std::size_t oldBytes, std::size_t newBytes, const char* what)
{
  const uint64_t held = mTextCharge.Amount();
  // Texts the engine or the user set are not the world's: only what it was charged for goes.
  const uint64_t next = held - std::min<uint64_t>(held, oldBytes) + newBytes;
  if (next == held || !ScriptObjectCaps::Of(L)) return;
  mTextCharge.Reset(L, ScriptObjectCaps::Kind::WidgetTextBytes, next, what);
}

// Lets go of the references into the script state for this widget alone, without visiting the
// children. The named bindings in mLuaEvents are plain strings and stay.
void Widget::ReleaseLuaRefs()
{
  mEventsEx.clear();
  mEditStartValue.reset();
}

// Runs the stored values through the setters again, which brings a text or theme that came after
// them up to date. The setters are virtual, so a subclass that forwards them to its parts is
// reached too.
void Widget::ApplyStyle()
{
  SetBgFrame(mBgFrame);
  SetFontSize(mFontSize);
  SetFontName(mFontName);
  SetTextAlign(mTextAlign);
  SetTextColor(mTextColor);
}

void Widget::SetBgFrame(bool on)
{
  mBgFrame = on;
  if (!on) {
    mFrame.SetGlyphNameOnly("");
    return;
  }
  const Theme& theme = Theme::Get();
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, GetType() == Window::kType ? theme.WindowBg : theme.PanelBg);
}

void Widget::SetTextColor(const Colori& c)
{
  mTextColor = c;
  mFrame.SetTextColor(c);
}

// The size is a factor on 20 pixels: 1.5 gives 30. It is stored even without a text, and SetText
// applies it later.
void Widget::SetFontSize(float size)
{
  mFontSize = size;
  if (UIText* t = mFrame.text.get(); t && t->pxSize != 20.0f * size) t->SetPxSize(20.0f * size);
}

void Widget::SetFontBold(bool bold)
{
  mFontBold = bold;
  if (UIText* t = mFrame.text.get(); t && t->bold != bold) t->SetBold(bold);
}

void Widget::SetFontName(const std::string& name)
{
  mFontName = name;
  if (UIText* t = mFrame.text.get()) t->SetFontName(name);
}

void Widget::SetTextAlign(const Vec2f& align)
{
  mTextAlign = align;
  if (UIText* t = mFrame.text.get()) t->SetAlign(align);
}

// The base has nothing of its own to refresh and just passes the call down, so an override that
// does not call it must reach its children itself.
void Widget::RefreshTheme()
{
  for (const auto& child : mChildren) child->RefreshTheme();
}

// Gives null for an unknown id, and also when AddChild refuses: this widget takes no children, or
// relativeTo is not one of them. A new widget class needs a case here and its id in IsWidgetType.
Widget* Widget::AddByType(uint16_t type, Widget* relativeTo, bool before)
{
  switch (type) {
    case Button::kType: return AddChild<Button>(relativeTo, before);
    case Window::kType: return AddChild<Window>(relativeTo, before);
    case Panel::kType: return AddChild<Panel>(relativeTo, before);
    case Header::kType: return AddChild<Header>(relativeTo, before);
    case Checkbox::kType: return AddChild<Checkbox>(relativeTo, before);
    case Inputbox::kType: return AddChild<Inputbox>(relativeTo, before);
    case Label::kType: return AddChild<Label>(relativeTo, before);
    case Vectorbox::kType: return AddChild<Vectorbox>(relativeTo, before);
    case Slider::kType: return AddChild<Slider>(relativeTo, before);
    case Selectbox::kType: return AddChild<Selectbox>(relativeTo, before);
    case Colorbox::kType: return AddChild<Colorbox>(relativeTo, before);
    case ButtonPanel::kType: return AddChild<ButtonPanel>(relativeTo, before);
    case Separator::kType: return AddChild<Separator>(relativeTo, before);
    case Graph::kType: return AddChild<Graph>(relativeTo, before);
    case InterpEdit::kType: return AddChild<InterpEdit>(relativeTo, before);
    default:
      KE_LOG_ERROR("Widget::AddByType: not a widget type!");
      return nullptr;
  }
}

// Turns a neighbour and a side into a list position. With children A, B, C, before B is 1 and
// after B is 2; with no neighbour, before is 0 and after is 3. A neighbour that is not a direct
// child gives -1, and AddChild then creates nothing.
int Widget::InsertIndex(Widget* relativeTo, bool before) const
{
  if (relativeTo) {
    const int i = GetChildIndex(relativeTo);
    if (i < 0) return -1;
    return before ? i : i + 1;
  }
  return before ? 0 : static_cast<int>(mChildren.size());
}

// Expects index to be at most mChildren.size(). It leaves mParent alone: the constructor or
// InsertChild sets it.
void Widget::PlaceChild(const std::shared_ptr<Widget>& child, size_t index)
{
  child->mSelf = child;
  UIFrame* content = GetContentFrame();
  if (!content) content = &mFrame; // a compound widget lays its parts out in its own frame
  child->mFrame.parent = content;
  mChildren.insert(mChildren.begin() + static_cast<std::ptrdiff_t>(index), child);
  // The frame list may be shorter than the child list, so the position is capped: index 3 with two
  // frames puts the frame at 2, the end.
  const size_t at = std::min(index, content->children.size());
  content->children.insert(content->children.begin() + static_cast<std::ptrdiff_t>(at), &child->mFrame);
}

// Places an existing widget right behind after, or first when after is null. The child must be
// detached from its old parent beforehand, since that is not done here. A child without mSelf,
// such as one already destroyed, is refused.
bool Widget::InsertChild(Widget* child, Widget* after)
{
  if (!child || !child->mSelf) return false;
  size_t index = 0;
  if (after) {
    const int i = GetChildIndex(after);
    if (i < 0) return false;
    index = static_cast<size_t>(i) + 1;
  }
  PlaceChild(child->mSelf, index);
  child->mParent = this;
  // The moved subtree still caches the window of its old place. A Window is left out because its
  // descendants belong to it.
  if (child->GetType() != Window::kType) child->SetWindowRecursive(mWindow);
  return true;
}

// Takes the child out of both lists without destroying it; its mSelf keeps it alive. Its mParent
// and mWindow keep their old values until InsertChild sets them.
bool Widget::DetachChild(Widget* child)
{
  const int i = GetChildIndex(child);
  if (i < 0) return false;
  if (UIFrame* content = GetContentFrame()) content->RemoveChildFrame(&child->mFrame);
  else mFrame.RemoveChildFrame(&child->mFrame);
  mChildren.erase(mChildren.begin() + i);
  return true;
}

void Widget::RemoveChild(Widget* child)
{
  const int i = GetChildIndex(child);
  if (i < 0) return;
  if (UIFrame* content = GetContentFrame()) content->RemoveChildFrame(&child->mFrame);
  else mFrame.RemoveChildFrame(&child->mFrame);
  // Hold the entry while the child destroys itself, then drop the list's reference.
  std::shared_ptr<Widget> keep = mChildren[static_cast<size_t>(i)];
  if (!child->mDestroyed) {
    child->mDestroyed = true;
    child->OnDestroy();
  }
  // Looked up again because the child's OnDestroy, which calls out to the manager, may have
  // changed the list and made i stale.
  const int j = GetChildIndex(child);
  if (j >= 0) mChildren.erase(mChildren.begin() + j);
}

// Stops at a nested Window, so widgets below that one keep pointing to it.
void Widget::SetWindowRecursive(Widget* window)
{
  if (GetType() == Window::kType) return;
  mWindow = window;
  for (const auto& child : mChildren) child->SetWindowRecursive(window);
}

void Widget::ClearSelectionRecursive()
{
  mSelected = false;
  for (const auto& child : mChildren) child->ClearSelectionRecursive();
}

// Adds a parent before its selected descendants. The entries are shares, so the widgets stay alive
// while the caller works through them.
void Widget::CollectSelected(std::vector<std::shared_ptr<Widget>>& out) const
{
  if (mSelected) out.push_back(mSelf);
  for (const auto& child : mChildren) child->CollectSelected(out);
}

bool Widget::HasDescendant(const Widget* w) const
{
  for (const auto& child : mChildren)
    if (child.get() == w || child->HasDescendant(w)) return true;
  return false;
}

// Looks at all direct children before going deeper, then searches one child's subtree after
// another. A direct child thus wins over a grandchild, but a deep match under the first child wins
// over a shallower one under the second.
Widget* Widget::FindChildByName(const std::string& name) const
{
  for (const auto& child : mChildren)
    if (child->mName == name) return child.get();
  for (const auto& child : mChildren)
    if (Widget* found = child->FindChildByName(name)) return found;
  return nullptr;
}

int Widget::GetChildIndex(const Widget* child) const
{
  for (size_t i = 0; i < mChildren.size(); ++i)
    if (mChildren[i].get() == child) return static_cast<int>(i);
  return -1;
}

namespace {

// Steps from w to the end of the list in one direction, without wrapping round. If the parent no
// longer lists w, at is -1: a forward search then starts at the first child and a backward one
// finds nothing.
Widget* FocusableSibling(Widget* w, bool forward)
{
  Widget* parent = w->mParent;
  if (!parent) return nullptr;
  const int at = parent->GetChildIndex(w);
  const int n = static_cast<int>(parent->mChildren.size());
  for (int i = at + (forward ? 1 : -1); i >= 0 && i < n; i += forward ? 1 : -1)
    if (Widget* c = parent->mChildren[i].get(); !c->mDestroyed && c->IsVisibleInHierarchy() && c->PassesInputGate())
      return c;
  return nullptr;
}

} // namespace

Widget* Widget::NextFocusable() { return FocusableSibling(this, true); }
Widget* Widget::PrevFocusable() { return FocusableSibling(this, false); }

Widget* Widget::GetNextSibling() const
{
  if (!mParent) return nullptr;
  const int i = mParent->GetChildIndex(this);
  if (i < 0 || static_cast<size_t>(i) + 1 >= mParent->mChildren.size()) return nullptr;
  return mParent->mChildren[static_cast<size_t>(i) + 1].get();
}

Widget* Widget::GetPrevSibling() const
{
  if (!mParent) return nullptr;
  const int i = mParent->GetChildIndex(this);
  // Covers both the first child (0) and a widget its parent does not list (-1).
  if (i <= 0) return nullptr;
  return mParent->mChildren[static_cast<size_t>(i) - 1].get();
}

Widget* Widget::GetPrevSiblingOrParent() const
{
  if (Widget* prev = GetPrevSibling()) return prev;
  return mParent;
}

// The next widget in tree order with this one's descendants skipped: its next sibling, or else
// that of the nearest ancestor that has one. Null means the subtree is the last in the tree.
Widget* Widget::GetNextAfterSubtree() const
{
  for (const Widget* w = this; w; w = w->mParent)
    if (Widget* next = w->GetNextSibling()) return next;
  return nullptr;
}

Widget* Widget::GetRoot()
{
  Widget* w = this;
  while (w->mParent) w = w->mParent;
  return w;
}

// Walks the parents instead of reading mWindow, and starts with this widget, so a window answers
// itself.
Window* Widget::GetWindow() const
{
  for (const Widget* w = this; w; w = w->mParent)
    if (w->GetType() == Window::kType) return static_cast<Window*>(const_cast<Widget*>(w));
  return nullptr;
}

bool Widget::IsVisibleInHierarchy() const
{
  for (const Widget* w = this; w; w = w->mParent)
    if (!w->mVisible) return false;
  return true;
}

bool Widget::IsEnabledInHierarchy() const
{
  for (const Widget* w = this; w; w = w->mParent)
    if (!w->mEnabled) return false;
  return true;
}

bool Widget::HasAncestorWithFlag() const { return GetEventReceiver() != nullptr; }

// Starts at the parent, so a compound widget is not its own receiver. For an Inputbox inside a
// Vectorbox the answer is the Vectorbox.
Widget* Widget::GetEventReceiver() const
{
  for (Widget* w = mParent; w; w = w->mParent)
    if (w->IsCompound()) return w;
  return nullptr;
}

Widget* Widget::FindButtonPanelAncestor() const
{
  for (Widget* w = mParent; w; w = w->mParent)
    if (w->GetType() == ButtonPanel::kType) return w;
  return nullptr;
}

bool Widget::IsFocused() const
{
  const UIHost& host = GetUIHost();
  return host.IsManager() && host.IsFocused(this);
}

bool Widget::IsHovered() const
{
  const UIHost& host = GetUIHost();
  return host.IsManager() && host.IsHovered(this);
}

lua_State* Widget::GetLuaState() const
{
  const UIHost& host = GetUIHost();
  return host.IsManager() ? host.GetLuaState() : nullptr;
}

// Climbs while the mode is Inherit and a parent exists. The default at the end is that of the
// widget reached, not of this one: a child that inherits from a parent in default mode gets the
// default of the parent's class.
float Widget::GetRounding() const
{
  const Widget* w = this;
  while (true) {
    if (w->mRoundingMode == static_cast<uint8_t>(UIPropertyMode::Override)) return w->mRounding;
    if (w->mRoundingMode == static_cast<uint8_t>(UIPropertyMode::Inherit) && w->mParent) {
      w = w->mParent;
      continue;
    }
    return w->GetDefaultRounding(Theme::Get());
  }
}

uint64_t Widget::GetCommonMemoryUsage() const
{
  // The embedded frame's bytes are taken off the widget's size, as mFrame reports its own usage.
  // The lists below count by capacity, so reserved but unused slots are included.
  uint64_t total = mFrame.GetMemoryUsage(this) + (sizeof(Widget) - sizeof(UIFrame));
  total += sizeof(WidgetLuaEvent) * mLuaEvents.capacity();
  total += sizeof(WidgetEventEx) * mEventsEx.capacity();
  for (const auto& child : mChildren) total += child->GetCommonMemoryUsage();
  return total;
}

void Widget::SetVisible(bool v)
{
  if (mVisible == v) return;
  InvalidateLayout();
  mVisible = v;
}

void Widget::SetSelected(bool v)
{
  if (mSelected == v) return;
  InvalidateLayout();
  mSelected = v;
}

void Widget::SetShowNoValue(bool v)
{
  if (mShowNoValue == v) return;
  InvalidateLayout();
  mShowNoValue = v;
  // A focused widget keeps its present text, so the switch does not replace what the user is
  // editing.
  if (!IsFocused()) ShowNoValueText(v);
}

void Widget::SetRounding(float v)
{
  // An equal value ends the call only if the mode is already Override. Setting 0 on a widget in
  // another mode whose mRounding is 0 must still go on, to make that 0 count.
  if (!(v != mRounding) && mRoundingMode == static_cast<uint8_t>(UIPropertyMode::Override)) return;
  InvalidateLayout();
  mRounding = v;
  mRoundingMode = static_cast<uint8_t>(UIPropertyMode::Override);
}

void Widget::SetScrollBarStyle(uint8_t v)
{
  mScrollBarStyle = v;
  // Bars made later take the style when they are created.
  if (ScrollBars* bars = GetScrollBars()) bars->SetStyle(v);
}

void Widget::SetBgColor(const Colori& c)
{
  if (mFrame.bgColor == c) return;
  InvalidateLayout();
  mFrame.bgColor = c;
}

void Widget::SetGlyphColor(const Colori& c)
{
  mFrame.SetGlyphColor(c);
  InvalidateLayout();
}

// The pair 0x0201 gives size type 1 for x and 2 for y.
void Widget::SetSize(const Vec2f& v, uint16_t types)
{
  mFrame.SetSize(v, static_cast<UISizeType>(types & 0xFF), static_cast<UISizeType>(types >> 8));
}

void Widget::SetSizeType(uint16_t types)
{
  mFrame.SetSizeTypes(static_cast<UISizeType>(types & 0xFF), static_cast<UISizeType>(types >> 8));
}

// The frame may get its text object only here, after the font setters ran and found none, so the
// remembered font is applied now. Values still at their defaults are skipped.
void Widget::SetText(const std::string& text)
{
  mFrame.SetText(text);
  UIText* t = mFrame.text.get();
  if (mFontSize != 1.0f && t->pxSize != 20.0f * mFontSize) t->SetPxSize(20.0f * mFontSize);
  if (mFontBold && !t->bold) t->SetBold(true);
  if (!mFontName.empty()) t->SetFontName(mFontName);
}

void Widget::SetEllipsis(bool v)
{
  if (UIText* t = mFrame.text.get(); t && t->ellipsis != v) {
    t->ellipsis = v;
    // Marked for a new layout: stored alone, the flag would show only after some other
    // change to the text, and a text already cut would stay cut.
    t->MarkDirty();
  }
}
// This setter and the outline and shadow ones below act on an existing text and store nothing in
// the widget, so a call made before there is a text has no effect later.
void Widget::SetOutline(bool v) { if (UIText* t = mFrame.text.get()) t->SetOutline(v); }
void Widget::SetOutlineColor(const Colori& c) { if (UIText* t = mFrame.text.get()) t->SetOutlineColor(c); }
void Widget::SetOutlineWidth(float v) { if (UIText* t = mFrame.text.get()) t->SetOutlineWidth(v); }
void Widget::SetShadow(bool v) { if (UIText* t = mFrame.text.get()) t->SetShadow(v); }
void Widget::SetShadowColor(const Colori& c) { if (UIText* t = mFrame.text.get()) t->SetShadowColor(c); }
void Widget::SetShadowOffset(const Vec2f& v) { if (UIText* t = mFrame.text.get()) t->SetShadowOffset(v); }
void Widget::SetShadowSoftness(float v) { if (UIText* t = mFrame.text.get()) t->SetShadowSoftness(v); }

// Keeps at most one named function per event: a second name replaces the first, and an empty name
// removes the binding, or does nothing if there is none.
void Widget::SetEventFunction(uint16_t event, const std::string& name)
{
  auto it = std::find_if(mLuaEvents.begin(), mLuaEvents.end(), [event](const WidgetLuaEvent& e) { return e.event == event; });
  if (name.empty()) {
    if (it != mLuaEvents.end()) mLuaEvents.erase(it);
    return;
  }
  if (it != mLuaEvents.end()) it->function = name;
  else mLuaEvents.push_back({event, name});
}

// The base class's own id, 300, is outside both ranges, since AddByType cannot create a plain
// Widget.
bool IsWidgetType(uint16_t id) { return (id >= 301 && id <= 312) || (id >= 334 && id <= 336); }

} // namespace ke::ui
