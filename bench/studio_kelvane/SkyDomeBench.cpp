// The generated default sky dome against loading the same image from a PNG file through
// the legacy image import, in one binary. Both sides are first checked to give the same
// pixels.
#include "Studio/Kelvane/LightprobeAgent.h"

#include "Core/Image/Image.h"
#include "kmImport2D/kmImport2D.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using ke::studio::LightprobeAgent;

namespace {

const float kSun[3] = {0.57735026f, 0.57735026f, 0.57735026f};

void Generate(Bitmap<uint8_t>& bitmap)
{
  float colours[4], exponents[3];
  LightprobeAgent::GenerateDefaultSkyDome(bitmap, kSun, colours, exponents);
}

// The dome saved as a PNG in a temporary folder, once.
const std::string& DomeFile()
{
  static const std::string path = [] {
    Bitmap<uint8_t> dome;
    Generate(dome);
    ke::Image image(Vec2ui{512, 64}, dome.data, 512 * 64 * 3, ke::PixelFormat::RGB888);
    dome.Create(0, 0, true, nullptr);
    std::vector<uint8_t> png;
    image.SaveAsPNG(0, 0, png);
    const std::string file =
        (std::filesystem::temp_directory_path() / ("ke-dome-bench-" + std::to_string(::getpid()) + ".png")).string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return file;
  }();
  // The file goes with the process.
  static const struct Remove
  {
    ~Remove() { std::filesystem::remove(path); }
  } sRemove;
  return path;
}

bool SamePixels()
{
  Bitmap<uint8_t> a, b;
  Generate(a);
  const bool loaded = KmImportImage(b, DomeFile()) == 0;
  const bool same = loaded && a.width == b.width && a.height == b.height &&
                    std::memcmp(a.data, b.data, size_t(a.width) * size_t(a.height)) == 0;
  a.Create(0, 0, true, nullptr);
  b.Create(0, 0, true, nullptr);
  return same;
}

void BM_GenerateDefaultDome(benchmark::State& state)
{
  if (!SamePixels()) {
    state.SkipWithError("the two sides differ");
    return;
  }
  for (auto _ : state) {
    Bitmap<uint8_t> dome;
    Generate(dome);
    benchmark::DoNotOptimize(dome.data);
    dome.Create(0, 0, true, nullptr);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 512 * 64 * 3);
}
BENCHMARK(BM_GenerateDefaultDome)->Unit(benchmark::kMicrosecond);

void BM_LoadDomeFromPng(benchmark::State& state)
{
  if (!SamePixels()) {
    state.SkipWithError("the two sides differ");
    return;
  }
  for (auto _ : state) {
    Bitmap<uint8_t> dome;
    KmImportImage(dome, DomeFile());
    benchmark::DoNotOptimize(dome.data);
    dome.Create(0, 0, true, nullptr);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 512 * 64 * 3);
}
BENCHMARK(BM_LoadDomeFromPng)->Unit(benchmark::kMicrosecond);

} // namespace
