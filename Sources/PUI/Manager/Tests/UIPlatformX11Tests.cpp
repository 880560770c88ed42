// The manager's SDL2 services against a real X server: the display scale of a window
// (1.0 under Xvfb), the nine system cursors, the text input following the focus, and an
// Inputbox that xdotool types into.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/UI/Input.h"
#include "PUI/UIText.h"
#include "PUI/Widget/WidgetEvents.h"
#include "PUI/Window/UILayout.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/Tests/XServerSession.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ke::ui {
namespace {

// Opens a real SDL window on an X server started for each test and hands its events to a manager,
// so the path from a key or button to a widget is run in full. The fixture starts the server, SDL,
// the window and the main thread runner in that order before it makes the UI, and takes them down
// the other way round. The runner calls its work at once on the calling thread, since the test's
// thread is the one that owns the window. Input is sent from outside by xdotool, and a test must
// pump for a while after each command before it looks at the result.
bool RunHere(void*, void (*invoke)(void*), void* callable)
{
  invoke(callable);
  return true;
}

// Feeds the window's events to the manager for a while, as a frame loop would.
void Pump(UI& ui, std::chrono::milliseconds span)
{
  // The whole span is waited out even when no event comes, because X delivers the tool's input
  // some time after the tool has returned.
  const auto end = std::chrono::steady_clock::now() + span;
  Input& in = Input::Get();
  while (std::chrono::steady_clock::now() < end) {
    platform::PumpEvents();
    PlatformEvent pe;
    while (platform::PollEvent(pe) != platform::PollResult::None) {
      const Event e = pe.Pointed();
      // Every platform event is made an input frame of its own: it is handled, the queue is
      // rewound, and the UI takes each input event made from it before the next one is polled.
      in.BeginFrame();
      in.HandleEvent(e);
      in.RewindEvents();
      while (InputEvent* ie = in.NextEvent()) ui.Update(*ie);
    }
    // Gives the processor away between polls, so the server can get on with its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Named with the other real-window suites, which the test script retries under load.
class XvfbWindowTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // gtest still runs TearDown after a skip here, which is why the window is tested for null
    // there.
    if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the X11 test needs it";
    mX.Start();
    ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
    // SDL picks its video driver when it starts, so the variable has to be set before
    // InitSubsystems.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
    mWindow = SDL_CreateWindow("ui", 0, 0, 320, 200, SDL_WINDOW_SHOWN);
    ASSERT_NE(mWindow, nullptr) << SDL_GetError();
    // In place before the UI is made, so that work for the main thread can run from the start.
    SetMainThreadRunner({nullptr, &RunHere});
    ui = std::make_unique<UI>(nullptr);
  }
  void TearDown() override
  {
    ui.reset(); // its cursors go while SDL is up
    SetMainThreadRunner({});
    if (mWindow) SDL_DestroyWindow(mWindow);
    platform::Shutdown();
    mX.StopAll();
  }

  ke::test::XServerSession mX;
  SDL_Window* mWindow = nullptr;
  std::unique_ptr<UI> ui;
};

TEST_F(XvfbWindowTest, DisplayScaleCursorsAndTextInput)
{
  EXPECT_EQ(UIPlatform::MeasureDisplayScale(mWindow), 1.0f);

  // Each id 1 to 9 has a cursor of its own; other ids show the default one.
  std::vector<SDL_Cursor*> shown;
  for (uint8_t id = 1; id <= 9; ++id) {
    ASSERT_TRUE(ui->Platform().UpdateMouseCursor(id));
    shown.push_back(SDL_GetCursor());
  }
  // Each cursor is compared with all those before it, 36 pairs in all, so two ids sharing one
  // cursor would be found.
  for (size_t i = 0; i < shown.size(); ++i) {
    ASSERT_NE(shown[i], nullptr);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(shown[i], shown[j]) << i << " " << j;
  }
  // Ids outside 1 to 9 fall back to the cursor of id 1, which is shown[0].
  for (uint8_t id : {0, 11, 17}) {
    ASSERT_TRUE(ui->Platform().UpdateMouseCursor(id));
    EXPECT_EQ(SDL_GetCursor(), shown[0]);
  }

  Window* w = ui->CreateWindow("w");
  Inputbox* box = w->AddChild<Inputbox>();
  Label* label = w->AddChild<Label>();
  // SDL2 can have text input on from its start, so it is switched off first; otherwise the check
  // after the focus could pass without the focus doing anything.
  platform::StopTextInput();
  ui->InputFocus().SetFocus(box, &box->mFrame);
  EXPECT_TRUE(platform::IsTextInputActive());
  ui->InputFocus().SetFocus(label, &label->mFrame);
  EXPECT_FALSE(platform::IsTextInputActive());
  ui->InputFocus().SetFocus(box, &box->mFrame);
  ui->InputFocus().SetFocus(nullptr, nullptr);
  EXPECT_FALSE(platform::IsTextInputActive());
}

TEST_F(XvfbWindowTest, TypedTextReachesAFloatBoxAndTabCommitsItOnce)
{
  if (!ke::test::OnPath("xdotool")) GTEST_SKIP() << "xdotool not installed";
  Input& in = Input::Get();
  in.BeginFrame();
  // Input outlives a test, so buttons and keys left down by another one are let go first.
  in.mUIButtonsDown.clear();
  in.mUIKeysDown.clear();
  Window* w = ui->CreateWindow("w");
  Inputbox* box = w->AddChild<Inputbox>();
  box->SetInputType(static_cast<uint8_t>(UIInputType::Float));
  w->AddChild<Inputbox>(); // where Tab goes
  lb::State state;
  lb::OpenLibraries(state, {lb::Lib::Base});
  // The chunk returns the handler and keeps its count in globals, which are read back from the
  // state at the end.
  lb::ProtectedResult r =
    lb::RunText(state, "commits = 0; return function(_, v) commits = commits + 1; committed = v end", "test", {});
  ASSERT_TRUE(r.Valid());
  box->SetEventEx(kWidgetEventOnValueCommit, r.Value(0));

  SDL_RaiseWindow(mWindow);
  // The server sends keys to the window that has its focus, so this must be settled, and pumped
  // through, before anything is typed.
  SDL_SetWindowInputFocus(mWindow);
  Pump(*ui, std::chrono::milliseconds(200));
  ui->FocusWidget(box);
  ASSERT_EQ(ui->InputFocus().GetFocused(), box);
  ASSERT_TRUE(platform::IsTextInputActive()) << "a focused Inputbox turns the platform's text input on";
  // With all selected, the first key replaces what the box held, so the text is exactly what was
  // typed.
  box->mFrame.text->SelectAll();

  // Four keys at 30 ms each take about 120 ms, and the 600 ms pumped afterwards leave room for a
  // loaded machine.
  ASSERT_EQ(ke::test::RunTool({"xdotool", "type", "--delay", "30", "12.5"}), 0);
  Pump(*ui, std::chrono::milliseconds(600));
  EXPECT_EQ(box->textValue, "12.5");
  // 12.5 is exact in binary, so the number can be compared without a tolerance.
  EXPECT_EQ(box->floatValue, 12.5);
  ASSERT_EQ(ke::test::RunTool({"xdotool", "key", "Tab"}), 0);
  Pump(*ui, std::chrono::milliseconds(400));
  EXPECT_NE(ui->InputFocus().GetFocused(), box);

  lua_getglobal(state, "commits");
  // Tab both confirms the value and moves the focus away, and the two together must run the
  // handler once.
  EXPECT_EQ(lua_tointeger(state, -1), 1);
  lua_getglobal(state, "committed");
  EXPECT_EQ(lua_tonumber(state, -1), 12.5);
  lua_pop(state, 2);
  // The handler belongs to the local Lua state, which ends with this function while the box lives
  // on until TearDown.
  box->ClearEvents();
  in.mUIKeysDown.clear();
}

TEST_F(XvfbWindowTest, DraggingThePrefixLabelScrubsTheNumberShown)
{
  if (!ke::test::OnPath("xdotool")) GTEST_SKIP() << "xdotool not installed";
  Input& in = Input::Get();
  in.BeginFrame();
  in.mUIButtonsDown.clear();
  in.mUIKeysDown.clear();
  ui->mScreenSize = Vec2f(320, 200);
  ui->InputFocus().SetInputCaptured(true); // the UI holds the pointer, as over a UI window in the client
  Window* w = ui->CreateWindow("w");
  w->SetPos(Vec2f(0, 0));
  w->SetSize(Vec2f(300, 150), 0);
  Inputbox* box = w->AddChild<Inputbox>();
  box->SetInputType(static_cast<uint8_t>(UIInputType::Int));
  box->SetPrefixLabel("X");
  // Lays the window out directly, as Pump runs no late update and the prefix would have no
  // rectangle to aim at.
  LayoutWindows(LayoutContext::ForScreen(320, 200), ui->WindowList().mWindowStack);
  const auto& r = box->prefixFrame->rect;
  ASSERT_GT(r[2], r[0]);
  const int x = int((r[0] + r[2]) * 0.5f), y = int((r[1] + r[3]) * 0.5f);

  SDL_RaiseWindow(mWindow);
  SDL_SetWindowInputFocus(mWindow);
  Pump(*ui, std::chrono::milliseconds(200));
  int wx = 0, wy = 0;
  // xdotool counts from the corner of the screen and the layout from that of the window, so the
  // window's place is added.
  SDL_GetWindowPosition(mWindow, &wx, &wy);
  // The move is pumped before the button goes down, so the UI already has the pointer on the
  // prefix when the press arrives.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"xdotool", "mousemove", std::to_string(wx + x), std::to_string(wy + y)},
        {"xdotool", "mousedown", "1"}}) {
    ASSERT_EQ(ke::test::RunTool(step), 0);
    Pump(*ui, std::chrono::milliseconds(150));
  }
  ASSERT_EQ(ui->InputFocus().GetFocused(), box);
  // Ten moves of 4 pixels with a pump after each reach the UI as a running drag, 40 pixels to the
  // right, not as one jump.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ke::test::RunTool({"xdotool", "mousemove_relative", "--", "4", "0"}), 0);
    Pump(*ui, std::chrono::milliseconds(40));
  }
  ASSERT_EQ(ke::test::RunTool({"xdotool", "mouseup", "1"}), 0);
  Pump(*ui, std::chrono::milliseconds(200));
  EXPECT_GT(box->intValue, 0) << "a drag to the right raises the number";
  EXPECT_EQ(box->mFrame.text->text, std::to_string(box->intValue)) << "and the box shows it";
  EXPECT_FALSE(GetInputboxHost().Scrub().scrubbing);
  in.mUIButtonsDown.clear();
}

} // namespace
} // namespace ke::ui
