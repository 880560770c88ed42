// Depth of field: the sharp scene mixed with its half-size copy by the distance from the
// focus (the middle of the near-far range, kept in the first tenth of it); under the water
// level the picture softens and ripples with time.
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform sampler2D c_half_framebuffer;
uniform sampler2D c_depth;
uniform vec2 c_pixelSize;
uniform vec2 c_near_far;
uniform float c_totalTime;
uniform float c_waterLevel;
uniform mat4 h_viewProjPerspInv;
uniform mat4 h_viewProjPersp;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  float depth = texture(c_depth, uv).r;
  vec4 w = h_viewProjPerspInv * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
  vec3 world = w.xyz / w.w;
  float distance = (h_viewProjPersp * vec4(world, 1.0)).w;
  float span = max(c_near_far.y - c_near_far.x, 1e-4);
  float focus = c_near_far.x + 0.1 * span;
  float blur = clamp(abs(distance - focus) / (0.5 * span), 0.0, 1.0);
  vec2 offset = vec2(0.0);
  if (world.y < c_waterLevel) {
    blur = max(blur, 0.5);
    offset = c_pixelSize * sin(c_totalTime * 3.0 + uv.y * 40.0);
  }
  vec4 sharp = texture(c_framebuffer, uv + offset);
  vec4 soft = texture(c_half_framebuffer, uv + offset);
  outColor = mix(sharp, soft, blur);
}
