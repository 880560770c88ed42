// The type registry's items of the input layer's enums (display modes, VR controller and
// gamepad buttons, gamepad axes, sides). Each id gets a registration that KETypeRegisterAll
// runs at the id's place in its start-up order; without it the id is a stand-in with no
// items. Header-only, so that a program or test can install the items without linking this
// library. Item order is significant: it is the order scripts and editors list the items
// in.
#pragma once

#include "Core/KEType.h"
#include "Core/UI/InputEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallInputEnumRegistrars()
{
  KETypeSetRegistrar(208, [](uint16_t id) {
    using E = ke::DisplayMode;
    KETypeRegEnum<E>(id, {
      {"Windowed", E::Windowed},
      {"Borderless", E::Borderless},
      {"Fullscreen", E::Fullscreen},
    });
  });
  KETypeSetRegistrar(205, [](uint16_t id) {
    using E = ke::VRControllerButton;
    KETypeRegEnum<E>(id, {
      {"A", E::A},
      {"B", E::B},
      {"Menu", E::Menu},
      {"Thumb", E::Thumb},
      {"Shoulder", E::Shoulder},
      {"Trigger", E::Trigger},
      {"Grip", E::Grip},
    });
  });
  KETypeSetRegistrar(209, [](uint16_t id) {
    using E = ke::GamepadButton;
    KETypeRegEnum<E>(id, {
      {"South", E::South},
      {"East", E::East},
      {"West", E::West},
      {"North", E::North},
      {"Back", E::Back},
      {"Guide", E::Guide},
      {"Start", E::Start},
      {"LeftStick", E::LeftStick},
      {"RightStick", E::RightStick},
      {"LeftShoulder", E::LeftShoulder},
      {"RightShoulder", E::RightShoulder},
      {"DpadUp", E::DpadUp},
      {"DpadDown", E::DpadDown},
      {"DpadLeft", E::DpadLeft},
      {"DpadRight", E::DpadRight},
      {"Misc1", E::Misc1},
      {"RightPaddle1", E::RightPaddle1},
      {"LeftPaddle1", E::LeftPaddle1},
      {"RightPaddle2", E::RightPaddle2},
      {"LeftPaddle2", E::LeftPaddle2},
      {"Touchpad", E::Touchpad},
      {"Misc2", E::Misc2},
      {"Misc3", E::Misc3},
      {"Misc4", E::Misc4},
      {"Misc5", E::Misc5},
      {"Misc6", E::Misc6},
    });
  });
  KETypeSetRegistrar(210, [](uint16_t id) {
    using E = ke::GamepadAxis;
    KETypeRegEnum<E>(id, {
      {"LeftX", E::LeftX},
      {"LeftY", E::LeftY},
      {"RightX", E::RightX},
      {"RightY", E::RightY},
      {"LeftTrigger", E::LeftTrigger},
      {"RightTrigger", E::RightTrigger},
    });
  });
  KETypeSetRegistrar(206, [](uint16_t id) {
    using E = ke::Side;
    KETypeRegEnum<E>(id, {
      {"Left", E::Left},
      {"Right", E::Right},
    });
  });
}
