// The client's application of the server's particle sync message to its remote particle
// systems. Every count is checked against the bytes left before it is used, so a hostile
// count cannot make the reader loop or allocate past the message.
#include "Scene/Scene.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Scene/Components.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace ke::scene {

namespace {

// Least bytes one element of each list can take, for ReadCount. A system entry is two 16-byte
// guids, a flag byte and seven 4-byte floats, 61 in all; its optional settings are not counted. A
// value above the true minimum would refuse valid messages, so these must follow the Save and Load
// layouts.
constexpr uint64_t kSystemEntryBytes = 61;
constexpr uint64_t kGuidBytes = 16;
constexpr uint64_t kCommandListBytes = 20;
constexpr uint64_t kCommandBytes = 10;
// Id, seed, frame, flags, then the counts of the emit and change lists, which are there even when
// the lists are empty.
constexpr uint64_t kSyncStateBytes = 16 + 8 + 4 + 1 + 4 + 4;
constexpr uint64_t kEmitRequestBytes = 59 + kCommandBytes;
constexpr uint64_t kStateRecordBytes = 37;
constexpr uint64_t kSnapshotParticleBytes = 106;

uint32_t ReadCount(XFile& f, uint64_t minBytesEach)
{
  const uint32_t n = f.ReadU32();
  // The product is taken in 64 bits so that a large count cannot wrap round. With 130 bytes left
  // and 61 each, 2 passes (122) and 3 throws (183).
  if (uint64_t(n) * minBytesEach > f.Remaining()) XFile::ThrowLoadFailed();
  return n;
}

void ReadFloats(XFile& f, float* out, int n)
{
  for (int i = 0; i < n; ++i) f.ReadRaw4(out[i]);
}

// A snapshot blob's count must fit its bytes: the replay loads it later, outside the reader.
void CheckSnapshot(const std::string& blob)
{
  if (blob.size() < 4) XFile::ThrowLoadFailed();
  uint32_t n = 0;
  std::memcpy(&n, blob.data(), 4);
  // The count itself takes 4 bytes, so one particle needs a blob of at least 110.
  if (uint64_t(n) * kSnapshotParticleBytes > blob.size() - 4) XFile::ThrowLoadFailed();
}

} // namespace

void Scene::ApplyRemoteParticles(XFile& f)
{
  // A full message starts with a non-zero byte and replaces everything; change messages and
  // continuations start with 0 and build on what is here.
  if (f.ReadU8() != 0) mRemoteParticles.clear();
  bool systemsCapped = false, poolsCapped = false;

  const uint32_t systems = ReadCount(f, kSystemEntryBytes);
  for (uint32_t i = 0; i < systems; ++i) {
    Guid id;
    id.Load(f);
    const uint8_t bits = f.ReadU8();
    Guid objectId;
    objectId.Load(f);
    float position[3], rotation[4];
    ReadFloats(f, position, 3);
    ReadFloats(f, rotation, 4);
    std::string settings;
    // Read before the cap check below, so a skipped entry still leaves the reader at the start of
    // the next one.
    if (bits & 1) f.ReadBytes(settings);

    auto it = mRemoteParticles.find(id);
    if (it == mRemoteParticles.end()) {
      if (mRemoteParticles.size() >= kMaxRemoteParticleSystems) {
        if (!systemsCapped)
          KE_LOG_ERROR("Particles sync: more than {} remote systems, the rest are ignored", kMaxRemoteParticleSystems);
        systemsCapped = true;
        continue;
      }
      it = mRemoteParticles.emplace(id, RemoteParticleSystem{}).first;
    }
    RemoteParticleSystem& entry = it->second;
    entry.objectId = objectId;
    std::copy(position, position + 3, entry.position);
    std::copy(rotation, rotation + 4, entry.rotation);
    entry.active = (bits & 2) != 0;
    // Without settings a new entry holds no system yet, which is why the later sections test the
    // pointer.
    if (!(bits & 1)) continue;

    const bool existed = entry.system != nullptr;
    if (!existed) entry.system = std::make_shared<Particles>();
    Particles& p = *entry.system;
    // The restart counter and burst serials are noted before XLoad can overwrite them. Serials go
    // by emitter index, with -1 holding the place of an empty slot or another emitter type.
    const uint32_t restart = p.restartCounter;
    std::vector<int64_t> serials;
    if (existed)
      for (const auto& e : p.emitters)
        serials.push_back(e && e->GetType() == ParticleEmitterBurst::kType
                              ? int64_t(static_cast<const ParticleEmitterBurst&>(*e).burstSerial)
                              : -1);
    // The settings have already left the message as one string, so a failed load costs this one
    // system and the rest is still applied.
    try {
      XFile record(settings.data(), settings.size());
      p.XLoad(record);
    } catch (const std::exception& e) {
      KE_LOG_ERROR("Particles sync: bad settings for {}: {}", id.ToString(), e.what());
      mRemoteParticles.erase(it);
      continue;
    }
    // The remote pools share one budget; a system past it gets what is left.
    uint64_t others = 0;
    // Summed after the load, which can change maxParticles, and without this system's own pool. If
    // the budget were 100 and the others held 70, a pool of 50 would be cut to 30.
    for (const auto& [otherId, other] : mRemoteParticles)
      if (otherId != id && other.system) others += other.system->maxParticles;
    const uint64_t left = others >= kMaxRemoteParticles ? 0 : kMaxRemoteParticles - others;
    if (p.maxParticles > left) {
      if (!poolsCapped)
        KE_LOG_ERROR("Particles sync: remote particle pools above {} in sum, {} gets {}", kMaxRemoteParticles,
                     id.ToString(), left);
      poolsCapped = true;
      p.SetMaxParticles(uint32_t(left));
    }
    if (existed && p.restartCounter != restart) p.ClearParticles();
    p.SetSimulationMode(p.simulationMode == Particles::SimulationMode::Server ? ParticleSimulationRole::Replica
                                                                              : ParticleSimulationRole::Local);
    // A Burst() on the server changes the emitter's serial: it fires here too.
    const size_t both = std::min(serials.size(), p.emitters.size());
    // An emitter past the old list has no serial to compare and is passed over, as is an inactive
    // one or a slot that changed type.
    for (size_t k = 0; k < both; ++k) {
      const auto& e = p.emitters[k];
      if (serials[k] < 0 || !e || e->GetType() != ParticleEmitterBurst::kType || !e->active) continue;
      auto& burst = static_cast<ParticleEmitterBurst&>(*e);
      if (int64_t(burst.burstSerial) != serials[k]) burst.burstPending = true;
    }
  }

  const uint32_t removed = ReadCount(f, kGuidBytes);
  for (uint32_t i = 0; i < removed; ++i) {
    Guid id;
    id.Load(f);
    mRemoteParticles.erase(id);
  }

  const uint32_t lists = ReadCount(f, kCommandListBytes);
  for (uint32_t i = 0; i < lists; ++i) {
    Guid id;
    id.Load(f);
    const uint32_t commands = ReadCount(f, kCommandBytes);
    auto it = mRemoteParticles.find(id);
    // Commands for an unknown system are still read, to keep the reader in step.
    Particles* p = it != mRemoteParticles.end() ? it->second.system.get() : nullptr;
    for (uint32_t c = 0; c < commands; ++c) {
      ParticleEmitCommand command;
      command.Load(f);
      if (p) p->QueueEmit(command);
    }
  }

  // The state section is optional: a message may end after the command lists.
  if (f.Remaining() == 0) return;
  const uint32_t states = ReadCount(f, kSyncStateBytes);
  for (uint32_t i = 0; i < states; ++i) {
    Guid id;
    id.Load(f);
    const uint64_t seed = f.ReadU64();
    const uint32_t frame = f.ReadU32();
    const uint8_t flags = f.ReadU8();
    std::string snapshot;
    if (flags & 1) {
      f.ReadBytes(snapshot);
      CheckSnapshot(snapshot);
    }
    std::vector<ParticleEmitRequest> emits(ReadCount(f, kEmitRequestBytes));
    for (ParticleEmitRequest& q : emits) q.Load(f);
    std::vector<ParticleStateRecord> changes(ReadCount(f, kStateRecordBytes));
    for (ParticleStateRecord& r : changes) r.Load(f);
    std::vector<ParticleStateRecord> keyframe;
    if (flags & 2) {
      keyframe.resize(ReadCount(f, kStateRecordBytes));
      for (ParticleStateRecord& r : keyframe) r.Load(f);
    }
    // Looked up once the whole state is read, so one for an unknown system can be skipped without
    // losing the place.
    auto it = mRemoteParticles.find(id);
    if (it == mRemoteParticles.end() || !it->second.system) continue;
    Particles& p = *it->second.system;
    p.SetSimulationMode(ParticleSimulationRole::Replica);
    p.seed = seed;
    p.seedSet = true;
    if (flags & 1) {
      p.remoteSnapshot = std::move(snapshot);
      p.remoteSnapshotFrame = frame;
    }
    // A null keyframe means none was sent; a pointer to an empty list means one came with no
    // records.
    p.ReadSyncParticles(frame, std::move(emits), std::move(changes), (flags & 2) ? &keyframe : nullptr);
  }
}

} // namespace ke::scene
