// The sample plexa's fountain in the real studio: the server script makes its particle
// system, emits every two seconds and hears the first deaths once, without a script error.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace ke::studio::test {
namespace {

TEST_F(StudioWindow, TheSampleFountainRunsOnTheServerAndLogsItsFirstDeaths)
{
  SampleStudio studio("ke_sample_fountain");
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  // Sparks live at most 1.6 s: the first deaths come soon after the first step.
  ASSERT_TRUE(studio.process.WaitForOutput("particles died in the first batch", 90.0)) << studio.process.Output();
  const std::string out = studio.process.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Fountain: ([0-9]+) particles died in the first batch")));
  EXPECT_GT(std::stoi(m[1].str()), 0);
  EXPECT_EQ(Count(out, "particles died in the first batch"), 1u) << "logged once";
  EXPECT_EQ(out.find("ServerMain.lua\"]:"), std::string::npos) << "the server script raised no error:\n" << out;
  EXPECT_EQ(out.find("QueueEmit: command with a number that is not finite"), std::string::npos) << out;
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
