// The Lua reset's walk (DestroyObjectsForLuaReset) over 100,000 unsaved objects, once as
// one flat list below the root and once as one chain, with the ratio chain / flat as the
// counter "ratio": the walk costs the size of the tree, whatever its shape (goal: within
// 2x). The chain is linked by hand, far deeper than a live scene may nest, so that a walk
// that asks each object's ancestors shows. Both resets are checked to leave the root alone
// before anything is reported.
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using ke::scene::Object;
using ke::scene::Scene;

constexpr int kObjects = 100000;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "scene reset bench: %s\n", what);
  std::abort();
}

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

struct Tree
{
  Scene scene{"ServerScene", nullptr, nullptr, true, nullptr};
  explicit Tree(bool chain)
  {
    Object* root = scene.GetRootObject().get();
    Object* cur = root;
    for (int i = 0; i < kObjects; ++i) {
      Object* o = AppendWired(scene, chain ? cur : root);
      cur = o;
    }
  }
  ~Tree() { scene.ForceDestroyAllObjects(); }
};

// Nanoseconds of one reset of a fresh tree.
double TimeReset(bool chain)
{
  Tree tree(chain);
  Check(tree.scene.GetObjectRegistry().size() == kObjects + 1u, "tree not built");
  const auto t0 = std::chrono::steady_clock::now();
  tree.scene.DestroyObjectsForLuaReset(true);
  const auto t1 = std::chrono::steady_clock::now();
  Check(tree.scene.GetObjectRegistry().size() == 1u && tree.scene.GetRootObject()->mChildren.empty(),
        "objects left after the reset");
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

void BM_LuaResetWalkChainVsFlat100000(benchmark::State& state)
{
  double chainNs = 0, flatNs = 0;
  for (auto _ : state) {
    chainNs += TimeReset(true);
    flatNs += TimeReset(false);
  }
  state.counters["chain_ms"] = benchmark::Counter(chainNs / 1e6 / state.iterations());
  state.counters["flat_ms"] = benchmark::Counter(flatNs / 1e6 / state.iterations());
  state.counters["ratio"] = chainNs / flatNs;
}

} // namespace

BENCHMARK(BM_LuaResetWalkChainVsFlat100000)->Unit(benchmark::kMillisecond)->Iterations(5);
