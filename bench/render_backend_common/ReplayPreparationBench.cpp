// Replay preparation per frame: a sealed frame of 1024 buffer writes, 1024 debug markers
// and 16 resource creations (arg: the creations' chunk count) is checked (creation list,
// structure) and passed through the frame mailbox (publish, take, release) as a backend's
// publication and replay do. Operations per second are frames prepared per second.
#include "BenchLoop.h"
#include "Render/Backend/Common/FrameMailbox.h"
#include "Render/Backend/Common/ReplayCore.h"
#include "Render/Backend/Common/ReplayResources.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace ke::render;

using bench::AliveTable;

// Builds one frame up front and sends that same recording round a loop of validation, publishing,
// taking and releasing, so building it is not timed. The mailbox receives Estimate as its size
// callback; it counts the capacity of the operation list, not its length, since reserved storage
// is held too, and adds what each creation holds. Ownership moves from the benchmark to the
// mailbox, to the lease and back within each iteration.
uint64_t Estimate(const FrameRecording& f)
{
  uint64_t total = kFrameRecordFixedBytes + f.mOperations.capacity() * sizeof(RecordedOperation) + 128;
  for (const FrameResourceCreation& c : f.mCreations.Entries()) CreationHeldBytes(total, c);
  return total;
}

std::unique_ptr<FrameRecording> MakeFrame(const std::shared_ptr<AliveTable>& table, int chunks)
{
  auto f = std::make_unique<FrameRecording>();
  const char label[] = "pass";
  uint8_t data[256] = {};
  for (uint32_t i = 0; i < 1024; ++i) {
    f->mPayload.TryAllocate(label, sizeof(label), 1, 0xFFFFFFFFu);
    RecordedOperation marker;
    marker.kind = RecordedOperationKind::DebugMarker;
    // The newest entry ends the payload, so its offset is the length minus its size, whatever
    // padding came before it. The first label takes bytes 0 to 4, the first data block is aligned
    // to 16 and ends at 272, and the second label starts there.
    marker.payloadOffset = uint32_t(f->mPayload.Length() - sizeof(label));
    marker.size = sizeof(label);
    f->mOperations.push_back(marker);
    f->mPayload.TryAllocate(data, sizeof(data), 16, 0xFFFFFFFFu);
    RecordedOperation write;
    write.kind = RecordedOperationKind::BufferWrite;
    write.payloadOffset = uint32_t(f->mPayload.Length() - sizeof(data));
    write.size = sizeof(data);
    f->mOperations.push_back(write);
  }
  for (uint64_t i = 0; i < 16; ++i) {
    BufferDescription d;
    d.name = "scratch";
    d.size = uint64_t(chunks) * 1024;
    // The chunks cover the buffer without gaps: with 8 of them the size is 8,192 and the last
    // starts at 7,168.
    for (int c = 0; c < chunks; ++c) d.chunks.push_back({uint64_t(c) * 1024, std::vector<uint8_t>(1024)});
    FrameResourceCreation creation(ResourceHandle((uint64_t(1) << 32) | (i + 1), 100 + i, table), std::move(d));
    creation.MarkCarriedOut();
    f->mCreations.Append(std::move(creation));
  }
  return f;
}

void BM_ReplayPreparation(benchmark::State& state)
{
  auto table = std::make_shared<AliveTable>();
  std::unique_ptr<FrameRecording> frame = MakeFrame(table, int(state.range(0)));
  auto mailbox = FrameMailbox::Create(0xFFFFFFFFFFFFFFFFull, Estimate);
  for (auto _ : state) {
    if (!ValidateCreationList(frame->mCreations) || !ValidateFrameStructure(*frame))
      return state.SkipWithError("the frame does not validate");
    if (mailbox->TryPublish(frame, false) != MailboxPublishResult::Accepted)
      return state.SkipWithError("the mailbox refused the frame");
    FrameLease lease = mailbox->TakeNext();
    // Hands the recording back, which the next iteration needs before it can validate and publish
    // again.
    frame = lease.Release();
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ReplayPreparation)->Arg(1)->Arg(8);

} // namespace
