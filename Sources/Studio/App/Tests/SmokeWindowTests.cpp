// The sample plexa's Smoke as a user sees it on the GL device: the server simulates it,
// the studio's own client joins over the loopback stream and its replica draws the smoke
// as soft grey billboards rising in the start view. A run with the Smoke made inactive in
// its copy of the plexa is the reference: pixels the Smoke run turns greyer are the smoke.
// The view camera stands at (5, 2, 15) looking down -Z; the Smoke rises from (2, 0, 5),
// left of the middle of the 800 x 450 window, between the sample's two UI windows.
// Post-processing is off.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

constexpr int kW = 800, kH = 450;
// Where the smoke can be: around and above its origin's projection (283, 303), left of
// the Widgets window.
constexpr int kLeft = 150, kRight = 370, kTop = 0, kBottom = 440;
constexpr double kOriginRow = 303;

size_t Grass(const std::vector<uint8_t>& rgb)
{
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i + 1] > 90 && rgb[i + 1] > rgb[i] + 40 && rgb[i + 1] > rgb[i + 2] + 40;
  return n;
}

const uint8_t* Pixel(const std::vector<uint8_t>& rgb, int x, int y) { return &rgb[(size_t(y) * kW + size_t(x)) * 3]; }

bool Grey(const uint8_t* p)
{
  const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
  return hi - lo <= 16 && lo >= 50 && hi <= 215;
}

int Spread(const uint8_t* p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}); }

// The smoke's part of `grab`: pixels that differ from the reference and are grey or
// greyer than the world behind them (the blended billboards pull its colours to grey).
std::vector<uint8_t> SmokeMask(const std::vector<uint8_t>& grab, const std::vector<uint8_t>& reference)
{
  std::vector<uint8_t> mask(size_t(kW) * kH, 0);
  for (int y = kTop; y < kBottom; ++y)
    for (int x = kLeft; x < kRight; ++x) {
      const uint8_t* p = Pixel(grab, x, y);
      const uint8_t* q = Pixel(reference, x, y);
      if ((Grey(p) || Spread(p) + 12 <= Spread(q)) &&
          std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) >= 40)
        mask[size_t(y) * kW + size_t(x)] = 1;
    }
  return mask;
}

size_t Count(const std::vector<uint8_t>& mask)
{
  size_t n = 0;
  for (uint8_t m : mask) n += m;
  return n;
}

// The mean row of the mask's pixels.
double CentreRow(const std::vector<uint8_t>& mask)
{
  double rows = 0;
  size_t n = 0;
  for (int y = kTop; y < kBottom; ++y)
    for (int x = kLeft; x < kRight; ++x)
      if (mask[size_t(y) * kW + size_t(x)]) {
        rows += y;
        ++n;
      }
  return n ? rows / double(n) : -1.0;
}

// Pixels that are smoke in one mask and not in the other.
size_t Moved(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST_F(StudioWindow, TheSampleSmokeRisesInTheStartViewDrawnByTheClientsReplica)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  const auto GrabOnceTheWorldShows = [&](SampleStudio& studio) {
    std::vector<uint8_t> grab;
    Until(
        [&] {
          grab = studio.Grab();
          return Grass(grab) >= 500;
        },
        120.0);
    return grab;
  };
  std::vector<uint8_t> reference;
  {
    SampleStudio without("ke_smoke_off");
    ASSERT_FALSE(without.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << without.process.Output();
    GrabOnceTheWorldShows(without);
    // As long as the smoke run's first smoke takes to rise and spread.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    reference = without.Grab();
    const std::string out = without.process.Output();
    ASSERT_FALSE(reference.empty()) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    without.Close();
  }

  SampleStudio with("ke_smoke_on");
  with.withSmoke = true;
  ASSERT_FALSE(with.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << with.process.Output();
  std::vector<uint8_t> first = GrabOnceTheWorldShows(with), later;
  // The first smoke needs a few seconds to rise and spread, and a loaded machine's frames
  // of seconds count for a tenth of a second of the simulation each: the judged grabs are
  // the first with a risen plume and the next, two seconds on or more, whose puffs moved.
  const auto risen = [](const std::vector<uint8_t>& mask) {
    return Count(mask) >= 200u && CentreRow(mask) < kOriginRow - 40.0;
  };
  Until(
      [&] {
        if (!first.empty() && risen(SmokeMask(first, reference))) return true;
        first = with.Grab();
        return false;
      },
      75.0);
  Until(
      [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        later = with.Grab();
        return !first.empty() && !later.empty() && risen(SmokeMask(later, reference)) &&
               Moved(SmokeMask(first, reference), SmokeMask(later, reference)) >= 200u;
      },
      45.0);
  ASSERT_FALSE(first.empty() || later.empty());

  const std::vector<uint8_t> a = SmokeMask(first, reference), b = SmokeMask(later, reference);
  EXPECT_GE(Count(a), 200u) << "grey smoke pixels in the first grab";
  EXPECT_GE(Count(b), 200u) << "grey smoke pixels in the later grab";
  // Its puffs move from one grab to the next, and its centre stands well above the row of
  // its origin.
  EXPECT_GE(Moved(a, b), 200u) << "the puffs move";
  EXPECT_LT(CentreRow(a), kOriginRow - 40.0) << CentreRow(a);
  EXPECT_LT(CentreRow(b), kOriginRow - 40.0) << CentreRow(b);
  const std::string out = with.process.Output();
  EXPECT_EQ(out.find("Particles sync: bad settings"), std::string::npos) << out;
}

} // namespace
} // namespace ke::studio::test
