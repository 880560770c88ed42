// The OpenAL device (null driver) under a world's hostile sound files: hours of silence
// in a small file, long sounds decoded off the frame thread, refusals remembered, and
// the limit on the decoded sound memory.
#include "AudioTestUtil.h"

#include "AudioOpenAL.h"
#include "Core/Tests/LogCapture.h"

#include <algorithm>
#include <cstdlib>

namespace ke::audio::test {
namespace {

class AudioHostileSound : public ::testing::Test
{
protected:
  void SetUp() override
  {
    audio = std::make_unique<AudioOpenAL>();
    if (!audio->IsUsable()) GTEST_SKIP() << "the null OpenAL driver did not open";
  }
  std::shared_ptr<AudioSourceOpenAL> Source(const std::shared_ptr<Asset>& asset, std::string* error = nullptr)
  {
    return std::static_pointer_cast<AudioSourceOpenAL>(audio->CreateSource(asset, error, false));
  }
  static ALint BufferSize(ALuint buffer)
  {
    ALint v = 0;
    alGetBufferi(buffer, AL_SIZE, &v);
    return v;
  }
  // The lines that start with `prefix`.
  static std::vector<std::string> Lines(const ke::test::LogCapture& log, const std::string& prefix)
  {
    std::vector<std::string> found;
    for (const std::string& t : log.Texts())
      if (t.rfind(prefix, 0) == 0) found.push_back(t);
    return found;
  }
  // The frame count of the one "Loading ... file" line of `path`.
  static long long LoadedFrames(const ke::test::LogCapture& log, const std::string& kind, const std::string& path)
  {
    const std::vector<std::string> lines = Lines(log, "Loading " + kind + " file " + path + " ");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? -1 : std::atoll(lines[0].c_str() + ("Loading " + kind + " file " + path + " ").size());
  }
  std::unique_ptr<AudioOpenAL> audio;
};

TEST_F(AudioHostileSound, LongSoundsDecodeOnTheWorkerAndStartWhenReady)
{
  ke::test::LogCapture log;
  // 30 s at 22050 Hz: past what is decoded where it is asked for.
  auto asset = MakeSoundAsset("sounds/long.ogg", SilentOgg("mono-22050-6s.ogg", 30.0));
  auto played = Source(asset);
  auto other = Source(asset);
  ASSERT_TRUE(played && other);
  played->Play();
  EXPECT_TRUE(played->IsWaiting());
  EXPECT_EQ(played->GetBuffer(), 0u);
  EXPECT_EQ(played->GetState(), Playing);
  audio->Update(); // whether or not the worker is done, the source waits or starts
  EXPECT_EQ(played->GetState(), Playing);

  ASSERT_TRUE(audio->WaitForDecodes(120.0));
  audio->Update();
  EXPECT_FALSE(played->IsWaiting());
  ASSERT_NE(played->GetBuffer(), 0u);
  EXPECT_EQ(other->GetBuffer(), played->GetBuffer());
  EXPECT_NEAR(BufferSize(played->GetBuffer()), 30 * 22050 * 2, 2048);
  EXPECT_EQ(audio->GetSoundMemoryUsed(), uint64_t(BufferSize(played->GetBuffer())));
  ALint state = 0;
  alGetSourcei(played->GetVoice(), AL_SOURCE_STATE, &state);
  EXPECT_EQ(state, AL_PLAYING);
  EXPECT_EQ(Lines(log, "Loading vorbis file").size(), 1u);
}

// Hours in a small file: stopped at the bound, never decoded on the calling thread
// past a few seconds, and asked again refused at once without a decode or a log line.
TEST_F(AudioHostileSound, TooLongSoundsStopAtTheBoundAndTheRefusalIsRemembered)
{
  std::string longMp3;
  for (int i = 0; i < 140; ++i) longMp3 += ReadTone("mono-44100-half.mp3"); // 70 s
  struct Case
  {
    const char* path;
    std::string bytes;
    double bound; // seconds
    bool worker;  // the file does not state its length: only a decode finds out
    const char* kind;
    long long maxFrames; // what the decode may have delivered
  } cases[] = {
      {"sounds/six-hours.ogg", SilentOgg("mono-22050-6s.ogg", 6 * 3600.0), kMaxEffectSeconds, false, "vorbis", 0},
      {"sounds/lying.ogg", SilentOgg("mono-22050-6s.ogg", 6 * 3600.0, false), 60.0, true, "vorbis",
       60 * 22050 + 1024},
      {"sounds/long.mp3", longMp3, 60.0, true, "mp3", 60 * 44100 + 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_LT(c.bytes.size(), 4u << 20) << "a small file";
    ke::test::LogCapture log;
    audio->SetMaxEffectSeconds(c.bound);
    auto asset = MakeSoundAsset(c.path, c.bytes);
    std::string error;
    std::shared_ptr<AudioSourceOpenAL> source = Source(asset, &error);
    if (c.worker) {
      ASSERT_TRUE(source);
      source->Play();
      EXPECT_TRUE(source->IsWaiting());
      EXPECT_TRUE(Lines(log, "Loading").empty()) << "decoded on the calling thread";
      ASSERT_TRUE(audio->WaitForDecodes(120.0));
      audio->Update();
      EXPECT_FALSE(source->IsWaiting());
      EXPECT_EQ(source->GetState(), Stopped);
      EXPECT_EQ(source->GetBuffer(), 0u);
      EXPECT_FALSE(Source(asset, &error));
    } else {
      EXPECT_FALSE(source);
    }
    const std::string kind = c.kind == std::string("mp3") ? "mp3" : "ogg/vorbis";
    EXPECT_EQ(error, std::string("failed to decode audio asset: ") + c.path + " (Failed to decode " + kind + " file: " +
                         c.path + " (too long))");
    EXPECT_LE(LoadedFrames(log, c.kind, c.path), c.maxFrames);
    const size_t lines = log.Texts().size();
    for (int i = 0; i < 3; ++i) {
      std::string again;
      EXPECT_FALSE(Source(asset, &again));
      EXPECT_EQ(again, error);
    }
    audio->Update();
    EXPECT_EQ(log.Texts().size(), lines) << "a refused file is not decoded or logged again";
    EXPECT_EQ(Lines(log, "Failed to decode").size(), 1u);
    EXPECT_EQ(audio->GetSoundMemoryUsed(), 0u);
  }
}

TEST_F(AudioHostileSound, TheSoundMemoryLimitCountsSharedBuffersOnceAndFreesWithThem)
{
  ke::test::LogCapture log;
  // Exactly room for a and b when a's two sources share one buffer.
  audio->SetSoundMemoryLimit(44100 + 88200);
  auto a = MakeSoundAsset("sounds/a.ogg", ReadTone("mono-44100-half.ogg"));     // 44100 bytes
  auto b = MakeSoundAsset("sounds/b.ogg", ReadTone("stereo-22050-2s.ogg"));     // 88200 bytes
  auto c = MakeSoundAsset("sounds/c.ogg", ReadTone("mono-44100-1s.ogg"));       // 88200 bytes
  std::vector<std::shared_ptr<AudioSourceOpenAL>> held = {Source(a), Source(a), Source(b)};
  ASSERT_TRUE(held[0] && held[1] && held[2]);
  EXPECT_EQ(audio->GetSoundMemoryUsed(), 44100u + 88200u);

  std::string error;
  EXPECT_FALSE(Source(c, &error));
  EXPECT_NE(error.find("Sound memory limit reached: sounds/c.ogg"), std::string::npos) << error;
  EXPECT_FALSE(Source(c));
  const auto refusals = Lines(log, "Sound memory limit reached: ");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("sounds/c.ogg"), std::string::npos);

  // b's buffer goes with its asset and its last source: c fits now.
  held.pop_back();
  b.reset();
  audio->Update();
  EXPECT_EQ(audio->GetSoundMemoryUsed(), 44100u);
  EXPECT_TRUE(Source(c));
  EXPECT_EQ(audio->GetSoundMemoryUsed(), 44100u + 88200u);

  // A long sound that does not state its length is decoded on the worker only up to
  // the room left, then refused.
  audio->SetSoundMemoryLimit(1 << 20);
  auto lying = MakeSoundAsset("sounds/lying.ogg", SilentOgg("mono-22050-6s.ogg", 30.0, false)); // 1.3 MB decoded
  auto waiting = Source(lying);
  ASSERT_TRUE(waiting);
  waiting->Play();
  ASSERT_TRUE(audio->WaitForDecodes(120.0));
  audio->Update();
  EXPECT_EQ(waiting->GetState(), Stopped);
  EXPECT_EQ(Lines(log, "Sound memory limit reached: 'sounds/lying.ogg'").size(), 1u);
  EXPECT_EQ(audio->GetSoundMemoryUsed(), 44100u + 88200u);
}

// Long sounds asked for at once, each within the sound memory alone but not together: the
// worker bounds each decode by the room left when the job runs, so the one that cannot fit
// is refused without being decoded whole first; its failure reaches the scripts once, as
// the call would have raised it, and a later call is refused at once with the same reason.
TEST_F(AudioHostileSound, TheWorkerChecksTheRoomWhenAJobRunsAndReportsItsFailureOnce)
{
  ke::test::LogCapture log;
  std::vector<std::string> reported;
  audio->SetScriptErrorSink([&](const std::string& text) { reported.push_back(text); });
  audio->SetSoundMemoryLimit(2u << 20);
  // 30 s at 22050 Hz without a stated length: 1.3 MB decoded each, found out by decoding.
  auto first = MakeSoundAsset("sounds/first.ogg", SilentOgg("mono-22050-6s.ogg", 30.0, false));
  auto second = MakeSoundAsset("sounds/second.ogg", SilentOgg("mono-22050-6s.ogg", 30.0, false));
  std::vector<std::shared_ptr<AudioSourceOpenAL>> sources = {Source(first), Source(second), Source(second)};
  for (const auto& source : sources) {
    ASSERT_TRUE(source);
    source->Play();
  }
  ASSERT_TRUE(audio->WaitForDecodes(120.0));
  audio->Update();
  EXPECT_NE(sources[0]->GetBuffer(), 0u);
  EXPECT_EQ(audio->GetSoundMemoryUsed(), uint64_t(BufferSize(sources[0]->GetBuffer())));
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(sources[i]->IsWaiting());
    EXPECT_EQ(sources[i]->GetState(), Stopped);
    EXPECT_EQ(sources[i]->GetBuffer(), 0u);
  }
  EXPECT_EQ(Lines(log, "Loading vorbis file sounds/second.ogg").size(), 0u) << "decoded whole, then refused";
  const auto refusals = Lines(log, "Sound memory limit reached: 'sounds/second.ogg' needs more than ");
  ASSERT_EQ(refusals.size(), 1u);
  ASSERT_EQ(reported.size(), 1u) << "once for the file, whatever the number of its sources";
  const std::string reason =
    "failed to decode audio asset: sounds/second.ogg (Sound memory limit reached: sounds/second.ogg";
  EXPECT_EQ(reported[0].rfind("Failed to load sound: sounds/second.ogg (" + reason, 0), 0u) << reported[0];
  std::string error;
  EXPECT_FALSE(Source(second, &error));
  EXPECT_EQ(error.rfind(reason, 0), 0u) << error;
  EXPECT_EQ(reported.size(), 1u);
}

// The worker stops part-way through an hours-long decode when the device goes; a
// source a script still holds outlives both.
TEST_F(AudioHostileSound, TheDeviceEndsWithADecodeUnderWay)
{
  auto asset = MakeSoundAsset("sounds/lying.ogg", SilentOgg("mono-22050-6s.ogg", 6 * 3600.0, false));
  std::shared_ptr<AudioSourceOpenAL> source = Source(asset);
  ASSERT_TRUE(source);
  source->Play();
  audio.reset();
  EXPECT_TRUE(source->IsWaiting());
  EXPECT_EQ(source->GetBuffer(), 0u);
}

} // namespace
} // namespace ke::audio::test
