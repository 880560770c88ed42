// What the manager offers scripts and server windows: RPCs into a window's client object
// (with the refusals of server input), the glyph names, the statistics rows and the
// colour text.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/File/FilePath.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/PuiRpc.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

// Client object for the RPC tests. Hit runs inside Lua, so it leaves its traces in globals that
// the C++ side reads back: hits counts the calls, selfSeen keeps the receiver, and args keeps the
// arguments after self. table.pack also stores their count in n, so a call without arguments can
// be told from no call at all. notAFunction and Fail serve the refusal and error cases.
constexpr const char* kClientObject = R"lua(
local C = { notAFunction = 42 }
function C:Hit(...)
  hits = (hits or 0) + 1
  selfSeen = self
  args = table.pack(...)
end
function C:Fail() error('rpc handler failed') end
return C
)lua";

// Runs a UI on a real LuaState, started from a private copy of the system scripts in the temp
// folder. Each test gets a new state, so globals such as hits start out nil.
class UIScriptTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The process id keeps test processes running at the same time out of each other's folder; the
    // remove_all below clears what an aborted run with the same id left.
    mRoot = fs::temp_directory_path() / ("ke_ui_script_" + std::to_string(::getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot / "Plexa");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys", mRoot / "ScriptSys", fs::copy_options::recursive);
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot / "Plexa"), FilePath(mRoot / "ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    L = lua.GetL();
    ui = std::make_unique<UI>(&lua);
  }
  void TearDown() override
  {
    // The order matters: widgets give up their Lua references while the state is still open, then
    // the UI goes, which was built with a pointer to lua, and only then is the state closed.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    ui.reset();
    lua.CloseLua();
    fs::remove_all(mRoot);
  }
  // Gives w a client object of kClientObject and an id.
  Guid Script(Window& w)
  {
    // The chunk runs anew for each window, so every window gets a table of its own, while the
    // globals Hit writes are shared by all of them. The lb::Object holds its own reference, so the
    // stack value can be popped.
    EXPECT_EQ(luaL_dostring(L, kClientObject), LUA_OK);
    w.obj = std::make_unique<lb::Object>(L, -1);
    lua_pop(L, 1);
    w.windowId = Guid::Generate();
    return w.windowId;
  }
  // The argument bytes of the values `code` returns.
  std::vector<uint8_t> Args(const std::string& code)
  {
    // EncodeArgs takes the values above this mark: "1, 'two', {x = 3}" leaves three of them.
    // Resetting to the mark afterwards drops them, however many the code returned.
    const int top = lua_gettop(L);
    EXPECT_EQ(luaL_dostring(L, ("return " + code).c_str()), LUA_OK);
    XFile out;
    PuiRpc::EncodeArgs(L, top, out);
    lua_settop(L, top);
    return std::vector<uint8_t>(out.data.begin(), out.data.end());
  }
  int64_t Hits()
  {
    // Before the first Hit the global is nil, which lua_tointeger reads as 0.
    lua_getglobal(L, "hits");
    const int64_t n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n;
  }
  std::string Eval(const std::string& code)
  {
    EXPECT_EQ(luaL_dostring(L, ("return " + code).c_str()), LUA_OK);
    // lua_tostring gives null for anything but strings and numbers, so a boolean would read as
    // "(nil)"; callers wrap such expressions in tostring.
    std::string s = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(nil)";
    lua_pop(L, 1);
    return s;
  }
  // The rows as "c1|c2|...|c9" texts.
  static std::vector<std::string> Rows(lua_State* L, const lb::Object& table)
  {
    std::vector<std::string> out;
    table.Push(L);
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, i);
      std::string row;
      EXPECT_EQ(lua_rawlen(L, -1), 9u);
      for (int c = 1; c <= 9; ++c) {
        lua_rawgeti(L, -1, c);
        row += (c > 1 ? "|" : "") + std::string(lua_tostring(L, -1) ? lua_tostring(L, -1) : "(not a string)");
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
      out.push_back(row);
    }
    lua_pop(L, 1);
    return out;
  }

  fs::path mRoot;
  LuaState lua{false, nullptr};
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
};

TEST_F(UIScriptTest, RpcReachesASubWindowNestedTwoDeep)
{
  // Panels sit between the windows, so the search by id has to pass through widgets that are no
  // windows.
  Window* top = ui->CreateWindow("top");
  Script(*top);
  Window* mid = top->AddChild<Panel>()->AddChild<Window>();
  Script(*mid);
  Window* deep = mid->AddChild<Panel>()->AddChild<Window>();
  const Guid id = Script(*deep);
  const int stackTop = lua_gettop(L);

  ui->ReceiveRpc(id, "Hit", Args("1, 'two', {x = 3}"));
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(lua_gettop(L), stackTop);
  // The three windows have equal but separate tables, so this comparison proves the call went to
  // the deepest window's object and not to one above it.
  deep->obj->Push(L);
  lua_setglobal(L, "deepObject");
  EXPECT_EQ(Eval("tostring(selfSeen == deepObject)"), "true");
  EXPECT_EQ(Eval("args.n .. ':' .. args[1] .. ':' .. args[2] .. ':' .. args[3].x"), "3:1:two:3");

  // No argument bytes: the handler gets only its object.
  ui->ReceiveRpc(top->windowId, "Hit", {});
  EXPECT_EQ(Hits(), 2);
  EXPECT_EQ(Eval("tostring(args.n)"), "0");
  EXPECT_EQ(UI::FindWindowByGuid(top, id), deep);
  EXPECT_EQ(UI::FindWindowByGuid(top, Guid::Generate()), nullptr);
}

TEST_F(UIScriptTest, RpcRefusalsAreIgnored)
{
  Window* scripted = ui->CreateWindow("scripted");
  const Guid id = Script(*scripted);
  Window* bare = ui->CreateWindow("bare");
  bare->windowId = Guid::Generate();
  Window* nilObject = ui->CreateWindow("nil object");
  nilObject->windowId = Guid::Generate();
  // Here obj is set but refers to nil, so a check of the pointer alone would not catch it; the
  // bare window above has no obj at all.
  lua_pushnil(L);
  nilObject->obj = std::make_unique<lb::Object>(L, -1);
  lua_pop(L, 1);
  std::vector<uint8_t> truncated = Args("'a long enough text', 5");
  // A valid list that lost its last three bytes starts out right and fails only further in.
  truncated.resize(truncated.size() - 3);

  const struct
  {
    const char* name;
    Guid id;
    std::string function;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"unknown id", Guid::Generate(), "Hit", {}},
    {"empty id", Guid(), "Hit", {}},
    {"no client object", bare->windowId, "Hit", {}},
    {"client object nil", nilObject->windowId, "Hit", {}},
    {"number field", id, "notAFunction", {}},
    {"missing field", id, "Missing", {}},
    {"bytes that are no argument list", id, "Hit", {0xFF, 0xFF, 0xFF, 0xFF}},
    {"truncated argument list", id, "Hit", truncated},
  };
  const int stackTop = lua_gettop(L);
  ke::test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(ui->ReceiveRpc(c.id, c.function, c.bytes));
    // hits is never reset between the cases, so a single call that got through would show here.
    EXPECT_EQ(Hits(), 0);
    EXPECT_EQ(lua_gettop(L), stackTop);
  }
  // The refusals write nothing to the log, undecodable bytes included.
  EXPECT_TRUE(log.Texts().empty());

  // A handler that raises is reported by the safe call and goes no further.
  EXPECT_NO_THROW(ui->ReceiveRpc(id, "Fail", {}));
  EXPECT_EQ(lua_gettop(L), stackTop);
  // The failed handler leaves window and state usable: the next call counts as the first hit.
  ui->ReceiveRpc(id, "Hit", {});
  EXPECT_EQ(Hits(), 1);
}

TEST_F(UIScriptTest, GlyphNames)
{
  // Without an atlas the result is an empty table, not nil.
  const lb::Object none = ui->GetUIGlyphs(L);
  EXPECT_EQ(none.Type(), LUA_TTABLE);
  none.Push(L);
  EXPECT_EQ(lua_rawlen(L, -1), 0u);
  lua_pop(L, 1);

  ui->mAtlas = std::make_shared<Atlas>();
  // Deliberately unsorted: the expected text below shows that the names come back in alphabetical
  // order.
  ui->mAtlas->glyphNames = {"solid", "cross", "framehl"};
  const int top = lua_gettop(L);
  const lb::Object names = ui->GetUIGlyphs(L);
  EXPECT_EQ(lua_gettop(L), top); // a reference, not a stack value
  names.Push(L);
  lua_setglobal(L, "names");
  EXPECT_EQ(Eval("table.concat(names, ',') .. ':' .. #names"), "cross,framehl,solid:3");
}

TEST_F(UIScriptTest, StatisticsRowsInOrderAndDepth)
{
  Window* main = ui->CreateWindow("Main");
  // Each figure differs, so swapped columns would show. After the name and the two marks a row
  // holds update time, server update time, triangles built, build time, triangles drawn and draw
  // commands; times are in microseconds, so 0.0015 s reads 1500.
  main->redrawn = true;
  main->updateSeconds = 0.0015;
  main->buildSeconds = 0.25;
  main->trianglesBuilt = 7;
  main->trianglesDrawn = 9;
  main->drawCommands = 3;
  PUIServerContext::RecordWindowUpdateTime(main->windowId, 0.002);
  Window* subA = main->AddChild<Panel>()->AddChild<Window>();
  subA->mName = "A";
  Window* subB = subA->AddChild<Window>();
  Window* popup = ui->CreateWindow("");
  // The opener is what makes the nameless window read "(unnamed popup)"; subB, which has none,
  // reads "(unnamed window)".
  popup->opener = std::static_pointer_cast<Window>(main->mSelf);
  popup->SetVisible(false);
  popup->trianglesBuilt = 5;
  popup->drawCommands = 4;
  popup->updateSeconds = 0.000002;
  Window* subC = popup->AddChild<Window>();
  subC->mName = "C";
  // A window whose parent chain holds no Window has no row.
  auto loose = std::make_shared<Panel>();
  // This panel is made without a manager or parent, so the test sets mSelf by hand and at the end
  // also destroys it by hand.
  loose->mSelf = loose;
  Window* orphan = loose->AddChild<Window>();
  // The list starts with the popup's sub-window, yet the rows follow the window tree: each
  // sub-window comes below its parent, two spaces deeper per level. Four entries give three rows,
  // as the orphan is left out.
  ui->WindowList().mSubWindows = {subC, orphan, subA, subB};
  ui->alwaysRedraw = false;

  const std::vector<std::string> expected = {
    "Main|redraw|visible|1500|2000|7|250000|9|3",
    "  \xE2\x94\x94 A||visible|0|0|0|0|0|0",
    "    \xE2\x94\x94 (unnamed window)||visible|0|0|0|0|0|0",
    "(unnamed popup)|||2|0|5|0|0|0", // hidden: no marks and no draw commands
    "  \xE2\x94\x94 C|||0|0|0|0|0|0", // hidden through its window
  };
  std::vector<std::string> rows = Rows(L, ui->GetUIStats(L));
  EXPECT_EQ(rows, expected);

  // alwaysRedraw marks every visible window, never a hidden one.
  ui->alwaysRedraw = true;
  // With its own flag cleared, Main can get the redraw mark only from alwaysRedraw.
  main->redrawn = false;
  rows = Rows(L, ui->GetUIStats(L));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "Main|redraw|visible|1500|2000|7|250000|9|3");
  EXPECT_EQ(rows[3], "(unnamed popup)|||2|0|5|0|0|0");
  loose->mDestroyed = true;
  loose->OnDestroy();
}

TEST_F(UIScriptTest, StatisticsDurationsAndColourText)
{
  Window* w = ui->CreateWindow("w");
  // Seconds become whole microseconds, cut toward zero and held to the range of a signed 32-bit
  // integer: 0.0000019 s is 1.9 and reads 1, while 3000 s would be 3000000000 and reads
  // 2147483647. NaN reads 0.
  const struct
  {
    double seconds;
    const char* text;
  } durations[] = {
    {0.0, "0"},
    {0.0000019, "1"},
    {-0.0000019, "-1"},
    {2147.483647, "2147483647"},
    {3000.0, "2147483647"},
    {-3000.0, "-2147483648"},
    {std::numeric_limits<double>::infinity(), "2147483647"},
    {std::numeric_limits<double>::quiet_NaN(), "0"},
  };
  for (const auto& d : durations) {
    // One value goes into both times, so columns four and seven must convert alike; the server
    // time between them stays 0.
    w->updateSeconds = d.seconds;
    w->buildSeconds = d.seconds;
    const std::vector<std::string> rows = Rows(L, ui->GetUIStats(L));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], std::string("w||visible|") + d.text + "|0|0|" + d.text + "|0|0") << d.seconds;
  }

  // The first colour has four different components, which pins their order; the opaque one shows
  // that a full alpha is written out too.
  const struct
  {
    Colori colour;
    const char* text;
  } colours[] = {
    {{0, 128, 255, 64}, "0,128,255,64"},
    {{255, 255, 255, 255}, "255,255,255,255"},
    {{0, 0, 0, 0}, "0,0,0,0"},
  };
  for (const auto& c : colours) EXPECT_EQ(ColorToText(c.colour), c.text);
}

} // namespace
} // namespace ke::ui
