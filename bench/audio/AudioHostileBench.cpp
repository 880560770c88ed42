// A world's hostile sound files on the device (null OpenAL driver): how long the frame
// thread's CreateSource (what Audio:PlaySound does) takes for six hours of silence in a
// 2 MB Ogg, once and asked every frame, and what four 29-minute sounds keep. Run each
// benchmark in its own process: "peak MiB" is the process's peak resident size.
#include "AudioBenchUtil.h"
#include "AudioOpenAL.h"
#include "Audio/AudioTypeRegistration.h"
#include "Audio/Tests/SilentOgg.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/MemoryStats.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string Tone(const char* name)
{
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Sources/Audio/Tests/Data/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().empty()) throw std::runtime_error(std::string("missing tone ") + name);
  return bytes.str();
}

// VmHWM or VmRSS of this process, in MiB.
double StatusMiB(const char* key)
{
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
  return 0.0;
}

std::unique_ptr<ke::audio::AudioOpenAL> Device()
{
  static const bool ready = [] {
    setenv("ALSOFT_DRIVERS", "null", 1);
    EnsureAudioBenchTypes();
    KETypeInstallAudioRegistrars();
    return true;
  }();
  (void)ready;
  return std::make_unique<ke::audio::AudioOpenAL>();
}

std::shared_ptr<ke::Asset> SoundAsset(const std::string& path, const std::string& bytes)
{
  auto asset = std::make_shared<ke::Asset>();
  asset->mType = ke::AudioFileResource::kType;
  asset->mRelPath = path;
  auto resource = std::make_shared<ke::AudioFileResource>();
  resource->mBytes = bytes;
  asset->mResource.SetShared(std::move(resource), ke::AudioFileResource::kType);
  return asset;
}

// One frame-thread call per iteration on one asset (range 0: a new asset each time;
// range 1: 0 when the file states no length), then frames until the sound settled.
void BM_PlaySoundSixHourSilence(benchmark::State& state)
{
  const std::string bytes = ke::audio::test::MakeSilentOgg(Tone("mono-22050-6s.ogg"), 6 * 3600.0, state.range(1) != 0);
  auto device = Device();
  if (!device->IsUsable()) return state.SkipWithError("no null OpenAL device");
  auto asset = SoundAsset("sounds/six-hours.ogg", bytes);
  double longest = 0.0;
  for (auto _ : state) {
    if (state.range(0) == 0) asset = SoundAsset("sounds/six-hours.ogg", bytes);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    auto source = device->CreateSource(asset, &error, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    longest = std::max(longest, seconds);
    if (source) source->Play();
    device->Update();
    while (source && source->IsPlaying() && source->GetPlaybackLength() == 0.0f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      device->Update();
    }
  }
  state.counters["longest s"] = longest;
  state.counters["peak MiB"] = StatusMiB("VmHWM:");
  state.counters["file MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_PlaySoundSixHourSilence)->Args({0, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaySoundSixHourSilence)->Args({1, 1})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaySoundSixHourSilence)->Args({0, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaySoundSixHourSilence)->Args({1, 0})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Four 29-minute sounds played at once: the decoded samples the device keeps.
void BM_FourTwentyNineMinuteSounds(benchmark::State& state)
{
  const std::string bytes = ke::audio::test::MakeSilentOgg(Tone("mono-44100-1s.ogg"), 29 * 60.0);
  for (auto _ : state) {
    auto device = Device();
    if (!device->IsUsable()) return state.SkipWithError("no null OpenAL device");
    std::vector<std::shared_ptr<ke::Asset>> assets;
    std::vector<std::shared_ptr<ke::audio::AudioSource>> sources;
    double frameCall = 0.0;
    for (int i = 0; i < 4; ++i) {
      assets.push_back(SoundAsset("sounds/long" + std::to_string(i) + ".ogg", bytes));
      const auto start = std::chrono::steady_clock::now();
      auto source = device->CreateSource(assets.back(), nullptr, false);
      frameCall = std::max(frameCall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (source) source->Play();
      if (source) sources.push_back(source);
    }
    // Until every sound has its buffer or has been refused.
    for (;;) {
      device->Update();
      bool settled = true;
      for (auto& s : sources) settled = settled && (s->GetPlaybackLength() > 0.0f || !s->IsPlaying());
      if (settled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ke::studio::MemoryStatsRecord stats;
    device->GetMemoryStats(stats);
    state.counters["kept MiB"] = double(stats.memory["Audio Buffers"]) / 1048576.0;
    state.counters["buffers"] = double(stats.counters["Audio Buffers"]);
    state.counters["longest call s"] = frameCall;
    state.counters["peak MiB"] = StatusMiB("VmHWM:");
    state.counters["file MB"] = double(bytes.size()) / 1e6;
  }
}
BENCHMARK(BM_FourTwentyNineMinuteSounds)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
