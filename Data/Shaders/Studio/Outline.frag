// The outline: an edge of the mask (a masked pixel next to an unmasked one) takes the
// outline colour, the inside of the mask the highlight colour by its alpha; elsewhere
// nothing is written (alpha 0 under the blend).
#include <Include/KeCommon.glsl>

uniform sampler2D cStencilTexture;
uniform vec4 outlineColor;
uniform vec4 highlightColor;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main()
{
  vec2 texel = 1.0 / vec2(textureSize(cStencilTexture, 0));
  float centre = texture(cStencilTexture, uv).a;
  float around = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) around = max(around, texture(cStencilTexture, uv + vec2(x, y) * texel * 2.0).a);
  if (centre > 0.5) outColor = highlightColor;
  else if (around > 0.5) outColor = outlineColor;
  else outColor = vec4(0.0);
}
