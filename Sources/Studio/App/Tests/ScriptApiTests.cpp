// The script API as a side's Lua state receives it from a running studio: the
// registration's log lines, classes and enum tables on both sides, the documentation
// check, the KE members as a script author sees them, the binding's wrong-type texts,
// a second registration, and the display members windowless and on an X server.
#include "BuildStamp.h"
#include "Context.h"
#include "KE.h"
#include "KEAssets.h"
#include "LuaReg.h"
#include "Studio.h"
#include "NoServerSide.h"
#include "StubClient.h"
#include "StubServer.h"

#include "Core/Asset/Assets.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Log/KELog.h"
#include "Core/ProgramSettings.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "PUI/Widget/Widget.h"
#include "Studio/Kelvane/GeometryReload.h"
#include "kmRendScene/kmRendKEVV.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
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
  LuaState& State() { return mState; }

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

struct Refusal {
  const char* code;
  const char* text;
};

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
    EXPECT_EQ(CheckBindingDocs(client.L()),
              std::vector<std::string>{"Client: function 'RequestReloadVPuzzleShaders' is bound but not documented"});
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
      // The device's live textures, each row in its six keys.
      "(function() for _, r in ipairs(KE:GetGpuTextures()) do if type(r.name) ~= 'string' or "
      "(r.type ~= '2D' and r.type ~= 'Cube' and r.type ~= '2D Array' and r.type ~= '3D' and r.type ~= 'Unknown' and "
      "r.type ~= '1D' and r.type ~= '1D Array' and r.type ~= 'Cube Array') or math.type(r.w) ~= 'integer' or "
      "math.type(r.h) ~= 'integer' or math.type(r.layers) ~= 'integer' or math.type(r.bytes) ~= 'integer' then "
      "return false end end return #KE:GetGpuTextures() > 0 end)()",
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
      "AudioSource ~= nil and AudioMusic ~= nil",
      "ServerScene == nil and ServerSceneSettings == nil and Server == nil and Scene ~= nil",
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
      "Audio == nil and AudioSource == nil and AudioMusic == nil",
      // No UI class, widget constructor or UI enum table on the server...
      "Widget == nil and Window == nil and Label == nil and UIConfig == nil and UINoValue == nil",
      "UIKey == nil and UISize == nil and UIPropertyMode == nil and UIRelativeTo == nil",
      // ...but its documentation has them, down to the enums the widget records name.
      "(function() local b = KE:GetKELuaBindings() return b.Classes.UI ~= nil and b.Classes.Widget ~= nil and"
      " b.Classes.Window ~= nil and b.Classes.Vectorbox ~= nil and b.Classes.UIKeyDown ~= nil and"
      " b.Enums.UIPropertyMode.Default ~= nil and b.Enums.UIRelativeTo ~= nil end)()",
      "ServerScene.ketype == 613 and ServerSceneSettings.ketype == 610 and Server ~= nil",
      "type(KE:GetFolders().plexa) == 'string' and type(KE:GetFolders().userData) == 'string'",
    });
    // The Server table binds one member that its documentation leaves out on purpose, and
    // the server scene's class (all of it the Scene's) has no record of its own.
    EXPECT_EQ(CheckBindingDocs(server.L()),
              (std::vector<std::string>{"ServerScene: bound but has no documentation record",
                                        "Server: function 'SyncBrushAssetsToClient' is bound but not documented"}));
    const auto& classes = LuaDocClass::ClassList();
    EXPECT_EQ(std::count_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "KE"; }), 1);
    // The server's scripts have no audio, but its documentation names the three classes.
    for (const char* name : {"Audio", "AudioSource", "AudioMusic"})
      EXPECT_EQ(std::count_if(classes.begin(), classes.end(),
                              [name](const LuaDocClass& c) { return c.name == name && c.onClient && !c.onServer; }),
                1)
          << name;
    // KE's record: its property, and its functions in the documentation order.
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
              "GetLogValue SetLogValue GetLogValuesWithPrefix GetStrLogValue GetAssetsFiltered GetAssets "
              "GetDefaultBrushImages GetAssetSources GetScriptMetadata SaveScriptMetadata AssetPathInPlexa "
              "GetBuiltinMaterial GetTextureForImage MakeTextureForImage GetImageSupport CopyAssetToPlexa "
              "GetThumbnailForAsset GetAssetsChangeCounter TypeInt GetEnumValues GetKELuaBindings "
              "GetMemoryUsage GetAssetsMemUsage GetGpuTextures ReloadGeometry KEVV_InvalidateData ToggleFullScreen "
              "GetVideoModes GetVSyncMode SetVSyncMode GetVideoMode SetVideoMode ");
    EXPECT_TRUE(std::any_of(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Input"; }));
    // The records come in the registrars' order; the server scene's class has none.
    {
      std::vector<std::string> order;
      for (const LuaDocClass& c : classes) order.push_back(c.name);
      EXPECT_EQ(std::find(order.begin(), order.end(), "ServerScene"), order.end());
      const char* const tableOrder[] = {
        "Input", "Config", "Object", "Component", "Camera", "Script", "VarTable", "VarList", "VarEnum", "Mesh",
        "VoxelData", "VoxelDataParams", "RigidBody", "PointLight", "ParticleEmitterParams", "ParticleEmitter",
        "ParticleUpdater", "Particles", "VoxelDataResource", "Filter", "VVCollision", "Shape", "Polyhedron",
        "VoxelInspectData", "Scene", "ServerSceneSettings", "AudioSource", "AudioMusic", "Audio", "AnyVar", "UI",
        "Widget", "UIConfig", "Texture", "Material", "KE", "Server", "Client"};
      ptrdiff_t previous = -1;
      for (const char* name : tableOrder) {
        const ptrdiff_t at = std::find(order.begin(), order.end(), name) - order.begin();
        EXPECT_LT(at, ptrdiff_t(order.size())) << name << " has no record";
        EXPECT_GT(at, previous) << name << " out of order in " << ::testing::PrintToString(order);
        previous = at;
      }
    }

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

// Asset id texts as scripts write them.
// The two voxel reloads reach the renderer's invalidation directly; ReloadGeometry also
// raises the world's geometry-reload request.
TEST(KEVoxelReloads, InvalidateTheRenderersDataAndRequestAGeometryReload)
{
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  const uint64_t frame = r.frameInfo.rendFrameIdx;
  r.serverStreaming = 1; // the invalidation serves a renderer that streams to clients
  GeometryReloadRequest = false;
  r.invalidateStatsFrame = frame ^ 1;
  KE::LuaKEVV_InvalidateData();
  EXPECT_EQ(r.invalidateStatsFrame, frame);
  EXPECT_FALSE(GeometryReloadRequest);
  r.invalidateStatsFrame = frame ^ 1;
  KE::LuaReloadGeometry();
  EXPECT_EQ(r.invalidateStatsFrame, frame);
  EXPECT_TRUE(GeometryReloadRequest);
  GeometryReloadRequest = false;
  r.serverStreaming = 0;
}

TEST(KEAssetIds, ParseGuidTextReadsTheScriptForms)
{
  const Guid id(0x45a3b7b9db93ebafull, 0xcfbfe5c0c2b5c462ull);
  struct Case {
    const char* text;
    Guid expected;
  };
  const Case cases[] = {
    {"45a3b7b9db93ebafcfbfe5c0c2b5c462", id},
    {"45A3B7B9DB93EBAFCFBFE5C0C2B5C462", id},
    {"{45a3b7b9-db93-ebaf-cfbf-e5c0c2b5c462}", id},
    {"--45a3b7b9db93ebafcfbfe5c0c2b5c462", id},
    {"45a3b7b9db93ebafcfbfe5c0c2b5c462 and more", id}, // reading stops after the 32nd digit
    {"45a3b7b9db93ebafcfbfe5c0c2b5c46", Guid()},       // 31 digits
    {"{45a3b7b9db93ebafcfbfe5c0c2b5c46}", Guid()},
    {"45a3b7b9db93ebafcfbfe5c0c2b5c46g", Guid()},
    {" 45a3b7b9db93ebafcfbfe5c0c2b5c462", Guid()},
    {"", Guid()},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGuidText(c.text), c.expected) << c.text;
}

// A client whose plexa folder is the test's asset folder and whose Lua state is the one
// the test calls KE on; it records the thumbnails it is asked for.
class AssetScriptClient : public ScriptClient {
public:
  FilePath GetPlexaFolder() const override { return plexa; }
  LuaState* GetLuaState() override { return lua; }
  void RequestThumbnail(const Guid& id) override { requested.push_back(id); }
  FilePath plexa;
  LuaState* lua = nullptr;
  std::vector<Guid> requested;
};
AssetScriptClient* gAssetClient = nullptr;

// A server side that records what a script's metadata save tells it.
class MetadataServer : public StubServer {
public:
  void HandleChangedFiles(const ChangedFileList& files) override { changed.insert(changed.end(), files.begin(), files.end()); }
  void QueueScriptMetadataUpdate(const std::string& scriptPath) override { metadata.push_back(scriptPath); }
  LuaState* GetLuaState() override { return lua; } // the script declaration is read in it
  LuaState* lua = nullptr;
  ChangedFileList changed;
  std::vector<std::string> metadata;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes)
{
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteSidecar(const std::filesystem::path& file, const std::string& id, const char* type)
{
  WriteFile(file.string() + ".qva", fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>{}</file>\n"
                                                "\t<name>{}</name>\n\t<id>{}</id>\n\t<type>{}</type>\n</kelvane>\n",
                                                file.filename().string(), file.stem().string(), id, type));
}

// The signature and header chunk of a PNG: all an image header probe reads.
std::string PngHeader(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType)
{
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  b += {static_cast<char>(bitDepth), static_cast<char>(colourType), 0, 0, 0, 0, 0, 0, 0};
  return b;
}

// Every file below folder with its size, one line each, in name order.
std::string FilesBelow(const std::filesystem::path& folder)
{
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      lines.push_back(std::filesystem::relative(e.path(), folder).string() + " " + std::to_string(e.file_size()));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

constexpr const char* kThumbId = "0123456789abcdef0123456789abcdef";
constexpr const char* kBrushId = "fedcba9876543210fedcba9876543210";

TEST_F(ScriptApi, KEAssetMembersBrowseJudgeAndSaveAssets)
{
  RunIsolated([this] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::filesystem::path src = mDir / "src";
    const std::filesystem::path appData = mDir / "app" / "Data";
    WriteFile(src / "A.png", PngHeader(4, 2, 8, 6));
    WriteFile(src / "c.png", PngHeader(3, 3, 8, 2));
    WriteSidecar(src / "c.png", kThumbId, "Image");
    WriteFile(src / "b.lua", "local M = {}\nM._serialize = { speed = 5 }\nreturn M\n");
    WriteFile(src / "broken.lua", "error('no declaration today')\n");
    WriteFile(src / "Textures/t1.png", PngHeader(1, 1, 8, 6));
    WriteFile(src / "Textures/Deep/t2.png", PngHeader(1, 1, 8, 6));
    WriteFile(src / "Images/wide16.png", PngHeader(8, 4, 16, 6));
    WriteFile(src / "Images/sky.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n" + std::string(24, '\x80'));
    WriteFile(src / "Images/packed.dds", "DDS ");
    WriteFile(src / "Images/junk.png", "not an image at all");
    WriteFile(src / "Brush Textures/soft.png", PngHeader(2, 2, 8, 6));
    WriteSidecar(src / "Brush Textures/soft.png", kBrushId, "Image");
    WriteFile(src / fmt::format(".ke-thumbnails/{}.png", kThumbId), PngHeader(1, 1, 8, 6));
    WriteFile(src / fmt::format(".ke-thumbnails/{}.png.keTexture", kThumbId), "<kelvane/>");
    // The app's own data: the same brush image id again (listed once), a built-in
    // material, and the system scripts a Lua state runs its calls through.
    WriteFile(appData / "Brush Textures/soft.png", PngHeader(2, 2, 8, 6));
    WriteSidecar(appData / "Brush Textures/soft.png", kBrushId, "Image");
    WriteFile(appData / "Materials/blue.dat", "material");
    WriteSidecar(appData / "Materials/blue.dat", "bcc125ec3434edf4597e86a369956eb9", "Binary");
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      WriteFile(appData / "ScriptSys" / name, ReadFile(std::filesystem::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name));

    SetClientMaker([] {
      auto client = std::make_unique<AssetScriptClient>();
      gAssetClient = client.get();
      return client;
    });
    CommandLine cmd("-disable-main-thread-watchdog", (mDir / "app" / "KelvaneStudio").string());
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    studio.StepFrame();
    Assets& db = Assets::Get();
    ASSERT_NE(db.FindSourceByName("App Data"), nullptr);
    ASSERT_NE(db.AddSource(src.string() + "/", "KETest", false, true, true, true), nullptr);
    ASSERT_NE(gAssetClient, nullptr);
    gAssetClient->plexa = FilePath(src.string());
    SideState client(appData, true); // its system scripts are the app's
    ASSERT_TRUE(client.State().InitLua());
    gAssetClient->lua = &client.State();
    EXPECT_EQ(CheckBindingDocs(client.L()),
              std::vector<std::string>{"Client: function 'RequestReloadVPuzzleShaders' is bound but not documented"});
    ASSERT_EQ(client.Check("(function() for _, a in ipairs(KE:GetAssetsFiltered('KETest', '*', '')) do "
                           "byName = byName or {}; byName[a.name] = a end return byName.c ~= nil end)()"),
              "");

    // Listings: the folder text forms, types, the thumbnails folder, the name order.
    struct Listing {
      const char* call;
      const char* assets;
      const char* folders;
    };
    const Listing listings[] = {
      {"'KETest', '*', ''", "A b broken c junk packed sky soft t1 t2 wide16", ""},
      {"'KETest', '', ''", "A b broken c", "Brush Textures Images Textures"},
      {"'KETest', '/', ''", "A b broken c", "Brush Textures Images Textures"},
      {"'KETest', './', 'NoSuchType'", "A b broken c", "Brush Textures Images Textures"},
      {"'KETest', 'Textures', ''", "t1", "Deep"},
      {"'KETest', 'Textures/', ''", "t1", "Deep"},
      {"'KETest', '*', 'LuaFile'", "b broken", ""},
      {"'KETest', 'Images', 'Image'", "junk packed sky wide16", ""},
      {"'KETest', '.ke-thumbnails', ''", "", ""},
      {"'NoSuchSource', '', ''", "", ""},
    };
    for (const Listing& l : listings) {
      EXPECT_EQ(client.Check(fmt::format(
                  "(function() local a, f = KE:GetAssetsFiltered({}) local n = {{}} for _, x in ipairs(a) do "
                  "n[#n + 1] = x.name end return table.concat(n, ' ') == '{}' and table.concat(f, ' ') == '{}' end)()",
                  l.call, l.assets, l.folders)),
                "")
        << l.call;
    }
    // Without a "Plexa-Server" source the name lists "App Data".
    ASSERT_EQ(db.FindSourceByName("Plexa-Server"), nullptr);
    EXPECT_EQ(client.Check("(function() local a, f = KE:GetAssetsFiltered('Plexa-Server', '', '') return #a == 0 and"
                           " table.concat(f, ' ') == 'Brush Textures Materials ScriptSys' end)()"),
              "");

    client.ExpectAll({
      "(function() local a = KE:GetAssets() for i = 2, #a do if a[i - 1].name:lower() > a[i].name:lower() then "
      "return false end end return #a > 10 end)()",
      "(function() for _, n in ipairs(KE:GetAssetSources()) do if n == 'KETest' then return true end end end)()",
      "(function() local n = 0 for _, a in ipairs(KE:GetDefaultBrushImages()) do if a.name == 'soft' then n = n + 1 "
      "end end return n == 1 end)()",
      "KE:GetBuiltinMaterial('blue').relpath == 'Materials/blue.dat' and KE:GetBuiltinMaterial('vertex-color') == nil",
      "KE:GetBuiltinMaterial('Blue') == nil and KE:GetBuiltinMaterial('green') == nil",
      "KE:AssetPathInPlexa(byName.t1) == 'Textures/t1.png'",
      "KE:AssetPathInPlexa(AssetLink(byName.c)) == 'c.png'",
      "math.type(KE:GetAssetsChangeCounter()) == 'integer'",
      // Thumbnails: by the asset, its link or its id in any accepted form.
      "KE:GetThumbnailForAsset(byName.c).name == '0123456789abcdef0123456789abcdef'",
      "KE:GetThumbnailForAsset(AssetLink(byName.c)) ~= nil",
      "KE:GetThumbnailForAsset('0123456789ABCDEF0123456789ABCDEF') ~= nil",
      "KE:GetThumbnailForAsset('{01234567-89ab-cdef-0123-456789abcdef}') ~= nil",
      "KE:GetThumbnailForAsset('0123456789abcdef0123456789abcde') == nil and KE:GetThumbnailForAsset(5) == nil",
      // Textures made beside the image.
      "KE:GetTextureForImage(byName.A) == nil and KE:MakeTextureForImage(byName.A).relpath == 'A.png.keTexture'",
      "KE:GetTextureForImage(byName.A).relpath == 'A.png.keTexture'",
    });
    EXPECT_TRUE(gAssetClient->requested.empty()); // every miss so far was a malformed id
    EXPECT_EQ(client.Check("KE:GetThumbnailForAsset('fedcba9876543210fedcba9876543210') == nil"), "");
    EXPECT_EQ(gAssetClient->requested, std::vector<Guid>{ParseGuidText(kBrushId)});
    EXPECT_EQ(client.Check("KE:AssetPathInPlexa(KE:GetBuiltinMaterial('blue')) == ''"), "");

    // What an image can be used for, from its header.
    struct Support {
      const char* asset;
      const char* fields; // paintable normalUsable renderable width height
      const char* reason; // "nil" when usable
    };
    const Support supports[] = {
      {"A", "true true true 4 2", "nil"},
      {"c", "true true true 3 3", "nil"},
      {"wide16", "false false false 8 4", "16-bit images are not supported yet - re-export as 8-bit"},
      {"sky", "false false true 3 2", "floating point (HDR) images are not supported yet"},
      {"packed", "false false false 0 0", "compressed textures ('.dds') cannot be used here"},
      {"junk", "false false false 0 0", "the image could not be read"},
      {"b", "false false false 0 0", "'.lua' is not a supported image format"},
    };
    for (const Support& c : supports) {
      EXPECT_EQ(client.Check(fmt::format("(function() local s = KE:GetImageSupport(byName['{}']) return string.format("
                                         "'%s %s %s %d %d', s.paintable, s.normalUsable, s.renderable, s.width, "
                                         "s.height) == '{}' and tostring(s.reason) == \"{}\" end)()",
                                         c.asset, c.fields, c.reason)),
                "")
        << c.asset;
    }

    // Script metadata: read, edit, save once; the same version again is stale.
    const std::string sidecar = (src / "b.lua.qva").string();
    client.ExpectAll({
      "(function() vt, version, editable, err = KE:GetScriptMetadata(byName.b) return err == '' and editable "
      "and math.type(version) == 'integer' and vt.values.speed.value == 5 end)()",
      "(function() vt:Set('speed', 7) return KE:SaveScriptMetadata(byName.b, vt, version) == '' end)()",
      "KE:SaveScriptMetadata(byName.b, vt, version) == 'The script changed. Revert to reload it before saving.'",
      "(function() local t, v = KE:GetScriptMetadata(byName.b) return t.values.speed.value == 7 and v == version + 1 "
      "end)()",
      // A variable the script does not declare stays in the snapshot, saved or read.
      "(function() local t, v = KE:GetScriptMetadata(byName.b) t:Set('kept', 3) "
      "return KE:SaveScriptMetadata(byName.b, t, v) == '' and KE:GetScriptMetadata(byName.b).values.kept.value == 3 "
      "and KE:GetScriptMetadata(byName.b).values.speed.value == 7 end)()",
      "KE:SaveScriptMetadata(byName.b, nil, version + 1) == 'The metadata table is unavailable.'",
    });
    EXPECT_NE(ReadFile(sidecar).find("speed"), std::string::npos);
    const std::string declarationError =
      "Could not read the script declaration. Check Lua errors, then Revert to retry.";
    const std::string brokenSidecar = ReadFile(src / "broken.lua.qva");
    EXPECT_EQ(client.Check("(function() local t, v, e, err = KE:GetScriptMetadata(byName.broken) return not e and err"
                           " == '" + declarationError + "' end)()"),
              "");
    EXPECT_EQ(client.Check("KE:SaveScriptMetadata(byName.broken, vt, 0) == '" + declarationError + "'"), "");
    EXPECT_EQ(ReadFile(src / "broken.lua.qva"), brokenSidecar);

    // On the server a saved metadata queues the script's metadata update (it reaches the
    // clients after the assets it names); it is no edit of the script's text.
    {
      MetadataServer recorder;
      ServerSide* const before = GetContext().mServer;
      GetContext().mServer = &recorder;
      SideState server(appData, false);
      ASSERT_TRUE(server.State().InitLua());
      recorder.lua = &server.State();
      EXPECT_EQ(server.Check("(function() for _, a in ipairs(KE:GetAssetsFiltered('KETest', '*', '')) do "
                             "if a.name == 'b' then local t, v = KE:GetScriptMetadata(a) t:Set('speed', 9) "
                             "return KE:SaveScriptMetadata(a, t, v) == '' end end end)()"),
                "");
      GetContext().mServer = before;
      EXPECT_EQ(recorder.metadata, std::vector<std::string>{(src / "b.lua").string()});
      EXPECT_TRUE(recorder.changed.empty());
    }

    // Wrong argument kinds are the asset argument's errors.
    const Refusal refusals[] = {
      {"KE:GetScriptMetadata(byName.c)", "expected a LuaFile Asset, got "},
      {"KE:SaveScriptMetadata(nil, vt, 1)", "expected a LuaFile Asset, got nil"},
      {"KE:GetTextureForImage(byName.b)", "expected a Image Asset, got "},
      {"KE:GetImageSupport(nil)", "expected an Asset, got nil"},
      {"KE:AssetPathInPlexa('c.png')", "expected an Asset, got "},
    };
    for (const Refusal& r : refusals) EXPECT_NE(client.Error(r.code).find(r.text), std::string::npos) << r.code;

    // A world's textures made from images count against their cap: a texture found is not
    // made again and costs nothing; past the cap nothing is written.
    ScriptObjectCaps::Limits limits{};
    limits.fill(1000);
    limits[size_t(ScriptObjectCaps::Kind::Textures)] = 1;
    const auto caps = std::make_shared<ScriptObjectCaps>(limits);
    ScriptObjectCaps::Install(client.L(), caps);
    client.ExpectAll({"KE:MakeTextureForImage(byName.A) ~= nil", "KE:MakeTextureForImage(byName.c) ~= nil"});
    EXPECT_EQ(caps->Count(ScriptObjectCaps::Kind::Textures), 1u);
    EXPECT_NE(client.Error("KE:MakeTextureForImage(byName.t1)")
                .find("KE:MakeTextureForImage: texture limit reached: a world's scripts may hold at most 1 textures "
                      "made from images, in '"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(src / "Textures/t1.png.keTexture"));
    ScriptObjectCaps::Install(client.L(), nullptr);
    studio.Shutdown();
    gAssetClient = nullptr;
  });
}

// A world's state (a client joined over the network, a server's uploads) writes nothing
// outside its folder and quota: its copy into the plexa and a texture beside the program's
// own image are refused, its metadata saves are gathered (at most one write an interval,
// the last text at its end, its own script not run again per call) and bounded.
TEST_F(ScriptApi, AWorldsAssetWritesStayInItsFolderAndQuota)
{
  RunIsolated([this] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::filesystem::path world = mDir / "world";
    const std::filesystem::path appData = mDir / "app" / "Data"; // the program's own folder, a temporary one
    // Its top level counts its runs: a declaration read runs it.
    WriteFile(world / "b.lua", "runs = (runs or 0) + 1\nlocal M = {}\nM._serialize = { speed = 5 }\nreturn M\n");
    WriteFile(world / "w.png", PngHeader(2, 2, 8, 6));
    WriteFile(appData / "Brush Textures/soft.png", PngHeader(2, 2, 8, 6));
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      WriteFile(appData / "ScriptSys" / name, ReadFile(std::filesystem::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name));

    SetClientMaker([] {
      auto client = std::make_unique<AssetScriptClient>();
      gAssetClient = client.get();
      return client;
    });
    CommandLine cmd("-disable-main-thread-watchdog", (mDir / "app" / "KelvaneStudio").string());
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    studio.StepFrame();
    Assets& db = Assets::Get();
    ASSERT_NE(db.AddSource(world.string() + "/", "KEWorld", false, true, true, true), nullptr);
    ASSERT_EQ(db.FindSourceByName("Plexa-Server"), nullptr); // a client's: the copy would go to "App Data"
    gAssetClient->plexa = FilePath(world.string());
    SideState client(appData, true);
    ASSERT_TRUE(client.State().InitLua());
    gAssetClient->lua = &client.State();
    ASSERT_EQ(client.Check("(function() for _, a in ipairs(KE:GetAssetsFiltered('KEWorld', '*', '')) do "
                           "byName = byName or {}; byName[a.name] = a end for _, a in ipairs(KE:GetDefaultBrushImages())"
                           " do soft = a end return byName.b ~= nil and soft ~= nil end)()"),
              "");
    // The world's code, as a client joined over the network runs it.
    client.State().LimitAllCodeAsOutside(0, 0);
    ProgramSettings::SetScriptsAreAWorlds(true);
    auto quota = std::make_shared<AssetSync::UploadQuota>();
    quota->mWorldName = "Plexa-Client-test";
    quota->mStoredBytes = 1000;
    quota->mStoredBytesLimit = 1000 + 64 * 1024;
    GatheredSidecars& gathered = GatheredSidecars::Get();
    gathered.SetWorldQuota(quota);

    const Refusal refusals[] = {
      {"KE:CopyAssetToPlexa(byName.b)", "KE:CopyAssetToPlexa: a world's scripts may not copy assets on a client"},
      {"KE:CopyAssetToPlexa(byName.w)", "KE:CopyAssetToPlexa: a world's scripts may not copy assets on a client"},
      {"KE:MakeTextureForImage(soft)",
       "KE:MakeTextureForImage: a world's scripts may make a texture only for an image of the world's own folder"},
    };
    const std::string programFiles = FilesBelow(appData);
    for (const Refusal& r : refusals) EXPECT_NE(client.Error(r.code).find(r.text), std::string::npos) << r.code;
    EXPECT_EQ(FilesBelow(appData), programFiles);
    EXPECT_FALSE(std::filesystem::exists(appData / "Sdk/Plexa/Assets"));
    // Its own image's texture is made in its folder, in its quota.
    const uint64_t beforeTexture = quota->mStoredBytes;
    EXPECT_EQ(client.Check("KE:MakeTextureForImage(byName.w).relpath == 'w.png.keTexture'"), "");
    EXPECT_GT(quota->mStoredBytes, beforeTexture);

    // A save every frame: nothing is written until the frame's check, once an interval.
    const std::filesystem::path sidecar = world / "b.lua.qva";
    const auto HoldsValue = [](const std::filesystem::path& file, int value) {
      return ReadFile(file).find("<_Value>" + std::to_string(value) + "</_Value>") != std::string::npos;
    };
    const std::string saveLoop =
      "(function() for i = {}, {} do local t, v = KE:GetScriptMetadata(byName.b) t:Set('speed', i) "
      "local e = KE:SaveScriptMetadata(byName.b, t, v) if e ~= '' then return false end end return true end)()";
    const uint64_t writes = gathered.Writes();
    ASSERT_EQ(client.Check("(function() runs = 0 return true end)()"), "");
    ASSERT_EQ(client.Check(fmt::format(fmt::runtime(saveLoop), 1, 60)), "");
    EXPECT_EQ(gathered.Writes(), writes);
    EXPECT_FALSE(HoldsValue(sidecar, 60));
    // Read back as saved, and the script ran once for 120 reads and saves, not at each.
    EXPECT_EQ(client.Check("KE:GetScriptMetadata(byName.b).values.speed.value == 60 and runs <= 1"), "");
    const auto now = GatheredSidecars::Clock::now();
    gathered.WriteDue(now);
    gathered.WaitIdle();
    EXPECT_EQ(gathered.Writes(), writes + 1);
    EXPECT_TRUE(HoldsValue(sidecar, 60));
    ASSERT_EQ(client.Check(fmt::format(fmt::runtime(saveLoop), 61, 90)), "");
    gathered.WriteDue(now + std::chrono::seconds(1));
    gathered.WaitIdle();
    EXPECT_EQ(gathered.Writes(), writes + 1);
    gathered.WriteDue(now + GatheredSidecars::kInterval);
    gathered.WaitIdle();
    EXPECT_EQ(gathered.Writes(), writes + 2);
    // The same text again is no write; the world's end writes its last text.
    gathered.WriteDue(now + 2 * GatheredSidecars::kInterval);
    gathered.WaitIdle();
    EXPECT_EQ(gathered.Writes(), writes + 2);
    ASSERT_EQ(client.Check(fmt::format(fmt::runtime(saveLoop), 91, 95)), "");
    gathered.WriteAll();
    EXPECT_EQ(gathered.Writes(), writes + 3);
    EXPECT_TRUE(HoldsValue(sidecar, 95));

    // Past the quota, and past the bound of one sidecar, refused and nothing kept.
    const std::string before = ReadFile(sidecar);
    const std::string big = "(function() local t, v = KE:GetScriptMetadata(byName.b) t:Set('blob', string.rep('x', {})) "
                            "return KE:SaveScriptMetadata(byName.b, t, v) end)()";
    struct Over {
      int bytes;
      std::string text;
    };
    const Over overs[] = {
      {100 * 1024, "KE:SaveScriptMetadata: world 'Plexa-Client-test' is over its storage quota ("},
      {2 << 20, "KE:SaveScriptMetadata: a world's script metadata may take at most 1 MiB ("},
    };
    for (const Over& o : overs) {
      std::string err;
      LuaState::RunResult r = client.State().DoScript("return " + fmt::format(fmt::runtime(big), o.bytes), err);
      ASSERT_EQ(err, "");
      ASSERT_GT(r.Count(), 0);
      const std::string answer = lua_tostring(client.L(), r.Index());
      EXPECT_EQ(answer.rfind(o.text, 0), 0u) << answer;
      EXPECT_NE(answer.find(", in '"), std::string::npos) << answer;
    }
    gathered.WriteAll();
    EXPECT_EQ(ReadFile(sidecar), before);
    EXPECT_EQ(client.Check("KE:GetScriptMetadata(byName.b).values.blob == nil"), "");

    // A server's uploaded script: its save reaches the server's update once, when it lands.
    {
      MetadataServer recorder;
      ServerSide* const serverBefore = GetContext().mServer;
      GetContext().mServer = &recorder;
      SideState server(appData, false);
      ASSERT_TRUE(server.State().InitLua());
      recorder.lua = &server.State();
      server.State().LimitAllCodeAsOutside(0, 0);
      ASSERT_EQ(server.Check(fmt::format(fmt::runtime(
                  "(function() for _, a in ipairs(KE:GetAssetsFiltered('KEWorld', '*', '')) do if a.name == 'b' then "
                  "for i = 1, 20 do local t, v = KE:GetScriptMetadata(a) t:Set('speed', 200 + i) "
                  "if KE:SaveScriptMetadata(a, t, v) ~= '' then return false end end return true end end end)()"))),
                "");
      EXPECT_TRUE(recorder.metadata.empty());
      gathered.WriteAll();
      GetContext().mServer = serverBefore;
      EXPECT_EQ(recorder.metadata, std::vector<std::string>{(world / "b.lua").string()});
      EXPECT_TRUE(HoldsValue(sidecar, 220));
    }
    ProgramSettings::SetScriptsAreAWorlds(false);
    studio.Shutdown();
    gAssetClient = nullptr;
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
    // A fractional rate reaches a refresh-rate picker as it is, not rounded.
    GetContext().mDisplay.modes.at(0).values = {59.94f, 30.0f};
    EXPECT_EQ(client.Check("math.abs(KE:GetVideoModes()[1].refreshRates[1] - 59.94) < 1e-4 and "
                           "KE:GetVideoModes()[1].refreshRates[2] == 30"),
              "");
    studio.Shutdown();
  }
  x.StopAll();
}

}  // namespace
}  // namespace ke::studio
