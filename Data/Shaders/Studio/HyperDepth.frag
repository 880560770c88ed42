// The reflections' depth reduction: the depth buffer as a colour the reflection pass reads.
#include <Include/KeCommon.glsl>

uniform sampler2D c_depth;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  float depth = texture(c_depth, uv).r;
  outColor = vec4(depth, depth, depth, 1.0);
}
