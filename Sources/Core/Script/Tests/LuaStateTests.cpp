// The side's Lua state: opening and closing, collector modes, callbacks and text-only
// loading.
#include "LuaStateFixture.h"

#include "Core/Log/Log.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/FrameTime.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using ke::FilePath;
using ke::LuaState;
using ke::test::LuaStateTest;

TEST(LuaStateGC, ModeTexts)
{
  struct Case
  {
    const char* text;
    bool known;
    uint8_t mode;
  };
  const Case cases[] = {
    {"generational", true, 1}, {"incremental", true, 0}, {"Generational", false, 7},
    {" generational", false, 7}, {"", false, 7},         {"incremental ", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t mode = 7;
    EXPECT_EQ(LuaState::ParseGCMode(c.text, mode), c.known);
    EXPECT_EQ(mode, c.mode); // unchanged when not known
  }
  EXPECT_STREQ(LuaState::GCModeName(1), "generational");
  EXPECT_STREQ(LuaState::GCModeName(0), "incremental");
  EXPECT_STREQ(LuaState::GCModeName(9), "incremental");

  ke::test::LogCapture log;
  EXPECT_EQ(LuaState::GCModeFromOption("Generational", 1), 1);
  EXPECT_EQ(LuaState::GCModeFromOption("incremental", 1), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.Lines()[0].text,
            "Unknown Lua GC mode 'Generational' (expected 'generational' or 'incremental'), using generational");
}

TEST(LuaStateClosed, OperationsDoNothing)
{
  LuaState s(true, nullptr);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.GetGCMode(), 1);
  EXPECT_TRUE(s.IsPerClientSync());
  EXPECT_EQ(LuaState::FromLua(nullptr), nullptr);
  EXPECT_FALSE(s.HasCallback("update"));
  s.GCUpdate();
  s.GCFullCycles();
  s.CheckGCGrowth(0);
  s.CallbackUpdate(1.0);
  s.SetGCMode(0); // stored, applied on open
  EXPECT_EQ(s.GetGCMode(), 0);

  ke::test::LogCapture log;
  s.CallbackOnClose();
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"LuaState::CallbackOnClose - callback not found!"});
  log.Reset();
  std::string err;
  EXPECT_EQ(s.DoScript("return 1", err).Count(), 0);
  EXPECT_EQ(err, "Lua DoScript error, Lua state is not initialized!");
  EXPECT_EQ(s.DoFile("a.lua").Count(), 0);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Lua DoScript error, Lua state is not initialized!",
                                                   "Lua error, DoFile called but Lua state is not initialized!"}));
}

TEST(LuaStatePanic, LogsTwoLines)
{
  ke::test::LogCapture log;
  ke::LuaPanic(std::string("out of memory"));
  ke::LuaPanic(std::nullopt);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Lua is in a panic state and will now abort the application!",
                                                   "Error message: out of memory",
                                                   "Lua is in a panic state and will now abort the application!"}));
}

TEST_F(LuaStateTest, OpenSetsUpTheState)
{
  EXPECT_TRUE(state.IsOpen());
  EXPECT_TRUE(state.IsSystemScriptMode());
  EXPECT_EQ(LuaState::FromLua(L()), &state);
  EXPECT_EQ(Eval("return coroutine.wrap(function() return 1 end)()"), "1");
  // Scripts cannot reach the registry; and a replaced registry entry does not make
  // FromLua answer with it.
  EXPECT_EQ(Eval("return debug.getregistry"), "nil");
  static int other = 0;
  lua_pushlightuserdata(L(), &other);
  lua_setfield(L(), LUA_REGISTRYINDEX, "ke.LuaState");
  EXPECT_EQ(LuaState::FromLua(L()), nullptr);
  lua_pushlightuserdata(L(), &state);
  lua_setfield(L(), LUA_REGISTRYINDEX, "ke.LuaState");
  lua_State* co = lua_newthread(L());
  EXPECT_EQ(LuaState::FromLua(co), &state); // from a coroutine of the state too
  lua_pop(L(), 1);
  EXPECT_TRUE(LoggedContaining("Lua GC mode: generational ("));
  // Only base, coroutine, string, math, table and debug.
  EXPECT_EQ(Eval("return type(package), type(require), type(io), type(os), type(utf8)"), "nil");
  EXPECT_EQ(Eval("return type(coroutine) .. type(string) .. type(math) .. type(table) .. type(debug)"),
            "tabletabletabletabletable");
  EXPECT_EQ(Eval("return type(dofile)"), "function");

  log.Reset();
  lua_State* before = L();
  EXPECT_FALSE(state.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  EXPECT_EQ(L(), before);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Open Lua", "Init Lua Error, Lua state already initialized!",
                                                   "Init Lua Error, Lua state already initialized!"}));

  // Closed, then opened again (a Lua reset).
  state.CloseLua();
  EXPECT_FALSE(state.IsOpen());
  EXPECT_EQ(state.GetL(), nullptr);
  ASSERT_TRUE(state.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  EXPECT_EQ(Eval("return 1 + 1"), "2");
}

TEST_F(LuaStateTest, InitAndRemoveFileLoaders)
{
  ASSERT_TRUE(state.InitLua());
  EXPECT_TRUE(state.GetCallSafely().Valid());
  dir.Write("Plexa/main.lua", "return 'plexa'");
  dir.Write("ScriptSys/main.lua", "return 'system'");
  EXPECT_EQ(Eval("return dofile('main.lua')"), "system");
  state.RemoveFileLoaders();
  EXPECT_FALSE(state.IsSystemScriptMode());
  EXPECT_EQ(Eval("return type(dofile), type(require), type(loadfile)"), "nil");
  LuaState::RunResult r = state.DoFile("main.lua");
  ASSERT_EQ(r.Count(), 1);
  EXPECT_EQ(StringAt(r.Index()), "plexa");
}

TEST_F(LuaStateTest, InitWithoutCallSafely)
{
  dir.Write("ScriptSys/errorHandler.lua", "x = 1");
  EXPECT_FALSE(state.InitLua());
  EXPECT_TRUE(Logged("Lua __callSafely was not found."));
  // The empty safe-call function fails inside its protected call: no effect.
  Eval("Callbacks = { update = function() hit = true end }");
  state.CallbackUpdate(0.1);
  EXPECT_EQ(Eval("return hit"), "nil");
}

TEST_F(LuaStateTest, ApplyModeSwitchesTheCollector)
{
  state.SetGCMode(LuaState::kGCIncremental);
  EXPECT_EQ(lua_gc(L(), LUA_GCGEN, 0, 0), LUA_GCINC); // the previous mode was incremental
  EXPECT_TRUE(LoggedContaining("Lua GC mode: incremental ("));
  state.SetGCMode(LuaState::kGCGenerational);
  EXPECT_EQ(lua_gc(L(), LUA_GCINC, 0, 0, 0), LUA_GCGEN);
}

TEST_F(LuaStateTest, GCUpdateRunsAFullCollectionOnlyPastTwiceTheBase)
{
  state.ApplyGCMode();
  const int64_t base = state.GetGCBase();
  ASSERT_GT(base, 0);
  EXPECT_EQ(base, state.HeapBytes());
  state.GCUpdate(); // well below the threshold: one step, base kept
  EXPECT_EQ(state.GetGCBase(), base);

  // Kept alive, so the heap stays past base + (base / 100) * 100.
  Eval("keep = string.rep('x', " + std::to_string(3 * base) + ")");
  ASSERT_GT(state.HeapBytes(), base + (base / 100) * 100);
  state.GCUpdate();
  EXPECT_NE(state.GetGCBase(), base);
  EXPECT_EQ(state.GetGCBase(), state.HeapBytes());
  EXPECT_GT(state.GetGCBase(), 3 * base);

  // Incremental mode: a plain step, the base stays.
  state.SetGCMode(LuaState::kGCIncremental);
  const int64_t incBase = state.GetGCBase();
  Eval("more = string.rep('y', " + std::to_string(6 * base) + ")");
  state.GCUpdate();
  EXPECT_EQ(state.GetGCBase(), incBase);
}

TEST_F(LuaStateTest, CheckGCGrowthLimitIsExclusive)
{
  Eval("keep = string.rep('x', 300000)");
  EXPECT_EQ(state.GetGCLastCheck(), 0);
  const int64_t heap = state.HeapBytes(); // growth since the last check (0)
  state.CheckGCGrowth(heap + 1);          // one byte below the limit
  EXPECT_EQ(state.GetGCLastCheck(), 0);
  state.CheckGCGrowth(heap); // exactly the limit
  EXPECT_EQ(state.GetGCLastCheck(), state.HeapBytes());
  const int64_t checked = state.GetGCLastCheck();

  // No growth since: nothing.
  state.CheckGCGrowth(1);
  EXPECT_EQ(state.GetGCLastCheck(), checked);

  // A heap that shrank acts, whatever the limit.
  Eval("keep = nil");
  lua_gc(L(), LUA_GCCOLLECT);
  ASSERT_LT(state.HeapBytes(), checked);
  state.CheckGCGrowth(int64_t(1) << 40);
  EXPECT_EQ(state.GetGCLastCheck(), state.HeapBytes());

  // Incremental mode: never.
  state.SetGCMode(LuaState::kGCIncremental);
  const int64_t last = state.GetGCLastCheck();
  Eval("keep = string.rep('z', 300000)");
  state.CheckGCGrowth(0);
  EXPECT_EQ(state.GetGCLastCheck(), last);
}

TEST_F(LuaStateTest, HasCallback)
{
  EXPECT_FALSE(state.HasCallback("update")); // no Callbacks
  lua_newuserdatauv(L(), 8, 0);
  lua_setglobal(L(), "Callbacks");
  EXPECT_FALSE(state.HasCallback("update")); // a userdata does not count
  Eval("Callbacks = { update = 5 }");
  EXPECT_FALSE(state.HasCallback("update")); // not a function
  Eval("Callbacks = setmetatable({}, { __index = function() error('no') end })");
  EXPECT_FALSE(state.HasCallback("update")); // a raising lookup counts as none
  Eval("Callbacks = { update = function() end }");
  EXPECT_TRUE(state.HasCallback("update"));
  EXPECT_FALSE(state.HasCallback("onClose"));
}

TEST_F(LuaStateTest, CallbacksGoThroughCallSafely)
{
  ASSERT_TRUE(state.InitLua());
  Eval(R"(Callbacks = {
    update = function(dt) got = dt end,
    onUniversalLink = function(l) link = l end,
    onClose = function() closed = true; error('late failure') end })");
  const std::string before = Eval("return callSafelyCount");
  state.CallbackUpdate(0.25);
  state.CallbackOnUniversalLink("ke://open?x=1");
  log.Reset();
  state.CallbackOnClose(); // its error is caught by __callSafely
  EXPECT_EQ(Eval("return got, link, closed"), "0.25");
  EXPECT_EQ(Eval("return link"), "ke://open?x=1");
  EXPECT_EQ(Eval("return tostring(closed)"), "true");
  EXPECT_EQ(std::stoi(Eval("return callSafelyCount")), std::stoi(before) + 3);
  EXPECT_TRUE(Logged("LuaState::CallbackOnClose - calling the callback now"));
  EXPECT_EQ(Eval("return #errHandler.sessions[0].errors"), "1");
}

TEST_F(LuaStateTest, BinaryChunksAreRefused)
{
  // Through load, with and without an explicit mode.
  EXPECT_EQ(Eval("local f, e = load(string.dump(function() return 1 end)); return tostring(f) .. ' ' .. e"),
            "nil attempt to load a binary chunk (mode is 't')");
  EXPECT_EQ(Eval("local f, e = load(string.dump(function() return 1 end), 'x', 'b'); return e"),
            "attempt to load a binary chunk (mode is 't')");
  EXPECT_EQ(Eval("return load('return 7')()"), "7");
  // Through loadfile while it exists.
  Eval("binary = string.dump(function() return 1 end)");
  lua_getglobal(L(), "binary");
  std::size_t n = 0;
  const char* bytes = lua_tolstring(L(), -1, &n);
  const std::string chunk(bytes, n);
  lua_pop(L(), 1);
  dir.Write("ScriptSys/bin.lua", chunk);
  EXPECT_EQ(Eval("local f, e = loadfile('bin.lua', 'b'); return e:match('binary chunk') "), "binary chunk");
  // Through the program's own loaders.
  std::string err;
  EXPECT_EQ(state.DoScript(chunk, err).Count(), 0);
  EXPECT_NE(err.find("attempt to load a binary chunk"), std::string::npos);
  EXPECT_EQ(state.DoFile("bin.lua").Count(), 0);
  EXPECT_TRUE(LoggedContaining("attempt to load a binary chunk"));
  ke::LuaRunRequest run;
  run.code = chunk;
  state.RunLuaForMcp(run);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_NE(run.errors[0].find("attempt to load a binary chunk"), std::string::npos);
}

TEST_F(LuaStateTest, StrictGlobalsDoNotBreakTheProgram)
{
  // A script that makes unknown globals raise must not take the program's own reads down.
  Eval("setmetatable(_G, { __index = function(_, k) error('unknown global ' .. k) end, "
       "__newindex = function(_, k) error('no new global ' .. k) end })");
  EXPECT_FALSE(state.HasCallback("update"));
  EXPECT_FALSE(state.InitLua()); // errorHandler.lua cannot set its globals
  state.RemoveFileLoaders();
  EXPECT_EQ(Eval("return rawget(_G, 'dofile')"), "nil");
  EXPECT_EQ(state.LuaToString(ke::lb::Object()), "nil");
}

// The line a world's stream says what it lost with (the limits are the same on every stream).
std::string DroppedLine(const char* stream, uint64_t lines, uint64_t bytes)
{
  return std::string(stream) + ": " + std::to_string(lines) + " lines of the world's scripts were dropped and " +
         std::to_string(bytes) + " bytes not written (at most 200 lines and 16384 bytes a frame, 60 lines and 4096 "
         "bytes a second)";
}

size_t CountIn(const std::string& text, const std::string& part)
{
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A world's code (the state runs code from outside) fills the log no faster than its bound a
// frame, and its next frame's first line says how many went; the program's own states log
// every line.
TEST_F(LuaStateTest, AWorldsLogLinesAreBoundedPerFrame)
{
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.text.find(part) != std::string::npos;
    return n;
  };
  Eval("for i = 1, 300 do Log('own line') end");
  EXPECT_EQ(count("own line"), 300u);
  ASSERT_TRUE(ArmAsWorld(state));
  ke::Time::Get().EndFrame();
  Eval("for i = 1, 1000 do Log('world line') end; LogErr('world error')");
  EXPECT_EQ(count("world line"), LuaState::kMaxWorldLogLinesPerFrame);
  EXPECT_EQ(count("world error"), 0u);
  EXPECT_EQ(count("were dropped"), 0u);
  ke::Time::Get().EndFrame();
  EXPECT_EQ(Eval("return Log('next frame')"), "next frame");
  EXPECT_EQ(count(DroppedLine("Log", 801, 800 * 10 + 11)), 1u);
  EXPECT_EQ(count("next frame"), 1u);
}

// Only a world's calls are held to its bounds. The studio's own client (every script under
// the outside budget, no world joined) writes every line; so does a server's own plexa beside
// a client's upload, while the upload's lines and what the program logs about its calls into
// the upload (the error line a call site writes after the call) keep the world's bound.
TEST_F(LuaStateTest, OnlyAWorldsCallsAreBounded)
{
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.Texts()) n += line.find(part) != std::string::npos;
    return n;
  };
  state.LimitAllCodeAsOutside(0, 0);
  ke::Time::Get().EndFrame();
  testing::internal::CaptureStdout();
  Eval("for i = 1, 300 do Log('own line') print('own print') end");
  EXPECT_EQ(CountIn(testing::internal::GetCapturedStdout(), "own print\n"), 300u);
  EXPECT_EQ(count("own line"), 300u);

  LuaState server{true, nullptr};
  ASSERT_TRUE(server.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  lua_State* S = server.GetL();
  server.OutsideLimits()->AddChunk("=upload");
  const auto load = [&](const char* code, const char* name) {
    ASSERT_EQ(ke::lb::LoadText(S, code, name), LUA_OK);
    ASSERT_EQ(ke::lb::PCall(S, 0, 0, 0), LUA_OK);
  };
  load("function Uploaded() error('upload failed', 0) end "
       "function UploadLog() for i = 1, 300 do Log('upload line') end end", "=upload");
  load("function Own() error('own failed', 0) end function OwnLog() for i = 1, 300 do Log('server line') end end",
       "=own");
  const auto call = [&](const char* fn) {
    ke::lb::WorldCall scope(S);
    lua_getglobal(S, fn);
    if (scope.PCall(0, 0, 0) == LUA_OK) return;
    KE_LOG_WARN("{}", lua_tostring(S, -1));
    lua_pop(S, 1);
  };
  for (const char* fn : {"Own", "Uploaded"}) {
    ke::Time::Get().EndFrame();
    for (int i = 0; i < 300; ++i) call(fn);
  }
  for (const char* fn : {"OwnLog", "UploadLog"}) {
    ke::Time::Get().EndFrame();
    call(fn);
  }
  EXPECT_EQ(count("own failed"), 300u);
  EXPECT_EQ(count("server line"), 300u);
  EXPECT_EQ(count("upload failed"), LuaState::kMaxWorldLogLinesPerFrame);
  EXPECT_EQ(count("upload line"), LuaState::kMaxWorldLogLinesPerFrame);
}

// A client's scripts that spend their frame's budget frames in a row are stopped, with a
// notice that names whose they are: the user's own on the studio's own client, the world's
// on a client joined to a world.
TEST_F(LuaStateTest, TheStopsNoticeNamesWhoseScriptsStopped)
{
  const struct
  {
    const char* name;
    bool joined;
    const char* notice;
  } cases[] = {
    {"the studio's own client", false, "Your scripts are stopped: they used up their time in 3 frames in a row"},
    {"a client joined to a world", true, "The world's scripts are stopped: they used up their time in 3 frames in a row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ke::ProgramSettings::SetScriptsAreAWorlds(c.joined);
    LuaState client{false, nullptr};
    ASSERT_TRUE(client.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
    client.LimitAllCodeAsOutside(0, 0);
    client.SetFrameBudget(1'000'000, 0);
    lua_State* S = client.GetL();
    ASSERT_EQ(ke::lb::LoadText(S, "function Loop() while true do end end", "=Scripts/Client/Loop.lua"), LUA_OK);
    ASSERT_EQ(ke::lb::PCall(S, 0, 0, 0), LUA_OK);
    log.Reset();
    for (int frame = 0; frame <= LuaState::kStopAfterSpentFrames; ++frame) {
      client.RearmOutsideLimits();
      lua_getglobal(S, "Loop");
      EXPECT_NE(ke::lb::PCall(S, 0, 0, 0), LUA_OK);
      lua_settop(S, 0);
    }
    EXPECT_EQ(client.GetScriptsStoppedText(), c.notice);
    size_t said = 0;
    for (const std::string& line : log.Texts()) said += line.find(c.notice) != std::string::npos;
    EXPECT_EQ(said, 1u) << "in the log";
  }
}

// On a server an upload's call is the upload's whatever the plexa's own scripts stand between
// (the error handler's print wrapper and its report of an error, a helper of the plexa's), and
// a function it handed the program is the upload's whenever the program calls it, print too.
// The plexa's own calls of the same functions write every line.
TEST_F(LuaStateTest, AnUploadsCallsThroughThePlexasScriptsAndWhatItHandsOverAreItsOwn)
{
  // The program's own error handler, whose print and report stand between.
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys/errorHandler.lua");
  const std::string handler((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(handler.find("function __callSafely"), std::string::npos);
  dir.Write("ServerSys/errorHandler.lua", handler);
  LuaState server{true, nullptr};
  ASSERT_TRUE(server.OpenLua(FilePath(PlexaRoot()), FilePath(dir.Path() + "/ServerSys")));
  ASSERT_TRUE(server.InitLua());
  lua_State* S = server.GetL();
  server.OutsideLimits()->AddChunk("=upload");
  const auto load = [&](const char* code, const char* name) {
    ASSERT_EQ(ke::lb::LoadText(S, code, name), LUA_OK);
    ASSERT_EQ(ke::lb::PCall(S, 0, 0, 0), LUA_OK);
  };
  // The plexa's entry points take no argument: the program's call of each is the plexa's.
  load("function Helper(f) f() end "
       "function RelayUpload() Helper(UploadPrints) end function RelayOwn() Helper(OwnPrints) end "
       "function OwnPrints() for i = 1, 300 do print('line') end end "
       "function RaiseUpload() for i = 1, 300 do __callSafely(UploadRaises, i) end end "
       "function RaiseOwn() for i = 1, 300 do __callSafely(function() error('line ' .. i, 0) end) end end",
       "=own");
  load("function UploadPrints() for i = 1, 300 do print('line') end end "
       "function UploadRaises(i) error('line ' .. i, 0) end",
       "=upload");
  struct Case {
    const char* what;
    const char* fn; // the global the program calls: print once a line, the others once
    bool handed;    // called as a function a world's call handed over
    bool world;
  };
  const Case cases[] = {
    {"the upload's prints through the plexa's helper", "RelayUpload", false, true},
    {"the upload's errors reported by the handler", "RaiseUpload", false, true},
    {"the plexa's own prints through the same helper", "RelayOwn", false, false},
    {"the plexa's own errors", "RaiseOwn", false, false},
    {"print handed over by the upload", "print", true, true},
    {"print called by the plexa", "print", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ke::Time::Get().EndFrame();
    log.Reset();
    testing::internal::CaptureStdout();
    const bool print = std::string(c.fn) == "print";
    for (int i = 0; i < (print ? 300 : 1); ++i) {
      ke::lb::WorldCall call(S, c.handed);
      lua_getglobal(S, c.fn);
      if (print) lua_pushliteral(S, "line");
      const int status = call.PCall(print ? 1 : 0, 0, 0);
      if (status != LUA_OK) ADD_FAILURE() << lua_tostring(S, -1);
      if (status != LUA_OK) lua_pop(S, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Without a log at the handler's load its report goes to standard output.
    size_t lines = CountIn(out, "line\n") + CountIn(out, "Lua error: line ");
    for (const auto& text : log.Texts()) lines += text.rfind("Lua error: line ", 0) == 0;
    if (c.world) {
      EXPECT_LE(lines, LuaState::kMaxWorldLogLinesPerFrame);
      EXPECT_GE(lines, 1u);
    } else {
      EXPECT_EQ(lines, 300u);
    }
  }
}

// A world's finalizer's failure line is the world's, though the program logs it between the
// world's calls: once the world's lines of the frame are spent it is dropped, and the plexa's
// own finalizer's line is written.
TEST_F(LuaStateTest, AnUploadsFinalizerFailureLineCountsAgainstItsBound)
{
  LuaState server{true, nullptr};
  ASSERT_TRUE(server.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  lua_State* S = server.GetL();
  server.OutsideLimits()->AddChunk("=upload");
  const auto run = [&](const char* code, const char* name) {
    ASSERT_EQ(ke::lb::LoadText(S, code, name), LUA_OK);
    ASSERT_EQ(ke::lb::PCall(S, 0, 0, 0), LUA_OK) << lua_tostring(S, -1);
  };
  for (const char* chunk : {"=upload", "=own"}) {
    SCOPED_TRACE(chunk);
    ke::Time::Get().EndFrame();
    log.Reset();
    const std::string who(chunk + 1);
    run(("setmetatable({}, {__gc = function() error('" + who + " finalizer failed', 0) end}) "
         "collectgarbage() collectgarbage() "
         "for i = 1, 300 do Log('" + who + " line') end")
          .c_str(),
        chunk);
    server.RearmOutsideLimits();
    size_t failed = 0;
    for (const auto& text : log.Texts()) failed += text.find(who + " finalizer failed") != std::string::npos;
    EXPECT_EQ(failed, who == "own" ? 1u : 0u);
  }
}

// A world whose scripts are stopped has the program's calls of its functions skipped, as
// errors without a run; the program's own C functions run on (a field lookup, the Time table's
// refill), so a stopped world leaves no line a frame and no stale Time.
TEST_F(LuaStateTest, AStoppedWorldsFunctionsAreSkippedAndTheProgramsOwnCallsRunOn)
{
  ASSERT_TRUE(ArmAsWorld(state));
  Eval("function F() return 1 end");
  state.StopScripts("stopped here");
  lua_State* S = L();
  lua_getglobal(S, "F");
  ASSERT_EQ(ke::lb::PCall(S, 0, 1, 0), LUA_ERRRUN);
  EXPECT_EQ(StringAt(-1), ke::lb::WorldCall::kSkippedText);
  lua_pop(S, 1);
  lua_pushcfunction(S, +[](lua_State* s) -> int {
    lua_pushinteger(s, 7);
    return 1;
  });
  ASSERT_EQ(ke::lb::PCall(S, 0, 1, 0), LUA_OK);
  EXPECT_EQ(lua_tointeger(S, -1), 7);
  lua_pop(S, 1);
  log.Reset();
  state.PushTime();
  state.SyncTimeScale();
  for (const auto& line : log.Texts()) EXPECT_EQ(line.find("LuaState::"), std::string::npos) << line;
}

// Within the line bound a world's lines are bounded in bytes too: the line that meets the
// bound is cut to the frame's room (whole characters only), the later ones go, and the next
// frame or the state's close says how many bytes went. The program's own lines stay whole.
TEST_F(LuaStateTest, AWorldsLogBytesAreBoundedPerFrame)
{
  const auto sizesOf = [&](char first) {
    std::vector<size_t> sizes;
    for (const auto& line : log.Lines())
      if (!line.text.empty() && line.text[0] == first) sizes.push_back(line.text.size());
    return sizes;
  };
  Eval("Log(string.rep('o', 200000))");
  EXPECT_EQ(sizesOf('o'), std::vector<size_t>{200000});
  ASSERT_TRUE(ArmAsWorld(state));
  ke::Time::Get().EndFrame();
  constexpr size_t kRoom = LuaState::kMaxWorldLogBytesPerFrame;
  constexpr size_t kLine = kRoom * 5 / 8;
  Eval("for i = 1, 10 do Log(string.rep('a', " + std::to_string(kLine) + ")) end");
  EXPECT_EQ(sizesOf('a'), (std::vector<size_t>{kLine, kRoom - kLine}));
  ke::Time::Get().EndFrame();
  // Three bytes of room for two two-byte characters, then one byte for two more.
  Eval("Log(string.rep('b', " + std::to_string(kRoom - 3) + ")); Log('\\u{E9}\\u{E9}'); Log('\\u{E9}\\u{E9}')");
  EXPECT_TRUE(Logged(DroppedLine("Log", 8, 10 * kLine - kRoom)));
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\xC3\xA9"), 1) << "characters are kept whole";
  state.CloseLua();
  EXPECT_TRUE(Logged(DroppedLine("Log", 1, 6)));
}

// A world's three streams are bounded alone: a flood of print takes nothing from its Log
// lines, its caught errors or its warnings (once "@on"), and each stream that lost lines
// says so on itself, the next frame. The program's own states print and warn whole.
TEST_F(LuaStateTest, AWorldsStreamsAreBoundedEachAlone)
{
  using testing::internal::CaptureStderr;
  using testing::internal::CaptureStdout;
  using testing::internal::GetCapturedStderr;
  using testing::internal::GetCapturedStdout;
  CaptureStdout();
  Eval("for i = 1, 3 do print(string.rep('p', 64 * 1024), 1) end");
  const std::string ownLine = std::string(64 * 1024, 'p') + "\t1\n";
  EXPECT_TRUE(GetCapturedStdout() == ownLine + ownLine + ownLine);
  CaptureStderr();
  Eval("warn('@on') warn('a', 'b') warn(string.rep('w', 1024 * 1024))");
  EXPECT_TRUE(GetCapturedStderr() == "Lua warning: ab\nLua warning: " + std::string(1024 * 1024, 'w') + "\n");

  ASSERT_TRUE(ArmAsWorld(state));
  ke::Time::Get().EndFrame();
  CaptureStdout();
  CaptureStderr();
  Eval("warn('off until the world turns it on') for i = 1, 300 do print('p') end "
       "for i = 1, 141 do Log('own') end for i = 1, 17 do LogErr('caught') end "
       "warn('@on') for i = 1, 250 do warn('w') end");
  std::string out = GetCapturedStdout(), err = GetCapturedStderr();
  EXPECT_EQ(CountIn(out, "p\n"), 200u);
  EXPECT_EQ(CountIn(err, "Lua warning: w\n"), 200u);
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "own"), 141);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "caught"), 17);

  ke::Time::Get().EndFrame();
  CaptureStdout();
  CaptureStderr();
  Eval("Log(string.rep('a', 8192)) print(string.rep('b', 8192)) warn(string.rep('c', 8192))");
  out = GetCapturedStdout();
  err = GetCapturedStderr();
  EXPECT_TRUE(out == DroppedLine("print", 100, 100) + "\n" + std::string(8192, 'b') + "\n");
  EXPECT_TRUE(err == DroppedLine("warn", 50, 50) + "\nLua warning: " + std::string(8192, 'c') + "\n");
  EXPECT_TRUE(Logged(std::string(8192, 'a')));
  EXPECT_EQ(CountIn(out + err, "were dropped"), 2u);
  for (const auto& line : log.Texts()) EXPECT_EQ(line.find("were dropped"), std::string::npos) << line;
}

// Over time each stream keeps to its lines and bytes a second, saved up for a minute: a world
// that prints 100 lines a frame at ten frames a second for 100 s writes the saved minute and
// 60 lines a second (short lines) or 4 KiB a second (lines of 100 bytes), says what it lost
// on standard output every ten seconds and at its close, and its one Log line a frame is all
// kept.
TEST_F(LuaStateTest, AWorldsStreamsAreBoundedPerSecond)
{
  struct Case
  {
    size_t lineBytes;
    bool bytesBind; // the bytes a second bind first, else the lines
  };
  for (const Case c : {Case{1, false}, Case{100, true}}) {
    SCOPED_TRACE(c.lineBytes);
    LuaState world{false, nullptr};
    ASSERT_TRUE(world.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
    ASSERT_TRUE(ArmAsWorld(world));
    log.Reset();
    ke::Time& clock = ke::Time::Get();
    clock.BeginFrameAt(clock.mLastFrameTime + 0.1);
    clock.EndFrame();
    const double start = clock.mAppTime;
    const std::string line(c.lineBytes, 'p');
    const std::string frameCode = "for i = 1, 100 do print('" + line + "') end Log('kept')";
    testing::internal::CaptureStdout();
    constexpr int kFrames = 1000;
    for (int frame = 0; frame < kFrames; ++frame) {
      std::string err;
      world.DoScript(frameCode, err);
      ASSERT_EQ(err, "");
      clock.BeginFrameAt(clock.mLastFrameTime + 0.1);
      clock.EndFrame();
    }
    world.CloseLua(); // its last notice too
    const std::string out = testing::internal::GetCapturedStdout();
    const double seconds = double(LuaState::kWorldLogSavedSeconds) + clock.mAppTime - start;
    size_t printed = 0;
    for (size_t at = 0, end = 0; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      printed += out.compare(at, end - at, line) == 0;
    }
    const double allowed = c.bytesBind ? double(LuaState::kMaxWorldLogBytesPerSecond) * seconds / double(c.lineBytes)
                                       : double(LuaState::kMaxWorldLogLinesPerSecond) * seconds;
    EXPECT_NEAR(double(printed), allowed, allowed / 25);
    const size_t notices = CountIn(out, " lines of the world's scripts were dropped");
    EXPECT_GE(notices, 9u);
    EXPECT_LE(notices, 11u);
    const auto texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "kept"), kFrames);
    std::printf("%zu-byte lines: %zu of %d printed in %.0f s (with the saved minute)\n", c.lineBytes, printed,
                100 * kFrames, seconds);
  }
}

// What the program logs while a world's call runs takes from the world's log stream too,
// whichever way it runs: a bound callable (the binding layer's trampoline) and a raw C
// function in the world's callback (the state's call scope). The program's own state logs
// every line.
TEST_F(LuaStateTest, TheProgramsLinesAboutAWorldsCallsAreBounded)
{
  ASSERT_TRUE(state.InitLua());
  ke::lb::PushFunction(L(), +[](int i) { KE_LOG_WARN("bound binding: call {}", i); });
  lua_setglobal(L(), "BoundWarn");
  lua_pushcfunction(L(), +[](lua_State*) -> int {
    KE_LOG_WARN("raw binding");
    return 0;
  });
  lua_setglobal(L(), "RawWarn");
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.Texts()) n += line.find(part) != std::string::npos;
    return n;
  };
  Eval("for i = 1, 300 do BoundWarn(i) RawWarn() end");
  EXPECT_EQ(count("bound binding"), 300u);
  EXPECT_EQ(count("raw binding"), 300u);
  log.Reset();

  ASSERT_TRUE(ArmAsWorld(state));
  ke::Time::Get().EndFrame();
  Eval("Callbacks = { update = function() for i = 1, 1000 do BoundWarn(i) RawWarn() end end }");
  state.CallbackUpdate(0.016);
  EXPECT_EQ(count("bound binding"), 100u);
  EXPECT_EQ(count("raw binding"), 100u);
  ke::Time::Get().EndFrame();
  state.RearmOutsideLimits(); // the frame's start says what the last one lost
  EXPECT_EQ(count(" lines of the world's scripts were dropped and "), 1u);
  EXPECT_EQ(count("Log: 1800 lines of the world's scripts"), 1u);
}

// The text one Log, LogErr, print or warn call joins is bounded before it is made: 2,000
// references to one 64 KiB string (125 MiB joined) give a world's line its frame's room and
// the program's own one kMaxScriptLineBytes, each argument's text still returned by Log.
TEST_F(LuaStateTest, AJoinedLineIsBoundedBeforeItIsMade)
{
  using testing::internal::CaptureStderr;
  using testing::internal::CaptureStdout;
  using testing::internal::GetCapturedStderr;
  using testing::internal::GetCapturedStdout;
  constexpr size_t kOwn = LuaState::kMaxScriptLineBytes;
  constexpr size_t kRoom = LuaState::kMaxWorldLogBytesPerFrame;
  Eval("s = string.rep('x', 64 * 1024) t = {} for i = 1, 2000 do t[i] = s end");
  const auto longest = [&] {
    size_t n = 0;
    for (const auto& line : log.Texts()) n = std::max(n, line.size());
    return n;
  };
  for (const bool world : {false, true}) {
    SCOPED_TRACE(world ? "a world's state" : "the program's own state");
    if (world) {
      ASSERT_TRUE(ArmAsWorld(state));
      Eval("warn('@on')");
    }
    const size_t bound = world ? kRoom : kOwn;
    ke::Time::Get().EndFrame();
    log.Reset();
    EXPECT_EQ(Eval("return select('#', Log(table.unpack(t)))"), "2000");
    EXPECT_EQ(longest(), bound);
    ke::Time::Get().EndFrame();
    CaptureStdout();
    Eval("print(table.unpack(t))");
    EXPECT_EQ(GetCapturedStdout().size(), bound + 1);
    ke::Time::Get().EndFrame();
    CaptureStderr();
    Eval("warn('@on') warn(table.unpack(t))");
    const std::string warned = GetCapturedStderr();
    EXPECT_EQ(warned.size(), std::string("Lua warning: \n").size() + bound) << warned.substr(0, 80);
  }
}

// The user's own line past the bound, through each of the four calls on a client's state
// (every script under the outside budget, the studio's own) and a server's (Lua's warning
// function): its head cut on a character boundary, ending with the mark that gives its whole
// length, within the bound. A line of the bound itself comes out whole.
TEST_F(LuaStateTest, TheUsersOwnLongLineSaysItWasCut)
{
  using testing::internal::CaptureStderr;
  using testing::internal::CaptureStdout;
  using testing::internal::GetCapturedStderr;
  using testing::internal::GetCapturedStdout;
  constexpr size_t kOwn = LuaState::kMaxScriptLineBytes;
  // 'a' and 3,495,253 three-byte characters: 10 MiB. The bound less the mark falls inside a
  // character, so the head keeps the 1,398,093 whole ones before it.
  const std::string euro = "\xE2\x82\xAC";
  std::string cut = "a";
  for (int i = 0; i < 1'398'093; ++i) cut += euro;
  cut += " [cut: 10485760 bytes]";
  ASSERT_LE(cut.size(), kOwn);
  const std::string atBound(kOwn, 'x');

  LuaState server{true, nullptr};
  ASSERT_TRUE(server.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  state.LimitAllCodeAsOutside(0, 0);
  enum Out { kStdout, kStderr, kLog };
  const struct
  {
    const char* call;
    Out out;
  } calls[] = {{"print(line)", kStdout}, {"Log(line)", kLog}, {"LogErr(line)", kLog}, {"warn(line)", kStderr}};
  const struct
  {
    const char* name;
    LuaState* lua;
  } states[] = {{"a client's state", &state}, {"a server's state", &server}};
  const struct
  {
    const char* name;
    const char* make;
    const std::string& expected;
  } lines[] = {
    {"10 MiB", "line = 'a' .. string.rep('\\226\\130\\172', 3495253)", cut},
    {"at the bound", "line = string.rep('x', 4 * 1024 * 1024)", atBound},
  };
  const auto run = [](LuaState& lua, const char* code) {
    std::string err;
    lua.DoScript(code, err);
    EXPECT_EQ(err, "") << code;
  };
  for (const auto& st : states) {
    run(*st.lua, "warn('@on')");
    for (const auto& l : lines) {
      run(*st.lua, l.make);
      for (const auto& c : calls) {
        SCOPED_TRACE(std::string(st.name) + ", " + l.name + ", " + c.call);
        log.Reset();
        if (c.out == kStdout) CaptureStdout();
        if (c.out == kStderr) CaptureStderr();
        run(*st.lua, c.call);
        std::string written;
        if (c.out == kStdout) written = GetCapturedStdout();
        if (c.out == kStderr) written = GetCapturedStderr();
        if (c.out == kLog) {
          for (const std::string& t : log.Texts())
            if (t.size() > written.size()) written = t;
        } else {
          const std::string head = c.out == kStderr ? "Lua warning: " : "";
          ASSERT_EQ(written.substr(0, head.size()), head);
          ASSERT_EQ(written.back(), '\n');
          written = written.substr(head.size(), written.size() - head.size() - 1);
        }
        EXPECT_EQ(written.size(), l.expected.size());
        EXPECT_TRUE(written == l.expected) << written.substr(written.size() - std::min<size_t>(written.size(), 40));
      }
    }
  }
}

// Every side's scripts print through the shipped error handler's print, which writes with the
// state's own: the program's own code whole; a remote run (the user's assistant, though its
// code came from outside) into its answer whole and to standard output whole too, while a
// world's state keeps its bound.
TEST_F(LuaStateTest, PrintThroughTheShippedHandlerKeepsTheBound)
{
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys/errorHandler.lua", std::ios::binary);
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(shipped.empty());
  dir.Write("ScriptSys/errorHandler.lua", shipped);
  ASSERT_TRUE(state.InitLua());
  const std::string line(64 * 1024, 'p');
  testing::internal::CaptureStdout();
  Eval("for i = 1, 3 do print(string.rep('p', 64 * 1024)) end");
  EXPECT_TRUE(testing::internal::GetCapturedStdout() == line + "\n" + line + "\n" + line + "\n");

  ke::Time::Get().EndFrame();
  ke::LuaRunRequest run;
  run.code = "for i = 1, 199 do print(string.rep('p', 64 * 1024)) end";
  testing::internal::CaptureStdout();
  state.RunLuaForMcp(run);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_EQ(run.prints.size(), 199u);
  EXPECT_TRUE(run.prints[198] == line);
  EXPECT_EQ(out.size(), 199 * (line.size() + 1));

  ke::Time::Get().EndFrame();
  ASSERT_TRUE(ArmAsWorld(state));
  testing::internal::CaptureStdout();
  Eval("for i = 1, 3 do print(string.rep('p', 64 * 1024)) end");
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), LuaState::kMaxWorldLogBytesPerFrame + 1);
}

// A world's OnLuaError makes a few crash reports, each text cut, however often and long it
// calls; the rest are counted in one line at its close, and every world of a run shares a
// bound. The program's own scripts report each error whole.
TEST_F(LuaStateTest, AWorldsCrashReportsAreFewAndCut)
{
  ke::test::TempDir data;
  ASSERT_TRUE(ke::crashrpt::Init("", "1", "main", "c0ffee", "Test", {}, FilePath(data.Path()), FilePath(), false));
  const std::filesystem::path folder = std::filesystem::path(data.Path()) / ".sentry-native/reports";
  const auto messages = [&] {
    std::vector<std::string> out; // each report's message, as its JSON text holds it
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t at = json.find("\"formatted\":\"");
      const size_t end = at == std::string::npos ? at : json.find('"', at + 13);
      out.push_back(end == std::string::npos ? json : json.substr(at + 13, end - at - 13));
    }
    return out;
  };
  Eval("OnLuaError(string.rep('m', 100000), 'own')");
  ASSERT_EQ(messages(), std::vector<std::string>{std::string(100000, 'm') + "\\nown"});

  // 50 errors of 256 KiB a frame for three frames.
  const std::string flood = "for i = 1, 50 do OnLuaError(string.rep('w', 256 * 1024), 'trace') end";
  ASSERT_TRUE(ArmAsWorld(state));
  for (int frame = 0; frame < 3; ++frame) {
    ke::Time::Get().EndFrame();
    Eval(flood);
  }
  std::vector<std::string> texts = messages();
  ASSERT_EQ(texts.size(), 1 + LuaState::kMaxWorldReportsPerState);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(LuaState::kMaxWorldReportBytes, 'w')),
            static_cast<std::ptrdiff_t>(LuaState::kMaxWorldReportsPerState));
  const std::string limits = "(at most 5 reports a world, 20 a run)";
  const std::vector<std::string> lines = log.Texts();
  const auto said = [](const std::string& t) { return t.rfind("OnLuaError: ", 0) == 0; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), said), 1);
  state.CloseLua();
  EXPECT_TRUE(Logged("OnLuaError: 145 errors of the world's scripts were not reported " + limits));

  // Every world of the run together: three more worlds take the rest, a fourth gets none.
  for (int world = 0; world < 4; ++world) {
    LuaState next{false, nullptr};
    ASSERT_TRUE(next.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
    ASSERT_TRUE(ArmAsWorld(next));
    std::string err;
    next.DoScript(flood, err);
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(messages().size(), 1 + LuaState::kMaxWorldReportsPerRun);
  EXPECT_TRUE(Logged("OnLuaError: 50 errors of the world's scripts were not reported " + limits));
  ke::crashrpt::Close();
}

} // namespace
