/*
 * Collects a frame's input events and keeps two states from them, one for the UI and one for the
 * game. BeginFrame clears the game's one-frame marks and moves injected events to the head of the
 * new list, HandleEvent appends the polled ones, NextEvent walks the list while updating the UI
 * state, and ProcessEvent applies one event to the game's keys, mouse, fingers and pads.
 * BeginFrame must therefore come before the frame's HandleEvent calls, and RewindEvents before a
 * walk. Separate maps remember the down event of each held key, button and finger, from which
 * ReleaseAll builds the matching up events.
 */
#include "Core/UI/Input.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/UI/PlatformEvents.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace ke {

// The marker is GameInputGate.h's: a second one here would be one that no game callback
// ever sets, and the gate would never close.
void SetGameCallbackMarker(uint32_t value) noexcept { gGameCallbackMarker.store(value, std::memory_order_relaxed); }
uint32_t GetGameCallbackMarker() noexcept { return gGameCallbackMarker.load(std::memory_order_relaxed); }

InputEvent::InputEvent(const Event& e, bool isSynthetic) : event(e), synthetic(isSynthetic ? 1 : 0)
{
  // The text is copied and the event pointed at the copy, so it stays readable whatever happens to
  // the sender's buffer. A null text becomes an empty string. This inner pointer is why the type
  // cannot be copied.
  if (event.type == ev::kTextInput || event.type == ev::kTextEditing) {
    if (event.text.text) text = event.text.text;
    event.text.text = text.c_str();
  }
}

const std::shared_ptr<Input>& Input::Shared()
{
  // Built on the first call; the language makes that initialisation thread-safe, though not the
  // later use of the object.
  static const std::shared_ptr<Input> input = std::make_shared<Input>();
  return input;
}

Input& Input::Get() { return *Shared(); }

bool Input::IsInputEventType(uint32_t t) noexcept
{
  // The tests rely on the numeric order of the event constants: a new type numbered inside one of
  // these ranges is accepted as input without further change.
  return (t >= ev::kKeyDown && t <= ev::kKeymapChanged) || (t >= ev::kMouseMotion && t <= ev::kMouseWheel) ||
         (t >= ev::kJoystickAxisMotion && t <= ev::kJoystickRemoved) ||
         (t >= ev::kGamepadAxisMotion && t <= ev::kGamepadRemapped) || (t >= ev::kFingerDown && t <= ev::kFingerCanceled);
}

bool Input::GateClosed() const noexcept { return IsGameInputGated(mAllowGameInput); }

// Remembers what is physically down for ReleaseAll. It runs for polled and injected events as they
// enter the frame's list, whether or not ProcessEvent later gets them, so it can differ from the
// game's held sets.
void Input::ApplyHeld(const Event& e)
{
  switch (e.type) {
  case ev::kKeyDown: mHeldKeyEvents[static_cast<int32_t>(e.key.scancode)] = e; break;
  case ev::kKeyUp: mHeldKeyEvents.erase(static_cast<int32_t>(e.key.scancode)); break;
  case ev::kMouseButtonDown: mHeldMouseButtonEvents[e.button.button] = e; break;
  case ev::kMouseButtonUp: mHeldMouseButtonEvents.erase(e.button.button); break;
  case ev::kMouseMotion:
    // Moves the stored down events along with the cursor, so a release made from them lands where
    // the cursor is now: pressed at (10, 10) and dragged to (50, 20), it releases at (50, 20).
    for (auto& [b, held] : mHeldMouseButtonEvents) {
      held.button.x = e.motion.x;
      held.button.y = e.motion.y;
    }
    break;
  case ev::kFingerDown: mHeldFingerEvents[e.tfinger.fingerID] = e; break;
  case ev::kFingerMotion:
    // Motion of a finger with no stored down event is ignored; storing it would make ReleaseAll
    // lift a finger that was not put down.
    if (auto it = mHeldFingerEvents.find(e.tfinger.fingerID); it != mHeldFingerEvents.end()) it->second = e;
    break;
  case ev::kFingerUp:
  case ev::kFingerCanceled: mHeldFingerEvents.erase(e.tfinger.fingerID); break;
  default: break;
  }
}

namespace {

// A trace line per keyboard, button, wheel and text event that reaches the frame: what
// arrived, never which key or what text (trace logs end up in log files).
void TraceInputEvent(const Event& e)
{
  switch (e.type) {
  case ev::kKeyDown:
  case ev::kKeyUp:
    KE_LOG_TRACE("Input event: key {}{}", e.type == ev::kKeyDown ? "down" : "up", e.key.repeat ? " (repeat)" : "");
    break;
  case ev::kTextInput:
  case ev::kTextEditing:
    KE_LOG_TRACE("Input event: text {} ({} bytes)", e.type == ev::kTextInput ? "input" : "editing",
                 e.text.text ? std::strlen(e.text.text) : 0);
    break;
  case ev::kMouseButtonDown:
  case ev::kMouseButtonUp:
    KE_LOG_TRACE("Input event: mouse button {} {} at ({}, {})", e.button.button,
                 e.type == ev::kMouseButtonDown ? "down" : "up", e.button.x, e.button.y);
    break;
  case ev::kMouseWheel: KE_LOG_TRACE("Input event: mouse wheel {}", e.wheel.integer_y); break;
  default: break;
  }
}

} // namespace

void Input::HandleEvent(const Event& event)
{
  if (!IsInputEventType(event.type)) return;
  TraceInputEvent(event);
  Event copy = event;
  // Gives readers of the list a text pointer they can use without a null test.
  if ((copy.type == ev::kTextInput || copy.type == ev::kTextEditing) && !copy.text.text) copy.text.text = "";
  // A cancelled touch is listed as a lifted finger, so the UI walk handles both in its finger-up
  // case.
  if (copy.type == ev::kFingerCanceled) copy.type = ev::kFingerUp;
  ApplyHeld(copy);
  mFrameEvents.push_back(std::make_unique<InputEvent>(copy));
}

// Clears just what lasts one frame. Held keys, buttons, fingers and pad axes carry over until an
// event changes them.
void Input::BeginFrame()
{
  for (auto& hand : mVRButtonsPressed) hand.fill(0);
  for (auto& hand : mVRButtonsReleased) hand.fill(0);
  for (auto& [id, pad] : mGamepads) {
    pad->mButtonsPressed.clear();
    pad->mButtonsReleased.clear();
    pad->mMappedPressed.clear();
    pad->mMappedReleased.clear();
  }
  mKeysPressed.clear();
  mKeysReleased.clear();
  mKeyCombos.clear();
  // Starts the frame with no difference between the two positions; motion events then move
  // mMousePos alone.
  mMousePosPrev = mMousePos;
  std::fill(mMouseButtonsPressed.begin(), mMouseButtonsPressed.end(), false);
  std::fill(mMouseButtonsReleased.begin(), mMouseButtonsReleased.end(), false);
  mMouseMotion = {0, 0};
  mGestureMove = {0, 0};
  mMouseWheel = 0;
  mGesturePinch = 0;
  mGestureRotate = 0;
  mFingersDownThisFrame.clear();
  mFingersUpThisFrame.clear();
  // Destroys the events, so pointers handed out by NextEvent end here. The cursor is left as it
  // was, and RewindEvents has to reset it before the new list is walked.
  mFrameEvents.clear();
  mVREvents.clear();
  for (auto& injected : mInjectedEvents) {
    // Held tracking for an injected event happens now, when it joins a frame, not when it was
    // queued.
    ApplyHeld(injected->event);
    mFrameEvents.push_back(std::move(injected));
  }
  mInjectedEvents.clear();
  mInjectOverflowReported = false;
}

InputEvent* Input::NextEvent()
{
  if (mEventCursor >= mFrameEvents.size()) return nullptr;
  // The list keeps ownership. Events appended during the walk do not move this one, since the
  // vector holds pointers.
  InputEvent* ie = mFrameEvents[mEventCursor++].get();
  // Injected input is the game's: it moves no UI state.
  if (ie->synthetic) return ie;
  const Event& e = ie->event;
  bool moved = false;
  switch (e.type) {
  case ev::kKeyDown:
    mUIKeysPressed.insert(e.key.key);
    // Auto-repeat has no effect on the sets, as the key is already in them.
    mUIKeysDown.insert(e.key.key);
    break;
  case ev::kKeyUp:
    mUIKeysReleased.insert(e.key.key);
    mUIKeysDown.erase(e.key.key);
    break;
  case ev::kMouseMotion:
    mUIMousePos = {static_cast<int>(e.motion.x), static_cast<int>(e.motion.y)};
    moved = true;
    break;
  case ev::kMouseButtonDown:
    mUIButtonsDown.insert(e.button.button);
    mUIButtonsPressed.insert(e.button.button);
    mUIMousePos = {static_cast<int>(e.button.x), static_cast<int>(e.button.y)};
    moved = true;
    break;
  case ev::kMouseButtonUp:
    mUIButtonsDown.erase(e.button.button);
    mUIButtonsReleased.insert(e.button.button);
    mUIMousePos = {static_cast<int>(e.button.x), static_cast<int>(e.button.y)};
    moved = true;
    break;
  case ev::kFingerDown:
  case ev::kFingerUp:
  case ev::kFingerMotion:
    // A finger acts as the left mouse button.
    if (e.type == ev::kFingerDown) {
      mUIButtonsDown.insert(1);
      mUIButtonsPressed.insert(1);
    } else if (e.type == ev::kFingerUp) {
      mUIButtonsDown.erase(1);
      mUIButtonsReleased.insert(1);
    }
    // Touch positions are fractions of the window, so x = 0.5 in a window 1280 wide becomes pixel
    // 640.
    mUIMousePos = {static_cast<int>(static_cast<float>(mWindowSize.x) * e.tfinger.x),
                   static_cast<int>(static_cast<float>(mWindowSize.y) * e.tfinger.y)};
    moved = true;
    break;
  default: break;
  }
  if (moved) mUIMousePosF = {static_cast<float>(mUIMousePos.x), static_cast<float>(mUIMousePos.y)};
  return ie;
}

// Drops the UI's pressed and released marks but keeps what is down. The next walk builds the marks
// again from the same list, so a frame can be walked more than once.
void Input::RewindEvents()
{
  mUIKeysPressed.clear();
  mUIKeysReleased.clear();
  mUIButtonsPressed.clear();
  mUIButtonsReleased.clear();
  mEventCursor = 0;
}

void Input::GrowButtons(uint8_t button)
{
  // Button n needs n + 1 slots. The three vectors always grow together here, so the size of one
  // speaks for all.
  const size_t n = static_cast<size_t>(button) + 1;
  if (mMouseButtonsHeld.size() >= n) return;
  mMouseButtonsPressed.resize(n, false);
  mMouseButtonsHeld.resize(n, false);
  mMouseButtonsReleased.resize(n, false);
}

Gamepad* Input::ActivePad(int64_t id)
{
  auto it = mGamepads.find(id);
  if (it == mGamepads.end()) return nullptr;
  // Looking a pad up also makes it the active one, even if the caller then drops the event for an
  // axis or hat out of range. An unknown id leaves the active pad unchanged.
  mActiveGamepad = id;
  return it->second.get();
}

void Input::OpenDevice(int64_t id)
{
  // A repeated added event for a known id must not replace its pad, which would lose the held
  // buttons.
  if (mGamepads.count(id)) return;
  auto pad = std::make_shared<Gamepad>(id);
  if (!pad->Open()) KE_LOG_WARN("Input::OpenDevice: cannot open joystick {} ({})", id, platform::GetError());
  pad->RefreshMapping();
  // The pad is stored even when opening failed, so later events for the id still find an entry.
  mGamepads.emplace(id, std::move(pad));
}

// The shared pointer keeps the object alive for the caller after the device is removed; by then
// Close has cleared its SDL handles, and queries must cope with that.
std::shared_ptr<Gamepad> Input::FindGamepad(int64_t id) const
{
  auto it = mGamepads.find(id);
  return it == mGamepads.end() ? nullptr : it->second;
}

void Input::CloseGamepads()
{
  // Closed explicitly, because a shared pointer held elsewhere would keep the destructor from
  // running.
  for (auto& [id, pad] : mGamepads) pad->Close();
  mGamepads.clear();
  mActiveGamepad = -1;
}

void Input::UpdateGesture()
{
  // Needs at least two held fingers, which ProcessEvent checks. The map is ordered by finger id,
  // so both points keep their roles between calls; swapping them would turn the angle by half a
  // circle.
  auto a = mFingersHeld.begin();
  auto b = std::next(a);
  const TVector2<float> p1{a->second.x, a->second.y}, p2{b->second.x, b->second.y};
  const TVector2<float> center{(p1.x + p2.x) * 0.5f, (p1.y + p2.y) * 0.5f};
  const float dx = p2.x - p1.x, dy = p2.y - p1.y;
  const float distance = std::sqrt(dx * dx + dy * dy);
  const float angle = std::atan2(dy, dx);
  // The first call after a finger goes down or up just sets the reference values. Later ones add
  // the change: a distance going from 0.20 to 0.25 adds 0.05 to the pinch.
  if (mGestureActive) {
    mGesturePinch += distance - mGestureLastDistance;
    mGestureRotate += angle - mGestureLastAngle;
    mGestureMove.x += center.x - mGestureLastCenter.x;
    mGestureMove.y += center.y - mGestureLastCenter.y;
  }
  mGestureLastCenter = center;
  mGestureLastDistance = distance;
  mGestureLastAngle = angle;
  mGestureActive = true;
}

void Input::ProcessEvent(const Event& e)
{
  switch (e.type) {
  case ev::kKeyDown: {
    const uint16_t code = static_cast<uint16_t>(e.key.scancode);
    if (code >= kMouseCodeBase) RecordKeyCombo(code, mKeysHeld);
    // Filters auto-repeat: a key counts as pressed in the frame of its first down event, not again
    // while it stays held.
    if (!mKeysHeld.count(code)) {
      mKeysPressed.insert(code);
      mKeysHeld.insert(code);
    }
    break;
  }
  case ev::kKeyUp: {
    const uint16_t code = static_cast<uint16_t>(e.key.scancode);
    // Recorded without asking whether the key was held, so a release is seen even if the press
    // went elsewhere.
    mKeysReleased.insert(code);
    mKeysHeld.erase(code);
    break;
  }
  case ev::kMouseMotion:
    mMousePos = {e.motion.x, e.motion.y};
    // Adds up, since one frame can bring several motion events.
    mMouseMotion.x += e.motion.xrel;
    mMouseMotion.y += e.motion.yrel;
    break;
  case ev::kMouseButtonDown: {
    // Must come before the indexing below, as the vectors start empty.
    GrowButtons(e.button.button);
    mMouseButtonsPressed[e.button.button] = true;
    mMouseButtonsHeld[e.button.button] = true;
    // Setting both positions makes the press a fresh starting point: a jump of the cursor to the
    // press position does not show as movement between the two.
    mMousePos = mMousePosPrev = {e.button.x, e.button.y};
    const uint16_t code = static_cast<uint16_t>(kMouseCodeBase + e.button.button);
    // Called before the button joins mKeysHeld, so the set passed holds what was down beforehand.
    // The left button, number 1, has code 513.
    RecordKeyCombo(code, mKeysHeld);
    if (!mKeysHeld.count(code)) {
      mKeysPressed.insert(code);
      mKeysHeld.insert(code);
    }
    break;
  }
  case ev::kMouseButtonUp: {
    GrowButtons(e.button.button);
    mMouseButtonsReleased[e.button.button] = true;
    mMouseButtonsHeld[e.button.button] = false;
    mMousePos = {e.button.x, e.button.y};
    const uint16_t code = static_cast<uint16_t>(kMouseCodeBase + e.button.button);
    mKeysReleased.insert(code);
    mKeysHeld.erase(code);
    break;
  }
  case ev::kMouseWheel: mMouseWheel += e.wheel.integer_y; break;
  case ev::kJoystickAdded: OpenDevice(e.jdevice.which); break;
  case ev::kJoystickRemoved:
    if (auto it = mGamepads.find(e.jdevice.which); it != mGamepads.end()) {
      // Closes the device now even if someone still shares the pad.
      it->second->Close();
      mGamepads.erase(it);
    }
    break;
  case ev::kJoystickAxisMotion:
    if (Gamepad* p = ActivePad(e.jaxis.which); p && e.jaxis.axis < Gamepad::kRawAxes)
      p->mAxes[e.jaxis.axis] = Gamepad::RawAxisValue(e.jaxis.value);
    break;
  case ev::kJoystickBallMotion: ActivePad(e.jball.which); break;
  case ev::kJoystickHatMotion:
    if (Gamepad* p = ActivePad(e.jhat.which); p && e.jhat.hat < Gamepad::kHats) p->mHats[e.jhat.hat] = e.jhat.value;
    break;
  case ev::kJoystickButtonDown:
    // A button already held, for instance one found by RefreshMapping in the mapped case below,
    // makes no second press.
    if (Gamepad* p = ActivePad(e.jbutton.which); p && !p->mButtonsHeld.count(e.jbutton.button)) {
      p->mButtonsPressed.insert(e.jbutton.button);
      p->mButtonsHeld.insert(e.jbutton.button);
    }
    break;
  case ev::kJoystickButtonUp:
    if (Gamepad* p = ActivePad(e.jbutton.which)) {
      p->mButtonsReleased.insert(e.jbutton.button);
      p->mButtonsHeld.erase(e.jbutton.button);
    }
    break;
  case ev::kGamepadAxisMotion:
    if (Gamepad* p = ActivePad(e.gaxis.which); p && e.gaxis.axis < Gamepad::kMappedAxes)
      p->mMappedAxes[e.gaxis.axis] = Gamepad::MappedAxisValue(e.gaxis.axis, e.gaxis.value);
    break;
  case ev::kGamepadButtonDown:
    if (Gamepad* p = ActivePad(e.gbutton.which); p && !p->mMappedHeld.count(e.gbutton.button)) {
      p->mMappedPressed.insert(e.gbutton.button);
      p->mMappedHeld.insert(e.gbutton.button);
    }
    break;
  case ev::kGamepadButtonUp:
    if (Gamepad* p = ActivePad(e.gbutton.which)) {
      p->mMappedReleased.insert(e.gbutton.button);
      p->mMappedHeld.erase(e.gbutton.button);
    }
    break;
  case ev::kGamepadAdded:
  case ev::kGamepadRemapped:
    // Works on pads that a joystick-added event has already opened; for other ids nothing happens.
    if (auto it = mGamepads.find(e.gdevice.which); it != mGamepads.end()) it->second->RefreshMapping();
    break;
  case ev::kFingerDown: {
    const int64_t id = static_cast<int64_t>(e.tfinger.fingerID);
    mFingersDownThisFrame[id] = mFingersHeld[id] = {true, e.tfinger.x, e.tfinger.y};
    // The count rises just for a finger not yet in the set, so a repeated down event does not
    // count twice.
    if (mFingersDown.insert(id).second) ++mFingerCount;
    // The set of fingers changed, so the old centre, distance and angle no longer serve as
    // reference.
    mGestureActive = false;
    break;
  }
  case ev::kFingerMotion: {
    const int64_t id = static_cast<int64_t>(e.tfinger.fingerID);
    mFingersHeld[id] = {true, e.tfinger.x, e.tfinger.y};
    // Exactly two fingers make a gesture; a third one suspends it, and the reference is taken
    // afresh afterwards.
    if (mFingersHeld.size() == 2)
      UpdateGesture();
    else
      mGestureActive = false;
    break;
  }
  case ev::kFingerUp:
  case ev::kFingerCanceled: {
    const int64_t id = static_cast<int64_t>(e.tfinger.fingerID);
    mFingersUpThisFrame[id] = {false, e.tfinger.x, e.tfinger.y};
    mFingersHeld.erase(id);
    // Lowers the count just when the finger was known, which keeps it in step with the set and
    // above -1.
    if (mFingersDown.erase(id) && mFingerCount > 0) --mFingerCount;
    mGestureActive = false;
    break;
  }
  default: break;
  }
}

// Appends an up event for everything held to the current frame's list. The game's state does not
// change here but when those events reach ProcessEvent. They are not marked synthetic, so the UI
// walk sees them too.
void Input::ReleaseAll()
{
  mUIKeysHeld.clear();
  std::vector<Event> releases;
  for (const auto& [code, held] : mHeldKeyEvents) {
    Event e = held;
    e.type = ev::kKeyUp;
    e.key.mod = 0;
    e.key.down = false;
    e.key.repeat = false;
    releases.push_back(e);
  }
  for (const auto& [b, held] : mHeldMouseButtonEvents) {
    Event e = held;
    e.type = ev::kMouseButtonUp;
    e.button.down = false;
    releases.push_back(e);
  }
  for (const auto& [id, held] : mHeldFingerEvents) {
    Event e = held;
    e.type = ev::kFingerUp;
    e.tfinger.dx = e.tfinger.dy = 0;
    e.tfinger.pressure = 0;
    releases.push_back(e);
  }
  // The new events go straight into the list without passing ApplyHeld, so the maps are emptied by
  // hand; otherwise the next call would release everything again.
  mHeldKeyEvents.clear();
  mHeldMouseButtonEvents.clear();
  mHeldFingerEvents.clear();
  for (const Event& e : releases) mFrameEvents.push_back(std::make_unique<InputEvent>(e));
}

void Input::InjectEvent(const Event& event)
{
  if (!IsInputEventType(event.type)) return;
  if (mInjectedEvents.size() >= kMaxInjectedEvents) {
    // Warns at the first dropped event; the flag holds back further warnings until BeginFrame
    // resets it.
    if (!mInjectOverflowReported)
      KE_LOG_WARN("Input::InjectEvent: more than {} injected events this frame, dropping the rest", kMaxInjectedEvents);
    mInjectOverflowReported = true;
    return;
  }
  mInjectedEvents.push_back(std::make_unique<InputEvent>(event, true));
}

// Drops the queue and then fills it with up events for whatever the game still sees as held, so
// nothing stays stuck down. They take effect after the next BeginFrame, once passed to
// ProcessEvent.
void Input::ClearInjected()
{
  mInjectedEvents.clear();
  mUIKeysHeld.clear();
  for (uint16_t code : mKeysHeld) {
    Event e = MakeEvent(ev::kKeyUp);
    e.key.scancode = code;
    // mKeysHeld also contains mouse buttons as codes from 512 up; these have no key value and get
    // 0.
    e.key.key = code < kMouseCodeBase ? platform::GetKeyFromScancode(code) : 0;
    InjectEvent(e);
  }
  for (size_t b = 0; b < mMouseButtonsHeld.size(); ++b) {
    if (!mMouseButtonsHeld[b]) continue;
    Event e = MakeEvent(ev::kMouseButtonUp);
    e.button.button = static_cast<uint8_t>(b);
    e.button.x = mMousePos.x;
    e.button.y = mMousePos.y;
    InjectEvent(e);
  }
  for (int64_t id : mFingersDown) {
    Event e = MakeEvent(ev::kFingerUp);
    e.tfinger.fingerID = static_cast<uint64_t>(id);
    if (auto it = mFingersHeld.find(id); it != mFingersHeld.end()) {
      e.tfinger.x = it->second.x;
      e.tfinger.y = it->second.y;
    }
    InjectEvent(e);
  }
}

void Input::SetWindowSize(int w, int h)
{
  mWindowSize = {w, h};
  // A zero size, as before a window exists, gives a factor of 0 instead of a division by zero.
  mWindowSizeInv = {w ? 1.0f / static_cast<float>(w) : 0.0f, h ? 1.0f / static_cast<float>(h) : 0.0f};
  // A new window size resets the viewport to the whole window, so a smaller one has to be set
  // again after this call.
  mViewportOrigin = {0, 0};
  mViewportSize = {w, h};
  mViewportScale = mWindowSizeInv;
}

void Input::SetViewportRect(int x0, int y0, int x1, int y1)
{
  // An empty or reversed rectangle means the whole window. For corners (100, 50) and (900, 650)
  // the origin is (100, 50) and the size 800 by 600.
  if (x1 > x0 && y1 > y0) {
    mViewportOrigin = {x0, y0};
    mViewportSize = {x1 - x0, y1 - y0};
  } else {
    mViewportOrigin = {0, 0};
    mViewportSize = mWindowSize;
  }
  mViewportScale = {mViewportSize.x ? 1.0f / static_cast<float>(mViewportSize.x) : 0.0f,
                    mViewportSize.y ? 1.0f / static_cast<float>(mViewportSize.y) : 0.0f};
}

TVector2<float> Input::ToViewportPos() const
{
  // Gives 0..1 inside the viewport and values beyond that outside it. With the origin at (100, 50)
  // and a size of 800 by 600, the mouse at (500, 350) gives (0.5, 0.5).
  return {(mMousePos.x - static_cast<float>(mViewportOrigin.x)) * mViewportScale.x,
          (mMousePos.y - static_cast<float>(mViewportOrigin.y)) * mViewportScale.y};
}

TVector2<float> Input::ToViewportPosPrev() const
{
  // Uses the same origin and scale as ToViewportPos, so subtracting the two results gives the
  // movement as a fraction of the viewport.
  return {(mMousePosPrev.x - static_cast<float>(mViewportOrigin.x)) * mViewportScale.x,
          (mMousePosPrev.y - static_cast<float>(mViewportOrigin.y)) * mViewportScale.y};
}

void Input::SetRelativeMouseMode(bool on)
{
  KE_LOG_INFO("Setting relative mouse mode: {}", on);
  bool applied = false;
  const bool ran = RunOnMainThread([&] { applied = platform::ApplyRelativeMouseMode(on); });
  // The flag follows just a change that both ran and succeeded, so GetRelativeMouseMode reports
  // the last mode applied, not the last one asked for.
  if (ran && applied)
    mRelativeMouseMode = on;
  else
    KE_LOG_WARN("Could not apply relative mouse mode on the platform owner");
}

void Input::WarpMouse(const TVector2<float>& pos)
{
  if (RunOnMainThread([&] { platform::WarpMouseInFocusedWindow(pos.x, pos.y); })) {
    // Stored at once, so queries see the new position before a motion event arrives; if the call
    // did not run, the old position stays.
    mMousePos = pos;
    mUIMousePosF = pos;
  }
}

bool Input::GetEmulateMouseWithTouch()
{
  const auto h = platform::GetHint("SDL_TOUCH_MOUSE_EVENTS");
  // An unset hint counts as on; just "0" turns it off.
  return !h || *h != "0";
}
void Input::SetEmulateMouseWithTouch(bool emulate) { platform::SetHint("SDL_TOUCH_MOUSE_EVENTS", emulate ? "1" : "0"); }
bool Input::GetEmulateTouchWithMouse()
{
  const auto h = platform::GetHint("SDL_MOUSE_TOUCH_EVENTS");
  // Here an unset hint counts as off, the reverse of the touch-to-mouse case.
  return h && *h != "0";
}
void Input::SetEmulateTouchWithMouse(bool emulate) { platform::SetHint("SDL_MOUSE_TOUCH_EVENTS", emulate ? "1" : "0"); }

bool Input::MouseButtonDown(uint16_t b) const
{
  // The vectors reach as far as the highest button seen so far, so the size test answers false for
  // a button that has not been used yet.
  return !GateClosed() && b < mMouseButtonsPressed.size() && mMouseButtonsPressed[b];
}
bool Input::MouseButton(uint16_t b) const { return !GateClosed() && b < mMouseButtonsHeld.size() && mMouseButtonsHeld[b]; }
bool Input::MouseButtonUp(uint16_t b) const
{
  return !GateClosed() && b < mMouseButtonsReleased.size() && mMouseButtonsReleased[b];
}
// The sum of this frame's wheel steps, so opposite turns within a frame cancel out.
int Input::MouseWheel() const { return GateClosed() ? 0 : mMouseWheel; }
TVector2<float> Input::MouseMove() const { return GateClosed() ? TVector2<float>{0, 0} : mMouseMotion; }

} // namespace ke
