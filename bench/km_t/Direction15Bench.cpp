// PackDirection15 and UnpackDirection15 over all 65536 codes, against normalising the same
// vectors (the cheapest thing a caller would do with a direction anyway).
#include "Direction15.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Decodes the codes on the first call and keeps the result for the rest of the process. Callers
// fetch it before their timed loop, so the decoding is not part of their time.
const std::vector<ke::math::Direction3f>& Vectors()
{
  static const std::vector<ke::math::Direction3f> v = [] {
    std::vector<ke::math::Direction3f> out(65536);
    // The counter is wider than the code it is cast to: a uint16_t would wrap from 65535 to 0 and
    // the loop would not end.
    for (uint32_t n = 0; n < 65536; ++n) out[n] = ke::math::UnpackDirection15(static_cast<uint16_t>(n));
    return out;
  }();
  return v;
}

void BM_UnpackDirection15_All(benchmark::State& s)
{
  for (auto _ : s)
    for (uint32_t n = 0; n < 65536; ++n) benchmark::DoNotOptimize(ke::math::UnpackDirection15(static_cast<uint16_t>(n)));
  s.SetItemsProcessed(s.iterations() * 65536);
}
BENCHMARK(BM_UnpackDirection15_All);

void BM_PackDirection15_All(benchmark::State& s)
{
  const auto& v = Vectors();
  for (auto _ : s)
    for (const auto& d : v) benchmark::DoNotOptimize(ke::math::PackDirection15(d.x, d.y, d.z));
  s.SetItemsProcessed(s.iterations() * 65536);
}
BENCHMARK(BM_PackDirection15_All);

void BM_Normalise_All(benchmark::State& s)
{
  const auto& v = Vectors();
  for (auto _ : s)
    for (const auto& d : v) {
      const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      // A zero vector gets a factor of 0 and stays zero, where 1 / len would turn it into NaNs.
      const float inv = len > 0.0f ? 1.0f / len : 0.0f;
      ke::math::Direction3f out{d.x * inv, d.y * inv, d.z * inv};
      benchmark::DoNotOptimize(out);
    }
  s.SetItemsProcessed(s.iterations() * 65536);
}
BENCHMARK(BM_Normalise_All);

} // namespace
