// A real window on an X server of its own (Xvfb, with openbox when present), driven by
// synthetic X input (xdotool): key, mouse, text and resize reach the window, the input
// state and the `Input` script class; the placement is saved to a config file and
// restored by the next window. Skipped with a message when Xvfb or xdotool is missing.
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/UI/InputLua.h"
#include "Core/UI/PlatformDispatch.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/EventTestUtil.h"
#include "Core/UI/Tests/XServerSession.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ke::test {
namespace {

class XvfbWindowTest : public LuaCoreTest
{
protected:
  static void SetUpTestSuite()
  {
    LuaCoreTest::SetUpTestSuite();
    InstallInputScriptClasses();
    gX.Start();
  }
  static void TearDownTestSuite()
  {
    gX.StopAll();
  }

  void SetUp() override
  {
    if (gX.display.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed: the real-window test needs both";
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
    if (gX.display.empty()) return;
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

  static inline XServerSession gX;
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

// Leaving full screen gives the window its windowed size and place back, also when the
// run started in full screen; a start in borderless full screen covers the screen.
TEST_F(XvfbWindowTest, LeavingFullScreenGivesBackTheWindowedPlacementAlsoAfterARestart)
{
  if (gX.windowManager <= 0) GTEST_SKIP() << "openbox not installed: full screen needs a window manager";
  const std::filesystem::path file = std::filesystem::path(dir.Path()) / "UserCfg.keConfig";
  auto geometry = [](const SystemWindow& w) {
    WindowRect r;
    SDL_GetWindowPosition(w.mWindow, &r.x, &r.y);
    SDL_GetWindowSize(w.mWindow, &r.w, &r.h);
    return r;
  };
  auto framesUntilSize = [&](SystemWindow& w, int width, int height) {
    return FramesUntil(w, [&] { return geometry(w).w == width && geometry(w).h == height; });
  };
  WindowRect windowed;
  {
    SystemWindow w("XvfbFullScreen", true, false, {0, 0});
    ASSERT_TRUE(w.HasWindow());
    const std::string id = XId(w);
    Settle(w);
    RunTool({"xdotool", "windowsize", id, "640", "400"});
    RunTool({"xdotool", "windowmove", id, "200", "150"});
    ASSERT_TRUE(FramesUntil(w, [&] {
      return GlobalConfig::Get().Get<int>("Windows/Main Window/SizeX", 0) == 640 &&
             GlobalConfig::Get().Get<int>("Windows/Main Window/PosX", -1) == geometry(w).x && geometry(w).x > 0;
    }));
    windowed = geometry(w);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(w.ToggleFullScreen());
      ASSERT_TRUE(framesUntilSize(w, 1280, 720));
      ASSERT_TRUE(w.ToggleFullScreen());
      EXPECT_TRUE(framesUntilSize(w, 640, 400));
      Settle(w);
      EXPECT_EQ(geometry(w), windowed);
    }
    ASSERT_TRUE(w.ToggleFullScreen());
    ASSERT_TRUE(framesUntilSize(w, 1280, 720));
    Settle(w);
    ASSERT_TRUE(GlobalConfig::Get().SaveToFile(FilePath(file.string())));
  }
  for (const char* k : {"SizeX", "SizeY", "PosX", "PosY", "DisplayMode", "FullScreen"})
    GlobalConfig::Get().Remove(std::string("Windows/Main Window/") + k);
  ASSERT_TRUE(GlobalConfig::Get().LoadFromFile(FilePath(file.string())));
  SystemWindow again("XvfbFullScreen", true, false, {0, 0});
  ASSERT_TRUE(again.HasWindow());
  EXPECT_EQ(again.GetDisplayMode(), DisplayMode::Borderless);
  Settle(again);
  EXPECT_EQ(geometry(again), (WindowRect{0, 0, 1280, 720}));
  ASSERT_TRUE(again.ToggleFullScreen());
  EXPECT_TRUE(framesUntilSize(again, 640, 400));
  Settle(again);
  EXPECT_EQ(geometry(again), windowed);
}

// A joined world's script resizes the window: the user's placement stays the one saved
// until the user's own resize or move, which is saved again from then on (held for good,
// the world's size came back at every later start).
TEST_F(XvfbWindowTest, TheUsersOwnMoveOrResizeAfterAWorldsResizeIsSavedAgain)
{
  const FilePath file((std::filesystem::path(dir.Path()) / "UserCfg.keConfig").string());
  ProgramSettings::SetScriptsAreAWorlds(true);
  auto saved = [&](const char* key) {
    ConfigMapBasic read;
    EXPECT_TRUE(ProgramSettings::SaveUserSettings(GlobalConfig::Get(), file));
    EXPECT_TRUE(read.LoadFromFile(file));
    return read.Get<int>(std::string("Windows/Main Window/") + key, -1);
  };
  {
    SystemWindow w("XvfbWorldPlacement", true, false, {0, 0});
    ASSERT_TRUE(w.HasWindow());
    const std::string id = XId(w);
    Settle(w);
    RunTool({"xdotool", "windowsize", id, "640", "400"});
    ASSERT_TRUE(FramesUntil(w, [&] { return GlobalConfig::Get().Get<int>("Windows/Main Window/SizeX", 0) == 640; }));
    {
      ProgramSettings::ScriptCall world;
      ASSERT_TRUE(w.SetWindowSize(900, 500));
    }
    ASSERT_TRUE(FramesUntil(w, [&] { return w.mSize.x == 900; }));
    Settle(w);
    EXPECT_EQ(saved("SizeX"), 640) << "the world's size is not the user's";
    // The user's own changes, once the window has answered the world's call.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Settle(w);
    RunTool({"xdotool", "windowsize", id, "700", "450"});
    RunTool({"xdotool", "windowmove", id, "120", "90"});
    ASSERT_TRUE(FramesUntil(w, [&] {
      return w.mSize.x == 700 && GlobalConfig::Get().Get<int>("Windows/Main Window/PosX", -1) == w.mPos.x &&
             w.mPos.x > 0;
    }));
    EXPECT_EQ(saved("SizeX"), 700);
    EXPECT_EQ(saved("SizeY"), 450);
    EXPECT_EQ(saved("PosX"), w.mPos.x);
  }
  ProgramSettings::SetScriptsAreAWorlds(false);
}

} // namespace
} // namespace ke::test
