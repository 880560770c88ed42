// The application window on SDL's dummy video driver: saved placement, display modes,
// the clamp, the full-screen keys.
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/ProgramSettings.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/EventTestUtil.h"

#include <filesystem>
#include <unistd.h>

namespace ke::test {
namespace {

// Drives SystemWindow through direct HandleEvent calls and mode changes, then compares its members
// with what it wrote to GlobalConfig. Calling the handler directly fixes the order of events,
// which the placement tests depend on. GlobalConfig is shared between tests, so SetUp removes the
// keys in this list; a saved key missing from it would leak from one test into the next. The
// clamp, the key check and the mode grouping are static functions, tested with tables of cases.
const char* const kKeys[] = {"SizeX", "SizeY", "PosX", "PosY", "Maximized", "FullScreen", "DisplayMode",
                             "FullscreenSizeX", "FullscreenSizeY", "FullscreenRefreshRate"};

std::string Key(const char* k) { return std::string("Windows/Main Window/") + k; }

class SystemWindowTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    EnsureBuiltinTypes();
    EnsureSdl();
    // This must happen before a test creates its window, because the constructor reads the saved
    // placement and mode.
    for (const char* k : kKeys) GlobalConfig::Get().Remove(Key(k));
  }
  void TearDown() override { Drain(); }
  // The odd default makes a missing key stand out from a saved value.
  static int Int(const char* k, int d = -12345) { return GlobalConfig::Get().Get<int>(Key(k), d); }
  static bool Has(const char* k) { return GlobalConfig::Get().Exists(Key(k)); }
  // Addresses the event to w, since HandleEvent tells windows apart by ID. The two numbers are a
  // position for a move and a size for a resize.
  static Event WindowEvent(const SystemWindow& w, uint32_t type, int a = 0, int b = 0)
  {
    Event e = MakeEvent(type);
    e.window.windowID = w.mWindowID;
    e.window.data1 = a;
    e.window.data2 = b;
    return e;
  }
};

// Until the maximised event arrives, the maximised geometry looks like an ordinary move and
// resize. The saved placement must still end as 1000x700 at 100,100, not 1024x740 at 0,0.
TEST_F(SystemWindowTest, MaximiseKeepsTheWindowedPlacement)
{
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  w.HandleEvent(WindowEvent(w, ev::kWindowMoved, 100, 100));
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 1000, 700));
  // The maximised geometry arrives before the maximised event.
  w.HandleEvent(WindowEvent(w, ev::kWindowMoved, 0, 0));
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 1024, 740));
  w.HandleEvent(WindowEvent(w, ev::kWindowMaximized));
  EXPECT_EQ(Int("SizeX"), 1000);
  EXPECT_EQ(Int("SizeY"), 700);
  EXPECT_EQ(Int("PosX"), 100);
  EXPECT_EQ(Int("PosY"), 100);
  EXPECT_TRUE(GlobalConfig::Get().Get<bool>(Key("Maximized"), false));
  // While maximised nothing more is written; a restore clears the flag.
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 1024, 760));
  EXPECT_EQ(Int("SizeX"), 1000);
  w.HandleEvent(WindowEvent(w, ev::kWindowRestored));
  // The default is the opposite of the expected value, so a key that was never written fails the
  // check too.
  EXPECT_FALSE(GlobalConfig::Get().Get<bool>(Key("Maximized"), true));
}

TEST_F(SystemWindowTest, MaximiseBeforeItsGeometryKeepsTheWindowedPlacement)
{
  // X11's order: the maximised event first, then the maximised geometry.
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  w.HandleEvent(WindowEvent(w, ev::kWindowMoved, 100, 100));
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 600, 420));
  w.HandleEvent(WindowEvent(w, ev::kWindowMaximized));
  // This geometry belongs to the maximised state, so it must not replace 600x420 at 100,100.
  w.HandleEvent(WindowEvent(w, ev::kWindowMoved, 0, 19));
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 1024, 740));
  EXPECT_EQ(Int("SizeX"), 600);
  EXPECT_EQ(Int("SizeY"), 420);
  EXPECT_EQ(Int("PosX"), 100);
  EXPECT_EQ(Int("PosY"), 100);
  EXPECT_TRUE(GlobalConfig::Get().Get<bool>(Key("Maximized"), false));
}

TEST_F(SystemWindowTest, MaximiseBeforeAnyPlacementSavesNoSize)
{
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  Drain();
  // No move or resize has been handled yet, so there is no windowed placement to save and the keys
  // stay absent.
  w.HandleEvent(WindowEvent(w, ev::kWindowMaximized));
  EXPECT_FALSE(Has("SizeX"));
  EXPECT_FALSE(Has("PosX"));
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, -1, -1));
  EXPECT_FALSE(Has("SizeX"));
}

TEST_F(SystemWindowTest, SavedPlacementIsRestored)
{
  GlobalConfig::Get().Set(Key("SizeX"), 640);
  GlobalConfig::Get().Set(Key("SizeY"), 480);
  GlobalConfig::Get().Set(Key("PosX"), 20);
  GlobalConfig::Get().Set(Key("PosY"), 30);
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  EXPECT_EQ(w.mSize.x, 640);
  EXPECT_EQ(w.mSize.y, 480);
  EXPECT_EQ(w.mPos.x, 20);
  EXPECT_EQ(w.mDisplayMode, DisplayMode::Windowed);
}

TEST_F(SystemWindowTest, UnknownDisplayModeStartsBorderless)
{
  // 5 matches no display mode. The fallback also sets mFullScreen and mLastFullscreenMode, so the
  // three members agree.
  GlobalConfig::Get().Set(Key("DisplayMode"), 5);
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  EXPECT_EQ(w.mDisplayMode, DisplayMode::Borderless);
  EXPECT_TRUE(w.mFullScreen);
  EXPECT_EQ(w.mLastFullscreenMode, DisplayMode::Borderless);
}

TEST_F(SystemWindowTest, FixedSizeWindow)
{
  // The saved value 1 means borderless, but a fixed size overrides it and the window starts
  // windowed.
  GlobalConfig::Get().Set(Key("DisplayMode"), 1);
  SystemWindow w("Test", true, false, {1280, 720});
  ASSERT_TRUE(w.HasWindow());
  EXPECT_EQ(w.mSize.x, 1280);
  EXPECT_EQ(w.mDisplayMode, DisplayMode::Windowed);
  EXPECT_FALSE(w.SetVideoMode(DisplayMode::Borderless, {0, 0}, 0));
  EXPECT_FALSE(w.ToggleFullScreen());
  // The size was imposed by the caller, so a resize is not saved as the user's choice; the
  // position still is.
  w.HandleEvent(WindowEvent(w, ev::kWindowResized, 900, 500));
  EXPECT_FALSE(Has("SizeX"));
  w.HandleEvent(WindowEvent(w, ev::kWindowMoved, 7, 8));
  EXPECT_EQ(Int("PosX"), 7);
}

TEST_F(SystemWindowTest, ToggleFullScreenReturnsToTheLastFlavour)
{
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  // No full-screen mode has been saved, so the first toggle picks borderless and the second goes
  // back to windowed. Each one writes the new mode at once.
  ASSERT_TRUE(w.ToggleFullScreen());
  EXPECT_EQ(w.mDisplayMode, DisplayMode::Borderless);
  EXPECT_EQ(Int("DisplayMode"), 1);
  EXPECT_TRUE(GlobalConfig::Get().Get<bool>(Key("FullScreen"), false));
  ASSERT_TRUE(w.ToggleFullScreen());
  EXPECT_EQ(w.mDisplayMode, DisplayMode::Windowed);
  EXPECT_EQ(Int("DisplayMode"), 0);
}

// After a joined world's script changed the mode, the user's own full-screen key still
// saves the mode it leaves the window in; the world's own change stays unsaved.
TEST_F(SystemWindowTest, TheUsersOwnToggleIsSavedAfterAWorldsChange)
{
  // The process ID in the name keeps test runs in parallel from sharing the file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("ke_window_hold_" + std::to_string(::getpid()) + ".keConfig");
  ConfigMapBasic& store = GlobalConfig::Get();
  // Writes the settings to disk and reads them into a fresh map, so it returns what a restart
  // would find, while Int reads the live value. The two differ while a world's change is held
  // back. A result of -1 means the key is not in the file.
  auto saved = [&](const char* k) {
    EXPECT_TRUE(ProgramSettings::SaveUserSettings(store, FilePath(file.string())));
    ConfigMapBasic back;
    EXPECT_TRUE(back.LoadFromFile(FilePath(file.string())));
    return back.Get<int>(Key(k), -1);
  };
  store.Set(Key("DisplayMode"), 0);
  SystemWindow w("Test", true, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  ProgramSettings::SetScriptsAreAWorlds(true);
  {
    // The lifetime of this object marks the calls made meanwhile as a script's. The braces end it
    // before the user's own toggles.
    const ProgramSettings::ScriptCall call;
    ASSERT_TRUE(w.SetVideoMode(DisplayMode::Borderless, {0, 0}, 0));
  }
  EXPECT_EQ(Int("DisplayMode"), 1);
  EXPECT_EQ(saved("DisplayMode"), 0);
  // The user's keys: back to windowed, then full screen again.
  ASSERT_TRUE(w.ToggleFullScreen());
  // The mode ends as borderless, the same one the world had set, but now by the user's hand, so
  // the file changes from 0 to 1.
  ASSERT_TRUE(w.ToggleFullScreen());
  EXPECT_EQ(saved("DisplayMode"), 1);
  {
    const ProgramSettings::ScriptCall call;
    ASSERT_TRUE(w.SetVideoMode(DisplayMode::Windowed, {0, 0}, 0));
  }
  EXPECT_EQ(Int("DisplayMode"), 0);
  // The world's switch to windowed changes the live value to 0, while the file keeps the user's 1.
  EXPECT_EQ(saved("DisplayMode"), 1);
  // The flag is static and would otherwise still apply to later tests.
  ProgramSettings::SetScriptsAreAWorlds(false);
  std::filesystem::remove(file);
}

TEST_F(SystemWindowTest, CloseAndForeignWindows)
{
  SystemWindow w("Test", false, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  // True tells the caller that this window was asked to close. The same request with another
  // window's ID gives false.
  EXPECT_TRUE(w.HandleEvent(WindowEvent(w, ev::kWindowCloseRequested)));
  Event other = WindowEvent(w, ev::kWindowCloseRequested);
  other.window.windowID = w.mWindowID + 100;
  EXPECT_FALSE(w.HandleEvent(other));
  other.type = ev::kWindowMoved;
  w.HandleEvent(other);
  EXPECT_FALSE(Has("PosX"));
}

TEST_F(SystemWindowTest, ClampToUsableArea)
{
  struct Case
  {
    WindowRect window, usable, expected;
  };
  // A window keeps its top at least 40 below the area's top and pays for the shift in height: y 10
  // becomes 40 and height 800 becomes 770. On the upper display the limit is -1080 + 40 = -1040, a
  // shift of 35, so 765 remains. A window that sticks out to the right or below is moved, not
  // shrunk: 1920 - 1000 = 920 and 1040 - 800 = 240. Once a side is as long as the area's, that
  // side starts at the area's edge, without the 40.
  const Case cases[] = {
    {{100, 10, 1000, 800}, {0, 0, 1920, 1040}, {100, 40, 1000, 770}},
    // A display above the primary: its own top, not the desktop's y = 0.
    {{100, -1075, 1000, 800}, {0, -1080, 1920, 1040}, {100, -1040, 1000, 765}},
    // Far above: the height would go below zero; the minimum height stands in.
    {{100, -5000, 1000, 800}, {0, 0, 1920, 1040}, {100, 40, 1000, 200}},
    {{1500, 500, 1000, 800}, {0, 0, 1920, 1040}, {920, 240, 1000, 800}},
    // As large as the area: the whole area, its top edge included.
    {{-50, 100, 3000, 2000}, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
    {{100, 100, 1000, 1040}, {0, 0, 1920, 1040}, {100, 0, 1000, 1040}},
    // A small window stays as small as it is.
    {{10, 100, 100, 50}, {0, 0, 1920, 1040}, {10, 100, 100, 50}},
  };
  for (const Case& c : cases) {
    const WindowRect r = SystemWindow::ClampRect(c.window, c.usable);
    EXPECT_EQ(r, c.expected) << c.window.x << "," << c.window.y << " -> " << r.x << "," << r.y << " " << r.w << "x"
                             << r.h;
  }
}

TEST_F(SystemWindowTest, FullScreenKeysIgnoreRepeats)
{
  struct Case
  {
    uint32_t key;
    uint16_t mod;
    bool repeat;
    bool toggles;
  };
  // Return counts only together with Alt; Ctrl is not enough. Repeats are refused, or a held key
  // would flip the window back and forth.
  const Case cases[] = {
    {ev::kKeyF11, 0, false, true},           {ev::kKeyF11, 0, true, false},
    {ev::kKeyReturn, ev::kModLAlt, false, true}, {ev::kKeyReturn, ev::kModRAlt, true, false},
    {ev::kKeyReturn, 0, false, false},       {ev::kKeyReturn, ev::kModLCtrl, false, false},
  };
  for (const Case& c : cases) {
    Event e = MakeEvent(ev::kKeyDown);
    e.key.key = c.key;
    e.key.mod = c.mod;
    e.key.repeat = c.repeat;
    EXPECT_EQ(SystemWindow::IsFullScreenToggleKey(e), c.toggles) << c.key << " " << c.mod << " " << c.repeat;
  }
  // The release is refused too, so one press and release toggles once.
  Event up = MakeEvent(ev::kKeyUp);
  up.key.key = ev::kKeyF11;
  EXPECT_FALSE(SystemWindow::IsFullScreenToggleKey(up));
}

TEST_F(SystemWindowTest, VideoModeGroupsAndScale)
{
  // Five entries become two groups: the second 1920x1080 at 60 is a duplicate and the one with
  // width 0 is dropped. Rates are sorted from the highest down, and the group's own rate is the
  // highest, 144.
  const auto g = SystemWindow::GroupVideoModes(
    {{1920, 1080, 60, {}}, {1280, 720, 60, {}}, {1920, 1080, 144, {}}, {1920, 1080, 60, {}}, {0, 720, 60, {}}});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].width, 1920);
  EXPECT_EQ(g[0].refreshRate, 144.0f);
  EXPECT_EQ(g[0].refreshRates, (std::vector<float>{144, 60}));
  EXPECT_EQ(g[1].width, 1280);

  // The size grows by new scale over old: 1000 * 1.5 / 1.0 = 1500 and 600 * 1.5 = 900. Equal
  // scales leave nothing to change, and an old scale of 0 can't be divided by, so both give an
  // empty result.
  const auto s = SystemWindow::ScaledSize({1000, 600}, 1.0f, 1.5f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 1500);
  EXPECT_EQ(s->y, 900);
  EXPECT_FALSE(SystemWindow::ScaledSize({1000, 600}, 1.5f, 1.5f));
  EXPECT_FALSE(SystemWindow::ScaledSize({1000, 600}, 0.0f, 1.5f));

  SystemWindow w("Test", false, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  EXPECT_FALSE(w.GetVideoModes().empty());
  const VideoMode m = w.GetCurrentVideoMode();
  EXPECT_GT(m.width, 0);
}

} // namespace
} // namespace ke::test
