// A refused 15 MiB upload chunk (a View client's "LuaScripts" of 7.8 million empty files)
// as the server takes it: skipped by type through ReadChunks with a gate, against the
// reading it replaced, which copied every field of the body before the permission was
// looked at (the same string reads into the same field list, as the reader did). Both
// take the same message: the skip must refuse it at its count (past the entry budget),
// the old reading must reach the end of the body. Run one at a time to read the peak
// resident set of each (the "peak_rss_MiB" counter, the process's high-water mark).
#include "Studio/Client/Common/UIStreamMessage.h"

#include "Core/XFile.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace ke::studio;

constexpr uint32_t kFiles = (15u << 20) / 2;

const ke::XFile& Message()
{
  static const ke::XFile message = [] {
    ke::XFile m;
    BeginUIMessage(m);
    m.WriteU16(UIBufferChunk::LuaScripts);
    m.WriteU32(kFiles);
    m.data.append(size_t{kFiles} * 2, '\0');
    return m;
  }();
  return message;
}

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

double PeakRssMiB()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RefusedChunkSkippedByType(benchmark::State& state)
{
  for (auto _ : state) {
    ke::XFile in(Message().data.data(), Message().data.size());
    MessagePrefix prefix;
    ReadMessagePrefix(in, prefix);
    bool threw = false;
    try {
      ReadChunks(in, ChunkDirection::ToServer, nullptr, nullptr, [](uint16_t) { return false; });
    } catch (const std::exception&) {
      threw = true; // past the entry budget: the count alone ends the message
    }
    Require(threw, "the skip refuses a count past the budget");
    benchmark::DoNotOptimize(in.readPos);
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_RefusedChunkSkippedByType)->Unit(benchmark::kMillisecond);

// The reading before the gate: every field of the body kept, then refused.
void BM_RefusedChunkReadWhole(benchmark::State& state)
{
  for (auto _ : state) {
    ke::XFile in(Message().data.data(), Message().data.size());
    MessagePrefix prefix;
    ReadMessagePrefix(in, prefix);
    Require(in.ReadU16() == UIBufferChunk::LuaScripts, "the chunk type");
    ChunkFields fields;
    const uint32_t n = in.ReadU32();
    fields.emplace_back(n);
    for (uint32_t i = 0; i < n; ++i) {
      std::string path, text;
      in.ReadString(path);
      in.ReadString(text);
      fields.emplace_back(std::move(path));
      fields.emplace_back(std::move(text));
    }
    Require(in.readPos == in.data.size(), "the whole body is read");
    benchmark::DoNotOptimize(fields.data());
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_RefusedChunkReadWhole)->Unit(benchmark::kMillisecond);

} // namespace
