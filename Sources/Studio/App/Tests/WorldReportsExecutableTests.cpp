// A world that floods the user's folder through its script errors and its log, served by a
// real KelvaneStudioServer of a changed copy of the sample plexa to a windowless
// KelvaneStudioClient joined over loopback: for 20 frames its client makes 50 crash reports
// of 256 KiB and writes 199 log lines of 64 KiB a frame. The reports folder keeps the world's
// few cut reports, the log takes a bounded part of each frame, one line each says what went,
// and the next start prunes the reports earlier runs left. A world whose print floods
// standard output keeps its Log lines and caught errors; a world whose HTTP callbacks raise
// long errors many times a frame keeps the log's bound, and its requests waiting for their
// callbacks are bounded, as its URLs are at the call. The studio's own client and server (the
// user's world) write every line.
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

class WorldReports : public PersistPlexaProcess {
protected:
  // A standalone server of the plexa copy, and a windowless client joined to it over
  // loopback: a world's client. False when either does not come up.
  bool StartJoined(StudioProcess& server, StudioProcess& client)
  {
    server.executable = KE_STUDIO_SERVER_EXE;
    if (!server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "300"}))) return false;
    if (!server.WaitForOutput("Wrote server ports", 60.0)) return false;
    client.executable = KE_STUDIO_CLIENT_EXE;
    return client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                         std::to_string(mBase), "-auto-exit-after", "300"});
  }
  static void Stop(StudioProcess& server, StudioProcess& client)
  {
    client.Signal(SIGINT);
    EXPECT_TRUE(client.Wait(120.0));
    EXPECT_EQ(client.ExitCode(), 0);
    server.Signal(SIGINT);
    EXPECT_TRUE(server.Wait(120.0));
  }
};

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
  StudioProcess server, studio;
  // Reports an earlier run left: 80 of them, the oldest first.
  const std::filesystem::path reports = studio.UserData() / ".sentry-native/reports";
  std::filesystem::create_directories(reports);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 80; ++i) {
    const std::filesystem::path old = reports / ("old" + std::to_string(i) + ".json");
    std::ofstream(old) << "{\"message\":{\"formatted\":\"an earlier run\"}}\n";
    std::filesystem::last_write_time(old, now - std::chrono::seconds(1000 - i));
  }
  ASSERT_TRUE(StartJoined(server, studio)) << server.Output();
  ASSERT_TRUE(studio.WaitForOutput("Flooding world: done", 240.0)) << studio.Output().substr(0, 20000);
  Stop(server, studio);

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
  StudioProcess server, studio;
  ASSERT_TRUE(StartJoined(server, studio)) << server.Output();
  ASSERT_TRUE(studio.WaitForOutput("Print flood: done", 240.0)) << studio.Output().substr(0, 20000);
  Stop(server, studio);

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

// A world's HTTP callbacks run in its call scope: 100 answers a frame (signed out, answered at
// once) whose callbacks raise 256 KiB errors, each its own text, for 20 frames, leave the log
// its bound (they logged each error whole: 500 MiB here, 22 GiB a minute at 1 MiB), and past
// 256 requests waiting for their callbacks the next is refused with the function's error.
TEST_F(WorldReports, AWorldsHttpCallbacksKeepTheBoundAndTheirCap)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  local long = string.rep('e', 256 * 1024)\n"
                              "  local n = 0\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames > 10 and frames <= 30 then\n"
                              "      for i = 1, 100 do\n"
                              "        n = n + 1\n"
                              "        local text = n .. long\n"
                              "        Client:HttpGetAuthed('https://nimbic.com/me', function() error(text, 0) end)\n"
                              "      end\n"
                              "    end\n"
                              "    if frames == 40 then\n"
                              "      local taken, refusal = 0, 'none'\n"
                              "      for i = 1, 300 do\n"
                              "        local ok, e = pcall(Client.HttpGetAuthed, Client, 'https://nimbic.com/me', "
                              "function() end)\n"
                              "        if ok then taken = taken + 1 elseif refusal == 'none' then refusal = tostring(e) end\n"
                              "      end\n"
                              "      print('HTTP flood: ' .. taken .. ' taken; ' .. refusal)\n"
                              "    end\n"
                              "    if frames == 50 then print('HTTP flood: done') end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess server, client;
  ASSERT_TRUE(StartJoined(server, client)) << server.Output();
  ASSERT_TRUE(client.WaitForOutput("HTTP flood: done", 240.0)) << client.Output().substr(0, 20000);
  Stop(server, client);

  const std::string out = client.Output();
  EXPECT_EQ(Count(out, "HTTP flood: 256 taken; Client:HttpGetAuthed refused 'https://nimbic.com/me': 256 requests "
                       "of the world's scripts are waiting for their answers already"),
            1u)
    << out.substr(0, 20000);
  EXPECT_GE(Count(out, "HTTP callback failed: 1eeee"), 1u);
  EXPECT_GE(Count(out, " lines of the world's scripts were dropped and "), 1u);
  EXPECT_LT(out.size(), 4u * 1024 * 1024);
  std::printf("HTTP callback flood: %zu bytes of output for 2,000 errors of 256 KiB\n", out.size());
}

// A world's URL is bounded at the call: each HTTP function refuses a URL past 8 KiB with its
// error, which names the size and not the URL, and a URL of 8 KiB is judged by the host rule
// (here its port). A flood of 1 MiB URLs held each in memory and wrote it whole into the log.
TEST_F(WorldReports, AWorldsLongUrlsAreRefusedAtTheCall)
{
  ASSERT_TRUE(AddToClientMain(
    "if KE ~= nil and KE:OnClient() then\n"
    "  local frames, previous = 0, Callbacks.update\n"
    "  local function url(bytes) local head = 'https://nimbic.com:1/' return head .. "
    "string.rep('u', bytes - #head) end\n"
    "  local calls = {\n"
    "    HttpGet = function(u) Client:HttpGet(u, print) end,\n"
    "    HttpGetAuthed = function(u) Client:HttpGetAuthed(u, print) end,\n"
    "    HttpDownload = function(u) Client:HttpDownload(u, 'a.png', print) end,\n"
    "  }\n"
    "  Callbacks.update = function(dt)\n"
    "    if previous then previous(dt) end\n"
    "    frames = frames + 1\n"
    "    if frames ~= 10 then return end\n"
    "    for _, name in ipairs({'HttpGet', 'HttpGetAuthed', 'HttpDownload'}) do\n"
    "      for _, bytes in ipairs({1048576, 8193, 8192}) do\n"
    "        local ok, e = pcall(calls[name], url(bytes))\n"
    "        print('Long URL: ' .. name .. ' ' .. bytes .. ': ' .. tostring(e):sub(1, 120))\n"
    "      end\n"
    "    end\n"
    "    print('Long URL: done')\n"
    "  end\n"
    "end\n"));
  StudioProcess server, client;
  ASSERT_TRUE(StartJoined(server, client)) << server.Output();
  ASSERT_TRUE(client.WaitForOutput("Long URL: done", 240.0)) << client.Output().substr(0, 20000);
  Stop(server, client);

  const std::string out = client.Output();
  for (const char* name : {"HttpGet", "HttpGetAuthed", "HttpDownload"}) {
    SCOPED_TRACE(name);
    for (const char* bytes : {"1048576", "8193"})
      EXPECT_EQ(Count(out, std::string("Long URL: ") + name + " " + bytes + ": Client:" + name + " refused a URL of " +
                             bytes + " bytes (at most 8192 for a world's scripts)"),
                1u)
        << out.substr(0, 20000);
    EXPECT_EQ(Count(out, std::string("Long URL: ") + name + " 8192: Client:" + name +
                           " refused 'https://nimbic.com:1/uuu"),
              1u)
      << out.substr(0, 20000);
  }
}

// The user's own world, the studio's client and server in one process, prints 300 lines and
// logs one a frame on each side for 20 frames, well past a world's 200 lines a frame and 60 a
// second: every line arrives (before, the outside budget every client state and the studio's
// server state run under held them to a world's bound).
TEST_F(WorldReports, TheStudiosOwnClientAndServerWriteEveryLine)
{
  const auto flood = [](const char* side) {
    return std::string("do\n"
                       "  local frames, previous = 0, Callbacks.update\n"
                       "  Callbacks.update = function(dt)\n"
                       "    if previous then previous(dt) end\n"
                       "    frames = frames + 1\n"
                       "    if frames > 10 and frames <= 30 then\n"
                       "      for i = 1, 300 do print('Own ") +
           side + " print ' .. frames .. ':' .. i) end\n"
                  "      Log('Own " +
           side + " log ' .. frames)\n"
                  "    end\n"
                  "    if frames == 40 then print('Own " +
           side + " flood: done') end\n"
                  "  end\n"
                  "end\n";
  };
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n" + flood("client") + "end\n"));
  ASSERT_TRUE(InsertBeforeLast(mDir / "persist/Plexa/Scripts/Server/ServerMain.lua", "return Server", flood("server")));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300"})));
  ASSERT_TRUE(studio.WaitForOutput("Own client flood: done", 240.0)) << studio.Output().substr(0, 20000);
  ASSERT_TRUE(studio.WaitForOutput("Own server flood: done", 60.0)) << studio.Output().substr(0, 20000);
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(120.0));
  EXPECT_EQ(studio.ExitCode(), 0);

  const std::string out = studio.Output();
  for (const char* side : {"client", "server"}) {
    SCOPED_TRACE(side);
    const size_t printed = Count(out, std::string("Own ") + side + " print ");
    const size_t logged = Count(out, std::string("Own ") + side + " log ");
    EXPECT_EQ(printed, 6000u);
    EXPECT_EQ(logged, 20u);
    std::printf("The studio's own %s: %zu of 6000 print lines, %zu of 20 Log lines\n", side, printed, logged);
  }
  EXPECT_EQ(Count(out, "of the world's scripts were dropped"), 0u);
}

} // namespace
} // namespace ke::studio::test
