// Data paths of the WebGPU backend on the CPU Vulkan driver, each against the plain way of
// doing the same work:
// - an unaligned 1 MiB buffer write (aligned middle plus the GPU merge of its two end
//   words) against one aligned queue write of the bytes the buffer ends up holding; both
//   contents are read back and compared first;
// - mipmap generation of a 1024 x 1024 RGBA8 texture (one blit per level, waited for)
//   against a CPU 2 x 2 box filter of the same levels; every level of the two is checked
//   to agree within 1 first.
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace ke::render;
using namespace ke::render::wgpu;
using ke::PixelFormat;

constexpr uint64_t kBytes = 1u << 20;
constexpr uint32_t kSize = 1024;

BackendWebGPU* Device()
{
  static std::unique_ptr<BackendWebGPU> backend = [] {
    std::unique_ptr<BackendWebGPU> b;
    struct stat info{};
    if (stat(KE_WEBGPU_ICD_FILE, &info) == 0) setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    auto api = LoadWebGPULibrary(ExecutableFolder() + "/" + kWebGPULibraryName);
    if (!api) return b;
    b = std::make_unique<BackendWebGPU>(api);
    b->ApplySettings(RenderDeviceSettings{});
    if (!b->CreateInstance() || !b->RequestNativeDevice() || !b->AcquireQueue()) b.reset();
    else b->LogAdapter(), b->FillFormatSupport();
    return b;
  }();
  return backend.get();
}

// Copies `size` bytes of a buffer, or of one texture level (4 bytes a texel), into a
// mappable buffer and waits for them.
std::vector<uint8_t> Read(BackendWebGPU& b, WGPUBuffer buffer, WGPUTexture texture, uint32_t level, uint64_t size,
                          uint32_t width = 0, uint32_t height = 0)
{
  const WgpuTable& api = b.Api();
  const uint32_t pitch = (width * 4 + 255) / 256 * 256;
  WGPUBufferDescriptor d;
  d.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
  d.size = texture ? uint64_t(pitch) * height : size;
  WGPUBuffer staging = api.DeviceCreateBuffer(b.Device(), &d);
  if (texture) {
    WGPUTexelCopyTextureInfo source;
    source.texture = texture;
    source.mipLevel = level;
    WGPUTexelCopyBufferInfo destination;
    destination.buffer = staging;
    destination.layout.bytesPerRow = pitch;
    destination.layout.rowsPerImage = height;
    const WGPUExtent3D extent{width, height, 1};
    api.CommandEncoderCopyTextureToBuffer(b.FrameEncoder(), &source, &destination, &extent);
  } else {
    api.CommandEncoderCopyBufferToBuffer(b.FrameEncoder(), buffer, 0, staging, 0, size);
  }
  b.SubmitFrameEncoder();
  bool mapped = false;
  WGPUBufferMapCallbackInfo info;
  info.mode = CallbackMode::WaitAnyOnly;
  info.callback = [](uint32_t status, WGPUStringView, void* done, void*) { *static_cast<bool*>(done) = status == 1; };
  info.userdata1 = &mapped;
  WGPUFutureWaitInfo wait{api.BufferMapAsync(staging, MapMode::Read, 0, size_t(d.size), info), 0};
  api.InstanceWaitAny(b.Instance(), 1, &wait, UINT64_MAX);
  std::vector<uint8_t> out;
  if (mapped) {
    const auto* p = static_cast<const uint8_t*>(api.BufferGetConstMappedRange(staging, 0, size_t(d.size)));
    if (texture)
      for (uint32_t y = 0; y < height; ++y) out.insert(out.end(), p + y * pitch, p + y * pitch + width * 4);
    else
      out.assign(p, p + size);
    api.BufferUnmap(staging);
  }
  api.BufferRelease(staging);
  return out;
}

std::unique_ptr<BufferBase> MakeBuffer(BackendWebGPU& b, uint64_t size)
{
  BufferDescription d;
  d.size = size;
  d.type = uint32_t(GfxIBufferType::Vertex);
  std::vector<uint8_t> zeros(size);
  return b.CreateBufferStorage(d, zeros.data(), "bench");
}

void BM_UnalignedWriteBuffer1MiB(benchmark::State& state)
{
  BackendWebGPU* b = Device();
  if (!b) return state.SkipWithError("no WebGPU device (library or driver absent)");
  std::vector<uint8_t> bytes(kBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
  auto unaligned = MakeBuffer(*b, kBytes + 8);
  auto aligned = MakeBuffer(*b, kBytes + 8);
  // The aligned write carries the whole image the unaligned one leaves: two zero bytes,
  // the data, two zero bytes.
  std::vector<uint8_t> image(kBytes + 4, 0);
  std::memcpy(image.data() + 2, bytes.data(), kBytes);
  b->WriteBuffer(unaligned.get(), 2, bytes.data(), kBytes, 0);
  b->Api().QueueWriteBuffer(b->Queue(), static_cast<BufferStorageWebGPU*>(aligned.get())->Buffer(), 0, image.data(),
                            image.size());
  if (Read(*b, static_cast<BufferStorageWebGPU*>(unaligned.get())->Buffer(), nullptr, 0, kBytes + 8) !=
      Read(*b, static_cast<BufferStorageWebGPU*>(aligned.get())->Buffer(), nullptr, 0, kBytes + 8))
    return state.SkipWithError("the two writes leave different contents");
  for (auto _ : state) b->WriteBuffer(unaligned.get(), 2, bytes.data(), kBytes, 0);
  b->Finish();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_UnalignedWriteBuffer1MiB)->Unit(benchmark::kMicrosecond);

void BM_AlignedQueueWrite1MiB(benchmark::State& state)
{
  BackendWebGPU* b = Device();
  if (!b) return state.SkipWithError("no WebGPU device (library or driver absent)");
  std::vector<uint8_t> image(kBytes + 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 131 + 7);
  auto aligned = MakeBuffer(*b, kBytes + 8);
  WGPUBuffer buffer = static_cast<BufferStorageWebGPU*>(aligned.get())->Buffer();
  for (auto _ : state) {
    b->SubmitFrameEncoder();
    b->Api().QueueWriteBuffer(b->Queue(), buffer, 0, image.data(), image.size());
  }
  b->Finish();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_AlignedQueueWrite1MiB)->Unit(benchmark::kMicrosecond);

// The level below a square level of `size`: each texel the average of its 2 x 2, rounded.
std::vector<uint8_t> BoxLevel(const std::vector<uint8_t>& from, uint32_t size)
{
  const uint32_t half = size / 2;
  std::vector<uint8_t> to(size_t(half) * half * 4);
  for (uint32_t y = 0; y < half; ++y)
    for (uint32_t x = 0; x < half; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        const auto at = [&](uint32_t xx, uint32_t yy) { return uint32_t(from[(size_t(yy) * size + xx) * 4 + c]); };
        to[(size_t(y) * half + x) * 4 + c] =
            uint8_t((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
      }
  return to;
}

std::vector<std::vector<uint8_t>> BoxLevels(const std::vector<uint8_t>& base)
{
  std::vector<std::vector<uint8_t>> levels{base};
  for (uint32_t size = kSize; size > 1; size /= 2) levels.push_back(BoxLevel(levels.back(), size));
  return levels;
}

std::vector<uint8_t> BaseLevel()
{
  std::vector<uint8_t> base(size_t(kSize) * kSize * 4);
  for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t((i * 2654435761u) >> 13);
  return base;
}

void BM_GenerateMipmaps1024(benchmark::State& state)
{
  BackendWebGPU* b = Device();
  if (!b) return state.SkipWithError("no WebGPU device (library or driver absent)");
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = kSize;
  d.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  const std::vector<uint8_t> base = BaseLevel();
  // Automatic mips: level 0 is uploaded and the full chain of 11 levels made.
  auto texture = b->CreateTextureStorage(d, d.format, base.data(), true, "mips");
  auto* t = static_cast<TextureStorageWebGPU*>(texture.get());
  if (!t || t->Description().levelCount != 11 || !b->GenerateMipmaps(t)) return state.SkipWithError("no mipmaps");
  // Each GPU level against the box filter of the GPU level above it.
  std::vector<uint8_t> above = Read(*b, nullptr, t->Texture(), 0, 0, kSize, kSize);
  for (uint32_t level = 1; level < 11; ++level) {
    const uint32_t size = kSize >> level;
    const std::vector<uint8_t> gpu = Read(*b, nullptr, t->Texture(), level, 0, size, size);
    const std::vector<uint8_t> reference = BoxLevel(above, size * 2);
    for (size_t i = 0; i < gpu.size(); ++i)
      if (std::abs(int(gpu[i]) - int(reference[i])) > 1)
        return state.SkipWithError("a GPU level differs from the box filter by more than 1");
    above = gpu;
  }
  for (auto _ : state) {
    b->GenerateMipmaps(t);
    benchmark::DoNotOptimize(Read(*b, nullptr, t->Texture(), 10, 0, 1, 1)); // waits for the chain
  }
}
BENCHMARK(BM_GenerateMipmaps1024)->Unit(benchmark::kMillisecond);

void BM_CpuBoxFilterMipmaps1024(benchmark::State& state)
{
  const std::vector<uint8_t> base = BaseLevel();
  for (auto _ : state) benchmark::DoNotOptimize(BoxLevels(base));
}
BENCHMARK(BM_CpuBoxFilterMipmaps1024)->Unit(benchmark::kMillisecond);

} // namespace
