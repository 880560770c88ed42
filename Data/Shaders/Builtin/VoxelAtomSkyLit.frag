// Voxel R-atom fragment text lit by the sky: the base colour (tsegm texel times the
// multiply colour plus the add colour) in linear light, scaled by how bright the sky's
// irradiance is towards the face against its mean over the six axis directions, times the
// sky gain. The ratio keeps the picture's exposure and hue (a blue sky does not turn grass
// blue): tops under a bright zenith get lighter, faces turned from it darker.
// h_skyIBL = (sky gain, sun gain, gamma, sun sharpness); the sun terms are not used here,
// the sun's light is the shadow and light passes'.
#include <Include/KeCommon.glsl>
#include <Include/VoxelTSegm.glsl>

uniform samplerCube h_irradianceMap;
uniform vec4 h_skyIBL;

in vec2 tsegmUv;
flat in vec4 mulColour;
flat in vec4 addColour;
flat in vec3 faceNormal;

KE_LOCATION(0) out vec4 outColor;

float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

void main()
{
  vec4 texel = TSegmTexel(tsegmUv);
  if (texel.a < 0.5) discard;
  vec3 base = clamp(texel.rgb * mulColour.rgb + addColour.rgb, 0.0, 1.0);
  float mean = (Luminance(texture(h_irradianceMap, vec3(1.0, 0.0, 0.0)).rgb) +
                Luminance(texture(h_irradianceMap, vec3(-1.0, 0.0, 0.0)).rgb) +
                Luminance(texture(h_irradianceMap, vec3(0.0, 1.0, 0.0)).rgb) +
                Luminance(texture(h_irradianceMap, vec3(0.0, -1.0, 0.0)).rgb) +
                Luminance(texture(h_irradianceMap, vec3(0.0, 0.0, 1.0)).rgb) +
                Luminance(texture(h_irradianceMap, vec3(0.0, 0.0, -1.0)).rgb)) / 6.0;
  float towards = Luminance(texture(h_irradianceMap, faceNormal).rgb);
  // A black sky (nothing baked in) leaves the base picture.
  float ratio = mean > 1e-4 ? towards / mean : 1.0;
  float gamma = max(h_skyIBL.z, 1e-3);
  vec3 lit = pow(base, vec3(gamma)) * max(h_skyIBL.x, 0.0) * ratio;
  outColor = vec4(clamp(pow(lit, vec3(1.0 / gamma)), 0.0, 1.0), 1.0);
}
