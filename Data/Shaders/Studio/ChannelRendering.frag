// Composes the channel layers: layer 0 is the base picture, each further channel is laid
// over it with its own transparency where it drew anything (its depth is not the clear
// value).
#include <Include/KeCommon.glsl>

uniform sampler2DArray c_colorChannels;
uniform sampler2DArray c_depthChannels;
uniform vec4 c_alphas[2];
uniform int c_channelCount;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

float Alpha(int channel)
{
  vec4 v = c_alphas[channel / 4];
  int k = channel - (channel / 4) * 4;
  return k == 0 ? v.x : (k == 1 ? v.y : (k == 2 ? v.z : v.w));
}

void main()
{
  vec4 colour = texture(c_colorChannels, vec3(uv, 0.0)) * Alpha(0);
  int count = min(c_channelCount, 8);
  for (int i = 1; i < count; ++i) {
    float depth = texture(c_depthChannels, vec3(uv, float(i))).r;
    if (depth >= 1.0) continue;
    vec4 layer = texture(c_colorChannels, vec3(uv, float(i)));
    colour = mix(colour, layer, Alpha(i) * layer.a);
  }
  outColor = vec4(colour.rgb, 1.0);
}
