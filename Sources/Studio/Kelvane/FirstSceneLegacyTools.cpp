// The older game layer's editing tools as this computer's user drives them from the
// keyboard (tool and colour cycles), the voxel video keys of every user (pause and seek of
// every entity that plays an R-atom timeline) and the spring tool, which joins two legacy
// objects picked by ray. Client requests arrive through the voxel stream: only a client
// the server granted Edit may pause, seek or add springs.
#include "FrameGuards.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "game_core/KmProjCore.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

namespace ke::studio {

namespace {

// Applies the older layer's editing requests: it fills the tool records, steps tool and colour on
// key presses, pauses or seeks voxel videos, and joins two picked objects with a spring. Tool and
// colour keys are read from the local control record alone, while video keys are read from the
// local record and those of the clients in use. Video and spring requests pass UserMayEdit before
// they change anything. A spring needs two successful picks, with the first one held in
// sSpringPick in between. World positions are in units of 8192 to the metre, while springs are
// described in metres.
constexpr float kUnit = 8192.0f;
// The lengths 5 and 9 of these two tables are repeated as literals in ApplyLegacyEditingKeys, so
// an entry added here needs the matching modulus changed there.
constexpr int32_t kToolCycle[5] = {kToolBrush, kToolBlob, kToolRemoval, kToolErosion, kToolExplosion};
constexpr int32_t kColourCycle[9] = {0, 1, 3, 9, 10, 12, 13, 18, 4};

// Returns the first matching index, or -1 for a value outside the cycle. Both callers depend on
// that -1 to choose where an unknown value enters the cycle.
template <size_t N>
int32_t PositionIn(const int32_t (&cycle)[N], int32_t value)
{
  for (size_t i = 0; i < N; ++i)
    if (cycle[i] == value) return int32_t(i);
  return -1;
}

// A colour index names an entry of the tool colour table; one outside it keeps the colour.
void CopyToolColour(_KmLegacyTool& tool)
{
  // The unsigned comparison turns a negative index into a huge one, so a single test refuses both
  // ends of the range.
  if (uint32_t(tool.colourIndex) < uint32_t(kKmToolColourCount))
    std::memcpy(tool.colour, kKmToolColours[tool.colourIndex], sizeof tool.colour);
}

// Seconds on a clock that never runs backwards. They are good for intervals only, since the
// starting point is unspecified.
double SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string PointText(const float p[3]) { return fmt::format("({:.3f},{:.3f},{:.3f})", p[0], p[1], p[2]); }

// Null stands both for a missing object and for one without a physics record, so callers can pass
// the result of a lookup straight in.
_KmPhysDynamicProps* PhysicsRecord(const _VmObj2_* obj)
{
  return obj ? gKmPhysWorld->GetDynamicProps(int32_t(obj->dynPropsIdx)) : nullptr;
}

} // namespace

// Writes the starting sizes and colours into the core's tool records, and does nothing while there
// is no core. CopyToolColour takes the colour from the colourIndex already in the record, so that
// index has to be set before this runs.
void VoxelFirstScene::InitLegacyEditingTools()
{
  _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  const CommandLine* cmd = GetCommandLine();
  // Without a command line the given default is used, so the same start values hold either way.
  auto option = [cmd](const char* name, float value) { return cmd ? cmd->GetOptionFloat(name, value) : value; };
  _KmLegacyTool* tools = core->mTools;

  tools[1].radiusM = option("legacy-paint-radiusm", 0.25f);
  CopyToolColour(tools[1]);
  tools[2].radiusM = option("legacy-blob-radiusm", 0.2f);
  tools[2].secondarySize = 0.05f;
  tools[2].embedCoef = option("legacy-blob-embedcf", 0.75f);
  CopyToolColour(tools[2]);
  tools[3].radiusM = tools[3].secondarySize = option("legacy-eraser-radiusm", 0.25f);
  tools[3].embedCoef = option("legacy-eraser-embedcf", 0.33f);
  CopyToolColour(tools[3]);
  tools[4].radiusM = tools[4].secondarySize = 1.5f;
  tools[4].embedCoef = 0.33f;
  const float green[4] = {0.0f, 1.0f, 0.3f, 1.0f};
  std::memcpy(tools[4].colour, green, sizeof green);

  // These defaults survive unless the three numbers of the option parse and pass as a set. One bad
  // number rejects all three, so a given size is never mixed with a default one.
  float smallest = 0.2f, largest = 0.6f, power = 1.5f;
  if (cmd && cmd->HasOption("splat-rangem-pow")) {
    std::istringstream in(cmd->GetOptionText("splat-rangem-pow", ""));
    float s = 0.0f, l = 0.0f, p = 0.0f;
    // Comparisons with NaN fail, so a value that is not a number is refused too.
    if ((in >> s >> l >> p) && 0.0f < s && s < l && p > 0.0f && std::isfinite(l) && std::isfinite(p)) {
      smallest = s;
      largest = l;
      power = p;
    } else {
      KE_LOG_WARN("Legacy edititing splat size range or power is not valid (--splat-rangem-pow), set to default "
                  "0.6m/0.2m/1.5");
    }
  }
  _KmLegacyTool& splat = tools[6];
  // With the defaults 0.2, 0.6 and 1.5 this gives a radius of 0.4, a secondary size of 0.6 and a
  // size ratio of one third.
  splat.radiusM = largest * 2.0f / 3.0f;
  splat.secondarySize = largest;
  splat.sizeRatio = smallest / largest;
  splat.sizePower = power;
  splat.embedCoef = 0.25f;
  const float grey[4] = {0.8f, 0.8f, 0.8f, 1.0f};
  std::memcpy(splat.colour, grey, sizeof grey);
}

// Steps the caller's tool id and the colour of a tool record. The switch runs first, so when both
// keys are pressed together the colour change lands on the newly chosen tool.
void VoxelFirstScene::ApplyLegacyEditingKeys(int32_t& toolId, bool switchTool, bool cycleColour)
{
  _KmProjCore* core = KmGetProjCore();
  if (switchTool) {
    const int32_t from = PositionIn(kToolCycle, toolId);
    // A tool outside the cycle has position -1, which becomes 0 here, so the switch enters at the
    // first tool. From the last tool, (4 + 1) % 5 is 0 as well.
    const int32_t to = (from + 1) % 5;
    const int32_t next = kToolCycle[to];
    gLog << "Switching tool from " << toolId << " (#" << from << ") to " << next << " (#" << to << ")\n";
    toolId = next;
  }
  if (cycleColour && core) {
    // Ids past the eight records (and negative ones) fall back to tool 0.
    _KmLegacyTool& tool = core->mTools[uint32_t(toolId) < uint32_t(_KmProjCore::kToolCount) ? toolId : 0];
    // A colour outside the cycle counts as position 0, so the next one is entry 1. Without the
    // clamp it would be entry 0. Colour 4 at position 8 wraps round to colour 0.
    const int32_t at = std::max(PositionIn(kColourCycle, tool.colourIndex), 0);
    tool.colourIndex = kColourCycle[(at + 1) % 9];
    CopyToolColour(tool);
  }
}

// Acts on the playback of every entity whose source has an R-atom stream. Permission is not
// checked here, as ApplyLegacyVVPlaybackKeys does that before calling.
void VoxelFirstScene::ApplyLegacyVVPlayback(bool togglePause, int32_t seekFrames)
{
  if (togglePause) {
    gLog << "DoLegacyVVPlaybackControl: paused/unpaused VVs\n";
  }
  if (seekFrames != 0) {
    gLog << "DoLegacyVVPlaybackControl: VV seek by " << seekFrames << " frames\n";
  }
  if (!togglePause && seekFrames == 0) return;
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  // Slots below the high-water mark may be empty and a source may be gone, so both lookups are
  // tested before use.
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    const KERendVolume::_Source* source = e ? renderer.GetSource(e->mSourceId) : nullptr;
    if (!source || !source->rAtomStream) continue;
    KERendVolume::Playback& pb = e->mPlayback;
    // Each entity flips its own state. If one video is paused and another is playing, the key
    // swaps them instead of bringing them into step.
    if (togglePause) {
      if (pb.flags & 1u) pb.Resume();
      else pb.Pause();
    }
    if (seekFrames == 0) continue;
    if (pb.kind == KERendVolume::Playback::KIND_FRAMES) {
      pb.SetOffsetFrames(pb.rate + double(seekFrames));
    } else if (pb.kind == KERendVolume::Playback::KIND_TIME || pb.kind == KERendVolume::Playback::KIND_FIXED) {
      // The play position is an unsigned stamp: a step back before 0 wraps like the loop.
      const int64_t step = int64_t(seekFrames) * int64_t(source->sourceInfo.frameDurationUs);
      // The product is formed signed and added modulo 2^64. With 40000 us per frame, a seek of -1
      // adds 2^64 - 40000, which is the same as subtracting 40000.
      pb.SetOffsetUs(pb.period + uint64_t(step));
    } else {
      static bool sWarned = false;
      // The flag is static, so an unknown timing kind is reported once per run and not for each
      // entity on each key press.
      if (!sWarned) {
        sWarned = true;
        gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: DoLegacyVVPlaybackControl: Unknown timing mode - cannot seek\n";
        gLog.SetAttr(KM_ATTR_GREY);
      }
    }
  }
}

// Uses the local record directly and asks for no permission, as this is the server's own user. The
// throttle is static because it has to outlive the guard, which is made anew on each call.
void VoxelFirstScene::DoLegacyEditingOnThisComputer()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.01, 5.0, 1.0, appFrame, "FirstScene::DoLegacyEditingOnThisComputer");
  LegacyUserControl& record = localLegacyControl;
  ApplyLegacyEditingKeys(record.toolId, record.IsPressed(LegacyKey::P), record.IsPressed(LegacyKey::C));
}

// Requests are applied one user after another. Two users pressing Space in the same pass therefore
// toggle twice, and the videos end up as they began.
void VoxelFirstScene::DoLegacyVVPlaybackControl()
{
  ApplyLegacyVVPlaybackKeys(kLegacyServerUser, localLegacyControl, "You");
  for (int32_t i = 0; i < kLegacyMaxClients; ++i) {
    const LegacyClientControlState& client = legacyClients[i];
    if (client.InUse())
      ApplyLegacyVVPlaybackKeys(i, client.control, fmt::format("Client {} (GID={})", i, client.gid));
  }
}

void VoxelFirstScene::ApplyLegacyVVPlaybackKeys(int32_t user, const LegacyUserControl& record,
                                                const std::string& name)
{
  const bool togglePause = record.IsPressed(LegacyKey::Space);
  // Comma and Period pressed together cancel to 0, which counts as no seek.
  const int32_t seek = (record.IsPressed(LegacyKey::Comma) ? -1 : 0) + (record.IsPressed(LegacyKey::Period) ? 1 : 0);
  // Returning before the permission check keeps a client that pressed nothing from causing a
  // refusal line in the log.
  if (!togglePause && seek == 0) return;
  if (!UserMayEdit(user, name, "pausing or seeking the voxel videos")) return;
  ApplyLegacyVVPlayback(togglePause, seek);
}

void VoxelFirstScene::PickLegacyObjectWithSpring(int32_t user, const LegacyUserControl& record)
{
  // Counted before the permission check, so the counter includes refused requests.
  ++legacySpringRequests;
  if (!UserMayEdit(user, GetUserName(user), "adding a spring")) return;
  PickLegacyObjectWithSpring(record.pickRay.origin, record.pickRay.direction);
}

// Tells whether a user may change the scene and logs a refusal. The server's user is tested first
// because its id is not looked up in legacyClients. Any other id must lie inside that array, and a
// negative one fails the unsigned comparison.
bool VoxelFirstScene::UserMayEdit(int32_t user, const std::string& name, const char* request)
{
  if (user == kLegacyServerUser) return true;
  if (uint32_t(user) < uint32_t(kLegacyMaxClients) && legacyClients[user].permission != ClientPermission::View)
    return true;
  const double now = SteadySeconds();
  // A negative time means nothing has been refused yet. The time is shared by all users and
  // requests, so a client holding a key down causes at most one line every ten seconds.
  if (sRefusedEditLineTime < 0.0 || now - sRefusedEditLineTime >= 10.0) {
    sRefusedEditLineTime = now;
    KE_LOG_WARN("FirstScene: {} may only view: {} refused", name, request);
  }
  return false;
}

// Casts the ray and handles the hit as the first or second end of a spring. A refused ray or a
// miss returns before sSpringPick is touched, so a stored first pick survives it. The stored pick
// is not tied to a user, so the second pick may come from someone else.
VoxelFirstScene::SpringPickResult VoxelFirstScene::PickLegacyObjectWithSpring(const float origin[3],
                                                                                const float direction[3])
{
  // The ray comes from a user's control record, which a client fills.
  const bool finite = std::isfinite(origin[0]) && std::isfinite(origin[1]) && std::isfinite(origin[2]) &&
                      std::isfinite(direction[0]) && std::isfinite(direction[1]) && std::isfinite(direction[2]);
  // The squares are summed in double because a finite float component such as 1e20 would overflow
  // when squared in float.
  const double length = finite ? std::sqrt(double(direction[0]) * direction[0] + double(direction[1]) * direction[1] +
                                           double(direction[2]) * direction[2])
                               : 0.0;
  if (!finite || !(length > 0.0) || !std::isfinite(length)) {
    KE_LOG_WARN("FirstScene::PickLegacyObjectWithSpring: pick ray not finite or without direction (refused)");
    return SpringPickResult::Refused;
  }
  VmCDRay ray;
  ray.origin = {origin[0], origin[1], origin[2]};
  ray.dir = {float(direction[0] / length), float(direction[1] / length), float(direction[2] / length)};
  ray.length = 1638400.0f; // 200 m
  VmCDRec rec;
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  KmPhysCollideObjectWithScene(ray, 0, rec);
  _VmObj2_* obj = nullptr;
  // The contact holds the object pointer as raw bytes, hence the copy. Without a contact obj stays
  // null and the pick is a miss.
  if (rec.mCount > 0) std::memcpy(&obj, rec.mUserAtContact, sizeof obj);
  if (!obj) {
    gLog << "   .. collision model not hit by the ray\n";
    return SpringPickResult::Missed;
  }
  const int32_t id = obj->oidx;
  const float hit[3] = {rec.mPointB[0], rec.mPointB[1], rec.mPointB[2]};
  gLog << ".. legacy rigid body object id=" << id << " hitby the ray\n";
  // The box reaches about 0.1 m below the hit point and 0.25 m above it on each axis.
  const int32_t marker[6] = {int32_t(hit[0]) - 819,  int32_t(hit[1]) - 819,  int32_t(hit[2]) - 819,
                             int32_t(hit[0]) + 2048, int32_t(hit[1]) + 2048, int32_t(hit[2]) + 2048};
  const float red[3] = {1.0f, 0.0f, 0.0f};
  KERendVolume::KevvRenderer().DebugDrawMarkerI(marker, 1.0f, red, 500);

  // Object coordinates through the transform's 3 x 3 part; an object without a transform
  // record keeps the world point, in metres like every other point.
  float posOc[3];
  if (const VmJointf* joint = obj->joint) {
    // Elements 12 to 14 are the translation and each row is an object axis, so the dot products
    // undo a pure rotation. With an unrotated object at x = 8192 and a hit at x = 12288, the
    // difference of 4096 gives 0.5 m.
    const float* m = joint->world;
    const float d[3] = {hit[0] - m[12], hit[1] - m[13], hit[2] - m[14]};
    for (int k = 0; k < 3; ++k) posOc[k] = (m[4 * k] * d[0] + m[4 * k + 1] * d[1] + m[4 * k + 2] * d[2]) / kUnit;
  } else {
    for (int k = 0; k < 3; ++k) posOc[k] = hit[k] / kUnit;
  }
  gLog << ".. legacy rigid body object id=" << id << " hitby the ray at posOc=" << PointText(posOc).c_str() << "\n";

  LegacySpringPick& pick = sSpringPick;
  if (pick.objectId >= 0) {
    // The object is looked up again by id because it may have disappeared since the first pick.
    const _VmObj2_* first = KmGetVmScene().GetObject(pick.objectId);
    const _KmPhysDynamicProps* firstPhys = PhysicsRecord(first);
    SpringPickResult result = SpringPickResult::Cleared;
    // Picking the same object twice, or finding that the first has lost its physics record, adds
    // nothing and reports Cleared. That makes a second click on the same object a way to cancel.
    if (pick.objectId != id && firstPhys) {
      const _KmPhysDynamicProps* secondPhys = PhysicsRecord(obj);
      // An object without a physics record becomes -1, and pointB is then the world hit point in
      // metres, not a point in object coordinates.
      if (KmPhysics::_Spring* spring = gKmPhysWorld->springs.AddSpring(pick.objectId, secondPhys ? id : -1)) {
        float d2 = 0.0f;
        for (int k = 0; k < 3; ++k) {
          const float dk = (pick.hit[k] - hit[k]) / kUnit;
          d2 += dk * dk;
        }
        const float d = std::sqrt(d2);
        // The lighter body sets the strength. With masses of 10 and 50, m is 10, giving a
        // stiffness of 588.6 and a damping of 294.3.
        const float m = secondPhys ? std::min(firstPhys->mass, secondPhys->mass) : firstPhys->mass;
        std::memcpy(spring->pointA, pick.posOc, sizeof spring->pointA);
        if (secondPhys) std::memcpy(spring->pointB, posOc, sizeof spring->pointB);
        else for (int k = 0; k < 3; ++k) spring->pointB[k] = hit[k] / kUnit;
        // The spring rests at the distance between the two hit points. For 0.5 m the extension
        // limit is 2 m and the compression limit 0.25 m. For 0.1 m the extension limit is held at
        // 1 m.
        spring->restLen = d;
        spring->maxExt = std::max(1.0f, 4.0f * d);
        spring->maxCompr = 0.5f * d;
        spring->slack = 0.0f;
        spring->stiffness = 6.0f * 9.81f * m;
        spring->damping = 3.0f * 9.81f * m;
        spring->breakForce = 0.0f;
        gLog << "Added: " << PointText(spring->pointA).c_str() << " <-> " << PointText(spring->pointB).c_str() << "\n";
        result = SpringPickResult::Added;
      }
    }
    // The pick is dropped whether or not a spring was added, so the next pick starts a new pair.
    pick = LegacySpringPick{};
    return result;
  }
  // The first end needs a transform record, because pointA is later taken from posOc as object
  // coordinates, and a physics record, because the spring acts on it.
  if (obj->joint && PhysicsRecord(obj)) {
    pick.objectId = id;
    std::memcpy(pick.hit, hit, sizeof pick.hit);
    std::memcpy(pick.posOc, posOc, sizeof pick.posOc);
    return SpringPickResult::Stored;
  }
  return SpringPickResult::Ignored;
}

} // namespace ke::studio
