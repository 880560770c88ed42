// The flow control's controls and the status word: each side measures its
// connection by silence, lag deviation and data volume; the server combines a
// client's report with its own data-volume control into the throttling the
// renderer applies to that client.
#include "KmTrafficStats.h"
#include "kmStreamingText.h"

#include "Core/Log/Log.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kmstreaming {

namespace {

// 1, 2 or 3 from a lag against the two thresholds.
uint32_t ThresholdState(int64_t lag, int64_t jam, int64_t stall)
{
  // The stall limit is tested first and is inclusive, the jam limit is exclusive: with 50000 and
  // 200000, a lag of 50000 still flows, 50001 jams and 200000 stalls.
  if (lag >= stall) return FlowControl::STALLING;
  if (lag > jam) return FlowControl::JAMMING;
  return FlowControl::FLOWING;
}

float Clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

uint32_t Percent(float fraction)
{
  // The result is cut, not rounded: 0.999 gives 99, so 100 is reached only from a full 1.0
  // upwards.
  const float p = fraction * 100.0f;
  if (!(p > 0.0f)) return 0; // NaN and negatives
  return p >= 100.0f ? 100u : uint32_t(p);
}

// The returned pointer refers to the text inside out, so the caller must keep that string alive
// and unchanged while using it. "Lag" with state 2 gives "LagJ"; a state outside 1 and 2 gets the
// S.
const char* LagTag(const char* base, uint32_t state, std::string& out)
{
  out = base;
  out += state == 1 ? 'F' : state == 2 ? 'J' : 'S';
  return out.c_str();
}

} // namespace

const char* FlowControl::GetConnectionStateName(uint32_t state, bool shortName)
{
  static const char* const kLong[] = {"NOT_SET", "FLOWING", "JAMMING", "STALLING"};
  static const char* const kShort[] = {"N_S", "FLW", "JAM", "STL"};
  if (state > 3) return shortName ? "inv" : "invalid";
  return shortName ? kShort[state] : kLong[state];
}

// Bits 0-1 hold the frequency state, 2-8 its percentage, 9-22 the lag in milliseconds, 23-24 the
// lag state and 25-31 its percentage. OnPeerMessage unpacks with the same shifts, so both must
// change together. A lag of 120000 us is stored as 120 and read back as 120000; anything below a
// millisecond is lost.
void FlowControl::PackStatusWord(uint32_t& word, uint32_t frequencyState, float frequencyFraction, int64_t lagUs,
                                 uint32_t lagState, float lagFraction)
{
  int64_t lagMs = lagUs / 1000;
  // The lag has 14 bits. Without the upper bound a lag beyond 16383 ms would spill into the lag
  // state and percentage above it.
  lagMs = lagMs < 0 ? 0 : lagMs > 16383 ? 16383 : lagMs;
  word = (frequencyState & 3u) | (Percent(frequencyFraction) << 2) | (uint32_t(lagMs) << 9) | ((lagState & 3u) << 23) |
         (Percent(lagFraction) << 25);
}

void FlowControl::SetLatencyParams(Params& params, float tolerance, uint32_t source)
{
  // The tolerance is an exponent of two: 0 gives 50 ms and 200 ms, 1 gives 100 ms and 400 ms, -1
  // gives 25 ms and 100 ms. SilenceControl reads these two values as its jam and stall thresholds.
  const double scale = std::exp2(double(tolerance));
  params.values1[2] = int64_t(scale * 50000.0);
  params.values1[3] = int64_t(scale * 200000.0);
  params.factor1 = 1.0f;
  params.latencySource = source;
}

FlowControl::FlowControl()
{
  mClock.Restart();
  mSecondClock = mClock;
}

// Works as a byte budget: elapsed time earns credit at the current limit, sent bytes spend it, and
// a negative balance stalls the connection until time has paid it off. At 1000000 B/s, 25000 bytes
// in 10 ms from zero credit leave about -15000; the next idle 10 ms step still stalls and the one
// after it flows.
void FlowControl::DataVolumeControl::Update(int64_t now, int64_t bytes, const Params& params)
{
  // A windowStart of -1 means not started. The first call only takes baselines, so bytes counted
  // before it are not charged, and the limit begins at the ceiling that AdjustLimits raises
  // towards.
  if (windowStart == -1) {
    windowStart = lastTime = now;
    startBytes = lastBytes = bytes;
    instantRate = 0;
    limit = params.stallingSendBytesPerSec;
    state = FLOWING;
    fraction = outFraction = 1.0f;
    return;
  }
  const int64_t dt = now - lastTime;
  // Returning before lastBytes is touched keeps these bytes for the next call that sees time
  // advance.
  if (dt < 1) return;
  // The time that earns credit is bounded by timeValue, while the bytes sent in a longer gap are
  // charged in full.
  const double step = double(std::min(dt, params.timeValue)) * 1e-6;
  credit += int64_t(step * double(limit)) - (bytes - lastBytes);
  // Credit may not exceed what this one step earns, nor 0.2 s of the limit, so quiet periods
  // cannot save up for a later burst. Debt has no such bound.
  const int64_t cap = int64_t(double(limit) * std::min(step, 0.2));
  if (credit > cap) credit = cap;
  if (credit < 0) {
    state = STALLING;
    fraction = outFraction = 0.0f;
  } else {
    state = FLOWING;
    fraction = outFraction = 1.0f;
  }
  lastBytes = bytes;
  lastTime = now;
}

// Moves the limit that Update spends against, at most once per adjustmentInterval: up when the
// peer's report is healthy in both lag and frequency, down when either is not.
void FlowControl::DataVolumeControl::AdjustLimits(int64_t now, const DataHistory& history, const PeerStatus& peer,
                                                  const Params& params, bool log, int32_t ctxIdx, uint64_t gid)
{
  const int64_t p = params.adjustmentInterval;
  if (lastAdjustTime != -1 && now - lastAdjustTime < p) return;
  lastAdjustTime = now;
  const int64_t t = history.mReserved[1];
  // The rate comes from the interval before the latest one, counted back from the history's own
  // time and not from now. With p at 1000000 this is the second from t - 2 s to t - 1 s.
  const TrafficBucket sent = history.mSentRate.FindRange(t - 2 * p, t - p, false);
  const int64_t dt = sent.last - sent.first;
  // An empty range leaves the limit as it was and would otherwise divide by zero. The interval has
  // already been used up, so the next try comes one interval later.
  if (dt <= 0) return;
  const double rate = double(sent.sum) / (double(dt) * 1e-6);
  const bool lagHealthy = peer.lagState != JAMMING && peer.lagState != STALLING;
  const bool frequencyHealthy = peer.frequencyFraction >= 0.2f;
  int64_t next;
  const bool raise = lagHealthy && frequencyHealthy;
  // A raise starts from the measured rate but does not go below the current limit unless the
  // ceiling does. With a limit of 800000 and a raiseFactor of 1.5, a rate of 600000 gives 900000,
  // while a rate of 400000 gives 600000 and the limit stays at 800000.
  if (raise)
    next = std::min(std::max(int64_t(rate * double(params.raiseFactor)), limit), params.stallingSendBytesPerSec);
  else
    next = std::max(int64_t(double(limit) * double(params.lowerFactor)), params.minSendBytesPerSec);
  // A limit already resting at its ceiling or floor does not change and so writes no line.
  if (log && (raise ? next > limit : next < limit)) {
    std::string text = "#" + std::to_string(ctxIdx) + "/GID=" + std::to_string(gid) +
                       (raise ? ": DATA LIMIT RAISED: " : ": DATA LIMIT LOWERED: ") + GroupedNumber(limit / 1000) +
                       "kB/s -> " + GroupedNumber(next / 1000) + "kB/s (measured " +
                       GroupedNumber(int64_t(sent.sum / 1000)) + "kB per " + std::to_string(dt / 1000) + "ms) ";
    std::string tag;
    if (!raise && !lagHealthy)
      text += std::string(" !!!-> ") + LagTag("Lag", peer.lagState, tag) + " x" + FixedText(peer.lagFraction, 2) +
              " (dev=" + std::to_string(peer.lag / 1000) + "ms)  ";
    if (!raise && !frequencyHealthy)
      text += std::string(" !!!-> ") + LagTag("Frq", peer.frequencyState, tag) + " x" +
              FixedText(peer.frequencyFraction, 2);
    gLog.SetAttr(KM_ATTR_MAGENTA) << text.c_str() << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("{}", text);
  }
  limit = next;
}

// Grades the time since the peer's last camera time. A negative camera time means there is none
// yet and counts as no silence.
void FlowControl::SilenceControl::Update(int64_t t, int64_t cameraTime, const Params& params)
{
  now = t;
  lastCameraTime = cameraTime;
  silence = cameraTime < 0 ? 0 : t - cameraTime;
  const int64_t jam = params.values1[2], stall = params.values1[3];
  // Counted from the jam threshold, not from zero, and negative below it.
  // DisconnectUnresponsiveClients compares this value with its time-out.
  excess = silence - jam;
  if (excess <= 0) {
    state = FLOWING;
    fraction = 1.0f;
  } else if (silence < stall) {
    state = JAMMING;
    // The fraction falls from 1 at the jam threshold to 0 at the stall threshold. With 50 ms and
    // 200 ms, a silence of 125 ms has an excess of 75 ms out of 150, which gives 0.5 before the
    // exponent.
    fraction = std::pow(Clamp01(1.0f - float(excess) / float(stall - jam)), params.factor1);
  } else {
    state = STALLING;
    fraction = 0.0f;
  }
}

void FlowControl::LagDeviationControl::Update(int64_t now, const PeerTiming& timing, const PeerStatus& peer,
                                              const Params& params)
{
  reportedLag = peer.lag;
  // The best offset is the largest seen, so this is how much slower the newest frame travelled
  // than the fastest one. A constant difference between the two clocks cancels out: offsets of
  // -4000 and then -4500 give a deviation of 500.
  transitDeviation = timing.bestOffset - timing.offset;
  // Equals transitDeviation less the sender's queue delay, so it can drop below zero.
  receivingLag = timing.bestOffset - timing.offsetPlusQueue;
  ingestionDeviation = timing.ingestionLag - timing.bestIngestionLag;
  const int64_t chosen = params.latencySource == RECEIVING_LAG      ? receivingLag
                         : params.latencySource == TIMING_DEVIATION ? ingestionDeviation
                                                                    : reportedLag;
  const int64_t jam = params.values2[0], stall = params.values2[1];
  // A high lag rises at once but falls slowly, losing the share factor2 per second. With factor2
  // at 0.5, a lag of 400000 is about 283000 half a second later, unless the newly chosen lag is
  // higher. At or below the jam threshold it follows the input directly.
  if (smoothedLag > jam) {
    const double dt = std::clamp(double(now - decayTime) / 1e6, 0.0, 1.0);
    const double factor = std::clamp(std::pow(1.0 - double(params.factor2), dt), 0.0, 1.0);
    smoothedLag = std::max(int64_t(double(smoothedLag) * factor), chosen);
  } else {
    smoothedLag = chosen;
  }
  // Kept current while no decay runs: a stale time would make the first high
  // frame decay a whole second's worth at once.
  decayTime = now;
  const int64_t excess = smoothedLag - jam;
  if (excess <= 0) {
    state = FLOWING;
    fraction = 1.0f;
  } else if (smoothedLag < stall) {
    state = JAMMING;
    fraction = std::pow(Clamp01(1.0f - float(excess) / float(stall - jam)), params.factor3);
  } else {
    state = STALLING;
    fraction = 0.0f;
  }
  // Judged from the unsmoothed receiving lag, whichever source drives state and fraction.
  rawState = ThresholdState(receivingLag, jam, stall);
}

void FlowControl::ConnectionRecord::OnPeerMessage(int64_t frameIdx, int64_t arrival, int64_t senderTimeUs,
                                                  int64_t queueDelayUs, uint32_t statusWord, int64_t arrivalTime,
                                                  int64_t now, uint64_t bytes, uint32_t type)
{
  peer.word = statusWord;
  peer.frequencyState = statusWord & 3u;
  peer.frequencyFraction = float((statusWord >> 2) & 0x7Fu) * 0.01f;
  peer.lag = int64_t((statusWord >> 9) & 0x3FFFu) * 1000;
  peer.lagState = (statusWord >> 23) & 3u;
  peer.lagFraction = float((statusWord >> 25) & 0x7Fu) * 0.01f;
  // CollectMessagesForIngestion feeds frames in slot order, not arrival order, so only a higher
  // arrival number may move the timing; an older frame would otherwise overwrite newer values.
  if (arrival > timing.lastArrival) {
    timing.lastArrival = arrival;
    timing.senderTime = senderTimeUs;
    timing.queueDelay = queueDelayUs;
    timing.offset = senderTimeUs - arrivalTime;
    timing.offsetPlusQueue = timing.offset + queueDelayUs;
    timing.bestOffset = std::max(timing.bestOffset, timing.offset);
    timing.ingestionLag = now - senderTimeUs;
    timing.bestIngestionLag = std::min(timing.bestIngestionLag, timing.ingestionLag);
  }
  history.RecordReceived(arrival, frameIdx, arrivalTime, bytes, type);
}

void FlowControl::ConnectionRecord::OnMessageSent(int64_t frameIdx, int64_t msgIdx, int64_t now, uint64_t bytes,
                                                  uint32_t type)
{
  history.RecordSent(msgIdx, frameIdx, now, bytes, type);
}

void FlowControl::ConnectionRecord::CombineStates()
{
  // State numbers grow with severity, so the maximum is the worst state; the fractions combine by
  // their minimum.
  localState = std::max(silence.state, lag.state);
  localFraction = localState == STALLING ? 0.0f : std::min(lag.fraction, silence.fraction);
  // The peer's lag is judged again with this side's thresholds. This result has no fraction of its
  // own, so a stall found only here needs the forced 0 below.
  const uint32_t reported = ThresholdState(peer.lag, params.values2[0], params.values2[1]);
  senderState = std::max({peer.lagState, peer.frequencyState, dataVolume.state, reported});
  senderFraction = senderState == STALLING ? 0.0f
                                           : std::min({peer.lagFraction, peer.frequencyFraction, dataVolume.fraction});
}

void FlowControl::ConnectionRecord::Reset()
{
  dataVolume = DataVolumeControl();
  silence = SilenceControl();
  timing = PeerTiming();
  lag = LagDeviationControl();
  history.Reset(0, 0);
  history.mReserved[0] = 0;
  history.mReserved[1] = 0;
  // A reset record reads as fully throttled until CombineStates runs again.
  senderState = STALLING;
  senderFraction = 0.0f;
  localState = NOT_SET;
  localFraction = 1.0f;
}

void FlowControl::FrameTimeline::Reset(uint64_t stopwatchUs, uint64_t driverUs, double durationSec, double v)
{
  start = stopwatchUs;
  driverStart = driverUs;
  duration = uint64_t(durationSec * 1e6);
  value = v;
  // Must come before count is cleared, or the finished frame's count is lost.
  previousCount = count;
  marks.clear();
  count = 0;
}

void FlowControl::FrameTimeline::SetMark(uint32_t i, uint64_t stopwatchUs, uint64_t driverUs, double v, uint64_t n)
{
  // The driver numbers its fixed steps; a wild index must not size the list.
  if (i >= 4096) return;
  // The list only grows here; indices that were skipped get default marks.
  if (marks.size() < size_t(i) + 1) marks.resize(size_t(i) + 1);
  marks[i].start = stopwatchUs;
  marks[i].driverStart = driverUs;
  marks[i].value = v;
  count = n;
}

void FlowControl::FrameTimeline::MarkLast(uint64_t stopwatchUs, uint64_t driverUs)
{
  if (marks.empty()) return;
  // Closes the mark with the highest index, which need not be the one set last.
  marks.back().end = stopwatchUs;
  marks.back().driverEnd = driverUs;
}

} // namespace kmstreaming
