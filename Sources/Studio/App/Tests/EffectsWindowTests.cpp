// The studio's post-process effects on the GL device, read back from the window: a
// script's screen colour lies over the view for as long as asked and no longer, and tone
// mapping lifts the view by its brightness, and with channel rendering the channels'
// composition shows the voxel world. The sample's UI windows are drawn after the
// effects, so the pixels judged lie in a part of the view clear of them, and only pixels
// that hold still between two grabs of the plain view count (the sample world moves).
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

// Timed steps of the sample's widgets window (its Update runs every frame): the screen
// colour on for good, then a one-frame request that ends the permanence, then tone
// mapping with brightness 0.1, then the effects that are off by default. The sky-lit voxel
// material is kept off: it would change the terrain's shading whenever the sky's bake
// completes, a moment of its own between the reference grabs and the judged ones.
const char* kProbe = R"(
  if not self.probeStart then KE:SetLogValue('Dev/Lighting/SkyIBL/Enabled', 0) end
  self.probeStart = self.probeStart or Time.appTime
  local t = Time.appTime - self.probeStart
  local step = self.probeStep or 0
  if step == 0 and t > 45 then
    Client:SetScreenColor(Color(0.2, 0.4, 0.6, 0.75), true)
    Log('Effects probe: colour on')
    self.probeStep = 1
  elseif step == 1 and t > 55 then
    Client:SetScreenColor(Color(0.2, 0.4, 0.6, 0.75))
    Log('Effects probe: colour off')
    self.probeStep = 2
  elseif step == 2 and t > 65 then
    KE:SetLogValue('Dev/ToneMapping/Brightness', 0.1)
    KE:SetLogValue('Dev/EnableToneMapping', 1)
    Log('Effects probe: tone mapping on')
    self.probeStep = 3
  elseif step == 3 and t > 75 then
    KE:SetLogValue('Dev/EnableToneMapping', 0)
    KE:SetLogValue('Dev/EnableDOF', 1)
    KE:SetLogValue('Dev/EnableSSR', 1)
    KE:SetLogValue('Dev/EnableSSAO', 1)
    Log('Effects probe: the other effects on')
    self.probeStep = 4
  end
)";

bool AddProbe(const std::filesystem::path& plexa)
{
  const std::filesystem::path file = plexa / "Scripts/Client/UI/Widgets.lua";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string lua = text.str();
  const std::string anchor = "function self:Update()\n";
  const size_t at = lua.find(anchor);
  if (at == std::string::npos) return false;
  lua.insert(at + anchor.size(), kProbe);
  std::ofstream out(file, std::ios::trunc);
  out << lua;
  return bool(out);
}

// The judged part of an 800 x 450 window: below the hello window, left of the widgets one.
constexpr int kX0 = 10, kX1 = 350, kY0 = 270, kY1 = 440, kW = 800;

struct Judged {
  size_t pixels = 0;
  size_t off = 0;
  int worst = 0;
};

// Compares each stable pixel's channels with want(prev channel, channel index).
template <typename F>
Judged Judge(const std::vector<uint8_t>& grab, const std::vector<uint8_t>& prev, const std::vector<bool>& stable,
             int tolerance, F want)
{
  Judged j;
  for (int y = kY0; y < kY1; ++y)
    for (int x = kX0; x < kX1; ++x) {
      const size_t p = size_t(y) * kW + size_t(x);
      if (!stable[p]) continue;
      ++j.pixels;
      int worst = 0;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(grab[p * 3 + c]) - want(prev[p * 3 + c], c)));
      if (worst > tolerance) ++j.off;
      j.worst = std::max(j.worst, worst);
    }
  return j;
}

// With channel rendering the voxel world draws into its layers of the channel target and
// the composition lays them over the view, the first voxel entity at its channel's
// transparency (0.2) on the cleared layer 0. The view between the sample's two windows,
// where the terrain lies, is black until the world shows there.
TEST_F(StudioWindow, WithChannelRenderingTheVoxelWorldShows)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_channels");
  ASSERT_FALSE(studio.Start({"-render-device", "GL", "-channel-rendering"}).empty()) << studio.process.Output();
  const auto lit = [](const std::vector<uint8_t>& rgb) {
    size_t n = 0;
    if (rgb.size() < size_t(kW) * 450 * 3) return n;
    for (int y = 200; y < 340; ++y)
      for (int x = 250; x < 570; ++x) {
        const uint8_t* p = &rgb[(size_t(y) * kW + size_t(x)) * 3];
        n += std::max({p[0], p[1], p[2]}) > 10;
      }
    return n;
  };
  size_t shown = 0;
  EXPECT_TRUE(Until([&] { return (shown = lit(studio.Grab())) >= 1000; }, 120.0))
    << shown << " lit pixels\n" << studio.process.Output();
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

TEST_F(StudioWindow, TheScreenColourAndToneMappingLieOverTheView)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_effects");
  ASSERT_TRUE(AddProbe(studio.plexa()));
  ASSERT_FALSE(studio.Start({"-render-device", "GL", "-disable-fxaa"}).empty()) << studio.process.Output();

  std::vector<uint8_t> a, prev;
  Until(
      [&] {
        a = studio.Grab();
        size_t grass = 0;
        for (size_t i = 0; i + 2 < a.size(); i += 3) grass += a[i + 1] > 90 && a[i + 1] > a[i] + 40 && a[i + 1] > a[i + 2] + 40;
        return grass >= 500;
      },
      120.0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  a = studio.Grab();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  prev = studio.Grab();
  ASSERT_FALSE(a.empty() || prev.empty());
  ASSERT_EQ(studio.process.Output().find("Effects probe: colour on"), std::string::npos)
    << "the world took too long to show";
  std::vector<bool> stable(size_t(kW) * 450, false);
  size_t still = 0;
  for (size_t p = 0; p < stable.size(); ++p) {
    stable[p] = std::abs(a[p * 3] - prev[p * 3]) <= 1 && std::abs(a[p * 3 + 1] - prev[p * 3 + 1]) <= 1 &&
                std::abs(a[p * 3 + 2] - prev[p * 3 + 2]) <= 1;
    still += stable[p];
  }
  ASSERT_GT(still, stable.size() / 2) << "the view does not hold still";
  // Outliers allowed: something that moved after the two plain grabs.
  auto fine = [](const Judged& j) { return j.pixels > 10000 && j.off * 200 <= j.pixels; };

  ASSERT_TRUE(studio.process.WaitForOutput("Effects probe: colour on", 150.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const float colour[3] = {0.2f, 0.4f, 0.6f};
  const Judged coloured = Judge(studio.Grab(), prev, stable, 2, [&](uint8_t s, int c) {
    return int(std::lround(0.75 * colour[c] * 255.0 + 0.25 * s));
  });
  EXPECT_TRUE(fine(coloured)) << coloured.off << " of " << coloured.pixels << " off, worst " << coloured.worst;

  ASSERT_TRUE(studio.process.WaitForOutput("Effects probe: colour off", 60.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Judged plain = Judge(studio.Grab(), prev, stable, 2, [](uint8_t s, int) { return int(s); });
  EXPECT_TRUE(fine(plain)) << plain.off << " of " << plain.pixels << " off, worst " << plain.worst;

  ASSERT_TRUE(studio.process.WaitForOutput("Effects probe: tone mapping on", 60.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Judged lifted =
    Judge(studio.Grab(), prev, stable, 2, [](uint8_t s, int) { return std::min(255, int(s) + 26); });
  EXPECT_TRUE(fine(lifted)) << lifted.off << " of " << lifted.pixels << " off, worst " << lifted.worst;

  ASSERT_TRUE(studio.process.WaitForOutput("Effects probe: the other effects on", 60.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string out = studio.process.Output();
  EXPECT_EQ(out.find("Render pipeline layout rejected"), std::string::npos) << out;
  EXPECT_EQ(out.find("AssetsReworkError"), std::string::npos) << out;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
