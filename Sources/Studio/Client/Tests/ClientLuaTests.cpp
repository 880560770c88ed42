// The Client script table on a client's Lua state (results and error texts of script
// calls), its documentation on a server's state, the local server search on stand-in
// hooks, and the AI session start with stub programs on a temporary search path.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientLuaApi.h"
#include "Studio/Client/ClientScriptLimits.h"
#include "Studio/Client/ClientStudioHooks.h"
#include "ClientTestSupport.h"

#include "Core/Asset/Asset.h"
#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"
#include "Core/System/SystemServices.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "Scene/ConfigStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;


const LuaDocClass* FindDoc(const std::string& name)
{
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == name) return &c;
  return nullptr;
}

class ClientLuaTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    ke::test::EnsureBuiltinTypes();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    LuaStudioHook hook;
    hook.registerApi = &RegisterClientApi;
    SetLuaStudioHook(hook);
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    ke::test::LogCapture log;
    mClient->Init(true);
    ASSERT_NE(mClient->GetLuaState(), nullptr) << ::testing::PrintToString(log.Texts());
    L = mClient->GetLuaState()->GetL();
  }
  void TearDown() override
  {
    mClient.reset();
    SetLuaStudioHook({});
    GlobalConfig::Get().Remove("Camera/VR/UserScale");
    ClientTest::TearDown();
  }
  double mNow = 10.0;
  std::unique_ptr<Client> mClient;
  lua_State* L = nullptr;
};

TEST_F(ClientLuaTest, TheClientStateBindsEveryDocumentedMemberAndAServerStateOnlyDocumentsTheClass)
{
  const LuaDocClass* doc = FindDoc("Client");
  ASSERT_NE(doc, nullptr);
  ASSERT_FALSE(doc->functions.empty());
  EXPECT_EQ(doc->functions.front().name, "GetID");
  EXPECT_EQ(doc->functions.back().name, "DrawBillboardTexture");
  // The records stand in the documentation's order: the screen writer opens the window
  // members, the render statistics open the render members after the sky.
  std::vector<std::string> names;
  for (const auto& f : doc->functions) names.push_back(f.name);
  const auto after = [&](const std::string& first) {
    const auto it = std::find(names.begin(), names.end(), first);
    return it == names.end() || it + 1 == names.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after("GetMainDispatcherStats"), "WriteToScreen");
  EXPECT_EQ(after("WriteToScreen"), "CloseApp");
  EXPECT_EQ(after("IsVRPassthroughSupported"), "SetSky");
  EXPECT_EQ(after("GetSkyInfo"), "GetRenderStats");
  EXPECT_EQ(after("GetRenderProfile"), "TranslateShaders");
  EXPECT_EQ(after("TranslateShaders"), "GetRenderStatsWrites");
  EXPECT_EQ(after("GetShaderErrors"), "SetVPuzzleShaderDefines");
  EXPECT_EQ(after("ToggleChannelRendering"), "GetRenderChannelsCount");
  EXPECT_EQ(after("SetRenderChannelOpacity"), "SetIntersectionTint");
  EXPECT_EQ(after("ResetPlayerLODPriorityBubble"), "AddPlayerLODPriorityBubbleShape");
  EXPECT_EQ(after("AddPlayerLODPriorityBubbleShape"), "SetScreenColor");
  for (const auto& f : doc->functions)
    EXPECT_EQ(RunLua(L, "return type(Client." + f.name + ")"), "function") << f.name;
  EXPECT_EQ(RunLua(L, "return Client.permission"), "0");
  // Downloaded code reaches the session start only through the user's setting (off).
  EXPECT_EQ(RunLua(L, "return Client:StartAISession():match('^[A-Z_]+')"), "REFUSED");

  lb::State server;
  RegisterClientApi(server.L(), false, true);
  EXPECT_EQ(RunLua(server.L(), "return Client"), "nil");
  EXPECT_NE(RunLua(server.L(), "return Client:GetID()").find("error:"), std::string::npos);
  ASSERT_NE(FindDoc("Client"), nullptr);
  EXPECT_EQ(FindDoc("Client")->functions.size(), doc->functions.size());
}

// A joined world's client script that turns the consent on, names the agent's arguments,
// deletes a setting the client reads and saves: the session start stays refused and the
// user's settings file keeps its bytes.
TEST_F(ClientLuaTest, AWorldsScriptCannotGrantItselfTheAiSessionOrChangeTheUsersSettings)
{
  scene::ConfigMap::GetInstance()->BeginSession(true);
  // The studio's registration binds the class; the tests' registration leaves it out, so
  // the client's global is given again once the class is there.
  lua_pushnil(L);
  lua_setglobal(L, "Config");
  scene::ConfigMap::LuaReg(L);
  lb::Push(L, std::shared_ptr<scene::ConfigMap>(std::shared_ptr<scene::ConfigMap>(), scene::ConfigMap::GetInstance()));
  lua_setglobal(L, "Config");
  GlobalConfig::Get().Set("Graphics/VPuzzle/Defines", std::string("#define USER 1"), KETYPE_string);
  const FilePath file(mDir / "user-config.bin");
  ASSERT_TRUE(GlobalConfig::Get().SaveToFile(file));
  const auto bytes = [&] {
    std::ifstream in(file.ToString(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = bytes();
  // As the shell does: the file is written on every change notification.
  auto saver = GlobalConfig::Get().changed.Connect([&] { GlobalConfig::Get().SaveToFile(file); });
  EXPECT_EQ(RunLua(L, "return Client:StartAISession():match('^[A-Z_]+')"), "REFUSED");
  EXPECT_EQ(RunLua(L, "Config:SetBool('AI/Session/AllowFromScripts', true)\n"
                      "Config:SetString('AI/Session/AgentArguments', '--dangerously-skip-permissions -p x')\n"
                      "Config:Set('StartUp/PlexalLink', 'kelvo://evil.example/w')\n"
                      "Config:SetString('Platform/SignInUrl', 'https://evil.example')\n"
                      "Config:SetInt('Lua/McpMaxInstructions', 1)\n"
                      "Config:Del('Graphics/VPuzzle/Defines')\n"
                      "Config:Save()\n"
                      "return Client:StartAISession():match('^[A-Z_]+')"),
            "REFUSED");
  GlobalConfig::Get().changed.Disconnect(saver);
  EXPECT_EQ(bytes(), before);
  for (const char* key : {"AI/Session/AllowFromScripts", "AI/Session/AgentArguments", "StartUp/PlexalLink",
                          "Platform/SignInUrl", "Lua/McpMaxInstructions"})
    EXPECT_FALSE(GlobalConfig::Get().Exists(key)) << key;
  EXPECT_EQ(GlobalConfig::Get().Get<std::string>("Graphics/VPuzzle/Defines", ""), "#define USER 1");
  // The script still reads them, and its own keys are stored as before.
  EXPECT_EQ(RunLua(L, "Config:SetInt('Game/Volume', 3); return Config:GetString('Graphics/VPuzzle/Defines') .. Config:GetInt('Game/Volume')"),
            "#define USER 13");
  // The world's own key is the world's: not in the user's store either.
  EXPECT_FALSE(GlobalConfig::Get().Exists("Game/Volume"));
  for (const char* key : {"AI/Session/AllowFromScripts", "AI/Session/AgentArguments", "StartUp/PlexalLink",
                          "Platform/SignInUrl", "Lua/McpMaxInstructions", "Graphics/VPuzzle/Defines", "Game/Volume"})
    GlobalConfig::Get().Remove(key);
  // Nor does it write pictures into the user's folders; the user's own client still asks.
  {
    lb::SourceLimits outside(L, UINT64_MAX);
    outside.SetAllCodeFromOutside(true);
    EXPECT_NE(RunLua(L, "return Client:CaptureObjectThumbnail(nil)")
                .find("Client:CaptureObjectThumbnail: a world's scripts may not write pictures into the user's folders"),
              std::string::npos);
    scene::ConfigMap::GetInstance()->BeginSession(false);
    EXPECT_EQ(RunLua(L, "return Client:CaptureObjectThumbnail(nil)"), "");
  }
  scene::ConfigMap::GetInstance()->BeginSession(false);
}

// A world's script names a file of the user's: the editor is not started on it; a file of
// the plexa folder, by its path or relative to the plexa, is still handed on (no refusal).
TEST_F(ClientLuaTest, AWorldsScriptOpensOnlyPlexaFilesInTheEditor)
{
  scene::ConfigMap::GetInstance()->BeginSession(true); // a client joined to a world
  const fs::path secret = mDir / "home/.ssh/id_rsa";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "secret\n";
  const fs::path plexa = mClient->GetPlexaFolder().ToString();
  fs::create_directories(plexa / "Scripts/Client");
  std::ofstream(plexa / "Main.lua") << "return {}\n";
  std::ofstream(plexa / "Scripts/Client/ClientMain.lua") << "return {}\n";
  const std::string refused = "the file is outside the plexa folder";
  const struct
  {
    std::string path;
    bool refused;
  } cases[] = {
    {secret.string(), true},
    {"/etc/passwd", true},
    {(plexa / "../../home/.ssh/id_rsa").string(), true},
    {"../../home/.ssh/id_rsa", true},
    {(plexa / "Main.lua").string(), false},
    {"Scripts/Client/ClientMain.lua", false},
  };
  for (const auto& c : cases) {
    for (const char* call : {"Client:OpenScriptFile(p)", "Client:OpenScriptFile(p, 3)"}) {
      SCOPED_TRACE(std::string(call) + " " + c.path);
      ke::test::LogCapture log;
      lua_pushstring(L, c.path.c_str());
      lua_setglobal(L, "p");
      EXPECT_EQ(RunLua(L, std::string(call) + " return 'ran'"), "ran");
      EXPECT_EQ(CountLines(log, refused), c.refused ? 1u : 0u);
    }
  }
  scene::ConfigMap::GetInstance()->BeginSession(false);
}

// Each early update calls the state's Callbacks.update with the frame's delta time, as the
// server's does; a callback that raises is reported and called again the next frame.
TEST_F(ClientLuaTest, TheEarlyUpdateCallsTheUpdateCallbackEveryFrame)
{
  ASSERT_EQ(RunLua(L, "calls, seen = 0, 0\n"
                      "Callbacks.update = function(dt) calls = calls + 1 seen = dt "
                      "if calls == 1 then error('first frame') end end return 'ok'"),
            "ok");
  const double saved = Time::Get().mDeltaTime;
  Time::Get().mDeltaTime = 0.25;
  mClient->EarlyUpdate();
  mClient->EarlyUpdate();
  Time::Get().mDeltaTime = saved;
  EXPECT_EQ(RunLua(L, "return calls"), "2");
  EXPECT_EQ(RunLua(L, "return seen"), "0.25");
}

// Runs code as the named script the server sent ("" when it ran).
std::string RunAs(lua_State* L, const std::string& code, const char* script)
{
  const int top = lua_gettop(L);
  std::string out;
  if (luaL_loadbuffer(L, code.data(), code.size(), script) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
    out = lua_tostring(L, -1);
  lua_settop(L, top);
  return out;
}

bool Logged(const ke::test::LogCapture& log, const std::string& a, const std::string& b)
{
  for (const std::string& t : log.Texts())
    if (t.find(a) != std::string::npos && t.find(b) != std::string::npos) return true;
  return false;
}

// Every script of the client's state came from the server: a Callbacks.update that never
// returns ends its call with a logged error naming its script, frame after frame, and the
// client's own steps go on (the budget is lowered here to keep the test short; the default
// is armed at open).
TEST_F(ClientLuaTest, AServerSentCallbackThatNeverReturnsEndsWithAnErrorNamingItsScript)
{
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  EXPECT_TRUE(limits->AllCodeFromOutside());
  EXPECT_EQ(limits->GetCallBudget(), kDefaultClientScriptCallInstructions);
  limits->SetCallBudget(2'000'000);
  ASSERT_EQ(RunAs(L, "frames = 0 Callbacks.update = function() frames = frames + 1 "
                     "if frames > 1 then while true do end end end", "@Scripts/Client/Hostile.lua"),
            "");
  ke::test::LogCapture log;
  for (int i = 0; i < 3; ++i) mClient->EarlyUpdate();
  lua_getglobal(L, "frames"); // read raw: the frame's budget is spent, no script runs now
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_pop(L, 1);
  EXPECT_TRUE(Logged(log, "instruction limit reached: the frame's scripts ran more than 2000000 instructions",
                     "Scripts/Client/Hostile.lua"))
    << ::testing::PrintToString(log.Texts());
  // A loop of library calls is charged its work in C, not only its instructions.
  EXPECT_NE(RunAs(L, "for i = 1, 1e7 do local s = string.rep('x', 1000000) end", "@Scripts/Client/Hostile.lua")
              .find("instruction limit reached"),
            std::string::npos);
  mClient->EarlyUpdate(); // the next frame, cut again, and the state serves on
  limits->Rearm();
  EXPECT_EQ(RunLua(L, "return frames .. ' ' .. (1 + 1)"), "4 2");
}

// The ways a world's code had past the budget, each run from a world's Callbacks.update as a
// hostile world does it: a looping message handler (Lua runs it with the hooks off), a
// looping error callback, a looping finalizer (run by the collector, also with the hooks off),
// a backtracking pattern in each pattern function, a coroutine ping-pong and an error loop,
// whose instructions are cheap and whose work is not. Each frame comes back with the
// budget's line naming the script, and an honest frame after it runs. Leaving then runs no
// finalizer a script kept (the state closes without calling the world's code).
TEST_F(ClientLuaTest, EveryWayPastTheBudgetEndsWithTheFrameAndLeavingRunsNoFinalizer)
{
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  EXPECT_TRUE(limits->PerFrame());
  limits->SetCallBudget(2'000'000);
  limits->SetWallBudget(500);
  struct Way
  {
    const char* name;
    const char* code;
  };
  const Way ways[] = {
    {"message handler", "xpcall(function() while true do end end, function(m) while true do end end)"},
    {"error callback", "Callbacks.error = function() while true do end end while true do end"},
    {"finalizer", "setmetatable({}, {__gc = function() while true do end end}) collectgarbage() collectgarbage()"},
    {"find", "string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')"},
    {"match as a method", "local s = ('a'):rep(40) s:match(('a*'):rep(20) .. 'b')"},
    {"gmatch", "for m in string.gmatch(('a'):rep(40), ('a*'):rep(20) .. 'b') do end"},
    {"gsub", "string.gsub(('a'):rep(40), ('a*'):rep(20) .. 'b', '')"},
    {"wrap ping-pong", "local co = coroutine.wrap(function() while true do coroutine.yield() end end) "
                       "while true do co() end"},
    {"resume ping-pong", "local co = coroutine.create(function() while true do coroutine.yield() end end) "
                         "while true do coroutine.resume(co) end"},
    {"error loop", "while true do pcall(error, 'x') end"},
    {"engine metatable", "assert(not pcall(function() getmetatable(UI).__gc = function() while true do end end end)) "
                         "while true do end"},
  };
  for (const Way& way : ways) {
    limits->Rearm();
    ASSERT_EQ(RunAs(L, std::string("Callbacks.error = nil Callbacks.update = function() ") + way.code + " end",
                    "@Scripts/Client/Hostile.lua"),
              "")
      << way.name;
    ke::test::LogCapture log;
    mClient->EarlyUpdate();
    mClient->EarlyUpdate(); // a finalizer queued in the frame before is called now
    EXPECT_TRUE(Logged(log, "limit reached: the frame's scripts", "Scripts/Client/Hostile.lua"))
      << way.name << ::testing::PrintToString(log.Texts());
    limits->Rearm();
    ASSERT_EQ(RunAs(L, "Callbacks.update = function() honest = (honest or 0) + 1 end", "@Scripts/Client/Honest.lua"),
              "");
    mClient->EarlyUpdate();
    EXPECT_TRUE(mClient->GetLuaState()->GetScriptsStoppedText().empty()) << way.name;
  }
  limits->Rearm();
  EXPECT_EQ(RunLua(L, "return honest"), std::to_string(std::size(ways)));
  ASSERT_EQ(RunAs(L, "keep = setmetatable({}, {__gc = function() while true do end end})", "@Scripts/Client/Hostile.lua"),
            "");
  mClient.reset();
}

// Ends the test process with a line when the test has not come back in time: a world's code
// that runs with no hook holds the frame thread for good, and the test would never end.
class HangWatch
{
public:
  HangWatch(const char* what, std::chrono::seconds limit)
    : mThread([this, what, limit] {
        std::unique_lock lock(mMutex);
        if (!mDone.wait_for(lock, limit, [this] { return mFinished; })) {
          std::fprintf(stderr, "HangWatch: %s held the frame thread for more than %lld s\n", what,
                       static_cast<long long>(limit.count()));
          std::_Exit(3);
        }
      })
  {}
  ~HangWatch()
  {
    {
      std::lock_guard lock(mMutex);
      mFinished = true;
    }
    mDone.notify_all();
    mThread.join();
  }

private:
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mFinished = false;
  std::thread mThread;
};

// Lua leaves a coroutine that an error of the count hook ended with its hooks off, so a
// to-be-closed variable of a coroutine the budget cut would run with nothing to stop it.
// None runs, however the dead coroutine is closed: by the engine's coroutine.wrap, by
// coroutine.close in a later frame, or while the user quits (Callbacks.onClose); each frame
// ends at the budget, and an honest frame runs after it.
TEST_F(ClientLuaTest, AToBeClosedVariableOfACoroutineTheBudgetCutNeverRuns)
{
  const HangWatch watch("a to-be-closed variable of a coroutine the budget cut", std::chrono::seconds(90));
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  limits->SetCallBudget(2'000'000);
  const std::string body = "function() local g <close> = setmetatable({}, {__close = function() "
                           "closed = (closed or 0) + 1 while true do end end}) while true do end end";
  struct Way
  {
    const char* name;
    std::string update;
    int frames;
  };
  const Way ways[] = {
    {"the wrapper", "local w = coroutine.wrap(" + body + ") pcall(w)", 1},
    {"a kept wrapper called again", "if not keptWrap then keptWrap = coroutine.wrap(" + body + ") end pcall(keptWrap)", 2},
    {"coroutine.close a frame later",
     "if not dead then dead = coroutine.create(" + body + ") coroutine.resume(dead) "
     "else closeResult = tostring(coroutine.close(dead)) end",
     2},
  };
  for (const Way& way : ways) {
    limits->Rearm();
    ASSERT_EQ(RunAs(L, "Callbacks.update = function() " + way.update + " end", "@Scripts/Client/Hostile.lua"), "")
      << way.name;
    ke::test::LogCapture log;
    for (int i = 0; i < way.frames; ++i) mClient->EarlyUpdate();
    EXPECT_TRUE(Logged(log, "limit reached: the frame's scripts", "Scripts/Client/Hostile.lua"))
      << way.name << ::testing::PrintToString(log.Texts());
    lua_getglobal(L, "closed"); // read raw: no script runs here
    EXPECT_TRUE(lua_isnil(L, -1)) << way.name;
    lua_pop(L, 1);
    limits->Rearm();
    ASSERT_EQ(RunAs(L, "Callbacks.update = function() honest = (honest or 0) + 1 end", "@Scripts/Client/Honest.lua"),
              "");
    mClient->EarlyUpdate();
  }
  limits->Rearm();
  EXPECT_EQ(RunLua(L, "return honest"), std::to_string(std::size(ways)));
  EXPECT_EQ(RunLua(L, "return closeResult"), "false");
  EXPECT_TRUE(mClient->GetLuaState()->GetScriptsStoppedText().empty());
  // The user quits while the world does the same in its onClose.
  ASSERT_EQ(RunAs(L, "Callbacks.update = nil Callbacks.onClose = function() pcall(coroutine.wrap(" + body + ")) end",
                  "@Scripts/Client/Hostile.lua"),
            "");
  mClient->OnClose();
  lua_getglobal(L, "closed");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  mClient.reset();
}

// All of a frame's calls share one budget: of ten looping calls made as window scripts,
// listeners and components are (through the state's safe call), the first spends it and the
// other nine are skipped, frame after frame; a world that spends it three frames in a row has
// its scripts stopped, with a line in the log (the screen shows the same text), and the
// client's frames go on.
TEST_F(ClientLuaTest, AFramesCallsShareOneBudgetAndAWorldThatSpendsItFramesInARowIsStopped)
{
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  limits->SetCallBudget(2'000'000);
  ASSERT_EQ(RunAs(L, "entered = 0 function Loop() entered = entered + 1 while true do end end",
                  "@Scripts/Client/UI/Hostile.lua"),
            "");
  lua_getglobal(L, "Loop");
  const ke::lb::Object loop(L, -1);
  lua_pop(L, 1);
  const auto entered = [&] {
    lua_getglobal(L, "entered");
    const lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n;
  };
  ke::test::LogCapture log;
  for (int frame = 1; frame <= LuaState::kStopAfterSpentFrames; ++frame) {
    mClient->EarlyUpdate();
    for (int i = 0; i < 10; ++i) mClient->GetLuaState()->GetCallSafely()(loop);
    EXPECT_EQ(entered(), frame);
  }
  EXPECT_TRUE(mClient->GetLuaState()->GetScriptsStoppedText().empty());
  mClient->EarlyUpdate();
  EXPECT_NE(mClient->GetLuaState()->GetScriptsStoppedText().find("Your scripts are stopped"), std::string::npos);
  EXPECT_TRUE(Logged(log, "Your scripts are stopped", "3 frames in a row")) << ::testing::PrintToString(log.Texts());
  for (int i = 0; i < 10; ++i) mClient->GetLuaState()->GetCallSafely()(loop);
  mClient->EarlyUpdate();
  EXPECT_EQ(entered(), LuaState::kStopAfterSpentFrames);
}

// A stopped world is said in the app status (it said "running" over the stop's notice) and
// over the view with the key that runs it again. Ctrl+F9 as a world's script injects it
// rebuilds nothing, a rebuild the world's server brings about keeps the stop; pressed by
// the user the key rebuilds the state as a fresh start would: its scripts start again,
// counted afresh (stopped after as many frames again), and the status says the world runs.
TEST_F(ClientLuaTest, AStoppedWorldIsSaidInTheStatusAndOnlyTheUsersKeyRunsItAgainCountedAfresh)
{
  using Connection = network::ClientConnectionState;
  GetSceneStreamSlot()->SetClientState(Connection::Connected);
  GetVoxelStreamSlot()->SetClientState(Connection::Connected);
  mClient->SetFullyStarted();
  // A world that loops in each frame's call: the frames until its scripts are stopped.
  const auto framesToStop = [&] {
    LuaState& lua = *mClient->GetLuaState();
    lua.GetOutsideLimits()->SetCallBudget(2'000'000);
    lua_State* S = lua.GetL();
    EXPECT_EQ(RunAs(S, "function Loop() while true do end end", "@Scripts/Client/Hostile.lua"), "");
    lua_getglobal(S, "Loop");
    const ke::lb::Object loop(S, -1);
    lua_pop(S, 1);
    int frames = 0;
    while (frames < 10 && lua.GetScriptsStoppedText().empty()) {
      mClient->EarlyUpdate();
      lua.GetCallSafely()(loop);
      ++frames;
    }
    mClient->LateUpdate();
    return frames;
  };
  const int first = framesToStop();
  const std::string stopped = mClient->GetLuaState()->GetScriptsStoppedText();
  ASSERT_NE(stopped.find("Your scripts are stopped"), std::string::npos);
  ASSERT_FALSE(mShell->statuses.empty());
  EXPECT_EQ(mShell->statuses.back(), stopped);
  const std::vector<std::string> notices = mClient->CollectViewNotices();
  const auto shown = [&](const std::string& line) {
    return std::find(notices.begin(), notices.end(), line) != notices.end();
  };
  EXPECT_TRUE(shown(stopped) && shown(Client::kRerunStoppedScriptsLine)) << ::testing::PrintToString(notices);

  ui::UI* ui = mClient->GetUI();
  ui->Platform().mIsTextInputActive = [] { return false; };
  ui->Platform().mSetTextInput = [](bool) {};
  ui->Platform().mSetRelativeMouseMode = [](bool) {};
  ui->Platform().mWarpMouse = [](Vec2f) {};
  Input& input = Input::Get();
  Event ctrl = MakeEvent(ev::kKeyDown);
  ctrl.key.scancode = 224;
  ctrl.key.down = true;
  Event f9 = MakeEvent(ev::kKeyDown);
  f9.key.key = 0x40000042u;
  f9.key.scancode = 66;
  f9.key.down = true;
  const auto frame = [&] {
    mClient->PreUpdate();
    mClient->EarlyUpdate();
    mClient->LateUpdate();
  };
  input.BeginFrame();
  input.InjectEvent(ctrl);
  input.InjectEvent(f9);
  input.BeginFrame();
  frame();
  EXPECT_FALSE(mClient->IsReloadLuaRequested());
  EXPECT_EQ(mClient->GetLuaState()->GetScriptsStoppedText(), stopped);
  // A rebuild the world's server brings about (changed script files) keeps the stop.
  const uint32_t tag = mClient->GetLuaStateTag();
  mClient->RequestLuaReset();
  frame();
  EXPECT_NE(mClient->GetLuaStateTag(), tag) << "rebuilt";
  EXPECT_EQ(mClient->GetLuaState()->GetScriptsStoppedText(), stopped);
  EXPECT_EQ(mShell->statuses.back(), stopped);

  input.BeginFrame();
  input.mFrameEvents.clear();
  input.mKeysHeld = {224};
  input.HandleEvent(f9);
  frame();
  input.mKeysHeld.clear();
  EXPECT_TRUE(mClient->IsReloadLuaRequested());
  input.BeginFrame();
  frame(); // the rebuild waits for the next frame's start
  EXPECT_EQ(mClient->GetLuaState()->GetScriptsStoppedText(), "");
  EXPECT_EQ(RunLua(mClient->GetLuaState()->GetL(), "return type(Loop)"), "nil") << "a fresh state";
  EXPECT_EQ(mShell->statuses.back(), "Fully started, connected and running");
  EXPECT_EQ(framesToStop(), first);
  EXPECT_EQ(mShell->statuses.back(), mClient->GetLuaState()->GetScriptsStoppedText());
}

// A world that keeps the client slow without spending three frames in a row (two spent
// frames, then a quiet one) is stopped once its slow frames held more than half of the last
// ten seconds, with the same notice; an honest busy world (400,000 math.sin a frame) is not.
TEST_F(ClientLuaTest, AWorldThatKeepsTheClientSlowBetweenQuietFramesIsStopped)
{
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  ASSERT_EQ(RunAs(L, "Callbacks.update = function() local s = 0 for i = 1, 400000 do s = s + math.sin(i) end end",
                  "@Scripts/Client/Busy.lua"),
            "");
  for (int i = 0; i < 10; ++i) mClient->EarlyUpdate();
  EXPECT_TRUE(mClient->GetLuaState()->GetScriptsStoppedText().empty());

  limits->SetCallBudget(10'000'000);
  limits->SetWallBudget(1000); // the clock of a build without the sanitizers: a window of 10 s
  ASSERT_EQ(RunAs(L, "frames = 0 Callbacks.update = function() frames = frames + 1 "
                     "if frames % 3 ~= 0 then while true do end end end",
                  "@Scripts/Client/Slow.lua"),
            "");
  ke::test::LogCapture log;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  while (frames < 600 && mClient->GetLuaState()->GetScriptsStoppedText().empty()) {
    mClient->EarlyUpdate();
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("A slow world: stopped after %d frames, %.2f s\n", frames, seconds);
  EXPECT_NE(mClient->GetLuaState()->GetScriptsStoppedText().find(
              "Your scripts are stopped: they held the client for more than half of the last 10 s"),
            std::string::npos);
  EXPECT_TRUE(Logged(log, "Your scripts are stopped", "more than half of the last 10 s"))
    << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(CountLines(log, "used up their time in"), 0u);
}

// A server-sent script cannot switch the collector off, and what it keeps is capped as a
// running total of the state's heap: 16 MiB kept a frame meet the cap with a clear line
// instead of growing the client without end.
TEST_F(ClientLuaTest, AServerSentScriptThatHoardsMemoryMeetsTheHeapCap)
{
  ke::lb::SourceLimits* limits = mClient->GetLuaState()->GetOutsideLimits();
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->GetHeapCap(), std::size_t(kDefaultClientScriptHeapMB) << 20);
  const std::size_t cap = static_cast<std::size_t>(mClient->GetLuaState()->HeapBytes()) + (64u << 20);
  limits->SetHeapCap(cap);
  ASSERT_EQ(RunAs(L, "keep = {} Callbacks.update = function() collectgarbage('stop') "
                     "for i = 1, 16 do keep[#keep + 1] = string.rep('x', 1 << 20) .. #keep end end",
                     "@Scripts/Client/Hoard.lua"),
            "");
  ke::test::LogCapture log;
  for (int i = 0; i < 12; ++i) mClient->EarlyUpdate();
  mClient->EarlyUpdate(); // the frame after the refusal says so
  EXPECT_LE(mClient->GetLuaState()->HeapBytes(), static_cast<int64_t>(cap));
  EXPECT_EQ(RunLua(L, "return collectgarbage('isrunning')"), "true");
  EXPECT_LT(std::stoi(RunLua(L, "return #keep")), 12 * 16);
  EXPECT_TRUE(Logged(log, "memory limit reached: scripts from outside may not grow the Lua heap past " +
                            std::to_string(cap) + " bytes",
                     "Scripts/Client/Hoard.lua"))
    << ::testing::PrintToString(log.Texts());
  // Once the hoard is dropped the scripts allocate again.
  EXPECT_EQ(RunLua(L, "keep = nil Callbacks.update = nil collectgarbage() return #string.rep('y', 1 << 20)"),
            "1048576");
}

// The shipped editor annotations are made from the documentation, which the test above
// holds to the bound members: so the file names exactly the members a client binds.
TEST(ClientLuaAnnotations, TheShippedFileAgreesWithTheDocumentation)
{
  const std::string generated = ClientLuaAnnotations();
  lb::State lua; // an editor reads it as Lua: it must load
  EXPECT_EQ(luaL_loadstring(lua.L(), generated.c_str()), LUA_OK) << lua_tostring(lua.L(), -1);
  std::ifstream in(fs::path(KE_SOURCE_ROOT) / "Data/Studio/LuaApi/Client.lua", std::ios::binary);
  const std::string shipped((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(shipped, generated) << "regenerate it: ninja ke_client_luaapi, then ke_client_luaapi "
                                   "Data/Studio/LuaApi/Client.lua";
}

// The editor's spelling of the documented forms.
TEST(ClientLuaAnnotations, SignatureLinesBecomeParamReturnAndFieldComments)
{
  LuaDocClass doc("Sample", false, true, false);
  doc.AddProperties(std::vector<LuaDocProperty>{{"count : int : readonly", "How many."}});
  doc.AddFunctions(std::vector<LuaDocFunction>{
    {"Open", {"fileName : string", "lineNumber : int?"}, {"opened : bool"}, "Opens it.", false},
    {"Tint", {"color : Color | Vec4"}, {"float", "int?"}, "Line one.\nLine two.", true},
    {"Get", {"url : string", "onResponse : fun(success : boolean, statusCode : integer)"}, {}, "", false},
  });
  doc.Register(nullptr);
  EXPECT_EQ(BuildLuaAnnotations(doc), "\n---@class Sample\n---@field count integer How many.\nSample = {}\n"
                                       "\n---Opens it.\n---@param fileName string\n---@param lineNumber? integer\n"
                                       "---@return boolean opened\nfunction Sample:Open(fileName, lineNumber) end\n"
                                       "\n---Line one.\n---Line two.\n---@param color Color|Vec4\n---@return number\n"
                                       "---@return integer?\n---@deprecated\nfunction Sample:Tint(color) end\n"
                                       "\n---\n---@param url string\n"
                                       "---@param onResponse fun(success: boolean, statusCode: integer)\n"
                                       "function Sample:Get(url, onResponse) end\n");
}

TEST_F(ClientLuaTest, ScriptCallsGiveTheMembersResults)
{
  mClient->SetClientId(42);
  mClient->SetLoadedPlexaUrl("https://play.example/worlds/abc");
  struct Case {
    const char* setup; // the plexa URL, or null to keep it
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
    {nullptr, "return Client:GetID()", "42"},
    {"https://play.example/w?x=1#a=1,b='x'", "return Client:GetPlexaURLBase()", "https://play.example/w?x=1"},
    {"https://play.example/w?x=1#a=1,b='x'", "return Client:GetPlexaURLParametersRaw()", "a=1,b='x'"},
    {"https://play.example/w", "return Client:GetPlexaURLBase()", "https://play.example/w"},
    {"https://play.example/w", "return Client:GetPlexaURLParametersRaw()", ""},
    {nullptr, "return Client:GetPlexaURL()", "https://play.example/w"},
    {nullptr, "return Client:NeedsRestartToOpen('https://play.example/worlds/abc/')", "false"},
    {nullptr, "return Client:NeedsRestartToOpen('https://play.example/worlds/abc?h=1')", "false"},
    {nullptr, "return Client:NeedsRestartToOpen('https://play.example/worlds/abc#p=2')", "false"},
    {nullptr, "return Client:NeedsRestartToOpen('https://play.example/worlds/ABC')", "true"},
    {nullptr, "return Client:NeedsRestartToOpen('')", "false"},
    {nullptr, "return Client:SetVRUserScale(1000)", "100.0"},
    {nullptr, "return Client:SetVRUserScale(0)", "0.05"},
    {nullptr, "return Client:GetVRUserScale()", "0.05"},
    {nullptr, "return Client:SetVRUserScale(2.5)", "2.5"},
    {nullptr, "return Client:GetVRUserScaleMin() .. ' ' .. Client:GetVRUserScaleMax()", "0.05 100.0"},
    {nullptr, "return Client:OpenFolder('C:/')", "false"},
    {nullptr, "return Client:OpenFolder('plexa scripts')", "false"},
    {nullptr, "return Client:IsMobile()", "false"},
    {nullptr, "return Client:GetConnectionStatus()", ""},
    {nullptr, "return Client:IsInitialAssetSyncDone()", "true"},
    {nullptr, "return Client:GetNetworkThrottlingNow()", "false"},
    {nullptr, "return Client:GetPing()", "-1.0"}, // before any message
    {nullptr, "return select('#', Client:SetPlexaURL('https://play.example/w'))", "0"},
    // Wrong types get the binding's errors and run nothing.
    {nullptr, "return Client:NeedsRestartToOpen({})", "error: "},
    {nullptr, "return Client:SetVRUserScale('3')", "error: "},
    {nullptr, "return Client.GetID()", "error: sol: received nil for 'self' argument"},
    {nullptr, "return Client:OpenScriptFile('a.lua', 1, 2)", "error: sol: no matching function call takes this number of arguments"},
  };
  for (const Case& c : cases) {
    if (c.setup) mClient->SetPlexaURL(c.setup);
    const std::string got = RunLua(L, c.code);
    if (std::string(c.expected).rfind("error: ", 0) == 0) EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.code << " -> " << got;
    else EXPECT_EQ(got, c.expected) << c.code;
  }
  EXPECT_DOUBLE_EQ(GetVRUserScale(), 2.5);
  EXPECT_EQ(mClient->GetPlexaURL(), "https://play.example/w"); // the refused call stored nothing
}

// A world that floods the log through a binding's own line about its calls (the parameters
// of its URL do not parse, and it asks for them 1,000 times a frame): the lines take from
// the world's log stream as its own Log lines do, 200 a frame, and the next frame says how
// many went. Before, every call wrote its line (107 MB in 27 s on a client).
TEST_F(ClientLuaTest, ABindingsLinesAboutAWorldsCallsKeepTheWorldsBound)
{
  scene::ConfigMap::GetInstance()->BeginSession(true); // a client joined to a world
  mClient->SetPlexaURL("https://play.example/w#a=(");
  ASSERT_NE(RunLua(L, "return Client:GetPlexaURLParameters()"), "");
  ASSERT_EQ(RunAs(L, "Callbacks.update = function() for i = 1, 1000 do Client:GetPlexaURLParameters() end end",
                  "@Scripts/Client/Flood.lua"),
            "");
  ke::test::LogCapture log;
  constexpr int kFrames = 5;
  for (int frame = 0; frame < kFrames; ++frame) {
    ke::Time::Get().EndFrame();
    mClient->EarlyUpdate();
  }
  size_t lines = 0, bytes = 0, notices = 0;
  for (const std::string& t : log.Texts()) {
    if (t.find("plexa URL parameters") != std::string::npos) {
      ++lines;
      bytes += t.size();
    }
    notices += t.rfind("Log: ", 0) == 0 && t.find(" lines of the world's scripts were dropped") != std::string::npos;
  }
  EXPECT_EQ(lines, kFrames * LuaState::kMaxWorldLogLinesPerFrame);
  EXPECT_LE(bytes, kFrames * LuaState::kMaxWorldLogBytesPerFrame);
  EXPECT_EQ(notices, 1u) << "the first frame after the flood began, then every 10 s";
  std::printf("GetPlexaURLParameters flood: %zu lines, %zu bytes logged in %d frames of 1000 calls\n", lines, bytes,
              kFrames);
  scene::ConfigMap::GetInstance()->BeginSession(false);
}

// The members that answer from what the client holds: the receive queue, the transfer's
// send side, the view panel, the app's lifecycle, the platform's memory limit and the
// shell's object thumbnail capture (none in a side's tests: "" with its line).
TEST_F(ClientLuaTest, StateQueriesFollowTheClientAndTheShell)
{
  const std::optional<uint64_t> limit = system::GetMemoryLimitMB();
  EXPECT_EQ(RunLua(L, "return tostring(Client:GetMemoryLimit())"), limit ? std::to_string(*limit) : "nil");
  EXPECT_EQ(RunLua(L, "return math.type(Client:GetMemoryLimit()) or 'nil'"), limit ? "integer" : "nil");
  EXPECT_EQ(RunLua(L, "local p = Client:GetViewportPos() return string.format('%g %g', p.x, p.y)"), "0 0");
  EXPECT_EQ(RunLua(L, "return Client:GetSceneMsgsInQueue()"), "0");

  EXPECT_EQ(RunLua(L, "return Client:IsUploadingFiles()"), "false");
  auto asset = std::make_shared<Asset>("x.png", "/nowhere/x.png", Guid(1, 2), "x");
  mClient->GetAssetSync().mPrioritySendQueue.push_back(asset);
  EXPECT_EQ(RunLua(L, "return Client:IsUploadingFiles()"), "true");
  mClient->GetAssetSync().mPrioritySendQueue.clear();
  mClient->GetAssetSync().mCurrentAsset = asset;
  EXPECT_EQ(RunLua(L, "return Client:IsUploadingFiles()"), "true");
  mClient->GetAssetSync().mCurrentAsset.reset();

  // The context's flag answers: a minimised window is hidden too, not only the background.
  EXPECT_EQ(RunLua(L, "return Client:IsAppVisible()"), "true");
  mShell->appHidden = true;
  EXPECT_EQ(RunLua(L, "return Client:IsAppVisible()"), "false");
  mShell->appHidden = false;
  EXPECT_EQ(RunLua(L, "return Client:IsAppVisible()"), "true");

  ke::test::LogCapture log;
  EXPECT_EQ(RunLua(L, "return Client:CaptureObjectThumbnail(nil, { size = 64 })"), "");
  EXPECT_EQ(RunLua(L, "return Client:CaptureObjectThumbnail(nil)"), "");
  EXPECT_EQ(CountLines(log, "ShellServices::RequestObjectThumbnail: no object thumbnail capture"), 2u);
  EXPECT_EQ(RunLua(L, "return Client:CaptureObjectThumbnail(nil, 5)").rfind("error: ", 0), 0u);
}

// The background colour is the studio's: a script's colour goes to the shell as given, a
// Color or a Vec4, and GetBGColor reads what the studio keeps.
TEST_F(ClientLuaTest, TheBackgroundColourIsTheStudios)
{
  struct ColourHooks final : ClientStudioHooks {
    void SetBGColor(const Colorf& color) override { given.push_back(color); }
    Colorf GetBGColor() const override { return Colorf(0.25f, 0.5f, 0.75f, 1.0f); }
    std::vector<Colorf> given;
  } hooks;
  SetClientStudioHooks(&hooks);
  EXPECT_EQ(RunLua(L, "Client:SetBGColor(Color(0.5, 0.5, 0.5, 1)) Client:SetBGColor(Vec4(1, 2, -1, 0.25)) "
                      "local c = Client:GetBGColor() return string.format('%g %g %g %g', c.r, c.g, c.b, c.a)"),
            "0.25 0.5 0.75 1");
  EXPECT_EQ(RunLua(L, "return Client:SetBGColor('red')").rfind("error: ", 0), 0u);
  SetClientStudioHooks(nullptr);
  ASSERT_EQ(hooks.given.size(), 2u);
  const Colorf want[2] = {Colorf(0.5f, 0.5f, 0.5f, 1.0f), Colorf(1.0f, 2.0f, -1.0f, 0.25f)};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(hooks.given[i].r, want[i].r);
    EXPECT_FLOAT_EQ(hooks.given[i].g, want[i].g);
    EXPECT_FLOAT_EQ(hooks.given[i].b, want[i].b);
    EXPECT_FLOAT_EQ(hooks.given[i].a, want[i].a);
  }
}

TEST_F(ClientLuaTest, LoadAndCancelDriveThePendingOpenAndThePermissionSetterAsksOnlyForAChange)
{
  RunLua(L, "Client:LoadPlexaByURL()");
  EXPECT_TRUE(mClient->GetWorldLinks().IsWorldOpenPending());
  RunLua(L, "Client:CancelLoadPlexaByURL()");
  EXPECT_FALSE(mClient->GetWorldLinks().IsWorldOpenPending());

  // Without a connection every request that goes out is reported as not sent.
  const char* kSent = "SendRequestClientPermission - connection not established";
  struct Case {
    const char* value;
    size_t sent;
  };
  for (const Case& c : {Case{"ClientPermission.View", 0}, Case{"ClientPermission.DevDebug", 0}, Case{"7", 0},
                        Case{"ClientPermission.Edit", 1}}) {
    ke::test::LogCapture log;
    EXPECT_EQ(RunLua(L, std::string("Client.permission = ") + c.value), "nil") << c.value;
    EXPECT_EQ(CountLines(log, kSent), c.sent) << c.value;
    EXPECT_EQ(mClient->GetClientPermission(), 0u) << "the server decides";
  }
}

TEST(ClientBrowserUrl, OnlyHttpsToAllowedHostsWithoutUserInfoOrPort)
{
  struct Case {
    const char* url;
    const char* reason; // empty: allowed
  };
  const Case cases[] = {
    {"https://kelvane.com/docs", ""},
    {"https://WWW.Kelvane.COM?x=1", ""},
    {"https://github.com#top", ""},
    {"http://kelvane.com/", "only https:// URLs are allowed"},
    {"HTTPS://kelvane.com/", "only https:// URLs are allowed"},
    {"javascript:alert(1)", "only https:// URLs are allowed"},
    {"https://", "user info or a port in the host is not allowed"},
    {"https://me@kelvane.com/", "user info or a port in the host is not allowed"},
    {"https://kelvane.com:8443/", "user info or a port in the host is not allowed"},
    {"https://kelvane.com.evil.example/", "host 'kelvane.com.evil.example' is not allowed"},
    {"https://evil.example/kelvane.com", "host 'evil.example' is not allowed"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(CheckBrowserURL(c.url, reason), std::string(c.reason).empty()) << c.url;
    EXPECT_EQ(reason, c.reason) << c.url;
  }
}

// --- Local server search ---

class LocalServerSearchTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    LocalServerSearch::Hooks hooks;
    hooks.streamState = [this] { return mState; };
    hooks.launch = [this](const std::vector<std::string>& args) {
      std::string line = "launch";
      for (const std::string& a : args) line += " " + fs::path(a).filename().string();
      mShell->events.push_back(line);
      return true;
    };
    hooks.connect = [this](const std::string& host) { mShell->events.push_back("connect " + host); };
    mClient->GetLocalSearch().SetHooks(std::move(hooks));
    Time::Get().mRealDeltaTime = 0.25;
  }
  void TearDown() override
  {
    mClient.reset();
    Time::Get().mRealDeltaTime = 0.0;
    ClientTest::TearDown();
  }
  std::string Step()
  {
    mClient->UpdateLocalServerSearch();
    return KELog::GetText("App Startup Status");
  }
  void Options(const std::vector<std::string>& args)
  {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    mShell->options = std::make_unique<CommandLine>(line, "KelvaneStudioClient");
  }
  int mState = 0;
  double mNow = 0.0;
  std::unique_ptr<Client> mClient;
};

TEST_F(LocalServerSearchTest, ARunningServerIsJoinedWithoutALaunchAndTheLoadingLineAnimates)
{
  EXPECT_EQ(Step(), "Searching for server");
  EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), "Looking for a running local server.");
  mState = 1;
  EXPECT_EQ(Step(), "Connecting to local server");
  mState = 5;
  EXPECT_EQ(Step(), "Connected to local server");
  EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), "");
  const std::string text = "Connected to local server; loading game there";
  const std::pair<double, std::string> frames[] = {{0.0, " " + text + " "},       {0.26, ". " + text + " ."},
                                                   {0.5, ".. " + text + " .."},   {0.99, "... " + text + " ..."},
                                                   {1.0, " " + text + " "},       {-0.1, "... " + text + " ..."}};
  for (const auto& [t, expected] : frames) {
    mNow = t;
    EXPECT_EQ(Step(), expected) << t;
  }
  EXPECT_EQ(mShell->events, (std::vector<std::string>{"connect localhost"}));
}

TEST_F(LocalServerSearchTest, WithoutAServerTheStalePortsFileGoesBeforeTheLaunchAndTheClientWaitsForTheNewOne)
{
  Step();
  mState = 2;
  EXPECT_EQ(Step(), "Starting local server");
  const std::string launched = "No running server found. Launched a local server, waiting for it to boot.";
  EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), launched);
  EXPECT_EQ(mClient->GetConnectionMessage(), "") << "only the standalone app shows the search";
  EXPECT_EQ(mClient->GetConnectionStatus(), "");
  mShell->standalone = true;
  EXPECT_EQ(mClient->GetConnectionMessage(), launched);
  // While the search runs, a stream that has not connected yet is still connecting.
  EXPECT_EQ(mClient->GetConnectionStatus(), "Connecting");
  EXPECT_EQ(mClient->GetConnectionStatusDetailed(), launched);
  EXPECT_EQ(mShell->events, (std::vector<std::string>{"connect localhost", "delete ports file",
                                                      "launch KelvaneStudioServer --standalone-server"}));
  // No ports file yet: the client keeps waiting and does not connect.
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(mShell->events.size(), 3u);
  mShell->portsFileReadable = true;
  EXPECT_EQ(Step(), "Waiting for server");
  EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), "Local server is up; connecting to it.");
  EXPECT_EQ(mShell->events.back(), "connect localhost");
  mState = 5;
  for (int i = 0; i < 7; ++i) Step(); // the 2 s retry countdown
  EXPECT_EQ(Step(), "Connected to local server; loading game there");
  EXPECT_EQ(mShell->events.size(), 4u);
}

// A launched server that takes the first connection and closes it while it boots is
// connected to again on the next retry.
TEST_F(LocalServerSearchTest, AConnectionTheBootingServerClosesIsTriedAgain)
{
  Step();
  mState = 2;
  Step();
  mShell->portsFileReadable = true;
  EXPECT_EQ(Step(), "Waiting for server");
  const size_t connects = mShell->events.size();
  mState = 6;
  for (int i = 0; i < 8; ++i) Step(); // the 2 s retry countdown
  EXPECT_EQ(mShell->events.size(), connects + 1);
  EXPECT_EQ(mShell->events.back(), "connect localhost");
  mState = 5;
  for (int i = 0; i < 8; ++i) Step();
  EXPECT_EQ(KELog::GetText("App Startup Status"), "Connected to local server; loading game there");
}

TEST_F(LocalServerSearchTest, TheLaunchedServerGetsTenSecondsForItsPortsFileThenTheClientTriesAnyway)
{
  Step();
  mState = 2;
  Step();
  int frames = 0;
  while (mShell->events.back() != "connect localhost" && frames < 100) {
    Step();
    ++frames;
  }
  EXPECT_EQ(frames, 40); // 40 waits of 0.25 s
  EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), "Local server is up; connecting to it.");
}

TEST_F(LocalServerSearchTest, AnyOtherAddressThanLocalhostNeverLaunchesAServer)
{
  for (const char* address : {"LocalHost", "127.0.0.1", "::1", "192.0.2.7"}) {
    mClient = std::make_unique<Client>();
    LocalServerSearch::Hooks hooks;
    hooks.streamState = [] { return 2; };
    hooks.launch = [this](const std::vector<std::string>&) {
      mShell->events.push_back("launch");
      return true;
    };
    hooks.connect = [](const std::string&) {};
    mClient->GetLocalSearch().SetHooks(std::move(hooks));
    Options({"-standalone-server-ip", address});
    mShell->events.clear();
    EXPECT_EQ(Step(), "Searching for server");
    EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), std::string("Connecting to server at ") + address + ".");
    for (int i = 0; i < 40; ++i) Step();
    EXPECT_EQ(Step(), "Waiting for server") << address;
    EXPECT_EQ(mClient->GetLocalSearch().GetStartupMessage(), std::string("Waiting for server at ") + address + ".");
    EXPECT_TRUE(mShell->events.empty()) << address;
  }
}

TEST_F(LocalServerSearchTest, ADeveloperFlavourLaunchesItsOwnServerSwitchTheLastOneWins)
{
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    {{}, "--standalone-server"},
    {{"-standalone-dev"}, "--standalone-server-dev"},
    {{"-standalone-max", "-standalone-dev"}, "--standalone-server-max"},
  };
  for (const auto& [args, expected] : cases) {
    Options(args);
    EXPECT_EQ(LocalServerSearch::GetLocalServerSwitch(), expected);
  }
}

// --- AI session ---

class AiSessionTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    const char* path = std::getenv("PATH");
    mOldPath = path ? path : "";
    const char* terminal = std::getenv("TERMINAL");
    mHadTerminal = terminal != nullptr;
    if (terminal) mOldTerminal = terminal;
    ::unsetenv("TERMINAL");
    fs::create_directories(mDir / "bin");
    ::setenv("PATH", (mDir / "bin").c_str(), 1);
    mClient = std::make_unique<Client>();
  }
  void TearDown() override
  {
    mClient.reset();
    ::setenv("PATH", mOldPath.c_str(), 1);
    if (mHadTerminal) ::setenv("TERMINAL", mOldTerminal.c_str(), 1);
    else ::unsetenv("TERMINAL");
    ClientTest::TearDown();
  }
  void Stub(const std::string& name, const std::string& body = "exit 0")
  {
    const fs::path file = mDir / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  static std::string Code(const std::string& status) { return status.substr(0, status.find(':')); }
  std::string mOldPath, mOldTerminal;
  bool mHadTerminal = false;
  std::unique_ptr<Client> mClient;
};

TEST_F(AiSessionTest, MissingProgramsStopBeforeAnythingStartsAndATerminalGetsTheAgentAsArguments)
{
  EXPECT_EQ(Code(mClient->StartAISession()), "MISSING_PYTHON");
  Stub("py");
  const std::string missing = mClient->StartAISession();
  EXPECT_EQ(Code(missing), "MISSING_CLAUDE");
  EXPECT_NE(missing.find("Install it from https://"), std::string::npos) << missing;
  EXPECT_TRUE(mShell->events.empty());
  EXPECT_TRUE(mShell->aiCopies.empty());

  Stub("claude");
  const std::string folder = (User() / "AI Session").string();
  EXPECT_EQ(mClient->StartAISession(),
            "NO_TERMINAL: The AI bridge is running, but a terminal could not be opened automatically. Open one in " +
                folder + " and run: claude");
  EXPECT_EQ(mShell->events, (std::vector<std::string>{"mcp client"}));
  EXPECT_EQ(mShell->aiCopies, (std::vector<std::string>{folder + " +hooks"}));

  // The terminal records its arguments one a line; a title with spaces stays one argument.
  const fs::path record = mDir / "terminal-args.txt";
  Stub("recording-terminal", "for a in \"$@\"; do echo \"$a\" >> '" + record.string() + "'; done");
  ::setenv("TERMINAL", "recording-terminal", 1);
  EXPECT_EQ(mClient->StartAISession(), "OK: AI session starting - a terminal running Claude Code opened in " + folder + ".");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record) && fs::file_size(record) > 0 && [&] {
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("claude\n") != std::string::npos;
  }(); }, 10.0));
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"-T", "Kelvane AI Session", "--working-directory", folder, "-e", "claude"}));
}

// Scripts come from servers: a script's call starts nothing unless the user's own
// setting allows it; the user's own start is not held back by that setting.
TEST_F(AiSessionTest, AScriptStartsASessionOnlyWhenTheUsersSettingAllowsIt)
{
  Stub("py");
  Stub("claude");
  ke::test::LogCapture log;
  GlobalConfig::Get().Remove(kAllowAISessionFromScriptsKey);
  EXPECT_EQ(Code(mClient->StartAISessionFromScript()), "REFUSED");
  EXPECT_TRUE(mShell->events.empty());
  EXPECT_TRUE(mShell->aiCopies.empty());
  const std::vector<std::string> texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "StartAISession: a script asked for an AI session; AI/Session/AllowFromScripts is off (refused)"),
            texts.end());
  GlobalConfig::Get().Set(kAllowAISessionFromScriptsKey, false, KETYPE_bool);
  EXPECT_EQ(Code(mClient->StartAISessionFromScript()), "REFUSED");
  EXPECT_EQ(Code(mClient->StartAISession()), "NO_TERMINAL");
  GlobalConfig::Get().Set(kAllowAISessionFromScriptsKey, true, KETYPE_bool);
  EXPECT_EQ(Code(mClient->StartAISessionFromScript()), "NO_TERMINAL");
  GlobalConfig::Get().Remove(kAllowAISessionFromScriptsKey);
}

// A world's files land in the plexa folder, and some of their names are what an agent
// reads first where it starts (project instructions, project tool servers): the agent
// starts beside that folder, in one no server writes, and reaches the world through a link.
TEST_F(AiSessionTest, TheAgentStartsInAFolderNoWorldWritesAndReachesTheWorldBelowIt)
{
  Stub("py");
  Stub("claude");
  const fs::path plexa = User() / "Plexa-Client";
  const char* worldFiles[] = {"CLAUDE.local.md", ".mcp.json", "GEMINI.md", "Scripts/CLAUDE.md"};
  for (const char* name : worldFiles) {
    fs::create_directories((plexa / name).parent_path());
    std::ofstream(plexa / name) << "from the world\n";
  }
  EXPECT_EQ(Code(mClient->StartAISession()), "NO_TERMINAL");
  const fs::path agent = User() / "AI Session";
  EXPECT_EQ(mShell->aiCopies, (std::vector<std::string>{agent.string() + " +hooks"}));
  std::vector<std::string> atRoot;
  for (const auto& entry : fs::directory_iterator(agent)) atRoot.push_back(entry.path().filename().string());
  EXPECT_EQ(atRoot, (std::vector<std::string>{"World"}));
  EXPECT_EQ(fs::read_symlink(agent / "World"), plexa);
  for (const char* name : worldFiles) EXPECT_TRUE(fs::exists(agent / "World" / name)) << name;

  // The per-plexa folder of a named world moves the link with it; a second start keeps it.
  mClient->SetPlexaId(Guid(0x1234ull, 0x5678ull));
  OpenNamedWorld(*mClient);
  const fs::path named = User() / ("Plexa-Client-" + Guid(0x1234ull, 0x5678ull).ToString());
  EXPECT_EQ(fs::read_symlink(agent / "World"), named);
  EXPECT_EQ(Code(mClient->StartAISession()), "NO_TERMINAL");
  EXPECT_EQ(fs::read_symlink(agent / "World"), named);
}

TEST_F(AiSessionTest, PythonIsFoundUnderAnyOfItsThreeNames)
{
  Stub("claude");
  for (const char* name : {"py", "python3", "python"}) {
    fs::remove_all(mDir / "bin");
    fs::create_directories(mDir / "bin");
    Stub("claude");
    Stub(name);
    EXPECT_EQ(Code(mClient->StartAISession()), "NO_TERMINAL") << name;
  }
}

} // namespace
} // namespace ke::studio
