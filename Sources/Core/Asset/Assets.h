// ke::Assets: the single asset database. Owns every asset source in one fixed priority
// order ("Plexa-Client", "Plexa-Server", "App Data", "Common Assets-Client", "Client
// Cache", "Common Assets", then any other name), creates and initialises a source when it
// is added, and answers the questions not tied to one source: assets by id (first live
// record in priority order), by path, by type and by folder, text through the asset that
// holds it, the change counter, the start-up preload and the memory estimate. Its file
// operations write, copy and delete files and register the result at once
// (AssetsFileOps.cpp).
//
// Start-up: ke::InstallAssetServices() (AssetServices.h) installs the script-side seams;
// ke::Assets::OpenPlexaFolder adds a plexa folder as the server's plexa source.
#pragma once

#include "Core/Asset/AssetSource.h"
#include "Core/MemoryUsage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ke {

using AssetMemoryUsage = MemoryUsage;
// Loaded resources per type name: bytes and count.
using AssetResourcesByType = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

class Assets
{
public:
  static Assets& Get();

  std::vector<std::unique_ptr<AssetSource>> mSources;
  std::mutex mTextureIndexMutex;
  bool mTextureIndexBuilt = false;
  // Image id -> the Texture assets whose description references it; Texture record ->
  // the image ids indexed for it. Under mTextureIndexMutex.
  std::unordered_map<Guid, std::vector<AssetPtr>> mTexturesByImage;
  std::unordered_map<const Asset*, std::vector<Guid>> mImagesByTexture;

  Assets() = default;
  Assets(const Assets&) = delete;
  Assets& operator=(const Assets&) = delete;

  // The rank of a source name in the priority order (0 first, 6 for other names).
  static int SourceRank(const std::string& name);

  // --- Sources ---
  AssetSource* AddSource(const std::string& root, const std::string& name, bool readAssetList, bool writeSidecars,
                         bool serverSide, bool clientSide);
  AssetSource* FindSourceByName(const std::string& name) const;
  AssetSource* FindSourceByRoot(const std::string& folder) const;
  AssetSource* FindSourceForPath(const std::string& path) const;
  AssetSource* FindSourceContainingPath(const std::string& path) const;
  AssetSource* GetAppDataSource() const;
  AssetSource* GetServerPlexaSource() const;
  AssetSource* GetClientPlexaSource() const;
  std::vector<std::string> GetSourceNames() const;
  // Scans again the source whose root is the folder, with its own name and flags; nothing
  // when no source has that root. The server runs it before it loads a scene.
  void ReinitSourceByRoot(const std::string& root);

  // The source that serves the plexa in folder: the "App Data" source when the folder
  // lies inside the app data folder (its assets are found there), else a "Plexa-Server"
  // source added for it (flags 0/1/1/0). Null when the folder does not exist.
  AssetSource* OpenPlexaFolder(const std::string& plexaFolder);
  // The sample plexa that ships with the program: "Sdk/Plexa" of the app data folder.
  static std::string GetSamplePlexaFolder(const std::string& appDataFolder);

  // --- Assets ---
  AssetPtr FindAssetById(const Guid& id) const;
  AssetPtr FindAssetByIdOnSide(const Guid& id, bool serverSide) const;
  AssetPtr GetAssetInSource(const Guid& id, const std::string& sourceName) const;
  Asset* FindAssetByPath(const std::string& fullPath) const;
  AssetPtr GetAssetByPath(const std::string& fullPath) const;
  Asset* FindAssetByRelPath(const std::string& sourceName, const std::string& relPath) const;
  Asset* FindAssetByFileName(const std::string& path, const std::string& fileName) const;
  std::vector<AssetPtr> GetAssetsOfType(uint16_t type) const;
  std::vector<AssetPtr> GetAllAssets() const;
  // Records of every source, deleted ones included: a change means assets came or went.
  uint32_t GetAssetCount() const;
  std::vector<AssetPtr> GetAssetsUnderWithExtension(const std::string& folder, const std::string& extension) const;
  uint32_t GetChangeCounter() const;
  bool ReadText(const std::string& fullPath, std::string& out) const;
  bool LoadTextAtPath(const std::string& fullPath) const;
  AssetPtr UpdateAssetAtPath(const std::string& fullPath, uint32_t action, const std::string& previousFullPath,
                             const Guid& id, bool forceSidecarWrite);
  // Loads every asset of the given types (all types when empty), one long-pool task per
  // asset; returns when all of them have finished and rethrows the first exception.
  void PreloadAssets(const std::set<uint16_t>& types);
  std::vector<std::pair<std::string, uint64_t>> GetLoadedResourcesOfType(const std::string& typeName) const;
  void AccumulateMemoryUsage(AssetMemoryUsage& usage);
  // The statistics panel's share: every source's loaded resources by type name into
  // `byType`; cache and resource bytes, the bookkeeping estimate and the asset count into
  // `totals` (whose per-type tables stay untouched).
  void AddMemoryStats(AssetResourcesByType& byType, AssetMemoryUsage& totals);

  // --- File operations ---
  bool WriteAssetFile(const std::string& fullPath, std::string_view bytes, AssetPtr* out = nullptr);
  bool WriteAssetTextFile(const std::string& fullPath, std::string_view text);
  bool WriteAssetTextFileIfChanged(const std::string& fullPath, std::string_view text);
  bool CopyAssetFile(const std::string& from, const std::string& to, uint32_t options);
  bool CopyDirectory(const std::string& from, const std::string& to, uint32_t options);
  bool DeleteAssetPath(const std::string& fullPath);
  AssetPtr CopyAssetToSource(const AssetPtr& asset, AssetSource* target, const std::string& folder);
  AssetPtr CopyAssetToPlexa(const AssetPtr& asset);
  static std::string GetPlexaFolderForAsset(const AssetPtr& asset);

  // --- Texture wrappers and thumbnails (AssetsTextures.cpp) ---
  // The Texture asset that draws the image, by source priority; empty when none.
  AssetPtr GetTextureForImage(const AssetPtr& image);
  // The found texture, else a new wrapper "<image>.keTexture" beside the image.
  AssetPtr MakeTextureForImage(const AssetPtr& image);
  // MakeTextureForImage for a script of L's state: a texture it has to make is charged to
  // the state's ledger (a world's scripts), and past the cap the call raises, naming the
  // script, before anything is written.
  AssetPtr MakeTextureForImageFromScript(lua_State* L, const AssetPtr& image, const char* what);
  AssetPtr CreateTextureForImage(const AssetPtr& image);
  bool WriteTextureWrapperFile(const std::string& wrapperPath, const AssetPtr& image);
  // Under mTextureIndexMutex.
  void IndexTextureAsset(const AssetPtr& texture);
  // Under mTextureIndexMutex: applies the sources' change logs (the whole index on first
  // use and after a source was re-initialised).
  void SyncChangedAssets();
  // ".ke-thumbnails/<id>.png.keTexture" of the first source that has it.
  AssetPtr FindThumbnailForAsset(const Guid& id) const;
  // True when the texture's file (and the image beside a ".keTexture") are present;
  // otherwise the missing ones are requested.
  bool RequestTextureContent(const AssetPtr& texture);

  // Drops every source. For tests and tools only, while no other thread uses the database.
  void RemoveAllSources();
};

} // namespace ke
