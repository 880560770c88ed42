// The channel composition's fullscreen triangle with its texture coordinates.
#include <Include/KeCommon.glsl>

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(5) in vec2 v_texCoord0;

out vec2 uv;

void main()
{
  uv = v_texCoord0;
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
