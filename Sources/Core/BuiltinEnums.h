// The eleven built-in enumerations of the platform (pixel formats, spaces, systems, CPU
// architectures, VR devices and buttons, sides, message levels, display modes, gamepad
// buttons and axes, ids 200 to 210) and the two lookups that messages and texture
// loaders use. The items of systems, architectures, devices and message levels are in
// KETypeEnums.cpp, the others come with their libraries (KETypeInstall*EnumRegistrars);
// values widen to signed 64-bit integers (unsigned enumerations by zero extension).
#pragma once

#include <cstdint>
#include <string>

namespace ke {

// Registers the eleven enums in their fixed order (200, 201, 202, 208, 203, 204, 205,
// 209, 210, 206, 207); once, during start-up, as the last step of the value types.
void RegisterBuiltinEnumTypes();

// The id registered for ke::PixelFormat; 0 before registration.
uint16_t PixelFormatTypeId();
// The registered name of a pixel format value ("RGBA8888" for 2); the empty text when
// the enum is not registered or the value has no name. The text stays valid.
const std::string& PixelFormatNameTable(uint32_t value);

} // namespace ke
