/*
 * Checks how a VmCDRec is reset, filled and emptied, and the helpers around it for debug shapes
 * and float truncation. A record works in one of two ways: with mChainMax left as cleared it keeps
 * the deepest contact and raises its depth floor, and with mChainMax set it links contacts into a
 * chain of pooled nodes, which the tests hand back with ReleaseChain. RecordSphereContact takes
 * the depth from the shared VmCDResult, so that has to be filled in before a call.
 */
#include "CDTestShapes.h"

#include "km_t/TCont.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cdtest;

TEST(ContactRecord, ClearSetsSwellsMarginsAndLimits)
{
  VmCDRec rec;
  // The garbage fill makes a field that Clear forgets show up, since it would not read as zero or
  // null by luck.
  std::memset(static_cast<void*>(&rec), 0xab, sizeof rec);
  VmCDRec::Clear(rec, 5.7f, 0);
  // The integer swell is truncated, not rounded: 5.7 gives 5, while the float margins keep the
  // fraction.
  EXPECT_EQ(rec.mSwellInt, 5);
  EXPECT_EQ(rec.mSwellLeftInt, 5);
  EXPECT_FLOAT_EQ(rec.mMarginA, 5.7f);
  EXPECT_FLOAT_EQ(rec.mMarginB, 5.7f);
  EXPECT_EQ(rec.mNearestT, 1e38f);
  EXPECT_EQ(rec.mCountLimit, 100000);
  EXPECT_EQ(rec.mCount, 0);
  EXPECT_EQ(rec.mChain, nullptr);
  EXPECT_EQ(rec.mDebugList, nullptr);
  EXPECT_EQ(rec.mSwellA, 0.0f);

  VmCDRec::Clear(rec, 2, 3);
  EXPECT_EQ(rec.mSwellLeftInt, 2); // the floor is set after the derived fields
  EXPECT_EQ(rec.mDepthFloor, 3.0f);
}

TEST(ContactRecord, HistogramCellsSaturate)
{
  VmCDRec rec = Cleared();
  // The expected cells follow 13 + x + 3y + 9z for components of -1, 0 or 1: (0, -1, 0) is 13 - 3
  // = 10, and the zero vector falls in the middle cell.
  const struct
  {
    float n[3];
    int cell;
  } cases[] = {{{1, 0, 0}, 14}, {{-1, 0, 0}, 12}, {{0, 0, 1}, 22}, {{0, -1, 0}, 10}, {{0, 0, 0}, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const uint8_t before = rec.mHistogram[c.cell];
    EXPECT_EQ(VmCDRec::AddNormalSample(rec, c.n), uint32_t(before + 1));
  }
  VmCDRec sat = Cleared();
  const float n[3] = {1, 0, 0};
  // 300 samples overrun a uint8_t cell: it has to stop at 255 instead of wrapping to 44, while the
  // total goes on counting.
  for (int i = 0; i < 300; ++i) VmCDRec::AddNormalSample(sat, n);
  EXPECT_EQ(sat.mHistogram[14], 255);
  EXPECT_EQ(sat.mHistogramTotal, 300u);
}

TEST(ContactRecord, ChainKeepsTheDeepestPlaces)
{
  auto* pool = TCont::Instance<_TSimpleChain_<VmCDInfo>>();
  // Taken before any node is drawn, so the comparison at the end shows a leaked node.
  const uint32_t used = pool->GetNumUsed();
  VmCDRec rec = Cleared();
  rec.mChainMax = 2;
  const float p[3] = {0, 0, 0}, n[3] = {1, 0, 0};
  // The order 5, 3, 4 makes the last one go in the middle. With a maximum of 2 the cut is the
  // depth in second place: it is 3 after two entries, so 4 still gets in and moves the cut to 4.
  // The entry of depth 3 stays linked, which is why the count is 3 and not 2.
  for (float d : {5.0f, 3.0f, 4.0f}) EXPECT_NE(VmCDRec::AddInfo(rec, p, n, d), nullptr) << d;
  std::vector<float> depths;
  for (auto* node = rec.mChain; node; node = node->next) depths.push_back(node->value.mDepth);
  EXPECT_EQ(depths, (std::vector<float>{5, 4, 3}));
  EXPECT_EQ(rec.mChainCount, 3u);
  EXPECT_EQ(rec.mChainCutDepth, 4.0f);
  // Equal to the cut is not enough; a new place must be strictly deeper.
  EXPECT_EQ(VmCDRec::AddInfo(rec, p, n, 4), nullptr);
  EXPECT_NE(VmCDRec::AddInfo(rec, p, n, 4.5f), nullptr); // deeper than the cut: second place

  // With mChainMax as Clear leaves it, even a deep contact gets no node.
  VmCDRec deepest = Cleared();
  EXPECT_EQ(VmCDRec::AddInfo(deepest, p, n, 9), nullptr);

  VmCDRec::ReleaseChain(rec);
  EXPECT_EQ(rec.mChain, nullptr);
  EXPECT_EQ(pool->GetNumUsed(), used);
}

TEST(ContactRecord, SphereContactsInBothModes)
{
  // Deepest mode: a shallower contact only adds a histogram sample.
  VmCDRec rec = Cleared();
  VmCDRec::EnableNormalHistogram(rec, 1);
  const float a[3] = {0, 0, 0}, b[3] = {10, 0, 0};
  // These match the two spheres below: centres 10 apart with radii 6 and 7 overlap by 6 + 7 - 10 =
  // 3.
  VmCDResult.mDist = 10;
  VmCDResult.mDepth = 3;
  VmCDRec::RecordSphereContact(a, 6, b, 7, rec, 0);
  VmCDResult.mDepth = 2;
  VmCDRec::RecordSphereContact(a, 6, b, 7, rec, 0);
  EXPECT_EQ(rec.mCount, 1);
  EXPECT_EQ(rec.mMaxDepth, 3.0f);
  EXPECT_EQ(rec.mDepthFloor, 3.0f);
  EXPECT_EQ(rec.mHistogramTotal, 2u);
  EXPECT_EQ(rec.mHistogram[12], 2); // -n of (1, 0, 0)
  EXPECT_FLOAT_EQ(rec.mPenetration[0], 3.0f);
  // A's surface point is 0 + 6 = 6 and B's is 10 - 7 = 3; their difference is the penetration of
  // 3.
  EXPECT_FLOAT_EQ(rec.mPointA[0], 6.0f);
  EXPECT_FLOAT_EQ(rec.mPointB[0], 3.0f);

  // orie 1: the first argument is the second object's sphere.
  VmCDRec flipped = Cleared();
  // Put back to 3 because the shallower contact above left 2 in the shared result.
  VmCDResult.mDepth = 3;
  VmCDRec::RecordSphereContact(a, 6, b, 7, flipped, 1);
  EXPECT_FLOAT_EQ(flipped.mNormal[0], -1.0f);
  EXPECT_FLOAT_EQ(flipped.mPointA[0], 3.0f); // on B's surface
  EXPECT_FLOAT_EQ(flipped.mPointB[0], 6.0f); // on A's
  EXPECT_FLOAT_EQ(flipped.mContactSphereA[0], 10.0f);

  // Chain mode: every contact goes to the chain, mMaxDepth stays 0.
  VmCDRec chain = Cleared();
  chain.mChainMax = 4;
  chain.mUser[0] = 42;
  VmCDRec::RecordSphereContact(a, 6, b, 7, chain, 0);
  VmCDResult.mDepth = 1;
  VmCDRec::RecordSphereContact(a, 6, b, 7, chain, 0);
  EXPECT_EQ(chain.mCount, 2);
  EXPECT_EQ(chain.mChainCount, 2u);
  EXPECT_EQ(chain.mMaxDepth, 0.0f);
  ASSERT_NE(chain.mChain, nullptr);
  // The record's user data is copied into the chain entry, so it has to be set before the contact
  // is recorded.
  EXPECT_EQ(chain.mChain->value.mUserData[0], 42);
  EXPECT_FLOAT_EQ(chain.mChain->value.mPointB[0], 3.0f);
  VmCDRec::ReleaseChain(chain);
}

TEST(ContactRecord, DebugShapes)
{
  static_assert(sizeof(VmCDDebugShape) == 148);
  VmCDDebugList list;
  const int32_t sphere[4] = {1, 2, 3, 4}, box[6] = {0, 0, 0, 5, 6, 7};
  const float colour[4] = {1, 0.5f, 0, 1};
  // Each call returns the index of the shape it appended. A style of -1 is stored as 3, while an
  // explicit 9 is kept; integer coordinates become floats and the slots a sphere does not use are
  // zero.
  EXPECT_EQ(_VmCDAddDebugSphere(&list, sphere, colour, -1, 1), 0);
  EXPECT_EQ(_VmCDAddDebugBox(&list, box, colour, 9, 0), 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].mType, DebugPrimitive::kSphere);
  EXPECT_EQ(list[0].mStyle, 3);
  EXPECT_EQ(list[0].mFlags, 1);
  EXPECT_EQ(list[0].mShape[3], 4.0f);
  EXPECT_EQ(list[0].mShape[4], 0.0f);
  EXPECT_EQ(list[1].mType, DebugPrimitive::kBox);
  EXPECT_EQ(list[1].mStyle, 9);
  EXPECT_EQ(list[1].mShape[5], 7.0f);
}

TEST(ContactRecord, TruncationMatchesX86)
{
  // The x86 conversion yields INT32_MIN for NaN and for values out of range, where a plain C++
  // cast is undefined. The last case is different: -2147483648 is in range and converts exactly.
  const struct
  {
    float v;
    int32_t want;
  } cases[] = {{2.9f, 2}, {-2.9f, -2}, {NAN, INT32_MIN}, {3e9f, INT32_MIN}, {-3e9f, INT32_MIN}, {-2147483648.0f, INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(KmCDTrunc(c.v), c.want) << c.v;
}
