// ke::studio::Server: the server side of the studio. It owns the plexa folder, the
// records of the connected clients (ClientContext) and the queues through which the
// UI stream's receiving thread hands connections and messages to the frame thread.
// The shell (through ServerSide) constructs it in a process that hosts a server, calls
// Init once video is up, steps its frame hooks and calls OnClose before destroying it.
//
// Threads: OnServerStateChanged and OnServerMessage run on the stream's receiving
// thread and touch only the inbox (ConnectionInbox); everything else runs on the
// frame thread. The receive pass processes each client's messages in index order and
// skips a gap after kGapResyncSeconds.
#pragma once

#include "BadMessageLog.h"
#include "ClientContext.h"
#include "ConnectionInbox.h"
#include "ServerPlatform.h"
#include "Studio/Client/Common/HttpLua.h"
#include "ServerSide.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileSystemWatcher.h"
#include "Core/Script/LuaBindStack.h"
#include "Core/XFile.h"
#include "Scene/ParticleSyncWriter.h"
#include "Network/Stream/ConnectionSettings.h"
#include "Network/Stream/SignalReceiver.h"
#include "Network/Stream/TcpServer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct lua_State;
struct KmAabbI;

namespace ke {
class Asset;
class LuaState;
} // namespace ke

namespace ke::lb {
class SourceLimits;
} // namespace ke::lb

namespace ke::scene {
class Object;
class Scene;
} // namespace ke::scene

namespace ke::studio {

class MCP;

// The plexa's scripts, shader files and render resource descriptions packed once for
// every new client; replaced, never edited, when the Lua generation or the plexa's
// assets change.
struct StartupScriptsBundle {
  std::string plexaFolderText;
  uint32_t scriptsVersion = 0;
  uint32_t assetChanges = 0;
  uint32_t fileCount = 0;
  uint8_t compressed = 0;
  std::string payload;
  std::vector<std::shared_ptr<Asset>> renderResources;
};

// One row per prefab name: the last insertion's seconds and the sums over all of them.
struct PrefabInsertStats {
  int64_t count = 0;
  double lastTotalSeconds = 0.0;
  double lastObjectSeconds = 0.0;
  double lastInitSeconds = 0.0;
  double totalSeconds = 0.0;
  double totalObjectSeconds = 0.0;
  double totalInitSeconds = 0.0;
};

class Server final : public ServerSide, public network::SignalReceiver {
public:
  // The flood limits of one hand-over (see ConnectionInbox).
  static constexpr size_t kMaxQueuedMessages = ConnectionInbox::kMaxQueuedMessages;
  static constexpr uint64_t kMaxQueuedBytes = ConnectionInbox::kMaxQueuedBytes;
  static constexpr double kGapResyncSeconds = 5.0;
  static constexpr double kPingPeriodSeconds = 1.0;
  static constexpr double kResyncPeriodSeconds = 1.0;

  void AddSceneMemoryStats(MemoryStatsRecord& record) override;
  // Remote Lua runs waiting for the next early update.
  static constexpr size_t kMaxRemoteLuaRuns = 64;

  Server();
  ~Server() override;

  // ServerSide
  bool Init() override;
  void OnClose() override;
  void EarlyUpdate() override;
  void FixedUpdate() override;
  void Update() override;
  void LateUpdate() override;
  void RenderFrame(uint32_t view) override;
  void CreateScene(FirstScene& world) override;
  void ScheduleLoadPlexa() override;
  uint64_t GetClientCount() const override { return mClientContexts.size(); }
  // The permission of the UI context with this client id as a number (View 0, Edit 1,
  // DevDebug 2); -1 when no UI context has it.
  int32_t VoxelClientPermission(uint64_t clientId) const;
  // The server scene's voxel benchmark, when there is a scene.
  void StartVoxelServerBenchmark() override;
  ChangedFileList GetChangedFiles() override;
  void HandleChangedFiles(const ChangedFileList& files) override { OnFileChanges(files); }
  bool IsUIStreamListening() const override { return mUIStream != nullptr; }
  bool IsVoxelStreamListening() const override { return mVoxelStream != nullptr; }
  uint16_t GetUIStreamPort() const override { return mUIStreamPort; }
  uint16_t GetVoxelStreamPort() const override { return mVoxelStreamPort; }
  void DisconnectAllClients(const std::string& reason) override;
  void SpareOwnClientSession(const Guid& session) override;
  void SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles) override;
  uint64_t GetClientSendQueueTotal() const override;
  FilePath GetPlexaFolder() const override { return mPlexaFolder; }
  FilePath GetVoxelFolder() const override { return mPlexaVoxelFolder; }
  FilePath GetSysScriptsFolder() const override { return mSystemScriptsFolder; }
  LuaState* GetLuaState() override;
  // The state object itself, open or not (the window twins test it at each open).
  LuaState* GetLuaStateObject() { return mLua.get(); }
  bool HasScene() const override { return mScene != nullptr; }
  bool FindCaptureTarget(const Guid& id, float hintRadius, bool useFallback, const Vec3f& fallbackPosition,
                         CaptureTargetBounds& out, std::string& error) override;

  // --- Lua state (ServerLua.cpp) ---
  // Opens and fills the state, raises the generation and tells the client contexts.
  void RegisterLua();
  // Releases what lives in the state (windows, run-time objects) and closes it.
  void UnregisterLua();
  // The full reset while running: close, open, resync, recompile and reattach.
  void ReloadLua();
  // Hands the scene's standing script failure to the shell when it changed: the status
  // says it until the script loads again.
  void PublishScriptProblem();
  // Once a frame: each change to OnFileChange, then the change timer.
  void OnFileChanges(const ChangedFileList& files);
  void OnFileChange(const ChangedFile& change);
  void OnPlexaFileChange(const ChangedFile& change);
  void QueueScriptChange(const std::string& path, uint8_t fullReload);
  void QueueNewUIFileForClients(const std::string& relativePath);
  // Full reset or an in-place refresh of the changed scripts.
  void HandleLuaFileChanges();
  void QueueChangedScriptsForClients();
  std::string ReadLuaScriptText(const std::string& name);
  // Script metadata updates: a changed sidecar's script waits for the assets its
  // metadata names before it reaches the clients.
  void QueueScriptMetadataUpdate(const std::string& scriptPath) override;
  std::vector<std::shared_ptr<Asset>> GetScriptMetadataDependencies(const std::string& scriptPath, uint8_t& missing);
  void UpdatePendingScriptMetadataUpdates();
  void ApplyScriptMetadataUpdate(const std::string& scriptPath);
  void RequestFullLuaReload() { mFullReloadRequest |= 1; }
  // The change timer restarted with a reset forced when it ends.
  void ForceLuaJudgementSoon();
  // A script a client uploaded (its path below the plexa): from now on it runs in the
  // state under the remote tools' instruction budget, fresh each frame, across resets
  // and, with a persist folder, across restarts (kClientScriptsList lists the marks).
  // One message's new paths at once; false (logged) when they cannot be marked (the list
  // on disk was unreadable at start, or is full): the files must then not be written.
  bool MarkClientScripts(const std::vector<std::string>& relativePaths);
  // The user's own save of marked scripts (an upload of the process's own client): their
  // marks go, from the list on disk and from the running state's budget. False (logged)
  // when the list cannot be rewritten: the marks then stay.
  bool ClearClientScriptMarks(const std::vector<std::string>& relativePaths);
  const std::set<std::string>& GetClientScripts() const { return mClientScripts; }
  // Drops the marks whose script is no longer a file of the plexa, on disk too.
  void PruneClientScriptMarks();
  static constexpr const char* kClientScriptsList = ".client-scripts";
  // What a start reads of the list, and so what it may grow to.
  static constexpr uint64_t kMaxClientScriptListBytes = 16u << 20;
  // Instructions one call into the server's scripts may run: option
  // "server-script-max-instructions", 0 lifts the limit. A few seconds of a loop that
  // never returns, far past any honest step of the plexa's own scripts; uploaded scripts
  // meet their own, smaller budget first.
  static constexpr uint64_t kDefaultScriptCallInstructions = 1'000'000'000;
  static constexpr const char* kScriptCallBudgetOption = "server-script-max-instructions";
  uint64_t GetScriptCallBudget() const;

  // --- Serving clients (ServerServe.cpp) ---
  // Lua files (without the root "apiEmmyKelvane.lua"), then shader files, then render
  // resources, each group by path.
  std::vector<std::shared_ptr<Asset>> GetStartupScriptAssets(const FilePath& plexaFolder) const;
  std::shared_ptr<const StartupScriptsBundle> GetStartupScriptsBundle(const FilePath& plexaFolder,
                                                                      uint32_t scriptsVersion);
  // The ids clients need with content: the scene's references, the plexa's scripts,
  // prefabs, render resources and ".userupload/" files. Rebuilt when the plexa's assets
  // changed or 2 s passed (owned by the server, valid until the next call).
  const std::set<Guid>& GetUsedAssetIds();
  // Once a frame: changed plexa files, once registered, go to the clients that need them
  // with content and are listed to the others.
  void UpdateAssetMirror();
  // After a plexa load: the common assets' brush textures not cached yet are asked for, so
  // they are there when a script pushes them to a client (waits for a cloud listing).
  void PrefetchBrushTextures();
  // The particle sync message: 0 broadcasts the changes since the last change message
  // (nothing when there are none), another id gets the full state.
  void SyncParticles(uint64_t clientId);
  void SendParticlesSync(uint64_t clientId) { SyncParticles(clientId); }
  // An asset a client uploaded: the scene and the script callback "onAssetSyncedIn" hear
  // of it, and every other client gets it.
  void OnAssetSyncedIn(const std::shared_ptr<Asset>& asset, uint64_t fromClientId);
  // Removes a plexa file and its sidecar; false (logged) outside the plexa folder, for a
  // missing file or when the removal fails.
  bool DeletePlexaAsset(const std::shared_ptr<Asset>& asset);
  // Every client context watches the id, so a thumbnail stored under it is sent.
  void NoteAssetForClients(const Guid& id) override;
  // Point light sync records: 0 broadcasts the changed and removed lights, another id gets
  // every light with the full flag (the records come through SetPointLightSync).
  void SyncPointLights(uint64_t clientId);
  // Everything one client needs to rebuild the synced scene state: its per-client
  // records, the objects' sync registrations, the light and particle records.
  void ResyncClient(uint64_t clientId);
  // The object and everything below it, parents before children.
  void ResyncObjectToClient(uint64_t clientId, scene::Object* object);
  // A client asked for the scene again: its resync, then the pending records go out; at
  // most one a kResyncPeriodSeconds per client, later requests folded into the next.
  void OnSceneResyncRequest(uint64_t clientId);
  // Once a frame: the folded requests whose period is over.
  void ServeDueResyncs();
  // The point light records as the scene's light component makes and writes them.
  struct PointLightSync {
    // The current record of every active light, by light id.
    std::function<void(scene::Scene&, std::map<Guid, std::string>&)> collect;
    // A light record: the full flag, the changed records, the removed ids.
    std::function<void(XFile&, bool, const std::vector<std::pair<Guid, std::string>>&, const std::vector<Guid>&)>
      write;
    // Records compare by their bytes unless the component says otherwise.
    std::function<bool(const std::string&, const std::string&)> equals;
  };
  void SetPointLightSync(PointLightSync sync) { mPointLightSync = std::move(sync); }
  // The scene's point light component's records and payload (installed by the constructor).
  static PointLightSync ScenePointLightSync();
  // Remote Lua runs and server Lua error requests of DevDebug clients, answered in the
  // next early update through the requesting client's context.
  void OnClientRunLua(RemoteLuaRun run);
  void OnClientLuaErrorsRequest(uint64_t clientId) { mLuaErrorRequests.push_back(clientId); }
  void RunRemoteLuaRequests();
  size_t GetPendingRemoteLuaRuns() const { return mRemoteLuaRuns.size(); }
  // --- The assistant bridge hosted here (ServerBridge.cpp): its relayed requests go out
  // to the clients after its tool call each early update, and the clients' answers
  // (chunks 12, 14 and 16) come back to it.
  void ServeBridgeRequests(MCP& bridge);
  void OnBridgeAnswer(uint64_t clientId, uint16_t type, ChunkFields& fields);
  void OnBridgeClientGone(uint64_t clientId);
  // Empty when the object can be framed; otherwise why not.
  std::string CheckCaptureTarget(const Guid& id) const;
  bool IsAssetWantedByClients(const std::shared_ptr<Asset>& asset);
  // --- Script table (ServerLuaTable.cpp) ---
  // The "Server" script class: documented on every state, its members bound only on the
  // server's (serverSide).
  static void LuaReg(lua_State* L, bool serverSide);
  // Asset sync priority marks: higher priority first, equal ones in marking order. Marking
  // throws the script error for an asset clients do not get; priority <= 0 unmarks.
  void SetAssetSyncPriority(const std::vector<std::shared_ptr<Asset>>& assets, int64_t priority);
  int32_t GetAssetSyncPriority(const Guid& assetId) const;
  std::vector<std::shared_ptr<Asset>> GetPriorityAssets() const;
  void ClearAssetSyncMarks() { mSyncMarks.clear(); }
  // The client ids in the order the server keeps its contexts.
  const std::vector<int64_t>& GetClientIds() const { return mClientIdList; }
  // The client's ping in seconds; -1 for an unknown client.
  double GetClientPing(uint64_t clientId) const;
  // The deepest scene-stream send queue in messages; 0 without a stream or clients.
  uint64_t GetSceneSendQueueMax();
  // Copies the asset's file into "!UrlUpload" of the user data folder under its upload
  // name and returns the copy; throws the script error texts.
  FilePath CopyAssetForUrl(const std::shared_ptr<Asset>& asset);
  static std::string UrlUploadName(const FilePath& file);
  // The client whose UI window remote call is being handled; 0 otherwise.
  uint64_t GetWindowCallClient() const { return mWindowCallClient; }
  void SetWindowCallClient(uint64_t clientId) { mWindowCallClient = clientId; }
  void RequestLuaReset() { mLuaReloadPending = true; }
  // The platform link (ServerPlatform.cpp): analytics and heartbeat over the given
  // configuration (Init uses the environment's).
  void InitPlatform(const PlatformConfig& config);
  // Starts a platform heartbeat with the stream's client count now, or marks one pending
  // while one is in flight; nothing without a heartbeat URL or a stream. A client's
  // connect and loss call it from the receiving thread (`end`, the reporting stream).
  void PostNbPlatformHeartbeat(network::IAmServer* end = nullptr);
  ServerAnalytics* GetAnalytics() { return mAnalytics.get(); }
  ServerHeartbeat* GetHeartbeat() { return mHeartbeat.get(); }
  // The script call TrackAnalytics: properties at stack index `properties`.
  void TrackAnalyticsLua(lua_State* L, const std::string& name, int properties, std::optional<int64_t> clientId);
  static constexpr double kAttributionSeconds = 120.0;
  // Scripts' HTTP (ServerLuaTable.cpp): requests go to the server's HttpLua; the callbacks
  // of finished ones run in the update hook, in the Lua generation that asked.
  HttpLua& GetHttp() { return *mHttp; }
  void RunHttpCallbacks();
  // Refuses a destination that leaves the plexa or would become a script or sidecar.
  static bool IsValidDownloadPath(const std::string& path);
  // Statistics tables (ServerStatsLua.cpp): nil for an unknown client.
  lb::Object LuaGetAssetSyncStatus(lua_State* L, uint64_t clientId);
  lb::Table LuaGetInsertPrefabStats(lua_State* L) const;
  // The voxel statistics; every table reads the voxel world the scene was made with.
  lb::Table LuaGetStreamingStats(lua_State* L);
  lb::Table LuaGetVolumeDbInfo(lua_State* L);
  lb::Table LuaGetVolumeDbStats(lua_State* L);
  // The voxel world CreateScene was given (null before); the server reaches voxel data only
  // through it.
  FirstScene* GetVoxelWorld() const { return mWorld; }

  // --- Voxel tools on the terrain (ServerVoxelTools.cpp): each logs and does nothing
  // without a voxel world.
  void GenTestVoxelScene();
  void GenTestVoxelScene2();
  void GenTestVoxelScene3();
  void MakeVoxelScene(int32_t maxZ, int32_t maxY, int32_t maxX, int32_t patternSize);
  void RebuildLODsBrightnessMethod(const KmAabbI& box);
  bool RebuildLODsGradientMethod(const KmAabbI& box);
  bool ShowAllNormalsPerVoxel(int32_t lod);
  bool ShowAllNormalsPerBT(int32_t lod);
  // Scales the terrain in place by 2^potDelta; a scaled terrain reloads the scene's common
  // collection and raises its static voxel content version. Nothing is saved.
  void ResizeTerrain(int32_t potDelta);
  // Tests: a prefab insert's two phases, as the insert records them.
  void AddPrefabInsertStats(const std::string& name, double objectSeconds, double initSeconds);
  // The highest permission a client may ask for: the "force-ui-layout" level.
  ClientPermission GetPermissionCeiling() const;
  // "plexa-id" (zero when absent or malformed) and the frame id (none here).
  Guid GetPlexaId() const;
  std::string GetFrameId() const { return {}; }
  // Bytes waiting in the client's UI stream connection; 0 without a stream.
  uint64_t GetSendQueueBytes(uint64_t clientId);

  // --- Scene and plexa (ServerScene.cpp) ---
  void ReloadScene();
  void ResetSceneToInitState(bool reloadTerrain = true);
  // A scene asset from a script; false when there is no scene or its file is gone.
  bool OpenScene(const std::shared_ptr<Asset>& sceneAsset);
  void CheckLoadScene();
  void LoadPlexa();
  void SetCurrentSceneFile(std::shared_ptr<Asset> asset);
  FilePath GetCurrentScenePath() const;
  void InsertDefaultPrefabs();
  scene::Scene* GetScene() { return mScene.get(); }
  uint32_t GetSceneLoadCount() const { return mSceneLoadCount; }
  const std::shared_ptr<Asset>& GetCurrentSceneFile() const { return mCurrentSceneFile; }

  // --- Prefabs (ServerPrefabs.cpp) ---
  // The editor tools prefab shipped with the app data.
  static Guid GetEditorToolsPrefabAssetId();
  // Null for a non-prefab or a file outside the plexa folder.
  std::shared_ptr<scene::Object> InsertPrefabAsset(const std::shared_ptr<Asset>& asset, const std::string& newName,
                                                   bool registerNow, bool save);
  void InsertEditorTools(bool registerNow);
  void InsertPrefabsByCLI(bool registerNow);
  // The script calls; script errors are raised as std::runtime_error with their text.
  std::shared_ptr<scene::Object> LuaInsertPrefab(const std::shared_ptr<Asset>& prefab, const std::string& newName,
                                                 bool save);
  std::shared_ptr<Asset> LuaMakePrefab(scene::Object* object);
  bool LuaUpdatePrefab(scene::Object* object);
  void PreloadVDRsForPrefab(const std::shared_ptr<Asset>& prefab, uint64_t count);
  std::shared_ptr<Asset> SavePrefabFile(scene::Object* object, const FilePath& path);
  std::shared_ptr<Asset> FindPrefabByName(const std::string& name) const;
  const Guid& GetEditorToolsPrefabId() const { return mEditorToolsPrefabId; }
  const std::map<std::string, PrefabInsertStats>& GetInsertPrefabStats() const { return mInsertPrefabStats; }

  // --- Scene files (ServerSceneSave.cpp) ---
  static FilePath ScenePathForName(const FilePath& plexaFolder, const std::string& name);
  static std::string TerrainPathForScene(const FilePath& scenePath);
  // The SaveScene target: a play session saves back to the scene it was made from.
  FilePath GetSaveTarget() const;
  void SaveScene();
  bool SaveSceneAs(const std::string& name);
  bool SaveSceneAsFileExists(const std::string& name) const;
  void SaveSceneHierarchy();
  void AutoSaveScene();
  bool SaveToPlayScene(bool enterSession = true);
  bool NewScene(const std::string& name, const std::shared_ptr<Asset>& terrain);
  // The static terrain's volume written as an encoded voxel scene file at path (the
  // common collection's export by default); false with the reason. Tests replace it.
  using StaticTerrainExporter = std::function<bool(const std::string& path, std::string& error)>;
  void SetStaticTerrainExporter(StaticTerrainExporter exporter) { mStaticTerrainExporter = std::move(exporter); }
  // Writes the static terrain below the plexa's "Voxels" and links the static VoxelData
  // to it; null with the reason on failure.
  std::shared_ptr<Asset> WriteStaticTerrain(const std::string& relativePath, std::string& error);

  // Read by the Server script table and tests.
  uint32_t GetLuaResetsSkipped() const { return mLuaResetsSkipped; }
  double GetLuaResetSkippedAt() const { return mLastSkippedResetAt; }
  bool IsLuaReloadPending() const { return mLuaReloadPending; }
  double GetChangeTimer() const { return mChangeTimer; }
  const std::set<std::string>& GetChangedScriptsForServer() const { return mChangedScriptsServer; }
  const std::set<std::string>& GetChangedScriptsForClients() const { return mChangedScriptsClients; }
  const std::map<std::string, double>& GetPendingChangedPlexaFiles() const { return mPendingChangedPlexaFiles; }
  size_t GetPendingMetadataUpdateCount() const { return mPendingMetadataUpdates.size(); }
  // Folders the tests point at a temporary copy.
  void SetFolders(const FilePath& plexa, const FilePath& systemScripts);

  // Start-up pieces.
  void InitNetwork();
  // One stream's server end on the settings' port; false (logged) when it cannot listen.
  bool CreateUIStream(const StreamSettings& ui, const std::array<uint32_t, 2>& params);
  bool CreateVoxelStream(const StreamSettings& voxel, const std::array<uint32_t, 2>& params);
  void BackupPlexa();
  void Deinit();

  // Connections (network thread for the two signal slots).
  // end: the stream that reports it, which may hold its ticket check's answer.
  void OnServerStateChanged(const network::IAmServer::ServerState& state, network::IAmServer* end = nullptr);
  void OnServerMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& header, XFile& payload);
  void ProcessConnections();
  void RemoveClient(uint64_t clientId, const std::string& reason);
  // quotaKey names the client across its reconnects (see UploadQuotaKey); empty: this
  // connection alone.
  std::shared_ptr<ClientContext> CreateClientContext(uint64_t clientId, const std::string& permission,
                                                     const std::string& quotaKey = {});
  std::shared_ptr<ClientContext> GetClientContext(uint64_t clientId) const;
  // What a client may leave on the disk in this run, one record per key for the server's
  // whole run; a new record's byte limit is the "client-upload-quota-mb" option (MiB,
  // default 1024).
  std::shared_ptr<AssetSync::UploadQuota> GetUploadQuota(const std::string& key);
  // A client's name across reconnects: its verified user when the ticket check gave one,
  // else its address (a new session id or ticket text costs a peer nothing), else the
  // connection.
  static std::string UploadQuotaKey(uint64_t clientId, const std::string& presenceId, const std::string& address);
  // The quota of the process's own client: the user's edits of their own world, unbounded.
  static constexpr const char* kOwnClientQuotaKey = "own client";
  // Whether the UI stream's client is this process's own: the session the in-process client
  // handed over (SpareOwnClientSession; random per connection, never taken from a message),
  // on a loopback connection, so that a server the own client once joined, which saw that
  // session, cannot present it from elsewhere.
  bool IsOwnClientConnection(uint64_t clientId) const;
  // Another part of the server wants the client gone at the next connection pass.
  void FlagClientToDisconnect(uint64_t clientId) { mClientsToDisconnect.push_back(clientId); }

  // Messages (frame thread).
  void ReceiveUIandSyncMessages();
  bool ProcessMessage(ReceivedMessage& message);
  // A client's script remote calls (read position after the prefix); a message of
  // another Lua generation is dropped whole.
  void ReceiveSyncMessage(XFile& message, uint64_t clientId);
  uint32_t SendMessageUI(uint64_t clientId, XFile message);
  uint32_t SendMessageSync(uint64_t clientId, XFile message);
  void SendMessages();
  void SendClientMessage(ClientContext& context);
  void FlushSyncMessages();
  // Every client gets the complete synced scene state again (after a load or a reset).
  void ResyncAllClients();
  bool IsVRClient(uint64_t clientId) const;

  network::IAmServer* GetUIStream() { return mUIStream.get(); }
  // Tests: the clock the timers read (app time by default) and a stand-in UI stream.
  using Clock = double (*)();
  void SetClock(Clock clock) { mNow = clock; }
  double GetNow() const { return Now(); }
  void SetUIStream(std::unique_ptr<network::IAmServer> stream) { mUIStream = std::move(stream); }
  const std::vector<uint64_t>& GetClientsToDisconnect() const { return mClientsToDisconnect; }
  uint32_t GetLuaGeneration() const { return mLuaGeneration; }
  uint64_t GetTotalConnections() const { return mTotalConnections; }
  // The frame thread's share of the queue (tests and the benchmark feed it directly).
  std::vector<ReceivedMessage>& GetMessagesToProcess() { return mMessagesToProcess; }
  const std::vector<int64_t>& GetClientIdList() const { return mClientIdList; }

private:
  uint32_t SendMessage(uint64_t clientId, XFile message, bool sync);
  bool HasOptionKeepOpen() const;
  // The encoded voxel scene file named by "kmfile", copied into the plexa's voxels.
  void CopyKmFileFromOptions();
  // Legacy scene files of the plexa root: "Scene" becomes "InitScene.keScene", and the
  // three known scenes move into "Scenes" (a stale root copy is deleted).
  void MigrateSceneFiles();
  // The scene named by "load-scene" (extension added; a bare name also tried in "Scenes").
  void FindSceneToLoad(std::string name);

  // Quarantine of a scene file that failed to load: copied aside before anything can
  // overwrite it. Returns the copy; empty when none could be made.
  FilePath QuarantineSceneFile(const FilePath& path);
  // The missing-asset rounds of the plexa load.
  void FetchMissingAssets();

  Clock mNow = nullptr;
  double Now() const;
  std::string mMakerId;
  uint32_t mLuaGeneration = 0;
  bool mClientChangedPlexaFiles = false;

  struct SyncMark {
    int32_t priority = 1;
    uint64_t number = 0;
  };
  std::unordered_map<Guid, SyncMark> mSyncMarks;
  uint64_t mSyncMarkCounter = 0; // never reset
  uint64_t mWindowCallClient = 0;

  // Prefabs and scene files.
  Guid mEditorToolsPrefabId;
  std::map<std::string, PrefabInsertStats> mInsertPrefabStats;
  StaticTerrainExporter mStaticTerrainExporter;

  FilePath mPlexaFolder;
  std::string mPlexaFolderText;
  FilePath mPlexaVoxelFolder;
  FilePath mStockPlexaFolder;
  FilePath mSystemScriptsFolder;
  bool mPersistFolderInUse = false;
  std::shared_ptr<Asset> mSceneToLoad; // loaded by the plexa load

  // Lua state and scene.
  std::unique_ptr<LuaState> mLua;
  std::set<std::string> mClientScripts;
  double mLastClientScriptPrune = -1e300;
  Guid mOwnClientSession; // the in-process client's last session; empty without one
  // Arms the state's budget: the client scripts' marks and the per-call limit.
  void ArmClientScriptLimits();
  FilePath ClientScriptsListPath() const;
  void LoadClientScriptMarks();
  void AppendClientScriptMarks(const std::string& lines);
  uint64_t mClientScriptListBytes = 0;
  bool mClientScriptMarksUnreadable = false;
  std::future<void> mClientScriptMarksFlush;
  std::unique_ptr<scene::Scene> mScene;
  FirstScene* mWorld = nullptr; // the shell's, destroyed after the server
  std::shared_ptr<Asset> mCurrentSceneFile;
  bool mLoadRequested = false;
  bool mResetTerrainOnLoad = false;
  bool mPlexaJustLoaded = false;
  uint32_t mSceneLoadCount = 0;
  FileSystemWatcher mPlexaWatcher;

  // File changes and their judgement.
  double mChangeTimer = 0.0;
  uint8_t mFullReloadRequest = 0;
  bool mLuaReloadPending = false;
  std::string mPublishedScriptProblem;
  uint32_t mChangeFlags = 0;
  std::set<std::string> mChangedScriptsServer;
  std::set<std::string> mChangedScriptsClients;
  std::map<std::string, double> mPendingChangedPlexaFiles;
  uint32_t mLuaResetsSkipped = 0;
  double mLastSkippedResetAt = 0.0;
  struct PendingMetadataUpdate {
    FilePath scriptPath;
    std::vector<std::shared_ptr<Asset>> dependencies;
    uint8_t missing = 0;
    double startTime = 0.0;
    double nextLogTime = 0.0;
    double nextRetryTime = 0.0;
  };
  std::unordered_map<std::string, PendingMetadataUpdate> mPendingMetadataUpdates;

  // Receiving thread and frame thread.
  ConnectionInbox mInbox;

  // Frame thread.
  std::vector<ReceivedMessage> mMessagesToProcess;
  std::vector<uint64_t> mClientsToDisconnect;
  std::unordered_map<uint64_t, std::shared_ptr<ClientContext>> mClientContexts;
  std::vector<int64_t> mClientIdList; // the Lua state's per-client records key on i64
  uint64_t mTotalConnections = 0;
  struct Departure {
    std::string presenceId;
    double time = 0.0;
  };
  std::unordered_map<uint64_t, Departure> mRecentlyDeparted;
  std::unordered_map<std::string, std::shared_ptr<AssetSync::UploadQuota>> mUploadQuotas;
  bool mExitRequested = false;
  BadMessageLog mBadMessages;

  std::vector<RemoteLuaRun> mRemoteLuaRuns;
  std::vector<uint64_t> mLuaErrorRequests;
  PointLightSync mPointLightSync;
  std::map<Guid, std::string> mPreviousPointLights;
  // The particle systems as the last change message left them, and the full messages cut
  // short by their size cap, with where the next one starts.
  // continuation: the snapshots a capped full message left out, without clearing the
  // client's systems again.
  void SendParticlesFull(uint64_t clientId, size_t start, bool continuation = false);
  scene::ParticleSyncWriter mParticleSync;
  struct ParticleFullRepeat
  {
    double due = 0;
    size_t start = 0;
  };
  std::unordered_map<uint64_t, ParticleFullRepeat> mParticleFullRepeats;
  bool mParticleFullCapLogged = false;

  std::shared_ptr<const StartupScriptsBundle> mStartupBundle;
  std::set<Guid> mUsedAssetIds;
  double mUsedAssetsTime = -1.0;
  uint32_t mUsedAssetsChanges = 0;

  std::unique_ptr<HttpLua> mHttp;
  std::unique_ptr<ServerAnalytics> mAnalytics;
  std::unique_ptr<ServerHeartbeat> mHeartbeat;

  std::unique_ptr<network::IAmServer> mUIStream;
  std::unique_ptr<network::IAmServer> mVoxelStream;
  uint16_t mUIStreamPort = 0;
  uint16_t mVoxelStreamPort = 0;
  bool mInitDone = false;
};

// Installs the maker of this server as the shell's server side.
void InstallServerMaker();

} // namespace ke::studio
