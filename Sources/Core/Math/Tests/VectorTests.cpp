/*
 * Checks the vector types and the scalar helpers beneath them, mostly at the borders of their
 * number formats: wrapping and saturating integers, signed zeros, NaN and infinities. Many float
 * results are compared through SameFloat and ExpectSame, which look at the bits, so a change in
 * rounding or in the order of operations can fail a test even when the result is numerically
 * close. Integer vectors mix two behaviours, and the tests keep them apart: plain arithmetic
 * wraps, while conversions from floating point truncate and give the most negative value when out
 * of range.
 */
#include "Core/Math/Vector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kIntMin = std::numeric_limits<int>::min();

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// Exact comparison that also tells -0 from 0 and accepts NaN == NaN.
::testing::AssertionResult SameFloat(float a, float b)
{
  // Bit equality alone would refuse NaNs with different payloads, and == alone would accept -0 for
  // 0, so the two checks are combined.
  if (Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " (0x" << std::hex << Bits(a) << ") vs " << b << " (0x" << Bits(b) << ")";
}

void ExpectSame(const TVector3<float>& a, const TVector3<float>& b)
{
  EXPECT_TRUE(SameFloat(a.x, b.x));
  EXPECT_TRUE(SameFloat(a.y, b.y));
  EXPECT_TRUE(SameFloat(a.z, b.z));
}

TEST(MathScalar, FloatToIntTruncatesAndSaturatesToMostNegative)
{
  struct Case { float in; int32_t out; };
  // 2147483520 is the largest float below 2^31 and still converts. -2147483648 fits exactly, so
  // its result is a real conversion, while -2147483904 is the next float beyond it and is out of
  // range.
  const Case cases[] = {{2.9f, 2},         {-2.9f, -2},      {-0.0f, 0},           {2147483520.0f, 2147483520},
                        {2147483648.0f, kIntMin}, {-2147483648.0f, kIntMin}, {-2147483904.0f, kIntMin},
                        {kNaN, kIntMin},   {kInf, kIntMin},  {-kInf, kIntMin}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ke::math::TruncToInt(c.in), c.out);
  }
  // The 64-bit form used by TVector3<int>::Dot and Rangef::ToRangei.
  EXPECT_EQ(ke::math::TruncToInt64(3e19f), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ke::math::TruncToInt64(kNaN), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ke::math::TruncToInt64(-1.9f), -1);
  EXPECT_EQ(ke::math::TruncToInt64(1e10f), 10000000000LL);
  // Run-time and compile-time results agree.
  static_assert(ke::math::TruncToInt(3e9f) == kIntMin);
  // The volatile read keeps the compiler from folding the call, so the run-time path is really
  // taken.
  volatile float big = 3e9f;
  EXPECT_EQ(ke::math::TruncToInt(big), kIntMin);
}

TEST(Vector, IntArithmeticWrapsAndShiftsMaskTheCount)
{
  const TVector3<int> m(kIntMin, 2147483647, 7);
  // The most negative int has no positive counterpart, so negating it wraps back to itself; GetAbs
  // below does the same.
  EXPECT_EQ(-m, TVector3<int>(kIntMin, -2147483647, -7));
  EXPECT_EQ(m + 1, TVector3<int>(kIntMin + 1, kIntMin, 8));
  // Doubling drops the top bit: -2^31 * 2 becomes 0, and 2147483647 * 2 = 4294967294 becomes -2.
  EXPECT_EQ(m * 2, TVector3<int>(0, -2, 14));
  EXPECT_EQ(m - TVector3<int>(1), TVector3<int>(2147483647, 2147483646, 6));
  EXPECT_EQ(m.GetAbs(), TVector3<int>(kIntMin, 2147483647, 7));

  struct ShiftCase { int v, n, shl, shr; };
  // Only the low five bits of the count matter: 33 shifts by 1, 32 by 0 and -1 by 31. Right shifts
  // copy the sign, so -8 by 1 is -4.
  const ShiftCase shifts[] = {{1, 33, 2, 0}, {-8, 1, -16, -4}, {1, 31, kIntMin, 0}, {1, 32, 1, 1}, {-1, -1, kIntMin, -1}};
  for (const ShiftCase& c : shifts) {
    SCOPED_TRACE(testing::Message() << c.v << " by " << c.n);
    // The left shift takes a scalar count and the right shift a vector count, so both operator
    // forms are covered by one table.
    EXPECT_EQ((TVector2<int>(c.v) << c.n).x, c.shl);
    EXPECT_EQ((TVector2<int>(c.v) >> TVector2<int>(c.n)).y, c.shr);
  }
  EXPECT_EQ(TVector2<int>(6, 5) & 3, TVector2<int>(2, 1));
  EXPECT_EQ(12 | TVector2<int>(1, 2), TVector2<int>(13, 14));
  EXPECT_EQ(TVector4<int>(5) ^ TVector4<int>(1, 4, 5, 0), TVector4<int>(4, 1, 0, 5));
  EXPECT_EQ(~TVector2<int>(0, -1), TVector2<int>(-1, 0));
}

TEST(Vector, DivisionRemainderAndPower)
{
  // Truncating division and remainders with the dividend's sign, unlike Lua's %.
  EXPECT_EQ(TVector2<int>(-7, 7) / 2, TVector2<int>(-3, 3));
  EXPECT_EQ(TVector3<int>(-7, 7, -7) % TVector3<int>(3, -3, -3), TVector3<int>(-1, 1, -1));
  ExpectSame(TVector3<float>(-7, 7, 1) % TVector3<float>(3, -3, 0), {-1, 1, kNaN});
  ExpectSame(TVector3<float>(1, -1, 0) / 0.0f, {kInf, -kInf, kNaN});
  // Scalar on the left keeps the operand order.
  ExpectSame(10.0f - TVector3<float>(1, 2, 3), {9, 8, 7});
  ExpectSame(12.0f / TVector3<float>(1, 2, 3), {12, 6, 4});

  EXPECT_EQ(Pow(TVector3<int>(2, 3, 4), 2), TVector3<int>(4, 9, 16));
  // The power is truncated from a floating-point result: 0 to the -1 is infinite and becomes the
  // most negative int, and 2 to the -1 is 0.5 and becomes 0.
  EXPECT_EQ(Pow(TVector3<int>(0, 2, -2), TVector3<int>(-1, -1, 3)), TVector3<int>(kIntMin, 0, -8));
  // 2^40 would be 0 if it wrapped; the expected value shows that it saturates.
  EXPECT_EQ(Pow(TVector2<int>(2), 40), TVector2<int>(kIntMin));
  ExpectSame(Pow(2.0f, TVector3<float>(0.5f, 3, -1)), {std::pow(2.0f, 0.5f), 8, 0.5f});
}

TEST(Vector, EqualityFollowsIeee)
{
  EXPECT_FALSE(TVector3<float>(kNaN, 0, 0) == TVector3<float>(kNaN, 0, 0));
  EXPECT_TRUE(TVector3<float>(0, 0, 0) == TVector3<float>(-0.0f, 0, 0));
  EXPECT_TRUE(TVector3<float>(-0.0f, 0, 0).IsZero());
  EXPECT_FALSE(TVector2<float>(kNaN, 0).IsZero());
  EXPECT_TRUE(TVector3<float>(1, kNaN, 2).IsAnyNaN());
  EXPECT_TRUE(TVector2<float>(1, 2) != TVector2<float>(1, 3));
}

TEST(Vector, LengthNormalizeAndDot)
{
  EXPECT_EQ(TVector3<float>(3, 0, 4).Length(), 5.0f);
  ExpectSame(TVector3<float>(3, 0, 4).GetNormalized(), {0.6f, 0, 0.8f});
  ExpectSame(TVector3<float>(0, 0, 0).GetNormalized(), {0, 0, 0});
  // A vector of zero length is left as it is rather than divided, so the sign of its -0 survives.
  TVector3<float> z(0, 0, -0.0f);
  z.Normalize();
  ExpectSame(z, {0, 0, -0.0f});
  ExpectSame(TVector3<float>(kNaN, 1, 1).GetNormalized(), {kNaN, kNaN, kNaN});

  EXPECT_EQ(TVector3<int>(3, 4, 12).Length(), 13);
  // The root of 3 is about 1.73 and is cut to 1, not rounded to 2.
  EXPECT_EQ(TVector3<int>(1, 1, 1).Length(), 1);
  EXPECT_EQ(TVector3<int>(0, 0, 0).Length(), 0);
  // The exact square is 16785409, but floats above 2^24 are two apart here, so it becomes
  // 16785408.
  EXPECT_EQ(TVector3<int>(4097, 0, 0).SqrLength(), 16785408);  // the float square rounds
  EXPECT_EQ(TVector2<int>(50000, 50000).SqrLength(), kIntMin);

  // The three-component integer dot returns 64 bits and keeps 10^10. The two- and four-component
  // forms below wrap: 10^10 - 2 * 2^32 = 1410065408.
  const int64_t d3 = TVector3<int>(100000, 0, 0).Dot(TVector3<int>(100000, 0, 0));
  EXPECT_EQ(d3, 10000000000LL);
  EXPECT_EQ(TVector2<int>(100000, 0).Dot(TVector2<int>(100000, 0)), 1410065408);
  EXPECT_EQ(TVector4<int>(100000, 0, 0, 0).Dot(TVector4<int>(100000, 0, 0, 0)), 1410065408);
  EXPECT_EQ(TVector3<float>(1, 2, 3).Dot(TVector3<int>(1, 1, 1)), 6.0f);
  EXPECT_EQ(TVector3<int>(1, 2, 3).Dot(TVector3<float>(0.5f, 0.5f, 0.5f)), 3);  // float 3.0, truncated
  // Unlike the three-component form above, an integer Vec2 dotted with a float one keeps the
  // fraction.
  EXPECT_EQ(TVector2<int>(1, 2).Dot(TVector2<float>(0.25f, 0.25f)), 0.75f);

  const TVector3<float> right(1, 0, 0), up(0, 1, 0);
  ExpectSame(right.Cross(up), {0, 0, 1});
  ExpectSame(up.Cross(right), {0, 0, -1});
  ExpectSame(right.Cross(TVector3<int>(0, 1, 0)), {0, 0, 1});
  EXPECT_EQ(TVector3<float>(1, 1, 1).DistSqr({2, 3, 4}), 14.0f);
  EXPECT_EQ(TVector2<float>(1, 1).DistanceTo({4, 5}), 5.0f);
}

TEST(Vector, LerpClampAndRounding)
{
  const TVector3<float> a(0, 0, 0), b(2, 4, 6);
  // The fraction is limited to 0 to 1, so 2 ends at b and -1 at a, while NaN passes through the
  // limit.
  ExpectSame(a.Lerp(b, 2.0f), b);
  ExpectSame(a.Lerp(b, -1.0f), a);
  ExpectSame(a.Lerp(b, 0.5f), {1, 2, 3});
  ExpectSame(a.Lerp(b, kNaN), {kNaN, kNaN, kNaN});

  TVector3<float> c(5, -5, 0.5f);
  c.Clamp(0.0f, 1.0f);
  ExpectSame(c, {1, 0, 0.5f});
  TVector3<float> n(kNaN, 3, 7);
  n.Clamp(5.0f, 1.0f);  // crossed bounds: below min -> min, anything else -> max
  ExpectSame(n, {kNaN, 5, 1});
  TVector3<int> ci(3, 7, 5);
  ci.Clamp(5, 1);
  // With crossed bounds 5 and 1, 3 is below the minimum and becomes 5; 7 and 5 are not, so they
  // are tested against the maximum and become 1.
  EXPECT_EQ(ci, TVector3<int>(5, 1, 1));
  TVector4<int> c4(-3, 3, 9, 0);
  c4.Clamp(TVector4<int>(0), TVector4<int>(1, 2, 3, 4));
  EXPECT_EQ(c4, TVector4<int>(0, 2, 3, 0));

  // Halves round away from zero. 0.49999997 is the float just below 0.5; adding 0.5 and flooring
  // would give 1, because the float sum rounds up to 1.
  ExpectSame(TVector3<float>(2.5f, -2.5f, 0.49999997f).GetRounded(), {3, -3, 0});
  ExpectSame(TVector3<float>(-0.5f, 1.5f, 0).GetFloored(), {-1, 1, 0});
  ExpectSame(TVector3<float>(-0.5f, 1.5f, 0).GetCeiled(), {-0.0f, 2, 0});
  EXPECT_EQ(TVector3<int>(4, -1, 9).Min(), -1);
  EXPECT_EQ(TVector3<int>(4, -1, 9).Max(), 9);
  EXPECT_TRUE(SameFloat(TVector3<float>(kNaN, 1, 2).Min(), 1.0f));  // x < y is false for NaN: m = y
}

TEST(Vector, AngleConversionsAreBitExact)
{
  // The expected value is one float step below the float nearest to 180/π, so a more accurate
  // constant would fail here.
  ExpectSame(TVector3<float>(1, 0, 0).ToDeg(), {57.2957763671875f, 0, 0});
  EXPECT_EQ(TVector3<float>(3.14159265f, 0, 0).ToDeg().x, 180.0f);
  EXPECT_EQ(TVector3<float>(90, 0, 0).ToRad().ToDeg().x, 90.0f);
  const TVector3<float> v(2, 0, 0);
  (void)v.ToDeg();
  ExpectSame(v, {2, 0, 0});  // copies, the vector itself is unchanged

  EXPECT_EQ(TVector2<float>(1, 1).GetAngle(), 45.0f);
  EXPECT_EQ(TVector2<float>(-1, 0).GetAngle(), 180.0f);
  // The sign of a zero y picks the side of the cut: 0 gives 180 degrees and -0 gives -180.
  EXPECT_EQ(TVector2<float>(-1, -0.0f).GetAngle(), -180.0f);
  const TVector2<float> r = TVector2<float>(1, 0).GetRotated(90);
  // The cosine of 90 degrees is not exactly zero in float, hence the tolerance.
  EXPECT_NEAR(r.x, 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(r.y, 1.0f);
}

TEST(Vector, SmoothDampStepsPerComponent)
{
  // At the target with zero velocity: stays, velocity 0 (NaN when deltaTime is 0).
  TVector3<float> c(1, 2, 3), vel(0, 0, 0);
  c.SmoothDamp({1, 2, 3}, vel, 0.5f, 0.1f);
  ExpectSame(c, {1, 2, 3});
  ExpectSame(vel, {0, 0, 0});
  TVector2<float> c2(1, 2), vel2(0, 0);
  c2.SmoothDamp({1, 2}, vel2, 0.5f, 0.0f);
  EXPECT_TRUE(std::isnan(vel2.x) && std::isnan(vel2.y));

  // maxSpeed * smoothTime limits each component on its own: a box, not a sphere.
  TVector3<float> far(0, 0, 0), v2(0, 0, 0), ref(0, 0, 0), vr(0, 0, 0);
  // The bound is 2 * 1 = 2, so a distance of 100 in x acts like 2 while 0.5 in y is untouched.
  // Limiting the length of the whole vector would shrink y as well.
  far.SmoothDamp({100, 0.5f, 0}, v2, 1.0f, 0.1f, 2.0f);
  ref.SmoothDamp({2, 0.5f, 0}, vr, 1.0f, 0.1f, 2.0f);  // change already at the bound
  ExpectSame(far, ref);
  ExpectSame(v2, vr);
  EXPECT_GT(far.x, 0.0f);
  EXPECT_LT(far.x, 2.0f);

  // One step by hand for a single component.
  float x = 0, v = 0;
  ke::math::SmoothDampComponent(x, 1.0f, v, 0.5f, 0.1f, ke::math::kFloatMax);
  // omega is 2 / smoothTime = 4 and k is omega * deltaTime = 0.4, which makes e about 0.670. The
  // grouping of the terms matters, since the results are compared bit by bit.
  const float omega = 4.0f, k = 0.4f, e = 1.0f / ((k * 0.48f * k + (k + 1.0f)) + k * 0.235f * k * k);
  const float temp = (omega * -1.0f) * 0.1f;
  EXPECT_TRUE(SameFloat(v, (0.0f - omega * temp) * e));
  // The distance to the target is 0 - 1 = -1 and temp is -0.4, so x becomes -1.4 * e + 1, about
  // 0.062.
  EXPECT_TRUE(SameFloat(x, (temp + -1.0f) * e + (0.0f - -1.0f)));
}

TEST(Vector, ConstructionAndConversions)
{
  ExpectSame(TVector3<float>(TVector2<float>(1, 2), 3), {1, 2, 3});
  ExpectSame(TVector3<float>(1, TVector2<float>(2, 3)), {1, 2, 3});
  EXPECT_EQ(TVector4<int>(TVector2<int>(1, 2), 3, 4), TVector4<int>(1, 2, 3, 4));
  EXPECT_EQ(TVector4<int>(1, TVector2<int>(2, 3), 4), TVector4<int>(1, 2, 3, 4));
  EXPECT_EQ(TVector4<int>(1, 2, TVector2<int>(3, 4)), TVector4<int>(1, 2, 3, 4));
  EXPECT_EQ(TVector4<int>(1, TVector3<int>(2, 3, 4)), TVector4<int>(1, 2, 3, 4));
  EXPECT_EQ(TVector2<int>(TVector4<float>(1.9f, -1.9f, 5, 6)), TVector2<int>(1, -1));
  // Doubles follow the same rule as floats: 1e10 and NaN give the most negative int, and -0.5 is
  // cut to 0.
  EXPECT_EQ(TVector3<int>(TVector3<double>(1e10, -0.5, std::nan(""))), TVector3<int>(kIntMin, 0, kIntMin));
  EXPECT_EQ(TVector2<float>(TVector2<int>(16777217, -3)), TVector2<float>(16777216.0f, -3.0f));
  EXPECT_EQ(TVector2<unsigned>(TVector2<int>(-1, 2)), TVector2<unsigned>(4294967295u, 2u));
  EXPECT_EQ(TVector3<bool>(TVector3<int>(0, 2, -1)), TVector3<bool>(false, true, true));
  // The components are packed without padding, even for bool.
  static_assert(sizeof(TVector3<float>) == 12 && sizeof(TVector4<double>) == 32 && sizeof(TVector3<bool>) == 3);

  TVector4<float> p;
  // The first argument is a point and the second the normal, which is normalised: (0, 4, 0)
  // becomes (0, 1, 0), and w is minus its dot with the point, -2. A zero normal cannot be
  // normalised and gives NaN.
  p.MakePlane({0, 2, 0}, {0, 4, 0});
  EXPECT_EQ(p, TVector4<float>(0, 1, 0, -2));
  p.MakePlane({0, 0, 0}, {0, 0, 0});
  EXPECT_TRUE(std::isnan(p.x));
}

TEST(Vector, MixedVec2Forms)
{
  // float (op) int converts the int; int (op) float truncates the float first.
  EXPECT_EQ(TVector2<float>(1.5f, 2) + TVector2<int>(1, 2), TVector2<float>(2.5f, 4));
  EXPECT_EQ(TVector2<int>(1, 2) + TVector2<float>(1.9f, -1.9f), TVector2<int>(2, 1));
  // The divisors are cut to 2 and -3 first, then the integer division truncates: 7 / 2 = 3 and 7 /
  // -3 = -2.
  EXPECT_EQ(TVector2<int>(7, 7) / TVector2<float>(2.5f, -3.9f), TVector2<int>(3, -2));
  EXPECT_EQ(TVector2<float>(7, -7) % TVector2<int>(3, 3), TVector2<float>(1, -1));
  EXPECT_EQ(Pow(TVector2<float>(2, 3), TVector2<int>(2, 2)), TVector2<float>(4, 9));
  EXPECT_TRUE(TVector2<float>(1, 2) == TVector2<int>(1, 2));
  EXPECT_FALSE(TVector2<float>(1.5f, 2) == TVector2<int>(1, 2));
}

TEST(Vector, Vec2OrderForScriptsAndContainers)
{
  // The script order is "either component smaller"; both directions can hold.
  const TVector2<int> a(1, 5), b(2, 3);
  EXPECT_TRUE(a < b);
  // 1 < 2 holds in x for a < b, and 3 < 5 holds in y for b < a. A sorted container needs an order
  // where at most one direction holds, so this operator cannot serve as its comparison.
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(a <= b);
  EXPECT_FALSE(TVector2<float>(kNaN, 1) < TVector2<float>(1, 1));
  // Ordered containers use the lexicographic std::less.
  std::map<TVector2<int>, int> m;
  m[a] = 1;
  m[b] = 2;
  m[TVector2<int>(1, 5)] = 3;
  // The second (1, 5) finds the existing entry and replaces its value with 3, so two entries
  // remain, and that one sorts first because 1 < 2.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->second, 3);
  EXPECT_TRUE(TVector2LexLess{}(a, b));
  EXPECT_FALSE(TVector2LexLess{}(b, a));
}

TEST(Vector, TextForms)
{
  struct Case { std::string got, want; };
  // Floats print with the fewest digits that still identify them, so 0.1f is 0.1 and the largest
  // float needs eight digits. Integer vectors carry an i after the type name.
  const Case cases[] = {
      {TVector3<float>(1, 0.5f, -2).ToString(), "Vec3(1,0.5,-2)"},
      {TVector3<float>(1, 0.1f, -0.0f).ToString(), "Vec3(1,0.1,-0)"},
      {TVector3<int>(1, -2, 3).ToString(), "Vec3i(1,-2,3)"},
      {TVector2<int>(0, 0).ToString(), "Vec2i(0,0)"},
      {TVector2<float>(1e20f, 3.4028235e38f).ToString(), "Vec2(1e+20,3.4028235e+38)"},
      {TVector4<float>(kNaN, kInf, 1e-7f, 100).ToString(), "Vec4(nan,inf,1e-07,100)"},
      {TVector4<int>(kIntMin, 0, 1, 2).ToString(), "Vec4i(-2147483648,0,1,2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

} // namespace
