/*
 * Holds the ordered list of asset sources and answers questions across all of them. AddSource
 * places a source by a rank taken from its name, and searches that stop at the first match follow
 * that order, so rank decides which source wins when several hold the same asset. Work on a path
 * first picks a source by its root, then passes the path relative to that root. Preloading, memory
 * totals and teardown walk the same list. The asset maps belong to the sources and have a mutex
 * there; the texture index maps belong to this class and are guarded by mTextureIndexMutex.
 */
#include "Core/Asset/Assets.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetTasks.h"
#include "Core/Asset/AssetTime.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/Thread/ThreadPool.h"
#include "km_t/KmStr.h"

#include <exception>
#include <future>

namespace ke {

namespace {

// Roots are compared with their trailing slash, so that "/data/a/" is not taken as a prefix of
// "/data/ab/x". An empty folder stays empty, since a slash would turn it into the file system
// root.
std::string WithSlash(std::string folder)
{
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

} // namespace

Assets& Assets::Get()
{
  // Built on the first call; the language makes that initialization safe when threads race to it.
  static Assets sAssets;
  return sAssets;
}

int Assets::SourceRank(const std::string& name)
{
  // The position in this list is the rank, and a name not listed gets 6, after all of these. The
  // loop bound and the fallback must change together with the list.
  static const char* const kOrder[] = {"Plexa-Client", "Plexa-Server", "App Data", "Common Assets-Client",
                                       "Client Cache", "Common Assets"};
  for (int i = 0; i < 6; ++i)
    if (name == kOrder[i]) return i;
  return 6;
}

AssetSource* Assets::AddSource(const std::string& root, const std::string& name, bool readAssetList,
                               bool writeSidecars, bool serverSide, bool clientSide)
{
  KE_LOG_INFO("Adding AssetSource '{}' with root '{}'", name, root);
  // A root can be added only once; the second attempt returns null, which callers must expect.
  if (FindSourceByRoot(root)) return nullptr;
  auto source = std::make_unique<AssetSource>();
  AssetSource* raw = source.get();
  const int rank = SourceRank(name);
  // Passes over sources of equal or lower rank, so equal ranks keep the order they were added in:
  // among ranks 0, 2, 2, 5 a new 2 goes just before the 5.
  auto at = mSources.begin();
  while (at != mSources.end() && SourceRank((*at)->mName) <= rank) ++at;
  // The name is set by Init; the rank is taken from it now so that the order holds.
  source->mName = name;
  // Ownership moves into the list here; raw stays valid because inserting moves the pointers, not
  // the source they point to.
  mSources.insert(at, std::move(source));
  raw->mServerSide = serverSide;
  raw->mClientSide = clientSide;
  {
    // Tracking follows whether the texture index exists, and is set before Init so that it is
    // already in effect while Init runs.
    std::lock_guard lock(mTextureIndexMutex);
    raw->SetChangeTracking(mTextureIndexBuilt);
  }
  raw->Init(root, name, readAssetList, writeSidecars);
  KE_LOG_INFO("AssetSource '{}' Init done", name);
  return raw;
}

AssetSource* Assets::FindSourceByName(const std::string& name) const
{
  for (const auto& s : mSources)
    if (s->mName == name) return s.get();
  return nullptr;
}

AssetSource* Assets::FindSourceByRoot(const std::string& folder) const
{
  const std::string root = WithSlash(folder);
  for (const auto& s : mSources)
    if (s->mRootFolder == root) return s.get();
  return nullptr;
}

AssetSource* Assets::FindSourceForPath(const std::string& path) const
{
  // An exact root is tried first, or an enclosing source earlier in the list could answer for a
  // nested one.
  if (AssetSource* s = FindSourceByRoot(path)) return s;
  // Past the exact match, the first source in rank order wins even if a later one has a longer
  // root. FindSourceContainingPath is the lookup that prefers the longest.
  for (const auto& s : mSources)
    if (str::PathStartsWith(path, s->mRootFolder)) return s.get();
  return nullptr;
}

AssetSource* Assets::FindSourceContainingPath(const std::string& path) const
{
  AssetSource* best = nullptr;
  for (const auto& s : mSources) {
    const std::string& root = s->mRootFolder;
    if (path.compare(0, root.size(), root) != 0) continue;
    // The deepest root wins whatever the rank: with roots "/a/" and "/a/b/", the path "/a/b/c.png"
    // goes to the second. The comparison is by exact bytes, so the path needs forward slashes and
    // the same case as the root.
    if (!best || root.size() > best->mRootFolder.size()) best = s.get();
  }
  return best;
}

AssetSource* Assets::GetAppDataSource() const
{
  return FindSourceByName("App Data");
}

AssetSource* Assets::GetServerPlexaSource() const
{
  if (AssetSource* s = FindSourceByName("Plexa-Server")) return s;
  // App Data stands in when no source has the dedicated name; the result is null if that is absent
  // too.
  return FindSourceByName("App Data");
}

AssetSource* Assets::GetClientPlexaSource() const
{
  if (AssetSource* s = FindSourceByName("Plexa-Client")) return s;
  return FindSourceByName("App Data");
}

std::vector<std::string> Assets::GetSourceNames() const
{
  std::vector<std::string> names;
  for (const auto& s : mSources) names.push_back(s->mName);
  return names;
}

void Assets::ReinitSourceByRoot(const std::string& root)
{
  // Runs Init again with the settings the source already has; a root that matches no source is
  // ignored.
  if (AssetSource* s = FindSourceByRoot(root)) s->Init(s->mRootFolder, s->mName, s->mReadAssetList, s->mWriteSidecars);
}

std::string Assets::GetSamplePlexaFolder(const std::string& appDataFolder)
{
  return str::JoinPath(appDataFolder, "Sdk/Plexa");
}

AssetSource* Assets::OpenPlexaFolder(const std::string& plexaFolder)
{
  std::string folder = plexaFolder;
  // Source roots are compared as text with forward slashes, so the folder is converted before any
  // lookup.
  str::ToForwardSlashes(folder);
  if (!FilePath(folder).IsDirectory()) {
    KE_LOG_ERROR("Assets::OpenPlexaFolder: '{}' is not a folder", plexaFolder);
    return nullptr;
  }
  // A folder within App Data is served by that source, so the same files do not get a second set
  // of records. Either of the two tests below is enough.
  if (AssetSource* appData = GetAppDataSource()) {
    std::string rest;
    if (str::IsPathUnder(folder, appData->mRootFolder, rest) || IsPathInsideRoot(folder, appData->mRootFolder))
      return appData;
  }
  if (AssetSource* existing = FindSourceByRoot(folder)) return existing;
  // The new source reads no asset list, writes sidecars and belongs to the server side only.
  return AddSource(folder, "Plexa-Server", false, true, true, false);
}

AssetPtr Assets::FindAssetById(const Guid& id) const
{
  for (const auto& s : mSources) {
    AssetPtr a = s->FindAssetById(id);
    // Deleted records are passed over, so one left in an earlier source does not hide a live asset
    // in a later one.
    if (a && !a->IsDeleted()) return a;
  }
  return nullptr;
}

AssetPtr Assets::FindAssetByIdOnSide(const Guid& id, bool serverSide) const
{
  for (const auto& s : mSources) {
    // A source with both flags set answers for either side, and one with neither is never searched
    // here.
    if (!(serverSide ? s->mServerSide : s->mClientSide)) continue;
    AssetPtr a = s->FindAssetById(id);
    if (a && !a->IsDeleted()) return a;
  }
  return nullptr;
}

AssetPtr Assets::GetAssetInSource(const Guid& id, const std::string& sourceName) const
{
  AssetSource* s = FindSourceByName(sourceName);
  // Unlike FindAssetById, this makes no check for deletion, so a caller that needs a live asset
  // must test the result.
  return s ? s->FindAssetById(id) : nullptr;
}

AssetPtr Assets::GetAssetByPath(const std::string& fullPath) const
{
  for (const auto& s : mSources)
    if (AssetPtr a = s->GetAssetByFilePath(fullPath)) return a;
  return nullptr;
}

Asset* Assets::FindAssetByPath(const std::string& fullPath) const
{
  // The AssetPtr returned by the lookup ends with this statement, so the raw pointer is good only
  // while the source or another holder keeps the record.
  return GetAssetByPath(fullPath).get();
}

Asset* Assets::FindAssetByRelPath(const std::string& sourceName, const std::string& relPath) const
{
  // An empty source name means search all sources in rank order; a name that is given but unknown
  // finds nothing.
  if (!sourceName.empty()) {
    AssetSource* s = FindSourceByName(sourceName);
    return s ? s->FindAssetPtrByRelPath(relPath) : nullptr;
  }
  for (const auto& s : mSources)
    if (Asset* a = s->FindAssetPtrByRelPath(relPath)) return a;
  return nullptr;
}

Asset* Assets::FindAssetByFileName(const std::string& path, const std::string& fileName) const
{
  AssetSource* s = FindSourceForPath(path);
  if (!s) return nullptr;
  // The map is read directly here, so the source's mutex must be held. The path only chooses the
  // source: the asset found may lie in another of its folders.
  std::lock_guard lock(s->mAssetsMutex);
  auto it = s->mAssetsByFileName.find(fileName);
  return it != s->mAssetsByFileName.end() ? it->second.get() : nullptr;
}

std::vector<AssetPtr> Assets::GetAssetsOfType(uint16_t type) const
{
  std::vector<AssetPtr> out;
  for (const auto& s : mSources) {
    // Each source's part is appended in rank order with no merging, so an asset present in two
    // sources is listed twice.
    std::vector<AssetPtr> part = s->GetAssetsOfType(type);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<AssetPtr> Assets::GetAllAssets() const
{
  std::vector<AssetPtr> out;
  for (const auto& s : mSources) {
    std::vector<AssetPtr> part = s->GetAllAssets();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

uint32_t Assets::GetAssetCount() const
{
  uint32_t n = 0;
  for (const auto& s : mSources) n += s->GetAssetCount();
  return n;
}

std::vector<AssetPtr> Assets::GetAssetsUnderWithExtension(const std::string& folder, const std::string& extension) const
{
  AssetSource* s = FindSourceForPath(folder);
  if (!s) return {};
  std::string rel;
  // The source searches by paths relative to its root, so the folder is converted first. Only the
  // one source chosen for the folder is searched.
  if (!str::IsPathUnder(folder, s->mRootFolder, rel)) return {};
  return s->GetAssetsUnderWithExtension(rel, extension);
}

uint32_t Assets::GetChangeCounter() const
{
  uint32_t sum = 0;
  // Useful only for comparison with an earlier reading: the sum wraps at 32 bits and drops when
  // sources are removed.
  for (const auto& s : mSources) sum += s->mRevision.load();
  return sum;
}

bool Assets::ReadText(const std::string& fullPath, std::string& out) const
{
  for (const auto& s : mSources) {
    AssetPtr a = s->GetAssetByFilePath(fullPath);
    if (!a) continue;
    // The first source with a record for the path settles the search. If that record is deleted or
    // its text cannot be read, no later source is asked and the file on disk is read instead.
    if (!a->IsDeleted() && a->ReadTextContent(out)) return true;
    break;
  }
  return FileStream::ReadTextFile(FilePath(fullPath), out);
}

bool Assets::LoadTextAtPath(const std::string& fullPath) const
{
  // The text is loaded into the asset's own record, so unlike ReadText there is no fallback to the
  // disk for a path without one.
  for (const auto& s : mSources)
    if (AssetPtr a = s->GetAssetByFilePath(fullPath)) return a->LoadTextContent();
  return false;
}

AssetPtr Assets::UpdateAssetAtPath(const std::string& fullPath, uint32_t action, const std::string& previousFullPath,
                                   const Guid& id, bool forceSidecarWrite)
{
  AssetSource* s = FindSourceContainingPath(fullPath);
  if (!s && previousFullPath.empty()) return nullptr;
  if (!s) s = FindSourceContainingPath(previousFullPath);
  if (!s) return nullptr;
  std::string rel;
  if (!str::IsPathUnder(fullPath, s->mRootFolder, rel)) return nullptr;
  std::string relPrevious;
  // A previous path outside this source has no meaning relative to its root, so it is cleared and
  // the update goes ahead without one.
  if (!previousFullPath.empty() && !str::IsPathUnder(previousFullPath, s->mRootFolder, relPrevious)) relPrevious.clear();
  return s->UpdateAssetByFile(rel, action, relPrevious, true, id, forceSidecarWrite, false);
}

void Assets::PreloadAssets(const std::set<uint16_t>& types)
{
  const uint64_t start = AssetClockNs();
  ThreadPool& pool = GetLongThreadPool();
  std::vector<std::future<void>> tasks;
  for (const auto& s : mSources) {
    for (AssetPtr& asset : s->GetAllAssets()) {
      // An empty set of types selects every asset.
      if (!types.empty() && !types.count(asset->mType)) continue;
      // The task owns its AssetPtr, moved from the returned list, so the record stays alive until
      // its load has run.
      tasks.push_back(pool.TaskWithResult([asset = std::move(asset)]() { asset->Load(); }));
    }
  }
  // A load that threw is rethrown here after all tasks have ended, so the log line below appears
  // only when none did.
  WaitForAllTasks(tasks);
  KE_LOG_INFO("PreloadAssets loaded {} assets in {} sec", tasks.size(), AssetSecondsSince(start));
}

std::vector<std::pair<std::string, uint64_t>> Assets::GetLoadedResourcesOfType(const std::string& typeName) const
{
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& s : mSources) {
    for (const AssetPtr& asset : s->GetAllAssets()) {
      const KEAny& r = asset->mResource;
      // info is tested first because the name is read through it; assets with no resource loaded
      // are left out.
      if (!r.info || !r.HasValue() || r.info->name != typeName) continue;
      out.emplace_back(asset->mRelPath.empty() ? asset->mName : asset->mRelPath, r.GetMemoryFootprint());
    }
  }
  return out;
}

void Assets::AccumulateMemoryUsage(AssetMemoryUsage& usage)
{
  for (const auto& s : mSources) {
    for (const auto& [id, asset] : s->mAssetsById) asset->AddMemoryUsage(usage);
    const uint64_t records = s->mAssetsById.size();
    // An estimate from entry counts and object sizes: text that a string keeps on the heap is not
    // included.
    usage.assetsSysBytes += sizeof(AssetSource) + records * (sizeof(Asset) + sizeof(Guid) + sizeof(AssetPtr) + 16);
    const uint64_t entries = s->mAssetsByPath.size() + s->mAssetsByFileName.size() + s->mAssetsByFullPath.size();
    usage.assetsSysBytes += entries * (sizeof(std::string) + sizeof(AssetPtr) + 16) + records * sizeof(AssetPtr);
    usage.assetsAll += static_cast<uint32_t>(records);
  }
  usage.assetsSysBytes += sizeof(Assets);
  std::lock_guard lock(mTextureIndexMutex);
  const uint64_t indexEntry = sizeof(Guid) + sizeof(AssetPtr) + 16;
  usage.assetsSysBytes += (mTexturesByImage.size() + mImagesByTexture.size()) * indexEntry;
}

void Assets::AddMemoryStats(AssetResourcesByType& byType, AssetMemoryUsage& totals)
{
  // Fixed record sizes of the bookkeeping estimate: a source, an asset, an entry of the
  // path, file-name and full-path maps, an entry of the type map, the database itself and
  // an entry of each texture index.
  constexpr uint64_t kSource = 816, kAsset = 408, kListEntry = 48, kTypeEntry = 26;
  constexpr uint64_t kDatabase = 272, kImageIndexEntry = 56, kTextureIndexEntry = 48;
  for (const auto& s : mSources) {
    // Gathered per source, then merged by name: if two sources report 100 and 50 bytes for one
    // name with counts 2 and 1, its entry ends as 150 and 3.
    AssetMemoryUsage usage;
    // Held while this source's maps are read and released before the next source, so neither two
    // source locks nor a source lock and the texture index lock are held together here.
    std::lock_guard lock(s->mAssetsMutex);
    for (const auto& [id, asset] : s->mAssetsById) asset->AddMemoryUsage(usage);
    for (const auto& [name, bytes] : usage.bytes) {
      auto& entry = byType[name];
      entry.first += bytes;
      entry.second += usage.counts[name];
    }
    totals.assetsCacheBytes += usage.assetsCacheBytes;
    totals.assetsResourcesBytes += usage.assetsResourcesBytes;
    totals.assetsCached += usage.assetsCached;
    totals.assetsLoaded += usage.assetsLoaded;
    uint64_t typeEntries = 0;
    // The type map holds a list for each type, so the list lengths are added up rather than the
    // number of types.
    for (const auto& [type, list] : s->mAssetsByType) typeEntries += list.size();
    const uint64_t listEntries = s->mAssetsByPath.size() + s->mAssetsByFileName.size() + s->mAssetsByFullPath.size();
    // For example, a source with 10 assets, 30 list entries and 10 type entries adds 816 + 4080 +
    // 1440 + 260 = 6596 bytes.
    totals.assetsSysBytes +=
      kSource + s->mAssetsById.size() * kAsset + listEntries * kListEntry + typeEntries * kTypeEntry;
    totals.assetsAll += static_cast<uint32_t>(s->mAssetsById.size());
  }
  std::lock_guard lock(mTextureIndexMutex);
  totals.assetsSysBytes +=
    kDatabase + mTexturesByImage.size() * kImageIndexEntry + mImagesByTexture.size() * kTextureIndexEntry;
}

void Assets::RemoveAllSources()
{
  // Records held elsewhere (links, scripts) outlive their source: detach them, deleted.
  for (const auto& s : mSources)
    for (const AssetPtr& asset : s->GetAllAssets()) {
      // Must happen before the list is cleared, while the sources can still be asked for their
      // assets. A holder can then see that the record is deleted, and its null mSource does not
      // point at a destroyed source.
      asset->MarkDeleted();
      asset->mSource = nullptr;
    }
  mSources.clear();
  std::lock_guard lock(mTextureIndexMutex);
  // The index refers to assets of the sources just removed, so it is emptied with them. With the
  // flag false, sources added later start without change tracking.
  mTextureIndexBuilt = false;
  mTexturesByImage.clear();
  mImagesByTexture.clear();
}

} // namespace ke
