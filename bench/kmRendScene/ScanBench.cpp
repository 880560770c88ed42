// The scan phase against a bare box-frustum walk of the same octree, in one
// binary so that the ratio holds on a loaded machine. The octree is an entity
// over a timeline source (a bar of 8 x 1 x 1 root cells with timelines at
// every node of sdp 12 to 15), refined for 1 or 4 cameras and then scanned in
// its steady state (no node made or collapsed). The peer walks the same nodes
// through their child pointers, splits the integer boxes the same way and
// tests each node's bounding sphere against the same entity-space planes of
// every camera. Both sides must visit the same number of nodes and find the
// same nodes outside every frustum before a figure is reported; the counter
// ns_per_visit_camera is the time per node visit and camera.
//   build/release/bench/bench_kmRendScene --benchmark_filter=Scan
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/kmRendKEVV.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace KERendVolume;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kCell = 1 << 16;

struct ScanWorld
{
  std::unique_ptr<_StreamRec> stream = std::make_unique<_StreamRec>();
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
  _Entity* e = nullptr;
  int cameras = 0;

  explicit ScanWorld(int cameraCount) : cameras(cameraCount)
  {
    for (int32_t sdp = 12; sdp <= 15; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < 8 * n; ++x)
        for (int32_t y = 0; y < n; ++y)
          for (int32_t z = 0; z < n; ++z) {
            const int32_t t = stream->timelines.GetOrAlloc(x, y, z, int8_t(sdp - 13), 1);
            stream->timelines.slots[t].InsertAndGet(uint64_t(1000) << 32);
          }
    }
    r->rootSdpMax = 16;
    r->fovLodScaling = 1;
    r->viewDivisor = 4.0f;
    r->outsideFactor = 5.0f;
    r->maxFov = 1.2f;
    const int32_t source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, 8 * kCell, kCell, kCell}, -1, 2);
    e = r->GetEntity(r->CreateEntity(source, 16));
    for (int c = 0; c < cameraCount; ++c) {
      // Every other camera looks back along -x.
      r->clientCameras[c] =
        kevvtest::Camera(float(kCell / 2 + c * 2 * kCell), float(kCell / 2), float(kCell / 2), !(c & 1), 256);
      r->activeClientMask |= uint64_t(1) << c;
    }
    for (int i = 0; i < 3; ++i) Scan();
  }

  uint64_t Scan()
  {
    const uint64_t before = r->nodeVisits;
    r->_Scan();
    r->_FreeDeferredNodes(); // the scan alone; LoadBench.cpp times the load phase
    return r->nodeVisits - before;
  }

  // Nodes the last scan found outside every camera's frustum.
  uint64_t ScanOutside() const
  {
    uint64_t n = 0;
    for (const auto& slot : e->mRoots) CountOutside(static_cast<const Node*>(slot.node), n);
    return n;
  }
  static void CountOutside(const Node* n, uint64_t& count)
  {
    if (!n) return;
    if (n->Status() != NODE_STATUS_SUPERNODE && (n->visitFlags & Node::kVisitOutside)) ++count;
    for (const Node* c : n->child) CountOutside(c, count);
  }
};

// The peer: every node's bounding sphere against every camera's planes.
struct Walk
{
  // The root slots the scan visits: those overlapping the data box.
  void Roots(const _KEVVRenderer& r, const _Entity& e)
  {
    const KmAabbI data = r.GetEntityAabb(e.mId, true, true);
    for (const auto& slot : e.mRoots) {
      bool overlap = slot.node != nullptr;
      for (int a = 0; a < 3; ++a)
        overlap = overlap && slot.box.min[a] < data.max[a] && data.min[a] < slot.box.max[a];
      if (overlap) Node_(static_cast<const Node*>(slot.node), slot.box);
    }
  }

  const EntityCameraRecord* cams[64];
  int cameras;
  uint64_t visits = 0, outside = 0;

  void Node_(const Node* n, const KmAabbI& box)
  {
    ++visits;
    if (n->Status() != NODE_STATUS_SUPERNODE) {
      float c[3];
      for (int a = 0; a < 3; ++a) c[a] = float((int64_t(box.min[a]) + int64_t(box.max[a])) / 2);
      const float rho = float(int64_t(box.max[0]) - int64_t(box.min[0])) * 0.866026f;
      bool all = true;
      for (int k = 0; k < cameras; ++k) {
        float o = -1e38f;
        for (const auto& p : cams[k]->planes) o = std::max(o, -(p[0] * c[0] + p[1] * c[1] + p[2] * c[2] + p[3]));
        all = all && o - rho >= 0.0f;
      }
      outside += all ? 1 : 0;
    }
    for (int i = 0; i < 8; ++i)
      if (n->child[i]) Node_(n->child[i], KmAabbI::Octant(box, i));
  }
};

void BM_Scan(benchmark::State& state)
{
  ScanWorld w(int(state.range(0)));
  uint64_t visits = 0;
  for (auto _ : state) visits += w.Scan();
  Walk peer{};
  peer.cameras = w.cameras;
  for (int c = 0; c < w.cameras; ++c) peer.cams[c] = &w.r->EntityCamera(uint32_t(c));
  peer.Roots(*w.r, *w.e);
  if (peer.visits * state.iterations() != visits || peer.outside != w.ScanOutside()) {
    state.SkipWithError("the scan and the walk disagree");
    return;
  }
  state.counters["nodes"] = double(peer.visits);
  state.counters["ns_per_visit_camera"] =
      benchmark::Counter(double(visits) * w.cameras, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BoxFrustumWalk(benchmark::State& state)
{
  ScanWorld w(int(state.range(0)));
  w.Scan();
  Walk last{};
  uint64_t visits = 0;
  for (auto _ : state) {
    Walk peer{};
    peer.cameras = w.cameras;
    for (int c = 0; c < w.cameras; ++c) peer.cams[c] = &w.r->EntityCamera(uint32_t(c));
    peer.Roots(*w.r, *w.e);
    benchmark::DoNotOptimize(peer.outside);
    visits += peer.visits;
    last = peer;
  }
  if (last.outside != w.ScanOutside()) {
    state.SkipWithError("the scan and the walk disagree");
    return;
  }
  state.counters["nodes"] = double(last.visits);
  state.counters["ns_per_visit_camera"] =
      benchmark::Counter(double(visits) * w.cameras, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Scan)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxFrustumWalk)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

} // namespace
