// The routing of input events between the UI and the game: a script's injected events
// and the look mode go to the game; otherwise the UI sees the event first, and a press or
// touch stays with whoever took its start.
#include "ClientInputRouter.h"

#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Widget.h"

namespace ke::studio {

namespace {

bool IsKeyEvent(uint32_t type) { return type == ev::kKeyDown || type == ev::kKeyUp || type == ev::kTextInput; }
bool IsFingerEvent(uint32_t type)
{
  return type == ev::kFingerDown || type == ev::kFingerUp || type == ev::kFingerMotion;
}

} // namespace

void InputRouter::Route(ui::UI* ui, const std::function<bool(const Event&)>& shortcut)
{
  Input& input = Input::Get();
  if (ui) {
    const ui::UI::Recti panel = ui->GetViewPanelRect();
    input.SetViewportRect(panel[0], panel[1], panel[2], panel[3]);
  }
  input.RewindEvents();
  // Relative mouse mode counts as the game's look mode unless the UI's own mRelativeMouse is set.
  const bool look = input.GetRelativeMouseMode() && !(ui && ui->InputFocus().mRelativeMouse);
  if (look && !mGameLook && ui) {
    ui->InputFocus().SetFocus(nullptr, nullptr);
    ui->InputFocus().SetInputCaptured(false);
    ui->Overlays().HideTooltip();
  }
  mGameLook = look;

  while (InputEvent* ie = input.NextEvent()) {
    const Event& e = ie->event;
    const uint32_t type = e.type;
    // A script's injected events are the game's alone.
    if (ie->synthetic) {
      ie->gameFocused = 1;
      PassEventToGame(e, true);
      continue;
    }
    // The shortcut sees each event that a script did not inject. One it handled still goes on to
    // the code below, where it loses only the default path to the game.
    const bool isShortcut = shortcut(e);
    TouchRecord* touch = nullptr;
    if (type == ev::kFingerUp || type == ev::kFingerMotion) {
      auto it = mTouches.find(e.tfinger.fingerID);
      if (it != mTouches.end()) touch = &it->second;
    }
    const bool key = IsKeyEvent(type);
    const bool keyToUI = key && ui && ui->InputFocus().IsTextInputFocused();
    if (key && !keyToUI) input.TrackUIKey(*ie);
    const bool finger = IsFingerEvent(type);
    // Look mode skips the UI for all but touches and typing into a focused text field. The press
    // is dropped so that an old verdict does not decide a later event.
    if (look && !finger && !keyToUI) {
      ie->gameFocused = 1;
      mPressActive = false;
      PassEventToGame(e, true);
      continue;
    }
    bool hoveredIsPanel = false;
    if (ui) hoveredIsPanel = ui->IsViewPanelVisible() ? ui->InputFocus().GetHovered() == ui->GetViewPanel() : !ui->InputFocus().GetHovered();
    const bool panelFocused = ui && ui->IsViewPanelFocused();
    const bool keyToGame = key && !keyToUI && (hoveredIsPanel || panelFocused);
    if (keyToGame && ui && ui->InputFocus().mInputCaptured) ui->InputFocus().SetInputCaptured(false);
    // A touch whose start the UI did not take is not shown to it later, so a finger sliding from
    // the view onto a widget does not operate it.
    const bool untakenTouch = touch && !touch->uiTook;
    const bool uiTook = (!untakenTouch && ui) ? ui->Update(*ie) : false;
    const bool panelHovered = ui && ui->IsViewPanelHovered();
    // The focus as the UI left it: the press that focuses the panel is the panel's first
    // click into the view, and the focus from before it would keep that click from the game.
    const bool focusedNow = ui && ui->IsViewPanelFocused();
    const bool overPanel =
      (focusedNow && panelHovered) || (type == ev::kMouseWheel && panelHovered) || keyToGame;
    if (!touch && ui) {
      if (uiTook && !key) ui->InputFocus().SetInputCaptured(true);
      else if (!uiTook && ui->InputFocus().mInputCaptured) ui->InputFocus().SetInputCaptured(false);
    }
    const bool captured = ui && ui->InputFocus().mInputCaptured;
    // What the UI took can still reach the game over the focused view panel: a click that focuses
    // the panel may have uiTook set, yet overPanel lets it through.
    bool toGame = (!isShortcut && !uiTook && !captured) ? true : overPanel;
    if (type == ev::kMouseButtonDown) {
      // The first button down decides for the whole press: with left held in the game, right
      // pressed over a window goes to the game too.
      if (!mPressActive) {
        mPressActive = true;
        mPressToGame = toGame;
      } else {
        toGame = mPressToGame;
      }
    } else if (type == ev::kMouseButtonUp) {
      if (mPressActive) toGame = mPressToGame;
      // The press ends with its last button; until then motion and wheel follow its verdict.
      if (input.mUIButtonsDown.empty()) mPressActive = false;
    } else if (mPressActive && !finger) {
      toGame = mPressToGame;
    } else if (type == ev::kMouseMotion || type == ev::kMouseWheel) {
      toGame = hoveredIsPanel;
    }
    if (finger) {
      // The record is read before the finger's release erases it, since touch points into the map
      // and dangles afterwards.
      if (touch) toGame = touch->toGame;
      if (type == ev::kFingerDown)
        mTouches[e.tfinger.fingerID] = TouchRecord{1, static_cast<uint8_t>(toGame), static_cast<uint8_t>(uiTook)};
      else if (type == ev::kFingerUp)
        mTouches.erase(e.tfinger.fingerID);
    }
    ie->gameFocused = toGame ? 1 : 0;
    PassEventToGame(e, toGame);
  }
}

// A release reaches the game whenever the game got the matching press, even if not allowed, so no
// key stays down there: W pressed in the view and released after a text field took the focus still
// passes. A refused press is not recorded.
void InputRouter::PassEventToGame(const Event& e, bool allowed)
{
  bool release = false;
  switch (e.type) {
  case ev::kKeyDown:
    if (allowed) mGameKeys.insert(e.key.scancode);
    break;
  case ev::kKeyUp: release = mGameKeys.erase(e.key.scancode) != 0; break;
  case ev::kMouseButtonDown:
    if (allowed) mGameButtons.insert(e.button.button);
    break;
  case ev::kMouseButtonUp: release = mGameButtons.erase(e.button.button) != 0; break;
  case ev::kFingerDown:
    if (allowed) mGameFingers.insert(e.tfinger.fingerID);
    break;
  case ev::kFingerUp: release = mGameFingers.erase(e.tfinger.fingerID) != 0; break;
  default: break;
  }
  // Joystick events pass whatever the verdict; the range test relies on the order of the event
  // values.
  const bool joystick = e.type >= ev::kJoystickAxisMotion && e.type <= ev::kJoystickRemoved;
  if (allowed || release || joystick) Input::Get().ProcessEvent(e);
}

} // namespace ke::studio
