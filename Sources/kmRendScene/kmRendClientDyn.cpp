// Client-side dynamics: receiving dynamics samples, the record of their
// arrival times, and the per-frame extrapolation of every moving entity's
// pose with its soft time limit, rest fade and blend between samples.
#include "kmRendKEVV.h"
#include "kmRendLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KERendVolume {

using namespace detail;

namespace {

constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;

void Identity(float m[16])
{
  std::fill(m, m + 16, 0.0f);
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Row vector times 3 x 3 (rows of a 4 x 4).
void RowTimes(const float v[3], const float m[16], float out[3])
{
  for (int k = 0; k < 3; ++k) out[k] = v[0] * m[k] + v[1] * m[4 + k] + v[2] * m[8 + k];
}

void Mul3(const float a[9], const float b[9], float out[9])
{
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) out[3 * r + k] = a[3 * r] * b[k] + a[3 * r + 1] * b[3 + k] + a[3 * r + 2] * b[6 + k];
}

bool FiniteAll(const float* v, int n)
{
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

} // namespace

void KmMat4Scale(float out[16], const float m[16], float s)
{
  for (int i = 0; i < 16; ++i) out[i] = m[i] * s;
}

// Clears active and valid along with the rest, so a reset state is neither extrapolated nor used
// as the start of a blend until ReceiveEntityDynamics sets active again. The value -1 in the time
// fields means that none is set.
void ExtrapolatedState::Reset()
{
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  entityId = 0xFFFFFFFFu;
  time = restStart = sampleTime = latency = sinceReceipt = -1;
  Identity(pose);
  Identity(previousPose);
  weight = 1.0f;
  blendTime = 0.05f;
  blendFraction = 1.0f;
  ratio = 1.0f;
  dt = -1.0f;
  carried = 1.0f;
}

void EntityMotion::Reset()
{
  std::memset(static_cast<void*>(&latest), 0, sizeof latest);
  std::memset(static_cast<void*>(&previous), 0, sizeof previous);
  Identity(latest.pose);
  Identity(previous.pose);
  state.Reset();
  restStart = -1;
}

// ---- arrival record

void ClientDynamicsRecordSync::Window::Empty()
{
  count = 0;
  timeMin = frameMin = deltaMin = kMax;
  timeMax = frameMax = deltaMax = kMin;
}

void ClientDynamicsRecordSync::Window::Add(int64_t frame, int64_t time, int64_t delta)
{
  // The first entry fixes the span to a whole window: were kWindowUs 100, time 1234 would give
  // 1200 to 1299. Windows therefore line up on multiples of kWindowUs, whichever entry opens them.
  if (count == 0) {
    timeMin = (time / kWindowUs) * kWindowUs;
    timeMax = timeMin + kWindowUs - 1;
  }
  ++count;
  timeMin = std::min(timeMin, time), timeMax = std::max(timeMax, time);
  frameMin = std::min(frameMin, frame), frameMax = std::max(frameMax, frame);
  deltaMin = std::min(deltaMin, delta), deltaMax = std::max(deltaMax, delta);
}

ClientDynamicsRecordSync::ClientDynamicsRecordSync()
{
  for (Window& w : windows) w.Empty();
  total.Empty();
  latest.Empty();
}

// Tries the window used last, then another that covers the time, and only then takes an empty one
// or recycles the oldest. total receives each stored entry as well and is not reduced on
// recycling, so it spans more than the windows still hold.
void ClientDynamicsRecordSync::AddEntry(int64_t frame, int64_t time, int64_t delta)
{
  if (total.Filled()) total.timeMin = std::min(total.timeMin, time), total.timeMax = std::max(total.timeMax, time);
  if (currentWindow >= 0) {
    Window& w = windows[currentWindow];
    if (w.Filled() && w.Covers(time)) {
      w.Add(frame, time, delta);
      total.Add(frame, time, delta);
      return;
    }
    currentWindow = -1;
  }
  int32_t lastEmpty = -1, oldest = -1;
  for (int32_t i = 0; i < kWindows; ++i) {
    Window& w = windows[i];
    if (!w.Filled()) {
      lastEmpty = i;
      continue;
    }
    if (w.Covers(time)) {
      currentWindow = i;
      w.Add(frame, time, delta);
      total.Add(frame, time, delta);
      return;
    }
    if (oldest < 0 || w.timeMin < windows[oldest].timeMin) oldest = i;
  }
  const int32_t take = lastEmpty >= 0 ? lastEmpty : oldest;
  if (take < 0) {
    KM_REND_LOG(Critical, "_KEVVRenderer::ClientDynamicsRecordSync::AddEntry: Failed to recycle any old record - code "
                          "must have a serious bug");
    return;
  }
  windows[take].Empty();
  currentWindow = take;
  windows[take].Add(frame, time, delta);
  total.Add(frame, time, delta);
}

void ClientDynamicsRecordSync::Update(int64_t frame, int64_t time)
{
  if (frame == lastUpdateFrame) return;
  lastUpdateFrame = frame;
  double W = 0, maxSum = 0, minSum = 0;
  int64_t n = 0;
  int32_t newest = -1;
  for (int32_t i = 0; i < kWindows; ++i) {
    const Window& w = windows[i];
    if (!w.Filled()) continue;
    const int64_t a = time - w.timeMin;
    if (a < 1 || a > 1000000) continue;
    // Newer windows weigh more, and the added 20000 keeps a very young one from drowning the rest:
    // an age of 20000 gives 1/40000 and an age of 980000 gives 1/1000000, 25 times less.
    const double weight = 1.0 / double(a + 20000);
    W += weight;
    maxSum += double(w.deltaMax) * weight;
    minSum += double(w.deltaMin) * weight;
    n += w.count;
    if (newest < 0 || w.timeMin > windows[newest].timeMin) newest = i;
  }
  // With no window in range newest is still -1, so this return must come before windows[newest] is
  // read. The means keep their old values, so readers have to check valid.
  if (!(W > 0)) {
    valid = 0;
    return;
  }
  valid = 1;
  estimateFrame = frame;
  estimateCount = n;
  meanMinDelta = int64_t(minSum / W);
  meanMaxDelta = int64_t(maxSum / W);
  latest = windows[newest];
}

// ---- reception

int32_t _KEVVRenderer::ReceiveEntityDynamics(uint32_t, uint32_t s, const EntityDynamicsRecord& rec, uint64_t, bool pt)
{
  // Notes about unmapped entities thin out over time, with counters shared by all renderers. The
  // first is due at once, then the wait grows by about a fifth: 1.2 s, 1.4 s, 1.6 s for
  // punch-through. The other kind starts from a tenth of that wait but writes only one in a
  // hundred of those due.
  static int64_t sPtN = 10, sPtUs = -1, sN = 10, sUs = -1;
  static uint64_t sCounted = 0;
  const int32_t c = streaming.entityMap.GetClientIdx(int32_t(s));
  _Entity* E = c >= 0 ? GetEntity(c) : nullptr;
  EntityMotion* M = E ? streaming.Motion(c) : nullptr;
  if (!M) {
    const int64_t now = ClockUs();
    if (pt) {
      if (sPtUs < 0 || now - sPtUs >= sPtN * 100000) {
        sPtUs = now;
        sPtN += sPtN / 5;
        Note("Note: _KEVVRenderer::ReceiveEntityDynamics (punch-through): Server-side kevv_rend entity #" +
             std::to_string(int32_t(s)) +
             " not mapped to any client-side entity - can't update property (this is okay if it happens rarely - "
             "it's a result of punch-through message prioritization)!\n");
      }
    } else if (sUs < 0 || now - sUs >= sN * 10000) {
      sUs = now;
      sN += sN / 5;
      if (sCounted++ % 100 == 0)
        Note("Note: _KEVVRenderer::ReceiveEntityDynamics: Server-side kevv_rend entity #" + std::to_string(int32_t(s)) +
             " not mapped (race condition - OK if rare)\n");
    }
    return -1;
  }
  // Floats from a peer: a record that is not finite would poison the pose.
  if (!FiniteAll(&rec.weight, 2) || !FiniteAll(rec.centreOfMass, 3 + 3 + 3 + 16)) {
    // The test above reads two floats from weight on and 25 from centreOfMass on, each as one run,
    // so the members it covers must stay adjacent in EntityDynamicsRecord.
    KM_REND_LOG(Warn, "_KEVVRenderer::ReceiveEntityDynamics: refused a non-finite sample for entity #{} ({})", c,
                int32_t(s));
    return -1;
  }
  _FrameClock& clock = streaming.frameClock;
  const int64_t now = clock.updateStamp;
  const int64_t t = rec.sampleTime, prev = M->latest.sampleTime;
  // Only a strictly newer sample is taken. One that comes late or twice changes nothing and still
  // returns 0, unless it is a flags-only record for the very sample now held.
  if (t > prev) {
    streaming.dynamicsSync.AddEntry(int64_t(frameInfo.rendFrameIdx), now, t - now);
    M->state.active = 1;
    if (clock.frameStarted) {
      clock.lastServerClock = rec.serverClock;
      clock.clockAtLastSample = clock.Now();
      clock.clockOffset = clock.clockAtLastSample - rec.serverClock;
      clock.minClockOffset = std::min(clock.minClockOffset, clock.clockOffset);
    }
    // Without prediction the reset also undoes the active flag set just above, so the entity is
    // not extrapolated, and it clears valid, so no blend is set up below.
    if (!(rec.flags & EntityDynamicsRecord::kPredicted)) M->state.Reset();
    ExtrapolatedState& S = M->state;
    if ((M->latest.flags & EntityDynamicsRecord::kValid) && S.valid && S.sampleTime == M->latest.sampleTime) {
      M->previous = M->latest;
      // previous takes the pose and velocities last extrapolated. With latency now - S.time and
      // receivedAt now, a later time T gives (T - now) + (now - S.time) = T - S.time, so the old
      // motion continues from the moment of that pose.
      M->previous.latency = now - S.time;
      M->previous.receivedAt = now;
      std::copy(S.velocity, S.velocity + 3, M->previous.velocity);
      std::copy(S.angularVelocity, S.angularVelocity + 3, M->previous.angularVelocity);
      std::copy(S.pose, S.pose + 16, M->previous.pose);
      // The blend lasts as long as the time since the last sample arrived, kept within 50 to 150
      // ms: a gap of 100 ms gives 0.1 s, one of 400 ms gives 0.15 s. It has to be worked out
      // before latest is overwritten.
      S.blendTime = std::clamp(float(double(now - M->latest.receivedAt) * 1e-6), 0.05f, 0.15f);
    }
    M->latest = rec;
    M->latest.latency = streaming.dynamicsSync.valid ? t - streaming.dynamicsSync.meanMaxDelta - now : 0;
    M->latest.receivedAt = now;
  } else if ((rec.flags & EntityDynamicsRecord::kFlagsOnly) && t == prev) {
    // Takes over the predicted bit alone; the other flags and the sample stay. Clearing it resets
    // the state, which ends the extrapolation.
    M->latest.flags = (M->latest.flags & ~EntityDynamicsRecord::kPredicted) | (rec.flags & EntityDynamicsRecord::kPredicted);
    if (!(rec.flags & EntityDynamicsRecord::kPredicted)) M->state.Reset();
  }
  return 0;
}

// ---- extrapolation

namespace {

void _ExtrapolateSample(const EntityDynamicsRecord& D, int64_t time, uint32_t entityId, ExtrapolatedState& S,
                       int64_t restStart, float fA, float fB)
{
  const float weight = D.weight;
  const float dt = float(std::max(0.0, double((time - D.receivedAt) + D.latency) * 1e-6));
  float dtp = dt;
  // Time up to 0.1 s counts in full; beyond it the arctangent bends the curve without a kink and
  // keeps it below 0.1 + 0.2 * pi / 2 = 0.414 s, so an entity without new samples slows down
  // instead of flying off. At dt 0.3 the result is 0.1 + 0.2 * 0.785 = 0.257.
  if (dt > 0.1f) dtp = 0.1f + 0.20000002f * std::atan((dt - 0.1f) / 0.20000002f);
  // The share of the elapsed time that counted, 0.857 in that case, scales the velocities stored
  // below. The floor of 0.001 avoids a division by zero at dt 0.
  const float ratio = dtp / std::max(dt, 0.001f);
  float t = 0.0f;
  int64_t restOut = -1;
  float before[16];
  std::copy(S.pose, S.pose + 16, before);
  bool resting = false;
  // A weight under 0.02 starts a rest of 0.2 s in which the motion fades: the first call stores
  // time as restStart with t 0, and 50 ms later t is 0.25. The caller must hand that restStart
  // back, or the fade begins anew each frame.
  if (weight < 0.02f) {
    if (restStart == -1) {
      restOut = time;
    } else {
      restOut = restStart;
      t = std::min(float(double(time - restStart) * 1e-6 / 0.2), 1.0f);
    }
    if (t >= 1.0f) {
      std::copy(D.pose, D.pose + 16, S.pose);
      std::fill(S.comCorrection, S.comCorrection + 3, 0.0f);
      std::fill(S.velocity, S.velocity + 3, 0.0f);
      std::fill(S.angularVelocity, S.angularVelocity + 3, 0.0f);
      resting = true;
    }
  }
  if (!resting) {
    const float fade = 1.0f - t;
    const bool com = (D.flags & EntityDynamicsRecord::kAboutCentreOfMass) != 0;
    const float factor = com ? fB : fA;
    float pose[16];
    std::copy(D.pose, D.pose + 16, pose);
    for (int a = 0; a < 3; ++a) pose[12 + a] = D.pose[12 + a] + D.velocity[a] * dtp * weight * fade * 8192.0f;
    std::fill(S.comCorrection, S.comCorrection + 3, 0.0f);
    if (factor != 0.0f) {
      const float k = dtp * weight * fade * factor;
      const float ax = D.angularVelocity[0] * k, ay = D.angularVelocity[1] * k, az = D.angularVelocity[2] * k;
      const float Rx[9] = {1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax)};
      const float Ry[9] = {std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay)};
      const float Rz[9] = {std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1};
      float R0[9], zx[9], zxy[9], R[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R0[3 * r + c] = D.pose[4 * r + c];
      // The turn is Rz * Rx * Ry, placed in front of the sample's rotation. Rotations do not
      // commute, so the order decides the pose.
      Mul3(Rz, Rx, zx);
      Mul3(zx, Ry, zxy);
      Mul3(zxy, R0, R);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) pose[4 * r + c] = R[3 * r + c];
      KmMat4OrthonormalizeAxes(pose, 1);
      // The correction is how far the rotated centre of mass moved between the sample's rotation
      // and the extrapolated one; ExtrapolateStateOnClient takes it off the box centre.
      if (com) {
        float a[3], b[3];
        RowTimes(D.centreOfMass, pose, a);
        RowTimes(D.centreOfMass, D.pose, b);
        for (int i = 0; i < 3; ++i) S.comCorrection[i] = (a[i] - b[i]) * 8192.0f;
      }
    }
    std::copy(pose, pose + 16, S.pose);
    for (int a = 0; a < 3; ++a) {
      S.velocity[a] = D.velocity[a] * ratio * fade;
      S.angularVelocity[a] = D.angularVelocity[a] * ratio * fade;
    }
  }
  std::copy(before, before + 16, S.previousPose);
  S.entityId = entityId;
  S.valid = 1;
  S.time = time;
  S.sampleTime = D.sampleTime;
  S.restFade = t;
  S.blendFraction = 1.0f;
  S.restStart = restOut;
  S.weight = weight;
  for (int a = 0; a < 3; ++a) S.displacement[a] = dtp * D.velocity[a];
  S.ratio = ratio;
  S.dt = dt;
  S.latency = D.latency;
  S.sinceReceipt = time - D.receivedAt;
  S.carried = D.carried;
}

} // namespace

void _KEVVRenderer::ExtrapolateEntitiesOnClient(int64_t time)
{
  for (uint32_t id = 0; id < EntityMan().slots.highWater; ++id) {
    _Entity* e = GetEntity(int32_t(id));
    const EntityMotion* m = streaming.MotionIfAny(int32_t(id));
    if (!e || !m || !(e->mRenderFlags & 8u)) continue;
    const uint32_t need = EntityDynamicsRecord::kValid | EntityDynamicsRecord::kPredicted;
    if ((m->latest.flags & need) == need)
      ExtrapolateStateOnClient(*e, time, angularPredictionFactor, comAngularPredictionFactor);
  }
}

void _KEVVRenderer::ExtrapolateStateOnClient(_Entity& E, int64_t time, float fA, float fB)
{
  EntityMotion* M = streaming.Motion(E.mId);
  if (!M) return;
  ExtrapolatedState& S = M->state;
  if (!S.active) return;
  const EntityDynamicsRecord& D = M->latest;
  const EntityDynamicsRecord& P = M->previous;
  // Given how ReceiveEntityDynamics fills previous, this is time minus the time of the pose it
  // took over, in seconds, so f runs from 0 at that pose towards 1 at blendTime.
  const double b = double((P.latency - P.receivedAt) + time) * 1e-6;
  if ((P.flags & EntityDynamicsRecord::kValid) && b < double(S.blendTime)) {
    const float f = float(b / double(S.blendTime));
    // Both samples are extrapolated into copies, since S still holds the pose that becomes
    // previousPose. The old sample gets restStart -1 and so has no rest fade; M->restStart belongs
    // to the new one.
    ExtrapolatedState A = S, B = S;
    _ExtrapolateSample(P, time, uint32_t(E.mId), A, -1, fA, fB);
    _ExtrapolateSample(D, time, uint32_t(E.mId), B, M->restStart, fA, fB);
    // The rest fade pulls the blend towards the new sample: f 0.25 with restFade 0.5 gives 0.625,
    // and a finished fade gives 1 whatever f is.
    const float w = (1.0f - B.restFade) * f + B.restFade;
    float pose[16], a[16];
    KmMat4Scale(pose, B.pose, w);
    KmMat4Scale(a, A.pose, 1.0f - w);
    for (int i = 0; i < 16; ++i) pose[i] += a[i];
    // Opposite rotations can cancel out: then the new sample's pose stands.
    for (int r = 0; r < 3; ++r)
      if (pose[4 * r] * pose[4 * r] + pose[4 * r + 1] * pose[4 * r + 1] + pose[4 * r + 2] * pose[4 * r + 2] < 0.01f) {
        std::copy(B.pose, B.pose + 16, pose);
        break;
      }
    // A weighted sum of two rotations is in general no rotation, so the axes are made orthonormal
    // again.
    KmMat4OrthonormalizeAxes(pose, 1);
    std::copy(S.pose, S.pose + 16, S.previousPose);
    std::copy(pose, pose + 16, S.pose);
    S.restFade = B.restFade;
    S.entityId = uint32_t(E.mId);
    S.sampleTime = B.sampleTime;
    M->restStart = B.restStart;
    S.valid = 1;
    S.time = time;
    S.blendFraction = f;
    for (int i = 0; i < 3; ++i) {
      S.comCorrection[i] = (1 - w) * A.comCorrection[i] + w * B.comCorrection[i];
      S.velocity[i] = (1 - w) * A.velocity[i] + w * B.velocity[i];
      S.angularVelocity[i] = (1 - w) * A.angularVelocity[i] + w * B.angularVelocity[i];
    }
    S.latency = int64_t((1 - f) * double(A.latency) + f * double(B.latency));
    S.sinceReceipt = int64_t((1 - f) * double(A.sinceReceipt) + f * double(B.sinceReceipt));
    S.dt = (1 - f) * A.dt + f * B.dt;
    S.carried = (1 - f) * A.carried + f * B.carried;
    S.weight = (1 - f) * A.weight + f * B.weight;
  } else {
    _ExtrapolateSample(D, time, uint32_t(E.mId), S, M->restStart, fA, fB);
    M->restStart = S.restStart;
  }
  if (M->restStart == -1 && (D.flags & EntityDynamicsRecord::kValid) && D.weight < 0.02f) M->restStart = time;
  // At full rest the pose no longer changes, so later frames return early; this call still sets
  // the final transform. A newer predicted sample makes the state active again.
  if (S.restFade >= 1.0f) S.active = 0;

  _KmTransform xf = E.mTransformRec.xf;
  const KmAabbI& box = E.mBounds.aabb;
  int32_t centre[3];
  for (int a = 0; a < 3; ++a) centre[a] = int32_t((int64_t(box.min[a]) + int64_t(box.max[a])) >> 1);
  if (xf.kind == _KmTransform::kMatrix) {
    TMatrix4<float> m;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) m(r, k) = S.pose[4 * r + k];
    float v[3], moved[3];
    // The rotated box centre, less the correction, is added to the pose's translation: without
    // rotation or correction, a centre at x 100 shifts x by 100.
    for (int a = 0; a < 3; ++a) v[a] = float(centre[a]) - S.comCorrection[a];
    RowTimes(v, S.pose, moved);
    for (int a = 0; a < 3; ++a) m(3, a) += moved[a];
    xf.AssignMatrix(m);
  } else if (xf.kind == _KmTransform::kTranslation) {
    // A translation cannot hold the rotation, so only the pose's position is used, cut to whole
    // numbers, plus the centre.
    const TVector3<int> t{int32_t(S.pose[12]) + centre[0], int32_t(S.pose[13]) + centre[1],
                          int32_t(S.pose[14]) + centre[2]};
    xf.SetTranslation(xf.id, t);
    xf.kind = _KmTransform::kTranslation;
  } else {
    return;
  }
  E.SetTransform(xf, true);
}

} // namespace KERendVolume
