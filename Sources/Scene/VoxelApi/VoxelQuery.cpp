/*
 * Turns ray and capsule queries in scene units into renderer collision calls, and the renderer's
 * answer back into a hit. A query scales its geometry, resolves the filter's objects to entity
 * ids, packs the settings into CDParams and asks the current query target, which is the renderer
 * unless another one was set. Force ids select the call that tests those entities; without them
 * the general call runs and takes the ignore ids as a skip list. Unusable geometry, or a return
 * code other than kCDCollision, gives an empty optional. The target pointer and the warning
 * limiters are shared by all collisions in the process.
 */
#include "Scene/VoxelApi/VoxelQuery.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "IVoxelContext.h"
#include "kmRendScene/kmRendKEVV.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace ke::scene {

using KERendVolume::CDCapsule;
using KERendVolume::CDParams;
using KERendVolume::CDRay;
using KERendVolume::CDResult;

namespace {

// Renderer units per scene unit: 1.5 becomes 12288. MakeParams spells the same factor out as
// 8192.0, so the places must change together.
constexpr float kToRenderer = 8192.0f;
// As a float this literal is exactly 1/8192, so 12288 comes back as 1.5.
constexpr float kFromRenderer = 0.00012207031f;

// Null selects the built-in renderer target. The pointer is not owned: whoever sets a target keeps
// it alive until it is replaced or reset to null.
VVQueryTarget* gTarget = nullptr;

// Built on first use, so it does not depend on the initialization order of other globals.
RendererQueryTarget& GlobalTarget()
{
  static RendererQueryTarget target;
  return target;
}

// Counts from its own first call. The clock is steady, so changes to the system time cannot
// stretch or cut a warning window.
double ProcessSeconds()
{
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

bool Finite(const TVector3<float>& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Ends a tally's timing also when the filter check throws.
struct TallyTime
{
  RaycastTally& tally;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  explicit TallyTime(RaycastTally& t) : tally(t) {}
  ~TallyTime() { tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

// Appends the usable ids to `out`. Null objects and negative ids are dropped silently. A server
// uses the entity id as it is; a client maps it through the voxel context, and an object without a
// client index is left out with a rate-limited warning.
void ResolveList(const std::vector<std::shared_ptr<Object>>& list, Scene& scene, std::vector<int32_t>& out,
                 WarningLimiter& limiter, const char* text)
{
  for (const std::shared_ptr<Object>& object : list) {
    const int32_t id = object ? object->mEntityId : -1;
    if (id < 0) continue;
    if (scene.IsServer()) {
      out.push_back(id);
      continue;
    }
    studio::IVoxelContext* context = scene.GetVoxelContext();
    // A missing context counts as "no client id", so it takes the same warning path as a failed
    // lookup.
    const int32_t clientId = context ? context->GetClientEntityIndex(uint32_t(id)) : -1;
    if (clientId >= 0) {
      out.push_back(clientId);
      continue;
    }
    if (limiter.Allow(ProcessSeconds()))
      KE_LOG_WARN("{}{}", text, fmt::ptr(object.get()));
  }
}

// The cast is sound because signed and unsigned forms of one integer type may alias, and
// ResolveList lets no negative id through. The pointer is valid only while the vector lives
// unchanged.
const uint32_t* IdsOrNull(const std::vector<int32_t>& ids)
{
  return ids.empty() ? nullptr : reinterpret_cast<const uint32_t*>(ids.data());
}

// Fills in the position only. Distance is left to the callers, since rays and capsules derive it
// differently.
std::optional<Hit> HitAt(const CDResult& result)
{
  Hit hit;
  hit.pos = {float(result.point[0]) * kFromRenderer, float(result.point[1]) * kFromRenderer,
             float(result.point[2]) * kFromRenderer};
  return hit;
}

} // namespace

KERendVolume::KEVVRendererWithCD& RendererQueryTarget::Renderer() const
{
  return mRenderer ? *mRenderer : KERendVolume::KevvRenderer();
}

int32_t RendererQueryTarget::CDRaycast(const uint32_t* ids, uint64_t count, CDRay* ray, CDResult* result,
                                       const CDParams* params)
{
  return Renderer().CDRaycast(ids, count, ray, 0.0, false, result, params);
}

// The id list here names entities to skip, whereas in CDRaycast it names the entities to test. The
// capsule pair below follows the same split.
int32_t RendererQueryTarget::CDWithVVRay(CDRay* ray, CDResult* result, const CDParams* params, const uint32_t* skip,
                                         uint64_t skipCount)
{
  return Renderer().CDWithVVRay(ray, 0.0, result, params, skip, skipCount);
}

int32_t RendererQueryTarget::CDCapsuleOverlaps(const uint32_t* ids, uint64_t count, CDCapsule* capsule,
                                               CDResult* result, const CDParams* params)
{
  return Renderer().CDCapsuleOverlaps(ids, count, capsule, 0.0, false, result, params);
}

int32_t RendererQueryTarget::CDWithVVCapsule(CDCapsule* capsule, CDResult* result, const CDParams* params,
                                             const uint32_t* skip, uint64_t skipCount)
{
  return Renderer().CDWithVVCapsule(capsule, 0.0, result, params, skip, skipCount);
}

VVQueryTarget& GetVVQueryTarget() { return gTarget ? *gTarget : GlobalTarget(); }
void SetVVQueryTarget(VVQueryTarget* target) { gTarget = target; }

// Lets ten calls through per window. A window opens with a call and is replaced by the first call
// at least 30 seconds later: with calls starting at second 0, the eleventh at second 5 is refused,
// and one at second 30 starts again at count 1. Refused calls do not prolong the window.
bool WarningLimiter::Allow(double nowS)
{
  if (!mStarted || nowS - mWindowStartS >= 30.0) {
    mStarted = true;
    mWindowStartS = nowS;
    mCount = 1;
  } else {
    ++mCount;
  }
  return mCount <= 10;
}

VVCollision::VVCollision(Scene* s) : scene(s), filter(std::make_shared<Filter>(s)) {}

// One bit per combination of global and local visibility. With both globalVisible flags set and
// the others clear, the mask is 8 + 4 = 12.
uint32_t VVCollision::VisibilityMask() const
{
  return (globalVisibleLocalVisible ? 8u : 0u) | (globalVisibleLocalInvisible ? 4u : 0u) |
         (globalInvisibleLocalVisible ? 2u : 0u) | (globalInvisibleLocalInvisible ? 1u : 0u);
}

CDParams VVCollision::MakeParams() const
{
  CDParams p;
  p.quadLevelHits = 0;
  p.frontFacesOnly = 1;
  p.sampleMargin = 0.05f;
  p.mEntityVisibilityMask = VisibilityMask();
  p.lodDistanceFactor = detectionGeometryDetail;
  // Truncated toward zero; a size no int holds (NaN, huge) must not reach the conversion.
  const double stop = double(traversalStopVxSize) * 8192.0;
  // For example, a size of 0.01 gives 81.92 and is stored as 81. NaN fails both comparisons and
  // becomes 0, as does a value outside the bounds.
  p.minDescentVoxelSize = stop > -2147483648.0 && stop < 2147483648.0 ? int32_t(stop) : 0;
  p.stateTime = 0;
  p.debugFlags = KERendVolume::kCDCallerMark;
  p.reserved1 = 0;
  p.logMinCpuUs = 0;
  p.logIntervalCollisionUs = 100000;
  p.logIntervalOtherUs = 1000000;
  return p;
}

void VVCollision::CheckFilter(std::vector<int32_t>& ignoreIds, std::vector<int32_t>& forceIds)
{
  ignoreIds.clear();
  forceIds.clear();
  if (!filter || !scene) return;
  // Separate limiters keep a flood of warnings about one list from silencing the other.
  static WarningLimiter ignoreLimiter;
  static WarningLimiter forceLimiter;
  ResolveList(filter->ignoreList, *scene, ignoreIds, ignoreLimiter, "CheckFilter.ignoreList : no client id found ");
  ResolveList(filter->forceList, *scene, forceIds, forceLimiter, "CheckFilter.forceList : no client id found ");
  // The test looks at resolved ids, not at the lists: a list holding only null objects does not
  // conflict with the other one.
  if (!ignoreIds.empty() && !forceIds.empty())
    throw std::runtime_error("use either forceList or ignoreList, not both");
}

// With a tally attached, count and time go there and the KELog counters are bypassed. The ray is
// counted before the cast, so one that CastRay turns down counts too.
std::optional<Hit> VVCollision::Raycast(const TVector3<float>& pos, const TVector3<float>& dir)
{
  if (tally) {
    ++tally->rays;
    TallyTime timed(*tally);
    return CastRay(pos, dir);
  }
  KELog::AddValue("VV-Raycasts", 1);
  KELog::AddValue("VV-Raycasts-Total", 1);
  KELog::Scope scope("SUFi/VV-Raycasts", true);
  return CastRay(pos, dir);
}

// The length of `dir` sets the reach: (0,0,2) becomes direction (0,0,1) and length 16384. Geometry
// is checked before the filter, so an unusable ray returns empty even where CheckFilter would
// throw.
std::optional<Hit> VVCollision::CastRay(const TVector3<float>& pos, const TVector3<float>& dir)
{
  const float len = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
  // A zero, NaN or infinite reach, or a position off the number line, asks nothing.
  if (!(len > 0) || !std::isfinite(len) || !Finite(pos)) return std::nullopt;
  CDRay ray;
  ray.origin[0] = pos.x * kToRenderer, ray.origin[1] = pos.y * kToRenderer, ray.origin[2] = pos.z * kToRenderer;
  ray.direction[0] = dir.x / len, ray.direction[1] = dir.y / len, ray.direction[2] = dir.z / len;
  ray.length = len * kToRenderer;
  std::vector<int32_t> ignoreIds, forceIds;
  CheckFilter(ignoreIds, forceIds);
  const CDParams params = MakeParams();
  CDResult result;
  VVQueryTarget& target = GetVVQueryTarget();
  const int32_t code = forceIds.empty()
                         ? target.CDWithVVRay(&ray, &result, &params, IdsOrNull(ignoreIds), ignoreIds.size())
                         : target.CDRaycast(IdsOrNull(forceIds), forceIds.size(), &ray, &result, &params);
  if (code != KERendVolume::kCDCollision) return std::nullopt;
  std::optional<Hit> hit = HitAt(result);
  // Measured in scene units from the caller's position to the converted hit point, not taken from
  // result.dist as the capsule query does.
  const TVector3<float> d{hit->pos.x - pos.x, hit->pos.y - pos.y, hit->pos.z - pos.z};
  hit->distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  return hit;
}

std::optional<Hit> VVCollision::CapsuleOverlap(const VVCapsule& capsule)
{
  KELog::AddValue("CapsuleOverlaps", 1);
  KELog::AddValue("CapsuleOverlaps-Total", 1);
  KELog::Scope scope("SUFi/CapsuleOverlaps", true);
  const TVector3<float> start{capsule.start.x * kToRenderer, capsule.start.y * kToRenderer,
                              capsule.start.z * kToRenderer};
  // Direction and length are derived again from the two scaled ends, so capsule.dir need not be a
  // unit vector: (0,2,0) with length 1 reaches 2 scene units.
  const TVector3<float> end{(capsule.start.x + capsule.dir.x * capsule.length) * kToRenderer,
                            (capsule.start.y + capsule.dir.y * capsule.length) * kToRenderer,
                            (capsule.start.z + capsule.dir.z * capsule.length) * kToRenderer};
  const TVector3<float> axis{end.x - start.x, end.y - start.y, end.z - start.z};
  // A NaN or infinite far end shows up in this length, which is why the check below does not test
  // `end` itself.
  const float axisLen = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  // A NaN or infinite start, axis or radius asks nothing: handed on, it would reach the
  // renderer's box arithmetic, whose integer conversions of such values are undefined.
  if (!Finite(start) || !std::isfinite(axisLen) || !std::isfinite(capsule.radius)) return std::nullopt;
  CDCapsule shape;
  shape.origin[0] = start.x, shape.origin[1] = start.y, shape.origin[2] = start.z;
  if (axisLen > 0) {
    shape.direction[0] = axis.x / axisLen, shape.direction[1] = axis.y / axisLen, shape.direction[2] = axis.z / axisLen;
  } else {
    // Coinciding end points: a sphere, given an axis so that nothing divides by zero.
    shape.direction[0] = 0, shape.direction[1] = 1, shape.direction[2] = 0;
  }
  shape.length = axisLen;
  shape.radius = capsule.radius * kToRenderer;
  std::vector<int32_t> ignoreIds, forceIds;
  CheckFilter(ignoreIds, forceIds);
  const CDParams params = MakeParams();
  CDResult result;
  VVQueryTarget& target = GetVVQueryTarget();
  const int32_t code = forceIds.empty()
                         ? target.CDWithVVCapsule(&shape, &result, &params, IdsOrNull(ignoreIds), ignoreIds.size())
                         : target.CDCapsuleOverlaps(IdsOrNull(forceIds), forceIds.size(), &shape, &result, &params);
  if (code != KERendVolume::kCDCollision) return std::nullopt;
  std::optional<Hit> hit = HitAt(result);
  // Scaled in double and narrowed to float only at the end.
  hit->distance = float(result.dist * double(kFromRenderer));
  return hit;
}

} // namespace ke::scene
