// Packing a recorded frame's constants (1,000 draws, one 256-byte snapshot each) into the
// frame's uniform buffer on the CPU Vulkan driver's device, against a memcpy of the same
// bytes. Both report bytes per second.
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

using namespace ke::render;

// Record builds the recording once, before the timed loop, and each round then hands that same
// recording to UploadFrameConstants, so the cost of recording stays out of the figure. The device
// is made on first use and kept for the process; if that fails, the upload benchmark is skipped
// with an error. The memcpy benchmark touches no device and reports either way.
constexpr size_t kDraws = 1000;
constexpr uint32_t kBlockBytes = 256;

BackendWebGPU* ConstantsDevice()
{
  static std::unique_ptr<BackendWebGPU> backend = [] {
    std::unique_ptr<BackendWebGPU> b;
    struct stat info{};
    // The variable has to be set before the instance is created, since the Vulkan loader reads it
    // then; with no driver file at that path the environment stays as it was.
    if (stat(KE_WEBGPU_ICD_FILE, &info) == 0) setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    auto api = LoadWebGPULibrary(ExecutableFolder() + "/" + kWebGPULibraryName);
    if (!api) return b;
    b = std::make_unique<BackendWebGPU>(api);
    b->ApplySettings(RenderDeviceSettings{});
    if (!b->CreateInstance() || !b->RequestNativeDevice() || !b->AcquireQueue()) b.reset();
    else b->LogAdapter();
    return b;
  }();
  return backend.get();
}

void Record(FrameRecording& frame)
{
  std::vector<uint8_t> bytes(kBlockBytes);
  for (size_t i = 0; i < kDraws; ++i) {
    // memset keeps the low byte of i, so draws 0 and 256 carry equal bytes; they still differ by
    // key, 1 and 257.
    std::memset(bytes.data(), int(i), bytes.size());
    CapturedConstantBlock b;
    b.logicalKey = 1 + i;
    b.size = kBlockBytes;
    b.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, ConstantRangeKey{1 + i, 0, kBlockBytes}, bytes.data());
    RecordedDraw d;
    d.blocks = {b};
    frame.mDraws.push_back(std::move(d));
  }
}

void BM_UploadFrameConstants(benchmark::State& state)
{
  BackendWebGPU* backend = ConstantsDevice();
  if (!backend) {
    state.SkipWithError("no WebGPU device (libwebgpu_wrapper.so or the CPU Vulkan driver is absent)");
    return;
  }
  RenderFrameReplayWebGPU::Impl impl(*backend);
  FrameRecording frame;
  Record(frame);
  // One fence serial throughout: every round writes the same ring slot, as one frame would.
  for (auto _ : state) {
    if (!impl.UploadFrameConstants(frame, 1)) {
      state.SkipWithError("the upload failed");
      break;
    }
    benchmark::DoNotOptimize(impl.arena.data());
  }
  backend->SubmitFrameEncoder();
  // One round counts 1000 * 256 = 256,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDraws * kBlockBytes));
  frame.Clear();
}
BENCHMARK(BM_UploadFrameConstants)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state)
{
  std::vector<uint8_t> source(kDraws * kBlockBytes, 7), destination(kDraws * kBlockBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    // Makes the compiler treat the copied bytes as read, so it can't drop the copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

} // namespace
