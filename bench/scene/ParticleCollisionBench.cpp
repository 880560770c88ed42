// One frame of the particle stage's collisions: a client scene's system like the sample's
// fountain (bouncing sparks of 0.4 to 0.6 m, here 100 of them, half coming down onto the
// floor of the KEVV collision world and half in flight above it) stepped by
// Scene::UpdateParticles through the scene's own voxel caster, against a plain loop that
// casts the same rays, and the two probe rays per hit that measure the normal, through a
// dense voxel grid of the same floor (1/32 m voxels, solid below y 3 m). Before timing,
// both sides must cast the same number of rays with the same number of hits; each
// repetition starts from the same particles.
#include "KevvCollisionWorld.h"
#include "PairTiming.h"

#include "Core/Log/KELog.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/ParticleStage.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace ke;
using namespace ke::scene;

constexpr float kDt = 1.0f / 60;
constexpr int kGrid = 256; // 8 m of 1/32 m voxels along each axis
constexpr float kVoxel = 8.0f / kGrid;
constexpr int kFloorVoxels = 96; // y 3 m

// The peer: a dense grid of bytes and the classic voxel walk along a ray.
struct DenseFloor
{
  std::vector<uint8_t> solid = std::vector<uint8_t>(size_t(kGrid) * kGrid * kGrid);
  DenseFloor()
  {
    for (int z = 0; z < kGrid; ++z)
      for (int y = 0; y < kFloorVoxels; ++y)
        for (int x = 0; x < kGrid; ++x) solid[(size_t(z) * kGrid + y) * kGrid + x] = 1;
  }
  bool Solid(int x, int y, int z) const
  {
    return x >= 0 && y >= 0 && z >= 0 && x < kGrid && y < kGrid && z < kGrid &&
           solid[(size_t(z) * kGrid + y) * kGrid + x] != 0;
  }
  // The first solid voxel along origin + t * ray, t in [0, 1].
  bool Cast(const TVector3<float>& origin, const TVector3<float>& ray, TVector3<float>& hit) const
  {
    const float o[3] = {origin.x / kVoxel, origin.y / kVoxel, origin.z / kVoxel};
    const float d[3] = {ray.x / kVoxel, ray.y / kVoxel, ray.z / kVoxel};
    int cell[3], step[3];
    float tMax[3], tDelta[3];
    for (int a = 0; a < 3; ++a) {
      cell[a] = int(std::floor(o[a]));
      step[a] = d[a] > 0 ? 1 : -1;
      tDelta[a] = d[a] != 0 ? std::fabs(1.0f / d[a]) : 1e30f;
      const float boundary = d[a] > 0 ? float(cell[a] + 1) - o[a] : o[a] - float(cell[a]);
      tMax[a] = d[a] != 0 ? boundary * tDelta[a] : 1e30f;
    }
    float t = 0;
    while (t <= 1) {
      if (Solid(cell[0], cell[1], cell[2])) {
        hit = origin + ray * t;
        return true;
      }
      const int a = tMax[0] < tMax[1] ? (tMax[0] < tMax[2] ? 0 : 2) : (tMax[1] < tMax[2] ? 1 : 2);
      t = tMax[a];
      tMax[a] += tDelta[a];
      cell[a] += step[a];
    }
    return false;
  }
};

TVector3<float> Cross(const TVector3<float>& a, const TVector3<float>& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

struct PeerCount
{
  uint32_t rays = 0, hits = 0;
};

// The rays the collision pass casts for the pool, with the caster's two probes per hit.
PeerCount PeerPass(const DenseFloor& floor, const ParticlePool& pool)
{
  PeerCount c;
  for (uint32_t i = 0; i < pool.count; ++i) {
    const TVector3<float> start = pool.position[i];
    const TVector3<float> segment = pool.velocity[i] * (kDt * pool.speedScale[i]);
    const float L = segment.Length();
    const float r = pool.size[i] * 0.5f;
    if (!(L > 0)) continue;
    const TVector3<float> ray = segment * ((r + L) / L);
    TVector3<float> at;
    ++c.rays;
    if (!floor.Cast(start, ray, at)) continue;
    ++c.hits;
    const TVector3<float> dir = ray * (1.0f / ray.Length());
    const TVector3<float> helper = std::fabs(dir.y) < 0.9f ? TVector3<float>{0, 1, 0} : TVector3<float>{1, 0, 0};
    TVector3<float> u = Cross(dir, helper);
    u = u * (1.0f / u.Length());
    const TVector3<float> v = Cross(dir, u);
    TVector3<float> a, b;
    c.rays += 2;
    benchmark::DoNotOptimize(floor.Cast(start + u * ParticleVoxelCaster::kProbeOffset, ray, a));
    benchmark::DoNotOptimize(floor.Cast(start + v * ParticleVoxelCaster::kProbeOffset, ray, b));
  }
  return c;
}

void BM_ParticleCollisionFrame(benchmark::State& state)
{
  scenebench::EnsureSceneTypes();
  scenebench::KevvCollisionWorld world;
  RendererQueryTarget target(&world.renderer);
  SetVVQueryTarget(&target);
  // Every ray cast: the frame's time budget would cut the pass short on a loaded machine.
  const float budget = KELog::GetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", 0);
  {
    Scene client("ClientScene", nullptr, nullptr, false, nullptr);
    auto o = client.CreateObject(nullptr, "fountain");
    o->GetTransform()->SetWorldPosition({4, 3.5f, 4});
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    client.AttachComponent(p.get());
    client.RegisterComponentUid(p);
    p->collisionMode = Particles::CollisionMode::Bounce;
    p->SetBounceLoss({0.4f, 0.6f});
    p->maxParticles = 128;
    p->pool.Resize(128);

    // Landing sparks where the floor under them and under both probes is whole (the world's
    // floor has holes), sparks in flight where nothing is within their reach.
    ParticleVoxelCaster probe(&client);
    uint64_t s = 7;
    auto unit = [&] { return float((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 40) / 16777216.0f; };
    uint32_t landing = 0, flying = 0;
    for (int k = 0; k < 4096 && landing + flying < 100; ++k) {
      const bool land = landing <= flying;
      const float size = 0.4f + 0.2f * unit();
      const TVector3<float> at{0.5f + 7 * unit(), land ? 3.0f + size * 0.4f : 3.6f + unit(), 0.5f + 7 * unit()};
      const TVector3<float> velocity{0, -3.0f - 2 * unit(), 0};
      const TVector3<float> segment = velocity * kDt;
      const float L = segment.Length();
      ParticleHit hit;
      const bool hits = probe.Cast(at, segment * ((size * 0.5f + L) / L), hit, true);
      if (hits != land || (land && hit.normal.y < 0.999f)) continue;
      uint32_t i = 0;
      p->pool.Allocate(1, i);
      p->pool.position[i] = p->pool.prevPosition[i] = at;
      p->pool.velocity[i] = velocity;
      p->pool.id[i] = i;
      p->pool.size[i] = p->pool.startSize[i] = size;
      p->pool.lifetime[i] = 1e9f;
      p->pool.speedScale[i] = 1;
      p->pool.color[i] = p->pool.startColor[i] = {1, 0, 1, 1};
      ++(land ? landing : flying);
    }
    const ParticlePool start = p->pool;

    const DenseFloor floor;
    const PeerCount peer = PeerPass(floor, start);
    const float rays0 = KELog::GetValue("VV-Raycasts-Total", 0);
    client.UpdateParticles(kDt);
    const float ours = KELog::GetValue("VV-Raycasts-Total", 0) - rays0;
    const float casts = KELog::GetValue("Particles/Client Collision Casts", 0);
    if (landing + flying != 100 || p->pool.count != 100 || casts != float(peer.rays - 2 * peer.hits) ||
        ours != float(peer.rays) || peer.hits != landing) {
      state.SkipWithError("the sides disagree");
    } else {
      using Clock = std::chrono::steady_clock;
      double oursNs = 0, peerNs = 0;
      for (auto _ : state) {
        p->pool = start;
        const auto t0 = Clock::now();
        client.UpdateParticles(kDt);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(PeerPass(floor, start));
        const auto t2 = Clock::now();
        oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
      }
      state.counters["ours_us"] = oursNs / 1000 / double(state.iterations());
      state.counters["peer_us"] = peerNs / 1000 / double(state.iterations());
      state.counters["ratio"] = oursNs / peerNs;
      state.counters["rays"] = double(peer.rays);
    }
    client.ForceDestroyAllObjects();
  }
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", budget);
  SetVVQueryTarget(nullptr);
}
BENCHMARK(BM_ParticleCollisionFrame)->Unit(benchmark::kMicrosecond);

} // namespace
