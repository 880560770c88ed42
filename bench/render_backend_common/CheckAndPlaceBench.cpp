// The full publication flow per frame on the Null backend: a frame of 1024 buffer writes,
// 1024 debug markers and 64 render passes (a clear and 8 draws with 2 textures each, on 4
// targets) has its creations checked and carried out (arg: buffers the frame creates), its
// structure checked, its passes and resource states derived, and is placed in the mailbox,
// taken and released. Operations per second are frames placed per second; the same frame
// without passes through the checks alone is BM_ReplayPreparation.
#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Null/BackendNull.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ke::render;

uint64_t Estimate(const FrameRecording&) { return kFrameRecordFixedBytes; }

class Targets : public ResourceStateCallbacks
{
public:
  bool DescribeTarget(FrameAssetRef target, TargetStateDescription& out) override
  {
    out.colour[0] = 1000 + target.low;
    out.depth = 2000 + target.low;
    out.width = 1280;
    out.height = 720;
    return true;
  }
  uint64_t TextureIdentity(FrameAssetRef texture) override { return texture.low; }
};

class Steps : public FramePublicationSteps
{
public:
  ResourceStateCallbacks& StateCallbacks() override { return targets; }
  Targets targets;
};

std::unique_ptr<FrameRecording> MakeFrame()
{
  auto f = std::make_unique<FrameRecording>();
  const char label[] = "pass";
  uint8_t data[256] = {};
  auto push = [&](RecordedOperation op) { f->mOperations.push_back(op); };
  for (uint32_t i = 0; i < 1024; ++i) {
    f->mPayload.TryAllocate(label, sizeof(label), 1, 0xFFFFFFFFu);
    RecordedOperation marker;
    marker.kind = RecordedOperationKind::DebugMarker;
    marker.payloadOffset = uint32_t(f->mPayload.Length() - sizeof(label));
    marker.size = sizeof(label);
    push(marker);
    f->mPayload.TryAllocate(data, sizeof(data), 16, 0xFFFFFFFFu);
    RecordedOperation write;
    write.kind = RecordedOperationKind::BufferWrite;
    write.payloadOffset = uint32_t(f->mPayload.Length() - sizeof(data));
    write.size = sizeof(data);
    push(write);
  }
  for (uint32_t p = 0; p < 64; ++p) {
    const FrameAssetRef target{0x80000001u + p % 4, 1};
    RecordedOperation clear;
    clear.kind = RecordedOperationKind::TargetClear;
    clear.secondAsset = target;
    clear.attachmentMask = 8 | 2;
    push(clear);
    for (uint32_t d = 0; d < 8; ++d) {
      RecordedDraw& draw = f->mDraws.emplace_back();
      draw.target = target;
      draw.attachmentMask = 8 | 2;
      draw.textures = {{{0x80000010u + d, 1}, {}, 0}, {{0x80000020u + d, 1}, {}, 1}};
      RecordedOperation op;
      op.kind = RecordedOperationKind::Draw;
      op.tableIndex = uint32_t(f->mDrawsInUse++);
      push(op);
    }
  }
  return f;
}

void BM_CheckAndPlaceFrame(benchmark::State& state)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  BackendNull backend(settings);
  auto mailbox = FrameMailbox::Create(0xFFFFFFFFFFFFFFFFull, Estimate);
  std::unique_ptr<FrameRecording> frame = MakeFrame();
  Steps steps;
  const int creations = int(state.range(0));
  BufferDescription buffer;
  buffer.name = "made by the frame";
  buffer.size = 1024;
  for (auto _ : state) {
    for (int i = 0; i < creations; ++i) frame->mCreations.Append(FrameResourceCreation(backend.ReserveBuffer(buffer), buffer));
    if (CheckAndPlaceFrame(backend, *mailbox, frame, steps) != MailboxPublishResult::Accepted)
      return state.SkipWithError("the mailbox refused the frame");
    FrameLease lease = mailbox->TakeNext();
    if (lease.Frame()->mDropReason || !lease.Frame()->mCreations.Entries().empty())
      return state.SkipWithError("the frame was not placed whole");
    frame = lease.Release();
    backend.ServiceResources(); // the frame's buffers had no other holder: released here
    benchmark::DoNotOptimize(frame->mDerivedStates.uses.data());
  }
  if (frame->mDerivedPasses.passes.size() != 64) state.SkipWithError("the passes did not derive");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_CheckAndPlaceFrame)->Arg(0)->Arg(16);

} // namespace

