// Element pools against the heap: allocate and free the same record through
// TCont and through new/delete, in batches (a pool's typical life: many
// records taken, then dropped) and one at a time (churn).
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

void BM_TContBatch(benchmark::State& state)
{
  auto* pool = TCont::Instance<BenchRecord>();
  std::vector<BenchRecord*> held(kBatch);
  for (auto _ : state) {
    for (auto& p : held) p = pool->Alloc();
    benchmark::DoNotOptimize(held.data());
    for (BenchRecord* p : held) pool->Free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TContBatch);

void BM_NewDeleteBatch(benchmark::State& state)
{
  std::vector<BenchRecord*> held(kBatch);
  for (auto _ : state) {
    for (auto& p : held) p = new BenchRecord;
    benchmark::DoNotOptimize(held.data());
    for (BenchRecord* p : held) delete p;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewDeleteBatch);

void BM_TContChurn(benchmark::State& state)
{
  auto* pool = TCont::Instance<BenchRecord>();
  for (auto _ : state) {
    BenchRecord* p = pool->Alloc();
    benchmark::DoNotOptimize(p);
    pool->Free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TContChurn);

void BM_NewDeleteChurn(benchmark::State& state)
{
  for (auto _ : state) {
    auto* p = new BenchRecord;
    benchmark::DoNotOptimize(p);
    delete p;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDeleteChurn);

void BM_TContThreadSafeBatch(benchmark::State& state)
{
  auto* pool = TCont::Instance<BenchRecord, true>();
  std::vector<BenchRecord*> held(kBatch);
  for (auto _ : state) {
    for (auto& p : held) p = pool->Alloc();
    benchmark::DoNotOptimize(held.data());
    for (BenchRecord* p : held) pool->Free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TContThreadSafeBatch)->Threads(1)->Threads(4);

void BM_NewDeleteBatchThreads(benchmark::State& state)
{
  std::vector<BenchRecord*> held(kBatch);
  for (auto _ : state) {
    for (auto& p : held) p = new BenchRecord;
    benchmark::DoNotOptimize(held.data());
    for (BenchRecord* p : held) delete p;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewDeleteBatchThreads)->Threads(1)->Threads(4);

} // namespace
