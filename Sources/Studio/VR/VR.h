// The VR device: one object standing for a headset runtime (its session, swap chains and
// tracking state), answering the rest of the studio through a fixed set of virtual
// operations. Devices are made by class name through a static registry ("OpenVR",
// "OculusVR"); the client owns the one device, drives it each frame (VRDrive.h), the
// studio renders each eye into the targets it hands out and submits through it.
//
// Depends on the math types, the camera state and the render backend's resource
// references; everything here runs on the frame thread.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"
#include "Core/TSignal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace ke {
class CameraState;
}
namespace ke::render {
class BackendBase;
}

namespace ke::studio {

enum class VRFeature : uint32_t {
  EyeTracking = 1,
  Passthrough = 2,
};

struct VRPose
{
  ke::TQuaternion<float> rotation;
  TVector3<float> position{0, 0, 0};
  TMatrix4<float> matrix;
  ke::TQuaternion<float> rotationLocal;
  TVector3<float> positionLocal{0, 0, 0};
  TMatrix4<float> matrixLocal;
  TVector3<float> velocity{0, 0, 0};
  TVector3<float> angularVelocity{0, 0, 0};
  bool valid = false;
};

struct VRControllerState
{
  uint32_t buttons = 0; // VRControllerButton bits: A 1, B 2, Menu 4, Thumb 8, Shoulder 16
  float grip = 0;
  float trigger = 0;
  TVector2<float> thumbstick{0, 0};
  TVector2<float> trackpad{0, 0};
};

struct VRHapticFeedback
{
  float duration = 0;  // seconds
  float frequency = 0; // hertz
  float amplitude = 0; // 0..1
};

struct VRRenderSize
{
  uint32_t width = 0;
  uint32_t height = 0;
};

class VR
{
public:
  enum class UpdateStatus : uint32_t {
    Ok = 0,
    ShouldQuit = 1,
    ShouldDestroy = 2,
    ShouldNotRender = 3,
    NotVisible = 4,
  };
  using Factory = std::function<VR*()>;

  VR() = default;
  VR(const VR&) = delete;
  VR& operator=(const VR&) = delete;

  // Emits OnDestroyed, after the implementation's own teardown.
  virtual ~VR();
  virtual bool IsInitialized() const = 0;
  virtual const VRRenderSize& GetRenderSize() const = 0;
  virtual bool IsMultiviewEnabled() const = 0;
  virtual bool IsFeatureSupported(VRFeature) const { return false; }
  virtual std::pair<int32_t, int32_t> GetReservedPairA() const { return {0, -1}; }
  virtual std::pair<int32_t, int32_t> GetReservedPairB() const { return {0, -1}; }
  virtual void OnReservedEventA() {}
  virtual void OnReservedEventB() {}
  virtual UpdateStatus UpdateFrame(const ke::CameraState& camera, float userScale) = 0;
  virtual bool UpdateView(uint32_t) { return true; }
  // True when the studio is not to present the desktop window this frame.
  virtual bool SubmitFrame() = 0;
  virtual const TMatrix4<float>& GetEyeProjection(uint32_t eye) const = 0;
  virtual const TMatrix4<float>& GetEyeWorldMatrix(uint32_t eye) const = 0;
  virtual const VRPose& GetEyePose(uint32_t) const { return DefaultPose(); }
  virtual const VRPose& GetControllerPose(uint32_t side) const = 0;
  virtual const VRPose& GetPointerPose(uint32_t side) const { return GetControllerPose(side); }
  virtual const VRControllerState& GetControllerState(uint32_t side) const = 0;
  virtual int32_t GetReservedValue() const = 0;
  virtual void ApplyHapticFeedback(uint32_t, const VRHapticFeedback&) {}
  virtual const VRPose& GetEyeGazePose() const { return DefaultGazePose(); }
  virtual void StartPassthrough() {}
  virtual void StopPassthrough() {}
  virtual bool IsPassthroughRunning() const { return false; }
  // The native handle of the render target to draw this view into, 0 when none; makes
  // the swap chains on first use.
  virtual uint64_t GetSwapChainTarget(uint32_t view) = 0;
  virtual void Commit(uint32_t view) = 0;
  virtual bool AttachNativeWindow(uint64_t) { return false; }
  virtual bool KeepsContextInBackground() const { return false; }

  // Stores the factory under the name, replacing an older one. An empty factory is
  // refused (logged), so CreateInstance never meets one.
  static void RegisterClass(const std::string& className, Factory factory);
  // The new device (initialised or not) or null; the caller owns it and destroys one that
  // is not initialised before keeping it.
  static VR* CreateInstance(std::string className);
  static bool IsClassRegistered(const std::string& className);

  static const VRPose& DefaultPose();
  static const VRPose& DefaultGazePose();
  static const VRControllerState& DefaultControllerState();

  static TSignal<VR*> OnCreated;
  static TSignal<> OnDestroyed;
  static TSignal<VR*, bool> OnPassthroughChanged;

protected:
  bool initialized = false;
};

// The main window's drawable size in pixels, kept up to date by the studio; the devices
// size their window mirror by it.
struct DrawableSize
{
  int32_t width = 0;
  int32_t height = 0;
};
extern DrawableSize MainWindowDrawableSize;

// The render backend the devices make their targets on: the pre-render's backend unless
// one was installed (tests install theirs).
render::BackendBase* VRRenderBackend();
void SetVRRenderBackend(render::BackendBase* backend);

} // namespace ke::studio

namespace ke::studio {

// Follows the one VR device through the creation and destruction signals: keeps a device
// that initialised, forgets it when a device is destroyed. For objects that read the
// device but do not own it (the voxel object's gaze, the pointer objects).
class VRDeviceWatch
{
public:
  VRDeviceWatch();
  ~VRDeviceWatch();
  VRDeviceWatch(const VRDeviceWatch&) = delete;
  VRDeviceWatch& operator=(const VRDeviceWatch&) = delete;

  VR* Device() const noexcept { return mDevice; }

private:
  VR* mDevice = nullptr;
  TSignal<VR*>::Connection mCreated = 0;
  TSignal<>::Connection mDestroyed = 0;
};

} // namespace ke::studio
