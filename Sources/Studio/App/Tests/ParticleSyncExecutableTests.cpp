// The sample plexa's server-simulated Smoke and Fountain between real processes over loopback
// TCP: a KelvaneStudioServer simulates them and a windowless KelvaneStudioClient replays them. Probes
// in the copy's scripts log the server's live particles and the client's remote ones once
// a second; the two counts agree within the births of a moment.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <regex>
#include <string>

namespace ke::studio::test {
namespace {

class ParticleSyncExecutable : public PersistPlexaProcess {};

// A probe for the server's script: once a second it logs the count it reads.
std::string Probe(const char* side, const char* count)
{
  return std::string("Callbacks = Callbacks or {}\n"
                     "do\n"
                     "  local before, last = Callbacks.update, 0\n"
                     "  Callbacks.update = function(...)\n"
                     "    if before ~= nil then before(...) end\n"
                     "    if Scene ~= nil and Time.appTime - last >= 1 then\n"
                     "      last = Time.appTime\n"
                     "      Log('Particle probe: ") +
         side + " ' .. tostring(Scene:GetParticleStats()." + count + "))\n"
                     "    end\n"
                     "  end\n"
                     "end\n";
}

int LastCount(const std::string& out, const std::string& side)
{
  const std::regex line("Particle probe: " + side + " ([0-9]+)");
  int last = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) last = std::atoi((*it)[1].str().c_str());
  return last;
}

// The client's probe: its UI windows' scripts run every frame.
bool AddClientProbe(const std::filesystem::path& dir)
{
  const std::filesystem::path widgets = dir / "persist/Plexa/Scripts/Client/UI/Widgets.lua";
  std::stringstream text;
  text << std::ifstream(widgets).rdbuf();
  std::string lua = text.str();
  const std::string anchor = "function self:Update()\n";
  const size_t at = lua.find(anchor);
  if (at == std::string::npos) return false;
  lua.insert(at + anchor.size(), "  if Scene ~= nil and Time.appTime - (self.probeAt or 0) >= 1 then\n"
                                 "    self.probeAt = Time.appTime\n"
                                 "    Log('Particle probe: client ' .. tostring(Scene:GetParticleStats().remoteParticles))\n"
                                 "  end\n");
  std::ofstream(widgets, std::ios::trunc) << lua;
  return true;
}

TEST_F(ParticleSyncExecutable, TheClientsReplicaHoldsTheServersSmoke)
{
  // The client side steps its UI windows' scripts every frame; the server calls
  // Callbacks.update.
  ASSERT_TRUE(AddClientProbe(mDir));
  // The Smoke alone, whose count changes slowly enough for a close comparison (the Fountain
  // has its own test below).
  {
    const std::filesystem::path main = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
    std::stringstream text;
    text << std::ifstream(main).rdbuf();
    std::string lua = text.str();
    const std::string anchor = "local function MakeFountain(self)\n";
    const size_t at = lua.find(anchor);
    ASSERT_NE(at, std::string::npos);
    lua.insert(at + anchor.size(), "  do return end\n");
    std::ofstream(main, std::ios::trunc) << lua;
  }
  ASSERT_TRUE(InsertBeforeLast(mDir / "persist/Plexa/Scripts/Server/ServerMain.lua", "return Server",
                               Probe("server", "particles")));
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "120"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();

  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "90"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
  // A few seconds of smoke on both sides.
  ASSERT_TRUE(client.WaitForOutput("Particle probe: client ", 30.0)) << client.Output();
  int clientCount = -1, serverCount = -1;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clientCount = LastCount(client.Output(), "client");
    serverCount = LastCount(server.Output(), "server");
    if (clientCount > 5 && serverCount > 5 && std::abs(clientCount - serverCount) <= 3) break;
  }
  EXPECT_GT(serverCount, 5) << server.Output();
  EXPECT_GT(clientCount, 5) << client.Output();
  // The probes read at different moments: the counts differ by the births and deaths of
  // up to a second of a plume that gains about five particles a second.
  EXPECT_LE(std::abs(clientCount - serverCount), 3) << "server " << serverCount << ", client " << clientCount;
  EXPECT_EQ(client.Output().find("Particles sync: bad settings"), std::string::npos) << client.Output();
  EXPECT_EQ(client.Output().find("particles refused"), std::string::npos) << client.Output();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(60.0));
  server.Signal(SIGINT);
  EXPECT_TRUE(server.Wait(60.0)) << server.Output();
}

// The sample's Fountain as well (its sparks rest on the server's terrain) from a server held
// to 4 frames a second: each frame counts as at most 0.1 s of its scene time, so it steps its
// particles at 24 a second of real time. The client's replica follows the server's pace and
// holds its count; stepping at its own 60 it aged the sparks out at less than half of it.
TEST_F(ParticleSyncExecutable, TheClientsReplicaHoldsTheFountainOfAServerThatFallsBehind)
{
  ASSERT_TRUE(AddClientProbe(mDir));
  ASSERT_TRUE(InsertBeforeLast(mDir / "persist/Plexa/Scripts/Server/ServerMain.lua", "return Server",
                               Probe("server", "particles")));
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "150", "-max-nullrenderer-server-fps",
                                 "4", "-max-rendering-server-fps", "4"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "120"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
  ASSERT_TRUE(server.WaitForOutput("Fountain: 1 emitter, 4 updaters", 30.0)) << server.Output();
  // The pace is measured over the first seconds; the counts of the two probes, read at
  // different moments of a plume with bursts, then agree within a tenth.
  ASSERT_TRUE(client.WaitForOutput("Particle probe: client ", 30.0)) << client.Output();
  int clientCount = -1, serverCount = -1;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clientCount = LastCount(client.Output(), "client");
    serverCount = LastCount(server.Output(), "server");
    if (i >= 10 && serverCount > 50 && std::abs(clientCount - serverCount) <= serverCount / 10) break;
  }
  EXPECT_GT(serverCount, 50) << server.Output();
  EXPECT_LE(std::abs(clientCount - serverCount), serverCount / 10) << "server " << serverCount << ", client " << clientCount;
  EXPECT_EQ(client.Output().find("particles refused"), std::string::npos) << client.Output();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(60.0));
  server.Signal(SIGINT);
  EXPECT_TRUE(server.Wait(60.0)) << server.Output();
}

} // namespace
} // namespace ke::studio::test
