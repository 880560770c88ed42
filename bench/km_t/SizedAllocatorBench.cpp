// TSizedAllocator element allocate/free against malloc/free of the same size.
// Both keep a working set of live elements and cycle through it, so the
// allocator's free list and malloc's bins are both warm.
#include "TSizedAllocator.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kLive = 4096;

void BM_SizedAllocator_AllocFree(benchmark::State& state)
{
  const int32_t size = static_cast<int32_t>(state.range(0));
  TSizedAllocator alloc(1048576);
  TSizedElmMan* man = alloc.GetSizedElmMan(size, true);
  std::vector<int32_t> live(kLive);
  for (int32_t& id : live) id = man->AllocElm();
  size_t k = 0;
  for (auto _ : state) {
    man->FreeElm(live[k]);
    live[k] = man->AllocElm();
    benchmark::DoNotOptimize(man->GetElm(live[k]));
    k = (k + 1) & (kLive - 1);
  }
  for (int32_t id : live) man->FreeElm(id);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc_AllocFree(benchmark::State& state)
{
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> live(kLive);
  for (void*& p : live) p = std::malloc(size);
  size_t k = 0;
  for (auto _ : state) {
    std::free(live[k]);
    live[k] = std::malloc(size);
    benchmark::DoNotOptimize(live[k]);
    k = (k + 1) & (kLive - 1);
  }
  for (void* p : live) std::free(p);
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_SizedAllocator_AllocFree)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_Malloc_AllocFree)->Arg(16)->Arg(48)->Arg(256);
