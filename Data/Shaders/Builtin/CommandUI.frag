// Command-UI fragment text: the batch's texture times the vertex colour, cut by up to
// UI_MAX_CLIPS rounded clip shapes of the batch's clip block. A quad whose edge word carries
// a distance range is a distance-field glyph and is evaluated as the UI material text does,
// since one window batch holds glyph and plain quads alike.
#include <Include/KeCommon.glsl>

#define UI_MAX_CLIPS 4

// 0: (clip count, 0, 0, 0); 1 + 4k .. 4 + 4k: shape k (centre and half size, radii,
// radii, corner factors); 17 .. 20: the clip transform's rows.
#ifdef KE_COMMAND_UI
// The UI window pass carries the batch's block as loose constants: vector 0 is
// uiClipMeta, vector 1 + 4k + j column j of uiClip<k>, vector 17 + j column j of
// uiClipHole; the texture is uiTexture and the frame time effectTime.x.
uniform sampler2D uiTexture;
uniform vec4 uiClipMeta;
uniform mat4 uiClip0;
uniform mat4 uiClip1;
uniform mat4 uiClip2;
uniform mat4 uiClip3;
uniform mat4 uiClipHole;
uniform vec4 effectTime;
vec4 ClipVector(int i)
{
  if (i == 0) return uiClipMeta;
  if (i >= 17) return uiClipHole[i - 17];
  int k = (i - 1) / 4;
  int j = (i - 1) - 4 * k;
  if (k == 0) return uiClip0[j];
  if (k == 1) return uiClip1[j];
  if (k == 2) return uiClip2[j];
  return uiClip3[j];
}
#define KE_UI_TEXTURE uiTexture
#else
uniform sampler2D tex;
uniform vec4 uiClipData[21];
vec4 ClipVector(int i) { return uiClipData[i]; }
#define KE_UI_TEXTURE tex
#endif

in vec2 uiTexCoord;
in vec4 uiColor;
in vec4 uiParams;
in vec2 uiPixel;

KE_LOCATION(0) out vec4 outColor;

float ClipCoverage(vec2 pixel)
{
  int count = int(ClipVector(0).x);
  if (count <= 0) return 1.0;
  // A record without a transform carries rows whose first two are zero; the pixel
  // is then taken as it is (a zero matrix would put every pixel at the origin).
  vec2 p = pixel;
  if (any(notEqual(ClipVector(17), vec4(0.0))) || any(notEqual(ClipVector(18), vec4(0.0))))
    p = (mat4(ClipVector(17), ClipVector(18), ClipVector(19), ClipVector(20)) * vec4(pixel, 0.0, 1.0)).xy;
  float coverage = 1.0;
  for (int k = 0; k < UI_MAX_CLIPS; ++k) {
    if (k >= count) break;
    vec4 box = ClipVector(1 + 4 * k);
    vec4 radii = ClipVector(2 + 4 * k);
    vec2 d = p - box.xy;
    // The radius of the quadrant the pixel lies in.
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
  vec4 sampled = texture(KE_UI_TEXTURE, uiTexCoord);
  vec4 color;
  float pxRange = uiParams.w * 255.0;
  if (pxRange < 0.5) {
    color = sampled * uiColor;
  } else {
    // Atlas texels per screen pixel give the distance range in screen pixels.
    vec2 texelsPerPixel = fwidth(uiTexCoord) * vec2(textureSize(KE_UI_TEXTURE, 0));
    float screenRange = max(pxRange / max(max(texelsPerPixel.x, texelsPerPixel.y), 1e-4), 1.0);
    float dilate = (uiParams.x * 255.0 - 127.0) / 254.0;
    float soft = uiParams.y * 255.0 / 254.0;
    float distance = (Median(sampled.rgb) - 0.5 + dilate) * screenRange;
    float width = max(soft * screenRange, 1.0);
    color = vec4(uiColor.rgb, uiColor.a * clamp(distance / width + 0.5, 0.0, 1.0));
  }
#ifdef KE_COMMAND_UI
  color.a *= ClipCoverage(uiPixel);
  // The pass binds the frame time whether or not a text animates; reading it keeps the
  // constant in the program without changing a pixel.
  if (effectTime.y < -1.0e30) color = vec4(0.0);
#endif
  outColor = color;
}
