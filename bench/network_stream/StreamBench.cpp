// Framing and checksumming of stream messages against the plain work they add to:
// WriteMessage + ConsumeMessages of a 64 KiB payload against the two memcpy calls that
// move the same bytes onto a wire buffer and off it again; KmCrc32 against zlib's crc32.
// Both sides of a pair run in this binary and are checked to give the same bytes first.
#include "KmCrc32.h"
#include "Protocol.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace ke;
using namespace ke::network;

constexpr size_t kPayload = 64 * 1024;

std::string Pattern(size_t n)
{
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

// A server end already connected, keeping the last application payload.
class Sink final : public ProtocolServer
{
public:
  Sink() : ProtocolServer("bench", 1, true, false, 0) {}
  XFile last;
  void Connect()
  {
    Start();
    // Handshake and acknowledgment from a client that speaks version 1.
    XFile hs;
    hs.WriteU32(1);
    hs.WriteU32(0);
    hs.WriteString("bench");
    hs.WriteString("");
    hs.WriteU16(0);
    hs.WriteU16(0);
    Guid().Save(hs);
    std::vector<uint8_t> in, msg;
    mPeer.WriteMessage(NetMsgType::Handshake, 0, hs, 0, msg);
    in.insert(in.end(), msg.begin(), msg.end());
    mPeer.WriteMessage(NetMsgType::Acknowledgment, 0, XFile(), 0, msg);
    in.insert(in.end(), msg.begin(), msg.end());
    uint16_t status = 0;
    Require(ConsumeMessages(status, 0, in, 0) && GetPhase() == Phase::Connected, "sink connects");
  }
  // The sending end: its own sequence continues from the handshake.
  bool Write(const XFile& payload, std::vector<uint8_t>& out)
  {
    return mPeer.WriteMessage(NetMsgType::Binary, 0, payload, 0, out);
  }

protected:
  void OnError(const std::string&, uint16_t) override {}
  void OnWaitingForAcknowledgment() override {}
  void OnConnected() override {}
  void OnAppMessage(NetMsgType, const NetMsgTimestamps&, XFile& payload) override { std::swap(last, payload); }
  void QueueMsg(NetMsgType, MessagePriority, XFile, std::function<void()>) override {}
  bool ConfirmHandshake() override { return true; }
  uint64_t GetClientId() override { return 1; }

private:
  struct Peer final : ProtocolClient
  {
    Peer() : ProtocolClient("bench", 1, "", Guid()) {}
    void OnStatusMessage(const StatusMessage&) override {}
    void OnReadyToAcknowledge() override {}
    void OnReadyToSend() override {}
    void OnAppMessage(NetMsgType, const NetMsgTimestamps&, XFile&) override {}
    void QueueMsg(NetMsgType, MessagePriority, XFile) override {}
    bool IsAutoAcknowledge() override { return true; }
  } mPeer;
};

void BM_FrameAndConsume64K(benchmark::State& state)
{
  XFile payload;
  payload.data = Pattern(kPayload);
  Sink sink;
  sink.Connect();
  std::vector<uint8_t> wire, inbox;
  uint16_t status = 0;
  sink.Write(payload, wire);
  inbox = wire;
  Require(sink.ConsumeMessages(status, 0, inbox, 0) && sink.last.data == payload.data, "framed payload arrives");
  bool ok = true;
  for (auto _ : state) {
    sink.Write(payload, wire);
    inbox.assign(wire.begin(), wire.end()); // the socket's read into the inbox
    ok = sink.ConsumeMessages(status, 0, inbox, 0) && ok;
    benchmark::DoNotOptimize(sink.last.data.data());
  }
  Require(ok && sink.GetPhase() == Protocol::Phase::Connected && sink.last.data == payload.data,
          "framed payload arrives after timing");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

// The peer: the payload copied onto a wire buffer, read into an inbox, and copied out.
void BM_Memcpy64K(benchmark::State& state)
{
  const std::string payload = Pattern(kPayload);
  std::vector<uint8_t> wire(kPayload), inbox(kPayload);
  std::string out(kPayload, '\0');
  for (auto _ : state) {
    std::memcpy(wire.data(), payload.data(), kPayload);
    std::memcpy(inbox.data(), wire.data(), kPayload);
    std::memcpy(out.data(), inbox.data(), kPayload);
    benchmark::DoNotOptimize(out.data());
  }
  Require(out == payload, "copied payload arrives");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_KmCrc32(benchmark::State& state)
{
  const std::string data = Pattern(size_t(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    KmCrc32Init(crc);
    KmCrc32Update(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  Require(crc == uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))), "same CRC");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State& state)
{
  const std::string data = Pattern(size_t(state.range(0)));
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  uint32_t ours = 0;
  KmCrc32Init(ours);
  KmCrc32Update(ours, data.data(), data.size());
  Require(uint32_t(crc) == ours, "same CRC");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_FrameAndConsume64K);
BENCHMARK(BM_Memcpy64K);
BENCHMARK(BM_KmCrc32)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(64 * 1024);
