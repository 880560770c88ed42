// Atlas billboards: each instance's quad in the camera's screen plane around its position,
// turned by (sine, cosine) and scaled so that its corners lie a half diagonal away; the
// atlas index picks one of the 4 x 4 cells.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;
uniform mat4 h_eye;

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(1) in vec3 v_position1;
KE_LOCATION(8) in uint v_data0;
KE_LOCATION(12) in vec4 v_data1; // half diagonal, sine, cosine, sort key
KE_LOCATION(13) in vec4 v_data2; // colour

out vec2 atlasUv;
out vec4 tint;

void main()
{
  vec2 c = v_position0;
  vec2 turned = vec2(c.x * v_data1.z - c.y * v_data1.y, c.x * v_data1.y + c.y * v_data1.z) * (v_data1.x * 0.70710678);
  vec3 right = (h_eye * vec4(1.0, 0.0, 0.0, 0.0)).xyz;
  vec3 up = (h_eye * vec4(0.0, 1.0, 0.0, 0.0)).xyz;
  gl_Position = h_viewProjPersp * vec4(v_position1 + right * turned.x + up * turned.y, 1.0);
  uint cell = v_data0 % 16u;
  atlasUv = (vec2(float(cell % 4u), float(cell / 4u)) + (c * 0.5 + 0.5)) * 0.25;
  tint = v_data2;
}
