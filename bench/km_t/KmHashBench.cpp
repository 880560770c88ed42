// Block hashes: bytes per second of the general fold at a few widths and of
// the dedicated 16- and 32-bit functions, against std::hash of the same bytes
// as a string view (the standard library's byte hash) as the peer.
#include <benchmark/benchmark.h>

#include <functional>
#include <string_view>
#include <vector>

#include "KmHash.h"

namespace {

std::vector<unsigned char> Data(size_t n)
{
  std::vector<unsigned char> bytes(n);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return bytes;
}

void BM_HashBits(benchmark::State& state)
{
  const auto bytes = Data(size_t(state.range(1)));
  const KmHashBlockFn fn = gHashBlockBitsTable[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(fn(bytes.data(), int32_t(bytes.size())));
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_HashBits)->ArgsProduct({{1, 7, 12, 16, 24, 32}, {64, 4096}});

void BM_StdHashBytes(benchmark::State& state)
{
  const auto bytes = Data(size_t(state.range(0)));
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(view));
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_StdHashBytes)->Arg(64)->Arg(4096);

} // namespace
