// God rays at half size: samples along the line from each pixel towards the sun's screen
// position; sky seen there (no depth) adds the sky's colour, decaying with each step.
// h_sun = (direction to the sun, visibility); h_rays = (samples, density, decay, exposure).
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform sampler2D c_depth;
uniform samplerCube c_skyCube;
uniform mat4 h_viewProjPerspInv;
uniform mat4 h_viewProjPersp;
uniform vec3 h_cameraPos;
uniform vec4 h_sun;
uniform vec4 h_rays;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 sunClip = h_viewProjPersp * vec4(h_cameraPos + h_sun.xyz, 1.0);
  vec2 sunUv = sunClip.xy / max(sunClip.w, 1e-4) * 0.5 + 0.5;
  int samples = int(h_rays.x);
  vec2 stepUv = (sunUv - uv) * h_rays.y / max(float(samples), 1.0);
  vec2 at = uv;
  float weight = 1.0;
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 64; ++i) {
    if (i >= samples) break;
    at += stepUv;
    if (texture(c_depth, at).r >= 1.0) {
      vec4 w = h_viewProjPerspInv * vec4(at * 2.0 - 1.0, 1.0, 1.0);
      vec3 ray = normalize(w.xyz / w.w - h_cameraPos);
      sum += texture(c_skyCube, ray).rgb * max(texture(c_framebuffer, at).a, 1.0) * weight;
    }
    weight *= h_rays.z;
  }
  outColor = vec4(sum * h_rays.w * h_sun.w / max(float(samples), 1.0), 1.0);
}
