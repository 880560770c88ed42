/*
 * Drives an OpenVR headset through an exchangeable API object: the constructor starts the runtime
 * and reads the eye size, UpdateFrame turns tracked poses into eye matrices, projections and
 * controller states, and SubmitFrame passes the eye textures to the render backend. The device
 * indices found during a frame link these steps, since the view update and the controller getters
 * look poses up through them. Eye textures are built on first use and then kept, while the mirror
 * target is rebuilt whenever the window size differs from its own. With no API installed, a
 * built-in one refuses initialisation and the device stays uninitialised.
 */
#include "Studio/VR/OpenVR.h"

#include "Core/Log/Log.h"
#include "Core/Math/Frustum.h"
#include "Render/Backend/Common/BackendBase.h"

#include <cmath>
#include <fmt/format.h>

namespace ke::studio {

namespace {

// The production binding: this platform has neither the OpenVR library nor a runtime,
// so initialisation always reports the runtime missing.
class UnavailableOpenVRApi final : public OpenVRApi
{
public:
  static constexpr int32_t kInitErrorInstallationNotFound = 100;

  // Token 0 is also what VR_GetInitToken returns below, so LookUpInterface never sees a token
  // change with this API.
  uint32_t VR_InitInternal2(int32_t* error, int32_t, const char*) override
  {
    if (error) *error = kInitErrorInstallationNotFound;
    return 0;
  }
  bool VR_IsInterfaceVersionValid(const char*) override { return false; }
  void* VR_GetGenericInterface(const char*, int32_t* error) override
  {
    if (error) *error = kInitErrorInstallationNotFound;
    return nullptr;
  }
  const char* VR_GetVRInitErrorAsEnglishDescription(int32_t error) override
  {
    return error == kOpenVRInitErrorNone ? "No Error (0)"
                                         : "the OpenVR runtime is not available on this platform";
  }
  void VR_ShutdownInternal() override {}
  uint32_t VR_GetInitToken() override { return 0; }
  void GetRecommendedRenderTargetSize(uint32_t* w, uint32_t* h) override { *w = *h = 0; }
  OpenVRMatrix44 GetProjectionMatrix(int32_t, float, float) override { return {}; }
  OpenVRMatrix34 GetEyeToHeadTransform(int32_t) override { return {}; }
  bool PollNextEvent(OpenVREvent*, uint32_t) override { return false; }
  bool IsTrackedDeviceConnected(uint32_t) override { return false; }
  uint32_t GetTrackedDeviceClass(uint32_t) override { return 0; }
  int32_t GetControllerRoleForTrackedDeviceIndex(uint32_t) override { return 0; }
  bool GetControllerState(uint32_t, OpenVRControllerState*, uint32_t) override { return false; }
  int32_t WaitGetPoses(OpenVRTrackedDevicePose*, uint32_t, OpenVRTrackedDevicePose*, uint32_t) override { return 1; }
  int32_t Submit(int32_t, const OpenVRTexture*, const void*, int32_t) override { return 1; }
};

UnavailableOpenVRApi gUnavailableApi;
OpenVRApi* gInstalledApi = nullptr;

// Transposes the runtime's column-vector matrix into the row-vector form used here, with the
// translation in the last row. A translation of m[0][3] = 2, m[1][3] = 1.5, m[2][3] = -1 becomes
// row 3 = {2, 1.5, -1, 1}. In products of such matrices the left factor applies first.
TMatrix4<float> RowVectorFrom34(const OpenVRMatrix34& m)
{
  TMatrix4<float> r;
  for (int row = 0; row < 3; ++row) r.row[row] = {m.m[0][row], m.m[1][row], m.m[2][row], 0.0f};
  r.row[3] = {m.m[0][3], m.m[1][3], m.m[2][3], 1.0f};
  return r;
}

// Creation failures show up as a reference without storage, so each created resource goes through
// this test before use.
bool Usable(const render::ResourceRef& ref) { return ref.GetStorage() != nullptr; }

// Usage bits of the eye and mirror textures: attachments the views draw into that are
// also read (sampled or copied) when the frame is handed on; a device that checks them
// (WebGPU) renders into nothing without them.
constexpr uint32_t kDepthUsage = 35;
constexpr uint32_t kColourUsage = 19;

// One layer and one mip level, since each eye has a texture of its own. The usage bits follow from
// the format: anything but Depth24Stencil8 is treated as colour.
render::TextureDescription EyeTexture(PixelFormat format, const VRRenderSize& size)
{
  render::TextureDescription d;
  d.type = render::TextureType::Texture2D;
  d.format = format;
  d.usageFlags = format == PixelFormat::Depth24Stencil8 ? kDepthUsage : kColourUsage;
  d.width = size.width;
  d.height = size.height;
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  return d;
}

} // namespace

// Keeps the bare pointer without owning it. A device copies it at construction, so a live device
// goes on with its old API, which has to outlive it.
void OpenVR::InstallApi(OpenVRApi* api) { gInstalledApi = api; }

// Returns the cached interface and asks the runtime only while the slot is empty, so a failed
// lookup is tried again on the next call. Any version string other than the system one lands in
// the compositor slot; a third interface would need its own.
void* OpenVR::LookUpInterface(const char* version)
{
  // A new token means the runtime was restarted or shut down since the pointers were fetched, so
  // both are dropped before either can be used.
  if (mApi->VR_GetInitToken() != mContextToken) {
    mContextToken = mApi->VR_GetInitToken();
    mCachedSystem = mCachedCompositor = nullptr;
  }
  const bool isSystem = std::string_view(version) == kOpenVRSystemVersion;
  void*& cached = isSystem ? mCachedSystem : mCachedCompositor;
  if (!cached) {
    int32_t error = 0;
    cached = mApi->VR_GetGenericInterface(version, &error);
    if (error != kOpenVRInitErrorNone) cached = nullptr;
  }
  return cached;
}

// Each failure returns with initialized still false. The system pointer is set before the
// compositor is checked, so a device without a compositor still shuts the runtime down in its
// destructor.
OpenVR::OpenVR()
{
  mApi = gInstalledApi ? gInstalledApi : &gUnavailableApi;
  int32_t error = kOpenVRInitErrorNone;
  mContextToken = mApi->VR_InitInternal2(&error, 1, nullptr);
  mCachedSystem = mCachedCompositor = nullptr;
  if (error == kOpenVRInitErrorNone) {
    if (mApi->VR_IsInterfaceVersionValid(kOpenVRSystemVersion)) {
      system = LookUpInterface(kOpenVRSystemVersion);
    } else {
      // The runtime did start, but system stays null on this path and the destructor would skip
      // the shutdown, so it happens here.
      mApi->VR_ShutdownInternal();
      error = kOpenVRInitErrorInterfaceNotFound;
    }
  }
  if (error != kOpenVRInitErrorNone) {
    KE_LOG_ERROR("OpenVR: vr::VR_Init failed with error '{}'", mApi->VR_GetVRInitErrorAsEnglishDescription(error));
    return;
  }
  if (!LookUpInterface(kOpenVRCompositorVersion)) {
    KE_LOG_ERROR("OpenVR: vr::VRCompositor failed");
    return;
  }
  mApi->GetRecommendedRenderTargetSize(&renderSize.width, &renderSize.height);
  // Published last, so a device that failed a check above does not become the current API.
  OpenVRApi::Current() = mApi;
  initialized = true;
}

OpenVR::~OpenVR()
{
  // The graphics resources are released while the runtime is still up; the shutdown comes after
  // them.
  ReleaseSwapChain();
  mirrorTarget.Reset();
  mirrorTexture.Reset();
  if (system) mApi->VR_ShutdownInternal();
  // Cleared only if this device published it and it still names the same API, so a different API
  // set since then is left alone.
  if (OpenVRApi::Current() == mApi && initialized) OpenVRApi::Current() = nullptr;
}

const VRPose& OpenVR::GetControllerPose(uint32_t side) const
{
  // Side 0 is the left hand and 1 the right. Any other side gives ~0u, which fails the range test
  // just as a hand not found this frame does, and both get the default pose.
  const uint32_t index = side == 0 ? leftHandIndex : side == 1 ? rightHandIndex : ~0u;
  return index < kOpenVRMaxTrackedDevices ? devicePoses[index] : DefaultPose();
}

const VRControllerState& OpenVR::GetControllerState(uint32_t side) const
{
  return side <= 1 ? controllerStates[side] : DefaultControllerState();
}

// Only logs. Device indices are searched for anew each frame, so activation and removal need no
// bookkeeping here.
void OpenVR::ProcessVREvent(const OpenVREvent& event)
{
  switch (event.eventType) {
    case 100: KE_LOG_INFO("Device {} activated", event.trackedDeviceIndex); break;
    case 101: KE_LOG_INFO("Device {} deactivated", event.trackedDeviceIndex); break;
    case 102: KE_LOG_INFO("Device {} updated.", event.trackedDeviceIndex); break;
    default: break;
  }
}

VR::UpdateStatus OpenVR::UpdateFrame(const ke::CameraState& camera, float)
{
  if (!CreateTextureSwapChain(renderSize)) return UpdateStatus::ShouldQuit;
  OpenVREvent event;
  while (mApi->PollNextEvent(&event, sizeof(event))) ProcessVREvent(event);

  // Reset before the search, so a controller that was switched off or changed hands does not keep
  // last frame's index.
  hmdIndex = leftHandIndex = rightHandIndex = ~0u;
  // Blocks until the compositor lets the next frame begin, which paces the loop. Only render poses
  // are wanted, hence the null second array with count 0.
  mApi->WaitGetPoses(mRenderPoses.data(), kOpenVRMaxTrackedDevices, nullptr, 0);
  for (uint32_t i = 0; i < kOpenVRMaxTrackedDevices; ++i) {
    VRPose& pose = devicePoses[i];
    // A device that is disconnected or has lost tracking keeps its old matrix and velocity, and
    // only the valid flag marks them as stale. It also drops out of the role search below, so its
    // index stays ~0u for this frame.
    if (!mApi->IsTrackedDeviceConnected(i)) {
      pose.valid = false;
      continue;
    }
    const OpenVRTrackedDevicePose& p = mRenderPoses[i];
    pose.valid = p.poseIsValid;
    if (!pose.valid) continue;
    pose.matrix = RowVectorFrom34(p.deviceToAbsoluteTracking);
    pose.velocity = {p.velocity[0], p.velocity[1], p.velocity[2]};
    pose.angularVelocity = {p.angularVelocity[0], p.angularVelocity[1], p.angularVelocity[2]};
    const uint32_t deviceClass = mApi->GetTrackedDeviceClass(i);
    if (deviceClass == kOpenVRTrackedDeviceClassHMD) {
      hmdIndex = i;
    } else if (deviceClass == kOpenVRTrackedDeviceClassController) {
      const int32_t role = mApi->GetControllerRoleForTrackedDeviceIndex(i);
      // If two devices report the same role, the one with the higher index wins, because the loop
      // overwrites.
      if (role == kOpenVRRoleLeftHand) leftHandIndex = i;
      else if (role == kOpenVRRoleRightHand) rightHandIndex = i;
    }
  }

  const EulerPose transform = GetEulerDegAndPosFromMatrix(camera.GetWorldMatrix());
  UpdateViews(transform, camera.GetFrustum().GetNearPlane(), camera.GetFrustum().GetFarPlane());

  // Cleared first, so a hand that is missing or whose state cannot be read reports the default
  // state instead of last frame's buttons.
  controllerStates = {};
  const uint32_t hands[2] = {leftHandIndex, rightHandIndex};
  for (int side = 0; side < 2; ++side) {
    if (hands[side] >= kOpenVRMaxTrackedDevices) continue;
    OpenVRControllerState s;
    if (!mApi->GetControllerState(hands[side], &s, sizeof(s))) continue;
    VRControllerState& out = controllerStates[side];
    // Grip sets bit 1 and the menu button bit 2, so both held gives 3. The trigger is read from
    // axis 1 and the thumbstick from axis 0.
    if (s.buttonPressed & kOpenVRButtonGrip) out.buttons |= 1;
    if (s.buttonPressed & kOpenVRButtonApplicationMenu) out.buttons |= 2;
    out.trigger = s.axis[1].x;
    out.thumbstick = {s.axis[0].x, s.axis[0].y};
  }

  const DrawableSize window = MainWindowDrawableSize;
  auto* target = static_cast<render::RenderTargetBase*>(mirrorTarget.GetStorage());
  // Also true when there is no target yet, so a failed creation is tried again next frame. The
  // widening to int64_t keeps a negative window size from wrapping in the comparison.
  if (!target || int64_t(target->Description().width) != window.width ||
      int64_t(target->Description().height) != window.height)
    CreateMirrorTarget({uint32_t(std::max(window.width, 0)), uint32_t(std::max(window.height, 0))});
  return UpdateStatus::Ok;
}

// Moves the head and hands from tracking space into the world. The matrices in devicePoses are
// overwritten in place, so this may run only once per pose update; a second call would apply the
// camera twice.
void OpenVR::UpdateViews(const EulerPose& camera, float nearZ, float farZ)
{
  // A half turn about Y, applied before the camera transform. With c = -1 and s close to 0, the
  // point (1, 2, 3) becomes (-1, 2, -3).
  static const TMatrix4<float> halfTurn = [] {
    const float pi = 3.14159265358979323846f;
    const float c = std::cos(pi), s = std::sin(pi);
    return TMatrix4<float>(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1);
  }();
  const TMatrix4<float> base = halfTurn * MakeTransformFromEulerDeg(camera);
  if (hmdIndex < kOpenVRMaxTrackedDevices) {
    VRPose& head = devicePoses[hmdIndex];
    head.matrix = head.valid ? head.matrix * base : base;
    for (int32_t eye = 0; eye < 2; ++eye) {
      // Read left to right: the eye offset, then the head, then the camera already contained in
      // head.matrix. This way the offset turns with the head.
      eyeWorldMatrices[eye] = RowVectorFrom34(mApi->GetEyeToHeadTransform(eye)) * head.matrix;
      const OpenVRMatrix44 p = mApi->GetProjectionMatrix(eye, nearZ, farZ);
      TMatrix4<float>& out = eyeProjections[eye];
      // Transposed like the poses: p.m[0][2] lands in out(2, 0).
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = p.m[c][r];
    }
  }
  for (uint32_t hand : {leftHandIndex, rightHandIndex})
    if (hand < kOpenVRMaxTrackedDevices) devicePoses[hand].matrix = devicePoses[hand].matrix * base;
}

bool OpenVR::SubmitFrame()
{
  render::BackendBase* backend = VRRenderBackend();
  if (!backend) return false;
  // Both eyes have to be accepted before the mirror is drawn; the first refusal leaves at once.
  for (int32_t eye = 0; eye < 2; ++eye) {
    auto* texture = static_cast<render::TextureBase*>(colorTextures[eye].GetStorage());
    if (!backend->OpenVRSubmit(eye, texture)) {
      KE_LOG_ERROR("OpenVR: OpenVRSubmit failed, did you implement it for your adapter?");
      return false;
    }
  }
  auto* mirror = static_cast<render::RenderTargetBase*>(mirrorTarget.GetStorage());
  auto* eye0 = static_cast<render::RenderTargetBase*>(renderTargets[0].GetStorage());
  auto* texture = static_cast<render::TextureBase*>(colorTextures[0].GetStorage());
  if (mirror && eye0 && texture) {
    const DrawableSize window = MainWindowDrawableSize;
    const render::TargetRect source{0, 0, int32_t(texture->Description().width),
                                    int32_t(texture->Description().height)};
    // The source is the whole of eye 0 and the destination the whole window, so the picture is
    // scaled separately in width and height.
    backend->BlitRenderTarget(eye0, source, nullptr, {0, 0, window.width, window.height}, 8, 1);
  }
  return false;
}

uint64_t OpenVR::GetSwapChainTarget(uint32_t view)
{
  // Builds the swap chain if needed, so a handle can be asked for before the first UpdateFrame. A
  // result of 0 means there is no target.
  if (!CreateTextureSwapChain(renderSize)) return 0;
  render::BackendBase* backend = VRRenderBackend();
  auto* target = static_cast<render::RenderTargetBase*>(renderTargets[view ? 1 : 0].GetStorage());
  return backend && target ? backend->NativeRenderTargetHandle(target) : 0;
}

// Also clears up a half-built chain, so it has to cope with empty references. The state of -1
// makes the next CreateTextureSwapChain build again.
void OpenVR::ReleaseSwapChain()
{
  for (int eye = 0; eye < 2; ++eye) {
    renderTargets[eye].Reset();
    colorTextures[eye].Reset();
    depthTextures[eye].Reset();
  }
  swapChainState = -1;
}

bool OpenVR::CreateTextureSwapChain(const VRRenderSize& size)
{
  // The size counts only while nothing is built; an existing chain is returned as it is, even for
  // a different size.
  if (swapChainState > 0) return true;
  ReleaseSwapChain();
  render::BackendBase* backend = VRRenderBackend();
  for (int eye = 0; eye < 2; ++eye) {
    const std::string depthName = fmt::format("OpenVR depth texture {}", eye);
    if (backend)
      depthTextures[eye] = backend->CreateTextureRef(EyeTexture(PixelFormat::Depth24Stencil8, size),
                                                     PixelFormat::Depth24Stencil8, nullptr, false, depthName.c_str());
    // Without a backend the depth reference is still empty and fails here, which is why the calls
    // below use the backend without a test.
    if (!Usable(depthTextures[eye])) {
      KE_LOG_ERROR("OpenVR: failed to create depth attachment texture {}", eye);
      ReleaseSwapChain();
      return false;
    }
    const std::string colorName = fmt::format("OpenVR color texture {}", eye);
    colorTextures[eye] = backend->CreateTextureRef(EyeTexture(PixelFormat::RGBA8888, size), PixelFormat::RGBA8888,
                                                   nullptr, false, colorName.c_str());
    if (!Usable(colorTextures[eye])) {
      KE_LOG_ERROR("OpenVR: failed to create color attachment texture {}", eye);
      ReleaseSwapChain();
      return false;
    }
    render::RenderTargetStorageDescription d;
    d.width = size.width;
    d.height = size.height;
    d.layers = 1;
    d.attachmentMask = 12;
    const std::string targetName = fmt::format("OpenVR target {}", eye);
    renderTargets[eye] = backend->CreateRenderTargetRef(
        d, {depthTextures[eye].Handle(), colorTextures[eye].Handle()}, targetName.c_str());
    if (!Usable(renderTargets[eye])) {
      KE_LOG_ERROR("OpenVR: failed to render target {}", eye);
      ReleaseSwapChain();
      return false;
    }
  }
  // Set only when both eyes are complete; each failure above has released everything, so no
  // partial chain remains.
  swapChainState = 1;
  return true;
}

bool OpenVR::CreateMirrorTarget(const VRRenderSize& size)
{
  // The old pair goes before the new one is made. After a failure mirrorTarget is empty, which
  // makes UpdateFrame try again and SubmitFrame skip the blit.
  mirrorTarget.Reset();
  mirrorTexture.Reset();
  render::BackendBase* backend = VRRenderBackend();
  if (backend)
    mirrorTexture = backend->CreateTextureRef(EyeTexture(PixelFormat::RGBA8888, size), PixelFormat::RGBA8888, nullptr,
                                              false, "OpenVR mirror texture");
  if (!Usable(mirrorTexture)) {
    KE_LOG_ERROR("OpenVR: failed to create VR mirror texture");
    return false;
  }
  render::RenderTargetStorageDescription d;
  d.width = size.width;
  d.height = size.height;
  d.layers = 1;
  d.attachmentMask = 8;
  mirrorTarget = backend->CreateRenderTargetRef(d, {mirrorTexture.Handle()}, "OpenVR mirror target");
  if (Usable(mirrorTarget)) return true;
  KE_LOG_ERROR("OpenVR: failed to create VR mirror target");
  return false;
}

} // namespace ke::studio
