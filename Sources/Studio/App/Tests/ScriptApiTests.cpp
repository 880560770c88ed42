// The script API as a side's Lua state receives it from a running studio: the
// registration's log lines, classes and enum tables on both sides, the documentation
// check, the KE members as a script author sees them, the binding's wrong-type texts,
// a second registration, and the display members windowless and on an X server.
#include "BuildStamp.h"
#include "Context.h"
#include "KE.h"
#include "LuaReg.h"
#include "Studio.h"
#include "NoServerSide.h"
#include "StubClient.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "PUI/Widget/Widget.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace ke::studio {
namespace {

class ScriptClient : public StubClient {
public:
  bool GetClientID(int64_t& id) const override
  {
    id = 42;
    return true;
  }
  FilePath GetPlexaFolder() const override { return FilePath("/worlds/demo"); }
  FilePath GetSysScriptsFolder() const override { return FilePath(""); } // unused: left out
};

// One side's state with the API registered and the global KE set, as the sides do it.
class SideState {
public:
  SideState(const std::filesystem::path& dir, bool client) : mState(!client, nullptr)
  {
    std::filesystem::create_directories(dir / "Plexa");
    std::filesystem::create_directories(dir / "ScriptSys");
    EXPECT_TRUE(mState.OpenLua(FilePath((dir / "Plexa").string()), FilePath((dir / "ScriptSys").string())));
    EXPECT_TRUE(LuaRegisterStudioApi(L(), client, !client));
    // The class table, before the side replaces the global with the process's object.
    classTable = Check("KE.ketype == 803 and KE.ketypestr == 'KE' and KE.__name == 'KE'");
    classNew = Error("KE.new()");
    PushLuaStudioKE(L());
    lua_setglobal(L(), "KE");
  }
  lua_State* L() const { return mState.GetL(); }
  // "" when the expression is true, else the error or "false: <code>".
  std::string Check(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = mState.DoScript("return " + code, err);
    if (!err.empty()) return err;
    if (r.Count() == 0 || !lua_toboolean(L(), r.Index())) return "false: " + code;
    return "";
  }
  std::string Error(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = mState.DoScript(code, err);
    return err.empty() ? "<no error>" : err;
  }
  void ExpectAll(std::initializer_list<const char*> codes)
  {
    for (const char* code : codes) EXPECT_EQ(Check(code), "") << code;
  }

  std::string classTable;
  std::string classNew;

private:
  LuaState mState;
};

class ScriptApi : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_scriptapi_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  // A studio changes the process's one context for good, so each runs in a child.
  void RunIsolated(const std::function<void()>& body)
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
        if (!GetClientMaker()) SetClientMaker(NoClientSide); // no client side unless the test brings one
        body();
        SetClientMaker(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }

  std::filesystem::path mDir;
};

// The first line that ends with the text (entries carry the logger's prefix).
size_t IndexOf(const std::vector<std::string>& lines, const std::string& text)
{
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].size() >= text.size() && lines[i].compare(lines[i].size() - text.size(), text.size(), text) == 0)
      return i;
  return lines.size();
}

std::vector<std::string> EntriesSince(uint64_t id)
{
  std::vector<std::string> out;
  for (const KELog::LogEntry& e : KELog::GetEntriesSince(id)) out.push_back(e.msg);
  return out;
}

TEST_F(ScriptApi, BothSidesReceiveTheApiInOrder)
{
  RunIsolated([this] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const uint64_t firstEntry = KELog::GetNewestEntryIndex();
    SetClientMaker([] { return std::make_unique<ScriptClient>(); });
    CommandLine cmd("-disable-main-thread-watchdog -connection_ticket t0pSecret -lua-test 7", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    studio.StepFrame();
    const std::string config = fmt::format("Studio/Linux x64/{}", kBuildConfig);
    // The version's "config" is the banner's.
    EXPECT_LT(IndexOf(EntriesSince(firstEntry), "Build config: " + config), EntriesSince(firstEntry).size());

    const uint64_t beforeClient = KELog::GetNewestEntryIndex();
    SideState client(mDir / "client", true);
    const auto lines = EntriesSince(beforeClient);
    const size_t reg = IndexOf(lines, "Register Lua Classes");
    const size_t checking = IndexOf(lines, "Checking all lua bindings");
    const size_t ok = IndexOf(lines, "Lua bindings checked OK.");
    EXPECT_LT(reg, checking);
    EXPECT_LT(checking, ok);
    EXPECT_LT(ok, lines.size());
    EXPECT_EQ(CheckBindingDocs(client.L()), std::vector<std::string>{});
    EXPECT_EQ(client.classTable, "");
    EXPECT_NE(client.classNew.find(lb::kNotConstructibleText), std::string::npos) << client.classNew;

    client.ExpectAll({
      "KE:OnClient() and not KE:OnServer() and KE.clientID == 42",
      "getmetatable(KE).ketype == 803 and AnyVar.ketype == 318 and AnyVar.ketypestr == 'AnyVar'",
      "KE:GetSystem() == System.Linux and KE:GetHostSystem() == System.Linux and KE:GetDevice() == Device.Generic",
      "KE:IsStudioApp() and not KE:IsClientApp() and not KE:IsServerApp()",
      "(#KE:GetVersion().hash == 40 or KE:GetVersion().hash == 'unknown') and KE:GetVersion().version == '77.0.1641'",
      "KE:GetVersion().time:match('^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d%+0000$') ~= nil",
      "KE:GetDisplayScale() == 1.0 and KE:GetSafeArea().w == 0 and KE:GetSafeArea().h == 0",
      "KE:GetDisplayUsableArea().w == 0 and #KE:GetVideoModes() == 0 and KE:SetVideoMode({}) == false",
      "#KE:GetGpuTextures() == 0",
      "KE:GetLogValue('t/none') == 0 and KE:GetLogValue('t/none', 5) == 5 and KE:GetStrLogValue('t/none') == ''",
      "(function() KE:SetLogValue('t/half', 0.5); return KE:GetLogValue('t/half') == 0.5"
      " and KE:GetLogValue('t/half', 3) == 0.5 end)()",
      "KE:TypeInt('LuaNil') == 135 and KE:TypeInt('NoSuchType') == 0",
      "table.concat(KE:GetEnumValues('VSyncMode'), ',') == 'Default,0,Enabled,1,Disabled,2,Adaptive,3'",
      "#KE:GetEnumValues('NoSuchEnum') == 0",
      "(function() KE:SetLuaGCMode('incremental'); return KE:GetLuaGCMode() == 'incremental' end)()",
      "KE:GetFolders().plexa == '/worlds/demo' and type(KE:GetFolders().appData) == 'string'",
      "KE:GetFolders().voxels == nil and KE:GetFolders().persist == nil and KE:GetFolders().sysScripts == nil",
      // Scripts never see a secret option: it reads as its default.
      "KE:GetCommandLine():GetOption('connection_ticket', 'none') == 'none'",
      "KE:GetCommandLine():GetOptionInt('lua_test', 0) == 7",
      "not tostring(KE:GetCommandLine()):find('t0pSecret') and getmetatable(KE:GetCommandLine()).ketype == 121",
      "(function() local m, c, t = KE:GetMemoryUsage(); return m['Lua VM'] > 0 and c['Assets - All'] ~= nil"
      " and type(t) == 'table' end)()",
      // The published enums, and none of their neighbours.
      "VSyncMode.Adaptive == 3 and math.type(ClientPermission.DevDebug) == 'integer' and HitType ~= nil",
      "ResourceUsage and PrimitiveTopology and BlendMode and SkyTextureType and RemoveType and TmpLayerFlags"
      " and CopyOperation and InsertOperation and PhysSimEventType and ShaderType and RendererStateFlags"
      " and RTAttachmentFlags and true",
      "TextureArrayAlignmentType == nil and ShaderPrecisionType == nil and BackendType == nil",
      "Texture ~= nil and Material ~= nil and AnyVar ~= nil and CommandLine ~= nil",
      // An AnyVar holds another as a value of its own type.
      "(function() local a, b = AnyVar.new(), AnyVar.new(); b.value = 5; a.value = b; return a.valueType == 'AnyVar'"
      " and a.value.value == 5 end)()",
    });
    EXPECT_EQ(client.Check("KE:GetVersion().config == '" + config + "'"), "");
    {
      // The widget classes are the client's: an object handed over reads as its class.
      auto window = std::make_shared<ui::Window>();
      window->mSelf = window;
      ui::Label* label = window->AddChild<ui::Label>();
      lb::Object object = label->GetSelfIntoLuaObj(client.L());
      object.Push(client.L());
      lua_setglobal(client.L(), "testLabel");
      client.ExpectAll({"getmetatable(testLabel).ketype == 307 and getmetatable(testLabel).ketypestr == 'Label'",
                        "testLabel.type == 'Label' and Widget.ketype == 300 and not testLabel.isDestroyed"});
      window->RemoveChild(label);
      EXPECT_NE(client.Error("return testLabel.name").find("Object is destroyed"), std::string::npos);
      lua_pushnil(client.L());
      lua_setglobal(client.L(), "testLabel");
      object.Reset();
      window->mDestroyed = true;
      window->OnDestroy();

      // A theme's value map reads as a UIConfig object.
      auto theme = std::make_shared<ui::Theme>();
      theme->StoreValueMap();
      lb::Push(client.L(), std::shared_ptr<ui::Config>(theme, &theme->GetConfig()));
      lua_setglobal(client.L(), "testConfig");
      client.ExpectAll({"getmetatable(testConfig).ketypestr == 'UIConfig' and testConfig:Get('Margin').value.x == 3",
                        "testConfig:Get('RoundingWindow').value == 14 and testConfig:Get('None', 5) == 5"});
      lua_pushnil(client.L());
      lua_setglobal(client.L(), "testConfig");

      // The test atlas is an asset of the studio's asset layer.
      const std::filesystem::path atlasDir = mDir / "atlas";
      std::filesystem::create_directories(atlasDir);
      for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
        std::filesystem::copy_file(std::filesystem::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name,
                                   atlasDir / name);
      ASSERT_NE(Assets::Get().AddSource(atlasDir.generic_string() + "/", "Test Atlas", false, false, true, true),
                nullptr);
      Asset* atlasAsset = Assets::Get().FindAssetByRelPath("Test Atlas", "TestAtlas.keatlas");
      ASSERT_NE(atlasAsset, nullptr);
      ASSERT_TRUE(atlasAsset->Load());
      ASSERT_EQ(atlasAsset->mResource.GetType(), ui::Atlas::kType);
      EXPECT_NE(atlasAsset->mResource.AsRef<ui::Atlas>()->FindGlyph("framehl"), nullptr);
    }
    EXPECT_NE(client.Error("KE:SetLuaGCMode('Incremental')").find("KE:SetLuaGCMode: unknown mode 'Incremental', "
                                                                  "expected 'generational' or 'incremental'"),
              std::string::npos);

    // GetLogs from a fresh id: nothing until lines are logged, then both, older first.
    ASSERT_EQ(client.Check("(function() logId = KE:NewLogId(); return #KE:GetLogs(logId) == 0 end)()"), "");
    KE_LOG_INFO("script api line one");
    KE_LOG_INFO("script api line two");
    EXPECT_EQ(client.Check("(function() local l = KE:GetLogs(logId); return #l == 2 and l[1].msg:find('line one')"
                           " ~= nil and l[2].msg:find('line two') ~= nil and math.type(l[1].typ) == 'integer' end)()"),
              "");

    // Wrong argument kinds: the binding's texts, and the member does not run.
    struct Refusal {
      const char* code;
      const char* text;
    };
    const Refusal refusals[] = {
      {"KE:GetLogs(1.5)", "not a numeric type that fits exactly an integer (number maybe has significant decimals)"},
      {"KE:SetLogValue('t/refused', '2')", "not a numeric type"},
      {"KE:GetCommandLine():GetOptionVec3('a', Vec3i(1, 2, 3))", "expected Vec3, Vec4 or Color"},
      {"KE.NewLogId()", lb::kSelfText},
      {"AnyVar.new(1)", lb::kNoMatchText},
    };
    for (const Refusal& r : refusals) EXPECT_NE(client.Error(r.code).find(r.text), std::string::npos) << r.code;
    EXPECT_EQ(client.Check("KE:GetLogValue('t/refused', 9) == 9"), "");

    // The server's state: the side queries answer from the server flag, client-only
    // classes are documented but not bound, and the documentation is made afresh.
    const uint64_t beforeServer = KELog::GetNewestEntryIndex();
    SideState server(mDir / "server", false);
    const auto serverLines = EntriesSince(beforeServer);
    EXPECT_LT(IndexOf(serverLines, "Register Lua Classes"), IndexOf(serverLines, "Checking all lua bindings"));
    EXPECT_LT(IndexOf(serverLines, "Checking all lua bindings"), IndexOf(serverLines, "Lua bindings checked OK."));
    EXPECT_LT(IndexOf(serverLines, "Lua bindings checked OK."), serverLines.size());
    server.ExpectAll({
      "KE:OnServer() and not KE:OnClient() and KE.clientID == nil",
      "Input == nil and Client == nil and UI == nil and KE ~= nil and VSyncMode.Enabled == 1",
      "type(KE:GetFolders().plexa) == 'string' and type(KE:GetFolders().userData) == 'string'",
    });
    // The Server table binds one member that its documentation leaves out on purpose.
    EXPECT_EQ(CheckBindingDocs(server.L()),
              std::vector<std::string>{"Server: function 'SyncBrushAssetsToClient' is bound but not documented"});
    const auto& classes = LuaDocClass::ClassList();
    EXPECT_EQ(std::count_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "KE"; }), 1);
    // KE's record: its property, and its functions in the documentation order (the asset
    // and metadata members are not in this build).
    const auto ke = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "KE"; });
    ASSERT_NE(ke, classes.end());
    ASSERT_EQ(ke->properties.size(), 1u);
    EXPECT_EQ(ke->properties[0].definition, "clientID : number : readonly");
    std::string order;
    for (const LuaDocFunction& f : ke->functions) order += f.name + " ";
    EXPECT_EQ(order,
              "GetLogs NewLogId IsClientApp IsServerApp IsStudioApp IsStandaloneApp OnServer OnClient GetDebugTime "
              "GetLuaGCMode SetLuaGCMode GetDisplayScale GetSafeArea GetDisplayUsableArea GetCommandLine GetScript "
              "GetVersion GetFolders GetSystem GetHostSystem GetDevice IsDebuggerPresent GetLogTime GetLogTimers "
              "GetLogValue SetLogValue GetLogValuesWithPrefix GetStrLogValue TypeInt GetEnumValues GetKELuaBindings "
              "GetMemoryUsage GetAssetsMemUsage GetGpuTextures ReloadGeometry KEVV_InvalidateData ToggleFullScreen "
              "GetVideoModes GetVSyncMode SetVSyncMode GetVideoMode SetVideoMode ");
    EXPECT_TRUE(std::any_of(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Input"; }));

    // A state is registered once: the second run stops at its first class.
    try {
      LuaRegisterStudioApi(server.L(), false, true);
      ADD_FAILURE() << "a second registration went through";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("LuaBindClass: class already registered: ", 0), 0u) << e.what();
    }

    // A state without an engine Lua state behind it: the collector members refuse.
    lua_State* raw = luaL_newstate();
    luaL_openlibs(raw);
    LuaRegisterStudioApi(raw, false, true);
    PushLuaStudioKE(raw);
    lua_setglobal(raw, "KE");
    for (const char* member : {"GetLuaGCMode", "SetLuaGCMode"}) {
      const std::string code = std::string("return KE:") + member + (member[0] == 'S' ? "('incremental')" : "()");
      ASSERT_NE(luaL_dostring(raw, code.c_str()), LUA_OK);
      EXPECT_NE(std::string(lua_tostring(raw, -1)).find(std::string("KE:") + member + ": not an engine Lua state"),
                std::string::npos);
      lua_pop(raw, 1);
    }
    lua_close(raw);
    studio.Shutdown();
  });
}

// On a real window (an X server of the test's own): the safe area is the whole window
// and the display offers its one mode.
using ScriptApiWindow = ScriptApi;

TEST_F(ScriptApiWindow, DisplayMembersReadTheWindow)
{
  test::XServerSession x;
  x.Start();
  if (x.display.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
  {
    CommandLine cmd("-disable-main-thread-watchdog -render-device Null -window-size 320x200", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ASSERT_NE(studio.GetAppWindow(), nullptr);
    studio.StepFrame();
    studio.StepFrame();
    const auto& display = GetContext().mDisplay;
    ASSERT_TRUE(display.hasWindow);
    SideState client(mDir / "client", true);
    client.ExpectAll({
      "KE:GetDisplayScale() == 1.0 and #KE:GetVideoModes() == 1",
      "KE:GetVideoModes()[1].width == 1280 and KE:GetVideoModes()[1].height == 720",
      "math.type(KE:GetVideoModes()[1].refreshRate) == 'float' and #KE:GetVideoModes()[1].refreshRates >= 1",
      "KE:GetDisplayUsableArea().w > 0 and KE:GetDisplayUsableArea().h > 0",
      // The sync mode the user chose; Enabled until one is stored.
      "KE:GetVSyncMode() == 1",
      "KE:SetVideoMode({ mode = 3 }) == false and KE:SetVideoMode({ mode = -1 }) == false",
    });
    EXPECT_EQ(client.Check(fmt::format("(function() local a = KE:GetSafeArea(); return a.x == 0 and a.y == 0 and a.w == {} "
                                       "and a.h == {} end)()",
                                       display.windowSize.x, display.windowSize.y)),
              "");
    EXPECT_GT(display.currentMode.width, 0);
    EXPECT_EQ(client.Check(fmt::format("KE:GetVideoMode().mode == 0 and KE:GetVideoMode().width == {}",
                                       display.currentMode.width)),
              "");
    const auto safe = GetPublishedSafeArea();
    EXPECT_EQ(safe[2] - safe[0], display.windowSize.x);
    EXPECT_EQ(safe[3] - safe[1], display.windowSize.y);
    studio.Shutdown();
  }
  x.StopAll();
}

}  // namespace
}  // namespace ke::studio
