// The streams' ports, tickets and failed-state logging.
#include "ClientStreamSetup.h"

#include "Client.h"
#include "ClientConnect.h"

#include "Core/Log/Log.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/ShellServices.h"

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

void StreamSetup::ApplyServerPorts()
{
  ShellServices& shell = GetShellServices();
  if (!shell.UsesLocalServerPorts()) return;
  ClientStream* voxel = GetVoxelStreamSlot().get();
  ClientStream* ui = GetSceneStreamSlot().get();
  uint16_t voxelPort = 0, uiPort = 0;
  if (shell.HostsServer()) {
    if (!shell.GetInProcessServerPorts(voxelPort, uiPort)) return;
  } else if (!shell.ReadServerPorts(voxelPort, uiPort)) {
    KE_LOG_INFO("Standalone client: server.xml not available yet, using default ports");
    return;
  } else {
    KE_LOG_INFO("Standalone client using server ports from server.xml (voxel={}, ui={})", voxelPort, uiPort);
  }
  if (voxel) voxel->SetPort(voxelPort);
  if (ui) ui->SetPort(uiPort);
  mLocalVoxelPort = voxelPort;
  mLocalUIPort = uiPort;
}

void StreamSetup::GiveTickets(ClientStream* voxel, ClientStream* ui, const std::string& optionTicket)
{
  for (auto [stream, hasTicket] : {std::pair{voxel, &mVoxelHasTicket}, std::pair{ui, &mUIHasTicket}}) {
    if (!stream || *hasTicket) continue;
    stream->SetTicket(optionTicket.empty() ? GetDevelopmentTicket() : optionTicket);
    *hasTicket = true;
  }
}

bool StreamSetup::IsStreamFailed(ClientStream* stream, uint32_t& lastLogged)
{
  if (!stream) return false;
  const ClientConnectionState state = stream->GetState();
  const bool failed = state == ClientConnectionState::FailedToConnect || state == ClientConnectionState::Disconnected;
  if (!failed) {
    lastLogged = 0;
    return false;
  }
  // Once per change: a stream that stays failed would otherwise log every frame.
  if (lastLogged != static_cast<uint32_t>(state)) {
    KE_LOG_INFO("Stream '{}' failed with state '{}'", stream->GetName(), ClientStream::GetStateName(state));
    lastLogged = static_cast<uint32_t>(state);
  }
  return true;
}

bool StreamSetup::IsConnectionFailed()
{
  if (IsStreamFailed(GetVoxelStreamSlot().get(), mVoxelFailedLogged)) return true;
  return IsStreamFailed(GetSceneStreamSlot().get(), mUIFailedLogged);
}

} // namespace ke::studio
