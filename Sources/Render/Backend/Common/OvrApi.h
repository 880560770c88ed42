// Our own stand-in for the Oculus PC runtime's client library: the calls the Oculus device
// and the GL backend's swap-chain and mirror creation make, and plain records of what they
// read. The runtime exists only on Windows; the production binding (OculusVR.cpp) refuses
// initialisation here, tests install a scripted one.
//
// Header-only on purpose: the GL backend, which stands below the VR folder, makes the
// runtime's GL swap chains and mirror through it.
#pragma once

#include <cstdint>

namespace ke::studio {

using OvrResult = int32_t; // >= 0 success
using OvrSession = void*;
using OvrTextureSwapChain = void*;
using OvrMirrorTexture = void*;

// Positive codes count as success too, so callers should test with this and not compare with 0: 0
// and 1 pass, -1 fails.
inline bool OvrSuccess(OvrResult r) noexcept { return r >= 0; }

struct OvrInitParams
{
  uint32_t flags = 0;
  uint32_t requestedMinorVersion = 0;
  void* logCallback = nullptr;
  uintptr_t userData = 0;
  uint32_t connectionTimeoutMS = 0;
};

struct OvrSizei
{
  int32_t w = 0;
  int32_t h = 0;
};
struct OvrRecti
{
  int32_t x = 0, y = 0, w = 0, h = 0;
};
struct OvrVector2f
{
  float x = 0, y = 0;
};
struct OvrVector3f
{
  float x = 0, y = 0, z = 0;
};
// The default is the identity rotation because w is 1. With all four components at zero it would
// be no rotation, and a default OvrPosef would not be a neutral pose.
struct OvrQuatf
{
  float x = 0, y = 0, z = 0, w = 1;
};
struct OvrPosef
{
  OvrQuatf orientation;
  OvrVector3f position;
};
// Tangents of the angles between the view axis and each edge, not the angles themselves. The
// default of 1 on each side means 45 degrees, so 90 degrees across.
struct OvrFovPort
{
  float upTan = 1, downTan = 1, leftTan = 1, rightTan = 1;
};
struct OvrMatrix4f
{
  float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};
struct OvrTimewarpProjectionDesc
{
  float projection22 = 0, projection23 = 0, projection32 = 0;
};

struct OvrHmdDesc
{
  OvrSizei resolution;
  OvrFovPort defaultEyeFov[2];
};

struct OvrSessionStatus
{
  bool isVisible = false;
  bool hmdPresent = false;
  bool hmdMounted = false;
  bool displayLost = false;
  bool shouldQuit = false;
  bool shouldRecenter = false;
};

struct OvrEyeRenderDesc
{
  int32_t eye = 0;
  OvrFovPort fov;
  OvrPosef hmdToEyePose;
};

struct OvrPoseStatef
{
  OvrPosef thePose;
};

struct OvrTrackingState
{
  OvrPoseStatef headPose;
  OvrPoseStatef handPoses[2];
  uint32_t handStatusFlags[2] = {0, 0};
};

// Each button is one bit of OvrInputState::buttons, so test with & and not with ==: 0x00000101
// means that A and X are both down. X, Y, LThumb and LShoulder are the bits of A, B, RThumb and
// RShoulder shifted left by 8, for example 0x00000001 to 0x00000100.
inline constexpr uint32_t kOvrButtonA = 0x00000001;
inline constexpr uint32_t kOvrButtonB = 0x00000002;
inline constexpr uint32_t kOvrButtonRThumb = 0x00000004;
inline constexpr uint32_t kOvrButtonRShoulder = 0x00000008;
inline constexpr uint32_t kOvrButtonX = 0x00000100;
inline constexpr uint32_t kOvrButtonY = 0x00000200;
inline constexpr uint32_t kOvrButtonLThumb = 0x00000400;
inline constexpr uint32_t kOvrButtonLShoulder = 0x00000800;
inline constexpr uint32_t kOvrButtonEnter = 0x00100000;
inline constexpr uint32_t kOvrButtonHome = 0x01000000;
inline constexpr uint32_t kOvrControllerTypeTouch = 3;

struct OvrInputState
{
  double timeInSeconds = 0;
  uint32_t buttons = 0;
  float indexTrigger[2] = {0, 0};
  float handTrigger[2] = {0, 0};
  OvrVector2f thumbstick[2];
  uint32_t controllerType = 0;
};

// The defaults describe a single plain image: one array slice, one mip level and one sample.
// Width, height and format start at 0, so the caller has to fill them in before creating a chain.
struct OvrTextureSwapChainDesc
{
  int32_t type = 0;   // 0: 2D
  int32_t format = 0; // 5: RGBA8 sRGB, 12: D24S8, 13: D32F
  int32_t arraySize = 1;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mipLevels = 1;
  int32_t sampleCount = 1;
  bool staticImage = false;
  uint32_t miscFlags = 0;
  uint32_t bindFlags = 0;
};

struct OvrMirrorTextureDesc
{
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t miscFlags = 0;
  uint32_t mirrorOptions = 0;
};

struct OvrLayerHeader
{
  int32_t type = 0;   // 2: eye field of view with depth
  uint32_t flags = 0; // 2: texture origin at the bottom left
};

// The header must stay the first member. ovr_EndFrame receives layers only as OvrLayerHeader
// pointers, and a pointer to the first member of such a plain struct can be cast back to the whole
// struct. A default header has type 0, so the caller must set it to 2 for this layer.
struct OvrLayerEyeFovDepth
{
  OvrLayerHeader header;
  OvrTextureSwapChain colorTexture[2] = {nullptr, nullptr};
  OvrRecti viewport[2];
  OvrFovPort fov[2];
  OvrPosef renderPose[2];
  double sensorSampleTime = 0;
  OvrTextureSwapChain depthTexture[2] = {nullptr, nullptr};
  OvrTimewarpProjectionDesc projectionDesc;
};

struct OvrErrorInfo
{
  OvrResult result = 0;
  // Zero-filled, so it reads as an empty, terminated string until ovr_GetLastErrorInfo writes to
  // it.
  char errorString[512] = {};
};

// Calls that return an OvrResult report failure with a negative code, while those that return a
// record by value, such as ovr_GetHmdDesc, give no code to check. The session, chain and mirror
// handles are all plain void pointers, so the compiler does not notice a session passed where a
// chain belongs.
class OvrApi
{
public:
  // Virtual, so that deleting an implementation through an OvrApi pointer runs its own destructor.
  virtual ~OvrApi() = default;

  virtual OvrResult ovr_Initialize(const OvrInitParams* params) = 0;
  virtual void ovr_Shutdown() = 0;
  virtual void ovr_GetLastErrorInfo(OvrErrorInfo* info) = 0;
  virtual OvrResult ovr_Create(OvrSession* session, uint64_t* adapterLuid) = 0;
  virtual void ovr_Destroy(OvrSession session) = 0;
  virtual OvrHmdDesc ovr_GetHmdDesc(OvrSession session) = 0;
  virtual OvrSizei ovr_GetFovTextureSize(OvrSession session, int32_t eye, OvrFovPort fov, float pixelsPerDisplayPixel) = 0;
  virtual OvrResult ovr_GetSessionStatus(OvrSession session, OvrSessionStatus* status) = 0;
  virtual OvrResult ovr_RecenterTrackingOrigin(OvrSession session) = 0;
  // One frame goes through wait, begin and end in that order, with the same frameIndex in all
  // three calls.
  virtual OvrResult ovr_WaitToBeginFrame(OvrSession session, int64_t frameIndex) = 0;
  virtual OvrResult ovr_BeginFrame(OvrSession session, int64_t frameIndex) = 0;
  virtual OvrEyeRenderDesc ovr_GetRenderDesc2(OvrSession session, int32_t eye, OvrFovPort fov) = 0;
  virtual double ovr_GetPredictedDisplayTime(OvrSession session, int64_t frameIndex) = 0;
  virtual OvrTrackingState ovr_GetTrackingState(OvrSession session, double absTime, bool latencyMarker) = 0;
  virtual OvrResult ovr_GetInputState(OvrSession session, uint32_t controllerType, OvrInputState* state) = 0;
  virtual OvrResult ovr_GetTextureSwapChainCurrentIndex(OvrSession session, OvrTextureSwapChain chain,
                                                        int32_t* index) = 0;
  virtual OvrResult ovr_CommitTextureSwapChain(OvrSession session, OvrTextureSwapChain chain) = 0;
  // The layers argument is an array of layerCount pointers, not an array of layers; for a single
  // eye layer it holds one pointer, to that layer's header, and the count is 1.
  virtual OvrResult ovr_EndFrame(OvrSession session, int64_t frameIndex, const void* viewScaleDesc,
                                 const OvrLayerHeader* const* layers, uint32_t layerCount) = 0;
  virtual void ovr_DestroyTextureSwapChain(OvrSession session, OvrTextureSwapChain chain) = 0;
  virtual void ovr_DestroyMirrorTexture(OvrSession session, OvrMirrorTexture mirror) = 0;

  // The library's utilities.
  virtual void GetEyePoses(OvrSession session, int64_t frameIndex, bool latencyMarker,
                           const OvrPosef hmdToEyePose[2], OvrPosef outEyePoses[2], double* outSensorSampleTime) = 0;
  virtual OvrMatrix4f Matrix4f_Projection(OvrFovPort fov, float zNear, float zFar, uint32_t projectionFlags) = 0;
  virtual OvrTimewarpProjectionDesc TimewarpProjectionDesc_FromProjection(OvrMatrix4f projection,
                                                                          uint32_t projectionFlags) = 0;

  // The GL variants the backend calls.
  virtual OvrResult ovr_CreateTextureSwapChainGL(OvrSession session, const OvrTextureSwapChainDesc* desc,
                                                 OvrTextureSwapChain* outChain) = 0;
  virtual OvrResult ovr_GetTextureSwapChainLength(OvrSession session, OvrTextureSwapChain chain, int32_t* length) = 0;
  // Valid indices run from 0 to one less than the length from ovr_GetTextureSwapChainLength: a
  // length of 3 allows 0, 1 and 2.
  virtual OvrResult ovr_GetTextureSwapChainBufferGL(OvrSession session, OvrTextureSwapChain chain, int32_t index,
                                                    uint32_t* outTexture) = 0;
  virtual OvrResult ovr_CreateMirrorTextureWithOptionsGL(OvrSession session, const OvrMirrorTextureDesc* desc,
                                                         OvrMirrorTexture* outMirror) = 0;
  virtual OvrResult ovr_GetMirrorTextureBufferGL(OvrSession session, OvrMirrorTexture mirror,
                                                 uint32_t* outTexture) = 0;
};

} // namespace ke::studio
