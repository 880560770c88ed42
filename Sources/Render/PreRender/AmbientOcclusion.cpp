/*
 * Records the screen-space ambient occlusion and fog passes of a frame as a chain of fullscreen
 * passes. With occlusion on, a half-size evaluation goes to scratch target HalfA, a horizontal
 * blur moves it to HalfB and a vertical blur brings it back to HalfA, where the final composite
 * reads it. With occlusion off, only the composite is recorded, with or without fog. The noise and
 * kernel textures are created on first need and kept for later frames, and a frame is skipped
 * while either is not ready. The compositeRecorded flag tells the rest of the renderer whether the
 * composite was recorded with a ready pipeline.
 */
#include "Render/PreRender/AmbientOcclusion.h"

#include "Render/PreRender/PreRender.h"

#include <cstring>
#include <random>

namespace ke::render {

const Guid kFullscreenPassVertexShaderId = Guid::FromString("4856b303aaba41889510616de71c84b4");
const Guid kSsaoFragmentShaderId = Guid::FromString("04e23046299b45f7b9c659650994f579");
const Guid kSsaoBlurFragmentShaderId = Guid::FromString("a901ed67a9ef4878935c3ff72d9b487f");
const Guid kSsaoCompositeFragmentShaderId = Guid::FromString("14c4041542b44eb9982717834ce0fca5");
const Guid kSsaoFogCompositeFragmentShaderId = Guid::FromString("9a04b0444b104f5fa29fdfd24165635d");
const Guid kSsaoFogSkyCompositeFragmentShaderId = Guid::FromString("b0684de76ce14ffea09b122addcb0616");

namespace {

using Result = FullscreenPassResult;

constexpr uint32_t kStateReady = 2;
// These numbers serve twice: they select the pipeline in GetBuiltinPassPipeline and are stored as
// the kind of the pass record, so both uses must stay in step.
constexpr uint32_t kBlurPass = 5, kSsaoPass = 6, kCompositePass = 7, kFogCompositePass = 8, kSkyCompositePass = 18;
// The stage tells apart passes that share a kind: both blurs are kBlurPass but have stages 6 and
// 7. Likewise the fog composite has stage 9 after occlusion and 10 on its own.
constexpr uint32_t kStageSsao = 5, kStageBlurH = 6, kStageBlurV = 7;
constexpr uint32_t kStageComposite = 8, kStageSsaoFog = 9, kStageFog = 10;
// Input codes for reading back what an earlier pass wrote to ScratchTargetClass::HalfA or HalfB.
constexpr uint8_t kInputHalfA = 5, kInputHalfB = 6;

// A handle without an owner reads as state 0, which differs from kStateReady, so callers can
// compare the result without checking the handle first.
uint32_t StateOf(const ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }
// A packed reference counts as usable only when both its low and high 32 bits are non-zero;
// 0x0000000100000000 is refused because its low half is 0.
bool HalvesSet(uint64_t ref) { return (ref & 0xFFFFFFFFu) != 0 && (ref >> 32) != 0; }

// Either flag is enough: a depth-only attachment qualifies as well as a combined depth and stencil
// one.
bool HasDepth(const RenderTargetInfo& t)
{
  return (t.attachmentMask & (uint64_t(RTAttachmentFlags::DepthAndStencil) | uint64_t(RTAttachmentFlags::Depth))) != 0;
}

// Copies the raw bytes of a value into the float slots, starting at the given slot index and not
// at a byte offset. There is no bounds check and no record of what is already filled, so the
// caller must keep the ranges apart and inside the array, and T must be trivially copyable.
template <typename T> void Put(FullscreenPassRecord& r, uint32_t slot, const T& value)
{
  std::memcpy(r.floatSlots.data() + slot, &value, sizeof(T));
}

// Both lookup textures are 8 by 8 with a single level, so the data passed with them must hold
// exactly 64 texels: 256 bytes for RGBA8888 and 1024 bytes for RGBA32f.
TextureDescription SsaoTextureDescription(PixelFormat format, const char* name)
{
  TextureDescription d;
  d.name = name;
  d.type = TextureType::Texture2D;
  d.format = format;
  d.width = 8;
  d.height = 8;
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  return d;
}

} // namespace

// Fills 8 x 8 texels of 4 bytes, 256 in all. The seed is fixed and the output of mt19937 is
// defined by the C++ standard, so the pattern is the same on every run and platform. Each byte
// takes the low 8 bits of one generator step; changing the seed or the number of steps per byte
// changes the noise.
std::array<uint8_t, 256> MakeSsaoNoise()
{
  std::mt19937 generator(5489u);
  std::array<uint8_t, 256> bytes{};
  for (uint8_t& b : bytes) b = uint8_t(generator() & 0xFFu);
  return bytes;
}

// Skipped means that this frame cannot have the effect: nothing is being recorded, the target has
// no depth, or the lookup textures are not ready. Failed means bad settings or a resource that
// could not be obtained. A result other than Recorded from any single pass is returned as it is,
// and passes recorded before it are not taken back.
FullscreenPassResult PreRender::RenderSSAO(const RenderTargetInfo& target, const SsaoPassSources& sources,
                                           const SsaoSettings& s)
{
  // Cleared before the first return, so that no early exit can leave the value of a previous call
  // behind.
  compositeRecorded = false;
  if (!mRecorder.IsRecording()) return Result::Skipped;
  if (!target.handle.IsValid() || s.ssaoEnabled > 1 || s.fogEnabled > 1) return Result::Failed;
  // The condition is written as a negated conjunction so that a NaN in any of these settings fails
  // too, since comparisons with NaN are false. The values are not checked when occlusion is off,
  // because only the evaluation pass uses them.
  if (s.ssaoEnabled && !(s.near > 0.0f && s.far > s.near && s.radius > 0.0f && s.intensity >= 0.0f))
    return Result::Failed;
  // The occlusion passes run at half size, and a side of 1 would shift down to 0.
  if (target.width < 2 || target.height < 2) return Result::Failed;
  // Depth is needed by the evaluation and by the fog, but not by a plain composite, which
  // therefore still runs on a target without it.
  if ((s.ssaoEnabled || s.fogEnabled) && !HasDepth(target)) return Result::Skipped;

  // The composite pipeline is requested before any pass is recorded, so an invalid one fails the
  // call while nothing has been added to the frame.
  const ResourceHandle composite = GetBuiltinPassPipeline(s.fogEnabled ? kFogCompositePass : kCompositePass,
                                                          sources.compositeVertex, sources.compositeFragment);
  if (!composite.IsValid()) return Result::Failed;

  ResourceHandle sky;
  // The sky variant is optional: a missing texture, an empty shader or a pipeline that is not
  // ready leaves the handle empty, and the ordinary fog composite is used. It is not even
  // requested until that fog pipeline is ready.
  if (s.fogEnabled && StateOf(composite) == kStateReady && sources.skyTexture && sources.skyTexture->IsValid() &&
      StateOf(*sources.skyTexture) == kStateReady && !sources.skyCompositeFragment.empty()) {
    const ResourceHandle& p =
        GetBuiltinPassPipeline(kSkyCompositePass, sources.compositeVertex, sources.skyCompositeFragment);
    if (p.IsValid() && StateOf(p) == kStateReady) sky = p;
  }

  FrameRecorder& recorder = mRecorder.ActiveRecorder();
  if (s.ssaoEnabled) {
    // The two textures are created in the first call that has occlusion on; later calls find valid
    // handles and go straight to the readiness check.
    if (!ssaoNoise.IsValid()) {
      const std::array<uint8_t, 256> noise = MakeSsaoNoise();
      ssaoNoise = CreateTexture(SsaoTextureDescription(PixelFormat::RGBA8888, "SSAO noise"), PixelFormat::RGBA8888,
                                noise, false, "SSAO noise");
      if (!ssaoNoise.IsValid()) return Result::Failed;
    }
    if (!ssaoKernel.IsValid()) {
      // Zero-initialised because the loop writes three of the four floats of a texel. For i = 2 it
      // fills floats 8 to 10, and float 11 keeps its 0.
      std::array<float, kSsaoKernelSize * 4> texels{};
      for (uint32_t i = 0; i < kSsaoKernelSize; ++i)
        for (uint32_t c = 0; c < 3; ++c) texels[i * 4 + c] = kSsaoKernel[i][c];
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(texels.data()), sizeof(texels));
      ssaoKernel = CreateTexture(SsaoTextureDescription(PixelFormat::RGBA32f, "SSAO kernel"), PixelFormat::RGBA32f,
                                 bytes, false, "SSAO kernel");
      if (!ssaoKernel.IsValid()) return Result::Failed;
    }
    // Creation can succeed before the texture is ready, so this is a skip and not a failure; a
    // later frame can pass this point with the same handles.
    if (StateOf(ssaoNoise) != kStateReady || StateOf(ssaoKernel) != kStateReady) return Result::Skipped;

    const ResourceHandle ssao = GetBuiltinPassPipeline(kSsaoPass, sources.ssaoVertex, sources.ssaoFragment);
    const ResourceHandle blur = GetBuiltinPassPipeline(kBlurPass, sources.blurVertex, sources.blurFragment);
    if (!ssao.IsValid() || !blur.IsValid()) return Result::Failed;

    FullscreenPassRecord eval;
    eval.kind = kSsaoPass;
    eval.stage = kStageSsao;
    // The order here matches the extra textures set below: ExtraA is the noise and ExtraB the
    // kernel.
    eval.inputs = {kPassInputDepth, kPassInputExtraA, kPassInputExtraB, kPassInputNone};
    eval.outputMode = uint8_t(ScratchTargetClass::HalfA);
    eval.extraTextureA = recorder.PassResource(FrameAssetClass::Texture, ssaoNoise, 0).ToU64();
    eval.extraTextureB = recorder.PassResource(FrameAssetClass::Texture, ssaoKernel, 0).ToU64();
    // A reference with an empty half would leave the pass without its noise or kernel, so the call
    // stops before recording anything.
    if (!HalvesSet(eval.extraTextureA) || !HalvesSet(eval.extraTextureB)) return Result::Failed;
    Put(eval, 0, s.vtw);
    Put(eval, 16, s.proj);
    // The noise repeats every 8 texels across the half-size output.
    eval.floatSlots[32] = float(target.width >> 1) * 0.125f;
    // For a 1920 by 1080 target the output is 960 by 540, so slots 32 and 33 become 120 and 67.5;
    // a fractional count just cuts the last tile short.
    eval.floatSlots[33] = float(target.height >> 1) * 0.125f;
    eval.floatSlots[34] = s.near;
    eval.floatSlots[35] = s.far;
    eval.floatSlots[36] = s.radius;
    eval.floatSlots[37] = s.intensity;
    if (Result r = RecordFullscreenPass(target, ssao, eval); r != Result::Recorded) return r;

    // The blur is split into two passes with one pipeline, told apart by which slot holds 1: slot
    // 0 here, slot 1 in the vertical pass. Each pass reads one half-size target and writes the
    // other, so neither reads the target it is writing.
    FullscreenPassRecord horizontal;
    horizontal.kind = kBlurPass;
    horizontal.stage = kStageBlurH;
    horizontal.inputs = {kInputHalfA, 0, 0, 0};
    horizontal.outputMode = uint8_t(ScratchTargetClass::HalfB);
    horizontal.floatSlots[0] = 1.0f;
    if (Result r = RecordFullscreenPass(target, blur, horizontal); r != Result::Recorded) return r;

    FullscreenPassRecord vertical;
    vertical.kind = kBlurPass;
    vertical.stage = kStageBlurV;
    vertical.inputs = {kInputHalfB, 0, 0, 0};
    // The result has to end in HalfA, because that is where the composite looks for the occlusion.
    vertical.outputMode = uint8_t(ScratchTargetClass::HalfA);
    vertical.floatSlots[1] = 1.0f;
    if (Result r = RecordFullscreenPass(target, blur, vertical); r != Result::Recorded) return r;
  }

  FullscreenPassRecord c;
  if (sky.IsValid()) {
    c.extraTextureA = recorder.PassResource(FrameAssetClass::Texture, *sources.skyTexture, 0).ToU64();
    // If the sky texture yields no usable reference, both the reference and the pipeline handle
    // are cleared, so the choices below fall back together to the ordinary fog composite.
    if (!HalvesSet(c.extraTextureA)) {
      c.extraTextureA = 0;
      sky = {};
    }
  }
  const bool withSky = sky.IsValid();
  c.kind = withSky ? kSkyCompositePass : s.fogEnabled ? kFogCompositePass : kCompositePass;
  // The stage depends on occlusion and fog alone; the sky variant changes the kind but keeps the
  // stage of the fog composite it replaces.
  c.stage = s.fogEnabled ? (s.ssaoEnabled ? kStageSsaoFog : kStageFog) : kStageComposite;
  // With occlusion off, HalfA was not written by this call, so the colour input fills the second
  // place instead, and intSlots[0] is 0 to tell the two cases apart.
  c.inputs = {kPassInputColor0, s.ssaoEnabled ? kInputHalfA : kPassInputColor0,
              s.fogEnabled ? kPassInputDepth : kPassInputNone, withSky ? kPassInputExtraA : kPassInputNone};
  c.outputMode = uint8_t(ScratchTargetClass::Full);
  c.copyBack = 1;
  // The slot ranges are packed without gaps: 0 to 15 the inverse matrix, 16 to 18 the camera
  // position, 19 to 21 the fog parameters, 22 to 25 the fog colour, 26 the time, 27 to 30 the
  // ocean values, 31 to 46 the second matrix, and the user values from 47. Enlarging one of these
  // types without moving those behind it would let the next Put overwrite its tail.
  Put(c, 0, s.viewProjPerspInv);
  Put(c, 16, s.cameraPos);
  Put(c, 19, s.fogParams);
  Put(c, 22, s.fogColor);
  c.floatSlots[26] = s.totalTime;
  Put(c, 27, s.ocean);
  Put(c, 31, s.viewProjPersp);
  Put(c, 47, s.user);
  c.intSlots[0] = s.ssaoEnabled ? 1 : 0;
  const Result result = RecordFullscreenPass(target, withSky ? sky : composite, c);
  // RecordFullscreenPass can return Recorded while the composite pipeline is not yet ready, so the
  // flag needs the state check as well. The sky pipeline was already found ready when it was
  // chosen. Callers that need to know the composite really took part should read the flag and not
  // rely on the return value.
  if (result == Result::Recorded && (withSky || StateOf(composite) == kStateReady)) compositeRecorded = true;
  return result;
}

} // namespace ke::render
