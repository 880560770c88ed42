// The OpenXR device's swap chains and frame loop: wait, begin, locate the views, the eye
// matrices and poses, acquire and release per swap chain, and the end of frame with the
// passthrough and projection layers.
#include "Core/Math/Frustum.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Core/Math/KmQuatMath.h"
// Last: the GL binding brings the X11 headers and their macros.
#include "Studio/VR/OpenXRPrivate.h"


#include <cmath>
#include <fmt/format.h>

namespace ke::studio {

using namespace openxr;

namespace {

// SubmitFrame never calls this; GetSwapChainTarget does, before it casts the storage to a render
// target.
bool Usable(const render::ResourceRef& ref) { return ref.GetStorage() != nullptr; }

} // namespace

// The row-vector matrix of a pose: rows 0-2 the rotated axes, row 3 the position.
TMatrix4<float> OpenXRPoseMatrix(const ke::TQuaternion<float>& q, const TVector3<float>& p)
{
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  // The quaternion must have unit length, since nothing here normalizes it. A quarter turn about z
  // (z = w = 0.7071) gives row 0 = (0, 1, 0) and row 1 = (-1, 0, 0).
  return TMatrix4<float>(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0,  //
                         2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0,  //
                         2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0,  //
                         p.x, p.y, p.z, 1);
}

// World fields from the camera: rotation q_c * local, position p_c + q_c(scale * local).
void OpenXRWorldFromLocal(VRPose& pose, const ke::TQuaternion<float>& qc, const TVector3<float>& pc, float scale)
{
  const float cq[4] = {qc.x, qc.y, qc.z, qc.w};
  const float lq[4] = {pose.rotationLocal.x, pose.rotationLocal.y, pose.rotationLocal.z, pose.rotationLocal.w};
  float out[4];
  // Quaternion products do not commute: the camera goes on the left, so the local rotation acts
  // inside the camera's frame.
  KmQuatMultiply(out, cq, lq);
  pose.rotation = {out[0], out[1], out[2], out[3]};
  // Scale touches the offset and not the rotation. With scale 2, an unrotated camera at (10, 0, 0)
  // and a local position of (0, 1.5, 0), the world position is (10, 3, 0).
  const float v[3] = {pose.positionLocal.x * scale, pose.positionLocal.y * scale, pose.positionLocal.z * scale};
  float r[3];
  KmQuatRotate(r, cq, v);
  pose.position = {pc.x + r[0], pc.y + r[1], pc.z + r[2]};
  // Built from the two world fields just written, so it has to come last.
  pose.matrix = OpenXRPoseMatrix(pose.rotation, pose.position);
}

bool OpenXR::CreateTextureSwapChain(const VRRenderSize& size)
{
  // A nonzero count means the chains exist, which makes the calls from UpdateFrame and
  // GetSwapChainTarget cheap. A different size takes effect only after DestroySwapChain has reset
  // the count.
  if (mImageCount != 0) return true;
  // A chain that yielded no images leaves the count at 0 and leads back here. Clearing first keeps
  // the push_backs below from appending to older entries.
  DestroySwapChain();
  render::BackendBase* backend = VRRenderBackend();
  if (!backend) return false;
  const bool multiview = IsMultiviewEnabled();
  // Multiview uses one chain with a layer per eye, otherwise each eye has a chain of one layer. In
  // multiview slot 1 stays null, and UpdateView and Commit skip index 1 for that reason.
  const uint32_t chains = multiview ? 1 : 2;
  const uint32_t layers = multiview ? 2 : 1;
  for (uint32_t s = 0; s < chains; ++s) {
    render::VrSwapchainRequest request;
    request.xrSession = uint64_t(mSession);
    request.format = mSwapchainFormat;
    request.width = size.width;
    request.height = size.height;
    request.sampleCount = 1;
    request.arraySize = layers;
    // The backend fills this list during the call; its size is read right after as the image
    // count.
    request.textures = &mColorImages[s];
    mSwapchains[s] = reinterpret_cast<XrSwapchain>(backend->OpenXRCreateSwapchain(request));
    mImageCount = uint32_t(mColorImages[s].size());
    for (uint32_t i = 0; i < mImageCount; ++i) {
      render::TextureDescription d;
      d.type = multiview ? render::TextureType::Texture2DArray : render::TextureType::Texture2D;
      d.format = PixelFormat::Depth24Stencil8;
      d.usageFlags = 39; // a depth attachment that is also sampled and copied
      d.width = size.width;
      d.height = size.height;
      d.depth = 1;
      d.layers = layers;
      d.levelCount = 1;
      const std::string depthName = fmt::format("VR depth texture eye {}, texture {}", s, i);
      mDepthTextures[s].push_back(
          backend->CreateTextureRef(d, PixelFormat::Depth24Stencil8, nullptr, false, depthName.c_str()));
      render::RenderTargetStorageDescription t;
      t.width = size.width;
      t.height = size.height;
      t.layers = layers;
      t.attachmentMask = 12;
      const std::string targetName = fmt::format("VR render target eye {}, texture {}", s, i);
      // Target i wraps colour image i, so the index that xrAcquireSwapchainImage returns also
      // selects the render target. The depth handle comes first in the list.
      mRenderTargets[s].push_back(backend->CreateRenderTargetRef(
          t, {mDepthTextures[s].back().Handle(), mColorImages[s][i].Handle()}, targetName.c_str()));
    }
  }
  return true;
}

void OpenXR::DestroySwapChain()
{
  for (uint32_t s = 0; s < 2; ++s) {
    // The targets go before the textures they were built from, and the chain that owns the colour
    // images goes last.
    mRenderTargets[s].clear();
    mColorImages[s].clear();
    mDepthTextures[s].clear();
    if (mSwapchains[s] != XR_NULL_HANDLE) KE_XR_CHECK(xrDestroySwapchain(mSwapchains[s]));
    // The handle is dropped even when the destroy call failed and was logged, so a second call
    // finds nothing to destroy.
    mSwapchains[s] = XR_NULL_HANDLE;
  }
  mImageCount = 0;
}

VR::UpdateStatus OpenXR::UpdateFrame(const ke::CameraState& camera, float userScale)
{
  DeviceState& s = State();
  CreateTextureSwapChain(mRenderSize);
  mWorldScale = userScale;
  // Reset before the first return, so a flag left by the previous frame cannot make SubmitFrame
  // skip this one.
  mFrameEnded = false;
  // Events come before the two flags are read, so a change made while polling counts for this
  // frame.
  PollXrEvents();
  if (mExitRenderLoop) return UpdateStatus::ShouldQuit;
  if (!mSessionRunning) {
    KE_LOG_DEBUG("UpdateStatus::NotVisible because !mSessionRunning");
    return UpdateStatus::NotVisible;
  }
  PollXrActions();
  auto waitInfo = ke::XrMake<XrFrameWaitInfo>(XR_TYPE_FRAME_WAIT_INFO);
  // UpdateView, Commit and SubmitFrame read this state later in the frame, so it stays in a
  // member.
  mFrameState = ke::XrMake<XrFrameState>(XR_TYPE_FRAME_STATE);
  KE_XR_CHECK(xrWaitFrame(mSession, &waitInfo, &mFrameState));
  auto beginInfo = ke::XrMake<XrFrameBeginInfo>(XR_TYPE_FRAME_BEGIN_INFO);
  KE_XR_CHECK(xrBeginFrame(mSession, &beginInfo));
  // The frame is already begun and stays open on this return. SubmitFrame must still be called,
  // and it ends the frame with no layers.
  if (mFrameState.shouldRender != XR_TRUE) {
    KE_LOG_DEBUG("UpdateStatus::ShouldNotRender because mFrameState.shouldRender != XR_TRUE");
    return UpdateStatus::ShouldNotRender;
  }

  if (s.views.size() != mViewConfigViews.size()) s.views.assign(mViewConfigViews.size(), ke::XrMake<XrView>(XR_TYPE_VIEW));
  auto locateInfo = ke::XrMake<XrViewLocateInfo>(XR_TYPE_VIEW_LOCATE_INFO);
  locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  // The views are asked for at the time the frame will be shown, not at the current time.
  locateInfo.displayTime = mFrameState.predictedDisplayTime;
  locateInfo.space = mAppSpace;
  auto viewState = ke::XrMake<XrViewState>(XR_TYPE_VIEW_STATE);
  uint32_t located = 0;
  for (XrView& v : s.views) v.type = XR_TYPE_VIEW;
  // A failed call counts as no views and so takes the not-visible path below.
  if (!KE_XR_CHECK(xrLocateViews(mSession, &locateInfo, &viewState, uint32_t(s.views.size()), &located, s.views.data())))
    located = 0;
  located = std::min<uint32_t>(located, uint32_t(s.views.size()));
  const XrViewStateFlags both = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
  // Both bits are needed: a valid orientation without a position still ends the frame here. The
  // loops below index views 0 and 1, hence the minimum of two.
  if ((viewState.viewStateFlags & both) != both || located < 2) {
    KE_LOG_DEBUG("UpdateStatus::NotVisible because no valid tracking poses");
    // Nothing is prepared for a frame that is not visible, so the begun frame ends here,
    // empty, rather than stay open until the runtime refuses the next begin.
    auto endInfo = ke::XrMake<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
    endInfo.displayTime = mFrameState.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    KE_XR_CHECK(xrEndFrame(mSession, &endInfo));
    // SubmitFrame returns early on this flag, so the frame is not ended twice.
    mFrameEnded = true;
    return UpdateStatus::NotVisible;
  }

  mProjectionViews.resize(located);
  const TMatrix4<float> world = camera.GetWorldMatrix();
  float qc4[4];
  ke::Quat::FromMatrix(qc4, &world.row[0][0]);
  const ke::TQuaternion<float> qc{qc4[0], qc4[1], qc4[2], qc4[3]};
  const TVector3<float> pc{world(3, 0), world(3, 1), world(3, 2)};
  const float n = camera.GetFrustum().GetNearPlane(), f = camera.GetFrustum().GetFarPlane();
  const bool multiview = IsMultiviewEnabled();
  for (uint32_t e = 0; e < 2; ++e) {
    const XrView& view = s.views[e];
    XrCompositionLayerProjectionView& pv = mProjectionViews[e];
    pv = ke::XrMake<XrCompositionLayerProjectionView>(XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW);
    // The layer gets the pose as located in mAppSpace, without camera or user scale. Those go into
    // mEyePoses alone, because the runtime composes with tracked poses.
    pv.pose = view.pose;
    pv.fov = view.fov;
    pv.subImage.swapchain = mSwapchains[multiview ? 0 : e];
    pv.subImage.imageRect.offset = {0, 0};
    pv.subImage.imageRect.extent = {int32_t(mRenderSize.width), int32_t(mRenderSize.height)};
    // In multiview both views name chain 0 and differ by layer; otherwise they name different
    // chains and layer 0.
    pv.subImage.imageArrayIndex = multiview ? e : 0;

    // The angles are signed, with left and down usually negative, so tr - tl is the full width.
    // For tl = -1 and tr = 0.5, m[0] is 2 / 1.5 = 1.333 and m[8] is -0.5 / 1.5 = -0.333, the shift
    // of an off-centre eye.
    const float tl = std::tan(view.fov.angleLeft), tr = std::tan(view.fov.angleRight);
    const float tu = std::tan(view.fov.angleUp), td = std::tan(view.fov.angleDown);
    float m[16] = {};
    m[0] = 2 / (tr - tl);
    m[5] = 2 / (tu - td);
    m[8] = (tr + tl) / (tr - tl);
    m[9] = (tu + td) / (tu - td);
    m[11] = -1;
    // A near plane at or beyond the far plane selects the limit for an infinitely far plane, which
    // also avoids dividing by f - n = 0. Otherwise depth maps to -1..1: n = 1 and f = 3 give -2
    // and -3, so z = -1 lands on -1 and z = -3 on 1.
    if (n >= f) {
      m[10] = -1;
      m[14] = -2 * n;
    } else {
      m[10] = -(f + n) / (f - n);
      m[14] = -(2 * f * n) / (f - n);
    }
    std::memcpy(&mEyeProjections[e].row[0][0], m, sizeof m);

    VRPose& pose = mEyePoses[e];
    pose.rotationLocal = {view.pose.orientation.x, view.pose.orientation.y, view.pose.orientation.z,
                          view.pose.orientation.w};
    pose.positionLocal = {view.pose.position.x, view.pose.position.y, view.pose.position.z};
    pose.matrixLocal = OpenXRPoseMatrix(pose.rotationLocal, pose.positionLocal);
  }
  // Needs the local fields from the loop above; the user scale enters here.
  for (uint32_t e = 0; e < 2; ++e) OpenXRWorldFromLocal(mEyePoses[e], qc, pc, mWorldScale);
  LocateHandPoses(pc, qc);
  return UpdateStatus::Ok;
}

bool OpenXR::UpdateView(uint32_t index)
{
  // Nothing to acquire counts as success. The index acquired below is shared by both eyes, so
  // GetSwapChainTarget for one eye must run before UpdateView for the other.
  if (!mSessionRunning || mFrameState.shouldRender != XR_TRUE || index > 1 || !mSwapchains[index]) return true;
  auto acquire = ke::XrMake<XrSwapchainImageAcquireInfo>(XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO);
  KE_XR_CHECK(xrAcquireSwapchainImage(mSwapchains[index], &acquire, &mCurrentImageIndex));
  auto wait = ke::XrMake<XrSwapchainImageWaitInfo>(XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO);
  // Blocks until the runtime has finished reading the image; drawing may start only after that.
  wait.timeout = XR_INFINITE_DURATION;
  KE_XR_CHECK(xrWaitSwapchainImage(mSwapchains[index], &wait));
  return true;
}

void OpenXR::Commit(uint32_t index)
{
  // The same condition as in UpdateView, so a release is made only where an acquire was.
  if (!mSessionRunning || mFrameState.shouldRender != XR_TRUE || index > 1 || !mSwapchains[index]) return;
  auto release = ke::XrMake<XrSwapchainImageReleaseInfo>(XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO);
  KE_XR_CHECK(xrReleaseSwapchainImage(mSwapchains[index], &release));
}

uint64_t OpenXR::GetSwapChainTarget(uint32_t index)
{
  CreateTextureSwapChain(mRenderSize);
  const uint32_t s = index ? 1 : 0;
  // Also covers an empty list, as for eye 1 in multiview; the caller gets 0 for no target.
  if (mCurrentImageIndex >= mRenderTargets[s].size()) return 0;
  const render::ResourceRef& ref = mRenderTargets[s][mCurrentImageIndex];
  render::BackendBase* backend = VRRenderBackend();
  if (!backend || !Usable(ref)) return 0;
  return backend->NativeRenderTargetHandle(static_cast<render::RenderTargetBase*>(ref.GetStorage()));
}

bool OpenXR::SubmitFrame()
{
  // Without a running session no frame was begun, and mFrameEnded means UpdateFrame has already
  // closed it.
  if (!mSessionRunning || mFrameEnded) return true;
  DeviceState& s = State();
  s.layers.clear();
  if (mFrameState.shouldRender == XR_TRUE) {
    const bool passthrough = mPassthroughLayer != XR_NULL_HANDLE;
    if (passthrough) {
      // The layer records live in the device state because s.layers holds pointers to them until
      // xrEndFrame. Passthrough is pushed first since layers are composed in order, back to front.
      s.passthroughLayer = ke::XrMake<XrCompositionLayerPassthroughFB>(XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB);
      s.passthroughLayer.flags = 0;
      s.passthroughLayer.space = XR_NULL_HANDLE;
      s.passthroughLayer.layerHandle = mPassthroughLayer;
      s.layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&s.passthroughLayer));
    }
    s.projectionLayer = ke::XrMake<XrCompositionLayerProjection>(XR_TYPE_COMPOSITION_LAYER_PROJECTION);
    s.projectionLayer.space = mAppSpace;
    s.projectionLayer.viewCount = uint32_t(mProjectionViews.size());
    s.projectionLayer.views = mProjectionViews.data();
    // Over passthrough the image is blended by its own alpha, so transparent pixels show the
    // camera picture.
    s.projectionLayer.layerFlags = passthrough ? XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT |
                                                     XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT
                                               : 0;
    s.layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&s.projectionLayer));
  }
  auto endInfo = ke::XrMake<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
  endInfo.displayTime = mFrameState.predictedDisplayTime;
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  endInfo.layerCount = uint32_t(s.layers.size());
  endInfo.layers = s.layers.data();
  KE_XR_CHECK(xrEndFrame(mSession, &endInfo));
  return true;
}

} // namespace ke::studio
