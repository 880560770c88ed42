// A replica's replay of what the server sent: the snapshot, then each queued step's
// births (the server's ids, advanced by the frames since the server made them), its
// state records and its keyframe. Catch-up moves particles without collisions or
// emission and never by more than two seconds.
#include "Scene/Particles/Particles.h"

#include "Core/XFile.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

namespace ke::scene {

namespace {

uint32_t ElapsedFrames(uint32_t now, uint32_t then) { return now > then + 1 ? now - then - 1 : 0; }

} // namespace

int64_t Particles::FindLiveParticle(uint32_t id)
{
  if (!mIdIndexValid) {
    mIdIndex.clear();
    mIdIndex.reserve(pool.count);
    for (uint32_t i = 0; i < pool.count; ++i) mIdIndex[pool.id[i]] = i;
    mIdIndexValid = true;
  }
  const auto it = mIdIndex.find(id);
  if (it == mIdIndex.end()) return -1;
  const uint32_t i = it->second;
  if (i < pool.count && pool.id[i] == id) return i;
  // Something outside the replay changed the pool since: look again from scratch.
  mIdIndexValid = false;
  for (uint32_t k = 0; k < pool.count; ++k)
    if (pool.id[k] == id) return k;
  return -1;
}

void Particles::RemoveLiveParticle(uint32_t i)
{
  if (i >= pool.count) return;
  const uint32_t last = pool.count - 1;
  if (mIdIndexValid) {
    mIdIndex.erase(pool.id[i]);
    if (i != last) mIdIndex[pool.id[last]] = i;
  }
  pool.Remove(i);
}

void Particles::IndexNewParticles(uint32_t first)
{
  if (!mIdIndexValid) return;
  for (uint32_t i = first; i < pool.count; ++i) mIdIndex[pool.id[i]] = i;
}

void Particles::ApplyRemoteFrames()
{
  mIdIndexValid = false;
  if (!remoteSnapshot.empty()) {
    std::string bytes;
    bytes.swap(remoteSnapshot);
    XFile f(bytes.data(), bytes.size());
    try {
      LoadSyncParticles(f);
      skipBirthsBefore = remoteSnapshotFrame;
    } catch (const std::exception&) {
      // The reader checked the snapshot's size; a bad one is dropped, the states still apply.
    }
  }
  std::vector<ParticleSyncState> states;
  states.swap(remoteStates);
  for (ParticleSyncState& s : states) {
    const uint32_t F = s.frame;
    // A server frame below the snapshot's is a new simulation (a restarted server).
    if (F < skipBirthsBefore) skipBirthsBefore = 0;
    frame = F;
    simTime = double(F) * double(kFixedStep);
    for (ParticleEmitRequest& q : s.emits) {
      if (q.frame < skipBirthsBefore) continue;
      const uint32_t c0 = pool.count;
      ParticleEmitRequest copy = q;
      Emit(copy);
      IndexNewParticles(c0);
      CatchUp(c0, pool.count, ElapsedFrames(F, q.frame), true);
    }
    for (const ParticleStateRecord& r : s.changes) ApplyStateRecord(r, F);
    if (s.hasKeyframe) ApplyKeyframe(s.keyframe, F);
  }
  mIdIndexValid = false;
  if (!states.empty()) MeasurePace(states.back().frame);
}

void Particles::MeasurePace(uint32_t serverFrame)
{
  // A server frame below the reference is a new simulation: the measure starts again.
  if (!paceRefSet || serverFrame < paceRefFrame) {
    paceRefSet = true;
    paceRefFrame = serverFrame;
    paceRefClock = replicaClock;
    return;
  }
  const double elapsed = replicaClock - paceRefClock;
  // Over half a second, so that the frames of single messages and their arrival times
  // even out.
  if (elapsed < kPaceWindow) return;
  const double nominal = 60.0 * std::max(double(simulationSpeed), 1e-6);
  const double measured = double(serverFrame - paceRefFrame) / elapsed / nominal;
  if (std::isfinite(measured)) {
    const float sample = float(std::clamp(measured, 0.0, double(kMaxReplicaPace)));
    const float pace = 0.5f * (replicaPace + sample);
    // A server that keeps its clock, give or take the jitter of its frames, is stepped at
    // exactly the nominal pace: one step a frame stays one step a frame.
    replicaPace = std::fabs(pace - 1.0f) <= kPaceTolerance ? 1.0f : pace;
  }
  paceRefFrame = serverFrame;
  paceRefClock = replicaClock;
}

void Particles::ApplyStateRecord(const ParticleStateRecord& q, uint32_t F)
{
  const int64_t found = FindLiveParticle(q.id);
  if (found < 0) return;
  const uint32_t i = uint32_t(found);
  if (q.kind == ParticleStateRecord::kDied) {
    RemoveLiveParticle(i);
    return;
  }
  pool.position[i] = pool.prevPosition[i] = q.position;
  pool.velocity[i] = q.velocity;
  const uint32_t e = ElapsedFrames(F, q.frame);
  const bool placeOnly = q.kind == ParticleStateRecord::kStuck || q.kind == ParticleStateRecord::kRested;
  if (q.age >= 0) {
    pool.age[i] = q.age;
  } else if (!placeOnly) {
    // The catch-up below adds this time again.
    pool.age[i] = std::max(0.0f, pool.age[i] - float(std::min(e, kMaxCatchUpFrames)) / 60.0f);
  }
  pool.state[i] = 0;
  pool.sweepSkips[i] = 0;
  if (q.kind == ParticleStateRecord::kStuck) pool.state[i] = ParticlePool::kStuck;
  else if (q.kind == ParticleStateRecord::kRested) pool.state[i] = ParticlePool::kResting;
  else CatchUp(i, i + 1, e, false);
}

void Particles::ApplyKeyframe(const std::vector<ParticleStateRecord>& records, uint32_t F)
{
  std::unordered_set<uint32_t> ids;
  ids.reserve(records.size());
  for (const ParticleStateRecord& r : records) ids.insert(r.id);
  for (uint32_t i = pool.count; i-- > 0;)
    if (!ids.count(pool.id[i])) RemoveLiveParticle(i);
  for (const ParticleStateRecord& r : records) ApplyStateRecord(r, F);
}

void Particles::CatchUp(uint32_t first, uint32_t end, uint32_t frames, bool runUpdaters)
{
  end = std::min(end, pool.count);
  if (first >= end) return;
  ParticleUpdateContext ctx;
  ctx.emitterPosition = lastEmitterPosition;
  ctx.time = simTime;
  ctx.first = first;
  ctx.end = end;
  if (runUpdaters) {
    ctx.dt = 0;
    for (const auto& u : updaters)
      if (u) u->Apply(pool, ctx);
  }
  const float dt = kFixedStep;
  ctx.dt = dt;
  const uint32_t n = std::min(frames, kMaxCatchUpFrames);
  for (uint32_t k = 0; k < n; ++k) {
    for (uint32_t i = first; i < end; ++i) {
      pool.age[i] += dt;
      pool.speedScale[i] = 1;
    }
    for (const auto& u : updaters)
      if (u) u->Apply(pool, ctx);
    for (uint32_t i = first; i < end; ++i) {
      const uint8_t state = pool.state[i];
      if (state & ParticlePool::kResting) pool.velocity[i] = {0, 0, 0};
      else if (!(state & ParticlePool::kStuck)) pool.position[i] += pool.velocity[i] * (pool.speedScale[i] * dt);
      pool.rotation[i] += pool.spin[i] * dt;
    }
  }
  for (uint32_t i = first; i < end; ++i) pool.prevPosition[i] = pool.position[i];
  for (uint32_t i = end; i-- > first;)
    if (pool.age[i] >= pool.lifetime[i]) RemoveLiveParticle(i);
}

} // namespace ke::scene
