// ke::studio::Client: the client side of the studio. It sets up its folders and asset
// sources, chooses the plexa URL, finds its server and connects the two process-wide
// streams ("scene-stream" and "voxel-stream") under one session id, and closes them at
// shut-down. The shell drives it through ClientSide.
//
// Threads: the connect task runs on the long-task pool and changes the streams only
// under the stream configuration lock after checking that its attempt is still the current one;
// stream signals only push connection events. Everything else runs on the frame thread.
#pragma once

#include "ClientAiSession.h"
#include "ClientCompileStats.h"
#include "ClientConnect.h"
#include "ClientConnectTask.h"
#include "ClientConnectionLoss.h"
#include "ClientDrops.h"
#include "ClientInitialSync.h"
#include "ClientInputRouter.h"
#include "ClientLocalEdits.h"
#include "ClientLocalServers.h"
#include "ClientOutbox.h"
#include "ClientPeriodicWork.h"
#include "ClientServerSilence.h"
#include "ClientPlatformStatus.h"
#include "ClientReceiver.h"
#include "ClientScreenLabels.h"
#include "ClientScreenshots.h"
#include "ClientScriptHttp.h"
#include "ClientScriptRules.h"
#include "ClientServerWindows.h"
#include "ClientShaders.h"
#include "ClientSide.h"
#include "ClientSignIn.h"
#include "ClientStreamSetup.h"
#include "ClientSyncRecords.h"
#include "ClientViewSizes.h"
#include "ClientWorldLinks.h"
#include "ClientWorldOpening.h"
#include "ClientWorldStore.h"

#include "Core/Asset/AssetSync.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Math/Frustum.h"
#include "Core/Thread/SynchronizedQueue.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/SignalReceiver.h"
#include "Studio/Assistant/CaptureRequest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace ke {
class LuaState;
}
namespace ke::audio {
class Audio;
}

namespace ke::ui {
class Label;
class UI;
class UIRenderer;
class Window;
} // namespace ke::ui

namespace ke::scene {
class Object;
class Scene;
class Script;
} // namespace ke::scene

namespace ke::studio {

class HttpProbeOwner;
class VRDrive;
class HttpResetProbe;
class IVoxelContext;

// The two process-wide stream slots; empty before a client is constructed and after it is
// destroyed.
std::unique_ptr<network::ClientStream>& GetSceneStreamSlot();
std::unique_ptr<network::ClientStream>& GetVoxelStreamSlot();
// Both streams exist and are ready to acknowledge or connected.
bool BothStreamsReadyOrConnected();

class Client final : public ClientSide, public network::SignalReceiver {
public:
  using ConnectionEvent = ClientConnectionEvent;
  using EventQueue = ClientConnectionEvents;

  // The client scene's draws of one view, inside the debug region "RenderClientScene".
  void RenderClientScene(uint32_t view) override;
  void AddSceneMemoryStats(MemoryStatsRecord& record) override;
  // The audio device's buffers and voices.
  void AddStats(MemoryStatsRecord& record) override;

  Client();
  ~Client() override;

  // ClientSide
  void SetPlexaURL(const std::string& url) override;
  void SetScreenSizes(const TVector2<uint32_t>& windowSize, const Vec2f& viewportSize, const Vec2f& renderSize) override;
  void Init(bool alsoHostsServer) override;
  void OnUniversalLink(const std::string& link) override;
  void OnSDLEvent(const Event& event) override;
  void OnAppBackground() override;
  void OnAppForeground() override;
  // The agent's folder and the scripts' start (ClientAiSession.h).
  std::string StartAISession() override;
  std::string StartAISessionFromScript();
  void OnClose() override;
  void Shutdown() override;
  void EarlyUpdate() override;
  void FixedUpdate() override;
  void PreUpdate() override;
  void Update() override;
  void LateUpdate() override;
  // The late update's collector work: two full cycles with "lua-force-full-gc-cycle", else
  // the growth check.
  void CollectLuaGarbage();
  // What keeps the plexa from running as written, one line each over the 3D view: a
  // failed join or lost connection, else the server's scene failure and the standing
  // script failures. Each source adds its line here.
  std::vector<std::string> CollectViewNotices() const;
  void ShowProblemOverView();
  // Hands the client scene's standing script failure to the shell when it changed.
  void PublishScriptProblem();
  // The app status of a client whose scripts started: running, or the line of their stop
  // while the world's scripts are stopped (said once it changes, while connected).
  std::string RunningStatus() const;
  void SayScriptsStopped();
  // The user's key that runs stopped scripts again (a rebuild of the state, as a fresh start
  // would), as the notice under the stop says it.
  static constexpr const char* kRerunStoppedScriptsLine = "Press Ctrl+F9 to run them again";
  // A standalone app looking for, or waiting on, its local server.
  bool IsFindingLocalServer() const;
  // The UI scale switches as the settings keep them.
  void ApplyUIScaleSettings();
  static constexpr int64_t kLuaGCGrowthBytes = 2097152;
  bool IsConnected() const override;
  bool TakePendingPlexaUrl() override { return false; }
  void ConnectToPendingPlexaUrl() override { Connect(); }
  // Also hands the world's voxel context to the client scene.
  void SetFirstScene(FirstScene* world) override;
  ChangedFileList GetChangedFiles() override { return mLocalEdits.GetChangedFiles(); }
  void HandleChangedFiles(const ChangedFileList& files) override;
  void OnScriptMetadataSaved(const std::string& sidecarPath, const std::string& text) override;
  uint64_t GetFrameCounter() const override { return 0; }
  bool HasVRDevice() const override;
  // The VR device's address while one exists: scene rendering's pointer objects follow it.
  uint64_t GetSceneRenderingValue() const override;
  VRDrive* GetVRDrive() override { return mVR.get(); }
  // Reads the option "vr": a non-empty class name creates the device (replacing an older
  // one). True when a device exists afterwards.
  bool CreateVRFromCommandLine() override;
  // The script switches "SetVREnabled" and "ToggleVREnabled".
  void SetVREnabled(bool enable, const std::string& className);
  void ToggleVREnabled(const std::string& className);
  void RequestLuaReset() override { mReloadLuaRequested = true; }
  void SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles) override;
  bool HasScene() const override { return mClientScene != nullptr; }
  bool FindCaptureTarget(const Guid& id, float hintRadius, bool useFallback, const Vec3f& fallbackPosition,
                         CaptureTargetBounds& out, std::string& error) override;
  // The dock layout's 3D view panel ("wView") from the UI manager; all 0 while it is hidden
  // or there is no UI.
  void GetViewPanelRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const override;
  // The client scene's active camera's frustum; false without a scene or camera.
  bool GetActiveCameraFrustum(Frustum& out) const override;
  bool HasScreenshotRequest() const override;
  void CollectActiveParticles(std::vector<std::shared_ptr<scene::Component>>& out) override;
  void CollectPointLights(std::vector<scene::PointLightRecord>& out) override;
  bool GetClientID(int64_t& id) const override;
  FilePath GetPlexaFolder() const override { return mPlexaFolder; }
  FilePath GetSysScriptsFolder() const override { return mScriptSysFolder; }
  LuaState* GetLuaState() override;

  // Start-up.
  void InitUrlPlexaLink(bool skipSources);
  // Switches to the per-plexa folder once the server has named the plexa.
  void InitPlexaClient();
  // The world that sent the Hello: the server as reached, with the plexa id it names.
  // The world's text (WorldFolders::WorldText): the server's host and voxel-stream port,
  // or with uiPort its UI stream's, which the world list recorded before.
  std::string HelloWorldText(bool uiPort = false) const;
  // The site of the Hello's server (WorldFolders::SiteOf), whose ids share one quota.
  std::string HelloSite() const;
  // The folder and settings store of world, the Hello's; true while its folder is listed.
  bool OpenWorldOfHello(const std::string& world);
  // Makes folder the plexa folder (its files those staged listed, when given), with the
  // client's own files (the editor workspace, the assistant's files) copied into it.
  void MoveToPlexaFolder(const FilePath& folder, AssetSource* staged = nullptr);
  void CopyWorkspaceFile(const FilePath& folder) const;
  // Points the agent folder's "World" link at the plexa folder (once the folder exists).
  void LinkAgentFolderToWorld() const;
  void SetPlexaId(const Guid& id) { mPlexaId = id; }
  void SetClientId(int64_t id) { mClientId = id; }
  const std::string& GetEulaText() const { return mEulaText; }
  const std::string& GetCredits() const { return mCreditsText; }
  scene::Scene* GetClientScene() const { return mClientScene.get(); }
  uint64_t GetSceneGeneration() const override { return mSceneGeneration; }
  // F9 toggles the UI editor while connected, Ctrl+F9 asks for a Lua reload; true when
  // the key press is consumed.
  bool HandleUIEditorShortcut(const Event& event);
  bool IsReloadLuaRequested() const { return mReloadLuaRequested; }

  // The app time the hooks read; tests drive their own clock.
  using Clock = std::function<double()>;
  void SetClock(Clock clock);
  double Now() const { return mClock ? mClock() : GetAppTimeNow(); }
  // The loss check and reconnect state of the late update.
  ConnectionLoss& GetConnectionLoss() { return mConnectionLoss; }
  ServerSilence& GetServerSilence() { return mServerSilence; }
  const ConnectionLoss& GetConnectionLoss() const { return mConnectionLoss; }
  const PeriodicWork& GetPeriodicWork() const { return mPeriodicWork; }
  void SetNetworkThrottling(float seconds) { mNetworkThrottling = seconds; }
  float GetNetworkThrottling() const { return mNetworkThrottling; }

  // The initial asset sync the Hello starts; an asset that synced in also reloads
  // shaders, and is told to the scene and its scripts.
  InitialAssetSync& GetInitialSync() { return mInitialSync; }
  const InitialAssetSync& GetInitialSync() const { return mInitialSync; }
  void OnAssetSyncedIn(const std::shared_ptr<Asset>& asset);
  bool IsDownloadingFiles() const { return !mAssetSync.mIncoming.empty(); }
  // An asset on its way out, or one waiting in any of the transfer's three send queues.
  bool IsUploadingFiles() const
  {
    return mAssetSync.mCurrentAsset || !mAssetSync.mSendQueue.empty() || !mAssetSync.mPrioritySendQueue.empty() ||
           !mAssetSync.mRegisteredToSend.empty();
  }
  bool IsFullyStarted() const override { return mFullyStarted; }
  void SetFullyStarted() { mFullyStarted = true; }
  // The asset transfer; an asset a script needs and the client lacks is asked for once by
  // the next asset sync chunk (RequestCatalogueAsset).
  AssetSync& GetAssetSync() { return mAssetSync; }

  // Connecting.
  void Connect();
  // The streams' ports, tickets and failed states.
  StreamSetup& GetStreamSetup() { return mStreamSetup; }
  std::string GetConnectionStatus() const;
  std::string GetConnectionStatusDetailed() const;
  // What the platform last answered about the plexa.
  PlatformStatus& GetPlatformStatus() { return mPlatformStatus; }
  const std::string& GetPlexaURL() const { return mPlexaUrl; }
  const std::string& GetPlexaIdText() const { return mPlexaIdText; }
  std::shared_ptr<EventQueue> GetConnectionEvents() const { return mConnectionEvents; }
  uint32_t GetOutgoingMessageIndex() const { return mOutgoingMessageIndex; }
  const std::string& GetFailureReason() const { return mConnectionFailureReason; }
  void SetFailureReason(std::string reason) { mConnectionFailureReason = std::move(reason); }
  // The connect task: the attempt's generation, its lock and the tasks running.
  ConnectTasks& GetConnectTasks() { return mConnectTasks; }

  // Outgoing UI stream messages. BuildUIMessage writes the pending items into one message
  // (true when it holds a chunk) and clears each item it wrote; SendMessageScene and
  // SendMessageSync stamp the outgoing index and send. SendMessages is the frame's step.
  bool BuildUIMessage(XFile& message);
  uint32_t SendMessageScene(XFile message);
  uint32_t SendMessageSync(XFile message);
  void SendMessages();
  void SendRequestClientPermission(uint16_t permission);
  // The pending items of the next message.
  Outbox& GetOutbox() { return mOutbox; }
  // The server windows' queued messages and calls.
  ServerWindowQueue& GetServerWindows() { return mServerWindows; }
  void SetClientPermission(uint16_t permission) { mClientPermission = permission; }

  // Disconnect and close. ResetConnectionState cancels a running attempt and closes both
  // streams (a non-empty reason becomes the failure reason); DisconnectByUser returns to
  // the Connect screen without a reconnect.
  void ResetConnectionState(const std::string& reason);
  void DisconnectByUser();
  void DisconnectByUser(const std::string& reason);
  // Joins the plexa at url when not connected; a connected process keeps its plexa.
  void ConnectToPlexaUrl(const std::string& url);
  // A process keeps the first plexa it loaded; another one needs a restart.
  void BlockWorldSwitch(const std::string& askedUrl);
  void CloseApp();
  void SetLoadedPlexaUrl(std::string url) { mLoadedPlexaUrl = std::move(url); }
  void StartPendingScripts();
  void AddPendingScript(std::shared_ptr<scene::Script> script) { mPendingScripts.push_back(std::move(script)); }
  bool IsUrlGiven() const { return mUrlGiven; }

  // --- The UI stream's receive side (delivery thread stores, frame thread takes) ---
  static constexpr uint32_t kChannelMessageMarker = 0xC7C7C703u;
  void OnClientMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& message);
  void OnClientBinMessage(const NetMsgTimestamps& timestamps, XFile& message);
  Receiver& GetReceiver() { return mReceiver; }
  // Moves to a folder listed off the frame once it is; false while it is still listed.
  bool FinishWorldOpening();
  WorldOpening& GetWorldOpening() { return mOpening; }
  // One UI message positioned after its prefix; a short or hostile body is logged and
  // the rest of the message dropped.
  void ProcessReceivedMessage(XFile& message);
  // An asset another peer synced in: known in "Plexa-Client" as a placeholder fetched on
  // first use, and told to the scene's scripts.
  void OnRemoteAssetSyncedIn(const AssetSidecar& sidecar, const std::string& path, uint64_t size);
  uint64_t GetClientIdValue() const { return static_cast<uint64_t>(mClientId); }
  uint16_t GetClientPermission() const { return mClientPermission; }
  const Guid& GetPlexaId() const { return mPlexaId; }
  ui::UI* GetUI() const { return mUI.get(); }
  // Made by the first UI render; null before it.
  const ui::UIRenderer* GetUIRenderer() const { return mUIRenderer.get(); }
  // The server's capture requests; the capture step's report (the encoded image, or why
  // there is none) goes out in the next UI message.
  ScreenshotRequests& GetScreenshots() { return mScreenshots; }
  bool GetScreenshotRequest(CaptureRequest& out) const override;
  void DeliverScreenshot(const std::vector<uint8_t>& bytes) override;
  void FailScreenshotRequest(const std::string& error) override;
  // Tests: the stamped messages go here instead of the stream (true: sent).
  using SendHook = std::function<bool(const XFile&)>;
  void SetSendHook(SendHook hook) { mSendHook = std::move(hook); }

  // --- Sync messages ---
  // A sync body of the scripts the Lua state runs (the receiver parks the others).
  void ProcessSyncMessageBody(XFile& message);
  size_t GetPendingScriptCount() const { return mPendingScripts.size(); }

  // --- Connection events, world links, hand-off ---
  void ProcessConnectionEvents();
  WorldLinks& GetWorldLinks() { return mWorldLinks; }
  // A link to another world than the one loaded in this session needs a restart.
  bool NeedsRestartToOpen(const std::string& link) const;
  const std::string& GetLastStatusText() const { return mLastStatusText; }

  // --- The client Lua state ---
  void RegisterLua();
  void UnregisterLua();
  void ReloadClientLua();
  // An error the scripts' call could not raise when it was made (a sound that failed to
  // decode after the call returned), reported to the client's scripts now.
  void ReportLateScriptError(const std::string& text);
  // The audio device made by Init (null before).
  audio::Audio* GetAudio() const { return mAudio.get(); }
  uint64_t GetReloadCount() const { return mReloadCount; }

  // --- Stored sign-in: the session keeps its record in the auth file ---
  SignInSession& GetSignIn() { return mSignIn; }
  FilePath GetAuthFile() const { return mUserDataFolder.Join("nb_auth.json"); }

  // --- Script services: plexa URL parameters, HTTP, sign-in status, state queries ---
  // The parameters of the current URL as a table, or nil with the parse error reported
  // to the client Lua state.
  lb::StackResults PushPlexaURLParameters(lua_State* L);
  // The base, '#' and the table written by the script library's ui.valueToString.
  std::string GetPlexaURLWithParameters(lua_State* L, const lb::Object& params);
  ScriptHttp& GetHttp() { return mHttp; }
  // Calls the callbacks of the finished requests that belong to the current Lua state.
  void DispatchHttpCompletions();
  uint32_t GetLuaStateTag() const { return static_cast<uint32_t>(mReloadCount); }

  // --- The Client script table ---
  // Documents the class always; creates it (the global class with its members) only
  // when bindMembers is set, that is on the client's state.
  static void LuaReg(lua_State* L, bool bindMembers);
  // A permission change asked by a script: sent only when it differs from the current
  // one, and DevDebug only while a VR device exists; other values are ignored.
  void RequestPermissionFromScript(int64_t permission);
  // Asks the server, through the asset sync, for the thumbnail of an asset id.
  void RequestThumbnail(const Guid& id) override;

  // --- Local server discovery and start-up status ---
  // The per-frame search for a local server in the standalone app (see ClientLocalServers.cpp).
  void UpdateLocalServerSearch();
  // The connection's message for the player: the search's start-up message while the
  // standalone app looks or waits for its server, else the stream's last status text.
  std::string GetConnectionMessage() const;
  // The search; tests replace what it reaches outside the client (connect: SwitchPlexa).
  LocalServerSearch& GetLocalSearch() { return mLocalSearch; }
  // Connects both streams to host (the local server search's connect).
  void SwitchPlexa(const std::string& host);

  // --- Lifecycle and local files ---
  // The plexa folder watcher and what a changed file means.
  LocalEdits& GetLocalEdits() { return mLocalEdits; }
  void BuildCredits();
  void ReleaseClientCacheResources();
  const ViewSizes& GetViewSizes() const { return mViewSizes; }

  // --- Frame hooks (ClientFrameHooks.cpp) ---
  // The input routing between the UI and the game.
  void RouteInputEvents();
  // The VR device's frame step; false when its session ended.
  bool UpdateFrameVR();
  void RenderUI() override;
  void SetVoxelContext(IVoxelContext* context);
  // The debounced shader reload and the shader translator.
  Shaders& GetShaders() { return mShaders; }
  // The GPU shader compile report.
  CompileStats& GetCompileStats() { return mCompileStats; }
  InputRouter& GetInput() { return mInput; }

  // --- File drops and the developer gesture ---
  FileDrops& GetDrops() { return mDrops; }

  // --- Screen labels and the window title (ClientScreenLabels.cpp) ---
  void UpdateScreenLabels();
  void UpdateWindowTitle();
  // The script texts over the view (Client:WriteToScreen).
  ScreenLabels& GetScreenLabels() { return mScreenLabels; }
  // The client's own notices over the view, above every window a world makes.
  ScreenLabels& GetNoticeLabels() { return mNoticeLabels; }
  const std::string& GetLastWindowTitle() const { return mLastWindowTitle; }

private:
  void ConnectStreams(std::string plexaUrl);
  void RunDeveloperChords();
  void LoadCredits(const FilePath& appData);
  static double GetAppTimeNow();

  std::string mPlexaIdText;
  Guid mPlexaId;
  int64_t mClientId = -1;
  ViewSizes mViewSizes;
  std::string mPlexaUrl;
  std::string mLoadedPlexaUrl;
  bool mUrlGiven = false;
  std::shared_ptr<EventQueue> mConnectionEvents;
  ConnectTasks mConnectTasks{*this};
  bool mReloadLuaRequested = false;
  FilePath mScriptSysFolder;
  FilePath mPlexaFolder;
  FilePath mUserDataFolder;
  PlatformStatus mPlatformStatus;
  std::string mConnectionFailureReason;
  std::string mPublishedScriptProblem;
  std::string mSaidScriptsStopped;
  // The next rebuild is the user's (Ctrl+F9): it lifts a stop of the world's scripts.
  bool mRerunByUser = false;
  // Joins (the user's connects) so far, and the one the state's scripts started in.
  uint64_t mJoin = 0, mLuaJoin = 0;
  uint32_t mOutgoingMessageIndex = 0;
  FirstScene* mFirstScene = nullptr;
  uint16_t mClientPermission = 0;
  bool mFullyStarted = false;
  StreamSetup mStreamSetup;
  ScriptHttp mHttp{*this};
  Clock mClock;
  PeriodicWork mPeriodicWork;
  ConnectionLoss mConnectionLoss{*this};
  ServerSilence mServerSilence;
  float mNetworkThrottling = 0.0f;
  Shaders mShaders{*this};
  std::string mEulaText;
  std::string mCreditsText;
  uint64_t mSceneGeneration = 0;
  CameraState mCameraState;
  std::unique_ptr<scene::Scene> mClientScene;
  LocalEdits mLocalEdits{*this};
  AssetSync mAssetSync{true};
  WorldStore mWorldStore{mAssetSync, mUserDataFolder};
  WorldOpening mOpening;
  InitialAssetSync mInitialSync{*this};
  std::vector<std::shared_ptr<scene::Script>> mPendingScripts;
  Outbox mOutbox;
  ServerWindowQueue mServerWindows;

  // Receive side.
  void ApplyScriptRecord(XFile& message);
  scene::Object* ResolveObjectPath(XFile& message);
  Receiver mReceiver{*this};
  SendHook mSendHook;
  ScreenshotRequests mScreenshots;
  // Connection events, world links, hand-off.
  std::string mLastStatusText;
  WorldLinks mWorldLinks{*this};
  // Before the Lua state, whose "Audio" global points at it without owning it.
  std::unique_ptr<audio::Audio> mAudio;
  std::unique_ptr<VRDrive> mVR; // at most one VR device, with the last status it gave
  // Lua state.
  std::unique_ptr<LuaState> mLua;
  // After the state it hands to window scripts, so it goes first.
  std::unique_ptr<ui::UI> mUI;
  uint64_t mReloadCount = 0;
  SignInSession mSignIn;
  LocalServerSearch mLocalSearch;
  // Frame hooks.
  InputRouter mInput;
  CompileStats mCompileStats;
  std::unique_ptr<HttpProbeOwner> mProbeOwner;
  std::unique_ptr<HttpResetProbe> mResetProbe;
  std::unique_ptr<ui::UIRenderer> mUIRenderer;
  FileDrops mDrops{*this};
  ScreenLabels mScreenLabels;
  ScreenLabels mNoticeLabels{ScreenLabels::Layer::OverWindows};
  std::string mLastWindowTitle;
};

// Installs the maker of this client as the shell's client side.
void InstallClientMaker();

} // namespace ke::studio
