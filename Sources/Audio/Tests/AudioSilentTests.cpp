// The silent device: the fallback when no playback device opens, its quiet defaults,
// and following a scene object through the base source.
#include "AudioTestUtil.h"

#include "Audio.h"
#include "Core/Tests/LogCapture.h"
#include "Scene/Object.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <cfloat>
#include <memory>
#include <type_traits>

namespace ke::audio::test {
namespace {

// The registry holds the audio classes themselves, in place of Core's stand-ins.
TEST(AudioTypes, TheRegistryMakesTheAudioClasses)
{
  EnsureAssetTypes();
  EXPECT_EQ(KETypeOf<AudioSource>(), KETYPE_AudioSource);
  EXPECT_EQ(KETypeOf<AudioMusic>(), KETYPE_AudioMusic);
  EXPECT_EQ(KETypeOf<Audio>(), KETYPE_Audio);
  const auto makes = [](auto* typed, uint16_t id) {
    using Holder = std::shared_ptr<std::remove_pointer_t<decltype(typed)>>;
    const KETypeInfo* info = KETypeGetInfo(id);
    if (!info->Create) return false;
    void* made = nullptr;
    info->Create(&made);
    const bool ok = made && static_cast<Holder*>(made)->get();
    if (made) info->Destroy(made);
    return ok;
  };
  EXPECT_TRUE(makes(static_cast<AudioSource*>(nullptr), KETYPE_AudioSource));
  EXPECT_TRUE(makes(static_cast<AudioMusic*>(nullptr), KETYPE_AudioMusic));
  EXPECT_EQ(KETypeGetInfo(KETYPE_Audio)->Create, nullptr) << "made by Audio::Create only";
}

// The wave driver without an output file opens nothing on any machine.
TEST(AudioNoDevice, FallsBackToTheSilentDevice)
{
  if (ChildMode() != "nodevice") {
    EXPECT_EQ(RunChild("AudioNoDevice.*", {{"KE_AUDIO_TEST_MODE", "nodevice"}, {"ALSOFT_DRIVERS", "wave"}}), 0);
    return;
  }
  ke::test::LogCapture log;
  std::unique_ptr<Audio> audio = Audio::Create();
  ASSERT_TRUE(audio);
  std::vector<std::string> texts = log.Texts();
  auto noDevice = std::find(texts.begin(), texts.end(), "OpenAL: no audio playback device available, audio disabled");
  auto fallback = std::find(texts.begin(), texts.end(), "Audio device unavailable, falling back to silent audio");
  ASSERT_NE(noDevice, texts.end());
  ASSERT_NE(fallback, texts.end());
  EXPECT_LT(noDevice, fallback);

  audio->SetMasterVolume(0.3f);
  EXPECT_EQ(audio->GetMasterVolume(), 1.0f);
  audio->SetSoundVolume(0.2f);
  EXPECT_EQ(audio->GetSoundVolume(), 1.0f);

  std::shared_ptr<AudioSource> a = audio->CreateSource(nullptr, nullptr, false);
  std::shared_ptr<AudioSource> b = audio->CreateSource(nullptr, nullptr, true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  a->Play();
  EXPECT_EQ(a->GetState(), Stopped);
  EXPECT_FALSE(a->IsPlaying());
  EXPECT_TRUE(a->IsStopped());
  EXPECT_EQ(a->GetPlaybackLength(), 0.0f);
  EXPECT_EQ(a->GetMaxDistance(), 3.4028235e38f);
  EXPECT_TRUE(audio->CreateMusic(nullptr));
  // Every all-sounds call and the frame drive are harmless.
  audio->UpdateListener({1, 2, 3}, {0, 0, 1}, {0, 1, 0});
  audio->PauseAll();
  audio->ResumeAll();
  audio->StopAll();
}

// A base source that records what following does to it.
struct RecordingSource final : AudioSource
{
  void Stop() override { ++stops; }
  void SetPos(const TVector3<float>& p) override { pos = p; }
  int stops = 0;
  TVector3<float> pos{0, 0, 0};
};

std::shared_ptr<scene::Object> MakeObject(TVector3<float> at)
{
  auto o = std::make_shared<scene::Object>();
  o->mSelf = o;
  o->CreateTransform();
  o->GetTransform()->SetWorldPosition(at);
  return o;
}

TEST(AudioFollow, TakesThePositionAndForgetsDestroyedObjects)
{
  RecordingSource source;
  auto object = MakeObject({1, 2, 3});
  source.SetFollowObject(object.get());
  EXPECT_EQ(source.GetFollowObject(), object);
  EXPECT_EQ(source.pos, (TVector3<float>{1, 2, 3}));

  object->GetTransform()->SetWorldPosition({4, 5, 6});
  source.UpdateFollow();
  EXPECT_EQ(source.pos, (TVector3<float>{4, 5, 6}));

  // Destroyed while followed: still held until the next update, which stops once.
  std::weak_ptr<scene::Object> watch = object;
  object->OnDestroy();
  object.reset();
  EXPECT_FALSE(watch.expired());
  source.UpdateFollow();
  EXPECT_EQ(source.stops, 1);
  EXPECT_FALSE(source.GetFollowObject());
  EXPECT_TRUE(watch.expired());
  source.UpdateFollow();
  EXPECT_EQ(source.stops, 1);
}

TEST(AudioFollow, DestroyedOrNullObjectsSetNothing)
{
  RecordingSource source;
  auto gone = MakeObject({7, 7, 7});
  gone->OnDestroy();
  source.SetFollowObject(gone.get());
  EXPECT_FALSE(source.GetFollowObject());
  EXPECT_EQ(source.stops, 0);
  EXPECT_EQ(source.pos, (TVector3<float>{0, 0, 0}));

  auto object = MakeObject({1, 1, 1});
  source.SetFollowObject(object.get());
  source.SetFollowObject(nullptr);
  EXPECT_FALSE(source.GetFollowObject());
  EXPECT_EQ(source.pos, (TVector3<float>{1, 1, 1}));

  // An object without a transform leaves the position alone.
  auto bare = std::make_shared<scene::Object>();
  bare->mSelf = bare;
  source.SetFollowObject(bare.get());
  EXPECT_EQ(source.GetFollowObject(), bare);
  EXPECT_EQ(source.pos, (TVector3<float>{1, 1, 1}));
  bare->OnDestroy();
  object->OnDestroy();
}

// The silent device never looks at a followed object again after it was set.
TEST(AudioFollow, SilentSourceKeepsADestroyedObject)
{
  Audio silent;
  std::shared_ptr<AudioSource> source = silent.CreateSource(nullptr, nullptr, false);
  auto object = MakeObject({1, 2, 3});
  source->SetFollowObject(object.get());
  object->OnDestroy();
  silent.UpdateListener({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
  EXPECT_EQ(source->GetFollowObject(), object);
}

} // namespace
} // namespace ke::audio::test
