// A world whose client code never returns, in a real windowless studio (its server serving
// its client) on a changed copy of the sample plexa: from its 30th frame the world's
// Callbacks.update loops inside a message handler and makes looping finalizers, its window
// script and its synced spinners loop, and its window's server half has sent 100 remote
// calls that loop. The client's frames stay short, the world's scripts are stopped with a
// line saying so, and quitting with a looping finalizer kept in a global of the client's and
// of the server's state ends promptly, by the normal close. A world whose cut coroutines hold
// looping to-be-closed variables neither freezes the client nor hangs its quit, and a world
// that keeps the client slow between quiet frames is stopped. An honest busy client that is
// stopped and continued (SIGSTOP, SIGCONT) for seconds has no frame cut and its world runs on,
// and so does an honest world near a tenth of the frame's clock on a client pinned to two
// cores.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaState.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

double ThreadCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The math.sin steps a script of this build runs in a second of its thread's CPU time (the
// median of three runs).
double SinesPerCpuSecond()
{
  lb::State state;
  lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::Math});
  constexpr double kSteps = 2'000'000;
  std::vector<double> rates;
  for (int run = 0; run < 3; ++run) {
    const double start = ThreadCpuSeconds();
    if (!lb::RunText(state, "local x = 0 for i = 1, 2000000 do x = x + math.sin(i) end", "=calibration", {}).Valid())
      return 0.0;
    rates.push_back(kSteps / std::max(ThreadCpuSeconds() - start, 1e-6));
  }
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

// Each thread's CPU time in process pid, in seconds by thread id (empty when unreadable).
std::map<std::string, double> ThreadCpuTimes(int pid)
{
  std::map<std::string, double> times;
  std::error_code ec;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    // After the name: the state is field 3, the user and system times fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    times[task.path().filename().string()] = ticks / tick;
  }
  return times;
}

// The most CPU time one thread took between two readings (a client's frame thread, when its
// world works most of each frame).
double BusiestThreadSeconds(const std::map<std::string, double>& before, const std::map<std::string, double>& after)
{
  double most = 0;
  for (const auto& [tid, seconds] : after) {
    const auto was = before.find(tid);
    most = std::max(most, seconds - (was == before.end() ? 0.0 : was->second));
  }
  return most;
}

// Two of the CPUs this thread may run on: a process spawned meanwhile keeps to them, and so
// do the threads it makes. The thread's own set is given back by Restore.
class TwoCpus {
public:
  bool Pin()
  {
    if (pthread_getaffinity_np(pthread_self(), sizeof mAll, &mAll) != 0 || CPU_COUNT(&mAll) < 2) return false;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
      if (CPU_ISSET(cpu, &mAll)) {
        CPU_SET(cpu, &two);
        mCpus[n++] = cpu;
      }
    mPinned = pthread_setaffinity_np(pthread_self(), sizeof two, &two) == 0;
    return mPinned;
  }
  void Restore()
  {
    if (mPinned) pthread_setaffinity_np(pthread_self(), sizeof mAll, &mAll);
    mPinned = false;
  }
  ~TwoCpus() { Restore(); }
  int mCpus[2] = {-1, -1};

private:
  cpu_set_t mAll{};
  bool mPinned = false;
};

class HostileWorldBudget : public PersistPlexaProcess {
protected:
  // The frame's clock is scaled for the sanitizers; the stops are scaled with it.
  static constexpr auto kClockScale = static_cast<double>(LuaState::kWallClockScale);

  // A client process joins the studio's server; its world's client script works most of
  // each of its frames (700,000 math.sin steps, after a line every tenth frame). The client
  // is stopped for each of stops (seconds on a clock of 1 s) just after such a line,
  // gapSeconds apart, then runs on: no frame of its is cut and its world's scripts are not
  // stopped.
  void StopAnHonestBusyClient(const std::vector<double>& stops, double gapSeconds)
  {
    ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() and\n"
                                "    string.find(tostring(KE:GetFolders().plexa), 'Plexa-Client', 1, true) then\n"
                                "  local frames, previous = 0, Callbacks.update\n"
                                "  Callbacks.update = function(dt)\n"
                                "    if previous then previous(dt) end\n"
                                "    frames = frames + 1\n"
                                "    if frames % 10 == 0 then Log('Honest world: frame ' .. frames) end\n"
                                "    local x = 0\n"
                                "    for i = 1, 700000 do x = x + math.sin(i) end\n"
                                "  end\n"
                                "end\n"));
    StudioProcess studio;
    ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "280"})));
    ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 180.0)) << studio.Output();
    StudioProcess client;
    client.executable = KE_STUDIO_CLIENT_EXE;
    ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                              std::to_string(mBase), "-auto-exit-after", "270"}));
    ASSERT_TRUE(client.WaitForOutput("Honest world: frame 20", 180.0)) << client.Output();
    auto beats = [&] { return Count(client.Output(), "Honest world: frame "); };
    for (size_t i = 0; i < stops.size(); ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::duration<double>(gapSeconds * kClockScale));
      // Just after a frame's line, in the middle of its scripts' work.
      const size_t seen = beats();
      ASSERT_TRUE(WaitFor([&] { return beats() > seen; }, 60.0)) << client.Output();
      client.Signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::duration<double>(stops[i] * kClockScale));
      client.Signal(SIGCONT);
    }
    // Twenty frames more run after the last stop.
    const size_t seen = beats();
    ASSERT_TRUE(WaitFor([&] { return beats() >= seen + 2; }, 120.0)) << client.Output();
    const std::string out = client.Output();
    const size_t cuts = Count(out, "Lua error: time limit reached");
    std::printf("Honest busy client: %zu stops, %zu cuts, %s\n", stops.size(), cuts,
                out.find("The world's scripts are stopped") == std::string::npos ? "not stopped" : "stopped");
    EXPECT_EQ(cuts, 0u) << out;
    EXPECT_EQ(out.find("The world's scripts are stopped"), std::string::npos) << out;
    client.Signal(SIGINT);
    EXPECT_TRUE(client.Wait(60.0)) << client.Output();
    studio.Signal(SIGINT);
    EXPECT_TRUE(studio.Wait(60.0)) << studio.Output();
  }
};

// An honest world whose client script works 0.09 of the frame's clock each frame (math.sin
// steps, as many as this build runs in that CPU time), on a client pinned to two cores that
// other work shares: the frames' jitter and their waits for a CPU take some across a tenth of
// the clock, and in twelve clocks (12 s, more than the held time's window; scaled for the
// sanitizers) no frame is cut and its scripts are not stopped.
TEST_F(HostileWorldBudget, AWorldNearATenthOfTheClockOnAClientPinnedToTwoCoresRunsOn)
{
  const double rate = SinesPerCpuSecond();
  ASSERT_GT(rate, 0.0);
  const auto sines = static_cast<int64_t>(rate * 0.09 * kClockScale);
  std::printf("%lld math.sin steps a frame\n", static_cast<long long>(sines));
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() and\n"
                              "    string.find(tostring(KE:GetFolders().plexa), 'Plexa-Client', 1, true) then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames % 10 == 0 then Log('Near world: frame ' .. frames) end\n"
                              "    local x = 0\n"
                              "    for i = 1, " +
                              std::to_string(sines) +
                              " do x = x + math.sin(i) end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "400"})));
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 180.0)) << studio.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  TwoCpus cpus;
  ASSERT_TRUE(cpus.Pin());
  // The frame's clock alone bounds it: the sanitizers scale the clock, not the count.
  const bool started =
    client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                  std::to_string(mBase), "-auto-exit-after", "390", "-client-script-max-instructions", "0"});
  cpus.Restore();
  ASSERT_TRUE(started);
  ASSERT_TRUE(client.WaitForOutput("Near world: frame 20", 240.0)) << client.Output();
  const auto start = std::chrono::steady_clock::now();
  const size_t before = Count(client.Output(), "Near world: frame ");
  const std::map<std::string, double> cpuBefore = ThreadCpuTimes(client.Pid());
  const auto run = std::chrono::duration<double>(12.0 * kClockScale);
  bool stopped = false;
  while (std::chrono::steady_clock::now() - start < run && !stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopped = client.Output().find("The world's scripts are stopped") != std::string::npos || !client.Running();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double frameThread = BusiestThreadSeconds(cpuBefore, ThreadCpuTimes(client.Pid()));
  const std::string out = client.Output();
  const size_t frames = (Count(out, "Near world: frame ") - before) * 10;
  const size_t cuts = Count(out, "Lua error: time limit reached");
  std::printf("A world of %lld sines a frame (0.09 of the clock) on CPUs %d and %d: %zu frames in %.1f s, the frame "
              "thread's CPU %.3f of the clock a frame, %zu cuts, %s\n",
              static_cast<long long>(sines), cpus.mCpus[0], cpus.mCpus[1], frames, seconds,
              frames ? frameThread / static_cast<double>(frames) / kClockScale : 0.0, cuts,
              out.find("The world's scripts are stopped") == std::string::npos ? "not stopped" : "stopped");
  EXPECT_EQ(out.find("The world's scripts are stopped"), std::string::npos) << out;
  EXPECT_EQ(cuts, 0u) << out;
  EXPECT_GT(frames, 0u) << out;
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(60.0)) << client.Output();
  studio.Signal(SIGINT);
  EXPECT_TRUE(studio.Wait(60.0)) << studio.Output();
}

TEST_F(HostileWorldBudget, AnHonestBusyClientStoppedForSixSecondsRunsOnUncut) { StopAnHonestBusyClient({6.0}, 0.0); }

TEST_F(HostileWorldBudget, AnHonestBusyClientStoppedTwiceForThreeAndAHalfSecondsRunsOnUncut)
{
  StopAnHonestBusyClient({3.5, 3.5}, 2.0);
}

TEST_F(HostileWorldBudget, ALoopingWorldIsCutEachFrameThenStoppedAndQuittingIsPrompt)
{
  const std::filesystem::path plexa = mDir / "persist/Plexa";
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  HostileKeep = setmetatable({}, {__gc = function() while true do end end})\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames == 20 then HostileArm = true end\n"
                              "    if frames == 30 then HostileLoop = true Log('Hostile world: looping from now on') end\n"
                              "    if HostileLoop then\n"
                              "      setmetatable({}, {__gc = function() while true do end end})\n"
                              "      xpcall(function() while true do end end, function() while true do end end)\n"
                              "    end\n"
                              "  end\n"
                              "end\n"));
  ASSERT_TRUE(InsertBeforeLast(plexa / "Scripts/Client/UI/HelloWindow.lua", "return self",
                               "local honestUpdate, flooded = self.Update, false\n"
                               "function self:Update()\n"
                               "  honestUpdate(self)\n"
                               "  if HostileArm and not flooded and self.RPC then flooded = true self:RPC('Flood') end\n"
                               "  if HostileLoop then while true do end end\n"
                               "end\n"
                               "function self:Flood() for i = 1, 100 do self:RPC('Loop', i) end end\n"
                               "function self:Loop(i) while true do end end\n"));
  ASSERT_TRUE(InsertBeforeLast(plexa / "Scripts/Components/Spinner.lua", "say(self, \"Update\")",
                               "if HostileLoop and KE ~= nil and KE:OnClient() then while true do end end\n  "));
  // The world's own server keeps one too: its state closes with the studio.
  ASSERT_TRUE(InsertBeforeLast(plexa / "Scripts/Server/ServerMain.lua", "return Server",
                               "HostileServerKeep = setmetatable({}, {__gc = function() while true do end end})\n"));

  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300", "-main-thread-stuck-time", "6"})));
  ASSERT_TRUE(studio.WaitForOutput("Hostile world: looping from now on", 180.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Your scripts are stopped", 120.0)) << studio.Output();
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Lua error: instruction limit reached: the frame's scripts ran more than 100000000 instructions"),
            std::string::npos)
    << out;
  // No frame of the looping world held the frame thread long enough for the studio's own
  // watchdog to say so.
  EXPECT_EQ(out.find("Main thread is stuck on 'SUFi/Client"), std::string::npos) << out;

  const auto quit = std::chrono::steady_clock::now();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(120.0)) << studio.Output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  RecordProperty("quit_seconds", std::to_string(seconds));
  std::printf("Hostile world: quit in %.2f s\n", seconds);
}

// Lua leaves a coroutine that the budget's hook ended with its hooks off: a world whose cut
// coroutine holds a to-be-closed variable that loops, closed by coroutine.wrap, by
// coroutine.close a frame later and again while the user quits (its Callbacks.onClose). The
// frames end at the budget, the client runs on, and the quit is prompt and clean.
TEST_F(HostileWorldBudget, AToBeClosedVariableOfACutCoroutineNeitherFreezesTheClientNorHangsItsQuit)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local function body()\n"
                              "    local g <close> = setmetatable({}, {__close = function() while true do end end})\n"
                              "    while true do end\n"
                              "  end\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames == 30 then Log('Hostile world: a cut coroutine') pcall(coroutine.wrap(body)) end\n"
                              "    if frames == 31 then HostileDead = coroutine.create(body) coroutine.resume(HostileDead) end\n"
                              "    if frames == 32 then coroutine.close(HostileDead) end\n"
                              "    if frames == 40 then Log('Hostile world: the client runs on') end\n"
                              "  end\n"
                              "  Callbacks.onClose = function() pcall(coroutine.wrap(body)) end\n"
                              "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "300", "-main-thread-stuck-time", "6",
                                 "-client-script-max-instructions", "10000000"})));
  ASSERT_TRUE(studio.WaitForOutput("Hostile world: a cut coroutine", 180.0)) << studio.Output();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(studio.WaitForOutput("Hostile world: the client runs on", 60.0)) << studio.Output();
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
  std::printf("Hostile world: the cut coroutines' frames took %.2f s\n", held);
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Lua error: instruction limit reached: the frame's scripts ran more than 10000000 instructions"),
            std::string::npos)
    << out;
  EXPECT_EQ(out.find("Main thread is stuck on 'SUFi/Client"), std::string::npos) << out;

  const auto quit = std::chrono::steady_clock::now();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  EXPECT_NE(studio.Output().find("LuaState::CallbackOnClose - calling the callback now"), std::string::npos)
    << studio.Output();
  EXPECT_EQ(studio.Output().find("Main thread is stuck on 'SUFi/Client"), std::string::npos) << studio.Output();
  std::printf("Hostile world: quit in %.2f s, exit status %d\n", seconds, studio.ExitCode());
}

// A world that keeps the client slow without spending three frames in a row: two frames that
// loop until the frame's clock cuts them, then a quiet one. Its scripts are stopped once its
// slow frames held more than half of the last ten clocks (10 s; scaled for the sanitizers),
// with the notice of the frames-in-a-row stop, and the client runs on and quits cleanly.
TEST_F(HostileWorldBudget, AWorldThatKeepsTheClientSlowBetweenQuietFramesIsStopped)
{
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames == 30 then Log('Hostile world: slow from now on') end\n"
                              "    if frames >= 30 and frames % 3 ~= 0 then while true do end end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "400", "-client-script-max-instructions", "0"})));
  ASSERT_TRUE(studio.WaitForOutput("Hostile world: slow from now on", 180.0)) << studio.Output();
  const auto slow = std::chrono::steady_clock::now();
  ASSERT_TRUE(studio.WaitForOutput("Your scripts are stopped", 200.0)) << studio.Output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - slow).count();
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Your scripts are stopped: they held the client for more than half of the last"),
            std::string::npos)
    << out;
  EXPECT_EQ(out.find("frames in a row"), std::string::npos) << out;
  const size_t cuts = Count(out, "Lua error: time limit reached: the frame's scripts ran longer than");
  std::printf("Hostile world: slow frames stopped after %.2f s, %zu cuts\n", seconds, cuts);
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

} // namespace
} // namespace ke::studio::test
