// The server's execution of clients' tool events: the checks of an event that
// came over the network, the ray query, the tool sphere or stroke capsule, the
// matter edit and the rebuild and invalidation of the changed region; and the
// projectile explosion (the Erosion tool's crater) through the instant-edit
// caches. Frame thread only: the tool states and counters are unlocked.
#pragma once

#include "KmDemoInteract.h"
#include "game_core/Streaming/kmStreaming.h"

#include "Core/Math/Vector.h"

#include <cstdint>

namespace KERendVolume {
class _KEVVRenderer;
}
namespace ke {
struct ScopeTimeGuard;
}

// Limits of an event's ray and radii (world units, 8192 a metre).
inline constexpr float kMaxToolRayLength = 2000.0f * 8192.0f;
inline constexpr float kMaxToolOrigin = 1073741824.0f; // the database's box limit, 2^30

struct ClientInteractEventExec
{
  const _KmProjCore* world = nullptr;
  int32_t logLevel = 0;
  KERendVolume::_KEVVRenderer* renderer = nullptr; // debug boxes and invalidation; may be null

  // One event after the receipt checks; prior, when given, replaces the ray query.
  KESceneIsect::_VolumeIsectInfo Execute(const kmstreaming::ClientInteractEvent& event, uint64_t clientGid,
                                         int32_t clientSlot, const KESceneIsect::_VolumeIsectInfo* prior);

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

// The GID of the server's local user.
inline constexpr uint64_t kLocalUserGid = 0xFFFFFFFFFFFFFFFEull;

// A client's tool state: its previous hit, stroke and capsule.
struct _DemoClientToolState
{
  TVector3<int> prevPos{0, 0, 0};
  int16_t prevCollection = -1;
  int8_t prevLod = -1;
  uint8_t prevSize = 0;
  const void* prevObject = nullptr;
  uint32_t strokeId = 0xFFFFFFFFu;
  Capsulef capsule{};
};
// Slot 0..63, or -1 for the local user.
_DemoClientToolState& KmClientToolState(int32_t slot);
void KmClientToolStatesReset();
// The next event is logged in detail (tests).
void KmClientInteractLogReset();

// What the world's handler lends the executor: the renderer (may be null)
// and the render context's semi-dynamic ambient occlusion values.
struct KmClientInteractContext
{
  KERendVolume::_KEVVRenderer* renderer = nullptr;
  int32_t semiDynAO = 0;
  int32_t semiDynAODebug = 0;
  const kmstreaming::_KmStreaming* streaming = nullptr; // the client table; null: the process's streaming object
};
KmClientInteractContext& KmClientInteract();

// The receipt checks of an event from the network: false (with the reason)
// for non-finite values, an origin outside the database's box, a direction
// length outside 0.5..2, a negative ray length or one above kMaxToolRayLength, a
// radius outside 0..kMaxToolRadius. On success the copy has its direction
// renormalised and its embed coefficient and colour clamped to 0..1.
bool KmSanitizeClientEvent(kmstreaming::ClientInteractEvent& event, const char** why);
// The event's colour (4 floats after the radii).
void KmClientEventColour(const kmstreaming::ClientInteractEvent& event, float out[4]);
void KmSetClientEventColour(kmstreaming::ClientInteractEvent& event, const float colour[4]);

// The client slot (0..63) of the GID in the streaming object's table, or -1.
int32_t DemoValidateClientInteractEvent(const _KmProjCore* world, const kmstreaming::ClientInteractEvent* event,
                                        uint64_t clientGid, int32_t logLevel);
// 0 when the event was executed, -1 when it was refused (unknown client, null
// event, a receipt check failed).
int32_t DemoExecuteClientInteractEvent(const _KmProjCore* world, uint64_t clientGid,
                                       const kmstreaming::ClientInteractEvent* event);
// The event's scope time guard: 25 ms, reported at most once a second, with
// the frame number (tests).
void KmStartClientEventGuard(ke::ScopeTimeGuard& guard, int32_t line);
