// ke::scene::VoxelInspectData: the result of inspecting voxels as scripts read it - a
// header with its position and, per inspected voxel, a text, a position and a colour
// (three parallel lists). Read-only for scripts; it has no file or network form.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace ke::scene {

struct VoxelInspectData
{
  static constexpr uint16_t kType = 612;

  float voxelSize = 0.0f; // millimetres
  std::string header;
  TVector3<float> headerPos{0, 0, 0};
  std::vector<std::string> texts;
  std::vector<TVector3<float>> positions;
  std::vector<Colorf> colors;

  static void LuaReg(lua_State* L);
};

} // namespace ke::scene
