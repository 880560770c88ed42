// The device's per-frame update with 32 playing voices and one streamed track against a
// plain OpenAL loop that polls the same 33 sources (and the track's processed buffers),
// on the null driver (which mixes in real time).
#include "AudioBenchUtil.h"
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

// Both benchmarks build their own copy of this setup, so they poll the same number of voices in
// the same state. Members are destroyed in reverse order: the music and the sources go before the
// assets they were made from, and the device goes last.
struct Rig
{
  std::unique_ptr<ke::audio::AudioOpenAL> audio;
  std::shared_ptr<ke::Asset> asset;
  std::vector<std::shared_ptr<ke::audio::AudioSource>> sources;
  std::shared_ptr<ke::Asset> musicAsset;
  std::shared_ptr<ke::audio::AudioMusic> music;

  Rig()
  {
    // Has to come before the device is constructed, since OpenAL Soft reads the variable when it
    // starts.
    setenv("ALSOFT_DRIVERS", "null", 1);
    EnsureAudioBenchTypes();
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
      // A refused source ends the filling early. The list then holds fewer than 32 entries and
      // Ready() turns the run down.
      if (!s) break;
      // The null driver plays in real time, so a half-second tone would finish during the
      // measurement. Looping keeps the voice busy for as long as the benchmark runs.
      s->SetLoop(true);
      s->Play();
      sources.push_back(s);
    }
    std::ifstream musicIn(std::string(KE_SOURCE_ROOT) + "/Sources/Audio/Tests/Data/stereo-44100-11s.ogg",
                          std::ios::binary);
    std::ostringstream musicBytes;
    musicBytes << musicIn.rdbuf();
    musicAsset = std::make_shared<ke::Asset>();
    musicAsset->mType = ke::AudioFileResource::kType;
    musicAsset->mRelPath = "bench-music.ogg";
    auto musicResource = std::make_shared<ke::AudioFileResource>();
    musicResource->mBytes = musicBytes.str();
    musicAsset->mResource.SetShared(std::move(musicResource), ke::AudioFileResource::kType);
    music = audio->CreateMusic(musicAsset.get());
    if (music) {
      music->SetLoop(true);
      music->Play();
    }
    // One update before timing lets the device act on the newly started sounds, so Ready() and the
    // first timed pass see a device that has already been through a frame.
    audio->Update();
  }
  bool Ready() const { return audio->IsUsable() && sources.size() == 32 && music && music->IsPlaying(); }
  // What both loops must agree on before they are timed.
  int Playing() const
  {
    // Each true adds one, so a full rig gives 32 sources plus the track, 33. The music pointer is
    // used without a test, which makes Ready() a precondition.
    int playing = 0;
    for (const auto& s : sources) playing += s->IsPlaying();
    return playing + (music->IsPlaying() ? 1 : 0);
  }
};

void BM_DeviceUpdate(benchmark::State& state)
{
  Rig rig;
  if (!rig.Ready()) {
    state.SkipWithError("no null device");
    return;
  }
  for (auto _ : state) rig.audio->Update();
  // Checked after the loop, because a voice that stopped on the way would have made the later
  // updates cheaper than the benchmark claims.
  if (rig.Playing() != 33) state.SkipWithError("not every source played on");
  state.counters["voices"] = double(rig.audio->GetVoiceCount() + rig.audio->GetMusicCount());
}
BENCHMARK(BM_DeviceUpdate);

void BM_PlainPoll(benchmark::State& state)
{
  Rig rig;
  if (!rig.Ready()) {
    state.SkipWithError("no null device");
    return;
  }
  std::vector<ALuint> names;
  // The casts reach the raw OpenAL names behind the engine's objects, so the plain loop can query
  // the very same sources without going through the device.
  for (auto& s : rig.sources) names.push_back(static_cast<ke::audio::AudioSourceOpenAL*>(s.get())->GetVoice());
  const ALuint track = static_cast<ke::audio::AudioMusicOpenAL*>(rig.music.get())->GetSource();
  names.push_back(track);
  int playing = 0;
  for (auto _ : state) {
    playing = 0;
    for (ALuint n : names) {
      // Starts at a value that isn't AL_PLAYING, so a query that fails to write counts as not
      // playing.
      ALint st = 0;
      alGetSourcei(n, AL_SOURCE_STATE, &st);
      playing += st == AL_PLAYING;
    }
    ALint processed = 0;
    alGetSourcei(track, AL_BUFFERS_PROCESSED, &processed);
    benchmark::DoNotOptimize(processed);
    benchmark::DoNotOptimize(playing);
  }
  // The count is reset on every pass, so this compares the last pass with what the engine's own
  // objects report.
  if (playing != rig.Playing()) state.SkipWithError("the loops disagree on what plays");
}
BENCHMARK(BM_PlainPoll);

} // namespace
