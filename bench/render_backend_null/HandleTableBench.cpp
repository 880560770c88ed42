// Handle tables and resource churn on the Null backend. Peers: a std::shared_ptr copy for
// a handle copy (both take and give back one count), and make_unique/delete for a
// create-and-release cycle that goes through the table, the accounting and the release
// pass.
#include "Render/Backend/Null/BackendNull.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace ke::render;

RenderDeviceSettings Settings()
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::Null;
  s.vsyncMode = VSyncMode::Disabled;
  return s;
}

BufferDescription Buffer()
{
  BufferDescription d;
  d.size = 256;
  d.type = 1;
  return d;
}

void BM_HandleCopy(benchmark::State& state)
{
  BackendNull backend(Settings());
  ResourceHandle h = backend.CreateBuffer(Buffer(), nullptr, "b", 0);
  for (auto _ : state) {
    ResourceHandle copy = h;
    benchmark::DoNotOptimize(copy.GetId());
  }
}
BENCHMARK(BM_HandleCopy)->ThreadRange(1, 4);

void BM_SharedPtrCopy(benchmark::State& state)
{
  static auto p = std::make_shared<int>(1);
  for (auto _ : state) {
    std::shared_ptr<int> copy = p;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopy)->ThreadRange(1, 4);

void BM_CreateReleaseBuffer(benchmark::State& state)
{
  BackendNull backend(Settings());
  for (auto _ : state) {
    ResourceHandle h = backend.CreateBuffer(Buffer(), nullptr, "b", 0);
    benchmark::DoNotOptimize(h.GetId());
    h.Reset();
    backend.ServiceResources();
  }
}
BENCHMARK(BM_CreateReleaseBuffer);

void BM_MakeUniqueDelete(benchmark::State& state)
{
  for (auto _ : state) {
    auto p = std::make_unique<BufferDescription>(Buffer());
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_MakeUniqueDelete);

void BM_DeferredCreation(benchmark::State& state)
{
  BackendNull backend(Settings());
  for (auto _ : state) {
    ResourceHandle h = backend.CreateBufferDeferred(Buffer());
    backend.DrainPendingQueue();
    benchmark::DoNotOptimize(backend.BufferStorageOf(h));
    h.Reset();
    backend.ProcessAllPendingReleases();
  }
}
BENCHMARK(BM_DeferredCreation);

} // namespace
