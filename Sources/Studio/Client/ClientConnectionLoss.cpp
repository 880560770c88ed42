// The client's connection-loss watch and the reconnect after an app resume.
#include "ClientConnectionLoss.h"

#include "Client.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/WorldLink.h"
#include "Network/Stream/NetworkStreams.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"

#include <fmt/format.h>

namespace ke::studio {

using network::ClientConnectionState;

const network::ClientStream* ConnectionLoss::FailedStream(bool& reachedServer) const
{
  reachedServer = mAttemptReachedServer;
  int index = 0;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) {
    const network::ClientStream* stream = slot->get();
    const int at = index++;
    if (!stream) continue;
    const ClientConnectionState state = stream->GetState();
    if (state == ClientConnectionState::FailedToConnect || state == ClientConnectionState::Disconnected) {
      // The other stream may have reached a server while this one never did: a port
      // pair split between two processes.
      reachedServer = mStreamReached[at];
      return stream;
    }
  }
  return nullptr;
}

std::string ConnectionLoss::JoinFailureText() const
{
  bool reachedServer = false;
  const network::ClientStream* failedStream = FailedStream(reachedServer);
  const std::string where =
      failedStream ? fmt::format("{}:{}", failedStream->GetHost(), failedStream->GetPort()) : std::string("the server");
  const std::string& reason = mClient.GetFailureReason();
  std::string ownEnd = mClientEndedWhy;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()})
    if (ownEnd.empty() && *slot) ownEnd = (*slot)->GetOwnEndReason();
  if (!ownEnd.empty()) return fmt::format("the client ended the connection to the studio server on {}: {}", where, ownEnd);
  constexpr int32_t kInvalidTicket = 10, kServerFull = 11, kVersions = 4;
  switch (mAttemptErrorCode) {
  case kInvalidTicket: return "the server refused the connection ticket";
  case kServerFull: return fmt::format("the studio server on {} is full", where);
  case kVersions: return fmt::format("the studio server on {} runs another version ({})", where, reason);
  default: break;
  }
  if (mAttemptErrorCode >= 0) return fmt::format("the studio server on {} closed the connection: {}", where, reason);
  if (reachedServer) return fmt::format("the studio server on {} went away", where);
  if (!reason.empty()) return reason;
  return fmt::format("no studio server answers on {}", where);
}

void ConnectionLoss::Update()
{
  const bool failed = mClient.GetStreamSetup().IsConnectionFailed();
  if (!failed) mHealthy = true;
  int index = 0;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) {
    const int at = index++;
    if (*slot && ((*slot)->GetState() == ClientConnectionState::Connected ||
                  (*slot)->GetState() == ClientConnectionState::ReadyToAcknowledge))
      mAttemptReachedServer = mStreamReached[at] = true;
  }
  if (mClient.IsConnected()) mFailureText.clear();
  const std::string& plexaUrl = mClient.GetPlexaURL();
  if (failed && mHealthy) {
    // The server's last status may still wait in the queue: take it before the reset
    // below moves to a new generation and drops it.
    mClient.ProcessConnectionEvents();
    // A user cannot tell a failed join from a slow one by the window: the log says why.
    bool reached = false;
    FailedStream(reached);
    const std::string why = JoinFailureText();
    KE_LOG_ERROR("Client: {}: {}", reached ? "connection lost" : "cannot join", why);
    // The user is told too, not only the log: the status text, the connection texts (a
    // failure the server gave no reason for is no "unknown reason") and a line over the
    // view. The local server search says its own steps while it runs.
    if (!mPlayerDisconnect && !mClient.IsFindingLocalServer()) {
      if (mClient.GetFailureReason().empty()) {
        std::lock_guard<std::mutex> lock(mClient.GetConnectTasks().GetStreamConfigLock());
        mClient.SetFailureReason(why);
      }
      mFailureText = std::string(reached ? "Connection lost: " : "Cannot join: ") + why;
      GetShellServices().SetStatus(mFailureText);
    }
    mLost = true;
    mHealthy = false;
    const CommandLine* options = GetShellServices().GetCommandLine();
    const bool noTarget = plexaUrl.empty() && !(options && options->HasOption("server-ip"));
    const bool outsideWindow = !mInBackground && mClient.Now() >= mReconnectDeadline;
    mReconnectPending = !(mPlayerDisconnect || noTarget || outsideWindow);
  }
  if (mLost) {
    mLost = false;
    mClient.ResetConnectionState(std::string());
    if (scene::Scene* scene = mClient.GetClientScene()) {
      scene->Reset(true);
      // The server's particle systems and lights are no objects of the scene: they go too.
      scene->ClearRemoteCopies();
    }
    if (mPlayerDisconnect) {
      mPlayerDisconnect = false;
      mFailureText.clear();
      for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()})
        if (*slot) (*slot)->Disconnect();
      mClient.SetFailureReason(std::string());
      mClient.GetPlatformStatus().ClearStatus();
      mClient.RequestLuaReset();
    }
  }
  if (mReconnectPending && !mInBackground) {
    mReconnectPending = false;
    mReconnectDeadline = 0.0;
    KE_LOG_INFO("Connection lost across app background/resume - reconnecting to '{}'", RedactUrlQuery(plexaUrl));
    if (plexaUrl.empty()) mClient.Connect();
    else mClient.ConnectToPlexaUrl(std::string(plexaUrl));
  }
}

} // namespace ke::studio
