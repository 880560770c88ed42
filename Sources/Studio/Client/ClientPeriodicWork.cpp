// The client's ping requests and memory usage lines.
#include "ClientPeriodicWork.h"

#include "Client.h"

#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"
#include "Network/Stream/NetworkStreams.h"

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

void PeriodicWork::Step(double now)
{
  if (now >= mNextPingTime) {
    mNextPingTime = now + 0.5;
    ClientStream* ui = GetSceneStreamSlot().get();
    if (ui && ui->GetState() == ClientConnectionState::Connected) {
      ui->SendMsg(NetMsgType::PingRequest, network::MessagePriority::Protocol, XFile());
      ++mPingCount;
    }
    // The voxel stream may carry nothing for long while the world is still: its server's
    // answers tell a live server from a silent one.
    ClientStream* voxel = GetVoxelStreamSlot().get();
    if (voxel && voxel->GetState() == ClientConnectionState::Connected)
      voxel->SendMsg(NetMsgType::PingRequest, network::MessagePriority::Protocol, XFile());
  }
  if (now >= mNextMemoryReportTime) {
    mNextMemoryReportTime = now + 30.0;
    KE_LOG_INFO("Memory usage: {} MB, Total memory: {} MB", system::GetWorkingSetMB(), system::GetSystemRamMB());
  }
}

} // namespace ke::studio
