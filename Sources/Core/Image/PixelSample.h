// The bilinear texel samplers: one function per (pixel format, address mode), reading a
// plane at a fractional position (texel i lies exactly at coordinate i) and giving four
// channel values in logical R, G, B, A order in the format's own units. The resampler
// packs them back into a texel of the same format; the sky-box conversion samples
// panoramas with the MirroredRepeat forms.
//
//   uint8_t r, g, b, a;
//   SampleBilinear<PixelFormat::RGBA8888, PixelAddressMode::ClampToEdge>(view, &r, &g, &b, &a, x, y);
//
// Straight-line functions: the format and the mode are template arguments, never
// chosen per call; integer division only in the Repeat and MirroredRepeat addressing.
#pragma once

#include "Core/Image/PixelUtils.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ke::pixelsample {

// Float to integer by truncation toward zero; NaN and values outside the target range
// give the target's minimum, so every input has a defined result.
inline int32_t TruncToInt32(float v) noexcept
{
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline int64_t TruncToInt64(float v) noexcept
{
  if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f)) return INT64_MIN;
  return static_cast<int64_t>(v);
}
inline int32_t FloorToInt32(float v) noexcept { return TruncToInt32(std::floor(v)); }

template <typename C>
inline C ToChannel(float v) noexcept
{
  if constexpr (std::is_same_v<C, float>) return v;
  else if constexpr (std::is_same_v<C, uint32_t>) return static_cast<uint32_t>(static_cast<uint64_t>(TruncToInt64(v)));
  else return static_cast<C>(static_cast<uint32_t>(TruncToInt32(v))); // the channel's low bits
}

inline uint32_t Load16(const uint8_t* p) noexcept { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t Load32(const uint8_t* p) noexcept { return Load16(p) | Load16(p + 2) << 16; }
inline void Store16(uint8_t* p, uint32_t v) noexcept
{
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) noexcept
{
  Store16(p, v);
  Store16(p + 2, v >> 16);
}
inline float LoadF(const uint8_t* p) noexcept
{
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline void StoreF(uint8_t* p, float f) noexcept { std::memcpy(p, &f, 4); }

// Per format: texel bytes, channel type, decoding into four floats (with the defaults
// of the channels the format lacks) and packing of four channel values.
template <PixelFormat F> struct Texel;

#define KE_TEXEL(fmt, bytes, type) \
  template <> struct Texel<PixelFormat::fmt> { \
    static constexpr uint32_t kBytes = bytes; \
    using Channel = type; \
    static void Decode(const uint8_t* p, float* c) noexcept; \
    static void Encode(uint8_t* p, const Channel* c) noexcept; \
  }; \
  inline void Texel<PixelFormat::fmt>::Decode([[maybe_unused]] const uint8_t* p, [[maybe_unused]] float* c) noexcept
#define KE_TEXEL_ENCODE(fmt) \
  inline void Texel<PixelFormat::fmt>::Encode([[maybe_unused]] uint8_t* p, [[maybe_unused]] const Channel* c) noexcept

KE_TEXEL(RGB888, 3, uint8_t) { c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = 255; }
KE_TEXEL_ENCODE(RGB888) { p[0] = c[0], p[1] = c[1], p[2] = c[2]; }
KE_TEXEL(RGBA8888, 4, uint8_t) { c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = p[3]; }
KE_TEXEL_ENCODE(RGBA8888) { p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = c[3]; }
KE_TEXEL(BGR888, 3, uint8_t) { c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = 255; }
KE_TEXEL_ENCODE(BGR888) { p[0] = c[2], p[1] = c[1], p[2] = c[0]; }
KE_TEXEL(BGRA8888, 4, uint8_t) { c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = p[3]; }
KE_TEXEL_ENCODE(BGRA8888) { p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = c[3]; }
KE_TEXEL(RGB565, 2, uint8_t)
{
  const uint32_t w = Load16(p);
  c[0] = float(w >> 11 & 31), c[1] = float(w >> 5 & 63), c[2] = float(w & 31), c[3] = 255;
}
KE_TEXEL_ENCODE(RGB565) { Store16(p, uint32_t(c[0] & 31) << 11 | uint32_t(c[1] & 63) << 5 | uint32_t(c[2] & 31)); }
KE_TEXEL(RGBA5551, 2, uint8_t)
{
  const uint32_t w = Load16(p);
  c[0] = float(w >> 11 & 31), c[1] = float(w >> 6 & 31), c[2] = float(w >> 1 & 31), c[3] = float(w & 1);
}
KE_TEXEL_ENCODE(RGBA5551)
{
  Store16(p, uint32_t(c[0] & 31) << 11 | uint32_t(c[1] & 31) << 6 | uint32_t(c[2] & 31) << 1 | uint32_t(c[3] & 1));
}
KE_TEXEL(RGBA4444, 2, uint8_t)
{
  const uint32_t w = Load16(p);
  c[0] = float(w >> 12 & 15), c[1] = float(w >> 8 & 15), c[2] = float(w >> 4 & 15), c[3] = float(w & 15);
}
KE_TEXEL_ENCODE(RGBA4444)
{
  Store16(p, uint32_t(c[0] & 15) << 12 | uint32_t(c[1] & 15) << 8 | uint32_t(c[2] & 15) << 4 | uint32_t(c[3] & 15));
}
KE_TEXEL(RGB10A2, 4, uint16_t)
{
  const uint32_t w = Load32(p);
  c[0] = float(w >> 22 & 1023), c[1] = float(w >> 12 & 1023), c[2] = float(w >> 2 & 1023), c[3] = float(w & 3);
}
KE_TEXEL_ENCODE(RGB10A2)
{
  Store32(p, uint32_t(c[0] & 1023) << 22 | uint32_t(c[1] & 1023) << 12 | uint32_t(c[2] & 1023) << 2 |
                 uint32_t(c[3] & 3));
}
KE_TEXEL(LA88, 2, uint8_t) { c[0] = p[0], c[1] = p[1], c[2] = 0, c[3] = 255; }
KE_TEXEL_ENCODE(LA88) { p[0] = c[0], p[1] = c[1]; }
KE_TEXEL(UInt8, 1, uint8_t) { c[0] = p[0], c[1] = 0, c[2] = 0, c[3] = 255; }
KE_TEXEL_ENCODE(UInt8) { p[0] = c[0]; }
KE_TEXEL(RGB16U, 6, uint16_t)
{
  c[0] = float(Load16(p)), c[1] = float(Load16(p + 2)), c[2] = float(Load16(p + 4)), c[3] = 65535;
}
KE_TEXEL_ENCODE(RGB16U) { Store16(p, c[0]), Store16(p + 2, c[1]), Store16(p + 4, c[2]); }
KE_TEXEL(RGBA16U, 8, uint16_t)
{
  c[0] = float(Load16(p)), c[1] = float(Load16(p + 2)), c[2] = float(Load16(p + 4)), c[3] = float(Load16(p + 6));
}
KE_TEXEL_ENCODE(RGBA16U) { Store16(p, c[0]), Store16(p + 2, c[1]), Store16(p + 4, c[2]), Store16(p + 6, c[3]); }
KE_TEXEL(UInt16, 2, uint16_t) { c[0] = float(Load16(p)), c[1] = 0, c[2] = 0, c[3] = 65535; }
KE_TEXEL_ENCODE(UInt16) { Store16(p, c[0]); }
KE_TEXEL(Int8, 1, int8_t) { c[0] = float(int8_t(p[0])), c[1] = 0, c[2] = 0, c[3] = 127; }
KE_TEXEL_ENCODE(Int8) { p[0] = uint8_t(c[0]); }
KE_TEXEL(Int16, 2, int16_t) { c[0] = float(int16_t(Load16(p))), c[1] = 0, c[2] = 0, c[3] = 32767; }
KE_TEXEL_ENCODE(Int16) { Store16(p, uint16_t(c[0])); }
KE_TEXEL(Int32, 4, int32_t) { c[0] = float(int32_t(Load32(p))), c[1] = 0, c[2] = 0, c[3] = 2147483648.0f; }
KE_TEXEL_ENCODE(Int32) { Store32(p, uint32_t(c[0])); }
KE_TEXEL(UInt32, 4, uint32_t) { c[0] = float(Load32(p)), c[1] = 0, c[2] = 0, c[3] = 4294967296.0f; }
KE_TEXEL_ENCODE(UInt32) { Store32(p, c[0]); }
KE_TEXEL(R32f, 4, float) { c[0] = LoadF(p), c[1] = 0, c[2] = 0, c[3] = FLT_MAX; }
KE_TEXEL_ENCODE(R32f) { StoreF(p, c[0]); }
KE_TEXEL(RGB32f, 12, float) { c[0] = LoadF(p), c[1] = LoadF(p + 4), c[2] = LoadF(p + 8), c[3] = FLT_MAX; }
KE_TEXEL_ENCODE(RGB32f) { StoreF(p, c[0]), StoreF(p + 4, c[1]), StoreF(p + 8, c[2]); }
KE_TEXEL(RGBA32f, 16, float) { c[0] = LoadF(p), c[1] = LoadF(p + 4), c[2] = LoadF(p + 8), c[3] = LoadF(p + 12); }
KE_TEXEL_ENCODE(RGBA32f) { StoreF(p, c[0]), StoreF(p + 4, c[1]), StoreF(p + 8, c[2]), StoreF(p + 12, c[3]); }

#undef KE_TEXEL
#undef KE_TEXEL_ENCODE

// The stored encoding is interpolated as it is: sRGB as its linear twin, A8 as UInt8.
template <> struct Texel<PixelFormat::SRGB888> : Texel<PixelFormat::RGB888> {};
template <> struct Texel<PixelFormat::SRGB888A8> : Texel<PixelFormat::RGBA8888> {};
template <> struct Texel<PixelFormat::A8> : Texel<PixelFormat::UInt8> {};

// Index arithmetic in 64 bits: a side may be up to 2^32 - 1 texels.
inline int64_t RepeatIndex(int32_t i, uint32_t n) noexcept
{
  const int64_t r = int64_t(i) % int64_t(n);
  return r < 0 ? r + n : r;
}
inline int64_t MirrorIndex(int32_t i, uint32_t n) noexcept
{
  const int64_t m = 2 * int64_t(n);
  int64_t r = int64_t(i) % m;
  if (r < 0) r += m;
  return r < n ? r : m - 1 - r;
}
inline int64_t EdgeIndex(int32_t i, uint32_t n) noexcept
{
  if (i < 0) return 0;
  if (int64_t(i) > int64_t(n) - 1) return int64_t(n) - 1;
  return i;
}

template <uint32_t Bytes, PixelAddressMode M>
inline const uint8_t* TexelAddress(const PixelView2D& v, int32_t i, int32_t j) noexcept
{
  if constexpr (M == PixelAddressMode::ClampToBorder) {
    if (uint32_t(i) < v.width && uint32_t(j) < v.height) return v.data + uint64_t(j) * v.rowPitch + uint64_t(i) * Bytes;
    return v.border;
  } else {
    int64_t x, y;
    if constexpr (M == PixelAddressMode::ClampToEdge) x = EdgeIndex(i, v.width), y = EdgeIndex(j, v.height);
    else if constexpr (M == PixelAddressMode::Repeat) x = RepeatIndex(i, v.width), y = RepeatIndex(j, v.height);
    else x = MirrorIndex(i, v.width), y = MirrorIndex(j, v.height);
    return v.data + uint64_t(y) * v.rowPitch + uint64_t(x) * Bytes;
  }
}

} // namespace ke::pixelsample

namespace ke {

// The texel after Repeat / MirroredRepeat addressing, for a texel size in bytes.
template <uint32_t Bytes>
inline const uint8_t* TexelAddressRepeat(const PixelView2D& view, int32_t i, int32_t j) noexcept
{
  return pixelsample::TexelAddress<Bytes, PixelAddressMode::Repeat>(view, i, j);
}
template <uint32_t Bytes>
inline const uint8_t* TexelAddressMirror(const PixelView2D& view, int32_t i, int32_t j) noexcept
{
  return pixelsample::TexelAddress<Bytes, PixelAddressMode::MirroredRepeat>(view, i, j);
}

// Blends the four taps round (x, y) per channel as ((t11 fx + t01 gx) fy + (t10 fx +
// t00 gx) gy) in single precision and converts back to the channel type (integers by
// truncation; out-of-range values give the conversion's minimum).
template <PixelFormat F, PixelAddressMode M>
inline void SampleBilinear(const PixelView2D& view, typename pixelsample::Texel<F>::Channel* r,
                           typename pixelsample::Texel<F>::Channel* g, typename pixelsample::Texel<F>::Channel* b,
                           typename pixelsample::Texel<F>::Channel* a, float x, float y) noexcept
{
  using namespace pixelsample;
  using T = Texel<F>;
  using C = typename T::Channel;
  const int32_t x0 = FloorToInt32(x), y0 = FloorToInt32(y);
  const float fx = x - float(x0), fy = y - float(y0);
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  const int32_t x1 = int32_t(uint32_t(x0) + 1u), y1 = int32_t(uint32_t(y0) + 1u); // wraps like the hardware add
  // Repeat and MirroredRepeat taps go through the addressing functions the float kernels
  // share (TexelAddressRepeat, TexelAddressMirror).
  auto tap = [&view](int32_t i, int32_t j) {
    if constexpr (M == PixelAddressMode::Repeat) return TexelAddressRepeat<T::kBytes>(view, i, j);
    else if constexpr (M == PixelAddressMode::MirroredRepeat) return TexelAddressMirror<T::kBytes>(view, i, j);
    else return TexelAddress<T::kBytes, M>(view, i, j);
  };
  float t00[4], t10[4], t01[4], t11[4];
  T::Decode(tap(x0, y0), t00);
  T::Decode(tap(x1, y0), t10);
  T::Decode(tap(x0, y1), t01);
  T::Decode(tap(x1, y1), t11);
  C* out[4] = {r, g, b, a};
  for (int c = 0; c < 4; ++c) *out[c] = ToChannel<C>((t11[c] * fx + t01[c] * gx) * fy + (t10[c] * fx + t00[c] * gx) * gy);
}

} // namespace ke
