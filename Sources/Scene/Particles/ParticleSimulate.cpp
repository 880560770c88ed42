// The per-frame driver of one particle system and the order of work inside a step. A
// system simulated where it lives takes one variable step a frame; a server-simulated
// system (on the server and on its clients) takes fixed 1/60 s steps, so that both sides
// count the same frames.
#include "Scene/Particles/Particles.h"

#include "Scene/ParticleStage.h"
#include "Core/Math/KmQuatMath.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

constexpr float kMaxLocalStep = 0.1f;
constexpr float kMaxFixedFrame = 0.25f;
constexpr float kTeleportSqr = 10000; // a move of more than 100 m in one frame
constexpr float kEmitterVelocitySmoothing = 0.1f;

TVector3<float> Rotate(const TQuaternion<float>& q, const TVector3<float>& v)
{
  const float qa[4] = {q.x, q.y, q.z, q.w};
  const float va[3] = {v.x, v.y, v.z};
  float out[3];
  KmQuatRotate(out, qa, va);
  return {out[0], out[1], out[2]};
}

// The same object id gives the same seed, so a system whose seed was not set repeats its random
// draws from run to run.
uint64_t SeedFromGuid(const Guid& g)
{
  const uint64_t lo = g.first, hi = g.second;
  return lo ^ (hi + 0x9E3779B97F4A7C15ull + (lo << 6) + (lo >> 2));
}

} // namespace

// Setting the current role again changes nothing. A real change drops what is tied to the old
// role: recorded emits, the server's queue, the measured pace and the time left over. The live
// particles stay.
void Particles::SetSimulationMode(ParticleSimulationRole newRole)
{
  if (newRole == role) return;
  emittedThisStep.clear();
  stateChanges.clear();
  role = newRole;
  stepAccumulator = 0;
  interpolation = 1;
  remoteStates.clear();
  remoteSnapshot.clear();
  skipBirthsBefore = 0;
  replicaPace = 1;
  replicaClock = 0;
  paceRefSet = false;
  mIdIndexValid = false;
  // The sync sends a full keyframe at once after a role change.
  stepsSinceKeyframe = 30;
}

// Updates the emitter's motion first, then runs one variable step or a number of fixed ones, and
// computes the bounds last. The motion is tracked while paused too, so resuming does not see one
// big jump.
void Particles::Simulate(float dt, const TVector3<float>& P, const TQuaternion<float>& R,
                         ParticleCollisionBudget* query)
{
  mRefusalLogged = false;
  const TVector3<float> P0 = lastEmitterPosition;
  const bool H = hasLastTransform;

  if (H && dt > 0) {
    const TVector3<float> d = P - P0;
    if (d.SqrLength() <= kTeleportSqr) {
      // The blend follows the frame time, so the smoothing acts alike at different frame rates: at
      // 1/60 s, k is 1 - exp(-0.167), about 0.15.
      const float k = 1.0f - std::exp(-dt / kEmitterVelocitySmoothing);
      emitterVelocity += (d / dt - emitterVelocity) * k;
    } else {
      // A teleport is not a speed, and new particles would inherit it through inheritVelocity.
      emitterVelocity = {0, 0, 0};
    }
  }

  // The pool holds world positions in both spaces, so in Local space the emitter's move has to be
  // applied to the live particles here. q is the turn since the last frame, made about the old
  // position P0; velocities turn but do not shift.
  if (H && simulationSpace == SimulationSpace::Local && (P != P0 || R != lastEmitterRotation)) {
    const TQuaternion<float> q = R * lastEmitterRotation.GetInversed();
    for (uint32_t i = 0; i < pool.count; ++i) {
      pool.position[i] = Rotate(q, pool.position[i] - P0) + P;
      pool.prevPosition[i] = Rotate(q, pool.prevPosition[i] - P0) + P;
      pool.sweepStart[i] = Rotate(q, pool.sweepStart[i] - P0) + P;
      pool.velocity[i] = Rotate(q, pool.velocity[i]);
    }
  }

  lastEmitterPosition = P;
  lastEmitterRotation = R;
  hasLastTransform = true;

  if (!paused) {
    if (pool.capacity != maxParticles) pool.Resize(maxParticles);
    if (!seedSet) {
      seed = SeedFromGuid(mUid);
      seedSet = true;
    }
    if (!rngSeeded) {
      rng = seed;
      rngSeeded = true;
    }

    if (role == ParticleSimulationRole::Local) {
      float h = dt * simulationSpeed;
      // A NaN speed or frame time would pass both clamps; it makes a step of length 0.
      if (!std::isfinite(h)) h = 0;
      h = h < 0 ? 0 : (h > kMaxLocalStep ? kMaxLocalStep : h);
      interpolation = 1;
      Step(h, P, R, query, P0, H);
      ++localSteps;
    } else {
      // A replica steps at the server's pace, which is the nominal one unless the server
      // falls behind its clock.
      float pace = 1;
      if (role == ParticleSimulationRole::Replica) {
        if (std::isfinite(dt) && dt > 0) replicaClock += dt;
        ApplyRemoteFrames();
        pace = replicaPace;
      }
      // For example, dt 0.04 with 0.005 left over gives 0.045 s at normal speed: times 60 is 2.7,
      // so 2 steps run, 0.0117 s is carried to the next frame and interpolation becomes 0.7.
      float a = std::max(dt, 0.0f) * simulationSpeed * pace + stepAccumulator;
      uint32_t n = 0;
      if (!std::isfinite(a)) {
        // The fixed-step count of a NaN would be an undefined conversion: no step.
        stepAccumulator = 0;
      } else {
        // Time beyond the quarter second is dropped, so a long hitch is not followed by a flood of
        // steps.
        a = std::clamp(a, 0.0f, kMaxFixedFrame);
        // In double, so that a full quarter second gives its 15 steps.
        n = uint32_t(double(a) * 60.0);
        stepAccumulator = std::max(0.0f, float(double(a) - double(n) / 60.0));
      }
      const TVector3<float> S = H ? P0 : P;
      for (uint32_t i = 0; i < n; ++i) {
        // The steps share out the emitter's path: with n = 3, step 1 runs from a third to two
        // thirds of it, so births do not bunch at the frame's end.
        const TVector3<float> Si = S + (P - S) * (float(i) / float(n));
        const TVector3<float> Ei = S + (P - S) * (float(i + 1) / float(n));
        for (uint32_t k = 0; k < pool.count; ++k) pool.prevPosition[k] = pool.position[k];
        // Worked out from the frame number rather than summed, so server and clients get the same
        // time for the same frame.
        simTime = double(frame) * double(kFixedStep);
        Step(kFixedStep, Ei, R, query, Si, H || i > 0);
        ++frame;
        ++stepsSinceKeyframe;
      }
      interpolation = std::clamp(float(double(stepAccumulator) * 60.0), 0.0f, 1.0f);
    }
  }
  ComputeBounds();
}

void Particles::RunUpdaters(float dt, const TVector3<float>& P, uint32_t first, uint32_t end)
{
  ParticleUpdateContext ctx;
  ctx.dt = dt;
  ctx.emitterPosition = P;
  ctx.time = simTime;
  ctx.first = first;
  ctx.end = end;
  for (const auto& u : updaters)
    if (u) u->Apply(pool, ctx);
}

// When replicaKeepsRest is set, a resting particle is let go one step in 32, staggered by id: id 5
// wakes at F 27, 59 and so on. In between its velocity is zeroed, or the updaters could build it
// up step after step. A stuck particle keeps its bit and its place.
void Particles::MoveWithoutCollisions(float dt, uint32_t F, bool replicaKeepsRest)
{
  for (uint32_t i = 0; i < pool.count; ++i) {
    uint8_t& state = pool.state[i];
    // A replica without its query keeps resting particles down between wake-up steps,
    // as the server does.
    if (replicaKeepsRest && (state & ParticlePool::kResting) && (pool.id[i] + F) % 32 != 0) {
      pool.velocity[i] = {0, 0, 0};
      continue;
    }
    pool.sweepSkips[i] = 0;
    state &= ParticlePool::kStuck;
    if (!(state & ParticlePool::kStuck)) pool.position[i] += pool.velocity[i] * (dt * pool.speedScale[i]);
  }
}

// Records events only; RunSubEmitters handles them later in the step, so the pool does not grow
// under this loop.
void Particles::EmitTrails(float dt)
{
  for (const auto& e : emitters) {
    if (!e || !e->active || e->GetType() != ParticleEmitterSub::kType) continue;
    const auto& sub = static_cast<const ParticleEmitterSub&>(*e);
    if (sub.trigger != ParticleEmitterSub::Trigger::Trail) continue;
    for (uint32_t i = 0; i < pool.count; ++i) {
      if (pool.generation[i] != sub.generation) continue;
      // Adding a random fraction before truncating keeps the average rate without a counter per
      // particle: 30 a second at 1/60 s is 0.5, which becomes 1 in about half of the steps and 0
      // in the others.
      const float u = RandomUnit(rng);
      const float rate = RandomInRange(sub.rate, rng);
      // Clamped in float first: an unbounded rate would overflow the integer conversion.
      float x = std::trunc(rate * dt + u);
      x = x > 0 ? (x < float(kMaxParticles) ? x : float(kMaxParticles)) : 0.0f;
      const uint32_t n = uint32_t(x);
      if (n != 0)
        subEmitterEvents.push_back({pool.position[i], pool.velocity[i], pool.generation[i], SubEmitterEvent::kTrail, n});
    }
  }
}

void Particles::EmitFromEmitters(float dt, const TVector3<float>& P, const TQuaternion<float>& R,
                                 const TVector3<float>& Ps, bool Hs)
{
  const float D = Hs ? (P - Ps).Length() : 0.0f;
  for (size_t k = 0; k < emitters.size(); ++k) {
    const auto& e = emitters[k];
    if (!e) continue;
    const ParticleEmitterParams& p = (e->ownParams && e->params) ? *e->params : *params;
    const TVector3<float> inherited = emitterVelocity * p.inheritVelocity;
    ParticleEmitRequest q;
    q.emitterIndex = int16_t(k);
    q.rotation = R;
    q.inheritedVelocity = inherited;
    if (e->GetType() == ParticleEmitterDistance::kType) {
      auto& dist = static_cast<ParticleEmitterDistance&>(*e);
      float o = 0;
      const int64_t n = dist.EmitForDistance(D, o);
      // With 2 per meter the spacing is 0.5 m. If D is 1.2 and the first offset o is 0.3, two
      // births fall at 0.3 and 0.8 m; t is 0.25 for the first, which starts 0.75 of dt old, as if
      // born when the emitter passed there.
      const float spacing = dist.perMeter > 0 ? 1.0f / dist.perMeter : 0.0f;
      for (int64_t j = 0; j < n; ++j) {
        const float t = std::min(o / D, 1.0f);
        q.count = 1;
        q.position = Ps + (P - Ps) * t;
        q.startAge = (1.0f - t) * dt;
        Emit(q);
        o += spacing;
      }
    } else {
      const int64_t n = e->Update(dt, rng);
      if (n > 0) {
        // Limited while still 64 bits wide; a larger count could wrap in the cast.
        q.count = n > int64_t(kMaxParticles) ? kMaxParticles : uint32_t(n);
        q.position = P;
        Emit(q);
      }
    }
  }
}

// Aging, updaters and movement come before births, so those passes skip the particles born in this
// step. A replica stops before the births, since its particles arrive through ApplyRemoteFrames.
void Particles::Step(float dt, const TVector3<float>& P, const TQuaternion<float>& R, ParticleCollisionBudget* query,
                     const TVector3<float>& Ps, bool Hs)
{
  const bool replica = role == ParticleSimulationRole::Replica;
  const uint32_t F = role == ParticleSimulationRole::Local ? localSteps : frame;
  // The removals below bypass the id index, so a kept one would point to wrong slots.
  mIdIndexValid = false;

  // One bit per trigger that an active sub-emitter waits for, so deaths and trails nobody uses are
  // not recorded. It relies on the Trigger values matching the SubEmitterEvent constants.
  subEmitterMask = 0;
  if (!replica)
    for (const auto& e : emitters)
      if (e && e->active && e->GetType() == ParticleEmitterSub::kType)
        subEmitterMask |= 1u << uint8_t(static_cast<const ParticleEmitterSub&>(*e).trigger);
  subEmitterEvents.clear();

  // Aging: a dead particle's slot takes the last live one, so i stays.
  for (uint32_t i = 0; i < pool.count;) {
    pool.age[i] += dt;
    if (pool.age[i] < pool.lifetime[i]) {
      // Set back each step, so that what the updaters do to it does not pile up.
      pool.speedScale[i] = 1;
      ++i;
      continue;
    }
    if (subEmitterMask & (1u << SubEmitterEvent::kDeath))
      subEmitterEvents.push_back({pool.position[i], pool.velocity[i], pool.generation[i], SubEmitterEvent::kDeath, 0});
    if (deathListenersOn && !replica) RecordDeath(i, ParticleDeath::kLifetime);
    pool.Remove(i);
  }

  simTime += dt;
  RunUpdaters(dt, P, 0, 0xFFFFFFFFu);

  if (query && collisionMode != CollisionMode::None) CollisionPass(dt, F, *query);
  else MoveWithoutCollisions(dt, F, replica && collisionMode != CollisionMode::None);

  for (uint32_t i = 0; i < pool.count; ++i) pool.rotation[i] += pool.spin[i] * dt;

  if (replica) {
    queuedEmits.clear();
    return;
  }
  const uint32_t c0 = pool.count;
  if (subEmitterMask & (1u << SubEmitterEvent::kTrail)) EmitTrails(dt);
  EmitFromEmitters(dt, P, R, Ps, Hs);
  for (const ParticleEmitCommand& c : queuedEmits) RunEmitCommand(c, P, R);
  queuedEmits.clear();
  // Runs after the deaths and trails above have been recorded, so it handles them in the same
  // step.
  RunSubEmitters(R);
  // New particles start from the updaters' values at age 0.
  if (pool.count > c0) RunUpdaters(0, P, c0, pool.count);
}

// An empty pool keeps its last box; only restingCount is refreshed.
void Particles::ComputeBounds()
{
  uint32_t resting = 0;
  for (uint32_t i = 0; i < pool.count; ++i) resting += (pool.state[i] & ParticlePool::kResting) ? 1 : 0;
  restingCount = resting;
  if (pool.count == 0) return;
  TVector3<float> lo = pool.position[0], hi = pool.position[0];
  auto grow = [&](const TVector3<float>& p) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  };
  float largest = 0;
  for (uint32_t i = 0; i < pool.count; ++i) {
    grow(pool.position[i]);
    // With interpolation below 1 a particle can be shown between its two positions, so the box
    // must hold both.
    if (interpolation < 1) grow(pool.prevPosition[i]);
    largest = std::max(largest, pool.size[i]);
  }
  boundsMin = lo;
  boundsMax = hi;
  // A margin around the box of centers: half the largest size, widened below when a stretched
  // particle reaches further.
  boundsRadius = largest * 0.5f;
  if (renderMode == ParticleRenderMode::Stretched)
    for (uint32_t i = 0; i < pool.count; ++i) boundsRadius = std::max(boundsRadius, GetStretchVector(i).Length());
}

} // namespace ke::scene
