// The legacy vehicle control: the users' control records (this computer's filled from
// the studio's input, the clients' taken in from the voxel stream), the binding of
// vehicles to users, the per-frame vehicle step with the automatic drive of idle
// vehicles, the selection flash and the camera that follows the server user's vehicle.
#include "FirstSceneLegacy.h"
#include "FrameGuards.h"
#include "KmStreaming.h"
#include "VoxelFirstScene.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEAny.h"
#include "Core/Log/Log.h"
#include "Core/Math/Frustum.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Input.h"
#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "game_core/KmProjCore.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::studio {

namespace {

constexpr float kUnitsPerMetre = 8192.0f;
// The follow bit of a renderer entity's dynamics flags: the studio camera follows it.
constexpr uint32_t kFollowBit = 2u;

// The text is only for the log: a null object, a null text and an empty name all give the same
// word, so callers can pass a lookup result unchecked.
const char* Undefined(const _VmObj2_* object)
{
  const char* text = object ? object->name.Text() : nullptr;
  return text && *text ? text : "UNDEFINED";
}

void EndColour() { gLog.SetAttr(KM_ATTR_GREY); }

// The voxel-body link of an object with its database segment.
bool HasVoxelBody(const _VmObj2_* object)
{
  // A null object starts the walk at null and so has no body. The first extension with the tag
  // decides, even when its data is null.
  for (const _KmLegacyObjExtension* e = object ? object->extensions : nullptr; e; e = e->next)
    if (e->tag == _KmLegacyObjExtension::kVoxelVolumeTag) return e->data != nullptr;
  return false;
}

// The entity is looked up before its motion is asked for, so a negative id or one the renderer
// does not hold gives null.
KERendVolume::EntityMotion* MotionOf(int32_t entity)
{
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  return entity >= 0 && renderer.GetEntity(entity) ? renderer.streaming.Motion(entity) : nullptr;
}

// Only this one bit changes and the other dynamics flags keep their values. An entity without a
// motion record is skipped silently.
void SetFollowBit(int32_t entity, bool on)
{
  if (KERendVolume::EntityMotion* m = MotionOf(entity))
    m->latest.flags = on ? m->latest.flags | kFollowBit : m->latest.flags & ~kFollowBit;
}

kmstreaming::_KmStreaming& Stream() { return kmstreaming::KmGetStreaming(); }
// The stream's clock counts microseconds. The selection flash and the note interval below work in
// milliseconds.
int64_t StreamNowMs() { return Stream().Now() / 1000; }

} // namespace

// Margins are in scene units and are cut towards zero, so 8.5 moves a side by 8 and -0.9 does not
// move it. A negative margin shrinks the box. Nothing stops min from passing max, so a caller that
// shrinks must stay within half the extent.
KmAabbI VoxelFirstScene::GrowIntBox(const KmAabbI& box, const float margin[3])
{
  KmAabbI out = box;
  for (int a = 0; a < 3; ++a) {
    const int32_t m = int32_t(std::trunc(margin[a]));
    out.min[a] = box.min[a] - m;
    out.max[a] = box.max[a] + m;
  }
  return out;
}

// Absolute values are summed, so left and right held together still count as driving rather than
// cancelling out. The pick ray flag is enough alone. A vehicle for which this is false gets the
// automatic drive.
bool LegacyDriveAccumulator::Driven() const
{
  return pickRayFlag || std::fabs(left) + std::fabs(right) + std::fabs(forward) + std::fabs(backward) > 0.01f;
}

// On success the direction is scaled to unit length in place. On failure the ray is left as it
// came, so the caller must replace it.
bool SanitizeLegacyPickRay(LegacyPickRay& ray)
{
  // The seven floats are walked as three runs, so that one NaN or infinity anywhere refuses the
  // ray.
  const float* values[] = {ray.origin, ray.direction, &ray.length};
  const int counts[] = {3, 3, 1};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < counts[i]; ++k)
      if (!std::isfinite(values[i][k])) return false;
  if (ray.length < 0.0f) return false;
  // The squares are taken in double: a component of 1e30 is a valid float, but its square would
  // overflow one.
  const double d = std::sqrt(double(ray.direction[0]) * ray.direction[0] + double(ray.direction[1]) * ray.direction[1] +
                             double(ray.direction[2]) * ray.direction[2]);
  // The negated comparison also refuses a NaN. A near-zero direction is refused because dividing
  // by its length would give no meaningful one.
  if (!(d > 1e-6) || !std::isfinite(d)) return false;
  // For example (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
  for (float& c : ray.direction) c = float(c / d);
  return true;
}

// Only the keys, the follow switch and the pick ray are taken from the client. Its slot, entity
// and key history stay as this side keeps them, so a record cannot claim a vehicle. The result
// tells whether the ray was accepted; the rest is taken either way.
bool AcceptClientLegacyControl(LegacyClientControlState& state, uint64_t gid, const LegacyUserControl& fromClient)
{
  if (state.gid != gid) {
    // Another client took the index: nothing of the previous one's binding carries over.
    state = LegacyClientControlState{};
    // Set after the reset, which would otherwise wipe it. The next record from the same client
    // then finds its own GID and keeps its binding.
    state.gid = gid;
  }
  LegacyUserControl& own = state.control;
  for (int i = 0; i < 4; ++i) own.keys[i] = fromClient.keys[i];
  // Any non-zero value becomes 1, so the stored switch is 0 or 1 whatever arrived.
  own.follow = fromClient.follow ? 1u : 0u;
  own.valid = 1;
  LegacyPickRay ray = fromClient.pickRay;
  if (!SanitizeLegacyPickRay(ray)) {
    own.pickRay = LegacyPickRay{};
    return false;
  }
  own.pickRay = ray;
  return true;
}

// The pointer leads to the live record, so writes through it take effect. An index out of range or
// one not in use gives null, which callers must check.
LegacyUserControl* VoxelFirstScene::GetUserLegacyControl(int32_t user)
{
  if (user == kLegacyServerUser) return &localLegacyControl;
  // The unsigned casts turn a negative index into a huge one, so a single comparison covers both
  // ends of the array.
  if (uint32_t(user) < uint32_t(kLegacyMaxClients) && legacyClients[user].InUse()) return &legacyClients[user].control;
  return nullptr;
}

// An index outside the range answers with the free GID, the same mark an unbound vehicle carries.
uint64_t VoxelFirstScene::GetUserGid(int32_t user) const
{
  if (user == kLegacyServerUser) return kLegacyServerGid;
  if (uint32_t(user) < uint32_t(kLegacyMaxClients)) return legacyClients[user].gid;
  return kLegacyFreeGid;
}

bool VoxelFirstScene::ReceiveClientLegacyControl(int32_t client, uint64_t gid, const LegacyUserControl& record)
{
  // A GID of the free or reserved kind names no client; the server user is not a client.
  if (uint32_t(client) >= uint32_t(kLegacyMaxClients) || gid >= kLegacyServerGid) return false;
  return AcceptClientLegacyControl(legacyClients[client], gid, record);
}

void VoxelFirstScene::SetClientLegacyPermission(int32_t client, ClientPermission permission)
{
  if (uint32_t(client) < uint32_t(kLegacyMaxClients)) legacyClients[client].permission = permission;
}

// Runs through the connected clients and turns each newly arrived command message into that
// client's record. The entries ctx[i] and gids[i] describe the same client: the first indexes the
// messages and the records, the second identifies who holds that index now.
void VoxelFirstScene::TakeClientLegacyControls()
{
  kmstreaming::_KmStreaming& stream = Stream();
  const kmstreaming::_KmStreaming::ClientLists::List& connected = stream.mClientLists.connected;
  for (int32_t i = 0; i < std::min<int32_t>(connected.count, 64); ++i) {
    const int32_t c = connected.ctx[i];
    if (uint32_t(c) >= uint32_t(kLegacyMaxClients)) continue;
    kmstreaming::_KmStreaming::CtxMessages& messages = stream.mCtxMessages[c];
    // Without a new message the client's last record stands, so a key it holds stays held in the
    // frames between two messages.
    if (!messages.commandsArrived) continue;
    // Cleared on taking, so one message is applied once and not again in the next frame.
    messages.commandsArrived = false;
    const kmstreaming::_KmStreaming::ClientCommands& commands = messages.commands;
    LegacyUserControl record;
    // Key k is bit k % 8 of byte k / 8: key 74 is bit 2 of byte 9. The sending side packs the mask
    // the same way.
    for (uint32_t k = 0; k < LegacyUserControl::kKeyCount; ++k)
      if (commands.mask[k / 8] >> (k % 8) & 1u) record.SetKey(k, true);
    for (int a = 0; a < 3; ++a) {
      record.pickRay.origin[a] = commands.rayOrigin[a];
      record.pickRay.direction[a] = commands.rayDirection[a];
    }
    record.pickRay.length = commands.rayLength;
    record.follow = commands.follow;
    // A refused pick ray leaves the keys taken all the same.
    ReceiveClientLegacyControl(c, connected.gids[i], record);
    // The voxel stream's client id is the UI stream's for the same session.
    const int32_t permission = stream.ClientPermissionOf(connected.gids[i]);
    // Set after the record is received, because a change of GID resets the whole state and would
    // wipe a permission set earlier. Any value other than Edit or DevDebug falls back to View.
    SetClientLegacyPermission(c, permission == int32_t(ClientPermission::Edit) ||
                                         permission == int32_t(ClientPermission::DevDebug)
                                     ? ClientPermission(permission)
                                     : ClientPermission::View);
  }
}

// The reverse of taking the clients' commands: this computer's record goes into the state that the
// stream sends. Keys gather over the frames between two sends, while the ray, follow switch and
// time are overwritten with the latest.
void VoxelFirstScene::PutLocalLegacyControlIntoCommands()
{
  kmstreaming::_KmStreaming& stream = Stream();
  kmstreaming::_KmStreaming::ClientCommands& commands = stream.mClientCommandState;
  const LegacyUserControl& record = localLegacyControl;
  // The stream sends at most every 100 ms: a sent state starts afresh.
  if (stream.mSentClientCommands != legacyCommandsSentSeen) std::memset(commands.mask, 0, sizeof commands.mask);
  // The send count is remembered, so the mask is cleared once after each change of it and not in
  // every frame.
  legacyCommandsSentSeen = stream.mSentClientCommands;
  // Bits are only added here. A key tapped in one frame between two sends therefore still reaches
  // the server, even if it is up when the message leaves.
  for (uint32_t k = 0; k < LegacyUserControl::kKeyCount; ++k)
    if (record.IsHeld(k)) commands.mask[k / 8] |= uint8_t(1u << (k % 8));
  for (int a = 0; a < 3; ++a) {
    commands.rayOrigin[a] = record.pickRay.origin[a];
    commands.rayDirection[a] = record.pickRay.direction[a];
  }
  commands.rayLength = record.pickRay.length;
  commands.follow = record.follow;
  // Microseconds to seconds.
  commands.time = double(stream.Now()) / 1e6;
}

// A client reads, for example, as "Client #3(GID=17)".
std::string VoxelFirstScene::GetUserName(int32_t user) const
{
  if (user == kLegacyServerUser) return "Server-user";
  return "Client #" + std::to_string(user) + "(GID=" + std::to_string(GetUserGid(user)) + ")";
}

// ---- this computer's record

void VoxelFirstScene::InjectLocalLegacyControl()
{
  LegacyUserControl& record = localLegacyControl;
  bool inject = false;
  KEAny value;
  // Injection stays off unless the setting exists and really holds a bool; the type is checked
  // before the value is read.
  if (GlobalConfig::Get().GetValue(KE_SETTING("Server Input Inject"), value) && value.GetType() == KETYPE_bool)
    inject = value.As<bool>();
  // With injection off the input counts as absent, so both cases take the same path: a note, no
  // keys and the ray through the middle of the view.
  const Input* input = inject ? Input::Shared().get() : nullptr;
  if (!input) {
    const double now = double(StreamNowMs());
    // A negative time means that the note was never written. After that it appears at most once in
    // 30 seconds, though this runs far more often.
    if (sNoInputNoteMs < 0.0 || now - sNoInputNoteMs >= 30000.0) {
      sNoInputNoteMs = now;
      gLog << "Note: This computer doesn't provide a Input object\n";
    }
  }
  // Keys and ray are rebuilt from nothing each time, so a key let go, or input switched off,
  // cannot leave the old state behind.
  record.ClearKeys();
  record.pickRay = LegacyPickRay{};
  // The centre of the viewport, used when no input gives a mouse position.
  TVector2<float> mouse{0.5f, 0.5f};
  if (input) {
    for (uint32_t k = 0; k < LegacyUserControl::kKeyCount; ++k) {
      // A key pressed and released within this frame counts as held for it.
      if (input->Key(uint16_t(k)) || input->KeyDown(uint16_t(k))) record.SetKey(k, true);
      // A key that went down in this frame was up just before, whatever the last frame
      // saw: a release and a new press inside one long frame are still a press.
      if (input->KeyDown(uint16_t(k))) record.prevKeys[k >> 6] &= ~(uint64_t(1) << (k & 63));
    }
    mouse = input->ToViewportPos();
  }
  CameraState camera;
  // Both the callback and its success are needed; otherwise the fixed direction below is used.
  if (mSetup.getStudioCamera && mSetup.getStudioCamera(camera)) {
    const TVector3<float> p = camera.GetPosition();
    const TVector3<float> d = camera.ScreenPointToDirection(mouse);
    record.pickRay.origin[0] = p.x * kUnitsPerMetre;
    record.pickRay.origin[1] = p.y * kUnitsPerMetre;
    record.pickRay.origin[2] = p.z * kUnitsPerMetre;
    record.pickRay.direction[0] = d.x;
    record.pickRay.direction[1] = d.y;
    record.pickRay.direction[2] = d.z;
  } else {
    // A direction that is not zero, as the check below asks, though no camera gives one.
    record.pickRay.direction[2] = 1.0f;
  }
  record.pickRay.length = LegacyUserControl::kPickRayLength;
  // A camera in a broken state gives no ray rather than a poisoned one.
  if (!SanitizeLegacyPickRay(record.pickRay)) record.pickRay = LegacyPickRay{};
  record.valid = 1;
}

// Keeps the keys of this frame as the previous state that presses are judged against, so it has to
// come after the step that reads them. A client's record is touched only if its GID still matches
// the connected one at that index.
void VoxelFirstScene::StoreLegacyControlHistory()
{
  localLegacyControl.StoreHistory();
  const kmstreaming::_KmStreaming::ClientLists::List& connected = Stream().mClientLists.connected;
  for (int32_t i = 0; i < std::min<int32_t>(connected.count, 64); ++i) {
    const int32_t c = connected.ctx[i];
    if (uint32_t(c) < uint32_t(kLegacyMaxClients) && legacyClients[c].gid == connected.gids[i])
      legacyClients[c].control.StoreHistory();
  }
}

// ---- the vehicle step

void VoxelFirstScene::DoLegacyVehicleControlOnServer()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  const uint64_t frame = Time::Get().mAppFrame;
  ArmFrameGuard(guard, sThrottle, 0.002, 1.0, 1.0, frame, "FirstScene::DoLegacyVehicleControlOnServer");
  _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  _KmProjCore::_VehicleMan& vehicles = core->mVehicles;
  if (legacyPhysics.showVehiclePaths) {
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    _KmProjCore::_VehicleMan::DrawPaths(vehicles, true, grey, legacyPhysics.selectedPath, 1.0f);
  }
  // Comes before the users' keys are applied: vehicles of clients that have gone are freed first,
  // and the server user may get one that he can drive in this same frame.
  CheckBindLegacyVehiclesToUsers(true);

  // Each user adds into these, so they must start from zero in every frame or old steering would
  // pile up.
  for (LegacyDriveAccumulator& drive : legacyDrive) drive = LegacyDriveAccumulator{};
  ApplyUserLegacyControl(kLegacyServerUser, localLegacyControl, "You (Server)");
  const kmstreaming::_KmStreaming::ClientLists::List& connected = Stream().mClientLists.connected;
  for (int32_t i = 0; i < std::min<int32_t>(connected.count, 64); ++i) {
    const int32_t c = connected.ctx[i];
    // The index alone is not enough. A record left by an earlier client at the same index must not
    // drive for the new one.
    if (uint32_t(c) >= uint32_t(kLegacyMaxClients) || legacyClients[c].gid != connected.gids[i]) continue;
    ApplyUserLegacyControl(c, legacyClients[c].control,
                           "Client " + std::to_string(c) + " (GID=" + std::to_string(connected.gids[i]) + ")");
  }

  // The options are read on the first pass only. The array holds minimum length, maximum length,
  // frame interval and width factor, in that order.
  if (!legacyWheelTracksRead) {
    legacyWheelTracksRead = true;
    if (const CommandLine* options = GetCommandLine()) {
      legacyWheelTracks[0] = options->GetOptionFloat("wheel-track-min-length", 0.25f);
      legacyWheelTracks[1] = options->GetOptionFloat("wheel-track-max-length", 10.0f);
      legacyWheelTracks[2] = float(options->GetOptionInt("wheel-track-once-in-frames", 3));
      legacyWheelTracks[3] = options->GetOptionFloat("wheel-track-width-cf", 1.0f);
    }
  }

  VmScene& scene = KmGetVmScene();
  const int32_t count = vehicles.CountVehicles();
  int32_t moving = 0;
  for (int32_t slot = 0; slot < count; ++slot) {
    const _VmObj2_* object = scene.GetObject(vehicles.GetVehicleObjectId(slot));
    // Only the horizontal velocity counts, so a vehicle that merely falls or bounces is not
    // moving.
    if (object && object->kinetic && std::hypot(object->kinetic->linVel[0], object->kinetic->linVel[2]) > 1.0f)
      ++moving;
  }
  // The count is logged on a change only, which keeps the log quiet while the number stays the
  // same.
  if (moving != legacyMovingVehicles) {
    gLog << "Vehicles moving: " << legacyMovingVehicles << " -> " << moving << "\n";
    legacyMovingVehicles = moving;
  }

  // Three of the four settings travel in this array. The frame interval at index 2 is left out and
  // passed on its own as a whole number.
  const float track[3] = {legacyWheelTracks[0], legacyWheelTracks[1], legacyWheelTracks[3]};
  const int64_t nowMs = StreamNowMs();
  for (int32_t slot = 0; slot < count; ++slot) {
    vehicles.SetCurrentVehicle(slot);
    const int32_t objectId = vehicles.GetVehicleObjectId(slot);
    LegacyDriveAccumulator& drive = legacyDrive[slot];
    // No user steers this vehicle, so the path logic supplies its control.
    if (!drive.Driven()) {
      static ScopeTimeGuard::Throttle sDriveThrottle;
      ScopeTimeGuard driveGuard;
      ArmFrameGuard(driveGuard, sDriveThrottle, 0.001, 1.0, 1.0, frame, "VehiclePathExampleDrive");
      _KmProjCore::_VehicleMan::_Control control;
      vehicles.UpdateControl(control, vehicles.FindVehicleSlot(objectId), core->mPhysicsSettings.b,
                             legacyPhysics.showVehiclePathLogic);
      // The sum may hold a trace below the 0.01 threshold; it is dropped so that only the path
      // logic's values act.
      drive = LegacyDriveAccumulator{};
      // A speed of -0.1 or less overrides the four axes: the vehicle goes full forward and
      // whatever the logic put in them is ignored.
      if (control.speed <= -0.1f) {
        drive.forward = 1.0f; // straight on
      } else {
        drive.forward = control.up;
        drive.backward = control.dw;
        drive.left = control.le;
        drive.right = control.ri;
      }
    }
    // Runs for driven and idle vehicles alike. The accumulator goes in by reference and comes back
    // with the vehicle's position, heading and size.
    ApplyLegacyVehicleControl(objectId, drive, track, int32_t(legacyWheelTracks[2]));

    // The selection flash: the box swells from its centre and shrinks again, green
    // fading to grey, for half a second.
    const _VmObj2_* object = scene.GetObject(objectId);
    // The difference is signed, since the stored time can lie ahead of the clock value read at the
    // top of the step. Its absolute value then sets the phase.
    const int64_t elapsed = nowMs - int64_t(vehicles.mSlots[slot].selectionTimeMs);
    // The phase runs from 0 at the selection to 1 half a second later: 250 ms gives 0.5.
    if (object && elapsed > -500 && elapsed < 500) DrawSelectionFlash(object->box, float(std::llabs(elapsed)) / 500.0f);
  }
}

void VoxelFirstScene::DrawSelectionFlash(const int32_t box[6], float f)
{
  const KmAabbI b{{box[0], box[1], box[2]}, {box[3], box[4], box[5]}};
  // This equals -|2f - 1|: -1 at f = 0, 0 at f = 0.5 and -1 again at f = 1. It is never positive,
  // so the box does not grow beyond its real size.
  const float p = (1.0f - std::fabs(2.0f * f - 1.0f)) - 1.0f;
  float grow[3];
  // Half the extent per side. With an extent of 100 and f = 0.25, p is -0.5, each side moves in by
  // 25 and a box 50 wide remains, centred as before.
  for (int a = 0; a < 3; ++a) grow[a] = p * float(b.max[a] - b.min[a]) * 0.5f;
  const KmAabbI grown = GrowIntBox(b, grow);
  // From (0, 1, 0) at f = 0 to (0.4, 0.4, 0.4) at f = 1.
  const float rgb[3] = {0.4f * f, 1.0f - 0.6f * f, 0.4f * f};
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  auto draw = [&](const KmAabbI& box) {
    const int32_t i[6] = {box.min[0], box.min[1], box.min[2], box.max[0], box.max[1], box.max[2]};
    renderer.DebugDrawMarkerI(i, 1.0f, rgb, 0);
  };
  draw(grown);
  // Three more boxes just inside the first make the outline look thicker. For an extent of 1000
  // they lie 25, 17 and 8 units in.
  for (float inset : {0.025f, 0.017f, 0.0085f}) {
    float m[3];
    for (int a = 0; a < 3; ++a) m[a] = -inset * float(grown.max[a] - grown.min[a]);
    draw(GrowIntBox(grown, m));
  }
}

// Copies one accumulator into the controller's input, runs the controller for this vehicle and
// then reads back where the vehicle is. The settings array holds minimum length, maximum length
// and width factor.
void VoxelFirstScene::ApplyLegacyVehicleControl(int32_t objectId, LegacyDriveAccumulator& drive,
                                                const float trackSettings[3], int32_t onceInFrames)
{
  _DemoVehicleCtrl control;
  control.mCore = KmGetProjCore();
  control.mScene = &KmGetVmScene();
  control.mTrackSettings[0] = trackSettings[0];
  control.mTrackSettings[1] = trackSettings[1];
  // The interval goes between the lengths and the width factor, so the width, third in the
  // argument, becomes fourth here.
  control.mTrackSettings[2] = float(onceInFrames);
  control.mTrackSettings[3] = trackSettings[2];
  _DemoVehicleCtrl::_Input input;
  input.kind = drive.mode;
  input.fallHeight = drive.fallHeightM;
  input.rayLength = drive.rayLengthM;
  input.le = drive.left;
  input.ri = drive.right;
  input.up = drive.forward;
  input.dw = drive.backward;
  input.reposition = drive.pickRayFlag;
  std::memcpy(input.rayOrigin, drive.pickRay.origin, sizeof input.rayOrigin);
  std::memcpy(input.rayDirection, drive.pickRay.direction, sizeof input.rayDirection);
  input.rayLengthOverride = drive.pickRay.length;
  input.enforcePosition = drive.enforcePosition;
  control.ControlVehicle(objectId, input);

  // Where the vehicle is now: its position, heading (the first axis) and size.
  drive.reported = LegacyDriveAccumulator::Report{};
  if (const _VmObj2_* object = KmGetVmScene().GetObject(objectId)) {
    for (int k = 0; k < 3; ++k) drive.reported.position[k] = float(object->pos[k]);
    if (object->joint) {
      const float* m = object->joint->world;
      // The axis is divided by its length to take out any scale. A zero or non-finite length
      // leaves the default direction.
      const float len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
      if (len > 0.0f && std::isfinite(len))
        for (int k = 0; k < 3; ++k) drive.reported.direction[k] = m[k] / len;
    }
    drive.reported.length = float(object->radius);
  }
}

// ---- one user's keys

void VoxelFirstScene::ApplyUserLegacyControl(int32_t user, LegacyUserControl& record, const std::string& name)
{
  // Opposite keys cancel: U and J together give 0, as do K and H for the side.
  const float forward = (record.IsHeld(LegacyKey::U) ? 1.0f : 0.0f) + (record.IsHeld(LegacyKey::J) ? -1.0f : 0.0f);
  const float side = (record.IsHeld(LegacyKey::K) ? 1.0f : 0.0f) + (record.IsHeld(LegacyKey::H) ? -1.0f : 0.0f);
  // Changing vehicle acts on the press and not on the hold, or a held key would run through the
  // vehicles frame after frame.
  const bool rotate = record.IsPressed(LegacyKey::O);
  // Without a vehicle the driving keys ask for nothing, so they do not trigger the permission
  // check.
  const bool steer = record.HasSlot() && (forward != 0.0f || side != 0.0f || record.IsHeld(LegacyKey::I));
  // A vehicle moves the world's objects: a client that may only view neither takes nor drives one.
  if ((rotate || steer) && !UserMayEdit(user, name, "driving a vehicle")) {
    // The pick with the spring is handled here too, because the early return would otherwise skip
    // it for a user who was refused only the driving.
    if (record.IsPressed(LegacyKey::M)) PickLegacyObjectWithSpring(user, record);
    return;
  }
  // Done before the steering, so that keys held in the same frame already act on the new vehicle.
  if (rotate) RotateUserLegacyVehicleOnServer(user, record, name);
  if (record.HasSlot()) {
    LegacyDriveAccumulator& drive = legacyDrive[record.slot];
    // The signed value is split into two amounts that are not negative: forward = -1 adds 0 to
    // forward and 1 to backward.
    drive.forward += std::max(forward, 0.0f);
    drive.backward += -std::min(forward, 0.0f);
    drive.right += std::max(side, 0.0f);
    drive.left += -std::min(side, 0.0f);
    if (record.IsHeld(LegacyKey::I)) {
      drive.pickRayFlag = 1;
      drive.pickRay = record.pickRay;
    }
  }
  if (record.IsPressed(LegacyKey::M)) PickLegacyObjectWithSpring(user, record);
}

// ---- binding

void VoxelFirstScene::BindLegacyVehicleToUser(int32_t user, int32_t slot)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::BindLegacyVehicleToUser");
  LegacyUserControl* record = GetUserLegacyControl(user);
  _KmProjCore* core = KmGetProjCore();
  if (!record || !core) return;
  // Without this the old slot would keep the user's GID and count as taken for as long as the user
  // stays connected.
  if (record->HasSlot()) UnbindLegacyVehicleFromUserOnServer(user);
  // Compared unsigned: a negative slot is as much none as one of 16 or more.
  if (uint32_t(slot) >= uint32_t(LegacyUserControl::kSlotCount)) {
    record->slot = -1;
    return;
  }
  _KmProjCore::_VehicleMan& vehicles = core->mVehicles;
  // The binding is stored twice, as the slot in the user's record and as the GID in the vehicle.
  // Both must change together: the search for a free vehicle reads only the GID, the steering only
  // the slot.
  record->slot = slot;
  vehicles.mSlots[slot].clientGid = GetUserGid(user);
  const int32_t objectId = vehicles.mSlots[slot].objectId;
  const _VmObj2_* object = KmGetVmScene().GetObject(objectId);
  if (!object) return;
  gLog << "Selecting " << objectId << ":'" << Undefined(object) << "\n";
  // Starts the selection flash, which measures its age from this time. The value is stored
  // unsigned, so a negative clock is raised to 0.
  vehicles.mSlots[slot].selectionTimeMs = uint64_t(std::max<int64_t>(StreamNowMs(), 0));
  record->entity = FindRendEntityOfVoxelPartOfLegacyObject(objectId);
  gLog << GetUserName(user).c_str() << ": Selected object '" << Undefined(object) << "' (entity #" << record->entity
       << ")\n";
  // What follows serves the studio's own view, the camera and a debug line, so clients do not need
  // it.
  if (user != kLegacyServerUser || record->entity < 0) return;
  SetFollowBit(record->entity, record->follow != 0);
  vehicles.SetCurrentVehicle(slot);
  // A pass with neutral input, made for the report it brings back. The track values match the
  // defaults of the command-line options.
  LegacyDriveAccumulator neutral;
  const float track[3] = {0.25f, 10.0f, 1.0f};
  ApplyLegacyVehicleControl(objectId, neutral, track, 3);
  const LegacyDriveAccumulator::Report& r = neutral.reported;
  float to[3];
  // The line runs from the vehicle's position along its heading, as long as the object's radius.
  for (int k = 0; k < 3; ++k) to[k] = r.position[k] + r.direction[k] * r.length;
  const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  KERendVolume::KevvRenderer().DebugDrawLine(r.position, to, green, green, 1.0f, 10000);
}

// Clears both sides of the binding and leaves the record without slot or entity. It may be called
// for a user who has no vehicle.
void VoxelFirstScene::UnbindLegacyVehicleFromUserOnServer(int32_t user)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::UnbindLegacyVehicleFromUserOnServer");
  LegacyUserControl* record = GetUserLegacyControl(user);
  _KmProjCore* core = KmGetProjCore();
  if (!record) return;
  if (record->HasSlot() && core) {
    _KmProjCore::_VehicleMan::_Vehicle& slot = core->mVehicles.mSlots[record->slot];
    if (const _VmObj2_* object = KmGetVmScene().GetObject(slot.objectId)) {
      gLog << "Unselecting " << slot.objectId << ":'" << Undefined(object) << "\n";
      // The follow bit goes while the slot still leads to the object; otherwise the camera would
      // keep following a vehicle that nobody holds.
      SetFollowBit(FindRendEntityOfVoxelPartOfLegacyObject(slot.objectId), false);
    }
    // Outside the object check, so the slot becomes free even when its object no longer exists.
    slot.clientGid = kLegacyFreeGid;
  }
  record->slot = -1;
  gLog.SetAttr(KM_ATTR_CYAN) << "Vehicle unbound ";
  EndColour();
  record->entity = -1;
}

// Tries each slot once, beginning at start and wrapping round: with 4 vehicles and start 3 the
// order is 3, 0, 1, 2. A negative start counts as 0, and -1 means that none is free.
int32_t VoxelFirstScene::FindFreeLegacyVehicle(int32_t start)
{
  _KmProjCore* core = KmGetProjCore();
  const int32_t n = core ? core->mVehicles.CountVehicles() : 0;
  for (int32_t i = 0; i < n; ++i) {
    // The sum is made in 64 bits so that a large start cannot overflow. With no vehicles the loop
    // does not run, so there is no division by zero.
    const int32_t slot = int32_t((int64_t(i) + std::max(start, 0)) % n);
    if (core->mVehicles.mSlots[slot].clientGid == kLegacyFreeGid) return slot;
  }
  return -1;
}

// Moves the user on to the next free vehicle. The record must be the user's own, since the binding
// writes to the one found by user and the message below reads the result from this one.
void VoxelFirstScene::RotateUserLegacyVehicleOnServer(int32_t user, LegacyUserControl& record, const std::string& name)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.0015, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::RotateUserLegacyVehicleOnServer");
  // The search comes before the release. The present vehicle still counts as taken, so it cannot
  // be chosen again, and the user keeps it if no other is free.
  const int32_t slot = FindFreeLegacyVehicle(record.HasSlot() ? record.slot + 1 : 0);
  if (slot < 0) {
    gLog.SetAttr(KM_ATTR_MAGENTA) << "No free vehicle found - skipping\n";
    EndColour();
    KE_LOG_INFO("No free vehicle found - skipping");
    return;
  }
  UnbindLegacyVehicleFromUserOnServer(user);
  BindLegacyVehicleToUser(user, slot);
  gLog.SetAttr(KM_ATTR_CYAN) << name.c_str() << " changed vehicle to #" << record.slot << " (rend entity #"
                             << record.entity << ")\n";
  EndColour();
}

// Gives a user without a vehicle the lowest free slot. A user who has one keeps it, so this can
// run every frame.
void VoxelFirstScene::CheckBindLegacyVehicleToUser(int32_t user)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::CheckBindLegacyVehicleToUser");
  const LegacyUserControl* record = GetUserLegacyControl(user);
  _KmProjCore* core = KmGetProjCore();
  if (!record || record->HasSlot() || !core) return;
  const int32_t n = core->mVehicles.CountVehicles();
  for (int32_t slot = 0; slot < n; ++slot) {
    if (core->mVehicles.mSlots[slot].clientGid != kLegacyFreeGid) continue;
    BindLegacyVehicleToUser(user, slot);
    return;
  }
}

// Clears away what departed clients left, first their records and then the vehicles that still
// carry their GIDs. The records are cleared even when there is no project core.
void VoxelFirstScene::CheckBindLegacyVehiclesToUsers(bool bindServer)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::CheckBindLegacyVehiclesToUsers");
  const kmstreaming::_KmStreaming::ClientLists& lists = Stream().mClientLists;
  // A client the stream no longer knows keeps nothing of its state.
  for (LegacyClientControlState& state : legacyClients)
    if (state.InUse() && lists.GetClientIdxByGid(state.gid) < 0) state = LegacyClientControlState{};
  _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  const int32_t n = core->mVehicles.CountVehicles();
  for (int32_t slot = 0; slot < n; ++slot) {
    // A reference, so the assignment at the end of the loop frees the vehicle itself.
    uint64_t& gid = core->mVehicles.mSlots[slot].clientGid;
    // The server user is not in the client list, so his GID is let through before the lookup;
    // otherwise he would lose his vehicle on every pass.
    if (gid == kLegacyFreeGid || gid == kLegacyServerGid || lists.GetClientIdxByGid(gid) >= 0) continue;
    gLog.SetAttr(KM_ATTR_MAGENTA) << "Detaching vehicle #" << slot << " from a (probably) diconnected client with GID="
                                  << TmpStrUInt64(gid, 0, '0', ',') << " (hex=" << fmt::format("{:016x}", gid).c_str()
                                  << ")\n";
    EndColour();
    KE_LOG_INFO("Detaching vehicle #{} from a (probably) diconnected client with GID={}", slot, gid);
    gid = kLegacyFreeGid;
  }
  // Comes last, so a vehicle freed just above can already be given to the server user.
  if (bindServer) CheckBindLegacyVehicleToUser(kLegacyServerUser);
}

// Looks for the renderer's entity in the object itself and then in the parts joined to it, because
// the voxel body may sit on a child part. It returns the first match, or -1.
int32_t VoxelFirstScene::FindRendEntityOfVoxelPartOfLegacyObject(int32_t objectId)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame,
                "FirstScene::FindRendEntityOfVoxelPartOfLegacyObject");
  VmScene& scene = KmGetVmScene();
  _VmObj2_* object = scene.GetObject(objectId);
  if (!object) return -1;
  gLog.SetAttr(KM_ATTR_WHITE) << "Looking into object #" << objectId << ":'" << Undefined(object) << "'..\n";
  EndColour();
  if (HasVoxelBody(object)) {
    const int32_t entity = FindRendEntityOfLegacyObject(objectId);
    // A voxel body without an entity does not end the search; the child parts are tried next.
    if (entity >= 0) {
      gLog << "Root part " << objectId << ":'" << Undefined(object) << "' with a voxel body found\n";
      return entity;
    }
  }
  const KmPhysWorld& world = *gKmPhysWorld;
  // At most four joint groups are looked at. The first missing one ends the loop, while one with
  // an invalid id is only skipped.
  for (int32_t n = 0; n < 4; ++n) {
    const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(object, kKmPhysJointGroupTag, n);
    if (!p) break;
    if (!world.jointGroups.IsValid(int32_t(p->id))) continue;
    const auto* group = static_cast<const _KmPhysJointGroup*>(world.jointGroups.At(int32_t(p->id)));
    for (const KmPhysJointChain* c = group ? group->joints : nullptr; c; c = c->next) {
      const _KmPhysJoint* j = c->value;
      // Only joints with this object as their first partner count, and of those only dummy and
      // fixed ones. Parts held by other kinds of joint are passed over.
      if (!j || j->obj1Idx != objectId || (j->kind != KM_JOINT_DUMMY && j->kind != KM_JOINT_FIXED)) continue;
      const _VmObj2_* child = scene.GetObject(j->obj2Idx);
      if (!HasVoxelBody(child)) continue;
      gLog << "Found child part with a DB segm ptr..\n";
      const int32_t entity = FindRendEntityOfLegacyObject(j->obj2Idx);
      // This child has a voxel body but no entity, so the next joint is tried.
      if (entity < 0) continue;
      gLog << "Child part " << j->obj2Idx << ":'" << Undefined(child) << "' (of parent " << objectId << ":'"
           << Undefined(object) << "') with a voxel body found\n";
      return entity;
    }
  }
  gLog << "Didn't find a suitable child part under " << objectId << ":'" << Undefined(object) << "'..\n";
  return -1;
}

// ---- the camera

void VoxelFirstScene::FollowLegacyVehicleWithCamera()
{
  // Places the studio camera behind and above the first entity whose follow bit is set. It does
  // nothing when no entity carries the bit.
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  // Ids below the high-water mark may be empty; those give no entity and are skipped.
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    const KERendVolume::EntityMotion* motion = e ? renderer.streaming.Motion(int32_t(id)) : nullptr;
    if (!motion || !(motion->latest.flags & kFollowBit)) continue;
    TMatrix4<float> M;
    e->mTransformRec.xf.GetMatrix(M);
    const KmAabbI& box = e->mBounds.aabb;
    float c[3];
    // The sum is made in 64 bits, as two large coordinates of the same sign could overflow 32.
    for (int a = 0; a < 3; ++a) c[a] = float((int64_t(box.min[a]) + box.max[a]) / 2);
    float w[3];
    // The box centre goes through the matrix as a row vector, with the translation in row 3.
    for (int k = 0; k < 3; ++k) w[k] = c[0] * M(0, k) + c[1] * M(1, k) + c[2] * M(2, k) + M(3, k);
    // The length of the first axis in the horizontal plane. The tiny addend keeps the division
    // below from being one by zero.
    const float hl = std::sqrt(M(0, 0) * M(0, 0) + M(0, 2) * M(0, 2)) + 1e-18f;
    const float hx = M(0, 0) / hl, hz = M(0, 2) / hl;
    // Against the heading and 0.8 upwards. Scaled to unit length this is about 0.78 back and 0.62
    // up, so at 10 m the camera stands some 7.8 m behind and 6.2 m above the centre.
    float d[3] = {-hx, 0.8f, -hz};
    const float dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-18f;
    for (float& v : d) v /= dl;
    // A vertical heading has no horizontal direction to look along.
    if (!(std::hypot(hx, hz) > 0.01f) || !mSetup.setStudioCamera) return;
    CameraState camera;
    // Starts from the present camera so that its other settings survive; only position and angles
    // are replaced.
    if (mSetup.getStudioCamera) mSetup.getStudioCamera(camera);
    camera.SetPosition(TVector3<float>((w[0] + d[0] * 81920.0f) / kUnitsPerMetre, (w[1] + d[1] * 81920.0f) / kUnitsPerMetre,
                                       (w[2] + d[2] * 81920.0f) / kUnitsPerMetre));
    // Radians to degrees. A heading along -Z gives a yaw of 0 and one along -X gives 90.
    const float yaw = std::atan2(-hx, -hz) * 57.29577951308232f;
    camera.SetEulerAngles(TVector3<float>(yaw, -25.0f, 0.0f)); // yaw, pitch, roll
    mSetup.setStudioCamera(camera);
    // One camera can follow one vehicle, so the entity with the lowest id wins.
    return;
  }
}

} // namespace ke::studio
