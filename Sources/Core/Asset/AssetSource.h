// ke::AssetSource: one root folder of assets. Turns the files below it into ke::Asset
// records, finds them by id, relative path, file name, full path and type, follows
// changes reported file by file (scan, directory watcher, the database's own writes),
// registers entries of the peer's catalogue, keeps a change log for the database and the
// ids whose content the client asked for. Owned by ke::Assets, which creates and
// initialises it.
//
// Paths are UTF-8 with '/' separators; relative paths are relative to mRootFolder.
#pragma once

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetList.h"
#include "Core/Asset/AssetPayloadStore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke {

using AssetPtr = std::shared_ptr<Asset>;

// File actions of the directory watcher.
enum AssetFileAction : uint32_t {
  AssetActionNone = 0,
  added = 1,
  removed = 2,
  modified = 3,
  renamed = 4,
};

// The path has the component X ("X", "X/...", ".../X", ".../X/..."), exact and case-sensitive.
bool HasPathComponent(std::string_view path, std::string_view component);
// A ".git" or "Agent Logs" component (after backslashes become '/').
bool IsIgnoredAssetPath(std::string_view relPath);

class AssetSource
{
public:
  std::string mRootFolder;
  std::string mName;
  std::unordered_map<Guid, AssetPtr> mAssetsById;
  std::unordered_map<std::string, AssetPtr> mAssetsByPath;
  std::unordered_map<std::string, AssetPtr> mAssetsByFileName;
  std::unordered_map<std::string, AssetPtr> mAssetsByFullPath;
  std::unordered_map<uint16_t, std::vector<AssetPtr>> mAssetsByType;
  std::atomic<uint32_t> mRevision{0};
  std::mutex mChangeMutex;
  std::unordered_map<const Asset*, AssetPtr> mChangedAssets;
  bool mReloaded = false;
  bool mTrackChanges = false;
  // Under mChangeMutex.
  bool mCollectChangedIds = false;
  std::vector<Guid> mChangedIds;
  std::unordered_set<Guid> mChangedIdSet;
  AssetList mAssetList;
  mutable std::mutex mAssetsMutex;
  std::atomic<uint32_t> mCloudListingDone{0};
  std::mutex mRequestMutex;
  std::set<Guid> mRequestedIds;
  bool mReadAssetList = false;
  bool mWriteSidecars = false;
  bool mServerSide = false;
  bool mClientSide = false;
  // The cloud listing behind the source; empty for a plain folder (no cloud storage in
  // this build).
  std::shared_ptr<void> mCloudListing;
  // The payload storage behind the source; none for a plain folder.
  std::shared_ptr<AssetPayloadStore> mPayloadStore;
  // Top-level names below the root that hold this end's own files, not the plexa's: a
  // peer's asset there is refused (IsUnderReservedName). Set by the owner before any
  // transfer, read on the frame thread.
  std::vector<std::string> mReservedNames;

  AssetSource();
  AssetSource(const AssetSource&) = delete;
  AssetSource& operator=(const AssetSource&) = delete;

  // Sets the four fields, scans the folder and registers every file (one long-pool task
  // per file); returns when every task has finished and rethrows the first exception that
  // escaped one.
  void Init(const std::string& root, const std::string& name, bool readList, bool writeSidecars);
  // Set from another thread, stops an Init under way between its files (one no longer
  // wanted): what it registered so far stays, the rest is not registered.
  std::atomic<bool> mInitCancel{false};
  // Takes the records of staged, a source that Init listed on another thread, as Init on
  // staged's root would have left them: this source keeps its name and options and moves
  // to that root, and the records point here. A listing of many files then holds no frame.
  void AdoptListing(AssetSource& staged);

  // With a sidecar, it is moved into the record before the record can be found: the
  // scan's parallel sidecar tasks must not see a record without it.
  bool AddAsset(const std::string& relPath, const Guid& id, const std::string& name, AssetPtr* out = nullptr,
                AssetSidecar* sidecar = nullptr);
  AssetPtr UpdateAssetByFile(const std::string& relPath, uint32_t action, const std::string& previousRelPath,
                             bool adoptOrphanedSidecar, const Guid& id, bool forceSidecarWrite, bool skipDiskCheck,
                             const std::string* cachedSidecar = nullptr);
  AssetPtr RegisterRemoteAsset(const std::string& path, const AssetSidecar& record, uint64_t size, bool checkLocal);
  bool ReidentifyAsset(Asset& asset, const Guid& newId);

  AssetPtr FindAssetByRelPath(const std::string& relPath) const;
  AssetPtr FindAssetById(const Guid& id) const;
  Asset* FindAssetPtrByRelPath(const std::string& relPath) const;
  Asset* FindAssetByFilePath(const std::string& fullPath) const;
  AssetPtr GetAssetByFilePath(const std::string& fullPath) const;
  std::vector<AssetPtr> GetAssetsOfType(uint16_t type) const;
  std::vector<AssetPtr> GetAssetsUnder(const std::string& relFolder) const;
  std::vector<AssetPtr> GetAssetsUnderWithExtension(const std::string& relFolder, const std::string& extension) const;
  std::set<std::string> GetSubfolders(const std::string& relFolder) const;
  // Every record (deleted ones included), copied under the lock.
  std::vector<AssetPtr> GetAllAssets() const;
  uint32_t GetAssetCount() const;

  void NoteAssetChanged(const AssetPtr& asset);
  void SetChangeTracking(bool textureIndexBuilt);
  // The changed-asset list for a peer, apart from the database's change log: off until
  // switched on; each changed id once, in order, until taken. A scan (Init) lists nothing:
  // it finds what is there, not what was edited.
  void CollectChangedIds(bool on);
  std::vector<Guid> TakeChangedIds();

  void RequestContent(const Guid& id);
  void TakeContentRequests(std::vector<Guid>& out);
  void MarkContentArrived(const AssetPtr& asset);
  bool IsContentAvailable(const std::string& relPath) const;
  bool RequestContentByPath(const std::string& relPath);

  void WaitReady();
  // Through the payload store: 0 and true at once without one.
  uint64_t GetPayloadSize(const std::string& relPath) const;
  bool DownloadPayloads(const std::vector<std::string>& relPaths);

  // mRootFolder followed by the relative path.
  std::string FullPathOf(const std::string& relPath) const { return mRootFolder + relPath; }

private:
  AssetPtr FindAssetByRelPathLocked(const std::string& relPath) const;
  AssetPtr RegisterNewFile(const std::string& relPath, const std::string& fullPath, bool adoptionAllowed,
                           const Guid& id, bool forceSidecarWrite, const std::string* cachedSidecar);
  AssetPtr AdoptOrphanedSidecar(const std::string& relPath, const std::string& fullPath, uint16_t type);
  // The default sidecar of a new file: through the SidecarWriter inside its DeferScope.
  void WriteDefaultSidecar(const AssetSidecar& sidecar, const std::string& path);
  AssetPtr Rename(const std::string& relPath, const std::string& previousRelPath, const Guid& id,
                  bool forceSidecarWrite);
  // Under mAssetsMutex.
  void RekeyLocked(const AssetPtr& asset, const std::string& relPath, AssetSidecar&& sidecar, bool unload);
  void RemoveKeysLocked(const Asset& asset);
  void AddKeysLocked(const AssetPtr& asset);
  void DiscardLocalCopy(const AssetPtr& asset);
};

} // namespace ke
