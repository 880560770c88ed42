// The client object on a stand-in shell: its folders, the per-plexa folder switch, the
// connect task's failure paths and the failed-stream check.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientWorldFolders.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Scene/ConfigStore.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

TEST_F(ClientTest, InitEmptiesTheGenericPlexaFolderAndANamedPlexaSwitchesFoldersOnce)
{
  fs::create_directories(App() / "UI");
  fs::create_directories(App() / "Credits");
  std::ofstream(App() / "UI/EULA.txt") << "Terms.\n";
  std::ofstream(App() / "Credits/b.txt") << "B";
  std::ofstream(App() / "Credits/a.txt") << "A";
  Client client;
  EXPECT_TRUE(fs::exists(User() / "Plexa-Client/kelvane.code-workspace"));
  EXPECT_TRUE(fs::is_directory(User() / "Common Assets"));
  EXPECT_TRUE(fs::is_directory(User() / "ClientCache/Http/WorldCovers"));
  fs::create_directories(User() / "Plexa-Client");
  std::ofstream(User() / "Plexa-Client/left-over.lua") << "x = 1\n";
  client.Init(true);
  // Emptied, then the workspace (the constructor's copy went with the clearing) and the
  // assistant's files are copied into it; nothing a world sends replaces them.
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(User() / "Plexa-Client")) names.push_back(entry.path().filename());
    return names;
  };
  EXPECT_EQ(left(), std::vector<std::string>{"kelvane.code-workspace"});
  EXPECT_EQ(mShell->aiCopies, std::vector<std::string>{FilePath(User() / "Plexa-Client").ToString()});
  EXPECT_EQ(client.GetEulaText(), "Terms.\n");
  EXPECT_EQ(client.GetCredits(), "\n\n======== a ========\nA\n\n======== b ========\nB");
  ASSERT_NE(client.GetClientScene(), nullptr);
  EXPECT_EQ(client.GetSceneGeneration(), 1u);

  // No plexa id yet: the generic folder stays.
  OpenNamedWorld(client);
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(User() / "Plexa-Client").ToString());

  const Guid id = Guid::Generate();
  const fs::path named = User() / ("Plexa-Client-" + id.ToString());
  // An asset synced in an earlier session of the listed world is found once the source
  // moves to the folder; the scripts the client wrote there are purged ahead of the new
  // bundle, off the frame, and a script it did not write stays.
  client.SetPlexaId(id);
  std::string problem;
  ASSERT_EQ(WorldFolders::FolderFor(FilePath(User()), client.HelloWorldText(), client.HelloSite(), id.ToString(),
                                    problem),
            named.filename().string());
  fs::create_directories(named);
  std::ofstream(named / "Earlier.png") << "png";
  std::ofstream(named / "Earlier.lua") << "z = 3\n";
  std::ofstream(named / "Unlisted.lua") << "u = 3\n";
  std::ofstream(named / "kelvane-written-scripts.txt") << "Earlier.lua\n";
  client.SetPlexaId(id);
  OpenNamedWorld(client);
  EXPECT_TRUE(client.GetReceiver().GetWrittenScripts().IsPurging());
  client.GetReceiver().GetWrittenScripts().WaitIdle();
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(named).ToString());
  // The client's own files come as the plexa opens.
  EXPECT_TRUE(fs::exists(named / "kelvane.code-workspace"));
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Client");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->mName, "Plexa-Client");
  EXPECT_NE(source->FindAssetByRelPath("Earlier.png"), nullptr);
  EXPECT_FALSE(fs::exists(named / "Earlier.lua"));
  EXPECT_TRUE(fs::exists(named / "Unlisted.lua"));
  EXPECT_EQ(source->FindAssetByRelPath("left-over.lua"), nullptr);
  const std::vector<std::string> copies = {FilePath(User() / "Plexa-Client").ToString(),
                                           FilePath(named).ToString()};
  EXPECT_EQ(mShell->aiCopies, copies);
  // A second Hello for the same plexa keeps the folder and purges nothing.
  std::ofstream(named / "synced.lua") << "y = 2\n";
  std::ofstream(named / "kelvane-written-scripts.txt") << "synced.lua\n";
  std::ofstream(named / "kept.png") << "png";
  client.GetReceiver().GetWrittenScripts().TakePurged();
  OpenNamedWorld(client);
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(named).ToString());
  EXPECT_FALSE(client.GetReceiver().GetWrittenScripts().IsPurging());
  EXPECT_TRUE(fs::exists(named / "synced.lua"));
  EXPECT_TRUE(fs::exists(named / "kept.png"));
  EXPECT_EQ(mShell->aiCopies.size(), 2u);

  // The watcher follows the folder: a change in the named folder is reported.
  client.GetLocalEdits().GetChangedFiles();
  std::ofstream(named / "Changed.lua") << "w = 4\n";
  bool seen = false;
  ASSERT_TRUE(WaitFor(
    [&] {
      for (const ChangedFile& change : client.GetLocalEdits().GetChangedFiles())
        seen = seen || change.path.ToString().find("Changed.lua") != std::string::npos;
      return seen;
    },
    10.0));

  client.Shutdown();
  EXPECT_EQ(client.GetClientScene(), nullptr);
  EXPECT_EQ(client.GetSceneGeneration(), 2u);
  EXPECT_TRUE(client.GetLocalEdits().GetChangedFiles().empty());
  EXPECT_EQ(GetSceneStreamSlot(), nullptr);
}

// A world is its server with the id it names: a world that claims another's id gets a
// folder of its own, and its Hello purges nothing of the other's; a world that names no
// id gets no other world's folder; a world keeps its folder in its next session.
TEST_F(ClientTest, AWorldCannotTakeAnotherWorldsFolderByItsIdOrByNamingNone)
{
  const Guid id = Guid::Generate();
  const std::string base = "Plexa-Client-" + id.ToString();
  // A server's voxel stream on port, its UI stream on port + 1: the world is the former.
  const auto join = [&](Client& client, const char* host, uint16_t port, const Guid& plexa) {
    GetVoxelStreamSlot()->SetHost(host);
    GetVoxelStreamSlot()->SetPort(port);
    GetSceneStreamSlot()->SetHost(host);
    GetSceneStreamSlot()->SetPort(uint16_t(port + 1));
    client.SetPlexaId(plexa);
    OpenNamedWorld(client);
    return fs::path(client.GetPlexaFolder().ToString()).filename().string();
  };
  {
    Client client;
    client.Init(false);
    EXPECT_EQ(join(client, "first.example", 7000, id), base);
    std::ofstream(User() / base / "Stored.lua") << "first = 1\n";
    std::ofstream(User() / base / "Stored.png") << "png";
    // Another server naming the same id.
    EXPECT_EQ(join(client, "other.example", 7000, id), base + "-2");
    EXPECT_TRUE(fs::exists(User() / base / "Stored.lua")) << "not purged by the other world's Hello";
    EXPECT_EQ(join(client, "first.example", 7002, id), base + "-3") << "another port is another server";
    // Naming no id: the generic folder, emptied, not the world's folder held until now.
    EXPECT_EQ(join(client, "first.example", 7000, Guid()), "Plexa-Client");
    std::ofstream(User() / "Plexa-Client/Mine.txt") << "no-id world";
    EXPECT_EQ(join(client, "first.example", 7000, Guid()), "Plexa-Client");
    EXPECT_TRUE(fs::exists(User() / "Plexa-Client/Mine.txt")) << "the same world again keeps it";
    EXPECT_EQ(join(client, "third.example", 7000, Guid()), "Plexa-Client");
    EXPECT_FALSE(fs::exists(User() / "Plexa-Client/Mine.txt")) << "another world that names no id";
    client.Shutdown();
  }
  // The next session: each world comes back to its own folder.
  Client client;
  client.Init(false);
  EXPECT_EQ(join(client, "other.example", 7000, id), base + "-2");
  EXPECT_EQ(join(client, "first.example", 7000, id), base);
  EXPECT_TRUE(fs::exists(User() / base / "Stored.png"));
  std::string registry;
  std::ifstream in(User() / "Plexa-Client-Worlds.txt");
  registry.assign(std::istreambuf_iterator<char>(in), {});
  // Least recently joined first, in the lines the list always had, each with its site.
  EXPECT_EQ(registry, base + "-3\tfirst.example:7002/" + id.ToString() + "\tfirst.example\n" + base +
                        "-2\tother.example:7000/" + id.ToString() + "\tother.example\n" + base +
                        "\tfirst.example:7000/" + id.ToString() + "\tfirst.example\n");
  // A host cannot forge a line of the list.
  EXPECT_EQ(WorldFolders::WorldText("a\tb\nc%", 1, "x"), "a%09b%0Ac%25:1/x");

  // A line an older client wrote, with the UI stream's port: the world keeps its folder and
  // its line now names the server's port; the line of another port stays another world's.
  const Guid older = Guid::Generate();
  const std::string olderBase = "Plexa-Client-" + older.ToString();
  {
    std::ofstream(User() / "Plexa-Client-Worlds.txt", std::ios::app)
      << olderBase << "\told.example:7101/" << older.ToString() << "\n";
    fs::create_directories(User() / olderBase);
    std::ofstream(User() / olderBase / "Kept.png") << "png";
  }
  EXPECT_EQ(join(client, "old.example", 7100, older), olderBase);
  EXPECT_TRUE(fs::exists(User() / olderBase / "Kept.png"));
  EXPECT_EQ(join(client, "old.example", 7101, older), olderBase + "-2") << "port 7101 is now another server's";
  std::ifstream again(User() / "Plexa-Client-Worlds.txt");
  registry.assign(std::istreambuf_iterator<char>(again), {});
  EXPECT_NE(registry.find(olderBase + "\told.example:7100/" + older.ToString() + "\told.example\n"), std::string::npos)
    << registry;
  EXPECT_NE(registry.find(olderBase + "-2\told.example:7101/" + older.ToString() + "\told.example\n"),
            std::string::npos)
    << registry;
  client.Shutdown();
  scene::ConfigMap::GetInstance()->BeginSession(false);
}

TEST_F(ClientTest, ThePlexaUrlComesFromTheFirstSourceAndTheUrlFileIsConsumed)
{
  const fs::path file = User() / "plexa_url.xml";
  struct Case {
    const char* name;
    const char* options;
    const char* fileText; // null: no file
    const char* url;
    bool fileKept;
  } cases[] = {
    {"option wins", "-plexa-url https://w.example/opt?k=secret", "<r><url>https://w.example/file</url></r>",
     "https://w.example/opt?k=secret", true},
    {"file once", "", "<r><url>https://w.example/file?k=secret</url></r>", "https://w.example/file?k=secret", false},
    {"file without url", "", "<r><other/></r>", "", false},
    {"nothing", "", nullptr, "", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(User());
    fs::remove(file);
    if (c.fileText) std::ofstream(file) << c.fileText;
    mShell->options = std::make_unique<CommandLine>(c.options, "studio");
    ke::test::LogCapture log;
    {
      Client client;
      client.Init(false);
      EXPECT_EQ(client.GetPlexaURL(), c.url) << c.name;
    }
    EXPECT_EQ(fs::exists(file), c.fileKept) << c.name;
    // Query values never reach the log.
    for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  // A process that hosts the server keeps the URL it was given and reads no source.
  mShell->options = std::make_unique<CommandLine>("-plexa-url https://w.example/opt", "studio");
  Client client;
  client.SetPlexaURL("https://w.example/given?mid=77");
  client.Init(true);
  EXPECT_EQ(client.GetPlexaURL(), "https://w.example/given?mid=77");
  EXPECT_EQ(client.GetPlexaIdText(), "77");
}

TEST_F(ClientTest, TheShutdownProbeStartsOnlyForAPortInRange)
{
  struct Case {
    const char* port;
    bool starts;
  } cases[] = {{"0", false}, {"65536", false}, {"-1", false}, {"1", true}, {"65535", true}};
  size_t started = 0;
  ke::test::LogCapture log;
  const auto probes = [&] {
    size_t n = 0;
    for (const std::string& text : log.Texts()) n += text.find("HttpShutdownProbe: finished") != std::string::npos;
    return n;
  };
  for (const Case& c : cases) {
    mShell->options = std::make_unique<CommandLine>(std::string("-show-shutdown-http-test-port ") + c.port, "studio");
    Client client;
    client.Init(true);
    started += c.starts;
    // Nothing listens on loopback port 1 or 65535: a started probe ends at once.
    EXPECT_TRUE(WaitFor([&] { return probes() == started; }, 10.0)) << c.port;
    EXPECT_EQ(probes(), started) << c.port;
  }
}

TEST_F(ClientTest, AFailingConnectTaskLeavesBothStreamsFailedWithAReason)
{
  Client client;
  client.SetPlexaURL("https://w.example/p?mid=1");
  struct Case {
    const char* name;
    ConnectTasks::PlatformStep step;
    const char* reason;
  } cases[] = {
    {"throws", [](const std::string&) -> ConnectTasks::PlatformAnswer { throw std::runtime_error("platform gone"); },
     "Connecting failed: platform gone"},
    {"error", [](const std::string&) { return ConnectTasks::PlatformAnswer{false, "No such world", "error"}; }, ""},
  };
  for (Case& c : cases) {
    client.GetConnectTasks().SetPlatformStep(c.step);
    client.Connect();
    client.GetConnectTasks().Wait();
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::FailedToConnect) << c.name;
    EXPECT_EQ(GetVoxelStreamSlot()->GetState(), State::FailedToConnect) << c.name;
    EXPECT_FALSE(client.IsConnected()) << c.name;
    if (*c.reason) {
      EXPECT_EQ(client.GetConnectionStatusDetailed(), c.reason) << c.name;
    }
  }
  // The platform's error arrives as the connect task's own status message (code 12).
  Client::ConnectionEvent event;
  bool found = false;
  while (client.GetConnectionEvents()->GetSize() > 0 && client.GetConnectionEvents()->Pop(event))
    if (event.status && event.status->code == ConnectTasks::kStatusCode) {
      found = true;
      EXPECT_EQ(event.status->text, "No such world");
      EXPECT_EQ(event.generation, client.GetConnectTasks().GetGeneration());
    }
  EXPECT_TRUE(found);
}

TEST_F(ClientTest, ANewerAttemptSupersedesAWaitingOne)
{
  Client client;
  client.SetPlexaURL("https://w.example/p");
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  client.GetConnectTasks().SetPlatformStep([&](const std::string&) {
    if (calls++ == 0)
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ConnectTasks::PlatformAnswer{false, "", ""};
  });
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }, 10.0));
  client.Connect(); // the second attempt fails at once
  ASSERT_TRUE(WaitFor([&] { return calls == 2; }, 10.0));
  ASSERT_TRUE(WaitFor([&] { return GetSceneStreamSlot()->GetState() == State::FailedToConnect; }, 10.0));
  const uint64_t generation = client.GetConnectTasks().GetGeneration();
  // The first attempt wakes up stale: it pushes nothing and changes no stream.
  GetSceneStreamSlot()->SetClientState(State::Unknown);
  release = true;
  client.GetConnectTasks().Wait();
  EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Unknown);
  Client::ConnectionEvent event;
  while (client.GetConnectionEvents()->GetSize() > 0 && client.GetConnectionEvents()->Pop(event)) EXPECT_EQ(event.generation, generation);
}

TEST_F(ClientTest, DisconnectAndCloseRequests)
{
  Client client;
  client.SetPlexaURL("https://w.example/p");
  client.GetConnectTasks().SetPlatformStep([](const std::string&) { return ConnectTasks::PlatformAnswer{false, "", ""}; });
  client.Connect();
  const uint64_t before = client.GetConnectTasks().GetGeneration();
  client.DisconnectByUser("Left the world");
  client.GetConnectTasks().Wait();
  EXPECT_GT(client.GetConnectTasks().GetGeneration(), before);
  EXPECT_TRUE(client.GetConnectionLoss().IsPlayerDisconnect());
  EXPECT_TRUE(client.GetConnectionLoss().IsLost());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_NE(GetSceneStreamSlot()->GetState(), State::Connecting);
  // The reason is what a failed stream shows.
  GetSceneStreamSlot()->SetClientState(State::FailedToConnect);
  EXPECT_EQ(client.GetConnectionStatusDetailed(), "Left the world");

  // Not connected: a URL is taken; a refused world switch keeps the loaded plexa.
  client.ConnectToPlexaUrl("https://w.example/next");
  EXPECT_EQ(client.GetPlexaURL(), "https://w.example/next");
  EXPECT_TRUE(client.IsUrlGiven());
  client.SetLoadedPlexaUrl("https://w.example/first");
  ke::test::LogCapture log;
  client.BlockWorldSwitch("https://w.example/other?t=secret");
  EXPECT_EQ(client.GetPlexaURL(), "https://w.example/first");
  bool refused = false;
  for (const std::string& text : log.Texts()) {
    refused = refused || text.find("World switch to '") != std::string::npos;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_TRUE(refused);

  client.CloseApp();
  EXPECT_EQ(mShell->exitReason, "Client::CloseApp() (Lua CloseApp or client request)");
}

// A save of a script's metadata in the studio's own client's plexa copy goes to the server
// with the script edits, as its text was when saved; a joined world's client, and a save of
// a file outside the copy, send nothing.
TEST_F(ClientTest, TheOwnClientsSavedSidecarsGoWithItsScriptEdits)
{
  Client client;
  client.Init(true);
  client.SetClientPermission(1);
  const std::string plexa = client.GetPlexaFolder().ToString();
  struct Case {
    const char* name;
    bool hostsServer;
    std::string sidecar;
    bool sent;
  };
  const Case cases[] = {
    {"the own client's copy", true, plexa + "/Scripts/Components/Spinner.lua.qva", true},
    {"a joined world's copy", false, plexa + "/Scripts/Components/Spinner.lua.qva", false},
    {"outside the copy", true, (App() / "Scripts/Tool.lua.qva").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mShell->localUIPort = c.hostsServer ? 1 : 0;
    client.OnScriptMetadataSaved(c.sidecar, "<kelvane>saved</kelvane>");
    mShell->localUIPort = 0;
    XFile message;
    const bool any = client.BuildUIMessage(message);
    ChunkFields scripts;
    message.readPos = kMessagePrefixSize;
    if (any) {
      ASSERT_TRUE(ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
        if (type == UIBufferChunk::LuaScripts) scripts = fields;
      }));
    }
    const ChunkFields expected{uint32_t{1}, std::string("Scripts/Components/Spinner.lua.qva"),
                               std::string("<kelvane>saved</kelvane>")};
    EXPECT_EQ(scripts, c.sent ? expected : ChunkFields{});
  }
}

TEST_F(ClientTest, OutgoingChunksComeInOrderOnceAndTheIndexRestartsPerAttempt)
{
  Client client;
  client.Init(true);
  std::ofstream(User() / "Plexa-Client/Main.lua") << "print(1)\n";
  std::ofstream(User() / "Plexa-Client/agent.log") << "step\n";
  fs::create_directories(App() / "UI");
  std::ofstream(App() / "UI/New.lua") << "ui()\n";
  const Guid wanted = Guid::Generate();
  const Guid window = Guid::Generate();
  using C = UIBufferChunk;
  struct Case {
    const char* name;
    uint16_t permission;
    std::vector<uint16_t> chunks;
  } cases[] = {
    {"viewer", 0,
     {C::Hello, C::GetLuaErrorsFromClientResult, C::RunLuaOnClientFromServerResult, C::MCPScreenshotResult,
      C::PUIWindowOpen, C::PUIRpc, C::PUIWindowClose, C::AgentLogFiles, C::AssetSync, C::PUIWindowVisible,
      C::SceneResyncRequest}},
    {"editor", 1,
     {C::Hello, C::LuaScripts, C::NewUIFiles, C::GetLuaErrorsFromClientResult, C::RunLuaOnClientFromServerResult,
      C::MCPScreenshotResult, C::PUIWindowOpen, C::PUIRpc, C::PUIWindowClose, C::AgentLogFiles, C::AssetSync,
      C::PUIWindowVisible, C::SceneResyncRequest}},
  };
  XFile emptySidecar;
  AssetSidecar().Save(emptySidecar);
  for (const Case& c : cases) {
    client.SetClientPermission(c.permission);
    // Set in another order than they travel.
    client.GetOutbox().RequestSceneResync();
    client.GetServerWindows().QueueWindowMessage({0, window, AssetLink(), true});
    client.GetServerWindows().QueueWindowMessage({2, window, AssetLink(), true});
    client.GetServerWindows().QueueWindowMessage({1, window, AssetLink(), false});
    client.GetServerWindows().QueueWindowCall({window, "onClick", "args"});
    client.GetOutbox().AddChangedAgentLogFile("agent.log");
    client.GetOutbox().SetScreenshotAnswer("", "no view");
    client.GetOutbox().SetLuaRunAnswer({"return 1", 7, 3, {"1"}, {}, {}});
    client.GetOutbox().SetLuaErrorAnswer({"boom"});
    client.GetOutbox().AddChangedUIFile("UI/New.lua");
    client.GetOutbox().AddChangedScriptFile("Main.lua");
    client.GetOutbox().SetWantedAssets({wanted});
    client.GetOutbox().SetHelloAnswerPending();
    // An asset a script needs travels in the asset sync chunk, asked for once.
    client.GetAssetSync().RequestCatalogueAsset(Guid());
    client.GetAssetSync().RequestCatalogueAsset(wanted);
    client.GetAssetSync().RequestCatalogueAsset(wanted);
    EXPECT_EQ(client.GetAssetSync().mCatalogueRequests.size(), 1u) << c.name;
    XFile message;
    ASSERT_TRUE(client.BuildUIMessage(message)) << c.name;
    std::vector<uint16_t> types;
    std::map<uint16_t, ChunkFields> bodies;
    message.readPos = kMessagePrefixSize;
    ASSERT_TRUE(ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
      types.push_back(type);
      bodies[type] = fields;
    }));
    EXPECT_EQ(types, c.chunks) << c.name;
    EXPECT_EQ(std::get<Guid>(bodies[C::Hello].at(1)), wanted);
    // A failed screenshot carries its text; the visibility message its flag.
    EXPECT_EQ(bodies[C::MCPScreenshotResult], (ChunkFields{uint8_t{0}, std::string("no view")}));
    EXPECT_EQ(bodies[C::PUIWindowVisible], (ChunkFields{window, uint8_t{1}}));
    EXPECT_EQ(bodies[C::AgentLogFiles], (ChunkFields{uint32_t{1}, std::string("agent.log"), std::string("step\n")}));
    if (c.permission) {
      EXPECT_EQ(bodies[C::LuaScripts], (ChunkFields{uint32_t{1}, std::string("Main.lua"), std::string("print(1)\n")}));
      // No asset holds the UI file: it goes with an empty sidecar record.
      EXPECT_EQ(bodies[C::NewUIFiles], (ChunkFields{uint32_t{1}, ChunkRecord{emptySidecar.data}, std::string("UI/New.lua"),
                                                    std::string("ui()\n")}));
    }
    // Each item travels once: a frame with nothing pending has no message.
    EXPECT_FALSE(client.BuildUIMessage(message)) << c.name;
    client.GetAssetSync().Reset();
  }

  // The outgoing index counts sends and restarts with every connection attempt.
  client.SetPlexaURL("https://w.example/p");
  client.GetConnectTasks().SetPlatformStep([](const std::string&) { return ConnectTasks::PlatformAnswer{false, "", ""}; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    client.Connect();
    client.GetConnectTasks().Wait();
    EXPECT_EQ(client.GetOutgoingMessageIndex(), 0u);
    XFile message;
    BeginUIMessage(message);
    client.SendMessageScene(message);
    client.SendMessageScene(message);
    EXPECT_EQ(client.GetOutgoingMessageIndex(), 2u);
  }
}

TEST_F(ClientTest, WantedContentAndThumbnailMissesTravelInTheAssetSyncChunk)
{
  Client client;
  client.Init(true);
  AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client");
  ASSERT_NE(plexa, nullptr);
  // A catalogue placeholder whose text a script loads, and a thumbnail no file holds.
  AssetSidecar listed;
  listed.mId = Guid::Generate();
  listed.mType = KETypeFromFileExtension("lua");
  const AssetPtr far = plexa->RegisterRemoteAsset("Scripts/Far.lua", listed, 12, false);
  ASSERT_TRUE(far && far->mContentMissing);
  EXPECT_FALSE(far->LoadTextContent());
  const Guid thumbnail = Guid::Generate();
  client.RequestThumbnail(thumbnail);
  client.RequestThumbnail(thumbnail);

  XFile message;
  ASSERT_TRUE(client.BuildUIMessage(message));
  std::string sync;
  message.readPos = kMessagePrefixSize;
  ASSERT_TRUE(ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
    if (type == UIBufferChunk::AssetSync) sync = std::get<ChunkBytes>(fields.at(0)).bytes;
  }));
  ASSERT_FALSE(sync.empty());
  AssetSync server(false);
  std::vector<Guid> asked;
  server.mOnCatalogueRequest = [&](const Guid& id) { asked.push_back(id); };
  XFile reader;
  reader.data = sync;
  server.ReceiveSyncMessage(reader, 2);
  EXPECT_EQ(asked, std::vector<Guid>{listed.mId});
  EXPECT_EQ(server.mThumbnailWatches.count(thumbnail), 1u) << "asked for as a thumbnail";
  // Asked once: the next message carries neither again.
  EXPECT_TRUE(client.GetAssetSync().mThumbnailRequests.empty());
  EXPECT_TRUE(client.GetAssetSync().mCatalogueRequests.empty());
}

TEST_F(ClientTest, AFailedStreamIsLoggedOncePerChange)
{
  Client client;
  ke::test::LogCapture log;
  GetVoxelStreamSlot()->SetClientState(State::FailedToConnect);
  for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(client.GetStreamSetup().IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::Disconnected);
  EXPECT_TRUE(client.GetStreamSetup().IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::Connected);
  GetSceneStreamSlot()->SetClientState(State::Connected);
  EXPECT_FALSE(client.GetStreamSetup().IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::FailedToConnect);
  EXPECT_TRUE(client.GetStreamSetup().IsConnectionFailed());
  std::vector<std::string> lines;
  for (const std::string& text : log.Texts())
    if (text.find("failed with state") != std::string::npos) lines.push_back(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Stream 'voxel-stream' failed with state 'FailedToConnect'"), std::string::npos);
  EXPECT_NE(lines[1].find("'Disconnected'"), std::string::npos);
}

} // namespace
} // namespace ke::studio
