// ke::studio::VPuzzleObject: the voxel world's render object, one per scene. This holds
// what the world's set-up, VRAM allocation and entity operations reach: the side flag,
// the intersection display, the shadow-view list, the tsegm textures and the geometry
// vertex buffer with the draws-suspended byte. Its frame rendering joins it later; until
// then it draws nothing through the default path.
#pragma once

#include "RAProducerState.h"
#include "Studio/Kelvane/OutlinedFrame.h"

#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include "Core/Guid.h"
#include "Core/Math/Matrix.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "kmRendScene/kmRendScan.h"
#include "kmVolumeCD/DebugPrimitive.h"
#include "Core/Math/Vector.h"
#include "Studio/VR/VR.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class CommandLine;
class Image;
}
namespace KERendVolume {
class _KEVVRenderer;
struct _NearestNodeProbe;
struct RenderPassView;
class _KmRendVScene;
}
namespace ke::render {
struct RenderTargetInfo;
class Material;
class Texture;
}

namespace ke::studio {

class VoxelFirstScene;
struct FootprintReportState;

// True when any component differs; a comparison with NaN counts as different.
bool Vec4Differs(const float a[4], const float b[4]);

// The boxes of one surface collidee of the legacy physics: id -1, one box, all empty.
struct IntBoxSetRecord
{
  int32_t id = -1;
  int32_t count = 1;
  KmAabbI boxes[5] = {KmAabbI::Empty(), KmAabbI::Empty(), KmAabbI::Empty(), KmAabbI::Empty(), KmAabbI::Empty()};
};

struct ShadowViewDesc
{
  uint64_t frame = ~uint64_t(0); // none yet
  bool fromPlanes = false;
  TMatrix4<float> projection;
  TMatrix4<float> camera;
  TVector4<float> planes[6];
  uint32_t resolution = 0;
  float lodPixelScale = 1.0f;
};

// The tsegm texture array: its format and size come from the owner's VRAM allocation,
// which sets them for the class before any array is made.
class VPuzzleTextureArray : public render::TextureArray
{
public:
  static inline uint32_t preferredPixelFormat = 0;        // 0: unset
  static inline uint32_t preferredDimensions[3] = {0, 0, 0}; // width, height, layers; all 0: unset
  void OnBeforeCreate() override;
};

class VPuzzleObject : public SceneRenderObject
{
public:
  class VRAMDataLoader; // VramDataLoader.h
  // Options from the command line (none: the defaults); the dummy camera is the default
  // on the Null renderer (VPuzzleObjectSetup.cpp).
  explicit VPuzzleObject(const CommandLine* options = nullptr, bool nullRenderer = false);
  ~VPuzzleObject() override;

  // The built-in materials' asset ids: base, aux, shadow, intersection and sky-IBL.
  static const Guid kBaseMaterialId, kAuxMaterialId, kShadowMaterialId, kIntersectionMaterialId, kSkyIblMaterialId;

  // The renderer camera (the render view's): the dummy camera from cameraPos and
  // cameraAngles on a 1280 x 720 viewport, the preset copied into it first, and the
  // choice among them that the scene update makes for view 0.
  void SetupDummyCamera();
  void SetupPresetCamera();
  void ChooseCamera();
  // The camera of the first live client context that has sent one (VPuzzleObjectCamera.cpp);
  // its index, or -1 with the dummy camera at the origin.
  int32_t SetupCameraFromClient();
  // The camera of the pre-render's current view on the base viewport, at the render size
  // and supersampling label the owner handed in; false without a current view.
  bool SetupCameraFromView();
  // The render view's camera as the renderer's camera input: into its pending camera slot
  // when it holds one, else into the local client's (or on the server the server's) slot.
  void SendCameraToRenderer();
  // The render view's camera matrix, frustum planes and negated view vectors into its
  // view-parameter record, which the hand-over reads.
  static void CopyViewMatrices(KERendVolume::_KmRendVScene& rv);
  // The current foveation preset into the renderer's foveation record: the switch and
  // strength (on with a strength above 0 and a mode other than 0), the foveal angle
  // (vertical field of view times the preset's area); the scan then reads that record.
  static void HandOverFoveation(KERendVolume::_KEVVRenderer& renderer, const KERendVolume::_KmRendVScene& rv);
  // The periodic line of the last frame's R-atoms per sibling group and draw calls.
  static std::string SibGroupsLine(uint32_t ratoms, uint32_t sibGroups, uint64_t drawCalls);
  // One gaze record into the renderer's gaze history: the view's position, the gaze ray
  // by the preset's source (0 the view's centre, 2 the eye tracker's gaze while it has
  // one; any other source warns once and takes the centre) and the screen point.
  static void PushGazeRecord(KERendVolume::_KEVVRenderer& renderer, const KERendVolume::_KmRendVScene& rv,
                             uint32_t source, bool trackerGaze, const TVector3<float>& trackerDirection);
  // The renderer's supersampling label of a render scale ("" for none).
  static const char* SupersamplingLabel(float renderScaleX);
  // This object's textures, helper image and geometry buffer in the owner's memory
  // report (bytes and counts per category); live GPU textures move from "GPU Textures
  // (2D)" to "GPU Textures (VPuzzle)".
  void GetGPUResourceUsage(std::map<std::string, uint64_t>& bytes, std::map<std::string, uint64_t>& counts);

  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }

  // At most once per periodMs, the block counts of the named layer of collection 2 at
  // its five finest levels on the legacy log ("?" where there is none).
  static void DebugPrintLayerBtCounts(const char* name, int32_t periodMs);

  bool SetIntersectionTint(const float rgba[4]);
  // The box spans -size/2 to size/2 about its centre, turned by the quaternion; a rotation
  // of zero length counts as none.
  bool SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size);
  bool SetIntersectionSphere(const float sphere[4]);
  // The box in its own space and its world-to-box matrix, into the object and the
  // pre-render's voxel shading constants; an empty box (max x below min x) shows none.
  void StoreIntersectionBox(const Vec3f& boxMin, const Vec3f& boxMax, const TMatrix4<float>& worldToBox);
  bool HasIntersectionBox() const { return !(intersectionBoxMax[0] < intersectionBoxMin[0]); }

  // The render size and scale the owner hands in every frame before the scene update; a
  // scale that is not finite or not positive counts as 1.
  void SetRenderSizes(uint32_t width, uint32_t height, float scaleX, float scaleY);

  void SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const TMatrix4<float>& projection,
                                 const TMatrix4<float>& camera, uint32_t resolution, float lodPixelScale);
  void SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const TVector4<float> planes[6], uint32_t resolution,
                               float lodPixelScale);

  // ---- the frame (VPuzzleObjectFrame.cpp): bracket, passes and the render sequence
  void FrameStart();
  void StartRendererFrame(uint64_t frame);
  void EndFrameRecord();
  void SetupRenderPasses();
  void SetupChannelPasses();
  bool Render() override;
  void RenderStart();
  bool RenderPass(uint32_t pass);
  void RenderEnd();
  void LateUpdate();
  void DebugPrintPerFrameStats();
  // The shadow views the pre-render describes this frame: cascades (zero while shadows
  // are off) and local-light views.
  uint32_t CountCascades() const;
  uint32_t CountLocalShadowViews() const;

  // ---- the scene update (VPuzzleObjectUpdate.cpp)
  void UpdateScene(int32_t view);
  // A side that owns the legacy objects moves each voxel entity to its object; an entity
  // whose object is gone is reset to no object with an identity transform.
  void UpdateVoxelEntitiesOnServer();
  void UpdateVoxelEntityOnServer(int32_t entityId);
  // The camera and level-of-detail request handed to the renderer's scan each frame.
  KERendVolume::StreamingCameraRecord streamingCamera;
  // The scan-less server's 100 ms steps and its saturation line (steady ms, -1 never).
  double serverStepTimeMs = -1.0, saturationLineTimeMs = -1.0;
  uint64_t serverStreamingSteps = 0;
  // Entities reset because their legacy object was gone.
  uint64_t entityIntegrityResets = 0;
  void UpdateWorldVisuals(int64_t nowNs);
  // The shading constants of the scene update's first step, from the registry.
  void UpdateShadingConstants();

  // ---- developer settings (VoxelDevSettings.cpp)
  void UpdateSettingsFromUi();

  // ---- streaming reports (VPuzzleObjectStreaming.cpp)
  bool FrameStartClientCheckup();
  void ReportVoxelFootprint();
  void ReportVoxelFootprintAt(double appTime, FootprintReportState& state);

  // ---- the player bubble (PlayerLodBubble.cpp)
  void UpdatePlayerLODPriorityBubble();

  // ---- the debug view of legacy objects (VPuzzleObjectLegacyDebug.cpp). Shapes go to
  // the owner's lines object (skipped without one), labels to its text operation.
  // colourOverride is used when its alpha is 0 or more; transform (16 floats, rows of
  // four) moves spheres and capsules; each primitive is shifted by base + level x step,
  // boxes and texts excepted.
  void DebugDrawAccumulatedPrimitives(const std::vector<DebugPrimitive>& list, const float colourOverride[4],
                                      const float* transform, int32_t detail, const float base[3],
                                      const float step[3]);
  void DebugDrawAccumulatedPrimitives(const std::vector<DebugPrimitive>& list, Vec4f colourOverride,
                                      const float* transform, int32_t detail, Vec3f base, Vec3f step);
  // One legacy object: axes and description (showDesc), the description in the logs
  // (printDesc), its CD primitives (detail >= 0), recent collidees, joints and wheels.
  virtual void DebugRenderObject(int32_t objectId, int32_t index, const float offset[3], const float second[3],
                                 int32_t detail, bool showDesc, bool printDesc);
  // The objects placed at the vehicle slots (at most 16).
  virtual void DebugRenderCamPathKeyObjects(const float offset[3], const float second[3]);
  std::string DescribeLegacyObject(int32_t objectId) const;
  void DebugDrawAxes(const float m[16], float scale, const char* label);
  void DebugDrawSegment(const float a[3], const float b[3], const float rgb[3], float ignored, uint32_t lifetime);
  // "o(x,y,z),r": integers at scale 1.0, else scaled with two decimals (r six).
  static std::string SphereToText(const int32_t sphere[4], float scale);
  // The physics world's two debug lists, drawn every frame; the first is emptied after.
  void DrawPhysicsDebugLists();
  // The periodic description printout (every 30 minutes of the renderer's stopwatch).
  double lastObjectPrintMs = -1800000.0;
  static inline bool sUnknownPrimitiveWarned = false;

  // ---- developer diagnostics (VPuzzleObjectDiagnostics.cpp)
  // The two collision test systems, each switched by its registry value: a grid of
  // 400 rays and one capsule ahead of the camera, drawn, with a report when the
  // watched result changes abruptly.
  void TestVVCDSystem();
  void TestVVCDSystemCapsule();
  // The renderer's distance query placed ahead of view 0's camera (metres; a
  // negative or not finite radius or distance turns it off), its answer, and its drawing.
  void SetDistanceQuery(float fwdPos, float sphereR, float sphereFwd, float smallestNode);
  KERendVolume::_NearestNodeProbe& GetDistanceQueryResult(KERendVolume::_NearestNodeProbe& out) const;
  void DebugDrawDistanceQuery();
  // The scene update's distance-query step: the "DistQuery_" keys in, the answer out.
  void UpdateDistanceQuery();

  // The frame divider the shell sets per view.
  uint32_t frameSkip = 1;
  bool skyIblEnabled = true;
  // The VR device while one runs, and the headset's gaze direction (its gaze pose's forward
  // row) read each frame while the device tracks the eyes and the gaze is valid.
  VRDeviceWatch vrDevice;
  TVector3<float> vrGazeDirection{0, 0, 1};
  bool vrGazeValid = false;
  bool uploadsComplete = false;
  bool clientsPresent = false;
  bool renderStartDone = false;
  // The renderer's frame records, indexed by the low 4 bits of the renderer frame counter.
  struct FrameRecord
  {
    uint32_t flags = 0; // bit 0 started, bit 1 ended
    int64_t startUs = 0, endUs = 0;
    uint32_t physTimeMs = 0; // the legacy physics' step stamp of the frame
  };
  FrameRecord frameRecords[16];
  uint64_t rendererFrame = 0;
  // The renderer's current time and its mode (2: microseconds).
  int64_t rendererTimeUs = 0, rendererTimeMs = 0;
  int32_t rendererTimeMode = 0;
  // The renderer's pass count: the passes Render drives without shadow views.
  uint32_t passCount = 1;
  bool passesSetUp = false;
  bool forceRender = false;
  // "Frame Idx": the value last published, so that only a panel's edit is taken over.
  float frameIdxPublished = 0.0f;
  bool frameIdxKnown = false;
  double lastStatsPrintMs = 0.0;
  // The scene update's remembered PBR status: -1 neither known nor unknown yet.
  int32_t pbrKnownState = -1;
  struct WorldVisuals
  {
    bool started = false, pending = false, pendingSeen = false, done = false;
    int64_t firstTime = 0, pendingStart = 0;
  } worldVisuals;
  float userValues[16] = {};
  // What the studio hands the object for its passes: the channel-output count and the
  // channel targets (entry 0 the ordinary target, p + 1 channel pass p), the shadow views'
  // counts and targets, the scene target, the thumbnail's entity (-1 none), the
  // screenshot flag. Empty target lists leave the current target.
  uint32_t channelOutputs = 0;
  std::vector<const render::RenderTargetInfo*> channelTargets, shadowTargets;
  const render::RenderTargetInfo* sceneTarget = nullptr;
  uint32_t shadowCascades = 0, shadowLocals = 0;
  int32_t thumbnailEntity = -1;
  bool screenshotInProgress = false;
  uint64_t studioDebugMask = 0;
  // The passes drawn in the current renderer frame (index, shadow), emptied by the first
  // pass of the next frame so that a long run keeps one frame's worth, and the renderer
  // render starts.
  struct DrawnPass
  {
    uint32_t pass;
    bool shadow;
    uint64_t view;             // the pre-render's current view index
    TMatrix4<float> viewProj;  // and that view record's view-projection
  };
  std::vector<DrawnPass> renderedPasses;
  uint64_t renderedPassesFrame = 0; // the renderer frame renderedPasses holds
  uint64_t renderStarts = 0;
  double passPrintTime = -1.0;
  double rendererStatsPrintTime = -1.0; // steady seconds of the last renderer statistics printout
  double sibGroupsLineTime = -1.0;      // and of the last R-atoms per sibling group line
  uint32_t passPrintCount = 10;
  double stopwatchStart = 0.0; // steady seconds at construction
  bool nullRendererInUse = false;
  double limiterMessageTime = -1.0;
  uint32_t limiterMessageCount = 10;

  int64_t StopwatchUs() const;
  bool ClientRunning() const;
  void BuildColorPassView(KERendVolume::RenderPassView& out) const;
  void UpdateSkyIblUsable();
  static bool SkyEnvironmentReady();
  // The first render start of a frame on the side that owns the legacy objects: each
  // entity of an object is carried to where its body's velocity has taken it since the
  // body's last physics step (physics clock in microseconds).
  void UpdateEntitiesMotion(int64_t physicsClockUs);
  // The view record of shadow view k (a cascade's or a local light's): its camera and
  // projection as the studio handed them, its viewport the whole shadow map.
  ViewRecord ShadowViewRecord(uint32_t k) const;
  static void SetTarget(const std::vector<const render::RenderTargetInfo*>& targets, size_t i);
  uint64_t geometryReloads = 0; // full invalidations the developer settings asked for

  // The lighting refresh after new light probes, from the light-probe atlas's size and its
  // two default probes: the inverse grid size, and the 16 probe records (specular and
  // diffuse alternating, each x, y, z, resolution) of the voxel shading constants. Each
  // call is also counted.
  void SetLightProbeGridScale();
  void SetDefaultLProbeParams();
  static inline bool defaultLProbeParamsLogged = false; // the first call's log line is out
  uint32_t lightProbeGridScaleSets = 0;
  uint32_t defaultLProbeParamsSets = 0;

  VoxelFirstScene* owner = nullptr;
  bool serverSide = false;
  bool cameraFromClient = false;
  uint32_t renderWidth = 320, renderHeight = 200;
  float renderScaleX = 1.0f, renderScaleY = 1.0f;
  bool dummyCameraInUse = false;
  bool enforceContextCamera = false;
  int32_t cameraPreset = 0;
  float presetCameraPos[3] = {0.0f, -163840.0f, 0.0f};
  float presetCameraAngles[3] = {1.5358897f, 0.0f, 0.0f}; // 88 degrees pitch
  float cameraPos[3] = {};
  float cameraAngles[3] = {};
  int64_t raPrepareUs = 50000;
  int64_t raPrepareDynCamUs = 8000;
  int32_t raCompileNodesMax = 50;
  int32_t kevvLoadNodesMax = 1000;
  float bubbleCapsuleRadius = 0.0f, bubbleCapsuleHeight = 0.0f;
  float bubbleMaxVoxelSize = 0.15f;
  float scanFactor = 1.0f;
  float scanDistance = 1.0f;
  float intersectionTint[4] = {};
  float intersectionBoxMin[3] = {1e36f, 1e36f, 1e36f};
  float intersectionBoxMax[3] = {-1e36f, -1e36f, -1e36f};
  TMatrix4<float> intersectionBoxMatrix;
  float intersectionSphere[4] = {};
  std::vector<ShadowViewDesc> shadowViews;

  // VRAM resources.
  struct TSegmTextureArrayDesc
  {
    uint32_t pixelFormat = 0, width = 0, height = 0, layers = 0;
  } tsegmTextureDesc;
  uint32_t tsegmTextureCounter = 0;
  std::vector<std::unique_ptr<render::Texture>> textures;
  std::unique_ptr<render::VertexBuffer> geometryBuffer;
  uint32_t geometryBufferWord = 0;
  uint8_t voxelDrawsSuspended = 0;
  // The tile every tsegm upload goes through; made on the first upload.
  std::unique_ptr<Image> helperTSegmImage;

  // R-atom drawing (the loader's draw half).
  // The colour-pass material: shadowMaterial in a shadow pass; the sky-IBL or base
  // material without an intersection display, else the intersection material.
  void SelectMaterial();
  RAProducerState producer;
  std::shared_ptr<render::Material> shadowMaterial, auxMaterial, intersectionMaterial, skyIblMaterial;
  std::shared_ptr<render::Material> currentMaterial;
  bool skyIblUsable = false;
  bool inShadowPass = false;
  uint32_t currentPassIndex = 0; // the renderer's pass being drawn
  double atomsSetupSec = 0, atomsConstantsSec = 0, atomsSubmitSec = 0;
  // Process-wide diagnostics ("diag-skip-voxel-draws", "diag-skip-shadow-passes").
  static inline bool skipVoxelDraws = false;
  static inline bool skipShadowPasses = false;
};

// Voxel draw calls recorded since start (the scene update reports it).
inline uint64_t gVoxelDrawCalls = 0;

} // namespace ke::studio
