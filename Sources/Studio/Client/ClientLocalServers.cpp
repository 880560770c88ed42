// The standalone app's search for its local server: connect to a running one, else
// launch the server executable beside this one and wait for its ports file. The step
// runs once per frame and keeps the "App Startup Status" line current.
#include "ClientLocalServers.h"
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
constexpr int kStateDisconnected = 6;

void SetStatus(const std::string& text)
{
  // The line is written every frame; the log gets only its changes.
  if (KELog::GetText(kStatusName) != text) KE_LOG_INFO("Local server search: {}", text);
  KELog::SetText(kStatusName, text);
}
void SetAnimatedStatus(const std::string& text) { KELog::SetText(kStatusName, text); }

// The server executable beside this one (the server flavour of the same build). The
// standalone app is a client-only build: its own executable cannot serve, so launching it
// with the server switch would start a second client and never a server.
std::string LocalServerExecutable()
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  FilePath exe = cmd ? cmd->GetExecutablePath() : FilePath();
  if (exe.ToString().empty()) exe = FilePath("/proc/self/exe");
  return exe.GetAbsolute().GetParent().Join("KelvaneStudioServer").ToString();
}

bool LaunchDetached(const std::vector<std::string>& arguments) { return system::LaunchProcess(arguments, false); }

} // namespace

std::string LocalServerSearch::GetStandaloneServerAddress()
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  return cmd ? cmd->GetOption("standalone-server-ip", "localhost") : std::string("localhost");
}

std::string LocalServerSearch::GetLocalServerSwitch()
{
  std::string serverSwitch = "--standalone-server";
  if (const CommandLine* cmd = GetShellServices().GetCommandLine())
    for (const char* flavour : kFlavours)
      if (cmd->HasOption(std::string("standalone-") + flavour)) serverSwitch = std::string("--standalone-server-") + flavour;
  return serverSwitch;
}

std::string Client::GetConnectionMessage() const
{
  if (GetShellServices().IsStandaloneApp() && mLocalSearch.IsLookingOrWaiting() &&
      !mLocalSearch.GetStartupMessage().empty())
    return mLocalSearch.GetStartupMessage();
  return mLastStatusText;
}

void Client::SwitchPlexa(const std::string& host)
{
  mLocalSearch.SetHost(host);
  Connect();
}

void Client::UpdateLocalServerSearch()
{
  mLocalSearch.Update(
      Now(),
      [this]() -> int {
        const network::ClientStream* ui = GetSceneStreamSlot().get();
        return ui ? static_cast<int>(ui->GetState()) : kStateNone;
      },
      [this](const std::string& host) { SwitchPlexa(host); });
}

void LocalServerSearch::Update(double now, const std::function<int()>& clientStreamState,
                               const std::function<void(const std::string&)>& clientConnect)
{
  const auto connect = [&](const std::string& host) {
    if (mHooks.connect) mHooks.connect(host);
    else clientConnect(host);
  };
  const auto streamState = [&]() -> int { return mHooks.streamState ? mHooks.streamState() : clientStreamState(); };

  if (mStarted && !mLooking && !mWaiting) {
    // The dots grow and shrink four times a second.
    const double phaseTime = std::floor(now * 4.0);
    int phase = static_cast<int>(std::fmod(phaseTime, 4.0));
    if (phase < 0) phase += 4;
    static const char* const kDots[] = {"", ".", "..", "..."};
    SetAnimatedStatus(std::string(kDots[phase]) + " " + kLoading + " " + kDots[phase]);
    return;
  }

  if (!mStarted) {
    const std::string address = GetStandaloneServerAddress();
    connect(address);
    // Exact on purpose: any other spelling of this machine counts as a remote server.
    if (address == "localhost") {
      mLooking = 1;
      mStartupMessage = "Looking for a running local server.";
    } else {
      mWaiting = 1;
      mStartupMessage = "Connecting to server at " + address + ".";
    }
    mStarted = 1;
    SetStatus("Searching for server");
    return;
  }

  if (mLooking) {
    switch (streamState()) {
    case kStateFailed: {
      mLooking = 0;
      mLaunched = 1;
      mWaiting = 1;
      // Only the new server's ports file may count.
      GetShellServices().DeleteServerPortsFile();
      const std::vector<std::string> arguments{LocalServerExecutable(), GetLocalServerSwitch()};
      if (!(mHooks.launch ? mHooks.launch(arguments) : LaunchDetached(arguments)))
        KE_LOG_ERROR("Client::UpdateLocalServerSearch: the local server could not be started ({})", arguments[0]);
      mStartupMessage = "No running server found. Launched a local server, waiting for it to boot.";
      SetStatus("Starting local server");
      mRetry = 0.25f;
      mLaunchWait = 0.0f;
      break;
    }
    case kStateConnected:
      mLooking = 0;
      mStartupMessage.clear();
      SetStatus("Connected to local server");
      break;
    case kStateConnecting: SetStatus("Connecting to local server"); break;
    default: break;
    }
  }

  if (!mWaiting) return;
  mRetry -= static_cast<float>(Time::Get().mRealDeltaTime);
  if (mRetry > 0.0f) return;
  mRetry = 2.0f;
  switch (streamState()) {
  case kStateNone:
  case kStateFailed:
  // A server still booting may take the connection and close it: that attempt failed too.
  case kStateDisconnected: {
    uint16_t voxelPort = 0, uiPort = 0;
    // A launched server gets about ten seconds to write its ports file.
    if (mLaunched && mLaunchWait < 10.0f && !GetShellServices().ReadServerPorts(voxelPort, uiPort)) {
      mLaunchWait += 0.25f;
      mRetry = 0.25f;
      return;
    }
    const std::string address = GetStandaloneServerAddress();
    connect(address);
    mStartupMessage =
        mLaunched ? std::string("Local server is up; connecting to it.") : "Waiting for server at " + address + ".";
    SetStatus("Waiting for server");
    break;
  }
  case kStateConnected:
    mWaiting = 0;
    mStartupMessage.clear();
    SetStatus(kLoading);
    break;
  case kStateConnecting: SetStatus("Connecting to local server"); break;
  default: break;
  }
}

} // namespace ke::studio
