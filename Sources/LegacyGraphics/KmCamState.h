// Camera states and key paths: the records of the camera paths (the legacy
// scene's path table holds _KmKeyPath records) and of the vehicles' driving
// paths. The records are plain data, so the legacy scene can own paths
// without linking the game core; their operations are defined in the game
// core (KmCamState.cpp, KmKeyPath.cpp).
//
// A camera state is a rigid transform (row vectors: rows 0-2 right, up and
// forward, row 3 the position in voxel units), its Euler angles, the field of
// view pair and the clip distances, plus the frustum derived from them. The
// 23 numbers from the transform through the far distance blend; the frustum
// is only ever recomputed.
//
// Evaluation allocates nothing and locks nothing; paths are read-only while
// evaluated, so any thread may evaluate a path nobody edits.
#pragma once

#include "Core/Math/Matrix.h"
#include "LegacyGraphics/KmGeometry.h"
#include "km_t/TObjRef.h"

#include <cstddef>
#include <cstdint>

struct _KmProjBatchParam
{
  struct _CamState
  {
    static constexpr int32_t kBlendCount = 23;
    static constexpr float kAspect = 1.7777778f;

    float mTransform[16];
    float mPitch;
    float mYaw;
    float mRoll;
    float mFovH; // <= 0: derived from the vertical one and the aspect
    float mFovV; // <= 0: derived from the horizontal one
    float mNear;
    float mFar;
    _KmFrustum mFrustum;

    // A default state (identity at the origin, 33.75 degrees vertical, 0.5 m
    // to 2000 m), frustum refreshed.
    _CamState() { SetDefault(); }

    void SetDefault();
    // A default state made once (copying it costs no frustum refresh).
    static const _CamState& Default();
    // The frustum from the rows, the position, the clip distances and the
    // FOV pair at 16:9; the pair is replaced by the one resolved.
    void RefreshFrustum();
    // 0: the matrix is the master (rows re-orthonormalised, angles read back,
    // roll 0); 1-3: the angles are (rows rebuilt as Rz(roll) Rx(pitch)
    // Ry(yaw)); other modes keep the rotation. The frustum is refreshed.
    void Normalize(uint32_t rotationMode);

    // The 23 blended numbers as one array (transform first).
    float* Blend() { return mTransform; }
    const float* Blend() const { return mTransform; }

    // Number by number; each result carries the default frustum.
    static _CamState Scale(const _CamState& a, float s);
    static _CamState DivInt(const _CamState& a, int32_t n);
    static _CamState Sub(const _CamState& a, const _CamState& b);
    static _CamState Add(const _CamState& a, const _CamState& b);

    // Row i of the rotation (i 0..2) and the position.
    TVector3<float> Row(int32_t i) const { return {mTransform[4 * i], mTransform[4 * i + 1], mTransform[4 * i + 2]}; }
    TVector3<float> Position() const { return Row(3); }

  private:
    struct NoFrustum
    {
    };
    explicit _CamState(NoFrustum);
  };
};
static_assert(offsetof(_KmProjBatchParam::_CamState, mFrustum) == 23 * 4, "the blended numbers come first");

// Blends: arithmetic results copy the default frustum rather than computing
// it; with refreshing on (a comparison knob for benchmarks) every result
// recomputes it, which gives the same bytes at a dozen trigonometric
// refreshes per blend. Process-wide, off by default.
void KmCamStateSetRefreshIntermediates(bool on);
bool KmCamStateRefreshIntermediates();

// The Catmull-Rom segment from b to c and the quadratic midpoint spline (its
// curve runs through the midpoints between keys), t in [0, 1).
_KmProjBatchParam::_CamState KmCamStateCatmullRom(const _KmProjBatchParam::_CamState& a,
                                                  const _KmProjBatchParam::_CamState& b,
                                                  const _KmProjBatchParam::_CamState& c,
                                                  const _KmProjBatchParam::_CamState& d, float t);
_KmProjBatchParam::_CamState KmCamStateQuadMid(const _KmProjBatchParam::_CamState& a,
                                               const _KmProjBatchParam::_CamState& b,
                                               const _KmProjBatchParam::_CamState& c,
                                               const _KmProjBatchParam::_CamState& d, float t);
// The same Catmull-Rom kernel on plain floats.
float KmCatmullRom1(float p0, float p1, float p2, float p3, float t);

// An ordered list of camera states with a timing and an interpolation rule.
// The keys are malloc-allocated and owned by the record's owner (the legacy
// scene frees its paths' keys, the vehicle manager its own).
struct _KmKeyPath
{
  uint32_t mCapacity = 0;
  int32_t mCount = 0;
  _KmProjBatchParam::_CamState* mKeys = nullptr;
  TObjRef mName;
  TObjRef mName2;
  uint8_t mZero[16] = {};
  uint32_t mLoopMode = 0;   // 0 closed, 1 clamped, 2 extrapolated, 3 and 4 the same back and forth
  uint32_t mEndMode = 0;
  uint32_t mInterpMode = 6; // 0 hold, 1 linear, 2 midpoint spline, 6 Catmull-Rom
  uint32_t mRotationMode = 0;
  float mFrames = 0.0f;
  float mRate = 25.0f;
  float mSeconds = 0.0f;
  float mFramesPerKey = 0.0f;
  float mSecondsPerKey = 1.0f;
  float mLength = 0.0f; // metres, set by the path's author
  float mReservedF = 1.0f;
  uint32_t mReservedU = 0;

  // The duration in frames.
  float GetDuration() const;
  // The state at path parameter t (the integer part counts cycles). out
  // holds a valid state on entry; what produces nothing leaves it as it was,
  // normalised: interpolation modes 3-5 and above 6 (with their log line),
  // loop modes above 4, modes 2 and 4 with fewer than two keys, a non-finite t.
  void Evaluate(_KmProjBatchParam::_CamState& out, float t) const;
  // The interpolation step alone over the keys k-1 .. k+2 of window, then
  // the normalisation.
  void InterpolateKeys(const _KmProjBatchParam::_CamState window[4], float u,
                       _KmProjBatchParam::_CamState& out) const;
  // Evaluated from a default state: the rotation rows (fourth components 0)
  // and the position (fourth component 1).
  TMatrix4<float> EvaluatePose(float t) const;

  // The key, or null outside 0..count-1 (or past the capacity).
  const _KmProjBatchParam::_CamState* Key(int32_t i) const
  {
    return mKeys && i >= 0 && i < mCount && uint32_t(i) < mCapacity ? &mKeys[i] : nullptr;
  }
  // The count of keys that may be read: count within 0..capacity, 0 without keys.
  int32_t UsableCount() const
  {
    if (!mKeys || mCount <= 0) return 0;
    return mCount > int64_t(mCapacity) ? int32_t(mCapacity) : mCount;
  }
};
