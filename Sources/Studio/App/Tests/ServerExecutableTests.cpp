// The real executable as a server: windowless, on a copy of the sample plexa in its own
// persist folder, on a free port pair, with loopback test clients on the UI stream.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;


// One client on the UI stream; messages are stamped with its own running index.
class TestClient {
public:
  TestClient(uint16_t port, uint64_t session)
  {
    ClientConnectSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    mStream = std::make_unique<network::ClientStream>("scene-stream", settings);
    mStream->SetSessionId(Guid(0x5E5, session));
    mStream->Connect();
  }
  ~TestClient() { mStream->Close(); }

  bool Join()
  {
    using State = network::ClientStream::ClientState;
    if (!WaitFor([&] { return mStream->GetState() == State::ReadyToAcknowledge; }, 30.0)) return false;
    XFile ack;
    ack.WriteU8(0);
    mStream->Acknowledge(std::move(ack), [](NetMsgType, const NetMsgTimestamps&, XFile&) {});
    return WaitFor([&] { return mStream->GetState() == State::Connected; }, 30.0);
  }
  bool Connected() const { return mStream->GetState() == network::ClientStream::ClientState::Connected; }

  void SendUI(const std::string& chunks, uint32_t index)
  {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index);
    m.data += chunks;
    mStream->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(m));
  }
  void SendRaw(const std::string& bytes)
  {
    XFile m;
    m.data = bytes;
    mStream->SendMsg(NetMsgType::Binary, network::MessagePriority::Sync, std::move(m));
  }
  void Close() { mStream->Close(); }

private:
  std::unique_ptr<network::ClientStream> mStream;
};

class ServerExecutable : public PersistPlexaProcess {
protected:
  // The ports the server wrote, or false.
  static bool ReadPorts(const StudioProcess& studio, uint16_t& voxel, uint16_t& ui)
  {
    std::ifstream in(studio.UserData() / "server.xml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch v, u;
    if (!std::regex_search(text, v, std::regex("<voxel_port>([0-9]+)<")) ||
        !std::regex_search(text, u, std::regex("<ui_port>([0-9]+)<")))
      return false;
    voxel = static_cast<uint16_t>(std::stoi(v[1]));
    ui = static_cast<uint16_t>(std::stoi(u[1]));
    return true;
  }

  // A UI-stream chunk: its type, then the body write writes.
  template <typename F>
  static std::string Chunk(uint16_t type, F&& write)
  {
    XFile m;
    m.WriteU16(type);
    write(m);
    return m.data;
  }
  static std::string RunLuaChunk(const std::string& code, uint64_t requestId)
  {
    return Chunk(UIBufferChunk::RunLuaOverNetwork, [&](XFile& m) {
      m.WriteString(code);
      m.WriteU64(requestId);
    });
  }
};

// The servers that host the assistant bridge: its port is fixed, so these run alone
// (test.sh's serial list).
class McpBridgeServer : public ServerExecutable {};

TEST_F(ServerExecutable, ListensOnBothEndsServesClientsInOrderAndShutsDown)
{
  // The UI port is taken: the server moves both ends to the next pair (50 apart), since a
  // client takes the UI port next to the voxel port it is given.
  const int busy = BindLoopback(static_cast<uint16_t>(mBase + 1));
  ASSERT_GE(busy, 0);
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "25"})));
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
  ::close(busy);
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  EXPECT_NE(voxel, mBase);
  EXPECT_EQ((voxel - mBase) % 50, 0);
  EXPECT_EQ(ui, voxel + 1);
  // The ports are written in the first frame's update, the voxel world is made in the
  // next frame, after the first render (which may load the default sky).
  ASSERT_TRUE(studio.WaitForOutput("Creating FirstScene", 60.0)) << studio.Output();
  std::string out = studio.Output();
  for (const char* line : {"=== Init Server", "=== Opening Lua", "Server::InitNetwork: Filling PBR mode=0 and RA grouping mode=0",
                           "Creating stream 'scene-stream'", "Creating stream 'voxel-stream'", "Streaming version '41'",
                           "Creating FirstScene", "Adding AssetSource 'Plexa-Server' with root '"})
    EXPECT_NE(out.find(line), std::string::npos) << line;

  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  // Index 1 is malformed (a run-Lua request without its id) and waits for 0; then a
  // phantom, a message shorter than its prefix, and index 4 behind a gap of two.
  a.SendUI(std::string("\x07\x00\x01x", 4), 1);
  a.SendUI(std::string("\x01\x00", 2), 0);
  a.SendRaw(std::string("\x00\xc7\xc7", 3));
  a.SendRaw(std::string("\x00\xc7\xc7\xc7\x09", 5));
  a.SendUI(std::string("\x1a\x00", 2), 4);
  ASSERT_TRUE(studio.WaitForOutput("ends in chunk RunLuaOverNetwork (XFile: File data load failed.)", 30.0))
    << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("scene message 2 never arrived, resyncing to 4 to unfreeze the stream", 30.0))
    << studio.Output();
  out = studio.Output();
  EXPECT_NE(out.find("phantom message from client "), std::string::npos);
  EXPECT_NE(out.find("-byte message from client"), std::string::npos);
  EXPECT_EQ(out.find("desynchronized"), std::string::npos);

  // A client that floods is dropped; the other one stays connected.
  // The studio's own client may join at any time: b's join is one line more than before.
  const size_t joined = Count(studio.Output(), "New client ");
  TestClient b(ui, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "New client ") > joined; }, 30.0)) << studio.Output();
  for (uint32_t i = 0; i < 6000; ++i) a.SendUI(std::string("\x01\x00", 2), 10 + i); // all behind a gap
  ASSERT_TRUE(studio.WaitForOutput("(flagged to disconnect)", 30.0)) << studio.Output();
  EXPECT_TRUE(WaitFor([&] { return !a.Connected(); }, 30.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(b.Connected());

  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.ExitCode(), 0);
  out = studio.Output();
  const size_t reason = out.find("Closing Kelvane Studio, reason: auto-exit-after elapsed");
  const size_t close = out.find("Server::OnClose");
  EXPECT_NE(reason, std::string::npos);
  EXPECT_NE(close, std::string::npos);
  EXPECT_LT(reason, close);
}

TEST_F(ServerExecutable, OpensItsLuaStateAndLoadsTheSampleScene)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "8"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.Wait(60.0));
  const std::string out = studio.Output();
  const std::string plexa = (mDir / "persist/Plexa").string();
  // In this order: the bootstrap in system script mode, its end, then the plexa's scripts.
  size_t at = 0;
  for (const std::string& line :
       {std::string("Server Register Lua"), std::string("bootstrap.lua: server Lua state ready"),
        std::string("Exited System Script Mode"), std::string("Server Load Scene Now"),
        "Server::SetCurrentSceneFile - current scene: " + plexa + "/Scenes/InitScene.keScene",
        std::string("Sample plexa: server script loaded"), std::string("Server::CheckLoadScene - Done")}) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  EXPECT_EQ(Count(out, "Server Load Scene Now"), 1u);
  // The sample's component runs every phase on the server, not only its attach.
  for (const char* phase : {"spinner: Start", "spinner: FixedUpdate", "spinner: Update", "spinner: LateUpdate"})
    EXPECT_NE(out.find(phase), std::string::npos) << phase;
  EXPECT_EQ(out.find("corrupt-"), std::string::npos);
  EXPECT_EQ(studio.ExitCode(), 0);
}

TEST_F(ServerExecutable, WithoutASceneFileWritesAndAdoptsTheDefault)
{
  fs::remove_all(mDir / "persist/Plexa/Scenes");
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "6"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.Wait(60.0));
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Server::LoadPlexa - No Scene file found, creating empty scene."), std::string::npos);
  EXPECT_NE(out.find("Server::LoadPlexa - No scene found, saving the new scene as Scenes/InitScene.keScene"),
            std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(mDir / "persist/Plexa/Scenes/InitScene.keScene"));
}

TEST_F(ServerExecutable, SavedScriptsResetLuaOnlyWhenTheServerRanThem)
{
  // A script no object of the scene uses: the server never runs it.
  const fs::path unused = mDir / "persist/Plexa/Scripts/Client/Unused.lua";
  std::ofstream(unused) << "return {}\n";
  // The server flavour: a joining client's first Hello resets the server's Lua itself.
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "20"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  // The standalone server runs the sample component's every phase too.
  ASSERT_TRUE(studio.WaitForOutput("spinner: LateUpdate", 30.0)) << studio.Output();
  for (const char* phase : {"spinner: Start", "spinner: FixedUpdate", "spinner: Update"})
    EXPECT_NE(studio.Output().find(phase), std::string::npos) << phase;

  std::ofstream(unused, std::ios::app) << "-- edited\n";
  ASSERT_TRUE(studio.WaitForOutput("Lua reset skipped: 1 changed script(s) never ran in the server Lua state", 30.0))
    << studio.Output();
  EXPECT_EQ(studio.Output().find("Server Reload Lua"), std::string::npos);

  const fs::path serverScript = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
  std::string text;
  {
    std::ifstream in(serverScript);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(serverScript) << "Log('edited server script')\n" << text;
  ASSERT_TRUE(studio.WaitForOutput("edited server script", 30.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Server Reload Lua Done", 30.0)) << studio.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, "Server Reload Lua Done"), 1u);
  EXPECT_EQ(Count(out, "Server Load Scene Now"), 1u);
  studio.Signal(SIGTERM);
  EXPECT_TRUE(studio.Wait(60.0));
}

// A client's upload over a script the server runs: the loop in it spends the budget of
// code from outside and stops, the frame thread goes on serving, and the process closes
// normally on a signal. The next start on the same plexa runs the upload under the same
// budget from its first line and serves clients again.
TEST_F(ServerExecutable, AClientsScriptThatNeverReturnsIsStoppedByItsBudget)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  const std::string path = "Scripts/Server/ServerMain.lua";
  const std::string text = "Log('uploaded spin') while true do end\n";
  a.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str(path) + str(text), 0);
  ASSERT_TRUE(studio.WaitForOutput("uploaded spin", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("instruction limit reached: scripts from outside", 60.0)) << studio.Output();
  // The studio's own client may join at any time: b's join is one line more than before.
  const size_t joined = Count(studio.Output(), "New client ");
  TestClient b(ui, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "New client ") > joined; }, 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
  {
    std::ifstream marks(mDir / "persist/.client-scripts");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marks), std::istreambuf_iterator<char>()), path + "\n");
  }

  StudioProcess again;
  ASSERT_TRUE(again.Start(Args({"-auto-exit-after", "120"})));
  ASSERT_TRUE(again.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << again.Output();
  EXPECT_NE(again.Output().find("uploaded spin"), std::string::npos);
  EXPECT_NE(again.Output().find("instruction limit reached: scripts from outside"), std::string::npos)
    << again.Output();
  ASSERT_TRUE(ReadPorts(again, voxel, ui));
  TestClient c(ui, 3);
  ASSERT_TRUE(c.Join());
  ASSERT_TRUE(again.WaitForOutput("New client ", 30.0)) << again.Output();
  again.Signal(SIGTERM);
  ASSERT_TRUE(again.Wait(60.0));
  EXPECT_EQ(again.Output().find("Ending the process after"), std::string::npos) << again.Output();
}

// An upload whose work is done in C by the library: a backtracking pattern spends the
// budget of code from outside, a loop of large kept strings meets the cap on heap growth;
// each line names the script, and clients are served on.
TEST_F(ServerExecutable, AClientsScriptsLibraryWorkIsChargedAndItsHeapGrowthCapped)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  const std::string path = "Scripts/Server/ServerMain.lua";
  struct Upload {
    const char* text;
    const char* line;
  };
  const Upload uploads[] = {
    {"Log('uploaded pattern') string.find(string.rep('a', 30), string.rep('a*', 10) .. 'b')\n",
     "instruction limit reached: scripts from outside ran more than 50000000 instructions in '"},
    {"Log('uploaded hog') local t = {} for i = 1, 100000 do t[i] = string.rep('x', 1000000) .. i end\n",
     "memory limit reached: scripts from outside grew the heap by more than 268435456 bytes since the frame began, "
     "in '"},
  };
  uint16_t id = 0;
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.text);
    a.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str(path) + str(u.text), id++);
    ASSERT_TRUE(studio.WaitForOutput(std::string(u.line), 60.0)) << studio.Output();
    const std::string out = studio.Output();
    const size_t at = out.find(u.line);
    EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("ServerMain.lua'"), std::string::npos);
  }
  // The studio's own client may join at any time: b's join is one line more than before.
  const size_t joined = Count(studio.Output(), "New client ");
  TestClient b(ui, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "New client ") > joined; }, 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
}

// An uploaded component whose Update loops over library calls that work in C (each
// line's work would stop the world for good unpaid): the limit line names the script and
// a client that joins meanwhile is served; the next upload is cut the same way.
TEST_F(ServerExecutable, AnUploadedUpdatesLibraryLoopIsCutAndJoinsAreServed)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "240"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("spinner: Update", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  auto str = [](const std::string& t) {
    XFile f;
    f.WriteString(t);
    return f.data;
  };
  const char* lines[] = {
    "for i = 1, 1e7 do local _ = table.unpack(T, 1, 900000) end",
    "for i = 1, 1e7 do collectgarbage() end",
    "for i = 1, 1e7 do string.find(A, B, 1, true) end",
  };
  uint16_t id = 0;
  uint64_t session = 2;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string marker = "hostile update " + std::to_string(id);
    const std::string text = "local T = {} for i = 1, 900000 do T[i] = i end\n"
                             "local A, B = string.rep('a', 1e7), string.rep('a', 1e5) .. 'b'\n"
                             "local Spinner = {}\n"
                             "function Spinner:Update(dt) Log('" + marker + "') " + line + " end\n"
                             "return Spinner\n";
    a.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str("Scripts/Components/Spinner.lua") + str(text), id++);
    ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = studio.Output();
        const size_t at = out.find(marker);
        return at != std::string::npos && out.find("Spinner.lua'", out.find("limit reached", at)) != std::string::npos;
      },
      90.0))
      << studio.Output();
    TestClient b(ui, session++);
    EXPECT_TRUE(b.Join()) << studio.Output();
  }
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
}

// One message of 256 new scripts adds its 256 marks to the list in one append, before the
// files land; the marks outlast the run as before.
TEST_F(ServerExecutable, AMessageOfNewScriptsAppendsAllItsMarksBeforeItsFiles)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  std::string chunk("\x02\x00\x00\x01\x00\x00", 6); // 256 files
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    const std::string path = "Scripts/Up/S" + std::to_string(i) + ".lua";
    chunk += str(path) + str("return {}\n");
    expected += path + "\n";
  }
  a.SendUI(chunk, 0);
  const fs::path last = mDir / "persist/Plexa/Scripts/Up/S255.lua";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(last); }, 60.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  std::ifstream marks(mDir / "persist/.client-scripts");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marks), std::istreambuf_iterator<char>()), expected);
}

// A list of uploaded scripts that cannot be read (a folder in its place, a file past what a
// start reads) leaves no way to tell the plexa's scripts from the clients': none runs, the
// list is left as it is, and a client's upload is refused rather than written unmarked.
TEST_F(ServerExecutable, AListOfUploadedScriptsThatCannotBeReadRunsNoScriptAndIsKept)
{
  struct Case {
    const char* name;
    bool folder;
  };
  for (const Case c : {Case{"a folder", true}, Case{"over 16 MiB", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path list = mDir / "persist/.client-scripts";
    fs::remove_all(list);
    if (c.folder) {
      fs::create_directories(list);
    } else {
      std::ofstream out(list, std::ios::binary);
      const std::string line = "Scripts/Server/ServerMain.lua\n";
      for (size_t written = 0; written <= (16u << 20); written += line.size()) out << line;
    }
    const auto size = c.folder ? 0 : fs::file_size(list);
    StudioProcess studio;
    ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
    ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
    EXPECT_NE(studio.Output().find("Server::LoadClientScriptMarks: cannot read '" + list.string() +
                                   "' (no script runs until it is repaired or removed)"),
              std::string::npos)
      << studio.Output();
    uint16_t voxel = 0, ui = 0;
    ASSERT_TRUE(ReadPorts(studio, voxel, ui));
    TestClient a(ui, 1);
    ASSERT_TRUE(a.Join());
    ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
    auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
    a.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str("Scripts/Up/New.lua") + str("Log('uploaded')\n"), 0);
    ASSERT_TRUE(studio.WaitForOutput("the server cannot mark as uploaded (refused)", 30.0)) << studio.Output();
    studio.Signal(SIGTERM);
    ASSERT_TRUE(studio.Wait(60.0));
    EXPECT_EQ(studio.Output().find("Fountain:"), std::string::npos) << "the plexa's server script ran";
    EXPECT_FALSE(fs::exists(mDir / "persist/Plexa/Scripts/Up/New.lua"));
    EXPECT_EQ(fs::is_directory(list), c.folder);
    if (!c.folder) {
      EXPECT_EQ(fs::file_size(list), size);
    }
  }
}

// The user's own edits of the server script in the studio's client folder (the folder its
// editor workspace opens, sent by the studio's client to its own server) are the user's:
// stored, neither marked nor run under the budget of code from outside, and the first one
// takes off the mark an earlier run left; a remote client's upload in the same run is marked.
TEST_F(ServerExecutable, TheUsersOwnEditsInTheStudiosClientFolderAreNeitherMarkedNorLimited)
{
  const std::string path = "Scripts/Server/ServerMain.lua";
  const fs::path list = mDir / "persist/.client-scripts";
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // At load a backup; every 100th frame 30,000,000 additions: past the 50,000,000
  // instructions of code from outside, within the budget of the plexa's own calls.
  const std::string probe =
    "local ownEdit = 'v1'\n"
    "local okBackup, backupError = pcall(function() Server:BackupPlexa() end)\n"
    "Log('Own edit ' .. ownEdit .. ': backup ' .. (okBackup and 'done' or ('refused: ' .. tostring(backupError))))\n"
    "local ownFrames, ownPrevious = 0, Callbacks.update\n"
    "Callbacks.update = function(dt)\n"
    "  if ownPrevious then ownPrevious(dt) end\n"
    "  ownFrames = ownFrames + 1\n"
    "  if ownFrames % 100 == 0 then\n"
    "    local x = 0\n"
    "    for i = 1, 30000000 do x = x + i end\n"
    "    Log('Own edit ' .. ownEdit .. ': step done')\n"
    "  end\n"
    "end\n";
  const fs::path served = mDir / "persist/Plexa" / path;
  const std::string original = read(served);
  std::ofstream(served, std::ios::trunc) << probe << original;
  // An earlier run marked the script as a client's upload.
  std::ofstream(list) << path << "\n";

  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "280"})));
  const std::string cut = "instruction limit reached: scripts from outside ran more than 50000000 instructions in '";
  ASSERT_TRUE(studio.WaitForOutput("Own edit v1: backup refused: Server:BackupPlexa: a world's uploaded scripts may "
                                   "not write outside the plexa", 120.0))
    << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput(cut, 120.0)) << studio.Output();
  EXPECT_EQ(Count(studio.Output(), "Own edit v1: step done"), 0u) << studio.Output();

  // The user's saves in the client's copy, each put in place whole, as editors save.
  const fs::path copy = studio.UserData() / "Plexa-Client" / path;
  ASSERT_TRUE(WaitFor([&] { return read(copy).find("local ownEdit = 'v1'") != std::string::npos; }, 120.0))
    << studio.Output();
  auto save = [&](const std::string& from, const std::string& to) {
    std::string text = read(copy);
    text.replace(text.find(from), from.size(), to);
    const fs::path temporary = copy.parent_path() / ".ServerMain.lua.saving";
    std::ofstream(temporary, std::ios::trunc) << text;
    fs::rename(temporary, copy);
  };
  size_t cutsBeforeTheSaves = 0;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"'v1'", "'v2'"}, {"'v2'", "'v3'"}}) {
    const std::string version = to.substr(1, 2);
    SCOPED_TRACE(version);
    const size_t before = studio.Output().size();
    save("local ownEdit = " + from, "local ownEdit = " + to);
    const std::string loaded = "Own edit " + version + ": backup done";
    ASSERT_TRUE(studio.WaitForOutput(loaded, 120.0)) << studio.Output().substr(before);
    ASSERT_TRUE(studio.WaitForOutput("Own edit " + version + ": step done", 120.0)) << studio.Output().substr(before);
    const std::string out = studio.Output();
    const size_t at = out.find(loaded, before);
    EXPECT_EQ(Count(out.substr(at), cut), 0u) << out.substr(at);
    EXPECT_NE(read(served).find("local ownEdit = " + to), std::string::npos);
    if (version == "v2") cutsBeforeTheSaves = Count(out.substr(0, at), cut);
    EXPECT_EQ(read(list), "");
  }

  // A remote client's upload in the same run keeps its mark.
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient remote(ui, 1);
  ASSERT_TRUE(remote.Join()) << studio.Output();
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  remote.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str("Scripts/Up/Remote.lua") + str("return {}\n"), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mDir / "persist/Plexa/Scripts/Up/Remote.lua"); }, 60.0))
    << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(read(list), "Scripts/Up/Remote.lua\n");
  std::printf("Own edits: %zu cut step(s) and a refused backup before the first save, none after either save; "
              "'.client-scripts' empty after the saves, '%s' after the remote upload\n",
              cutsBeforeTheSaves, read(list).c_str());
}

// A joined client's upload of the server's main script floods every stream a frame: 50 prints
// of 60,000 bytes (through the error handler's print), a Log line and an error of as much, ten
// requests of 8,000-byte URLs to a closed port with print as their callback. The standalone
// server's output keeps the world's bounds, names no long URL whole, refuses a URL past 8 KiB
// at the call, and keeps the bounds at the next start, when the upload runs with no client.
TEST_F(ServerExecutable, AnUploadsOutputKeepsTheWorldsBoundsOnTheWholeServerPath)
{
  // Its lines are long: a failure shows the last of the output, each line's start.
  const auto Tail = [](const std::string& out) {
    std::string shown;
    size_t from = out.size() > 400000 ? out.find('\n', out.size() - 400000) : 0;
    for (size_t at = from; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size());
      shown += out.substr(at, std::min<size_t>(end - at, 200)) + "\n";
      at = end + 1;
    }
    return shown.substr(shown.size() > 20000 ? shown.size() - 20000 : 0);
  };
  const std::string flood = "local Main = {}\n"
                            "local frames, big, refusal = 0, string.rep('p', 60000), 'none'\n"
                            "local previous = Callbacks.update\n"
                            "Callbacks.update = function(dt)\n"
                            "  if previous then previous(dt) end\n"
                            "  frames = frames + 1\n"
                            "  if frames == 1 then\n"
                            "    local ok, e = pcall(Server.HttpGet, Server, 'http://127.0.0.1:1/' .. "
                            "string.rep('v', 9000), {}, print)\n"
                            "    refusal = tostring(e)\n"
                            "  end\n"
                            "  if frames > 60 and frames % 30 == 0 then Log('Upload flood: done; ' .. refusal) end\n"
                            "  if frames > 20 then return end\n"
                            "  for i = 1, 50 do print(frames .. ':' .. i .. big) end\n"
                            "  Log(frames .. big)\n"
                            "  for i = 1, 10 do\n"
                            "    Server:HttpGet('http://127.0.0.1:1/' .. frames .. ':' .. i .. string.rep('u', 8000), {}, "
                            "print)\n"
                            "  end\n"
                            "  error(frames .. big, 0)\n"
                            "end\n"
                            "return Main\n";
  const std::vector<std::string> args = {"-no-connection-ticket", "-keep-server-open",
                                         "-auto-exit-after", "200"};
  const std::string refused =
    "Upload flood: done; Server:HttpGet refused a URL of 9019 bytes (at most 8192 for a world's scripts)";
  const auto check = [&](const std::string& out, const char* run) {
    SCOPED_TRACE(run);
    EXPECT_GE(Count(out, refused), 1u) << Tail(out);
    // Two streams of the world's (print's, the log's) at their bound a frame and a second,
    // a minute's worth saved up, and the server's own lines: 60 MB of prints before.
    EXPECT_LT(out.size(), 2u * 1024 * 1024);
    EXPECT_EQ(out.find(std::string(300, 'u')), std::string::npos) << "a world's URL is cut in every line";
    EXPECT_GE(Count(out, " lines of the world's scripts were dropped and "), 1u);
    std::printf("Upload flood (%s): %zu bytes of output\n", run, out.size());
  };
  {
    StudioProcess studio;
    studio.executable = KE_STUDIO_SERVER_EXE;
    ASSERT_TRUE(studio.Start(Args(args)));
    ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
    uint16_t voxel = 0, ui = 0;
    ASSERT_TRUE(ReadPorts(studio, voxel, ui));
    TestClient a(ui, 1);
    ASSERT_TRUE(a.Join());
    ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
    XFile upload;
    upload.WriteU16(2);
    upload.WriteU32(1);
    upload.WriteString("Scripts/Server/ServerMain.lua");
    upload.WriteString(flood);
    a.SendUI(upload.data, 0);
    ASSERT_TRUE(studio.WaitForOutput("Upload flood: done", 120.0)) << Tail(studio.Output());
    a.Close();
    studio.Signal(SIGINT);
    ASSERT_TRUE(studio.Wait(60.0));
    check(studio.Output(), "uploaded");
  }
  StudioProcess again;
  again.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(again.Start(Args(args)));
  ASSERT_TRUE(again.WaitForOutput("Upload flood: done", 120.0)) << Tail(again.Output());
  again.Signal(SIGINT);
  ASSERT_TRUE(again.Wait(60.0));
  check(again.Output(), "restarted");
}

// The plexa's own script that never returns: each call into the server's scripts has a
// budget of its own, so the start ends and clients are served; an operator who lifts the
// budget gets a frame thread that stays on the loop.
TEST_F(ServerExecutable, APlexaScriptThatNeverReturnsEndsAtTheCallBudget)
{
  const fs::path serverScript = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
  std::ofstream(serverScript) << "Log('own spin') while true do end\n";
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(
    Args({"-auto-exit-after", "120", "-server-script-max-instructions", "20000000", "-no-connection-ticket"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 120.0)) << studio.Output();
  // The line names the option that lifts the budget, and its value.
  EXPECT_NE(studio.Output().find("instruction limit reached: one call of the scripts ran more than 20000000 "
                                 "instructions (-server-script-max-instructions 20000000)"),
            std::string::npos)
    << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
}

// A step of the plexa's own server script of 100,000,000 additions, without any option:
// the default budget of a call is ten times that, so the step runs to its end; a cut
// there stopped every run of such a world.
TEST_F(ServerExecutable, APlexaScriptsLongStepRunsWithinTheDefaultCallBudget)
{
  const fs::path serverScript = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
  ASSERT_TRUE(InsertBeforeLast(serverScript, "return Server",
                               "do local s = 0 for i = 1, 100000000 do s = s + 1 end Log('long step done ' .. s) end\n"));
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "200", "-no-connection-ticket"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 180.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("long step done 100000000"), std::string::npos) << studio.Output();
  EXPECT_EQ(studio.Output().find("instruction limit reached"), std::string::npos) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
}

// A developer's remote run leaves code where the server's own per-frame script calls it:
// a loop in the strings' metatable is refused outright, so later frames run as before; a
// loop in a function the frame calls ends at the budget of code from outside each frame,
// and the server serves on and ends on a signal.
TEST_F(ServerExecutable, CodeLeftByARemoteRunCannotHoldTheFrameThread)
{
  const fs::path serverScript = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
  ASSERT_TRUE(InsertBeforeLast(serverScript, "Burst(self, dt)",
                               "Ticks = (Ticks or 0) + 1 local probe = ('tick'):upper() "
                               "if Ticks % 20 == 0 then Log('frames go on ' .. probe) end "
                               "if OnTick then OnTick() end "));
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(
    studio.Start(Args({"-auto-exit-after", "120", "-force-ui-layout", "DevDebug", "-no-connection-ticket"})));
  ASSERT_TRUE(studio.WaitForOutput("frames go on TICK", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();

  a.SendUI(RunLuaChunk("Log('remote run one') getmetatable('').__index = function() while true do end end", 1), 0);
  ASSERT_TRUE(studio.WaitForOutput("remote run one", 30.0)) << studio.Output();
  const size_t ticks = Count(studio.Output(), "frames go on TICK");
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "frames go on TICK") >= ticks + 3; }, 30.0))
    << studio.Output();

  a.SendUI(RunLuaChunk("Log('remote run two') function OnTick() while true do end end", 2), 1);
  ASSERT_TRUE(studio.WaitForOutput("remote run two", 30.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("instruction limit reached: scripts from outside", 60.0)) << studio.Output();
  // The studio's own client may join at any time: b's join is one line more than before.
  const size_t joined = Count(studio.Output(), "New client ");
  TestClient b(ui, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "New client ") > joined; }, 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
}

// An upload that makes its loop with load(): the loaded chunk is the upload's own, so the
// budget of code from outside stops it, not only the per-call budget of the server's code.
TEST_F(ServerExecutable, ALoopAnUploadMakesWithLoadIsStoppedByTheOutsideBudget)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120", "-server-script-max-instructions", "0"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(t.size())) + t; };
  const std::string path = "Scripts/Server/ServerMain.lua";
  const std::string text = "Log('uploaded loader') local spin = load('while true do end', '=own') spin()\n";
  a.SendUI(std::string("\x02\x00\x01\x00\x00\x00", 6) + str(path) + str(text), 0);
  ASSERT_TRUE(studio.WaitForOutput("uploaded loader", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("instruction limit reached: scripts from outside", 60.0)) << studio.Output();
  // The studio's own client may join at any time: b's join is one line more than before.
  const size_t joined = Count(studio.Output(), "New client ");
  TestClient b(ui, 2);
  ASSERT_TRUE(b.Join());
  ASSERT_TRUE(WaitFor([&] { return Count(studio.Output(), "New client ") > joined; }, 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
}

// An uploaded script that builds a chain of 100,000 objects is refused at the nesting
// bound with a refusal that says why, and the server still ends promptly on a signal.
TEST_F(ServerExecutable, AnUploadedDeepChainIsRefusedAndTheServerEndsPromptly)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  const std::string text = "Log('deep upload') local cur for i = 1, 100000 do cur = Scene:CreateObject('n', cur) end\n";
  a.SendUI(Chunk(UIBufferChunk::LuaScripts, [&](XFile& m) {
             m.WriteU32(1);
             m.WriteString("Scripts/Server/ServerMain.lua");
             m.WriteString(text);
           }),
           0);
  ASSERT_TRUE(studio.WaitForOutput("deep upload", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("Failed to create object. Objects nest at most 199 levels deep.", 60.0))
    << studio.Output();
  const auto t0 = std::chrono::steady_clock::now();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(5.0)) << studio.Output();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_EQ(studio.Output().find("Ending the process after"), std::string::npos) << studio.Output();
}

// Chunk 12 (a client's Lua error lines) sent by a client nobody asked, 24 lines of 32 MiB:
// what is kept for the next answer stays within its caps (each line cut, the answer's
// bytes bounded), so the server's memory is back near where it was.
TEST_F(McpBridgeServer, UnaskedClientErrorLinesAreKeptWithinTheCaps)
{
  StudioProcess studio;
  // Freed blocks are not held back by the sanitiser: the resident set shows what is kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  studio.env = {"ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0"};
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "200"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient a(ui, 1);
  ASSERT_TRUE(a.Join());
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t before = ResidentKiB(studio.Pid());
  ASSERT_GT(before, 0u);
  const std::string line(32u << 20, 'e');
  uint32_t index = 0;
  for (int i = 0; i < 24; ++i) {
    a.SendUI(Chunk(UIBufferChunk::GetLuaErrorsFromClientResult, [&](XFile& m) { m.SaveStringVector({line}); }),
             index++);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // one a frame or so: the client stays
  }
  // Refused without DevDebug and logged: every message before it was handled.
  a.SendUI(RunLuaChunk("return 1", 1), index++);
  ASSERT_TRUE(studio.WaitForOutput("asked for RunLuaOverNetwork without DevDebug (refused)", 120.0)) << studio.Output();
  EXPECT_TRUE(a.Connected());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t after = ResidentKiB(studio.Pid());
  EXPECT_LT(after, before + (64u << 10)) << before << " KiB before, " << after << " KiB after";
  studio.Signal(SIGTERM);
  EXPECT_TRUE(studio.Wait(60.0));
}

// A script that never returns holds the frame thread, which then never takes the exit
// request of a signal: the signal watcher ends the process itself and says why.
TEST_F(ServerExecutable, ASignalEndsAServerWhoseFrameThreadIsStuck)
{
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "120", "-server-script-max-instructions", "0"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  const fs::path serverScript = mDir / "persist/Plexa/Scripts/Server/ServerMain.lua";
  std::ofstream(serverScript) << "Log('spinning for good') while true do end\n";
  ASSERT_TRUE(studio.WaitForOutput("spinning for good", 30.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Ending the process after SIGTERM: the frame thread is stuck on"), std::string::npos)
    << studio.Output();
}

// One signal ends a process whose exit hangs after it began (a world's onClose that never
// returns, on the studio and the server alike; a held exit on the client, whose world code
// the frame's clock already ends): within the bound, with the reason logged.
TEST_F(ServerExecutable, OneSignalEndsAProcessWhoseExitHangsWithinTheBound)
{
  ASSERT_TRUE(InsertBeforeLast(mDir / "persist/Plexa/Scripts/Server/ServerMain.lua", "return Server",
                               "Callbacks = Callbacks or {}\n"
                               "Callbacks.onClose = function()\n"
                               "  Log('The world holds the exit') while true do end\n"
                               "end\n"));
  // The server flavour on a copy of its own and its own ports, so that the three run at
  // once and the bound is waited for once.
  fs::copy(mDir / "persist", mDir / "persist2", fs::copy_options::recursive);
  const uint16_t serverBase = FreePortPair();
  ASSERT_NE(serverBase, 0);
  struct Case {
    const char* executable;
    std::vector<std::string> args;
    const char* ready;
    const char* held;
  };
  const Case cases[] = {
    {KE_STUDIO_EXE, Args({"-server-script-max-instructions", "0"}), "Server::CheckLoadScene - Done",
     "The world holds the exit"},
    {KE_STUDIO_SERVER_EXE,
     {"-windowless", "-force-stdout-logsink", "-use-persist-folder", (mDir / "persist2").string(), "-server-port",
      std::to_string(serverBase), "-server-script-max-instructions", "0"},
     "Server::CheckLoadScene - Done", "The world holds the exit"},
    {KE_STUDIO_CLIENT_EXE,
     {"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port", "1", "-exit-hang-test"},
     "Studio::Init done.", "Closing Kelvane Studio"},
  };
  StudioProcess processes[3];
  for (size_t i = 0; i < 3; ++i) {
    processes[i].executable = cases[i].executable;
    std::vector<std::string> args = cases[i].args;
    args.insert(args.end(), {"-auto-exit-after", "200"});
    ASSERT_TRUE(processes[i].Start(args));
  }
  for (size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(processes[i].WaitForOutput(cases[i].ready, 120.0)) << processes[i].Output();
  // Past the start-up's own rule: their frame loops run.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto signalled = std::chrono::steady_clock::now();
  for (StudioProcess& p : processes) p.Signal(SIGTERM);
  for (size_t i = 0; i < 3; ++i) {
    StudioProcess& studio = processes[i];
    SCOPED_TRACE(cases[i].executable);
    ASSERT_TRUE(studio.WaitForOutput(cases[i].held, 60.0)) << studio.Output();
    ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("%s: gone %.1f s after one SIGTERM\n", cases[i].executable, seconds);
    EXPECT_EQ(studio.ExitCode(), 3) << studio.Output();
    EXPECT_NE(studio.Output().find("Ending the process after SIGTERM: the exit has not finished within "),
              std::string::npos)
      << studio.Output();
  }
}

TEST_F(ServerExecutable, AStandaloneServerClosesAfterItsLastClientUnlessKeptOpen)
{
  for (bool keepOpen : {false, true}) {
    SCOPED_TRACE(keepOpen);
    // The server flavour: a studio's own client would stay connected as a second client.
    StudioProcess studio;
    studio.executable = KE_STUDIO_SERVER_EXE;
    std::vector<std::string> extra = {"-standalone-server", "-no-connection-ticket", "-auto-exit-after", "8"};
    if (keepOpen) extra.push_back("-keep-server-open");
    ASSERT_TRUE(studio.Start(Args(extra)));
    ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
    uint16_t voxel = 0, ui = 0;
    ASSERT_TRUE(ReadPorts(studio, voxel, ui));
    {
      TestClient c(ui, 3);
      ASSERT_TRUE(c.Join());
      ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
      c.Close();
    }
    ASSERT_TRUE(studio.Wait(60.0));
    const std::string out = studio.Output();
    const std::string autoClose =
      "reason: standalone server auto-close: no clients connected anymore (1 connections total)";
    EXPECT_EQ(out.find(autoClose) != std::string::npos, !keepOpen) << out;
    EXPECT_EQ(out.find("reason: auto-exit-after elapsed") != std::string::npos, keepOpen);
  }
}

// An empty persist folder: the plexa gets its own copy of every stock shader with the
// manifest and the first-seed line, and only the Lua files of the stock UI folder; a
// second start finds everything in sync and writes and logs nothing of it. Nothing else of
// the sample plexa is copied in (an empty plexa has no editor tools prefab); each start
// names the plexa it serves.
TEST_F(ServerExecutable, AnEmptyPersistFolderIsSeededOnceFromStock)
{
  fs::remove_all(mDir / "persist/Plexa");
  const fs::path stock = fs::path(KE_SOURCE_ROOT) / "Data";
  size_t shaders = 0;
  for (const auto& e : fs::recursive_directory_iterator(stock / "Shaders"))
    if (e.is_regular_file() && e.path().extension() != ".qva") ++shaders;
  const fs::path plexa = mDir / "persist/Plexa";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    StudioProcess studio;
    ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "4"})));
    ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
    ASSERT_TRUE(studio.Wait(60.0));
    const std::string out = studio.Output();
    const std::string seeded =
      "Seeded plexa shader overrides into '" + (plexa / "Shaders").string() + "' (" + std::to_string(shaders) + " files)";
    EXPECT_EQ(out.find(seeded) != std::string::npos, run == 0) << out;
    EXPECT_EQ(out.find("Plexa shader overrides in"), std::string::npos);
    EXPECT_EQ(out.find("Plexa UI overrides in"), std::string::npos);
    EXPECT_NE(out.find("Editor Tools prefab '7810e8b97b852e4bd0b6a004d23dcc69' not found in asset source 'Plexa-Server'."),
              std::string::npos)
      << out;
    EXPECT_EQ(out.find("Server: seeded the empty plexa"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "Server: serving the plexa '" + plexa.string() + "'"), 1u) << out;
    EXPECT_EQ(out.find("Sample plexa: server script loaded"), std::string::npos) << out;
    EXPECT_EQ(studio.ExitCode(), 0);
    for (const char* file : {"Scripts/Server/ServerMain.lua", "Voxels/Terrain.kevv"})
      EXPECT_FALSE(fs::exists(plexa / file)) << file;
    EXPECT_TRUE(fs::is_regular_file(plexa / "Shaders/.seeded"));
    for (const auto& e : fs::recursive_directory_iterator(plexa / "UI"))
      if (e.is_regular_file() && e.path().filename() != ".seeded") {
        EXPECT_TRUE(e.path().extension() == ".lua" || e.path().string().ends_with(".lua.qva")) << e.path();
      }
  }
}

// A pid that certainly ran and ended: a child reaped here.
pid_t EndedProcessId()
{
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// What a killed writer left beside its target goes at the next start; a temporary of a
// live process stays.
TEST_F(ServerExecutable, TemporariesOfEndedProcessesAreRemovedAtStart)
{
  const std::string dead = std::to_string(EndedProcessId());
  const fs::path plexa = mDir / "persist/Plexa";
  const fs::path stale[] = {plexa / ("Scripts/Client/ClientMain.lua.tmp" + dead + "-0"),
                            plexa / ("Scripts/Client/ClientMain.lua.qva.tmp" + dead + "-12")};
  const fs::path live = plexa / ("Scripts/Client/ClientMain.lua.tmp" + std::to_string(::getpid()) + "-0");
  for (const fs::path& p : stale) std::ofstream(p) << "half a scr";
  std::ofstream(live) << "being written";
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "4"})));
  ASSERT_TRUE(studio.WaitForOutput("Server::CheckLoadScene - Done", 60.0)) << studio.Output();
  ASSERT_TRUE(studio.Wait(60.0));
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Server::Init: removed 2 temporary file(s) of ended processes from the plexa"), std::string::npos)
    << out;
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_regular_file(live));
  EXPECT_TRUE(fs::is_regular_file(plexa / "Scripts/Client/ClientMain.lua"));
}

// Under a file-size limit a write past it fails and is reported; the server goes on and
// takes the next upload.
TEST_F(ServerExecutable, AWritePastTheFileSizeLimitFailsWithoutEndingTheServer)
{
  ASSERT_TRUE(fs::exists("/usr/bin/prlimit"));
  StudioProcess studio;
  studio.executable = "/usr/bin/prlimit";
  std::vector<std::string> args = {"--fsize=2097152", KE_STUDIO_SERVER_EXE};
  for (const std::string& a : Args({"-no-connection-ticket", "-auto-exit-after", "40"})) args.push_back(a);
  ASSERT_TRUE(studio.Start(args));
  ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
  uint16_t voxel = 0, ui = 0;
  ASSERT_TRUE(ReadPorts(studio, voxel, ui));
  TestClient client(ui, 9);
  ASSERT_TRUE(client.Join()) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("New client ", 30.0)) << studio.Output();
  auto upload = [](const std::string& path, const std::string& text) {
    XFile m;
    m.WriteU16(UIBufferChunk::LuaScripts);
    m.WriteU32(1);
    m.WriteString(path);
    m.WriteString(text);
    return m.data;
  };
  const fs::path scripts = mDir / "persist/Plexa/Scripts";
  client.SendUI(upload("Scripts/Big.lua", "--" + std::string(3u << 20, 'x')), 0);
  ASSERT_TRUE(studio.WaitForOutput("File too large", 30.0)) << studio.Output();
  client.SendUI(upload("Scripts/Small.lua", "return 1"), 1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(scripts / "Small.lua"); }, 30.0)) << studio.Output();
  EXPECT_FALSE(studio.Wait(0.5)) << "ended with " << studio.ExitCode();
  EXPECT_FALSE(fs::exists(scripts / "Big.lua"));
  for (const auto& e : fs::directory_iterator(scripts))
    EXPECT_EQ(e.path().filename().string().find("Big.lua.tmp"), std::string::npos) << e.path();
  const std::string out = studio.Output();
  EXPECT_NE(out.find("WriteBinaryFileAtomic: writing '" + (scripts / "Big.lua").string() + ".tmp"), std::string::npos)
    << out;
  client.Close();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.ExitCode(), 0);
}

} // namespace
} // namespace ke::studio::test
