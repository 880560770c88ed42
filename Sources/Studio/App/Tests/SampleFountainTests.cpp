// The sample plexa's fountain in the real studio: the server script makes its particle
// system through the script classes without an error, the server steps it and logs its
// first deaths once, and the studio's own client takes the system from the particle sync
// and draws its sparks as magenta spheres. A run whose server script makes no fountain is
// the reference: magenta pixels only the fountain run has are its sparks. The fountain
// stands at (2, 0.5, 0), below the middle of the 800 x 450 window's left half;
// post-processing is off.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

size_t Grass(const std::vector<uint8_t>& rgb)
{
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i + 1] > 90 && rgb[i + 1] > rgb[i] + 40 && rgb[i + 1] > rgb[i + 2] + 40;
  return n;
}

bool Magenta(const uint8_t* p) { return p[0] > 120 && p[2] > 120 && p[1] + 60 < p[0] && p[1] + 60 < p[2]; }

// Magenta pixels of `grab` where the reference has none.
size_t Sparks(const std::vector<uint8_t>& grab, const std::vector<uint8_t>& reference)
{
  size_t n = 0;
  for (size_t i = 0; i + 2 < grab.size() && i + 2 < reference.size(); i += 3)
    n += Magenta(&grab[i]) && !Magenta(&reference[i]);
  return n;
}

TEST_F(StudioWindow, TheSampleFountainsSparksAreDrawnByTheClientAndItsDeathsLoggedByTheServer)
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
    SampleStudio without("ke_fountain_off");
    ASSERT_FALSE(without.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << without.process.Output();
    reference = GrabOnceTheWorldShows(without);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    reference = without.Grab();
    ASSERT_FALSE(reference.empty()) << without.process.Output();
    EXPECT_EQ(without.process.Output().find("Fountain: "), std::string::npos) << "the reference makes no fountain";
    without.Close();
  }

  SampleStudio studio("ke_sample_fountain");
  studio.withFountain = true;
  ASSERT_FALSE(studio.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << studio.process.Output();
  // The line comes after every call that sets the system up.
  ASSERT_TRUE(studio.process.WaitForOutput("Fountain: 1 emitter, 4 updaters", 90.0)) << studio.process.Output();
  ASSERT_FALSE(GrabOnceTheWorldShows(studio).empty());
  // Sparks live about a second and a burst comes every two: grab until some show.
  size_t sparks = 0;
  Until(
      [&] {
        const std::vector<uint8_t> grab = studio.Grab();
        sparks = grab.empty() ? 0 : Sparks(grab, reference);
        return sparks >= 30;
      },
      30.0);
  EXPECT_GE(sparks, 30u) << "magenta spark pixels the reference lacks";
  ASSERT_TRUE(studio.process.WaitForOutput("particles died in the first batch", 30.0)) << studio.process.Output();
  ASSERT_TRUE(studio.process.Running()) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_EQ(Count(out, "Fountain: 1 emitter, 4 updaters"), 1u) << "made once";
  EXPECT_EQ(Count(out, "particles died in the first batch"), 1u) << "the first deaths are logged once";
  EXPECT_EQ(out.find("ServerMain.lua\"]:"), std::string::npos) << "the server script raised no error:\n" << out;
  EXPECT_EQ(out.find("Particles sync: "), std::string::npos) << "the client took the system as sent:\n" << out;
  EXPECT_EQ(out.find("QueueEmit: command with a number that is not finite"), std::string::npos) << out;
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
