// The client's audio device: made by Init with the volumes of the settings, published to
// client scripts as "Audio", placed at the view camera every late update, counted in the
// statistics and silenced before the Lua state is rebuilt.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Audio/AudioOpenAL.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/MemoryStats.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

class ClientAudioTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    for (const char* key : kKeys) GlobalConfig::Get().Remove(key);
    mClient = std::make_unique<Client>();
  }
  void TearDown() override
  {
    mClient.reset();
    for (const char* key : kKeys) GlobalConfig::Get().Remove(key);
    ClientTest::TearDown();
  }
  audio::AudioOpenAL* Device() { return dynamic_cast<audio::AudioOpenAL*>(mClient->GetAudio()); }

  static constexpr const char* kKeys[] = {"Editor/MasterVolume", "Editor/SoundVolume", "Editor/MusicVolume",
                                          "Editor/TestVolume"};
  std::unique_ptr<Client> mClient;
};

TEST_F(ClientAudioTest, FloatSettingsTakeNumbersOnlyAndAddNothing)
{
  ConfigMapBasic& config = GlobalConfig::Get();
  const struct
  {
    const char* name;
    void (*store)(ConfigMapBasic&);
    float expected;
  } cases[] = {
    {"absent", [](ConfigMapBasic&) {}, 0.75f},
    {"a string", [](ConfigMapBasic& c) { c.Set("Editor/TestVolume", std::string("loud"), KETYPE_string); }, 0.75f},
    {"a bool", [](ConfigMapBasic& c) { c.Set("Editor/TestVolume", true, KETYPE_bool); }, 0.75f},
    {"a float", [](ConfigMapBasic& c) { c.Set("Editor/TestVolume", 0.25f, KETYPE_float); }, 0.25f},
    {"a double", [](ConfigMapBasic& c) { c.Set("Editor/TestVolume", 0.5, KETYPE_double); }, 0.5f},
    {"an integer", [](ConfigMapBasic& c) { c.Set("Editor/TestVolume", 2); }, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.Remove("Editor/TestVolume");
    c.store(config);
    EXPECT_EQ(GetFloatSetting("Editor/TestVolume", 0.75f), c.expected);
  }
  config.Remove("Editor/TestVolume");
  GetFloatSetting("Editor/TestVolume", 0.75f);
  EXPECT_FALSE(config.Exists("Editor/TestVolume"));
}

// A settings file is only a file: a volume of 1000 (once written by a world's script)
// must not reach the device as a gain of 1000.
TEST_F(ClientAudioTest, VolumeSettingsAreHeldToTheirRange)
{
  ConfigMapBasic& config = GlobalConfig::Get();
  const struct
  {
    double stored;
    float expected;
  } cases[] = {{1000.0, 1.0f}, {-3.0, 0.0f}, {0.3, 0.3f}, {std::nan(""), 0.75f}, {HUGE_VAL, 0.75f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    config.Set("Editor/TestVolume", c.stored, KETYPE_double);
    EXPECT_FLOAT_EQ(GetVolumeSetting("Editor/TestVolume", 0.75f), c.expected);
  }
  config.Remove("Editor/TestVolume");
  config.Set("Editor/MasterVolume", 1000.0, KETYPE_double);
  mClient->Init(true);
  audio::AudioOpenAL* device = Device();
  if (!device) GTEST_SKIP() << "the null OpenAL driver did not open";
  EXPECT_FLOAT_EQ(device->GetMasterVolume(), 1.0f);
}

TEST_F(ClientAudioTest, InitSetsTheVolumesFromTheSettingsAndPublishesTheDevice)
{
  GlobalConfig::Get().Set("Editor/SoundVolume", std::string("loud"), KETYPE_string);
  GlobalConfig::Get().Set("Editor/MusicVolume", 0.25, KETYPE_double);
  mClient->Init(true);
  audio::AudioOpenAL* device = Device();
  if (!device) GTEST_SKIP() << "the null OpenAL driver did not open";
  EXPECT_FLOAT_EQ(device->GetMasterVolume(), 0.5f);
  EXPECT_FLOAT_EQ(device->GetSoundVolume(), 1.0f);
  EXPECT_FLOAT_EQ(device->GetMusicVolume(), 0.25f);
  const auto& phases = mShell->phases;
  const auto audioPhase = std::find(phases.begin(), phases.end(), "Client audio initialized");
  ASSERT_NE(audioPhase, phases.end());
  EXPECT_LT(std::find(phases.begin(), phases.end(), "Client scene created"), audioPhase);

  ASSERT_NE(mClient->GetLuaState(), nullptr);
  lua_State* L = mClient->GetLuaState()->GetL();
  // The global is the device itself, not a copy the state owns.
  lua_getglobal(L, "Audio");
  EXPECT_EQ(lb::ClassPtr<audio::Audio>(L, -1), mClient->GetAudio());
  lua_pop(L, 1);
}

TEST_F(ClientAudioTest, TheFrameStatisticsAndReloadReachTheDevice)
{
  mClient->Init(true);
  audio::AudioOpenAL* device = Device();
  if (!device) GTEST_SKIP() << "the null OpenAL driver did not open";

  // The listener sits at the view camera, its +Y in the "at" place and +Z in "up".
  mShell->viewCamera.SetPosition({1, 2, 3});
  mClient->LateUpdate();
  ALfloat p[3] = {}, o[6] = {};
  alGetListenerfv(AL_POSITION, p);
  alGetListenerfv(AL_ORIENTATION, o);
  EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(o, o + 6), (std::vector<float>{0, 1, 0, 0, 0, 1}));

  std::ifstream in(fs::path(KE_SOURCE_ROOT) / "Sources/Audio/Tests/Data/mono-44100-half.ogg", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto asset = std::make_shared<Asset>();
  asset->mType = AudioFileResource::kType;
  asset->mRelPath = "sounds/tone.ogg";
  auto resource = std::make_shared<AudioFileResource>();
  resource->mBytes = bytes.str();
  asset->mResource.SetShared(std::move(resource), AudioFileResource::kType);
  auto source = device->CreateSource(asset, nullptr, true);
  ASSERT_TRUE(source);
  source->Play();
  mClient->LateUpdate(); // the deferred play starts here
  EXPECT_TRUE(source->IsPlaying());

  MemoryStatsRecord stats;
  mClient->AddStats(stats);
  EXPECT_EQ(stats.memory["Audio Buffers"], 44100u);
  EXPECT_EQ(stats.counters["Audio Buffers"], 1u);
  EXPECT_EQ(stats.counters["Audio Sources"], 1u);

  mClient->ReloadClientLua();
  EXPECT_TRUE(source->IsStopped());
  ASSERT_NE(mClient->GetLuaState(), nullptr);
  EXPECT_EQ(RunLua(mClient->GetLuaState()->GetL(), "return Audio ~= nil"), "true");
}

// A sound that fails on the decode worker after the call that asked for it returned: its
// error reaches the client's scripts as the call's would have, recorded where the error
// answers read it and logged once.
TEST_F(ClientAudioTest, ASoundTheDecodeWorkerCannotMakeReachesTheScriptsOnce)
{
  mClient->Init(true);
  audio::AudioOpenAL* device = Device();
  if (!device) GTEST_SKIP() << "the null OpenAL driver did not open";
  std::ifstream in(fs::path(KE_SOURCE_ROOT) / "Sources/Audio/Tests/Data/mono-22050-6s.ogg", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const auto sound = [&](const char* path) {
    auto asset = std::make_shared<Asset>();
    asset->mType = AudioFileResource::kType;
    asset->mRelPath = path;
    auto resource = std::make_shared<AudioFileResource>();
    resource->mBytes = bytes.str();
    asset->mResource.SetShared(std::move(resource), AudioFileResource::kType);
    return asset;
  };
  // Room for one of the two 6 s sounds (264600 bytes decoded), which the worker decodes.
  device->SetSoundMemoryLimit(300000);
  auto first = sound("sounds/first.ogg"), second = sound("sounds/second.ogg");
  ke::test::LogCapture log;
  auto a = device->CreateSource(first, nullptr, false);
  auto b = device->CreateSource(second, nullptr, false);
  ASSERT_TRUE(a && b);
  a->Play();
  b->Play();
  ASSERT_TRUE(device->WaitForDecodes(60.0));
  EXPECT_TRUE(b->IsStopped());
  ASSERT_NE(mClient->GetLuaState(), nullptr);
  const std::vector<std::string> errors = mClient->GetLuaState()->ErrHandlerGetErrors(0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to load sound: sounds/second.ogg (failed to decode audio asset: sounds/second.ogg ("
                            "Sound memory limit reached: ", 0), 0u) << errors[0];
  EXPECT_EQ(CountLines(log, "failed to decode audio asset: sounds/second.ogg"), 1u);
}

} // namespace
} // namespace ke::studio
