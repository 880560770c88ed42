// The vertex text of the screen passes: the replay's fullscreen triangle with its texture
// coordinates, (0, 0) at the lower left as GL samples.
#include <Include/KeCommon.glsl>

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(5) in vec2 v_texCoord0; // the engine's location of TexCoord0

out vec2 uv;

void main()
{
  uv = v_texCoord0;
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
