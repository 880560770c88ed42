// The owner side of a publication on the Null backend: a frame's creations are carried out,
// its checks run in order and it is placed in the mailbox, its picture dropped with the
// reason when a check fails; and the replay's own fullscreen targets and UI buffers.
#include "NullTestBackend.h"

#include "Render/Backend/Common/FramePublication.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/StorageBases.h"

#include <gtest/gtest.h>

namespace ke::render {
namespace {

using test::OwnedNullBackend;

// Resolves no asset: each target lookup fails and each texture reports identity 0, so the checks
// in these tests can rely only on what the frame itself carries.
class NoTargets : public ResourceStateCallbacks
{
public:
  bool DescribeTarget(FrameAssetRef, TargetStateDescription&) override { return false; }
  uint64_t TextureIdentity(FrameAssetRef) override { return 0; }
};

// Counts how often the owner step runs. The callbacks are handed out by reference, so a Steps
// object has to outlive the call it is passed to.
class Steps : public FramePublicationSteps
{
public:
  void OwnerStep(FrameRecording&) override { ++ownerSteps; }
  ResourceStateCallbacks& StateCallbacks() override { return callbacks; }
  NoTargets callbacks;
  int ownerSteps = 0;
};

// Gives the same figure whatever the frame holds, so the operations a test adds cannot change a
// frame's estimate.
uint64_t FixedEstimate(const FrameRecording&) { return kFrameRecordFixedBytes; }

// A frame that creates one buffer and writes it.
std::unique_ptr<FrameRecording> FrameWithBuffer(BackendBase& backend, ResourceHandle& buffer, uint64_t index)
{
  auto frame = std::make_unique<FrameRecording>();
  frame->mFrameIndex = index;
  BufferDescription d;
  d.name = "made by the frame";
  d.size = 64;
  // Reserving only yields a handle; the backend's creation counter stays at zero until the list
  // entry appended below is carried out during publication.
  buffer = backend.ReserveBuffer(d);
  EXPECT_TRUE(frame->mCreations.Append(FrameResourceCreation(buffer, d)));
  RecordedOperation write{};
  write.kind = RecordedOperationKind::BufferWrite;
  write.noData = 1;
  write.size = 64;
  frame->mOperations.push_back(write);
  return frame;
}

// A handle without an owner counts as not created, and that test must come first because the state
// is read through the owner. Any state other than 1 counts as created.
bool IsCreated(const ResourceHandle& h) { return h.GetOwner() && h.GetOwner()->GetState(h.GetId()) != 1; }

TEST(CheckAndPlaceFrame, CreationsRunAndFailedChecksDropOnlyThePicture)
{
  // One way to spoil a sound frame, with the drop reason it must lead to. A null reason means that
  // the picture is kept.
  struct Case
  {
    const char* name;
    std::function<void(FrameRecording&)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"sound", [](FrameRecording&) {}, nullptr},
      {"recording failed", [](FrameRecording& f) { f.mFailed = 1; }, kDropRecordingFailed},
      {"bad marker",
       [](FrameRecording& f) {
         RecordedOperation marker{};
         marker.kind = RecordedOperationKind::DebugMarker;
         marker.size = 1025;
         f.mOperations.push_back(marker);
       },
       kDropStructure},
      {"draw index out of range",
       [](FrameRecording& f) {
         RecordedOperation draw{};
         draw.kind = RecordedOperationKind::Draw;
         // The frame has no draw entries, so index 4 points past the end of an empty table.
         draw.tableIndex = 4;
         f.mOperations.push_back(draw);
       },
       kDropStructure},
      {"fullscreen pass not prepared",
       [](FrameRecording& f) {
         // The pass entry is added so that the operation has something to refer to. The frame then
         // gets through the structure check and fails at the later passes check, which has its own
         // reason.
         f.mFullscreenPasses.emplace_back().outputTarget = {0x80000001u, 1};
         RecordedOperation pass{};
         pass.kind = RecordedOperationKind::FullscreenPass;
         f.mOperations.push_back(pass);
       },
       kDropPasses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPublicationLogFiltersForTesting();
    // A new backend and mailbox for each case let the counters start at zero, so exactly one
    // buffer creation can be expected every time.
    OwnedNullBackend backend;
    auto mailbox = FrameMailbox::Create(~uint64_t(0), FixedEstimate);
    Steps steps;
    ResourceHandle buffer;
    auto frame = FrameWithBuffer(backend, buffer, 7);
    c.spoil(*frame);
    // A failed check is not a refusal: spoiled frames are accepted too and carry their drop reason
    // along. Acceptance moves the frame into the mailbox, which leaves the caller's pointer null.
    ASSERT_EQ(CheckAndPlaceFrame(backend, *mailbox, frame, steps), MailboxPublishResult::Accepted);
    EXPECT_EQ(frame, nullptr);
    // The resource writes still run: the creation was carried out and the list emptied.
    EXPECT_EQ(backend.mBufferCreations, 1);
    EXPECT_TRUE(IsCreated(buffer));
    EXPECT_EQ(steps.ownerSteps, 1);
    FrameLease lease = mailbox->TakeNext();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease.Frame()->mCreations.Entries().empty());
    if (c.reason) EXPECT_STREQ(lease.Frame()->mDropReason, c.reason);
    else EXPECT_EQ(lease.Frame()->mDropReason, nullptr);
    // Pass derivation yields one entry per operation even when the picture is dropped. The bad
    // marker case, for example, holds the write and the marker, so it expects two entries.
    EXPECT_EQ(lease.Frame()->mDerivedPasses.operationPass.size(), lease.Frame()->mOperations.size());
  }
}

TEST(CheckAndPlaceFrame, InvalidCreationsAreNotCarriedOut)
{
  OwnedNullBackend backend;
  auto mailbox = FrameMailbox::Create(~uint64_t(0), FixedEstimate);
  Steps steps;
  ResourceHandle buffer;
  auto frame = FrameWithBuffer(backend, buffer, 1);
  ShaderDescription empty; // a shader without source does not re-check
  // The bad shader is appended after a valid buffer. The zero buffer creations expected at the end
  // therefore show that the whole list is checked before any entry is carried out.
  ASSERT_TRUE(frame->mCreations.Append(FrameResourceCreation(backend.ReserveShader(empty), empty)));
  ASSERT_EQ(CheckAndPlaceFrame(backend, *mailbox, frame, steps), MailboxPublishResult::Accepted);
  FrameLease lease = mailbox->TakeNext();
  EXPECT_STREQ(lease.Frame()->mDropReason, kDropCreationsInvalid);
  EXPECT_EQ(backend.mBufferCreations, 0);
}

TEST(CheckAndPlaceFrame, AFullMailboxLeavesTheFrameWithTheCaller)
{
  OwnedNullBackend backend;
  auto mailbox = FrameMailbox::Create(~uint64_t(0), FixedEstimate);
  Steps steps;
  ResourceHandle buffer;
  // Two untaken frames fill the mailbox, so the third one meets a full mailbox.
  for (uint64_t i = 1; i <= 2; ++i) {
    auto frame = FrameWithBuffer(backend, buffer, i);
    ASSERT_EQ(CheckAndPlaceFrame(backend, *mailbox, frame, steps), MailboxPublishResult::Accepted);
  }
  auto third = FrameWithBuffer(backend, buffer, 3);
  // Marked as failed so that running the checks would set a drop reason. The reason is still null
  // after the Full answer, so a refused frame comes back unmarked and can be offered again.
  third->mFailed = 1;
  EXPECT_EQ(CheckAndPlaceFrame(backend, *mailbox, third, steps), MailboxPublishResult::Full);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->mDropReason, nullptr);
  {
    // Taking the oldest frame and releasing its lease makes room for one more.
    FrameLease lease = mailbox->TakeNext();
    lease.Release();
  }
  EXPECT_EQ(CheckAndPlaceFrame(backend, *mailbox, third, steps), MailboxPublishResult::Accepted);
  // Both places are occupied again by now, so NoFrame instead of Full shows that a null frame is
  // recognised before room is considered.
  std::unique_ptr<FrameRecording> none;
  EXPECT_EQ(CheckAndPlaceFrame(backend, *mailbox, none, steps), MailboxPublishResult::NoFrame);
}

TEST(ProcessFrameCreations, PendingPipelinesMoveToTheQueue)
{
  OwnedNullBackend backend;
  FrameResourceCreationList list;
  ShaderDescription shader;
  shader.stage = ShaderType::Vertex;
  shader.source = "void main() {}";
  ResourceHandle shaderHandle = backend.ReserveShader(shader);
  PipelineDescription pipeline;
  pipeline.shaders.push_back(shaderHandle);
  ResourceHandle pipelineHandle = backend.ReservePipeline(pipeline);
  // The pipeline goes in ahead of the shader it needs, so a single walk through the list in order
  // could not create both.
  ASSERT_TRUE(list.Append(FrameResourceCreation(pipelineHandle, pipeline)));
  ASSERT_TRUE(list.Append(FrameResourceCreation(shaderHandle, shader)));
  ProcessFrameCreations(backend, list);
  EXPECT_TRUE(IsCreated(shaderHandle));
  EXPECT_TRUE(IsCreated(pipelineHandle)); // a later pass made it once its shader existed
  EXPECT_TRUE(list.Entries().empty());
  // The byte count has to fall together with the entries; a remainder would be charged to a list
  // that is already empty.
  EXPECT_EQ(list.DescriptionBytes(), 0u);
}

TEST(EnsureFullscreenOutputTarget, KeepsASameSizedTargetAndReplacesOtherwise)
{
  OwnedNullBackend backend;
  ResourceRef target;
  ASSERT_TRUE(EnsureFullscreenOutputTarget(backend, target, 64, 32, PixelFormat::RGBA8888));
  // Kept to compare identity while the target stays the same. It must not be used after the
  // replacement further down, which may free the old storage.
  auto* first = static_cast<RenderTargetBase*>(target.GetStorage());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Name(), "Fullscreen output");
  EXPECT_EQ(first->Description().attachmentMask, 8u);
  // Attachments are looked up by their mask bit, not by position: the argument is 8, the same
  // value as the mask, and not 3, the number of that bit.
  ASSERT_NE(first->AttachmentTexture(8), nullptr);
  EXPECT_EQ(first->AttachmentTexture(8)->Description().width, 64u);
  ASSERT_TRUE(EnsureFullscreenOutputTarget(backend, target, 64, 32, PixelFormat::RGBA8888));
  EXPECT_EQ(target.GetStorage(), first);
  EXPECT_EQ(backend.mRenderTargetCreations, 1);
  // Size and format both differ here, so a second target is created and takes the place of the
  // first in the same reference.
  ASSERT_TRUE(EnsureFullscreenOutputTarget(backend, target, 32, 16, PixelFormat::R32f));
  EXPECT_EQ(backend.mRenderTargetCreations, 2);
  EXPECT_EQ(static_cast<RenderTargetBase*>(target.GetStorage())->Description().width, 32u);

  // An empty size keeps the old target.
  ResourceRef kept = target;
  EXPECT_FALSE(EnsureFullscreenOutputTarget(backend, target, 0, 16, PixelFormat::R32f));
  EXPECT_EQ(target.GetStorage(), kept.GetStorage());

  // The input kinds pick the target's attachments.
  auto* storage = static_cast<RenderTargetBase*>(target.GetStorage());
  // Kind 1 reads from the first argument and kind 5 from the second. Kind 3 wants depth from the
  // first, which a target with only attachment 8 cannot supply, so the answer is null.
  EXPECT_EQ(FullscreenInputSource(storage, nullptr, nullptr, nullptr, 1), storage->AttachmentTexture(8));
  EXPECT_EQ(FullscreenInputSource(nullptr, storage, nullptr, nullptr, 5), storage->AttachmentTexture(8));
  EXPECT_EQ(FullscreenInputSource(storage, nullptr, nullptr, nullptr, 3), nullptr); // no depth
}

TEST(EnsureUiWindowBuffers, ReusedWhileTheVersionHolds)
{
  OwnedNullBackend backend;
  UiWindowBufferCache cache;
  // The index data is 24 bytes, and at 4 bytes per index that gives the count of 6 expected below.
  const std::vector<uint8_t> vertices(44 * 3, 1), indices(4 * 6, 2);
  UiWindowBuffers* e = EnsureUiWindowBuffers(backend, cache, {9, 1}, 1, vertices, indices);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->indexCount, 6u);
  EXPECT_EQ(backend.mBufferCreations, 2);
  // Taken after the first upload, so the later checks measure only the writes added since then.
  const int writes = backend.mBufferWrites;
  e = EnsureUiWindowBuffers(backend, cache, {9, 1}, 2, vertices, indices);
  ASSERT_NE(e, nullptr);
  // The generation moves on to that of the latest call even when the buffers are reused without an
  // upload.
  EXPECT_EQ(e->generation, 2u);
  EXPECT_EQ(backend.mBufferWrites, writes); // nothing uploaded again
  // A new version of the window rewrites its own buffers in place.
  e = EnsureUiWindowBuffers(backend, cache, {9, 2}, 3, vertices, indices);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(backend.mBufferCreations, 2);
  // One write goes to the vertex buffer and one to the index buffer; both existing buffers are
  // kept, so the creation count stays at 2.
  EXPECT_EQ(backend.mBufferWrites, writes + 2);
  // A failed upload answers null and marks the entry for a fresh upload.
  backend.mWritesSucceed = false;
  EXPECT_EQ(EnsureUiWindowBuffers(backend, cache, {9, 3}, 4, vertices, indices), nullptr);
  // Version 0 matches none of the versions requested here. Had the entry kept version 3 after the
  // failure, the retry below would take the stale buffers for current and skip the upload.
  EXPECT_EQ(cache[0].version, 0u);
  backend.mWritesSucceed = true;
  EXPECT_NE(EnsureUiWindowBuffers(backend, cache, {9, 3}, 5, vertices, indices), nullptr);
}

} // namespace
} // namespace ke::render
