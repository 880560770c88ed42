// Upload and readback throughput of the GL backend against a plain memcpy of the same
// bytes: buffer writes (sub-data and mapped), buffer reads, texture writes and texture
// reads. Every path checks its result against the source before it reports a rate.
#include "Render/Backend/OpenGL/BackendGL.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace ke::render;
using ke::PixelFormat;

// Each benchmark makes its own backend, and a null result makes it skip with an error.
std::unique_ptr<BackendBase> MakeBackend()
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::GL;
  s.stateCache = 1;
  return CreateBackendGL(s);
}

std::vector<uint8_t> Source(size_t n)
{
  std::vector<uint8_t> v(n);
  // i * 31 alone repeats every 256 bytes; the shifted term adds one every 2048, so data landing at
  // a wrong offset is more likely to show. Byte 0 is 0, while byte 2048 is 63488 + 1, which
  // truncates to 1.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + (i >> 11));
  return v;
}

void BM_Memcpy(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  const std::vector<uint8_t> src = Source(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  if (dst != src) state.SkipWithError("memcpy result differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// mode 0: glBufferSubData, 1: mapped write (range invalidated), 2: read through a map
void Buffer(benchmark::State& state, int mode)
{
  auto backend = MakeBackend();
  if (!backend) return state.SkipWithError("no GL context");
  auto* gl = static_cast<BackendGL*>(backend.get());
  const size_t n = size_t(state.range(0));
  const std::vector<uint8_t> src = Source(n);
  std::vector<uint8_t> dst(n);
  BufferDescription d;
  d.size = n;
  d.usage = ResourceUsage::Dynamic;
  // Only the read mode starts with the source in the buffer. The write modes pass no initial data,
  // so the comparison at the end depends on what the loop wrote.
  ResourceHandle h = gl->CreateBuffer(d, mode == 2 ? src.data() : nullptr, "bench", 0);
  BufferBase* b = gl->BufferStorageOf(h);
  for (auto _ : state) {
    if (mode == 2) {
      gl->ReadBuffer(b, 0, n, dst.data());
    } else {
      gl->WriteBuffer(b, 0, src.data(), n, mode == 1 ? 2 : 0);
      // Finish sits inside the timed loop, so whatever it waits for counts towards the write rate.
      gl->Finish();
    }
    benchmark::ClobberMemory();
  }
  // The write modes fetch the buffer once after the loop, outside the timing, to have something to
  // compare.
  if (mode != 2) gl->ReadBuffer(b, 0, n, dst.data());
  if (dst != src) state.SkipWithError("buffer result differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
void BM_WriteBufferSubData(benchmark::State& state) { Buffer(state, 0); }
void BM_WriteBufferMapped(benchmark::State& state) { Buffer(state, 1); }
void BM_ReadBuffer(benchmark::State& state) { Buffer(state, 2); }

// An RGBA8 2D texture of the given byte size (square side), written or read whole.
void Texture(benchmark::State& state, bool read)
{
  auto backend = MakeBackend();
  if (!backend) return state.SkipWithError("no GL context");
  auto* gl = static_cast<BackendGL*>(backend.get());
  const size_t n = size_t(state.range(0));
  // Doubles the side until the RGBA8 image holds at least n bytes: 4 MiB gives 1024 (1024 * 1024 *
  // 4 = 4194304) and 16 MiB gives 2048.
  uint32_t side = 1;
  while (size_t(side) * side * 4 < n) side *= 2;
  // The real image size, which exceeds n when n is not an exact square of this kind; the buffers,
  // the check and the reported rate use it instead of n.
  const size_t bytes = size_t(side) * side * 4;
  const std::vector<uint8_t> src = Source(bytes);
  std::vector<uint8_t> dst(bytes);
  TextureDescription d;
  d.type = TextureType::Texture2D, d.format = PixelFormat::RGBA8888;
  d.width = d.height = side, d.depth = 1, d.layers = 1, d.levelCount = 1;
  // As with buffers, only the read benchmark supplies the pixels at creation.
  ResourceHandle h = gl->CreateTexture(d, PixelFormat::RGBA8888, read ? src.data() : nullptr, false, "bench");
  TextureBase* t = gl->TextureStorageOf(h);
  const TextureRegion all = {0, side, 0, side, 0, 1};
  for (auto _ : state) {
    if (read) {
      gl->ReadTexture(t, all, 0, 1, PixelFormat::RGBA8888, dst.data(), bytes);
    } else {
      gl->WriteTexture(t, all, 0, 1, PixelFormat::RGBA8888, src.data(), 0);
      gl->Finish();
    }
    benchmark::ClobberMemory();
  }
  // The untimed read back that lets the write benchmark check its result.
  if (!read) gl->ReadTexture(t, all, 0, 1, PixelFormat::RGBA8888, dst.data(), bytes);
  if (dst != src) state.SkipWithError("texture result differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
void BM_WriteTexture(benchmark::State& state) { Texture(state, false); }
void BM_ReadTexture(benchmark::State& state) { Texture(state, true); }

// Byte counts. Both are exact sizes of power-of-two square RGBA8 textures, so the texture
// benchmarks move the same number of bytes as the buffer and memcpy ones.
constexpr int64_t k4M = 4 << 20, k16M = 16 << 20;
BENCHMARK(BM_Memcpy)->Arg(k4M)->Arg(k16M);
BENCHMARK(BM_WriteBufferSubData)->Arg(k4M)->Arg(k16M);
BENCHMARK(BM_WriteBufferMapped)->Arg(k4M)->Arg(k16M);
BENCHMARK(BM_ReadBuffer)->Arg(k4M)->Arg(k16M);
BENCHMARK(BM_WriteTexture)->Arg(k4M)->Arg(k16M);
BENCHMARK(BM_ReadTexture)->Arg(k4M)->Arg(k16M);

}  // namespace
