/*
 * Builds, blends and normalises camera states. The arithmetic helpers work on the 23 leading
 * numbers and give their results a default frustum, and the two splines are composed from those
 * helpers. A blended state therefore has a frustum that does not match its numbers, and rows that
 * may no longer be orthonormal, until Normalize is called on it.
 */
#include "KmCamState.h"

#include <atomic>
#include <cmath>
#include <cstring>

using CamState = _KmProjBatchParam::_CamState;

namespace {

// Relaxed ordering is enough because the flag guards no other data; it only selects how a result
// gets its default frustum.
std::atomic<bool> gRefreshIntermediates{false};

} // namespace

const CamState& CamState::Default()
{
  // Built on first use, and the language makes that initialisation thread-safe. It goes through
  // the public constructor, so it does not come back here through the NoFrustum one.
  static const CamState sDefault;
  return sDefault;
}

void KmCamStateSetRefreshIntermediates(bool on)
{
  gRefreshIntermediates.store(on, std::memory_order_relaxed);
}

bool KmCamStateRefreshIntermediates()
{
  return gRefreshIntermediates.load(std::memory_order_relaxed);
}

CamState::_CamState(NoFrustum)
{
  if (KmCamStateRefreshIntermediates())
    SetDefault();
  else
    std::memcpy(static_cast<void*>(this), &Default(), sizeof *this);
}

void CamState::SetDefault()
{
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(mTransform, kIdentity, sizeof mTransform);
  mPitch = mYaw = mRoll = 0.0f;
  // Not positive, so RefreshFrustum derives the horizontal angle from the vertical one below.
  mFovH = -0.0174533f;
  mFovV = 0.5890486f;
  mNear = 4096.0f;
  mFar = 16384000.0f;
  RefreshFrustum();
}

void CamState::RefreshFrustum()
{
  // The frustum's axes are right, up and back; our row 2 looks forward.
  const TMatrix3<float> axes(Row(0), Row(1), -Row(2));
  // Receives the resolved pair, which is then written back. To have one angle derived again, set
  // it to 0 or below before the next refresh.
  TVector3<float> fov;
  mFrustum.SetFromCamera(fov, Position(), axes, mNear, mFar, mFovH, mFovV, kAspect);
  mFovH = fov.x;
  mFovV = fov.y;
}

void CamState::Normalize(uint32_t rotationMode)
{
  if (rotationMode == 0) {
    TMatrix3<float> m(Row(0), Row(1), Row(2));
    KmMat3Orthonormalize(m, 1);
    for (int i = 0; i < 3; ++i) {
      mTransform[4 * i] = m.row[i].x;
      mTransform[4 * i + 1] = m.row[i].y;
      mTransform[4 * i + 2] = m.row[i].z;
    }
    // Taken after orthonormalising. With zero roll, the angle modes below build this row as (-cos
    // p sin y, sin p, cos p cos y), which these two lines invert: a forward of (1, 0, 0) gives
    // pitch 0 and yaw -90 degrees.
    const TVector3<float> f = m.row[2];
    mPitch = std::atan2(f.y, std::sqrt(f.x * f.x + f.z * f.z));
    mYaw = -std::atan2(f.x, f.z);
    mRoll = 0.0f;
  } else if (rotationMode <= 3) {
    const float cr = std::cos(mRoll), sr = std::sin(mRoll);
    const float cp = std::cos(mPitch), sp = std::sin(mPitch);
    const float cy = std::cos(mYaw), sy = std::sin(mYaw);
    const float rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    const float rx[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const float ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    float zx[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) zx[i][j] = rz[i][0] * rx[0][j] + rz[i][1] * rx[1][j] + rz[i][2] * rx[2][j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        mTransform[4 * i + j] = zx[i][0] * ry[0][j] + zx[i][1] * ry[1][j] + zx[i][2] * ry[2][j];
  }
  RefreshFrustum();
}

CamState CamState::Scale(const CamState& a, float s)
{
  CamState r{NoFrustum{}};
  // Indices 16 to 22 reach the angles, the FOV pair and the clip distances, which follow the
  // matrix in memory; the member order matters here.
  for (int i = 0; i < kBlendCount; ++i) r.Blend()[i] = a.Blend()[i] * s;
  return r;
}

CamState CamState::DivInt(const CamState& a, int32_t n)
{
  CamState r{NoFrustum{}};
  // n must not be 0, which would fill the result with infinities or NaNs.
  const float d = float(n);
  for (int i = 0; i < kBlendCount; ++i) r.Blend()[i] = a.Blend()[i] / d;
  return r;
}

CamState CamState::Sub(const CamState& a, const CamState& b)
{
  CamState r{NoFrustum{}};
  for (int i = 0; i < kBlendCount; ++i) r.Blend()[i] = a.Blend()[i] - b.Blend()[i];
  return r;
}

CamState CamState::Add(const CamState& a, const CamState& b)
{
  CamState r{NoFrustum{}};
  for (int i = 0; i < kBlendCount; ++i) r.Blend()[i] = a.Blend()[i] + b.Blend()[i];
  return r;
}

CamState KmCamStateCatmullRom(const CamState& a, const CamState& b, const CamState& c, const CamState& d, float t)
{
  // Tangents are half the distance between a key's neighbours. At t = 0.5 the weights of a, b, c
  // and d come to -1/16, 9/16, 9/16 and -1/16.
  const CamState m0 = CamState::Scale(CamState::Sub(c, a), 0.5f);
  const CamState m1 = CamState::Scale(CamState::Sub(d, b), 0.5f);
  const float t2 = t * t, t3 = t2 * t;
  const float h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t, h01 = 3 * t2 - 2 * t3, h11 = t3 - t2;
  CamState r = CamState::Add(CamState::Scale(b, h00), CamState::Scale(m0, h10));
  r = CamState::Add(r, CamState::Scale(c, h01));
  return CamState::Add(r, CamState::Scale(m1, h11));
}

CamState KmCamStateQuadMid(const CamState& a, const CamState& b, const CamState& c, const CamState& d, float t)
{
  // Two quadratic pieces meet at t = 0.5 in the midpoint of b and c. The first uses the second
  // half of the curve around b, the second the first half of the curve around c. At t = 0 the
  // result is a/8 + 3b/4 + c/8, so keys are approached, not generally hit.
  const bool first = t < 0.5f;
  const CamState p0 = first ? CamState::DivInt(CamState::Add(a, b), 2) : CamState::DivInt(CamState::Add(b, c), 2);
  const CamState& p1 = first ? b : c;
  const CamState p2 = first ? CamState::DivInt(CamState::Add(b, c), 2) : CamState::DivInt(CamState::Add(c, d), 2);
  const float s = first ? t + 0.5f : t - 0.5f;
  CamState r = CamState::Add(CamState::Scale(p0, (1 - s) * (1 - s)), CamState::Scale(p1, 2 * s * (1 - s)));
  return CamState::Add(r, CamState::Scale(p2, s * s));
}

float KmCatmullRom1(float p0, float p1, float p2, float p3, float t)
{
  const float t2 = t * t, t3 = t2 * t;
  // Runs from p1 to p2, with p0 and p3 shaping only the tangents: 0, 1, 2, 3 at t = 0.5 gives
  // 0.125 + 0.5 + 1 - 0.125 = 1.5.
  return (p2 - p0) * 0.5f * (t3 - 2 * t2 + t) + p1 * (2 * t3 - 3 * t2 + 1) + p2 * (3 * t2 - 2 * t3) +
         (p3 - p1) * 0.5f * (t3 - t2);
}
