// The participant messages: camera records both ways, the clients'
// interaction events and command state, the player bubble. Readers run on the
// frame thread under the object's lock with frames the arrival checks passed;
// every record from a peer is size-checked before it is read.
#include "kmStreaming.h"
#include "kmStreamingReports.h"
#include "kmStreamingText.h"

#include "Core/Log/Log.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpServer.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendScan.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kmstreaming {

using namespace report;

namespace {

// The readers and the sender copy this record as one block of kCameraInfoBytes, so a field added
// without changing that constant would shift or overrun the copy. The assertion stops the build
// instead.
static_assert(sizeof(_KmStreaming::_CameraInfo) == _KmStreaming::kCameraInfoBytes);

// The scale is applied before rounding to two decimals, which lets a log line show the same vector
// in another unit: with scale 1/8192, a component of 16384 prints as 2.00.
std::string Triple(const float v[3], float scale = 1.0f)
{
  return "(" + FixedText(v[0] * scale, 2) + "," + FixedText(v[1] * scale, 2) + "," + FixedText(v[2] * scale, 2) + ")";
}

// Both ends are inclusive. A NaN fails both comparisons and so counts as out of range, which the
// callers rely on to repair or report it.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

// This table and the code table below run in parallel, indexed by supersampling mode: mode 2 is
// factor 2.0 and code "2x2". Mode 0 is factor 1 with code 0, which doubles as the answer for
// anything unknown, so both lookups start at 1. Keep the order and length of the two equal.
const float kSuperSampling[5] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f};
const uint32_t kSuperSamplingCodes[5] = {0, KERendVolume::ScaleCode("1.5"), KERendVolume::ScaleCode("2x2"),
                                         KERendVolume::ScaleCode("3x3"), KERendVolume::ScaleCode("4x4")};

} // namespace

// With no handler installed the answer is -1 and the result buffer is left as the caller filled
// it.
int32_t DispatchClientInteractEvent(const DemoInteractHandler& handler, int64_t clientId,
                                    const ClientInteractEvent& event, int32_t flag, uint8_t result[16])
{
  return handler ? handler(clientId, event, flag, result) : -1;
}

// Limits a report by time. The first call on a slot passes because its count is still zero; later
// ones pass once the interval, in microseconds, has run since the last that passed. With interval
// 2000000 and a pass at 10000000, a call at 11999999 is refused and one at 12000000 passes. A
// refused call changes nothing, so a steady stream of them cannot push the next report back.
bool _KmStreaming::ReportDue(uint32_t slot, int64_t now, int64_t interval)
{
  if (slot >= 40) return false;
  if (mReportCounts[slot] != 0 && now - mReportTimes[slot] < interval) return false;
  mReportTimes[slot] = now;
  ++mReportCounts[slot];
  return true;
}

// Limits a report by count: with n = 100 the 1st, 101st and 201st calls pass, and n = 0 acts as 1.
// It shares the counters with ReportDue but does not set the time, so a slot should be used with
// one of the two methods, not both.
bool _KmStreaming::EveryNth(uint32_t slot, uint64_t n)
{
  if (slot >= 40) return false;
  return mReportCounts[slot]++ % (n ? n : 1) == 0;
}

// The header is copied out, so the frame needs no particular alignment. The data pointer still
// points into the frame and lives no longer than it does. No length is checked here: the caller
// must already hold a whole header.
_KmStreaming::FrameRef _KmStreaming::FrameRef::Of(const uint8_t* frame)
{
  FrameRef f;
  std::memcpy(&f.header, frame, sizeof(MsgHeader));
  f.data = frame + sizeof(MsgHeader);
  return f;
}

// A message counts as compressed when its hint is nonzero and differs from data_size. With
// data_size 300 and hint 1000, the compressed sum grows by 300, the decompressed sum by 1000 and
// the total by 1000, so the total measures unpacked bytes. The figures come from the header alone,
// so messages refused later are counted too.
void _KmStreaming::AccumulateRecvStats(const MsgHeader& h)
{
  ++mDataStats.recvMsgs;
  if (h.uncompr_data_size_hint != 0 && h.uncompr_data_size_hint != h.data_size) {
    mDataStats.recvComprBytes += h.data_size;
    mDataStats.recvDecomprBytes += h.uncompr_data_size_hint;
    mDataStats.recvTotalBytes += h.uncompr_data_size_hint;
  } else {
    mDataStats.recvPlainBytes += h.data_size;
    mDataStats.recvTotalBytes += h.data_size;
  }
}

// Gives the plain bytes of a message that may arrive in either form. A plain one is returned in
// place, inside the frame; a compressed one is unpacked into the shared msgDecomprBuff, so the
// pointer holds until that buffer is next used. Null means the message is to be dropped, and size
// is then left unset.
const uint8_t* _KmStreaming::MessageBody(const uint8_t* frame, int32_t comprType, const char* zeroHintWarning,
                                         uint64_t& size)
{
  const FrameRef f = FrameRef::Of(frame);
  if (f.header.msg_type != comprType) {
    size = f.header.data_size;
    return f.data;
  }
  if (f.header.uncompr_data_size_hint == 0) {
    if (zeroHintWarning) gLog << zeroHintWarning;
    return nullptr;
  }
  // The hint sizes the buffer: it is bounded by the type before anything grows.
  if (!CheckDecompressionHint(comprType, f.data, f.header.data_size, f.header.uncompr_data_size_hint)) return nullptr;
  if (DecompressMessageData(f.data, f.header.data_size, f.header.uncompr_data_size_hint, msgDecomprBuff) != 0)
    return nullptr;
  size = f.header.uncompr_data_size_hint;
  return reinterpret_cast<const uint8_t*>(msgDecomprBuff.data);
}

// ---- camera

uint32_t _KmStreaming::SuperSamplingModeOfCode(uint32_t scaleCode)
{
  for (uint32_t m = 1; m < 5; ++m)
    if (kSuperSamplingCodes[m] == scaleCode) return m;
  return 0;
}

// The comparison is exact, which works because 1.5, 2, 3 and 4 are exact floats and SendCameraInfo
// takes its factor from the same table. A factor in between, such as 2.5, gives code 0, the same
// as factor 1.
uint32_t _KmStreaming::ScaleCodeOfFactor(float factor)
{
  for (uint32_t m = 1; m < 5; ++m)
    if (kSuperSampling[m] == factor) return kSuperSamplingCodes[m];
  return 0;
}

// A NaN is kept apart from a value out of range because the reader drops a record with one, while
// it repairs a record that is merely out of range. The ss factors are not looked at here; the
// range check catches a NaN there, since its comparisons fail.
bool _KmStreaming::_CameraInfo::HasNaN() const
{
  auto any = [](const float* v, int n) {
    for (int i = 0; i < n; ++i)
      if (std::isnan(v[i])) return true;
    return false;
  };
  return any(posf, 3) || any(rotf, 3) || any(mtx, 16) || any(fov, 2) || any(z_n_f, 2) || std::isnan(detail);
}

// Tests the record in groups and, with fix set, replaces a bad group as a whole while leaving the
// good ones alone. The result describes the values as they were found, so a repaired record still
// returns false. Without checkView the field of view, depth range, detail, view size and
// supersampling are neither tested nor repaired.
bool _KmStreaming::_CameraInfo::CheckAndFixBadValues(float positionScale, bool checkView, bool log, bool fix)
{
  _KmStreaming& s = Instance();
  const int64_t now = s.Now();
  // One metre is 8192 units here, as the log text below also assumes, so the scale of 5000 passed
  // by the callers bounds each axis to 40960000 units, or 5000 m either way.
  const float lim = positionScale * 8192.0f;
  const float lo[3] = {-lim, -lim, -lim}, hi[3] = {lim, lim, lim};
  const bool posOk = IsInsideBox(posf, lo, hi);
  const float rl[3] = {-62831.855f, -62831.855f, -62831.855f}, rh[3] = {62831.855f, 62831.855f, 62831.855f};
  const bool rotOk = IsInsideBox(rotf, rl, rh);
  // Elements 12 to 14 are the matrix's translation and obey the same box as posf.
  bool mtxOk = IsInsideBox(mtx + 12, lo, hi);
  // The first three rows must have a length near 1, which refuses scaled or collapsed axes: (0.6,
  // 0.8, 0) has length 1 and passes, (2, 0, 0) fails. The angles between the rows are not tested.
  for (int r = 0; r < 3; ++r) {
    const float* row = mtx + 4 * r;
    const float len = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    mtxOk = mtxOk && InRange(len, 0.95f, 1.05f);
  }
  bool ok = posOk && rotOk && mtxOk;
  // ReportDue comes last in the condition because a call that passes uses up the slot; asked
  // earlier, it would spend the interval on a record with nothing to report.
  if (log && !ok && s.ReportDue(kCamRangeLog, now, 2000000)) {
    const std::string a = fmt::format("_KmStreaming::_CameraInfo::CheckAndFixBadValues: {}{}{}", posOk ? "" : "Pos error ",
                                      rotOk ? "" : "Rot error ", mtxOk ? "" : "Mtx error ");
    const std::string b = fmt::format("posf={} posf[m]={} rotf={} mtx={}", Triple(posf), Triple(posf, 1.0f / 8192.0f),
                                      Triple(rotf), MatrixToText(mtx, false, 2, 1.0f, ""));
    KE_LOG_WARN("{}", a);
    KE_LOG_WARN("{}", b);
    gLog << a.c_str() << "\n" << b.c_str() << "\n";
  }
  if (fix) {
    if (!posOk) std::memset(posf, 0, sizeof(posf));
    if (!rotOk) std::memset(rotf, 0, sizeof(rotf));
    // A single bad row or translation resets the whole matrix to identity, so the position held in
    // the matrix goes with it even when posf is kept.
    if (!mtxOk) {
      static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      std::memcpy(mtx, kIdentity, sizeof(mtx));
    }
  }
  if (!checkView) return ok;
  // The field of view is in radians, and the limits are 9 and 179 degrees.
  const bool fovOk = InRange(fov[0], 0.15707964f, 3.1241393f) && InRange(fov[1], 0.15707964f, 3.1241393f);
  // The planes may lie between 0.001 m and 100000 m, and the far one may equal the near one but
  // not be less.
  const bool zOk = InRange(z_n_f[0], 8.192f, 8.192e8f) && InRange(z_n_f[1], 8.192f, 8.192e8f) && z_n_f[1] >= z_n_f[0];
  const bool detailOk = InRange(detail, 5.0f, 10000.0f);
  const bool viewOk = view[0] >= 1 && view[0] <= 16384 && view[1] >= 1 && view[1] <= 16384;
  const bool ssOk = InRange(ss[0], 0.25f, 4.0f) && InRange(ss[1], 0.25f, 4.0f);
  const bool viewGroupsOk = fovOk && zOk && detailOk && viewOk && ssOk;
  if (log && !viewGroupsOk && s.ReportDue(kCamViewLog, now, 2000000)) {
    const std::string a =
        fmt::format("_KmStreaming::_CameraInfo::CheckAndFixBadValues: {}{}{}{}{}", fovOk ? "" : "FOV error ",
                    zOk ? "" : "ZRange error ", detailOk ? "" : "Detail error ", viewOk ? "" : "View Res error ",
                    ssOk ? "" : "Super sample error ");
    const std::string b = fmt::format("fov[dg]=({},{}) detail={} z_n_f=({},{}) z_n_f[m]=({},{}) view=({},{}) ss=({},{})",
                                      FixedText(fov[0] * 57.29578, 2), FixedText(fov[1] * 57.29578, 2),
                                      FixedText(detail, 2), FixedText(z_n_f[0], 2), FixedText(z_n_f[1], 2),
                                      FixedText(z_n_f[0] / 8192.0, 2), FixedText(z_n_f[1] / 8192.0, 2), view[0], view[1],
                                      FixedText(ss[0], 2), FixedText(ss[1], 2));
    KE_LOG_WARN("{}", a);
    KE_LOG_WARN("{}", b);
    gLog << a.c_str() << "\n" << b.c_str() << "\n";
  }
  if (fix) {
    // The replacements are 60 by 45 degrees, then a depth range of 0.01 m to 1000 m. The nonzero
    // view size matters to the reader, which divides one side by the other.
    if (!fovOk) fov[0] = 1.0471976f, fov[1] = 0.7853982f;
    if (!zOk) z_n_f[0] = 81.92f, z_n_f[1] = 8192000.0f;
    if (!detailOk) detail = 400.0f;
    if (!viewOk) view[0] = 640, view[1] = 400;
    if (!ssOk) ss[0] = ss[1] = 1.0f;
  }
  return ok && viewGroupsOk;
}

// Builds one camera record per pass and sends it where it is due: a connected client sends to its
// server as index -1, otherwise the record goes to each live client whose own pace allows it. Zero
// also covers the case that nothing was due. A message that cannot be assembled gives -1 and ends
// the pass, so the clients after it get nothing this time.
int32_t _KmStreaming::SendCameraInfo(const CameraSource& cam)
{
  const bool client = mClientStream && mClientStream->GetState() == ke::network::ClientConnectionState::Connected;
  // A client without a viewport leaves before the pass time is noted, so the first pass after it
  // measures a gap that spans the skipped ones.
  if (client && (cam.view[0] < 1 || cam.view[1] < 1)) return 0;
  const int64_t now = Now();
  // The records go out once a frame. The next pass may come as late as the slowest of the
  // recent ones: frames are not evenly paced, so the last gap alone is no measure of it.
  if (mCameraPassTime != INT64_MIN) {
    // The gaps form a ring in which the newest overwrites the oldest, so one slow frame raises the
    // maximum until it has been pushed out. A clock that steps back gives 0, not a negative gap.
    mCameraPassGaps[mCameraPassGapAt] = std::max<int64_t>(0, now - mCameraPassTime);
    mCameraPassGapAt = (mCameraPassGapAt + 1) % uint32_t(std::size(mCameraPassGaps));
  }
  mCameraPassTime = now;
  const int64_t passGap = *std::max_element(std::begin(mCameraPassGaps), std::end(mCameraPassGaps));
  _CameraInfo rec;
  std::memcpy(rec.posf, cam.pos, sizeof(rec.posf));
  std::memcpy(rec.rotf, cam.rot, sizeof(rec.rotf));
  std::memcpy(rec.mtx, cam.mtx, sizeof(rec.mtx));
  rec.fov[0] = cam.fovDegrees[0] * 0.017453292f;
  rec.fov[1] = cam.fovDegrees[1] * 0.017453292f;
  rec.view[0] = cam.view[0];
  rec.view[1] = cam.view[1];
  // A mode outside the table is sent as factor 1.
  rec.ss[0] = rec.ss[1] = cam.superSampling < 5 ? kSuperSampling[cam.superSampling] : 1.0f;
  rec.z_n_f[0] = cam.zRange[0];
  rec.z_n_f[1] = cam.zRange[1];
  rec.sendTime = uint64_t(now);
  // The receiver stamps its own arrival time over this in the copies it keeps.
  rec.receiveStamp = -1;
  rec.detail = cam.detail;
  // The check repairs the record in place as it runs, so what follows sends corrected values
  // whether or not the warning is due.
  if (!rec.CheckAndFixBadValues(5000.0f, true, true, true) && ReportDue(kCamSendBad, now, 2000000)) {
    gLog << "Warning: _KmStreaming::SendCameraInfo: some values loaded into _CameraInfo were bad\n";
    KE_LOG_WARN("_KmStreaming::SendCameraInfo: some values loaded into _CameraInfo were bad");
  }
  MsgHeader h;
  h.msg_type = CAMERA_INFO;
  h.data_size = h.uncompr_data_size_hint = kCameraInfoBytes;
  auto due = [&](const FlowControl::ConnectionRecord& r, int64_t last) {
    // INT64_MIN marks a connection that has had no record yet. It is tested before the
    // subtraction, which would overflow with it, and such a connection is served at once if its
    // state permits sending.
    if (last == INT64_MIN) return r.senderState >= FlowControl::FLOWING && r.senderState <= FlowControl::STALLING;
    // The first two values are the shortest and longest spacing of records; the third is the
    // silence after which the peer reports jamming. With a threshold of 50 ms, 33 ms since the
    // last record and passes 33 ms apart, waiting would make 66 ms, so the record goes now. At 16
    // ms and 16 ms the sum is 32 ms and the spacing below decides.
    const int64_t since = now - last, shortUs = r.params.values1[0], longUs = r.params.values1[1];
    // Paced to the frame, a slowed record (40 ms) waits for the frame after, 66 ms at 30
    // frames a second: past the peer's silence jam threshold (50 ms), so the peer reports
    // jamming, which slows the records again, on a connection that carries all it is given.
    // A record that could not wait for the next pass, as late as the recent passes came,
    // without that silence goes now.
    if (r.senderState >= FlowControl::FLOWING && r.senderState <= FlowControl::STALLING &&
        since + passGap > r.params.values1[2])
      return true;
    switch (r.senderState) {
    case FlowControl::FLOWING: return since > shortUs;
    case FlowControl::JAMMING: {
      // Under jamming the spacing slides from short to long with the fraction: 20 ms and 40 ms at
      // fraction 0.5 give 30 ms.
      const float f = r.senderFraction;
      return since > int64_t((1.0f - f) * float(shortUs) + f * float(longUs));
    }
    case FlowControl::STALLING: return since > longUs;
    default: return false;
    }
  };
  // The header is finished anew for every recipient, since the time, the message index and what
  // PackFor takes from the connection record can differ. Assembly writes into one shared buffer,
  // so each message must be handed to SendMsg before the next is built.
  auto send = [&](int32_t clientIdx, const FlowControl::ConnectionRecord& r) {
    h.sender_time_us = Now();
    h.sender_msg_idx = int64_t(mMsgCounter);
    PackFor(h, r);
    const int64_t size = AssembleMessage(h, &rec, msg_assembly_buff);
    if (size < 0) return false;
    ++mDataStats.sentCameraInfos;
    SendMsg(flowControl.mRenderingFrameIdx, clientIdx, Now(), CAMERA_INFO, msg_assembly_buff.data, uint64_t(size));
    return true;
  };
  if (client) {
    if (!due(flowControl.mOwn, mOwnCameraSent)) return 0;
    // The time is noted before the outcome is known, so a failed assembly also waits for the next
    // due time instead of being retried on the following pass.
    mOwnCameraSent = now;
    return send(-1, flowControl.mOwn) ? 0 : -1;
  }
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientCtx& c = mClients[i];
    if (!c.IsLive() || !due(c.record, mCtxMessages[i].lastCameraSent)) continue;
    mCtxMessages[i].lastCameraSent = now;
    if (!send(int32_t(i), c.record)) return -1;
  }
  return 0;
}

// Checks one camera record, then spreads it: to the followed view, to the sender's context and to
// a renderer camera block. The renderer gets repaired numbers while the stored copies keep what
// was sent. Sender -2 stands for the server itself and has no client context.
void _KmStreaming::UseCameraInfoMessage(int64_t timeValue, int64_t senderId, const uint8_t* frame)
{
  const FrameRef f = FrameRef::Of(frame);
  AccumulateRecvStats(f.header);
  ++mDataStats.recvCameraInfos;
  ++mCameraRecords;
  const int64_t now = Now();
  if (f.header.data_size < kCameraInfoBytes) {
    gLog << "Error: _KmStreaming::UseCameraInfoMessage: Camera info message too small: message size is "
         << f.header.data_size << "B vs _CameraInfo size of " << kCameraInfoBytes << "B!\n";
    // A short record is not read past its data.
    return;
  }
  // A mismatch of sizes is reported but does not stop the record: the size check above already
  // ensures that the leading kCameraInfoBytes can be read.
  if (f.header.data_size != f.header.uncompr_data_size_hint && EveryNth(kCamSizeDiscrepancy, 20))
    gLog << "Error: _KmStreaming::UseCameraInfoMessage: Message sizes discrepancy: data_size=" << f.header.data_size
         << "B vs uncompr_data_size_hint=" << f.header.uncompr_data_size_hint << "B vs _CameraInfo size of "
         << kCameraInfoBytes << "B!\n";
  _CameraInfo rec;
  std::memcpy(&rec, f.data, kCameraInfoBytes);
  const int32_t ctx = senderId == -2 ? -1 : mClientLists.FindConnectedClientCtx(uint64_t(senderId));
  const bool nan = rec.HasNaN();
  // Fixing is off here so that rec stays as it arrived, both for the log below and for the stored
  // copies.
  const bool inRange = nan ? false : rec.CheckAndFixBadValues(5000.0f, true, true, false);
  if ((nan || !inRange) && ReportDue(kCamAnomaly, now, 2000000)) {
    if (nan)
      gLog << "Error: _KmStreaming::UseCameraInfoMessage: Anomaly found - some number(s) in camera info record of "
              "client "
           << senderId << " @ client_ctx #" << ctx << " are not valid:\n";
    else
      gLog << "Warning: _KmStreaming::UseCameraInfoMessage: Some number(s) in camera info record of client "
           << senderId << " @ client_ctx #" << ctx << " are out of range:\n";
    const float deg[3] = {rec.fov[0] * 57.29578f, rec.fov[1] * 57.29578f, 0.0f};
    gLog << "posf=" << Triple(rec.posf).c_str() << "\nrotf=" << Triple(rec.rotf).c_str()
         << "\nmtx=" << MatrixToText(rec.mtx, false, 2, 1.0f, "").c_str() << "\nfov[dg]=("
         << FixedText(deg[0], 2).c_str() << "," << FixedText(deg[1], 2).c_str() << ")\ndetail="
         << FixedText(rec.detail, 2).c_str() << "\nz_n_f=(" << FixedText(rec.z_n_f[0], 2).c_str() << ","
         << FixedText(rec.z_n_f[1], 2).c_str() << ")\n";
  }
  // A record with a NaN leaves the view, the client's context and the last camera as they were; it
  // shows up in the receive counters alone.
  if (nan) return;
  // The renderer gets the repaired values; the copies keep the record as sent.
  _CameraInfo fixed = rec;
  // This second run works on the copy and does not log, as the first run has already had its
  // chance to.
  if (!inRange) fixed.CheckAndFixBadValues(5000.0f, true, false, true);
  if (followServerCamera && mRenderer) {
    KERendVolume::_KmRendVScene& view = mRenderer->Scene();
    std::memcpy(view.position, fixed.posf, sizeof(view.position));
    std::memcpy(view.eulerAngles, fixed.rotf, sizeof(view.eulerAngles));
    std::memcpy(view.cameraMatrix, fixed.mtx, sizeof(view.cameraMatrix));
    // The record carries radians and the scene wants degrees, hence the conversion back.
    view.fovH = fixed.fov[0] * 57.29578f;
    view.fovV = fixed.fov[1] * 57.29578f;
    mRenderer->viewportSize[0] = fixed.view[0];
    mRenderer->viewportSize[1] = fixed.view[1];
    view.scaleCode = ScaleCodeOfFactor(fixed.ss[0]);
    view.zNear = fixed.z_n_f[0];
    view.zFar = fixed.z_n_f[1];
    KERendVolume::_KEVVRenderer::SetCameraInfo(true, float(fixed.view[0]) / float(fixed.view[1]), nullptr);
  }
  if (ctx >= 0) {
    ClientCtx& c = mClients[ctx];
    CtxMessages& m = mCtxMessages[ctx];
    m.lastCamera = rec;
    m.lastCamera.receiveStamp = timeValue;
    c.lastCameraTime = timeValue;
    // Arrival lines are written for a client's first 1000 records, within the window limit below,
    // which all clients share.
    if (c.cameraInfos < 1000) {
      // At most 10 lines in any 60 s window.
      if (mReportCounts[kCamDebugWindow] == 0 || now - mReportTimes[kCamDebugWindow] >= 60000000) {
        mReportTimes[kCamDebugWindow] = now;
        mReportCounts[kCamDebugWindow] = 1;
      }
      // The count starts a window at 1 and grows with each line written, so the tenth line takes
      // it to 11 and the rest of the window is silent.
      if (mReportCounts[kCamDebugWindow] <= 10) {
        gLog << "_KmStreaming::UseCameraInfoMessage: Camera info #" << c.cameraInfos << " received from client "
             << senderId << " (ctxIdx=" << ctx << ")\n";
        KE_LOG_DEBUG("_KmStreaming::UseCameraInfoMessage: Camera info #{} received from client {} (ctxIdx={})",
                     c.cameraInfos, senderId, ctx);
        ++mReportCounts[kCamDebugWindow];
      }
    }
    ++c.cameraInfos;
    // A negative value means there is no earlier arrival to measure from. The largest gap is kept
    // across all clients, so a line appears when any of them sets a new record.
    if (m.lastCameraArrival >= 0) {
      const int64_t gap = timeValue - m.lastCameraArrival;
      if (gap > mMaxCameraGap) {
        mMaxCameraGap = gap;
        KE_LOG_INFO("New max camera info time {}, ctxIdx={}", gap, ctx);
      }
    }
    m.lastCameraArrival = timeValue;
  }
  // A follower of the server's camera uses block 0 whoever sent the record; otherwise the block
  // index is the client's context index. With neither, the slot stays -1 and no block is touched.
  int32_t slot = -1;
  if (followServerCamera)
    slot = 0;
  else if (ctx >= 0)
    slot = ctx;
  // The server's own record (sender -2) reaches every client; a client that does not
  // follow that camera has nothing to do with it, and no context is missing.
  else if (senderId != -2 && EveryNth(kCamNoCtx, 100))
    gLog << "Warning: _KmStreaming::UseCameraInfoMessage: Received camera info from client " << senderId << " ("
         << fmt::format("{:x}", uint64_t(senderId)).c_str()
         << ") but such client doesn't seem to have a ctx/camera on server (client disconnected?).\n";
  if (slot >= 0 && mRenderer) {
    KERendVolume::ClientCameraBlock& b = mRenderer->clientCameras[slot];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) b.camera(r, k) = fixed.mtx[4 * r + k];
    b.fov[0] = fixed.fov[0];
    b.fov[1] = fixed.fov[1];
    b.extent[0] = fixed.view[0];
    b.extent[1] = fixed.view[1];
    b.divisor[0] = fixed.ss[0];
    b.divisor[1] = fixed.ss[1];
    // The renderer's level-of-detail factor is 1 at the default detail of 400. The block
    // keeps no Z range and no unit scale: the scan frames every client view with its own
    // near and far planes in renderer units.
    b.lodFactor = fixed.detail / 400.0f;
    // The block is marked valid last, after all its fields are written, and by the outcome of
    // Sanitize.
    b.valid = b.Sanitize() ? 1 : 0;
  }
  // This copy is taken from any sender, including the server and clients without a context.
  mLastCamera = rec;
  mLastCamera.receiveStamp = timeValue;
}

// ---- interaction events

int32_t _KmStreaming::SendInteractionCommands()
{
  if (mClientStream && mClientStream->GetState() == ke::network::ClientConnectionState::Connected) {
    if (mInteractionBlock.eventCount > InteractionBlock::kMaxEvents)
      mInteractionBlock.eventCount = InteractionBlock::kMaxEvents;
    SendMessageTo(nullptr, 0, INTERACTION_COMMANDS, INTERACTION_COMMANDS_TWIN, &mInteractionBlock,
                  sizeof(InteractionBlock), nullptr, false);
  }
  mInteractionBlock.Clear();
  return 0;
}

// Moves a client's events into the server queue that ExecuteClientInteracionEventsMessages later
// runs and empties. The body is a 16-byte head with the event count at offset 8, followed by the
// events. An event may replace a queued one of the same stroke, join the queue, or be counted as
// lost.
void _KmStreaming::UseClientInteracionEventsMessage(int64_t senderId, const uint8_t* frame)
{
  const FrameRef f = FrameRef::Of(frame);
  AccumulateRecvStats(f.header);
  uint64_t size = 0;
  const uint8_t* body = MessageBody(
      frame, INTERACTION_COMMANDS_TWIN,
      "Warning: _KmStreaming::UseClientInteracionEventsMessage: Invalid message uncompressed size hint.\n", size);
  if (!body) return;
  // This must come before the capacity is worked out: size is unsigned, and size - 16 would wrap
  // to a huge number for a shorter body.
  if (size < 16) {
    KE_LOG_ERROR("_KmStreaming::UseClientInteracionEventsMessage: message too short ({}B)", size);
    return;
  }
  uint32_t count;
  std::memcpy(&count, body + 8, 4);
  // Never past 128 events nor past the data.
  const uint64_t fits = (size - 16) / InteractionBlock::kEventBytes;
  // The count is the peer's claim. If it says 10 and the body has room for 3 events, 3 are read.
  count = uint32_t(std::min<uint64_t>({count, InteractionBlock::kMaxEvents, fits}));
  // Each live client may fill its share of the queue and no more, so that one client's
  // flood leaves room for the others' events of this frame.
  uint32_t live = 0;
  for (const ClientCtx& c : mClients) live += c.IsLive() ? 1u : 0u;
  // With room for 128 events, three live clients get 42 each and a single one gets all 128. The
  // inner maximum avoids a division by zero, the outer one leaves at least one place however many
  // clients there are.
  const uint32_t share = std::max<uint32_t>(1, InteractionBlock::kMaxEvents / std::max<uint32_t>(live, 1));
  uint32_t held = 0;
  // Events from the client's earlier messages still in the queue count against its share, so
  // splitting a flood over several messages gains nothing.
  for (uint32_t q = 0; q < mServerEvents.eventCount && q < InteractionBlock::kMaxEvents; ++q) {
    ClientInteractEvent queued;
    std::memcpy(&queued, mServerEvents.events[q], sizeof(queued));
    held += queued.client_GID == senderId ? 1u : 0u;
  }
  uint32_t merged = 0;
  uint64_t lost = 0;
  for (uint32_t k = 0; k < count; ++k) {
    ClientInteractEvent e;
    std::memcpy(&e, body + 16 + uint64_t(k) * InteractionBlock::kEventBytes, sizeof(e));
    // The id in the event is overwritten with that of the connection it came over. The share, the
    // merging and the permission check all go by this id, so a client cannot act under another's.
    e.client_GID = senderId;
    bool found = false;
    for (int32_t q = int32_t(mServerEvents.eventCount) - 1; q >= 0; --q) {
      ClientInteractEvent queued;
      std::memcpy(&queued, mServerEvents.events[q], sizeof(queued));
      // The new event takes the place of a queued one with the same client, tool and stroke,
      // provided the queued one is a continuation. If that flag is clear, the queued event stays
      // and the new one is queued behind it. A merge takes no extra place, so it works even when
      // the share is used up.
      if (queued.client_GID == e.client_GID && queued.tool_id == e.tool_id && queued.strokeKey == e.strokeKey &&
          queued.continuation) {
        std::memcpy(mServerEvents.events[q], &e, sizeof(e));
        found = true;
      }
    }
    if (found) {
      ++merged;
      continue;
    }
    // Alone, a client's share is the whole queue: the queue's own limit speaks for it.
    if (held >= share && share < InteractionBlock::kMaxEvents) {
      if (ReportDue(kInteractShare, Now(), 2000000))
        KE_LOG_WARN("_KmStreaming::UseClientInteracionEventsMessage: client {} has its share of {} queued interaction "
                    "events; the rest of its message is discarded",
                    senderId, share);
      // This event and all after it are given up together: at k = 4 of 10, six are counted.
      lost += count - k;
      break;
    }
    if (mServerEvents.eventCount < InteractionBlock::kMaxEvents) {
      std::memcpy(mServerEvents.events[mServerEvents.eventCount++], &e, sizeof(e));
      ++held;
    } else {
      // A full queue loses this event but the loop goes on, since a later one may still merge into
      // an event already queued.
      ++lost;
      if (EveryNth(kInteractDiscard, 100))
        gLog << "Warning: _KmStreaming::ClientInteractEventMan: Too many interaction events put into the event "
                "manager - some will be discarded.\n";
    }
  }
  if (lost) CountInteractDrops(senderId, lost);
  if (merged && ReportDue(kInteractMerged, Now(), 4000000))
    gLog << "_KmStreaming::UseClientInteracionEventsMessage: Updated previous brush stroke events (-> prolonged "
            "segm),\n    not adding "
         << merged << " new ones (many tiny segments).\n";
}

// Adds to a client's running total and logs at most once in 2 s, giving what was lost since the
// last line. If 5 are logged, then 3 and 4 come within the interval and 2 after it, the next line
// says 9, and 14 in all.
void _KmStreaming::CountInteractDrops(int64_t client, uint64_t lost)
{
  auto it = std::find_if(mInteractDrops.begin(), mInteractDrops.end(),
                         [&](const auto& d) { return d.first == client; });
  if (it == mInteractDrops.end()) {
    mInteractDrops.emplace_back(client, InteractDrops{});
    // The iterator is taken again because emplace_back may have moved the elements.
    it = mInteractDrops.end() - 1;
  }
  InteractDrops& d = it->second;
  d.count += lost;
  const int64_t now = Now();
  // INT64_MIN means no line has been written for this client; it is tested first because
  // subtracting it would overflow.
  if (d.lastLogUs != INT64_MIN && now - d.lastLogUs < 2000000) return;
  KE_LOG_WARN("_KmStreaming::UseClientInteracionEventsMessage: dropped {} interaction events of client {} ({} in all)",
              d.count - d.logged, client, d.count);
  d.logged = d.count;
  d.lastLogUs = now;
}

uint64_t _KmStreaming::InteractDropsOf(int64_t client) const
{
  for (const auto& d : mInteractDrops)
    if (d.first == client) return d.second.count;
  return 0;
}

// Removes a client's queued events by sliding the others down, which keeps their order, and zeroes
// the places freed at the end. Its drop total goes as well, so the same id would start again from
// zero.
void _KmStreaming::ForgetClientInteractions(int64_t client)
{
  uint32_t kept = 0;
  const uint32_t n = std::min(mServerEvents.eventCount, InteractionBlock::kMaxEvents);
  for (uint32_t i = 0; i < n; ++i) {
    ClientInteractEvent e;
    std::memcpy(&e, mServerEvents.events[i], sizeof(e));
    if (e.client_GID == client) continue;
    if (kept != i) std::memcpy(mServerEvents.events[kept], mServerEvents.events[i], InteractionBlock::kEventBytes);
    ++kept;
  }
  for (uint32_t i = kept; i < n; ++i) std::memset(mServerEvents.events[i], 0, InteractionBlock::kEventBytes);
  mServerEvents.eventCount = kept;
  std::erase_if(mInteractDrops, [&](const auto& d) { return d.first == client; });
}

void _KmStreaming::ExecuteClientInteracionEventsMessages()
{
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const uint32_t n = std::min(mServerEvents.eventCount, InteractionBlock::kMaxEvents);
  // Time overspent by earlier calls is taken off this one. With a budget of 5 ms, a call that took
  // 8 leaves 3, and the next may use 2. After an overrun of 12 the next two calls run nothing and
  // bring it down to 7 and then 2, so the third has 3 ms.
  const double budget = mInteractBudgetMs - mInteractOverrunMs;
  if (budget > 0.0 && mInteractHandler) {
    for (uint32_t i = 0; i < n; ++i) {
      // The clock is read between events, not during one, so a single slow handler can go past the
      // budget; the overrun carries that into later calls.
      if (elapsedMs() >= budget) break;
      ClientInteractEvent e;
      std::memcpy(&e, mServerEvents.events[i], sizeof(e));
      if (!MayRunInteractEvent(e)) continue;
      uint8_t result[16] = {};
      DispatchClientInteractEvent(mInteractHandler, e.client_GID, e, 0, result);
    }
  }
  const double took = elapsedMs();
  if (took > 25.0)
    KE_LOG_WARN("_KmStreaming::ExecuteClientInteracionEventsMessages: took {}s > maxTime=0.025s",
                FixedText(took / 1000.0, 3));
  mInteractOverrunMs = std::max(0.0, took - mInteractBudgetMs + mInteractOverrunMs);
  // Events the budget left out go too: a stroke goes on in the client's next events.
  mServerEvents.Clear();
}

// Without a permission callback every client gets kNoUIContext, which is reported below as having
// no UI stream.
int32_t _KmStreaming::ClientPermissionOf(uint64_t clientId) const
{
  return mClientPermission ? mClientPermission(clientId) : kNoUIContext;
}

bool _KmStreaming::MayRunInteractEvent(const ClientInteractEvent& e)
{
  // Every tool event changes the world: only a client whose UI context may edit runs one.
  const uint64_t client = uint64_t(e.client_GID);
  const int32_t permission = ClientPermissionOf(client);
  if (permission >= kEditPermission) return true;
  // Every refusal is counted, while the log has one line per client in 10 s. The early return
  // below skips the log alone; the event is refused either way.
  ++mInteractEventsRefused;
  const double nowS = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // A flood of short-lived clients must not grow the table without end.
  if (mInteractRefusalLines.size() > 256) mInteractRefusalLines.clear();
  const auto line = mInteractRefusalLines.find(client);
  if (line != mInteractRefusalLines.end() && nowS - line->second < 10.0) return false;
  mInteractRefusalLines[client] = nowS;
  if (permission == kNoUIContext)
    KE_LOG_WARN("_KmStreaming::ExecuteClientInteracionEventsMessages: client {} has no UI stream: its tool {} event "
                "is refused",
                client, e.tool_id);
  else
    KE_LOG_WARN("_KmStreaming::ExecuteClientInteracionEventsMessages: client {} may only view: its tool {} event is "
                "refused",
                client, e.tool_id);
  return false;
}

// ---- client commands

int32_t _KmStreaming::SendClientCommands()
{
  if (!mClientStream || mClientStream->GetState() != ke::network::ClientConnectionState::Connected) return -1;
  const int64_t now = Now();
  if (mReportCounts[kCommandsSent] && now - mReportTimes[kCommandsSent] < 100000) return 0;
  mReportTimes[kCommandsSent] = now;
  ++mReportCounts[kCommandsSent];
  MsgHeader h;
  h.sender_time_us = now;
  h.sender_msg_idx = int64_t(mMsgCounter);
  h.msg_type = CLIENT_COMMANDS;
  h.data_size = h.uncompr_data_size_hint = kClientCommandsBytes;
  PackFor(h, flowControl.mOwn);
  const int64_t size = AssembleMessage(h, &mClientCommandState, msg_assembly_buff);
  if (size < 0) return -1;
  SendMsg(flowControl.mRenderingFrameIdx, -1, now, CLIENT_COMMANDS, msg_assembly_buff.data, uint64_t(size));
  ++mSentClientCommands;
  return 0;
}

// Copies the state over the sender's previous one, so the context holds just the latest. A sender
// without a context is counted and otherwise ignored.
void _KmStreaming::UseClientCommandsMessage(int64_t senderId, const uint8_t* frame)
{
  const FrameRef f = FrameRef::Of(frame);
  AccumulateRecvStats(f.header);
  ++mUsedClientCommands;
  const int32_t ctx = mClientLists.FindConnectedClientCtx(uint64_t(senderId));
  if (ctx < 0) return;
  if (f.header.data_size < kClientCommandsBytes) {
    KE_LOG_ERROR("_KmStreaming::UseClientCommandsMessage: message too short ({}B of {}B)", f.header.data_size,
                 kClientCommandsBytes);
    return;
  }
  ClientCommands& c = mCtxMessages[ctx].commands;
  std::memcpy(&c, f.data, kClientCommandsBytes);
  // Tells readers of the context that the state came from the client and is not the initial one.
  mCtxMessages[ctx].commandsArrived = true;
  std::string bits;
  // Lists the set bits of the 32 bytes from offset 8, lowest bit first. Bit 10 is bit 2 of byte 9
  // and prints as {10->71}. With no bit set nothing is written.
  for (uint32_t i = 0; i < 256; ++i)
    if (f.data[8 + i / 8] >> (i % 8) & 1u) bits += "{" + std::to_string(i) + "->" + std::to_string(i + 61) + "}";
  if (!bits.empty()) gLog << bits.c_str();
}

// ---- player bubble

int32_t _KmStreaming::SendPlayerBubble()
{
  if (!mClientStream || mClientStream->GetState() != ke::network::ClientConnectionState::Connected) return -1;
  if (!mPlayerBubble.ok) return 0;
  SendMessageTo(nullptr, 0, PLAYER_LOD_PRIORITY_BUBBLE, PLAYER_LOD_PRIORITY_BUBBLE_COMPR, &mPlayerBubble.bubble,
                kBubbleBytes, nullptr, false);
  mPlayerBubble.ok = 0;
  return 0;
}

void _KmStreaming::UsePlayerPriorityBubbleMessage(int64_t senderId, const uint8_t* frame)
{
  const FrameRef f = FrameRef::Of(frame);
  AccumulateRecvStats(f.header);
  const int64_t now = Now();
  if (!mServer) {
    if (ReportDue(kBubbleOnClient, now, 5000000)) {
      KE_LOG_WARN("_KmStreaming::UsePlayerPriorityBubbleMessage: Received a PLAYER_LOD_PRIORITY_BUBBLE message on "
                  "client - why?");
      gLog << "Warning: _KmStreaming::UsePlayerPriorityBubbleMessage: Received a PLAYER_LOD_PRIORITY_BUBBLE message on "
              "client - why?\n";
    }
    return;
  }
  const int32_t ctx = mClientLists.FindConnectedClientCtx(uint64_t(senderId));
  // Having a context index is not enough: the context must also be live, or the bubble would be
  // handed to the renderer for a client that is not.
  if (ctx < 0 || !mClients[ctx].IsLive()) {
    if (ReportDue(kBubbleNoCtx, now, 2000000)) {
      const std::string hex = fmt::format("{:x}", uint64_t(senderId));
      KE_LOG_WARN("_KmStreaming::UsePlayerPriorityBubbleMessage: Received player bubble from client {} ({}) but such "
                  "client doesn't seem to have a ctx on server (client disconnected?)",
                  senderId, hex);
      gLog << "Warning: _KmStreaming::UsePlayerPriorityBubbleMessage: Received player bubble from client " << senderId
           << " (" << hex.c_str() << ") but such client doesn't seem to have a ctx on server (client disconnected?).\n";
    }
    return;
  }
  // The zero hint is caught here so that the warning reaches both logs; that is why MessageBody is
  // given no warning text of its own.
  if (f.header.msg_type == PLAYER_LOD_PRIORITY_BUBBLE_COMPR && f.header.uncompr_data_size_hint == 0) {
    KE_LOG_WARN("_KmStreaming::UsePlayerPriorityBubbleMessage: Invalid message uncompressed size hint");
    gLog << "Warning: _KmStreaming::UsePlayerPriorityBubbleMessage: Invalid message uncompressed size hint.\n";
    return;
  }
  uint64_t size = 0;
  const uint8_t* body = MessageBody(frame, PLAYER_LOD_PRIORITY_BUBBLE_COMPR, nullptr, size);
  if (!body) return;
  if (size < kBubbleBytes) {
    KE_LOG_ERROR("_KmStreaming::UsePlayerPriorityBubbleMessage: message too short ({}B of {}B)", size, kBubbleBytes);
    return;
  }
  KERendVolume::PlayerBubble bubble;
  std::memcpy(&bubble, body, kBubbleBytes);
  // Without a renderer the bubble is checked and then dropped; nothing is kept for later.
  if (mRenderer) mRenderer->ReceivePlayerBubbleOnServer(ctx, bubble);
}

} // namespace kmstreaming
