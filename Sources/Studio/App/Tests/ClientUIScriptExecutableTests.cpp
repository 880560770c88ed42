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
  {
    const std::filesystem::path main = mDir / "persist/Plexa/Scripts/Client/ClientMain.lua";
    std::stringstream text;
    text << std::ifstream(main).rdbuf();
    std::string script = text.str();
    const size_t end = script.rfind("return Sample");
    ASSERT_NE(end, std::string::npos);
    script.insert(end,
                  "if KE ~= nil and KE:OnClient() then\n"
                  "  local bg = UI.GetCfg(\"WindowBg\")\n"
                  "  local n = 0\n"
                  "  for _ in pairs(UI.GetCfgAll()) do n = n + 1 end\n"
                  "  UI.SetCfg(\"Rounding\", 3)\n"
                  "  UI.ResetCfg()\n"
                  "  Log(\"Sample plexa: UI theme \" .. getmetatable(bg).ketypestr .. \" \" .. n .. \" \" ..\n"
                  "      tostring(UI.GetCfg(\"Rounding\") == 6) .. \" \" .. tostring(UI.IsNoValue(UI.NoValue) ~= false) ..\n"
                  "      \" \" .. tostring(Cfg ~= nil))\n"
                  "end\n");
    std::ofstream(main, std::ios::trunc) << script;
  }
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
