// The records of the scan phase: a client's camera block (written by the
// frame driver and by server streaming), the view the scan builds from it
// each frame (four frames kept, read by the load, render and streaming
// phases), and the camera record the scan derives per entity in the entity's
// own voxel space. The scan itself, the client views and the root grid are
// members of the renderer (kmRendKEVV.h); positions are finest voxel units.
#pragma once

#include "Core/Math/Matrix.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>

struct _KmTransform;

namespace KERendVolume {

// The render context's foveated-rendering settings: per mode (0..3) the two
// factors of the gaze penalty, the current mode, the frame driver's hand-over
// (switch, strength, foveal angle in radians) and the gaze history: up to three
// records, the newest first, each the ray origin, the unit direction, the screen
// point and spare values. The scan reads the newest.
struct _FoveationSettings
{
  static constexpr int kGazeHistory = 3;
  int32_t currentMode;
  float factorA[4];
  float factorB[4];
  float gaze[kGazeHistory][12];
  uint32_t gazeCount;
  uint8_t enabled;
  float strength;
  float fovealAngle;

  // The record goes in front; the oldest falls out once three are kept.
  void PushGaze(const float record[12]);
};

struct ClientCameraBlock
{
  uint8_t valid;
  // The server's own camera (client id -2) and the local client camera (-3):
  // only these feed the clip distances. Nothing is drawn unless drawing is set.
  uint8_t serverCamera;
  uint8_t localCamera;
  uint8_t drawing;
  TMatrix4<float> camera; // rows 0-2 the camera axes (X right, Y up, Z back), row 3 the position
  float fov[2];           // horizontal, vertical, radians
  uint32_t viewParam;
  float lodFactor;
  int32_t extent[2]; // pixels
  float divisor[2];
  float focusSphere[4]; // centre, radius
  uint8_t foveated;

  // Blocks come from clients: false for a matrix that is not finite (the
  // view is then left out); otherwise the field of view, pixel extents,
  // divisors, level-of-detail factor and focus sphere are brought into range.
  bool Sanitize();
};

// A camera the frame driver hands to the renderer for its own view (the local client's
// or the server's): the render view's camera in renderer units, 8192 a metre.
struct ViewCameraInput
{
  uint8_t valid = 0;
  uint8_t server = 0;
  uint8_t client = 0;
  uint8_t flag = 0;
  TMatrix4<float> cameraToWorld; // rows: three axes, then the position
  float fovH = 0.0f, fovV = 0.0f; // radians
  float nearPlane = 0.0f, farPlane = 0.0f;
  float detailLevel = 0.0f;
  uint32_t viewportWidth = 0, viewportHeight = 0;
  float renderScaleX = 1.0f, renderScaleY = 1.0f;
  float position[3] = {};
  float unitsPerMetre = 8192.0f;
  bool foveationActive = false;
};

// The camera and level-of-detail request the scene update prepares from the render view
// each frame (PrepareScanCamera): the camera in renderer units, its fields of view, the
// viewport, the scan factor and the streaming distance. Not valid while the render
// view's camera is not finite.
struct StreamingCameraRecord
{
  uint8_t valid = 0;
  TMatrix4<float> camera;           // rows: three axes, then the position
  float position[3] = {};           // renderer units
  float direction[3] = {0, 0, -1};  // unit view direction
  float fov[2] = {};                // horizontal, vertical, radians
  int32_t viewport[2] = {};         // pixels
  float scanFactor = 1.0f;
  int32_t streamingDistance = 0;    // renderer units
};

struct _ClientView
{
  uint64_t frameTime;
  float planes[6][4];
  float fov[2];
  float outsideScale;
  const _FoveationSettings* foveation;
  int32_t resolution[2];
  float resolutionScale;
  float lodScale;
  float distanceScale;
  float cosFov;
  float invOneMinusCosFov;
  uint32_t viewParam;
  TMatrix4<float> camera;
  double spareTime;
  uint32_t spareWord;
  float focusSphere[4];
  float focusRange[2];
  float invDivisor;
  float pixelSize;
  float invPixelSize;
  int32_t pixelSizeLevelInt;
  float pixelSizeLevel;
  uint32_t valid;
};

struct EntityCameraRecord
{
  int32_t pos[3];
  float dir[3];
  float planes[6][4];
  float gaze[12];
  int32_t focusSphere[4];
  uint8_t transformed;
  uint8_t valid;
};

// False for an entity transform that moves or scales anything.
bool IsIdentityTransform(const _KmTransform& xf);

// The playback record and stream info that give an entity's current time.
struct StreamTiming
{
  uint32_t timingMode;
  int64_t frameDurationUs;
  int32_t timeFrom, timeTo;
};

} // namespace KERendVolume
