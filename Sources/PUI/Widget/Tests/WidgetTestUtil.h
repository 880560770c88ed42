// Shared by the widget tests: a window that counts the change hooks of its subtree.
#pragma once

#include "PUI/Widget/Widget.h"

#include <memory>

namespace ke::ui::test {

class CountingWindow : public Window
{
public:
  using Window::Window;
  void InvalidateLayout() override { ++layouts; }
  void InvalidatePaint() override { ++paints; }
  int layouts = 0;
  int paints = 0;
};

// A top-level window placed the way the manager places one: its own self reference.
inline std::shared_ptr<CountingWindow> MakeWindow()
{
  auto w = std::make_shared<CountingWindow>();
  w->mSelf = w;
  return w;
}

// Destroys a top-level window the way the manager deletes one.
inline void DestroyTop(Widget& w)
{
  if (w.mDestroyed) return;
  w.mDestroyed = true;
  w.OnDestroy();
}

} // namespace ke::ui::test
