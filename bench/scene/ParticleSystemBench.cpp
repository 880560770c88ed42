// One frame of a bare particle system (no emitters, updaters or collisions) at the full
// 262,144 particles against memcpy of the bytes that frame reads and writes: aging,
// motion, turning and the bounds (the bandwidth bound). Before timing, the step's result
// is checked against a plain loop doing the same arithmetic.
#include "PairTiming.h"

#include "Scene/Particles/Particles.h"

#include <cstring>
#include <vector>

namespace {

using namespace ke::scene;

constexpr uint32_t kCount = Particles::kMaxParticles;
constexpr float kDt = 1.0f / 60;
// Read plus written per particle: aging (age twice, lifetime, speedScale), motion
// (sweepSkips, state twice, speedScale, velocity, position twice), turning (rotation
// twice, spin) and the bounds (state, position, size).
constexpr size_t kBytesPerParticle = 16 + 43 + 12 + 17;

void Fill(Particles& p)
{
  p.maxParticles = kCount;
  p.pool.Resize(kCount);
  uint32_t first = 0;
  p.pool.Allocate(kCount, first);
  uint64_t s = 7;
  auto unit = [&] { return float((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 40) / 16777216.0f; };
  for (uint32_t i = 0; i < kCount; ++i) {
    p.pool.id[i] = i;
    p.pool.position[i] = {unit() * 20 - 10, unit() * 20, unit() * 20 - 10};
    p.pool.velocity[i] = {unit() - 0.5f, unit() * 3, unit() - 0.5f};
    p.pool.size[i] = 0.1f + unit();
    p.pool.lifetime[i] = 1e9f; // none dies while the benchmark runs
    p.pool.spin[i] = unit();
  }
}

bool StepMatchesPlainLoop()
{
  Particles ours, ref;
  Fill(ours);
  Fill(ref);
  ours.Simulate(kDt, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
  auto& r = ref.pool;
  for (uint32_t i = 0; i < kCount; ++i) {
    r.age[i] += kDt;
    r.position[i] += r.velocity[i] * (kDt * r.speedScale[i]);
    r.rotation[i] += r.spin[i] * kDt;
  }
  const auto& o = ours.pool;
  return o.count == r.count && std::memcmp(o.age.data(), r.age.data(), kCount * sizeof(float)) == 0 &&
         std::memcmp(o.position.data(), r.position.data(), kCount * sizeof(r.position[0])) == 0 &&
         std::memcmp(o.rotation.data(), r.rotation.data(), kCount * sizeof(float)) == 0;
}

void BM_SimulateBareSystem(benchmark::State& state)
{
  if (!StepMatchesPlainLoop()) {
    state.SkipWithError("the step differs from the plain loop");
    return;
  }
  Particles p;
  Fill(p);
  const size_t bytes = kBytesPerParticle * kCount / 2;
  std::vector<char> src(bytes, 1), dst(bytes);
  const auto t = scenebench::TimeInterleaved(
      state,
      [&] {
        p.Simulate(kDt, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
      });
  scenebench::ReportPair(state, t, "us", 1000);
}
BENCHMARK(BM_SimulateBareSystem)->Unit(benchmark::kMicrosecond);

} // namespace
