// Colour LODs and the geometry copy against plain peers, each pair in one
// binary so that ratios hold on a loaded machine:
// - KmCompressC4Cell in cells per second, and its luminance-weighted squared
//   error per voxel, against the BC1 encoder with the squish method on the
//   same 16-colour cells (8-bit inputs for both);
// - C32 to C4 compression of one LOD in MB of C32 blocks per second against
//   one read-only ReadBtIterator pass over the same blocks;
// - the whole-BT geometry copy of one LOD in voxels per second against a
//   memcpy of the same masks.
//   build/release/bench/bench_game_volume --benchmark_filter='C4|C32|Copy'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmVolumeAgentGeometryCopy.h"
#include "kmVolumePlotterHead.h"

#include "Core/Image/Bc1.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace ke::database;

namespace {

constexpr int kCells = 4096;

// Cells of 16 8-bit colours: a gradient between two random colours plus noise,
// the shape of voxel colour cells.
struct Cells
{
  std::vector<uint32_t> rgba; // a (4 * kCells) x 4 image, cell c = block c
  std::vector<float> rgb;     // kCells x 16 x 3, the same colours
  Cells() : rgba(size_t(kCells) * 16), rgb(size_t(kCells) * 48)
  {
    // The fixed seed gives the same cells in each run, so the error figures can be compared
    // between runs.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1), n(-0.04f, 0.04f);
    for (int c = 0; c < kCells; ++c) {
      float a[3], b[3];
      for (int i = 0; i < 3; ++i) a[i] = u(rng), b[i] = u(rng);
      for (int t = 0; t < 16; ++t) {
        const int x = t & 3, y = t >> 2;
        // w goes from 0 at texel (0, 0) to 1 at (3, 3), where x + y = 6.
        const float w = float(x + y) / 6.0f;
        uint8_t q[3];
        for (int i = 0; i < 3; ++i) {
          const float v = std::clamp(a[i] * (1 - w) + b[i] * w + n(rng), 0.0f, 1.0f);
          q[i] = uint8_t(v * 255 + 0.5f);
          // Taken from the rounded byte and not from v, so the float input holds the same colours
          // as the 8-bit image.
          rgb[size_t(c) * 48 + size_t(t) * 3 + size_t(i)] = q[i] / 255.0f;
        }
        // A cell's rows lie 4 * kCells = 16384 pixels apart: texel 7 of cell 2 has x = 3, y = 1
        // and lands at 16384 + 8 + 3 = 16395, while its floats start at 2 * 48 + 7 * 3 = 117. Red
        // is the lowest byte and alpha is 255.
        rgba[size_t(y) * (4 * kCells) + size_t(4 * c + x)] = q[0] | q[1] << 8 | q[2] << 16 | 0xFF000000u;
      }
    }
  }
};

const Cells& SharedCells()
{
  static Cells cells;
  return cells;
}

// The weights are applied before squaring and the channels are squared apart, so opposite errors
// do not cancel. A green error of 0.1 alone gives 0.0587 squared, about 0.00345.
float LumaError(const float* a, const float* b)
{
  const float dr = 0.299f * (a[0] - b[0]), dg = 0.587f * (a[1] - b[1]), db = 0.114f * (a[2] - b[2]);
  return dr * dr + dg * dg + db * db;
}

void BM_C4Cell_KmCompressC4Cell(benchmark::State& state)
{
  const Cells& cells = SharedCells();
  std::vector<uint64_t> out(kCells);
  for (auto _ : state) {
    for (int c = 0; c < kCells; ++c) out[size_t(c)] = KmCompressC4Cell(&cells.rgb[size_t(c) * 48], 16);
    benchmark::DoNotOptimize(out.data());
  }
  // Decoding and summing the error come after the timed loop, so the rate covers encoding alone.
  double err = 0;
  int encoded = 0;
  for (int c = 0; c < kCells; ++c) {
    float dec[16][3];
    KmDecodeC4Cell(out[size_t(c)], dec);
    // A zero word is taken as a refused cell, which must not count as encoded work in the rate.
    encoded += out[size_t(c)] != 0;
    for (int t = 0; t < 16; ++t) err += LumaError(dec[t], &cells.rgb[size_t(c) * 48 + size_t(t) * 3]);
  }
  if (encoded != kCells) state.SkipWithError("a cell was refused");
  state.SetItemsProcessed(int64_t(state.iterations()) * kCells);
  state.counters["lumaErrPerVoxel"] = err / (kCells * 16.0);
}

void BM_C4Cell_Bc1Squish(benchmark::State& state)
{
  const Cells& cells = SharedCells();
  std::vector<ke::Bc1::Block> out(kCells);
  for (auto _ : state) {
    // The image is a single row of blocks, so one call covers all cells and block c is the peer's
    // cell c.
    ke::Bc1::CompressImage(out.data(), cells.rgba.data(), 4 * kCells, 4, 0xFFFFFFFFu,
                           ke::Bc1::Options(ke::Bc1::kMethodSquish));
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<uint8_t> dec(size_t(kCells) * 64);
  ke::Bc1::DecompressImage(out.data(), 4 * kCells, 4, dec.data(), 16u * kCells);
  double err = 0;
  for (int c = 0; c < kCells; ++c)
    for (int t = 0; t < 16; ++t) {
      const int x = 4 * c + (t & 3), y = t >> 2;
      // Four bytes per pixel and 16 * kCells bytes per row, the same pitch that DecompressImage
      // was given.
      const uint8_t* p = &dec[size_t(y) * 16 * kCells + size_t(4 * x)];
      const float d[3] = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
      err += LumaError(d, &cells.rgb[size_t(c) * 48 + size_t(t) * 3]);
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCells);
  state.counters["lumaErrPerVoxel"] = err / (kCells * 16.0);
}

// A C32 layer and a C4 layer of rolling coloured terrain at LOD 0.
struct ColourScene
{
  // Declared before head, so that it is still alive when head is destroyed.
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  _KmVPlotterHead head{0};
  int32_t c32 = -1, c4 = -1, copy = -1;
  uint64_t blocks = 0;
  ColourScene()
  {
    head.Init(0, nullptr, manager.get(), "bench");
    head.mSlots[0] = head.CreateLayer("volume", 0, 1, 1, 4, 1);
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head.FillLodRecord(j);
    c32 = head.CreateLayer("c32", 0, 1, 15, 4, 1);
    c4 = head.CreateLayer("c4", 0, 1, 12, 4, 1);
    copy = head.CreateLayer("copy", 0, 1, 15, 4, 1);
    const LayerLod& lod = *manager->GetLayerSafe(c32)->GetLod(0);
    for (int z = 0; z < 256; ++z)
      for (int x = 0; x < 256; ++x) {
        const int h = 20 + int(10 * std::sin(x * 0.05) + 8 * std::cos(z * 0.07));
        // Fills the top three voxels of the column. The low field is 1 to 2047 and fits its 11
        // bits without a carry, and the other two start at bits 11 and 22, so no voxel gets colour
        // 0. At x = 3 the low field is 1 + 21 = 22.
        for (int y = h - 3; y < h; ++y)
          KmWriteVoxel32(lod, {x, y, z}, 1 + uint32_t(x * 7) % 2047 + (uint32_t(z * 5) % 2047 << 11) +
                                           (uint32_t(y * 13) % 1023 << 22));
      }
    // Counted from the layer after filling; the checks and byte rates below rest on this number.
    blocks = lod.GetBtCount();
  }
  ILayer* Layer(int32_t id) const { return manager->GetLayerSafe(id); }
};

ColourScene& SharedScene()
{
  static ColourScene scene;
  return scene;
}

void BM_C32ToC4_Compress(benchmark::State& state)
{
  ColourScene& s = SharedScene();
  for (auto _ : state) s.head.CompressC32ToC4(s.c32, s.c4, 0, 0, false, nullptr);
  // Same work as the peer: every C32 block became one non-empty cell.
  uint64_t cells = 0;
  ReadBtIterator it;
  s.Layer(s.c4)->ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next())
    for (int c = 0; c < 8; ++c) {
      // A 64-byte C4 BT holds eight cells of 8 bytes, and each cell stands for one 64-byte C32
      // block. The word is copied out with memcpy because reading it through a cast byte pointer
      // would break the aliasing rules.
      uint64_t w;
      std::memcpy(&w, it.GetMask() + 8 * c, 8);
      cells += w != 0;
    }
  if (cells != s.blocks) state.SkipWithError("cell count differs from the C32 block count");
  // Counts the C32 bytes read, not the C4 bytes written, so the rate has the same unit as the read
  // pass.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.blocks) * 64);
}

void BM_C32ToC4_ReadPass(benchmark::State& state)
{
  ColourScene& s = SharedScene();
  uint64_t visited = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    visited = 0;
    ReadBtIterator it;
    s.Layer(s.c32)->ReadBtIterator(it, 0, false);
    for (; it.IsValid(); it.Next()) {
      uint32_t w[16];
      std::memcpy(w, it.GetMask(), 64);
      // Adding up each word, with the sum handed to DoNotOptimize, keeps the compiler from
      // dropping the reads.
      for (uint32_t v : w) sum += v;
      ++visited;
    }
    benchmark::DoNotOptimize(sum);
  }
  if (visited != s.blocks) state.SkipWithError("block count differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.blocks) * 64);
}

// The layers and LODs belong to the static scene, which outlives the spec. WCPOS adds a move of 1
// in x for the per-voxel benchmark; with NONE the move keeps its default.
KEPlotterAgent::_CopySpec CopySpec(ColourScene& s, uint32_t transf)
{
  KEPlotterAgent::_CopySpec spec;
  spec.sourceLayer = s.Layer(s.c32);
  spec.srcLod = s.Layer(s.c32)->GetLod(0);
  spec.dstLod = s.Layer(s.copy)->GetLod(0);
  spec.transf = transf;
  if (transf == KEPlotterAgent::_CopySpec::WCPOS) spec.dPosWc = {1, 0, 0};
  return spec;
}

void BM_Copy_WholeBts(benchmark::State& state)
{
  ColourScene& s = SharedScene();
  KEPlotterAgent::_GeometryCopyAgent agent;
  const KEPlotterAgent::_CopySpec spec = CopySpec(s, KEPlotterAgent::_CopySpec::NONE);
  KEPlotterAgent::_GeometryCopyAgent::_OpStats stats;
  for (auto _ : state) stats = KEPlotterAgent::_CopyLOD(agent, spec, 0);
  if (stats.store_bt_c != s.blocks) state.SkipWithError("not every BT copied");
  // The copy must equal the source block for block.
  ReadBtIterator it;
  // Walking the source and not the copy keeps the check independent of other BTs in the copy
  // layer, which BM_Copy_PerVoxel writes to as well.
  s.Layer(s.c32)->ReadBtIterator(it, 0, false);
  ReadBtHandle h;
  s.Layer(s.copy)->GetBt(h, 0, {0, 0, 0});
  for (; it.IsValid(); it.Next()) {
    h.MoveTo(it.GetBtPosition());
    if (!h.Exists() || std::memcmp(h.GetMask(), it.GetMask(), 64) != 0) {
      state.SkipWithError("copy differs from the source");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(stats.store_bt_vx_c));
}

void BM_Copy_PerVoxel(benchmark::State& state)
{
  ColourScene& s = SharedScene();
  KEPlotterAgent::_GeometryCopyAgent agent;
  const KEPlotterAgent::_CopySpec spec = CopySpec(s, KEPlotterAgent::_CopySpec::WCPOS);
  KEPlotterAgent::_GeometryCopyAgent::_OpStats stats;
  for (auto _ : state) stats = KEPlotterAgent::_CopyLOD(agent, spec, 0);
  // The rate is based on the voxels loaded, while the whole-BT benchmark uses the voxels stored.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(stats.load_bt_vx_c));
}

void BM_Copy_Memcpy(benchmark::State& state)
{
  ColourScene& s = SharedScene();
  std::vector<uint8_t> masks;
  ReadBtIterator it;
  s.Layer(s.c32)->ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next()) masks.insert(masks.end(), it.GetMask(), it.GetMask() + 64);
  std::vector<uint8_t> out(masks.size());
  for (auto _ : state) {
    std::memcpy(out.data(), masks.data(), masks.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (out != masks) state.SkipWithError("memcpy differs");
  // A 64-byte block is 16 voxels of 32 bits here, not 512 occupancy bits, hence the factor 16.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(masks.size() / 64) * 16);
}

} // namespace

BENCHMARK(BM_C4Cell_KmCompressC4Cell);
BENCHMARK(BM_C4Cell_Bc1Squish);
BENCHMARK(BM_C32ToC4_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C32ToC4_ReadPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_WholeBts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_PerVoxel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_Memcpy)->Unit(benchmark::kMillisecond);
