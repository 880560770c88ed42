// The conversion kernels and their table. Each kernel is the common slice/row loop over
// a row function fixed at compile time; the packed-format rows have a vector form for
// groups of 8 pixels.
#include "Core/Image/PixelUtils.h"

#include "Core/Image/Bc1.h"

#include <algorithm>
#include <array>
#include <climits>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KE_PIXEL_X86 1
#endif

namespace ke {

namespace {

using RowFn = void (*)(uint8_t* dst, const uint8_t* src, uint64_t pixels);

template <RowFn Row, uint32_t SrcBytes>
void RowKernel(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src, uint64_t srcRowPitch,
               uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount, uint32_t sliceCount)
{
  const uint64_t pixels = rowLength / SrcBytes;
  for (uint32_t s = 0; s < sliceCount; ++s) {
    uint8_t* dSlice = dst + s * dstSlicePitch;
    const uint8_t* sSlice = src + s * srcSlicePitch;
    for (uint32_t r = 0; r < rowCount; ++r) Row(dSlice + r * dstRowPitch, sSlice + r * srcRowPitch, pixels);
  }
}

// --- Byte order, width and float kernels --------------------------------------------

// Destination byte k takes source byte Ik; -1 writes 255.
template <uint32_t SrcBytes, uint32_t DstBytes, int I0, int I1, int I2, int I3>
void SwizzleRow(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  constexpr int idx[4] = {I0, I1, I2, I3};
  for (uint64_t p = 0; p < pixels; ++p, d += DstBytes, s += SrcBytes)
    for (uint32_t k = 0; k < DstBytes; ++k) d[k] = idx[k] < 0 ? 255 : s[idx[k]];
}

template <uint32_t Channels>
void WidenRow(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  // v x 257 is the byte repeated in both halves of the little-endian word.
  for (uint64_t i = 0; i < pixels * Channels; ++i) d[2 * i] = d[2 * i + 1] = s[i];
}

template <uint32_t Channels>
void NarrowRow(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  for (uint64_t i = 0; i < pixels * Channels; ++i) d[i] = s[2 * i + 1]; // the high byte
}

void Float3To4Row(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  for (uint64_t p = 0; p < pixels; ++p, d += 16, s += 12) {
    std::memcpy(d, s, 12);
    std::memset(d + 12, 0, 4); // alpha 0.0, as stored images expect
  }
}

void Float4To3Row(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  for (uint64_t p = 0; p < pixels; ++p, d += 12, s += 16) std::memcpy(d, s, 12);
}

// --- Packed formats -------------------------------------------------------------------

struct Packed
{
  uint32_t bytes;
  uint32_t shift[4]; // R, G, B, A
  uint32_t bits[4];  // 0: the format lacks the channel
};

constexpr Packed kRGBA8888{4, {0, 8, 16, 24}, {8, 8, 8, 8}};
constexpr Packed kRGB565{2, {11, 5, 0, 0}, {5, 6, 5, 0}};
constexpr Packed kRGBA5551{2, {11, 6, 1, 0}, {5, 5, 5, 1}};
constexpr Packed kRGBA4444{2, {12, 8, 4, 0}, {4, 4, 4, 4}};
constexpr Packed kRGB10A2{4, {22, 12, 2, 0}, {10, 10, 10, 2}};

template <const Packed& S>
inline uint32_t LoadWord(const uint8_t* p)
{
  if constexpr (S.bytes == 2) return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  else return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

template <const Packed& D>
inline void StoreWord(uint8_t* p, uint32_t w)
{
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
  if constexpr (D.bytes == 4) {
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
  }
}

// Rescaling is value x (2^to - 1) / (2^from - 1) with the quotient truncated.
template <const Packed& S, const Packed& D>
inline uint32_t ConvertWord(uint32_t w)
{
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t sb = S.bits[c], db = D.bits[c];
    if (db == 0 || sb == 0) continue; // missing in the source: 0
    const uint32_t smax = (1u << sb) - 1, dmax = (1u << db) - 1;
    const uint32_t v = (w >> S.shift[c]) & smax;
    out |= (sb == db ? v : v * dmax / smax) << D.shift[c];
  }
  return out;
}

template <const Packed& S, const Packed& D>
void PackedRowScalar(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  for (uint64_t p = 0; p < pixels; ++p, d += D.bytes, s += S.bytes) StoreWord<D>(d, ConvertWord<S, D>(LoadWord<S>(s)));
}

#if KE_PIXEL_X86
// Four pixels in 32-bit lanes; the truncated quotients by integer arithmetic only.
template <const Packed& S, const Packed& D>
__attribute__((target("sse4.1"))) inline __m128i ConvertLanes(__m128i w)
{
  __m128i out = _mm_setzero_si128();
  for (int c = 0; c < 4; ++c) {
    const uint32_t sb = S.bits[c], db = D.bits[c];
    if (db == 0 || sb == 0) continue;
    const uint32_t smax = (1u << sb) - 1;
    __m128i v = _mm_and_si128(_mm_srli_epi32(w, int(S.shift[c])), _mm_set1_epi32(int(smax)));
    if (sb != db) {
      const __m128i x = _mm_sub_epi32(_mm_slli_epi32(v, int(db)), v); // v * (2^db - 1)
      if (db < sb) {
        // Narrowing: x < 2^(2 sb), where x / (2^sb - 1) is (x + 1 + (x >> sb)) >> sb.
        v = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_set1_epi32(1)), _mm_srli_epi32(x, int(sb))), int(sb));
      } else if (smax == 1) {
        v = x;
      } else {
        // Widening: the high half of x * ceil(2^32 / (2^sb - 1)), exact because x (below
        // 2^20) times the rounding excess (below 2^10) stays under 2^32.
        const __m128i m = _mm_set1_epi32(int(uint32_t((uint64_t(1) << 32) / smax + 1)));
        const __m128i even = _mm_srli_epi64(_mm_mul_epu32(x, m), 32);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(x, 32), m);
        v = _mm_blend_epi16(even, odd, 0xCC);
      }
    }
    out = _mm_or_si128(out, _mm_slli_epi32(v, int(D.shift[c])));
  }
  return out;
}

template <const Packed& S>
__attribute__((target("sse4.1"))) inline __m128i LoadLanes(const uint8_t* s)
{
  if constexpr (S.bytes == 2) return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
  else return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}

template <const Packed& D>
__attribute__((target("sse4.1"))) inline void StoreLanes(uint8_t* d, __m128i v)
{
  if constexpr (D.bytes == 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi32(v, v));
  else _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

template <const Packed& S, const Packed& D>
__attribute__((target("sse4.1"))) void PackedRowSimd(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
  uint64_t p = 0;
  for (; p + 8 <= pixels; p += 8, d += 8 * D.bytes, s += 8 * S.bytes) {
    StoreLanes<D>(d, ConvertLanes<S, D>(LoadLanes<S>(s)));
    StoreLanes<D>(d + 4 * D.bytes, ConvertLanes<S, D>(LoadLanes<S>(s + 4 * S.bytes)));
  }
  PackedRowScalar<S, D>(d, s, pixels - p);
}

const bool kHasSse42 = [] {
  __builtin_cpu_init(); // may run before the runtime's own initialisers
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#else
const bool kHasSse42 = false;
#endif

std::atomic<bool> gSimdEnabled{kHasSse42};

template <const Packed& S, const Packed& D, bool Vector>
void PackedRow(uint8_t* d, const uint8_t* s, uint64_t pixels)
{
#if KE_PIXEL_X86
  if constexpr (Vector) {
    if (gSimdEnabled.load(std::memory_order_relaxed)) return PackedRowSimd<S, D>(d, s, pixels);
  }
#endif
  PackedRowScalar<S, D>(d, s, pixels);
}

// --- The table ------------------------------------------------------------------------

using F = PixelFormat;
constexpr uint32_t N = kPixelFormatCount;

// 47 x 47 kernels, indexed by destination format x 47 + source format; empty: no kernel.
struct PixelConvertTable
{
  std::array<PixelConvertFn, N * N> fn{};
  constexpr void Set(F dst, F src, PixelConvertFn k) { fn[uint32_t(dst) * N + uint32_t(src)] = k; }
};

// The vector form serves the pairs with a 32-bit destination word. Into 16-bit words the
// compiler's own vectorisation of the scalar loop (eight 16-bit lanes) is faster than
// four 32-bit lanes, so those pairs keep it; the results are the same either way.
template <const Packed& S, const Packed& D, bool Vector = (D.bytes == 4)>
constexpr PixelConvertFn PackedKernel()
{
  return &RowKernel<&PackedRow<S, D, Vector>, S.bytes>;
}

constexpr PixelConvertTable BuildTable()
{
  PixelConvertTable t;
  for (uint32_t f = 0; f < N; ++f) t.fn[f * N + f] = &CopyPixelRows;

  t.Set(F::RGBA8888, F::RGB888, &RowKernel<&SwizzleRow<3, 4, 0, 1, 2, -1>, 3>);
  t.Set(F::BGR888, F::RGB888, &RowKernel<&SwizzleRow<3, 3, 2, 1, 0, 0>, 3>);
  t.Set(F::BGRA8888, F::RGB888, &RowKernel<&SwizzleRow<3, 4, 2, 1, 0, -1>, 3>);
  t.Set(F::RGB888, F::RGBA8888, &RowKernel<&SwizzleRow<4, 3, 0, 1, 2, 0>, 4>);
  t.Set(F::BGR888, F::RGBA8888, &RowKernel<&SwizzleRow<4, 3, 2, 1, 0, 0>, 4>);
  t.Set(F::BGRA8888, F::RGBA8888, &RowKernel<&SwizzleRow<4, 4, 2, 1, 0, 3>, 4>);
  t.Set(F::RGB888, F::BGR888, &RowKernel<&SwizzleRow<3, 3, 2, 1, 0, 0>, 3>);
  t.Set(F::RGBA8888, F::BGR888, &RowKernel<&SwizzleRow<3, 4, 2, 1, 0, -1>, 3>);
  t.Set(F::BGRA8888, F::BGR888, &RowKernel<&SwizzleRow<3, 4, 0, 1, 2, -1>, 3>);
  t.Set(F::RGB888, F::BGRA8888, &RowKernel<&SwizzleRow<4, 3, 2, 1, 0, 0>, 4>);
  t.Set(F::RGBA8888, F::BGRA8888, &RowKernel<&SwizzleRow<4, 4, 2, 1, 0, 3>, 4>);
  t.Set(F::BGR888, F::BGRA8888, &RowKernel<&SwizzleRow<4, 3, 0, 1, 2, 0>, 4>);
  t.Set(F::RGB16U, F::RGB888, &RowKernel<&WidenRow<3>, 3>);
  t.Set(F::RGBA16U, F::RGBA8888, &RowKernel<&WidenRow<4>, 4>);
  t.Set(F::RGB888, F::RGB16U, &RowKernel<&NarrowRow<3>, 6>);
  t.Set(F::RGBA8888, F::RGBA16U, &RowKernel<&NarrowRow<4>, 8>);
  t.Set(F::UInt8, F::UInt16, &RowKernel<&NarrowRow<1>, 2>);
  t.Set(F::A8, F::UInt16, &RowKernel<&NarrowRow<1>, 2>);
  t.Set(F::RGBA32f, F::RGB32f, &RowKernel<&Float3To4Row, 12>);
  t.Set(F::RGB32f, F::RGBA32f, &RowKernel<&Float4To3Row, 16>);

  t.Set(F::RGB565, F::RGBA8888, PackedKernel<kRGBA8888, kRGB565>());
  t.Set(F::RGBA5551, F::RGBA8888, PackedKernel<kRGBA8888, kRGBA5551>());
  t.Set(F::RGBA4444, F::RGBA8888, PackedKernel<kRGBA8888, kRGBA4444>());
  t.Set(F::RGB10A2, F::RGBA8888, PackedKernel<kRGBA8888, kRGB10A2>());
  t.Set(F::RGBA8888, F::RGB565, PackedKernel<kRGB565, kRGBA8888>());
  t.Set(F::RGBA5551, F::RGB565, PackedKernel<kRGB565, kRGBA5551>());
  t.Set(F::RGBA4444, F::RGB565, PackedKernel<kRGB565, kRGBA4444>());
  t.Set(F::RGB10A2, F::RGB565, PackedKernel<kRGB565, kRGB10A2>());
  t.Set(F::RGBA8888, F::RGBA5551, PackedKernel<kRGBA5551, kRGBA8888>());
  t.Set(F::RGB565, F::RGBA5551, PackedKernel<kRGBA5551, kRGB565>());
  t.Set(F::RGBA4444, F::RGBA5551, PackedKernel<kRGBA5551, kRGBA4444>());
  t.Set(F::RGB10A2, F::RGBA5551, PackedKernel<kRGBA5551, kRGB10A2>());
  t.Set(F::RGBA8888, F::RGBA4444, PackedKernel<kRGBA4444, kRGBA8888>());
  t.Set(F::RGB565, F::RGBA4444, PackedKernel<kRGBA4444, kRGB565>());
  t.Set(F::RGBA5551, F::RGBA4444, PackedKernel<kRGBA4444, kRGBA5551>());
  t.Set(F::RGB10A2, F::RGBA4444, PackedKernel<kRGBA4444, kRGB10A2>());
  t.Set(F::RGBA8888, F::RGB10A2, PackedKernel<kRGB10A2, kRGBA8888>());
  t.Set(F::RGB565, F::RGB10A2, PackedKernel<kRGB10A2, kRGB565>());
  t.Set(F::RGBA5551, F::RGB10A2, PackedKernel<kRGB10A2, kRGBA5551>());
  t.Set(F::RGBA4444, F::RGB10A2, PackedKernel<kRGB10A2, kRGBA4444>());

  t.Set(F::RGBA8888, F::DXT1_with_ALPHA, &ImageUtils::DecodeDXT1WithAlphaToRGBA8888);
  t.Set(F::DXT1_with_ALPHA, F::RGBA8888, &ImageUtils::EncodeRGBA8888ToDXT1WithAlpha);
  return t;
}

// A constant: built by the compiler, so first callers on several threads read the same
// finished table.
constexpr PixelConvertTable kTable = BuildTable();

} // namespace

void CopyPixelRows(uint8_t* dst, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                   uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength, uint32_t rowCount,
                   uint32_t sliceCount)
{
  if (rowLength == 0) return;
  for (uint32_t s = 0; s < sliceCount; ++s)
    for (uint32_t r = 0; r < rowCount; ++r)
      std::memcpy(dst + s * dstSlicePitch + r * dstRowPitch, src + s * srcSlicePitch + r * srcRowPitch, rowLength);
}

namespace ImageUtils {

// Both entries convert the first slice only; with no slice at all there is nothing to do.
void DecodeDXT1WithAlphaToRGBA8888(uint8_t* dst, uint64_t dstRowPitch, uint64_t, const uint8_t* src, uint64_t,
                                   uint64_t, uint64_t rowLength, uint32_t rowCount, uint32_t sliceCount)
{
  if (sliceCount == 0) return;
  uint64_t width = rowLength / 8 * 4;
  // The block row covers whole blocks; a narrower image ends inside the last one, and
  // its destination rows are only as long as the pitch says.
  if (dstRowPitch != 0) width = std::min(width, dstRowPitch / 4);
  if (width == 0 || width > INT32_MAX || rowCount > INT32_MAX || dstRowPitch > UINT32_MAX) return;
  Bc1::DecompressImage(reinterpret_cast<const Bc1::Block*>(src), int32_t(width), int32_t(rowCount), dst,
                       uint32_t(dstRowPitch));
}

void EncodeRGBA8888ToDXT1WithAlpha(uint8_t* dst, uint64_t, uint64_t, const uint8_t* src, uint64_t srcRowPitch,
                                   uint64_t, uint64_t rowLength, uint32_t rowCount, uint32_t sliceCount)
{
  if (sliceCount == 0) return;
  const uint64_t width = rowLength / 4, pitch = srcRowPitch / 4;
  if (width == 0 || width > INT32_MAX || rowCount > INT32_MAX || pitch >= UINT32_MAX) return;
  Bc1::CompressImage(reinterpret_cast<Bc1::Block*>(dst), reinterpret_cast<const uint32_t*>(src), int32_t(width),
                     int32_t(rowCount), uint32_t(pitch), Bc1::kMethodFast);
}

} // namespace ImageUtils

PixelConvertFn GetPixelConverter(uint32_t dstFormat, uint32_t srcFormat)
{
  if (dstFormat >= N || srcFormat >= N) return nullptr;
  return kTable.fn[dstFormat * N + srcFormat];
}

bool ConvertPixels(uint8_t* dst, uint32_t dstFormat, uint64_t dstRowPitch, uint64_t dstSlicePitch, const uint8_t* src,
                   uint32_t srcFormat, uint64_t srcRowPitch, uint64_t srcSlicePitch, uint64_t rowLength,
                   uint32_t rowCount, uint32_t sliceCount)
{
  PixelConvertFn kernel = GetPixelConverter(dstFormat, srcFormat);
  if (!kernel) return false;
  kernel(dst, dstRowPitch, dstSlicePitch, src, srcRowPitch, srcSlicePitch, rowLength, rowCount, sliceCount);
  return true;
}

bool PixelSimdAvailable() noexcept { return kHasSse42; }
void SetPixelSimdEnabled(bool enabled) noexcept { gSimdEnabled.store(enabled && kHasSse42, std::memory_order_relaxed); }
bool PixelSimdEnabled() noexcept { return gSimdEnabled.load(std::memory_order_relaxed); }

} // namespace ke
