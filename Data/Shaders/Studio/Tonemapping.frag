// Tone mapping: offset + contrast x colour per colour channel, alpha kept. c_brith_cont
// is (offset, contrast).
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform vec2 c_brith_cont;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 c = texture(c_framebuffer, uv);
  outColor = vec4(c_brith_cont.x + c_brith_cont.y * c.rgb, c.a);
}
