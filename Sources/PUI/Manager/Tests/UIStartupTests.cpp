// The manager's start-up with and without the glyph atlas, the atlas id text, the scale,
// Reset and ResetLua (no end events, relative mouse mode ended) and the memory report.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Script/LuaBind.h"
#include "Core/Tests/LogCapture.h"
#include "PUI/Atlas.h"
#include "PUI/Window/DrawList.h"
#include "Core/MemoryStats.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

// Both counters are globals because the Probe overrides write them from inside the manager's calls
// while the tests read them from outside. SetUp zeroes them before each test, so a count never
// carries over from one test to the next.
int gHoverEnds = 0;
int gFocusEnds = 0;

// A widget that counts the end events the manager must not send while it empties.
class Probe : public Label
{
public:
  using Label::Label;
  // Neither override calls its base version, so an end event leaves no trace here except the
  // count.
  void OnHoverEnd() override { ++gHoverEnds; }
  void OnFocusEnd() override { ++gFocusEnds; }
};

class UIStartupTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The manager must exist before a test creates windows. Holding it in a unique_ptr lets
    // TearDown choose the moment it is destroyed.
    ui = std::make_unique<UI>(nullptr);
    ui->mScreenSize = Vec2f(800, 600);
    // The process id in the name keeps two test processes running at once out of each other's
    // directory. The removal before creation clears what an earlier process with the same id may
    // have left.
    mDir = fs::temp_directory_path() / ("ke_ui_startup_" + std::to_string(::getpid()));
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    gHoverEnds = gFocusEnds = 0;
  }
  void TearDown() override
  {
    // The manager goes first, while the asset sources and the directory it loaded from still
    // exist. The base path and the asset sources are reached through statics and outlive the
    // manager, so without the next two lines the following test would start with this one's path
    // and atlas.
    ui.reset();
    UI::BasePath().clear();
    Assets::Get().RemoveAllSources();
    fs::remove_all(mDir);
  }
  // A source holding the test atlas, or another file, under the manager's atlas id.
  void AddAtlasSource(const char* file = "TestAtlas.keatlas", uint16_t type = Atlas::kType)
  {
    // Both atlas files are copied even when another file is asked for, but only the requested file
    // gets a sidecar and with it the atlas id.
    for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name, mDir / name);
    if (std::string(file) != "TestAtlas.keatlas") std::ofstream(mDir / file) << "return {}";
    AssetSidecar sidecar;
    sidecar.mFile = file;
    // The id is parsed from the manager's own constant, so the source follows if that constant
    // changes.
    sidecar.mId = UI::ParseAtlasId(UI::kAtlasId);
    sidecar.mType = type;
    // The sidecar's name is the whole file name plus the extension, for example
    // TestAtlas.keatlas.qva. A fatal assertion in a helper leaves only the helper and the calling
    // test runs on, which is why the callers check for the atlas or the asset themselves.
    ASSERT_TRUE(sidecar.WriteFile((mDir / (std::string(file) + ".qva")).string(), false, false));
    ASSERT_NE(Assets::Get().AddSource(mDir.generic_string() + "/", "UI Data", false, false, true, true), nullptr);
  }
  // Reduces the log to what the start-up functions wrote, in order, so that one vector comparison
  // checks level, text and sequence together. Lines logged by other functions are dropped and
  // cannot disturb the comparison.
  static std::vector<std::string> StartupLines(const ke::test::LogCapture& log)
  {
    std::vector<std::string> out;
    for (const ke::test::LogLine& l : log.Lines())
      if (l.func == "Init" || l.func == "LoadFonts")
        out.push_back((l.level == spdlog::level::err ? "E " : l.level == spdlog::level::info ? "I " : "? ") + l.text);
    return out;
  }

  std::unique_ptr<UI> ui;
  fs::path mDir;
};

// No asset source is added, so the lookup by atlas id finds nothing. The expected log has the
// error between the font step and the UI step, which shows that Init carries on after LoadFonts
// has failed.
TEST_F(UIStartupTest, WithoutTheAtlasStartUpCompletesAndHidesTheEditor)
{
  Window* editor = ui->CreateWindow("UI Editor");
  Window* other = ui->CreateWindow("Other");
  // The scale values are set away from their defaults, and the layout flags are cleared below, so
  // that the values checked after Init can only come from Init.
  ui->mScale = 1.5f;
  ui->Scale().mTargetScale = 2.0f;
  editor->layoutDirty = other->layoutDirty = false;
  ke::test::LogCapture log;
  ui->Init(L"/base/dir");

  EXPECT_EQ(StartupLines(log), (std::vector<std::string>{"I UI Init", "I UI Init - Load Font",
                                                         "E Failed to get atlas resource for UI.",
                                                         "I UI Init - Load UI"}));
  EXPECT_FALSE(editor->IsVisible());
  EXPECT_TRUE(other->IsVisible());
  // A scale left from before starts again at 1 and every window lays out anew.
  EXPECT_EQ(ui->mScale, 1.0f);
  // Zero is also the value a new manager starts with, so the 2.0 set above is gone.
  EXPECT_EQ(ui->Scale().mTargetScale, 0.0f);
  EXPECT_TRUE(editor->layoutDirty && other->layoutDirty);
  // The folder is the base path with "/UI" appended; the base path itself is stored unchanged.
  EXPECT_EQ(ui->ScriptFiles().mUIFolder, L"/base/dir/UI");
  EXPECT_EQ(UI::BasePath(), L"/base/dir");
  // Init fills the value map with one entry for each theme value, yet leaves the record unmarked:
  // filling it does not count as a change.
  EXPECT_EQ(ui->ThemeValues().mConfig.GetConfig().values.size(), static_cast<size_t>(Theme::kValueCount));
  EXPECT_FALSE(ui->ThemeValues().mConfig.GetConfig().changed);

  // The fonts exist, unbound; nothing is looked up in the missing atlas.
  EXPECT_EQ(ui->mAtlas, nullptr);
  EXPECT_EQ(ui->mSolidGlyph, nullptr);
  // The lookup has to cope with a null atlas, because callers can ask for a glyph after a failed
  // start-up.
  EXPECT_EQ(ui->FindAtlasGlyph("solid"), nullptr);
  // Each row gives a font's name, its style and the path built from the base directory. Only the
  // bold font has style 1.
  const struct
  {
    const UIFont* font;
    const char* name;
    uint8_t style;
    const wchar_t* path;
  } fonts[] = {
    {ui->mFontRegular.get(), "Inter", 0, L"/base/dir/DevOnly/NewUI/Fonts/Inter_24pt-Regular.ttf"},
    {ui->mFontBold.get(), "InterB", 1, L"/base/dir/DevOnly/NewUI/Fonts/Inter_24pt-Bold.ttf"},
    {ui->mFontGame.get(), "Game", 0, L"/base/dir/DevOnly/NewUI/Fonts/Sui Generis Rg.otf"},
  };
  for (const auto& f : fonts) {
    SCOPED_TRACE(f.name);
    // This check is fatal because the lines after it dereference the font.
    ASSERT_NE(f.font, nullptr);
    EXPECT_EQ(f.font->name, f.name);
    EXPECT_EQ(f.font->style, f.style);
    EXPECT_EQ(f.font->size, 40u);
    EXPECT_EQ(f.font->path, f.path);
    EXPECT_TRUE(f.font->glyphs.empty());
  }
}

// The parser reads 32 hex digits in either case, skips dashes and ignores what follows the last
// digit. Text that breaks off early gives the empty id, never a partly filled one.
TEST_F(UIStartupTest, AtlasIdText)
{
  // The first 16 digits form the first half of the id and the last 16 the second.
  const Guid id(0x03674e442574f2f9ull, 0x1f8c4ecc170b8523ull);
  const struct
  {
    // The failing rows each break one rule: 31 digits only, a brace after 30 digits, a brace in
    // front, and a "g" as the 32nd character. The brace after 30 digits matters because that text
    // is 32 characters long, so its length alone would pass.
    const char* text;
    Guid expected;
  } cases[] = {
    {UI::kAtlasId, id},
    {"03674e44-2574-f2f9-1f8c-4ecc170b8523", id},
    {"03674E442574F2F91F8C4ECC170B8523", id},
    {"03674e442574f2f91f8c4ecc170b8523}trailing text", id},
    {"03674e442574f2f91f8c4ecc170b852", Guid()},
    {"03674e442574f2f91f8c4ecc170b85}3", Guid()},
    {"{03674e442574f2f91f8c4ecc170b8523}", Guid()},
    {"03674e442574f2f91f8c4ecc170b852g", Guid()},
    {"", Guid()},
  };
  for (const auto& c : cases) EXPECT_EQ(UI::ParseAtlasId(c.text), c.expected) << c.text;
}

TEST_F(UIStartupTest, TheTestAtlasGivesTheNamedGlyphsAndResetForgetsIt)
{
  // The source has to be in place before Init, since the atlas is looked up while Init loads the
  // fonts.
  AddAtlasSource();
  Window* w = ui->CreateWindow("Main");
  ke::test::LogCapture log;
  // This directory holds the atlas but no font files, and the log below still shows no error: a
  // missing font file does not fail the start-up.
  ui->Init(mDir.wstring());
  EXPECT_EQ(StartupLines(log),
            (std::vector<std::string>{"I UI Init", "I UI Init - Load Font", "I UI Init - Load UI"}));
  ASSERT_NE(ui->mAtlas, nullptr);
  // Equality alone would also hold if both lookups gave null, so the next line rules that out. The
  // highlight glyph is checked in the same two steps.
  EXPECT_EQ(ui->mSolidGlyph, ui->mAtlas->FindGlyph("solid"));
  EXPECT_NE(ui->mSolidGlyph, nullptr);
  EXPECT_EQ(ui->mFrameHighlightGlyph, ui->mAtlas->FindGlyph("framehl"));
  EXPECT_NE(ui->mFrameHighlightGlyph, nullptr);
  // The widget base reaches the glyphs through the manager.
  EXPECT_EQ(GetUIHost().FindGlyph("solid"), ui->mSolidGlyph);
  EXPECT_TRUE(w->IsVisible());

  // The two cached glyphs were looked up in the atlas, so Reset has to clear them together with
  // it.
  ui->Reset();
  EXPECT_TRUE(ui->WindowList().mWindows.empty() && ui->WindowList().mWindowStack.empty());
  EXPECT_EQ(ui->mAtlas, nullptr);
  EXPECT_EQ(ui->mSolidGlyph, nullptr);
  EXPECT_EQ(ui->mFrameHighlightGlyph, nullptr);
  EXPECT_TRUE(!ui->mFontRegular && !ui->mFontBold && !ui->mFontGame);

  // A new start loads them again.
  EXPECT_TRUE(ui->LoadFonts());
  EXPECT_NE(ui->mAtlas, nullptr);
  EXPECT_NE(ui->mSolidGlyph, nullptr);
  EXPECT_TRUE(ui->mFontRegular && ui->mFontBold && ui->mFontGame);
}

// The id matches but the type does not. LoadFonts must look at the type before it uses the asset
// as an atlas, and otherwise fails with the same error as for a missing one.
TEST_F(UIStartupTest, AnotherAssetUnderTheAtlasIdIsNoAtlas)
{
  AddAtlasSource("Impostor.lua", KETYPE_LuaFile);
  // Finding the asset here first proves that the id resolves, so the failure below comes from the
  // type and not from a source that was never added.
  const AssetPtr impostor = Assets::Get().FindAssetById(UI::ParseAtlasId(UI::kAtlasId));
  ASSERT_NE(impostor, nullptr);
  EXPECT_EQ(impostor->mType, KETYPE_LuaFile);
  ke::test::LogCapture log;
  EXPECT_FALSE(ui->LoadFonts());
  EXPECT_EQ(ui->mAtlas, nullptr);
  EXPECT_EQ(StartupLines(log), (std::vector<std::string>{"E Failed to get atlas resource for UI."}));
}

// The result is the base times 0.7, times the display scale if that is in use, times a screen
// factor if scaling by screen size is on. With everything on, 2.0 * 1.5 * 0.7 * 1.75 gives 3.675.
TEST_F(UIStartupTest, ComputeScale)
{
  const struct
  {
    float base;
    bool useDisplay;
    float display;
    // The screen factor is 0.875 at 1920x1080 and doubles to 1.75 when both sides double. A screen
    // of size zero gives a scale of zero, not a fallback of 1.
    bool byScreen;
    Vec2f screen;
    float expected;
  } cases[] = {
    {1.0f, false, 2.0f, false, {1920, 1080}, 0.7f},
    {1.0f, true, 1.0f, false, {1920, 1080}, 0.7f},
    {1.0f, true, 2.0f, false, {1920, 1080}, 1.4f},
    {1.0f, false, 1.0f, true, {1920, 1080}, 0.7f * 0.875f},
    {1.0f, false, 1.0f, true, {3840, 2160}, 0.7f * 1.75f},
    {2.0f, true, 1.5f, true, {3840, 2160}, 2.0f * 1.5f * 0.7f * 1.75f},
    {1.0f, false, 1.0f, true, {0, 0}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.useDisplay << " " << c.display << " " << c.byScreen << " "
                                    << c.screen.x);
    // All four inputs are written for every row, so no row depends on the one before it.
    ui->Scale().mUseDisplayScale = c.useDisplay;
    ui->Scale().mDisplayScale = c.display;
    ui->Scale().mScaleByScreenSize = c.byScreen;
    ui->mScreenSize = c.screen;
    EXPECT_NEAR(ui->Scale().ComputeScale(c.base), c.expected, 1e-4f);
  }
}

TEST_F(UIStartupTest, ResetEmptiesWithoutEndEventsAndEndsRelativeMouse)
{
  // The two hooks only record their calls, so the test can check how often Reset used them and
  // with what values.
  std::vector<bool> relative;
  std::vector<Vec2f> warps;
  ui->Platform().mSetRelativeMouseMode = [&](bool on) { relative.push_back(on); };
  ui->Platform().mWarpMouse = [&](Vec2f p) { warps.push_back(p); };

  Window* a = ui->CreateWindow("a");
  Window* b = ui->CreateWindow("b");
  // This extra reference keeps the window object alive after Reset, so that its destroyed flag can
  // still be read.
  std::shared_ptr<Widget> keepA = a->mSelf;
  Probe* hovered = a->AddChild<Probe>();
  Probe* focused = b->AddChild<Probe>();
  Window* sub = a->AddChild<Window>();
  // The sub-window is entered in the list by hand, which spares the test a script asset.
  ui->WindowList().mSubWindows.push_back(sub);
  // Hover lies in one window and focus in the other, so an end event sent while either window is
  // emptied would show in the counters.
  ui->InputFocus().SetHovered(hovered, &hovered->mFrame);
  ui->InputFocus().SetFocus(focused, &focused->mFrame);
  ui->InputFocus().SelectWidget(focused);
  ui->mPointer.mPressed = hovered->mSelf;
  ui->Overlays().mTooltipSource = hovered->mSelf;
  ui->DragDrop().mDragSource = hovered->mSelf;
  ui->DragDrop().mDragActive = true;
  ui->ServerWindowQueues().mServerWindowOpenQueue.emplace_back();
  ui->ServerWindowQueues().mServerWindowMessages.emplace_back();
  ui->mAtlas = std::make_shared<Atlas>();
  ui->mFontBold = std::make_unique<UIFont>(1, 40, "InterB", L"");
  // The flag is set directly and not through the hook, so the recorded calls are Reset's alone.
  ui->InputFocus().mRelativeMouse = true;
  ui->InputFocus().mWrappedMousePos = Vec2f(12, 34); // where the scrub cursor stands
  ui->Overlays().mScrub = {true, true, true, Vec2f(5, 6)};

  ui->Reset();
  EXPECT_EQ(gHoverEnds, 0);
  EXPECT_EQ(gFocusEnds, 0);
  EXPECT_TRUE(keepA->mDestroyed);
  EXPECT_TRUE(ui->WindowList().mWindows.empty() && ui->WindowList().mWindowStack.empty() && ui->WindowList().mSubWindows.empty());
  EXPECT_TRUE(ui->InputFocus().mSelection.empty());
  EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
  EXPECT_EQ(ui->InputFocus().mHoveredFrame, nullptr);
  EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  EXPECT_EQ(ui->InputFocus().mFocusedFrame, nullptr);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), nullptr);
  EXPECT_EQ(ui->mPointer.mPressed, nullptr);
  EXPECT_TRUE(!ui->Overlays().mTooltipSource && !ui->DragDrop().mDragSource && !ui->DragDrop().mDragActive);
  EXPECT_TRUE(ui->ServerWindowQueues().mServerWindowOpenQueue.empty() && ui->ServerWindowQueues().mServerWindowMessages.empty());
  EXPECT_TRUE(!ui->mAtlas && !ui->mFontBold);
  EXPECT_FALSE(ui->InputFocus().mRelativeMouse);
  EXPECT_TRUE(!ui->Overlays().mScrub.armed && !ui->Overlays().mScrub.right && !ui->Overlays().mScrub.moved);
  // With braces the vector holds a single element, false: the mode was switched off exactly once.
  EXPECT_EQ(relative, std::vector<bool>{false});
  // The cursor goes to the wrapped mouse position (12, 34), not to the (5, 6) stored in the scrub
  // state.
  EXPECT_EQ(warps, std::vector<Vec2f>{Vec2f(12, 34)});

  // Without relative mode the cursor stays where it is.
  ui->Reset();
  // The first Reset cleared the relative mouse flag, so the second one calls neither hook. It also
  // shows that Reset can run on a manager that is already empty.
  EXPECT_EQ(relative.size(), 1u);
  EXPECT_EQ(warps.size(), 1u);
}

TEST_F(UIStartupTest, ResetLuaDropsScriptReferencesWithoutEndEvents)
{
  // This state is closed at the end of the test, before TearDown destroys the manager and its
  // windows. Every script reference must therefore be gone once ResetLua returns.
  lua_State* L = luaL_newstate();
  {
    Window* a = ui->CreateWindow("a");
    Window* popup = ui->CreateWindow("popup");
    // Having an opener is what makes this window a popup, and ResetLua hides it for that reason
    // while the ordinary window stays visible.
    popup->opener = std::static_pointer_cast<Window>(a->mSelf);
    Probe* p = a->AddChild<Probe>();
    lua_newtable(L);
    // The object takes its own reference to the table on top of the stack, so the pop that follows
    // only restores the stack.
    a->obj = std::make_unique<lb::Object>(L, -1);
    lua_pop(L, 1);
    a->scriptStarted = true;
    // Loading compiles the text and leaves the function on the stack without running it, which is
    // enough for an event handler that must only be dropped.
    luaL_loadstring(L, "return 1");
    p->mEventsEx.push_back({1, std::make_shared<lb::ProtectedFunction>(lb::Object(L, -1))});
    lua_pop(L, 1);
    // An edit's start value is a script reference too: kept, it would be released on a
    // closed state.
    lua_pushstring(L, "before the edit");
    p->mEditStartValue = std::make_shared<lb::Object>(L, -1);
    lua_pop(L, 1);
    ui->InputFocus().SetHovered(p, &p->mFrame);
    ui->InputFocus().SetFocus(p, &p->mFrame);
    ui->mPointer.mPressed = p->mSelf;

    ui->ResetLua();
    EXPECT_EQ(gHoverEnds, 0);
    EXPECT_EQ(gFocusEnds, 0);
    EXPECT_FALSE(popup->IsVisible());
    EXPECT_TRUE(a->IsVisible());
    EXPECT_EQ(a->obj, nullptr);
    EXPECT_FALSE(a->scriptStarted);
    EXPECT_TRUE(p->mEventsEx.empty());
    EXPECT_EQ(p->mEditStartValue, nullptr);
    EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
    EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
    EXPECT_EQ(ui->InputFocus().GetActiveWindow(), nullptr);
    EXPECT_EQ(ui->mPointer.mPressed, nullptr);
    EXPECT_EQ(ui->WindowList().mWindows.size(), 2u); // the windows themselves stay
  }
  lua_close(L);
}

TEST_F(UIStartupTest, MemoryReportCategories)
{
  Window* a = ui->CreateWindow("a");
  a->AddChild<Label>();
  ui->CreateWindow("b");
  // No Init has run, so there are neither fonts nor an atlas, and the theme's value map is empty.
  // This record gives the base figures the later one is measured against.
  studio::MemoryStatsRecord empty;
  ui->GetMemoryStats(empty);
  EXPECT_EQ(empty.memoryOrder, (std::vector<std::string>{"UI Fonts/Atlas", "Config (UI)", "UI Render Objects"}));
  EXPECT_EQ(empty.counterOrder, std::vector<std::string>{"UI Render Objects"});
  EXPECT_EQ(empty.memory["UI Fonts/Atlas"], 0u);
  EXPECT_EQ(empty.memory["Config (UI)"], 24u);
  uint64_t windows = 0;
  for (const auto& w : ui->WindowList().mWindows) windows += w->GetMemoryUsage();
  // The total is a fixed 2128 bytes for this nearly empty manager plus what each window reports
  // for itself.
  EXPECT_EQ(empty.totals.uiBytes, 2128u + windows);
  // A window's draw list counts with the window.
  const uint64_t bare = a->GetMemoryUsage();
  a->drawList = std::make_shared<DrawList>();
  EXPECT_EQ(a->GetMemoryUsage(), bare + a->drawList->GetMemoryUsage());
  // The draw list is taken away again so that the window's size is back to the bare figure.
  a->drawList.reset();

  // Fonts, the atlas and the theme's values add to their categories.
  ui->mAtlas = std::make_shared<Atlas>();
  ui->mFontRegular = std::make_unique<UIFont>(0, 40, "Inter", L"");
  ui->ThemeValues().mConfig.StoreValueMap();
  studio::MemoryStatsRecord full;
  ui->GetMemoryStats(full);
  // The category was 0 before, so beside the atlas's own size the remaining 144 bytes belong to
  // the one font, which has no glyphs.
  EXPECT_EQ(full.memory["UI Fonts/Atlas"], ui->mAtlas->GetMemoryUsage() + 144);
  // Only a lower bound is checked: the 24 bytes of the empty case plus at least 48 for each stored
  // value.
  EXPECT_GT(full.memory["Config (UI)"], 24u + 48u * Theme::kValueCount);
}

} // namespace
} // namespace ke::ui
