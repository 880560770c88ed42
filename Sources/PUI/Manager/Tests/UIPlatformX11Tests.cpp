// The manager's SDL2 services against a real X server: the display scale of a window
// (1.0 under Xvfb), the nine system cursors and the text input following the focus.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Script/LuaArgs.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/Tests/XServerSession.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ke::ui {
namespace {

bool RunHere(void*, void (*invoke)(void*), void* callable)
{
  invoke(callable);
  return true;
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

} // namespace
} // namespace ke::ui
