/*
 * Holds the single host pointer that GetUIHost answers from, with a default host built on first
 * use behind it. The pointer owns nothing. Destroying the installed host clears it, while
 * destroying a replaced host leaves the newer one in place.
 */
#include "UIHost.h"

#include "Core/Script/AnyVar.h"
#include "Widget.h"

namespace ke::ui {

namespace {

UIHost* gInstalledHost = nullptr;

DefaultUIHost& ProcessDefaultHost()
{
  static DefaultUIHost host;
  return host;
}

} // namespace

UIHost::~UIHost() { RemoveUIHost(this); }

void UIHost::DeleteWidget(Widget* widget)
{
  if (widget && widget->mParent) widget->mParent->RemoveChild(widget);
}

void UIHost::HideWindow(Window* window)
{
  if (window) window->SetVisible(false);
}

DefaultUIHost::DefaultUIHost() = default;
DefaultUIHost::~DefaultUIHost() = default;

UIHost& GetUIHost() { return gInstalledHost ? *gInstalledHost : ProcessDefaultHost(); }

void InstallUIHost(UIHost* host) { gInstalledHost = host; }

void RemoveUIHost(const UIHost* host)
{
  if (host && gInstalledHost == host) gInstalledHost = nullptr;
}

} // namespace ke::ui
