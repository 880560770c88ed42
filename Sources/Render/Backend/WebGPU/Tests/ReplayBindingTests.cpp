// Draw binding, frame constants and pass geometry of the WebGPU replay over the fake
// library: the calls a bind makes, the bind groups it creates, the viewport and scissor it
// sets and the constant records it packs.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "FakeWgpu.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ke::render {
namespace {

using namespace wgpu;

template <typename T>
T FakeObject(uintptr_t value)
{
  return reinterpret_cast<T>(value);
}

size_t Calls(const char* name) { return fake::CallsStartingWith(name).size(); }

class ReplayBindingTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fake::Reset();
    mBackend = std::make_unique<BackendWebGPU>(fake::Table());
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    mBackend->ApplySettings(s);
    ASSERT_TRUE(mBackend->CreateInstance() && mBackend->RequestNativeDevice() && mBackend->AcquireQueue());
    mBackend->FillFormatSupport();
    mImpl = std::make_unique<RenderFrameReplayWebGPU::Impl>(*mBackend);
    mImpl->current = &mFrame;
    mState.pass = FakeObject<WGPURenderPassEncoder>(0x900000);
    mState.attachments.colorFormats[0] = TextureFormat::RGBA8Unorm;
    mState.attachments.colorCount = 1;
    mState.attachments.width = 100;
    mState.attachments.height = 50;

    mPipeline = std::make_unique<PipelineStorageWebGPU>(*mBackend, PipelineDescription{}, nullptr, nullptr, nullptr,
                                                        "p", 0);
    mPipeline->state = PipelineState::Ready;
    mPipeline->vertexLayout.valid = true;
    PipelineVariantKey key;
    key.colorFormats[0] = TextureFormat::RGBA8Unorm;
    auto record = std::make_shared<PipelineVariantRecord>(mBackend->Api(), "p");
    record->renderPipeline = FakeObject<WGPURenderPipeline>(0x910000);
    record->bindGroupLayout = FakeObject<WGPUBindGroupLayout>(0x920000);
    mPipeline->variants.push_back({key, record});
  }

  void TearDown() override
  {
    mFrame.Clear();
    mPipeline.reset();
    mImpl.reset();
  }

  // One uniform block at unit 0, bound with or without a dynamic offset.
  void Block(bool dynamic)
  {
    BindingLayoutEntry e;
    e.name = "block";
    e.kind = uint8_t(BindingEntryKind::UniformBuffer);
    e.size = 16;
    e.dynamic = dynamic;
    mPipeline->bindingLayout.entries = {e};
    mPipeline->bindingLayout.uniformBufferCount = 1;
  }

  // A packed record at `offset` of the constant buffer and the reference that names it.
  CapturedConstantBlock Packed(uint32_t offset)
  {
    ConstantArenaRecord r;
    r.buffer = FakeObject<WGPUBuffer>(0x930000);
    r.snapshotIndex = uint32_t(mImpl->arena.size() + 1);
    r.generation = 1;
    r.key = 5;
    r.offset = offset;
    r.size = 16;
    mImpl->arena.push_back(r);
    CapturedConstantBlock b;
    b.logicalKey = 5;
    b.size = 16;
    b.snapshot = FrameAssetRef::FromU64(uint64_t(r.snapshotIndex) | (uint64_t(1) << 32));
    return b;
  }

  bool Bind(const CapturedConstantBlock& block)
  {
    const ConstantSet set{&block, 1};
    return mImpl->BindDraw(mState, *mPipeline, &set, 1, mTextures, 0, false);
  }

  ke::test::LogCapture mLog;
  std::unique_ptr<BackendWebGPU> mBackend;
  std::unique_ptr<RenderFrameReplayWebGPU::Impl> mImpl;
  FrameRecording mFrame;
  ReplayPassState mState;
  std::unique_ptr<PipelineStorageWebGPU> mPipeline;
  std::vector<TextureBindingEntry> mTextures;
};

TEST_F(ReplayBindingTest, RedundantPipelineAndBindGroupSetsAreFiltered)
{
  Block(false);
  const CapturedConstantBlock b = Packed(0);
  ASSERT_TRUE(Bind(b));
  ASSERT_TRUE(Bind(b));
  EXPECT_EQ(Calls("RenderPassEncoderSetPipeline"), 1u);
  EXPECT_EQ(Calls("RenderPassEncoderSetBindGroup"), 1u);
  EXPECT_EQ(Calls("DeviceCreateBindGroup"), 1u);
}

// Static blocks key their buffer and their offset as two words: two bindings 16 MiB apart
// are two bind groups, not one found for the other.
TEST_F(ReplayBindingTest, StaticBlocksAtDifferentOffsetsGetTheirOwnBindGroups)
{
  Block(false);
  const CapturedConstantBlock first = Packed(0), second = Packed(16u << 20);
  ASSERT_TRUE(Bind(first));
  ASSERT_TRUE(Bind(second));
  EXPECT_EQ(Calls("DeviceCreateBindGroup"), 2u);
  EXPECT_EQ(mBackend->BindGroups().Size(), 2u);
  ASSERT_TRUE(Bind(first)); // found again, and set again since the pass moved on
  EXPECT_EQ(Calls("DeviceCreateBindGroup"), 2u);
  EXPECT_EQ(Calls("RenderPassEncoderSetBindGroup"), 3u);
}

TEST_F(ReplayBindingTest, DynamicBlocksReuseOneBindGroupAcrossOffsets)
{
  Block(true);
  std::vector<CapturedConstantBlock> blocks;
  for (uint32_t r = 0; r < 256; ++r) blocks.push_back(Packed(r * 256));
  for (const CapturedConstantBlock& b : blocks) ASSERT_TRUE(Bind(b));
  EXPECT_EQ(Calls("DeviceCreateBindGroup"), 1u);
  EXPECT_EQ(Calls("RenderPassEncoderSetBindGroup"), 256u);
}

TEST_F(ReplayBindingTest, MissingOrStaleConstantsAndTexturesRefuseTheBind)
{
  Block(false);
  CapturedConstantBlock stale = Packed(0);
  stale.snapshot = FrameAssetRef::FromU64(1 | (uint64_t(2) << 32)); // another generation
  EXPECT_FALSE(Bind(stale));
  EXPECT_FALSE(Bind(stale));
  EXPECT_EQ(mLog.Texts(),
            std::vector<std::string>{"RenderFrameReplay: pipeline p block 'block' is not in the frame's constant arena"});
  EXPECT_EQ(Calls("RenderPassEncoderSetBindGroup"), 0u);
  // A packed block shorter than the binding's size is refused too.
  mPipeline->bindingLayout.entries[0].size = 32;
  EXPECT_FALSE(Bind(Packed(0)));
  EXPECT_EQ(Calls("RenderPassEncoderSetBindGroup"), 0u);

  BindingLayoutEntry texture;
  texture.name = "tex";
  texture.kind = uint8_t(BindingEntryKind::Texture);
  texture.unit = 3;
  mPipeline->bindingLayout.entries = {texture};
  EXPECT_FALSE(Bind(stale));
  EXPECT_EQ(mLog.Texts().back(), "RenderFrameReplay: pipeline p samples 'tex' which the draw does not bind");
}

TEST_F(ReplayBindingTest, ViewportAndScissorClampToTheAttachment)
{
  struct Case
  {
    Viewport v;
    bool viewportSet;
    std::array<uint32_t, 4> scissor;
  };
  Viewport inside, outside, scissored, scissorOutside;
  inside.x = -10, inside.y = 5, inside.width = 200, inside.height = 20;
  outside.x = 300, outside.width = 10, outside.height = 10;
  scissored = inside;
  scissored.scissorEnabled = 1, scissored.scissorX = 90, scissored.scissorY = 40, scissored.scissorWidth = 50,
  scissored.scissorHeight = 50;
  scissorOutside = inside;
  scissorOutside.scissorEnabled = 1, scissorOutside.scissorX = 120, scissorOutside.scissorWidth = 5,
  scissorOutside.scissorHeight = 5;
  const Case cases[] = {{inside, true, {0, 0, 100, 50}},
                        {outside, false, {0, 0, 100, 50}},
                        {scissored, true, {90, 40, 10, 10}},
                        {scissorOutside, true, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    fake::State().calls.clear();
    ApplyViewportAndScissor(*mBackend, mState, c.v);
    EXPECT_EQ(Calls("RenderPassEncoderSetViewport"), c.viewportSet ? 1u : 0u);
    EXPECT_EQ(fake::State().lastScissor, c.scissor);
  }
}

// Index types 17 and 21 bind 16- and 32-bit indices, any other fails; an instance count of
// 0 draws one instance.
TEST_F(ReplayBindingTest, IndexTypesAndInstanceCounts)
{
  Block(true);
  BufferDescription bd;
  bd.size = 256;
  ResourceHandle buffer = mBackend->CreateBuffer(bd, nullptr, "indices", 0);
  const FrameAssetRef bufferRef = mFrame.mAssets.Intern(FrameAssetClass::Buffer, buffer, 0);
  auto handles = test::FakeHandleTable::Make();
  const FrameAssetRef pipelineRef =
      mFrame.mAssets.Intern(FrameAssetClass::Pipeline, test::FakeHandleTable::Issue(handles), 0);
  mFrame.mAssets.Lookup(pipelineRef)->resolvedStorage = static_cast<PipelineBase*>(mPipeline.get());
  ASSERT_TRUE(mImpl->ResolveFrameAsset(*mFrame.mAssets.Lookup(bufferRef)));
  RecordedDraw d;
  d.pipeline = pipelineRef;
  d.indexStream.buffer = bufferRef;
  d.indexStream.attributeCount = 1;
  d.rangeCount = 1;
  d.ranges = {DrawRange{0, 6, 0, 0, 0}};
  d.blocks = {Packed(0)};
  const std::pair<GfxVertexComponentFormat, bool> types[] = {{GfxVertexComponentFormat::UInt16, true},
                                                             {GfxVertexComponentFormat::UInt32, true},
                                                             {GfxVertexComponentFormat::UInt8, false}};
  for (const auto& [type, binds] : types) {
    d.indexStream.attributes[0].format = type;
    fake::State().lastInstances = 0;
    EXPECT_EQ(mImpl->ExecuteDraw(mState, d), binds) << int(type);
    EXPECT_EQ(fake::State().lastInstances, binds ? 1u : 0u);
  }
  EXPECT_EQ(Calls("RenderPassEncoderSetIndexBuffer"), 2u);
  mState.pass = nullptr; // no open pass: the draw fails before any binding
  EXPECT_FALSE(mImpl->ExecuteDraw(mState, d));
}

// Two draws naming one snapshot share one packed record; a stale reference is not packed;
// more than the first 64 KiB grows the buffer to the next doubling.
TEST_F(ReplayBindingTest, FrameConstantsPackEachSnapshotOnce)
{
  const std::vector<uint8_t> bytes(16, 7);
  const FrameAssetRef snapshot = ConstantSnapshotTable::Add(mFrame.mSnapshots, ConstantRangeKey{9, 0, 16}, bytes.data());
  ASSERT_TRUE(snapshot.IsValid());
  CapturedConstantBlock b;
  b.logicalKey = 9;
  b.size = 16;
  b.snapshot = snapshot;
  CapturedConstantBlock stale = b;
  stale.snapshot = FrameAssetRef::FromU64(snapshot.low | (uint64_t(snapshot.high + 1) << 32));
  RecordedDraw d;
  d.blocks = {b};
  mFrame.mDraws = {d, d};
  mFrame.mDraws[1].blocks.push_back(stale);
  mImpl->stats = &mBackend->ReplayStats();
  const BackendFrameStats& stats = mBackend->ReplayStats();
  ASSERT_TRUE(mImpl->UploadFrameConstants(mFrame, 1));
  EXPECT_EQ(stats.constantSnapshotBytes, 16u); // the shared snapshot once
  EXPECT_EQ(stats.constantAlignmentPadding, 0u);
  EXPECT_EQ(stats.constantStagingGrowths, 1u);
  ASSERT_EQ(mImpl->arena.size(), 1u);
  EXPECT_NE(mImpl->ArenaRecordFor(b), nullptr);
  EXPECT_EQ(mImpl->ArenaRecordFor(stale), nullptr);
  EXPECT_EQ(Calls("QueueWriteBuffer"), 1u);
  EXPECT_EQ(mImpl->constantBuffers[1].capacity, kConstantBufferFirstBytes);
  EXPECT_EQ(mBackend->ResourceStatistics()->bufferCount[uint32_t(GfxIBufferType::Constant)].load(), 1u);

  // 300 blocks at the 256-byte alignment need 75 KiB: the buffer doubles once.
  mFrame.mDraws.clear();
  for (uint64_t k = 1; k <= 300; ++k) {
    CapturedConstantBlock more;
    more.logicalKey = 100 + k;
    more.size = 16;
    more.snapshot = ConstantSnapshotTable::Add(mFrame.mSnapshots, ConstantRangeKey{100 + k, 0, 16}, bytes.data());
    ASSERT_TRUE(more.snapshot.IsValid()) << k;
    RecordedDraw draw;
    draw.blocks = {more};
    mFrame.mDraws.push_back(draw);
  }
  ASSERT_TRUE(mImpl->UploadFrameConstants(mFrame, 1));
  EXPECT_EQ(mImpl->constantBuffers[1].capacity, 2 * kConstantBufferFirstBytes);
  EXPECT_EQ(stats.constantSnapshotBytes, 16u + 300 * 16);
  EXPECT_EQ(stats.constantAlignmentPadding, 299u * (256 - 16));
  EXPECT_GT(stats.constantStagingGrowths, 1u);

  // Each fence serial writes its own ring slot; a slot whose last frame has not completed
  // is not written again, and constants without a serial have no slot.
  const uint32_t writes = uint32_t(Calls("QueueWriteBuffer"));
  ASSERT_TRUE(mImpl->UploadFrameConstants(mFrame, 2));
  EXPECT_NE(mImpl->constantBuffers[2].buffer, mImpl->constantBuffers[1].buffer);
  mImpl->constantBuffers[3].fenceSerial = 19; // newer than the completed serial (0)
  EXPECT_FALSE(mImpl->UploadFrameConstants(mFrame, 3));
  EXPECT_FALSE(mImpl->UploadFrameConstants(mFrame, 0));
  EXPECT_EQ(Calls("QueueWriteBuffer"), writes + 1u);
  mFrame.mDraws.clear();
  EXPECT_TRUE(mImpl->UploadFrameConstants(mFrame, 0)); // nothing to pack
}

// Pairs [0, 10] and [5, 12] ms give 10 and 2 ms (the overlap counts once), 12 in total; a
// pair ending before the latest end adds nothing; stages past the last slot file under it.
TEST(PassTimestamps, OverlappingPairsCountOnce)
{
  constexpr uint64_t ms = 1000000;
  const uint64_t ts[] = {0, 10 * ms, 5 * ms, 12 * ms, 6 * ms, 11 * ms, 20 * ms, 21 * ms};
  std::array<double, 23> stages{};
  EXPECT_DOUBLE_EQ(AccumulatePassTimestamps(ts, 4, {1, 2}, stages.data(), stages.size()), 12.0);
  EXPECT_DOUBLE_EQ(stages[1], 10.0);
  EXPECT_DOUBLE_EQ(stages[2], 2.0);
  stages = {};
  EXPECT_DOUBLE_EQ(AccumulatePassTimestamps(ts, 8, {1, 2, 3, 30}, stages.data(), stages.size()), 13.0);
  EXPECT_DOUBLE_EQ(stages[3], 0.0);
  EXPECT_DOUBLE_EQ(stages[22], 1.0);
  // A pair the query count does not cover is not read.
  EXPECT_DOUBLE_EQ(AccumulatePassTimestamps(ts, 3, {1, 2}, stages.data(), stages.size()), 10.0);
}

TEST(FullscreenScale, DivisorsOfTheScaleCodes)
{
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 8}, {4, 1}, {5, 2}, {200, 2}};
  for (const auto& [code, divisor] : cases) EXPECT_EQ(FullscreenScaleDivisor(code), divisor) << code;
}

// A frame whose ticket no slot holds does not start: nothing runs and no fence is reserved.
TEST_F(ReplayBindingTest, AFrameWithoutItsTicketDoesNotStart)
{
  RecordedOperation marker;
  marker.kind = RecordedOperationKind::DebugMarker;
  mFrame.mOperations = {marker};
  mFrame.mFrameNumber = 5;
  mImpl->stats = &mBackend->ReplayStats();
  EXPECT_FALSE(mImpl->ReplayRecording(mFrame, true));
  EXPECT_EQ(mBackend->ReplayStats().operationsExecuted, 0u);
  EXPECT_EQ(mImpl->fences.Reserved(), 0u);
  EXPECT_EQ(mImpl->current, &mFrame); // the caller's frame stays current
  // An older ticket still held keeps a later frame from starting, too.
  mImpl->tickets[0] = {4, 0, 4};
  mImpl->tickets[1] = {5, 0, 5};
  EXPECT_FALSE(mImpl->ReplayRecording(mFrame, true));
  mImpl->tickets[0] = {};
  EXPECT_TRUE(mImpl->ReplayRecording(mFrame, true));
  EXPECT_EQ(mBackend->ReplayStats().operationsExecuted, 1u);
  EXPECT_NE(mImpl->fences.Reserved(), 0u);
}

// Regions inside a pass at debug level 0 push nothing but still carry their depth; a folded
// clear counts as executed without a command; a copy ends the pass so the next draw fails.
TEST_F(ReplayBindingTest, PassesRegionsFoldedClearsAndCopies)
{
  TextureDescription td;
  td.type = TextureType::Texture2D;
  td.format = PixelFormat::RGBA8888;
  td.width = td.height = 8;
  td.layers = td.levelCount = 1;
  td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  ResourceHandle texture = mBackend->CreateTexture(td, td.format, nullptr, false, "t");
  RenderTargetStorageDescription rd;
  rd.width = rd.height = 8;
  rd.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
  ResourceRef target = mBackend->CreateRenderTargetRef(rd, {texture}, "rt");
  ASSERT_TRUE(target.GetStorage());
  BufferDescription bd;
  bd.size = 64;
  ResourceHandle a = mBackend->CreateBuffer(bd, nullptr, "a", 0), b = mBackend->CreateBuffer(bd, nullptr, "b", 0);
  const FrameAssetRef targetRef = mFrame.mAssets.Intern(FrameAssetClass::RenderTarget, target.Handle(), 0);
  const FrameAssetRef aRef = mFrame.mAssets.Intern(FrameAssetClass::Buffer, a, 0);
  const FrameAssetRef bRef = mFrame.mAssets.Intern(FrameAssetClass::Buffer, b, 0);
  for (FrameAsset& asset : mFrame.mAssets.Entries()) {
    ASSERT_TRUE(mImpl->ResolveFrameAsset(asset));
  }
  RecordedOperation clear, begin, end, copy, draw;
  clear.kind = RecordedOperationKind::ColourClear;
  clear.secondAsset = targetRef;
  begin.kind = RecordedOperationKind::DebugRegionBegin;
  end.kind = RecordedOperationKind::DebugRegionEnd;
  copy.kind = RecordedOperationKind::BufferCopy;
  copy.firstAsset = aRef, copy.secondAsset = bRef, copy.size = 16;
  draw.kind = RecordedOperationKind::Draw;
  mFrame.mDraws.resize(1);
  mFrame.mOperations = {clear, begin, copy, draw, end};
  DerivedPass pass;
  pass.target = targetRef;
  pass.operationCount = 5;
  pass.attachments[0].clear = 1;
  mFrame.mDerivedPasses.passes = {pass};
  mFrame.mDerivedPasses.operationPass = {0, 0, 0, 0, 0};
  mFrame.mDerivedPasses.passLoad = {1, 0, 0, 0, 0};
  mFrame.mFrameNumber = 1;
  mImpl->tickets[0] = {1, 0, 1};
  mImpl->stats = &mBackend->ReplayStats();
  fake::State().calls.clear();
  ASSERT_TRUE(mImpl->ReplayRecording(mFrame, true));
  const BackendFrameStats& stats = mBackend->ReplayStats();
  EXPECT_EQ(Calls("CommandEncoderBeginRenderPass"), 1u); // the folded clear is the pass's load
  EXPECT_EQ(Calls("RenderPassEncoderPushDebugGroup"), 0u);
  EXPECT_EQ(Calls("RenderPassEncoderEnd"), 1u);       // ended by the copy
  EXPECT_EQ(stats.operationsExecuted, 4u);            // clear, begin, copy, end
  for (const auto kind : {RecordedOperationKind::ColourClear, RecordedOperationKind::DebugRegionBegin,
                          RecordedOperationKind::BufferCopy, RecordedOperationKind::DebugRegionEnd})
    EXPECT_EQ(stats.operationKindCounts[uint32_t(kind)], 1u) << RecordedOperationKindName(uint32_t(kind));
  EXPECT_EQ(stats.operationKindCounts[uint32_t(RecordedOperationKind::Draw)], 0u);
  EXPECT_EQ(stats.replayFailures, 1u);                // the draw after the copy has no pass
  EXPECT_EQ(mImpl->carriedRegionDepth, 0u);           // the begin raised it, the end lowered it
  mFrame.mOperations.pop_back();                      // a region left open is carried to the next frame
  mImpl->tickets[0] = {2, 0, 2};
  mFrame.mFrameNumber = 2;
  mImpl->fences.Append(mImpl->fences.Reserved());
  ASSERT_TRUE(mImpl->ReplayRecording(mFrame, true));
  EXPECT_EQ(mImpl->carriedRegionDepth, 1u);
}

// Aligned writes are copied from the frame's staging buffer on the encoder; 6-byte writes,
// writes at offset 2 and writes past the buffer are left to the direct path.
TEST_F(ReplayBindingTest, BufferWritesStageWhenAligned)
{
  BufferDescription bd;
  bd.size = 64;
  ResourceHandle buffer = mBackend->CreateBuffer(bd, nullptr, "target", 0);
  BufferBase* storage = mBackend->BufferStorageOf(buffer);
  ASSERT_TRUE(storage);
  const uint8_t bytes[16] = {};
  struct Case
  {
    uint64_t offset, size;
    bool staged;
  };
  const Case cases[] = {{0, 16, true}, {48, 16, true}, {0, 6, false}, {2, 8, false}, {56, 16, false}};
  fake::State().calls.clear();
  const BackendFrameStats& stats = mBackend->ReplayStats();
  const uint64_t writesBefore = stats.bufferWrites, bytesBefore = stats.bufferWriteBytes;
  const uint32_t unknownBuffers = mBackend->ResourceStatistics()->bufferCount[0].load();
  for (const Case& c : cases)
    EXPECT_EQ(mImpl->StageBufferWrite(3, storage, c.offset, bytes, c.size), c.staged)
        << c.offset << " " << c.size;
  EXPECT_EQ(Calls("CommandEncoderCopyBufferToBuffer"), 2u);
  EXPECT_EQ(mImpl->staging[3].used, 32u);
  // The staging buffer is the backend's, counted in its GPU memory.
  EXPECT_EQ(mBackend->ResourceStatistics()->bufferCount[0].load(), unknownBuffers + 1);
  EXPECT_FALSE(mImpl->StageBufferWrite(0, storage, 0, bytes, 16));
  // Staged writes count as buffer writes, in total, by kind and by name.
  EXPECT_EQ(stats.bufferWrites - writesBefore, 2u);
  EXPECT_EQ(stats.bufferWriteBytes - bytesBefore, 32u);
  EXPECT_EQ(stats.bufferUploads.entries.at("target").bytes, 32u);
  EXPECT_EQ(stats.bufferUploadsByKind[0].bytes, 32u);
  // A direct write counts the same way.
  ASSERT_TRUE(mBackend->WriteBuffer(storage, 0, bytes, 8, 0));
  EXPECT_EQ(stats.bufferUploads.entries.at("target").uploads, 3u);
  // A slot still held by a frame the GPU has not finished is not reused: the write is left
  // to the direct path.
  mImpl->staging[5].fenceSerial = 21;
  EXPECT_FALSE(mImpl->StageBufferWrite(5, storage, 0, bytes, 16));
  EXPECT_EQ(mImpl->staging[5].fenceSerial, 21u);
}

// Scene draws count in the open timing region, or in the unattributed total when none is
// open.
TEST_F(ReplayBindingTest, DrawsCountInTheirTimingRegion)
{
  Block(true);
  auto handles = test::FakeHandleTable::Make();
  const FrameAssetRef pipelineRef =
      mFrame.mAssets.Intern(FrameAssetClass::Pipeline, test::FakeHandleTable::Issue(handles), 0);
  mFrame.mAssets.Lookup(pipelineRef)->resolvedStorage = static_cast<PipelineBase*>(mPipeline.get());
  RecordedDraw d;
  d.pipeline = pipelineRef;
  d.rangeCount = 2;
  d.ranges = {DrawRange{0, 3, 0, 0, 0}, DrawRange{3, 3, 0, 0, 0}};
  d.blocks = {Packed(0)};
  BackendFrameStats& stats = mBackend->ReplayStats();
  mImpl->stats = &stats;
  ASSERT_TRUE(mImpl->ExecuteDraw(mState, d));
  EXPECT_EQ(stats.unscopedDraws, 2u);
  RecordedTimingScope open;
  open.opens = 1;
  ReplayStatistics::ApplyTimingScope(stats, open);
  ASSERT_TRUE(mImpl->ExecuteDraw(mState, d));
  ASSERT_EQ(stats.scopes.size(), 1u);
  EXPECT_EQ(stats.scopes[0].draws, 2u);
  EXPECT_EQ(stats.unscopedDraws, 2u);
  EXPECT_EQ(stats.drawCalls, 4u);
}

} // namespace
} // namespace ke::render
