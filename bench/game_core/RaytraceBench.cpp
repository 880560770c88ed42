// The raytracer's preparations against their peers, each pair timed in one
// benchmark so that the ratio holds on a noisy machine:
// - the sky pyramid of a 4096 x 2048 sky (levels 1..7 from a half-float level
//   0) against stb_image_resize's stbir_resize_float_generic with the box
//   filter, from the same level 0 (widened to floats) to the same seven sizes;
//   the levels must agree within half precision before any time is reported;
// - the 137 direction sample sets made (relaxed and saved) against the same
//   sets loaded from their files; no library relaxes a set, so this ratio says
//   what the file cache saves.
//   build/release/bench/bench_game_core --benchmark_filter='Raytrace'
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"

#include "km_t/TLogStream.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A smooth sky with a bright sun, as half floats and as the same values in floats.
void MakeLevelZero(Bitmap<KmHalf3>& level, std::vector<float>& floats, int w, int h)
{
  level.Create(w, h, true, nullptr);
  floats.resize(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = float(x) / float(w), v = float(y) / float(h);
      const float sun = std::exp(-((u - 0.3f) * (u - 0.3f) + (v - 0.6f) * (v - 0.6f)) * 400.0f) * 50.0f;
      const float rgb[3] = {0.2f + 0.5f * v + sun, 0.3f + 0.4f * v + sun, 0.6f + 0.3f * u + sun};
      KmHalf3& t = level.data[size_t(y) * size_t(w) + size_t(x)];
      KmHalf3FromVec3(t.c, rgb);
      for (int c = 0; c < 3; ++c) floats[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] = KmHalfToFloat(t.c[c]);
    }
}

void PeerPyramid(const std::vector<float>& level0, int w, int h, std::vector<std::vector<float>>& out)
{
  out.resize(7);
  for (int n = 1; n <= 7; ++n) {
    const int lw = std::max(w >> n, 1), lh = std::max(h >> n, 1);
    out[size_t(n - 1)].resize(size_t(lw) * size_t(lh) * 3);
    stbir_resize_float_generic(level0.data(), w, h, 0, out[size_t(n - 1)].data(), lw, lh, 0, 3,
                               STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                               STBIR_COLORSPACE_LINEAR, nullptr);
  }
}

void BM_RaytraceSkyPyramidVsStbir(benchmark::State& state)
{
  const int w = 4096, h = 2048;
  auto sky = std::make_unique<_KERaytrace::_SkyProps>();
  sky->Reset();
  std::vector<float> level0;
  MakeLevelZero(sky->mLevels[0], level0, w, h);
  std::vector<std::vector<float>> peer;

  // Both sides make the same levels: within half precision (each of our steps truncates).
  for (int n = 1; n <= 7; ++n) sky->_GenHDRMipmap(n);
  PeerPyramid(level0, w, h, peer);
  for (int n = 1; n <= 7; ++n) {
    const Bitmap<KmHalf3>& l = sky->mLevels[n];
    const std::vector<float>& p = peer[size_t(n - 1)];
    for (size_t i = 0; i < p.size(); ++i) {
      const float ours = KmHalfToFloat(l.data[i / 3].c[i % 3]);
      if (std::fabs(ours - p[i]) > std::fabs(p[i]) * float(n) * 3.0f / 1024.0f + 1e-4f) {
        state.SkipWithError("the pyramid and the peer's levels differ");
        sky->Release();
        return;
      }
    }
  }

  double oursTime = 0.0, peerTime = 0.0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int n = 1; n <= 7; ++n) sky->_GenHDRMipmap(n);
    const Clock::time_point t1 = Clock::now();
    PeerPyramid(level0, w, h, peer);
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(sky->mLevels[7].data);
    benchmark::DoNotOptimize(peer.back().data());
    oursTime += Seconds(t0, t1);
    peerTime += Seconds(t1, t2);
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = oursTime / n * 1e3;
  state.counters["stbir_ms"] = peerTime / n * 1e3;
  state.counters["ratio"] = oursTime / peerTime;
  sky->Release();
}
BENCHMARK(BM_RaytraceSkyPyramidVsStbir)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RaytraceDirSetsMadeVsLoaded(benchmark::State& state)
{
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ke_bench_dirsets_" + std::to_string(::getpid()));
  double made = 0.0, loaded = 0.0;
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    auto rt = std::make_unique<_KERaytrace>();
    std::snprintf(rt->mDataFolder, sizeof rt->mDataFolder, "%s", folder.c_str());
    const Clock::time_point t0 = Clock::now();
    rt->_MakeAllDirSets();
    const Clock::time_point t1 = Clock::now();
    auto again = std::make_unique<_KERaytrace>();
    std::snprintf(again->mDataFolder, sizeof again->mDataFolder, "%s", folder.c_str());
    again->_MakeAllDirSets();
    const Clock::time_point t2 = Clock::now();
    if (again->mSpecular.mSet.mCount != rt->mSpecular.mSet.mCount ||
        std::memcmp(again->mDiffuseSets[16][0].mData, rt->mDiffuseSets[16][0].mData, 1000 * 12) != 0) {
      state.SkipWithError("the loaded sets differ from the made ones");
      break;
    }
    made += Seconds(t0, t1);
    loaded += Seconds(t1, t2);
  }
  std::filesystem::remove_all(folder);
  const double n = double(state.iterations());
  state.counters["made_s"] = made / n;
  state.counters["loaded_ms"] = loaded / n * 1e3;
  state.counters["ratio"] = made / loaded;
}
BENCHMARK(BM_RaytraceDirSetsMadeVsLoaded)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
