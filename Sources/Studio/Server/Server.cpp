#include "Studio/Assistant/MCP.h"
#include "Server.h"
#include "ServerSceneFiles.h"

#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"
#include "Scene/ConfigStore.h"
#include "Scene/Scene.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Thread.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/RepeatedLines.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"
#include "game_core/Streaming/kmStreaming.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <system_error>

namespace ke::studio {

namespace {

bool HasOption(const char* name)
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  return cmd && cmd->HasOption(name);
}

std::string OptionText(const char* name, const std::string& fallback)
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* value = cmd ? cmd->FindOption(name) : nullptr;
  return value ? *value : fallback;
}

} // namespace

Server::Server()
{
  mPointLightSync = ScenePointLightSync();
  mHttp = std::make_unique<HttpLua>();
  const FilePath appData = GetShellServices().GetAppDataFolder();
  mMakerId = OptionText("MakerID", std::string());
  mSystemScriptsFolder = appData.Join("ScriptSys");
  mPlexaFolder = appData.Join("Sdk/Plexa");
  mPlexaFolderText = mPlexaFolder.ToString() + "/";
  mPlexaVoxelFolder = appData.Join("Sdk/Plexa/Voxels");
  mStockPlexaFolder = appData.Join("Sdk/Plexa");
  // The collector mode is chosen once and survives every reopening of the state.
  mLua = std::make_unique<LuaState>(true, &mClientIdList);
  mLua->SetGCMode(LuaState::GCModeFromOption(OptionText("lua-gc-mode", "generational"), LuaState::kGCGenerational));
  if (!appData.IsEmpty()) {
    if (!mPlexaFolder.IsDirectory()) FileSystem::CreateDir(mPlexaFolder);
    if (!mPlexaVoxelFolder.IsDirectory()) FileSystem::CreateDir(mPlexaVoxelFolder);
  }
}

Server::~Server()
{
  // The stream threads may be inside a slot; wait for it and silence the rest before
  // any member goes.
  ReleaseSlots();
  // Uploaded files' sidecars, and the uploaded scripts' gathered metadata saves with their
  // last text, are on disk before the server is gone; those saves are a world's, written
  // within the end's bound as a client's are, so that a disk that holds them does not hold
  // the exit.
  GatheredSidecars::Get().WriteAll(GatheredSidecars::Clock::now() + GatheredSidecars::kEndWriteBound);
  SidecarWriter::Get().Flush();
  kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  if (streaming.mServer == mVoxelStream.get()) {
    streaming.CreateServer(nullptr);
    streaming.SetMainStream(nullptr);
    streaming.mClientPermission = nullptr;
  }
  Deinit();
}

bool Server::Init()
{
  KE_LOG_INFO("=== Init Server");
  if (!mAnalytics) InitPlatform(PlatformConfig::FromEnvironment());
  ShellServices& shell = GetShellServices();
  {
    scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
    KEAny value;
    value.Set(false, KETYPE_bool);
    config.Store(config.Persistent(), "Editor/AddPrefabDeepCopy", std::move(value));
  }
  mMakerId = OptionText("MakerID", mMakerId);
  mHttp->SetUsageSettings(OptionText("nb-fal-usage-url", std::string()), OptionText("nb-fal-usage-token", std::string()),
                          OptionText("server-id", std::string()));
  const bool clearPersist = HasOption("clear-persist-folder");
  const bool backup = HasOption("backup-plexa");

  const FilePath persist = shell.GetPersistFolder();
  mPersistFolderInUse = !persist.IsEmpty() && persist.IsDirectory();
  if (mPersistFolderInUse) {
    mPlexaFolder = persist.Join("Plexa");
    mPlexaFolderText = mPlexaFolder.ToString() + "/";
    mPlexaVoxelFolder = mPlexaFolder.Join("Voxels");
    if (!mPlexaFolder.IsDirectory()) FileSystem::CreateDir(mPlexaFolder);
    if (!mPlexaVoxelFolder.IsDirectory()) FileSystem::CreateDir(mPlexaVoxelFolder);
    if (backup && mPlexaFolder.IsDirectory() && !clearPersist) BackupPlexa();
    const FilePath appData = shell.GetAppDataFolder();
    SeedPlexaCopies(appData.Join("Shaders"), mPlexaFolder.Join("Shaders"), "shader overrides", "");
    SeedPlexaCopies(appData.Join("UI"), mPlexaFolder.Join("UI"), "UI overrides", "lua");
    // A plexa outside the app data folder is an asset source of its own.
    if (!mPlexaFolder.IsInside(shell.GetAppDataFolder())) {
      Assets& assets = Assets::Get();
      if (!assets.FindSourceByRoot(mPlexaFolder.ToString()))
        assets.AddSource(mPlexaFolder.ToString(), "Plexa-Server", false, true, true, false);
    }
    CopyKmFileFromOptions();
  }
  // What a killed server was writing stays beside its target under a temporary name.
  if (const size_t stale = FileStream::RemoveStaleTempFiles(mPlexaFolder))
    KE_LOG_INFO("Server::Init: removed {} temporary file(s) of ended processes from the plexa", stale);
  KE_LOG_INFO("Server: serving the plexa '{}'{}", mPlexaFolder.ToString(),
              mPersistFolderInUse ? "" : " (the shipped sample)");
  MigrateSceneFiles();
  UpgradeLegacyStaticVoxelData(mPlexaFolder);
  FindSceneToLoad(OptionText("load-scene", std::string()));
  LoadClientScriptMarks();
  KE_LOG_INFO("=== Opening Lua");
  RegisterLua();
  mPlexaWatcher.Init(mPlexaFolder);
  mInitDone = true;
  InitNetwork();
  return true;
}

void Server::SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles)
{
  if (mScene) mScene->SetCameraOverride(overrideCamera, position, angles);
}

void Server::InitNetwork()
{
  if (mUIStream && mVoxelStream) return;
  ShellServices& shell = GetShellServices();
  const uint32_t pbr = FirstScene::sPBRMode.load() ? 1u : 0u;
  const uint32_t grouping = static_cast<uint32_t>(FirstScene::sRASiblingGroupingMode.load());
  const std::array<uint32_t, 2> params{pbr, grouping};
  const StreamSettings uiSettings = shell.GetUIStreamSettings();
  const StreamSettings voxelSettings = shell.GetVoxelStreamSettings();
  // A client given the voxel port takes the next one for the UI stream, so the two move
  // to other ports only together: when either of a pair is taken, both go to the next.
  const bool movePair = uiSettings.tryNextPorts && voxelSettings.tryNextPorts;
  const int attempts = movePair ? 100 : 1;
  for (int i = 0; i < attempts && !(mUIStream && mVoxelStream); ++i) {
    StreamSettings ui = uiSettings, voxel = voxelSettings;
    if (movePair) {
      if (mUIStream) {
        // The UI stream listens already (the voxel port was taken at an earlier try): its
        // partner is the one port that pairs with it.
        voxel.port = static_cast<uint16_t>(mUIStreamPort - (uiSettings.port - voxelSettings.port));
        i = attempts;
      } else {
        const uint32_t step = 50u * uint32_t(i);
        if (uint32_t(ui.port) + step > 65535 || uint32_t(voxel.port) + step > 65535) break;
        ui.port = static_cast<uint16_t>(ui.port + step);
        voxel.port = static_cast<uint16_t>(voxel.port + step);
      }
      ui.tryNextPorts = voxel.tryNextPorts = false;
    }
    const bool madeUI = !mUIStream;
    if (!mUIStream && !CreateUIStream(ui, params)) continue;
    if (CreateVoxelStream(voxel, params)) break;
    // The pair's other port is taken: this pair is given up whole.
    if (movePair && madeUI) {
      mUIStream.reset();
      mUIStreamPort = 0;
    }
  }
}

bool Server::CreateUIStream(const StreamSettings& ui, const std::array<uint32_t, 2>& params)
{
  // Retried every frame while the port is taken, with both lines each time.
  KE_LOG_INFO("Server::InitNetwork: Filling PBR mode={} and RA grouping mode={}", params[0], params[1]);
  // Connections that skip the ticket check come from this machine only.
  const std::string bind = !ui.bindAddress.empty() ? ui.bindAddress : ui.noConnectionTicket ? "127.0.0.1" : std::string();
  uint16_t port = 0;
  mUIStream = network::CreateServerStream(
    ui, params,
    [this](network::IAmServer& end, network::IAmServer::StateSignal& state,
           network::IAmServer::MessageSignal& message) {
      ConnectSlot(state, [this, &end](const network::IAmServer::ServerState& s) { OnServerStateChanged(s, &end); });
      ConnectSlot(message, [this](uint64_t id, NetMsgType type, const NetMsgTimestamps& header, XFile& payload) {
        OnServerMessage(id, type, header, payload);
      });
    },
    &port, bind);
  if (!mUIStream) {
    KE_LOG_WARN("UI Server Init failed.");
    return false;
  }
  mUIStreamPort = port;
  return true;
}

bool Server::CreateVoxelStream(const StreamSettings& voxel, const std::array<uint32_t, 2>& params)
{
  // The voxel stream's server end, retried like the UI stream's while its port is busy:
  // its clients hand-shake and wait for acknowledgment until the streaming layer binds it.
  uint16_t voxelPort = 0;
  mVoxelStream = network::CreateServerStream(
    voxel, params,
    [this](network::IAmServer&, network::IAmServer::StateSignal&, network::IAmServer::MessageSignal& message) {
      ConnectSlot(message, [](uint64_t id, NetMsgType type, const NetMsgTimestamps& times, XFile& payload) {
        kmstreaming::KmGetStreaming().OnServerBinMessage(id, type, times, payload);
      });
    },
    &voxelPort, !voxel.bindAddress.empty()  ? voxel.bindAddress
                : voxel.noConnectionTicket ? "127.0.0.1"
                                           : std::string());
  if (!mVoxelStream) {
    network::WarnRepeatedLine(fmt::format("Server::InitNetwork: the voxel stream could not listen ({})", voxel.port));
    return false;
  }
  mVoxelStreamPort = voxelPort;
  kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  streaming.SetServerRenderModes(params[0], params[1]);
  streaming.SetMainStream(mUIStream.get());
  streaming.CreateServer(mVoxelStream.get());
  // A voxel-stream client acts with the permission of its UI context: the same session
  // gets the same client id on both streams.
  streaming.mClientPermission = [this](uint64_t clientId) { return VoxelClientPermission(clientId); };
  return true;
}

void Server::BackupPlexa()
{
  if (!mPersistFolderInUse || GetShellServices().IsStandaloneServer()) return;
  const FilePath backup = mPlexaFolder.GetParent().Join("Plexa Backup " + GetTimeStampString());
  FileSystem::CreateDir(backup);
  static const char* const kSkipped[] = {"Voxels", "Assets", "Backups", "!FileBox", "!FileSync"};
  std::vector<FilePath> folders;
  std::vector<FilePath> files;
  // Only the plexa folder's own entries: the file layer's filtered walk descends.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(mPlexaFolder.GetNativePath(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const FilePath entry(it->path());
    if (entry.IsEmpty()) continue;
    if (entry.IsDirectory()) folders.push_back(entry);
    else if (entry.IsFile()) files.push_back(entry);
  }
  for (const FilePath& folder : folders) {
    const std::string name = folder.GetFilename().ToString();
    bool skip = false;
    for (const char* skipped : kSkipped) skip = skip || name == skipped;
    if (skip) continue;
    const FilePath target = backup.Join(name);
    FileSystem::CreateDir(target);
    FileSystem::Copy(target, folder, FileSystem::Recursive);
  }
  for (const FilePath& file : files) FileSystem::Copy(backup.Join(file.GetFilename().ToString()), file, 0);
}

void Server::CopyKmFileFromOptions()
{
  const std::string option = OptionText("kmfile", std::string());
  FilePath source(option);
  if (!option.empty() && !source.IsFile()) source = GetShellServices().GetCommonAssetsFolder().Join(option);
  const FilePath target = mPlexaVoxelFolder.Join(source.GetFilename().ToString());
  // The messages stand as they are, trailing blank included, without the path.
  if (HasOption("reset-kmfile")) {
    if (!option.empty() && source.IsFile() && FileSystem::Copy(target, source, FileSystem::OverwriteExisting))
      KE_LOG_INFO("Used km file from CLI, forced reset. ");
    else
      KE_LOG_ERROR("Failed to reset km file. ");
    return;
  }
  if (option.empty() || target.IsFile()) return;
  if (source.IsFile() && FileSystem::Copy(target, source, FileSystem::OverwriteExisting))
    KE_LOG_INFO("Used km file from CLI");
  else
    KE_LOG_ERROR("Failed to copy km file. ");
}

void Server::MigrateSceneFiles()
{
  Assets& assets = Assets::Get();
  const FilePath legacy = mPlexaFolder.Join("Scene");
  const FilePath init = mPlexaFolder.Join("InitScene.keScene");
  if (legacy.IsFile() && !init.IsFile()) {
    KE_LOG_INFO("Renaming scene file: {} -> {}", "Scene", "InitScene.keScene");
    if (FileSystem::Rename(init, legacy)) assets.UpdateAssetAtPath(init.ToString(), added, std::string(), Guid(), false);
  }
  const FilePath scenes = mPlexaFolder.Join("Scenes");
  for (const char* name : {"InitScene.keScene", "PlayScene.keScene", "AutoSave.keScene"}) {
    const FilePath root = mPlexaFolder.Join(name);
    if (!root.IsFile()) continue;
    const FilePath rootSidecar = mPlexaFolder.Join(std::string(name) + ".qva");
    const FilePath moved = scenes.Join(name);
    const FilePath movedSidecar = scenes.Join(std::string(name) + ".qva");
    if (moved.Exists()) {
      KE_LOG_INFO("Deleting stale root scene file '{}' (+.qva): the newer {}/{} already exists", name, "Scenes", name);
      FileSystem::Remove(root);
      if (rootSidecar.Exists()) FileSystem::Remove(rootSidecar);
      assets.UpdateAssetAtPath(root.ToString(), removed, std::string(), Guid(), false);
      continue;
    }
    KE_LOG_INFO("Moving legacy scene file into the Scenes folder: {} -> {}/{}", name, "Scenes", name);
    if (!scenes.IsDirectory()) FileSystem::CreateDir(scenes);
    if (rootSidecar.IsFile() && !movedSidecar.Exists()) FileSystem::Rename(movedSidecar, rootSidecar);
    if (FileSystem::Rename(moved, root)) {
      assets.UpdateAssetAtPath(root.ToString(), removed, std::string(), Guid(), false);
      assets.UpdateAssetAtPath(moved.ToString(), added, std::string(), Guid(), false);
    }
  }
}

void Server::FindSceneToLoad(std::string name)
{
  mSceneToLoad.reset();
  if (name.empty()) return;
  const std::string extension = ".keScene";
  if (name.size() < extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
    name += extension;
  std::vector<FilePath> candidates = {mPlexaFolder.Join(name)};
  if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos)
    candidates.push_back(mPlexaFolder.Join("Scenes").Join(name));
  constexpr uint16_t kSceneAssetType = 609;
  for (const FilePath& candidate : candidates) {
    AssetPtr asset = Assets::Get().GetAssetByPath(candidate.ToString());
    if (asset && !asset->IsDeleted() && asset->mType == kSceneAssetType && candidate.IsFile()) {
      mSceneToLoad = asset;
      KE_LOG_INFO("Server::Init - --load-scene: {}", candidate.ToString());
      return;
    }
  }
  std::string tried;
  for (const FilePath& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate.ToString();
  KE_LOG_ERROR("Server::Init - --load-scene: scene not found in plexa, tried: {}", tried);
}

void Server::OnClose()
{
  KE_LOG_INFO("Server::OnClose");
  if (mScene) mScene->SetProcessState("Callbacks.OnClose");
  if (mLua->IsOpen()) mLua->CallbackOnClose();
  // No script HTTP answer is delivered after this; what the callback queued still leaves.
  mHttp->Close();
  SendMessages();
}

void Server::Deinit()
{
  // A post in flight is cancelled and its back-off wait woken; queued events are not sent.
  if (mAnalytics) mAnalytics->Shutdown();
  if (mHeartbeat) mHeartbeat->Shutdown(2.0);
  mHttp->Close();
  mInbox.ClearHandshakePresence();
  for (auto& [id, context] : mClientContexts) context.reset();
  mClientContexts.clear();
  mPlexaWatcher.Stop();
  // Objects first: their scripts live in the state. What a closing script made is
  // destroyed in the second pass.
  if (mScene) mScene->ForceDestroyAllObjects();
  if (mLua) mLua->CloseLua();
  if (mScene) {
    if (!mScene->ForceDestroyAllObjects())
      KE_LOG_WARN("Server::Deinit : not all objects could be destroyed and cleaned");
    mScene.reset();
  }
}

void Server::SpareOwnClientSession(const Guid& session)
{
  // Handed over in the process, not read from any message: the session names the own
  // client's connection below (IsOwnClientConnection).
  mOwnClientSession = session;
  if (mVoxelStream) mVoxelStream->SpareFromAcknowledgmentDeadline(session);
}

void Server::DisconnectAllClients(const std::string& reason)
{
  if (mUIStream) mUIStream->DisconnectAllClients(reason);
  if (mVoxelStream) mVoxelStream->DisconnectAllClients(reason);
}

uint64_t Server::GetClientSendQueueTotal() const
{
  if (!mUIStream) return 0;
  uint64_t total = 0;
  for (const auto& [id, context] : mClientContexts) total += mUIStream->GetSendQueueSize(id);
  return total;
}

void Server::EarlyUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Server", true);
  KELog::Scope hook("SUFi/Server - Early Update");
  // Scripts clients uploaded get a fresh instruction budget each frame.
  if (mLua) mLua->RearmOutsideLimits();
  if (mLuaReloadPending) {
    mLuaReloadPending = false;
    QueueChangedScriptsForClients();
    // While raised, voxel data components keep their static data for after the reset.
    if (mScene) mScene->mLuaReloading = true;
    ReloadLua();
    if (mScene) mScene->mLuaReloading = false;
  }
  if (mLua->IsOpen()) mLua->PushTime();
  CheckLoadScene();
  // Scripts also compile outside a reload (an object given a script at run time).
  PublishScriptProblem();
  InitNetwork();
  {
    KELog::Scope scope("SUFi/Server Check Connections");
    ProcessConnections();
  }
  if (mHeartbeat && mUIStream) mHeartbeat->Frame(Now(), mUIStream->GetClientCount());
  {
    KELog::Scope scope("SUFi/Server Receive Messages");
    ReceiveUIandSyncMessages();
    ServeDueResyncs();
  }
  {
    KELog::Scope scope("SUFi/Server Callbacks.update()");
    if (mScene) mScene->SetProcessState("Callbacks.Update()");
    if (mLua->IsOpen()) {
      // An update that raised stopped what it drove (the sample's fountain) with one log
      // line: it is said as its file's failure until the file loads again.
      std::string file, error;
      mLua->CallbackUpdate(Time::Get().mDeltaTime, file, error);
      if (!error.empty() && mScene) mScene->NoteScriptRaised(file, error);
    }
    // No server insertion queues objects for Callbacks.onPrefabInserted: the scripts that
    // insert a prefab get the object back from the call itself.
    RunHttpCallbacks();
  }
  RunRemoteLuaRequests();
  if (MCP* bridge = GetShellServices().GetMCP(); bridge && bridge->IsOnServer()) {
    // A relayed request made by this call goes out in this frame's send loop.
    bridge->CallTool(GetLuaState());
    ServeBridgeRequests(*bridge);
  }
  if (mScene) mScene->OnUpdate();
}

void Server::FixedUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Server", true);
  KELog::Scope hook("SUFi/Server - Fixed Update", true);
  if (mLua->IsOpen()) mLua->PushTime();
  if (mScene) mScene->FixedUpdate();
}

void Server::Update()
{
  KELog::Scope frame("SUFi/Update Frame - Server", true);
  KELog::Scope hook("SUFi/Server - Update");
  if (mAnalytics) mAnalytics->Poll();
  if (mLua->IsOpen()) mLua->PushTime();
  if (mScene) {
    // The scripts, then the scene's own systems: its server-simulated particles make the
    // births, state changes and keyframes that the send loop hands to the clients.
    KELog::Scope scope("SUFi/Server Update Scene");
    mScene->Update();
  }
}

void Server::LateUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Server", true);
  KELog::Scope hook("SUFi/Server - Late Update");
  // The uploaded scripts' metadata saves of this frame and the frames before, gathered.
  GatheredSidecars::Get().WriteDue();
  if (mScene) {
    KELog::Scope scope("SUFi/Server Late Update Scene");
    mScene->LateUpdate();
  }
  {
    KELog::Scope scope("SUFi/Server Update Clients");
    const double now = Now();
    // Over a copy: a window twin's update may make the server drop a client.
    const auto contexts = mClientContexts;
    for (const auto& [id, context] : contexts) {
      if (!context) continue;
      if (mUIStream && now >= context->mNextPingTime) {
        context->mNextPingTime = now + kPingPeriodSeconds;
        mUIStream->SendMsg(id, NetMsgType::PingRequest, network::MessagePriority::Protocol, XFile());
      }
      context->UpdateServerWindows();
    }
  }
  PrefetchBrushTextures();
  UpdateAssetMirror();
  UpdatePendingScriptMetadataUpdates();
  SendMessages();
  if (mClientChangedPlexaFiles) {
    // A client stored files into the plexa: the reset judgement runs when the timer ends.
    mClientChangedPlexaFiles = false;
    ForceLuaJudgementSoon();
  }
  {
    KELog::Scope scope("SUFi/Server Lua Garbage Collection");
    const CommandLine* cmd = GetShellServices().GetCommandLine();
    if (cmd && cmd->GetOptionBool("lua-force-full-gc-cycle", false)) mLua->GCFullCycles();
    else mLua->GCUpdate();
  }
  mLua->SyncTimeScale();
  const Time& clock = Time::Get();
  KELog::SetValue("ServerFrame/RealDeltaTime", static_cast<float>(clock.mRealDeltaTime));
  KELog::SetValue("ServerFrame/DeltaTime", static_cast<float>(clock.mDeltaTime));
  KELog::SetValue("ServerFrame/TimeScale", static_cast<float>(clock.mTimeScale));
  KELog::SetValue("ServerFrame/FixedUpdates", static_cast<float>(clock.mFixedUpdatesThisFrame));
}

void Server::RenderFrame(uint32_t view)
{
  KELog::Scope scope("Server::RenderFrame");
  // The server's voxel world is drawn by the voxel world driver, not here.
  if (mScene) mScene->RenderScene(static_cast<int32_t>(view));
}

void Server::InitPlatform(const PlatformConfig& config)
{
  mAnalytics = std::make_unique<ServerAnalytics>(config.analyticsUrl, config.apiKey);
  mHeartbeat = std::make_unique<ServerHeartbeat>(config.heartbeatUrl, config.apiKey, config.heartbeatPeriod);
}

void InstallServerMaker()
{
  SetServerMaker([] { return std::make_unique<Server>(); });
}

} // namespace ke::studio
