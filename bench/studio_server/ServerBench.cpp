// The server's receive pass and the UI message format against the plain work they add to,
// both sides of each pair in this binary and checked to agree before anything is timed:
// - the receive pass over 32 clients with 1 to 1000 queued messages each (arriving in
//   reverse index order, so the pass must find each client's next index), against
//   popping the same records in order from one std::deque per client and reading their
//   prefix; the ratio stays flat when the pass keys records by index;
// - writing and reading 1 MB of chunks (window RPC chunks of about 1 KiB) against the
//   memcpy calls that move the same bytes into a message and out again.
#include "Studio/Client/Common/UIStreamMessage.h"
#include "Studio/Server/Server.h"

#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

using namespace ke;
using namespace ke::studio;

constexpr uint64_t kClients = 32;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

ReceivedMessage MakeRecord(uint64_t client, uint32_t index)
{
  ReceivedMessage m;
  m.clientId = client;
  m.type = static_cast<int32_t>(NetMsgType::Binary);
  BeginUIMessage(m.payload);
  StampMessageIndex(m.payload, index);
  m.payload.WriteU16(UIBufferChunk::LuaScriptsRequest);
  return m;
}

// Each client's messages, last index first.
std::vector<ReceivedMessage> MakeQueue(uint32_t perClient, uint32_t firstIndex)
{
  std::vector<ReceivedMessage> queue;
  queue.reserve(kClients * perClient);
  for (uint32_t i = perClient; i-- > 0;)
    for (uint64_t c = 1; c <= kClients; ++c) queue.push_back(MakeRecord(c, firstIndex + i));
  return queue;
}

// Reads the prefix of each client's records in order; the expected index moves on.
uint64_t PopInOrder(std::vector<std::deque<ReceivedMessage>>& perClient, std::vector<uint32_t>& expected)
{
  uint64_t processed = 0;
  for (size_t c = 0; c < perClient.size(); ++c) {
    auto& queue = perClient[c];
    while (!queue.empty()) {
      ReceivedMessage& m = queue.front();
      MessagePrefix prefix;
      if (!ReadMessagePrefix(m.payload, prefix) || prefix.index != expected[c]) break;
      ++expected[c];
      ++processed;
      queue.pop_front();
    }
  }
  return processed;
}

std::vector<std::deque<ReceivedMessage>> MakeDeques(uint32_t perClient, uint32_t firstIndex)
{
  std::vector<std::deque<ReceivedMessage>> perClientQueues(kClients);
  for (uint64_t c = 1; c <= kClients; ++c)
    for (uint32_t i = 0; i < perClient; ++i) perClientQueues[c - 1].push_back(MakeRecord(c, firstIndex + i));
  return perClientQueues;
}

struct ServerWithClients {
  Server server;
  ServerWithClients()
  {
    for (uint64_t c = 1; c <= kClients; ++c) server.CreateClientContext(c, "Edit");
  }
  uint64_t ExpectedSum() const
  {
    uint64_t sum = 0;
    for (uint64_t c = 1; c <= kClients; ++c) sum += const_cast<Server&>(server).GetClientContext(c)->mExpectedIndex;
    return sum;
  }
};

void ReceivePass(benchmark::State& state)
{
  const uint32_t perClient = static_cast<uint32_t>(state.range(0));
  ServerWithClients s;
  // Agreement: both leave every client expecting the same next index.
  {
    s.server.GetMessagesToProcess() = MakeQueue(perClient, 0);
    s.server.ReceiveUIandSyncMessages();
    Require(s.server.GetMessagesToProcess().empty(), "the pass took every record");
    auto deques = MakeDeques(perClient, 0);
    std::vector<uint32_t> expected(kClients, 0);
    Require(PopInOrder(deques, expected) == kClients * perClient, "the deques gave every record");
    uint64_t sum = 0;
    for (uint32_t e : expected) sum += e;
    Require(sum == s.ExpectedSum(), "same next indices");
  }
  uint32_t next = perClient;
  for (auto _ : state) {
    s.server.GetMessagesToProcess() = MakeQueue(perClient, next);
    const auto start = std::chrono::steady_clock::now();
    s.server.ReceiveUIandSyncMessages();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    next += perClient;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * perClient);
}

void DequePop(benchmark::State& state)
{
  const uint32_t perClient = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> expected(kClients, 0);
  uint32_t next = 0;
  for (auto _ : state) {
    auto deques = MakeDeques(perClient, next);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(PopInOrder(deques, expected));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    next += perClient;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * perClient);
}

constexpr size_t kMessageBytes = 1 << 20;

ChunkFields RpcFields(uint32_t i)
{
  std::string args(1000, '\0');
  for (size_t k = 0; k < args.size(); ++k) args[k] = char(i * 31 + k);
  return {Guid(i, i + 1), std::string("OnUpdate"), ChunkBytes{std::move(args)}};
}

void BuildAndParseChunks(benchmark::State& state)
{
  std::vector<ChunkFields> chunks;
  size_t total = kMessagePrefixSize;
  for (uint32_t i = 0; total < kMessageBytes; ++i) {
    chunks.push_back(RpcFields(i));
    total += 2 + 16 + 9 + 4 + 1000;
  }
  uint64_t parsedBytes = 0;
  for (auto _ : state) {
    XFile message;
    message.data.reserve(total);
    BeginUIMessage(message);
    for (const ChunkFields& f : chunks) WriteChunk(message, ChunkDirection::ToServer, UIBufferChunk::PUIRpc, f);
    MessagePrefix prefix;
    ReadMessagePrefix(message, prefix);
    parsedBytes = 0;
    ReadChunks(message, ChunkDirection::ToServer, [&](uint16_t, ChunkFields& f) {
      parsedBytes += std::get<ChunkBytes>(f[2]).bytes.size();
    });
    benchmark::DoNotOptimize(parsedBytes);
    Require(message.data.size() == total, "the message holds every chunk");
  }
  Require(parsedBytes == chunks.size() * 1000, "every argument block was read back");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

void MemcpyChunks(benchmark::State& state)
{
  std::vector<ChunkFields> chunks;
  size_t total = kMessagePrefixSize;
  for (uint32_t i = 0; total < kMessageBytes; ++i) {
    chunks.push_back(RpcFields(i));
    total += 2 + 16 + 9 + 4 + 1000;
  }
  std::string out(1000, '\0');
  for (auto _ : state) {
    std::string message;
    message.resize(total);
    size_t at = kMessagePrefixSize;
    for (const ChunkFields& f : chunks) {
      const std::string& bytes = std::get<ChunkBytes>(f[2]).bytes;
      std::memcpy(message.data() + at + 31, bytes.data(), bytes.size());
      at += 2 + 16 + 9 + 4 + 1000;
    }
    uint64_t copied = 0;
    for (at = kMessagePrefixSize; at + 1031 <= message.size(); at += 1031) {
      std::memcpy(out.data(), message.data() + at + 31, 1000);
      copied += 1000;
    }
    benchmark::DoNotOptimize(out.data());
    Require(copied == chunks.size() * 1000, "every block was copied back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

BENCHMARK(ReceivePass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(DequePop)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BuildAndParseChunks);
BENCHMARK(MemcpyChunks);

} // namespace
