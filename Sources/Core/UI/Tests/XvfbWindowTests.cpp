// A real window on an X server of its own (Xvfb, with openbox when present), driven by
// synthetic X input (xdotool): key, mouse, text and resize reach the window, the input
// state and the `Input` script class; the placement is saved to a config file and
// restored by the next window. Skipped with a message when Xvfb or xdotool is missing.
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/UI/InputLua.h"
#include "Core/UI/PlatformDispatch.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/EventTestUtil.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ke::test {
namespace {

bool OnPath(const char* tool)
{
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args)
{
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int RunTool(const std::vector<std::string>& args)
{
  const pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t& pid)
{
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

class XvfbWindowTest : public LuaCoreTest
{
protected:
  static void SetUpTestSuite()
  {
    LuaCoreTest::SetUpTestSuite();
    InstallInputScriptClasses();
    if (!OnPath("Xvfb") || !OnPath("xdotool")) return;
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0) return;
    gServer = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
    close(fds[1]);
    std::string number;
    char c;
    while (gServer > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      Stop(gServer);
      return;
    }
    gDisplay = ":" + number;
    setenv("DISPLAY", gDisplay.c_str(), 1);
    if (OnPath("openbox")) {
      gWindowManager = Spawn({"openbox", "--sm-disable"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let it take the screen
    }
  }
  static void TearDownTestSuite()
  {
    Stop(gWindowManager);
    Stop(gServer);
  }

  void SetUp() override
  {
    if (gDisplay.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed: the real-window test needs both";
    EnsureSdl();
    // The other tests run on the dummy driver; this one needs the X server.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(platform::InitSubsystems(true, true)) << SDL_GetError();
    LuaCoreTest::SetUp();
    if (HasFatalFailure()) return;
    lb::Push(L(), Input::Shared());
    lua_setglobal(L(), "Input");
    for (const char* k : {"SizeX", "SizeY", "PosX", "PosY", "Maximized", "FullScreen", "DisplayMode"})
      GlobalConfig::Get().Remove(std::string("Windows/Main Window/") + k);
  }
  void TearDown() override
  {
    if (gDisplay.empty()) return;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    platform::InitSubsystems(true, true);
  }

  // One frame as the shell runs it: the poll into the bounded queue (the window sees
  // every event), the dispatch into the input state, and the client's routing of the
  // game's events (the client sets the input's window size on a resize).
  void Frame(SystemWindow& w)
  {
    Input& in = Input::Get();
    PlatformPollHooks poll;
    poll.window = &w;
    PollPlatformEvents(mQueue, poll);
    PlatformDispatchHooks dispatch;
    dispatch.onEvent = [&](const Event& e) {
      if (e.type == ev::kWindowResized) in.SetWindowSize(w.mSize.x, w.mSize.y);
    };
    DispatchPlatformEventQueue(mQueue, in, dispatch);
    in.RewindEvents();
    while (InputEvent* ie = in.NextEvent()) {
      ie->gameFocused = 1;
      in.ProcessEvent(ie->event);
      in.TrackUIKey(*ie);
    }
  }
  BoundedQueue<PlatformEvent> mQueue{kPlatformEventQueueEntries, kPlatformEventQueueBytes};
  // Runs frames until done() holds, for at most 20 s (a loaded machine is slow).
  bool FramesUntil(SystemWindow& w, const std::function<bool()>& done)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      Frame(w);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Frames for a while, so that the window is mapped, exposed and focused.
  void Settle(SystemWindow& w)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
      Frame(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Lua(const std::string& code) { return Check(code).empty(); }
  std::string XId(const SystemWindow& w)
  {
    void* window = nullptr;
    void* display = nullptr;
    EXPECT_TRUE(w.GetNativeWindowParams(window, display));
    return std::to_string(reinterpret_cast<uintptr_t>(window));
  }

  static inline pid_t gServer = -1;
  static inline pid_t gWindowManager = -1;
  static inline std::string gDisplay;
};

TEST_F(XvfbWindowTest, SyntheticInputReachesInputAndScripts)
{
  SystemWindow w("XvfbTest", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  const std::string id = XId(w);
  Input::Get().SetWindowSize(w.mSize.x, w.mSize.y);
  Settle(w);
  platform::StartTextInput();
  RunTool({"xdotool", "windowactivate", "--sync", id});
  RunTool({"xdotool", "windowfocus", "--sync", id});

  RunTool({"xdotool", "mousemove", "--window", id, "50", "60", "click", "1"});
  bool button = false;
  EXPECT_TRUE(FramesUntil(w, [&] { return button |= Lua("Input:MouseButtonDown(1) or Input:MouseButtonUp(1)"); }));
  EXPECT_TRUE(Lua("Input:MousePos().x == 50 and Input:MousePos().y == 60")) << Check("Input:MousePos().x == 50");

  RunTool({"xdotool", "key", "--delay", "20", "a"});
  bool key = false;
  EXPECT_TRUE(FramesUntil(w, [&] { return key |= Lua("Input:KeyDown('A') or Input:KeyUp('A')"); }));

  std::string typed;
  RunTool({"xdotool", "type", "--delay", "20", "hi"});
  EXPECT_TRUE(FramesUntil(w, [&] {
    for (const auto& ie : Input::Get().mFrameEvents)
      if (ie->event.type == ev::kTextInput) typed += ie->text;
    return typed == "hi";
  })) << typed;
  platform::StopTextInput();

  RunTool({"xdotool", "windowsize", id, "700", "500"});
  EXPECT_TRUE(FramesUntil(w, [&] { return w.mSize.x == 700 && w.mSize.y == 500; }))
    << w.mSize.x << "x" << w.mSize.y;
  EXPECT_EQ(Input::Get().mWindowSize.x, 700);
  EXPECT_EQ(GlobalConfig::Get().Get<int>("Windows/Main Window/SizeX", 0), 700);
}

TEST_F(XvfbWindowTest, PlacementSurvivesTwoRuns)
{
  const std::filesystem::path file = std::filesystem::path(dir.Path()) / "UserCfg.keConfig";
  {
    SystemWindow w("XvfbPlacement", true, false, {0, 0});
    ASSERT_TRUE(w.HasWindow());
    const std::string id = XId(w);
    Settle(w);
    RunTool({"xdotool", "windowsize", id, "640", "400"});
    RunTool({"xdotool", "windowmove", id, "200", "150"});
    EXPECT_TRUE(FramesUntil(w, [&] {
      return GlobalConfig::Get().Get<int>("Windows/Main Window/SizeX", 0) == 640 &&
             GlobalConfig::Get().Exists("Windows/Main Window/PosX") && w.mPos.x != static_cast<int>(SDL_WINDOWPOS_CENTERED);
    }));
    ASSERT_TRUE(GlobalConfig::Get().SaveToFile(FilePath(file.string())));
  }
  const int savedX = GlobalConfig::Get().Get<int>("Windows/Main Window/PosX", -1);
  const int savedY = GlobalConfig::Get().Get<int>("Windows/Main Window/PosY", -1);
  for (const char* k : {"SizeX", "SizeY", "PosX", "PosY"})
    GlobalConfig::Get().Remove(std::string("Windows/Main Window/") + k);

  ASSERT_TRUE(GlobalConfig::Get().LoadFromFile(FilePath(file.string())));
  SystemWindow again("XvfbPlacement", true, false, {0, 0});
  ASSERT_TRUE(again.HasWindow());
  Settle(again);
  int x = 0, y = 0, wdt = 0, hgt = 0;
  SDL_GetWindowSize(again.mWindow, &wdt, &hgt);
  SDL_GetWindowPosition(again.mWindow, &x, &y);
  EXPECT_EQ(wdt, 640);
  EXPECT_EQ(hgt, 400);
  // The window manager's frame may shift the client area by its border.
  EXPECT_NEAR(x, savedX, 40);
  EXPECT_NEAR(y, savedY, 40);
}

} // namespace
} // namespace ke::test
