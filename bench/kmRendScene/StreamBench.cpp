// Render-node streaming beside its peers, each pair in one binary so that
// ratios hold on a loaded machine:
// - RASTHash: the mark set (insert, find, remove of the same 4096 R-atom
//   keys) against std::unordered_set with the same hash and reserved room;
// - StreamNodes: one frame's streaming step over 4096 candidates of a
//   timeline source (size estimate, budget, child codes, mirrors, RA_RENDER),
//   per candidate, against serialising the same actions into a byte vector;
// - Extrapolate: the client's per-frame extrapolation of 1024 moving
//   entities (soft limit, rest test, rotation, transform write) against one
//   4 x 4 matrix interpolation per entity giving the same positions.
// Both sides of a pair check that they produced the same result first.
//   build/release/bench/bench_kmRendScene --benchmark_filter='RAST|Unordered|StreamNodes|Serialise|Extrapolate|MatrixInterp'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

using namespace KERendVolume;

namespace {

// ---- mark sets

std::vector<_RAtomPos> Keys(size_t n)
{
  std::vector<_RAtomPos> keys(n);
  for (size_t i = 0; i < n; ++i) {
    _RAtomPos& k = keys[i];
    // The three coordinates are the base-16 digits of i, so no two keys share a position: i = 300
    // gives x = 12, y = 2, z = 1. Level and entity id vary on top of that, and the distinctness of
    // the keys does not rest on them.
    k.x = int32_t(i % 16), k.y = int32_t((i / 16) % 16), k.z = int32_t(i / 256);
    k.level = int8_t(i % 3);
    k.SetEntityId(uint32_t(i % 5));
    k.user = _KEVVRenderer::kDbUserWord;
  }
  return keys;
}

struct KeyHash
{
  size_t operator()(const _RAtomPos& k) const { return RASTHashTraits::Hash(k); }
};
// Borrows the table's own equality, so both sets agree on which keys are the same.
struct KeyEq
{
  bool operator()(const _RAtomPos& a, const _RAtomPos& b) const { return RASTHashTable::SameKey(a, b); }
};

// Runs one full life of a key set and returns the number of hits. With 4096 distinct keys and a
// set that starts empty, the first find pass gives 4096 and the second, after the even indices are
// removed, 2048, so 6144 in all. The odd indices go last, which leaves the set empty for the next
// call.
template <typename TInsert, typename TFind, typename TRemove>
size_t Cycle(const std::vector<_RAtomPos>& keys, TInsert&& insert, TFind&& find, TRemove&& remove)
{
  size_t found = 0;
  for (const _RAtomPos& k : keys) insert(k);
  for (const _RAtomPos& k : keys) found += find(k);
  for (size_t i = 0; i < keys.size(); i += 2) remove(keys[i]);
  // Hits and misses alternate here, since every second key has just been removed.
  for (const _RAtomPos& k : keys) found += find(k);
  for (size_t i = 1; i < keys.size(); i += 2) remove(keys[i]);
  return found;
}

size_t RastCycle(RASTHashTable& t, const std::vector<_RAtomPos>& keys)
{
  return Cycle(keys, [&](const _RAtomPos& k) { t.FindOrAdd(k); }, [&](const _RAtomPos& k) { return t.Contains(k); },
               [&](const _RAtomPos& k) { t.Remove(k); });
}

size_t StdCycle(std::unordered_set<_RAtomPos, KeyHash, KeyEq>& t, const std::vector<_RAtomPos>& keys)
{
  return Cycle(keys, [&](const _RAtomPos& k) { t.insert(k); }, [&](const _RAtomPos& k) { return t.count(k) != 0; },
               [&](const _RAtomPos& k) { t.erase(k); });
}

void RASTHash(benchmark::State& state)
{
  const std::vector<_RAtomPos> keys = Keys(4096);
  RASTHashTable t;
  std::unordered_set<_RAtomPos, KeyHash, KeyEq> peer;
  peer.reserve(keys.size());
  // Both cycles must end empty as well as agree on the hits: the timed loop reuses t and counts on
  // starting from an empty table.
  if (RastCycle(t, keys) != StdCycle(peer, keys) || t.count != 0 || !peer.empty()) {
    state.SkipWithError("the two sets disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RastCycle(t, keys));
  // An item is a key, not an operation: each key is inserted once, looked up twice and removed
  // once per iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(keys.size()));
}
BENCHMARK(RASTHash);

void UnorderedSet(benchmark::State& state)
{
  const std::vector<_RAtomPos> keys = Keys(4096);
  std::unordered_set<_RAtomPos, KeyHash, KeyEq> peer;
  peer.reserve(keys.size());
  for (auto _ : state) benchmark::DoNotOptimize(StdCycle(peer, keys));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(keys.size()));
}
BENCHMARK(UnorderedSet);

// ---- streaming step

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
  // The low bits hold i, so the values are all distinct, and the upper part is at least 1, so none
  // is zero: i = 3 gives 4 << 40 | 3.
  for (uint32_t i = 0; i < gelms; ++i) v[i] = uint64_t(i % 977 + 1) << 40 | i;
  AppendGElms(s.geom, *GChunkElmMan(stream, s.geom), v.data(), int32_t(gelms));
  s.loaded = 1;
}

// 4096 loaded finest nodes of one timeline source, one live client with room
// for all of them.
struct StreamWorld
{
  static constexpr int32_t kSide = 16;
  std::unique_ptr<_StreamRec> stream = std::make_unique<_StreamRec>();
  std::unique_ptr<_KmRendVScene> scene = std::make_unique<_KmRendVScene>();
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
  std::vector<_RendKEVVGraphNode> nodes;
  int32_t entity = -1;

  StreamWorld()
  {
    for (int32_t x = 0; x < kSide; ++x)
      for (int32_t y = 0; y < kSide; ++y)
        for (int32_t z = 0; z < kSide; ++z) {
          // One timeline per cell of the 16 x 16 x 16 grid, at the cells where the nodes below are
          // placed. The state filled through states[0] exists only once InsertAndGet has run.
          const int32_t t = stream->timelines.GetOrAlloc(x, y, z, 0, 1);
          _RAtomTimeline& tl = stream->timelines.slots[t];
          tl.InsertAndGet(uint64_t(1000) << 32);
          Fill(*stream, tl.states[0], 1, 64);
        }
    r->SetRenderContext(scene.get());
    r->serverStreaming = 1;
    const int32_t source = r->AllocSource();
    r->SetSource(source, stream.get(), 0, 0, 1);
    entity = r->CreateEntity(source, 20);
    // Sized once and not resized afterwards, because Frame hands out pointers to the elements.
    nodes.resize(size_t(kSide) * kSide * kSide);
    for (size_t i = 0; i < nodes.size(); ++i) {
      _RendKEVVGraphNode& n = nodes[i];
      n = {};
      n.entityId = entity;
      // Same digit split as in Keys, scaled by the node edge 1 << 13 = 8192: i = 300 lands at
      // (98304, 16384, 8192), over the timeline at (12, 2, 1).
      n.x = int32_t(i % kSide) << 13, n.y = int32_t((i / kSide) % kSide) << 13, n.z = int32_t(i / (kSide * kSide)) << 13;
      n.SetSdp(13);
      n.SetStatusBits(NODE_STATUS_TERM_DATA);
      n.childFlags = 255; // finest: every child known empty
      n.vramResource = -1;
      n.timelineIdx = n.stateIdx = -2;
    }
    const uint32_t slot[] = {1};
    const uint64_t gid[] = {7};
    r->streaming.AddClients(slot, gid, 1, nullptr);
    // Raised to the node count, 4096, since the check in StreamNodes expects an action for every
    // node from a single frame.
    r->streaming.clients[1].minRAtomsPerFrame = int32_t(nodes.size());
  }
  // Members are destroyed in reverse order, which would free nodes before r. Resetting r first
  // lets the renderer go while the nodes, the scene and the stream it was given are still alive.
  ~StreamWorld() { r.reset(); }

  // Clears what the previous frame left in the client and in the nodes before queueing, so that
  // each call streams the full set again and iterations stay comparable. The clearing and queueing
  // are part of the timed work.
  void Frame()
  {
    _ClientStreamRec& c = r->streaming.clients[1];
    c.actions.count = 0;
    c.emptyMarks.ResetParams();
    for (_RendKEVVGraphNode& n : nodes) {
      n.streamedToMask = 0;
      r->QueueStreamCandidate(&n, 1u | (20u << 6));
    }
    r->StreamNodes();
  }
};

// The peer: the same RA_RENDER records written into a plain byte vector.
void Serialise(const StreamWorld& w, std::vector<uint8_t>& out)
{
  // Clearing keeps the capacity, so repeated calls with the same world do not allocate again.
  out.clear();
  for (const _RendKEVVGraphNode& n : w.nodes) {
    RAtomPayload p{};
    // The time must be the one given to InsertAndGet in StreamWorld for the key to match the
    // streamed one.
    p.pos = _RAtomPos(uint32_t(n.entityId), n.x, n.y, n.z, uint8_t(n.Sdp()), uint64_t(1000) << 32);
    // The bit pair 01 repeated eight times. It has to equal what the streaming step produces for
    // nodes whose children are all known empty, or the check in StreamNodes fails.
    p.childCodes = 0x5555;
    const uint32_t kind = RA_RENDER;
    const size_t at = out.size();
    out.resize(at + 4 + sizeof p);
    // Records are packed with no padding after the kind, so the payload may be misaligned and is
    // copied bytewise; record i starts at i * (4 + sizeof p).
    std::memcpy(out.data() + at, &kind, 4);
    std::memcpy(out.data() + at + 4, &p, sizeof p);
  }
}

void StreamNodes(benchmark::State& state)
{
  StreamWorld w;
  w.Frame();
  std::vector<uint8_t> peer;
  Serialise(w, peer);
  const _ClientStreamRec& c = w.r->streaming.clients[1];
  bool same = c.actions.count >= w.nodes.size();
  // With too few actions this unsigned difference wraps, but same is then already false and the
  // loop never uses it.
  const size_t first = c.actions.count - w.nodes.size(); // after the source and entity info
  for (size_t i = 0; same && i < w.nodes.size(); ++i) {
    const StreamAction& a = c.actions.items[first + i];
    RAtomPayload p;
    std::memcpy(&p, peer.data() + i * (4 + sizeof(RAtomPayload)) + 4, sizeof p);
    // The comparison goes by index, so the streamed actions must also come in the order the nodes
    // were queued.
    same = a.kind == RA_RENDER && RASTHashTable::SameKey(a.ra.pos, p.pos) && a.ra.childCodes == p.childCodes;
  }
  if (!same) {
    state.SkipWithError("the streamed actions differ from the serialised ones");
    return;
  }
  for (auto _ : state) w.Frame();
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.nodes.size()));
}
BENCHMARK(StreamNodes)->Unit(benchmark::kMicrosecond);

void SerialiseActions(benchmark::State& state)
{
  StreamWorld w;
  std::vector<uint8_t> out;
  out.reserve(w.nodes.size() * (4 + sizeof(RAtomPayload)));
  for (auto _ : state) {
    Serialise(w, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.nodes.size()));
}
BENCHMARK(SerialiseActions)->Unit(benchmark::kMicrosecond);

// ---- extrapolation

constexpr int32_t kMoving = 1024;

struct MovingWorld
{
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
  std::vector<int32_t> ids;

  MovingWorld()
  {
    r->clientStreaming = 1;
    const int32_t s = r->AllocSource();
    r->SetSource(s, 0, nullptr, 0, 0, {{0, 0, 0}, {1, 1, 1}});
    for (int32_t i = 0; i < kMoving; ++i) {
      const int32_t e = r->CreateEntity(s, 16);
      _Entity* E = r->GetEntity(e);
      E->SetAabb({{-64, -64, -64}, {64, 64, 64}});
      E->mRenderFlags |= 8;
      E->mTransformRec.xf.SetMatrix(1, TMatrix4<float>());
      // Ties i to the entity before ReceiveEntityDynamics below is called with i rather than with
      // e.
      r->streaming.entityMap.Set(i, e);
      EntityDynamicsRecord d{};
      d.flags = EntityDynamicsRecord::kValid | EntityDynamicsRecord::kPredicted;
      d.sampleTime = 1;
      d.weight = 1.0f;
      // Speeds run from 1 to 7 and are never zero, so every entity really moves.
      d.velocity[0] = 1.0f + float(i % 7);
      // Elements 0, 5, 10 and 15 are the diagonal, which makes the pose an identity; element 12 is
      // the x translation that X reads back as m(3, 0).
      for (int k = 0; k < 4; ++k) d.pose[5 * k] = 1.0f;
      d.pose[12] = float(i) * 100.0f;
      r->streaming.frameClock.updateStamp = 0;
      r->ReceiveEntityDynamics(0, uint32_t(i), d, 0, false);
      ids.push_back(e);
    }
  }
  float X(int32_t i) const { return r->GetEntity(ids[size_t(i)])->mTransformRec.xf.m(3, 0); }
};

// The peer: per entity the pose at the sample and one second later, mixed by
// the compressed time, written into the entity's transform.
void MatrixLerp(MovingWorld& w, int64_t time, std::vector<TMatrix4<float>>& out)
{
  double dt = double(time) * 1e-6;
  // Beyond 0.1 s the time is compressed, joining with slope 1 and levelling off near 0.414 s: 0.3
  // s becomes about 0.257 s. The benchmarks pass 0.05 and 0.06 s, which stay on the linear side.
  if (dt > 0.1) dt = 0.1 + 0.20000002 * std::atan((dt - 0.1) / 0.20000002);
  const float f = float(dt);
  for (int32_t i = 0; i < kMoving; ++i) {
    // Dereferenced without a test, which relies on MovingWorld having delivered dynamics for each
    // entity.
    const EntityMotion& m = *w.r->streaming.MotionIfAny(w.ids[size_t(i)]);
    float a[16], b[16];
    std::memcpy(a, m.latest.pose, sizeof a);
    std::memcpy(b, m.latest.pose, sizeof b);
    // One unit of velocity is 8192 position units per second. Entity 1 starts at x = 100 with
    // velocity 2, so at 0.05 s it stands at 100 + 16384 * 0.05 = 919.2.
    for (int k = 0; k < 3; ++k) b[12 + k] += m.latest.velocity[k] * 8192.0f;
    TMatrix4<float>& o = out[size_t(i)];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) o(r, c) = a[4 * r + c] + (b[4 * r + c] - a[4 * r + c]) * f;
  }
}

void Extrapolate(benchmark::State& state)
{
  MovingWorld w;
  w.r->ExtrapolateEntitiesOnClient(50000);
  std::vector<TMatrix4<float>> peer(kMoving);
  MatrixLerp(w, 50000, peer);
  // The slowest entity has moved 409.6 units by now, so one that was left in place fails the 0.5
  // tolerance clearly.
  for (int32_t i = 0; i < kMoving; ++i)
    if (std::fabs(w.X(i) - peer[size_t(i)](3, 0)) > 0.5f) {
      state.SkipWithError("extrapolation and interpolation disagree");
      return;
    }
  int64_t t = 50000;
  for (auto _ : state) {
    // The first timed call uses 60000, which already differs from the 50000 of the check above.
    t = t == 50000 ? 60000 : 50000; // the transform changes every frame
    w.r->ExtrapolateEntitiesOnClient(t);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMoving);
}
BENCHMARK(Extrapolate);

void MatrixInterpolation(benchmark::State& state)
{
  MovingWorld w;
  std::vector<TMatrix4<float>> out(kMoving);
  int64_t t = 50000;
  for (auto _ : state) {
    t = t == 50000 ? 60000 : 50000;
    MatrixLerp(w, t, out);
    // The write into the entity belongs to the timed work, as the extrapolation on the other side
    // updates the transforms too.
    for (int32_t i = 0; i < kMoving; ++i)
      w.r->GetEntity(w.ids[size_t(i)])->mTransformRec.xf.SetMatrix(1, out[size_t(i)]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMoving);
}
BENCHMARK(MatrixInterpolation);

} // namespace
