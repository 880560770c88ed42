// One textured billboard per draw: the quad around bbt_pos in the camera's screen plane,
// turned and scaled by bbt_params (half diagonal, sine, cosine).
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;
uniform mat4 h_eye;
uniform vec4 bbt_pos;
uniform vec4 bbt_params;

KE_LOCATION(0) in vec2 v_position0;

out vec2 uv;

void main()
{
  vec2 c = v_position0;
  vec2 turned = vec2(c.x * bbt_params.z - c.y * bbt_params.y, c.x * bbt_params.y + c.y * bbt_params.z) *
                (bbt_params.x * 0.70710678);
  vec3 right = (h_eye * vec4(1.0, 0.0, 0.0, 0.0)).xyz;
  vec3 up = (h_eye * vec4(0.0, 1.0, 0.0, 0.0)).xyz;
  gl_Position = h_viewProjPersp * vec4(bbt_pos.xyz + right * turned.x + up * turned.y, 1.0);
  uv = c * 0.5 + 0.5;
}
