// Segment closest points and the capsule-versus-quad tests, the inner loops
// of the renderer's capsule queries against R-atom faces and of physics'
// segment distances. Inputs are fixed pseudo-random sets cycled through, so a
// run measures the mix of early-outs and full tests those sets give.
#include "LegacyGraphics/KmGeometry.h"

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

namespace {

// Cases are picked by i++ % kCount, and with a power of two that remainder is a cheap mask in the
// timed loops.
constexpr size_t kCount = 1024;

// Each component is drawn on its own, so the points fill a cube of half-width range, not a ball.
// The braces fix the order of the draws as x, y, z, which keeps the sets repeatable.
TVector3<float> RandomVec(std::mt19937& rng, float range)
{
  std::uniform_real_distribution<float> u(-range, range);
  return {u(rng), u(rng), u(rng)};
}

TVector3<float> Unit(TVector3<float> v) { return KmVec3Normalize(v); }

// Two segments, each a start point, a unit direction and a length: the first ends at a + u * lu,
// the second at b + w * lw.
struct SegmentPair
{
  TVector3<float> a, u, b, w;
  float lu, lw;
};

std::vector<SegmentPair> Segments()
{
  std::mt19937 rng(1);
  std::vector<SegmentPair> out;
  // Lengths cycle through 1 to 5 and 2 to 4, so a pair of lengths comes back every 15 cases; i = 7
  // gives 3 and 3.
  for (size_t i = 0; i < kCount; ++i)
    out.push_back({RandomVec(rng, 4), Unit(RandomVec(rng, 1)), RandomVec(rng, 4), Unit(RandomVec(rng, 1)),
                   1 + float(i % 5), 2 + float(i % 3)});
  return out;
}

struct CapsuleCase
{
  Capsulef capsule;
  KmQuad quad;
};

// Unit voxel faces near capsules of radius 0.3 to 1: roughly half overlap.
std::vector<CapsuleCase> CapsuleCases()
{
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<CapsuleCase> out;
  for (size_t i = 0; i < kCount; ++i) {
    const double x = double(i % 7), y = double(i % 5), z = double(i % 3);
    // The corners go along x first and then repeat at y + 1, all at one z. For i = 8 they are
    // (1,3,2), (2,3,2), (1,4,2) and (2,4,2).
    const KmQuad quad = {{{x, y, z}, {x + 1, y, z}, {x, y + 1, z}, {x + 1, y + 1, z}}};
    const TVector3<float> origin = TVector3<float>(float(x), float(y), float(z)) + RandomVec(rng, 2);
    out.push_back({{origin, Unit(RandomVec(rng, 1)), 2 * unit(rng), 0.3f + 0.7f * unit(rng)}, quad});
  }
  return out;
}

void BM_KmSegmentClosestPoints(benchmark::State& state)
{
  const auto cases = Segments();
  size_t i = 0;
  for (auto _ : state) {
    const SegmentPair& c = cases[i++ % kCount];
    TVector3<float> pa, pb;
    benchmark::DoNotOptimize(KmSegmentClosestPoints(c.a, c.u, c.lu, c.b, c.w, c.lw, pa, pb));
    benchmark::DoNotOptimize(pa);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KmSegmentClosestPoints);

void BM_KmSegmentClosestPointsD(benchmark::State& state)
{
  std::vector<std::array<TVector3<double>, 4>> ends;
  for (const SegmentPair& c : Segments()) {
    // The double version takes end points instead of direction and length. They are worked out in
    // float and then widened, ahead of the timed loop, so the conversion costs the measurement
    // nothing.
    const TVector3<float> a1 = c.a + c.u * c.lu, b1 = c.b + c.w * c.lw;
    ends.push_back({TVector3<double>(c.a), TVector3<double>(a1), TVector3<double>(c.b), TVector3<double>(b1)});
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& e = ends[i++ % kCount];
    TVector3<double> pa, pb;
    KmSegmentClosestPointsD(pa, e[0], e[1], e[2], e[3], &pb);
    benchmark::DoNotOptimize(pa);
    benchmark::DoNotOptimize(pb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KmSegmentClosestPointsD);

// Argument: prefilter off (0) or on (1).
void BM_KmCapsuleQuadContact(benchmark::State& state)
{
  const auto cases = CapsuleCases();
  const bool prefilter = state.range(0) != 0;
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const CapsuleCase& c = cases[i++ % kCount];
    KmCapsuleContact contact;
    // Results are summed so that hit_share gives the part of calls that found a contact. Both
    // prefilter settings start from the same cases, which makes their shares comparable.
    hits += KmCapsuleQuadContact(c.capsule, c.quad, 0, prefilter, contact);
    benchmark::DoNotOptimize(contact);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_KmCapsuleQuadContact)->Arg(0)->Arg(1);

void BM_KmCapsuleQuadOverlap(benchmark::State& state)
{
  const auto cases = CapsuleCases();
  const bool prefilter = state.range(0) != 0;
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const CapsuleCase& c = cases[i++ % kCount];
    hits += KmCapsuleQuadOverlap(c.capsule, c.quad, 0, prefilter);
  }
  // The sum depends on every result, so keeping it once after the loop is enough to keep the
  // calls.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_KmCapsuleQuadOverlap)->Arg(0)->Arg(1);

} // namespace
