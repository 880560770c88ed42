// The window script from a LuaFile asset of a temporary plexa: Init once per asset, Start
// once per start, Update every call, reload and reset, the handler lookup through openers
// and the requests for a declared server part.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Widget/ScrollBars.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaState.h"
#include "PUI/Widget/WidgetEvents.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

constexpr const char* kCounting = R"lua(
local W = {}
function W:Init(w) inits = (inits or 0) + 1; sameWindow = self.window ~= nil and self.window.type == 'Window' end
function W:Start(w) starts = (starts or 0) + 1; onClient = self.onClient; onServer = self.onServer end
function W:Update(w) updates = (updates or 0) + 1 end
function W:OnPress(w) end
return W
)lua";

std::vector<ServerWindowRequest> gRequests;
lua_State* gL = nullptr;

// A manager whose script state is the test's and whose server-part requests and window
// script failures are kept; with callSafely set, handlers run through that safe call.
struct ScriptHost : DefaultUIHost
{
  bool IsManager() const override { return true; }
  lua_State* GetLuaState() const override { return gL; }
  lb::ProtectedFunction* GetCallSafely() const override { return callSafely; }
  void QueueServerWindowRequest(const ServerWindowRequest& r) override { gRequests.push_back(r); }
  void OnWindowScriptFailed(const std::string& file, const std::string& error) override
  {
    events.push_back("failed " + file + ": " + error.substr(0, error.find('\n')));
  }
  void OnWindowScriptLoaded(const std::string& file) override { events.push_back("loaded " + file); }
  lb::ProtectedFunction* callSafely = nullptr;
  std::vector<std::string> events;
};

class WindowScriptTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static std::once_flag once;
    std::call_once(once, [] { KETypeInstallAssetRegistrars(); });
    test::RegisterTypesOnce();
  }
  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    std::string tmpl = (fs::temp_directory_path() / "ke-window-script-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    mRoot = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", mRoot + "/ScriptSys", fs::copy_options::recursive);
    Write("Scripts/Counting.lua", kCounting);
    Write("Scripts/Other.lua", kCounting);
    Write("Scripts/BadInit.lua", "local W = {} function W:Init() tries = (tries or 0) + 1; error('no') end return W");
    Write("Scripts/Server.lua", "return { serverRpc = true }");
    Write("Scripts/ServerText.lua", "return { serverRpc = 'true' }");
    Write("Scripts/Number.lua", "return 42");
    Write("Scripts/BadStart.lua", "local W = {} function W:Start() error('no start') end "
                                  "function W:Update() error('no update') end return W");
    Write("Scripts/Broken.lua", "local W = = {}");
    Write("Scripts/Pressing.lua", "local W = {} function W:Boom() error('no press') end return W");
    ASSERT_TRUE(Assets::Get().AddSource(mRoot + "/Plexa", "Plexa-Client", false, true, true, true));
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    LuaRegWidgetTypes(lua.GetL(), true);
    gL = lua.GetL();
    gRequests.clear();
    InstallUIHost(&host);
    window = std::make_shared<Window>();
    window->mSelf = window;
  }
  void TearDown() override
  {
    test::DestroyTop(*window);
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    window.reset();
    RemoveUIHost(&host);
    lua.CloseLua();
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }
  void Write(const std::string& rel, const std::string& text) const
  {
    const fs::path p = fs::path(mRoot) / "Plexa" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  AssetLink Link(const std::string& rel) const
  {
    AssetLink link("LuaFile");
    if (Asset* a = Assets::Get().FindAssetByPath(mRoot + "/Plexa/" + rel)) link.mId = a->mId;
    EXPECT_FALSE(link.mId.IsEmpty()) << rel;
    return link;
  }
  int64_t Global(const char* name)
  {
    lua_getglobal(gL, name);
    const int64_t v = lua_tointeger(gL, -1);
    lua_pop(gL, 1);
    return v;
  }

  std::string mRoot;
  LuaState lua{false, nullptr};
  ScriptHost host;
  std::shared_ptr<Window> window;
};

TEST_F(WindowScriptTest, InitOncePerAssetStartOncePerStart)
{
  Window& w = *window;
  w.SetLuaFile(Link("Scripts/Counting.lua"));
  ASSERT_TRUE(w.HasScriptObject());
  EXPECT_TRUE(w.scriptInitDone);
  EXPECT_EQ(Global("inits"), 1);
  lua_getglobal(gL, "sameWindow");
  EXPECT_TRUE(lua_toboolean(gL, -1)); // obj.window is the window's script value
  lua_pop(gL, 1);
  w.LuaUpdate();
  w.LuaUpdate();
  EXPECT_EQ(Global("starts"), 1);
  EXPECT_EQ(Global("updates"), 2);
  lua_getglobal(gL, "onClient");
  EXPECT_TRUE(lua_toboolean(gL, -1));
  lua_pop(gL, 1);

  // Reloading the same asset calls neither Init nor Start again.
  w.ReloadLuaFile();
  w.LuaUpdate();
  EXPECT_EQ(Global("inits"), 1);
  EXPECT_EQ(Global("starts"), 1);
  // After a reset the next update starts the new object.
  w.ResetScript();
  EXPECT_FALSE(w.HasScriptObject());
  w.LoadScript();
  w.LuaUpdate();
  EXPECT_EQ(Global("inits"), 1);
  EXPECT_EQ(Global("starts"), 2);
  // Applying the style loads the script again, without its Init.
  w.ApplyStyle();
  EXPECT_TRUE(w.HasScriptObject());
  EXPECT_EQ(Global("inits"), 1);
  // Another asset runs its own Init.
  w.SetLuaFile(Link("Scripts/Other.lua"));
  EXPECT_EQ(Global("inits"), 2);
}

TEST_F(WindowScriptTest, FailedInitIsRetriedAndNonTablesGiveNoObject)
{
  Window& w = *window;
  w.SetLuaFile(Link("Scripts/BadInit.lua"));
  EXPECT_FALSE(w.scriptInitDone);
  w.LoadScript();
  EXPECT_EQ(Global("tries"), 2);

  w.SetLuaFile(Link("Scripts/Number.lua"));
  EXPECT_FALSE(w.HasScriptObject());
  w.LuaUpdate();
  EXPECT_EQ(w.updateSeconds, 0.0);
}

// A window's handler that raises leaves an empty window: the manager hears of it with the
// file, through the manager's safe call (which catches the raise itself) as without it; a
// file that does not load is told too, and each good load ends the file's failure.
TEST_F(WindowScriptTest, AHandlerThatRaisesOrAFileThatFailsIsToldToTheManager)
{
  for (const bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "safe call" : "plain call");
    host.callSafely = safe ? &lua.GetCallSafely() : nullptr;
    host.events.clear();
    Window& w = *window;
    w.SetVisible(true);
    w.SetLuaFile(Link("Scripts/BadStart.lua"));
    w.LuaUpdate();
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0], "loaded Scripts/BadStart.lua");
    EXPECT_EQ(host.events[1], "failed Scripts/BadStart.lua: [string \"Scripts/BadStart.lua\"]:1: no start");
    // A Start that raised leaves no empty box over the windows below: hidden, not updated.
    EXPECT_FALSE(w.IsVisible());
    EXPECT_TRUE(w.hiddenByStartError);
    // Shown again by a script, its Update's raise is told as well.
    w.SetVisible(true);
    w.LuaUpdate();
    ASSERT_EQ(host.events.size(), 3u);
    EXPECT_EQ(host.events[2], "failed Scripts/BadStart.lua: [string \"Scripts/BadStart.lua\"]:1: no update");
    w.SetVisible(false);
    // A handler that runs fine tells nothing; a raise of an earlier call is not its own.
    // The script that loads again shows the window and starts again.
    const int64_t startsBefore = Global("starts");
    w.SetLuaFile(Link("Scripts/Counting.lua"));
    EXPECT_TRUE(w.IsVisible());
    EXPECT_FALSE(w.hiddenByStartError);
    lua_pushstring(gL, "stale");
    lua_setglobal(gL, "staleError");
    ASSERT_EQ(luaL_dostring(gL, "errHandler.lastError = staleError"), LUA_OK);
    w.LuaUpdate();
    EXPECT_EQ(Global("starts"), startsBefore + 1);
    ASSERT_EQ(host.events.size(), 4u);
    EXPECT_EQ(host.events[3], "loaded Scripts/Counting.lua");
    w.SetLuaFile(Link("Scripts/Broken.lua"));
    ASSERT_EQ(host.events.size(), 5u);
    EXPECT_EQ(host.events[4].rfind("failed Scripts/Broken.lua: [string \"Scripts/Broken.lua\"]:1: unexpected symbol", 0),
              0u)
      << host.events[4];
    w.ResetScript();
  }
  host.callSafely = nullptr;
}

// A press handler that raises (a window-script method or a closure) is told as the
// failure of the file it lives in, as a raising Update is.
TEST_F(WindowScriptTest, APressHandlerThatRaisesIsToldAsItsFilesFailure)
{
  host.callSafely = &lua.GetCallSafely();
  Window& w = *window;
  w.SetLuaFile(Link("Scripts/Pressing.lua"));
  Widget* button = w.AddByType(Panel::kType);
  ASSERT_NE(button, nullptr);
  const auto closure = [](const char* chunk, const char* code) {
    EXPECT_EQ(luaL_loadbuffer(gL, code, std::strlen(code), chunk), LUA_OK);
    EXPECT_EQ(lua_pcall(gL, 0, 1, 0), LUA_OK);
    lb::Object fn(gL, -1);
    lua_pop(gL, 1);
    return fn;
  };
  host.events.clear();
  button->SetEventFunction(7, "Boom"); // onPress = "Boom"
  TriggerEvent(button, 7);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], "failed Scripts/Pressing.lua: [string \"Scripts/Pressing.lua\"]:1: no press");
  // onPressEx: a closure another file made (a scene's script) is that file's failure.
  button->SetEventFunction(7, "");
  button->SetEventEx(7, closure("Scripts/Client/ClientMain.lua", "return function() error('no closure') end"));
  TriggerEvent(button, 7);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[1],
            "failed Scripts/Client/ClientMain.lua: [string \"Scripts/Client/ClientMain.lua\"]:1: no closure");
  // One that runs through tells nothing, whatever an earlier call left behind.
  button->SetEventEx(7, closure("Scripts/Client/ClientMain.lua", "return function() pressed = 1 end"));
  ASSERT_EQ(luaL_dostring(gL, "errHandler.lastError = 'stale'"), LUA_OK);
  TriggerEvent(button, 7);
  EXPECT_EQ(Global("pressed"), 1);
  EXPECT_EQ(host.events.size(), 2u);
  button->ClearEvents();
  w.ResetScript();
  host.callSafely = nullptr;
}

TEST_F(WindowScriptTest, PopupsUseTheirOpenersScript)
{
  window->SetLuaFile(Link("Scripts/Counting.lua"));
  auto popup = std::make_shared<Window>();
  popup->mSelf = popup;
  popup->opener = window;
  EXPECT_TRUE(popup->IsPopup());
  lb::Object fn;
  Window* owner = nullptr;
  EXPECT_TRUE(popup->GetScriptFunction("OnPress", true, fn, owner));
  EXPECT_EQ(owner, window.get());
  owner = nullptr;
  EXPECT_FALSE(popup->GetScriptFunction("OnPress", false, fn, owner));

  // Two script-less popups opening each other find nothing instead of looping.
  auto a = std::make_shared<Window>();
  auto b = std::make_shared<Window>();
  a->mSelf = a;
  b->mSelf = b;
  a->opener = b;
  b->opener = a;
  EXPECT_FALSE(a->GetScriptFunction("OnPress", true, fn, owner));
  for (auto* w : {popup.get(), a.get(), b.get()}) test::DestroyTop(*w);
}

TEST_F(WindowScriptTest, ServerPartRequests)
{
  using Kind = ServerWindowRequestKind;
  auto textual = std::make_shared<Window>();
  textual->mSelf = textual;
  textual->SetLuaFile(Link("Scripts/ServerText.lua"));
  textual->LuaUpdate();
  EXPECT_TRUE(gRequests.empty()); // only a boolean true declares a server part
  test::DestroyTop(*textual);

  Window& w = *window;
  w.SetLuaFile(Link("Scripts/Server.lua"));
  w.LuaUpdate();
  ASSERT_EQ(gRequests.size(), 1u);
  EXPECT_EQ(gRequests[0].kind, Kind::Open);
  EXPECT_EQ(gRequests[0].windowId, w.windowId);
  EXPECT_EQ(gRequests[0].script.mId, w.luaFile.mId);
  w.SyncServerVisibility(); // visible and updated: nothing new
  EXPECT_EQ(gRequests.size(), 1u);
  w.SyncServerVisibility(); // not updated this frame
  ASSERT_EQ(gRequests.size(), 2u);
  EXPECT_EQ(gRequests[1].kind, Kind::Visible);
  EXPECT_FALSE(gRequests[1].visible);
  w.LuaUpdate();
  w.SyncServerVisibility();
  ASSERT_EQ(gRequests.size(), 3u);
  EXPECT_TRUE(gRequests[2].visible);
  // A script reset (the client's Lua reload) ends the twin of the object it drops, and the
  // restarted script asks again under the same id.
  w.ResetScript();
  ASSERT_EQ(gRequests.size(), 4u);
  EXPECT_EQ(gRequests[3].kind, Kind::Close);
  EXPECT_EQ(gRequests[3].windowId, w.windowId);
  w.LoadScript();
  w.LuaUpdate();
  ASSERT_EQ(gRequests.size(), 5u);
  EXPECT_EQ(gRequests[4].kind, Kind::Open);
  EXPECT_EQ(gRequests[4].windowId, w.windowId);
  w.mDestroyed = true;
  w.OnDestroy();
  ASSERT_EQ(gRequests.size(), 6u);
  EXPECT_EQ(gRequests[5].kind, Kind::Close);
  // A window reset and then deleted (the reload's deletion of script windows) closes once.
  auto again = std::make_shared<Window>();
  again->mSelf = again;
  again->SetLuaFile(Link("Scripts/Server.lua"));
  again->LuaUpdate();
  again->ResetScript();
  test::DestroyTop(*again);
  ASSERT_EQ(gRequests.size(), 8u);
  EXPECT_EQ(gRequests[6].kind, Kind::Open);
  EXPECT_EQ(gRequests[7].kind, Kind::Close);
  EXPECT_EQ(gRequests[7].windowId, again->windowId);
}

// The script type: property round trips, relativeTo's forms, scroll, PlaceAtPercent.
TEST_F(WindowScriptTest, ScriptTypeMembers)
{
  window->PushSelfLuaObj(gL);
  lua_setglobal(gL, "win");
  struct Case
  {
    const char* code;
    const char* error; // a part of the error text; empty for none
  };
  static const Case cases[] = {
      {"win.header = false assert(win.header == false)", ""},
      {"win.text = 'Tools' assert(win.text == 'Tools')", ""},
      {"win.icon = 'file' assert(win.icon == 'file')", ""},
      {"win.stayOnBottom = true win.stayOnTop = true assert(win.stayOnTop and not win.stayOnBottom)", ""},
      {"win.allowOffscreen = true assert(win.allowOffscreen)", ""},
      {"win.resizable = false assert(not win.resizable)", ""},
      {"win.noInput = true assert(win.noInput)", ""},
      {"win.borders = 'lt' assert(win.borders == 'lt')", ""},
      {"win.enableShadow = false assert(not win.enableShadow)", ""},
      {"win.relativeTo = 'Window' assert(win.relativeTo == 1) win.relativeTo = 'viewport' assert(win.relativeTo == 0)"
       " win.relativeTo = 1 assert(win.relativeTo == 1)", ""},
      {"win.relativeTo = 'screen'", "Window: invalid relativeTo 'screen' (expected 'viewport' or 'window')"},
      // Another type is the binding's argument error, as for any string property.
      {"win.relativeTo = true", "(expected string, received boolean: not a string)"},
      {"win.relativeTo = nil", "(expected string, received nil: not a string)"},
      {"assert(win.obj == nil and win.luaFile == nil and win:IsPopup() == false)", ""},
      {"win.scroll = true assert(win.scrollX and win.scrollY) win.scrollX = false assert(win.scrollY and not win.scrollX)", ""},
      {"local s = win.scroll", "sol: cannot read from a writeonly property"},
      // PlaceAtPercent reads its argument as the Vec2 style properties do; only an omitted
      // one means the centre.
      {"win:PlaceAtPercent('x')", "Widget: 'PlaceAtPercent' expects a Vec2 or number"},
      {"win:PlaceAtPercent(nil)", "Widget: 'PlaceAtPercent' expects a Vec2 or number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string error;
    if (luaL_dostring(gL, c.code) != LUA_OK) {
      error = lua_tostring(gL, -1);
      lua_pop(gL, 1);
    }
    if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
  }
  EXPECT_EQ(window->relativeTo, UIRelativeTo::Window);
  ASSERT_NE(window->scrollBars, nullptr);
  EXPECT_TRUE(window->scrollBars->enabledY && !window->scrollBars->enabledX);

  ASSERT_EQ(luaL_dostring(gL, "win:PlaceAtPercent()"), LUA_OK);
  EXPECT_TRUE(window->placeAtPercentPending);
  EXPECT_EQ(window->placeAtPercent, Vec2f(50, 50));
  ASSERT_EQ(luaL_dostring(gL, "win:PlaceAtPercent(25)"), LUA_OK);
  EXPECT_EQ(window->placeAtPercent, Vec2f(25, 25));
  // Placed after the next layout: the centre at 25 % of the reference rectangle.
  window->mFrame.pixelSize = Vec2f(100, 50);
  window->ApplyPlaceAtPercent({0, 0, 1000, 800});
  EXPECT_EQ(window->mFrame.relPos, Vec2f(200, 175));

  window->SetLuaFile(Link("Scripts/Counting.lua"));
  ASSERT_EQ(luaL_dostring(gL, "assert(win.obj ~= nil and win.obj.Update ~= nil and win.luaFile ~= nil)"), LUA_OK)
      << lua_tostring(gL, -1);
  ASSERT_EQ(luaL_dostring(gL, "win:Close()"), LUA_OK);
  EXPECT_FALSE(window->IsVisible());
  lua_pushnil(gL);
  lua_setglobal(gL, "win");
}

} // namespace
} // namespace ke::ui
