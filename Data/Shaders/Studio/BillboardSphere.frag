// A billboard sphere: the disc of the quad, lit as a sphere from the upper left when shaded.
#include <Include/KeCommon.glsl>

in vec2 corner;
in vec4 tint;
flat in uint shade;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  float r2 = dot(corner, corner);
  if (r2 > 1.0) discard;
  vec3 normal = vec3(corner, sqrt(1.0 - r2));
  float light = shade != 0u ? 0.25 + 0.75 * max(dot(normal, normalize(vec3(-0.4, 0.5, 0.77))), 0.0) : 1.0;
  outColor = vec4(tint.rgb * light, tint.a);
}
