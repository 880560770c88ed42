// The server's execution of clients' tool events: the checks of an event that
// came over the network, the ray query, the tool sphere or stroke capsule, the
// matter edit and the rebuild and invalidation of the changed region; and the
// projectile explosion (the Erosion tool's crater) through the instant-edit
// caches. Frame thread only: the tool states and counters are unlocked.
#pragma once

#include "KmDemoInteract.h"
#include "kmStreaming.h"

#include "Core/Math/Vector.h"

#include <cstdint>

namespace KERendVolume {
class _KEVVRenderer;
}

// Limits of an event's ray and radii (world units, 8192 a metre).
inline constexpr float kMaxToolRayLength = 2000.0f * 8192.0f;
inline constexpr float kMaxToolOrigin = 1073741824.0f; // the database's box limit, 2^30

struct ClientInteractEventExec
{
  const _KmProjCore* world = nullptr;
  int32_t logLevel = 0;
  KERendVolume::_KEVVRenderer* renderer = nullptr; // debug boxes and invalidation; may be null

  // The crater: the inner sphere removed, a noisy tinted shell around it.
  void ProjectileExplosionEvent(const KESceneIsect::_VolumeIsectInfo& isect, TVector2<int> radiusRange,
                                TVector3<float> tint, uint64_t clientGid);
};

// The explosions' process-wide state: the run mode, the per-mode benchmark
// sums and what the last run did.
struct KmExplosionState
{
  bool multiThreaded = true;
  uint32_t eventCounter = 0;
  int32_t runs[2] = {0, 0};       // single-, multi-threaded
  int64_t effectUs[2] = {0, 0};
  int32_t lastRadius = 0;
  int32_t lastCaches = 0;
  int64_t lastRemoved = 0;
};
KmExplosionState& KmExplosion();

// The caches keep the database handles of their last cell: before the world
// they were bound to goes, they must be released (the next explosion makes
// them anew).
void KmExplosionReleaseCaches();
// Whether the cache pool exists (tests).
bool KmExplosionHasCaches();
