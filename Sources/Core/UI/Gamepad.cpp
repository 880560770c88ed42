// ke::Gamepad over SDL2's joystick and game controller API. SDL2 opens devices by
// index while the engine names them by instance id, has no text for a gamepad type and
// no button labels: the type text and the labels come from the tables below.
#include "Core/UI/Input.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace ke {

namespace {

SDL_Joystick* Joy(void* p) { return static_cast<SDL_Joystick*>(p); }
SDL_GameController* Pad(void* p) { return static_cast<SDL_GameController*>(p); }

// Scans the attached devices on each call, because SDL2 device indices shift when devices come and
// go while the instance id stays the same. Gives -1 for a device that is no longer attached, so
// callers must test the result before using it.
int DeviceIndexOf(int64_t id)
{
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

// SDL2's controller buttons 0..20 have the same numbers as GamepadButton; Misc2..Misc6
// (21..25) do not exist there.
constexpr int kSdl2Buttons = SDL_CONTROLLER_BUTTON_MAX;

// None stands for pads that get no button labels at all; Standard also takes in pads of unknown
// type.
enum class Family { None, Standard, PlayStation, Nintendo };

Family FamilyOf(SDL_GameControllerType t)
{
  switch (t) {
  case SDL_CONTROLLER_TYPE_PS3:
  case SDL_CONTROLLER_TYPE_PS4:
  case SDL_CONTROLLER_TYPE_PS5: return Family::PlayStation;
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return Family::Nintendo;
  // A single Joy-Con is kept apart from the pair, so ButtonLabel gives an empty text for it.
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return Family::None;
  default: return Family::Standard;
  }
}

} // namespace

Gamepad::~Gamepad() { Close(); }

bool Gamepad::Open()
{
  // A second call must not open again: SDL would count another reference, and Close gives back
  // just one.
  if (mJoystick) return true;
  const int index = DeviceIndexOf(mId);
  mJoystick = index >= 0 ? SDL_JoystickOpen(index) : nullptr; // SDL counts references
  return mJoystick != nullptr;
}

void Gamepad::RefreshMapping()
{
  // The mapping handle is opened once; later calls skip this and just read the current axes and
  // buttons again.
  if (!mGamepad) {
    const int index = DeviceIndexOf(mId);
    if (index >= 0 && SDL_IsGameController(index)) mGamepad = SDL_GameControllerOpen(index);
  }
  if (!mGamepad) return;
  for (int a = 0; a < kMappedAxes; ++a)
    mMappedAxes[a] =
      MappedAxisValue(static_cast<uint8_t>(a), SDL_GameControllerGetAxis(Pad(mGamepad), static_cast<SDL_GameControllerAxis>(a)));
  // Buttons already down go into mMappedHeld but not into mMappedPressed, so MappedButton reports
  // them while MappedButtonDown does not.
  for (int b = 0; b < kSdl2Buttons && b < kMappedButtons; ++b)
    if (SDL_GameControllerGetButton(Pad(mGamepad), static_cast<SDL_GameControllerButton>(b))) mMappedHeld.insert(b);
}

void Gamepad::Close()
{
  if (mGamepad) SDL_GameControllerClose(Pad(mGamepad));
  if (mJoystick) SDL_JoystickClose(Joy(mJoystick));
  // Cleared handles make a repeated Close harmless, as when the destructor runs after an explicit
  // Close.
  mGamepad = nullptr;
  mJoystick = nullptr;
}

float Gamepad::RawAxisValue(int16_t raw)
{
  // The two divisors let both ends reach exactly -1 and 1. Beyond the dead zone the rest is
  // stretched to start at 0: raw 16384 gives about 0.5, then (0.5 - 0.2) / 0.8 = 0.375.
  const float v = raw <= 0 ? static_cast<float>(raw) / 32768.0f : static_cast<float>(raw) / 32767.0f;
  if (v > 0.2f) return (v - 0.2f) / 0.8f;
  if (v < -0.2f) return (v + 0.2f) / 0.8f;
  return 0.0f;
}

float Gamepad::MappedAxisValue(uint8_t axis, int16_t raw)
{
  // Axes 4 and 5 are SDL's triggers, which rest at 0 and have no negative side.
  if (axis == 4 || axis == 5) return std::clamp(static_cast<float>(raw) / 32767.0f, 0.0f, 1.0f);
  return raw >= 0 ? static_cast<float>(raw) / 32767.0f : static_cast<float>(raw) / 32768.0f;
}

int Gamepad::Rumble(uint16_t low, uint16_t high, uint32_t durationMs) const
{
  // Looks the joystick up by instance id, which finds opened devices only. The result is 0 on
  // success, -1 when SDL refuses and -2 when the joystick is not open.
  SDL_Joystick* j = SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(mId));
  if (!j) return -2;
  return SDL_JoystickRumble(j, low, high, durationMs) == 0 ? 0 : -1;
}

int Gamepad::RumbleTriggers(uint16_t, uint16_t, uint32_t) const
{
  // No trigger motor is driven: -3 answers for an open joystick, -2 for one that is not open.
  return SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(mId)) ? -3 : -2;
}

TVector2<float> Gamepad::MappedStick(int64_t stick, const float* deadzone) const
{
  const float x = stick == 0 ? mMappedAxes[0] : mMappedAxes[2];
  const float y = stick == 0 ? mMappedAxes[1] : mMappedAxes[3];
  // Capping the dead zone at 0.95 keeps the divisor 1 - d above zero.
  const float d = std::clamp(deadzone ? *deadzone : 0.15f, 0.0f, 0.95f);
  const float r = std::sqrt(x * x + y * y);
  // The negated tests also catch a NaN dead zone, which gives a centred stick.
  if (!(r > d) || !(r > 0.0f)) return {0, 0};
  // The dead zone is radial, so the direction is kept and just the length is rescaled. With x =
  // 0.3, y = 0.4 and d = 0.15, r is 0.5 and s about 0.41, giving roughly (0.25, 0.33).
  const float s = std::min((r - d) / (1.0f - d), 1.0f);
  return {x / r * s, y / r * s};
}

std::string Gamepad::ButtonLabel(int64_t button) const
{
  // The unsigned cast turns a negative button into a huge number, so one test rejects both ends
  // and the table index below stays within 0..3.
  if (!mGamepad || static_cast<uint64_t>(button) > 25) return {};
  static const char* const kStandard[4] = {"A", "B", "X", "Y"};
  static const char* const kPlayStation[4] = {"Cross", "Circle", "Square", "Triangle"};
  static const char* const kNintendo[4] = {"B", "A", "Y", "X"};
  if (button > 3) return {};
  switch (FamilyOf(SDL_GameControllerGetType(Pad(mGamepad)))) {
  case Family::Standard: return kStandard[button];
  case Family::PlayStation: return kPlayStation[button];
  case Family::Nintendo: return kNintendo[button];
  default: return {};
  }
}

std::string Gamepad::Name() const
{
  if (mGamepad)
    if (const char* n = SDL_GameControllerName(Pad(mGamepad))) return n;
  if (mJoystick)
    if (const char* n = SDL_JoystickName(Joy(mJoystick))) return n;
  return {};
}

std::string Gamepad::Type() const
{
  if (!mGamepad) return {};
  switch (SDL_GameControllerGetType(Pad(mGamepad))) {
  case SDL_CONTROLLER_TYPE_XBOX360: return "xbox360";
  case SDL_CONTROLLER_TYPE_XBOXONE: return "xboxone";
  case SDL_CONTROLLER_TYPE_PS3: return "ps3";
  case SDL_CONTROLLER_TYPE_PS4: return "ps4";
  case SDL_CONTROLLER_TYPE_PS5: return "ps5";
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "switchpro";
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return "joyconleft";
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return "joyconright";
  case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return "joyconpair";
  default: return "standard"; // a mapped pad of no known family
  }
}

std::string Gamepad::Guid() const
{
  SDL_JoystickGUID g{};
  const int index = DeviceIndexOf(mId);
  if (index >= 0)
    g = SDL_JoystickGetDeviceGUID(index);
  else if (mJoystick)
    g = SDL_JoystickGetGUID(Joy(mJoystick));
  // Room for 32 hex digits and the terminating zero.
  char text[33] = {};
  SDL_JoystickGetGUIDString(g, text, sizeof(text));
  return text;
}

int Gamepad::VendorId() const
{
  // Works from the attached device, so a removed one gives 0 even while its handle is open.
  const int index = DeviceIndexOf(mId);
  return index >= 0 ? SDL_JoystickGetDeviceVendor(index) : 0;
}

int Gamepad::ProductId() const
{
  const int index = DeviceIndexOf(mId);
  return index >= 0 ? SDL_JoystickGetDeviceProduct(index) : 0;
}

} // namespace ke
