// The statistics registry under concurrent updates, against the peer a
// caller would write: one std::mutex over an unordered_map keyed by
// std::string (a key built per call).
#include "Core/Log/KELog.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

const char* const kNames[] = {"Bench/Draws", "Bench/Triangles", "Bench/Uploads", "Bench/Batches"};

void BM_KELogAddValue(benchmark::State& state)
{
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) ke::KELog::AddValue(kNames[i++ & 3], 1.0f);
  state.SetItemsProcessed(state.iterations());
}

void BM_KELogScope(benchmark::State& state)
{
  const std::string name = "Bench/Scope " + std::to_string(state.thread_index());
  for (auto _ : state) {
    ke::KELog::ScopeBegin(name);
    benchmark::DoNotOptimize(ke::KELog::ScopeEnd(name));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

std::mutex gPeerMutex;
std::unordered_map<std::string, float> gPeerValues;

void BM_PlainMutexMapAddValue(benchmark::State& state)
{
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    std::lock_guard lock(gPeerMutex);
    gPeerValues[kNames[i++ & 3]] += 1.0f;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KELogAddValue)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_PlainMutexMapAddValue)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_KELogScope)->ThreadRange(1, 8)->UseRealTime();

} // namespace
