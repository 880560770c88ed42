// Debug lines vertex text: positions in metres, one colour per end (bytes read
// normalised).
#include <Include/KeCommon.glsl>

uniform mat4 h_modelViewProjPersp;

KE_LOCATION(0) in vec3 v_position0;
KE_LOCATION(6) in vec4 v_color0;

out vec4 lineColor;

void main()
{
  lineColor = v_color0;
  gl_Position = h_modelViewProjPersp * vec4(v_position0, 1.0);
}
