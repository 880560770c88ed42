/*
 * Moves voxel content between an asset link and the places that use it, by one of two routes
 * picked by mStatic. The static component loads its file into the scene's common collection; a
 * non-static one owns a resource and, on a server scene, may show a stream file as a renderer
 * entity. SetAsset relinks and then runs LoadStatic, or CreateResource followed by
 * BindStreamEntity. The stream's entity id is held both here and in the object, so it has to be
 * released while scene and object are still reachable. Save turns the linked file into a path for
 * SaveAs, which hands over to the scene or the resource.
 */
#include "Scene/VoxelData.h"

#include "Core/Asset/Asset.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"
#include "Scene/VoxelDataResource.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include <stdexcept>
#include <string>

namespace ke::scene {

// The member initialiser names the link but gives it no type; the same type is set again wherever
// a null asset replaces the link.
VoxelData::VoxelData() { mVoxelFile.mType = kVoxelFileType; }

VoxelData::~VoxelData()
{
  // Runs first, while the members are still alive and virtual calls still reach the overrides of
  // this class.
  DestroyBase();
  mResource.reset();
  mPendingAsset.reset();
  mVoxelFile.mAsset.reset();
}

void VoxelData::OnDestroy()
{
  // Comes before the base call because the release goes through mScene and mObject.
  ReleaseStreamEntity();
  Component::OnDestroy();
  mResource.reset();
}

void VoxelData::Detach()
{
  ReleaseStreamEntity();
  Component::Detach();
}

void VoxelData::CollectAssetIds(AssetIdSet& ids) const { ids.insert(mVoxelFile.mId); }

void VoxelData::CreateResource(const VoxelDataParams* params)
{
  mResource = std::make_shared<VoxelDataResource>();
  mResource->mScene = mScene;
  // SetAsset passes no params, so the playback values survive a change of asset.
  if (params) mParams = *params;
}

void VoxelData::LoadStatic()
{
  // Also covers a component that is static but not the one its scene has registered; mLoaded then
  // stays as it was.
  if (!mScene || mScene->FindStaticVoxelData() != this) return;
  if (mScene->mLuaReloading) {
    // The content stays bound across the reload; the reloaded object takes its entity.
    mLoaded = 1;
    mScene->UpdateStaticVoxelEntity();
    return;
  }
  studio::IVoxelContext* voxels = mScene->GetVoxelContext();
  FilePath path;
  bool haveFile = false;
  if (std::shared_ptr<Asset> asset = mVoxelFile.Resolve().mAsset) {
    if (!asset->IsContentAvailable()) {
      // Kept alive until the next call finds the content there.
      mPendingAsset = asset;
      asset->RequestContent();
      // Leaving before OnStaticVoxelPreLoad keeps the present collection and mLoaded untouched
      // while the content is being fetched.
      return;
    }
    mPendingAsset.reset();
    path = FilePath(asset->mFilePath);
    path.Normalize();
    haveFile = path.IsFile();
    if (!haveFile) KE_LOG_WARN("VoxelData::LoadStatic: voxel data file not found: {}", asset->mRelPath);
  } else if (!mVoxelFile.mId.IsEmpty()) {
    // An empty id simply means that nothing is linked and gets no warning; the collection is
    // cleared below in both cases.
    KE_LOG_WARN("VoxelData::LoadStatic: unable to resolve static voxel data asset");
  }
  KE_LOG_INFO("VoxelData::LoadStatic: {}", path.ToString());
  mScene->OnStaticVoxelPreLoad();
  if (haveFile && voxels->LoadVoxelDBFromDisk(path, 0, nullptr)) {
    mLoaded = 1;
  } else {
    // Reached without a file as well as after a failed load, so the previous terrain does not
    // linger under a link it no longer belongs to.
    mLoaded = 0;
    voxels->ClearCollection(0);
  }
  mScene->OnCommonCollectionReload();
  // Cleared for both outcomes, so isSaved reads true right after a load or a clearing.
  mScene->mStaticVoxelUnsaved = false;
  mScene->UpdateStaticVoxelEntity();
}

void VoxelData::SetAsset(const std::shared_ptr<Asset>& asset)
{
  if (mVoxelFile.Resolve().mAsset == asset) return;
  mPendingAsset.reset();
  mVoxelFile = AssetLink(asset);
  if (!asset) mVoxelFile.mType = kVoxelFileType;
  if (mStatic) {
    LoadStatic();
    return;
  }
  CreateResource();
  if (!IsAttached() || !mObject) return;
  // The sync registration carries the entity id, so it is sent again only when the id changed, for
  // example from -1 to 7 or back to -1.
  const int32_t before = mObject->mEntityId;
  BindStreamEntity();
  if (mObject->mEntityId != before && mScene && mScene->IsServer() && mSyncToClients) UpdateSyncRegistration(0);
}

void VoxelData::BindStreamEntity()
{
  // Ahead of the checks, so each early return below leaves the component without a stream entity.
  ReleaseStreamEntity();
  if (mStatic || !mObject || !mScene || !mScene->IsServer()) return;
  studio::IVoxelContext* voxels = mScene->GetVoxelContext();
  const std::shared_ptr<Asset> asset = GetAsset();
  if (!voxels || !asset || !asset->IsContentAvailable()) return;
  FilePath path(asset->mFilePath);
  path.Normalize();
  if (path.GetExtensionLower() != "kevv") return;
  if (!path.IsFile()) {
    KE_LOG_WARN("VoxelData::BindStreamEntity: voxel stream file not found: {}", asset->mRelPath);
    return;
  }
  studio::GeometrySpec request;
  request.pathname = path.ToString();
  if (Transform* t = mObject->GetTransform()) request.geometryTM = t->GetWorldMatrix();
  request.fileGeometryPoTScale = mParams.potScale;
  request.playbackPaused = mParams.paused;
  request.startingTimeMs = mParams.startAtMs;
  request.startingFrame = mParams.startAtFrame;
  request.playbackSpeedCoef = mParams.playbackSpeed;
  request.makeFileRamCopy = mParams.ramCopy;
  request.enableStreamResourcesRelease = mParams.releaseResources;
  request.unpackOnLoad = mParams.unpackOnLoad;
  std::vector<studio::GeometrySpec> specs;
  int32_t entity = -1;
  // The conditions run in order: binding is tried only after a load that returned 0 and gave at
  // least one spec, and only the last spec is bound. A load failure logs the entity as -1.
  if (voxels->LoadKEVVFromDisk(request, specs) != 0 || specs.empty() ||
      voxels->BindKEVVGeometrySource(specs.back(), &entity) != 0 || entity < 0) {
    KE_LOG_ERROR("VoxelData::BindStreamEntity: the voxel stream '{}' was not bound ({})", asset->mRelPath, entity);
    return;
  }
  // The collect phase skips an entity without a box: the stream's own box is its extent.
  const studio::EntityBoxResult box = voxels->GetEntitySourceAabb(uint32_t(entity));
  if (box.valid) voxels->SetEntityAabb(uint32_t(entity), box.box);
  mStreamEntity = entity;
  mObject->mEntityId = entity;
}

void VoxelData::ReleaseStreamEntity()
{
  // Makes a second release harmless, as when OnDestroy follows Detach.
  if (mStreamEntity < 0) return;
  if (studio::IVoxelContext* voxels = mScene ? mScene->GetVoxelContext() : nullptr) voxels->RemoveEntity(mStreamEntity);
  // The object may have been given another entity since; that one is left alone.
  if (mObject && mObject->mEntityId == mStreamEntity) mObject->mEntityId = -1;
  mStreamEntity = -1;
}

void VoxelData::SetAssetLink(const std::shared_ptr<Asset>& asset)
{
  mPendingAsset.reset();
  mVoxelFile = AssetLink(asset);
  if (!asset) mVoxelFile.mType = kVoxelFileType;
}

void VoxelData::SetStatic(bool on)
{
  ThrowIfDestroyed();
  if ((mStatic != 0) == on) return;
  if (on) {
    // Tested before anything changes, so the exception leaves the component non-static with its
    // resource intact.
    if (VoxelData* other = mScene ? mScene->FindStaticVoxelData() : nullptr) {
      const Object* holder = other->GetObject();
      throw std::runtime_error(
          "VoxelData::Static: only one static voxel data is allowed per scene. This object already has a static "
          "voxel data: " +
          (holder ? holder->mName : std::string()));
    }
    // The scene detaches the component while mStatic still has the old value and is told of the
    // change once the new one is stored.
    if (mScene) mScene->DetachVoxelData(this);
    mResource.reset();
  } else if (mScene) {
    mScene->DetachVoxelData(this);
  }
  mStatic = on ? 1 : 0;
  if (mScene) mScene->OnVoxelDataChanged(this);
}

namespace {

bool OnServer(const Scene* scene) { return scene && scene->IsServer(); }

} // namespace

std::shared_ptr<Asset> VoxelData::Save()
{
  if (!OnServer(mScene)) throw std::runtime_error("VoxelData::Save: Not a server scene");
  std::shared_ptr<Asset> asset = GetAsset();
  if (!asset) throw std::runtime_error("VoxelData::Save: no asset linked - pick a target with SaveAs(path) first");
  FilePath file(asset->mFilePath);
  file.Normalize();
  std::string below;
  // SaveAs wants a path relative to the Voxels folder: Voxels/caves/a.km becomes caves/a.km once
  // leading slashes are stripped. An empty remainder means the folder itself and ends in the error
  // below.
  if (str::IsPathUnder(file.ToString(), mScene->GetVoxelsFolder().ToString(), below)) {
    while (!below.empty() && below.front() == '/') below.erase(0, 1);
    if (!below.empty()) return SaveAs(below, true);
  }
  throw std::runtime_error(
      "VoxelData::Save: linked asset is outside the plexa Voxels folder - use SaveAs(path): " + asset->mFilePath);
}

std::shared_ptr<Asset> VoxelData::SaveAs(const std::string& path, bool overwrite)
{
  if (!OnServer(mScene)) throw std::runtime_error("VoxelData::SaveAs: Not a server scene");
  std::string error;
  if (mStatic) {
    // The terrain is saved by the scene; the component's own link stays as it is.
    std::shared_ptr<Asset> saved = mScene->SaveStaticVoxelData(path, overwrite, error);
    // The exact text is the signal: an existing file reported in other words would raise instead
    // of giving null.
    if (error == "File already exists") return nullptr;
    if (error.empty() && saved) return saved;
    throw std::runtime_error("VoxelData::SaveAs: " + error);
  }
  if (!mResource) throw std::runtime_error("VoxelData::SaveAs: No resource");
  mResource->mScene = mScene;
  std::shared_ptr<Asset> asset = mResource->SaveAsAsset(path, overwrite, &error);
  if (error == "File already exists") return nullptr;
  if (asset) {
    mPendingAsset.reset();
    mVoxelFile = AssetLink(asset);
  }
  if (!error.empty() || !asset) throw std::runtime_error("VoxelData::SaveAs: " + error);
  return asset;
}

bool VoxelData::SaveAsFileExists(const std::string& path)
{
  if (!OnServer(mScene)) throw std::runtime_error("VoxelData::SaveAsFileExists: Not a server scene");
  std::string full;
  if (!VoxelDataResource::ResolveScriptPath(*mScene, path, full))
    throw std::runtime_error("VoxelData::SaveAs: Path is outside the Voxels folder");
  FilePath file(full);
  file.Normalize();
  return file.IsFile();
}

void VoxelData::UpdateSyncRegistration(int64_t clientId)
{
  if (!mScene || !mScene->IsServer() || !mScene->GetLuaState()) return;
  LuaState* lua = mScene->GetLuaState();
  // Withdrawing needs only the uid, so it works without an object and ignores clientId.
  if (!mSyncToClients) {
    lua->SyncUnregisterVoxelData(mUid);
    return;
  }
  if (!mObject) return;
  mObject->SendSyncPath(clientId);
  // Going through uint32_t keeps an entity of -1 at 4294967295 instead of sign-extending it to 64
  // bits.
  const uint64_t index = static_cast<uint32_t>(mObject->mEntityId);
  lua->SyncRegisterVoxelData(clientId, mUid, index, mObject->GetPathFromRoot());
}

void VoxelData::CheckServerOnly(const char* property) const
{
  if (mScene && mScene->IsServer()) return;
  throw std::runtime_error(std::string("VoxelData.") + property +
                           ": not available on the client - set it on the server. Only the server applies it, and "
                           "the value is not replicated to clients, so setting it here would be stored and never "
                           "used.");
}

} // namespace ke::scene
