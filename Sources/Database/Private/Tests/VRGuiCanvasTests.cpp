/*
 * Checks the canvas records in three respects: how their pool refuses or performs a clear, how the
 * list hands its canvases back, and which transforms each placement step produces. The pool is one
 * object for the whole process, so a test that allocates from it also returns what it took.
 * Placement results are compared with matrices written out independently here. Translations sit in
 * row 3 and products read from left to right, so L x hand applies L first.
 */
#include "VRGuiCanvas.h"

#include "km_t/TCont.h"
#include "km_t/Tests/KmTestLog.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using M4 = TMatrix4<float>;

// With a tolerance of 0 the elements must be equal, though +0 and -0 still match. A failed element
// does not stop the loop, so one run shows every element that differs.
void ExpectNear(const M4& a, const M4& b, float tol)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "element " << r << "," << c;
}

// 0.8 and 0.6 make a true rotation, since 0.64 + 0.36 = 1. Here the translation is the left factor
// and in kHand the right one, so a swapped product or a forgotten inverse changes the result
// visibly.
const M4 kView = M4::Translation(1000, 2000, -3000) * M4(0.8f, 0, -0.6f, 0, 0, 1, 0, 0, 0.6f, 0, 0.8f, 0, 0, 0, 0, 1);
const M4 kHand = M4(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1) * M4::Translation(-500, 800, 250);

// The rotation of the canvas on the hand, from its definition.
M4 HandRotation()
{
  // Written out again because the helper used by the canvas code is local to its own source file;
  // a change of either angle there has to be repeated here.
  const float a = 3.14159265f / 2, b = -3.14159265f / 6;
  const M4 rx(1, 0, 0, 0, 0, std::cos(a), -std::sin(a), 0, 0, std::sin(a), std::cos(a), 0, 0, 0, 0, 1);
  const M4 ry(std::cos(b), 0, std::sin(b), 0, 0, 1, 0, 0, -std::sin(b), 0, std::cos(b), 0, 0, 0, 0, 1);
  return rx * ry;
}

} // namespace

TEST(VRGuiCanvasPool, CreationClearAndExitRelease)
{
  auto* pool = TCont::Instance<_VRGuiCanvas>();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(TCont::Instance<_VRGuiCanvas>(), pool);
  EXPECT_EQ(pool->mElemSize, sizeof(_VRGuiCanvas));
  EXPECT_STREQ(pool->mName, "_VRGuiCanvas");

  _VRGuiCanvas* held = pool->Alloc();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->mHandle.Set("panel"), 0);
  // One record is still in use, so the clear is refused as a whole and the blocks stay.
  EXPECT_EQ(pool->Clear(), -1);
  EXPECT_FALSE(pool->mBlocks.empty());
  {
    kmtest::GLogCapture log;
    TCont::FreeAllPools();
    EXPECT_NE(log.Text().find(std::string(pool->mName) + ": 1 elements were not freed. Blocks won't be freed.\n"),
              std::string::npos);
  }
  EXPECT_EQ(pool->mTotalCount, 256u);
  EXPECT_STREQ(held->mHandle.Get(), "panel");

  // The handle is let go before the record returns, so that the later Clear destroys only records
  // with empty handles.
  held->mHandle.Release();
  pool->Free(held);
  // Every record is destroyed now, free ones included; their handles are empty.
  EXPECT_EQ(pool->Clear(), 0);
  EXPECT_TRUE(pool->mBlocks.empty());
  EXPECT_EQ(pool->mTotalCount, 0u);
  EXPECT_EQ(pool->mFreeCount, 0u);
  EXPECT_EQ(pool->mFreeHead, nullptr);
  {
    kmtest::GLogCapture log;
    TCont::FreeAllPools();
    // The pool object itself outlives its blocks: its name is still readable, and with nothing in
    // use the sweep logs no line for it.
    EXPECT_EQ(log.Text().find(std::string(pool->mName) + ":"), std::string::npos);
  }
}

TEST(VRGuiCanvasList, ClearReturnsListedCanvasesToThePool)
{
  auto* pool = TCont::Instance<_VRGuiCanvas>();
  _VRGuiCanvas* c0 = pool->Alloc();
  _VRGuiCanvas* c5 = pool->Alloc();
  _VRGuiCanvas* unlisted = pool->Alloc();
  ASSERT_EQ(c0->mHandle.Set("zero"), 0);
  ASSERT_EQ(c5->mHandle.Set("five"), 0);
  ASSERT_EQ(unlisted->mHandle.Set("kept"), 0);
  c5->mViewDistance = 3.0f;
  // Taken after the three allocations, so the two listed canvases account for exactly 2 more free
  // records.
  const uint32_t freeBefore = pool->mFreeCount;

  _VRGuiCanvasList list;
  list.mWord0 = 7;
  list.mWord1 = list.mWord2 = 9;
  // The slots array ends at 8 and the single word of bits at 32, so slots 39 to 32 fail both
  // bounds and slots 31 to 8 fail the first.
  list.mSlotCount = 40; // beyond both arrays: those slots are skipped
  list.mSlots.assign(8, nullptr);
  list.mBits.assign(1, 0);
  list.mSlots[0] = c0;
  list.mSlots[5] = c5;
  list.mSlots[2] = unlisted; // bit clear: not touched
  list.mBits[0] = 1u << 0 | 1u << 5 | 1u << 3; // slot 3: occupied, no canvas
  list.Clear();

  EXPECT_EQ(pool->mFreeCount, freeBefore + 2);
  EXPECT_EQ(pool->mFreeHead, c0); // slot 5 went first
  EXPECT_EQ(c0->mPoolLink, c5);
  EXPECT_EQ(c0->mHandle.Index(), -1);
  EXPECT_EQ(c5->mHandle.Index(), -1);
  EXPECT_FLOAT_EQ(c5->mViewDistance, 1.0f);
  EXPECT_EQ(c5->mModeCount, 4);
  EXPECT_STREQ(unlisted->mHandle.Get(), "kept");
  EXPECT_EQ(list.mSlotCount, 0u);
  EXPECT_EQ(list.mWord0, 0u);
  EXPECT_EQ(list.mWord1, 0u);
  EXPECT_EQ(list.mWord2, 0u);
  // Zero capacity, not just zero size: the storage itself has been given back.
  EXPECT_EQ(list.mSlots.capacity(), 0u);
  EXPECT_EQ(list.mBits.capacity(), 0u);

  list.Clear(); // empty: nothing
  EXPECT_EQ(pool->mFreeCount, freeBefore + 2);
  unlisted->mHandle.Release();
  pool->Free(unlisted);
  // The two returned records come out again, the last returned first.
  EXPECT_EQ(pool->Alloc(), unlisted);
  EXPECT_EQ(pool->Alloc(), c0);
  EXPECT_EQ(pool->Alloc(), c5);
  for (_VRGuiCanvas* c : {c5, c0, unlisted}) pool->Free(c);
}

TEST(VRGuiCanvas, ResetModesEndsOnTheHand)
{
  _VRGuiCanvas c;
  // Set before ResetModes, which keeps the offsets and builds the hand placement from them: 0.25
  // becomes 2048 units and -0.5 becomes -4096. The step uses an identity hand, so W comes out
  // equal to L.
  c.mHandOffset[0] = 0.25f;
  c.mHandOffset[2] = -0.5f;
  c.ResetModes();
  EXPECT_EQ(c.mModes[0], 0);
  EXPECT_EQ(c.mModes[1], 2);
  EXPECT_EQ(c.mModes[2], 1);
  EXPECT_EQ(c.mModes[3], 3);
  EXPECT_EQ(c.mModeCount, 4);
  EXPECT_EQ(c.mCursor, 1);
  EXPECT_FLOAT_EQ(c.mScale, 1.0f);
  M4 expected = HandRotation();
  expected.row[3] = {0.25f * 8192, 0, -0.5f * 8192, 1};
  ExpectNear(c.mLocal, expected, 1e-3f);
  ExpectNear(c.mAnchored, expected, 1e-3f);
}

TEST(VRGuiCanvas, PlacementCycle)
{
  _VRGuiCanvas c;
  c.mViewDistance = 2.0f;
  c.mHandOffset[1] = 0.1f;
  c.ResetModes();
  const float d = 2.0f * 8192;

  // 2 -> 1: (L x hand) x view^-1, W identity.
  const M4 onHand = c.mLocal;
  c.CyclePlacementMode(kView, kHand, 1.5f);
  EXPECT_EQ(c.mModes[c.mCursor], 1);
  EXPECT_FLOAT_EQ(c.mScale, 1.5f);
  ExpectNear(c.mLocal, onHand * kHand * kView.GetInverted(), 1e-2f);
  ExpectNear(c.mAnchored, M4(), 0.0f);

  // 1 -> 3: the view-distance translation scaled, W = L x view^-1.
  c.CyclePlacementMode(kView, kHand, 0.5f);
  EXPECT_EQ(c.mModes[c.mCursor], 3);
  // 2 metres are 16384 units, halved by the scale to a translation of -8192 along z.
  ExpectNear(c.mLocal, M4::Translation(0, 0, -d * 0.5f), 0.0f);
  ExpectNear(c.mAnchored, M4::Translation(0, 0, -d * 0.5f) * kView.GetInverted(), 1e-2f);

  // 3 -> 0: both identity.
  c.CyclePlacementMode(kView, kHand, 1.0f);
  EXPECT_EQ(c.mModes[c.mCursor], 0);
  ExpectNear(c.mLocal, M4(), 0.0f);
  ExpectNear(c.mAnchored, M4(), 0.0f);

  // 0 -> 2 ignores the view: any view gives the same transforms.
  _VRGuiCanvas other;
  // The view distance stays at 1 here while c has 2, so the equal results below also show that
  // mode 2 does not use it.
  other.mHandOffset[1] = 0.1f;
  other.ResetModes();
  // Undoes the step that ResetModes took, so that the next step is again 0 -> 2.
  other.mCursor = 0;
  other.CyclePlacementMode(M4::Translation(5, 5, 5), kHand, 2.0f);
  c.CyclePlacementMode(kView, kHand, 2.0f);
  EXPECT_EQ(c.mModes[c.mCursor], 2);
  ExpectNear(c.mLocal, other.mLocal, 0.0f);
  ExpectNear(c.mAnchored, other.mAnchored, 0.0f);
  EXPECT_NEAR(c.mLocal(3, 1), 0.1f * 8192 * 2.0f, 1e-3f);
  ExpectNear(c.mAnchored, c.mLocal * kHand, 1e-2f);

  // The remaining transitions into 1 and 3, from a list made for them.
  struct Case
  {
    int32_t from, to;
  } cases[] = {{0, 1}, {3, 1}, {1, 1}, {2, 3}, {0, 3}, {3, 3}};
  // Two different presets tell a matrix that was left alone from one that was rewritten or copied
  // from the other.
  const M4 presetL = M4::Translation(11, 22, 33), presetW = M4::Translation(-4, -5, -6);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " -> " + std::to_string(k.to));
    _VRGuiCanvas t;
    t.mViewDistance = 2.0f;
    t.mModes[0] = k.from;
    t.mModes[1] = k.to;
    t.mModeCount = 2;
    t.mCursor = 0;
    t.mLocal = presetL;
    t.mAnchored = presetW;
    t.CyclePlacementMode(kView, kHand, 3.0f);
    EXPECT_EQ(t.mCursor, 1);
    M4 l = presetL, w = presetW;
    // Into mode 1 the scale plays no part: from 0, L is built with the plain distance d; from 3 it
    // takes over W; from 1 it keeps the preset.
    if (k.to == 1) {
      if (k.from == 0) l = M4::Translation(0, 0, -d) * kView.GetInverted();
      if (k.from == 3) l = presetW;
      w = M4();
    } else if (k.from != 3) {
      // From mode 2 the hand is the left factor, while the step 2 -> 1 has L on the left; the two
      // products differ in general. From mode 0 the scale of 3 gives -49152.
      l = k.from == 2 ? kHand * presetL * kView.GetInverted() : M4::Translation(0, 0, -d * 3.0f);
      w = l * kView.GetInverted();
    }
    ExpectNear(t.mLocal, l, 1e-2f);
    ExpectNear(t.mAnchored, w, 1e-2f);
  }
}

TEST(VRGuiCanvas, HostileModeListsAreRefusedOrKept)
{
  ke::test::LogCapture log;
  _VRGuiCanvas c;
  c.mModeCount = 0; // a step would divide by zero
  c.CyclePlacementMode(kView, kHand, 2.0f);
  c.mModeCount = 5;
  c.CyclePlacementMode(kView, kHand, 2.0f);
  // Fatal on a mismatch, as the next two lines index the captured texts.
  ASSERT_EQ(log.Texts().size(), 2u);
  EXPECT_EQ(log.Texts()[0], "_VRGuiCanvas::CyclePlacementMode: mode count out of range (0)");
  EXPECT_EQ(log.Texts()[1], "_VRGuiCanvas::CyclePlacementMode: mode count out of range (5)");
  // Still 1 although both calls passed 2: a refused step returns before it stores the scale.
  EXPECT_FLOAT_EQ(c.mScale, 1.0f);

  // A cursor outside the list starts from its place modulo the count; an
  // unknown mode number keeps the transforms.
  c.mModes[0] = 7;
  c.mModes[1] = 0;
  c.mModeCount = 2;
  // -3 % 2 is -1 in C++; adding 2 gives start index 1, and the step wraps to index 0, which holds
  // the unknown mode 7.
  c.mCursor = -3;
  c.mLocal = M4::Translation(1, 2, 3);
  c.CyclePlacementMode(kView, kHand, 1.0f);
  EXPECT_EQ(c.mCursor, 0);
  ExpectNear(c.mLocal, M4::Translation(1, 2, 3), 0.0f);
}
