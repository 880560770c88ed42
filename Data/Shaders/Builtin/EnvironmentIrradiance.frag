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
  vec3 sum = vec3(0.0);
  float count = 0.0;
  const float stepAngle = 0.05;
  for (float phi = 0.0; phi < 2.0 * PI; phi += stepAngle) {
    for (float theta = 0.0; theta < 0.5 * PI; theta += stepAngle) {
      vec3 t = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
      vec3 dir = t.x * right + t.y * up + t.z * n;
      sum += texture(environmentMap, dir).rgb * cos(theta) * sin(theta);
      count += 1.0;
    }
  }
  outColor = vec4(PI * sum / count, 1.0);
}
