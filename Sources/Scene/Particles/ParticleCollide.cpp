// The motion phase of a step when the system collides: particles move along their path
// and are ray-tested against the world within the frame's shared time budget. Hits
// bounce, stick or kill; repeated weak bounces put a particle to rest. The same pass
// records sub-emitter events, hits and deaths for the listeners and, on the server, the
// state changes its replicas are corrected with.
#include "Scene/Particles/Particles.h"

#include "Scene/ParticleStage.h"

#include <algorithm>

namespace ke::scene {

namespace {

// The state byte during the pass: bit 0 Stuck, bit 1 Resting, bits 2-3 the weak-bounce
// count w, bits 4-7 the free-flight count f.
constexpr uint8_t kWeakShift = 2;
constexpr uint8_t kWeakMask = 0x0C;
constexpr uint8_t kFreeShift = 4;
constexpr uint32_t kWakeInterval = 32;

} // namespace

void Particles::RecordDeath(uint32_t i, uint8_t reason)
{
  if (pendingDeaths.size() >= kMaxPendingEvents) return;
  ParticleDeath d;
  d.position = pool.position[i];
  d.velocity = pool.velocity[i];
  d.color = Colorf(pool.color[i]);
  d.size = pool.size[i];
  d.age = pool.age[i];
  d.lifetime = pool.lifetime[i];
  d.generation = pool.generation[i];
  d.reason = reason;
  pendingDeaths.push_back(d);
}

void Particles::RecordStateChange(uint32_t i, uint8_t kind)
{
  if (stateChanges.size() >= kMaxStateChanges) return;
  stateChanges.push_back({pool.id[i], frame, kind, pool.position[i], pool.velocity[i], -1.0f});
}

void Particles::CollisionPass(float dt, uint32_t F, ParticleCollisionBudget& query)
{
  const bool wantNormal = collisionMode != CollisionMode::Die || hitListenersOn;
  const bool bounceTrigger = (subEmitterMask & (1u << SubEmitterEvent::kBounce)) != 0;
  const bool authority = role == ParticleSimulationRole::Authority;
  const bool replica = role == ParticleSimulationRole::Replica;
  killList.clear();
  const uint32_t count = pool.count;
  if (count == 0) {
    collisionCursor = 0;
    return;
  }
  const uint32_t s = collisionCursor % count;
  bool exhausted = false;

  for (uint32_t visit = 0; visit < count; ++visit) {
    const uint32_t i = s + visit < count ? s + visit : s + visit - count;
    uint8_t& state = pool.state[i];
    TVector3<float>& position = pool.position[i];
    TVector3<float>& velocity = pool.velocity[i];
    if (state & ParticlePool::kStuck) continue;
    if (state & ParticlePool::kResting) {
      // One step in 32, spread over the particles by id, a resting particle looks again
      // whether its floor is still there.
      if ((pool.id[i] + F) % kWakeInterval != 0) {
        velocity = {0, 0, 0};
        continue;
      }
      state = 2 << kWeakShift;
    }
    const TVector3<float> d = velocity * (dt * pool.speedScale[i]);

    if (!query.CanCast()) {
      if (!exhausted) {
        collisionCursor = i;
        exhausted = true;
      }
      // The next test sweeps the whole untested path, so a wall passed meanwhile still hits.
      if (pool.sweepSkips[i] == 0) pool.sweepStart[i] = position;
      if (pool.sweepSkips[i] != 255) ++pool.sweepSkips[i];
      position += d;
      continue;
    }

    const TVector3<float> start = pool.sweepSkips[i] > 0 ? pool.sweepStart[i] : position;
    const TVector3<float> end = position + d;
    const uint32_t k = pool.sweepSkips[i];
    pool.sweepSkips[i] = 0;
    const TVector3<float> segment = end - start;
    const float L = segment.Length();
    const float r = pool.size[i] * 0.5f;
    ParticleHit hit;
    const bool hitSomething = L > 0 && query.Cast(start, segment * ((r + L) / L), hit, wantNormal);

    if (!hitSomething) {
      position = end;
      const uint8_t f = state >> kFreeShift;
      if (f < 8) state = uint8_t((state & 0x0F) | ((f + 1) << kFreeShift));
      else state = uint8_t(state & ~kWeakMask);
      continue;
    }

    const TVector3<float> Vb = velocity;
    const TVector3<float>& n = hit.normal;
    const float vn = n.Dot(Vb);
    switch (collisionMode) {
    case CollisionMode::Bounce: {
      if (vn < 0) {
        const float loss = RandomInRange(bounceLoss, rng);
        velocity = (Vb - n * (2 * vn)) * (1 - loss);
      }
      position = hit.position + n * (r + 0.005f);
      const float threshold = float(k + 1) * dt * 20 + 0.2f;
      if (vn <= -threshold) {
        state = 0;
      } else {
        const uint8_t w = uint8_t(((state & kWeakMask) >> kWeakShift) + 1);
        if (w >= 3) {
          velocity = {0, 0, 0};
          state = ParticlePool::kResting;
          if (authority) RecordStateChange(i, ParticleStateRecord::kRested);
          break;
        }
        state = uint8_t(w << kWeakShift);
      }
      if (authority) RecordStateChange(i, ParticleStateRecord::kMoving);
      break;
    }
    case CollisionMode::Stick:
      velocity = {0, 0, 0};
      position = hit.position + n * r;
      state |= ParticlePool::kStuck;
      if (authority) RecordStateChange(i, ParticleStateRecord::kStuck);
      break;
    default: // Die
      position = hit.position;
      killList.push_back(i);
      if (subEmitterMask & (1u << SubEmitterEvent::kDeath))
        subEmitterEvents.push_back({hit.position, Vb, pool.generation[i], SubEmitterEvent::kDeath, 0});
      if (!replica && deathListenersOn) RecordDeath(i, ParticleDeath::kHit);
      if (authority) RecordStateChange(i, ParticleStateRecord::kDied);
      break;
    }

    const bool strong = vn < -hitMinSpeed;
    if ((strong || collisionMode != CollisionMode::Bounce) && !replica) {
      if (bounceTrigger && strong)
        subEmitterEvents.push_back({hit.position, collisionMode == CollisionMode::Bounce ? velocity : Vb,
                                    pool.generation[i], SubEmitterEvent::kBounce, 0});
      if (hitListenersOn && pendingHits.size() < kMaxPendingEvents) {
        hit.velocity = Vb;
        hit.color = Colorf(pool.color[i]);
        hit.size = pool.size[i];
        hit.age = pool.age[i];
        hit.lifetime = pool.lifetime[i];
        hit.generation = pool.generation[i];
        hit.died = collisionMode == CollisionMode::Die;
        pendingHits.push_back(std::move(hit));
      }
    }
  }
  if (!exhausted) collisionCursor = 0;

  // Removed from the back, so the indices still to remove stay valid.
  std::sort(killList.begin(), killList.end());
  for (auto it = killList.rbegin(); it != killList.rend(); ++it) pool.Remove(*it);
  killList.clear();
}

} // namespace ke::scene
