// Recorded draws per second: each draw records its constant upload (a buffer write of the
// draw's bytes) through the frame recorder, 1024 draws per frame, and the frame is
// published and its result applied. The peer copies the same bytes (each draw's record
// and payload, at the same 16-byte alignment) into a preallocated block with memcpy.
// Both sides' payload bytes are compared before either reports.
#include "BenchLoop.h"
#include "Render/Backend/Common/FrameRecorder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace ke::render;

constexpr uint32_t kDrawsPerFrame = 1024;

// Keeps what the benchmark compares and counts of each frame it replays.
class LoopBackend : public bench::LoopBackend
{
public:
  std::vector<uint8_t> mLastPayload;
  uint64_t mLastBytes = 0;
  bool mKeepPayload = false;

protected:
  void OnReplay(const FrameRecording& frame) override
  {
    if (mKeepPayload) mLastPayload.assign(frame.mPayload.Data(), frame.mPayload.Data() + frame.mPayload.Length());
    mLastBytes = frame.mPayload.Length() + frame.mOperations.size() * sizeof(RecordedOperation);
  }
};

struct Scene
{
  explicit Scene(size_t bytesPerDraw)
      : table(std::make_shared<bench::AliveTable>()), buffer((uint64_t(1) << 32) | 1, 99, table), bytes(bytesPerDraw)
  {
    description.size = uint64_t(bytesPerDraw) * kDrawsPerFrame;
    source.resize(description.size);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 131 + 7);
  }
  std::shared_ptr<bench::AliveTable> table;
  ResourceHandle buffer;
  BufferDescription description;
  std::vector<uint8_t> source;
  size_t bytes;
};

bool RecordFrame(FrameRecorder& recorder, LoopBackend& backend, const Scene& scene, uint64_t frame)
{
  if (!recorder.AdmitFrame(&backend, frame, frame + 1, frame + 2) || !recorder.BeginFrame(frame, frame + 1, frame + 2))
    return false;
  for (uint32_t d = 0; d < kDrawsPerFrame; ++d) {
    const uint64_t offset = uint64_t(d) * scene.bytes;
    if (!recorder.WriteBuffer(scene.buffer, scene.description, offset, scene.source.data() + offset, scene.bytes, d))
      return false;
  }
  return recorder.PublishFrame(backend) && FrameBuilder::Apply(recorder, &backend, frame + 1, frame + 2);
}

size_t Align16(size_t v) { return (v + 15) & ~size_t(15); }

// The peer: the same record and payload bytes per draw, copied into one block.
void CopyFrame(std::vector<uint8_t>& payload, std::vector<RecordedOperation>& records, const Scene& scene)
{
  size_t at = 0;
  for (uint32_t d = 0; d < kDrawsPerFrame; ++d) {
    RecordedOperation op{};
    op.kind = RecordedOperationKind::BufferWrite;
    op.destinationOffset = uint64_t(d) * scene.bytes;
    op.size = scene.bytes;
    op.userWord = d;
    at = Align16(at);
    op.payloadOffset = uint32_t(at);
    std::memcpy(payload.data() + at, scene.source.data() + op.destinationOffset, scene.bytes);
    std::memcpy(&records[d], &op, sizeof(op));
    at += scene.bytes;
  }
  benchmark::DoNotOptimize(payload.data());
  benchmark::DoNotOptimize(records.data());
}

// One frame on each side; both must hold the same payload bytes.
bool SidesAgree(const Scene& scene)
{
  FrameRecorder recorder;
  LoopBackend backend;
  backend.mKeepPayload = true;
  if (!RecordFrame(recorder, backend, scene, 1)) return false;
  std::vector<uint8_t> payload(Align16(scene.bytes) * kDrawsPerFrame);
  std::vector<RecordedOperation> records(kDrawsPerFrame);
  CopyFrame(payload, records, scene);
  payload.resize(backend.mLastPayload.size());
  return payload == backend.mLastPayload;
}

void BM_RecordedDraws(benchmark::State& state)
{
  const Scene scene(size_t(state.range(0)));
  if (!SidesAgree(scene)) {
    state.SkipWithError("recorded bytes differ from the copied bytes");
    return;
  }
  FrameRecorder recorder;
  LoopBackend backend;
  uint64_t frame = 1;
  for (auto _ : state) {
    if (!RecordFrame(recorder, backend, scene, ++frame)) {
      state.SkipWithError("a frame was refused");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDrawsPerFrame);
  state.counters["bytes_per_draw"] = double(backend.mLastBytes) / kDrawsPerFrame;
}

void BM_MemcpySameBytes(benchmark::State& state)
{
  const Scene scene(size_t(state.range(0)));
  if (!SidesAgree(scene)) {
    state.SkipWithError("recorded bytes differ from the copied bytes");
    return;
  }
  std::vector<uint8_t> payload(Align16(scene.bytes) * kDrawsPerFrame);
  std::vector<RecordedOperation> records(kDrawsPerFrame);
  for (auto _ : state) CopyFrame(payload, records, scene);
  state.SetItemsProcessed(int64_t(state.iterations()) * kDrawsPerFrame);
  state.counters["bytes_per_draw"] =
      double((Align16(scene.bytes) * (kDrawsPerFrame - 1) + scene.bytes) + kDrawsPerFrame * sizeof(RecordedOperation)) /
      kDrawsPerFrame;
}

BENCHMARK(BM_RecordedDraws)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_MemcpySameBytes)->Arg(64)->Arg(256)->Arg(4096);

} // namespace
