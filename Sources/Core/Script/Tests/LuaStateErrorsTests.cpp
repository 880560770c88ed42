// Error reporting, error sessions, assistant runs and LuaToString.
#include "LuaStateFixture.h"

#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Tests/TestRegistry.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using ke::LuaErrorRecord;
using ke::LuaRunRequest;
using ke::LuaState;
using ke::test::LuaStateTest;

TEST(LuaErrors, FormatErrorRecord)
{
  struct Case
  {
    LuaErrorRecord record;
    const char* text;
  };
  const Case cases[] = {
    {{"main.lua:3", "boom", "", "", "", 3}, "main.lua:3: boom (3)"},
    {{"", "boom", "info", "", "", 1}, "boom\ninfo"},
    {{"p", "m", "i", "v", "s", 2.9}, "p: m (2)\ni\nv\ns"},
    {{"", "m", "", "", "trace", 1.5}, "m\ntrace"},
    {{"", "m", "", "", "", std::nan("")}, "m"},
    {{"", "m", "", "", "", -4}, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LuaState::FormatErrorRecord(c.record), c.text);
  }
}

class LuaErrorsTest : public LuaStateTest
{
protected:
  void SetUp() override
  {
    LuaStateTest::SetUp();
    ASSERT_TRUE(state.InitLua());
  }
  LuaRunRequest Run(const std::string& code)
  {
    LuaRunRequest r;
    r.code = code;
    state.RunLuaForMcp(r);
    return r;
  }
};

TEST_F(LuaErrorsTest, RunReturnsValuesAsText)
{
  const LuaRunRequest r = Run("print('hello', 2) return 1, 'a string', true, nil, 2.5");
  EXPECT_EQ(r.results, (std::vector<std::string>{"1", "a string", "true", "nil", "2.5"}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.prints, std::vector<std::string>{"hello\t2"});
  // The session is closed and cleared; recording is back on session 0.
  EXPECT_EQ(Eval("return errHandler.current"), "0");
  EXPECT_EQ(Eval("return errHandler.sessions[" + std::to_string(LuaState::LastSessionId()) + "]"), "nil");
}

TEST_F(LuaErrorsTest, RunUsesValueToStringForTables)
{
  Eval("function errHandler.valueToString(self, v) return 'table of ' .. #v end");
  EXPECT_EQ(Run("return {1, 2, 3}, 4").results, (std::vector<std::string>{"table of 3", "4"}));
  // A failing or non-string converter falls back to tostring.
  Eval("function errHandler.valueToString(self, v) return 5 end");
  const std::string text = Run("return {}").results.at(0);
  EXPECT_EQ(text.rfind("table: ", 0), 0u) << text;
}

TEST_F(LuaErrorsTest, RunErrors)
{
  // A syntax error with nothing recorded: exactly the compiler's message.
  LuaRunRequest r = Run("return (");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("[mcp:run_lua]:1:", 0), 0u) << r.errors[0];
  EXPECT_EQ(Eval("return errHandler.current"), "0"); // still closed

  // A run-time error: recorded by generateError (the run's handler) under the session.
  r = Run("print('before') error('broken')");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "[mcp:run_lua]:1: broken");
  EXPECT_EQ(r.prints, std::vector<std::string>{"before"});
  EXPECT_TRUE(r.results.empty());

  // Nothing recorded: the error value as the handler left it.
  Eval("function generateError(m) return 'left: ' .. tostring(m) end");
  r = Run("error('again')");
  EXPECT_EQ(r.errors, std::vector<std::string>{"left: [mcp:run_lua]:1: again"});

  // Sessions are numbered from one counter.
  const uint64_t last = LuaState::LastSessionId();
  Run("return 1");
  EXPECT_EQ(LuaState::LastSessionId(), last + 1);
}

TEST_F(LuaErrorsTest, RunWithoutStateOrCode)
{
  const uint64_t last = LuaState::LastSessionId();
  EXPECT_EQ(Run("").errors, std::vector<std::string>{"Error: no lua code given to run"});
  state.CloseLua();
  const LuaRunRequest r = Run("return 1");
  EXPECT_EQ(r.errors, std::vector<std::string>{"Error: no lua state, probably in loading state now, try again later"});
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(LuaState::LastSessionId(), last);
}

TEST_F(LuaErrorsTest, SessionStoreFallbacks)
{
  // Without the getters: the error records and the print text.
  Eval(R"(errHandler = { errors = {
      { place = 'a.lua:1', message = 'first', count = 3 },
      'not a record',
      { message = 'second', infoStr = 'more', count = 'many' } },
    prints = 'printed' })");
  std::vector<std::string> errors = state.ErrHandlerGetErrors(0);
  std::sort(errors.begin(), errors.end()); // traversal order of the hash part is Lua's
  EXPECT_EQ(errors, (std::vector<std::string>{"a.lua:1: first (3)", "second\nmore"}));
  EXPECT_EQ(state.ErrHandlerGetPrints(0), std::vector<std::string>{"printed"});
  Eval("errHandler.prints = ''");
  EXPECT_TRUE(state.ErrHandlerGetPrints(0).empty());

  // A getter that returns something else than a table gives nothing.
  Eval("errHandler.getErrorsBySessionId = function() return 'x' end");
  EXPECT_TRUE(state.ErrHandlerGetErrors(0).empty());

  // No table at all.
  Eval("errHandler = nil");
  log.Reset();
  EXPECT_FALSE(state.ErrHandlerSetSession(4));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Lua error handler table not found!"});
  EXPECT_TRUE(state.ErrHandlerGetErrors(0).empty());
  EXPECT_TRUE(state.ErrHandlerGetPrints(0).empty());
  state.ErrHandlerClearSession(4);

  state.CloseLua();
  log.Reset();
  EXPECT_FALSE(state.ErrHandlerSetSession(1));
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"Lua error handler set session ID called but Lua state is not initialized!"});
}

TEST_F(LuaErrorsTest, ReportErrorGoesToTheScriptHandler)
{
  // Callbacks.error first, with level 0.
  Eval("Callbacks = { error = function(m, level) got = m .. '|' .. level end }");
  std::string message = "first";
  state.ReportError(std::move(message));
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(Eval("return got"), "first|0");

  // A failing Callbacks.error is not reported again.
  Eval("Callbacks = { error = function(m) calls = (calls or 0) + 1; error('nested') end }");
  state.ReportError("second");
  EXPECT_EQ(Eval("return calls"), "1");

  // Otherwise generateError (it records under the current session).
  Eval("Callbacks = nil");
  state.ReportAndLog("third");
  EXPECT_EQ(Eval("return errHandler.sessions[0].errors[#errHandler.sessions[0].errors]"), "third");
  EXPECT_TRUE(Logged("third"));

  // OnAnyError takes the text as it is, braces included.
  log.Reset();
  LuaState::OnAnyError("value {} and {0}");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "value {} and {0}");
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::warn);
}

// The shipped handler sends every script error to the program's log, also when a script's
// Callbacks.error takes it too.
TEST_F(LuaStateTest, TheShippedErrorHandlerLogsEveryScriptError)
{
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys/errorHandler.lua", std::ios::binary);
  std::stringstream shipped;
  shipped << in.rdbuf();
  ASSERT_FALSE(shipped.str().empty());
  dir.Write("ScriptSys/errorHandler.lua", shipped.str());
  ASSERT_TRUE(state.InitLua());
  const auto errorLines = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.Lines())
      n += line.level == spdlog::level::err && line.text.find(part) != std::string::npos;
    return n;
  };
  Eval("__callSafely(function() error('first failure') end)");
  EXPECT_EQ(errorLines("Lua error: "), 1u);
  EXPECT_EQ(errorLines("first failure"), 1u);
  Eval("Callbacks = { error = function(m) taken = m end }\n"
       "__callSafely(function() error('second failure') end)");
  EXPECT_EQ(errorLines("second failure"), 1u);
  EXPECT_NE(Eval("return taken").find("second failure"), std::string::npos);
  Eval("generateError('third failure')");
  EXPECT_EQ(errorLines("third failure"), 1u);
}

TEST_F(LuaErrorsTest, LuaToString)
{
  auto value = [&](const std::string& code) {
    LuaState::RunResult r = state.DoScript(code);
    return r.Value(0);
  };
  EXPECT_EQ(state.LuaToString(ke::lb::Object()), "nil");
  EXPECT_EQ(state.LuaToString(value("return true")), "true");
  EXPECT_EQ(state.LuaToString(value("return 'text'")), "text");
  EXPECT_EQ(state.LuaToString(value("return 3")), "3");

  ke::lb::Object three = value("return 3");
  Eval("local orig = tostring; tostring = function(v) if v == 3 then return 1.5 end "
       "if v == 4 then return {} end return orig(v) end");
  EXPECT_EQ(state.LuaToString(three), "1.500000");
  log.Reset();
  EXPECT_EQ(state.LuaToString(value("return 4")), "Lua tostring returned unexpected type: 5");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Lua tostring returned unexpected type: 5"});
  Eval("tostring = nil");
  EXPECT_EQ(state.LuaToString(three), "Lua tostring function not found or returned unexpected type");

  three.Reset(); // references go before their state
  state.CloseLua();
  log.Reset();
  EXPECT_EQ(state.LuaToString(ke::lb::Object()), "Lua state not initialized");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"LuaToString called but Lua state is not initialized!"});
}

// Remote code runs within an instruction budget and a heap allowance, set in the
// process-wide settings; the studio's own scripts are not limited.
class LuaRunLimitsTest : public LuaErrorsTest
{
protected:
  static void SetUpTestSuite() { ke::test::EnsureBuiltinTypes(); } // settings hold typed values
  void SetUp() override
  {
    LuaErrorsTest::SetUp();
    ke::GlobalConfig::Get().Set(LuaState::kMcpMaxInstructionsKey, int64_t(200'000), KETYPE_int64);
    ke::GlobalConfig::Get().Set(LuaState::kMcpMaxMemoryMBKey, int64_t(8), KETYPE_int64);
  }
  void TearDown() override
  {
    ke::GlobalConfig::Get().Remove(LuaState::kMcpMaxInstructionsKey);
    ke::GlobalConfig::Get().Remove(LuaState::kMcpMaxMemoryMBKey);
  }
  // The run ended with exactly one error naming the limit, and the state still works.
  void ExpectEndedBy(const std::string& code, const std::string& limit, std::size_t results = 0)
  {
    SCOPED_TRACE(code);
    const LuaRunRequest r = Run(code);
    EXPECT_EQ(r.results.size(), results);
    ASSERT_EQ(r.errors.size(), 1u) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_NE(r.errors[0].find(limit), std::string::npos) << r.errors[0];
    EXPECT_EQ(Run("return 1 + 1").results, std::vector<std::string>{"2"});
    EXPECT_EQ(Eval("return errHandler.current"), "0"); // the session was closed
  }
};

TEST_F(LuaRunLimitsTest, EndlessCodeEnds)
{
  const std::string text = "instruction limit reached: the code ran more than 200000 instructions";
  for (const char* code : {
         "while true do end",
         // The script's own pcall, error handlers and coroutines do not keep it going.
         "while true do pcall(function() while true do end end) end",
         "while true do xpcall(function() while true do end end, function(e) while true do end end) end",
         "coroutine.wrap(function() while true do end end)()",
         "local function f() return f() end return f()",
       })
    ExpectEndedBy(code, text);
  // A coroutine the studio made before the run counts too.
  Eval("studioLoop = coroutine.create(function() while true do end end)");
  ExpectEndedBy("local ok, e = coroutine.resume(studioLoop) error(e, 0)", text);
  // A pattern that backtracks for ever ends by its steps; ordinary ones work as before.
  ExpectEndedBy("return (('a'):rep(60)):find(('a-'):rep(50) .. 'b')", "pattern too costly for a remote run");
  EXPECT_EQ(Run("return ('key = value'):match('(%w+)%s*=%s*(%w+)')").results,
            (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(Eval("return tostring(string.find == string.find and ('ab'):find('b'))"), "2");
  // So does a wrapper the studio made before the run, and the wrapper keeps Lua's ways.
  Eval("studioWrapped = coroutine.wrap(function() while true do end end)");
  ExpectEndedBy("studioWrapped()", text);
  EXPECT_EQ(Eval("local w = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
                 "return w(1) .. ',' .. w(5)"),
            "2,10");
  EXPECT_EQ(Eval("local w = coroutine.wrap(function() error('boom') end) local ok, e = pcall(w) "
                 "return tostring(not ok and e:match(':1: boom$') ~= nil)"),
            "true");
  EXPECT_EQ(Eval("local w = coroutine.wrap(function() end) w() local ok, e = pcall(w) "
                 "return tostring(e:find('cannot resume dead coroutine') ~= nil)"),
            "true");
  // A finalizer would run unhooked: none can be set, and setmetatable works otherwise.
  LuaRunRequest gc = Run("setmetatable({}, { __gc = function() while true do end end }) collectgarbage()");
  ASSERT_EQ(gc.errors.size(), 1u);
  EXPECT_NE(gc.errors[0].find("setmetatable: a limited run cannot set finalizers (__gc)"), std::string::npos);
  EXPECT_EQ(Run("return getmetatable(setmetatable({}, { __index = { a = 5 } })).__index.a").results,
            std::vector<std::string>{"5"});
  EXPECT_EQ(Eval("local t = setmetatable({}, { __gc = function() end }) return 'ok'"), "ok"); // not limited
  // Reading what the run left behind is limited too: a value whose text never ends.
  ExpectEndedBy("return setmetatable({}, { __tostring = function() while true do end end })", text, 1);
  // The studio's own scripts run without the limit, also right after a limited run.
  EXPECT_EQ(Eval("local s = 0 for i = 1, 1000000 do s = s + 1 end return s"), "1000000");
  // What stays armed is the budget of the runs' own functions only.
  EXPECT_EQ(lua_gethook(L()), ke::lb::SourceLimits::BudgetHook());
}

// What a run leaves behind runs later from the state's own code, outside the run: its
// functions spend the budget of code from outside wherever they are called (also when
// loaded under another script's name, or in a coroutine the run made), and the strings'
// metatable, which every string method call goes through, cannot be changed at all.
TEST_F(LuaRunLimitsTest, WhatARunLeavesBehindStaysBudgeted)
{
  const LuaRunRequest meta = Run("getmetatable('').__index = function() while true do end end");
  ASSERT_EQ(meta.errors.size(), 1u);
  EXPECT_NE(meta.errors[0].find("cannot change a protected metatable"), std::string::npos) << meta.errors[0];
  EXPECT_EQ(Eval("return ('abc'):upper() .. tostring(rawget(getmetatable(''), '__index') == string)"), "ABCtrue");
  EXPECT_EQ(Run("return ('abc'):upper(), getmetatable('').__index == string").results,
            (std::vector<std::string>{"ABC", "true"}));

  const std::string limit = "instruction limit reached: scripts from outside ran more than 200000 instructions";
  struct Case
  {
    const char* what;
    const char* left; // the remote run
    const char* own;  // the state's own code later
  };
  const Case cases[] = {
    {"a global function", "function spin() while true do end end", "spin()"},
    {"a chunk loaded under a script's name", "spinLoaded = load('while true do end', '@Scripts/Server/ServerMain.lua')",
     "spinLoaded()"},
    {"a coroutine the run made", "spinCo = coroutine.create(function() while true do end end)",
     "local ok, e = coroutine.resume(spinCo) error(e, 0)"},
    {"a string library entry", "string.upper = function() while true do end end", "return ('x'):upper()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Run(c.left).errors.empty());
    state.RearmOutsideLimits();
    std::string err;
    state.DoScript(c.own, err);
    EXPECT_NE(err.find(limit), std::string::npos) << err;
    // The state's own code, heavier than that budget, runs on.
    EXPECT_EQ(Eval("local s = 0 for i = 1, 1000000 do s = s + 1 end return s"), "1000000");
  }
}

// A budget's cut that reaches no message handler (a script callback's, through the safe
// call) is in the error answer of the scripts' own session all the same, once, a repeat
// counted; one a caller was given and recorded is not listed twice.
TEST_F(LuaRunLimitsTest, ACutNoHandlerSawIsInTheScriptsErrors)
{
  const std::string limit =
    "instruction limit reached: scripts from outside ran more than 200000 instructions in '[mcp:run_lua]'";
  ASSERT_TRUE(Run("function spin() while true do end end").errors.empty());
  for (int i = 0; i < 2; ++i) {
    state.RearmOutsideLimits();
    EXPECT_EQ(Eval("__callSafely(spin) return 'on'"), "on");
  }
  EXPECT_EQ(state.ErrHandlerGetErrors(0), std::vector<std::string>{limit + " (2)"});
  state.RearmOutsideLimits();
  std::string err;
  state.DoScript("spin()", err);
  const std::vector<std::string> errors = state.ErrHandlerGetErrors(0);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find(limit + "\nstack traceback:"), std::string::npos) << errors[0];
  // They go with the state.
  state.CloseLua();
  ASSERT_TRUE(state.OpenLua(ke::FilePath(PlexaRoot()), ke::FilePath(SystemRoot())));
  ASSERT_TRUE(state.InitLua());
  EXPECT_TRUE(state.ErrHandlerGetErrors(0).empty());
}

// A caller that clears the scripts' session after each answer (the server does, so that a
// second asker gets only newer errors) is not given a cut no handler saw again.
TEST_F(LuaRunLimitsTest, ACutNoHandlerSawGoesWhenTheScriptsSessionIsCleared)
{
  ASSERT_TRUE(Run("function spin() while true do end end").errors.empty());
  state.RearmOutsideLimits();
  EXPECT_EQ(Eval("__callSafely(spin) return 'on'"), "on");
  ASSERT_EQ(state.ErrHandlerGetErrors(0).size(), 1u);
  state.ErrHandlerClearSession(0);
  EXPECT_TRUE(state.ErrHandlerGetErrors(0).empty()) << ::testing::PrintToString(state.ErrHandlerGetErrors(0));
  // A later cut is listed afresh.
  state.RearmOutsideLimits();
  EXPECT_EQ(Eval("__callSafely(spin) return 'on'"), "on");
  const std::vector<std::string> errors = state.ErrHandlerGetErrors(0);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].find(" (2)"), std::string::npos) << errors[0];
}

// The engine calls what Callbacks holds later, outside any budget: a remote run cannot
// change it, and says so.
TEST_F(LuaRunLimitsTest, CallbacksAreKeptAsTheyWere)
{
  Eval("Callbacks = { OnDrop = print, OnKey = tostring } return 0");
  const LuaRunRequest r = Run("Callbacks.OnDrop = function() while true do end end Callbacks.OnNew = print "
                              "Callbacks.OnKey = nil return 1");
  EXPECT_EQ(r.results, std::vector<std::string>{"1"});
  std::vector<std::string> errors = r.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Callbacks.OnDrop cannot be changed by remote code",
                                              "Callbacks.OnKey cannot be changed by remote code",
                                              "Callbacks.OnNew cannot be changed by remote code"}));
  EXPECT_EQ(Eval("return tostring(Callbacks.OnDrop == print and Callbacks.OnKey == tostring and Callbacks.OnNew == nil)"),
            "true");
  const LuaRunRequest swapped = Run("Callbacks = {} return 2");
  EXPECT_EQ(swapped.errors, std::vector<std::string>{"Callbacks cannot be changed by remote code"});
  EXPECT_EQ(Eval("return tostring(Callbacks.OnDrop == print)"), "true");
  EXPECT_TRUE(Run("local n = 0 for k in pairs(Callbacks) do n = n + 1 end return n").errors.empty());
}

TEST_F(LuaRunLimitsTest, MemoryHungryCodeEnds)
{
  const std::string text = "memory limit reached: the code needed more than 8388608 bytes";
  ExpectEndedBy("local s = 'x' for i = 1, 40 do s = s .. s end return #s", text);
  ExpectEndedBy("local s = string.rep('x', 1024 * 1024) local t = {} for i = 1, 100 do t[i] = s .. i end", text);
  // Code that catches the refusal goes on within its allowance.
  const LuaRunRequest r = Run("local ok = pcall(function() local s = 'x' for i = 1, 40 do s = s .. s end end) "
                              "return ok, #string.rep('y', 1000)");
  EXPECT_EQ(r.results, (std::vector<std::string>{"false", "1000"}));
  EXPECT_TRUE(r.errors.empty());
  // The studio's own scripts may use more, also the ones that read a run's results (the
  // program's own steps between them must never meet a refused allocation).
  EXPECT_EQ(Eval("return #string.rep('x', 32 * 1024 * 1024)"), "33554432");
  Eval("function errHandler.valueToString(self, v) big = string.rep('x', 32 * 1024 * 1024) return 'big' end");
  EXPECT_EQ(Run("return {}, 'after'").results, (std::vector<std::string>{"big", "after"}));
}

// Library calls that do their work in C, each in a loop (or one call whose search would
// compare its needle at every place): as the Update of an uploaded component they end
// with a limit line naming the script, as a remote run they get their answer with the
// limit among its errors; the state's own code, doing the same work, meets no limit.
TEST_F(LuaRunLimitsTest, LibraryWorkOfCodeFromOutsideIsCharged)
{
  Eval("T = {} for i = 1, 900000 do T[i] = i end "
       "N = {} for i = 1, 200000 do N[i] = (i * 7919) % 200000 end "
       "S = string.rep('s', 900000) BIG = string.rep('b', 10 * 1024 * 1024) "
       "BLANKS = string.rep(' ', 16 * 1024 * 1024) H = string.rep('h', 16 * 1024 * 1024) "
       "R = string.rep('r', 1024 * 1024) A = string.rep('a', 10000000) NEEDLE = string.rep('a', 100000) .. 'b' "
       "return 0");
  const char* lines[] = {
    "for i = 1, 1e7 do local _ = table.unpack(T, 1, 900000) end",
    "for i = 1, 1e7 do string.byte(S, 1, -1) end",
    "for i = 1, 1e7 do table.sort(N) end",
    "for i = 1, 1e7 do local _ = BIG:upper() end",
    "for i = 1, 1e7 do local _ = string.pack('c10000000', '') end",
    "for i = 1, 1e7 do load(BLANKS) end",
    "for i = 1, 1e7 do pcall(table.concat, {H, H, H}) end",
    "for i = 1, 1e7 do local _ = ('x'):rep(100):gsub('.', R) end",
    "for i = 1, 1e7 do collectgarbage() end",
    "for i = 1, 1e7 do string.find(A, NEEDLE, 1, true) end",
  };
  const std::string script = "Scripts/Components/Spinner.lua";
  ke::lb::SourceLimits* limits = state.OutsideLimits();
  ASSERT_NE(limits, nullptr);
  limits->AddChunk(script);
  lua_State* S = L();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    state.RearmOutsideLimits();
    const std::string code = std::string("local Spinner = {} function Spinner:Update(dt) ") + line +
                             " end return Spinner";
    ASSERT_EQ(ke::lb::LoadText(S, code, "@/plexa/" + script), LUA_OK);
    ke::lb::Object chunk(S, -1);
    lua_pop(S, 1);
    ke::lb::ProtectedResult made = ke::lb::ProtectedFunction(chunk)();
    ASSERT_TRUE(made.Valid());
    ke::lb::Object spinner = made.Value(0);
    lua_getfield(S, made.Index(), "Update");
    ke::lb::Object update(S, -1);
    lua_pop(S, 1);
    const ke::lb::ProtectedResult r = ke::lb::ProtectedFunction(update, ke::lb::TracebackHandler(S))(spinner, 0.016);
    ASSERT_FALSE(r.Valid());
    const std::string error = r.ErrorMessage();
    EXPECT_NE(error.find("limit reached"), std::string::npos) << error;
    EXPECT_NE(error.find(script + "'"), std::string::npos) << error;

    state.RearmOutsideLimits();
    const LuaRunRequest run = Run(line);
    ASSERT_FALSE(run.errors.empty());
    EXPECT_NE(run.errors.back().find("limit reached"), std::string::npos) << run.errors.back();
    EXPECT_EQ(Run("return 1 + 1").results, std::vector<std::string>{"2"});
  }
  // Code from outside cannot switch the collector off; the state's own code still may.
  state.RearmOutsideLimits();
  EXPECT_EQ(Run("collectgarbage('stop') return collectgarbage('isrunning')").results,
            std::vector<std::string>{"true"});
  // The same work is the state's own code's to do: no limit.
  EXPECT_EQ(Eval("return select('#', table.unpack(T, 1, 900000)) + #BIG:upper() + "
                 "(string.find(A, NEEDLE, 1, true) or 0)"),
            std::to_string(900000 + 10 * 1024 * 1024));
  EXPECT_EQ(Eval("collectgarbage('stop') local r = collectgarbage('isrunning') collectgarbage('restart') "
                 "return tostring(r)"),
            "false");
}

TEST_F(LuaRunLimitsTest, LimitsComeFromTheSettings)
{
  struct Case
  {
    int64_t instructions;
    int64_t megabytes;
    uint64_t wantInstructions;
    std::size_t wantBytes;
  };
  const Case cases[] = {
    {1000, 1, 1000, 1024 * 1024},
    {0, 0, LuaState::kDefaultMcpMaxInstructions, LuaState::kDefaultMcpMaxMemoryMB * 1024 * 1024},
    {-5, -1, LuaState::kDefaultMcpMaxInstructions, LuaState::kDefaultMcpMaxMemoryMB * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instructions);
    ke::GlobalConfig::Get().Set(LuaState::kMcpMaxInstructionsKey, c.instructions, KETYPE_int64);
    ke::GlobalConfig::Get().Set(LuaState::kMcpMaxMemoryMBKey, c.megabytes, KETYPE_int64);
    const LuaState::McpLimits l = LuaState::GetMcpLimits();
    EXPECT_EQ(l.maxInstructions, c.wantInstructions);
    EXPECT_EQ(l.maxMemoryBytes, c.wantBytes);
  }
  TearDown(); // unset: the defaults
  const LuaState::McpLimits l = LuaState::GetMcpLimits();
  EXPECT_EQ(l.maxInstructions, uint64_t(LuaState::kDefaultMcpMaxInstructions));
  EXPECT_EQ(l.maxMemoryBytes, std::size_t(LuaState::kDefaultMcpMaxMemoryMB) * 1024 * 1024);
}

} // namespace
