// The vehicle manager: slots, path poses, the advance along a path, the
// sideways noise offset, the path-following control and the path drawing.
#include "KmProjCore.h"

#include "LegacyVehicleSetup.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysKinetic.h"
#include "kmPhys/KmPhysWorld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <string>

namespace {

using Man = _KmProjCore::_VehicleMan;
// Voxel units per metre. Path lengths, widths and speeds are in metres and are multiplied by this
// before they meet positions.
constexpr float kUnits = 8192.0f;
constexpr float kTwoPi = 6.2831855f;

Man::FrameTimeSource gFrameTime = nullptr;

TVector3<float> Sub(const TVector3<float>& a, const TVector3<float>& b)
{
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
float Len(const TVector3<float>& v)
{
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
float Dot(const TVector3<float>& a, const TVector3<float>& b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
TVector3<float> Cross(const TVector3<float>& a, const TVector3<float>& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// (v.x, 0, v.z) normalised.
TVector3<float> Horizontal(const TVector3<float>& v)
{
  // The tiny addend keeps a vertical vector from dividing by zero; the result is then (0, 0, 0),
  // not a unit vector.
  const float l = std::sqrt(v.x * v.x + v.z * v.z) + 1e-18f;
  return {v.x / l, 0.0f, v.z / l};
}

void Line(const TVector3<float>& a, const TVector3<float>& b, const float c[4])
{
  if (ke::studio::FirstSceneDebugDraw* draw = ke::studio::FirstSceneDebugDraw::Get()) {
    const float p[3] = {a.x, a.y, a.z}, q[3] = {b.x, b.y, b.z};
    draw->DrawLine(p, q, c, c, 0.0f, 0);
  }
}

// A debug text in the voxel renderer's lists.
void Text(const TVector3<float>& at, const std::string& text)
{
  static const float kWhite[3] = {1, 1, 1};
  const float p[3] = {at.x, at.y, at.z};
  KERendVolume::KevvRenderer().DebugDrawText(p, text.c_str(), kWhite, 0, 0, nullptr);
}

std::string Fixed(double v, int decimals)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Seconds on the process-wide frame stopwatch since its previous reading (0 at
// the first, which starts it).
double FrameDeltaS()
{
  static TStopwatch sFrameWatch;
  static int64_t sPreviousUs = 0;
  const int64_t now = sFrameWatch.GetElapsedUs();
  const double dt = double(now - sPreviousUs) * 1e-6;
  sPreviousUs = now;
  return dt;
}

} // namespace

void Man::SetFrameTimeSource(FrameTimeSource source)
{
  gFrameTime = source;
}

Man::FrameTimeSource Man::GetFrameTimeSource() { return gFrameTime; }

// Overwrites the key pointers without freeing them, so a manager whose paths already own keys has
// to go through Reset, which frees them first and then calls this.
void Man::Init()
{
  mCurrentVehicle = -1;
  for (_Vehicle& v : mSlots) v = _Vehicle{};
  for (_KmKeyPath& p : mPaths) {
    p.mCapacity = 0;
    p.mCount = 0;
    p.mKeys = nullptr;
    std::fill(std::begin(p.mZero), std::end(p.mZero), uint8_t(0));
    p.mLoopMode = p.mEndMode = 0;
    p.mInterpMode = 6;
    p.mRotationMode = 0;
    p.mFrames = 0.0f;
    p.mRate = 25.0f;
    p.mSeconds = 0.0f;
    p.mFramesPerKey = 0.0f;
    p.mSecondsPerKey = 1.0f;
    p.mLength = 0.0f;
    p.mReservedF = 1.0f;
    p.mReservedU = 0;
  }
  mReserved0 = 0;
  mSelectedPath = -1;
  mSelectedKey = 0;
  std::fill(std::begin(mEditOffset), std::end(mEditOffset), 0.0f);
  std::fill(std::begin(mPathWidth), std::end(mPathWidth), 5.0f);
  std::fill(std::begin(mNoiseCoefficient), std::end(mNoiseCoefficient), 1.0f);
  mSpeed = 15.0f;
  mNoise.Init(1, 0.5f, 2.3f, 1.93f, 1.97f, 2.05f);
  mStopwatch = TStopwatch();
  // An empty range makes the next GetPathLeftRightOffset measure the noise again, which is needed
  // because the noise was set up anew above.
  mNoiseRange[0] = mNoiseRange[1] = 0.0f;
  mReserved1 = 0;
}

void Man::Reset()
{
  for (_KmKeyPath& p : mPaths) {
    if (p.mKeys) {
      static_assert(std::is_trivially_copyable_v<_KmProjBatchParam::_CamState>);
      std::memset(static_cast<void*>(p.mKeys), 0, size_t(p.mCapacity) * sizeof *p.mKeys);
      std::free(p.mKeys);
    }
    p.mKeys = nullptr;
    p.mCount = 0;
    p.mCapacity = 0;
    p.mName.Release();
    p.mName2.Release();
  }
  Init();
}

// Counts up to the first free slot. A vehicle behind a gap is not counted, so the result is the
// total only while the slots are filled from the front.
int32_t Man::CountVehicles() const
{
  int32_t n = 0;
  while (n < kSlotCount && mSlots[n].objectId >= 0) ++n;
  return n;
}

int32_t Man::GetVehicleObjectId(int32_t slot) const
{
  // A negative slot becomes a huge unsigned value, so one comparison rejects both ends of the
  // range.
  return uint32_t(slot) < uint32_t(kSlotCount) ? mSlots[slot].objectId : -1;
}

int32_t Man::FindVehicleByObjectId(int32_t objectId) const
{
  for (int32_t i = 0; i < kSlotCount; ++i)
    if (mSlots[i].objectId == objectId) return i;
  return -1;
}

int32_t Man::SetCurrentVehicle(int32_t slot)
{
  if (uint32_t(slot) >= uint32_t(kSlotCount)) return -1;
  mCurrentVehicle = slot;
  return 0;
}

bool Man::Drivable(int32_t path) const
{
  // DrawPaths applies the same minimum of four usable keys, so a path that cannot be driven is not
  // drawn either.
  return uint32_t(path) < uint32_t(kPathCount) && mPaths[path].UsableCount() >= 4;
}

TMatrix4<float> Man::GetPathPose(int32_t path, float t) const
{
  // An undrivable path yields a default-constructed matrix rather than an error; callers that must
  // tell the two apart test Drivable first, as AdvanceAlongPath and UpdateControl do.
  if (!Drivable(path)) return TMatrix4<float>();
  return mPaths[path].EvaluatePose(WrapParam(t));
}

TVector3<float> Man::PathPoint(int32_t path, float t) const
{
  const TMatrix4<float> m = GetPathPose(path, t);
  return {m.row[3].x, m.row[3].y, m.row[3].z};
}

// Searches for the parameter whose point lies the given distance (voxel units) from the start
// point, measured as a straight line and not along the curve. Each pass turns the remaining error
// into a parameter step by the path's mean length and takes 80% of it. On a straight, evenly
// spaced 100 m path, 10 m gives a first step of 0.08, then 0.016 more, closing in on 0.1 with a
// fifth of the error left after each pass.
float Man::AdvanceAlongPath(int32_t path, float t0, float distance, float direction, int32_t iterations,
                            bool debug) const
{
  if (!Drivable(path)) return -1.0f;
  const float units = mPaths[path].mLength * kUnits;
  // A path shorter than one voxel gives no step to take.
  if (!(units >= 1.0f) || !std::isfinite(units)) return WrapParam(t0);
  const TVector3<float> p0 = PathPoint(path, t0);
  float acc = 0.0f, err = distance;
  static const float kGrey[4] = {0.7f, 0.7f, 0.7f, 1.0f};
  TVector3<float> prev = p0;
  if (debug)
    Text(TVector3<float>(p0.x, p0.y + 0.5f * kUnits, p0.z),
         "start: currDist=" + Fixed(0.0, 3) + "\nerr=" + Fixed(distance / kUnits, 3) + "\nip=" + Fixed(t0, 3));
  for (int32_t i = 0; i < iterations; ++i) {
    const float step = err / units;
    acc += 0.8f * step;
    // The direction enters only here, so acc and err stay plain forward amounts for either way of
    // travel. The sum may leave the parameter range, as GetPathPose wraps it.
    const TVector3<float> p = PathPoint(path, t0 + acc * direction);
    const float dist = Len(Sub(p, p0));
    err = distance - dist;
    if (debug) {
      Line(prev, p, kGrey);
      Text(TVector3<float>(p.x, p0.y + 0.2f * kUnits * float(i % 5), p.z),
           std::to_string(i) + ": currDist=" + Fixed(dist / kUnits, 3) + "\nerr=" + Fixed(err / kUnits, 3) +
               "\nipAdj=" + Fixed(step, 5) + "\nip=" + Fixed(WrapParam(t0 + acc), 5));
    }
    prev = p;
  }
  return WrapParam(t0 + acc * direction);
}

float Man::Noise(int32_t slot, float t, int64_t timeUs, float coefficient) const
{
  // The parameter t runs once round a circle in the noise plane, so the noise at t = 0 and t = 1
  // agrees and a closed path has no jump. The circle's centre itself travels round a second circle
  // of radius 2, one turn in 1200 seconds, with each slot a tenth of a turn further on. The
  // coefficient sets the radius of the first circle, and so how quickly the offset changes along
  // the path.
  const float x = float(slot) * 0.1f + float(double(timeUs) / 1.2e9);
  const float A = coefficient * 5.0f;
  return KmGradientNoise2D(A * std::sin(kTwoPi * t) - 2.0f * std::sin(kTwoPi * x),
                           A * std::cos(kTwoPi * t) + 2.0f * std::cos(kTwoPi * x), mNoise);
}

void Man::GetPathLeftRightOffset(float offset[3], int32_t slot, float t, const float d[3], float width,
                                 float coefficient)
{
  // The direction turned a quarter in the horizontal plane: for d = (0, 0, 1) a positive offset
  // goes towards +x. A vertical d gives no offset at all.
  TVector3<float> side(d[2], 0.0f, -d[0]);
  const float l = Len(side) + 1e-18f;
  side = {side.x / l, 0.0f, side.z / l};
  const int64_t T = mStopwatch.GetElapsedUs();
  // The range is measured on first use from 10000 samples and then kept until Init clears it, so
  // that one call is far slower than the rest. It is taken for slot 0 at time 0 with coefficient
  // 1; other inputs can fall outside it, hence the clamp below.
  if (mNoiseRange[1] - mNoiseRange[0] < 0.01f) {
    float lo = 1e30f, hi = -1e30f;
    for (int i = 0; i < 10000; ++i) {
      const float v = Noise(0, float(i) / 10000.0f, 0, 1.0f);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    mNoiseRange[0] = lo;
    mNoiseRange[1] = hi;
    char text[128];
    std::snprintf(text, sizeof text, "%.2f .. %.2f", double(lo), double(hi));
    gLog << "_KmProjCore::_VehicleMan::GetPathLeftRightOffset: noise range was calculated as " << text << "\n";
  }
  float n = Noise(slot, t, T, coefficient);
  const float range = mNoiseRange[1] - mNoiseRange[0];
  if (range > 0.01f) {
    // Maps the measured range to -1 .. 1, then takes a signed square root, which pushes vehicles
    // away from the middle of the path. With a range of -0.5 .. 0.5, a noise of 0.125 gives q =
    // 0.625 and s = 0.25, so the offset is half the width.
    const float q = (n - mNoiseRange[0]) / std::max(0.1f, range);
    const float s = std::clamp(2.0f * q - 1.0f, -1.0f, 1.0f);
    n = s < 0.0f ? -std::sqrt(-s) : std::sqrt(s);
  }
  offset[0] = side.x * width * n;
  offset[1] = 0.0f;
  offset[2] = side.z * width * n;
}

// Steers a vehicle after a target that runs ahead on its path: the target's distance gives the
// pedals, its bearing the steering. The call also advances slot.param, so a second call in the
// same frame moves the target twice. Without a usable slot, path or object the control stays at
// its defaults.
Man::_Control& Man::UpdateControl(_Control& out, int32_t v, float k, bool debug)
{
  out = _Control{};
  if (uint32_t(v) >= uint32_t(kSlotCount)) return out;
  _Vehicle& slot = mSlots[v];
  const int32_t path = slot.path;
  // Written as negated comparisons so that NaN is turned away too. The 20 m minimum is twice the
  // look-ahead used for the heading below.
  if (!(slot.param >= 0.0f) || !Drivable(path) || !(mPaths[path].mLength >= 20.0f)) return out;
  VmScene& scene = KmGetVmScene();
  const LegacyPhysics::LegacyVehicleSetup lookup(&scene.objects, &scene.volumes, gKmPhysWorld);
  _VmObj2_* obj = lookup.GetObject(slot.objectId);
  if (!obj) return out;
  const float length = mPaths[path].mLength;
  const float dir = mSpeed < 0.0f ? -1.0f : 1.0f;
  const float W = mPathWidth[path];
  const float t = slot.param;

  const TVector3<float> c = PathPoint(path, t);
  // The path's heading is taken over 10 m (81920 units) in the direction of travel, which evens
  // out small bends.
  const TVector3<float> a = PathPoint(path, AdvanceAlongPath(path, t, 81920.0f, dir, 6, false));
  const TVector3<float> h = Horizontal(Sub(a, c));
  const TVector3<float> b = PathPoint(path, WrapParam(t + 0.001f));
  // How fast the curve moves at this spot compared with its mean, so vehicles slow down where the
  // path is densely keyed. On a 200 m path a parameter step of 0.001 averages 0.2 m; if it covers
  // 0.1 m here, r is 0.5 and a speed of 15 becomes 7.5.
  const float r = std::clamp((Len(Sub(b, c)) / kUnits) / (length * 0.001f), 0.5f, 2.0f);
  const float spdFactor = r * std::fabs(mSpeed);
  float off[3];
  const float hd[3] = {h.x, h.y, h.z};
  GetPathLeftRightOffset(off, v, t, hd, W * 0.5f * kUnits, mNoiseCoefficient[path]);

  TVector3<float> X(1, 0, 0), Y(0, 1, 0), P(float(obj->pos[0]), float(obj->pos[1]), float(obj->pos[2]));
  // A jointed object takes its axes and position from the joint's world matrix; otherwise the
  // object's own position is used with the world axes.
  if (obj->joint) {
    const float* m = obj->joint->world;
    X = {m[0], m[1], m[2]};
    Y = {m[4], m[5], m[6]};
    P = {m[12], m[13], m[14]};
  }
  TVector3<float> V(0, 0, 0);
  if (obj->kinetic) V = {obj->kinetic->linVel[0], obj->kinetic->linVel[1], obj->kinetic->linVel[2]};
  out.speed = Dot(V, X);

  // Steering from the first wheel's axle; without a wheel, the hull's x axis.
  TVector3<float> s = X;
  int32_t go = -1, g = -1, second = -1;
  const _VmObj2_* wheel = nullptr;
  TVector3<float> wz(0, 0, 1);
  if (lookup.GetLegacyObjectCarProps(slot.objectId) &&
      lookup.GetLegacyObjectJoint(slot.objectId, 0, -1, slot.objectId, 1u << KM_JOINT_WHEEL, &go, &g, &second)) {
    if (const _VmObj2_* w = lookup.GetObject(second); w && w->joint) {
      const float* m = w->joint->world;
      wheel = w;
      wz = {m[8], m[9], m[10]};
      // For an upright vehicle with its axle along z this gives the x axis, the same as the
      // fallback. A turned wheel turns s with it, so the steering below is judged from where the
      // wheel points, not the hull.
      s = Cross(Y, wz);
    }
  }

  float dt = gFrameTime ? gFrameTime() : -1.0f;
  // No source, a negative time, NaN and infinity all end up as 0.03 s, so the target step stays
  // finite.
  if (!(dt >= 0.0f) || !std::isfinite(dt)) dt = 0.03f;
  const float tn = AdvanceAlongPath(path, t, dt * spdFactor * k * kUnits, dir, 7, false);
  const TVector3<float> pn = PathPoint(path, tn);
  const TVector3<float> T(pn.x + off[0], pn.y + off[1], pn.z + off[2]);
  const float D = Len(Sub(T, P));
  const TVector3<float> dT(float((T.x - P.x) / (D + 1e-18f)), float((T.y - P.y) / (D + 1e-18f)),
                           float((T.z - P.z) / (D + 1e-18f)));
  // The target moves on only while it is within 15 m, or when it is nearer than the current path
  // point. Otherwise it waits, so a vehicle that is stuck or far off does not lose it.
  if (D < 122880.0f || Len(Sub(c, P)) > D) slot.param = tn;

  out.fwCf = Dot(Horizontal(X), h);
  // Zero at 10 m from the target, 1 from 15 m on and -1 from 5 m down.
  const float throttleIp = std::clamp((D - 81920.0f) / 40960.0f, -1.0f, 1.0f);
  // Half the speed towards the target relative to the wanted speed, taken from up and added to dw.
  // At 15 m a standing vehicle gets up = 1 and dw = 0; at the wanted speed both are 0.5.
  const float half = 0.5f * Dot(V, dT) / spdFactor;
  out.up = std::clamp(throttleIp - half, 0.0f, 1.0f);
  // The square root makes dw rise early: at 7.5 m throttleIp is -0.5 and gives 0.71 before half is
  // added. The inner clamp keeps a negative base away from pow.
  out.dw = std::clamp(std::pow(std::clamp(-throttleIp, 0.0f, 1.0f), 0.5f) + half, 0.0f, 1.0f);
  const TVector3<float> sh = Horizontal(s), th = Horizontal(Sub(T, P));
  // Twice the sine of the horizontal angle between the wheel direction and the target, so 30
  // degrees already gives 1 and the outputs can reach 2. The sign picks the side, and one of le
  // and ri is always 0.
  const float steer = 2.0f * (sh.x * th.z - sh.z * th.x);
  out.le = steer < 0.0f ? -steer : 0.0f;
  out.ri = steer > 0.0f ? steer : 0.0f;

  if (debug) {
    static uint32_t countdown = 0;
    const TVector3<float> lift(0.0f, 2.0f * kUnits, 0.0f);
    // The counter is shared by all vehicles, so it skips calls, not frames.
    if (countdown++ % 4 == 0) {
      const float tau = float(double(mStopwatch.GetElapsedUs()) * 1e-6 / 100.0);
      const float col[4] = {std::fabs(std::sin(tau)), 0.0f, std::fabs(std::cos(tau)), 1.0f};
      const TVector3<float> c2(c.x + lift.x, c.y + lift.y, c.z + lift.z);
      Line(c2, TVector3<float>(c2.x + off[0], c2.y + off[1], c2.z + off[2]), col);
      Text(c2, "ofs:" + Fixed(Len(TVector3<float>(off[0], off[1], off[2])) / kUnits, 3) + "\nnspd:" +
                   Fixed(spdFactor, 1));
    }
    static const float kWhite[4] = {1, 1, 1, 1}, kRed[4] = {1, 0, 0, 1}, kGreen[4] = {0, 1, 0, 1},
                       kBlue[4] = {0, 0, 1, 1}, kYellow[4] = {1, 1, 0, 1};
    if (wheel) {
      // The wheel's axle and the steering direction it gives, 3 m above the wheel.
      const float* m = wheel->joint->world;
      const TVector3<float> w(m[12], m[13] + 3.0f * kUnits, m[14]);
      Line(w, TVector3<float>(w.x + wz.x * kUnits, w.y + wz.y * kUnits, w.z + wz.z * kUnits), kBlue);
      Line(w, TVector3<float>(w.x + s.x * kUnits, w.y + s.y * kUnits, w.z + s.z * kUnits), kYellow);
    }
    Line(P, c, kWhite);
    Line(P, a, kWhite);
    Line(T, P, kRed);
    const TVector3<float> top(P.x, P.y + 3.0f * kUnits, P.z);
    Line(top, TVector3<float>(top.x + X.x * kUnits, top.y + X.y * kUnits, top.z + X.z * kUnits), kGreen);
    const float change = out.up - out.dw;
    Text(TVector3<float>(P.x, P.y + 2.0f * kUnits, P.z),
         "deltaDist=" + Fixed((D - 81920.0f) / kUnits, 2) + "\nfwCf=" + Fixed(out.fwCf, 2) + "\nSpd:" +
             (change > 0.0f ? "DEC" : change < 0.0f ? "ACC" : "KEEP") + "\nsteerDirCf=" + Fixed(steer, 2) + "->" +
             (steer < 0.0f ? "L" : "R") + "\nup=" + Fixed(out.up, 2) + " dw=" + Fixed(out.dw, 2) +
             "\nle=" + Fixed(out.le, 2) + " ri=" + Fixed(out.ri, 2) + "\nthottleIp=" + Fixed(throttleIp, 2) +
             "\nspdFactor=" + Fixed(spdFactor, 2) + "\naccCf=" + Fixed(out.up, 2) + "\ndecCf=" +
             Fixed(out.dw, 2) + "\nspdChangeCf=" + Fixed(change, 2));
  }
  return out;
}

void Man::DrawPaths(bool drawKeys, const float colour[4], int32_t highlighted, float segmentLength)
{
  static const float kHighlight[4] = {1, 0, 1, 1};
  for (int32_t i = 0; i < kPathCount; ++i) {
    _KmKeyPath& path = mPaths[i];
    const int32_t count = path.UsableCount();
    if (count < 4) continue;
    const float* c = i == highlighted ? kHighlight : colour;
    // Drawing also edits: the selected key moves by twice mEditOffset (metres) on each call. This
    // comes before the curve is evaluated, so the lines already show the new place. Elements 12 to
    // 14 of the transform are the position.
    if (i == mSelectedPath && mSelectedKey >= 0 && mSelectedKey < count)
      for (int k = 0; k < 3; ++k) path.mKeys[mSelectedKey].mTransform[12 + k] += 2.0f * mEditOffset[k] * kUnits;
    // A 10 m path with 0.5 m segments gives 21 points and thus 20 lines. The minimum of 3 keeps n
    // - 1 above zero in the division below, and a result that is not finite never reaches the
    // integer cast.
    const float steps = segmentLength > 0.0f ? std::trunc(path.mLength / segmentLength + 1.0f) : 3.0f;
    const int32_t n = std::isfinite(steps) ? int32_t(std::clamp(steps, 3.0f, 100000.0f)) : 3;
    TVector3<float> prev{};
    for (int32_t j = 0; j < n; ++j) {
      _KmProjBatchParam::_CamState st = _KmProjBatchParam::_CamState::Default();
      path.Evaluate(st, float(j) / float(n - 1));
      const TVector3<float> p = st.Position();
      if (j > 0) Line(prev, p, c);
      prev = p;
    }
    if (drawKeys)
      for (int32_t j = 0; j < count; ++j) {
        const TVector3<float> p = path.mKeys[j].Position();
        const bool selected = i == mSelectedPath && j == mSelectedKey;
        const float tick = (selected ? 0.6f : 0.3f) * kUnits;
        const TVector3<float> top(p.x, p.y + tick, p.z);
        Line(p, top, c);
        if (selected)
          Text(top, "--------------------\n| #" + std::to_string(j) + "\n| @" + Fixed(p.x / kUnits, 1) + "," +
                        Fixed(p.y / kUnits, 1) + "," + Fixed(p.z / kUnits, 1) + "\n--------------------");
        else
          Text(top, "#" + std::to_string(j));
      }
  }
  const double dt = FrameDeltaS();
  // Lets the edit offset fall to a tenth within a second whatever the frame rate; a 0.5 s frame
  // keeps about 0.32 of it.
  const float decay = float(std::pow(0.1, dt));
  for (float& e : mEditOffset) e *= decay;
}
