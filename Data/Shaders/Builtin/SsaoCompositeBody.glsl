// The body of the three composites of the occlusion pass. KE_SSAO_FOG adds distance fog
// from the depth buffer; KE_SSAO_SKY colours the fog by the sky cube along the view ray and
// fills what nothing was drawn on with the sky.
//
// Fog: h_fog_params = (start, end, 1 for view-depth fog else distance fog), h_fog_color =
// (colour, strength at the end). h_ocean = (water tint, water level): with the camera
// under the water the fog takes the tint, rippling with h_totalTime; a black tint is no
// water (the settings' zeros).
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform sampler2D c_aoFBO;
uniform bool apply_ssao;
#ifdef KE_SSAO_FOG
uniform sampler2D c_depth;
uniform mat4 h_viewProjPerspInv;
uniform mat4 h_viewProjPersp;
uniform vec3 h_cameraPos;
uniform vec3 h_fog_params;
uniform vec4 h_fog_color;
uniform float h_totalTime;
uniform vec4 h_ocean;
#endif
#ifdef KE_SSAO_SKY
uniform samplerCube c_skyCube;
#endif

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec4 colour = texture(c_framebuffer, uv);
  if (apply_ssao) colour.rgb *= texture(c_aoFBO, uv).r;
#ifdef KE_SSAO_FOG
  float depth = texture(c_depth, uv).r;
  vec4 w = h_viewProjPerspInv * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
  vec3 world = w.xyz / w.w;
  vec3 ray = world - h_cameraPos;
#ifdef KE_SSAO_SKY
  vec3 sky = texture(c_skyCube, normalize(ray)).rgb;
  if (depth >= 1.0) {
    outColor = vec4(sky, 1.0);
    return;
  }
  vec3 fogColour = sky * h_fog_color.rgb;
#else
  if (depth >= 1.0) {
    outColor = colour; // the sky keeps its own look
    return;
  }
  vec3 fogColour = h_fog_color.rgb;
#endif
  float fogDistance = h_fog_params.z > 0.5 ? (h_viewProjPersp * vec4(world, 1.0)).w : length(ray);
  float fog = clamp((fogDistance - h_fog_params.x) / max(h_fog_params.y - h_fog_params.x, 1e-4), 0.0, 1.0) * h_fog_color.a;
  if (h_cameraPos.y < h_ocean.w && any(greaterThan(h_ocean.rgb, vec3(0.0))))
    fogColour = h_ocean.rgb * (0.95 + 0.05 * sin(h_totalTime * 2.0 + world.x));
  colour.rgb = mix(colour.rgb, fogColour, fog);
#endif
  outColor = colour;
}
