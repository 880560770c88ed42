// A point-sprite sphere: the disc of the quad, darkened towards its rim when shaded.
#include <Include/KeCommon.glsl>

in vec2 corner;
in vec4 tint;
flat in uint shade;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  float r2 = dot(corner, corner);
  if (r2 > 1.0) discard;
  float light = shade != 0u ? sqrt(1.0 - r2) : 1.0;
  outColor = vec4(tint.rgb * light, tint.a);
}
