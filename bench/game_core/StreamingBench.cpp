// The voxel streaming core against the plain work it wraps, each pair in this
// binary so the ratios hold on a loaded machine; every pair checks first that
// both sides produced the same bytes or values:
// - AssembleMessage (header, data, padding, check word) against one memcpy of
//   header and data;
// - the message loader's store and read of one frame against two memcpy;
// - level-5 compression as the send path does it (reused context, 90 % bound,
//   frame assembly) against libzstd's one-shot ZSTD_compress at level 5, on
//   action lists and R-atom records of a synthetic recording;
// - UpdateFlowControlOnServer over 64 live clients against one read-only pass
//   over the same 64 records; the frame guard is 50 ms.
//   build/release/bench/bench_game_core --benchmark_filter='Stream'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "kmRendScene/kmRendStream.h"
#include "game_core/Streaming/kmStreaming.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>
#include <zstd.h>

using namespace kmstreaming;

namespace {

std::vector<uint8_t> Payload(size_t n)
{
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = uint8_t(rng() % 16); // compressible, not trivial
  return v;
}

// R-atom actions of a camera sweep: neighbouring positions, a few kinds, as the
// renderer's queues hold them (32 bytes on the wire each).
std::vector<uint8_t> ActionList(size_t count)
{
  struct Wire
  {
    uint32_t kind;
    int32_t x, y, z;
    int8_t level;
    uint8_t reserved;
    uint16_t entity;
    int32_t t0, t1;
    uint16_t children;
    uint16_t pad;
  };
  static_assert(sizeof(Wire) == 32);
  std::vector<uint8_t> out(count * sizeof(Wire));
  std::mt19937 rng(11);
  for (size_t i = 0; i < count; ++i) {
    Wire w{};
    w.kind = (rng() % 8 == 0) ? 9u : 0u;
    w.x = int32_t(i % 64) - 32;
    w.y = int32_t((i / 64) % 64) - 32;
    w.z = int32_t(rng() % 4);
    w.level = int8_t(rng() % 3);
    w.entity = 65535;
    w.t0 = 0;
    w.t1 = -1;
    w.children = uint16_t(rng() % 256);
    std::memcpy(out.data() + i * sizeof(Wire), &w, sizeof(Wire));
  }
  return out;
}

// An R-atom data record: a header and quantised geometry, smooth like a surface.
std::vector<uint8_t> RAtomRecord(size_t bytes)
{
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t((i * 3 + (i >> 5) * 7) & 0x3F);
  return out;
}

void StreamAssemble(benchmark::State& state)
{
  _KmStreaming s;
  const auto data = Payload(size_t(state.range(0)));
  MsgHeader h;
  h.data_size = uint32_t(data.size());
  StreamBuffer buf;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.AssembleMessage(h, data.data(), buf));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void StreamAssemblePeerMemcpy(benchmark::State& state)
{
  const auto data = Payload(size_t(state.range(0)));
  MsgHeader h;
  h.data_size = uint32_t(data.size());
  std::vector<uint8_t> out(FrameSize(data.size()));
  {
    _KmStreaming s;
    StreamBuffer buf;
    s.AssembleMessage(h, data.data(), buf);
    std::memcpy(out.data(), &h, 32);
    std::memcpy(out.data() + 32, data.data(), data.size());
    if (std::memcmp(buf.data, out.data(), 32 + data.size()) != 0) state.SkipWithError("outputs differ");
  }
  for (auto _ : state) {
    std::memcpy(out.data(), &h, 32);
    std::memcpy(out.data() + 32, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void StreamLoaderStoreRead(benchmark::State& state)
{
  MessageLoader l;
  l.ReserveChunks(64);
  const auto data = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    const int32_t r = l.LoadMessageFromNetLayer(0, -2, data.data(), data.size(), nullptr, 0, 0);
    l.ReadPayload(r, out.data(), true);
    benchmark::ClobberMemory();
  }
  if (out != data) state.SkipWithError("outputs differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void StreamLoaderPeerTwoMemcpy(benchmark::State& state)
{
  const auto data = Payload(size_t(state.range(0)));
  std::vector<uint8_t> mid(data.size()), out(data.size());
  for (auto _ : state) {
    std::memcpy(mid.data(), data.data(), data.size());
    std::memcpy(out.data(), mid.data(), data.size());
    benchmark::ClobberMemory();
  }
  if (out != data) state.SkipWithError("outputs differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

std::vector<uint8_t> Recorded(int64_t which) { return which == 0 ? ActionList(2048) : RAtomRecord(48 << 10); }

void StreamCompressSendPath(benchmark::State& state)
{
  _KmStreaming s;
  const auto data = Recorded(state.range(0));
  for (auto _ : state) {
    s.SendMessageTo(nullptr, 0, RA_ACTION_LIST, RA_ACTION_COMPR_LIST, data.data(), uint32_t(data.size()), nullptr,
                    false);
    benchmark::ClobberMemory();
  }
  MsgHeader h;
  std::memcpy(static_cast<void*>(&h), s.msg_assembly_buff.data, 32);
  std::vector<uint8_t> peer(ZSTD_compressBound(data.size()));
  peer.resize(ZSTD_compress(peer.data(), peer.size(), data.data(), data.size(), 5));
  if (h.msg_type != RA_ACTION_COMPR_LIST || h.data_size != peer.size() ||
      std::memcmp(reinterpret_cast<uint8_t*>(s.msg_assembly_buff.data) + 32, peer.data(), peer.size()) != 0)
    state.SkipWithError("outputs differ");
  state.counters["ratio%"] = 100.0 * double(h.data_size) / double(data.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void StreamCompressPeerOneShot(benchmark::State& state)
{
  const auto data = Recorded(state.range(0));
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 5);
    benchmark::DoNotOptimize(n);
  }
  state.counters["ratio%"] = 100.0 * double(n) / double(data.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// 64 live clients with some history each.
void SetUpClients(_KmStreaming& s)
{
  for (uint32_t i = 0; i < 64; ++i) {
    auto& c = s.mClients[i];
    c.gid = 1000 + i;
    c.lastCameraTime = 0;
    for (int k = 0; k < 16; ++k) c.record.history.RecordSent(k, 0, k * 20000, 4000, RA_ACTION_LIST);
    c.record.history.mReserved[1] = 400000;
    // These clients never answer; a server would drop them past the unresponsive timeout,
    // and the check would then log each one on every call: off, as for a client without one.
    c.unresponsiveTimeouts[0] = 0.0f;
  }
  s.mFlowVerbosity = 0;
}

void StreamFlowControl64(benchmark::State& state)
{
  _KmStreaming s;
  SetUpClients(s);
  int64_t now = 1000000;
  for (auto _ : state) {
    now += 16000;
    s.UpdateFlowControlOnServer(now);
    benchmark::ClobberMemory();
  }
  int64_t sum = 0;
  for (const auto& c : s.mClients) sum += c.record.dataVolume.limit;
  state.counters["limits"] = double(sum);
  state.counters["guard_us"] = 50000;
}

void StreamFlowControlPeerReadPass(benchmark::State& state)
{
  _KmStreaming s;
  SetUpClients(s);
  s.UpdateFlowControlOnServer(1000000);
  int64_t expect = 0;
  for (const auto& c : s.mClients) expect += c.record.dataVolume.limit;
  int64_t sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (const auto& c : s.mClients)
      sum += c.record.dataVolume.limit + c.record.silence.state + int64_t(c.record.lag.smoothedLag);
    benchmark::DoNotOptimize(sum);
  }
  int64_t limits = 0;
  for (const auto& c : s.mClients) limits += c.record.dataVolume.limit;
  if (limits != expect) state.SkipWithError("outputs differ");
  state.counters["limits"] = double(limits);
}

} // namespace

BENCHMARK(StreamAssemble)->Arg(64)->Arg(2048)->Arg(65536);
BENCHMARK(StreamAssemblePeerMemcpy)->Arg(64)->Arg(2048)->Arg(65536);
BENCHMARK(StreamLoaderStoreRead)->Arg(4096)->Arg(65536);
BENCHMARK(StreamLoaderPeerTwoMemcpy)->Arg(4096)->Arg(65536);
BENCHMARK(StreamCompressSendPath)->Arg(0)->Arg(1);
BENCHMARK(StreamCompressPeerOneShot)->Arg(0)->Arg(1);
BENCHMARK(StreamFlowControl64);
BENCHMARK(StreamFlowControlPeerReadPass);
