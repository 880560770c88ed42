// The standalone app's search for its local server: connect to a running one, else
// launch the server executable beside this one and wait for its ports file. The step
// runs once per frame and keeps the "App Startup Status" line current.
#include "Client.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/System/SystemServices.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Client/Common/ShellServices.h"

#include <cmath>

namespace ke::studio {

namespace {

constexpr const char* kStatusName = "App Startup Status";
constexpr const char* kLoading = "Connected to local server; loading game there";
// Developer flavours, tested in this order; the last one present wins.
constexpr const char* kFlavours[] = {"dev", "lite", "max"};

constexpr int kStateNone = 0;
constexpr int kStateConnecting = 1;
constexpr int kStateFailed = 2;
constexpr int kStateConnected = 5;

void SetStatus(const std::string& text)
{
  // The line is written every frame; the log gets only its changes.
  if (KELog::GetText(kStatusName) != text) KE_LOG_INFO("Local server search: {}", text);
  KELog::SetText(kStatusName, text);
}
void SetAnimatedStatus(const std::string& text) { KELog::SetText(kStatusName, text); }

// The server executable beside this one (the server flavour of the same build).
std::string LocalServerExecutable()
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  FilePath exe = cmd ? cmd->GetExecutablePath() : FilePath();
  if (exe.ToString().empty()) exe = FilePath("/proc/self/exe");
  return exe.GetAbsolute().GetParent().Join("KelvaneStudioServer").ToString();
}

bool LaunchDetached(const std::vector<std::string>& arguments) { return system::LaunchProcess(arguments, false); }

} // namespace

std::string Client::GetStandaloneServerAddress() const
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  return cmd ? cmd->GetOption("standalone-server-ip", "localhost") : std::string("localhost");
}

std::string Client::GetLocalServerSwitch() const
{
  std::string serverSwitch = "--standalone-server";
  if (const CommandLine* cmd = GetShellServices().GetCommandLine())
    for (const char* flavour : kFlavours)
      if (cmd->HasOption(std::string("standalone-") + flavour)) serverSwitch = std::string("--standalone-server-") + flavour;
  return serverSwitch;
}

std::string Client::GetConnectionMessage() const
{
  if (GetShellServices().IsStandaloneApp() && (mSearchLooking || mSearchWaiting) && !mStartupMessage.empty())
    return mStartupMessage;
  return mLastStatusText;
}

void Client::SwitchPlexa(const std::string& host)
{
  mSearchHost = host;
  Connect();
}

void Client::UpdateLocalServerSearch()
{
  const auto connect = [this](const std::string& host) {
    if (mSearchHooks.connect) mSearchHooks.connect(host);
    else SwitchPlexa(host);
  };
  const auto streamState = [this]() -> int {
    if (mSearchHooks.streamState) return mSearchHooks.streamState();
    const network::ClientStream* ui = GetSceneStreamSlot().get();
    return ui ? static_cast<int>(ui->GetState()) : kStateNone;
  };

  if (mSearchStarted && !mSearchLooking && !mSearchWaiting) {
    // The dots grow and shrink four times a second.
    const double phaseTime = std::floor(Now() * 4.0);
    int phase = static_cast<int>(std::fmod(phaseTime, 4.0));
    if (phase < 0) phase += 4;
    static const char* const kDots[] = {"", ".", "..", "..."};
    SetAnimatedStatus(std::string(kDots[phase]) + " " + kLoading + " " + kDots[phase]);
    return;
  }

  if (!mSearchStarted) {
    const std::string address = GetStandaloneServerAddress();
    connect(address);
    // Exact on purpose: any other spelling of this machine counts as a remote server.
    if (address == "localhost") {
      mSearchLooking = 1;
      mStartupMessage = "Looking for a running local server.";
    } else {
      mSearchWaiting = 1;
      mStartupMessage = "Connecting to server at " + address + ".";
    }
    mSearchStarted = 1;
    SetStatus("Searching for server");
    return;
  }

  if (mSearchLooking) {
    switch (streamState()) {
    case kStateFailed: {
      mSearchLooking = 0;
      mSearchLaunched = 1;
      mSearchWaiting = 1;
      // Only the new server's ports file may count.
      GetShellServices().DeleteServerPortsFile();
      const std::vector<std::string> arguments{LocalServerExecutable(), GetLocalServerSwitch()};
      if (!(mSearchHooks.launch ? mSearchHooks.launch(arguments) : LaunchDetached(arguments)))
        KE_LOG_ERROR("Client::UpdateLocalServerSearch: the local server could not be started ({})", arguments[0]);
      mStartupMessage = "No running server found. Launched a local server, waiting for it to boot.";
      SetStatus("Starting local server");
      mSearchRetry = 0.25f;
      mSearchLaunchWait = 0.0f;
      break;
    }
    case kStateConnected:
      mSearchLooking = 0;
      mStartupMessage.clear();
      SetStatus("Connected to local server");
      break;
    case kStateConnecting: SetStatus("Connecting to local server"); break;
    default: break;
    }
  }

  if (!mSearchWaiting) return;
  mSearchRetry -= static_cast<float>(Time::Get().mRealDeltaTime);
  if (mSearchRetry > 0.0f) return;
  mSearchRetry = 2.0f;
  switch (streamState()) {
  case kStateNone:
  case kStateFailed: {
    uint16_t voxelPort = 0, uiPort = 0;
    // A launched server gets about ten seconds to write its ports file.
    if (mSearchLaunched && mSearchLaunchWait < 10.0f && !GetShellServices().ReadServerPorts(voxelPort, uiPort)) {
      mSearchLaunchWait += 0.25f;
      mSearchRetry = 0.25f;
      return;
    }
    const std::string address = GetStandaloneServerAddress();
    connect(address);
    mStartupMessage =
        mSearchLaunched ? std::string("Local server is up; connecting to it.") : "Waiting for server at " + address + ".";
    SetStatus("Waiting for server");
    break;
  }
  case kStateConnected:
    mSearchWaiting = 0;
    mStartupMessage.clear();
    SetStatus(kLoading);
    break;
  case kStateConnecting: SetStatus("Connecting to local server"); break;
  default: break;
  }
}

} // namespace ke::studio
