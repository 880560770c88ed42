// The disk side of the voxel database: ".kedb" page-sized record reads and
// writes against raw 4 KiB pread/pwrite on the same temporary folder, and the
// sphere-shell scene (one-voxel shell with 32-bit colour) built and read back
// in paged storage under a load limit of a quarter of its working set, with
// the in-memory storage as the reference (equal checksums before reporting).
//   build/release/bench/bench_database --benchmark_filter='Kedb|Raw|Paged' --benchmark_min_time=0.2
#include "BenchScenes.h"
#include "BtStorage/FileAccess.h"
#include "BtStorage/RecordFile.h"
#include "Core/File/FilePath.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace ke::database;
using kebench::Scene;

namespace {

// Times page-sized record access against plain file calls, then builds and reads a coloured shell
// in memory and in paged storage. The two page benchmarks write the same payloads and visit 4096
// pages in the same shuffled order, so their read checksums can be compared. The shell benchmark
// passes each storage mode through MakeShell and ReadShell and compares the sum with one from
// memory. Its load limit comes from an earlier unlimited build that is measured once and
// remembered.
constexpr uint64_t kPages = 4096;

// The clock's starting point is arbitrary, so only the difference between two readings has a
// meaning.
double NowNs()
{
  return double(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::vector<uint8_t> Payload(uint64_t i, size_t n)
{
  std::vector<uint8_t> v(n);
  // Each byte keeps the low 8 bits: page 2, byte 3 holds 62 + 21 = 83. Pages 256 apart therefore
  // carry equal bytes.
  for (size_t k = 0; k < n; ++k) v[k] = uint8_t(i * 31 + k * 7);
  return v;
}

// Cheap next to the I/O it checks: a word-wise multiply-add over the payload.
uint64_t Checksum(const uint8_t* p, size_t n)
{
  uint64_t h = 0;
  // Only whole words are read, so a tail shorter than 8 bytes would be left out. A 4080-byte
  // payload is exactly 510 words.
  for (size_t k = 0; k + 8 <= n; k += 8) {
    uint64_t w;
    // memcpy reads the word without requiring p to be aligned.
    std::memcpy(&w, p + k, 8);
    h = h * 31 + w;
  }
  return h;
}

std::string TempPath()
{
  FileAccess& fa = FileAccess::Get();
  std::string path = fa.MakeTempPath("");
  // Leaves the name unused, which BM_Raw_Pages needs: opening with O_EXCL fails if the file
  // exists.
  fa.Remove(path);
  return path;
}

// One record per page: 4080 payload bytes, the most a page holds.
void BM_Kedb_PageRecords(benchmark::State& state)
{
  const bool write = state.range(0) == 1;
  auto file = std::move(*RecordFile::Create(TempPath(), true, FileAccess::Get()));
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < kPages; ++i) {
    ids.push_back(*file->CreateNewRecord());
    const auto v = Payload(i, kRecordPagePayload);
    file->OpenWriter(ids.back())->Write(v.data(), v.size());
  }
  // BM_Raw_Pages shuffles as many entries with the same seed, so both take their pages in the same
  // sequence.
  std::mt19937 rng(3);
  std::vector<uint64_t> order(ids);
  std::shuffle(order.begin(), order.end(), rng);
  // Stays zero-filled in the write run, which overwrites every record with zeros.
  std::vector<uint8_t> buffer(kRecordPagePayload);
  uint64_t sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (uint64_t id : order) {
      if (write) {
        auto w = file->OpenWriter(id);
        w->Write(buffer.data(), buffer.size());
        // Closing belongs to the timed work of each record.
        w->Close();
      } else {
        auto r = file->OpenReader(id);
        r->Read(buffer.data(), buffer.size());
        sum += Checksum(buffer.data(), buffer.size());
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  // The remainder is small enough for a double to hold exactly.
  state.counters["checksum"] = double(sum % 1000000007);
  // Pages times iterations over elapsed time is a rate, and kInvert turns it into time per page:
  // 4096 pages in 8.192 ms make 2 microseconds.
  state.counters["ns_per_page"] =
    benchmark::Counter(double(kPages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(write ? "write" : "read");
}

void BM_Raw_Pages(benchmark::State& state)
{
  const bool write = state.range(0) == 1;
  const std::string path = TempPath();
  // The name is unlinked right after opening, so the file lives only as long as the descriptor and
  // vanishes on close.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ::unlink(path.c_str());
  for (uint64_t i = 0; i < kPages; ++i) {
    auto v = Payload(i, 4096);
    // The same payload bytes the record file holds, after a 16-byte page header.
    std::memmove(v.data() + 16, Payload(i, kRecordPagePayload).data(), kRecordPagePayload);
    (void)::pwrite(fd, v.data(), 4096, off_t(i * 4096));
  }
  std::mt19937 rng(3);
  std::vector<uint64_t> order(kPages);
  for (uint64_t i = 0; i < kPages; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<uint8_t> buffer(4096);
  uint64_t sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (uint64_t p : order) {
      if (write) {
        (void)::pwrite(fd, buffer.data(), 4096, off_t(p * 4096));
      } else {
        (void)::pread(fd, buffer.data(), 4096, off_t(p * 4096));
        // Skips the 16 header bytes so that the sum covers the same bytes as the record benchmark.
        sum += Checksum(buffer.data() + 16, kRecordPagePayload);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  ::close(fd);
  state.counters["checksum"] = double(sum % 1000000007);
  state.counters["ns_per_page"] =
    benchmark::Counter(double(kPages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(write ? "write" : "read");
}

// The layer pointers come from the manager and are usable only while it lives.
struct Shell
{
  std::unique_ptr<LayerManager> manager;
  ILayer* occupancy;
  ILayer* colour;
};

Shell MakeShell(std::unique_ptr<LayerManager> m)
{
  Shell s{std::move(m), nullptr, nullptr};
  s.occupancy = s.manager->GetLayer(int32_t(s.manager->AddLayer()));
  s.occupancy->AddLod(3, 0);
  s.colour = s.manager->GetLayer(int32_t(s.manager->AddLayer()));
  // 2^5 is 32 bits per voxel, which is why the colour copies below and in ReadShell use 4 bytes
  // per element.
  s.colour->SetAttribBitExponent(5);
  s.colour->AddLod(3, 0);
  const LayerLod& occ = *s.occupancy->GetLod(0);
  const LayerLod& col = *s.colour->GetLod(0);
  for (const auto& v : kebench::GetScene(Scene::SphereShell)) {
    VoxelWriter::SetVoxel(occ, v.x, v.y, v.z);
    // The 3 and 5 repeat the values given to AddLod and SetAttribBitExponent. ReadShell must use
    // the same ones to find the colour again.
    const VoxelAddress a = LocateVoxel(v.x, v.y, v.z, 0, 3, 5);
    // Element 3 occupies bytes 12 to 15 of the block's mask.
    std::memcpy(VoxelWriter::GetCachedBt(col, a.bt).GetMaskForWrite() + 4 * a.element, &v.colour, 4);
  }
  return s;
}

// Reads every voxel's occupancy and colour back: the order-independent sum.
uint64_t ReadShell(const Shell& s)
{
  const LayerLod& occ = *s.occupancy->GetLod(0);
  const LayerLod& col = *s.colour->GetLod(0);
  uint64_t sum = 0;
  for (const auto& v : kebench::GetScene(Scene::SphereShell)) {
    // A lost voxel is not reported here; it drops out of the sum, and the caller's comparison
    // shows it.
    if (!VoxelReader::IsVoxelSet(occ, v.x, v.y, v.z)) continue;
    const VoxelAddress a = LocateVoxel(v.x, v.y, v.z, 0, 3, 5);
    ReadBtHandle h;
    col.GetBt(h, a.bt);
    uint32_t c = 0;
    if (h.Exists()) std::memcpy(&c, h.GetMask() + 4 * a.element, 4);
    // Combining the colour with the position hash ties it to its voxel, so a colour read at
    // another place alters the term.
    sum += kebench::VoxelHash(v.x, v.y, v.z) ^ c;
  }
  return sum;
}

uint64_t ShellWorkingSet()
{
  // The static runs the full build once per process, and later calls return the stored number.
  static const uint64_t bytes = [] {
    Shell s = MakeShell(LayerManager::CreateTemporary(~0ull, ke::FilePath()));
    uint64_t stats[13];
    s.manager->GetStorageStats(stats);
    return stats[1]; // peak load
  }();
  return bytes;
}

// 0: in memory; 1: paged with the whole working set; 2: paged at a quarter of it.
void BM_Paged_ThinShell(benchmark::State& state)
{
  const int mode = int(state.range(0));
  // Evaluated before the loop, so the extra build behind it is not timed. A working set of 40 MiB
  // would give a limit of 10 MiB.
  const uint64_t limit = mode == 2 ? ShellWorkingSet() / 4 : ~0ull;
  // Built on the first call and shared by all three modes.
  static uint64_t reference = ReadShell(MakeShell(LayerManager::CreateInMemory(13)));
  double build = 0, read = 0;
  PageStats p{};
  uint64_t sum = 0;
  for (auto _ : state) {
    double t0 = NowNs();
    Shell s = MakeShell(mode == 0 ? LayerManager::CreateInMemory(13)
                                  : LayerManager::CreateTemporary(limit, ke::FilePath()));
    double t1 = NowNs();
    sum = ReadShell(s);
    double t2 = NowNs();
    build += t1 - t0, read += t2 - t1;
    // Must come before the shell is cleared, since that destroys the manager. The values reported
    // are those of the last iteration.
    s.manager->GetPageStats(p);
    state.PauseTiming();
    s = {};
    state.ResumeTiming();
  }
  if (sum != reference) state.SkipWithError("the paged shell reads back other voxels than the in-memory one");
  const double n = double(kebench::GetScene(Scene::SphereShell).size()) * double(state.iterations());
  state.counters["build_ns_per_voxel"] = build / n;
  state.counters["read_ns_per_voxel"] = read / n;
  // Reported as 0 when there is no limit, instead of the huge placeholder number.
  state.counters["limit_MiB"] = mode == 2 ? double(limit) / 1048576.0 : 0;
  state.counters["working_set_MiB"] = double(ShellWorkingSet()) / 1048576.0;
  if (mode != 0) {
    state.counters["hit_ratio"] = p.hitRatio;
    state.counters["evicts"] = double(p.evicts);
    state.counters["disk_read_ms"] = p.readTotalMs;
    state.counters["disk_write_ms"] = p.writeTotalMs;
    state.counters["disk_reads"] = double(p.diskReads);
    state.counters["disk_writes"] = double(p.diskWrites);
  }
  state.SetLabel(mode == 0 ? "in memory" : mode == 1 ? "paged, whole working set" : "paged, quarter working set");
}

} // namespace

BENCHMARK(BM_Kedb_PageRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_Pages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// One iteration per mode, as each one builds and reads the whole shell.
BENCHMARK(BM_Paged_ThinShell)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
