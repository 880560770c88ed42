// The billboard's texture tinted by bbt_color.
#include <Include/KeCommon.glsl>

uniform sampler2D tex;
uniform vec4 bbt_color;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 c = texture(tex, uv) * bbt_color;
  if (c.a < 0.01) discard;
  outColor = c;
}
