// The voxel streaming catalogue against the plain work it wraps, each pair in
// this binary; every pair checks first that both sides produced the same:
// - ingestion (collect, sort, dispatch, decompress, read) of 10^3, 10^4 and
//   10^5 stored compressed R-atom action lists and their FRAME_COMPLETED on a
//   client, against zstd decompression and a copy of the same frames; both
//   yield the same render-list positions. The frame guard is 50 ms.
// - the R-atom data send of 64 records to 1 and 4 clients with the per-frame
//   cache, against compressing each record once per client; both send the same
//   frames.
//   build/release/bench/bench_game_core --benchmark_filter='Ingest|RAtomSend'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "game_core/Streaming/kmStreaming.h"

#include "Core/XFile.h"
#include "Network/Stream/TcpServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>
#include <zstd.h>

using namespace kmstreaming;

namespace {

// Each action fills a 32-byte slot, so a raw list is 48 * 32 = 1536 bytes. CheckIngestEqual
// multiplies by the same constant: 1000 frames must yield 48000 positions.
constexpr uint32_t kActionsPerFrame = 48;

// Lays out one frame: a 32-byte header, the payload from offset 32, and a check word in the last
// four bytes. The buffer starts zeroed, so bytes between payload and check word are zero. A size
// of 0 skips the copy, so data is not read then.
std::vector<uint8_t> Frame(int16_t type, int64_t idx, const void* data, uint32_t size, uint32_t hint)
{
  MsgHeader h;
  h.sender_msg_idx = idx;
  h.msg_type = type;
  h.data_size = size;
  h.uncompr_data_size_hint = hint;
  std::vector<uint8_t> f(FrameSize(size), 0);
  std::memcpy(f.data(), &h, 32);
  if (size) std::memcpy(f.data() + 32, data, size);
  // The check word covers everything before itself, so header and payload have to be in place
  // before it is computed.
  const uint32_t check = FrameCheckWord(f.data(), f.size() - 4);
  std::memcpy(f.data() + f.size() - 4, &check, 4);
  return f;
}

// Compressed action lists of a camera sweep (render actions of neighbouring
// positions), then one FRAME_COMPLETED.
struct Recording
{
  std::vector<std::vector<uint8_t>> frames;
  // The fixed seed gives the same frames in every run, so timings of different runs compare the
  // same input.
  explicit Recording(uint32_t n)
  {
    std::mt19937 rng(11);
    // packed has zstd's worst-case size for one list, so it can be reused for each frame without
    // growing.
    std::vector<uint8_t> raw(kActionsPerFrame * 32), packed(ZSTD_compressBound(raw.size()));
    for (uint32_t f = 0; f < n; ++f) {
      for (uint32_t k = 0; k < kActionsPerFrame; ++k) {
        KERendVolume::_RAtomPos p;
        // x and y lay the 48 actions on a grid seven wide (k = 47 lands in column 5, row 6) and
        // the grid moves by three per frame. Frame 1 covers x 3 to 9 and frame 2 covers 6 to 12,
        // so neighbouring frames share four columns.
        p.x = int32_t(f * 3 + k % 7);
        p.y = int32_t(k / 7);
        p.z = int32_t(rng() % 4);
        p.level = int8_t(rng() % 3);
        p.entityId = 2;
        p.user = 0;
        const uint32_t kind = 10;
        // Position and kind fill only bytes 0 to 27 of the slot; clearing it first keeps the last
        // four from carrying stale data into the compressed bytes.
        std::memset(raw.data() + k * 32, 0, 32);
        std::memcpy(raw.data() + k * 32, &p, 24);
        std::memcpy(raw.data() + k * 32 + 24, &kind, 4);
      }
      const size_t c = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 5);
      frames.push_back(Frame(RA_ACTION_COMPR_LIST, f, packed.data(), uint32_t(c), uint32_t(raw.size())));
    }
    uint8_t blank[24] = {};
    // The lists use indices 0 to n - 1, so n + 1 places this message after all of them.
    frames.push_back(Frame(FRAME_COMPLETED, n + 1, blank, 24, 0));
  }
};

// The first call builds all three recordings, whichever size is asked for, so it has to come
// before the timed loop. A size other than 1000 or 10000 gets the largest recording.
const Recording& RecordingOf(uint32_t n)
{
  static Recording r3(1000), r4(10000), r5(100000);
  return n == 1000 ? r3 : n == 10000 ? r4 : r5;
}

// Fills the loader shared through _KmStreaming::Loader(), with room reserved for every frame
// before the first is stored. A failure aborts, because a partly filled loader would make the
// timing meaningless.
void StoreAll(const Recording& r)
{
  MessageLoader& loader = _KmStreaming::Loader();
  if (loader.ReserveChunks(uint32_t(r.frames.size())) < 0) std::abort();
  const double times[8] = {};
  // Stored in reverse: the sort has work to do.
  for (size_t k = r.frames.size(); k-- > 0;)
    if (loader.LoadMessageFromNetLayer(k, -2, r.frames[k].data(), r.frames[k].size(), times, 0, 0) < 0) std::abort();
}

// Adding up makes the sum independent of the order of the list, so both sides may append positions
// differently. An entry with x = 6 and z = 2 adds 6 * 31 + 2 = 188; the unsigned arithmetic wraps
// on overflow.
uint64_t PositionSum(const RAtomPosList& l)
{
  uint64_t s = 0;
  for (uint64_t i = 0; i < l.count; ++i) s += uint64_t(uint32_t(l.items[i].x)) * 31 + uint32_t(l.items[i].z);
  return s;
}

// The peer: every frame decompressed and its positions copied out.
uint64_t PeerPass(const Recording& r, std::vector<uint8_t>& copy, std::vector<uint8_t>& out, RAtomPosList& list)
{
  list.Clear();
  for (const std::vector<uint8_t>& f : r.frames) {
    // The copy is part of the measured work. assign keeps the vector's capacity, so the
    // allocations stop once the largest frame has been seen.
    copy.assign(f.begin(), f.end());
    MsgHeader h;
    std::memcpy(&h, copy.data(), 32);
    if (h.msg_type != RA_ACTION_COMPR_LIST) continue;
    out.resize(h.uncompr_data_size_hint);
    static ZSTD_DCtx* dctx = ZSTD_createDCtx(); // reused, as a decoder would
    ZSTD_decompressDCtx(dctx, out.data(), out.size(), copy.data() + 32, h.data_size);
    // Steps through whole 32-byte slots and takes the 24 position bytes of each, so 1536 bytes
    // give 48 positions; the kind is not looked at.
    for (size_t k = 0; k + 32 <= out.size(); k += 32) {
      KERendVolume::_RAtomPos p;
      std::memcpy(static_cast<void*>(&p), out.data() + k, 24);
      list.Append(p);
    }
  }
  return PositionSum(list);
}

// Runs once per size, from whichever benchmark of the pair comes first, and outside the timed
// loops. The flag is set before the comparison, which hides nothing because a mismatch ends the
// process.
void CheckIngestEqual(uint32_t n)
{
  static bool checked[3] = {};
  const int slot = n == 1000 ? 0 : n == 10000 ? 1 : 2;
  if (checked[slot]) return;
  checked[slot] = true;
  const Recording& r = RecordingOf(n);
  _KmStreaming s;
  s.mCollectRenderLists = 1;
  StoreAll(r);
  s.IngestAccumulatedMessages(false, 0);
  std::vector<uint8_t> copy, out;
  RAtomPosList peer;
  const uint64_t mine = PositionSum(s.rast_to_render_arr[0]), theirs = PeerPass(r, copy, out, peer);
  // The count is tested beside the sum because two different lists can have equal sums.
  if (mine != theirs || s.rast_to_render_arr[0].count != uint64_t(n) * kActionsPerFrame) {
    std::fprintf(stderr, "ingestion and peer differ: %llu vs %llu\n", (unsigned long long)mine,
                 (unsigned long long)theirs);
    std::abort();
  }
}

void StreamIngest(benchmark::State& state)
{
  const uint32_t n = uint32_t(state.range(0));
  CheckIngestEqual(n);
  const Recording& r = RecordingOf(n);
  _KmStreaming s;
  s.mCollectRenderLists = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // The loader is refilled before each pass while the timer is paused, so the result holds
    // ingestion without the cost of storing.
    StoreAll(r);
    state.ResumeTiming();
    s.IngestAccumulatedMessages(false, 0);
    benchmark::DoNotOptimize(s.rast_to_render_arr[0].count);
  }
  // Rate and invert together turn the frame total into seconds per frame. The FRAME_COMPLETED
  // counts as one: a pass of 2 ms over 1001 frames shows about 2 us.
  state.counters["per_frame"] = benchmark::Counter(double(r.frames.size()) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void StreamIngestPeerDecompressCopy(benchmark::State& state)
{
  const uint32_t n = uint32_t(state.range(0));
  CheckIngestEqual(n);
  const Recording& r = RecordingOf(n);
  std::vector<uint8_t> copy, out;
  RAtomPosList list;
  for (auto _ : state) benchmark::DoNotOptimize(PeerPass(r, copy, out, list));
  state.counters["per_frame"] = benchmark::Counter(double(r.frames.size()) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- R-atom sends

class DiscardServer : public ke::network::IAmServer
{
public:
  // Has to be filled before the streaming side asks for its clients, since both GetClientCount and
  // GetClientIds answer from it.
  std::vector<uint64_t> ids;
  uint64_t bytes = 0, frames = 0;
  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  // Counts the payload and drops it, then reports success, so the benchmark measures preparing and
  // handing over a frame without any socket work.
  bool SendMsg(uint64_t, ke::NetMsgType, ke::network::MessagePriority, ke::XFile payload) override
  {
    bytes += payload.data.size();
    ++frames;
    return true;
  }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return uint32_t(ids.size()); }
  void GetClientIds(std::vector<uint64_t>& out) override { out = ids; }
  std::string GetClientName(uint64_t) override { return {}; }
  // Backlog is reported as zero, so a sender that holds back on a full queue would find no reason
  // to here.
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

constexpr uint32_t kRecords = 64;

// Built once and read by both sides, so they compress identical input. Sizes run from 4096 to 6143
// bytes. With only 12 byte values, a byte carries about 3.6 bits, which lets zstd get well below
// the 90 percent bound in PeerSender.
const std::vector<std::vector<uint8_t>>& Records()
{
  static const std::vector<std::vector<uint8_t>> records = [] {
    std::vector<std::vector<uint8_t>> out;
    std::mt19937 rng(5);
    for (uint32_t k = 0; k < kRecords; ++k) {
      std::vector<uint8_t> r(4096 + (rng() % 2048));
      for (auto& b : r) b = uint8_t(rng() % 12);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

KERendVolume::_RAtomPos RecordPos(uint32_t k)
{
  KERendVolume::_RAtomPos p;
  p.x = int32_t(k);
  p.y = p.z = 0;
  p.level = 0;
  p.entityId = 1;
  p.user = 0;
  return p;
}

struct Sender
{
  DiscardServer server;
  _KmStreaming s;
  explicit Sender(uint32_t clients)
  {
    for (uint32_t c = 0; c < clients; ++c) server.ids.push_back(100 + c);
    s.CreateServer(&server);
    // The ids are in place by now, so this update can pick the clients up. Frame then addresses
    // them by index 0, 1 and so on, not by the ids starting at 100.
    s.UpdateClientsRecordsOnServer(0);
  }
  // One frame: every record to every client through the cache.
  void Frame(uint32_t clients)
  {
    // The same positions return in every frame, so entries left from the frame before could answer
    // for this one and the compression would drop out of the measurement.
    s.compressedRACache.Reset();
    for (uint32_t k = 0; k < kRecords; ++k)
      for (uint32_t c = 0; c < clients; ++c)
        s.SendRAtomRecord(c, RecordPos(k), Records()[k].data(), uint32_t(Records()[k].size()), 5, nullptr);
  }
};

// The peer: each record compressed for each client (reused context, the same bound) and assembled.
struct PeerSender
{
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> out, frame;
  uint64_t bytes = 0;
  ~PeerSender() { ZSTD_freeCCtx(cctx); }
  void Frame(uint32_t clients)
  {
    for (uint32_t k = 0; k < kRecords; ++k)
      for (uint32_t c = 0; c < clients; ++c) {
        const std::vector<uint8_t>& r = Records()[k];
        // The output may take at most 90 percent of the input: a record of 4096 bytes gets 3686.
        const size_t bound = size_t(float(r.size()) * 0.9f);
        out.resize(bound);
        const size_t got = ZSTD_compressCCtx(cctx, out.data(), bound, r.data(), r.size(), 5);
        MsgHeader h;
        h.msg_type = RA_COMPR_DATA;
        h.data_size = uint32_t(got);
        h.uncompr_data_size_hint = uint32_t(r.size());
        frame.assign(FrameSize(got), 0);
        std::memcpy(frame.data(), &h, 32);
        std::memcpy(frame.data() + 32, out.data(), got);
        const uint32_t check = FrameCheckWord(frame.data(), frame.size() - 4);
        std::memcpy(frame.data() + frame.size() - 4, &check, 4);
        bytes += frame.size();
      }
  }
};

// The flags are indexed by client count, so the five entries allow counts up to 4.
void CheckSendEqual(uint32_t clients)
{
  static bool checked[5] = {};
  if (checked[clients]) return;
  checked[clients] = true;
  Sender a(clients);
  PeerSender b;
  // Clears whatever the set-up may have sent, so that exactly one frame is compared; for four
  // clients that is 64 * 4 = 256 sends.
  a.server.bytes = a.server.frames = 0;
  a.Frame(clients);
  b.Frame(clients);
  if (a.server.bytes != b.bytes || a.server.frames != uint64_t(kRecords) * clients) {
    std::fprintf(stderr, "R-atom sends differ: %llu vs %llu bytes\n", (unsigned long long)a.server.bytes,
                 (unsigned long long)b.bytes);
    std::abort();
  }
}

void StreamRAtomSendCached(benchmark::State& state)
{
  const uint32_t clients = uint32_t(state.range(0));
  CheckSendEqual(clients);
  Sender a(clients);
  for (auto _ : state) a.Frame(clients);
  // The compression counter runs over all iterations, hence the division. One compression per
  // record gives 64 for any number of clients, where compressing per client would give 256 for
  // four.
  state.counters["compressions_per_frame"] = double(a.s.mRACompressions) / double(state.iterations());
}

void StreamRAtomSendPeerPerClient(benchmark::State& state)
{
  const uint32_t clients = uint32_t(state.range(0));
  CheckSendEqual(clients);
  PeerSender b;
  for (auto _ : state) b.Frame(clients);
}

} // namespace

// A new size here also needs its own entry in RecordingOf and CheckIngestEqual, which both treat
// an unknown size as 100000.
BENCHMARK(StreamIngest)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamIngestPeerDecompressCopy)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamRAtomSendCached)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamRAtomSendPeerPerClient)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
