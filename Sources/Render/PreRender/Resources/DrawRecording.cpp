// Material binding and the draws of vertex buffers. These are pre-render operations, but
// they take materials and vertex buffers, which only this library sees, so they are
// defined here; the draw state they fill is Scene's (DrawState.h).
#include "Core/Script/FrameTime.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/DrawState.h"
#include "Render/PreRender/Scene/Effect.h"

#include <atomic>

namespace ke::render {
namespace {

// Built once on first use, so callers can keep the reference; it stands in where a bind has no
// model matrix of its own.
const TMatrix4<float>& Identity()
{
  static const TMatrix4<float> identity;
  return identity;
}

// Writes view.layoutCount entries at `attributes` and lets `out` point at them without a copy. The
// caller provides the room and must keep the array in place for as long as `out` is used.
void Describe(const VertexStreamView& view, StreamDescription& out, VertexAttribute* attributes)
{
  for (uint64_t i = 0; i < view.layoutCount; ++i) {
    const VertexStreamLayoutEntry& e = view.layoutEntries[i];
    attributes[i] = {VertexSemantic(e.component), GfxVertexComponentFormat(e.format), e.offset, e.normalized};
  }
  out.buffer = {view.bufferId, view.storageWord};
  out.baseOffset = 0;
  out.attributes = attributes;
  out.attributeCount = uint32_t(view.layoutCount);
  out.stride = view.stride;
  out.streamWord = view.streamIndex;
  out.perInstance = view.perInstance;
}

// The vertex buffer's index stream (or none) and data streams as the recorder takes them,
// in the draw state's lists.
void DescribeStreams(PreRender::DrawState& state, const VertexBuffer& vertexBuffer)
{
  // All streams share one attribute array, sized in full before any pointer into it is taken:
  // growing it later could move it and leave earlier streams pointing at freed memory. Data views
  // of 2 and 3 entries with an index view of 1 give 6 slots, the data streams starting at 0 and 2
  // and the index stream at 5.
  size_t attributeCount = vertexBuffer.indexView ? vertexBuffer.indexView->layoutCount : 0;
  for (const VertexStreamView* view : vertexBuffer.dataViews)
    if (view) attributeCount += view->layoutCount;
  state.attributes.resize(attributeCount);
  state.streams.clear();
  VertexAttribute* next = state.attributes.data();
  for (const VertexStreamView* view : vertexBuffer.dataViews) {
    if (!view) continue;
    Describe(*view, state.streams.emplace_back(), next);
    next += view->layoutCount;
  }
  // Cleared first, since the draw state is reused: a buffer without indices must not inherit the
  // index stream of the previous draw.
  state.indexStream = nullptr;
  if (!vertexBuffer.indexView) return;
  Describe(*vertexBuffer.indexView, state.index, next);
  state.indexStream = &state.index;
}

// A pipeline entry's state: being made, or made.
constexpr uint32_t kPipelineBuilding = 1;
constexpr uint32_t kPipelineReady = 2;
// A handle without an owner gives 0, which counts as neither building nor ready.
uint32_t PipelineState(const ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }

// The number of elements a full draw covers: indices when there is an index stream, otherwise
// vertices.
uint32_t ElementCount(const VertexBuffer& vertexBuffer)
{
  return vertexBuffer.indexView ? vertexBuffer.indexView->elementCount : vertexBuffer.vertexCount;
}

} // namespace

// Fills the shared draw state from the buffer, the material's effect and the current target, then
// answers the matching pipeline. `pipeline` is meaningful only when the result is true. Streams
// and constants stay in mDrawState and the next bind overwrites them, so a caller has to record
// its draw before it binds again.
bool PreRender::BindMaterial(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model,
                             const ResourceHandle*& pipeline)
{
  pipeline = nullptr;
  if (!mDrawState || drawsSuppressed || !material) return false;
  Effect* effect = material->GetEffect();
  if (!effect) return false;
  DrawState& state = *mDrawState;
  GraphicsPipelineStateObject& pso = state.pipeline;

  // Has to come before SetVertexLayout, which takes the list filled here.
  DescribeStreams(state, vertexBuffer);
  pso.SetVertexLayout(state.streams);
  // The effect's cull mode wins when it overrides the geometry's; otherwise any nonzero
  // faceCulling on the buffer means back-face culling.
  pso.SetCullMode(effect->GetOverrideGeometryCullMode() ? effect->GetCullMode()
                  : vertexBuffer.faceCulling != 0       ? CullMode::Back
                                                        : CullMode::None);
  pso.SetTopology(PrimitiveTopology(vertexBuffer.topology));
  pso.SetDrawFlag(vertexBuffer.drawFlag);
  pso.SetRenderTarget(mCurrentTarget);
  pso.SetTargetFormats(mCurrentTargetInfo);
  const ResourceHandle* vertexShader = nullptr;
  const ResourceHandle* fragmentShader = nullptr;
  effect->GetVertexAndFragmentShaderAssets(vertexShader, fragmentShader);
  pso.SetShader(0, *vertexShader);
  pso.SetShader(1, *fragmentShader);
  pso.SetBlendParams(effect->GetBlendParams());
  pso.SetDepthStencilParams(effect->GetDepthStencilParams());
  pso.SetAttachmentMask(effect->GetAttachmentMaskBits());
  state.constants->SetMaterial(material);
  state.constants->SetLocalToWorldMatrix(model);

  // Asked for only after all the setters above, so that the pipeline matches the complete state.
  const ResourceHandle& bound = pso.GetPipeline();
  if (!bound.IsValid()) return false;
  pipeline = &bound;
  // A new variant (the renderer's state changed) has a pipeline of its own, which the device
  // may still be making: until it is ready the draw keeps the variant it drew with, rather
  // than being left out of the frame.
  const uint64_t flags = effect->EffectiveFlags(GetStateFlags());
  // A ready pipeline is used and its variant noted as drawn, which is what a later fallback looks
  // up. One still building tries that earlier variant. Any other state, including 0 for no owner,
  // keeps the new pipeline.
  const uint32_t made = PipelineState(bound);
  if (made == kPipelineReady) {
    effect->NoteVariantDrawn(flags);
  } else if (made == kPipelineBuilding) {
    const ResourceHandle* drawnVertex = nullptr;
    const ResourceHandle* drawnFragment = nullptr;
    if (effect->GetDrawnVariantShaderAssets(flags, drawnVertex, drawnFragment)) {
      // Only the two shaders are swapped, so the fallback pipeline still has this draw's layout,
      // target, blend and depth-stencil state.
      pso.SetShader(0, *drawnVertex);
      pso.SetShader(1, *drawnFragment);
      const ResourceHandle& drawn = pso.GetPipeline();
      if (drawn.IsValid() && PipelineState(drawn) == kPipelineReady) {
        pipeline = &drawn;
        return true;
      }
      // Not made for this state either: the new one it is, as before.
      pso.SetShader(0, *vertexShader);
      pso.SetShader(1, *fragmentShader);
      const ResourceHandle& again = pso.GetPipeline();
      if (!again.IsValid()) return false;
      pipeline = &again;
    }
  }
  return true;
}

// Binds and records in one step, with no per-range constant sets (the final null); DrawRange is
// the variant that passes them.
bool PreRender::DrawWithMaterial(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange* ranges,
                                 uint32_t rangeCount, const TMatrix4<float>& model, bool targetMode)
{
  const ResourceHandle* pipeline = nullptr;
  if (!BindMaterial(vertexBuffer, material, model, pipeline)) return false;
  DrawState& state = *mDrawState;
  return RecordDraw(*pipeline, state.constants.get(), state.indexStream, state.streams.data(),
                    uint32_t(state.streams.size()), ranges, rangeCount, targetMode, nullptr);
}

bool PreRender::Draw(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange& range,
                     const TMatrix4<float>& model)
{
  return DrawWithMaterial(vertexBuffer, material, &range, 1, model, false);
}

bool PreRender::DrawVertexBuffer(const VertexBuffer& vertexBuffer, Material* material, const TMatrix4<float>& model)
{
  // Covers the whole buffer with one range: 24 vertices with 36 indices give a count of 36, and
  // the same vertices without an index stream give 24.
  const render::DrawRange range{0, ElementCount(vertexBuffer), 0, 0, 0};
  return DrawWithMaterial(vertexBuffer, material, &range, 1, model, false);
}

// Takes no model matrix and binds the identity; `rangeSets` goes to the recorder along with the
// ranges.
bool PreRender::DrawRange(const VertexBuffer& vertexBuffer, Material* material, const render::DrawRange* ranges,
                          uint32_t rangeCount, const RangeConstantSet* rangeSets, bool targetMode)
{
  const ResourceHandle* pipeline = nullptr;
  if (!BindMaterial(vertexBuffer, material, Identity(), pipeline)) return false;
  DrawState& state = *mDrawState;
  return RecordDraw(*pipeline, state.constants.get(), state.indexStream, state.streams.data(),
                    uint32_t(state.streams.size()), ranges, rangeCount, targetMode, rangeSets);
}

// Binds as a draw would but records nothing, so it overwrites the shared draw state. The answer is
// that of the pipeline a draw would use: while a new variant is building and the one drawn before
// is ready, it is 2 and not 1. A null buffer, a failed bind or a pipeline without an owner gives
// 0.
uint32_t PreRender::GetMaterialPipelineState(const VertexBuffer* vertexBuffer, Material* material)
{
  if (!vertexBuffer) return 0;
  const ResourceHandle* pipeline = nullptr;
  if (!BindMaterial(*vertexBuffer, material, Identity(), pipeline) || !pipeline->GetOwner()) return 0;
  return pipeline->GetOwner()->GetState(pipeline->GetId());
}

bool PreRender::RecordObjectConstantBatch(const VertexBuffer& vertexBuffer, Material* material,
                                          const TMatrix4<float>& model, const ObjectConstantInputs& inputs,
                                          ObjectConstantBatch& result)
{
  const double start = GetAppTime();
  // Cleared before anything can fail, so a failed call does not leave an earlier batch's contents
  // behind.
  result.Clear();
  const ResourceHandle* pipeline = nullptr;
  // The bind comes first in the chain, so the draw state is filled even when recording is then
  // skipped.
  bool ok = BindMaterial(vertexBuffer, material, model, pipeline) && !Skipped() && mResourceOwner;
  if (ok) {
    ObjectConstantArguments arguments;
    arguments.pipeline = pipeline;
    arguments.provider = mDrawState->constants.get();
    arguments.directValues = inputs.directValues;
    arguments.cache = inputs.cache;
    ok = mRecorder.ActiveRecorder().PrepareObjectConstantBatch(mResourceOwner, result, arguments);
  }
  // Added on failure too, so the figure includes binds that led to no batch.
  PublishConstantTimings(frameNumber).batchBegin += GetAppTime() - start;
  return ok;
}

// Binds the material and captures the constants of one object into `result`, timing the two halves
// separately. With a start at 10.000, the bind done at 10.002 and the capture at 10.005, `prepare`
// grows by 0.002 and `record` by 0.003.
bool PreRender::RecordObjectConstants(const VertexBuffer& vertexBuffer, Material* material,
                                      const TMatrix4<float>& model, RangeConstantSet& result,
                                      const ObjectConstantInputs* inputs)
{
  const double start = GetAppTime();
  result.Clear();
  const ResourceHandle* pipeline = nullptr;
  const bool bound = BindMaterial(vertexBuffer, material, model, pipeline);
  const double bindEnd = GetAppTime();
  ConstantTimingBlock& timings = PublishConstantTimings(frameNumber);
  timings.prepare += bindEnd - start;
  // Tested after `prepare` is updated, so the cost of a bind that leads to no capture is still
  // counted.
  if (!bound || Skipped() || !mResourceOwner) return false;
  ObjectConstantArguments arguments;
  arguments.pipeline = pipeline;
  arguments.provider = mDrawState->constants.get();
  arguments.set = &result;
  // Without inputs the arguments keep their default direct values and cache.
  if (inputs) {
    arguments.directValues = inputs->directValues;
    arguments.cache = inputs->cache;
  }
  const bool ok = mRecorder.ActiveRecorder().CaptureObjectConstants(mResourceOwner, arguments);
  timings.record += GetAppTime() - bindEnd;
  return ok;
}

// The short path for further objects of a prepared batch: it reuses the batch's pipeline and
// changes only the model matrix, without calling BindMaterial. The material is not set again here,
// so whichever one the constants provider last received stays in effect.
bool PreRender::RecordBatchedObjectConstants(ObjectConstantBatch& batch, const TMatrix4<float>& model,
                                             const ObjectConstantInputs& inputs, RangeConstantSet& result)
{
  // One call in seven is timed and counted seven times: the clock costs as much as the
  // capture of a small batch.
  static std::atomic<uint64_t> calls{0};
  // fetch_add returns the count before the call, so calls 0, 7, 14 and so on are timed; one that
  // takes 0.002 s adds 0.014. Relaxed order is enough because the counter guards no other data.
  const bool timed = calls.fetch_add(1, std::memory_order_relaxed) % 7 == 0;
  const double start = timed ? GetAppTime() : 0.0;
  result.Clear();
  if (!batch.valid || !mDrawState || drawsSuppressed) return false;
  if (!mDrawState->constants->SetModelMatrix(model)) return false;
  if (IsRecordingSuppressed() || !mResourceOwner) return false;
  ObjectConstantArguments arguments;
  arguments.pipeline = &batch.pipeline;
  arguments.provider = mDrawState->constants.get();
  arguments.set = &result;
  arguments.directValues = inputs.directValues;
  arguments.cache = inputs.cache;
  const bool ok = mRecorder.ActiveRecorder().CaptureBatchedObjectConstants(mResourceOwner, batch, arguments);
  if (timed) PublishConstantTimings(frameNumber).batched += 7.0 * (GetAppTime() - start);
  return ok;
}

namespace {

// The render objects' draw path when no other is installed: the process-wide pre-render.
class PreRenderDrawPath final : public SceneDrawPath
{
public:
  bool GetViewViewport(uint64_t viewIndex, Viewport& out) override
  {
    const PreRender& pre = PreRender::Get();
    // Only the top of the view stack is consulted. With no views pushed, or an index past the last
    // view, the result is false and `out` is left untouched.
    if (pre.viewStack.empty() || viewIndex >= pre.viewStack.back().size()) return false;
    const studio::ViewRecord& view = pre.viewStack.back()[viewIndex];
    // Reset first so that members not assigned below get their defaults and not the caller's old
    // values.
    out = Viewport{};
    out.x = view.viewportX;
    out.y = view.viewportY;
    out.width = view.viewportWidth;
    out.height = view.viewportHeight;
    return true;
  }
  bool Draw(const VertexBuffer& vertexBuffer, const std::shared_ptr<Material>& material, const render::DrawRange& range,
            const TMatrix4<float>& transform) override
  {
    // The caller's shared pointer keeps the material alive during the call; a null one makes the
    // bind fail and the draw return false.
    return PreRender::Get().Draw(vertexBuffer, material.get(), range, transform);
  }
};

} // namespace

// One object serves every caller. It has no state and looks up the pre-render on each call, so it
// never holds a pointer to a particular instance.
SceneDrawPath& DefaultSceneDrawPath()
{
  static PreRenderDrawPath path;
  return path;
}

} // namespace ke::render
