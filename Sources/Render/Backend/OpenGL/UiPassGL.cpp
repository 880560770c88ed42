/*
 * Turns recorded UI windows into GL draws in two phases that share the frame's tables.
 * PrepareUiPassesGL checks each window operation, gets its geometry buffers and snapshots the
 * constant blocks of its commands; a window that fails any check is skipped whole. ExecuteUiPassGL
 * later walks the same commands in the same order, consuming those blocks with a running cursor,
 * so both phases must choose pipelines and count blocks alike. Buffers and the fullscreen stencil
 * target live in a resources object that the backend keeps between frames. Storage references are
 * resolved again at replay instead of carrying pointers over from preparation.
 */
#include "Render/Backend/OpenGL/UiPassGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/Backend/OpenGL/FullscreenPipeline.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ke::render {

namespace {

// The preparation site of a window whose program is still linking: left out without a word.
constexpr const char* kProgramWait = "program wait";
constexpr uint32_t kUiTransformBytes = 64;
// With the total fixed at 416 below, this comes to 416 - 64 - 16 = 336 bytes, or 84 words.
// Changing the recorded array trips the assert, because the pipelines' source word offsets depend
// on this arrangement.
constexpr uint32_t kUiCommandBytes = sizeof(RecordedUiDrawCommand::constantWords);
// Transform, the command's words, then the effect time as the first word of a vector.
constexpr uint32_t kUiSourceBytes = kUiTransformBytes + kUiCommandBytes + 16;
// Upper limit for one constant block, and the size of the stack buffer it is assembled in. A
// layout asking for more makes the window fail preparation.
constexpr uint32_t kUiBlockBytes = 512;
static_assert(kUiSourceBytes == 416);

using UiConstantSource = std::array<uint8_t, kUiSourceBytes>;

// Lays out the bytes that sourceWordOffset indexes: transform at 0, command words at 64, effect
// time at 400. Word offset 16 is therefore the first command word and word offset 100 the effect
// time. The initial fill keeps the last 12 bytes zero, so equal commands give equal bytes.
// Preparation and replay both call this, which keeps block constants and loose constants in
// agreement.
void FillUiConstantSource(const RecordedUiWindow& window, const RecordedUiDrawCommand& command, UiConstantSource& out)
{
  out.fill(0);
  std::memcpy(out.data(), window.windowWords.data(), kUiTransformBytes);
  std::memcpy(out.data() + kUiTransformBytes, command.constantWords.data(), kUiCommandBytes);
  std::memcpy(out.data() + kUiTransformBytes + kUiCommandBytes, &window.effectTime, 4);
}

// Mixes eight bytes per step and the remainder one byte at a time: 44 bytes take five word steps
// and four byte steps. The memcpy avoids unaligned reads. Words are read in native byte order, so
// the value suits an in-memory key and not a stored format.
uint64_t HashBytes(uint64_t h, std::span<const uint8_t> bytes) noexcept
{
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

PipelineGL* UiPipeline(const FrameAssetTable& table, uint64_t ref)
{
  return static_cast<PipelineGL*>(ResolveLiveStorageD(table, FrameAssetRef::FromU64(ref)));
}

// Only the low byte of the flags selects filtering: 0x01 is linear, while 0x100 still means
// nearest. Both phases must use this test, since it decides which pipeline's layout a command
// follows.
bool IsLinear(const RecordedUiTextureEntry& entry) { return (entry.flags & 0xFF) != 0; }

// Every index must name one of the window's vertices: the GPU would read past the buffer.
bool GeometryConsistent(const UiGeometry& g)
{
  // Empty data and partial elements are refused first, so the divisions below are exact and the
  // loop never reads past the end of the index bytes.
  if (g.vertices.empty() || g.vertices.size() % kUiVertexBytes != 0 || g.indices.empty() ||
      g.indices.size() % kUiIndexBytes != 0)
    return false;
  const uint64_t vertices = g.vertices.size() / kUiVertexBytes;
  for (size_t i = 0; i < g.indices.size(); i += kUiIndexBytes) {
    uint32_t index;
    std::memcpy(&index, g.indices.data() + i, 4);
    // Valid indices run from 0 to vertices - 1: with two vertices, 1 passes and 2 fails the
    // window.
    if (index >= vertices) return false;
  }
  return true;
}

// Returns null on success, otherwise the name of the check that failed. A failure can come after
// blocks were appended to the frame and prepared was partly filled; the caller undoes both, so
// early returns need no cleanup here.
const char* PrepareUiWindow(BackendGL& backend, ReplayPassHostGL& host, ReplayPassResourcesGL& resources,
                            FrameRecording& frame, const RecordedUiWindow& window, uint32_t windowIndex,
                            PreparedUiWindow& prepared)
{
  prepared = {};
  const FrameAssetTable& t = frame.mAssets;
  const FrameAssetRef target = FrameAssetRef::FromU64(window.target);
  if (target.IsValid() && !ResolveLiveStorageC(t, target)) return "target";
  PipelineGL* const pipelines[2] = {UiPipeline(t, window.nearestPipeline), UiPipeline(t, window.linearPipeline)};
  // Both pipelines must be usable even if the window's commands need only one of them, so the
  // command loop can index either without a null check. Slot 0 is the sampler that replay binds.
  for (PipelineGL* p : pipelines)
    if (!p || !p->SampledLayout() || p->SampledLayout()->samplerStorages[0] == nullptr) return "pipeline";
  for (PipelineGL* p : pipelines)
    if (host.PassWaitsForProgram(p, frame.mFrameIndex)) return kProgramWait;

  // The sums are widened to 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF + 2 would become 1
  // and pass the bounds test.
  if (uint64_t(window.firstTextureEntry) + window.textureEntryCount > frame.mUiTextureEntries.size() ||
      uint64_t(window.firstDrawCommand) + window.drawCommandCount > frame.mUiDrawCommands.size() ||
      window.geometryIndex >= frame.mUiGeometry.size() || !frame.mUiGeometry[window.geometryIndex])
    return "layout";
  for (uint32_t e = 0; e < window.textureEntryCount; ++e)
    if (!ResolveLiveStorageB(t, frame.mUiTextureEntries[window.firstTextureEntry + e].texture)) return "texture";

  const UiGeometry& geometry = *frame.mUiGeometry[window.geometryIndex];
  if (!GeometryConsistent(geometry)) return "geometry";
  // Comes after the geometry check so that inconsistent data is never uploaded. The current
  // generation goes in with the key; entries whose generation differs are erased once all windows
  // are prepared.
  const UiWindowBuffers* entry =
      EnsureUiWindowBuffers(backend, resources.uiBuffers, UiWindowKeyOf(windowIndex, geometry),
                            resources.uiGeneration, geometry.vertices, geometry.indices);
  if (!entry) return "geometry";
  // The frame refers to the buffers through its own asset table, so replay can still resolve them
  // after the cache has dropped the entry.
  prepared.vertexBuffer = InternBufferRef(frame.mAssets, entry->vertices);
  prepared.indexBuffer = InternBufferRef(frame.mAssets, entry->indices);
  if (!prepared.vertexBuffer.IsValid() || !prepared.indexBuffer.IsValid()) return "retention";
  prepared.indexCount = entry->indexCount;
  // A window's blocks form one contiguous run starting here, in command order and, within a
  // command, in layout order. Replay relies on exactly that order.
  prepared.firstBlock = uint32_t(frame.mLooseConstantBlocks.size());

  UiConstantSource source;
  for (uint32_t i = 0; i < window.drawCommandCount; ++i) {
    const RecordedUiDrawCommand& command = frame.mUiDrawCommands[window.firstDrawCommand + i];
    // With 600 indices, a command at 594 with 6 indices fits and one at 595 does not. An empty
    // command is refused too, and one bad command drops the entire window.
    if (command.indexCount == 0 || uint64_t(command.firstIndex) + command.indexCount > prepared.indexCount ||
        command.textureEntryIndex >= window.textureEntryCount)
      return "range";
    const bool linear = IsLinear(frame.mUiTextureEntries[window.firstTextureEntry + command.textureEntryIndex]);
    const uint64_t pipelineRef = linear ? window.linearPipeline : window.nearestPipeline;
    const SampledPipelineLayout& layout = *pipelines[linear ? 1 : 0]->SampledLayout();
    // Loose constants are sent from the same source at replay: they must fit it too.
    for (const SampledPipelineConstant& c : layout.constants)
      if (uint64_t(c.sourceWordOffset) * 4 + c.byteSize > kUiSourceBytes) return "constant layout";
    FillUiConstantSource(window, command, source);
    for (const auto& [binding, size] : layout.blocks) {
      if (size == 0 || size > kUiBlockBytes) return "constant blocks";
      // Zeroed for each block, so bytes no constant covers are the same every time and do not
      // carry over from the previous block.
      std::array<uint8_t, kUiBlockBytes> bytes{};
      for (const SampledPipelineConstant& c : layout.constants) {
        if (c.blockBinding != int32_t(binding)) continue;
        if (uint64_t(c.blockOffset) + c.byteSize > kUiBlockBytes) return "constant layout";
        // Gathers scattered source words into the block: a constant with source word 16, block
        // offset 32 and 16 bytes copies source bytes 64 to 79 into block bytes 32 to 47. The
        // source side was bounded before the block loop.
        std::memcpy(bytes.data() + c.blockOffset, source.data() + uint64_t(c.sourceWordOffset) * 4, c.byteSize);
      }
      const ConstantRangeKey key{pipelineRef, binding, size};
      const FrameAssetRef snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, key, bytes.data());
      if (!snapshot.IsValid()) return "constants";
      CapturedConstantBlock& b = frame.mLooseConstantBlocks.emplace_back();
      b.logicalKey = key.key, b.keyDetail = binding, b.bindingSlot = binding, b.size = size, b.snapshot = snapshot;
    }
  }
  prepared.blockCount = uint32_t(frame.mLooseConstantBlocks.size() - prepared.firstBlock);
  return nullptr;
}

} // namespace

// The offsets must match the packed vertex: two float pairs take 16 bytes, then seven four-byte
// elements start at 16, 20 and 24 to 40, ending at 44. Nothing is written when 0 is returned.
uint32_t BuiltinVertexElements(uint32_t layoutId, std::span<VertexStreamElement> out) noexcept
{
  if (layoutId != kUiVertexLayout || out.size() < kUiVertexElementCount) return 0;
  using S = VertexSemantic;
  using F = GfxVertexComponentFormat;
  out[0] = {S::Position0, F::FloatVec2, 0, 0};
  out[1] = {S::TexCoord0, F::FloatVec2, 8, 0};
  out[2] = {S::Color0, F::UInt8Vec4, 16, 1};
  out[3] = {S::Color1, F::UInt8Vec4, 20, 1};
  const S data[5] = {S::Data0, S::Data1, S::Data2, S::Data3, S::Data4};
  for (uint32_t i = 0; i < 5; ++i) out[4 + i] = {data[i], F::UInt8Vec4, 24 + 4 * i, 1};
  return kUiVertexElementCount;
}

// Each byte count is mixed into the seed ahead of its bytes, so moving the boundary between
// vertices and indices changes the input to the hash. The index is stored plus one, making window
// 0's key part 1, and a hash of 0 is replaced by 1.
UiWindowKey UiWindowKeyOf(uint32_t windowIndex, const UiGeometry& geometry) noexcept
{
  uint64_t h = HashBytes(0xCBF29CE484222325ull ^ geometry.vertices.size(), geometry.vertices);
  h = HashBytes(h ^ (uint64_t(geometry.indices.size()) << 32), geometry.indices);
  return {uint64_t(windowIndex) + 1, h != 0 ? h : 1};
}

ReplayPassResourcesGL& BackendGL::PassResources()
{
  if (!mPassResources) mPassResources.reset(new ReplayPassResourcesGL);
  return *mPassResources;
}

// Defined where the resources type is complete, which delete needs in order to run its destructor.
void ReplayPassResourcesDeleter::operator()(ReplayPassResourcesGL* resources) const noexcept { delete resources; }

// Failures are handled per window, so the result is true even when windows were skipped. A frame
// without windows returns before the generation advances and leaves the buffer cache as it was.
bool PrepareUiPassesGL(BackendGL& backend, ReplayPassHostGL& host, FrameRecording& frame)
{
  if (frame.mUiWindows.empty()) return true;
  ReplayPassResourcesGL& resources = backend.PassResources();
  // Must advance before any window is prepared, since the sweep at the end keeps only entries
  // carrying this value.
  ++resources.uiGeneration;
  frame.mPreparedUiWindows.assign(frame.mUiWindows.size(), PreparedUiWindow{});
  frame.mLooseConstantBlocks.clear();
  for (size_t i = 0; i < frame.mOperations.size(); ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    if (op.kind != RecordedOperationKind::UiWindow) continue;
    const size_t blocksBefore = frame.mLooseConstantBlocks.size();
    const char* site = "layout";
    if (op.tableIndex < frame.mUiWindows.size())
      site = PrepareUiWindow(backend, host, resources, frame, frame.mUiWindows[op.tableIndex], op.tableIndex,
                             frame.mPreparedUiWindows[op.tableIndex]);
    if (!site) continue;
    if (op.tableIndex < frame.mPreparedUiWindows.size()) frame.mPreparedUiWindows[op.tableIndex] = {};
    // Drops the blocks a failed window had appended. If the list held 10 blocks and the window
    // added 3 before failing, it returns to 10 and the next window starts there.
    frame.mLooseConstantBlocks.resize(blocksBefore);
    host.PassSkip(i);
    // Compares addresses, not text, so the waiting case must return the kProgramWait constant
    // itself.
    if (site != kProgramWait && host.PassFirstReport("ui window", site, 0))
      KE_LOG_WARN("RenderUiWindow: window skipped, publication failed at {}", site);
  }
  // Buffers of windows this publication did not draw are released (frames in flight keep theirs).
  std::erase_if(resources.uiBuffers,
                [&](const UiWindowBuffers& e) { return e.generation != resources.uiGeneration; });
  return true;
}

// Returns false before the timing scope opens if a target or buffer is no longer live. After that
// point failures leave the loop instead of returning, so the scope is closed on every path. A
// window with no commands succeeds without drawing.
bool ExecuteUiPassGL(BackendGL& backend, ReplayPassHostGL& host, FrameRecording& frame, const RecordedUiWindow& window,
                     const PreparedUiWindow& prepared)
{
  const FrameAssetTable& t = frame.mAssets;
  const FrameAssetRef targetRef = FrameAssetRef::FromU64(window.target);
  auto* target = targetRef.IsValid() ? static_cast<RenderTargetGL*>(ResolveLiveStorageC(t, targetRef)) : nullptr;
  auto live = [&](FrameAssetRef r) { return ResolveLiveStorageA(t, r) ? t.Lookup(r) : nullptr; };
  const FrameAsset* vertices = live(prepared.vertexBuffer);
  const FrameAsset* indices = live(prepared.indexBuffer);
  if ((targetRef.IsValid() && !target) || !vertices || !indices) return false;
  // Negative sizes are clamped before the unsigned conversion; otherwise -1 would become
  // 4294967295.
  const uint32_t width = uint32_t(std::max(window.viewport.width, 0));
  const uint32_t height = uint32_t(std::max(window.viewport.height, 0));
  BackendFrameStats* stats = host.PassStats();
  RecordedTimingScope scope;
  scope.scopeId = kUiRenderStage, scope.targetWord = target ? target->Identity() : 0;
  scope.width = width, scope.height = height, scope.scopeValue = -1;
  if (stats) {
    scope.opens = 1;
    ReplayStatistics::ApplyTimingScope(*stats, scope);
  }
  ViewportRecordGL vp;
  vp.viewport = {0, 0, int32_t(width), int32_t(height)};
  backend.SetViewportAndScissor(vp, false);

  std::array<VertexStreamElement, kUiVertexElementCount> elements{};
  VertexStreamBinding stream;
  const ResourceHandle& vh = vertices->handles[uint32_t(FrameAssetClass::Buffer)];
  stream.buffer = {vh.GetId(), vh.GetSerial()};
  // The binding points into the local array, which must stay in scope until the last draw.
  stream.elements = elements.data();
  stream.elementCount = BuiltinVertexElements(kUiVertexLayout, elements);
  stream.stride = kUiVertexBytes;
  static const VertexStreamElement kIndexElement = {VertexSemantic::Index, GfxVertexComponentFormat::UInt32, 0, 0};
  VertexStreamBinding index;
  const ResourceHandle& ih = indices->handles[uint32_t(FrameAssetClass::Buffer)];
  index.buffer = {ih.GetId(), ih.GetSerial()};
  index.elements = &kIndexElement;
  index.elementCount = 1;
  index.stride = kUiIndexBytes;

  bool ok = true;
  uint64_t block = prepared.firstBlock;
  const uint64_t blockEnd = uint64_t(prepared.firstBlock) + prepared.blockCount;
  const PipelineGL* previous = nullptr;
  UiConstantSource source;
  for (uint32_t i = 0; i < window.drawCommandCount && ok; ++i) {
    // Assumes failure until the draw reports success, so each break below ends the window as
    // failed without setting anything.
    ok = false;
    const uint64_t c = uint64_t(window.firstDrawCommand) + i;
    if (c >= frame.mUiDrawCommands.size()) break;
    const RecordedUiDrawCommand& command = frame.mUiDrawCommands[c];
    const uint64_t e = uint64_t(window.firstTextureEntry) + command.textureEntryIndex;
    if (command.textureEntryIndex >= window.textureEntryCount || e >= frame.mUiTextureEntries.size()) break;
    const RecordedUiTextureEntry& entry = frame.mUiTextureEntries[e];
    PipelineGL* pipeline = UiPipeline(t, IsLinear(entry) ? window.linearPipeline : window.nearestPipeline);
    auto* texture = static_cast<TextureGL*>(ResolveLiveStorageB(t, entry.texture));
    const SampledPipelineLayout* layout = pipeline ? pipeline->SampledLayout() : nullptr;
    ShaderProgramGL* program = pipeline ? pipeline->Program() : nullptr;
    auto* sampler = layout ? static_cast<SamplerGL*>(layout->samplerStorages[0]) : nullptr;
    if (!texture || !sampler || !program || !backend.Programs().EnsureFinalized(*program)) break;
    // Consecutive commands with the same pipeline skip the program switch; texture, sampler and
    // constants are still set for every command.
    if (pipeline != previous) backend.StateCache().UseProgram(program->GLProgram());
    previous = pipeline;
    const uint32_t unit = layout->textureUnits[0];
    backend.StateCache().BindTextureOnUnit(unit, uint32_t(TextureTypeIndex(*texture)), texture->GLName());
    backend.StateCache().BindSampler(unit, sampler->GLName());
    FillUiConstantSource(window, command, source);
    const auto& constants = program->Constants();
    bool sent = true;
    for (const SampledPipelineConstant& k : layout->constants) {
      // A binding of -1 marks a loose constant, sent straight to the program. The others were
      // captured into blocks during preparation.
      if (k.blockBinding != -1) continue;
      if (k.constantIndex >= constants.size() || uint64_t(k.sourceWordOffset) * 4 + k.byteSize > kUiSourceBytes ||
          !backend.BindConstant(constants[k.constantIndex], source.data() + uint64_t(k.sourceWordOffset) * 4,
                                k.byteSize)) {
        sent = false;
        break;
      }
    }
    const size_t blocks = layout->blocks.size();
    // The cursor moves by the block count of the command's own layout. If nearest has two blocks
    // and linear one, a nearest then a linear command starting at 10 use 10 and 11, then 12. The
    // check stops a command from taking blocks that belong to the next window.
    if (!sent || block + blocks > blockEnd || blockEnd > frame.mLooseConstantBlocks.size() ||
        !host.PassBindBlocks(frame, frame.mLooseConstantBlocks.data() + block, blocks))
      break;
    block += blocks;
    const DrawRange range{command.firstIndex, command.indexCount, 0, 1, 0};
    ok = backend.Draw(pipeline, target, &index, &stream, 1, &range, 1);
  }
  if (!ok) KE_LOG_ERROR("RenderUiWindow: draw failed");
  if (stats) {
    // Only a fully drawn window is counted, while the scope below is closed either way.
    if (ok)
      ReplayStatistics::CountTargetPass(*stats, scope.targetWord, target ? target->Name() : nullptr, width, height,
                                        window.drawCommandCount, kUiRenderStage);
    scope.opens = 0;
    ReplayStatistics::ApplyTimingScope(*stats, scope);
  }
  return ok;
}

// On success, output points at the cached reference itself, so a later call with different
// textures changes what it refers to. On failure, output is left untouched.
const char* PrepareStencilOutputGL(BackendGL& backend, RenderTargetBase& source, const ResourceRef& scratch,
                                   const ResourceRef*& output)
{
  TextureBase* depth = source.AttachmentTexture(uint64_t(RTAttachmentFlags::DepthAndStencil));
  if (!depth || (depth->Description().format != PixelFormat::Depth24Stencil8 &&
                 depth->Description().format != PixelFormat::Depth32Stencil8X24))
    return "stencil";
  auto* scratchTarget = static_cast<RenderTargetBase*>(scratch.GetStorage());
  TextureBase* colour = scratchTarget ? scratchTarget->AttachmentTexture(uint64_t(RTAttachmentFlags::Color0)) : nullptr;
  if (!colour) return "stencil output";
  // The depth-stencil must cover the scratch colour: a smaller one clips the pass.
  const uint32_t width = colour->Description().width, height = colour->Description().height;
  if (depth->Description().width != width || depth->Description().height != height) return "stencil";
  ReplayPassResourcesGL& resources = backend.PassResources();
  const StencilOutputKey key{source.Identity(), depth->Identity(), colour->Identity()};
  if (!resources.stencilOutput.IsValid() || !(resources.stencilKey == key)) {
    RenderTargetStorageDescription description;
    description.width = width;
    description.height = height;
    description.attachmentMask = uint64_t(RTAttachmentFlags::DepthAndStencil) | uint64_t(RTAttachmentFlags::Color0);
    // Attachments go lowest bit first: the depth-stencil, then colour 0.
    ResourceRef fresh = backend.RegisterStorage(backend.CreateRenderTargetStorage(
        description, {depth, colour}, "Fullscreen stencil output", nullptr, nullptr, false));
    // The cached target and its key are replaced together and only after creation succeeded, so a
    // failure leaves the earlier pair matching.
    if (!fresh.Handle().IsValid()) return "stencil output";
    resources.stencilOutput = std::move(fresh);
    resources.stencilKey = key;
  }
  output = &resources.stencilOutput;
  return nullptr;
}

// A missing sampler counts as unfiltered. While the constant is true the result is true for every
// input, and the format and filter tests decide nothing.
bool InputFilterableGL(const TextureBase& texture, const SamplerBase* sampler) noexcept
{
  // Desktop GL 3.0 and later filter 32-bit float textures, so the backend reports support.
  constexpr bool kFloatFiltering = true;
  const bool filtered = sampler && sampler->Description().filter == TextureFiltering::Linear;
  return texture.Description().format != PixelFormat::RGBA32f || !filtered || kFloatFiltering;
}

} // namespace ke::render
