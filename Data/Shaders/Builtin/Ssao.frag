// Screen-space ambient occlusion at half size: the view-space position of each pixel from
// the depth buffer, a normal from its neighbours, and the 64 kernel directions turned by
// the tiled noise and folded into the normal's hemisphere. A direction counts as occluded
// when the depth buffer holds a surface in front of its end point within the radius.
#include <Include/KeCommon.glsl>

uniform sampler2D c_depth;
uniform sampler2D c_rand;
uniform sampler2D c_kernel;
uniform mat4 h_vtw;  // view to world
uniform mat4 h_proj; // view to clip
uniform vec2 c_rand_scale;
uniform vec2 c_near_far;
uniform float radius;
uniform float intensity;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

const int KERNEL_SIZE = 64;

float ViewZ(float depth)
{
  float n = c_near_far.x;
  float f = c_near_far.y;
  return -2.0 * n * f / (f + n - (depth * 2.0 - 1.0) * (f - n));
}

vec3 ViewPosition(vec2 coord)
{
  float z = ViewZ(texture(c_depth, coord).r);
  vec2 ndc = coord * 2.0 - 1.0;
  // Undo x' = p00 x + p20 z and y' = p11 y + p21 z over w = -z (an off-centre frustum too).
  return vec3((-ndc.x * z - h_proj[2][0] * z) / h_proj[0][0], (-ndc.y * z - h_proj[2][1] * z) / h_proj[1][1], z);
}

void main()
{
  float depth = texture(c_depth, uv).r;
  if (depth >= 1.0) {
    outColor = vec4(1.0); // nothing drawn: the sky is never occluded
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(c_depth, 0));
  vec3 p = ViewPosition(uv);
  // Of the two neighbours on each axis, the one on the same surface (nearer in depth).
  vec3 right = ViewPosition(uv + vec2(texel.x, 0.0)) - p;
  vec3 left = p - ViewPosition(uv - vec2(texel.x, 0.0));
  vec3 up = ViewPosition(uv + vec2(0.0, texel.y)) - p;
  vec3 down = p - ViewPosition(uv - vec2(0.0, texel.y));
  vec3 dx = abs(right.z) < abs(left.z) ? right : left;
  vec3 dy = abs(up.z) < abs(down.z) ? up : down;
  vec3 n = normalize(cross(dx, dy));

  // The kernel is a world-space set; in view space it stays fixed to the world.
  mat3 worldToView = transpose(mat3(h_vtw));
  vec3 turn = normalize(texture(c_rand, uv * c_rand_scale).xyz * 2.0 - 1.0 + vec3(1e-3));
  float occlusion = 0.0;
  for (int i = 0; i < KERNEL_SIZE; ++i) {
    vec3 k = reflect(worldToView * texelFetch(c_kernel, ivec2(i % 8, i / 8), 0).xyz, turn);
    if (dot(k, n) < 0.0) k = -k;
    float t = (float(i) + 0.5) / float(KERNEL_SIZE);
    vec3 s = p + k * radius * mix(0.1, 1.0, t * t);
    vec4 clip = h_proj * vec4(s, 1.0);
    vec2 at = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(at, vec2(0.0))) || any(greaterThan(at, vec2(1.0)))) continue;
    float sceneZ = ViewZ(texture(c_depth, at).r);
    float inRange = smoothstep(0.0, 1.0, radius / max(abs(p.z - sceneZ), 1e-4));
    occlusion += (sceneZ >= s.z + 0.02 * radius ? 1.0 : 0.0) * inRange;
  }
  float ao = clamp(1.0 - intensity * occlusion / float(KERNEL_SIZE), 0.0, 1.0);
  outColor = vec4(ao, ao, ao, 1.0);
}
