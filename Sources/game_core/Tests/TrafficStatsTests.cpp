/*
 * Checks the streaming traffic counters and the starting values of flow control. A meter maps a
 * key, be it a time, group, index or type, to one bucket of a fixed array, and a bucket that
 * receives a different key or window starts over instead of adding up. TrafficStats passes each
 * recorded message to the totals and meters of either its sent or its received half, and Reset
 * empties both halves while moving the origins that keys are counted from. The last test covers
 * the packed status word and the default settings built on top of these counters.
 */
#include "game_core/Streaming/KmTrafficStats.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kmstreaming;

namespace {

void ExpectBucket(const TrafficBucket& b, int64_t first, int64_t last, uint64_t sum, uint64_t count)
{
  EXPECT_EQ(b.first, first);
  EXPECT_EQ(b.last, last);
  EXPECT_EQ(b.sum, sum);
  EXPECT_EQ(b.count, count);
}

// Empty means -1 for both keys, not 0, because 0 is a valid time, group, index and type. The
// Other() bucket is not part of Buckets() and has to be checked separately.
bool AllEmpty(const TrafficMeter& m)
{
  for (const TrafficBucket& b : m.Buckets())
    if (b.first != -1 || b.last != -1 || b.sum != 0 || b.count != 0) return false;
  return true;
}

} // namespace

TEST(TrafficMeter, TimeWindowsFillAndWrap)
{
  TrafficMeter m;
  m.Init(TrafficMeter::kTimeWindow, 16, 1000000, 0);
  EXPECT_EQ(m.AddTimed(0, 10), 0);
  EXPECT_EQ(m.AddTimed(999999, 5), 0);
  ExpectBucket(m.Buckets()[0], 0, 999999, 15, 2);
  m.AddTimed(1000000, 7);
  ExpectBucket(m.Buckets()[1], 1000000, 1999999, 7, 1);
  EXPECT_EQ(m.CurrentBucket(), 1);
  // Sixteen windows later the first bucket is reused for the new window.
  EXPECT_EQ(m.AddTimed(16000000, 3), 1);
  // 16000000 / 1000000 is window 16, and 16 mod 16 is bucket 0. The earlier sum of 15 and count of
  // 2 are dropped, not added to. The call above returned 1 although the bucket is 0, so its result
  // is not the bucket index.
  ExpectBucket(m.Buckets()[0], 16000000, 16999999, 3, 1);
  EXPECT_EQ(m.LastKey(), 16000000);
}

TEST(TrafficMeter, HostileKeysLandInsideTheRing)
{
  // Keys below the origin and at the ends of the range: each lands in the
  // bucket whose window (or key) holds it, never outside the array.
  struct Case
  {
    // Windows round down, not toward zero: -1 belongs to window -1, hence bucket 15, while
    // -1000001 belongs to window -2, hence bucket 14. Truncating division would put -1 into window
    // 0.
    int64_t time;
    int32_t bucket; // -1: the extremes, checked only for holding the time
    int64_t first, last;
  } cases[] = {
      {-1, 15, -1000000, -1},
      {-1000000, 15, -1000000, -1},
      {-1000001, 14, -2000000, -1000001},
      {INT64_MIN, -1, 0, 0},
      {INT64_MAX, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    TrafficMeter m;
    m.Init(TrafficMeter::kTimeWindow, 16, 1000000, 0);
    m.AddTimed(c.time, 1);
    // Fatal checks, since the index is used on the array right below.
    ASSERT_GE(m.CurrentBucket(), 0);
    ASSERT_LT(m.CurrentBucket(), 16);
    const TrafficBucket& b = m.Buckets()[size_t(m.CurrentBucket())];
    // At the two extremes a full window of 1000000 would reach past the 64-bit range, so its
    // bounds have to stop at INT64_MIN and INT64_MAX to pass here.
    EXPECT_LE(b.first, c.time);
    EXPECT_GE(b.last, c.time);
    EXPECT_EQ(b.count, 1u);
    if (c.bucket < 0) continue;
    EXPECT_EQ(m.CurrentBucket(), c.bucket);
    EXPECT_EQ(b.first, c.first);
    EXPECT_EQ(b.last, c.last);
  }

  TrafficMeter group;
  group.Init(TrafficMeter::kGrouped, 32, 1000000, 100);
  for (int64_t g : {int64_t(-5), int64_t(99), INT64_MIN, INT64_MAX, int64_t(131)}) {
    SCOPED_TRACE(g);
    group.AddGrouped(g, 2);
    ASSERT_GE(group.CurrentBucket(), 0);
    ASSERT_LT(group.CurrentBucket(), 32);
    // Keys 99 and 131 share bucket 31, as -1 and 31 are equal modulo 32. The count of 1 after 131
    // shows that it replaced 99.
    ExpectBucket(group.Buckets()[size_t(group.CurrentBucket())], g, g, 2, 1);
  }
  EXPECT_EQ(group.CurrentBucket(), 31); // 131 - 100 = 31
  // Key 99 sits one below the origin: the last bucket, by Euclidean modulo.
  group.AddGrouped(99, 1);
  EXPECT_EQ(group.CurrentBucket(), 31);

  TrafficMeter ring;
  ring.Init(TrafficMeter::kRing, 16, 1000000, 0);
  ring.AddRing(-1, 4);
  EXPECT_EQ(ring.CurrentBucket(), 15);
  // INT64_MIN is a multiple of 16, so it belongs in bucket 0; it has no positive counterpart, so
  // negating it first would overflow.
  ring.AddRing(INT64_MIN, 4);
  EXPECT_EQ(ring.CurrentBucket(), 0);

  // Meters without buckets (or without a width) record nothing and touch nothing.
  TrafficMeter none;
  // Zero buckets would mean a modulo by zero, and the zero width further down a division by zero.
  none.Init(TrafficMeter::kTimeWindow, 0, 1000000, 0);
  EXPECT_EQ(none.AddTimed(5, 1), 0);
  none.AddGrouped(5, 1);
  none.AddRing(5, 1);
  EXPECT_EQ(none.CurrentBucket(), -1);
  TrafficMeter flat;
  flat.Init(TrafficMeter::kTimeWindow, 4, 0, 0);
  flat.AddTimed(5, 1);
  EXPECT_TRUE(AllEmpty(flat));
}

TEST(TrafficMeter, TypesAtOrAboveTheCountGoToOther)
{
  TrafficMeter m;
  m.Init(TrafficMeter::kByType, 50, 1000000, 0);
  m.AddTyped(49, 10);
  ExpectBucket(m.Buckets()[49], 49, 49, 10, 1);
  EXPECT_EQ(m.CurrentBucket(), 49);
  m.AddTyped(50, 3);
  m.AddTyped(UINT32_MAX, 4);
  // Unlike a bucket, Other() keeps adding when the key changes: 3 + 4 = 7 over two records, with
  // the latest type as its key. CurrentBucket() stays at the last real bucket.
  ExpectBucket(m.Other(), UINT32_MAX, UINT32_MAX, 7, 2);
  EXPECT_EQ(m.CurrentBucket(), 49);
  ExpectBucket(m.Buckets()[49], 49, 49, 10, 1);
}

TEST(TrafficStats, RecordingFillsEveryMeterOfItsHalf)
{
  TrafficStats s(16, 32, 16, 16, 50, 100000);
  EXPECT_EQ(s.mReserved[0], -1);
  EXPECT_EQ(s.mReserved[1], -1);
  EXPECT_EQ(s.mLastSentIndex, -1);
  EXPECT_EQ(s.mSentRate.Width(), 100000);
  EXPECT_EQ(s.mSentByType.Buckets().size(), 50u);

  // The arguments are index, group, time, size and type. Time 2500000 is second 2, and in the
  // 100000-wide rate meter it is window 25, so bucket 25 mod 16 = 9.
  s.RecordSent(3, 7, 2500000, 100, 5);
  s.RecordSent(19, 7, 2600000, 50, 5);
  EXPECT_EQ(s.mSentTotals.count, 2u);
  EXPECT_EQ(s.mSentTotals.sum, 150u);
  EXPECT_EQ(s.mSentTotals.lastIndex, 19);
  EXPECT_EQ(s.mSentTotals.lastGroup, 7);
  EXPECT_EQ(s.mSentTotals.lastTime, 2600000);
  EXPECT_EQ(s.mLastSentIndex, 19);
  ExpectBucket(s.mSentByGroup.Buckets()[7], 7, 7, 150, 2);
  ExpectBucket(s.mSentPerSecond.Buckets()[2], 2000000, 2999999, 150, 2);
  ExpectBucket(s.mSentRate.Buckets()[9], 2500000, 2599999, 100, 1);
  ExpectBucket(s.mSentRate.Buckets()[10], 2600000, 2699999, 50, 1);
  // Index 19 overwrote the ring bucket of index 3.
  ExpectBucket(s.mLastSent.Buckets()[3], 19, 19, 50, 1);
  ExpectBucket(s.mSentByType.Buckets()[5], 5, 5, 150, 2);
  // A new key in a group bucket restarts it.
  s.RecordSent(20, 39, 2600001, 9, 0);
  // Group 39 maps to 39 mod 32 = 7, the bucket that group 7 had filled.
  ExpectBucket(s.mSentByGroup.Buckets()[7], 39, 39, 9, 1);

  // The received half is untouched by sends, and the other way round.
  EXPECT_EQ(s.mReceivedTotals.count, 0u);
  EXPECT_TRUE(AllEmpty(s.mReceivedByGroup));
  // Negative keys wrap here too: index -4 goes to bucket 12 of 16 and group -1 to bucket 31 of 32.
  // Type 77 is beyond the 50 types and goes to Other().
  s.RecordReceived(-4, -1, -1, 8, 77);
  EXPECT_EQ(s.mLastReceivedIndex, -4);
  ExpectBucket(s.mLastReceived.Buckets()[12], -4, -4, 8, 1);
  ExpectBucket(s.mReceivedByGroup.Buckets()[31], -1, -1, 8, 1);
  ExpectBucket(s.mReceivedPerSecond.Buckets()[15], -1000000, -1, 8, 1);
  ExpectBucket(s.mReceivedByType.Other(), 77, 77, 8, 1);
  EXPECT_EQ(s.mSentTotals.count, 3u);
}

TEST(TrafficStats, ResetEmptiesAndMovesTheOrigins)
{
  TrafficStats s(16, 32, 16, 16, 50, 100000);
  s.RecordSent(1, 2, 3, 4, 5);
  s.RecordReceived(1, 2, 3, 4, 60);
  // The first argument becomes the group origin and the second the time origin; the index ring
  // stays at origin 0. Sizes, widths and kinds survive.
  s.Reset(10, 5000000);
  for (const TrafficTotals* t : {&s.mSentTotals, &s.mReceivedTotals}) {
    EXPECT_EQ(t->sum, 0u);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(t->lastIndex, -1);
    EXPECT_EQ(t->lastGroup, -1);
    EXPECT_EQ(t->lastTime, -1);
  }
  for (const TrafficMeter* m : {&s.mSentByGroup, &s.mReceivedByGroup, &s.mSentPerSecond, &s.mReceivedPerSecond,
                                &s.mSentRate, &s.mReceivedRate, &s.mLastSent, &s.mLastReceived, &s.mSentByType,
                                &s.mReceivedByType}) {
    EXPECT_TRUE(AllEmpty(*m));
    EXPECT_EQ(m->CurrentBucket(), -1);
    EXPECT_EQ(m->LastKey(), -1);
    EXPECT_EQ(m->Other().count, 0u);
  }
  EXPECT_EQ(s.mSentByGroup.Origin(), 10);
  EXPECT_EQ(s.mReceivedRate.Origin(), 5000000);
  EXPECT_EQ(s.mReceivedRate.Width(), 100000);
  EXPECT_EQ(s.mLastSent.Origin(), 0);
  EXPECT_EQ(s.mSentByType.Buckets().size(), 50u);
  EXPECT_EQ(s.mSentPerSecond.Kind(), uint32_t(TrafficMeter::kTimeWindow));
  // Windows now count from the time origin.
  s.RecordSent(0, 10, 5000000, 1, 0);
  ExpectBucket(s.mSentPerSecond.Buckets()[0], 5000000, 5999999, 1, 1);
  ExpectBucket(s.mSentByGroup.Buckets()[0], 10, 10, 1, 1);
}

TEST(FlowControl, DefaultsAndStatusWord)
{
  uint32_t word = 0;
  InitMessageWord(word);
  // 100 << 2 is 0x190 and 100 << 25 is 0xC8000000. Comparing the whole word also covers bits 23
  // and 24, which the masks below leave out.
  EXPECT_EQ(word, 0xC8000190u);
  EXPECT_EQ((word >> 2) & 0x7F, 100u);
  EXPECT_EQ((word >> 25) & 0x7F, 100u);
  EXPECT_EQ(word & 3u, 0u);
  EXPECT_EQ((word >> 9) & 0x3FFF, 0u);

  const FlowControl::Settings s;
  EXPECT_EQ(s.minSendBytesPerSec, 500000);
  EXPECT_EQ(s.stallingSendBytesPerSec, 13000000);
  EXPECT_EQ(s.adjustmentInterval, 100000);
  EXPECT_FLOAT_EQ(s.raiseFactor, 1.1f);
  EXPECT_FLOAT_EQ(s.lowerFactor, 0.75f);
  EXPECT_FLOAT_EQ(s.factor2, 0.95f);

  const FlowControl::LocalState state;
  EXPECT_EQ(state.mStatusWord, 0xC8000190u);
  EXPECT_EQ(state.mId, -1);
  EXPECT_EQ(state.mActiveSettings.stallingSendBytesPerSec, 13000000);
  for (uint8_t b : state.mMarks) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(state.mRanges[3], -1000000000000000000);
  EXPECT_EQ(state.mRanges[8], 1000000000000000000);
  EXPECT_EQ(state.mStats.mSentByGroup.Buckets().size(), 32u);
  EXPECT_EQ(state.mStats.mSentRate.Width(), 100000);
  EXPECT_EQ(state.mP, 3);
}
