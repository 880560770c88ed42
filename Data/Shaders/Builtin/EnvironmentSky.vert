// Environment convolution vertex text: the fullscreen triangle pair of one cube face; the
// fragment texts turn the clip position into a direction through faceInverse.
#include <Include/KeCommon.glsl>

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(5) in vec2 v_texCoord0; // the engine's location of TexCoord0

out vec2 envClip;

void main()
{
  envClip = v_position0;
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
