// The atlas cell tinted by the instance colour; transparent texels are left out.
#include <Include/KeCommon.glsl>

uniform sampler2D c_atlas;

in vec2 atlasUv;
in vec4 tint;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 c = texture(c_atlas, atlasUv) * tint;
  if (c.a < 0.01) discard;
  outColor = c;
}
