// Four-lane float helpers of the 4x4 float operations, and the product and the
// inverse themselves, inline so that a caller's product or inverse is worked in
// its own registers (no call, no round trip of the rows through memory); the
// quaternion slerp uses the same lanes. Included by Matrix.h only.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ke::math::detail::lanes {

// Four float lanes: SSE where the target has it, plain floats otherwise. Each
// lane operation is one IEEE single operation, so both give the same bits.
#if defined(__SSE2__)
struct Lane
{
  __m128 v;
};
inline Lane Load(const TVector4<float>& r) noexcept { return {_mm_loadu_ps(&r.x)}; }
inline void Store(TVector4<float>& r, Lane a) noexcept { _mm_storeu_ps(&r.x, a.v); }
inline Lane Set(float x, float y, float z, float w) noexcept { return {_mm_setr_ps(x, y, z, w)}; }
inline Lane LoadFloats(const float* p) noexcept { return {_mm_loadu_ps(p)}; }
inline void StoreFloats(float* p, Lane a) noexcept { _mm_storeu_ps(p, a.v); }
inline Lane Broadcast(float x) noexcept { return {_mm_set1_ps(x)}; }
inline float First(Lane a) noexcept { return _mm_cvtss_f32(a.v); }
inline Lane operator+(Lane a, Lane b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
inline Lane operator-(Lane a, Lane b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
inline Lane operator*(Lane a, Lane b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
inline Lane operator/(Lane a, Lane b) noexcept { return {_mm_div_ps(a.v, b.v)}; }
// Flips the sign of the lanes whose mask lane is -0.0f.
inline Lane FlipSigns(Lane a, Lane mask) noexcept { return {_mm_xor_ps(a.v, mask.v)}; }
// (a[i0], a[i1], b[i2], b[i3])
template <int i0, int i1, int i2, int i3>
inline Lane Shuffle(Lane a, Lane b) noexcept { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(i3, i2, i1, i0))}; }
// (a0, b0, a1, b1) and (a2, b2, a3, b3)
inline Lane UnpackLo(Lane a, Lane b) noexcept { return {_mm_unpacklo_ps(a.v, b.v)}; }
inline Lane UnpackHi(Lane a, Lane b) noexcept { return {_mm_unpackhi_ps(a.v, b.v)}; }
// (a[i0], a[i1], a[i2], a[i3]): the integer shuffle takes its source from a
// register or straight from memory and needs no copy first, as the float one
// does; lanes are moved, never computed, so the bits are the same.
template <int i0, int i1, int i2, int i3>
inline Lane Permute(Lane a) noexcept
{
  return {_mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(a.v), _MM_SHUFFLE(i3, i2, i1, i0)))};
}
#else
struct Lane
{
  float e[4];
};
inline Lane Load(const TVector4<float>& r) noexcept { return {{r.x, r.y, r.z, r.w}}; }
inline void Store(TVector4<float>& r, Lane a) noexcept { r = {a.e[0], a.e[1], a.e[2], a.e[3]}; }
inline Lane Set(float x, float y, float z, float w) noexcept { return {{x, y, z, w}}; }
inline Lane LoadFloats(const float* p) noexcept { return {{p[0], p[1], p[2], p[3]}}; }
inline void StoreFloats(float* p, Lane a) noexcept { for (int k = 0; k < 4; ++k) p[k] = a.e[k]; }
inline Lane Broadcast(float x) noexcept { return {{x, x, x, x}}; }
inline float First(Lane a) noexcept { return a.e[0]; }
inline Lane operator+(Lane a, Lane b) noexcept { return {{a.e[0] + b.e[0], a.e[1] + b.e[1], a.e[2] + b.e[2], a.e[3] + b.e[3]}}; }
inline Lane operator-(Lane a, Lane b) noexcept { return {{a.e[0] - b.e[0], a.e[1] - b.e[1], a.e[2] - b.e[2], a.e[3] - b.e[3]}}; }
inline Lane operator*(Lane a, Lane b) noexcept { return {{a.e[0] * b.e[0], a.e[1] * b.e[1], a.e[2] * b.e[2], a.e[3] * b.e[3]}}; }
inline Lane operator/(Lane a, Lane b) noexcept { return {{a.e[0] / b.e[0], a.e[1] / b.e[1], a.e[2] / b.e[2], a.e[3] / b.e[3]}}; }
inline Lane FlipSigns(Lane a, Lane mask) noexcept
{
  Lane r;
  for (int k = 0; k < 4; ++k)
    r.e[k] = std::bit_cast<float>(std::bit_cast<uint32_t>(a.e[k]) ^ std::bit_cast<uint32_t>(mask.e[k]));
  return r;
}
template <int i0, int i1, int i2, int i3>
inline Lane Shuffle(Lane a, Lane b) noexcept { return {{a.e[i0], a.e[i1], b.e[i2], b.e[i3]}}; }
inline Lane UnpackLo(Lane a, Lane b) noexcept { return {{a.e[0], b.e[0], a.e[1], b.e[1]}}; }
inline Lane UnpackHi(Lane a, Lane b) noexcept { return {{a.e[2], b.e[2], a.e[3], b.e[3]}}; }
template <int i0, int i1, int i2, int i3>
inline Lane Permute(Lane a) noexcept { return {{a.e[i0], a.e[i1], a.e[i2], a.e[i3]}}; }
#endif

template <int i>
inline Lane Splat(Lane a) noexcept { return Permute<i, i, i, i>(a); }

// ((p0 + p1) + p2) + p3, the order of a scalar sum of four products.
inline float SumInOrder(Lane p) noexcept
{
  return ((First(p) + First(Permute<1, 1, 1, 1>(p))) + First(Permute<2, 2, 2, 2>(p))) + First(Permute<3, 3, 3, 3>(p));
}

// The operands of the 2x2 minors, per column k of rows 2, 3 and 4:
// A[k] = (m3k, m3k, m2k, m2k) and C[k] = (m4k, m4k, m4k, m3k). The minors of
// column pair (i, j) for the row pairs (3,4), (3,4), (2,4), (2,3) are then
// A[i] * C[j] - C[i] * A[j], lanes in the order the cofactors use them.
struct MinorOperands
{
  Lane A[4], C[4];
};

// Each operand is one lane permutation of an interleaved pair of rows, which
// takes one instruction and no copy of a row that is used again.
inline MinorOperands MakeMinorOperands(Lane r1, Lane r2, Lane r3) noexcept
{
  const Lane lo = UnpackLo(r3, r2), hi = UnpackHi(r3, r2);    // (m4k, m3k) pairs
  const Lane alo = UnpackLo(r2, r1), ahi = UnpackHi(r2, r1);  // (m3k, m2k) pairs
  return {{Permute<0, 0, 1, 1>(alo), Permute<2, 2, 3, 3>(alo), Permute<0, 0, 1, 1>(ahi), Permute<2, 2, 3, 3>(ahi)},
          {Permute<0, 0, 0, 1>(lo), Permute<2, 2, 2, 3>(lo), Permute<0, 0, 0, 1>(hi), Permute<2, 2, 2, 3>(hi)}};
}

template <int i, int j>
inline Lane Minors(const MinorOperands& o) noexcept
{
  return o.A[i] * o.C[j] - o.C[i] * o.A[j];
}

} // namespace ke::math::detail::lanes

namespace ke::math::detail {

// a*b: each result row combines b's rows, summed in column order. Stored row
// by row into the result, as the inverse is.
inline TMatrix4<float> MultipliedMat4(const TMatrix4<float>& a, const TMatrix4<float>& b) noexcept
{
  using namespace lanes;
  const Lane b0 = Load(b.row[0]), b1 = Load(b.row[1]), b2 = Load(b.row[2]), b3 = Load(b.row[3]);
  const Lane a0 = Load(a.row[0]), a1 = Load(a.row[1]), a2 = Load(a.row[2]), a3 = Load(a.row[3]);
  TMatrix4<float> out;
  Store(out.row[0], b0 * Splat<0>(a0) + b1 * Splat<1>(a0) + b2 * Splat<2>(a0) + b3 * Splat<3>(a0));
  Store(out.row[1], b0 * Splat<0>(a1) + b1 * Splat<1>(a1) + b2 * Splat<2>(a1) + b3 * Splat<3>(a1));
  Store(out.row[2], b0 * Splat<0>(a2) + b1 * Splat<1>(a2) + b2 * Splat<2>(a2) + b3 * Splat<3>(a2));
  Store(out.row[3], b0 * Splat<0>(a3) + b1 * Splat<1>(a3) + b2 * Splat<2>(a3) + b3 * Splat<3>(a3));
  return out;
}

// Cofactors from the 2x2 minors of rows 3 and 4 (result columns 1 and 2), rows 2
// and 4 (column 3) and rows 2 and 3 (column 4); the adjugate is scaled by one
// reciprocal of the determinant. Rows are worked four lanes at a time.
inline TMatrix4<float> InvertedMat4(const TMatrix4<float>& m) noexcept
{
  using namespace lanes;
  const Lane r0 = Load(m.row[0]), r1 = Load(m.row[1]), r2 = Load(m.row[2]), r3 = Load(m.row[3]);

  const MinorOperands o = MakeMinorOperands(r1, r2, r3);
  const Lane f0 = Minors<2, 3>(o);
  const Lane f1 = Minors<1, 3>(o);
  const Lane f2 = Minors<1, 2>(o);
  const Lane f3 = Minors<0, 3>(o);
  const Lane f4 = Minors<0, 2>(o);
  const Lane f5 = Minors<0, 1>(o);

  // (m2k, m1k, m1k, m1k): the first-row and second-row factors of the cofactors.
  const Lane lo = UnpackLo(r1, r0), hi = UnpackHi(r1, r0);
  const Lane v0 = Permute<0, 1, 1, 1>(lo), v1 = Permute<2, 3, 3, 3>(lo);
  const Lane v2 = Permute<0, 1, 1, 1>(hi), v3 = Permute<2, 3, 3, 3>(hi);

  // The cofactor signs: flipping the sign bit is what multiplying by -1 gives,
  // for every value but NaN (whose sign then differs), in one cheap step.
  const Lane signA = Set(0.0f, -0.0f, 0.0f, -0.0f), signB = Set(-0.0f, 0.0f, -0.0f, 0.0f);
  const Lane i0 = FlipSigns(v1 * f0 - v2 * f1 + v3 * f2, signA);
  const Lane i1 = FlipSigns(v0 * f0 - v2 * f3 + v3 * f4, signB);
  const Lane i2 = FlipSigns(v0 * f1 - v1 * f3 + v3 * f5, signA);
  const Lane i3 = FlipSigns(v0 * f2 - v1 * f4 + v2 * f5, signB);

  // det: row 1 against the first element of each adjugate row.
  const Lane c0 = Shuffle<0, 2, 0, 2>(Shuffle<0, 0, 0, 0>(i0, i1), Shuffle<0, 0, 0, 0>(i2, i3));  // i0..i3 [0]
  const Lane d = r0 * c0;
  const Lane dswap = Permute<1, 0, 3, 2>(d);
  const Lane pairs = d + dswap;  // (x + y, x + y, z + w, z + w)
  // Every lane holds the determinant ((z + w) + (x + y) is (x + y) + (z + w)
  // exactly), so the reciprocal is taken in all four at once.
  const Lane det = pairs + Permute<2, 2, 0, 0>(pairs);
  const Lane r = Set(1.0f, 1.0f, 1.0f, 1.0f) / det;  // no zero test: inf and NaN

  // Stored row by row into the result: a bit_cast of the four lanes made g++ go
  // through two stack copies once the function was inlined.
  TMatrix4<float> out;
  Store(out.row[0], i0 * r);
  Store(out.row[1], i1 * r);
  Store(out.row[2], i2 * r);
  Store(out.row[3], i3 * r);
  return out;
}

} // namespace ke::math::detail

// a*b: a applied first.
inline TMatrix4<float> operator*(const TMatrix4<float>& a, const TMatrix4<float>& b) noexcept
{
  return ke::math::detail::MultipliedMat4(a, b);
}
