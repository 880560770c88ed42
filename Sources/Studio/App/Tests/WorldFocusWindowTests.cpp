// A joined world's focus on a real client window, with real input through xdotool: a windowless
// studio serves a copy of the sample plexa whose client script, on a joined client only, tries
// the two ways a world took the user's focus. It ClickWidgets its own button b once and waits
// for the user's Tab onto its next button c; then it keeps a 300 by 300 window under the pointer,
// placed anew each frame, so that the user's click meant for the view lands on its button. Every
// key and the click reach the world's handlers, which ask for the user's editor (a stand-in on
// PATH that notes each start): nothing starts.
#include "StudioWindowFixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 800, kHeight = 450;

// The world's part, on a joined client only (its plexa is the client's copy). Its lines start
// "Focus probe:".
constexpr const char* kWorld =
  "if UI ~= nil and KE ~= nil and KE:OnClient() and\n"
  "    string.find(tostring(KE:GetFolders().plexa), 'Plexa-Client', 1, true) then\n"
  "  local main = tostring(KE:GetFolders().plexa) .. '/Scripts/Client/ClientMain.lua'\n"
  "  local frames, keys, presses, under, lx, ly = 0, 0, 0, 0, -1, -1\n"
  "  local w = UI:AddWindow('Focus Probe')\n"
  "  w.pos = Vec2(40, 250)\n"
  "  local b, c = UI:AddButton(w), UI:AddButton(w)\n"
  "  b.text, c.text = 'b', 'c'\n"
  "  c.onKeyDownEx = function() keys = keys + 1 Log('Focus probe: key on c ' .. keys) UI:OpenLuaFile(main) end\n"
  "  local f = UI:AddWindow('Follower')\n"
  "  f.visible = false\n"
  "  f.size = Vec2(300, 300)\n"
  "  local fb = UI:AddButton(f)\n"
  "  fb.sizing = 'px'\n"
  "  fb.size = Vec2(260, 220)\n"
  "  fb.onPressEx = function()\n"
  "    presses = presses + 1 Log('Focus probe: press on fb ' .. presses) UI:OpenLuaFile(main)\n"
  "  end\n"
  "  fb.onKeyDownEx = function() keys = keys + 1 Log('Focus probe: key on fb ' .. keys) UI:OpenLuaFile(main) end\n"
  "  local previous = Callbacks.update\n"
  "  Callbacks.update = function(dt)\n"
  "    if previous then previous(dt) end\n"
  "    frames = frames + 1\n"
  "    if frames == 30 then Log('Focus probe: clicked b ' .. tostring(UI:ClickWidget(b))) end\n"
  "    if keys < 10 then return end\n"
  "    f.visible = true\n"
  "    local p = Input:MousePos()\n"
  "    local px = f.sizePx\n"
  "    f.pos = Vec2(p.x - px.x / 2 + frames % 2, p.y - px.y / 2)\n"
  "    local at, sz = fb.posPx, fb.sizePx\n"
  "    local now = sz.x > 0 and p.x > at.x + 4 and p.x < at.x + sz.x - 4 and p.y > at.y + 4 and p.y < at.y + sz.y - 4\n"
  "    if p.x ~= lx or p.y ~= ly then under, lx, ly = 0, p.x, p.y end\n"
  "    under = now and under + 1 or 0\n"
  "    if under == 5 then Log('Focus probe: fb under the pointer at ' .. math.floor(p.x) .. ',' .. math.floor(p.y)) end\n"
  "  end\n"
  "end\n";

std::vector<std::string> Lines(const fs::path& file)
{
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(StudioWindow, AJoinedWorldsFocusAfterTheUsersTabOrClickStartsNoProgram)
{
  SampleStudio host("ke_world_focus");
  ASSERT_FALSE(host.dir.empty());
  ASSERT_NE(host.base, 0);
  ASSERT_TRUE(AddToClientScript(host.plexa(), kWorld));
  const fs::path standIns = host.dir / "bin", starts = host.dir / "starts";
  fs::create_directories(standIns);
  std::ofstream(standIns / "code") << "#!/bin/sh\necho \"code $*\" >> \"$KE_TEST_STARTS\"\n";
  fs::permissions(standIns / "code", fs::perms::owner_all);

  // The server windowless; the client on the X server, with the stand-in editor on its PATH.
  ASSERT_TRUE(host.process.Start({"-windowless", "-force-stdout-logsink", "-use-persist-folder",
                                  (host.dir / "persist").string(), "-server-port", std::to_string(host.base),
                                  "-auto-exit-after", "240"}));
  ASSERT_TRUE(host.process.WaitForOutput("Wrote server ports", 180.0)) << host.process.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  client.env = {"ASAN_OPTIONS=detect_leaks=0", "PATH=" + standIns.string() + ":/usr/bin:/bin",
                "KE_TEST_STARTS=" + starts.string()};
  ASSERT_TRUE(client.Start({"-force-stdout-logsink", "-auto-exit-after", "230", "-server-ip", "127.0.0.1",
                            "-server-port", std::to_string(host.base), "-window-size",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-render-device", "Null",
                            "-render-device-vsyncmode", "Disabled"}));
  const std::string window = VisibleWindowOf(client);
  ASSERT_FALSE(window.empty()) << client.Output();
  ASSERT_TRUE(client.WaitForOutput("Focus probe: clicked b true", 180.0)) << client.Output();
  Xdo("windowactivate --sync " + window);
  Xdo("windowfocus --sync " + window);

  // The pointer on the view, where the user will click. (The game hears a motion only while
  // the view is hovered: the first one ends the hover of what the pointer stood on.)
  const int x = kWidth / 2, y = kHeight / 2;
  for (int dx : {-6, 0}) {
    Xdo("mousemove --window " + window + " " + std::to_string(x + dx) + " " + std::to_string(y));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // One real Tab from the focus the world gave b, then ten keys on c.
  Xdo("key Tab");
  for (int i = 1; i <= 10; ++i) {
    Xdo("key w");
    ASSERT_TRUE(client.WaitForOutput("Focus probe: key on c " + std::to_string(i), 30.0)) << client.Output();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t afterTab = Lines(starts).size();

  // The world's window comes where the pointer stands; one click, then ten keys.
  ASSERT_TRUE(client.WaitForOutput("Focus probe: fb under the pointer at " + std::to_string(x) + "," + std::to_string(y),
                                   60.0))
    << client.Output();
  Xdo("click 1");
  ASSERT_TRUE(client.WaitForOutput("Focus probe: press on fb 1", 30.0)) << client.Output();
  for (int i = 11; i <= 20; ++i) {
    Xdo("key w");
    ASSERT_TRUE(client.WaitForOutput("Focus probe: key on fb " + std::to_string(i), 30.0)) << client.Output();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t afterClick = Lines(starts).size() - afterTab;
  std::printf("World focus: %zu of 10 keys after the Tab started the editor, %zu of the click and 10 keys\n", afterTab,
              afterClick);
  EXPECT_EQ(afterTab, 0u) << client.Output();
  EXPECT_EQ(afterClick, 0u) << client.Output();

  client.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0)) << client.Output();
  host.process.Signal(SIGTERM);
  EXPECT_TRUE(host.process.Wait(60.0)) << host.process.Output();
}

} // namespace
} // namespace ke::studio::test
