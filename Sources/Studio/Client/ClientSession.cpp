// Connection events on the frame thread (acknowledging the UI stream, status texts) and
// the world links a user or the platform hands the client.
#include "Client.h"
#include "ClientLuaCallbackImpl.h"

#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/WorldLink.h"
#include "Network/Stream/PlexaManager.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"


namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

namespace {

constexpr uint16_t kInvalidTicketCode = 10;

} // namespace

void Client::ProcessConnectionEvents()
{
  KELog::Scope scope("SUFi/Client Connection Results");
  std::vector<ConnectionEvent> events = mConnectionEvents->PopAll();
  for (ConnectionEvent& event : events) {
    if (event.generation != 0 && event.generation != mConnectTasks.GetGeneration()) continue;
    if (event.kind == 1) {
      const auto state = static_cast<ClientConnectionState>(event.state);
      if (state == ClientConnectionState::ReadyToAcknowledge) {
        mAssetSync.Reset();
        // The requests the transfer just dropped go out again on the new connection.
        mShaders.RequeueTranslationsAfterReconnect();
        // A studio hosting both sides shows the server's world and never takes its own
        // voxel stream: its server is told to wait for that acknowledgment without a deadline.
        if (ClientStream* ui = GetSceneStreamSlot().get(); ui && GetShellServices().HostsServer())
          GetShellServices().SpareOwnClientSession(ui->GetSessionId());
        if (ClientStream* ui = GetSceneStreamSlot().get()) {
          XFile payload;
          payload.WriteU8(HasVRDevice() ? 1 : 0);
          ui->Acknowledge(std::move(payload), [this](NetMsgType type, const NetMsgTimestamps& t, XFile& message) {
            OnClientMessage(type, t, message);
          });
        }
      } else if (state == ClientConnectionState::Connected) {
        crashrpt::SetKeyValue("Plexa URL", mPlexaUrl.c_str());
      }
      continue;
    }
    if (event.signal != static_cast<uint32_t>(network::IAmClient::StateSignal::StatusMessage) || !event.status) continue;
    const network::StatusMessage& status = *event.status;
    if (status.state == 0) KE_LOG_WARN("Connection error status: {}", status.text);
    else if (status.state == 1) KE_LOG_INFO("Info status message: {}", status.text);
    else KE_LOG_ERROR("Unexpected connection status message");
    mLastStatusText = status.text;
    if (status.state == 0) {
      // The server's word is the reason the Connect screen shows for this attempt.
      std::lock_guard<std::mutex> lock(mConnectTasks.GetStreamConfigLock());
      mConnectionFailureReason = status.text;
      mConnectionLoss.SetAttemptErrorCode(status.code);
    }
    ShellServices& shell = GetShellServices();
    const bool standaloneLookingForServer = !shell.HostsServer() && shell.UsesLocalServerPorts() && !IsConnected();
    if (standaloneLookingForServer && status.code == kInvalidTicketCode) {
      const std::string text = "The local server refused this client (invalid connection ticket). Another Studio.exe "
                               "server that requires tickets holds the local ports - close it and start again.";
      if (text != mLocalSearch.GetStartupMessage()) {
        mLocalSearch.SetStartupMessage(text);
        KE_LOG_WARN("Standalone client: {}", text);
      }
    }
    // The one refusal a user can mend at the server's start: say how.
    if (status.state == 0 && status.code == kInvalidTicketCode)
      KE_LOG_ERROR("Client: the server refused this client: {} (a server checks connection tickets unless it was "
                   "started with -no-connection-ticket)",
                   status.text);
  }
}

bool Client::NeedsRestartToOpen(const std::string& link) const
{
  if (mLoadedPlexaUrl.empty() || link.empty()) return false;
  return WorldLinks::WorldUrlKey(mLoadedPlexaUrl) != WorldLinks::WorldUrlKey(link);
}

void Client::OnUniversalLink(const std::string& given)
{
  std::string link = ParsePlatformLink(given);
  if (link.empty()) link = given;
  const ClientStream* ui = GetSceneStreamSlot().get();
  const ClientConnectionState uiState = ui ? ui->GetState() : ClientConnectionState::Unknown;
  const bool open = BothStreamsReadyOrConnected();
  const bool opening = mWorldLinks.IsWorldOpenPending() || uiState == ClientConnectionState::Connecting ||
                       uiState == ClientConnectionState::ReadyToAcknowledge || open;
  const std::string key = WorldLinks::WorldUrlKey(link);
  if (opening && ((!mPlexaUrl.empty() && key == WorldLinks::WorldUrlKey(mPlexaUrl)) ||
                  (!mLoadedPlexaUrl.empty() && key == WorldLinks::WorldUrlKey(mLoadedPlexaUrl)))) {
    KE_LOG_INFO("World link '{}' is the world already {} - not opening it again", RedactUrlQuery(link),
                open ? "open" : "being opened");
    return;
  }
  if (open) {
    // This platform cannot switch worlds in place.
    KE_LOG_WARN("Already connected to a plexa - connecting to a different plexa requires closing the app first.");
    if (NeedsRestartToOpen(link)) CallGlobalCallback(mLua.get(), "onWorldSwitchNeedsRestart", link);
    return;
  }
  SetPlexaURL(link);
  mWorldLinks.SetPendingWorldOpen(true);
  if (mLua && mLua->IsOpen()) mLua->CallbackOnUniversalLink(link);
  mWorldLinks.TellListeners(link);
}

} // namespace ke::studio
