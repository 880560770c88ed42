// The voxel loader's draw half on the Null backend with a frame recording: recorded
// draws per R-atom with atom batching on against off, and the R-atom constant capture
// through the cached constant plan against the capture that resolves the names each time.
#include "RecordingWorld.h"

#include <benchmark/benchmark.h>

using namespace kelvanebench;

namespace {

constexpr int kAtoms = 256;
constexpr int kChunks = 8;

// One pass of kAtoms R-atoms with kChunks gchunks each; the recorded draws and ranges.
void DrawPass(World& w, uint64_t& draws, uint64_t& ranges)
{
  {
    VPuzzleObject::VRAMDataLoader l(w.object);
    const int32_t pos[3] = {0, 0, 0};
    for (int a = 0; a < kAtoms; ++a) {
      l.BeginRADraw(0, 0);
      l.DrawRA(pos, 3, nullptr, nullptr, nullptr, 0);
      for (int c = 0; c < kChunks; ++c) l.AddGChunkDraw((a * kChunks + c) * 16, 16);
    }
  }
  draws = World::Draws(ranges);
}

// Argument 0: atom batching on (1) or off (0), with direct constants through the plan.
void BM_RAtomDraws(benchmark::State& state)
{
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no recording world");
  KELog::SetValue("DevRend/AtomBatching", float(state.range(0)));
  KELog::SetValue("DevRend/AtomBulkConstants", 1.0f);
  uint64_t draws = 0, ranges = 0, atoms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.NewFrame();
    state.ResumeTiming();
    DrawPass(w, draws, ranges);
    atoms += kAtoms;
  }
  if (ranges != uint64_t(kAtoms) * kChunks) state.SkipWithError("ranges lost");
  state.SetItemsProcessed(int64_t(atoms));
  state.counters["draws_per_ratom"] = double(draws) / kAtoms;
  KELog::SetValue("DevRend/AtomBatching", 1.0f);
}
BENCHMARK(BM_RAtomDraws)->Arg(1)->Arg(0);

// Argument 0: the constant-plan cache on (1), or the peer, a capture that resolves the
// eight names against the pipeline for every R-atom (0). Both batch the same ranges.
void BM_RAtomConstants(benchmark::State& state)
{
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no recording world");
  KELog::SetValue("DevRend/AtomBatching", 1.0f);
  KELog::SetValue("DevRend/AtomBulkConstants", float(state.range(0)));
  uint64_t draws = 0, ranges = 0, atoms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.NewFrame();
    state.ResumeTiming();
    DrawPass(w, draws, ranges);
    atoms += kAtoms;
  }
  if (ranges != uint64_t(kAtoms) * kChunks || draws != uint64_t(kAtoms) * kChunks / 256)
    state.SkipWithError("the two sides recorded different draws");
  state.SetItemsProcessed(int64_t(atoms));
  KELog::SetValue("DevRend/AtomBulkConstants", 1.0f);
}
BENCHMARK(BM_RAtomConstants)->Arg(1)->Arg(0);

} // namespace
