// UI material fragment text: distance-field glyph quads (and every quad of a window drawn
// as one mesh). A quad whose edge word carries no distance range (byte 3 is 0, as the quad
// builders write it for every quad that is not a distance-field glyph) is drawn as a plain
// textured quad; a glyph quad reads its distance from the atlas and widens or softens its
// edge by the word's dilate and soft bytes. Clipped like the plain material.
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
  // A record without a transform carries rows whose first two are zero (the unused
  // transform); the pixel is then taken as it is.
  vec2 p = pixel;
  if (any(notEqual(uiClipData[17], vec4(0.0))) || any(notEqual(uiClipData[18], vec4(0.0))))
    p = (mat4(uiClipData[17], uiClipData[18], uiClipData[19], uiClipData[20]) * vec4(pixel, 0.0, 1.0)).xy;
  float coverage = 1.0;
  for (int k = 0; k < UI_MAX_CLIPS; ++k) {
    if (k >= count) break;
    vec4 box = uiClipData[1 + 4 * k];
    vec4 radii = uiClipData[2 + 4 * k];
    vec2 d = p - box.xy;
    float r = d.x < 0.0 ? (d.y < 0.0 ? radii.x : radii.w) : (d.y < 0.0 ? radii.y : radii.z);
    vec2 q = abs(d) - box.zw + vec2(r);
    float distance = length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
    coverage *= clamp(0.5 - distance, 0.0, 1.0);
  }
  return coverage;
}

float Median(vec3 v)
{
  return max(min(v.r, v.g), min(max(v.r, v.g), v.b));
}

void main()
{
  vec4 sampled = texture(tex, uiTexCoord);
  vec4 color;
  float pxRange = uiParams.w * 255.0;
  if (pxRange < 0.5) {
    color = sampled * uiColor;
  } else {
    // Atlas texels per screen pixel give the distance range in screen pixels.
    vec2 texelsPerPixel = fwidth(uiTexCoord) * vec2(textureSize(tex, 0));
    float screenRange = max(pxRange / max(max(texelsPerPixel.x, texelsPerPixel.y), 1e-4), 1.0);
    float dilate = (uiParams.x * 255.0 - 127.0) / 254.0;
    float soft = uiParams.y * 255.0 / 254.0;
    float distance = (Median(sampled.rgb) - 0.5 + dilate) * screenRange;
    float width = max(soft * screenRange, 1.0);
    color = vec4(uiColor.rgb, uiColor.a * clamp(distance / width + 0.5, 0.0, 1.0));
  }
  color.a *= ClipCoverage(uiPixel);
  outColor = color;
}
