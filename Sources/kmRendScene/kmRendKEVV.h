// The voxel-volume renderer: one object for the whole process holding every
// render entity (a placed voxel volume) and every source (an R-atom stream or
// a voxel-database collection), the common view parameters and the frame
// bookkeeping. The world driver creates and configures entities and sources
// and drives each frame in this order: StartFrame, _Scan, LoadRenderData,
// then Render (or RenderStart alone when the client render passes draw),
// holding FrameMutex() around the phases; it skips the phases while the
// entity table is empty.
//
// Uploads and draws go through the framework interfaces Uploader and Drawer
// and debug lines through a DebugSink: the renderer never touches the GPU.
// Failures are reported by return value (-1, null) and one log line.
#pragma once

#include <vector>

#include "km_t/KmSlotTable.h"
#include "km_t/TContLabel.h"
#include "TDoublyLinkedList.h"
#include "TStopwatch.h"
#include "kmRendChangeDetector.h"
#include "kmRendCollision.h"
#include "kmRendNodeGraph.h"
#include "kmRendNodeStats.h"
#include "kmRendPassViews.h"
#include "kmRendLightOccluders.h"
#include "kmRendVramConsumer.h"
#include "kmRendScan.h"
#include "kmRendStats.h"
#include "kmRendBubbles.h"
#include "kmRendStream.h"
#include "kmRendVolumeVideo.h"

#include "LegacyGraphics/KmTransform.h"
#include "kmRendScene/Shared/KmChainHashTable.h"
#include "kmRendScene/Shared/KmRendCollection.h"
#include "kmRendScene/Shared/KmObb.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct _KmVPlotterHead;
class TLogStream;
namespace ke::database {
class ILayer;
}

namespace KERendVolume {

class _KmRendVScene;
struct _KmRendVPostrenderRec;
struct _RAtomExtendedInfo;
struct _CompiledQuadBuffer;
struct _CompiledQuadChunk;
struct _RAtomTransfRec;
struct _Entity;

// ---- framework interfaces

// Uploads R-atom data into the driver's material textures and geometry buffers.
class Uploader
{
public:
  virtual ~Uploader() = default;
  // One tsegm's samples into a material texture; loader format 0..3.
  virtual int32_t UploadTSegm(uint32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                              uint32_t format, const void* samples) = 0;
  // Up to 1024 gelms into a geometry buffer.
  virtual int32_t UploadGElms(uint32_t bufferSlot, uint32_t firstSlot, uint32_t count, const void* gelms,
                              void* scratch, uint32_t zero) = 0;
};

// Draws collected R-atoms.
class Drawer
{
public:
  virtual ~Drawer() = default;
  virtual void Bind(uint32_t texture, uint32_t bufferSlot) = 0;
  virtual void SetRAtomConstants(const float position[3], int32_t sdp, const float* transform,
                                 const void* probeBlock, const void* colourA, const void* colourB,
                                 uint32_t entityFlagBit) = 0;
  virtual void DrawRange(uint32_t firstSlot, uint32_t count) = 0;
};

// The debug line sink; the world driver replaces the renderer's default one.
class DebugSink
{
public:
  virtual ~DebugSink() = default;
  virtual void DrawLine(const float from[3], const float to[3], float width, const float rgb[3]) = 0;
  virtual void DrawText(const float at[3], const char* text, const float rgb[3]) = 0;
};

// What the render phase asks of the client render passes; the client
// renderer attaches them, and without them the phase does without.
class ClientPasses
{
public:
  virtual ~ClientPasses() = default;
  // The per-node collector of the main passes (shadow subpasses).
  virtual void CollectNodeForPasses(uint32_t camera, int32_t entityId, _Entity& entity, _RendKEVVGraphNode& node,
                                    int32_t sdp, const KmAabbI& box) = 0;
  // Whether probe lighting has samples to light with.
  virtual bool HasLightProbes() const = 0;
  // Fills the 27 per-sample light values of an R-atom from the light probes.
  virtual void ComputeProbeLighting(const float corner[3], float size, uint32_t colours[27],
                                    const _RAtomTransfRec* transform) = 0;
};


// ---- entities

// Node-size range, default LOD index and the entity's box in its source's
// finest voxels; compared and copied whole.
struct _EntityBounds
{
  static constexpr uint8_t kExplicitBox = 2;

  uint8_t boundsKind;
  uint8_t nodeSdpMaxHint;
  uint8_t spare;
  uint8_t termLodBits; // low 7 bits: the signed default termDataLodIndex
  uint32_t spare2;
  KmAabbI aabb;
};
static_assert(sizeof(_EntityBounds) == 32);

// One cell of the entity's 8 x 8 x 8 root grid.
struct _RootSlot
{
  KmAabbI box;
  void* node;
};

struct Playback
{
  enum : uint8_t { KIND_NONE = 0, KIND_FRAMES = 1, KIND_TIME = 2, KIND_FIXED = 3 };
  enum : uint8_t { MODE_NONE = 0, MODE_CLAMP = 1, MODE_LOOP = 2, MODE_PING_PONG = 3 };

  uint8_t flags;  // bit 0 paused
  uint8_t kind;
  uint8_t mode;
  float param;    // playback speed
  uint64_t start; // frame time of the last advance, us
  uint64_t period; // play position, us (kinds 2 and 3)
  double startFrame;
  double rate;    // play position in frames (kind 1)
  int32_t currentTime;

  void SetFixed(uint64_t t);
  void SetByTime(uint64_t ms);
  void SetByFrames(double frame);
  void SetFramePosition(double r);
  void SetTimePosition(uint64_t us);
  void SetPaused() { flags |= 1; }
  void ClearPaused() { flags &= uint8_t(~1u); }

  // The world driver's names.
  void Reset(uint64_t t) { SetFixed(t); }
  void StartAtFrame(double frame) { SetByFrames(frame); }
  void StartAtMs(uint64_t ms) { SetByTime(ms); }
  void SetOffsetFrames(double r) { SetFramePosition(r); }
  void SetOffsetUs(uint64_t us) { SetTimePosition(us); }
  void Pause() { SetPaused(); }
  void Resume() { ClearPaused(); }
};

struct _Entity
{
  static constexpr uint32_t kNodeCountMask = 0x00FFFFFF;
  static constexpr uint32_t kInvisible = 1u << 24;
  static constexpr uint32_t kReusesSource = 1u << 25;
  static constexpr uint32_t ownsSource = 1u << 26;
  static constexpr uint64_t kAllClients = ~uint64_t(0);

  int32_t mId;
  uint32_t mFlags;
  int32_t mSourceId;
  _KmTransformRec mTransformRec;
  _KmTransform mSceneTransform;
  _EntityBounds mBounds;
  KmAabbI mPreparedAabb;
  uint8_t mRootSdp;
  uint8_t mRootPrepared;
  _RootSlot mRoots[512];
  int8_t mNodeSdpMax;
  int8_t mNodeSdpMin;
  int8_t mTermDataLodIndex;
  uint8_t mClientBlocks[64][200]; // per-client streaming state
  uint64_t mInfoPendingMask;
  uint64_t mTransformPendingMask;
  uint64_t mDynamicsPendingMask;
  Playback mPlayback;
  uint64_t mPassMask;
  uint32_t mGlobalColorTint;
  uint8_t mRenderFlags; // bit 0 static, 1 local visibility, 2 global visibility, 3 keep transform
  float mDetailDelta;
  uint32_t mOwnerId;
  uint32_t mClientFlags;
  float mPredictionCf;
  KmAabbI mFallbackAabb;
  float mLightOccluder[8];
  uint16_t mScanStats[3];

  void Reset();
  void MarkChanged()
  {
    mInfoPendingMask = kAllClients;
    mRootPrepared = 0;
  }
  void MarkTransformChanged() { mTransformPendingMask = kAllClients; }
  // The transform a stream gave the entity's scene, kept beside its own.
  void SetExternalTransform(const _KmTransform& transform) { mSceneTransform.Assign(transform); }

  bool SetAabb(const KmAabbI& box);
  void SetByteParamPair(uint8_t nodeSdpMin, uint8_t nodeSdpMax);
  void SetByteParam(uint8_t termDataLodIndex);
  void SetCollectionIdx(uint16_t index) { mTransformRec.collection_id = int16_t(index); }
  void SetGlobalColorTint(uint32_t tint);
  void SetFlagBit0(bool on);
  void SetFlagBit2(bool on);
  void SetFlagBit3(bool on, bool apply);
  void SetIntParam(float detailDelta);
  // The level clamp(int(x 16), 0, 15).
  int32_t SetLevelParam(float x);
  void SetTransform(const _KmTransform& transform, bool onlyIfChanged);
  void SetMatrix(uint32_t transformId, const TMatrix4<float>& m);
  void SetMatrixChecked(uint32_t transformId, const TMatrix4<float>& m, bool onlyIfChanged);
  void SetInfoPending(int32_t client, bool clear);
};
using Entity = _Entity;

struct _EntityMan
{
  struct DelayedEntityRec
  {
    int32_t id;
    int32_t timeMs;
    int32_t frame;
    DelayedEntityRec* prev;
    DelayedEntityRec* next;
  };

  KmSlotTable slots;
  std::recursive_mutex mutex; // not taken by the renderer's own operations
  int32_t removalDelayMs = 10000;
  int32_t removalDelayFrames = 5;
  int32_t nowMs = -1;
  int32_t nowFrame = -1;
  _TDoublyLinkedList<DelayedEntityRec> delayed;
  uint32_t pendingWords = 0;
  uint32_t* pending = nullptr;

  _EntityMan() = default;
  _EntityMan(const _EntityMan&) = delete;
  _EntityMan& operator=(const _EntityMan&) = delete;
  ~_EntityMan() { Clear(); }

  bool IsPending(int32_t id) const
  {
    return id >= 0 && uint32_t(id) < pendingWords * 32u && ((pending[id >> 5] >> (id & 31)) & 1u) != 0;
  }
  _Entity* At(int32_t id) const { return static_cast<_Entity*>(slots.At(id)); }
  // Delays the removal of id, or frees it now when both delays are below 1.
  void Remove(int32_t id);
  // Frees the entities whose delayed removal is due at nowMs and nowFrame.
  void FreeDue();
  void Free(int32_t id);
  // Frees every entity, delayed or not, and empties the table.
  void Clear();
};

// ---- sources

struct _Source
{
  std::unique_ptr<std::string> name;
  int32_t dbCollectionIdx;
  uint8_t defaultDbSource;
  _RendCollection rendCollection;
  _KmVPlotterHead* dbCollection;
  int32_t rAtomStreamId;
  _StreamRec* rAtomStream;
  uint8_t ownsRAtomStream;
  StreamInfo::Summary sourceInfo;
  uint8_t releaseStreamResources;
  uint8_t clientCreated;
  RASTHashTable emptyMarks;
  RASTHashTable noSurfaceMarks;
  int32_t outStreamId;
  _StreamRec* outStream;
  uint8_t ownsOutStream;
  uint64_t infoPendingMask;

  _Source();
  void Reset();
  void Clear();
  void MarkChanged() { infoPendingMask = ~uint64_t(0); }
  // The copied stream info back to its empty values, pending for every client.
  void ResetInfo();

  void SetSourceName(const char* text);
  void SetSourceSdpRange(uint64_t range);
  void SetSourceAabb(const KmAabbI& box);
  // The world driver's name.
  void SetName(const char* text) { SetSourceName(text); }
};

// The render-flags record of the client render passes.
struct RenderFlagsRecord
{
  int32_t renderMode;
  uint32_t chunkSizeA;
  uint32_t chunkSizeB;
};

// ---- the renderer

class _KEVVRenderer
{
public:
  using Playback = KERendVolume::Playback;

  static constexpr int32_t kMaxEntityId = 65534; // R-atom keys hold entity ids in 16 bits, 65535 meaning none
  static constexpr uint64_t kNoFrame = ~uint64_t(0);

  // The render camera record, rebuilt by RenderStart.
  struct RenderCamera
  {
    int32_t a[3];
    float b[4];
    int32_t c;
    float d[4];
    int32_t e;
    uint8_t f;
    float matrix[16];
    KmAabbI box;
    float obb[12];
    uint64_t g;
    void Reset();
  };

  _KEVVRenderer();
  virtual ~_KEVVRenderer();
  _KEVVRenderer(const _KEVVRenderer&) = delete;
  _KEVVRenderer& operator=(const _KEVVRenderer&) = delete;

  void Init(void* sceneContext, uint64_t initParam);
  void Reset();
  void SetCommonParams(uint32_t viewRange, float maxFov, uint64_t viewportSize, uint64_t rootSdpHint,
                       uint64_t pbrFlag, uint64_t renderMode);
  void StartFrame(uint64_t rendFrameIdx, uint64_t frameTime);
  static void ApplyRenderMode(RenderFlagsRecord& record, int32_t mode);

  // Frame phases; the caller holds FrameMutex() around them.
  std::recursive_mutex& FrameMutex() { return mFrameMutex; }
  // distanceScale, the five scanSettings values, maxRefDistance (< 0: none).
  void _Scan(float distanceScale = 1.0f, uint32_t refPointMode = 1, float refPointLerp = 1.0f,
             float refPointBack = 3.0f, uint32_t setting3 = 0, int32_t setting4 = 20, float maxRefDistance = -1.0f);
  int32_t LoadRenderData(Uploader* uploader);
  void RenderStart();
  void Render(Drawer* drawer);

  // Entities.
  int32_t CreateEntity(int32_t sourceId, int32_t rootSdpHint);
  void SetEntity(uint32_t entityId, int32_t sourceId, uint32_t rootSdpHint);
  void UpdateEntity(int32_t entityId, uint32_t transformId, const _KmTransformRec& header,
                    const _EntityBounds& bounds, int32_t termDataLodIndex, uint32_t nodeSdpMin, uint32_t rootSdp,
                    bool log);
  _Entity* GetEntity(int32_t id) const;
  _Entity* EntitySlotAt(int32_t id) const { return mEntityMan.At(id); }
  int32_t FindEntityByTransformId(uint32_t transformId) const;
  void RemoveEntity(int32_t id);
  void RemoveAllEntities();
  KmAabbI GetEntityAabb(int32_t id, bool useEntityAabb, bool clipToSource) const;
  KmAabbI GetEntityAabbChecked(int32_t id, bool useEntityAabb, bool clipToSource, bool& nonEmpty) const;
  KmObb GetEntityWorldAabb(const _Entity& entity) const;
  uint64_t GetEntityMemorySize(bool withEntities) const;
  _EntityMan& EntityMan() { return mEntityMan; }

  // Sources.
  int32_t AllocSource();
  void SetSource(int32_t sourceId, _StreamRec* stream, int32_t streamId, int32_t hierarchyLevel, uint8_t flag);
  void SetSource(int32_t sourceId, uint32_t collectionIdx, _KmVPlotterHead* collection, uint64_t mSdpRange,
                 uint8_t defaultDbSource, const KmAabbI& aabb);
  void SetOutStream(int32_t sourceId, int32_t streamId, uint8_t owns);
  _Source* GetSource(int32_t id) const;
  int32_t FindSourceByName(const char* name) const;
  int32_t FindFirstDefaultDbSource() const;
  void ReleaseSource(int32_t sourceId);
  const KmSlotTable& SourceTable() const { return mSourceTable; }

  // The world driver's names.
  int32_t CreateEntityForSource(int32_t sourceId, int32_t rootSdpHint) { return CreateEntity(sourceId, rootSdpHint); }
  void SetDBSource(int32_t sourceId, uint32_t collectionIdx, _KmVPlotterHead* collection, uint64_t mSdpRange,
                   uint8_t atlas, const KmAabbI& aabb)
  {
    SetSource(sourceId, collectionIdx, collection, mSdpRange, atlas, aabb);
  }
  int32_t FindEntityOfLegacyObject(uint32_t objectId) const { return FindEntityByTransformId(objectId); }
  KmAabbI GetEntityRegion(int32_t id, bool& nonEmpty) const { return GetEntityAabbChecked(id, true, true, nonEmpty); }

  // Debug lines; nothing without a sink.
  void SetDebugSink(std::unique_ptr<DebugSink> sink)
  {
    mDebugDraw = nullptr;
    mCallbackObject = std::move(sink);
  }
  DebugSink* GetDebugSink() const { return mCallbackObject.get(); }

  // The debug-draw sink and its front ends (kmRendDebugDraw.h/.cpp); every front end
  // does nothing while the renderer has no sink.
  class _DebugDraw;
  void SetDebugDraw(std::unique_ptr<_DebugDraw> sink);
  _DebugDraw* GetDebugDraw() const { return mDebugDraw; }
  void DebugDrawLine(const float from[3], const float to[3], const float colourFrom[4], const float colourTo[4],
                     float width, uint32_t lifetime);
  void DebugDrawMarkerI(const int32_t box[6], float width, const float rgb[3], uint32_t lifetime);
  void DebugDrawOrientedBox(const float origin[3], const float a[3], const float b[3], const float c[3], float width,
                            const float rgb[3], uint32_t lifetime);
  void DebugDrawMarkerF(const float origin[3], const float axisX[3], const float axisY[3], const float axisZ[3],
                        const float extents[3], float width, const float rgb[3], uint32_t lifetime);
  struct CenteredBox
  {
    float centre[3];
    float halfSize[3];
    const float* transform; // optional 4x4, rows of four
  };
  void DebugDrawCenteredBox(const CenteredBox& box, float width, const float rgb[3], uint32_t lifetime);
  struct Ray
  {
    float origin[3];
    float direction[3];
    float length;
  };
  void DebugDrawRay(const Ray& ray, float width, const float rgb[3], uint32_t lifetime);
  void DebugDrawQuad(const float corners[4][3], bool gridOrder, float width, const float rgb[3], uint32_t lifetime);
  void DebugDrawCapsule(const KmCapsule& capsule, float width, const float rgb[3], uint32_t lifetime);
  void DebugDrawText(const float at[3], const char* text, const float rgb[3], uint32_t flags, uint32_t lifetime,
                     const float background[4]);
  // One label per usage list (254 first) with its node count, in front of the camera.
  void DebugDrawUsageListOverlay(int32_t columns, float distance, float spacing);

  // Render flags (kmRendFlags.cpp): a set field keeps its value; an unset one takes
  // the incoming value. prefix null: "_KEVVRenderer::UpdateRenderFlags: ".
  static constexpr uint32_t kFlagUnset = 0xFFFFFFFFu;
  void UpdateRenderFlags(uint32_t pbrMode, uint32_t raGroupingMode, bool logToLogger, bool logToLegacyStream,
                         const char* prefix);
  // Stores the grouping mode with its two group sizes.
  void SetRAGroupingMode(uint32_t mode);
  // The render view's camera update (kmRendView.cpp).
  static void SetCameraInfo(bool fromEuler, float aspect, const float* parent);
  void DebugDrawLine(const float from[3], const float to[3], float width, const float rgb[3]);
  void DebugDrawIntBox(const KmAabbI& box, const float m[16], float width, const float rgb[3]);

  // The wall clock of the frame-index notes, in milliseconds.
  void SetWallClock(int64_t (*clockMs)()) { mWallClockMs = clockMs; }
  // That clock's time: the one set, else the steady clock's.
  int64_t WallClockMs() const;

  // State read by the phases and the world driver.
  void* sceneContext = nullptr;
  uint64_t initParam = 0;

  // Common parameters.
  float maxFov = 0.0f;
  uint32_t fovLodScaling = 0;
  float currentFov = 0.0f;
  int32_t viewportSize[2] = {0, 0};
  uint32_t viewRange = 0;
  uint32_t minSdpBias = 0;
  float viewDivisor = 0.0f;
  float outsideFactor = 0.0f;
  // The render flags: written by the stream's connection and message threads, read
  // by the frame thread.
  std::atomic<uint32_t> pbrFlag{0};
  std::atomic<int32_t> renderMode{0};
  std::atomic<uint32_t> chunkSizeA{0};
  std::atomic<uint32_t> chunkSizeB{0};
  struct
  {
    uint32_t a = 1;
    float b = 1.0f;
    float c = 3.0f;
    uint32_t d = 0;
    int32_t e = 20;
  } scanSettings;
  int32_t viewRangeDiagonal = 0;
  int32_t rootSdpMin = 0;
  int32_t rootSdpMax = 0;
  uint8_t enforceLoadEntryNodes = 0;
  uint8_t freezeRoots = 0;

  // The camera slot a capture waits to have filled: while its first byte is set, the
  // frame driver's camera goes there instead of into a client slot.
  ViewCameraInput pendingCamera{};
  // The camera of the client slot held by clientId (the first free slot when none holds
  // it), made active; the slot or -1 when every slot is taken. A camera that is not
  // finite leaves the slot's block not valid.
  int32_t SetViewCamera(int64_t clientId, const ViewCameraInput& camera);
  uint64_t activeClientMask = 0;
  // The first of the 64 view slots a client's camera holds active; -1 for none.
  int32_t FindFirstActiveView() const { return activeClientMask ? __builtin_ctzll(activeClientMask) : -1; }
  uint64_t newClientMask = 0;
  uint8_t serverStreaming = 0;
  uint8_t clientStreaming = 0;
  uint32_t localClientId = 0;
  float comAngularPredictionFactor = 0.0f;
  float angularPredictionFactor = 1.0f;
  // [0] keep-outside: a streaming server's render walk keeps the children a
  // camera finds outside its view.
  uint8_t renderStartSwitches[2] = {0, 0};
  // The world driver's client option: separate R-atom lists per render pass.
  uint8_t separatePassRALists = 1;
  // The geometry buffer switches the world's VRAM allocation writes.
  struct GeometrySwitches
  {
    uint8_t bufferReady = 0;
    uint8_t nonLegacy = 0;       // the negation of the process's legacy flag
    uint8_t paramsOwnedHere = 0; // the allocation set the quad buffer's parameters
    uint32_t modeWord = 0;       // the allocation clears its two low bits
    int32_t level = 0;
  } geometrySwitches;

  struct
  {
    uint64_t rendFrameIdx = kNoFrame;
    uint64_t frameTime = kNoFrame;
    uint64_t prevFrameTime = kNoFrame;
  } frameInfo;

  RenderCamera renderCamera;
  uint32_t debugDrawFlags = 0;
  // The developer distance query the voxel world driver places each frame (a
  // negative radius: none) and the nearest-node probe's answer to it.
  struct DistanceQuery
  {
    float pointA[3] = {0, 0, 0};
    float pointB[3] = {0, 0, 0};
    float radius = -1.0f;
    float smallestNode = 0.0f;
  } distanceQuery;
  _NearestNodeProbe distanceQueryResult;
  // Takes the query for this frame's scan and clears the answer (StartFrame).
  void BeginDistanceProbe();
  // Nodes at least this big (renderer units) are offered to the probe; < 0: off.
  float mProbeThreshold = -1.0f;
  int32_t debugEntityIdx = -1;

  // Studio debug settings.
  uint8_t showCdPrimitives = 0;
  uint8_t showObjDescription = 0;
  int32_t showCdPrimitivesDetail = 1;
  uint8_t printFrameNodePrepStats = 0;
  uint8_t showNodePrioListSizes = 0;
  uint8_t depthBucketAffinityColor = 0;
  uint8_t showShadowMapsFrustums = 0;
  int32_t showShadowSubpassRAIndex = -1;
  uint64_t debugStatsFrameLimit = 18921600000ull;

  // ---- node graph (kmRendNodeGraph.cpp)
  _NodeMan nodeMan;
  _Stats stats;
  _RendKEVVGraphNode* _AllocNode();
  _RendKEVVGraphNode* _AllocRootNode(_Entity& entity, int32_t rootSlot);
  int32_t _CreateChildNode(_Entity& entity, _Source* source, _RendKEVVGraphNode* parent, int32_t childIndex,
                           const int32_t position[3], int32_t timelineIdx, int32_t stateIdx,
                           const int32_t stateRange[2], uint64_t cameraMask, uint8_t emptyGrandchildMask);
  void _SetChildEmptyBits(_RendKEVVGraphNode* node, uint32_t bits, bool set, bool notifyClients,
                          uint64_t userWord);
  void _SetNodeStatus(_RendKEVVGraphNode* node, uint32_t status, int32_t reason, bool releaseVram, bool recurse,
                      uint64_t userWord, bool disposeChildren);
  void _CleanupNode(_RendKEVVGraphNode* node, bool free, bool disposeNow, int32_t rootSlot);
  // The user word of the key a node's R-atom and marks went out with.
  static uint64_t _SentUserWord(const _RendKEVVGraphNode* node);
  void _HandleCleanupAction(_RendKEVVGraphNode* node);
  void _ResetRootSlot(_Entity& entity, int32_t slot);
  void _ReleaseStreamResource(_RendKEVVGraphNode* node, bool force);
  void _ReleaseOutStreamResource(_RendKEVVGraphNode* node);
  void _SetNodeCameraRequest(_RendKEVVGraphNode* node, uint32_t camera, int32_t action, uint32_t priority,
                             uint32_t rawPriority);
  void _SyncNodeCameraMask(_RendKEVVGraphNode* node);
  void _RestrictNodeCameras(_RendKEVVGraphNode* node, uint64_t mask);
  // The deferred return of FREED nodes to the pool (once per frame).
  void FreeFreedNodes();
  // The user word (0, 1) of voxel-database mark keys.
  static constexpr uint64_t kDbUserWord = uint64_t(1) << 32;

  // ---- load phase and geometry upload (kmRendLoad.cpp)
  struct LoadEntry
  {
    _RendKEVVGraphNode* node;
    _Entity* entity;
    _Source* source;
    _ClientView (*views)[64];
    uint32_t time;
    uint8_t defer;
    int32_t reservedExtInfo; // -1 none
  };
  // 0 stream sources, 1 database sources over the budget, 2 within it.
  std::vector<LoadEntry> loadLists[3];
  struct PrepCounters
  {
    uint32_t dbRequired;
    float dbRequiredCost;
    uint32_t streamRequired;
    uint64_t dbWeight, streamWeight;
    uint64_t dbTime[2];
    uint64_t loadTimeUs;
    uint32_t dbWithinLimit;
    float dbWithinLimitCost;
    uint32_t streamWithinLimit;
    uint64_t dbBytes, streamBytes;
  } prep = {};
  struct VramAlloc
  {
    int32_t material, materialFree, buffer, bufferFree;
  };
  static constexpr uint32_t kMaxStateTSegms = 6144;
  uint64_t loadedNodes = 0;
  int32_t gelmSortMode = 0; // 0 none, 1 flipped, 2 plain occlusion order
  std::vector<uint64_t> stagingGElms;
  tArray<uint64_t> groupedScratch;
  // The render context the phases use; the process one unless set.
  void SetRenderContext(_KmRendVScene* context) { mRenderContext = context; }
  _KmRendVScene& Scene() const;
  void _PrepareNodeLoad(NodeCameraRecord& record, uint32_t priority);
  int32_t _LoadNodeKEVVRenderData(LoadEntry& entry, int32_t& levelCursor, Uploader* uploader);
  int32_t _AddRAtomExtInfo(_RendKEVVGraphNode* node, _Entity& entity, _Source& source);
  void _AllocVRAMResource(VramAlloc& result, _RendKEVVGraphNode* node, int32_t minPriority, int32_t& levelCursor,
                          int32_t chunks, int32_t tsegms);
  void _PickVRAMResource(VramAlloc& result, int32_t material, int32_t tsegms, int32_t chunks);
  // Where the node's loaded neighbours keep their data: the parent's children
  // and, in render mode 2, the children of the parent's sibling along x.
  struct VramHint
  {
    int32_t material, buffer, count;
  };
  static constexpr uint32_t kMaxVramHints = 16;
  struct VramHints
  {
    VramHint entries[kMaxVramHints];
    uint32_t count = 0;
  };
  int32_t _CollectNeighbourVRAMHints(const _RendKEVVGraphNode* node, VramHints& hints, bool sort);
  void _LoadTSegmMaterial(int32_t material, int32_t levelDelta);
  int32_t _LoadTSegms(_RendKEVVGraphNode* node, _StreamRec& stream, _RAtomStateRec& state, int32_t extInfo,
                      int32_t levelDelta, const VramAlloc& alloc, uint32_t time, Uploader* uploader);
  int32_t _UploadKEVVRAtomGChunks(_RendKEVVGraphNode* node, _StreamRec& stream, _RAtomStateRec& state,
                                  int32_t extInfo, const VramAlloc& alloc, int32_t gelms, Uploader* uploader);
  int32_t _UploadKEVVRAtomGChunksToGL(_CompiledQuadBuffer& buffer, _CompiledQuadChunk* first, _StreamRec& stream,
                                      _RAtomStateRec& state, uint32_t sibIdx, const uint64_t* base,
                                      uint32_t baseCount, int32_t gelms, Uploader* uploader);
  void _FreeDeferredNodes() { FreeFreedNodes(); }

  // ---- render phase (kmRendRender.cpp)
  float nearestDrawn = 1e38f, farthestDrawn = 0.0f;
  float nearFactor = 1.0f;
  uint8_t frameState[5] = {};
  struct
  {
    bool on = false;
    uint32_t frame = 400;
    std::string path;
  } nodeGraphDump;
  struct RenderContextArg
  {
    _Entity* entity;
    _Source* source;
    // Set by the collect phase: the walk appends R-atoms to the pass's buckets
    // instead of the legacy per-material lists.
    const _ClientView* clientState = nullptr;
    bool intoPassBuckets = false;
    const TMatrix4<float>* entityMatrix = nullptr;
    KmObb rootBox{};
  };
  int32_t _RenderGraph(uint32_t pass, uint32_t camera, _RendKEVVGraphNode* node, const RenderContextArg& ctx);
  void _RenderNode(uint32_t pass, uint32_t camera, _RendKEVVGraphNode* node, const RenderContextArg& ctx);
  // Pushes the node's record on its material's legacy list; false when none can be had.
  bool QueueLegacyRecord(_RendKEVVGraphNode* node, const RenderContextArg& ctx, _RAtomTSegmMan::_Mat* mat,
                         _CompiledQuadBuffer* buffer, uint32_t pass);
  void _DrawExtInfoGChunks(_RAtomExtendedInfo& info, Drawer* drawer);
  void _DrawMaterialPostrenderRecs(int32_t material, int64_t timeMs, Drawer* drawer);
  void _DrawPostrenderRec(_KmRendVPostrenderRec& record, int64_t timeMs, Drawer* drawer);
  void CountRenderEnd() { ++stats.renderEndCalls; }
  // The one-shot render's draw phase of pass 0 into a drawer, as DrawCollectedRAs.
  void DrawCollectedRAs(Drawer* drawer);
  void SetClientPasses(ClientPasses* passes) { mClientPasses = passes; }
  // The pass the draw phase is drawing (-1 before the first).
  int32_t drawPass = -1;

  // ---- render passes and the collect phase (kmRendCollect.cpp)
  RenderPassArr renderPassArr;
  struct PrioritySegment
  {
    float a[3] = {0, 0, 0};
    float b[3] = {0, 0, 0};
    float radius = -1.0f; // negative: none
  };
  PrioritySegment prioritySegment, prioritySegmentFrame;
  struct
  {
    int32_t a[3] = {0, 0, 0};
    float b[3] = {0, 0, 0};
    float radius = -1.0f;
  } prioritySegmentLocal;
  // Every visible entity with render data into every pass in use.
  void RenderCollectRAs(uint32_t view);
  void RenderCollectEntityRAs(uint32_t pass, uint32_t view, int32_t id);
  // The node graph below node, one line per child, children after their parent
  // (kmRendNodeTree.cpp).
  void PrintNodeTree(TLogStream& stream, const _RendKEVVGraphNode* node, int32_t depth);
  // Node statistics of the entity's node graph (kmRendNodeStats.h): -1 when the
  // entity does not exist; nothing gathered while its node-graph bounds are empty.
  using NodeStats = _NodeStats;
  int32_t CollectEntityNodeStats(int32_t entity, NodeStats& stats);
  // The render-graph dump's entity header and one root's line with its tree.
  void DumpEntityHeader(TLogStream& stream, int32_t id);
  void DumpRoot(TLogStream& stream, int32_t slot, const _RendKEVVGraphNode* root);
  // The statistics display's cost listing (kmRendEntityCosts.cpp): every live entity's
  // scan cost, then the costliest first with their counters, size and binding.
  void PrintEntityCosts(std::string& out);
  // Bytes held by the renderer's tables; detail adds the entities and sources.
  uint64_t GetMemoryUsage(bool detail) const;

  // ---- the draw phase (kmRendDraw.cpp)
  _LightOccluders lightOccluders;
  struct
  {
    uint64_t raDraws = 0;
    uint64_t chunks = 0;
  } drawPhaseStats;
  // One pass's buckets front to back, or the legacy per-material lists when
  // the pass array is off; the consumer may be null.
  void DrawCollectedRAs(uint32_t pass, VRAMDataConsumer* consumer);
  // Both draw-phase entries: the pass path draws into the consumer, the legacy
  // lists into the drawer (each may be null).
  void DrawPhase(uint32_t pass, VRAMDataConsumer* consumer, Drawer* legacyDrawer);
  void DrawPassBuckets(uint32_t pass, VRAMDataConsumer* consumer);
  // The node and its siblings (and with grouping mode 2 its parent's
  // neighbour's children) waiting in the pass with the same material and
  // geometry buffer; at most 16.
  int32_t CollectDrawGroup(uint32_t pass, _RendKEVVGraphNode* node, _RendKEVVGraphNode* out[16]) const;
  void DrawCollectedRA(const RenderPass& pass, int32_t bucket, const RenderPassRAEntry& entry,
                       VRAMDataConsumer* consumer);
  void IssueRADraw(const RenderPass& pass, int32_t bucket, const RenderPassRAEntry& entry, VRAMDataConsumer* consumer);
  void DrawRAGeometry(_RAtomExtendedInfo& ratom, VRAMDataConsumer* consumer);
  // Nodes below this edge (in metres, 8192 voxels each) skip the per-node collector.
  float minCollectionEdge = 0.0f;
  static bool Marked(const RASTHashTable& set, const _RAtomPos& key);

  // ---- root grid (kmRendRootGrid.cpp)
  void UpdateEntityRootPosByPoint(_Entity& entity, const int32_t point[3], bool expectStable);
  void Prerender(_Entity& entity, const KmAabbI& camerasBox);
  int32_t CalculateOptimalVVEntityRootNodeSdp(const KmAabbI& box, const int32_t sdpRange[2], bool log) const;
  int32_t CalculateOptimalVVEntityRootNodeSdp(int32_t sourceId, const StreamInfo::Summary* info) const;
  // The element's second byte is its entry sdp, the third its LOD index + 4.
  int32_t CalculateOptimalAtlasEntityRootNodeSdp(const ke::database::ILayer* layer, const uint8_t element[4],
                                                 const KmAabbI& box, bool log) const;

  // ---- client views and the scan (kmRendScan.cpp)
  ClientCameraBlock clientCameras[64] = {};
  // Client id per camera slot: -1 free, -2 the server's own camera, -3 the
  // local client camera, anything else a remote client (never drawn here).
  static constexpr int64_t kFreeClientId = -1, kServerClientId = -2, kLocalClientId = -3;
  int64_t clientIds[64];
  static bool IsRemoteClient(int64_t id) { return id != kFreeClientId && id != kServerClientId && id != kLocalClientId; }
  // The camera RenderStart walks for: the last active slot of the server's
  // (streaming server) or the local client's (client) id, else slot 0.
  uint32_t RenderingCamera(bool& found) const;
  _ClientView clientViewHistory[4][64] = {};
  // The render context's main camera (position and unit view direction) and
  // foveated-rendering settings, as far as the scan reads them.
  float mainCameraPos[3] = {0, 0, 0};
  float mainCameraDir[3] = {0, 0, -1};
  _FoveationSettings* foveationSettings = nullptr;
  // The record the frame driver hands foveation over in and points the above at.
  _FoveationSettings foveationState = {};
  // The timing words (mode, frame duration in microseconds) of the last stream file opened.
  struct
  {
    uint32_t timingMode = 0;
    uint32_t frameDurationUs = 0;
  } streamTiming;
  // The reference point the scan publishes for the render phase.
  float refPoint[4] = {0, 0, 0, 0};
  int32_t refPointInt[4] = {0, 0, 0, 0};
  _KmTransform frameTransform;
  uint64_t nodeVisits = 0;
  void _SetupClientView(const ClientCameraBlock& block, _ClientView& view);
  KmAabbI _PrepareEntityCameras(const _Entity& entity, const _ClientView* views);
  const EntityCameraRecord& EntityCamera(uint32_t camera) const { return mEntityCameras[camera & 63]; }
  void ScanGraphs();
  // Fills the render collection of every database source from its plotter head.
  void LoadDBSourceLayers();
  // The streaming distance the scene update sets each frame (renderer units).
  int32_t streamingDistance = 0;
  // Fills the record from the render view's camera with the scan factor and the streaming
  // distance; a valid record becomes the main camera the scan's reference point follows.
  // False, the record not valid and the main camera kept, for a camera that is not finite.
  bool PrepareScanCamera(const _KmRendVScene& view, StreamingCameraRecord& record, float scanFactor,
                         int32_t distance);
  int32_t _CheckEntitySource(int32_t entityId);
  void _ScanEntity(_Entity& entity, _Source& source, const _ClientView* views);
  static int32_t _UpdateEntityTime(const Playback& playback, const StreamTiming& timing);
  static float _FoveationPenalty(const _FoveationSettings& settings, const float centre[3], float radius,
                                 const float gaze[12], float cap);

  // ---- render-node streaming (kmRendStream*.cpp, kmRendClientDyn.cpp,
  // kmRendBubbles.cpp, kmRendInvalidate.cpp)
  _Streaming streaming{*this};
  struct
  {
    uint32_t capacity = 0;
    int32_t count = 0;
    std::vector<StreamCandidate> items;
  } streamCandidates;
  // DB and VV groups: R-atoms, gchunks, gelms, tsegms, raw bytes, estimated bytes.
  int64_t streamStats[2][6] = {};
  int64_t loadNodesAll = 0, loadNodesDeprioritised = 0;
  int64_t streamStatsPrintMs = -1;
  int64_t streamStatsPrinted[2] = {-1, -1};
  PlayerBubble lodBubbles[64] = {};
  void QueueStreamCandidate(_RendKEVVGraphNode* node, uint32_t packed);
  void StreamNodes();
  bool PrepareToStreamDBNode(uint32_t c, _RendKEVVGraphNode* node, _RAtomPos& pos, uint64_t& size);
  bool PrepareToStreamKEVVNode(uint32_t c, _RendKEVVGraphNode* node, _RAtomPos& pos, uint64_t& size);
  void _StreamNodeToClient(uint32_t c, _RendKEVVGraphNode* node, uint32_t priority, const _RAtomPos& pos,
                           uint64_t size, uint64_t& bytes, uint32_t& count);
  void ReviewClientsMarksSyncing();
  // Every entity's pending changes into the live clients' action lists: with
  // knownOnly, punch-through transforms and dynamics for the clients that already have
  // the entity (the pending marks stay for the ordinary pass); without, the sources' and
  // entities' infos, then transforms and dynamics, each clearing what it sent.
  void MarkClientEntityChanges(bool knownOnly);
  // FRAME_COMPLETED for every active camera of a live, unthrottled client.
  void _QueueFrameCompleted(bool enabled);
  // Client side: marks and entities arriving with server indices.
  void ChangeClientEmptyNodeMark(const _RAtomPos& key, bool mark);
  void ChangeClientNosurfNodeMark(const _RAtomPos& key, bool mark);
  // Applies the child codes of a received RA_RENDER to the source's marks.
  void ApplyReceivedChildCodes(const _RAtomPos& key, uint16_t childCodes);
  void AddClientMark(_Source& source, RASTHashTable& set, const _RAtomPos& key);
  // Positions in finest voxels; 0, -1 (no such live entity or no root grid),
  // -2 (outside the root grid) or -4 (no root node there).
  int32_t ForgetNodeCachedStatus(int32_t c, int32_t x, int32_t y, int32_t z, int32_t sdp, uint64_t user,
                                 bool adjustParent, bool resetCoder, bool invalidate, bool releaseStream,
                                 bool releaseOutStream, bool recurse);
  _RendKEVVGraphNode* FindNodeAtLevel(int32_t c, int32_t x, int32_t y, int32_t z, int32_t sdp,
                                      _RendKEVVGraphNode*& deepest, _RendKEVVGraphNode*& parent);
  void _ResetNodeCachedStatus(_RendKEVVGraphNode* node, bool clearParentBit, bool resetCoder, bool invalidate,
                              bool releaseStream, bool releaseOutStream, bool recurse);
  // The receivers of one action from a paired server renderer (what the
  // streaming protocol does per message); 0, or -1 when it was refused.
  int32_t ReceiveStreamAction(const StreamAction& action, uint32_t sender);
  int32_t ReceiveEntity(int32_t hint, const EntityInfoRecord& info);
  int32_t CreateReceivedEntity(const EntityInfoRecord& info);
  int32_t UpdateReceivedEntity(int32_t e, const EntityInfoRecord& info);
  int32_t ReceiveEntityTransform(uint32_t sender, uint32_t idx, const _KmTransform& transform, bool punchThrough);
  int32_t ReceiveEntityDynamics(uint32_t sender, uint32_t idx, const EntityDynamicsRecord& record, uint64_t unused,
                                bool punchThrough);
  void ExtrapolateEntitiesOnClient(int64_t time);
  void ExtrapolateStateOnClient(_Entity& entity, int64_t time, float angularFactor, float comAngularFactor);
  void ReceivePlayerBubbleOnServer(int32_t clientSlot, const PlayerBubble& bubble);
  void _ExtrapolatePlayerBubbles();
  uint64_t EvaluatePlayerLODPriorityBubbles(const _Entity& entity, const KmObb& box);
  void InvalidateEntityData(const KmAabbI& region, uint32_t margin, const uint64_t masks[2], uint32_t flags,
                            bool regionInEntitySpace);
  void InvalidateEntityDataInCapsule(const float capsule[8], uint32_t margin, const uint64_t masks[2],
                                     uint32_t flags, bool regionInEntitySpace);
  uint64_t invalidateStatsFrame = kNoFrame - 1;
  struct InvalidateWalk;
  void _InvalidateEntities(const void* region, uint32_t margin, const uint64_t masks[2], uint32_t flags,
                           bool regionInEntitySpace);
  // The legacy objects that clients' entity transforms move on the server.
  void SetLegacyObjects(LegacyObjectMover* objects) { mLegacyObjects = objects; }
  // The microsecond clock of the streaming and bubble steps.
  int64_t ClockUs() const { return mClock.GetElapsedUs(); }

  RAtomChangeDetector* ChangeDetector() const { return mChangeDetector.get(); }
  // Milliseconds since the last Reset.
  int64_t ClockMs() const;

private:
  void _ReleaseEntityRoots(_Entity& entity);
  void _PrepareRoot(_Entity& entity, const int32_t point[3], uint32_t rootSdpHint);

  // The scan's per-visit context and steps (kmRendScan.cpp).
  struct ScanContext;
  void _ScanNode(_RendKEVVGraphNode* node, const KmAabbI& nodeBox, const KmObb& nodeObb, ScanContext& context,
                 uint64_t bubbleMask);
  int32_t _EvaluateNode(_RendKEVVGraphNode* node, const KmAabbI& nodeBox, const KmObb& nodeObb,
                        ScanContext& context, uint64_t& refineMask, uint64_t& bubbleMask);
  int32_t _CheckClientEmptyChild(_Entity& entity, _Source& source, _RendKEVVGraphNode* node, int32_t childIndex,
                                 const int32_t childPosition[3]);
  int32_t _CheckChildData(_Entity& entity, _Source& source, _RendKEVVGraphNode* node, int32_t childIndex,
                          const int32_t childPosition[3], int32_t childSdp, int32_t time, int32_t& timelineIdx,
                          int32_t& stateIdx, int32_t stateRange[2], uint8_t& emptyGrandchildMask);
  int32_t _ApplyClientMarks(_Entity& entity, _Source& source, _RendKEVVGraphNode* node);
  // The database branch of _CheckChildData (kmRendScanDb.cpp).
  int32_t _CheckDbChildData(_Entity& entity, _Source& source, _RendKEVVGraphNode* node, int32_t childIndex,
                            const int32_t childPosition[3], int32_t childSdp, uint8_t& emptyGrandchildMask);
  _Entity* NodeEntity(const _RendKEVVGraphNode* node) const;

  EntityCameraRecord mEntityCameras[64] = {};
  void FreeSource(int32_t id);
  void FreeSourceTable();

  _EntityMan mEntityMan;
  KmSlotTable mSourceTable;
  std::recursive_mutex mSourceMutex; // not taken by the renderer's own operations
  std::recursive_mutex mFrameMutex;
  std::unique_ptr<RAtomChangeDetector> mChangeDetector;
  std::unique_ptr<DebugSink> mCallbackObject;
  _DebugDraw* mDebugDraw = nullptr; // mCallbackObject when it is a _DebugDraw
  ClientPasses* mClientPasses = nullptr;
  LegacyObjectMover* mLegacyObjects = nullptr;
  // Entity ids ranked by cost, kept between listings.
  std::vector<int32_t> mCostRanking;
  void RankEntityCost(int32_t id);
  _KmRendVScene* mRenderContext = nullptr;
  mutable TStopwatch mClock;
  // The last camera error line of the bubble evaluation, on mClock: a stamp from another
  // renderer's clock would hold this one's line back.
  int64_t mBubbleErrorUs = -1;

  // Frame-index checks: per process, so Reset leaves them alone.
  int64_t (*mWallClockMs)() = nullptr;
  KmOnceSwitch mFirstFrameChecked;
  bool mMultiCameraWarned = false, mServerCameraWarned = false;
  int64_t mMultiCameraWarnMs = 0, mServerCameraWarnMs = 0;
  bool mCorrectNoteWritten = false;
  int64_t mCorrectNoteMs = 0;
  bool mWarnWindowOpen = false;
  int64_t mWarnWindowMs = 0;
  int32_t mWarnCount = 0;
};

// The renderer with the collision queries' workspace after its members.
// Queries are not re-entrant: one runs at a time, on the scene thread.
class KEVVRendererWithCD : public _KEVVRenderer
{
public:
  // Capsule overlap and first ray hit against the listed entities; the shape
  // is normalised in place and a ray shortens to its hit. The highest result
  // code met; -1 when nothing was collected and a listed entity's bounds
  // could not be determined.
  int32_t CDCapsuleOverlaps(const uint32_t* entityIds, uint64_t count, CDCapsule* shape, double reserved,
                            bool localSpace, CDResult* result, const CDParams* params);
  int32_t CDRaycast(const uint32_t* entityIds, uint64_t count, CDRay* shape, double reserved, bool localSpace,
                    CDResult* result, const CDParams* params);
  // The same against every entity but the skipped ids, in world space.
  int32_t CDWithVVCapsule(CDCapsule* shape, double reserved, CDResult* result, const CDParams* params,
                          const uint32_t* skipIds, uint64_t skipCount);
  int32_t CDWithVVRay(CDRay* shape, double reserved, CDResult* result, const CDParams* params,
                      const uint32_t* skipIds, uint64_t skipCount);

  CDWorkspace cdWorkspace;
  CDLogSettings cdLogSettings;

private:
  CDResultLog mCDLogs[4]; // one per entry point
};

// The process's renderer.
KEVVRendererWithCD& KevvRenderer();

} // namespace KERendVolume

// The entity pool's name in its hazard and leak lines.
template <>
struct TContLabel<KERendVolume::_Entity>
{
  static constexpr const char* kName = "_KEVVRenderer::Entity";
};
