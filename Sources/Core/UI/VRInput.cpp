// VR controller, headset and eye-gaze input of ke::Input: the per-frame state compared
// with the previous one becomes VR events and per-hand button flags; the right index
// trigger doubles as the left mouse button.
#include "Core/Log/Log.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"

namespace ke {

namespace {

// A mismatch is only logged; the caller still builds and returns its event with the type it was
// given.
void CheckType(uint32_t type, uint32_t a, uint32_t b)
{
  if (type != a && type != b) KE_LOG_ERROR("unexpected vr controller event type={}", type);
}

// Each value is one bit, usable both as a mask on the controller's button word and as input to
// VRButtonSlot. Buttons that change in the same update queue their events in this order.
constexpr uint32_t kButtonOrder[] = {1, 2, 4, 8, 16, 32, 64}; // A, B, Menu, Thumb, Shoulder, Trigger, Grip

} // namespace

VRControllerEvent VRControllerEvent::WithButton(uint32_t side, uint32_t type, uint32_t button)
{
  // Types up to Removed skip the check, which lets UpdateVR announce Added and Removed through
  // this builder with button 0.
  if (type > Removed) CheckType(type, ButtonDown, ButtonUp);
  VRControllerEvent e;
  e.side = side;
  e.type = type;
  e.button = button;
  // The payload tag records which of button, pose, vector or value was filled in; each builder
  // sets its own.
  e.payload = kButton;
  return e;
}

VRControllerEvent VRControllerEvent::WithPose(uint32_t side, uint32_t type, const VRPoseBlock& pose)
{
  CheckType(type, ControllerPose, PointerPose);
  VRControllerEvent e;
  e.side = side;
  e.type = type;
  e.pose = pose;
  e.payload = kPose;
  return e;
}

VRControllerEvent VRControllerEvent::WithVector(uint32_t side, uint32_t type, const std::array<float, 2>& v)
{
  CheckType(type, ThumbstickAxis, Trackpad);
  VRControllerEvent e;
  e.side = side;
  e.type = type;
  e.vector = v;
  e.payload = kVector;
  return e;
}

VRControllerEvent VRControllerEvent::WithValue(uint32_t side, uint32_t type, float value)
{
  CheckType(type, IndexTrigger, Grip);
  VRControllerEvent e;
  e.side = side;
  e.type = type;
  e.value = value;
  e.payload = kValue;
  return e;
}

// Turns a single-bit button value into an index from 0 to 6, so 16 gives 4. Other values give 0,
// which keeps the result within that range.
int Input::VRButtonSlot(uint32_t button) noexcept
{
  switch (button) {
  case 1: return 0;
  case 2: return 1;
  case 4: return 2;
  case 8: return 3;
  case 16: return 4;
  case 32: return 5;
  case 64: return 6;
  default: return 0;
  }
}

bool Input::VRButtonDown(uint64_t hand, uint32_t button) const
{
  // The hand test comes first so that the arrays are never indexed past the second hand. The
  // parameter is unsigned, so a negative number converted to it turns huge and is refused too.
  return hand < 2 && mVRButtonsPressed[hand][VRButtonSlot(button)];
}
bool Input::VRButton(uint64_t hand, uint32_t button) const
{
  return hand < 2 && mVRButtonsHeld[hand][VRButtonSlot(button)];
}
bool Input::VRButtonUp(uint64_t hand, uint32_t button) const
{
  return hand < 2 && mVRButtonsReleased[hand][VRButtonSlot(button)];
}

void Input::QueueVR(VREvent e) { mVREvents.push_back(std::move(e)); }

// Compares the new state with the stored one, queues the differences, then stores the new state.
// Connection changes are queued first, poses and analogue values follow while the controller is
// valid, and button edges come last.
void Input::UpdateVR(uint32_t hand, const VRControllerState& s)
{
  if (hand > 1) return;
  const uint32_t t = static_cast<uint32_t>(platform::GetTicks());
  VRControllerState& old = mVRControllers[hand];
  auto queue = [&](const VRControllerEvent& c) {
    VREvent e;
    e.kind = VREvent::Controller;
    e.timestamp = t;
    e.controller = c;
    QueueVR(std::move(e));
  };
  const uint32_t side = hand;
  if (s.valid != old.valid)
    queue(VRControllerEvent::WithButton(side, s.valid ? VRControllerEvent::Added : VRControllerEvent::Removed, 0));
  if (s.valid) {
    queue(VRControllerEvent::WithPose(side, VRControllerEvent::ControllerPose, s.controllerPose));
    queue(VRControllerEvent::WithPose(side, VRControllerEvent::PointerPose, s.pointerPose));
    if (s.indexTrigger > 0.01f) queue(VRControllerEvent::WithValue(side, VRControllerEvent::IndexTrigger, s.indexTrigger));
    if (s.handTrigger > 0.01f) queue(VRControllerEvent::WithValue(side, VRControllerEvent::Grip, s.handTrigger));
    const auto& st = s.thumbstick;
    // The squared length is compared, so the dead zone is a deflection of 0.1. A stick at (0.06,
    // 0.09) gives 0.0117 and is reported although neither axis reaches 0.1 alone.
    if (st[0] * st[0] + st[1] * st[1] > 0.01f) queue(VRControllerEvent::WithVector(side, VRControllerEvent::ThumbstickAxis, st));
    const auto& tp = s.trackpad;
    if (tp[0] * tp[0] + tp[1] * tp[1] > 0.01f) queue(VRControllerEvent::WithVector(side, VRControllerEvent::Trackpad, tp));
    if (hand == 1) {
      const bool held = mMouseButtonsHeld.size() > 1 && mMouseButtonsHeld[1];
      // The gap between the thresholds keeps a wavering trigger from clicking repeatedly: 0.85
      // presses, 0.5 changes nothing, and 0.05 releases.
      if ((s.indexTrigger > 0.8f && !held) || (s.indexTrigger < 0.1f && held)) {
        Event e = MakeEvent(s.indexTrigger > 0.8f ? ev::kMouseButtonDown : ev::kMouseButtonUp);
        // Widened before multiplying, because a tick count of 5000 already gives 5,000,000,000,
        // more than 32 bits hold.
        e.button.timestamp = static_cast<uint64_t>(t) * 1000000ull;
        e.button.button = 1;
        e.button.down = e.type == ev::kMouseButtonDown;
        e.button.x = mMousePos.x;
        e.button.y = mMousePos.y;
        HandleEvent(e);
      }
    }
  }
  // Runs for an invalid controller as well, so a button held when the controller drops out still
  // gets its ButtonUp once its bit is clear.
  for (uint32_t button : kButtonOrder) {
    const int slot = VRButtonSlot(button);
    bool pressed = (s.buttons & button) != 0;
    // The analogue buttons follow the previous update's trigger values.
    if (button == 32) pressed = old.indexTrigger > 0.05f;
    // A grip going from 0 to 0.5 therefore queues its Grip value in this update and its ButtonDown
    // in the next.
    if (button == 64) pressed = old.handTrigger > 0.05f;
    const bool wasHeld = mVRButtonsHeld[hand][slot] != 0;
    if (pressed && !wasHeld) {
      queue(VRControllerEvent::WithButton(side, VRControllerEvent::ButtonDown, button));
      mVRButtonsPressed[hand][slot] = 1;
    } else if (!pressed && wasHeld) {
      queue(VRControllerEvent::WithButton(side, VRControllerEvent::ButtonUp, button));
      mVRButtonsReleased[hand][slot] = 1;
    }
    mVRButtonsHeld[hand][slot] = pressed ? 1 : 0;
  }
  // Must stay last: old refers to the stored state, and the validity and trigger comparisons above
  // need the previous values.
  old = s;
}

namespace {

// Shared by headset and eye gaze, which differ only in the kind stamped on the event. Removed
// carries a default pose, and no Pose event follows it while the device stays invalid.
void UpdatePoseDevice(VRHeadsetState& stored, const VRHeadsetState& s, uint32_t kind, std::vector<VREvent>& out)
{
  const uint32_t t = static_cast<uint32_t>(platform::GetTicks());
  auto queue = [&](uint32_t type, const VRPoseBlock& pose) {
    VREvent e;
    e.kind = kind;
    e.timestamp = t;
    e.headset.type = type;
    e.headset.pose = pose;
    out.push_back(e);
  };
  if (s.valid != stored.valid) queue(s.valid ? VRHeadsetEvent::Added : VRHeadsetEvent::Removed, VRPoseBlock{});
  if (s.valid) queue(VRHeadsetEvent::Pose, s.pose);
  stored = s;
}

} // namespace

void Input::UpdateVRHeadset(const VRHeadsetState& s) { UpdatePoseDevice(mVRHeadset, s, VREvent::Headset, mVREvents); }
void Input::UpdateVREyeGaze(const VREyeGazeState& s) { UpdatePoseDevice(mVREyeGaze, s, VREvent::EyeGaze, mVREvents); }

} // namespace ke
