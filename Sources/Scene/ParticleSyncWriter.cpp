/*
 * Builds the particle sync message in two forms, both laid out as a flag byte, system entries,
 * removed ids, emit command lists and simulation states, each list behind its count. Collect
 * gathers the systems' saved settings and placement for either form. A change message compares
 * them with mPrevious and, once there is something to send, replaces mPrevious and clears the
 * queued emit commands. A full message touches neither, so serving one client does not shift what
 * the next change message is compared with.
 */
#include "Scene/ParticleSyncWriter.h"

#include "Core/Log/Log.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <cstring>
#include <set>
#include <vector>

namespace ke::scene {

namespace {

struct Collected
{
  Guid id;
  Particles* system = nullptr;
  std::string settings;
  Guid objectId;
  float transform[7] = {};
  bool active = false;
};

std::vector<Collected> Collect(Scene& scene)
{
  std::vector<Collected> out;
  for (const auto& c : scene.GetParticlesSet()) {
    Object* object = c->GetObject();
    Transform* t = object ? object->GetTransform() : nullptr;
    // A system without an object or transform is left out, so a change message lists it as removed
    // if mPrevious still holds it.
    if (!t) continue;
    Collected s;
    s.id = c->GetUid();
    s.system = static_cast<Particles*>(c.get());
    XFile record;
    s.system->XSave(record);
    s.settings = std::move(record.data);
    s.objectId = object->GetUid();
    const TVector3<float> p = t->GetWorldPosition();
    const TQuaternion<float> q = t->GetWorldRotation();
    // Position first, then the quaternion as x, y, z, w: the client reads them back as 3 and 4
    // floats.
    const float values[7] = {p.x, p.y, p.z, q.x, q.y, q.z, q.w};
    std::memcpy(s.transform, values, sizeof values);
    s.active = c->IsActiveInHierarchy();
    out.push_back(std::move(s));
  }
  return out;
}

void WriteEntry(XFile& f, const Collected& s, bool withSettings)
{
  s.id.Save(f);
  // Bit 0 says that settings follow, bit 1 is the active flag: an active system that just moved
  // gives 2, a new active one 3.
  f.WriteU8(uint8_t((withSettings ? 1 : 0) | (s.active ? 2 : 0)));
  s.objectId.Save(f);
  for (float v : s.transform) f.WriteRaw4(v);
  if (withSettings) f.WriteBytes(s.settings);
}

// Exact, and a NaN on either side is a change.
bool SameFloats(const float* a, const float* b, int n)
{
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

void WriteStateHead(XFile& f, const Particles& p, uint8_t flags)
{
  p.GetUid().Save(f);
  f.WriteU64(p.seed);
  f.WriteU32(p.frame);
  f.WriteU8(flags);
}

} // namespace

bool ParticleSyncWriter::BuildChanges(Scene& scene, XFile& out)
{
  std::vector<Collected> now = Collect(scene);

  XFile entries;
  uint32_t entryCount = 0;
  for (const Collected& s : now) {
    auto it = mPrevious.find(s.id);
    // A system missing from mPrevious keeps both flags true and so goes out with its settings.
    bool settingsChanged = true, restChanged = true;
    if (it != mPrevious.end()) {
      const Shadow& was = it->second;
      settingsChanged = was.settings != s.settings;
      restChanged = was.active != s.active || was.objectId != s.objectId || !SameFloats(was.transform, s.transform, 7);
    }
    if (!settingsChanged && !restChanged) continue;
    WriteEntry(entries, s, settingsChanged);
    ++entryCount;
  }

  std::set<Guid> present;
  for (const Collected& s : now) present.insert(s.id);
  std::vector<Guid> removed;
  for (const auto& [id, shadow] : mPrevious)
    if (!present.count(id)) removed.push_back(id);

  XFile commands;
  uint32_t listCount = 0;
  for (const auto& c : scene.GetParticlesSet()) {
    const auto& p = static_cast<const Particles&>(*c);
    // Server-simulated systems are left out here; their births travel as emit requests in the
    // states below.
    if (p.syncEmits.empty() || p.role == ParticleSimulationRole::Authority) continue;
    p.GetUid().Save(commands);
    commands.WriteU32(uint32_t(p.syncEmits.size()));
    for (const ParticleEmitCommand& command : p.syncEmits) command.Save(commands);
    ++listCount;
  }

  XFile states;
  uint32_t stateCount = 0;
  std::vector<ParticleEmitRequest> emits;
  std::vector<ParticleStateRecord> changes, keyframe;
  for (const auto& c : scene.GetParticlesSet()) {
    auto& p = static_cast<Particles&>(*c);
    if (p.role != ParticleSimulationRole::Authority) continue;
    const bool key = p.ShouldSyncParticleState();
    // A due keyframe is sent even when nothing was born or changed.
    if (p.emittedThisStep.empty() && p.stateChanges.empty() && !key) continue;
    p.TakeSyncState(emits, changes, key ? &keyframe : nullptr);
    WriteStateHead(states, p, key ? 2 : 0);
    states.WriteU32(uint32_t(emits.size()));
    for (const ParticleEmitRequest& q : emits) q.Save(states);
    states.WriteU32(uint32_t(changes.size()));
    for (const ParticleStateRecord& r : changes) r.Save(states);
    if (key) {
      states.WriteU32(uint32_t(keyframe.size()));
      for (const ParticleStateRecord& r : keyframe) r.Save(states);
    }
    ++stateCount;
  }

  // Any state taken above has raised stateCount, so this return drops none.
  if (entryCount == 0 && removed.empty() && listCount == 0 && stateCount == 0) return false;

  out.WriteU8(0);
  out.WriteU32(entryCount);
  // The lists are built apart because each count must precede its elements.
  out.data += entries.data;
  out.WriteU32(uint32_t(removed.size()));
  for (const Guid& id : removed) id.Save(out);
  out.WriteU32(listCount);
  out.data += commands.data;
  out.WriteU32(stateCount);
  out.data += states.data;

  for (const auto& c : scene.GetParticlesSet()) static_cast<Particles&>(*c).syncEmits.clear();
  // Rebuilt from this pass, so removed ids drop out. The settings can be moved now that WriteEntry
  // is done with them.
  mPrevious.clear();
  for (Collected& s : now) {
    Shadow& shadow = mPrevious[s.id];
    shadow.settings = std::move(s.settings);
    shadow.objectId = s.objectId;
    std::memcpy(shadow.transform, s.transform, sizeof s.transform);
    shadow.active = s.active;
  }
  return true;
}

size_t ParticleSyncWriter::BuildFull(Scene& scene, XFile& out, size_t start, bool continuation, uint64_t maxBytes)
{
  if (continuation) {
    out.WriteU8(0);
    out.WriteU32(0);
  } else {
    const std::vector<Collected> now = Collect(scene);
    out.WriteU8(1);
    out.WriteU32(uint32_t(now.size()));
    for (const Collected& s : now) WriteEntry(out, s, true);
  }
  out.WriteU32(0);
  out.WriteU32(0);

  std::vector<Particles*> authority;
  for (const auto& c : scene.GetParticlesSet()) {
    auto* p = static_cast<Particles*>(c.get());
    if (p->role == ParticleSimulationRole::Authority) authority.push_back(p);
  }
  // The number of snapshots that fit is known after the loop, so its place is kept here and
  // patched.
  const uint64_t countAt = out.data.size();
  out.WriteU32(0);
  uint32_t written = 0;
  for (size_t k = 0; k < authority.size(); ++k) {
    // With 5 systems and start 3 the order is 3, 4, 0, 1, 2. With none the body does not run, so
    // the remainder has no zero divisor.
    const Particles& p = *authority[(start + k) % authority.size()];
    XFile snapshot;
    p.WriteSyncParticles(snapshot);
    // The first snapshot goes in whatever its size. The 64 bytes leave room for the state head,
    // the blob's length and the two counts.
    if (written > 0 && out.data.size() + snapshot.data.size() + 64 > maxBytes) break;
    WriteStateHead(out, p, 1);
    out.WriteBytes(snapshot.data);
    // Empty emit and change lists: the client reads both counts whatever the flags say.
    out.WriteU32(0);
    out.WriteU32(0);
    ++written;
  }
  out.PatchU32(countAt, written);
  return authority.size() - written;
}

} // namespace ke::scene
