// Voxel R-atom fragment text: the tsegm texel times the multiply colour plus the add
// colour; texels below half alpha are holes (the punch-through alpha of the block
// formats). Writes Color0.
#include <Include/KeCommon.glsl>
#include <Include/VoxelTSegm.glsl>

in vec2 tsegmUv;
flat in vec4 mulColour;
flat in vec4 addColour;

KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 texel = TSegmTexel(tsegmUv);
  if (texel.a < 0.5) discard;
  outColor = vec4(clamp(texel.rgb * mulColour.rgb + addColour.rgb, 0.0, 1.0), 1.0);
}
