// The client's application of the server's particle sync message to its remote particle
// systems. Every count is checked against the bytes left before it is used, so a hostile
// count cannot make the reader loop or allocate past the message.
#include "Scene/Scene.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Scene/Components.h"

#include <exception>
#include <string>
#include <utility>

namespace ke::scene {

namespace {

constexpr uint64_t kSystemEntryBytes = 61;
constexpr uint64_t kGuidBytes = 16;
constexpr uint64_t kCommandListBytes = 20;
constexpr uint64_t kCommandBytes = 10;
constexpr uint64_t kSyncStateBytes = 16 + 8 + 4 + 1 + 4 + 4;
constexpr uint64_t kEmitRequestBytes = 59 + kCommandBytes;
constexpr uint64_t kStateRecordBytes = 37;

uint32_t ReadCount(XFile& f, uint64_t minBytesEach)
{
  const uint32_t n = f.ReadU32();
  if (uint64_t(n) * minBytesEach > f.Remaining()) XFile::ThrowLoadFailed();
  return n;
}

void Skip(XFile& f, uint64_t bytes)
{
  if (bytes > f.Remaining()) XFile::ThrowLoadFailed();
  f.readPos += bytes;
}

// One emit command: its optional fields by its flags, the kind-2 tail by its kind.
void SkipEmitCommand(XFile& f)
{
  uint8_t kind = f.ReadU8();
  const uint8_t flags = f.ReadU8();
  Skip(f, 8); // count, emitterIndex
  if (kind >= 3) kind = 0;
  uint64_t bytes = 0;
  if (flags & 1) bytes += 12;
  if (flags & 2) bytes += 12;
  if (flags & 4) bytes += 8;
  if (flags & 8) bytes += 8;
  if (flags & 16) bytes += 8;
  if (flags & 32) bytes += 32;
  if (kind == 2) bytes += 16;
  Skip(f, bytes);
}

void ReadFloats(XFile& f, float* out, int n)
{
  for (int i = 0; i < n; ++i) f.ReadRaw4(out[i]);
}

} // namespace

void Scene::ApplyRemoteParticles(XFile& f)
{
  if (f.ReadU8() != 0) mRemoteParticles.clear();

  const uint32_t systems = ReadCount(f, kSystemEntryBytes);
  for (uint32_t i = 0; i < systems; ++i) {
    Guid id;
    id.Load(f);
    const uint8_t bits = f.ReadU8();
    RemoteParticleSystem& entry = mRemoteParticles[id];
    entry.objectId.Load(f);
    ReadFloats(f, entry.position, 3);
    ReadFloats(f, entry.rotation, 4);
    entry.active = (bits & 2) != 0;
    if (!(bits & 1)) continue;
    std::string settings;
    f.ReadBytes(settings);
    const bool existed = entry.system != nullptr;
    if (!existed) entry.system = std::make_shared<Particles>();
    const uint32_t restart = entry.system->restartCounter;
    try {
      XFile record;
      record.data.assign(settings.begin(), settings.end());
      entry.system->XLoad(record);
    } catch (const std::exception& e) {
      KE_LOG_ERROR("Particles sync: bad settings for {}: {}", id.ToString(), e.what());
      mRemoteParticles.erase(id);
      continue;
    }
    if (existed && entry.system->restartCounter != restart) entry.system->ClearParticles();
    entry.system->SetSimulationMode(entry.system->simulationMode == Particles::SimulationMode::Server
                                        ? ParticleSimulationRole::Replica
                                        : ParticleSimulationRole::Local);
  }

  const uint32_t removed = ReadCount(f, kGuidBytes);
  for (uint32_t i = 0; i < removed; ++i) {
    Guid id;
    id.Load(f);
    mRemoteParticles.erase(id);
  }

  // Emit commands go to the system's queue, which the particle system brings.
  const uint32_t lists = ReadCount(f, kCommandListBytes);
  for (uint32_t i = 0; i < lists; ++i) {
    Guid id;
    id.Load(f);
    const uint32_t commands = ReadCount(f, kCommandBytes);
    for (uint32_t c = 0; c < commands; ++c) SkipEmitCommand(f);
  }

  if (f.Remaining() == 0) return;
  const uint32_t states = ReadCount(f, kSyncStateBytes);
  for (uint32_t i = 0; i < states; ++i) {
    Guid id;
    id.Load(f);
    const uint64_t seed = f.ReadU64();
    const uint32_t frame = f.ReadU32();
    const uint8_t flags = f.ReadU8();
    (void)seed;
    (void)frame;
    std::string snapshot;
    if (flags & 1) f.ReadBytes(snapshot);
    const uint32_t emits = ReadCount(f, kEmitRequestBytes);
    for (uint32_t e = 0; e < emits; ++e) {
      Skip(f, 59);
      SkipEmitCommand(f);
    }
    Skip(f, uint64_t(ReadCount(f, kStateRecordBytes)) * kStateRecordBytes);
    if (flags & 2) Skip(f, uint64_t(ReadCount(f, kStateRecordBytes)) * kStateRecordBytes);
    auto it = mRemoteParticles.find(id);
    if (it == mRemoteParticles.end() || !it->second.system) continue;
    Particles& p = *it->second.system;
    p.SetSimulationMode(ParticleSimulationRole::Replica);
    if (flags & 1) p.remoteSnapshot = std::move(snapshot);
    // The births and state records are read into remoteStates with the replica replay.
  }
}

} // namespace ke::scene
