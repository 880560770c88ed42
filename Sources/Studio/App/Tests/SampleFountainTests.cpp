// The sample plexa's fountain in the real studio: the server script makes its particle
// system through the script classes without an error, and the studio's own client takes
// the system and its bursts from the particle sync without refusing any of it.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

TEST_F(StudioWindow, TheSampleFountainIsMadeByTheServerScriptAndSyncedCleanly)
{
  SampleStudio studio("ke_sample_fountain");
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  // The line comes after every call that sets the system up.
  ASSERT_TRUE(studio.process.WaitForOutput("Fountain: 1 emitter, 4 updaters", 90.0)) << studio.process.Output();
  // A few bursts (one every two seconds) through the sync.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(studio.process.Running()) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_EQ(Count(out, "Fountain: 1 emitter, 4 updaters"), 1u) << "made once";
  EXPECT_EQ(out.find("ServerMain.lua\"]:"), std::string::npos) << "the server script raised no error:\n" << out;
  EXPECT_EQ(out.find("Particles sync: "), std::string::npos) << "the client took the system as sent:\n" << out;
  EXPECT_EQ(out.find("QueueEmit: command with a number that is not finite"), std::string::npos) << out;
  ASSERT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
