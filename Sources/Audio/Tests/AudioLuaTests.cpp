// The Audio, AudioSource and AudioMusic script classes, driven from Lua on the OpenAL
// device (null driver) and on the silent device: defaults of the short call forms,
// music replacement, files not on this client yet, the errors scripts see, and the
// server's documentation-only registration.
#include "AudioTestUtil.h"

#include "AudioOpenAL.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Tests/LogCapture.h"

#include <lua.hpp>

#include <algorithm>

namespace ke::audio::test {
namespace {

// Gives null when ClassPtr finds no Asset at index, as for the nil and 42 passed by the error
// cases, so lb::Get converts a value only after that check.
std::shared_ptr<Asset> AssetOfValue(lua_State* L, int index)
{
  return lb::ClassPtr(L, index, lb::ClassOf<Asset>()) ? lb::Get<std::shared_ptr<Asset>>(L, index) : nullptr;
}

// The tests drive the bindings through Run, against the device and state that Open pairs up. state
// owns the Lua state and L is only a raw view of it, so L is valid only between Open and TearDown.
// The device is owned here and merely borrowed by the scripts, which is why the order of
// destruction matters.
class AudioLuaTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureAssetTypes();
    InstallAssetServices(true);
  }
  // With checkDeleted false, isDeleted stays an empty function. The services are shared by the
  // whole suite, so a test that installs this variant has to install the checking one again before
  // it returns.
  static void InstallAssetServices(bool checkDeleted)
  {
    Lua::AssetArgServices s;
    s.assetOf = &AssetOfValue;
    s.typeOf = [](const Asset& a) { return a.mType; };
    s.resolveLink = [](const AssetLink& link) { return link.mAsset; };
    if (checkDeleted) s.isDeleted = [](const Asset& a) { return a.IsDeleted(); };
    Lua::SetAssetArgServices(s);
  }
  // Empty services replace the lambdas once the suite is over, so a later suite in the same
  // process does not inherit them.
  static void TearDownTestSuite() { Lua::SetAssetArgServices({}); }

  // Opens the state with the client's (or the server's) registration and the device.
  void Open(std::unique_ptr<Audio> device, bool client = true)
  {
    // This assignment destroys a device that is still held, while an old state would go only on
    // the next line, after the device its sources belong to. A test that opens twice therefore
    // calls TearDown in between.
    audio = std::move(device);
    state = std::make_unique<lb::State>();
    L = *state;
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math, lb::Lib::Table});
    LuaDocClass::LuaDocBegin();
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Color(L);
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    // The scene's Object class is documented by the scene; this record keeps the name
    // known to the check.
    LuaDocClass("Object", true, true, false).Register(L);
    LuaReg_AudioSource(L, client);
    LuaReg_Audio(L, client);
    LuaDocClass::LuaDocEnd();
    // The aliasing constructor with an empty owner makes a shared_ptr that points at the device
    // without owning it. The collector can drop the global without deleting the device, but the
    // device has to outlive the state. On the server, or without a device, the global is nil.
    if (client && audio) lb::Push(L, std::shared_ptr<Audio>(std::shared_ptr<Audio>(), audio.get()));
    else lua_pushnil(L);
    lua_setglobal(L, "Audio");
    for (auto& [name, asset] : assets) {
      lb::Push(L, asset);
      lua_setglobal(L, name.c_str());
    }
  }
  // Also called by hand before each script case, the first time with nothing open, so every step
  // has to work on null pointers. The assets are left alone and the next Open pushes them again.
  void TearDown() override
  {
    // Sources and tracks the scripts hold go with the state, before their device.
    state.reset();
    L = nullptr;
    audio.reset();
    LuaDocClass::LuaDocBegin();
  }
  // Runs code; the error text, or "" when it ran.
  std::string Run(const std::string& code)
  {
    // A failed load and a failed call both leave one error value on the stack. It is copied before
    // the pop because the pointer from lua_tostring is good only while the value is there; an
    // error that is neither string nor number gives "?".
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
      std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      return e;
    }
    return "";
  }
  // An unchecked cast, valid only after OpenNull; the silent-device test holds a plain Audio and
  // must not use it.
  AudioOpenAL* OpenAL() { return static_cast<AudioOpenAL*>(audio.get()); }
  // On false Open has not run, so L is still null and the caller has to skip before it calls Run.
  bool OpenNull()
  {
    auto device = std::make_unique<AudioOpenAL>();
    if (!device->IsUsable()) return false;
    Open(std::move(device));
    return true;
  }

  // The names become Lua globals in Open. The scripts rely on the lengths, 0.5 s for a and 1 s for
  // b, and the deleted-asset test reaches b as index 1.
  std::vector<std::pair<std::string, std::shared_ptr<Asset>>> assets = {
    {"a", MakeSoundAsset("sounds/a.ogg", ReadTone("mono-44100-half.ogg"))},
    {"b", MakeSoundAsset("music/b.ogg", ReadTone("mono-44100-1s.ogg"))},
  };
  std::unique_ptr<lb::State> state;
  lua_State* L = nullptr;
  std::unique_ptr<Audio> audio;
};

// Each case runs on a fresh state over the null driver; "" means every assert held.
TEST_F(AudioLuaTest, ScriptCallsOnTheOpenALDevice)
{
  // Values such as 0.5, 0.25 and 1.5 are exact in binary and are compared with ==. A value like
  // 0.3 changes slightly when narrowed to a float, so it is compared within 1e-6.
  const struct
  {
    const char* name;
    const char* code;
  } cases[] = {
    {"PlaySound at the listener",
     "local s = Audio:PlaySound(a)\n"
     "assert(s.relativePos == true and s.pos == Vec3(0, 0, 0) and s.volume == 1 and s.loop == false)\n"
     "assert(s.playing and not s.stopped)"},
    {"PlaySound at a place",
     "local s = Audio:PlaySound(a, Vec3(1, 2, 3))\n"
     "assert(s.relativePos == false and s.pos == Vec3(1, 2, 3) and s.volume == 1 and s.loop == false)"},
    {"PlaySoundRelative with volume and loop",
     "local s = Audio:PlaySoundRelative(a, Vec3(0, 1, 0), 0.5, true)\n"
     "assert(s.relativePos and s.pos == Vec3(0, 1, 0) and s.volume == 0.5 and s.loop)"},
    {"the properties set right after PlaySound",
     "local s = Audio:PlaySound(a, Vec3(1, 0, 0))\n"
     "s.pitch = 1.5 s.minDistance = 2 s.maxDistance = 50 s.attenuation = 0.5 s.velocity = Vec3(0, 0, 1)\n"
     "assert(s.pitch == 1.5 and s.minDistance == 2 and s.maxDistance == 50 and s.attenuation == 0.5)\n"
     "assert(s.velocity == Vec3(0, 0, 1) and math.abs(s.playbackLength - 0.5) < 1e-6)\n"
     "s.followObject = nil\n"
     "assert(s.followObject == nil and s.pos == Vec3(1, 0, 0))"},
    {"PlayMusic clamps its volume into the device's music volume",
     "local m = Audio:PlayMusic(b, 1.5)\n"
     "assert(Audio.musicVolume == 1 and m.volume == 1 and m.playing)\n"
     "local n = Audio:PlayMusic(b, 0.25)\n"
     "assert(Audio.musicVolume == 0.25 and n.volume == 0.25)"},
    {"PlayMusic without a volume takes the device's",
     "Audio.musicVolume = 0.5\n"
     "local m = Audio:PlayMusic(b)\n"
     "assert(m.volume == 0.5 and m.loop == false and math.abs(m.playbackLength - 1) < 1e-6)"},
    {"PrepareMusic stops the current track and waits for Play",
     "local first = Audio:PlayMusic(b)\n"
     "local second = Audio:PrepareMusic(a)\n"
     "assert(first.stopped and not second.playing)\n"
     "second:Play()\n"
     "assert(second.playing)"},
    {"the same asset twice makes two tracks",
     "local m1 = Audio:PlayMusic(b)\n"
     "local m2 = Audio:PlayMusic(b, 1, true)\n"
     "assert(m1 ~= m2 and m1.stopped and m2.playing and m2.loop)"},
    {"volumes read back",
     "Audio.masterVolume = 0.3 Audio.soundVolume = 0.5\n"
     "assert(math.abs(Audio.masterVolume - 0.3) < 1e-6 and Audio.soundVolume == 0.5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case keeps one script's volumes and current track from showing up in
    // the next.
    TearDown();
    if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
    EXPECT_EQ(Run(c.code), "");
  }
}

TEST_F(AudioLuaTest, ScriptErrorsNameWhatWentWrong)
{
  if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
  auto broken = MakeSoundAsset("sounds/broken.ogg", "not a sound");
  lb::Push(L, broken);
  lua_setglobal(L, "broken");
  // A refused sound's text nests three layers, each naming the file: the script call's, the
  // device's and the decoder's, the inner ones in parentheses.
  const struct
  {
    const char* code;
    const char* error;
  } cases[] = {
    {"Audio:PlaySound(nil)", "expected a AudioFile Asset, got nil"},
    {"Audio:PlayMusic(42)", "expected a AudioFile Asset, got"},
    {"Audio:PlaySound(broken)",
     "Failed to load sound: sounds/broken.ogg (failed to decode audio asset: sounds/broken.ogg (Failed to decode "
     "ogg/vorbis file: sounds/broken.ogg))"},
    {"Audio:PlaySound(a, 'x')", lb::kNoMatchText},
    {"Audio:PlayMusic(a, 1, true, 4)", lb::kNoMatchText},
    {"Audio:PlaySound(a).playing = false", lb::kReadonlyText},
    {"Audio:PlayMusic(a).playbackLength = 1", lb::kReadonlyText},
    {"AudioSource.new()", "sol: cannot call this constructor (tagged as non-constructible)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string error = Run(c.code);
    // A substring match, because some entries hold only part of the message: the one for 42 stops
    // at "got".
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_TRUE(CheckBindingDocs(L).empty());
}

// A script that plays a refused file every frame (in pcall) gets the error each time;
// the log has the one warning or error line of the refusal, not one per call.
TEST_F(AudioLuaTest, ARefusedFilePlayedAgainLogsNothingMore)
{
  if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
  lb::Push(L, MakeSoundAsset("sounds/broken.ogg", "not a sound"));
  lua_setglobal(L, "broken");
  // Capture starts after the device is open, so only lines logged by the plays below are seen.
  ke::test::LogCapture log;
  const std::string first = Run("Audio:PlaySound(broken)");
  // The repeats use another call form and still have to give the identical text, so the reason may
  // not depend on how the sound was asked for.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run("Audio:PlaySoundRelative(broken, Vec3(1, 2, 3))"), first);
  EXPECT_NE(first.find("Failed to load sound: sounds/broken.ogg"), std::string::npos) << first;
  std::vector<std::string> naming; // at warning level and above
  for (const ke::test::LogLine& l : log.Lines())
    if (l.level >= spdlog::level::warn && l.text.find("broken.ogg") != std::string::npos) naming.push_back(l.text);
  // Comparing the whole vector checks both sides at once: the refusal was logged, and four calls
  // added no second line.
  EXPECT_EQ(naming, (std::vector<std::string>{"Failed to decode ogg/vorbis file 'sounds/broken.ogg'"}));
}

TEST_F(AudioLuaTest, NoFreeVoiceIsTheReasonGiven)
{
  if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
  // The global table keeps all 32 sources reachable; without it a collection could release some
  // and free their voices.
  EXPECT_EQ(Run("held = {} for i = 1, 32 do held[i] = Audio:PlaySound(a) end"), "");
  EXPECT_EQ(OpenAL()->GetVoiceCount(), 32u);
  EXPECT_EQ(Run("Audio:PlaySound(a, Vec3(1, 1, 1))"),
            "Failed to load sound: sounds/a.ogg (no free voice: all 32 voices are in use)");
  // A looping sound is admitted past the limit.
  EXPECT_EQ(Run("assert(Audio:PlaySound(a, Vec3(1, 1, 1), 1, true))"), "");
  EXPECT_EQ(OpenAL()->GetVoiceCount(), 33u);
}

TEST_F(AudioLuaTest, FilesNotOnThisClientAreRequestedAndGiveNil)
{
  if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
  AssetSource source;
  auto missing = MakeSoundAsset("music/late.ogg", ReadTone("mono-44100-1s.ogg"));
  missing->mId = Guid::Generate();
  // The bytes are a readable Ogg file, so the nil results below come from this mark and not from a
  // failed decode.
  missing->mContentMissing = 1;
  missing->mSource = &source;
  lb::Push(L, missing);
  lua_setglobal(L, "late");
  // Asking for a track that is not here yet must not stop the one playing, hence the check on
  // current.
  EXPECT_EQ(Run("current = Audio:PlayMusic(b)\n"
                "assert(Audio:PlayMusic(late) == nil and Audio:PrepareMusic(late, 0.5) == nil)\n"
                "assert(current.playing)\n"
                "assert(Audio:PlaySound(late) == nil and Audio:PlaySoundRelative(late, Vec3(1, 2, 3)) == nil)"),
            "");
  std::vector<Guid> requested;
  source.TakeContentRequests(requested);
  // Four calls on the same asset leave exactly one request.
  EXPECT_EQ(requested, std::vector<Guid>{missing->mId});
  EXPECT_EQ(audio->GetCurrentMusic().get(), OpenAL()->GetCurrentMusic().get());
  // Track b is playing at this point, so zero also shows that music does not count as a voice.
  EXPECT_EQ(OpenAL()->GetVoiceCount(), 0u);
  // The Lua global still holds the asset until TearDown, after the local source is gone, so the
  // pointer is cleared here. The checks above are EXPECT, which lets the test reach this line even
  // when one fails.
  missing->mSource = nullptr;
}

TEST_F(AudioLuaTest, MusicOfADeletedAssetIsNotAvailable)
{
  // Where the asset check lets a deleted asset through, the music call refuses it.
  InstallAssetServices(false);
  // GTEST_SKIP returns at once, so the shared services have to be put back before it.
  if (!OpenNull()) {
    InstallAssetServices(true);
    GTEST_SKIP() << "the null OpenAL driver did not open";
  }
  assets[1].second->MarkDeleted();
  EXPECT_EQ(Run("Audio:PlayMusic(b)"), "Failed to load music: a not available");
  EXPECT_EQ(Run("Audio:PrepareMusic(b, 1, false)"), "Failed to load music: a not available");
  InstallAssetServices(true);
}

// Three hundred replaced tracks, ten a frame: the ones the collector has let go leave
// the device with their sources, and ResumeAudio wakes only what is left.
TEST_F(AudioLuaTest, ReplacedTracksLeaveTheDevice)
{
  if (!OpenNull()) GTEST_SKIP() << "the null OpenAL driver did not open";
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Run(i % 2 ? "Audio:PlayMusic(a)" : "Audio:PlayMusic(b)"), "") << i;
    // Measured before the collection, when the count peaks: one track left from the last clean-up
    // plus ten new ones gives the 11 allowed below.
    most = std::max(most, OpenAL()->GetMusicCount());
    if (i % 10 == 9) {
      // Both steps are needed: the collection drops the scripts' references, and only then can
      // Update find tracks that nobody holds.
      lua_gc(L, LUA_GCCOLLECT, 0);
      audio->Update();
    }
  }
  EXPECT_LE(most, 11u);
  EXPECT_EQ(OpenAL()->GetMusicCount(), 1u);
  // kept is prepared and then replaced without ever being played, yet ResumeAudio starts it
  // because the script still holds it.
  EXPECT_EQ(Run("kept = Audio:PrepareMusic(a) Audio:PlayMusic(b) Audio:PauseAudio() Audio:ResumeAudio()"), "");
  EXPECT_EQ(Run("assert(kept.playing)"), "");
  lua_gc(L, LUA_GCCOLLECT, 0);
  audio->Update();
  // The two are kept and the current b; the last track of the loop has gone.
  EXPECT_EQ(OpenAL()->GetMusicCount(), 2u);
  ASSERT_TRUE(audio->GetCurrentMusic());
  EXPECT_TRUE(audio->GetCurrentMusic()->IsPlaying());
}

TEST_F(AudioLuaTest, TheSilentDeviceAnswersEveryCall)
{
  Open(std::make_unique<Audio>());
  // The silent device ignores what it is given: volumes read back as 1, and the sound played at
  // (1, 2, 3) reports the origin. The large maxDistance is the greatest finite float, written out
  // as a double.
  EXPECT_EQ(Run("Audio.masterVolume = 0.3 Audio.musicVolume = 0.2\n"
                "assert(Audio.masterVolume == 1 and Audio.soundVolume == 1 and Audio.musicVolume == 1)\n"
                "local s = Audio:PlaySound(a, Vec3(1, 2, 3), 0.5, true)\n"
                "assert(s and not s.playing and s.stopped and s.playbackLength == 0)\n"
                "assert(s.maxDistance == 3.4028234663852886e38 and s.minDistance == 1 and s.attenuation == 1)\n"
                "assert(s.pos == Vec3(0, 0, 0) and s.relativePos == false)\n"
                "local m = Audio:PlayMusic(b)\n"
                "assert(m and m.stopped and not m.playing)\n"
                "Audio:PauseAudio() Audio:ResumeAudio() Audio:StopAudio()"),
            "");
}

TEST_F(AudioLuaTest, TheServerOnlyDocumentsTheClasses)
{
  Open(nullptr, false);
  EXPECT_EQ(Run("assert(Audio == nil and AudioSource == nil and AudioMusic == nil)"), "");
  std::vector<std::string> documented;
  for (const LuaDocClass& c : LuaDocClass::ClassList()) {
    // rfind with position 0 is a prefix test; it passes over the other classes Open registers,
    // such as Object.
    if (c.name.rfind("Audio", 0) != 0) continue;
    documented.push_back(c.name);
    EXPECT_FALSE(c.onServer);
    EXPECT_TRUE(c.onClient);
  }
  // The order is part of the check, so it depends on Open registering AudioSource before Audio.
  EXPECT_EQ(documented, (std::vector<std::string>{"AudioSource", "AudioMusic", "Audio"}));
}

} // namespace
} // namespace ke::audio::test
