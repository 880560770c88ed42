// The manager's side of the Inputbox's host: held keys and buttons, clearing the focus, the
// mouse capture of a scrub and the scrub cursor's start and end.
#include "UI.h"

#include "Core/UI/Input.h"

namespace ke::ui {

bool UIInputboxHost::IsKeyDown(uint32_t key) const { return mUI.InputFocus().mHeldKeys.count(key) != 0; }

bool UIInputboxHost::IsButtonDown(uint8_t button) const { return Input::Get().mUIButtonsDown.count(button) != 0; }

void UIInputboxHost::ClearFocus() { mUI.InputFocus().SetFocus(nullptr, nullptr); }

void UIInputboxHost::BeginMouseCapture(const Vec2f& position) { mUI.InputFocus().BeginRelativeMouse(position); }

void UIInputboxHost::EndMouseCapture() { mUI.InputFocus().EndRelativeMouse(); }

void UIInputboxHost::StartScrub(Inputbox*)
{
  // The box captured the pointer at its press; without that, the pointer as it is now.
  const auto& mouse = Input::Get().mUIMousePosF;
  const Vec2f at = mUI.InputFocus().mRelativeMouse ? mUI.InputFocus().mWrappedMousePos : Vec2f(mouse.x, mouse.y);
  mUI.Overlays().StartScrub(at);
}

void UIInputboxHost::EndScrub(Inputbox*) { mUI.Overlays().EndScrub(); }

InputboxScrubState& UIInputboxHost::Scrub()
{
  mScrub.touchInput = mUI.InputFocus().mTouchInput;
  return mScrub;
}

} // namespace ke::ui
