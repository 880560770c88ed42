// The script class "Script" on compiled scripts of a temporary plexa copy: properties and
// their checks, the luaFile reload, variables and the editor's path edits, remote-call
// forms, statistics texts, equality; and Object:AddScript.
#include "ScriptApiTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaScriptSource.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

// Runs Lua text against a live scene and checks what scripts see of the script component. Each
// test gets its own temporary folder, asset source, Lua state and scene; SetUp builds them in that
// order and TearDown takes them down in reverse. State passes between Lua chunks through globals:
// the assets Vars, Plain, Broken and Notes, the tests' own O, S and T, and the counters attached
// and detached. Check runs a chunk that must succeed and ExpectError one that must raise a given
// text.
const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";

// attached and detached are not declared local, so the tests can read them from other chunks; "or
// 0" covers the first call, when the global is still nil. The one row in items is a template: a
// new instance starts with an empty list, and an added item gets hp = 1 from it.
const char* kVarsScript = R"lua(
local S = {_serialize = {"speed", "count", "mode", "items", "label"},
           speed = 1.5, count = 2, mode = VarEnum({"a", "b"}, "a"), items = {{hp = 1}}, label = "x"}
function S:Attach() attached = (attached or 0) + 1 end
function S:Detach() detached = (detached or 0) + 1 end
return S
)lua";

class ScriptLuaTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    EnsureSceneTypes();
    KETypeFillLuaHandlers();
    // Asset arguments resolve through the database; scripts keep the plain file source.
    const auto files = GetDefaultLuaScriptSource();
    // The default source is read before this call and put back after it, so the order of these
    // lines matters: reading it afterwards could return a source that the call installed.
    InstallAssetServices();
    SetDefaultLuaScriptSource(files);
  }
  void SetUp() override
  {
    // Assets::Get() is shared by the tests of the process, so sources left by an earlier test must
    // go before this one adds its own.
    Assets::Get().RemoveAllSources();
    std::string tmpl = (fs::temp_directory_path() / "ke-scriptlua-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, which is why it needs the mutable
    // buffer; mRoot is set only once it has succeeded.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    mRoot = tmpl;
    fs::copy(kDataFolder + "/ScriptSys", mRoot + "/ScriptSys", fs::copy_options::recursive);
    fs::copy(kDataFolder + "/Sdk/Plexa", mRoot + "/Plexa", fs::copy_options::recursive);
    Write("Scripts/Vars.lua", kVarsScript);
    Write("Scripts/Plain.lua", "return {}\n");
    // The table is never closed, so this file is a syntax error and gives the AddScript test its
    // compile failure.
    Write("Scripts/Broken.lua", "return {\n");
    // An asset that is not a Lua file, for the checks that refuse a wrong asset type.
    Write("Notes.txt", "text\n");
    ASSERT_TRUE(Assets::Get().AddSource(mRoot + "/Plexa", "Plexa-Server", false, false, true, true));
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot + "/Plexa"), FilePath(mRoot + "/ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    // Matches the id in clients. The remote-call test relies on 1 being connected and on 3 having
    // no record.
    lua.AddClientRecord(1);
    L = lua.GetL();
    // The registrations up to LuaDocEnd fill the class list that DocumentationAndClassEntries
    // reads.
    LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Quatf(L);
    LuaReg_Color(L);
    LuaReg_Range(L);
    LuaReg_Interp(L);
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    AnyVar::LuaReg(L);
    LuaReg_Scene(L, true);
    DocumentMissingNeighbours(L);
    LuaDocClass::LuaDocEnd();
    scene = ScenePtr(new Scene("ServerScene", &lua, nullptr, true, nullptr));
    scene->SetPlexaFolder(FilePath(mRoot + "/Plexa"));
    // The aliasing constructor with an empty owner gives a pointer that owns nothing: the Lua
    // global does not keep the scene alive, and the scene member stays its owner.
    lb::Push(L, std::shared_ptr<Scene>(std::shared_ptr<Scene>(), scene.get()));
    lua_setglobal(L, "Scene");
    for (const char* rel : {"Scripts/Vars.lua", "Scripts/Plain.lua", "Scripts/Broken.lua", "Notes.txt"}) {
      lb::Push(L, Assets::Get().GetServerPlexaSource()->FindAssetByRelPath(rel));
      // The global is named after the file without folder or extension, so "Scripts/Vars.lua"
      // becomes Vars. Two files with the same stem would overwrite each other.
      lua_setglobal(L, fs::path(rel).stem().c_str());
    }
  }
  void TearDown() override
  {
    // A failed assertion in SetUp still leads here, possibly before the scene exists. The objects
    // and the scene go before CloseLua because the scene was built with a pointer to lua.
    if (scene) scene->ForceDestroyAllObjects();
    scene.reset();
    lua.CloseLua();
    Assets::Get().RemoveAllSources();
    // With an error code, remove_all reports a failed delete here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }
  void Write(const std::string& rel, const std::string& text) const
  {
    const fs::path p = fs::path(mRoot) / "Plexa" / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be read at once.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Returns an empty string on success and the error message otherwise; Check and ExpectError both
  // build on that.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  void Check(const std::string& code) { EXPECT_EQ(Run(code), "") << code; }
  // Looks for part of the message. A chunk that raises nothing yields an empty string, so it fails
  // here too.
  void ExpectError(const std::string& code, const std::string& text)
  {
    const std::string error = Run(code);
    EXPECT_NE(error.find(text), std::string::npos) << code << "\n  raised: " << error;
  }
  // An object "O" with a compiled Vars script "S".
  std::shared_ptr<Script> AddVarsScript()
  {
    auto o = scene->CreateObject(nullptr, "O");
    lb::Push(L, o);
    lua_setglobal(L, "O");
    Check("S = O:AddScript(Vars)");
    auto scripts = o->GetScripts();
    // A script whose compile failed still stays on its object, so a non-null result does not prove
    // that it compiled.
    return scripts.empty() ? nullptr : scripts.front();
  }

  std::string mRoot;
  // Must stay declared before lua, which takes its address: members are built in declaration order
  // and destroyed in reverse.
  std::vector<int64_t> clients{1};
  LuaState lua{true, &clients};
  // Borrowed from lua: set in SetUp and not usable after CloseLua.
  lua_State* L = nullptr;
  ScenePtr scene;
};

TEST_F(ScriptLuaTest, DocumentationAndClassEntries)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  const auto& classes = LuaDocClass::ClassList();
  auto find = [&](const char* name) {
    return std::find_if(classes.begin(), classes.end(), [&](const LuaDocClass& c) { return c.name == name; });
  };
  auto script = find("Script");
  ASSERT_NE(script, classes.end());
  // The common component entries first, then the class's own; the editor's path
  // functions are bound but not documented.
  ASSERT_EQ(script->properties.size(), 15u);
  // Indexes 0 to 6 are the seven common entries and 7 to 14 the script's own eight, which makes
  // the 15 above.
  EXPECT_EQ(script->properties[0].definition, "active : bool");
  EXPECT_EQ(script->properties[6].definition, "onePerObject : bool : readonly");
  EXPECT_EQ(script->properties[7].definition, "instance : ScriptInstance");
  EXPECT_EQ(script->properties[14].definition, "varsTable : VarTable : readonly");
  ASSERT_EQ(script->functions.size(), 8u);
  EXPECT_EQ(script->functions[0].name, "setSerializeVar");
  EXPECT_EQ(script->functions[7].name, "GetScriptStartTime");
  ASSERT_EQ(script->operators.size(), 1u);
  EXPECT_EQ(script->operators[0].name, "__eq");
  // Every component class's record starts with the common component entries.
  for (const char* cls : {"Script", "VoxelData", "Mesh", "PointLight", "Camera", "RigidBody", "Particles"}) {
    auto c = find(cls);
    ASSERT_NE(c, classes.end()) << cls;
    // At least seven, because index 6 is read below.
    ASSERT_GE(c->properties.size(), 7u) << cls;
    EXPECT_EQ(c->properties[0].definition, "active : bool") << cls;
    EXPECT_EQ(c->properties[3].definition, "obj : Object : readonly") << cls;
    EXPECT_EQ(c->properties[6].definition, "onePerObject : bool : readonly") << cls;
  }
  auto instance = find("ScriptInstance");
  ASSERT_NE(instance, classes.end());
  EXPECT_EQ(instance->properties.size(), 6u);
  ASSERT_EQ(instance->functions.size(), 17u);
  EXPECT_EQ(instance->functions.back().name, "RPC");
  Check("assert(Script.ketype == 703 and Script.__name == 'Script' and Script.ketypestr == 'Script')");
}

TEST_F(ScriptLuaTest, PropertiesChecksAndEquality)
{
  auto s = AddVarsScript();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsCompiled());
  Check("assert(S.instance ~= nil and S.instance.com == S and S.instance.obj == O)\n"
        "assert(S.name == 'Vars' and S.luaFilePath == 'Scripts/Vars.lua' and S.assetMissing == false)\n"
        "assert(S.luaFile.id == Vars.id and S.syncToClients == true and S.priority == 0)\n"
        "S.priority = -3; assert(S.priority == -3)\n"
        "assert(S.varsTable ~= nil and attached == 1)\n"
        "assert(O:GetComponent('Script') == S and O:FindScript('Vars') == S.instance)\n"
        "assert(O:FindScriptWithChildren('Vars') == S.instance and O:HasScript('Vars'))");
  ExpectError("S.name = 'x'", "sol: cannot write to a readonly property");
  ExpectError("S.luaFilePath = 'x'", "sol: cannot write to a readonly property");
  ExpectError("S.priority = 1.5", "not a numeric type that fits exactly an integer");

  // A Script added by type has no file: not compiled, no instance.
  Check("T = O:AddComponent('Script'); assert(T.instance == nil and T.name == '' and T ~= S)");
  // Having no file is not the same as a missing one: assetMissing stays false.
  Check("assert(T.luaFile == nil and T.assetMissing == false)");

  // s and the Lua global S still refer to the component, so the checks below use one that is
  // destroyed but still in memory. Its name, priority and compile time stay readable.
  scene->RemoveComponent(s.get());
  Check("assert(S.isDestroyed == true and S.name == 'Vars' and S.priority == -3 and S.assetMissing == false)\n"
        "assert(S:GetScriptCompileTime() ~= nil)");
  for (const char* code : {"return S.instance", "return S.luaFile", "S.luaFile = nil", "return S.luaFilePath",
                           "return S.syncToClients", "S.syncToClients = false", "return S.varsTable",
                           "S:setSerializeVar('speed', 2.0)", "S:RPC('f')", "return S:GetNetworkFlow()",
                           "return S:GetScriptUpdateTime()", "S:setVarByPath({'speed'}, 1.0)"})
    ExpectError(code, "Component is destroyed");
  // Unlike the calls above, these two do not raise on a destroyed component.
  Check("S:isVarOverridden({'speed'}); S:refreshScriptDefaults()");
}

TEST_F(ScriptLuaTest, AddScriptAndLuaFileReload)
{
  auto o = scene->CreateObject(nullptr, "O");
  lb::Push(L, o);
  lua_setglobal(L, "O");
  ExpectError("O:AddScript(Broken)", "Script compile failed");
  // The compile error is raised after the component was added, so it remains; the two refused
  // calls below leave the count at 1.
  EXPECT_EQ(o->GetScripts().size(), 1u);
  ExpectError("O:AddScript(Notes)", "LuaFile");
  ExpectError("O:AddScript(nil)", "LuaFile");
  EXPECT_EQ(o->GetScripts().size(), 1u);
  Check("S = O:AddScript(Vars, false); assert(S.syncToClients == false and attached == 1)");

  // Assigning the same file runs the whole sequence again; another type changes nothing.
  Check("S.luaFile = Vars; assert(detached == 1 and attached == 2 and S.instance ~= nil)");
  ExpectError("S.luaFile = Notes", "LuaFile");
  Check("assert(S.luaFile.id == Vars.id and S.name == 'Vars')");
  // Replacing Vars detaches it a second time. Plain has no Attach or Detach, so the counters stand
  // still from here on.
  Check("S.luaFile = Plain; assert(S.name == 'Plain' and S.instance ~= nil and detached == 2)");
  // Clearing the file leaves an instance without the old variables; indexing it would raise if it
  // were nil, as it is for a component added by type.
  Check("S.luaFile = nil; assert(S.luaFile == nil and S.instance.speed == nil and S.name == '')");
}

TEST_F(ScriptLuaTest, VariablesAndPathEdits)
{
  auto s = AddVarsScript();
  ASSERT_TRUE(s);
  // The cases share one script and run in order, each starting from the state the last one left,
  // so moving or inserting one changes those after it.
  struct Case
  {
    const char* code;
    const char* check; // after the code
  };
  const Case cases[] = {
      {"assert(S:isVarOverridden({'speed'}) == false)", "S:resetVarByPath({'speed'}); assert(S.instance.speed == 1.5)"},
      {"S:setSerializeVar('speed', 'fast')", "assert(S.instance.speed == 1.5 and not S:isVarOverridden({'speed'}))"},
      {"S:setSerializeVar('speed', 2)", "assert(S.instance.speed == 1.5 and not S:isVarOverridden({'speed'}))"},
      {"S:setSerializeVar('speed', 2.0)", "assert(S.instance.speed == 2.0 and S:isVarOverridden({'speed'}))"},
      {"S:setSerializeVar('count', 7)", "assert(S.instance.count == 7 and math.type(S.instance.count) == 'integer')"},
      {"S:setSerializeVar('nope', 7)", "assert(S.instance.nope == nil and not S:isVarOverridden({'nope'}))"},
      {"S:setSerializeVar('mode', 'zz')", "assert(S.instance.mode == 'a' and S:isVarOverridden({'mode'}))"},
      {"S:setSerializeVar('mode', 'b')", "assert(S.instance.mode == 'b')"},
      {"S:setSerializeVar('mode', 5)", "assert(S.instance.mode == 'b')"},
      {"assert(#S.instance.items == 0); S:varListAddByPath({'items'})",
       "assert(#S.instance.items == 1 and S.instance.items[1].hp == 1 and S:isVarOverridden({'items'}))"},
      {"S:varListAddByPath({'items'}); S:varListAddByPath({'nope'})", "assert(#S.instance.items == 2)"},
      {"S:varListRemoveByPath({'items'}, 0); S:varListRemoveByPath({'items'}, 3)", "assert(#S.instance.items == 2)"},
      {"S:setVarByPath({'items', 2, 'hp'}, 9)",
       "assert(S.instance.items[2].hp == 9 and S.instance.items[1].hp == 1 and S:isVarOverridden({'items', 2, 'hp'}))"},
      {"S:setVarByPath({'items', 3, 'hp'}, 9); S:setVarByPath({'label', 1}, 'y')", "assert(S.instance.label == 'x')"},
      {"S:setVarByPath({'label'}, 'y')", "assert(S.instance.label == 'y')"},
      {"S:varListRemoveByPath({'items'}, 1)", "assert(#S.instance.items == 1 and S.instance.items[1].hp == 9)"},
      {"S:resetVarByPath({'speed'})", "assert(S.instance.speed == 1.5 and not S:isVarOverridden({'speed'}))"},
      {"S:resetVarByPath({})", "assert(S.instance.label == 'y')"},
      {"S.instance.label = 'local'; S:refreshScriptDefaults()", "assert(S.instance.label == 'y')"},
  };
  // For items: two adds give two rows, removals at 0 and 3 are out of range and ignored, hp = 9
  // goes to row 2, and removing row 1 moves it to index 1. For speed, the integer 2 is ignored
  // because the default is a float, while 2.0 is taken.
  for (const Case& c : cases) {
    Check(c.code);
    Check(c.check);
  }
  // A path that leads nowhere is ignored, but a path that is not a table raises.
  ExpectError("S:setVarByPath('speed', 1)", "wrong type");
}

TEST_F(ScriptLuaTest, RemoteCallFormsAndStatistics)
{
  auto s = AddVarsScript();
  ASSERT_TRUE(s);
  // Client 1 is connected: every client, or that one; client 3 is not.
  Check("assert(S:RPC('f') > 0)\n"
        "local one = S:RPC(0, 'f'); assert(one > 0 and S:RPC(1, 'f') == one and S:RPC(-4, 'f') == one)\n"
        "assert(S:RPC('f', 1, 'two') > one and S:RPC(3, 'f', {}) == 0)");
  for (const char* code : {"S:RPC()", "S:RPC(5)", "S:RPC(true, 'f')", "S:RPC({}, 'f')"})
    ExpectError(code, "Wrong arguments passed to RPC function.");
  // 1.5 is a number, so it gets past the argument-form check and fails on conversion to an integer
  // id instead.
  ExpectError("S:RPC(1.5, 'f')", "not a numeric type that fits exactly an integer");
  Check("T = O:AddComponent('Script')");
  // T has no file and therefore no instance to call.
  ExpectError("T:RPC('f')", "RPC: script is not valid anymore!");

  Check("assert(S:GetNetworkFlow() == '' and S:GetScriptUpdateTime() == '')");
  // The text adds update and late update: 0.001 + 0.0005 = 0.0015, shown in millionths as 1,500.
  // The fixed update's 1.0 would add 1,000,000, so the result shows that it is left out.
  s->mUpdateTime = 0.001;
  s->mLateUpdateTime = 0.0005;
  s->mFixedUpdateTime = 1.0;
  // The script's own text prints this as 1234, the object's as 1,234.
  s->mLastNetInBytes = 1234;
  s->mLastNetInCount = 2;
  s->mLastNetOutBytes = 5;
  s->mLastNetOutCount = 1;
  s->mCompileTime = 1.234567;
  // A zero attach time prints as 0, whereas the update time text is empty while nothing has been
  // measured.
  s->mAttachTime = 0;
  s->mStartTime = 1.49999999e-6; // 1.5 as a float, so it rounds up
  Check("assert(S:GetScriptUpdateTime() == '1,500')\n"
        "assert(S:GetNetworkFlow() == 'in: 1234 / 2 out: 5 / 1')\n"
        "assert(S:GetScriptCompileTime() == '1,234,567' and S:GetScriptAttachTime() == '0')\n"
        "assert(S:GetScriptStartTime() == '2')\n"
        "assert(O:GetNetworkFlow() == 'in: 1,234 / 2 out: 5 / 1' and O:GetScriptUpdateTime() == '1,500')");
}

} // namespace
} // namespace ke::scene::test
