// Block codec benchmarks, each encoder beside libsquish (its default DXT1 settings:
// cluster fit, perceptual weights) on the same 256 x 256 pictures:
// - BC1 blocks per second and the RMSE of the decoded colour against the source, for the
//   fast encoder (method 0), libsquish through our block loop (method 1), the quality
//   encoder's bounding-box and cluster fits (method 2), libsquish's block compressor in a
//   plain loop on one thread and squish::CompressImage itself (OpenMP threads).
//   Every encoder's blocks are decoded by libsquish's decoder (the reference decoding of
//   the format), so the figures compare like with like; method 1 is first checked to
//   give the library's own blocks.
// - ETC2 punch-through blocks per second per quality, with the RMSE its encoder counts.
//   build/release/bench/bench_core_image --benchmark_filter='Bc1|Etc2' --benchmark_min_time=0.2
#include "Core/Image/Bc1.h"
#include "Core/Image/Etc2.h"

#include <benchmark/benchmark.h>
#include <squish.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kSide = 256;
constexpr int64_t kBlocks = (kSide / 4) * (kSide / 4);

std::vector<uint32_t> MakePicture(int kind)
{
  std::vector<uint32_t> p(size_t(kSide) * kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      uint32_t v = 0;
      if (kind == 0) {
        // Smooth gradients with soft bands.
        const double fx = x / double(kSide), fy = y / double(kSide);
        v = uint32_t(255 * fx) | uint32_t(127.5 + 127.5 * std::sin(6.0 * fy + 3.0 * fx)) << 8 |
            uint32_t(255 * (1 - fx) * fy) << 16;
      } else {
        // Fine detail and hard edges.
        for (uint32_t c = 0; c < 3; ++c)
          v |= uint32_t(uint8_t((x * (c + 1) + y * (3 - c % 3)) ^ ((x * y) >> (c + 4)))) << (8 * c);
      }
      p[size_t(y) * kSide + x] = v | 0xFF000000u;
    }
  return p;
}

const std::vector<uint32_t>& Picture(int kind)
{
  static const std::vector<uint32_t> pictures[2] = {MakePicture(0), MakePicture(1)};
  return pictures[kind];
}

// RMSE over R, G and B of the blocks decoded by libsquish against the source.
double Rmse(const std::vector<uint32_t>& src, const std::vector<uint8_t>& blocks)
{
  std::vector<uint8_t> out(src.size() * 4);
  squish::DecompressImage(out.data(), kSide, kSide, blocks.data(), squish::kDxt1);
  double sq = 0;
  for (size_t i = 0; i < src.size(); ++i)
    for (int ch = 0; ch < 3; ++ch) {
      const double d = double(out[4 * i + ch]) - double(src[i] >> (8 * ch) & 0xFF);
      sq += d * d;
    }
  return std::sqrt(sq / double(3 * src.size()));
}

void Bc1Ours(benchmark::State& state, uint64_t options)
{
  const std::vector<uint32_t>& src = Picture(int(state.range(0)));
  std::vector<uint8_t> blocks(size_t(kBlocks) * 8);
  if (uint32_t(options) == ke::Bc1::kMethodSquish) {
    std::vector<uint8_t> peer(blocks.size());
    ke::Bc1::CompressImage(reinterpret_cast<ke::Bc1::Block*>(blocks.data()), src.data(), kSide, kSide, 0xFFFFFFFFu,
                           options);
    squish::CompressImage(reinterpret_cast<const squish::u8*>(src.data()), kSide, kSide, peer.data(), squish::kDxt1);
    if (peer != blocks) return state.SkipWithError("method 1 blocks differ from libsquish's own");
  }
  for (auto _ : state) {
    ke::Bc1::CompressImage(reinterpret_cast<ke::Bc1::Block*>(blocks.data()), src.data(), kSide, kSide, 0xFFFFFFFFu,
                           options);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["rmse"] = Rmse(src, blocks);
}

void Bc1Squish(benchmark::State& state)
{
  const std::vector<uint32_t>& src = Picture(int(state.range(0)));
  std::vector<uint8_t> blocks(size_t(kBlocks) * 8);
  for (auto _ : state) {
    squish::CompressImage(reinterpret_cast<const squish::u8*>(src.data()), kSide, kSide, blocks.data(), squish::kDxt1);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["rmse"] = Rmse(src, blocks);
}

// libsquish's single-block compressor on one thread: the same work as method 1 without
// our block loop.
void Bc1SquishBlocks(benchmark::State& state)
{
  const std::vector<uint32_t>& src = Picture(int(state.range(0)));
  std::vector<uint8_t> blocks(size_t(kBlocks) * 8);
  for (auto _ : state) {
    for (int by = 0; by < kSide / 4; ++by)
      for (int bx = 0; bx < kSide / 4; ++bx) {
        uint32_t local[16];
        for (int i = 0; i < 16; ++i) local[i] = src[size_t(by * 4 + i / 4) * kSide + bx * 4 + i % 4];
        squish::Compress(reinterpret_cast<const squish::u8*>(local), &blocks[8 * size_t(by * (kSide / 4) + bx)],
                         squish::kDxt1);
      }
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["rmse"] = Rmse(src, blocks);
}

void Bc1Decode(benchmark::State& state, bool ours)
{
  const std::vector<uint32_t>& src = Picture(1);
  std::vector<uint8_t> blocks(size_t(kBlocks) * 8), out(src.size() * 4);
  ke::Bc1::CompressImage(reinterpret_cast<ke::Bc1::Block*>(blocks.data()), src.data(), kSide, kSide, 0xFFFFFFFFu, 0);
  for (auto _ : state) {
    if (ours)
      ke::Bc1::DecompressImage(reinterpret_cast<const ke::Bc1::Block*>(blocks.data()), kSide, kSide, out.data(),
                               4 * kSide);
    else
      squish::DecompressImage(out.data(), kSide, kSide, blocks.data(), squish::kDxt1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void Etc2(benchmark::State& state)
{
  const std::vector<uint32_t>& src = Picture(int(state.range(0)));
  const uint32_t quality = uint32_t(state.range(1));
  std::vector<uint8_t> blocks(size_t(kBlocks) * 8);
  for (auto _ : state) {
    ke::EncodeETC2PunchThroughImage(kSide, kSide, src.data(), blocks.data(), quality);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  // The encoder's own error sum (|dR| + |dG| + |dB|), per channel and pixel.
  double sum = 0;
  for (int by = 0; by < kSide / 4; ++by)
    for (int bx = 0; bx < kSide / 4; ++bx) {
      uint32_t local[16];
      for (int i = 0; i < 16; ++i) local[i] = src[size_t(by * 4 + i / 4) * kSide + bx * 4 + i % 4];
      ke::ETC2PunchThroughBest best;
      sum += ke::EncodeETC2PunchThroughBlock(local, quality, best);
    }
  state.counters["mean_abs_error"] = sum / double(3 * src.size());
}

// Argument: 0 the gradient picture, 1 the detail picture. Wall time: libsquish's image
// calls spread over its OpenMP threads.
BENCHMARK_CAPTURE(Bc1Ours, fast, ke::Bc1::Options(0))->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bc1Ours, squish_through_ours, ke::Bc1::Options(1))->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bc1Ours, quality_bounding_box, ke::Bc1::Options(2, 0))->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bc1Ours, quality_cluster_fit, ke::Bc1::Options(2, 2))->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Bc1SquishBlocks)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Bc1Squish)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bc1Decode, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bc1Decode, squish, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Etc2)->ArgsProduct({{0, 1}, {5, 25, 65, 100}})->Unit(benchmark::kMillisecond);

} // namespace
