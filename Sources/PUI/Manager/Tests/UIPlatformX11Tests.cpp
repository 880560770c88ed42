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
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/Tests/XServerSession.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ke::ui {
namespace {

bool RunHere(void*, void (*invoke)(void*), void* callable)
{
  invoke(callable);
  return true;
}

// Feeds the window's events to the manager for a while, as a frame loop would.
void Pump(UI& ui, std::chrono::milliseconds span)
{
  const auto end = std::chrono::steady_clock::now() + span;
  Input& in = Input::Get();
  while (std::chrono::steady_clock::now() < end) {
    platform::PumpEvents();
    PlatformEvent pe;
    while (platform::PollEvent(pe) != platform::PollResult::None) {
      const Event e = pe.Pointed();
      in.BeginFrame();
      in.HandleEvent(e);
      in.RewindEvents();
      while (InputEvent* ie = in.NextEvent()) ui.Update(*ie);
    }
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
    if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the X11 test needs it";
    mX.Start();
    ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
    mWindow = SDL_CreateWindow("ui", 0, 0, 320, 200, SDL_WINDOW_SHOWN);
    ASSERT_NE(mWindow, nullptr) << SDL_GetError();
    SetMainThreadRunner({nullptr, &RunHere});
    ui = std::make_unique<UI>(nullptr);
  }
  void TearDown() override
  {
    ui.reset(); // its cursors go while SDL is up
    GetUIManagerSeam() = UIManagerSeam();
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
  EXPECT_EQ(UI::MeasureDisplayScale(mWindow), 1.0f);

  // Each id 1 to 9 has a cursor of its own; other ids show the default one.
  std::vector<SDL_Cursor*> shown;
  for (uint8_t id = 1; id <= 9; ++id) {
    ASSERT_TRUE(ui->UpdateMouseCursor(id));
    shown.push_back(SDL_GetCursor());
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    ASSERT_NE(shown[i], nullptr);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(shown[i], shown[j]) << i << " " << j;
  }
  for (uint8_t id : {0, 11, 17}) {
    ASSERT_TRUE(ui->UpdateMouseCursor(id));
    EXPECT_EQ(SDL_GetCursor(), shown[0]);
  }

  Window* w = ui->CreateWindow("w");
  Inputbox* box = w->AddChild<Inputbox>();
  Label* label = w->AddChild<Label>();
  platform::StopTextInput();
  ui->SetFocus(box, &box->mFrame);
  EXPECT_TRUE(platform::IsTextInputActive());
  ui->SetFocus(label, &label->mFrame);
  EXPECT_FALSE(platform::IsTextInputActive());
  ui->SetFocus(box, &box->mFrame);
  ui->SetFocus(nullptr, nullptr);
  EXPECT_FALSE(platform::IsTextInputActive());
}

TEST_F(XvfbWindowTest, TypedTextReachesAFloatBoxAndTabCommitsItOnce)
{
  if (!ke::test::OnPath("xdotool")) GTEST_SKIP() << "xdotool not installed";
  Input& in = Input::Get();
  in.BeginFrame();
  in.mUIButtonsDown.clear();
  in.mUIKeysDown.clear();
  Window* w = ui->CreateWindow("w");
  Inputbox* box = w->AddChild<Inputbox>();
  box->SetInputType(static_cast<uint8_t>(UIInputType::Float));
  w->AddChild<Inputbox>(); // where Tab goes
  lb::State state;
  lb::OpenLibraries(state, {lb::Lib::Base});
  lb::ProtectedResult r =
    lb::RunText(state, "commits = 0; return function(_, v) commits = commits + 1; committed = v end", "test", {});
  ASSERT_TRUE(r.Valid());
  box->SetEventEx(kWidgetEventOnValueCommit, r.Value(0));

  SDL_RaiseWindow(mWindow);
  SDL_SetWindowInputFocus(mWindow);
  Pump(*ui, std::chrono::milliseconds(200));
  ui->FocusWidget(box);
  ASSERT_EQ(ui->GetFocused(), box);
  ASSERT_TRUE(platform::IsTextInputActive()) << "a focused Inputbox turns the platform's text input on";
  box->mFrame.text->SelectAll();

  ASSERT_EQ(ke::test::RunTool({"xdotool", "type", "--delay", "30", "12.5"}), 0);
  Pump(*ui, std::chrono::milliseconds(600));
  EXPECT_EQ(box->textValue, "12.5");
  EXPECT_EQ(box->floatValue, 12.5);
  ASSERT_EQ(ke::test::RunTool({"xdotool", "key", "Tab"}), 0);
  Pump(*ui, std::chrono::milliseconds(400));
  EXPECT_NE(ui->GetFocused(), box);

  lua_getglobal(state, "commits");
  EXPECT_EQ(lua_tointeger(state, -1), 1);
  lua_getglobal(state, "committed");
  EXPECT_EQ(lua_tonumber(state, -1), 12.5);
  lua_pop(state, 2);
  box->ClearEvents();
  in.mUIKeysDown.clear();
}

} // namespace
} // namespace ke::ui
