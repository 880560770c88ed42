// Whole-file decoding of 60 s sound effects through the device's DecodeAudioAsset (null
// OpenAL driver: decode, first-channel copy, upload) against the plain library decode of
// the same bytes into memory it keeps: stb_vorbis_decode_memory for Ogg Vorbis, mpg123
// fed the whole buffer for MP3. Both sides' samples are compared before timing.
#include "AudioBenchUtil.h"
#include "AudioOpenAL.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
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

// Reads a whole tone file as raw bytes; binary mode keeps the compressed data from being altered.
// A missing file and an empty one look the same here and both throw, so a benchmark can't go on to
// time a decode of nothing.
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
  // The static string outlives the benchmarks, so a caller may hold the reference. Later calls
  // return the same bytes without touching the disk.
  return bytes;
}

const std::string& LongOgg()
{
  static const std::string bytes = Tone("mono-22050-60s.ogg");
  return bytes;
}

// One device serves both engine benchmarks. The first static must finish before the second is
// constructed: OpenAL Soft picks its driver from ALSOFT_DRIVERS when it starts, and the 1
// overrides a value already set in the environment. The engine types are registered in the same
// step, so they too exist before the device does.
ke::audio::AudioOpenAL& Device()
{
  static const bool ready = [] {
    setenv("ALSOFT_DRIVERS", "null", 1);
    EnsureAudioBenchTypes();
    return true;
  }();
  (void)ready;
  static ke::audio::AudioOpenAL device;
  return device;
}

// Builds an asset whose resource is already filled from memory, so the path serves as a label and
// no file of that name has to exist. The bytes are copied, leaving the caller's string untouched.
std::shared_ptr<ke::Asset> SoundAsset(const char* path, const std::string& bytes)
{
  auto asset = std::make_shared<ke::Asset>();
  asset->mType = ke::AudioFileResource::kType;
  asset->mRelPath = path;
  auto resource = std::make_shared<ke::AudioFileResource>();
  resource->mBytes = bytes;
  asset->mResource.SetShared(std::move(resource), ke::AudioFileResource::kType);
  return asset;
}

// The plain decodes, keeping every sample as the engine does.
std::vector<int16_t> PlainOgg(const std::string& bytes, int& channels)
{
  int rate = 0;
  short* samples = nullptr;
  const int frames = stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()),
                                              &channels, &rate, &samples);
  std::vector<int16_t> out;
  // The library returns frames per channel, and a negative count when it fails, so the vector
  // needs frames times channels values: 1000 stereo frames give 2000. After a failure the result
  // stays empty. The library's buffer comes from malloc, hence the free, which also accepts the
  // null left by a failed decode.
  if (frames > 0) out.assign(samples, samples + size_t(frames) * size_t(channels));
  std::free(samples);
  return out;
}

// Feeds the whole file in the first call, then calls again without input to drain what the decoder
// still holds. The vector grows by one chunk ahead of each call and is cut to the true length at
// the end.
std::vector<int16_t> PlainMp3(const std::string& bytes)
{
  std::vector<int16_t> out;
  out.reserve(bytes.size() * 12);
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_open_feed(h);
  size_t have = 0, done = 0;
  constexpr size_t kChunk = 32768;
  out.resize(kChunk);
  int r = mpg123_decode(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        reinterpret_cast<unsigned char*>(out.data()), kChunk * 2, &done);
  for (;;) {
    // The decoder reports bytes while the vector counts 16-bit samples, so 65536 bytes are 32768
    // samples. This comes before the status test because the call that ends the loop may have
    // delivered a last partial chunk.
    have += done / 2;
    // MPG123_NEW_FORMAT only announces the stream's format, so decoding goes on. Another status
    // ends the loop, normally the request for more input once the fed bytes are used up.
    if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
    // Resizing may move the storage, which is why the write address is worked out afresh from
    // data() in the next call.
    out.resize(have + kChunk);
    r = mpg123_decode(h, nullptr, 0, reinterpret_cast<unsigned char*>(out.data() + have), kChunk * 2, &done);
  }
  out.resize(have);
  mpg123_delete(h);
  return out;
}

// Same samples on both sides (the engine keeps the first channel), else the run fails.
bool SameSamples(const std::string& bytes, bool mp3)
{
  ke::audio::MonoSound sound;
  if (!ke::audio::DecodeToMono(bytes, mp3, mp3 ? "bench.mp3" : "bench.ogg", sound, nullptr)) return false;
  int channels = 1;
  const std::vector<int16_t> plain = mp3 ? PlainMp3(bytes) : PlainOgg(bytes, channels);
  // The plain decode is interleaved while the engine's has one channel, so sizes match after
  // multiplying by the channel count. With two channels, engine sample 3 is compared with
  // plain[6]. PlainMp3 reports no count, so the MP3 side keeps the initial 1 and needs a mono
  // tone.
  if (plain.size() != sound.samples.size() * size_t(channels)) return false;
  for (size_t i = 0; i < sound.samples.size(); ++i)
    if (sound.samples[i] != plain[i * size_t(channels)]) return false;
  return true;
}

void EngineDecode(benchmark::State& state, const char* path, const std::string& bytes)
{
  // Device start, the sample comparison and the asset are dealt with before the loop, so none of
  // them enters the timing.
  ke::audio::AudioOpenAL& device = Device();
  if (!device.IsUsable()) return state.SkipWithError("no null OpenAL device");
  if (!SameSamples(bytes, std::string(path).ends_with(".mp3"))) return state.SkipWithError("samples differ");
  auto asset = SoundAsset(path, bytes);
  for (auto _ : state) {
    ALuint buffer = device.DecodeAudioAsset(asset.get(), nullptr);
    benchmark::DoNotOptimize(buffer);
    // Each pass makes a new OpenAL buffer; deleting it here keeps a long run from piling up a
    // minute of samples per iteration. The deletion is part of the measured time.
    alDeleteBuffers(1, &buffer);
  }
}

void BM_OggEngine(benchmark::State& state) { EngineDecode(state, "bench.ogg", LongOgg()); }
BENCHMARK(BM_OggEngine)->Unit(benchmark::kMillisecond);

void BM_OggPlain(benchmark::State& state)
{
  for (auto _ : state) {
    int channels = 0, rate = 0;
    short* samples = nullptr;
    const int frames = stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(LongOgg().data()),
                                                int(LongOgg().size()), &channels, &rate, &samples);
    benchmark::DoNotOptimize(frames);
    // Freeing is timed here as well, matching the engine side, which deletes its buffer inside the
    // loop.
    std::free(samples);
  }
}
BENCHMARK(BM_OggPlain)->Unit(benchmark::kMillisecond);

void BM_Mp3Engine(benchmark::State& state) { EngineDecode(state, "bench.mp3", LongMp3()); }
BENCHMARK(BM_Mp3Engine)->Unit(benchmark::kMillisecond);

void BM_Mp3Plain(benchmark::State& state)
{
  for (auto _ : state) {
    std::vector<int16_t> samples = PlainMp3(LongMp3());
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_Mp3Plain)->Unit(benchmark::kMillisecond);

} // namespace
