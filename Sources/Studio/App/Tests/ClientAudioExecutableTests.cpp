// Sound from a client script of a real windowless studio on a copy of the sample plexa,
// recorded by OpenAL Soft's wave-file driver: a tone keeps its pitch and its level
// follows the sound volume; streamed music plays without gaps, also when it is shorter
// than the stream ring. The sample's Hello button plays the plexa's own chime.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"
#include "StudioWindowFixture.h"

#include "Audio/Tests/SilentOgg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ke::studio::test {
namespace {

// The first channel of a 16-bit wave file and its rate.
struct Wave
{
  int rate = 0;
  std::vector<int16_t> first;
};

Wave ReadWave(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wave w;
  int channels = 0;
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
      channels = ch;
      w.rate = static_cast<int>(rate);
    } else if (id == "data" && channels > 0) {
      // A recording cut short by the signal may not have its final size written.
      const size_t end = size == 0 || body + size > bytes.size() ? bytes.size() : body + size;
      for (size_t p = body; p + 2 * size_t(channels) <= end; p += 2 * size_t(channels)) {
        int16_t s = 0;
        std::memcpy(&s, bytes.data() + p, 2);
        w.first.push_back(s);
      }
      break;
    }
    at = body + size + (size & 1);
  }
  return w;
}

// The sound's stretch: 10 ms windows from the first to the last loud one, their RMS
// (full scale 1) and the rising crossings inside it.
struct Heard
{
  std::vector<double> windows;
  size_t longestQuiet = 0; // windows below the threshold between the first and the last loud one
  double frequency = 0.0;
  double MiddleRms() const
  {
    if (windows.size() < 4) return 0.0;
    double sum = 0;
    for (size_t i = windows.size() / 4; i < windows.size() * 3 / 4; ++i) sum += windows[i];
    return sum / double(windows.size() * 3 / 4 - windows.size() / 4);
  }
};

Heard Listen(const Wave& wave)
{
  Heard h;
  if (wave.rate <= 0) return h;
  const size_t window = size_t(wave.rate / 100);
  std::vector<double> all;
  for (size_t at = 0; at + window <= wave.first.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(wave.first[i]) * wave.first[i];
    all.push_back(std::sqrt(sum / double(window)) / 32768.0);
  }
  constexpr double kLoud = 0.01;
  size_t first = all.size(), last = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] > kLoud) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= all.size()) return h;
  size_t quiet = 0;
  for (size_t i = first; i <= last; ++i) {
    h.windows.push_back(all[i]);
    quiet = all[i] > kLoud ? 0 : quiet + 1;
    h.longestQuiet = std::max(h.longestQuiet, quiet);
  }
  // Rising crossings with hysteresis, so coding noise near zero counts no extra ones.
  std::vector<size_t> rises;
  bool low = false;
  for (size_t i = first * window; i < (last + 1) * window; ++i) {
    if (wave.first[i] < -1000) low = true;
    else if (wave.first[i] > 1000 && low) {
      low = false;
      rises.push_back(i);
    }
  }
  if (rises.size() > 1) h.frequency = double(rises.size() - 1) * wave.rate / double(rises.back() - rises.front());
  return h;
}

class ClientAudioExecutable : public PersistPlexaProcess {
protected:
  // Runs the studio with a client script that plays `call` on the asset named `name`
  // (a copy of the test tone `tone`), recording to a wave file for `seconds`.
  Heard Record(const char* tone, const char* name, const std::string& call, double seconds)
  {
    const std::filesystem::path plexa = mDir / "persist/Plexa";
    // Each run starts from the sample's own client script and only its own sound.
    const std::filesystem::path script = plexa / "Scripts/Client/ClientMain.lua";
    if (mScript.empty()) {
      std::stringstream text;
      text << std::ifstream(script).rdbuf();
      mScript = text.str();
    }
    std::ofstream(script, std::ios::trunc) << mScript;
    std::filesystem::remove_all(plexa / "Assets/Audio");
    std::filesystem::create_directories(plexa / "Assets/Audio");
    std::filesystem::copy_file(std::filesystem::path(KE_SOURCE_ROOT) / "Sources/Audio/Tests/Data" / tone,
                               plexa / "Assets/Audio" / (std::string(name) + ".ogg"),
                               std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path wav = mDir / (std::string(name) + ".wav");
    const std::filesystem::path conf = mDir / (std::string(name) + ".conf");
    std::ofstream(conf) << "[general]\ndrivers=wave\nhrtf=false\nsample-type=int16\n[wave]\nfile=" << wav.string()
                        << "\n";
    EXPECT_TRUE(AddToClientMain("if Audio ~= nil and KE ~= nil and KE:OnClient() then\n"
                                "  local found\n"
                                // The server's copy and the client's synced one share the name; the
                                // one whose file is here plays at once.
                                "  for _, a in ipairs(KE:GetAssets()) do\n"
                                "    if a.name == '" + std::string(name) + "' and (found == nil or a:IsDownloaded()) then found = a end\n"
                                "  end\n"
                                "  local played = found ~= nil and " + call + " ~= nil\n"
                                "  Log('Audio probe: ' .. tostring(found ~= nil) .. ' ' .. tostring(played))\n"
                                "end\n"));
    StudioProcess studio;
    studio.env = {"ALSOFT_CONF=" + conf.string(), "ALSOFT_DRIVERS"};
    EXPECT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
    EXPECT_TRUE(studio.WaitForOutput("Audio probe: ", 90.0)) << studio.Output();
    EXPECT_NE(studio.Output().find("Audio probe: true true"), std::string::npos) << studio.Output();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    studio.Signal(SIGINT);
    EXPECT_TRUE(studio.Wait(60.0)) << studio.Output();
    EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
    return Listen(ReadWave(wav));
  }
  std::string mScript;
};

TEST_F(ClientAudioExecutable, AToneKeepsItsPitchAndHalvesWithTheSoundVolume)
{
  const Heard full = Record("mono-44100-half.ogg", "probetone", "Audio:PlaySound(found)", 1.5);
  const Heard half =
    Record("mono-44100-half.ogg", "probetonehalf", "(function() Audio.soundVolume = 0.5 return Audio:PlaySound(found) end)()", 1.5);
  ASSERT_GT(full.windows.size(), 20u);
  ASSERT_GT(half.windows.size(), 20u);
  EXPECT_NEAR(full.frequency, 440.0, 2.0);
  EXPECT_NEAR(half.MiddleRms() / full.MiddleRms(), 0.5, 0.05);
}

TEST_F(ClientAudioExecutable, MusicPlaysWithoutGapsAndShortTracksPlayToo)
{
  // Six seconds refill the four-buffer ring twice over: no silence longer than 10 ms.
  const Heard track = Record("mono-22050-6s.ogg", "probemusic", "Audio:PlayMusic(found, 1.0)", 7.0);
  EXPECT_GT(track.windows.size(), 550u);
  EXPECT_EQ(track.longestQuiet, 0u);
  EXPECT_NEAR(track.frequency, 440.0, 2.0);
  // One second fills only two buffers of the ring.
  const Heard shortTrack = Record("mono-44100-1s.ogg", "probeshort", "Audio:PlayMusic(found, 1.0)", 2.0);
  EXPECT_NEAR(double(shortTrack.windows.size()), 100.0, 5.0);
}

// Six hours of silence in a 2 MB Ogg, played by the world's client script every frame:
// refused at once each time with one log line in all, while the frames go on.
TEST_F(ClientAudioExecutable, AnHoursLongSoundPlayedEveryFrameIsRefusedOnce)
{
  const std::filesystem::path plexa = mDir / "persist/Plexa";
  std::ifstream model(std::filesystem::path(KE_SOURCE_ROOT) / "Sources/Audio/Tests/Data/mono-22050-6s.ogg",
                      std::ios::binary);
  const std::string tone((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
  std::ofstream(plexa / "Assets/Audio/sixhours.ogg", std::ios::binary) << audio::test::MakeSilentOgg(tone, 6 * 3600.0);
  ASSERT_TRUE(AddToClientMain("if Audio ~= nil and KE ~= nil and KE:OnClient() then\n"
                              "  local calls, refused, before = 0, 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if before ~= nil then before(dt) end\n"
                              "    if calls >= 100 then return end\n"
                              "    local found\n"
                              "    for _, a in ipairs(KE:GetAssets()) do\n"
                              "      if a.name == 'sixhours' and a:IsDownloaded() then found = a end\n"
                              "    end\n"
                              "    if found == nil then return end\n"
                              "    calls = calls + 1\n"
                              "    if not pcall(function() return Audio:PlaySound(found) end) then refused = refused + 1 end\n"
                              "    if calls == 100 then Log('Audio probe: ' .. calls .. ' ' .. refused) end\n"
                              "  end\n"
                              "end\n"));
  const std::filesystem::path conf = mDir / "null.conf";
  std::ofstream(conf) << "[general]\ndrivers=null\n";
  StudioProcess studio;
  studio.env = {"ALSOFT_CONF=" + conf.string(), "ALSOFT_DRIVERS"};
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  EXPECT_TRUE(studio.WaitForOutput("Audio probe: ", 120.0)) << studio.Output();
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Audio probe: 100 100"), std::string::npos) << out;
  // The log line quotes the path; the script errors pcall caught do not.
  size_t refusals = 0;
  for (size_t at = out.find("sixhours.ogg' (too long)"); at != std::string::npos;
       at = out.find("sixhours.ogg' (too long)", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 1u) << out;
  studio.Signal(SIGINT);
  EXPECT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

// A press on the sample's Hello button plays the plexa's own chime (Assets/Audio/Hello.ogg:
// 0.3 s of 880 Hz) through the window's client script; the run's recording holds that
// one sound and nothing else.
TEST_F(StudioWindow, TheSampleHelloButtonPlaysThePlexasChime)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to find the button";
  SampleStudio studio("ke_hello_chime");
  const std::filesystem::path wav = studio.dir / "chime.wav", conf = studio.dir / "chime.conf";
  std::ofstream(conf) << "[general]\ndrivers=wave\nhrtf=false\nsample-type=int16\n[wave]\nfile=" << wav.string()
                      << "\n";
  studio.process.env = {"ALSOFT_CONF=" + conf.string(), "ALSOFT_DRIVERS"};
  ASSERT_FALSE(studio.Start({"-render-device", "GL"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: hello window true", 120.0)) << studio.process.Output();
  Geometry window, button;
  Until(
      [&] {
        const std::vector<uint8_t> rgb = studio.Grab();
        return !rgb.empty() && FindHelloWindow(rgb, studio.width, studio.height, window, button);
      },
      60.0);
  ASSERT_GT(button.w, 20) << studio.process.Output();
  studio.Click(button.x + button.w / 2, button.y + button.h / 2);
  ASSERT_TRUE(studio.process.WaitForOutput("HelloWindow: hello pressed", 30.0)) << studio.process.Output();
  EXPECT_TRUE(studio.process.WaitForOutput("HelloWindow: chime true", 10.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(studio.Close()) << studio.process.Output();

  const Heard chime = Listen(ReadWave(wav));
  EXPECT_GE(chime.windows.size(), 15u) << "the chime's loud 10 ms windows";
  EXPECT_LE(chime.windows.size(), 35u) << "one chime, no other sound";
  EXPECT_NEAR(chime.frequency, 880.0, 5.0);
}

} // namespace
} // namespace ke::studio::test
