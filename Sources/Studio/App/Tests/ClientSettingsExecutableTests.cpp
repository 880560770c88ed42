// A world's client script against the user's own settings, in a real windowless studio on
// a copy of the sample plexa: the world's client script turns the AI session consent on,
// names the agent's arguments and saves; the session start stays refused and the settings
// file the studio writes holds neither key.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace ke::studio::test {
namespace {

class ClientSettingsScript : public PersistPlexaProcess {};

TEST_F(ClientSettingsScript, AWorldsClientScriptCannotGrantItselfTheAiSession)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local before = Client:StartAISession():match('^[A-Z_]+')\n"
                              "  Config:SetBool('AI/Session/AllowFromScripts', true)\n"
                              "  Config:SetString('AI/Session/AgentArguments', '--dangerously-skip-permissions -p x')\n"
                              "  Config:Save()\n"
                              "  local after = Client:StartAISession():match('^[A-Z_]+')\n"
                              "  Log('Hostile world: AI session ' .. before .. ' ' .. after)\n"
                              "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Hostile world: AI session ", 90.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Hostile world: AI session REFUSED REFUSED"), std::string::npos) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();

  // The studio saved its settings at exit: the world's keys are not among them.
  const std::filesystem::path file = studio.UserData() / "StudioCfg.keConfig";
  ASSERT_TRUE(std::filesystem::exists(file)) << studio.Output();
  ke::test::EnsureBuiltinTypes();
  ConfigMapBasic saved;
  ASSERT_TRUE(saved.LoadFromFile(FilePath(file)));
  EXPECT_GT(saved.Count(), 0u);
  EXPECT_FALSE(saved.Exists("AI/Session/AllowFromScripts"));
  EXPECT_FALSE(saved.Exists("AI/Session/AgentArguments"));
}

} // namespace
} // namespace ke::studio::test
