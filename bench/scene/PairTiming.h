// The scene benchmarks' interleaved timing: each iteration runs our side, then
// the peer, and the counters give each side's time and the ratio ours / peer.
#pragma once

#include <benchmark/benchmark.h>

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/SceneTypeRegistration.h"

#include <chrono>
#include <mutex>
#include <string>

namespace scenebench {

// The type registry once per process, whichever benchmark of the binary runs first; the
// render records too, for the benchmarks that load materials and sky assets.
inline void EnsureSceneTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    ::KETypeInstallAssetRegistrars();
    ::KETypeInstallMathRegistrars();
    ::KETypeInstallImageRegistrars();
    ::KETypeInstallRenderRegistrars();
    ke::render::KETypeInstallEffectRegistrars();
    ::KETypeInstallTextureRegistrars();
    ::KETypeInstallResourceRegistrars();
    ke::KETypeInstallSceneRegistrars();
    ::KETypeRegisterAll();
  });
}

struct PairTimes
{
  double oursNs = 0, peerNs = 0;
};

template <class Ours, class Peer>
PairTimes TimeInterleaved(benchmark::State& state, Ours&& ours, Peer&& peer)
{
  using Clock = std::chrono::steady_clock;
  PairTimes t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    peer();
    auto t2 = Clock::now();
    t.oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    t.peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  return t;
}

// "ours_<unit>" and "peer_<unit>": each side's time per iteration divided by
// perUnit (1000 for microseconds, the calls per iteration for ns per call).
inline void ReportPair(benchmark::State& state, const PairTimes& t, const std::string& unit, double perUnit)
{
  state.counters["ours_" + unit] = benchmark::Counter(t.oursNs / perUnit / state.iterations());
  state.counters["peer_" + unit] = benchmark::Counter(t.peerNs / perUnit / state.iterations());
  state.counters["ratio"] = t.oursNs / t.peerNs;
}

} // namespace scenebench
