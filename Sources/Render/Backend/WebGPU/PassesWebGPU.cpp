// The replay of fullscreen passes (a triangle over the output with up to four inputs, or a
// scaled blit without a pipeline) and UI windows (indexed geometry, one draw per command),
// both inside the pass the replay opened for them.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/Common/SampledPipeline.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>

namespace ke::render {

using namespace wgpu;

// The divisor applied to the source size of a fullscreen pass. Codes 0 and 4 keep the full size, 3
// gives an eighth, and every other value falls to a half: a 1920 wide source becomes 240 with code
// 3 and 960 with code 1.
uint32_t FullscreenScaleDivisor(uint32_t scaleCode) noexcept
{
  return scaleCode == 0 || scaleCode == 4 ? 1 : scaleCode == 3 ? 8 : 2;
}

namespace {

// Writes one edge of a timing region. A call with opens true needs a matching call with opens
// false and the same stage and identity. Without statistics it does nothing, so callers pass stats
// unchecked.
void OpenRegion(BackendFrameStats* stats, uint32_t stage, uint64_t identity, uint32_t width, uint32_t height,
                bool opens)
{
  if (!stats) return;
  RecordedTimingScope scope;
  scope.scopeId = stage, scope.targetWord = identity, scope.width = width, scope.height = height;
  scope.scopeValue = -1, scope.opens = opens ? 1 : 0;
  ReplayStatistics::ApplyTimingScope(*stats, scope);
}

// Called once per draw issued, after BindDraw has succeeded. UI draws pass their index count, so
// for them verticesSubmitted counts indices, and a vertex shared by two triangles counts twice.
void CountDraw(BackendFrameStats* stats, uint32_t vertices)
{
  if (!stats) return;
  ReplayStatistics::AddRegionDraws(*stats, 1);
  ++stats->drawCalls;
  stats->verticesSubmitted += vertices;
  ++stats->instances;
}

void SetVertexBufferCached(const WgpuTable& api, ReplayPassState& state, uint32_t slot, WGPUBuffer buffer,
                           uint64_t size)
{
  ReplayPassState::VertexSlot& cached = state.vertex[slot];
  // A render pass starts with no buffers bound, so the cached slot holds good only for the pass
  // now in state.pass. The size is compared as well, since the same buffer with another range is a
  // different binding.
  if (cached.buffer == buffer && cached.offset == 0 && cached.size == size) return;
  api.RenderPassEncoderSetVertexBuffer(state.pass, slot, buffer, 0, size);
  cached = {buffer, 0, size};
}

} // namespace

bool RenderFrameReplayWebGPU::Impl::ExecuteFullscreenEffect(ReplayPassState& state, const RecordedOperation& op)
{
  FrameRecording& frame = *current;
  // The recorded and the prepared table are read with the same index, so it has to lie inside
  // both.
  if (op.tableIndex >= frame.mFullscreenPasses.size() || op.tableIndex >= frame.mPreparedFullscreenPasses.size())
    return false;
  const RecordedFullscreenPass& pass = frame.mFullscreenPasses[op.tableIndex];
  const PreparedFullscreenPass& prepared = frame.mPreparedFullscreenPasses[op.tableIndex];
  const FrameAssetTable& t = frame.mAssets;
  auto* source = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, op.firstAsset));
  auto* output = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, prepared.outputTarget));
  if (!source || !output) return false;
  // The output size is derived from the source, not read from the output target, and integer
  // division drops the remainder: a 1918 by 1078 source with divisor 8 gives 239 by 134.
  const uint32_t divisor = FullscreenScaleDivisor(pass.outputKind);
  const uint32_t sw = source->Description().width, sh = source->Description().height;
  const uint32_t w = sw / divisor, h = sh / divisor;
  OpenRegion(stats, pass.renderStage, output->Identity(), w, h, true);
  // The destructor closes the region on every return below, failures included, which keeps opens
  // and closes paired. The pass is counted only if drew was set, and before the region closes.
  struct Close
  {
    BackendFrameStats* stats;
    uint32_t stage;
    const RenderTargetBase& output;
    uint32_t w, h;
    bool drew = false;
    ~Close()
    {
      if (stats && drew) ReplayStatistics::CountTargetPass(*stats, output.Identity(), output.Name(), w, h, 1, stage);
      OpenRegion(stats, stage, output.Identity(), w, h, false);
    }
  } close{stats, pass.renderStage, *output, w, h};

  if (!pass.pipeline.IsValid()) {
    // WebGPU accepts no other commands on an encoder while a render pass is open on it, so the
    // pass ends before the blit. Only the draw path below needs state.pass, hence its test comes
    // after this branch.
    EndPass(state);
    const bool ok = backend.BlitRenderTargetOnOwner(source, {0, 0, int32_t(sw), int32_t(sh)}, output,
                                                    {0, 0, int32_t(w), int32_t(h)}, uint64_t(RTAttachmentFlags::Color0),
                                                    kBlitOptionsNone);
    if (!ok) KE_LOG_ERROR("RenderFullscreen: {} blit failed", GetRenderStageName(pass.renderStage));
    close.drew = ok;
    return ok;
  }
  if (!state.pass) return false;
  auto* pipeline = static_cast<PipelineStorageWebGPU*>(static_cast<PipelineBase*>(ResolveLiveStorageD(t, pass.pipeline)));
  const SampledPipelineLayout* layout = pipeline ? pipeline->sampledPipeline.get() : nullptr;
  if (!layout) return false;
  auto* texture1 = static_cast<TextureBase*>(ResolveLiveStorageB(t, pass.texture1));
  auto* texture2 = static_cast<TextureBase*>(ResolveLiveStorageB(t, pass.texture2));
  Viewport v;
  v.width = int32_t(w), v.height = int32_t(h);
  v.scissorEnabled = 1, v.scissorWidth = int32_t(w), v.scissorHeight = int32_t(h);
  ApplyViewportAndScissor(backend, state, v);
  // This scratch vector is shared with the UI pass. Clearing keeps its capacity, and whatever the
  // previous draw left in it must go before new entries are added.
  std::vector<TextureBindingEntry>& textures = textureScratch;
  textures.clear();
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t kind = pass.inputKinds[i];
    // Kind 0 marks an unused input. Unit and sampler are picked by i, not by the position in
    // textures: with inputs 0 and 2 in use, the second entry still takes textureUnits[2].
    if (kind == 0) continue;
    auto* input = prepared.inputTargets[i].IsValid()
                      ? static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, prepared.inputTargets[i]))
                      : nullptr;
    auto* texture = static_cast<TextureStorageWebGPU*>(FullscreenInputSource(source, input, texture1, texture2, kind));
    if (!texture) return false;
    textures.push_back({layout->textureUnits[i], texture, static_cast<SamplerStorageWebGPU*>(layout->samplerStorages[i])});
  }
  auto* triangle = static_cast<BufferStorageWebGPU*>(static_cast<BufferBase*>(ResolveLiveStorageA(t, prepared.geometry)));
  if (!triangle || !triangle->Buffer()) return false;
  SetVertexBufferCached(backend.Api(), state, 0, triangle->Buffer(), triangle->Description().size);
  // The block count is capped at kMaxFullscreenBlocks, so a larger prepared count is cut short
  // instead of being passed on.
  const ConstantSet blocks{prepared.blocks.data(), std::min(prepared.blockCount, kMaxFullscreenBlocks)};
  const bool synchronous = (pass.flags & kFullscreenBake) != 0;
  // BindDraw returns false both for an error and for a draw it left out, and drawLeftOut tells
  // them apart. A left-out draw counts as success, but drew stays false and no copy back is
  // queued. The flag is reset so that the next draw does not inherit it.
  if (!BindDraw(state, *pipeline, &blocks, 1, textures, 0, synchronous)) {
    const bool leftOut = state.drawLeftOut;
    state.drawLeftOut = false;
    return leftOut;
  }
  backend.Api().RenderPassEncoderDraw(state.pass, 3, 1, 0, 0);
  CountDraw(stats, 3);
  close.drew = true;
  // The copy from the output back to the source is only queued, because it cannot be recorded
  // while this pass is open. It covers just the drawn w by h area.
  if (pass.flags & kFullscreenCopyBack)
    state.copyBacks.push_back({output, source, TargetRect{0, 0, int32_t(w), int32_t(h)}, pass.renderStage});
  return true;
}

bool RenderFrameReplayWebGPU::Impl::ExecuteUiPass(ReplayPassState& state, const RecordedOperation& op)
{
  FrameRecording& frame = *current;
  if (op.tableIndex >= frame.mUiWindows.size() || op.tableIndex >= frame.mPreparedUiWindows.size()) return false;
  const RecordedUiWindow& window = frame.mUiWindows[op.tableIndex];
  const PreparedUiWindow& prepared = frame.mPreparedUiWindows[op.tableIndex];
  const FrameAssetTable& t = frame.mAssets;
  // A window without a valid target reference goes on with a null target and identity 0. A valid
  // reference that does not resolve is a failure instead.
  const FrameAssetRef targetRef = FrameAssetRef::FromU64(window.target);
  RenderTargetBase* target = nullptr;
  if (targetRef.IsValid()) {
    target = static_cast<RenderTargetBase*>(ResolveLiveStorageC(t, targetRef));
    if (!target) return false;
  }
  auto* vertices = static_cast<BufferStorageWebGPU*>(static_cast<BufferBase*>(ResolveLiveStorageA(t, prepared.vertexBuffer)));
  auto* indices = static_cast<BufferStorageWebGPU*>(static_cast<BufferBase*>(ResolveLiveStorageA(t, prepared.indexBuffer)));
  if (!vertices || !indices || !vertices->Buffer() || !indices->Buffer() || !state.pass) return false;
  // Negative sizes become 0 before the cast; -1 would otherwise turn into 4294967295.
  const uint32_t ww = uint32_t(std::max(window.viewport.width, 0)), wh = uint32_t(std::max(window.viewport.height, 0));
  const uint64_t identity = target ? target->Identity() : 0;
  OpenRegion(stats, kUiTimingSlot, identity, ww, wh, true);
  const WgpuTable& api = backend.Api();
  const int64_t W = int64_t(state.attachments.width), H = int64_t(state.attachments.height);
  const int64_t vw = std::min<int64_t>(ww, W), vh = std::min<int64_t>(wh, H);
  if (vw > 0 && vh > 0) api.RenderPassEncoderSetViewport(state.pass, 0, 0, float(vw), float(vh), 0.0f, 1.0f);
  if (W > 0 && H > 0) api.RenderPassEncoderSetScissorRect(state.pass, 0, 0, uint32_t(W), uint32_t(H));
  else api.RenderPassEncoderSetScissorRect(state.pass, 0, 0, 0, 0);
  SetVertexBufferCached(api, state, 0, vertices->Buffer(), vertices->Description().size);
  ReplayPassState::IndexSlot& cachedIndex = state.index;
  const uint64_t indexBytes = indices->Description().size;
  // Same rule as for vertex slots, with the index format as a further part of the comparison. The
  // cache is written right after the call so that it mirrors the encoder.
  if (cachedIndex.buffer != indices->Buffer() || cachedIndex.offset != 0 || cachedIndex.size != indexBytes ||
      cachedIndex.format != IndexFormat::Uint32) {
    api.RenderPassEncoderSetIndexBuffer(state.pass, indices->Buffer(), IndexFormat::Uint32, 0, indexBytes);
    cachedIndex = {indices->Buffer(), 0, indexBytes, IndexFormat::Uint32};
  }
  // The constant blocks of a window lie one after another, and each command takes as many as its
  // pipeline layout has. With firstBlock 10, blockCount 4 and two blocks per draw, the commands
  // get 10-11 and 12-13, and a third fails because 14 + 2 exceeds 14.
  uint64_t cursor = prepared.firstBlock;
  const uint64_t blockEnd = uint64_t(prepared.firstBlock) + prepared.blockCount;
  bool ok = true;
  uint32_t drawn = 0;
  std::vector<TextureBindingEntry>& textures = textureScratch;
  // Errors inside the loop break rather than return, so the region opened above is still closed at
  // the end.
  for (uint32_t i = 0; i < window.drawCommandCount && ok; ++i) {
    const uint64_t commandIndex = uint64_t(window.firstDrawCommand) + i;
    if (commandIndex >= frame.mUiDrawCommands.size()) {
      ok = false;
      break;
    }
    const RecordedUiDrawCommand& command = frame.mUiDrawCommands[commandIndex];
    // The entry index of a command is relative to its window. The sum is made in 64 bits so that
    // it cannot wrap round and pass the range test.
    const uint64_t entryIndex = uint64_t(window.firstTextureEntry) + command.textureEntryIndex;
    if (entryIndex >= frame.mUiTextureEntries.size()) {
      ok = false;
      break;
    }
    const RecordedUiTextureEntry& entry = frame.mUiTextureEntries[entryIndex];
    const uint64_t pipelineRef = (entry.flags & 0xFF) != 0 ? window.linearPipeline : window.nearestPipeline;
    auto* pipeline = static_cast<PipelineStorageWebGPU*>(
        static_cast<PipelineBase*>(ResolveLiveStorageD(t, FrameAssetRef::FromU64(pipelineRef))));
    auto* texture = static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(ResolveLiveStorageB(t, entry.texture)));
    const SampledPipelineLayout* layout = pipeline ? pipeline->sampledPipeline.get() : nullptr;
    if (!pipeline || !texture || !layout) {
      ok = false;
      break;
    }
    const uint64_t blocks = layout->blocks.size();
    if (cursor + blocks > blockEnd || cursor + blocks > frame.mLooseConstantBlocks.size()) {
      ok = false;
      break;
    }
    const ConstantSet set{frame.mLooseConstantBlocks.data() + cursor, size_t(blocks)};
    // The cursor moves before binding, so a command that is left out still uses up its blocks and
    // the following ones read their own.
    cursor += blocks;
    textures.clear();
    textures.push_back({layout->textureUnits[0], texture, static_cast<SamplerStorageWebGPU*>(layout->samplerStorages[0])});
    if (!BindDraw(state, *pipeline, &set, 1, textures, IndexFormat::Uint32, false)) {
      if (state.drawLeftOut) {
        state.drawLeftOut = false;
        continue;
      }
      ok = false;
      break;
    }
    api.RenderPassEncoderDrawIndexed(state.pass, command.indexCount, 1, command.firstIndex, 0, 0);
    CountDraw(stats, command.indexCount);
    ++drawn;
  }
  if (!ok) KE_LOG_ERROR("RenderUiWindow: draw failed");
  if (ok && stats)
    ReplayStatistics::CountTargetPass(*stats, identity, target ? target->Name() : nullptr, ww, wh,
                                      window.drawCommandCount, kUiTimingSlot);
  OpenRegion(stats, kUiTimingSlot, identity, ww, wh, false);
  return ok;
}

} // namespace ke::render
