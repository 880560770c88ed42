// Whole-file decoding of sound effects against the plain library calls on the same
// bytes: the engine's path adds the first-channel copy and its checks, nothing more.
#include "AudioOpenAL.h"
#include "Mp3Decoder.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <mpg123.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string Tone(const char* name)
{
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Sources/Audio/Tests/Data/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().empty()) throw std::runtime_error(std::string("missing tone ") + name);
  return bytes.str();
}

// MP3 frames concatenate: 120 copies of the half-second tone make a 60 s file.
const std::string& LongMp3()
{
  static const std::string bytes = [] {
    const std::string one = Tone("mono-44100-half.mp3");
    std::string all;
    for (int i = 0; i < 120; ++i) all += one;
    return all;
  }();
  return bytes;
}

void BM_OggEngine(benchmark::State& state)
{
  const std::string bytes = Tone("stereo-22050-2s.ogg");
  ke::audio::MonoSound sound;
  if (!ke::audio::DecodeToMono(bytes, false, "bench.ogg", sound, nullptr)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    ke::audio::MonoSound s;
    ke::audio::DecodeToMono(bytes, false, "bench.ogg", s, nullptr);
    benchmark::DoNotOptimize(s.samples.data());
  }
  state.counters["frames"] = double(sound.samples.size());
}
BENCHMARK(BM_OggEngine)->Unit(benchmark::kMillisecond);

void BM_OggPlain(benchmark::State& state)
{
  const std::string bytes = Tone("stereo-22050-2s.ogg");
  for (auto _ : state) {
    int channels = 0, rate = 0;
    short* samples = nullptr;
    const int frames = stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                int(bytes.size()), &channels, &rate, &samples);
    benchmark::DoNotOptimize(frames);
    std::free(samples);
  }
}
BENCHMARK(BM_OggPlain)->Unit(benchmark::kMillisecond);

void BM_Mp3Engine(benchmark::State& state)
{
  const std::string& bytes = LongMp3();
  ke::audio::MonoSound sound;
  if (!ke::audio::DecodeToMono(bytes, true, "bench.mp3", sound, nullptr)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    ke::audio::MonoSound s;
    ke::audio::DecodeToMono(bytes, true, "bench.mp3", s, nullptr);
    benchmark::DoNotOptimize(s.samples.data());
  }
  state.counters["frames"] = double(sound.samples.size());
}
BENCHMARK(BM_Mp3Engine)->Unit(benchmark::kMillisecond);

void BM_Mp3Plain(benchmark::State& state)
{
  const std::string& bytes = LongMp3();
  std::vector<unsigned char> out(1 << 16);
  size_t total = 0;
  for (auto _ : state) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_open_feed(h);
    size_t done = 0;
    total = 0;
    int r = mpg123_decode(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
                          out.size(), &done);
    while (r == MPG123_OK || r == MPG123_NEW_FORMAT) {
      total += done;
      r = mpg123_decode(h, nullptr, 0, out.data(), out.size(), &done);
    }
    total += done;
    mpg123_delete(h);
    benchmark::DoNotOptimize(total);
  }
  state.counters["frames"] = double(total / 2);
}
BENCHMARK(BM_Mp3Plain)->Unit(benchmark::kMillisecond);

} // namespace
