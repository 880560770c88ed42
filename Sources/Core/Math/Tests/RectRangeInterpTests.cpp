/*
 * Pins down edge results of rectangles, number ranges and keyed curves: shared edges, NaN,
 * reversed corners, saturating conversions and the key limit. Most tests walk a table of inputs
 * with expected results, while the curve editing and moving tests apply a run of calls to one
 * object, so their later expectations depend on the earlier calls. Curves that the editing calls
 * would refuse are built by Curve, which assigns the key list directly.
 */
#include "Core/Math/Interp.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(Rect, ValidityAndSize)
{
  EXPECT_TRUE(ke::Rectf(0, 0, 0, 0).IsValid());
  EXPECT_FALSE(ke::Recti(0, 0, 0, 0).IsValid());
  EXPECT_TRUE(ke::Recti(0, 0, 1, 1).IsValid());
  EXPECT_FALSE(ke::Rectf(0, 0, kNaN, 1).IsValid());
  const ke::Rectf inv(10, 10, 0, 0);
  EXPECT_FALSE(inv.IsValid());
  EXPECT_EQ(inv.GetSize(), TVector2<float>(-10, -10));
  // The width 1 - (-2147483648) = 2147483649 does not fit an int and wraps to -2147483647.
  EXPECT_EQ(ke::Recti(std::numeric_limits<int>::min(), 0, 1, 2).GetSizeX(), std::numeric_limits<int>::min() + 1);
  EXPECT_EQ(ke::Recti(0, -5, 3, 5).GetSize(), TVector2<int>(3, 10));
  EXPECT_EQ(ke::Recti(0, -5, 3, 5).GetSizeY(), 10);
}

TEST(Rect, OverlapInsideMoveAndClamp)
{
  using R = ke::Rectf;
  struct Case { R a, b; bool overlaps, inside; };
  const Case cases[] = {
      {R(0, 0, 10, 10), R(10, 0, 20, 10), false, false},  // shared edge
      {R(0, 0, 10, 10), R(9.5f, 0, 20, 10), true, false},
      {R(2, 2, 4, 4), R(2, 2, 4, 4), true, true},         // equal edges count as inside
      {R(2, 2, 4, 4), R(0, 0, 10, 10), true, true},
      {R(0, 0, 10, 10), R(2, 2, 4, 4), true, false},
      {R(0, 0, kNaN, 10), R(2, 2, 4, 4), true, false},    // NaN neither separates nor contains
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps);
    EXPECT_EQ(c.a.Inside(c.b), c.inside);
  }

  R m(2, 2, 6, 4);
  m.MoveTo({0, 0});
  // MoveTo places the centre, not the lower corner: the 4 by 2 size is kept, so centre (0, 0)
  // gives x from -2 to 2 and y from -1 to 1.
  EXPECT_EQ(m, R(-2, -1, 2, 1));
  m.MoveX(1);
  m.MoveY(-1);
  m.Move({1, 1});
  // The three moves add up to +2 in x and 0 in y.
  EXPECT_EQ(m, R(0, -1, 4, 1));

  TVector2<float> p(-5, 20);
  R(0, 0, 10, 10).ClampPoint(p);
  EXPECT_EQ(p, TVector2<float>(0, 10));
  TVector2<float> q(5, 5);
  R(10, 10, 0, 0).ClampPoint(q);  // invalid: the upper corner wins
  EXPECT_EQ(q, TVector2<float>(0, 0));
  TVector2<float> n(kNaN, 5);
  R(0, 0, 1, 1).ClampPoint(n);
  EXPECT_TRUE(std::isnan(n.x));
}

TEST(Range, Conversions)
{
  EXPECT_EQ(ke::Rangef(-1.9f, 2.9f).ToRangei(), ke::Rangei(-1, 2));
  // 3e19 lies beyond the 64-bit range, and it gives the same most negative value as NaN.
  EXPECT_EQ(ke::Rangef(3e19f, kNaN).ToRangei(), ke::Rangei(kInt64Min, kInt64Min));
  // 16777217 is 2^24 + 1, which a float cannot hold; the tie rounds to the even neighbour.
  EXPECT_EQ(ke::Rangei(16777217, 0).ToRangef(), ke::Rangef(16777216.0f, 0));
  const ke::Rangei big(int64_t(1) << 40, -(int64_t(1) << 40));
  EXPECT_EQ(big.Copy().a, int64_t(1) << 40);
  EXPECT_EQ(ke::Rangef(5, 1).Copy(), ke::Rangef(5, 1));  // stored as given
}

ke::Interp Curve(std::initializer_list<ke::Interp::Key> keys)
{
  ke::Interp c;
  c.keys = keys;
  return c;
}

TEST(Interp, DefaultCurveEvaluation)
{
  const ke::Interp c;
  struct Case { float t, v; };
  // With flat tangents the curve is 3t² - 2t³, so t = 0.25 gives 0.1875 - 0.03125 = 0.15625. Times
  // outside 0 to 1 take the value of the nearer end.
  const Case cases[] = {{0, 0}, {0.5f, 0.5f}, {1, 1}, {0.25f, 0.15625f}, {-3, 0}, {7, 1}};
  for (const Case& k : cases) EXPECT_FLOAT_EQ(c.GetValue(k.t), k.v) << "t " << k.t;
  EXPECT_EQ(c.GetValue(kNaN), 0.0f);  // like longer curves

  const ke::Interp peak = Curve({{{0, 0}, 0, 0, true}, {{0.5f, 1}, 0, 0, true}, {{1, 0}, 0, 0, true}});
  EXPECT_EQ(peak.GetValue(0.5f), 1.0f);
  EXPECT_EQ(peak.GetValue(0.25f), 0.5f);
  EXPECT_EQ(peak.GetValue(kNaN), 0.0f);  // no segment found

  // rt = 1 leaves the key downward with slope -1.
  const ke::Interp down = Curve({{{0, 0.5f}, 0, 1, true}, {{1, 0.5f}, 0, 0, true}});
  // The step has to be small: the curve bends, so the measured slope over h is about -(1 - 2h) =
  // -0.998, inside the 0.01 tolerance.
  const float h = 1e-3f;
  EXPECT_NEAR((down.GetValue(h) - down.GetValue(0)) / h, -1.0f, 1e-2f);
  EXPECT_EQ(ke::Interp::EvalSegment(2, 4, 0, 0, 0.5f), 3.0f);

  // Curves whose keys do not reach time 1, or fewer than two keys.
  EXPECT_EQ(Curve({{{0, 0}, 0, 0, true}}).GetValue(0.5f), 0.0f);
  // Two keys share time 0, and the value of the first one is returned.
  EXPECT_EQ(Curve({{{0, 0.2f}, 0, 0, true}, {{0, 0.7f}, 0, 0, true}, {{0.5f, 1}, 0, 0, true}}).GetValue(0.0f), 0.2f);
  EXPECT_EQ(Curve({{{0, 0}, 0, 0, true}, {{0.4f, 1}, 0, 0, true}, {{0.5f, 1}, 0, 0, true}}).GetValue(0.9f), 0.0f);
}

TEST(Interp, AddAndRemoveKeys)
{
  ke::Interp c;
  // AddKey returns the zero-based index of the new key, or -1 on refusal. LuaAddKey counts from
  // one and returns 0 instead.
  EXPECT_EQ(c.AddKey({0.5f, 2}), 1);
  EXPECT_EQ(c.keys[1].p, TVector2<float>(0.5f, 1));  // value clamped
  EXPECT_TRUE(c.keys[1].smooth);
  EXPECT_EQ(c.AddKey({0.5f, 0.3f}), -1);  // same time
  EXPECT_EQ(c.AddKey({0, 0.5f}), -1);
  EXPECT_EQ(c.AddKey({1, 0.5f}), -1);
  EXPECT_EQ(c.AddKey({kNaN, 0.5f}), -1);
  EXPECT_EQ(c.LuaAddKey({0.25f, -1}), 2);
  EXPECT_EQ(c.keys[1].p, TVector2<float>(0.25f, 0));
  EXPECT_EQ(c.LuaAddKey({0.75f, 0.5f}), 4);
  EXPECT_EQ(c.LuaAddKey({0.75f, 0.5f}), 0);
  EXPECT_EQ(c.GetKeyCount(), 5);

  ke::Interp three;
  three.AddKey({0.5f, 0.5f});
  // Positions 1 and 3 are the end keys, which stay; just the middle one can go.
  EXPECT_FALSE(three.LuaRemoveKey(1));
  EXPECT_FALSE(three.LuaRemoveKey(3));
  EXPECT_TRUE(three.LuaRemoveKey(2));
  EXPECT_FALSE(three.RemoveKey(0));  // two keys left: nothing can go
  EXPECT_EQ(three, ke::Interp());

  // 4095 keys take one more; 4096 refuse.
  ke::Interp full;
  // The two default keys plus 4093 make 4095. Dividing by 4096 is exact in float, so no two times
  // collide and cause a refusal.
  for (int i = 1; i <= 4093; ++i) ASSERT_GE(full.AddKey({i / 4096.0f, 0.5f}), 1);
  EXPECT_EQ(full.GetKeyCount(), 4095);
  EXPECT_EQ(full.AddKey({4094 / 4096.0f, 0.5f}), 4094);
  EXPECT_EQ(full.AddKey({4095 / 4096.0f, 0.5f}), -1);
  EXPECT_EQ(full.GetKeyCount(), ke::Interp::kMaxKeys);
}

TEST(Interp, Equality)
{
  ke::Interp a, b;
  EXPECT_TRUE(a == b);
  b.keys[0].rt = 0.5f;
  EXPECT_FALSE(a == b);
  b = a;
  b.keys[1].smooth = false;
  EXPECT_FALSE(a == b);
  // NaN differs from itself, so a curve holding one is unequal even to its own copy.
  a.keys[0].lt = kNaN;
  EXPECT_FALSE(a == a.Copy());
  EXPECT_FALSE(ke::Interp() == Curve({{{0, 0}, 0, 0, true}}));
}

} // namespace
