// The particle quads' batching: 100,000 billboard particles over 8 textures (two blend
// modes, a softness per texture) added one by one, each finding its batch by a linear scan
// of the frame's batches, against a plain std::stable_sort of the same records by (texture,
// blend mode, softness). Both build the same 64-byte instance per particle; the grouped
// instances are checked to be identical first.
#include "Studio/Render/BillboardObjects.h"

#include "Render/PreRender/Resources/Textures/Texture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

using ke::studio::ParticleBatch;
using ke::studio::ParticleBillboardObject;
using ke::studio::ParticleInstance;

// Feeds the same random particles to the batching object and to a stable sort, then compares the
// results group by group. Blend mode and softness are both functions of the texture index, so
// there is one batch key per texture. The inputs live in one shared static that also owns the
// textures; the sorted records only point at them. The check runs before the object's timing
// starts.
constexpr size_t kTextures = 8;

struct Particle {
  uint32_t texture;
  float position[3];
  float size;
  float angle;
};

struct Inputs {
  std::array<std::shared_ptr<ke::render::Texture>, kTextures> textures;
  std::vector<Particle> particles;
  uint8_t Blend(uint32_t t) const { return t < kTextures / 2 ? 0 : 1; }
  float Softness(uint32_t t) const { return 0.25f * float(t % 3); }
};

// Returns the one static set and rebuilds its particles only when n changes. A call with another n
// also changes what earlier references see.
const Inputs& MakeInputs(size_t n)
{
  static Inputs in;
  if (in.particles.size() == n) return in;
  // Textures are created once and kept, so their addresses, which are part of the sort key, stay
  // the same across calls.
  for (auto& t : in.textures)
    if (!t) t = std::make_shared<ke::render::Texture>();
  std::mt19937 random(5489);
  std::uniform_real_distribution<float> at(-50.0f, 50.0f), turn(0.0f, 6.2831853f);
  in.particles.resize(n);
  for (Particle& p : in.particles)
    p = Particle{uint32_t(random() % kTextures), {at(random), at(random), at(random)}, 0.5f, turn(random)};
  return in;
}

constexpr float kColour[4] = {1, 0.5f, 0.25f, 1}, kRect[4] = {0, 0, 1, 1};

void AddAll(ParticleBillboardObject& object, const Inputs& in)
{
  for (const Particle& p : in.particles)
    object.AddBillboardParticle(in.textures[p.texture], in.Blend(p.texture), p.position, p.size, kColour, p.angle,
                                kRect, in.Softness(p.texture));
}

// The peer's record: the batch key and the instance as the object builds it.
struct Keyed {
  // Not owned; the shared pointers in Inputs keep the texture alive.
  const ke::render::Texture* texture;
  uint8_t blend;
  float softness;
  ParticleInstance instance;
};

void PlainStableSort(const Inputs& in, std::vector<Keyed>& out)
{
  out.clear();
  for (const Particle& p : in.particles) {
    const uint32_t t = p.texture;
    // The first float of the second row is the half diagonal: a size of 0.5 gives 0.5 * 0.5 *
    // 1.4142 = about 0.354. Field order and zero padding matter, because the check compares whole
    // instances as bytes.
    out.push_back({in.textures[t].get(), in.Blend(t), in.Softness(t),
                   {{p.position[0], p.position[1], p.position[2], 0.0f},
                    {p.size * 0.5f * std::sqrt(2.0f), std::sin(p.angle), std::cos(p.angle), 0.0f},
                    {kColour[0], kColour[1], kColour[2], kColour[3]},
                    {kRect[0], kRect[1], kRect[2], kRect[3]}}});
  }
  // Stability keeps particles of one key in the order they were added, which is the order the
  // check expects inside a batch.
  std::stable_sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.texture, a.blend, a.softness) < std::tie(b.texture, b.blend, b.softness);
  });
}

void CheckSame(size_t n)
{
  const Inputs& in = MakeInputs(n);
  ParticleBillboardObject object;
  AddAll(object, in);
  std::vector<Keyed> sorted;
  PlainStableSort(in, sorted);
  size_t checked = 0;
  for (uint32_t b = 0; b < object.GetActiveBatchCount(); ++b) {
    const ParticleBatch& batch = object.GetBatches()[b];
    // The sort orders groups by texture address, not by first appearance, so each batch's group is
    // looked up by its full key.
    const auto first = std::find_if(sorted.begin(), sorted.end(), [&](const Keyed& k) {
      return k.texture == batch.texture.get() && k.blend == batch.blendMode && k.softness == batch.softness;
    });
    for (size_t i = 0; i < batch.instances.size(); ++i) {
      const auto k = first + ptrdiff_t(i);
      // The end test comes first so that a missing or too short group is reported and never read.
      // The texture test catches a batch that runs on into the next group.
      if (k >= sorted.end() || k->texture != batch.texture.get() ||
          std::memcmp(&k->instance, &batch.instances[i], sizeof(ParticleInstance)) != 0) {
        std::fprintf(stderr, "particle batch %u differs from the sorted records at %zu\n", b, i);
        std::abort();
      }
    }
    checked += batch.instances.size();
  }
  // Matching batches alone would not reveal dropped particles, hence the total. The batch count
  // also requires that n is large enough for all eight textures to be drawn at least once.
  if (checked != n || object.GetActiveBatchCount() != kTextures) {
    std::fprintf(stderr, "particle batches hold %zu of %zu particles\n", checked, n);
    std::abort();
  }
}

void BM_ParticleBatching(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  CheckSame(n);
  const Inputs& in = MakeInputs(n);
  ParticleBillboardObject object;
  for (auto _ : state) {
    AddAll(object, in);
    benchmark::DoNotOptimize(object.GetBatches().data());
    state.PauseTiming();
    // Needed in each round, or the next one would add to batches that are already full; the pause
    // keeps it out of the timing.
    object.Render(); // resets the frame's batches, keeping their capacity
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_ParticleBatching)->Arg(100000);

void BM_PlainStableSortByBatchKey(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  const Inputs& in = MakeInputs(n);
  std::vector<Keyed> out;
  out.reserve(n); // the object keeps its capacity too
  for (auto _ : state) {
    // Building the keyed records is timed along with the sort, just as the object's side builds
    // its instances while adding.
    PlainStableSort(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_PlainStableSortByBatchKey)->Arg(100000);

} // namespace
