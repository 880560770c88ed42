// Sphere sprites: each instance's quad in the camera's screen plane, the size its radius.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;
uniform mat4 h_eye;

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(1) in vec3 v_position1;
KE_LOCATION(8) in float v_data0;  // size
KE_LOCATION(6) in vec4 v_color0;
KE_LOCATION(12) in uint v_data1;  // shade

out vec2 corner;
out vec4 tint;
flat out uint shade;

void main()
{
  vec3 right = (h_eye * vec4(1.0, 0.0, 0.0, 0.0)).xyz;
  vec3 up = (h_eye * vec4(0.0, 1.0, 0.0, 0.0)).xyz;
  gl_Position = h_viewProjPersp * vec4(v_position1 + (right * v_position0.x + up * v_position0.y) * v_data0, 1.0);
  corner = v_position0;
  tint = v_color0;
  shade = v_data1;
}
