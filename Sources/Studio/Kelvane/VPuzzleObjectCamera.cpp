// The renderer cameras the voxel object can take over besides the dummy and preset ones:
// a connected client's, the studio's current view, and the hand-over of the render view's
// camera to the renderer; the texture array's creation check.
#include "VPuzzleObject.h"

#include "Core/Log/Log.h"
#include "Core/Math/Frustum.h"
#include "Render/PreRender/PreRender.h"
#include "game_core/Streaming/kmStreaming.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ke::studio {

namespace {

// Scale from studio lengths to renderer units: positions and plane distances are multiplied by it,
// so 2 becomes 16384.
constexpr float kUnitsPerMetre = 8192.0f;
constexpr float kDegToRad = 3.14159265358979f / 180.0f;

// A magnitude under 1e-10 is treated as 1, so a zero input gives 1 instead of infinity; other
// values keep their sign, as -4 gives -0.25.
float Reciprocal(float v) { return 1.0f / (std::fabs(v) < 1e-10f ? 1.0f : v); }

// Writes both planes together with everything derived from them, so the reciprocals and the range
// cannot drift apart. Equal planes give a range of 0 and, through Reciprocal, an inverse range of
// 1.
void SetPlanes(KERendVolume::_RendView& rv, float nearPlane, float farPlane)
{
  rv.nearDist = nearPlane;
  rv.farDist = farPlane;
  rv.invNear = Reciprocal(nearPlane);
  rv.invFar = Reciprocal(farPlane);
  rv.depthRange = farPlane - nearPlane;
  rv.invDepthRange = Reciprocal(rv.depthRange);
}

} // namespace

// The first source that applies wins: client, preset, dummy, current view. A failed client attempt
// is not free of effects: it has zeroed cameraPos and cameraAngles and run the dummy set-up before
// the choice falls through to the others.
void VPuzzleObject::ChooseCamera()
{
  if (cameraFromClient && SetupCameraFromClient() != -1) return;
  if (cameraPreset >= 1)
    SetupPresetCamera();
  else if (dummyCameraInUse)
    SetupDummyCamera();
  else
    SetupCameraFromView();
}

// Returns the index of the client whose camera was taken, or -1 when none qualifies.
int32_t VPuzzleObject::SetupCameraFromClient()
{
  kmstreaming::_KmStreaming& s = kmstreaming::KmGetStreaming();
  int32_t found = -1;
  // The test on found ends the loop at the first match, so the lowest qualifying slot wins when
  // several clients have sent cameras.
  for (uint32_t i = 0; i < kmstreaming::_KmStreaming::kMaxClients && found < 0; ++i) {
    const kmstreaming::_KmStreaming::ClientCtx& c = s.mClients[i];
    // Active: connected, not on its way out, and it has sent a camera.
    if (!c.IsLive() || c.markedForDisconnection || c.lastCameraTime < 0) continue;
    const kmstreaming::_KmStreaming::_CameraInfo& cam = s.mCtxMessages[i].lastCamera;
    std::memcpy(cameraPos, cam.posf, sizeof cameraPos);
    std::memcpy(cameraAngles, cam.rotf, sizeof cameraAngles);
    found = int32_t(i);
  }
  // Without a client the pose is cleared, so that the camera of one that has left does not linger.
  if (found < 0) {
    std::memset(cameraPos, 0, sizeof cameraPos);
    std::memset(cameraAngles, 0, sizeof cameraAngles);
  }
  SetupDummyCamera();
  return found;
}

// The check for a current view comes before the first write, so a false return leaves the
// renderer's camera as it was.
bool VPuzzleObject::SetupCameraFromView()
{
  render::PreRender& pre = render::PreRender::Get();
  const std::vector<ViewRecord>* views = pre.viewStack.empty() ? nullptr : &pre.viewStack.back();
  if (!views || pre.currentView >= views->size()) {
    KE_LOG_WARN("VPuzzleObject::SetupCameraFromView: no current view ({} views)", views ? views->size() : 0);
    return false;
  }
  const ViewRecord& view = (*views)[pre.currentView];
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  rv.viewportWidth = viewport.width;
  rv.viewportHeight = viewport.height;
  // Clamped before the signed cast: a width of 3000000000 becomes INT32_MAX and not a negative
  // number.
  r.viewportSize[0] = int32_t(std::min<uint32_t>(renderWidth, INT32_MAX));
  r.viewportSize[1] = int32_t(std::min<uint32_t>(renderHeight, INT32_MAX));
  const char* label = SupersamplingLabel(renderScaleX);
  rv.scaleCode = *label ? KERendVolume::ScaleCode(label) : 0;

  CameraState camera(view.eye, view.projPersp);
  const TVector3<float> p = camera.GetPosition();
  rv.position[0] = p.x * kUnitsPerMetre;
  rv.position[1] = p.y * kUnitsPerMetre;
  rv.position[2] = p.z * kUnitsPerMetre;
  // The studio turns the other way round, with pitch and yaw swapped.
  const TVector3<float> e = camera.GetEulerAngles();
  // Degrees become negated radians and the first two angles trade places: (10, 90, 0) ends as
  // about (-1.571, -0.175, 0).
  rv.eulerAngles[0] = -e.y * kDegToRad;
  rv.eulerAngles[1] = -e.x * kDegToRad;
  rv.eulerAngles[2] = -e.z * kDegToRad;

  const Frustum& f = camera.GetFrustum();
  rv.SetFov(f.GetFovY(), f.GetAspectRatio(), true);
  SetPlanes(rv, f.GetNearPlane() * kUnitsPerMetre, f.GetFarPlane() * kUnitsPerMetre);
  KERendVolume::_KEVVRenderer::SetCameraInfo(true, f.GetAspectRatio(), nullptr);
  return true;
}

void VPuzzleObject::SendCameraToRenderer()
{
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  KERendVolume::ViewCameraInput in;
  in.valid = 1;
  in.server = serverSide ? 1 : 0;
  in.client = serverSide ? 0 : 1;
  in.flag = 1;
  std::memcpy(&in.cameraToWorld, rv.viewParams.cameraToWorld, sizeof rv.viewParams.cameraToWorld);
  // The render view holds its field of view in degrees while the input takes radians, so 90
  // becomes about 1.571.
  in.fovH = rv.fovH * kDegToRad;
  in.fovV = rv.fovV * kDegToRad;
  in.nearPlane = rv.nearDist;
  in.farPlane = rv.farDist;
  in.detailLevel = rv.detailLevel;
  // A negative size is raised to 0 first, as the unsigned cast would turn -1 into 4294967295.
  in.viewportWidth = uint32_t(std::max(r.viewportSize[0], 0));
  in.viewportHeight = uint32_t(std::max(r.viewportSize[1], 0));
  in.renderScaleX = renderScaleX;
  in.renderScaleY = renderScaleY;
  std::memcpy(in.position, rv.viewParams.cameraToWorld + 12, sizeof in.position);
  in.unitsPerMetre = kUnitsPerMetre;
  const KERendVolume::FoveatedSettings& fov = rv.foveated;
  // The bound also protects the index into levels; for higher modes foveationActive keeps its
  // initial value.
  if (fov.mode < 4) {
    const KERendVolume::FoveatedSettings::Level& preset = fov.levels[fov.mode];
    in.foveationActive = preset.values[5] > 0.0f && (preset.flags & 3u) != 0;
  }
  // While a pending camera is marked valid, the new one replaces it and no view slot is requested
  // in this call.
  if (r.pendingCamera.valid != 0) {
    r.pendingCamera = in;
    return;
  }
  // The renderer draws with the server's slot while it streams to clients and with the
  // local view's otherwise, so a server drawing its own world hands over the local view.
  const int64_t id = serverSide && r.serverStreaming ? KERendVolume::_KEVVRenderer::kServerClientId
                                                     : KERendVolume::_KEVVRenderer::kLocalClientId;
  if (r.SetViewCamera(id, in) < 0)
    KE_LOG_WARN("VPuzzleObject::SendCameraToRenderer: no free camera slot for view ({})", id);
}

void VPuzzleTextureArray::OnBeforeCreate()
{
  // Zero stands for "not set"; the format is then left as it was and the error is logged.
  if (preferredPixelFormat != 0)
    pixelFormat = PixelFormat(preferredPixelFormat);
  else
    KE_LOG_ERROR("you have to set VPuzzleTextureArray::mPreferedPixelFormat before using it");
  if (preferredDimensions[0] != 0 || preferredDimensions[1] != 0 || preferredDimensions[2] != 0) {
    width = preferredDimensions[0];
    height = preferredDimensions[1];
    layers = preferredDimensions[2];
  } else {
    KE_LOG_ERROR("you have to set VPuzzleTextureArray::mPreferedDimensions before using it");
  }
}

} // namespace ke::studio
