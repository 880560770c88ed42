// Voxel editing enumerations: removal kinds, temporary layer flags and the copy and
// insert operations between layers.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (VoxelEditEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::database {

enum class RemoveType : int32_t {
  All = 0,
  Hardness = 1,
  List = 2,
  SharpList = 3,
};

enum class TmpLayerFlags : int32_t {
  None = 0,
  Atlas = 2,
  Common = 1,
};

enum class CopyOperation : int32_t {
  InsertColor = 0,
  CopyColor = 1,
  Carve = 2,
  CarveColor = 3,
};

enum class InsertOperation : int32_t {
  Normal = 0,
  Empty = 1,
  Full = 2,
};

} // namespace ke::database
