// What a server-simulated system hands the particle sync (its births, state changes and
// keyframes, or a snapshot of every live particle) and how a replica queues what arrives.
#include "Scene/Particles/Particles.h"

#include "Core/XFile.h"

namespace ke::scene {

namespace {

constexpr uint32_t kKeyframeSteps = 30;
constexpr uint32_t kMaxKeyframeParticles = 300;
// One particle as WriteSyncParticles lays it out: 4 bytes of id, 25 floats (100 bytes) and 2
// single bytes. Adding or removing a field there must change this number and the loader too, or
// the size check and the skip go wrong.
constexpr uint64_t kSnapshotParticleBytes = 106;

void Put(XFile& f, float v) { f.WriteRaw4(v); }
void Put(XFile& f, const TVector3<float>& v)
{
  Put(f, v.x);
  Put(f, v.y);
  Put(f, v.z);
}
void Put(XFile& f, const TVector4<float>& v)
{
  Put(f, v.x);
  Put(f, v.y);
  Put(f, v.z);
  Put(f, v.w);
}
float GetF(XFile& f)
{
  float v;
  f.ReadRaw4(v);
  return v;
}
TVector3<float> Get3(XFile& f)
{
  // Separate declarators are evaluated in order; reads placed directly in a function call's
  // arguments would have no fixed order.
  const float x = GetF(f), y = GetF(f), z = GetF(f);
  return {x, y, z};
}
TVector4<float> Get4(XFile& f)
{
  const float x = GetF(f), y = GetF(f), z = GetF(f), w = GetF(f);
  return {x, y, z, w};
}

uint8_t KeyframeKind(uint8_t state)
{
  // Stuck is tested first, so it wins when both bits are set.
  if (state & ParticlePool::kStuck) return ParticleStateRecord::kStuck;
  if (state & ParticlePool::kResting) return ParticleStateRecord::kRested;
  return ParticleStateRecord::kMoving;
}

} // namespace

// The order of the writes is the format, and LoadSyncParticles reads in the same order. Fields not
// sent, such as prevPosition and speedScale, are rebuilt there.
void Particles::WriteSyncParticles(XFile& f) const
{
  f.WriteU32(pool.count);
  for (uint32_t i = 0; i < pool.count; ++i) {
    f.WriteU32(pool.id[i]);
    Put(f, pool.position[i]);
    Put(f, pool.velocity[i]);
    Put(f, pool.age[i]);
    Put(f, pool.lifetime[i]);
    Put(f, pool.size[i]);
    Put(f, pool.startSize[i]);
    Put(f, pool.color[i]);
    Put(f, pool.startColor[i]);
    Put(f, pool.rotation[i]);
    Put(f, pool.spin[i]);
    Put(f, pool.startSpin[i]);
    Put(f, pool.axis[i]);
    Put(f, pool.random[i]);
    f.WriteU8(pool.generation[i]);
    f.WriteU8(pool.state[i]);
  }
}

void Particles::LoadSyncParticles(XFile& f)
{
  const uint32_t n = f.ReadU32();
  // Checked before anything changes: a count the data cannot hold is a short snapshot.
  if (uint64_t(n) * kSnapshotParticleBytes > f.Remaining()) XFile::ThrowLoadFailed();
  if (pool.capacity != maxParticles) pool.Resize(maxParticles);
  pool.count = 0;
  // The slots are about to hold other particles, so an id lookup built earlier would point at the
  // wrong ones.
  mIdIndexValid = false;
  uint32_t first = 0;
  const uint32_t taken = pool.Allocate(n, first);
  for (uint32_t k = 0; k < n; ++k) {
    if (k >= taken) {
      // Particles beyond the room in the pool are stepped over, so the read position still ends
      // just past the snapshot and whatever follows reads correctly.
      f.readPos += kSnapshotParticleBytes;
      continue;
    }
    const uint32_t i = first + k;
    pool.id[i] = f.ReadU32();
    // Both positions start equal, so no movement is left over from the slot's former particle.
    pool.position[i] = pool.prevPosition[i] = Get3(f);
    pool.velocity[i] = Get3(f);
    pool.age[i] = GetF(f);
    pool.lifetime[i] = GetF(f);
    pool.size[i] = GetF(f);
    pool.startSize[i] = GetF(f);
    pool.color[i] = Get4(f);
    pool.startColor[i] = Get4(f);
    pool.rotation[i] = GetF(f);
    pool.spin[i] = GetF(f);
    pool.startSpin[i] = GetF(f);
    pool.axis[i] = Get3(f);
    pool.random[i] = GetF(f);
    pool.generation[i] = f.ReadU8();
    pool.state[i] = f.ReadU8();
    pool.sweepSkips[i] = 0;
    pool.speedScale[i] = 1;
    pool.sweepStart[i] = pool.position[i];
  }
}

// A pool of 301 particles gets no keyframe however long it waits; births and state changes still
// go out through TakeSyncState.
bool Particles::ShouldSyncParticleState() const
{
  return role == ParticleSimulationRole::Authority && stepsSinceKeyframe >= kKeyframeSteps &&
         pool.count <= kMaxKeyframeParticles;
}

void Particles::TakeSyncState(std::vector<ParticleEmitRequest>& emits, std::vector<ParticleStateRecord>& changes,
                              std::vector<ParticleStateRecord>* keyframe)
{
  // A moved-from vector has no guaranteed content, so the clear below is what makes the queue
  // empty for the next step.
  emits = std::move(emittedThisStep);
  emittedThisStep.clear();
  changes = std::move(stateChanges);
  stateChanges.clear();
  // Births and changes have already been handed over by now, so they go out whether or not a
  // keyframe is due. On this return the caller's keyframe vector is left untouched.
  if (!keyframe || !ShouldSyncParticleState()) return;
  keyframe->clear();
  keyframe->reserve(pool.count);
  for (uint32_t i = 0; i < pool.count; ++i) {
    ParticleStateRecord r;
    r.id = pool.id[i];
    r.frame = frame;
    r.kind = KeyframeKind(pool.state[i]);
    r.position = pool.position[i];
    r.velocity = pool.velocity[i];
    r.age = pool.age[i];
    keyframe->push_back(r);
  }
  // Only a keyframe taken (an empty one too) restarts the count: a system that has births
  // every few steps still gets its keyframe.
  stepsSinceKeyframe = 0;
}

void Particles::ReadSyncParticles(uint32_t remoteFrame, std::vector<ParticleEmitRequest>&& emits,
                                  std::vector<ParticleStateRecord>&& changes,
                                  std::vector<ParticleStateRecord>* keyframe)
{
  // At the limit the oldest state is dropped along with its births and changes. Erasing from the
  // front keeps the rest in arrival order.
  if (remoteStates.size() >= kMaxRemoteStates) remoteStates.erase(remoteStates.begin());
  ParticleSyncState s;
  s.frame = remoteFrame;
  s.emits = std::move(emits);
  s.changes = std::move(changes);
  // Kept apart from the list itself, because an empty keyframe says that no particles are alive,
  // while a null one says nothing about them.
  s.hasKeyframe = keyframe != nullptr;
  if (keyframe) s.keyframe = std::move(*keyframe);
  remoteStates.push_back(std::move(s));
}

} // namespace ke::scene
