// The renderer core's tables against the standard containers doing the same
// work, each pair in one binary so that ratios hold on a loaded machine:
// - RAtomPosHash: insert N R-atom positions spread over 8 levels into an empty
//   index, then find every one, against std::unordered_set of the same keys;
// - entities: create, update and remove a batch of entities per iteration
//   (removal delays 0, so ids and records recycle) against
//   std::unordered_map<int32_t, _Entity> inserting, updating and erasing the
//   same ids and records.
// Each benchmark checks that both sides found or kept the same things before
// it reports.
//   build/release/bench/bench_kmRendScene --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true   (one line)
#include "kmRendScene/kmRendKEVV.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace KERendVolume;

namespace {

struct Key
{
  int32_t x, y, z, level;
  bool operator==(const Key&) const = default;
};

struct KeyHash
{
  size_t operator()(const Key& k) const noexcept
  {
    uint64_t h = uint64_t(uint32_t(k.x)) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(uint32_t(k.y)) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2)) * 0xBF58476D1CE4E5B9ull;
    h ^= (uint64_t(uint32_t(k.z)) + 0x94D049BB133111EBull + (h << 6) + (h >> 2)) * 0x94D049BB133111EBull;
    h ^= uint64_t(uint32_t(k.level)) + (h << 6) + (h >> 2);
    return size_t(h ^ (h >> 31));
  }
};

const std::vector<Key>& Keys(size_t n)
{
  static std::vector<Key> keys;
  if (keys.size() != n) {
    keys.clear();
    std::unordered_set<Key, KeyHash> seen;
    std::mt19937 rng(46);
    std::uniform_int_distribution<int32_t> coord(-4096, 4095), level(-4, 3);
    while (keys.size() < n) {
      const Key k{coord(rng), coord(rng), coord(rng), level(rng)};
      if (seen.insert(k).second) keys.push_back(k);
    }
  }
  return keys;
}

void BM_RAtomPosHash_InsertFind(benchmark::State& state)
{
  const auto& keys = Keys(size_t(state.range(0)));
  int64_t found = 0, sum = 0;
  for (auto _ : state) {
    auto h = std::make_unique<RAtomPosHash>();
    for (size_t i = 0; i < keys.size(); ++i) h->Insert(keys[i].x, keys[i].y, keys[i].z, keys[i].level, int32_t(i));
    found = sum = 0;
    for (const Key& k : keys) {
      const int32_t v = h->Find(k.x, k.y, k.z, k.level);
      found += v >= 0;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  const int64_t n = int64_t(keys.size());
  if (found != n || sum != n * (n - 1) / 2) state.SkipWithError("RAtomPosHash lost keys");
  state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_UnorderedSet_InsertFind(benchmark::State& state)
{
  const auto& keys = Keys(size_t(state.range(0)));
  int64_t found = 0;
  for (auto _ : state) {
    auto s = std::make_unique<std::unordered_set<Key, KeyHash>>();
    for (const Key& k : keys) s->insert(k);
    found = 0;
    for (const Key& k : keys) found += s->find(k) != s->end();
    benchmark::DoNotOptimize(found);
  }
  if (found != int64_t(keys.size())) state.SkipWithError("unordered_set lost keys");
  state.SetItemsProcessed(state.iterations() * int64_t(keys.size()) * 2);
}

BENCHMARK(BM_RAtomPosHash_InsertFind)->Arg(100000);
BENCHMARK(BM_UnorderedSet_InsertFind)->Arg(100000);

// One update of the kind the world driver makes each time it binds an entity.
_EntityBounds Bounds(int32_t id)
{
  _EntityBounds b{};
  b.boundsKind = _EntityBounds::kExplicitBox;
  b.nodeSdpMaxHint = uint8_t(18 + (id & 3));
  b.aabb = {{0, 0, 0}, {id, 64, 64}};
  return b;
}

struct EntityRig
{
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
  int32_t source;
  EntityRig()
  {
    r->EntityMan().removalDelayMs = 0;
    r->EntityMan().removalDelayFrames = 0;
    source = r->AllocSource();
    r->SetSource(source, 3, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 0, KmAabbI::Empty());
  }
};

void BM_Entities_CreateUpdateRemove(benchmark::State& state)
{
  const int32_t batch = int32_t(state.range(0));
  EntityRig rig;
  _KmTransformRec header;
  header.Reset();
  std::vector<int32_t> ids(static_cast<size_t>(batch));
  int64_t check = 0;
  for (auto _ : state) {
    check = 0;
    for (int32_t i = 0; i < batch; ++i) ids[size_t(i)] = rig.r->CreateEntity(rig.source, 20);
    for (int32_t id : ids) rig.r->UpdateEntity(id, uint32_t(id), header, Bounds(id), 0, 12, 20, false);
    for (int32_t id : ids) check += rig.r->GetEntity(id)->mNodeSdpMax + rig.r->GetEntity(id)->mBounds.aabb.max[0];
    for (int32_t id : ids) rig.r->RemoveEntity(id);
  }
  int64_t want = 0;
  for (int32_t id = 0; id < batch; ++id) want += 18 + (id & 3) + id;
  if (check != want || rig.r->EntityMan().slots.count != 0) state.SkipWithError("entity table lost records");
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_UnorderedMap_InsertUpdateErase(benchmark::State& state)
{
  const int32_t batch = int32_t(state.range(0));
  auto templ = std::make_unique<_Entity>();
  templ->Reset();
  templ->mNodeSdpMin = 10;
  templ->mNodeSdpMax = 17;
  std::unordered_map<int32_t, _Entity> map;
  int64_t check = 0;
  for (auto _ : state) {
    check = 0;
    for (int32_t id = 0; id < batch; ++id) {
      _Entity& e = map.emplace(id, *templ).first->second;
      e.mId = id;
    }
    for (int32_t id = 0; id < batch; ++id) {
      _Entity& e = map.find(id)->second;
      const _EntityBounds b = Bounds(id);
      if (std::memcmp(&e.mBounds, &b, sizeof b) != 0) {
        e.mBounds = b;
        e.MarkChanged();
      }
      e.mTransformRec.xf.SetMatrix(uint32_t(id), TMatrix4<float>());
      e.MarkTransformChanged();
      e.mNodeSdpMin = 12;
      e.mNodeSdpMax = int8_t(b.nodeSdpMaxHint);
    }
    for (int32_t id = 0; id < batch; ++id) {
      const _Entity& e = map.find(id)->second;
      check += e.mNodeSdpMax + e.mBounds.aabb.max[0];
    }
    for (int32_t id = 0; id < batch; ++id) map.erase(id);
  }
  int64_t want = 0;
  for (int32_t id = 0; id < batch; ++id) want += 18 + (id & 3) + id;
  if (check != want || !map.empty()) state.SkipWithError("unordered_map lost records");
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_Entities_CreateUpdateRemove)->Arg(1000);
BENCHMARK(BM_UnorderedMap_InsertUpdateErase)->Arg(1000);

} // namespace
