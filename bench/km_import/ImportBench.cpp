// The legacy import against the plain libraries doing the same work, in one binary:
// KmImportImage of a 2048 x 2048 RGBA PNG against stbi_load of the same file (goal: at
// most 1.3x), and the ASE vertex-list reader against a plain fgets + sscanf loop over the
// same lines (goal: at most 1.2x). Both sides are checked to give the same values first;
// both keep nothing between iterations.
#include "kmImport2D/kmImport2D.h"
#include "kmImport3D/kmImportASEParser.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSide = 2048;

std::string TempPath(const char* name)
{
  return (std::filesystem::temp_directory_path() / ("ke-import-bench-" + std::to_string(::getpid()) + name)).string();
}

struct Files
{
  std::string png = TempPath(".png");
  std::string ase = TempPath(".ase");
  static constexpr int kVertices = 200000;
  Files()
  {
    std::vector<unsigned char> px(size_t(kSide) * kSide * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    stbi_write_png(png.c_str(), kSide, kSide, 4, px.data(), kSide * 4);
    FILE* f = std::fopen(ase.c_str(), "wb");
    for (int i = 0; i < kVertices; ++i)
      std::fprintf(f, "\t\t\t*MESH_VERTEX %5d\t%.4f\t%.4f\t%.4f\n", i, i * 0.5, -i * 0.25, i * 0.125);
    std::fprintf(f, "\t\t}\n");
    std::fclose(f);
  }
  ~Files()
  {
    std::filesystem::remove(png);
    std::filesystem::remove(ase);
  }
};
const Files& TheFiles()
{
  static const Files sFiles;
  return sFiles;
}

bool SameImage()
{
  Bitmap<uint8_t> b;
  int w = 0, h = 0, n = 0;
  // The images core asks stb_image for bottom-first rows on its thread; the peer reads
  // the file's own order.
  stbi_set_flip_vertically_on_load(0);
  stbi_set_flip_vertically_on_load_thread(0);
  unsigned char* px = stbi_load(TheFiles().png.c_str(), &w, &h, &n, 0);
  bool same = px && KmImportImage(b, TheFiles().png) == 0 && b.width == w * n && b.height == h;
  // The import stores the bottom row first.
  for (int y = 0; same && y < h; ++y)
    same = std::memcmp(b.data + size_t(b.stride) * size_t(h - 1 - y), px + size_t(y) * size_t(w) * size_t(n),
                       size_t(w) * size_t(n)) == 0;
  if (!same) std::fprintf(stderr, "import %d x %d, stb %d x %d x %d\n", b.width, b.height, w, h, n);
  stbi_image_free(px);
  b.Create(0, 0, true, nullptr);
  return same;
}

void BM_KmImportImagePng(benchmark::State& state)
{
  if (!SameImage()) return state.SkipWithError("the two sides differ");
  for (auto _ : state) {
    Bitmap<uint8_t> b;
    benchmark::DoNotOptimize(KmImportImage(b, TheFiles().png));
    b.Create(0, 0, true, nullptr);
  }
}
BENCHMARK(BM_KmImportImagePng)->Unit(benchmark::kMillisecond);

void BM_StbiLoadPng(benchmark::State& state)
{
  if (!SameImage()) return state.SkipWithError("the two sides differ");
  for (auto _ : state) {
    int w, h, n;
    stbi_set_flip_vertically_on_load_thread(1); // the same work as the images core's load
    unsigned char* px = stbi_load(TheFiles().png.c_str(), &w, &h, &n, 0);
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
}
BENCHMARK(BM_StbiLoadPng)->Unit(benchmark::kMillisecond);

// The peer: the same scan of every line into a growing array.
std::vector<KmAseVertex> PlainRead(FILE* f)
{
  std::vector<KmAseVertex> out;
  char line[257];
  while (std::fgets(line, sizeof line, f)) {
    char key[256];
    KmAseVertex v{};
    if (std::sscanf(line, "%255s%d%f%f%f", key, &v.index, &v.x, &v.y, &v.z) < 5) break;
    out.push_back(v);
  }
  return out;
}

bool SameVertices()
{
  FILE* a = std::fopen(TheFiles().ase.c_str(), "rb");
  FILE* b = std::fopen(TheFiles().ase.c_str(), "rb");
  KmAseListResult* r = KmAseReadVertices(a);
  const std::vector<KmAseVertex> plain = PlainRead(b);
  const bool same = r && r->status == 3 && r->list->count == plain.size() &&
                    std::memcmp(r->list->elements, plain.data(), plain.size() * sizeof(KmAseVertex)) == 0;
  KmAseListResult::Destroy(r);
  std::fclose(a);
  std::fclose(b);
  return same;
}

void BM_KmAseReadVertices(benchmark::State& state)
{
  if (!SameVertices()) return state.SkipWithError("the two sides differ");
  for (auto _ : state) {
    FILE* f = std::fopen(TheFiles().ase.c_str(), "rb");
    KmAseListResult* r = KmAseReadVertices(f);
    benchmark::DoNotOptimize(r);
    KmAseListResult::Destroy(r);
    std::fclose(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * Files::kVertices);
}
BENCHMARK(BM_KmAseReadVertices)->Unit(benchmark::kMillisecond);

void BM_PlainFgetsSscanf(benchmark::State& state)
{
  if (!SameVertices()) return state.SkipWithError("the two sides differ");
  for (auto _ : state) {
    FILE* f = std::fopen(TheFiles().ase.c_str(), "rb");
    std::vector<KmAseVertex> v = PlainRead(f);
    benchmark::DoNotOptimize(v.data());
    std::fclose(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * Files::kVertices);
}
BENCHMARK(BM_PlainFgetsSscanf)->Unit(benchmark::kMillisecond);

} // namespace
