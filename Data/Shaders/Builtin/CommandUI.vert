// Command-UI vertex text: one window's mesh snapshot, drawn batch by batch. The inputs
// are the UI vertex layout (every 8-bit word read normalised).
#include <Include/KeCommon.glsl>

#ifdef KE_COMMAND_UI
// The UI window pass's own constants: the window transform (object times view).
uniform mat4 uiTransform;
#else
uniform mat4 h_modelViewProjPersp;
#endif

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(5) in vec2 v_texCoord0;
KE_LOCATION(6) in vec4 v_color0;
KE_LOCATION(7) in vec4 v_color1;
KE_LOCATION(8) in vec4 v_data0;

out vec2 uiTexCoord;
out vec4 uiColor;
out vec4 uiParams;
out vec2 uiPixel;

void main()
{
  uiTexCoord = v_texCoord0;
  uiColor = v_color0;
  uiParams = v_color1;
  uiPixel = v_position0;
#ifdef KE_COMMAND_UI
  gl_Position = uiTransform * vec4(v_position0, 0.0, 1.0);
#else
  gl_Position = h_modelViewProjPersp * vec4(v_position0, 0.0, 1.0);
#endif
}
