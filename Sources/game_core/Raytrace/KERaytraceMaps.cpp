// The output maps shown as bytes in the helper bitmap: the direct property
// conversions, and the tone-mapped colour of the target map and of the
// diffuse and specular light (per-pixel global modes, local modes over
// blurred passes).
#include "KERaytrace.h"
#include "KmHalf.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using RT = _KERaytrace;

namespace {

// Properties 10 and 11 index this ramp with the field subtracted from a constant, so a larger
// field gives a lower entry: grey at entry 0, magenta at entry 9.
constexpr float kLevelRamp[10][3] = {{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}, {0, 0, 1},    {0, 0.5f, 1}, {0, 1, 0.5f},
                                     {0.5f, 1, 0.5f},    {1, 1, 0},    {1, 0.5f, 0}, {1, 0, 0},    {1, 0, 1}};
// Indexed by the bit length from MagnitudeEntry, so each step up the ramp is a doubling of the
// value. The last entry stands for 17 bits and more.
constexpr float kMagnitudeRamp[18][3] = {
    {0.25f, 0.25f, 0.25f}, {0.5f, 0.5f, 0.5f}, {0.7f, 0.7f, 0.7f}, {0.3f, 0.6f, 0.8f}, {0.3f, 0.3f, 0.8f},
    {0, 0, 1},             {0, 0.4f, 0.8f},    {0, 0.8f, 0.4f},    {0, 1, 0},          {0.5f, 1, 0},
    {1, 1, 0},             {0.5f, 0.5f, 0},    {1, 0, 1},          {0.5f, 0, 0.5f},    {0, 0.5f, 0.5f},
    {1, 1, 1},             {1, 0, 0},          {0, 1, 1}};
// Indexed by the two low tag bits. Values 0 and 3 both come out black, so the picture does not
// tell them apart.
constexpr float kNormalSource[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};

// truncate(c x 255 + 0.5) clamped to 0..255; NaN gives 0.
uint8_t Byte(float c)
{
  // The range tests come before the cast because converting an out-of-range float to an integer is
  // undefined. An input of 0.5 gives 128, and infinity gives 255.
  const float v = c * 255.0f + 0.5f;
  if (!(v >= 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(int32_t(v));
}

// The weights add up to 1, so a grey colour has its own channel value as luminance.
float Lum(const float c[3]) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; }

ke::Colori Pixel(const float c[3]) { return {Byte(c[0]), Byte(c[1]), Byte(c[2]), 255}; }
ke::Colori Grey(float g) { return {Byte(g), Byte(g), Byte(g), 255}; }

void Halves(float out[3], const uint16_t* h)
{
  for (int i = 0; i < 3; ++i) out[i] = KmHalfToFloat(h[i]);
}

// The fields of a props pixel.
struct Props
{
  // Points into the map pixel instead of copying it, so a Props must not outlive the pixel. Byte
  // offsets read here: 0 and 6 hold three halves each, 12 to 14 single bytes, 15 the tag, 16 and
  // 20 packed words, 24 two 16-bit counts, 28 a float.
  const uint8_t* b;
  explicit Props(const _KERaytracePropsPixel& p) : b(reinterpret_cast<const uint8_t*>(p.mWords)) {}
  uint32_t Word(int i) const
  {
    uint32_t w;
    // Copying through memcpy avoids the alignment and aliasing trouble that a cast of the byte
    // pointer could bring.
    std::memcpy(&w, b + 4 * i, 4);
    return w;
  }
  void Diffuse(float out[3]) const { HalvesAt(out, 0); }
  void Specular(float out[3]) const { HalvesAt(out, 6); }
  void HalvesAt(float out[3], int offset) const
  {
    uint16_t h[3];
    std::memcpy(h, b + offset, 6);
    Halves(out, h);
  }
  uint8_t Tag() const { return b[15]; }
  uint32_t Bits() const { return Word(4); }
  uint32_t Pair() const { return Word(5); }
  uint32_t CountA() const { return Word(6) & 0xFFFFu; }
  uint32_t CountB() const { return Word(6) >> 16; }
  float Value() const
  {
    float v;
    std::memcpy(&v, b + 28, 4);
    return v;
  }
};

// The bit length of mValue truncated to 32 bits and read as unsigned.
int32_t MagnitudeEntry(float v)
{
  // Values outside the signed 32-bit range become 0x80000000, since the direct cast would be
  // undefined for them. A negative whole part has its top bit set when read as unsigned, so -1 has
  // bit length 32 and lands on the last entry.
  uint32_t n;
  if (!(v == v)) n = 0;
  else if (v >= 2147483648.0f || v <= -2147483648.0f) n = 0x80000000u;
  else n = uint32_t(int32_t(v));
  // Zero is handled apart because __builtin_clz(0) is undefined. For example 5.7 truncates to 5,
  // which has three bits and selects entry 3; from 65536 upward the result stays at 17.
  const int32_t k = n == 0 ? 0 : 32 - __builtin_clz(n);
  return std::min(k, 17);
}

struct Rect
{
  // Both corners are inclusive, so a single pixel has x0 == x1 and loops over a Rect use <=.
  int32_t x0, y0, x1, y1;
  bool Empty() const { return x0 > x1 || y0 > y1; }
};

// Cuts an inclusive rectangle to the area that two bitmaps share. Asking for columns 0 to 2000 of
// bitmaps 640 and 512 wide gives 0 to 511. A bitmap of zero width gives x1 = -1, which Empty()
// reports and which makes the pixel loops run zero times.
template <typename A, typename B>
Rect Clip(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const A& a, const B& b)
{
  return {std::max(x0, 0), std::max(y0, 0), std::min({x1, a.width - 1, b.width - 1}),
          std::min({y1, a.height - 1, b.height - 1})};
}

} // namespace

// ---- tone-map settings

void RT::_ToneMapSettings::SetDefaults()
{
  // Modes 0 to 3 map each pixel by its own luminance; 4 and 5 also use the blurred surroundings.
  mMode = 4;
  mLinSlope = 1.5f, mLinPivot = 0.3f;
  mPowExp = 0.75f, mPowScale = 1.5f;
  mCurveOffset = 0.0f, mCurveScale = 1.0f, mCurveExp = 0.5f, mCurveSteps = 1.0f;
  // BuildPasses writes just the entries below its pass count, so clearing the arrays first leaves
  // the others at zero.
  std::fill_n(mPassRadius, kMaxPasses, 0.0f);
  std::fill_n(mPassWeight, kMaxPasses, 0.0f);
  mMaxRadius = 40;
  mLocalKey = 0.6f, mLocalFloor = 0.1f, mLocalMix = 0.35f;
  mLocalOffset = 0.0f, mLocalScale = 0.25f, mLocalSteps = 1.0f, mLocalExp = 0.5f;
  BuildPasses(_BlurParams{});
}

int32_t RT::_ToneMapSettings::BuildPasses(const _BlurParams& params)
{
  // A refused count leaves the earlier passes and mPassCount as they were.
  if (params.mCount <= 0 || params.mCount > kMaxPasses) return -1;
  mPassCount = params.mCount;
  float sum = 0.0f;
  for (int32_t i = 0; i < params.mCount; ++i) {
    // Runs from 0 at the first pass to 1 at the last; the lower bound of 1 on the divisor avoids
    // 0/0 with a single pass. Radii grow geometrically and are fractions of the source width: 0.01
    // with growth 2 gives 0.01, 0.02, 0.04.
    const float t = float(i) / float(std::max(params.mCount - 1, 1));
    mPassRadius[i] = i == 0 ? params.mFirst : mPassRadius[i - 1] * params.mGrowth;
    const float e = std::pow(t, params.mWeightExp);
    mPassWeight[i] = (1.0f - e) * params.mWeightStart + e * params.mWeightEnd;
    sum += mPassWeight[i];
  }
  // Scales the weights to a sum of 1, because _CombinePass adds the passes up and brightness
  // should not depend on their number. Raw weights 1 and 3 become 0.25 and 0.75.
  for (int32_t i = 0; i < params.mCount; ++i) mPassWeight[i] /= sum;
  return 0;
}

void RT::_ToneMapSettings::PassBlur(int32_t pass, int32_t sourceWidth, int32_t rw, int32_t rh, int32_t& radius,
                                    int32_t& factor) const
{
  // Bounded so that a wild fraction cannot ask for gigabytes of weights.
  const float want = float(sourceWidth) * mPassRadius[std::clamp(pass, 0, kMaxPasses - 1)];
  // The radius is in full-size source pixels and at least 1; it is not divided by the factor.
  radius = want >= 1.0f ? int32_t(std::min(want, 16777216.0f)) : 1;
  const int64_t maxRadius = std::max(mMaxRadius, 1);
  int32_t f = 1;
  // Finds the smallest power of two whose product with the limit exceeds the radius. With a limit
  // of 40 and a radius of 100, 2 gives 80, which is too small, and 4 gives 160, so the factor is
  // 4. It is then halved until it fits the saved rectangle.
  if (maxRadius <= radius) {
    f = 2;
    while (maxRadius * f <= radius && f < (1 << 30)) f *= 2;
  }
  while (f > 1 && (f > rw || f > rh)) f /= 2;
  // The cap wins over the radius limit: radius 1000 with limit 40 asks for 32 but gets 16.
  factor = std::min(f, 16);
}

float RT::_ToneMapSettings::ToneCurve(float l) const
{
  // Clamping before the power keeps its base from being negative. With the defaults, luminance
  // 0.04 becomes 0.2 here, and one smoothstep turns that into 0.104.
  const float t = std::pow(std::clamp((l + mCurveOffset) * mCurveScale, 0.0f, 1.0f), mCurveExp);
  // A fractional step count blends two neighbouring curves: 1.25 steps take three quarters of one
  // smoothstep and one quarter of two, so the contrast setting changes without jumps.
  const float n = std::trunc(mCurveSteps), a = mCurveSteps - n;
  const int32_t steps = n >= 0.0f ? int32_t(std::min(n, 255.0f)) : 0;
  return KmSmoothstepN(t, steps + 1) * a + KmSmoothstepN(t, steps) * (1.0f - a);
}

float RT::_ToneMapSettings::LocalToneCurve(float l, float lb) const
{
  // Measures the pixel against its surroundings lb, which the caller must keep above zero. With
  // the defaults a pixel as bright as its surroundings gives 0.25, then 0.5 after the power and
  // the smoothstep; one four times as bright reaches 1.
  const float t = std::pow(std::clamp(mLocalScale / lb * (l + mLocalOffset), 0.0f, 1.0f), mLocalExp);
  const float n = std::trunc(mLocalSteps), a = mLocalSteps - n;
  const int32_t steps = n >= 0.0f ? int32_t(std::min(n, 255.0f)) : 0;
  return KmSmoothstepN(t, steps + 1) * a + KmSmoothstepN(t, steps) * (1.0f - a);
}

float KmSmoothstepN(float x, int32_t n)
{
  // Inputs in 0..1 stay there, with 0, 0.5 and 1 unmoved; each round steepens the middle. A count
  // of zero returns x unchanged.
  for (int32_t i = 0; i < n; ++i) x = x * x * (3.0f - 2.0f * x);
  return x;
}

// ---- the helper bitmap

void RT::_ClearHelper(uint32_t colour)
{
  if (!mHelperBitmap.data || mHelperBitmap.height <= 0 || mHelperBitmap.width <= 0) return;
  // Red is the lowest byte of the colour and alpha the highest, so 0x55FFFFFF is white with alpha
  // 0x55.
  const ke::Colori c{uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)};
  for (int32_t y = 0; y < mHelperBitmap.height; ++y)
    std::fill_n(mHelperBitmap.data + int64_t(mHelperBitmap.stride) * y, mHelperBitmap.width, c);
}

int32_t RT::_PrepareHelper(bool targetSource)
{
  const int32_t w = targetSource ? mTargetMap.width : mPropsMap.width;
  const int32_t h = targetSource ? mTargetMap.height : mPropsMap.height;
  if (targetSource ? !mTargetMap.data : !mPropsMap.data) {
    gLog << (targetSource ? "Cannot save target map, map not initialized.\n"
                          : "Props map not initialized when saving prop map.\n");
    return -1;
  }
  // A helper that is already large enough is kept with its old pixels, so a save of a small
  // rectangle leaves the rest of the picture alone. Only a newly created one is cleared.
  if (mHelperBitmap.width < w || mHelperBitmap.height < h) {
    mHelperBitmap.Create(w, h, true, nullptr);
    if (!mHelperBitmap.data) {
      gLog << "Failed to init helper when saving map.\n";
      return -1;
    }
    _ClearHelper(0x55FFFFFFu);
  }
  return w < 0 ? -1 : 0;
}

float RT::_MaxMaterialLuminance(int32_t mode) const
{
  if (mode != 0) return 0.0f;
  float best = 0.0f;
  for (const _TracedDb& db : mTracedDbs) {
    // Databases without a built table are skipped. With none built the result is 0, which SaveMap
    // raises to a tiny value before dividing.
    if (!db.mMaterialTableBuilt) continue;
    best = std::max({best, Lum(db.mDefault.mColour), Lum(db.mDefault.mColour2)});
    const int32_t n = std::clamp(db.mMaterialCount, 0, kMaxMaterials);
    for (int32_t i = 0; i < n; ++i)
      best = std::max({best, Lum(db.mMaterials[i].mColour), Lum(db.mMaterials[i].mColour2)});
  }
  return best;
}

int32_t RT::SaveMap(int32_t property, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  if (property < 0 || property > 17) {
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: _KERaytrace::SaveMap: Invalid property specified.\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }
  // Properties 0, 2 and 4 are the tone-mapped forms of 1, 3 and 5, which convert the same colours
  // straight to bytes.
  if (property == 0) return _SaveTargetHDR(x0, y0, x1, y1);
  if (property == 2) return _SaveDiffuseHDR(x0, y0, x1, y1);
  if (property == 4) return _SaveSpecularHDR(x0, y0, x1, y1);
  const bool target = property == 1;
  if (_PrepareHelper(target) != 0) return -1;
  const Rect r = target ? Clip(x0, y0, x1, y1, mHelperBitmap, mTargetMap) : Clip(x0, y0, x1, y1, mHelperBitmap, mPropsMap);
  // A rectangle wholly outside the bitmaps counts as success with nothing written.
  if (r.Empty()) return 0;

  const float pixels = float(std::max(mRunStats.mPixels, 1u));
  const float avgA = float(mRunStats.mTotalA) / pixels, avgB = float(mRunStats.mTotalB) / pixels;
  // Scales the 12-bit luminances of property 9 so that the brightest material shows as full
  // intensity. With a greatest luminance of 0.5 the scale is 2, and a field of 2048 reaches 255.
  const float lumScale = 1.0f / std::max(_MaxMaterialLuminance(0), 0.000001f);
  // An average of zero gives black instead of a division by zero.
  const auto ratio = [](float v, float avg) { return avg != 0.0f ? Grey(v / avg) : ke::Colori{0, 0, 0, 255}; };
  for (int32_t y = r.y0; y <= r.y1; ++y) {
    ke::Colori* out = mHelperBitmap.data + int64_t(mHelperBitmap.stride) * y;
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      float c[3];
      if (target) {
        Halves(c, mTargetMap.data[int64_t(mTargetMap.stride) * y + x].c);
        out[x] = Pixel(c);
        continue;
      }
      const Props p(mPropsMap.data[int64_t(mPropsMap.stride) * y + x]);
      switch (property) {
      case 3:
        p.Diffuse(c);
        out[x] = Pixel(c);
        break;
      case 5:
        p.Specular(c);
        out[x] = Pixel(c);
        break;
      case 6:
        out[x] = {p.b[12], p.b[13], p.b[14], 255};
        break;
      case 7:
        out[x] = Pixel(kNormalSource[p.Tag() & 3]);
        break;
      case 8: {
        // Each flag adds its own colour mix, so combinations can be told apart. With all three set
        // green sums to 1.2, which Byte limits to 255.
        const float a = float((p.Bits() >> 13) & 1), b = float((p.Bits() >> 14) & 1), d = float((p.Bits() >> 15) & 1);
        const float m[3] = {0.6f * a, 0.3f * a + 0.6f * b + 0.3f * d, 0.3f * b + 0.7f * d};
        out[x] = Pixel(m);
        break;
      }
      case 9: {
        const float m[3] = {0.0f, float(p.Pair() & 0xFFFu) / 4095.0f * lumScale,
                            float((p.Pair() >> 12) & 0xFFFu) / 4095.0f * lumScale};
        out[x] = Pixel(m);
        // Red takes bits 5 to 12 unscaled, the cast dropping the higher ones. It must follow the
        // Pixel call, which sets red to zero.
        out[x].r = uint8_t(p.Bits() >> 5);
        break;
      }
      case 10:
        // Uses tag bits 2 to 6: 0 gives the last ramp entry, 9 and above the first.
        out[x] = Pixel(kLevelRamp[std::clamp(9 - int32_t((p.Tag() >> 2) & 31), 0, 9)]);
        break;
      case 11:
        // The offset of 12 moves the visible range: fields 3 to 12 spread over the ramp and values
        // beyond either end share its end colours.
        out[x] = Pixel(kLevelRamp[std::clamp(12 - int32_t(p.Bits() & 31), 0, 9)]);
        break;
      case 12:
        // White stands for four times the average, so an average pixel shows as 64. Property 16
        // uses twice the average, which puts it at 128.
        out[x] = ratio(float(p.CountA()), 4.0f * avgA);
        break;
      case 15:
        out[x] = ratio(float(p.CountB()), 4.0f * avgB);
        break;
      case 16:
        out[x] = ratio(p.Value(), 2.0f * avgB);
        break;
      case 17:
        out[x] = Pixel(kMagnitudeRamp[MagnitudeEntry(p.Value())]);
        break;
      default: // 13 and 14 carry nothing to show
        out[x] = {128, 128, 128, 255};
        break;
      }
    }
  }
  return 0;
}

// ---- tone-mapped saves

int32_t RT::_SaveTargetHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return _SaveHDR(_HdrSource::kTarget, x0, y0, x1, y1);
}

int32_t RT::_SaveDiffuseHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return _SaveHDR(_HdrSource::kDiffuse, x0, y0, x1, y1);
}

int32_t RT::_SaveSpecularHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return _SaveHDR(_HdrSource::kSpecular, x0, y0, x1, y1);
}

namespace {

// Does no bounds or null checks: callers test the map's data and clip the coordinates first.
void SourceColour(const RT& rt, RT::_HdrSource source, int32_t x, int32_t y, float c[3])
{
  if (source == RT::_HdrSource::kTarget) {
    Halves(c, rt.mTargetMap.data[int64_t(rt.mTargetMap.stride) * y + x].c);
    return;
  }
  const Props p(rt.mPropsMap.data[int64_t(rt.mPropsMap.stride) * y + x]);
  if (source == RT::_HdrSource::kDiffuse) p.Diffuse(c);
  else p.Specular(c);
}

} // namespace

int32_t RT::_SaveHDR(_HdrSource source, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  const bool target = source == _HdrSource::kTarget;
  if (_PrepareHelper(target) != 0) return -1;
  const int32_t sw = target ? mTargetMap.width : mPropsMap.width;
  const int32_t sh = target ? mTargetMap.height : mPropsMap.height;
  const _ToneMapSettings& tm = mToneMap;
  if (tm.mMode <= 3) {
    if (tm.mMode < 0) return 0;
    const Rect r = target ? Clip(x0, y0, x1, y1, mHelperBitmap, mTargetMap) : Clip(x0, y0, x1, y1, mHelperBitmap, mPropsMap);
    for (int32_t y = r.y0; y <= r.y1; ++y)
      for (int32_t x = r.x0; x <= r.x1; ++x) {
        float c[3];
        SourceColour(*this, source, x, y, c);
        // The floor keeps the division by l below finite for black pixels. Scaling the three
        // channels by the same g / l changes the luminance to g and keeps their proportions.
        const float l = std::max(Lum(c), 0.000001f);
        float g;
        switch (tm.mMode) {
        case 0: // Reinhard: c / (L + 1)
          g = l / (l + 1.0f);
          break;
        case 1:
          // The pivot luminance maps to 0.5. With the defaults, 0.3 gives 0.5 and 0.5 gives 0.8.
          g = (l - tm.mLinPivot) * tm.mLinSlope + 0.5f;
          break;
        case 2:
          g = tm.mPowScale * std::pow(l, tm.mPowExp);
          break;
        default:
          g = tm.ToneCurve(l);
          break;
        }
        const float o[3] = {c[0] * g / l, c[1] * g / l, c[2] * g / l};
        mHelperBitmap.data[int64_t(mHelperBitmap.stride) * y + x] = Pixel(o);
      }
    return 0;
  }

  if (mHdrHelperBitmap.width < sw || mHdrHelperBitmap.height < sh) {
    mHdrHelperBitmap.Create(sw, sh, true, nullptr);
    if (!mHdrHelperBitmap.data) {
      gLog << "Failed to resize HDR helper bitmap when saving HDR result.\n";
      return -1;
    }
    for (int32_t y = 0; y < sh; ++y)
      std::fill_n(mHdrHelperBitmap.data + int64_t(mHdrHelperBitmap.stride) * y, sw, KmFloat3{{0.5f, 0.5f, 0.5f}});
  }
  if (sw < 0) return -1;
  // Rebuilt on every save so that changes to mBlurParams take effect; tm refers to the same
  // settings and sees the new passes. If the parameters are refused, the previous passes are used.
  mToneMap.BuildPasses(mBlurParams);
  const Rect r = Clip(x0, y0, x1, y1, mHelperBitmap, mHdrHelperBitmap);
  if (r.Empty()) return 0;
  const int32_t passes = std::min(tm.mPassCount, _ToneMapSettings::kMaxPasses);
  for (int32_t i = 0; i < passes; ++i) {
    int32_t radius, factor;
    tm.PassBlur(i, sw, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, radius, factor);
    // The blur works in place on the HDR helper, so each pass needs a fresh copy of the source;
    // otherwise it would blur the result of the pass before.
    _CopyToHdrHelper(source, r.x0, r.y0, r.x1, r.y1);
    if (_BlurHDRBy(mHdrHelperBitmap, factor, radius, r.x0, r.y0, r.x1, r.y1) != 0) {
      gLog << "Error: Failed to apply blur to a HDR image when tone-mapping.\n";
      return -1;
    }
    // Passes must run in ascending order, because pass 0 overwrites the helper pixels and the
    // later ones add to them.
    _CombinePass(source, i, r.x0, r.y0, r.x1, r.y1);
  }
  return 0;
}

void RT::_CopyToHdrHelper(_HdrSource source, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  const bool target = source == _HdrSource::kTarget;
  if (!mHdrHelperBitmap.data || (target ? !mTargetMap.data : !mPropsMap.data)) return;
  const Rect r =
      target ? Clip(x0, y0, x1, y1, mHdrHelperBitmap, mTargetMap) : Clip(x0, y0, x1, y1, mHdrHelperBitmap, mPropsMap);
  for (int32_t y = r.y0; y <= r.y1; ++y)
    for (int32_t x = r.x0; x <= r.x1; ++x)
      SourceColour(*this, source, x, y, mHdrHelperBitmap.data[int64_t(mHdrHelperBitmap.stride) * y + x].c);
}

int32_t RT::_CombinePass(_HdrSource source, int32_t pass, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  const _ToneMapSettings& tm = mToneMap;
  if (tm.mMode != 4 && tm.mMode != 5) return -1;
  const bool target = source == _HdrSource::kTarget;
  if (!mHdrHelperBitmap.data || !mHelperBitmap.data || (target ? !mTargetMap.data : !mPropsMap.data)) return -1;
  // Clipping twice limits the rectangle to the three bitmaps that the loop reads or writes.
  Rect r = Clip(x0, y0, x1, y1, mHelperBitmap, mHdrHelperBitmap);
  r = target ? Clip(r.x0, r.y0, r.x1, r.y1, mHelperBitmap, mTargetMap) : Clip(r.x0, r.y0, r.x1, r.y1, mHelperBitmap, mPropsMap);
  const float w = tm.mPassWeight[std::clamp(pass, 0, _ToneMapSettings::kMaxPasses - 1)];
  for (int32_t y = r.y0; y <= r.y1; ++y)
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      float c[3], o[3];
      SourceColour(*this, source, x, y, c);
      const float* b = mHdrHelperBitmap.data[int64_t(mHdrHelperBitmap.stride) * y + x].c;
      if (tm.mMode == 4) {
        float lb = Lum(b);
        const float m = tm.mLocalFloor;
        // The curve meets the line lb = m with equal value and slope, so no edge shows where the
        // floor sets in. With m = 0.1, a luminance of 0.05 is raised to about 0.067.
        if (!(lb >= m)) lb = m * m / (2.0f * m - lb); // soft floor: m/2 at 0
        // Blends the locally exposed colour with the plain clipped one. With the defaults, c = 0.3
        // and lb = 0.1 give 1.8 x 0.35 + 0.3 x 0.65 = 0.825.
        for (int i = 0; i < 3; ++i)
          o[i] = (c[i] * tm.mLocalKey / lb) * tm.mLocalMix + std::min(c[i], 1.0f) * (1.0f - tm.mLocalMix);
      } else {
        const float l = std::max(Lum(c), 0.000001f), lb = std::max(Lum(b), 0.000001f);
        const float k = tm.LocalToneCurve(l, lb);
        for (int i = 0; i < 3; ++i) o[i] = c[i] * k / l;
      }
      ke::Colori& px = mHelperBitmap.data[int64_t(mHelperBitmap.stride) * y + x];
      // The sum is kept in the 8-bit helper itself, so it is rounded and clamped after each pass.
      // Two passes of weight 0.5 on a value of 1 store 128, then 255.
      if (pass == 0) {
        px = {Byte(o[0] * w), Byte(o[1] * w), Byte(o[2] * w), 255};
      } else {
        px = {Byte(o[0] * w + float(px.r) / 255.0f), Byte(o[1] * w + float(px.g) / 255.0f),
              Byte(o[2] * w + float(px.b) / 255.0f), 255};
      }
    }
  return 0;
}
