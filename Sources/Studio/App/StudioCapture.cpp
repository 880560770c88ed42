// Screen captures in the render path and the screenshot files: choosing the capture frame
// after a settling countdown, placing the capture camera (or framing a target object),
// reading the presented picture back, encoding it and handing it to the requester (the
// assistant bridge in slot 0, the client in slot 1). JPEG captures are also saved.
#include "Studio/Assistant/CaptureRequest.h"
#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/Image/Image.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Thread/Thread.h"
#include "Render/Backend/Common/BackendBase.h"
#include "ObjectThumbnail.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Scene/VoxelApi/IVoxelContext.h"
#include "Studio/Server/ServerSide.h"
#include "kmRendScene/Shared/KmObb.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

namespace ke::studio {
namespace {

// Seconds one surface readback may stay outstanding before ServiceScreenCaptures releases it and
// answers with an empty picture.
constexpr double kReadbackTimeout = 5.0;
// Seconds for which outstanding readbacks count as an active wait for the settling countdown. Past
// this, IsReadbackWaitActive returns false even if requests remain.
constexpr double kReadbackWaitLimit = 20.0;
// Degrees in one radian: multiplying turns radians into degrees, dividing turns degrees into
// radians.
constexpr float kDegrees = 57.2957763671875f;

// Requests come from scripts and the bridge: sizes and quality are kept to what an
// encoder takes before anything is read back. A size of 0 leaves that side unlimited: the
// picture keeps the viewport's size (a 1 there would shrink it to one pixel).
void ClampRequest(CaptureRequest& request)
{
  request.width = std::min<uint32_t>(request.width, CaptureRequest::kMaxSide);
  request.height = std::min<uint32_t>(request.height, CaptureRequest::kMaxSide);
  // A quality of 0 becomes 1 and 250 becomes 100.
  request.quality = std::clamp<uint32_t>(request.quality, 1, 100);
}

// Callers may use out only when this returns true: a request that was fetched but is not pending
// is left unclamped.
bool BridgeRequest(CaptureRequest& out)
{
  MCP* bridge = GetContext().mMCP.get();
  if (!bridge || !bridge->GetScreenshotRequest(out) || !out.pending) return false;
  ClampRequest(out);
  return true;
}

// A null client simply means no request, so callers pass mClient.get() without checking it.
bool ClientRequest(ClientSide* client, CaptureRequest& out)
{
  if (!client || !client->GetScreenshotRequest(out) || !out.pending) return false;
  ClampRequest(out);
  return true;
}

} // namespace

// Puts the camera on a fixed slanted direction from the centre, on its +z side and above it, then
// derives the angles that look back at the centre. It has no failing case.
bool Studio::ComputeCaptureFraming(const Vec3f& centre, float radius, float distance, Vec3f& position,
                                   Vec3f& rotation)
{
  // Without a given distance, a sphere of this radius is fitted into a cone of 20 degrees half
  // angle with 5 percent to spare: radius 1 gives 1 / 0.342 * 1.05, about 3.07. The floor of 0.05
  // keeps the camera off the centre when the radius is zero. A positive distance is used as it is
  // and the radius is ignored.
  if (distance <= 0.0f) distance = std::max(radius, 0.05f) / std::sin(20.0f / kDegrees) * 1.05f;
  Vec3f direction(0.0f, 0.55f, 1.0f);
  const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  direction = Vec3f(direction.x / length, direction.y / length, direction.z / length);
  position = Vec3f(centre.x + direction.x * distance, centre.y + direction.y * distance,
                   centre.z + direction.z * distance);
  // The view vector from camera to centre. With the fixed direction, normalised to about (0,
  // 0.482, 0.876), the yaw comes out as 0 and the pitch as about -28.8 degrees, so negative pitch
  // looks down.
  const Vec3f v(centre.x - position.x, centre.y - position.y, centre.z - position.z);
  // The camera's angles are yaw, pitch, roll.
  rotation = Vec3f(std::atan2(-v.x, -v.z) * kDegrees, std::atan2(v.y, std::sqrt(v.x * v.x + v.z * v.z)) * kDegrees,
                   0.0f);
  return true;
}

// Looks the target up in the server's scene if there is one, otherwise in the client's, then
// resolves its bounds and computes the camera. Position and rotation are written only on success;
// on failure error holds the reason.
bool Studio::FrameCaptureTarget(const Guid& targetId, Vec3f& position, Vec3f& rotation, const Vec3f& fallbackPosition,
                                float hintRadius, bool useFallback, float distance, std::string& error)
{
  const std::string id = targetId.ToString();
  CaptureTargetBounds found;
  bool onClient = false;
  bool known = false;
  if (mServer && mServer->HasScene()) {
    known = mServer->FindCaptureTarget(targetId, hintRadius, useFallback, fallbackPosition, found, error);
  } else if (mClient && mClient->HasScene()) {
    onClient = true;
    known = mClient->FindCaptureTarget(targetId, hintRadius, useFallback, fallbackPosition, found, error);
  } else {
    error = "no scene to resolve target_object_id " + id + " against";
    return false;
  }
  if (!known || !found.object) {
    // A reason already given by the lookup is kept; the general text only fills an empty one.
    if (error.empty()) error = "no object with id " + id + (onClient ? " on this client - is it replicated?" : "");
    return false;
  }
  Vec3f centre;
  float radius = 0.0f;
  if (!ResolveCaptureTarget(targetId, found, onClient, fallbackPosition, hintRadius, useFallback, centre, radius,
                            error))
    return false;
  return ComputeCaptureFraming(centre, radius, distance, position, rotation);
}

// Finds a centre and radius from several sources in falling order: the entity's world box, the
// remembered framing, then the caller's fallback. VoxelData bounds with a real size replace
// whatever those gave. The caller must have checked that found.object is not null.
bool Studio::ResolveCaptureTarget(const Guid& targetId, const CaptureTargetBounds& found, bool onClient,
                                  const Vec3f& fallbackPosition, float hintRadius, bool useFallback, Vec3f& centre,
                                  float& radius, std::string& error)
{
  // Voxel positions and sizes are divided by this before they leave the function: 16384 units
  // become 2.
  constexpr float kUnitsPerMetre = 8192.0f;
  scene::Object& object = *found.object;
  bool haveCentre = false;
  IVoxelContext* voxels = mVoxelWorld ? mVoxelWorld->GetVoxelContext() : nullptr;
  const int32_t entity = object.mEntityId;
  KmObb box;
  if (entity >= 0 && voxels && voxels->GetEntityWorldBox(entity, box)) {
    Vec3f units;
    float unitsRadius = 0.0f;
    BoundingSphereOfBox(box, units, unitsRadius);
    // With a hint of 2 only a radius strictly between 0.8 and 8 is accepted. A hint of zero or
    // less turns the check off.
    const float scaled = unitsRadius / kUnitsPerMetre;
    // A streaming entity may still report its placeholder box: bounds far from the hint are
    // not taken.
    if (hintRadius <= 0.0f || (scaled > 0.4f * hintRadius && scaled < 4.0f * hintRadius)) {
      centre = Vec3f(units.x / kUnitsPerMetre, units.y / kUnitsPerMetre, units.z / kUnitsPerMetre);
      radius = scaled;
      haveCentre = true;
      Vec3f origin, axes[3];
      if (voxels->GetLocalFrame(origin, axes)) {
        // The length of the first axis serves for all three, so the axes are taken to be equally
        // long.
        const float length = std::sqrt(axes[0].x * axes[0].x + axes[0].y * axes[0].y + axes[0].z * axes[0].z);
        if (length > 1e-6f) {
          const Vec3f d(units.x - origin.x, units.y - origin.y, units.z - origin.z);
          // Dividing by the squared length gives the offset in multiples of the axis, which the
          // rebuild below multiplies by the axis again. For an axis of length 2 and an offset of 6
          // along it, the dot product is 12 and the result 3; later 3 * 2 gives 6 back.
          const auto along = [&](const Vec3f& a) { return (d.x * a.x + d.y * a.y + d.z * a.z) / (length * length); };
          // The centre is remembered relative to the local frame, not as a world position, so it
          // still fits after that frame has moved or turned.
          mCaptures.RememberFraming(entity, Vec3f(along(axes[0]), along(axes[1]), along(axes[2])));
        }
      }
    }
  }
  if (!haveCentre) {
    Vec3f origin, axes[3];
    const Vec3f* cached = entity >= 0 ? mCaptures.FindFraming(entity) : nullptr;
    // Rebuilds the centre from the remembered offset and the current local frame. Only the centre
    // is remembered, so the radius has to come from the hint.
    if (cached && voxels && voxels->GetLocalFrame(origin, axes)) {
      const Vec3f& o = *cached;
      const auto at = [&](int i) {
        return (origin[i] + o.x * axes[0][i] + o.y * axes[1][i] + o.z * axes[2][i]) / kUnitsPerMetre;
      };
      centre = Vec3f(at(0), at(1), at(2));
      radius = hintRadius;
      haveCentre = true;
    } else if (useFallback) {
      centre = fallbackPosition;
      radius = hintRadius;
      haveCentre = true;
    }
  }
  const std::string named = "object " + targetId.ToString() + " (" + object.GetName();
  // The refusals from here on apply even when a centre was already found above, so neither a
  // remembered framing nor the fallback can frame an inactive object.
  if (!object.IsActiveInHierarchy()) {
    error = named + ") is not visible " + (onClient ? "on this client" : "on the server") + " - inactive in hierarchy";
    return false;
  }
  auto* data = static_cast<scene::VoxelData*>(object.GetVoxelData());
  // A scene that marks voxel content as required frames no voxel data without voxels.
  const scene::Scene* owner = object.GetScene();
  // Only a loaded resource with zero volume is refused here. A resource that is still absent
  // passes and is judged by its bounds below.
  if (data && owner && owner->IsVoxelContentRequired() && data->mResource && data->mResource->GetVolume() == 0) {
    error = named + ") has no voxel content to frame";
    return false;
  }
  if (data) {
    Vec3f dataCentre, size;
    VoxelDataBounds(object, *data, dataCentre, size);
    // Half the box diagonal is the radius of the sphere around it: a size of (2, 2, 1) has
    // diagonal 3 and radius 1.5. Bounds without size leave the earlier centre and radius in place.
    const float half = std::sqrt(size.x * size.x + size.y * size.y + size.z * size.z) * 0.5f;
    if (half > 0.0f) {
      centre = dataCentre;
      radius = half;
      haveCentre = true;
    }
  }
  if (!haveCentre) {
    // The two texts separate a passing state, where VoxelData exists but has no bounds yet, from
    // an object that has nothing to frame.
    error = named + (data ? ") is not streamed yet - retry" : ") has no VoxelData to frame");
    return false;
  }
  return true;
}

// Only the bridge's request is consulted; a client request does not count here.
bool Studio::IsHiddenUiCapturePending() const
{
  CaptureRequest bridge;
  return BridgeRequest(bridge) && bridge.hideUi;
}

// The caller keeps start between calls, and 0.0 means no wait is running. A wait begun at 100
// counts as active until just before 120. After that the result stays false, because start is
// reset only once no requests are outstanding.
bool Studio::IsReadbackWaitActive(double& start)
{
  if (mBackend && mBackend->GetReadbackStatistics().requests != 0) {
    const double now = GetAppTime();
    if (start == 0.0) start = now;
    return now - start < kReadbackWaitLimit;
  }
  start = 0.0;
  return false;
}

// Runs the capture state machine for one frame. At countdown zero it accepts pending requests and
// starts the countdown; otherwise it aims at the target again and advances the countdown. It
// returns false for an idle frame, and publishes the due mark and the frames left through the
// context.
bool Studio::PrepareCaptureFrame(bool surfaceShown)
{
  Context& context = GetContext();
  bool picture = true;
  bool idle = !surfaceShown;
  if (surfaceShown) {
    // Clears the mark of an earlier frame, so that mCaptureNow below reflects this call alone.
    mCaptures.SetFrameDue(false);
    CaptureRequest bridge, client;
    const bool bridgePending = BridgeRequest(bridge);
    const bool clientPending = ClientRequest(mClient.get(), client);
    if (mCaptures.GetCountdown() == 0) {
      bool started = false;
      // A slot holds one readback, so a new capture waits until the previous one has been answered
      // or released.
      if (bridgePending && mCaptures.GetSlot(0).readbackId == 0) {
        if (!bridge.targetMode) {
          context.mCaptureCameraPos = bridge.cameraPos;
          context.mCaptureCameraAngles = bridge.cameraAngles;
          started = true;
        } else {
          Vec3f position, rotation;
          std::string error;
          if (FrameCaptureTarget(bridge.targetId, position, rotation, bridge.fallbackPosition, bridge.hintRadius,
                                 bridge.useFallback, bridge.distance, error)) {
            context.mCaptureCameraPos = position;
            context.mCaptureCameraAngles = rotation;
            started = true;
          } else if (MCP* mcp = context.mMCP.get()) {
            // The bridge gets its answer at once. Since nothing was started for it, the countdown
            // stays at zero unless the client's request starts below.
            mcp->FailScreenshotRequest(error);
          }
        }
      }
      // Handled after the bridge: if both start in the same frame, the client's camera values
      // replace the bridge's, unless the client keeps its own camera. A client target is not
      // resolved here but during the countdown.
      if (clientPending && mCaptures.GetSlot(1).readbackId == 0) {
        context.mCaptureKeepsClientCamera = client.cameraIsClients;
        if (!client.cameraIsClients) {
          context.mCaptureCameraPos = client.cameraPos;
          context.mCaptureCameraAngles = client.cameraAngles;
        }
        started = true;
      }
      if (started) {
        // A pending bridge request with at least one frame sets the countdown, capped at 255, so
        // 300 becomes 255. With frames at 0, or with only a client request, the context's settle
        // count applies.
        mCaptures.SetCountdown(bridgePending && bridge.frames >= 1 ? std::min<uint32_t>(bridge.frames, 255)
                                                                   : context.mCaptureSettleFrames);
      } else if (context.mRenderModeCapture && !mThumbnailMode) {
        idle = true;
      }
    } else {
      // The target is resolved again in each countdown frame, so the camera follows an object that
      // moves or whose bounds arrive late. A client target goes before a bridge target.
      const CaptureRequest* target = clientPending && client.targetMode   ? &client
                                     : bridgePending && bridge.targetMode ? &bridge
                                                                          : nullptr;
      bool framed = true;
      if (target) {
        Vec3f position, rotation;
        std::string error;
        framed = FrameCaptureTarget(target->targetId, position, rotation, target->fallbackPosition,
                                    target->hintRadius, target->useFallback, target->distance, error);
        if (framed) {
          context.mCaptureCameraPos = position;
          context.mCaptureCameraAngles = rotation;
        } else {
          // Ends the capture. The next call with a shown surface is back in the branch that
          // accepts requests.
          mCaptures.SetCountdown(0);
          if (clientPending) mClient->FailScreenshotRequest(error);
          else if (MCP* mcp = context.mMCP.get()) mcp->FailScreenshotRequest(error);
        }
      }
      if (framed) {
        // The start of the wait lives in the context because it must survive from frame to frame.
        mCaptures.Advance(IsReadbackWaitActive(context.mCaptureReadbackWaitStart));
        if (!context.mCaptureKeepsClientCamera) {
          PlaceCaptureCamera();
          SelectViewCamera();
        }
      }
    }
  }
  if (idle) {
    mCaptures.SetFrameDue(false);
    if (mSurface.state == kSurfaceRunning && !mWindowMinimized) {
      // The idle camera stands 1000 above the origin with a pitch of 90, which is straight up by
      // the angle convention of ComputeCaptureFraming.
      context.mCaptureCameraPos = Vec3f(0.0f, 1000.0f, 0.0f);
      context.mCaptureCameraAngles = Vec3f(0.0f, 90.0f, 0.0f);
    }
    mCaptures.PaceIdleFrame();
    picture = false;
  }
  context.mCaptureNow = mCaptures.IsFrameDue();
  context.mCaptureFramesLeft = mCaptures.GetFramesLeft();
  // The capture is over (or was refused): this frame already draws from the user's view.
  if (mUserViewHeld && !mCaptures.IsCapturing()) {
    RestoreUserView();
    SelectViewCamera();
  }
  return picture;
}

// Called with requestNow to start readbacks for pending requests, and without it to poll; both
// calls also collect finished ones. A readbackId of 0 marks a free slot. A slot is reset before
// its answer is delivered, and the answer is empty on failure.
void Studio::ServiceScreenCaptures(bool requestNow)
{
  if (!mBackend) return;
  if (requestNow) mBackend->ServiceReadbacks();
  else mBackend->Poll();
  Context& context = GetContext();
  for (uint32_t index = 0; index < 2; ++index) {
    ScreenCaptures::Slot& slot = mCaptures.GetSlot(index);
    CaptureRequest request;
    const bool active = index == 0 ? BridgeRequest(request) : ClientRequest(mClient.get(), request);
    // The client's frame counter is used for both slots. Without a client it is 0 each time, so
    // the frame comparison below cannot fail.
    const uint64_t frame = mClient ? mClient->GetFrameCounter() : 0;
    if (slot.readbackId == 0) {
      if (!requestNow || !active) continue;
      slot.requestId = request.requestId;
      slot.frame = frame;
      // The encoder later reads these copies, not the request as it stands when the readback
      // arrives.
      slot.width = request.width;
      slot.height = request.height;
      slot.quality = request.quality;
      // Only the bridge can ask for PNG. Client captures are thus JPEG, which DeliverCapture also
      // saves to disk.
      slot.png = index == 0 && request.png;
      slot.requestTime = GetAppTime();
      slot.readbackId = mBackend->RequestSurfaceReadback();
      if (index == 1) context.mCaptureKeepsClientCamera = false;
      if (slot.readbackId == 0) {
        // Taken out first, because resetting the slot wipes the flag that DeliverCapture still
        // needs.
        const bool png = slot.png;
        slot = ScreenCaptures::Slot{};
        KE_LOG_WARN("Studio::ServiceScreenCaptures: the {} device refused the surface readback",
                    render::BackendTypeName(mBackendType));
        DeliverCapture(index, {}, png);
      }
      continue;
    }
    if (active && request.requestId == slot.requestId && frame == slot.frame) {
      render::ReadbackResult result;
      if (mBackend->TakeReadbackResult(slot.readbackId, result)) {
        std::vector<uint8_t> bytes;
        // The result need not be checked: a failed encode leaves bytes empty, and that goes out as
        // the failure answer.
        EncodeReadback(result, slot.png, slot.width, slot.height, slot.quality, bytes);
        const bool png = slot.png;
        slot = ScreenCaptures::Slot{};
        DeliverCapture(index, bytes, png);
      } else if (mBackend->IsReadbackReady(slot.readbackId) == 0 ||
                 GetAppTime() - slot.requestTime > kReadbackTimeout) {
        mBackend->ReleaseReadback(slot.readbackId);
        const bool png = slot.png;
        slot = ScreenCaptures::Slot{};
        KE_LOG_WARN("Studio::ServiceScreenCaptures: the surface readback was lost or took longer than {} s",
                    kReadbackTimeout);
        DeliverCapture(index, {}, png);
      }
    } else if (active && request.requestId == slot.requestId) {
      // The same request is still waiting, but the client's frame counter has moved on since the
      // readback was asked for. The picture is dropped and the requester gets an empty answer.
      mBackend->ReleaseReadback(slot.readbackId);
      const bool png = slot.png;
      slot = ScreenCaptures::Slot{};
      DeliverCapture(index, {}, png);
    } else {
      // The requester gave the request up: nobody waits for an answer.
      mBackend->ReleaseReadback(slot.readbackId);
      slot = ScreenCaptures::Slot{};
    }
  }
}

// Returns true only with an encoded picture in out; on each failure out is left empty.
bool Studio::EncodeReadback(const render::ReadbackResult& result, bool png, uint32_t maxWidth, uint32_t maxHeight,
                            uint32_t quality, std::vector<uint8_t>& out)
{
  out.clear();
  // The size is computed in 64 bits, since 32 bits could wrap and let a short buffer through. The
  // image takes its byte count as 32 bits, so 32768 by 32768 pixels, exactly 4294967296 bytes, is
  // one byte too many and is refused.
  if (result.state != 2 || result.width == 0 || result.height == 0 ||
      result.data.size() < uint64_t{result.width} * result.height * 4 ||
      uint64_t{result.width} * result.height * 4 > UINT32_MAX)
    return false;
  // Both GPU devices keep GL's rows in the surface, so the readback is bottom row first,
  // the order images keep; the encoders turn it into the file's top-first order.
  const Image image(Vec2ui(result.width, result.height), result.data.data(),
                    static_cast<uint32_t>(uint64_t{result.width} * result.height * 4), PixelFormat::RGBA8888);
  // A limit of 0 passes through unchanged and keeps its meaning of no limit.
  const int32_t w = static_cast<int32_t>(std::min<uint32_t>(maxWidth, CaptureRequest::kMaxSide));
  const int32_t h = static_cast<int32_t>(std::min<uint32_t>(maxHeight, CaptureRequest::kMaxSide));
  const bool encoded = png ? image.SaveAsPNG(w, h, out)
                           : image.SaveAsJPG(w, h, out, static_cast<int32_t>(std::clamp<uint32_t>(quality, 1, 100)));
  if (!encoded) out.clear();
  return encoded;
}

// Saving comes first and does not depend on the requester, so a JPEG reaches the disk even if the
// bridge or client has gone. Empty answers and PNG pictures are not saved.
void Studio::DeliverCapture(uint32_t slot, const std::vector<uint8_t>& bytes, bool png)
{
  if (!bytes.empty() && !png) SaveScreenshot(std::string(bytes.begin(), bytes.end()));
  if (slot == 0) {
    if (MCP* bridge = GetContext().mMCP.get()) bridge->CaptureLocalScreenshot(bytes);
  } else if (mClient) {
    mClient->DeliverScreenshot(bytes);
  }
}

// Counters 0 and 1 give the plain name, and 3 adds " (3)" before the extension. The time is
// written with hyphens because some file systems refuse colons. A formatting failure yields an
// empty name, on which SaveScreenshot gives up.
std::string Studio::ScreenshotFileName(const std::tm& localTime, uint32_t counter)
{
  try {
    if (counter < 2) return fmt::format("scr {:%Y-%m-%d %H-%M-%S}.jpg", localTime);
    return fmt::format("scr {:%Y-%m-%d %H-%M-%S} ({}).jpg", localTime, counter);
  } catch (const std::exception&) {
    return {};
  }
}

void Studio::SaveScreenshot(const std::string& bytes)
{
  const Context& context = GetContext();
  const FilePath folder = context.mPersistPath.IsEmpty() ? context.mUserDataPath.Join("Screenshots")
                                                          : context.mPersistPath.Join("Screenshots");
  FileSystem::CreateDir(folder);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return;
  // Names resolve to the second: a second capture within it gets a counter, so that it
  // does not replace the first file.
  std::string path;
  // Starts at 1, the name without a suffix, so the second capture in a second is the one marked
  // (2).
  for (uint32_t counter = 1; counter < 1000; ++counter) {
    const std::string name = ScreenshotFileName(local, counter);
    if (name.empty()) return;
    path = folder.Join(name).ToString();
    // With an error code the check does not throw. A failed check reads as not existing and ends
    // the search with this name.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) break;
  }
  Assets::Get().WriteAssetFile(path, bytes);
}

} // namespace ke::studio
