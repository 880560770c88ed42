// The voxel object's two per-frame reports about the stream: the frame-start client
// checkup (are clients there; on a server, each client's first rendered frame) and the
// footprint report of the scene update (render flags with a doubling interval, and the
// legacy memory footprint when the R-atom page store moved by a tenth). Also the default
// voxel-stream seam, which forwards to the process's streaming object.
#include "KmStreaming.h"
#include "VPuzzleObject.h"
#include "VPuzzleObjectReports.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TmpStr.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>

namespace kmstreaming {

// Calls on the default seam go straight to the streaming singleton, apart from the page-store
// query, which asks the R-atom manager. The footprint report sends its texts and reads its page
// counts through whichever seam is installed, so a substitute can replace both, while the client
// checkup takes the client records from the singleton directly. The report runs in two stages, one
// driven by time and one by page count; an early return in the second does not hold back the
// first.
void VoxelStreamSeam::SendDebugTextMessage(int32_t client, const std::string& text, bool log, bool legacyLog)
{
  KmGetStreaming().SendDebugTextMessage(client, text, log, legacyLog);
}
void VoxelStreamSeam::DebugEvalCtorToInitTime(const char* prefix) { KmGetStreaming().DebugEvalCtorToInitTime(prefix); }
void VoxelStreamSeam::DebugEvalCtorToFrameTime(const char* prefix)
{
  KmGetStreaming().DebugEvalCtorToFrameTime(prefix);
}
// A first-frame time of -1 means not measured yet. FrameStartClientCheckup repeats its measuring
// call until this turns true.
bool VoxelStreamSeam::FrameTimeMeasured() { return KmGetStreaming().mFirstFrameTime != -1; }
void VoxelStreamSeam::DoServerClientStreaming(bool isServer, uint64_t frame)
{
  KmGetStreaming().DoServerClientStreaming(isServer, frame);
}
void VoxelStreamSeam::ExecuteClientInteracionEventsMessages() { KmGetStreaming().ExecuteClientInteracionEventsMessages(); }
// The frame number is ignored; the stream's own clock is passed on instead.
void VoxelStreamSeam::SendPerTickEntityMessagesToAllClients(uint64_t /*frame*/, bool flag)
{
  _KmStreaming& s = KmGetStreaming();
  s.SendPunchThroughEntityProps(s.Now(), flag);
}
void VoxelStreamSeam::PrintStats() { KmGetStreaming().DebugPrintStats(KmGetStreaming().mDataStats, true); }
void VoxelStreamSeam::PublishStats() { KmGetStreaming().DebugPublishStats(KmGetStreaming().mDataStats); }
void VoxelStreamSeam::GetPageStore(uint64_t& pageSize, uint64_t& slots, uint64_t& used)
{
  // The manager gets room for eight values, of which the first three are used here. Zeroing them
  // makes any value it leaves unwritten read as 0.
  uint64_t stats[8] = {};
  KERendVolume::RAtomManager().GetMemoryStats(stats);
  pageSize = stats[0];
  slots = stats[1];
  used = stats[2];
}

namespace {
VoxelStreamSeam sDefaultSeam;
// Atomic, so the seam can be swapped while another thread fetches it. A reference fetched earlier
// still points to the old seam, which must therefore outlive its last user.
std::atomic<VoxelStreamSeam*> sSeam{&sDefaultSeam};
} // namespace

VoxelStreamSeam& GetVoxelStreamSeam() { return *sSeam.load(); }
// Null restores the default seam. The pointer is stored without taking ownership, so the caller
// keeps the object alive while it is installed.
void SetVoxelStreamSeam(VoxelStreamSeam* seam) { sSeam = seam ? seam : &sDefaultSeam; }

} // namespace kmstreaming

namespace ke::studio {

// Built on first use and kept for the whole run. Voxel objects that report through it share one
// message interval and one last page count.
FootprintReportState& FootprintReportState::Process()
{
  static FootprintReportState state;
  return state;
}

namespace {

// A formatting failure gives an empty text rather than an exception in the frame.
template <typename... TArgs> std::string SafeFormat(fmt::format_string<TArgs...> format, TArgs&&... args)
{
  try {
    return fmt::format(format, std::forward<TArgs>(args)...);
  } catch (...) {
    // The caller does not check for this and sends the empty text as its message.
    return {};
  }
}

std::string Grouped(uint64_t v) { return TmpStrUInt64(v, 0, '0', ','); }

} // namespace

bool VPuzzleObject::FrameStartClientCheckup()
{
  kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  kmstreaming::VoxelStreamSeam& seam = kmstreaming::GetVoxelStreamSeam();
  const bool result = stream.GetClientCount() > 0;
  if (!seam.FrameTimeMeasured()) seam.DebugEvalCtorToFrameTime("VPuzzleObject::FrameStartClientCheckup: ");
  if (!serverSide) return result;
  for (uint32_t i = 0; i < kmstreaming::_KmStreaming::kMaxClients; ++i) {
    kmstreaming::_KmStreaming::ClientCtx& c = stream.mClients[i];
    // A first-frame time of -1 marks a client that has not been logged. The next line fills it in,
    // so a client appears once unless the field is set back to -1.
    if (!c.IsLive() || c.firstRenderedFrameTime != -1) continue;
    c.firstRenderedFrameTime = stream.Now();
    // The times are in microseconds and the factor 0.001 makes milliseconds: a difference of 16700
    // prints as 16.7.
    KE_LOG_INFO("VPuzzleObject::FrameStartClientCheckup: On server the client {} with record #{} entered its first "
                "rendering frame {}ms after it inception (valid={} validClient={})",
                c.gid, int32_t(i), float(double(c.firstRenderedFrameTime - c.assignmentTime) * 0.001), true, true);
  }
  return result;
}

void VPuzzleObject::ReportVoxelFootprint()
{
  ReportVoxelFootprintAt(GetAppTime(), FootprintReportState::Process());
}

// Time and state come in as parameters, so the message interval can be driven by a clock and a
// record other than the process-wide ones.
void VPuzzleObject::ReportVoxelFootprintAt(double now, FootprintReportState& state)
{
  kmstreaming::VoxelStreamSeam& seam = kmstreaming::GetVoxelStreamSeam();
  if (!state.flagsStarted) {
    state.flagsStarted = true;
    // Dated back by one interval so that the first call is due at once: at 12 s this stores 11,
    // and 12 - 11 reaches the interval of 1.
    state.flagsLastTime = now - double(state.flagsInterval);
  }
  if (now - state.flagsLastTime >= double(state.flagsInterval)) {
    state.flagsLastTime = now;
    const KERendVolume::_RendView& rv = KERendVolume::RenderContext();
    const KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
    // The casts through int32_t make the value 0xFFFFFFFF, which UpdateScene treats as not known,
    // print as -1 instead of 4294967295.
    seam.SendDebugTextMessage(-1,
                              SafeFormat("Frame:{} PBR: rv:{} kevv_rend:{}  RA grouping: rv:{} kevv_rend:{}",
                                         rendererFrame, int64_t(int32_t(rv.pbrMode.load())),
                                         int64_t(int32_t(renderer.pbrFlag.load())),
                                         int64_t(int32_t(rv.raGroupingMode.load())),
                                         int64_t(renderer.renderMode.load())),
                              true, true);
    // Capped so that a long run cannot overflow the interval.
    state.flagsInterval = std::min<int64_t>(state.flagsInterval * 2, int64_t(1) << 40);
  }
  uint64_t pageSize = 0, slots = 0, used = 0;
  seam.GetPageStore(pageSize, slots, used);
  const int64_t s = int64_t(slots), last = state.lastPageSlots;
  if (!state.forceFootprint) {
    // With no pages now or before, the test below would compare 0 < 0, fail to return and measure
    // in every frame.
    if (s + last < 1) return;
    // With 1000 slots last reported, 1099 is skipped while 1100 or 900 is reported. From 0, any
    // first page is enough.
    if (double(std::llabs(s - last)) < 0.1 * double(last)) return;
  }
  state.forceFootprint = false;
  // A fresh clock reading, not the caller's time, so the elapsed value covers just the
  // measurement.
  const double t0 = GetAppTime();
  scene::DebugLegacyCodeMemLeakDetector::Measurement measurement(-1.0);
  measurement.MeasureCoderMan(ke::Time::Get().mAppTime);
  const uint64_t footprint = measurement.GetTotal();
  const std::string elapsed = TmpStrDoublePrec((GetAppTime() - t0) * 1000.0, 1, false);
  seam.SendDebugTextMessage(-1,
                            SafeFormat("In frame {} total footprint is {} bytes; VV data storage total pages count "
                                       "changed from {} to {} with total memory allocated of {} bytes ({} bytes in {} "
                                       "used pages), measured in {}ms",
                                       ke::Time::Get().mAppFrame, Grouped(footprint), last, s,
                                       Grouped(slots * pageSize), Grouped(used * pageSize), used, elapsed),
                            true, true);
  measurement.PrintState("Client state: ");
  // Stored only after a report, so slow growth adds up: from 1000, a step to 1060 stays silent and
  // 1120 is then reported.
  state.lastPageSlots = s;
}

} // namespace ke::studio
