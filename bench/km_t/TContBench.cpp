// Element pools against the heap (new/delete): allocate and free the same
// record through TCont and through new/delete, in batches (a pool's typical
// life: many records taken, then dropped) and one at a time (churn). The
// threaded runs are timed in wall clock (UseRealTime): a pool that makes its
// threads wait shows up there, not in CPU time. Every side writes each
// record and sums what it reads back, and stops with an error when the sum
// is not the one expected.
#include <benchmark/benchmark.h>

#include <vector>

#include "TCont.h"

namespace {

struct BenchRecord
{
  void* link;
  float position[3];
  int32_t id;
  uint64_t flags;
};

constexpr int kBatch = 1024;
constexpr uint64_t kBatchSum = uint64_t(kBatch) * (kBatch - 1) / 2;

struct NewDelete
{
  BenchRecord* Alloc() { return new BenchRecord; }
  void Free(BenchRecord* p) { delete p; }
};

template <typename TPool>
void RunBatch(benchmark::State& state, TPool* pool)
{
  std::vector<BenchRecord*> held(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      BenchRecord* p = pool->Alloc();
      p->id = i;
      held[size_t(i)] = p;
    }
    benchmark::DoNotOptimize(held.data());
    uint64_t sum = 0;
    for (BenchRecord* p : held) {
      sum += uint64_t(p->id);
      pool->Free(p);
    }
    if (sum != kBatchSum) {
      state.SkipWithError("records did not keep their values");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <typename TPool>
void RunChurn(benchmark::State& state, TPool* pool)
{
  uint64_t sum = 0, expected = 0;
  int32_t k = 0;
  for (auto _ : state) {
    BenchRecord* p = pool->Alloc();
    p->id = k;
    benchmark::DoNotOptimize(p);
    sum += uint64_t(p->id);
    expected += uint64_t(k++);
    pool->Free(p);
  }
  if (sum != expected) state.SkipWithError("records did not keep their values");
  state.SetItemsProcessed(state.iterations());
}

void BM_TContBatch(benchmark::State& state) { RunBatch(state, TCont::Instance<BenchRecord>()); }
BENCHMARK(BM_TContBatch);

void BM_NewDeleteBatch(benchmark::State& state)
{
  NewDelete heap;
  RunBatch(state, &heap);
}
BENCHMARK(BM_NewDeleteBatch);

void BM_TContChurn(benchmark::State& state) { RunChurn(state, TCont::Instance<BenchRecord>()); }
BENCHMARK(BM_TContChurn);

void BM_NewDeleteChurn(benchmark::State& state)
{
  NewDelete heap;
  RunChurn(state, &heap);
}
BENCHMARK(BM_NewDeleteChurn);

void BM_TContThreadSafeBatch(benchmark::State& state) { RunBatch(state, TCont::Instance<BenchRecord, true>()); }
BENCHMARK(BM_TContThreadSafeBatch)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_NewDeleteBatchThreads(benchmark::State& state)
{
  NewDelete heap;
  RunBatch(state, &heap);
}
BENCHMARK(BM_NewDeleteBatchThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
