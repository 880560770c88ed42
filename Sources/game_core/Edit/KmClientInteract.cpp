/*
 * Applies one tool event of a client to the voxel world. DemoExecuteClientInteractEvent checks the
 * sender and the values, then ClientInteractEventExec::Execute casts the ray, shapes the stroke as
 * a capsule, edits the pen that was hit and rebuilds the data that depends on it. An explosion
 * becomes one removal and up to three erosions that share the removal's hit. State kept per client
 * slot lets a stroke go on from the capsule of the event before. That state, the log countdown and
 * the material work area are statics without a lock, so events must run one at a time.
 */
#include "KmClientInteract.h"

#include "KmDemoRendGraph.h"
#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "game_core/Query/KmEditRefresh.h"
#include "KmGameCoreStatics.h"
#include "KmProjCore.h"

#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/KmBoxI.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumeAOGen.h"
#include "kmRendScene/TStopwatch.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

using kmstreaming::ClientInteractEvent;
using KESceneIsect::_VolumeIsectInfo;

namespace {

constexpr int kSlots = 64;
constexpr size_t kColourOffset = 76;
// 1/8192: world lengths are in units of 1/8192 metre, so 8192 prints as 1 m.
constexpr float kToMetres = 0.0001220703125f;

// The extra last entry serves the local user and any slot number out of range.
_DemoClientToolState sStates[kSlots + 1];
int32_t sLogCountdown = 0;
// Steady-clock milliseconds of the last logged refusal per slot; 0 means none was logged yet.
int64_t sRefusalTimes[kSlots + 1];
_DemoMaterialWork sMaterialWork;

const char* F(double v, int p) { return TmpStrDoublePrec(v, p, false); }
const char* Vec(const float v[3], int p, float scale = 1.0f)
{
  return TmpStrCat7("(", F(v[0] * scale, p), ",", F(v[1] * scale, p), ",", F(v[2] * scale, p), ")");
}
const char* VecI(const TVector3<int>& v, int p, float scale)
{
  const float f[3] = {float(v.x), float(v.y), float(v.z)};
  return Vec(f, p, scale);
}
const char* Gid(uint64_t gid) { return TmpStrUInt64(gid, 0, '0', ','); }

void Warn(const char* text, uint64_t gid)
{
  gLog.SetAttr(KM_ATTR_YELLOW) << text << Gid(gid) << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
}

// Looks at x alone, so it relies on empty boxes being inverted on that axis, as EmptyBox makes
// them.
bool Empty(const Box3<int>& b) { return b.min.x > b.max.x; }
// Stricter than the negation of Empty: a box with no thickness on some axis is neither Empty nor
// Full.
bool Full(const Box3<int>& b) { return b.min.x < b.max.x && b.min.y < b.max.y && b.min.z < b.max.z; }

// Inverted limits, so the first min and max taken against the box replace them with real values.
Box3<int> EmptyBox()
{
  Box3<int> b;
  b.min = {INT32_MAX, INT32_MAX, INT32_MAX};
  b.max = {INT32_MIN, INT32_MIN, INT32_MIN};
  return b;
}

// Grows the box by a sphere's bounds, rounded outwards: centre 10.5 with radius 2 spans 8.5 to
// 12.5 and gives 8 to 13.
void AddSphere(Box3<int>& b, const float c[3], float r)
{
  const float lo[3] = {c[0] - r, c[1] - r, c[2] - r}, hi[3] = {c[0] + r, c[1] + r, c[2] + r};
  // Clamped before the cast because converting a float outside the int32 range is undefined.
  // 2147483520 is the largest float below 2^31.
  auto down = [](float v) { return int32_t(std::clamp(std::floor(v), -2147483648.0f, 2147483520.0f)); };
  auto up = [](float v) { return int32_t(std::clamp(std::ceil(v), -2147483648.0f, 2147483520.0f)); };
  b.min = {std::min(b.min.x, down(lo[0])), std::min(b.min.y, down(lo[1])), std::min(b.min.z, down(lo[2]))};
  b.max = {std::max(b.max.x, up(hi[0])), std::max(b.max.y, up(hi[1])), std::max(b.max.z, up(hi[2]))};
}

// Both corners must satisfy min <= p < max, so a box whose max equals the pen's max counts as
// outside.
bool Inside(const Box3<int>& b, const Box3<int>& pen)
{
  const int32_t c[2][3] = {{b.min.x, b.min.y, b.min.z}, {b.max.x, b.max.y, b.max.z}};
  const int32_t lo[3] = {pen.min.x, pen.min.y, pen.min.z}, hi[3] = {pen.max.x, pen.max.y, pen.max.z};
  for (const auto& p : c)
    for (int a = 0; a < 3; ++a)
      if (!(lo[a] <= p[a] && p[a] < hi[a])) return false;
  return true;
}

// The hit pen's own slot: its LOD is the one the edit changed, and the rebuild
// runs from there up.
void Rebuild(_KmVPlotterHead& head, const _KmVPlotterHead::LodRecord& r, int slot, bool clear, const Box3<int>& box)
{
  // Nothing to rebuild from when the slot has no level, no blocks or no layer.
  const ke::database::LayerLod* lod = r.slots[slot].lod;
  if (!lod || lod->GetBtCount() == 0 || !r.slots[slot].layer) return;
  const int32_t id = head.GetSlotLayerId(slot);
  if (id < 0) return;
  head.RebuildLodsInAabb(id, int32_t(r.slots[slot].lodIndex), int32_t(r.slots[slot].layer->GetLodCount()) - 1, clear,
                         &box, false, 0);
}

} // namespace

// Slot -1, which the local user has, maps to the spare entry, so it never touches a client's
// stroke.
_DemoClientToolState& KmClientToolState(int32_t slot) { return sStates[slot >= 0 && slot < kSlots ? slot : kSlots]; }
void KmClientToolStatesReset()
{
  for (_DemoClientToolState& s : sStates) s = _DemoClientToolState{};
}
// At 0 the next event is logged, since the countdown is decremented before it is tested.
void KmClientInteractLogReset() { sLogCountdown = 0; }

// One context for the whole process. A null streaming table falls back to the global one, and a
// null semiDynAO turns the occlusion update off.
KmClientInteractContext& KmClientInteract()
{
  static KmClientInteractContext c;
  return c;
}

// The colour is read by byte offset; memcpy keeps that valid whatever the alignment.
// KmSetClientEventColour must use the same offset.
void KmClientEventColour(const ClientInteractEvent& e, float out[4])
{
  std::memcpy(out, reinterpret_cast<const uint8_t*>(&e) + kColourOffset, 4 * sizeof(float));
}

void KmSetClientEventColour(ClientInteractEvent& e, const float c[4])
{
  std::memcpy(reinterpret_cast<uint8_t*>(&e) + kColourOffset, c, 4 * sizeof(float));
}

// Checks everything first and changes the event only after the last check, so a refused event is
// left as it came. Tool ids are not looked at here; Execute tests their range.
bool KmSanitizeClientEvent(ClientInteractEvent& e, const char** why)
{
  auto refuse = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  float colour[4];
  KmClientEventColour(e, colour);
  const float all[] = {e.ray_wc.o[0], e.ray_wc.o[1], e.ray_wc.o[2], e.ray_wc.d[0], e.ray_wc.d[1], e.ray_wc.d[2],
                       e.ray_wc.l,    e.tool_embed_cf, e.r[0],     e.r[1],       colour[0],    colour[1],
                       colour[2],     colour[3]};
  // Must come first: comparisons with NaN are false, so a NaN radius would pass the range test
  // further down.
  for (float v : all)
    if (!std::isfinite(v)) return refuse("a value is not finite");
  for (float v : e.ray_wc.o)
    if (std::fabs(v) > kMaxToolOrigin) return refuse("the ray origin is outside the world");
  const float d = std::sqrt(e.ray_wc.d[0] * e.ray_wc.d[0] + e.ray_wc.d[1] * e.ray_wc.d[1] + e.ray_wc.d[2] * e.ray_wc.d[2]);
  // The direction may be off by a factor of two either way and is normalised below. A sum of
  // squares that overflows to infinity is refused here as well.
  if (!(d >= 0.5f && d <= 2.0f)) return refuse("the ray direction is not a unit vector");
  // A zero length passes: the executor refuses it with its own line.
  if (!(e.ray_wc.l >= 0.0f) || e.ray_wc.l > kMaxToolRayLength) return refuse("the ray length is out of range");
  for (float r : e.r)
    if (r < 0.0f || r > kMaxToolRadius) return refuse("a tool radius is out of range");
  for (float& v : e.ray_wc.d) v /= d;
  e.tool_embed_cf = std::clamp(e.tool_embed_cf, 0.0f, 1.0f);
  for (float& c : colour) c = std::clamp(c, 0.0f, 1.0f);
  KmSetClientEventColour(e, colour);
  return true;
}

// Returns the index of the live client with this gid, or -1 when there is none or the event is
// null. The level affects the log only, not the result.
int32_t DemoValidateClientInteractEvent(const _KmProjCore*, const ClientInteractEvent* e, uint64_t gid, int32_t level)
{
  const kmstreaming::_KmStreaming* table = KmClientInteract().streaming;
  const kmstreaming::_KmStreaming& s = table ? *table : kmstreaming::KmGetStreaming();
  int32_t slot = -1;
  for (int32_t i = 0; i < kSlots; ++i)
    if (s.mClients[i].IsLive() && s.mClients[i].gid == gid) {
      slot = i;
      break;
    }
  if (slot < 0) {
    if (level > 0) {
      gLog.SetAttr(KM_ATTR_YELLOW)
        << "It seems Server tries to execute an interaction event coming from Client that has already disconnected: "
           "client_GID="
        << Gid(gid) << " (hex=" << TmpStrHex(&gid, 8, 16, true) << ")\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    return -1;
  }
  if (!e) {
    if (level > 0) Warn("Invalid event (nullptr) coming from client with client_GID=", gid);
    return -1;
  }
  if (level > 0) {
    gLog << "client_GID=" << Gid(gid) << " -> client_ctx=" << slot << "\n";
    gLog << "tool_id=" << int32_t(e->tool_id) << " prev_tool_id=" << int32_t(e->prev_tool_id) << "\n";
    gLog << "ray_wc.o=" << Vec(e->ray_wc.o, 1) << " ([m]:" << Vec(e->ray_wc.o, 2, kToMetres) << ")\n";
    gLog << "ray_wc.d=" << Vec(e->ray_wc.d, 2) << "\n";
    gLog << "ray_wc.l=" << F(e->ray_wc.l, 1) << " ([m]:" << F(e->ray_wc.l * kToMetres, 2) << ")\n";
    gLog << "r[0]=" << F(e->r[0], 1) << " ([m]:" << F(e->r[0] * kToMetres, 2) << ") r[1]=" << F(e->r[1], 1)
         << " ([m]:" << F(e->r[1] * kToMetres, 2) << ")\n";
    gLog << "tool_embed_cf=" << F(e->tool_embed_cf, 2) << "\n";
  }
  return slot;
}

void KmStartClientEventGuard(ke::ScopeTimeGuard& guard, int32_t line)
{
  // Static because the guard keeps a pointer to it, and so that all client events share one
  // throttle.
  static ke::ScopeTimeGuard::Throttle sThrottle;
  guard.start = ke::ScopeTimeGuard::Now();
  guard.maxTime = 0.025;
  guard.initialReportInterval = 1.0;
  guard.backoffFactor = 1.0;
  guard.throttle = &sThrottle;
  guard.frame = ke::Time::Get().mAppFrame;
  guard.line = line;
  guard.function = "DemoExecuteClientInteractEvent";
  guard.legacyLog = true;
}

// Returns -1 when the event is refused and 0 once it was passed to Execute, even if the tool then
// hit nothing or changed nothing.
int32_t DemoExecuteClientInteractEvent(const _KmProjCore* world, uint64_t gid, const ClientInteractEvent* event)
{
  KmClientInteractContext& ctx = KmClientInteract();
  ke::ScopeTimeGuard guard;
  KmStartClientEventGuard(guard, __LINE__);
  int32_t level = 0;
  // One event in a hundred is logged in full: the first sets the countdown to 100, the next 99
  // bring it to 1, and the 101st call logs again.
  if (--sLogCountdown < 1) {
    sLogCountdown = 100;
    level = 1;
  }
  std::optional<TLogBlock> block;
  if (level > 0) block.emplace(gLog, 1, "\nDemoExecuteClientInteractEvent");
  int32_t slot = -1;
  // The local user has no streaming slot, so the lookup is skipped and slot stays -1. The values
  // are still checked below.
  if (gid != kLocalUserGid) {
    slot = DemoValidateClientInteractEvent(world, event, gid, level);
    if (slot < 0) return -1;
  }
  // Needed for the local user, whose event did not go through the null check in the validation.
  if (!event) return -1;
  // Refused on receipt: hostile values never reach the edits.
  ClientInteractEvent e = *event;
  const char* why = nullptr;
  if (!KmSanitizeClientEvent(e, &why)) {
    const int i = slot >= 0 ? slot : kSlots;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    // At most one refusal line per second and slot, so a client that keeps sending bad events
    // cannot flood the log.
    if (sRefusalTimes[i] == 0 || now - sRefusalTimes[i] >= 1000) {
      sRefusalTimes[i] = now;
      gLog.SetAttr(KM_ATTR_YELLOW) << "Refused an interaction event of client_GID=" << Gid(gid) << ": " << why << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    return -1;
  }
  ClientInteractEventExec exec;
  exec.world = world;
  exec.logLevel = level;
  exec.renderer = ctx.renderer;
  if (e.tool_id != kToolExplosion) {
    exec.Execute(e, gid, slot, nullptr);
    return 0;
  }
  // An explosion runs as a removal with radius r[0], then erosions around r[1], all on a copy of
  // the event.
  ClientInteractEvent x = e;
  const float r0 = e.r[0], r1 = e.r[1];
  auto say = [](const char* what, float r) {
    gLog.SetAttr(KM_ATTR_MAGENTA) << what << F(r * kToMetres, 2) << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  };
  x.tool_id = kToolRemoval;
  x.r[0] = x.r[1] = r0;
  say("EXPLOSION: Removal: ", r0);
  const _VolumeIsectInfo first = exec.Execute(x, gid, slot, nullptr);
  // Without a hit there is no place to erode.
  if (first.lod_i < 0) return 0;
  x.tool_id = kToolErosion;
  // The middle value makes Execute skip its surface normal estimate.
  x.tool_embed_cf = 0.5f;
  // With r[1] = 1000 the erosions use radii of about 1000, 660 and 1300.
  for (float r : {r1, r1 * 0.66f, r1 * 1.3f}) {
    x.r[0] = x.r[1] = r;
    say("EXPLOSION: Erosion: ", x.r[0]);
    // The removal's hit is passed on because the surface it found has just been cut away; a new
    // ray could land somewhere else.
    exec.Execute(x, gid, slot, &first);
  }
  return 0;
}

// Returns the hit whether or not an edit followed, so the caller can reuse it. A given prior
// replaces the ray query.
_VolumeIsectInfo ClientInteractEventExec::Execute(const ClientInteractEvent& e, uint64_t gid, int32_t slot,
                                                  const _VolumeIsectInfo* prior)
{
  TStopwatch watch;
  _VolumeIsectInfo hit;
  // A client that takes over a slot goes on from the slot's state until its
  // first tool 0 or broken continuity.
  _DemoClientToolState& st = KmClientToolState(slot);
  const bool log = logLevel > 0;
  // Must precede the lookup in mTools, which this id indexes.
  if (e.tool_id < 0 || e.tool_id >= _KmProjCore::kToolCount) {
    if (log) Warn("Invalid tool_id coming from client with client_GID=", gid);
    return hit;
  }
  if (e.ray_wc.l == 0.0f) {
    if (log) Warn("Zero ray length coming from client with client_GID=", gid);
    return hit;
  }
  // Tool 0 ends the stroke: with the capsule cleared, the next event starts a new one.
  if (e.tool_id == kToolNone) {
    st.capsule = Capsulef{};
    return hit;
  }
  if (!world) return hit;
  const _KmLegacyTool& tool = world->mTools[e.tool_id];
  const bool stat = tool.flagsB & 1, dyn = tool.flagsB & 2;
  const char* name = tool.name.Get();
  gLog << "Tool '" << (name && *name ? name : "?") << "' target geometry: Static=" << (stat ? "Yes" : "No")
       << " Dynamic=" << (dyn ? "Yes" : "No") << "\n";

  // A removal queries with an extra width of a tenth of its radius, so r[0] = 8192 gives 819;
  // other tools use 0.
  const uint32_t widening = e.tool_id == kToolRemoval ? uint32_t(e.r[0] * 0.1f) : 0u;
  if (prior) {
    hit = *prior;
  } else if (!stat && !dyn) {
    if (log) gLog << "Error: ClientInteractEvent::GetRayIsect: No target enabled.\n";
  } else {
    _PrimVolumeIsectAgent agent(world, 0xFFFFFFFFu);
    agent.mDebug = log ? 1u : 0u;
    const KmRayf ray{{e.ray_wc.o[0], e.ray_wc.o[1], e.ray_wc.o[2]}, {e.ray_wc.d[0], e.ray_wc.d[1], e.ray_wc.d[2]},
                     e.ray_wc.l};
    // The last argument selects the targets: 0 for static and dynamic, 2 for static only, 3 for
    // dynamic only.
    hit = agent.Query(ray, ~uint64_t(0), widening, stat && dyn ? 0u : (stat ? 2u : 3u));
  }
  if (log) {
    gLog << "Volume intersection info:\n";
    gLog << "  pos=" << VecI(hit.pos, 0, 1.0f) << " ([m]:" << VecI(hit.pos, 2, kToMetres) << ")\n";
    gLog << "  collection_id=" << int32_t(hit.collection_id) << " lod_i=" << int32_t(hit.lod_i) << "\n";
    const uint64_t o = uint64_t(reinterpret_cast<uintptr_t>(hit.o)), po = uint64_t(reinterpret_cast<uintptr_t>(st.prevObject));
    gLog << "  o=" << TmpStrHex(&o, 8, 16, false) << " prev_o=" << TmpStrHex(&po, 8, 16, false) << "\n";
  }
  // Compared before the lines below overwrite the previous hit; after them it would always be
  // true.
  const bool continuity = hit.collection_id == st.prevCollection && static_cast<const void*>(hit.o) == st.prevObject;
  st.prevPos = hit.position;
  st.prevCollection = hit.collection_id;
  st.prevLod = hit.lod_i;
  st.prevSize = hit.size;
  st.prevObject = hit.o;

  // The id is tested against both the count and the array's capacity before it indexes the heads;
  // anything outside leaves head null.
  _KmVPlotterHead* head = hit.collection_id >= 0 && hit.collection_id < world->mHeads.mCount &&
                              hit.collection_id < KmPlotterHeadSet::kCapacity
                            ? world->mHeads.mHeads[hit.collection_id]
                            : nullptr;
  if (world->mDebugDrawing >= 1 && hit.lod_i >= 0)
    if (ke::studio::FirstSceneDebugDraw* draw = ke::studio::FirstSceneDebugDraw::Get()) {
      // Two segments across the ray (the client's view axes) through the hit,
      // each 1 % of the ray origin's distance to it on either side.
      const float p[3] = {float(hit.position.x), float(hit.position.y), float(hit.position.z)};
      const float* d = e.ray_wc.d;
      // Horizontal and at right angles to the ray, since d.x * d.z - d.z * d.x = 0.
      float u[3] = {d[2], 0.0f, -d[0]};
      float ul = std::sqrt(u[0] * u[0] + u[2] * u[2]);
      // A vertical ray has no horizontal part, so the x axis stands in and the division below
      // stays valid.
      if (ul < 1e-6f) u[0] = 1.0f, u[2] = 0.0f, ul = 1.0f;
      u[0] /= ul, u[2] /= ul;
      const float w[3] = {u[1] * d[2] - u[2] * d[1], u[2] * d[0] - u[0] * d[2], u[0] * d[1] - u[1] * d[0]};
      const float dx = p[0] - e.ray_wc.o[0], dy = p[1] - e.ray_wc.o[1], dz = p[2] - e.ray_wc.o[2];
      const float reach = 0.01f * std::sqrt(dx * dx + dy * dy + dz * dz);
      const float magenta[4] = {1, 0, 1, 1};
      for (const float* axis : {static_cast<const float*>(u), w}) {
        const float a[3] = {p[0] - axis[0] * reach, p[1] - axis[1] * reach, p[2] - axis[2] * reach};
        const float b[3] = {p[0] + axis[0] * reach, p[1] + axis[1] * reach, p[2] + axis[2] * reach};
        draw->DrawLine(a, b, magenta, magenta, 0.0f, 0);
        // The hit's level of detail, at the end of the first segment.
        if (axis == u && renderer)
          renderer->DebugDrawText(b, std::to_string(int32_t(hit.lod_i)).c_str(), magenta, 0, 0, nullptr);
      }
    }
  // From here on head and the LOD index are known to be valid, which GetLodRecord below relies on.
  if (hit.lod_i < 0 || !head || hit.lod_i >= KmPenCount(*head)) {
    if (log) Warn("Ray isect lod index not valid when calculating isect coming from client with client_GID=", gid);
    return hit;
  }
  _KmVPlotterHead::LodRecord& pen = head->GetLodRecord(hit.lod_i);
  pen.spare = 0;
  // Voxel edge length in world units: a shift of 5 gives 32.
  const float v = float(1u << pen.VoxelShift());

  TVector3<float> n{0, 0, 0};
  TVector3<int> dir{0, 0, 0};
  // Near 0.5 the normal is not worth estimating: the shift it would cause is at most 0.05 of the
  // radius.
  if (e.tool_embed_cf < 0.475f || e.tool_embed_cf > 0.525f) DemoEstimateSurfaceNormal(n, pen, hit.position, dir);
  float c[3] = {float(hit.position.x), float(hit.position.y), float(hit.position.z)};
  const float r = e.r[0];
  if (e.tool_id == kToolRemoval && (dir.x || dir.y || dir.z)) {
    // Moves the centre along the normal by up to one radius: 0 gives +r, 0.25 gives +r/2, 0.5
    // gives 0 and 1 gives -r.
    const float k = 2.0f * r * (0.5f - e.tool_embed_cf);
    c[0] += n.x * k, c[1] += n.y * k, c[2] += n.z * k;
  }
  // Erosion is handed over whole and returns before the stroke code, so it neither reads nor
  // changes the stored capsule.
  if (e.tool_id == kToolErosion) {
    float colour[4];
    KmClientEventColour(e, colour);
    ProjectileExplosionEvent(hit, {int32_t(r * 0.05f), int32_t(r)}, {colour[0], colour[1], colour[2]}, gid);
    return hit;
  }

  // The stroke: a capsule from the end of the last one, or a new sphere.
  const Capsulef& S = st.capsule;
  // Measured from the start of the last capsule, not from its end.
  const float dx = c[0] - S.origin.x, dy = c[1] - S.origin.y, dz = c[2] - S.origin.z;
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  Capsulef caps;
  // Extending needs the same object, tool and stroke key, and a step between 0.02 m and the larger
  // of 3 m and three radii. For r = 16384 (2 m) the upper limit is 49152, which is 6 m.
  const bool extend = continuity && e.tool_id == e.prev_tool_id && uint32_t(e.strokeKey) == st.strokeId &&
                      S.radius > 0.0f && d >= 163.84f && d <= std::max(24576.0f, 3.0f * r);
  if (extend) {
    // The far end of the last capsule is where the new one begins, so the stroke has no gaps.
    const float s[3] = {S.origin.x + S.dir.x * S.length, S.origin.y + S.dir.y * S.length, S.origin.z + S.dir.z * S.length};
    const float t[3] = {c[0] - s[0], c[1] - s[1], c[2] - s[2]};
    const float l = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    caps.origin = {s[0], s[1], s[2]};
    // The length can be zero although d is not, because d was taken from the other end; a fixed
    // axis then avoids dividing by zero.
    caps.dir = l > 0.0f ? TVector3<float>{t[0] / l, t[1] / l, t[2] / l} : TVector3<float>{0, 1, 0};
    caps.length = l;
    caps.radius = r;
  } else {
    caps.origin = {c[0], c[1], c[2]};
    caps.dir = {0, 1, 0};
    // A hundredth of the radius: close to a sphere, yet still a capsule with a length.
    caps.length = r / 100.0f;
    caps.radius = r;
    st.strokeId = uint32_t(e.strokeKey);
  }
  if (log) {
    const float o[3] = {caps.origin.x, caps.origin.y, caps.origin.z}, dd[3] = {caps.dir.x, caps.dir.y, caps.dir.z};
    gLog.SetAttr(KM_ATTR_BLUE) << (extend ? "Caps: o=" : "Sph (as capsule): o=") << Vec(o, 1) << " r=" << F(caps.radius, 1)
                               << " d=" << Vec(dd, 2) << " l=" << F(caps.length, 6) << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  // Stored before the box checks, so a stroke moves on even when this edit is refused below.
  st.capsule = caps;

  Box3<int> prim = EmptyBox();
  const float o[3] = {caps.origin.x, caps.origin.y, caps.origin.z};
  const float end[3] = {o[0] + caps.dir.x * caps.length, o[1] + caps.dir.y * caps.length, o[2] + caps.dir.z * caps.length};
  AddSphere(prim, o, r);
  AddSphere(prim, end, r);
  // Three voxels of margin around both end spheres, then aligned to the voxel size, so the checks
  // below cover more than the bare shape.
  KmBoxIExpand(prim, prim, int64_t(3.0f * v));
  KmBoxIAlign(prim, uint64_t(v));
  const Box3<int>& penBox = pen.box;
  // The edit must fit in the pen as a whole; it is refused, not clipped.
  if (!Inside(prim, penBox)) {
    if (log)
      gLog << "Prim aabb extending out of pen AABB: AABB=" << KmBoxIText(prim) << " ([m]: " << KmBoxIText(prim) << ").\n";
    return hit;
  }
  // An edit that reaches into the next finer pen is refused too. Pen 0 is the finest and has no
  // such neighbour.
  if (pen.index > 0) {
    const Box3<int>& finer = head->GetLodRecord(pen.index - 1).box;
    if (KmBoxIOverlaps(prim, finer)) {
      if (log) {
        gLog << "Prim aabb extending into sub-pen AABB:\n";
        gLog << "  pen AABB:" << KmBoxIText(penBox) << " ([m]: " << KmBoxIText(penBox) << ").\n";
        gLog << "  sub-pen AABB:" << KmBoxIText(finer) << " ([m]: " << KmBoxIText(finer) << ").\n";
      }
      return hit;
    }
  }

  // The tools report what they changed in these boxes: mBox3 for removed matter, mBox2 for added
  // matter, mBox1 for colour, mBox5 for the N16 slot and mBox4 for the brush's material layer. The
  // steps after the switch work from the boxes and not from the tool.
  DemoEditNotice notice;
  notice.mCollection = uint32_t(hit.collection_id);
  notice.mRemoveHidden = 1;
  notice.mPhysicsSurfaces = 0;
  int32_t brushLayer = -1;
  const float sphere[4] = {c[0], c[1], c[2], r};
  float colour[4];
  KmClientEventColour(e, colour);
  if (logLevel >= 2) gLog << "Content modif.. ";
  watch.Restart();
  switch (e.tool_id) {
  case kToolBrush: {
    _DemoMatterParams p;
    // Colour and alpha were clamped to 0..1 on receipt, so the brush paints with at most 0.7.
    for (int a = 0; a < 3; ++a) p.colour[a] = colour[a] * 0.7f;
    p.alpha = colour[3] * 0.7f;
    p.material = world->mPaintMaterial;
    p.spare = 0.2f;
    switch (p.material) {
    case 4: p.noise = 0.25f; break;
    case 10: case 11: case 12: p.keep = 1.0f; break;
    case 13: p.noise = 0.2f, p.keep = 1.0f; break;
    default: break;
    }
    // The layer id is kept because this layer has no fixed slot; it is rebuilt separately further
    // down.
    brushLayer = DemoPaintMatter(world, &hit, pen.index, caps, p, nullptr, &notice.mBox1, &notice.mBox4, &notice.mBox5)
                   .materialLayerId;
    break;
  }
  case kToolBlob: {
    _DemoMatterParams p;
    std::memcpy(p.colour, colour, sizeof p.colour);
    p.alpha = colour[3];
    p.material = 10;
    p.spare = 0.3f;
    p.noise = 0.1f;
    p.keep = 1.0f;
    DemoPlotMatter(world, &hit, pen.index, sphere, p, nullptr, &notice.mBox2, &notice.mBox1);
    // The wheel shape is reset only when an object was hit and its matter really changed.
    if (hit.o && !Empty(notice.mBox2)) DemoResetWheelShape(hit.o);
    break;
  }
  case kToolRemoval: {
    // Four bits starting at bit 3: flagsA = 0x38 gives mode 7.
    const uint32_t mode = (world->mTools[kToolRemoval].flagsA >> 3) & 15;
    // Only mode 7 sweeps the whole capsule; the other modes work on the sphere at the current
    // centre.
    if (mode == 7)
      DemoRemoveMatter(world, &hit, pen.index, caps, nullptr, &notice.mBox3, &notice.mBox1);
    else
      DemoMaterialRemoveTool(&sMaterialWork, world, &hit, pen.index, sphere, &notice.mBox3, &notice.mBox1, mode);
    const int32_t vi = int32_t(v);
    if (!Empty(notice.mBox3)) {
      // The upper corner moves out by one voxel, then the box grows by another voxel: with v = 32,
      // max goes up by 32 before the expansion by 32.
      notice.mBox3.max = {notice.mBox3.max.x + vi, notice.mBox3.max.y + vi, notice.mBox3.max.z + vi};
      KmBoxIExpand(notice.mBox3, notice.mBox3, vi);
    }
    if (!Empty(notice.mBox1)) notice.mBox1.max = {notice.mBox1.max.x + vi, notice.mBox1.max.y + vi, notice.mBox1.max.z + vi};
    if (hit.o && !Empty(notice.mBox3)) DemoResetWheelShape(hit.o);
    break;
  }
  default: break;
  }
  if (logLevel >= 2) gLog << " ..done in " << TmpStrScaled(double(watch.GetElapsedUs()) * 1e-6, 2, true, true, false) << "\nLODs construction.. ";
  watch.Restart();

  // Coarser LODs and hidden voxels over the changed boxes.
  bool merged = false;
  // Rebuilds the coarser levels of slot 0 first, then drops colour of voxels that are now hidden.
  // The second step uses a box one voxel larger, because a change also covers or uncovers its
  // neighbours.
  auto occupancy = [&](const Box3<int>& b, bool clear) {
    Rebuild(*head, pen, 0, clear, b);
    Box3<int> g;
    KmBoxIExpand(b, g, int64_t(v));
    // Hidden voxels lose their colour data, not their occupancy.
    const int32_t colourLayer = head->GetSlotLayerId(_KmVPlotterHead::kSlotColor32);
    if (colourLayer >= 0) head->RemoveHiddenVoxels({pen.index, pen.index}, colourLayer, false, &g, false, 1);
  };
  if (Full(notice.mBox3)) {
    // Overlapping removed and added boxes are handled as one union, so the shared part is not
    // processed twice. Any pass that includes a removal asks for clearing; added matter alone does
    // not.
    if (Full(notice.mBox2) && KmBoxIOverlaps(notice.mBox3, notice.mBox2)) {
      Box3<int> u = notice.mBox3;
      KmBoxIUnion(u, notice.mBox2, false);
      occupancy(u, true);
      merged = true;
    } else {
      occupancy(notice.mBox3, true);
    }
  }
  if (Full(notice.mBox2) && !merged) occupancy(notice.mBox2, false);
  // Both colour formats are rebuilt so that their coarser levels stay in step with each other.
  if (!Empty(notice.mBox1)) {
    Rebuild(*head, pen, _KmVPlotterHead::kSlotColor16, false, notice.mBox1);
    Rebuild(*head, pen, _KmVPlotterHead::kSlotColor32, false, notice.mBox1);
  }
  // A box reported for this slot takes precedence; otherwise it is rebuilt wherever matter was
  // added or removed.
  if (!Empty(notice.mBox5)) {
    Rebuild(*head, pen, _KmVPlotterHead::kSlotN16, false, notice.mBox5);
  } else if (Full(notice.mBox3) || Full(notice.mBox2)) {
    Box3<int> u = EmptyBox();
    // The last argument is true wherever one of the boxes may be empty, and false above where both
    // are known to be full.
    KmBoxIUnion(u, notice.mBox3, true);
    KmBoxIUnion(u, notice.mBox2, true);
    Rebuild(*head, pen, _KmVPlotterHead::kSlotN16, false, u);
  }
  if (logLevel >= 2) gLog << TmpStrScaled(double(watch.GetElapsedUs()) * 1e-6, 2, true, true, false) << "\n";
  watch.Restart();

  // P gathers every change and drives the redraw; Q holds only added and removed matter and drives
  // the occlusion, which a change of colour does not affect.
  Box3<int> P = EmptyBox(), Q = EmptyBox();
  for (const Box3<int>* b : {&notice.mBox3, &notice.mBox2, &notice.mBox1, &notice.mBox5, &notice.mBox4})
    KmBoxIUnion(P, *b, true);
  KmBoxIUnion(Q, notice.mBox3, true);
  KmBoxIUnion(Q, notice.mBox2, true);
  // The brush's layer has its own id but borrows the LOD range of slot 0, so that slot needs a
  // layer.
  if (!Empty(notice.mBox4) && brushLayer >= 0) {
    if (pen.slots[0].layer)
      head->RebuildLodsInAabb(brushLayer, int32_t(pen.slots[0].lodIndex), int32_t(pen.slots[0].layer->GetLodCount()) - 1,
                              true, &notice.mBox4, false, 0);
  }
  if (!Empty(P)) KmBoxIAlign(P, uint64_t(v));
  if (!Empty(Q)) KmBoxIAlign(Q, uint64_t(v));
  if (logLevel >= 2) gLog << TmpStrScaled(double(watch.GetElapsedUs()) * 1e-6, 2, true, true, false) << "\nIntegrity fix.. ";
  watch.Restart();

  if (!Empty(P)) {
    const KmClientInteractContext& ctx = KmClientInteract();
    const ke::database::LayerLod* ao = pen.slots[15].lod;
    // Runs only when matter changed, a semiDynAO setting exists and slot 15 has blocks.
    if (!Empty(Q) && ctx.semiDynAO && ao && ao->GetBtCount() > 0) {
      Box3<int> g;
      // The margin scales with the level of the occlusion data: 6 << 5 is 192 units at level 5.
      KmBoxIExpand(Q, g, int64_t(6) << ao->GetLevel());
      _AOGen::CalcAO(head, &ctx, &g, ctx.semiDynAO, ctx.semiDynAODebug);
    }
    // Each collection is one bit of a 64-bit mask, and shifting by 64 or more is undefined. The id
    // is not negative here, since head was found with it.
    if (hit.collection_id < 64)
      if (_VRendGraphRGBA8888* graph = KmGetDemoRendGraph())
        graph->InvalidateBox({P.min.x, P.min.y, P.min.z}, {P.max.x, P.max.y, P.max.z}, uint64_t(1) << hit.collection_id, 3);
    if (renderer && hit.collection_id < 64) {
      // The renderer gets the stroke itself, as origin, direction, length and radius, and not the
      // aligned box that the graph gets.
      const float cf[8] = {caps.origin.x, caps.origin.y, caps.origin.z, caps.dir.x, caps.dir.y, caps.dir.z,
                           caps.length,   caps.radius};
      const uint64_t masks[2] = {uint64_t(1) << hit.collection_id, 0};
      renderer->InvalidateEntityDataInCapsule(cf, 2, masks, 3, true);
    }
  }
  if (logLevel >= 2) gLog << TmpStrScaled(double(watch.GetElapsedUs()) * 1e-6, 2, true, true, false) << "\n";
  return hit;
}
