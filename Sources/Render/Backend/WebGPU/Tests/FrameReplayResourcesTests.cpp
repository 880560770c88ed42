// The WebGPU frame replay's resource side on the real library and the CPU Vulkan driver:
// captured targets and the preparation of fullscreen passes and UI windows. Skipped, with
// the reason, when either is absent.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/SampledPipeline.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/StorageWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace ke::render {
namespace {

// Counts captured log texts holding `text` as a substring; a text that holds it twice still counts
// once. Tests compare the count with exactly 1 to show that a message was logged and was not
// repeated.
size_t CountLogged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

bool FileExists(const std::string& path)
{
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

// Drives the Impl directly, without tickets or publication: a test interns assets in mFrame,
// records operations by hand, calls one preparation step and reads what it left in mFrame, mImpl
// and the log. Asset entries hold raw storage pointers, so the pipelines, the Impl and the backend
// must outlive the use of the frame.
class ReplayResourcesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
    // GTEST_SKIP returns from SetUp and the test body does not run, so the tests may assume a
    // working device.
    if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
    if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
    // Set before the library is loaded and an instance made, because the Vulkan loader reads the
    // variable when it looks for drivers. The last argument replaces a value already in the
    // environment.
    setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    mApi = LoadWebGPULibrary(library);
    ASSERT_TRUE(mApi);
    mBackend = std::make_unique<BackendWebGPU>(mApi);
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    mBackend->ApplySettings(s);
    ASSERT_TRUE(mBackend->CreateInstance());
    ASSERT_TRUE(mBackend->RequestNativeDevice());
    ASSERT_TRUE(mBackend->AcquireQueue());
    mBackend->FillFormatSupport();
    mImpl = std::make_unique<RenderFrameReplayWebGPU::Impl>(*mBackend);
  }

  // GoogleTest also calls this after a skip or a failed assertion in SetUp, when mImpl may still
  // be null; each step works on empty members. The frame goes first, since its entries point at
  // pipelines and captures, and the Impl goes before the backend it was built on.
  void TearDown() override
  {
    mFrame.Clear();
    mPipelines.clear();
    mImpl.reset();
  }

  // Makes a texture with one mip level and no initial data. Colour attachment is the one usage
  // requested, which is enough for targets; the copy-back test needs more and builds its own
  // textures.
  ResourceHandle Texture(uint32_t width, uint32_t height, PixelFormat format = PixelFormat::RGBA8888,
                         TextureType type = TextureType::Texture2D, uint32_t layers = 1)
  {
    TextureDescription d;
    d.type = type;
    d.format = format;
    d.width = width;
    d.height = height;
    d.layers = layers;
    d.levelCount = 1;
    d.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
    return mBackend->CreateTexture(d, format, nullptr, false, "t");
  }

  // Makes a target with a single colour attachment. `word` is the version a later Resolve must
  // name in `stamp`; both default to 0, so a plain Target and a plain Resolve agree.
  ResourceRef Target(uint32_t width, uint32_t height, uint32_t word = 0)
  {
    RenderTargetStorageDescription d;
    d.width = width;
    d.height = height;
    d.word = word;
    d.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    return mBackend->CreateRenderTargetRef(d, {Texture(width, height)}, "rt");
  }

  // The target entered in the frame and resolved; the storage frames render into.
  RenderTargetBase* Resolve(const ResourceRef& target, uint64_t stamp = 0, FrameAssetRef* ref = nullptr)
  {
    const FrameAssetRef r = mFrame.mAssets.Intern(FrameAssetClass::RenderTarget, target.Handle(), stamp);
    // Handed out before resolution is tried, so the caller gets the reference even when the result
    // is null.
    if (ref) *ref = r;
    FrameAsset* a = mFrame.mAssets.Lookup(r);
    if (!a || !mImpl->ResolveFrameAsset(*a)) return nullptr;
    return static_cast<RenderTargetBase*>(a->resolvedStorage);
  }

  // A ready pipeline with the given constant blocks, entered in the frame.
  FrameAssetRef Pipeline(uint32_t blocks, const std::vector<SampledPipelineConstant>& constants = {})
  {
    // No shader is translated: the three null arguments leave the shaders out, and the state and
    // block layout are filled in by hand below, which is what the preparation steps look at.
    auto p = std::make_unique<PipelineStorageWebGPU>(*mBackend, PipelineDescription{}, nullptr, nullptr, nullptr,
                                                     "fx", 0);
    p->state = PipelineState::Ready;
    p->sampledPipeline = std::make_unique<SampledPipeline>();
    // Block b gets the entry {b, 16}, so Pipeline(2) yields {0, 16} and {1, 16}.
    for (uint32_t b = 0; b < blocks; ++b) p->sampledPipeline->blocks.push_back({b, 16});
    p->sampledPipeline->constants = constants;
    const FrameAssetRef ref =
        mFrame.mAssets.Intern(FrameAssetClass::Pipeline, test::FakeHandleTable::Issue(mHandles), 0);
    // Set by hand because this storage was not made through the backend, so there is nothing for
    // ResolveFrameAsset to find. The pointer stays good after the move below, as moving a
    // unique_ptr does not move the object.
    mFrame.mAssets.Lookup(ref)->resolvedStorage = p.get();
    mPipelines.push_back(std::move(p));
    return ref;
  }

  // One fullscreen pass over `source` as the frame's only operation; prepared or not.
  bool PreparePass(FrameAssetRef source, uint8_t scale, uint32_t flags = 0, FrameAssetRef pipeline = {},
                   uint8_t input = 0)
  {
    // The three lists start over so that index 0 is the pass added here. mAssets is left alone,
    // which keeps references from earlier Resolve and Pipeline calls usable across many passes.
    mFrame.mOperations.clear();
    mFrame.mFullscreenPasses.clear();
    mFrame.mSkipFlags.clear();
    RecordedFullscreenPass pass;
    pass.outputTarget = source;
    pass.outputKind = scale;
    pass.flags = flags;
    pass.pipeline = pipeline;
    pass.inputKinds[0] = input;
    mFrame.mFullscreenPasses.push_back(pass);
    RecordedOperation op;
    op.kind = RecordedOperationKind::FullscreenPass;
    op.firstAsset = source;
    mFrame.mOperations.push_back(op);
    mImpl->PrepareFullscreenEffects(mFrame);
    // Preparation reports failure by setting the operation's skip flag and returns nothing used
    // here, so the flag is the answer.
    return mFrame.mSkipFlags[0] == 0;
  }

  // Declared first, hence built before the backend and destroyed after it, so messages from SetUp
  // and from teardown reach it too.
  ke::test::LogCapture mLog;
  std::shared_ptr<const WgpuTable> mApi;
  std::unique_ptr<BackendWebGPU> mBackend;
  std::unique_ptr<RenderFrameReplayWebGPU::Impl> mImpl;
  std::shared_ptr<test::FakeHandleTable> mHandles = test::FakeHandleTable::Make();
  // Owns the storages that the frame's pipeline entries point to.
  std::vector<std::unique_ptr<PipelineStorageWebGPU>> mPipelines;
  FrameRecording mFrame;
};

TEST_F(ReplayResourcesTest, CapturedTargets)
{
  ResourceRef target = Target(64, 32);
  ASSERT_TRUE(target.GetStorage());
  RenderTargetBase* captured = Resolve(target);
  ASSERT_TRUE(captured);
  // The capture is a storage of its own that shares the attachment texture of the live target, so
  // later changes to the target's attachments do not reach a frame that already resolved it.
  EXPECT_NE(captured, target.GetStorage());
  EXPECT_EQ(captured->Attachments()[0].texture.GetStorage(), static_cast<RenderTargetBase*>(target.GetStorage())
                                                                  ->Attachments()[0].texture.GetStorage());
  // A second frame reuses the capture.
  FrameRecording held;
  // The swap leaves mFrame with an empty table, so the next Resolve has to intern and resolve the
  // target anew, while `held` plays an earlier frame that still uses the first capture.
  held.mAssets.Swap(mFrame.mAssets);
  EXPECT_EQ(Resolve(target), captured);
  mFrame.Clear();

  // A changed version does not resolve.
  ResourceRef versioned = Target(16, 16, 5);
  // The target carries version 5 and the frame asks for 6, so resolution fails; the same target
  // with stamp 5 resolves.
  EXPECT_FALSE(Resolve(versioned, 6));
  EXPECT_TRUE(Resolve(versioned, 5));
  mFrame.Clear();

  // A zero size cannot be made: the first attachment's error, the target unchanged.
  auto& rt = *static_cast<RenderTargetStorageWebGPU*>(target.GetStorage());
  EXPECT_FALSE(mBackend->ResizeRenderTarget(rt, 0, 64));
  // The "0x64" in the message is width x height, 0 by 64, not a hexadecimal number.
  EXPECT_EQ(CountLogged(mLog, "Failed to re-create render target attachment 0 while resizing to 0x64"), 1u);
  EXPECT_EQ(rt.Description().width, 64u);

  // Re-attached at a new size: a new capture, while the old one stays for the frame holding it.
  ASSERT_TRUE(mBackend->ResizeRenderTarget(*static_cast<RenderTargetStorageWebGPU*>(target.GetStorage()), 128, 64));
  RenderTargetBase* recaptured = Resolve(target);
  ASSERT_TRUE(recaptured);
  EXPECT_NE(recaptured, captured);
  EXPECT_EQ(recaptured->Description().width, 128u);
  // `held` still points at the first capture: its width reads 64 although the live target is now
  // 128 wide.
  EXPECT_EQ(static_cast<RenderTargetBase*>(held.mAssets.Entries()[0].resolvedStorage)->Description().width, 64u);
  held.Clear();
  // Both frames let go of the captures first, so that age alone decides what the sweeps below
  // release.
  mFrame.Clear();

  // Unused since the last end of frame: released at the next.
  const size_t before = mImpl->capturedTargets.Size();
  EXPECT_GE(before, 1u);
  // The first sweep finds the captures used since the previous one and keeps them all; the second
  // finds no use in between and drops them.
  mImpl->capturedTargets.Sweep();
  EXPECT_EQ(mImpl->capturedTargets.Size(), before);
  mImpl->capturedTargets.Sweep();
  EXPECT_EQ(mImpl->capturedTargets.Size(), 0u);
}

// A target on one layer of an array texture gets no capture: resolving it yields the live storage
// itself, and the capture cache stays empty.
TEST_F(ReplayResourcesTest, TargetsThatCannotBeCapturedResolveToThemselves)
{
  ResourceHandle array = Texture(32, 32, PixelFormat::RGBA8888, TextureType::Texture2DArray, 2);
  TextureBase* texture = mBackend->TextureStorageOf(array);
  ASSERT_TRUE(texture);
  RenderTargetStorageDescription d;
  d.width = d.height = 32;
  d.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
  const uint32_t layer = 1;
  // Built step by step because Target() has no way to name a layer. The layer index is passed by
  // address, and the storage is registered to obtain a reference that can be interned.
  ResourceRef layered = mBackend->RegisterStorage(mBackend->CreateRenderTargetStorage(d, {texture}, "layer", nullptr,
                                                                                      &layer, false));
  ASSERT_TRUE(layered.GetStorage());
  EXPECT_EQ(Resolve(layered), layered.GetStorage());
  EXPECT_EQ(mImpl->capturedTargets.Size(), 0u);

}

TEST_F(ReplayResourcesTest, FullscreenPreparation)
{
  FrameAssetRef large, small;
  ResourceRef largeTarget = Target(1024, 768);
  ResourceRef smallTarget = Target(4, 4);
  ASSERT_TRUE(Resolve(largeTarget, 0, &large));
  ASSERT_TRUE(Resolve(smallTarget, 0, &small));

  // No pipeline: an eighth-size downsample into a 128 x 96 R32f output.
  ASSERT_TRUE(PreparePass(large, 3)) << testing::PrintToString(mLog.Texts());
  // Scratch outputs are indexed by the pass's scale, so scale 3 is found in slot 3: 1024 / 8 = 128
  // and 768 / 8 = 96.
  auto* output = static_cast<RenderTargetBase*>(mImpl->passes.scratch[3].GetStorage());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->Description().width, 128u);
  EXPECT_EQ(output->Description().height, 96u);
  EXPECT_EQ(output->AttachmentTexture(uint64_t(RTAttachmentFlags::Color0))->Description().format, PixelFormat::R32f);
  // The prepared record must name an output that is live in this frame's asset table, not just a
  // scratch target that exists.
  EXPECT_TRUE(ResolveLiveStorageC(mFrame.mAssets, mFrame.mPreparedFullscreenPasses[0].outputTarget));
  EXPECT_TRUE(PreparePass(large, 2));

  struct Case
  {
    FrameAssetRef source;
    uint8_t scale;
    uint32_t flags;
    uint32_t blocks; // a pipeline with this many blocks when not ~0
    uint8_t input;
    const char* site;
  };
  // Each row breaks one rule and names the site the log must report. A 4 x 4 source at an eighth
  // has 4 / 8 = 0 whole texels; the last row asks for five constant blocks, one more than the four
  // accepted at the end of this test.
  const Case cases[] = {
      {small, 3, 0, ~0u, 0, "size"},
      {large, 1, kFullscreenStencil, ~0u, 0, "copy-back"},
      {large, 0, 0, ~0u, 0, "blit"},
      {large, 1, 0, 1, 5, "input is the output"},
      {large, 1, 0, 5, 0, "constant blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const FrameAssetRef pipeline = c.blocks == ~0u ? FrameAssetRef{} : Pipeline(c.blocks);
    EXPECT_FALSE(PreparePass(c.source, c.scale, c.flags, pipeline, c.input));
    // A refused pass leaves a zero output reference, so nothing of a half-made preparation can be
    // picked up later.
    EXPECT_EQ(mFrame.mPreparedFullscreenPasses[0].outputTarget.ToU64(), 0u);
    EXPECT_EQ(CountLogged(mLog, std::string("publication failed at ") + c.site), 1u);
  }
  // A constant must lie inside what the record fills: 256 bytes of the main area, 8 of the
  // small one (kinds 1 and 3).
  struct Layout
  {
    uint32_t kind, wordOffset, bytes;
    bool fits;
  };
  // The end of the constant decides: word 63 ends at 63 * 4 + 4 = 256 and fits, word 64 ends at
  // 260 and does not. In the small area word 1 ends at 8 and fits, word 2 ends at 12 and does not.
  const Layout layouts[] = {{0, 63, 4, true}, {0, 64, 4, false}, {1, 1, 4, true}, {3, 2, 4, false}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << "kind " << l.kind << " word " << l.wordOffset);
    SampledPipelineConstant c;
    c.kind = l.kind, c.sourceWordOffset = l.wordOffset, c.byteSize = l.bytes, c.blockBinding = 0;
    // Binding 0 exists in a one-block pipeline, so the source range is the one thing that varies
    // between the rows.
    EXPECT_EQ(PreparePass(large, 1, 0, Pipeline(1, {c})), l.fits);
  }
  // Four blocks are prepared, each stored as a constant snapshot of the frame.
  ASSERT_TRUE(PreparePass(large, 1, 0, Pipeline(4)));
  EXPECT_EQ(mFrame.mPreparedFullscreenPasses[0].blockCount, 4u);
  EXPECT_TRUE(ResolveLiveStorageA(mFrame.mAssets, mFrame.mPreparedFullscreenPasses[0].geometry));
}

TEST_F(ReplayResourcesTest, UiWindows)
{
  ResourceRef target = Target(64, 64);
  FrameAssetRef targetRef;
  ASSERT_TRUE(Resolve(target, 0, &targetRef));
  // The two pipelines differ in their number of blocks, which lets the block count below show
  // which pipeline each command used.
  const FrameAssetRef nearest = Pipeline(1);
  const FrameAssetRef linear = Pipeline(2);
  ResourceHandle texture = Texture(8, 8);
  const FrameAssetRef tex = mFrame.mAssets.Intern(FrameAssetClass::Texture, texture, 0);
  mFrame.mAssets.Lookup(tex)->resolvedStorage = mBackend->TextureStorageOf(texture);

  auto geometry = std::make_shared<UiGeometry>();
  // Four vertices and six indices, all zero: preparation is tested on sizes and ranges, not on
  // content.
  geometry->vertices.assign(4 * kUiVertexBytes, 0);
  geometry->indices.assign(6 * kUiIndexBytes, 0);
  // Records one window with two commands, indices 0 to 2 and then `secondCommandIndices` from
  // index 3 on, and prepares it. The window lists are rebuilt on each call, while the geometry
  // object is shared so that its cached buffer can be reused.
  auto setUp = [&](uint32_t secondCommandIndices) {
    mFrame.mUiWindows.clear();
    mFrame.mUiDrawCommands.clear();
    // The same texture is listed twice; the second value is the flag that selects the window's
    // linear pipeline.
    mFrame.mUiTextureEntries = {{tex, 0}, {tex, 1}};
    mFrame.mUiGeometry = {geometry};
    RecordedUiWindow w;
    w.target = targetRef.ToU64();
    w.nearestPipeline = nearest.ToU64();
    w.linearPipeline = linear.ToU64();
    w.firstDrawCommand = 0;
    w.drawCommandCount = 2;
    w.textureEntryCount = 2;
    mFrame.mUiWindows.push_back(w);
    RecordedUiDrawCommand first;
    first.indexCount = 3;
    first.textureEntryIndex = 0;
    RecordedUiDrawCommand second;
    second.firstIndex = 3;
    second.indexCount = secondCommandIndices;
    second.textureEntryIndex = 1; // flagged: the window's second pipeline, two blocks
    mFrame.mUiDrawCommands = {first, second};
    mFrame.mOperations.clear();
    RecordedOperation op;
    op.kind = RecordedOperationKind::UiWindow;
    mFrame.mOperations.push_back(op);
    mFrame.mSkipFlags.clear();
    mImpl->PrepareUiPasses(mFrame);
  };

  setUp(3);
  ASSERT_EQ(mFrame.mSkipFlags[0], 0);
  const PreparedUiWindow& prepared = mFrame.mPreparedUiWindows[0];
  EXPECT_EQ(prepared.indexCount, 6u);
  EXPECT_EQ(prepared.blockCount, 3u); // one block for the first command, two for the flagged one
  // Block 0 belongs to the first command, so index 1 is the first block of the flagged command and
  // must carry the linear pipeline's key.
  EXPECT_EQ(mFrame.mLooseConstantBlocks[1].logicalKey, linear.ToU64());
  EXPECT_TRUE(ResolveLiveStorageA(mFrame.mAssets, prepared.vertexBuffer));

  // Past the geometry: "range", and the blocks appended for the window are cut back.
  setUp(4);
  // The second command now ends at 3 + 4 = 7, one past the six indices.
  EXPECT_EQ(mFrame.mSkipFlags[0], 1);
  EXPECT_TRUE(mFrame.mLooseConstantBlocks.empty());
  EXPECT_EQ(mFrame.mPreparedUiWindows[0].vertexBuffer.ToU64(), 0u);
  EXPECT_EQ(CountLogged(mLog, "RenderUiWindow: window skipped, publication failed at range"), 1u);

  // Cached geometry is kept through 120 further UI frames and released at the 121st.
  ReplayPassResourcesWebGPU& r = mImpl->passes;
  ASSERT_EQ(r.uiBuffers.size(), 1u);
  // The generation holds the UI epoch in which the buffer was last used; its age is counted from
  // there.
  const uint64_t used = r.uiBuffers[0].generation;
  mFrame.mUiWindows.clear();
  mFrame.mUiWindows.resize(1); // a window whose layout fails uses no geometry
  // The window claims 99 commands while the frame holds two.
  mFrame.mUiWindows[0].drawCommandCount = 99;
  for (uint64_t epoch = r.uiEpoch + 1; epoch <= used + kUiGeometryKeepEpochs; ++epoch)
    mImpl->PrepareUiPasses(mFrame);
  // Each PrepareUiPasses call advances the epoch by one, so the loop ends on the last epoch in
  // which the buffer is still kept, and one more call releases it.
  EXPECT_EQ(r.uiEpoch, used + kUiGeometryKeepEpochs);
  EXPECT_EQ(r.uiBuffers.size(), 1u);
  mImpl->PrepareUiPasses(mFrame);
  EXPECT_TRUE(r.uiBuffers.empty());
}

} // namespace
} // namespace ke::render

namespace ke::render {
namespace {

// A copy-back takes a timestamp pair for its stage: the blit pass that converts its format
// writes it, a plain texture copy (no pass) gives it back, and nothing stays offered.
TEST_F(ReplayResourcesTest, CopyBacksAreTimedOnlyByTheBlitPassesTheyDraw)
{
  if (!mApi->DeviceHasFeature(mBackend->Device(), wgpu::FeatureName::TimestampQuery))
    GTEST_SKIP() << "the device offers no timestamp queries";
  // Unlike the fixture's textures these also allow sampling and transfers, since a copy-back may
  // copy the texture or draw from it.
  const auto target = [&](PixelFormat format) {
    TextureDescription t;
    t.type = TextureType::Texture2D;
    t.format = format;
    t.width = t.height = 16;
    t.layers = t.levelCount = 1;
    t.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT) | uint32_t(GfxITextureUsage::UsageSampledBIT) |
              uint32_t(GfxITextureUsage::UsageTransferSrcBIT) | uint32_t(GfxITextureUsage::UsageTransferDstBIT);
    RenderTargetStorageDescription d;
    d.width = d.height = 16;
    d.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    return mBackend->CreateRenderTargetRef(d, {mBackend->CreateTexture(t, format, nullptr, false, "t")}, "rt");
  };
  // `same` shares the output's format and takes the plain copy; `wide` differs and forces the
  // converting blit.
  ResourceRef output = target(PixelFormat::RGBA8888), same = target(PixelFormat::RGBA8888),
              wide = target(PixelFormat::RGBA16f);
  auto* out = static_cast<RenderTargetBase*>(output.GetStorage());
  ASSERT_TRUE(out && same.GetStorage() && wide.GetStorage());
  RenderFrameReplayWebGPU::Impl& impl = *mImpl;
  ASSERT_TRUE(impl.AcquirePassTimestampSet(impl.activeTimestamps));
  ReplayPassState& state = impl.passState;
  // A borrowed pointer: impl.activeTimestamps keeps ownership, which is why the pointer is cleared
  // before the set is released below.
  state.timestamps = impl.activeTimestamps.get();

  // The trailing 9 is the stage number, which must turn up in the set's stage list once a pass was
  // timed.
  state.copyBacks = {{out, static_cast<RenderTargetBase*>(same.GetStorage()), TargetRect{0, 0, 16, 16}, 9}};
  // The backend's counters keep running, so the test compares the change across EndPass and not
  // the total.
  const uint32_t copies = mBackend->TextureCopyCount();
  impl.EndPass(state);
  EXPECT_EQ(mBackend->TextureCopyCount(), copies + 1);
  EXPECT_EQ(state.timestamps->queryCount, 0u);
  EXPECT_TRUE(state.timestamps->stages.empty());
  EXPECT_FALSE(mBackend->TimestampWritesOffered());

  state.copyBacks = {{out, static_cast<RenderTargetBase*>(wide.GetStorage()), TargetRect{0, 0, 16, 16}, 9}};
  const uint32_t blits = mBackend->BlitCount();
  impl.EndPass(state);
  EXPECT_EQ(mBackend->BlitCount(), blits + 1);
  // The blit keeps its pair, two queries for one stage, where the plain copy above left none.
  EXPECT_EQ(state.timestamps->queryCount, 2u);
  EXPECT_EQ(state.timestamps->stages, (std::vector<uint32_t>{9}));
  EXPECT_FALSE(mBackend->TimestampWritesOffered());
  EXPECT_EQ(CountLogged(mLog, "copy-back failed"), 0u);
  state.timestamps = nullptr;
  impl.ReleasePassTimestampSet(std::move(impl.activeTimestamps), false);
  // The recorded commands are submitted and polled before the last check, so that errors the
  // device reports at submission also reach the log.
  mBackend->SubmitFrameEncoder();
  mBackend->Poll();
  EXPECT_EQ(CountLogged(mLog, "WebGPU error"), 0u);
}

} // namespace
} // namespace ke::render
