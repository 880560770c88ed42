#include "Client.h"

#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/WorldLink.h"
#include "Core/XNode.h"
#include "Network/Stream/PlexaManager.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

std::unique_ptr<ClientStream>& GetSceneStreamSlot()
{
  static std::unique_ptr<ClientStream> slot;
  return slot;
}

std::unique_ptr<ClientStream>& GetVoxelStreamSlot()
{
  static std::unique_ptr<ClientStream> slot;
  return slot;
}

namespace {

// The session id as 32 lower-case hex digits.
std::string SessionHex(const Guid& id)
{
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(id.first),
                static_cast<unsigned long long>(id.second));
  return text;
}

StreamAddress AddressOf(const ClientConnectSettings& settings)
{
  return {settings.host, settings.port, false};
}

void ApplyAddress(ClientStream* stream, const StreamAddress& address)
{
  if (!stream) return;
  stream->SetHost(address.host);
  stream->SetPort(address.port);
  stream->SetUseUrl(address.useUrl);
}

const CommandLine* Options() { return GetShellServices().GetCommandLine(); }

} // namespace

Client::Client() : mConnectionEvents(std::make_shared<EventQueue>(false))
{
  mConnectionEvents->Start();
  KE_LOG_INFO("Creating Client");
  ShellServices& shell = GetShellServices();
  const FilePath appData = shell.GetAppDataFolder();
  mUserDataFolder = shell.GetUserDataFolder();
  mScriptSysFolder = appData.Join("ScriptSys");

  Assets& assets = Assets::Get();
  mPlexaFolder = mUserDataFolder.Join("Plexa-Client");
  FileSystem::CreateDir(mPlexaFolder);
  if (!assets.FindSourceByName("Plexa-Client"))
    assets.AddSource(mPlexaFolder.ToString(), "Plexa-Client", false, false, false, true);
  const FilePath common = mUserDataFolder.Join("Common Assets");
  FileSystem::CreateDir(common);
  if (!assets.FindSourceByName("Common Assets-Client"))
    assets.AddSource(common.ToString(), "Common Assets-Client", false, false, false, true);
  const FilePath cache = mUserDataFolder.Join("ClientCache");
  FileSystem::CreateDir(cache.Join("Http/WorldCovers"));
  if (!assets.FindSourceByName("Client Cache"))
    assets.AddSource(cache.ToString(), "Client Cache", false, false, false, true);

  GetSceneStreamSlot() = network::CreateClientStream("scene-stream", ClientConnectSettings(), nullptr);
  GetVoxelStreamSlot() =
    network::CreateClientStream("voxel-stream", ClientConnectSettings(ClientConnectSettings::VoxelStream{}), nullptr);

  KE_LOG_INFO("Copying Lua Api to user data path");
  const FilePath luaApi = mUserDataFolder.Join("LuaApi");
  FileSystem::CreateDir(luaApi);
  const FilePath luaApiSource = appData.Join("Studio/LuaApi");
  if (luaApiSource.Exists())
    FileSystem::Copy(luaApi, luaApiSource, FileSystem::Recursive | FileSystem::OverwriteExisting);
  const FilePath workspace = mPlexaFolder.Join("kelvane.code-workspace");
  const FilePath workspaceSource = mScriptSysFolder.Join("kelvane.code-workspace");
  if (!workspace.Exists() && workspaceSource.Exists())
    FileSystem::Copy(workspace, workspaceSource, FileSystem::SkipExisting);
}

Client::~Client()
{
  ReleaseSlots();
  mConnectionEvents->Stop(true);
  Shutdown();
}

void Client::Shutdown()
{
  // A running attempt ends at its next check; it must not outlive the streams.
  mCancel = true;
  ++mConnectionGeneration;
  WaitForConnectTasks();
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) {
    if (*slot) (*slot)->Close();
    slot->reset();
  }
}

void Client::SetPlexaURL(const std::string& url)
{
  mPlexaUrl = url;
  KE_LOG_INFO("Client::SetPlexaURL: {}", RedactUrlQuery(url));
}

void Client::SetViewSizes(const TVector2<uint32_t>& /*windowSize*/, const Vec2f& viewportSize, const Vec2f& /*uiSize*/)
{
  mViewportSizeF = viewportSize;
  mViewportSize = {static_cast<int32_t>(viewportSize.x), static_cast<int32_t>(viewportSize.y)};
}

bool Client::GetClientID(int64_t& id) const
{
  if (mClientId < 0) return false;
  id = mClientId;
  return true;
}

void Client::Init(bool alsoHostsServer)
{
  ShellServices& shell = GetShellServices();
  KE_LOG_INFO("Init Client");
  shell.AddProfilerPhase("Client::Init entered");
  InitUrlPlexaLink(alsoHostsServer);
  shell.AddProfilerPhase("Client URL initialized");
  // Every start begins with an empty generic plexa folder.
  Assets& assets = Assets::Get();
  assets.DeleteAssetPath(mPlexaFolder.ToString());
  FileSystem::Remove(mPlexaFolder);
  FileSystem::CreateDir(mPlexaFolder);
  shell.AddProfilerPhase("Client plexa folder prepared");
}

void Client::InitUrlPlexaLink(bool skipSources)
{
  mPlexaIdText = GetUrlQueryParam(mPlexaUrl, "mid");
  std::string candidate = mPlexaUrl;
  if (!skipSources && candidate.empty()) {
    const CommandLine* options = Options();
    if (options && options->HasOption("plexa-url")) {
      candidate = options->GetOption("plexa-url", "");
    } else {
      if (options) {
        for (const std::string& argument : options->GetPositionalArguments()) {
          candidate = ParsePlatformLink(argument);
          if (!candidate.empty()) {
            KE_LOG_INFO("plexa url '{}' provided by launch argument", RedactUrlQuery(candidate));
            break;
          }
        }
      }
      if (candidate.empty()) {
        ConfigMapBasic& config = GlobalConfig::Get();
        const char* key = "StartUp/PlexalLink";
        candidate = config.Get<std::string>(key, std::string());
        if (!candidate.empty()) {
          KE_LOG_INFO("plexa url '{}' provided by user config '{}'", RedactUrlQuery(candidate), key);
          // A link left in the settings is used once (the shell saves on change).
          config.Remove(key);
        }
      }
      if (candidate.empty()) {
        const FilePath file = mUserDataFolder.Join("plexa_url.xml");
        if (!file.Exists()) {
          KE_LOG_INFO("file '{}' not found", file.ToString());
        } else {
          XNode doc;
          if (XNode::LoadXMLFile(doc, file.ToString())) {
            XNode& document = doc.GetRoot();
            XNode* root = document.children.empty() ? nullptr : document.children.front().get();
            if (XNode* url = root ? root->FindChild("url") : nullptr)
              candidate = std::string(std::string_view(url->value.text));
          }
          Assets::Get().DeleteAssetPath(file.ToString());
          FileSystem::Remove(file);
          if (!candidate.empty())
            KE_LOG_INFO("plexa url '{}' provided by file '{}'", RedactUrlQuery(candidate), file.ToString());
        }
      }
    }
  }
  if (mPlexaUrl.empty() && candidate.empty()) return;
  if (mPlexaUrl.empty()) mPlexaUrl = candidate;
  if (!candidate.empty()) {
    KE_LOG_INFO("url plexa link: {}", RedactUrlQuery(candidate));
    SetPlexaURL(candidate);
    mUrlGiven = true;
  }
}

void Client::InitPlexaClient()
{
  if (mPlexaId.IsEmpty()) {
    KE_LOG_WARN("InitPlexaClient: no plexa id received, keeping '{}'", mPlexaFolder.ToString());
    return;
  }
  if (mLoadedPlexaUrl.empty()) mLoadedPlexaUrl = mPlexaUrl;
  // The folder name comes only from the id's text form, never from anything the server
  // or the URL spells out.
  const FilePath folder = mUserDataFolder.Join("Plexa-Client-" + mPlexaId.ToString());
  if (folder.ToString() == mPlexaFolder.ToString()) return;
  KE_LOG_INFO("InitPlexaClient: plexa folder '{}'", folder.ToString());
  FileSystem::CreateDir(folder);
  mPlexaFolder = folder;
  Assets& assets = Assets::Get();
  if (AssetSource* source = assets.FindSourceByName("Plexa-Client")) {
    (void)source;
    assets.ReinitSourceByRoot(folder.ToString());
  }
  const FilePath workspace = folder.Join("kelvane.code-workspace");
  const FilePath workspaceSource = mScriptSysFolder.Join("kelvane.code-workspace");
  if (!workspace.Exists() && workspaceSource.Exists())
    FileSystem::Copy(workspace, workspaceSource, FileSystem::SkipExisting);
}

// --- Connecting ---------------------------------------------------------------------

bool Client::IsConnected() const
{
  for (const auto* slot : {&GetSceneStreamSlot(), &GetVoxelStreamSlot()}) {
    if (!*slot) return false;
    const ClientConnectionState state = (*slot)->GetState();
    if (state != ClientConnectionState::ReadyToAcknowledge && state != ClientConnectionState::Connected) return false;
  }
  return true;
}

void Client::Connect()
{
  mConnectionFailureReason.clear();
  ConnectStreams(mPlexaUrl);
}

void Client::ApplyServerPorts()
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

void Client::ConnectStreams(std::string plexaUrl)
{
  std::lock_guard<std::mutex> lock(mStreamConfigLock);
  ClientStream* voxel = GetVoxelStreamSlot().get();
  ClientStream* ui = GetSceneStreamSlot().get();
  const ClientConnectSettings uiSettings;
  const ClientConnectSettings voxelSettings{ClientConnectSettings::VoxelStream{}};
  StreamAddress voxelAddress = AddressOf(voxelSettings);
  StreamAddress uiAddress = AddressOf(uiSettings);
  mLocalVoxelPort = mLocalUIPort = 0;
  ApplyServerPorts();
  if (mLocalVoxelPort) voxelAddress.port = mLocalVoxelPort;
  if (mLocalUIPort) uiAddress.port = mLocalUIPort;

  const CommandLine* options = Options();
  const std::string optionTicket = options ? options->GetOption("connection_ticket", "") : std::string();
  for (auto [stream, hasTicket] : {std::pair{voxel, &mVoxelHasTicket}, std::pair{ui, &mUIHasTicket}}) {
    if (!stream || *hasTicket) continue;
    stream->SetTicket(optionTicket.empty() ? GetDevelopmentTicket() : optionTicket);
    *hasTicket = true;
  }

  const ConnectPlan plan = PlanConnect(options, std::move(plexaUrl), voxelAddress, uiAddress);
  if (!plan.usePlatform) {
    ApplyAddress(voxel, plan.voxel);
    ApplyAddress(ui, plan.ui);
  }
  const uint64_t generation = ++mConnectionGeneration;
  std::weak_ptr<EventQueue> events = mConnectionEvents;
  if (ui) {
    ui->SetStateCallback([events, generation](ClientConnectionState state, const network::StatusMessage* status) {
      ConnectionEvent event;
      event.kind = 1;
      event.state = static_cast<uint64_t>(state);
      if (status) event.status = *status;
      event.generation = generation;
      if (auto queue = events.lock()) queue->Push(std::move(event));
    });
  }
  ClientStream::SetupFunction setup = [this, events](network::IAmClient&, network::IAmClient::StateSignals& state,
                                                      network::IAmClient::MessageSignals&) {
    ConnectSlot(state, [this, events](network::IAmClient::StateSignal signal, const network::StatusMessage* status) {
      ConnectionEvent event;
      event.signal = static_cast<uint32_t>(signal);
      if (status) event.status = *status;
      event.generation = mConnectionGeneration.load();
      if (auto queue = events.lock()) queue->Push(std::move(event));
    });
  };
  mCancel = false;
  mConnectionFailureReason.clear();
  // The voxel receiver's reset goes here once the process has one.
  mOutgoingMessageIndex = 0;
  {
    std::lock_guard<std::mutex> received(mReceivedLock);
    mNextExpectedIndex = 0;
  }
  if (!plan.valid) {
    SetBothStates(ClientConnectionState::FailedToConnect);
    return;
  }

  std::lock_guard<std::mutex> tasks(mTaskLock);
  std::erase_if(mConnectTasks, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  mConnectTasks.push_back(GetLongThreadPool().TaskWithResult(
    [this, generation, url = plan.plexaUrl, platform = plan.usePlatform, setup]() mutable {
      try {
        RunConnectTask(generation, url, platform, setup, setup);
      } catch (const std::exception& e) {
        // Without this the streams would stay in Connecting until the next attempt.
        KE_LOG_ERROR("Client::ConnectTask: the connect task failed ({})", e.what());
        std::lock_guard<std::mutex> lock(mStreamConfigLock);
        if (IsStale(generation)) return;
        mConnectionFailureReason = std::string("Connecting failed: ") + e.what();
        SetBothStates(ClientConnectionState::FailedToConnect);
      }
    }));
}

bool Client::IsStale(uint64_t generation) const { return generation != mConnectionGeneration.load() || mCancel.load(); }

void Client::SetBothStates(ClientConnectionState state)
{
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()})
    if (*slot) (*slot)->SetClientState(state);
}

void Client::RunConnectTask(uint64_t generation, std::string plexaUrl, bool usePlatform,
                            ClientStream::SetupFunction voxelSetup, ClientStream::SetupFunction uiSetup)
{
  if (IsStale(generation)) return;
  {
    std::lock_guard<std::mutex> lock(mStatusLock);
    mClientDownloadUrl.clear();
    mPlexaDisplayName.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    if (IsStale(generation)) return;
    SetBothStates(ClientConnectionState::Connecting);
  }
  bool ready = true;
  std::string error;
  if (usePlatform) {
    const PlatformAnswer answer = WaitForPlatformServer(generation, plexaUrl);
    ready = answer.ready;
    error = answer.error;
  }
  if (IsStale(generation)) return;
  if (!error.empty()) {
    ConnectionEvent event;
    event.kind = 0;
    event.signal = static_cast<uint32_t>(network::IAmClient::StateSignal::StatusMessage);
    event.status = network::StatusMessage{0, 0, kConnectTaskStatusCode, error};
    event.generation = generation;
    mConnectionEvents->Push(std::move(event));
  }
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    if (IsStale(generation)) return;
    if (!ready) {
      SetBothStates(ClientConnectionState::FailedToConnect);
    } else {
      const Guid session = Guid::Generate();
      KE_LOG_INFO("Connecting streams as client session {}", SessionHex(session));
      ClientStream* voxel = GetVoxelStreamSlot().get();
      ClientStream* ui = GetSceneStreamSlot().get();
      if (voxel) voxel->SetSessionId(session);
      if (ui) ui->SetSessionId(session);
      if (voxel) voxel->Connect(voxelSetup);
      if (ui) ui->Connect(uiSetup);
    }
  }
  if (usePlatform && ready) {
    const std::string id = GetHandoffId(plexaUrl);
    if (!id.empty()) network::PlexaManager::Instance().RedeemHandoff(plexaUrl, id);
  }
}

Client::PlatformAnswer Client::WaitForPlatformServer(uint64_t generation, const std::string& plexaUrl)
{
  if (mPlatformStep) return mPlatformStep(plexaUrl);
  network::PlexaServerInfo info;
  for (;;) {
    const bool requested = network::PlexaManager::Instance().GetPlexaServer(info, plexaUrl);
    if (IsStale(generation)) return {};
    {
      std::lock_guard<std::mutex> lock(mStatusLock);
      mPlatformStatus = info.status == "error" ? info.message : info.status;
    }
    if (info.status == "error") {
      KE_LOG_WARN("GetPlexaServer({}) failed with message {}", RedactUrlQuery(plexaUrl), info.message);
      return {false, info.message, info.status};
    }
    if (mCancel.load()) {
      std::lock_guard<std::mutex> lock(mStatusLock);
      mPlatformStatus = "Canceled.";
      return {};
    }
    if (info.status == "ready") break;
    if (!requested) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(mStreamConfigLock);
    if (IsStale(generation)) return {};
    const bool localhost = info.ip == "localhost";
    if (ClientStream* voxel = GetVoxelStreamSlot().get()) {
      voxel->SetHost(info.ip);
      if (!localhost) voxel->SetPort(info.port);
      voxel->SetUseUrl(false);
      if (!info.connectionTicket.empty()) voxel->SetTicket(info.connectionTicket);
    }
    if (ClientStream* ui = GetSceneStreamSlot().get()) {
      ui->SetHost(info.ip);
      if (!localhost) ui->SetPort(info.portUI);
      ui->SetUseUrl(false);
      if (!info.connectionTicket.empty()) ui->SetTicket(info.connectionTicket);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mStatusLock);
    mPlexaDisplayName = info.name;
    if (!mPlexaDisplayName.empty() && !info.ownerHandle.empty()) mPlexaDisplayName += " by " + info.ownerHandle;
  }
  const BuildCheck check = CheckEngineBuild(info.engineCommit, info.engineBranch, GetBuildCommit(), GetBuildBranch());
  if (check.sameReleaseBranch)
    KE_LOG_INFO("Engine build differs within {}: server {} vs client {} - allowed, same release branch",
                info.engineBranch, info.engineCommit, GetBuildCommit());
  if (check.fits) return {true, {}, "ready"};
  {
    std::lock_guard<std::mutex> lock(mStatusLock);
    mClientDownloadUrl = info.engineManifestUrl;
    mPlatformStatus = "Client version mismatch";
  }
  KE_LOG_WARN("Engine build mismatch: server {}:{} vs client {}:{}", info.engineBranch, info.engineCommit,
              GetBuildBranch(), GetBuildCommit());
  return {false, BuildMismatchText(info.engineCommit, info.engineBranch, GetBuildCommit(), GetBuildBranch()), "ready"};
}

void Client::WaitForConnectTasks()
{
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard<std::mutex> lock(mTaskLock);
    tasks.swap(mConnectTasks);
  }
  for (std::future<void>& task : tasks)
    if (task.valid()) task.wait();
}

bool Client::BuildUIMessage(XFile& message)
{
  message = XFile();
  BeginUIMessage(message);
  constexpr ChunkDirection kOut = ChunkDirection::ToServer;
  if (mHelloAnswerPending) {
    ChunkFields fields{static_cast<uint32_t>(mWantedAssets.size())};
    for (const Guid& id : mWantedAssets) fields.emplace_back(id);
    WriteChunk(message, kOut, UIBufferChunk::Hello, fields);
    mWantedAssets.clear();
    mHelloAnswerPending = false;
  }
  // A viewer's edits never reach the server.
  if (mClientPermission == 0) mChangedScriptFiles.clear();
  if (!mChangedScriptFiles.empty()) {
    ChunkFields fields{static_cast<uint32_t>(mChangedScriptFiles.size())};
    for (const std::string& path : mChangedScriptFiles) {
      std::string text;
      Assets::Get().ReadText(mPlexaFolder.Join(path).ToString(), text);
      fields.emplace_back(path);
      fields.emplace_back(std::move(text));
    }
    WriteChunk(message, kOut, UIBufferChunk::LuaScripts, fields);
    mChangedScriptFiles.clear();
  }
  if (mLuaErrorAnswerPending) {
    WriteChunk(message, kOut, UIBufferChunk::GetLuaErrorsFromClientResult, ChunkFields{mLuaErrors});
    mLuaErrors.clear();
    mLuaErrorAnswerPending = false;
  }
  if (mSceneResyncRequest) {
    WriteChunk(message, kOut, UIBufferChunk::SceneResyncRequest, ChunkFields{});
    mSceneResyncRequest = false;
  }
  return HasMessageBody(message);
}

uint32_t Client::SendMessageScene(XFile message)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui) return 0;
  StampMessageIndex(message, mOutgoingMessageIndex++);
  return ui->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1 : 0;
}

void Client::ResetConnectionState(const std::string& reason)
{
  ++mConnectionGeneration;
  mCancel = true;
  std::lock_guard<std::mutex> lock(mStreamConfigLock);
  if (!reason.empty()) mConnectionFailureReason = reason;
  mCancel = true;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()})
    if (*slot) (*slot)->Close();
  mFullyStarted = false;
}

void Client::DisconnectByUser()
{
  mUrlGiven = false;
  DisconnectByUser(std::string());
}

void Client::DisconnectByUser(const std::string& reason)
{
  KE_LOG_INFO("Disconnect requested by the player - returning to the Connect screen");
  mReconnectPending = false;
  mPlayerDisconnect = true;
  mReconnectDeadline = 0.0;
  ResetConnectionState(reason);
  mLost = true;
}

void Client::ConnectToPlexaUrl(const std::string& url)
{
  // Only a platform that can relaunch itself switches worlds; this one keeps its plexa.
  if (IsConnected()) return;
  ApplyServerPorts();
  SetPlexaURL(url);
  mUrlGiven = true;
}

void Client::BlockWorldSwitch(const std::string& askedUrl)
{
  mPlexaUrl = mLoadedPlexaUrl;
  KE_LOG_WARN("World switch to '{}' refused: '{}' is already loaded in this session, the app has to be restarted",
              RedactUrlQuery(askedUrl), RedactUrlQuery(mLoadedPlexaUrl));
  // The scripts' "onWorldSwitchNeedsRestart" is called here once the client has its Lua state.
}

void Client::CloseApp() { GetShellServices().RequestExitApp("Client::CloseApp() (Lua CloseApp or client request)"); }

bool Client::IsStreamFailed(ClientStream* stream, uint32_t& lastLogged)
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

bool Client::IsConnectionFailed()
{
  if (IsStreamFailed(GetVoxelStreamSlot().get(), mVoxelFailedLogged)) return true;
  return IsStreamFailed(GetSceneStreamSlot().get(), mUIFailedLogged);
}

std::string Client::GetConnectionStatus() const
{
  const ClientStream* ui = GetSceneStreamSlot().get();
  return ConnectionStatusText(ui ? ui->GetState() : ClientConnectionState::Unknown);
}

std::string Client::GetConnectionStatusDetailed() const
{
  const ClientStream* ui = GetSceneStreamSlot().get();
  std::string platform;
  {
    std::lock_guard<std::mutex> lock(mStatusLock);
    platform = mPlatformStatus;
  }
  return ConnectionStatusDetailedText(ui ? ui->GetState() : ClientConnectionState::Unknown, platform,
                                      mConnectionFailureReason);
}

void InstallClientMaker()
{
  SetClientMaker([] { return std::make_unique<Client>(); });
}

} // namespace ke::studio
