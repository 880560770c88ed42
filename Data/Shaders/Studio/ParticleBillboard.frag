// Particle quads: "tex" in the instance's rectangle tinted by its colour, faded where the
// quad comes within its softness (metres) of the scene behind it (read from the copy of
// the scene's depth), and along a streak's tail. The effect's define picks how the result
// meets the blend state of its mode.
#include <Include/KeCommon.glsl>

uniform sampler2D tex;
uniform sampler2D c_sceneDepth;
uniform mat4 h_projPerspInv;

in vec2 uv;
in vec4 tint;
in float viewDepth;
in float along;
flat in float softness;
flat in float streakTail;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  float fade = 1.0;
  if (streakTail >= 0.0) fade *= 1.0 - streakTail * along;
  if (softness > 0.0) {
    vec2 at = gl_FragCoord.xy / vec2(textureSize(c_sceneDepth, 0));
    float depth = texture(c_sceneDepth, at).r;
    vec4 v = h_projPerspInv * vec4(at * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    fade *= clamp((-v.z / v.w - viewDepth) / softness, 0.0, 1.0);
  }
  vec4 t = texture(tex, uv);
#if defined(KE_PARTICLE_PREMULTIPLIED)
  // The texture holds premultiplied colour: the tint and the fade scale all of it.
  vec4 c = t * vec4(tint.rgb * tint.a, tint.a) * fade;
  if (max(c.a, max(c.r, max(c.g, c.b))) < 0.002) discard;
  outColor = c;
#elif defined(KE_PARTICLE_MULTIPLY)
  // Blended as destination x source: white leaves the scene as it is.
  vec4 c = t * tint;
  outColor = vec4(mix(vec3(1.0), c.rgb, c.a * fade), 1.0);
#elif defined(KE_PARTICLE_SCREEN)
  vec4 c = t * tint;
  outColor = vec4(c.rgb * (c.a * fade), 0.0);
#else
  vec4 c = t * tint;
  c.a *= fade;
  if (c.a < 0.01) discard;
  outColor = c;
#endif
}
