// Default sky vertex text: the unit cube around the eye (view rotation only), pushed to
// the far plane so every mesh drawn before it stays in front.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewRotProjPersp;

KE_LOCATION(0) in vec3 v_position0;

out vec3 skyDirection;

void main()
{
  skyDirection = v_position0;
  vec4 p = h_viewRotProjPersp * vec4(v_position0, 1.0);
  gl_Position = vec4(p.xy, p.w * 0.99999, p.w);
}
