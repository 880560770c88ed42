// ke::Input: the process-wide input state of a client. The platform event dispatch
// starts each frame with BeginFrame and hands it every polled input event
// (HandleEvent); the client's UI pump walks the frame's events (RewindEvents,
// NextEvent), marks the ones the game receives and passes those to ProcessEvent, which
// keeps the game's keys, mouse, wheel, touch, gestures and pads. Scripts read it through
// the `Input` class (InputLua.cpp), whose game queries are gated. It also takes the VR
// controllers' state once per frame (InputVR.cpp) and names keys (InputKeys.cpp).
//
// Codes: one 16-bit space for keys and mouse buttons: a key is its scancode (0..511),
// mouse button n is 512 + n.
//
// Not locked: the frame thread, or the render-update worker while the frame thread
// waits for it, never both.
#pragma once

#include "Core/Math/Vector.h"
#include "Core/UI/Event.h"
#include "Core/UI/GameInputGate.h"
#include "Core/UI/InputEnums.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace ke {

namespace lb {
class Table;
}

// One event of the frame's list. Held through a unique pointer: the text pointer of a
// text event points at `text`.
struct InputEvent
{
  Event event = MakeEvent(0);
  uint8_t gameFocused = 0; // the client's routing gave it to the game
  // Injected by a script: meant for the game only; the studio's UI state and shortcuts
  // never see it.
  uint8_t synthetic = 0;
  std::string text;

  InputEvent() = default;
  explicit InputEvent(const Event& e, bool isSynthetic = false);
  InputEvent(const InputEvent&) = delete;
  InputEvent& operator=(const InputEvent&) = delete;
};

// One open joystick; its script view is the `Gamepad` class.
class Gamepad
{
public:
  static constexpr int kRawAxes = 16;
  static constexpr int kHats = 4;
  static constexpr int kMappedAxes = 6;
  static constexpr int kMappedButtons = 26;

  explicit Gamepad(int64_t id) : mId(id) {}
  ~Gamepad();
  Gamepad(const Gamepad&) = delete;
  Gamepad& operator=(const Gamepad&) = delete;

  // Opens the joystick of the instance id; false when SDL cannot.
  bool Open();
  // Opens the gamepad mapping when SDL has one and reads its axes and held buttons.
  void RefreshMapping();
  void Close();

  int64_t mId;
  void* mJoystick = nullptr; // SDL joystick
  void* mGamepad = nullptr;  // SDL gamepad; null without a mapping
  std::array<float, kRawAxes> mAxes{};
  std::array<uint8_t, kHats> mHats{};
  std::set<uint16_t> mButtonsPressed, mButtonsHeld, mButtonsReleased;
  std::array<float, kMappedAxes> mMappedAxes{};
  std::set<int32_t> mMappedPressed, mMappedHeld, mMappedReleased;

  // Script members (InputLua.cpp; Gamepad.cpp for the device queries).
  bool ButtonDown(uint16_t b) const { return mButtonsPressed.count(b) != 0; }
  bool Button(uint16_t b) const { return mButtonsHeld.count(b) != 0; }
  bool ButtonUp(uint16_t b) const { return mButtonsReleased.count(b) != 0; }
  float Axis(uint16_t a) const { return a < kRawAxes ? mAxes[a] : 0.0f; }
  int Hat(uint16_t h) const { return h < kHats ? mHats[h] : 0; }
  int Rumble(uint16_t low, uint16_t high, uint32_t durationMs) const;
  int RumbleTriggers(uint16_t left, uint16_t right, uint32_t durationMs) const;
  bool IsMapped() const { return mGamepad != nullptr; }
  bool MappedButtonDown(int32_t b) const { return mMappedPressed.count(b) != 0; }
  bool MappedButton(int32_t b) const { return mMappedHeld.count(b) != 0; }
  bool MappedButtonUp(int32_t b) const { return mMappedReleased.count(b) != 0; }
  float MappedAxis(int32_t a) const { return a >= 0 && a < kMappedAxes ? mMappedAxes[a] : 0.0f; }
  TVector2<float> MappedStick(int64_t stick, const float* deadzone) const;
  std::string ButtonLabel(int64_t button) const;
  std::string Name() const;
  std::string Type() const;
  std::string Guid() const;
  int VendorId() const;
  int ProductId() const;

  // The axis conversions: raw axis with the 0.2 dead zone, and the standard layout's.
  static float RawAxisValue(int16_t raw);
  static float MappedAxisValue(uint8_t axis, int16_t raw);
};

// VR records as the VR device delivers them.
struct VRPose
{
  std::array<float, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1}; // x, y, z, w
};
struct VRPoseBlock
{
  VRPose world;
  VRPose local;
};
struct VRControllerState
{
  uint8_t valid = 0;
  VRPoseBlock controllerPose;
  VRPoseBlock pointerPose;
  uint32_t buttons = 0; // VRControllerButton bits
  float handTrigger = 0;
  float indexTrigger = 0;
  std::array<float, 2> thumbstick{0, 0};
  std::array<float, 2> trackpad{0, 0};
};
struct VRHeadsetState
{
  uint8_t valid = 0;
  VRPoseBlock pose;
};
using VREyeGazeState = VRHeadsetState;

struct VRControllerEvent
{
  enum Type : uint32_t {
    Added = 0,
    Removed = 1,
    ButtonDown = 2,
    ButtonUp = 3,
    ControllerPose = 4,
    PointerPose = 5,
    ThumbstickAxis = 6,
    Trackpad = 7,
    IndexTrigger = 8,
    Grip = 9,
  };
  enum Payload : uint8_t { kButton = 0, kPose = 1, kVector = 2, kValue = 3 };

  uint32_t side = 0;
  uint32_t type = 0;
  uint32_t button = 0;
  VRPoseBlock pose;
  std::array<float, 2> vector{0, 0};
  float value = 0;
  uint8_t payload = kButton;

  // One per payload kind; a type of another kind still builds the event and logs
  // "unexpected vr controller event type={}".
  static VRControllerEvent WithButton(uint32_t side, uint32_t type, uint32_t button);
  static VRControllerEvent WithPose(uint32_t side, uint32_t type, const VRPoseBlock& pose);
  static VRControllerEvent WithVector(uint32_t side, uint32_t type, const std::array<float, 2>& v);
  static VRControllerEvent WithValue(uint32_t side, uint32_t type, float value);
};

struct VRHeadsetEvent
{
  enum Type : uint32_t { Added = 0, Removed = 1, Pose = 2 };
  uint32_t type = 0;
  VRPoseBlock pose;
};

struct VREvent
{
  enum Kind : uint32_t { Controller = 0, Headset = 1, EyeGaze = 2 };
  uint32_t kind = Controller;
  uint32_t timestamp = 0; // ms
  VRControllerEvent controller;
  VRHeadsetEvent headset; // headset and eye gaze
};

// The game-callback marker of GameInputGate.h (kGameCallbackRunning while a script
// component's fixed-update, update or late-update callback runs, 0 otherwise), read and
// written directly: the one the script component's GameCallbackScope sets.
void SetGameCallbackMarker(uint32_t value) noexcept;
uint32_t GetGameCallbackMarker() noexcept;

class Input
{
public:
  static constexpr uint16_t kMouseCodeBase = 512;
  static constexpr int kVRButtonSlots = 7;
  // Injected events waiting for the next frame: a script that injects more in one frame
  // loses the rest (with one warning a frame) instead of growing the queue without end.
  static constexpr size_t kMaxInjectedEvents = 4096;

  // The one input object of the process.
  static Input& Get();
  static const std::shared_ptr<Input>& Shared();

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  static bool IsInputEventType(uint32_t type) noexcept;

  // Frame flow.
  void BeginFrame();
  void HandleEvent(const Event& event);
  InputEvent* NextEvent();
  void RewindEvents();
  void ProcessEvent(const Event& event);
  void ReleaseAll();
  // Queues an event for the next frame, marked synthetic (a script's injection).
  void InjectEvent(const Event& event);
  void ClearInjected();

  // Viewport.
  void SetWindowSize(int w, int h);
  void SetViewportRect(int x0, int y0, int x1, int y1);
  TVector2<float> ToViewportPos() const;
  TVector2<float> ToViewportPosPrev() const;

  // Relative mouse mode and warping, applied on the main thread.
  void SetRelativeMouseMode(bool on);
  bool GetRelativeMouseMode() const { return mRelativeMouseMode; }
  void WarpMouse(const TVector2<float>& pos);

  static bool GetEmulateMouseWithTouch();
  static void SetEmulateMouseWithTouch(bool emulate);
  static bool GetEmulateTouchWithMouse();
  static void SetEmulateTouchWithMouse(bool emulate);

  // The gate: closed while game input is not allowed and a game callback runs.
  bool GateClosed() const noexcept;
  void SetAllowGameInput(bool allow) { mAllowGameInput = allow; }
  bool GetAllowGameInput() const { return mAllowGameInput; }

  // Key tests (gated).
  bool Key(uint16_t code) const;
  bool KeyDown(uint16_t code) const;
  bool KeyUp(uint16_t code) const;
  bool ShiftKey() const;
  bool CtrlKey() const;
  bool AltKey() const;
  bool KeyCombo(std::string_view k1) const;
  bool KeyCombo(std::string_view k1, std::string_view k2) const;
  bool KeyCombo(std::string_view k1, std::string_view k2, std::string_view k3) const;
  bool KeyComboDown(std::string_view k1) const;
  bool KeyComboDown(std::string_view k1, std::string_view k2) const;
  bool KeyComboDown(std::string_view k1, std::string_view k2, std::string_view k3) const;
  bool KeyComboDown(std::string_view k1, std::string_view k2, std::string_view k3, std::string_view k4) const;
  std::vector<std::string> KeyCombosDown() const;

  // Mouse tests (button and wheel and motion gated).
  bool MouseButtonDown(uint16_t button) const;
  bool MouseButton(uint16_t button) const;
  bool MouseButtonUp(uint16_t button) const;
  int MouseWheel() const;
  TVector2<float> MouseMove() const;

  // Keys and names.
  static std::string KeyName(uint16_t code);
  static uint16_t KeyCodeFromName(std::string_view name);
  void RecordKeyCombo(uint16_t code, const std::set<uint16_t>& held);
  // The client's UI pump, for key events the UI handles. Synthetic events are ignored.
  void TrackUIKey(const Event& event);
  void TrackUIKey(const InputEvent& event);

  // VR.
  void UpdateVR(uint32_t hand, const VRControllerState& state);
  void UpdateVRHeadset(const VRHeadsetState& state);
  void UpdateVREyeGaze(const VREyeGazeState& state);
  bool VRButtonDown(uint64_t hand, uint32_t button) const;
  bool VRButton(uint64_t hand, uint32_t button) const;
  bool VRButtonUp(uint64_t hand, uint32_t button) const;
  static int VRButtonSlot(uint32_t button) noexcept;

  // Script registration (InputLua.cpp): the `Input` class on the client, both classes'
  // documentation and the `Gamepad` class everywhere.
  static void LuaReg(lua_State* L, bool isClient);
  lb::Table GetEventsLua(lua_State* L, bool includeEditor) const;

  std::shared_ptr<Gamepad> FindGamepad(int64_t id) const;
  // Shut-down, before the window library closes: releases every open pad.
  void CloseGamepads();

  // State (read by the script class and tests).
  bool mAllowGameInput = true;
  std::set<uint16_t> mKeysPressed, mKeysHeld, mKeysReleased;
  std::vector<std::string> mKeyCombos;
  std::set<uint16_t> mUIKeysHeld;
  TVector2<float> mMousePos{0, 0};
  TVector2<float> mMousePosPrev{0, 0};
  TVector2<float> mMouseMotion{0, 0};
  std::vector<bool> mMouseButtonsPressed, mMouseButtonsHeld, mMouseButtonsReleased;
  int32_t mMouseWheel = 0;
  bool mRelativeMouseMode = false;
  TVector2<int> mWindowSize{0, 0};
  TVector2<float> mWindowSizeInv{0, 0};
  TVector2<int> mViewportOrigin{0, 0};
  TVector2<int> mViewportSize{0, 0};
  TVector2<float> mViewportScale{0, 0};
  float mGesturePinch = 0, mGestureRotate = 0;
  TVector2<float> mGestureMove{0, 0};
  TVector2<float> mGestureLastCenter{0, 0};
  float mGestureLastDistance = 0, mGestureLastAngle = 0;
  bool mGestureActive = false;
  int16_t mFingerCount = 0;
  struct Finger
  {
    bool down = false;
    float x = 0, y = 0;
  };
  std::set<int64_t> mFingersDown;
  std::map<int64_t, Finger> mFingersDownThisFrame, mFingersHeld, mFingersUpThisFrame;
  std::array<VRControllerState, 2> mVRControllers{};
  VRHeadsetState mVRHeadset{};
  VREyeGazeState mVREyeGaze{};
  std::array<std::array<uint8_t, kVRButtonSlots>, 2> mVRButtonsPressed{}, mVRButtonsHeld{}, mVRButtonsReleased{};
  std::map<int64_t, std::shared_ptr<Gamepad>> mGamepads;
  int64_t mActiveGamepad = -1;
  std::vector<VREvent> mVREvents;
  std::map<int32_t, Event> mHeldKeyEvents;
  std::map<uint8_t, Event> mHeldMouseButtonEvents;
  std::map<uint64_t, Event> mHeldFingerEvents;
  std::vector<std::unique_ptr<InputEvent>> mFrameEvents;
  uint64_t mEventCursor = 0;
  std::vector<std::unique_ptr<InputEvent>> mInjectedEvents;
  std::set<uint32_t> mUIKeysDown, mUIKeysPressed, mUIKeysReleased;
  std::set<uint8_t> mUIButtonsDown, mUIButtonsPressed, mUIButtonsReleased;
  TVector2<int> mUIMousePos{0, 0};
  TVector2<float> mUIMousePosF{0, 0};

private:
  void ApplyHeld(const Event& e);
  bool Pressed(uint16_t code) const { return mKeysPressed.count(code) || mKeysHeld.count(code); }
  void GrowButtons(uint8_t button);
  void OpenDevice(int64_t id);
  Gamepad* ActivePad(int64_t id);
  void UpdateGesture();
  bool mInjectOverflowReported = false;
  void QueueVR(VREvent e);
};

} // namespace ke
