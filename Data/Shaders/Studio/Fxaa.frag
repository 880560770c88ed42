// Fast approximate anti-aliasing: where the local luma contrast passes the thresholds, the
// pixel is blended towards its neighbour across the edge, by at most the sub-pixel amount.
#include <Include/KeCommon.glsl>

uniform sampler2D c_framebuffer;
uniform vec2 fxaaQualityRcpFrame;
uniform float fxaaQualitySubpix;
uniform float fxaaQualityEdgeThreshold;
uniform float fxaaQualityEdgeThresholdMin;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

float Luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main()
{
  vec2 rcp = fxaaQualityRcpFrame;
  vec4 m = texture(c_framebuffer, uv);
  float lM = Luma(m.rgb);
  float lN = Luma(texture(c_framebuffer, uv + vec2(0.0, rcp.y)).rgb);
  float lS = Luma(texture(c_framebuffer, uv - vec2(0.0, rcp.y)).rgb);
  float lE = Luma(texture(c_framebuffer, uv + vec2(rcp.x, 0.0)).rgb);
  float lW = Luma(texture(c_framebuffer, uv - vec2(rcp.x, 0.0)).rgb);
  float lo = min(lM, min(min(lN, lS), min(lE, lW)));
  float hi = max(lM, max(max(lN, lS), max(lE, lW)));
  float range = hi - lo;
  if (range < max(fxaaQualityEdgeThresholdMin, hi * fxaaQualityEdgeThreshold)) {
    outColor = m;
    return;
  }
  float blend = smoothstep(0.0, 1.0, clamp(abs((lN + lS + lE + lW) * 0.25 - lM) / range, 0.0, 1.0));
  blend = blend * blend * fxaaQualitySubpix;
  bool horizontal = abs(lN + lS - 2.0 * lM) >= abs(lE + lW - 2.0 * lM);
  vec2 across = horizontal ? vec2(0.0, rcp.y) : vec2(rcp.x, 0.0);
  float positive = horizontal ? abs(lN - lM) : abs(lE - lM);
  float negative = horizontal ? abs(lS - lM) : abs(lW - lM);
  if (negative > positive) across = -across;
  outColor = mix(m, texture(c_framebuffer, uv + across), blend);
}
