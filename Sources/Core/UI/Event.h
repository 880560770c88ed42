// The engine's platform event record. The window library on this platform is SDL2;
// the engine reads events in the newer layout that its input, window and UI code are
// written against: event type numbers, field names and units of that layout (float
// mouse positions, instance ids in device-added events, one resize event, text as a
// pointer to zero-terminated UTF-8). PlatformEvents.cpp turns SDL2's events into this
// record; no file outside this folder sees an SDL type.
//
// The record is a plain union like the library's own: `type` first, then the member of
// that kind. Text pointers point into storage owned by whoever holds the record
// (PlatformEvent, InputEvent); a bare copy carries no text.
#pragma once

#include <cstdint>

namespace ke {

namespace ev {
// Event types.
enum : uint32_t {
  kFirst = 0,
  kQuit = 0x100,
  kTerminating = 0x101,
  kLowMemory = 0x102,
  kWillEnterBackground = 0x103,
  kDidEnterBackground = 0x104,
  kWillEnterForeground = 0x105,
  kDidEnterForeground = 0x106,
  kLocaleChanged = 0x107,

  kDisplayOrientation = 0x151,
  kDisplayAdded = 0x152,
  kDisplayRemoved = 0x153,
  kDisplayMoved = 0x154,
  kDisplayDesktopModeChanged = 0x155,
  kDisplayCurrentModeChanged = 0x156,
  kDisplayContentScaleChanged = 0x157,
  kDisplayUsableBoundsChanged = 0x158,

  kWindowShown = 0x202,
  kWindowHidden = 0x203,
  kWindowExposed = 0x204,
  kWindowMoved = 0x205,
  kWindowResized = 0x206,
  kWindowPixelSizeChanged = 0x207,
  kWindowMinimized = 0x209,
  kWindowMaximized = 0x20A,
  kWindowRestored = 0x20B,
  kWindowMouseEnter = 0x20C,
  kWindowMouseLeave = 0x20D,
  kWindowFocusGained = 0x20E,
  kWindowFocusLost = 0x20F,
  kWindowCloseRequested = 0x210,
  kWindowHitTest = 0x211,
  kWindowIccProfChanged = 0x212,
  kWindowDisplayChanged = 0x213,
  kWindowDisplayScaleChanged = 0x214,
  kWindowHdrStateChanged = 0x21A,

  kKeyDown = 0x300,
  kKeyUp = 0x301,
  kTextEditing = 0x302,
  kTextInput = 0x303,
  kKeymapChanged = 0x304,

  kMouseMotion = 0x400,
  kMouseButtonDown = 0x401,
  kMouseButtonUp = 0x402,
  kMouseWheel = 0x403,

  kJoystickAxisMotion = 0x600,
  kJoystickBallMotion = 0x601,
  kJoystickHatMotion = 0x602,
  kJoystickButtonDown = 0x603,
  kJoystickButtonUp = 0x604,
  kJoystickAdded = 0x605,
  kJoystickRemoved = 0x606,

  kGamepadAxisMotion = 0x650,
  kGamepadButtonDown = 0x651,
  kGamepadButtonUp = 0x652,
  kGamepadAdded = 0x653,
  kGamepadRemoved = 0x654,
  kGamepadRemapped = 0x655,

  kFingerDown = 0x700,
  kFingerUp = 0x701,
  kFingerMotion = 0x702,
  kFingerCanceled = 0x703,

  kDropFile = 0x1000,
  kDropText = 0x1001,
  kDropBegin = 0x1002,
  kDropComplete = 0x1003,
  kDropPosition = 0x1004,

  kUser = 0x8000,
  kLast = 0xFFFF,
};

// Key modifier bits.
enum : uint16_t {
  kModLShift = 0x0001,
  kModRShift = 0x0002,
  kModLCtrl = 0x0040,
  kModRCtrl = 0x0080,
  kModLAlt = 0x0100,
  kModRAlt = 0x0200,
  kModAlt = kModLAlt | kModRAlt,
};

// Key codes used by the engine itself (a key code is the character, or the scancode
// with bit 30 set for keys without one).
enum : uint32_t {
  kKeyReturn = 0x0D,
  kKeyF11 = 0x40000044,
  kKeyAcBack = 0x4000010E,
};

// Mouse wheel direction.
enum : uint32_t { kWheelNormal = 0, kWheelFlipped = 1 };

// Hat position bits.
enum : uint8_t { kHatCentered = 0, kHatUp = 1, kHatRight = 2, kHatDown = 4, kHatLeft = 8 };
} // namespace ev

struct CommonEvent
{
  uint32_t type;
  uint32_t reserved;
  uint64_t timestamp; // nanoseconds
};

struct DisplayEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t displayID;
  int32_t data1, data2;
};

struct WindowEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  int32_t data1, data2; // position for moved, size for resized
};

struct KeyboardEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  uint32_t which;
  uint32_t scancode;
  uint32_t key;
  uint16_t mod;
  uint16_t raw;
  bool down;
  bool repeat;
};

struct TextEvent // text input and text editing
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  const char* text;
  int32_t start, length; // editing only
};

struct MouseMotionEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  uint32_t which;
  uint32_t state;
  float x, y;
  float xrel, yrel;
};

struct MouseButtonEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  uint32_t which;
  uint8_t button;
  bool down;
  uint8_t clicks;
  uint8_t padding;
  float x, y;
};

struct MouseWheelEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  uint32_t which;
  float x, y; // amounts
  uint32_t direction;
  float mouse_x, mouse_y;
  int32_t integer_x, integer_y; // whole steps
};

struct JoyAxisEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which; // joystick instance id
  uint8_t axis;
  int16_t value;
};

struct JoyBallEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which;
  uint8_t ball;
  int16_t xrel, yrel;
};

struct JoyHatEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which;
  uint8_t hat;
  uint8_t value;
};

struct JoyButtonEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which;
  uint8_t button;
  bool down;
};

struct JoyDeviceEvent // joystick and gamepad added, removed, remapped
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which; // the instance id, also in added events
};

struct GamepadAxisEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which;
  uint8_t axis; // GamepadAxis
  int16_t value;
};

struct GamepadButtonEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  int64_t which;
  uint8_t button; // GamepadButton
  bool down;
};

struct TouchFingerEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint64_t touchID;
  uint64_t fingerID;
  float x, y;   // normalised 0..1
  float dx, dy; // normalised
  float pressure;
  uint32_t windowID;
};

struct DropEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  float x, y;
  const char* source;
  const char* data; // file name or text
};

struct UserEvent
{
  uint32_t type, reserved;
  uint64_t timestamp;
  uint32_t windowID;
  int32_t code;
  void* data1;
  void* data2;
};

union Event
{
  uint32_t type;
  CommonEvent common;
  DisplayEvent display;
  WindowEvent window;
  KeyboardEvent key;
  TextEvent text; // editing and input
  TextEvent edit;
  MouseMotionEvent motion;
  MouseButtonEvent button;
  MouseWheelEvent wheel;
  JoyAxisEvent jaxis;
  JoyBallEvent jball;
  JoyHatEvent jhat;
  JoyButtonEvent jbutton;
  JoyDeviceEvent jdevice;
  GamepadAxisEvent gaxis;
  GamepadButtonEvent gbutton;
  JoyDeviceEvent gdevice;
  TouchFingerEvent tfinger;
  DropEvent drop;
  UserEvent user;
  uint8_t padding[128];
};

// An all-zero event of a type.
inline Event MakeEvent(uint32_t type) noexcept
{
  Event e{};
  for (auto& b : e.padding) b = 0;
  e.type = type;
  return e;
}

inline bool IsWindowEventType(uint32_t t) noexcept { return t >= ev::kWindowShown && t <= ev::kWindowHdrStateChanged; }
inline bool IsDisplayEventType(uint32_t t) noexcept
{
  return t >= ev::kDisplayOrientation && t <= ev::kDisplayUsableBoundsChanged;
}
inline bool IsDropEventType(uint32_t t) noexcept { return t >= ev::kDropFile && t <= ev::kDropPosition; }

} // namespace ke
