// Preparation of a published frame's fullscreen passes and UI windows: their outputs,
// geometry and constant blocks, made or reused on the owner thread before validation.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/SampledPipeline.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"

#include <cstring>

namespace ke::render {

namespace {

// The front end's vertex buffer usage, which the fullscreen triangle takes unchanged.
constexpr uint32_t kTriangleUsage = 0x82;
// Indexed by a pass's output kind, and by slot for scratch inputs. The division truncates: a
// 1920x1080 source gives 960x540 for entries 1 and 2, and 240x135 for entry 3.
constexpr uint32_t kOutputDivisor[5] = {1, 2, 2, 8, 1};
// Upper limit for one constant block, and the size of the stack arrays in which blocks are
// assembled.
constexpr uint32_t kBlockBytes = 512;
// What the front end fills of the record's two areas (64 float slots, 2 int slots); a layout
// reading past them would bind words nothing wrote.
constexpr uint64_t kMainAreaBytes = 256;
constexpr uint64_t kSmallAreaBytes = 8;
constexpr uint32_t kUiTransformBytes = 64;
constexpr uint32_t kUiCommandBytes = sizeof(RecordedUiDrawCommand::constantWords);
// Size of the zero-padded area a UI draw's constants are read from. A layout may address the
// padding and gets zeros there, but reading past the end is refused.
constexpr uint32_t kUiSourceBytes = 416;
// The extra 4 bytes are the window's effect time, copied right after the command words. Growing
// the command record beyond the area must fail here, not overrun the copies in PrepareUiWindow.
static_assert(kUiTransformBytes + kUiCommandBytes + 4 <= kUiSourceBytes);

// The outcome of preparing one pass: null site and not silent when prepared.
struct Preparation
{
  // Doubles as the result flag: callers test it for null, and otherwise log it as the place of
  // failure.
  const char* site = nullptr;
  // The operation is still skipped when this is set; it just produces no warning.
  bool silent = false;
};
Preparation Fail(const char* site) { return {site, false}; }
// The site must be non-null here, or callers would take a pass that is still waiting for a
// prepared one.
Preparation Wait() { return {"wait", true}; }

bool SourceFormatUsable(PixelFormat f)
{
  return f == PixelFormat::RGBA8888 || f == PixelFormat::A8 || f == PixelFormat::RGBA32f ||
         f == PixelFormat::RGBA16f;
}

// The pipeline of the frame asset is still queued for creation.
bool IsPipelinePending(const FrameRecording& frame, FrameAssetRef ref)
{
  // Asked after the pipeline's live storage failed to resolve, to tell a pipeline that will arrive
  // later (a quiet wait) from one that is a real failure.
  const FrameAsset* a = frame.mAssets.Find(ref);
  if (!a) return false;
  const ResourceHandle& h = a->handles[uint32_t(FrameAssetClass::Pipeline)];
  return h.IsValid() && h.GetOwner() && h.GetOwner()->GetState(h.GetId()) == 1;
}

// Null covers both missing storage and a pipeline without a sampled layout.
const SampledPipelineLayout* LayoutOf(const PipelineStorageWebGPU* p) { return p ? p->sampledPipeline.get() : nullptr; }

// Builds a block from the constants of `binding` read out of `area` and stores it as a
// constant snapshot; null on success, else the failure site.
const char* StoreBlock(FrameRecording& frame, const SampledPipelineLayout& layout, uint32_t binding, uint32_t size,
                       const uint8_t* area, uint64_t pipelineKey, CapturedConstantBlock& out)
{
  // Bounds the size before the fixed array is filled; the per-constant check below then keeps each
  // copy inside it.
  if (size == 0 || size > kBlockBytes) return "constant layout";
  // Bytes that no constant covers stay zero, so gaps in the layout have a defined content in the
  // snapshot.
  std::array<uint8_t, kBlockBytes> bytes{};
  for (const SampledPipelineConstant& c : layout.constants) {
    if (c.blockBinding != int32_t(binding)) continue;
    // Widened to 64 bits so that a large offset cannot wrap round. Offset 60 with 16 bytes in a
    // 64-byte block ends at 76 and is refused.
    if (uint64_t(c.blockOffset) + c.byteSize > size) return "constant layout";
    // Source offsets count 4-byte words, so word 3 is read from byte 12. The read from `area` is
    // not bounded here: the caller must first have checked the layout's constants against the size
    // of its area.
    std::memcpy(bytes.data() + c.blockOffset, area + uint64_t(c.sourceWordOffset) * 4, c.byteSize);
  }
  const ConstantRangeKey key{pipelineKey, binding, size};
  const FrameAssetRef snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, key, bytes.data());
  if (!snapshot.IsValid()) return "constants";
  out = {};
  out.logicalKey = key.key, out.keyDetail = binding, out.bindingSlot = binding, out.size = size;
  out.snapshot = snapshot;
  return nullptr;
}

// Pairs the source's depth-stencil texture with the scratch target's colour texture, so a pass can
// test the scene's stencil while drawing into scratch. The combined target is kept in the pass
// resources and `output` is redirected to it.
Preparation PrepareStencilOutput(BackendWebGPU& backend, ReplayPassResourcesWebGPU& resources,
                                 RenderTargetBase& source, const ResourceRef& scratch, const ResourceRef*& output)
{
  TextureBase* depth = source.AttachmentTexture(uint64_t(RTAttachmentFlags::DepthAndStencil));
  // Formats without a stencil part are refused, as are sources without a depth attachment.
  if (!depth || (depth->Description().format != PixelFormat::Depth24Stencil8 &&
                 depth->Description().format != PixelFormat::Depth32Stencil8X24))
    return Fail("stencil");
  auto* scratchTarget = static_cast<RenderTargetBase*>(scratch.GetStorage());
  TextureBase* colour = scratchTarget ? scratchTarget->AttachmentTexture(uint64_t(RTAttachmentFlags::Color0)) : nullptr;
  if (!colour) return Fail("stencil output");
  // Holds the identities of both parents and the source's description word, so replacing either
  // target rebuilds the combined one instead of reusing old attachments.
  const ReplayPassResourcesWebGPU::StencilKey key{source.Identity(), source.Description().word, colour->Identity()};
  if (!resources.stencilOutput.GetStorage() || !(resources.stencilKey == key)) {
    // The size comes from the scratch colour. It matches the source's depth because stencil passes
    // are restricted to output kind 0, whose divisor is 1.
    RenderTargetStorageDescription description;
    description.width = colour->Description().width;
    description.height = colour->Description().height;
    description.layers = 1;
    description.attachmentMask = uint64_t(RTAttachmentFlags::DepthAndStencil) | uint64_t(RTAttachmentFlags::Color0);
    // Attachments go lowest bit first: the depth-stencil (4), then colour 0 (8).
    std::vector<ResourceHandle> attachments;
    // Two separate loops fix the order whatever the order in each parent: depth-stencil from the
    // source first, then colour from the scratch target.
    for (const RenderTargetAttachment& a : source.Attachments())
      if (a.attachmentBit == uint64_t(RTAttachmentFlags::DepthAndStencil)) attachments.push_back(a.texture.Handle());
    for (const RenderTargetAttachment& a : scratchTarget->Attachments())
      if (a.attachmentBit == uint64_t(RTAttachmentFlags::Color0)) attachments.push_back(a.texture.Handle());
    ResourceRef fresh = backend.CreateRenderTargetRef(description, std::move(attachments), "Fullscreen stencil output");
    if (!fresh.GetStorage()) return Fail("stencil output");
    // Target and key are replaced together and after creation succeeded, so a failure leaves the
    // previous pair consistent.
    resources.stencilOutput = std::move(fresh);
    resources.stencilKey = key;
  }
  // Points at a member of the long-lived resources, not at a local, so the caller can still read
  // it after the return.
  output = &resources.stencilOutput;
  return {};
}

// Resolves the source, picks or creates the output, checks pipeline and inputs, then supplies
// geometry and constant blocks. Any early failure may leave `prepared` partly filled; the caller
// resets it.
Preparation PrepareFullscreenEffect(RenderFrameReplayWebGPU::Impl& replay, FrameRecording& frame,
                                    const RecordedOperation& op, RecordedFullscreenPass& pass,
                                    PreparedFullscreenPass& prepared)
{
  BackendWebGPU& backend = replay.backend;
  ReplayPassResourcesWebGPU& resources = replay.passes;
  prepared = {};
  auto* source = static_cast<RenderTargetBase*>(ResolveLiveStorageC(frame.mAssets, op.firstAsset));
  const uint8_t scale = pass.outputKind;
  const bool toSource = scale == kFullscreenOutputSource;
  TextureBase* colour = source ? source->AttachmentTexture(uint64_t(RTAttachmentFlags::Color0)) : nullptr;
  if (!colour) return Fail("source");
  const TextureDescription& cd = colour->Description();
  if (!SourceFormatUsable(cd.format)) return Fail("source");
  // A pass drawn into its own target may write one level of a mipmapped texture (the
  // target's view names the level); the passes that read the source want a plain one. Asking
  // one level of every source would refuse the sky's prefilter bake into level 1 of its cube,
  // and the sky-lit material would never get its filtered levels.
  if (!toSource && (cd.type != TextureType::Texture2D || cd.layers > 1 || cd.levelCount > 1)) return Fail("source");
  const RenderTargetStorageDescription& sd = source->Description();
  // The upper limit keeps both dimensions within a signed 32-bit integer.
  if (sd.width == 0 || sd.height == 0 || sd.width > 0x7FFFFFFFu || sd.height > 0x7FFFFFFFu || sd.layers != 1)
    return Fail("size");
  if (!toSource && (sd.width != cd.width || sd.height != cd.height)) return Fail("size");
  // Must come before the divisor table is indexed with this value.
  if (scale > kFullscreenOutputSource) return Fail("output");
  if (pass.flags & kFullscreenTexelSize) {
    // Overwrites the first two floats of the recorded parameters, so it has to happen before the
    // constant blocks are built from them. A 1920x1080 source stores 1/1920 and 1/1080.
    const float texel[2] = {1.0f / float(sd.width), 1.0f / float(sd.height)};
    std::memcpy(pass.parameters.data(), texel, sizeof texel);
  }
  const uint32_t ow = sd.width / kOutputDivisor[scale], oh = sd.height / kOutputDivisor[scale];
  // Truncation can reach zero on small sources: a width of 7 with divisor 8 gives 0.
  if (ow == 0 || oh == 0) return Fail("size");
  // Both features need an output of the source's full size, which is scratch slot 0.
  if ((pass.flags & (kFullscreenCopyBack | kFullscreenStencil)) && scale != 0) return Fail("copy-back");
  FrameAssetRef outputRef;
  if (toSource) {
    // Drawing into the source has no blit form, so a pipeline is required.
    if (!pass.pipeline.IsValid()) return Fail("target output");
    outputRef = op.firstAsset;
  } else {
    // Slot 3 holds single-channel floats; the other scratch slots hold 8-bit colour.
    const PixelFormat format = scale == 3 ? PixelFormat::R32f : PixelFormat::RGBA8888;
    if (!EnsureFullscreenOutputTarget(backend, resources.scratch[scale], ow, oh, format)) return Fail("output");
    const ResourceRef* target = &resources.scratch[scale];
    if (pass.flags & kFullscreenStencil) {
      // The scratch target is passed by reference and its pointer separately: on success `target`
      // moves on to the combined target, and that one is interned below.
      const Preparation p = PrepareStencilOutput(backend, resources, *source, *target, target);
      if (p.site) return p;
    }
    outputRef = InternRenderTargetRef(frame.mAssets, *target);
  }
  if (!outputRef.IsValid()) return Fail("retention");
  prepared.outputTarget = outputRef;
  // Without a pipeline the pass is a plain blit into a reduced slot (kinds 1 to 3). It is complete
  // with its output alone, so geometry and block count stay empty.
  if (!pass.pipeline.IsValid()) {
    if ((pass.flags & kFullscreenCopyBack) || scale == 0) return Fail("blit");
    return {};
  }
  auto* pipeline = static_cast<PipelineStorageWebGPU*>(ResolveLiveStorageD(frame.mAssets, pass.pipeline));
  if (!pipeline) return IsPipelinePending(frame, pass.pipeline) ? Wait() : Fail("pipeline");
  const SampledPipelineLayout* layout = LayoutOf(pipeline);
  if (!layout) return Fail("pipeline");
  // The storage can be live while its program is not yet ready for this frame; the pass is then
  // skipped quietly.
  if (replay.WaitsForProgram(pipeline, frame.mFrameIndex)) return Wait();
  auto* texture1 = static_cast<TextureBase*>(ResolveLiveStorageB(frame.mAssets, pass.texture1));
  auto* texture2 = static_cast<TextureBase*>(ResolveLiveStorageB(frame.mAssets, pass.texture2));
  for (uint32_t i = 0; i < 4; ++i) {
    // Kind 0 is an unused input, and 4 to 7 name scratch slots 0 to 3.
    const uint8_t kind = pass.inputKinds[i];
    if (kind == 0) continue;
    const bool scratch = kind >= 4 && kind <= 7;
    // Refuses inputs the pass would also be writing or have attached: kinds 1 to 3 when drawing
    // into the source, kind 3 with the stencil output, and a scratch slot that is itself the
    // output. Kind 6 with output kind 2 fails, since 6 - 4 = 2. A pass drawing into the source may
    // read any scratch slot.
    if ((toSource && kind <= 3) || ((pass.flags & kFullscreenStencil) && kind == 3) ||
        (scratch && !toSource && kind - 4u == scale))
      return Fail("input is the output");
    RenderTargetBase* input = nullptr;
    if (scratch) {
      const uint32_t slot = kind - 4u;
      input = static_cast<RenderTargetBase*>(resources.scratch[slot].GetStorage());
      // Slots are shared between passes, so one may be empty or sized for another source. For a
      // 1920x1080 source, kind 7 needs slot 3 at 240x135.
      if (!input || input->Description().width != sd.width / kOutputDivisor[slot] ||
          input->Description().height != sd.height / kOutputDivisor[slot])
        return Fail("scratch input");
      prepared.inputTargets[i] = InternRenderTargetRef(frame.mAssets, resources.scratch[slot]);
      if (!prepared.inputTargets[i].IsValid()) return Fail("retention");
    }
    if (!FullscreenInputSource(source, input, texture1, texture2, kind)) return Fail("input");
  }
  // Checks all source ranges up front; the copies into the blocks below rely on it. In the small
  // area, word 1 with 4 bytes ends at 8 and fits, while word 1 with 8 bytes ends at 12 and is
  // refused.
  for (const SampledPipelineConstant& c : layout->constants) {
    const bool small = c.kind == 1 || c.kind == 3;
    const uint64_t end = uint64_t(c.sourceWordOffset) * 4 + c.byteSize;
    if (end > (small ? kSmallAreaBytes : kMainAreaBytes)) return Fail("constant layout");
  }
  // Made on first use and then shared by later passes and frames.
  if (!resources.triangle.GetStorage()) {
    // Three vertices of x, y, u, v. The corners (-1,-1), (3,-1) and (-1,3) cover the whole clip
    // square, and u and v reach 1 exactly at clip coordinate 1, so the visible part samples 0 to
    // 1.
    constexpr float kTriangle[12] = {-1, -1, 0, 0, 3, -1, 2, 0, -1, 3, 0, 2};
    BufferDescription bd;
    bd.name = "Fullscreen triangle";
    bd.size = sizeof kTriangle;
    bd.usageFlags = kTriangleUsage;
    ResourceHandle handle = backend.CreateBuffer(bd, kTriangle, "Fullscreen triangle", 0);
    BufferBase* storage = handle.IsValid() ? backend.BufferStorageOf(handle) : nullptr;
    if (!storage) return Fail("geometry");
    resources.triangle = ResourceRef(std::move(handle), storage);
  }
  // Interning puts the shared buffer in this frame's asset table, through which the prepared pass
  // refers to it.
  prepared.geometry = InternBufferRef(frame.mAssets, resources.triangle);
  if (!prepared.geometry.IsValid()) return Fail("retention");
  for (const auto& [binding, size] : layout->blocks) {
    if (prepared.blockCount >= kMaxFullscreenBlocks) return Fail("constant blocks");
    // Each constant reads its own area: the extra one for kinds 1 and 3, the main one else.
    std::array<uint8_t, kBlockBytes> bytes{};
    if (size == 0 || size > kBlockBytes) return Fail("constant layout");
    const uint8_t* main = reinterpret_cast<const uint8_t*>(pass.parameters.data());
    // The extra area follows the main one in the same parameter array.
    const uint8_t* extra = main + kFullscreenMainAreaWords * 4u;
    for (const SampledPipelineConstant& c : layout->constants) {
      if (c.blockBinding != int32_t(binding)) continue;
      if (uint64_t(c.blockOffset) + c.byteSize > size) return Fail("constant layout");
      const uint8_t* area = (c.kind == 1 || c.kind == 3) ? extra : main;
      std::memcpy(bytes.data() + c.blockOffset, area + uint64_t(c.sourceWordOffset) * 4, c.byteSize);
    }
    const ConstantRangeKey key{pass.pipeline.ToU64(), binding, size};
    const FrameAssetRef snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, key, bytes.data());
    if (!snapshot.IsValid()) return Fail("constants");
    // The count rises after the snapshot is valid, so counted blocks have a usable snapshot.
    CapturedConstantBlock& b = prepared.blocks[prepared.blockCount++];
    b.logicalKey = key.key, b.keyDetail = binding, b.bindingSlot = binding, b.size = size, b.snapshot = snapshot;
  }
  return {};
}

// The FNV-1a step over the bytes, continuing from `h`, so calls can be chained. An empty array
// returns `h` unchanged.
uint64_t HashBytes(uint64_t h, const std::vector<uint8_t>& bytes)
{
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Checks everything the window refers to before indexing it, then uploads or reuses its geometry
// and appends the constant blocks of its draws to the frame's shared list.
Preparation PrepareUiWindow(RenderFrameReplayWebGPU::Impl& replay, FrameRecording& frame,
                            const RecordedUiWindow& window, uint32_t windowIndex, PreparedUiWindow& prepared)
{
  BackendWebGPU& backend = replay.backend;
  ReplayPassResourcesWebGPU& resources = replay.passes;
  prepared = {};
  const FrameAssetTable& t = frame.mAssets;
  const FrameAssetRef target = FrameAssetRef::FromU64(window.target);
  // An invalid reference is accepted as a window without a target of its own; a valid one that no
  // longer resolves is a failure.
  if (target.IsValid() && !ResolveLiveStorageC(t, target)) return Fail("target");
  const uint64_t pipelineRefs[2] = {window.nearestPipeline, window.linearPipeline};
  const SampledPipelineLayout* layouts[2] = {nullptr, nullptr};
  // Both pipelines must be ready, even if the window's draws use just one of them.
  for (uint32_t i = 0; i < 2; ++i) {
    const FrameAssetRef ref = FrameAssetRef::FromU64(pipelineRefs[i]);
    auto* p = static_cast<PipelineStorageWebGPU*>(ResolveLiveStorageD(t, ref));
    if (!p) return IsPipelinePending(frame, ref) ? Wait() : Fail("pipeline");
    layouts[i] = LayoutOf(p);
    if (!layouts[i]) return Fail("pipeline");
    if (replay.WaitsForProgram(p, frame.mFrameIndex)) return Wait();
  }
  // The sums are made in 64 bits so that a large first index cannot wrap round and pass. The loops
  // below index the tables without further checks of these ranges.
  if (uint64_t(window.firstTextureEntry) + window.textureEntryCount > frame.mUiTextureEntries.size() ||
      uint64_t(window.firstDrawCommand) + window.drawCommandCount > frame.mUiDrawCommands.size() ||
      window.geometryIndex >= frame.mUiGeometry.size() || !frame.mUiGeometry[window.geometryIndex])
    return Fail("layout");
  for (uint32_t e = 0; e < window.textureEntryCount; ++e)
    if (!ResolveLiveStorageB(t, frame.mUiTextureEntries[window.firstTextureEntry + e].texture)) return Fail("texture");
  const UiGeometry& geometry = *frame.mUiGeometry[window.geometryIndex];
  // The array lengths are mixed in along with the contents, so the boundary between vertex and
  // index bytes also affects the key.
  uint64_t h = HashBytes(0xCBF29CE484222325ull ^ geometry.vertices.size(), geometry.vertices);
  h = HashBytes(h ^ (uint64_t(geometry.indices.size()) << 32), geometry.indices);
  // Index + 1 and the replacement of a zero hash by 1 keep both halves of the key non-zero. Window
  // 0 gets 1 as its first half.
  const UiWindowBuffers* entry = EnsureUiWindowBuffers(backend, resources.uiBuffers, {uint64_t(windowIndex) + 1, h ? h : 1},
                                                       resources.uiEpoch, geometry.vertices, geometry.indices);
  if (!entry) return Fail("geometry");
  prepared.vertexBuffer = InternBufferRef(frame.mAssets, entry->vertices);
  prepared.indexBuffer = InternBufferRef(frame.mAssets, entry->indices);
  if (!prepared.vertexBuffer.IsValid() || !prepared.indexBuffer.IsValid()) return Fail("retention");
  prepared.indexCount = entry->indexCount;
  // The window's blocks form one contiguous run in the shared list, starting here. Nothing else
  // may append to the list until the count is taken at the end.
  prepared.firstBlock = uint32_t(frame.mLooseConstantBlocks.size());
  std::array<uint8_t, kUiSourceBytes> source{};
  for (uint32_t i = 0; i < window.drawCommandCount; ++i) {
    const RecordedUiDrawCommand& command = frame.mUiDrawCommands[window.firstDrawCommand + i];
    // Ranges are relative to this window: firstIndex 6 with 6 indices needs an indexCount of at
    // least 12. An empty draw fails the whole window.
    if (command.indexCount == 0 || uint64_t(command.firstIndex) + command.indexCount > prepared.indexCount ||
        command.textureEntryIndex >= window.textureEntryCount)
      return Fail("range");
    const RecordedUiTextureEntry& texture = frame.mUiTextureEntries[window.firstTextureEntry + command.textureEntryIndex];
    // Any set bit in the low byte of the flags selects the linear pipeline; otherwise the nearest
    // one is used. The index matches the order of `pipelineRefs`.
    const uint32_t which = (texture.flags & 0xFF) != 0 ? 1 : 0;
    const SampledPipelineLayout& layout = *layouts[which];
    // StoreBlock does not bound its reads from the source area, so this check must precede it.
    for (const SampledPipelineConstant& c : layout.constants)
      if (uint64_t(c.sourceWordOffset) * 4 + c.byteSize > kUiSourceBytes) return Fail("constant layout");
    source.fill(0);
    // Source layout per draw: window transform at byte 0, command words from byte 64, effect time
    // directly after them, zeros to the end.
    std::memcpy(source.data(), window.windowWords.data(), kUiTransformBytes);
    std::memcpy(source.data() + kUiTransformBytes, command.constantWords.data(), kUiCommandBytes);
    std::memcpy(source.data() + kUiTransformBytes + kUiCommandBytes, &window.effectTime, 4);
    // Blocks are appended in command order, and within a draw in the order of its layout, so their
    // position in the run follows from the commands and the layouts they select.
    for (const auto& [binding, size] : layout.blocks) {
      CapturedConstantBlock block;
      if (const char* site = StoreBlock(frame, layout, binding, size, source.data(), pipelineRefs[which], block))
        return Fail(site);
      frame.mLooseConstantBlocks.push_back(block);
    }
  }
  prepared.blockCount = uint32_t(frame.mLooseConstantBlocks.size() - prepared.firstBlock);
  return {};
}

} // namespace

// Results go to an array parallel to the recorded passes, while skip flags are indexed by
// operation. A pass that fails is skipped without stopping the others.
void RenderFrameReplayWebGPU::Impl::PrepareFullscreenEffects(FrameRecording& frame)
{
  if (frame.mFullscreenPasses.empty()) return;
  frame.mPreparedFullscreenPasses.assign(frame.mFullscreenPasses.size(), PreparedFullscreenPass{});
  // Resizing keeps flags that are already set and zeroes just the new entries, so this step and
  // PrepareUiPasses can both mark operations.
  frame.mSkipFlags.resize(frame.mOperations.size(), 0);
  // Recording order matters: a pass that creates or resizes a scratch target must be prepared
  // before a later one that reads it.
  for (size_t i = 0; i < frame.mOperations.size(); ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (op.kind != RecordedOperationKind::FullscreenPass) continue;
    // Stands as the result when the operation's table index is out of range.
    Preparation p = Fail("source");
    uint32_t stage = 0;
    if (op.tableIndex < frame.mFullscreenPasses.size()) {
      RecordedFullscreenPass& pass = frame.mFullscreenPasses[op.tableIndex];
      stage = pass.renderStage;
      p = PrepareFullscreenEffect(*this, frame, op, pass, frame.mPreparedFullscreenPasses[op.tableIndex]);
      if (!p.site) continue;
      // Drops whatever was filled in before the failure.
      frame.mPreparedFullscreenPasses[op.tableIndex] = {};
    }
    frame.mSkipFlags[i] = 1;
    // The silent test comes first, so a wait does not reach LogOnce, which keeps a repeating
    // failure from flooding the log.
    if (!p.silent && LogOnce("fullscreen pass", p.site, stage))
      KE_LOG_WARN("RenderFullscreen: {} skipped, publication failed at {}", GetRenderStageName(stage), p.site);
  }
}

void RenderFrameReplayWebGPU::Impl::PrepareUiPasses(FrameRecording& frame)
{
  if (frame.mUiWindows.empty()) return;
  ReplayPassResourcesWebGPU& resources = passes;
  // Advances just in frames that have UI windows, because of the return above. Frames without UI
  // therefore do not age the cached geometry.
  ++resources.uiEpoch;
  frame.mPreparedUiWindows.assign(frame.mUiWindows.size(), PreparedUiWindow{});
  // The windows' firstBlock values are positions in this list, so it has to start empty for the
  // frame.
  frame.mLooseConstantBlocks.clear();
  frame.mSkipFlags.resize(frame.mOperations.size(), 0);
  for (size_t i = 0; i < frame.mOperations.size(); ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (op.kind != RecordedOperationKind::UiWindow) continue;
    const size_t blocksBefore = frame.mLooseConstantBlocks.size();
    Preparation p = Fail("layout");
    if (op.tableIndex < frame.mUiWindows.size()) {
      p = PrepareUiWindow(*this, frame, frame.mUiWindows[op.tableIndex], op.tableIndex,
                          frame.mPreparedUiWindows[op.tableIndex]);
      if (!p.site) continue;
      frame.mPreparedUiWindows[op.tableIndex] = {};
    }
    // Removes blocks the failed window had already appended. If it began at 12 and failed after
    // adding 3, the list returns to 12 and the next window starts there.
    frame.mLooseConstantBlocks.resize(blocksBefore);
    frame.mSkipFlags[i] = 1;
    if (!p.silent && LogOnce("ui window", p.site, 0))
      KE_LOG_WARN("RenderUiWindow: window skipped, publication failed at {}", p.site);
  }
  // Geometry unused for this many UI frames goes; frames in flight keep their own references.
  std::erase_if(resources.uiBuffers,
                [&](const UiWindowBuffers& e) { return e.generation + kUiGeometryKeepEpochs < resources.uiEpoch; });
}

} // namespace ke::render
