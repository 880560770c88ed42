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

  // Lookups by value; a miss reads as the empty bucket {-1, -1, 0, 0}.
  // Get: the bucket in slot index mod count when it starts at index.
  TrafficBucket Get(int64_t index) const;
  // GetRelative: the same with the slot taken from index - origin.
  TrafficBucket GetRelative(int64_t index) const;
  TrafficBucket GetSlot(int64_t slot) const;
  // GetByBucket: the bucket of index's window when index lies inside it.
  TrafficBucket GetByBucket(int64_t index) const;
  // Over every bucket that overlaps [from, to] (lies inside it with contained):
  // the smallest first, the largest last and the sums.
  TrafficBucket FindRange(int64_t from, int64_t to, bool contained) const;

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

// A connection's send and receive history.
using DataHistory = TrafficStats;

struct FlowControl
{
  enum ConnectionState : uint32_t { NOT_SET = 0, FLOWING = 1, JAMMING = 2, STALLING = 3 };
  enum DeviationSource : uint32_t { RECEIVING_LAG = 0, TIMING_DEVIATION = 1, SENDING_LAG = 2 };

  // Read by the flow control; the first three are bytes per second.
  struct Settings
  {
    int64_t minSendBytesPerSec = 500000;
    int64_t secondLimit = 4000000;
    int64_t stallingSendBytesPerSec = 13000000;
    float ratio = 0.5f;
    int64_t adjustmentInterval = 100000; // us
    int64_t interval = 100000;
    float raiseFactor = 1.1f;
    float lowerFactor = 0.75f;
    int64_t timeValue = 1000000;
    // Short and long camera interval, silence jam and stall thresholds (us).
    int64_t values1[4] = {10000, 40000, 50000, 200000};
    float factor1 = 1.0f; // silence exponent
    int64_t values2[2] = {80000, 200000}; // lag jam and stall thresholds (us)
    float factor2 = 0.95f; // lag decay: the share of a high lag gone per second
    float factor3 = 1.0f;  // lag exponent
    uint32_t latencySource = 0; // FlowControl::DeviationSource

    Settings() = default;
  };
  // secondLimit, ratio and interval are kept for the record layout; nothing reads them.
  using Params = Settings;

  // Decoded from the peer's last status word.
  struct PeerStatus
  {
    int64_t lag = 0; // us
    float lagFraction = 1.0f;
    uint32_t lagState = 0;
    float frequencyFraction = 1.0f;
    uint32_t frequencyState = 0;
    uint32_t word = 0xC8000190u;
  };

  // A token bucket of the data limit.
  struct DataVolumeControl
  {
    uint32_t mode = 2;
    int64_t windowStart = -1, startBytes = 0;
    int64_t lastTime = -1, lastBytes = 0;
    int64_t instantRate = 0;
    int64_t credit = 0;
    int64_t lastAdjustTime = -1;
    int64_t limit = -1; // bytes per second; set by the first update
    float fraction = 1.0f;
    uint32_t state = NOT_SET;
    float outFraction = 1.0f;

    void Update(int64_t now, int64_t bytes, const Params& params);
    // Adapts the limit to the peer's health at most once per adjust period;
    // logs a changed limit when log is set.
    void AdjustLimits(int64_t now, const DataHistory& history, const PeerStatus& peer, const Params& params, bool log,
                      int32_t ctxIdx, uint64_t gid);
  };

  struct SilenceControl
  {
    int64_t now = 0, lastCameraTime = 0, silence = 0, excess = 0;
    uint32_t state = NOT_SET;
    float fraction = 1.0f;

    void Update(int64_t now, int64_t lastCameraTime, const Params& params);
  };

  struct PeerTiming
  {
    int64_t lastArrival = -1;
    int64_t senderTime = 0;
    int64_t reserved = -1;
    int64_t offset = 0;
    int64_t queueDelay = 0;
    int64_t offsetPlusQueue = 0;
    int64_t bestOffset = -1000000000000000000;
    int64_t ingestionLag = 0;
    int64_t bestIngestionLag = 1000000000000000000;
  };

  struct LagDeviationControl
  {
    int64_t reportedLag = 0, transitDeviation = 0, receivingLag = 0, ingestionDeviation = 0;
    int64_t decayTime = -1;
    int64_t smoothedLag = 0;
    uint32_t rawState = NOT_SET;
    uint32_t state = NOT_SET;
    float fraction = 1.0f;

    void Update(int64_t now, const PeerTiming& timing, const PeerStatus& peer, const Params& params);
  };

  struct ConnectionRecord
  {
    Params params;
    PeerStatus peer;
    DataVolumeControl dataVolume;
    SilenceControl silence;
    PeerTiming timing;
    LagDeviationControl lag;
    DataHistory history{16, 32, 16, 16, 50, 100000};
    uint32_t senderState = STALLING;
    float senderFraction = 0.0f;
    uint32_t localState = NOT_SET;
    float localFraction = 1.0f;

    // Once per received message: the header's values, the loader's arrival
    // number, arrival time and payload size.
    void OnPeerMessage(int64_t frameIdx, int64_t arrival, int64_t senderTimeUs, int64_t queueDelayUs,
                       uint32_t statusWord, int64_t arrivalTime, int64_t now, uint64_t bytes, uint32_t type);
    void OnMessageSent(int64_t frameIdx, int64_t msgIdx, int64_t now, uint64_t bytes, uint32_t type);
    void CombineStates();
    // The controls, timing and results as built; params and peer status stay.
    void Reset();
  };

  // The world driver's frame marks, read by the dynamics records.
  struct FrameTimeline
  {
    struct Mark
    {
      uint64_t start = 0, end = 0, driverStart = 0, driverEnd = 0;
      double value = 1.0;
    };
    uint64_t start = 0, driverStart = 0;
    double value = 1.0;
    uint64_t duration = 0; // us
    std::vector<Mark> marks;
    uint64_t previousCount = 0, count = 0;

    void Reset(uint64_t stopwatchUs, uint64_t driverUs, double durationSec, double v);
    void SetMark(uint32_t i, uint64_t stopwatchUs, uint64_t driverUs, double v, uint64_t n);
    void MarkLast(uint64_t stopwatchUs, uint64_t driverUs);
    // The world driver's names for the same three steps.
    void BeginFrame(uint64_t s, uint64_t d, double durationSec, double v) { Reset(s, d, durationSec, v); }
    void BeginFixedStep(uint32_t i, uint64_t s, uint64_t d, double v, uint64_t n) { SetMark(i, s, d, v, n); }
    void EndFixedStep(uint64_t s, uint64_t d) { MarkLast(s, d); }
  };

  static const char* GetConnectionStateName(uint32_t state, bool shortName);
  static void PackStatusWord(uint32_t& word, uint32_t frequencyState, float frequencyFraction, int64_t lagUs,
                             uint32_t lagState, float lagFraction);
  // Tolerance t: silence thresholds 2^t x 50 ms and 2^t x 200 ms.
  static void SetLatencyParams(Params& params, float tolerance, uint32_t source);
  static void SetLatencyTolerance(Params& params, float tolerance, uint32_t source)
  {
    SetLatencyParams(params, tolerance, source);
  }

  FlowControl();

  int64_t mRenderingFrameIdx = -1;
  TStopwatch mClock;
  TStopwatch mSecondClock;
  Params mDefaultParams;
  FrameTimeline mTimeline;
  ConnectionRecord mOwn; // this side's own connection (client side)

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
