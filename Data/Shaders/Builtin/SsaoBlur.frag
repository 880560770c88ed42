// One direction of a separable nine-tap Gaussian blur; c_direction is (1, 0) or (0, 1).
#include <Include/KeCommon.glsl>

uniform sampler2D c_renderbuffer;
uniform vec2 c_direction;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  const float weights[5] = float[5](0.2270270, 0.1945946, 0.1216216, 0.0540541, 0.0162162);
  vec2 stepSize = c_direction / vec2(textureSize(c_renderbuffer, 0));
  vec4 sum = texture(c_renderbuffer, uv) * weights[0];
  for (int i = 1; i < 5; ++i) {
    sum += texture(c_renderbuffer, uv + stepSize * float(i)) * weights[i];
    sum += texture(c_renderbuffer, uv - stepSize * float(i)) * weights[i];
  }
  outColor = sum;
}
