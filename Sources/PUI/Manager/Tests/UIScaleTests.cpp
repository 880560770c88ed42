// The UI scale: the setters and their clamps, the formula applied by the late update's
// scale step, the pending scale (never stuck), unit/pixel conversion, the persisted user
// scale read back by a new manager, and the display scale on SDL2.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/PlatformEvents.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace ke::ui {
namespace {

namespace fs = std::filesystem;

// Follows three factors, the user's scale, the display's and one for the window size, into a
// single effective scale. A setter stores its factor and leaves a pending result; UpdateScale or
// ApplyScale then makes a scale effective, passes it to the theme and the windows, and sets the
// pending value back to 0, which stands for none. The product also has a fixed 0.7, so a user
// scale of 10 alone gives 7. The settings live in a configuration shared by the process, so the
// fixture removes both keys before and after each test.
constexpr const char* kUserKey = "UI/UserUIScale";
constexpr const char* kDisplayKey = "UI/UseDisplayScale";

class UIScaleTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    GlobalConfig::Get().Remove(kUserKey);
    GlobalConfig::Get().Remove(kDisplayKey);
    ui = std::make_unique<UI>(nullptr);
  }
  void TearDown() override
  {
    ui.reset();
    GlobalConfig::Get().Remove(kUserKey);
    GlobalConfig::Get().Remove(kDisplayKey);
  }
  std::unique_ptr<UI> ui;
};

TEST_F(UIScaleTest, UserScaleSetterClampsWritesAndNotifies)
{
  int notified = 0;
  const auto connection = GlobalConfig::Get().changed.Connect([&] { ++notified; });
  const float inf = std::numeric_limits<float>::infinity();
  // The stored value stays within 0.1 and 10, and infinity is clamped like any large number. The
  // last row asks for the 10 that the row before has just stored, so it takes the branch where
  // nothing changes.
  const struct
  {
    float in;
    float stored;
  } cases[] = {{0.0f, 0.1f}, {25.0f, 10.0f}, {2.0f, 2.0f}, {-3.0f, 0.1f}, {inf, 10.0f}, {10.0f, 10.0f}};
  float previous = 1.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    notified = 0;
    // Nothing applies the scale inside this loop, so the pending value is cleared by hand; one
    // found after the call was then set by that call.
    ui->Scale().mTargetScale = 0.0f;
    ui->Scale().SetUserScale(c.in);
    EXPECT_FLOAT_EQ(ui->Scale().GetUserScale(), c.stored);
    if (c.stored == previous) {
      // The current value again: nothing happens, nothing is written.
      EXPECT_EQ(notified, 0);
      EXPECT_EQ(ui->Scale().GetPendingScale(), 0.0f);
    } else {
      EXPECT_EQ(notified, 1);
      EXPECT_FLOAT_EQ(GlobalConfig::Get().Get<float>(kUserKey, -1.0f), c.stored);
      // 25, for example, is stored as 10 and leaves 7 pending.
      EXPECT_FLOAT_EQ(ui->Scale().GetPendingScale(), c.stored * 0.7f);
    }
    previous = c.stored;
  }
  // The handler refers to a local counter and the configuration outlives the test, so it must not
  // stay connected.
  GlobalConfig::Get().changed.Disconnect(connection);

  // The effective scale waits for the late update.
  EXPECT_EQ(ui->GetUIScale(), 1.0f);

  ke::test::LogCapture log;
  // NaN has no place in a range, so it is refused with a log line and the 10 from the last row
  // stays.
  ui->Scale().SetUserScale(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(ui->Scale().GetUserScale(), 10.0f);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"UI::SetUserScale: not a number"});
}

TEST_F(UIScaleTest, SettingTheCurrentValueWritesNoSetting)
{
  // 1 and true are what a new manager starts with, so both calls repeat the current value.
  ui->Scale().SetUserScale(1.0f);
  ui->Scale().SetUseDisplayScale(true);
  EXPECT_FALSE(GlobalConfig::Get().Exists(kUserKey));
  EXPECT_FALSE(GlobalConfig::Get().Exists(kDisplayKey));
  EXPECT_EQ(ui->Scale().GetPendingScale(), 0.0f);
  ui->Scale().SetUseDisplayScale(false);
  // The fallback is true, so false can come from nowhere but a written key.
  EXPECT_FALSE(GlobalConfig::Get().Get<bool>(kDisplayKey, true));
}

TEST_F(UIScaleTest, EffectiveScaleAfterTheLateUpdate)
{
  // Traced: 0.7 × 1.5 = 1.05, and 0.7 alone once the display scale is off. The window factor is
  // 0.875 at 1920x1080 and 1.75 at twice that size, so the fourth row is 0.7 × 2 × 1.75 = 2.45. A
  // display scale that is zero, negative or NaN is taken as 1.
  const struct
  {
    const char* name;
    float display;
    bool useDisplay;
    bool adaptive;
    Vec2f window;
    float expected;
  } cases[] = {
    {"display 1.5", 1.5f, true, false, {1280, 720}, 1.05f},
    {"display 1.5, off", 1.5f, false, false, {1280, 720}, 0.7f},
    {"adaptive 1920x1080", 1.0f, false, true, {1920, 1080}, 0.6125f},
    {"adaptive 3840x2160 at display 2", 2.0f, true, true, {3840, 2160}, 2.45f},
    {"display 0 counts as 1", 0.0f, true, false, {1280, 720}, 0.7f},
    {"display below 0 counts as 1", -2.0f, true, false, {1280, 720}, 0.7f},
    {"display NaN counts as 1", std::numeric_limits<float>::quiet_NaN(), true, false, {1280, 720}, 0.7f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old manager is destroyed before the next is built; assigning the new one straight away
    // would have both alive for a moment.
    ui.reset();
    ui = std::make_unique<UI>(nullptr);
    ui->Scale().SetUseDisplayScale(c.useDisplay);
    ui->Scale().SetAdaptiveScale(c.adaptive);
    ui->Scale().SetDisplayScale(c.display);
    ui->UpdateScale(c.window);
    EXPECT_NEAR(ui->GetUIScale(), c.expected, 1e-4f);
    EXPECT_EQ(ui->Scale().GetPendingScale(), 0.0f);
    EXPECT_NEAR(ui->ThemeValues().mScaledConfig.Scale, c.expected, 1e-4f);
  }
}

TEST_F(UIScaleTest, ApplyScaleRescalesTheThemeAndMarksEveryWindow)
{
  Window* a = ui->CreateWindow("a");
  Window* b = ui->CreateWindow("b");
  // New windows may already be marked, so the marks are cleared to make sure that ApplyScale sets
  // them.
  a->layoutDirty = b->layoutDirty = false;
  ui->ApplyScale(2.0f);
  EXPECT_EQ(ui->GetUIScale(), 2.0f);
  EXPECT_EQ(ui->ThemeValues().mScaledConfig.Scale, 2.0f);
  EXPECT_EQ(ui->ThemeValues().mScaledConfig.PaddingWindow, Vec2f(16.0f, 16.0f));
  EXPECT_TRUE(a->layoutDirty && b->layoutDirty);

  // The same scale again changes nothing but still drops the pending value.
  a->layoutDirty = false;
  ui->Scale().mTargetScale = 2.0f;
  ui->ApplyScale(2.0f);
  EXPECT_FALSE(a->layoutDirty);
  EXPECT_EQ(ui->Scale().GetPendingScale(), 0.0f);

  ke::test::LogCapture log;
  // None of these is above zero. Each is refused with a line of its own, and the scale of 2 stays
  // in force.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) ui->ApplyScale(bad);
  EXPECT_EQ(ui->GetUIScale(), 2.0f);
  EXPECT_EQ(log.Texts().size(), 3u);
  EXPECT_EQ(log.Texts()[0], "UI::ApplyScale: 0 is no positive scale");
}

TEST_F(UIScaleTest, ResizeFollowsOnlyWhenAdaptive)
{
  Window* w = ui->CreateWindow("w");
  ui->Scale().SetUseDisplayScale(false);
  ui->UpdateScale({1920, 1080});
  EXPECT_NEAR(ui->GetUIScale(), 0.7f, 1e-6f);
  w->layoutDirty = false;
  // Without the adaptive setting the window size is no factor, so twice the size still gives 0.7.
  ui->UpdateScale({3840, 2160});
  EXPECT_NEAR(ui->GetUIScale(), 0.7f, 1e-6f);
  EXPECT_FALSE(w->layoutDirty); // the recomputed value equals the old one

  ui->Scale().SetAdaptiveScale(true);
  ui->UpdateScale({3840, 2160});
  // 0.7 × 1.75; half the size on both sides then halves it to 0.6125.
  EXPECT_NEAR(ui->GetUIScale(), 1.225f, 1e-4f);
  ui->UpdateScale({1920, 1080});
  EXPECT_NEAR(ui->GetUIScale(), 0.6125f, 1e-4f);
  EXPECT_TRUE(w->layoutDirty);

  // A zero or NaN window side counts as one pixel.
  ui->UpdateScale({0.0f, std::numeric_limits<float>::quiet_NaN()});
  // A size of zero would give a scale of zero, which ApplyScale refuses; one pixel keeps the
  // result above it.
  EXPECT_EQ(ui->mScreenSize, Vec2f(1.0f, 1.0f));
  EXPECT_GT(ui->GetUIScale(), 0.0f);
}

TEST_F(UIScaleTest, APendingScaleEqualToTheEffectiveOneDoesNotStopTheResizeFollowing)
{
  ui->Scale().SetUseDisplayScale(false);
  ui->Scale().SetAdaptiveScale(true);
  ui->UpdateScale({1920, 1080});
  const float effective = ui->GetUIScale();
  ASSERT_NEAR(effective, 0.6125f, 1e-4f);

  // With the display scale off, a new display scale recomputes to the same value.
  ui->Scale().SetDisplayScale(2.0f);
  // The setter recomputes even though the display scale is not in use, so a value equal to the
  // effective one is left pending.
  ASSERT_EQ(ui->Scale().GetPendingScale(), effective);
  ui->UpdateScale({1920, 1080});
  // Having nothing to change is no reason to keep the pending value: it must be cleared here too,
  // so that the larger window below is followed.
  EXPECT_EQ(ui->Scale().GetPendingScale(), 0.0f);

  ui->UpdateScale({3840, 2160});
  EXPECT_NEAR(ui->GetUIScale(), 1.225f, 1e-4f);
}

TEST_F(UIScaleTest, UnitsAndPixels)
{
  ui->ApplyScale(1.25f);
  // Rounding makes the conversions lossy: 0.4 units give 0.5, so 1 pixel, and that pixel goes back
  // as 0.8, rounded to 1 unit.
  const struct
  {
    float in;
    float toPx;
    float fromPx;
  } cases[] = {
    {10.0f, 13.0f, 8.0f},   // 12.5 rounds away from zero
    {13.0f, 16.0f, 10.0f},  // 16.25 and 10.4
    {-10.0f, -13.0f, -8.0f},
    {0.0f, 0.0f, 0.0f},
    {0.4f, 1.0f, 0.0f},     // 0.5 rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UI::ToPx(*ui, c.in), c.toPx);
    EXPECT_EQ(UI::FromPx(*ui, c.in), c.fromPx);
    // The forms without a manager argument give the same results, so they work with the scale of
    // the live manager.
    EXPECT_EQ(UI::ScalePx(c.in), c.toPx);
    EXPECT_EQ(UI::UnscalePx(c.in), c.fromPx);
  }
  // The vector forms round each component on its own.
  EXPECT_EQ(UI::ScalePxVec2(Vec2f(10.0f, -13.0f)), Vec2f(13.0f, -16.0f));
  // 13 / 1.25 = 10.4 gives 10 and 0.4 / 1.25 = 0.32 gives 0.
  EXPECT_EQ(UI::UnscalePxVec2(Vec2f(13.0f, 0.4f)), Vec2f(10.0f, 0.0f));
}

TEST_F(UIScaleTest, TheSavedUserScaleIsReadBackByTheNextManager)
{
  std::string dir = (fs::temp_directory_path() / "ke-ui-scale-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable, and it
  // holds the real path afterwards.
  ASSERT_TRUE(::mkdtemp(dir.data()));
  const std::string file = dir + "/user.cfg";

  ui->Scale().SetUserScale(25.0f);
  ASSERT_TRUE(GlobalConfig::Get().SaveToFile(FilePath(file)));
  ui.reset();

  // Read into a map of its own, so the value is known to come from the file and not from the
  // shared configuration.
  ConfigMapBasic saved;
  ASSERT_TRUE(saved.LoadFromFile(FilePath(file)));
  EXPECT_EQ(saved.Get<float>(kUserKey, 1.0f), 10.0f);

  // With the key gone, finding it again at the end proves that LoadUserScale wrote it.
  GlobalConfig::Get().Remove(kUserKey);
  ui = std::make_unique<UI>(nullptr);
  // The display setting was never changed and so never saved, which makes this the fallback of
  // true. The display scale is 1, so the result is 10 × 0.7 = 7.
  ui->Scale().SetUseDisplayScale(saved.Get<bool>(kDisplayKey, true));
  ui->Scale().LoadUserScale(saved.Get<float>(kUserKey, 1.0f));
  ui->UpdateScale({1280, 720});
  EXPECT_NEAR(ui->GetUIScale(), 7.0f, 1e-5f);
  // The load writes the value back.
  EXPECT_EQ(GlobalConfig::Get().Get<float>(kUserKey, 1.0f), 10.0f);
  fs::remove_all(dir);
}

TEST_F(UIScaleTest, LoadedUserScaleIsUnclampedButMustBePositive)
{
  // The setter would have made this 10; loading keeps 25 as it is.
  ui->Scale().LoadUserScale(25.0f);
  EXPECT_EQ(ui->Scale().GetUserScale(), 25.0f);
  ke::test::LogCapture log;
  // Refused values leave the 25 in place and log one line each, the second of them naming -2.
  for (float bad : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) ui->Scale().LoadUserScale(bad);
  EXPECT_EQ(ui->Scale().GetUserScale(), 25.0f);
  ASSERT_EQ(log.Texts().size(), 3u);
  EXPECT_EQ(log.Texts()[1], "UI::LoadUserScale: -2 is no positive scale");
}

TEST_F(UIScaleTest, DisplayScaleFromDrawableAndWindowSizes)
{
  // The scale is the drawable width over the window width, and a zero on either side gives 1, so
  // there is no division by zero.
  const struct
  {
    int drawable, window;
    float expected;
  } cases[] = {{2560, 1280, 2.0f}, {1920, 1280, 1.5f}, {1280, 1280, 1.0f}, {0, 1280, 1.0f}, {1280, 0, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(UIPlatform::DisplayScaleFromSizes(c.drawable, c.window), c.expected);
  EXPECT_EQ(UIPlatform::MeasureDisplayScale(nullptr), 1.0f);

  // Chosen before SDL starts, as later it would have no effect. This driver needs no display, so
  // the test runs on a machine without one.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SDL_Window* window = SDL_CreateWindow("scale", 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  EXPECT_EQ(UIPlatform::MeasureDisplayScale(window), 1.0f);
  SDL_DestroyWindow(window);
  platform::Shutdown();
}

} // namespace
} // namespace ke::ui
