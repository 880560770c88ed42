// The legacy layer's keys in a running studio hosting both sides, with "Server Input
// Inject" on in its user config: P switches the editing tool, Space pauses the sample's
// terrain timeline ("Voxels/Terrain.kevv") so that its picture holds still, period and comma
// seek it by one frame, and the seek across the timeline's second state (its first R-atom
// one voxel higher from frame 100 on) changes the picture there and back.
#include "StudioWindowFixture.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

constexpr const char* kPaused = "DoLegacyVVPlaybackControl: paused/unpaused VVs";
constexpr const char* kForward = "DoLegacyVVPlaybackControl: VV seek by 1 frames";
constexpr const char* kBack = "DoLegacyVVPlaybackControl: VV seek by -1 frames";

// A key held over a few frames and released over a few more: the legacy control sees a
// press only as a change between two of its frames.
void Press(const std::string& key)
{
  Xdo("keydown " + key);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  Xdo("keyup " + key);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

// Presses the key until its line has appeared `count` times in all (each press confirmed
// before the next); false when a press goes unseen for 10 s. The logger folds a message
// that repeats the one before it, so after each press P switches the tool: its line
// differs from the seek lines and makes the next one count.
bool PressCounted(SampleStudio& studio, const std::string& key, const char* line, size_t count)
{
  const auto seen = [&](const char* text) { return Count(studio.process.Output(), text); };
  while (seen(line) < count) {
    const size_t before = seen(line), tools = seen("Switching tool from ");
    Press(key);
    if (!WaitFor([&] { return seen(line) > before; }, 10.0)) return false;
    Press("p");
    if (!WaitFor([&] { return seen("Switching tool from ") > tools; }, 10.0)) return false;
  }
  return true;
}

// Where two pictures of the window differ: the count of pixels and their bounding box.
std::string Difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width)
{
  if (a.size() != b.size() || a.empty()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  size_t n = 0;
  int x0 = width, y0 = 1 << 30, x1 = -1, y1 = -1;
  for (size_t i = 0; i + 2 < a.size(); i += 3)
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) {
      ++n;
      const int x = int(i / 3) % width, y = int(i / 3) / width;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  return std::to_string(n) + " pixels in (" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" +
         std::to_string(x1) + "," + std::to_string(y1) + ")";
}

// The window's picture without the live bottom of the sample's Widgets window along the
// right edge (its graph moves all the time).
std::vector<uint8_t> WorldPicture(const SampleStudio& studio)
{
  std::vector<uint8_t> rgb = studio.Grab();
  for (int y = 330; y < studio.height && !rgb.empty(); ++y)
    for (int x = 575; x < studio.width; ++x)
      std::fill_n(&rgb[(size_t(y) * size_t(studio.width) + size_t(x)) * 3], 3, uint8_t(0));
  return rgb;
}

// Whether most of a picture is lit: a window that has not presented the world yet grabs black.
bool Lit(const std::vector<uint8_t>& rgb)
{
  size_t lit = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) lit += rgb[i] > 16 || rgb[i + 1] > 16 || rgb[i + 2] > 16;
  return lit > rgb.size() / 3 / 2;
}

// The picture once four lit grabs in a row agree (the world has settled: a seek's new state
// streams in over several frames, which may pause between two grabs); empty when it never does.
std::vector<uint8_t> SteadyPicture(const SampleStudio& studio)
{
  std::vector<uint8_t> last = WorldPicture(studio), now;
  int same = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    now = WorldPicture(studio);
    same = !now.empty() && now == last && Lit(now) ? same + 1 : 0;
    if (same == 3) return now;
    if (i == 99) ADD_FAILURE() << (Lit(now) ? "still changing: " + Difference(last, now, studio.width) : "still black");
    last = now;
  }
  return {};
}

TEST_F(StudioWindow, LegacyKeysSwitchTheToolAndPauseAndSeekTheTerrainTimeline)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_legacy_keys");
  // The user config of this run's own data folder turns the local input into the
  // legacy control record.
  std::filesystem::create_directories(studio.process.UserData());
  {
    ke::test::EnsureBuiltinTypes();
    ConfigMapBasic config;
    ASSERT_TRUE(config.Set("Server Input Inject", true, KETYPE_bool));
    const FilePath file((studio.process.UserData() / "StudioCfg.keConfig").string());
    ASSERT_TRUE(config.SaveToFile(file));
    ConfigMapBasic check;
    ASSERT_TRUE(check.LoadFromFile(file));
    ASSERT_TRUE(check.Get<bool>("Server Input Inject", false));
  }
  const std::string window = studio.Start({"-render-device", "GL"});
  ASSERT_FALSE(window.empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("BindPlexaVoxelWorld: 'Terrain.kevv' shows as entity", 90.0))
      << studio.process.Output();
  Xdo("windowactivate --sync " + window);
  Xdo("windowfocus --sync " + window);

  // Pause at once: the timeline is then still in its first state (frame 100 is 4 s in).
  ASSERT_TRUE(PressCounted(studio, "space", kPaused, 1)) << studio.process.Output();
  EXPECT_EQ(Count(studio.process.Output(), "Switching tool from 0 (#-1) to 1 (#0)"), 1u) << studio.process.Output();
  Press("c"); // the tool's colour: nothing to see but no harm

  // Paused, the picture holds still, once the sample's box stands in it (its ray waits for
  // the streamed terrain).
  ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: box of ", 90.0)) << studio.process.Output();
  std::vector<uint8_t> first = SteadyPicture(studio);
  ASSERT_FALSE(first.empty()) << "the paused world's picture never settled" << studio.process.Output();
  // On a loaded machine the terrain may still be streaming in, with pauses longer than the
  // steady grabs: once it has all come in, the paused world holds still over two seconds.
  bool still = false;
  for (int tries = 0; tries < 10 && !still; ++tries) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    still = WorldPicture(studio) == first;
    if (!still) first = SteadyPicture(studio);
    ASSERT_FALSE(first.empty()) << "the paused world's picture never settled" << studio.process.Output();
  }
  EXPECT_TRUE(still) << "the paused terrain moved";

  // Forward ten frames at a time until the picture changes: the second state showed.
  size_t forward = 0;
  std::vector<uint8_t> picture = first;
  while (picture == first && forward < 120) {
    forward += 10;
    ASSERT_TRUE(PressCounted(studio, "period", kForward, forward)) << studio.process.Output();
    picture = SteadyPicture(studio);
    ASSERT_FALSE(picture.empty());
  }
  ASSERT_NE(picture, first) << "seeking " << forward << " frames forward changed nothing";
  std::cerr << "seeking " << forward << " frames forward: " << Difference(first, picture, studio.width) << "\n";
  const std::vector<uint8_t> lifted = picture;
  // Back one frame at a time until the first state shows again, then one forward lifts it.
  size_t back = 0;
  while (picture != first && back < 10) {
    ++back;
    ASSERT_TRUE(PressCounted(studio, "comma", kBack, back)) << studio.process.Output();
    picture = SteadyPicture(studio);
  }
  EXPECT_TRUE(picture == first) << "seeking back did not bring the first state back: "
                                << Difference(first, picture, studio.width);
  ASSERT_TRUE(PressCounted(studio, "period", kForward, forward + 1)) << studio.process.Output();
  const std::vector<uint8_t> again = SteadyPicture(studio);
  EXPECT_TRUE(again == lifted) << "one frame forward across the state change: " << Difference(lifted, again, studio.width);
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// Taps as `xdotool key` makes them: the press and the release a few milliseconds apart,
// mostly within one frame. Each tap counts once. A tool switch between two taps keeps the
// logger from folding their identical lines into one.
TEST_F(StudioWindow, LegacyKeyTapsCountOnceEach)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed by the window fixture";
  SampleStudio studio("ke_legacy_taps");
  std::filesystem::create_directories(studio.process.UserData());
  {
    ke::test::EnsureBuiltinTypes();
    ConfigMapBasic config;
    ASSERT_TRUE(config.Set("Server Input Inject", true, KETYPE_bool));
    ASSERT_TRUE(config.SaveToFile(FilePath((studio.process.UserData() / "StudioCfg.keConfig").string())));
  }
  const std::string window = studio.Start({"-render-device", "GL"});
  ASSERT_FALSE(window.empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("BindPlexaVoxelWorld: 'Terrain.kevv' shows as entity", 90.0))
      << studio.process.Output();
  Xdo("windowactivate --sync " + window);
  Xdo("windowfocus --sync " + window);
  // The first tap may come before the window has the keyboard: press until one counts.
  ASSERT_TRUE(PressCounted(studio, "period", kForward, 1)) << studio.process.Output();
  const auto seen = [&](const char* text) { return Count(studio.process.Output(), text); };
  constexpr int kTaps = 12;
  int counted = 0;
  for (int i = 0; i < kTaps; ++i) {
    const size_t seeks = seen(kForward), tools = seen("Switching tool from ");
    Xdo("key period");
    counted += WaitFor([&] { return seen(kForward) > seeks; }, 3.0) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen(kForward), seeks + 1) << "a tap counts once";
    Xdo("key p");
    ASSERT_TRUE(WaitFor([&] { return seen("Switching tool from ") > tools; }, 3.0)) << "tap " << i << " of p";
  }
  EXPECT_EQ(counted, kTaps) << studio.process.Output();
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
