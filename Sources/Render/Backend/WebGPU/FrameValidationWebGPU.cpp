// Validation of a published frame against live resources and WebGPU's limits, and the
// resolution of its assets to live storage.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ShaderBindingPlan.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"

namespace ke::render {

namespace {

// Subtracts instead of adding, so a huge offset or size cannot wrap past the test. With offset 90,
// size 20 and total 100, the remaining 10 bytes are fewer than 20 and the range is refused. An
// empty range at offset == total passes.
bool Within(uint64_t offset, uint64_t size, uint64_t total) noexcept { return offset <= total && size <= total - offset; }

BufferBase* Buffer(const FrameAssetTable& t, FrameAssetRef r)
{
  return static_cast<BufferBase*>(ResolveLiveStorageA(t, r));
}

} // namespace

// A constant reference that names this block's bytes in the frame's snapshot table.
bool SnapshotMatchesFrame(const FrameRecording& frame, const CapturedConstantBlock& b)
{
  const ConstantSnapshotStore& store = frame.mSnapshots;
  const uint32_t index = b.snapshot.low;
  // The low half of the reference is a 1-based index, so with three snapshots 1 to 3 are accepted
  // and 3 reads snapshots[2]. The high half must equal the store's current generation, otherwise
  // an index left from earlier contents could name another block's bytes.
  if (b.size == 0 || index == 0 || b.snapshot.high != store.generation || index > store.snapshots.size())
    return false;
  const ConstantSnapshot& snap = store.snapshots[index - 1];
  // The key and its detail switch together: a non-zero logical key pairs with keyDetail, otherwise
  // the buffer handle pairs with the allocation offset. Changing only one of the two lines would
  // compare values of different kinds.
  const uint64_t key = b.logicalKey != 0 ? b.logicalKey : b.buffer.ToU64();
  const uint32_t field = b.logicalKey != 0 ? b.keyDetail : b.allocationOffset;
  // The snapshot's bytes must also lie inside the arena: the upload copies them from there,
  // and a record pointing past its end would be read out of bounds.
  return snap.key == key && snap.keyDetail == field && snap.size == b.size && store.arena.Data() != nullptr &&
         Within(snap.arenaOffset, snap.size, store.arena.Length());
}

// Returns true for every state but Ready, so the loud walk leaves the operation out without also
// reporting it as invalid. Each log line goes through LogOnce; the failure one is keyed by
// pipeline name, the linking one has a single key for all pipelines.
bool RenderFrameReplayWebGPU::Impl::WaitsForProgram(const PipelineBase* pipeline, uint64_t frameIndex)
{
  const auto* p = static_cast<const PipelineStorageWebGPU*>(pipeline);
  // An unresolved pipeline is not waiting: false sends the draw on to ValidateDraw, which rejects
  // the null pipeline.
  if (!p || p->state == PipelineState::Ready) return false;
  if (p->state == PipelineState::Failed) {
    if (LogOnce("program failed", p->Name(), 0))
      KE_LOG_WARN("RenderFrameReplay: operations of pipeline {} are left out, its shaders failed", p->Name());
    return true;
  }
  if (LogOnce("program linking", "", 0))
    KE_LOG_INFO("RenderFrameReplay: frame {} leaves operations out while their shaders translate", frameIndex);
  return true;
}

// Counts and list sizes are checked before anything is indexed by them, then references are
// resolved, and last each range is measured against its buffers. The frame is never written here;
// the caller sets the skip flag when this returns false.
bool RenderFrameReplayWebGPU::Impl::ValidateDraw(const FrameRecording& frame, const RecordedDraw& d)
{
  const FrameAssetTable& t = frame.mAssets;
  // Must precede the stream loops: the local streams array holds kMaxDrawStreams entries and is
  // indexed up to streamCount.
  if (d.streamCount > kMaxDrawStreams) return false;
  if (d.rangeCount < 1 || d.rangeCount > kMaxDrawRanges || d.ranges.size() != d.rangeCount) return false;
  if (d.blocks.size() > 64 || d.textures.size() > 64 || d.values.size() > 512) return false;
  if (d.payload.size() > 0xFFFFFFFFull) return false;
  const auto* pipeline = static_cast<const PipelineBase*>(ResolveLiveStorageD(t, d.pipeline));
  // A draw may name no target at all; only a reference that is valid but no longer resolves fails.
  if (!pipeline || (d.target.IsValid() && !ResolveLiveStorageC(t, d.target))) return false;
  if (!d.values.empty()) {
    if (LogOnce("loose constants", pipeline->Name(), 0))
      KE_LOG_WARN("RenderFrameReplay: draws of pipeline {} carry loose constants, which WebGPU cannot bind",
                  pipeline->Name());
    return false;
  }
  for (const CapturedConstantBlock& b : d.blocks)
    if (!SnapshotMatchesFrame(frame, b)) return false;
  // The per-range blocks form one flat list, so its length must be exactly the product: 2 blocks
  // per range over 3 ranges need 6 entries. The per-range textures below follow the same rule.
  if (d.blocksPerRange > 8 || d.perRangeBlocks.size() != size_t(d.blocksPerRange) * d.rangeCount) return false;
  for (const CapturedConstantBlock& b : d.perRangeBlocks)
    if (!SnapshotMatchesFrame(frame, b)) return false;
  auto textureBindingResolves = [&](const CapturedTextureBinding& b) {
    return ResolveLiveStorageB(t, b.texture) && ResolveLiveStorageE(t, b.sampler);
  };
  for (const CapturedTextureBinding& b : d.textures)
    if (!textureBindingResolves(b)) return false;
  if (d.texturesPerRange > 8 || d.perRangeTextures.size() != size_t(d.texturesPerRange) * d.rangeCount) return false;
  for (const CapturedTextureBinding& b : d.perRangeTextures)
    if (!textureBindingResolves(b)) return false;
  std::array<const BufferBase*, kMaxDrawStreams> streams{};
  for (uint32_t s = 0; s < d.streamCount; ++s) {
    const DrawStreamBinding& v = d.vertexStreams[s];
    streams[s] = Buffer(t, v.buffer);
    // WebGPU requires vertex buffer offsets to be multiples of 4. The bound of 8 equals the number
    // of vertex slots ReplayPassState holds.
    if (!streams[s] || v.baseOffset % 4 != 0 || v.streamWord >= 8) return false;
  }
  const BufferBase* indexBuffer = nullptr;
  // No index buffer means a non-indexed draw. One that is named but does not resolve fails the
  // draw, so its ranges are never reinterpreted as plain vertex ranges.
  if (d.indexStream.buffer.IsValid()) {
    indexBuffer = Buffer(t, d.indexStream.buffer);
    if (!indexBuffer) return false;
  }
  const bool indexed = indexBuffer != nullptr;
  for (const DrawRange& r : d.ranges) {
    // The sums are made in 64 bits so that they cannot wrap: first 0xFFFFFFFF with count 1 gives
    // 0x100000000 and is refused. Refusing a zero count also keeps first + count - 1 below from
    // underflowing. An instance count of 0 is accepted.
    if (r.count == 0 || uint64_t(r.first) + r.count > 0xFFFFFFFFull ||
        uint64_t(r.firstInstance) + r.instanceCount > 0xFFFFFFFFull)
      return false;
    if (indexed) {
      const DrawStreamBinding& ix = d.indexStream;
      const GfxVertexComponentFormat f = ix.attributes[0].format;
      if (ix.attributeCount != 1 || (f != GfxVertexComponentFormat::UInt16 && f != GfxVertexComponentFormat::UInt32))
        return false;
      const uint64_t element = VertexFormatSize(f);
      if (ix.baseOffset % element != 0) return false;
      // The range's end in bytes must fit the index buffer. For 16-bit indices with first 6, count
      // 30 and base offset 128, the end is 36 * 2 + 128 = 200, so a 200-byte buffer passes and a
      // 199-byte one fails.
      if ((uint64_t(r.first) + r.count) * element + ix.baseOffset > indexBuffer->Description().size) return false;
    }
    for (uint32_t s = 0; s < d.streamCount; ++s) {
      const DrawStreamBinding& v = d.vertexStreams[s];
      if (v.attributeCount < 1 || v.attributeCount > kMaxVertexAttributes || v.stride == 0) return false;
      uint64_t last = 0;
      // An instance count of 0 is measured as 1, so the subtraction cannot go below firstInstance.
      if (v.perInstance) last = uint64_t(r.firstInstance) + std::max<uint32_t>(r.instanceCount, 1) - 1;
      else if (!indexed) last = uint64_t(r.first) + r.count - 1;
      else continue; // the indices decide which vertices an indexed draw reads
      for (uint32_t a = 0; a < v.attributeCount; ++a) {
        const uint64_t size = VertexFormatSize(v.attributes[a].format);
        if (size == 0) return false;
        // Measures to the end of the attribute in the last element read, not to a whole final
        // stride. With stride 16, base offset 0 and last 29, a 4-byte attribute at offset 12 ends
        // at 464 + 4 + 12 = 480, while one at offset 0 ends at 468 and needs no more than that.
        if (uint64_t(v.baseOffset) + uint64_t(v.stride) * last + size + v.attributes[a].offset >
            streams[s]->Description().size)
          return false;
      }
    }
  }
  return true;
}

namespace {

// The walk over a frame's operations. Loud, it marks the operations that do not validate
// in the skip flags, logs them and gives the frame's verdict (`ok` is the structure's).
// Quiet, it writes and logs nothing, checks each operation's structure as well, and gives
// true only when the loud walk would find nothing to mark or log and return true: most
// frames then validate in one walk over their records instead of two.
constexpr size_t kPrefetchAhead = 16;

// The skip flags must already hold one entry per operation and must not be resized during the
// walk, which reads them through a raw pointer. A quiet walk stops at its first doubt; having
// written nothing, it leaves the loud walk to start again from the same flags.
template <bool kQuiet>
bool WalkOperations(RenderFrameReplayWebGPU::Impl& replay, FrameRecording& frame, bool ok)
{
  const FrameAssetTable& t = frame.mAssets;
  const uint64_t uploadBytes = frame.mPayload.Length();
  // Nothing is created or released while a frame validates: consecutive operations on one
  // buffer resolve it once.
  FrameAssetRef lastBufferRef;
  const BufferBase* lastBuffer = nullptr;
  // Keeps only the last buffer resolved. A null result is not reused, so a reference that failed
  // is looked up again.
  auto buffer = [&](FrameAssetRef r) -> const BufferBase* {
    if (r.ToU64() != lastBufferRef.ToU64() || !lastBuffer) {
      lastBuffer = Buffer(t, r);
      lastBufferRef = r;
    }
    return lastBuffer;
  };
  auto target = [&](FrameAssetRef r) { return ResolveLiveStorageC(t, r) != nullptr; };
  // An invalid reference stands for the default target here, so only a named target that no longer
  // resolves fails.
  auto targetOrDefault = [&](FrameAssetRef r) { return !r.IsValid() || target(r); };
  // Starts from the regions carried into this frame: with a carried depth of 1, a frame holding a
  // single region end finishes at 0 and balances. The walk does not write the new depth back.
  uint64_t depth = replay.carriedRegionDepth;
  const size_t count = frame.mOperations.size();
  const RecordedOperation* ops = frame.mOperations.data();
  const uint8_t* skip = frame.mSkipFlags.data();
  for (size_t i = 0; i < count; ++i) {
    const RecordedOperation& op = ops[i];
    // A record spans four cache lines and the checks branch on what they read: asked for
    // early, the next records' lines are there when the walk gets to them.
    if (i + kPrefetchAhead < count) {
      __builtin_prefetch(&ops[i + kPrefetchAhead]);
      __builtin_prefetch(&ops[i + kPrefetchAhead].noData);
    }
    // Operations already marked stay marked and their resources are not looked up. A marked region
    // begin or end does not change the depth either.
    if (skip[i]) {
      if (kQuiet && !ValidRecordedOperation(frame, op)) return false;
      continue;
    }
    bool valid = false;
    switch (op.kind) {
      case RecordedOperationKind::Draw: {
        // The draw table can be longer than the part in use, so both bounds are tested. Breaking
        // out leaves valid false, and the operation is treated as invalid below.
        if (op.tableIndex >= frame.mDrawsInUse || op.tableIndex >= frame.mDraws.size()) break;
        const RecordedDraw& d = frame.mDraws[op.tableIndex];
        const auto* pipeline = static_cast<const PipelineBase*>(ResolveLiveStorageD(t, d.pipeline));
        if (kQuiet) {
          const auto* p = static_cast<const PipelineStorageWebGPU*>(pipeline);
          // Waiting and loose constants are logged.
          if ((p && p->state != PipelineState::Ready) || !d.values.empty()) return false;
        } else if (replay.WaitsForProgram(pipeline, frame.mFrameIndex)) {
          // Continuing here bypasses the invalid-operation warning, since WaitsForProgram has done
          // its own logging.
          frame.mSkipFlags[i] = 1;
          continue;
        }
        valid = replay.ValidateDraw(frame, d);
        break;
      }
      case RecordedOperationKind::BufferWrite: {
        const BufferBase* b = buffer(op.secondAsset);
        // A write without data is checked only against its destination, because its payload range
        // is not needed.
        valid = b && Within(op.destinationOffset, op.size, b->Description().size) &&
                (op.noData || Within(op.payloadOffset, op.size, uploadBytes));
        break;
      }
      case RecordedOperationKind::BufferCopy: {
        // Resolved without the one-entry cache, so a run of copies into one destination does not
        // evict that destination each time.
        const BufferBase* a = Buffer(t, op.firstAsset);
        const BufferBase* b = buffer(op.secondAsset);
        valid = a && b && Within(op.sourceOffset, op.size, a->Description().size) &&
                Within(op.destinationOffset, op.size, b->Description().size);
        break;
      }
      case RecordedOperationKind::TextureWrite: {
        // The upload reads the region's bytes: they must lie within what was recorded.
        const auto* tex = static_cast<const TextureBase*>(ResolveLiveStorageB(t, op.secondAsset));
        // A missing texture gives 0 bytes, and 0 is refused below. The recorded size may exceed
        // what the region needs but not fall short of it.
        const uint64_t regionBytes =
            tex ? TextureWritePayloadSize(tex->Description(), op.region, PixelFormat(op.dataFormat)) : 0;
        valid = tex && Within(op.payloadOffset, op.size, uploadBytes) && regionBytes != 0 && regionBytes <= op.size;
        break;
      }
      case RecordedOperationKind::MipmapGeneration: valid = ResolveLiveStorageB(t, op.secondAsset) != nullptr; break;
      case RecordedOperationKind::TargetClear:
      case RecordedOperationKind::TargetBlit:
        valid = targetOrDefault(op.firstAsset) && targetOrDefault(op.secondAsset);
        break;
      case RecordedOperationKind::ColourClear:
      case RecordedOperationKind::DepthClear: valid = target(op.secondAsset); break;
      case RecordedOperationKind::ColourCopy: valid = target(op.firstAsset) && target(op.secondAsset); break;
      case RecordedOperationKind::FullscreenPass: {
        if (op.tableIndex >= frame.mFullscreenPasses.size() || op.tableIndex >= frame.mPreparedFullscreenPasses.size())
          break;
        // The resource checks below do not cover everything the structure check does for this
        // kind, so the quiet walk runs it explicitly.
        if (kQuiet && !ValidRecordedOperation(frame, op)) return false;
        const RecordedFullscreenPass& pass = frame.mFullscreenPasses[op.tableIndex];
        const PreparedFullscreenPass& prepared = frame.mPreparedFullscreenPasses[op.tableIndex];
        valid = target(prepared.outputTarget) && target(op.firstAsset);
        // A pass without a pipeline needs only its two targets; geometry, textures and inputs are
        // checked only when there is one.
        if (!valid || !pass.pipeline.IsValid()) break;
        valid = ResolveLiveStorageD(t, pass.pipeline) && Buffer(t, prepared.geometry) &&
                (!pass.texture1.IsValid() || ResolveLiveStorageB(t, pass.texture1)) &&
                (!pass.texture2.IsValid() || ResolveLiveStorageB(t, pass.texture2));
        for (FrameAssetRef input : prepared.inputTargets)
          if (input.IsValid() && !target(input)) valid = false;
        break;
      }
      case RecordedOperationKind::UiWindow:
        // Both table bounds come first because the prepared window is indexed right after them.
        valid = op.tableIndex < frame.mUiWindows.size() && op.tableIndex < frame.mPreparedUiWindows.size() &&
                Buffer(t, frame.mPreparedUiWindows[op.tableIndex].vertexBuffer) &&
                Buffer(t, frame.mPreparedUiWindows[op.tableIndex].indexBuffer);
        break;
      case RecordedOperationKind::DebugRegionBegin:
        // A region too many, or a payload range outside the recorded bytes, fails the whole frame
        // instead of marking one operation. The loud walk still counts the region, so the ends
        // that follow keep pairing up and later operations are still marked.
        if (!(ok && depth < kWebGPUMaxRegionDepth && Within(op.payloadOffset, op.size, uploadBytes))) ok = false;
        if (kQuiet && !(ok && ValidRecordedOperation(frame, op))) return false;
        ++depth;
        continue;
      case RecordedOperationKind::DebugRegionEnd:
        // An end with nothing open fails the frame. The depth then stays at 0, since decrementing
        // the unsigned counter would wrap it.
        ok = ok && depth != 0;
        if (kQuiet && !ok) return false;
        if (depth != 0) --depth;
        continue;
      case RecordedOperationKind::DebugMarker:
        if (kQuiet && !ValidRecordedOperation(frame, op)) return false;
        continue;
    }
    // The checks above imply the structure's for every other kind.
    if (valid) continue;
    if (kQuiet) return false;
    // Marking does not touch ok: a frame with invalid operations is still accepted and goes on
    // without them.
    frame.mSkipFlags[i] = 1;
    const char* name = RecordedOperationKindName(uint32_t(op.kind));
    if (replay.LogOnce("invalid operation", name, 0))
      KE_LOG_WARN("RenderFrameReplay: frame {} {} operation {} skipped, it does not validate (draw {}, offset {}, "
                  "size {})",
                  frame.mFrameIndex, name, i, op.tableIndex, op.destinationOffset, op.size);
  }
  if (depth == 0) return ok;
  if (kQuiet) return false;
  if (replay.LogOnce("debug regions", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} has {} unclosed debug regions in {} operations", frame.mFrameIndex, depth,
                frame.mOperations.size());
  return false;
}

} // namespace

// Tries the silent walk first and repeats the work loudly only when something has to be marked or
// logged.
bool RenderFrameReplayWebGPU::Impl::ValidateRecording(FrameRecording& frame)
{
  // The resize keeps flags set before this call and adds zeros only for operations that have none
  // yet.
  frame.mSkipFlags.resize(frame.mOperations.size(), 0);
  if (ValidateFrameLayout(frame) && WalkOperations<true>(*this, frame, true)) return true;
  const bool ok = ValidateFrameStructure(frame);
  if (!ok && LogOnce("layout", "", 0))
    KE_LOG_WARN("RenderFrameReplay: frame {} has invalid layout (viewport {}, scissor {}, operations {})",
                frame.mFrameIndex, frame.mViewport.width >= 1 && frame.mViewport.height >= 1,
                frame.mViewport.scissorWidth >= 1 && frame.mViewport.scissorHeight >= 1, frame.mOperations.size());
  // The walk runs even when the structure is broken, so the operations still get their marks;
  // passing ok as false makes the result false whatever it finds.
  return WalkOperations<false>(*this, frame, ok);
}

// The first class in kOrder with a valid, owned handle decides the outcome, and later classes are
// not tried if it fails. An asset with both a render target and a texture handle therefore
// resolves as a target or not at all.
bool RenderFrameReplayWebGPU::Impl::ResolveFrameAsset(FrameAsset& a)
{
  if (a.resolvedStorage) return true;
  static constexpr FrameAssetClass kOrder[] = {FrameAssetClass::Pipeline, FrameAssetClass::RenderTarget,
                                               FrameAssetClass::Buffer, FrameAssetClass::Texture,
                                               FrameAssetClass::Sampler};
  for (FrameAssetClass c : kOrder) {
    const ResourceHandle& h = a.handles[uint32_t(c)];
    if (!h.IsValid() || !h.GetOwner()) continue;
    // A resource still waiting in the creation queue is made now, on the owner thread.
    if (h.GetOwner()->GetState(h.GetId()) == 1 && backend.IsRenderOwnerThread()) backend.DrainPendingQueue();
    switch (c) {
      case FrameAssetClass::Pipeline: {
        auto* p = static_cast<PipelineStorageWebGPU*>(backend.PipelineStorageOf(h));
        // A pipeline without a binding plan, or with one that does not validate, stays unresolved,
        // and draws naming it are then left out.
        if (p && p->bindingPlan && ValidateBindingPlan(*p->bindingPlan)) a.resolvedStorage = p;
        break;
      }
      case FrameAssetClass::RenderTarget: {
        RenderTargetBase* source = backend.RenderTargetStorageOf(h);
        // A target re-made since the frame was recorded no longer holds what the frame drew.
        if (!source || (a.targetStamp != 0 && source->Description().word != a.targetStamp)) return false;
        // A target with no attachment or more than five cannot be captured here and does not
        // resolve (the GL replay draws into such a target as it stands).
        const size_t attachments = source->Attachments().size();
        if (attachments == 0 || attachments > 5) return false;
        ResourceRef captured = capturedTargets.Capture(backend, *source);
        // The asset resolves to the captured target's storage, not the live source's. The storage
        // is read before the next line moves the handle into the asset.
        if (captured.IsValid()) a.resolvedStorage = captured.GetStorage();
        a.extraHandle = std::move(captured.Handle());
        break;
      }
      case FrameAssetClass::Buffer: a.resolvedStorage = backend.BufferStorageOf(h); break;
      case FrameAssetClass::Texture: a.resolvedStorage = backend.TextureStorageOf(h); break;
      case FrameAssetClass::Sampler: a.resolvedStorage = backend.SamplerStorageOf(h); break;
    }
    return a.resolvedStorage != nullptr;
  }
  return false;
}

} // namespace ke::render
