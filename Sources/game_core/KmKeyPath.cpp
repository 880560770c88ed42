// Key path evaluation, the path parameter wrap and the camera-path cursor.
#include "LegacyGraphics/KmCamState.h"
#include "KmProjCore.h"

#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>

using CamState = _KmProjBatchParam::_CamState;

namespace {

// 2a - b, normalised with the path's rotation mode.
CamState Extrapolate(const CamState& a, const CamState& b, uint32_t rotationMode)
{
  CamState r = CamState::Add(CamState::Scale(a, 2.0f), CamState::Scale(b, -1.0f));
  r.Normalize(rotationMode);
  return r;
}

// Extra segments at each end of the clamped loop modes.
int32_t EndSegments(uint32_t interpMode)
{
  if (interpMode == 2 || interpMode == 6) return 1;
  return interpMode == 3 ? 2 : 0;
}

// The interpolation step without the normalisation; false when the mode
// produces nothing (out untouched).
bool Interpolate(uint32_t mode, const CamState w[4], float u, CamState& out)
{
  switch (mode) {
  case 0:
    out = w[1];
    return true;
  case 1:
    out = CamState::Add(CamState::Scale(w[1], 1.0f - u), CamState::Scale(w[2], u));
    return true;
  case 2:
    out = KmCamStateQuadMid(w[0], w[1], w[2], w[3], u);
    return true;
  case 3:
    gLog << "Error: CBezier cam ip not implemented yet!" << "\n";
    return false;
  case 6:
    out = KmCamStateCatmullRom(w[0], w[1], w[2], w[3], u);
    return true;
  default:
    gLog << "Unhandled case! InterpolateKeys" << "\n";
    return false;
  }
}

} // namespace

// The first positive setting wins: total frames, total seconds, frames per key, seconds per key,
// then the bare key count. With both modes zero the last key also leads back to the first, so 5
// keys at 30 frames each last 150 frames; otherwise there are only 4 spans, 120 frames.
float _KmKeyPath::GetDuration() const
{
  if (mFrames > 0.0f) return mFrames;
  if (mSeconds > 0.0f) return mSeconds * mRate;
  const float n = float(mLoopMode != 0 || mEndMode != 0 ? mCount - 1 : mCount);
  if (mFramesPerKey > 0.0f) return std::max(n * mFramesPerKey, 1.0f);
  if (mSecondsPerKey > 0.0f) return std::max(mSecondsPerKey * mRate * n, 1.0f);
  return float(mCount);
}

void _KmKeyPath::InterpolateKeys(const CamState window[4], float u, CamState& out) const
{
  Interpolate(mInterpMode, window, u, out);
  out.Normalize(mRotationMode);
}

// For durations of 1 or more, t counts cycles: its whole part picks the cycle and its fraction the
// place along the segments. Six key slots are then filled around that place, and the middle four
// are interpolated.
void _KmKeyPath::Evaluate(CamState& out, float t) const
{
  const int32_t count = UsableCount();
  const double d = GetDuration();
  const double f = d * double(t) / std::max(d, 1.0);
  const bool unclamped = mLoopMode == 2 || mLoopMode == 4;
  // Extrapolating past an end needs two real keys. On this early exit out keeps the caller's
  // state, merely normalised.
  if (mLoopMode > 4 || !std::isfinite(f) || (unclamped && count < 2)) {
    out.Normalize(mRotationMode);
    return;
  }
  const double cycle = std::floor(f);
  double frac = f - cycle;
  const int32_t e = mLoopMode == 1 || mLoopMode == 3 ? EndSegments(mInterpMode) : 0;
  // With 4 keys, loop mode 0 has 4 segments and modes 2 and 4 have 3. Modes 1 and 3 with
  // interpolation mode 6 have 4 + 2 - 1 = 5, and k then starts at -1, so the clamped end keys get
  // a segment of their own.
  int32_t segments = mLoopMode == 0 ? count : unclamped ? count - 1 : count + 2 * e - 1;
  segments = std::max(segments, 0);
  // Odd cycles run backwards: t = 1.25 is cycle 1 with fraction 0.25, which becomes 0.75.
  if ((mLoopMode == 3 || mLoopMode == 4) && std::fmod(cycle, 2.0) != 0.0) frac = 1.0 - frac;
  const double s = double(segments) * frac;
  const double whole = std::trunc(s);
  const int32_t k = int32_t(whole) - e;
  const float u = float(s - whole);

  // Slots 0..5 hold k-2 .. k+3; a slot whose index lies outside the keys is
  // left for the extrapolation below (or stays a default state).
  const CamState& def = CamState::Default();
  CamState w[6] = {def, def, def, def, def, def};
  if (count > 0) {
    int64_t index[6];
    for (int i = 0; i < 6; ++i) index[i] = int64_t(k) - 2 + i;
    if (mLoopMode == 0) {
      // The multiple of count keeps the dividend positive, since % of a negative number would give
      // a negative index. With 4 keys and k = 0 the slots become 2, 3, 0, 1, 2, 3.
      const int64_t b = int64_t(count) * 1000 + k, m = std::max(count, 1);
      for (int i = 0; i < 6; ++i) index[i] = (b - 2 + i) % m;
    } else if (!unclamped) {
      for (int64_t& i : index) i = std::clamp<int64_t>(i, 0, count - 1);
    } else {
      index[2] = std::clamp<int64_t>(index[2], 0, count - 1);
    }
    for (int i = 0; i < 6; ++i)
      if (index[i] >= 0 && index[i] < count) w[i] = mKeys[index[i]];
    if (unclamped) {
      // The order matters: slot 0 reads slot 1, slot 4 reads slot 3 and slot 5 reads slot 4, so
      // the nearer slot must be settled first.
      if (index[1] < 0) w[1] = Extrapolate(w[2], w[3], mRotationMode);
      if (index[0] < 0) w[0] = Extrapolate(w[1], w[2], mRotationMode);
      if (index[3] >= count) w[3] = Extrapolate(w[2], w[1], mRotationMode);
      if (index[4] >= count) w[4] = Extrapolate(w[3], w[2], mRotationMode);
      if (index[5] >= count) w[5] = Extrapolate(w[4], w[3], mRotationMode);
    }
  }
  Interpolate(mInterpMode, &w[1], u, out);
  out.Normalize(mRotationMode);
}

TMatrix4<float> _KmKeyPath::EvaluatePose(float t) const
{
  CamState state;
  Evaluate(state, t);
  TMatrix4<float> m;
  for (int i = 0; i < 4; ++i) {
    const TVector3<float> r = state.Row(i);
    m.row[i] = {r.x, r.y, r.z, i == 3 ? 1.0f : 0.0f};
  }
  return m;
}

float _KmProjCore::_VehicleMan::WrapParam(float t)
{
  constexpr float kMax = 0.9999f;
  // Stepping by whole cycles never ends for huge or infinite t; the
  // fractional part gives the same result at once.
  if (!std::isfinite(t)) return 0.0f;
  if (t >= 0.0f && t <= kMax) return t;
  const float r = t - std::floor(t);
  // A fraction above the limit snaps to the end it is heading for: 2.99995 becomes 0, while
  // -0.00005 becomes 0.9999.
  if (r > kMax) return t > kMax ? 0.0f : kMax;
  return r;
}

void _KmCamPathCursor::SetPath(int32_t pathId)
{
  if (pathId == path) return;
  VmScene& scene = KmGetVmScene();
  const _KmKeyPath* p =
      scene.camPaths.IsValid(pathId) ? static_cast<const _KmKeyPath*>(scene.camPaths.At(pathId)) : nullptr;
  if (!p) {
    key = -1;
    frame = 0;
  } else {
    const int32_t count = p->UsableCount();
    // The key carries over from the previous path, so it is cut to this path's range; -1 stands
    // when there is no key.
    key = key < -1 ? -1 : std::min(key, count - 1);
    int32_t segments = count;
    if (p->mLoopMode != 0 || p->mEndMode != 0) {
      const bool ends = (p->mLoopMode == 1 || p->mLoopMode == 3) && (p->mEndMode == 1 || p->mEndMode == 3);
      segments = std::max(count - 1, 0) + (ends ? 2 : 0);
    }
    const float d = p->GetDuration();
    // The clamp comes before the cast because converting an out-of-range float to an integer is
    // undefined.
    const int64_t frames = std::isfinite(d) ? int64_t(std::clamp(d, -2.0e9f, 2.0e9f)) : 0;
    // The key's share of the duration: 120 frames over 4 segments put key 2 at frame 60. Key 4
    // would give 120 and is held to 119, and key -1 is held to 0.
    const int64_t f = frames * key / std::max(segments, 1);
    frame = int32_t(std::clamp<int64_t>(f, 0, std::max<int64_t>(frames - 1, 0)));
  }
  path = pathId;
}
