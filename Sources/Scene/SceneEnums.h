// Enumerations of the scene model that tree documents and scripts use by name:
// transform spaces, physics event kinds and hit types.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (SceneEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke {

enum class Space : int32_t {
  Local = 0,
  World = 1,
};

} // namespace ke

namespace ke::scene {

enum class PhysSimEventType : int32_t {
  Unspecified = 0,
  Impulse = 1,
  Force = 2,
};

enum class HitType : uint8_t {
  Invalid = 0,
  StaticCommon = 1,
  StaticTmp = 2,
  ObjectVoxel = 3,
};

} // namespace ke::scene
