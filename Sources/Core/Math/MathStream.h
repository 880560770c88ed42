// Stream text forms of vectors and colours, for logs and other text streams:
// "[x, y, z]", "[x, y, z, w]" and "Colorf(r, g, b, a)", numbers in the stream's own
// format. Included where such a value is written to a stream or formatted with "{}".
// (The script classes' tostring forms are the compact ones of VectorText.cpp.)
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <fmt/ostream.h>

#include <ostream>

// Beside the vector types (global), where lookup finds them.
template <typename T>
std::ostream& operator<<(std::ostream& out, const TVector3<T>& v)
{
  return out << '[' << v.x << ", " << v.y << ", " << v.z << ']';
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const TVector4<T>& v)
{
  return out << '[' << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ']';
}

namespace ke {

inline std::ostream& operator<<(std::ostream& out, const Colorf& c)
{
  return out << "Colorf(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ')';
}

} // namespace ke

template <typename T>
struct fmt::formatter<TVector3<T>> : fmt::ostream_formatter {};
template <typename T>
struct fmt::formatter<TVector4<T>> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<ke::Colorf> : fmt::ostream_formatter {};
