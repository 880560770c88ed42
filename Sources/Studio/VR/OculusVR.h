// The Oculus device: a runtime session with one colour and one depth swap chain per eye
// owned by the runtime (made through the render backend), the runtime's frame cycle
// (wait, begin, end), the eye and Touch poses and input, and the runtime's mirror image
// copied into the window.
#pragma once

#include "Core/Math/EulerAngles.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Render/Backend/Common/OvrApi.h"
#include "Studio/VR/VR.h"

#include <array>
#include <vector>

namespace ke::studio {

class OculusVR : public VR
{
public:
  OculusVR();
  ~OculusVR() override;

  bool IsInitialized() const override { return initialized; }
  const VRRenderSize& GetRenderSize() const override { return renderSize; }
  bool IsMultiviewEnabled() const override { return false; }
  bool IsFeatureSupported(VRFeature) const override { return false; }
  UpdateStatus UpdateFrame(const ke::CameraState& camera, float userScale) override;
  bool SubmitFrame() override;
  const TMatrix4<float>& GetEyeProjection(uint32_t eye) const override { return eyeProjections[eye ? 1 : 0]; }
  const TMatrix4<float>& GetEyeWorldMatrix(uint32_t eye) const override { return eyeWorldMatrices[eye ? 1 : 0]; }
  const VRPose& GetControllerPose(uint32_t side) const override
  {
    return side <= 1 ? controllerPoses[side] : DefaultPose();
  }
  const VRControllerState& GetControllerState(uint32_t side) const override
  {
    return side <= 1 ? controllerStates[side] : DefaultControllerState();
  }
  int32_t GetReservedValue() const override { return 0; }
  bool IsPassthroughRunning() const override { return false; }
  uint64_t GetSwapChainTarget(uint32_t view) override;
  void Commit(uint32_t view) override;
  bool AttachNativeWindow(uint64_t) override { return false; }
  bool KeepsContextInBackground() const override { return false; }

  bool CreateTextureSwapChain(const VRRenderSize& size);
  bool CreateMirrorTarget(const VRRenderSize& size, uint32_t options);
  void UpdateViews(const EulerPose& camera, float nearZ, float farZ);
  void UpdateControllers(const EulerPose& camera);

  int64_t FrameIndex() const noexcept { return frameIndex; }

  // The API the next device talks to; null restores the production binding, which
  // refuses initialisation on this platform.
  static void InstallApi(OvrApi* api);

private:
  void ReleaseSwapChain();
  void ReleaseMirror();
  void LogFrameError(const char* format);

  VRRenderSize renderSize;
  int64_t frameIndex = 0;
  int32_t swapChainLength = -1;
  OvrHmdDesc hmdDesc{};
  OvrTimewarpProjectionDesc projectionDesc{};
  std::array<TMatrix4<float>, 2> eyeProjections{};
  std::array<TMatrix4<float>, 2> eyeWorldMatrices{};
  std::array<VRPose, 2> controllerPoses{};
  std::array<OvrPosef, 2> eyeRenderPoses{};
  double sensorSampleTime = 0;
  OvrSession session = nullptr;
  std::array<VRControllerState, 2> controllerStates{};
  std::array<OvrTextureSwapChain, 2> colorChains{};
  std::array<OvrTextureSwapChain, 2> depthChains{};
  std::array<std::vector<render::ResourceRef>, 2> colorTextures;
  std::array<std::vector<render::ResourceRef>, 2> depthTextures;
  std::array<std::vector<render::ResourceRef>, 2> renderTargets;
  OvrMirrorTexture mirrorTextureHandle = nullptr;
  render::ResourceRef mirrorTexture;
  render::ResourceRef mirrorTarget;
  uint32_t mirrorOptions = 0;

  OvrApi* mApi = nullptr;
};

} // namespace ke::studio
