// The manager's side of the Inputbox's host seam: held keys and buttons, clearing the focus,
// the mouse capture of a scrub and the frame thread's queue of clipboard answers. The
// scrub overlay's hand-off (startScrub / endScrub) stays empty until the overlay exists.
#include "UI.h"

#include "Core/UI/Input.h"

namespace ke::ui {

void UI::InstallInputboxHost()
{
  InputboxHost& h = GetInputboxHost();
  h.isKeyDown = [](uint32_t key) { return g_UI && g_UI->mHeldKeys.count(key) != 0; };
  h.isButtonDown = [](uint8_t button) { return Input::Get().mUIButtonsDown.count(button) != 0; };
  h.clearFocus = [] {
    if (g_UI) g_UI->SetFocus(nullptr, nullptr);
  };
  h.beginMouseCapture = [](const Vec2f& position) {
    if (g_UI) g_UI->BeginRelativeMouse(position);
  };
  h.endMouseCapture = [] {
    if (g_UI) g_UI->EndRelativeMouse();
  };
}

void UI::RemoveInputboxHost()
{
  InputboxHost& h = GetInputboxHost();
  h.isKeyDown = nullptr;
  h.isButtonDown = nullptr;
  h.clearFocus = nullptr;
  h.beginMouseCapture = nullptr;
  h.endMouseCapture = nullptr;
}

} // namespace ke::ui
