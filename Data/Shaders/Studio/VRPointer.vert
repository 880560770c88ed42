// The VR pointer ribbon: one unit along the controller's -Z axis, widened sideways by the
// edge direction in v_normal0, fading out towards its tip.
#include <Include/KeCommon.glsl>

uniform mat4 h_modelViewProjPersp;

KE_LOCATION(0) in vec3 v_position0;
KE_LOCATION(3) in vec3 v_normal0;
KE_LOCATION(5) in vec2 v_texCoord0;

out vec2 uv;

void main()
{
  uv = v_texCoord0;
  gl_Position = h_modelViewProjPersp * vec4(v_position0 + v_normal0 * 0.01, 1.0);
}
