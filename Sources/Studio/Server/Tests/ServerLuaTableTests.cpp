// The "Server" script table on a server over a temporary copy of the sample plexa: its
// documentation on both kinds of state, script calls with their results and error texts,
// the asset sync priority marks, the upload copy of MakeUrlForAsset, the hierarchy tests
// against the scene's saved state and the kept error list.
#include "Studio/Server/Server.h"
#include "LoopbackClient.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/AssetSync.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/MemoryStats.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/Tests/TestHttpServer.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaSandbox.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/ServerScene.h"
#include "Scene/VoxelData.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"
#include "game_core/KmProjCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <array>
#include <map>
#include <thread>
#include <filesystem>
#include <functional>
#include <list>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;
// The checked-in sample data. SetUp copies parts of it into a temporary folder and the tests
// change only that copy, so one run leaves nothing behind for the next.
const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";

// The shell the server under test sees, installed by SetUp through SetShellServices. Its answers
// come from plain fields, so a test changes them in place before the call that reads them.
class TableShell final : public ShellServices {
public:
  FilePath appData;
  FilePath userData;
  // GetCommandLine hands out the address of this member, so assigning a new CommandLine here
  // reaches later readers without installing the shell again. The garbage collection test switches
  // modes this way.
  CommandLine commandLine{"", "KelvaneStudio"};
  FilePath GetAppDataFolder() const override { return appData; }
  FilePath GetUserDataFolder() const override { return userData; }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  std::unordered_map<std::string, double> GetMainDispatcherStats() const override { return dispatcherStats; }
  std::unordered_map<std::string, double> dispatcherStats;
  // The capture's answer: "" without a target, else the file it would write.
  std::string RequestObjectThumbnail(scene::Scene*, const lb::Object& target, const lb::Object&) override
  {
    // The two outcomes let a script test tell them apart: a nil target gives the empty text, and a
    // target gives a fixed path without a picture being written.
    return target.IsNil() ? std::string() : "Screenshots/thumb.png";
  }
  // Loopback ends on free ports that skip the ticket check.
  StreamSettings GetUIStreamSettings() const override
  {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; a test that
    // connects asks the server for the real one with GetUIStreamPort. With the ticket check off, a
    // LoopbackClient can join with its default empty ticket.
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0;
    s.noConnectionTicket = true;
    return s;
  }
  StreamSettings GetVoxelStreamSettings() const override
  {
    // The voxel stream takes over the ticket setting from the UI settings. Its port is set to 0
    // once more after the call, so it gets a free port of its own whatever the derived settings
    // hold.
    StreamSettings s = MakeVoxelStreamSettings(GetUIStreamSettings(), nullptr);
    s.port = 0;
    return s;
  }
};

// The type registry is filled once for the binary by ServerLuaTests.cpp's environment.

// The part of the shell's registration these tests need: assets and the Server table.
void RegisterForTests(lua_State* L, bool /*clientSide*/, bool serverSide)
{
  // The documentation pass is opened before the classes register, since each LuaReg call adds its
  // entries to it. The documentation test follows the same order on states of its own.
  LuaDocClass::LuaDocBegin();
  Asset::LuaReg(L);
  LuaReg_Vec3(L);
  scene::ServerSceneSettings::LuaReg(L, true);
  Server::LuaReg(L, serverSide);
}

// Gives each test a private copy of the sample plexa and a new server over it. The asset list, the
// frame clock, the shell pointer and the Lua hook are process-wide, so SetUp puts them into a
// known state and TearDown takes back the sources, the hook and the shell.
class ServerLuaTableTest : public ::testing::Test {
protected:
  // The order matters: the folders exist before the sources are added, and the shell and the Lua
  // hook are in place before RegisterLua opens the state. Without the hook, that state would lack
  // the classes RegisterForTests adds, the Server table among them.
  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
    // writable buffer; afterwards the string holds the name of the created folder.
    std::string tmpl = (fs::temp_directory_path() / "ke-servertable-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root = tmpl;
    fs::copy(kDataFolder + "/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(root + "/Sdk");
    fs::copy(kDataFolder + "/Sdk/Plexa", root + "/Sdk/Plexa", fs::copy_options::recursive);
    // The sample's scenes are left out, so a scene file found in the copy later is one that a test
    // saved, such as Level in the hierarchy test.
    fs::remove_all(root + "/Sdk/Plexa/Scenes");
    fs::create_directories(root + "/User");
    shell.appData = FilePath(root);
    shell.userData = FilePath(root + "/User");
    SetShellServices(&shell);
    SetLuaStudioHook({&RegisterForTests, nullptr});
    // The frame clock outlives a test, and one of the tests sets its time scale to 0.25; without
    // the reset that value would carry over.
    Time::Get().Reset();
    ASSERT_TRUE(Assets::Get().AddSource(Plexa(), "Plexa-Server", false, true, true, false));
    ASSERT_TRUE(Assets::Get().AddSource(root + "/ScriptSys", "App Data", false, false, true, false));
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(Plexa()), FilePath(root + "/ScriptSys"));
    server->RegisterLua();
    // Run and SetGlobalAsset use the Lua state without a check. A fatal failure here keeps the
    // test body from running, while TearDown still cleans up.
    ASSERT_NE(server->GetLuaState(), nullptr);
  }
  // The server goes first, while the shell and the asset sources it works with are still there.
  // The shell pointer is cleared because it points at a member of this fixture, which is destroyed
  // right after.
  void TearDown() override
  {
    server.reset();
    SetLuaStudioHook({});
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    // With an error code, remove_all reports a failure instead of throwing, so a folder that can't
    // be deleted does not fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Plexa() const { return root + "/Sdk/Plexa"; }
  // Takes a path relative to the plexa copy. Tests that write files after SetUp enter them with
  // UpdateAssetAtPath, or add the source again, before they look them up here.
  AssetPtr AssetAt(const std::string& relative) { return Assets::Get().GetAssetByPath(Plexa() + "/" + relative); }
  // Runs `code` as a chunk; the first result as text, or "<error> " and the message.
  std::string Run(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = server->GetLuaState()->DoScript(code, err);
    if (!err.empty()) return "<error> " + err;
    if (r.Count() == 0) return "<none>";
    size_t n = 0;
    // Converts like Lua's tostring, so the text shows the type as well: an integer zero reads "0"
    // and a float zero "0.0", nil reads "nil". The length is taken along because a Lua string may
    // hold zero bytes.
    const char* s = luaL_tolstring(server->GetLuaState()->GetL(), r.Index(), &n);
    std::string out(s, n);
    // The converted string sits on top of the stack and its characters belong to Lua, so it is
    // popped only after they have been copied into out.
    lua_pop(server->GetLuaState()->GetL(), 1);
    return out;
  }
  // Makes an asset reachable from the scripts of the current Lua state. The global goes with that
  // state, so after a ReloadLua it has to be set again. lua_setglobal pops the pushed value, which
  // leaves the stack as it was.
  void SetGlobalAsset(const char* name, const AssetPtr& asset)
  {
    lua_State* L = server->GetLuaState()->GetL();
    lb::Push(L, asset);
    lua_setglobal(L, name);
  }
  // Builds a client's answer to the server's asset offer: the chunk id, the number of wanted
  // assets, then their ids. An empty list is a valid answer from a client that needs nothing.
  // ReceiveMessage takes this body as it is; over a real stream it follows the UI message header
  // and its index.
  static XFile HelloAnswer(const std::vector<Guid>& wanted)
  {
    XFile in;
    in.WriteU16(UIBufferChunk::Hello);
    in.WriteU32(static_cast<uint32_t>(wanted.size()));
    for (const Guid& id : wanted) id.Save(in);
    return in;
  }

  std::string root;
  // Declared before the server, so it is also destroyed after it, even when the server is not
  // reset by hand.
  TableShell shell;
  // Captures from the start of the fixture, SetUp included. A test that wants only later lines
  // calls Reset or declares a capture of its own under the same name.
  test::LogCapture log;
  std::unique_ptr<Server> server;
};

// Registers the table twice, once per kind of state, and compares the documentation with what is
// really bound. The documentation has to be the same on both sides, while the global table may
// exist only on the server.
TEST_F(ServerLuaTableTest, DocumentationIsOnBothSidesWhileMembersAreOnlyOnTheServer)
{
  for (bool serverSide : {false, true}) {
    SCOPED_TRACE(serverSide ? "server state" : "client state");
    // A bare state is used rather than the server's, so the test decides which side it registers
    // for and can close the documentation pass itself.
    LuaState state(false, nullptr);
    ASSERT_TRUE(state.OpenLua(FilePath(Plexa()), FilePath(root + "/ScriptSys")));
    lua_State* L = state.GetL();
    LuaDocClass::LuaDocBegin();
    Asset::LuaReg(L);
    // The scene's and the math library's classes the record names, registered elsewhere.
    for (const char* name : {"Object", "Vec3i"}) LuaDocClass(name, true, true, false).Register(L);
    scene::ServerSceneSettings::LuaReg(L, false);
    Server::LuaReg(L, serverSide);
    ASSERT_NO_THROW(LuaDocClass::LuaDocEnd()); // every type the record names is known
    const auto& classes = LuaDocClass::ClassList();
    auto doc = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Server"; });
    ASSERT_NE(doc, classes.end());
    EXPECT_TRUE(doc->onServer);
    EXPECT_FALSE(doc->onClient);
    EXPECT_FALSE(doc->isDeprecated);
    // The counts and the first and last names pin the whole list and its order. Whoever adds or
    // removes a documented member has to change these numbers too.
    ASSERT_EQ(doc->properties.size(), 2u);
    EXPECT_EQ(doc->properties[0].definition, "clientID : int : readonly");
    ASSERT_EQ(doc->functions.size(), 59u);
    EXPECT_EQ(doc->functions.front().name, "GetClients");
    EXPECT_EQ(doc->functions.back().name, "PBRTranscodeToPBR0Ver1");
    EXPECT_TRUE(std::none_of(doc->functions.begin(), doc->functions.end(),
                             [](const LuaDocFunction& f) { return f.name == "SyncBrushAssetsToClient"; }));
    // The table's entries as registered, spot-checked where the layer splits lists.
    auto fn = [&](const char* name) {
      return *std::find_if(doc->functions.begin(), doc->functions.end(),
                           [&](const LuaDocFunction& f) { return f.name == name; });
    };
    // A parameter with alternatives stays one entry: the bar in "Asset|Asset[]" does not split the
    // list, and the question mark marks an argument that may be left out.
    EXPECT_EQ(fn("SetAssetSyncPriority").params,
              (std::vector<std::string>{"assets : Asset|Asset[]", "priority : int?"}));
    EXPECT_EQ(fn("HttpDownload").params.size(), 4u);
    EXPECT_EQ(fn("GetMemoryLimit").returns, (std::vector<std::string>{"int?"}));
    lua_getglobal(L, "Server");
    // lua_isnil gives an int, so it is turned into a bool before the comparison with the side.
    EXPECT_EQ(lua_isnil(L, -1) != 0, !serverSide);
    lua_pop(L, 1);
    // Bound and documented members agree, but for the one member bound without an entry.
    std::vector<std::string> mismatches;
    // The check covers all the classes of this state, of which the test registers just a part.
    // Lines about other classes are therefore filtered out by their prefix.
    for (const std::string& line : CheckBindingDocs(L))
      if (line.rfind("Server:", 0) == 0) mismatches.push_back(line);
    EXPECT_EQ(mismatches, serverSide ? std::vector<std::string>{"Server: function 'SyncBrushAssetsToClient' is bound "
                                                                "but not documented"}
                                     : std::vector<std::string>{});
    state.CloseLua();
  }
}

// Runs one-line scripts against a server without scene or clients, so most of the answers are the
// members' resting values: zero, false or an empty text.
TEST_F(ServerLuaTableTest, ScriptCallsGiveTheirResultsAndErrors)
{
  SetGlobalAsset("image", AssetAt("Assets/Images/Sky.png"));
  SetGlobalAsset("voxels", AssetAt("Voxels/Terrain.km"));
  ASSERT_TRUE(AssetAt("Assets/Images/Sky.png"));
  // Two figures that binary floats hold exactly, so the script's sum can be compared as text: 0.25
  // + 1.5 gives "1.75".
  shell.dispatcherStats = {{"Load Mesh", 0.25}, {"Decode", 1.5}};
  struct Case {
    const char* code;
    const char* expected; // a prefix for errors
  };
  // The expected texts also pin the number type: the ping of an unknown client is the float
  // "-1.0", while a count is the integer "0". The entries that are just "<error> " ask only that
  // the call fails, not how.
  const std::vector<Case> cases = {
    {"return #Server:GetClients()", "0"},
    {"return Server:GetPing(99)", "-1.0"},
    {"return Server:IsVRClient(99)", "false"},
    {"return Server:GetSceneLoadCount()", "0"},
    {"return Server:GetLuaResetsSkipped()", "0"},
    {"return Server:GetLuaResetSkippedAt()", "0.0"},
    {"return Server.clientID", "0"},
    {"return Server:GetSceneSendQueueMax()", "0"},
    {"return Server:GetAssetSyncPriority(image)", "0"},
    {"return select('#', Server:PBRTranscodeToPBR0Ver1())", "0"},
    {"return Server:CaptureObjectThumbnail(nil)", ""},
    {"return Server:CaptureObjectThumbnail(image, {})", "Screenshots/thumb.png"},
    {"return Server:MakeThumbnailForAsset(voxels, {})", ""},
    {"return Server:GetMaxConnections()", "32"},
    {"local t = Server:GetMainDispatcherStats() return t['Load Mesh'] + t.Decode", "1.75"},
    {"return Server:GetMemoryUsage() > 0", "true"},
    {"local l = Server:GetMemoryLimit() return l == nil or l > 0", "true"},
    {"Server:SetAssetSyncPriority(voxels)", "<error> SetAssetSyncPriority: '"},
    {"Server:SetAssetSyncPriority(42)", "<error> "},
    {"Server:GetAssetSyncPriority('x')", "<error> "},
    {"Server:OpenScene(image)", "<error> "},
    {"return Server:NewScene('X', image)", "<error> "},
    {"Server:PreloadVDRsForPrefab(image, 1)", "<error> "},
  };
  for (const Case& c : cases) {
    const std::string got = Run(c.code);
    // rfind with position 0 can match only at the start, so it is a starts-with test that does not
    // search the rest of the text.
    if (std::string(c.expected).rfind("<error>", 0) == 0)
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.code << " gave " << got;
    else
      EXPECT_EQ(got, c.expected) << c.code;
  }
  // The message quotes the asset's full path, which lies in a temporary folder and differs from
  // run to run. The table above checks the part before the path, this line the part after it.
  EXPECT_NE(Run("Server:SetAssetSyncPriority(voxels)").find("Terrain.km' is not a plexa asset clients get"),
            std::string::npos);
}

// A client's uploaded script writes no picture, no backup and no upload copy outside the
// plexa; a plexa asset's thumbnail it may still ask for.
TEST_F(ServerLuaTableTest, AClientsUploadedScriptWritesNothingOutsideThePlexa)
{
  SetGlobalAsset("image", AssetAt("Assets/Images/Sky.png"));
  SetGlobalAsset("voxels", AssetAt("Voxels/Terrain.km"));
  // The state's list of chunks that count as uploaded by a client. A chunk is recognised by its
  // name, and for DoScript that is its own text, so the string added has to equal the string run.
  lb::SourceLimits* limits = server->GetLuaState()->OutsideLimits();
  ASSERT_NE(limits, nullptr);
  const struct
  {
    // The expected messages stop at the opening quote; what is quoted after it is not pinned.
    const char* code;
    const char* text;
  } refusals[] = {
    {"Server:CaptureObjectThumbnail(image, {})",
     "Server:CaptureObjectThumbnail: a world's uploaded scripts may not write pictures outside the plexa, in '"},
    {"Server:BackupPlexa()", "Server:BackupPlexa: a world's uploaded scripts may not write outside the plexa, in '"},
    {"Server:MakeUrlForAsset(image, function() end, function() end)",
     "Server:MakeUrlForAsset: a world's uploaded scripts may not copy assets into the user's data folder, in '"},
  };
  // Each chunk run here is an upload's: listed by the name DoScript gives it (its text).
  const char* const thumbnail = "return Server:MakeThumbnailForAsset(voxels, {})";
  for (const auto& r : refusals) limits->AddChunk(r.code);
  limits->AddChunk(thumbnail);
  // Removed beforehand, so that its absence after the refused calls proves that no copy was begun.
  fs::remove_all(root + "/User/!UrlUpload");
  for (const auto& r : refusals) EXPECT_NE(Run(r.code).find(r.text), std::string::npos) << r.code;
  EXPECT_FALSE(fs::exists(root + "/User/!UrlUpload"));
  EXPECT_EQ(Run(thumbnail), "");
  // The same call as the first refusal, but with "return" in front. That makes it a different
  // text, which was not added to the limits, so it runs as the plexa's own script and gets its
  // picture.
  EXPECT_EQ(Run("return Server:CaptureObjectThumbnail(image, {})"), "Screenshots/thumb.png");
}

// Lets an uploaded script ask for more than its share, then checks that the limit holds across the
// three HTTP members and does not touch other scripts.
TEST_F(ServerLuaTableTest, AClientsUploadedScriptsWaitingRequestsAreBoundedAndThePlexasAreNot)
{
  lb::SourceLimits* limits = server->GetLuaState()->OutsideLimits();
  ASSERT_NE(limits, nullptr);
  // Answers are taken only by the frame's RunHttpCallbacks, which the test does not call: every
  // request stays waiting. Port 1 refuses at once, so no request reaches anything.
  const std::string upload = "for i = 1, 300 do Server:HttpGet('http://127.0.0.1:1/' .. i, {}, function() end) end";
  // Has to come before the run: the chunk is matched by its text when it makes its requests.
  limits->AddChunk(upload);
  const std::string refused = Run(upload);
  EXPECT_EQ(refused.rfind("<error> ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Server:HttpGet refused 'http://127.0.0.1:1/257': 256 requests of the world's scripts are "
                         "waiting for their answers already"),
            std::string::npos)
    << refused;
  // Requests 1 to 256 were accepted. The error at 257 ended the loop, so 258 to 300 were never
  // tried.
  EXPECT_EQ(server->GetHttp().GetPendingCount(), 256u);
  // The waiting requests are counted together, whichever member made them: with 256 gets still
  // open, a single post or download is refused too.
  for (const char* member : {"Server:HttpPost('http://127.0.0.1:1/p', {}, '', function() end)",
                             "Server:HttpDownload('http://127.0.0.1:1/d', {}, 'Downloads/d.png', function() end)"}) {
    limits->AddChunk(member);
    EXPECT_NE(Run(member).find("refused 'http://127.0.0.1:1/"), std::string::npos) << member;
  }
  // The plexa's own scripts are the user's: no cap.
  EXPECT_EQ(Run("for i = 1, 10 do Server:HttpGet('http://127.0.0.1:1/own' .. i, {}, function() end) end"), "<none>");
  // 256 from the upload plus 10 from the plexa's own script. The full share of the uploaded
  // scripts did not hold these ten back.
  EXPECT_EQ(server->GetHttp().GetPendingCount(), 266u);
}

// Follows the marks through setting, changing, removing and a reload, reading them both from
// scripts and from the server's ordered list.
TEST_F(ServerLuaTableTest, MarksOrderByPriorityThenMarkingAndGoWithTheLuaState)
{
  const AssetPtr a = AssetAt("Assets/Images/Grass.png");
  const AssetPtr b = AssetAt("Assets/Images/Sky.png");
  const AssetPtr c = AssetAt("Assets/Images/Stone.png");
  ASSERT_TRUE(a && b && c);
  SetGlobalAsset("A", a);
  SetGlobalAsset("B", b);
  SetGlobalAsset("C", c);
  SetGlobalAsset("V", AssetAt("Voxels/Terrain.km"));
  // Without a priority argument, the mark gets priority 1.
  EXPECT_EQ(Run("Server:SetAssetSyncPriority(A) return Server:GetAssetSyncPriority(A)"), "1");
  EXPECT_EQ(Run("Server:SetAssetSyncPriority({B, C}, 5) Server:SetAssetSyncPriority(A, 5)"), "<none>");
  // All three now have priority 5, so the time of marking decides. A was marked first of all, but
  // with priority 1; setting it to 5 moved it behind B and C.
  EXPECT_EQ(server->GetPriorityAssets(), (std::vector<AssetPtr>{b, c, a}));
  EXPECT_EQ(Run("Server:SetAssetSyncPriority(B, 0) return Server:GetAssetSyncPriority(B)"), "0");
  // Priority 0 takes the mark away, so the asset leaves the list instead of staying at its end.
  EXPECT_EQ(server->GetPriorityAssets(), (std::vector<AssetPtr>{c, a}));
  // Unmarking checks each asset like marking; an earlier asset of the list keeps its change.
  EXPECT_EQ(Run("Server:SetAssetSyncPriority({C, V}, 0)").rfind("<error> SetAssetSyncPriority: '", 0), 0u);
  // V is the voxel file, which clients do not get, so the call stopped there. C stood before it in
  // the list and had already lost its mark.
  EXPECT_EQ(server->GetAssetSyncPriority(c->mId), 0);
  // A reset opens a new state without marks.
  server->ReloadLua();
  SetGlobalAsset("A", a);
  EXPECT_EQ(Run("return Server:GetAssetSyncPriority(A)"), "0");
  // The server's own list is empty too, so the marks are not just out of the new scripts' sight.
  EXPECT_TRUE(server->GetPriorityAssets().empty());
  // LuaReset only asks for the reset.
  EXPECT_EQ(Run("Server:LuaReset() Server:LuaReset()"), "<none>");
  // No update has run since the two calls, so the request is still open and the old state still
  // answers.
  EXPECT_TRUE(server->IsLuaReloadPending());
}

// Sets up three clients that differ in one respect each: one has answered, one has not, and one
// has answered and already holds the image. A new mark may change the send queue of the first
// only.
TEST_F(ServerLuaTableTest, MarkingRequeuesOnlyClientsThatAnsweredHello)
{
  const AssetPtr sky = AssetAt("Assets/Images/Sky.png");
  const AssetPtr grass = AssetAt("Assets/Images/Grass.png");
  ASSERT_TRUE(sky && grass);
  auto answered = server->CreateClientContext(1, "Edit");
  auto waiting = server->CreateClientContext(2, "Edit");
  auto holder = server->CreateClientContext(3, "Edit");
  XFile drain;
  // Takes the first outgoing message of each context into a scrap buffer, so that the answers
  // below come after something has been sent, as they would from a live client.
  for (auto& ctx : {answered, waiting, holder}) ctx->GetMessageToSend(drain);
  uint16_t chunk = 0;
  bool changed = false;
  XFile none = HelloAnswer({});
  ASSERT_TRUE(answered->ReceiveMessage(none, chunk, changed));
  // ReceiveMessage reads from a buffer it may change, so each client's answer is built afresh.
  XFile held = HelloAnswer({});
  ASSERT_TRUE(holder->ReceiveMessage(held, chunk, changed));
  holder->GetAssetSync().MarkUpToDate(sky); // the client already has it

  // Queued with high priority, so the check below shows that a marked asset goes ahead even of
  // that.
  answered->GetAssetSync().QueueAssetForSend(grass, true);
  SetGlobalAsset("S", sky);
  EXPECT_EQ(Run("return #Server:GetClients()"), "3");
  EXPECT_EQ(Run("Server:SetAssetSyncPriority(S, 2)"), "<none>");
  // Fatal when empty, because front on an empty queue is undefined.
  ASSERT_FALSE(answered->GetAssetSync().mPrioritySendQueue.empty());
  EXPECT_EQ(answered->GetAssetSync().mPrioritySendQueue.front(), sky) << "ahead of what was queued";
  // For a client that has not answered, the mark stays in the server's list only; what that client
  // lacks is not known yet.
  EXPECT_FALSE(waiting->GetAssetSync().IsQueuedOrSending(sky));
  EXPECT_FALSE(holder->GetAssetSync().IsQueuedOrSending(sky));
  // The waiting client gets the marked asset first when it answers.
  XFile late = HelloAnswer({});
  // This answer asks for no asset at all, so the image can have entered the queue only through the
  // mark.
  ASSERT_TRUE(waiting->ReceiveMessage(late, chunk, changed));
  EXPECT_TRUE(waiting->GetAssetSync().IsQueuedOrSending(sky));
  // DisconnectClient flags an id once.
  EXPECT_EQ(Run("Server:DisconnectClient(2) Server:DisconnectClient(2)"), "<none>");
  // A second request for the same client adds no second entry.
  EXPECT_EQ(std::count(server->GetClientsToDisconnect().begin(), server->GetClientsToDisconnect().end(), 2u), 1);
}

// The copy for the upload is made first and the missing storage is reported after it. That leaves
// the copied file behind, where its name can be checked.
TEST_F(ServerLuaTableTest, MakeUrlForAssetCopiesUnderTheUploadNameThenReportsNoCloudStorage)
{
  struct Case {
    const char* file;
    const char* pattern;
  };
  // The name keeps its letters, so "My Report (final)!" becomes "MyReportfinal". If nothing is
  // left, "file" takes its place. The extension is cleaned the same way, "d-a-t" to "dat", and a
  // missing one becomes "txt". The 32 hex digits between them differ, hence a pattern.
  const std::vector<Case> cases = {
    {"Assets/My Report (final)!.pdf", "MyReportfinal~[0-9a-f]{32}\\.pdf"},
    {"Assets/noextension", "noextension~[0-9a-f]{32}\\.txt"},
    {"Assets/().d-a-t", "file~[0-9a-f]{32}\\.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Plexa() + "/" + c.file;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the asset list reads it.
    std::ofstream(path, std::ios::binary) << "payload";
    AssetPtr asset = Assets::Get().UpdateAssetAtPath(path, 1, std::string(), Guid(), false);
    ASSERT_TRUE(asset);
    SetGlobalAsset("F", asset);
    // Emptied in each round, so that exactly one file can be expected below and it belongs to this
    // case.
    fs::remove_all(root + "/User/!UrlUpload");
    EXPECT_EQ(Run("called = false Server:MakeUrlForAsset(F, function() called = true end, function() called = true end)")
                .rfind("<error> Can't make URL for asset, S3 not enabled", 0),
              0u);
    // The failure is raised as a script error, and neither of the two callbacks runs as well.
    EXPECT_EQ(Run("return called"), "false");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root + "/User/!UrlUpload")) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(c.pattern))) << names[0];
    EXPECT_TRUE(fs::exists(path)) << "the asset's own file stays";
  }
  // F still names the asset of the last round. With its file gone the call fails earlier and with
  // a different text, before storage comes into it.
  fs::remove(Plexa() + "/Assets/().d-a-t");
  EXPECT_EQ(Run("Server:MakeUrlForAsset(F, function() end, function() end)")
              .rfind("<error> Can't make URL for asset, its file is not available", 0),
            0u);
}

TEST_F(ServerLuaTableTest, AssetSyncStatusListsTheTransferStatesOfOneClient)
{
  const AssetPtr sky = AssetAt("Assets/Images/Sky.png");
  const AssetPtr grass = AssetAt("Assets/Images/Grass.png");
  const AssetPtr stone = AssetAt("Assets/Images/Stone.png");
  ASSERT_TRUE(sky && grass && stone);
  // An unknown client gives nil, not an empty table, so a script can tell it from a client without
  // transfers.
  EXPECT_EQ(Run("return Server:GetAssetSyncStatus(7)"), "nil");
  auto context = server->CreateClientContext(7, "Edit");
  // Joins the flag and the number of rows into one text: "false" and "0" make "false0".
  EXPECT_EQ(Run("local s = Server:GetAssetSyncStatus(7) return tostring(s.helloAnswered) .. #s.assets"), "false0");

  AssetSync& sync = context->GetAssetSync();
  // Grass is queued first but at normal priority, Sky second at high priority. The expected rows
  // show Sky at position 1 and Grass at 2.
  sync.QueueAssetForSend(grass, false);
  sync.QueueAssetForSend(sky, true);
  AssetSync::AssetStatus sent;
  sent.mId = stone->mId;
  sent.mRelPath = stone->mRelPath;
  sent.mType = stone->mType;
  sent.mSize = 10;
  // Entered directly, since there is no stream here over which an asset could really be sent.
  sync.mSent[stone->mId] = sent;
  SetGlobalAsset("S", sky);
  Run("Server:SetAssetSyncPriority(S, 3)");
  // Flattens a row into comma-separated text. The id differs per asset, so only its length of 32
  // is compared. Position counts from 1 through the queued assets and is 0 for one already sent;
  // priority is 0 without a mark.
  const std::string row =
    "local function row(e) return table.concat({e.path, e.state, tostring(e.highPrio), e.position, e.priority, "
    "e.type, #e.id}, ',') end ";
  EXPECT_EQ(Run(row + "local a = Server:GetAssetSyncStatus(7).assets local out = {} "
                      "for i, e in ipairs(a) do out[i] = row(e) end return table.concat(out, ';')"),
            "Assets/Images/Sky.png,queued,true,1,3,Image,32;"
            "Assets/Images/Grass.png,queued,false,2,0,Image,32;"
            "Assets/Images/Stone.png,sent,false,0,0,Image,32");
}

TEST_F(ServerLuaTableTest, InsertPrefabStatsAreOrderedByNameWithAverages)
{
  server->AddPrefabInsertStats("Tree", 0.05, 0.05);
  server->AddPrefabInsertStats("Tree", 0.2, 0.1);
  server->AddPrefabInsertStats("Rock", 0.01, 0.0);
  EXPECT_EQ(Run("local t = Server:GetInsertPrefabStats() return #t .. t[1].name .. t[2].name"), "2RockTree");
  // Tree is second by name. The last total is 0.30 and the average (0.10 + 0.30) / 2 = 0.20. The
  // object times average (0.05 + 0.2) / 2 = 0.125 and the init times (0.05 + 0.1) / 2 = 0.075.
  EXPECT_EQ(Run("local r = Server:GetInsertPrefabStats()[2] return string.format('%d %.2f %.2f %.3f %.3f %.2f %.2f', "
                "r.cnt, r.lasttime, r.time, r.objtime, r.inittime, r.lastobjtime, r.lastinittime)"),
            "2 0.30 0.20 0.125 0.075 0.20 0.10");
  // Checked on its own because the %d above would also accept a float such as 2.0.
  EXPECT_EQ(Run("return math.type(Server:GetInsertPrefabStats()[1].cnt)"), "integer");
}

// The first half runs the three members against a local HTTP server, the second half checks inputs
// that have to be turned down before a request is made.
TEST_F(ServerLuaTableTest, HttpMembersReachTheServiceAndRefuseUnsafeInput)
{
  TestHttpServer http;
  http.Route("/get", TestHttpServer::Reply{200, {}, "got"});
  http.Route("/post", TestHttpServer::Reply{201, {}, "posted"});
  http.Route("/file", TestHttpServer::Reply{200, {}, "PNGDATA"});
  const std::string base = http.Url("");
  EXPECT_EQ(Run("log = {} base = '" + base + "' "
                "Server:HttpGet(base .. '/get', {'X-A: 1'}, function(ok, body, status) log[#log + 1] = "
                "'get ' .. tostring(ok) .. ' ' .. body .. ' ' .. status end) "
                "Server:HttpPost(base .. '/post', {}, 'data', function(ok, body, status) log[#log + 1] = "
                "'post ' .. body .. ' ' .. status end) "
                "Server:HttpDownload(base .. '/file', {}, 'Downloads/got.png', function(ok, body, status, asset) "
                "log[#log + 1] = 'download ' .. tostring(ok) .. ' ' .. tostring(asset ~= nil) end)"),
            "<none>");
  // Callbacks run only inside RunHttpCallbacks, so the test has to call it until three answers are
  // logged. It gives up after 1000 rounds of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && Run("return #log") != "3"; ++i) {
    server->RunHttpCallbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The answers may arrive in any order, so the log is sorted before it is compared.
  EXPECT_EQ(Run("table.sort(log) return table.concat(log, ';')"), "download true true;get true got 200;post posted 201");
  EXPECT_TRUE(fs::exists(Plexa() + "/Downloads/got.png"));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 3u);
  bool sawHeader = false;
  for (const std::string& r : requests)
    for (const std::string& h : TestHttpServer::HeaderLines(r)) sawHeader |= h == "X-A: 1";
  EXPECT_TRUE(sawHeader);

  struct Case {
    std::string code, error;
  };
  // The destinations fail for different reasons: empty, climbing out with "..", a drive prefix, a
  // leading slash or backslash, a script file, and a .qva file in capitals. The doubled escapes
  // reach Lua as \r and \n, so the header texts hold real line breaks, which would start a new
  // header line.
  const std::vector<Case> refused = {
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, '', function() end)", "HttpDownload: invalid destination path: "},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, '../x.png', function() end)",
     "HttpDownload: invalid destination path: ../x.png"},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, 'C:x.png', function() end)", "HttpDownload: invalid destination"},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, '/abs.png', function() end)", "HttpDownload: invalid destination"},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, '\\\\x.png', function() end)", "HttpDownload: invalid destination"},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, 'Scripts/Evil.lua', function() end)",
     "HttpDownload: invalid destination path: Scripts/Evil.lua"},
    {"Server:HttpDownload('http://127.0.0.1:1/', {}, 'a.png.QVA', function() end)", "HttpDownload: invalid destination"},
    {"Server:HttpGet('http://127.0.0.1:1/', {'X: 1\\r\\nHost: evil'}, function() end)",
     "HttpGet: header texts must not hold CR or LF"},
    {"Server:HttpPost('http://127.0.0.1:1/', {'X: 1\\n'}, '', function() end)",
     "HttpPost: header texts must not hold CR or LF"},
  };
  for (const Case& c : refused) EXPECT_EQ(Run(c.code).rfind("<error> " + c.error, 0), 0u) << c.code << " " << Run(c.code);
  // The refusals come before the queue: none of these calls left a request waiting.
  EXPECT_EQ(server->GetHttp().GetPendingCount(), 0u);
}

TEST_F(ServerLuaTableTest, TrackAnalyticsAttributesClientEventsWithinTheWindow)
{
  // Static, so that the clock function can read it without a capture; each case moves the time by
  // assigning to it.
  static double now = 1000.0;
  server->SetClock([] { return now; });
  TestHttpServer http(200);
  server->InitPlatform(PlatformConfig{http.Url("/events"), "", "key", 0.0});
  auto known = server->CreateClientContext(11, "Edit");
  // The analytics identity of client 11. The client is removed at time 1000, so the later events
  // need what the server remembers about it.
  known->mPresenceId = "presence-11";
  auto anonymous = server->CreateClientContext(12, "Edit");
  server->RemoveClient(11, "test");
  struct Case {
    double at;
    std::string code, result;
  };
  // At 1119, client 11 has been gone for 119 seconds and is still accepted; at 1121 it is 121 and
  // past the window of 120. Client 99 was never there, so its error does not mention the window.
  // Client 12 is connected but has no identity: the script sees no error, and the event is
  // dropped.
  const std::vector<Case> cases = {
    {1119.0, "Server:TrackAnalytics('left', {a = 1}, 11)", "<none>"},
    {1121.0, "Server:TrackAnalytics('late', {}, 11)",
     "<error> TrackAnalytics: clientID 11 not connected and outside the 120s attribution window"},
    {1121.0, "Server:TrackAnalytics('never', {}, 99)", "<error> TrackAnalytics: clientID 99 not connected"},
    {1121.0, "Server:TrackAnalytics('anon', {}, 12)", "<none>"},
    {1121.0, "Server:TrackAnalytics('', {})", "<error> TrackAnalytics: name length must be 1..128 bytes"},
    {1121.0, "Server:TrackAnalytics('bad', {f = print})", "<error> TrackAnalytics: unsupported property value type"},
    {1121.0, "Server:TrackAnalytics('server', {})", "<none>"},
  };
  for (const Case& c : cases) {
    now = c.at;
    EXPECT_EQ(Run(c.code).rfind(c.result, 0), 0u) << c.code;
  }
  // The one drop is the event of client 12.
  EXPECT_EQ(server->GetAnalytics()->GetCounters().missingIdentityDrops, 1u);
  EXPECT_TRUE(log.Lines().size() > 0);
  ASSERT_TRUE(http.WaitForRequests(1));
  // The event sent after the client had left still carries its identity.
  EXPECT_NE(TestHttpServer::Body(http.Requests()[0]).find("\"presence_id\":\"presence-11\""), std::string::npos);
  // The HTTP server is a local of this test and goes before TearDown runs, so the sending is ended
  // while it still exists.
  server->Deinit();
}

// A UI stream end with a fixed client list and send queues.
class CountingStream final : public network::IAmServer {
public:
  std::vector<uint64_t> ids;
  std::map<uint64_t, uint64_t> queued;
  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t, NetMsgType, network::MessagePriority, XFile) override { return true; }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return static_cast<uint32_t>(ids.size()); }
  void GetClientIds(std::vector<uint64_t>& out) override { out = ids; }
  std::string GetClientName(uint64_t) override { return {}; }
  // Asks with count first, because operator[] alone would add an entry for an unknown id.
  uint64_t GetSendQueueSize(uint64_t id) override { return queued.count(id) ? queued[id] : 0; }
  uint16_t GetPort() override { return 0; }
  // Zero bytes while the queues hold 3 and 7 messages: a maximum of 7 can then only come from the
  // message counts.
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

// The heartbeat has a period of 0 here, so any request that arrives was caused by a client coming
// or going.
TEST_F(ServerLuaTableTest, HeartbeatFollowsConnectsAndLossesAndSendQueuesAreCountedInMessages)
{
  TestHttpServer http(200);
  server->InitPlatform(PlatformConfig{"", http.Url("/hb"), "", 0.0});
  auto stream = std::make_unique<CountingStream>();
  // Taken before the stream is moved into the server. The server owns the object from then on, and
  // the test keeps changing its lists through this reference.
  CountingStream& s = *stream;
  s.ids = {4, 5};
  s.queued = {{4, 3}, {5, 7}};
  server->SetUIStream(std::move(stream));
  EXPECT_EQ(Run("return Server:GetSceneSendQueueMax()"), "7");

  server->EarlyUpdate(); // period 0: nothing periodic
  // Waits for something that must not happen, so a short limit is given instead of the default.
  EXPECT_FALSE(http.WaitForRequests(1, 200));
  using network::ServerStateSignal;
  server->OnServerStateChanged({5, "", ServerStateSignal::ClientConnected, ""});
  server->EarlyUpdate();
  ASSERT_TRUE(http.WaitForRequests(1));
  EXPECT_EQ(TestHttpServer::Body(http.Requests()[0]), "{\"connected_clients\": 2}");
  // Lets the first heartbeat finish, for at most about 2.5 seconds, so that the second signal does
  // not meet one still under way.
  for (int i = 0; i < 500 && server->GetHeartbeat()->IsInFlight(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The reported number comes from the stream's list, not from counting signals. The list
  // therefore has to be shorter before the loss is handled.
  s.ids = {4};
  server->OnServerStateChanged({5, "", ServerStateSignal::ClientConnectionLost, "gone"});
  server->EarlyUpdate();
  ASSERT_TRUE(http.WaitForRequests(2));
  EXPECT_EQ(TestHttpServer::Body(http.Requests()[1]), "{\"connected_clients\": 1}");
  server->Deinit();
}

// A voxel world that hands out the records the test sets and remembers what it was asked.
class RecordWorld final : public FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }

  bool ResizeTerrain(int32_t potDelta) override
  {
    // Noted before the answer, so a refused resize can be seen to have reached the world.
    resizes.push_back(potDelta);
    return resizeWorks;
  }
  bool GetCollectionMemoryUsageInfo(uint32_t id, CollectionMemoryUsageInfo& info) override
  {
    // False means that there is no record for this id; the statistics then leave that half of the
    // row out.
    if (!memory.count(id)) return false;
    info = memory.at(id);
    return true;
  }
  bool GetCollectionPerfCounters(uint32_t id, CollectionPerfCounters& counters) override
  {
    if (!perf.count(id)) return false;
    counters = perf.at(id);
    return true;
  }
  // An id not set before reads as 0, since operator[] creates the entry with that value.
  uint64_t GetCollectionPreferredLoad(uint32_t id) override { return loads[id]; }
  void SetCollectionPreferredLoad(uint32_t id, uint64_t load) override { loads[id] = load; }
  bool GetCollectionName(uint32_t id, std::string& name) override
  {
    // Only collection 0 has a name, which lets a test see how a row without one looks.
    if (id != 0) return false;
    name = "surface0";
    return true;
  }
  void GetStreamingSlotStats(std::vector<StreamingSlotStats>& out) override { out = slots; }
  void GetVolumeDbInfo(std::vector<VolumeCollectionInfo>& out) override { out = collections; }
  bool RebuildLODsGradientMethod(const KmAabbI& box) override
  {
    boxes.push_back(box);
    return true;
  }
  // True for one level only, so the result shows whether the argument arrived unchanged.
  bool ShowAllNormalsPerBT(int32_t lod) override { return lod == 2; }

  bool resizeWorks = true;
  std::vector<int32_t> resizes;
  std::vector<KmAabbI> boxes;
  std::map<uint32_t, CollectionMemoryUsageInfo> memory;
  std::map<uint32_t, CollectionPerfCounters> perf;
  std::map<uint32_t, uint64_t> loads;
  std::vector<StreamingSlotStats> slots;
  std::vector<VolumeCollectionInfo> collections;
};

// Before a scene is created, the reading members give empty or zero results and the tools do
// nothing, but arguments are checked all the same: a negative or fractional number is an error
// even with no world to use it.
TEST_F(ServerLuaTableTest, WithoutAVoxelWorldTheVoxelMembersReportNothing)
{
  // Hides the fixture's capture, so the messages looked for below come from this test's own calls
  // and not from SetUp.
  test::LogCapture log;
  const std::vector<std::pair<const char*, const char*>> cases = {
    {"return #Server:GetStreamingStats()", "0"},
    {"return #Server:GetVolumeDbStats()", "0"},
    {"return Server:GetCollectionPreferredLoad(0)", "0"},
    {"return Server:RebuildLODsGradientMethod()", "false"},
    {"return Server:ShowAllNormalsPerVoxel(0)", "false"},
    {"return select('#', Server:GenTestVoxelScene())", "0"},
    {"return tostring(Server.settings)", "nil"},
    {"Server:ResizeTerrain(1)", "<none>"},
    {"Server:GetCollectionPreferredLoad(-1)", "<error> "},
    {"Server:GetCollectionPreferredLoad(0.5)", "<error> "},
    {"Server:SetCollectionPreferredLoad(0, -4)", "<error> "},
    {"Server:RebuildLODsBrightnessMethod(Vec3i(0, 0, 0))", "<error> "},
  };
  for (const auto& [code, expected] : cases) {
    const std::string got = Run(code);
    if (std::string(expected).rfind("<error>", 0) == 0)
      EXPECT_EQ(got.rfind(expected, 0), 0u) << code << " gave " << got;
    else
      EXPECT_EQ(got, expected) << code;
  }
  const std::vector<std::string> texts = log.Texts();
  auto logged = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  EXPECT_TRUE(logged("Server::ResizeTerrain, PoT delta: 1"));
  EXPECT_TRUE(logged("Server::ResizeTerrain: no scene loaded"));
  EXPECT_TRUE(logged("Server::GenTestVoxelScene: no voxel world (the scene has not been created)"));
  // One corner alone does not describe a box, so it is refused rather than completed with a
  // default.
  EXPECT_NE(Run("Server:RebuildLODsGradientMethod(Vec3i(1, 2, 3))").find("give both corners or none"),
            std::string::npos);
}

// Without a voxel world the collection table reads the registry itself: the collections
// registered under 0, 1 and 3 are listed, with their pens.
TEST_F(ServerLuaTableTest, WithoutAVoxelWorldTheRegisteredCollectionsAreListed)
{
  const _KmProjCore* core = KmGetProjCore();
  ASSERT_NE(core, nullptr);
  // Ids up to 3 are used as indexes below, so at least four heads are needed; a fatal check stops
  // the test before it reads past them.
  ASSERT_GE(core->mHeads.mCount, 4) << "the project core's first heads exist from the start";
  // Builds the same text as the script below: the number of collections, then id, name and pen
  // count of each, set off by bars.
  std::string want = "3";
  for (int id : {0, 1, 3}) {
    const _KmVPlotterHead& head = *core->mHeads.mHeads[id];
    want += "|" + std::to_string(id) + "," + head.GetName() + "," + std::to_string(head.GetRecordCount());
  }
  EXPECT_EQ(Run("local t = Server:GetVolumeDbInfo() local s = tostring(#t) for _, c in ipairs(t) do "
                "s = s .. '|' .. c.collectionId .. ',' .. c.name .. ',' .. c.penC end return s"),
            want);
  EXPECT_EQ(Run("return #Server:GetVolumeDbStats()"), "0") << "the statistics need the world";
}

// Fills the world with records that each hold an odd value, then checks how the script tables show
// it: ratios as percentages, unknown states as text, missing halves as nil, broken figures as
// plain numbers.
TEST_F(ServerLuaTableTest, StatisticsTablesTakeTheWorldsRecordsInTheirShapes)
{
  RecordWorld world;
  world.slots = {{7, 9000, 0.75f, 0.5f, 0.2f, -1999, 0.333f, 1, 0.5f, 7}};
  VolumeCollectionInfo terrain;
  terrain.id = 0;
  terrain.name = "surface0";
  terrain.penCount = 3;
  VolumePenInfo pen;
  pen.unusedCount = 89;
  // Three layers for three outcomes: one complete, one whose level of detail is not initialised,
  // and one that fails the consistency check. With the 89 unused descriptors they make 92, the
  // number the empty pen reports as unused.
  pen.layers = {{0, 4, 0, true, true, "volume", 10}, {6, 9, 0, true, false, "rend/color32", 0},
                {11, 5, 0, false, false, "", 0}};
  VolumePenInfo empty;
  empty.unusedCount = 92;
  // Two pens are listed although the count says 3, and the flag is set. The error in the table
  // then names index 2, the first one missing.
  terrain.pens = {pen, empty};
  terrain.penOutOfRange = true;
  world.collections = {terrain};
  CollectionPerfCounters perf{};
  // NaN and infinity are what ratios over zero page accesses would give. The script has to receive
  // finite numbers: 1.0 for the hit ratio, and 0.0 for the miss ratio and the average duration.
  perf.pageHitRatio = std::nan("");
  perf.pageMissRatio = INFINITY;
  perf.pageDiskReadAvgDurationMs = std::nan("");
  perf.pageDiskWriteTotalDurationMs = 2.5;
  perf.peakAccessorCount = 3;
  world.perf[0] = perf;
  CollectionMemoryUsageInfo memory{};
  memory.currentLoad = 123;
  world.memory[2] = memory;
  server->CreateScene(world);

  // Ratios become whole percentages, so 0.75 reads 75 and 0.333 reads 33. The deviation of -1999
  // becomes -1: divided by a thousand, with the rest dropped towards zero. State 1 reads FLOWING,
  // and 7, which is no known state, reads invalid. The final ratio of 20 equals the smallest of
  // the three ratios before it.
  EXPECT_EQ(Run("local s = Server:GetStreamingStats()[1] return table.concat({#Server:GetStreamingStats(), s.clientID, "
                "s.stallingSendBPS, s.freqRatioPct, s.dataRatioPct, s.lagRatioPct, s.finalRatioPct, "
                "s.senderRecvLagDeviation, s.senderRecvLagMultPct, s.senderRecvLagDeviationFlowState, "
                "s.senderRecvFreqMultPct, s.senderRecvFreqFlowState}, ',')"),
            "1,7,9000,75,50,20,20,-1,33,FLOWING,50,invalid");

  // The size is worked out from the count: 10 entries give 640 bytes, 64 for each. The layer with
  // the uninitialised level keeps its name beside the error, while the inconsistent one has none.
  EXPECT_EQ(Run("local c = Server:GetVolumeDbInfo()[1] local l = c.pens[1].layers return table.concat({c.collectionId, "
                "c.name, c.penC, #c.pens, c.error, c.pens[1].penIndex, c.pens[1].unusedLDescrC, #l, "
                "l[1].ldescrIndex, l[1].layerIdx, l[1].layerName, l[1].btC, l[1].approxSizeBytes, "
                "l[2].layerName, l[2].error, tostring(l[3].layerName), l[3].error, "
                "c.pens[2].penIndex, #c.pens[2].layers, c.pens[2].unusedLDescrC}, '|')"),
            "0|surface0|3|2|Pen index 2 out of range|0|89|3|0|4|volume|10|640|rend/color32|"
            "Pen LOD not initialized - DB initialized badly, corrupted or not loaded fully?|nil|"
            "Pen layer consistency check failed - was DB reloaded while ph was not re-initialized after?|1|0|92");

  // Collection 0 has only counters, 2 only memory figures; 1 and 3 have neither.
  EXPECT_EQ(Run("local t = Server:GetVolumeDbStats() local a, b = t[1], t[2] return table.concat({#t, a.collectionId, "
                "a.name, tostring(a.mem), a.perf.pageHitRatio, a.perf.pageMissRatio, a.perf.pageDiskReadAvgDurationMs, "
                "a.perf.pageDiskWriteTotalDurationMs, a.perf.peakAccessorCount, b.collectionId, tostring(b.name), "
                "b.mem.currentLoad, b.mem.btDictionarySize, tostring(b.perf)}, ',')"),
            "2,0,surface0,nil,1.0,0.0,0.0,2.5,3,2,nil,123,0,nil");
  // 2 to the power of 63 is one more than the largest Lua integer. It would turn negative in the
  // script, so the whole call fails instead.
  world.memory[2].peakLoad = uint64_t(1) << 63;
  EXPECT_EQ(Run("Server:GetVolumeDbStats()").rfind("<error> integer value will be misrepresented in lua"), 0u)
    << Run("Server:GetVolumeDbStats()");

  Run("Server:SetCollectionPreferredLoad(1, 4096)");
  EXPECT_EQ(world.loads[1], 4096u);
  EXPECT_EQ(Run("return Server:GetCollectionPreferredLoad(1)"), "4096");
}

// Checks that a resize touches the scene only when the world carried it out, and that the tool
// calls pass their arguments on to the world.
TEST_F(ServerLuaTableTest, TerrainResizeFollowsTheSceneAndToolsReachTheWorld)
{
  RecordWorld world;
  server->CreateScene(world);
  scene::Scene& scene = *server->GetScene();
  test::LogCapture log;
  Run("Server:ResizeTerrain(-2)");
  // The accepted resize counts the content version up once; the refused one below leaves it at 1.
  EXPECT_EQ(scene.mStaticVoxelContentVersion, 1u);
  world.resizeWorks = false;
  Run("Server:ResizeTerrain(0)");
  EXPECT_EQ(world.resizes, (std::vector<int32_t>{-2, 0}));
  EXPECT_EQ(scene.mStaticVoxelContentVersion, 1u) << "a refused resize changes nothing";
  const std::vector<std::string> texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ServerScene::OnCommonCollectionReload"), 1);

  EXPECT_EQ(Run("return Server:RebuildLODsGradientMethod()"), "true");
  EXPECT_EQ(Run("return Server:RebuildLODsGradientMethod(Vec3i(-1, 2, 3), Vec3i(4, 5, 6))"), "true");
  ASSERT_EQ(world.boxes.size(), 2u);
  // Without corners, the box spans the full int range on each axis.
  EXPECT_EQ(world.boxes[0], (KmAabbI{{INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX}})) << "the whole space";
  EXPECT_EQ(world.boxes[1], (KmAabbI{{-1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(Run("return Server:ShowAllNormalsPerBT(2)"), "true");
  EXPECT_EQ(Run("return Server:ShowAllNormalsPerBT(1)"), "false");
}

TEST_F(ServerLuaTableTest, SettingsAreTheCurrentScenesOwnObject)
{
  RecordWorld world;
  server->CreateScene(world);
  auto& settings = *dynamic_cast<scene::ServerScene&>(*server->GetScene()).GetSettings();
  // The default value, read before the script changes it, so the 5 below is known to come from the
  // script.
  EXPECT_EQ(Run("return Server.settings.voxelCacheWarningCount"), "2000");
  Run("Server.settings.enableVoxelCacheDraw = true Server.settings.voxelCacheWarningCount = 5");
  EXPECT_TRUE(settings.enableVoxelCacheDraw);
  EXPECT_EQ(settings.voxelCacheWarningCount, 5);
  EXPECT_EQ(Run("Server.settings = nil").rfind("<error> ", 0), 0u) << "read-only";
}

// Each step changes the scene or its saved state; the two members then answer together.
TEST_F(ServerLuaTableTest, HierarchyTestsFollowTheScenesSavedState)
{
  // Asks both members in one chunk, so that their two answers describe the same moment.
  const std::string query = "return tostring(Server:IsHierarchyDirty()) .. '|' .. Server:ReportHierarchyDirty()";
  EXPECT_EQ(Run(query), "false|no scene");
  RecordWorld world;
  server->CreateScene(world);
  scene::Scene& scene = *server->GetScene();
  std::shared_ptr<scene::Object> rock;
  std::string rockUid;
  struct Step {
    const char* what;
    std::function<void()> act;
    // A function rather than a text, because the last step needs the uid of an object that is
    // created only in the third.
    std::function<std::string()> expected;
  };
  // The steps build on each other and can't be reordered. Dirtiness is a comparison with the saved
  // state and not a flag: renaming back to the saved name makes the scene clean again, and an
  // object not meant for saving does not count.
  const std::vector<Step> steps = {
    {"a scene never saved", [] {}, [] { return "true|added:   Root\n"; }},
    {"saved as a new file", [&] { EXPECT_EQ(Run("return Server:SaveSceneAs('Level')"), "true"); },
     [] { return "false|clean"; }},
    {"a saved object added",
     [&] {
       rock = scene.CreateObject(nullptr, "Rock");
       rock->SetSave(true);
       // Kept now, because the report on a removed object gives its uid, and by then the object
       // itself is gone.
       rockUid = rock->GetUid().ToString();
     },
     [] { return "true|added:   Root/Rock\n"; }},
    {"the hierarchy saved", [&] { Run("Server:SaveSceneHierarchy()"); }, [] { return "false|clean"; }},
    {"renamed", [&] { rock->SetName("Stone"); }, [] { return "true|changed: Root/Stone\n"; }},
    {"renamed back to the saved name", [&] { rock->SetName("Rock"); }, [] { return "false|clean"; }},
    {"an object that is not saved", [&] { scene.CreateObject(nullptr, "Scratch")->SetSave(false); },
     [] { return "false|clean"; }},
    {"renamed, then auto-saved",
     [&] {
       rock->SetName("Pebble");
       // An auto-save does not become the state compared against: the rename is still reported
       // afterwards, until SaveScene is called.
       Run("Server:AutoSaveScene()");
     },
     [] { return "true|changed: Root/Pebble\n"; }},
    {"saved to the current file", [&] { Run("Server:SaveScene()"); }, [] { return "false|clean"; }},
    {"destroyed", [&] { scene.DestroyObject(rock.get()); }, [&] { return "true|removed: uid " + rockUid + "\n"; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(Run(query), step.expected());
  }
  EXPECT_EQ(fs::exists(Plexa() + "/Scenes/Level.keScene"), true);
  // The file chosen in the second step is still the current one, so neither the auto-save nor the
  // later saves switched to another.
  EXPECT_EQ(server->GetCurrentScenePath().ToString(), Plexa() + "/Scenes/Level.keScene");
}

// Logs two errors more than are kept, numbered from 0. With a limit of 10, for example, these
// would be 0 to 11, and 2 to 11 would remain.
TEST_F(ServerLuaTableTest, GetErrorsIsACopyOfTheKeptErrorTextsNewestFirst)
{
  for (size_t i = 0; i < KELog::kMaxRecentErrors + 2; ++i)
    KE_LOG_ERROR("Table::Errors: error number {}", i);
  KE_LOG_WARN("Table::Errors: a warning is no error");
  // errs is a global, so the later chunks work on the very table this call returned.
  ASSERT_EQ(Run("errs = Server:GetErrors() return #errs"), std::to_string(KELog::kMaxRecentErrors));
  const std::string last = std::to_string(KELog::kMaxRecentErrors + 1);
  EXPECT_TRUE(Run("return errs[1]").ends_with("error number " + last)) << Run("return errs[1]");
  EXPECT_TRUE(Run("return errs[#errs]").ends_with("error number 2")) << "the two oldest were dropped";
  // The table is the script's own: changing it or logging more leaves the other side alone.
  Run("errs[1] = 'edited'");
  KE_LOG_ERROR("Table::Errors: one more");
  EXPECT_EQ(Run("return errs[1] .. '|' .. #errs"), "edited|" + std::to_string(KELog::kMaxRecentErrors));
  EXPECT_TRUE(Run("return Server:GetErrors()[1]").ends_with("one more"));
  // This list counts from 0. After one more error the former newest is at index 1, although the
  // script's own copy still has its old content.
  EXPECT_TRUE(KELog::GetErrors()[1].ends_with("error number " + last));
}

// Goes the whole way over real streams: clients join, get the server's offer, and one of them
// answers it. The message handling takes place in the server's update calls, which the test makes
// itself.
TEST_F(ServerLuaTableTest, LiveLoopbackClientsAreListedAndAMarkedImageReachesANewcomerFirst)
{
  // Client uploads are offered to every client, with or without a scene.
  fs::create_directories(Plexa() + "/.userupload");
  for (const char* name : {"Grass.png", "Stone.png"})
    fs::copy_file(Plexa() + "/Assets/Images/" + name, Plexa() + "/.userupload/" + name);
  // The sources are added again so that the files just copied into the upload folder become
  // assets.
  Assets::Get().RemoveAllSources();
  ASSERT_TRUE(Assets::Get().AddSource(Plexa(), "Plexa-Server", false, true, true, false));
  ASSERT_TRUE(AssetAt(".userupload/Grass.png"));
  server->InitNetwork();
  ASSERT_TRUE(server->IsUIStreamListening());
  // Runs server frames on the test's thread between the checks of the condition, for as long as
  // WaitFor allows. Without them the offer would not be sent, however long a client waits.
  auto frames = [&](auto done) {
    return LoopbackClient::WaitFor([&] {
      server->EarlyUpdate();
      server->LateUpdate();
      return done();
    });
  };
  LoopbackClient first(server->GetUIStreamPort()), second(server->GetUIStreamPort());
  ASSERT_TRUE(first.Join(1));
  ASSERT_TRUE(second.Join(2));
  ASSERT_TRUE(frames([&] { return first.Count() >= 1 && second.Count() >= 1; })) << "both got the offer";
  const std::string ids = Run("local ids = Server:GetClients() table.sort(ids) return table.concat(ids, ',')");
  // The order of the ids is not fixed, so both sides are sorted by number before the comparison.
  std::vector<uint64_t> expected{first.stream.GetClientId(), second.stream.GetClientId()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, std::to_string(expected[0]) + "," + std::to_string(expected[1]));
  EXPECT_EQ(Run("local s = Server:GetAssetSyncStatus(" + std::to_string(first.stream.GetClientId()) +
                ") return tostring(s.helloAnswered) .. #s.assets"),
            "false0");

  // A marked image goes to a newcomer ahead of the other offered assets.
  const AssetPtr sky = AssetAt("Assets/Images/Sky.png");
  ASSERT_TRUE(sky);
  SetGlobalAsset("S", sky);
  // Marked before the third client joins, so the mark has to be picked up when that client
  // answers.
  ASSERT_EQ(Run("Server:SetAssetSyncPriority(S, 5)"), "<none>");
  LoopbackClient third(server->GetUIStreamPort());
  ASSERT_TRUE(third.Join(3));
  ASSERT_TRUE(frames([&] { return third.Count() >= 1; }));
  // Builds the message as a client sends it: the UI header, the index 0 of its first message, then
  // the answer itself.
  XFile answer;
  BeginUIMessage(answer);
  StampMessageIndex(answer, 0);
  // The marked image is offered (scripts want it) and the newcomer lacks it.
  answer.data +=
    HelloAnswer({sky->mId, AssetAt(".userupload/Grass.png")->mId, AssetAt(".userupload/Stone.png")->mId}).data;
  ASSERT_TRUE(third.stream.SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, answer));
  const std::string status = "Server:GetAssetSyncStatus(" + std::to_string(third.stream.GetClientId()) + ")";
  // The answer is taken in the early update; the sends start later in the frame.
  ASSERT_TRUE(LoopbackClient::WaitFor([&] {
    // Only the early update is run here. A late update could start the sends, and the queue would
    // no longer be complete when it is read.
    server->EarlyUpdate();
    return Run("return " + status + ".helloAnswered") == "true";
  }));
  // The three wanted images are queued, with the marked one at position 1 and high priority.
  // Smoke.png was offered but not asked for, so it counts as already present and has no position.
  EXPECT_EQ(Run("local a = " + status + ".assets local o = {} for i, e in ipairs(a) do o[i] = table.concat({e.path, "
                "e.state, e.position, e.priority, tostring(e.highPrio)}, ':') end return table.concat(o, ' ')"),
            "Assets/Images/Sky.png:queued:1:5:true .userupload/Grass.png:queued:2:0:false "
            ".userupload/Stone.png:queued:3:0:false Assets/Images/Smoke.png:up to date:0:0:false");
  EXPECT_EQ(Run("local n = 0 for _ in pairs(" + status + ".assets[1]) do n = n + 1 end return n"), "11");

  // A prefab inserted into the live scene is counted in the insert statistics' shape.
  RecordWorld world;
  server->CreateScene(world);
  ASSERT_TRUE(server->LuaInsertPrefab(AssetAt("Prefabs/Spinner.kePrefab"), "", false));
  // Eight fields: the name, the count and six times. The total can't be smaller than the object
  // time that is part of it.
  EXPECT_EQ(Run("local r = Server:GetInsertPrefabStats()[1] local n = 0 for _ in pairs(r) do n = n + 1 end "
                "return r.name .. ',' .. r.cnt .. ',' .. n .. ',' .. tostring(r.time >= r.objtime)"),
            "Spinner,1,8,true");
  // The receive callbacks write into each client's own list, so the streams are closed while those
  // lists still exist.
  for (LoopbackClient* c : {&first, &second, &third}) c->stream.Close();
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// A voxel world that does nothing but count how often a loaded scene is announced to it.
class AckWorld final : public FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }
  void AckSceneWithVehicles() override { ++acks; }
  int acks = 0;
};

// Searches for part of a line, so callers need not know what else the log puts around their text.
bool HasLine(const test::LogCapture& log, const std::string& text)
{
  for (const test::LogLine& l : log.Lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// Drives whole frames by hand and reads from the log of the spinner prefab's script which phases
// ran.
TEST_F(ServerLuaTableTest, TheHooksRunTheScenePhasesAndTheScriptsTimeScaleAndCloseCallback)
{
  AckWorld world;
  server->CreateScene(world);
  // This only notes the request; the load itself happens in the early update that follows.
  server->ScheduleLoadPlexa();
  server->EarlyUpdate();
  EXPECT_EQ(world.acks, 1) << "a loaded scene is announced to the vehicle handler";
  ASSERT_TRUE(server->LuaInsertPrefab(AssetAt("Prefabs/Spinner.kePrefab"), "", false));
  // Drops the lines from loading and inserting, so the phases found below were logged by this one
  // frame.
  log.Reset();
  server->EarlyUpdate();
  server->FixedUpdate();
  server->Update();
  server->LateUpdate();
  for (const char* phase : {"Start", "FixedUpdate", "Update", "LateUpdate"})
    EXPECT_TRUE(HasLine(log, std::string("spinner: ") + phase)) << phase;
  // Once each: a second frame logs no phase again.
  log.Reset();
  server->EarlyUpdate();
  server->FixedUpdate();
  server->Update();
  server->LateUpdate();
  EXPECT_FALSE(HasLine(log, "spinner: ")) << "a phase logged twice";

  // A script's time scale reaches the frame clock at the end of the frame.
  Run("Time.TimeScale = 0.25");
  server->LateUpdate();
  EXPECT_DOUBLE_EQ(Time::Get().mTimeScale, 0.25);

  // The callback records whether the Scene global was still set when it ran. "true" therefore
  // means that the scripts are told of the closing before their scene is taken away.
  Run("Callbacks = Callbacks or {} Callbacks.onClose = function() closedWith = Scene ~= nil end");
  server->OnClose();
  EXPECT_EQ(Run("return closedWith"), "true");
  EXPECT_TRUE(HasLine(log, "Server::OnClose"));
}

// Makes a heap full of garbage and checks that one late update collects it, in the ordinary mode
// and in the forced one.
TEST_F(ServerLuaTableTest, TheLateUpdateCollectsTheServerStatesGarbage)
{
  struct Case {
    const char* options;
    bool full; // two full cycles each frame rather than the ordinary step
  };
  // The switch counts as on when it is given without a value; given with 0, it leaves the ordinary
  // mode in place.
  for (const Case& c : {Case{"", false}, Case{"-lua-force-full-gc-cycle 0", false},
                        Case{"-lua-force-full-gc-cycle", true}}) {
    SCOPED_TRACE(c.options);
    // Changed in the shell first, as ApplyGCMode then has to pick up the new mode.
    shell.commandLine = CommandLine(c.options, "KelvaneStudio");
    LuaState& lua = *server->GetLuaState();
    lua.ApplyGCMode();
    const int64_t base = lua.GetGCBase();
    // The table is local to the chunk, so all 100000 entries are garbage as soon as the chunk
    // ends.
    Run("local junk = {} for i = 1, 100000 do junk[i] = {i} end");
    const int64_t grown = lua.HeapBytes();
    // Makes sure that the garbage is still there before the late update, or the drop below would
    // prove nothing.
    ASSERT_GT(grown, 2 * base);
    server->LateUpdate();
    EXPECT_LT(lua.HeapBytes(), grown) << "the garbage went";
    // The ordinary generational step remembers the collected heap as its new base.
    EXPECT_EQ(lua.GetGCBase() != base, !c.full);
  }
}

TEST_F(ServerLuaTableTest, TheReceivePassLabelsTheSceneWithWhatItHandles)
{
  AckWorld world;
  server->CreateScene(world);
  ASSERT_TRUE(server->CreateClientContext(7, "Edit"));
  // Nothing has arrived, yet the pass leaves its general label; the two messages below replace it
  // with the label of their kind.
  server->ReceiveUIandSyncMessages();
  EXPECT_EQ(server->GetScene()->GetProcessState(), "Receive Network Messages");
  ReceivedMessage ui;
  ui.clientId = 7;
  BeginUIMessage(ui.payload);
  StampMessageIndex(ui.payload, 0);
  ui.payload.WriteU16(UIBufferChunk::LuaScriptsRequest);
  ASSERT_TRUE(server->ProcessMessage(ui));
  EXPECT_EQ(server->GetScene()->GetProcessState(), "Receive UI Messages");
  ReceivedMessage sync;
  sync.clientId = 7;
  BeginSyncMessage(sync.payload);
  // The index goes on from the UI message before it: a client's UI and sync messages share one
  // numbering, here 0 and then 1.
  StampMessageIndex(sync.payload, 1);
  ASSERT_TRUE(server->ProcessMessage(sync));
  EXPECT_EQ(server->GetScene()->GetProcessState(), "Receive Sync Messages");
}

TEST_F(ServerLuaTableTest, AScriptsPrefabInsertIsUnsavedUnlessItAsks)
{
  AckWorld world;
  server->CreateScene(world);
  const AssetPtr spinner = AssetAt("Prefabs/Spinner.kePrefab");
  ASSERT_TRUE(spinner);
  SetGlobalAsset("spinner", spinner);
  // Covers the optional arguments: no name, a name alone, and a name with the save flag set either
  // way. Without a name the object is called after the prefab.
  EXPECT_EQ(Run("Server:InsertPrefab(spinner) Server:InsertPrefab(spinner, 'Named') "
                "Server:InsertPrefab(spinner, 'Kept', true) Server:InsertPrefab(spinner, 'Dropped', false)"),
            "<none>");
  std::vector<std::string> inserted;
  // The root may have children from elsewhere, so only those made from this prefab are collected,
  // with their save state added to the name.
  for (const auto& child : server->GetScene()->GetRootObject()->GetChildren())
    if (child && child->mPrefabId == spinner->mId)
      inserted.push_back(child->GetName() + (child->GetSave() ? " saved" : ""));
  EXPECT_EQ(inserted, (std::vector<std::string>{"Spinner", "Named", "Kept saved", "Dropped"}));
}

// Gives two objects to two different clients and removes one of them; owner 0 stands for the
// server.
TEST_F(ServerLuaTableTest, ALeavingClientsObjectsGoBackToTheServer)
{
  AckWorld world;
  server->CreateScene(world);
  ASSERT_TRUE(server->LuaInsertPrefab(AssetAt("Prefabs/Spinner.kePrefab"), "", false));
  ASSERT_TRUE(server->LuaInsertPrefab(AssetAt("Prefabs/Spinner.kePrefab"), "", false));
  std::vector<scene::Object*> objects = server->GetScene()->GetRootObject()->GetDescendantsRaw();
  ASSERT_GE(objects.size(), 2u);
  objects[0]->SetOwner(7);
  objects[1]->SetOwner(8);
  server->RemoveClient(7, "test");
  EXPECT_EQ(objects[0]->mOwner, 0u);
  EXPECT_EQ(objects[1]->mOwner, 8u) << "another client's object stays its own";
}

// A server script's preload of a prefab records each of its voxel assets in the scene's
// preload table, which the scene's memory statistics report. The sample's own prefabs hold
// no voxel data (their preload records nothing); a prefab holding the sample's voxel files
// is written into the temporary copy.
TEST_F(ServerLuaTableTest, AScriptsPrefabPreloadFillsTheTableTheMemoryStatsReport)
{
  RecordWorld world;
  server->CreateScene(world);
  scene::Scene& scene = *server->GetScene();
  // Reads the two pool figures from a fresh record. A figure that was not reported reads as 0,
  // because operator[] creates it.
  const auto vdrPool = [&] {
    MemoryStatsRecord record;
    server->AddSceneMemoryStats(record);
    return std::make_pair(record.memory["Scene - VDR Pool"], record.counters["Scene - VDR Pooled Objects"]);
  };
  // The baseline for the later comparisons, so the test does not depend on what an empty pool is
  // reported as.
  const auto emptyPool = vdrPool();

  SetGlobalAsset("spinner", AssetAt("Prefabs/Spinner.kePrefab"));
  ASSERT_EQ(Run("Server:PreloadVDRsForPrefab(spinner, 2)"), "<none>");
  EXPECT_TRUE(scene.GetVoxelPreloads().empty()) << "the sample's prefab holds no voxel data";
  EXPECT_EQ(vdrPool(), emptyPool);

  const std::string voxelData = [](const char* id) {
    return std::string("<v type=\"VoxelData\"><active>true</active><Data><id>") + id +
           "</id><type>VoxelFile</type></Data><Save>true</Save></v>";
  }("c4e07a615f912186206aa9575f081887") ;
  // The child's components: its own voxel asset and a rigid body. The root has no rigid body,
  // which is why the two entries differ in their physics flag below.
  const std::string shardData = std::string("<v type=\"VoxelData\"><active>true</active><Data>"
                                            "<id>b909061f5fcc49c5eaa8d8ca1bd9f5e8</id><type>VoxelFile</type></Data>"
                                            "<Save>true</Save></v><v type=\"RigidBody\"><active>true</active></v>");
  const std::string path = Plexa() + "/Prefabs/Boulder.kePrefab";
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane type=\"Prefab\"><Obj><Name>Boulder</Name>"
                         "<Save>true</Save><Components>" + voxelData + "</Components><ChildObjects><v><Name>Shard</Name>"
                         "<Save>true</Save><Components>" + shardData + "</Components></v></ChildObjects></Obj></kelvane>\n";
  // The companion file gives the prefab its id and type. Both files are written before
  // UpdateAssetAtPath is called, so the asset is entered with them.
  std::ofstream(path + ".qva") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>Boulder.kePrefab</file>\n"
                                  "\t<name>Boulder</name>\n\t<id>55555555555555555555555555555555</id>\n"
                                  "\t<type>Prefab</type>\n</kelvane>\n";
  Assets::Get().UpdateAssetAtPath(path, 1, std::string(), Guid(), false);
  ASSERT_TRUE(AssetAt("Prefabs/Boulder.kePrefab"));
  SetGlobalAsset("boulder", AssetAt("Prefabs/Boulder.kePrefab"));
  ASSERT_EQ(Run("Server:PreloadVDRsForPrefab(boulder, 2)"), "<none>");
  const auto& table = scene.GetVoxelPreloads();
  // One entry for the root's voxel asset and one for the child's, so the preload goes down into
  // child objects.
  ASSERT_EQ(table.size(), 2u);
  const AssetPtr terrain = AssetAt("Voxels/Terrain.km"), shard = AssetAt("Voxels/Terrain.kevv");
  ASSERT_TRUE(table.count(terrain) && table.count(shard));
  // The number the script asked for is recorded per asset, not shared out between the two.
  EXPECT_EQ(table.at(terrain).requested, 2u);
  EXPECT_FALSE(table.at(terrain).physics);
  EXPECT_TRUE(table.at(shard).physics) << "the shard has a rigid body";
  // The descendants first, then the root.
  EXPECT_EQ(scene.GetVoxelPreloadQueue(), (std::list<AssetPtr>{terrain, shard}));
  const auto filled = vdrPool();
  // Each queued entry counts 8 + 72 = 80 bytes, so two of them add 160 to the baseline.
  EXPECT_EQ(filled.first, emptyPool.first + 2 * (8 + 72)) << "two queued entries";
  EXPECT_EQ(filled.second, 0u) << "nothing prepared yet";
}

} // namespace
} // namespace ke::studio
