// Depth-bucket collection (straight into the buckets, and queued then flushed as the
// collect phase does) against a plain loop appending the same entries,
// and tile staging and transcoding of the VRAM data consumer against memcpy.
#include "kmRendScene/kmRendPassViews.h"
#include "kmRendScene/kmRendVramConsumer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace KERendVolume;

namespace {

constexpr int kAtoms = 20000;

// Random positions in the pass's box; sorted by depth (x) when asked, as the
// render-graph walk visits nodes nearest first.
std::vector<std::array<float, 3>> Positions(bool depthOrder)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.0f, 65536.0f);
  std::vector<std::array<float, 3>> p(kAtoms);
  for (auto& q : p) q = {d(rng), d(rng), d(rng)};
  if (depthOrder) std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return p;
}

std::unique_ptr<RenderPass> MakePass()
{
  auto pass = std::make_unique<RenderPass>();
  const float k = 65536.0f;
  const TVector3<float> c[8] = {{0, 0, 0}, {0, 0, k}, {0, k, k}, {0, k, 0}, {k, 0, 0}, {k, 0, k}, {k, k, k}, {k, k, 0}};
  const int32_t res[2] = {1920, 1080};
  RenderPassView v;
  v.SetFromCorners(c, false, res, 1.0f);
  pass->SetView(v);
  pass->purpose = RenderPass::kColor;
  return pass;
}

void BM_CollectIntoBuckets(benchmark::State& state)
{
  const auto pos = Positions(state.range(0) != 0);
  auto pass = MakePass();
  for (auto _ : state) {
    pass->ClearBuckets();
    for (int i = 0; i < kAtoms; ++i)
      pass->AddRA(pos[size_t(i)].data(), nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr);
    benchmark::DoNotOptimize(pass->buckets[0].data());
  }
  if (pass->EntryCount() != uint32_t(kAtoms)) state.SkipWithError("entries lost");
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_CollectIntoBuckets)->Arg(0)->Arg(1);

// The collected nodes, bucket by bucket: the buckets' content in draw order.
std::vector<uintptr_t> BucketOrder(const RenderPass& pass)
{
  std::vector<uintptr_t> out;
  for (const auto& b : pass.buckets)
    for (const RenderPassRAEntry& e : b) out.push_back(reinterpret_cast<uintptr_t>(e.node));
  return out;
}

// The collect phase's path: the entries queued with their positions, then flushed. The
// result is checked against AddRA bucket for bucket before any figure is reported.
void BM_CollectQueued(benchmark::State& state)
{
  const auto pos = Positions(state.range(0) != 0);
  auto pass = MakePass(), reference = MakePass();
  pass->purpose = reference->purpose = uint32_t(state.range(1));
  for (int i = 0; i < kAtoms; ++i)
    reference->AddRA(pos[size_t(i)].data(), nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr);
  for (auto _ : state) {
    pass->ClearBuckets();
    for (int i = 0; i < kAtoms; ++i)
      pass->QueueRA(pos[size_t(i)].data(), nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr);
    pass->FlushQueuedRAs();
    benchmark::DoNotOptimize(pass->buckets[0].data());
  }
  for (int32_t b = 0; b < RenderPass::kBucketCount; ++b)
    if (pass->buckets[b].size() != reference->buckets[b].size()) state.SkipWithError("buckets differ from AddRA");
  if (BucketOrder(*pass) != BucketOrder(*reference)) state.SkipWithError("entries differ from AddRA");
  if (pass->EntryCount() != uint32_t(kAtoms)) state.SkipWithError("entries lost");
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_CollectQueued)
    ->Args({0, RenderPass::kColor})
    ->Args({1, RenderPass::kColor})
    ->Args({0, RenderPass::kShadow})
    ->Args({1, RenderPass::kShadow});

// The peer: the same 24-byte entries appended to one list, reserved once and reused as
// the buckets are. The collected entries must be the peer's, in some order.
void BM_PlainAppend(benchmark::State& state)
{
  const auto pos = Positions(false);
  std::vector<RenderPassRAEntry> list;
  list.reserve(kAtoms);
  for (auto _ : state) {
    list.clear();
    for (int i = 0; i < kAtoms; ++i) {
      benchmark::DoNotOptimize(pos[size_t(i)][0]);
      list.push_back({nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr});
    }
    benchmark::DoNotOptimize(list.data());
  }
  auto collected = MakePass();
  for (int i = 0; i < kAtoms; ++i)
    collected->QueueRA(pos[size_t(i)].data(), nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr);
  collected->FlushQueuedRAs();
  std::vector<uintptr_t> mine = BucketOrder(*collected), peer;
  for (const RenderPassRAEntry& e : list) peer.push_back(reinterpret_cast<uintptr_t>(e.node));
  std::sort(mine.begin(), mine.end());
  if (mine != peer) state.SkipWithError("the peer's entries differ from the collected ones");
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_PlainAppend);

// The peer doing the collect side's depth work too: each entry's bucket computed (a NaN
// depth is dropped, so the work is live) before the entry is appended to one list.
void BM_PlainAppendWithDepth(benchmark::State& state)
{
  const auto pos = Positions(false);
  auto pass = MakePass();
  std::vector<RenderPassRAEntry> list;
  list.reserve(kAtoms);
  uint64_t bucketSum = 0;
  for (auto _ : state) {
    list.clear();
    bucketSum = 0;
    for (int i = 0; i < kAtoms; ++i) {
      const int32_t b = pass->GetBucketIndex(pos[size_t(i)].data());
      if (b < 0 || b >= RenderPass::kBucketCount) continue;
      bucketSum += uint32_t(b);
      list.push_back({nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr});
    }
    benchmark::DoNotOptimize(list.data());
    benchmark::DoNotOptimize(bucketSum);
  }
  if (list.size() != size_t(kAtoms)) state.SkipWithError("entries lost");
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_PlainAppendWithDepth);

// What bounds the collect's ratio to the peer, in two halves: the queue's stores alone
// (the queue emptied without a flush every 1000 entries), and the bucket stores alone
// (the entries' buckets known beforehand, each entry appended to its bucket).
void BM_BoundQueueStores(benchmark::State& state)
{
  const auto pos = Positions(state.range(0) != 0);
  auto pass = MakePass();
  for (auto _ : state) {
    pass->ClearBuckets();
    for (int i = 0; i < kAtoms; ++i) {
      if (pass->QueuedCount() == 1000) pass->ClearBuckets();
      pass->QueueRA(pos[size_t(i)].data(), nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr);
    }
    benchmark::DoNotOptimize(pass->buckets[0].data());
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_BoundQueueStores)->Arg(0)->Arg(1);

void BM_BoundBucketStores(benchmark::State& state)
{
  const auto pos = Positions(state.range(0) != 0);
  auto pass = MakePass();
  std::vector<int32_t> ids(kAtoms);
  for (int i = 0; i < kAtoms; ++i) ids[size_t(i)] = pass->GetBucketIndex(pos[size_t(i)].data());
  for (auto _ : state) {
    pass->ClearBuckets();
    for (int i = 0; i < kAtoms; ++i)
      pass->buckets[ids[size_t(i)]].push_back({nullptr, reinterpret_cast<_RendKEVVGraphNode*>(uintptr_t(i + 1)), nullptr});
    benchmark::DoNotOptimize(pass->buckets[0].data());
  }
  if (pass->EntryCount() != uint32_t(kAtoms)) state.SkipWithError("entries lost");
  state.SetItemsProcessed(state.iterations() * kAtoms);
}
BENCHMARK(BM_BoundBucketStores)->Arg(0)->Arg(1);

struct CountingConsumer : VRAMMultiDataConsumer
{
  uint64_t flushed = 0;
  int32_t FlushTSegms() override
  {
    flushed += tsegms.count;
    tsegms.count = 0;
    return 0;
  }
  int32_t BeginRADraw(uint32_t, uint32_t) override { return 0; }
  int32_t DrawRA(const RADrawRecord&) override { return 0; }
};

// 64 x 64 tiles; the argument is the source format, the target RGBA except
// for the conversions named by the second argument.
void BM_TileStaging(benchmark::State& state)
{
  const int32_t source = int32_t(state.range(0)), target = int32_t(state.range(1));
  auto c = std::make_unique<CountingConsumer>();
  c->SetTargetTSegmFormat(target, 10);
  std::vector<uint32_t> rgba(64 * 64);
  std::mt19937 rng(3);
  for (auto& t : rgba) t = rng() | 0xFF000000u;
  std::vector<uint64_t> blocks(256);
  for (auto& b : blocks) b = (uint64_t(rng()) << 32) | 0x1234F800u;
  const void* data = source == TEXTURE_RGBA8888 ? static_cast<const void*>(rgba.data()) : blocks.data();
  uint64_t tiles = 0;
  for (auto _ : state) {
    if (c->PushTSegm(0, 0, 0, 64, 64, source, data) != 0) state.SkipWithError("push failed");
    ++tiles;
  }
  c->FlushTSegms();
  if (c->flushed != tiles) state.SkipWithError("tiles lost");
  state.SetItemsProcessed(int64_t(tiles));
  state.SetBytesProcessed(int64_t(tiles) * (source == TEXTURE_RGBA8888 ? 16384 : 2048));
}
BENCHMARK(BM_TileStaging)
    ->Args({TEXTURE_RGBA8888, TEXTURE_RGBA8888})
    ->Args({TEXTURE_DXT1_with_ALPHA, TEXTURE_DXT1_with_ALPHA})
    ->Args({TEXTURE_DXT1_with_ALPHA, TEXTURE_RGBA8888})
    ->Args({TEXTURE_RGBA8888, TEXTURE_DXT1_with_ALPHA})
    ->Args({TEXTURE_RGBA8888, TEXTURE_ETC2_PTALPHA})
    ->Args({TEXTURE_DXT1_with_ALPHA, TEXTURE_ETC2_PTALPHA});

// The peer of RGBA staging: one memcpy of the tile into a 64 KiB area.
void BM_TileMemcpy(benchmark::State& state)
{
  std::vector<uint32_t> rgba(64 * 64, 0x11223344u);
  std::vector<uint8_t> area(65536);
  uint32_t slot = 0;
  for (auto _ : state) {
    std::memcpy(area.data() + size_t(slot) * 16384, rgba.data(), 16384);
    slot = (slot + 1) & 3;
    benchmark::DoNotOptimize(area.data());
  }
  if (std::memcmp(area.data(), rgba.data(), 16384) != 0) state.SkipWithError("copy differs");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_TileMemcpy);

} // namespace
