// Debug primitives: the unit box or sphere scaled by the instance's size, turned by its
// matrix (row-major, applied to row vectors: the attribute's columns are its rows) and
// moved to its position.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;

KE_LOCATION(0) in vec3 v_position0;
KE_LOCATION(1) in vec3 v_position1; // position
KE_LOCATION(2) in vec3 v_position2; // size
KE_LOCATION(8) in mat4 v_data0;     // matrix

void main()
{
  vec4 local = v_data0 * vec4(v_position0 * v_position2, 1.0);
  gl_Position = h_viewProjPersp * vec4(v_position1 + local.xyz, 1.0);
}
