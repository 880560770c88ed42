// Screen-space ambient occlusion at half size: the view-space position of each pixel from
// the depth buffer, a normal from its neighbours, and the 64 kernel directions turned by
// the tiled noise and folded into the normal's hemisphere. Each direction's end point is
// looked up in the depth buffer; the surface found there occludes by the cosine of its
// elevation over the tangent plane, within the radius.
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

// The view-space point of depth texel t, reconstructed at the texel's centre so that every
// point of a plane lands exactly on it.
vec3 ViewPosition(ivec2 t, vec2 size)
{
  float z = ViewZ(texelFetch(c_depth, t, 0).r);
  vec2 ndc = (vec2(t) + 0.5) / size * 2.0 - 1.0;
  // Undo x' = p00 x + p20 z and y' = p11 y + p21 z over w = -z (an off-centre frustum too).
  return vec3((-ndc.x * z - h_proj[2][0] * z) / h_proj[0][0], (-ndc.y * z - h_proj[2][1] * z) / h_proj[1][1], z);
}

void main()
{
  ivec2 isize = textureSize(c_depth, 0);
  vec2 size = vec2(isize);
  ivec2 t = clamp(ivec2(uv * size), ivec2(0), isize - 1);
  if (texelFetch(c_depth, t, 0).r >= 1.0) {
    outColor = vec4(1.0); // nothing drawn: the sky is never occluded
    return;
  }
  vec3 p = ViewPosition(t, size);
  // Of the two neighbours on each axis, the one on the same surface (nearer in depth).
  ivec2 hi = isize - 1;
  vec3 right = ViewPosition(min(t + ivec2(1, 0), hi), size) - p;
  vec3 left = p - ViewPosition(max(t - ivec2(1, 0), ivec2(0)), size);
  vec3 up = ViewPosition(min(t + ivec2(0, 1), hi), size) - p;
  vec3 down = p - ViewPosition(max(t - ivec2(0, 1), ivec2(0)), size);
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
    float scale = (float(i) + 0.5) / float(KERNEL_SIZE);
    vec3 s = p + k * radius * mix(0.1, 1.0, scale * scale);
    vec4 clip = h_proj * vec4(s, 1.0);
    vec2 at = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(at, vec2(0.0))) || any(greaterThanEqual(at, vec2(1.0)))) continue;
    // The surface the depth buffer holds where the sample lands: it occludes by how much it
    // rises above the tangent plane, fading out beyond the radius. A surface in the plane
    // (the same floor further on) adds nothing, however coarse the depth texels are.
    vec3 v = ViewPosition(ivec2(at * size), size) - p;
    float d2 = dot(v, v);
    float falloff = max(1.0 - d2 / (radius * radius), 0.0);
    occlusion += max(dot(v, n) - 0.02 * radius, 0.0) / (sqrt(d2) + 1e-4) * falloff;
  }
  float ao = clamp(1.0 - intensity * occlusion / float(KERNEL_SIZE), 0.0, 1.0);
  outColor = vec4(ao, ao, ao, 1.0);
}
