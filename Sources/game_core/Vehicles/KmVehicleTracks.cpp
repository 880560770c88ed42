// Wheel tracks: the contact point of each wheel, from update to update.
#include "KmVehicleTracks.h"

#include "KmPhysSimControls.h"
#include "LegacyVehicleSetup.h"

#include "game_volume/kmVolumePlotterHead.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/TStopwatch.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

std::array<_DemoWheelTrack, _DemoWheelTrack::kCount>& Table()
{
  static std::array<_DemoWheelTrack, _DemoWheelTrack::kCount> table;
  return table;
}

TStopwatch& TrackClock()
{
  static TStopwatch clock;
  return clock;
}

float Length3(const float v[3])
{
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

} // namespace

_DemoWheelTrack* _DemoWheelTrack::Records()
{
  return Table().data();
}

void _DemoWheelTrack::ResetRecords()
{
  for (_DemoWheelTrack& r : Table()) r = _DemoWheelTrack{};
}

// Looks for the wheel's record and, in the same pass, notes the first free one (vehicle -1) to
// claim if there is none. A claimed record stays taken until ResetRecords; with the table full the
// result is null and Update leaves that wheel out.
_DemoWheelTrack* _DemoWheelTrack::Find(const _DemoVehicleTrackCtx&, int32_t vehicle, int32_t wheel)
{
  _DemoWheelTrack* free = nullptr;
  for (_DemoWheelTrack& r : Table()) {
    if (r.vehicle == vehicle && r.wheel == wheel) return &r;
    if (!free && r.vehicle == -1) free = &r;
  }
  if (!free) return nullptr;
  free->vehicle = vehicle;
  free->wheel = wheel;
  return free;
}

// Takes each wheel from its last contact point to the new one. A wheel in the air or one that
// jumped too far breaks its track; otherwise the stretch becomes a segment. parameters[1] is the
// longest segment in metres, parameters[2] scales the width.
void _DemoVehicleTracks::Update(const _DemoVehicleTrackCtx& ctx, int32_t vehicle, _DemoWheelTrackSink* sink,
                                const float parameters[3])
{
  namespace W = LegacyWheel;
  VmScene& scene = KmGetVmScene();
  KmPhysWorld* world = gKmPhysWorld;
  const LegacyPhysics::LegacyVehicleSetup lookup(&scene.objects, &scene.volumes, world);
  _VmObj2_* obj = lookup.GetObject(vehicle);
  _KmPhysCarProps* car = lookup.GetLegacyObjectCarProps(vehicle);
  if (!obj || !car) return;
  const _VmObjSpecialProps_* pcar = _VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag, 0);

  const int64_t now = TrackClock().GetElapsedUs();
  const uint32_t interval = uint32_t(std::max(ctx.interval, 1));
  // The id shifts the emitting frame from vehicle to vehicle. With an interval of 4, id 5 emits in
  // frame 1 (5 ^ 1 = 4) and id 6 in frame 2 (6 ^ 2 = 4).
  const bool emitting = ((pcar->id ^ world->simParams.frameCounter) % interval) == 0;

  // The per-wheel share of the vehicle's weight.
  float w[3] = {0, 0, 0};
  if (const _KmPhysDynamicProps* dyn = lookup.GetLegacyObjectDynProps(vehicle); dyn && car->wheelCount > 0) {
    const TVector3<float> g = GetPhysicsGravity();
    const float k = dyn->mass / float(car->wheelCount);
    w[0] = g.x * k, w[1] = g.y * k, w[2] = g.z * k;
  }
  const float wLen = Length3(w);

  float up[3] = {0, 1, 0};
  if (obj->joint)
    for (int k = 0; k < 3; ++k) up[k] = obj->joint->world[4 + k];

  const float maxGap = parameters[1] * 8192.0f;
  const float widthFactor = parameters[2];
  const int32_t wheels = int32_t(std::min<uint32_t>(car->wheelCount, _KmPhysCarProps::kWheels));
  for (int32_t i = 0; i < wheels; ++i) {
    _DemoWheelTrack* r = _DemoWheelTrack::Find(ctx, vehicle, i);
    if (!r) continue;
    r->travelled = 0.0f;
    r->segments = 0;
    r->breaks = 0;
    const _KmPhysWheelProps& wheel = car->wheels[i];
    const float* st = wheel.state;

    _DemoWheelTrackEvent ev{};
    ev.vehicle = uint16_t(vehicle);
    ev.wheel = uint8_t(i);
    // The contact entry is read as an integer; negative means the wheel touches nothing. The last
    // point is left as it was, so the next distance is measured from there.
    if (int32_t(W::GetU(wheel, W::kContact)) < 0) {
      r->inContact = 0;
      r->restart = 1;
      if (emitting && sink) {
        ev.type = _DemoWheelTrackEvent::kBreak;
        sink->OnTrackEvent(ev);
        ++r->breaks;
      }
      continue;
    }

    float p[3];
    for (int k = 0; k < 3; ++k)
      p[k] = std::trunc(-up[k] * st[W::kTireWidth] * 0.5f * 8192.0f) + st[W::kWorldPos + k] * 8192.0f;

    // Without a weight (no mass, no wheels, no gravity) the drive value says nothing.
    const float s = wLen < 1e-6f ? 0.0f : st[W::kDriveValue] / wLen * 0.1f * ctx.intensityScale;
    // With a scale of 1, a drive value equal to the wheel's weight share gives 0.1, and larger
    // ones stop at 0.16. The average with the previous intensity below softens sudden changes.
    float in = s < 0.02f ? 0.02f : std::min(s, 0.16f * ctx.intensityScale);
    in = in < 0.0f ? 0.0f : std::min(in, 1.0f);
    const float smoothed = 0.5f * in + 0.5f * r->intensity;

    const float d[3] = {p[0] - float(r->last[0]), p[1] - float(r->last[1]), p[2] - float(r->last[2])};
    const float dist = Length3(d);
    int32_t pi[3];
    for (int k = 0; k < 3; ++k) pi[k] = int32_t(p[k]);

    // The new point is still stored, so the next update measures from here and the track can go on
    // after the jump.
    if (dist > maxGap) {
      std::copy(pi, pi + 3, r->last);
      std::copy(r->up, r->up + 3, r->previousUp);
      std::copy(up, up + 3, r->up);
      r->intensity = smoothed;
      r->restart = 1;
      if (emitting && sink) {
        ev.type = _DemoWheelTrackEvent::kBreak;
        sink->OnTrackEvent(ev);
        ++r->breaks;
      }
      continue;
    }

    r->inContact = 1;
    r->head = ctx.head;
    int32_t region = -1;
    const int32_t regions = ctx.head ? ctx.head->GetRecordCount() : 0;
    for (int32_t j = 0; j < regions && region < 0; ++j) {
      const Box3<int>& b = ctx.head->GetLodRecord(j).box;
      if (pi[0] >= b.min.x && pi[0] < b.max.x && pi[1] >= b.min.y && pi[1] < b.max.y && pi[2] >= b.min.z &&
          pi[2] < b.max.z)
        region = j;
    }
    // A point outside all boxes falls back to the head's current level, and one inside a
    // lower-numbered box is raised to it.
    if (ctx.head) region = std::max(region, ctx.head->mCurrentLevel);
    r->region = region;
    // Also taken without a head. The last point is not updated, so the next segment starts from
    // the older one.
    if (region < 0 || region >= regions) continue;
    ctx.head->GetLodRecord(region).spare = 0;

    float width = st[W::kTireWidth] * 8192.0f * 0.5f * widthFactor;
    const float load = std::clamp(st[W::kContactValue] / std::max(Length3(st + W::kContactVector), 0.1f), 0.0f, 1.0f);
    // Blends from the plain width at no load to twice that at full load; a load of 0.5 gives 1.5
    // times.
    width = (1.0f - load) * width + 2.0f * width * load;
    // Relative compression times 2.8 plus 0.3: 0.1 gives 0.58, and the full width is reached at
    // 0.25.
    const float c =
        std::clamp((st[W::kCompression] - st[W::kTravel]) * st[W::kInvTravelRange] * 0.7f * 4.0f + 0.3f, 0.3f, 1.0f);

    for (int k = 0; k < 3; ++k) {
      // The start has to be read before the last point is overwritten below.
      r->start[k] = float(r->last[k]);
      r->direction[k] = dist > 0.0f ? d[k] / dist : 0.0f;
    }
    std::copy(pi, pi + 3, r->last);
    // The old up vector must be saved before the new one replaces it.
    std::copy(r->up, r->up + 3, r->previousUp);
    std::copy(up, up + 3, r->up);
    r->width = width;
    r->wornWidth = c * width;
    r->length = dist;
    r->intensity = smoothed;
    if (emitting) r->timeUs = now;
    if (sink) {
      ev.type = _DemoWheelTrackEvent::kSegment;
      // Segments reach the sink on every update and carry this flag, while breaks are sent on
      // emitting updates only.
      ev.emitting = emitting ? 1 : 0;
      ev.restart = r->restart;
      for (int k = 0; k < 3; ++k) {
        ev.start[k] = r->start[k] / 8192.0f;
        ev.up[k] = up[k];
        ev.direction[k] = r->direction[k];
      }
      ev.fullWidth = 2.0f * width / 8192.0f;
      ev.intensity = smoothed;
      ev.length = dist / 8192.0f;
      ev.wornWidth = r->wornWidth / 8192.0f;
      sink->OnTrackEvent(ev);
      ++r->segments;
      r->travelled += dist / 8192.0f;
    }
    // Cleared only after a finished segment, so a restart survives any updates that were skipped
    // in between.
    r->restart = 0;
  }
}
