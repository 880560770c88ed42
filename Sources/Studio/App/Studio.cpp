#include "Studio.h"
#include "Studio/Client/ClientStudioHooks.h"
#include "Audio/Audio.h"

#include "AppStartupProfiler.h"
#include "BuiltinNames.h"
#include "BuildStamp.h"
#include "Context.h"
#include "DeinitHooks.h"
#include "EngineTypes.h"
#include "LuaReg.h"
#include "StudioOptions.h"
#include "StudioText.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetImage/AssetImage.h"
#include "Core/Image/ImageScript.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/File/FileSystem.h"
#include "Core/File/FileSystemWatcher.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/EngineLibraryHooks.h"
#include "Core/Log/LogFiles.h"
#include "Core/Log/Logger.h"
#include "Core/PlatformSettings.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/AsyncCallScheduler.h"
#include "Core/Thread/Thread.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/InputLua.h"
#include "Core/UI/DisplayErrors.h"
#include "Core/UI/PlatformEvents.h"
#include "PUI/UIMeshObject.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Manager/UI.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Renderer.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Kelvane/LightprobeAgent.h"
#include "Studio/Kelvane/VoxelFirstScene.h"
#include "Studio/Render/DebugObject.h"
#include "Studio/Render/RenderPixelCheck.h"
#include "Studio/Server/Server.h"
#include "Studio/Server/ServerSide.h"
#include "km_t/TLogStream.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace ke::studio {

// The process's frame task pools, replaced by each start-up and destroyed by shut-down.
std::unique_ptr<FramePool>& StudioAppFramePool()
{
  static std::unique_ptr<FramePool> pool;
  return pool;
}

namespace {

// The logger's level for a CoreMessageLevel name; the registry's error and the default
// for any other text.
uint32_t LogLevelFromName(const std::string& name, uint32_t defaultLevel)
{
  const KETypeInfo* info = KETypeGetInfo(KETYPE_CoreMessageLevel);
  if (!info) {
    kelogerr("KETypeStringToEnum: KEType not registered");
    return defaultLevel;
  }
  auto it = info->enumNameToValue.find(name);
  if (it == info->enumNameToValue.end()) {
    kelogerr("KETypeStringToEnum: Enum value not found. Enum: " + info->name + ", Value: " + name);
    static const char* const kNames[] = {"Critical", "Error", "Warn", "Info", "Debug", "Trace"};
    KE_LOG_WARN("Studio::Init0: option -log-level '{}' is not a level name (Critical, Error, Warn, Info, Debug, "
                "Trace); using {}",
                name, defaultLevel < std::size(kNames) ? kNames[defaultLevel] : "Off");
    return defaultLevel;
  }
  return static_cast<uint32_t>(it->second);
}

const char* EnabledText(bool on) { return on ? "Enabled" : "Disabled"; }

} // namespace

// ---------------------------------------------------------------------------------------
// Process-level object

void InitDispatcher()
{
  Context& context = GetContext();
  context.mFrameDispatcher = std::make_shared<Dispatcher>("frame dispatcher", false, true, Dispatcher::Kind::Frame);
  context.mLoadingResultsDispatcher =
    std::make_shared<Dispatcher>("update loading results", false, true, Dispatcher::Kind::UpdatePhase);
  context.mLoadingResultsDispatcher->BindToThisThread();
  KE_LOG_INFO("main dispatcher initialized");
}

void CloseDispatcher()
{
  KE_LOG_INFO("closing main dispatcher");
  Context& context = GetContext();
  std::weak_ptr<Dispatcher> frame = context.mFrameDispatcher;
  context.mFrameDispatcher.reset();
  context.mLoadingResultsDispatcher.reset();
  if (!frame.expired()) KE_LOG_ERROR("main dispatcher still referenced");
}


bool Studio::Run(CommandLine& commandLine)
{
  Studio studio(commandLine);
  return studio.GetInitFailed();
}

Studio::Studio(CommandLine& commandLine)
  : mWatchDogDispatcher("watch_dog_dispatcher", false, true, Dispatcher::Kind::Queue)
{
  Construct(commandLine);
  Context& context = GetContext();
  context.mFrameDispatcher->RunThread([this]() { return RunInit(); },
    [this](bool) { Deinit(); },
    [this](Dispatcher&) { StepFrame(); });
  context.mFrameDispatcher->JoinThread();
  CloseDispatcher();
  if (crashrpt::IsReportingOn()) crashrpt::Close();
  ShutdownLogger();
}

Studio::Studio(CommandLine& commandLine, CallerDriven)
  : mCallerDriven(true), mWatchDogDispatcher("watch_dog_dispatcher", false, true, Dispatcher::Kind::Queue)
{
  Construct(commandLine);
  RunInit();
}

bool Studio::RunInit()
{
  bool ok = false;
  try {
    ok = Init();
  } catch (const std::exception& e) {
    // A start-up that throws has failed like any other: the exit code says so.
    KE_LOG_CRITICAL("Studio::Init: start-up stopped by an exception ({})", e.what());
  }
  if (ok) return true;
  Context& context = GetContext();
  if (context.GetExitReason().empty()) context.RequestExitApp("Studio::Init() failed - see the errors above");
  mInitFailed = true;
  return false;
}

void Studio::Construct(CommandLine& commandLine)
{
  AppStartupProfiler& profiler = GetAppStartupProfiler();
  profiler.AddPhase("Studio::Studio");
  Context& context = GetContext();
  mDefaultParticleTexture.mId = Guid::FromString(kDefaultParticleTextureId);
  mDefaultParticleTexture.mType = KETYPE_Texture;
  // Before logging exists: nothing is logged here.
  FilePath appData = commandLine.GetExecutablePath().GetAbsolute().GetParent().Join("Data").GetAbsolute();
  appData.Normalize();
  context.mAppDataPath = appData.LexicallyNormal();
  mCommandLine = std::make_unique<CommandLine>(commandLine);
  context.mCommandLine = mCommandLine.get();
  const StandaloneFlags standalone = DecideStandaloneFlags(*mCommandLine, Context::IsClientApp(), Context::IsServerApp());
  context.mStandalone = standalone.standalone;
  context.mStandaloneVariant = standalone.variant;
  render::SetShaderCommandLine(mCommandLine.get());
  render::SetEnvironmentBakeCommandLine(mCommandLine.get());
  InitLogger("studio", static_cast<uint32_t>(CoreMessageLevel::Debug), mCommandLine->HasOption("force-stdout-logsink"),
             static_cast<uint32_t>(CoreMessageLevel::Error));
  KE_LOG_INFO("Logger Initialized");
  profiler.AddPhase("Logger initialized");
  InitDispatcher();
}

Studio::~Studio()
{
  // A caller-driven studio that was never shut down still releases its sides.
  if (mCallerDriven && mSurface.state != kSurfaceClosed) Shutdown();
  // A worker thread still running would end the process when its handle goes.
  mWorker.Stop();
  if (mConfigConnection) GlobalConfig::Get().changed.Disconnect(mConfigConnection);
  Context& context = GetContext();
  if (context.mCommandLine == mCommandLine.get()) context.mCommandLine = nullptr;
  render::SetShaderCommandLine(nullptr);
  render::SetEnvironmentBakeCommandLine(nullptr);
}

bool Studio::StepFrame()
{
  Context& context = GetContext();
  context.mFrameLoopReached.store(true);
  // A loss from here on is the frame's to find (its probes, the exit it requests).
  platform::EndDisplayStartUp();
  // An exit asked for while the studio started (a signal during Init, or in the frame
  // that made the voxel world) ends the run before the next frame, whose first one alone
  // can take seconds on a software device. A caller-driven studio steps what it is told.
  if (!mCallerDriven && context.IsExitRequested()) {
    if (context.mFrameDispatcher) context.mFrameDispatcher->Stop(false);
    return true;
  }
  StepFrameTime();
  UpdateFrame();
  // A lost display is not drawn to: the exit it requested ends this frame.
  if (mSurface.state == kSurfaceRunning && !platform::IsDisplayLost()) {
    const double start = mRenderTiming.IsActive() ? GetAppTime() : 0.0;
    // Read before the call, which clears it: a worker that pre-rendered the frame has put its
    // own pre-render time in the record, and this call then only replays and presents.
    const bool workerPreRendered = mUpdateRanOnWorker && mWorkerPreRenderRan;
    RenderFrame();
    if (mRenderTiming.IsActive() && !workerPreRendered) mRenderTiming.SetRenderTime(GetAppTime() - start);
  }
  FrameEnd();
  if (context.IsExitRequested()) {
    if (context.mFrameDispatcher) context.mFrameDispatcher->Stop(false);
    return true;
  }
  return false;
}

void Studio::Shutdown()
{
  if (!mCallerDriven || mSurface.state == kSurfaceClosed) return;
  Deinit();
  CloseDispatcher();
  if (crashrpt::IsReportingOn()) crashrpt::Close();
}

// ---------------------------------------------------------------------------------------
// Start-up

// The voxel world of this process: the studio's options, common assets and backend.
static std::unique_ptr<FirstScene> MakeStudioVoxelWorld(bool clientSide, bool ibl)
{
  VoxelWorldSetup setup;
  Studio* studio = Studio::GetProcessStudio();
  setup.commandLine = studio ? &studio->GetCommandLine() : nullptr;
  setup.commonAssetsFolder = GetContext().mCommonAssetsPath;
  setup.appDataFolder = GetContext().mAppDataPath;
  setup.userDataFolder = GetContext().mUserDataPath;
  setup.nullBackend = render::PreRender::Get().GetBackendType() == render::BackendType::Null;
  if (render::Renderer* renderer = render::PreRender::Get().GetRenderer(); renderer && renderer->GetBackend())
    setup.deviceName = renderer->GetBackend()->Capabilities().deviceName;
  setup.requestExit = [](const std::string& reason) { GetContext().RequestExitApp(reason); };
  setup.makeLightprobeAgent = &MakeLightprobeAgent;
  // The client side's world works while its client is connected.
  setup.clientRunning = [] {
    Studio* s = Studio::GetProcessStudio();
    ClientSide* client = s ? s->GetClient() : nullptr;
    return client && client->IsConnected();
  };
  // The server tunnels voxel frames through the main stream; the client parks them in the
  // scene stream's inbox under the tunnel marker.
  setup.takeTunnelledFrame = [](XFile& out) {
    network::ClientStream* stream = GetSceneStreamSlot().get();
    network::ClientStream::TaggedRecord record;
    if (!stream || !stream->TakeTaggedMessage(Client::kChannelMessageMarker, record)) return false;
    out = std::move(record.payload);
    return true;
  };
  // The legacy layer's pick ray starts at the studio's view camera, which follows the
  // server user's vehicle when asked.
  setup.getStudioCamera = [](CameraState& out) {
    out = GetContext().mSceneRendering.mViewCamera;
    return true;
  };
  setup.setStudioCamera = [](const CameraState& camera) { GetContext().mSceneRendering.mViewCamera = camera; };
  std::unique_ptr<FirstScene> world = MakeVoxelFirstScene(clientSide, ibl, setup);
  // The world this process draws (the client's, or the server's in a studio hosting both
  // sides, which has no client world) draws its debug primitives and labels through studio
  // rendering.
  if (auto* voxelWorld = dynamic_cast<VoxelFirstScene*>(world.get());
      voxelWorld && (clientSide || Context::IsClientApp()))
    voxelWorld->AttachDebugDrawing(std::make_unique<DebugObject>(), std::make_unique<TextLabelList>());
  return world;
}

// The render pixel self-check runs on a GPU device only; elsewhere it fails at once.
void Studio::StartRenderPixelCheck(const CommandLine& cmd)
{
  const bool exitWhenDone = cmd.HasOption("render-pixel-check-exit");
  if (mBackendType != render::BackendType::GL && mBackendType != render::BackendType::WebGPU) {
    KE_LOG_ERROR("RenderPixelCheck: FAILED (no GPU backend)");
    if (exitWhenDone) GetContext().RequestExitApp("render pixel check failed");
    return;
  }
  RenderPixelCheck::Settings settings;
  settings.appDataFolder = GetContext().mAppDataPath.ToString();
  settings.capture = cmd.HasOption("render-pixel-check-capture");
  settings.exitWhenDone = exitWhenDone;
  settings.requestExit = [](const std::string& reason) { GetContext().RequestExitApp(reason); };
  SetRenderPixelCheck(std::make_unique<RenderPixelCheck>(std::move(settings)));
}

void Studio::InstallEngineServices()
{
  // 0. The engine library logs through the platform logger from the first line on, its
  // text stream included, so the log file holds all the run says.
  InstallEngineLibraryHooks();
  RouteEngineLibraryTextStream();
  // 1-3. The one type registration with its math, asset and image values and Lua handlers, once
  // per process (a second registration throws).
  RegisterEngineTypes();
  // 4. The frame thread is the program's main thread from here on.
  Thread::SetMainThread();
  // 5. The platform owner (ke::system::SetPlatformOwner) and the custom event type:
  //    installed by InitWindow once SDL is up. The settings the platform layer reads
  //    ("UI/LuaIDE") come from the settings store.
  InstallPlatformSettingProviders();
  // 6. The script-source and asset seams (ke::LuaScriptSource, ke::Lua::AssetArgServices)
  //    of the asset database, and the script classes of the input layer; both before the
  //    first Lua state opens.
  InstallAssetServices();
  InstallAssetImageResources();
  InstallInputScriptClasses();
  // The script API's registration and the KE object, which the sides reach through the
  // hook beside the core registrars.
  InstallStudioLuaHook();
  // The "Server" table's documentation is on every state, its members on the server's.
  SetStudioLuaRegistrar(StudioLuaSlot::Server, &Server::LuaReg);
  // Both sides: the server's documentation lists Client too; only the client binds it.
  SetStudioLuaRegistrar(StudioLuaSlot::Client, &Client::LuaReg);
  // The audio classes: documented on both sides, bound on the client.
  SetStudioLuaRegistrar(StudioLuaSlot::AudioSource, &audio::LuaReg_AudioSource);
  SetStudioLuaRegistrar(StudioLuaSlot::Audio, &audio::LuaReg_Audio);
  // The widget script classes, UIConfig and the UI manager's class.
  SetStudioLuaRegistrar(StudioLuaSlot::UI, &ke::ui::UI::LuaReg);
  // 7. The render devices CreateBackend can build: Null, GL and WebGPU.
  InstallStudioRenderBackends();
  // The sides' view of the shell, the server side of a process that hosts one, and the
  // voxel world. A maker already set (a test's stand-in) is kept.
  InstallShellServices();
  InstallClientStudioHooks();
  if (Context::IsServerApp() && !GetServerMaker()) InstallServerMaker();
  if (Context::IsClientApp() && !GetClientMaker()) InstallClientMaker();
  if (!GetFirstSceneMaker()) SetFirstSceneMaker(MakeStudioVoxelWorld);
  // Mesh objects of windows that never closed are released at shut-down, with a line.
  InstallDeinitHook([] { ke::ui::ReleaseUiRenderObjectsAtDeinit(); });
}

bool Studio::Init()
{
  Context& context = GetContext();
  Dispatcher::PhaseScope phase(*context.mLoadingResultsDispatcher);
  AppStartupProfiler& profiler = GetAppStartupProfiler();
  profiler.AddPhase("Studio::Init");
  if (!Init0()) return false;
  KE_LOG_INFO("Initializing Studio");
  ApplyVoxelRenderOptions();
  mIBLSupport = CanEnableIBL() ? 1 : 0;
  KELog::ScopeBegin("KE Studio Startup Time");
  KELog::SetText("App Startup Status", "Initializing");
  context.mAsyncCallScheduler = std::make_unique<AsyncCallScheduler>();
  AsyncCallScheduler::SetProcessScheduler(context.mAsyncCallScheduler.get());
  mConfigConnection = GlobalConfig::Get().changed.Connect([this]() { SaveUserConfig(); });

  ConfigMapBasic& config = GlobalConfig::Get();
  CameraState& camera = context.mSceneRendering.mViewCamera;
  camera.SetPosition(config.Get<Vec3f>(KE_SETTING("Camera/Position"), camera.GetPosition()));
  camera.SetEulerAngles(config.Get<Vec3f>(KE_SETTING("Camera/Rotation"), camera.GetEulerAngles()));
  context.mUseServerPortsFile = context.mStandalone || Context::IsServerApp();

  CommandLine& cmd = *mCommandLine;
  if (cmd.HasOption("mcp-with-ke-server")) {
    if (Context::IsServerApp()) context.InitMCP(true);
    else KE_LOG_ERROR("Used mcp-with-ke-server but not running server");
  } else if (cmd.HasOption("mcp-with-ke-client")) {
    if (Context::IsClientApp()) context.InitMCP(false);
    else KE_LOG_ERROR("Used mcp-with-ke-client but not running client");
  }

  if (Context::IsClientApp()) {
    profiler.AddPhase("Studio::Init Create Client");
    KE_LOG_INFO("Create Client");
    KELog::SetValue("App/RunsClient", 1.0f);
    KE_LOG_INFO("Create Client URL: {}", RedactUrlQueries(mPlexaUrl));
    if (GetClientMaker()) mClient = GetClientMaker()();
    if (mClient) {
      context.mClient = mClient.get();
      mClient->SetPlexaURL(mPlexaUrl);
      const TVector2<uint32_t> size = context.mScreenSize;
      const Vec2f sizeF{static_cast<float>(size.x), static_cast<float>(size.y)};
      mClient->SetScreenSizes(size, sizeF, RenderSizeOf(sizeF));
    } else {
      KE_LOG_INFO("Studio::Init: no client side in this build yet, running without one");
    }
  }
  if (Context::IsServerApp()) {
    profiler.AddPhase("Studio::Init Create Server");
    if (context.mUseS3ForCommonAssets) KE_LOG_ERROR("mUseS3ForCommonAssets set but built without AWS");
    else if (context.mCommonAssetsPath.IsEmpty()) KE_LOG_INFO("Common assets path is empty!");
    else
      Assets::Get().AddSource(context.mCommonAssetsPath.ToString(), std::string(kCommonAssetsSource), false, false,
                              true, false);
    KE_LOG_INFO("Create Server");
    KELog::SetValue("App/RunsServer", 1.0f);
    if (GetServerMaker()) mServer = GetServerMaker()();
    if (mServer) context.mServer = mServer.get();
    else KE_LOG_INFO("Studio::Init: no server side in this build yet, running without one");
  }
  // What the first frames draw and run is read now rather than in the middle of a frame.
  Assets::Get().PreloadAssets({KETYPE_Effect, KETYPE_Texture, KETYPE_Material, KETYPE_Sampler,
                               KETYPE_LightProbeTexture, KETYPE_SkyboxTexture, KETYPE_HUNormalsTexture,
                               KETYPE_TextureArray, KETYPE_SkyAsset, KETYPE_BlendParameters,
                               KETYPE_DepthStencilParameters, KETYPE_ShaderFile, KETYPE_LuaFile, KETYPE_Prefab});
  profiler.AddPhase("Startup assets preloaded");

  profiler.AddPhase("Studio::Init Init Video");
  const bool videoUp = !cmd.HasOption("render-platform-fail-init") && InitVideo();
  if (!videoUp) {
    mSurface.state = kSurfaceFailed;
    context.RequestExitApp(
      "Failed to initialize video - graphics adapter/context creation failed, see the errors above");
    KE_LOG_ERROR("Failed to initialize video");
    return false;
  }
  if (mSurface.state == kSurfaceNone) mSurface.state = kSurfaceRunning;
  if (cmd.HasOption("render-report")) RunPlatformSelfTests();
  profiler.AddPhase("Renderer initialized");

  if (mServer) {
    profiler.AddPhase("Studio::Init Init Server");
    mServer->Init();
  }
  if (mClient) {
    profiler.AddPhase("Studio::Init Init Client");
    mClient->Init(Context::IsServerApp());
    profiler.AddPhase("Client initialized");
    // From here on links reach the client side, the one held since start-up first.
    mWorldLinks.SetReady([this](const std::string& link) {
      if (mClient) mClient->OnUniversalLink(link);
    });
    if (cmd.HasOption("ai-session")) (void)mClient->StartAISession();
  }
  profiler.AddPhase("Studio::Init Init Scene");
  // The client keeps its VR device for scene rendering as a 64-bit value; 0 without VR.
  const uint64_t sceneValue = mClient ? mClient->GetSceneRenderingValue() : 0;
  context.mSceneRendering.Init(reinterpret_cast<VR*>(static_cast<uintptr_t>(sceneValue)), &cmd);
  profiler.AddPhase("Initial scene initialized");
  if (cmd.HasOption("render-pixel-check")) StartRenderPixelCheck(cmd);
  profiler.AddPhase("Studio::Init Init the rest");
  InitMainThreadWatchdog();
  if (cmd.HasOption("auto-exit-after")) {
    const double seconds = FiniteOption(cmd, "auto-exit-after", 30.0, "Studio::Init", " s");
    KE_LOG_INFO("Auto exit timer after {} setup", seconds);
    mAutoExitDeadline = GetAppTime() + seconds;
  }
  KE_LOG_INFO("Studio::Init done.");
  profiler.AddPhase("Studio::Init Finished");
  return true;
}

void Studio::ApplyVoxelRenderOptions()
{
  CommandLine& cmd = *mCommandLine;
  ApplyCommandLineRenderFlags(cmd, Context::IsServerApp());
  if (!Context::IsServerApp()) {
    if (cmd.HasOption("pbr")) {
      FirstScene::sPBRMode = true;
      KE_LOG_INFO("Studio::Init: Setting PBR mode (true) based on CLI");
      gLog << "Studio::Init: Setting PBR mode (true) based on CLI\n";
    }
    if (cmd.HasOption("kevvrend-ra-sibling-grouping")) {
      const int32_t mode = cmd.GetOptionInt("kevvrend-ra-sibling-grouping", 0);
      FirstScene::sRASiblingGroupingMode = mode;
      KE_LOG_INFO("Studio::Init: Setting RA grouping mode to {} based on CLI", mode);
      gLog << "Studio::Init: Setting RA grouping mode to " << mode << " based on CLI\n";
    }
    return;
  }
  const bool pbr = cmd.HasOption("pbr");
  const int32_t mode = cmd.GetOptionInt("kevvrend-ra-sibling-grouping", 0);
  FirstScene::sPBRMode = pbr;
  FirstScene::sRASiblingGroupingMode = mode;
  if (mode != 0 && mode != 2) {
    KE_LOG_WARN("Studio::Init: Starting server with partially supported CLI (kevvrend-ra-sibling-grouping={}) - only "
                "modes 0 and 2 are supported with streaming and delayed init on connected clients",
                mode);
    gLog.SetAttr(KM_ATTR_YELLOW);
    gLog << "Warning: Studio::Init: Starting server with partially supported CLI (kevvrend-ra-sibling-grouping="
         << mode << ") - only modes 0 and 2 are supported with streaming and delayed init on connected clients\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  KE_LOG_INFO("Studio::Init: Setting PBR mode {} based on CLI", pbr);
  KE_LOG_INFO("Studio::Init: Setting RA grouping mode to {} based on CLI", mode);
}

bool Studio::Init0()
{
  Context& context = GetContext();
  AppStartupProfiler& profiler = GetAppStartupProfiler();
  CommandLine& cmd = *mCommandLine;
  context.mWindowless = cmd.HasOption("windowless") && cmd.GetOptionInt("windowless", 1) != 0;
  // Without a display the run is windowless from here on, so the banner says what is true.
  const bool noDisplay = !context.mWindowless && !HasDisplay();
  if (noDisplay) context.mWindowless = true;
  if (const std::string* maker = cmd.FindOption("MakerID")) mMakerId = *maker;
  const FilePath executableFolder = cmd.GetExecutablePath().GetAbsolute().GetParent();
  InstallEngineServices();
  if (!InitPaths(executableFolder)) {
    KE_LOG_ERROR("Failed to initialize paths");
    return false;
  }
  const bool client = Context::IsClientApp();
  const bool server = Context::IsServerApp();
  mSideName = client && server ? "Studio" : (client ? "Client" : "Server");

  const FilePath logFolder = (context.mPersistPath.IsEmpty() ? context.mUserDataPath : context.mPersistPath).Join("Logs");
  FileSystem::CreateDir(logFolder);
  const size_t pruned = PruneSessionLogs(std::filesystem::path(logFolder.GetNativePath()), mSideName);
  const std::time_t now = std::time(nullptr);
  const FilePath logFile = logFolder.Join(fmt::format("{} {:%Y-%m-%d %H-%M-%S}.log", mSideName, fmt::localtime(now)));
  KE_LOG_INFO("log file : {}", logFile.ToString());
  if (!AddLogFileSink(logFile)) KE_LOG_WARN("Failed to register log file.");
  KE_LOG_INFO("Kelvane {}", mSideName);
  if (pruned > 0) KE_LOG_INFO("Removed {} older log files of '{}' from '{}'", pruned, mSideName, logFolder.ToString());

  uint32_t level = static_cast<uint32_t>(CoreMessageLevel::Info);
  if (const std::string* name = cmd.FindOption("log-level")) level = LogLevelFromName(*name, level);
  SetLogLevel(level);
  if (noDisplay) {
    KE_LOG_INFO("Studio::Init0: no display (DISPLAY and WAYLAND_DISPLAY unset), running windowless");
    TellOnStandardError("No display (DISPLAY and WAYLAND_DISPLAY are unset): running without a window. Start it on a "
                        "desktop (DISPLAY naming a running X server) to see its window");
  }
  LogStartupBanner(level);

  const FilePath configPath = GetUserConfigPath();
  KE_LOG_INFO("Loading user config, file {}", configPath.ToString());
  GlobalConfig::Get().LoadFromFile(configPath);
  profiler.AddPhase("User config loaded");
  context.SetEndWriter([this] { RemovePortsFileAndSaveSettings(); });

  if (!InitWindow()) {
    KE_LOG_ERROR("Failed to initialize window");
    return false;
  }
  profiler.AddPhase("SDL window created");
  StudioAppFramePool() = std::make_unique<FramePool>(false);
  SetAppFramePool(StudioAppFramePool().get());

  KE_LOG_INFO("Init Assets: App Data");
  // The sample plexa ships below the app data folder ("Sdk/Plexa"), so without a plexa of
  // its own the server's plexa assets are these.
  if (context.mAppDataPath.IsDirectory())
    Assets::Get().AddSource(context.mAppDataPath.ToString(), std::string(kAppDataSource), true, false, true, false);
  else
    KE_LOG_WARN("Studio::Init0: app data folder '{}' missing, no App Data assets", context.mAppDataPath.ToString());
#ifdef KE_BUILD_DATA_DIR
  // What the build generates from installed tools (the UI glyph atlas) is read from the
  // build's own data folder, so nothing generated lands in the app data folder.
  if (FilePath(KE_BUILD_DATA_DIR).IsDirectory())
    Assets::Get().AddSource(FilePath(KE_BUILD_DATA_DIR).ToString() + "/", std::string(kBuildDataSource), false, false,
                            false, true);
#endif
  profiler.AddPhase("App assets registered");
  if (context.mAppDataPath.IsDirectory()) {
    context.mAppDataWatcher = std::make_unique<FileSystemWatcher>();
    context.mAppDataWatcher->Init(context.mAppDataPath);
  }
  if (cmd.HasOption("hide-system-console")) {
    // gLog then writes nothing at all: no file, no console bit, no console writer.
    gLog.SetFileOutput(false);
    gLog.mFlags &= ~TLogStream::kConsoleOutput;
    gLog.mConsoleWriter = nullptr;
  }
  InitCrastReporting(executableFolder);
  if (!server && cmd.HasOption("server")) {
    KE_LOG_ERROR("Specified to run Server, but this is not Server app.");
    return false;
  }
  if (cmd.HasOption("channel-rendering")) context.mSceneRendering.mChannelRendering = 1;
  context.mRenderModeCapture = cmd.HasOption("render-mode-capture");
  profiler.AddPhase("Studio::Init0 finished");
  return true;
}

void Studio::LogStartupBanner(uint32_t level)
{
  Context& context = GetContext();
  const bool client = Context::IsClientApp();
  const bool server = Context::IsServerApp();
  KE_LOG_INFO("Version (Major.Minor.Revision.Build): {}.{}.{}", 77, 0, 1641);
  KE_LOG_INFO("Build config: {}/Linux x64/{}", mSideName, kBuildConfig);
  KE_LOG_INFO("Git branch: {}", kBuildGitBranch);
  KE_LOG_INFO("Git hash: {}", kBuildGitHash);
  KE_LOG_INFO("SDL version: {}", platform::GetBuildVersionText());
  KE_LOG_INFO("System: {}", "Linux");
  KE_LOG_INFO("Log Level: {}", level);
  KE_LOG_INFO("Windowless mode: {}", context.mWindowless);
  KE_LOG_INFO("App Data Path: {}", context.mAppDataPath.ToString());
  KE_LOG_INFO("User Data Path: {}", context.mUserDataPath.ToString());
  KE_LOG_INFO("Persist folder: {}", context.mPersistPath.ToString());
  KE_LOG_INFO("Common Assets Path: {}", context.mCommonAssetsPath.ToString());
  const std::string separator(77, '-');
  KE_LOG_INFO("{}", separator);
#ifdef NDEBUG
  constexpr bool assertions = false;
#else
  constexpr bool assertions = true;
#endif
  const std::pair<const char*, bool> features[] = {
    {"AWS", false}, {"Steam App", false}, {"Client support", client}, {"Server support", server},
    {"Assimp asset import", false}, {"Voxelizer", false}, {"Sentry crash reporting", true},
    {"Assertions", assertions}, {"Value logger", true}, {"Visual Leak Detector", false},
    {"VTune profiling", false}, {"VR support", true}, {"SteamVR", true}, {"Oculus VR", true},
    {"Oculus Mobile VR", false}, {"OpenXR", true}, {"WebXR", false}, {"Debug console", false},
    {"Debug UI", false}, {"Debug objects", false}, {"SDL threading", false},
    {"Main-thread dispatcher", false}, {"OPFS persistence", false}};
  for (const auto& [name, on] : features) KE_LOG_INFO("{} - {}", name, EnabledText(on));
  KE_LOG_INFO("{}", separator);
  KE_LOG_INFO("{}", separator);
  KE_LOG_INFO("Command line:");
  // The text form masks secret-named options itself (the logger cannot see them inside
  // the quoted pairs); URL queries are masked here.
  std::string commandLineText = mCommandLine->ToText();
  if (!commandLineText.empty() && commandLineText.back() == '\n') commandLineText.pop_back();
  KE_LOG_INFO("{}", RedactUrlQueries(commandLineText));
  KE_LOG_INFO("{}", separator);
}

} // namespace ke::studio
