/*
 * Bakes lighting textures from a sky cubemap in small steps, and a lookup table once.
 * SetSkyCubemap hands the cube to a SkyBox made on first use, which drops its earlier progress and
 * tries a first step at once. Each Update then records at most one cube face, and only when the
 * source, the shader texts and the face targets are ready; otherwise the same step is tried again
 * later. The finished textures are published together after the last face, so the previous results
 * stay in place during a new bake. One global instance owns all of this.
 */
#include "Render/PreRender/Scene/EnvironmentLighting.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <algorithm>
#include <atomic>

namespace ke::render {
namespace {

constexpr uint32_t kStateReady = 2;
constexpr uint32_t kLookupSize = 512;

// Read a single time, by the first call of EnvironmentBakeEnabled.
std::atomic<const CommandLine*> gCommandLine{nullptr};

// A handle without an owner reports 0, which SkyBox::Update treats like a failed source.
uint32_t StateOf(const ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }

bool Ready(const RenderTargetInfo& t) { return t.handle.IsValid() && StateOf(t.handle) == kStateReady; }
// Missing, or failed on the backend (state 3, which it never leaves): to be made again.
bool Unusable(const RenderTargetInfo& t) { return !t.handle.IsValid() || StateOf(t.handle) == 3; }

// A bake texture without data: RGBA16f storage, static usage; cubes hold six layers.
ResourceHandle MakeBakeTexture(PreRender& pre, TextureType type, uint32_t size, uint32_t levels, const char* name)
{
  TextureDescription d;
  d.type = type;
  d.format = PixelFormat::RGBA16f;
  d.dataFormat = PixelFormat::RGBA16f;
  d.usage = ResourceUsage::Static;
  // Drawn into face by face, then sampled: backends that fix a texture's uses at creation
  // need the attachment use asked for.
  d.usageFlags = uint32_t(GfxITextureUsage::UsageSampledBIT) | uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  d.width = size;
  d.height = size;
  d.depth = 1;
  d.layers = type == TextureType::TextureCube ? 6 : 1;
  d.levelCount = levels;
  return pre.CreateTexture(d, PixelFormat::RGBA16f, {}, false, name);
}

// A null loader gives a source that fails on every request, so a bake waits instead of crashing.
// The loader is captured as a plain pointer and must outlive the returned function.
ShaderTextSource LoaderSource(ShaderFileLoader* loader)
{
  return [loader](const Guid& id, std::string& out) { return loader && loader->LoadAsset(id, out); };
}

} // namespace

const Guid kBrdfVertexShaderId = Guid::FromString("3c6b0f1e9a2d4c7b8e5f10a2b4c6d801");
const Guid kBrdfFragmentShaderId = Guid::FromString("3c6b0f1e9a2d4c7b8e5f10a2b4c6d802");
// Paired with both sky fragment shaders below; only the fragment text differs between the two
// parts of the bake.
const Guid kSkyVertexShaderId = Guid::FromString("3c6b0f1e9a2d4c7b8e5f10a2b4c6d803");
const Guid kIrradianceFragmentShaderId = Guid::FromString("3c6b0f1e9a2d4c7b8e5f10a2b4c6d804");
const Guid kPrefilterFragmentShaderId = Guid::FromString("3c6b0f1e9a2d4c7b8e5f10a2b4c6d805");

// With a command line the bake is on unless the option is given as 0; a missing option counts as
// 1. The source text changes only when the option is really there.
EnvironmentBakeSwitch ReadEnvironmentBakeSwitch(const CommandLine* commandLine)
{
  EnvironmentBakeSwitch s;
  if (commandLine) {
    s.on = commandLine->GetOptionInt("render-environment-bake", 1) != 0;
    if (commandLine->FindOption("render-environment-bake")) s.source = "command line";
  }
  KE_LOG_INFO("RenderEnvironmentBake: {} ({})", s.on ? "on" : "off", s.source);
  return s;
}

void SetEnvironmentBakeCommandLine(const CommandLine* commandLine) { gCommandLine.store(commandLine); }

bool EnvironmentBakeEnabled()
{
  // The first call fixes the answer for the whole process, so SetEnvironmentBakeCommandLine has to
  // run before it; a later one has no effect.
  static const bool enabled = ReadEnvironmentBakeSwitch(gCommandLine.load()).on;
  return enabled;
}

// --- SkyBox

SkyBox::SkyBox(PreRender* preRender, ShaderFileLoader* loader)
    : mPreRender(preRender), mLoader(loader), mTexts(LoaderSource(loader))
{
}

std::unique_ptr<SkyBox> SkyBox::Create(BackendType backendType, PreRender* preRender, ShaderFileLoader* loader)
{
  if ((backendType != BackendType::GL && backendType != BackendType::WebGPU) || !preRender) {
    // Every attempt says so: the sky pass hands its cube over only when the cube changes.
    KE_LOG_ERROR("Sky lighting requires frame recording on this backend");
    return nullptr;
  }
  return std::unique_ptr<SkyBox>(new SkyBox(preRender, loader));
}

bool SkyBox::UpdateCubemap(const ResourceHandle& texture)
{
  TextureDescription d;
  // Checked before anything is changed, so a refused texture leaves a bake in progress as it was.
  if (!mPreRender->GetTextureDesc(texture, d) || d.type != TextureType::TextureCube) {
    KE_LOG_ERROR("Failed to set sky light probe: the environment texture is not a cubemap");
    return false;
  }
  mSource = texture;
  // Progress, working textures and face targets start afresh together, as the targets are tied to
  // the old textures. The published results are not touched.
  mFaceCounter = 0;
  mIrradiance.Reset();
  mPrefilter.Reset();
  ResetFaceTargets(mIrradianceTargets.data(), mIrradianceTargets.size());
  ResetFaceTargets(mPrefilterTargets.data(), mPrefilterTargets.size());
  Update();
  return true;
}

// One step of the bake. Without a source there is nothing to do, which is also the state after a
// finished bake.
void SkyBox::Update()
{
  if (!mSource.IsValid()) return;
  const uint32_t state = StateOf(mSource);
  if (state == 0 || state == 3) {
    mSource.Reset(); // will never be ready: the bake is abandoned
    return;
  }
  // Still on its way: the source is kept and looked at again in the next step.
  if (state != kStateReady) return;
  if (!EnsureResources()) return;
  if (!RecordNextFace()) return;
  // Reached only after the last face. Giving up mSource ends the bake, and the source is published
  // together with the textures made from it.
  mPublishedSource = std::move(mSource);
  mSource.Reset();
  mPublishedIrradiance = mIrradiance;
  mPublishedPrefilter = mPrefilter;
}

bool SkyBox::EnsureResources()
{
  // The vertex text stands for all three: it is non-empty only when every text was loaded.
  if (mVertexText.empty()) {
    if (!mTexts(kSkyVertexShaderId, mVertexText) || !mTexts(kIrradianceFragmentShaderId, mIrradianceText) ||
        !mTexts(kPrefilterFragmentShaderId, mPrefilterText) || mVertexText.empty()) {
      mVertexText.clear(); // the next step loads all three again
      return false;
    }
  }
  // Testing one texture is enough, because the two are made together and dropped together if
  // either fails.
  if (!mIrradiance.IsValid()) {
    mIrradiance = MakeBakeTexture(*mPreRender, TextureType::TextureCube, kSkyIrradianceSize, 1, "Sky irradiance");
    mPrefilter =
        MakeBakeTexture(*mPreRender, TextureType::TextureCube, kSkyPrefilterSize, kSkyPrefilterLevels, "Sky prefilter");
    if (!mIrradiance.IsValid() || !mPrefilter.IsValid()) {
      mIrradiance.Reset();
      mPrefilter.Reset();
      return false;
    }
  }
  // Each missing or failed target is made again, so one refused creation does not stall the
  // bake for good.
  if (!CreateMissingTargets()) return false;
  // Valid targets may still be unfinished on the backend; recording waits until every one of them
  // is ready.
  return std::all_of(mIrradianceTargets.begin(), mIrradianceTargets.end(), Ready) &&
         std::all_of(mPrefilterTargets.begin(), mPrefilterTargets.end(), Ready);
}

// Goes through all targets even after a refusal, so one call replaces as many as it can. The
// result tells whether all handles are valid, not whether they are ready.
bool SkyBox::CreateMissingTargets()
{
  bool all = true;
  for (uint32_t f = 0; f < 6; ++f) {
    if (Unusable(mIrradianceTargets[f]))
      mIrradianceTargets[f] = CreateFaceTarget(mIrradiance, kSkyIrradianceSize, 0, f);
    all &= mIrradianceTargets[f].handle.IsValid();
    for (uint32_t m = 0; m < kSkyPrefilterLevels; ++m) {
      // Ordered by level, then face: level 2, face 3 is index 15. RecordNextFace relies on this
      // order. The size halves with each level and never falls below 1.
      RenderTargetInfo& t = mPrefilterTargets[m * 6 + f];
      if (Unusable(t)) t = CreateFaceTarget(mPrefilter, std::max(kSkyPrefilterSize >> m, 1u), m, f);
      all &= t.handle.IsValid();
    }
  }
  return all;
}

// Makes a target for a single face at a single mip level. A refusal gives an empty info, which
// Unusable picks up in the next step.
RenderTargetInfo SkyBox::CreateFaceTarget(const ResourceHandle& texture, uint32_t size, uint32_t level, uint32_t face)
{
  RenderTargetDescription d;
  d.width = size;
  d.height = size;
  RenderTargetAttachmentDescription a;
  a.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
  a.format = PixelFormat::RGBA16f;
  a.layer = face;
  a.level = level;
  d.attachments.push_back(a);
  const ResourceHandle target = mPreRender->CreateRenderTarget(d, {texture}, "Sky lighting face");
  if (!target.IsValid()) return {};
  return mPreRender->GetRenderTargetInfo(target);
}

void SkyBox::ResetFaceTargets(RenderTargetInfo* targets, size_t count)
{
  for (size_t i = 0; targets && i < count; ++i) targets[i] = RenderTargetInfo{};
}

// Records one face and returns true only when all of them are done. The first six go to the
// irradiance cube, the rest to the prefilter cube level by level.
bool SkyBox::RecordNextFace()
{
  if (mFaceCounter >= kSkyFaceCount) return true;
  FullscreenPassResult result;
  if (mFaceCounter < 6) {
    result = mPreRender->RecordCubeFacePass(mIrradianceTargets[mFaceCounter], mSource, mFaceCounter, 0, 0.0f,
                                            mVertexText, mIrradianceText);
  } else {
    const uint32_t k = mFaceCounter - 6;
    // The integer division gives the level. At counter 20, k is 14: level 2, face 2, roughness
    // 0.5.
    const float roughness = float(k / 6) * 0.25f;
    result = mPreRender->RecordCubeFacePass(mPrefilterTargets[k], mSource, k % 6, 1, roughness, mVertexText,
                                            mPrefilterText);
  }
  if (result != FullscreenPassResult::Recorded) return false; // the same face again next step
  return ++mFaceCounter == kSkyFaceCount;
}

// Unlike UpdateCubemap this drops the published results too. The loaded shader texts stay for the
// next bake.
void SkyBox::Reset()
{
  mSource.Reset();
  mIrradiance.Reset();
  mPrefilter.Reset();
  ResetFaceTargets(mIrradianceTargets.data(), mIrradianceTargets.size());
  ResetFaceTargets(mPrefilterTargets.data(), mPrefilterTargets.size());
  mPublishedSource.Reset();
  mPublishedIrradiance.Reset();
  mPublishedPrefilter.Reset();
  mFaceCounter = 0;
}

// --- EnvironmentLighting

EnvironmentLighting::EnvironmentLighting(BackendType backendType, PreRender* preRender, ShaderFileLoader* loader)
    : mBackendType(backendType), mPreRender(preRender), mLoader(loader), mTexts(LoaderSource(loader))
{
}

EnvironmentLighting::~EnvironmentLighting() = default;

void EnvironmentLighting::SetShaderTextSource(ShaderTextSource source)
{
  mTexts = std::move(source);
  // A sky box made later receives the same source in SetSkyCubemap.
  if (mSkyBox) mSkyBox->SetShaderTextSource(mTexts);
}

// True means the cube was accepted, not that its bake is finished. On false, mActive and
// mVertexBake keep their values, and a sky box that could not be created is tried again by the
// next call.
bool EnvironmentLighting::SetSkyCubemap(const ResourceHandle& texture, bool vertexBake)
{
  if (!EnvironmentBakeEnabled()) return false;
  if (!mSkyBox) {
    mSkyBox = SkyBox::Create(mBackendType, mPreRender, mLoader);
    if (!mSkyBox) return false;
    mSkyBox->SetShaderTextSource(mTexts);
  }
  if (!mSkyBox->UpdateCubemap(texture)) return false;
  mActive = true;
  mVertexBake = vertexBake;
  return true;
}

void EnvironmentLighting::Update()
{
  // No sky box exists before the first SetSkyCubemap that gets as far as creating one, so the
  // lookup table is not baked until then either.
  if (!mSkyBox) return;
  BakeBrdfLut();
  mSkyBox->Update();
}

void EnvironmentLighting::BakeBrdfLut()
{
  // mBakedLookupTexture doubles as the done mark. It is set only once the pass is recorded, so
  // each early return below just means another try in the next Update.
  if (mBakedLookupTexture.IsValid() || !mPreRender) return;
  if (!mLookupTexture.IsValid()) {
    mLookupTexture = MakeBakeTexture(*mPreRender, TextureType::Texture2D, kLookupSize, 1, "BRDF lookup table");
    if (!mLookupTexture.IsValid()) return;
  }
  // Made whenever it is missing, not only with the texture: a refused target is retried.
  if (!mLookupTarget.handle.IsValid()) {
    RenderTargetSize size;
    size.width = kLookupSize;
    size.height = kLookupSize;
    size.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers = {0};
    mLookupTarget = mPreRender->CreateRenderTargetFromAttachments(size, {mLookupTexture}, "BRDF lookup table",
                                                                  nullptr, &layers);
  }
  if (!Ready(mLookupTarget)) return;
  std::string vertex, fragment;
  if (!mTexts(kBrdfVertexShaderId, vertex) || !mTexts(kBrdfFragmentShaderId, fragment)) return;
  if (mPreRender->RecordFullscreenShaderPass(mLookupTarget, vertex, fragment) == FullscreenPassResult::Recorded)
    mBakedLookupTexture = mLookupTexture;
}

// The lookup table is kept: it is not made from the sky, so a new cube can go on using it.
void EnvironmentLighting::Reset()
{
  mActive = false;
  if (mSkyBox) mSkyBox->Reset();
}

namespace {
std::unique_ptr<EnvironmentLighting> gEnvironmentLighting;
}

EnvironmentLighting* EnvironmentLighting::CreateInstance(BackendType backendType, PreRender* preRender,
                                                         ShaderFileLoader* loader)
{
  // Destroys the old instance before the new one is built, so the two never exist side by side.
  // Pointers from earlier GetInstance calls are dead after this.
  gEnvironmentLighting.reset();
  gEnvironmentLighting = std::make_unique<EnvironmentLighting>(backendType, preRender, loader);
  return gEnvironmentLighting.get();
}

// Null before CreateInstance and after DestroyInstance, so callers have to check.
EnvironmentLighting* EnvironmentLighting::GetInstance() noexcept { return gEnvironmentLighting.get(); }

void EnvironmentLighting::DestroyInstance() { gEnvironmentLighting.reset(); }

} // namespace ke::render
