// Asset transfer throughput: a server-side and a client-side ke::AssetSync paired in one
// process, messages handed across directly (no socket), every asset read, framed, stored
// and registered at the client with its sidecar; against copying the same files with
// std::filesystem::copy_file into a fresh folder. Both results are checked equal to the
// originals before the figures count. Reported: MB/s of asset content (bytes processed).
//
// Sets: 1,000 small assets (4 KiB) and 10 large ones (8 MiB), text-like content so that
// compression has something to do; the transfer runs with and without zstd (level 5).
#include "AssetBenchSupport.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The same size and seed give the same bytes on every run. The top three bits of each step (seed
// >> 29, 0 to 7) pick one of the eight words. The low byte is zero once in every 256 steps, and
// then the seed's decimal digits go in too, which breaks up the repetition.
std::string Content(size_t size, uint32_t seed)
{
  static const char kWords[][8] = {"voxel ", "asset ", "light ", "stone ", "water ", "grass ", "cloud ", "metal "};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[seed >> 29];
    if ((seed & 0xFF) == 0) out += std::to_string(seed);
  }
  // The loop stops at or past size, so the last word or number may overshoot and is cut here.
  out.resize(size);
  return out;
}

class Set
{
public:
  Set(int count, size_t size) : mCount(count), mSize(size)
  {
    // The process id and count keep concurrent runs and the two sets apart. The closing slash
    // matters: the path methods below append straight to mBase.
    mBase = (fs::temp_directory_path() / ("ke_sync_bench_" + std::to_string(::getpid()) + "_" + std::to_string(count)))
              .generic_string() + "/";
    fs::remove_all(mBase);
    fs::create_directories(mBase + "server/assets");
    for (int i = 0; i < count; ++i) {
      // Each file has its own seed, so content stored under the wrong name shows up in SameFiles.
      const std::string bytes = Content(size, 17u + i);
      ke::FileStream::WriteFile(ke::FilePath(mBase + "server/assets/a" + std::to_string(i) + ".bin"), bytes);
    }
  }
  ~Set()
  {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(mBase, ec);
  }
  std::string Server() const { return mBase + "server/"; }
  std::string Client() const { return mBase + "client/"; }
  std::string Copy() const { return mBase + "copy/"; }
  uint64_t Bytes() const { return uint64_t(mCount) * mSize; }
  int Count() const { return mCount; }

  // The folder must end in a slash. A missing or unreadable file counts as a difference; extra
  // files in the folder are not looked at.
  bool SameFiles(const std::string& folder) const
  {
    for (int i = 0; i < mCount; ++i) {
      std::string a, b;
      const std::string rel = "assets/a" + std::to_string(i) + ".bin";
      if (!ke::FileStream::ReadBinaryFile(ke::FilePath(Server() + rel), a) ||
          !ke::FileStream::ReadBinaryFile(ke::FilePath(folder + rel), b) || a != b)
        return false;
    }
    return true;
  }

private:
  int mCount;
  size_t mSize;
  std::string mBase;
};

// Built on first use and kept until exit, so all benchmarks with one count share the same
// originals. The count alone fixes the file size: 1000 gives 1000 x 4096 = 4,096,000 bytes, 10
// gives 10 x 8 MiB = 83,886,080.
const Set& SetOf(int count)
{
  static std::map<int, std::unique_ptr<Set>> sets;
  auto& set = sets[count];
  if (!set) set = std::make_unique<Set>(count, count >= 1000 ? 4096 : 8u << 20);
  return *set;
}

using ke::bench::EnsureTypes;

void Transfer(benchmark::State& state)
{
  EnsureTypes();
  const Set& set = SetOf(static_cast<int>(state.range(0)));
  const bool compress = state.range(1) != 0;
  uint64_t wire = 0;
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    ke::Assets& db = ke::Assets::Get();
    // The database is shared by the whole process, so the last iteration's sources go before the
    // client folder is emptied and both are added anew.
    db.RemoveAllSources();
    fs::remove_all(set.Client());
    fs::create_directories(set.Client());
    ke::AssetSource* server = db.AddSource(set.Server(), "Plexa-Server", false, true, true, false);
    ke::AssetSource* client = db.AddSource(set.Client(), "Plexa-Client", false, true, false, true);
    ke::AssetSync serverSync(false), clientSync(true);
    serverSync.mCompressContent = compress;
    for (const ke::AssetPtr& asset : server->GetAllAssets())
      if (asset->mRelPath.rfind("assets/", 0) == 0) serverSync.QueueAssetForSend(asset, false);
    state.ResumeTiming();

    std::string message;
    // Reset per iteration, so after the loop it holds one transfer's bytes and is divided by one
    // set's size.
    wire = 0;
    // Ends at the first frame in which neither side writes anything; the bound only stops an
    // exchange that never falls quiet.
    for (int frame = 0; frame < 1000000; ++frame) {
      bool any = false;
      serverSync.WriteSyncMessage(message, 0, 0.001);
      if (!message.empty()) {
        any = true;
        wire += message.size();
        ke::XFile reader(message.data(), message.size());
        clientSync.ReceiveSyncMessage(reader, 2);
      }
      // The one buffer serves both directions, so the client must have received the server's
      // message before this call reuses it. Replies reach the server before its next write and are
      // not counted in wire.
      clientSync.WriteSyncMessage(message, 0, 0.001);
      if (!message.empty()) {
        any = true;
        ke::XFile reader(message.data(), message.size());
        serverSync.ReceiveSyncMessage(reader, 2);
      }
      if (!any) break;
    }
    state.PauseTiming();
    // Checked once per run with the clock stopped. Equal files alone would not show that the
    // client registered them, hence the asset count.
    if (!checked) {
      if (!set.SameFiles(set.Client()) || client->GetAllAssets().size() < size_t(set.Count())) {
        state.SkipWithError("the client's files differ from the server's");
        // Leaving by break, not return, still reaches the RemoveAllSources call at the end.
        break;
      }
      checked = true;
    }
    state.ResumeTiming();
  }
  // Counts asset content, not message bytes, so runs with and without zstd compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.Bytes()));
  state.counters["wire_ratio"] = double(wire) / double(set.Bytes());
  ke::Assets::Get().RemoveAllSources();
}

void CopyFiles(benchmark::State& state)
{
  const Set& set = SetOf(static_cast<int>(state.range(0)));
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    // copy_file without options fails on an existing target, so each iteration needs an empty
    // folder.
    fs::remove_all(set.Copy());
    fs::create_directories(set.Copy() + "assets");
    state.ResumeTiming();
    for (int i = 0; i < set.Count(); ++i) {
      const std::string rel = "assets/a" + std::to_string(i) + ".bin";
      fs::copy_file(set.Server() + rel, set.Copy() + rel);
    }
    if (!checked) {
      state.PauseTiming();
      if (!set.SameFiles(set.Copy())) {
        state.SkipWithError("copies differ");
        break;
      }
      checked = true;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(set.Bytes()));
}

} // namespace

// The second argument switches compression: {1000, 1} sends the small files with zstd. Rates use
// wall time, so waiting on the disk counts.
BENCHMARK(Transfer)->ArgNames({"assets", "zstd"})->Args({1000, 0})->Args({1000, 1})->Args({10, 0})->Args({10, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopyFiles)->ArgNames({"assets"})->Arg(1000)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
