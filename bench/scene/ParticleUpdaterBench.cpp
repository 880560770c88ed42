// Each particle updater's Apply over a full pool of 262,144 particles against memcpy of the
// bytes that kind reads and writes (the bandwidth bound), and the Brightest light selection
// against std::partial_sort of the same keys. Before timing, every updater's result is
// checked against a plain reference loop and the selection against the sort.
#include "PairTiming.h"

#include "Scene/Particles/ParticlePool.h"
#include "Scene/Particles/ParticleUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace ke::scene;

// Drives the updater timings from one table: the benchmark argument picks a row of Kinds(), whose
// name creates the updater and whose reference loop gives the expected result. MakePool() yields
// the same particles on each call, so the updater and the loop start from equal pools and
// SamePool() can compare them bit for bit. Only after a match does the timing start, against a
// memcpy sized from the row. The light selection follows the same order of check first, then
// timing, but with a sort as its peer.
constexpr uint32_t kCount = 262144;

// The generator starts from a fixed seed, so two calls give identical pools; the checks depend on
// that. The shift by 40 keeps the top 24 bits of the state, and dividing by 2^24 gives a float
// from 0 up to but not including 1.
ParticlePool MakePool()
{
  ParticlePool p;
  p.Resize(kCount);
  uint32_t first = 0;
  p.Allocate(kCount, first);
  uint64_t s = 11;
  auto unit = [&] { return float((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 40) / 16777216.0f; };
  for (uint32_t i = 0; i < kCount; ++i) {
    p.id[i] = i;
    p.position[i] = {unit() * 20 - 10, unit() * 20, unit() * 20 - 10};
    p.velocity[i] = {unit() - 0.5f, unit() * 3, unit() - 0.5f};
    p.startColor[i] = p.color[i] = {unit(), unit(), unit(), 1};
    p.startSize[i] = p.size[i] = 0.1f + unit();
    p.lifetime[i] = 1 + unit();
    // Needs the lifetime set on the line above. Scaling by it keeps the age below the lifetime, so
    // the curves are read over the whole of life and not past its end.
    p.age[i] = unit() * p.lifetime[i];
    p.startSpin[i] = p.spin[i] = unit();
  }
  return p;
}

struct Kind
{
  const char* name;
  // A copy of n bytes reads n and writes n, so the benchmark halves this sum for memcpy.
  // SizeOverLife has age, lifetime and startSize read and size written, 4 bytes each: 16 per
  // particle, hence a copy of 2,097,152 bytes.
  size_t bytesPerParticle; // read + written
  // The plain loop the kind must agree with.
  std::function<void(ParticlePool&, const ParticleUpdateContext&)> reference;
  // The step sets speedScale back to 1 before the updaters run; without that, repeated
  // passes would sink it into subnormals and time those instead.
  bool stepResetsSpeedScale = false;
};

// A lifetime of zero or less counts as the end of life, which also avoids dividing by zero.
float LifeT(const ParticlePool& p, uint32_t i) { return p.lifetime[i] > 0 ? p.age[i] / p.lifetime[i] : 1.0f; }

// Rows are addressed by position, so their order and number must fit the range registered for
// BM_UpdaterApply. The updaters run as CreateByName returns them, so the constants in these loops
// have to equal their defaults. The curves are static, which lets the lambdas use them without a
// capture.
const std::vector<Kind>& Kinds()
{
  static const ke::Interp falling = ParticleUpdater::FallingCurve();
  static const ke::Interp rising = ParticleUpdater::RisingCurve();
  static const std::vector<Kind> kinds = {
      {"SizeOverLife", 4 * 4,
       [](ParticlePool& p, const ParticleUpdateContext&) {
         for (uint32_t i = 0; i < p.count; ++i) p.size[i] = p.startSize[i] * falling.GetValue(LifeT(p, i));
       }},
      {"ColorOverLife", 8 + 16 + 2 * 16,
       [](ParticlePool& p, const ParticleUpdateContext&) {
         for (uint32_t i = 0; i < p.count; ++i) {
           const float c = rising.GetValue(LifeT(p, i));
           // Moves each channel from its start value towards 1 by the curve: a start of 0.2 with c
           // = 0.5 gives 0.6. Alpha stays as it was.
           p.color[i].x = p.startColor[i].x + (1 - p.startColor[i].x) * c;
           p.color[i].y = p.startColor[i].y + (1 - p.startColor[i].y) * c;
           p.color[i].z = p.startColor[i].z + (1 - p.startColor[i].z) * c;
         }
       }},
      {"AlphaOverLife", 8 + 16 + 2 * 16,
       [](ParticlePool& p, const ParticleUpdateContext&) {
         for (uint32_t i = 0; i < p.count; ++i) p.color[i].w = p.startColor[i].w * falling.GetValue(LifeT(p, i));
       }},
      {"Acceleration", 2 * 12,
       [](ParticlePool& p, const ParticleUpdateContext& c) {
         // The step is worked out once before the loop. The results are compared by bits, so even
         // a regrouping of the float arithmetic here could make the check fail.
         const float ay = -9.81f * c.dt, ax = 0 * c.dt, az = 0 * c.dt;
         for (uint32_t i = 0; i < p.count; ++i) {
           p.velocity[i].x += ax;
           p.velocity[i].y += ay;
           p.velocity[i].z += az;
         }
       }},
      {"Drag", 2 * 12,
       [](ParticlePool& p, const ParticleUpdateContext& c) {
         const float f = std::exp(-1.0f * c.dt);
         for (uint32_t i = 0; i < p.count; ++i) {
           p.velocity[i].x *= f;
           p.velocity[i].y *= f;
           p.velocity[i].z *= f;
         }
       }},
      {"SpeedOverLife", 8 + 2 * 4,
       [](ParticlePool& p, const ParticleUpdateContext&) {
         for (uint32_t i = 0; i < p.count; ++i) p.speedScale[i] *= falling.GetValue(LifeT(p, i));
       },
       true},
      {"SpinOverLife", 8 + 4 + 4,
       [](ParticlePool& p, const ParticleUpdateContext&) {
         for (uint32_t i = 0; i < p.count; ++i) p.spin[i] = p.startSpin[i] * falling.GetValue(LifeT(p, i));
       }},
      {"Turbulence", 12 + 2 * 12,
       [](ParticlePool& p, const ParticleUpdateContext& c) {
         const float a = 3 * c.dt, T = float(c.time), fr = 0.5f;
         // The noise field drifts with time along y only: at time 3.25, sy is 0.5 * (3.25 * 0.5) =
         // 0.8125.
         const float sx = fr * (T * 0), sy = fr * (T * 0.5f), sz = fr * (T * 0);
         for (uint32_t i = 0; i < p.count; ++i) {
           const float qx = fr * p.position[i].x - sx, qy = fr * p.position[i].y - sy, qz = fr * p.position[i].z - sz;
           p.velocity[i].x += ParticleUpdaterTurbulence::Noise(qx, qy, qz) * a;
           // The fixed offsets sample the noise elsewhere for y and z, so the three axes don't all
           // get the same push.
           p.velocity[i].y += ParticleUpdaterTurbulence::Noise(qx + 31.416f, qy + 47.853f, qz + 12.679f) * a;
           p.velocity[i].z += ParticleUpdaterTurbulence::Noise(qx - 23.137f, qy + 11.791f, qz + 57.287f) * a;
         }
       }},
      {"Attractor", 12 + 2 * 12,
       [](ParticlePool& p, const ParticleUpdateContext& c) {
         const TVector3<float> centre{c.emitterPosition.x + 0, c.emitterPosition.y + 2, c.emitterPosition.z + 0};
         for (uint32_t i = 0; i < p.count; ++i) {
           const TVector3<float> d{centre.x - p.position[i].x, centre.y - p.position[i].y, centre.z - p.position[i].z};
           const float r = d.Length();
           // A particle at the centre has no direction to it; skipping it avoids dividing by a
           // length near zero.
           if (r < 0.0001f) continue;
           const TVector3<float> u{d.x / r, d.y / r, d.z / r};
           const float k = 1 * c.dt;
           // The pull does not depend on distance: d is reduced to unit length, so each pass adds
           // 5 * dt, about 0.083 at 1/60 s, towards the centre.
           p.velocity[i].x += (5 * u.x) * k;
           p.velocity[i].y += (5 * u.y) * k;
           p.velocity[i].z += (5 * u.z) * k;
         }
       }},
  };
  return kinds;
}

bool SamePool(const ParticlePool& a, const ParticlePool& b)
{
  // Compares raw bytes with no tolerance, so 0 and -0 count as different. The length comes from x
  // alone, so both pools must have the same size.
  auto same = [](const auto& x, const auto& y) { return std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0; };
  return same(a.velocity, b.velocity) && same(a.color, b.color) && same(a.size, b.size) &&
         same(a.speedScale, b.speedScale) && same(a.spin, b.spin);
}

ParticleUpdateContext Context()
{
  ParticleUpdateContext c;
  c.dt = 1.0f / 60;
  c.time = 3.25;
  c.emitterPosition = {0, 1, 0};
  return c;
}

void BM_UpdaterApply(benchmark::State& state)
{
  const Kind& kind = Kinds()[size_t(state.range(0))];
  state.SetLabel(kind.name);
  auto updater = ParticleUpdater::CreateByName(kind.name);
  const ParticleUpdateContext ctx = Context();
  ParticlePool ours = MakePool(), ref = MakePool();
  updater->Apply(ours, ctx);
  kind.reference(ref, ctx);
  if (!SamePool(ours, ref)) {
    state.SkipWithError("the updater differs from the reference loop");
    return;
  }
  const size_t bytes = kind.bytesPerParticle * kCount / 2;
  std::vector<char> src(bytes, 1), dst(bytes);
  // The peer's own array for the speedScale reset, so that both sides pay for the same fill and it
  // doesn't skew the ratio.
  std::vector<float> peerScale(kCount);
  const bool reset = kind.stepResetsSpeedScale;
  const auto t = scenebench::TimeInterleaved(
      state,
      [&] {
        if (reset) std::fill_n(ours.speedScale.data(), kCount, 1.0f);
        updater->Apply(ours, ctx);
        benchmark::ClobberMemory();
      },
      [&] {
        if (reset) std::fill_n(peerScale.data(), kCount, 1.0f);
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
      });
  scenebench::ReportPair(state, t, "us", 1000);
}
// Both ends are included, giving nine runs, one for each row of Kinds(). The index is not checked
// there, so the range must change with the table.
BENCHMARK(BM_UpdaterApply)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

// The Brightest selection keeps 64 of all particles; the peer sorts the same keys.
void BM_LightsBrightest(benchmark::State& state)
{
  ParticlePool pool = MakePool();
  // Puts each particle at half its life, so differences in brightness don't come from age.
  for (uint32_t i = 0; i < kCount; ++i) pool.age[i] = 0.5f * pool.lifetime[i];
  ParticleUpdaterLights lights;
  lights.selection = ParticleUpdaterLights::Selection::Brightest;
  lights.maxLights = 64;
  std::vector<ParticleLight> out;
  auto pos = [&](uint32_t i) { return pool.position[i]; };
  std::vector<std::pair<float, uint32_t>> keys;
  auto peer = [&] {
    // Clearing keeps the capacity, so the reserve allocates on the first call only, which is the
    // check before the timing.
    keys.clear();
    keys.reserve(kCount);
    ParticleLight l;
    for (uint32_t i = 0; i < kCount; ++i)
      if (lights.EvaluateLight(pool, i, l))
        keys.emplace_back(0.2126f * l.color[0] + 0.7152f * l.color[1] + 0.0722f * l.color[2], i);
    // Orders just the 64 largest keys, brightest first, and needs at least 64 of them to be
    // present.
    std::partial_sort(keys.begin(), keys.begin() + 64, keys.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
  };
  out.clear();
  lights.CollectLights(pool, pos, out, 64);
  peer();
  for (size_t j = 0; j < 64; ++j)
    if (out.size() != 64 || out[j].position.x != pool.position[keys[j].second].x) {
      // Reached when the count is not 64, tested first so that out[j] stays in range, or when any
      // rank holds another particle's x position. The order within the 64 therefore matters too.
      state.SkipWithError("the selection differs from the sort");
      return;
    }
  const auto t = scenebench::TimeInterleaved(
      state,
      [&] {
        out.clear();
        lights.CollectLights(pool, pos, out, 64);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        peer();
        benchmark::DoNotOptimize(keys.data());
      });
  scenebench::ReportPair(state, t, "us", 1000);
}
BENCHMARK(BM_LightsBrightest)->Unit(benchmark::kMicrosecond);

} // namespace
