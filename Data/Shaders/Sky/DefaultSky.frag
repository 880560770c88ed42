// Default sky fragment text: the sky cube in the view direction, turned about the
// vertical axis and scaled by the sky's tint and exposure (both set by the sky pass).
#include <Include/KeCommon.glsl>

in vec3 skyDirection;

uniform samplerCube skyboxTex;
uniform vec2 yRotationAngleSinCos;
uniform vec4 skyTintExposure;

KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec3 d = normalize(skyDirection);
  vec2 sc = yRotationAngleSinCos;
  d = vec3(d.x * sc.y - d.z * sc.x, d.y, d.x * sc.x + d.z * sc.y);
  vec3 c = texture(skyboxTex, d).rgb;
  outColor = vec4(c * skyTintExposure.rgb * skyTintExposure.a, 1.0);
}
