// A client joining as a user sees it, in real processes, windowless, on a copy of the
// sample plexa: the studio's own client and a second client process reach the fully
// started state over loopback, open their Lua states and apply the scene sync; SIGINT
// ends the studio with its reason, and the checkout is left as it was.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <regex>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

std::string GitStatus()
{
  const std::string command = "git -C '" + std::string(KE_SOURCE_ROOT) + "' status --porcelain 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class ClientJoin : public PersistPlexaProcess {};

TEST_F(ClientJoin, StudioAndASecondClientStartFullyAndSigintEndsTheStudio)
{
  const std::string before = GitStatus();
  // The copied sample's client script also reads the statistics panel's UI categories.
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                       "  local mem = KE:GetMemoryUsage()\n"
                       "  Log(\"Sample plexa: UI memory \" .. tostring(mem[\"UI Fonts/Atlas\"] ~= nil and "
                       "mem[\"Config (UI)\"] ~= nil and mem[\"UI Render Objects\"] ~= nil))\n"
                       "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
  // The studio's own client: acknowledged, Hello, scripts, its Lua state, fully started.
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  EXPECT_TRUE(studio.WaitForOutput("bootstrap.lua: client Lua state ready", 10.0));
  EXPECT_TRUE(studio.WaitForOutput("ReloadClientLua done in ", 10.0));
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 10.0)) << studio.Output();
  std::string out = studio.Output();
  EXPECT_NE(out.find("Initial asset sync ("), std::string::npos);
  EXPECT_NE(out.find("UI - LuaScripts: "), std::string::npos);
  EXPECT_NE(out.find("Lua bindings checked OK."), std::string::npos);
  // The client's UI manager starts with it: its three start-up lines, with the glyph atlas
  // that the build generates.
  const size_t uiInit = out.find("UI Init\n"), fonts = out.find("UI Init - Load Font"), ui = out.find("UI Init - Load UI");
  EXPECT_NE(uiInit, std::string::npos) << out;
  EXPECT_LT(uiInit, fonts);
  EXPECT_LT(fonts, ui);
  EXPECT_NE(ui, std::string::npos);
  EXPECT_EQ(out.find("Failed to get atlas resource for UI."), std::string::npos) << "the build's atlas is found";
  EXPECT_EQ(out.find("desynchronized"), std::string::npos) << out;

  // A second client process with its own data folder joins the same server.
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "60"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
  EXPECT_TRUE(client.WaitForOutput("bootstrap.lua: client Lua state ready", 10.0));
  // The scene sync gives this client the sample's synced client component, which it compiles.
  EXPECT_TRUE(client.WaitForOutput("Sample plexa: client script loaded", 20.0)) << client.Output();
  EXPECT_EQ(client.Output().find("Failed to get atlas resource for UI."), std::string::npos) << client.Output();
  // The sample's script asks the Client API: the id of the Hello the server sent, the
  // connection, the permission of the Hello (the default layout's Edit) and its folder.
  ASSERT_TRUE(client.WaitForOutput("Sample plexa: plexa folder ", 20.0)) << client.Output();
  // The script opens its window before the appended memory check logs its line.
  ASSERT_TRUE(client.WaitForOutput("Sample plexa: UI memory ", 20.0)) << client.Output();
  std::smatch id;
  const std::string clientOut = client.Output();
  ASSERT_TRUE(std::regex_search(clientOut, id, std::regex("Sample plexa: KE\\.clientID ([0-9]+)"))) << clientOut;
  EXPECT_NE(studio.Output().find("Client " + id[1].str() + " Hello: offering"), std::string::npos) << studio.Output();
  EXPECT_NE(clientOut.find("Sample plexa: GetConnectionStatus() Connected"), std::string::npos) << clientOut;
  EXPECT_NE(clientOut.find("Sample plexa: permission 1"), std::string::npos) << clientOut;
  EXPECT_NE(clientOut.find("Sample plexa: UI memory true"), std::string::npos) << clientOut;
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(clientOut, folder, std::regex("Sample plexa: plexa folder ([^\\n]+)")));
  EXPECT_NE(folder[1].str().find(client.UserData().string() + "/Plexa-Client"), std::string::npos) << folder[1];
  EXPECT_EQ(client.Output().find("desynchronized"), std::string::npos) << client.Output();
  client.Signal(SIGINT);
  ASSERT_TRUE(client.Wait(60.0));
  EXPECT_EQ(client.ExitCode(), 0) << client.Output();

  // Nothing edited the server's scripts: the studio's own client, whose writing of the
  // scripts it received is no edit, ran one generation of them all along.
  out = studio.Output();
  const std::regex started("fully started, connected and running \\(scripts of generation ([0-9]+)\\)");
  std::set<std::string> generations;
  for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) generations.insert((*it)[1].str());
  EXPECT_EQ(generations.size(), 1u) << out;
  EXPECT_EQ(Count(out, "Server Reload Lua"), 0u) << out;

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  out = studio.Output();
  EXPECT_NE(out.find("Closing Kelvane Studio, reason: SDL quit event (SIGINT)"), std::string::npos) << out;
  EXPECT_EQ(GitStatus(), before);
}

// A join that fails says why, once, at error level: the window alone cannot tell a failed
// join from a slow one.
TEST_F(ClientJoin, AFailedJoinOrALostServerIsLoggedOnceInPlainWords)
{
  const auto join = [this](StudioProcess& client) {
    client.executable = KE_STUDIO_CLIENT_EXE;
    return client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                         std::to_string(mBase), "-auto-exit-after", "60"});
  };
  const auto end = [](StudioProcess& process) {
    process.Signal(SIGINT);
    if (!process.Wait(60.0)) {
      process.Signal(SIGKILL);
      process.Wait(10.0);
    }
  };
  {
    SCOPED_TRACE("nothing listens on the port");
    // Held without listening: refused at once, and nobody else's server can take them.
    const int held[2] = {HoldLoopbackPort(mBase), HoldLoopbackPort(static_cast<uint16_t>(mBase + 1))};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    StudioProcess client;
    ASSERT_TRUE(join(client));
    const std::string line = "Client: cannot join: no studio server answers on 127.0.0.1:" + std::to_string(mBase);
    EXPECT_TRUE(client.WaitForOutput(line, 60.0)) << client.Output();
    // Frames go on without another attempt: the reason stays said once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    end(client);
    EXPECT_EQ(Count(client.Output(), line), 1u) << client.Output();
    for (const int fd : held) ::close(fd);
  }
  {
    // The server executable checks tickets with the platform, which no test reaches.
    SCOPED_TRACE("the server refuses the ticket");
    StudioProcess server;
    server.executable = KE_STUDIO_SERVER_EXE;
    ASSERT_TRUE(server.Start(Args({"-auto-exit-after", "90"})));
    ASSERT_TRUE(server.WaitForOutput("TcpServer 'voxel-stream' listening on port", 90.0)) << server.Output();
    StudioProcess client;
    ASSERT_TRUE(join(client));
    EXPECT_TRUE(client.WaitForOutput("Client: cannot join: the server refused the connection ticket", 90.0))
      << client.Output();
    end(client);
    end(server);
  }
  {
    SCOPED_TRACE("the joined studio goes away");
    StudioProcess studio;
    ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "90"})));
    ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
    StudioProcess client;
    ASSERT_TRUE(join(client));
    ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
    studio.Signal(SIGKILL);
    studio.Wait(30.0);
    EXPECT_TRUE(client.WaitForOutput("Client: connection lost: the studio server on 127.0.0.1:", 60.0))
      << client.Output();
    EXPECT_TRUE(client.WaitForOutput(" went away", 5.0)) << client.Output();
    end(client);
    EXPECT_EQ(client.Output().find("Client: cannot join"), std::string::npos) << client.Output();
  }
}

// A client takes the UI port next to the voxel port it is given, so a studio whose pair
// is half taken moves both ports together, and the voxel port its log names is one a
// client joins.
TEST_F(ClientJoin, WithOnePortOfThePairTakenBothMoveAndTheNamedPortJoins)
{
  const int held = HoldLoopbackPort(static_cast<uint16_t>(mBase + 1));
  ASSERT_GE(held, 0);
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  const std::string voxelLine = "TcpServer 'voxel-stream' listening on port ";
  ASSERT_TRUE(studio.WaitForOutput(voxelLine, 90.0)) << studio.Output();
  std::smatch m;
  const std::string out = studio.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(voxelLine + "([0-9]+)"))) << out;
  const int voxel = std::stoi(m[1].str());
  // The next pair up, or one further when a parallel test holds that one.
  EXPECT_TRUE(voxel > mBase && (voxel - mBase) % 50 == 0) << out;
  EXPECT_NE(out.find("TcpServer 'scene-stream' listening on port " + std::to_string(voxel + 1)), std::string::npos)
    << out;
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(voxel), "-auto-exit-after", "90"}));
  EXPECT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
  client.Signal(SIGINT);
  client.Wait(60.0);
  studio.Signal(SIGINT);
  studio.Wait(60.0);
  ::close(held);
}

} // namespace
} // namespace ke::studio::test
