// The streaming layer's diagnostics: start-up timings, per-client printouts
// on disconnect and in the flow-control summary, traffic per second, frame,
// type and message, and the statistics block as values and as text.
#include "kmStreaming.h"
#include "kmStreamingText.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>

namespace kmstreaming {

namespace {

// Turns the streaming object's start-up times, flow-control records, traffic meters and counters
// into diagnostic output. Coloured pieces go to gLog, and many printouts repeat the same text as
// one plain line through the KE_LOG macros. The disconnect printout calls the per-client
// flow-control summary and then the data statistics for both directions, while the timed summary
// walks the live clients through that same per-client code. An attribute set on gLog stays in
// force for later output, so printouts return to grey. The state written here is the two start-up
// times and the time of the last summary.
uint16_t ByPercent(int32_t percent) { return percent < 10 ? KM_ATTR_RED : percent < 100 ? KM_ATTR_YELLOW : KM_ATTR_GREY; }

// Takes milliseconds and warns only when the time is strictly above the threshold, so exactly 3000
// ms against a threshold of 3000 is still logged as normal. The tail names the event the time is
// measured from.
void EvalCreationTime(const char* prefix, double ms, double threshold, const char* what, const char* tail)
{
  // Constructing a std::string from a null pointer is undefined, so a missing prefix becomes an
  // empty text first.
  const std::string p = prefix ? prefix : "";
  const std::string t = FixedText(ms, 3);
  if (ms > threshold) {
    gLog.SetAttr(KM_ATTR_RED) << p.c_str() << "Possible anomaly - " << what << t.c_str() << "ms after " << tail << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_WARN("{}Possible anomaly - {}{}ms after {}", p, what, t, tail);
  } else {
    gLog << p.c_str() << what << t.c_str() << "ms after " << tail << "\n";
    KE_LOG_INFO("{}{}{}ms after {}", p, what, t, tail);
  }
}

} // namespace

// Prints the sixteen values in storage order as four groups, in the form
// ((a,b,c,d),(e,f,g,h),(...),(...)). The opening text, the separator between groups and the
// closing text together balance the brackets.
std::string _KmStreaming::MatrixToText(const float m[16], bool withSuffix, int decimals, float translationScale,
                                       const char* suffix)
{
  std::string out = "(";
  for (int r = 0; r < 4; ++r) {
    out += r ? "),(" : "(";
    for (int k = 0; k < 4; ++k) {
      const int i = 4 * r + k;
      // Only elements 12, 13 and 14 are scaled, for instance to show a translation in another
      // unit; element 15 belongs to the same group but keeps its value.
      const float v = i >= 12 && i <= 14 ? m[i] * translationScale : m[i];
      out += (k ? "," : "") + FixedText(v, decimals);
    }
    // The suffix lands inside the bracket after the fourth value of each group, not once at the
    // end of the text.
    if (withSuffix && suffix) out += suffix;
  }
  return out + "))";
}

// The borders belong to the box: a point equal to lo or hi on an axis is inside on that axis.
bool _KmStreaming::IsInsideBox(const float p[3], const float lo[3], const float hi[3])
{
  // The test is written as a negated "within" so that a NaN coordinate, which fails both
  // comparisons, counts as outside.
  for (int i = 0; i < 3; ++i)
    if (!(p[i] >= lo[i] && p[i] <= hi[i])) return false;
  return true;
}

// Now() counts microseconds, so the difference is divided by 1000 to get milliseconds. A creation
// time of 1000000 and an init time of 4500000 give 3500 ms, which is over the 3000 ms limit and is
// reported as an anomaly.
void _KmStreaming::DebugEvalCtorToInitTime(const char* prefix)
{
  // The time is stored as well as printed, so a second call would overwrite the first result.
  mInitTime = Now();
  EvalCreationTime(prefix, double(mInitTime - std::max<int64_t>(mCreationTime, 0)) / 1000.0, 3000.0,
                   "km_streaming object initialized ", "it was created");
}

void _KmStreaming::DebugEvalCtorToFrameTime(const char* prefix)
{
  mFirstFrameTime = Now();
  // A negative creation time is taken as 0, so the time shown is then measured from the clock's
  // zero point. The limit here is 5000 ms, against 3000 ms for the init step.
  EvalCreationTime(prefix, double(mFirstFrameTime - std::max<int64_t>(mCreationTime, 0)) / 1000.0, 5000.0,
                   "first frame started ", "km_streaming was created");
}

// Must run while the client's context still holds its gid, record and history, because everything
// printed is read from that slot. An index outside the client table prints nothing.
void _KmStreaming::DebugPrintClientInfoOnDisconnect(uint32_t ctxIdx)
{
  if (ctxIdx >= kMaxClients) return;
  const ClientCtx& c = mClients[ctxIdx];
  gLog << "Camera infos received: " << c.cameraInfos << "\n";
  gLog << "SenderMsgIdxConsistencyTest:\n";
  KE_LOG_INFO("SenderMsgIdxConsistencyTest:");
  {
    // The lock covers the lookup, the reading of the slot and the dump, so the slot index stays
    // valid between them. It is released before the longer flow-control and traffic printouts.
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // The consistency test looks senders up by signed 64-bit id, hence the cast of the gid.
    const int32_t slot = mMsgIdxTest.FindSender(int64_t(c.gid));
    if (slot < 0) {
      gLog << "Client " << c.gid << " message rec in the SenderMsgIdxConsistencyTest not found!\n";
      KE_LOG_INFO("Client {} message rec in the SenderMsgIdxConsistencyTest not found!", c.gid);
    } else {
      const SenderMsgIdxConsistencyTest::Slot& s = mMsgIdxTest.slots[slot];
      gLog << "Client " << c.gid << " message with sent-index " << s.lastIdx
           << " was acked as received message on server with index " << s.lastAck << "\n";
    }
    mMsgIdxTest.DebugDumpInfo(true);
  }
  gLog << "Flow control summary:\n";
  KE_LOG_INFO("Flow control summary:");
  DebugPrintClientsFlowControlSummary(ctxIdx);
  gLog << "Sent data stats:\n";
  KE_LOG_INFO("Sent data stats:");
  DebugPrintDataStats(ctxIdx, false, 0);
  gLog << "Received data stats:\n";
  KE_LOG_INFO("Received data stats:");
  DebugPrintDataStats(ctxIdx, true, 0);
}

// Prints one client's three throttling causes (silence, lag, data volume), the resulting throttle,
// and what the peer reported about its own side. Times are held in microseconds and volumes in
// bytes, so the factor 1e-6 gives seconds and MB, and 1e-3 gives milliseconds.
void _KmStreaming::DebugPrintClientsFlowControlSummary(uint32_t ctxIdx)
{
  if (ctxIdx >= kMaxClients) return;
  const ClientCtx& c = mClients[ctxIdx];
  const FlowControl::ConnectionRecord& r = c.record;
  const double excess = double(r.silence.excess) * 1e-6;
  // Adding 0.5 before the cast rounds to the nearest percent: a fraction of 0.996 shows as 100,
  // and 0.994 as 99.
  const int32_t silencePct = int32_t(r.silence.fraction * 100.0f + 0.5f);
  const int32_t lagPct = int32_t(r.lag.fraction * 100.0f + 0.5f);
  const int32_t volPct = int32_t(r.dataVolume.fraction * 100.0f + 0.5f);
  // The strictest of the three causes decides, so 100%, 40% and 75% are shown as throttling to
  // 40%.
  const int32_t throttling = std::min({silencePct, lagPct, volPct});
  const double cap = double(r.dataVolume.credit) * 1e-6;
  const double limitMB = double(r.dataVolume.limit) * 1e-6;
  // Seconds until a negative credit is worked off at the volume limit. A credit of -500000 bytes
  // with a limit of 2000000 bytes per second gives 0.5 / 2 = 0.25 s. Positive credit means no
  // wait, and a limit of zero or less is caught before the division.
  const double wait = r.dataVolume.credit > 0 || limitMB <= 0.0 ? 0.0 : -cap / limitMB;
  const double peerLagMs = double(r.peer.lag) * 1e-3;
  // The peer's fractions are truncated, not rounded like the three above: 0.999 shows as 99.
  const int32_t peerLagPct = int32_t(r.peer.lagFraction * 100.0f);
  const int32_t peerFreqPct = int32_t(r.peer.frequencyFraction * 100.0f);
  using FC = FlowControl;
  gLog.SetAttr(KM_ATTR_WHITE) << "  #" << ctxIdx << "/GID=" << c.gid;
  // Unlike the lag colour, this one stays yellow at 100% as long as some excess silence remains.
  gLog.SetAttr(silencePct < 10 ? KM_ATTR_RED : silencePct < 100 || excess > 0.0 ? KM_ATTR_YELLOW : KM_ATTR_GREY)
      << " silent for ~ " << FixedText(excess, 2).c_str() << "s->" << FC::GetConnectionStateName(r.silence.state, false)
      << " (" << silencePct << "%)";
  gLog.SetAttr(KM_ATTR_GREY) << ", ";
  gLog.SetAttr(ByPercent(lagPct)) << " lag dev=" << FC::GetConnectionStateName(r.lag.state, true) << " (" << lagPct
                                  << "%)";
  gLog.SetAttr(KM_ATTR_GREY) << ",";
  gLog.SetAttr(wait > 0.4 ? KM_ATTR_RED : volPct < 100 ? KM_ATTR_YELLOW : KM_ATTR_WHITE)
      << " data vol=" << FC::GetConnectionStateName(r.dataVolume.state, true) << " (cap=" << FixedText(cap, 3).c_str()
      << "MB->" << FixedText(wait, 3).c_str() << "s@" << volPct << "%)";
  gLog.SetAttr(ByPercent(throttling)) << "-> throttling to " << throttling << "%\n";
  gLog.SetAttr(KM_ATTR_GREY) << "    sender side: recvLagDev=" << FixedText(peerLagMs, 0).c_str();
  gLog.SetAttr(peerLagPct < 10 ? KM_ATTR_RED : KM_ATTR_GREY) << "ms->" << peerLagPct;
  gLog.SetAttr(r.peer.lagState == FC::STALLING ? KM_ATTR_RED : KM_ATTR_GREY)
      << "%->" << FC::GetConnectionStateName(r.peer.lagState, false);
  gLog.SetAttr(peerFreqPct < 10 ? KM_ATTR_RED : KM_ATTR_GREY)
      << " msgFreq=" << peerFreqPct << "%->" << FC::GetConnectionStateName(r.peer.frequencyState, false) << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
  KE_LOG_DEBUG(" #{}/GID={} silent for ~ {}s->{} ({}%), lag dev={}({}%), data vol={} ({}%,MB/s={},wait={}s)-> final={}% "
               "(snd-side: recvLagDev={}={}%={} msgFreq={}%={})",
               ctxIdx, c.gid, FixedText(excess, 2), FC::GetConnectionStateName(r.silence.state, false), silencePct,
               FC::GetConnectionStateName(r.lag.state, true), lagPct, FC::GetConnectionStateName(r.dataVolume.state, true),
               volPct, FixedText(limitMB, 1), FixedText(wait, 2), throttling, FixedText(peerLagMs, 0), peerLagPct,
               FC::GetConnectionStateName(r.peer.lagState, false), peerFreqPct,
               FC::GetConnectionStateName(r.peer.frequencyState, false));
}

// Periodic form for the live clients, paced by the verbosity; zero or a negative verbosity turns
// it off.
void _KmStreaming::DebugPrintClientsFlowControlSummary()
{
  const int32_t v = mFlowVerbosity;
  if (v <= 0) return;
  const FlowSummary& s = mFlowSummary;
  // Stalling clients take precedence over jamming ones, and the worse the state, the shorter the
  // base interval in milliseconds.
  const int64_t base = s.stalling ? 12000 : s.jamming ? 36000 : 72000;
  // The interval shrinks with the square of the verbosity: with stalling clients, level 1 prints
  // every 12 s at most and level 2 every 3 s. The product is taken in 64 bits, and a very high
  // level makes the integer division give 0, which removes the pacing.
  const int64_t interval = base / (int64_t(v) * v);
  const int64_t ms = Now() / 1000;
  // INT64_MIN stands for "never printed" and has to be tested first, since subtracting it from the
  // current time would overflow.
  if (mLastSummaryMs != INT64_MIN && ms - mLastSummaryMs < interval) return;
  mLastSummaryMs = ms;
  gLog.SetAttr(KM_ATTR_YELLOW) << "It seems that " << s.jamming << " clients' connections are jamming and "
                               << s.stalling << " clients seem to be stalling\n";
  gLog.SetAttr(KM_ATTR_GREY);
  if (s.stalling) {
    gLog << "Unresponsive clients (throttling to %):\n";
    KE_LOG_INFO("Unresponsive clients ('final' means throttling to final % of max speed):");
  }
  for (uint32_t i = 0; i < kMaxClients; ++i)
    if (mClients[i].IsLive()) DebugPrintClientsFlowControlSummary(i);
}

// Prints four views of one direction: per second, per frame, per message type and per message.
// Coloured parts are streamed to gLog one by one while the same parts are gathered in line, which
// then goes out as a single log entry.
void _KmStreaming::DebugPrintDataStats(uint32_t ctxIdx, bool received, uint64_t typeThreshold)
{
  if (ctxIdx >= kMaxClients) return;
  const DataHistory& h = mClients[ctxIdx].record.history;
  const TrafficMeter& perSecond = received ? h.mReceivedPerSecond : h.mSentPerSecond;
  const TrafficMeter& perFrame = received ? h.mReceivedByGroup : h.mSentByGroup;
  const TrafficMeter& byType = received ? h.mReceivedByType : h.mSentByType;
  const TrafficMeter& perMessage = received ? h.mLastReceived : h.mLastSent;
  const TrafficTotals& totals = received ? h.mReceivedTotals : h.mSentTotals;
  const char* side = received ? "recv" : "sent";
  // Without a renderer the flow control's own frame index stands in.
  const int64_t frame = mRenderer ? int64_t(mRenderer->frameInfo.rendFrameIdx) : flowControl.mRenderingFrameIdx;
  const int64_t t = perSecond.LastKey();
  std::string line = "Frm=" + std::to_string(frame) + " ctx=" + std::to_string(ctxIdx) +
                     " t[s]=" + FixedText(double(t) * 1e-6, 2) + " " + side + "-per-s[kB/msgs]: ";
  gLog << line.c_str();
  // At most 30 entries are printed, and no more than the meter has buckets.
  const size_t seconds = std::min<size_t>(perSecond.Buckets().size(), 30);
  for (size_t k = 0; k < seconds && t >= 0; ++k) {
    // Keys of this meter are microseconds, so stepping back by 1000000 moves one second into the
    // past; the newest second is printed first.
    const TrafficBucket b = perSecond.GetByBucket(t - int64_t(k) * 1000000);
    // Units differ between the views: kB here is 1000 bytes, while the per-frame and per-message
    // views divide by 1024.
    const double kB = double(b.sum) * 0.001;
    const std::string part = FixedText(kB, 2) + "/" + GroupedNumber(int64_t(b.count)) + " ";
    gLog.SetAttr(kB > 1000.0 ? KM_ATTR_WHITE : KM_ATTR_GREY) << part.c_str();
    line += part;
  }
  const std::string total = " (total[kB]=" + GroupedNumber(int64_t(totals.sum / 1000)) +
                            " in msgs=" + GroupedNumber(int64_t(totals.count)) + ")";
  gLog.SetAttr(KM_ATTR_YELLOW) << total.c_str() << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
  KE_LOG_INFO("{}{}", line, total);

  line = std::string(" ") + side + "-per-frame[KB]: ";
  gLog << line.c_str();
  const int64_t g = perFrame.LastKey();
  const size_t frames = std::min<size_t>(perFrame.Buckets().size(), 30);
  for (size_t k = 0; k < frames && g >= 0; ++k) {
    // This meter is keyed by frame group, so a step back is 1. A negative last key skips the loop.
    const TrafficBucket b = perFrame.GetByBucket(g - int64_t(k));
    const double KB = double(b.sum) / 1024.0;
    const std::string part = FixedText(KB, 1) + "/" + std::to_string(b.count) + " ";
    gLog.SetAttr(KB >= 1.0 ? KM_ATTR_WHITE : KM_ATTR_GREY) << part.c_str();
    line += part;
  }
  gLog.SetAttr(KM_ATTR_GREY) << "\n";
  KE_LOG_INFO("{}", line);

  line = std::string(" ") + side + "-per-type[MB]: ";
  gLog << line.c_str();
  const std::vector<TrafficBucket>& types = byType.Buckets();
  // The bucket index is the message type itself, which is why it can be passed to the name lookup.
  for (size_t type = 0; type < types.size(); ++type) {
    const double MB = double(types[type].sum) * 1e-6;
    // The threshold is in bytes and the comparison is strict, so a threshold of 0 still hides
    // types without any traffic.
    if (!(MB > double(typeThreshold) * 1e-6)) continue;
    const std::string part = std::string(GetMsgTypeName(int32_t(type))) + ":" + FixedText(MB, 1) + "/" +
                             std::to_string(types[type].count) + " ";
    gLog.SetAttr(MB > 1.0 ? KM_ATTR_WHITE : KM_ATTR_GREY) << part.c_str();
    line += part;
  }
  gLog.SetAttr(KM_ATTR_GREY) << "\n";
  KE_LOG_INFO("{}", line);

  line = std::string(" ") + side + "-messages[KB]: ";
  const std::vector<TrafficBucket>& ring = perMessage.Buckets();
  const int32_t cur = perMessage.CurrentBucket();
  for (size_t k = 0; k < ring.size() && cur >= 0; ++k) {
    // Walks the ring backwards from the current slot. Adding the size first keeps the unsigned
    // subtraction from wrapping: with 8 slots and current slot 2, k = 3 gives (2 + 8 - 3) % 8 = 7.
    const size_t slot = (size_t(cur) + ring.size() - k) % ring.size();
    // A slot with no messages is skipped, so a partly filled ring prints just what it holds.
    if (ring[slot].count == 0) continue;
    line += FixedText(double(ring[slot].sum) / 1024.0, 2) + " ";
  }
  gLog << line.c_str() << "\n";
  KE_LOG_INFO("{}", line);
}

void _KmStreaming::DebugPrintAllDataStats(bool received, uint64_t typeThreshold)
{
  for (uint32_t i = 0; i < kMaxClients; ++i)
    if (mClients[i].IsLive()) DebugPrintDataStats(i, received, typeThreshold);
}

// The key texts are the identity of the published values, including the colon at the end of
// "RECV/msgs:", so changing one starts a different value. The last two values come from the
// object's own counters, not from s.
void _KmStreaming::DebugPublishStats(const DataStats& s)
{
  // Values are narrowed to float, which holds whole numbers exactly only up to 16777216; large
  // byte totals are therefore published rounded.
  auto set = [](const char* key, double v) { ke::KELog::SetValue(key, float(v)); };
  // With no calls yet the average is 0.0, which avoids a division by zero.
  auto avg = [](int64_t total, int64_t calls) { return calls ? double(total) / double(calls) : 0.0; };
  set("kmStreaming/MSG SORT/calls", double(s.sortCalls));
  set("kmStreaming/MSG SORT/last msgs", double(s.sortLastMsgs));
  set("kmStreaming/MSG SORT/last ops", double(s.sortLastOps));
  set("kmStreaming/MSG SORT/msgs max", double(s.sortMaxMsgs));
  set("kmStreaming/MSG SORT/ops max", double(s.sortMaxOps));
  set("kmStreaming/MSG SORT/ops total", double(s.sortTotalOps));
  set("kmStreaming/MSG SORT/ops average", avg(s.sortTotalOps, s.sortCalls));
  set("kmStreaming/RAST SORT/calls", double(s.raSortCalls));
  set("kmStreaming/RAST SORT/last RASTs", double(s.raSortLastCount));
  set("kmStreaming/RAST SORT/last ops", double(s.raSortLastOps));
  set("kmStreaming/RAST SORT/RASTs max", double(s.raSortMaxCount));
  set("kmStreaming/RAST SORT/ops max", double(s.raSortMaxOps));
  set("kmStreaming/RAST SORT/ops total", double(s.raSortTotalOps));
  set("kmStreaming/RAST SORT/ops average", avg(s.raSortTotalOps, s.raSortCalls));
  set("kmStreaming/SENT/msgs", double(s.sentMsgs));
  set("kmStreaming/SENT/cam infos", double(s.sentCameraInfos));
  set("kmStreaming/SENT/plain data[B]", double(s.sentPlainBytes));
  set("kmStreaming/SENT/compr data[B]", double(s.sentComprBytes));
  set("kmStreaming/SENT/decompr data[B]", double(s.sentDecomprBytes));
  set("kmStreaming/SENT/total data[B]", double(s.sentTotalBytes));
  set("kmStreaming/RECV/msgs:", double(s.recvMsgs));
  set("kmStreaming/RECV/cam infos", double(s.recvCameraInfos));
  set("kmStreaming/RECV/plain data[B]", double(s.recvPlainBytes));
  set("kmStreaming/RECV/compr data[B]", double(s.recvComprBytes));
  set("kmStreaming/RECV/decompr data[B]", double(s.recvDecomprBytes));
  set("kmStreaming/RECV/total data[B]", double(s.recvTotalBytes));
  set("kmStreaming/RECV/netw_thr_recv_msg_c", double(mReceivedMessages));
  set("kmStreaming/RECV/netw_thr_server_sig_c", double(mServerSignals));
}

// Text form of the same block. With endLines false no line break is written at all, so the caller
// has to end the line.
void _KmStreaming::DebugPrintStats(const DataStats& s, bool endLines)
{
  auto n = [](int64_t v) { return GroupedNumber(v); };
  // Integer division drops the fraction, so 7 operations in 2 calls print as 3, where the
  // published value is 3.5. No calls print as N/A.
  auto avg = [&](int64_t total, int64_t calls) {
    return calls ? GroupedNumber(total / calls) : std::string("N/A");
  };
  const char* end1 = endLines ? "\n" : "  ";
  const char* end2 = endLines ? "\n" : "";
  // The joined text is a temporary that lives until the end of the full statement, so the pointer
  // from c_str() must be consumed within it.
  gLog << ("MSG SORT: calls:" + n(s.sortCalls) + "  last msgs:" + n(s.sortLastMsgs) + "  last ops:" + n(s.sortLastOps) +
           "  msgs max:" + n(s.sortMaxMsgs))
              .c_str();
  gLog.SetAttr(KM_ATTR_CYAN) << ("  ops max:" + n(s.sortMaxOps)).c_str();
  gLog.SetAttr(KM_ATTR_GREY) << ("  ops total:" + n(s.sortTotalOps) + "  ops average:" + avg(s.sortTotalOps, s.sortCalls))
                                    .c_str()
                             << end1;
  gLog << ("RAST SORT: calls:" + n(s.raSortCalls) + "  last RASTs:" + n(s.raSortLastCount) +
           "  last ops:" + n(s.raSortLastOps) + "  RASTs max:" + n(s.raSortMaxCount) + "  ops max:" + n(s.raSortMaxOps) +
           "  ops total:" + n(s.raSortTotalOps) + "  ops average:" + avg(s.raSortTotalOps, s.raSortCalls))
              .c_str()
       << end2;
  gLog << ("SENT: msgs:" + n(s.sentMsgs) + "  cam infos:" + n(s.sentCameraInfos) + "  plain data[B]:" +
           n(s.sentPlainBytes) + "  compr data[B]:" + n(s.sentComprBytes) + "  decompr data[B]:" +
           n(s.sentDecomprBytes) + "  total data[B]:" + n(s.sentTotalBytes))
              .c_str()
       << end1;
  gLog << ("RECV: msgs:" + n(s.recvMsgs)).c_str();
  gLog.SetAttr(KM_ATTR_GREEN) << ("  cam infos:" + n(s.recvCameraInfos)).c_str();
  gLog.SetAttr(KM_ATTR_GREY) << ("  plain data[B]:" + n(s.recvPlainBytes) + "  compr data[B]:" + n(s.recvComprBytes) +
                                 "  decompr data[B]:" + n(s.recvDecomprBytes) + "  total data[B]:" + n(s.recvTotalBytes))
                                    .c_str();
  gLog.SetAttr(KM_ATTR_GREEN) << ("  netw_thr_recv_msg_c:" + n(int64_t(mReceivedMessages)) + "/" +
                                  n(int64_t(mServerSignals)))
                                     .c_str();
  gLog.SetAttr(KM_ATTR_GREY) << end2;
}

} // namespace kmstreaming
