// Merging a nested draw list of 1,000 quads with the identity transform (the copy-only path
// a clean nested window takes every frame) in MB/s of vertex and index bytes, against
// memcpy of the same four arrays into buffers kept between iterations. Both sides keep
// their memory, and each checks its copy against the source before reporting.
#include "PUI/Window/DrawList.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using ke::Rectf;
using ke::ui::DrawList;

constexpr int kQuads = 1000;

DrawList MakeSource()
{
  static const auto owner = std::make_shared<int>(0);
  static char storage = 0;
  const DrawList::TexturePtr texture{owner, reinterpret_cast<ke::render::Texture*>(&storage)};
  DrawList d;
  d.EnsureMesh();
  for (int i = 0; i < kQuads; ++i)
    d.AddQuad({float(i), 0, float(i + 1), 10}, {0, 0, 1, 1}, 0xFF000000u | uint32_t(i), texture);
  return d;
}

int64_t Bytes(const DrawList& d)
{
  return int64_t(d.positions.size() * 16 + d.colors.size() * 4 + d.indices.size() * 4);
}

bool SameArrays(const DrawList& a, const DrawList& b)
{
  return a.positions == b.positions && a.texCoords == b.texCoords && a.colors == b.colors && a.indices == b.indices;
}

void BM_DrawListMergeIdentity(benchmark::State& st)
{
  const DrawList src = MakeSource();
  DrawList dst;
  dst.EnsureMesh();
  for (auto _ : st) {
    dst.Clear();
    dst.Merge(src, {1, 1}, {0, 0}, {0, 0}, 1.0f);
    benchmark::DoNotOptimize(dst.positions.data());
  }
  if (!SameArrays(dst, src)) return st.SkipWithError("the merged arrays differ from the source");
  st.SetBytesProcessed(st.iterations() * Bytes(src));
}

void BM_MemcpyDrawListArrays(benchmark::State& st)
{
  const DrawList src = MakeSource();
  DrawList dst;
  dst.positions.resize(src.positions.size());
  dst.texCoords.resize(src.texCoords.size());
  dst.colors.resize(src.colors.size());
  dst.indices.resize(src.indices.size());
  for (auto _ : st) {
    std::memcpy(dst.positions.data(), src.positions.data(), src.positions.size() * sizeof(src.positions[0]));
    std::memcpy(dst.texCoords.data(), src.texCoords.data(), src.texCoords.size() * sizeof(src.texCoords[0]));
    std::memcpy(dst.colors.data(), src.colors.data(), src.colors.size() * sizeof(src.colors[0]));
    std::memcpy(dst.indices.data(), src.indices.data(), src.indices.size() * sizeof(src.indices[0]));
    benchmark::ClobberMemory();
  }
  if (!SameArrays(dst, src)) return st.SkipWithError("the copied arrays differ from the source");
  st.SetBytesProcessed(st.iterations() * Bytes(src));
}

} // namespace

BENCHMARK(BM_DrawListMergeIdentity);
BENCHMARK(BM_MemcpyDrawListArrays);
