// ke::scene::VoxelData: the component that gives an object voxel content, either its own
// resource (VoxelDataResource) or, for the one static VoxelData of a scene, the voxel
// world's common collection. ke::scene::VoxelDataParams: its playback and load values.
// Records: 706 (version 4, versions 0 to 4 read) and 712; the retired 707 and 708
// records are read here and folded into a VoxelData, never written.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KETypeHandlers.h"
#include "Core/Math/Color.h"
#include "Scene/Component.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke {
class Asset;
}

namespace ke::scene {

class VoxelDataResource;

struct VoxelDataParams
{
  static constexpr uint16_t kType = 712;
  static constexpr uint16_t kVersion = 1;

  int32_t potScale = 0;
  bool paused = false;
  int64_t startAtMs = 0;
  double startAtFrame = 0.0;
  float playbackSpeed = 1.0f;
  bool ramCopy = false;
  bool releaseResources = true;
  bool unpackOnLoad = false;
  bool enforceReplaceRendSourceAndEntity = false;

  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
};

class VoxelData : public Component
{
public:
  static constexpr uint16_t kType = 706;
  static constexpr uint16_t kVersion = 4;
  static constexpr uint16_t kLegacyStaticType = 707;
  static constexpr uint16_t kLegacyRendererType = 708;
  static constexpr uint16_t kVoxelFileType = 151;

  VoxelData();
  ~VoxelData() override;

  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return true; }
  void PushToLua(lua_State* L) const override;
  void OnDestroy() override;
  void Detach() override;
  void CollectAssetIds(AssetIdSet& ids) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override { return sizeof(VoxelData); }

  // A new, empty resource (the earlier one is released); params, when given, are copied
  // into the component afterwards.
  void CreateResource(const VoxelDataParams* params = nullptr);
  // Loads the static file into the common collection through the scene's voxel context.
  void LoadStatic();
  // On a server scene, a non-static component whose asset is a voxel stream file shows it
  // as a renderer entity of its own, placed at the object, which becomes the object's
  // entity; any earlier one is removed first. Detaching or destroying removes it.
  void BindStreamEntity();
  // Relinks and reloads when the asset differs from the one linked now.
  void SetAsset(const std::shared_ptr<Asset>& asset);
  // Relinks without reloading.
  void SetAssetLink(const std::shared_ptr<Asset>& asset);
  // The asset of the link, resolved again first.
  std::shared_ptr<Asset> GetAsset() { return mVoxelFile.Resolve().mAsset; }
  void SetStatic(bool on);

  // Writing the content back below the plexa's Voxels folder (server scenes only). SaveAs
  // gives null when the file exists and overwrite is false; every other failure raises.
  std::shared_ptr<Asset> Save();
  std::shared_ptr<Asset> SaveAs(const std::string& path, bool overwrite);
  bool SaveAsFileExists(const std::string& path);

  // A copy of the file link into the set, unless an entry of that id is there.
  void CollectAssets(KEAssetLinkSet& links) const { links.insert(mVoxelFile); }
  // The box is not known to the component: centre and size are both zero.
  void GetAABounds(TVector3<float>& centre, TVector3<float>& size) const
  {
    centre = {0, 0, 0};
    size = {0, 0, 0};
  }

  bool GetOutline() const { return mOutline != 0; }
  bool GetSyncToClients() const { return mSyncToClients != 0; }
  // A plain write; the callers handle the registration around it.
  void SetSyncToClients(bool on) { mSyncToClients = on ? 1 : 0; }
  // Announces (kind 2) or withdraws (kind 4) the component on a server scene; a client id
  // below 1 means every client.
  void UpdateSyncRegistration(int64_t clientId);
  // Raises the server-only property text outside a server scene.
  void CheckServerOnly(const char* property) const;

  // The retired records' readers; the object readers call them.
  static void ReadLegacyRendererRecord(XFile& file, uint8_t& outline, uint8_t& syncToClients, float& lodBias);
  static void XSerLegacyRenderer(XNode& node, uint8_t& outline, uint8_t& syncToClients, float& lodBias);
  static void ReadLegacyStaticRecord(VoxelData& target, XFile& file);
  static void XSerLegacyStatic(VoxelData& target, XNode& node);

  // The script classes "VoxelData" and "VoxelDataParams".
  static void LuaReg(lua_State* L);

  std::shared_ptr<VoxelDataResource> mResource;
  AssetLink mVoxelFile{static_cast<const char*>("VoxelFile")};
  VoxelDataParams mParams;
  uint8_t mSave = 1;
  uint8_t mEditable = 1;
  uint8_t mStatic = 0;
  std::shared_ptr<Asset> mPendingAsset;
  uint8_t mLoaded = 0;
  uint8_t mOutline = 0;
  uint8_t mSyncToClients = 1;
  Colorf mTintColor{0.0f, 0.0f, 0.0f, 0.0f};
  float mLodBias = 0.0f;
  float mPrioritisedLodBias = 5.0f;
  int32_t mStreamEntity = -1; // the entity BindStreamEntity made, -1 when none

private:
  void ReleaseStreamEntity();
};

} // namespace ke::scene
