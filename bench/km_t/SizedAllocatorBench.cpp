// TSizedAllocator element allocate/free against malloc/free of the same size.
// Both keep a working set of 4,096 live elements and cycle through it, so the
// allocator's free list and malloc's bins are both warm.
//   AllocFree: free one, allocate one (the bare pair).
//   WarmTouch: free one, allocate one and use it: the new element gets a
//   stamp through GetElm (through the pointer for malloc), and each element's
//   stamp is read back through GetElm and checked before it is freed, which
//   is how the geometry coder holds its elements.
#include "TSizedAllocator.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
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

// The stamp sits past the first 4 bytes, where a free element keeps its
// free-list link, so a stamp that survives proves the element was not
// handed out twice.
inline void Stamp(void* p, uint32_t v) { std::memcpy(static_cast<char*>(p) + 4, &v, 4); }
inline uint32_t ReadStamp(const void* p)
{
  uint32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + 4, 4);
  return v;
}

void BM_SizedAllocator_WarmTouch(benchmark::State& state)
{
  const int32_t size = static_cast<int32_t>(state.range(0));
  TSizedAllocator alloc(1048576);
  TSizedElmMan* man = alloc.GetSizedElmMan(size, true);
  std::vector<int32_t> live(kLive);
  std::vector<uint32_t> stamp(kLive);
  for (size_t i = 0; i < kLive; ++i) {
    live[i] = man->AllocElm();
    stamp[i] = uint32_t(i);
    Stamp(man->GetElm(live[i]), stamp[i]);
  }
  size_t k = 0;
  uint32_t next = kLive;
  bool ok = true;
  for (auto _ : state) {
    ok &= ReadStamp(man->GetElm(live[k])) == stamp[k];
    man->FreeElm(live[k]);
    live[k] = man->AllocElm();
    stamp[k] = next++;
    Stamp(man->GetElm(live[k]), stamp[k]);
    k = (k + 1) & (kLive - 1);
  }
  if (!ok) state.SkipWithError("an element lost its stamp");
  for (int32_t id : live) man->FreeElm(id);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc_WarmTouch(benchmark::State& state)
{
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> live(kLive);
  std::vector<uint32_t> stamp(kLive);
  for (size_t i = 0; i < kLive; ++i) {
    live[i] = std::malloc(size);
    stamp[i] = uint32_t(i);
    Stamp(live[i], stamp[i]);
  }
  size_t k = 0;
  uint32_t next = kLive;
  bool ok = true;
  for (auto _ : state) {
    ok &= ReadStamp(live[k]) == stamp[k];
    std::free(live[k]);
    live[k] = std::malloc(size);
    stamp[k] = next++;
    Stamp(live[k], stamp[k]);
    k = (k + 1) & (kLive - 1);
  }
  if (!ok) state.SkipWithError("an element lost its stamp");
  for (void* p : live) std::free(p);
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_SizedAllocator_AllocFree)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_Malloc_AllocFree)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_SizedAllocator_WarmTouch)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_Malloc_WarmTouch)->Arg(16)->Arg(48)->Arg(256);
