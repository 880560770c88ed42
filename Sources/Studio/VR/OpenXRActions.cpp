// The OpenXR device's controllers: one action set with suggested bindings for five
// controller profiles, the per-frame poll into the controller states, the grip and aim pose
// location, haptics and the quit action.
#include "Core/Math/KmQuatMath.h"
// Last: the GL binding brings the X11 headers and their macros.
#include "Studio/VR/OpenXRPrivate.h"


#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace ke::studio {

using namespace openxr;

// Turns controller hardware into the device's per-hand state: trigger, sticks, grip, buttons,
// poses, rumble and a quit request. PrepareXrActions runs once, after the instance and session
// exist, and fills the shared DeviceState with actions, hand paths and action spaces.
// PollXrActions then syncs the action set and copies input into mControllerStates, along with the
// pose active flags. LocateHandPoses reads those flags and spaces and needs the current frame's
// predicted display time, so it belongs after the poll and the frame wait. ApplyHapticFeedback
// goes the other way, from caller to controller. Index 0 is the left hand and 1 the right
// throughout.
TMatrix4<float> OpenXRPoseMatrix(const ke::TQuaternion<float>& q, const TVector3<float>& p);
void OpenXRWorldFromLocal(VRPose& pose, const ke::TQuaternion<float>& qc, const TVector3<float>& pc, float scale);

namespace {

// Paths are handles scoped to one instance, so a stored XrPath must not outlive the instance or be
// used with another.
XrPath ToPath(XrInstance instance, const char* text)
{
  XrPath path = XR_NULL_PATH;
  KE_XR_CHECK(xrStringToPath(instance, text, &path));
  return path;
}

// The subaction list fixes which hands can later be asked for separately: a state query or action
// space may name only a path listed here, or XR_NULL_PATH for the action as a whole.
XrAction MakeAction(XrActionSet set, const char* name, const char* localized, XrActionType type,
                    std::initializer_list<XrPath> subactions)
{
  auto info = ke::XrMake<XrActionCreateInfo>(XR_TYPE_ACTION_CREATE_INFO);
  // Copying at most size minus one bytes leaves the last byte of the zeroed record untouched, so
  // the name is terminated even when it is cut.
  std::strncpy(info.actionName, name, XR_MAX_ACTION_NAME_SIZE - 1);
  std::strncpy(info.localizedActionName, localized, XR_MAX_LOCALIZED_ACTION_NAME_SIZE - 1);
  info.actionType = type;
  std::vector<XrPath> paths(subactions);
  info.countSubactionPaths = uint32_t(paths.size());
  // An action without subactions, such as the quit action, passes a count of zero and a null
  // pointer.
  info.subactionPaths = paths.empty() ? nullptr : paths.data();
  XrAction action = XR_NULL_HANDLE;
  KE_XR_CHECK(xrCreateAction(set, &info, &action));
  return action;
}

// Reads the action across its hands, since no subaction path is set. The return value is the
// pressed state alone; a caller that needs the active or changed flags passes out.
bool BooleanState(XrSession session, XrAction action, XrActionStateBoolean* out = nullptr)
{
  auto get = ke::XrMake<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  get.action = action;
  auto state = ke::XrMake<XrActionStateBoolean>(XR_TYPE_ACTION_STATE_BOOLEAN);
  // A failed query resets the record, so both the return value and out report an inactive,
  // unpressed, unchanged button.
  if (!KE_XR_CHECK(xrGetActionStateBoolean(session, &get, &state))) state = ke::XrMake<XrActionStateBoolean>(XR_TYPE_ACTION_STATE_BOOLEAN);
  if (out) *out = state;
  return state.currentState == XR_TRUE;
}

// With requireActive an input that no bound device supplies reads as 0; without it the runtime's
// value is passed on as it is. A failed query gives 0 in both cases.
float FloatState(XrSession session, XrAction action, XrPath subaction, bool requireActive)
{
  auto get = ke::XrMake<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  get.action = action;
  get.subactionPath = subaction;
  auto state = ke::XrMake<XrActionStateFloat>(XR_TYPE_ACTION_STATE_FLOAT);
  if (!KE_XR_CHECK(xrGetActionStateFloat(session, &get, &state))) return 0.0f;
  return requireActive && !state.isActive ? 0.0f : state.currentState;
}

// Returns a centred stick when the query fails. The active flag is not looked at.
TVector2<float> VectorState(XrSession session, XrAction action)
{
  auto get = ke::XrMake<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  get.action = action;
  auto state = ke::XrMake<XrActionStateVector2f>(XR_TYPE_ACTION_STATE_VECTOR2F);
  if (!KE_XR_CHECK(xrGetActionStateVector2f(session, &get, &state))) return {0, 0};
  return {state.currentState.x, state.currentState.y};
}

// Tells whether a device currently supplies the pose, not whether it is tracked; LocateHandPoses
// finds that out from the location flags.
bool PoseActive(XrSession session, XrAction action, XrPath subaction)
{
  auto get = ke::XrMake<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  get.action = action;
  get.subactionPath = subaction;
  auto state = ke::XrMake<XrActionStatePose>(XR_TYPE_ACTION_STATE_POSE);
  if (!KE_XR_CHECK(xrGetActionStatePose(session, &get, &state))) return false;
  return state.isActive == XR_TRUE;
}

} // namespace

// The order matters: actions are created and bindings suggested before the set is attached,
// because attaching freezes the set and OpenXR refuses new actions or suggestions for it
// afterwards. The action spaces need mSession, so the session must already exist.
bool OpenXR::PrepareXrActions()
{
  DeviceState& s = State();
  auto setInfo = ke::XrMake<XrActionSetCreateInfo>(XR_TYPE_ACTION_SET_CREATE_INFO);
  std::strncpy(setInfo.actionSetName, "moving_around", XR_MAX_ACTION_SET_NAME_SIZE - 1);
  std::strncpy(setInfo.localizedActionSetName, "Moving around", XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE - 1);
  setInfo.priority = 0;
  KE_XR_CHECK(xrCreateActionSet(mInstance, &setInfo, &s.actionSet));
  // The two paths are kept in the device state because the poll and the haptics select a hand with
  // them on later calls.
  const XrPath L = s.handPaths[0] = ToPath(mInstance, "/user/hand/left");
  const XrPath R = s.handPaths[1] = ToPath(mInstance, "/user/hand/right");
  const XrActionSet set = s.actionSet;
  // These four actions are shared by both hands and told apart by subaction path. Most of the
  // later ones are made per hand and stored by hand index, so they are read without a path.
  s.grab = MakeAction(set, "grab_object", "Grab Object", XR_ACTION_TYPE_FLOAT_INPUT, {L, R});
  s.handPose = MakeAction(set, "hand_pose", "Hand Pose", XR_ACTION_TYPE_POSE_INPUT, {L, R});
  s.pointerPose = MakeAction(set, "pointer_pose", "Pointer Pose", XR_ACTION_TYPE_POSE_INPUT, {L, R});
  s.vibrate = MakeAction(set, "vibrate_hand", "Vibrate Hand", XR_ACTION_TYPE_VIBRATION_OUTPUT, {L, R});
  s.quit = MakeAction(set, "quit_session", "Quit Session", XR_ACTION_TYPE_BOOLEAN_INPUT, {});
  s.menuClick[0] = MakeAction(set, "menu_click_left", "Menu Click Left", XR_ACTION_TYPE_BOOLEAN_INPUT, {L});
  s.menuClick[1] = MakeAction(set, "menu_click_right", "Menu Click Right", XR_ACTION_TYPE_BOOLEAN_INPUT, {R});
  s.shoulderClick[0] = MakeAction(set, "shoulder_click_left", "Shoulder Click Left", XR_ACTION_TYPE_BOOLEAN_INPUT, {L});
  s.shoulderClick[1] =
      MakeAction(set, "shoulder_click_right", "Shoulder Click Right", XR_ACTION_TYPE_BOOLEAN_INPUT, {R});
  s.trackpad[0] = MakeAction(set, "trackpad_left", "Trackpad Left", XR_ACTION_TYPE_VECTOR2F_INPUT, {L});
  s.trackpad[1] = MakeAction(set, "trackpad_right", "Trackpad Right", XR_ACTION_TYPE_VECTOR2F_INPUT, {R});
  s.moveCamera = MakeAction(set, "move_camera", "Move Camera", XR_ACTION_TYPE_VECTOR2F_INPUT, {L});
  s.rotateCamera = MakeAction(set, "rotate_camera", "Rotate Camera", XR_ACTION_TYPE_VECTOR2F_INPUT, {R});
  s.grip[0] = MakeAction(set, "grip_left", "Grip left", XR_ACTION_TYPE_FLOAT_INPUT, {L});
  s.grip[1] = MakeAction(set, "grip_right", "Grip right", XR_ACTION_TYPE_FLOAT_INPUT, {R});
  s.thumbClick[0] =
      MakeAction(set, "thumb_stick_click_left", "Thumb stick click left", XR_ACTION_TYPE_BOOLEAN_INPUT, {L});
  s.thumbClick[1] =
      MakeAction(set, "thumb_stick_click_right", "Thumb stick click right", XR_ACTION_TYPE_BOOLEAN_INPUT, {R});
  s.aButton[1] = MakeAction(set, "a_button_right", "Button A right", XR_ACTION_TYPE_BOOLEAN_INPUT, {R});
  s.bButton[1] = MakeAction(set, "b_button_right", "Button B right", XR_ACTION_TYPE_BOOLEAN_INPUT, {R});
  s.aButton[0] = MakeAction(set, "a_button_left", "Button A left", XR_ACTION_TYPE_BOOLEAN_INPUT, {L});
  s.bButton[0] = MakeAction(set, "b_button_left", "Button B left", XR_ACTION_TYPE_BOOLEAN_INPUT, {L});

  using Binding = std::pair<XrAction, const char*>;
  // Builds one profile's whole binding list and submits it in a single call. A second call for the
  // same profile would replace the first list, not add to it, so new bindings belong in the
  // existing list.
  auto suggest = [&](const char* profile, std::initializer_list<Binding> bindings) {
    std::vector<XrActionSuggestedBinding> list;
    for (const Binding& b : bindings) list.push_back({b.first, ToPath(mInstance, b.second)});
    auto suggested = ke::XrMake<XrInteractionProfileSuggestedBinding>(XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING);
    suggested.interactionProfile = ToPath(mInstance, profile);
    suggested.countSuggestedBindings = uint32_t(list.size());
    suggested.suggestedBindings = list.data();
    KE_XR_CHECK(xrSuggestInteractionProfileBindings(mInstance, &suggested));
  };
  // The left controller carries X and Y where the right has A and B, so x/click feeds aButton[0]
  // and y/click feeds bButton[0]. Only the left menu button is bound to quit.
  const std::initializer_list<Binding> touch = {
      {s.grab, "/user/hand/left/input/trigger/value"},
      {s.grab, "/user/hand/right/input/trigger/value"},
      {s.handPose, "/user/hand/left/input/grip/pose"},
      {s.handPose, "/user/hand/right/input/grip/pose"},
      {s.pointerPose, "/user/hand/left/input/aim/pose"},
      {s.pointerPose, "/user/hand/right/input/aim/pose"},
      {s.quit, "/user/hand/left/input/menu/click"},
      {s.vibrate, "/user/hand/left/output/haptic"},
      {s.vibrate, "/user/hand/right/output/haptic"},
      {s.moveCamera, "/user/hand/left/input/thumbstick"},
      {s.rotateCamera, "/user/hand/right/input/thumbstick"},
      {s.grip[0], "/user/hand/left/input/squeeze/value"},
      {s.grip[1], "/user/hand/right/input/squeeze/value"},
      {s.thumbClick[0], "/user/hand/left/input/thumbstick/click"},
      {s.thumbClick[1], "/user/hand/right/input/thumbstick/click"},
      {s.aButton[0], "/user/hand/left/input/x/click"},
      {s.aButton[1], "/user/hand/right/input/a/click"},
      {s.bButton[0], "/user/hand/left/input/y/click"},
      {s.bButton[1], "/user/hand/right/input/b/click"},
  };
  suggest("/interaction_profiles/oculus/touch_controller", touch);
  // Unlike the list above, both hands have A and B here, and nothing is bound to quit.
  suggest("/interaction_profiles/valve/index_controller",
          {
              {s.grab, "/user/hand/left/input/trigger/value"},
              {s.grab, "/user/hand/right/input/trigger/value"},
              {s.handPose, "/user/hand/left/input/grip/pose"},
              {s.handPose, "/user/hand/right/input/grip/pose"},
              {s.pointerPose, "/user/hand/left/input/aim/pose"},
              {s.pointerPose, "/user/hand/right/input/aim/pose"},
              {s.vibrate, "/user/hand/left/output/haptic"},
              {s.vibrate, "/user/hand/right/output/haptic"},
              {s.moveCamera, "/user/hand/left/input/thumbstick"},
              {s.rotateCamera, "/user/hand/right/input/thumbstick"},
              {s.grip[0], "/user/hand/left/input/squeeze/value"},
              {s.grip[1], "/user/hand/right/input/squeeze/value"},
              {s.thumbClick[0], "/user/hand/left/input/thumbstick/click"},
              {s.thumbClick[1], "/user/hand/right/input/thumbstick/click"},
              {s.aButton[0], "/user/hand/left/input/a/click"},
              {s.aButton[1], "/user/hand/right/input/a/click"},
              {s.bButton[0], "/user/hand/left/input/b/click"},
              {s.bButton[1], "/user/hand/right/input/b/click"},
          });
  suggest("/interaction_profiles/htc/vive_controller", {
                                                           {s.grab, "/user/hand/left/input/trigger/value"},
                                                           {s.grab, "/user/hand/right/input/trigger/value"},
                                                           {s.handPose, "/user/hand/left/input/grip/pose"},
                                                           {s.handPose, "/user/hand/right/input/grip/pose"},
                                                           {s.pointerPose, "/user/hand/left/input/aim/pose"},
                                                           {s.pointerPose, "/user/hand/right/input/aim/pose"},
                                                           {s.quit, "/user/hand/left/input/menu/click"},
                                                           {s.quit, "/user/hand/right/input/menu/click"},
                                                           {s.vibrate, "/user/hand/left/output/haptic"},
                                                           {s.vibrate, "/user/hand/right/output/haptic"},
                                                       });
  // The select input is a button while grab is a float action; the runtime converts it, so the
  // trigger reads 0 or 1 with nothing between.
  suggest("/interaction_profiles/khr/simple_controller", {
                                                             {s.grab, "/user/hand/left/input/select/click"},
                                                             {s.grab, "/user/hand/right/input/select/click"},
                                                             {s.handPose, "/user/hand/left/input/grip/pose"},
                                                             {s.handPose, "/user/hand/right/input/grip/pose"},
                                                             {s.pointerPose, "/user/hand/left/input/aim/pose"},
                                                             {s.pointerPose, "/user/hand/right/input/aim/pose"},
                                                             {s.quit, "/user/hand/left/input/menu/click"},
                                                             {s.quit, "/user/hand/right/input/menu/click"},
                                                             {s.vibrate, "/user/hand/left/output/haptic"},
                                                             {s.vibrate, "/user/hand/right/output/haptic"},
                                                         });
  suggest("/interaction_profiles/microsoft/motion_controller", {
                                                                   {s.handPose, "/user/hand/left/input/grip/pose"},
                                                                   {s.handPose, "/user/hand/right/input/grip/pose"},
                                                                   {s.quit, "/user/hand/left/input/menu/click"},
                                                                   {s.quit, "/user/hand/right/input/menu/click"},
                                                                   {s.vibrate, "/user/hand/left/output/haptic"},
                                                                   {s.vibrate, "/user/hand/right/output/haptic"},
                                                               });

  // Makes the space whose origin follows one hand's pose action.
  auto space = [&](XrAction action, XrPath path, XrSpace& out) {
    auto info = ke::XrMake<XrActionSpaceCreateInfo>(XR_TYPE_ACTION_SPACE_CREATE_INFO);
    info.action = action;
    info.subactionPath = path;
    // The zeroed record holds an all-zero quaternion, which is not a valid rotation. Setting w to
    // 1 makes it the identity, so the space has no offset from the pose.
    info.poseInActionSpace.orientation.w = 1.0f;
    KE_XR_CHECK(xrCreateActionSpace(mSession, &info, &out));
  };
  space(s.handPose, L, s.handSpaces[0]);
  space(s.handPose, R, s.handSpaces[1]);
  space(s.pointerPose, L, s.pointerSpaces[0]);
  space(s.pointerPose, R, s.pointerSpaces[1]);
  // A session accepts this attachment once, so a further action set would have to go into this
  // same call.
  auto attach = ke::XrMake<XrSessionActionSetsAttachInfo>(XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO);
  attach.countActionSets = 1;
  attach.actionSets = &s.actionSet;
  KE_XR_CHECK(xrAttachSessionActionSets(mSession, &attach));
  return true;
}

// Runs once per frame on the session. The sync takes a snapshot of the inputs and the reads after
// it return that snapshot, so nothing may be read before it.
void OpenXR::PollXrActions()
{
  DeviceState& s = State();
  s.handPoseActive[0] = s.handPoseActive[1] = s.pointerPoseActive[0] = s.pointerPoseActive[1] = false;
  // The null path activates the set for both hands at once.
  XrActiveActionSet active{s.actionSet, XR_NULL_PATH};
  auto sync = ke::XrMake<XrActionsSyncInfo>(XR_TYPE_ACTIONS_SYNC_INFO);
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  // While the session lacks input focus the runtime reports the actions as inactive, which clears
  // the pose flags and the trigger below.
  KE_XR_CHECK(xrSyncActions(mSession, &sync));
  for (int h = 0; h < 2; ++h) {
    mControllerStates[h].trigger = FloatState(mSession, s.grab, s.handPaths[h], true);
    s.handPoseActive[h] = PoseActive(mSession, s.handPose, s.handPaths[h]);
    // Valid here means that a device drives the pose. LocateHandPoses does not clear it when the
    // location fails, so a valid pose may hold an older position.
    mControllerPoses[h].valid = s.handPoseActive[h];
    s.pointerPoseActive[h] = PoseActive(mSession, s.pointerPose, s.handPaths[h]);
    mPointerPoses[h].valid = s.pointerPoseActive[h];
  }
  mControllerStates[0].thumbstick = VectorState(mSession, s.moveCamera);
  const TVector2<float> rotate = VectorState(mSession, s.rotateCamera);
  // The right stick is negated on both axes, the left one is not: a raw (0.5, -1) is stored as
  // (-0.5, 1).
  mControllerStates[1].thumbstick = {-rotate.x, -rotate.y};
  for (int h = 0; h < 2; ++h) {
    // Each grip action belongs to one hand already, so no subaction path is needed to pick it.
    mControllerStates[h].grip = FloatState(mSession, s.grip[h], XR_NULL_PATH, false);
    mControllerStates[h].trackpad = VectorState(mSession, s.trackpad[h]);
    // The mask is rebuilt from zero on each poll, so a released button drops out. Bits: 1 for A (X
    // on the left Touch controller), 2 for B (or Y), 4 menu, 8 stick click, 16 shoulder. A held
    // together with the stick click gives 9.
    uint32_t buttons = 0;
    if (BooleanState(mSession, s.thumbClick[h])) buttons |= 8;
    if (BooleanState(mSession, s.aButton[h])) buttons |= 1;
    if (BooleanState(mSession, s.bButton[h])) buttons |= 2;
    if (BooleanState(mSession, s.menuClick[h])) buttons |= 4;
    if (BooleanState(mSession, s.shoulderClick[h])) buttons |= 16;
    mControllerStates[h].buttons = buttons;
  }
  auto quit = ke::XrMake<XrActionStateBoolean>(XR_TYPE_ACTION_STATE_BOOLEAN);
  BooleanState(mSession, s.quit, &quit);
  // The change flag limits this to the sync in which the button goes down, so holding it does not
  // repeat the request. The call only asks: the session ends later, through the state events that
  // the runtime sends.
  if (quit.isActive && quit.changedSinceLastSync && quit.currentState) KE_XR_CHECK(xrRequestExitSession(mSession));
}

// Refreshes the local grip and aim poses in app space, then derives the world poses from the
// camera position pc and rotation qc. A hand that cannot be located keeps its last local pose.
void OpenXR::LocateHandPoses(const TVector3<float>& pc, const ke::TQuaternion<float>& qc)
{
  DeviceState& s = State();
  const float half = 0.70710678f; // sin and cos of 45 degrees: the grip's -90 degrees about its X axis
  const float grip[4] = {-half, 0.0f, 0.0f, half};
  auto locate = [&](XrSpace space, VRPose& pose, bool active, bool correct, const char* side) {
    auto location = ke::XrMake<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
    // The poses are predicted for the moment the frame is shown, so mFrameState must come from
    // this frame's wait; an old time would make the hands lag behind the view.
    const XrResult r = xrLocateSpace(space, mAppSpace, mFrameState.predictedDisplayTime, &location);
    if (XR_FAILED(r)) KE_LOG_ERROR("XR error: {}", ResultName(r));
    // Without its bit a pose field is undefined, so a location with only one of the two valid is
    // dropped whole instead of mixing a new rotation with an old position.
    const XrSpaceLocationFlags both = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
    if (r == XR_SUCCESS && (location.locationFlags & both) == both) {
      const XrPosef& p = location.pose;
      pose.positionLocal = {p.position.x, p.position.y, p.position.z};
      float q[4] = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
      if (correct) {
        float out[4];
        // The product goes to a separate array so that no component of q is overwritten while it
        // is still being read. For an identity q the result is the correction itself, about
        // (-0.707, 0, 0, 0.707).
        KmQuatMultiply(out, q, grip);
        std::memcpy(q, out, sizeof q);
      }
      pose.rotationLocal = {q[0], q[1], q[2], q[3]};
      pose.matrixLocal = OpenXRPoseMatrix(pose.rotationLocal, pose.positionLocal);
    } else if (r != XR_SUCCESS && active) {
      // Logged only for a hand whose pose is active, so an absent controller does not add this
      // line each frame.
      KE_LOG_DEBUG("Unable to locate {} hand action space in app space: {}", side, int32_t(r));
    }
  };
  const char* sides[2] = {"left", "right"};
  // Only the grip pose takes the -90 degree correction; the aim pose is used as the runtime gives
  // it.
  for (int h = 0; h < 2; ++h) locate(s.handSpaces[h], mControllerPoses[h], s.handPoseActive[h], true, sides[h]);
  for (int h = 0; h < 2; ++h) locate(s.pointerSpaces[h], mPointerPoses[h], s.pointerPoseActive[h], false, sides[h]);
  // This runs for both hands even when locating failed, so a kept local pose still gets the
  // current camera and world scale.
  for (int h = 0; h < 2; ++h) {
    OpenXRWorldFromLocal(mControllerPoses[h], qc, pc, mWorldScale);
    OpenXRWorldFromLocal(mPointerPoses[h], qc, pc, mWorldScale);
  }
}

// Starts a pulse on one hand. Caller values are brought into the range OpenXR accepts before they
// reach the runtime.
void OpenXR::ApplyHapticFeedback(uint32_t side, const VRHapticFeedback& feedback)
{
  DeviceState& s = State();
  auto vibration = ke::XrMake<XrHapticVibration>(XR_TYPE_HAPTIC_VIBRATION);
  // Script values: a NaN or negative duration is the shortest pulse, a huge one the longest
  // the nanosecond count holds (truncating NaN or an out-of-range value is undefined).
  const double seconds = feedback.duration;
  // About 9.22e9 seconds. As a double the 64-bit maximum rounds up to 2^63, one past what fits, so
  // a value equal to the limit must take the saturating branch too.
  constexpr double kMaxSeconds = double(std::numeric_limits<int64_t>::max()) / 1e9;
  // Written as a negated comparison because NaN fails every ordered comparison and so lands here
  // with the negatives. An ordinary 0.25 seconds reaches the last branch and becomes 250000000
  // nanoseconds.
  if (!(seconds >= 0.0)) vibration.duration = XR_MIN_HAPTIC_DURATION;
  else if (seconds >= kMaxSeconds) vibration.duration = std::numeric_limits<int64_t>::max();
  else vibration.duration = XrDuration(seconds * 1e9);
  // A negative or NaN frequency fails the test and leaves the choice to the runtime.
  vibration.frequency = feedback.frequency >= 0.0f ? feedback.frequency : XR_FREQUENCY_UNSPECIFIED;
  // NaN is tested first because clamp would return it unchanged. Otherwise 1.5 becomes 1 and -0.2
  // becomes 0.
  vibration.amplitude = std::isnan(feedback.amplitude) ? 0.0f : std::clamp(feedback.amplitude, 0.0f, 1.0f);
  auto info = ke::XrMake<XrHapticActionInfo>(XR_TYPE_HAPTIC_ACTION_INFO);
  info.action = s.vibrate;
  // Taking the side as signed sends a wrapped -1 to the left hand, while 7 clamps to 1, the right
  // hand. The index therefore stays within the two paths.
  const int32_t signedSide = int32_t(side);
  info.subactionPath = s.handPaths[std::clamp(signedSide, 0, 1)];
  KE_XR_CHECK(xrApplyHapticFeedback(mSession, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration)));
}

} // namespace ke::studio
