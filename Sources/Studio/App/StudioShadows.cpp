// Shadow maps (the cascade map of the sun and the point-light cube maps: allocation on
// the render owner, scheduling each frame) and the developer render settings that turn
// the "Dev/" values into pre-render state every frame.
#include "Studio.h"

#include "Context.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PointLights.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Resources/FrustumPlanes.h"
#include "Core/Script/FrameTime.h"
#include "Studio/Kelvane/FirstScene.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ke::studio {

// A shadow view as the voxel world takes it: the view-projection as its projection, seen
// from the world origin, for this application frame. `scale` is the view's voxels per
// texel (the cascade quality's; 1 for a point light's face).
static void HandShadowViewToVoxelWorld(FirstScene* world, uint32_t slot, const TMatrix4<float>& viewProjection,
                                       uint32_t resolution, float scale)
{
  // The voxel world is optional here: without one the view is dropped, while the callers still
  // record it for the render front end.
  if (!world) return;
  float projection[16], camera[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // The copy is row by row, so element (3, 1) lands at index 13. The camera stays the identity
      // because the light's view is already multiplied into the projection.
      projection[r * 4 + c] = viewProjection(r, c);
      camera[r * 4 + c] = r == c ? 1.0f : 0.0f;
    }
  world->SetShadowViewFromMatrices(Time::Get().mAppFrame, slot, projection, camera, resolution, scale);
}

using render::PreRender;
using render::RendererStateFlags;

namespace {

constexpr uint64_t Bit(RendererStateFlags f) { return static_cast<uint64_t>(f); }

// Indexed by quality as cascades, map size, voxels per texel: quality 2 is two 2048 cascades at 2
// voxels per texel. No entry has more than three cascades, which the split and scale lists in
// SetupCascadeViews rely on.
constexpr CascadeQuality kCascadeQualities[6] = {
  {1, 1024, 2.0f}, {1, 1024, 1.0f}, {2, 2048, 2.0f}, {3, 2048, 1.0f}, {3, 4096, 2.0f}, {3, 4096, 1.0f},
};

constexpr uint32_t kDepth32 = static_cast<uint32_t>(PixelFormat::Depth32);
// Cascades and point-light faces share this limit. With three cascades, 12 faces remain, enough
// for two lights with all six faces in view.
constexpr uint32_t kMaxShadowViews = 15;
constexpr uint32_t kMaxPointShadowLights = 4;

// Six planes of a view-projection (row vectors: clip = p * M), each as (a, b, c, d) with
// a point inside when a*x + b*y + c*z + d >= 0.
struct Planes {
  std::array<std::array<float, 4>, 6> p{};

  // The planes are read straight from the matrix. A clip point is inside while x, y and z each lie
  // between -w and w, and each of those six bounds gives one plane.
  explicit Planes(const TMatrix4<float>& m)
  {
    auto col = [&](int c, int r) { return m(r, c); };
    for (int i = 0; i < 3; ++i) {
      for (int s = 0; s < 2; ++s) {
        auto& plane = p[i * 2 + s];
        const float sign = s == 0 ? 1.0f : -1.0f;
        // Column 3 yields w and column i yields x, y or z, so for i = 0 the two signs give w + x
        // >= 0 and w - x >= 0. The planes are not normalised.
        for (int r = 0; r < 4; ++r) plane[r] = col(3, r) + sign * col(i, r);
      }
    }
  }
  // The result is scaled by the length of the plane's normal, so only its sign can be used without
  // Length.
  float Distance(int i, const Vec3f& v) const { return p[i][0] * v.x + p[i][1] * v.y + p[i][2] * v.z + p[i][3]; }
  float Length(int i) const { return std::sqrt(p[i][0] * p[i][0] + p[i][1] * p[i][1] + p[i][2] * p[i][2]); }
  // Conservative: a sphere is rejected only when it lies wholly behind one plane, so one near a
  // frustum corner may pass though it is outside.
  bool IntersectsSphere(const Vec3f& c, float radius) const
  {
    for (int i = 0; i < 6; ++i) {
      const float len = Length(i);
      // Scaling the radius avoids a division: with a normal of length 2 and radius 3, distances
      // down to -6 still pass. A plane with a zero normal has no direction to test and is skipped.
      if (len > 0.0f && Distance(i, c) < -radius * len) return false;
    }
    return true;
  }
  bool IntersectsBox(const Vec3f& lo, const Vec3f& hi) const
  {
    for (int i = 0; i < 6; ++i) {
      // Picks the box corner furthest along the plane's normal; if even that one is behind the
      // plane, the whole box is. A normal of (1, 0, -1) takes hi.x and lo.z, and the zero
      // component makes no difference.
      const Vec3f far{p[i][0] >= 0 ? hi.x : lo.x, p[i][1] >= 0 ? hi.y : lo.y, p[i][2] >= 0 ? hi.z : lo.z};
      if (Distance(i, far) < 0.0f) return false;
    }
    return true;
  }
};

Vec3f Add(const Vec3f& a, const Vec3f& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f Scale(const Vec3f& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3f Cross(const Vec3f& a, const Vec3f& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A face's view-projection as its shadow pass renders it: the front end's cube face, 90
// degrees wide, far plane at the light's radius.
TMatrix4<float> FaceViewProjection(const Vec3f& position, float radius, uint32_t face)
{
  TMatrix4<float> view, projection;
  // A radius at the face's near plane (0.05) would divide by zero, and one inside it would
  // turn the depth range around: the far plane is kept past it.
  render::PointShadowFaceMatrices(position, std::max(radius, 0.1f), face, 1.0f, view, projection);
  // Points are row vectors, so the view is applied first and has to stand on the left.
  return view * projection;
}

// Folds the two id halves into one map key. Only the first half is multiplied, so the order of the
// halves matters; the product wraps at 64 bits.
uint64_t FoldId(const uint64_t id[2]) { return id[0] * 0x9E3779B97F4A7C15ull ^ id[1]; }

} // namespace

// Negative values give null too, among them the -1 that means no request. The pointer refers to
// the static table, so callers don't own it.
const CascadeQuality* GetCascadeQuality(int32_t quality)
{
  return quality >= 0 && quality <= 5 ? &kCascadeQualities[quality] : nullptr;
}

// One record for the whole process, made on the first call. Callers get a reference to it, so a
// change is seen by later readers; the accessor itself takes no lock.
SkyBakeSettings& GetSkyBakeSettings()
{
  static SkyBakeSettings settings;
  return settings;
}

// Goes back to the defaults, including the single entry in views. It drops this record's
// references to the shadow maps but doesn't call ReleaseManagedRenderTarget for them.
void StudioRenderInputs::Reset() { *this = StudioRenderInputs{}; }

// Only records the request; ServiceShadowMaps allocates later on the render owner thread. The
// value is truncated, so 2.9 asks for quality 2, and one outside 0 to 5 leaves the previous
// request standing.
void Studio::ApplyShadowQualitySetting()
{
  const int32_t q = static_cast<int32_t>(KELog::GetValue("Dev/ShadowQuality", 0.0f));
  if (q >= 0 && q <= 5) mShadows.requestedCascadeQuality = q;
}

// Brings the cascade map to the requested quality, trying each new request once. If quality 5 is
// refused while 2 is applied, later calls do nothing until the request changes; going back to 2
// makes 5 eligible again.
void Studio::ServiceShadowMaps()
{
  if (!mBackend || !mBackend->IsRenderOwnerThread() || mShadows.requestedCascadeQuality < 0) return;
  const int32_t q = mShadows.requestedCascadeQuality;
  if (q == mShadows.appliedCascadeQuality) {
    mShadows.lastAttemptedCascadeQuality = q;
    return;
  }
  if (q == mShadows.lastAttemptedCascadeQuality) return;
  // Stored before the attempt, so a refusal is remembered and the allocation isn't repeated on the
  // next call.
  mShadows.lastAttemptedCascadeQuality = q;
  const CascadeQuality* quality = GetCascadeQuality(q);
  if (!quality) return;
  PreRender& preRender = PreRender::Get();
  const std::string name = "cascade_shadowmap_" + std::to_string(q);
  const uint32_t formats[] = {kDepth32};
  // One square layer per cascade. The new map is created while the old one still exists, so a
  // refusal leaves the current shadows intact.
  std::shared_ptr<render::RenderTarget> map =
    preRender.CreateManagedRenderTarget(name, quality->mapSize, quality->mapSize, quality->cascades, formats);
  if (!map) {
    KE_LOG_WARN("RenderShadowAdmission: target allocation rejected for quality {}; retaining previous target", q);
    return;
  }
  if (mRender.cascadeShadowMap) preRender.ReleaseManagedRenderTarget(mRender.cascadeShadowMap.get());
  mRender.cascadeShadowMap = std::move(map);
  preRender.scenePassState.shadowMapTarget = mRender.cascadeShadowMap;
  // The applied values change together, and only after the new map is in place, because
  // SetupCascadeViews sizes its fit, viewports and voxel-world views from them.
  mShadows.appliedCascadeQuality = q;
  mShadows.cascadeCount = quality->cascades;
  mShadows.cascadeMapSize = quality->mapSize;
  mShadows.voxelsPerTexel = quality->voxelsPerTexel;
  ShadowStatistics& stats = GetShadowStatistics();
  stats.enabled = preRender.HasStateFlags(Bit(RendererStateFlags::Shadows));
  stats.quality = q;
  stats.maps = quality->cascades;
  stats.voxelsPerTexel = quality->voxelsPerTexel;
  stats.mapSize = quality->mapSize;
  if (mCommandLine->HasOption("render-report"))
    KE_LOG_INFO("RenderShadowAdmission: owner applied quality {}, {}x{}, {} layers", q, quality->mapSize,
                quality->mapSize, quality->cascades);
}

// Compares the wanted count and face size, which UpdatePointShadows sets, with the applied ones,
// then keeps, drops or replaces the map. As with the cascades, the old map is released only once
// its successor exists.
void Studio::ServicePointShadowMaps()
{
  if (!mBackend || !mBackend->IsRenderOwnerThread()) return;
  ShadowSettings& s = mShadows;
  PreRender& preRender = PreRender::Get();
  if (s.wantedPointShadowLights == s.appliedPointShadowLights) {
    // With no lights wanted and none applied, the face size is irrelevant, so a change of size
    // alone allocates nothing.
    if (s.wantedPointShadowLights == 0 || s.wantedPointShadowFaceSize == s.appliedPointShadowFaceSize) return;
  } else if (s.wantedPointShadowLights == 0) {
    if (mRender.pointShadowMap) preRender.ReleaseManagedRenderTarget(mRender.pointShadowMap.get());
    mRender.pointShadowMap.reset();
    preRender.scenePassState.pointShadowTarget.reset();
    // The applied face size may stay stale: a count of 0 differs from any later wanted count above
    // 0, which is enough to force a new map.
    s.appliedPointShadowLights = 0;
    return;
  }
  const uint32_t size = s.wantedPointShadowFaceSize;
  // Each light slot owns six consecutive layers, so face f of slot s is layer s * 6 + f. Four
  // lights need 24 layers.
  const uint32_t layers = s.wantedPointShadowLights * 6;
  const uint32_t formats[] = {kDepth32};
  std::shared_ptr<render::RenderTarget> map =
    preRender.CreateManagedRenderTarget("point_shadowmap", size, size, layers, formats);
  if (!map) {
    KE_LOG_WARN("Point light shadows: a {}x{} target of {} layers was refused; keeping the previous one", size, size,
                layers);
    // UpdatePointShadows computes the wanted count afresh from the settings, so this value holds
    // only until its next run.
    s.wantedPointShadowLights = s.appliedPointShadowLights;
    return;
  }
  if (mRender.pointShadowMap) preRender.ReleaseManagedRenderTarget(mRender.pointShadowMap.get());
  mRender.pointShadowMap = std::move(map);
  preRender.scenePassState.pointShadowTarget = mRender.pointShadowMap;
  s.appliedPointShadowLights = s.wantedPointShadowLights;
  s.appliedPointShadowFaceSize = size;
}

// Lists targets in the order the views went to the voxel world: cascades, then point faces. With
// three cascades and faces {6, 9}, entry 3 is layer 6 (slot 1, face 0) and entry 4 is layer 9. A
// missing layer gives null rather than being left out, so positions still match. The pointers
// refer to the maps' own layers.
std::vector<const render::RenderTargetInfo*> Studio::ShadowTargetsOfFrame() const
{
  const auto layer = [](const std::shared_ptr<render::RenderTarget>& map, size_t i) -> const render::RenderTargetInfo* {
    return map && i < map->Layers().size() ? &map->Layers()[i] : nullptr;
  };
  std::vector<const render::RenderTargetInfo*> targets;
  for (uint32_t i = 0; i < mShadows.handedCascades; ++i) targets.push_back(layer(mRender.cascadeShadowMap, i));
  for (const uint32_t face : mRender.pointShadowFaces) targets.push_back(layer(mRender.pointShadowMap, face));
  return targets;
}

// Fits the sun's cascades to the first view and passes them to the scene pass, the cascade views
// and the voxel world. The sun angles must be set first, since the fit reads the sun direction.
void Studio::SetupCascadeViews(float intensity)
{
  const uint32_t count = std::max<uint32_t>(mShadows.cascadeCount, 1);
  std::vector<float> splits{10.0f, 100.0f, 200.0f};
  // Two cascades keep the splits 10 and 100, three keep all of them, and a single cascade uses 50
  // instead.
  splits.resize(std::min<size_t>(count, 3));
  if (count == 1) splits = {50.0f};

  // The front end fits one light box per split around the main view's slice of the view
  // frustum; the splits come back as the device depths the shaders compare against.
  const render::ViewConstants& main = mRender.views.front();
  const Vec3f sun(mRender.sun.sunDirection[0], mRender.sun.sunDirection[1], mRender.sun.sunDirection[2]);
  std::vector<TMatrix4<float>> matrices;
  std::vector<float> scales;
  std::vector<render::FrustumPlanes> culling;
  render::ComputeShadowCascades(sun, main.projection, main.cameraWorld, splits, 100.0f, matrices,
                                static_cast<float>(mShadows.cascadeMapSize), scales, culling);
  // Pads the list to three entries: two fitted scales of 0.1 and 0.2 become 0.1, 0.2 and 1.
  if (scales.size() == 1) scales = {1.0f, 1.0f, 1.0f};
  else if (scales.size() == 2) scales = {scales[0], 1.0f, 1.0f};
  mRender.cascadeScales = scales;

  // Must precede the copies into the pass state below, which read the matrices, distances and
  // vector from this record.
  mRender.sun.SetCascades(matrices, splits, intensity);
  mRender.shadowIntensity = intensity;
  // What the shaders read of the sun's shadow: its texture-space cascade matrices, the
  // splits and the cascade vector (splits and intensity).
  render::ScenePassState& pass = PreRender::Get().scenePassState;
  pass.lightMatrices = mRender.sun.cascadeMatrices;
  pass.cascadeSplits = mRender.sun.cascadeDistances;
  pass.cascadeIntervals = {mRender.sun.cascadeVector[0], mRender.sun.cascadeVector[1], mRender.sun.cascadeVector[2],
                           mRender.sun.cascadeVector[3]};
  mRender.sunLeading[0] = mRender.sunLeading[1] = mRender.sunLeading[2] = 500.0f;
  const render::ViewRect rect{0, 0, static_cast<int32_t>(mShadows.cascadeMapSize),
                              static_cast<int32_t>(mShadows.cascadeMapSize)};
  // A cascade's view: the light matrix as its projection, seen from the world origin.
  mRender.cascadeViews.resize(matrices.size());
  for (size_t i = 0; i < matrices.size(); ++i)
    mRender.cascadeViews[i] =
      render::ViewConstants(rect, TMatrix4<float>::Identity(), matrices[i], TMatrix4<float>::Identity());
  // Cascade i takes voxel-world slot i; UpdatePointShadows continues after the slots counted in
  // viewsUsed.
  for (size_t i = 0; i < matrices.size(); ++i)
    HandShadowViewToVoxelWorld(mVoxelWorld.get(), uint32_t(i), matrices[i], mShadows.cascadeMapSize,
                               mShadows.voxelsPerTexel);
}

// Chooses which lights cast point shadows and which cube faces are drawn: cull by the camera,
// order by nearness, spend the view budget, assign slots, then publish. viewsUsed is the number of
// cascade views already handed over, and 0 is valid.
void Studio::UpdatePointShadows(uint32_t viewsUsed)
{
  Context& context = GetContext();
  PreRender& preRender = PreRender::Get();
  mRender.pointShadowViews.clear();
  mRender.pointShadowFaces.clear();

  const int32_t lightsValue = static_cast<int32_t>(KELog::GetValue("Dev/PointShadows/Lights", 4.0f));
  const int32_t sizeValue = static_cast<int32_t>(KELog::GetValue("Dev/PointShadows/Size", 512.0f));
  // Without casters nothing is wanted, which lets ServicePointShadowMaps free the map.
  mShadows.wantedPointShadowLights =
    mShadowCasters.empty() ? 0u : static_cast<uint32_t>(std::clamp(lightsValue, 0, int32_t(kMaxPointShadowLights)));
  mShadows.wantedPointShadowFaceSize = static_cast<uint32_t>(std::clamp(sizeValue, 64, 2048));

  // Slots must fit both the existing map and the current wish. With 2 applied and 4 wanted, two
  // lights are used until the larger map exists; with 4 applied and 1 wanted, the drop to one is
  // immediate.
  const uint32_t capacity =
    mRender.pointShadowMap ? std::min(mShadows.appliedPointShadowLights, mShadows.wantedPointShadowLights) : 0u;

  CameraState& camera = context.mSceneRendering.mViewCamera;
  const TMatrix4<float> viewMatrix = camera.GetWorldMatrix().GetInverted();
  const Planes frustum(viewMatrix * camera.GetProjection().GetProjectionMatrix());
  const Vec3f eye = camera.GetPosition();

  std::vector<std::pair<float, uint32_t>> candidates;
  for (uint32_t i = 0; i < mShadowCasters.size(); ++i) {
    const ShadowCaster& c = mShadowCasters[i];
    if (!frustum.IntersectsSphere(c.position, c.radius)) continue;
    const Vec3f d{c.position.x - eye.x, c.position.y - eye.y, c.position.z - eye.z};
    // Sorts by distance to the edge of the light's reach, not to its centre: a light 12 away with
    // radius 10 scores 2 and precedes one 5 away with radius 1, which scores 4. The key is
    // negative when the camera is inside the radius.
    candidates.emplace_back(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) - c.radius, i);
  }
  // A stable sort keeps lights with equal keys in caster order, so ties don't change the choice by
  // themselves.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  struct Selected {
    uint32_t caster;
    uint32_t mask;
  };
  std::vector<Selected> selected;
  uint32_t budget = viewsUsed < kMaxShadowViews ? kMaxShadowViews - viewsUsed : 0;
  // Widens each face by two texels per edge: at size 512 the factor is 1.0078. The lower limit of
  // 1 avoids dividing by zero before a map has been applied.
  const float guard = 4.0f / static_cast<float>(std::max<uint32_t>(mShadows.appliedPointShadowFaceSize, 1)) + 1.0f;
  for (const auto& [key, index] : candidates) {
    if (selected.size() >= capacity) break;
    const ShadowCaster& c = mShadowCasters[index];
    uint32_t mask = 0, faces = 0;
    for (int f = 0; f < 6; ++f) {
      // The face's pyramid: apex at the light, far square at the radius along the face.
      const Vec3f dir = render::PointShadowFaceDirection(uint32_t(f));
      const Vec3f up = render::PointShadowFaceUp(uint32_t(f));
      // The sign of this vector doesn't matter, because the corners below use both of its
      // directions.
      const Vec3f side = Cross(dir, up);
      const Vec3f centre = Add(c.position, Scale(dir, c.radius));
      const float half = c.radius * guard;
      // The box starts at the apex and grows over the four far corners, so it encloses the whole
      // pyramid.
      Vec3f lo = c.position, hi = c.position;
      for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) {
          const Vec3f corner = Add(centre, Add(Scale(side, half * sx), Scale(up, half * sy)));
          lo = {std::min(lo.x, corner.x), std::min(lo.y, corner.y), std::min(lo.z, corner.z)};
          hi = {std::max(hi.x, corner.x), std::max(hi.y, corner.y), std::max(hi.z, corner.z)};
        }
      if (frustum.IntersectsBox(lo, hi)) {
        mask |= 1u << f;
        ++faces;
      }
    }
    // A light is taken with all its visible faces or not at all, and a skipped one doesn't end the
    // search. With a budget of 12 and lights needing 5, 5, 4 and 2 faces, the third is passed over
    // and the fourth uses the last two.
    if (faces <= budget) {
      selected.push_back({index, mask});
      budget -= faces;
    }
  }

  // Slots: kept where still below the capacity, the rest take the lowest free one.
  std::unordered_map<uint64_t, uint32_t> slots;
  std::vector<bool> used(capacity, false);
  std::vector<int32_t> slotOf(selected.size(), -1);
  // Lights that had a slot claim it first, so they keep their map layers from frame to frame. The
  // used check stops two casters with the same key from taking one slot.
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto it = mShadowSlots.find(FoldId(mShadowCasters[selected[i].caster].id));
    if (it != mShadowSlots.end() && it->second < capacity && !used[it->second]) {
      slotOf[i] = static_cast<int32_t>(it->second);
      used[it->second] = true;
    }
  }
  // Runs after all the kept slots are claimed, so a newcomer can't displace a light that stays.
  // There are at most as many selected lights as slots, so each finds one.
  for (size_t i = 0; i < selected.size(); ++i) {
    if (slotOf[i] >= 0) continue;
    for (uint32_t s = 0; s < capacity; ++s)
      if (!used[s]) {
        slotOf[i] = static_cast<int32_t>(s);
        used[s] = true;
        break;
      }
  }
  for (size_t i = 0; i < selected.size(); ++i)
    if (slotOf[i] >= 0) slots[FoldId(mShadowCasters[selected[i].caster].id)] = static_cast<uint32_t>(slotOf[i]);
  // Replaces the whole memory: a light not selected this frame loses its claim and later competes
  // as a newcomer.
  mShadowSlots = std::move(slots);
  preRender.SetStateFlag(Bit(RendererStateFlags::PointShadows), !mShadowSlots.empty());

  // Sized by capacity rather than by selected lights, so slot * 6 + face is a valid index for
  // unused slots too.
  mRender.pointShadowFaceMatrices.assign(size_t(capacity) * 6, TMatrix4<float>::Identity());
  mRender.pointShadowSlots.assign(capacity, StudioRenderInputs::SlotLight{});
  const uint32_t faceSize = mShadows.wantedPointShadowFaceSize;
  const render::ViewRect rect{0, 0, static_cast<int32_t>(faceSize), static_cast<int32_t>(faceSize)};
  for (size_t i = 0; i < selected.size(); ++i) {
    if (slotOf[i] < 0) continue;
    const uint32_t slot = static_cast<uint32_t>(slotOf[i]);
    const ShadowCaster& c = mShadowCasters[selected[i].caster];
    mRender.pointShadowSlots[slot] = {c.position, c.radius};
    for (uint32_t f = 0; f < 6; ++f) {
      // The shaders look the face up in texture space; its pass renders in clip space.
      const TMatrix4<float> vp = FaceViewProjection(c.position, c.radius, f);
      render::ApplyShadowBias(mRender.pointShadowFaceMatrices[slot * 6 + f], vp);
      // Faces outside the camera's view get a lookup matrix above but no pass, view slot or share
      // of the budget.
      if (!(selected[i].mask & (1u << f))) continue;
      render::ViewConstants view;
      view.viewProjection = vp;
      view.SetViewport(rect);
      mRender.pointShadowViews.push_back(view);
      // Pushed together with the view, so entry k of both lists describes the same pass: its
      // camera and its target layer.
      mRender.pointShadowFaces.push_back(slot * 6 + f);
      // The index follows the cascades: with viewsUsed at 3, the first face goes to slot 3.
      HandShadowViewToVoxelWorld(mVoxelWorld.get(), viewsUsed + uint32_t(mRender.pointShadowViews.size() - 1), vp,
                                 faceSize, 1.0f);
    }
  }
  // The shaders' inputs: one texture-space view-projection per slot and face, each slot's light.
  render::ScenePassState& pass = preRender.scenePassState;
  pass.pointShadowMatrices = mRender.pointShadowFaceMatrices;
  pass.pointShadowOrigins.resize(mRender.pointShadowSlots.size());
  for (size_t slot = 0; slot < mRender.pointShadowSlots.size(); ++slot) {
    const StudioRenderInputs::SlotLight& light = mRender.pointShadowSlots[slot];
    pass.pointShadowOrigins[slot] = {light.position.x, light.position.y, light.position.z, light.radius};
  }
  pass.pointShadowLayers = mRender.pointShadowFaces;
  // ShadowTargetsOfFrame reads this count, so it has to match the number of cascade views given to
  // the voxel world.
  mShadows.handedCascades = viewsUsed;
  if (mVoxelWorld) mVoxelWorld->SetShadowViewCounts(viewsUsed, uint32_t(mRender.pointShadowViews.size()));
  KELog::SetValue("Renderer/PointShadows/Lights", static_cast<float>(mShadowSlots.size()));
  KELog::SetValue("Renderer/PointShadows/Faces", static_cast<float>(mRender.pointShadowViews.size()));
}

// Turns the developer values into flags, fog, sun and shadow state. The sun angles come before the
// shadow setup at the end, because the cascade fit depends on them.
void Studio::UpdateDevRenderSettings()
{
  Context& context = GetContext();
  PreRender& preRender = PreRender::Get();
  if (FirstScene::sPBRMode.load()) {
    preRender.SetStateFlags(Bit(RendererStateFlags::Lighting) | Bit(RendererStateFlags::PBR));
    if (mIBLSupport != 0) preRender.SetStateFlags(Bit(RendererStateFlags::Lighting) | Bit(RendererStateFlags::IBL));
  }
  if (FirstScene::sRASiblingGroupingMode.load() >= 1) preRender.SetStateFlags(Bit(RendererStateFlags::RASibGrouping));

  bool on = preRender.HasStateFlags(Bit(RendererStateFlags::Shadows));
  float stored = 0.0f;
  // When the call reports true, the stored value replaces the flag's state, with anything above
  // 0.5 counting as on.
  if (KELog::SetValueIfChanged("Dev/EnableShadows", on ? 1.0f : 0.0f, stored)) on = stored > 0.5f;
  preRender.SetStateFlag(Bit(RendererStateFlags::Shadows), on);

  ApplyShadowQualitySetting();

  const float density = KELog::GetValue("Dev/Fog/Density", 0.0f);
  // At or below this density only the flag is cleared; the fog record keeps its last values.
  if (density > 0.001f) {
    preRender.SetStateFlags(Bit(RendererStateFlags::Fog));
    FogParameters& fog = mRender.fog;
    fog.density = density;
    fog.heightFalloff = KELog::GetValue("Dev/Fog/HeightFalloff", 0.0f);
    fog.heightOffset = KELog::GetValue("Dev/Fog/HeightOffset", 0.0f);
    for (int i = 0; i < 4; ++i) fog.colour[i] = context.mSceneRendering.mBGColor[i] / 255.0f;
  } else {
    preRender.ClearStateFlags(Bit(RendererStateFlags::Fog));
  }

  float a = KELog::GetValue("Dev/SunAzimuth", 0.0f);
  float h = KELog::GetValue("Dev/SunAltitude", 0.0f);
  float factor = 1.0f;
  // A sun below the horizon is mirrored to the opposite side at reduced strength: azimuth 30 and
  // altitude -20 become azimuth 210 and altitude 20 with factor 0.55.
  if (h < 0.0f) {
    a += 180.0f;
    h = -h;
    factor = 0.55f;
  }
  // Fades the shadows in smoothly between 0.5 and 3 degrees of altitude. At 1.75 degrees t is 0.5
  // and half the factor applies. At the horizon the strength is 0, so the jump in direction from
  // the mirroring happens while the shadows are invisible.
  const float t = std::clamp((h - 0.5f) / 2.5f, 0.0f, 1.0f);
  const float strength = factor * t * t * (3.0f - 2.0f * t);
  mRender.sun.SetSunAngles(a * 0.017453292f, h * 0.017453292f);

  if (on) {
    SetupCascadeViews(KELog::GetValue("Dev/ShadowIntensity", 0.0f) * strength);
    UpdatePointShadows(mShadows.cascadeCount);
  } else {
    // Point shadows don't depend on the sun's shadow switch. With no cascades, all 15 views are
    // open to them, and the handed cascade count returns to 0.
    UpdatePointShadows(0);
  }
}

} // namespace ke::studio
