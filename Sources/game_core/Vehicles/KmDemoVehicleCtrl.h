// One control step of a demo vehicle: the pedal and steering inputs into the
// car record, the turret and cannon of tank-like vehicles, the wheel shapes,
// the wheel tracks and the rescue of vehicles that fell out of the world;
// and the moves of a legacy object together with what is jointed to it.
//
// The world driver builds a _DemoVehicleCtrl for each step and calls it for
// every vehicle; the input records come from clients, so their pedals, rays
// and positions are checked before use. Frame thread only.
#pragma once

#include "KmVehicleTracks.h"

#include "LegacyGraphics/LegacyBitmap.h"
#include "kmRendScene/kmRendCylinderMap.h"

#include <cstdint>

struct _KmProjCore;
struct _KmPhysCarProps;
struct _VmObj2_;
class VmScene;

struct _DemoVehicleCtrl
{
  struct _Input
  {
    uint32_t kind = 0x52;
    float fallHeight = -5.0f; // metres
    float rayLength = 200.0f; // metres, for the camera-ray fallback
    float le = 0.0f, ri = 0.0f, up = 0.0f, dw = 0.0f;
    uint8_t reposition = 0;
    float rayOrigin[3] = {0, 0, 0}; // voxel units; the enforced position
    float rayDirection[3] = {0, 0, 0};
    float rayLengthOverride = 0.0f; // voxel units
    uint8_t enforcePosition = 0;
  };

  // Where the fall fix's camera-ray fallback starts: the voxel renderer's
  // current view camera unless a host installs another source (null: back to
  // the renderer's); a source that fails gives the origin looking down.
  struct ViewRay
  {
    float origin[3];
    float forward[3];
  };
  using ViewRaySource = bool (*)(ViewRay& out);
  static void SetViewRaySource(ViewRaySource source);

  _KmProjCore* mCore = nullptr;
  VmScene* mScene = nullptr;
  _DemoWheelTrackSink* mTrackSink = nullptr;
  // Minimum length, maximum length, once-in-frames, width coefficient.
  float mTrackSettings[4] = {0.25f, 10.0f, 1.0f, 0.0f};

  void ControlVehicle(int32_t objectId, const _Input& input, const uint32_t* extra = nullptr);
  void _CtrlMMTankProc(int32_t objectId, _KmPhysCarProps* car);
  // The turret's and the cannon's target angles for the world direction d.
  float _AimTurret(int32_t hull, int32_t turret, const float d[3]) const;
  float _AimCannon(int32_t hull, int32_t turret, int32_t cannon, const float d[3]) const;
  void _FixFreeFall(_VmObj2_* object, _KmPhysCarProps* car, bool isCurrent, const _Input& input);

  // Wheel shapes: the radius map of every wheel not sampled yet, from its
  // tire's voxels (the tire's atlas element in the project core's
  // collections). wheels: the wheel objects by wheel index. The samples
  // plotted, 0 when nothing was done.
  void _UpdateWheelShapes(_VmObj2_* object, _KmPhysCarProps* car, int32_t verbosity);
  int32_t _UpdateWheelShapeInfo(_VmObj2_* object, _KmPhysCarProps* car, const int32_t* wheels, int32_t index,
                                int32_t verbosity);

  // The cannon's depression limit (radians) at a turret angle (radians).
  static float CannonLimit(float turretAngle);
};

// A wheel's radius map: the four levels of a KmCylRadiusMap side by side in
// the wheel record's byte image, each with its two derived rows below.
struct _KmRadiusMap
{
  // Allocates the image for a level 0 of columns x rows (columns a power of
  // two, 8 .. 1024; rows 1 .. 256): 0, or -1.
  static int32_t Create(Bitmap<uint8_t>& image, int32_t columns, int32_t rows);
  // The map over the image (no pixels: a map that plots nothing).
  static KmCylRadiusMap View(Bitmap<uint8_t>& image, float cellSize, float heightScale);
  // The byte image as an 8-bit BMP; -1 (and a log line) without pixels.
  static int32_t SaveBmp(const Bitmap<uint8_t>& image, const char* path);
};

// Moves the object to p (or by p when relative), with rotation R (3 x 3 by
// rows, null: none), and every object jointed to it by the same delta; each
// object moves once. -1 when the object does not exist, else the OR of the
// cell-grid results.
int32_t GameMoveObj(int32_t objectId, const int32_t p[3], const float* R, bool relative, bool orthonormalise);
// The same with a 4 x 4 matrix: rows 0 to 2 the rotation, row 3 the position.
int32_t GameMoveObjByMatrix(int32_t objectId, const float m[16], bool relative, bool orthonormalise);

// After an edit of a legacy object: when it is a vehicle's tire, that
// wheel's shape is sampled again on the next control step.
void DemoResetWheelShape(const _VmObj2_* object);
