// The OpenVR device: the runtime as a scene application, up to 64 tracked devices of
// which the headset and the two hands are found each frame, one colour and depth swap
// chain per eye made by the render backend, and the eye textures handed to the
// compositor by the backend's OpenVRSubmit. Eye 0 is mirrored into the window.
#pragma once

#include "Core/Math/EulerAngles.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Render/Backend/Common/OpenVRApi.h"
#include "Studio/VR/VR.h"

#include <array>

namespace ke::studio {

class OpenVR : public VR
{
public:
  OpenVR();
  ~OpenVR() override;

  bool IsInitialized() const override { return initialized; }
  const VRRenderSize& GetRenderSize() const override { return renderSize; }
  bool IsMultiviewEnabled() const override { return false; }
  bool IsFeatureSupported(VRFeature) const override { return false; }
  UpdateStatus UpdateFrame(const ke::CameraState& camera, float userScale) override;
  bool SubmitFrame() override;
  const TMatrix4<float>& GetEyeProjection(uint32_t eye) const override { return eyeProjections[eye ? 1 : 0]; }
  const TMatrix4<float>& GetEyeWorldMatrix(uint32_t eye) const override { return eyeWorldMatrices[eye ? 1 : 0]; }
  const VRPose& GetControllerPose(uint32_t side) const override;
  const VRControllerState& GetControllerState(uint32_t side) const override;
  int32_t GetReservedValue() const override { return 0; }
  bool IsPassthroughRunning() const override { return false; }
  uint64_t GetSwapChainTarget(uint32_t view) override;
  void Commit(uint32_t) override {}
  bool AttachNativeWindow(uint64_t) override { return false; }
  bool KeepsContextInBackground() const override { return false; }

  bool CreateTextureSwapChain(const VRRenderSize& size);
  bool CreateMirrorTarget(const VRRenderSize& size);
  void ProcessVREvent(const OpenVREvent& event);
  void UpdateViews(const EulerPose& camera, float nearZ, float farZ);

  // The API the next device talks to; null restores the production binding, which
  // refuses initialisation on this platform.
  static void InstallApi(OpenVRApi* api);

private:
  void ReleaseSwapChain();
  void* LookUpInterface(const char* version);

  VRRenderSize renderSize;
  int32_t swapChainState = -1;
  uint32_t hmdIndex = ~0u;
  uint32_t leftHandIndex = ~0u;
  uint32_t rightHandIndex = ~0u;
  std::array<VRPose, kOpenVRMaxTrackedDevices> devicePoses{};
  std::array<VRControllerState, 2> controllerStates{};
  std::array<TMatrix4<float>, 2> eyeProjections{};
  std::array<TMatrix4<float>, 2> eyeWorldMatrices{};
  std::array<render::ResourceRef, 2> colorTextures;
  std::array<render::ResourceRef, 2> depthTextures;
  std::array<render::ResourceRef, 2> renderTargets;
  render::ResourceRef mirrorTexture;
  render::ResourceRef mirrorTarget;
  void* system = nullptr;

  // The API's per-module interface cache, cleared whenever the init token changes.
  OpenVRApi* mApi = nullptr;
  uint32_t mContextToken = 0;
  void* mCachedSystem = nullptr;
  void* mCachedCompositor = nullptr;
  std::array<OpenVRTrackedDevicePose, kOpenVRMaxTrackedDevices> mRenderPoses{};
};

} // namespace ke::studio
