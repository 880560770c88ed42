// One large asset received by a client-side ke::AssetSync, as a server sends it: an
// announcement, then pieces of 2 MiB in sequenced messages (the largest a message carries),
// then its end, handed to ReceiveSyncMessage directly (no socket). Reported per size: the
// client's resident memory growth while the asset travels (the most over the transfer,
// from /proc/self/status), the longest single message's handling (the last one stores the
// asset), and MB/s. The stored file is checked against what was sent, byte for byte. Under
// the address sanitiser the growth includes its quarantine of the freed messages (256 MiB
// by default): run with ASAN_OPTIONS=quarantine_size_mb=0 for the client's own figure.
#include "AssetBenchSupport.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using ke::bench::EnsureTypes;

// Resident memory in bytes.
double ResidentBytes()
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0.0;
}

std::string Piece(size_t size, uint32_t seed)
{
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The file holds size bytes made of piece, repeated as it was sent.
bool StoredAsSent(const std::string& path, const std::string& piece, uint64_t size)
{
  std::ifstream in(path, std::ios::binary);
  std::string read(piece.size(), '\0');
  for (uint64_t at = 0; at < size; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    if (!in.read(read.data(), static_cast<std::streamsize>(n)) || read.compare(0, n, piece, 0, n) != 0) return false;
  }
  return true;
}

std::string Message(uint64_t sequence, const std::string& records)
{
  ke::XFile m;
  m.WriteU16(ke::AssetSync::kVersion);
  m.WriteU64(sequence);
  m.WriteU64(0);
  m.data += records;
  return m.data;
}

void LargeReceive(benchmark::State& state)
{
  EnsureTypes();
  const uint64_t size = uint64_t(state.range(0)) << 20;
  constexpr size_t kPiece = 2u << 20;
  const std::string piece = Piece(kPiece, 11);
  const std::string base = (fs::temp_directory_path() / ("ke_receive_bench_" + std::to_string(::getpid()))).string();
  double grown = 0.0, longest = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    ke::bench::ResetClientStore(base);
    ke::AssetSync sync(true);
    ke::AssetSidecar sidecar;
    sidecar.mId = ke::Guid::Generate();
    sidecar.mName = "big";
    const double before = ResidentBytes();
    state.ResumeTiming();
    uint64_t sequence = 0, sent = 0;
    while (sent < size || sequence == 0) {
      ke::XFile body;
      if (sequence == 0) {
        body.WriteU8(ke::AssetSync::Announce);
        sidecar.Save(body);
        body.WriteString("big.bin");
        body.WriteString("Plexa-Server");
        body.WriteU32(1);
        body.WriteU64(size);
        body.WriteU8(0);
      }
      const uint64_t n = std::min<uint64_t>(kPiece, size - sent);
      body.WriteU8(ke::AssetSync::Chunk);
      sidecar.mId.Save(body);
      body.WriteString(std::string_view(piece).substr(0, n));
      sent += n;
      if (sent == size) {
        body.WriteU8(ke::AssetSync::Complete);
        sidecar.mId.Save(body);
      }
      const std::string message = Message(++sequence, body.data);
      const auto start = std::chrono::steady_clock::now();
      ke::XFile reader(message.data(), message.size());
      sync.ReceiveSyncMessage(reader, 2);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      longest = std::max(longest, took.count());
      grown = std::max(grown, ResidentBytes() - before);
    }
    state.PauseTiming();
    std::error_code ec;
    if (fs::file_size(base + "/big.bin", ec) != size || !StoredAsSent(base + "/big.bin", piece, size)) {
      state.SkipWithError("the stored file is not what was sent");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.counters["rss_growth_MiB"] = grown / double(1 << 20);
  state.counters["longest_message_ms"] = longest;
  ke::Assets::Get().RemoveAllSources();
  std::error_code ec;
  fs::remove_all(base, ec);
}

} // namespace

BENCHMARK(LargeReceive)->ArgNames({"MiB"})->Arg(256)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
