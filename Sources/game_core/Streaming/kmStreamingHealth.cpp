// Client health: the server ends a client's voxel stream when its frames
// broke the message-index test, or when it has been silent and throttled to a
// standstill past its time-out. The context itself is freed later, once the
// server end no longer lists the client.
#include "kmStreaming.h"
#include "kmStreamingText.h"

#include "Core/Log/Log.h"
#include "Network/Stream/TcpServer.h"
#include "km_t/TLogStream.h"

#include <algorithm>

namespace kmstreaming {

const char* _KmStreaming::MsgIdxStatusName(uint32_t status)
{
  switch (status) {
  case 0: return "ALL_OK";
  case 1: return "SKIPPED";
  case 2: return "BAD_FIRST_INDEX";
  case 3: return "BAD_LATER_INDEX";
  default: return "invalid";
  }
}

void _KmStreaming::DisconnectMessedupClients()
{
  const int64_t now = Now();
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientCtx& c = mClients[i];
    // The mark is set by CollectMessagesForIngestion for a bad first or bad later index; merely
    // skipped indices do not set it.
    if (!c.IsLive() || !c.markedForDisconnection) continue;
    const char* status = MsgIdxStatusName(c.msgIdxStatus);
    gLog.SetAttr(KM_ATTR_MAGENTA) << "Disconnecting client w/ GID=" << c.gid
                                  << " marked for disconnection, message indices status: " << status << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("Disconnecting client w/ GID={} after {}s of experience, message indices status: {}", c.gid,
                FixedText(double(now - c.assignmentTime) * 1e-6, 3), status);
    // Cleared before the disconnect so that a context which is still live on the next pass is not
    // disconnected and logged again.
    c.markedForDisconnection = 0;
    DebugPrintClientInfoOnDisconnect(i);
    if (mServer)
      mServer->DisconnectClient(c.gid, std::string("Disconnected due to messed up message indices, status=") + status,
                                {});
  }
}

void _KmStreaming::DisconnectUnresponsiveClients(uint32_t liveCount)
{
  const int64_t now = Now();
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientCtx& c = mClients[i];
    // A first time-out of 0.01 s or less turns this check off for the client; the negated
    // comparison also skips a NaN.
    if (!c.IsLive() || !(c.unresponsiveTimeouts[0] > 0.01f)) continue;
    const FlowControl::ConnectionRecord& r = c.record;
    // Silence alone is not enough: one of the two combined states must be stalling as well.
    if (r.senderState != FlowControl::STALLING && r.localState != FlowControl::STALLING) continue;
    // The excess starts at the jam threshold, so the real silence is longer than the time-out.
    // With a threshold of 50 ms and a time-out of 30 s, the client goes after a little more than
    // 30.05 s.
    const double excess = double(r.silence.excess) * 1e-6;
    double timeout = c.unresponsiveTimeouts[0];
    // A sole client gets the longer of its two time-outs: 30 and 300 give 300 s when it is alone
    // and 30 s otherwise.
    if (liveCount == 1) timeout = std::max(c.unresponsiveTimeouts[0], c.unresponsiveTimeouts[1]);
    if (!(excess > timeout)) continue;
    gLog.SetAttr(KM_ATTR_MAGENTA) << "Disconnecting client w/ GID=" << c.gid << " that is unresponsive for about "
                                  << FixedText(excess, 3).c_str() << "s\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KE_LOG_INFO("Disconnecting client w/ GID={} that is unresponsive for about {}s after {}s of experience", c.gid,
                FixedText(excess, 3), FixedText(double(now - c.assignmentTime) * 1e-6, 3));
    DebugPrintClientInfoOnDisconnect(i);
    if (mServer) mServer->DisconnectClient(c.gid, "Disconnected due to inactivity - did you tab away?", {});
  }
}

} // namespace kmstreaming
