// The script component over frames of the frame clock, with the shipped error handler:
// lifecycle order, priorities, errors, compile failures, variables, records and the
// announcement to clients. Every file lives in a temporary copy of the app data.
#include "ScriptApiTestUtil.h"

#include "Core/Asset/Assets.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/UI/GameInputGate.h"
#include "Core/UI/Input.h"
#include "Core/XNode.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";

// Records the callbacks it gets in the global `events` (name, or name=marker for the
// update kinds, so the input marker shows).
const char* kRecorder = R"lua(
local S = {}
local function note(self, what) events[#events + 1] = (self.tag or "?") .. ":" .. what end
for _, n in ipairs({"Attach", "Detach", "Start", "OnActivate", "OnDeactivate"}) do
  S[n] = function(self) note(self, n) end
  S["Editor" .. n] = function(self) note(self, "Editor" .. n) end
end
for _, n in ipairs({"FixedUpdate", "Update", "LateUpdate"}) do
  S[n] = function(self, dt) note(self, n .. "=" .. marker()) end
  S["Editor" .. n] = function(self, dt) note(self, "Editor" .. n .. "=" .. marker()) end
end
return S
)lua";

class ScriptComponentTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }

  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    std::string tmpl = (fs::temp_directory_path() / "ke-script-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    mRoot = tmpl;
    fs::copy(kDataFolder + "/ScriptSys", mRoot + "/ScriptSys", fs::copy_options::recursive);
    fs::copy(kDataFolder + "/Sdk/Plexa", mRoot + "/Plexa", fs::copy_options::recursive);
    Write("Scripts/Recorder.lua", kRecorder);
  }
  void TearDown() override
  {
    if (scene) scene->ForceDestroyAllObjects();
    scene.reset();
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

  // Opens the plexa, the Lua state (with the shipped error handler) and a scene.
  void Open(const char* kind = "ServerScene")
  {
    ASSERT_TRUE(Assets::Get().AddSource(mRoot + "/Plexa", "Plexa-Server", false, true, true, true));
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    RegisterSceneScriptClasses(lua.GetL());
    lua_State* L = lua.GetL();
    lua_pushcfunction(L, [](lua_State* S) {
      lua_pushinteger(S, gGameCallbackMarker.load());
      return 1;
    });
    lua_setglobal(L, "marker");
    Run("events = {}; reported = {}; Callbacks = Callbacks or {}; "
        "Callbacks.error = function(msg) reported[#reported + 1] = msg end");
    scene = ScenePtr(new Scene(kind, &lua, &camera, std::string(kind) == "ServerScene", nullptr));
    scene->SetPlexaFolder(FilePath(mRoot + "/Plexa"));
  }

  void Run(const std::string& code)
  {
    std::string err;
    lua.DoScript(code, err);
    ASSERT_EQ(err, "") << code;
  }
  std::string Eval(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = lua.DoScript("return " + code, err);
    EXPECT_EQ(err, "");
    if (r.Count() == 0) return "<none>";
    size_t n = 0;
    const char* s = luaL_tolstring(lua.GetL(), r.Index(), &n);
    std::string out(s, n);
    lua_pop(lua.GetL(), 1);
    return out;
  }
  std::string Events()
  {
    std::string out = Eval("table.concat(events, ' ')");
    Run("events = {}");
    return out;
  }

  AssetLink Link(const std::string& rel) const
  {
    AssetLink link("LuaFile");
    if (Asset* a = Assets::Get().FindAssetByPath(mRoot + "/Plexa/" + rel)) link.mId = a->mId;
    return link;
  }

  // A script component of file rel on a new object under parent, with a tag.
  std::shared_ptr<Script> AddScript(const std::string& rel, Object* parent = nullptr, const char* tag = nullptr,
                                    int32_t priority = 0)
  {
    auto object = scene->CreateObject(parent, tag ? tag : "obj");
    auto script = std::static_pointer_cast<Script>(object->AddScript());
    script->SetLuaFile(Link(rel));
    script->SetPriority(priority);
    script->Compile();
    if (tag && script->GetInstance().Valid()) {
      lua_State* L = lua.GetL();
      script->GetInstance().Push(L);
      lua_pushstring(L, tag);
      lua_setfield(L, -2, "tag");
      lua_pop(L, 1);
    }
    return script;
  }

  // One frame of the frame clock with `fixedSteps` fixed steps, as a side steps it
  // (the fixture's side unless another scene and state are given).
  void Frame(int fixedSteps = 1, Scene* side = nullptr, LuaState* sideLua = nullptr)
  {
    Scene& at = side ? *side : *scene;
    LuaState& state = sideLua ? *sideLua : lua;
    Time& t = Time::Get();
    t.Reset();
    t.mFixedDeltaTime = 1.0 / 60.0;
    mClock += 1.0 / 60.0;
    t.BeginFrameAt(mClock);
    t.mDeltaTime = t.mFixedDeltaTime * fixedSteps;
    at.OnUpdate();
    for (int i = 0; i < fixedSteps && t.FixedStepDue(); ++i) {
      state.PushTime();
      at.FixedUpdate();
      t.AdvanceFixedStep();
    }
    state.PushTime();
    at.Update();
    at.LateUpdate();
    t.EndFrame();
  }

  ke::test::LogCapture log;
  std::string mRoot;
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  CameraState camera;
  ScenePtr scene;
  double mClock = 100.0;
};

TEST_F(ScriptComponentTest, CallbacksRunInFrameOrder)
{
  Open();
  auto a = AddScript("Scripts/Recorder.lua", nullptr, "a");
  ASSERT_TRUE(a->IsCompiled());
  Frame();
  EXPECT_EQ(Events(), "a:EditorAttach a:Attach a:EditorStart a:Start a:EditorOnActivate a:OnActivate "
                      "a:EditorFixedUpdate=0 a:FixedUpdate=2 a:EditorUpdate=0 a:Update=2 "
                      "a:EditorLateUpdate=0 a:LateUpdate=2");
  EXPECT_EQ(gGameCallbackMarker.load(), 0u);
  Frame(0);
  EXPECT_EQ(Events(), "a:EditorUpdate=0 a:Update=2 a:EditorLateUpdate=0 a:LateUpdate=2");

  // Activation: once per change.
  a->GetObject()->SetActive(false);
  Frame(0);
  EXPECT_EQ(Events(), "a:EditorOnDeactivate a:OnDeactivate");
  Frame(0);
  EXPECT_EQ(Events(), "");
  a->GetObject()->SetActive(true);
  Frame(0);
  EXPECT_EQ(Events(), "a:EditorOnActivate a:OnActivate a:EditorUpdate=0 a:Update=2 a:EditorLateUpdate=0 a:LateUpdate=2");

  // Detach, then the next pass attaches and starts again.
  a->Detach();
  EXPECT_EQ(Events(), "a:EditorDetach a:Detach");
  Frame(0);
  EXPECT_EQ(Events(), "a:EditorAttach a:Attach a:EditorStart a:Start a:EditorUpdate=0 a:Update=2 "
                      "a:EditorLateUpdate=0 a:LateUpdate=2");
}

// The input state's gate reads the marker the component sets around its game callbacks:
// with game input disallowed a component's Update sees no key, the editor's does.
TEST_F(ScriptComponentTest, DisallowedGameInputHidesKeysFromAComponentsUpdate)
{
  Write("Scripts/KeyReader.lua", R"lua(
local S = {}
function S:Update() events[#events + 1] = "Update=" .. tostring(Input:KeyDown("W")) end
function S:EditorUpdate() events[#events + 1] = "EditorUpdate=" .. tostring(Input:KeyDown("W")) end
return S
)lua");
  Open();
  Input& in = Input::Get();
  Input::LuaReg(lua.GetL(), true);
  lb::Push(lua.GetL(), Input::Shared());
  lua_setglobal(lua.GetL(), "Input");
  auto s = AddScript("Scripts/KeyReader.lua");
  ASSERT_TRUE(s->IsCompiled());
  const uint16_t w = Input::KeyCodeFromName("W");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    in.mKeysPressed.insert(w);
    in.SetAllowGameInput(allow);
    Frame(0);
    in.mKeysPressed.erase(w);
    const std::string seen = allow ? "true" : "false";
    const std::string events = Events();
    EXPECT_NE(events.find("EditorUpdate=true Update=" + seen), std::string::npos) << events;
  }
  in.SetAllowGameInput(true);
}

TEST_F(ScriptComponentTest, PhasesFollowPriorityAndSkipWhatIsGone)
{
  Write("Scripts/Destroyer.lua", R"lua(
local S = {}
function S:EditorUpdate() events[#events + 1] = "d:EditorUpdate"; destroyMe() end
function S:Update() events[#events + 1] = "d:Update" end
return S
)lua");
  Open();
  auto a = AddScript("Scripts/Recorder.lua", nullptr, "a", 5);
  auto b = AddScript("Scripts/Recorder.lua", nullptr, "b", -1);
  auto c = AddScript("Scripts/Recorder.lua", nullptr, "c", -1);
  auto hidden = scene->CreateObject(nullptr, "hidden");
  hidden->SetActive(false);
  auto h = AddScript("Scripts/Recorder.lua", hidden.get(), "h");
  auto d = AddScript("Scripts/Destroyer.lua", nullptr, nullptr, 10);
  static Scene* sScene;
  static Component* sDoomed;
  sScene = scene.get();
  sDoomed = d.get();
  lua_pushcfunction(lua.GetL(), [](lua_State*) {
    sScene->RemoveComponent(sDoomed);
    return 0;
  });
  lua_setglobal(lua.GetL(), "destroyMe");

  const auto order = scene->CollectScriptsByPriority();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], b);
  EXPECT_EQ(order[1], c);
  EXPECT_EQ(order[2], a);
  EXPECT_EQ(order[3], d);

  Frame(0);
  const std::string events = Events();
  EXPECT_EQ(events.find("h:"), std::string::npos) << events; // below an inactive object: not even attached
  EXPECT_LT(events.find("b:Attach"), events.find("c:Attach"));
  EXPECT_LT(events.find("c:Attach"), events.find("a:Attach"));
  EXPECT_LT(events.find("a:Attach"), events.find("b:Start")); // every attach before any start
  EXPECT_NE(events.find("d:EditorUpdate"), std::string::npos);
  EXPECT_EQ(events.find("d:Update"), std::string::npos) << events;
  EXPECT_FALSE(h->IsAttached());
}

TEST_F(ScriptComponentTest, DetachesOfTheLuaResetMeetOnlyTheScriptsCollectedBefore)
{
  // The root's script makes an object as it detaches, the next script destroys it again:
  // the pass must not visit an object that only its own callbacks made and freed.
  Write("Scripts/Maker.lua", R"lua(
local S = {}
function S:Detach() events[#events + 1] = "maker:Detach"; makeVictim() end
return S
)lua");
  Write("Scripts/Closer.lua", R"lua(
local S = {}
function S:Detach() events[#events + 1] = "closer:Detach"; destroyVictim() end
return S
)lua");
  Open();
  auto maker = std::static_pointer_cast<Script>(scene->GetRootObject()->AddScript());
  maker->SetLuaFile(Link("Scripts/Maker.lua"));
  ASSERT_TRUE(maker->Compile());
  auto closer = AddScript("Scripts/Closer.lua", nullptr, "closer");
  closer->GetObject()->mSave = true; // kept by the destroy pass: only the detach pass meets it
  Frame(0);
  Events();
  static Scene* sScene;
  static Object* sVictim;
  sScene = scene.get();
  sVictim = nullptr;
  lua_pushcfunction(lua.GetL(), [](lua_State*) {
    sVictim = sScene->CreateObject(nullptr, "victim").get(); // nothing but the tree holds it
    return 0;
  });
  lua_setglobal(lua.GetL(), "makeVictim");
  lua_pushcfunction(lua.GetL(), [](lua_State*) {
    if (sVictim) sScene->DestroyObject(sVictim);
    return 0;
  });
  lua_setglobal(lua.GetL(), "destroyVictim");
  scene->DestroyObjectsForLuaReset(true);
  EXPECT_EQ(Events(), "maker:Detach closer:Detach");
  ASSERT_NE(sVictim, nullptr);
  EXPECT_EQ(scene->GetRootObject()->mChildren.size(), 1u);
  EXPECT_EQ(scene->GetObjectRegistry().size(), 2u);
  EXPECT_FALSE(closer->IsDestroyed());
  EXPECT_FALSE(closer->IsAttached());
  EXPECT_FALSE(closer->GetInstance().Valid());
}

TEST_F(ScriptComponentTest, AnErrorIsReportedAndTheNextCallbackRuns)
{
  Write("Scripts/Broken.lua", "local S = {}\nfunction S:Update() error('boom') end\nreturn S\n");
  Open();
  AddScript("Scripts/Broken.lua", nullptr, nullptr, -5);
  auto a = AddScript("Scripts/Recorder.lua", nullptr, "a");
  Frame(0);
  EXPECT_NE(Events().find("a:Update=2"), std::string::npos);
  EXPECT_EQ(Eval("#reported"), "1");
  EXPECT_NE(Eval("reported[1]").find("boom"), std::string::npos);
  Frame(0); // the failing callback runs again; the same error counts up instead of repeating
  EXPECT_NE(Events().find("a:Update=2"), std::string::npos);
  EXPECT_EQ(Eval("errHandler.errors[1].count"), "2");
}

TEST_F(ScriptComponentTest, CompileFailuresReportTheirTexts)
{
  Write("Scripts/Number.lua", "return 5\n");
  Open();
  auto s = AddScript("Scripts/Number.lua");
  EXPECT_FALSE(s->IsCompiled());
  EXPECT_EQ(Eval("reported[1]"),
            "Script 'Scripts/Number.lua' did not return a table instance. A script file must return its 'self' table.");
  lua_State* L = lua.GetL();
  for (const char* field : {"obj", "object", "com", "component", "onServer", "onClient"}) {
    s->GetInstance().Push(L);
    lua_getfield(L, -1, field);
    EXPECT_FALSE(lua_isnil(L, -1)) << field;
    lua_pop(L, 2);
  }
  EXPECT_TRUE(s->Compile()); // already compiled since the last ClearInstance
  EXPECT_FALSE(s->IsCompiled());
  Frame(0);
  EXPECT_FALSE(s->IsAttached());

  auto missing = std::static_pointer_cast<Script>(scene->CreateObject(nullptr, "m")->AddScript());
  AssetLink link("LuaFile");
  link.mId = Guid::Generate();
  missing->SetLuaFile(link);
  EXPECT_FALSE(missing->Compile());
  EXPECT_TRUE(HasLine(log, "Script::Compile() could not resolve LuaFile asset " + link.mId.ToString()));
  auto empty = std::static_pointer_cast<Script>(scene->CreateObject(nullptr, "e")->AddScript());
  const size_t lines = log.Texts().size();
  EXPECT_FALSE(empty->Compile());
  EXPECT_EQ(log.Texts().size(), lines);
}

// A file that fails to compile or load stands as the scene's script failure, one line
// that names the file (and the line, where Lua gives one), until the file compiles again
// or the Lua state the scripts ran in goes.
TEST_F(ScriptComponentTest, AFailedCompileStandsAsTheScenesScriptProblemUntilItLoads)
{
  const struct {
    const char* file;
    const char* text;
    const char* problem; // the whole line expected
  } cases[] = {
    {"Scripts/Syntax.lua", "local S = {}\nlocal x = = 1\nreturn S\n",
     "Scripts/Syntax.lua:2: unexpected symbol near '='"},
    {"Scripts/Load.lua", "local S = {}\n\nNope()\nreturn S\n",
     "Scripts/Load.lua:3: attempt to call a nil value (global 'Nope')"},
    {"Scripts/NoPosition.lua", "error('no position', 0)\n", "Scripts/NoPosition.lua: no position"},
    {"Scripts/Number.lua", "return 5\n",
     "Scripts/Number.lua: Script 'Scripts/Number.lua' did not return a table instance. A script file must return its "
     "'self' table."},
  };
  for (const auto& c : cases) Write(c.file, c.text);
  Write("Scripts/Good.lua", "return {}\n");
  Open();
  EXPECT_EQ(scene->GetScriptCompileProblem(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    scene->ClearScriptCompileProblems();
    const uint64_t version = scene->GetScriptCompileProblemVersion();
    EXPECT_FALSE(AddScript(c.file)->IsCompiled());
    EXPECT_EQ(scene->GetScriptCompileProblem(), c.problem);
    EXPECT_NE(scene->GetScriptCompileProblemVersion(), version);
  }
  // The earliest failure that stands is the one said; another file's good compile leaves it.
  scene->ClearScriptCompileProblems();
  AddScript("Scripts/Syntax.lua");
  AddScript("Scripts/Load.lua");
  ASSERT_TRUE(AddScript("Scripts/Good.lua")->IsCompiled());
  EXPECT_EQ(scene->GetScriptCompileProblem(), cases[0].problem);
  // The same file compiling (as after a fixed file is saved) ends its failure.
  Asset* syntax = Assets::Get().FindAssetByPath(mRoot + "/Plexa/Scripts/Syntax.lua");
  ASSERT_NE(syntax, nullptr);
  syntax->mContent = "return {}\n";
  ASSERT_TRUE(AddScript("Scripts/Syntax.lua")->IsCompiled());
  EXPECT_EQ(scene->GetScriptCompileProblem(), cases[1].problem);
  // A Lua reset takes every failure with the state.
  scene->DestroyObjectsForLuaReset(false);
  EXPECT_EQ(scene->GetScriptCompileProblem(), "");
}

// A lifecycle callback that raises stands as its file's problem, said once however often
// it raises, until the file compiles again; one whose callback destroyed its own object
// before it raised is said all the same.
TEST_F(ScriptComponentTest, ARaisingCallbackStandsAsItsFilesProblemUntilTheFileCompiles)
{
  Write("Scripts/Gone.lua", "local S = {}\nfunction S:Update() destroyOwn() error('gone') end\nreturn S\n");
  Write("Scripts/Raises.lua", "local S = {}\nfunction S:Update() error('no step') end\nreturn S\n");
  Open();
  static Scene* sScene;
  static Object* sOwn;
  sScene = scene.get();
  auto gone = AddScript("Scripts/Gone.lua");
  sOwn = gone->GetObject();
  lua_pushcfunction(lua.GetL(), [](lua_State*) {
    if (sOwn) sScene->DestroyObject(sOwn);
    sOwn = nullptr;
    return 0;
  });
  lua_setglobal(lua.GetL(), "destroyOwn");
  auto raises = AddScript("Scripts/Raises.lua");
  ASSERT_TRUE(gone->IsCompiled() && raises->IsCompiled());
  EXPECT_EQ(scene->GetScriptCompileProblem(), "");
  Frame();
  EXPECT_TRUE(gone->IsDestroyed());
  EXPECT_EQ(scene->GetScriptCompileProblem(), "Scripts/Gone.lua:2: gone");
  const uint64_t version = scene->GetScriptCompileProblemVersion();
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(scene->GetScriptCompileProblemVersion(), version) << "said once";
  // The first file compiling again leaves the second's standing failure.
  AddScript("Scripts/Gone.lua");
  EXPECT_EQ(scene->GetScriptCompileProblem(), "Scripts/Raises.lua:2: no step");
  Asset* fixed = Assets::Get().FindAssetByPath(mRoot + "/Plexa/Scripts/Raises.lua");
  ASSERT_NE(fixed, nullptr);
  fixed->mContent = "return {}\n";
  ASSERT_TRUE(AddScript("Scripts/Raises.lua")->IsCompiled());
  EXPECT_EQ(scene->GetScriptCompileProblem(), "");
}

// A component's callback that runs another file's code is said as the raise of the file
// that raised, as a client's synced component of the server's script is whose callback
// comes from, or calls into, a client file; a raise whose text names no file is the
// callback's own file's, and the component's when that is its own.
TEST_F(ScriptComponentTest, ARaiseIsNamedByTheFileThatRaisedNotByTheComponentsFile)
{
  struct Row {
    const char* name;
    const char* component; // the text of the component's file, Scripts/Server/Main<row>.lua
    const char* client;    // run first as the chunk Scripts/Client/Own.lua
    const char* problem;
  } rows[] = {
    {"a callback a client file made", "return {Update = Hooks.Update}\n",
     "Hooks = {}\nfunction Hooks.Update(self) error('own') end\n", "Scripts/Client/Own.lua:2: own"},
    {"a client function the callback calls", "local S = {}\nfunction S:Update() helper() end\nreturn S\n",
     "function helper()\n  error('helped')\nend\n", "Scripts/Client/Own.lua:2: helped"},
    {"a client callback's raise naming no file", "return {Update = Hooks.Update}\n",
     "Hooks = {Update = function() error('bare', 0) end}\n", "Scripts/Client/Own.lua: bare"},
    {"a raise whose text only looks like a position", "return {Update = Hooks.Update}\n",
     "Hooks = {Update = function() error('at 10:30: late', 0) end}\n", "Scripts/Client/Own.lua: at 10:30: late"},
    {"the component's own raise naming no file", "local S = {}\nfunction S:Update() error('plain', 0) end\nreturn S\n",
     "", "Scripts/Server/Main4.lua: plain"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) Write("Scripts/Server/Main" + std::to_string(i) + ".lua", rows[i].component);
  Open("ClientScene");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    Run(std::string("assert(load([==[") + row.client + "]==], 'Scripts/Client/Own.lua'))()");
    auto script = AddScript("Scripts/Server/Main" + std::to_string(i) + ".lua");
    ASSERT_TRUE(script->IsCompiled());
    Frame();
    EXPECT_EQ(scene->GetScriptCompileProblem(), row.problem);
    // Gone by the next frame, whose raise it may still be.
    scene->DestroyObject(script->GetObject());
    Frame();
    scene->ClearScriptCompileProblems();
  }
}

TEST_F(ScriptComponentTest, EngineFieldsAreWrittenInTheirOrderAndDeclarationsNeedASerializeList)
{
  // The instance records the order of the fields written into it.
  Write("Scripts/Order.lua", R"lua(
fieldOrder = {}
return setmetatable({}, {__newindex = function(t, k, v) fieldOrder[#fieldOrder + 1] = k; rawset(t, k, v) end})
)lua");
  Write("Scripts/Tips.lua", "return {a = 1, _tooltip = {a = 'tip'}}\n");
  Write("Scripts/ListedTips.lua", "return {a = 1, _serialize = {'a'}, _tooltip = {a = 'tip', b = 2}}\n");
  Open();
  ASSERT_TRUE(AddScript("Scripts/Order.lua")->IsCompiled());
  EXPECT_EQ(Eval("table.concat(fieldOrder, ' ')"), "obj object com component onServer onClient RPC");
  auto tips = AddScript("Scripts/Tips.lua");
  ASSERT_TRUE(tips->GetDeclaredVars());
  EXPECT_TRUE(tips->GetDeclaredVars()->mTooltips.empty()) << "no _serialize list declares nothing";
  auto listed = AddScript("Scripts/ListedTips.lua");
  ASSERT_TRUE(listed->GetDeclaredVars());
  EXPECT_EQ(listed->GetDeclaredVars()->mTooltips, (std::map<std::string, std::string>{{"a", "tip"}}));
}

TEST_F(ScriptComponentTest, VariablesReachTheInstance)
{
  Write("Scripts/Vars.lua", R"lua(
local S = {speed = 2, label = "x", obj = "mine", _serialize = {"speed", 5, "missing", "label"}}
S._editOrder = {"label"}
return S
)lua");
  Open();
  auto probe = AddScript("Scripts/Vars.lua");
  EXPECT_EQ(probe->GetDeclaredVars()->mEditOrder, (std::vector<std::string>{"speed", "label"}));

  auto object = scene->CreateObject(nullptr, "o");
  auto s = std::static_pointer_cast<Script>(object->AddScript());
  s->SetLuaFile(Link("Scripts/Vars.lua"));
  s->mOverrides = std::make_shared<VarTable>();
  auto text = std::make_shared<AnyVar>();
  text->Set<std::string>("fast", KETYPE_string);
  s->mOverrides->SetVar("speed", text); // the declared type is a number: not applied, kept
  auto label = std::make_shared<AnyVar>();
  label->Set<std::string>("overridden", KETYPE_string);
  s->mOverrides->SetVar("label", label);
  ASSERT_TRUE(s->Compile());
  lua_State* L = lua.GetL();
  lb::StackGuard guard(L);
  s->GetInstance().Push(L);
  const int t = lua_gettop(L);
  lua_getfield(L, t, "speed");
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_getfield(L, t, "label");
  EXPECT_STREQ(lua_tostring(L, -1), "overridden");
  lua_getfield(L, t, "obj");
  EXPECT_EQ(lua_type(L, -1), LUA_TUSERDATA); // the engine's field replaces the script's
  EXPECT_EQ(s->mOverrides->Find("speed")->As<std::string>(), "fast");
}

TEST_F(ScriptComponentTest, VariablePaths)
{
  Write("Scripts/Paths.lua", "return {_serialize = {'list', 'group', 'n'}, list = {{x = 1}}, group = {x = 2}, n = 3}\n");
  Open();
  auto s = AddScript("Scripts/Paths.lua");
  ASSERT_TRUE(s->GetEffectiveVars());
  AsVarList(*s->GetEffectiveVars()->Find("list"))->AddDefault();
  AsVarList(*s->GetEffectiveVars()->Find("list"))->AddDefault();
  struct Case
  {
    const char* keys;
    const char* resolved; // ResolveVarPath, names joined by '.'
    const char* found;    // FindVarAtPath: the value's type name, or "none"
  } cases[] = {
    {"{'list', 2, 'x'}", "list", "int64"},
    {"{'list', 0}", "list", "none"},
    {"{'list', 3}", "list", "none"},
    {"{'group', 'x'}", "group.x", "int64"},
    {"{'group'}", "group", "VarTable"},
    {"{'n', 'x'}", "", "none"},
    {"{1, 'group'}", "", "none"},
    {"{'missing'}", "", "none"},
  };
  lua_State* L = lua.GetL();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    lb::StackGuard guard(L);
    lb::ProtectedResult r = lb::RunText(L, std::string("return ") + c.keys, "=keys", {});
    ASSERT_TRUE(r.Valid());
    std::string joined;
    for (const std::string& name : s->ResolveVarPath(L, r.Index())) joined += (joined.empty() ? "" : ".") + name;
    EXPECT_EQ(joined, c.resolved);
    VarPtr v = FindVarAtPath(s->GetEffectiveVars(), L, r.Index());
    EXPECT_EQ(v ? v->ValueTypeName() : "none", c.found);
  }
  // An override recorded by path, with the nested table made on the way.
  AsVarTable(*s->GetEffectiveVars()->Find("group"))->Find("x")->Set<int64_t>(9, KETYPE_int64);
  s->SetOverrideAtPath({"group", "x"});
  EXPECT_EQ(AsVarTable(*s->GetOverrides()->Find("group"))->Find("x")->GetInt64(), 9);
}

TEST_F(ScriptComponentTest, TheCameraStateFollowsTheActiveCamera)
{
  Open();
  auto hidden = scene->CreateObject(nullptr, "hidden");
  hidden->SetActive(false);
  auto below = scene->CreateObject(hidden.get(), "below");
  below->AddCamera();
  EXPECT_EQ(scene->GetActiveCamera(), nullptr); // below an inactive object
  auto holder = scene->CreateObject(nullptr, "camera");
  holder->GetTransform()->SetLocalPos(TVector3<float>{1, 2, 3});
  auto camera = std::static_pointer_cast<Camera>(holder->AddCamera());
  EXPECT_EQ(scene->GetActiveCamera(), camera);
  scene->UpdateCameraState();
  EXPECT_EQ(this->camera.GetPosition(), (TVector3<float>{1, 2, 3}));
  scene->SetCameraOverride(true, TVector3<float>{7, 8, 9}, TVector3<float>{0, 0, 0});
  scene->UpdateCameraState();
  EXPECT_EQ(this->camera.GetPosition(), (TVector3<float>{7, 8, 9}));
  scene->SetCameraOverride(false, {}, {});
  scene->DestroyObject(holder.get());
  EXPECT_EQ(scene->GetActiveCamera(), nullptr); // searched again, nothing usable
}

TEST_F(ScriptComponentTest, RecordsAndTheirOlderVersions)
{
  Open();
  auto object = scene->CreateObject(nullptr, "o");
  auto s = std::static_pointer_cast<Script>(object->AddScript());
  s->SetLuaFile(Link("Scripts/Recorder.lua"));
  s->SetPriority(7);
  s->SetSyncToClients(false);
  s->mOverrides = std::make_shared<VarTable>();
  auto v = std::make_shared<AnyVar>();
  v->Set<int64_t>(3, KETYPE_int64);
  s->mOverrides->SetVar("n", v);

  XFile file;
  s->XSave(file);
  Script back;
  back.XLoad(file);
  EXPECT_EQ(file.Remaining(), 0u);
  EXPECT_EQ(back.GetPriority(), 7);
  EXPECT_FALSE(back.GetSyncToClients());
  EXPECT_EQ(back.mLuaFile.mId, s->mLuaFile.mId);
  EXPECT_EQ(back.mOverrides->Find("n")->GetInt64(), 3);

  auto older = [&](uint16_t version) {
    XFile f;
    f.SaveTypeVer(Script::kType, version);
    static_cast<const Component&>(*s).Component::XSave(f);
    s->mLuaFile.Save(f);
    if (version <= 3) {
      f.WriteString("a");
      f.WriteString("b");
    }
    f.WriteU8(1);
    f.Write(int32_t(4));
    if (version >= 2) s->mOverrides->XSave(f);
    return f;
  };
  for (uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    XFile f = older(version);
    Script old;
    old.XLoad(f);
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(old.GetPriority(), 4);
    EXPECT_EQ(old.mOverrides != nullptr, version >= 2);
  }
  XFile newer = older(5);
  Script refused;
  EXPECT_THROW(refused.XLoad(newer), std::runtime_error);

  // Tree form, and the older layout with the table's nodes directly under the component.
  XNode node;
  s->XSer(node);
  node.loading = true;
  Script tree;
  tree.XSer(node);
  EXPECT_EQ(tree.GetPriority(), 7);
  EXPECT_EQ(tree.mOverrides->Find("n")->GetInt64(), 3);
  XNode flat;
  s->mOverrides->XSer(flat);
  flat.loading = true;
  Script legacy;
  legacy.XSer(flat);
  EXPECT_EQ(legacy.mOverrides->Find("n")->GetInt64(), 3);
}

TEST_F(ScriptComponentTest, AServerSceneAnnouncesItsScripts)
{
  Open();
  lua.AddClientRecord(1);
  auto parent = scene->CreateObject(nullptr, "Parent");
  auto child = scene->CreateObject(parent.get(), "Child");
  auto s = std::static_pointer_cast<Script>(child->AddScript());
  s->SetLuaFile(Link("Scripts/Recorder.lua"));
  s->mOverrides = std::make_shared<VarTable>();
  auto v = std::make_shared<AnyVar>();
  v->Set<std::string>("hello", KETYPE_string);
  s->mOverrides->SetVar("greeting", v);
  lua.ResetFrameRecords(1);
  s->UpdateSyncRegistration(0);

  // Read back as a client reads it: the path message, then the registration record.
  const XFile& sent = lua.GetClientSyncRecords().at(1);
  XFile in(sent.data.data(), sent.data.size());
  in.readPos = LuaState::kSyncHeaderSize;
  EXPECT_EQ(in.ReadU16(), 7);
  std::string pathBlock;
  in.ReadBytes(pathBlock);
  ASSERT_EQ(in.ReadU16(), 0);
  Guid id;
  id.Load(in);
  EXPECT_EQ(id, s->GetUid());
  AssetLink link;
  link.Load(in);
  EXPECT_EQ(link.mId, s->mLuaFile.mId);
  const uint32_t entries = in.ReadU32();
  ASSERT_EQ(entries, 2u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < entries; ++i) {
    Guid objectId;
    objectId.Load(in);
    names.emplace_back();
    in.ReadString(names.back());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Parent", "Child"}));
  std::string overrides;
  in.ReadBytes(overrides);
  EXPECT_EQ(in.Remaining(), 0u);

  Script client;
  XFile record(overrides.data(), overrides.size());
  client.ApplySyncedVars(record);
  EXPECT_EQ(client.mOverrides->Find("greeting")->As<std::string>(), "hello");

  // A record that does not read whole keeps the overrides; an empty one leaves them.
  const auto before = client.mOverrides;
  for (const std::string& bad : {overrides.substr(0, overrides.size() - 1), std::string("\x6A\x02\x01\x00\xFF\xFF\xFF\x7F", 8)}) {
    XFile broken(bad.data(), bad.size());
    EXPECT_THROW(client.ApplySyncedVars(broken), std::runtime_error);
    EXPECT_EQ(client.mOverrides, before);
  }
  XFile none;
  client.ApplySyncedVars(none);
  EXPECT_EQ(client.mOverrides, before);

  // Switching the sync off withdraws the script from every client.
  lua.ResetFrameRecords(2);
  s->SetSyncToClients(false);
  s->UpdateSyncRegistration(0);
  XFile out(lua.GetClientSyncRecords().at(1).data.data(), lua.GetClientSyncRecords().at(1).data.size());
  out.readPos = LuaState::kSyncHeaderSize;
  EXPECT_EQ(out.ReadU16(), 1);
}

TEST_F(ScriptComponentTest, TheNetworkWindowAdvancesOncePerFrame)
{
  Open();
  auto s = AddScript("Scripts/Recorder.lua");
  Frame(1);
  s->mNetWindowTime = 0.0;
  s->AddNetIn(10);
  // 60 frames of 1/60 s real time, one fixed step each: one second, one window.
  for (int i = 0; i < 59; ++i) Frame(1);
  uint64_t inBytes = 0, inCount = 0, outBytes = 0, outCount = 0;
  s->AccumulateNetStats(inBytes, inCount, outBytes, outCount);
  EXPECT_EQ(inBytes, 0u); // the window is not over yet
  Frame(1);
  Frame(1);
  s->AccumulateNetStats(inBytes, inCount, outBytes, outCount);
  EXPECT_EQ(inBytes, 10u);
  EXPECT_EQ(inCount, 1u);
}

TEST_F(ScriptComponentTest, RepeatedPreloadRequestsQueueAnAssetOnce)
{
  Open();
  auto asset = std::make_shared<Asset>();
  auto other = std::make_shared<Asset>();
  for (int frame = 0; frame < 100; ++frame) scene->RecordVoxelPreload(asset, 0, false);
  scene->RecordVoxelPreload(other, 2, true);
  scene->RecordVoxelPreload(asset, 3, false);
  EXPECT_EQ(scene->GetVoxelPreloadQueue(), (std::list<std::shared_ptr<Asset>>{asset, other}));
  EXPECT_EQ(scene->GetVoxelPreloads().at(asset).requested, 3u);
  EXPECT_TRUE(scene->GetVoxelPreloads().at(other).physics);
}

// The sample plexa's scene, loaded from its file through the asset database: its
// scripts run in frame order and the scene saves back unchanged.
TEST_F(ScriptComponentTest, SampleSceneRunsItsScriptsFromTheFile)
{
  Open();
  const std::string file = mRoot + "/Plexa/Scenes/InitScene.keScene";
  Asset* found = Assets::Get().FindAssetByPath(file);
  ASSERT_NE(found, nullptr);
  const AssetPtr asset = Assets::Get().FindAssetById(found->mId);
  ASSERT_TRUE(asset);
  ASSERT_TRUE(scene->LoadFromAsset(asset));
  scene->LoadScripts();
  const auto scripts = scene->CollectAllScripts();
  ASSERT_EQ(scripts.size(), 4u);
  lua_State* L = lua.GetL();
  for (const auto& s : scripts) ASSERT_TRUE(s->IsCompiled()) << s->GetLuaFilePath();
  Run("spinners = {}");
  for (size_t i = 0; i < 2; ++i) {
    scripts[i]->GetInstance().Push(L);
    lua_getglobal(L, "spinners");
    lua_insert(L, -2);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    lua_pop(L, 1);
  }
  Frame();
  Frame(0);

  // Each phase once per spinner, naming it: the second frame logs nothing new.
  std::string expected = "Sample plexa: server script loaded|Sample plexa: client script loaded|";
  for (const char* n : {"Attach", "Start", "OnActivate", "FixedUpdate", "Update", "LateUpdate"})
    for (const char* o : {"Spinner A", "Spinner B"})
      expected += std::string("spinner: Editor") + n + " (" + o + ")|spinner: " + n + " (" + o + ")|";
  std::string lines;
  for (const std::string& t : log.Texts())
    if (t.starts_with("spinner: ") || t.starts_with("Sample plexa: ")) lines += t + "|";
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(Eval("(function() local a = {} for _, s in ipairs(spinners) do a[#a + 1] = s.angle end "
                 "return table.concat(a, ',') end)()"),
            "0.75,0.75"); // 45 degrees a second over one 1/60 s frame (the second has none)

  const std::string again = mRoot + "/again.keScene";
  ASSERT_TRUE(scene->SaveToFile(again, false));
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(again), read(kDataFolder + "/Sdk/Plexa/Scenes/InitScene.keScene"));
}

// Received calls: the record as the sending state writes it, the server's refusals, the
// sender's id last on the server, a failed decode that skips only its own call.
TEST_F(ScriptComponentTest, ReceivedCallsReachTheInstance)
{
  Write("Scripts/Rpc.lua", "local S = {} function S:Hello(...) local t = {} for i = 1, select('#', ...) do "
                           "t[#t + 1] = tostring(select(i, ...)) end events[#events + 1] = table.concat(t, ',') end "
                           "return S");
  Open();
  auto announced = AddScript("Scripts/Rpc.lua");
  auto local = AddScript("Scripts/Rpc.lua");
  local->SetSyncToClients(false);
  ASSERT_TRUE(announced->IsReady());
  lua_State* L = lua.GetL();

  // A client-side state writes the record; the server-kind scene receives it.
  LuaState client{false, nullptr};
  auto record = [&](const Script& target, const std::string& function, const char* args) {
    XFile buffer;
    uint32_t n = 0;
    if (args) {
      const int top = lua_gettop(L);
      EXPECT_EQ(luaL_dostring(L, (std::string("return ") + args).c_str()), 0);
      n = Script::LuaArgsToBuffer(L, top + 1, buffer);
      lua_settop(L, top);
    }
    client.ResetFrameRecords(1);
    client.SyncRPC(0, target.mUid, function, n != 0, buffer.data);
    XFile in(client.GetSyncBuffer().data.data(), client.GetSyncBuffer().data.size());
    in.readPos = LuaState::kSyncHeaderSize;
    EXPECT_EQ(in.ReadU16(), 5);
    return in;
  };
  ke::test::LogCapture log;
  XFile call = record(*announced, "Hello", "1, 'x'");
  EXPECT_TRUE(Script::ReceiveRPC(*scene, call, 7));
  XFile bare = record(*announced, "Hello", nullptr);
  EXPECT_TRUE(Script::ReceiveRPC(*scene, bare, 8));
  EXPECT_EQ(Events(), "1,x,7 8"); // the sender's id last, from the connection

  // A NUL or control character in the name is refused before any lookup: the lookup
  // would otherwise read "Hello" or "Start" out of a name the filter read as another.
  using Call = std::pair<Script*, std::string>;
  for (const auto& [target, function] :
       {Call{local.get(), "Hello"}, Call{announced.get(), "Update"}, Call{announced.get(), "EditorStart"},
        Call{announced.get(), "RPC"}, Call{announced.get(), std::string("Hello\0x", 7)},
        Call{announced.get(), std::string("Start\0", 6)}, Call{announced.get(), "Hello\n"}}) {
    XFile refused = record(*target, function, "1");
    EXPECT_TRUE(Script::ReceiveRPC(*scene, refused, 7));
  }
  EXPECT_EQ(Events(), "");
  EXPECT_TRUE(HasLine(log, "Script::ReceiveRPC: refused a call of Hello from client 7 (the script is not announced to clients)"));
  EXPECT_EQ(CountLine(log, "Script::ReceiveRPC: refused a call of Update from client 7 (an engine callback)"), 0u); // once a second

  // A broken argument buffer skips that call only; a record cut in its own fields ends
  // the message.
  XFile broken;
  announced->mUid.Save(broken);
  broken.WriteString("Hello");
  broken.WriteU8(1);
  broken.WriteBytes(std::string("\x01\xe7\x03", 3));
  EXPECT_TRUE(Script::ReceiveRPC(*scene, broken, 7));
  EXPECT_TRUE(HasLine(log, "Script::ReceiveRPC: the arguments of Hello could not be read (Unsupported RPC type : Invalid)"));
  XFile cut(broken.data.data(), 10);
  EXPECT_FALSE(Script::ReceiveRPC(*scene, cut, 7));
  EXPECT_EQ(Events(), "");
  EXPECT_GT(announced->mNetInCount, 0u);
}

// Hands the remote-call records of one side's sync buffer to the other side's scene, as
// its sync processing does; the other kinds are skipped.
void Deliver(const XFile& buffer, Scene& to, int64_t sender)
{
  XFile in(buffer.data.data(), buffer.data.size());
  in.readPos = LuaState::kSyncHeaderSize;
  while (in.Remaining() > 0) {
    const uint16_t kind = in.ReadU16();
    if (kind == 5) {
      ASSERT_TRUE(Script::ReceiveRPC(to, in, sender));
    } else if (kind == 1 || kind == 8) {
      Guid id;
      id.Load(in);
    } else {
      std::string block;
      in.ReadBytes(block);
    }
  }
}

// A client-kind scene's script calls the server-kind scene's script through the client's
// sync buffer and gets its answer back through that client's buffer on the server, both
// scenes in one process.
TEST_F(ScriptComponentTest, CallsTravelBetweenClientAndServerScenes)
{
  Write("Scripts/Echo.lua", R"lua(
local S = {}
function S:Update()
  if self.ask then self:RPC("Ask", self.ask, {n = 2}); self.ask = nil end
end
function S:Ask(text, t, sender)
  events[#events + 1] = "ask:" .. text .. "," .. t.n .. "," .. tostring(sender)
  self:RPC(sender, "Answer", text .. "!")
end
function S:Answer(text, extra) events[#events + 1] = "answer:" .. text .. "," .. tostring(extra) end
return S
)lua");
  clients = {1, 2};
  Open();
  auto server = AddScript("Scripts/Echo.lua");
  ASSERT_TRUE(server->IsReady());

  LuaState clientLua{false, nullptr};
  ASSERT_TRUE(clientLua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
  ASSERT_TRUE(clientLua.InitLua());
  RegisterSceneScriptClasses(clientLua.GetL());
  CameraState clientCamera;
  ScenePtr client(new Scene("ClientScene", &clientLua, &clientCamera, false, nullptr));
  client->SetPlexaFolder(FilePath(mRoot + "/Plexa"));
  // The client's copy of the announced script, under the server's component id.
  auto copy = std::static_pointer_cast<Script>(client->CreateObject(nullptr, "obj")->AddScript());
  copy->SetUid(server->mUid);
  copy->SetLuaFile(Link("Scripts/Echo.lua"));
  copy->SetSyncToClients(true);
  ASSERT_TRUE(copy->Compile());
  auto clientEval = [&](const std::string& code) {
    std::string err;
    LuaState::RunResult r = clientLua.DoScript(code, err);
    EXPECT_EQ(err, "") << code;
    std::string out = r.Count() > 0 && lua_isstring(clientLua.GetL(), r.Index()) ? lua_tostring(clientLua.GetL(), r.Index()) : "";
    return out;
  };
  clientEval("events = {}");
  lua_State* C = clientLua.GetL();
  copy->GetInstance().Push(C);
  lua_pushstring(C, "hi");
  lua_setfield(C, -2, "ask");
  lua_pop(C, 1);

  Frame(); // the server's first frame announces and starts its script
  clientLua.ResetFrameRecords(1);
  Frame(1, client.get(), &clientLua);
  lua.ResetFrameRecords(2);
  Deliver(clientLua.GetSyncBuffer(), *scene, 2);
  EXPECT_EQ(Events(), "ask:hi,2,2"); // the sender's id last, from the connection
  Deliver(lua.GetClientSyncRecords().at(1), *client, 0); // addressed to client 2 only
  EXPECT_EQ(clientEval("return table.concat(events, ' ')"), "");
  Deliver(lua.GetClientSyncRecords().at(2), *client, 0);
  EXPECT_EQ(clientEval("return table.concat(events, ' ')"), "answer:hi!,nil"); // no sender on a client
  EXPECT_EQ(server->mNetOutCount, 1u);
  EXPECT_EQ(copy->mNetOutCount, 1u);
  EXPECT_GT(copy->mNetInCount, 0u);

  // A client says only that the arguments could not be read.
  {
    ke::test::LogCapture log;
    XFile broken;
    copy->mUid.Save(broken);
    broken.WriteString("Answer");
    broken.WriteU8(1);
    broken.WriteBytes(std::string("\x01\xe7\x03", 3));
    EXPECT_TRUE(Script::ReceiveRPC(*client, broken, 0));
    EXPECT_TRUE(HasLine(log, "Client::ProcessSyncMessage - RPC Script::LuaArgsFromBuffer error"));
    EXPECT_EQ(clientEval("return table.concat(events, ' ')"), "answer:hi!,nil");
  }

  client->ForceDestroyAllObjects();
  client.reset();
  clientLua.CloseLua();
}

// A server's call reaches one client or every client through their sync buffers.
TEST_F(ScriptComponentTest, SentCallsReachTheAddressedClients)
{
  Write("Scripts/Rpc.lua", "return {}");
  clients = {1, 2};
  Open();
  auto script = AddScript("Scripts/Rpc.lua");
  lua_State* L = lua.GetL();
  auto recordsFor = [&](int64_t client) {
    const XFile& b = lua.GetClientSyncRecords().at(client);
    return b.data.size() > LuaState::kSyncHeaderSize ? b.data.substr(LuaState::kSyncHeaderSize) : std::string();
  };
  lua.ResetFrameRecords(1);
  lua_pushinteger(L, 5);
  EXPECT_GT(script->SendRpcTo(2, "Hello", L, lua_gettop(L)), 0u);
  lua_pop(L, 1);
  EXPECT_EQ(recordsFor(1), "");
  const std::string one = recordsFor(2);
  XFile in(one.data(), one.size());
  EXPECT_EQ(in.ReadU16(), 5);
  Guid id;
  id.Load(in);
  EXPECT_EQ(id, script->mUid);
  std::string name;
  in.ReadString(name);
  EXPECT_EQ(name, "Hello");
  EXPECT_EQ(in.ReadU8(), 1);

  lua.ResetFrameRecords(2);
  EXPECT_GT(script->SendRpcTo(0, "Hello", L, lua_gettop(L) + 1), 0u); // no arguments, every client
  EXPECT_EQ(recordsFor(1), recordsFor(2));
  EXPECT_EQ(recordsFor(1).back(), '\0'); // has arguments = 0, no buffer
  lua.ResetFrameRecords(3);
  EXPECT_EQ(script->SendRpcTo(9, "Hello", L, lua_gettop(L) + 1), 0u); // a client that left

  lua_pushcfunction(L, [](lua_State*) { return 0; });
  EXPECT_THROW(script->SendRpcTo(0, "Hello", L, lua_gettop(L)), std::runtime_error);
  lua_pop(L, 1);
  EXPECT_EQ(recordsFor(1), "");
}

// The instance's "RPC" function: its call forms, its errors as script errors, and the
// bytes it sends counted as the component's network out.
TEST_F(ScriptComponentTest, InstanceRpcFunctionSendsAndCounts)
{
  Write("Scripts/Rpc.lua", "return {}");
  clients = {1, 2};
  Open();
  auto script = AddScript("Scripts/Rpc.lua");
  auto other = AddScript("Scripts/Rpc.lua");
  lua_State* L = lua.GetL();
  script->GetInstance().Push(L);
  lua_setglobal(L, "inst");
  other->GetInstance().Push(L);
  lua_setglobal(L, "other");
  Run("function try(...) local ok, err = pcall(...) return ok and 'ok' or tostring(err) end");
  auto sent = [&](int64_t client) {
    return lua.GetClientSyncRecords().at(client).data.size() > LuaState::kSyncHeaderSize;
  };

  lua.ResetFrameRecords(1);
  EXPECT_EQ(Eval("try(inst.RPC, inst, 'Hello', 1, {a = 2})"), "ok");
  EXPECT_TRUE(sent(1) && sent(2)); // a name first: every client
  lua.ResetFrameRecords(2);
  EXPECT_EQ(Eval("try(inst.RPC, inst, 2, 'Hello')"), "ok");
  EXPECT_FALSE(sent(1));
  EXPECT_TRUE(sent(2));
  EXPECT_EQ(script->mNetOutCount, 2u);
  EXPECT_GT(script->mNetOutBytes, 0u);
  lua.ResetFrameRecords(3);
  EXPECT_EQ(Eval("try(inst.RPC, inst, 9, 'Hello')"), "ok"); // a client that left: nothing sent, nothing counted
  EXPECT_EQ(script->mNetOutCount, 2u);

  const std::pair<const char*, const char*> refused[] = {
      {"inst.RPC, inst", "No arguments passed to RPC function."},
      {"inst.RPC, {}, 'Hello'", "RPC: component object is missing!"},
      {"inst.RPC, {com = 5}, 'Hello'", "RPC: component error."},
      {"inst.RPC, inst, 5", "Wrong arguments passed to RPC function."},
      {"inst.RPC, inst, {}, 'Hello'", "Wrong arguments passed to RPC function."},
      {"inst.RPC, inst, true, 'Hello'", "Wrong arguments passed to RPC function."},
      {"inst.RPC, inst, 'Hello', print", "Unsupported RPC type : Invalid"},
  };
  lua.ResetFrameRecords(4);
  for (auto [args, text] : refused) EXPECT_EQ(Eval(std::string("try(") + args + ")"), text) << args;
  EXPECT_FALSE(sent(1) || sent(2));

  // An object where the component belongs, and a destroyed component.
  Run("objectOnly = other.obj");
  EXPECT_EQ(Eval("try(inst.RPC, {com = objectOnly}, 'Hello')"), "RPC: component error.");
  Run("otherCom = other.com");
  scene->DestroyObject(other->GetObjectRef().get());
  lua.ResetFrameRecords(5);
  EXPECT_EQ(Eval("try(inst.RPC, {com = otherCom}, 'Hello')"), "RPC: called on destroyed component!");
  EXPECT_FALSE(sent(1) || sent(2));
  EXPECT_EQ(script->mNetOutCount, 2u);
}

// The sample plexa's server script gives an object "Fountain" a particle system, bursts
// it every two seconds from the state's update callback and logs the first batch of
// deaths once; a detach takes the object and the callback away again.
TEST_F(ScriptComponentTest, TheSampleServerScriptRunsItsFountain)
{
  Open();
  lb::Push(lua.GetL(), std::shared_ptr<Scene>(std::shared_ptr<Scene>(), scene.get()));
  lua_setglobal(lua.GetL(), "Scene");
  auto server = AddScript("Scripts/Server/ServerMain.lua", nullptr, "Server");
  ASSERT_TRUE(server->IsCompiled());
  const auto step = [&] {
    Frame();
    lua.CallbackUpdate(1.0 / 60.0);
  };
  const auto find = [&] {
    std::shared_ptr<Particles> found;
    for (const auto& o : scene->GetRootObject()->GetChildren())
      if (o->GetName() == "Fountain" && !o->mDestroyed)
        for (const auto& c : o->GetComponents())
          if (c->GetType() == Particles::kType) found = std::static_pointer_cast<Particles>(c);
    return found;
  };
  step();
  const std::shared_ptr<Particles> fountain = find();
  ASSERT_TRUE(fountain) << "the script made the object and its system";
  EXPECT_FALSE(fountain->GetObject()->GetSave()) << "made by the script, not kept in the scene file";
  EXPECT_EQ(fountain->renderMode, ParticleRenderMode::Sphere);
  EXPECT_EQ(fountain->params->color1, Colorf(1, 0, 1, 1));
  EXPECT_EQ(fountain->params->color2, Colorf(1, 0, 1, 1));
  EXPECT_EQ(fountain->params->size.a, 0.4f);
  EXPECT_EQ(fountain->params->size.b, 0.6f);
  for (const auto& u : fountain->updaters) EXPECT_NE(u->GetType(), ParticleUpdaterColorOverLife::kType);
  EXPECT_TRUE(fountain->deathListenersOn);
  const auto bursts = [&] {
    return std::count_if(fountain->syncEmits.begin(), fountain->syncEmits.end(), [](const ParticleEmitCommand& c) {
      return c.kind == ParticleEmitCommand::kEmit && c.count == 20 && (c.flags & ParticleEmitCommand::HasPosition);
    });
  };
  EXPECT_EQ(bursts(), 1);
  // 3 seconds: a second burst at 2 s, and the first particles (at most 1.6 s old) have died.
  for (int i = 0; i < 180; ++i) step();
  EXPECT_EQ(bursts(), 2);
  EXPECT_GT(fountain->pool.count, 0u);
  size_t lines = 0;
  for (const std::string& line : log.Texts())
    lines += line.starts_with("Fountain: ") && line.ends_with(" particles died in the first batch");
  EXPECT_EQ(lines, 1u);

  server->Detach();
  EXPECT_TRUE(fountain->IsDestroyed());
  EXPECT_FALSE(find());
  Run("assert(Callbacks.update == nil)");
}

} // namespace
} // namespace ke::scene::test
