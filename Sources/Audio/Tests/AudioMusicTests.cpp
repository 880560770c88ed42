// Streamed music on the null driver: the ring of four buffers, formats, seeking,
// stop/pause/play, the end of a stream, and which tracks the device keeps listed.
#include "AudioTestUtil.h"

#include "AudioOpenAL.h"
#include "Core/Tests/LogCapture.h"

#include <AL/alext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace ke::audio::test {
namespace {

bool Has(const std::vector<std::string>& texts, const std::string& text)
{
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A line that starts with head and ends with tail (the decoder's code between them).
bool HasAround(const std::vector<std::string>& texts, const std::string& head, const std::string& tail)
{
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.size() >= head.size() + tail.size() && t.rfind(head, 0) == 0 &&
           t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  });
}

class AudioMusicTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    audio = std::make_unique<AudioOpenAL>();
    if (!audio->IsUsable()) GTEST_SKIP() << "the null OpenAL driver did not open";
  }
  std::shared_ptr<AudioMusicOpenAL> Track(Asset* asset)
  {
    return std::static_pointer_cast<AudioMusicOpenAL>(audio->CreateMusic(asset));
  }
  static ALint SourceInt(ALuint source, ALenum what)
  {
    ALint v = 0;
    alGetSourcei(source, what, &v);
    return v;
  }
  static ALint BufferInt(ALuint buffer, ALenum what)
  {
    ALint v = 0;
    alGetBufferi(buffer, what, &v);
    return v;
  }
  std::unique_ptr<AudioOpenAL> audio;
  std::shared_ptr<Asset> stereo11 = MakeSoundAsset("music/stereo.ogg", ReadTone("stereo-44100-11s.ogg"));
  std::shared_ptr<Asset> mono1 = MakeSoundAsset("music/short.ogg", ReadTone("mono-44100-1s.ogg"));
};

TEST_F(AudioMusicTest, PlayStartsAtTheNextUpdateWithFourStereoBuffers)
{
  auto t = Track(stereo11.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GetState(), Stopped);
  EXPECT_FLOAT_EQ(t->GetPlaybackLength(), 11.0f);
  t->Play();
  EXPECT_EQ(t->GetState(), Playing);
  EXPECT_NE(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 4);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_RELATIVE), AL_TRUE);
  for (int i = 0; i < kStreamBufferCount; ++i) {
    const ALuint b = t->GetBuffers()[i];
    const ALint frames = BufferInt(b, AL_SIZE) / 4;
    EXPECT_LE(frames, kStreamChunkFrames);
    // Cut only between decoded frames: at most one long Vorbis block (2048) short.
    EXPECT_GE(frames, kStreamChunkFrames - 2048);
    EXPECT_EQ(BufferInt(b, AL_CHANNELS), 2);
    EXPECT_EQ(BufferInt(b, AL_FREQUENCY), 44100);
  }
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);
}

TEST_F(AudioMusicTest, ChannelCountsChooseTheFormat)
{
  ke::test::LogCapture log;
  const struct
  {
    int channels;
    ALenum format;
  } cases[] = {{1, AL_FORMAT_MONO16},   {2, AL_FORMAT_STEREO16}, {4, AL_FORMAT_QUAD16}, {6, AL_FORMAT_51CHN16},
               {7, AL_FORMAT_61CHN16}, {8, AL_FORMAT_71CHN16},  {3, AL_FORMAT_MONO16}, {5, AL_FORMAT_MONO16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    AudioStream stream(nullptr);
    stream.InitFormat(c.channels);
    EXPECT_EQ(stream.GetFormat(), c.format);
  }
  EXPECT_TRUE(Has(log.Texts(), "Invalid number of channels 3"));
  EXPECT_TRUE(Has(log.Texts(), "Invalid number of channels 5"));

  // A three-channel file is uploaded with the mono format, its samples left as they are.
  log.Reset();
  auto three = MakeSoundAsset("music/three.ogg", ReadTone("three-44100-half.ogg"));
  auto t = Track(three.get());
  EXPECT_TRUE(Has(log.Texts(), "Invalid number of channels 3"));
  t->Play();
  EXPECT_EQ(BufferInt(t->GetBuffers()[0], AL_CHANNELS), 1);
}

TEST_F(AudioMusicTest, StreamsThatCannotOpenSaySoAndStaySilent)
{
  const struct
  {
    const char* path;
    std::string bytes;
    const char* head;
    const char* tail;
  } cases[] = {
    {"music/empty.ogg", "", "Error opening audio file music/empty.ogg", ""},
    // Upper case is no MP3 to the stream either.
    {"music/a.MP3", ReadTone("mono-44100-half.mp3"), "Error opening ogg file ", " music/a.MP3"},
    {"music/noise.ogg", std::string(300, 'x'), "Error opening ogg file ", " music/noise.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ke::test::LogCapture log;
    auto asset = MakeSoundAsset(c.path, c.bytes);
    std::weak_ptr<AudioMusicOpenAL> weak;
    {
      auto t = Track(asset.get());
      ASSERT_TRUE(t);
      weak = t;
      t->SetLoop(true);
      t->Play();
      audio->Update();
      EXPECT_EQ(t->GetPlaybackLength(), 0.0f);
      t->SetPlaybackPos(1.0f);
    }
    audio->Update();
    const auto texts = log.Texts();
    EXPECT_TRUE(HasAround(texts, c.head, c.tail));
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("OpenAL error", 0) == 0; }));
    EXPECT_TRUE(weak.expired());
  }
  // Bytes that are no MP3 carry the decoder's code.
  ke::test::LogCapture log;
  auto asset = MakeSoundAsset("music/noise.mp3", std::string(300, '\0'));
  auto t = Track(asset.get());
  EXPECT_TRUE(HasAround(log.Texts(), "Error opening mp3 file ", " music/noise.mp3"));
  EXPECT_EQ(AudioStream(nullptr).FillBuffers(4, t->GetBuffers(), false), 0u);
}

TEST_F(AudioMusicTest, Mp3StreamsItsToneWithinTheDecoderDelay)
{
  auto asset = MakeSoundAsset("music/tone.mp3", ReadTone("mono-44100-half.mp3"));
  auto t = Track(asset.get());
  EXPECT_NEAR(t->GetPlaybackLength(), 0.5f, 0.06f);
  t->Play();
  // Half a second fits one buffer.
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 1);
  EXPECT_EQ(BufferInt(t->GetBuffers()[0], AL_FREQUENCY), 44100);
  EXPECT_NEAR(BufferInt(t->GetBuffers()[0], AL_SIZE) / 2, 22050, 2700);
}

// A track shorter than the ring queues only what it filled, so it plays at all.
TEST_F(AudioMusicTest, ATrackShorterThanTheRingPlays)
{
  ke::test::LogCapture log;
  auto t = Track(mono1.get());
  t->Play();
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 2);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);
  const auto texts = log.Texts();
  EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& s) { return s.rfind("OpenAL error", 0) == 0; }));

  // Looping, the same second fills the whole ring: the fill crosses the end.
  auto loop = Track(mono1.get());
  loop->SetLoop(true);
  loop->Play();
  EXPECT_EQ(SourceInt(loop->GetSource(), AL_BUFFERS_QUEUED), 4);
  ALint bytes = 0;
  for (int i = 0; i < kStreamBufferCount; ++i) bytes += BufferInt(loop->GetBuffers()[i], AL_SIZE);
  EXPECT_GT(bytes / 2, 2 * 44100);
}

TEST_F(AudioMusicTest, SeekingRefillsFromTheSampleAndPlaysOnlyWhatPlayed)
{
  auto t = Track(stereo11.get());
  t->Play();
  audio->Update();
  t->SetPlaybackPos(10.0f);
  // 441000 of 485100 frames: 44100 frames (two buffers) are left, played at once.
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 2);
  // stb_vorbis lands its seek within one short block (this build: up to ~1000 samples late).
  EXPECT_NEAR((BufferInt(t->GetBuffers()[0], AL_SIZE) + BufferInt(t->GetBuffers()[1], AL_SIZE)) / 4, 44100, 1024);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);

  // Stop, then Play: the track starts again from its beginning.
  t->Stop();
  EXPECT_EQ(t->GetState(), Stopped);
  t->Play();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 2);
  EXPECT_GE(BufferInt(t->GetBuffers()[1], AL_SIZE) / 4, kStreamChunkFrames - 2048);
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);

  // Paused, a seek refills but does not play.
  t->Pause();
  t->SetPlaybackPos(1.0f);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 4);
  EXPECT_NE(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);

  // Off the track or not a number: clamped, or nothing happens.
  t->SetPlaybackPos(NAN);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 4);
  t->SetPlaybackPos(-5.0f);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 4);
  t->SetPlaybackPos(1e9f);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 0);
}

TEST_F(AudioMusicTest, PauseThenPlayResumesWithoutRewinding)
{
  auto t = Track(stereo11.get());
  t->Play();
  audio->Update();
  t->Pause();
  EXPECT_EQ(t->GetState(), Paused);
  ke::test::LogCapture log;
  t->Play();
  EXPECT_EQ(t->GetState(), Playing);
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);
  EXPECT_FALSE(Has(log.Texts(), "Rewind"));
}

// Pausing everything while a prepared track waits must not keep it from starting later.
TEST_F(AudioMusicTest, PausingATrackThatNeverStartedLeavesItStopped)
{
  auto t = Track(mono1.get());
  audio->PauseAll();
  EXPECT_EQ(t->GetState(), Stopped);
  t->Play();
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 2);
  EXPECT_EQ(SourceInt(t->GetSource(), AL_SOURCE_STATE), AL_PLAYING);
}

TEST_F(AudioMusicTest, VolumesAreTheTracksOwnGainUntilTheCategoryChanges)
{
  auto a = Track(stereo11.get());
  auto b = Track(mono1.get());
  a->SetVolume(0.3f);
  EXPECT_FLOAT_EQ(a->GetVolume(), 0.3f);
  audio->SetMusicVolume(0.6f);
  EXPECT_FLOAT_EQ(a->GetVolume(), 0.6f);
  EXPECT_FLOAT_EQ(b->GetVolume(), 0.6f);
  EXPECT_FLOAT_EQ(Track(mono1.get())->GetVolume(), 0.6f);
}

// The end of a stream, hurried by the pitch: the queue plays out, refills deliver
// nothing, and the track stays listed only while someone holds it.
TEST_F(AudioMusicTest, AnEndedTrackIsDroppedOnceNobodyHoldsIt)
{
  ke::test::LogCapture log;
  auto t = Track(mono1.get());
  t->SetPitch(4.0f);
  t->Play();
  t->SetPlaybackPos(0.9f);
  audio->Update();
  for (int i = 0; i < 50 && SourceInt(t->GetSource(), AL_SOURCE_STATE) == AL_PLAYING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    audio->Update();
  }
  audio->Update();
  EXPECT_EQ(t->GetState(), Stopped);
  EXPECT_TRUE(Has(log.Texts(), "stream buffers stopped?"));
  EXPECT_EQ(audio->GetMusicCount(), 1u);
  // Play on an ended track only marks it: its queue is empty.
  t->Play();
  audio->Update();
  EXPECT_EQ(SourceInt(t->GetSource(), AL_BUFFERS_QUEUED), 0);
  t.reset();
  audio->Update();
  EXPECT_EQ(audio->GetMusicCount(), 0u);
}

// Replaced tracks that nobody holds go, so the sources stay few and ResumeAll wakes
// only the tracks someone can still hear.
TEST_F(AudioMusicTest, ReplacedTracksDoNotPileUp)
{
  std::shared_ptr<AudioMusic> kept;
  for (int i = 0; i < 300; ++i) {
    auto t = Track(i % 2 ? mono1.get() : stereo11.get());
    ASSERT_TRUE(t) << i;
    t->Play();
    if (i == 10) kept = t;
    t->Stop();
    if (i % 7 == 0) audio->Update();
  }
  EXPECT_LE(audio->GetMusicCount(), 3u);
  auto current = Track(mono1.get());
  audio->Update();
  EXPECT_EQ(audio->GetMusicCount(), 2u); // the kept one and the current one
  audio->ResumeAll();
  audio->Update();
  EXPECT_EQ(kept->GetState(), Playing);
  EXPECT_EQ(current->GetState(), Playing);
}

// A looping stream that has no audio at all ends its fill instead of rewinding for ever.
TEST(AudioStreamFill, LoopingOverNoAudioEndsTheFill)
{
  // Keep the header pages (granule position 0) of an Ogg file and cut the audio.
  const std::string ogg = ReadTone("mono-44100-1s.ogg");
  size_t cut = 0;
  for (size_t at = 0; (at = ogg.find("OggS", at)) != std::string::npos; at += 4) {
    int64_t granule = 0;
    std::memcpy(&granule, ogg.data() + at + 6, 8);
    if (granule != 0) {
      cut = at;
      break;
    }
  }
  ASSERT_GT(cut, 0u);
  AudioStream stream(ogg.substr(0, cut), "cut.ogg");
  ASSERT_TRUE(stream.HasDecoder());
  const ALuint names[4] = {0, 0, 0, 0};
  EXPECT_EQ(stream.FillBuffers(4, names, true), 0u);
  EXPECT_EQ(stream.FillBuffers(4, names, false), 0u);
}

} // namespace
} // namespace ke::audio::test
