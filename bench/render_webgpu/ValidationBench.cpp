// Validating a recorded 10,000-operation frame (buffer writes, clears of the default
// target, debug markers) against a plain loop over the same records summing their sizes.
// Both visit every record; the counters say how many each visited. The buffer lives on
// the CPU Vulkan driver's device. The last benchmark times both in one loop and gives
// the ratio.
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using namespace ke::render;
using namespace ke::render::wgpu;

// Times frame validation and a plain summing loop over the same kind of recording. The device is
// built on first use and shared by the three benchmarks, while each of them makes its own
// recording with its own buffer on that device. The skip flags are zeroed and sized to the
// operation list before each validation, and the entries still unset afterwards are the operations
// counted as visited. Without a device or a recording, a benchmark reports itself as skipped.
constexpr size_t kOperations = 10000;

// The lambda runs once per process and its result is kept even when null, so a failed set-up is
// not tried again.
BackendWebGPU* ValidationDevice()
{
  static std::unique_ptr<BackendWebGPU> backend = [] {
    std::unique_ptr<BackendWebGPU> b;
    struct stat info{};
    // Set before the library is loaded and the instance created, because the Vulkan loader reads
    // this variable when it looks for drivers. A missing file leaves the environment as it was.
    if (stat(KE_WEBGPU_ICD_FILE, &info) == 0) setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    auto api = LoadWebGPULibrary(ExecutableFolder() + "/" + kWebGPULibraryName);
    if (!api) return b;
    b = std::make_unique<BackendWebGPU>(api);
    b->ApplySettings(RenderDeviceSettings{});
    // Each step needs the one before it, and || stops at the first failure; the half-built backend
    // is then dropped so that callers see null.
    if (!b->CreateInstance() || !b->RequestNativeDevice() || !b->AcquireQueue()) b.reset();
    else b->FillFormatSupport();
    return b;
  }();
  return backend.get();
}

// Members are destroyed in reverse order, so the recording goes before the buffer reference it was
// made against.
struct RecordedFrame
{
  ResourceRef buffer;
  FrameRecording frame;
};

bool Record(BackendWebGPU& backend, RecordedFrame& out)
{
  BufferDescription d;
  d.size = 65536;
  d.usageFlags = 0x82;
  ResourceHandle h = backend.CreateBuffer(d, nullptr, "validated", 0);
  BufferBase* storage = backend.BufferStorageOf(h);
  if (!storage) return false;
  out.buffer = ResourceRef(std::move(h), storage);
  const FrameAssetRef b = InternBufferRef(out.frame.mAssets, out.buffer);
  const char label[] = "marker";
  if (!out.frame.mPayload.TryAllocate(label, sizeof label, 1, 1 << 20)) return false;
  for (size_t i = 0; i < kOperations; ++i) {
    RecordedOperation op;
    // Of every four operations two are writes, one is a clear and one a marker: 5,000, 2,500 and
    // 2,500 in all.
    switch (i % 4) {
      case 0:
      case 1:
        op.kind = RecordedOperationKind::BufferWrite;
        op.secondAsset = b;
        // Offsets wrap with the buffer size: i = 4097 gives 65552 % 65536 = 16. The highest offset
        // a write gets is 65488 (i = 4093), so its 16 bytes still end inside the buffer.
        op.destinationOffset = (i * 16) % 65536;
        op.size = 16;
        op.noData = 1;
        break;
      case 2: op.kind = RecordedOperationKind::TargetClear; break;
      default:
        op.kind = RecordedOperationKind::DebugMarker;
        op.size = sizeof label;
        break;
    }
    out.frame.mOperations.push_back(op);
  }
  return true;
}

void BM_ValidateFrame(benchmark::State& state)
{
  BackendWebGPU* backend = ValidationDevice();
  RecordedFrame recorded;
  if (!backend || !Record(*backend, recorded)) {
    state.SkipWithError("no WebGPU device");
    return;
  }
  RenderFrameReplayWebGPU::Impl replay(*backend);
  FrameRecording& frame = recorded.frame;
  uint64_t visited = 0;
  for (auto _ : state) {
    // Resetting the 10,000 flags, and counting them below, fall inside the measured time here,
    // unlike in the paired benchmark.
    frame.mSkipFlags.assign(frame.mOperations.size(), 0);
    const bool ok = replay.ValidateRecording(frame);
    benchmark::DoNotOptimize(ok);
    visited += frame.mSkipFlags.size() - size_t(std::count(frame.mSkipFlags.begin(), frame.mSkipFlags.end(), 1));
  }
  state.counters["visited"] = benchmark::Counter(double(visited) / double(state.iterations()));
  frame.Clear();
}
BENCHMARK(BM_ValidateFrame);

void BM_PlainLoop(benchmark::State& state)
{
  BackendWebGPU* backend = ValidationDevice();
  RecordedFrame recorded;
  if (!backend || !Record(*backend, recorded)) {
    state.SkipWithError("no WebGPU device");
    return;
  }
  const std::vector<RecordedOperation>& ops = recorded.frame.mOperations;
  uint64_t visited = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const RecordedOperation& op : ops) {
      sum += op.size;
      ++visited;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["visited"] = benchmark::Counter(double(visited) / double(state.iterations()));
  recorded.frame.Clear();
}
BENCHMARK(BM_PlainLoop);

// Both in one loop, one after the other, so that the ratio holds on a loaded machine: each
// side's time per frame and ours / peer. The skip flags are reset outside the timing.
void BM_ValidateFrameVsPlainLoop(benchmark::State& state)
{
  BackendWebGPU* backend = ValidationDevice();
  RecordedFrame recorded;
  if (!backend || !Record(*backend, recorded)) {
    state.SkipWithError("no WebGPU device");
    return;
  }
  RenderFrameReplayWebGPU::Impl replay(*backend);
  FrameRecording& frame = recorded.frame;
  const std::vector<RecordedOperation>& ops = frame.mOperations;
  frame.mSkipFlags.assign(ops.size(), 0);
  // An untimed run comes first: if the frame is rejected or even one operation is flagged, the two
  // sides would not cover the same records.
  if (!replay.ValidateRecording(frame) ||
      std::count(frame.mSkipFlags.begin(), frame.mSkipFlags.end(), 1) != 0) {
    state.SkipWithError("the frame does not validate");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    frame.mSkipFlags.assign(ops.size(), 0);
    const auto t0 = Clock::now();
    const bool ok = replay.ValidateRecording(frame);
    const auto t1 = Clock::now();
    uint64_t sum = 0;
    for (const RecordedOperation& op : ops) sum += op.size;
    const auto t2 = Clock::now();
    // Both results are consumed after the last clock reading, which keeps the work from being
    // optimised away without adding to either time.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(sum);
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ours_us"] = oursNs / 1000 / double(state.iterations());
  state.counters["peer_us"] = peerNs / 1000 / double(state.iterations());
  state.counters["ratio"] = oursNs / peerNs;
  frame.Clear();
}
BENCHMARK(BM_ValidateFrameVsPlainLoop);

} // namespace
