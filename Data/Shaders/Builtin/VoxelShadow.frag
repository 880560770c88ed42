// Voxel R-atom shadow fragment text: depth only, with the same holes as the colour pass.
#include <Include/KeCommon.glsl>
#include <Include/VoxelTSegm.glsl>

in vec2 tsegmUv;
flat in vec4 mulColour;
flat in vec4 addColour;

void main()
{
  if (TSegmTexel(tsegmUv).a < 0.5) discard;
}
