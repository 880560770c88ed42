// The world driver's start of voxel streaming on a client: the message
// loader's buffer, the own connection's flow-control options and the binding
// to the client's voxel stream.
#include "kmStreaming.h"
#include "kmStreamingText.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Dispatcher.h"
#include "Network/Stream/NetworkStreams.h"
#include "km_t/TLogStream.h"

#include <cmath>

namespace kmstreaming {

namespace {

// Both thresholds stay within 64 bits and the rates within their kbit range.
constexpr float kToleranceLimit = 30.0f;
constexpr double kKbitsLimit = 1e15;

void SetRateOption(const ke::CommandLine* options, const char* name, int64_t& rate)
{
  const double value = options ? options->GetOptionDouble(name, 0.0) : 0.0;
  // Non-positive rates mean "keep the default"; a large negative value must not reach the
  // 64-bit conversion, which it would overflow.
  if (value <= 0.0) return;
  if (!std::isfinite(value) || value >= kKbitsLimit) {
    KE_LOG_WARN("_KmStreaming::InitStreamingThrottlingParamsByCommandLine: option {} out of range ({})", name, value);
    return;
  }
  const int64_t k = int64_t(value);
  if (k <= 0) return;
  rate = k * 125; // at most 1.25e17: well inside 64 bits
  KE_LOG_INFO("Setting '{}' to {} ({} MByps)", name, k, float(double(rate) / 1000000.0));
  gLog.SetAttr(KM_ATTR_GREEN) << "Setting '" << name << "' to " << GroupedNumber(k).c_str() << " ("
                              << FixedText(double(rate) / 1000000.0, 6).c_str() << " MByps)\n";
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace

void _KmStreaming::SetVoxelClientStream(ke::network::ClientStream* stream, std::shared_ptr<ke::Dispatcher> dispatcher)
{
  // The bound stream is going away: its posted state changes must find a dead token, and
  // neither it nor this object may hold the frame dispatcher past the shell's release.
  // A binding that Release already ended still holds its dispatcher.
  if (!stream || mClientStream != stream) {
    if (mClientStream) {
      if (mToken) {
        std::lock_guard<std::recursive_mutex> lock(mToken->mutex);
        mToken->alive = false;
      }
      mClientStream->SetStateCallback(nullptr);
    }
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mClientStream = nullptr;
    mDispatcher.reset();
  }
  // Connection serials count per stream: a new stream's first may equal the last one's.
  if (stream != mVoxelStream) mAcknowledgedSerial = 0;
  mVoxelStream = stream;
  mVoxelStreamDispatcher = std::move(dispatcher);
}

void _KmStreaming::InitStreamingThrottlingParamsByCommandLine(FlowControl::Params& params,
                                                              const ke::CommandLine* options)
{
  float tolerance = options ? options->GetOptionFloat("throttling-tolerance", 0.0f) : 0.0f;
  if (!std::isfinite(tolerance) || std::fabs(tolerance) > kToleranceLimit) {
    KE_LOG_WARN("_KmStreaming::InitStreamingThrottlingParamsByCommandLine: option throttling-tolerance out of range "
                "({})",
                tolerance);
    tolerance = 0.0f;
  }
  const std::string source = options ? options->GetOption("throttling-latency-source", "sendlag") : "sendlag";
  if (source == "recvlag" || source == "sendlag") {
    const bool receiving = source == "recvlag";
    FlowControl::SetLatencyTolerance(params, tolerance,
                                     receiving ? FlowControl::RECEIVING_LAG : FlowControl::SENDING_LAG);
    const char* name = receiving ? "DeviationSource::RECEIVING_LAG" : "DeviationSource::SENDING_LAG";
    KE_LOG_INFO("Setting 'throttling-latency-source' to {}", name);
    gLog.SetAttr(KM_ATTR_GREEN) << "Setting 'throttling-latency-source' to " << name << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  } else {
    KE_LOG_WARN("Invalid parameter for 'throttling-latency-source', must be 'recvlag' or 'sendlag'");
    gLog.SetAttr(KM_ATTR_RED) << "FirstScene::InitStreamingThrottlingParamsByCommandLine: Invalid parameter for "
                                 "'throttling-latency-source', must be 'recvlag' or 'sendlag'\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  SetRateOption(options, "stalling-send-kbits-per-sec", params.stallingSendBytesPerSec);
  SetRateOption(options, "min-send-kbits-per-sec", params.minSendBytesPerSec);
}

void _KmStreaming::InitStreamingToThisClient(const ke::CommandLine* options)
{
  static ke::ScopeTimeGuard::Throttle sThrottle;
  ke::ScopeTimeGuard guard;
  guard.start = ke::ScopeTimeGuard::Now();
  guard.maxTime = 0.1;
  guard.initialReportInterval = 0.0;
  guard.throttle = &sThrottle;
  guard.legacyLog = true;
  guard.info = "InitStreamingToThisClient";
  guard.file = __FILE__;
  guard.line = __LINE__;
  guard.function = __FUNCTION__;
  int32_t megs = options ? options->GetOptionInt("streaming-buffer-megs", 96) : 96;
  // The chunk count is 32-bit; a negative size means nothing.
  if (megs < 0 || megs > int32_t(UINT32_MAX / 512)) {
    KE_LOG_WARN("_KmStreaming::InitStreamingToThisClient: option streaming-buffer-megs out of range ({}); using 96",
                megs);
    megs = 96;
  }
  KE_LOG_INFO("Voxel stream message loader buffer size is set to {} MB (going below 40 MB may be dangerous if clients "
              "get stuck for a while and messages pile up)",
              megs);
  Loader().ReserveChunks(uint32_t(megs) * 512u);
  mClientStart = ClientStartState{0x0100, 0, 0};
  followServerCamera = 0;
  mPrintDataStats = 0;
  const bool connected =
      mClientStream && mClientStream->GetState() == ke::network::ClientConnectionState::Connected;
  if (connected) {
    gLog << "Client seems to be running already - skipping..\n";
  } else if (!mVoxelStream) {
    KE_LOG_WARN("_KmStreaming::InitStreamingToThisClient: no voxel client stream to bind (the client side has not "
                "made it)");
  } else {
    gLog << "Client will be started now..\n";
    CreateClient(mVoxelStream, mVoxelStreamDispatcher);
  }
  InitStreamingThrottlingParamsByCommandLine(flowControl.mOwn.params, options);
}

} // namespace kmstreaming
