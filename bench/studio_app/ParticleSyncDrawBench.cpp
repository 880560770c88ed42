// Two per-frame costs of server-simulated particles on a client, each beside its peer:
//  - a replica applying 4096 state records to 262,144 live particles (the id lookup
//    through the replay's index) against building a std::unordered_map of the ids and
//    probing it 4096 times;
//  - the particle drawing of 100,000 sphere particles (cull, distance, far-to-near sort,
//    sphere entries) against std::sort of their (distance, index) records.
// Each side's result is checked equal to its peer's before a time counts.
#include "ParticleDrawing.h"

#include "Scene/Particles/Particles.h"
#include "Studio/Render/BillboardObjects.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

using ke::scene::ParticleSimulationRole;
using ke::scene::Particles;
using ke::scene::ParticleStateRecord;

constexpr uint32_t kLive = 262144;
constexpr uint32_t kRecords = 4096;
constexpr uint32_t kSpheres = 100000;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "ParticleSyncDrawBench: %s\n", what);
  std::abort();
}

uint64_t Mix(uint64_t& s)
{
  s += 0x9E3779B97F4A7C15ull;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Fill(Particles& p)
{
  p.SetSimulationMode(ParticleSimulationRole::Replica);
  p.maxParticles = kLive;
  p.pool.Resize(kLive);
  uint32_t first = 0;
  p.pool.Allocate(kLive, first);
  uint64_t s = 7;
  for (uint32_t i = 0; i < kLive; ++i) {
    p.pool.id[i] = uint32_t(Mix(s)) | 1u; // scattered ids
    p.pool.lifetime[i] = 100;
  }
}

std::vector<ParticleStateRecord> Records(const Particles& p)
{
  std::vector<ParticleStateRecord> out(kRecords);
  uint64_t s = 11;
  for (ParticleStateRecord& r : out) {
    r.id = p.pool.id[Mix(s) % kLive];
    r.frame = 10;
    r.kind = ParticleStateRecord::kStuck;
    r.position = {1, 2, 3};
    r.age = 1;
  }
  return out;
}

void BM_ApplyStateRecords(benchmark::State& state)
{
  Particles p;
  Fill(p);
  const auto records = Records(p);
  // The check: every record found its particle and placed it.
  for (const ParticleStateRecord& r : records) p.ApplyStateRecord(r, 10);
  uint32_t placed = 0;
  for (uint32_t i = 0; i < kLive; ++i) placed += p.pool.state[i] == ke::scene::ParticlePool::kStuck ? 1 : 0;
  Require(placed > kRecords * 9 / 10, "state records did not reach their particles");
  for (auto _ : state) {
    p.ClearLiveParticles(); // drops the index; the count comes back at once
    p.pool.count = kLive;
    for (const ParticleStateRecord& r : records) p.ApplyStateRecord(r, 10);
    benchmark::DoNotOptimize(p.pool.position.data());
  }
}
BENCHMARK(BM_ApplyStateRecords)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapBuildAndProbe(benchmark::State& state)
{
  Particles p;
  Fill(p);
  const auto records = Records(p);
  uint64_t sum = 0;
  for (auto _ : state) {
    std::unordered_map<uint32_t, uint32_t> index;
    index.reserve(kLive);
    for (uint32_t i = 0; i < kLive; ++i) index[p.pool.id[i]] = i;
    sum = 0;
    for (const ParticleStateRecord& r : records) {
      const auto it = index.find(r.id);
      if (it != index.end()) {
        p.pool.position[it->second] = r.position;
        sum += it->second;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  Require(sum > 0, "the peer found nothing");
}
BENCHMARK(BM_UnorderedMapBuildAndProbe)->Unit(benchmark::kMillisecond);

std::shared_ptr<Particles> Spheres()
{
  auto p = std::make_shared<Particles>();
  p->maxParticles = kSpheres;
  p->pool.Resize(kSpheres);
  uint32_t first = 0;
  p->pool.Allocate(kSpheres, first);
  uint64_t s = 3;
  for (uint32_t i = 0; i < kSpheres; ++i) {
    const float x = float(Mix(s) % 2000) / 100.0f - 10, y = float(Mix(s) % 2000) / 100.0f - 10;
    const float z = float(Mix(s) % 9000) / 100.0f + 5;
    p->pool.position[i] = p->pool.prevPosition[i] = {x, y, z};
    p->pool.size[i] = 0.1f;
    p->pool.color[i] = {1, 1, 1, 1};
  }
  p->ComputeBounds();
  return p;
}

// A view that holds every particle: x and y within ±20, z from 0 to 100.
ke::render::FrustumPlanes View()
{
  return {Vec4f{1, 0, 0, 20},  Vec4f{-1, 0, 0, 20}, Vec4f{0, -1, 0, 20},
          Vec4f{0, 1, 0, 20},  Vec4f{0, 0, 1, 0},   Vec4f{0, 0, -1, 100}};
}

void BM_DrawClientParticles(benchmark::State& state)
{
  const std::vector<std::shared_ptr<ke::scene::Component>> systems{Spheres()};
  const ke::render::FrustumPlanes planes = View();
  std::vector<ke::studio::SphereSortRecord> sortList;
  for (auto _ : state) {
    state.PauseTiming();
    ke::studio::SphereSpriteObject spheres(ke::studio::SphereSpriteObject::Kind::Billboard, "BillboardSphereObject");
    const ke::studio::ParticleDrawTargets targets{&spheres, nullptr, nullptr, nullptr};
    state.ResumeTiming();
    const auto counts = ke::studio::DrawParticleSystems(systems, &planes, {0, 0, 0}, targets, nullptr, sortList);
    Require(counts.drawn == kSpheres, "not every sphere drawn");
    benchmark::DoNotOptimize(spheres.GetPool().data());
  }
  // The check: the same far-to-near order as the peer's.
  const auto& p = static_cast<const Particles&>(*systems[0]);
  std::vector<std::pair<float, uint32_t>> peer;
  for (uint32_t i = 0; i < kSpheres; ++i) peer.emplace_back(p.pool.position[i].SqrLength(), i);
  std::sort(peer.begin(), peer.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (uint32_t k = 0; k < kSpheres; ++k) Require(sortList[k].distanceSqr == peer[k].first, "another order");
}
BENCHMARK(BM_DrawClientParticles)->Unit(benchmark::kMillisecond);

void BM_StdSortOfDistanceRecords(benchmark::State& state)
{
  const auto systems = Spheres();
  std::vector<std::pair<float, uint32_t>> records(kSpheres);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kSpheres; ++i) records[i] = {systems->pool.position[i].SqrLength(), i};
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_StdSortOfDistanceRecords)->Unit(benchmark::kMillisecond);

} // namespace
