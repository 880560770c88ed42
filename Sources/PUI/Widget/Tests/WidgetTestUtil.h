// Shared by the widget tests: a window that counts the change hooks of its subtree.
#pragma once

#include "Core/Math/MathTypeRegistration.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"

#include <memory>
#include <mutex>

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

// Fills the type registry once per process, with the UI registrations installed.
inline void RegisterTypesOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    RegisterUITypes();
    KETypeRegisterAll();
  });
}

} // namespace ke::ui::test
