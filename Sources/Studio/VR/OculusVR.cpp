/*
 * Runs a VR headset session through the LibOVR call table in mApi, from start-up to a submitted
 * frame. The constructor opens the session; if that fails, mApi stays null, so check IsInitialized
 * before using the device. A frame goes in order: UpdateFrame waits, begins and samples poses; for
 * each view GetSwapChainTarget gives the image to draw into and Commit hands it over; SubmitFrame
 * ends the frame. These steps share frameIndex, the sampled eye poses and the swap chains, which
 * are built on first use and live until the destructor. Matrices kept here are in row-vector form,
 * while the runtime's are in column-vector form.
 */
#include "Studio/VR/OculusVR.h"

#include "Core/Log/Log.h"
#include "Core/Math/Frustum.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Core/Math/KmQuatMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::studio {

namespace {

// The production binding: the runtime exists only on Windows, so initialisation fails
// here and nothing past it is ever called.
class UnavailableOvrApi final : public OvrApi
{
public:
  // LibOVR results are failures when negative, so the constructor stops at this first call and the
  // device ends up uninitialised.
  OvrResult ovr_Initialize(const OvrInitParams*) override { return -3000; }
  void ovr_Shutdown() override {}
  void ovr_GetLastErrorInfo(OvrErrorInfo* info) override
  {
    *info = {};
    // The struct was zeroed just above and the copy stops one byte short of the buffer, so the
    // text stays null-terminated even if it is cut.
    info->result = -3000;
    std::strncpy(info->errorString, "the Oculus runtime is not available on this platform",
                 sizeof(info->errorString) - 1);
  }
  OvrResult ovr_Create(OvrSession*, uint64_t*) override { return -3000; }
  void ovr_Destroy(OvrSession) override {}
  OvrHmdDesc ovr_GetHmdDesc(OvrSession) override { return {}; }
  OvrSizei ovr_GetFovTextureSize(OvrSession, int32_t, OvrFovPort, float) override { return {}; }
  OvrResult ovr_GetSessionStatus(OvrSession, OvrSessionStatus*) override { return -3000; }
  OvrResult ovr_RecenterTrackingOrigin(OvrSession) override { return -3000; }
  OvrResult ovr_WaitToBeginFrame(OvrSession, int64_t) override { return -3000; }
  OvrResult ovr_BeginFrame(OvrSession, int64_t) override { return -3000; }
  OvrEyeRenderDesc ovr_GetRenderDesc2(OvrSession, int32_t, OvrFovPort) override { return {}; }
  double ovr_GetPredictedDisplayTime(OvrSession, int64_t) override { return 0; }
  OvrTrackingState ovr_GetTrackingState(OvrSession, double, bool) override { return {}; }
  OvrResult ovr_GetInputState(OvrSession, uint32_t, OvrInputState*) override { return -3000; }
  OvrResult ovr_GetTextureSwapChainCurrentIndex(OvrSession, OvrTextureSwapChain, int32_t*) override { return -3000; }
  OvrResult ovr_CommitTextureSwapChain(OvrSession, OvrTextureSwapChain) override { return -3000; }
  OvrResult ovr_EndFrame(OvrSession, int64_t, const void*, const OvrLayerHeader* const*, uint32_t) override
  {
    return -3000;
  }
  void ovr_DestroyTextureSwapChain(OvrSession, OvrTextureSwapChain) override {}
  void ovr_DestroyMirrorTexture(OvrSession, OvrMirrorTexture) override {}
  void GetEyePoses(OvrSession, int64_t, bool, const OvrPosef[2], OvrPosef out[2], double* time) override
  {
    // Outputs are filled although nothing was tracked, so a caller reads defined values.
    out[0] = out[1] = {};
    *time = 0;
  }
  OvrMatrix4f Matrix4f_Projection(OvrFovPort, float, float, uint32_t) override { return {}; }
  OvrTimewarpProjectionDesc TimewarpProjectionDesc_FromProjection(OvrMatrix4f, uint32_t) override { return {}; }
  OvrResult ovr_CreateTextureSwapChainGL(OvrSession, const OvrTextureSwapChainDesc*, OvrTextureSwapChain*) override
  {
    return -3000;
  }
  OvrResult ovr_GetTextureSwapChainLength(OvrSession, OvrTextureSwapChain, int32_t*) override { return -3000; }
  OvrResult ovr_GetTextureSwapChainBufferGL(OvrSession, OvrTextureSwapChain, int32_t, uint32_t*) override
  {
    return -3000;
  }
  OvrResult ovr_CreateMirrorTextureWithOptionsGL(OvrSession, const OvrMirrorTextureDesc*, OvrMirrorTexture*) override
  {
    return -3000;
  }
  OvrResult ovr_GetMirrorTextureBufferGL(OvrSession, OvrMirrorTexture, uint32_t*) override { return -3000; }
};

// Holds no state, so any number of devices can share this one instance.
UnavailableOvrApi gUnavailableApi;
// Not owned. Null selects gUnavailableApi when a device is constructed.
OvrApi* gInstalledApi = nullptr;

constexpr uint32_t kMirrorOptions = 9; // post-distortion image with the guardian

bool Usable(const render::ResourceRef& ref) { return ref.GetStorage() != nullptr; }

// v rotated by the rotation part of the row-vector matrix r (v * r).
TVector3<float> Rotate(const TVector3<float>& v, const TMatrix4<float>& r)
{
  // Uses just the upper 3x3 part, so a translation in row 3 has no effect: this suits directions,
  // and for positions the caller adds the offset itself.
  return {v.x * r(0, 0) + v.y * r(1, 0) + v.z * r(2, 0), v.x * r(0, 1) + v.y * r(1, 1) + v.z * r(2, 1),
          v.x * r(0, 2) + v.y * r(1, 2) + v.z * r(2, 2)};
}

TVector3<float> Rotate(const OvrQuatf& q, const TVector3<float>& v)
{
  const float qq[4] = {q.x, q.y, q.z, q.w}, vv[3] = {v.x, v.y, v.z};
  float out[3];
  KmQuatRotate(out, qq, vv);
  return {out[0], out[1], out[2]};
}

// The row-vector matrix of q: row i is the image of axis i.
TMatrix4<float> RowMatrix(const OvrQuatf& q)
{
  // Only rows 0 to 2 are written below. A caller that needs a translation must set row 3, as
  // UpdateControllers does.
  TMatrix4<float> m;
  for (int i = 0; i < 3; ++i) {
    TVector3<float> axis{0, 0, 0};
    axis[i] = 1;
    // Example: for a quarter turn that takes x to y, axis 0 gives row 0 = (0, 1, 0, 0), so (1, 0,
    // 0) times the matrix is (0, 1, 0).
    const TVector3<float> r = Rotate(q, axis);
    m.row[i] = {r.x, r.y, r.z, 0.0f};
  }
  return m;
}

TVector3<float> SafeNormalised(const TVector3<float>& v)
{
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // A zero vector comes back as zero instead of dividing by zero and spreading NaN through the eye
  // matrices.
  return length > 0 ? TVector3<float>{v.x / length, v.y / length, v.z / length} : TVector3<float>{0, 0, 0};
}

TMatrix4<float> Transposed(const OvrMatrix4f& m)
{
  // Turns a column-vector matrix of the runtime into the row-vector form: the element at row 2,
  // column 3 lands at row 3, column 2.
  TMatrix4<float> r;
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) r(row, c) = m.m[c][row];
  return r;
}

} // namespace

// A device copies the pointer in its constructor and uses it up to its destructor, so the
// installed object must outlive each device made with it. Devices that already exist keep the API
// they started with.
void OculusVR::InstallApi(OvrApi* api) { gInstalledApi = api; }

OculusVR::OculusVR()
{
  mApi = gInstalledApi ? gInstalledApi : &gUnavailableApi;
  OvrInitParams params;
  params.flags = 0x44; // request a version, focus aware
  params.requestedMinorVersion = 64;
  if (!OvrSuccess(mApi->ovr_Initialize(&params))) {
    KE_LOG_ERROR("OculusVR: ovr_Initialize failed");
    mApi = nullptr;
    return;
  }
  uint64_t luid = 0;
  if (!OvrSuccess(mApi->ovr_Create(&session, &luid))) {
    KE_LOG_ERROR("OculusVR: ovr_Create failed");
    session = nullptr;
    // Initialisation succeeded, so it has to be undone here: initialized is still false, and the
    // destructor will therefore not call ovr_Shutdown.
    mApi->ovr_Shutdown();
    mApi = nullptr;
    return;
  }
  hmdDesc = mApi->ovr_GetHmdDesc(session);
  const OvrSizei left = mApi->ovr_GetFovTextureSize(session, 0, hmdDesc.defaultEyeFov[0], 1.0f);
  (void)mApi->ovr_GetFovTextureSize(session, 1, hmdDesc.defaultEyeFov[1], 1.0f);
  // The left eye's size is used for both eyes. Negative sizes are clamped to 0 first, since the
  // cast would turn -1 into 4294967295.
  renderSize = {uint32_t(std::max(left.w, 0)), uint32_t(std::max(left.h, 0))};
  initialized = true;
}

OculusVR::~OculusVR()
{
  // Order matters: chains and mirror texture belong to the session and must go before ovr_Destroy,
  // and ovr_Shutdown comes last. After a failed constructor session is null and initialized false,
  // so mApi, then null, is not touched.
  if (session) {
    ReleaseSwapChain();
    ReleaseMirror();
    mApi->ovr_Destroy(session);
  }
  if (initialized) mApi->ovr_Shutdown();
}

// The format must have two placeholders, first the result number and then the message. Call it
// right after the failing call, because the runtime reports its most recent error.
void OculusVR::LogFrameError(const char* format)
{
  OvrErrorInfo info;
  mApi->ovr_GetLastErrorInfo(&info);
  // Forces a terminator, so that the string can be logged even if the runtime filled the whole
  // buffer.
  info.errorString[sizeof(info.errorString) - 1] = 0;
  KE_LOG_ERROR(fmt::runtime(format), info.result, static_cast<const char*>(info.errorString));
}

VR::UpdateStatus OculusVR::UpdateFrame(const ke::CameraState& camera, float)
{
  // Chains are built on the first frame; later calls return at once.
  if (!CreateTextureSwapChain(renderSize)) return UpdateStatus::ShouldQuit;
  OvrSessionStatus status;
  if (!OvrSuccess(mApi->ovr_GetSessionStatus(session, &status))) return UpdateStatus::ShouldDestroy;
  if (status.shouldQuit) return UpdateStatus::ShouldQuit;
  // Answers the user's recentre request before this frame's poses are sampled, so they already use
  // the new origin.
  if (status.shouldRecenter) mApi->ovr_RecenterTrackingOrigin(session);
  // Leaves before the wait, so no frame is begun and frameIndex stays the same. The caller has
  // nothing to submit for this status.
  if (!status.isVisible) return UpdateStatus::NotVisible;
  if (!OvrSuccess(mApi->ovr_WaitToBeginFrame(session, frameIndex))) {
    LogFrameError("ovr_WaitToBeginFrame failed with error {} '{}'");
    return UpdateStatus::ShouldQuit;
  }
  if (!OvrSuccess(mApi->ovr_BeginFrame(session, frameIndex))) {
    LogFrameError("ovr_BeginFrame failed with error {} '{}'");
    return UpdateStatus::ShouldQuit;
  }
  OvrPosef hmdToEye[2];
  // The eye offsets are read again each frame, because the runtime can change them while running,
  // for example when the user adjusts the lens distance.
  for (int32_t eye = 0; eye < 2; ++eye)
    hmdToEye[eye] = mApi->ovr_GetRenderDesc2(session, eye, hmdDesc.defaultEyeFov[eye]).hmdToEyePose;
  // The poses and the sample time are kept in members because SubmitFrame must report the same
  // ones the images were drawn with; the runtime corrects for head movement from them.
  mApi->GetEyePoses(session, frameIndex, true, hmdToEye, eyeRenderPoses.data(), &sensorSampleTime);

  const EulerPose transform = GetEulerDegAndPosFromMatrix(camera.GetWorldMatrix());
  UpdateViews(transform, camera.GetFrustum().GetNearPlane(), camera.GetFrustum().GetFarPlane());
  UpdateControllers(transform);

  const DrawableSize window = MainWindowDrawableSize;
  auto* target = static_cast<render::RenderTargetBase*>(mirrorTarget.GetStorage());
  // Rebuilds the mirror when it is missing or when the window size or options changed. The result
  // is ignored: without a mirror the headset still gets its frame, and the next UpdateFrame tries
  // again. The int64_t casts keep the unsigned target size from being compared directly with the
  // signed window size.
  if (!target || int64_t(target->Description().width) != window.width ||
      int64_t(target->Description().height) != window.height || mirrorOptions != kMirrorOptions)
    CreateMirrorTarget({uint32_t(std::max(window.width, 0)), uint32_t(std::max(window.height, 0))}, kMirrorOptions);
  return UpdateStatus::Ok;
}

// Places both eyes in the world by treating the camera as the origin of tracking space: each eye
// pose is turned by the camera rotation and then moved by the camera position.
void OculusVR::UpdateViews(const EulerPose& camera, float nearZ, float farZ)
{
  const TMatrix4<float> c = MakeRotationFromEulerDeg(camera.angles);
  for (int eye = 0; eye < 2; ++eye) {
    const OvrPosef& pose = eyeRenderPoses[eye];
    const TVector3<float> p{pose.position.x, pose.position.y, pose.position.z};
    // Example: with an unrotated camera at (5, 0, 0) and an eye at (0, 1.6, 0), e is (5, 1.6, 0).
    const TVector3<float> e = Rotate(p, c) + camera.position;
    // M = C * Q on column vectors: Q first, then the camera rotation.
    const TVector3<float> u = Rotate(Rotate(pose.orientation, {0, 1, 0}), c);
    const TVector3<float> d = Rotate(Rotate(pose.orientation, {0, 0, -1}), c);
    // The eye looks along its negative z axis, so z is the reversed view direction. With no
    // rotation d is (0, 0, -1), z is (0, 0, 1), x = u cross z = (1, 0, 0) and y = z cross x = (0,
    // 1, 0).
    const TVector3<float> z = SafeNormalised({-d.x, -d.y, -d.z});
    const TVector3<float> x = SafeNormalised(u.Cross(z));
    const TVector3<float> y = z.Cross(x);
    const TMatrix4<float> view(x.x, x.y, x.z, -x.Dot(e), y.x, y.y, y.z, -y.Dot(e), z.x, z.y, z.z, -z.Dot(e), 0, 0,
                               0, 1);
    // The view matrix is in column-vector form with its translation in column 3. Inverting gives
    // eye to world, and transposing moves the translation to row 3, here (e.x, e.y, e.z, 1).
    eyeWorldMatrices[eye] = view.GetInverted().Transpose();
    const OvrMatrix4f projection = mApi->Matrix4f_Projection(hmdDesc.defaultEyeFov[eye], nearZ, farZ, 0);
    eyeProjections[eye] = Transposed(projection);
    // One descriptor serves the whole layer, so the value from eye 1 is the one that SubmitFrame
    // sends.
    projectionDesc = mApi->TimewarpProjectionDesc_FromProjection(projection, 0);
  }
}

void OculusVR::UpdateControllers(const EulerPose& camera)
{
  const OvrTrackingState tracking =
      mApi->ovr_GetTrackingState(session, mApi->ovr_GetPredictedDisplayTime(session, 0), true);
  const TMatrix4<float> c = MakeRotationFromEulerDeg(camera.angles);
  for (int side = 0; side < 2; ++side) {
    const OvrPosef& hand = tracking.handPoses[side].thePose;
    VRPose& pose = controllerPoses[side];
    pose.valid = true;
    // In row-vector order the left factor acts first: the hand's own rotation, then the camera's.
    pose.matrix = RowMatrix(hand.orientation) * c;
    const TVector3<float> p =
        Rotate(TVector3<float>{hand.position.x, hand.position.y, hand.position.z}, c) + camera.position;
    // Replaces the whole last row, so what RowMatrix left there does not matter.
    pose.matrix.row[3] = {p.x, p.y, p.z, 1.0f};
  }
  // Cleared before the query, so a failed read reports released buttons and centred sticks, not
  // the previous frame's input.
  controllerStates = {};
  OvrInputState input;
  if (!OvrSuccess(mApi->ovr_GetInputState(session, kOvrControllerTypeTouch, &input))) return;
  VRControllerState& left = controllerStates[0];
  VRControllerState& right = controllerStates[1];
  const uint32_t b = input.buttons;
  // Both hands use the same bit layout: 1 and 2 for the face buttons, 4 for Enter or Home, 8 for
  // the thumbstick and 16 for the shoulder. Example: A held with the right thumbstick pressed
  // gives 1 | 8 = 9.
  right.buttons = ((b & kOvrButtonA) ? 1u : 0u) | ((b & kOvrButtonB) ? 2u : 0u) | ((b & kOvrButtonRThumb) ? 8u : 0u) |
                  ((b & kOvrButtonRShoulder) ? 16u : 0u) | ((b & kOvrButtonEnter) ? 4u : 0u);
  left.buttons = ((b & kOvrButtonX) ? 1u : 0u) | ((b & kOvrButtonY) ? 2u : 0u) | ((b & kOvrButtonLThumb) ? 8u : 0u) |
                 ((b & kOvrButtonLShoulder) ? 16u : 0u) | ((b & kOvrButtonHome) ? 4u : 0u);
  for (int side = 0; side < 2; ++side) {
    controllerStates[side].grip = input.handTrigger[side];
    controllerStates[side].trigger = input.indexTrigger[side];
    controllerStates[side].thumbstick = {input.thumbstick[side].x, input.thumbstick[side].y};
  }
}

bool OculusVR::SubmitFrame()
{
  OvrLayerEyeFovDepth layer;
  layer.header.type = 2;
  layer.header.flags = 2;
  for (int eye = 0; eye < 2; ++eye) {
    // With multiview both eyes would share chain 0; otherwise each eye has its own.
    const int chain = IsMultiviewEnabled() ? 0 : eye;
    layer.colorTexture[eye] = colorChains[chain];
    layer.depthTexture[eye] = depthChains[chain];
    layer.viewport[eye] = {0, 0, int32_t(renderSize.width), int32_t(renderSize.height)};
    layer.fov[eye] = hmdDesc.defaultEyeFov[eye];
    // Must be the pose this frame was rendered with, not a newer one.
    layer.renderPose[eye] = eyeRenderPoses[eye];
  }
  layer.sensorSampleTime = sensorSampleTime;
  layer.projectionDesc = projectionDesc;
  // The runtime takes layers as header pointers and tells the real layer struct from header.type.
  const OvrLayerHeader* layers[1] = {&layer.header};
  // Closes the frame begun in UpdateFrame under the same frameIndex. On failure the mirror copy is
  // skipped and the index does not advance.
  if (!OvrSuccess(mApi->ovr_EndFrame(session, frameIndex, nullptr, layers, 1))) {
    KE_LOG_WARN("ovr_EndFrame failed");
    return false;
  }
  auto* mirror = static_cast<render::RenderTargetBase*>(mirrorTarget.GetStorage());
  render::BackendBase* backend = VRRenderBackend();
  if (mirror && backend) {
    const DrawableSize window = MainWindowDrawableSize;
    // The first rectangle starts at the bottom edge with a negative height, which flips the image
    // vertically: for a window 1080 high it runs from 1080 back to 0.
    backend->BlitRenderTarget(mirror, {0, window.height, window.width, -window.height}, nullptr,
                              {0, 0, window.width, window.height}, 8, 1);
  }
  // The wait, begin, pose and end calls of one frame have to use the same number, so it moves on
  // only after the frame has ended.
  ++frameIndex;
  return false;
}

// Returns the native handle of the image to draw into for this view, or 0 if there is none. Any
// nonzero view means the right eye. Ask again each frame and before Commit, since committing moves
// the chain to its next image.
uint64_t OculusVR::GetSwapChainTarget(uint32_t view)
{
  if (!CreateTextureSwapChain(renderSize)) return 0;
  const uint32_t v = view ? 1 : 0;
  int32_t index = 0;
  if (!OvrSuccess(mApi->ovr_GetTextureSwapChainCurrentIndex(session, colorChains[v], &index))) return 0;
  // Guards the lookup, because the target list can be shorter than the chain if colour and depth
  // image counts differ.
  if (index < 0 || size_t(index) >= renderTargets[v].size()) return 0;
  auto* target = static_cast<render::RenderTargetBase*>(renderTargets[v][size_t(index)].GetStorage());
  render::BackendBase* backend = VRRenderBackend();
  return target && backend ? backend->NativeRenderTargetHandle(target) : 0;
}

void OculusVR::Commit(uint32_t view)
{
  const uint32_t v = view ? 1 : 0;
  if (!session || !colorChains[v]) return;
  mApi->ovr_CommitTextureSwapChain(session, colorChains[v]);
  // Depth is committed along with colour to keep the two chains in step: GetSwapChainTarget reads
  // the colour index alone and uses it for a target that pairs both.
  mApi->ovr_CommitTextureSwapChain(session, depthChains[v]);
}

void OculusVR::ReleaseSwapChain()
{
  if (!session) return;
  for (int c = 0; c < 2; ++c) {
    // Released from the outside in: the targets refer to the textures, and the textures wrap
    // images owned by the chains destroyed below.
    renderTargets[c].clear();
    colorTextures[c].clear();
    depthTextures[c].clear();
    if (colorChains[c]) mApi->ovr_DestroyTextureSwapChain(session, colorChains[c]);
    if (depthChains[c]) mApi->ovr_DestroyTextureSwapChain(session, depthChains[c]);
    colorChains[c] = depthChains[c] = nullptr;
  }
  // Marks the chains as missing, so the next CreateTextureSwapChain builds them anew.
  swapChainLength = -1;
}

// Builds the chains and one render target per image, or does nothing if they exist. A new size
// therefore takes effect only after ReleaseSwapChain.
bool OculusVR::CreateTextureSwapChain(const VRRenderSize& size)
{
  if (swapChainLength > 0) return true;
  // Clears the remains of an incomplete set before building again.
  ReleaseSwapChain();
  render::BackendBase* backend = VRRenderBackend();
  if (!backend) return false;
  const bool multiview = IsMultiviewEnabled();
  const int chains = multiview ? 1 : 2;
  const int32_t layers = multiview ? 2 : 1;
  for (int c = 0; c < chains; ++c) {
    render::VrSwapchainRequest request;
    request.ovr = mApi;
    request.session = session;
    request.multiview = multiview;
    request.chainDesc.type = 0;
    request.chainDesc.arraySize = layers;
    request.chainDesc.width = int32_t(size.width);
    request.chainDesc.height = int32_t(size.height);
    request.chainDesc.mipLevels = 1;
    request.chainDesc.sampleCount = 1;
    // This class itself only ever sets swapChainLength to -1, so the positive value that marks the
    // chains as built has to come through this pointer.
    request.imageCount = &swapChainLength;

    request.chainDesc.format = 5;
    request.textures = &colorTextures[c];
    colorChains[c] = reinterpret_cast<OvrTextureSwapChain>(backend->OculusCreateSwapchain(request));
    if (!colorChains[c]) {
      KE_LOG_ERROR("OculusCreateTextureChain failed");
      // Drops everything made so far, including the first eye's chains when the second eye fails,
      // so a partial set never remains.
      ReleaseSwapChain();
      return false;
    }
    request.chainDesc.format = 12;
    request.textures = &depthTextures[c];
    depthChains[c] = reinterpret_cast<OvrTextureSwapChain>(backend->OculusCreateSwapchain(request));
    if (!depthChains[c]) {
      KE_LOG_ERROR("OculusCreateTextureChain failed");
      ReleaseSwapChain();
      return false;
    }
    // Image k of the colour chain is paired with image k of the depth chain, and only indices
    // present in both get a target.
    const size_t images = std::min(colorTextures[c].size(), depthTextures[c].size());
    for (size_t k = 0; k < images; ++k) {
      render::RenderTargetStorageDescription d;
      d.width = size.width;
      d.height = size.height;
      d.layers = 1;
      d.attachmentMask = 12;
      renderTargets[c].push_back(backend->CreateRenderTargetRef(
          d, {depthTextures[c][k].Handle(), colorTextures[c][k].Handle()}, "Oculus Target"));
    }
  }
  return true;
}

void OculusVR::ReleaseMirror()
{
  if (!session) return;
  // The target goes before the texture it was built on, and both before the runtime's handle.
  mirrorTarget.Reset();
  mirrorTexture.Reset();
  if (mirrorTextureHandle) mApi->ovr_DestroyMirrorTexture(session, mirrorTextureHandle);
  mirrorTextureHandle = nullptr;
}

bool OculusVR::CreateMirrorTarget(const VRRenderSize& size, uint32_t options)
{
  ReleaseMirror();
  // Remembered even if creation fails; the empty mirrorTarget is then what makes UpdateFrame try
  // again.
  mirrorOptions = options;
  render::BackendBase* backend = VRRenderBackend();
  if (!backend) return false;
  render::VrSwapchainRequest request;
  request.ovr = mApi;
  request.session = session;
  request.mirrorDesc.format = 5;
  request.mirrorDesc.width = int32_t(size.width);
  request.mirrorDesc.height = int32_t(size.height);
  request.mirrorDesc.mirrorOptions = options;
  request.texture = &mirrorTexture;
  mirrorTextureHandle = reinterpret_cast<OvrMirrorTexture>(backend->OculusCreateMirrorTexture(request));
  if (!mirrorTextureHandle) return false;
  render::RenderTargetStorageDescription d;
  d.width = size.width;
  d.height = size.height;
  d.layers = 1;
  d.attachmentMask = 8;
  // Without a usable texture mirrorTarget stays empty, and SubmitFrame then leaves out the copy to
  // the window.
  if (Usable(mirrorTexture))
    mirrorTarget = backend->CreateRenderTargetRef(d, {mirrorTexture.Handle()}, "Oculus Mirror Target");
  return true;
}

} // namespace ke::studio
