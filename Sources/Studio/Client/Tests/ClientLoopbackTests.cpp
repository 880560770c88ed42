// The client against two real server ends on loopback: it connects, acknowledges the UI
// stream from its frame step, and a hostile server's messages meet their errors and caps
// while the client's frames go on and later messages still apply.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSync.h"
#include "Core/MemoryStats.h"
#include "Core/System/SystemServices.h"
#include "Core/Tests/LogCapture.h"
#include "Network/Stream/TcpClient.h"
#include "Network/Stream/TcpServer.h"
#include "Render/Backend/Common/ShaderTranslation.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Studio/Client/ClientShaders.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

class LoopbackShell final : public ShellServices {
public:
  explicit LoopbackShell(fs::path dir) : mDir(std::move(dir)) {}
  FilePath GetAppDataFolder() const override { return FilePath(mDir / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(mDir / "user"); }
  bool HostsServer() const override { return true; }
  bool UsesLocalServerPorts() const override { return true; }
  bool GetInProcessServerPorts(uint16_t& voxel, uint16_t& ui) const override
  {
    voxel = voxelPort;
    ui = uiPort;
    return true;
  }
  uint16_t voxelPort = 0, uiPort = 0;

private:
  fs::path mDir;
};

TEST_F(ClientTest, AHostileServerMeetsTheErrorsAndCapsWhileTheFramesGoOn)
{
  ke::test::LogCapture log;
  {
    // Acknowledged from the frame step: the UI stream reaches Connected.
    LoopbackWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    Client& client = *world.client;
    auto frames = [&](auto done) { return world.Frames(done, 20.0); };
    uint32_t next = 0;
    auto send = [&](std::string body, uint32_t marker = kUIMessageMarker) {
      XFile m;
      m.WriteU32(marker);
      m.WriteU32(next++);
      m.data += body;
      return world.SendUI(std::move(m));
    };
    auto chunk = [](uint16_t type, const ChunkFields& fields) {
      XFile m;
      EXPECT_TRUE(WriteChunk(m, ChunkDirection::ToClient, type, fields));
      return m.data;
    };
    struct Hostile {
      const char* name;
      std::string body;
      uint32_t marker;
      const char* line;
    } table[] = {
      {"forged file count", std::string("\x15\x00\xff\xff\xff\x7f", 6), kUIMessageMarker, "is short or malformed"},
      {"client-only chunk", chunk(UIBufferChunk::ClientPermission, {uint16_t{1}}) + std::string("\x07\x00", 2),
       kUIMessageMarker, "wrong chunk"},
      {"catalogue stated too large",
       chunk(UIBufferChunk::Hello, {uint64_t{5}, uint16_t{1}, Guid(), std::string(), uint32_t{0}, uint32_t{1},
                                    uint8_t{1}, ChunkBytes{std::string("\x28\xb5\x2f\xfd\xe0", 5) + std::string(7, '\0') +
                                                           std::string("\x01", 1)}}),
       kUIMessageMarker, "failed to decompress the asset catalogue"},
      {"sync record of no kind", std::string("\x00\x00\x00\x00\x0c\x00", 6), kSyncMessageMarker, "wrong message type"},
      {"unknown marker", "x", 0xC7C7C7AAu, "wrong chunk!"},
    };
    for (const Hostile& h : table) {
      SCOPED_TRACE(h.name);
      ASSERT_TRUE(send(h.body, h.marker));
      EXPECT_TRUE(frames([&] { return CountLines(log, h.line) >= 1; }));
    }
    // The client is still served and applies what follows.
    ASSERT_TRUE(send(chunk(UIBufferChunk::NetworkThrottlingNow, {}) + chunk(UIBufferChunk::ClientPermission, {uint16_t{2}})));
    EXPECT_TRUE(frames([&] { return client.GetClientPermission() == 2; }));
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Connected);
  }
}

// A server that tunnels 16 MiB messages under numbers that never come due: the client
// parks at most 64 MiB of them, then drops the server with a line saying why.
TEST_F(ClientTest, TunnelledMessagesThatNeverComeDueEndTheConnectionAt64MiB)
{
  ke::test::LogCapture log;
  {
    LoopbackWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    Client& client = *world.client;
    size_t most = 0;
    // What is parked is read before each frame, which may drop it.
    auto frames = [&](auto done) {
      return WaitFor(
        [&] {
          if (network::ClientStream* s = GetSceneStreamSlot().get())
            most = std::max<size_t>(most, s->GetTaggedBytes(Client::kChannelMessageMarker));
          client.EarlyUpdate();
          client.LateUpdate();
          return done();
        },
        30.0);
    };
    const size_t before = static_cast<size_t>(system::GetWorkingSetMB());
    for (uint32_t number = 1; number <= 12; ++number) {
      XFile m;
      m.WriteU32(Client::kChannelMessageMarker);
      m.WriteU32(number);
      m.data += std::string((16u << 20) - 8, '\x5a');
      if (!world.SendUI(std::move(m))) break;
    }
    EXPECT_TRUE(frames([&] {
      return CountLines(log, "more than 64 MiB of messages waiting, disconnecting") == 1;
    }));
    EXPECT_EQ(CountLines(log, "would park more than 64 MiB"), 1u);
    // The client ended it, not the server: the log, the status and the view say so and why.
    const std::string said = "the client ended the connection to the studio server on 127.0.0.1:";
    const std::string why = ": more than 64 MiB of the server's messages waited to be taken";
    EXPECT_TRUE(frames([&] { return CountLines(log, "Client: connection lost: " + said) == 1; }));
    EXPECT_EQ(CountLines(log, why), 1u);
    EXPECT_EQ(CountLines(log, "went away"), 0u);
    ASSERT_FALSE(mShell->statuses.empty());
    EXPECT_EQ(mShell->statuses.back().rfind("Connection lost: " + said, 0), 0u) << mShell->statuses.back();
    EXPECT_NE(mShell->statuses.back().find(why), std::string::npos) << mShell->statuses.back();
    const std::vector<std::string> notices = client.CollectViewNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(), mShell->statuses.back());
    EXPECT_LE(most, network::ClientStream::kTaggedQueueBytes);
    EXPECT_NE(GetSceneStreamSlot()->GetState(), State::Connected);
    EXPECT_EQ(GetSceneStreamSlot()->GetTaggedBytes(Client::kChannelMessageMarker), 0u);
    std::printf("12 tunnelled messages of 16 MiB never due: at most %zu MiB parked, resident %zu MiB -> %zu MiB\n",
                most >> 20, before, static_cast<size_t>(system::GetWorkingSetMB()));
  }
}

// A relay on loopback between the client and one server end: it passes every byte both
// ways until told to stall, then passes nothing from the server until let go again (the
// server's bytes wait in the sockets meanwhile). Told to drip, it passes the server's bytes
// one every quarter second; told to stall upstream, it reads nothing from the client.
class StallingRelay {
public:
  explicit StallingRelay(uint16_t upstream) : mUpstream(upstream)
  {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(mListen, 4);
    socklen_t len = sizeof addr;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] { Run(); });
  }
  ~StallingRelay()
  {
    mStop = true;
    mThread.join();
    for (int fd : {mListen, mClient, mServer})
      if (fd >= 0) ::close(fd);
  }
  uint16_t GetPort() const { return mPort; }
  void SetStalled(bool stalled) { mStalled = stalled; }
  void SetDripping(bool dripping) { mDripping = dripping; }
  void SetStalledUpstream(bool stalled) { mStalledUpstream = stalled; }
  size_t GetDripped() const { return mDripped; }

private:
  void Run()
  {
    while (!mStop) {
      if (mClient < 0) {
        pollfd p{mListen, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        mClient = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        mServer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(mUpstream);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(mServer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        continue;
      }
      const bool stalled = mStalled, upstream = !mStalledUpstream;
      pollfd p[2] = {{mClient, static_cast<short>(upstream ? POLLIN : 0), 0},
                     {mServer, static_cast<short>(stalled ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (upstream && (p[0].revents & (POLLIN | POLLHUP)) && !Pass(mClient, mServer)) return;
      if (stalled || !(p[1].revents & (POLLIN | POLLHUP))) continue;
      if (!mDripping) {
        if (!Pass(mServer, mClient)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!Pass(mServer, mClient, 1)) return;
      ++mDripped;
    }
  }
  static bool Pass(int from, int to, size_t most = 65536)
  {
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, std::min(most, sizeof buffer), 0);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  uint16_t mUpstream;
  uint16_t mPort = 0;
  int mListen = -1, mClient = -1, mServer = -1;
  std::atomic<bool> mStop{false}, mStalled{false}, mDripping{false}, mStalledUpstream{false};
  std::atomic<size_t> mDripped{0};
  std::thread mThread;
};

// A server's two ends behind a relay each, their ports given to the test shell as the
// in-process server's.
struct RelayedEnds {
  explicit RelayedEnds(TestShell& shell)
      : voxelEnd(MakeEnd("voxel-stream", 41)), uiEnd(MakeEnd("scene-stream", 97)),
        voxel(voxelEnd ? voxelEnd->GetPort() : 0), ui(uiEnd ? uiEnd->GetPort() : 0)
  {
    shell.localVoxelPort = voxel.GetPort();
    shell.localUIPort = ui.GetPort();
  }
  bool Made() const { return voxelEnd && uiEnd; }
  // Whether the view says the server is silent.
  // Joins client through the relays; a silence is said after silentSeconds.
  static bool Join(Client& client, double silentSeconds)
  {
    client.Init(true);
    client.GetServerSilence().SetSilentSeconds(silentSeconds);
    client.Connect();
    return RunFrames(client, [] { return GetSceneStreamSlot()->GetState() == State::Connected; }, 30.0);
  }

  static bool SaidSilent(const Client& client)
  {
    for (const std::string& line : client.CollectViewNotices())
      if (line.find("no whole message has come from the server for") != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<network::TcpServer> voxelEnd, uiEnd;
  StallingRelay voxel, ui;
};

// A joined server that stops sending (it answered the join) is said in the status and over
// the view while it stays silent, and no longer once it sends again; the connection stays
// up meanwhile.
TEST_F(ClientTest, AJoinedServerThatGoesSilentIsSaidUntilItSendsAgain)
{
  RelayedEnds ends(*mShell);
  ASSERT_TRUE(ends.Made());
  StallingRelay& voxelRelay = ends.voxel;
  StallingRelay& uiRelay = ends.ui;
  ke::test::LogCapture log;
  {
    Client client;
    ASSERT_TRUE(RelayedEnds::Join(client, 1.5));
    auto frames = [&](auto done, double seconds = 20.0) { return RunFrames(client, done, seconds); };
    auto noticed = [&] { return RelayedEnds::SaidSilent(client); };
    // Pinged on both streams, a live server is never silent.
    EXPECT_FALSE(frames(noticed, 2.0));
    EXPECT_EQ(mShell->serverSilence, "");

    voxelRelay.SetStalled(true);
    uiRelay.SetStalled(true);
    ASSERT_TRUE(frames(noticed));
    EXPECT_EQ(mShell->serverSilence.rfind("no whole message has come from the server for ", 0), 0u);
    EXPECT_EQ(CountLines(log, "Client: no whole message has come from the server for"), 1u);
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Connected);

    voxelRelay.SetStalled(false);
    uiRelay.SetStalled(false);
    ASSERT_TRUE(frames([&] { return !noticed(); }));
    EXPECT_EQ(mShell->serverSilence, "");
    EXPECT_EQ(CountLines(log, "Client: the server sends again"), 1u);
    // A stall of the voxel stream alone (not acknowledged here, so not watched) does not
    // hide that the UI stream answers; the UI stream alone going silent is said.
    voxelRelay.SetStalled(true);
    EXPECT_FALSE(frames(noticed, 2.0));
    uiRelay.SetStalled(true);
    EXPECT_TRUE(frames(noticed));
    // A connection that ends while the server is silent takes the notice with it, and the
    // log does not say that the server sends again.
    client.ResetConnectionState("");
    EXPECT_TRUE(frames([&] { return !noticed(); }));
    EXPECT_EQ(mShell->serverSilence, "");
    EXPECT_EQ(CountLines(log, "Client: the server sends again"), 1u);
    uiRelay.SetStalled(false);
    voxelRelay.SetStalled(false);
    client.Shutdown();
  }
}

// A server whose bytes drip in (one every quarter second, so that no message completes for
// seconds) leaves the world as frozen as one that sends nothing: it is said silent while its
// bytes still arrive, and no longer once its messages come whole again.
TEST_F(ClientTest, AServerWhoseBytesCompleteNoMessageIsSaidSilent)
{
  RelayedEnds ends(*mShell);
  ASSERT_TRUE(ends.Made());
  StallingRelay& voxelRelay = ends.voxel;
  StallingRelay& uiRelay = ends.ui;
  ke::test::LogCapture log;
  {
    Client client;
    ASSERT_TRUE(RelayedEnds::Join(client, 2.0));
    auto frames = [&](auto done, double seconds = 30.0) { return RunFrames(client, done, seconds); };
    auto noticed = [&] { return RelayedEnds::SaidSilent(client); };
    EXPECT_FALSE(frames(noticed, 3.0));
    voxelRelay.SetDripping(true);
    uiRelay.SetDripping(true);
    const size_t dripped = uiRelay.GetDripped();
    ASSERT_TRUE(frames(noticed));
    EXPECT_GE(uiRelay.GetDripped(), dripped + 4) << "bytes went on arriving";
    EXPECT_EQ(mShell->serverSilence.rfind("no whole message has come from the server for ", 0), 0u);
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Connected);
    voxelRelay.SetDripping(false);
    uiRelay.SetDripping(false);
    ASSERT_TRUE(frames([&] { return !noticed(); }));
    EXPECT_EQ(mShell->serverSilence, "");
    client.Shutdown();
  }
}

// A server that reads nothing the client sends: past the send queue's cap the client ends
// the connection itself, and the log, the status and the view say that it did and why.
TEST_F(ClientTest, AServerThatReadsNothingIsDroppedByTheClientWhichSaysWhy)
{
  RelayedEnds ends(*mShell);
  ASSERT_TRUE(ends.Made());
  StallingRelay& uiRelay = ends.ui;
  ke::test::LogCapture log;
  {
    Client client;
    client.Init(true);
    client.Connect();
    auto frames = [&](auto done) { return RunFrames(client, done, 30.0); };
    ASSERT_TRUE(frames([] { return GetSceneStreamSlot()->GetState() == State::Connected; }));
    auto* tcp = dynamic_cast<network::TcpClient*>(GetSceneStreamSlot()->GetClient());
    ASSERT_NE(tcp, nullptr);
    tcp->SetSendBacklogCap(1u << 20);
    uiRelay.SetStalledUpstream(true);
    // Until the cap trips: the stream's state changes only at a later frame.
    for (int i = 0; i < 256 && tcp->GetOwnEndReason().empty(); ++i) {
      XFile message;
      message.data.assign(256u << 10, '\x5a');
      client.SendMessageScene(std::move(message));
    }
    const std::string said = "the client ended the connection to the studio server on 127.0.0.1:" +
                             std::to_string(uiRelay.GetPort()) + ": the server left more than 1 MiB unread in the send queue";
    EXPECT_TRUE(frames([&] { return CountLines(log, "Client: connection lost: " + said) == 1; }));
    EXPECT_EQ(CountLines(log, "went away"), 0u);
    ASSERT_FALSE(mShell->statuses.empty());
    EXPECT_EQ(mShell->statuses.back(), "Connection lost: " + said);
    const std::vector<std::string> notices = client.CollectViewNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(), "Connection lost: " + said);
    uiRelay.SetStalledUpstream(false);
    client.Shutdown();
  }
}

// A client that closes says nothing of a lost connection: its server did not go away.
TEST_F(ClientTest, AClosingClientLosesNoConnection)
{
  ke::test::LogCapture log;
  {
    LoopbackWorld world(*mShell);
    ASSERT_TRUE(world.connected);
    log.Reset();
    world.client->Shutdown();
    EXPECT_EQ(CountLines(log, "Connection to server lost"), 0u);
    // The server ends see the client go.
    EXPECT_TRUE(WaitFor(
      [&] {
        std::vector<uint64_t> ids;
        world.UI().GetClientIds(ids);
        return ids.empty();
      },
      20.0));
  }
}

// A server end that keeps every UI message it receives.
struct RecordingEnd {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::unique_ptr<network::TcpServer> end;

  RecordingEnd()
  {
    network::TcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    end = network::TcpServer::Create(
      "scene-stream", 97, 0, true, {4, 0},
      [this](network::IAmServer&, network::IAmServer::StateSignal&, network::IAmServer::MessageSignal& message) {
        message.Connect([this](uint64_t, NetMsgType type, const NetMsgTimestamps&, XFile& payload) {
          if (type != NetMsgType::Binary) return;
          std::lock_guard lock(mutex);
          messages.push_back(payload.data);
        });
      },
      false, nullptr, options);
  }
  // The asset sync bodies of the messages received so far, each taken once.
  std::vector<std::string> TakeAssetSyncs()
  {
    std::vector<std::string> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(messages);
    }
    std::vector<std::string> out;
    for (const std::string& data : taken) {
      XFile m;
      m.data = data;
      MessagePrefix prefix;
      if (!ReadMessagePrefix(m, prefix) || !prefix.IsUI()) continue;
      ReadChunks(m, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& fields) {
        if (type == UIBufferChunk::AssetSync) out.push_back(std::get<ChunkBytes>(fields[0]).bytes);
      });
    }
    return out;
  }
};

TEST_F(ClientTest, ARemoteTranslatingClientsShaderRequestsReachTheServerAndItsAnswerComesBack)
{
  auto voxelEnd = MakeEnd("voxel-stream", 41);
  RecordingEnd ui;
  ASSERT_TRUE(voxelEnd && ui.end);
  LoopbackShell shell(mDir);
  shell.voxelPort = voxelEnd->GetPort();
  shell.uiPort = ui.end->GetPort();
  SetShellServices(&shell);
  ke::test::LogCapture log;
  const auto logText = [&] {
    std::string all;
    for (const std::string& line : log.Texts()) all += line + "\n";
    return all;
  };
  {
    std::shared_ptr<render::ShaderTranslationService> remote = render::ShaderTranslationService::Create(false);
    ASSERT_FALSE(remote->TranslatesLocally());
    Client client;
    client.GetShaders().SetService(remote);
    client.Init(true);
    client.Connect();
    auto frames = [&](auto done) { return RunFrames(client, done, 20.0); };
    ASSERT_TRUE(frames([] { return GetSceneStreamSlot()->GetState() == State::Connected; }));
    {
      MemoryStatsRecord record;
      client.AddStats(record);
      EXPECT_EQ(record.counters.count("Net Send Queue"), 1u) << "the client's own send queue is counted";
    }

    const std::string tag = "// " + std::to_string(::getpid()) + " client road\n";
    const std::string vertex = render::MakeWebGPUShaderPrologue(render::ShaderType::Vertex, "", tag + R"(
layout(location = 0) in vec3 v_position0;
uniform mat4 worldViewProj;
void main() { gl_Position = worldViewProj * vec4(v_position0, 1.0); }
)");
    const std::string fragment = render::MakeWebGPUShaderPrologue(render::ShaderType::Fragment, "", tag + R"(
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0); }
)");
    const std::vector<render::GlslStageSource> stages = {
      {render::ShaderType::Vertex, vertex.c_str(), static_cast<uint32_t>(vertex.size()), "v"},
      {render::ShaderType::Fragment, fragment.c_str(), static_cast<uint32_t>(fragment.size()), "f"}};
    const uint64_t key = remote->Request(stages, "Water");
    ASSERT_EQ(remote->GetResult(key, nullptr, nullptr), render::TranslationStatus::Pending);

    // The server end reads the requests as a server's asset sync does; one without a
    // translator answers each at once.
    AssetSync server(false);
    std::vector<uint64_t> asked;
    auto receive = [&] {
      for (std::string& body : ui.TakeAssetSyncs()) {
        XFile reader;
        reader.data = std::move(body);
        const size_t before = server.mShaderAnswers.size();
        server.ReceiveSyncMessage(reader, 2);
        for (size_t i = before; i < server.mShaderAnswers.size(); ++i) asked.push_back(server.mShaderAnswers[i].key);
      }
      return !asked.empty();
    };
    ASSERT_TRUE(frames(receive)) << "the request went out in the asset sync";
    EXPECT_EQ(asked, std::vector<uint64_t>{key});

    // A new connection gets what the old one never answered.
    server.mShaderAnswers.clear();
    asked.clear();
    client.ResetConnectionState("");
    // The old connection is gone on both ends before the new one starts.
    ASSERT_TRUE(WaitFor([&] { return ui.end->GetClientCount() == 0; }, 20.0));
    client.Connect();
    ASSERT_TRUE(frames([&] { return GetSceneStreamSlot()->GetState() == State::Connected && receive(); }))
      << logText();
    EXPECT_EQ(asked, std::vector<uint64_t>{key});

    std::vector<uint64_t> ids;
    ui.end->GetClientIds(ids);
    ASSERT_FALSE(ids.empty());
    std::string answers;
    server.WriteSyncMessage(answers, 0, 0.0);
    ASSERT_FALSE(answers.empty());
    XFile message;
    message.WriteU32(kUIMessageMarker);
    message.WriteU32(0);
    ASSERT_TRUE(WriteChunk(message, ChunkDirection::ToClient, UIBufferChunk::AssetSync,
                           ChunkFields{ChunkBytes{answers}}));
    ASSERT_TRUE(ui.end->SendMsg(ids.back(), NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)));
    std::string error;
    ASSERT_TRUE(frames([&] { return remote->GetResult(key, nullptr, &error) != render::TranslationStatus::Pending; }));
    EXPECT_EQ(error, "this peer does not translate shaders") << "the server's answer reached the service";
  }
  SetShellServices(mShell.get());
}

} // namespace
} // namespace ke::studio
