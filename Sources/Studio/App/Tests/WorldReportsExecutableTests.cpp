// A world that floods the user's folder through its script errors and its log, in a real
// windowless studio (its server serving its client) on a changed copy of the sample plexa:
// for 20 frames its client makes 50 crash reports of 256 KiB and writes 199 log lines of
// 64 KiB a frame. The reports folder keeps the world's few cut reports, the log takes a
// bounded part of each frame, one line each says what went, and the next start prunes the
// reports earlier runs left. A world whose print floods standard output keeps its Log lines
// and caught errors.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/Script/LuaState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

namespace ke::studio::test {
namespace {

class WorldReports : public PersistPlexaProcess {};

TEST_F(WorldReports, AFloodingWorldLeavesAFewCutReportsAndABoundedLog)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames > 10 and frames <= 30 then\n"
                              "      for i = 1, 50 do OnLuaError(string.rep('w', 256 * 1024), 'flood') end\n"
                              "      for i = 1, 199 do Log(i .. string.rep('l', 64 * 1024)) end\n"
                              "    end\n"
                              "    if frames == 40 then Log('Flooding world: done') end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess studio;
  // Reports an earlier run left: 80 of them, the oldest first.
  const std::filesystem::path reports = studio.UserData() / ".sentry-native/reports";
  std::filesystem::create_directories(reports);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 80; ++i) {
    const std::filesystem::path old = reports / ("old" + std::to_string(i) + ".json");
    std::ofstream(old) << "{\"message\":{\"formatted\":\"an earlier run\"}}\n";
    std::filesystem::last_write_time(old, now - std::chrono::seconds(1000 - i));
  }
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300"})));
  ASSERT_TRUE(studio.WaitForOutput("Flooding world: done", 240.0)) << studio.Output().substr(0, 20000);
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(120.0));
  EXPECT_EQ(studio.ExitCode(), 0);

  size_t old = 0, world = 0;
  uintmax_t worldBytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) {
    if (entry.path().filename().string().rfind("old", 0) == 0) {
      ++old;
      continue;
    }
    ++world;
    worldBytes += entry.file_size();
  }
  EXPECT_EQ(old, 50u);
  EXPECT_EQ(world, LuaState::kMaxWorldReportsPerState);
  EXPECT_LT(worldBytes, world * (LuaState::kMaxWorldReportBytes + 160 * 1024)) << "a report is its cut text, "
                                                                                   "breadcrumbs and stack";
  std::printf("Flooding world: %zu reports, %ju bytes\n", world, worldBytes);

  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, "OnLuaError: 995 errors of the world's scripts were not reported (at most 5 reports a world, "
                       "20 a run)"),
            1u);
  // The first frame after the flood began says what went, then every 10 s or the close.
  EXPECT_GE(Count(out, "Log: "), Count(out, " lines of the world's scripts were dropped and "));
  EXPECT_GE(Count(out, " lines of the world's scripts were dropped and "), 2u);
  // 20 frames of 199 lines of 64 KiB were 260 MB of log; now the log stream's bound a frame
  // (16 KiB) and a second (4 KiB, a minute's worth saved up) is all.
  EXPECT_LT(out.size(), 4u * 1024 * 1024);
  std::printf("Flooding world: %zu bytes of output\n", out.size());
}

// A world that prints 300 lines a frame keeps its own Log lines and its caught errors:
// standard output takes print's bound and says there what it lost, the log takes each frame's
// Log line and error whole (before, one bound for all three streams left them none).
TEST_F(WorldReports, APrintFloodLeavesTheWorldItsLogLinesAndErrors)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames > 10 and frames <= 30 then\n"
                              "      for i = 1, 300 do print('Print flood line ' .. i) end\n"
                              "      Log('Print flood: own line ' .. frames .. '.')\n"
                              "      error('Print flood: caught error ' .. frames .. '.')\n"
                              "    end\n"
                              "    if frames == 40 then Log('Print flood: done') end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300"})));
  ASSERT_TRUE(studio.WaitForOutput("Print flood: done", 240.0)) << studio.Output().substr(0, 20000);
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(120.0));
  EXPECT_EQ(studio.ExitCode(), 0);

  const std::string out = studio.Output();
  size_t own = 0, caught = 0;
  for (int frame = 11; frame <= 30; ++frame) {
    own += Count(out, "Print flood: own line " + std::to_string(frame) + ".") > 0;
    caught += Count(out, "Print flood: caught error " + std::to_string(frame) + ".") > 0;
  }
  EXPECT_EQ(own, 20u);
  EXPECT_EQ(caught, 20u);
  const size_t printed = Count(out, "Print flood line ");
  EXPECT_LE(printed, 20 * LuaState::kMaxWorldLogLinesPerFrame);
  EXPECT_GE(Count(out, "print: "), 1u) << "standard output says what it lost";
  std::printf("Print flood: %zu of 6000 print lines, own Log lines %zu of 20, caught errors %zu of 20\n", printed,
              own, caught);
}

} // namespace
} // namespace ke::studio::test
