// Query targets for the voxel query tests: a recording fake of the renderer's four entry
// points, and the renderer's collision world (8 m of KEVV R-atoms, floor at y 3 m) bound
// to a renderer of its own.
#pragma once

#include "Scene/VoxelApi/VoxelQuery.h"
#include "Scene/Tests/VoxelTestSupport.h"

#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::scene::test {

// Lets tests see what a voxel query sends and choose what it gets back, or run it against a real
// renderer. Each entry point of RecordingTarget goes through Record, which appends a Call and
// hands out the preset answer and code; the entry point then adds its ray or capsule to that
// newest Call. ScopedTarget makes a target the global one that queries reach. MappingVoxels
// supplies the ids for client scenes, and KevvFixture loads a small world whose renderer can be
// queried directly.
struct RecordingTarget : VVQueryTarget
{
  struct Call
  {
    std::string entry;
    std::vector<uint32_t> ids; // the force list or the skip list
    KERendVolume::CDRay ray;
    KERendVolume::CDCapsule capsule;
    KERendVolume::CDParams params;
    // The result as the caller filled it in, before the answer replaced it.
    KERendVolume::CDResult given;
  };
  std::vector<Call> calls;
  // Queries find nothing until a test sets another code.
  int32_t code = KERendVolume::kCDNone;
  KERendVolume::CDResult answer;

  // A null id list is recorded as empty, but r and p are dereferenced and must be valid. The
  // answer is copied out whatever the code is.
  int32_t Record(const char* entry, const uint32_t* ids, uint64_t n, KERendVolume::CDResult* r,
                 const KERendVolume::CDParams* p)
  {
    Call c;
    c.entry = entry;
    if (ids) c.ids.assign(ids, ids + n);
    c.params = *p;
    c.given = *r;
    calls.push_back(c);
    *r = answer;
    return code;
  }
  int32_t CDRaycast(const uint32_t* ids, uint64_t n, KERendVolume::CDRay* ray, KERendVolume::CDResult* r,
                    const KERendVolume::CDParams* p) override
  {
    const int32_t out = Record("CDRaycast", ids, n, r, p);
    // Record has just pushed the entry, so back() is this call's.
    calls.back().ray = *ray;
    return out;
  }
  int32_t CDWithVVRay(KERendVolume::CDRay* ray, KERendVolume::CDResult* r, const KERendVolume::CDParams* p,
                      const uint32_t* skip, uint64_t n) override
  {
    // The skip list lands in the same ids field as a force list; the entry name tells which it
    // was.
    const int32_t out = Record("CDWithVVRay", skip, n, r, p);
    calls.back().ray = *ray;
    return out;
  }
  int32_t CDCapsuleOverlaps(const uint32_t* ids, uint64_t n, KERendVolume::CDCapsule* c, KERendVolume::CDResult* r,
                            const KERendVolume::CDParams* p) override
  {
    const int32_t out = Record("CDCapsuleOverlaps", ids, n, r, p);
    calls.back().capsule = *c;
    return out;
  }
  int32_t CDWithVVCapsule(KERendVolume::CDCapsule* c, KERendVolume::CDResult* r, const KERendVolume::CDParams* p,
                          const uint32_t* skip, uint64_t n) override
  {
    const int32_t out = Record("CDWithVVCapsule", skip, n, r, p);
    calls.back().capsule = *c;
    return out;
  }
};

// Installs a target for the scope of a test.
struct ScopedTarget
{
  explicit ScopedTarget(VVQueryTarget* t) { SetVVQueryTarget(t); }
  // Clears the target and does not restore an earlier one, so after a nested scope none is
  // installed.
  ~ScopedTarget() { SetVVQueryTarget(nullptr); }
};

// A client's voxel context that maps server entity ids through a table.
struct MappingVoxels : FakeVoxels
{
  std::map<uint32_t, int32_t> serverToClient;
  int32_t GetClientEntityIndex(uint32_t serverIndex) override
  {
    auto it = serverToClient.find(serverIndex);
    // With 4 mapped to 40, id 4 gives 40 and an unlisted 100 gives -1, meaning no client entity.
    return it == serverToClient.end() ? -1 : it->second;
  }
};

// The renderer's collision world as one entity (both visibility bits: class 8).
struct KevvFixture
{
  rendtest::TempDir dir;
  std::unique_ptr<KERendVolume::_StreamRec> stream;
  std::unique_ptr<KERendVolume::_KmRendVScene> vscene;
  std::unique_ptr<KERendVolume::KEVVRendererWithCD> renderer;
  KERendVolume::_Entity* entity = nullptr;
  int32_t entityId = -1;

  // Stops at the first step that fails and returns false; what was built so far is left to the
  // destructor. The header is read from the opened stream, and the renderer gets its scene before
  // the world is bound.
  bool Load()
  {
    stream = std::make_unique<KERendVolume::_StreamRec>();
    const std::string path = dir.File(
      "world.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), KERendVolume::TIMING_US, 1000));
    if (KERendVolume::OpenFile(*stream, path.c_str(), KERendVolume::STREAM_READ_FILE, 0, 0) != 0) return false;
    if (KERendVolume::_LoadFileHeader(*stream, 0, 0) != 0) return false;
    vscene = std::make_unique<KERendVolume::_KmRendVScene>();
    if (kevvtest::PrepareScene(*vscene, 256) != 0) return false;
    renderer = std::make_unique<KERendVolume::KEVVRendererWithCD>();
    renderer->SetRenderContext(vscene.get());
    entity = kevvtest::BindAndLoadCollisionWorld(*renderer, *stream, 1.0f);
    if (!entity) return false;
    // Binding returns a pointer, while objects name entities by id, so the id is searched among 0
    // to 63. If none matches, entityId stays -1 and Load fails.
    for (int32_t id = 0; id < 64; ++id)
      if (renderer->GetEntity(uint32_t(id)) == entity) entityId = id;
    return entityId >= 0;
  }
  ~KevvFixture()
  {
    // The renderer goes first because it was given the scene and the stream. The temporary
    // directory, a member, goes after this body, once the stream is gone.
    renderer.reset();
    vscene.reset();
    stream.reset();
  }
};

} // namespace ke::scene::test
