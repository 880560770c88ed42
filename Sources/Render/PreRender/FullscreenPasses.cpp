/*
 * Turns requests for fullscreen work into RecordedFullscreenPass entries of the active frame
 * recorder. The shader pass and the cube face pass check their arguments, fetch a built-in
 * pipeline for their shader texts, fill a FullscreenPassRecord and hand it to
 * RecordFullscreenPass, which checks the target, resolves the references and submits. A pass whose
 * pipeline is not ready is not recorded and comes back as Building. PublishConstantTimings stands
 * apart: it reports and resets the timing block that the draw recorders add to.
 */
#include "Render/PreRender/FullscreenPassRecord.h"

#include "Core/Log/KELog.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/PreRender/PreRender.h"

#include <cstring>

namespace ke::render {
namespace {

using Result = FullscreenPassResult;

constexpr uint32_t kStateReady = 2;
constexpr uint32_t kBrdfPass = 17;
constexpr uint32_t kEnvironmentDiffusePass = 15;

// A handle without an owner reads as state 0, which differs from kStateReady, so it counts as not
// ready.
uint32_t StateOf(const ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }

// Both 32-bit halves must be non-zero for a reference to count as resolved: 0x0000000100000000 is
// refused just like 0.
bool HalvesSet(uint64_t ref) { return (ref & 0xFFFFFFFFu) != 0 && (ref >> 32) != 0; }

// Built on the first call and shared by reference from then on; the static initialiser runs once
// even if first calls coincide.
const std::array<TMatrix4<float>, 6>& BuiltinCubeFaceViewProjections()
{
  static const std::array<TMatrix4<float>, 6> faces = [] {
    std::array<TMatrix4<float>, 6> out;
    BuildCubeFaceViewProjections(out);
    return out;
  }();
  return faces;
}

} // namespace

// Expects a frame to be recording already; its two callers here ask IsRecording first, this method
// does not. Once the target has passed the checks, targetRef and pipelineRef are written back into
// the caller's record, even if a later step fails.
FullscreenPassResult PreRender::RecordFullscreenPass(const RenderTargetInfo& target, const ResourceHandle& pipeline,
                                                     FullscreenPassRecord& record)
{
  const bool withPipeline = pipeline.IsValid();
  if (!withPipeline && record.kind != 0) return Result::Failed;

  const RenderTargetAttachmentInfo* color = nullptr;
  for (const RenderTargetAttachmentInfo& a : target.attachmentInfos)
    if (a.attachmentBit == uint64_t(RTAttachmentFlags::Color0)) {
      color = &a;
      break;
    }
  if (!color) return Result::Skipped;
  const TextureDescription& d = color->description;
  const bool formatOk = d.format == PixelFormat::RGBA8888 || d.format == PixelFormat::A8 ||
                        d.format == PixelFormat::RGBA32f || d.format == PixelFormat::RGBA16f;
  if (!formatOk || d.flags > 1) return Result::Skipped;
  // Scratch modes 0 to 3 need a plain 2D target with one layer and one level. Output straight to
  // the target is exempt, so targets with several layers or levels get past this check.
  if (record.outputMode != kPassOutputTarget &&
      (d.type != TextureType::Texture2D || d.layers != 1 || d.levelCount != 1))
    return Result::Skipped;

  FrameRecorder& recorder = mRecorder.ActiveRecorder();
  record.targetRef = recorder.PassResource(FrameAssetClass::RenderTarget, target.handle, target.targetStamp).ToU64();
  if (withPipeline) record.pipelineRef = recorder.PassResource(FrameAssetClass::Pipeline, pipeline, 0).ToU64();
  // The pipeline reference counts only when a pipeline was given; otherwise every plain copy would
  // fail here.
  if (!HalvesSet(record.targetRef) || (withPipeline && !HalvesSet(record.pipelineRef))) return Result::Failed;

  RecordedFullscreenPass pass;
  pass.outputTarget = FrameAssetRef::FromU64(record.targetRef);
  pass.pipeline = FrameAssetRef::FromU64(record.pipelineRef);
  pass.effectKind = record.kind;
  pass.texture1 = FrameAssetRef::FromU64(record.extraTextureA);
  pass.texture2 = FrameAssetRef::FromU64(record.extraTextureB);
  pass.renderStage = record.stage;
  pass.inputKinds = record.inputs;
  pass.outputKind = record.outputMode;
  pass.flags = (record.copyBack ? kFullscreenCopyBack : 0) | (record.stencilOutput ? kFullscreenStencil : 0) |
               (record.clearOutput ? kFullscreenClearOutput : 0) |
               (record.reciprocalSize ? kFullscreenTexelSize : 0) | (record.finishPipeline ? kFullscreenBake : 0);
  pass.attachmentMask = uint64_t(RTAttachmentFlags::Color0) |
                        (record.stencilOutput ? uint64_t(RTAttachmentFlags::DepthAndStencil) : 0);
  // Floats open the main area, the integers the small one.
  std::memcpy(pass.parameters.data(), record.floatSlots.data(), sizeof(record.floatSlots));
  // The offset counts elements of parameters, not bytes. All 64 floats are copied whatever the
  // pass uses, so the integers keep a fixed place.
  std::memcpy(pass.parameters.data() + kFullscreenMainAreaWords, record.intSlots.data(), sizeof(record.intSlots));
  return recorder.FullscreenPass(pass) ? Result::Recorded : Result::Failed;
}

FullscreenPassResult PreRender::RecordFullscreenShaderPass(const RenderTargetInfo& target,
                                                           std::string_view vertexText,
                                                           std::string_view fragmentText)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid()) return Result::Failed;
  const ResourceHandle& pipeline = GetBuiltinPassPipeline(kBrdfPass, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  if (StateOf(pipeline) != kStateReady) return Result::Building;
  // Inputs and constants keep their defaults: the four texture slots are kPassInputNone and the
  // constants are zero.
  FullscreenPassRecord record;
  record.kind = kBrdfPass;
  record.stage = kRenderStageEnvironmentConvolution;
  record.outputMode = kPassOutputTarget;
  record.finishPipeline = 1;
  return RecordFullscreenPass(target, pipeline, record);
}

FullscreenPassResult PreRender::RecordCubeFacePass(const RenderTargetInfo& target,
                                                   const ResourceHandle& environmentTexture, uint32_t face,
                                                   uint8_t variant, float roughness, std::string_view vertexText,
                                                   std::string_view fragmentText)
{
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid() || face >= 6 || variant > 1 || !environmentTexture.IsValid() ||
      StateOf(environmentTexture) != kStateReady)
    return Result::Failed;
  // Variant 0 gives pass 15 and variant 1 gives pass 16. The limit on variant above matters
  // because 2 would land on kBrdfPass, 17.
  const uint32_t passIndex = kEnvironmentDiffusePass + variant;
  const ResourceHandle& pipeline = GetBuiltinPassPipeline(passIndex, vertexText, fragmentText);
  if (!pipeline.IsValid()) return Result::Failed;
  if (StateOf(pipeline) != kStateReady) return Result::Building;

  // The inverse takes clip-space positions back through the face's projection and view.
  const TMatrix4<float> faceInverse = BuiltinCubeFaceViewProjections()[face].GetInverted();
  FullscreenPassRecord record;
  record.extraTextureA =
      mRecorder.ActiveRecorder().PassResource(FrameAssetClass::Texture, environmentTexture, 0).ToU64();
  if (!HalvesSet(record.extraTextureA)) return Result::Failed;
  record.kind = passIndex;
  record.stage = kRenderStageEnvironmentConvolution;
  // Slot 0 reads extraTextureA; the other three slots stay empty.
  record.inputs = {kPassInputExtraA, 0, 0, 0};
  record.outputMode = kPassOutputTarget;
  record.finishPipeline = 1;
  std::memcpy(record.floatSlots.data(), &faceInverse, sizeof(faceInverse));
  // The matrix fills float slots 0 to 15, so roughness follows directly at 16. The fragment text
  // has to expect this layout.
  record.floatSlots[16] = roughness;
  return RecordFullscreenPass(target, pipeline, record);
}

ConstantTimingBlock& PreRender::PublishConstantTimings(uint64_t frameNumber)
{
  static ConstantTimingBlock block;
  // The start value matches no ordinary frame number, so frame 0 is published too.
  static uint64_t lastPublished = ~uint64_t(0);
  // Further calls in the same frame just fetch the block, so times added between them keep
  // accumulating.
  if (frameNumber == lastPublished) return block;
  const ObjectConstantTimings capture = TakeObjectConstantTimings();
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Prepare", block.prepare);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Record", block.record);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Retain and Plan", capture.setUp);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Textures", capture.textures);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Blocks", capture.blocks);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Batch Begin", block.batchBegin);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants: Batched", block.batched);
  // Reset only after the values are reported. They cover the time since the previous publication,
  // so what is added from here on appears with the next new frame number.
  block = ConstantTimingBlock{};
  lastPublished = frameNumber;
  return block;
}

} // namespace ke::render
