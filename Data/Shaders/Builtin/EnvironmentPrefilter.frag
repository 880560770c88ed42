// Prefiltered specular of one cube face at one roughness: GGX importance samples around
// each texel's direction (view = normal), weighted by n.l.
#include <Include/KeCommon.glsl>

uniform samplerCube environmentMap;
uniform mat4 faceInverse;
uniform float roughness;

in vec2 envClip;
KE_LOCATION(0) out vec4 outColor;

const float PI = 3.14159265359;
const uint SAMPLES = 256u;

float RadicalInverse(uint bits)
{
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  return float(bits) * 2.3283064365386963e-10;
}

vec3 ImportanceSampleGgx(vec2 xi, vec3 n, float a)
{
  float phi = 2.0 * PI * xi.x;
  float cosTheta = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
  float sinTheta = sqrt(1.0 - cosTheta * cosTheta);
  vec3 h = vec3(cos(phi) * sinTheta, sin(phi) * sinTheta, cosTheta);
  vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 tx = normalize(cross(up, n));
  vec3 ty = cross(n, tx);
  return normalize(tx * h.x + ty * h.y + n * h.z);
}

void main()
{
  vec4 far = faceInverse * vec4(envClip, 1.0, 1.0);
  vec3 n = normalize(far.xyz / far.w);
  float a = max(roughness * roughness, 1e-4);
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (uint i = 0u; i < SAMPLES; ++i) {
    vec2 xi = vec2(float(i) / float(SAMPLES), RadicalInverse(i));
    vec3 h = ImportanceSampleGgx(xi, n, a);
    vec3 l = normalize(2.0 * dot(n, h) * h - n);
    float nl = max(dot(n, l), 0.0);
    if (nl > 0.0) {
      sum += texture(environmentMap, l).rgb * nl;
      weight += nl;
    }
  }
  outColor = vec4(sum / max(weight, 1e-4), 1.0);
}
