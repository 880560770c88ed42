// The manager's side of the Inputbox's host seam: held keys and buttons, clearing the focus,
// the mouse capture of a scrub, the scrub cursor's start and end and the frame thread's
// queue of clipboard answers.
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
  h.startScrub = [](Inputbox*) {
    if (!g_UI) return;
    // The box captured the pointer at its press; without that, the pointer as it is now.
    const auto& mouse = Input::Get().mUIMousePosF;
    const Vec2f at = g_UI->mRelativeMouse ? g_UI->mWrappedMousePos : Vec2f(mouse.x, mouse.y);
    g_UI->StartScrub(at);
  };
  h.endScrub = [](Inputbox*) {
    if (g_UI) g_UI->EndScrub();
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
  h.startScrub = nullptr;
  h.endScrub = nullptr;
}

} // namespace ke::ui
