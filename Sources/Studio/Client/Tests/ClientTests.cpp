// The client object on a stand-in shell: its folders, the per-plexa folder switch, the
// connect task's failure paths and the failed-stream check.
#include "Studio/Client/Client.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;
using State = network::ClientConnectionState;

class TestShell final : public ShellServices {
public:
  explicit TestShell(fs::path dir) : mDir(std::move(dir)) {}
  FilePath GetAppDataFolder() const override { return FilePath(mDir / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(mDir / "user"); }
  const CommandLine* GetCommandLine() const override { return options.get(); }
  void RequestExitApp(const std::string& reason) override
  {
    if (exitReason.empty()) exitReason = reason;
  }
  std::unique_ptr<CommandLine> options;
  std::string exitReason;

private:
  fs::path mDir;
};

template <typename F>
bool WaitFor(F condition, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "ke_client_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "app/ScriptSys");
    std::ofstream(mDir / "app/ScriptSys/kelvane.code-workspace") << "{}\n";
    mShell = std::make_unique<TestShell>(mDir);
    SetShellServices(mShell.get());
  }
  void TearDown() override
  {
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  fs::path User() const { return mDir / "user"; }

  fs::path mDir;
  std::unique_ptr<TestShell> mShell;
};

TEST_F(ClientTest, InitEmptiesTheGenericPlexaFolderAndANamedPlexaSwitchesFoldersOnce)
{
  Client client;
  EXPECT_TRUE(fs::is_directory(User() / "Common Assets"));
  EXPECT_TRUE(fs::is_directory(User() / "ClientCache/Http/WorldCovers"));
  EXPECT_TRUE(fs::exists(User() / "Plexa-Client/kelvane.code-workspace"));
  std::ofstream(User() / "Plexa-Client/left-over.lua") << "x = 1\n";
  client.Init(true);
  EXPECT_TRUE(fs::is_directory(User() / "Plexa-Client"));
  EXPECT_TRUE(fs::is_empty(User() / "Plexa-Client"));

  // No plexa id yet: the generic folder stays.
  client.InitPlexaClient();
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(User() / "Plexa-Client").ToString());

  const Guid id = Guid::Generate();
  client.SetPlexaId(id);
  client.InitPlexaClient();
  const fs::path named = User() / ("Plexa-Client-" + id.ToString());
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(named).ToString());
  EXPECT_TRUE(fs::exists(named / "kelvane.code-workspace"));
  // A second Hello for the same plexa leaves the folder and its files in place.
  std::ofstream(named / "kept.lua") << "y = 2\n";
  client.InitPlexaClient();
  EXPECT_EQ(client.GetPlexaFolder().ToString(), FilePath(named).ToString());
  EXPECT_TRUE(fs::exists(named / "kept.lua"));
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
    test::LogCapture log;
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

TEST_F(ClientTest, AFailingConnectTaskLeavesBothStreamsFailedWithAReason)
{
  Client client;
  client.SetPlexaURL("https://w.example/p?mid=1");
  struct Case {
    const char* name;
    Client::PlatformStep step;
    const char* reason;
  } cases[] = {
    {"throws", [](const std::string&) -> Client::PlatformAnswer { throw std::runtime_error("platform gone"); },
     "Connecting failed: platform gone"},
    {"error", [](const std::string&) { return Client::PlatformAnswer{false, "No such world", "error"}; }, ""},
  };
  for (Case& c : cases) {
    client.SetPlatformStep(c.step);
    client.Connect();
    client.WaitForConnectTasks();
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::FailedToConnect) << c.name;
    EXPECT_EQ(GetVoxelStreamSlot()->GetState(), State::FailedToConnect) << c.name;
    EXPECT_FALSE(client.IsConnected()) << c.name;
    if (*c.reason) EXPECT_EQ(client.GetConnectionStatusDetailed(), c.reason) << c.name;
  }
  // The platform's error arrives as the connect task's own status message (code 12).
  Client::ConnectionEvent event;
  bool found = false;
  while (client.GetConnectionEvents()->GetSize() > 0 && client.GetConnectionEvents()->Pop(event))
    if (event.status && event.status->code == Client::kConnectTaskStatusCode) {
      found = true;
      EXPECT_EQ(event.status->text, "No such world");
      EXPECT_EQ(event.generation, client.GetConnectionGeneration());
    }
  EXPECT_TRUE(found);
}

TEST_F(ClientTest, ANewerAttemptSupersedesAWaitingOne)
{
  Client client;
  client.SetPlexaURL("https://w.example/p");
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  client.SetPlatformStep([&](const std::string&) {
    if (calls++ == 0)
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Client::PlatformAnswer{false, "", ""};
  });
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }, 10.0));
  client.Connect(); // the second attempt fails at once
  ASSERT_TRUE(WaitFor([&] { return calls == 2; }, 10.0));
  ASSERT_TRUE(WaitFor([&] { return GetSceneStreamSlot()->GetState() == State::FailedToConnect; }, 10.0));
  const uint64_t generation = client.GetConnectionGeneration();
  // The first attempt wakes up stale: it pushes nothing and changes no stream.
  GetSceneStreamSlot()->SetClientState(State::Unknown);
  release = true;
  client.WaitForConnectTasks();
  EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Unknown);
  Client::ConnectionEvent event;
  while (client.GetConnectionEvents()->GetSize() > 0 && client.GetConnectionEvents()->Pop(event)) EXPECT_EQ(event.generation, generation);
}

TEST_F(ClientTest, DisconnectAndCloseRequests)
{
  Client client;
  client.SetPlexaURL("https://w.example/p");
  client.SetPlatformStep([](const std::string&) { return Client::PlatformAnswer{false, "", ""}; });
  client.Connect();
  const uint64_t before = client.GetConnectionGeneration();
  client.DisconnectByUser("Left the world");
  client.WaitForConnectTasks();
  EXPECT_GT(client.GetConnectionGeneration(), before);
  EXPECT_TRUE(client.IsPlayerDisconnect());
  EXPECT_TRUE(client.IsLost());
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
  test::LogCapture log;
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

TEST_F(ClientTest, OutgoingChunksComeInOrderOnceAndTheIndexRestartsPerAttempt)
{
  Client client;
  client.Init(true);
  std::ofstream(User() / "Plexa-Client/Main.lua") << "print(1)\n";
  const Guid wanted = Guid::Generate();
  struct Case {
    const char* name;
    uint16_t permission;
    std::vector<uint16_t> chunks;
  } cases[] = {
    {"viewer", 0, {UIBufferChunk::Hello, UIBufferChunk::GetLuaErrorsFromClientResult, UIBufferChunk::SceneResyncRequest}},
    {"editor", 1,
     {UIBufferChunk::Hello, UIBufferChunk::LuaScripts, UIBufferChunk::GetLuaErrorsFromClientResult,
      UIBufferChunk::SceneResyncRequest}},
  };
  for (const Case& c : cases) {
    client.SetClientPermission(c.permission);
    // Set in another order than they travel.
    client.RequestSceneResync();
    client.SetLuaErrorAnswer({"boom"});
    client.AddChangedScriptFile("Main.lua");
    client.SetHelloAnswer({wanted});
    XFile message;
    ASSERT_TRUE(client.BuildUIMessage(message)) << c.name;
    std::vector<uint16_t> types;
    ChunkFields lua;
    message.readPos = kMessagePrefixSize;
    ASSERT_TRUE(ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
      types.push_back(type);
      if (type == UIBufferChunk::LuaScripts) lua = fields;
      if (type == UIBufferChunk::Hello) EXPECT_EQ(std::get<Guid>(fields.at(1)), wanted);
    }));
    EXPECT_EQ(types, c.chunks) << c.name;
    if (c.permission) {
      ASSERT_EQ(lua.size(), 3u);
      EXPECT_EQ(std::get<std::string>(lua[1]), "Main.lua");
      EXPECT_EQ(std::get<std::string>(lua[2]), "print(1)\n");
    }
    // Each item travels once.
    EXPECT_FALSE(client.BuildUIMessage(message)) << c.name;
  }

  // The outgoing index counts sends and restarts with every connection attempt.
  client.SetPlexaURL("https://w.example/p");
  client.SetPlatformStep([](const std::string&) { return Client::PlatformAnswer{false, "", ""}; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    client.Connect();
    client.WaitForConnectTasks();
    EXPECT_EQ(client.GetOutgoingMessageIndex(), 0u);
    XFile message;
    BeginUIMessage(message);
    client.SendMessageScene(message);
    client.SendMessageScene(message);
    EXPECT_EQ(client.GetOutgoingMessageIndex(), 2u);
  }
}

TEST_F(ClientTest, AFailedStreamIsLoggedOncePerChange)
{
  Client client;
  test::LogCapture log;
  GetVoxelStreamSlot()->SetClientState(State::FailedToConnect);
  for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(client.IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::Disconnected);
  EXPECT_TRUE(client.IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::Connected);
  GetSceneStreamSlot()->SetClientState(State::Connected);
  EXPECT_FALSE(client.IsConnectionFailed());
  GetVoxelStreamSlot()->SetClientState(State::FailedToConnect);
  EXPECT_TRUE(client.IsConnectionFailed());
  std::vector<std::string> lines;
  for (const std::string& text : log.Texts())
    if (text.find("failed with state") != std::string::npos) lines.push_back(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Stream 'voxel-stream' failed with state 'FailedToConnect'"), std::string::npos);
  EXPECT_NE(lines[1].find("'Disconnected'"), std::string::npos);
}

} // namespace
} // namespace ke::studio
