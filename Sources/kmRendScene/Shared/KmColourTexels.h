// Colour texel functions shared by the colour LODs and the voxel renderer:
// the C32 decode, the C4 cell palette, the dithered RGB565 packing and the C4
// cell encoder; the read-only 16-bit voxel locate; the process-wide debug-line
// sink. Pure functions: no shared state, callable from any thread.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>

namespace ke::database {
class LayerLod;
class ReadBtHandle;
} // namespace ke::database

// A namespace, not a struct: the voxel renderer adds its own types to it.
namespace KERendVolume {
// The table position of the dithered packing; each caller keeps its own.
struct DitherState
{
  uint32_t position = 0;
};

// (R / 2047, G / 2047, B / 1023, 1).
void DecodeR11G11B10Unorm(uint32_t word, float out[4]);
// The four palette colours of a C4 cell in index order.
void DecodeDXT1BlockColors(uint64_t cell, float palette[4][3]);
// Red in bits 0-4, green 5-10, blue 11-15; at least minimum.
uint16_t PackRGB565Dithered(DitherState& state, const float rgb[3], uint8_t minimum);
inline uint16_t QuantizeRGB565Dithered(DitherState& state, const float rgb[3], uint8_t minimum)
{
  return PackRGB565Dithered(state, rgb, minimum);
}
} // namespace KERendVolume

// Encodes 1 to 16 colours (three floats each, 0..1) into one C4 cell: the end
// colours and the inputs' indices in input order from bit 32 up.
uint64_t KmCompressC4Cell(const float* rgb, int n);

// The colours of a cell's 16 voxels (voxel t = x + 4y + 8z of the cell).
void KmDecodeC4Cell(uint64_t cell, float out[16][3]);

struct KmBTVolume
{
  struct Located
  {
    ke::database::ReadBtHandle* handle;
    // The voxel's 16-bit element, null when the block is absent.
    const uint16_t* element;
    int32_t zero;
  };
  // A 16-bit layer position (in the layer's own axis order) through the
  // thread's read-only block cache.
  static Located LocateVoxel(const ke::database::LayerLod& lod, const TVector3<int>& p);
};

namespace ke::studio {
// Debug lines of the first scene; installed by the voxel world, null until then.
class FirstSceneDebugDraw
{
public:
  virtual ~FirstSceneDebugDraw() = default;
  virtual void DrawLine(const float from[3], const float to[3], const float fromColour[4], const float toColour[4],
                        float unused, int32_t lifetime) = 0;
  static FirstSceneDebugDraw* Get();
  static void Install(FirstSceneDebugDraw* sink);
};
} // namespace ke::studio
