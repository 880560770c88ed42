// The sample plexa's fountain in the real studio: the server script makes its particle
// system through the script classes without an error, the server steps it and logs its
// first deaths once, and the studio's own client takes the system from the particle sync
// and draws its sparks as magenta spheres. A run whose server script makes no fountain is
// the reference: magenta pixels only the fountain run has are its sparks. The fountain
// stands in the island's middle at (4, 1.75, 4), a little left of the 800 x 450 window's
// centre; post-processing is off.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // The sparks start above the ground and land on the terrain (0 to 4 m high) rather than
  // falling past it.
  const std::string landed = "Fountain: sparks landed on the terrain at height ";
  ASSERT_TRUE(studio.process.WaitForOutput(landed, 60.0)) << studio.process.Output();
  ASSERT_TRUE(studio.process.Running()) << studio.process.Output();
  const std::string out = studio.process.Output();
  const double height = std::atof(out.c_str() + out.find(landed) + landed.size());
  EXPECT_GT(height, -0.5);
  EXPECT_LT(height, 4.5);
  EXPECT_EQ(Count(out, landed), 1u) << "logged once";
  EXPECT_EQ(Count(out, "Fountain: 1 emitter, 4 updaters"), 1u) << "made once";
  EXPECT_EQ(Count(out, "particles died in the first batch"), 1u) << "the first deaths are logged once";
  EXPECT_EQ(out.find("ServerMain.lua\"]:"), std::string::npos) << "the server script raised no error:\n" << out;
  EXPECT_EQ(out.find("Particles sync: "), std::string::npos) << "the client took the system as sent:\n" << out;
  EXPECT_EQ(out.find("QueueEmit: command with a number that is not finite"), std::string::npos) << out;
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
}

// Where the fountain's sparks end, on the server that simulates them: every one dies over
// the island, whose ground spans 0 to 8 m in x and z, and none below its ground. A fountain
// at the island's edge lost half its sparks past it into the sky; a server that put off
// casts for the client's time budget let most of them fall through the ground, and its
// replicas showed them hanging below the island's front edge. The collisions need a
// drawing device: the Null one finds no terrain.
TEST_F(StudioWindow, TheSampleFountainsSparksEndOverTheIsland)
{
  SampleStudio studio("ke_sample_sparks");
  studio.withFountain = true;
  ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Server/ServerMain.lua", "return Server", R"(
local sampleAttach = Server.Attach
function Server:Attach()
  sampleAttach(self)
  local total, outside = 0, 0
  self.particles:OnDeath(function(deaths)
    for _, d in ipairs(deaths) do
      total = total + 1
      if d.pos.x < 0 or d.pos.x > 8 or d.pos.z < 0 or d.pos.z > 8 or d.pos.y < 0 then outside = outside + 1 end
    end
    if total >= 100 and not self.sparksReported then
      self.sparksReported = true
      Log(string.format("Spark deaths: %d of %d past the island's edge or below its ground", outside, total))
    end
  end)
end
)"));
  ASSERT_FALSE(studio.Start({"-render-device", "GL", "-disable-postprocess"}).empty()) << studio.process.Output();
  const std::string line = "Spark deaths: ";
  ASSERT_TRUE(studio.process.WaitForOutput(line, 120.0)) << studio.process.Output();
  const std::string out = studio.process.Output();
  int outside = -1, total = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find(line) + line.size(), "%d of %d", &outside, &total), 2) << out;
  EXPECT_EQ(outside, 0) << "of " << total << " deaths";
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
}

// Everything a run's log files hold (the persist folder's "Logs").
std::string LogFilesText(const std::filesystem::path& folder)
{
  std::string text;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// Closing the sample studio tears its scene down while the server script's Detach destroys
// the fountain: that is no error. A script error does reach the log file, the exception
// line of a bound call included, not only the terminal.
TEST_F(StudioWindow, ClosingTheSampleRaisesNoScriptErrorAndScriptErrorsReachTheLogFile)
{
  SampleStudio studio("ke_sample_close");
  studio.withFountain = true;
  ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Server/ServerMain.lua", "return Server",
                               "pcall(function() Scene:DestroyObject(nil) end)\n"
                               "local sampleAttach = Server.Attach\n"
                               "function Server:Attach() sampleAttach(self) error('deliberate start failure') end\n"));
  ASSERT_FALSE(studio.Start({"-render-device", "Null"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Fountain: 1 emitter, 4 updaters", 90.0)) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("deliberate start failure", 30.0)) << studio.process.Output();
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_EQ(out.find("Object is being destroyed"), std::string::npos) << out;
  const std::string log = LogFilesText(studio.dir / "persist/Logs");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("Object is being destroyed"), std::string::npos) << log;
  // Once as the script's error, once as the file's failure the status says until it loads.
  EXPECT_EQ(Count(log, "deliberate start failure"), 2u) << log;
  EXPECT_EQ(Count(log, "Server: a script failed to load, shown until it loads: Scripts/Server/ServerMain.lua:"), 1u)
    << log;
  EXPECT_NE(log.find("Lua error: "), std::string::npos) << log;
  EXPECT_NE(log.find("[sol2] An exception occurred: Nil Object passed."), std::string::npos) << log;
}

} // namespace
} // namespace ke::studio::test
