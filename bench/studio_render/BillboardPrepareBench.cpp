// The atlas billboards' per-view preparation (far-to-near sort of the instance records and
// their upload into the instance stream) against a plain std::sort by the same key and a
// memcpy of the sorted records. The pre-render has no frame, so the upload is the vertex
// buffer's own copy into its stream's storage.
#include "Studio/Render/BillboardObjects.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using ke::studio::BillboardInstance;
using ke::studio::BillboardObject;

constexpr float kSize = 1.0f / (0.5f * 1.41421356f);

std::vector<BillboardInstance> MakeRecords(size_t n)
{
  const float halfDiagonal = kSize * 0.5f * std::sqrt(2.0f); // as the object computes it
  std::mt19937 random(5489);
  std::uniform_real_distribution<float> at(-100.0f, 100.0f);
  std::vector<BillboardInstance> out(n);
  for (size_t i = 0; i < n; ++i) {
    BillboardInstance& b = out[i];
    b = BillboardInstance{{at(random), at(random), at(random)}, uint32_t(i % 16), halfDiagonal, 0.0f, 1.0f, 0.0f,
                          {1, 1, 1, 1}};
  }
  return out;
}

void Fill(BillboardObject& object, const std::vector<BillboardInstance>& records)
{
  for (const BillboardInstance& b : records) {
    const float position[3] = {b.position[0], b.position[1], b.position[2]};
    object.AddBillboard(b.atlasIndex, position, kSize, b.colour, 0.0f);
  }
}

// The peer: keys from the camera at the origin, std::sort farthest first, one memcpy.
void PlainSortCopy(std::vector<BillboardInstance>& records, std::vector<uint8_t>& out)
{
  for (BillboardInstance& b : records)
    b.sortKey = b.position[0] * b.position[0] + b.position[1] * b.position[1] + b.position[2] * b.position[2];
  std::sort(records.begin(), records.end(),
            [](const BillboardInstance& a, const BillboardInstance& b) { return a.sortKey > b.sortKey; });
  out.resize(records.size() * sizeof(BillboardInstance));
  std::memcpy(out.data(), records.data(), out.size());
}

void CheckSame(size_t n)
{
  BillboardObject object;
  const std::vector<BillboardInstance> records = MakeRecords(n);
  Fill(object, records);
  object.UseViewViewport(0);
  std::vector<BillboardInstance> plain = records;
  std::vector<uint8_t> bytes;
  PlainSortCopy(plain, bytes);
  // Keys are distinct with random positions, so both orders are the same.
  if (std::memcmp(bytes.data(), object.GetInstances().data(), bytes.size()) != 0) {
    std::fprintf(stderr, "billboard records differ for %zu instances\n", n);
    std::abort();
  }
}

void BM_BillboardPrepareView(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  CheckSame(n);
  const std::vector<BillboardInstance> records = MakeRecords(n);
  BillboardObject object;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(object, records);
    state.ResumeTiming();
    object.UseViewViewport(0);
    benchmark::DoNotOptimize(object.GetInstances().data());
    state.PauseTiming();
    object.Render(); // empties the list
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BillboardPrepareView)->Arg(10000)->Arg(100000);

void BM_PlainSortAndCopy(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  const std::vector<BillboardInstance> records = MakeRecords(n);
  std::vector<BillboardInstance> work;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    work = records;
    state.ResumeTiming();
    PlainSortCopy(work, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainSortAndCopy)->Arg(10000)->Arg(100000);

} // namespace
