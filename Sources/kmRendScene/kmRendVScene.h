// The render context of the voxel-volume renderer: one object for the
// process, shared by the renderer, the client render passes and the world
// driver. It holds the camera and display records, the foveated rendering
// settings, the VRAM resource block (tsegm manager, extended-info table,
// compiled quad buffers, the light-probe set and the GPU program slot), the
// colour and octant tables, the preparation budgets, the debug primitive
// tables and two log streams. Used on the frame thread; the tsegm manager
// and the extended-info table carry mutexes for callers.
#pragma once

#include "KmSlotTable.h"
#include "kmRendPrepStats.h"
#include "kmRendQuadBuffer.h"
#include "kmRendSampleFormats.h"
#include "kmRendTSegmMan.h"

#include "km_t/TLogStream.h"

#include <cstdint>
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

// Row-major 3 x 3 rotation Rz x Rx x Ry of Euler angles in radians.
void KmEulerToMat3(const float angles[3], float out[9]);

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

// A debug primitive: the kind is the low 6 bits of the first word.
struct ScDbgPrimitive
{
  uint32_t word;
  float data[7];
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
  float referenceRotation[3] = {-0.5235988f, 0.0f, 0.0f};
  float frameFov = 50.0f, frameScale = 0.015f;
  float rotations[3][9] = {};
  float cameraMatrix[16] = {};
  // Display.
  float aspectRatio = 1.0f;
  int32_t viewportWidth = 0, viewportHeight = 0;
  // Stereo.
  uint32_t stereoMode = 0;
  float stereoParams[3] = {0.1f, 0.05235988f, 0.33f};

  FoveatedSettings foveated;

  // Fonts.
  KmSlotTable fonts;
  std::mutex fontMutex;

  // VRAM resource block.
  float detailLevel = 3200.0f;
  int32_t detailLevelI = 3200;
  _RAtomTSegmMan tsegmMan;
  LightProbeSet lightProbes;
  int32_t lightProbeHandle = -1;
  int32_t programSlot = -1;
  KmSlotTable extInfos;
  std::mutex extInfoMutex;
  uint32_t quality = 3; // bit 1 perspective, bit 0 texel
  uint32_t litFacesMode = 0;
  RenderSceneTables tables;
  float lodDebugColAmount = 0.0f;
  uint32_t lodDebugMode = 0;
  _CompiledQuadBufferMan quadBuffers;
  uint8_t geomBufferHint = 0, geomCompileVA = 0;
  uint32_t quadConstColDim = 0;
  uint32_t quadBufferCount = 256;
  uint32_t quadCounters[2] = {};
  struct DrawStats
  {
    uint32_t ratoms, gelms, chunks;
  } drawStats = {};

  RAtomPrepStats prepStats;

  std::vector<ScDbgPrimitive> debugPrimitives[8];
  uint32_t frameCounter = 0;

  TLogStream logs[2];
  bool logClosed[2] = {};

  // Render parameters.
  uint32_t paramFlags = 0x810;
  RenderScale renderScale;
  uint8_t renderScaleFlag = 0;
  uint8_t renderScaling = 0;
  uint32_t scaleCode = 0;
  int32_t motionBlurFrames = 1;

  // Debug dumps of the node graph; off unless switched on.
  bool debugDumps = false;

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
