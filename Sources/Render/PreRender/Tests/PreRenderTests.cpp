// The pre-render's state flags, the skip rule and the operations it records, against the
// Null backend and a recording fake that consumes recorded work.
#include "Render/PreRender/PreRender.h"

#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace ke::render {
namespace {

// A listener that consumes recorded work, as the GPU backends do.
class GpuFake : public test::FakeBackend
{
public:
  // This answer sets the fake apart from the Null backend: with it the pre-render reports an
  // active immediate listener once a frame is open.
  bool IsGpuBackend() override { return true; }
};

// Describes the buffers and textures it was told about.
class FakeOwner : public RenderResourceInfo
{
public:
  // The acquire calls return empty handles because the tests here only need descriptions.
  ResourceHandle AcquireBufferHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireTextureHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair) override { return {}; }
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return nullptr; }
  bool DescribeBuffer(const ResourceHandle& h, BufferDescription& out) override
  {
    auto it = mBuffers.find(h.GetId());
    // A handle that was not registered gives false and leaves the output alone. The tests use this
    // to stand for a buffer the pre-render cannot look up.
    if (it == mBuffers.end()) return false;
    out = it->second;
    return true;
  }
  bool DescribeTexture(const ResourceHandle& h, TextureDescription& out) override
  {
    auto it = mTextures.find(h.GetId());
    if (it == mTextures.end()) return false;
    out = it->second;
    return true;
  }
  std::map<uint64_t, BufferDescription> mBuffers;
  std::map<uint64_t, TextureDescription> mTextures;
};

constexpr uint64_t kDepthAndStencil = uint64_t(RTAttachmentFlags::DepthAndStencil);
constexpr uint64_t kColor0 = uint64_t(RTAttachmentFlags::Color0);

// Setting adds bits and keeps those already there: 0x9 with 0x1 set again stays 0x9. Clearing
// takes a mask that may include bits that are not set, as 0x20000 shows.
TEST(PreRenderState, FlagOperations)
{
  PreRender pre;
  pre.SetStateFlags(0x1 | 0x8);
  pre.SetStateFlags(0x1);
  EXPECT_EQ(pre.GetStateFlags(), 0x9u);
  EXPECT_TRUE(pre.HasStateFlags(0x8 | 0x100)); // any bit of the mask
  EXPECT_FALSE(pre.HasStateFlags(0x100));
  pre.SetStateFlag(0x1 | 0x8 | 0x20000, false);
  EXPECT_EQ(pre.GetStateFlags(), 0u);
  pre.SetStateFlag(0x20000, true);
  EXPECT_EQ(pre.GetStateFlags(), 0x20000u);
}

// Connects to the Null backend and opens no frame, so the tests see the pre-render between frames.
class PreRenderNull : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    pre.ConnectBackend(*backend);
  }
  void TearDown() override { pre.Disconnect(); }

  // Declared before the pre-render, so it is destroyed after it. The pre-render is thus gone
  // before the backend it was connected to.
  std::unique_ptr<BackendNull> backend;
  PreRender pre;
};

// Success here means that the call was skipped, not that work was recorded. The write and copy
// calls pass empty handles and still return true, so skipping is decided before the handles are
// looked at. Without a connection the same calls return false.
TEST_F(PreRenderNull, BetweenFramesEverythingIsSkippedAsSuccess)
{
  EXPECT_EQ(pre.GetDefaultTargetAttachments(), 12u);
  EXPECT_TRUE(pre.IsRecordingSuppressed());
  EXPECT_FALSE(pre.HasActiveImmediateListener());
  EXPECT_FALSE(pre.CanDrawSingleView());

  const ClearValue values[] = {MakeDepthClearValue(1.0f), MakeColorClearValue(0, 0, 0, 1)};
  EXPECT_TRUE(pre.ClearTarget(nullptr, kDepthAndStencil | kColor0, values));
  EXPECT_TRUE(pre.BlitRenderTarget(nullptr, {0, 0, 1, 1}, nullptr, {0, 0, 1, 1}, kColor0));
  EXPECT_TRUE(pre.BeginDebugRegion("region"));
  EXPECT_TRUE(pre.InsertDebugMarker("marker"));
  EXPECT_TRUE(pre.EndDebugRegion());
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(pre.WriteBuffer(ResourceHandle(), 0, bytes, 4, 0));
  EXPECT_TRUE(pre.CopyBuffer(ResourceHandle(), 0, ResourceHandle(), 0, 4));
  EXPECT_TRUE(pre.WriteTexture(ResourceHandle(), {0, 1, 0, 1, 0, 1}, 4, bytes, 0));
  // Nothing reached a recorder, not even the scratch one.
  EXPECT_FALSE(pre.GetRecorder().HasScratchRecorder());
  EXPECT_TRUE(pre.GetRecorder().GetFrameState().mRecording.mOperations.empty());
}

TEST_F(PreRenderNull, QueriesGoToTheBackend)
{
  BufferDescription bd;
  bd.size = 16;
  ResourceHandle buffer = backend->CreateBuffer(bd, nullptr, "b", 0);
  ASSERT_TRUE(buffer.IsValid());
  TextureDescription out;
  EXPECT_FALSE(pre.GetTextureDesc(buffer, out)); // not a texture of this backend
  PipelineInputs inputs;
  // A buffer handle is put where a shader is expected, which the validation must refuse.
  inputs.shaders.push_back(buffer);
  EXPECT_FALSE(pre.ValidatePipelineInputs(inputs));
  // Compared with the backend's own answer and not with a fixed value, since the test is about the
  // call being passed on.
  EXPECT_EQ(pre.IsPixelFormatSupported(PixelFormat::RGBA8888),
            backend->IsPixelFormatSupported(PixelFormat::RGBA8888));
}

// With no backend connected the skip rule does not apply: a blit goes to a scratch recorder,
// whereas writes, copies and queries, which need a backend or its descriptions, return false.
TEST(PreRenderUnconnected, RecordsIntoScratchAndRefusesWrites)
{
  PreRender pre;
  ASSERT_TRUE(pre.BlitRenderTarget(nullptr, {0, 0, 4, 4}, nullptr, {0, 0, 2, 2}, kColor0));
  ASSERT_TRUE(pre.GetRecorder().HasScratchRecorder());
  const auto& scratch = pre.GetRecorder().ActiveRecorder().GetFrameState().mRecording.mOperations;
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(scratch[0].kind, RecordedOperationKind::TargetBlit);
  // The third value of the second rectangle. The source has 4 in that place, so a swap of the two
  // would be caught.
  EXPECT_EQ(scratch[0].destinationRect[2], 2);
  EXPECT_TRUE(pre.InsertDebugMarker("m")); // debug markers off until connected

  const uint8_t bytes[4] = {};
  EXPECT_FALSE(pre.WriteBuffer(ResourceHandle(), 0, bytes, 4, 0));
  EXPECT_FALSE(pre.CopyBuffer(ResourceHandle(), 0, ResourceHandle(), 0, 4));
  EXPECT_FALSE(pre.WriteTexture(ResourceHandle(), {0, 1, 0, 1, 0, 1}, 4, bytes, 0));
  TextureDescription td;
  EXPECT_FALSE(pre.GetTextureDesc(ResourceHandle(), td));
  EXPECT_FALSE(pre.IsPixelFormatSupported(PixelFormat::RGBA8888));
  EXPECT_FALSE(pre.ValidatePipelineInputs({}));
}

// Connects to the GPU fake with debug markers on and opens a frame, so calls are recorded and can
// be read back through Frame().
class PreRenderRecording : public ::testing::Test
{
protected:
  void SetUp() override
  {
    pre.Connect(&gpu, &owner, kColor0 | kDepthAndStencil, true);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // frame.
    ASSERT_TRUE(test::BeginTestFrame(pre.GetRecorder(), gpu));
  }
  void TearDown() override { pre.Disconnect(); }

  const FrameRecording& Frame() { return pre.GetRecorder().GetFrameState().mRecording; }

  // The fake and the owner are declared before the pre-render, which holds pointers to them and
  // must be destroyed first.
  GpuFake gpu;
  FakeOwner owner;
  PreRender pre;
};

TEST_F(PreRenderRecording, ClearOfTheDefaultTargetTakesOneValuePerEffectiveBit)
{
  // The default target also has depth and stencil, but only Color0 is asked for, so one value is
  // enough.
  const ClearValue values[] = {MakeColorClearValue(0.25f, 0.5f, 0.75f, 1.0f)};
  ASSERT_TRUE(pre.ClearTarget(nullptr, kColor0, values));
  ASSERT_EQ(Frame().mOperations.size(), 1u);
  const RecordedOperation& op = Frame().mOperations.back();
  EXPECT_EQ(op.kind, RecordedOperationKind::TargetClear);
  EXPECT_EQ(op.attachmentMask, kColor0);
  float rgba[4];
  // Sixteen bytes are the four floats of one colour.
  std::memcpy(rgba, op.clearValues[0].data(), 16);
  EXPECT_EQ(rgba[0], 0.25f);
  EXPECT_EQ(rgba[3], 1.0f);
}

TEST_F(PreRenderRecording, PassMarkersTakeTheNextOperationAndTheViewportSize)
{
  Viewport viewport;
  viewport.width = 320;
  viewport.height = 200;
  pre.SetViewport(viewport);
  // A marker stores the index of the operation that comes after it. The clear takes this index, so
  // the opening marker must hold it and the closing one must hold it plus one.
  const size_t before = Frame().mOperations.size();
  PassMarker open;
  open.passKind = 4;
  open.passId = 7;
  open.opens = true;
  open.width = 1; // filled by the recorder, not taken from the caller
  pre.MarkPass(open);
  const ClearValue values[] = {MakeColorClearValue(0, 0, 0, 1)};
  ASSERT_TRUE(pre.ClearTarget(nullptr, kColor0, values));
  // A default marker closes the pass. It is expected to store kind 0, id -1 and a size of 0 by 0,
  // not the viewport's size.
  pre.MarkPass(PassMarker{});
  const auto& marks = Frame().mTimingScopes;
  ASSERT_EQ(marks.size(), 2u);
  struct Expected
  {
    uint32_t operation, kind, width, height;
    int32_t id;
    uint8_t opens;
  };
  const Expected expected[] = {{uint32_t(before), 4, 320, 200, 7, 1}, {uint32_t(before) + 1, 0, 0, 0, -1, 0}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(marks[i].firstOperation, expected[i].operation);
    EXPECT_EQ(marks[i].scopeId, expected[i].kind);
    EXPECT_EQ(marks[i].width, expected[i].width);
    EXPECT_EQ(marks[i].height, expected[i].height);
    EXPECT_EQ(marks[i].scopeValue, expected[i].id);
    EXPECT_EQ(marks[i].opens, expected[i].opens);
  }
  EXPECT_EQ(Frame().mDroppedScopeMarkers, 0u);
}

// Unlike work recorded without a connection, a marker between frames does not even create the
// scratch recorder.
TEST_F(PreRenderNull, PassMarkersBetweenFramesAreSkipped)
{
  PassMarker open;
  open.passKind = 4;
  open.opens = true;
  pre.MarkPass(open);
  EXPECT_FALSE(pre.GetRecorder().HasScratchRecorder());
  EXPECT_TRUE(pre.GetRecorder().GetFrameState().mRecording.mTimingScopes.empty());
}

TEST_F(PreRenderRecording, ClearWithSixEffectiveAttachmentsIsRefused)
{
  // 0x7E has six bits set. The fixture's default target lacks most of them, so it is connected
  // again with a mask that leaves all six in effect. Six values are passed as well, so the refusal
  // is not for want of values.
  pre.Connect(&gpu, &owner, 0x7E, true);
  ClearValue values[6];
  for (auto& v : values) v = MakeColorClearValue(1, 1, 1, 1);
  EXPECT_FALSE(pre.ClearTarget(nullptr, 0x7E, values));
  EXPECT_TRUE(Frame().mOperations.empty());
}

TEST_F(PreRenderRecording, DebugOperationsCarryTheirKindsAndAreOffWithoutMarkers)
{
  ASSERT_TRUE(pre.BeginDebugRegion("shadows"));
  ASSERT_TRUE(pre.InsertDebugMarker("cascade"));
  ASSERT_TRUE(pre.EndDebugRegion());
  ASSERT_EQ(Frame().mOperations.size(), 3u);
  EXPECT_EQ(Frame().mOperations[0].kind, RecordedOperationKind::DebugRegionBegin);
  // Seven letters and the closing zero make 8.
  EXPECT_EQ(Frame().mOperations[0].size, 8u); // the label with its zero
  EXPECT_EQ(Frame().mOperations[1].kind, RecordedOperationKind::DebugMarker);
  EXPECT_EQ(Frame().mOperations[2].kind, RecordedOperationKind::DebugRegionEnd);

  pre.Connect(&gpu, &owner, kColor0, false);
  // With markers off the call returns true before the label matters, however long it is, and the
  // three operations from above stay the only ones. The temporary string lives until the end of
  // the statement, which covers the call.
  EXPECT_TRUE(pre.BeginDebugRegion(std::string(5000, 'x').c_str()));
  EXPECT_EQ(Frame().mOperations.size(), 3u);
}

TEST_F(PreRenderRecording, BufferWritesCopyTheBytesOfKnownBuffers)
{
  ResourceHandle buffer = test::FakeHandleTable::Issue(gpu.mTable);
  BufferDescription bd;
  // The bounds checks work from this size. Offset 4 with 4 bytes ends exactly at 8 and is
  // accepted, while offset 6 would end at 10 and is refused.
  bd.size = 8;
  owner.mBuffers[buffer.GetId()] = bd;
  const uint8_t bytes[4] = {9, 8, 7, 6};
  ASSERT_TRUE(pre.WriteBuffer(buffer, 4, bytes, 4, 0x55));
  ASSERT_EQ(Frame().mOperations.size(), 1u);
  const RecordedOperation& op = Frame().mOperations[0];
  EXPECT_EQ(op.kind, RecordedOperationKind::BufferWrite);
  EXPECT_EQ(op.destinationOffset, 4u);
  EXPECT_EQ(op.size, 4u);
  EXPECT_EQ(op.userWord, 0x55u);

  EXPECT_FALSE(pre.WriteBuffer(buffer, 6, bytes, 4, 0)); // past the end
  EXPECT_FALSE(pre.WriteBuffer(buffer, 0, bytes, 0, 0)); // nothing to write
  // The handle itself is valid, but the owner has no description for it, so neither a write nor a
  // copy to it can be checked against a size.
  ResourceHandle unknown = test::FakeHandleTable::Issue(gpu.mTable);
  EXPECT_FALSE(pre.WriteBuffer(unknown, 0, bytes, 4, 0));
  EXPECT_FALSE(pre.CopyBuffer(buffer, 0, unknown, 0, 4));
  // Bytes 0 to 3 go to 4 to 7, so a copy within one buffer is accepted when its two ranges do not
  // overlap.
  EXPECT_TRUE(pre.CopyBuffer(buffer, 0, buffer, 4, 4));
  EXPECT_EQ(Frame().mOperations.back().kind, RecordedOperationKind::BufferCopy);
}

TEST_F(PreRenderRecording, SettingTheCurrentTargetAgainKeepsItsReference)
{
  RenderTargetInfo target;
  target.handle = test::FakeHandleTable::Issue(gpu.mTable);
  target.width = 64;
  target.height = 32;
  target.attachmentMask = kColor0;
  pre.SetRenderTarget(&target);
  const uint64_t id = pre.GetCurrentTarget().GetId();
  EXPECT_EQ(id, target.handle.GetId());
  EXPECT_EQ(gpu.mTable->Count(id), 3u); // the description, the pre-render, the recorder

  // Copying the description takes a count of its own, which accounts for the step from 3 to 4. A
  // result of 5 would mean that the pre-render had counted the same target twice.
  RenderTargetInfo same = target;
  pre.SetRenderTarget(&same);
  // The pre-render keeps the caller's pointer and not a copy, so the description must stay alive
  // for as long as it is the current target.
  EXPECT_EQ(pre.GetCurrentTargetInfo(), &same);
  EXPECT_EQ(pre.GetRecorder().GetTargetHandle().GetId(), id); // the recorder was told again
  EXPECT_EQ(gpu.mTable->Count(id), 4u);                     // plus the copy, not a second pre-render count

  pre.SetRenderTarget(nullptr);
  EXPECT_FALSE(pre.GetCurrentTarget().IsValid());
  // With no target set, the recorder goes back to the default attachments that were given to
  // Connect.
  EXPECT_EQ(pre.GetRecorder().GetAttachmentMask(), kColor0 | kDepthAndStencil);
}

TEST_F(PreRenderRecording, ViewportReachesTheFrame)
{
  Viewport vp;
  vp.width = 320;
  vp.height = 200;
  pre.SetViewport(vp);
  EXPECT_EQ(pre.GetRecorder().GetViewport().width, 320);
  EXPECT_TRUE(pre.HasActiveImmediateListener());
  pre.SetStateFlags(uint64_t(RendererStateFlags::MultiView));
  EXPECT_FALSE(pre.CanDrawSingleView());
}

// The scissor box is turned off while a whole-target pass runs and must come back unchanged
// afterwards, even when passes follow one another without a neutral record between them.
TEST_F(PreRenderRecording, AWholeTargetPassLiftsTheScissorUntilThePassEnds)
{
  Viewport cut;
  cut.width = 320;
  cut.height = 200;
  cut.scissorEnabled = 1;
  cut.scissorWidth = 16;
  cut.scissorHeight = 16;
  pre.SetViewport(cut);
  pre.SetScissor({true, 2, 3});
  EXPECT_EQ(pre.GetScissor().passKind, 2u);
  EXPECT_EQ(pre.GetScissor().passIndex, 3);
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorEnabled, 0) << "nothing cuts a whole-target pass";
  EXPECT_EQ(Frame().mViewport.scissorEnabled, 0);
  EXPECT_EQ(pre.GetRecorder().GetViewport().width, 320);
  // The scissor is already lifted at this point. Saving the viewport again would store the lifted
  // one, and the neutral record below would then bring back 0 instead of 1.
  pre.SetScissor({true, 1, 4}); // a second pass keeps the viewport to put back
  pre.SetScissor({});
  EXPECT_EQ(pre.GetScissor().passIndex, -1);
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorEnabled, 1) << "the neutral record puts the viewport back";
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorWidth, 16);

  // Without a scissor box the viewport is not touched; a neutral record alone changes nothing.
  Viewport plain;
  plain.width = 64;
  pre.SetViewport(plain);
  pre.SetScissor({true, 1, 0});
  pre.SetScissor({});
  // Nothing is waiting to be restored by now. The width of 64 checked below shows that the earlier
  // viewport of 320 does not return.
  pre.SetScissor({});
  EXPECT_EQ(pre.GetRecorder().GetViewport().width, 64);
  EXPECT_EQ(pre.GetRecorder().GetViewport().scissorEnabled, 0);
}

} // namespace
} // namespace ke::render
