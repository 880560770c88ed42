/*
 * Tests the 3x3 and 4x4 matrix types: layout, products, inverses, transform builders and
 * element-wise operations. Points are row vectors multiplied from the left, so translation sits in
 * the last row and the left factor of a product acts first. Reference products are computed by
 * simple loops in the tests and compared with the library's operator. Singular or NaN input raises
 * no error anywhere here; the tests pin down which non-finite values come out.
 */
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kPi = 3.14159265f;

// A point as a row vector: x*row1 + y*row2 + z*row3 + row4.
TVector3<float> TransformPoint(const TVector3<float>& p, const TMatrix4<float>& m)
{
  // The w result is dropped without a division, so this suits affine matrices but not projections.
  TVector4<float> r = m.row[0] * p.x + m.row[1] * p.y + m.row[2] * p.z + m.row[3];
  return {r.x, r.y, r.z};
}

void ExpectNear(const TMatrix4<float>& a, const TMatrix4<float>& b, float tol)
{
  // A NaN element fails this comparison too, since a NaN difference is never within the tolerance.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "element " << r << "," << c;
}

void ExpectNear(const TVector3<float>& a, const TVector3<float>& b, float tol = 1e-6f)
{
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// Straight from the definition, as the reference for the out-of-line product.
TMatrix4<float> NaiveProduct(const TMatrix4<float>& a, const TMatrix4<float>& b)
{
  // The zero argument is needed: a default matrix is the identity and would add 1 to each diagonal
  // sum.
  TMatrix4<float> r(0.0f);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r(i, j) += a(i, k) * b(k, j);
  return r;
}

// Upper times unit lower triangular: a full matrix whose determinant is 112.5.
const TMatrix4<float> kSample = TMatrix4<float>(2.5f, 1, 0, 0, 0, 3, 1, 0, 0, 0, 3, 1, 0, 0, 0, 5) *
                                TMatrix4<float>(1, 0, 0, 0, 0.5f, 1, 0, 0, 0, -1, 1, 0, 2, 0, 0.25f, 1);

TEST(Matrix, LayoutAndDefaults)
{
  // The sizes are exactly 9, 12 and 16 elements, so there is no padding between rows.
  static_assert(sizeof(TMatrix3<float>) == 36 && sizeof(TMatrix3x4<float>) == 48 && sizeof(TMatrix4<float>) == 64);
  static_assert(sizeof(TMatrix3<double>) == 72 && sizeof(TMatrix3x4<double>) == 96 && sizeof(TMatrix4<double>) == 128);
  EXPECT_TRUE(TMatrix4<float>().IsIdentity());
  EXPECT_TRUE(TMatrix3<float>().IsIdentity());
  EXPECT_EQ(TMatrix3x4<double>().row[2], TVector4<double>(0, 0, 1, 0));
  const TMatrix4<float> m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(m(1, 2), 7.0f);  // element 4(r-1)+(c-1)
  // Narrowing keeps the upper left 3x3 block; widening it again fills the new row and column from
  // the identity, not with the old elements.
  const TMatrix3<float> m3(m);
  EXPECT_EQ(m3, TMatrix3<float>(1, 2, 3, 5, 6, 7, 9, 10, 11));
  EXPECT_EQ(TMatrix4<float>(m3).row[3], TVector4<float>(0, 0, 0, 1));
  EXPECT_EQ(TMatrix4<float>(m3)(0, 3), 0.0f);
  EXPECT_EQ(TMatrix3<float>(TVector3<int>(1, 2, 3), TVector3<int>(4, 5, 6), TVector3<int>(7, 8, 9))(2, 1), 8.0f);
  // The pointer refers to the matrix's own storage, not to a copy.
  EXPECT_EQ(m3.GetRow3Ptr(), &m3.row[2]);
}

TEST(Matrix, ProductOrderAndAliasing)
{
  const TMatrix4<float> a = TMatrix4<float>::RotationZ(0.3f) * TMatrix4<float>::Translation(1, 2, 3);
  const TMatrix4<float> b(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(a * b, NaiveProduct(a, b));
  // A*B applies A first.
  const TVector3<float> p(1, 0, 0);
  const TMatrix4<float> t = TMatrix4<float>::Translation(5, 0, 0), s = TMatrix4<float>::Scaling({2, 2, 2});
  // Translate, then scale: (1 + 5) * 2 = 12. The other order below gives 1 * 2 + 5 = 7.
  ExpectNear(TransformPoint(p, t * s), {12, 0, 0});
  ExpectNear(TransformPoint(p, s * t), {7, 0, 0});
  TMatrix4<float> x = a;
  x = x * b;  // storing into an operand
  EXPECT_EQ(x, NaiveProduct(a, b));

  TMatrix3<float> m3(1, 2, 3, 4, 5, 6, 7, 8, 10), r;
  // The separate output gives the reference for the next call, where writing elements early would
  // corrupt the operands still being read.
  ke::math::Mat3Multiply(r, m3, m3);
  ke::math::Mat3Multiply(m3, m3, m3);  // out aliases both operands
  EXPECT_EQ(m3, r);
  EXPECT_EQ(r(0, 0), 1 * 1 + 2 * 4 + 3 * 7.0f);
  ExpectNear(TVector3<float>(1, 2, 3) * TMatrix3<float>(1, 0, 0, 0, 2, 0, 0, 0, 3), {1, 4, 9});
}

// Stored results depend on the product's bits: each element is the four products
// summed in column order, one rounding per step, whatever the lanes do inside.
TEST(Matrix, ProductKeepsTheScalarOrderBitForBit)
{
  // The parentheses fix the order of the additions. Float addition is not associative, so another
  // grouping could change the last bits.
  const auto scalar = [](const TMatrix4<float>& a, const TMatrix4<float>& b) {
    TMatrix4<float> r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r(i, j) = ((a(i, 0) * b(0, j) + a(i, 1) * b(1, j)) + a(i, 2) * b(2, j)) + a(i, 3) * b(3, j);
    return r;
  };
  // The values provoke differences between evaluation orders: sums that overflow, subnormals such
  // as 3e-41f, negative zeros, 16777217 which a float rounds to 16777216, and infinities that meet
  // zeros and give NaN. Every matrix is multiplied with every other and with itself, 25 products
  // in all.
  const TMatrix4<float> cases[] = {
      kSample,
      TMatrix4<float>::RotationXYZ(0.7f, -1.3f, 2.9f) * TMatrix4<float>::Translation(1e4f, -3e-3f, 7),
      TMatrix4<float>(1e30f, -1e-30f, 3e-41f, 1, -0.0f, 0, 2e38f, -2e38f, 1.0f / 3, 7e-8f, -1e10f, 5, 0, -0.0f, 1e-20f, 9),
      TMatrix4<float>(0.1f, 0.2f, 0.3f, 0.4f, -0.0f, -0.0f, 1, -1, 3e38f, 3e38f, -1e-45f, 1e-45f, 16777217.0f, -1, 0.5f, 2),
      TMatrix4<float>(kInf, 0, 1, -1, 0, -kInf, 2, 3, 1, 2, 0, 4, 5, 6, 7, 0),
  };
  for (const auto& a : cases)
    for (const auto& b : cases) {
      const TMatrix4<float> got = a * b, want = scalar(a, b);
      for (int i = 0; i < 16; ++i) {
        const float g = got(i / 4, i % 4), w = want(i / 4, i % 4);
        // The bits of a NaN may differ between the two computations, so only its presence is
        // compared. Elsewhere the bit comparison also tells -0 from +0, which == would not.
        if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << "element " << i;
        else EXPECT_EQ(std::bit_cast<uint32_t>(g), std::bit_cast<uint32_t>(w)) << "element " << i;
      }
    }
}

TEST(Matrix, InverseAndDeterminant)
{
  const TMatrix4<float> m = kSample;
  // The product of the upper factor's diagonal, 2.5 * 3 * 3 * 5; the unit lower factor contributes
  // 1.
  EXPECT_NEAR(m.GetDeterminant(), 112.5f, 1e-4f);
  const TMatrix4<float> inv = m.GetInverted();
  ExpectNear(m * inv, TMatrix4<float>(), 1e-6f);
  ExpectNear(inv * m, TMatrix4<float>(), 1e-6f);
  TMatrix4<float> in = m;
  EXPECT_EQ(&in.Invert(), &in);
  EXPECT_EQ(in, inv);
  EXPECT_EQ(m, kSample);  // GetInverted leaves the original alone
  ExpectNear(m / m, TMatrix4<float>(), 1e-6f);

  // Singular input: no error, non-finite elements.
  const TMatrix4<float> zi = TMatrix4<float>(0.0f).GetInverted();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(zi(i / 4, i % 4)));
  const TMatrix4<float> si = TMatrix4<float>::Scaling({0, 1, 1}).GetInverted();
  EXPECT_TRUE(std::isinf(si(0, 0)));  // non-zero cofactor over a zero determinant
  EXPECT_TRUE(std::isnan(si(1, 1)));  // zero cofactor
  EXPECT_TRUE(std::isnan(si(0, 1)));

  const TMatrix3<float> m3(2, 0, 1, 1, 3, 0, 0, 1, 4);
  // Expanded along the first row: 2 * (3 * 4 - 0) + 1 * (1 * 1 - 0) = 25.
  EXPECT_FLOAT_EQ(m3.GetDeterminant(), 25.0f);
  const TMatrix3<float> p = m3 * m3.GetInverted();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p(r, c), r == c ? 1.0f : 0.0f, 1e-6f);
  // Evaluated left to right: the vector is multiplied by the matrix and then by its inverse, which
  // returns the start value.
  ExpectNear(TVector3<float>(2, 3, 4) * m3 / m3, {2, 3, 4}, 1e-5f);

  // The 3 x 3 cases: identity, a diagonal, and a zero row (no test, non-finite).
  TMatrix3<float> out(0.0f);
  // The output starts as zeros, so an identity result shows that Inverse really wrote it.
  TMatrix3<float>().Inverse(out);
  EXPECT_TRUE(out.IsIdentity());
  // Powers of two have exact reciprocals, which permits the exact comparison below.
  TMatrix3<float>(2, 0, 0, 0, 4, 0, 0, 0, 8).Inverse(out);
  const float diag[3] = {0.5f, 0.25f, 0.125f};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out(r, c), r == c ? diag[r] : 0.0f) << r << "," << c;
  TMatrix3<float>(1, 2, 3, 0, 0, 0, 4, 5, 6).Inverse(out);
  bool allFinite = true;
  for (int i = 0; i < 9; ++i) allFinite = allFinite && std::isfinite(out(i / 3, i % 3));
  EXPECT_FALSE(allFinite);
}

TEST(Matrix, MulInverted)
{
  const TMatrix4<float> a = TMatrix4<float>::Translation(3, -2, 7) * TMatrix4<float>::Scaling({2, 2, 2});
  const TMatrix4<float> b = kSample;
  TMatrix4<float> r(0.0f);
  EXPECT_EQ(&TMatrix4<float>::MulInverted(r, a, TMatrix4<float>()), &r);
  ExpectNear(r, a, 0.0f); // by the identity: a itself
  TMatrix4<float>::MulInverted(r, b, b);
  ExpectNear(r, TMatrix4<float>(), 1e-6f);
  TMatrix4<float>::MulInverted(r, a, b);
  // The result is a times the inverse of b, so multiplying by b on the right must give a back.
  ExpectNear(r * b, a, 1e-5f);
  EXPECT_EQ(b, kSample); // b is not inverted in place

  // The result may be either operand.
  TMatrix4<float> x = a;
  // The operands have to be read completely before the result is stored, whichever of them it
  // overwrites.
  TMatrix4<float>::MulInverted(x, x, b);
  ExpectNear(x, r, 0.0f);
  TMatrix4<float> y = b;
  TMatrix4<float>::MulInverted(y, a, y);
  ExpectNear(y, r, 0.0f);

  // A singular b is not detected: the product carries the inversion's NaN.
  TMatrix4<float>::MulInverted(r, a, TMatrix4<float>(0.0f));
  EXPECT_TRUE(r.IsAnyNaN());
}

TEST(Matrix, Builders)
{
  const TMatrix4<float> t = TMatrix4<float>::Translation(1, 2, 3);
  EXPECT_EQ(t.row[3], TVector4<float>(1, 2, 3, 1));
  ExpectNear(TransformPoint({0, 0, 0}, t), {1, 2, 3});
  EXPECT_FALSE(std::signbit(TMatrix4<float>::Translation(-0.0f, 0, 0)(3, 0)));  // 0 + -0 is +0

  // Positive angles turn x towards y, y towards z and z towards x.
  ExpectNear(TransformPoint({1, 0, 0}, TMatrix4<float>::RotationZ(kPi / 2)), {0, 1, 0});
  ExpectNear(TransformPoint({0, 1, 0}, TMatrix4<float>::RotationX(kPi / 2)), {0, 0, 1});
  ExpectNear(TransformPoint({0, 0, 1}, TMatrix4<float>::RotationY(kPi / 2)), {1, 0, 0});
  const float x = 0.4f, y = -0.7f, z = 1.1f;
  using M = TMatrix4<float>;
  // The name does not give the order of application: the z rotation acts first and the x rotation
  // last. The next line confirms that the reverse order gives another matrix.
  EXPECT_EQ(M::RotationXYZ(x, y, z), M::RotationZ(z) * M::RotationY(y) * M::RotationX(x));
  EXPECT_NE(M::RotationXYZ(x, y, 0), M::RotationX(x) * M::RotationY(y));
  // The first argument turns about y, the second about x and the third about z; the turn about z
  // is applied first.
  EXPECT_EQ(M::RotationYawPitchRoll(x, y, z), M::RotationZ(z) * M::RotationX(y) * M::RotationY(x));

  const M s = M::Scaling({-2, 3, -4});
  EXPECT_TRUE(std::signbit(s(1, 0)) && std::signbit(s(3, 2)));  // 0 * negative column factor
  EXPECT_FALSE(std::signbit(s(0, 1)));
  EXPECT_EQ(s(0, 0), -2.0f);
  // Zero elements are multiplied by the factor too, and 0 * infinity is NaN.
  EXPECT_TRUE(std::isnan(M::Scaling({kInf, 1, 1})(2, 0)));

  // Eye (0, 0, 5) looking at the origin: identity rotation, row 4 (0, 0, -5, 1).
  const M v = M::LookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(v == M::Translation(0, 0, -5));
  EXPECT_EQ(v.row[3], TVector4<float>(0, 0, -5, 1));
  // Eye and target are 3 apart, so the target ends up 3 units down the negative z axis.
  ExpectNear(TransformPoint({1, 2, 0}, M::LookAt({1, 2, 3}, {1, 2, 0}, {0, 1, 0})), {0, 0, -3});

  const M p = M::Perspective(90, 1, 1, 3);
  EXPECT_NEAR(p(0, 0), 1.0f, 1e-6f);
  EXPECT_NEAR(p(1, 1), 1.0f, 1e-6f);
  // With near 1 and far 3: -(3 + 1) / (3 - 1) = -2, and below -(2 * 3 * 1) / (3 - 1) = -3.
  EXPECT_EQ(p(2, 2), -2.0f);
  EXPECT_EQ(p(2, 3), -1.0f);
  EXPECT_EQ(p(3, 2), -3.0f);
  EXPECT_EQ(p(3, 3), 0.0f);
  // z = -near maps to depth -1, z = -far to +1.
  for (const auto& [zv, depth] : {std::pair{-1.0f, -1.0f}, std::pair{-3.0f, 1.0f}}) {
    // For x = y = 0 only the last two rows count. At z = -3 this gives 6 - 3 = 3 over w = 3, a
    // depth of 1.
    const TVector4<float> c = p.row[2] * zv + p.row[3];
    EXPECT_FLOAT_EQ(c.z / c.w, depth);
  }
  const M o = M::Ortho(-2, 2, -1, 1, 0, 10);
  // Widths map to 2 / (2 - -2) = 0.5 and depths to -2 / 10 = -0.2, with an offset of -(10 + 0) /
  // 10 = -1.
  EXPECT_EQ(o(0, 0), 0.5f);
  EXPECT_EQ(o(2, 2), -0.2f);
  EXPECT_EQ(o(3, 2), -1.0f);
  EXPECT_EQ(o(3, 3), 1.0f);
}

TEST(Matrix, TestsAndElementOperations)
{
  TMatrix4<float> m;
  EXPECT_TRUE(m.IsIdentity());
  // The identity test has a tiny tolerance: a deviation of 1e-6 is refused, while 1e-21 still
  // passes.
  m(0, 1) = 1e-6f;
  EXPECT_FALSE(m.IsIdentity());
  m(0, 1) = 1e-21f;
  EXPECT_TRUE(m.IsIdentity());
  m(0, 1) = kNaN;
  EXPECT_FALSE(m.IsIdentity());
  EXPECT_TRUE(m.IsAnyNaN());
  EXPECT_FALSE(m == m);  // NaN never equal
  EXPECT_FALSE(m.IsSingular());  // a NaN determinant is not singular
  TMatrix3<float> m3;
  m3(2, 2) = kNaN;
  EXPECT_FALSE(m3.IsIdentity());

  EXPECT_TRUE(TMatrix4<float>(-0.0f).IsZero());
  EXPECT_TRUE(TMatrix4<float>(0.0f).IsSingular());
  // Negation flips the sign of zeros as well; subtracting from zero would give +0.
  EXPECT_TRUE(std::signbit((-TMatrix4<float>(0.0f))(1, 2)));

  // A single scalar goes on the diagonal and leaves the other elements zero, which is why 1.0f / a
  // is infinite at (0, 1) and a equals its own transpose.
  const TMatrix4<float> a(2.0f);
  EXPECT_EQ((10.0f - a)(0, 0), 8.0f);
  EXPECT_EQ((a - 10.0f)(0, 0), -8.0f);
  EXPECT_EQ((1.0f / a)(0, 1), kInf);  // no zero test
  EXPECT_EQ((a / 4.0f)(1, 1), 0.5f);
  EXPECT_EQ((a + a)(3, 3), 4.0f);
  EXPECT_EQ(a.GetTransposed(), a);
  const TMatrix4<float> b(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(b.GetTransposed()(0, 3), 13.0f);
  EXPECT_EQ(TMatrix3<float>(1, 2, 3, 4, 5, 6, 7, 8, 9).Transpose()(2, 0), 3.0f);
}

} // namespace
