// The OpenXR device: an OpenXR instance, system and session with the OpenGL binding, two
// swap chains (one two-layer chain with multiview) made by the render backend, the frame
// loop (wait, begin, locate, acquire, release, end), the controllers through one action set
// with suggested bindings for five profiles, the session state machine driven by the event
// poll, the FB passthrough and the debug-utils messenger. Reached through the OpenXR loader;
// the runtime is whatever the loader finds. Frame thread only, one device at a time.
#pragma once

#include "Core/Image/PixelFormat.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Studio/VR/VR.h"

#include <openxr/openxr.h>

#include <array>
#include <cstdint>
#include <vector>

namespace ke {

// An OpenXR record of the given type with every other field zero.
template <typename T>
T XrMake(XrStructureType type) noexcept
{
  T record{};
  record.type = type;
  return record;
}

} // namespace ke

namespace ke::studio {

class OpenXR : public VR
{
public:
  OpenXR();
  ~OpenXR() override;

  bool IsInitialized() const override { return initialized; }
  const VRRenderSize& GetRenderSize() const override { return mRenderSize; }
  bool IsMultiviewEnabled() const override;
  bool IsFeatureSupported(VRFeature feature) const override;
  UpdateStatus UpdateFrame(const ke::CameraState& camera, float userScale) override;
  bool UpdateView(uint32_t view) override;
  bool SubmitFrame() override;
  const TMatrix4<float>& GetEyeProjection(uint32_t eye) const override { return mEyeProjections[eye ? 1 : 0]; }
  const TMatrix4<float>& GetEyeWorldMatrix(uint32_t eye) const override { return mEyePoses[eye ? 1 : 0].matrix; }
  const VRPose& GetEyePose(uint32_t eye) const override { return mEyePoses[eye ? 1 : 0]; }
  const VRPose& GetControllerPose(uint32_t side) const override { return mControllerPoses[side ? 1 : 0]; }
  const VRPose& GetPointerPose(uint32_t side) const override { return mPointerPoses[side ? 1 : 0]; }
  const VRControllerState& GetControllerState(uint32_t side) const override { return mControllerStates[side ? 1 : 0]; }
  int32_t GetReservedValue() const override { return 0; }
  void ApplyHapticFeedback(uint32_t side, const VRHapticFeedback& feedback) override;
  const VRPose& GetEyeGazePose() const override { return mEyeGazePose; }
  void StartPassthrough() override;
  void StopPassthrough() override;
  bool IsPassthroughRunning() const override { return mPassthroughLayer != XR_NULL_HANDLE; }
  uint64_t GetSwapChainTarget(uint32_t view) override;
  void Commit(uint32_t view) override;

  void DestroySwapChain();

  // What tests read of the set-up.
  bool IsColorSpaceAvailable() const noexcept { return mColorSpaceAvailable; }
  bool IsHeadsetIdAvailable() const noexcept { return mHeadsetIdAvailable; }
  PixelFormat GetSwapchainFormat() const noexcept { return mSwapchainFormat; }
  uint32_t GetImageCount() const noexcept { return mImageCount; }
  bool IsSessionRunning() const noexcept { return mSessionRunning; }
  XrInstance GetInstance() const noexcept { return mInstance; }
  XrSession GetSession() const noexcept { return mSession; }

  // The name tables of log lines: the enumerant's registry name, or the fixed fallback.
  static const char* ResultName(XrResult result);
  static const char* SessionStateName(XrSessionState state);
  static const char* StructureTypeName(XrStructureType type);
  static const char* ColorSpaceName(int32_t colorSpace);
  // The messenger callback; touches no device state (it may run on a runtime thread).
  static XrBool32 XRAPI_CALL DebugCallback(XrDebugUtilsMessageSeverityFlagsEXT severity,
                                           XrDebugUtilsMessageTypeFlagsEXT types,
                                           const XrDebugUtilsMessengerCallbackDataEXT* data, void* user);

private:
  bool PrepareXrInstance();
  bool PrepareXrSystem();
  bool PrepareXrSession();
  bool PrepareXrViewConfigViews();
  void PrepareXrReferenceSpaces();
  bool PrepareXrActions();
  void PollXrEvents();
  void PollXrActions();
  void LocateHandPoses(const TVector3<float>& cameraPosition, const ke::TQuaternion<float>& cameraRotation);
  bool CreateTextureSwapChain(const VRRenderSize& size);
  void StopPassthroughLayer();

  bool mEyeGazeAvailable = false;
  bool mPassthroughAvailable = false;
  bool mColorSpaceAvailable = false;
  bool mHeadsetIdAvailable = false;
  VRRenderSize mRenderSize;
  uint32_t mImageCount = 0;
  PixelFormat mSwapchainFormat = PixelFormat::Unknown;
  std::vector<PixelFormat> mRequestedFormats;
  bool mExitRenderLoop = false;
  bool mSessionRunning = false;
  XrInstance mInstance = XR_NULL_HANDLE;
  XrDebugUtilsMessengerEXT mDebugMessenger = XR_NULL_HANDLE;
  XrSession mSession = XR_NULL_HANDLE;
  XrSpace mAppSpace = XR_NULL_HANDLE;
  XrPassthroughFB mPassthrough = XR_NULL_HANDLE;
  XrPassthroughLayerFB mPassthroughLayer = XR_NULL_HANDLE;
  std::vector<XrViewConfigurationView> mViewConfigViews;
  std::vector<XrCompositionLayerProjectionView> mProjectionViews;
  XrFrameState mFrameState = ke::XrMake<XrFrameState>(XR_TYPE_FRAME_STATE);
  std::array<VRPose, 2> mControllerPoses{};
  std::array<VRPose, 2> mPointerPoses{};
  std::array<VRControllerState, 2> mControllerStates{};
  VRPose mEyeGazePose;
  std::array<TMatrix4<float>, 2> mEyeProjections{};
  std::array<VRPose, 2> mEyePoses{};
  float mWorldScale = 1.0f;
  std::array<XrSwapchain, 2> mSwapchains{XR_NULL_HANDLE, XR_NULL_HANDLE};
  std::array<std::vector<render::ResourceRef>, 2> mColorImages;
  std::array<std::vector<render::ResourceRef>, 2> mDepthTextures;
  std::array<std::vector<render::ResourceRef>, 2> mRenderTargets;
  uint32_t mCurrentImageIndex = 0;
  // A frame begun and then found without tracking poses is ended at once; SubmitFrame then
  // leaves that frame alone.
  bool mFrameEnded = false;
};

} // namespace ke::studio
