// ke::studio::VoxelFirstScene: one side's voxel world, the FirstScene the voxel world
// driver installs (MakeVoxelFirstScene). It owns the voxel object, the debug lines, the
// memory-growth detector and the collections' statistics snapshots, and drives the
// process-wide voxel singletons: the renderer and its render view, the R-atom manager,
// the plotter-head set of the project core, the legacy scene's collection slots and the
// voxel stream. Its voxel-context operations (IVoxelContext) are how the scene, the
// sides and the scripts reach the renderer's entities.
//
// Sources: VoxelFirstScene.cpp (construction, destruction, frame hooks),
// FirstSceneCollections.cpp, FirstSceneRenderer.cpp (renderer set-up, VRAM budgets and
// storage), FirstSceneEntities.cpp (entity operations, the debug-draw sink),
// FirstSceneUtils.cpp (leak detector set-up and small helpers).
#pragma once

#include "DebugLabels.h"
#include "FirstScene.h"
#include "FirstSceneLegacy.h"
#include "FirstSceneSettings.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include "Core/File/FilePath.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke {
class CameraState;
class CommandLine;
class XFile;
}
namespace ke::scene {
struct DebugLegacyCodeMemLeakDetector;
}
namespace kmstreaming {
class _KmStreaming;
struct ClientInteractEvent;
}
struct KmPlotterHeadSet;
class _KmVPlotterHead;

namespace ke::render {
class Texture;
class VertexBuffer;
} // namespace ke::render

namespace ke::database {
class LayerManager;
struct PageStats;
} // namespace ke::database

namespace ke::studio {

class FirstSceneDebugDraw;
class ILegacyObjectTable;
class VmSceneObjectMover;
class VmSceneObjectTable;
class LinesObject;
class SceneRenderObject;
class VPuzzleObject;

// The light-probe agent as the world drives it: the current sky settings and the
// generation of the default light probes from a sky image. The agent's own source makes
// one through VoxelWorldSetup::makeLightprobeAgent; a world without one has no image-based
// lighting, and every generation fails and leaves the lighting as it was.
class ILightprobeAgent
{
public:
  struct Settings
  {
    // The agent's own: set by its last successful image load.
    std::string path;
    int32_t mapType = 0; // LightprobeMapType: 0 none, 1 dome, 2 sphere, 3 cube
    float premultiply = 1.0f;
    float gamma = 2.2f;
    float bottomLightness = 0.2f;
    float bottomExponent = 0.2f;
    // The sky's current ones.
    float amplitudeLimit = 0.0f;
    float yaw = 0.0f; // radians
  };
  virtual ~ILightprobeAgent() = default;
  virtual Settings GetSettings() const = 0;
  // "debug-ibl-pyramid-image-dir": where each loaded sky's pyramid is saved as two
  // pictures; empty for none.
  std::string pyramidImageDir;
  // True when the default probes were recomputed (the caller then refreshes the
  // renderer's lighting); false when nothing changed or the set-up failed.
  virtual bool GenerateLFDataFromImage(const std::string& path, int32_t mapType, float premultiply, float gamma,
                                       float bottomLightness, float bottomExponent, float amplitudeLimit,
                                       float yaw) = 0;
};

// What the shell hands the world besides the two flags.
struct VoxelWorldSetup
{
  const CommandLine* commandLine = nullptr; // null: every option at its default
  // The shipped world files ("Materials/Data/hu_set64k.dat", the default sky) are looked
  // for in the common assets folder first, then in the application data folder, where the
  // program ships them. A HU set generated because neither holds it is kept in the user
  // data folder only (empty: not kept at all); nothing else here writes files.
  FilePath commonAssetsFolder;
  FilePath appDataFolder;
  FilePath userDataFolder;
  // The GL driver's renderer name; a software rasteriser keeps "VRAM" in system memory.
  std::string deviceName;
  bool nullBackend = true;                 // the render backend is the null one
  bool dxt1Supported = false;              // the backend samples DXT1 with alpha
  bool legacyFlag = false;                 // the process's legacy rendering flag (the geometry switches read it)
  std::function<void(const std::string&)> requestExit; // asks the application to exit
  std::function<std::unique_ptr<ILightprobeAgent>()> makeLightprobeAgent; // null: no agent
  // Whether the client side is running (connected); null: no client side to ask. Where it
  // is set, the voxel object waits for the voxel stream's own connection instead.
  std::function<bool()> clientRunning;
  // The client's next voxel frame tunnelled through its main stream, in sequence order;
  // false when none is waiting. Null: the client tunnels nothing.
  std::function<bool(XFile&)> takeTunnelledFrame;
  // The studio's view camera, read for the legacy pick ray and moved when the camera
  // follows a vehicle; null: no studio camera (the ray starts at the origin looking
  // along +z, and following moves nothing).
  std::function<bool(CameraState&)> getStudioCamera;
  std::function<void(const CameraState&)> setStudioCamera;
};

// A request for tsegm textures without pixel data; the made textures are the request's
// until taken, so a failed request destroys what it made.
struct KmTSegmTextureSetDesc
{
  uint32_t width = 0, height = 0, pixelFormat = 0, count = 0;
  std::vector<std::unique_ptr<render::Texture>> textures;
  bool success = false;
};

// A request for the geometry buffer: one stream of 8-byte elements, `bytes` long.
struct KmGElmVertexBufferDesc
{
  uint64_t bytes = 0;
  std::unique_ptr<render::VertexBuffer> buffer;
  bool success = false;
};

// The numbers of one VRAM reservation, in 64 bits.
struct VRAMBudget
{
  uint32_t method = 0;       // tsegm method: 0 RGBA8888, 1 DXT1, 2 PBR word
  uint32_t bitsPerTexel = 0; // 32 or 4
  uint64_t budgetMiB = 0;
  uint64_t textureBytes = 0; // one 8192 x 8192 texture
  uint64_t textureCount = 0;
  uint64_t unroundedGeometryBytes = 0; // U
  uint64_t geometryBytes = 0;          // G: a multiple of 4 MiB
};

// The spring tool's first pick: object -1 when none is stored.
struct LegacySpringPick
{
  int32_t objectId = -1;
  float hit[3] = {};   // world, voxel units
  float posOc[3] = {}; // object coordinates, metres
};

class VoxelFirstScene final : public FirstScene, public IVoxelContext
{
public:
  static constexpr int32_t kDebugLineCapacity = 20000;
  // "client-vram-mb" and "db-load-limit-mb" beyond this are refused (taken as absent).
  static constexpr uint64_t kMaxSizeOptionMiB = uint64_t(1) << 24; // 16 TiB

  VoxelFirstScene(bool clientSide, bool ibl, const VoxelWorldSetup& setup);
  ~VoxelFirstScene() override;

  // ---- the shell's hooks
  void BeginFrame() override;
  void EndFrame() override;
  void PreUpdate() override;
  void EarlyUpdate() override;
  void FixedUpdate() override;
  void Update() override;
  void LateUpdate() override;
  bool IsCommonDBInitialized() const override;
  void RenderObjs() override;
  void RenderDebugLabels() override;
  IVoxelContext* GetVoxelContext() override { return this; }

  // ---- collections (FirstSceneCollections.cpp)
  void ClearCollection(int32_t collectionId) override;
  int32_t SetupCollection(int32_t collectionId, int32_t extraLevels, bool initLayers, const FilePath& path) override;
  int32_t SetupCommonCollection(int32_t extraLevels, bool initLayers, const FilePath& path) override;
  int32_t SetupAtlasCollection(int32_t extraLevels, const FilePath& path) override;
  int32_t SetupImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path) override;
  int32_t SetupAsyncImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path) override;
  int32_t InitCollection(KmPlotterHeadSet& heads, int32_t collectionId, const char* name, int32_t extraLevels,
                         bool initLayers, const FilePath& path);
  // A manager loaded elsewhere becomes the collection's, set up as SetupCollection would;
  // the old one goes only now. -1 (nothing changed) for a bad id or no manager.
  int32_t AdoptCollection(int32_t id, std::unique_ptr<database::LayerManager> manager, int32_t extraLevels,
                          bool initLayers);

  // ---- collection statistics and the memory report (FirstSceneStats.cpp)
  bool GetCollectionMemoryUsageInfo(uint32_t id, CollectionMemoryUsageInfo& info) override;
  bool GetCollectionPerfCounters(uint32_t id, CollectionPerfCounters& counters) override;
  uint64_t GetCollectionPreferredLoad(uint32_t id) override;
  void SetCollectionPreferredLoad(uint32_t id, uint64_t load) override;
  void UpdateProfiling();
  void CollectMemoryUsage(std::map<std::string, uint64_t>& memoryTable, std::map<std::string, uint64_t>& countTable);
  // The studio's memory report: the entries of CollectMemoryUsage, which may correct
  // entries already there (the voxel textures leave the 2D texture total).
  void AddMemoryStats(MemoryStatsRecord& record) override;
  // The renderer preparation's entity-root counters: examined, updated.
  uint64_t entityRootsExamined = 0, entityRootsUpdated = 0;
  CollectionMemoryUsageInfo previousMemoryUsage[4] = {};
  CollectionPerfCounters previousPerfCounters[4] = {};

  // ---- the server's queries and voxel tools (FirstSceneServerQueries.cpp, FirstSceneVoxelTools.cpp)
  void GetStreamingSlotStats(std::vector<StreamingSlotStats>& out) override;
  bool GetCollectionName(uint32_t id, std::string& name) override;
  void GetVolumeDbInfo(std::vector<VolumeCollectionInfo>& out) override;
  bool GenTestVoxelScene() override;
  bool GenTestVoxelScene2() override;
  bool GenTestVoxelScene3() override;
  bool MakeVoxelScene(int32_t maxZ, int32_t maxY, int32_t maxX, int32_t patternSize) override;
  bool RebuildLODsBrightnessMethod(const KmAabbI& box) override;
  bool RebuildLODsGradientMethod(const KmAabbI& box) override;
  bool ShowAllNormalsPerVoxel(int32_t lod) override;
  bool ShowAllNormalsPerBT(int32_t lod) override;

  // ---- loading (FirstSceneLoad.cpp)
  Vec3i ValidateAndFixLodsInVoxelDB(int32_t collectionId, bool fix) override;
  bool LoadVoxelDBFromDisk(const FilePath& path, int32_t collectionId, KmAabbI* contentBox) override;
  bool LoadVoxelDBFromDisk(const FilePath& path, int32_t collectionId, std::vector<GeometrySpec>& specs,
                           KmAabbI* contentBox, Vec3i* counts) override;
  // Import into a manager that is not yet the collection's: 0 or -1.
  int32_t LoadVoxelDBOldStyleFilesFromDisk(const std::string& path, database::LayerManager& manager,
                                           KmAabbI* contentBox);
  int32_t LoadVoxelDBSingleFileFromDisk(const std::string& path, database::LayerManager& manager,
                                        KmAabbI* contentBox);
  // An empty manager of the storage kind the options choose for a collection.
  std::unique_ptr<database::LayerManager> MakeCollectionManager() const;
  // After a load: the power of two that the size options ask, clamped so that the finest
  // level's voxels do not get too small.
  void ResizeLoadedGeometry(_KmVPlotterHead& head);
  // The common collection rescaled by 2^k (clamped) and bound again; false when refused.
  bool ResizeTerrain(int32_t k) override;
  // The exponent k in -9..9 whose 2^k d is closest to s (ties: the smaller |k|).
  static int32_t ChoosePoTScale(double d, double s);

  // ---- binding (FirstSceneBind.cpp; stream files: FirstSceneStreams.cpp)
  // A new renderer source over the collection; an encoder of -2 is allocated and written back.
  int32_t BindVoxelDBGeometryToSource(int32_t collectionId, int32_t& encoder, KmAabbI& box);
  int32_t BindVoxelDBGeometrySource(const GeometrySpec& spec, int32_t* entityId) override;
  int32_t LoadKEVVFromDisk(const GeometrySpec& request, std::vector<GeometrySpec>& specs) override;
  int32_t BindKEVVGeometrySource(const GeometrySpec& spec, int32_t* entityId) override;
  int32_t BindDefaultTerrainGeometry() override;
  int32_t GetTerrainEntity() override { return mTerrainEntity; }
  // One atlas object of the legacy object table onto an entity made for the atlas source
  // (FirstSceneAtlas.cpp); 0 or -1.
  int32_t BindVoxelAtlasObjectEntity(int32_t entityId, const GeometrySpec& spec, int32_t rootNodeHint);
  // Generated vehicle hulls get a light-occluding capsule fitted into the box.
  void UpdateVoxelAtlasObjectAsLightOccluder(uint32_t entityId, int32_t atlasObjectIndex, const KmAabbI& box);
  // The legacy scene's object table (VmScene's, unless a test puts its own).
  ILegacyObjectTable* legacyObjects = nullptr;

  // ---- entity operations (FirstSceneEntities.cpp)
  bool SetIntersectionTint(float r, float g, float b, float a) override;
  bool SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size) override;
  bool SetIntersectionSphere(float x, float y, float z, float radius) override;
  int32_t RemoveEntity(int32_t id) override;
  int32_t SetEntityFlagBit1(int32_t id, bool value) override;
  int32_t SetEntityFlagBit2(int32_t id, bool value) override;
  void ApplyClientEntityState(KERendVolume::_Entity* entity, const ClientEntityState& state) override;
  int32_t GetClientEntityIndex(uint32_t serverIndex) override;
  void ListCommonCollectionEntities(std::vector<uint32_t>& out) override;
  void ListKEVVStreamEntities(std::vector<uint32_t>& out) override;
  EntityBoxResult GetEntitySourceAabb(uint32_t id) override;
  EntityMatrixResult GetEntityMatrix(uint32_t id) override;
  int32_t SetEntityTransformAtAabbCentre(uint32_t id, const TMatrix4<float>& matrix) override;
  int32_t SetEntityParam(uint32_t id, float value) override;
  int32_t SetEntityLevelParam(uint32_t id, float value) override;
  int32_t InvalidateEntityTransform(uint32_t id) override;
  KmAabbI GetEntityAabb(uint32_t id) override;
  int32_t SetEntityAabb(uint32_t id, const KmAabbI& box) override;
  KERendVolume::_Entity* GetEntity(uint32_t id) override;
  bool GetEntityWorldBox(int32_t index, KmObb& out) override;
  KERendVolume::_Entity* GetEntityOfServerIndex(int32_t serverIndex) override;

  // ---- renderer set-up and VRAM (FirstSceneRenderer.cpp)
  void InitVolumeRenderer(bool fullBudget, bool allocateVRAM);
  int32_t InitGPUClientKEVVRenderer();
  // The renderer and VRAM of a server-side world that draws itself.
  void InitServerDrawing();
  void InitStreamingToThisClient();
  void InitLegacyEditingTools();
  void InitPBRLighting();
  // A null argument keeps the current value: path, type, premultiplier and gamma the
  // agent's, amplitude limit and yaw the sky's.
  void ChangeServerPBRLightingParams(const std::string* path, const int32_t* mapType, const float* premultiply,
                                     const float* gamma, const float* amplitudeLimit, const float* yaw);
  // Whether a report at `now` may be written: true opens a window of `length` seconds
  // from `now` (start < 0: no window yet), in which later reports are dropped.
  static bool OpenReportWindow(double& start, double now, double length);
  // The budget arithmetic of one reservation (no side effects). A software device without
  // "client-vram-mb" gets kSoftwareDeviceBudgetMiB.
  static VRAMBudget ComputeVRAMBudget(bool full, bool pbr, bool dxt1, bool nullAdapter, uint64_t optionMiB,
                                      bool softwareDevice = false);
  static constexpr uint64_t kSoftwareDeviceBudgetMiB = 256;
  // Whether a GL renderer name is one of Mesa's software rasterisers.
  static bool IsSoftwareRasteriser(const std::string& deviceName);
  // The first of the common assets and application data folders that holds `relative` as
  // a file; empty when neither does.
  static FilePath FindShippedFile(const VoxelWorldSetup& setup, const char* relative);
  // The HU set file the renderer's set-up reads: the shipped one, else the user data
  // folder's (written there when generated); empty when there is neither.
  static FilePath HUSetFilePath(const VoxelWorldSetup& setup);
  static constexpr const char* kHUSetFile = "Materials/Data/hu_set64k.dat";
  static constexpr const char* kGeneratedHUSetFile = "hu_set64k.dat"; // in the user data folder
  static constexpr const char* kDefaultSkyFile = "Textures/skybox/day_lightflow.jpg";
  void AllocVRAMResources(bool fullBudget, int32_t pbrSelector);
  uint64_t AllocTextures(uint32_t method, uint64_t budgetMiB);
  uint64_t AllocGElmBuffers(bool keepParams, uint64_t unroundedBytes, uint64_t bytes);
  static void CreateTSegmTextures(KmTSegmTextureSetDesc& request);
  static void CreateGElmVertexBuffer(KmGElmVertexBufferDesc& request);
  void OnInitialServerInfoReceived();
  void PreallocClientVRAMIfIdle();
  void ReleaseVRAMResources();
  bool IsVRAMAllocated() const;

  // ---- the frame (FirstSceneFrame.cpp)
  void SetVoxelObjectFrameSkip(uint32_t value) override;
  void SetAuxRenderSize(uint32_t width, uint32_t height, float scaleX, float scaleY) override;
  void SetScreenshotInProgress(bool inProgress) override;
  void SetThumbnailEntity(int32_t entity) override;
  struct AuxRenderSize
  {
    bool set = false;
    uint32_t width = 320, height = 200;
    float scaleX = 1.0f, scaleY = 1.0f;
  } auxRenderSize;
  void EarlyControlAndSimulationPrep(uint64_t frame, int64_t fixedTimeUs, int64_t fixedStepUs);
  void UpdateDynamicEntities();
  // The server's update of the renderer entities' dynamics from this frame's legacy
  // physics steps (stamps and offset in microseconds). An entity whose legacy object the
  // scene does not hold is skipped, with one warning per process.
  void UpdateDynamicsInRendEntitiesOnServer(int64_t frameStart, int64_t streamNow, int64_t fixedStepOffset,
                                            float timeScale);
  // One object's dynamics into its entity: the dynamics come from the legacy physics'
  // kinetic records, which no object holds without the legacy physics; counted.
  void UpdateDynamicsInRendEntityOnServer(int32_t objectId, int32_t entityId, int64_t frameStart, int64_t streamNow,
                                          int64_t fixedStepOffset, float timeScale);
  struct DynamicsHandOver
  {
    int64_t frameStart = 0, streamNow = 0, fixedStepOffset = 0;
    float timeScale = 0.0f;
  } lastDynamicsHandOver;
  uint64_t dynamicsEntityVisits = 0;
  void SetShadowViewCounts(uint32_t cascades, uint32_t locals) override;
  void SetPassTargets(const PassTargets& targets) override;
  // The voxel object's frame start and scene update: where there is a client side to ask,
  // its voxel stream must be connected (no client to ask: always).
  bool IsVoxelStreamRunning() const { return !mSetup.clientRunning || IsStreamClientConnected(); }
  // The legacy physics world holds objects in its step domains.
  static bool LegacyPhysicsActive();
  bool tunnelQueueSet = false; // this world gave the stream its tunnel queue
  // The clients' queued tool interactions the server's executor refused, or that arrived
  // without a project core (KmClientEventExecutor.h).
  uint64_t interactEventsRefused = 0;
  bool interactHandlerSet = false;
  bool simulationControlsBound = false;
  uint64_t dynamicsHandOvers = 0;

  // ---- the legacy physics hookup (FirstScenePhysics.cpp)
  void PrepareLegacyPhysicsFrame(uint64_t frame, int64_t fixedTimeUs, int64_t fixedStepUs);
  void DoLegacyPhysicsStep(uint64_t frame, int64_t fixedTimeUs, uint32_t index, int64_t fixedStepUs);
  // A fixed update of an enabled physics world that holds no object: no step, but the
  // physics clock follows the simulation clock (see .cpp).
  static void KeepIdleLegacyPhysicsClock();
  // After a voxel database load and a terrain resize, with "phys-terrain-cldee-msdp".
  void InitLegacyPhysicsSurfaceCollidees(int32_t minLevel);
  // The server's announcement of a loaded scene's vehicles to the listener.
  void AckSceneWithVehicles() override;
  // The first renderer entity that draws the legacy object, or -1.
  static int32_t FindRendEntityOfLegacyObject(int32_t objectId);
  // One object of the dynamics walk; a container passes its entity on to its parts.
  void UpdateDynamicsOfObject(int32_t objectId, int32_t entityId, int64_t frameStart, int64_t streamNow,
                              int64_t fixedStepOffset, float timeScale, std::set<int32_t>& visited);
  // The terrain collidee refreshes asked for so far (the refresh itself has no effect).
  static uint64_t LegacyCollideeRefreshes();
  // Null at construction; no part of the studio installs one.
  std::shared_ptr<ILegacyVehicleListener> legacyVehicleListener;
  // Handed the vehicle set-up object when a scene is acknowledged; null: no vehicles made.
  // A server world asked for "demo-vehicles" installs a PresetVehicleCreator.
  std::shared_ptr<ILegacyVehicleCreator> legacyVehicleCreator;
  // The physics hookup's process-wide state, for tests.
  struct LegacyPhysicsClock
  {
    int64_t offsetUs = 0;   // what was added to the running stopwatch
    int64_t lastReadUs = -1; // the stopwatch at the last reading, -1 never read
  };
  static LegacyPhysicsClock& LegacySimulationClock();
  // The simulation clock's current stamp (stopwatch plus what was added).
  static int64_t ReadLegacySimulationClock();
  // Hands the scene script API's simulation controls the physics clock and the gravity
  // record (the server's world binds them while it lives).
  static void BindLegacySimulationControls(bool bind);
  // The vehicle control's frame time: this world's newest renderer frame (see .cpp).
  void InstallVehicleFrameTime(bool install);
  static inline float sLegacyStepTimeS = 0.0f;         // smoothed
  static inline double sLegacyStepReportTime = -1.0;   // steady seconds, -1 never
  static inline bool sLegacyEntityWarned = false;
  static inline bool sLegacyCollideesInitialised = false;

  // ---- the legacy vehicle control (FirstSceneLegacyControl.cpp)
  // This computer's record (the server user's) and the server's state of each client of
  // the voxel stream, by client index.
  LegacyUserControl localLegacyControl;
  LegacyClientControlState legacyClients[kLegacyMaxClients];
  // The driving accumulators of the 16 vehicle slots, rebuilt every frame.
  LegacyDriveAccumulator legacyDrive[LegacyUserControl::kSlotCount];
  // The record of a user (-1 this computer, 0..63 a client); null for another index.
  LegacyUserControl* GetUserLegacyControl(int32_t user);
  uint64_t GetUserGid(int32_t user) const;
  std::string GetUserName(int32_t user) const;
  // A client's record as the voxel stream delivered it: see AcceptClientLegacyControl.
  bool ReceiveClientLegacyControl(int32_t client, uint64_t gid, const LegacyUserControl& record);
  // The permission the server granted a connected client; View until set.
  void SetClientLegacyPermission(int32_t client, ClientPermission permission);
  // Server: each connected client's record that arrived in its command state since the
  // last frame, taken in with the permission of the client's UI context (View without one).
  void TakeClientLegacyControls();
  // Client: this computer's record into the command state the voxel stream sends. Keys
  // held in any frame since the last send stay set, so a tap between two sends travels.
  void PutLocalLegacyControlIntoCommands();
  uint64_t legacyCommandsSentSeen = 0; // the stream's send count at the last fill
  void InjectLocalLegacyControl();
  void StoreLegacyControlHistory();
  void DoLegacyVehicleControlOnServer();
  void ApplyUserLegacyControl(int32_t user, LegacyUserControl& record, const std::string& name);
  void BindLegacyVehicleToUser(int32_t user, int32_t slot);
  void UnbindLegacyVehicleFromUserOnServer(int32_t user);
  void RotateUserLegacyVehicleOnServer(int32_t user, LegacyUserControl& record, const std::string& name);
  void CheckBindLegacyVehicleToUser(int32_t user);
  void CheckBindLegacyVehiclesToUsers(bool bindServer);
  int32_t FindFreeLegacyVehicle(int32_t start);
  int32_t FindRendEntityOfVoxelPartOfLegacyObject(int32_t objectId);
  void FollowLegacyVehicleWithCamera();
  // The spring tool, triggered by a user's M (the editing tools').
  void PickLegacyObjectWithSpring(int32_t user, const LegacyUserControl& record);
  uint64_t legacySpringRequests = 0;
  // The game core's vehicle control over one accumulator, with the wheel-track settings
  // (minimum and maximum length, width coefficient, once-in-frames); fills its report.
  void ApplyLegacyVehicleControl(int32_t objectId, LegacyDriveAccumulator& drive, const float trackSettings[3],
                                 int32_t onceInFrames);
  // The selected vehicle's flash at f = elapsed / 500 ms of its integer box.
  void DrawSelectionFlash(const int32_t box[6], float f);
  // The box grown on each side by the truncated margin (a negative one shrinks it).
  static KmAabbI GrowIntBox(const KmAabbI& box, const float margin[3]);
  int32_t legacyMovingVehicles = 0; // last frame's count of vehicles moving faster than 1 m/s
  float legacyWheelTracks[4] = {0.25f, 10.0f, 3.0f, 1.0f}; // min, max, once-in-frames, width
  bool legacyWheelTracksRead = false;
  static inline double sNoInputNoteMs = -1.0; // stream clock ms of the last no-input note

  // ---- streaming steps (FirstSceneStreaming.cpp)
  void DoStreamingStep(uint64_t frame);
  void StreamToClients(uint64_t frame);
  static bool IsStreamClientConnected();

  // ---- the settings exchange (FirstSceneSettings.cpp)
  void UpdateUIFromSettings();
  void UpdateSettingsFromUI();
  // The agent's sky settings, or the scene's own without an agent.
  ILightprobeAgent::Settings CurrentSkySettings() const;
  float skyPremultiply = 1.0f, skyGamma = 2.2f, skyAmplitudeLimit = 100.0f, skyYaw = 0.0f;
  uint64_t pbrLightingRequests = 0; // sky-box steps that asked for new lighting
  LegacyPhysicsSettings legacyPhysics;
  // The throttles of the sky box (0.1 s) and the physics summary (0.107 s): process-wide,
  // negative until first used.
  static inline double sSkyBoxStepTime = -1.0;
  static inline double sPhysSummaryTime = -1.0;

  // ---- legacy editing tools, spring picking and voxel video playback (FirstSceneLegacyTools.cpp)
  // P (switchTool) steps the current tool through the tool cycle, C (cycleColour) the
  // current tool's colour through the colour cycle.
  static void ApplyLegacyEditingKeys(int32_t& toolId, bool switchTool, bool cycleColour);
  // One user's video keys: Space toggles every voxel video's pause, seekFrames moves them.
  void ApplyLegacyVVPlayback(bool togglePause, int32_t seekFrames);
  // The spring tool: the first hit stores a pick, the second joins the two objects. The
  // ray must be finite with a direction of non-zero length (normalised here). Returns
  // what happened.
  enum class SpringPickResult { Refused, Missed, Stored, Added, Cleared, Ignored };
  SpringPickResult PickLegacyObjectWithSpring(const float origin[3], const float direction[3]);
  // This computer's tool keys (P, C) and every user's video keys (Space, comma, period).
  // Both run in the early control phase, after this computer's record is filled and
  // before the keys become the previous ones: only there does a press show.
  void DoLegacyEditingOnThisComputer();
  void DoLegacyVVPlaybackControl();
  void ApplyLegacyVVPlaybackKeys(int32_t user, const LegacyUserControl& record, const std::string& name);
  // Whether a user may change the world: this computer's always, a client's only with the
  // Edit (or DevDebug) permission the server granted it; a refusal writes one line per 10 s.
  bool UserMayEdit(int32_t user, const std::string& name, const char* request);
  // The spring tool's first pick (process-wide).
  static inline LegacySpringPick sSpringPick;
  static inline double sRefusedEditLineTime = -1.0;

  // ---- debug drawing and utilities
  void DrawDebugText(const float position[3], const std::string& text, const float colour[4], uint32_t lifetime);
  void SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const TMatrix4<float>& projection,
                                 const TMatrix4<float>& camera, uint32_t resolution, float lodPixelScale);
  void SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const TVector4<float> planes[6], uint32_t resolution,
                               float lodPixelScale);
  // The shell's forms: 16 floats per matrix, 24 floats of planes.
  void SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const float* projection, const float* camera,
                                 uint32_t resolution, float lodPixelScale) override;
  void SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const float* planes, uint32_t resolution,
                               float lodPixelScale) override;
  void InitMemLeakDetector();
  static void InstallLegacyMemorySources();
  // The matter and surface statistics of a set-up collection on the legacy log.
  void PrintVoxelMatterStats(int32_t collectionId);

  // A size option in MiB, range-checked: absent, unreadable or above the limit gives the
  // default (with a log line for a refused value).
  uint64_t GetSizeOptionMiB(const char* name, uint64_t defaultValue) const;
  bool mSoftwareBudgetNoticed = false; // the software device's default budget was logged
  const CommandLine* GetCommandLine() const { return mSetup.commandLine; }

  // Owned objects.
  std::unique_ptr<VPuzzleObject> voxelObject;
  std::unique_ptr<LinesObject> debugLines;
  // Attached by the shell (AttachDebugDrawing), else null: the world then draws no labels
  // and no debug primitives.
  TextLabelObject* debugText = nullptr;
  DebugPrimitivesObject* debugPrims = nullptr;
  // Takes both over and attaches them (either may be null).
  void AttachDebugDrawing(std::unique_ptr<DebugPrimitivesObject> primitives, std::unique_ptr<TextLabelObject> labels);
  SceneRenderObject* debugExtra = nullptr;
  std::unique_ptr<scene::DebugLegacyCodeMemLeakDetector> memLeakDetector;
  std::unique_ptr<ILightprobeAgent> lightprobeAgent; // null without an agent maker
  bool clientSide = false;
  bool iblEnabled = false;
  bool framesStarted = false;
  bool idlePreallocDone = false;
  bool allocatedPbr = false;
  uint64_t appFrame = 0; // frames begun

private:
  std::unique_ptr<VmSceneObjectTable> mSceneObjects;
  std::unique_ptr<VmSceneObjectMover> mObjectMover; // the server's, handed to the renderer
  std::unique_ptr<DebugPrimitivesObject> mOwnedDebugPrims;
  std::unique_ptr<TextLabelObject> mOwnedDebugText;
  VoxelWorldSetup mSetup;
  uint64_t mServerInfoConnection = 0;
  FirstSceneDebugDraw* mLineHook = nullptr; // the volume agents' line hook, owned by the renderer
  double mPbrUpdateReportStart = -1.0;      // the window of "PBR lighting data updated" lines
  int32_t mTerrainEntity = -1;              // the common collection's entity, see GetTerrainEntity
};

// The maker the shell installs: the voxel world with the shell's set-up.
std::unique_ptr<FirstScene> MakeVoxelFirstScene(bool clientSide, bool ibl, const VoxelWorldSetup& setup);

// The render view's flag pair from the start-up options: on a client "pbr" sets PBR 1 and
// "kevvrend-ra-sibling-grouping" the grouping mode, what is absent stays unset (the
// server's value is taken then); a server always sets both.
void ApplyCommandLineRenderFlags(const CommandLine& commandLine, bool serverApp);

} // namespace ke::studio
