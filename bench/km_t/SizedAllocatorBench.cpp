// TSizedAllocator element allocate/free against malloc/free of the same size.
// Both keep a working set of 4,096 live elements and cycle through it, so the
// allocator's free list and malloc's bins are both warm.
//   AllocFree: free one, allocate one (the bare pair).
//   WarmTouch: free one, allocate one and use it: the new element gets a
//   stamp through GetElm (through the pointer for malloc), and each element's
//   stamp is read back through GetElm and checked before it is freed, which
//   is how the geometry coder holds its elements.
//   WarmTouch_Ratio: the one to quote. The same warm-touch steps in a fixed
//   pseudo-random order, timed a block at a time on each side in turn inside
//   one loop (which side goes first alternates), so both see the same machine
//   load; counters ours_ns and malloc_ns per step and ratio = malloc's time
//   over ours (above 1 we are faster).
//   WarmTouch_Ratio_Threaded: the same after the process has had a second
//   thread, as the studio always has. The manager's lock then no longer takes
//   its single-thread path (the C library's report of one thread never comes
//   back once a thread has started) and enters by leaning towards the one
//   thread that uses it. So this variant runs last, and the single-threaded
//   one says in its label when it ran too late to measure that case.
#include "TSizedAllocator.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <sys/single_threaded.h>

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

// One side of the ratio benchmark: 4,096 live elements, each with the stamp
// it was last given. Steps() runs the warm-touch step on the elements named
// by order and returns the sum of the stamps it read back, which is the same
// for both sides when each element kept its stamp.
struct OurWarmSet
{
  explicit OurWarmSet(int32_t size) : alloc(1048576), man(alloc.GetSizedElmMan(size, true)), live(kLive)
  {
    for (size_t i = 0; i < kLive; ++i) {
      live[i] = man->AllocElm();
      Stamp(man->GetElm(live[i]), uint32_t(i));
    }
  }
  ~OurWarmSet()
  {
    for (int32_t id : live) man->FreeElm(id);
  }
  TSizedAllocator alloc;
  TSizedElmMan* man;
  std::vector<int32_t> live;
  uint32_t next = kLive;
};

struct MallocWarmSet
{
  explicit MallocWarmSet(size_t size) : size(size), live(kLive)
  {
    for (size_t i = 0; i < kLive; ++i) {
      live[i] = std::malloc(size);
      Stamp(live[i], uint32_t(i));
    }
  }
  ~MallocWarmSet()
  {
    for (void* p : live) std::free(p);
  }
  size_t size;
  std::vector<void*> live;
  uint32_t next = kLive;
};

[[gnu::noinline]] uint64_t OurSteps(OurWarmSet& set, const uint16_t* order, size_t n)
{
  uint64_t sum = 0;
  TSizedElmMan* man = set.man;
  for (size_t j = 0; j < n; ++j) {
    int32_t& id = set.live[order[j]];
    sum += ReadStamp(man->GetElm(id));
    man->FreeElm(id);
    id = man->AllocElm();
    Stamp(man->GetElm(id), set.next++);
  }
  return sum;
}

[[gnu::noinline]] uint64_t MallocSteps(MallocWarmSet& set, const uint16_t* order, size_t n)
{
  uint64_t sum = 0;
  for (size_t j = 0; j < n; ++j) {
    void*& p = set.live[order[j]];
    sum += ReadStamp(p);
    std::free(p);
    p = std::malloc(set.size);
    Stamp(p, set.next++);
  }
  return sum;
}

void RunWarmTouchRatio(benchmark::State& state)
{
  const int32_t size = static_cast<int32_t>(state.range(0));
  OurWarmSet ours(size);
  MallocWarmSet theirs(static_cast<size_t>(size));
  // A fixed shuffle of the live set: every element once per block, in an order
  // neither free list can predict.
  constexpr size_t kBlock = kLive;
  std::vector<uint16_t> order(kBlock);
  std::iota(order.begin(), order.end(), uint16_t(0));
  std::shuffle(order.begin(), order.end(), std::mt19937(17));
  using Clock = std::chrono::steady_clock;
  double seconds[2] = {};
  uint64_t sums[2] = {};
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool runOurs = (turn == 0) == oursFirst;
      const auto t0 = Clock::now();
      const uint64_t sum =
        runOurs ? OurSteps(ours, order.data(), kBlock) : MallocSteps(theirs, order.data(), kBlock);
      seconds[runOurs ? 0 : 1] += std::chrono::duration<double>(Clock::now() - t0).count();
      sums[runOurs ? 0 : 1] += sum;
    }
    oursFirst = !oursFirst;
  }
  if (sums[0] != sums[1]) return state.SkipWithError("the two sides read back different stamps");
  const double steps = double(state.iterations()) * double(kBlock);
  state.counters["ours_ns"] = seconds[0] * 1e9 / steps;
  state.counters["malloc_ns"] = seconds[1] * 1e9 / steps;
  state.counters["ratio"] = seconds[0] > 0.0 ? seconds[1] / seconds[0] : 0.0;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}

void BM_SizedAllocator_WarmTouch_Ratio(benchmark::State& state)
{
  if (!__libc_single_threaded) state.SetLabel("process already had threads");
  RunWarmTouchRatio(state);
}

void BM_SizedAllocator_WarmTouch_Ratio_Threaded(benchmark::State& state)
{
  std::thread([] {}).join();
  RunWarmTouchRatio(state);
}

} // namespace

BENCHMARK(BM_SizedAllocator_AllocFree)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_Malloc_AllocFree)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_SizedAllocator_WarmTouch)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_Malloc_WarmTouch)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_SizedAllocator_WarmTouch_Ratio)->Arg(16)->Arg(48)->Arg(256);
BENCHMARK(BM_SizedAllocator_WarmTouch_Ratio_Threaded)->Arg(16)->Arg(48)->Arg(256);
