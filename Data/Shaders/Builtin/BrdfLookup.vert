// BRDF lookup vertex text: the fullscreen pair, texture coordinates (n.v, roughness).
#include <Include/KeCommon.glsl>

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(5) in vec2 v_texCoord0; // the engine's location of TexCoord0

out vec2 brdfCoord;

void main()
{
  brdfCoord = v_texCoord0;
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
