// The display text of a config value (ConfigMapBasic::ValueToString), for the script
// config map's "GetAllValuesStringified". The rules are fixed here and use none of the
// type's handlers.
#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"

#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <string>

namespace ke {
namespace {

// The math values are plain arrays of their components; this library sees them only as
// bytes, so each component is copied out of the held value.
template <typename T>
T Component(const void* value, int index)
{
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(value) + index * sizeof(T), sizeof(T));
  return v;
}

std::string FloatVector(const char* prefix, const void* value, int count)
{
  std::string out = prefix;
  for (int i = 0; i < count; ++i)
    fmt::format_to(std::back_inserter(out), "{}{:f}", i ? ", " : "", static_cast<double>(Component<float>(value, i)));
  out += ')';
  return out;
}

std::string IntVector(const char* prefix, const void* value, int count)
{
  std::string out = prefix;
  for (int i = 0; i < count; ++i) fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", Component<int32_t>(value, i));
  out += ')';
  return out;
}

} // namespace

std::string ConfigMapBasic::ValueToString(const KEAny& value)
{
  const uint16_t type = value.GetType();
  if (!KETypeGetInfo(type)) return "Invalid";
  // A type without its value (an empty variant, or a heap value that was never made)
  // has nothing to show.
  if (!value.HasValue()) return "Unknown";
  const void* v = value.ValuePtr();
  switch (type) {
    case KETYPE_bool: return Component<uint8_t>(v, 0) != 0 ? "true" : "false";
    case KETYPE_int64: return fmt::format("{}", Component<int64_t>(v, 0));
    case KETYPE_float: return fmt::format("{:f}", static_cast<double>(Component<float>(v, 0)));
    case KETYPE_string: return *static_cast<const std::string*>(v);
    case KETYPE_Vec2f: return FloatVector("Vec2(", v, 2);
    case KETYPE_Vec3f: return FloatVector("Vec3(", v, 3);
    case KETYPE_Vec4f: return FloatVector("Vec4(", v, 4);
    case KETYPE_Vec2i: return IntVector("Vec2(", v, 2);
    case KETYPE_Vec3i: return IntVector("Vec3(", v, 3);
    case KETYPE_Mat4: return "Mat4f";
    case KETYPE_Quat: return "Quat";
    default: return "Unknown";
  }
}

} // namespace ke
