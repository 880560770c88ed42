// Irradiance of one cube face: the cosine-weighted mean of the sky over the hemisphere
// around each texel's direction, on a fixed grid of angles.
#include <Include/KeCommon.glsl>

uniform samplerCube environmentMap;
uniform mat4 faceInverse;

in vec2 envClip;
KE_LOCATION(0) out vec4 outColor;

const float PI = 3.14159265359;

void main()
{
  vec4 far = faceInverse * vec4(envClip, 1.0, 1.0);
  vec3 n = normalize(far.xyz / far.w);
  vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 right = normalize(cross(up, n));
  up = cross(n, right);
  // The midpoints of an even grid over the hemisphere: a grid that overran 2 pi counted the
  // directions near phi = 0 twice.
  const int PHI_STEPS = 128;
  const int THETA_STEPS = 32;
  vec3 sum = vec3(0.0);
  for (int i = 0; i < PHI_STEPS; ++i) {
    float phi = (float(i) + 0.5) * (2.0 * PI / float(PHI_STEPS));
    for (int j = 0; j < THETA_STEPS; ++j) {
      float theta = (float(j) + 0.5) * (0.5 * PI / float(THETA_STEPS));
      vec3 t = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
      vec3 dir = t.x * right + t.y * up + t.z * n;
      sum += texture(environmentMap, dir).rgb * cos(theta) * sin(theta);
    }
  }
  float count = float(PHI_STEPS * THETA_STEPS);
  outColor = vec4(PI * sum / count, 1.0);
}
