// The per-frame settings pass of the post-process effects (every "Dev/..." value they keep
// in step, through the registry's changed-value rule) against a plain
// std::unordered_map<std::string, double> read of the same keys.
#include "Studio/Render/PostprocessEffect.h"

#include "Core/Log/KELog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Runs one table of keys and values through the settings registry and through a hash map, after
// checking that both give the same floats. The registry side hands each key its own float, which
// is kept from one iteration to the next, so the timing shows the repeated pass over settings
// already in step.
struct Setting {
  const char* key;
  float value;
};
const std::vector<Setting> kSettings = {
  {"Dev/EnableDOF", 0}, {"Effect/FXAA", 1}, {"Dev/EnableToneMapping", 0}, {"Dev/ToneMapping/Brightness", 0},
  {"Dev/ToneMapping/Contrast", 1.001f}, {"Dev/EnableOutline", 1}, {"Dev/EnableSSR", 0}, {"Dev/EnableSSAO", 0},
  {"Dev/SSAORadius", 1}, {"Dev/SSAOIntensity", 0.8f}, {"Dev/GodRays", 1}, {"Dev/GodRays/Intensity", 2},
  {"Dev/GodRays/Exposure", 0.25f}, {"Dev/LensFlare", 1}, {"Dev/LensFlare/Intensity", 1},
  {"Dev/EnableScreenColor", 1}, {"Dev/EnableScreenTransition", 1}, {"Dev/ScreenTransition/AnimationDuration", 2},
  {"Dev/ScreenTransition/FadeType", 0}};

// Both sides end with the same values; checked once before the timings mean anything.
void CheckSame()
{
  std::vector<float> ours;
  for (const Setting& s : kSettings) {
    float v = s.value;
    ke::studio::SyncSetting(s.key, v);
    // Stored after the call, so the comparison sees the value as SyncSetting left it.
    ours.push_back(v);
  }
  std::unordered_map<std::string, double> map;
  for (const Setting& s : kSettings) map[s.key] = s.value;
  // The map holds doubles, but a float widened to double and narrowed again is unchanged, so exact
  // comparison works even for 1.001f.
  for (size_t i = 0; i < kSettings.size(); ++i)
    if (ours[i] != float(map.at(kSettings[i].key))) {
      std::fprintf(stderr, "settings differ at %s\n", kSettings[i].key);
      std::abort();
    }
}

void BM_EffectSettingsPass(benchmark::State& state)
{
  CheckSame();
  std::vector<float> values;
  for (const Setting& s : kSettings) values.push_back(s.value);
  for (auto _ : state) {
    for (size_t i = 0; i < kSettings.size(); ++i) ke::studio::SyncSetting(kSettings[i].key, values[i]);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_EffectSettingsPass);

void BM_PlainMapRead(benchmark::State& state)
{
  std::unordered_map<std::string, double> map;
  for (const Setting& s : kSettings) map[s.key] = s.value;
  // The strings are built before the loop; looking up by const char* would construct a temporary
  // string for each read.
  std::vector<std::string> keys;
  for (const Setting& s : kSettings) keys.emplace_back(s.key);
  std::vector<float> values(kSettings.size());
  for (auto _ : state) {
    for (size_t i = 0; i < kSettings.size(); ++i) {
      const auto it = map.find(keys[i]);
      // The values start at zero, so the first pass stores the non-zero settings and later passes
      // only find and compare.
      if (it != map.end() && float(it->second) != values[i]) values[i] = float(it->second);
    }
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_PlainMapRead);

} // namespace
