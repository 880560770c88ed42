/*
 * Checks the transform type against ordinary matrix algebra, then pins down details the algebra
 * does not settle: kinds, ids, equality, integer truncation and record resets. The first test maps
 * sample points through four transforms and compares the results with a row-vector matrix product.
 * Kind 0 is the identity, kind 1 holds a matrix and kind 2 an integer offset, and several checks
 * are repeated across kinds because each takes its own route to the result. The last test fills
 * some fields with other values before a reset, so that a field left alone would show.
 */
#include "LegacyGraphics/KmRecordResets.h"
#include "LegacyGraphics/KmTransform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

namespace {

using V3 = TVector3<float>;
using V3i = TVector3<int>;

void ExpectNear(const V3& a, const V3& b, float tol, const char* what)
{
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

// p * M with the math types' row-vector product.
V3 MapByMatrix(const TMatrix4<float>& m, const V3& p)
{
  // The point goes in row 0 with w = 1, so that the translation row of m is added in; row 0 of the
  // product is then the mapped point. There is no division by w.
  const TMatrix4<float> point(TVector4<float>(p.x, p.y, p.z, 1), TVector4<float>(0, 0, 0, 0),
                              TVector4<float>(0, 0, 0, 0), TVector4<float>(0, 0, 0, 0));
  const TMatrix4<float> r = point * m;
  return {r(0, 0), r(0, 1), r(0, 2)};
}

_KmTransform MakeMatrix(const TMatrix4<float>& m)
{
  _KmTransform t;
  t.SetMatrix(7, m);
  return t;
}

_KmTransform MakeOffset(V3i o)
{
  _KmTransform t;
  t.SetTranslation(9, o);
  return t;
}

TEST(KmTransform, CompositionsAgreeWithTheMathMatrices)
{
  // With row vectors the leftmost factor acts first: rotate, scale, then move. The uneven scale
  // after the rotation means that the inverse is not just the transposed 3x3 part, so a shortcut
  // of that kind would fail here.
  const TMatrix4<float> rotScaleMove = TMatrix4<float>::RotationXYZ(0.3f, -1.1f, 2.0f) *
                                       TMatrix4<float>::Scaling({2.0f, 0.5f, 1.5f}) *
                                       TMatrix4<float>::Translation(10, -20, 30);
  _KmTransform identity;
  identity.SetIdentity();
  const struct
  {
    const char* name;
    _KmTransform xf;
  } transforms[] = {
      {"identity", identity},
      {"rotation", MakeMatrix(TMatrix4<float>::RotationY(0.7f))},
      {"rotate-scale-move", MakeMatrix(rotScaleMove)},
      {"offset", MakeOffset({5, -6, 7})},
  };
  const V3 points[] = {{0, 0, 0}, {1, 2, 3}, {-40.5f, 17.25f, 3.75f}};
  const V3i origins[] = {{0, 0, 0}, {3, -2, 100}};

  for (const auto& c : transforms) {
    SCOPED_TRACE(c.name);
    TMatrix4<float> m;
    c.xf.GetMatrix(m);
    const TMatrix3<float> R(m);
    for (const V3& p : points)
      for (const V3i& origin : origins) {
        // The origin comes off the point before the mapping, and the inverse has to add it back
        // last.
        const V3 shifted = {p.x - float(origin.x), p.y - float(origin.y), p.z - float(origin.z)};
        V3 mapped, back;
        c.xf.TransformPoint(mapped, p, origin);
        ExpectNear(mapped, MapByMatrix(m, shifted), 1e-3f, "TransformPoint");
        c.xf.InverseTransformPoint(back, mapped, origin);
        ExpectNear(back, p, 2e-3f, "InverseTransformPoint");

        V3 rotated, unrotated;
        c.xf.RotateVector(rotated, p);
        ExpectNear(rotated, p * R, 1e-3f, "RotateVector");
        c.xf.InverseRotateVector(unrotated, rotated);
        ExpectNear(unrotated, p, 1e-3f, "InverseRotateVector");

        // After TranslateLocal(v) the transform maps p as before it mapped p - v.
        const V3 v = {1.0f, -2.0f, 4.0f};
        _KmTransform moved = c.xf;
        moved.TranslateLocal(v);
        V3 viaMoved, viaOld;
        moved.TransformPoint(viaMoved, p, origin);
        c.xf.TransformPoint(viaOld, {p.x - v.x, p.y - v.y, p.z - v.z}, origin);
        ExpectNear(viaMoved, viaOld, 1e-3f, "TranslateLocal");
      }
    // A chain of two transforms is the product of their matrices.
    TMatrix4<float> second;
    // Mapping by c and then by the rotate-scale-move transform must match m * second in that
    // order, as a row vector meets m first.
    transforms[2].xf.GetMatrix(second);
    V3 once, twice;
    c.xf.TransformPoint(once, points[1], {0, 0, 0});
    transforms[2].xf.TransformPoint(twice, once, {0, 0, 0});
    ExpectNear(twice, MapByMatrix(m * second, points[1]), 1e-2f, "chain");
  }
}

TEST(KmTransform, KindsIdsAndEquality)
{
  _KmTransform t;
  t.SetTranslation(5, {0, 0, 0});
  EXPECT_EQ(t.kind, 0u);
  EXPECT_EQ(t.id, 5u);
  // The matrix starts out different from the identity, so the check below passes only if GetMatrix
  // writes to it.
  TMatrix4<float> m(2.0f);
  t.GetMatrix(m);
  EXPECT_TRUE(m.IsIdentity());

  _KmTransform identity;
  identity.SetIdentity();
  EXPECT_EQ(identity.id, _KmTransform::kNoId);
  _KmTransform zeroMove = identity;
  // A zero move turns the identity into kind 2, whereas SetTranslation with a zero offset gave
  // kind 0 above. Equals then reports a difference although both map points alike.
  zeroMove.TranslateLocalInt({0, 0, 0});
  EXPECT_EQ(zeroMove.kind, 2u);
  EXPECT_EQ(zeroMove.Offset(), V3i(0, 0, 0));
  EXPECT_FALSE(zeroMove.Equals(identity));
  EXPECT_TRUE(identity.Equals(identity));

  // Fractions are dropped toward zero for kinds 0 and 2.
  for (_KmTransform start : {identity, MakeOffset({10, 10, 10})}) {
    const V3i before = start.kind == 0 ? V3i(0, 0, 0) : start.Offset();
    // The move is truncated, then subtracted: (10, 10, 10) becomes (10 - 1, 10 + 1, 10 - 0) = (9,
    // 11, 10).
    start.TranslateLocal({1.9f, -1.9f, 0.5f});
    EXPECT_EQ(start.kind, 2u);
    EXPECT_EQ(start.Offset(), V3i(before.x - 1, before.y + 1, before.z));
  }

  const TMatrix4<float> r = TMatrix4<float>::RotationZ(0.25f);
  _KmTransform a, b;
  a.SetMatrix(1, r);
  b.SetMatrix(2, r);
  EXPECT_TRUE(a.Equals(b)); // ids are not compared
  TMatrix4<float> withNaN = r;
  // NaN differs from itself, so even a.Equals(a) is false: elements compare as floats, not as
  // bytes.
  withNaN(1, 2) = std::nanf("");
  a.SetMatrix(1, withNaN);
  EXPECT_FALSE(a.Equals(a));
  EXPECT_FALSE(MakeOffset({1, 2, 3}).Equals(MakeOffset({1, 2, 4})));
  EXPECT_TRUE(MakeOffset({1, 2, 3}).Equals(MakeOffset({1, 2, 3})));
  EXPECT_TRUE(KmVec4Equal({0.0f, 1, 2, 3}, {-0.0f, 1, 2, 3}));
  EXPECT_FALSE(KmVec4Equal({std::nanf(""), 1, 2, 3}, {std::nanf(""), 1, 2, 3}));

  // Assign copies storage and kind but keeps the destination's id; AssignMatrix keeps it too.
  _KmTransform dest;
  dest.SetTranslation(42, {1, 1, 1});
  EXPECT_EQ(dest.Assign(b), 1u);
  EXPECT_EQ(dest.id, 42u);
  EXPECT_TRUE(dest.Equals(b));
  // A matrix that only translates still gives kind 1; it is not reduced to an integer offset.
  dest.AssignMatrix(TMatrix4<float>::Translation(1, 2, 3));
  EXPECT_EQ(dest.id, 42u);
  EXPECT_EQ(dest.kind, 1u);
}

TEST(KmTransform, IntegerPointsTruncateAndWrap)
{
  _KmTransform identity;
  identity.SetIdentity();
  V3i out;
  identity.TransformPointInt(out, {5, 6, 7}, {1, 2, 3});
  EXPECT_EQ(out, V3i(4, 4, 4));

  // 0.3 * -1 + 0 = -0.3 and -0.7: both truncate to 0, not -1.
  TMatrix4<float> m(0.0f);
  m(0, 0) = -0.3f;
  m(0, 1) = -0.7f;
  m(0, 2) = 2.5f;
  m(3, 3) = 1;
  _KmTransform scaled = MakeMatrix(m);
  scaled.TransformPointInt(out, {1, 0, 0}, {0, 0, 0});
  EXPECT_EQ(out, V3i(0, 0, 2));

  const _KmTransform offset = MakeOffset({INT_MAX, 1, -1});
  offset.TransformPointInt(out, {1, 0, 0}, {0, 0, 0});
  EXPECT_EQ(out, V3i(INT_MIN, 1, -1)); // 32-bit wrap

  V3 v;
  offset.RotateVector(v, {1, 2, 3});
  EXPECT_EQ(v, V3(1, 2, 3));
  offset.InverseRotateVector(v, {1, 2, 3});
  EXPECT_EQ(v, V3(1, 2, 3));
  // The offset difference is taken in integers before converting.
  const _KmTransform big = MakeOffset({100000001, 0, 0});
  // Floats near 100000000 are 8 apart, so converting first would round 100000001 to 100000000 and
  // give 0.5. The integer difference is 1, hence 0.5 + 1 = 1.5.
  big.TransformPoint(v, {0.5f, 0, 0}, {100000000, 0, 0});
  EXPECT_FLOAT_EQ(v.x, 1.5f);

  // The game core's use: re-centre on a box centre, then map the address.
  _KmTransform hit = MakeOffset({100, 200, 300});
  // The local move lowers the offset to (92, 192, 292); adding the point (10, 10, 10) gives (102,
  // 202, 302).
  hit.TranslateLocalInt({8, 8, 8});
  hit.TransformPointInt(out, {10, 10, 10}, {0, 0, 0});
  EXPECT_EQ(out, V3i(102, 202, 302));
  _KmTransform rotated = MakeMatrix(TMatrix4<float>::RotationZ(float(M_PI / 2)) * TMatrix4<float>::Translation(50, 0, 0));
  // The shift applies before the rotation, so (1, 0, 0) becomes the origin and lands on (50, 0,
  // 0). Shifting after the rotation would give x = 49.
  rotated.TranslateLocalInt({1, 0, 0});
  V3 p;
  rotated.TransformPoint(p, {1, 0, 0}, {0, 0, 0});
  ExpectNear(p, {50, 0, 0}, 1e-4f, "re-centred matrix");
}

TEST(KmTransform, RecordResets)
{
  _KmTransformRec rec;
  rec.pos = {1, 2, 3};
  rec.collection_id = 4;
  rec.lod_i = 5;
  rec.spare = 6;
  rec.xf.SetTranslation(3, {1, 1, 1});
  rec.ResetHeader();
  EXPECT_EQ(rec.pos, V3i(0, 0, 0));
  EXPECT_EQ(rec.collection_id, -1);
  EXPECT_EQ(rec.lod_i, -1);
  EXPECT_EQ(rec.spare, 0);
  EXPECT_EQ(rec.xf.kind, 2u); // untouched
  rec.Reset();
  EXPECT_EQ(rec.xf.kind, 0u);
  EXPECT_EQ(rec.xf.id, 0xFFFFFFFFu);

  KmPlotterWorkRec work;
  work.flags = 3;
  work.box.min = {0, 0, 0};
  work.stamp.counter = 77;
  work.Reset();
  EXPECT_EQ(work.flags, 0);
  // The empty box is inverted, so the first point merged in by min and max sets both corners.
  EXPECT_EQ(work.box.min.x, INT_MAX);
  EXPECT_EQ(work.box.max.z, INT_MIN);
  const uint32_t key[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(work.key.v[i], key[i]);
  EXPECT_EQ(work.words[0], 0xFFFFFFFFu);
  EXPECT_EQ(work.words[1], 0xFFFFFFFFu);
  EXPECT_EQ(work.stamp.counter, 1u);
  EXPECT_EQ(work.stamp.mask, 0x0000FF00u);
  EXPECT_EQ(work.stamp.byte, 0xFF);

  auto table = std::make_unique<KmLockedSlotTable>();
  for (auto& h : table->head) h = 9;
  for (auto& s : table->slots) s.fields[3] = 9;
  // Init(false) clears the heads but leaves the slots, so the 9 survives until Init(true).
  table->Init(false);
  EXPECT_EQ(table->head[4], 0u);
  EXPECT_EQ(table->slots[31].fields[3], 9u);
  table->Init(true);
  EXPECT_EQ(table->slots[31].fields[3], 0u);
  std::lock_guard lock(table->mutex);
  std::lock_guard again(table->mutex); // recursive
}

} // namespace
