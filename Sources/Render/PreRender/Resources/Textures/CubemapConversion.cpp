// The panorama-to-cube conversion of the sky-box texture: one converter per source pixel
// format (a template over the image layer's texel codec), a dome and a sphere form of
// each, and the seam blend of the 8-bit colour formats.
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"

#include "Core/Image/PixelSample.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace ke::render {

namespace {

using pixelsample::Texel;

// The colour's channel scale per format, in the format's logical channel order. The
// 32-bit integer formats take their types' maxima: 2^31 and 2^32 would overflow at 1.0.
template <PixelFormat F>
constexpr std::array<double, 4> ColorScale()
{
  // Channels that a format does not store get scale 0, so their fade value is 0 whatever the
  // colour says: RGB565 has no alpha and R32f aside, the single-channel signed formats use the
  // first channel alone.
  switch (F) {
    case PixelFormat::RGB565: return {31, 63, 31, 0};
    case PixelFormat::RGBA5551: return {31, 31, 31, 1};
    case PixelFormat::RGBA4444: return {15, 15, 15, 15};
    case PixelFormat::RGB10A2: return {1023, 1023, 1023, 3};
    case PixelFormat::RGB16U:
    case PixelFormat::RGBA16U:
    case PixelFormat::UInt16: return {65535, 65535, 65535, 65535};
    case PixelFormat::R32f:
    case PixelFormat::RGB32f:
    case PixelFormat::RGBA32f: return {1, 1, 1, 1};
    case PixelFormat::Int8: return {127, 0, 0, 0};
    case PixelFormat::Int16: return {32767, 0, 0, 0};
    case PixelFormat::Int32: return {2147483647.0, 0, 0, 0};
    case PixelFormat::UInt32: return {4294967295.0, 0, 0, 0};
    // The remaining formats that ConvertToCubemap dispatches, among them the 8888, sRGB, A8, LA88
    // and UInt8 ones, scale by 255.
    default: return {255, 255, 255, 255};
  }
}

// Truncation into the channel type, clamped to its range so that no input is undefined.
template <typename C>
C ToChannelValue(double v)
{
  if constexpr (std::is_floating_point_v<C>) {
    // Float channels pass through unclamped, so colours above 1.0 keep their value.
    return C(v);
  } else {
    // NaN is the one value that differs from itself. It has to leave here, because std::clamp
    // would let it through and converting it to an integer is undefined.
    if (!(v == v)) return C(0);
    const double lo = double(std::numeric_limits<C>::lowest()), hi = double(std::numeric_limits<C>::max());
    // Clamping comes before the cast, since an out-of-range cast is undefined. For an int8_t
    // channel, -2.0 * 127 = -254 becomes -128.
    return C(std::clamp(std::trunc(v), lo, hi));
  }
}

} // namespace

// The float formats' bilinear taps, mirrored-repeat addressed like every panorama sample.
void SampleBilinearRgb32f(const PixelView2D& view, float x, float y, float* out)
{
  // The caller's out must have room for four floats, even though RGB32f stores three.
  SampleBilinear<PixelFormat::RGB32f, PixelAddressMode::MirroredRepeat>(view, &out[0], &out[1], &out[2], &out[3], x, y);
}
void SampleBilinearRgba32f(const PixelView2D& view, float x, float y, float* out)
{
  SampleBilinear<PixelFormat::RGBA32f, PixelAddressMode::MirroredRepeat>(view, &out[0], &out[1], &out[2], &out[3], x,
                                                                          y);
}

// Works backwards from the result: each cube texel becomes a direction, the direction an azimuth
// and elevation, and those a position in the panorama to sample. Level 0 must exist, be non-empty
// and hold width x height texels; ConvertToCubemap checks this before it calls, and nothing here
// checks it again.
template <PixelFormat F>
Image SkyboxTexture::ConvertToCubemapTyped(const Image& source, const Vec4f& color, float strength, bool dome)
{
  using T = Texel<F>;
  using C = typename T::Channel;
  const Image::Level& top = source.levels[0];
  const std::array<double, 4> scale = ColorScale<F>();
  const float colorIn[4] = {color.x, color.y, color.z, color.w};
  C fade[4];
  // The fade colour is brought into channel units once, before the loops, so it can be mixed
  // directly with sampled values. On an 8-bit channel 0.5 gives 127.5, which truncates to 127.
  for (int k = 0; k < 4; ++k) fade[k] = ToChannelValue<C>(double(colorIn[k]) * scale[k]);

  PixelView2D view;
  view.width = top.width;
  view.height = top.height;
  // The source rows are taken as tightly packed, with no padding between them.
  view.rowPitch = uint64_t(top.width) * T::kBytes;
  view.data = top.data;

  constexpr uint32_t N = kSkyboxFaceSize;
  Image cube(Vec2ui(N, N), 1, true, F);
  uint8_t* out = cube.levels[0].data;
  // Spans are size minus one, so the normalised coordinate 1.0 lands on the last texel. The
  // subtraction is unsigned and would wrap for a size of 0, which the caller has excluded.
  const float widthSpan = float(top.width - 1), heightSpan = float(top.height - 1);
  const float step = 1.0f / float(N);
  for (int f = 0; f < 6; ++f) {
    // A timed scope per face: a studio's first frame converts its sky here for seconds, and
    // the signal watcher takes a frame thread that enters no scope for long for stuck.
    KELog::ScopeBegin("SkyboxTexture::ConvertToCubemap face");
    for (uint32_t y = 0; y < N; ++y) {
      // Rows map to v from -1 at y = 0 through 0 at y = 512 to about 0.998 at y = 1023.
      const float v = 2.0f * float(y) * step - 1.0f;
      for (uint32_t x = 0; x < N; ++x) {
        const float u = 2.0f * float(x) * step - 1.0f;
        const Vec3f d = CubeFaceDirection(u, v, f);
        // 0.6366 is about 2/pi and 0.3183 about 1/pi. A dome therefore runs from -1 (down) through
        // 0 (horizon) to 1 (up), with the horizon on source row 0. A sphere runs from 0 (down) to
        // 1 (up), with the horizon at 0.5.
        const float e = dome ? std::asin(d.y) * 0.6366f : std::asin(d.y) * 0.3183f + 0.5f;
        // 0.1591 is about 1/(2 pi), which maps the full circle to 0..1. The +X direction falls on
        // the middle of the row, and the two row ends meet at -X, where BlendSeam has evened them
        // out for the formats it handles.
        const float a = std::atan2(d.z, d.x) * 0.1591f + 0.5f;
        C s[4];
        // The branch is chosen at compile time because the float helpers take a float pointer,
        // which s is only when the channel type is float.
        if constexpr (F == PixelFormat::RGB32f)
          SampleBilinearRgb32f(view, a * widthSpan, e * heightSpan, s);
        else if constexpr (F == PixelFormat::RGBA32f)
          SampleBilinearRgba32f(view, a * widthSpan, e * heightSpan, s);
        else
          SampleBilinear<F, PixelAddressMode::MirroredRepeat>(view, &s[0], &s[1], &s[2], &s[3], a * widthSpan,
                                                              e * heightSpan);
        // Only a dome gets here: the sphere's rounded constant keeps e just above 0 even straight
        // down. At d.y = -0.5, e is about -0.333, so with strength 1 t is about 0.667 and the
        // texel is one third fade colour. A larger strength fades sooner, and strength 0 gives t =
        // 1, no fade at all.
        if (e < 0.0f) {
          // Fades from the mirrored panorama at the horizon to the colour straight down;
          // the base is kept in [0, 1] so the fractional power stays real.
          const double t = std::pow(1.0 - std::min(1.0, -double(e)), double(strength));
          for (int k = 0; k < 4; ++k) s[k] = ToChannelValue<C>(double(fade[k]) * (1.0 - t) + double(s[k]) * t);
        }
        // Faces lie one after another in level 0, each N rows of N texels, so face 2 starts at
        // texel 2 * 1024 * 1024 = 2097152.
        T::Encode(out + ((uint64_t(f) * N + y) * N + x) * T::kBytes, s);
      }
    }
    // Closes the scope opened for this face. An early exit added to the loops above would have to
    // close it too.
    KELog::ScopeEnd("SkyboxTexture::ConvertToCubemap face");
  }
  return cube;
}

namespace {

template <PixelFormat F>
Image Convert(const Image& source, const Vec4f& color, float strength, bool dome)
{
  return SkyboxTexture::ConvertToCubemapTyped<F>(source, color, strength, dome);
}

} // namespace

// On the four side faces y is -v, so row 0 looks up and the last row down. Face 4 at u = v = 0
// gives (0, 0, 1).
Vec3f CubeFaceDirection(float u, float v, int face) noexcept
{
  Vec3f d(0, 0, 0);
  switch (face) {
    case 0: d = Vec3f(1, -v, -u); break;
    case 1: d = Vec3f(-1, -v, u); break;
    case 2: d = Vec3f(u, 1, v); break;
    case 3: d = Vec3f(u, -1, -v); break;
    case 4: d = Vec3f(u, -v, 1); break;
    case 5: d = Vec3f(-u, -v, -1); break;
    // Leaves before the normalisation, which would divide zero by zero.
    default: return d;
  }
  // One component is always 1 or -1 here, so the length is at least 1 and the divisions are well
  // defined.
  const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  return Vec3f(d.x / length, d.y / length, d.z / length);
}

Image SkyboxTexture::BlendSeam(const Image& source, float bandFraction)
{
  Image result(source);
  if (result.levels.empty() || !result.levels[0].data) return result;
  // Every format other than the two 3-byte ones is treated as four one-byte channels, so callers
  // must pass 8-bit colour formats only.
  const uint32_t bytes = (source.format == PixelFormat::RGB888 || source.format == PixelFormat::BGR888) ? 3 : 4;
  const Image::Level& level = result.levels[0];
  const uint32_t w = level.width;
  // Computed in 64 bits so that large sizes cannot wrap. A level with too few bytes comes back as
  // an unblended copy.
  if (w == 0 || uint64_t(w) * level.height * bytes > level.size) return result;
  // With w = 2048 and a fraction of 0.05, band is 51.2, left is 51 and right is int(2047 - 51.2) =
  // 1995. Columns 51 to 1995 stay untouched.
  const float band = float(w) * bandFraction * 0.5f;
  const int left = int(band);
  const int right = int(float(w - 1) - band);
  for (uint32_t row = 0; row < level.height; ++row) {
    uint8_t* p = level.data + uint64_t(row) * w * bytes;
    const uint8_t* first = p;
    const uint8_t* last = p + uint64_t(w - 1) * bytes;
    float dl[4], dr[4];
    for (uint32_t c = 0; c < bytes; ++c) {
      // The offsets are taken before the row is changed, because the loop below overwrites both
      // end texels. Ends of 100 and 140 average 120, giving offsets of +20 and -20, so both ends
      // become 120 and the correction fades out inwards.
      const float avg = (float(first[c]) + float(last[c])) * 0.5f;
      dl[c] = avg - float(first[c]);
      dr[c] = avg - float(last[c]);
    }
    for (uint32_t x = 0; x < w; ++x) {
      const int ix = int(x);
      float weight;
      const float* delta;
      if (ix < left) {
        weight = 1.0f - float(ix) / band;
        delta = dl;
      } else if (ix > right) {
        weight = float(ix - right) / band;
        delta = dr;
      } else {
        continue;
      }
      // Truncating right can push the weight past 1: at column 2047 of the example it is 52 /
      // 51.2, which would overshoot the average.
      weight = std::clamp(weight, 0.0f, 1.0f);
      uint8_t* px = p + uint64_t(x) * bytes;
      for (uint32_t c = 0; c < bytes; ++c)
        px[c] = uint8_t(std::clamp(float(px[c]) + delta[c] * weight, 0.0f, 255.0f));
    }
  }
  return result;
}

// Validates the source, then picks the converter for its format at run time. Every failure logs
// and returns an empty image, which LoadFromImage recognises by its empty pixels. Any projection
// other than Dome is converted as a sphere.
Image SkyboxTexture::ConvertToCubemap(const Image& source, const Vec4f& fadeColor, float fadeStrength,
                                      SkyTextureType projection)
{
  const bool dome = projection == SkyTextureType::Dome;
  if (source.levels.empty() || !source.levels[0].data || source.levels[0].width == 0 ||
      source.levels[0].height == 0) {
    kelogerr("Failed to convert skybox image: the panorama has no pixels");
    return {};
  }
  const Image::Level& top = source.levels[0];
  using P = PixelFormat;
  // Each converter reads width x height texels of its format from level 0.
  const auto fits = [&](uint32_t texelBytes) { return uint64_t(top.width) * top.height * texelBytes <= top.size; };
// The break leaves the switch for the byte-count error after it; a format that fits returns from
// inside its case.
#define KE_CUBE_CASE(fmt)                                                                   \
  case P::fmt:                                                                              \
    if (!fits(Texel<P::fmt>::kBytes)) break;                                                \
    return Convert<P::fmt>(source, fadeColor, fadeStrength, dome);
// Same as above, but the seam is blended first, over 2.5 % of the width at each end. The size
// check precedes the blend, so a short source is not copied for nothing.
#define KE_CUBE_BLENDED(fmt)                                                                \
  case P::fmt:                                                                              \
    if (!fits(Texel<P::fmt>::kBytes)) break;                                                \
    return Convert<P::fmt>(BlendSeam(source, 0.05f), fadeColor, fadeStrength, dome);
  switch (source.format) {
    KE_CUBE_BLENDED(RGB888)
    KE_CUBE_BLENDED(RGBA8888)
    KE_CUBE_BLENDED(BGR888)
    KE_CUBE_BLENDED(BGRA8888)
    KE_CUBE_CASE(RGB565)
    KE_CUBE_CASE(RGBA5551)
    KE_CUBE_CASE(RGBA4444)
    KE_CUBE_CASE(RGB10A2)
    KE_CUBE_CASE(SRGB888)
    KE_CUBE_CASE(SRGB888A8)
    KE_CUBE_CASE(A8)
    KE_CUBE_CASE(LA88)
    KE_CUBE_CASE(RGB16U)
    KE_CUBE_CASE(RGBA16U)
    KE_CUBE_CASE(R32f)
    KE_CUBE_CASE(RGB32f)
    KE_CUBE_CASE(RGBA32f)
    KE_CUBE_CASE(Int8)
    KE_CUBE_CASE(Int16)
    KE_CUBE_CASE(Int32)
    KE_CUBE_CASE(UInt8)
    KE_CUBE_CASE(UInt16)
    KE_CUBE_CASE(UInt32)
    default: kelogerr("Unsupported image format"); return {};
  }
#undef KE_CUBE_CASE
#undef KE_CUBE_BLENDED
  // Reached only through the break of a failed size check, as the other paths through the switch
  // return.
  kelogerr("Failed to convert skybox image: the panorama holds fewer bytes than its size");
  return {};
}

} // namespace ke::render
