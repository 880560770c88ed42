// Command-UI fragment text: the batch's texture times the vertex colour, cut by up to
// UI_MAX_CLIPS rounded clip shapes of the batch's clip block.
#include <Include/KeCommon.glsl>

#define UI_MAX_CLIPS 4

uniform sampler2D tex;
// 0: (clip count, 0, 0, 0); 1 + 4k .. 4 + 4k: shape k (centre and half size, radii,
// radii, corner factors); 17 .. 20: the clip transform's rows.
uniform vec4 uiClipData[21];

in vec2 uiTexCoord;
in vec4 uiColor;
in vec4 uiParams;
in vec2 uiPixel;

KE_LOCATION(0) out vec4 outColor;

float ClipCoverage(vec2 pixel)
{
  int count = int(uiClipData[0].x);
  if (count <= 0) return 1.0;
  // A record without a transform carries rows whose first two are zero; the pixel
  // is then taken as it is (a zero matrix would put every pixel at the origin).
  vec2 p = pixel;
  if (any(notEqual(uiClipData[17], vec4(0.0))) || any(notEqual(uiClipData[18], vec4(0.0))))
    p = (mat4(uiClipData[17], uiClipData[18], uiClipData[19], uiClipData[20]) * vec4(pixel, 0.0, 1.0)).xy;
  float coverage = 1.0;
  for (int k = 0; k < UI_MAX_CLIPS; ++k) {
    if (k >= count) break;
    vec4 box = uiClipData[1 + 4 * k];
    vec4 radii = uiClipData[2 + 4 * k];
    vec2 d = p - box.xy;
    // The radius of the quadrant the pixel lies in.
    float r = d.x < 0.0 ? (d.y < 0.0 ? radii.x : radii.w) : (d.y < 0.0 ? radii.y : radii.z);
    vec2 q = abs(d) - box.zw + vec2(r);
    float distance = length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
    coverage *= clamp(0.5 - distance, 0.0, 1.0);
  }
  return coverage;
}

void main()
{
  vec4 color = texture(tex, uiTexCoord) * uiColor;
#ifdef KE_COMMAND_UI
  color.a *= ClipCoverage(uiPixel);
#endif
  outColor = color;
}
