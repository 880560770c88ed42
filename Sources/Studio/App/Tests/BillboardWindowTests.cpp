// The studio's script billboards on the GL device, read back from the window: a client
// script draws atlas cell 1 and a flat point-sprite sphere every frame in front of the
// view camera, and both show at their projected centres over the plain view; once the
// script stops, the view is plain again. The view camera stands at (5, 2, 15) looking down
// -Z with a 60 degree vertical field of view over the whole 800 x 450 window; the quads lie
// in the part of the view clear of the sample's UI windows. Post-processing is off, so the
// pixels are the materials' own.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

constexpr int kW = 800, kH = 450;
constexpr float kDistance = 4.0f;
// The view's half extent four units ahead.
const float kHalfH = kDistance * std::tan(30.0f * 3.14159265f / 180.0f), kHalfW = kHalfH * float(kW) / float(kH);

struct Spot {
  int x, y; // window pixel, top row 0
  float WorldX() const { return 5.0f + (float(x) - kW / 2.0f) / (kW / 2.0f) * kHalfW; }
  float WorldY() const { return 2.0f - (float(y) - kH / 2.0f) / (kH / 2.0f) * kHalfH; }
};
constexpr Spot kBillboard{180, 350}, kSphere{290, 350};

std::string Probe()
{
  std::ostringstream lua;
  lua << R"(
  self.bbStart = self.bbStart or Time.appTime
  local bt = Time.appTime - self.bbStart
  if (self.bbStep or 0) == 0 and bt > 75 then
    self.bbStep = 1
    Log('Billboard probe: drawing')
  elseif self.bbStep == 1 and bt > 90 then
    self.bbStep = 2
    Log('Billboard probe: stopped')
  end
  if self.bbStep == 1 then
)";
  lua << "    Client:DrawBillboard(1, Vec3(" << kBillboard.WorldX() << ", " << kBillboard.WorldY() << ", "
      << 15.0f - kDistance << "), 0.6, Vec4(1, 1, 1, 1), 0)\n";
  lua << "    Client:DrawPointSpriteSphere(Vec3(" << kSphere.WorldX() << ", " << kSphere.WorldY() << ", "
      << 15.0f - kDistance << "), 0.2, Vec4(0, 1, 0, 1), false)\n";
  lua << "  end\n";
  return lua.str();
}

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
  lua.insert(at + anchor.size(), Probe());
  std::ofstream out(file, std::ios::trunc);
  out << lua;
  return bool(out);
}

const uint8_t* Pixel(const std::vector<uint8_t>& rgb, int x, int y) { return &rgb[(size_t(y) * kW + size_t(x)) * 3]; }

// The centre of the pixels of one flat colour within 60 pixels of a spot, and their count.
template <typename F>
std::pair<std::array<double, 2>, size_t> Blob(const std::vector<uint8_t>& rgb, Spot at, F is)
{
  double sx = 0, sy = 0;
  size_t n = 0;
  for (int y = at.y - 60; y <= at.y + 60; ++y)
    for (int x = at.x - 60; x <= at.x + 60; ++x) {
      if (x < 0 || y < 0 || x >= kW || y >= kH || !is(Pixel(rgb, x, y))) continue;
      sx += x + 0.5;
      sy += y + 0.5;
      ++n;
    }
  return {{n ? sx / double(n) : -1.0, n ? sy / double(n) : -1.0}, n};
}

bool Red(const uint8_t* p) { return p[0] > 240 && p[1] < 15 && p[2] < 15; }
bool Green(const uint8_t* p) { return p[1] > 240 && p[0] < 15 && p[2] < 15; }

TEST_F(StudioWindow, ScriptBillboardsShowAtTheirProjectedCentresForAsLongAsTheyAreDrawn)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_billboards");
  ASSERT_TRUE(AddProbe(studio.plexa()));
  // The plain view is grabbed before the probe draws, 75 s into the client script: on a
  // loaded machine the world takes most of a minute to show.
  studio.autoExitAfter = 240;
  ASSERT_FALSE(studio.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << studio.process.Output();

  std::vector<uint8_t> plain, again;
  Until(
      [&] {
        plain = studio.Grab();
        size_t grass = 0;
        for (size_t i = 0; i + 2 < plain.size(); i += 3)
          grass += plain[i + 1] > 90 && plain[i + 1] > plain[i] + 40 && plain[i + 1] > plain[i + 2] + 40;
        return grass >= 500;
      },
      120.0);
  // The world goes on settling for a while once it shows (more so on a loaded machine):
  // the plain view is the last pair of grabs a second apart before the probe draws.
  const auto drawing = [&] {
    return studio.process.Output().find("Billboard probe: drawing") != std::string::npos;
  };
  const auto quads = [&](const std::vector<uint8_t>& rgb) {
    return Blob(rgb, kBillboard, Red).second + Blob(rgb, kSphere, Green).second;
  };
  std::vector<uint8_t> latest, latestAgain;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!drawing() && std::chrono::steady_clock::now() < giveUp) {
    latest = studio.Grab();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    latestAgain = studio.Grab();
    if (latest.empty() || latestAgain.empty() || drawing() || quads(latest) || quads(latestAgain)) break;
    plain = std::move(latest);
    again = std::move(latestAgain);
  }
  ASSERT_FALSE(plain.empty() || again.empty()) << "the world took too long to show";
  // Pixels of the plain view that hold still between two grabs (the sample world moves).
  const auto stable = [&](int x, int y) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(Pixel(plain, x, y)[c] - Pixel(again, x, y)[c]) > 1) return false;
    return true;
  };
  // Outside both quads, the stable pixels of the judged part are the plain view's.
  const auto background = [&](const std::vector<uint8_t>& grab, bool skipQuads) {
    size_t judged = 0, off = 0;
    for (int y = 270; y < 440; ++y)
      for (int x = 10; x < 350; ++x) {
        if (skipQuads && (std::abs(x - kBillboard.x) < 45 || std::abs(x - kSphere.x) < 35) && std::abs(y - 350) < 45)
          continue;
        if (!stable(x, y)) continue;
        ++judged;
        for (int c = 0; c < 3; ++c)
          if (std::abs(Pixel(grab, x, y)[c] - Pixel(plain, x, y)[c]) > 2) {
            ++off;
            break;
          }
      }
    return judged > 10000 && off * 200 <= judged;
  };

  ASSERT_TRUE(studio.process.WaitForOutput("Billboard probe: drawing", 150.0)) << studio.process.Output();
  // A 0.6 quad four units ahead is about 58 pixels wide, the 0.2 sphere about 39 across.
  // A loaded machine's software GL takes seconds to a frame: the grab that is judged is
  // the first with both quads whole, taken while the script still draws them.
  std::vector<uint8_t> drawn;
  const auto whole = [&] {
    drawn = studio.Grab();
    return !drawn.empty() && Blob(drawn, kBillboard, Red).second > 2500u && Blob(drawn, kSphere, Green).second > 900u;
  };
  Until([&] { return whole() || studio.process.Output().find("Billboard probe: stopped") != std::string::npos; }, 30.0);
  ASSERT_FALSE(drawn.empty());
  const auto [cell, cellPixels] = Blob(drawn, kBillboard, Red);
  const auto [sphere, spherePixels] = Blob(drawn, kSphere, Green);
  EXPECT_GT(cellPixels, 2500u) << "atlas cell 1";
  EXPECT_GT(spherePixels, 900u) << "point-sprite sphere";
  EXPECT_NEAR(cell[0], kBillboard.x, 2.0);
  EXPECT_NEAR(cell[1], kBillboard.y, 2.0);
  EXPECT_NEAR(sphere[0], kSphere.x, 2.0);
  EXPECT_NEAR(sphere[1], kSphere.y, 2.0);
  EXPECT_TRUE(background(drawn, true)) << "the view elsewhere";

  ASSERT_TRUE(studio.process.WaitForOutput("Billboard probe: stopped", 60.0)) << studio.process.Output();
  std::vector<uint8_t> after;
  Until(
      [&] {
        after = studio.Grab();
        return !after.empty() && Blob(after, kBillboard, Red).second == 0u && Blob(after, kSphere, Green).second == 0u;
      },
      30.0);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(Blob(after, kBillboard, Red).second, 0u);
  EXPECT_EQ(Blob(after, kSphere, Green).second, 0u);
  EXPECT_TRUE(background(after, false)) << "the plain view again";
  const std::string out = studio.process.Output();
  EXPECT_EQ(out.find("AssetsReworkError"), std::string::npos) << out;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
