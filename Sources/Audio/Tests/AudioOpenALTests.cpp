// The OpenAL device on the null driver: listener, volumes, voices and their limit, the
// shared buffer cache, decoding, the memory figures and the device-change drive.
#include "AudioTestUtil.h"

#include "AudioOpenAL.h"
#include "Core/Tests/LogCapture.h"
#include "Core/MemoryStats.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ke::audio::test {
namespace {

// Each test gets a device of its own, so voice counts and cached buffers start from zero. Members
// are destroyed in reverse order: both assets go before the device.
class AudioOpenALTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    audio = std::make_unique<AudioOpenAL>();
    // A skip in SetUp also keeps the test body from running, so the bodies use the device without
    // checking it again.
    if (!audio->IsUsable()) GTEST_SKIP() << "the null OpenAL driver did not open";
  }
  std::shared_ptr<AudioSourceOpenAL> Source(const std::shared_ptr<Asset>& asset, bool loop = false,
                                            std::string* error = nullptr)
  {
    // The cast is unchecked and relies on the fixture's device being an AudioOpenAL. A refused
    // source stays null through it, which the failure tests depend on.
    return std::static_pointer_cast<AudioSourceOpenAL>(audio->CreateSource(asset, error, loop));
  }
  static ALint BufferInt(ALuint buffer, ALenum what)
  {
    // The value stays 0 if the query fails, so a bad buffer name cannot match an expected size or
    // rate.
    ALint v = 0;
    alGetBufferi(buffer, what, &v);
    return v;
  }
  std::unique_ptr<AudioOpenAL> audio;
  std::shared_ptr<Asset> stereo = MakeSoundAsset("sounds/stereo.ogg", ReadTone("stereo-22050-2s.ogg"));
  std::shared_ptr<Asset> mono = MakeSoundAsset("sounds/mono.ogg", ReadTone("mono-44100-half.ogg"));
};

TEST_F(AudioOpenALTest, ListenerOrientationPutsYFirst)
{
  audio->UpdateListener({1, 2, 3}, {0, 0, 1}, {0, 1, 0});
  ALfloat o[6] = {};
  alGetListenerfv(AL_ORIENTATION, o);
  // OpenAL reads these six floats as the "at" vector followed by "up". The third argument of
  // UpdateListener lands in the first slot and the second argument in the last.
  EXPECT_EQ(std::vector<float>(o, o + 6), (std::vector<float>{0, 1, 0, 0, 0, 1}));
  ALfloat p[3] = {};
  alGetListenerfv(AL_POSITION, p);
  EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{1, 2, 3}));
  audio->SetMasterVolume(0.3f);
  EXPECT_FLOAT_EQ(audio->GetMasterVolume(), 0.3f);
}

TEST_F(AudioOpenALTest, StereoOggBecomesItsFirstChannelSharedByAllSources)
{
  // The capture has to exist before the first source, or the one decode it should count would go
  // unseen.
  ke::test::LogCapture log;
  auto a = Source(stereo);
  auto b = Source(stereo);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetBuffer(), b->GetBuffer());
  const auto texts = log.Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("Loading vorbis file", 0) == 0; }),
            1);
  // Two seconds at 22050 frames, one channel of 2 bytes each, give 2 * 22050 * 2 = 88200 bytes.
  // Keeping both channels would double that.
  EXPECT_EQ(BufferInt(a->GetBuffer(), AL_SIZE), 88200);
  EXPECT_EQ(BufferInt(a->GetBuffer(), AL_CHANNELS), 1);
  EXPECT_EQ(BufferInt(a->GetBuffer(), AL_FREQUENCY), 22050);
  EXPECT_FLOAT_EQ(a->GetPlaybackLength(), 2.0f);

  // The left channel holds 440 Hz, the right 880 Hz: count the rising zero crossings.
  MonoSound sound;
  ASSERT_TRUE(DecodeToMono(ReadTone("stereo-22050-2s.ogg"), false, "s.ogg", sound, nullptr));
  // This is the channel count of the file, although the samples hold one channel only.
  EXPECT_EQ(sound.channels, 2);
  int rising = 0;
  for (size_t i = 1; i < sound.samples.size(); ++i) rising += sound.samples[i - 1] < 0 && sound.samples[i] >= 0;
  // The tone lasts two seconds, so about 880 crossings are halved to 440 Hz. Taking the right
  // channel instead would give about 880 Hz.
  EXPECT_NEAR(rising / 2.0, 440.0, 5.0);
}

TEST_F(AudioOpenALTest, Mp3DecodesToItsToneWithinTheDecoderDelay)
{
  auto asset = MakeSoundAsset("sounds/mono.mp3", ReadTone("mono-44100-half.mp3"));
  auto source = Source(asset);
  ASSERT_TRUE(source);
  EXPECT_EQ(BufferInt(source->GetBuffer(), AL_FREQUENCY), 44100);
  // MP3 comes in whole frames with some padding, so the length is not exact. At 44100 Hz the 0.06
  // s margin allows 2646 samples, a little over two frames of 1152.
  EXPECT_NEAR(source->GetPlaybackLength(), 0.5f, 0.06f);
}

TEST_F(AudioOpenALTest, DecodeFailuresNameTheAssetAndAreNotRemembered)
{
  // A font's bytes are no sound, whatever they hold.
  auto wrongType = MakeSoundAsset("sounds/x.ogg", "x");
  auto font = std::make_shared<FontFileResource>();
  // The bytes are a valid Ogg tone on purpose: only the resource type can make this decode fail.
  font->mBytes = ReadTone("mono-44100-half.ogg");
  wrongType->mResource.SetShared(std::move(font), FontFileResource::kType);
  // The expected text has an outer part naming the asset and, in parentheses, the decoder's own
  // message. The "a.MP3" case holds real MP3 data, yet expects the vorbis message, because the
  // extension is matched with its case and anything but ".mp3" goes to the vorbis decoder.
  struct Case
  {
    std::shared_ptr<Asset> asset;
    std::string error;
  } cases[] = {
      {nullptr, "audio asset not found"},
      {MakeSoundAsset("sounds/empty.ogg", ""),
       "failed to decode audio asset: sounds/empty.ogg (Audio file is empty: sounds/empty.ogg)"},
      {wrongType, "failed to decode audio asset: sounds/x.ogg (Failed to load audio file: sounds/x.ogg)"},
      {MakeSoundAsset("sounds/a.MP3", ReadTone("mono-44100-half.mp3")),
       "failed to decode audio asset: sounds/a.MP3 (Failed to decode ogg/vorbis file: sounds/a.MP3)"},
      {MakeSoundAsset("sounds/noise.ogg", std::string(300, '\x55')),
       "failed to decode audio asset: sounds/noise.ogg (Failed to decode ogg/vorbis file: sounds/noise.ogg)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Source(c.asset, false, &error));
    EXPECT_EQ(error, c.error);
  }
  // Bytes that are no MP3 carry the decoder's code.
  std::string error;
  EXPECT_FALSE(Source(MakeSoundAsset("sounds/noise.mp3", std::string(300, '\0')), false, &error));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // number after "mp3dec error" is left open.
  EXPECT_EQ(error.rfind("failed to decode audio asset: sounds/noise.mp3 (Failed to decode mp3 file: sounds/noise.mp3 "
                        "(mp3dec error ",
                        0),
            0u)
      << error;
  // A failed decode is retried once the bytes are good.
  auto retry = MakeSoundAsset("sounds/retry.ogg", "");
  EXPECT_FALSE(Source(retry));
  // The same Asset object is filled again, so its address and path do not change. A failure cached
  // under either would make the next call fail too.
  FillSoundAsset(*retry, "sounds/retry.ogg", ReadTone("mono-44100-half.ogg"));
  EXPECT_TRUE(Source(retry));
  // The failed attempts took no voice. The one successful source was a temporary, but the device
  // keeps it, and its voice, until an update.
  EXPECT_EQ(audio->GetVoiceCount(), 1u);
}

TEST_F(AudioOpenALTest, MemoryStatsAddBufferBytesAndCounts)
{
  // Three sources need only two buffers, since the stereo pair shares one. The mono tone adds 0.5
  // s * 44100 * 2 = 44100 bytes.
  std::vector<std::shared_ptr<AudioSourceOpenAL>> held = {Source(stereo), Source(stereo), Source(mono)};
  studio::MemoryStatsRecord stats;
  // A counter that is already set shows that the device adds to the record rather than overwriting
  // it: 1 + 3 sources = 4.
  stats.AddCounter("Audio Sources", 1);
  audio->GetMemoryStats(stats);
  EXPECT_EQ(stats.memory["Audio Buffers"], 88200u + 44100u);
  EXPECT_EQ(stats.counters["Audio Buffers"], 2u);
  EXPECT_EQ(stats.counters["Audio Sources"], 4u);
}

TEST_F(AudioOpenALTest, SoundVolumeScalesListedSourcesAndLaterOnes)
{
  auto a = Source(mono);
  a->SetVolume(0.8f);
  audio->SetSoundVolume(0.5f);
  ALfloat gain = 0;
  alGetSourcef(a->GetVoice(), AL_GAIN, &gain);
  // The voice gets the product 0.8 * 0.5 = 0.4, while GetVolume below still returns the source's
  // own 0.8.
  EXPECT_FLOAT_EQ(gain, 0.4f);
  EXPECT_FLOAT_EQ(a->GetVolume(), 0.8f);
  // Created after the sound volume was set, at its default volume of 1, so its gain must start at
  // 1 * 0.5.
  auto b = Source(mono);
  alGetSourcef(b->GetVoice(), AL_GAIN, &gain);
  EXPECT_FLOAT_EQ(gain, 0.5f);
}

TEST_F(AudioOpenALTest, VoiceLimitRefusesOneShotsButNotLoops)
{
  std::vector<std::shared_ptr<AudioSourceOpenAL>> held;
  // The sources are held and no update runs, so all 32 voices stay taken.
  for (int i = 0; i < 32; ++i) held.push_back(Source(mono));
  ASSERT_EQ(audio->GetVoiceCount(), 32u);
  ke::test::LogCapture log;
  // These bytes cannot be decoded. If the limit were checked after decoding, the error would be
  // the decoder's message instead of the voice one.
  auto fresh = MakeSoundAsset("sounds/never.ogg", "not decoded");
  std::string error;
  EXPECT_FALSE(Source(fresh, false, &error));
  EXPECT_EQ(error, "no free voice: all 32 voices are in use") << "refused without a decode";
  EXPECT_TRUE(log.Texts().empty());
  // A looping source is let past the limit and becomes voice 33.
  auto loop = Source(mono, true);
  ASSERT_TRUE(loop);
  EXPECT_EQ(audio->GetVoiceCount(), 33u);

  // An idle one-shot cannot take a voice back while the device is full.
  held[0]->Stop();
  audio->Update(); // every unplayed source is released; the loop too, it never played
  EXPECT_EQ(audio->GetVoiceCount(), 0u);
  // The test still owns the source object; only its voice was released, and a source without one
  // reports 0.
  EXPECT_EQ(held[0]->GetVoice(), 0u);
}

TEST_F(AudioOpenALTest, PlayIsDeferredAndAppliesEverythingSetBefore)
{
  auto s = Source(mono, false);
  audio->Update(); // never played: the voice goes back, the source is idle
  ASSERT_EQ(s->GetVoice(), 0u);
  // With no voice to write to, the setters must keep these values in the source, and Play has to
  // apply them to the new voice.
  s->SetPos({1, 2, 3});
  s->SetPitch(1.5f);
  s->SetMinDistance(2.0f);
  s->SetLoop(true);
  s->SetVolume(0.25f);
  s->Play();
  EXPECT_EQ(s->GetState(), Playing);
  ASSERT_NE(s->GetVoice(), 0u);
  ALint state = 0;
  alGetSourcei(s->GetVoice(), AL_SOURCE_STATE, &state);
  // The source already calls itself Playing, but its OpenAL voice starts only in the next Update.
  // The properties are on the voice before that, so the first mixed samples use them.
  EXPECT_NE(state, AL_PLAYING);
  ALfloat pitch = 0, gain = 0;
  alGetSourcef(s->GetVoice(), AL_PITCH, &pitch);
  alGetSourcef(s->GetVoice(), AL_GAIN, &gain);
  EXPECT_FLOAT_EQ(pitch, 1.5f);
  EXPECT_FLOAT_EQ(gain, 0.25f);
  audio->Update();
  alGetSourcei(s->GetVoice(), AL_SOURCE_STATE, &state);
  EXPECT_EQ(state, AL_PLAYING);

  // Stopped while held: the voice goes, the properties stay, the position restarts.
  s->Stop();
  audio->Update();
  EXPECT_EQ(s->GetVoice(), 0u);
  EXPECT_EQ(s->GetPos(), (TVector3<float>{1, 2, 3}));
  EXPECT_FLOAT_EQ(s->GetPitch(), 1.5f);
  EXPECT_FLOAT_EQ(s->GetMinDistance(), 2.0f);
  EXPECT_TRUE(s->GetLoop());
  EXPECT_EQ(s->GetPlaybackPos(), 0.0f);
}

TEST_F(AudioOpenALTest, PausedSourcesStayOnlyWhileSomeoneHoldsThem)
{
  auto held = Source(mono);
  // The temporary shared pointer dies here, leaving the device as the only owner. The lock() calls
  // below rely on the device keeping the source.
  std::weak_ptr<AudioSourceOpenAL> loose = Source(mono);
  held->Play();
  loose.lock()->Play();
  // This update really starts both voices, so the pauses act on playing sources.
  audio->Update();
  held->Pause();
  loose.lock()->Pause();
  // After a pause nothing would resume a source that only the device knows, so this update drops
  // it and its voice. The held one keeps its voice for a later resume.
  audio->Update();
  EXPECT_TRUE(loose.expired());
  EXPECT_EQ(held->GetState(), Paused);
  EXPECT_NE(held->GetVoice(), 0u);
  EXPECT_EQ(audio->GetVoiceCount(), 1u);
}

TEST_F(AudioOpenALTest, PlaybackPositionIsClampedAndIgnoresNaN)
{
  auto s = Source(mono);
  // The update takes the unplayed source's voice away, so the positions below are kept and clamped
  // by the source itself.
  audio->Update();
  s->SetPlaybackPos(0.25f);
  EXPECT_FLOAT_EQ(s->GetPlaybackPos(), 0.25f);
  s->SetPlaybackPos(NAN);
  EXPECT_FLOAT_EQ(s->GetPlaybackPos(), 0.25f);
  s->SetPlaybackPos(-3.0f);
  EXPECT_EQ(s->GetPlaybackPos(), 0.0f);
  // The upper bound is the sound's own length: 100 s becomes about 0.5 s.
  s->SetPlaybackPos(100.0f);
  EXPECT_FLOAT_EQ(s->GetPlaybackPos(), s->GetPlaybackLength());
}

// A new asset built where a freed one lived must not play the freed one's sound.
TEST_F(AudioOpenALTest, ANewAssetAtAFreedAddressDecodesAnew)
{
  // Building both assets in this one block guarantees that they share an address, which the heap
  // would not.
  alignas(Asset) unsigned char storage[sizeof(Asset)];
  auto place = [&](const char* tone) {
    Asset* raw = new (storage) Asset();
    // The storage is on the stack, so the deleter may only run the destructor and must not free
    // memory.
    std::shared_ptr<Asset> asset(raw, [](Asset* a) { a->~Asset(); });
    FillSoundAsset(*asset, "sounds/reused.ogg", ReadTone(tone));
    return asset;
  };
  ALint firstSize = 0;
  {
    auto first = place("stereo-22050-2s.ogg");
    auto s = Source(first);
    firstSize = BufferInt(s->GetBuffer(), AL_SIZE);
    auto again = Source(first); // live asset: cache hit
    EXPECT_EQ(again->GetBuffer(), s->GetBuffer());
  }
  // The scope above dropped the test's references, and this update lets the device release its
  // sources. Both must happen before the storage is built in again.
  audio->Update();
  auto second = place("mono-44100-half.ogg");
  auto s = Source(second);
  ASSERT_TRUE(s);
  EXPECT_EQ(firstSize, 88200);
  EXPECT_EQ(BufferInt(s->GetBuffer(), AL_SIZE), 44100);
  studio::MemoryStatsRecord stats;
  audio->GetMemoryStats(stats);
  // One buffer is left, so the first asset's entry did not stay in the cache beside the new one.
  EXPECT_EQ(stats.counters["Audio Buffers"], 1u);
}

// A fake extension table: records the calls and hands the callback back to the test.
struct FakeEvents
{
  // The state is static because the table holds plain function pointers, and a lambda that
  // captures cannot become one.
  static inline int reopens = 0;
  static inline std::vector<ALCboolean> controls;
  static inline void(ALC_APIENTRY* callback)(ALCenum, ALCenum, ALCdevice*, ALCsizei, const ALCchar*, void*) = nullptr;
  static inline void* user = nullptr;
  static inline ALCenum answer = kAlcEventSupported;
  // Resets all recorded state except the answer, which each test sets itself. Call it before
  // building the device, whose constructor already makes calls through the table.
  static OpenALEntryPoints Table()
  {
    reopens = 0;
    controls.clear();
    callback = nullptr;
    user = nullptr;
    OpenALEntryPoints t;
    t.reopen = [](ALCdevice*, const ALCchar*, const ALCint*) -> ALCboolean {
      ++reopens;
      return ALC_TRUE;
    };
    t.eventIsSupported = [](ALCenum, ALCenum) -> ALCenum { return answer; };
    t.eventControl = [](ALCsizei, const ALCenum*, ALCboolean enable) -> ALCboolean {
      controls.push_back(enable);
      return ALC_TRUE;
    };
    t.eventCallback = [](void(ALC_APIENTRY * cb)(ALCenum, ALCenum, ALCdevice*, ALCsizei, const ALCchar*, void*),
                         void* u) {
      callback = cb;
      user = u;
    };
    return t;
  }
};

TEST(AudioOpenALEvents, DeviceChangesReopenOnceAtTheNextListenerUpdate)
{
  ke::test::LogCapture log;
  FakeEvents::answer = kAlcEventSupported;
  OpenALEntryPoints table = FakeEvents::Table();
  {
    AudioOpenAL audio(&table);
    if (!audio.IsUsable()) GTEST_SKIP() << "the null OpenAL driver did not open";
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "OpenAL reopen device and system events supported"), texts.end());
    ASSERT_TRUE(FakeEvents::callback);
    EXPECT_EQ(FakeEvents::user, &audio);
    FakeEvents::callback(kAlcEventTypeDefaultDeviceChanged, kAlcPlaybackDevice, nullptr, 2, "hi", FakeEvents::user);
    // A second change before the next listener update must not cause a second reopen.
    FakeEvents::callback(kAlcEventTypeDefaultDeviceChanged, kAlcPlaybackDevice, nullptr, 2, "hi", FakeEvents::user);
    FakeEvents::callback(0x19D7, kAlcPlaybackDevice, nullptr, 0, "", FakeEvents::user); // another event
    // The callback only notes the change; the reopen waits for UpdateListener.
    EXPECT_EQ(FakeEvents::reopens, 0);
    audio.UpdateListener({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
    EXPECT_EQ(FakeEvents::reopens, 1);
    // The first update used up the request, so this one finds nothing to do.
    audio.UpdateListener({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
    EXPECT_EQ(FakeEvents::reopens, 1);
  }
  // Shut-down turns the event off and takes the callback away.
  EXPECT_EQ(FakeEvents::controls, (std::vector<ALCboolean>{ALC_TRUE, ALC_FALSE}));
  EXPECT_EQ(FakeEvents::callback, nullptr);
}

TEST(AudioOpenALEvents, MissingOrUnsupportedEventsRegisterNothing)
{
  struct Case
  {
    bool dropOne;
    ALCenum answer;
    const char* line; // logged, or null for neither line
  } cases[] = {
      {true, kAlcEventSupported, nullptr},
      {false, 0, "OpenAL reopen device and system events not supported"},
  };
  for (const Case& c : cases) {
    ke::test::LogCapture log;
    FakeEvents::answer = c.answer;
    OpenALEntryPoints table = FakeEvents::Table();
    // One missing entry point is enough to give up on events, and then neither log line appears.
    if (c.dropOne) table.eventControl = nullptr;
    AudioOpenAL audio(&table);
    if (!audio.IsUsable()) GTEST_SKIP() << "the null OpenAL driver did not open";
    const auto texts = log.Texts();
    const auto has = [&](const char* t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_FALSE(has("OpenAL reopen device and system events supported"));
    EXPECT_EQ(has("OpenAL reopen device and system events not supported"), c.line != nullptr);
    // The device is still alive here, so a null callback means it was never registered, not that
    // shut-down removed it.
    EXPECT_EQ(FakeEvents::callback, nullptr);
    EXPECT_TRUE(FakeEvents::controls.empty());
  }
}

// The library's own lookup on this OpenAL: whatever it finds, the device opens.
TEST(AudioOpenALEvents, FactoryKeepsAWorkingDevice)
{
  std::unique_ptr<Audio> audio = Audio::Create();
  // Create returns the base class, which is itself the silent device, so only the cast shows that
  // no fallback happened.
  EXPECT_TRUE(dynamic_cast<AudioOpenAL*>(audio.get()));
}

} // namespace
} // namespace ke::audio::test
