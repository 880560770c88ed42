// Script loading and running: DoFile and its refusals, object scripts and their cache,
// precompiling, script text by name and fingerprints.
#include "LuaStateFixture.h"

#include "Core/Script/LuaWorldText.h"

#include <filesystem>

namespace {

using ke::LuaState;
using ke::test::LuaStateTest;
using ke::test::MemScriptFile;

constexpr const char* kBom = "\xEF\xBB\xBF";

TEST_F(LuaStateTest, DoFileRefusals)
{
  struct Case
  {
    const char* path;
    std::string logged;
  };
  const Case cases[] = {
    {"../x.lua", "Lua error, DoFile - relative paths with '..' are not allowed: ../x.lua"},
    {"a..b.lua", "Lua error, DoFile - relative paths with '..' are not allowed: a..b.lua"},
    {"sub\\..\\x.lua", "Lua error, DoFile - relative paths with '..' are not allowed: sub/../x.lua"},
    {"missing.lua", "Lua error, DoFile - file not found: " + SystemRoot() + "/missing.lua"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log.Reset();
    EXPECT_EQ(state.DoFile(c.path).Count(), 0);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.logged});
  }
  // The script global: no values and no script error.
  EXPECT_EQ(Eval("return select('#', dofile('missing.lua')) + select('#', dofile('../x.lua'))"), "0");
  std::string err;
  state.DoScript("dofile(5)", err);
  EXPECT_NE(err.find("not a string"), std::string::npos) << err;
}

// A world's refused path is its own text: the line names its first bytes and how many went;
// the user's own long path is named whole.
TEST_F(LuaStateTest, AWorldsRefusedPathIsCutInTheLine)
{
  const std::string name = std::string(20000, 'p') + ".lua";
  for (const bool world : {false, true}) {
    SCOPED_TRACE(world);
    if (world) {
      ASSERT_TRUE(ArmAsWorld(state));
    }
    log.Reset();
    EXPECT_EQ(Eval("return select('#', dofile('" + name + "'))"), "0");
    const std::string full = SystemRoot() + "/" + name;
    // A name past the system's limit resolves to no path inside the folder.
    const std::string head = "Lua error, DoFile - path leaves the script folder: ";
    std::string line = head + full;
    if (world) {
      const size_t kept = ke::lb::kMaxWorldTextInLine;
      line = head + full.substr(0, kept) + " [cut: " + std::to_string(full.size() - kept) + " bytes]";
    }
    size_t found = 0;
    for (const std::string& text : log.Texts()) found += text == line;
    EXPECT_EQ(found, 1u);
  }
}

TEST_F(LuaStateTest, DofileInsideACoroutine)
{
  dir.Write("ScriptSys/values.lua", "return 'a', 'b', coroutine.isyieldable()");
  EXPECT_EQ(Eval("local co = coroutine.wrap(function() local x, y, z = dofile('values.lua'); "
                 "coroutine.yield(x .. y .. tostring(z)) end); return co()"),
            "abfalse");
  EXPECT_EQ(Eval("return select('#', dofile('values.lua'))"), "3");
}

TEST_F(LuaStateTest, DoFileStaysInsideTheRootThroughLinks)
{
  namespace fs = std::filesystem;
  dir.Write("outside/secret.lua", "secretRan = true; return 'secret'");
  dir.Write("ScriptSys/inside.lua", "return 'inside'");
  fs::create_symlink(dir.Path() + "/outside/secret.lua", SystemRoot() + "/link.lua");
  fs::create_directory_symlink(dir.Path() + "/outside", SystemRoot() + "/linkdir");
  fs::create_symlink(SystemRoot() + "/inside.lua", SystemRoot() + "/alias.lua"); // stays inside

  for (const char* path : {"link.lua", "linkdir/secret.lua"}) {
    SCOPED_TRACE(path);
    log.Reset();
    EXPECT_EQ(state.DoFile(path).Count(), 0);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Lua error, DoFile - path leaves the script folder: " + SystemRoot() + "/" + path});
  }
  EXPECT_EQ(Eval("return secretRan"), "nil");
  EXPECT_EQ(Eval("return dofile('alias.lua')"), "inside");

  // Script text by name: the same rule, for ../ and for links.
  EXPECT_EQ(state.ReadLuaScriptText("inside.lua"), "return 'inside'");
  EXPECT_EQ(state.ReadLuaScriptText("link.lua"), "");
  EXPECT_EQ(state.ReadLuaScriptText("linkdir/secret.lua"), "");
  EXPECT_EQ(state.ReadLuaScriptText("../outside/secret.lua"), "");
  EXPECT_EQ(state.ReadLuaScriptText(dir.Path() + "/outside/secret.lua"), "");
}

TEST_F(LuaStateTest, LoadfileKeepsToTheScriptFolder)
{
  namespace fs = std::filesystem;
  dir.Write("outside/secret.lua", "return 'secret'");
  dir.Write("ScriptSys/inside.lua", std::string(kBom) + "return 'inside', ...");
  dir.Write("ScriptSys/env.lua", "return x");
  fs::create_symlink(dir.Path() + "/outside/secret.lua", SystemRoot() + "/link.lua");
  // Paths are read below the root as dofile reads them; nothing outside it is read.
  const struct
  {
    std::string path;
    std::string error;
  } refused[] = {
    {dir.Path() + "/outside/secret.lua", "Lua error, loadfile - file not found: " + SystemRoot() + "/" + dir.Path() +
                                           "/outside/secret.lua"},
    {"../outside/secret.lua", "Lua error, loadfile - relative paths with '..' are not allowed: ../outside/secret.lua"},
    {"link.lua", "Lua error, loadfile - path leaves the script folder: " + SystemRoot() + "/link.lua"},
    {"missing.lua", "Lua error, loadfile - file not found: " + SystemRoot() + "/missing.lua"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Eval("local f, e = loadfile('" + c.path + "'); return tostring(f) .. ' ' .. e"), "nil " + c.error);
  }
  EXPECT_EQ(Eval("return loadfile('inside.lua')(1)"), "inside");
  EXPECT_EQ(Eval("return select(2, loadfile('inside.lua')(7))"), "7");
  EXPECT_EQ(Eval("return loadfile('env.lua', 't', { x = 'from env' })()"), "from env");
  std::string err;
  state.DoScript("loadfile()", err); // Lua's own would read standard input
  EXPECT_NE(err.find("not a string"), std::string::npos) << err;
}

TEST_F(LuaStateTest, ReadLuaScriptTextTriesBothRoots)
{
  dir.Write("Plexa/only.lua", "plexa text");
  dir.Write("ScriptSys/both.lua", "system both");
  dir.Write("Plexa/both.lua", "plexa both");
  state.RemoveFileLoaders(); // plexa first from now on
  EXPECT_EQ(state.ReadLuaScriptText("both.lua"), "plexa both");
  EXPECT_EQ(state.ReadLuaScriptText("errorHandler.lua"), ke::test::kErrorHandlerScript);
  EXPECT_EQ(state.ReadLuaScriptText("sub\\..\\only.lua"), "plexa text"); // folded, still inside
  EXPECT_EQ(state.ReadLuaScriptText("none.lua"), "");
}

TEST_F(LuaStateTest, ByteOrderMarkIsDropped)
{
  dir.Write("ScriptSys/bom.lua", std::string(kBom) + "return 'bom ok'");
  EXPECT_EQ(Eval("return dofile('bom.lua')"), "bom ok");

  ASSERT_TRUE(state.InitLua());
  MemScriptFile obj("/mem/obj.lua", "obj.lua", std::string(kBom) + "return { v = 1 }");
  ke::lb::Object t;
  EXPECT_TRUE(state.DoFileAsset(&obj, t, ""));
  EXPECT_EQ(t.Type(), LUA_TTABLE);
  MemScriptFile pre("/mem/pre.lua", "pre.lua", std::string(kBom) + "return {}");
  EXPECT_TRUE(state.PrecompileObjScript(&pre));
}

TEST_F(LuaStateTest, ScriptErrorsAreReported)
{
  ASSERT_TRUE(state.InitLua());
  dir.Write("ScriptSys/bad.lua", "error('bad file')");
  log.Reset();
  EXPECT_EQ(state.DoFile("bad.lua").Count(), 0);
  EXPECT_TRUE(LoggedContaining("bad.lua\"]:1: bad file"));
  // Reported to the script handler too (generateError records under session 0).
  EXPECT_NE(Eval("return errHandler.sessions[0].errors[1]").find("bad file"), std::string::npos);

  std::string err;
  EXPECT_EQ(state.DoScript("local x = ", err).Count(), 0);
  EXPECT_NE(err.find("unexpected symbol"), std::string::npos) << err;
  LuaState::RunResult ok = state.DoScript("return 4, 5", err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ok.Count(), 2);

  // A run that fails leaves the stack as it was.
  const int top = lua_gettop(L());
  state.DoScript("error({})");
  state.DoFile("bad.lua");
  EXPECT_EQ(lua_gettop(L()), top);
}

TEST_F(LuaStateTest, ObjectScriptsAndTheirCache)
{
  ASSERT_TRUE(state.InitLua());
  MemScriptFile f("/mem/Obj.lua", "scripts/Obj.lua", "return 5");
  ke::lb::Object t;
  // A number instead of a table: false and nothing cached.
  EXPECT_FALSE(state.DoFileAsset(&f, t, ""));
  f.text = "local self = { v = 2 } return self";
  ASSERT_TRUE(state.DoFileAsset(&f, t, ""));
  EXPECT_EQ(t.As<ke::lb::Table>().Get<int>("v"), 2); // compiled again

  // Cached now: a new text is not seen, and each run yields a fresh table.
  f.text = "return { v = 3 }";
  ke::lb::Object t2;
  ASSERT_TRUE(state.DoFileAsset(&f, t2, ""));
  EXPECT_EQ(t2.As<ke::lb::Table>().Get<int>("v"), 2);
  t.Push(L());
  t2.Push(L());
  EXPECT_FALSE(lua_rawequal(L(), -1, -2));
  lua_pop(L(), 2);

  // Forgotten: compiled again from the new text.
  state.ForgetLoadedScript(&f);
  ASSERT_TRUE(state.DoFileAsset(&f, t2, ""));
  EXPECT_EQ(t2.As<ke::lb::Table>().Get<int>("v"), 3);

  // Failures and their texts.
  log.Reset();
  EXPECT_FALSE(state.DoFileAsset(nullptr, t, "x.lua"));
  MemScriptFile unreadable("/mem/u.lua", "u.lua", "");
  unreadable.readable = false;
  EXPECT_FALSE(state.DoFileAsset(&unreadable, t, ""));
  MemScriptFile broken("/mem/b.lua", "b.lua", "return {");
  EXPECT_FALSE(state.DoFileAsset(&broken, t, "named.lua"));
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Lua error, DoFile - null asset! file: x.lua");
  EXPECT_EQ(texts[1], "Lua error, DoFile - failed to load asset: u.lua");
  EXPECT_NE(texts[2].find("named.lua"), std::string::npos) << texts[2];
  t.Reset();
  t2.Reset();
}

TEST_F(LuaStateTest, Precompile)
{
  dir.Write("Plexa/a.lua", "return { name = 'a' }");
  dir.Write("Plexa/sub/b.lua", "return { name = 'b' }");
  dir.Write("Plexa/bad.lua", "return {");
  dir.Write("Plexa/apiEmmyKelvane.lua", "this is not lua");
  dir.Write("Plexa/notes.txt", "not a script");
  ASSERT_TRUE(state.InitLua());
  state.RemoveFileLoaders();
  log.Reset();
  state.PrecompileAllObjScripts();
  std::vector<std::string> errors;
  for (const auto& line : log.Lines())
    if (line.level == spdlog::level::err) errors.push_back(line.text);
  ASSERT_EQ(errors.size(), 1u); // only bad.lua; the API description is skipped
  EXPECT_EQ(errors[0].rfind("Error precompiling Lua script bad.lua - error: ", 0), 0u) << errors[0];

  // The cached function is used (the file on disk is not read again).
  ke::DiskScriptSource source({PlexaRoot()});
  auto b = source.FindAssetByPath(PlexaRoot() + "/sub/b.lua");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRelativePath(), "sub/b.lua");
  MemScriptFile changed(b->GetFullPath(), "sub/b.lua", "return { name = 'changed' }");
  ke::lb::Object t;
  ASSERT_TRUE(state.DoFileAsset(&changed, t, ""));
  EXPECT_EQ(t.As<ke::lb::Table>().Get<std::string>("name"), "b");
  t.Reset();

  EXPECT_FALSE(state.PrecompileObjScript(nullptr));
  MemScriptFile nothing("/mem/n.lua", "n.lua", "return nil");
  EXPECT_TRUE(state.PrecompileObjScript(&nothing)); // the wrapper function itself
}

TEST_F(LuaStateTest, Fingerprints)
{
  MemScriptFile f("/mem/f.lua", "f.lua", "return 1");
  EXPECT_FALSE(state.IsScriptLoaded(&f));
  EXPECT_FALSE(state.IsScriptChanged(&f)); // never run
  state.RunScriptAsset(&f, "f.lua");
  EXPECT_TRUE(state.IsScriptLoaded(&f));
  EXPECT_FALSE(state.IsScriptChanged(&f));
  f.text = "return 2";
  EXPECT_TRUE(state.IsScriptChanged(&f));
  state.RunScriptAsset(&f, "f.lua"); // an entry is never updated
  EXPECT_TRUE(state.IsScriptChanged(&f));
  f.readable = false; // unreadable now: hash 0
  EXPECT_TRUE(state.IsScriptChanged(&f));
  EXPECT_FALSE(state.IsScriptLoaded(nullptr));
  EXPECT_FALSE(state.IsScriptChanged(nullptr));

  EXPECT_EQ(LuaState::ScriptHash(""), 14695981039346656037ull);
  EXPECT_EQ(LuaState::ScriptHash("a"), 0xaf63dc4c8601ec8cull);

  // Emptied by CloseLua only.
  state.ForgetLoadedScript(&f);
  EXPECT_TRUE(state.IsScriptLoaded(&f));
  state.CloseLua();
  EXPECT_FALSE(state.IsScriptLoaded(&f));
}

} // namespace
