// Window definitions from script metadata and the window-authoring script services:
// script files from templates, handlers written before "return self", the editor hand-off.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

// Runs the UI's script-file services against a real Lua state and a throwaway folder tree, one per
// test. Script writes a Lua file with its sidecar, Mount then makes the Data folder an asset
// source, and the test calls the window list or ScriptFiles. Results are read from three places:
// files on disk, captured log lines, and the editor calls recorded in opened. Files written after
// Mount are announced to Assets by hand where a test needs them as assets. Because Assets and the
// UI base path are shared by the whole process, TearDown has to reset both.
class UIDefinitionsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The process id keeps test processes running side by side out of each other's folders; the
    // removal below clears what an interrupted run with the same id may have left.
    mRoot = fs::temp_directory_path() / ("ke_ui_defs_" + std::to_string(::getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot / "Plexa");
    fs::create_directories(mRoot / "Data/UI");
    fs::create_directories(mRoot / "Data/LuaSys");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys", mRoot / "ScriptSys", fs::copy_options::recursive);
    // A fatal failure here skips the test body but TearDown still runs, so TearDown has to cope
    // with ui being null.
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot / "Plexa"), FilePath(mRoot / "ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    L = lua.GetL();
    ui = std::make_unique<UI>(&lua);
    ui->ScriptFiles().mUIFolder = (mRoot / "Data/UI").wstring();
    UI::BasePath() = (mRoot / "Data").wstring();
    // Replaces the editor launch with a recorder. Returning true reports the file as opened.
    ui->ScriptFiles().mOpenInCodeEditor = [this](const std::string& file, uint32_t line) {
      opened.emplace_back(file, line);
      return true;
    };
  }
  void TearDown() override
  {
    // Order matters: widgets drop their Lua references while the state is still open, the UI goes
    // before the LuaState it was given a pointer to, and the folder is deleted last, after the
    // asset sources over it are removed.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    ui.reset();
    UI::BasePath().clear();
    Assets::Get().RemoveAllSources();
    lua.CloseLua();
    fs::remove_all(mRoot);
  }
  // A script asset in the UI folder with its id and window list.
  void Script(const std::string& file, Guid id, std::vector<std::string> windows, const std::string& text = "")
  {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the sidecar is written.
    std::ofstream(mRoot / "Data/UI" / file) << text;
    AssetSidecar sidecar;
    sidecar.mFile = file;
    sidecar.mId = id;
    sidecar.mType = KETYPE_LuaFile;
    sidecar.mWindows = std::move(windows);
    // The sidecar sits beside the script under the full file name plus the suffix, as in
    // Bag.lua.qva. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(sidecar.WriteFile((mRoot / "Data/UI" / (file + ".qva")).string(), false, false));
  }
  // The source's root is Data, so a script in the UI folder has the relative path UI/Tool.lua.
  void Mount() { ASSERT_NE(Assets::Get().AddSource((mRoot / "Data").generic_string() + "/", "App Data", false, false, true, true), nullptr); }
  static std::vector<std::string> Lines(const ke::test::LogCapture& log)
  {
    std::vector<std::string> out;
    for (const ke::test::LogLine& l : log.Lines()) out.push_back(l.text);
    return out;
  }
  std::string Read(const fs::path& p)
  {
    std::stringstream s;
    // A missing file reads as an empty string: nothing is inserted, and only the stream's fail bit
    // is set.
    s << std::ifstream(p).rdbuf();
    return s.str();
  }

  fs::path mRoot;
  // Declared before ui, so that even plain member destruction, which runs in reverse order, ends
  // the UI before the Lua state.
  LuaState lua{false, nullptr};
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
  std::vector<std::pair<std::string, uint32_t>> opened;
};

TEST_F(UIDefinitionsTest, LowestIdDefinesANameAndOnlyLoadingReportsMetadata)
{
  // Bag is written first and sorts first by name, yet Chest must win Inventory because its id is
  // lower. Both of Bag's entries then count as duplicates, and the name made of a space and a tab
  // counts as empty.
  Script("Bag.lua", Guid(2, 1), {"Inventory", "Inventory", " \t"});
  Script("Chest.lua", Guid(1, 9), {"Inventory", "Map"});
  Mount();
  Window* existing = ui->CreateWindow("Map"); // blocks the definition's window
  {
    ke::test::LogCapture log;
    // Two names are defined but only Inventory lacks a window, so one window is made. With false
    // the metadata problems are logged and the registration is not; with true, below, it is the
    // other way round.
    EXPECT_EQ(ui->RefreshLuaWindowDefinitions(false), 1u);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{
                              "UI: duplicate Lua window definition 'Inventory' in 'Bag' (first definition retained)",
                              "UI: duplicate Lua window definition 'Inventory' in 'Bag' (first definition retained)",
                              "UI: empty window name in metadata for 'Bag'"}));
  }
  // Map keeps its definition although a window of that name already existed.
  ASSERT_EQ(ui->WindowList().mWindowDefinitions.size(), 2u);
  EXPECT_EQ(ui->WindowList().mWindowDefinitions.at("Inventory")->mName, "Chest");
  EXPECT_EQ(ui->WindowList().mWindowDefinitionsVersion, Assets::Get().GetAssetCount());
  Window* inv = ui->WindowList().FindByName("Inventory");
  ASSERT_NE(inv, nullptr);
  EXPECT_TRUE(inv->fromDefinition);
  EXPECT_FALSE(inv->IsVisible());
  EXPECT_EQ(inv->luaFile.mId, Guid(1, 9));
  EXPECT_EQ(ui->WindowList().FindByName("Map"), existing);
  EXPECT_TRUE(existing->luaFile.mId.IsEmpty()) << "a refresh never re-links a window";

  // A running UI: the deleted window comes back, reported; the metadata is not.
  ui->DeleteWindow(inv);
  ke::test::LogCapture log;
  EXPECT_EQ(ui->RefreshLuaWindowDefinitions(true), 1u);
  EXPECT_EQ(Lines(log), (std::vector<std::string>{"UI: registered window 'Inventory' from 'Chest'"}));
  // Both names have windows again, so a repeated refresh adds nothing.
  EXPECT_EQ(ui->RefreshLuaWindowDefinitions(true), 0u);
}

TEST_F(UIDefinitionsTest, ToggleByName)
{
  Window* w = ui->CreateWindow("Tools");
  Window* opener = ui->CreateWindow("Opener");
  w->SetVisible(false);
  // Set beforehand so the test can see that showing the window by name clears its opener.
  w->opener = std::static_pointer_cast<Window>(opener->mSelf);
  ui->ToggleWindowByName("Tools");
  EXPECT_TRUE(w->IsVisible());
  EXPECT_TRUE(w->opener.expired());
  EXPECT_EQ(ui->InputFocus().mActiveWindow.get(), w);
  ui->ToggleWindowByName("Tools");
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(ui->InputFocus().mActiveWindow.get(), w) << "hiding leaves the active window";
  ui->ToggleWindowByName("tools"); // case-sensitive: nothing
  EXPECT_FALSE(w->IsVisible());
}

TEST_F(UIDefinitionsTest, FindWindowByNameTakesTheFirstCreatedOfExactlyThatName)
{
  Window* first = ui->CreateWindow("Inventory");
  ui->CreateWindow("Inventory");
  Window* restacked = ui->CreateWindow("Map");
  // Raising the first window above its later namesake changes the stacking but not the creation
  // order, so a lookup that walked the stack from the bottom would return the other one.
  ui->BringToFront(first);
  EXPECT_EQ(ui->FindWindowByName("Inventory"), first);
  EXPECT_EQ(ui->FindWindowByName("Map"), restacked);
  for (const char* other : {"inventory", "Inventory ", "Inv", ""}) EXPECT_EQ(ui->FindWindowByName(other), nullptr) << other;
}

TEST_F(UIDefinitionsTest, ScriptFilesFromTemplatesNeverOverwrite)
{
  // Two templates are in play with different texts: AutoCreateLuaFileForWindow copies this asset
  // from the UI folder, while OpenLuaFile uses the file in LuaSys. The text read back shows which
  // one was used.
  Script("New Window Template.lua", Guid(5, 5), {}, "local self = {}\nreturn self\n");
  Mount();
  EXPECT_THROW(ui->ScriptFiles().AutoCreateLuaFileForWindow(nullptr), std::runtime_error);

  Window* w = ui->CreateWindow("Quest Log");
  ui->ScriptFiles().AutoCreateLuaFileForWindow(w);
  const fs::path made = mRoot / "Data/UI/Quest Log.lua";
  ASSERT_TRUE(fs::exists(made));
  EXPECT_EQ(Read(made), "local self = {}\nreturn self\n");
  // The copy is known to Assets at once, without mounting again.
  ASSERT_NE(w->luaFile.GetAsset(), nullptr) << "linked to the copy";
  EXPECT_EQ(w->luaFile.GetAsset()->mFilePath, made.generic_string());

  // An existing file of the name is linked as it is.
  Window* other = ui->CreateWindow("Notes");
  std::ofstream(mRoot / "Data/UI/Notes.lua") << "-- mine\n";
  // Written after Mount, the file has to be registered here before it can be found as an asset.
  Assets::Get().UpdateAssetAtPath((mRoot / "Data/UI/Notes.lua").generic_string(), 0, "", Guid(), false);
  ui->ScriptFiles().AutoCreateLuaFileForWindow(other);
  EXPECT_EQ(Read(mRoot / "Data/UI/Notes.lua"), "-- mine\n");

  // Opening a window's script: made from the script template, editor at line 3.
  std::ofstream(mRoot / "Data/LuaSys/Template for Script.lua") << "-- template\n";
  Window* fresh = ui->CreateWindow("Fresh");
  ui->ScriptFiles().OpenLuaFile(fresh, false, false);
  EXPECT_TRUE(opened.empty()) << "no file and no create: nothing";
  ui->ScriptFiles().OpenLuaFile(fresh, true, false);
  EXPECT_EQ(Read(mRoot / "Data/UI/Fresh.lua"), "-- template\n");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, 3u);
  EXPECT_TRUE(fresh->luaFile.mId.IsEmpty()) << "the window's link is left alone";
  // The cast selects the overload that takes a window; another one takes a Lua object and an event
  // name.
  EXPECT_THROW(ui->ScriptFiles().OpenLuaFile(static_cast<Window*>(nullptr), true, false), std::runtime_error);
}

TEST_F(UIDefinitionsTest, HandlersAreWrittenBeforeReturnSelfOnce)
{
  Script("Shop.lua", Guid(7, 7), {}, "local self = {}\n\nreturn self\n");
  Mount();
  Window* w = ui->CreateWindow("Shop");
  // Handlers go into the file the window is linked to; without a link the call is refused, as the
  // Bare case below shows.
  w->SetLuaFile(AssetLink(Assets::Get().FindAssetById(Guid(7, 7))));
  Label* ok = w->AddChild<Label>();
  ok->mName = "wOk";
  const lb::Object okObj = ok->GetSelfIntoLuaObj(L);

  // An empty handler name is derived from the event and the widget: OnPress loses its On, wOk
  // loses its w, and together they give PressOk.
  ui->ScriptFiles().OpenLuaFile(okObj, "", "OnPress", false);
  const std::string text = Read(mRoot / "Data/UI/Shop.lua");
  EXPECT_EQ(text, "local self = {}\n\nfunction self:PressOk(w)\n\nend\n\nreturn self\n");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back().second, 4u) << "the body line below the header";
  ASSERT_EQ(ok->mLuaEvents.size(), 1u);
  // The handler is also bound on the widget itself, so the written function and the event entry
  // carry the same name.
  EXPECT_EQ(ok->mLuaEvents[0], (WidgetLuaEvent{7, "PressOk"}));

  ui->ScriptFiles().OpenLuaFile(okObj, "", "OnPress", false);
  EXPECT_EQ(Read(mRoot / "Data/UI/Shop.lua"), text) << "found, not written again";
  EXPECT_EQ(opened.back().second, 4u);
  // A given name is used as it stands. The event still decides the parameters: a value change adds
  // value after w, which a press does not have.
  ui->ScriptFiles().OpenLuaFile(okObj, "Custom", "OnValueChange", false);
  EXPECT_NE(Read(mRoot / "Data/UI/Shop.lua").find("function self:Custom(w, value)\n"), std::string::npos);

  const struct
  {
    lb::Object value;
    const char* error;
  } refusals[] = {
    {lb::Object(), "UI::OpenLuaFile: invalid widget"},
    {ui->CreateWindow("Bare")->AddChild<Label>()->GetSelfIntoLuaObj(L), "UI::OpenLuaFile: window has no lua file"},
  };
  for (const auto& r : refusals) {
    try {
      ui->ScriptFiles().OpenLuaFile(r.value, "", "OnPress", false);
      ADD_FAILURE() << r.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
  // The unknown event is tried on the linked widget, so neither of the refusals above can hide
  // this error.
  try {
    ui->ScriptFiles().OpenLuaFile(okObj, "", "OnNothing", false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Widget:SetEvent: invalid event type");
  }
}

TEST_F(UIDefinitionsTest, OpenLuaFileByRelativePathOrLogs)
{
  Script("Tool.lua", Guid(8, 8), {}, "return {}\n");
  Mount();
  ui->ScriptFiles().LuaOpenLuaFile("UI/Tool.lua", 12, false);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair((mRoot / "Data/UI/Tool.lua").generic_string(), 12u));
  ke::test::LogCapture log;
  // A missing file is logged rather than thrown, and the recorder keeps its single entry.
  ui->ScriptFiles().LuaOpenLuaFile("UI/Missing.lua", 1, false);
  EXPECT_EQ(Lines(log), (std::vector<std::string>{"Error opening Lua file: file not found: UI/Missing.lua"}));
  EXPECT_EQ(opened.size(), 1u);
}

// A plexa-relative path names the plexa's file for every caller; an existing file of the
// user's given by path opens for the user's own scripts and never for a world's.
TEST_F(UIDefinitionsTest, TheUsersOwnScriptsOpenAnExistingFileByPathAWorldsOnlyThePlexas)
{
  const fs::path main = mRoot / "Plexa/Scripts/Client/ClientMain.lua";
  fs::create_directories(main.parent_path());
  std::ofstream(main) << "return {}\n";
  // Script only writes into Data/UI, so the sidecar for a file in the plexa folder is made here.
  AssetSidecar sidecar;
  sidecar.mFile = "ClientMain.lua";
  sidecar.mId = Guid(9, 9);
  sidecar.mType = KETYPE_LuaFile;
  ASSERT_TRUE(sidecar.WriteFile(main.string() + ".qva", false, false));
  Mount();
  ASSERT_NE(Assets::Get().AddSource((mRoot / "Plexa").generic_string() + "/", "Plexa-Client", false, false, true, true),
            nullptr);
  // Checked first, so that a failing relative-path case below points to the opening rules and not
  // to an unregistered asset.
  ASSERT_NE(Assets::Get().FindAssetByRelPath("Plexa-Client", "Scripts/Client/ClientMain.lua"), nullptr);
  fs::create_directories(mRoot / "home/notes");
  // The home folder lies beside Plexa and Data and inside neither.
  std::ofstream(mRoot / "home/notes/Tool.lua") << "return {}\n";
  const std::string home = (mRoot / "home/notes/Tool.lua").generic_string();
  const std::string outside = "the file is outside the plexa folder";
  const std::string missing = "file not found";
  // The path with '..' begins with the plexa folder's own name but leads out of it, so a plain
  // prefix comparison would wrongly accept it for a world. For the user's own script the same path
  // reaches the editor unchanged, dots included. A missing file gives the same message to both
  // callers.
  const struct
  {
    const char* name;
    std::string path;
    bool world;
    std::string opens; // empty: nothing opened, the line below logged
    std::string line;
  } cases[] = {
    {"the plexa's file by relative path, own", "Scripts/Client/ClientMain.lua", false, main.generic_string(), ""},
    {"the plexa's file by relative path, a world's", "Scripts/Client/ClientMain.lua", true, main.generic_string(), ""},
    {"a file of the user's, own", home, false, home, ""},
    {"a file of the user's, a world's", home, true, "", outside},
    {"out of the plexa by '..', own", (mRoot / "Plexa/../home/notes/Tool.lua").generic_string(), false,
     (mRoot / "Plexa/../home/notes/Tool.lua").generic_string(), ""},
    {"out of the plexa by '..', a world's", (mRoot / "Plexa/../home/notes/Tool.lua").generic_string(), true, "",
     outside},
    {"a missing file of the user's, own", (mRoot / "home/notes/None.lua").generic_string(), false, "", missing},
    {"a missing file of the user's, a world's", (mRoot / "home/notes/None.lua").generic_string(), true, "", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The UI and its recorder are shared by the cases, so old entries are dropped; the log capture
    // is new on each pass.
    opened.clear();
    ke::test::LogCapture log;
    ui->ScriptFiles().LuaOpenLuaFile(c.path, 4, c.world);
    if (c.opens.empty()) {
      EXPECT_TRUE(opened.empty());
      ASSERT_EQ(Lines(log).size(), 1u);
      EXPECT_NE(Lines(log)[0].find(c.line), std::string::npos) << Lines(log)[0];
    } else {
      EXPECT_EQ(opened, (std::vector<std::pair<std::string, uint32_t>>{{c.opens, 4u}}));
      EXPECT_EQ(Lines(log), std::vector<std::string>{});
    }
  }
}

// Paths and window names come from a world's scripts: the editor opens files of the plexa
// and of the UI's data folder only, and a window name never leads outside the UI folder.
TEST_F(UIDefinitionsTest, AScriptOpensAndWritesOnlyInsideThePlexaAndTheUIFolder)
{
  Mount();
  ASSERT_NE(Assets::Get().AddSource((mRoot / "Plexa").generic_string() + "/", "Plexa-Client", false, false, true, true),
            nullptr);
  fs::create_directories(mRoot / "home/.ssh");
  // The file really exists, so the refusals below cannot come from a failed lookup.
  std::ofstream(mRoot / "home/.ssh/id_rsa") << "secret\n";
  std::ofstream(mRoot / "Plexa/Main.lua") << "return {}\n";
  std::ofstream(mRoot / "Data/LuaSys/Template for Script.lua") << "-- template\n";
  std::ofstream(mRoot / "Data/UI/New Window Template.lua") << "return {}\n";
  Assets::Get().UpdateAssetAtPath((mRoot / "Data/UI/New Window Template.lua").generic_string(), 0, "", Guid(), false);
  ke::test::LogCapture log;
  // Two paths are plainly outside; the other two start in an allowed folder and climb out through
  // '..'. Each refusal logs one line, hence four.
  for (const std::string& path : {(mRoot / "home/.ssh/id_rsa").string(), std::string("/etc/passwd"),
                                  (mRoot / "Data/UI/../../home/.ssh/id_rsa").string(),
                                  (mRoot / "Plexa/../home/.ssh/id_rsa").string()}) {
    ui->ScriptFiles().LuaOpenLuaFile(path, 1, true);
    EXPECT_TRUE(opened.empty()) << path;
  }
  ASSERT_EQ(Lines(log).size(), 4u);
  EXPECT_NE(Lines(log)[0].find("the file is outside the plexa folder"), std::string::npos) << Lines(log)[0];
  ui->ScriptFiles().LuaOpenLuaFile((mRoot / "Plexa/Main.lua").string(), 2, true);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, 2u);

  // Counts files at any depth under home, but only those lying directly in the test root. Adding a
  // bool adds one for a regular file and nothing for a folder.
  const auto countFiles = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(mRoot / "home")) n += e.is_regular_file();
    for (const auto& e : fs::directory_iterator(mRoot)) n += e.is_regular_file();
    return n;
  };
  const size_t before = countFiles();
  // Each name holds a path separator, the last one a backslash, which Unix allows in a file name.
  // Both ways of making a script are tried, and neither may link the window or open the editor.
  for (const char* name : {"../../home/x", "../x", "sub/x", "a\\b"}) {
    Window* w = ui->CreateWindow(name);
    ui->ScriptFiles().OpenLuaFile(w, true, true);
    ui->ScriptFiles().AutoCreateLuaFileForWindow(w);
    EXPECT_TRUE(w->luaFile.mId.IsEmpty()) << name;
  }
  EXPECT_EQ(countFiles(), before);
  EXPECT_FALSE(fs::exists(mRoot / "home/x.lua"));
  EXPECT_FALSE(fs::exists(mRoot / "x.lua"));
  // A name such as sub/x must not even leave its folder behind.
  EXPECT_FALSE(fs::exists(mRoot / "Data/UI/sub"));
  EXPECT_EQ(opened.size(), 1u);
  // A plain name still gets its file in the UI folder.
  ui->ScriptFiles().OpenLuaFile(ui->CreateWindow("Inventory"), true, true);
  EXPECT_TRUE(fs::exists(mRoot / "Data/UI/Inventory.lua"));
  // One entry comes from Main.lua and one from Inventory; the names with separators added none.
  EXPECT_EQ(opened.size(), 2u);
}

} // namespace
} // namespace ke::ui
