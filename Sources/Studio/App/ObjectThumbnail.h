// Object and asset thumbnails: a picture of one voxel object alone (no UI, sky or other
// objects), rendered off screen by the studio's own frame rendering, read back and saved
// as a PNG or JPEG file. One request runs at a time (the context's running request);
// later ones wait in the context's queue in arrival order.
//
// The life of a request: submitted → (asset thumbnails) materialised as a temporary
// object → warm-up frames rendered in thumbnail mode → readback → saved → finished, after
// which the next queued request starts. Failures end the request and start the next.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBindStack.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct KmObb;

namespace ke {
class Asset;
class AssetSource;
}
namespace ke::render {
class BackendBase;
struct ReadbackResult;
} // namespace ke::render
namespace ke::scene {
class Object;
class Scene;
class VoxelData;
} // namespace ke::scene

namespace ke::studio {

class ClientSide;
class ServerSide;

struct ObjectThumbnailRequest {
  uint64_t readbackId = 0;
  double readbackStart = 0.0;
  uint64_t sceneGeneration = 0;
  bool active = false;
  int32_t warmupFrames = 20;
  double readbackWaitStart = 0.0;
  int32_t entityId = -1;
  int32_t width = 512, height = 512;
  int32_t renderWidth = 512, renderHeight = 512;
  float bgColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  bool jpg = false;
  std::string name;
  bool explicitCamera = false;
  Vec3f camPos{0.0f, 0.0f, 0.0f};
  Vec3f camRot{0.0f, 0.0f, 0.0f}; // Euler angles, degrees
  bool hasFocus = false;
  Vec3f focus{0.0f, 0.0f, 0.0f};
  float radius = 1.0f;
  bool hasDir = false;
  Vec3f dir{0.0f, 0.0f, 1.0f}; // from the centre towards the camera
  Vec3f up{0.0f, 1.0f, 0.0f};
  std::string outputFolder; // empty: the app data folder's "Studio/Screenshots"
  std::shared_ptr<Asset> asset;
  scene::Scene* scene = nullptr;
  std::weak_ptr<scene::Object> tempObject;
  Guid assetId;
  TMatrix4<float> cameraWorld = TMatrix4<float>::Identity();
  TMatrix4<float> projection = TMatrix4<float>::Identity();
};

// The thumbnail options of a script table, each taken only when present with the right
// type ("size", "bgColor", "jpg", "name", "warmupFrames", "camPos" with "camRot", "focus"
// with "radius"). The render size is not set here. False (logged) when "name" is not one
// plain file name: the request is then refused.
bool ReadThumbnailOptions(const lb::Object& opts, ObjectThumbnailRequest& request);
// A script's thumbnail name decides where the studio writes, and scripts come from clients
// and from servers a client joins: one file-name component, no separators, no control
// characters (NUL included), not "." or "..", at most kMaxThumbnailNameBytes.
inline constexpr size_t kMaxThumbnailNameBytes = 128;
bool IsThumbnailFileName(std::string_view name);
// The folder an asset's thumbnail is written to: beside the asset in its source, or, for a
// source below the app data folder (it ships with the studio; after a build it is the
// checkout), below the user's folders in the "User Thumbnails" source, which it adds.
std::string AssetThumbnailFolder(const AssetSource& source);
// Supersampling: the render target is the image size times min(4, 4096 / the larger side),
// or the image size itself when that factor is below 2.
void SetThumbnailRenderSize(ObjectThumbnailRequest& request);
// The file name of an unnamed thumbnail from the local time ("" when it cannot be formed).
std::string ThumbnailTimeName();

// The bodies of the script functions CaptureObjectThumbnail and MakeThumbnailForAsset:
// the path the file will be written to, or "" (logged) when the request is refused.
// `scene` is the calling side's scene (null when it has none).
// The target check of an object thumbnail: true for an object with a voxel entity; else
// (none, or no entity yet) logs "CaptureObjectThumbnail: no target object (pass an Object or
// select a voxel object)" and answers false.
bool IsThumbnailTarget(const scene::Object* object);
std::string LuaRequestObjectThumbnail(scene::Scene* scene, const lb::Object& target, const lb::Object& opts);
std::string LuaMakeAssetThumbnail(scene::Scene* scene, const lb::Object& asset, const lb::Object& opts);

// Starts a request or queues it behind the running one.
void SubmitObjectThumbnail(ObjectThumbnailRequest request);
// Ends the running request (its readback released on `backend` when given, its temporary
// object destroyed) and starts the next queued one.
void FinishObjectThumbnail(render::BackendBase* backend);
// Makes the temporary object of an asset thumbnail; false (logged, nothing left behind)
// when the asset gives no voxel geometry.
bool MaterializeAssetThumbnail(ObjectThumbnailRequest& request);

// A voxel data component's bounds in world metres (centre and size); zero size when its
// content is not known.
void VoxelDataBounds(scene::Object& object, scene::VoxelData& data, Vec3f& centre, Vec3f& size);
// The sphere around an oriented box given as an origin and three edge vectors.
void BoundingSphereOfBox(const Vec3f& origin, const Vec3f edges[3], Vec3f& centre, float& radius);
void BoundingSphereOfBox(const KmObb& box, Vec3f& centre, float& radius);
// The thumbnail camera of a sphere (world metres): the request's direction (or front
// left, slightly above) at the distance that fits the sphere in a 40 degree view.
void FrameThumbnailSphere(ObjectThumbnailRequest& request, const Vec3f& centre, float radius);
// The camera of an explicit position and rotation (near 0.05, far 2000, 60 degrees).
void SetExplicitThumbnailCamera(ObjectThumbnailRequest& request);

// The readback step, once per rendered frame after the warm-up: asks `requestReadback`
// for a readback of the thumbnail target when none is pending, then waits for it (5 s of
// app time at most), saves it and tells the server's clients of an asset thumbnail.
// `flipRows` turns a bottom-row-first readback upright.
void ServiceObjectThumbnailReadback(render::BackendBase& backend, uint64_t (*requestReadback)(void*), void* context,
                                    ServerSide* server, ClientSide* client, bool flipRows);

// Encodes and writes the image; false (logged) when nothing was written.
bool SaveObjectThumbnailRT(const ObjectThumbnailRequest& request, const render::ReadbackResult& readback);
// The file the request writes: its folder joined with its name and extension.
std::string ThumbnailPathOf(const ObjectThumbnailRequest& request);

} // namespace ke::studio
