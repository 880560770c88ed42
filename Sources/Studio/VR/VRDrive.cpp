/*
 * Owns the one VR device and, once per frame, turns its state into input records and eye views.
 * UpdateFrame carries out a pending passthrough request, advances the device, then reads
 * controllers, eyes and gaze and delivers the records to the sink. The status it stores steers
 * ShouldPrepareFrame and DrawsViewPasses, so those answer for the frame just updated. When
 * UpdateFrame returns early, the records and eye views keep their earlier values.
 */
#include "Studio/VR/VRDrive.h"

#include "Core/Log/Log.h"

#include <cstring>

namespace ke::studio {

namespace {

class InputSystemSink final : public VRInputSink
{
public:
  // The ke:: state types here are the input system's records, distinct from the studio's own types
  // with the same names.
  void UpdateVR(uint32_t side, const ke::VRControllerState& state) override { ke::Input::Get().UpdateVR(side, state); }
  void UpdateVRHeadset(const ke::VRHeadsetState& state) override { ke::Input::Get().UpdateVRHeadset(state); }
  void UpdateVREyeGaze(const ke::VREyeGazeState& state) override { ke::Input::Get().UpdateVREyeGaze(state); }
};

InputSystemSink gInputSystemSink;

void CopyPose(ke::VRPose& out, const TMatrix4<float>& matrix, const TVector3<float>& position,
              const ke::TQuaternion<float>& rotation)
{
  // Copies sixteen floats starting at the first row, so the four rows must lie next to each other
  // in memory.
  std::memcpy(out.matrix.data(), &matrix.row[0][0], sizeof(float) * 16);
  out.position = {position.x, position.y, position.z};
  out.rotation = {rotation.x, rotation.y, rotation.z, rotation.w};
}

// The pose block the input records carry: the world fields, then the local ones.
void CopyBlock(ke::VRPoseBlock& out, const VRPose& pose)
{
  CopyPose(out.world, pose.matrix, pose.position, pose.rotation);
  CopyPose(out.local, pose.matrixLocal, pose.positionLocal, pose.rotationLocal);
}

TVector3<float> Midpoint(const TVector3<float>& a, const TVector3<float>& b)
{
  return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
}

} // namespace

// The sink is not owned: one passed in must outlive the drive.
VRDrive::VRDrive(VRInputSink* sink) : mSink(sink ? sink : &gInputSystemSink) {}

VRDrive::~VRDrive() { Destroy(); }

// Deleting the device emits VR::OnDestroyed, so watchers forget it here too.
void VRDrive::Destroy() { mDevice.reset(); }

bool VRDrive::Create(const std::string& className)
{
  Destroy();
  std::unique_ptr<VR> device(VR::CreateInstance(className));
  if (device && !device->IsInitialized()) device.reset();
  mDevice = std::move(device);
  // Starts the new device at Ok, so a status such as ShouldNotRender left by the old one does not
  // hold back its first frame.
  mLastStatus = VR::UpdateStatus::Ok;
  return HasDevice();
}

bool VRDrive::SetEnabled(bool enable, const std::string& className, uint64_t nativeWindow)
{
  if (!enable) {
    Destroy();
    return false;
  }
  // A device that exists is kept as it is, whatever class name or window is passed.
  if (mDevice) return true;
  // An unknown name leaves no device, with the factory's own error.
  if (Create(className)) mDevice->AttachNativeWindow(nativeWindow);
  return HasDevice();
}

bool VRDrive::ToggleEnabled(const std::string& className, uint64_t nativeWindow)
{
  return SetEnabled(!HasDevice(), className, nativeWindow);
}

bool VRDrive::UpdateFrame(const ke::CameraState& camera, float userScale)
{
  // The request is cleared even when there is no device, so it does not wait for one created
  // later.
  if (mPassthroughRequest) {
    if (mDevice) mPassthroughRequest == 1 ? mDevice->StartPassthrough() : mDevice->StopPassthrough();
    mPassthroughRequest = 0;
  }
  if (!mDevice) return true;

  mLastStatus = mDevice->UpdateFrame(camera, userScale);
  switch (mLastStatus) {
    case VR::UpdateStatus::ShouldQuit:
      KE_LOG_INFO("exiting app, VR::UpdateFrame() == VR::UpdateStatus::ShouldQuit");
      return false;
    case VR::UpdateStatus::ShouldDestroy:
      KE_LOG_ERROR("VR::UpdateFrame() == VR::UpdateStatus::ShouldDestroy, what should I do?");
      Destroy();
      return false;
    // Still a live session, but nothing is delivered this frame, and ShouldPrepareFrame answers
    // false for this status.
    case VR::UpdateStatus::NotVisible: return true;
    default: break;
  }

  // Ok and ShouldNotRender both get here, so input and head tracking go on while drawing is
  // paused.
  for (uint32_t side = 0; side < 2; ++side) {
    const VRControllerState& state = mDevice->GetControllerState(side);
    const VRPose& controller = mDevice->GetControllerPose(side);
    const VRPose& pointer = mDevice->GetPointerPose(side);
    ke::VRControllerState& record = mControllers[side];
    record.valid = controller.valid ? 1 : 0;
    CopyBlock(record.controllerPose, controller);
    CopyBlock(record.pointerPose, pointer);
    record.buttons = state.buttons;
    record.handTrigger = state.grip;
    record.indexTrigger = state.trigger;
    record.thumbstick = {state.thumbstick.x, state.thumbstick.y};
    record.trackpad = {state.trackpad.x, state.trackpad.y};
    mSink->UpdateVR(side, record);
  }

  const VRPose& eye0 = mDevice->GetEyePose(0);
  const VRPose& eye1 = mDevice->GetEyePose(1);
  // The head takes its rotation from eye 0 and its position from halfway between the eyes: eyes at
  // x = -0.03 and 0.03 give a head at x = 0.
  VRPose head;
  head.rotation = eye0.rotation;
  head.rotationLocal = eye0.rotationLocal;
  head.matrix = eye0.matrix;
  head.matrixLocal = eye0.matrixLocal;
  head.position = Midpoint(eye0.position, eye1.position);
  head.positionLocal = Midpoint(eye0.positionLocal, eye1.positionLocal);
  // The matrices were copied from eye 0, and row 3 holds the translation. It is replaced by the
  // midpoint so that matrix and position agree; the last element is kept.
  head.matrix.row[3] = {head.position.x, head.position.y, head.position.z, head.matrix(3, 3)};
  head.matrixLocal.row[3] = {head.positionLocal.x, head.positionLocal.y, head.positionLocal.z, head.matrixLocal(3, 3)};
  head.valid = eye0.valid && eye1.valid;
  mHeadset.valid = head.valid ? 1 : 0;
  CopyBlock(mHeadset.pose, head);
  mSink->UpdateVRHeadset(mHeadset);

  const VRPose& gaze = mDevice->GetEyeGazePose();
  mGaze.valid = gaze.valid ? 1 : 0;
  CopyBlock(mGaze.pose, gaze);
  mSink->UpdateVREyeGaze(mGaze);

  const VRRenderSize& size = mDevice->GetRenderSize();
  // Both eyes share one rectangle size and the same head matrix; only the world and projection
  // matrices differ.
  const render::ViewRect rect{0, 0, int32_t(size.width), int32_t(size.height)};
  for (uint32_t eye = 0; eye < 2; ++eye)
    mEyeViews[eye] =
        render::ViewConstants(rect, mDevice->GetEyeWorldMatrix(eye), mDevice->GetEyeProjection(eye), head.matrix);
  return true;
}

bool VRDrive::ShouldPrepareFrame() const noexcept
{
  // Without a device the desktop frame is always prepared.
  return !mDevice || mLastStatus == VR::UpdateStatus::Ok || mLastStatus == VR::UpdateStatus::ShouldNotRender;
}

// Multiview draws both eyes in one pass; otherwise each eye needs its own.
uint32_t VRDrive::PassCount() const noexcept { return !mDevice || mDevice->IsMultiviewEnabled() ? 1 : 2; }

// On ShouldNotRender the frame is prepared but its view passes are left out.
bool VRDrive::DrawsViewPasses() const noexcept { return !mDevice || mLastStatus != VR::UpdateStatus::ShouldNotRender; }

void VRDrive::GetEyeTransform(uint32_t side, int32_t space, TVector3<float>& position,
                              ke::TQuaternion<float>& rotation) const
{
  if (!mDevice) {
    position = {0, 0, 0};
    rotation = {};
    return;
  }
  const VRPose& pose = mDevice->GetEyePose(side > 1 ? 1 : side);
  // Any value other than kSpaceWorld reads the local pose.
  const bool world = space == kSpaceWorld;
  position = world ? pose.position : pose.positionLocal;
  rotation = world ? pose.rotation : pose.rotationLocal;
}

void VRDrive::GetHeadsetTransform(int32_t space, TVector3<float>& position, ke::TQuaternion<float>& rotation) const
{
  if (!mDevice) {
    position = {0, 0, 0};
    rotation = {};
    return;
  }
  // Same midpoint rule as in UpdateFrame, but read from the device itself and not from the stored
  // headset record.
  const VRPose& eye0 = mDevice->GetEyePose(0);
  const VRPose& eye1 = mDevice->GetEyePose(1);
  const bool world = space == kSpaceWorld;
  position = world ? Midpoint(eye0.position, eye1.position) : Midpoint(eye0.positionLocal, eye1.positionLocal);
  rotation = world ? eye0.rotation : eye0.rotationLocal;
}

void VRDrive::ApplyHapticFeedback(uint32_t side, const VRHapticFeedback& feedback)
{
  if (mDevice) mDevice->ApplyHapticFeedback(side > 1 ? 1 : side, feedback);
}

} // namespace ke::studio
