/*
 * Counts messages and bytes into fixed arrays of buckets and looks them up again. A recorded
 * message goes through Record, which updates one direction's totals and then that direction's five
 * meters. The grouped, timed and ring meters turn a key into a slot and restart the slot when it
 * holds another key or window, so old data goes when its slot is needed again, not by a timer. A
 * slot number therefore doesn't tell which pass it holds, and the keyed lookups compare the stored
 * range as well. Init makes the buckets and has to run before a meter can record.
 */
#include "KmTrafficStats.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kmstreaming {

namespace {

using Wide = __int128;

// Floor division and Euclidean remainder (d > 0): keys below the origin fall
// into the bucket that holds them instead of a negative slot. Templated so the
// common case runs in 64 bits; only a difference that overflows them takes 128.
template <typename I>
inline I FloorDiv(I a, I d)
{
  // C++ division rounds toward zero, so a negative remainder means the quotient is one too high:
  // -1 / 10 gives 0 with remainder -1, corrected to -1.
  I q = a / d;
  if (a % d < 0) --q;
  return q;
}
template <typename I>
inline I EuclidMod(I a, I d)
{
  // Pairs with FloorDiv: -1 mod 10 becomes 9, and -1 * 10 + 9 is -1 again.
  const I r = a % d;
  return r < 0 ? r + d : r;
}

inline int64_t Clamp64(Wide v)
{
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  return v < lo ? lo : v > hi ? hi : int64_t(v);
}

// key - origin mod n.
inline uint32_t Slot(int64_t key, int64_t origin, uint32_t n)
{
  int64_t d;
  // The explicit int64_t converts n to signed, so a negative difference stays negative until
  // EuclidMod corrects it.
  if (!__builtin_sub_overflow(key, origin, &d)) return uint32_t(EuclidMod<int64_t>(d, n));
  return uint32_t(EuclidMod<Wide>(Wide(key) - origin, n));
}

} // namespace

// Also serves as the reset: assign replaces all old buckets, and the current slot and last key
// return to -1.
void TrafficMeter::Init(uint32_t kind, uint32_t bucketCount, int64_t width, int64_t origin)
{
  mOrigin = origin;
  mWidth = width;
  mKind = kind;
  mCurrent = -1;
  mLastKey = -1;
  mBuckets.assign(bucketCount, TrafficBucket());
  mOther = TrafficBucket();
}

// With origin 0, width 1000000 and 16 buckets, time 17500000 gives window 17, 500000 into it, slot
// 1 and one whole pass; the bucket then covers [17000000, 17999999].
int64_t TrafficMeter::AddTimed(int64_t time, uint64_t size)
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0 || mWidth < 1) return 0;
  int64_t offset, within, passes;
  uint32_t b;
  if (!__builtin_sub_overflow(time, mOrigin, &offset)) {
    const int64_t q = FloorDiv<int64_t>(offset, mWidth);
    within = EuclidMod<int64_t>(offset, mWidth);
    b = uint32_t(EuclidMod<int64_t>(q, n));
    passes = FloorDiv<int64_t>(q, n);
  } else {
    const Wide wide = Wide(time) - mOrigin, q = FloorDiv<Wide>(wide, mWidth);
    within = int64_t(EuclidMod<Wide>(wide, mWidth));
    b = uint32_t(EuclidMod<Wide>(q, n));
    // With a width of 1 and a single bucket, the pass count of a 128-bit difference can exceed 64
    // bits.
    passes = Clamp64(FloorDiv<Wide>(q, n));
  }
  mCurrent = int32_t(b);
  mLastKey = time;
  TrafficBucket& bucket = mBuckets[b];
  // An empty bucket reads [-1, -1], which must not pass for the window of time -1.
  if (bucket.count == 0 || time < bucket.first || time > bucket.last) {
    // Near the ends of the range the window is cut at them.
    const Wide first = Wide(time) - within;
    bucket.first = Clamp64(first);
    bucket.last = Clamp64(first + mWidth - 1);
    bucket.sum = 0;
    bucket.count = 0;
  }
  bucket.sum += size;
  bucket.count += 1;
  return passes;
}

// Keys a whole bucket count apart share a slot. With 32 buckets and origin 0, group 37 replaces
// group 5, and a later group 5 starts again from zero.
void TrafficMeter::AddGrouped(int64_t group, uint64_t size)
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0) return;
  const uint32_t b = Slot(group, mOrigin, n);
  TrafficBucket& bucket = mBuckets[b];
  if (bucket.first != group) bucket = {group, group, 0, 0};
  bucket.sum += size;
  bucket.count += 1;
  mCurrent = int32_t(b);
  mLastKey = group;
}

// Overwrites its slot without adding, so an index recorded twice counts once, with the last size.
// The slot comes from the index alone; the origin plays no part.
void TrafficMeter::AddRing(int64_t index, uint64_t size)
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0) return;
  const uint32_t b = uint32_t(EuclidMod<int64_t>(index, n));
  mBuckets[b] = {index, index, size, 1};
  mCurrent = int32_t(b);
  mLastKey = index;
}

// The sums grow until the next Init, since a type's bucket is never restarted. Types sent to
// mOther leave mCurrent as it was.
void TrafficMeter::AddTyped(uint32_t type, uint64_t size)
{
  TrafficBucket& bucket = type < mBuckets.size() ? mBuckets[type] : mOther;
  bucket.count += 1;
  bucket.sum += size;
  bucket.first = bucket.last = type;
  if (type < mBuckets.size()) mCurrent = int32_t(type);
}

// Fits meters whose slot is the key itself modulo the count, such as the ring. Grouped meters with
// an origin need GetRelative.
TrafficBucket TrafficMeter::Get(int64_t index) const
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0 || index < 0) return {};
  const TrafficBucket& b = mBuckets[size_t(index % n)];
  return b.first == index ? b : TrafficBucket();
}

TrafficBucket TrafficMeter::GetRelative(int64_t index) const
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0 || index < mOrigin) return {};
  const TrafficBucket& b = mBuckets[Slot(index, mOrigin, n)];
  return b.first == index ? b : TrafficBucket();
}

TrafficBucket TrafficMeter::GetSlot(int64_t slot) const
{
  return slot >= 0 && uint64_t(slot) < mBuckets.size() ? mBuckets[size_t(slot)] : TrafficBucket();
}

TrafficBucket TrafficMeter::GetByBucket(int64_t index) const
{
  const uint32_t n = uint32_t(mBuckets.size());
  if (n == 0 || mWidth < 1 || index < mOrigin) return {};
  // Finds the same slot as AddTimed; plain division is enough because index is not below the
  // origin here.
  const Wide q = (Wide(index) - mOrigin) / mWidth;
  const TrafficBucket& b = mBuckets[size_t(q % n)];
  return b.count != 0 && index >= b.first && index <= b.last ? b : TrafficBucket();
}

// Takes whole buckets and never splits one. For [100, 199] and [200, 299], the range 150 to 299
// sums both, while contained takes just the second.
TrafficBucket TrafficMeter::FindRange(int64_t from, int64_t to, bool contained) const
{
  TrafficBucket result;
  bool any = false;
  for (const TrafficBucket& b : mBuckets) {
    if (b.count == 0 && b.first == -1) continue; // an empty bucket takes no part
    const bool takes = contained ? (from <= b.first && b.last <= to) : (b.first <= to && b.last >= from);
    if (!takes) continue;
    if (!any) {
      // The first match is copied because the default first of -1 would otherwise win the min
      // below.
      result = b;
      any = true;
      continue;
    }
    result.first = std::min(result.first, b.first);
    result.last = std::max(result.last, b.last);
    result.sum += b.sum;
    result.count += b.count;
  }
  return result;
}

TrafficStats::TrafficStats(uint32_t timeBuckets, uint32_t groupBuckets, uint32_t ringSize, uint32_t rateBuckets,
                           uint32_t typeBuckets, int64_t rateWidth)
{
  mSentByGroup.Init(TrafficMeter::kGrouped, groupBuckets, 1000000, 0);
  mReceivedByGroup.Init(TrafficMeter::kGrouped, groupBuckets, 1000000, 0);
  mSentPerSecond.Init(TrafficMeter::kTimeWindow, timeBuckets, 1000000, 0);
  mReceivedPerSecond.Init(TrafficMeter::kTimeWindow, timeBuckets, 1000000, 0);
  mSentRate.Init(TrafficMeter::kTimeWindow, rateBuckets, rateWidth, 0);
  mReceivedRate.Init(TrafficMeter::kTimeWindow, rateBuckets, rateWidth, 0);
  mLastSent.Init(TrafficMeter::kRing, ringSize, 1000000, 0);
  mLastReceived.Init(TrafficMeter::kRing, ringSize, 1000000, 0);
  mSentByType.Init(TrafficMeter::kByType, typeBuckets, 1000000, 0);
  mReceivedByType.Init(TrafficMeter::kByType, typeBuckets, 1000000, 0);
}

// Runs Init again with each meter's own kind, count and width. mReserved and the two last indices
// keep their values.
void TrafficStats::Reset(int64_t groupOrigin, int64_t timeOrigin)
{
  mSentTotals.Clear();
  mReceivedTotals.Clear();
  for (TrafficMeter* m : {&mSentByGroup, &mReceivedByGroup})
    m->Init(m->Kind(), uint32_t(m->Buckets().size()), m->Width(), groupOrigin);
  for (TrafficMeter* m : {&mSentPerSecond, &mReceivedPerSecond, &mSentRate, &mReceivedRate})
    m->Init(m->Kind(), uint32_t(m->Buckets().size()), m->Width(), timeOrigin);
  for (TrafficMeter* m : {&mLastSent, &mLastReceived, &mSentByType, &mReceivedByType})
    m->Init(m->Kind(), uint32_t(m->Buckets().size()), m->Width(), 0);
}

void TrafficStats::Record(const Half& half, int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type)
{
  half.totals.count += 1;
  half.totals.sum += size;
  half.totals.lastIndex = index;
  half.totals.lastGroup = group;
  half.totals.lastTime = time;
  half.lastIndex = index;
  half.byGroup.AddGrouped(group, size);
  half.perSecond.AddTimed(time, size);
  half.rate.AddTimed(time, size);
  half.ring.AddRing(index, size);
  half.byType.AddTyped(type, size);
}

void TrafficStats::RecordSent(int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type)
{
  // The braces follow the member order of Half. Swapping two meters would still compile, but would
  // file the data in the wrong one.
  Record({mLastSentIndex, mSentTotals, mSentByGroup, mSentPerSecond, mSentRate, mLastSent, mSentByType}, index,
         group, time, size, type);
}

void TrafficStats::RecordReceived(int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type)
{
  Record({mLastReceivedIndex, mReceivedTotals, mReceivedByGroup, mReceivedPerSecond, mReceivedRate, mLastReceived,
          mReceivedByType},
         index, group, time, size, type);
}

// 0x190 is 100 << 2 and 0xC8000000 is 100 << 25, the two percentages; the remaining bits are zero.
void InitMessageWord(uint32_t& word) { word = 0xC8000190u; }

FlowControl::LocalState::LocalState()
{
  // mMarks has no initializer in the class, so it is filled here.
  std::memset(mMarks, 0xFF, sizeof(mMarks));
  InitMessageWord(mStatusWord);
  mClock.Restart();
  mSecondClock = mClock; // the same start time
}

} // namespace kmstreaming
