// A world that makes engine objects every frame, served by a real KelvaneStudioServer to a
// windowless KelvaneStudioClient over loopback: its script is refused at the widget cap,
// naming the script, and the client's memory stays within a bound while it tries.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

class WorldObjectCapsExecutable : public PersistPlexaProcess {};

// 20,000 panels a frame into one flat window from frame 30 on, for 50 frames (a million
// panels, over a GiB, when nothing stops it); the first refusal is logged and ends it.
constexpr const char* kPanelFlood = R"lua(
do
  local before, frames, made, w = Callbacks.update, 0, 0, nil
  Callbacks.update = function(...)
    if before ~= nil then before(...) end
    frames = frames + 1
    if frames < 30 or made < 0 then return end
    if frames > 80 then
      Log('Panel flood made ' .. made .. ' panels')
      made = -1
      return
    end
    w = w or UI:AddWindow('Flood')
    for i = 1, 20000 do
      local ok, e = pcall(UI.AddPanel, UI, w, 'p')
      if not ok then
        Log('Panel flood refused after ' .. made .. ' panels: ' .. tostring(e))
        made = -1
        return
      end
      made = made + 1
    end
  end
end
)lua";

TEST_F(WorldObjectCapsExecutable, AWorldMakingPanelsEveryFrameIsRefusedAtTheCapAndTheClientStaysBounded)
{
  ASSERT_TRUE(AddToClientMain(kPanelFlood));
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "150"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();

  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "120"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 90.0)) << client.Output();
  const uint64_t startKiB = ResidentKiB(client.Pid());
  ASSERT_GT(startKiB, 0u);
  uint64_t peakKiB = startKiB;
  const bool ended = WaitFor(
    [&] {
      peakKiB = std::max(peakKiB, ResidentKiB(client.Pid()));
      return client.Output().find("Panel flood ") != std::string::npos;
    },
    100.0);
  const std::string out = client.Output();
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(60.0));
  server.Signal(SIGINT);
  EXPECT_TRUE(server.Wait(60.0));

  ASSERT_TRUE(ended) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find("Panel flood refused after "), std::string::npos);
  EXPECT_NE(out.find("UI:AddPanel: widget limit reached: a world's scripts may hold at most 100000 widgets, in '"),
            std::string::npos);
  EXPECT_NE(out.find("ClientMain.lua'"), std::string::npos);
  // 100,000 panels take about 110 MiB (twice that under the sanitizers); without the cap
  // the flood took over a GiB.
  EXPECT_LT(peakKiB - startKiB, 512u * 1024u) << "from " << startKiB / 1024 << " MiB to " << peakKiB / 1024 << " MiB";
}

} // namespace
} // namespace ke::studio::test
