// The voxel streaming layer's traffic statistics: bucketed meters of the
// messages one side sends and receives (by group key, per time window, a ring
// of the last message indices, by message type), the default flow-control
// settings and status word, and the protocol's local flow-control record.
// The streaming code records every message here and its flow control reads
// the meters back.
//
// Index, group key and type come from received frames, so nothing here trusts
// them: ring positions are Euclidean (a key below the origin still lands in a
// bucket), differences are formed without overflow, a meter without buckets
// records nothing, and a type at or above the type meter's count goes to its
// "other" bucket. Recording allocates nothing; buckets are made by Init only.
#pragma once

#include "kmRendScene/TStopwatch.h"

#include <cstdint>
#include <vector>

namespace kmstreaming {

struct TrafficBucket
{
  int64_t first = -1; // first key (or time) of the bucket; -1 when empty
  int64_t last = -1;
  uint64_t sum = 0; // bytes
  uint64_t count = 0;
};

struct TrafficTotals
{
  uint64_t sum = 0;
  uint64_t count = 0;
  int64_t lastIndex = -1;
  int64_t lastGroup = -1;
  int64_t lastTime = -1;

  void Clear() { *this = TrafficTotals(); }
};

class TrafficMeter
{
public:
  enum Kind : uint32_t { kTimeWindow = 1, kGrouped = 2, kRing = 3, kByType = 4 };

  void Init(uint32_t kind, uint32_t bucketCount, int64_t width, int64_t origin);

  // Time t in the window bucket of t; the number of whole passes over the
  // ring. A meter without buckets or with a width below 1 records nothing.
  int64_t AddTimed(int64_t time, uint64_t size);
  void AddGrouped(int64_t group, uint64_t size);
  void AddRing(int64_t index, uint64_t size);
  // A type at or above the bucket count is counted in Other().
  void AddTyped(uint32_t type, uint64_t size);

  uint32_t Kind() const { return mKind; }
  int32_t CurrentBucket() const { return mCurrent; }
  int64_t LastKey() const { return mLastKey; }
  int64_t Origin() const { return mOrigin; }
  int64_t Width() const { return mWidth; }
  const std::vector<TrafficBucket>& Buckets() const { return mBuckets; }
  const TrafficBucket& Other() const { return mOther; }

private:
  uint32_t mKind = 0;
  int32_t mCurrent = -1;
  int64_t mLastKey = -1;
  int64_t mOrigin = 0;
  int64_t mWidth = 1000000;
  std::vector<TrafficBucket> mBuckets;
  TrafficBucket mOther;
};

// The ring of the flow control's send history is the same meter.
using _KmIndexRing = TrafficMeter;

class TrafficStats
{
public:
  // Time buckets, group buckets, ring size, rate buckets, type buckets, rate
  // width (us). The streaming code uses (16, 32, 16, 16, 50, 100000).
  TrafficStats(uint32_t timeBuckets, uint32_t groupBuckets, uint32_t ringSize, uint32_t rateBuckets,
               uint32_t typeBuckets, int64_t rateWidth);

  void Reset(int64_t groupOrigin, int64_t timeOrigin);
  void RecordSent(int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type);
  void RecordReceived(int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type);

  // The two leading values are kept for the streaming side; nothing here uses them.
  int64_t mReserved[2] = {-1, -1};
  int64_t mLastSentIndex = -1;
  int64_t mLastReceivedIndex = -1;
  TrafficTotals mSentTotals;
  TrafficTotals mReceivedTotals;
  TrafficMeter mSentByGroup;
  TrafficMeter mReceivedByGroup;
  TrafficMeter mSentPerSecond;
  TrafficMeter mReceivedPerSecond;
  TrafficMeter mSentRate;
  TrafficMeter mReceivedRate;
  TrafficMeter mLastSent;
  TrafficMeter mLastReceived;
  TrafficMeter mSentByType;
  TrafficMeter mReceivedByType;

private:
  struct Half
  {
    int64_t& lastIndex;
    TrafficTotals& totals;
    TrafficMeter &byGroup, &perSecond, &rate, &ring, &byType;
  };
  static void Record(const Half& half, int64_t index, int64_t group, int64_t time, uint64_t size, uint32_t type);
};

// Bits 0-1 a code, 2-8 a percentage, 9-22 a value in thousands, 23-24 a code,
// 25-31 a percentage; the initial word has both percentages at 100.
void InitMessageWord(uint32_t& word);

struct FlowControl
{
  // Read by the flow control; the first three are bytes per second.
  struct Settings
  {
    int64_t minDataLimit = 500000;
    int64_t secondLimit = 4000000;
    int64_t maxDataLimit = 13000000;
    float ratio = 0.5f;
    int64_t adjustmentInterval = 100000; // us
    int64_t interval = 100000;
    float raiseFactor = 1.1f;
    float lowerFactor = 0.75f;
    int64_t timeValue = 1000000;
    int64_t values1[4] = {10000, 40000, 50000, 200000};
    float factor1 = 1.0f;
    int64_t values2[2] = {80000, 200000};
    float factor2 = 0.95f;
    float factor3 = 1.0f;

    Settings() = default;
  };

  // The protocol's own flow-control record, in member order; the fields
  // belong to the flow control, which gives them their meaning.
  struct LocalState
  {
    LocalState();

    int64_t mId = -1;
    TStopwatch mClock;
    TStopwatch mSecondClock;
    Settings mSettings;
    int64_t mA[2] = {0, 0};
    double mRatio = 1.0;
    int64_t mB[6] = {};
    int64_t mC = -1;
    int64_t mD[3] = {};
    int64_t mE = -1;
    int64_t mF = 0;
    int64_t mG = -1;
    float mFactorA = 1.0f;
    int64_t mH = -1;
    int64_t mI = 0;
    Settings mActiveSettings;
    int64_t mJ = 0;
    float mFactorB = 1.0f;
    float mFactorC = 1.0f;
    uint32_t mStatusWord = 0;
    int64_t mK = 2;
    int64_t mPairs[2][2] = {{-1, 0}, {-1, 0}};
    int64_t mL[2] = {0, 0};
    uint8_t mMarks[16];
    float mFactorD = 1.0f;
    float mFactorE = 1.0f;
    int64_t mM[5] = {};
    int64_t mN = 0;
    float mFactorF = 1.0f;
    int64_t mRanges[9] = {-1, 0, -1, -1000000000000000000, 0, -1000000000000000000, -1000000000000000000,
                          1000000000000000000, 1000000000000000000};
    int64_t mO[7] = {};
    float mFactorG = 1.0f;
    TrafficStats mStats{16, 32, 16, 16, 50, 100000};
    int64_t mP = 3;
    int64_t mQ = 0;
    float mFactorH = 1.0f;
  };
};

} // namespace kmstreaming
