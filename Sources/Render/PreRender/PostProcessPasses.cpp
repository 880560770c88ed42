/*
 * Turns post-processing requests and UI windows into records of the current frame. Each pass
 * recorder checks that a frame is being recorded, then its arguments, then fetches its pipelines,
 * and only then fills records whose float slots carry the shader parameters by position. Two-pass
 * effects record in a fixed order, because the second pass reads what the first wrote, and they
 * stop at the first result other than Recorded. The UI window takes its own path: textures, draw
 * commands and a copy of the mesh are gathered first and handed to the frame recorder in one call.
 */
#include "Render/PreRender/PostProcessPasses.h"

#include "Render/PreRender/PreRender.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace ke::render {
namespace {

using Result = FullscreenPassResult;

// The state a texture or pipeline must have wherever readiness is tested below. StateOf gives 0
// for a handle without an owner, so such a handle does not count as ready.
constexpr uint32_t kStateReady = 2;
// Input codes for what an earlier pass of the same effect wrote: the outline mask, the half-size
// colour or rays, and the eighth-size depth.
constexpr uint8_t kInputFull = 4, kInputHalf = 5, kInputEighth = 7;

uint32_t StateOf(const ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }
// A packed reference counts only when both 32-bit halves are nonzero: 0x0000000500000000 is
// refused because its low half is 0.
bool HalvesSet(uint64_t ref) { return (ref & 0xFFFFFFFFu) != 0 && (ref >> 32) != 0; }

bool Has(const RenderTargetInfo& t, RTAttachmentFlags flag) { return (t.attachmentMask & uint64_t(flag)) != 0; }
bool HasDepth(const RenderTargetInfo& t)
{
  // A combined depth-stencil attachment serves as depth just as a depth-only one does.
  return Has(t, RTAttachmentFlags::DepthAndStencil) || Has(t, RTAttachmentFlags::Depth);
}

// False as soon as one value is NaN or infinite, which keeps such values out of the shader slots.
bool Finite(std::initializer_list<float> values)
{
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// Copies the bytes of a value into consecutive float slots, so a four-float vector put at slot 35
// fills 35 to 38. The caller picks a slot that leaves room for the whole value before the end of
// floatSlots.
template <typename T> void Put(FullscreenPassRecord& r, uint32_t slot, const T& value)
{
  static_assert(sizeof(T) % 4 == 0);
  std::memcpy(r.floatSlots.data() + slot, &value, sizeof(T));
}

// A pass that reads the target's colour and writes it back.
FullscreenPassRecord ColorPass(uint32_t kind, uint32_t stage)
{
  FullscreenPassRecord r;
  r.kind = kind;
  r.stage = stage;
  r.inputs = {kPassInputColor0, 0, 0, 0};
  // Later passes on the same target then read this result; the second blur pass depends on it.
  r.copyBack = 1;
  return r;
}

} // namespace

FullscreenPassResult PreRender::RecordTonemapping(const RenderTargetInfo& target, std::string_view vertexText,
                                                  std::string_view fragmentText, float brightness, float contrast)
{
  // Tested before the arguments, so a call outside recording is Skipped even when its arguments
  // are bad.
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid() || !Finite({brightness, contrast})) return Result::Failed;
  const ResourceHandle pipeline = GetBuiltinPassPipeline(0, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  FullscreenPassRecord r = ColorPass(1, 11);
  r.floatSlots[0] = brightness;
  r.floatSlots[1] = contrast;
  return RecordFullscreenPass(target, pipeline, r);
}

FullscreenPassResult PreRender::RecordScreenColor(const RenderTargetInfo& target, uint32_t selector,
                                                  std::string_view vertexText, std::string_view fragmentText,
                                                  const ScreenColorParams& p)
{
  // A selector of 2 or more is Skipped rather than Failed, which limits the pipeline index below
  // to 1 or 2.
  if (!mRecorder.IsRecording() || selector >= 2) return Result::Skipped;
  if (!target.handle.IsValid() || !Finite({p.color.x, p.color.y, p.color.z, p.color.w})) return Result::Failed;
  const ResourceHandle pipeline = GetBuiltinPassPipeline(1 + selector, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  FullscreenPassRecord r = ColorPass(2, 17);
  Put(r, 0, p.color);
  // The mode is an integer and goes to the integer slots; the colour fills float slots 0 to 3.
  r.intSlots[0] = p.mode;
  return RecordFullscreenPass(target, pipeline, r);
}

FullscreenPassResult PreRender::RecordFxaa(const RenderTargetInfo& target, std::string_view vertexText,
                                           std::string_view fragmentText, const FxaaParams& p)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid() || !Finite({p.subpix, p.edgeThreshold, p.edgeThresholdMin})) return Result::Failed;
  const ResourceHandle pipeline = GetBuiltinPassPipeline(3, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  FullscreenPassRecord r = ColorPass(3, 12);
  // Both passes that set reciprocalSize, this one and depth of field, start their own parameters
  // at slot 2 and leave slots 0 and 1 alone.
  r.reciprocalSize = 1;
  r.floatSlots[2] = p.subpix;
  r.floatSlots[3] = p.edgeThreshold;
  r.floatSlots[4] = p.edgeThresholdMin;
  return RecordFullscreenPass(target, pipeline, r);
}

FullscreenPassResult PreRender::RecordDepthOfField(const RenderTargetInfo& target, std::string_view vertexText,
                                                   std::string_view fragmentText, const DepthOfFieldParams& p)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  // The range test is written as a negated positive condition so that a NaN in near or far also
  // fails. Two pixels is the smallest side that still halves to one for the downsample.
  if (!target.handle.IsValid() || !(p.near > 0.0f && p.far > p.near) || target.width < 2 || target.height < 2 ||
      !HasDepth(target))
    return Result::Failed;
  const ResourceHandle pipeline = GetBuiltinPassPipeline(4, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;

  FullscreenPassRecord downsample; // the target's colour into the half-size output
  downsample.stage = 14;
  downsample.outputMode = uint8_t(ScratchTargetClass::HalfA);
  // Recorded without a pipeline and ahead of the main pass, which reads the half-size image as its
  // second input.
  if (Result r = RecordFullscreenPass(target, {}, downsample); r != Result::Recorded) return r;

  FullscreenPassRecord r;
  r.kind = 4;
  r.stage = 13;
  r.inputs = {kPassInputColor0, kInputHalf, kPassInputDepth, 0};
  r.copyBack = 1;
  r.reciprocalSize = 1;
  // The whole 36-float block goes in as it lies in memory: near at slot 2, far at 3, totalTime at
  // 4, waterLevel at 5, and the two matrices at 6 and 22, ending at slot 37.
  Put(r, 2, p);
  return RecordFullscreenPass(target, pipeline, r);
}

// Runs one pipeline twice; the slot set to 1 tells the passes apart, slot 0 for horizontal and
// slot 1 for vertical.
FullscreenPassResult PreRender::RecordSeparableBlur(const RenderTargetInfo& target, std::string_view vertexText,
                                                    std::string_view fragmentText)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid()) return Result::Failed;
  const ResourceHandle pipeline = GetBuiltinPassPipeline(5, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  FullscreenPassRecord horizontal = ColorPass(5, 6);
  horizontal.floatSlots[0] = 1.0f;
  // Without the horizontal result the vertical pass would blur the unblurred colour, so it is not
  // recorded.
  if (Result r = RecordFullscreenPass(target, pipeline, horizontal); r != Result::Recorded) return r;
  FullscreenPassRecord vertical = ColorPass(5, 7); // reads what the first copied back
  vertical.floatSlots[1] = 1.0f;
  return RecordFullscreenPass(target, pipeline, vertical);
}

FullscreenPassResult PreRender::RecordScreenSpaceReflections(const RenderTargetInfo& target,
                                                             const TwoPassSources& sources, const SsrParams& p)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid()) return Result::Failed;
  // A side of 8 gives one pixel in the eighth-size target, while 7 would give none. A target
  // lacking the second colour or depth is Skipped here, whereas depth of field reports missing
  // depth as Failed.
  if (target.width < 8 || target.height < 8 || !Has(target, RTAttachmentFlags::Color1) || !HasDepth(target))
    return Result::Skipped;
  const ResourceHandle reduce = GetBuiltinPassPipeline(9, sources.firstVertex, sources.firstFragment);
  const ResourceHandle ssr = GetBuiltinPassPipeline(10, sources.secondVertex, sources.secondFragment);
  // Both pipelines are checked before the first record, so a bad second pipeline does not leave a
  // lone depth pass in the frame.
  if (!reduce.IsValid() || !ssr.IsValid()) return Result::Failed;

  FullscreenPassRecord depth;
  depth.kind = 9;
  depth.stage = 16;
  depth.inputs = {kPassInputDepth, 0, 0, 0};
  depth.outputMode = uint8_t(ScratchTargetClass::Eighth);
  if (Result r = RecordFullscreenPass(target, reduce, depth); r != Result::Recorded) return r;

  FullscreenPassRecord r;
  r.kind = 10;
  r.stage = 15;
  // The last input is the reduced depth recorded just above, so the order of the two passes
  // matters.
  r.inputs = {kPassInputColor0, kPassInputColor1, kPassInputDepth, kInputEighth};
  r.copyBack = 1;
  // Three matrices of 16 floats: projection at slot 0, its inverse at 16, view at 32.
  Put(r, 0, p);
  return RecordFullscreenPass(target, ssr, r);
}

FullscreenPassResult PreRender::RecordOutline(const RenderTargetInfo& target, const TwoPassSources& sources,
                                              const OutlineParams& p)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid()) return Result::Failed;
  bool stencil = false;
  // Having the attachment bit is not enough: its format must be one of the two listed with stencil
  // bits. If several attachments carry the bit, the last one decides.
  for (const RenderTargetAttachmentInfo& a : target.attachmentInfos)
    if (a.attachmentBit == uint64_t(RTAttachmentFlags::DepthAndStencil))
      stencil = a.description.format == PixelFormat::Depth24Stencil8 ||
                a.description.format == PixelFormat::Depth32Stencil8X24;
  if (!stencil) return Result::Skipped;
  const ResourceHandle maskPipeline = GetBuiltinPassPipeline(11, sources.firstVertex, sources.firstFragment);
  const ResourceHandle outline = GetBuiltinPassPipeline(12, sources.secondVertex, sources.secondFragment);
  if (!maskPipeline.IsValid() || !outline.IsValid()) return Result::Failed;

  FullscreenPassRecord mask;
  mask.kind = 11;
  mask.stage = 19;
  mask.stencilOutput = 1;
  // Asks for a cleared mask, so that pixels the pass does not write carry nothing over from
  // earlier use.
  mask.clearOutput = 1;
  Put(mask, 0, p.maskColor);
  if (Result r = RecordFullscreenPass(target, maskPipeline, mask); r != Result::Recorded) return r;

  FullscreenPassRecord r;
  r.kind = 12;
  r.stage = 18;
  r.inputs = {kInputFull, 0, 0, 0};
  // Only the mask is read, not the target's colour, so this pass can write straight to the target
  // and needs no copy back.
  r.outputMode = kPassOutputTarget;
  Put(r, 0, p.outlineColor);
  Put(r, 4, p.highlightColor);
  return RecordFullscreenPass(target, outline, r);
}

FullscreenPassResult PreRender::RecordGodRays(const RenderTargetInfo& target, std::string_view raysVertex,
                                              std::string_view raysFragment, std::string_view compositeVertex,
                                              std::string_view compositeFragment, const ResourceHandle& skyCube,
                                              const GodRaysParams& p)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid()) return Result::Failed;
  // Either the rays or the flare must contribute. With raysTint.w 0.5, rays.x 0.5 and flare.w 0
  // neither does, and the call fails; with flare.w above 0, rays.x may be 0.
  const bool visible = (p.raysTint.w > 0.0f && p.rays.x >= 1.0f) || p.flare.w > 0.0f;
  // Each range is tested as a negated positive condition, so a NaN in a tested component fails
  // too.
  if (!visible || !(p.sun.w > 0.0f && p.sun.w <= 1.0f) || !(p.rays.x >= 0.0f && p.rays.x <= 64.0f) ||
      !(p.rays.y > 0.0f && p.rays.y <= 1.0f) || !(p.rays.z > 0.0f && p.rays.z <= 1.0f) || !(p.flare.z > 0.0f))
    return Result::Failed;
  // A sky texture that is not ready skips the effect, while pipelines that are not ready return
  // Building below, so the caller can tell the two waits apart.
  if (!skyCube.IsValid() || StateOf(skyCube) != kStateReady) return Result::Skipped;
  if (target.width < 2 || target.height < 2) return Result::Failed;
  if (!HasDepth(target)) return Result::Skipped;
  const ResourceHandle rays = GetBuiltinPassPipeline(19, raysVertex, raysFragment);
  const ResourceHandle composite = GetBuiltinPassPipeline(20, compositeVertex, compositeFragment);
  if (!rays.IsValid() || !composite.IsValid()) return Result::Failed;
  if (StateOf(rays) != kStateReady || StateOf(composite) != kStateReady) return Result::Building;

  FullscreenPassRecord first;
  // The sky cube is not one of the target's attachments; it reaches the pass as a frame reference,
  // read through the extra input A.
  first.extraTextureA = mRecorder.ActiveRecorder().PassResource(FrameAssetClass::Texture, skyCube, 0).ToU64();
  if (!HalvesSet(first.extraTextureA)) return Result::Failed;
  first.kind = 19;
  first.stage = 22;
  first.inputs = {kPassInputColor0, kPassInputDepth, kPassInputExtraA, 0};
  first.outputMode = uint8_t(ScratchTargetClass::HalfA);
  Put(first, 0, p.viewProjPerspInv);
  Put(first, 16, p.viewProjPersp);
  Put(first, 32, p.cameraPos);
  Put(first, 35, p.sun);
  // Ends the first block at slot 42: matrices at 0 and 16, camera position at 32, sun at 35, rays
  // at 39. The tint and flare go only to the composite pass.
  Put(first, 39, p.rays);
  if (Result r = RecordFullscreenPass(target, rays, first); r != Result::Recorded) return r;

  FullscreenPassRecord second;
  second.kind = 20;
  second.stage = 23;
  second.inputs = {kPassInputColor0, kInputHalf, 0, 0};
  second.copyBack = 1;
  Put(second, 0, p.raysTint);
  Put(second, 4, p.flare);
  return RecordFullscreenPass(target, composite, second);
}

namespace {

// The frame's copy of the window's vertex and index data, which also keeps the toolkit's
// mesh alive until the frame is released.
struct UiGeometryHolder
{
  UiGeometry geometry;
  std::shared_ptr<const UiWindowMesh> mesh;
};

} // namespace

// Gathers everything in locals and records in the final call, so a bad texture or range found
// halfway leaves no partial window draw.
FullscreenPassResult PreRender::RecordUiWindow(const std::shared_ptr<const UiWindowMesh>& mesh,
                                               const TMatrix4<float>& transform, float effectTime,
                                               std::span<const UiWindowTexture> textures,
                                               std::span<const UiDrawRange> ranges, std::string_view vertexText,
                                               std::string_view fragmentText)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  // The counts must fit in 32 bits, the width of the texture index in a range.
  if (!mesh || textures.empty() || ranges.empty() || textures.size() > 0xFFFFFFFFu || ranges.size() > 0xFFFFFFFFu)
    return Result::Failed;
  // The window covers the current view, which must start at the target's origin.
  if (viewStack.empty() || currentView >= viewStack.back().size()) return Result::Skipped;
  const studio::ViewRecord& view = viewStack.back()[currentView];
  if (view.viewportX != 0 || view.viewportY != 0 || view.viewportWidth < 1 || view.viewportHeight < 1)
    return Result::Skipped;
  const ResourceHandle nearest = GetBuiltinPassPipeline(13, vertexText, fragmentText);
  // Both pipelines are needed whatever the textures ask for, because each texture entry carries
  // its own flag to choose between them.
  const ResourceHandle linear = GetBuiltinPassPipeline(14, vertexText, fragmentText);
  if (!nearest.IsValid() || !linear.IsValid()) return Result::Failed;

  FrameRecorder& recorder = mRecorder.ActiveRecorder();
  RecordedUiWindow window;
  // With no current target, or one with an empty handle, window.target keeps its initial value and
  // no target reference is taken.
  if (mCurrentTargetInfo && mCurrentTargetInfo->handle.IsValid()) {
    window.target = recorder
                        .PassResource(FrameAssetClass::RenderTarget, mCurrentTargetInfo->handle,
                                      mCurrentTargetInfo->targetStamp)
                        .ToU64();
    if (!HalvesSet(window.target)) return Result::Failed;
  }
  window.nearestPipeline = recorder.PassResource(FrameAssetClass::Pipeline, nearest, 0).ToU64();
  window.linearPipeline = recorder.PassResource(FrameAssetClass::Pipeline, linear, 0).ToU64();
  if (!HalvesSet(window.nearestPipeline) || !HalvesSet(window.linearPipeline)) return Result::Failed;

  std::vector<RecordedUiTextureEntry> entries;
  entries.reserve(textures.size());
  for (const UiWindowTexture& t : textures) {
    // One texture that is not ready fails the whole window; ranges refer to textures by position,
    // so an entry cannot simply be left out.
    if (!t.texture.IsValid() || StateOf(t.texture) != kStateReady) return Result::Failed;
    RecordedUiTextureEntry& e = entries.emplace_back();
    e.texture = recorder.PassResource(FrameAssetClass::Texture, t.texture, 0);
    if (!HalvesSet(e.texture.ToU64())) return Result::Failed;
    e.flags = t.linear;
  }

  const std::span<const uint32_t> indices = mesh->GetIndices();
  std::vector<RecordedUiDrawCommand> commands;
  commands.reserve(ranges.size());
  for (const UiDrawRange& range : ranges) {
    // The sum is taken in 64 bits: a firstIndex of 0xFFFFFFFF plus 3 would wrap to 2 in 32 bits
    // and pass the bound. Counts must be nonzero whole triangles.
    if (range.textureIndex >= textures.size() || range.indexCount == 0 || range.indexCount % 3 != 0 ||
        uint64_t(range.firstIndex) + range.indexCount > indices.size())
      return Result::Failed;
    RecordedUiDrawCommand& c = commands.emplace_back();
    c.firstIndex = range.firstIndex;
    c.indexCount = range.indexCount;
    c.textureEntryIndex = range.textureIndex;
    // The three leading integers take 12 bytes and are copied by name; the other 336 bytes, from
    // clipMeta to the end of clipHole, go over as 84 words and rely on the struct having no gaps.
    static_assert(sizeof(c.constantWords) == sizeof(UiDrawRange) - 12);
    std::memcpy(c.constantWords.data(), &range.clipMeta, sizeof(c.constantWords));
  }

  window.viewport = Viewport{};
  // Only the size is copied, since views that do not start at 0, 0 were turned away above.
  window.viewport.width = view.viewportWidth;
  window.viewport.height = view.viewportHeight;
  window.effectTime = effectTime;
  static_assert(sizeof(window.windowWords) == sizeof(TMatrix4<float>));
  std::memcpy(window.windowWords.data(), &transform, sizeof(window.windowWords));

  auto holder = std::make_shared<UiGeometryHolder>();
  const std::span<const uint8_t> vertices = mesh->GetVertexData();
  holder->geometry.vertices.assign(vertices.begin(), vertices.end());
  // The destination holds bytes, so it is sized in bytes: 6 indices need 24.
  holder->geometry.indices.resize(indices.size_bytes());
  if (!indices.empty()) std::memcpy(holder->geometry.indices.data(), indices.data(), indices.size_bytes());
  holder->mesh = mesh;
  // This shared pointer points at the geometry but owns the holder, so the mesh lives as long as
  // someone holds the geometry.
  std::shared_ptr<const UiGeometry> geometry(holder, &holder->geometry);
  return recorder.UiWindow(window, commands, entries, std::move(geometry)) ? Result::Recorded : Result::Failed;
}

} // namespace ke::render
