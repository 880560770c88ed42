// The client's script services through the Client table on a client's Lua state: plexa
// URL parameters read as data and written back, the render statistics tables on the Null
// backend and on scripted snapshots, the diagnostic switches, the state queries without a
// VR device, the platform-only HTTP family and the sign-in status and worker against a
// loopback device-code stand-in.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientStatsLua.h"
#include "Studio/Client/ClientUrlParams.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Text/CommandLine.h"
#include "Core/KEType.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/TestRegistry.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Studio/VR/Tests/ScriptedVR.h"
#include "Studio/VR/VRDrive.h"
#include "game_core/Streaming/kmStreaming.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;


// A deterministic text of a value: keys sorted by their text, strings quoted, numbers
// as Lua writes them (so 1 and 1.0 differ).
constexpr const char* kDump = R"(
function dump(v)
  if type(v) == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do
      parts[#parts + 1] = (type(k) == 'string' and k or '[' .. tostring(k) .. ']') .. '=' .. dump(v[k])
    end
    return '{' .. table.concat(parts, ',') .. '}'
  elseif type(v) == 'string' then
    return string.format('%q', v)
  end
  return tostring(v)
end
)";

// A stand-in for the script library's writer: a constructor with every key bracketed.
constexpr const char* kUiLibrary = R"(
ui = {}
function ui.valueToString(v)
  if type(v) == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = '[' .. ui.valueToString(k) .. ']=' .. ui.valueToString(v[k]) end
    return '{' .. table.concat(parts, ',') .. '}'
  elseif type(v) == 'string' then
    return string.format('%q', v)
  end
  return tostring(v)
end
)";

// Fixture of a real client whose Lua state has the Client table and the dump helper. L is borrowed
// from the client's state, so StartClient replaces it together with the client; a copy of L kept
// across a restart would dangle.
class ClientServicesTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    ke::test::EnsureBuiltinTypes();
    // The two scripts come from the source tree into the test's own application folder, before
    // StartClient creates the client. copy_file without options fails when the target exists, so
    // the base fixture has to give a folder that does not hold them yet.
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    // The hook is process-wide and has to be in place before the client creates its Lua state in
    // StartClient, since it names the function that registers the Client table. TearDown puts an
    // empty hook back for the tests that follow.
    LuaStudioHook hook;
    hook.registerApi = &RegisterClientApi;
    SetLuaStudioHook(hook);
    StartClient();
  }
  // A client started on the shell's user data and options, as a studio start-up does; a
  // client of its own (not beside a server) reads the plexa URL from the options.
  void StartClient(bool hostsServer = true)
  {
    // The old client is destroyed before the new one is constructed. Assigning make_unique alone
    // would build the second client while the first still lives, and the two would overlap on the
    // same folders and process-wide state.
    mClient.reset();
    mClient = std::make_unique<Client>();
    // The clock reads mNow through this, so time stands at 10.0 for the client unless a test moves
    // the member.
    mClient->SetClock([this] { return mNow; });
    mClient->Init(hostsServer);
    ASSERT_NE(mClient->GetLuaState(), nullptr);
    // A new client means a new Lua state: globals set through the earlier L are gone. The dump
    // helper is therefore loaded again on the next line, and a test that needs the ui library has
    // to load it again itself.
    L = mClient->GetLuaState()->GetL();
    ASSERT_EQ(RunLua(L, std::string(kDump) + " return 'ok'"), "ok");
  }
  void TearDown() override
  {
    // The client goes first, while the hook, the configuration and the base fixture's folders
    // still exist. The sign-in address is then removed, because it points at a loopback server
    // that ends with its test.
    mClient.reset();
    SetLuaStudioHook({});
    GlobalConfig::Get().Remove("Platform/SignInUrl");
    ClientTest::TearDown();
  }
  // Evaluates a Lua expression and gives its deterministic text, for example "{b = 1, a = 'x'}"
  // becomes {a="x",b=1}. A nil result reads "nil", which the URL cases use to tell a refusal from
  // an empty table, "{}".
  std::string Dump(const std::string& expression) { return RunLua(L, "return dump(" + expression + ")"); }

  double mNow = 10.0;
  std::unique_ptr<Client> mClient;
  lua_State* L = nullptr;
};

// --- Asset sources

// The client's three sources write sidecars: a file registered in one has its sidecar on
// disk and keeps its id when the source scans its folder again at the next start.
TEST_F(ClientServicesTest, ClientSourcesWriteSidecarsSoFilesKeepTheirIds)
{
  // These are looked up by name in the process-wide asset list, which the client started in SetUp
  // has filled. SCOPED_TRACE adds the source's name to a failure, as the three rounds share the
  // same lines.
  for (const char* name : {"Plexa-Client", "Common Assets-Client", "Client Cache"}) {
    SCOPED_TRACE(name);
    AssetSource* source = Assets::Get().FindSourceByName(name);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->mWriteSidecars);
    EXPECT_FALSE(source->mReadAssetList);
    const fs::path file = fs::path(source->mRootFolder) / "kept.lua";
    std::ofstream(file) << "return 1";
    // Registering the file creates the asset and gives it an id; the sidecar beside it,
    // kept.lua.qva, is what carries that id over to the rescan below.
    const AssetPtr first = source->UpdateAssetByFile("kept.lua", 1, "", true, Guid(), false, false);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fs::exists(file.string() + ".qva"));
    EXPECT_TRUE(first->CanSaveScriptMetadata()); // no longer refused as read-only
    const Guid id = first->mId;
    // Init with the source's own present settings stands for the next start. The id was copied out
    // beforehand and the asset is looked up afresh by path, so the comparison is with what the
    // scan found rather than with the old object.
    source->Init(source->mRootFolder, source->mName, source->mReadAssetList, source->mWriteSidecars);
    const AssetPtr again = Assets::Get().GetAssetByPath(FilePath(file).ToString());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mId, id);
  }
}

// --- Plexa URL parameters

TEST_F(ClientServicesTest, UrlParametersAreReadAsDataOnly)
{
  struct Case {
    const char* url;
    const char* expected; // the dump, or "nil" for a refused text
  };
  // The text after the first '#' is percent-decoded and read as the inside of a table constructor.
  // A positional nil still takes its index, so 1,'two',nil,{3} puts the last table at 4. An
  // integer too large for 64 bits becomes a float, as in Lua. Duplicates are judged per table and
  // after Lua's key normalisation: [1.0] and [1] clash, while [2] in the outer table and [2]
  // inside t do not.
  const Case cases[] = {
    {"https://play.example/w", "{}"},
    {"", "{}"},
    {"https://play.example/w#a%3d1", "{a=1}"},
    {"https://play.example/w#1,", "{}"}, // two bytes: no parse
    {"https://play.example/w#name%20%3d%20%27v%27%2c%20count%3d3", "{count=3,name=\"v\"}"},
    {"https://play.example/w#%7bx%3d1%7d", "{[1]={x=1}}"},
    {"https://play.example/w#x=5,%zy=2", "{x=5,zy=2}"}, // a stray '%' is dropped
    {"https://play.example/w#s='a+b'", "{s=\"a+b\"}"},
    {"https://play.example/w#a='x#y'#z", "nil"},
    {"https://play.example/w#a='x#y',b=1", "{a=\"x#y\",b=1}"},
    {"https://p/#1,'two',nil,{3};[10]=true,[\"k k\"]=false", "{[1]=1,[10]=true,[2]=\"two\",[4]={[1]=3},k k=false}"},
    {"https://p/#n=-0x10,f=1.5e1,g=.5,h=-3,i=0x1p4,j=9223372036854775808", "{f=15.0,g=0.5,h=-3,i=16.0,j=9.2233720368548e+18,n=-16}"},
    {"https://p/#s='\\65\\x42\\u{43}\\n\\\\',t=\"q\\\"\"", "{s=\"ABC\\\n\\\\\",t=\"q\\\"\"}"},
    {"https://p/#s='a\\z   b'", "{s=\"ab\"}"},
    // Nothing that needs evaluation parses.
    {"https://p/#a=b", "nil"},
    {"https://p/#a=os.exit()", "nil"},
    {"https://p/#print('x')", "nil"},
    {"https://p/#a=1+2", "nil"},
    {"https://p/#a=(function() ran = true end)()", "nil"},
    {"https://p/#a=[[long]]", "nil"},
    {"https://p/#a=1 -- comment", "nil"},
    {"https://p/#a=1,,b=2", "nil"},
    {"https://p/#[nil]=1", "nil"},
    {"https://p/#a=1x", "nil"},
    {"https://p/#a='open", "nil"},
    {"https://p/#a='\\q'", "nil"},
    {"https://p/#a={1,2", "nil"},
    {"https://p/#end=1", "nil"},
    // One key set twice: Lua keeps the positional value whatever the order.
    {"https://p/#'v',[1]=true", "nil"},
    {"https://p/#[1]=true,'v'", "nil"},
    {"https://p/#nil,[1]=5", "nil"},
    {"https://p/#a=1,a=2", "nil"},
    {"https://p/#a=1,['a']=2", "nil"},
    {"https://p/#[1.0]=1,[1]=2", "nil"},
    {"https://p/#'v',[2]=true,t={'x',[1]=1}", "nil"},
    {"https://p/#'v',[2]=true,t={[2]=1,'x'}", "{[1]=\"v\",[2]=true,t={[1]=\"x\",[2]=1}}"},
  };
  // One of the refused texts holds a function that would set ran to true. Starting from false and
  // reading it again after the loop shows that no case was executed.
  RunLua(L, "ran = false");
  for (const Case& c : cases) {
    mClient->SetPlexaURL(c.url);
    // The capture starts anew for each case and after the URL is set, so a message from an earlier
    // case, or from SetPlexaURL, cannot satisfy the check for a refusal report.
    ke::test::LogCapture log;
    EXPECT_EQ(Dump("Client:GetPlexaURLParameters()"), c.expected) << c.url;
    if (std::string(c.expected) == "nil") {
      bool reported = false;
      for (const std::string& line : log.Texts()) reported |= line.find("plexa URL parameters: ") != std::string::npos;
      EXPECT_TRUE(reported) << c.url;
    }
  }
  EXPECT_EQ(RunLua(L, "return ran"), "false");
}

TEST(ClientUrlParams, DepthAndLengthAreCappedAndTheStackIsLeftAsItWas)
{
  lb::State state;
  lua_State* S = state.L();
  std::string error;
  // Gives depth opening braces and as many closing ones: nested(2) is "{{}}". The parameter text
  // is itself the inside of a table, so that example makes three tables in all. This is why
  // kMaxUrlParamsDepth - 1 still passes and kMaxUrlParamsDepth fails.
  const auto nested = [](int depth) { return std::string(depth, '{') + std::string(depth, '}'); };
  const int top = lua_gettop(S);
  EXPECT_TRUE(PushUrlParamsTable(S, nested(kMaxUrlParamsDepth - 1), error)) << error;
  // A success leaves its table on the stack for the caller, and settop drops it here. After a
  // failure the height has to be the starting one without any help, which the checks below compare
  // with top.
  lua_settop(S, top);
  EXPECT_FALSE(PushUrlParamsTable(S, nested(kMaxUrlParamsDepth), error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  EXPECT_EQ(lua_gettop(S), top);
  // Four bytes of "a=1," plus kMaxUrlParamsBytes spaces make a text four bytes over the cap, so
  // padding counts towards the length too.
  EXPECT_FALSE(PushUrlParamsTable(S, "a=1," + std::string(kMaxUrlParamsBytes, ' '), error));
  EXPECT_EQ(lua_gettop(S), top);
  // The bare name x is met while the inner table is being built and after a was already stored in
  // the outer one, so the failure has two unfinished tables to take off the stack.
  EXPECT_FALSE(PushUrlParamsTable(S, "a=1,b={2,x}", error)); // no partial table
  EXPECT_EQ(lua_gettop(S), top);
}

TEST_F(ClientServicesTest, UrlWithParametersWritesTheTableBackThroughTheScriptLibrary)
{
  // The base that comes back below is the address without "#old=1": rebuilding replaces the
  // earlier parameters and does not add to them.
  mClient->SetPlexaURL("https://play.example/w#old=1");
  // Without the library, or without a table, the base comes back.
  EXPECT_EQ(RunLua(L, "return Client:GetPlexaURLWithParameters({a = 1})"), "https://play.example/w");
  ASSERT_EQ(RunLua(L, std::string(kUiLibrary) + " return 'ok'"), "ok");
  struct Case {
    const char* argument;
    const char* expected;
  };
  // The writer's outer braces are taken off and the rest is percent-encoded, with brackets and '='
  // left as they are. For {a = 1} the library gives {["a"]=1}, which becomes [%22a%22]=1. In the
  // last row the quotes inside the string reach the encoder as a backslash and a quote, hence
  // %5c%22. An empty table leaves nothing to append, so even the '#' is missing.
  const Case cases[] = {
    {"'text'", "https://play.example/w"},
    {"{}", "https://play.example/w"},
    {"{a = 1}", "https://play.example/w#[%22a%22]=1"},
    {"{s = \"it's \\\"x\\\"\"}", "https://play.example/w#[%22s%22]=%22it%27s%20%5c%22x%5c%22%22"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunLua(L, std::string("return Client:GetPlexaURLWithParameters(") + c.argument + ")"), c.expected)
      << c.argument;
  // The calls above must leave no global of this name in the script's environment.
  EXPECT_EQ(RunLua(L, "return GetPlexaURLFromParameters_Result"), "nil");

  // A round trip gives the same data back.
  const std::string table = "{n = 3, f = 0.25, s = 'a b#c', t = {true, false, 'x\\ny'}, [7] = -2}";
  const std::string url = RunLua(L, "return Client:GetPlexaURLWithParameters(" + table + ")");
  mClient->SetPlexaURL(url);
  // Both sides go through dump, so key order does not matter but an integer that came back as a
  // float would show. The values are picked for trouble: a '#' inside a string, a space, a
  // negative number, a float, and a line break, which %q writes as a backslash followed by a real
  // line break.
  EXPECT_EQ(Dump("Client:GetPlexaURLParameters()"), Dump(table));

  // A URL given on the command line, read and rebuilt.
  mShell->options = std::make_unique<CommandLine>("-plexa-url https://play.example/w#spawn%3d%27gate%27%2clevel%3d2", "studio");
  // This restart passes false because a client beside a server does not take the URL from the
  // options. It also replaces the Lua state, so the ui library is loaded once more.
  StartClient(false);
  ASSERT_EQ(RunLua(L, std::string(kUiLibrary) + " return 'ok'"), "ok");
  EXPECT_EQ(Dump("Client:GetPlexaURLParameters()"), "{level=2,spawn=\"gate\"}");
  mClient->SetPlexaURL(RunLua(L, "return Client:GetPlexaURLWithParameters(Client:GetPlexaURLParameters())"));
  // The address is rebuilt with bracketed keys in sorted order, so its text differs from the one
  // on the command line although both read back to the same table.
  EXPECT_EQ(mClient->GetPlexaURL(), "https://play.example/w#[%22level%22]=2,[%22spawn%22]=%22gate%22");
  EXPECT_EQ(Dump("Client:GetPlexaURLParameters()"), "{level=2,spawn=\"gate\"}");

  // A writer that fails gives the base, never its error text.
  RunLua(L, "function ui.valueToString() error('boom') end");
  EXPECT_EQ(RunLua(L, "return Client:GetPlexaURLWithParameters({a = 1})"), "https://play.example/w");
}

// --- Render statistics

class FakeDiagnostics final : public render::BackendDiagnostics {
public:
  explicit FakeDiagnostics(render::BackendType type, std::string detail = {}) : mType(type), mDetail(std::move(detail)) {}
  // The target is ignored, so nothing but the caller's fill function in PublishFrame writes
  // figures into the record. The type given to the constructor is what the published snapshot
  // reports as its backend.
  void SetStatsTarget(std::shared_ptr<render::RenderStatsRecord>, bool, bool) override {}
  void SetErrorChecksEnabled(bool) override {}
  render::BackendType GetBackendType() override { return mType; }
  std::string GetPlatformText() override { return mDetail; }
  render::RenderMemoryTotals GetMemoryTotals() override
  {
    render::RenderMemoryTotals m;
    m.textureCounts = {1, 2, 0, 0, 0, 0, 0, 3};
    m.bufferBytes[6] = 100;
    return m;
  }
  render::RenderReadbackFigures GetReadbackFigures() override { return {}; }
  void ListResources(std::vector<render::RenderResourceEntry>&) override {}

private:
  render::BackendType mType;
  std::string mDetail;
};

// Fixture that adds a Null backend connected to the process-wide PreRender and leaves one
// published frame with collection off, so the statistics calls have a snapshot to read before a
// test publishes its own.
class ClientRenderStatsTest : public ClientServicesTest {
protected:
  void SetUp() override
  {
    ClientServicesTest::SetUp();
    render::RenderDeviceSettings settings;
    settings.deviceKind = render::BackendType::Null;
    mBackend = std::make_unique<render::BackendNull>(settings);
    render::PreRender::Get().ConnectBackend(*mBackend);
    // Video start-up's reset, then one frame rendered with collection off.
    render::PreRender::Get().SetRenderer(nullptr);
    // With collection off BeginFrame hands out no record, yet PublishFrame is still called to
    // produce a snapshot. The SetRenderer reset above it matters because the statistics are
    // process-wide, and switches left on by another test would make BeginFrame return a record
    // here.
    render::BackendBaseDiagnostics diag(*mBackend);
    EXPECT_EQ(ProcessRenderStats().BeginFrame(diag), nullptr);
    ProcessRenderStats().PublishFrame(diag);
  }
  void TearDown() override
  {
    // PreRender was connected to the backend by reference, so it is disconnected before the
    // backend is destroyed.
    render::PreRender::Get().Disconnect();
    mBackend.reset();
    ClientServicesTest::TearDown();
  }
  // Publishes one frame whose record the caller fills.
  template <typename F>
  void PublishFrame(render::BackendType type, F fill)
  {
    render::RenderStats& stats = ProcessRenderStats();
    FakeDiagnostics diag(type);
    // Collection has to be on before BeginFrame, which otherwise returns null as in SetUp. The
    // ASSERT below leaves just this helper, not the calling test, so after such a failure the
    // caller's own checks still run and fail as well.
    stats.SetEnabled(true);
    render::RenderStatsRecord* record = stats.BeginFrame(diag);
    ASSERT_NE(record, nullptr);
    // The record still holds what the previous frame put in it, so fill overwrites entries by name
    // and has to clear the maps itself when old names must disappear.
    fill(*record);
    stats.PublishFrame(diag);
  }
  std::unique_ptr<render::BackendNull> mBackend;
};

TEST_F(ClientRenderStatsTest, TheNullBackendAnswersInTheTablesShapes)
{
  EXPECT_EQ(RunLua(L, "local t = Client:GetRenderStats() return #t .. ' ' .. t[1][1] .. '=' .. t[1][2] .. ' ' .. t[14][1]"),
            "14 draw calls=0 texture bytes written");
  // The list lengths are part of the contract with the scripts: the fixed rows are there even
  // though nothing was collected, while passes and buffers, which come from recorded activity, are
  // empty.
  EXPECT_EQ(RunLua(L, "local p = Client:GetRenderProfile() return p.platform .. '|' .. p.backend .. '|' .. "
                      "tostring(p.enabled) .. '|' .. #p.summary .. '|' .. #p.operations .. '|' .. #p.resources .. '|' .. "
                      "#p.passes .. '|' .. #p.buffers .. '|' .. tostring(p.debugGLValidationAvailable)"),
            "Linux|Null|false|53|15|12|0|0|false");
  // Rows are addressed by position here and in the backend test below (21 and 50), so a row
  // inserted before them shifts both. The value prints as 0.0 and not 0 because it is pushed as a
  // float.
  EXPECT_EQ(RunLua(L, "local s = Client:GetRenderProfile().summary[21] return s.name .. ' ' .. s.unit .. ' ' .. s.value"),
            "CPU replay ms 0.0");
  // The rows by type exist without a single upload and come in name order, so a script can show
  // the whole list from the first frame on.
  EXPECT_EQ(RunLua(L, "local w = Client:GetRenderStatsWrites() local n = {} "
                      "for _, r in ipairs(w.buffersByType) do n[#n + 1] = r.name end return table.concat(n, ',')"),
            "auto,constant,index,other,shader binding table,storage,unknown,vertex");
}

TEST_F(ClientRenderStatsTest, SwitchGettersFollowTheSettersAndTheReset)
{
  // The four answers are joined without separators in the order statistics, error checks, strict
  // validation, finish timing. "truefalsetruefalse" thus means that just the second and the fourth
  // are off.
  const char* kGetters = "return tostring(Client:GetRenderStatsEnabled()) .. tostring(Client:GetRenderErrorChecksEnabled()) "
                         ".. tostring(Client:GetStrictRenderValidation()) .. tostring(Client:GetGpuFinishTiming())";
  EXPECT_EQ(RunLua(L, kGetters), "falsefalsefalsefalse");
  RunLua(L, "Client:SetRenderStatsEnabled(true) Client:SetRenderErrorChecksEnabled(true) "
            "Client:SetStrictRenderValidation(true) Client:SetGpuFinishTiming(true)");
  EXPECT_EQ(RunLua(L, kGetters), "truetruetruetrue");
  // Four switches are on but the expected word is 0x15, three bits, so not every switch has a bit
  // of its own in the control value.
  EXPECT_EQ(ProcessRenderStats().GetControl(), 0x01 | 0x04 | 0x10);
  RunLua(L, "Client:SetRenderErrorChecksEnabled(false) Client:SetGpuFinishTiming(false)");
  EXPECT_EQ(RunLua(L, kGetters), "truefalsetruefalse");
  render::PreRender::Get().SetRenderer(nullptr); // attaching or detaching a backend resets
  EXPECT_EQ(RunLua(L, kGetters), "falsefalsefalsefalse");
  // The opacity set while channel rendering was switched on is still read after it was switched
  // off again. Channel 9 was not set and answers 0.0 instead of raising an error.
  RunLua(L, "Client:ToggleChannelRendering() Client:SetRenderChannelOpacity(0, 0.5) Client:ToggleChannelRendering()");
  EXPECT_EQ(RunLua(L, "return Client:GetRenderChannelOpacity(0) .. ' ' .. Client:GetRenderChannelOpacity(9)"), "0.5 0.0");
  // The logged name counts channels from 1, so channel 0 appears as alpha-channel-1. The default
  // of -1 cannot be mistaken for an opacity and would show a missing entry.
  EXPECT_FLOAT_EQ(KELog::GetValue("alpha-channel-1", -1.0f), 0.5f);
}

TEST_F(ClientRenderStatsTest, UploadListsAreCappedWithAnAggregateRow)
{
  struct Case {
    int buffers;
    const char* expected; // rows, last row's name and type, its writes and bytes
  };
  // Up to 60 rows are listed singly and the rest is summed in one more row. With 61 buffers the
  // smallest alone is folded in: 1 write, 100 bytes. With 70 the ten smallest are, 100 + 110 + ...
  // + 190 = 1450 bytes. The cases must grow, because the record keeps the previous frame's names
  // and a smaller case would not overwrite them all.
  const Case cases[] = {
    {60, "60 b59 vertex 1 100"},
    {61, "61 Other active resources mixed 1 100"},
    {70, "61 Other active resources mixed 10 1450"},
  };
  for (const Case& c : cases) {
    PublishFrame(render::BackendType::Null, [&](render::RenderStatsRecord& r) {
      // Bytes fall with the index, so the byte order is the index order; one buffer
      // without writes never shows.
      for (int i = 0; i < c.buffers; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%02d", c.buffers - 1 - i);
        r.bufferWritesByResource[name] = {1, static_cast<uint64_t>(100 + 10 * i), 1, 0};
      }
      r.bufferWritesByResource["idle"] = {0, 0, 1, 0};
      r.textureWritesByResource["tex"] = {2, 64, 0, 0};
    });
    EXPECT_EQ(RunLua(L, "local b = Client:GetRenderProfile().buffers local r = b[#b] "
                        "return #b .. ' ' .. r.name .. ' ' .. r.type .. ' ' .. r.writes .. ' ' .. r.bytes"),
              c.expected)
      << c.buffers;
  }
  // The list of writes is not capped and keeps the buffer without writes: 70 + 1 = 71 rows after
  // the last case, largest first. Texture rows have no type field, which Lua reads as nil.
  EXPECT_EQ(RunLua(L, "local w = Client:GetRenderStatsWrites() return #w.buffers .. ' ' .. w.buffers[1].name .. ' ' .. "
                      "tostring(w.textures[1].type) .. ' ' .. w.textures[1].bytes"),
            "71 b00 nil 64");
  // The entries above carry no CPU time, so the list ordered by time stays empty however many
  // bytes were written.
  EXPECT_EQ(RunLua(L, "return #Client:GetRenderProfile().bufferTimings"), "0");
}

// The upload rows carry each resource's CPU time and orphanings; the time-ordered list
// holds the entries with CPU time, larger first, then by bytes, and its aggregate row sums
// both.
TEST_F(ClientRenderStatsTest, UploadRowsCarryTimesAndOrphanings)
{
  // c leads with 5.0 ms. a and b tie at 2.0 ms, so the bytes decide and b with 200 comes before a
  // with 100. The untimed entry has the most bytes of the four but is left out of the timed list.
  PublishFrame(render::BackendType::GL, [&](render::RenderStatsRecord& r) {
    r.bufferWritesByResource["a"] = {1, 100, 1, 0, 2.0, 0.0, 1};
    r.bufferWritesByResource["b"] = {1, 200, 1, 0, 2.0, 0.0, 0};
    r.bufferWritesByResource["c"] = {1, 50, 1, 0, 5.0, 0.0, 0};
    r.bufferWritesByResource["untimed"] = {1, 400, 1, 0, 0.0, 0.0, 0};
  });
  EXPECT_EQ(RunLua(L, "local s = '' for _, r in ipairs(Client:GetRenderProfile().bufferTimings) do "
                      "s = s .. r.name .. ':' .. r.cpuMs .. ':' .. r.orphans .. ' ' end return s"),
            "c:5.0:0 b:2.0:0 a:2.0:1 ");
  // The other list goes by bytes alone: untimed 400, b 200, a 100, which puts a third.
  EXPECT_EQ(RunLua(L, "local r = Client:GetRenderProfile().buffers[3] return r.name .. ' ' .. r.orphans"), "a 1");

  PublishFrame(render::BackendType::GL, [&](render::RenderStatsRecord& r) {
    r.bufferWritesByResource.clear(); // the fixture's record carries the frame before
    // Sixty of the 62 rows are shown singly and two are folded together, giving 2 * 1.5 = 3.0 ms
    // and 2 orphanings. They count although they have neither writes nor bytes, because CPU time
    // is enough to enter this list.
    for (int i = 0; i < 62; ++i) r.bufferWritesByResource["t" + std::to_string(100 + i)] = {0, 0, 1, 0, 1.5, 0.0, 1};
  });
  EXPECT_EQ(RunLua(L, "local t = Client:GetRenderProfile().bufferTimings local r = t[#t] "
                      "return #t .. ' ' .. r.name .. ' ' .. r.writes .. ' ' .. r.cpuMs .. ' ' .. r.orphans"),
            "61 Other active resources 0 3.0 2");
}

TEST(ClientRenderProfile, BackendTypesChooseTheirRowsAndRemaindersNeverGoNegative)
{
  struct Case {
    render::BackendType type;
    const char* flushLabel;
    bool glRows, submitRow, available;
  };
  const Case cases[] = {
    {render::BackendType::GL, "Completion glFlush calls", true, false, true},
    {render::BackendType::WebGPU, "Completion submits", false, true, true},
    {render::BackendType::Vulkan, "Completion submits", false, true, false},
  };
  lb::State state;
  lua_State* S = state.L();
  luaL_openlibs(S);
  for (const Case& c : cases) {
    render::RenderStatsSnapshot s;
    s.backendType = c.type;
    // The snapshot claims to be 50 seconds newer than the clock passed below. Its age would come
    // out negative, and the table has to report 0.0 instead.
    s.time = 100.0;         // ahead of the clock below
    s.ownerExecution = 1.0; // its parts add up to more
    s.cpuReplay = 2.0;
    s.operationTimings[0] = 0.5;
    // The parts are deliberately larger than their totals: the loop as a whole took 0.1 while one
    // operation in it is given as 0.5. Rows computed as total minus parts would fall below zero
    // without a lower bound.
    s.drawBindings = 1.0;
    s.operationLoop = 0.1;
    // One non-zero stage gives exactly one GPU row, so the script can check both its name and that
    // stages without time are left out.
    s.stageGpuTimings[22] = 0.25;
    PushRenderProfile(S, &s, 50.0);
    lua_setglobal(S, "p");
    // other starts at the integer 0 and is replaced just by a smaller value, so the expected "0"
    // means that no matched row was negative; a row of 0.0 does not replace it. Remainder rows are
    // found by words in their names, so a new remainder row under another wording would escape
    // this check.
    const std::string script = R"(
      local rows, other = {}, 0
      for _, r in ipairs(p.replayTiming) do
        rows[r.name] = true
        if r.name:find('other') or r.name:find('remaining') or r.name:find('polling') or r.name:find('overhead') then
          other = math.min(other, r.value)
        end
      end
      for _, r in ipairs(p.operationTiming) do if r.name == 'Loop overhead' then other = math.min(other, r.value) end end
      return p.summary[50].name .. '|' .. tostring(rows['Completion: glFlush submission'] or false) .. '|' ..
        tostring(rows['Backend draws: native draw wrappers'] or false) .. '|' ..
        tostring(rows['Replay: frame submit (Dawn command translation)'] or false) .. '|' ..
        tostring(p.replayTimingAvailable) .. '|' .. other .. '|' .. p.ageMs .. '|' .. p.gpuTiming[1].name .. '|' .. #p.gpuTiming)";
    std::string expected = std::string(c.flushLabel) + "|" + (c.glRows ? "true" : "false") + "|" +
                           (c.glRows ? "true" : "false") + "|" + (c.submitRow ? "true" : "false") + "|" +
                           (c.available ? "true" : "false") + "|0|0.0|Resource operations|1";
    EXPECT_EQ(RunLua(S, script), expected) << static_cast<int>(c.type);
  }
  // Without a snapshot (video never initialised) every table is empty.
  PushRenderProfile(S, nullptr, 0.0);
  // Two checks are needed because rawlen sees only the sequence part. lua_next started with a nil
  // key finds named fields as well, and its 0 proves that the table has no keys whatever.
  EXPECT_EQ(lua_rawlen(S, -1), 0u);
  lua_pushnil(S);
  EXPECT_EQ(lua_next(S, -2), 0);
}

TEST(ClientGpuTotals, TextureBytesAndCountsOfEveryTypeAreSummedAndNothingElse)
{
  // Slots are filled at both ends and in the middle to catch a loop that stops early. The expected
  // sums are 10 + 5 = 15 bytes and 2 + 1 = 3 textures; the buffer figures would show at once if
  // they were mixed in.
  render::ResourceStats stats;
  stats.textureBytes[0] = 10;
  stats.textureBytes[7] = 5;
  stats.textureCount[3] = 2;
  stats.textureCount[7] = 1;
  stats.bufferBytes[1] = 1000; // buffers are not GPU textures
  stats.bufferCount[1] = 9;
  EXPECT_EQ(SumGpuResourceTotals(&stats), std::make_pair(uint64_t{15}, uint64_t{3}));
  EXPECT_EQ(SumGpuResourceTotals(nullptr), std::make_pair(uint64_t{0}, uint64_t{0}));
}

// --- State queries

TEST_F(ClientServicesTest, StateQueriesGiveTheirNoDeviceValues)
{
  const char* cases[][2] = {
    {"return Client:GetVREnabled()", "false"},
    {"return Client:GetVREyeTrackingSupported()", "false"},
    {"return Client:IsVRPassthroughEnabled()", "false"},
    {"return Client:IsVRPassthroughSupported()", "false"},
    {"local p, r = Client:GetVREyeTransform(5, 1) return p.x .. p.y .. p.z .. ' ' .. r.x .. r.y .. r.z .. r.w",
     "0.00.00.0 0.00.00.01.0"},
    {"local p, r = Client:GetVRHeadsetTransform(0) return p.x .. ' ' .. r.w", "0.0 1.0"},
    {"return Client:GetRenderChannelsCount()", "0"},
    {"return type(Client:GetShaderErrors())", "table"},
    {"return next(Client:GetMainDispatcherStats())", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunLua(L, c[0]), c[1]) << c[0];
  // The shell's dispatcher task times by name.
  mShell->dispatcherStats = {{"Load Mesh", 1.5}, {"Decode", 0.25}};
  // The times are keyed by task name, including names with a space: 1.5 + 0.25 = 1.75.
  EXPECT_EQ(RunLua(L, "local t = Client:GetMainDispatcherStats() return t['Load Mesh'] + t.Decode"), "1.75");
}

TEST_F(ClientServicesTest, VRRowsReachTheDevice)
{
  // The factory fills this pointer when the client creates the device, so it stays null through
  // the failed attempt below and is checked before its first use.
  vrtest::ScriptedVR* device = nullptr;
  VR::RegisterClass("ClientScriptedVR", [&] {
    device = new vrtest::ScriptedVR;
    device->eyes[1].position = {4, 5, 6};
    device->eyes[1].rotation = {0, 1, 0, 0};
    device->passthroughSupported = true;
    return static_cast<VR*>(device);
  });
  {
    ke::test::LogCapture log;
    // Class names are compared with their case, so the lower-case spelling finds nothing. The call
    // raises no Lua error; it logs the reason and leaves VR off.
    EXPECT_EQ(RunLua(L, "Client:SetVREnabled(true, 'clientscriptedvr') return Client:GetVREnabled()"), "false");
    EXPECT_EQ(log.Texts().back(), "clientscriptedvr is not a registered VR type");
  }
  EXPECT_EQ(RunLua(L, "Client:SetVREnabled(true, 'ClientScriptedVR') return Client:GetVREnabled()"), "true");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->calls, std::vector<std::string>{"AttachNativeWindow(0)"});
  // The second argument picks the eye: 1 reads the position 4 and rotation prepared above, while 0
  // reads the untouched eye. Starting passthrough merely records a request, so the last row still
  // answers false.
  const char* cases[][2] = {
    {"local p, r = Client:GetVREyeTransform(5, 1) return p.x .. ' ' .. r.y", "4.0 1.0"},
    {"local p = Client:GetVREyeTransform(1, 0) return p.x", "0.0"},
    {"return Client:IsVRPassthroughSupported()", "true"},
    {"return Client:GetVREyeTrackingSupported()", "false"},
    {"Client:StartVRPassthrough() return Client:IsVRPassthroughEnabled()", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunLua(L, c[0]), c[1]) << c[0];
  EXPECT_TRUE(mClient->UpdateFrameVR()); // the request is carried out in the next update
  EXPECT_EQ(RunLua(L, "return Client:IsVRPassthroughEnabled()"), "true");
  EXPECT_EQ(RunLua(L, "Client:ApplyVRHapticFeedback(1, 0.25, 160, 0.5) return 1"), "1");
  // Exact comparison works because 0.25, 160 and 0.5 have exact float values. Three different
  // numbers also reveal swapped arguments.
  EXPECT_EQ(device->lastHaptic.duration, 0.25f);
  EXPECT_EQ(device->lastHaptic.frequency, 160.0f);
  EXPECT_EQ(device->lastHaptic.amplitude, 0.5f);
  EXPECT_NE(mClient->GetSceneRenderingValue(), 0u);
  EXPECT_EQ(RunLua(L, "Client:ToggleVREnabled('ClientScriptedVR') return Client:GetVREnabled()"), "false");
  EXPECT_EQ(mClient->GetSceneRenderingValue(), 0u);
}

TEST_F(ClientServicesTest, VRDeviceFromTheOption)
{
  VR::RegisterClass("ClientOptionVR", [] { return static_cast<VR*>(new vrtest::ScriptedVR); });
  mShell->options = std::make_unique<CommandLine>("-vr ClientOptionVR", "kelvane");
  // Called directly, because the client was started in SetUp before this option existed.
  EXPECT_TRUE(mClient->CreateVRFromCommandLine());
  EXPECT_TRUE(mClient->HasVRDevice());
  mShell->options = std::make_unique<CommandLine>("-vr OpenVR", "kelvane");
  ke::test::LogCapture log;
  // The old device goes first; the runtime is missing here, so no device is left.
  EXPECT_FALSE(mClient->CreateVRFromCommandLine());
  EXPECT_EQ(log.Texts().back(), "creating VR failed, class name OpenVR");
}

TEST_F(ClientServicesTest, BubbleShapesGoInVoxelUnitsAndDegenerateOnesAreRefused)
{
  auto& bubble = kmstreaming::KmGetStreaming().mPlayerBubble;
  bubble.Clear();
  // Lengths are scaled by 8192: the start x of 1 becomes 8192, the distance of 2 becomes 16384 and
  // the radius 0.5 becomes 4096. The direction is normalised and not scaled, so its z is 1.
  EXPECT_EQ(RunLua(L, "return Client:AddPlayerLODPriorityBubbleShape(Vec3(1, 0, 0), Vec3(1, 0, 2), 0.5, Vec3(0, 1, 0), 2)"),
            "nil");
  ASSERT_EQ(bubble.bubble.count, 1);
  const KERendVolume::PlayerBubbleShape& shape = bubble.bubble.shapes[0];
  EXPECT_FLOAT_EQ(shape.start[0], 8192.0f);
  EXPECT_FLOAT_EQ(shape.dir[2], 1.0f); // unit direction A to B
  EXPECT_FLOAT_EQ(shape.length, 16384.0f);
  EXPECT_FLOAT_EQ(shape.radius, 4096.0f);
  // In turn: equal end points, which give no direction; a radius of 0/0, which is NaN in Lua; an
  // infinite vector; and an end point of 1e38, which is finite but overflows a float once
  // multiplied by 8192.
  for (const char* bad : {"Vec3(1, 2, 3), Vec3(1, 2, 3), 1, Vec3(0, 0, 0), 1",
                          "Vec3(0, 0, 0), Vec3(0, 0, 1), 0/0, Vec3(0, 0, 0), 1",
                          "Vec3(0, 0, 0), Vec3(0, 0, 1), 1, Vec3(math.huge, 0, 0), 1",
                          "Vec3(0, 0, 0), Vec3(0, 0, 1e38), 1, Vec3(0, 0, 0), 1"}) {
    EXPECT_EQ(RunLua(L, std::string("return Client:AddPlayerLODPriorityBubbleShape(") + bad + ")")
                .rfind("error: Client:AddPlayerLODPriorityBubbleShape: ", 0),
              0u)
      << bad;
  }
  // The refused shapes left the list as it was, with just the valid one in it. The list is
  // process-wide, hence the clearing at both ends of the test.
  EXPECT_EQ(bubble.bubble.count, 1);
  bubble.Clear();
}

// --- HTTP

TEST_F(ClientServicesTest, HttpFamilyRefusesBadUrlsAndFileNamesWithItsTexts)
{
  struct Case {
    std::string call;
    const char* error;
  };
  const std::string name128 = std::string(124, 'a') + ".png";
  const std::string name129 = std::string(125, 'a') + ".png";
  const std::vector<Case> cases = {
    {"HttpGet('http://nimbic.com/x', f)", "Client:HttpGet refused 'http://nimbic.com/x': only https:// URLs are allowed"},
    {"HttpGet('HTTPS://nimbic.com/x', f)", "Client:HttpGet refused 'HTTPS://nimbic.com/x': only https:// URLs are allowed"},
    {"HttpGet(' https://nimbic.com/', f)", "Client:HttpGet refused ' https://nimbic.com/': only https:// URLs are allowed"},
    {"HttpGet('https://me@nimbic.com/', f)",
     "Client:HttpGet refused 'https://me@nimbic.com/': user info or a port in the host is not allowed"},
    {"HttpGet('https://nimbic.com:443/', f)",
     "Client:HttpGet refused 'https://nimbic.com:443/': user info or a port in the host is not allowed"},
    {"HttpGet('https:///x', f)", "Client:HttpGet refused 'https:///x': user info or a port in the host is not allowed"},
    {"HttpGetAuthed('https://Evil.Example/x', f)",
     "Client:HttpGetAuthed refused 'https://Evil.Example/x': host 'evil.example' is not allowed"},
    {"HttpGet('https://www.nimbic.com/', f)", "Client:HttpGet refused 'https://www.nimbic.com/': host 'www.nimbic.com' is not allowed"},
    {"HttpGet('https://nimbic.com./', f)", "Client:HttpGet refused 'https://nimbic.com./': host 'nimbic.com.' is not allowed"},
    {"HttpDownload('ftp://x', '.bad', f)", "Client:HttpDownload refused 'ftp://x': only https:// URLs are allowed"},
    {"HttpDownload('https://nimbic.com/i', 'a.gif', f)",
     "Client:HttpDownload: 'a.gif' must be a plain file name ending in .png, .jpg, .jpeg or .webp"},
    {"HttpDownload('https://nimbic.com/i', '.a.png', f)", "Client:HttpDownload: '.a.png' must be a plain"},
    {"HttpDownload('https://nimbic.com/i', 'a/b.png', f)", "Client:HttpDownload: 'a/b.png' must be a plain"},
    {"HttpDownload('https://nimbic.com/i', 'a b.png', f)", "Client:HttpDownload: 'a b.png' must be a plain"},
    {"HttpDownload('https://nimbic.com/i', 'png', f)", "Client:HttpDownload: 'png' must be a plain"},
    {"HttpDownloadToClientCache('https://nimbic.com/i', '" + name129 + "', f)",
     "Client:HttpDownloadToClientCache: 'aaa"},
  };
  // The callback must exist as a function, since the calls name it; its body is empty because a
  // refusal comes back as an error of the call itself.
  RunLua(L, "f = function() end");
  for (const Case& c : cases) {
    const std::string got = RunLua(L, "Client:" + c.call);
    EXPECT_EQ(got.rfind(std::string("error: ") + c.error, 0), 0u) << c.call << " -> " << got;
  }
  EXPECT_EQ(mClient->GetHttp().GetRequests().GetPendingCount(), 0u); // nothing queued by a refusal

  struct NameCase {
    std::string name;
    bool ok;
  };
  // The limit is 128 bytes with the extension: 124 + 4 passes and 125 + 4 does not. The extension
  // may be in either case and further dots are allowed, but spaces, a backslash and bytes outside
  // ASCII are refused.
  for (const NameCase& n : {NameCase{"a.png", true}, NameCase{"My-Cover_2.JPEG", true}, NameCase{"x.y.z.webp", true},
                            NameCase{"A.Jpg", true}, NameCase{name128, true}, NameCase{name129, false},
                            NameCase{"a.png ", false}, NameCase{"a\\b.png", false}, NameCase{"\xc3\xa9.png", false},
                            NameCase{"", false}})
    EXPECT_EQ(IsPlainImageFileName(n.name), n.ok) << n.name;
  size_t count = 0;
  const std::string_view* hosts = GetHttpHosts(count);
  std::string reason;
  // The host ends at '?' as well as at '/', and its case does not matter.
  EXPECT_TRUE(IsAllowedHttpsUrl("https://NIMBIC.com?q#f", hosts, count, reason)) << reason;
  EXPECT_TRUE(IsAllowedHttpsUrl("https://dev.nimbic.com", hosts, count, reason)) << reason;
}

TEST_F(ClientServicesTest, CachedDownloadsAndSignedOutRequestsAnswerOnALaterFrameWithoutARequest)
{
  // keep stores what a callback got as one line: success, message, status, whether an asset came,
  // and the argument count. select('#', ...) counts trailing nils too, which is how a missing
  // asset can still show as the fourth argument.
  RunLua(L, "answers = {} function keep(...) local ok, msg, status, asset = ... "
            "answers[#answers + 1] = tostring(ok) .. ' ' .. msg .. ' ' .. status .. ' ' .. tostring(asset ~= nil) .. "
            "' ' .. select('#', ...) end");
  const fs::path cache = fs::path(mClient->GetPlexaFolder().ToString()) / "Cache/Http";
  fs::create_directories(cache);
  // The content is no image on purpose. The answer below still succeeds with an asset, so a cache
  // hit rests on the file being there and not on decoding it.
  std::ofstream(cache / "cover.png", std::ios::binary) << "not really a png";

  AssetSource* clientCache = Assets::Get().FindSourceByName("Client Cache");
  ASSERT_NE(clientCache, nullptr);
  const fs::path covers = fs::path(clientCache->mRootFolder) / "Http/WorldCovers";
  fs::create_directories(covers);
  std::ofstream(covers / "world.webp", std::ios::binary) << "not really a webp";

  // The second download has a different address but the same file name and is answered from the
  // cache too: the name is the key, not the URL. The fourth call needs a signed-in user and there
  // is none.
  EXPECT_EQ(RunLua(L, "Client:HttpDownload('https://nimbic.com/a/cover.png', 'cover.png', keep) "
                      "Client:HttpDownload('https://dev.nimbic.com/other', 'cover.png', keep) "
                      "Client:HttpDownloadToClientCache('https://nimbic.com/w', 'world.webp', keep) "
                      "Client:HttpGetAuthed('https://nimbic.com/me', keep) return #answers"),
            "0"); // never within the call
  // Answered in the late update, after the frame's scripts ran; an answer without an
  // asset still passes four values.
  mClient->PreUpdate();
  // PreUpdate alone must not deliver the answers. LateUpdate then runs the callbacks in the order
  // in which the calls were made.
  EXPECT_EQ(RunLua(L, "return #answers"), "0");
  mClient->LateUpdate();
  EXPECT_EQ(RunLua(L, "return table.concat(answers, ';')"),
            "true cached 200 true 4;true cached 200 true 4;true cached 200 true 4;false signed out 401 false 4");
}

// --- Sign-in

TEST_F(ClientServicesTest, AuthStatusReadsTheStoredUserUntilItExpires)
{
  // The wall clock is used and not mNow, because the stored expiry is an absolute time in seconds.
  // One second in the past is enough to be expired, and an hour ahead leaves room for a slow run.
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string file; // empty: no file
    const char* user;
  };
  // An expiry of 0 and a missing one both mean that the user stays valid. A file without a user,
  // one that is no JSON and one whose top level is an array give an empty name, not an error.
  const Case cases[] = {
    {"", ""},
    {R"({"user":"ana","refresh_expires_at":0})", "ana"},
    {R"({"user":"ana"})", "ana"},
    {R"({"user":"ana","refresh_expires_at":)" + std::to_string(now - 1) + "}", ""},
    {R"({"user":"ana","refresh_expires_at":)" + std::to_string(now + 3600) + "}", "ana"},
    {R"({"refresh_expires_at":0})", ""},
    {"not json", ""},
    {"[1,2]", ""},
  };
  fs::create_directories(User());
  for (const Case& c : cases) {
    // Removed in every round so that the case without a file does not read the one written before
    // it; removing a file that is not there is no error.
    fs::remove(User() / "nb_auth.json");
    if (!c.file.empty()) std::ofstream(User() / "nb_auth.json") << c.file;
    EXPECT_EQ(RunLua(L, "return Client:GetAuthStatus()"), c.user) << c.file;
  }
  EXPECT_EQ(RunLua(L, "return Client:GetAuthPrompt() .. '|' .. Client:GetAuthError()"), "|");

  // Signing out revokes the stored refresh token and removes the file, damaged or not.
  std::vector<std::string> revoked;
  // The replacement records tokens instead of contacting a service. A damaged file yields no
  // token, so after two sign-outs the list holds just "r1", though both files are gone.
  mClient->GetSignIn().SetRevokeFlow([&revoked](const deviceauth::AuthConfig&, const std::string& token) { revoked.push_back(token); });
  for (const char* file : {R"({"user":"ana","refresh_token":"r1"})", "not json"}) {
    std::ofstream(User() / "nb_auth.json") << file;
    RunLua(L, "Client:SignOut()");
    EXPECT_FALSE(fs::exists(User() / "nb_auth.json")) << file;
    EXPECT_EQ(RunLua(L, "return Client:GetAuthStatus()"), "");
  }
  EXPECT_EQ(revoked, std::vector<std::string>{"r1"});
}

TEST_F(ClientServicesTest, ShutDownStopsARunningSignInBeforeItStoresTheSession)
{
  std::atomic<bool> stopped{false};
  // The replacement flow holds back until it sees cancelled, which is read under the state's mutex
  // because the flow runs beside the test's thread. The wait is limited to 10 seconds so that a
  // shutdown that never cancels fails the test instead of hanging it.
  mClient->GetSignIn().SetFlow([&](SignInSession::State& state, const deviceauth::AuthConfig&, deviceauth::TokenRecord& record,
                             std::string&) {
    // The service answers only once the client has begun to shut down.
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(state.mutex);
      return state.cancelled;
    }, 10.0);
    stopped = true;
    // The flow reports success with tokens although it was cancelled. That is the race under test:
    // a late result has to be dropped, not written to the file.
    record.accessToken = "late-token";
    record.refreshToken = "late-refresh";
    return true;
  });
  fs::create_directories(User());
  mClient->GetSignIn().SignIn(mClient->GetAuthFile());
  // Taken before Shutdown so that the outcome can be examined after it.
  const auto state = mClient->GetSignIn().GetState();
  mClient->Shutdown();
  // stopped is set near the end of the flow, so finding it true right after Shutdown shows that
  // Shutdown waited for the running sign-in. The empty error shows that a cancellation is not
  // reported as a failure.
  EXPECT_TRUE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_FALSE(state->running);
    EXPECT_EQ(state->error, "");
  }
  EXPECT_FALSE(fs::exists(User() / "nb_auth.json"));
}

// The device-code stand-in of the sign-in service for the realm the client uses.
std::unique_ptr<TestHttpServer> MakeSignInService(int expiresIn, std::vector<TestHttpServer::Reply> tokens)
{
  auto service = std::make_unique<TestHttpServer>();
  const std::string base = "/realms/Kelvane/protocol/openid-connect";
  // The interval of 1 keeps the polls about a second apart, and expiresIn sets how long the client
  // may go on polling. Together they determine how long a test takes.
  service->Route(base + "/auth/device",
                 TestHttpServer::Reply{200, {}, R"({"device_code":"DEVICE","user_code":"WXYZ-1234",)"
                                                R"("verification_uri":"http://verify.example","interval":1,"expires_in":)" +
                                                  std::to_string(expiresIn) + "}"});
  service->Route(base + "/token", std::move(tokens));
  return service;
}

std::string WaitForSignInEnd(Client& client, lua_State* S, std::string& prompt)
{
  const auto state = client.GetSignIn().GetState();
  WaitFor([&] {
    // The prompt is cleared when the sign-in ends, so the last non-empty one seen is kept for the
    // caller. It is read before the lock is taken, and the lock covers just the flag. If no prompt
    // was seen, the caller's string stays as it was.
    const std::string p = RunLua(S, "return Client:GetAuthPrompt()");
    if (!p.empty()) prompt = p;
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->running;
  }, 30.0);
  return RunLua(S, "return Client:GetAuthError()");
}

TEST_F(ClientServicesTest, SignInShowsThePromptStoresTheSessionPrivatelyAndASecondStudioSeesTheUser)
{
  // In the device-code flow this error means that the user has not confirmed yet and that polling
  // goes on, unlike other errors. The first poll gets it, and the second gets the tokens.
  const auto pending = TestHttpServer::Reply{400, {}, R"({"error":"authorization_pending"})"};
  // Base64url of {"preferred_username":"ana","sub":"user-1"}.
  const std::string access = "eyJhbGciOiJub25lIn0.eyJwcmVmZXJyZWRfdXNlcm5hbWUiOiJhbmEiLCJzdWIiOiJ1c2VyLTEifQ.SECRET";
  auto service = MakeSignInService(60, {pending, TestHttpServer::Reply{200, {}, R"({"access_token":")" + access +
                                                                          R"(","refresh_token":"R","expires_in":300,"refresh_expires_in":3600})"}});
  GlobalConfig::Get().Set("Platform/SignInUrl", service->Url(""), KETYPE_string);
  fs::create_directories(User());

  ke::test::LogCapture log;
  // That the second call is ignored shows in the request count below: a second sign-in would have
  // asked for another device code.
  RunLua(L, "Client:SignIn() Client:SignIn()"); // the second does nothing while the first runs
  std::string prompt;
  EXPECT_EQ(WaitForSignInEnd(*mClient, L, prompt), "");
  // The prompt is one string, the user code and the address separated by a tab, for a script to
  // split.
  EXPECT_EQ(prompt, "WXYZ-1234\thttp://verify.example");
  EXPECT_EQ(RunLua(L, "return Client:GetAuthPrompt()"), "");
  struct stat st {};
  ASSERT_EQ(::stat((User() / "nb_auth.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that just the owner can
  // read or write the stored tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& line : log.Texts()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  size_t deviceRequests = 0;
  for (const std::string& r : service->Requests()) deviceRequests += r.find("/auth/device") != std::string::npos;
  EXPECT_EQ(deviceRequests, 1u);

  // A studio started afterwards on the same user data.
  StartClient();
  // The new client has done no sign-in of its own. The name comes from the stored session, where
  // it was taken from the access token's claims.
  EXPECT_EQ(RunLua(L, "return Client:GetAuthStatus()"), "ana");
}

TEST_F(ClientServicesTest, ASignInThatIsNeverConfirmedTimesOut)
{
  const auto pending = TestHttpServer::Reply{400, {}, R"({"error":"authorization_pending"})"};
  // The code runs out after 2 seconds with polls a second apart, so four pending replies are more
  // than the client can use up before the time-out.
  auto service = MakeSignInService(2, {pending, pending, pending, pending});
  GlobalConfig::Get().Set("Platform/SignInUrl", service->Url(""), KETYPE_string);
  RunLua(L, "Client:SignIn()");
  std::string prompt;
  EXPECT_EQ(WaitForSignInEnd(*mClient, L, prompt), "the sign-in request timed out");
  EXPECT_EQ(RunLua(L, "return Client:GetAuthPrompt()"), "");
  EXPECT_FALSE(fs::exists(User() / "nb_auth.json"));

  // A service that cannot be reached ends at once with its reason.
  service.reset();
  // The address still points at the port of the destroyed server, so the connection fails. Signing
  // in again is possible because the earlier attempt has ended.
  RunLua(L, "Client:SignIn()");
  // Any text will do, since the reason for a failed connection depends on the system.
  EXPECT_NE(WaitForSignInEnd(*mClient, L, prompt), "");
}

} // namespace
} // namespace ke::studio
