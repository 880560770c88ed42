// The procedural sky bake: three grades of cube (preview, middle, full) baked over frames
// under a time budget, cross-faded into view, re-baked as the sun moves, and the
// environment lighting rebuilt from the middle cube at a limited rate.
#include "Scene/SkyRenderPass.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

#if defined(KE_PHONE_BUILD)
constexpr bool kPhone = true;
#else
constexpr bool kPhone = false;
#endif

// The budget for one frame in the units of EstimateFaceCost. It is the fallback for the
// Dev/Sky/BakeBudgetMs setting.
constexpr float kBudgetDefaultMs = kPhone ? 1.0f : 2.5f;
constexpr uint32_t kPreviewResolution = kPhone ? 64 : 96;
// Sun movement in radians that makes the middle cube and the environment lighting out of date: 3
// degrees on phones, 0.5 elsewhere.
constexpr float kThreshold = kPhone ? 0.05235988f : 0.008726646f;
constexpr int32_t kEnvironmentInterval = kPhone ? 240 : 40;
constexpr float kFullAngle = 0.008726646f; // 0.5 degrees on every build
constexpr float kJumpAngle = 0.034906585f; // 2 degrees
constexpr const char* kPreviewName = "SkyAsset procedural preview";
constexpr const char* kMiddleName = "SkyAsset procedural cubemap (middle)";
constexpr const char* kFullName = "SkyAsset procedural cubemap";
constexpr const char* kSamplerName = "SkyAsset procedural cubemap sampler";

using V3 = TVector3<float>;

uint32_t StateOf(const render::ResourceHandle& h) { return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0; }

// A zero vector has no direction and gives 0, so it can't trigger a new bake. The clamp is needed
// because rounding can push the cosine just past 1, where acos returns NaN.
float Angle(const V3& a, const V3& b)
{
  const float la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  const float lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
  if (la == 0.0f || lb == 0.0f) return 0.0f;
  const float c = (a.x * b.x + a.y * b.y + a.z * b.z) / (la * lb);
  return std::acos(std::clamp(c, -1.0f, 1.0f));
}

// The largest difference of any single component, not a sum: differences of 0.001 and 0.003 give
// 0.003, above the 0.002 that starts a new bake.
float LookDifference(const SkyLook& a, const SkyLook& b)
{
  const float d[8] = {a.a.x - b.a.x, a.a.y - b.a.y, a.a.z - b.a.z, a.a.w - b.a.w,
                      a.b.x - b.b.x, a.b.y - b.b.y, a.b.z - b.b.z, a.b.w - b.b.w};
  float m = 0.0f;
  for (float v : d) m = std::max(m, std::fabs(v));
  return m;
}

// Face views: look direction and up, +X, -X, +Y, -Y, +Z, -Z.
const V3 kFaceLook[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
// The two vertical faces take their up vector along Z, because an up parallel to the look
// direction would leave the view undefined.
const V3 kFaceUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};

// A 90 degree square view, one cube face exactly, for row vectors. The depth terms follow from
// near 0.1 and far 10: 10.1 / 9.9 = 1.020202 and 2 * 0.1 * 10 / 9.9 = 0.2020202.
TMatrix4<float> BakeProjection()
{
  TMatrix4<float> p;
  p(0, 0) = 1.0f;
  p(1, 1) = 1.0f;
  p(2, 2) = -1.020202f;
  p(2, 3) = -1.0f;
  p(3, 2) = -0.2020202f;
  p(3, 3) = 0.0f;
  return p;
}

} // namespace

// An estimate, not a measurement, which is compared directly with the budget. A side face at 1024
// with look.a.y = 0 has cover clamped up to 0.3 and costs 63; at 512 the power term brings that to
// about 24.
float SkyRenderPass::EstimateFaceCost(int face, uint32_t resolution, const SkyLook& look)
{
  const float w = face == 2 ? 60.0f : face == 3 ? 8.0f : 210.0f;
  const float cover = std::clamp(1.575f * look.a.y + 0.05f, 0.3f, 2.0f);
  return std::pow(float(resolution) / 1024.0f, 1.4f) * cover * w;
}

// The material's uVsBake property decides whether faces can be drawn in bands, and the format
// follows from that. EnsureBakeTarget compares this value, so a change of material can force the
// cubes to be created again.
uint32_t SkyRenderPass::GetBakeFormat()
{
  const bool banded = proceduralMaterial && proceduralMaterial->HasProperty("uVsBake");
  return uint32_t(banded ? PixelFormat::RGBA8888 : PixelFormat::RGBA32f);
}

// Prepares a bake without drawing. Sun and look are frozen here because the bands are drawn over
// many frames and must agree with each other. The committed values change only when BakeStep
// finishes.
void SkyRenderPass::StartBake(SkyBakeTarget& t, const V3& sun, const SkyLook& look, float budget, double time)
{
  const bool banded = GetBakeFormat() == uint32_t(PixelFormat::RGBA8888);
  // Cuts each face into enough bands for one band to fit the budget: a cost of 63 against 2.5
  // gives 25.2, so 26 bands. The floor of 0.1 prevents division by zero.
  for (int f = 0; f < 6; ++f)
    t.bandsPerFace[f] =
        banded ? std::max(1, int32_t(std::ceil(EstimateFaceCost(f, t.resolution, look) / std::max(budget, 0.1f)))) : 1;
  // The cursor counts bands across all six faces in order; -1 means that no bake is running.
  t.cursor = 0;
  t.complete = false;
  t.bakeSun = sun;
  t.bakeLook = look;
  t.startTime = time;
}

// Draws as many of the next bands as fit the budget and returns their estimated cost, which the
// caller subtracts from the frame's allowance. It returns 0 when nothing was accepted as drawn.
float SkyRenderPass::BakeStep(SkyBakeTarget& t, float budget)
{
  int32_t total = 0;
  for (int32_t b : t.bandsPerFace) total += b;
  // Turns a running band number into its face by subtracting the counts of earlier faces. With
  // counts 2, 1, 3, band 4 becomes 2, then 1, and lands on face 2.
  auto faceOf = [&](int32_t band) {
    int f = 0;
    while (f < 5 && band >= t.bandsPerFace[f]) band -= t.bandsPerFace[f++];
    return f;
  };
  float sum = 0.0f;
  int32_t count = 0;
  for (int32_t band = t.cursor; band < total && count < 12; ++band) {
    const int f = faceOf(band);
    const float cost = EstimateFaceCost(f, t.resolution, t.bakeLook) / float(t.bandsPerFace[f]);
    // The first band is exempt, so a bake moves on even when one band costs more than the budget.
    // The loop also stops at 12 bands a step.
    if (count > 0 && sum + cost > budget) break;
    sum += cost;
    ++count;
  }
  // On failure the cursor stays put, so the same bands are drawn again next time.
  if (count == 0 || !BakeBands(t, 1.0f, t.cursor, count)) return 0.0f;
  t.cursor += count;
  if (t.cursor >= total) {
    // Only now do the committed values describe what the cube holds; the checks for a new bake
    // compare against them.
    t.committedSun = t.bakeSun;
    t.committedLook = t.bakeLook;
    t.cursor = -1;
    t.complete = true;
  }
  return sum;
}

void SkyRenderPass::SetBakeUniforms(render::Material& m, const V3& sun, const SkyLook& look, float quality)
{
  // As overrides: the material's own declarations (uVsBake decides the bake format) stay
  // as authored.
  render::SkyAsset* sky = GetSkyAsset();
  m.overrides.insert_or_assign("uSunPos",
                               render::MaterialProperty::FromFloats(render::MaterialProperty::Float3, &sun.x, 3));
  // Sun elevation in degrees. It relies on sun being a unit vector, and the clamp keeps asin
  // defined under rounding.
  const float e = std::asin(std::clamp(sun.y, -1.0f, 1.0f)) / 0.017453292f;
  // Maps elevations of 0 to 10 degrees to w from -0.1 to 1 along a smooth curve, with constant
  // ends. At 5 degrees t is 0, u is 0.5 and w is 0.45.
  const float t = std::clamp((e - 5.0f) / 5.0f, -1.0f, 1.0f);
  const float u = std::clamp((t + 1.0f) / 2.0f, 0.0f, 1.0f);
  const float w = u * u * (3.0f - 2.0f * u) * 1.1f - 0.1f;
  if (sky) {
    m.SetOverrideVec4("params", sky->cloudScale, sky->cloudOffset, sky->cloudSlope, w);
    m.SetOverrideVec4("RayleighMieCoeff", sky->rayleighCoeff.x, sky->rayleighCoeff.y, sky->rayleighCoeff.z,
                      sky->mieCoeff);
  }
  m.SetOverrideVec4("uVsLookA", look.a.x, look.a.y, look.a.z, look.a.w);
  m.SetOverrideVec4("uVsLookB", look.b.x, look.b.y, look.b.z, look.b.w);
  // Describes the face as a single band; BakeBands replaces this with the real count and index
  // before each draw.
  m.SetOverrideVec4("uVsBake", quality, 1, 0, 0);
}

// Draws a run of bands numbered across the faces. The early exits come before any render state
// changes. A false result can also mean that only some draws failed, so callers treat the whole
// run as not done.
bool SkyRenderPass::BakeBands(SkyBakeTarget& t, float quality, int32_t first, int32_t count)
{
  if (!GetSkyAsset() || !proceduralMaterial) return false;
  // The cube and all six faces must be in state 2 before drawing. Until then the bake waits, with
  // its cursor unchanged.
  if (!t.cube.IsValid() || StateOf(t.cube) != 2) return false;
  for (const auto& f : t.faces)
    if (!f.handle.IsValid() || StateOf(f.handle) != 2) return false;
  render::VertexBuffer* vb = GetVertexBuffer();
  if (!vb) return false;
  // A usable target ends the run of failures, so the next failure starts again from the shortest
  // wait in RecoverFailedTargets.
  t.failuresInARow = 0;
  render::Material& m = *proceduralMaterial;
  SetBakeUniforms(m, t.bakeSun, t.bakeLook, quality);

  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion("SkyAsset procedural bake");
  const uint8_t tag = render::GetProceduralBakeFlag();
  render::SetProceduralBakeFlag(1);
  // Read before the loop binds the cube faces, since it is what Restore puts back.
  const render::RenderTargetInfo* previous = pre.GetCurrentTargetInfo();
  // The previous target, region and tag come back on every way out.
  struct Restore
  {
    render::PreRender& pre;
    const render::RenderTargetInfo* previous;
    uint8_t tag;
    ~Restore()
    {
      pre.SetRenderTarget(previous);
      pre.EndDebugRegion();
      render::SetProceduralBakeFlag(tag);
    }
  } restore{pre, previous, tag};

  const TMatrix4<float> projection = BakeProjection();
  bool ok = true;
  for (int32_t band = first; band < first + count; ++band) {
    int face = 0;
    int32_t index = band;
    while (face < 5 && index >= t.bandsPerFace[face]) index -= t.bandsPerFace[face++];
    pre.SetRenderTarget(&t.faces[face]);
    render::Viewport vp;
    vp.width = int32_t(t.resolution);
    vp.height = int32_t(t.resolution);
    pre.SetViewport(vp);
    const TMatrix4<float> view = TMatrix4<float>::LookAt({0, 0, 0}, kFaceLook[face], kFaceUp[face]);
    // Row vectors are used, so the view comes first in the product.
    const TMatrix4<float> viewProjection = view * projection;
    m.overrides.insert_or_assign(
        "cubeFaceView", render::MaterialProperty::FromFloats(render::MaterialProperty::Mat4, &viewProjection(0, 0), 16));
    // The shader gets the number of bands in this face and the index within it, not the running
    // number across faces.
    m.SetOverrideVec4("uVsBake", quality, float(t.bandsPerFace[face]), float(index), 0);
    // A failed draw doesn't stop the loop; the rest of the run is still drawn and the failure is
    // reported at the end.
    if (!DrawSkyCube(proceduralMaterial)) ok = false;
  }
  return ok;
}

// With nothing on view, or no duration, the switch is immediate. Asking for the target already
// being faded in leaves that fade alone.
void SkyRenderPass::BeginBlendTo(SkyBakeTarget* t, float duration)
{
  if (toTarget && duration > 0.0f) {
    if (t == toTarget) return;
    // A fade interrupted past its midpoint continues from the newer cube, which dominates by then.
    // Before the midpoint the older cube remains the start, which keeps the visible step small.
    if (blend >= 0.5f) fromTarget = toTarget;
    toTarget = t;
    blend = 0.0f;
    blendDuration = duration;
    return;
  }
  fromTarget = toTarget = t;
  blend = 1.0f;
}

void SkyRenderPass::UpdateEnvironment(const render::ResourceHandle& cube, bool banded)
{
  render::SkyAsset* sky = GetSkyAsset();
  auto* env = render::EnvironmentLighting::GetInstance();
  if (!env) return;
  if (sky && sky->useForLighting && cube.IsValid()) env->SetSkyCubemap(cube, banded);
  else env->Reset();
}

// Meant to be called repeatedly: it returns at once when the target already fits and otherwise
// builds it anew. On failure nothing half-built is left behind.
bool SkyRenderPass::EnsureBakeTarget(SkyBakeTarget& t, uint32_t requested, const char* debugName)
{
  // ProceduralFrame applies the same clamp when comparing resolutions, so the two ranges must stay
  // equal.
  const uint32_t resolution = std::clamp<uint32_t>(requested, 16, 2048);
  const uint32_t format = GetBakeFormat();
  if (t.cube.IsValid() && t.faces[0].handle.IsValid() && t.resolution == resolution && t.pixelFormat == format)
    return true;
  // Each call uses up one step of the wait set by RecoverFailedTargets.
  if (!t.cube.IsValid() && t.retryCountdown > 0) {
    --t.retryCountdown;
    return false;
  }
  ReleaseBakeTarget(t);
  render::PreRender& pre = render::PreRender::Get();
  if (!bakeSampler.IsValid()) {
    render::SamplerParams params;
    params.wrappingModeS = params.wrappingModeT = params.wrappingModeR = render::TextureWrap::ClampToEdge;
    params.filtering = render::TextureFiltering::Linear;
    params.maxAnisotropy = 1.0f;
    params.compareEnable = false;
    bakeSampler = pre.CreateSampler(params, kSamplerName);
    if (!bakeSampler.IsValid()) return false;
  }
  render::TextureDescription d;
  d.type = render::TextureType::TextureCube;
  d.format = PixelFormat(format);
  d.dataFormat = PixelFormat(format);
  d.usage = render::ResourceUsage::Static;
  d.width = d.height = resolution;
  d.depth = 1;
  d.layers = 6;
  d.levelCount = 1;
  t.cube = pre.CreateTexture(d, PixelFormat(format), {}, false, debugName);
  bool ok = t.cube.IsValid();
  // Each face is a render target on one layer of the cube. The layer number is also the index into
  // kFaceLook, so both must keep the same order.
  for (uint32_t face = 0; ok && face < 6; ++face) {
    render::RenderTargetSize size;
    size.width = size.height = resolution;
    size.attachmentMask = uint64_t(render::RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers{face};
    t.faces[face] = pre.CreateRenderTargetFromAttachments(size, {t.cube}, debugName, nullptr, &layers);
    ok = t.faces[face].handle.IsValid();
  }
  if (!ok) {
    ReleaseBakeTarget(t);
    return false;
  }
  // Recorded only after everything exists, because the early return at the top trusts these
  // fields.
  t.resolution = resolution;
  t.pixelFormat = format;
  t.name = debugName;
  return true;
}

// Frees the cube and faces and marks the contents as gone. Of the pointers to targets only
// environmentSource is cleared; those for display and running bakes are left to the caller. The
// failure count and wait are kept as well.
void SkyRenderPass::ReleaseBakeTarget(SkyBakeTarget& t)
{
  for (auto& f : t.faces) {
    // Pipelines are looked up by the face's handle, so they must go before the handle is cleared.
    if (f.handle.IsValid()) render::PreRender::Get().ReleaseRenderTargetPipelines(f.handle);
    f = render::RenderTargetInfo{};
  }
  t.cube.Release();
  t.resolution = 0;
  t.complete = false;
  t.cursor = -1;
  if (environmentSource == &t) environmentSource = nullptr;
  // The preview's face progress lives in the pass and not in the target, so it has to restart
  // along with the cube.
  if (&t == &targets[kPreview]) {
    previewFace = 0;
    previewFacesDone = 0;
    previewFaceMask = 0;
  }
}

void SkyRenderPass::ReleaseAllTargets()
{
  ResetBakeState();
  for (SkyBakeTarget& t : targets) ReleaseBakeTarget(t);
  bakeSampler.Release();
  blend = 1.0f;
  fromTarget = toTarget = nullptr;
  sunVelocity = {0, 0, 0};
  hasPrevious = false;
  environmentSource = nullptr;
  framesSinceEnvironment = kFramesSinceEnvironmentStart;
}

// Gives up running and finished bakes but leaves fromTarget, toTarget and the textures alone. The
// old sky therefore stays on view until a new cube is ready.
void SkyRenderPass::ResetBakeState()
{
  for (SkyBakeTarget& t : targets) {
    t.complete = false;
    t.cursor = -1;
  }
  previewFacesDone = 0;
  fullInProgress = pendingFull = lastFull = middleInProgress = lastMiddle = nullptr;
  fullShown = false;
}

// A target may be overwritten only when no role holds it. A cube lately handed to the environment
// lighting stays reserved for 40 frames. The frame counter stops at kEnvironmentInterval, so this
// wait must not exceed that constant.
bool SkyRenderPass::IsFree(const SkyBakeTarget& t) const
{
  for (const SkyBakeTarget* r : {fromTarget, toTarget, fullInProgress, pendingFull, lastFull, middleInProgress, lastMiddle})
    if (r == &t) return false;
  return environmentSource != &t || framesSinceEnvironment >= 40;
}

void SkyRenderPass::RecoverFailedTargets()
{
  auto failed = [](const render::ResourceHandle& h) {
    // A handle that was never created, or whose owner is gone, is not a failure and must not start
    // a wait.
    if (h.GetId() == 0 || !h.IsOwnerAlive()) return false;
    const uint32_t s = StateOf(h);
    return s == 0 || s == 3;
  };
  for (SkyBakeTarget& t : targets) {
    bool bad = failed(t.cube);
    for (const auto& f : t.faces) bad = bad || failed(f.handle);
    if (!bad) continue;
    // Moves the display off the failed cube: to the other side of the fade if that is a different
    // cube, otherwise to nothing, which lets the preview start again.
    if (fromTarget == &t && toTarget == &t) {
      fromTarget = toTarget = nullptr;
      blend = 1.0f;
    } else if (fromTarget == &t) {
      fromTarget = toTarget;
      blend = 1.0f;
    } else if (toTarget == &t) {
      toTarget = fromTarget;
      blend = 1.0f;
    }
    // If the fallback isn't a full cube, finished middle cubes may be shown again.
    fullShown = toTarget == &targets[kFullA] || toTarget == &targets[kFullB] || toTarget == &targets[kFullC];
    for (SkyBakeTarget** r : {&fullInProgress, &pendingFull, &lastFull, &middleInProgress, &lastMiddle})
      if (*r == &t) *r = nullptr;
    const uint32_t n = t.failuresInARow;
    ReleaseBakeTarget(t);
    t.failuresInARow = n + 1;
    // The wait doubles with each failure in a row: 30, 60, 120 and so on to 960, then 1800 from
    // the seventh, where 1920 is cut to the limit. Capping the shift at 6 keeps it from
    // overflowing.
    t.retryCountdown = std::min(30 * (1 << std::min<uint32_t>(n, 6)), 1800);
    KE_LOG_WARN("SkyRenderPass: {} failed to create ({} in a row); creating it again in {} frames", t.name, n + 1,
                t.retryCountdown);
  }
}

// Runs once a frame in a fixed order: repair targets, follow the sun, advance the fade, bake
// preview, middle and full within the budget, then update the lighting. Later stages use what
// earlier ones finished in the same frame. It returns false when there is no procedural material
// or nothing can be shown yet.
bool SkyRenderPass::ProceduralFrame()
{
  render::SkyAsset* sky = GetSkyAsset();
  const int64_t now = clock();
  // Time in seconds, 0 on the first frame. The limit of 0.25 keeps a long pause from finishing a
  // fade in one step.
  const float dt = hasPrevious ? std::clamp(float(double(now - lastTime) / 1e9), 0.0f, 0.25f) : 0.0f;
  lastTime = now;
  const double nowSeconds = double(now) / 1e9;
  // A new source also drops the cubes on view, unlike ResetBakeState alone, because they show the
  // wrong sky. With toTarget empty, the preview bakes again.
  if (sourceDirty) {
    sourceDirty = false;
    ResetBakeState();
    fromTarget = toTarget = nullptr;
    blend = 1.0f;
    hasPrevious = false;
    sunVelocity = {0, 0, 0};
    environmentSource = nullptr;
    framesSinceEnvironment = kFramesSinceEnvironmentStart;
  }
  proceduralMaterial = sky->GetProceduralMaterial();
  if (!proceduralMaterial) return false;
  RecoverFailedTargets();

  const SkyBakeOptions& options = GetSkyBakeOptions();
  int32_t full = sky->bakeResolution;
  if (kPhone) full = std::min(full, 512);
  if (options.maxResolution > 0) full = std::min(full, options.maxResolution);
  const uint32_t fullRes = uint32_t(std::max(full, 0));
  // The grades never exceed each other: a bakeResolution of 1024 gives 1024, 256 and 96 by
  // default, or 512, 256 and 64 on phones.
  const uint32_t middleRes = std::min<uint32_t>(fullRes, 256);
  const uint32_t previewRes = std::min(kPreviewResolution, middleRes);
  bool ensured = EnsureBakeTarget(targets[kPreview], previewRes, kPreviewName);
  // ensured stands last in the condition so that the call is made even after an earlier failure,
  // which also keeps each target's wait counting down.
  ensured = EnsureBakeTarget(targets[kMiddleA], middleRes, kMiddleName) && ensured;
  ensured = EnsureBakeTarget(targets[kMiddleB], middleRes, kMiddleName) && ensured;
  // With a cube already on view the frame carries on despite the failure; only an empty display
  // gives up.
  if (!ensured && !toTarget) {
    if (auto* env = render::EnvironmentLighting::GetInstance()) env->Reset();
    return false;
  }

  const V3 sun = GetSunDirection(*sky);
  SkyLook look;
  GetSunLight(look, false);
  if (hasPrevious) {
    // More than 2 degrees in one frame is a jump, not motion. Unfinished bakes are for the wrong
    // sun, and the velocity is cleared so that the jump isn't projected forward.
    if (Angle(previousSun, sun) > kJumpAngle || LookDifference(look, previousLook) > 0.1f) {
      ResetBakeState();
      sunVelocity = {0, 0, 0};
    } else if (dt > 0.0f) {
      // Smooths the velocity by elapsed time, so the result depends little on the frame rate. A
      // frame of 0.016 s moves it about 3 percent towards the new reading.
      const float k = 1.0f - std::exp(-2.0f * dt);
      sunVelocity.x += k * ((sun.x - previousSun.x) / dt - sunVelocity.x);
      sunVelocity.y += k * ((sun.y - previousSun.y) / dt - sunVelocity.y);
      sunVelocity.z += k * ((sun.z - previousSun.z) / dt - sunVelocity.z);
    }
  }
  previousSun = sun;
  previousLook = look;
  hasPrevious = true;

  // Cross-fade progress.
  if (blend < 1.0f) blend = std::min(1.0f, blend + (blendDuration > 0.0f ? dt / blendDuration : 1.0f));
  if (blend >= 1.0f) {
    fromTarget = toTarget;
    // A full cube that finished during the last fade has been waiting for this moment.
    if (pendingFull) {
      BeginBlendTo(pendingFull, (!toTarget || fullBakeEstimate <= 0.0f) ? 0.0f : fullBakeEstimate);
      pendingFull = nullptr;
    }
  }

  // Preview: one band a face.
  SkyBakeTarget& preview = targets[kPreview];
  // The preview is needed only while nothing is on view. Its sun and look are taken at the first
  // face and kept for all six.
  if (!toTarget && previewFacesDone < 6) {
    if (previewFacesDone == 0) {
      preview.bakeSun = sun;
      preview.bakeLook = look;
    }
    const int32_t perFrame = options.facesPerFrame > 0 ? std::min(options.facesPerFrame, 6) : (kPhone ? 1 : 6);
    const int32_t n = std::min(perFrame, 6 - previewFacesDone);
    for (int32_t i = 0; i < n; ++i) {
      preview.bandsPerFace[previewFace] = 1;
      for (int f = 0; f < 6; ++f) preview.bandsPerFace[f] = 1;
      // The face index hasn't advanced yet, so a face that can't be drawn is tried again next
      // frame.
      if (!BakeBands(preview, 0.0f, previewFace, 1)) break;
      if (previewFacesDone == 0)
        KE_LOG_INFO("SkyRenderPass: baking the procedural sky - preview {} px, {} face(s) a frame; middle {} px; "
                    "full {} px (asset {})",
                    preview.resolution, perFrame, middleRes, std::clamp<uint32_t>(fullRes, 16, 2048),
                    sky->bakeResolution);
      previewFaceMask |= 1u << previewFace;
      previewFace = (previewFace + 1) % 6;
      previewFacesDone = std::min(previewFacesDone + 1, 6);
    }
    if (previewFacesDone == 6) {
      preview.complete = true;
      preview.committedSun = preview.bakeSun;
      preview.committedLook = preview.bakeLook;
      // Shown without a fade, as there is no earlier cube to fade from.
      fromTarget = toTarget = &preview;
      blend = 1.0f;
    }
  }

  const float B = KELog::GetValue("Dev/Sky/BakeBudgetMs", kBudgetDefaultMs);
  // The first middle cube gets twice the budget outside phones, which brings it on view sooner.
  const float middleBudget = (!lastMiddle && !kPhone) ? 2.0f * B : B;

  if (!middleInProgress && (!lastMiddle || Angle(lastMiddle->committedSun, sun) > kThreshold ||
                            LookDifference(look, lastMiddle->committedLook) > 0.002f)) {
    // With two middle cubes, one can stay on view or serve the lighting while the other is drawn.
    for (int i : {kMiddleA, kMiddleB}) {
      SkyBakeTarget& t = targets[i];
      if (IsFree(t) && t.cube.IsValid() && t.resolution == std::clamp<uint32_t>(middleRes, 16, 2048)) {
        StartBake(t, sun, look, middleBudget, nowSeconds);
        middleInProgress = &t;
        break;
      }
    }
  }
  float remaining = B;
  if (middleInProgress) {
    SkyBakeTarget* t = middleInProgress;
    // Can go negative, since the first middle bake may spend up to twice B. A step of 4 against B
    // = 2.5 leaves -1.5, and the full bake then waits.
    remaining = B - BakeStep(*t, middleBudget);
    if (t->complete) {
      lastMiddle = t;
      middleInProgress = nullptr;
      // Once a full cube has been shown, middle cubes serve only the lighting.
      if (!fullShown) {
        if (!toTarget) BeginBlendTo(t, 0.0f);
        else if (t != toTarget) BeginBlendTo(t, 0.35f);
      }
    }
  }

  // Full cubes are baked for where the sun will be. The bake takes about one estimate and its fade
  // another, so an estimate of 5 s looks 10 s ahead, at most 60.
  const float lead = std::min(2.0f * fullBakeEstimate, 60.0f);
  V3 p{sun.x + lead * sunVelocity.x, sun.y + lead * sunVelocity.y, sun.z + lead * sunVelocity.z};
  const float pl = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  // The straight-line step leaves the unit sphere, and SetBakeUniforms needs a unit vector.
  if (pl > 0.0f) p = {p.x / pl, p.y / pl, p.z / pl};

  if (!fullInProgress && !pendingFull && lastMiddle &&
      (!lastFull || Angle(lastFull->committedSun, p) > kFullAngle ||
       LookDifference(look, lastFull->committedLook) > 0.002f)) {
    for (int i : {kFullA, kFullB, kFullC}) {
      SkyBakeTarget& t = targets[i];
      // IsFree is tested first because EnsureBakeTarget may release the cube, which must not
      // happen to one in use. Full cubes are thus created only when a bake needs them.
      if (IsFree(t) && EnsureBakeTarget(t, fullRes, kFullName)) {
        StartBake(t, p, look, B, nowSeconds);
        fullInProgress = &t;
        break;
      }
    }
  }
  if (fullInProgress && remaining > 0.0f) {
    SkyBakeTarget* t = fullInProgress;
    BakeStep(*t, remaining);
    if (t->complete) {
      fullInProgress = nullptr;
      // Moves the estimate halfway to the measured time: 4 s followed by a bake of 8 s gives 6 s.
      // The range of 0.5 to 30 s also keeps fade durations above zero.
      fullBakeEstimate =
          std::clamp(fullBakeEstimate + (float(nowSeconds - t->startTime) - fullBakeEstimate) * 0.5f, 0.5f, 30.0f);
      lastFull = t;
      // The first full cube fades in over one second. Later ones fade over a whole bake time, so
      // the sky changes slowly, and one that finishes during a fade is parked in pendingFull.
      if (!fullShown) {
        if (!toTarget) BeginBlendTo(t, 0.0f);
        else if (t != toTarget) BeginBlendTo(t, 1.0f);
        fullShown = true;
      } else if (blend < 1.0f) {
        pendingFull = t;
      } else {
        BeginBlendTo(t, fullBakeEstimate);
      }
    }
  }

  // Environment lighting from the middle (or complete preview) cube, at most every N frames.
  SkyBakeTarget* candidate = lastMiddle ? lastMiddle : (preview.complete && previewFacesDone == 6 ? &preview : nullptr);
  // Stops counting at the interval, so a long quiet spell can't overflow the counter.
  if (framesSinceEnvironment < kEnvironmentInterval) ++framesSinceEnvironment;
  if (candidate && framesSinceEnvironment >= kEnvironmentInterval &&
      (candidate != environmentSource || Angle(candidate->committedSun, environmentSun) > kThreshold ||
       LookDifference(candidate->committedLook, environmentLook) > 0.002f)) {
    UpdateEnvironment(candidate->cube, GetBakeFormat() == uint32_t(PixelFormat::RGBA8888));
    // Remembers what the lighting was built from. The next update waits for another cube or a
    // clear change, and IsFree protects this cube in the meantime.
    environmentSource = candidate;
    environmentSun = candidate->committedSun;
    environmentLook = candidate->committedLook;
    framesSinceEnvironment = 0;
  }

  return BindProceduralDisplay(sun, look);
}

} // namespace ke::scene
