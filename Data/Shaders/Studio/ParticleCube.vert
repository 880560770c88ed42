// Particle cubes: the unit cube scaled by the edge length, turned by the instance's
// quaternion and moved to its centre; the face normal turns with it.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;

KE_LOCATION(0) in vec3 v_position0;
KE_LOCATION(3) in vec3 v_normal0;
KE_LOCATION(1) in vec3 v_position1;
KE_LOCATION(12) in vec4 v_data1; // edge length, 0, 0, sort key
KE_LOCATION(13) in vec4 v_data2; // colour
KE_LOCATION(14) in vec4 v_data3; // rotation quaternion x, y, z, w

out vec3 normal;
out vec4 tint;

vec3 Turn(vec4 q, vec3 v)
{
  vec3 t = 2.0 * cross(q.xyz, v);
  return v + q.w * t + cross(q.xyz, t);
}

void main()
{
  // A zero quaternion (no rotation given) leaves the cube as it is.
  vec4 q = dot(v_data3, v_data3) > 0.0 ? normalize(v_data3) : vec4(0.0, 0.0, 0.0, 1.0);
  gl_Position = h_viewProjPersp * vec4(v_position1 + Turn(q, v_position0 * v_data1.x), 1.0);
  normal = Turn(q, v_normal0);
  tint = v_data2;
}
