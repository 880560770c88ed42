// Many small assets received by a client-side ke::AssetSync, as a world of thousands of
// tiny files sends them: 50 assets of 100 bytes to a sequenced message, each message handed
// to ReceiveSyncMessage directly (no socket), as a frame would. Per store mode (0: written
// and synced on the calling thread; 1: handed to the writer): the calling thread's time per
// asset, the longest message's handling (the frame a world's files hold the longest), and
// the time until every file is on disk and counted as stored. Every file is checked.
#include "AssetBenchSupport.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kPerMessage = 50;
constexpr size_t kFileBytes = 100;

using ke::bench::EnsureTypes;

std::string Content(int i)
{
  std::string bytes(kFileBytes, 'a');
  const std::string mark = std::to_string(i);
  bytes.replace(0, mark.size(), mark);
  return bytes;
}

std::string Name(int i) { return "small/" + std::to_string(i % 64) + "/" + std::to_string(i) + ".bin"; }

// The sequenced messages carrying count assets, kPerMessage to each.
std::vector<std::string> Messages(int count)
{
  std::vector<std::string> out;
  for (int first = 0; first < count; first += kPerMessage) {
    ke::XFile m;
    m.WriteU16(ke::AssetSync::kVersion);
    m.WriteU64(out.size() + 1);
    m.WriteU64(0);
    for (int i = first; i < std::min(count, first + kPerMessage); ++i) {
      ke::AssetSidecar sidecar;
      sidecar.mId = ke::Guid::Generate();
      sidecar.mName = Name(i);
      const std::string content = Content(i);
      m.WriteU8(ke::AssetSync::Announce);
      sidecar.Save(m);
      m.WriteString(Name(i));
      m.WriteString("Plexa-Server");
      m.WriteU32(1);
      m.WriteU64(content.size());
      m.WriteU8(0);
      m.WriteU8(ke::AssetSync::Chunk);
      sidecar.mId.Save(m);
      m.WriteString(content);
      m.WriteU8(ke::AssetSync::Complete);
      sidecar.mId.Save(m);
    }
    out.push_back(std::move(m.data));
  }
  return out;
}

void SmallFilesReceive(benchmark::State& state)
{
  EnsureTypes();
  const bool deferred = state.range(0) != 0;
  const int count = static_cast<int>(state.range(1));
  const std::vector<std::string> messages = Messages(count);
  const std::string base = (fs::temp_directory_path() / ("ke_small_bench_" + std::to_string(::getpid()))).string();
  double frameSeconds = 0.0, longest = 0.0, allStored = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    ke::bench::ResetClientStore(base);
    ke::AssetSync sync(true);
    sync.mDeferStores = deferred;
    int stored = 0;
    sync.mOnAssetStored = [&](const ke::AssetPtr&) { ++stored; };
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    for (const std::string& message : messages) {
      const auto start = std::chrono::steady_clock::now();
      ke::XFile reader(message.data(), message.size());
      sync.ReceiveSyncMessage(reader, 2);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      frameSeconds += took.count();
      longest = std::max(longest, took.count() * 1e3);
    }
    sync.FlushStores();
    allStored += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.PauseTiming();
    bool whole = stored == count;
    for (int i = 0; whole && i < count; ++i) {
      std::error_code ec;
      whole = fs::file_size(base + "/" + Name(i), ec) == kFileBytes && fs::exists(base + "/" + Name(i) + ".qva");
    }
    if (!whole) {
      state.SkipWithError("not every file was stored whole");
      break;
    }
    state.ResumeTiming();
  }
  const double runs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["frame_us_per_asset"] = frameSeconds / runs / count * 1e6;
  state.counters["longest_message_ms"] = longest;
  state.counters["all_stored_s"] = allStored / runs;
  ke::Assets::Get().RemoveAllSources();
  std::error_code ec;
  fs::remove_all(base, ec);
}

} // namespace

BENCHMARK(SmallFilesReceive)
    ->ArgNames({"deferred", "files"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
