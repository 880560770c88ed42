// The client's hold on the VR device and its per-frame drive: creation by class name
// (replacing an older device), the script switches, the early-update step (passthrough
// requests, UpdateFrame and its status, the input records, the headset, the gaze and the
// eye views), and the answers the studio's frame step and the script functions read.
// Frame thread only; the drive allocates nothing per frame.
#pragma once

#include "Core/UI/Input.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Studio/VR/VR.h"

#include <array>
#include <memory>
#include <string>

namespace ke::studio {

// Where the drive delivers the input records: the input system unless a test installs
// its own.
class VRInputSink
{
public:
  virtual ~VRInputSink() = default;
  virtual void UpdateVR(uint32_t side, const ke::VRControllerState& state) = 0;
  virtual void UpdateVRHeadset(const ke::VRHeadsetState& state) = 0;
  virtual void UpdateVREyeGaze(const ke::VREyeGazeState& state) = 0;
};

class VRDrive
{
public:
  // Script transform spaces.
  static constexpr int32_t kSpaceLocal = 0;
  static constexpr int32_t kSpaceWorld = 1;

  explicit VRDrive(VRInputSink* sink = nullptr);
  ~VRDrive();
  VRDrive(const VRDrive&) = delete;
  VRDrive& operator=(const VRDrive&) = delete;

  VR* Device() const noexcept { return mDevice.get(); }
  bool HasDevice() const noexcept { return mDevice != nullptr; }

  // Creates a device by class name. The device held before is destroyed first (only one
  // runtime session may exist); a new device that is not initialised is destroyed at once.
  // True when a device exists afterwards.
  bool Create(const std::string& className);
  void Destroy();
  // The script switches: enabling creates the device when none exists and hands it the
  // window; disabling destroys it. True when a device exists afterwards.
  bool SetEnabled(bool enable, const std::string& className, uint64_t nativeWindow);
  bool ToggleEnabled(const std::string& className, uint64_t nativeWindow);

  // Passthrough start (true) or stop (false), carried out in the next UpdateFrame.
  void RequestPassthrough(bool start) noexcept { mPassthroughRequest = start ? 1 : 2; }

  // The early-update step; false when the session ended (on ShouldDestroy the device is
  // gone too).
  bool UpdateFrame(const ke::CameraState& camera, float userScale);
  VR::UpdateStatus LastStatus() const noexcept { return mLastStatus; }

  // The frame step: whether a frame is prepared, how many passes it has, and whether
  // its view passes are drawn.
  bool ShouldPrepareFrame() const noexcept;
  uint32_t PassCount() const noexcept;
  bool DrawsViewPasses() const noexcept;
  // The two eye views of the last live frame.
  const std::array<render::ViewConstants, 2>& EyeViews() const noexcept { return mEyeViews; }
  const ke::VRHeadsetState& HeadsetState() const noexcept { return mHeadset; }

  // The script readers; without a device identity rotation and zero position. A side
  // above 1 reads side 1.
  void GetEyeTransform(uint32_t side, int32_t space, TVector3<float>& position,
                       ke::TQuaternion<float>& rotation) const;
  void GetHeadsetTransform(int32_t space, TVector3<float>& position, ke::TQuaternion<float>& rotation) const;
  bool IsFeatureSupported(VRFeature feature) const { return mDevice && mDevice->IsFeatureSupported(feature); }
  bool IsPassthroughRunning() const { return mDevice && mDevice->IsPassthroughRunning(); }
  void ApplyHapticFeedback(uint32_t side, const VRHapticFeedback& feedback);

private:
  std::unique_ptr<VR> mDevice;
  VRInputSink* mSink;
  VR::UpdateStatus mLastStatus = VR::UpdateStatus::Ok;
  uint8_t mPassthroughRequest = 0; // 0 none, 1 start, 2 stop
  ke::VRControllerState mControllers[2];
  ke::VRHeadsetState mHeadset;
  ke::VREyeGazeState mGaze;
  std::array<render::ViewConstants, 2> mEyeViews;
};

} // namespace ke::studio
