// The manager operations the client, the `UI` script table and the widget code call
// between frames: showing, toggling and popping up windows, restarting window scripts,
// moving widgets among siblings, the input-active flag, the render-window list, the safe
// area, theme values by name and the debug text helpers.
#include "UI.h"

#include "Core/Log/Log.h"
#include "Core/UI/Input.h"
#include "PUI/Window/DrawList.h"

#include <cmath>
#include <cstdio>

namespace ke::ui {

namespace {

#define KE_UI_SERVICES_LOG(level, ...) \
  ::ke::Log("PUI/UI", __LINE__, __FUNCTION__, static_cast<uint32_t>(::ke::CoreMessageLevel::level), __VA_ARGS__)

constexpr const char* kDockSpaceName = "UI Dock Space";

// Whether w is p or one of p's ancestors.
bool IsAncestorOrSelf(const Widget* w, const Widget* p)
{
  for (; p; p = p->mParent)
    if (p == w) return true;
  return false;
}

// The common refusals of both moves, against the container the widget would go into;
// null when the move may go ahead, else the reason.
const char* MoveRefusal(Widget* widget, Widget* container)
{
  if (widget->GetType() == Window::kType) return "cannot move a window";
  if (widget->HasAncestorWithFlag()) return "widget lies inside a compound widget";
  if (!container->GetChildContainer() || container->IsCompound()) return "the container takes no children";
  if (IsAncestorOrSelf(widget, container)) return "widget would move into itself";
  if (!widget->mParent) return "widget has no parent";
  return nullptr;
}

void Relocate(Widget* widget, Widget* into, Widget* after)
{
  Widget* from = widget->mParent;
  std::shared_ptr<Widget> keep = widget->mSelf; // the old parent's list held a share
  from->DetachChild(widget);
  into->InsertChild(widget, after);
  from->InvalidateLayout();
  if (into != from) into->InvalidateLayout();
}

} // namespace

// --- Windows. ---

bool UI::ToggleWindow(Window* window)
{
  if (!window) return false;
  if (window->IsVisible()) {
    HideWindow(window);
    return true;
  }
  // A hidden popup comes back as an ordinary window.
  window->SetVisible(true);
  window->opener.reset();
  mInputFocus.SetActiveWindow(window);
  mWindowList.Restack(window);
  return true;
}

void UI::PopupWindow(Window* popup, Widget* owner, Vec2f pos)
{
  if (!popup) return;
  popup->SetVisible(true);
  popup->SetStayOnTop(true);
  if (owner && owner->GetType() == Window::kType) popup->opener = std::static_pointer_cast<Window>(owner->mSelf);
  else popup->opener.reset();
  popup->SetPos(pos);
  popup->SetPosType(UIPosType::Fixed);
  popup->SetRelativeTo(UIRelativeTo::Window);
  mWindowList.Restack(popup);
}

void UI::PopupWindowAtMouse(Window* popup, Widget* owner) { PopupWindow(popup, owner, Input::Get().mUIMousePosF); }

void UI::ShowOnlyDockSpace()
{
  for (const auto& w : mWindowList.mWindows) {
    if (w->mName != kDockSpaceName) {
      HideWindow(w.get());
      continue;
    }
    w->SetVisible(true);
    w->opener.reset();
    if (w->stayOnBottom || w->stayOnTop) mWindowList.Restack(w.get());
  }
}

void UI::ReloadWindowScripts()
{
  // A copy: a restarted script may create or delete windows.
  std::vector<std::shared_ptr<Widget>> windows;
  for (const auto& w : mWindowList.mWindows) windows.push_back(w);
  // Sub-windows too: a reset dropped their scripts as well, and nothing else starts them.
  for (Window* w : mWindowList.mSubWindows)
    if (w->mSelf) windows.push_back(w->mSelf);
  for (const auto& w : windows)
    if (!w->mDestroyed) static_cast<Window*>(w.get())->ReloadLuaFile();
}

// --- Moving widgets. ---

bool UI::MoveWidgetAfter(Widget* widget, Widget* target)
{
  const char* refusal = nullptr;
  if (!widget || !target) refusal = "missing widget or target";
  else if (widget == target) refusal = "widget and target are the same";
  else if (!target->mParent || target->mParent == widget) refusal = "target has no parent to move into";
  else if (target->GetType() == Window::kType) refusal = "target is a window";
  else refusal = MoveRefusal(widget, target->mParent);
  if (refusal) {
    KE_UI_SERVICES_LOG(Warn, "UI::MoveWidgetAfter: {}", refusal);
    return false;
  }
  Relocate(widget, target->mParent, target);
  return true;
}

bool UI::MoveWidgetToFront(Widget* widget, Widget* container)
{
  const char* refusal = nullptr;
  if (!widget || !container) refusal = "missing widget or container";
  else if (widget == container) refusal = "widget and container are the same";
  else refusal = MoveRefusal(widget, container);
  if (refusal) {
    KE_UI_SERVICES_LOG(Warn, "UI::MoveWidgetToFront: {}", refusal);
    return false;
  }
  Relocate(widget, container, nullptr);
  return true;
}

// --- Input. ---

// --- Rendering. ---

std::vector<UI::RenderWindowEntry> UI::CollectRenderWindows()
{
  for (const std::vector<Window*>* list : {&mWindowList.mWindowStack, &mWindowList.mSubWindows})
    for (Window* w : *list) {
      w->trianglesBuilt = 0;
      w->trianglesDrawn = 0;
    }
  std::vector<RenderWindowEntry> out;
  out.reserve(mWindowList.mWindowStack.size());
  // Hidden windows keep their entry (their list marked not visible), so the render step
  // sees every window's list. Windows keep no render target of their own yet, so no entry
  // carries a composite quad.
  for (Window* w : mWindowList.mWindowStack) {
    const bool visible = w->IsVisible();
    if (visible) w->BuildDrawList();
    if (w->drawList) w->drawList->visible = visible;
    out.push_back({w, visible});
  }
  return out;
}

void UI::AddCompositeQuad(DrawList& quads, const Window& window)
{
  const float x = window.mFrame.rect[0];
  const float y = window.mFrame.rect[1];
  const float w = std::trunc(window.mFrame.pixelSize.x);
  const float h = std::trunc(window.mFrame.pixelSize.y);
  quads.AddQuad(ke::Rectf(x, y, x + w, y + h), ke::Rectf(0.0f, 0.0f, 1.0f, 1.0f), 0xFFFFFFFFu, nullptr);
}

// --- Safe area and theme. ---

bool UI::SetSafeArea(const Recti& rect)
{
  Rectf r{0.0f, 0.0f, 0.0f, 0.0f};
  if (rect[2] > rect[0] && rect[3] > rect[1])
    r = {static_cast<float>(rect[0]), static_cast<float>(rect[1]), static_cast<float>(rect[2]),
         static_cast<float>(rect[3])};
  if (r == mSafeArea) return false;
  mSafeArea = r;
  for (const auto& w : mWindowList.mWindows) w->InvalidateLayout();
  return true;
}

void UIThemeValues::SetCfg(const std::string& name, const AnyVar& value)
{
  if (!value.HasValue()) {
    KE_UI_SERVICES_LOG(Warn, "UI::SetCfg: no value for {}", name);
    return;
  }
  // Store marks the map only when the value changed; the late update applies it.
  mConfig.GetConfig().Store(name, value);
}

void UIThemeValues::ResetCfg()
{
  const Theme defaults;
  Theme::ToValueMap(defaults, mConfig);
  mUI.RefreshTheme();
}

bool UIThemeValues::ApplyThemeIfChanged()
{
  if (!mConfig.GetConfig().changed) return false;
  mUI.RefreshTheme();
  return true;
}

// --- Text helpers. ---

std::string UI::FormatVec2(Vec2f v)
{
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f, %f", static_cast<double>(v.x), static_cast<double>(v.y));
  return buf;
}

std::string UI::FormatRect(const Rectf& r) { return FormatVec2({r[0], r[1]}) + ", " + FormatVec2({r[2], r[3]}); }

int32_t FindLineContaining(std::string_view text, std::string_view needle)
{
  int32_t line = 1;
  for (size_t start = 0;; ++line) {
    const size_t end = text.find('\n', start);
    if (text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).find(needle) !=
        std::string_view::npos)
      return line;
    if (end == std::string_view::npos) return -1;
    start = end + 1;
  }
}

} // namespace ke::ui
