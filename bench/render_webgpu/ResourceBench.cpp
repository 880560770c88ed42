// Creating and releasing 10,000 buffers and 1,000 textures through the WebGPU backend's
// creation slots and handle tables, against the same WebGPU calls made directly through
// the entry-point table (the plain library doing the same work). Both run on one device
// on the CPU Vulkan driver; each iteration creates every object, then releases them all.
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace ke::render;
using namespace ke::render::wgpu;
using ke::PixelFormat;

// Times the full life of a batch of small GPU objects: creation and release both fall inside the
// timed loop, in the backend's version and in the direct one. Both use the one device that is made
// on first use, and are skipped with an error if it couldn't be made. The descriptions are built
// before the loop, with 256-byte vertex buffers and 64 x 64 RGBA8 textures on each side, so the
// two runs ask for like objects.
constexpr int kBuffers = 10000;
constexpr int kTextures = 1000;

BackendWebGPU* Device()
{
  static std::unique_ptr<BackendWebGPU> backend = [] {
    std::unique_ptr<BackendWebGPU> b;
    struct stat info{};
    // Set before CreateInstance, when the Vulkan loader looks for its drivers.
    if (stat(KE_WEBGPU_ICD_FILE, &info) == 0) setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    auto api = LoadWebGPULibrary(ExecutableFolder() + "/" + kWebGPULibraryName);
    if (!api) return b;
    b = std::make_unique<BackendWebGPU>(api);
    b->ApplySettings(RenderDeviceSettings{});
    // The steps run in this order and stop at the first that fails; the reset then leaves null,
    // which the callers test.
    if (!b->CreateInstance() || !b->RequestNativeDevice() || !b->AcquireQueue()) b.reset();
    else b->LogAdapter(), b->FillFormatSupport();
    return b;
  }();
  return backend.get();
}

BufferDescription BufferDesc()
{
  BufferDescription d;
  d.size = 256;
  d.type = uint32_t(GfxIBufferType::Vertex);
  return d;
}

TextureDescription TextureDesc()
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 64;
  d.levelCount = 1;
  return d;
}

void BM_Backend(benchmark::State& state)
{
  BackendWebGPU* b = Device();
  if (!b) return state.SkipWithError("no WebGPU device (library or driver absent)");
  const BufferDescription bd = BufferDesc();
  const TextureDescription td = TextureDesc();
  std::vector<ResourceHandle> handles;
  // Reserved up front so that growing the vector isn't timed.
  handles.reserve(kBuffers + kTextures);
  for (auto _ : state) {
    for (int i = 0; i < kBuffers; ++i) handles.push_back(b->CreateBuffer(bd, nullptr, "b", 0));
    for (int i = 0; i < kTextures; ++i) handles.push_back(b->CreateTexture(td, td.format, nullptr, false, "t"));
    // A spot check on the first buffer and the last texture; testing all 11,000 would add to the
    // measured time.
    if (!handles.front().IsValid() || !handles.back().IsValid()) return state.SkipWithError("creation failed");
    // This and the next call must both stay in the loop, or a round's releases would go untimed.
    handles.clear();
    b->ServiceResources(); // the releases run here
  }
  state.counters["objects"] = kBuffers + kTextures;
}

void BM_PlainTable(benchmark::State& state)
{
  BackendWebGPU* b = Device();
  if (!b) return state.SkipWithError("no WebGPU device (library or driver absent)");
  const WgpuTable& api = b->Api();
  WGPUBufferDescriptor bd;
  bd.label = MakeView("b");
  bd.usage = BufferUsage::Vertex | BufferUsage::CopySrc | BufferUsage::CopyDst;
  bd.size = 256;
  WGPUTextureDescriptor td;
  td.label = MakeView("t");
  td.usage = TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::TextureBinding;
  td.dimension = TextureDimension::D2;
  td.size = {64, 64, 1};
  td.format = TextureFormat::RGBA8Unorm;
  // Sized before the loop; each round overwrites the raw handles, so they have to be released
  // before the next one.
  std::vector<WGPUBuffer> buffers(kBuffers);
  std::vector<WGPUTexture> textures(kTextures);
  for (auto _ : state) {
    for (auto& x : buffers) x = api.DeviceCreateBuffer(b->Device(), &bd);
    for (auto& x : textures) x = api.DeviceCreateTexture(b->Device(), &td);
    if (!buffers.front() || !textures.back()) return state.SkipWithError("creation failed");
    for (auto x : buffers) api.BufferRelease(x);
    for (auto x : textures) api.TextureRelease(x);
  }
  state.counters["objects"] = kBuffers + kTextures;
}

BENCHMARK(BM_PlainTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backend)->Unit(benchmark::kMillisecond);

} // namespace
