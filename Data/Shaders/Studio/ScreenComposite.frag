// The screen composite of the screen colour and the screen transition: colour p over the
// scene s as (1 - a) p + a s per channel, a = p.a; mode 1 eases a, mode 2 wipes the
// covered part up from the bottom of the view.
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform vec4 color;
uniform int mode;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 source = texture(c_framebuffer, uv);
  float a = color.a;
  if (mode == 1) a = smoothstep(0.0, 1.0, clamp(a, 0.0, 1.0));
  else if (mode == 2) a = uv.y < 1.0 - clamp(a, 0.0, 1.0) ? 0.0 : 1.0;
  outColor = (1.0 - a) * color + a * source;
}
