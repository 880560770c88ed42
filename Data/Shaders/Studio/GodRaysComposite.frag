// The god rays and the lens flare over the scene: the rays tinted by c_raysTint (rgb, ray
// intensity) and a soft glow around the sun's screen position c_flare (x, y, aspect,
// flare intensity).
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform sampler2D c_rays;
uniform vec4 c_raysTint;
uniform vec4 c_flare;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 colour = texture(c_framebuffer, uv);
  vec3 rays = texture(c_rays, uv).rgb * c_raysTint.rgb * c_raysTint.a;
  vec2 d = (uv * 2.0 - 1.0 - c_flare.xy) * vec2(c_flare.z, 1.0);
  float glow = c_flare.w * exp(-dot(d, d) * 8.0);
  outColor = vec4(colour.rgb + rays + vec3(1.0, 0.9, 0.7) * glow, colour.a);
}
