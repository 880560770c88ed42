// What the OpenAL device really plays, recorded through the wave-file driver: a tone's
// pitch survives, and its level follows the source volume.
#include "AudioTestUtil.h"

#include "AudioOpenAL.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

namespace ke::audio::test {
namespace {

struct Wave
{
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> first; // the first channel
};

// Walks the chunks that follow the 12-byte RIFF header and stops after the samples. A missing or
// broken file leaves the rate at 0, which the caller checks.
Wave ReadWave(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wave w;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 8 <= bytes.size()) {
      uint16_t ch = 0;
      uint32_t rate = 0;
      std::memcpy(&ch, bytes.data() + body + 2, 2);
      std::memcpy(&rate, bytes.data() + body + 4, 4);
      w.channels = ch;
      w.rate = static_cast<int>(rate);
    } else if (id == "data" && w.channels > 0) {
      // The stated size may run past the end of the file, so the smaller bound wins.
      const size_t end = std::min(bytes.size(), body + size);
      // Steps over whole frames of 16-bit samples and keeps the first of each: in stereo, 2 bytes
      // out of every 4.
      for (size_t p = body; p + 2 * w.channels <= end; p += 2 * w.channels) {
        int16_t s = 0;
        std::memcpy(&s, bytes.data() + p, 2);
        w.first.push_back(s);
      }
      break;
    }
    // Chunks are padded to an even length, so one of 5 bytes takes up 6 after its header.
    at = body + size + (size & 1);
  }
  return w;
}

TEST(AudioWave, ToneKeepsItsPitchAndFollowsTheVolume)
{
  // The parent writes a driver configuration, runs this same test in a child and cleans up.
  // Everything after this block runs in the child.
  if (ChildMode() != "wave") {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ke-audio-wave-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string conf = (dir / "alsoft.conf").string();
    // The int16 sample type matters, because ReadWave takes every sample as 2 bytes.
    std::ofstream(conf) << "[general]\ndrivers=wave\nhrtf=false\nsample-type=int16\n[wave]\nfile="
                        << (dir / "out.wav").string() << "\n";
    EXPECT_EQ(RunChild("AudioWave.*", {{"KE_AUDIO_TEST_MODE", "wave"}, {"ALSOFT_CONF", conf},
                                       {"KE_AUDIO_TEST_WAV", (dir / "out.wav").string()}}),
              0);
    std::filesystem::remove_all(dir);
    return;
  }
  const std::string out = std::getenv("KE_AUDIO_TEST_WAV");
  {
    AudioOpenAL audio;
    ASSERT_TRUE(audio.IsUsable());
    auto tone = MakeSoundAsset("sounds/tone.ogg", ReadTone("mono-44100-half.ogg"));
    for (float volume : {1.0f, 0.5f}) {
      auto source = audio.CreateSource(tone, nullptr, false);
      ASSERT_TRUE(source);
      source->SetRelativePos(true);
      source->SetVolume(volume);
      source->Play();
      // Play is deferred, so it is this update that starts the voice.
      audio.UpdateListener({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
      // The mixer runs in real time: wait out the tone and a gap after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      audio.UpdateListener({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
    }
  }
  // The device was closed at the end of the block above, so the recording is finished before it is
  // read.
  const Wave wave = ReadWave(out);
  ASSERT_GT(wave.rate, 0);
  // 10 ms windows; loud ones make up the two tones, in order.
  const size_t window = static_cast<size_t>(wave.rate / 100);
  std::vector<std::vector<double>> tones;
  std::vector<size_t> rises; // rising crossings of the first tone
  bool inTone = false;
  bool low = false;
  for (size_t at = 0; at + window <= wave.first.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(wave.first[i]) * wave.first[i];
    const double rms = std::sqrt(sum / window) / 32768.0;
    if (rms > 0.01) {
      // A loud window after a quiet one opens a new tone, which is why the gap between the two is
      // needed.
      if (!inTone) tones.emplace_back();
      tones.back().push_back(rms);
      if (tones.size() == 1) {
        // Rising crossings with hysteresis, so coding noise near zero counts no extra ones.
        for (size_t i = at; i < at + window; ++i) {
          if (wave.first[i] < -1000) low = true;
          else if (wave.first[i] > 1000 && low) {
            low = false;
            rises.push_back(i);
          }
        }
      }
    }
    inTone = rms > 0.01;
  }
  ASSERT_EQ(tones.size(), 2u);
  // Averages the middle half only, leaving out the edges where a window is partly silent. Of 50
  // windows it takes numbers 12 to 36, which is 25.
  auto middle = [](const std::vector<double>& t) {
    double sum = 0;
    for (size_t i = t.size() / 4; i < t.size() * 3 / 4; ++i) sum += t[i];
    return sum / double(t.size() * 3 / 4 - t.size() / 4);
  };
  EXPECT_NEAR(middle(tones[1]) / middle(tones[0]), 0.5, 0.05);
  // Half a second at 440 Hz has about 220 crossings, so 100 is a loose check that there is enough
  // to measure.
  ASSERT_GT(rises.size(), 100u);
  const double seconds = double(rises.back() - rises.front()) / wave.rate;
  // Between the first and last of n crossings lie n - 1 periods, hence the subtraction.
  EXPECT_NEAR(double(rises.size() - 1) / seconds, 440.0, 2.0);
}

} // namespace
} // namespace ke::audio::test
