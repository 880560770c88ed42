// A particle cube face: the colour lit by a fixed light from above, as voxel faces are,
// so the top is brightest and the bottom darkest.
#include <Include/KeCommon.glsl>

in vec3 normal;
in vec4 tint;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec3 n = normalize(normal);
  float light = 0.6 + 0.25 * n.y + 0.15 * abs(n.x);
  outColor = vec4(tint.rgb * light, tint.a);
}
