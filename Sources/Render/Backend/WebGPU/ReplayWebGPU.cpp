// The GPU replay of one sealed frame on WebGPU: the fence serial, the frame's constants,
// one walk over the operations in recorded order with render passes opened and closed at
// the derived pass boundaries, draws bound through the pipeline's bind-group layout, and
// transfers, clears and blits through the backend's owner-thread calls.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Null and empty text both become a view of length 0; WGPU_STRLEN tells WebGPU to measure the text
// up to its zero.
WGPUStringView LabelView(const char* text) noexcept
{
  return text && *text ? WGPUStringView{text, WGPU_STRLEN} : WGPUStringView{nullptr, 0};
}

// These operations change resources that later frames may read, so ReplayRecording still carries
// them out when it is asked not to draw the picture.
bool IsResourceWrite(RecordedOperationKind kind) noexcept
{
  return kind == RecordedOperationKind::BufferWrite || kind == RecordedOperationKind::BufferCopy ||
         kind == RecordedOperationKind::TextureWrite || kind == RecordedOperationKind::MipmapGeneration;
}

// Operations that may run inside an open render pass. For the others ReplayRecording ends the pass
// first, since WebGPU does not allow copies or a second pass on the encoder while one is open.
bool KeepsPassOpen(RecordedOperationKind kind) noexcept
{
  return kind == RecordedOperationKind::Draw || kind == RecordedOperationKind::FullscreenPass ||
         kind == RecordedOperationKind::UiWindow || kind == RecordedOperationKind::DebugRegionBegin ||
         kind == RecordedOperationKind::DebugRegionEnd || kind == RecordedOperationKind::DebugMarker;
}

// BindDraw uses this to check that a comparison sampler gets a depth texture.
bool IsDepthTextureFormat(uint32_t f) noexcept
{
  return f == TextureFormat::Depth16Unorm || f == TextureFormat::Depth24Plus || f == TextureFormat::Depth24PlusStencil8 ||
         f == TextureFormat::Depth32Float || f == TextureFormat::Depth32FloatStencil8;
}

// The view shape of a binding's dimension code: 0 1D, 2 2D array, 3 cube, 4 cube array, 5 3D,
// anything else 2D.
uint32_t ViewDimensionOf(uint8_t code) noexcept
{
  switch (code) {
  case 0: return TextureViewDimension::D1;
  case 2: return TextureViewDimension::D2Array;
  case 3: return TextureViewDimension::Cube;
  case 4: return TextureViewDimension::CubeArray;
  case 5: return TextureViewDimension::D3;
  default: return TextureViewDimension::D2;
  }
}

uint32_t LoadOpOf(const DerivedAttachment& a) noexcept { return a.clear == 1 ? LoadOp::Clear : LoadOp::Load; }
uint32_t StoreOpOf(const DerivedAttachment& a) noexcept
{
  return a.discardOnStore == 1 ? StoreOp::Discard : StoreOp::Store;
}

// Recorded clear values are raw words; this reads the bits as a float, so 0x3F800000 becomes 1.0.
float FloatOf(uint32_t word) noexcept
{
  float f;
  std::memcpy(&f, &word, sizeof(f));
  return f;
}

const char* Label(const FrameRecording& frame, const RecordedOperation& op) noexcept
{
  // Gives an empty string, not null, when there is no text or it would reach past the payload, so
  // callers may read the first character. The sum is done in 64 bits so that it cannot wrap.
  const uint8_t* data = frame.mPayload.Data();
  if (!data || op.size == 0 || uint64_t(op.payloadOffset) + op.size > frame.mPayload.Length()) return "";
  // Validation made sure the text ends inside the payload with its zero.
  return reinterpret_cast<const char*>(data + op.payloadOffset);
}

// The render stage of a pass: that of its first draw, fullscreen pass or UI window.
uint32_t PassStage(const FrameRecording& frame, const DerivedPass& pass) noexcept
{
  // The end is clamped to the recorded operations. A pass with nothing drawn in it falls through
  // to stage 0.
  const size_t end = std::min<size_t>(size_t(pass.firstOperation) + pass.operationCount, frame.mOperations.size());
  for (size_t i = pass.firstOperation; i < end; ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (op.kind == RecordedOperationKind::Draw && op.tableIndex < frame.mDraws.size())
      return frame.mDraws[op.tableIndex].renderStage;
    if (op.kind == RecordedOperationKind::FullscreenPass && op.tableIndex < frame.mFullscreenPasses.size())
      return frame.mFullscreenPasses[op.tableIndex].renderStage;
    if (op.kind == RecordedOperationKind::UiWindow) return kUiTimingSlot;
  }
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Passes

void RenderFrameReplayWebGPU::Impl::EndPass(ReplayPassState& state)
{
  // Closes the open pass, forgets what was bound in it and then runs the copies that were waiting
  // for its end. It may be called with no pass open; BeginPass, ReplayRecording and the operations
  // that need the bare encoder rely on that.
  const WgpuTable& api = backend.Api();
  if (state.pass) {
    // Debug groups must be balanced within a pass, so those still open are popped before it ends.
    for (; state.debugGroups > 0; --state.debugGroups) api.RenderPassEncoderPopDebugGroup(state.pass);
    api.RenderPassEncoderEnd(state.pass);
    api.RenderPassEncoderRelease(state.pass);
    state.pass = nullptr;
  }
  state.record = nullptr;
  state.pipeline = nullptr;
  state.bindGroup = nullptr;
  state.dynamicOffsets.clear();
  // The copies need the encoder outside a render pass, which is why they are queued and run only
  // after the pass has been ended.
  for (const CopyBackRequest& c : state.copyBacks) {
    const TargetRect r = c.region;
    WGPUPassTimestampWrites timestamps;
    const bool timed = TakeTimestampPair(state, c.stage, timestamps);
    // The timestamp pair is offered for the backend to use in the copy that follows.
    if (timed) backend.OfferTimestampWrites(&timestamps);
    if (!backend.CopyColorOnOwner(c.source, c.destination, r, r)) KE_LOG_ERROR("RenderFullscreen: copy-back failed");
    // If the offer is still standing, the copy did not use it. It must be withdrawn, because it
    // points to a local of this loop, and the pair is given back.
    if (timed && backend.TimestampWritesOffered()) {
      backend.OfferTimestampWrites(nullptr);
      GiveBackTimestampPair(state);
    }
  }
  state.copyBacks.clear();
}

// Opens the render pass for a derived pass. If its target or attachments are not available,
// state.pass stays null and ExecuteDraw refuses each draw of the pass.
void RenderFrameReplayWebGPU::Impl::BeginPass(ReplayPassState& state, const DerivedPass& pass)
{
  EndPass(state);
  state.record = &pass;
  state.begun = false;
  // A new WebGPU pass starts with nothing bound, so all cached bindings are cleared; a stale entry
  // would make a needed bind call be left out.
  state.pipeline = nullptr;
  state.bindGroup = nullptr;
  state.dynamicOffsets.clear();
  state.vertex = {};
  state.index = {};
  // No reference has been set in this pass yet; the value stands for unknown, so that the first
  // stencil pipeline sets its own.
  state.stencilReference = ~0u;
  RenderTargetBase* target = nullptr;
  if (pass.target.IsValid()) {
    // An invalid handle leaves target null and means the surface. A valid handle that no longer
    // resolves must not fall through to that, hence the return.
    target = static_cast<RenderTargetBase*>(ResolveLiveStorageC(current->mAssets, pass.target));
    if (!target) return;
  }
  if (!backend.ResolvePassAttachments(target, state.attachments)) {
    const char* what = target ? "target" : "surface";
    if (LogOnce("pass target", what, 0))
      KE_LOG_WARN("RenderFrameReplay: the {} of a pass is not available; its draws are skipped", what);
    return;
  }
  state.begun = true;
  const PassAttachments& a = state.attachments;
  WGPURenderPassColorAttachment colours[4];
  for (uint32_t c = 0; c < a.colorCount && c < 4; ++c) {
    WGPURenderPassColorAttachment& out = colours[c];
    out.view = a.colorViews[c];
    out.depthSlice = a.colorDepthSlices[c];
    // An empty colour slot keeps its place in the array, so later attachments stay at their own
    // index.
    if (!out.view) continue;
    const DerivedAttachment& d = pass.attachments[c];
    out.loadOp = LoadOpOf(d);
    out.storeOp = StoreOpOf(d);
    if (d.clear == 1)
      out.clearValue = {FloatOf(d.clearValue[0]), FloatOf(d.clearValue[1]), FloatOf(d.clearValue[2]),
                        FloatOf(d.clearValue[3])};
  }
  WGPURenderPassDepthStencilAttachment depth;
  if (a.depthView) {
    const DerivedAttachment& d = pass.attachments[kDerivedDepth];
    depth.view = a.depthView;
    depth.depthLoadOp = LoadOpOf(d);
    depth.depthStoreOp = StoreOpOf(d);
    // Depth takes its clear value from word 0 as float bits; stencil, below, takes word 1 as an
    // integer.
    depth.depthClearValue = d.clear == 1 ? FloatOf(d.clearValue[0]) : 0.0f;
    // WebGPU accepts stencil load and store operations only for a format that has stencil, so they
    // stay unset otherwise.
    if (a.hasStencil) {
      const DerivedAttachment& s = pass.attachments[kDerivedStencil];
      depth.stencilLoadOp = LoadOpOf(s);
      depth.stencilStoreOp = StoreOpOf(s);
      depth.stencilClearValue = s.clear == 1 ? s.clearValue[1] : 0;
    }
  }
  WGPURenderPassDescriptor d;
  // The stage serves twice: its name labels the pass, with the target's name as fallback, and it
  // says which stage the timestamps belong to.
  const uint32_t stage = PassStage(*current, pass);
  const char* stageName = GetRenderStageName(stage);
  d.label = LabelView(stageName && *stageName ? stageName : a.name.c_str());
  WGPUPassTimestampWrites timestamps;
  // The descriptor points to locals of this method, which is enough because the pass is begun
  // before it returns.
  if (TakeTimestampPair(state, stage, timestamps)) d.timestampWrites = &timestamps;
  d.colorAttachmentCount = std::min<uint32_t>(a.colorCount, 4);
  d.colorAttachments = d.colorAttachmentCount ? colours : nullptr;
  d.depthStencilAttachment = a.depthView ? &depth : nullptr;
  // The pass is begun even if it holds no draws, since its load operations carry out the clears
  // that were folded into it.
  WGPUCommandEncoder encoder = backend.FrameEncoder();
  state.pass = encoder ? backend.Api().CommandEncoderBeginRenderPass(encoder, &d) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Uploads

WGPUBuffer RenderFrameReplayWebGPU::Impl::CreateRingBuffer(uint32_t kind, uint32_t usageFlags, uint64_t size,
                                                           const char* name, ResourceHandle& handle)
{
  // Creates a buffer through the backend and returns its raw WebGPU buffer. The handle passed back
  // owns it, so the caller must keep the handle for as long as it uses the pointer. On failure the
  // handle is reset.
  BufferDescription d;
  d.name = name;
  d.type = kind;
  d.usageFlags = usageFlags;
  d.usage = ResourceUsage::Dynamic;
  d.size = size;
  handle = backend.CreateBuffer(d, nullptr, name, 0);
  auto* storage = static_cast<BufferStorageWebGPU*>(handle.IsValid() ? backend.BufferStorageOf(handle) : nullptr);
  if (!storage || !storage->Buffer()) {
    handle = {};
    return nullptr;
  }
  return storage->Buffer();
}

// Writes buffer data in frame order: the bytes go to a staging buffer at once and a copy is
// recorded in the encoder. A buffer updated between two draws thus shows the first draw the old
// bytes and the second the new ones. On false, ReplayRecording falls back to the backend's own
// write.
bool RenderFrameReplayWebGPU::Impl::StageBufferWrite(uint64_t fenceSerial, BufferBase* destination, uint64_t offset,
                                                     const void* data, uint64_t size)
{
  auto* target = static_cast<BufferStorageWebGPU*>(destination);
  // WebGPU copies buffers only at offsets and sizes that are multiples of 4; other writes are left
  // to the fallback.
  if (!target || !target->Buffer() || !data || size == 0 || fenceSerial == 0 || size % 4 != 0 || offset % 4 != 0)
    return false;
  const uint64_t total = target->Description().size;
  // The size is compared with what remains after the offset, so the sum cannot wrap.
  if (offset > total || size > total - offset || size > SIZE_MAX) return false;
  const WgpuTable& api = backend.Api();
  WGPUCommandEncoder encoder = backend.FrameEncoder();
  if (!encoder || !backend.Queue()) return false;
  // The slot's last frame is 16 fences back and, with at most 16 fences in flight, done; a
  // slot whose frame has not completed is left alone all the same.
  StagingRingSlot& slot = staging[fenceSerial % kWebGPUFenceRingSlots];
  if (slot.fenceSerial != fenceSerial) {
    if (slot.fenceSerial > fences.Completed()) return false;
    slot.fenceSerial = fenceSerial;
    slot.used = 0;
  }
  if (slot.used + size > slot.capacity) {
    // Growth starts from twice the old capacity or the first size, whichever is larger, and
    // doubles until the write fits. Doubling stops once the capacity is above 0x7FFFFFFF, so the
    // loop ends for any size, and the check after it refuses what still does not fit.
    uint64_t capacity = std::max(slot.capacity * 2, kStagingFirstBytes);
    while (capacity < size && capacity <= 0x7FFFFFFFull) capacity *= 2;
    if (capacity < size) return false;
    ResourceHandle handle;
    WGPUBuffer buffer = CreateRingBuffer(uint32_t(GfxIBufferType::Unknown),
                                         uint32_t(GfxIBufferUsage::UsageTransferSrcBIT) |
                                             uint32_t(GfxIBufferUsage::UsageTransferDstBIT),
                                         capacity, "Recorded frame uploads", handle);
    if (!buffer) return false;
    // Copies already recorded from the old buffer keep it alive until they ran.
    slot.handle = std::move(handle);
    slot.buffer = buffer;
    slot.capacity = capacity;
    // The new buffer is filled from its start; nothing is moved over, because earlier copies were
    // recorded against the old one.
    slot.used = 0;
  }
  const uint64_t at = slot.used;
  // Queue writes take effect before the commands submitted after them. Every write of a frame
  // therefore needs a range of its own in the slot; reusing one would change the bytes an earlier
  // recorded copy is going to read.
  api.QueueWriteBuffer(backend.Queue(), slot.buffer, at, data, size_t(size));
  api.CommandEncoderCopyBufferToBuffer(encoder, slot.buffer, at, target->Buffer(), offset, size);
  slot.used = at + size; // sizes are multiples of 4, so the next offset stays aligned
  if (stats) {
    stats->stagedBytes += size;
    ++stats->stagedCopies;
  }
  backend.CountBufferWrite(*target, size);
  return true;
}

// ---------------------------------------------------------------------------------------
// Constants

bool RenderFrameReplayWebGPU::Impl::UploadFrameConstants(FrameRecording& frame, uint64_t fenceSerial)
{
  // Packs the constant snapshots used by the frame into one block of memory and uploads it with a
  // single write. The arena table records where each snapshot landed, and BindDraw reads it
  // through ArenaRecordFor. Only the first block that refers to a snapshot copies its bytes.
  ScopedCpuTimer upload(stats ? &stats->constantUploadMilliseconds : nullptr);
  const ConstantSnapshotStore& store = frame.mSnapshots;
  // One record per snapshot, all empty; a record left empty makes ArenaRecordFor refuse the block.
  arena.assign(store.snapshots.size(), {});
  std::vector<uint8_t>& staging = constantStaging;
  staging.clear();
  // The device's offset alignment; WebGPU's default when the limits were not read.
  const uint64_t reported = backend.Limits().minUniformBufferOffsetAlignment;
  // Values outside 1 to 65536 fall back to 256, which also keeps zero out of the divisions below.
  const uint64_t align = reported >= 1 && reported <= 65536 ? reported : 256;
  uint64_t length = 0;
  bool ok = true;
  auto pack = [&](const CapturedConstantBlock& b) {
    if (b.size == 0 || !SnapshotMatchesFrame(frame, b)) return; // a stale reference is not packed; its draw is refused
    // Snapshot references count from 1, so entry 0 of the arena belongs to reference 1.
    const uint32_t index = b.snapshot.low;
    ConstantArenaRecord& e = arena[index - 1];
    if (e.snapshotIndex != 0) return; // shared snapshots are packed once
    const ConstantSnapshot& snap = store.snapshots[index - 1];
    // Each block starts at the next multiple of the alignment. With 256, a block of 100 bytes sits
    // at 0, a following one of 80 bytes at 256, and the next at 512.
    const uint64_t offset = (length + align - 1) / align * align;
    // Offsets are kept in 32 bits, so a frame whose constants pass that range fails as a whole.
    if (offset + b.size > 0xFFFFFFFFull) {
      ok = false;
      return;
    }
    if (stats) {
      stats->constantSnapshotBytes += b.size;
      stats->constantAlignmentPadding += offset - length;
      // Counted before the resize below, which is the step that would reallocate.
      if (offset + b.size > staging.capacity()) ++stats->constantStagingGrowths;
    }
    // Capacity is kept from frame to frame, so a steady frame does not allocate here.
    staging.resize(offset + b.size);
    std::memcpy(staging.data() + offset, store.arena.Data() + snap.arenaOffset, b.size);
    // The identity of the snapshot is stored with its place, so that ArenaRecordFor can tell a
    // matching block from one that merely has the same index.
    e.snapshotIndex = index;
    e.generation = b.snapshot.high;
    e.key = snap.key;
    e.field = snap.keyDetail;
    e.offset = uint32_t(offset);
    e.size = b.size;
    length = offset + b.size;
  };
  {
    ScopedCpuTimer packing(stats ? &stats->constantPackingMilliseconds : nullptr);
    for (const RecordedDraw& d : frame.mDraws) {
      for (const CapturedConstantBlock& b : d.blocks) pack(b);
      for (const CapturedConstantBlock& b : d.perRangeBlocks) pack(b);
    }
    for (const PreparedFullscreenPass& p : frame.mPreparedFullscreenPasses)
      for (uint32_t i = 0; i < std::min(p.blockCount, kMaxFullscreenBlocks); ++i) pack(p.blocks[i]);
    for (const CapturedConstantBlock& b : frame.mLooseConstantBlocks) pack(b);
  }
  if (!ok) return false;
  // A frame without constants succeeds without claiming a ring slot or needing a fence.
  if (length == 0) return true;
  if (fenceSerial == 0) return false;
  // Uniform bindings read whole blocks: the buffer ends on the alignment past the last one.
  length = (length + 15) / 16 * 16;
  staging.resize(length);
  // As with the staged uploads: the slot's buffer is written again only once its frame is done.
  ConstantBufferSlot& slot = constantBuffers[fenceSerial % kWebGPUFenceRingSlots];
  if (slot.fenceSerial != fenceSerial && slot.fenceSerial > fences.Completed()) return false;
  slot.fenceSerial = fenceSerial;
  if (slot.capacity < length) {
    // Grows in the same way as the staging slots: doubling, with a stop above 0x7FFFFFFF and a
    // refusal if that is still too small.
    uint64_t capacity = std::max<uint64_t>(slot.capacity, kConstantBufferFirstBytes);
    while (capacity < length && capacity <= 0x7FFFFFFFull) capacity *= 2;
    if (capacity < length) return false;
    ResourceHandle handle;
    WGPUBuffer buffer = CreateRingBuffer(uint32_t(GfxIBufferType::Constant),
                                         uint32_t(GfxIBufferUsage::UsageTransferDstBIT) |
                                             uint32_t(GfxIBufferUsage::UsageUniformBufferBIT),
                                         capacity, "Recorded frame constants", handle);
    if (!buffer) return false;
    // Bind groups of the old buffer hold their own reference to it.
    slot.handle = std::move(handle);
    slot.buffer = buffer;
    slot.capacity = capacity;
  }
  // The queue writes before the frame's commands are submitted (its fence submits them), and
  // after those of every earlier frame.
  backend.Api().QueueWriteBuffer(backend.Queue(), slot.buffer, 0, staging.data(), staging.size());
  // A buffer upload like any other: counted under the constant kind and the arena's name, as GL's arena writes are.
  if (auto* storage = static_cast<BufferStorageWebGPU*>(backend.BufferStorageOf(slot.handle)))
    backend.CountBufferWrite(*storage, staging.size());
  // The buffer is filled in only after the upload. If the method returned earlier, the records
  // have no buffer and ArenaRecordFor refuses them, so no draw reads constants that were not
  // written.
  for (ConstantArenaRecord& e : arena)
    if (e.snapshotIndex != 0) e.buffer = slot.buffer;
  return true;
}

// Looks up where a captured block was packed. Index, generation, key, field and size must all
// agree; otherwise the answer is null and the draw is refused instead of reading another block's
// data.
const ConstantArenaRecord* RenderFrameReplayWebGPU::Impl::ArenaRecordFor(const CapturedConstantBlock& b) const noexcept
{
  const uint32_t index = b.snapshot.low;
  if (index == 0 || index > arena.size() || !current) return nullptr;
  const ConstantArenaRecord& e = arena[index - 1];
  // Blocks with a logical key are identified by it and its detail, the others by buffer handle and
  // allocation offset. The snapshot's stored key has to follow the same choice.
  const uint64_t key = b.logicalKey != 0 ? b.logicalKey : b.buffer.ToU64();
  const uint32_t field = b.logicalKey != 0 ? b.keyDetail : b.allocationOffset;
  if (!e.buffer || e.snapshotIndex != index || e.generation != b.snapshot.high || e.key != key || e.field != field ||
      e.size != b.size)
    return nullptr;
  return &e;
}

// ---------------------------------------------------------------------------------------
// Draw binding

void ApplyViewportAndScissor(BackendWebGPU& backend, ReplayPassState& state, const Viewport& v)
{
  const int64_t W = int64_t(state.attachments.width), H = int64_t(state.attachments.height);
  // Cuts a rectangle to the attachment and returns its edges, not its size. At a width of 800, x =
  // -50 with w = 200 gives 0 to 150, and x = 700 gives 700 to 800. The far edge is clamped from
  // the near one, so it never lies before it. The sums are 64-bit and cannot overflow for 32-bit
  // input.
  auto clampRect = [&](int64_t x, int64_t y, int64_t w, int64_t h, int64_t out[4]) {
    out[0] = std::clamp<int64_t>(x, 0, W);
    out[1] = std::clamp<int64_t>(y, 0, H);
    out[2] = std::clamp<int64_t>(x + w, out[0], W);
    out[3] = std::clamp<int64_t>(y + h, out[1], H);
  };
  int64_t r[4];
  clampRect(v.x, v.y, v.width, v.height, r);
  const WgpuTable& api = backend.Api();
  if (r[2] > r[0] && r[3] > r[1])
    api.RenderPassEncoderSetViewport(state.pass, float(r[0]), float(r[1]), float(r[2] - r[0]), float(r[3] - r[1]),
                                     0.0f, 1.0f);
  // Without a scissor the whole attachment is set explicitly, because the rectangle of an earlier
  // draw would otherwise stay in force for the pass. An empty rectangle is set as 0x0, which cuts
  // away every pixel.
  int64_t s[4] = {0, 0, W, H};
  if (v.scissorEnabled) clampRect(v.scissorX, v.scissorY, v.scissorWidth, v.scissorHeight, s);
  if (s[2] > s[0] && s[3] > s[1])
    api.RenderPassEncoderSetScissorRect(state.pass, uint32_t(s[0]), uint32_t(s[1]), uint32_t(s[2] - s[0]),
                                        uint32_t(s[3] - s[1]));
  else
    api.RenderPassEncoderSetScissorRect(state.pass, 0, 0, 0, 0);
}

// Prepares the pass for one draw: finds the pipeline variant for the attachment formats, then
// builds a bind group from the pipeline's layout and sets what has changed. On false nothing may
// be drawn; state.drawLeftOut then tells a variant that is still compiling from a real failure.
bool RenderFrameReplayWebGPU::Impl::BindDraw(ReplayPassState& state, PipelineStorageWebGPU& pipeline,
                                             const ConstantSet* sets, size_t setCount,
                                             const std::vector<TextureBindingEntry>& textures, uint32_t indexFormat,
                                             bool synchronous)
{
  const WgpuTable& api = backend.Api();
  const PipelineDescription& desc = pipeline.Description();
  const std::string& name = pipeline.Name();
  PipelineVariantKey key;
  // A WebGPU pipeline is tied to the formats of its attachments, so the same pipeline used in two
  // kinds of pass needs two variants.
  for (int c = 0; c < 4; ++c) key.colorFormats[c] = state.attachments.colorFormats[size_t(c)];
  key.depthFormat = state.attachments.depthFormat;
  key.sampleCount = 1;
  const bool strip = desc.topology == ke::render::PrimitiveTopology::LineStrip ||
                     desc.topology == ke::render::PrimitiveTopology::TriangleStrip;
  // WebGPU fixes the index format in the pipeline for strips only. Leaving it 0 for other
  // topologies lets 16-bit and 32-bit draws share a variant.
  key.stripIndexFormat = strip ? indexFormat : 0;
  // Searches from the end, so a later entry for the same unit wins. ExecuteDraw appends per-range
  // textures after the shared ones and overrides them this way.
  auto lastTexture = [&](uint32_t unit) -> const TextureBindingEntry* {
    for (size_t i = textures.size(); i-- > 0;)
      if (textures[i].slot == unit) return &textures[i];
    return nullptr;
  };
  const BindingLayout& layout = pipeline.bindingLayout;
  // Textures are examined before the variant is requested, because the mask of unfilterable ones
  // is part of its key.
  for (const BindingLayoutEntry& e : layout.entries) {
    if (e.kind != uint8_t(BindingEntryKind::Texture)) continue;
    const TextureBindingEntry* t = lastTexture(e.unit);
    if (!t || !t->texture) {
      if (LogOnce("unbound texture", name, 0))
        KE_LOG_WARN("RenderFrameReplay: pipeline {} samples '{}' which the draw does not bind", name, e.name);
      return false;
    }
    // A shadow sampler compares against depth, which a colour format cannot provide.
    if (e.sampleKind == 1 && !IsDepthTextureFormat(t->texture->WGPUFormat())) {
      if (LogOnce("shadow sampler texture", name, 0))
        KE_LOG_WARN("RenderFrameReplay: pipeline {} binds a colour texture to shadow sampler '{}'", name, e.name);
      return false;
    }
    // One bit per texture: ordinal 3 sets 0x0008, and ordinal 18 wraps around to bit 2. The
    // sampler lookup further down reads the same bit, so both places must use the same formula.
    if (e.sampleKind == 0 && IsUnfilterable(t->texture->StorageFormat(), backend.Features().float32Filterable))
      key.unfilterableMask |= uint16_t(1u << (e.textureOrdinal % 16));
  }
  bool pending = false;
  std::shared_ptr<PipelineVariantRecord> variant = backend.PipelineVariant(&pipeline, key, pending, synchronous);
  if (!variant || !variant->renderPipeline) {
    // The variant has not failed, it is only not ready. The flag lets ExecuteDraw leave the draw
    // out without reporting an error.
    if (pending || (variant && !variant->failed)) {
      state.drawLeftOut = true;
      if (LogOnce("variant pending", "", 0))
        KE_LOG_INFO("RenderFrameReplay: draws are left out while their pipeline variants compile (asynchronous "
                    "creation)");
    }
    return false;
  }
  if (variant->renderPipeline != state.pipeline) {
    api.RenderPassEncoderSetPipeline(state.pass, variant->renderPipeline);
    state.pipeline = variant->renderPipeline;
    // The new pipeline may use another bind group layout, so the group counts as unset and is
    // bound again below.
    state.bindGroup = nullptr;
    const uint32_t reference = desc.stencilFront.reference;
    // The stencil reference belongs to the pass and survives a pipeline change, so it has its own
    // cache and is set only when it differs.
    if (desc.stencilEnable && state.attachments.hasStencil && reference != state.stencilReference) {
      api.RenderPassEncoderSetStencilReference(state.pass, reference);
      state.stencilReference = reference;
    }
    using Factor = ke::render::BlendFactor;
    const auto usesConstant = [](Factor f) {
      return f == Factor::ConstantColor || f == Factor::OneMinusConstantColor || f == Factor::ConstantAlpha ||
             f == Factor::OneMinusConstantAlpha;
    };
    const PipelineBlendState& b = desc.blend;
    // The blend constant is also pass state; it is set only for pipelines with a factor that reads
    // it.
    if (b.enabled && (usesConstant(b.srcColorFactor) || usesConstant(b.dstColorFactor) ||
                      usesConstant(b.srcAlphaFactor) || usesConstant(b.dstAlphaFactor))) {
      const WGPUColor colour{b.constants[0], b.constants[1], b.constants[2], b.constants[3]};
      api.RenderPassEncoderSetBlendConstant(state.pass, &colour);
    }
  }
  // These lists live in the pass state and are only cleared here, so their memory is reused from
  // draw to draw.
  std::vector<WGPUBindGroupEntry>& entries = state.bindEntries;
  std::vector<uint64_t>& keys = state.bindKeys;
  std::vector<uint32_t>& offsets = state.bindOffsets;
  entries.clear();
  keys.clear();
  offsets.clear();
  // The key begins with the layout, since the same resources under another layout need a group of
  // their own.
  keys.push_back(uint64_t(reinterpret_cast<uintptr_t>(variant->bindGroupLayout)));
  // Adds one entry per binding, along with the key words that identify it. Whatever makes two
  // groups different must go into the keys, or the cache would return a group with the wrong
  // resources.
  for (const BindingLayoutEntry& e : layout.entries) {
    WGPUBindGroupEntry w;
    w.binding = e.binding;
    if (e.kind == uint8_t(BindingEntryKind::Texture)) {
      const TextureBindingEntry* t = lastTexture(e.unit);
      // The view has to match the shape declared in the shader; a texture that cannot offer it
      // makes the draw fail.
      WGPUTextureView view = t && t->texture ? t->texture->BindingView(ViewDimensionOf(e.viewDimension)) : nullptr;
      if (!view) {
        if (LogOnce("texture view", name, 0))
          KE_LOG_WARN("RenderFrameReplay: texture {} has no view of the shape pipeline {} declares for '{}'",
                      t && t->texture ? t->texture->Name() : std::string(), name, e.name);
        return false;
      }
      w.textureView = view;
      keys.push_back(uint64_t(reinterpret_cast<uintptr_t>(view)));
    } else if (e.kind == uint8_t(BindingEntryKind::Sampler)) {
      const TextureBindingEntry* t = lastTexture(e.unit);
      if (!t || !t->sampler) return false;
      // The sampler comes from the texture bound to the same unit. Its comparison and filtering
      // modes follow the layout and the mask, because WebGPU does not allow a filtering sampler on
      // an unfilterable texture.
      WGPUSampler sampler = t->sampler->SamplerFor(e.sampleKind == 1, (key.unfilterableMask >> (e.textureOrdinal % 16)) & 1u);
      if (!sampler) return false;
      w.sampler = sampler;
      keys.push_back(uint64_t(reinterpret_cast<uintptr_t>(sampler)));
    } else {
      const CapturedConstantBlock* found = nullptr;
      // Sets are searched from the last to the first, so a per-range block hides a shared one in
      // the same slot.
      for (size_t s = setCount; s-- > 0 && !found;)
        for (size_t i = 0; i < sets[s].count; ++i)
          if (sets[s].blocks[i].bindingSlot == e.unit) {
            found = &sets[s].blocks[i];
            break;
          }
      const ConstantArenaRecord* record = found ? ArenaRecordFor(*found) : nullptr;
      // A block shorter than the binding declares would be read past its end.
      if (record && record->size < e.size) record = nullptr;
      if (!record) {
        if (LogOnce(found ? "constant arena" : "unbound block", name, 0))
          KE_LOG_WARN("RenderFrameReplay: pipeline {} block '{}' is not in the frame's constant arena", name, e.name);
        return false;
      }
      w.buffer = record->buffer;
      // The size bound is the one the layout declares, not the snapshot's, which may be larger.
      w.size = e.size;
      const uint64_t buffer = uint64_t(reinterpret_cast<uintptr_t>(record->buffer));
      if (e.dynamic) {
        // A dynamic offset stays out of the key and is passed when the group is set, so draws that
        // differ only in that offset share one group. WebGPU assigns the offsets in increasing
        // binding number, which the order of the layout's entries has to match.
        offsets.push_back(record->offset);
        keys.push_back(buffer);
      } else {
        // Buffer and offset as two words: folding them into one loses offset bits and can
        // make two different bindings one key.
        w.offset = record->offset;
        keys.push_back(buffer);
        keys.push_back(record->offset);
      }
    }
    entries.push_back(w);
  }
  WGPUBindGroup group = backend.BindGroups().Get(variant->bindGroupLayout, entries, keys);
  if (!group) {
    if (LogOnce("bind group", name, 0)) KE_LOG_WARN("RenderFrameReplay: pipeline {} has no bind group", name);
    return false;
  }
  // Both must be equal: the same group with other dynamic offsets points at other constants.
  if (group == state.bindGroup && offsets == state.dynamicOffsets) return true;
  api.RenderPassEncoderSetBindGroup(state.pass, 0, group, offsets.size(), offsets.empty() ? nullptr : offsets.data());
  state.bindGroup = group;
  state.dynamicOffsets = offsets;
  if (stats) stats->uniformBufferBindings += layout.uniformBufferCount;
  return true;
}

// Sets up the state for a recorded draw and issues its ranges. It returns false when something the
// draw needs is missing or does not fit; a draw left out because its variant is still compiling
// counts as handled and returns true.
bool RenderFrameReplayWebGPU::Impl::ExecuteDraw(ReplayPassState& state, const RecordedDraw& d)
{
  if (!state.pass) return false;
  const FrameAssetTable& t = current->mAssets;
  auto* pipeline = static_cast<PipelineStorageWebGPU*>(static_cast<PipelineBase*>(ResolveLiveStorageD(t, d.pipeline)));
  if (!pipeline) return false;
  const WgpuTable& api = backend.Api();
  ScopedCpuTimer binding(stats ? &stats->drawBindingMilliseconds : nullptr);
  ApplyViewportAndScissor(backend, state, d.viewport);
  const uint32_t streamCount = std::min<uint32_t>(d.streamCount, kMaxDrawStreams);
  for (uint32_t s = 0; s < streamCount; ++s) {
    const DrawStreamBinding& stream = d.vertexStreams[s];
    auto* buffer = static_cast<BufferStorageWebGPU*>(static_cast<BufferBase*>(ResolveLiveStorageA(t, stream.buffer)));
    if (!buffer || !buffer->Buffer()) return false;
    const uint64_t size = buffer->Description().size;
    if (stream.baseOffset > size) return false;
    const uint32_t slot = stream.streamWord; // the vertex-buffer slot; validation keeps it below 8
    if (slot >= state.vertex.size()) return false;
    ReplayPassState::VertexSlot& cached = state.vertex[slot];
    // The binding runs from the base offset to the end of the buffer: 1000 bytes with an offset of
    // 200 give 800.
    const uint64_t length = size - stream.baseOffset;
    // The call is left out when buffer, offset and length are what the slot already holds in this
    // pass.
    if (cached.buffer != buffer->Buffer() || cached.offset != stream.baseOffset || cached.size != length) {
      api.RenderPassEncoderSetVertexBuffer(state.pass, slot, buffer->Buffer(), stream.baseOffset, length);
      cached = {buffer->Buffer(), stream.baseOffset, length};
      if (stats) ++stats->vertexBindings;
    }
  }
  uint32_t indexFormat = 0;
  const bool indexed = d.indexStream.buffer.IsValid();
  if (indexed) {
    auto* buffer =
        static_cast<BufferStorageWebGPU*>(static_cast<BufferBase*>(ResolveLiveStorageA(t, d.indexStream.buffer)));
    if (!buffer || !buffer->Buffer()) return false;
    const uint32_t type = d.indexStream.attributeCount ? uint32_t(d.indexStream.attributes[0].format) : 0;
    indexFormat = type == 17 ? IndexFormat::Uint16 : type == 21 ? IndexFormat::Uint32 : 0;
    const uint64_t size = buffer->Description().size;
    // An index stream without attributes, or with a format other than the two accepted above,
    // leaves indexFormat at 0 and the draw is refused.
    if (indexFormat == 0 || d.indexStream.baseOffset > size) return false;
    const uint64_t length = size - d.indexStream.baseOffset;
    ReplayPassState::IndexSlot& cached = state.index;
    if (cached.buffer != buffer->Buffer() || cached.offset != d.indexStream.baseOffset || cached.size != length ||
        cached.format != indexFormat) {
      api.RenderPassEncoderSetIndexBuffer(state.pass, buffer->Buffer(), indexFormat, d.indexStream.baseOffset, length);
      cached = {buffer->Buffer(), d.indexStream.baseOffset, length, indexFormat};
    }
  }
  std::vector<TextureBindingEntry>& textures = textureScratch;
  textures.clear();
  // A texture or sampler that does not resolve is still added as null. BindDraw refuses it only if
  // the pipeline's layout asks for that unit.
  auto appendTextures = [&](const CapturedTextureBinding* list, size_t count) {
    for (size_t i = 0; i < count; ++i)
      textures.push_back({list[i].bindingSlot,
                          static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(ResolveLiveStorageB(t, list[i].texture))),
                          static_cast<SamplerStorageWebGPU*>(static_cast<SamplerBase*>(ResolveLiveStorageE(t, list[i].sampler)))});
  };
  appendTextures(d.textures.data(), d.textures.size());
  ScopedCpuTimer drawing(binding, stats ? &stats->drawCallMilliseconds : nullptr);
  const uint32_t rangeCount = std::min<uint32_t>(d.rangeCount, uint32_t(d.ranges.size()));
  auto issue = [&](const DrawRange& r) {
    // A recorded instance count of 0 draws one instance.
    const uint32_t instances = r.instanceCount <= 1 ? 1 : r.instanceCount;
    if (indexed) api.RenderPassEncoderDrawIndexed(state.pass, r.count, instances, r.first, int32_t(r.baseVertex), r.firstInstance);
    else api.RenderPassEncoderDraw(state.pass, r.count, instances, r.first, r.firstInstance);
    if (stats) {
      ReplayStatistics::AddRegionDraws(*stats, 1);
      ++stats->drawCalls;
      stats->verticesSubmitted += r.count;
      stats->instances += instances;
    }
  };
  const ConstantSet shared{d.blocks.data(), d.blocks.size()};
  // Per-range textures alone also select per-range mode: keyed on the constant count only, a
  // draw whose ranges differ just in their textures would draw every range with the shared ones.
  if (d.blocksPerRange == 0 && d.texturesPerRange == 0) {
    // Nothing differs between the ranges here, so a single bind serves all of them.
    if (!BindDraw(state, *pipeline, &shared, 1, textures, indexFormat, d.bakeFlag != 0)) {
      if (!state.drawLeftOut) return false;
      // The flag must be cleared once it has been read; otherwise a later real failure would pass
      // for a variant still compiling.
      state.drawLeftOut = false;
      if (stats) ++stats->skippedOperations;
      return true;
    }
    for (uint32_t r = 0; r < rangeCount; ++r) issue(d.ranges[r]);
    return true;
  }
  const size_t sharedTextures = textures.size();
  for (uint32_t r = 0; r < rangeCount; ++r) {
    // Per-range data lies in flat lists with a fixed number of entries per range. With 3 textures
    // per range, range 2 starts at entry 6 and uses 6 to 8.
    const size_t tb = size_t(r) * d.texturesPerRange, bb = size_t(r) * d.blocksPerRange;
    if (tb + d.texturesPerRange > d.perRangeTextures.size() || bb + d.blocksPerRange > d.perRangeBlocks.size())
      return false;
    // Cuts the list back to the shared textures, dropping those of the previous range.
    textures.resize(sharedTextures);
    appendTextures(d.perRangeTextures.data() + tb, d.texturesPerRange);
    // The range's own blocks come second because BindDraw searches the last set first.
    const ConstantSet sets[2] = {shared, {d.perRangeBlocks.data() + bb, d.blocksPerRange}};
    if (!BindDraw(state, *pipeline, sets, 2, textures, indexFormat, d.bakeFlag != 0)) {
      if (!state.drawLeftOut) return false;
      state.drawLeftOut = false;
      // Only this range is left out; the remaining ones are still tried.
      continue;
    }
    issue(d.ranges[r]);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The frame

bool RenderFrameReplayWebGPU::Impl::ReplayRecording(FrameRecording& frame, bool drawPicture)
{
  // Replays a sealed frame in a fixed order: reserve the fence, upload the constants, walk the
  // operations, then finish the timestamps. With drawPicture false just the resource writes are
  // carried out. A single failed operation does not stop the frame; the method returns false only
  // when no fence can be reserved.
  ScopedCpuTimer whole(stats ? &stats->frameReplayMilliseconds : nullptr);
  if (stats) {
    // The pass and scope records are this frame's; the rest of the block keeps counting.
    ReplayStatistics::StartFrameRecords(*stats);
    stats->lastReplayedFrame = frame.mFrameIndex;
    ++stats->replayAttempts;
    stats->operationsPlanned += frame.mOperations.size();
    stats->ownedPayloadBytes += frame.mPayload.Length();
    stats->ownedDrawPayloadBytes += frame.mDrawPayloadBytes;
  }
  FrameRecording* previous = current;
  current = &frame;
  // Runs on every way out, the early return included. It empties the arena, whose records are
  // valid for this frame only, and puts back the recording that was current before.
  struct Restore
  {
    Impl& replay;
    FrameRecording* previous;
    ~Restore()
    {
      replay.arena.clear();
      replay.current = previous;
    }
  } restore{*this, previous};
  uint64_t fence = 0;
  {
    ScopedCpuTimer reservation(stats ? &stats->reservationMilliseconds : nullptr);
    fence = ReserveFrameFence(frame);
  }
  // The upload slots are chosen by the fence serial, so without one nothing is executed.
  if (fence == 0) return false;
  // A failed upload does not end the frame: draws that need constants are refused one by one, and
  // the resource writes still happen.
  if (drawPicture && !UploadFrameConstants(frame, fence) && LogOnce("constant arena", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} constant arena upload failed; operations using constants are skipped",
                frame.mFrameIndex);

  ScopedCpuTimer loop(stats ? &stats->operationLoopMilliseconds : nullptr);
  const DerivedPasses& dp = frame.mDerivedPasses;
  if (stats) {
    stats->scopeErrors += frame.mDroppedScopeMarkers;
    if (drawPicture) {
      stats->derivedPasses += dp.passes.size();
      stats->passLoadClears += dp.counters[0];
      stats->passesWithoutDraws += dp.counters[1];
      stats->resourceTransitions += frame.mDerivedStates.transitions.size();
      stats->attachmentsNotStored += frame.mDerivedStates.discards;
      stats->attachmentsInvalidated += frame.mDerivedStates.discards;
    }
  }
  ReplayPassState& state = passState;
  state.Reset();
  // A negative value means the device has not been asked yet; the query and its log line run once,
  // the first time statistics are collected.
  if (stats && timestampFeature < 0) {
    timestampFeature =
        backend.Device() && backend.Api().DeviceHasFeature(backend.Device(), FeatureName::TimestampQuery) ? 1 : 0;
    KE_LOG_INFO("RenderGpuTimers: {}", timestampFeature == 1
                                           ? "timestamp queries on (pass boundaries only; the browser quantizes them "
                                             "coarsely)"
                                           : "the timestamp-query feature is unavailable");
  }
  if (stats) stats->gpuTimingsValid = timestampFeature == 1 ? 1 : 0;
  if (drawPicture && stats && timestampFeature == 1 && AcquirePassTimestampSet(activeTimestamps)) {
    // The set is tied to this frame's fence and number, so its timings can be matched to the frame
    // later.
    activeTimestamps->fenceSerial = fence;
    activeTimestamps->frameNumber = frame.mFrameIndex;
    state.timestamps = activeTimestamps.get();
  }
  size_t scopeCursor = 0;
  // Called for each operation, also for skipped ones, and once more after the last, so that a
  // scope marker is not lost along with a skipped operation.
  auto scopes = [&](uint32_t at) {
    if (stats) ReplayStatistics::ApplyTimingScopesAt(scopeCursor, frame, at, *stats);
  };
  auto passOf = [&](size_t i) { return i < dp.operationPass.size() ? dp.operationPass[i] : kNoDerivedPass; };
  const FrameAssetTable& t = frame.mAssets;
  const uint8_t* arena = frame.mPayload.Data();
  const size_t count = frame.mOperations.size();
  for (size_t i = 0; i < count; ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (drawPicture) {
      if (i > 0) {
        // The previous operation's pass is closed before a new one is opened. A pass that starts
        // at operation 4 and has 3 operations covers 4 to 6 and is ended when the loop reaches 7;
        // one that reaches the end of the list is closed after the loop.
        const uint32_t p = passOf(i - 1);
        if (p != kNoDerivedPass && p < dp.passes.size() && dp.passes[p].firstOperation + dp.passes[p].operationCount == i)
          EndPass(state);
      }
      const uint32_t p = passOf(i);
      if (p != kNoDerivedPass && p < dp.passes.size() && dp.passes[p].firstOperation == i)
        BeginPass(state, dp.passes[p]);
    }
    // The pass boundaries above are handled before this test, so a pass still opens when its first
    // operation is skipped.
    const bool skipped = (i < frame.mSkipFlags.size() && frame.mSkipFlags[i]) || (!drawPicture && !IsResourceWrite(op.kind));
    if (skipped) {
      if (drawPicture && stats) ++stats->skippedOperations;
      scopes(uint32_t(i));
      continue;
    }
    const uint32_t kind = uint32_t(op.kind);
    // This operation has already taken effect through the load operation of its pass. Running it
    // again would be wrong in the middle of the pass, so it is only counted as executed.
    if (drawPicture && i < dp.passLoad.size() && dp.passLoad[i]) {
      if (stats) {
        ++stats->operationsExecuted;
        ++stats->operationKindCounts[kind % kTimedOperationKinds];
      }
      scopes(uint32_t(i));
      continue;
    }
    const RecordedDraw* draw = op.kind == RecordedOperationKind::Draw && op.tableIndex < frame.mDraws.size()
                                   ? &frame.mDraws[op.tableIndex]
                                   : nullptr;
    // A stage outside the timed range is counted under stage 0, which keeps the array index valid.
    const uint32_t stage = draw ? (draw->renderStage < kTimedRenderStages ? draw->renderStage : 0) : 0;
    ScopedCpuTimer opTimer(stats ? &stats->operationKindMilliseconds[kind % kTimedOperationKinds] : nullptr,
                           stats && draw ? &stats->drawStageMilliseconds[stage] : nullptr);
    scopes(uint32_t(i));
    if (!KeepsPassOpen(op.kind)) EndPass(state);
    // Only the two kinds of write read the payload. A buffer write flagged noData keeps a null
    // pointer, which the case below takes as success with nothing to write.
    const uint8_t* data = (op.kind == RecordedOperationKind::TextureWrite ||
                           (op.kind == RecordedOperationKind::BufferWrite && !op.noData)) && arena
                              ? arena + op.payloadOffset
                              : nullptr;
    bool ok = false;
    switch (op.kind) {
      case RecordedOperationKind::Draw: ok = draw && ExecuteDraw(state, *draw); break;
      case RecordedOperationKind::BufferWrite: {
        auto* b = static_cast<BufferBase*>(ResolveLiveStorageA(t, op.secondAsset));
        // The staged copy is tried first because it keeps the recorded order; the backend's own
        // write takes over when staging refuses, for example for a size that is not a multiple of
        // 4.
        ok = b && (!data || StageBufferWrite(fence, b, op.destinationOffset, data, op.size) ||
                   backend.WriteBufferOnOwner(b, op.destinationOffset, data, op.size, op.userWord));
        break;
      }
      case RecordedOperationKind::BufferCopy: {
        auto* a = static_cast<BufferBase*>(ResolveLiveStorageA(t, op.firstAsset));
        auto* b = static_cast<BufferBase*>(ResolveLiveStorageA(t, op.secondAsset));
        ok = a && b && backend.CopyBufferOnOwner(a, op.sourceOffset, b, op.destinationOffset, op.size);
        break;
      }
      case RecordedOperationKind::TextureWrite: {
        auto* tex = static_cast<TextureBase*>(ResolveLiveStorageB(t, op.secondAsset));
        ok = tex && data &&
             backend.WriteTextureOnOwner(tex, op.region, 0, op.levelCount, PixelFormat(op.dataFormat), data, op.userWord);
        break;
      }
      case RecordedOperationKind::MipmapGeneration: {
        auto* tex = static_cast<TextureBase*>(ResolveLiveStorageB(t, op.secondAsset));
        ok = tex && backend.GenerateMipmapsOnOwner(tex);
        break;
      }
      case RecordedOperationKind::TargetClear:
      case RecordedOperationKind::ColourClear:
      case RecordedOperationKind::DepthClear: {
        RenderTargetBase* target = nullptr;
        if (op.secondAsset.IsValid()) {
          target = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, op.secondAsset));
          // Leaves ok false. A null target would mean the surface, so a target that has gone must
          // not reach the clear calls.
          if (!target) break;
        }
        std::array<std::array<uint32_t, 4>, kMaxClearValues> values{};
        // The values are copied as raw bits, since whether a word is a float or an integer depends
        // on the attachment.
        for (size_t v = 0; v < kMaxClearValues; ++v) std::memcpy(values[v].data(), op.clearValues[v].data(), 16);
        if (op.kind == RecordedOperationKind::TargetClear) {
          ok = backend.ClearTargetOnOwner(target, op.attachmentMask, values.data());
        } else if (op.kind == RecordedOperationKind::ColourClear) {
          const std::array<float, 4> c{FloatOf(values[0][0]), FloatOf(values[0][1]), FloatOf(values[0][2]),
                                       FloatOf(values[0][3])};
          ok = backend.ClearColorOnOwner(target, c);
        } else {
          ok = backend.ClearDepthOnOwner(target, FloatOf(values[0][0]));
        }
        break;
      }
      case RecordedOperationKind::TargetBlit:
      case RecordedOperationKind::ColourCopy: {
        auto* source = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, op.firstAsset));
        RenderTargetBase* destination = nullptr;
        if (op.secondAsset.IsValid()) destination = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, op.secondAsset));
        // The destination may be null only if none was recorded, which stands for the surface; the
        // source must always resolve.
        if (!source || (op.secondAsset.IsValid() && !destination)) break;
        const TargetRect sr{op.sourceRect[0], op.sourceRect[1], op.sourceRect[2], op.sourceRect[3]};
        const TargetRect dr{op.destinationRect[0], op.destinationRect[1], op.destinationRect[2], op.destinationRect[3]};
        ok = op.kind == RecordedOperationKind::TargetBlit
                 ? backend.BlitRenderTargetOnOwner(source, sr, destination, dr, op.attachmentMask, BlitOptions{})
                 : backend.CopyColorOnOwner(source, destination, sr, dr);
        break;
      }
      case RecordedOperationKind::FullscreenPass: ok = ExecuteFullscreenEffect(state, op); break;
      case RecordedOperationKind::UiWindow: ok = ExecuteUiPass(state, op); break;
      case RecordedOperationKind::DebugRegionBegin: {
        const char* label = Label(frame, op);
        if (backend.DebugLevel() > 0) {
          // A group has to be opened and closed on the same encoder. Inside a pass it goes to the
          // pass encoder and is counted, so that EndPass can pop whatever is still open.
          if (!state.pass) backend.BeginRegionOnOwner(label);
          else {
            backend.Api().RenderPassEncoderPushDebugGroup(state.pass, *label ? WGPUStringView{label, WGPU_STRLEN}
                                                                             : WGPUStringView{nullptr, 0});
            ++state.debugGroups;
          }
        }
        ++carriedRegionDepth;
        ok = true;
        break;
      }
      case RecordedOperationKind::DebugRegionEnd:
        if (!state.pass) backend.EndRegionOnOwner();
        else if (state.debugGroups > 0) {
          backend.Api().RenderPassEncoderPopDebugGroup(state.pass);
          --state.debugGroups;
        }
        if (carriedRegionDepth > 0) --carriedRegionDepth;
        ok = true;
        break;
      case RecordedOperationKind::DebugMarker: {
        const char* label = Label(frame, op);
        if (state.pass && backend.DebugLevel() > 0)
          backend.Api().RenderPassEncoderInsertDebugMarker(state.pass, LabelView(label));
        else backend.InsertMarkerOnOwner(label);
        ok = true;
        break;
      }
    }
    // Stopped here so that the bookkeeping below is not counted as time of the operation.
    opTimer.Stop();
    if (ok) {
      if (stats) {
        ++stats->operationsExecuted;
        ++stats->operationKindCounts[kind % kTimedOperationKinds];
        if (draw) {
          const auto* rt = draw->target.IsValid()
                               ? static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, draw->target))
                               : nullptr;
          // A draw without a target of its own is listed under identity 0 with the size of its
          // viewport.
          ReplayStatistics::CountTargetPass(*stats, rt ? rt->Identity() : 0, rt ? rt->Name() : nullptr,
                                            rt ? rt->Description().width : uint32_t(draw->viewport.width),
                                            rt ? rt->Description().height : uint32_t(draw->viewport.height),
                                            draw->rangeCount, draw->renderStage);
        }
      }
      continue;
    }
    if (stats) ++stats->replayFailures;
    const char* name = RecordedOperationKindName(kind);
    // Logged once per kind of operation, so a failure that repeats each frame does not fill the
    // log; the counter above still counts each one.
    if (LogOnce("replay", name, 0))
      KE_LOG_WARN("RenderFrameReplay: frame {} {} operation {} failed and was skipped", frame.mFrameIndex, name, i);
  }
  // Closes a pass that runs to the end of the list, together with its pending copies. It has to
  // come before FinishTimestamps, because those copies can still take timestamp pairs.
  EndPass(state);
  scopes(uint32_t(count));
  loop.Stop();
  FinishTimestamps();
  return true;
}

} // namespace ke::render
