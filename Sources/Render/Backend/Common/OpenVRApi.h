// Our own stand-in for the OpenVR API library: the calls the OpenVR device and the GL
// backend's compositor submission make, and the plain records they read. No OpenVR
// library or runtime exists on this platform; the production binding (OpenVR.cpp)
// refuses initialisation, tests install a scripted one.
//
// Header-only on purpose: the GL backend, which stands below the VR folder, submits the
// eye textures through the current API.
#pragma once

#include <cstdint>

namespace ke::studio {

inline constexpr uint32_t kOpenVRMaxTrackedDevices = 64;
inline constexpr int32_t kOpenVRInitErrorNone = 0;
inline constexpr int32_t kOpenVRInitErrorInterfaceNotFound = 105;
inline constexpr int32_t kOpenVRCompositorErrorNone = 0;
inline constexpr int32_t kOpenVRCompositorErrorDoNotHaveFocus = 101;

inline constexpr const char* kOpenVRSystemVersion = "IVRSystem_022";
inline constexpr const char* kOpenVRCompositorVersion = "IVRCompositor_027";

struct OpenVRMatrix34
{
  float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};

struct OpenVRMatrix44
{
  float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

struct OpenVRTrackedDevicePose
{
  OpenVRMatrix34 deviceToAbsoluteTracking;
  float velocity[3] = {0, 0, 0};
  float angularVelocity[3] = {0, 0, 0};
  int32_t trackingResult = 0;
  bool poseIsValid = false;
  bool deviceIsConnected = false;
};

// The runtime's 64-byte event record: what the device reads of it.
struct OpenVREvent
{
  uint32_t eventType = 0;
  uint32_t trackedDeviceIndex = 0;
  float eventAgeSeconds = 0;
  uint8_t data[52] = {};
};

struct OpenVRControllerAxis
{
  float x = 0;
  float y = 0;
};

// The runtime's 64-byte controller state record.
struct OpenVRControllerState
{
  uint32_t packetNum = 0;
  uint64_t buttonPressed = 0;
  uint64_t buttonTouched = 0;
  OpenVRControllerAxis axis[5];
};

struct OpenVRTexture
{
  uint64_t handle = 0;     // GL texture name
  int32_t type = 1;        // OpenGL
  int32_t colorSpace = 1;  // gamma
};

inline constexpr uint32_t kOpenVRTrackedDeviceClassHMD = 1;
inline constexpr uint32_t kOpenVRTrackedDeviceClassController = 2;
inline constexpr int32_t kOpenVRRoleLeftHand = 1;
inline constexpr int32_t kOpenVRRoleRightHand = 2;
inline constexpr uint64_t kOpenVRButtonApplicationMenu = 1ull << 1;
inline constexpr uint64_t kOpenVRButtonGrip = 1ull << 2;

class OpenVRApi
{
public:
  virtual ~OpenVRApi() = default;

  // Library entry points.
  virtual uint32_t VR_InitInternal2(int32_t* error, int32_t applicationType, const char* startupInfo) = 0;
  virtual bool VR_IsInterfaceVersionValid(const char* version) = 0;
  virtual void* VR_GetGenericInterface(const char* version, int32_t* error) = 0;
  virtual const char* VR_GetVRInitErrorAsEnglishDescription(int32_t error) = 0;
  virtual void VR_ShutdownInternal() = 0;
  virtual uint32_t VR_GetInitToken() = 0;

  // The system interface.
  virtual void GetRecommendedRenderTargetSize(uint32_t* width, uint32_t* height) = 0;
  virtual OpenVRMatrix44 GetProjectionMatrix(int32_t eye, float nearZ, float farZ) = 0;
  virtual OpenVRMatrix34 GetEyeToHeadTransform(int32_t eye) = 0;
  virtual bool PollNextEvent(OpenVREvent* event, uint32_t size) = 0;
  virtual bool IsTrackedDeviceConnected(uint32_t index) = 0;
  virtual uint32_t GetTrackedDeviceClass(uint32_t index) = 0;
  virtual int32_t GetControllerRoleForTrackedDeviceIndex(uint32_t index) = 0;
  virtual bool GetControllerState(uint32_t index, OpenVRControllerState* state, uint32_t size) = 0;

  // The compositor interface.
  virtual int32_t WaitGetPoses(OpenVRTrackedDevicePose* renderPoses, uint32_t renderCount,
                               OpenVRTrackedDevicePose* gamePoses, uint32_t gameCount) = 0;
  // Whole texture when bounds is null; flags 0.
  virtual int32_t Submit(int32_t eye, const OpenVRTexture* texture, const void* bounds, int32_t flags) = 0;

  // The API the running device talks to; the backend's submission uses it.
  static OpenVRApi*& Current() noexcept
  {
    static OpenVRApi* current = nullptr;
    return current;
  }
};

} // namespace ke::studio
