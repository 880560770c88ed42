// Server-driven windows on one script state: the server's twin context (opening, calls
// in both directions, visibility, update times, reset, the bounds a client cannot pass)
// and the client's queues, RPC function and resend.
#include "PUI/Manager/UI.h"
#include "PUI/PUIServerContext.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "PUI/PuiRpc.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

constexpr const char* kTwin = R"lua(
local W = { serverRpc = true, notAFunction = 7 }
function W:SvStart(...) starts = (starts or 0) + 1; startArgs = select('#', ...); started = self
  seen = { self.onServer, self.onClient, type(self.RPC) } end
function W:Update(dt) updates = (updates or 0) + 1; lastDt = dt end
function W:Ask(...) asked = table.pack(...); self:RPC('Answer', 'got', asked.n) end
function W:Close() end
return W
)lua";

bool Logged(const ke::test::LogCapture& log, const std::string& text)
{
  const std::vector<std::string> texts = log.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class UIServerWindowsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    mRoot = fs::temp_directory_path() / ("ke_ui_server_windows_" + std::to_string(::getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot);
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys", mRoot / "ScriptSys", fs::copy_options::recursive);
    Write("UI/Twin.lua", kTwin);
    Write("UI/Fails.lua", "error('twin failed')");
    Write("UI/Number.lua", "return 42");
    Write("UI/Plain.lua", "return { }");
    // A class-style twin: its functions come through the object's metatable.
    Write("UI/Classy.lua", "local C = {} C.__index = C "
                           "function C:SvStart() classStarts = (classStarts or 0) + 1 end "
                           "function C:Update(dt) classUpdates = (classUpdates or 0) + 1 end "
                           "function C:Ping(...) pinged = select('#', ...) end "
                           "return setmetatable({ serverRpc = true }, C)");
    Write("UI/Client.lua", "local W = { serverRpc = true } function W:Answer(...) answers = table.pack(...) end return W");
    Assets::Get().RemoveAllSources();
    ASSERT_TRUE(Assets::Get().AddSource((mRoot / "Plexa").string(), "Plexa-Server", false, true, true, true));
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot / "Plexa"), FilePath(mRoot / "ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    L = lua.GetL();
    context.SetLuaState(&lua);
    context.mRealDeltaTime = [] { return 0.25; };
  }
  void TearDown() override
  {
    context.Reset();
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    ui.reset();
    lua.CloseLua();
    Assets::Get().RemoveAllSources();
    fs::remove_all(mRoot);
  }
  void Write(const std::string& rel, const std::string& text) const
  {
    const fs::path p = mRoot / "Plexa" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  AssetLink Link(const std::string& rel) const
  {
    AssetLink link("LuaFile");
    if (Asset* a = Assets::Get().FindAssetByPath((mRoot / "Plexa" / rel).string())) link.mId = a->mId;
    EXPECT_FALSE(link.mId.IsEmpty()) << rel;
    return link;
  }
  std::string Eval(const std::string& code)
  {
    EXPECT_EQ(luaL_dostring(L, ("return tostring(" + code + ")").c_str()), LUA_OK) << code;
    std::string s = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(error)";
    lua_pop(L, 1);
    return s;
  }
  std::vector<uint8_t> Args(const std::string& code)
  {
    const int top = lua_gettop(L);
    EXPECT_EQ(luaL_dostring(L, ("return " + code).c_str()), LUA_OK);
    XFile out;
    PuiRpc::EncodeArgs(L, top, out);
    lua_settop(L, top);
    return std::vector<uint8_t>(out.data.begin(), out.data.end());
  }
  // Makes the twin's object the global `twin`.
  void ExposeTwin(const Guid& id)
  {
    context.GetWindows().at(id).object->Push(L);
    lua_setglobal(L, "twin");
  }

  fs::path mRoot;
  LuaState lua{false, nullptr};
  lua_State* L = nullptr;
  PUIServerContext context;
  std::unique_ptr<UI> ui;
};

TEST_F(UIServerWindowsTest, OpenRunsTheTwinAndRefusesWhatCannotBeOne)
{
  ke::test::LogCapture log;
  const Guid id = Guid::Generate();
  context.OpenWindow(id, Link("UI/Twin.lua"));
  ASSERT_EQ(context.GetWindows().count(id), 1u);
  // SvStart ran once with the object alone, after the system fields were set.
  EXPECT_EQ(Eval("starts"), "1");
  EXPECT_EQ(Eval("startArgs"), "0");
  EXPECT_EQ(Eval("seen[1] == true and seen[2] == false and seen[3] == 'function'"), "true");

  struct Case {
    const char* name;
    AssetLink link;
    bool withLua;
    const char* warning;
  };
  AssetLink unknown("LuaFile");
  unknown.mId = Guid::Generate();
  const Case cases[] = {
    {"no lua", Link("UI/Twin.lua"), false, "PUIServerContext::OpenWindow: lua not ready"},
    {"unknown asset", unknown, true, "PUIServerContext::OpenWindow: asset not found"},
    {"script fails", Link("UI/Fails.lua"), true, "PUIServerContext::OpenWindow: DoFileObjScript failed (Fails)"},
    {"no table", Link("UI/Number.lua"), true, "PUIServerContext::OpenWindow: script did not return a table (Number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    context.SetLuaState(c.withLua ? &lua : nullptr);
    context.SetWindowState(id, false);
    // A repeated open that fails leaves the earlier twin as it was.
    context.OpenWindow(id, c.link);
    EXPECT_TRUE(Logged(log, c.warning));
    EXPECT_FALSE(context.GetWindows().at(id).visible);
    EXPECT_EQ(Eval("starts"), "1");
  }
  context.SetLuaState(&lua);
  // A repeated open that works replaces the twin: new object, visible, SvStart again.
  lua_getglobal(L, "started");
  const lb::Object first(L, -1);
  lua_pop(L, 1);
  context.OpenWindow(id, Link("UI/Twin.lua"));
  EXPECT_EQ(Eval("starts"), "2");
  EXPECT_TRUE(context.GetWindows().at(id).visible);
  lua_getglobal(L, "started");
  first.Push(L);
  EXPECT_FALSE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
}

TEST_F(UIServerWindowsTest, CallsReachOnlyTheScriptsOwnFunctionsWithTheServersClientId)
{
  ke::test::LogCapture log;
  const Guid id = Guid::Generate();
  context.OpenWindow(id, Link("UI/Twin.lua"));
  ASSERT_TRUE(context.ReceiveRpc(id, "Ask", Args("1, 'two', {3}"), 77));
  EXPECT_EQ(Eval("asked.n"), "4");
  EXPECT_EQ(Eval("asked[1] == 1 and asked[2] == 'two' and asked[3][1] == 3 and asked[4] == 77"), "true");
  // The twin's answer waits for this client.
  std::vector<PuiRpcMessage> out = context.PopOutgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].windowId, id);
  EXPECT_EQ(out[0].function, "Answer");
  EXPECT_EQ(out[0].bytes, Args("'got', 4"));
  EXPECT_TRUE(context.PopOutgoing().empty());

  // No arguments: empty bytes, the function gets the object and the client id.
  ASSERT_TRUE(context.ReceiveRpc(id, "Ask", {}, 5));
  EXPECT_EQ(Eval("asked.n == 1 and asked[1] == 5"), "true");
  context.PopOutgoing();

  // The system's fields and what is no function do nothing and send nothing.
  const char* refused[] = {"SvStart", "Update", "RPC", "onServer", "onClient", "serverRpc", "notAFunction", "Missing"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(context.ReceiveRpc(id, name, {}, 5));
    EXPECT_EQ(Eval("starts"), "1");
    EXPECT_EQ(context.GetOutgoingCount(), 0u);
  }
  // An unknown window: false and the warning with the id's text.
  const Guid other(0x0123456789abcdefull, 0xfedcba9876543210ull);
  EXPECT_FALSE(context.ReceiveRpc(other, "Ask", {}, 5));
  EXPECT_TRUE(Logged(log, "PUIServerContext::ReceiveRpc: window not found for RPC 'Ask' (guid=0123456789abcdeffedcba9876543210)"));
  // Bytes that do not decode throw before the function runs.
  lua_pushnil(L);
  lua_setglobal(L, "asked");
  EXPECT_ANY_THROW(context.ReceiveRpc(id, "Ask", {0xFF, 0xFF, 0xFF}, 5));
  EXPECT_EQ(Eval("asked"), "nil");
}

// Start, update and a call find a twin's functions as a script reads them, through its
// metatable too.
TEST_F(UIServerWindowsTest, TwinFunctionsFromTheMetatableAreCalled)
{
  const Guid id = Guid::Generate();
  context.OpenWindow(id, Link("UI/Classy.lua"));
  ASSERT_EQ(context.GetWindows().count(id), 1u);
  EXPECT_EQ(Eval("classStarts"), "1");
  context.Update();
  EXPECT_EQ(Eval("classUpdates"), "1");
  EXPECT_TRUE(context.ReceiveRpc(id, "Ping", {}, 5));
  EXPECT_EQ(Eval("pinged"), "1"); // the client id
}

// A client's argument count never sizes a push onto the server's stack: a million nils
// (two bytes each) are refused whole, where the stack check used to panic the state.
TEST_F(UIServerWindowsTest, ArgumentListsLongerThanACallTakesAreRefused)
{
  const Guid id = Guid::Generate();
  context.OpenWindow(id, Link("UI/Twin.lua"));
  struct Case
  {
    uint32_t count;
    const char* error; // empty: the call runs
  };
  for (const Case& c : {Case{1000000, "PUI RPC: 1000000 arguments, more than 256"},
                        Case{257, "PUI RPC: 257 arguments, more than 256"}, Case{256, ""}}) {
    SCOPED_TRACE(c.count);
    lua_pushnil(L);
    lua_setglobal(L, "asked");
    std::vector<uint8_t> bytes = {0xFF};
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(c.count >> shift));
    for (uint32_t i = 0; i < c.count; ++i) bytes.insert(bytes.end(), {135, 0});
    const int top = lua_gettop(L);
    std::string error;
    try {
      context.ReceiveRpc(id, "Ask", bytes, 5);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(Eval("asked and asked.n"), c.error[0] ? "nil" : "257");
    context.PopOutgoing();
  }
  // The sending side refuses such a list too, before anything is queued.
  const int before = lua_gettop(L);
  ASSERT_EQ(luaL_dostring(L, "return table.unpack({}, 1, 257)"), LUA_OK);
  XFile out;
  EXPECT_THROW(PuiRpc::EncodeArgs(L, before, out), std::runtime_error);
  lua_settop(L, before);
  EXPECT_TRUE(out.data.empty());
}

TEST_F(UIServerWindowsTest, RpcFunctionChecksItsNameAndTheQueueIsBounded)
{
  ke::test::LogCapture log;
  const Guid id = Guid::Generate();
  context.OpenWindow(id, Link("UI/Twin.lua"));
  ExposeTwin(id);
  const char* bad[] = {"twin:RPC()", "twin:RPC(5)", "twin.RPC('Answer')", "twin.RPC()"};
  for (const char* code : bad) {
    SCOPED_TRACE(code);
    ASSERT_EQ(luaL_dostring(L, (std::string("local ok, e = pcall(function() ") + code +
                                " end) return tostring(e)").c_str()),
              LUA_OK);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("RPC: first argument must be the function name (string)"),
              std::string::npos);
    lua_pop(L, 1);
  }
  // A value that cannot travel raises the encoder's error.
  EXPECT_EQ(Eval("pcall(twin.RPC, twin, 'Answer', function() end)"), "false");
  EXPECT_EQ(context.GetOutgoingCount(), 0u);

  ASSERT_EQ(luaL_dostring(L, "for i = 1, 1030 do twin:RPC('Answer', i) end"), LUA_OK);
  EXPECT_EQ(context.GetOutgoingCount(), PUIServerContext::kMaxOutgoing);
  EXPECT_TRUE(Logged(log, "PUIServerContext: outgoing queue full (1024), dropping RPC 'Answer'"));
  // A script that keeps its twin past the context's reset only loses its calls.
  context.Reset();
  EXPECT_EQ(Eval("pcall(twin.RPC, twin, 'Answer')"), "true");
  EXPECT_EQ(context.GetOutgoingCount(), 0u);
}

TEST_F(UIServerWindowsTest, VisibleTwinsUpdateAndTheirTimesGoWithVisibilityCloseAndReset)
{
  ke::test::LogCapture log;
  const Guid a = Guid::Generate(), b = Guid::Generate(), plain = Guid::Generate();
  context.OpenWindow(a, Link("UI/Twin.lua"));
  context.OpenWindow(b, Link("UI/Twin.lua"));
  context.OpenWindow(plain, Link("UI/Plain.lua"));
  context.Update();
  EXPECT_EQ(Eval("updates"), "2");
  EXPECT_EQ(Eval("lastDt"), "0.25");
  EXPECT_GT(PUIServerContext::GetWindowUpdateTime(a), 0.0);
  // A twin without Update never has a time.
  EXPECT_EQ(PUIServerContext::GetWindowUpdateTime(plain), 0.0);

  context.SetWindowState(a, false);
  context.SetWindowState(Guid::Generate(), false); // unknown: ignored
  context.Update();
  EXPECT_EQ(Eval("updates"), "3");
  EXPECT_EQ(PUIServerContext::GetWindowUpdateTime(a), 0.0);
  EXPECT_GT(PUIServerContext::GetWindowUpdateTime(b), 0.0);

  // A close calls nothing and drops the entry and its time.
  log.Reset();
  context.OnWindowClosed(b);
  context.OnWindowClosed(Guid::Generate());
  EXPECT_EQ(context.GetWindows().count(b), 0u);
  EXPECT_EQ(PUIServerContext::GetWindowUpdateTime(b), 0.0);
  EXPECT_TRUE(log.Texts().empty());

  context.Reset();
  EXPECT_TRUE(Logged(log, "PUIServerContext::Reset: dropping 2 window(s)"));
  EXPECT_TRUE(context.GetWindows().empty());
  log.Reset();
  context.Reset();
  EXPECT_FALSE(Logged(log, "PUIServerContext::Reset: dropping 0 window(s)"));
}

TEST_F(UIServerWindowsTest, AClientGetsAtMostSixtyFourTwins)
{
  ke::test::LogCapture log;
  for (size_t i = 0; i < PUIServerContext::kMaxWindows; ++i) context.OpenWindow(Guid::Generate(), Link("UI/Plain.lua"));
  ASSERT_EQ(context.GetWindows().size(), PUIServerContext::kMaxWindows);
  context.OpenWindow(Guid::Generate(), Link("UI/Plain.lua"));
  EXPECT_EQ(context.GetWindows().size(), PUIServerContext::kMaxWindows);
  // Replacing an open twin is no new window.
  const Guid kept = context.GetWindows().begin()->first;
  context.OpenWindow(kept, Link("UI/Twin.lua"));
  EXPECT_EQ(context.GetWindows().size(), PUIServerContext::kMaxWindows);
  EXPECT_EQ(Eval("starts"), "1");
}

TEST_F(UIServerWindowsTest, ClientQueuesRpcAndResendReachOnlyStartedTopLevelServerWindows)
{
  ui = std::make_unique<UI>(&lua);
  std::shared_ptr<Asset> script = Assets::Get().GetAssetByPath((mRoot / "Plexa/UI/Client.lua").string());
  ASSERT_TRUE(script);
  Window* top = ui->CreateWindowFromLuaFile(script);
  Window* plain = ui->CreateWindowFromLuaFile(Assets::Get().GetAssetByPath((mRoot / "Plexa/UI/Plain.lua").string()));
  ASSERT_TRUE(top && plain);
  Window* sub = ui->CreateSubWindow(script, top);
  ASSERT_TRUE(sub);
  for (Window* w : {top, plain, sub}) w->LuaStart();
  std::vector<ServerWindowRequest> requests = ui->ServerWindowQueues().TakeServerWindowOpenRequests();
  // The sub-window starts as it is made, so its request comes first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].windowId, sub->windowId);
  EXPECT_EQ(requests[1].windowId, top->windowId);
  for (const ServerWindowRequest& r : requests) {
    EXPECT_EQ(r.kind, ServerWindowRequestKind::Open);
    EXPECT_EQ(r.script.mId, script->mId);
    EXPECT_TRUE(r.visible);
  }
  EXPECT_TRUE(ui->ServerWindowQueues().TakeServerWindowOpenRequests().empty());

  // The client RPC function queues the call with the window's id; no client id is added.
  top->obj->Push(L);
  lua_setglobal(L, "win");
  ASSERT_EQ(luaL_dostring(L, "win:RPC('Ask', 1, 'x') win:RPC('Ask')"), LUA_OK);
  EXPECT_EQ(Eval("pcall(win.RPC, win)"), "false");
  std::vector<PuiRpcMessage> calls = ui->ServerWindowQueues().TakeServerWindowMessages();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].windowId, top->windowId);
  EXPECT_EQ(calls[0].function, "Ask");
  EXPECT_EQ(calls[0].bytes, Args("1, 'x'"));
  EXPECT_TRUE(calls[1].bytes.empty());

  // A server answer reaches the client object without a client id.
  ui->ReceiveRpc(top->windowId, "Answer", Args("'got', 2"));
  EXPECT_EQ(Eval("answers.n == 2 and answers[1] == 'got' and answers[2] == 2"), "true");

  // The resend asks again for the top-level window only.
  ui->WindowList().ResendServerWindows();
  requests = ui->ServerWindowQueues().TakeServerWindowOpenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].windowId, top->windowId);
  // Untaken calls stop at the bound, as a disconnected client's would.
  {
    ke::test::LogCapture log;
    ASSERT_EQ(luaL_dostring(L, "for i = 1, 1030 do win:RPC('Ask', i) end"), LUA_OK);
    EXPECT_EQ(ui->ServerWindowQueues().TakeServerWindowMessages().size(), PUIServerContext::kMaxOutgoing);
    EXPECT_TRUE(Logged(log, "UI::QueueRpc: queue full (1024), dropping RPC 'Ask'"));
  }
  // The manager's reset empties both queues.
  ASSERT_EQ(luaL_dostring(L, "win:RPC('Ask')"), LUA_OK);
  ui->WindowList().ResendServerWindows();
  ui->Reset();
  EXPECT_TRUE(ui->ServerWindowQueues().TakeServerWindowOpenRequests().empty());
  EXPECT_TRUE(ui->ServerWindowQueues().TakeServerWindowMessages().empty());
}

} // namespace
} // namespace ke::ui
