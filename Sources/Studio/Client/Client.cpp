#include "Client.h"
#include "ClientLuaCallbackImpl.h"
#include "Audio/Audio.h"
#include "PUI/Manager/UI.h"
#include "PUI/UIRenderer.h"
#include "PUI/Widget/Widget.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Studio/Client/Common/HttpProbes.h"
#include "Studio/Assistant/MCP.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Studio/VR/VRDrive.h"
#include "game_core/Streaming/kmStreaming.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/Input.h"
#include "Core/UI/WorldLink.h"
#include "Core/System/SystemServices.h"
#include "Core/XNode.h"
#include "Network/Stream/Http.h"
#include "Network/Stream/PlexaManager.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Components.h"
#include "Scene/ConfigStore.h"
#include "Scene/Scene.h"
#include "Core/MemoryStats.h"
#include "Scene/ServerScene.h"
#include "Scene/Script.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Client/Common/UIStreamMessage.h"
#include "ClientWorldFolders.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <exception>
#include <set>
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

bool BothStreamsReadyOrConnected()
{
  auto open = [](const ClientStream* stream) {
    if (!stream) return false;
    const ClientConnectionState s = stream->GetState();
    return s == ClientConnectionState::ReadyToAcknowledge || s == ClientConnectionState::Connected;
  };
  return open(GetSceneStreamSlot().get()) && open(GetVoxelStreamSlot().get());
}

namespace {

// A changed asset of the client's plexa that goes to the server through the asset sync.
// Scripts travel as changed files under the server's script rules; the HTTP cache and the
// agent support files are this client's own, not the plexa's content.
bool IsPlexaChangeForServer(const Asset& asset)
{
  if (asset.mType == KETYPE_LuaFile) return false;
  const std::string& path = asset.mRelPath;
  return path.substr(0, path.find('/')) != "Cache" && !IsUnderReservedName(path, ClientOwnPlexaNames());
}

std::string WithoutTrailingSlash(std::string path)
{
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A source of an earlier client of this process moves to this client's folder.
// The client's sources write sidecars: a file keeps its id from one start to the next and
// its script metadata can be saved.
void AddClientSource(const FilePath& root, const std::string& name)
{
  Assets& assets = Assets::Get();
  AssetSource* source = assets.FindSourceByName(name);
  if (!source) assets.AddSource(root.ToString(), name, false, true, false, true);
  else if (WithoutTrailingSlash(source->mRootFolder) != WithoutTrailingSlash(root.ToString()))
    source->Init(root.ToString(), source->mName, source->mReadAssetList, true);
  // The server's files never take the place of the client's own in its plexa folder.
  if (name == "Plexa-Client")
    if (AssetSource* plexa = assets.FindSourceByName(name)) plexa->mReservedNames = ClientOwnPlexaNames();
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

Client::Client()
    : mConnectionEvents(std::make_shared<EventQueue>(false))
{
  mConnectionEvents->Start();
  mLua = std::make_unique<LuaState>(false, nullptr);
  // Chosen once, like the server's: it survives every reopening of the state.
  {
    const CommandLine* options = GetShellServices().GetCommandLine();
    const std::string mode = options ? options->GetOption("lua-gc-mode", "generational") : "generational";
    mLua->SetGCMode(LuaState::GCModeFromOption(mode, LuaState::kGCGenerational));
  }
  mUI = std::make_unique<ui::UI>(mLua.get());
  mVR = std::make_unique<VRDrive>();
  // The user's UI scale as the settings keep it (SetUserScale writes it there), before any
  // script can ask for it.
  if (const float userScale = GlobalConfig::Get().Get<float>(KE_SETTING("UI/UserUIScale"), 1.0f); userScale != 1.0f)
    mUI->Scale().LoadUserScale(userScale);
  // The platform requests run on pool workers: the HTTP set-up happens here, on the frame thread.
  network::http::GlobalInit();
  KE_LOG_INFO("Creating Client");
  ShellServices& shell = GetShellServices();
  const FilePath appData = shell.GetAppDataFolder();
  mUserDataFolder = shell.GetUserDataFolder();
  mScriptSysFolder = appData.Join("ScriptSys");

  mPlexaFolder = mUserDataFolder.Join("Plexa-Client");
  FileSystem::CreateDir(mPlexaFolder);
  AddClientSource(mPlexaFolder, "Plexa-Client");
  // From here on its changed assets are listed for the server (what the scan found is not).
  if (AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client")) plexa->CollectChangedIds(true);
  const FilePath common = mUserDataFolder.Join("Common Assets");
  FileSystem::CreateDir(common);
  AddClientSource(common, "Common Assets-Client");
  const FilePath cache = mUserDataFolder.Join("ClientCache");
  FileSystem::CreateDir(cache.Join("Http/WorldCovers"));
  AddClientSource(cache, "Client Cache");

  GetSceneStreamSlot() = network::CreateClientStream("scene-stream", ClientConnectSettings(), nullptr);
  GetVoxelStreamSlot() =
    network::CreateClientStream("voxel-stream", ClientConnectSettings(ClientConnectSettings::VoxelStream{}), nullptr);
  // The voxel streaming core acknowledges this stream and takes its frames once the
  // voxel world starts streaming; the client acknowledges only the UI stream.
  kmstreaming::KmGetStreaming().SetVoxelClientStream(GetVoxelStreamSlot().get(), shell.GetFrameTaskDispatcher());

  KE_LOG_INFO("Copying Lua Api to user data path");
  const FilePath luaApi = mUserDataFolder.Join("LuaApi");
  FileSystem::CreateDir(luaApi);
  const FilePath luaApiSource = appData.Join("Studio/LuaApi");
  if (luaApiSource.Exists())
    FileSystem::Copy(luaApi, luaApiSource, FileSystem::Recursive | FileSystem::OverwriteExisting);
  CopyWorkspaceFile(mPlexaFolder);
  // Received assets: a stored one ends its wait in the initial sync and reaches the
  // scene's scripts; the shader translation request handler stays empty, so the server's
  // requests get the transfer's refusal.
  mAssetSync.mOnAssetStored = [this](const AssetPtr& asset) { OnAssetSyncedIn(asset); };
  // A world's files are written and synced off the frame thread.
  mAssetSync.mDeferStores = true;
  mAssetSync.mOnShaderAnswer = [this](uint64_t key, uint8_t status, const std::string& vertexWgsl,
                                      const std::string& fragmentWgsl, const std::string& error) {
    mShaders.ReceiveTranslationAnswer(key, status, vertexWgsl, fragmentWgsl, error);
  };
  mAssetSync.mOnCatalogueEntry = [this](const AssetSidecar& sidecar, const std::string& path, uint64_t size) {
    OnRemoteAssetSyncedIn(sidecar, path, size);
  };
  mPeriodicWork.Start(Now());
}

Client::~Client()
{
  ReleaseSlots();
  mWorldLinks.StopResults();
  mConnectionEvents->Stop(true);
  Shutdown();
  mWorldLinks.WaitForTasks();
}

void Client::Shutdown()
{
  // A world's own settings are written once more as its session ends, and what its
  // scripts' gathered saves still wait for, within the bound the end's writer has.
  scene::ConfigMap::GetInstance()->SaveWorldStore();
  GatheredSidecars::Get().WriteAll(GatheredSidecars::Clock::now() + GatheredSidecars::kEndWriteBound);
  // A running attempt ends at its next check; it must not outlive the streams.
  mConnectTasks.Cancel();
  mConnectTasks.Wait();
  // A sign-in worker still running must not write the stored session from here on.
  mSignIn.Cancel(1.0);
  // The streaming core lets go of the voxel stream and the shell's task queue before the
  // stream goes: nothing of this client may outlive it there.
  if (kmstreaming::KmGetStreaming().IsVoxelClientStream(GetVoxelStreamSlot().get()))
    kmstreaming::KmGetStreaming().SetVoxelClientStream(nullptr, nullptr);
  // The streams go without their Close: that disconnects each client end, which warns
  // that the connection to the server is lost, and a client that closes lost nothing.
  // Destroying a stream stops its client end's threads and closes its socket all the same.
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) slot->reset();
  mLocalEdits.StopWatching();
  if (mClientScene) mClientScene->Shutdown();
  // The windows' script objects and handlers live in the state: dropped while it is open,
  // so a window destroyed with the manager later touches no closed state.
  if (mUI) mUI->ResetLua();
  if (mLua) mLua->CloseLua();
  // Sources that follow scene objects co-own them: the device lets go before the scene.
  mAudio.reset();
  // The VR device and its runtime session close with the client's shut-down.
  if (mVR) mVR->Destroy();
  ++mSceneGeneration;
  mClientScene.reset();
}

void Client::SetPlexaURL(const std::string& url)
{
  mPlexaUrl = url;
  KE_LOG_INFO("Client::SetPlexaURL: {}", RedactUrlQuery(url));
}

void Client::GetViewPanelRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const
{
  const ui::UI::Recti r = mUI ? mUI->GetViewPanelRect() : ui::UI::Recti{0, 0, 0, 0};
  left = r[0], top = r[1], right = r[2], bottom = r[3];
}

bool Client::GetActiveCameraFrustum(Frustum& out) const
{
  if (!mClientScene) return false;
  const std::shared_ptr<scene::Camera> camera = mClientScene->GetActiveCamera();
  if (!camera) return false;
  out = camera->GetFrustum();
  return true;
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
  GatheredSidecars::Get().DropBelow(mPlexaFolder.ToString());
  FileSystem::Remove(mPlexaFolder);
  FileSystem::CreateDir(mPlexaFolder);
  // What a killed run left of any world's transfers, whatever world this start joins.
  WorldFolders::SweepLeftovers(mUserDataFolder);
  mWorldStore.HelloWorld().clear();
  // The world's store is counted here, not before the clearing: what the last session left
  // in this folder is gone and must take none of this session's quota.
  mWorldStore.Reset(mPlexaFolder);
  // Into the emptied folder; what a server sends never replaces these (the source's
  // reserved names). The workspace the constructor copied went with the clearing, which
  // would leave a start whose world names no plexa without one: copied again.
  CopyWorkspaceFile(mPlexaFolder);
  shell.CopyPlexaAIFiles(mPlexaFolder, false);
  mWorldStore.GenericFolderWorld().clear();
  // A client joined to a world over the network runs the world's scripts; with its
  // server in the process, the user's own. The last session's changes end here.
  scene::ConfigMap::GetInstance()->BeginSession(!alsoHostsServer);
  system::ResetClipboardNotices();
  system::ResetProgramStartNotices();
  shell.AddProfilerPhase("Client plexa folder prepared");

  const FilePath appData = shell.GetAppDataFolder();
  mEulaText.clear();
  assets.ReadText(appData.Join("UI/EULA.txt").ToString(), mEulaText);
  BuildCredits();
  shell.AddProfilerPhase("Client static files loaded");

  KE_LOG_INFO("Create Client Scene");
  ++mSceneGeneration;
  mClientScene.reset();
  auto clientScene = std::make_unique<scene::ClientScene>(mLua.get(), &mCameraState, const_cast<CommandLine*>(Options()));
  clientScene->SetClientId(static_cast<uint32_t>(mClientId));
  mClientScene = std::move(clientScene);
  // A voxel world made before the scene hands its context over now.
  if (mFirstScene) mClientScene->SetVoxelContext(mFirstScene->GetVoxelContext());
  mClientScene->SetFolders(mPlexaFolder, FilePath());
  const Vec2f& view = mViewSizes.GetViewSize();
  mClientScene->SetViewportSize(std::trunc(view.x), std::trunc(view.y));
  shell.AddProfilerPhase("Client scene created");
  // The old device goes first: closing it clears the current OpenAL context, which
  // would take the new device's with it.
  mAudio.reset();
  mAudio = audio::Audio::Create();
  mAudio->SetMasterVolume(GetVolumeSetting(KE_SETTING("Editor/MasterVolume"), 0.5f));
  mAudio->SetSoundVolume(GetVolumeSetting(KE_SETTING("Editor/SoundVolume"), 1.0f));
  mAudio->SetMusicVolume(GetVolumeSetting(KE_SETTING("Editor/MusicVolume"), 1.0f));
  mAudio->SetSoundMemoryLimit(
    audio::SoundMemoryLimitFromMiB(GetFloatSetting(KE_SETTING("Editor/SoundMemoryMiB"), 256.0f)));
  shell.AddProfilerPhase("Client audio initialized");
  // The graphics options' shader overrides as the user left them; a stored text the shader
  // loader refuses is logged there and the current overrides stay.
  {
    const std::string defines =
      GlobalConfig::Get().Get<std::string>(KE_SETTING("Graphics/VPuzzle/Defines"), std::string());
    if (defines != render::GetGraphicsOptionsShaderDefines() && render::SetGraphicsOptionsShaderDefines(defines))
      mShaders.RequestReload(0.1);
  }
  RegisterLua();
  shell.AddProfilerPhase("Client Lua initialized");
  mUI->Init(std::filesystem::path(appData.ToString()).wstring());
  mUI->ReloadWindowScripts();
  const CommandLine* options = Options();
  const int64_t probePort = options ? options->GetOptionInt64("show-shutdown-http-test-port", 0) : 0;
  if (probePort >= 1 && probePort <= 65535) mHttp.GetRequests().StartShutdownProbe(static_cast<uint16_t>(probePort));
  shell.AddProfilerPhase("Client UI initialized");
  mUI->ShowOnlyDockSpace();
  shell.AddProfilerPhase("Client UI app-start complete");
  ApplyUIScaleSettings();
  mLocalEdits.Watch(mPlexaFolder);
}

void Client::ApplyUIScaleSettings()
{
  auto& settings = GlobalConfig::Get();
  mUI->Scale().SetAdaptiveScale(settings.Get<bool>(KE_SETTING("UI/AdaptiveScale"), false));
  mUI->Scale().SetUseDisplayScale(settings.Get<bool>(KE_SETTING("UI/UseDisplayScale"), true));
  // The user scale was loaded with the UI manager, before any script could ask for it.
}

void Client::LoadCredits(const FilePath& appData)
{
  // Every file of the credits folder in name order, each under a header with its name.
  mCreditsText.clear();
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(appData.ToString()) / "Credits";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && entry.path().extension() != ".qva") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    std::string text;
    if (!Assets::Get().ReadText(file.string(), text)) continue;
    mCreditsText += "\n\n======== " + file.stem().string() + " ========\n" + text;
  }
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
        constexpr std::string_view key = KE_SETTING("StartUp/PlexalLink");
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

std::string Client::HelloWorldText(bool uiPort) const
{
  const std::string id = mPlexaId.IsEmpty() ? std::string() : mPlexaId.ToString();
  // The studio's own client reaches its own server, on whichever port it has this run.
  if (GetShellServices().HostsServer()) return WorldFolders::WorldText("studio", 0, id);
  // The server's port is the voxel stream's, P of -server-port: the world list recorded
  // the UI stream's (P + 1), which no user gives.
  const ClientStream* stream = uiPort ? nullptr : GetVoxelStreamSlot().get();
  if (!stream) stream = GetSceneStreamSlot().get();
  return WorldFolders::WorldText(stream ? stream->GetHost() : std::string(), stream ? stream->GetPort() : 0, id);
}

std::string Client::HelloSite() const
{
  // The host of the world's text, as the user typed it (the world list reads a line's
  // site the same way): ports of one host are one site, whatever its name resolves to.
  return WorldFolders::SiteOf(WorldFolders::HostOf(HelloWorldText()));
}

void Client::InitPlexaClient()
{
  const std::string world = HelloWorldText();
  // The scripts running are the last world's: left running past another world's Hello
  // they wrote their keys into that world's store, a fresh one at every new id. They stop
  // once the new world's folder and store are open; the new world's own start with its
  // bundle.
  std::string& lastWorld = mWorldStore.HelloWorld();
  const bool otherWorld = !lastWorld.empty() && lastWorld != world && mReceiver.GetScriptGeneration() != 0;
  // A folder listed off the frame: the client stays in the last world (its store, its
  // scripts) until the listing is done, and the rest happens then (FinishWorldOpening).
  if (OpenWorldOfHello(world)) return;
  lastWorld = world;
  if (otherWorld && mLua && mLua->IsOpen()) {
    KE_LOG_INFO("InitPlexaClient: another world's Hello; the last world's scripts stop");
    ReloadClientLua();
  }
}

bool Client::OpenWorldOfHello(const std::string& world)
{
  // The world's gathered saves keep its site's pace, whatever id the Hello names.
  const std::string site = HelloSite();
  GatheredSidecars::Get().SetSite(site);
  scene::ConfigMap& config = *scene::ConfigMap::GetInstance();
  const FilePath generic = mUserDataFolder.Join("Plexa-Client");
  std::string name, problem;
  if (!mPlexaId.IsEmpty())
    name = WorldFolders::FolderFor(mUserDataFolder, world, site, mPlexaId.ToString(), problem,
                                   HelloWorldText(true));
  if (name.empty()) {
    // A world that names no id, or whose folder could not be registered, is kept by no
    // folder: the generic one, which every start empties, with its settings for the
    // session only. A folder another world used in this process is not its own.
    if (mOpening.Cancel()) GetShellServices().SetStatus(mFullyStarted ? RunningStatus() : std::string("Connected"));
    config.OpenWorldStore(FilePath(), world);
    const std::string why = problem.empty() ? "no plexa id received (a world's server names one with -plexa-id)"
                                            : "plexa " + mPlexaId.ToString() + " gets no folder of its own: " + problem;
    const auto say = [&](const std::string& text) {
      if (problem.empty()) KE_LOG_WARN("InitPlexaClient: {}", text);
      else KE_LOG_ERROR("InitPlexaClient: {}", text);
    };
    std::string& genericWorld = mWorldStore.GenericFolderWorld();
    if (mPlexaFolder.ToString() == generic.ToString() && (genericWorld.empty() || genericWorld == world)) {
      genericWorld = world;
      say(why + "; this world's files go to '" + generic.ToString() +
          "', which every start empties, and its settings last for this session only");
      return false;
    }
    say(why + "; '" + mPlexaFolder.ToString() + "' holds another world's files, starting again in an empty '" +
        generic.ToString() + "'");
    genericWorld = world;
    Assets::Get().DeleteAssetPath(generic.ToString());
    // The last world's waiting saves would land in the next one's folder.
    GatheredSidecars::Get().DropBelow(generic.ToString());
    FileSystem::Remove(generic);
    MoveToPlexaFolder(generic);
    return false;
  }
  if (mLoadedPlexaUrl.empty()) mLoadedPlexaUrl = mPlexaUrl;
  // The folder name comes only from the id's text form, never from anything the server
  // or the URL spells out.
  const FilePath folder = mUserDataFolder.Join(name);
  // A repeated Hello of the open world purges nothing: its scripts are the ones its bundles
  // wrote in this session, which the next bundle replaces or removes. Purging at every
  // Hello walked the whole folder on the frame, and a server sending its Hello again held
  // the client for as long as that took. One that comes back to it while another folder
  // is listed drops that opening.
  if (folder.ToString() == mPlexaFolder.ToString()) {
    if (mOpening.Cancel()) GetShellServices().SetStatus(mFullyStarted ? RunningStatus() : std::string("Connected"));
    // The world's own settings, beside its folder, where nothing a server sends can land.
    config.OpenWorldStore(mUserDataFolder.Join(name + ".keConfig"), world);
    return false;
  }
  // The folder whose listing is under way: it goes on.
  if (const WorldOpening::Plan* plan = mOpening.GetPlan(); plan && plan->folder.ToString() == folder.ToString())
    return true;
  // Listing a world's folder and registering its files took seconds of the frame with many
  // files, at each switch of id a server sent: a worker lists it, a later Hello supersedes
  // it, and the world's messages wait for it as they wait for the purge.
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  if (!source) source = Assets::Get().FindSourceByName("App Data");
  if (!source) {
    config.OpenWorldStore(mUserDataFolder.Join(name + ".keConfig"), world);
    MoveToPlexaFolder(folder);
    mReceiver.PurgeWrittenScripts(folder);
    return false;
  }
  const std::string& lastWorld = mWorldStore.HelloWorld();
  const bool otherWorld = !lastWorld.empty() && lastWorld != world && mReceiver.GetScriptGeneration() != 0;
  KE_LOG_INFO("InitPlexaClient: opening plexa folder '{}'", folder.ToString());
  mOpening.Start({folder, world, name, otherWorld, mPlexaId}, *source);
  GetShellServices().SetStatus("Connected; opening the world's folder '" + name + "'...");
  return true;
}

bool Client::FinishWorldOpening()
{
  if (!mOpening.IsOpening()) return true;
  WorldOpening::Plan plan;
  std::unique_ptr<AssetSource> staged = mOpening.TakeDone(plan);
  if (!staged) return false;
  // The world's own settings, beside its folder, where nothing a server sends can land.
  scene::ConfigMap::GetInstance()->OpenWorldStore(mUserDataFolder.Join(plan.name + ".keConfig"), plan.world);
  MoveToPlexaFolder(plan.folder, staged.get());
  // The coming bundle starts from a folder without another start's scripts: only the ones
  // the client wrote there go, named by the folder's list, removed off the frame (the
  // world's messages wait for it). It starts once the source has moved to the folder: the
  // purge's outcome takes the files it removed out of the source's listing.
  mReceiver.PurgeWrittenScripts(plan.folder);
  mWorldStore.HelloWorld() = plan.world;
  if (plan.otherWorld && mLua && mLua->IsOpen()) {
    KE_LOG_INFO("InitPlexaClient: another world's Hello; the last world's scripts stop");
    ReloadClientLua();
  }
  GetShellServices().SetStatus(mFullyStarted ? RunningStatus() : std::string("Connected"));
  return true;
}

void Client::MoveToPlexaFolder(const FilePath& folder, AssetSource* staged)
{
  KE_LOG_INFO("InitPlexaClient: plexa folder '{}'", folder.ToString());
  mHttp.GetRequests().CancelAll();
  FileSystem::CreateDir(folder);
  mPlexaFolder = folder;
  mWorldStore.Reset(folder);
  // The source keeps its name and options and moves to the new root.
  Assets& assets = Assets::Get();
  AssetSource* source = assets.FindSourceByName("Plexa-Client");
  if (!source) source = assets.FindSourceByName("App Data");
  if (source) {
    if (staged) source->AdoptListing(*staged);
    else source->Init(folder.ToString(), source->mName, source->mReadAssetList, source->mWriteSidecars);
    if (!source->GetAssetsOfType(1016).empty()) mShaders.RequestReload(0.3);
  }
  // What a server sends never replaces these (the source's reserved names), so they are
  // copied when the folder opens, not after the world's files.
  CopyWorkspaceFile(folder);
  GetShellServices().CopyPlexaAIFiles(folder, false);
  if (mClientScene) mClientScene->SetFolders(folder, FilePath());
  mLocalEdits.Watch(folder);
  LinkAgentFolderToWorld();
}

void Client::CopyWorkspaceFile(const FilePath& folder) const
{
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
  // Every connect is a join: a stop of the world's scripts lasts until the next one.
  ++mJoin;
  mConnectionFailureReason.clear();
  ConnectStreams(mPlexaUrl);
}

void Client::ConnectStreams(std::string plexaUrl)
{
  std::lock_guard<std::mutex> lock(mConnectTasks.GetStreamConfigLock());
  ClientStream* voxel = GetVoxelStreamSlot().get();
  ClientStream* ui = GetSceneStreamSlot().get();
  const ClientConnectSettings uiSettings;
  const ClientConnectSettings voxelSettings{ClientConnectSettings::VoxelStream{}};
  StreamAddress voxelAddress = AddressOf(voxelSettings);
  StreamAddress uiAddress = AddressOf(uiSettings);
  mStreamSetup.ClearServerPorts();
  mStreamSetup.ApplyServerPorts();
  if (mStreamSetup.GetVoxelPort()) voxelAddress.port = mStreamSetup.GetVoxelPort();
  if (mStreamSetup.GetUIPort()) uiAddress.port = mStreamSetup.GetUIPort();
  // The local server search names the host it is looking at.
  if (!mLocalSearch.GetHost().empty()) voxelAddress.host = uiAddress.host = mLocalSearch.GetHost();

  const CommandLine* options = Options();
  const std::string optionTicket = options ? options->GetOption("connection_ticket", "") : std::string();
  mStreamSetup.GiveTickets(voxel, ui, optionTicket);

  const bool inProcessPorts = mStreamSetup.GetVoxelPort() && mStreamSetup.GetUIPort() && GetShellServices().HostsServer();
  const ConnectPlan plan = PlanConnect(options, std::move(plexaUrl), voxelAddress, uiAddress, inProcessPorts);
  if (!plan.usePlatform) {
    ApplyAddress(voxel, plan.voxel);
    ApplyAddress(ui, plan.ui);
  }
  const uint64_t generation = mConnectTasks.NewGeneration();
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
      event.generation = mConnectTasks.GetGeneration();
      if (auto queue = events.lock()) queue->Push(std::move(event));
    });
  };
  mConnectTasks.ClearCancel();
  mConnectionFailureReason.clear();
  mConnectionLoss.BeginAttempt();
  // A new connection's frames start at index 0 again; a process that hosts the
  // voxel server keeps the counters its clients rely on.
  if (!kmstreaming::KmGetStreaming().HostsServer()) kmstreaming::KmGetStreaming().ResetClientSideState();
  mOutgoingMessageIndex = 0;
  mReceiver.Reset();
  // The attempt is under way from here, not from when its task runs: until then the
  // loss watch would take the last connection's closed streams for this attempt's failure
  // and reset it.
  ConnectTasks::SetBothStates(ClientConnectionState::Connecting);

  mConnectTasks.Start(generation, plan.plexaUrl, plan.usePlatform, setup);
}

bool Client::BuildUIMessage(XFile& message)
{
  message = XFile();
  BeginUIMessage(message);
  constexpr ChunkDirection kOut = ChunkDirection::ToServer;
  mOutbox.WriteHelloAnswer(message);
  mOutbox.WriteScriptsRequest(message);
  // A viewer's edits never reach the server.
  if (mClientPermission == 0) mOutbox.DropEdits();
  mOutbox.WriteChangedFiles(message, mPlexaFolder, GetShellServices().GetAppDataFolder());
  // This process's bridge asks the server (run Lua there, its Lua errors); then the
  // answers to what the server's bridge asked of this client.
  if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer()) {
    if (RunLuaRecord* run = bridge->TakeServerRunLuaRecord()) {
      WriteChunk(message, kOut, UIBufferChunk::RunLuaOverNetwork, ChunkFields{run->code, run->requestId});
      run->sent = true;
    }
    if (bridge->IsServerErrorsRequestPending()) {
      WriteChunk(message, kOut, UIBufferChunk::GetLuaErrorsOverNetwork, ChunkFields{});
      bridge->MarkServerErrorsRequestSent();
    }
  }
  mOutbox.WriteAnswers(message);
  std::vector<ServerWindowQueue::WindowMessage> visibility;
  mServerWindows.WriteChunks(message, mUI.get(), visibility);
  mOutbox.WriteAgentLogFiles(message, mPlexaFolder);
  {
    const ClientStream* ui = GetSceneStreamSlot().get();
    const uint64_t backlog = ui ? ui->GetSendQueueBytes() : 0;
    mShaders.QueueTranslationRequests(mAssetSync);
    if (AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client")) {
      // Content a script or a text load asked for and the catalogue only lists.
      std::vector<Guid> wanted;
      plexa->TakeContentRequests(wanted);
      for (const Guid& id : wanted) mAssetSync.RequestCatalogueAsset(id);
      for (const Guid& id : plexa->TakeChangedIds())
        if (AssetPtr asset = plexa->FindAssetById(id); asset && IsPlexaChangeForServer(*asset))
          mAssetSync.QueueChangedAsset(asset);
    }
    std::string sync;
    mAssetSync.WriteSyncMessage(sync, backlog, mReceiver.GetPing());
    if (!sync.empty()) WriteChunk(message, kOut, UIBufferChunk::AssetSync, ChunkFields{ChunkBytes{std::move(sync)}});
  }
  ServerWindowQueue::WriteVisibility(message, visibility);
  mOutbox.WriteSceneResyncRequest(message);
  return HasMessageBody(message);
}

void Client::SendMessages()
{
  KELog::Scope scope("SUFi/Client Send Messages");
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui || ui->GetState() != ClientConnectionState::Connected) return;
  XFile message;
  if (BuildUIMessage(message)) SendMessageScene(std::move(message));
  if (XFile sync = mOutbox.TakePendingSyncMessage(); HasMessageBody(sync)) SendMessageSync(std::move(sync));
  // Scripts' calls to the server: none before the first scripts arrived.
  if (mReceiver.GetScriptGeneration() != 0 && mLua && mLua->IsOpen()) {
    for (auto& [id, record] : mLua->FinishFrameRecords()) SendMessageSync(std::move(record));
    mLua->ResetFrameRecords(mReceiver.GetAppliedGeneration());
  }
}

void Client::SendRequestClientPermission(uint16_t permission)
{
  ClientStream* ui = GetSceneStreamSlot().get();
  if (!ui || ui->GetState() != ClientConnectionState::Connected) {
    if (!ui || ui->GetState() < ClientConnectionState::Connected)
      KE_LOG_WARN("Client::SendRequestClientPermission - connection not established");
    return;
  }
  XFile message;
  BeginUIMessage(message);
  WriteChunk(message, ChunkDirection::ToServer, UIBufferChunk::ClientPermission, ChunkFields{permission});
  SendMessageScene(std::move(message));
}

void Client::RequestThumbnail(const Guid& id) { mAssetSync.RequestThumbnail(id); }

void Client::ResetConnectionState(const std::string& reason)
{
  mConnectTasks.Cancel();
  // The world left keeps its last saved state; its scripts' gathered saves stay with the
  // writer at their site's pace (a reconnect starts no pace afresh).
  scene::ConfigMap::GetInstance()->SaveWorldStore();
  std::lock_guard<std::mutex> lock(mConnectTasks.GetStreamConfigLock());
  if (!reason.empty()) mConnectionFailureReason = reason;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) {
    if (!*slot) continue;
    (*slot)->Close();
    // An attempt cancelled before it reached the stream layer left only its own mark,
    // which Close does not clear: the attempt is over.
    if ((*slot)->GetState() == ClientConnectionState::Connecting)
      (*slot)->SetClientState(ClientConnectionState::Disconnected);
  }
  // A sync cut off here ends without its "done" callback.
  mInitialSync.Cancel();
  mFullyStarted = false;
  mReceiver.ForgetScriptsStarted();
  mReceiver.DropHeldFiles();
  mPendingScripts.clear();
  mHttp.GetRequests().CancelAll();
  mOutbox.CancelScriptsRequest();
}

void Client::StartPendingScripts()
{
  if (mPendingScripts.empty()) return;
  // All compile before any attaches, all attach before any starts: a script's Start
  // sees every other new script attached.
  if (mClientScene) mClientScene->SetProcessState("Load Scripts");
  for (const auto& script : mPendingScripts) script->Compile();
  if (mClientScene) mClientScene->SetProcessState("Attach");
  for (const auto& script : mPendingScripts) script->Attach();
  if (mClientScene) mClientScene->SetProcessState("Start");
  for (const auto& script : mPendingScripts) script->Start();
  mPendingScripts.clear();
}

void Client::DisconnectByUser()
{
  mUrlGiven = false;
  DisconnectByUser(std::string());
}

void Client::DisconnectByUser(const std::string& reason)
{
  KE_LOG_INFO("Disconnect requested by the player - returning to the Connect screen");
  mConnectionLoss.OnPlayerDisconnect();
  ResetConnectionState(reason);
}

void Client::ConnectToPlexaUrl(const std::string& url)
{
  // Only a platform that can relaunch itself switches worlds; this one keeps its plexa.
  if (IsConnected()) return;
  mStreamSetup.ApplyServerPorts();
  SetPlexaURL(url);
  mSignIn.RefreshAuthToken(GetAuthFile());
  mUrlGiven = true;
}

void Client::BlockWorldSwitch(const std::string& askedUrl)
{
  // The mobile platform's branch (write the asked URL into "StartUp/PlexalLink" and
  // relaunch) is not built: this build runs on Linux, which cannot relaunch into it.
  mPlexaUrl = mLoadedPlexaUrl;
  KE_LOG_WARN("World switch to '{}' refused: '{}' is already loaded in this session, the app has to be restarted",
              RedactUrlQuery(askedUrl), RedactUrlQuery(mLoadedPlexaUrl));
  CallGlobalCallback(mLua.get(), "onWorldSwitchNeedsRestart", askedUrl);
}

void Client::CloseApp() { GetShellServices().RequestExitApp("Client::CloseApp() (Lua CloseApp or client request)"); }

std::string Client::GetConnectionStatus() const
{
  const ClientStream* ui = GetSceneStreamSlot().get();
  const ClientConnectionState state = ui ? ui->GetState() : ClientConnectionState::Unknown;
  // While a standalone app finds or starts its local server, a failed try is still the
  // connecting phase.
  if (IsFindingLocalServer() &&
      (state == ClientConnectionState::Unknown || state == ClientConnectionState::FailedToConnect))
    return "Connecting";
  return ConnectionStatusText(state);
}

bool Client::IsFindingLocalServer() const
{
  return GetShellServices().IsStandaloneApp() && mLocalSearch.IsLookingOrWaiting();
}

std::string Client::GetConnectionStatusDetailed() const
{
  if (IsFindingLocalServer() && !mLocalSearch.GetStartupMessage().empty()) return mLocalSearch.GetStartupMessage();
  const ClientStream* ui = GetSceneStreamSlot().get();
  const std::string platform = mPlatformStatus.GetStatus();
  return ConnectionStatusDetailedText(ui ? ui->GetState() : ClientConnectionState::Unknown, platform,
                                      mConnectionFailureReason);
}

void InstallClientMaker()
{
  SetClientMaker([] { return std::make_unique<Client>(); });
}

void Client::RenderClientScene(uint32_t view)
{
  if (!mClientScene) return;
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion("RenderClientScene");
  mClientScene->RenderScene(int32_t(view));
  pre.EndDebugRegion();
}

void Client::AddSceneMemoryStats(MemoryStatsRecord& record)
{
  if (mClientScene) mClientScene->GetMemoryStats(record);
  if (mUI) mUI->GetMemoryStats(record);
}

void Client::AddStats(MemoryStatsRecord& record)
{
  if (mAudio) mAudio->GetMemoryStats(record);
  // The UI manager's entries come with the scene's (AddSceneMemoryStats).
  if (const ClientStream* ui = GetSceneStreamSlot().get(); ui && ui->GetClient())
    record.AddCounter("Net Send Queue", ui->GetSendQueueSize());
}

float GetFloatSetting(std::string_view key, float defaultValue)
{
  KEAny value;
  if (!GlobalConfig::Get().GetValue(key, value) || !value.HasValue()) return defaultValue;
  const uint16_t type = value.GetType();
  if (type == KETYPE_float || type == KETYPE_double) return static_cast<float>(value.GetDouble());
  if (type >= KETYPE_int8 && type <= KETYPE_uint64) return static_cast<float>(value.GetInt64());
  return defaultValue;
}

float GetVolumeSetting(std::string_view key, float defaultValue)
{
  const float volume = GetFloatSetting(key, defaultValue);
  return std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : defaultValue;
}

} // namespace ke::studio
