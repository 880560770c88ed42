// Image layer benchmarks, each beside its peer in one binary:
// - PNG and JPEG loading and saving against stb_image / stb_image_write called directly
//   (the same libraries, their default settings); both sides' pixels or bytes are
//   checked equal first.
// - Conversion kernels in megapixels per second, every packed pair scalar and (into
//   32-bit words, where the vector path exists) vectorised, against a memcpy of the same
//   source bytes.
// - Resampling (TransformPixels2D) per filter and address mode.
//   build/release/bench/bench_core_image --benchmark_min_time=0.05
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/Image.h"
#include "Core/Image/PixelUtils.h"
#include "Core/Math/Matrix.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ke::Image;
using ke::PixelFormat;

constexpr uint32_t kW = 512, kH = 512;

// A picture with gradients and detail, so the codecs do real work.
std::vector<uint8_t> Picture(uint32_t channels)
{
  // The result is tightly packed with no row padding, so with four channels it holds 512 * 512 * 4
  // = 1048576 bytes. Each byte keeps only the low eight bits of its formula: x = 100, y = 50, c =
  // 0 gives 250 ^ 312 = 450, stored as 194.
  std::vector<uint8_t> p(size_t(kW) * kH * channels);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        p[(size_t(y) * kW + x) * channels + c] = uint8_t((x * (c + 1) + y * (3 - c % 3)) ^ ((x * y) >> (c + 4)));
  return p;
}

const Image& SourceImage()
{
  // Built once, on the first call, and kept until exit, so both sides encode the same pixels and
  // callers may hold the reference.
  static const Image image = [] {
    const std::vector<uint8_t> p = Picture(4);
    return Image(Vec2ui(kW, kH), p.data(), uint32_t(p.size()), PixelFormat::RGBA8888);
  }();
  return image;
}

const std::vector<uint8_t>& EncodedFile(bool png)
{
  // Both statics are initialised on the first call whatever png is, so that call encodes the PNG
  // and the JPEG. The benchmarks call this before their loops, which keeps the encoding out of the
  // timing.
  static const std::vector<uint8_t> pngFile = [] {
    std::vector<uint8_t> out;
    SourceImage().SaveAsPNG(0, 0, out);
    return out;
  }();
  static const std::vector<uint8_t> jpgFile = [] {
    std::vector<uint8_t> out;
    // The quality must stay equal to the 92 in PeerEncode, SaveOurs and SavePeer, or the byte
    // comparison in SaveOurs fails.
    SourceImage().SaveAsJPG(0, 0, out, 92);
    return out;
  }();
  return png ? pngFile : jpgFile;
}

std::vector<uint8_t> PeerDecode(const std::vector<uint8_t>& file)
{
  // The flag belongs to the calling thread, so it is set here and again in LoadPeer instead of
  // once for the program. Without the flip the rows would come out in the opposite order and the
  // comparison in LoadOurs would not hold.
  stbi_set_flip_vertically_on_load_thread(1);
  int w = 0, h = 0, n = 0;
  // The final 0 asks for the file's own channel count, which n receives, so the output size is
  // computed from n and not from a fixed four.
  stbi_uc* px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 0);
  std::vector<uint8_t> out(px, px + size_t(w) * h * n);
  stbi_image_free(px);
  return out;
}

void LoadOurs(benchmark::State& state, bool png)
{
  const std::vector<uint8_t>& file = EncodedFile(png);
  {
    Image check(file.data(), uint32_t(file.size()), 0);
    // Returning before the loop reports the benchmark as failed instead of timing two decoders
    // that disagree. The block around the check releases the decoded image before timing starts.
    if (check.pixels != PeerDecode(file)) return state.SkipWithError("decoded pixels differ from the peer's");
  }
  for (auto _ : state) {
    // Each iteration constructs and destroys an Image, so allocation and release are timed here
    // just as stbi_image_free is in LoadPeer.
    Image image(file.data(), uint32_t(file.size()), 0);
    benchmark::DoNotOptimize(image.pixels.data());
  }
  // Counted at four bytes per pixel for PNG and JPEG alike, and the same way in the other codec
  // benchmarks, so their rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void LoadPeer(benchmark::State& state, bool png)
{
  const std::vector<uint8_t>& file = EncodedFile(png);
  stbi_set_flip_vertically_on_load_thread(1);
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 0);
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void AppendChunk(void* context, void* data, int size)
{
  // The writer may deliver one image in several chunks, so this appends; callers must pass an
  // empty vector to get just one file.
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// The peer writes the same rows with the library's own flip on write.
std::vector<uint8_t> PeerEncode(bool png)
{
  const Image& image = SourceImage();
  std::vector<uint8_t> out;
  // This flag is global to stb_image_write, so it is cleared again after the write to keep the
  // flip from leaking into later writes.
  stbi_flip_vertically_on_write(1);
  if (png) stbi_write_png_to_func(&AppendChunk, &out, int(kW), int(kH), 4, image.pixels.data(), int(kW * 4));
  else stbi_write_jpg_to_func(&AppendChunk, &out, int(kW), int(kH), 4, image.pixels.data(), 92);
  stbi_flip_vertically_on_write(0);
  return out;
}

void SaveOurs(benchmark::State& state, bool png)
{
  const Image& image = SourceImage();
  if (EncodedFile(png) != PeerEncode(png)) return state.SkipWithError("encoded bytes differ from the peer's");
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // clear() keeps the capacity, so once the first file has been written later iterations mostly
    // time encoding, not vector growth. SavePeer reuses its buffer the same way.
    out.clear();
    if (png) image.SaveAsPNG(0, 0, out);
    else image.SaveAsJPG(0, 0, out, 92);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void SavePeer(benchmark::State& state, bool png)
{
  const Image& image = SourceImage();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    stbi_flip_vertically_on_write(1);
    if (png) stbi_write_png_to_func(&AppendChunk, &out, int(kW), int(kH), 4, image.pixels.data(), int(kW * 4));
    else stbi_write_jpg_to_func(&AppendChunk, &out, int(kW), int(kH), 4, image.pixels.data(), 92);
    stbi_flip_vertically_on_write(0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

BENCHMARK_CAPTURE(LoadOurs, PNG, true);
BENCHMARK_CAPTURE(LoadPeer, PNG_stb, true);
BENCHMARK_CAPTURE(LoadOurs, JPEG, false);
BENCHMARK_CAPTURE(LoadPeer, JPEG_stb, false);
BENCHMARK_CAPTURE(SaveOurs, PNG, true);
BENCHMARK_CAPTURE(SavePeer, PNG_stb, true);
BENCHMARK_CAPTURE(SaveOurs, JPEG, false);
BENCHMARK_CAPTURE(SavePeer, JPEG_stb, false);

// --- Conversion kernels ----------------------------------------------------------------

constexpr uint32_t kCW = 1024, kCH = 512;

uint32_t BytesOf(PixelFormat f) { return ke::pixelformat::GetBitsPerPixel(f) / 8; }

std::vector<uint8_t> Source(PixelFormat f)
{
  std::vector<uint8_t> s(size_t(kCW) * kCH * BytesOf(f));
  // The fixed seed gives every run the same bytes. The multiplication wraps modulo 2^32 and the
  // top byte is taken because the low bits of such a generator repeat quickly; the first byte is
  // 117.
  uint32_t x = 0x12345678;
  for (uint8_t& b : s) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  return s;
}

std::vector<uint8_t> Run(PixelFormat dst, PixelFormat src, const std::vector<uint8_t>& in)
{
  std::vector<uint8_t> out(size_t(kCW) * kCH * BytesOf(dst));
  ke::ConvertPixels(out.data(), uint32_t(dst), uint64_t(kCW) * BytesOf(dst), 0, in.data(), uint32_t(src),
                    uint64_t(kCW) * BytesOf(src), 0, uint64_t(kCW) * BytesOf(src), kCH, 1);
  return out;
}

void Convert(benchmark::State& state, PixelFormat dst, PixelFormat src, bool simd)
{
  const std::vector<uint8_t> in = Source(src);
  // The scalar result is the reference. Both paths run and are compared even when only the scalar
  // one is timed, and both early returns below leave SIMD enabled, the same state as after a full
  // run.
  ke::SetPixelSimdEnabled(false);
  const std::vector<uint8_t> scalar = Run(dst, src, in);
  ke::SetPixelSimdEnabled(true);
  if (Run(dst, src, in) != scalar) return state.SkipWithError("scalar and vector results differ");
  if (simd && !ke::PixelSimdAvailable()) return state.SkipWithError("no SSE4.2 on this processor");
  ke::SetPixelSimdEnabled(simd);
  std::vector<uint8_t> out(scalar.size());
  for (auto _ : state) {
    ke::ConvertPixels(out.data(), uint32_t(dst), uint64_t(kCW) * BytesOf(dst), 0, in.data(), uint32_t(src),
                      uint64_t(kCW) * BytesOf(src), 0, uint64_t(kCW) * BytesOf(src), kCH, 1);
    benchmark::DoNotOptimize(out.data());
  }
  // The switch outlives this function, so it is put back for whichever benchmark runs next.
  ke::SetPixelSimdEnabled(true);
  // The library multiplies this by the iteration count and divides by the elapsed time: 0.524288
  // megapixels over 1000 iterations in 0.1 s reads 5242.88.
  state.counters["MP/s"] = benchmark::Counter(double(kCW) * kCH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The peer: memcpy of the same source bytes.
void Memcpy(benchmark::State& state, PixelFormat src)
{
  const std::vector<uint8_t> in = Source(src);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Pixels are counted, not bytes, so the rate lines up with Convert from the same source format,
  // though RGB888 copies 1572864 bytes and RGB565 1048576.
  state.counters["MP/s"] = benchmark::Counter(double(kCW) * kCH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

using P = PixelFormat;
BENCHMARK_CAPTURE(Memcpy, RGBA8888_bytes, P::RGBA8888);
// The last argument is simd, so these named conversions are timed on the scalar path.
BENCHMARK_CAPTURE(Convert, BGRA8888_from_RGBA8888, P::BGRA8888, P::RGBA8888, false);
BENCHMARK_CAPTURE(Convert, RGB888_from_RGBA8888, P::RGB888, P::RGBA8888, false);
BENCHMARK_CAPTURE(Convert, RGBA16U_from_RGBA8888, P::RGBA16U, P::RGBA8888, false);
BENCHMARK_CAPTURE(Memcpy, RGB565_bytes, P::RGB565);
BENCHMARK_CAPTURE(Memcpy, RGB10A2_bytes, P::RGB10A2);
BENCHMARK_CAPTURE(Memcpy, RGB888_bytes, P::RGB888);
BENCHMARK_CAPTURE(Convert, RGBA8888_from_RGB888, P::RGBA8888, P::RGB888, false);
BENCHMARK_CAPTURE(Convert, RGB888_copy, P::RGB888, P::RGB888, false);

// Drops the first 13 characters of the descriptor's name; substr throws if a name is shorter than
// that.
std::string Name(P f) { return std::string(ke::pixelformat::GetPixelFormatDescriptor(f).name).substr(13); }

// Every packed pair, scalar and vectorised.
const bool kPackedPairs = [] {
  // This lambda runs during static initialisation, so the benchmarks are registered before main
  // starts. Five formats give 20 ordered pairs, and the 8 with a 32-bit destination also get a
  // vector run, 28 benchmarks in all.
  const P packed[] = {P::RGBA8888, P::RGB565, P::RGBA5551, P::RGBA4444, P::RGB10A2};
  for (P src : packed)
    for (P dst : packed) {
      if (src == dst) continue;
      for (bool simd : {false, true}) {
        if (simd && BytesOf(dst) != 4) continue; // scalar only: no vector path into 16-bit words
        std::string name = std::string("Packed/") + Name(dst) + "_from_" +
                           Name(src) + (simd ? "/sse" : "/scalar");
        // Captures by value, since the loop variables are gone by the time the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { Convert(st, dst, src, simd); });
      }
    }
  return true;
}();

// --- Resampling ----------------------------------------------------------------------

void Resample(benchmark::State& state, PixelFormat f, ke::PixelAddressMode mode, ke::PixelFilter filter)
{
  constexpr uint32_t kSrc = 1024, kDst = 768;
  const uint32_t texel = BytesOf(f);
  const std::vector<uint8_t> in = [&] {
    std::vector<uint8_t> s(size_t(kSrc) * kSrc * texel);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7 + (i >> 10));
    return s;
  }();
  std::vector<uint8_t> out(size_t(kDst) * kDst * texel);
  const float s = float(kDst) / float(kSrc);
  // Scales by 768 / 1024 = 0.75 on both axes, with the offset (0.5, 0.25) in the last triple.
  const TMatrix3<float> m(s, 0, 0, 0, s, 0, 0.5f, 0.25f, 1);
  for (auto _ : state) {
    ke::TransformPixels2D(out.data(), kDst, kDst, uint64_t(kDst) * texel, in.data(), kSrc, kSrc,
                          uint64_t(kSrc) * texel, f, m, mode, filter);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts destination pixels, 768 * 768 = 0.589824 megapixels per iteration, whatever
  // the source size or filter.
  state.counters["MP/s"] = benchmark::Counter(double(kDst) * kDst / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

using A = ke::PixelAddressMode;
using Fl = ke::PixelFilter;
BENCHMARK_CAPTURE(Resample, RGBA8888_edge_nearest, P::RGBA8888, A::ClampToEdge, Fl::Nearest);
// The baseline of the set: the border, repeat and mirror runs change only its address mode, and
// the RGB565 and RGBA32f bilinear runs only its format.
BENCHMARK_CAPTURE(Resample, RGBA8888_edge_bilinear, P::RGBA8888, A::ClampToEdge, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGBA8888_border_bilinear, P::RGBA8888, A::ClampToBorder, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGBA8888_repeat_bilinear, P::RGBA8888, A::Repeat, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGBA8888_mirror_bilinear, P::RGBA8888, A::MirroredRepeat, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGB565_edge_bilinear, P::RGB565, A::ClampToEdge, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGBA32f_edge_bilinear, P::RGBA32f, A::ClampToEdge, Fl::Bilinear);
BENCHMARK_CAPTURE(Resample, RGBA32f_edge_nearest, P::RGBA32f, A::ClampToEdge, Fl::Nearest);

} // namespace
