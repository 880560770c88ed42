// The view of each frame: the 3D viewport in drawable pixels, the UI's view area, the main
// camera's frustum with the developer depth override, and view 0's constants.
#include "Studio.h"

#include "Context.h"
#include "StudioOptions.h"

#include "Core/Log/KELog.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/VR/VRDrive.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <cmath>

namespace ke::studio {

namespace {

// Works out where a frame is drawn and through which camera. Outside thumbnail mode, both
// rectangles start as the whole screen and shrink to the client's view panel when client viewports
// are on and the panel has an area. The UI rectangle then gives the frustum its aspect ratio and
// the main-camera view its size. SelectViewCamera chooses the source of the views and hands the
// same list to mRender.views and to the pre-render. A capture may borrow the main camera, which
// RestoreUserView later gives back.
struct PanelRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Valid() const { return right > left && bottom > top; }
};

// Without a client the rectangle stays all zero, which Valid() rejects, so callers keep their
// full-screen values.
PanelRect ViewPanelOf(const ClientSide* client)
{
  PanelRect r;
  if (client) client->GetViewPanelRect(r.left, r.top, r.right, r.bottom);
  return r;
}

int32_t RoundScaled(int32_t v, float scale) { return static_cast<int32_t>(std::lround(static_cast<double>(v) * scale)); }

} // namespace

Vec2f Studio::RenderSizeOf(const Vec2f& viewSize)
{
  const Vec2f& scale = GetContext().mPixelScale;
  return {viewSize.x * scale.x, viewSize.y * scale.y};
}

Recti Studio::GetViewportRect() const
{
  const Context& context = GetContext();
  int32_t x = 0, y = 0;
  int32_t w = static_cast<int32_t>(context.mScreenSize.x), h = static_cast<int32_t>(context.mScreenSize.y);
  if (mClient && context.mUseClientViewport) {
    const PanelRect panel = ViewPanelOf(mClient.get());
    if (panel.Valid()) {
      x = panel.left;
      // The panel is measured down from the top and the viewport up from the bottom, so y is the
      // gap below the panel. With a screen height of 1080 and a panel from 100 to 900, y is 180
      // and h is 800.
      y = static_cast<int32_t>(context.mScreenSize.y) - panel.bottom;
      w = panel.right - panel.left;
      h = panel.bottom - panel.top;
    }
  }
  if (context.mRenderScale != 1.0f) {
    x = RoundScaled(x, context.mRenderScale);
    y = RoundScaled(y, context.mRenderScale);
    w = RoundScaled(w, context.mRenderScale);
    h = RoundScaled(h, context.mRenderScale);
  }
  // Position and size are rounded separately, so the size doesn't depend on where the panel sits.
  // With x = 1, w = 1 and a scale of 1.5, both round to 2 and the right edge is 4, not the 3 that
  // scaling the edge would give.
  return Recti(x, y, x + w, y + h);
}

// Gives a size with its origin at zero, not a position in the window, and scales by mPixelScale
// where GetViewportRect scales by mRenderScale.
Recti Studio::GetClientUIRect() const
{
  const Context& context = GetContext();
  if (mThumbnailMode) return Recti(0, 0, context.mObjectThumbnail.width, context.mObjectThumbnail.height);
  float w = static_cast<float>(context.mScreenSize.x) * context.mPixelScale.x;
  float h = static_cast<float>(context.mScreenSize.y) * context.mPixelScale.y;
  if (mClient && context.mUseClientViewport) {
    const PanelRect panel = ViewPanelOf(mClient.get());
    if (panel.Valid()) {
      w = static_cast<float>(panel.right - panel.left) * context.mPixelScale.x;
      h = static_cast<float>(panel.bottom - panel.top) * context.mPixelScale.y;
    }
  }
  return Recti(0, 0, ToPixels(w), ToPixels(h));
}

Frustum Studio::UpdateZRange() const
{
  const Context& context = GetContext();
  // A thumbnail brings its own projection, so neither the client's camera nor the depth override
  // below affects it.
  if (mThumbnailMode) return Frustum(context.mObjectThumbnail.projection);
  Frustum frustum(0.1f, 2000.0f, 60.0f, 1.0f);
  Frustum active;
  const bool hasActive = mClient && mClient->GetActiveCameraFrustum(active);
  if (context.mUseClientViewport) {
    const Recti ui = GetClientUIRect();
    if (ui.GetSizeX() > 0 && ui.GetSizeY() > 0) {
      if (hasActive) frustum = active;
      // Set after the active camera's frustum is copied, so the panel's shape wins over the
      // camera's own ratio.
      frustum.SetAspectRatio(static_cast<float>(ui.GetSizeX()) / static_cast<float>(ui.GetSizeY()));
    } else {
      // An empty area has no ratio and would divide by zero, so the view camera keeps the frustum
      // it already has.
      frustum = context.mSceneRendering.mViewCamera.GetFrustum();
    }
  } else {
    const float w = static_cast<float>(context.mScreenSize.x) * context.mPixelScale.x;
    const float h = static_cast<float>(context.mScreenSize.y) * context.mPixelScale.y;
    if (w > 0.0f && h > 0.0f) {
      frustum.SetAspectRatio(w / h);
      // Here the active camera replaces the whole frustum, ratio included; the window's ratio
      // counts only when no camera is active.
      if (hasActive) frustum = active;
    } else {
      frustum = context.mSceneRendering.mViewCamera.GetFrustum();
    }
  }
  if (KELog::GetValue("DevRend/Z-Force", 0.0f) != 0.0f) {
    // The override replaces both planes, and an unset value reads as 0, so set Z-Near and Z-Far
    // before switching Z-Force on.
    frustum.SetNearPlane(KELog::GetValue("DevRend/Z-Near", 0.0f));
    frustum.SetFarPlane(KELog::GetValue("DevRend/Z-Far", 0.0f));
  }
  return frustum;
}

// Each route fills mRender.views, sizes the top of the pre-render's view stack to match, and only
// then writes the constants by index.
void Studio::SelectViewCamera()
{
  Context& context = GetContext();
  render::PreRender& preRender = render::PreRender::Get();
  if (mThumbnailMode) {
    // The thumbnail target is supersampled: the view covers all of it, not the image size.
    const ObjectThumbnailRequest& thumbnail = context.mObjectThumbnail;
    const render::ViewRect rect{0, 0, thumbnail.renderWidth, thumbnail.renderHeight};
    mRender.views.resize(1);
    mRender.views[0] =
      render::ViewConstants(rect, thumbnail.cameraWorld, thumbnail.projection, TMatrix4<float>::Identity());
    preRender.viewStack.back().resize(1);
    preRender.SetViewConstants(0, mRender.views[0]);
    return;
  }
  // A server-only studio has no client camera: it shows what the voxel renderer's first
  // client sees, once one is streaming.
  if (Context::IsServerApp() && !Context::IsClientApp() && !context.mRenderModeCapture && mBackend &&
      mBackendType != render::BackendType::Null && KERendVolume::KevvRenderer().FindFirstActiveView() >= 0) {
    const render::ViewRect rect{0, 0, static_cast<int32_t>(context.mScreenSize.x * context.mPixelScale.x),
                                static_cast<int32_t>(context.mScreenSize.y * context.mPixelScale.y)};
    mRender.views.resize(1);
    mRender.views[0] = render::ViewConstants(
      rect, LegacyCameraWorldMatrix(KERendVolume::RenderContext().cameraMatrix),
      context.mSceneRendering.mViewCamera.GetProjection().GetProjectionMatrix(), TMatrix4<float>::Identity());
    preRender.viewStack.back().resize(1);
    preRender.SetViewConstants(0, mRender.views[0]);
    return;
  }
  // This must run before the world matrix is read below, or the captured frame would be drawn from
  // the user's position.
  if ((context.mRenderModeCapture || context.mCaptureNow) && !context.mCaptureKeepsClientCamera) PlaceCaptureCamera();
  const Recti ui = GetClientUIRect();
  const render::ViewRect rect{ui.p1.x, ui.p1.y, ui.GetSizeX(), ui.GetSizeY()};
  const TMatrix4<float> world = context.mSceneRendering.mViewCamera.GetWorldMatrix();
  const TMatrix4<float> projection = context.mSceneRendering.mViewCamera.GetProjection().GetProjectionMatrix();
  VRDrive* vr = mClient ? mClient->GetVRDrive() : nullptr;
  if (vr && vr->HasDevice()) {
    // The eyes' views of the device's last live frame: with a VR device the list holds
    // its eye views, not the one main-camera view of a flat client.
    mRender.views.assign(vr->EyeViews().begin(), vr->EyeViews().end());
  } else {
    mRender.views.resize(1);
    mRender.views[0] = render::ViewConstants(rect, world, projection, TMatrix4<float>::Identity());
  }
  // The draws' built-in uniforms read the pre-render's current view list.
  preRender.viewStack.back().resize(mRender.views.size());
  for (size_t i = 0; i < mRender.views.size(); ++i) preRender.SetViewConstants(i, mRender.views[i]);
}

void Studio::PlaceCaptureCamera()
{
  Context& context = GetContext();
  CameraState& camera = context.mSceneRendering.mViewCamera;
  // The user's pose is saved only on the first call of a capture. A later call would otherwise
  // overwrite it with the capture pose. In render capture mode nothing is saved, so nothing is
  // restored.
  if (!mUserViewHeld && !context.mRenderModeCapture) {
    mUserViewHeld = true;
    mUserViewPosition = camera.GetPosition();
    mUserViewRotation = camera.GetRotation();
  }
  camera.SetPosition(context.mCaptureCameraPos);
  camera.SetEulerAngles(context.mCaptureCameraAngles);
}

void Studio::RestoreUserView()
{
  // The pose goes back only once no capture is running or requested; until then the call does
  // nothing and can be repeated.
  if (!mUserViewHeld || mCaptures.IsCapturing() || GetContext().mCaptureNow) return;
  mUserViewHeld = false;
  CameraState& camera = GetContext().mSceneRendering.mViewCamera;
  camera.SetPosition(mUserViewPosition);
  camera.SetRotation(mUserViewRotation);
}

// Elements 12 to 14 hold the position in units of 1/8192, so 16384 becomes 2.0. Elements 8 to 10
// point backwards, hence the subtraction for the target, and 4 to 6 point up. LookAt builds a
// world-to-view matrix, so its inverse is the camera's world matrix.
TMatrix4<float> Studio::LegacyCameraWorldMatrix(const float camera[16])
{
  constexpr float kUnit = 1.0f / 8192.0f;
  const TVector3<float> eye(camera[12] * kUnit, camera[13] * kUnit, camera[14] * kUnit);
  const TVector3<float> target(eye.x - camera[8], eye.y - camera[9], eye.z - camera[10]);
  const TVector3<float> up(camera[4], camera[5], camera[6]);
  return TMatrix4<float>::LookAt(eye, target, up).GetInverted();
}

} // namespace ke::studio
