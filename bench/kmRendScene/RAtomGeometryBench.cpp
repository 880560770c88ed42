// R-atom geometry and files beside their peers, each pair in one binary so
// that ratios hold on a loaded machine:
// - KEVV load (index, state data decoded into the element storage) of a
//   file whose states are all raw, all LZMA or all zstd, in decoded MB/s,
//   against reading the file whole (cat) and against the codec alone over
//   the same payloads;
// - DeserializeGelms and EncodeSibIdx (adding all fragments) in gelms per
//   second against memcpy of the same bytes;
// - MakeSpace (room at the start of a 64 MiB file) against copying a file
//   of the same size.
// Each pair checks that both sides produced the same bytes before timing.
//   build/release/bench/bench_kmRendScene --benchmark_filter='Kevv|Gelm|Space|Copy'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendGelm.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "km_t/KmBitmap.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KERendVolume;
namespace kw = kevvwrite;

namespace {

// The process id in the name keeps concurrent runs apart. Cleanup finds the files at exit by this
// same prefix, so a change to it must be made there too.
std::string TempPath(const std::string& name)
{
  return (std::filesystem::temp_directory_path() / ("ratomgeo-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

// 48 states of 16 colour tsegms (64 KiB) and 4096 gelms (32 KiB): smooth
// colours with noise and gelms of a few patterns, so the codecs have work.
std::vector<kw::Timeline> Payload(kw::Encoding e)
{
  // The fixed seed gives each encoding the same states, so the three files differ in how the data
  // is stored and not in the data itself.
  std::mt19937 rng(7);
  std::vector<kw::Timeline> tls(48);
  for (size_t t = 0; t < tls.size(); ++t) {
    tls[t].x = int32_t(t);
    kw::State s;
    s.begin = 0, s.end = 1000;
    s.tsegms.resize(16 * 4096);
    // Four neighbouring bytes share a base value of 0 to 96 and each gets noise of 0 to 7, so the
    // sum stays at or below 103 and fits a byte. Byte 392, for instance, has base 98 % 97 = 1.
    for (size_t i = 0; i < s.tsegms.size(); ++i) s.tsegms[i] = uint8_t((i / 4) % 97 + (rng() & 7));
    s.gelms.resize(4096);
    for (size_t i = 0; i < s.gelms.size(); ++i) {
      uint64_t g;
      _PtRendVertex::Make(g, i % 64, (i / 64) % 64, rng() % 64, rng() % 3, 1, 1 + rng() % 8, 1 + rng() % 8,
                          uint32_t(i % 8192), uint32_t(t));
      s.gelms[i] = g;
    }
    s.tsegmEncoding = s.geomEncoding = e;
    tls[t].states.push_back(s);
  }
  return tls;
}

// A generated file together with what is needed to check and time it: the source timelines, their
// decoded size and the payloads encoded separately from the file.
struct KevvFile
{
  std::string path;
  std::vector<kw::Timeline> tls;
  // Comes to 48 x (65536 + 32768) = 4718592 for each encoding, which makes their MB/s figures
  // comparable.
  uint64_t decodedBytes = 0;
  std::vector<std::string> payloads; // encoded, in file order (tsegms, gelms per state)
};

// Builds the file on first use; an empty path marks an entry not built yet. The encoding is the
// array index, so its value must lie in 0 to 2. The entries are static, so the reference outlives
// the benchmark, and callers fetch it before their timed loop to keep the building out of the
// figure.
KevvFile& File(kw::Encoding e)
{
  static KevvFile files[3];
  KevvFile& f = files[e];
  if (f.path.empty()) {
    f.tls = Payload(e);
    f.path = TempPath("load" + std::to_string(int(e)) + ".kevv");
    const std::string bytes = kw::Placement1File(f.tls);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark opens it.
    std::ofstream(f.path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    for (const auto& t : f.tls)
      for (const auto& s : t.states) {
        f.decodedBytes += s.tsegms.size() + s.gelms.size() * 8;
        f.payloads.push_back(kw::Encode(s.tsegms.data(), s.tsegms.size(), e));
        f.payloads.push_back(kw::Encode(reinterpret_cast<const uint8_t*>(s.gelms.data()), s.gelms.size() * 8, e));
      }
  }
  return f;
}

// A checksum of every state's data as the stream holds it.
uint64_t StreamSum(_StreamRec& stream)
{
  uint64_t sum = 0;
  std::vector<uint8_t> buf;
  // The sum depends on order: bytes 1, 2 give 33 while 2, 1 give 63. It therefore equals SourceSum
  // only if the used slots and their states follow the order of the written timelines.
  for (uint32_t i = 0; i < stream.timelines.highWater; ++i) {
    if (!stream.timelines.IsUsed(i)) continue;
    for (uint32_t k = 0; k < stream.timelines.slots[i].count; ++k) {
      _RAtomStateRec& s = stream.timelines.slots[i].states[k];
      buf.assign(size_t(TSegmHeader::DecodedSize(s.tsegm.header)), 0);
      SerializeTo(s.tsegm, *TSegmElmMan(stream, s.tsegm), buf.data(), nullptr);
      for (uint8_t b : buf) sum = sum * 31 + b;
      // The buffer gets ElmBytes more than the decoded size, and the sum below stops at
      // decodedSize so that this tail does not count.
      buf.assign(size_t(s.geom.decodedSize) + GeomHeader::ElmBytes(s.geom.header), 0);
      SerializeGeom(s.geom, *GChunkElmMan(stream, s.geom), buf.data(), 32, 32, nullptr, 0);
      for (size_t b = 0; b < size_t(s.geom.decodedSize); ++b) sum = sum * 31 + buf[b];
    }
  }
  return sum;
}

// Folds the source exactly as StreamSum folds the loaded stream, tsegms before gelms within each
// state, so the two must change together.
uint64_t SourceSum(const KevvFile& f)
{
  uint64_t sum = 0;
  for (const auto& t : f.tls)
    for (const auto& s : t.states) {
      for (uint8_t b : s.tsegms) sum = sum * 31 + b;
      const auto* g = reinterpret_cast<const uint8_t*>(s.gelms.data());
      for (size_t b = 0; b < s.gelms.size() * 8; ++b) sum = sum * 31 + g[b];
    }
  return sum;
}

void BM_KevvLoad(benchmark::State& state)
{
  KevvFile& f = File(kw::Encoding(state.range(0)));
  {
    _StreamRec stream;
    OpenFile(stream, f.path.c_str(), STREAM_READ_FILE, 0, 0);
    // The data is summed only after a load that returned 0. The enclosing block destroys this
    // checking stream before timing starts.
    if (_LoadFileHeader(stream, 1, 0) != 0 || StreamSum(stream) != SourceSum(f)) {
      state.SkipWithError("the load does not give the written data");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh stream per iteration means that constructing, opening and destroying it are timed
    // along with the load.
    _StreamRec stream;
    OpenFile(stream, f.path.c_str(), STREAM_READ_FILE, 0, 0);
    benchmark::DoNotOptimize(_LoadFileHeader(stream, 1, 0));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.decodedBytes));
}
BENCHMARK(BM_KevvLoad)->Arg(kw::RAW)->Arg(kw::LZMA)->Arg(kw::ZSTD)->Unit(benchmark::kMillisecond);

// The codec alone over the same payloads, into one reused buffer.
void BM_KevvCodecAlone(benchmark::State& state)
{
  const kw::Encoding e = kw::Encoding(state.range(0));
  KevvFile& f = File(e);
  // Holds the largest decoded payload, the 16 x 4096 = 65536 bytes of a state's tsegms. Larger
  // states in Payload need a larger buffer here.
  std::vector<uint8_t> out(65536);
  // One context serves all payloads, so its allocation is not timed. Both ways out of the function
  // must free it.
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  // Takes the decoded size from the caller, since the payload is not asked for it. The return type
  // is deduced, so each branch has to return a size_t.
  auto decode = [&](const std::string& p, size_t size, uint8_t* dst) {
    if (e == kw::RAW) {
      std::memcpy(dst, p.data(), size);
      return size;
    }
    if (e == kw::ZSTD) return ZSTD_decompressDCtx(ctx, dst, size, p.data(), p.size());
    // An LZMA payload starts with its 5 property bytes, which are passed separately below; one of
    // 105 bytes has 100 bytes of compressed data. LzmaUncompress updates n to the size it wrote.
    size_t n = size, in = p.size() - 5;
    LzmaUncompress(dst, &n, reinterpret_cast<const uint8_t*>(p.data()) + 5, &in,
                   reinterpret_cast<const uint8_t*>(p.data()), 5);
    return n;
  };
  uint64_t sum = 0;
  // Advances twice per state, in step with the order in which File stored the payloads: tsegms,
  // then gelms.
  size_t i = 0;
  for (const auto& t : f.tls)
    for (const auto& s : t.states) {
      decode(f.payloads[i++], s.tsegms.size(), out.data());
      for (size_t b = 0; b < s.tsegms.size(); ++b) sum = sum * 31 + out[b];
      decode(f.payloads[i++], s.gelms.size() * 8, out.data());
      for (size_t b = 0; b < s.gelms.size() * 8; ++b) sum = sum * 31 + out[b];
    }
  if (sum != SourceSum(f)) {
    state.SkipWithError("the codec does not give the written data");
    ZSTD_freeDCtx(ctx);
    return;
  }
  for (auto _ : state) {
    size_t k = 0;
    for (const auto& t : f.tls)
      for (const auto& s : t.states) {
        benchmark::DoNotOptimize(decode(f.payloads[k++], s.tsegms.size(), out.data()));
        benchmark::DoNotOptimize(decode(f.payloads[k++], s.gelms.size() * 8, out.data()));
      }
  }
  ZSTD_freeDCtx(ctx);
  state.SetBytesProcessed(int64_t(state.iterations() * f.decodedBytes));
}
BENCHMARK(BM_KevvCodecAlone)->Arg(kw::RAW)->Arg(kw::LZMA)->Arg(kw::ZSTD)->Unit(benchmark::kMillisecond);

// cat: the raw file read whole; bytes counted as the decoded bytes of the
// raw file, which it holds.
void BM_KevvCat(benchmark::State& state)
{
  KevvFile& f = File(kw::RAW);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    // Opening and closing are timed here too, as they are in BM_KevvLoad.
    FILE* in = std::fopen(f.path.c_str(), "rb");
    size_t total = 0;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) total += n;
    std::fclose(in);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.decodedBytes));
}
BENCHMARK(BM_KevvCat)->Unit(benchmark::kMillisecond);

// ---- gelms

std::vector<uint64_t> Gelms(size_t n, bool large)
{
  // With the same arguments the fixed seed gives the same gelms, so BM_DeserializeGelms and
  // BM_MemcpyGelms work on equal input.
  std::mt19937 rng(3);
  std::vector<uint64_t> v(n);
  for (auto& g : v) {
    const uint32_t s0 = large ? 1 + rng() % 32 : 1 + rng() % 16, s1 = large ? 1 + rng() % 32 : 1 + rng() % 16;
    // Packs parts of 6, 5 and 5 bits, and the call below splits the result after bit 13. Draws of
    // 9, 3 and 7 give (9 * 32 + 3) * 32 + 7 = 9319, passed as 1127 and 1.
    const uint32_t code = ((rng() % 64) * 32 + rng() % 16) * 32 + rng() % 16;
    _PtRendVertex::Make(g, rng() % 32, rng() % 32, rng() % 64, rng() % 3, 1, s0, s1, code & 8191, code >> 13);
  }
  return v;
}

constexpr size_t kGelms = 1 << 20;
const GElmLayout kLayout{8, 32, 13, 45, 13};

void BM_DeserializeGelms(benchmark::State& state)
{
  const std::vector<uint64_t> src = Gelms(kGelms, false);
  std::vector<uint64_t> dst(kGelms);
  std::vector<uint64_t> base(64);
  // Lays 64 bases out as 16 columns by 4 rows of 32-unit cells, column offset in the low half and
  // row offset in the high half. Entry 18 is column 2, row 1, so it holds 64 and 32.
  for (size_t i = 0; i < base.size(); ++i) base[i] = (i % 16) * 32 | ((i / 16) * 32) << 32;
  DeserializeGelms(kLayout, 32, reinterpret_cast<const uint8_t*>(src.data()), reinterpret_cast<uint8_t*>(dst.data()),
                   kGelms * 8, TSegmBase{base.data(), 64});
  // Serialising back must give the source.
  std::vector<uint32_t> cells(16 * 4);
  // The inverse of base: the cell at column 2, row 1 holds 18 again. If the two disagreed, the
  // round trip would not return the source.
  for (uint32_t i = 0; i < cells.size(); ++i) cells[i] = i;
  _KmBitmap map{16, 4, 16, cells.data()};
  std::vector<uint64_t> back(kGelms);
  SerializeGelms(kLayout, 32, reinterpret_cast<const uint8_t*>(dst.data()), reinterpret_cast<uint8_t*>(back.data()),
                 kGelms * 8, &map);
  if (back != src) {
    state.SkipWithError("deserialising does not invert serialising");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(DeserializeGelms(kLayout, 32, reinterpret_cast<const uint8_t*>(src.data()),
                                              reinterpret_cast<uint8_t*>(dst.data()), kGelms * 8,
                                              TSegmBase{base.data(), 64}));
  state.SetItemsProcessed(int64_t(state.iterations() * kGelms));
}
BENCHMARK(BM_DeserializeGelms);

void BM_EncodeSibIdx(benchmark::State& state)
{
  std::vector<uint64_t> src = Gelms(kGelms, true);
  // A counting pass without an output array gives the size that the adding pass must reach.
  const int32_t all = _PtRendVertex::EncodeSibIdx(src.data(), int32_t(kGelms), 2, 5, nullptr,
                                                  EncodingSibIdxMode::COUNT_ALL);
  tArray<uint64_t> out;
  if (_PtRendVertex::EncodeSibIdx(src.data(), int32_t(kGelms), 2, 5, &out, EncodingSibIdxMode::ENCODE_AND_ADD_ALL) < 0 ||
      out.used != uint64_t(all)) {
    state.SkipWithError("adding all does not give the counted gelms");
    return;
  }
  for (auto _ : state) {
    // Resetting the count makes each run start from an empty array; otherwise the output would
    // grow with every iteration.
    out.used = 0;
    benchmark::DoNotOptimize(
      _PtRendVertex::EncodeSibIdx(src.data(), int32_t(kGelms), 2, 5, &out, EncodingSibIdxMode::ENCODE_AND_ADD_ALL));
  }
  // Counts source gelms, not the fragments added, to stay comparable with the memcpy figure.
  state.SetItemsProcessed(int64_t(state.iterations() * kGelms));
}
BENCHMARK(BM_EncodeSibIdx);

void BM_MemcpyGelms(benchmark::State& state)
{
  const std::vector<uint64_t> src = Gelms(kGelms, false);
  std::vector<uint64_t> dst(kGelms);
  std::memcpy(dst.data(), src.data(), kGelms * 8);
  if (dst != src) {
    state.SkipWithError("memcpy");
    return;
  }
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kGelms * 8);
    // Keeps the compiler from dropping copies whose result is not read.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kGelms));
}
BENCHMARK(BM_MemcpyGelms);

// ---- moving a file's bytes

constexpr int64_t kFileBytes = int64_t(64) << 20;

// Written once and shared by BM_MakeSpace and BM_CopyFile, which both expect exactly kFileBytes,
// so whoever changes its length must restore it.
const std::string& BigFile()
{
  static std::string path;
  if (path.empty()) {
    path = TempPath("big.bin");
    std::vector<char> block(1 << 20);
    // The conversion keeps the low 8 bits, so index 20 gives 260 - 256 = 4. As 13 is odd, the
    // pattern repeats after 256 bytes.
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 13);
    std::ofstream out(path, std::ios::binary);
    for (int64_t i = 0; i < kFileBytes / int64_t(block.size()); ++i) out.write(block.data(), std::streamsize(block.size()));
  }
  return path;
}

void BM_MakeSpace(benchmark::State& state)
{
  const std::string& path = BigFile();
  // A multiple of the pattern's 256-byte period, so the moved bytes fit the pattern at their new
  // offsets as well.
  const int64_t room = 4096;
  auto once = [&]() {
    _StreamRec stream;
    OpenFile(stream, path.c_str(), PLACEMENT_AT_START, 0, 0);
    stream.files[0].timelinesState = 2;
    const int64_t moved = MakeSpace(stream.files[0], 0, room, 4194304);
    CloseFiles(stream);
    return moved;
  };
  if (once() != kFileBytes) {
    state.SkipWithError("MakeSpace moved the wrong size");
    return;
  }
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(room + 12345);
    char c;
    in.get(c);
    if (c != char(12345 * 13)) {
      state.SkipWithError("MakeSpace moved the bytes to the wrong place");
      return;
    }
  }
  // The move made the file 4096 bytes longer. Without cutting it back, the next run would move
  // more than kFileBytes.
  truncate(path.c_str(), kFileBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    state.PauseTiming();
    truncate(path.c_str(), kFileBytes);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_MakeSpace)->Unit(benchmark::kMillisecond);

// The peer: the same file copied to another in 4 MiB pieces.
void BM_CopyFile(benchmark::State& state)
{
  const std::string& path = BigFile();
  const std::string copy = TempPath("copy.bin");
  std::vector<char> buf(4194304);
  auto once = [&]() {
    FILE* in = std::fopen(path.c_str(), "rb");
    FILE* out = std::fopen(copy.c_str(), "wb");
    int64_t total = 0;
    // With an item size of 1, fwrite returns bytes, so the total can be compared with the file
    // size.
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) total += int64_t(std::fwrite(buf.data(), 1, n, out));
    std::fclose(in);
    std::fclose(out);
    return total;
  };
  if (once() != kFileBytes) {
    state.SkipWithError("copy");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
  std::remove(copy.c_str());
}
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond);

// Its destructor removes the temporary files at normal exit, including those left by a benchmark
// that returned early.
struct Cleanup
{
  ~Cleanup()
  {
    std::error_code ec;
    // Searches by name because the function-local statics holding the paths are built later than
    // this object and so destroyed before it. The dash after the process id keeps process 12 from
    // matching files of process 123.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
      if (e.path().filename().string().rfind("ratomgeo-bench-" + std::to_string(getpid()) + "-", 0) == 0)
        std::filesystem::remove(e.path(), ec);
  }
} gCleanup;

} // namespace
