// Voxel R-atom shadow fragment text: depth only, with the same holes as the colour pass.
#include <Include/KeCommon.glsl>

uniform sampler2D VPuzzleTex;

in vec2 tsegmUv;
flat in vec4 mulColour;
flat in vec4 addColour;

void main()
{
  if (texture(VPuzzleTex, tsegmUv).a < 0.5) discard;
}
