/*
 * Answers the VR interface from public fields, so a test can set a pose, a status or a size and
 * then check what the code using the device does with it. The calls that drive a frame,
 * passthrough, haptics or the window append their name to a log, while the const getters leave no
 * trace. The log is the device's own calls vector unless the constructor receives a shared one,
 * which lets a test see one order across several objects. The destructor writes to the log as
 * well, so a shared vector must outlive the device.
 */
#pragma once
// A device whose answers the test sets, recording the calls the drive makes.
#include "Studio/VR/VR.h"

#include <array>
#include <string>
#include <vector>

namespace ke::studio::vrtest {

class ScriptedVR : public VR
{
public:
  explicit ScriptedVR(bool ok = true, std::vector<std::string>* sharedLog = nullptr)
      : mLog(sharedLog ? sharedLog : &calls)
  {
    initialized = ok;
  }
  // The body runs before the members are destroyed, so writing to the device's own calls vector is
  // still valid here.
  ~ScriptedVR() override { mLog->push_back("~ScriptedVR"); }

  bool IsInitialized() const override { return initialized; }
  const VRRenderSize& GetRenderSize() const override { return size; }
  bool IsMultiviewEnabled() const override { return multiview; }
  bool IsFeatureSupported(VRFeature f) const override
  {
    return (f == VRFeature::EyeTracking && eyeTracking) || (f == VRFeature::Passthrough && passthroughSupported);
  }
  UpdateStatus UpdateFrame(const ke::CameraState&, float scale) override
  {
    // Building the string and growing the vector can allocate, which a test that counts
    // allocations has to keep out of the frame step.
    if (!quiet) mLog->push_back("UpdateFrame");
    lastScale = scale;
    return status;
  }
  bool UpdateView(uint32_t v) override
  {
    mLog->push_back("UpdateView(" + std::to_string(v) + ")");
    return true;
  }
  bool SubmitFrame() override
  {
    mLog->push_back("SubmitFrame");
    return submitAnswer;
  }
  // An index above 0 reads slot 1, here and in the other indexed getters, so 7 stays inside the
  // two-element arrays.
  const TMatrix4<float>& GetEyeProjection(uint32_t eye) const override { return projections[eye ? 1 : 0]; }
  const TMatrix4<float>& GetEyeWorldMatrix(uint32_t eye) const override { return worlds[eye ? 1 : 0]; }
  const VRPose& GetEyePose(uint32_t eye) const override { return eyes[eye ? 1 : 0]; }
  const VRPose& GetControllerPose(uint32_t side) const override { return controllers[side ? 1 : 0]; }
  const VRPose& GetPointerPose(uint32_t side) const override { return pointers[side ? 1 : 0]; }
  const VRControllerState& GetControllerState(uint32_t side) const override { return states[side ? 1 : 0]; }
  int32_t GetReservedValue() const override { return 0; }
  const VRPose& GetEyeGazePose() const override { return gaze; }
  void ApplyHapticFeedback(uint32_t side, const VRHapticFeedback& h) override
  {
    mLog->push_back("Haptic(" + std::to_string(side) + ")");
    lastHaptic = h;
  }
  void StartPassthrough() override
  {
    mLog->push_back("StartPassthrough");
    passthrough = true;
  }
  void StopPassthrough() override
  {
    mLog->push_back("StopPassthrough");
    passthrough = false;
  }
  bool IsPassthroughRunning() const override { return passthrough; }
  uint64_t GetSwapChainTarget(uint32_t v) override
  {
    mLog->push_back("GetSwapChainTarget(" + std::to_string(v) + ")");
    return targets[v ? 1 : 0];
  }
  void Commit(uint32_t v) override { mLog->push_back("Commit(" + std::to_string(v) + ")"); }
  bool AttachNativeWindow(uint64_t handle) override
  {
    mLog->push_back("AttachNativeWindow(" + std::to_string(handle) + ")");
    return false;
  }

  std::vector<std::string> calls;
  UpdateStatus status = UpdateStatus::Ok;
  VRRenderSize size{32, 24};
  bool multiview = false, eyeTracking = false, passthroughSupported = false, passthrough = false;
  bool submitAnswer = false;
  bool quiet = false; // UpdateFrame records nothing
  float lastScale = 0;
  VRHapticFeedback lastHaptic;
  std::array<TMatrix4<float>, 2> projections{}, worlds{};
  std::array<VRPose, 2> eyes{}, controllers{}, pointers{};
  std::array<VRControllerState, 2> states{};
  VRPose gaze;
  std::array<uint64_t, 2> targets{0, 0};

private:
  // Not owned: it points at calls or at the constructor's sharedLog.
  std::vector<std::string>* mLog;
};

} // namespace ke::studio::vrtest
