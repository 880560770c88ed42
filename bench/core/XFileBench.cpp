// XFile primitive writes and reads per second, beside the same bytes appended to and
// copied out of a plain std::string without bounds checks: the ratio is the cost of the
// checked reads and the string length prefix.
#include "Core/XFile.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// Items per iteration. One pass is too short to time well on its own, so a batch is run and the
// item rate is worked out as iterations times 4096.
constexpr int kCount = 4096;

void BM_XFileWriteU32(benchmark::State& state)
{
  for (auto _ : state) {
    // A fresh file per iteration puts the growth of the buffer into the timing. The raw version
    // starts from an empty string in the same way, so both pay for their allocations.
    ke::XFile file;
    for (uint32_t i = 0; i < kCount; ++i) file.WriteU32(i);
    benchmark::DoNotOptimize(file.data.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_RawAppendU32(benchmark::State& state)
{
  for (auto _ : state) {
    std::string data;
    for (uint32_t i = 0; i < kCount; ++i) data.append(reinterpret_cast<const char*>(&i), 4);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_XFileReadU32(benchmark::State& state)
{
  ke::XFile file;
  for (uint32_t i = 0; i < kCount; ++i) file.WriteU32(i);
  for (auto _ : state) {
    // Rewinds to the start; without it the second iteration would begin where the first stopped,
    // past the last value.
    file.readPos = 0;
    uint32_t sum = 0;
    for (int i = 0; i < kCount; ++i) sum += file.ReadU32();
    // The sum gives the reads a visible result, so the optimiser can't drop them. For 0 to 4095 it
    // is 8386560, well within 32 bits.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_RawCopyU32(benchmark::State& state)
{
  std::string data;
  for (uint32_t i = 0; i < kCount; ++i) data.append(reinterpret_cast<const char*>(&i), 4);
  for (auto _ : state) {
    size_t pos = 0;
    uint32_t sum = 0;
    for (int i = 0; i < kCount; ++i) {
      uint32_t v;
      // Copying with memcpy is valid at whatever alignment the string's bytes have. The position
      // is never checked: 4096 steps of 4 bytes end exactly at the 16384 bytes written above.
      std::memcpy(&v, data.data() + pos, 4);
      pos += 4;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

// 23 characters, so the raw format below spends 24 bytes per string: one for the length and 23 for
// the text.
const std::string kText = "Objects/Camera/Position";

void BM_XFileWriteString(benchmark::State& state)
{
  for (auto _ : state) {
    ke::XFile file;
    for (int i = 0; i < kCount; ++i) file.WriteString(kText);
    benchmark::DoNotOptimize(file.data.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_RawAppendString(benchmark::State& state)
{
  for (auto _ : state) {
    std::string data;
    for (int i = 0; i < kCount; ++i) {
      // A one-byte prefix can state lengths up to 255, which is enough for this fixed text but
      // makes the raw format unfit for longer strings.
      data.push_back(static_cast<char>(kText.size()));
      data.append(kText);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_XFileReadString(benchmark::State& state)
{
  ke::XFile file;
  for (int i = 0; i < kCount; ++i) file.WriteString(kText);
  // Kept outside the loop so that its storage is reused; after the first string the reads measure
  // copying rather than allocation. The raw version does the same.
  std::string out;
  for (auto _ : state) {
    file.readPos = 0;
    for (int i = 0; i < kCount; ++i) file.ReadString(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_RawCopyString(benchmark::State& state)
{
  std::string data;
  for (int i = 0; i < kCount; ++i) {
    data.push_back(static_cast<char>(kText.size()));
    data.append(kText);
  }
  std::string out;
  for (auto _ : state) {
    size_t pos = 0;
    for (int i = 0; i < kCount; ++i) {
      // The cast to unsigned matters where char is signed: a length of 200 would otherwise turn
      // negative and then become a huge size_t.
      const size_t n = static_cast<unsigned char>(data[pos++]);
      out.assign(data.data() + pos, n);
      pos += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

// Registration order is also the order of the report, so each XFile benchmark is followed directly
// by its raw counterpart.
BENCHMARK(BM_XFileWriteU32);
BENCHMARK(BM_RawAppendU32);
BENCHMARK(BM_XFileReadU32);
BENCHMARK(BM_RawCopyU32);
BENCHMARK(BM_XFileWriteString);
BENCHMARK(BM_RawAppendString);
BENCHMARK(BM_XFileReadString);
BENCHMARK(BM_RawCopyString);

} // namespace
