/*
 * Converts between 32-bit floats and halves by table lookup. Both table sets are computed at
 * compile time, so the conversions need no set-up and work during static initialisation. Narrowing
 * indexes by the float's top nine bits, sign and exponent; widening indexes by the half's top six
 * and adds two 32-bit patterns.
 */
#include "KmHalf.h"

#include <array>
#include <bit>
#include <cstddef>

namespace {

struct NarrowTables
{
  std::array<uint16_t, 512> base{};
  std::array<uint8_t, 512> shift{};
};

constexpr NarrowTables MakeNarrowTables()
{
  NarrowTables t;
  for (int i = 0; i < 256; ++i) {
    const int e = i - 127;
    uint16_t base;
    uint8_t shift;
    if (e < -24) { // below the smallest subnormal: zero
      base = 0;
      shift = 24;
    } else if (e < -14) { // subnormal: the implicit bit joins the mantissa
      // For e = -15 the base is 0x0400 >> 1 = 0x0200 and the shift is 14, one more than for normal
      // numbers: 2^-15 is 512 steps of 2^-24.
      base = uint16_t(0x0400 >> (-e - 14));
      shift = uint8_t(-e - 1);
    } else if (e <= 15) {
      base = uint16_t((e + 15) << 10);
      shift = 13;
    } else if (e < 128) { // beyond the range: infinity
      base = 0x7C00;
      shift = 24;
    } else { // infinity and NaN keep the top ten mantissa bits
      base = 0x7C00;
      shift = 13;
    }
    t.base[std::size_t(i)] = base;
    t.base[std::size_t(i | 0x100)] = uint16_t(base | 0x8000);
    t.shift[std::size_t(i)] = shift;
    t.shift[std::size_t(i | 0x100)] = shift;
  }
  return t;
}

struct WidenTables
{
  std::array<uint32_t, 2048> mantissa{};
  std::array<uint32_t, 64> exponent{};
  std::array<uint16_t, 64> offset{};
};

// Shifts the mantissa up until its leading one reaches bit 23, lowering the exponent by one per
// step; e wraps below zero and the last addition brings it back. For i = 1, ten shifts give
// 0x33800000, which is 2^-24. Zero would loop forever, so the caller starts at 1.
constexpr uint32_t NormaliseSubnormal(uint32_t i)
{
  uint32_t m = i << 13;
  uint32_t e = 0;
  while (!(m & 0x00800000u)) {
    e -= 0x00800000u;
    m <<= 1;
  }
  m &= ~0x00800000u;
  e += 0x38800000u;
  return m | e;
}

constexpr WidenTables MakeWidenTables()
{
  WidenTables t;
  t.mantissa[0] = 0;
  for (uint32_t i = 1; i < 1024; ++i) t.mantissa[i] = NormaliseSubnormal(i);
  for (uint32_t i = 1024; i < 2048; ++i) t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
  t.exponent[0] = 0;
  for (uint32_t i = 1; i < 31; ++i) t.exponent[i] = i << 23;
  // The normal mantissa entries already carry exponent 112, so adding 143 here gives 255, the
  // float exponent of infinity and NaN.
  t.exponent[31] = 0x47800000u;
  t.exponent[32] = 0x80000000u;
  for (uint32_t i = 33; i < 63; ++i) t.exponent[i] = 0x80000000u + ((i - 32) << 23);
  t.exponent[63] = 0xC7800000u;
  for (uint32_t i = 0; i < 64; ++i) t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
  return t;
}

constexpr NarrowTables kNarrow = MakeNarrowTables();
constexpr WidenTables kWiden = MakeWidenTables();

} // namespace

uint16_t KmFloatToHalf(float value)
{
  const uint32_t f = std::bit_cast<uint32_t>(value);
  const uint32_t i = f >> 23;
  const uint16_t h = uint16_t(kNarrow.base[i] + ((f & 0x007FFFFFu) >> kNarrow.shift[i]));
  // A NaN whose top ten mantissa bits are zero would read as infinity.
  if ((f & 0x7F800000u) == 0x7F800000u && (f & 0x007FFFFFu) != 0 && (h & 0x03FFu) == 0) return uint16_t(h | 0x0200);
  return h;
}

float KmHalfToFloat(uint16_t half)
{
  const uint32_t e = half >> 10;
  return std::bit_cast<float>(kWiden.mantissa[kWiden.offset[e] + (half & 0x03FFu)] + kWiden.exponent[e]);
}

void KmHalf3FromFloats(uint16_t out[3], float r, float g, float b)
{
  out[0] = KmFloatToHalf(r);
  out[1] = KmFloatToHalf(g);
  out[2] = KmFloatToHalf(b);
}

void KmHalf3FromVec3(uint16_t out[3], const float v[3]) { KmHalf3FromFloats(out, v[0], v[1], v[2]); }

float KmHalfPairSum(uint16_t a, uint16_t b) { return KmHalfToFloat(a) + KmHalfToFloat(b); }
