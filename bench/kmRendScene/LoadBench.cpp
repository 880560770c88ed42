// The load phase and the geometry upload beside their peers, each pair in one
// binary so that ratios hold on a loaded machine:
// - LoadPhase: one frame's load phase over a root cell of R-atom timelines
//   (every node's state 2 tsegms of 32 x 32 and 600 gelms, loaded), after the
//   nodes of the last frame were invalidated with their VRAM released, at the
//   default budgets; reports nodes prepared per frame (the budget's frame
//   target is 20 ms) and the time per prepared node. Its peer BareWalk walks
//   the same priority lists and statuses without preparing anything;
// - GElmUpload: a state of 4096 gelms deserialised and written through an
//   uploader that copies each run into a CPU-side buffer, in gelms per
//   second, against memcpy of the same final bytes into the same buffer.
// Both sides of a pair check that they saw or wrote the same thing first.
//   build/release/bench/bench_kmRendScene --benchmark_filter='Load|Walk|Upload|Memcpy'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace KERendVolume;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kCell = 1 << 16;

struct CopyUploader : Uploader
{
  std::vector<uint64_t> gpu = std::vector<uint64_t>(512 * 1024); // the whole geometry buffer
  int32_t UploadTSegm(uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, const void*) override { return 0; }
  int32_t UploadGElms(uint32_t, uint32_t first, uint32_t count, const void* gelms, void*, uint32_t) override
  {
    if (size_t(first) + count > gpu.size()) return -1;
    std::memcpy(gpu.data() + first, gelms, size_t(count) * 8);
    return 0;
  }
};

void Fill(_StreamRec& stream, _RAtomStateRec& s, uint32_t tsegms, uint32_t gelms)
{
  uint8_t* h = s.tsegm.header;
  h[0] = h[1] = 32, h[4] = 8;
  uint8_t* g = s.geom.header;
  g[2] = 0, g[3] = 4;
  g[6] = 8, g[7] = 32, g[8] = 13, g[9] = 45, g[10] = 13;
  std::vector<uint8_t> samples(32 * 32, 7);
  for (uint32_t i = 0; i < tsegms; ++i)
    AddTSegm(s.tsegm, *TSegmElmMan(stream, s.tsegm), samples.data(), int32_t(samples.size()), 0xFFFFFFFFull, true);
  std::vector<uint64_t> v(gelms);
  for (uint32_t i = 0; i < gelms; ++i) v[i] = uint64_t(i % 977 + 1) << 40 | i;
  AppendGElms(s.geom, *GChunkElmMan(stream, s.geom), v.data(), int32_t(gelms));
  s.loaded = 1;
}

struct World
{
  std::unique_ptr<_StreamRec> stream = std::make_unique<_StreamRec>();
  std::unique_ptr<_KmRendVScene> scene = std::make_unique<_KmRendVScene>();
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
  CopyUploader up;
  _Entity* e = nullptr;

  World()
  {
    for (int32_t sdp = 12; sdp <= 15; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < std::max(1, n / 2); ++y)
          for (int32_t z = 0; z < n; ++z) {
            const int32_t t = stream->timelines.GetOrAlloc(x, y, z, int8_t(sdp - 13), 1); // may move the slots
            _RAtomTimeline& tl = stream->timelines.slots[t];
            tl.InsertAndGet(uint64_t(1000) << 32);
            Fill(*stream, tl.states[0], 2, 600);
          }
    }
    kevvtest::PrepareScene(*scene, 512);
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    const int32_t source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kCell, kCell, kCell}, -1, 2);
    e = r->GetEntity(r->CreateEntity(source, 16));
    r->clientCameras[0] = kevvtest::Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
    r->activeClientMask = 1;
    for (uint64_t f = 1; f <= 3; ++f) {
      r->StartFrame(f, f * 16666);
      r->_Scan();
    }
  }
  ~World() { r.reset(); }

  // Every prepared node back to INVALIDATED with its VRAM released, so that
  // the next load phase prepares the same nodes again.
  void Invalidate()
  {
    for (auto& slot : e->mRoots) kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) {
      if (n->parent && n->HasDataStatus()) r->_SetNodeStatus(n, NODE_STATUS_INVALIDATED, 9, true, false, 0, false);
      n->childFlags &= ~Node::kLoadTaken;
    });
  }
  uint32_t Prepared()
  {
    uint32_t k = 0;
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) { k += n->parent && n->HasDataStatus(); });
    return k;
  }
  // The peer's walk: the same lists and statuses, nothing prepared.
  uint32_t BareWalk()
  {
    uint32_t wanted = 0;
    for (uint32_t p = 1; p < _NodeMan::kLists; ++p)
      for (NodeCameraRecord* rec = r->nodeMan.lists[p].head; rec; rec = rec->next) {
        const uint32_t s = rec->node->Status();
        wanted += s == NODE_STATUS_NEW || s == NODE_STATUS_INVALIDATED;
        rec->node->childFlags |= Node::kLoadTaken;
      }
    return wanted;
  }
};

void BM_LoadPhase(benchmark::State& state)
{
  World w;
  uint64_t prepared = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.Invalidate();
    state.ResumeTiming();
    w.r->LoadRenderData(&w.up);
    state.PauseTiming();
    prepared += w.Prepared();
    ++frames;
    state.ResumeTiming();
  }
  if (prepared == 0) state.SkipWithError("nothing prepared");
  state.counters["nodes/frame"] = double(prepared) / double(frames);
  state.counters["s/node"] = benchmark::Counter(double(prepared), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["target_ms"] = w.scene->prepStats.stillTarget / 1000.0;
}
BENCHMARK(BM_LoadPhase)->Unit(benchmark::kMicrosecond);

void BM_BareWalk(benchmark::State& state)
{
  World w;
  w.Invalidate();
  const uint32_t wanted = w.BareWalk();
  w.Invalidate();
  w.r->LoadRenderData(&w.up);
  const uint32_t prepared = w.Prepared();
  if (wanted < prepared) state.SkipWithError("the walk saw fewer nodes than the load phase prepared");
  for (auto _ : state) {
    state.PauseTiming();
    w.Invalidate();
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.BareWalk());
  }
  // Per prepared node of the load phase, so the two read side by side.
  state.counters["s/node"] = benchmark::Counter(double(prepared) * double(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMicrosecond);

// One extended info with four granted chunks and a state of 4096 gelms.
struct Upload
{
  World w;
  _StreamRec& stream = *w.stream;
  _RAtomStateRec* state = nullptr;
  int32_t ei = -1;
  std::vector<uint64_t> base = std::vector<uint64_t>(4, 0);

  Upload()
  {
    const int32_t t = stream.timelines.GetOrAlloc(1000, 0, 0, 0, 1);
    _RAtomTimeline& tl = stream.timelines.slots[t];
    tl.InsertAndGet(uint64_t(1000) << 32);
    state = &tl.states[0];
    Fill(stream, *state, 2, 4096);
    ei = w.scene->AddExtendedInfo();
    _CompiledQuadBuffer::GrantChunks(*w.scene->quadBuffers.At(0), w.scene->extInfos, ei, 4);
  }
  int32_t Run()
  {
    _RAtomExtendedInfo& info = *w.scene->ExtendedInfo(ei);
    return w.r->_UploadKEVVRAtomGChunksToGL(*w.scene->quadBuffers.At(0), info.chunks, stream, *state, 0, base.data(), 2,
                                            4096, &w.up);
  }
  // Where the chunks put the gelms in the CPU-side buffer, in order.
  std::vector<uint64_t> Uploaded() const
  {
    std::vector<uint64_t> out;
    for (_CompiledQuadChunk* c = w.scene->ExtendedInfo(ei)->chunks; c; c = c->next)
      out.insert(out.end(), w.up.gpu.begin() + (c->index & 0xFFFFF) * 1024, w.up.gpu.begin() + (c->index & 0xFFFFF) * 1024 + 1024);
    return out;
  }
};

void BM_GElmUpload(benchmark::State& st)
{
  Upload u;
  if (u.Run() < 0) st.SkipWithError("upload failed");
  for (auto _ : st) benchmark::DoNotOptimize(u.Run());
  st.SetItemsProcessed(int64_t(st.iterations()) * 4096);
  st.SetBytesProcessed(int64_t(st.iterations()) * 4096 * 8);
}
BENCHMARK(BM_GElmUpload);

void BM_GElmMemcpy(benchmark::State& st)
{
  Upload u;
  u.Run();
  const std::vector<uint64_t> bytes = u.Uploaded(); // the final gelms
  std::vector<uint64_t> dst(bytes.size());
  std::memcpy(dst.data(), bytes.data(), bytes.size() * 8);
  if (dst != u.Uploaded()) st.SkipWithError("not the same bytes");
  for (auto _ : st) {
    std::memcpy(dst.data(), bytes.data(), bytes.size() * 8);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * 4096);
  st.SetBytesProcessed(int64_t(st.iterations()) * 4096 * 8);
}
BENCHMARK(BM_GElmMemcpy);

} // namespace
