// ke::AssetSource: Init, registration, re-identification, look-ups, the change log and
// content requests. The per-file state machine is in AssetSourceUpdate.cpp.
#include "Core/Asset/SidecarWriter.h"
#include "Core/Asset/AssetSource.h"

#include "Core/Asset/AssetTasks.h"
#include "Core/Asset/AssetTime.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/Thread/ThreadPool.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

namespace ke {

// Tells whether the component stands in the path as a whole name between slashes, at the start, at
// the end or in the middle. The comparison is case-sensitive and knows only forward slashes. With
// ".git", "a/.git/b" matches and "a/.gitignore" does not.
bool HasPathComponent(std::string_view path, std::string_view component)
{
  if (component.empty() || path.size() < component.size()) return false;
  if (path == component) return true;
  if (path.size() > component.size()) {
    // The path is longer than the component here, so the index is in range. For ".gitignore" and
    // ".git" the character at index 4 is 'i', not a slash, and the prefix does not count.
    if (path.substr(0, component.size()) == component && path[component.size()] == '/') return true;
    if (path.substr(path.size() - component.size()) == component && path[path.size() - component.size() - 1] == '/')
      return true;
  }
  // The start and end cases are done, so what remains needs a slash on both sides.
  std::string inner;
  inner.reserve(component.size() + 2);
  inner.push_back('/');
  inner.append(component);
  inner.push_back('/');
  return path.find(inner) != std::string_view::npos;
}

bool IsIgnoredAssetPath(std::string_view relPath)
{
  // HasPathComponent splits at forward slashes only, so a path with backslashes is converted
  // first, on a copy. Other paths are tested without that allocation.
  if (relPath.find('\\') != std::string_view::npos) {
    std::string copy(relPath);
    str::ToForwardSlashes(copy);
    return HasPathComponent(copy, ".git") || HasPathComponent(copy, "Agent Logs");
  }
  return HasPathComponent(relPath, ".git") || HasPathComponent(relPath, "Agent Logs");
}

AssetSource::AssetSource()
{
  mAssetsById.max_load_factor(1.0f);
  mAssetsByPath.max_load_factor(1.0f);
  mAssetsByFileName.max_load_factor(1.0f);
  mAssetsByFullPath.max_load_factor(1.0f);
  mAssetsByType.max_load_factor(1.0f);
  mChangedAssets.max_load_factor(1.0f);
}

// Lists the root folder and updates the record of each listed file on the long thread pool,
// returning only when the tasks are finished. It serves both a first scan and a rescan; whether
// the root changed decides if old records are dropped or kept for reuse.
void AssetSource::Init(const std::string& root, const std::string& name, bool readList, bool writeSidecars)
{
  // The listing reads the sidecars from disk: none may still be on its way there.
  SidecarWriter::Get().Flush();
  mName = name;
  mReadAssetList = readList;
  mWriteSidecars = writeSidecars;
  const std::string previous = mRootFolder;
  mRootFolder = root;
  // The slash is added before the comparison below, so "Data" after "Data/" counts as the same
  // root. An empty root stays empty.
  if (!mRootFolder.empty() && mRootFolder.back() != '/') mRootFolder.push_back('/');

  if (!previous.empty() && previous != mRootFolder) {
    KE_LOG_INFO("AssetSource '{}' root folder changed from '{}' to '{}'", mName, previous, mRootFolder);
    std::lock_guard lock(mAssetsMutex);
    mAssetsById.clear();
    mAssetsByPath.clear();
    mAssetsByFileName.clear();
    mAssetsByFullPath.clear();
    mAssetsByType.clear();
  } else {
    KE_LOG_INFO("AssetSource '{}' initializing with root folder '{}'", mName, mRootFolder);
    // Files found again revive their records; the others stay deleted.
    std::lock_guard lock(mAssetsMutex);
    // AddAsset takes over an existing record only while it is marked deleted. Without the mark, a
    // file that moved would be refused as a duplicate of its own old record.
    for (auto& [id, asset] : mAssetsById) asset->MarkDeleted();
  }
  {
    std::lock_guard lock(mChangeMutex);
    if (mTrackChanges) {
      // The flag replaces the single entries gathered so far; changes noted after this point are
      // listed anew.
      mReloaded = true;
      mChangedAssets.clear();
    }
  }

  std::vector<Guid> keptIds;
  {
    std::lock_guard lock(mChangeMutex);
    // Records added during the scan pass through NoteAssetChanged and would look like edits. The
    // ids are therefore saved now and put back afterwards: with A listed before and B and C found
    // by the scan, the list ends as A alone.
    keptIds = mChangedIds;
  }
  mAssetList.LoadAndBuild(mRootFolder, mReadAssetList, true);

  const uint64_t start = AssetClockNs();
  const FileSystem::OpCounters before = FileSystem::GetOpCounters();
  const bool verified = mAssetList.mVerified;
  ThreadPool& pool = GetLongThreadPool();
  std::vector<std::future<void>> tasks;
  tasks.reserve(mAssetList.mEntries.size());
  for (const AssetListEntry& entry : mAssetList.mEntries) {
    // Path and sidecar bytes are copied into the task. A null pointer in place of the bytes says
    // that the listing has no sidecar for the file, which differs from an empty one.
    tasks.push_back(pool.TaskWithResult(
      [this, relPath = entry.relPath, hasSidecar = entry.hasSidecar, bytes = entry.sidecarBytes, verified]() {
        // Cancelling skips the tasks that have not started; one past this test runs to its end,
        // and Init still waits for it.
        if (mInitCancel.load(std::memory_order_relaxed)) return;
        UpdateAssetByFile(relPath, added, std::string(), false, Guid(), false, verified, hasSidecar ? &bytes : nullptr);
      }));
  }
  // The tasks use this source, and the ids they note must all be in before the saved list replaces
  // them.
  WaitForAllTasks(tasks);
  {
    // Edits listed before a rescan of the same root stay listed; another root's go.
    std::lock_guard lock(mChangeMutex);
    if (previous != mRootFolder) keptIds.clear();
    mChangedIds = std::move(keptIds);
    // The set is rebuilt from the list because NoteAssetChanged relies on both holding the same
    // ids to keep duplicates out.
    mChangedIdSet = std::unordered_set<Guid>(mChangedIds.begin(), mChangedIds.end());
  }

  const FileSystem::OpCounters after = FileSystem::GetOpCounters();
  KE_LOG_INFO("AssetSource '{}' - processed {} assets in {} seconds, {}", mName, mAssetList.mEntries.size(),
              AssetSecondsSince(start),
              FileSystem::FormatOpCounters(after.stat - before.stat, after.open - before.open, after.dir - before.dir));
  // The count includes records still marked deleted, since they stay in the id table.
  size_t count = 0;
  {
    std::lock_guard lock(mAssetsMutex);
    count = mAssetsById.size();
  }
  KE_LOG_INFO("AssetSource '{}' initialized with root folder '{}' and {} assets", mName, mRootFolder, count);
}

// Takes over the tables of a source that was filled separately, so this one changes its contents
// without scanning. The staged source is left with empty tables, and its own change log is not
// carried over.
void AssetSource::AdoptListing(AssetSource& staged)
{
  const std::string previous = mRootFolder;
  std::unordered_map<Guid, AssetPtr> old;
  {
    // Both mutexes are taken in one step, which avoids a deadlock with a thread that locks the two
    // in the other order.
    std::scoped_lock lock(mAssetsMutex, staged.mAssetsMutex);
    mRootFolder = staged.mRootFolder;
    // After the two swaps "old" holds the former records and the staged id table is empty. As
    // "old" lives until the function returns, records nobody else holds are destroyed outside the
    // lock.
    old.swap(mAssetsById);
    mAssetsById.swap(staged.mAssetsById);
    mAssetsByPath = std::move(staged.mAssetsByPath);
    mAssetsByFileName = std::move(staged.mAssetsByFileName);
    mAssetsByFullPath = std::move(staged.mAssetsByFullPath);
    mAssetsByType = std::move(staged.mAssetsByType);
    // The records still point at the staged source and must be turned to this one before others
    // can look them up.
    for (auto& [id, asset] : mAssetsById) asset->mSource = this;
    // A moved-from map is valid but its contents are unspecified, so the maps are cleared
    // explicitly.
    staged.mAssetsByPath.clear();
    staged.mAssetsByFileName.clear();
    staged.mAssetsByFullPath.clear();
    staged.mAssetsByType.clear();
  }
  // Records of the same root listed again are stale copies: found nowhere any more.
  if (previous == mRootFolder)
    for (auto& [id, asset] : old) asset->MarkDeleted();
  mAssetList = std::move(staged.mAssetList);
  {
    std::lock_guard lock(mChangeMutex);
    if (mTrackChanges) {
      mReloaded = true;
      mChangedAssets.clear();
    }
    // As in Init, noted edits survive a new listing of the same root and are dropped when the root
    // changes.
    if (previous != mRootFolder) {
      mChangedIds.clear();
      mChangedIdSet.clear();
    }
  }
  // The tables were replaced without NoteAssetChanged, so the revision is raised here, once for
  // the whole listing.
  mRevision.fetch_add(1);
  KE_LOG_INFO("AssetSource '{}' root folder changed from '{}' to '{}' ({} assets listed off the frame)", mName,
              previous, mRootFolder, GetAssetCount());
}

// The caller holds mAssetsMutex. File names need not be unique: with "a/x.png" and "b/x.png" the
// name table gives whichever was added last.
void AssetSource::AddKeysLocked(const AssetPtr& asset)
{
  mAssetsByPath[asset->mRelPath] = asset;
  mAssetsByFileName[GetFileName(asset->mRelPath)] = asset;
  mAssetsByFullPath[asset->mFilePath] = asset;
}

// Must run while the asset still has its old paths, because the keys are derived from them. An
// entry is erased only if it points to this very asset, so removing "a/x.png" leaves a name entry
// that belongs to "b/x.png".
void AssetSource::RemoveKeysLocked(const Asset& asset)
{
  auto eraseIfSame = [&asset](std::unordered_map<std::string, AssetPtr>& map, const std::string& key) {
    auto it = map.find(key);
    if (it != map.end() && it->second.get() == &asset) map.erase(it);
  };
  eraseIfSame(mAssetsByPath, asset.mRelPath);
  eraseIfSame(mAssetsByFileName, GetFileName(asset.mRelPath));
  eraseIfSame(mAssetsByFullPath, asset.mFilePath);
}

namespace {

// Expects mType to hold the new type already and the caller to hold the lock. The record is taken
// out of the old type's list by id and appended to the new one; with equal types nothing moves.
void MoveTypeList(std::unordered_map<uint16_t, std::vector<AssetPtr>>& byType, const AssetPtr& asset, uint16_t oldType)
{
  if (oldType == asset->mType) return;
  auto it = byType.find(oldType);
  if (it != byType.end()) std::erase_if(it->second, [&asset](const AssetPtr& a) { return a->mId == asset->mId; });
  byType[asset->mType].push_back(asset);
}

} // namespace

// Creates a record, or revives a deleted one with the same id at a new path. It returns false when
// the path is already listed or the id belongs to a live record; in both cases "out" is not
// written and the sidecar is not moved from.
bool AssetSource::AddAsset(const std::string& relPath, const Guid& id, const std::string& name, AssetPtr* out,
                           AssetSidecar* sidecar)
{
  AssetPtr changed;
  {
    std::lock_guard lock(mAssetsMutex);
    // Only the key counts here, not the deleted mark: a path that still has an entry has to be
    // handled by the caller.
    if (mAssetsByPath.count(relPath)) return false;
    auto it = mAssetsById.find(id);
    if (it == mAssetsById.end()) {
      auto asset = std::make_shared<Asset>(relPath, FullPathOf(relPath), id, name);
      asset->mSource = this;
      if (sidecar) asset->mSidecar = std::move(*sidecar);
      if (out) *out = asset;
      AddKeysLocked(asset);
      mAssetsById[id] = asset;
      mAssetsByType[asset->mType].push_back(asset);
      changed = std::move(asset);
    } else if (!it->second->IsDeleted()) {
      KE_LOG_WARN("AssetSource '{}': '{}' ignored - its id {} is already used by '{}'", mName, relPath, id.ToString(),
                  it->second->mRelPath);
      return false;
    } else {
      // The file of that id moved or came back: the same record, at the new path.
      AssetPtr asset = it->second;
      RemoveKeysLocked(*asset);
      // Kept because mType is overwritten below, and MoveTypeList needs the old value to find the
      // list to leave.
      const uint16_t oldType = asset->mType;
      asset->mRelPath = relPath;
      asset->mFilePath = FullPathOf(relPath);
      asset->mExtension = GetExtensionLower(relPath);
      asset->mType = KETypeFromFileExtension(asset->mExtension);
      asset->mName = name;
      asset->mDeleted = 0;
      ++asset->mRevision;
      asset->mSource = this;
      if (sidecar) asset->mSidecar = std::move(*sidecar);
      asset->Unload();
      AddKeysLocked(asset);
      MoveTypeList(mAssetsByType, asset, oldType);
      if (out) *out = asset;
      changed = std::move(asset);
    }
  }
  // Called after the block has released mAssetsMutex, so the change mutex is not taken inside it.
  NoteAssetChanged(changed);
  return true;
}

// Gives an existing record a new path and sidecar, keeping its id. The caller holds mAssetsMutex;
// NoteAssetChanged is not called here, so announcing the change is left to the caller.
void AssetSource::RekeyLocked(const AssetPtr& asset, const std::string& relPath, AssetSidecar&& sidecar, bool unload)
{
  RemoveKeysLocked(*asset);
  const uint16_t oldType = asset->mType;
  asset->mRelPath = relPath;
  asset->mFilePath = FullPathOf(relPath);
  asset->mExtension = GetExtensionLower(relPath);
  asset->mType = KETypeFromFileExtension(asset->mExtension);
  // The name is copied before the sidecar is moved on the next line; afterwards it could no longer
  // be relied on.
  asset->mName = sidecar.mName;
  asset->mSidecar = std::move(sidecar);
  asset->mDeleted = 0;
  ++asset->mRevision;
  if (unload) asset->Unload();
  AddKeysLocked(asset);
  MoveTypeList(mAssetsByType, asset, oldType);
}

// Puts a record under another id while the object stays the same, so the path, name and type
// tables need no update.
bool AssetSource::ReidentifyAsset(Asset& asset, const Guid& newId)
{
  AssetPtr record;
  {
    std::lock_guard lock(mAssetsMutex);
    auto it = mAssetsById.find(asset.mId);
    // The pointer comparison turns away an asset that merely has the same id as a record of this
    // source.
    if (it == mAssetsById.end() || it->second.get() != &asset) return false;
    auto other = mAssetsById.find(newId);
    // Any record under the new id blocks the change, a deleted one or this asset itself included.
    if (other != mAssetsById.end()) {
      KE_LOG_WARN("AssetSource '{}': cannot re-identify '{}' to {} - id already used by '{}'", mName, asset.mRelPath,
                  newId.ToString(), other->second->mRelPath);
      return false;
    }
    KE_LOG_INFO("AssetSource '{}': '{}' re-identified {} -> {} (sidecar on disk wins)", mName, asset.mRelPath,
                asset.mId.ToString(), newId.ToString());
    // This reference keeps the asset alive when its entry is erased on the next line.
    record = it->second;
    mAssetsById.erase(it);
    record->mId = newId;
    mAssetsById[newId] = record;
  }
  ++record->mRevision;
  NoteAssetChanged(record);
  return true;
}

// For callers that already hold mAssetsMutex. A record marked deleted is returned like any other.
AssetPtr AssetSource::FindAssetByRelPathLocked(const std::string& relPath) const
{
  auto it = mAssetsByPath.find(relPath);
  return it != mAssetsByPath.end() ? it->second : nullptr;
}

AssetPtr AssetSource::FindAssetByRelPath(const std::string& relPath) const
{
  std::lock_guard lock(mAssetsMutex);
  return FindAssetByRelPathLocked(relPath);
}

AssetPtr AssetSource::FindAssetById(const Guid& id) const
{
  std::lock_guard lock(mAssetsMutex);
  auto it = mAssetsById.find(id);
  return it != mAssetsById.end() ? it->second : nullptr;
}

// The shared pointer ends with this call, so the raw pointer is valid only while the tables or
// another owner keep the record.
Asset* AssetSource::FindAssetPtrByRelPath(const std::string& relPath) const
{
  return FindAssetByRelPath(relPath).get();
}

AssetPtr AssetSource::GetAssetByFilePath(const std::string& fullPath) const
{
  std::string_view key = fullPath;
  // With an empty root one leading slash is dropped: "/a/b.png" is looked up as "a/b.png".
  if (mRootFolder.empty() && !key.empty() && key.front() == '/') key.remove_prefix(1);
  std::lock_guard lock(mAssetsMutex);
  auto it = mAssetsByFullPath.find(std::string(key));
  return it != mAssetsByFullPath.end() ? it->second : nullptr;
}

Asset* AssetSource::FindAssetByFilePath(const std::string& fullPath) const
{
  return GetAssetByFilePath(fullPath).get();
}

// Returns a copy of the list, so the caller can walk it without the lock while the table changes.
std::vector<AssetPtr> AssetSource::GetAssetsOfType(uint16_t type) const
{
  std::lock_guard lock(mAssetsMutex);
  auto it = mAssetsByType.find(type);
  return it != mAssetsByType.end() ? it->second : std::vector<AssetPtr>();
}

namespace {

// These four spellings of the root make the folder queries below skip their prefix test.
bool MeansWholeSource(const std::string& rel)
{
  return rel.empty() || rel == "." || rel == "./" || rel == "/";
}

} // namespace

// The result follows the hash table's order and can include deleted records; callers that care
// must sort and filter.
std::vector<AssetPtr> AssetSource::GetAssetsUnder(const std::string& relFolder) const
{
  const bool whole = MeansWholeSource(relFolder);
  std::vector<AssetPtr> out;
  std::lock_guard lock(mAssetsMutex);
  for (const auto& [id, asset] : mAssetsById)
    if (whole || str::PathStartsWith(asset->mRelPath, relFolder)) out.push_back(asset);
  return out;
}

std::vector<AssetPtr> AssetSource::GetAssetsUnderWithExtension(const std::string& relFolder,
                                                               const std::string& extension) const
{
  const bool whole = MeansWholeSource(relFolder);
  std::vector<AssetPtr> out;
  std::lock_guard lock(mAssetsMutex);
  for (const auto& [id, asset] : mAssetsById) {
    // The comparison is exact. AddAsset and RekeyLocked set mExtension through GetExtensionLower,
    // so the argument has to be in lower case to match.
    if (asset->mExtension != extension) continue;
    if (whole || str::PathStartsWith(asset->mRelPath, relFolder)) out.push_back(asset);
  }
  return out;
}

// Folders are derived from asset paths, so one without a live asset below it does not appear. For
// "tex", the asset "tex/ui/a.png" leaves "ui/a.png" and gives "ui"; "tex/a.png" leaves no slash
// and gives nothing.
std::set<std::string> AssetSource::GetSubfolders(const std::string& relFolder) const
{
  std::string prefix;
  if (!MeansWholeSource(relFolder)) {
    prefix = relFolder;
    // The closing slash keeps "tex" from matching "texture/a.png". Calling back() is valid because
    // an empty folder was ruled out above.
    if (prefix.back() != '/') prefix.push_back('/');
  }
  std::set<std::string> out;
  std::lock_guard lock(mAssetsMutex);
  for (const auto& [id, asset] : mAssetsById) {
    if (asset->IsDeleted()) continue;
    std::string_view rest = asset->mRelPath;
    if (!prefix.empty()) {
      if (rest.substr(0, prefix.size()) != prefix) continue;
      rest.remove_prefix(prefix.size());
    }
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) out.emplace(rest.substr(0, slash));
  }
  return out;
}

std::vector<AssetPtr> AssetSource::GetAllAssets() const
{
  std::vector<AssetPtr> out;
  std::lock_guard lock(mAssetsMutex);
  out.reserve(mAssetsById.size());
  for (const auto& [id, asset] : mAssetsById) out.push_back(asset);
  return out;
}

uint32_t AssetSource::GetAssetCount() const
{
  std::lock_guard lock(mAssetsMutex);
  return uint32_t(mAssetsById.size());
}

// Raises the source's revision in any case, even for a null asset, and then fills whichever change
// logs are switched on.
void AssetSource::NoteAssetChanged(const AssetPtr& asset)
{
  mRevision.fetch_add(1);
  if (!asset) return;
  std::lock_guard lock(mChangeMutex);
  // Keyed by address, so a repeated change adds nothing; the stored shared pointer keeps the
  // record alive until the log is cleared.
  if (mTrackChanges) mChangedAssets.emplace(asset.get(), asset);
  // The set lets an id into the list once, in order of first change: A, B, A gives A, B. Empty ids
  // are left out.
  if (mCollectChangedIds && !asset->mId.IsEmpty() && mChangedIdSet.insert(asset->mId).second)
    mChangedIds.push_back(asset->mId);
}

void AssetSource::CollectChangedIds(bool on)
{
  std::lock_guard lock(mChangeMutex);
  mCollectChangedIds = on;
  if (!on) {
    mChangedIds.clear();
    mChangedIdSet.clear();
  }
}

std::vector<Guid> AssetSource::TakeChangedIds()
{
  std::lock_guard lock(mChangeMutex);
  std::vector<Guid> out;
  out.swap(mChangedIds);
  // Cleared together with the list; otherwise an id already taken would not be listed when it
  // changes again.
  mChangedIdSet.clear();
  return out;
}

void AssetSource::SetChangeTracking(bool textureIndexBuilt)
{
  std::lock_guard lock(mChangeMutex);
  mTrackChanges = textureIndexBuilt;
  // Switching off drops what was gathered, the reload flag included, so later tracking starts
  // empty.
  if (!mTrackChanges) {
    mChangedAssets.clear();
    mReloaded = false;
  }
}

void AssetSource::RequestContent(const Guid& id)
{
  std::lock_guard lock(mRequestMutex);
  mRequestedIds.insert(id);
}

// Appends to "out" without clearing it. Each request is handed over once, and asking again
// afterwards lists the id anew.
void AssetSource::TakeContentRequests(std::vector<Guid>& out)
{
  std::lock_guard lock(mRequestMutex);
  out.insert(out.end(), mRequestedIds.begin(), mRequestedIds.end());
  mRequestedIds.clear();
}

void AssetSource::MarkContentArrived(const AssetPtr& asset)
{
  if (!asset || !asset->mContentMissing) return;
  asset->mContentMissing = 0;
  asset->mListedSize = 0;
  std::lock_guard lock(mRequestMutex);
  // A request not yet taken is withdrawn, since the content is already here.
  mRequestedIds.erase(asset->mId);
}

bool AssetSource::IsContentAvailable(const std::string& relPath) const
{
  const AssetPtr asset = FindAssetByRelPath(relPath);
  // Only a known asset marked as missing gives false; a path without a record counts as available.
  return !(asset && asset->mContentMissing);
}

// True means there is nothing to wait for, which includes unknown paths. False means the content
// is missing and its id is now among the requests.
bool AssetSource::RequestContentByPath(const std::string& relPath)
{
  const AssetPtr asset = FindAssetByRelPath(relPath);
  if (!asset || !asset->mContentMissing) return true;
  std::lock_guard lock(mRequestMutex);
  mRequestedIds.insert(asset->mId);
  return false;
}

// Returns at once without a cloud listing; otherwise it polls every 50 milliseconds and blocks the
// calling thread. After 60 seconds it logs an error and returns too, so returning does not prove
// that the listing is complete.
void AssetSource::WaitReady()
{
  const auto start = std::chrono::steady_clock::now();
  while (mCloudListing && !mCloudListingDone.load()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(60.0)) {
      KE_LOG_ERROR("AssetSource '{}': WaitReady timed out waiting for the S3 listing.", mName);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

uint64_t AssetSource::GetPayloadSize(const std::string& relPath) const
{
  // Zero also stands for a source that has no payload store.
  return mPayloadStore ? mPayloadStore->GetPayloadSize(relPath) : 0;
}

bool AssetSource::DownloadPayloads(const std::vector<std::string>& relPaths)
{
  // Without a store there is nothing to fetch, which counts as success.
  return mPayloadStore ? mPayloadStore->DownloadPayloads(relPaths) : true;
}

} // namespace ke
