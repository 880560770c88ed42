/*
 * Runs the life cycle of windows and widgets for the manager and answers questions about frame
 * geometry. The constructor sets the platform hooks and, while no other manager is current,
 * installs this one as the target of the widget, text and Inputbox hosts. Top-level windows are
 * held by mWindowList. Before one goes, the deletion methods release hover, focus and selection in
 * mInputFocus, and OnWidgetDestroyed clears the remaining references. The queries at the end read
 * layout results, and the two frame walks recurse over children and report whether an animation is
 * still running.
 */
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Core/UI/Input.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/ScrollBars.h"
// The window operations the manager calls (the hit test) are defined by the window library.
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include <algorithm>
#include <exception>

namespace ke::ui {

// Does not own the manager: InstallHosts sets it and the destructor of that same manager clears
// it.
UI* g_UI = nullptr;

namespace {

// The manager's own error lines carry its source location rather than the file's.
#define KE_UI_LOG_ERROR(...) \
  ::ke::Log("PUI/UI", __LINE__, __FUNCTION__, static_cast<uint32_t>(::ke::CoreMessageLevel::Error), __VA_ARGS__)

// GetViewPanel finds the 3D view by these two names. If the window or the widget is renamed, the
// view-panel queries answer as if no panel existed.
constexpr const char* kDockSpaceName = "UI Dock Space";
constexpr const char* kViewPanelName = "wView";

// Strict comparisons make inverted rectangles count as empty, which is how the callers detect a
// failed overlap: cutting x 0..100 with 150..200 gives 150..100.
bool NonEmpty(const UI::Rectf& r) { return r[2] > r[0] && r[3] > r[1]; }

template <typename T>
std::shared_ptr<T> SharedOf(Widget* w)
{
  return w ? std::static_pointer_cast<T>(w->mSelf) : nullptr;
}

} // namespace

UI::UI(LuaState* luaState)
{
  // Construction order matters to nothing here but mirrors the record: the Lua state last.
  mLuaState = luaState;
  mPlatform.mSetRelativeMouseMode = [](bool on) { Input::Get().SetRelativeMouseMode(on); };
  mPlatform.mWarpMouse = [](Vec2f pos) {
    Input& in = Input::Get();
    in.WarpMouse(pos);
    // The warp ran when the input took the position: no motion is left to report.
    if (in.mMousePos.x == pos.x && in.mMousePos.y == pos.y) in.mMousePosPrev = pos;
  };
  InstallHosts();
}

// The windows go while the hosts are still installed, so destroy notifications can still reach
// this manager. DeleteWindow takes the last window out of the list on each pass, which ends the
// loop.
UI::~UI()
{
  // Newest first, as the script windows go, so openers outlive their popups.
  while (!mWindowList.mWindows.empty()) DeleteWindow(mWindowList.mWindows.back().get());
  mWindowList.mSubWindows.clear();
  mInputFocus.mSelection.clear();
  // A manager that never became current installed nothing, so it must not remove what the current
  // one relies on.
  if (g_UI == this) {
    RemoveUIHost(&mWidgetHost);
    RemoveUITextLayoutHost(&mTextHost);
    RemoveInputboxHost(&mInputboxHost);
    // The live theme points into this object's mThemeValues and must be cleared before that member
    // is destroyed.
    Theme::SetLive(nullptr);
    g_UI = nullptr;
  }
}

void UI::InstallHosts()
{
  // A second manager (a test beside a live client) leaves the current one in charge.
  if (g_UI) return;
  g_UI = this;
  Theme::SetLive(&mThemeValues.mConfig);
  InstallTextLayout();
  InstallUITextLayoutHost(&mTextHost);
  InstallUIHost(&mWidgetHost);
  InstallInputboxHost(&mInputboxHost);
}

// --- Windows. ---

Window* UI::CreateWindow(const std::string& name)
{
  auto w = std::make_shared<Window>();
  // mSelf lets code that has only a raw pointer take a shared reference, as DeleteWidget does to
  // keep a widget alive through its removal.
  w->mSelf = w;
  w->mName = name;
  w->SetTitle(name);
  w->SetPosType(UIPosType::Fixed);
  return mWindowList.Add(std::move(w));
}

// A null asset is accepted and gives a window without a script; only an asset of another type is
// refused. Unlike CreateSubWindow, this method makes no LuaStart call itself.
Window* UI::CreateWindowFromLuaFile(std::shared_ptr<Asset> asset)
{
  if (asset && asset->mType != KETYPE_LuaFile) return nullptr;
  auto w = std::make_shared<Window>();
  w->mSelf = w;
  w->SetTitle("");
  w->SetPosType(UIPosType::Fixed);
  if (asset) w->SetLuaFile(AssetLink(std::move(asset)));
  return mWindowList.Add(std::move(w));
}

void UI::HideWindow(Window* window)
{
  if (window) window->SetVisible(false);
}

void UI::HidePopups()
{
  for (const auto& w : mWindowList.mWindows)
    if (w->IsPopup()) HideWindow(w.get());
}

void UI::ShowWindow(Window* window, bool activate, bool bringToFront)
{
  if (!window) return;
  window->SetVisible(true);
  // A window last shown as a popup would otherwise keep its old opener when shown as an ordinary
  // window.
  window->opener.reset();
  if (activate) mInputFocus.SetActiveWindow(window);
  // Windows flagged for the bottom or top are restacked even when the caller did not ask for it,
  // so that showing them keeps them in their layer.
  if (bringToFront || window->stayOnBottom || window->stayOnTop) mWindowList.Restack(window);
}

// The pointer is only compared until it is found in the list, so null or a window already removed
// is ignored without being dereferenced.
void UI::DeleteWindow(Window* window)
{
  auto it = std::find_if(mWindowList.mWindows.begin(), mWindowList.mWindows.end(), [window](const auto& w) { return w.get() == window; });
  if (it == mWindowList.mWindows.end()) return;
  // Holds the window until the method returns: the destroy hook or Remove may drop the list's
  // reference while the raw pointer is still in use.
  std::shared_ptr<Window> keep = *it;
  if (mInputFocus.mActiveWindow.get() == window) {
    window->NotifyFocusEnd();
    mInputFocus.mActiveWindow.reset();
  }
  // Compares owning windows, so hover on a widget nested anywhere in this window is released too;
  // the next line does the same for focus.
  if (mInputFocus.mHovered && mInputFocus.mHovered->GetWindow() == window) mInputFocus.SetHovered(nullptr, nullptr);
  if (mInputFocus.mFocused && mInputFocus.mFocused->GetWindow() == window) mInputFocus.SetFocus(nullptr, nullptr);
  if (!window->mDestroyed) {
    // Set before the hook runs, so a hook that deletes the same window again does not start
    // OnDestroy a second time.
    window->mDestroyed = true;
    window->OnDestroy();
  }
  mWindowList.Remove(window);
}

void UI::DeleteScriptWindows()
{
  // Example: with three script windows, if deleting index 2 also removes index 1, the size is 1,
  // so index 1 is skipped and index 0 is handled next.
  for (size_t i = mWindowList.mWindows.size(); i-- > 0;)
    // A destroy hook may delete further windows: re-check the index each step.
    if (i < mWindowList.mWindows.size() && mWindowList.mWindows[i]->scriptCreated) DeleteWindow(mWindowList.mWindows[i].get());
}

Window* UI::CreateSubWindow(const std::string& name, AssetLink luaFile, Widget* parent)
{
  const std::shared_ptr<Asset> asset = luaFile.Resolve().mAsset;
  if (!asset || asset->mType != KETYPE_LuaFile || !parent) return nullptr;
  if (!parent->GetChildContainer() || parent->IsCompound()) return nullptr;
  // First child, so a sub-window added to a filled panel leads its content.
  Window* w = parent->AddChild<Window>(nullptr, true);
  if (!w) return nullptr;
  w->mName = name;
  w->SetLuaFile(std::move(luaFile));
  w->SetHeader(false);
  w->SetVisible(true);
  w->ClearSelectionRecursive();
  // The window is set up before LuaStart so that the script starts in a finished sub-window,
  // already visible and without a header.
  w->SetupSubWindow();
  w->LuaStart();
  // This list holds plain pointers; OnWidgetDestroyed erases the entry, without which it would
  // dangle.
  mWindowList.mSubWindows.push_back(w);
  return w;
}

Window* UI::CreateSubWindow(std::shared_ptr<Asset> asset, Widget* parent)
{
  if (!asset) return nullptr;
  return CreateSubWindow(std::string(), AssetLink(std::move(asset)), parent);
}

// --- Widgets. ---

bool UI::DeleteWidget(Widget* widget)
{
  if (!widget) {
    KE_UI_LOG_ERROR("UI::DeleteWidget: widget is nullptr");
    return false;
  }
  // Deleting a widget twice counts as success, so callers need not check first.
  if (widget->mDestroyed) return true;
  Widget* parent = widget->mParent;
  // Top-level windows have no parent and end up here; they are deleted with DeleteWindow.
  if (!parent) {
    KE_UI_LOG_ERROR("UI::DeleteWidget: widget has no parent");
    return false;
  }
  // Only the loss of the first selected widget moves the selection. With siblings A, B, C,
  // deleting B selects C, deleting C selects B, and deleting an only child selects the parent.
  const bool wasFirstSelected = !mInputFocus.mSelection.empty() && mInputFocus.mSelection.front().get() == widget;
  std::shared_ptr<Widget> next;
  if (wasFirstSelected) {
    Widget* n = widget->GetNextSibling();
    if (!n) n = widget->GetPrevSibling();
    if (!n) n = parent;
    // The neighbour is chosen before RemoveChild, while the sibling links still exist, and held by
    // shared reference because the removal may destroy it as well.
    next = n->mSelf;
  }
  if (mInputFocus.mHovered.get() == widget) mInputFocus.SetHovered(nullptr, nullptr);
  if (mInputFocus.mFocused.get() == widget) mInputFocus.SetFocus(nullptr, nullptr);
  std::shared_ptr<Widget> keep = widget->mSelf;
  parent->RemoveChild(widget);
  if (wasFirstSelected) {
    // A destroy hook may have taken the neighbour along; then nothing is selected in its place.
    if (next && next->mDestroyed) next.reset();
    mInputFocus.SelectWidget(nullptr);
    if (next) mInputFocus.SelectWidget(next.get());
  } else {
    mInputFocus.PruneSelection();
  }
  return true;
}

Widget* UI::CloneWidget(Widget* widget)
{
  if (!widget || widget->HasAncestorWithFlag()) return nullptr;
  if (widget->GetType() == Window::kType) {
    auto* source = static_cast<Window*>(widget);
    // A window with a script is rebuilt by running that script afresh, so changes made to the
    // source since its start are not copied. Everything else is copied through Save and Load
    // below.
    if (!source->luaFile.mId.IsEmpty() || source->luaFile.mAsset) {
      Window* w = CreateWindow(source->mName);
      w->scriptCreated = true;
      w->SetLuaFile(source->luaFile);
      w->LuaStart();
      return w;
    }
  }
  XFile saved;
  widget->Save(saved);
  Widget* clone = nullptr;
  if (widget->GetType() == Window::kType) {
    Window* w = CreateWindow(std::string());
    w->scriptCreated = true;
    clone = w;
  } else {
    if (!widget->mParent) return nullptr;
    clone = widget->mParent->AddByType(widget->GetType(), widget, false);
    if (!clone) return nullptr;
  }
  try {
    XFile in(saved.data.data(), saved.data.size());
    clone->Load(in);
  } catch (const std::exception& e) {
    // Our own bytes read back short: drop the half-made copy rather than show it.
    KE_UI_LOG_ERROR("UI::CloneWidget: {}", e.what());
    // A clone without a parent can only be the window made by CreateWindow above, which makes the
    // cast in the other branch valid.
    if (clone->mParent) clone->mParent->RemoveChild(clone);
    else DeleteWindow(static_cast<Window*>(clone));
    return nullptr;
  }
  clone->ApplyStyle();
  return clone;
}

// With asChild false, widget is the sibling to insert beside and needs a parent; with asChild true
// it is the container and must be able to take children.
Widget* UI::AddWidgetByType(uint16_t type, Widget* widget, bool asChild, bool flag)
{
  if (!widget) return nullptr;
  if (!asChild) return widget->mParent ? widget->mParent->AddByType(type, widget, flag) : nullptr;
  if (!widget->GetChildContainer() || widget->IsCompound()) return nullptr;
  return widget->AddByType(type, nullptr, flag);
}

void UI::OnWidgetDestroyed(Widget* widget)
{
  if (!widget) return;
  if (mInputFocus.mHovered.get() == widget) mInputFocus.SetHovered(nullptr, nullptr);
  if (mInputFocus.mFocused.get() == widget) mInputFocus.SetFocus(nullptr, nullptr);
  // DeleteWindow has already reset the active window by the time its hook runs, so the focus end
  // is not announced twice on that path.
  if (mInputFocus.mActiveWindow.get() == widget) {
    widget->NotifyFocusEnd();
    mInputFocus.mActiveWindow.reset();
  }
  // Each of these is a shared reference that would keep the destroyed widget alive and in use. A
  // new manager member of this kind belongs in the list.
  for (std::shared_ptr<Widget>* ref : {&mOverlays.mColorPickTarget, &mPointer.mPressed, &mInputFocus.mTouchPressWidget, &mOverlays.mTooltipSource,
                                       &mOverlays.mBubbleSlider, &mDragDrop.mDragSource, &mDragDrop.mDropTarget})
    if (ref->get() == widget) ref->reset();
  if (mWindowList.mResizeWindow.get() == widget) mWindowList.mResizeWindow.reset();
  if (mTouchScroll.target.get() == widget) mTouchScroll.ResetTouchScroll();
  if (widget->GetType() == Window::kType) std::erase(mWindowList.mSubWindows, static_cast<Window*>(widget));
  mInputFocus.PruneSelection();
}

// --- Queries. ---

UIFrame* UI::FindFrameAt(Vec2f point)
{
  // The stack runs back to front, so the walk starts at the end and the topmost hit wins. Hidden
  // and noInput windows let the point through to those below.
  for (size_t i = mWindowList.mWindowStack.size(); i-- > 0;) {
    Window* w = mWindowList.mWindowStack[i];
    if (!w->IsVisible() || w->noInput) continue;
    if (UIFrame* f = w->FindFrameAt(point, mScale)) return f;
  }
  return nullptr;
}

UI::Rectf UI::GetUIRect() const
{
  const Rectf screen{0.0f, 0.0f, mScreenSize.x, mScreenSize.y};
  if (!NonEmpty(mUIRect)) return screen;
  const Rectf clipped{std::max(mUIRect[0], 0.0f), std::max(mUIRect[1], 0.0f), std::min(mUIRect[2], mScreenSize.x),
                      std::min(mUIRect[3], mScreenSize.y)};
  // On a 1920 wide screen, x 100..2000 is cut to 100..1920, while 2000..2100 becomes 2000..1920,
  // which is empty, and the whole screen is used.
  return NonEmpty(clipped) ? clipped : screen;
}

UI::Rectf UI::GetWindowBounds(const UIFrame* frame) const
{
  const Rectf screen{0.0f, 0.0f, mScreenSize.x, mScreenSize.y};
  if (!frame || !frame->owner || frame->owner->GetType() != Window::kType) return screen;
  if (static_cast<const Window*>(frame->owner)->relativeTo != UIRelativeTo::Viewport) return screen;
  if (!IsViewPanelVisible()) return screen;
  const Recti p = GetViewPanelRect();
  const Rectf panel{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                    static_cast<float>(p[3])};
  if (!NonEmpty(panel)) return screen;
  const Rectf ui = GetUIRect();
  const Rectf cut{std::max(panel[0], ui[0]), std::max(panel[1], ui[1]), std::min(panel[2], ui[2]),
                  std::min(panel[3], ui[3])};
  // When the panel and the UI rectangle do not overlap, the uncut panel is returned, so the result
  // is never empty.
  return NonEmpty(cut) ? cut : panel;
}

Widget* UI::GetViewPanel() const
{
  Window* dock = FindWindowByName(kDockSpaceName);
  return dock ? dock->FindChildByName(kViewPanelName) : nullptr;
}

bool UI::IsViewPanelFocused() const
{
  Widget* p = GetViewPanel();
  return p && p->IsFocused();
}

bool UI::IsViewPanelHovered() const
{
  Widget* p = GetViewPanel();
  return p && p->IsHovered();
}

bool UI::IsViewPanelVisible() const
{
  Widget* p = GetViewPanel();
  return p && p->IsVisibleInHierarchy();
}

UI::Recti UI::GetViewPanelRect() const
{
  Widget* p = GetViewPanel();
  if (!p || !p->IsVisibleInHierarchy()) return {0, 0, 0, 0};
  const UIFrame& f = p->mFrame;
  const int x = static_cast<int>(f.rect[0]);
  const int y = static_cast<int>(f.rect[1]);
  // Adding the truncated size to the truncated origin keeps the width independent of the
  // fractional position: x 10.6 with width 100.5 gives 10..110, not 111.
  return {x, y, x + static_cast<int>(f.pixelSize.x), y + static_cast<int>(f.pixelSize.y)};
}

const UIGlyph* UI::FindAtlasGlyph(const std::string& name) const
{
  return mAtlas ? mAtlas->FindGlyph(name) : nullptr;
}

// Follows what the size depends on until something settles it: Ratio switches to the other axis of
// the same frame, Percent moves to the parent on the current axis. A Percent width under a parent
// with Ratio width and Units height is therefore definite.
bool UI::HasDefiniteSize(const UIFrame* frame, int axis)
{
  if (!frame) return false;
  bool otherAxisVisited = false;
  for (const UIFrame* f = frame; f;) {
    switch (static_cast<UISizeType>(axis == 0 ? f->sizeTypeX : f->sizeTypeY)) {
      case UISizeType::Units: return true;
      case UISizeType::Ratio:
        // Ratio on both axes refers each axis to the other: nothing fixes either.
        if (otherAxisVisited) return false;
        otherAxisVisited = true;
        axis = 1 - axis;
        break;
      case UISizeType::Percent:
        if (!f->parent) return true;
        f = f->parent;
        // The parent is a new frame, so it may use its own single axis switch.
        otherAxisVisited = false;
        break;
      case UISizeType::ByContent:
      default: return false;
    }
  }
  return true;
}

// Prefers the side after the anchor, then the side before, then the roomier one. With anchor
// 100..120, size 50, gap 4 and margin 8, an extent of 300 leaves 172 after and gives position 124;
// an extent of 160 leaves 32 after but 92 before, giving 46.
UI::PopupAxisPlacement UI::PlacePopupAxis(float anchorStart, float anchorEnd, float size, float extent, float gap,
                                          float margin, float minSize)
{
  PopupAxisPlacement r;
  const float spaceBefore = anchorStart - margin;
  const float spaceAfter = extent - anchorEnd - margin;
  const float needed = size + gap;
  r.size = size;
  if (spaceAfter >= needed) {
    r.position = anchorEnd + gap;
  } else if (spaceBefore >= needed) {
    r.before = true;
    r.position = anchorStart - size - gap;
  } else {
    r.shrunk = true;
    r.before = spaceBefore > spaceAfter;
    // With extent 160, size 200 and minSize 20 the popup shrinks to 92 - 4 = 88 and lands at 8.
    // With minSize 0 it keeps its full size, though shrunk is still set, and the clamp below may
    // push it over the anchor.
    if (minSize > 0.0f) r.size = std::max((r.before ? spaceBefore : spaceAfter) - gap, minSize);
    r.position = r.before ? anchorStart - r.size - gap : anchorEnd + gap;
  }
  // The margin wins when both limits conflict.
  r.position = std::max(std::min(r.position, extent - r.size - margin), margin);
  return r;
}

std::string UI::GetAssetTypeName(const Asset* asset)
{
  const char* name = asset ? KETypeGetName(asset->mType) : nullptr;
  // KETypeGetName may give null, and a std::string must not be built from a null pointer.
  return name ? name : "";
}

std::string UI::GetWidgetTypeName(const Widget* widget)
{
  const char* name = widget ? KETypeGetName(widget->GetType()) : nullptr;
  return name ? name : "";
}

// --- Frame walks. ---

bool UI::UpdateGlyphFades(UIFrame* frame, float dt, float rate)
{
  if (!frame) return false;
  bool fading = frame->UpdateGlyphFade(dt, rate);
  // The recursive call stands left of the ||, since on the right it would be skipped once one
  // glyph is fading and the other children would stop advancing.
  for (UIFrame* child : frame->children) fading = UpdateGlyphFades(child, dt, rate) || fading;
  return fading;
}

bool UI::StepSmoothScrolls(UIFrame* frame, float dt)
{
  if (!frame) return false;
  bool moving = false;
  // Several frames can share an owner, so the bars advance only at their host frame; otherwise one
  // pass could apply dt to them repeatedly.
  if (frame->owner)
    if (ScrollBars* bars = frame->owner->GetScrollBars(); bars && bars->host == frame) moving = bars->Animate(dt);
  for (UIFrame* child : frame->children) moving = StepSmoothScrolls(child, dt) || moving;
  return moving;
}

} // namespace ke::ui
