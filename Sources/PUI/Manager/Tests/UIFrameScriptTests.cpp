// The late update with real window scripts: each visible window's Update runs once a
// frame and a hidden one's does not, a script that deletes its own window ends that walk
// but not the frame, and a script asset that appears while the UI runs defines its
// window on the next frame.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

// Real Lua files and their sidecars are written to a temporary folder, mounted as an asset source
// and turned into windows, after which the tests run single frames. Script must come before Mount,
// and the definitions must be refreshed, explicitly or by a frame, before a window can be found by
// name. The scripts count their calls in Lua globals, which Global reads back. This pointer lets
// the C function registered with Lua reach the current test's UI.
UI* gUI = nullptr;

// Script-callable: deletes the window named by the argument.
int DeleteWindowNamed(lua_State* L)
{
  if (gUI) gUI->DeleteWindow(gUI->WindowList().FindByName(luaL_checkstring(L, 1)));
  return 0;
}

// The Lua state is declared before ui, which keeps a pointer to it, so the state outlives the UI
// on destruction too.
class UIFrameScriptTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The process id keeps test processes that run at the same time in separate folders; leftovers
    // under the same name are removed first.
    mRoot = fs::temp_directory_path() / ("ke_ui_frame_" + std::to_string(::getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot / "Plexa");
    fs::create_directories(mRoot / "Data/UI");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys", mRoot / "ScriptSys", fs::copy_options::recursive);
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot / "Plexa"), FilePath(mRoot / "ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    L = lua.GetL();
    // Needs the state that InitLua has prepared, and has to be done before any script calls the
    // function.
    lua_register(L, "DeleteWindowNamed", &DeleteWindowNamed);
    ui = std::make_unique<UI>(&lua);
    gUI = ui.get();
    ui->Platform().mSetSystemCursor = [](int) {};
    ui->mCursor = 0;
  }
  void TearDown() override
  {
    // The order matters: Lua references go first, while the state is open, then the UI, and only
    // then is Lua closed. The folder is removed last, once nothing is using its files.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    gUI = nullptr;
    ui.reset();
    Assets::Get().RemoveAllSources();
    lua.CloseLua();
    fs::remove_all(mRoot);
  }
  // Writes the script and, beside it, a sidecar such as "Ticker.lua.qva" that names the windows it
  // defines. Nothing is known to the UI until Mount is called.
  void Script(const std::string& file, Guid id, std::vector<std::string> windows, const std::string& text)
  {
    std::ofstream(mRoot / "Data/UI" / file) << text;
    AssetSidecar sidecar;
    sidecar.mFile = file;
    sidecar.mId = id;
    sidecar.mType = KETYPE_LuaFile;
    sidecar.mWindows = std::move(windows);
    ASSERT_TRUE(sidecar.WriteFile((mRoot / "Data/UI" / (file + ".qva")).string(), false, false));
  }
  void Mount()
  {
    // Dropping the source and adding it again makes a second call pick up files written since the
    // first.
    Assets::Get().RemoveAllSources();
    ASSERT_NE(Assets::Get().AddSource((mRoot / "Data").generic_string() + "/", "App Data", false, false, true, true),
              nullptr);
  }
  int64_t Global(const char* name)
  {
    lua_getglobal(L, name);
    // An unset global is nil and reads as 0, so 0 means the script never counted.
    const int64_t v = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return v;
  }
  void Frame() { ui->LateUpdate(Vec2f(800.0f, 600.0f)); }

  fs::path mRoot;
  LuaState lua{false, nullptr};
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
};

TEST_F(UIFrameScriptTest, WindowScriptsTickOncePerFrameWhileShown)
{
  Script("Ticker.lua", Guid(1, 1), {"Ticker"}, "local W = {}\nfunction W:Update(w) ticks = (ticks or 0) + 1 end\nreturn W\n");
  Script("Quitter.lua", Guid(1, 2), {"Quitter"},
         "local W = {}\nfunction W:Update(w) quits = (quits or 0) + 1; DeleteWindowNamed('Quitter') end\nreturn W\n");
  Mount();
  ui->RefreshLuaWindowDefinitions(false);
  Window* ticker = ui->WindowList().FindByName("Ticker");
  Window* quitter = ui->WindowList().FindByName("Quitter");
  ASSERT_NE(ticker, nullptr);
  ASSERT_NE(quitter, nullptr);
  // The quitter runs first, so the walk must survive the list changing under it.
  ui->WindowList().Restack(quitter);
  ui->ShowWindow(quitter, false, false);
  ui->ShowWindow(ticker, false, false);

  Frame();
  // The script deleted its window from inside its own Update, and the frame still went on to tick
  // the other window once.
  EXPECT_EQ(Global("quits"), 1);
  EXPECT_EQ(ui->WindowList().FindByName("Quitter"), nullptr);
  const int64_t first = Global("ticks");
  EXPECT_EQ(first, 1);
  Frame();
  EXPECT_EQ(Global("ticks"), first + 1);
  EXPECT_EQ(Global("quits"), 1);
  ticker->SetVisible(false);
  Frame();
  EXPECT_EQ(Global("ticks"), first + 1);
}

TEST_F(UIFrameScriptTest, HoldingStillStartsTheDragItsHandlerGives)
{
  Script("Source.lua", Guid(3, 1), {"Source"},
         "local W = {}\nfunction W:Grab(w) grabs = (grabs or 0) + 1; return 42 end\nreturn W\n");
  Mount();
  ui->RefreshLuaWindowDefinitions(false);
  Window* source = ui->WindowList().FindByName("Source");
  ASSERT_NE(source, nullptr);
  ui->ShowWindow(source, false, false);
  Widget* panel = source->AddByType(Panel::kType);
  // The handler is bound by name and found in the window's script, although the event belongs to
  // the panel.
  panel->SetEventFunction(static_cast<uint16_t>(WidgetEvent::OnDragStart), "Grab");
  double now = 50.0;
  // The test owns the clock, so the hold time is exact and needs no waiting.
  ui->mNow = [&now] { return now; };
  Frame(); // the script starts

  // Sets by hand the state of a touch that is pressed and tracked but not yet panning.
  ui->mTouchScroll.tracking = true;
  ui->mTouchScroll.target = source->mSelf;
  ui->InputFocus().mTouchPressWidget = panel->mSelf;
  ui->InputFocus().mTouchPressTime = now;
  // Held for 0.2 s, which is too short. The next step brings it to 0.45 s, which is enough.
  now += 0.2;
  Frame();
  EXPECT_FALSE(ui->DragDrop().mDragActive);
  now += 0.25;
  Frame();
  // A count of 1 also shows that the earlier frame did not call the handler.
  EXPECT_EQ(Global("grabs"), 1);
  ASSERT_TRUE(ui->DragDrop().mDragActive);
  EXPECT_EQ(ui->DragDrop().mDragSource.get(), panel);
  ASSERT_TRUE(ui->mPointer.mDragPayload);
  EXPECT_EQ(ui->mPointer.mDragPayload->GetInt64(), 42);
  EXPECT_FALSE(ui->mTouchScroll.tracking); // the drag took the gesture over
  EXPECT_EQ(ui->InputFocus().mTouchPressWidget, nullptr);
  ui->DragDrop().EndDrag();
}

TEST_F(UIFrameScriptTest, AnAssetArrivingWhileRunningDefinesItsWindow)
{
  Script("First.lua", Guid(2, 1), {"First"}, "return {}\n");
  Mount();
  // No explicit refresh here: the frame itself notices the new asset count and defines the window.
  Frame();
  ASSERT_NE(ui->WindowList().FindByName("First"), nullptr);

  Script("Later.lua", Guid(2, 2), {"Later"}, "return {}\n");
  Mount();
  // Starts after the first window was registered, so only messages of the next frame are captured.
  ke::test::LogCapture log;
  Frame();
  EXPECT_NE(ui->WindowList().FindByName("Later"), nullptr);
  const std::vector<std::string> texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "UI: registered window 'Later' from 'Later'"), texts.end());
  // The stored version is the asset count itself, so a count that differs from it is what triggers
  // the next refresh.
  EXPECT_EQ(ui->WindowList().mWindowDefinitionsVersion, Assets::Get().GetAssetCount());
}

} // namespace
} // namespace ke::ui
