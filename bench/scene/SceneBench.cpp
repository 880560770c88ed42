// The scene tree against plain peers, each pair in one loop (interleaved), with the
// ratio ours / peer as the counter "ratio":
// - world positions of a 1,000-deep chain (linked by hand: a live scene nests at most
//   199 levels) and of a 10,000-child star after the root moves, against a hand-written
//   4x3 multiply over the same local matrices;
// - FindObjectByUid against a std::unordered_map keyed by ke::Guid with its own hash;
// - building and destroying a 10,000-object tree against as many plain shared_ptr nodes.
// Each pair checks that both sides give the same result before it is timed.
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include "PairTiming.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

using ke::scene::Object;
using ke::scene::Scene;
using ke::scene::Transform;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "scene bench: results differ: %s\n", what);
  std::abort();
}

struct SceneHolder
{
  Scene scene{"ServerScene", nullptr, nullptr, true, nullptr};
  ~SceneHolder() { scene.ForceDestroyAllObjects(); }
};

// The peer: parents before children, local matrices composed once, world = local x parent.
struct PeerTree
{
  std::vector<int> parent;
  std::vector<Transform::Mat43> local;
  std::vector<Transform::Mat43> world;

  void Update()
  {
    for (size_t i = 0; i < local.size(); ++i) {
      const Transform::Mat43& l = local[i];
      if (parent[i] < 0) {
        world[i] = l;
        continue;
      }
      const Transform::Mat43& p = world[parent[i]];
      Transform::Mat43& w = world[i];
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
          w.m[r][c] = l.m[r][0] * p.m[0][c] + l.m[r][1] * p.m[1][c] + l.m[r][2] * p.m[2][c] + (r == 3 ? p.m[3][c] : 0.0f);
    }
  }
};

// A wired child as CreateChild makes it, without the nesting bound.
Object* AppendWired(Scene& scene, Object* parent)
{
  auto child = std::make_shared<Object>();
  child->mScene = &scene;
  child->mSelf = child;
  child->RegisterUid(ke::Guid::Generate());
  child->CreateTransform();
  child->mTransform->SetDirty();
  parent->AppendChild(child);
  return child.get();
}

void WorldPositions(benchmark::State& state, bool chain, int count)
{
  SceneHolder holder;
  std::vector<Object*> nodes;
  PeerTree peer;
  Object* top = holder.scene.CreateObject(nullptr, "top").get();
  nodes.push_back(top);
  peer.parent.push_back(-1);
  for (int i = 1; i < count; ++i) {
    Object* o = chain ? AppendWired(holder.scene, nodes.back()) : holder.scene.CreateObject(top, "n").get();
    o->GetTransform()->SetLocalPos({0.5f, 1.0f, 0.25f});
    o->GetTransform()->SetLocalEulerRot({1.0f, 2.0f, 3.0f});
    nodes.push_back(o);
    peer.parent.push_back(chain ? i - 1 : 0);
  }
  for (Object* o : nodes) {
    Transform* t = o->GetTransform();
    peer.local.push_back(Transform::ComposeLocal(t->GetLocalRot(), t->GetLocalScale(), t->GetLocalPos()));
  }
  peer.world.resize(peer.local.size());

  float step = 0.0f;
  auto ours = [&] {
    step += 1.0f;
    top->GetTransform()->SetLocalPos({step, 0.0f, 0.0f});
    float sum = 0.0f;
    for (Object* o : nodes) sum += o->GetTransform()->GetWorldPosition().x;
    return sum;
  };
  auto theirs = [&] {
    peer.local[0].m[3][0] = step;
    peer.Update();
    float sum = 0.0f;
    for (const auto& w : peer.world) sum += w.m[3][0];
    return sum;
  };
  const float a = ours();
  const float b = theirs();
  Check(std::fabs(a - b) <= 1e-3f * std::fabs(b) + 1e-3f, "world positions");

  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { benchmark::DoNotOptimize(ours()); },
    [&] { benchmark::DoNotOptimize(theirs()); });
  scenebench::ReportPair(state, t, "us", 1000.0);
}

void BM_WorldPositionsChain1000(benchmark::State& state) { WorldPositions(state, true, 1000); }
void BM_WorldPositionsStar10000(benchmark::State& state) { WorldPositions(state, false, 10001); }

void BM_FindObjectByUid(benchmark::State& state)
{
  SceneHolder holder;
  std::unordered_map<ke::Guid, std::shared_ptr<Object>> peer;
  std::vector<ke::Guid> ids;
  for (int i = 0; i < 10000; ++i) {
    auto o = holder.scene.CreateObject(nullptr, "o");
    ids.push_back(o->mUid);
    peer.emplace(o->mUid, o);
  }
  for (const ke::Guid& id : ids) Check(holder.scene.FindObjectByUid(id) == peer.find(id)->second.get(), "lookups");
  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { for (const ke::Guid& id : ids) benchmark::DoNotOptimize(holder.scene.FindObjectByUid(id)); },
    [&] { for (const ke::Guid& id : ids) benchmark::DoNotOptimize(peer.find(id)->second.get()); });
  scenebench::ReportPair(state, t, "ns_per_lookup", 10000.0);
}

struct PlainNode
{
  std::vector<std::shared_ptr<PlainNode>> children;
  PlainNode* parent = nullptr;
};

void BM_BuildAndDestroyTree10000(benchmark::State& state)
{
  // Ten children per node, breadth first, 10,000 objects below the root.
  auto ours = [] {
    SceneHolder holder;
    std::vector<Object*> nodes{holder.scene.GetRootObject().get()};
    for (size_t i = 0; nodes.size() <= 10000; ++i)
      for (int c = 0; c < 10 && nodes.size() <= 10000; ++c) nodes.push_back(holder.scene.CreateObject(nodes[i], "n").get());
    const size_t made = holder.scene.GetObjectRegistry().size();
    holder.scene.DestroyAllObjects();
    return made;
  };
  auto theirs = [] {
    auto root = std::make_shared<PlainNode>();
    std::vector<PlainNode*> nodes{root.get()};
    for (size_t i = 0; nodes.size() <= 10000; ++i)
      for (int c = 0; c < 10 && nodes.size() <= 10000; ++c) {
        auto n = std::make_shared<PlainNode>();
        n->parent = nodes[i];
        nodes[i]->children.push_back(n);
        nodes.push_back(n.get());
      }
    const size_t made = nodes.size();
    root.reset();
    return made;
  };
  Check(ours() == theirs(), "node counts");
  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { benchmark::DoNotOptimize(ours()); },
    [&] { benchmark::DoNotOptimize(theirs()); });
  scenebench::ReportPair(state, t, "us", 1000.0);
}

} // namespace

BENCHMARK(BM_WorldPositionsChain1000);
BENCHMARK(BM_WorldPositionsStar10000);
BENCHMARK(BM_FindObjectByUid);
BENCHMARK(BM_BuildAndDestroyTree10000);
