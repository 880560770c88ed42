// The split-sum BRDF table: scale and bias of F0 for (n.v, roughness), integrated over
// GGX importance samples with the Smith geometry term for image-based lighting.
#include <Include/KeCommon.glsl>

in vec2 brdfCoord;
KE_LOCATION(0) out vec4 outColor;

const float PI = 3.14159265359;
const uint SAMPLES = 512u;

float RadicalInverse(uint bits)
{
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  return float(bits) * 2.3283064365386963e-10;
}

float GeometrySchlick(float nx, float k) { return nx / (nx * (1.0 - k) + k); }

void main()
{
  float nv = max(brdfCoord.x, 1e-3);
  float roughness = brdfCoord.y;
  float a = roughness * roughness;
  float k = a / 2.0;
  vec3 v = vec3(sqrt(1.0 - nv * nv), 0.0, nv);
  float scale = 0.0;
  float bias = 0.0;
  for (uint i = 0u; i < SAMPLES; ++i) {
    vec2 xi = vec2(float(i) / float(SAMPLES), RadicalInverse(i));
    float phi = 2.0 * PI * xi.x;
    float cosTheta = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float sinTheta = sqrt(1.0 - cosTheta * cosTheta);
    vec3 h = vec3(cos(phi) * sinTheta, sin(phi) * sinTheta, cosTheta);
    vec3 l = normalize(2.0 * dot(v, h) * h - v);
    float nl = max(l.z, 0.0);
    float nh = max(h.z, 0.0);
    float vh = max(dot(v, h), 0.0);
    if (nl > 0.0) {
      float g = GeometrySchlick(nv, k) * GeometrySchlick(nl, k);
      float gVis = g * vh / max(nh * nv, 1e-4);
      float fc = pow(1.0 - vh, 5.0);
      scale += (1.0 - fc) * gVis;
      bias += fc * gVis;
    }
  }
  outColor = vec4(scale / float(SAMPLES), bias / float(SAMPLES), 0.0, 1.0);
}
