// Screen-space reflection: a ray from each pixel's view position along the reflected view
// direction, stepped in view space and tested against the reduced depth; a hit mixes the
// colour found there in, weaker towards the screen edges and with the distance travelled.
#include <Include/KeCommon.glsl>

uniform sampler2D c_color;
uniform sampler2D c_normal;
uniform sampler2D c_depth;
uniform sampler2D c_hyper_depth;
uniform mat4 h_proj;
uniform mat4 h_projInv;
uniform mat4 h_view;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

vec3 ViewPosition(vec2 at, float depth)
{
  vec4 v = h_projInv * vec4(at * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
  return v.xyz / v.w;
}

void main()
{
  vec4 colour = texture(c_color, uv);
  float depth = texture(c_depth, uv).r;
  if (depth >= 1.0) {
    outColor = colour;
    return;
  }
  vec3 position = ViewPosition(uv, depth);
  vec3 normal = normalize((h_view * vec4(texture(c_normal, uv).xyz * 2.0 - 1.0, 0.0)).xyz);
  vec3 direction = normalize(reflect(normalize(position), normal));
  vec3 point = position;
  for (int i = 0; i < 32; ++i) {
    point += direction * 0.5;
    vec4 clip = h_proj * vec4(point, 1.0);
    vec2 at = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(at, vec2(0.0))) || any(greaterThan(at, vec2(1.0)))) break;
    float sceneDepth = texture(c_hyper_depth, at).r;
    if (ViewPosition(at, sceneDepth).z > point.z) {
      vec2 edge = min(at, 1.0 - at);
      float fade = clamp(min(edge.x, edge.y) * 10.0, 0.0, 1.0) * (1.0 - float(i) / 32.0);
      outColor = vec4(mix(colour.rgb, texture(c_color, at).rgb, 0.5 * fade), colour.a);
      return;
    }
  }
  outColor = colour;
}
