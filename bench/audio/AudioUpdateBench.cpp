// The device's per-frame update with 32 playing voices against a plain OpenAL loop that
// polls the same sources, on the null driver (which mixes in real time).
#include "AudioOpenAL.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct Rig
{
  std::unique_ptr<ke::audio::AudioOpenAL> audio;
  std::shared_ptr<ke::Asset> asset;
  std::vector<std::shared_ptr<ke::audio::AudioSource>> sources;

  Rig()
  {
    setenv("ALSOFT_DRIVERS", "null", 1);
    static const bool types = [] {
      ::KETypeInstallAssetRegistrars();
      ::KETypeInstallMathRegistrars();
      ::KETypeRegisterAll();
      return true;
    }();
    (void)types;
    audio = std::make_unique<ke::audio::AudioOpenAL>();
    std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Sources/Audio/Tests/Data/mono-44100-half.ogg", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    asset = std::make_shared<ke::Asset>();
    asset->mType = ke::AudioFileResource::kType;
    asset->mRelPath = "bench.ogg";
    auto resource = std::make_shared<ke::AudioFileResource>();
    resource->mBytes = bytes.str();
    asset->mResource.SetShared(std::move(resource), ke::AudioFileResource::kType);
    for (int i = 0; i < 32; ++i) {
      auto s = audio->CreateSource(asset, nullptr, true);
      if (!s) break;
      s->SetLoop(true);
      s->Play();
      sources.push_back(s);
    }
    audio->Update();
  }
};

void BM_DeviceUpdate(benchmark::State& state)
{
  Rig rig;
  if (!rig.audio->IsUsable() || rig.sources.size() != 32) {
    state.SkipWithError("no null device");
    return;
  }
  for (auto _ : state) rig.audio->Update();
  state.counters["voices"] = double(rig.audio->GetVoiceCount());
}
BENCHMARK(BM_DeviceUpdate);

void BM_PlainPoll(benchmark::State& state)
{
  Rig rig;
  if (!rig.audio->IsUsable() || rig.sources.size() != 32) {
    state.SkipWithError("no null device");
    return;
  }
  std::vector<ALuint> names;
  for (auto& s : rig.sources) names.push_back(static_cast<ke::audio::AudioSourceOpenAL*>(s.get())->GetVoice());
  for (auto _ : state) {
    int playing = 0;
    for (ALuint n : names) {
      ALint st = 0;
      alGetSourcei(n, AL_SOURCE_STATE, &st);
      playing += st == AL_PLAYING;
    }
    benchmark::DoNotOptimize(playing);
  }
}
BENCHMARK(BM_PlainPoll);

} // namespace
