// A client script reaches the UI manager's theme through the `UI` global, in a real
// windowless studio on a copy of the sample plexa: the values by name and all at once,
// the factory values at once after a reset, and the no-value sentinel.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace ke::studio::test {
namespace {

class ClientUIScript : public PersistPlexaProcess {};

TEST_F(ClientUIScript, ClientScriptReadsAndResetsTheTheme)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                  "  local bg = UI.GetCfg(\"WindowBg\")\n"
                  "  local n = 0\n"
                  "  for _ in pairs(UI.GetCfgAll()) do n = n + 1 end\n"
                  "  UI.SetCfg(\"Rounding\", 3)\n"
                  "  UI.ResetCfg()\n"
                  "  Log(\"Sample plexa: UI theme \" .. getmetatable(bg).ketypestr .. \" \" .. n .. \" \" ..\n"
                  "      tostring(UI.GetCfg(\"Rounding\") == 6) .. \" \" .. tostring(UI.IsNoValue(UI.NoValue) ~= false) ..\n"
                  "      \" \" .. tostring(Cfg ~= nil))\n"
                  "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Sample plexa: UI theme ", 90.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Sample plexa: UI theme Color 50 true true true"), std::string::npos)
    << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

} // namespace
} // namespace ke::studio::test

namespace ke::studio::test {
namespace {

// A window made by a client script from a LuaFile asset of the plexa runs its window
// script: the frame update ticks the shown window, which starts the script first.
TEST_F(ClientUIScript, AWindowFromAPlexaScriptAssetRunsItsStart)
{
  const std::filesystem::path plexa = mDir / "persist/Plexa";
  std::filesystem::create_directories(plexa / "Scripts/Client/UI");
  std::ofstream(plexa / "Scripts/Client/UI/ProbeWindow.lua")
    << "local self = {}\n"
       "function self:Start() Log(\"Probe window: Start \" .. tostring(self ~= nil)) end\n"
       "return self\n";
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                  "  for _, a in ipairs(KE:GetAssets()) do\n"
                  "    if a.name == \"ProbeWindow\" then\n"
                  "      local w = UI:AddWindow(a)\n"
                  "      Log(\"Sample plexa: probe window \" .. tostring(w ~= nil))\n"
                  "      break\n"
                  "    end\n"
                  "  end\n"
                  "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Sample plexa: probe window true", 90.0)) << studio.Output();
  EXPECT_TRUE(studio.WaitForOutput("Probe window: Start true", 20.0)) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

} // namespace
} // namespace ke::studio::test

namespace ke::studio::test {
namespace {

// The user's UI scale a client script sets is clamped, saved with the settings and read
// back by the next start, where the effective scale is 0.7 of it.
TEST_F(ClientUIScript, TheUserScaleIsSavedAndReadBackByTheNextStart)
{
  const std::filesystem::path plexa = mDir / "persist/Plexa";
  std::filesystem::create_directories(plexa / "Scripts/Client/UI");
  std::ofstream(plexa / "Scripts/Client/UI/ProbeWindow.lua")
    << "local self = {}\n"
       "function self:Start() Log(\"Probe window: UI scale \" .. string.format(\"%g\", UI:GetUIScale())) end\n"
       "return self\n";
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                  "  if UI:GetUserScale() == 1 then\n"
                  "    UI:SetUserScale(25)\n"
                  "    Log(\"Sample plexa: user scale set \" .. string.format(\"%g\", UI:GetUserScale()))\n"
                  "  else\n"
                  "    Log(\"Sample plexa: user scale read \" .. string.format(\"%g\", UI:GetUserScale()))\n"
                  "    for _, a in ipairs(KE:GetAssets()) do\n"
                  "      if a.name == \"ProbeWindow\" then UI:AddWindow(a) break end\n"
                  "    end\n"
                  "  end\n"
                  "end\n"));
  StudioProcess first;
  ASSERT_TRUE(first.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(first.WaitForOutput("Sample plexa: user scale set 10", 90.0)) << first.Output();
  first.Signal(SIGINT);
  ASSERT_TRUE(first.Wait(60.0)) << first.Output();
  EXPECT_EQ(first.ExitCode(), 0) << first.Output();
  std::stringstream saved;
  saved << std::ifstream(first.UserData() / "StudioCfg.keConfig").rdbuf();
  EXPECT_NE(saved.str().find("UI/UserUIScale"), std::string::npos) << "saved with the settings";

  // The next start with the same user settings.
  StudioProcess second;
  std::filesystem::create_directories(second.UserData());
  std::filesystem::copy_file(first.UserData() / "StudioCfg.keConfig", second.UserData() / "StudioCfg.keConfig");
  ASSERT_TRUE(second.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(second.WaitForOutput("Probe window: UI scale 7", 90.0)) << second.Output();
  const std::string out = second.Output();
  EXPECT_NE(out.find("Sample plexa: user scale read 10"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sample plexa: user scale set"), std::string::npos) << out;
  second.Signal(SIGINT);
  ASSERT_TRUE(second.Wait(60.0)) << second.Output();
  EXPECT_EQ(second.ExitCode(), 0) << second.Output();
}

} // namespace
} // namespace ke::studio::test
