// The render context of the voxel-volume renderer: one object for the
// process, shared by the renderer, the client render passes and the world
// driver. It holds the camera and display records, the foveated rendering
// settings, the VRAM resource block (tsegm manager, extended-info table,
// compiled quad buffers, the light-probe set and the GPU program slot), the
// colour and octant tables, the preparation budgets, the debug primitive
// tables and two log streams. Used on the frame thread; the tsegm manager
// and the extended-info table carry mutexes for callers.
#pragma once

#include "km_t/KmSlotTable.h"
#include "kmRendPrepStats.h"
#include "kmRendQuadBuffer.h"
#include "kmRendSampleFormats.h"
#include "kmRendTSegmMan.h"
#include "kmRendTextureAtlas.h"

#include "km_t/TLogStream.h"
#include "km_t/TObjRef.h"
#include "LegacyGraphics/KmGeometry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace KERendVolume {

struct _Entity;

struct FoveatedSettings
{
  struct Level
  {
    uint32_t flags;
    float values[6];
  };
  uint32_t mode = 0; // index of the active level record
  Level levels[4] = {};
  uint8_t zeroed[9][16] = {};
  uint32_t debug = 0; // bits 0-2
  uint32_t after[2] = {};
};

void SetFoveatedRenderingMode(FoveatedSettings& settings, bool vr, uint32_t mode);

// A render-scale code: up to four characters, the first in the most
// significant used byte ('2x2').
constexpr uint32_t ScaleCode(const char* text)
{
  uint32_t code = 0;
  for (int i = 0; i < 4 && text[i]; ++i) code = code << 8 | uint8_t(text[i]);
  return code;
}

struct ViewScale
{
  float x, y;
};

// The render-scale record of the render parameters.
struct RenderScale
{
  float scale = 1.0f;
  uint8_t flag = 0;
};
bool IsScaleOff(const RenderScale& r);

// Constant colour and octant-mask tables; colours in 31-bit fixed point
// (2147483647 = 1.0) and as 8-bit RGBA.
struct RenderSceneTables
{
  struct Colour
  {
    int32_t rgba[4];
  };
  Colour paletteA[16];
  uint32_t paletteA8[16];
  Colour paletteB[16];
  uint32_t paletteB8[16];
  Colour cube[245];
  float cubeF[245][4];
  uint32_t cube8[245];
  uint8_t octant[3][256];
  uint16_t octant4[3][256];
};

void BuildRenderSceneTables(RenderSceneTables& t, const float brightness[3], const float contrast[3],
                            const float saturation[3]);

// A debug primitive, a pool element: the kind is the low 6 bits of the first
// word; a kind-6 primitive holds an object reference.
struct ScDbgPrimitive
{
  void* poolLink = nullptr;
  uint32_t word = 0;
  float data[7] = {};
  TObjRef object;
  uint32_t Kind() const { return word & 63u; }
};

// One of the context's debug primitive tables: a bucket array of chains of
// legacy object pointers and the list of primitives.
struct DebugPrimitiveTable
{
  DebugPrimitiveTable() = default;
  DebugPrimitiveTable(const DebugPrimitiveTable&) = delete;
  DebugPrimitiveTable& operator=(const DebugPrimitiveTable&) = delete;
  ~DebugPrimitiveTable() { Clear(); }

  // A fresh primitive from the pool, listed here; null when none can be had.
  ScDbgPrimitive* Add(uint32_t word);
  // Every primitive back to its pool (references released), chains emptied.
  void Clear();
  bool Empty() const { return primitives.empty(); }

  std::vector<std::vector<const void*>> buckets;
  std::vector<ScDbgPrimitive*> primitives;
};

// The client passes' record in the context (its auxiliary record): the context's
// two log streams, each with its closed flag, amid values the render view owns.
struct ClientPassRecord
{
  int32_t first = 0;
  int32_t slots[32] = {};
  int32_t count = 0;
  float scale = 0.0f;
  TLogStream logs[2];
  int32_t limit = 0;
  int32_t width = 0;
  bool logClosed[2] = {};
};

// One queued draw of one R-atom on the legacy path, chained per material
// and active quad buffer.
struct _KmRendVPostrenderRec
{
  _KmRendVPostrenderRec* next; // first: the pool's free-list link while free
  uint32_t colour;
  _Entity* entity;
  _RAtomExtendedInfo* info;
};

// A font record of the font table.
struct _KmRendFont
{
  void* poolLink;
  int32_t id;
};

class _KmRendVScene
{
public:
  _KmRendVScene();
  ~_KmRendVScene();
  _KmRendVScene(const _KmRendVScene&) = delete;
  _KmRendVScene& operator=(const _KmRendVScene&) = delete;

  // Back to empty: logs closed, debug tables, fonts and VRAM resources gone;
  // the settings stay.
  void Reset();
  void ClearDebugPrimitives();
  // The per-frame statistics block to zeros (the start of every scan phase).
  void ClearStats();
  // Each of the eight debug primitive (chain) tables released, in order.
  void ReleaseChainTables();
  // 1, 32 slots of -1, 40, 2.0, both streams initialised with console output off,
  // 1500, 14; the rest 0.
  static void InitAuxRecord(ClientPassRecord& record);
  // Detail 400, the quad buffer manager re-initialised and the tables
  // rebuilt neutral.
  void ResetRenderSceneDetail();
  void ReleaseRenderSceneResources();
  // Releases one extended-info record with its tsegms, quads, chunks and
  // transform copy and frees its slot.
  void FreeExtendedInfoSlot(uint32_t slot);
  // A fresh record in the extended-info table; its index or -1.
  int32_t AddExtendedInfo();
  _RAtomExtendedInfo* ExtendedInfo(int64_t index) const
  {
    return index >= 0 && index <= INT32_MAX && extInfos.IsValid(int32_t(index))
               ? static_cast<_RAtomExtendedInfo*>(extInfos.At(int32_t(index)))
               : nullptr;
  }

  ViewScale PixelToViewScale(float x, float y, bool applyScaling) const;
  bool IsRenderScaled() const;
  float ReferenceWeight(const int32_t p[3]) const;

  // Camera record.
  float referencePoint[3] = {};
  float zNear = 0.0f, zFar = 0.0f;
  struct ViewRecord
  {
    float transforms[4][16]; // identities
  } views[4] = {};
  // Where the frame's drawing stands: the view and, within it, the sub-view (eye) being
  // drawn, each with its count. The legacy draw gives its lists back at the last of both.
  struct ViewCounters
  {
    uint32_t view = 0, views = 1, subView = 0, subViews = 1;
    bool AtLast() const { return view + 1 >= views && subView + 1 >= subViews; }
  } viewCounters;
  float referenceRotation[3] = {-0.5235988f, 0.0f, 0.0f};
  float frameFov = 50.0f, frameScale = 0.015f;
  float rotations[3][9] = {};
  float cameraMatrix[16] = {};
  // Display.
  float aspectRatio = 1.0f;
  int32_t viewportWidth = 0, viewportHeight = 0;
  // Read by the client passes; only their defaults are fixed here.
  struct DisplayFields
  {
    uint32_t word = 0x180001;
    uint32_t codes[2] = {6914, 6912};
    int32_t handle = -1;
    float a = 1.0f;
    int32_t b = 64;
    float c = 1.0f;
    double d = 0.0;
    float e = 1.0f;
    int32_t f = 5;
    int32_t g[2] = {1, 1};
    float offsets[2] = {-0.0006f, -0.5f};
    float range = 1024.0f;
  } display;
  // Stereo.
  struct StereoEntry
  {
    float scale = 1.0f;
    uint32_t flags = 0; // bits 0-2 clear
    uint32_t spare[3] = {};
  } stereoEntries[3];
  uint32_t stereoMode = 0;
  float eyeMatrices[2][16] = {}; // identities
  float stereoParams[3] = {0.1f, 0.05235988f, 0.33f};

  FoveatedSettings foveated;
  // Depth of field (renderer units): the in-focus width and the range it fades over.
  float dofWidth = 0.0f, dofRange = 0.0f;

  // Fonts.
  KmSlotTable fonts;
  std::mutex fontMutex;

  // VRAM resource block.
  float detailLevel = 3200.0f;
  int32_t detailLevelI = 3200;
  int32_t vramBox[6] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, INT32_MIN, INT32_MIN, INT32_MIN}; // empty
  float vramTransforms[2][16] = {}; // identities
  uint32_t vramWord = 0xFA70000;
  uint32_t vramSmall[16] = {};
  uint32_t vramLarge[256] = {};
  _RAtomTSegmMan tsegmMan;
  LightProbeSet lightProbes;
  int32_t lightProbeHandle = -1;
  // Releases a record's light-probe links in the light-probe texture of whoever
  // placed them (the light-probe agent); unset, the links are only dropped.
  std::function<void(const int32_t links[4])> releaseProbeLinks;
  int32_t programSlot = -1;
  KmSlotTable extInfos;
  std::mutex extInfoMutex;
  uint32_t quality = 3; // bit 1 perspective, bit 0 texel
  uint32_t litFacesMode = 0;
  RenderSceneTables tables;
  float lodDebugColAmount = 0.0f;
  uint32_t lodDebugMode = 0;
  float lodDebugPalette[16][4] = {}; // RGBA per level of detail
  // The tsegm method's tuning for the allocated texture set.
  struct TSegmMethodParams
  {
    int32_t a = 0, b = 0;
    float c = 0.0f;
    int32_t d = 0;
  } tsegmMethodParams;
  _CompiledQuadBufferMan quadBuffers;
  uint8_t geomBufferHint = 0, geomCompileVA = 0;
  uint32_t quadConstColDim = 0;
  uint32_t quadBufferCount = 256;
  uint32_t quadCounters[2] = {};
  // Per frame: R-atoms drawn, sibling groups (R-atoms drawn together, each R-atom its
  // own group without grouping), gelms and geometry-chunk ranges drawn (the draw calls).
  // Cleared at every scan; the draw phase adds its R-atom visits and its time.
  struct DrawStats
  {
    uint32_t ratoms, gelms, chunks, sibGroups;
    uint32_t raVisits;
    float drawSeconds; // the last pass drawn
  } drawStats = {};

  RAtomPrepStats prepStats;

  DebugPrimitiveTable debugPrimitives[8];
  _KETextureAtlas textureAtlas;
  TObjRef debugObject;
  uint32_t frameCounter = 0;
  uint8_t zeroTail[1196] = {};
  uint64_t zeroWords[3] = {};

  ClientPassRecord clientPass;

  // Render parameters; only their defaults are fixed here.
  struct RenderParams
  {
    float f0 = 0.99f, f1 = 2.0f, f2 = 1.5f;
    int32_t i0 = 4, i1 = 2;
    float pair0[2] = {0.5f, 1.0f};
    float f3 = 0.5f, f4 = 1.0f;
    float pair1[2] = {1.0f, 1.0f};
    int32_t i2 = 1;
    float f5 = 0.7f, f6 = 1.0f, f7 = 1.5f, f8 = 3.0f, f9 = 16384.0f, f10 = 12288.0f;
    float f11[2] = {1.5f, 1.5f};
    float f12[2] = {8192.0f, 8192.0f};
  } params;
  uint8_t semiDynAO = 0, semiDynAODebug = 0;
  uint32_t paramFlags = 0x810;
  RenderScale renderScale;
  uint8_t renderScaleFlag = 0;
  uint8_t renderScaling = 0;
  uint32_t scaleCode = 0;
  int32_t motionBlurFrames = 1;

  // The two level offsets the render-data invalidation takes from a node's sdp
  // (with 5 more) to scale its margin.
  int32_t levelOffsets[2] = {0, 0};

  // ---- the render view's camera (kmRendView.cpp); cameraMatrix above holds its rows:
  // axis 0, axis 1, axis 2 (w 0), position (w 1).
  void SetCameraInfo(bool fromEuler, float aspect, const float* parent);
  void BuildCameraMatrix(bool fromEuler, const float* parent);
  void UpdateView(bool fromEuler, float aspect, const float* parent);
  void SetFov(float fovVDegrees, float aspect, bool deriveH);
  void ResetCamera(bool resetPose, float aspect);
  void GetViewRayDirection(float u, float v, float out[3]) const;
  void ResetViewParams(float a, float b, float c);
  void SetViewMatrices(const float matrix[16], const uint32_t block[24], const uint32_t params[9]);

  float eulerAngles[3] = {};
  float position[3] = {};
  float nearDist = 0.0f, farDist = 0.0f, invNear = 0.0f, invFar = 0.0f, depthRange = 0.0f, invDepthRange = 0.0f;
  float fovH = 0.0f, fovV = 0.0f; // degrees
  float cornerCos = 0.0f;
  float viewDir[3] = {}, sideDir[3] = {}, upDir[3] = {};
  _KmFrustum frustum;

  struct ViewParamEntry
  {
    float v[3];
    uint32_t flags;
    float fifth;
  };
  struct ViewParams
  {
    uint32_t first = 0;
    ViewParamEntry entries[3] = {};
    float afterEntries[2] = {};
    ViewParamEntry laterEntries[3] = {};
    uint32_t blocks[2][24] = {};
    float cameraToWorld[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    uint32_t params[9] = {};
  } viewParams;

  // The render flags (rv): all bits set is unset. Written by the voxel stream's
  // threads, read by the frame thread.
  std::atomic<uint32_t> pbrMode{0xFFFFFFFFu};
  std::atomic<uint32_t> raGroupingMode{0xFFFFFFFFu};

private:
  void FreeFonts();
};

// The render view is the render context.
using _RendView = _KmRendVScene;

// The process's render context, built before main and destroyed at exit.
_KmRendVScene& RenderContext();

// The process-wide weight function of the client passes.
extern float (*gReferenceWeight)(const int32_t p[3]);

} // namespace KERendVolume
