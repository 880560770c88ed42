// Scene files and change detection against the work they stand on, each pair in one loop
// (interleaved), with the ratio ours / peer as the counter "ratio":
// - loading a 10,000-object scene document into a bound scene (LoadFromAsset) against
//   parsing the same document with the node tree alone;
// - HasUnsavedChanges on that scene against writing its binary record alone.
// Each pair checks that both sides agree before it is timed.
#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Transform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

using ke::scene::Object;
using ke::scene::Scene;
using Clock = std::chrono::steady_clock;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "scene record bench: results differ: %s\n", what);
  std::abort();
}

struct SceneHolder
{
  Scene scene{"ServerScene", nullptr, nullptr, true, nullptr};
  ~SceneHolder() { scene.ForceDestroyAllObjects(); }
};

// 100 groups of 99 objects under the root, each with a point light: 10,000 objects.
void Build(Scene& scene)
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    ke::KETypeInstallSceneRegistrars();
    KETypeRegisterAll();
  });
  for (int g = 0; g < 100; ++g) {
    auto group = scene.CreateObject(nullptr, "group" + std::to_string(g));
    group->mSave = true;
    for (int i = 0; i < 99; ++i) {
      auto o = scene.CreateObject(group.get(), "object" + std::to_string(i));
      o->mSave = true;
      o->GetTransform()->SetLocalPos({float(i), float(g), 0.5f});
      o->AddPointLight();
    }
  }
}

std::string Document(Scene& scene)
{
  ke::XNode doc;
  scene.XSer(doc);
  std::string text;
  Check(ke::XNode::BuildXMLText(doc, "", text), "document");
  return text;
}

void BM_LoadSceneFile10000(benchmark::State& state)
{
  SceneHolder source;
  Build(source.scene);
  const std::string text = Document(source.scene);
  auto asset = std::make_shared<ke::Asset>();
  asset->mType = Scene::kType;
  asset->mFilePath = "bench.keScene";

  SceneHolder target;
  asset->mContent = text;
  Check(target.scene.LoadFromAsset(asset), "scene loads");
  Check(target.scene.GetRootObject()->CountObjects() == 10001, "object count");
  Check(Document(target.scene) == text, "the loaded scene writes the same document");
  ke::XNode peer;
  Check(ke::XNode::LoadXMLFileStr(peer, text, ""), "peer parses");

  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    asset->mContent = text;
    benchmark::DoNotOptimize(target.scene.LoadFromAsset(asset));
    auto t1 = Clock::now();
    std::string copy = text; // the same copy the asset's content costs ours
    ke::XNode tree;
    benchmark::DoNotOptimize(ke::XNode::LoadXMLFileStr(tree, copy, ""));
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ours_ms"] = benchmark::Counter(oursNs / 1e6 / state.iterations());
  state.counters["peer_ms"] = benchmark::Counter(peerNs / 1e6 / state.iterations());
  state.counters["ratio"] = oursNs / peerNs;
}

void BM_HasUnsavedChanges10000(benchmark::State& state)
{
  SceneHolder holder;
  Build(holder.scene);
  holder.scene.RememberSavedState();
  Check(!holder.scene.HasUnsavedChanges(), "clean after remembering");
  ke::XFile check;
  check.SaveTypeVer(Scene::kType, 1);
  holder.scene.GetRootObject()->XSave(check, true);
  ke::XFile image;
  holder.scene.XSave(image, true);
  Check(check.data == image.data, "the peer writes the image compared");

  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(holder.scene.HasUnsavedChanges());
    auto t1 = Clock::now();
    ke::XFile record;
    holder.scene.GetRootObject()->XSave(record, true);
    benchmark::DoNotOptimize(record.data.data());
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ours_us"] = benchmark::Counter(oursNs / 1e3 / state.iterations());
  state.counters["peer_us"] = benchmark::Counter(peerNs / 1e3 / state.iterations());
  state.counters["ratio"] = oursNs / peerNs;
}

} // namespace

BENCHMARK(BM_LoadSceneFile10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HasUnsavedChanges10000)->Unit(benchmark::kMillisecond);
