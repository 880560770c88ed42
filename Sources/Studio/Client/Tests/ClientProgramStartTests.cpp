// The calls of a script that start the user's programs (the code editor, the browser, the
// file manager) on the real client joined over loopback, with stand-in programs on PATH
// that note each start: a joined world's calls start nothing outside the user's own press
// or key and say so once, one real press starts at most one program, a key only on a widget
// the user's own press focused (not after a Tab from the world's focus, nor on a window the
// world put under the pointer), and the studio's own client starts what its scripts ask. A
// world's handler written into its window script is counted in the world's quota.
#include "ClientTestSupport.h"

#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaState.h"
#include "Core/System/CodeEditor.h"
#include "Core/System/SystemServices.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/Window.h"
#include "PUI/Window/UILayout.h"
#include "Scene/ConfigStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <unistd.h>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

void RegisterWithUI(lua_State* L, bool clientSide, bool serverSide)
{
  RegisterClientApi(L, clientSide, serverSide);
  ui::UI::LuaReg(L, clientSide);
  Input::LuaReg(L, clientSide); // as the real client has it: a world follows the pointer
}

// The editor the tests pick: each editor's program is looked up once per process, and
// another test of this process may have looked for "code" before PATH held the stand-in.
std::optional<std::string> CursorEditor() { return std::string("Cursor"); }

// The stand-ins, in one folder for the process (the editor's path is kept from its first
// look-up): each notes its start, one line, in the file $KE_TEST_STARTS names.
fs::path StandIns()
{
  const fs::path dir = fs::temp_directory_path() / ("ke_program_stand_ins_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : {"cursor", "code", "xdg-open"}) {
    std::ofstream(dir / name) << "#!/bin/sh\necho \"" << name << " $*\" >> \"$KE_TEST_STARTS\"\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  return dir;
}

// Every call that starts a program: three open the editor, two the desktop opener.
constexpr const char* kCallAll = "function callAll()\n"
                                 "  UI:OpenLuaFile(main)\n"
                                 "  Client:OpenPlexaScriptFile('Main.lua', 2)\n"
                                 "  Client:OpenScriptFile(main, 3)\n"
                                 "  Client:OpenBrowserWithURL('https://github.com/')\n"
                                 "  Client:OpenFolder('Plexa Scripts')\n"
                                 "end\n"
                                 "return 'ok'";

class ProgramStartTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    LuaStudioHook hook;
    hook.registerApi = &RegisterWithUI;
    SetLuaStudioHook(hook);
    const char* path = std::getenv("PATH");
    mOldPath = path ? path : "";
    setenv("PATH", (StandIns().string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("KE_TEST_STARTS", Starts().c_str(), 1);
    system::SetLuaIDESettingProvider(&CursorEditor);
    system::PlatformOwner owner;
    owner.runOnOwner = [](const std::function<void()>& work) {
      work();
      return true;
    };
    system::SetPlatformOwner(std::move(owner));
  }
  void TearDown() override
  {
    mWorld.reset();
    system::SetPlatformOwner({});
    system::SetLuaIDESettingProvider(nullptr);
    setenv("PATH", mOldPath.c_str(), 1);
    unsetenv("KE_TEST_STARTS");
    SetLuaStudioHook({});
    scene::ConfigMap::GetInstance()->BeginSession(false);
    Input::Get().mUIButtonsDown.clear();
    ClientTest::TearDown();
  }
  fs::path Starts() const { return mDir / "starts"; }
  // Joins the loopback server, as a world's over the network or as the studio's own, with
  // the calls defined and a script of the plexa folder to open.
  void Join(bool overNetwork)
  {
    mWorld = std::make_unique<LoopbackWorld>(*mShell, overNetwork ? std::string("127.0.0.1") : std::string());
    ASSERT_TRUE(mWorld->connected);
    Client& client = *mWorld->client;
    L = client.GetLuaState()->GetL();
    const fs::path plexa = client.GetPlexaFolder().ToString();
    std::ofstream(plexa / "Main.lua") << "return {}\n";
    lua_pushstring(L, (plexa / "Main.lua").string().c_str());
    lua_setglobal(L, "main");
    ASSERT_EQ(RunLua(L, kCallAll), "ok");
    ui::UI* ui = client.GetUI();
    ui->mScreenSize = Vec2f(800, 600);
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
    ui->Platform().mSetRelativeMouseMode = [](bool) {};
    ui->Platform().mWarpMouse = [](Vec2f) {};
    ui->mNow = [this] { return mUIClock; };
  }
  // The world's window "Programs" at (100, 100) with the button b, whose press start and
  // press both run handler; the centre of the button.
  Vec2f AddButton(const std::string& handler)
  {
    EXPECT_EQ(RunLua(L, "w = UI:AddWindow('Programs') b = UI:AddButton(w)\n"
                        "b.onPressStartEx = function() " + handler + " end\n"
                        "b.onPressEx = function() " + handler + " end\n"
                        "return 'ok'"),
              "ok");
    return PlaceButton();
  }
  // The window at (100, 100), 300 by 200, laid out and seen standing there for a second (a
  // press gives the user's focus only to a widget that stood); the centre of its button.
  Vec2f PlaceButton()
  {
    ui::UI* ui = mWorld->client->GetUI();
    ui::Window* w = ui->FindWindowByName("Programs");
    EXPECT_NE(w, nullptr);
    if (!w || w->mChildren.empty()) return {};
    w->SetPos(Vec2f(100, 100));
    w->SetSize(Vec2f(300, 200), 0);
    ui::Widget* button = w->mChildren[0].get();
    button->SetSize(Vec2f(100, 40), 0);
    ui::LayoutWindows(ui::LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
    ui->InputFocus().NoteStanding(mUIClock);
    mUIClock += 1.0;
    return Vec2f((button->mFrame.rect[0] + button->mFrame.rect[2]) * 0.5f,
                 (button->mFrame.rect[1] + button->mFrame.rect[3]) * 0.5f);
  }
  // One press of the user's on the UI: the pointer's button goes down and up at at, each
  // event through the input object and the client's routing to the UI, a frame each.
  void Press(Vec2f at)
  {
    for (uint32_t type : {ev::kMouseMotion, ev::kMouseButtonDown, ev::kMouseButtonUp}) {
      Input& in = Input::Get();
      in.BeginFrame();
      in.mFrameEvents.clear();
      Event e = MakeEvent(type);
      if (type == ev::kMouseMotion) {
        e.motion.x = at.x;
        e.motion.y = at.y;
      } else {
        e.button.button = 1;
        e.button.clicks = 1;
        e.button.down = type == ev::kMouseButtonDown;
        e.button.x = at.x;
        e.button.y = at.y;
      }
      in.HandleEvent(e);
      mWorld->client->RouteInputEvents();
    }
  }
  // The user's pointer moving to at, through the input object and the client's routing.
  void Move(Vec2f at)
  {
    Input& in = Input::Get();
    in.BeginFrame();
    in.mFrameEvents.clear();
    Event e = MakeEvent(ev::kMouseMotion);
    e.motion.x = at.x;
    e.motion.y = at.y;
    in.HandleEvent(e);
    mWorld->client->RouteInputEvents();
  }
  // One key of the user's, down and up, through the input object and the client's routing.
  void PressKey(uint32_t key)
  {
    for (uint32_t type : {ev::kKeyDown, ev::kKeyUp}) {
      Input& in = Input::Get();
      in.BeginFrame();
      in.mFrameEvents.clear();
      Event e = MakeEvent(type);
      e.key.key = key;
      e.key.down = type == ev::kKeyDown;
      in.HandleEvent(e);
      mWorld->client->RouteInputEvents();
    }
  }
  // The world's button b focuses itself every fifth frame, and its key handler asks for the
  // editor (counting the keys that reached it).
  void AddSelfFocusingButton()
  {
    AddButton("");
    ASSERT_EQ(RunLua(L, "keys = 0 frames = 0\n"
                        "b.onKeyDownEx = function() keys = keys + 1 UI:OpenLuaFile(main) end\n"
                        "Callbacks.update = function(dt)\n"
                        "  frames = frames + 1\n"
                        "  if frames % 5 == 0 then UI:ClickWidget(b) end\n"
                        "end\n"
                        "return 'ok'"),
              "ok");
  }
  // The starts noted once n have come (30 s at most), and a moment more for any extra one.
  std::vector<std::string> StartsOnce(size_t n)
  {
    std::vector<std::string> lines;
    const auto read = [&] {
      lines.clear();
      std::ifstream in(Starts());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= n;
    };
    WaitFor(read, 30.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read();
    return lines;
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& program)
  {
    size_t k = 0;
    for (const std::string& l : lines) k += l.rfind(program + " ", 0) == 0;
    return k;
  }

  static void TearDownTestSuite()
  {
    std::error_code ec;
    fs::remove_all(StandIns(), ec);
  }

  std::unique_ptr<LoopbackWorld> mWorld;
  lua_State* L = nullptr;
  double mUIClock = 100.0; // the client's UI's clock
  std::string mOldPath;
};

// A joined world calls all five every fifth frame: nothing starts, and the log says so
// once. One real press (button down and up, its handlers calling all five twice) starts
// the first program only; the next press one more. A script's simulated click is no press.
TEST_F(ProgramStartTest, AJoinedWorldStartsNothingOutsideAPressAndOneProgramPerPress)
{
  Join(true);
  ke::test::LogCapture log;
  ASSERT_EQ(RunLua(L, "calls = 0 frames = 0\n"
                      "Callbacks.update = function(dt)\n"
                      "  frames = frames + 1\n"
                      "  if frames % 5 == 0 then callAll() calls = calls + 1 end\n"
                      "end\n"
                      "return 'ok'"),
            "ok");
  ASSERT_TRUE(mWorld->Frames([&] { return RunLua(L, "return calls") == "30"; }));
  ASSERT_EQ(RunLua(L, "Callbacks.update = nil return frames"), "150");
  const Vec2f button = AddButton("callAll()");
  EXPECT_EQ(RunLua(L, "return tostring(UI:ClickWidget(b))"), "true");
  EXPECT_TRUE(StartsOnce(0).empty()) << "150 frames, 31 rounds of calls: started nothing";
  EXPECT_EQ(CountLines(log, "refused, a world's script may start the user's programs (code editor, browser, file "
                            "manager) only during the user's own press or key on the UI (said once a session)"),
            1u);

  Press(button);
  std::vector<std::string> starts = StartsOnce(1);
  ASSERT_EQ(starts.size(), 1u) << "one press, ten calls";
  EXPECT_EQ(Count(starts, "cursor"), 1u) << starts[0];
  EXPECT_EQ(CountLines(log, "one press or key of the user's starts at most one program (said once a session)"), 1u);
  Press(button);
  starts = StartsOnce(2);
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(Count(starts, "cursor"), 2u);
  EXPECT_EQ(CountLines(log, "one press or key of the user's starts at most one program"), 1u) << "said once";
}

// A joined world's button that focuses itself with ClickWidget every fifth frame: the user
// clicks the 3D view and presses w to walk, eight times, and every key reaches the button's
// handler that asks for the editor: nothing starts. Once the user's own press focused the
// button, each key starts one. Outside a press a world's handler stub call returns quietly,
// even for a window script it may not write.
TEST_F(ProgramStartTest, AKeyStartsAJoinedWorldsProgramOnlyOnAWidgetTheUsersPressFocused)
{
  Join(true);
  ke::test::LogCapture log;
  AddSelfFocusingButton();
  const Vec2f view(700, 550);
  for (int i = 1; i <= 8; ++i) {
    Press(view);
    const std::string clicked = std::to_string(5 * i);
    ASSERT_TRUE(mWorld->Frames([&] { return RunLua(L, "return frames >= " + clicked + " and 'y' or 'n'") == "y"; }));
    PressKey('w');
  }
  EXPECT_EQ(RunLua(L, "return keys"), "8") << "every key reached the button the world focused";
  EXPECT_TRUE(StartsOnce(0).empty()) << "8 keys on a focus the world gave";
  EXPECT_EQ(CountLines(log, "UI:OpenLuaFile: refused, a key starts the user's programs only on a widget the user's own "
                            "press focused (said once a session)"),
            1u);

  ASSERT_EQ(RunLua(L, "Callbacks.update = nil return 'ok'"), "ok");
  Press(PlaceButton());
  PressKey('w');
  PressKey('w');
  const std::vector<std::string> starts = StartsOnce(2);
  EXPECT_EQ(starts.size(), 2u) << "two keys on the button the user pressed";
  EXPECT_EQ(Count(starts, "cursor"), 2u);

  // A window script of the user's common assets, outside the world's folder.
  const fs::path outside = User() / "Common Assets" / "Outside.lua";
  std::ofstream(outside) << "local self = {}\nreturn self\n";
  const AssetPtr script = Assets::Get().UpdateAssetAtPath(outside.generic_string(), 1, "", Guid(), false);
  ASSERT_NE(script, nullptr);
  mWorld->client->GetUI()->FindWindowByName("Programs")->SetLuaFile(AssetLink(script));
  EXPECT_EQ(RunLua(L, "UI:OpenLuaFileAtWidgetFunction(b, 'Handler', 'OnPress') return 'quiet'"), "quiet");
  ASSERT_EQ(RunLua(L, "b.onPressEx = function()\n"
                      "  local ok, e = pcall(UI.OpenLuaFileAtWidgetFunction, UI, b, 'Handler', 'OnPress')\n"
                      "  refusal = e\n"
                      "end\n"
                      "return 'ok'"),
            "ok");
  Press(PlaceButton());
  EXPECT_NE(RunLua(L, "return tostring(refusal)").find("may not write window scripts outside the world's folder"),
            std::string::npos)
    << RunLua(L, "return tostring(refusal)");
  EXPECT_EQ(StartsOnce(2).size(), 2u);
}

// Two joined worlds that took the user's focus. One ClickWidgets its button b once and waits
// for the user's Tab onto its next button c; one keeps a 300 by 300 window centred on the
// pointer, so the click the user meant for the view lands on its button a tenth of a second
// after the window came. Each widget gets its keys (and the second its press), and nothing
// starts: Tab keeps the focus the world's, and the window had not stood.
TEST_F(ProgramStartTest, ATabOrAClickOnAWindowPutUnderThePointerStartsNothingForAJoinedWorld)
{
  Join(true);
  AddButton("");
  ASSERT_EQ(RunLua(L, "c = UI:AddButton(w) keys = 0\n"
                      "c.onKeyDownEx = function() keys = keys + 1 UI:OpenLuaFile(main) end\n"
                      "return tostring(UI:ClickWidget(b))"),
            "true");
  ui::UI* manager = mWorld->client->GetUI();
  PlaceButton();
  const ui::Widget* c = manager->FindWindowByName("Programs")->mChildren.at(1).get();
  PressKey(9);
  ASSERT_EQ(manager->InputFocus().GetFocused(), c) << "Tab moved the focus on";
  for (int i = 0; i < 10; ++i) PressKey('w');
  EXPECT_EQ(RunLua(L, "return keys"), "10");
  EXPECT_EQ(Count(StartsOnce(0), "cursor"), 0u) << "10 keys after a Tab from the world's focus";

  ASSERT_EQ(RunLua(L, "f = UI:AddWindow('Follower') fb = UI:AddButton(f) presses, fkeys = 0, 0\n"
                      "f.size = Vec2(300, 300)\n"
                      "fb.onPressEx = function() presses = presses + 1 UI:OpenLuaFile(main) end\n"
                      "fb.onKeyDownEx = function() fkeys = fkeys + 1 UI:OpenLuaFile(main) end\n"
                      "Callbacks.update = function(dt)\n"
                      "  local p = Input:MousePos()\n"
                      "  f.pos = Vec2(p.x - 150, p.y - 150)\n"
                      "end\n"
                      "return 'ok'"),
            "ok");
  // (The first motion leaves the widget hovered before it, as the routing has it.)
  const Vec2f view(600, 430);
  Move(Vec2f(view.x - 8, view.y - 8));
  Move(view);
  ui::Widget* fb = manager->FindWindowByName("Follower")->mChildren.at(0).get();
  fb->SetSize(Vec2f(280, 240), 0); // most of the window
  const auto under = [&] {
    const auto& r = fb->mFrame.rect;
    return r[0] < view.x && view.x < r[2] && r[1] < view.y && view.y < r[3];
  };
  ASSERT_TRUE(mWorld->Frames(under)) << "the window came under the pointer";
  mUIClock += 0.1;
  Press(view);
  EXPECT_EQ(RunLua(L, "return presses"), "1") << "the click reached the world's button";
  ASSERT_EQ(manager->InputFocus().GetFocused(), fb);
  for (int i = 0; i < 10; ++i) PressKey('w');
  EXPECT_EQ(RunLua(L, "return fkeys"), "10");
  EXPECT_EQ(Count(StartsOnce(0), "cursor"), 0u) << "the click and 10 keys on a window put under the pointer";
}

// The studio's own client (its server in the process): every call starts its program,
// with no press; the editor at the line asked.
TEST_F(ProgramStartTest, TheStudiosOwnClientStartsWhatItsScriptsAsk)
{
  Join(false);
  ke::test::LogCapture log;
  ASSERT_EQ(RunLua(L, "callAll() return 'ok'"), "ok");
  const std::vector<std::string> starts = StartsOnce(5);
  EXPECT_EQ(starts.size(), 5u);
  EXPECT_EQ(Count(starts, "cursor"), 3u);
  EXPECT_EQ(Count(starts, "xdg-open"), 2u);
  const std::string plexa = mWorld->client->GetPlexaFolder().ToString();
  EXPECT_NE(std::find(starts.begin(), starts.end(), "cursor --goto " + plexa + "/Main.lua:3"), starts.end());
  EXPECT_NE(std::find(starts.begin(), starts.end(), "xdg-open https://github.com/"), starts.end());
  EXPECT_EQ(CountLines(log, "refused"), 0u);

  // A key on a button its own script focused starts the editor, as before.
  AddSelfFocusingButton();
  ASSERT_EQ(RunLua(L, "Callbacks.update = nil return tostring(UI:ClickWidget(b))"), "true");
  PressKey('w');
  EXPECT_EQ(Count(StartsOnce(6), "cursor"), 4u);
}

// The studio's own client opens the plexa's file by its plexa-relative path and an existing
// file of the user's outside the plexa by its path, each at the line asked; a joined world's
// press opens the plexa's file by the same relative path.
TEST_F(ProgramStartTest, ThePlexasFileOpensByRelativePathOnEveryClientAndTheUsersFilesFromTheStudiosOwn)
{
  const fs::path home = mDir / "home/notes/Tool.lua";
  fs::create_directories(home.parent_path());
  std::ofstream(home) << "return {}\n";
  for (const bool overNetwork : {false, true}) {
    SCOPED_TRACE(overNetwork ? "a joined world" : "the studio's own client");
    fs::remove(Starts());
    Join(overNetwork);
    const fs::path plexa = mWorld->client->GetPlexaFolder().ToString();
    fs::create_directories(plexa / "Scripts/Client");
    std::ofstream(plexa / "Scripts/Client/ClientMain.lua") << "return {}\n";
    lua_pushstring(L, home.string().c_str());
    lua_setglobal(L, "home");
    ke::test::LogCapture log;
    const std::string byRelativePath = "Client:OpenScriptFile('Scripts/Client/ClientMain.lua', 12)";
    std::vector<std::string> expected = {"cursor --goto " + (plexa / "Scripts/Client/ClientMain.lua").string() + ":12"};
    if (overNetwork) {
      Press(AddButton(byRelativePath));
    } else {
      ASSERT_EQ(RunLua(L, byRelativePath + " Client:OpenScriptFile(home, 3) UI:OpenLuaFile(home, 4) return 'ok'"), "ok");
      expected.push_back("cursor --goto " + home.string() + ":3");
      expected.push_back("cursor --goto " + home.string() + ":4");
    }
    // Each program starts on its own: the notes come in any order.
    std::vector<std::string> starts = StartsOnce(expected.size());
    std::sort(starts.begin(), starts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(starts, expected);
    EXPECT_EQ(CountLines(log, "outside the plexa folder"), 0u);
    mWorld.reset();
  }
}

// A joined world's window script of its own folder: calls naming a new handler every
// fifth frame write nothing; during a press the one handler written is counted in the
// world's quota, and past the quota the press writes nothing and the script hears why.
TEST_F(ProgramStartTest, AJoinedWorldsHandlerStubsAreWrittenOnlyInAPressAndCounted)
{
  Join(true);
  const fs::path file = fs::path(mWorld->client->GetPlexaFolder().ToString()) / "Grow.lua";
  std::ofstream(file) << "local self = {}\nreturn self\n";
  const AssetPtr script = Assets::Get().UpdateAssetAtPath(file.generic_string(), 1, "", Guid(), false);
  ASSERT_NE(script, nullptr);
  AddButton("grow()");
  mWorld->client->GetUI()->FindWindowByName("Programs")->SetLuaFile(AssetLink(script));
  const auto size = [&] { return fs::file_size(file); };
  const uint64_t before = size();
  ASSERT_EQ(RunLua(L, "n = 0 frames = 0\n"
                      "function grow() n = n + 1 UI:OpenLuaFileAtWidgetFunction(b, 'Handler' .. n, 'OnPress') end\n"
                      "Callbacks.update = function(dt)\n"
                      "  frames = frames + 1\n"
                      "  if frames % 5 == 0 then grow() end\n"
                      "end\n"
                      "return 'ok'"),
            "ok");
  ASSERT_TRUE(mWorld->Frames([&] { return RunLua(L, "return n") == "30"; }));
  ASSERT_EQ(RunLua(L, "Callbacks.update = nil return n"), "30");
  EXPECT_EQ(size(), before) << "30 handlers asked outside a press";

  const std::shared_ptr<AssetSync::UploadQuota> quota = GatheredSidecars::Get().WorldQuota();
  ASSERT_NE(quota, nullptr);
  const uint64_t stored = quota->mStoredBytes;
  // (The window's script, linked, laid the window out anew when it started.)
  Press(PlaceButton());
  ASSERT_EQ(StartsOnce(1).size(), 1u) << "one press";
  const uint64_t grown = size() - before;
  EXPECT_GT(grown, 0u);
  EXPECT_EQ(quota->mStoredBytes - stored, grown) << "the handler is counted";
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("function self:Handler31(w)"), std::string::npos) << text.str();

  // Past the quota: the next press writes nothing, and the handler hears the refusal.
  // (The budget's room-maker would set the limit from the host's quota again.)
  const uint64_t limit = quota->mStoredBytesLimit;
  auto makeRoom = std::move(quota->mMakeRoom);
  quota->mMakeRoom = nullptr;
  quota->mStoredBytesLimit = quota->mStoredBytes + 8;
  ASSERT_EQ(RunLua(L, "function grow() n = n + 1\n"
                      "  local ok, e = pcall(UI.OpenLuaFileAtWidgetFunction, UI, b, 'Handler' .. n, 'OnPress')\n"
                      "  refusal = refusal or e\n"
                      "end\n"
                      "return 'ok'"),
            "ok");
  Press(PlaceButton());
  EXPECT_EQ(size() - before, grown);
  EXPECT_NE(RunLua(L, "return tostring(refusal)").find("UI::OpenLuaFileAtWidgetFunction: world '"),
            std::string::npos)
    << RunLua(L, "return tostring(refusal)");
  quota->mStoredBytesLimit = limit;
  quota->mMakeRoom = std::move(makeRoom);
}

} // namespace
} // namespace ke::studio
