// The client table's sky, screen text and render members in a real windowless studio on a
// copy of the sample plexa: bound by the real registration order, answering a client
// script with their start values.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace ke::studio::test {
namespace {

class ClientFrameHooksScript : public PersistPlexaProcess {};

TEST_F(ClientFrameHooksScript, TheSkyTextAndRenderMembersAnswerAClientScript)
{
  ASSERT_TRUE(AddToClientMain(
    "if KE ~= nil and KE:OnClient() then\n"
    "  Client:SetSunDirection(90, -10)\n"
    "  local az, alt = Client:GetSunDirection()\n"
    "  Client:SetAmbient(Color(0.5, 0.5, 1, 0), -1)\n"
    "  local _, intensity = Client:GetAmbient()\n"
    "  local t = Client:TranslateShaders()\n"
    "  Client:WriteToScreen('probe text', Vec2(0.5, 0.5), {time = 30, outlineWidth = 2})\n"
    "  Log('Frame hooks probe: ' .. az .. ' ' .. alt .. ' ' .. intensity .. ' ' ..\n"
    "      tostring(t.available) .. ' ' .. tostring(t.error ~= nil) .. ' ' ..\n"
    "      tostring(Client:GetRenderErrorChecksEnabled()) .. ' ' .. tostring(Client:GetSkyEnabled() ~= nil))\n"
    "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  ASSERT_TRUE(studio.WaitForOutput("Frame hooks probe: ", 90.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Frame hooks probe: 90.0 -10.0 0.0 false true false true"), std::string::npos)
    << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

} // namespace
} // namespace ke::studio::test
