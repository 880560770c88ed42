// The debug-shape record shared by the physics world's debug list, the
// collision code that appends to it and the world driver that draws it: a
// kind, a flag byte, a 16-bit style (or level), a colour and a payload whose
// first floats hold the shape. Writers zero the payload they do not fill.
#pragma once

#include <cstdint>
#include <vector>

struct DebugPrimitive
{
  enum : uint8_t { kSphere = 1, kBox = 3 };
  static constexpr uint8_t kFlagBit = 0x01;

  uint8_t mType = 0;
  uint8_t mFlags = 0;
  uint16_t mStyle = 0;
  float mColour[4] = {};
  float mShape[32] = {}; // sphere: x, y, z, r; box: min x, y, z, max x, y, z
};
static_assert(sizeof(DebugPrimitive) == 148, "the debug-shape record is 148 bytes");

using VmCDDebugShape = DebugPrimitive;
// A growable list of debug shapes; the physics world owns one.
using VmCDDebugList = std::vector<VmCDDebugShape>;
