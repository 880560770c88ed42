// Input and window enumerations: VR controller buttons and sides, window display modes,
// gamepad buttons and axes.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (InputEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke {

enum class VRControllerButton : uint32_t {
  A = 1,
  B = 2,
  Menu = 4,
  Thumb = 8,
  Shoulder = 16,
  Trigger = 32,
  Grip = 64,
};

enum class Side : int32_t {
  Left = 0,
  Right = 1,
};

enum class DisplayMode : uint8_t {
  Windowed = 0,
  Borderless = 1,
  Fullscreen = 2,
};

enum class GamepadButton : int32_t {
  South = 0,
  East = 1,
  West = 2,
  North = 3,
  Back = 4,
  Guide = 5,
  Start = 6,
  LeftStick = 7,
  RightStick = 8,
  LeftShoulder = 9,
  RightShoulder = 10,
  DpadUp = 11,
  DpadDown = 12,
  DpadLeft = 13,
  DpadRight = 14,
  Misc1 = 15,
  RightPaddle1 = 16,
  LeftPaddle1 = 17,
  RightPaddle2 = 18,
  LeftPaddle2 = 19,
  Touchpad = 20,
  Misc2 = 21,
  Misc3 = 22,
  Misc4 = 23,
  Misc5 = 24,
  Misc6 = 25,
};

enum class GamepadAxis : int32_t {
  LeftX = 0,
  LeftY = 1,
  RightX = 2,
  RightY = 3,
  LeftTrigger = 4,
  RightTrigger = 5,
};

} // namespace ke
