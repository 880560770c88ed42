#include "LegacyGraphics/KmCapacity.h"
#include "LegacyGraphics/LProbeTexture.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The renderer client's start-up sizing for an atlas of w x h x d texels:
// the 3x3x3 and 7x7x7 slot counts it requests.
struct Sizing
{
  int64_t small, large;
};
Sizing StartUpSizing(int32_t w, int32_t h, int32_t d)
{
  const int64_t A = w - 8, B = h - 8;
  int64_t small = (int64_t(d - 5) * A * B) / 370;
  const int64_t perLayer = (B / 3) * (A / 3);
  small -= small % perLayer;
  int64_t rest = d - (small / perLayer) * 3 - 5;
  while (rest % 7 >= 3) {
    small += perLayer;
    rest = d - (small / perLayer) * 3 - 5;
  }
  return {small, (rest / 7) * (B / 7) * (A / 7)};
}

_LProbeTexture MakeAtlas(int32_t w, int32_t h, int32_t d)
{
  _LProbeTexture atlas;
  atlas.Reset();
  atlas.mWidth = w;
  atlas.mHeight = h;
  atlas.mDepth = d;
  return atlas;
}

std::vector<int32_t> Members(const _LProbeTexture& atlas, const _LProbeList& list)
{
  std::vector<int32_t> out;
  for (int32_t i = list.mHead; i >= 0 && out.size() <= atlas.mCount; i = atlas.mRecords[i].mNext) out.push_back(i);
  return out;
}

// Every list is consistently linked, counted and flagged, every record is on
// at most one list, and only the defaults are on none.
void ExpectConsistent(const _LProbeTexture& atlas)
{
  std::vector<int> seen(atlas.mCount, 0);
  for (int k = 0; k < _LProbeTexture::kPairCount; ++k)
    for (const _LProbeList* list : {&atlas.mFree[k], &atlas.mUsed[k]}) {
      const std::vector<int32_t> members = Members(atlas, *list);
      ASSERT_EQ(members.size(), list->mCount);
      int32_t prev = -1;
      for (int32_t i : members) {
        const _LProbeRec& r = atlas.mRecords[i];
        EXPECT_EQ(r.mPrev, prev);
        EXPECT_EQ(r.ListIndex(), k);
        EXPECT_EQ(r.InUse(), list->mFlag == 1);
        EXPECT_EQ(r.mRes, list->mRes);
        ++seen[i];
        prev = i;
      }
      EXPECT_EQ(list->mTail, prev);
    }
  for (uint32_t i = 0; i < atlas.mCount; ++i) {
    const bool isDefault = int32_t(i) == atlas.mDefaultDiffuse || int32_t(i) == atlas.mDefaultSpecular;
    EXPECT_EQ(seen[i], isDefault ? 0 : 1) << "record " << i;
  }
}

TEST(KmRoundUpCapacity, GrowthRule)
{
  const struct { int64_t n, expected; } cases[] = {
      {-5, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 4}, {31, 32}, {32, 32}, {33, 48}, {48, 48}, {49, 64}, {255, 256},
      {257, 320}, {321, 384}, {385, 448}, {449, 512}, {1000, 1024}, {(1ll << 40) + 1, (1ll << 40) + (1ll << 38)},
      {INT64_MAX, INT64_MAX}, {(1ll << 62) + 1, (1ll << 62) + (1ll << 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(KmRoundUpCapacity(c.n), c.expected) << c.n;
}

TEST(LProbeTexture, StartUpSizingOfA64CubeAtlas)
{
  const Sizing s = StartUpSizing(64, 64, 64);
  EXPECT_EQ(s.small, 324);
  EXPECT_EQ(s.large, 512);

  _LProbeTexture atlas = MakeAtlas(64, 64, 64);
  EXPECT_EQ(atlas.GetProbesBox().min.x, INT32_MAX);
  EXPECT_EQ(atlas.GetProbesBox().max.x, INT32_MIN);
  EXPECT_EQ(atlas.RebuildProbeList(3, uint32_t(s.small)), 324);
  EXPECT_EQ(atlas.RebuildProbeList(7, uint32_t(s.large)), 512);
  ASSERT_EQ(atlas.mCount, 836u);
  EXPECT_GE(atlas.mCapacity, atlas.mCount);

  // 21 slots a row at z = 1; the last of 324 is row 15, column 8.
  const _LProbeRec& first = atlas.mRecords[0];
  EXPECT_EQ((std::vector<int>{first.mX, first.mY, first.mZ, first.mRes}), (std::vector<int>{0, 0, 1, 3}));
  const _LProbeRec& lastSmall = atlas.mRecords[323];
  EXPECT_EQ((std::vector<int>{lastSmall.mX, lastSmall.mY, lastSmall.mZ}), (std::vector<int>{24, 45, 1}));
  // 9 x 9 per layer from z = 4; the last of 512 is in the seventh layer.
  const _LProbeRec& firstLarge = atlas.mRecords[324];
  EXPECT_EQ((std::vector<int>{firstLarge.mX, firstLarge.mY, firstLarge.mZ, firstLarge.mRes}),
            (std::vector<int>{0, 0, 4, 7}));
  const _LProbeRec& lastLarge = atlas.mRecords[835];
  EXPECT_EQ((std::vector<int>{lastLarge.mX, lastLarge.mY, lastLarge.mZ}), (std::vector<int>{49, 14, 46}));

  const Box3<int> box = atlas.GetProbesBox();
  EXPECT_EQ((std::vector<int>{box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z}),
            (std::vector<int>{0, 0, 1, 63, 63, 53}));
  EXPECT_EQ(atlas.mFree[0].mCount, 324u);
  EXPECT_EQ(atlas.mFree[0].mHead, 323); // new members go to the head
  EXPECT_EQ(atlas.mFree[0].mTail, 0);
  EXPECT_EQ(atlas.mFree[1].mRes, 7u);
  EXPECT_EQ(atlas.mUsed[1].mRes, 7u);
  EXPECT_EQ(atlas.mUsed[1].mFlag, 1);
  ExpectConsistent(atlas);
}

TEST(LProbeTexture, ListPairsAndRefusals)
{
  _LProbeTexture atlas = MakeAtlas(32, 32, 64);
  EXPECT_EQ(atlas.RebuildProbeList(3, 0), 0); // sets the pair up
  EXPECT_EQ(atlas.mFree[0].mRes, 3u);
  EXPECT_EQ(atlas.mCount, 0u);
  EXPECT_EQ(atlas.RebuildProbeList(7, 4), 4);
  EXPECT_EQ(atlas.RebuildProbeList(3, 2), 2); // the existing pair, in the next layer
  EXPECT_EQ(atlas.mRecords[4].mZ, 8);
  EXPECT_EQ(atlas.RebuildProbeList(4, 1), 1);

  kmtest::GLogCapture log;
  EXPECT_EQ(atlas.RebuildProbeList(5, 1), 0);
  EXPECT_EQ(log.Text(), "Warning: Failed to create new list for probes based on requested probe resolution.\n");
  log.Clear();
  EXPECT_EQ(atlas.RebuildProbeList(0, 1), 0);
  EXPECT_EQ(log.Text(), "Error: _LProbeTexture::RebuildProbeList: resolution 0 outside 1 to 255\n");
  ExpectConsistent(atlas);

  // A request past the atlas depth places what fits and says so; no slot reaches outside.
  _LProbeTexture small = MakeAtlas(14, 14, 16);
  log.Clear();
  EXPECT_EQ(small.RebuildProbeList(7, 100), 8); // 2 x 2 per layer, layers at z = 1 and 8
  EXPECT_EQ(log.Text(),
            "Warning: _LProbeTexture::RebuildProbeList: atlas full, placed 8 of 100 probes of resolution 7 "
            "(atlas 14 x 14 x 16)\n");
  const Box3<int> box = small.GetProbesBox();
  EXPECT_LE(box.max.x, 14);
  EXPECT_LE(box.max.z, 16);
  log.Clear();
  EXPECT_EQ(small.RebuildProbeList(3, 1), 0); // no layer left
  ExpectConsistent(small);

  log.Clear();
  small.UnlinkProbe(small.mUsed[0], 0);
  EXPECT_EQ(log.Text(), "Error: _LProbeTexture::UnlinkProbe: probe 0 is not on this list\n");
  log.Clear();
  small.UnlinkProbe(small.mFree[0], 8);
  EXPECT_EQ(log.Text(), "Error: _LProbeTexture::UnlinkProbe: no probe 8 (8 probes)\n");
  ExpectConsistent(small);
}

TEST(LProbeTexture, ListsAfterAllocateAndFreeSequences)
{
  _LProbeTexture atlas = MakeAtlas(9, 3, 20); // three 3x3x3 slots per layer
  ASSERT_EQ(atlas.RebuildProbeList(3, 3), 3);
  ASSERT_EQ(atlas.RebuildProbeList(7, 0), 0);
  // Pair 1 gets one 7x7x7 slot by hand-sized atlas: a wider one would hold more.
  atlas.mWidth = 9;
  atlas.mHeight = 9;
  ASSERT_EQ(atlas.RebuildProbeList(7, 1), 1);

  // Each step: an operation, then the expected free and used lists of pairs 0 and 1.
  enum Op { kAlloc, kUnlinkUsedToFree, kDefaults };
  struct Step
  {
    Op op;
    uint32_t minRes, maxRes;
    int32_t index; // alloc: expected result; unlink: the record
    std::vector<int32_t> free0, used0, free1, used1;
  };
  const Step steps[] = {
      {kAlloc, 3, 3, 2, {1, 0}, {2}, {3}, {}},
      {kAlloc, 1, 3, 1, {0}, {1, 2}, {3}, {}},
      {kAlloc, 4, 8, 3, {0}, {1, 2}, {}, {3}},
      {kAlloc, 4, 8, -1, {0}, {1, 2}, {}, {3}},
      {kUnlinkUsedToFree, 0, 0, 2, {2, 0}, {1}, {}, {3}},
      {kAlloc, 3, 3, 2, {0}, {2, 1}, {}, {3}},
      {kAlloc, 3, 3, 0, {}, {0, 2, 1}, {}, {3}},
      // Pair 0 is empty and its resolution 3 is not above maxRes 3, so the search goes on, but pair 1 is empty too.
      {kAlloc, 3, 3, -1, {}, {0, 2, 1}, {}, {3}},
      {kUnlinkUsedToFree, 0, 0, 3, {}, {0, 2, 1}, {3}, {}},
      {kUnlinkUsedToFree, 0, 0, 1, {1}, {0, 2}, {3}, {}},
      // The defaults take the heads of both free lists, off every list.
      {kDefaults, 0, 0, 0, {}, {0, 2}, {}, {}},
      // Again: the previous defaults go back first, and the same slots come out.
      {kDefaults, 0, 0, 0, {}, {0, 2}, {}, {}},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    if (s.op == kAlloc) {
      EXPECT_EQ(atlas.AllocProbe(s.minRes, s.maxRes, 77), s.index);
      if (s.index >= 0) {
        EXPECT_EQ(atlas.mRecords[s.index].mStamp[1], 77u);
      }
    } else if (s.op == kUnlinkUsedToFree) {
      const int k = atlas.mRecords[s.index].ListIndex();
      atlas.UnlinkProbe(atlas.mUsed[k], s.index);
      atlas.PushProbe(atlas.mFree[k], s.index);
    } else {
      const _LProbeDefaults d = _LProbeCompiler::AllocDefaultLProbes(atlas);
      EXPECT_EQ(d.diffuse, 1);
      EXPECT_EQ(d.specular, 3);
      EXPECT_EQ(atlas.mDiffuseDefault.mRes, 3);
      EXPECT_EQ(atlas.mSpecularDefault.mRes, 7);
      EXPECT_EQ(atlas.mSpecularDefault.mReserved, 0xFF);
      EXPECT_EQ(atlas.mRecords[3].mOwner, -1);
      EXPECT_FALSE(atlas.mRecords[3].InUse());
    }
    EXPECT_EQ(Members(atlas, atlas.mFree[0]), s.free0);
    EXPECT_EQ(Members(atlas, atlas.mUsed[0]), s.used0);
    EXPECT_EQ(Members(atlas, atlas.mFree[1]), s.free1);
    EXPECT_EQ(Members(atlas, atlas.mUsed[1]), s.used1);
    ExpectConsistent(atlas);
  }
}

TEST(LProbeTexture, DefaultProbesFallBackAndFail)
{
  _LProbeTexture atlas = MakeAtlas(21, 21, 40);
  ASSERT_EQ(atlas.RebuildProbeList(3, 1), 1);
  ASSERT_EQ(atlas.RebuildProbeList(7, 3), 3);
  ASSERT_EQ(atlas.AllocProbe(3, 3, 1), 0); // no 3x3x3 slot left

  // The diffuse default takes a 7x7x7 slot: pair 0's 3 is not above maxRes 3.
  _LProbeDefaults d = _LProbeCompiler::AllocDefaultLProbes(atlas);
  EXPECT_EQ(d.diffuse, 3);
  EXPECT_EQ(d.specular, 2);
  EXPECT_EQ(atlas.mDiffuseDefault.mRes, 7);
  EXPECT_EQ(atlas.mDiffuseDefault.mX, 14);
  ExpectConsistent(atlas);

  // Take the last free slot: the next preparation returns each default first and takes it again.
  ASSERT_EQ(atlas.AllocProbe(7, 7, 1), 1);
  d = _LProbeCompiler::AllocDefaultLProbes(atlas);
  EXPECT_EQ(d.diffuse, 3);
  EXPECT_EQ(d.specular, 2);
  ExpectConsistent(atlas);

  // With every slot in use the error is logged, (-1, -1) comes back and the descriptors stay.
  const _LProbeDesc before = atlas.mSpecularDefault;
  ASSERT_EQ(atlas.AllocProbe(7, 7, 1), -1);
  atlas.mDefaultDiffuse = atlas.mDefaultSpecular = -1; // forget them: nothing is returned now
  for (int32_t i : {2, 3}) atlas.PushProbe(atlas.mUsed[1], i);
  kmtest::GLogCapture log;
  d = _LProbeCompiler::AllocDefaultLProbes(atlas);
  EXPECT_EQ(d.diffuse, -1);
  EXPECT_EQ(d.specular, -1);
  EXPECT_EQ(log.Text(), "Error: Failed to allocate default diff LP.\n");
  EXPECT_EQ(atlas.mSpecularDefault.mX, before.mX);
  EXPECT_EQ(atlas.mSpecularDefault.mZ, before.mZ);

  // A new resolution's layer starts above the default slots too.
  _LProbeTexture fresh = MakeAtlas(7, 7, 30);
  ASSERT_EQ(fresh.RebuildProbeList(3, 1), 1);
  ASSERT_EQ(fresh.RebuildProbeList(7, 1), 1);
  _LProbeCompiler::AllocDefaultLProbes(fresh);
  ASSERT_EQ(fresh.RebuildProbeList(4, 1), 1);
  EXPECT_EQ(fresh.mRecords[2].mZ, 11); // above the 7x7x7 default at z = 4
}

} // namespace
