#include "TcpTestSupport.h"

#include "ClientConnection.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace tcptest;

namespace {

// Stands in for the server: counts what the connection tells it. The test thread acts
// as the receiving thread.
struct FakeOwner final : IAmConnectionOwner
{
  std::atomic<int> wakeUps{0};
  std::vector<std::string> errors;
  bool OnClientHandshake(ClientConnection&) override { return true; }
  void OnWaitingForClientAcknowledgment(uint64_t, const std::string&) override {}
  void OnClientConnect(ClientConnection&) override {}
  void OnConnectionLost(ClientConnection&) override {}
  void OnClientError(ClientConnection&, const std::string& text) override { errors.push_back(text); }
  void OnMessage(uint64_t, NetMsgType, const NetMsgTimestamps&, XFile&) override {}
  void WakeUp() override { ++wakeUps; }
};

// One accepted loopback socket and the raw peer at its other end.
struct Pair
{
  NET_Server* listener = NET_CreateServer("127.0.0.1", 0);
  std::unique_ptr<RawPeer> peer;
  NET_StreamSocket* accepted = nullptr;

  Pair()
  {
    peer = std::make_unique<RawPeer>(NET_GetServerPort(listener));
    WaitFor([&] { return NET_AcceptClient(listener, &accepted) && accepted; });
    // A small kernel buffer on our side: a peer that does not read leaves bytes unsent soon.
    const int size = 4096;
    ::setsockopt(NET_GetStreamSocketHandle(accepted), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Pair() { NET_DestroyServer(listener); }
};

const std::string kChunk(65536, 'c');

} // namespace

TEST(ClientConnectionTest, SenderHoldsBackPastTheLimitAndDoneWaitsForAnEmptySocket)
{
  Pair pair;
  ASSERT_TRUE(pair.accepted);
  FakeOwner owner;
  auto connection = std::make_unique<ClientConnection>(pair.accepted, owner, 1, "scene-stream", 97, true, false);
  for (int i = 0; i < 10; ++i)
    connection->QueueMsg(NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes(kChunk));
  // Two frames take the outbox past 131072 bytes: the sender stops before the third.
  ASSERT_TRUE(WaitFor([&] { return owner.wakeUps.load() == 2; }));
  SDL_Delay(200);
  EXPECT_EQ(owner.wakeUps.load(), 2);
  EXPECT_EQ(connection->GetSendQueueSize(), 10u);
  EXPECT_GE(connection->GetSendQueueBytes(), 10 * kChunk.size());

  // A flush that takes the outbox below the limit lets it go on.
  connection->FlushOutbox();
  ASSERT_TRUE(WaitFor([&] { return owner.wakeUps.load() > 2; }));

  bool doneRan = false;
  int64_t unsentWhenDone = -1;
  connection->QueueMsg(NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes("last"), [&] {
    doneRan = true;
    unsentWhenDone = NET_GetStreamSocketPendingWrites(connection->GetSocket());
  });
  // While the peer does not read, the socket keeps bytes and the done function waits.
  for (int i = 0; i < 50; ++i) connection->FlushOutbox();
  EXPECT_FALSE(doneRan);

  const size_t expected = 10 * (96 + kChunk.size()) + 96 + 4;
  ASSERT_TRUE(WaitFor([&] {
    connection->FlushOutbox();
    pair.peer->ReadSome(0.001);
    return doneRan;
  }));
  EXPECT_EQ(unsentWhenDone, 0);
  pair.peer->ReadUntil([&](const std::vector<uint8_t>& b) { return b.size() >= expected; });
  const auto frames = pair.peer->Frames();
  ASSERT_EQ(frames.size(), 11u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].header.sequence, i);
  EXPECT_EQ(frames.back().payload, "last");
  EXPECT_EQ(connection->GetSendQueueSize(), 0u);
}

// Frames batched into one call go out only while what the socket holds stays below the
// limit, as one by one: a slow reader's socket never holds more than the limit and a frame.
TEST(ClientConnectionTest, AFlushFillsTheSocketOnlyToTheLimitAndOneFrame)
{
  Pair pair;
  ASSERT_TRUE(pair.accepted);
  pair.peer->SetSmallReceiveBuffer();
  FakeOwner owner;
  auto connection = std::make_unique<ClientConnection>(pair.accepted, owner, 5, "scene-stream", 97, true, false);
  const std::string frame(4000, 'f');
  for (int i = 0; i < 300; ++i)
    connection->QueueMsg(NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes(frame));
  int64_t most = 0;
  size_t read = 0;
  char buffer[6000];
  for (int round = 0; round < 400 && read < 300 * frame.size(); ++round) {
    connection->FlushOutbox();
    most = std::max(most, NET_GetStreamSocketPendingWrites(connection->GetSocket()));
    // The peer takes a little at a time, so the socket's count falls just under the limit.
    const ssize_t n = ::recv(pair.peer->Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) read += size_t(n);
    SDL_Delay(1);
  }
  EXPECT_GT(most, 0);
  EXPECT_LT(most, int64_t(ClientConnection::kUnsentLimit + 96 + frame.size()));
}

TEST(ClientConnectionTest, DestroyingReleasesABlockedSender)
{
  Pair pair;
  FakeOwner owner;
  auto connection = std::make_unique<ClientConnection>(pair.accepted, owner, 2, "scene-stream", 97, true, false);
  for (int i = 0; i < 4; ++i)
    connection->QueueMsg(NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes(kChunk));
  ASSERT_TRUE(WaitFor([&] { return owner.wakeUps.load() == 2; }));
  connection.reset(); // returns: the waiting sender was released
  SUCCEED();
}

TEST(ClientConnectionTest, AfterAFailedWriteMessagesAreDroppedWithoutTheirDone)
{
  kmtest::ProcessLogCapture capture;
  Pair pair;
  FakeOwner owner;
  auto connection = std::make_unique<ClientConnection>(pair.accepted, owner, 3, "scene-stream", 97, true, false);
  pair.peer->Close();
  // Writes to a closed peer fail within a few frames (the first may still be taken).
  ASSERT_TRUE(WaitFor([&] {
    connection->QueueMsg(NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes("x"));
    SDL_Delay(5);
    connection->FlushOutbox();
    return !connection->IsConnected();
  }));
  EXPECT_TRUE(capture.Contains("failed to send a message to client"));
  bool doneRan = false;
  connection->QueueMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("late"), [&] { doneRan = true; });
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("trying to send a message to disconnected client"); }));
  EXPECT_FALSE(connection->FlushOutbox());
  EXPECT_FALSE(doneRan);
}

TEST(ClientConnectionTest, PingCarriesOnlyTheSendTimeAndAnEmptyErrorSendsNothing)
{
  kmtest::ProcessLogCapture capture;
  Pair pair;
  FakeOwner owner;
  auto connection = std::make_unique<ClientConnection>(pair.accepted, owner, 4, "scene-stream", 97, true, false);
  connection->QueueMsg(NetMsgType::PingRequest, MessagePriority::Streaming, streamtest::Bytes("payload to drop"));
  connection->OnError("", StatusCode::Unknown);
  EXPECT_EQ(owner.errors, std::vector<std::string>{""});
  ASSERT_TRUE(WaitFor([&] {
    connection->FlushOutbox();
    pair.peer->ReadSome(0.01);
    return !pair.peer->Frames().empty();
  }));
  SDL_Delay(50);
  connection->FlushOutbox();
  pair.peer->ReadUntil([](const std::vector<uint8_t>&) { return false; }, 0.2);
  const auto frames = pair.peer->Frames();
  ASSERT_EQ(frames.size(), 1u); // the ping, and no status for the empty error
  EXPECT_EQ(frames[0].header.type, uint32_t(NetMsgType::PingRequest));
  EXPECT_EQ(frames[0].payload.size(), 8u);
  EXPECT_TRUE(capture.Contains("unexpected PingRequest data, discarded"));
}

// Several frames in one call: whatever part the kernel takes, the peer gets every byte
// once and in order, also when the call stops inside a buffer or between two.
TEST(ClientConnectionTest, BatchedWritesKeepEveryByteInOrder)
{
  Pair pair;
  ASSERT_TRUE(pair.accepted);
  std::string expected;
  const size_t sizes[] = {1, 4095, 4096, 70000, 3, 200000, 96, 0, 12345};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> parts;
    for (size_t size : sizes) {
      std::string part(size, '\0');
      for (size_t i = 0; i < size; ++i) part[i] = char('a' + (expected.size() + i) % 26);
      expected += part;
      parts.push_back(std::move(part));
    }
    std::vector<NET_Buffer> buffers;
    for (const auto& p : parts) buffers.push_back({p.data(), p.size()});
    ASSERT_TRUE(NET_WriteBuffersToStreamSocket(pair.accepted, buffers.data(), int(buffers.size())));
  }
  ASSERT_TRUE(WaitFor([&] {
    pair.peer->ReadSome(0.001);
    return NET_GetStreamSocketPendingWrites(pair.accepted) == 0;
  }));
  pair.peer->ReadUntil([&](const std::vector<uint8_t>& b) { return b.size() >= expected.size(); });
  EXPECT_EQ(std::string(pair.peer->Received().begin(), pair.peer->Received().end()), expected);
  NET_DestroyStreamSocket(pair.accepted);
}
