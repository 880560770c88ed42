// The short display text of a variant value, for people to read (the script config map's
// "GetAllValuesStringified"). Not a serialisation: nothing parses it back, and only the
// types that settings are usually made of have a text of their own.
#pragma once

#include <string>

namespace ke {

class KEAny;

// "true"/"false" for bool; decimal for int64; "%f" for float and the components of the
// float vectors Vec2f, Vec3f, Vec4f ("Vec3(1.000000, 2.000000, 3.000000)"); decimal
// components for Vec2i and Vec3i ("Vec2(3, -4)"); the text itself for a string; "Mat4f"
// for any Mat4 and "Quat" for any Quat; "Unknown" for every other type and the empty
// value; "Invalid" for a type id outside the registry. Never throws.
std::string KEAnyValueToString(const KEAny& value);

} // namespace ke
