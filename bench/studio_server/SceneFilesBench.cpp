// Seeding an unchanged plexa copy of 5,000 stock files (every copy in sync, nothing
// written) against reading the same stock files and copies once; and the legacy static
// voxel data rewrite of a scene file's text against one std::string::find pass over the
// same text for the record start. Before timing, each pair is checked to agree: the
// manifest the seeding keeps holds the hashes of the bytes the plain read gets, and the
// find pass counts as many record starts as the rewrite upgrades and leaves alone.
#include "Studio/Server/ServerSceneFiles.h"

#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

// A stock folder of n files of about 2 KB in 50 subfolders and its seeded copy.
struct SeededFolders {
  fs::path root;
  std::vector<std::string> relative;
  uint64_t bytes = 0;

  explicit SeededFolders(int n)
  {
    char pattern[] = "/tmp/ke-bench-seed-XXXXXX";
    root = ::mkdtemp(pattern);
    for (int i = 0; i < n; ++i) {
      const std::string rel = "group" + std::to_string(i % 50) + "/shader" + std::to_string(i) + ".glsl";
      std::string text;
      while (text.size() < 2048) text += "uniform vec4 value" + std::to_string(i) + "_" + std::to_string(text.size()) + ";\n";
      fs::create_directories((Stock() / rel).parent_path());
      std::ofstream(Stock() / rel, std::ios::binary) << text;
      relative.push_back(rel);
      bytes += 2 * text.size();
    }
    SeedPlexaCopies(FilePath(Stock()), FilePath(Copy()), "shader overrides", "");
  }
  ~SeededFolders()
  {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Stock() const { return root / "stock"; }
  fs::path Copy() const { return root / "copy"; }
};

SeededFolders& Folders()
{
  static SeededFolders folders(5000);
  return folders;
}

void BM_SeedUnchanged(benchmark::State& state)
{
  SeededFolders& f = Folders();
  {
    // Agreement: the run writes nothing and its manifest holds the hashes of what a
    // plain read of every stock file gets.
    Require(SeedPlexaCopies(FilePath(f.Stock()), FilePath(f.Copy()), "shader overrides", "").empty(),
            "an unchanged run writes nothing");
    std::string manifest;
    FileStream::ReadBinaryFile(FilePath(f.Copy() / ".seeded"), manifest);
    SeedManifest expected;
    for (const std::string& rel : f.relative) {
      std::string bytes;
      FileStream::ReadBinaryFile(FilePath(f.Stock() / rel), bytes);
      expected[rel] = SeedContentHash(bytes);
    }
    Require(ParseSeedManifest(manifest) == expected, "manifest hashes equal the plain read's bytes");
  }
  for (auto _ : state) {
    std::vector<std::string> written =
      SeedPlexaCopies(FilePath(f.Stock()), FilePath(f.Copy()), "shader overrides", "");
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.relative.size());
}

// The peer: every stock file and every copy read once through the same reader.
void BM_ReadStockAndCopiesOnce(benchmark::State& state)
{
  SeededFolders& f = Folders();
  for (auto _ : state) {
    uint64_t total = 0;
    std::string bytes;
    for (const std::string& rel : f.relative) {
      FileStream::ReadBinaryFile(FilePath(f.Stock() / rel), bytes);
      total += bytes.size();
      FileStream::ReadBinaryFile(FilePath(f.Copy() / rel), bytes);
      total += bytes.size();
    }
    Require(total == f.bytes, "the read gets every byte");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.relative.size());
}

// A scene file's text of about `size` bytes of ordinary object records with a legacy
// record every `spacing` bytes (none when 0).
std::string SceneText(size_t size, size_t spacing)
{
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<Scene>\n\t\t<Objects>\n";
  size_t next = spacing;
  for (int i = 0; text.size() < size; ++i) {
    text += "\t\t\t<v>\n\t\t\t\t<Name>Object " + std::to_string(i) +
            "</Name>\n\t\t\t\t<Active>true</Active>\n\t\t\t\t<Save>true</Save>\n"
            "\t\t\t\t<Transform><Pos><x>1</x><y>2</y><z>3</z></Pos><Scale>1</Scale></Transform>\n"
            "\t\t\t\t<Components>\n\t\t\t\t\t<v type=\"Script\"><active>true</active></v>\n";
    if (spacing && text.size() >= next) {
      text += "\t\t\t\t\t<v type=\"StaticVoxelData\">\n\t\t\t\t\t\t<File>Terrain" + std::to_string(i) +
              "</File>\n\t\t\t\t\t\t<active>true</active>\n\t\t\t\t\t</v>\n";
      next += spacing;
    }
    text += "\t\t\t\t</Components>\n\t\t\t</v>\n";
  }
  return text + "\t\t</Objects>\n\t</Scene>\n</kelvane>\n";
}

const LegacyVoxelResolver kResolver = [](const std::string&) { return std::string("0123456789abcdef0123456789abcdef"); };

size_t CountStarts(const std::string& text)
{
  size_t n = 0;
  for (size_t at = text.find(kLegacyStaticRecordStart); at != std::string::npos;
       at = text.find(kLegacyStaticRecordStart, at + kLegacyStaticRecordStart.size()))
    ++n;
  return n;
}

void BM_LegacyRewrite(benchmark::State& state)
{
  const std::string text = SceneText(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  const LegacyRewriteResult check = RewriteLegacyStaticVoxelData(text, kResolver);
  Require(check.upgraded.size() + check.leftAlone.size() == CountStarts(text), "both find the same records");
  for (auto _ : state) {
    LegacyRewriteResult r = RewriteLegacyStaticVoxelData(text, kResolver);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["records"] = static_cast<double>(check.upgraded.size());
}

void BM_FindRecordStarts(benchmark::State& state)
{
  const std::string text = SceneText(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  const size_t expected = RewriteLegacyStaticVoxelData(text, kResolver).upgraded.size();
  for (auto _ : state) {
    const size_t n = CountStarts(text);
    Require(n == expected, "both find the same records");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["records"] = static_cast<double>(expected);
}

} // namespace

BENCHMARK(BM_SeedUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStockAndCopiesOnce)->Unit(benchmark::kMillisecond);
// 4 MB scene texts: no legacy record, one every 64 KB, one every 4 KB.
BENCHMARK(BM_LegacyRewrite)->Args({4 << 20, 0})->Args({4 << 20, 64 << 10})->Args({4 << 20, 4 << 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRecordStarts)->Args({4 << 20, 0})->Args({4 << 20, 64 << 10})->Args({4 << 20, 4 << 10})->Unit(benchmark::kMillisecond);
