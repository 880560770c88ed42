// The legacy render-context loader: fills the legacy voxel renderer's context
// (camera states for mono and stereo, the view box, the viewport and default
// colours) from the legacy scene description. Legacy path only; the caller
// completes the lighting fields itself.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>

// Viewport block of a camera state (32 bytes).
struct _KmViewRect
{
  int32_t x, y, width, height;
  float depthMin, depthMax;
  uint32_t spare[2];
};
static_assert(sizeof(_KmViewRect) == 32);

// Stereo settings copied from the camera record into the context.
struct _KmStereoBlock
{
  float separation;
  // Toe-in of each eye, radians.
  float angle;
  // Bits 0-1: 0 mono, 1 or 2 stereo (2: the eyes share the viewport side by
  // side); bit 2: the scene gives explicit eye matrices.
  uint32_t mode;
};

// One camera's view as the legacy scene gives it. Matrices are row-vector
// (translation in elements 12 to 14), positions in finest voxels.
struct _KmLegacyCamBlock
{
  _KmViewRect viewRect;
  float matrix[16];
  float planes[6][4];
  Box3<int> box{true};
};

// The legacy camera record.
struct _KmLegacyCamera
{
  _KmStereoBlock stereo;
  // Bits 0-1 equal to 2 with bit 2 set: the eye positions below are used.
  uint32_t flags;
  // The camera's eye axis: the eyes sit at minus and plus separation along it.
  float eyeAxis[3];
  double eyePos[2][3];
  // Per eye, for explicit eye matrices.
  _KmViewRect eyeViewRect[2];
  float eyePlanes[2][6][4];
};

// The legacy scene description (read only).
struct _KmLegacyScene
{
  const _KmLegacyCamera* camera;
  _KmLegacyCamBlock source;
  double eyeMatrix[2][16];
  double eyePos[2][3];
  uint64_t valueA;
  uint32_t valueB;
};

struct _RendContext
{
  struct CamState
  {
    _KmViewRect viewRect;
    float matrix[16];
    int32_t pos[3];
    float planes[6][4];
    Box3<int> box;
  };
  static constexpr int32_t kCamStates = 4;
  static constexpr int32_t kCentreCam = 2;

  const _KmLegacyCamera* camera;
  _KmStereoBlock stereo;
  const _KmLegacyScene* scene;
  Box3<int> viewBox;
  uint64_t viewBoxValue;
  CamState cams[kCamStates];
  int32_t camCount;
  float colour[4];
  int32_t viewSize[3];
  float vxPxScale[3];
  uint64_t sceneValueA;
  uint32_t sceneValueB;
  uint16_t colourTable16[32];
  uint32_t colourTable32[16];

  // Entry 0..3: the view, the matrix, its truncated translation as position
  // and the box, or the position's point box when the box is empty.
  void SetCamState(int32_t entry, const _KmViewRect& viewRect, const float matrix[16], const float planes[6][4],
                   const Box3<int>& box);
};

// Element-wise double to float.
void KmMatrix4dToFloat(float out[16], const double in[16]);

class _KERendContextLoader
{
public:
  const _KmLegacyScene* mScene = nullptr;
  _RendContext* mContext = nullptr;
  bool mVerbose = false;

  void LoadContext();
  void _LoadContextCams();
};
