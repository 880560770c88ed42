// The per-file state machine of ke::AssetSource: added, removed, modified and renamed
// files and sidecars, registering a new file with its sidecar, adopting an orphaned
// sidecar, and the catalogue entries of the peer side.
#include "Core/Asset/AssetSource.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"

namespace ke {

namespace {

// The stem ends at the first dot, not the last: "tree.diffuse.png" gives "tree", and a name that
// begins with a dot gives an empty stem.
std::string StemOf(const std::string& fileName)
{
  const size_t dot = fileName.find('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

// Fields not set here keep the defaults of AssetSidecar. RegisterNewFile also uses this for a
// sidecar that was read but has no id, so nothing else of that sidecar is carried over.
AssetSidecar DefaultSidecar(const std::string& fileName, const Guid& id, uint16_t type)
{
  AssetSidecar sidecar;
  sidecar.mFile = fileName;
  sidecar.mName = StemOf(fileName);
  sidecar.mId = id;
  sidecar.mType = type;
  return sidecar;
}

// Besides "*.tmp" and "*.tmp.*", the atomic writers' own temporaries ("name.tmp<pid>-<n>",
// FileStream::IsTempName): registered, each would become an asset with a sidecar of its own,
// left behind once the rename replaced the real file.
bool IsTemporaryPath(const std::string& relPath)
{
  return GetExtensionLower(relPath) == "tmp" || relPath.find(".tmp.") != std::string::npos ||
         FileStream::IsTempName(relPath);
}

} // namespace

// Applies one file event to the records and returns the record it touched, or null when the event
// is ignored. The order of the checks matters: sidecars are handled first, so this method does not
// register them as assets, and temporary or ignored paths are turned away before the disk or the
// maps are asked. Rename and DiscardLocalCopy call back into it to express their work as added and
// removed events.
AssetPtr AssetSource::UpdateAssetByFile(const std::string& relPath, uint32_t action, const std::string& previousRelPath,
                                        bool adoptOrphanedSidecar, const Guid& id, bool forceSidecarWrite,
                                        bool skipDiskCheck, const std::string* cachedSidecar)
{
  if (action == AssetActionNone || relPath.empty()) return nullptr;

  // A sidecar's path is its asset's path plus four characters, so "rock.png.qva" leads to the
  // record of "rock.png". A removed sidecar changes nothing: the record keeps what it has already
  // read.
  if (GetExtensionLower(relPath) == "qva") {
    if (action != added && action != modified && action != renamed) return nullptr;
    const AssetPtr main = FindAssetByRelPath(relPath.substr(0, relPath.size() - 4));
    return main && main->ReloadSidecar() ? main : nullptr;
  }
  if (IsTemporaryPath(relPath) || IsIgnoredAssetPath(relPath)) return nullptr;

  const std::string fullPath = FullPathOf(relPath);
  const bool adoptionAllowed = adoptOrphanedSidecar && !mCloudListing;
  // The file may be gone again by the time its event is handled, or the path may name a folder;
  // neither may become a record. A removed event is exempt because its file is expected to be
  // absent.
  if ((action == added || action == modified) && !skipDiskCheck && !FilePath(fullPath).IsFile()) return nullptr;

  const AssetPtr record = FindAssetByRelPath(relPath);
  switch (action) {
    case added:
    case modified:
      // Both actions treat a known path alike, so a repeated added event cannot create a second
      // record. A deleted record comes back here with its old id, and the higher revision is what
      // makes AssetSync see the peer's copy as out of date.
      if (record) {
        record->Undelete();
        ++record->mRevision;
        record->ClearTextContent();
        // A texture keeps its resource: the render side swaps its content in place.
        if (record->mType != KETYPE_Texture) record->ReleaseResource();
        NoteAssetChanged(record);
        return record;
      }
      // A change to a file without a record is handled as an addition. The cached sidecar is not
      // passed on, so the sidecar is read afresh, and adoption is requested whatever the caller
      // asked for.
      if (action == modified)
        return UpdateAssetByFile(relPath, added, std::string(), true, id, forceSidecarWrite, false, nullptr);
      return RegisterNewFile(relPath, fullPath, adoptionAllowed, id, forceSidecarWrite, cachedSidecar);
    case removed:
      if (!record) return nullptr;
      // The record is only marked: it stays findable by its path, and the sidecar on disk is left
      // alone. A later added event can then revive it instead of giving the file a new id.
      record->MarkDeleted();
      ++record->mRevision;
      NoteAssetChanged(record);
      return record;
    case renamed: return Rename(relPath, previousRelPath, id, forceSidecarWrite);
    default: return record;
  }
}

// Settles the identity of a file without a record, in this order: the id in its own sidecar, the
// record of an orphaned sidecar, the id passed in, a generated id. A passed id therefore has no
// effect when the sidecar already holds one.
AssetPtr AssetSource::RegisterNewFile(const std::string& relPath, const std::string& fullPath, bool adoptionAllowed,
                                      const Guid& id, bool forceSidecarWrite, const std::string* cachedSidecar)
{
  const std::string sidecarPath = fullPath + ".qva";
  const uint16_t type = KETypeFromFileExtension(GetExtensionLower(relPath));
  const std::string fileName = GetFileName(relPath);

  AssetSidecar sidecar;
  bool haveSidecar = false;
  // A null pointer means the disk has to be asked, while an empty string means the caller already
  // knows that there is no sidecar.
  if (cachedSidecar) {
    if (!cachedSidecar->empty()) haveSidecar = sidecar.ReadData(std::string(*cachedSidecar));
  } else {
    haveSidecar = sidecar.ReadFile(sidecarPath);
  }

  Guid assetId;
  if (haveSidecar && !sidecar.mId.IsEmpty()) {
    assetId = sidecar.mId;
    // The id is kept and the sidecar is rewritten only when it disagrees with the file, as after a
    // copy or rename by hand; a matching sidecar costs no write.
    if (mWriteSidecars && (sidecar.mFile != fileName || sidecar.mType != type)) {
      sidecar.mFile = fileName;
      sidecar.mType = type;
      sidecar.WriteFile(sidecarPath, false, false);
    }
  } else if (haveSidecar) {
    assetId = id.IsEmpty() ? Guid::Generate() : id;
    sidecar = DefaultSidecar(fileName, assetId, type);
    if (mWriteSidecars && type != 0) WriteDefaultSidecar(sidecar, sidecarPath);
  } else {
    // Adoption has to come before an id is chosen, since it reuses the existing record and its id;
    // falling through means no orphan matched.
    if (adoptionAllowed)
      if (AssetPtr adopted = AdoptOrphanedSidecar(relPath, fullPath, type)) return adopted;
    assetId = id.IsEmpty() ? Guid::Generate() : id;
    sidecar = DefaultSidecar(fileName, assetId, type);
    if ((mWriteSidecars || forceSidecarWrite) && type != 0) {
      // An unreadable sidecar may still hold the asset's real id, so it must not be overwritten
      // with defaults. The asset is registered all the same, with an id that is not stored.
      if (!cachedSidecar && FilePath(sidecarPath).Exists()) {
        KE_LOG_ERROR("AssetSource '{}': sidecar '{}' exists but could not be read - keeping it, asset gets a "
                     "temporary id this run",
                     mName, sidecarPath);
      } else {
        WriteDefaultSidecar(sidecar, sidecarPath);
      }
    }
  }

  AssetPtr asset;
  // The name is copied because AddAsset moves the sidecar into the record; a reference to
  // sidecar.mName could be emptied during the call.
  const std::string name = sidecar.mName;
  if (!AddAsset(relPath, assetId, name, &asset, &sidecar)) return nullptr;
  return asset;
}

void AssetSource::WriteDefaultSidecar(const AssetSidecar& sidecar, const std::string& path)
{
  // A peer's upload of many files must not wait for a synced write of each sidecar on
  // the frame thread: the writer does it, in order, and reads see it meanwhile.
  std::string bytes;
  // Outside a DeferScope, or when the record cannot be built as XML, the sidecar is written
  // directly.
  if (SidecarWriter::Deferring() && sidecar.BuildXMLText(bytes)) SidecarWriter::Get().Queue(path, std::move(bytes));
  else sidecar.WriteFile(path, false, false);
}

AssetPtr AssetSource::AdoptOrphanedSidecar(const std::string& relPath, const std::string& fullPath, uint16_t type)
{
  // The orphan is looked up by the new file's name (a file moved while nobody watched
  // keeps it): a walk over every record, with two file checks each, for every new file
  // made registering n files cost n^2 checks on the frame thread, and let a new file take
  // the identity of any unrelated file that had gone.
  AssetPtr candidate;
  std::string candidatePath;
  {
    std::lock_guard lock(mAssetsMutex);
    auto it = mAssetsByFileName.find(GetFileName(relPath));
    if (it != mAssetsByFileName.end() && it->second && it->second->mRelPath != relPath) {
      const std::string file = FullPathOf(it->second->mRelPath);
      // An orphan is a record whose file has gone while its sidecar is still there. If the old
      // file still exists, the new one is a copy and needs an id of its own.
      if (!FilePath(file).IsFile() && FilePath(file + ".qva").IsFile()) {
        candidate = it->second;
        candidatePath = candidate->mRelPath;
      }
    }
  }
  if (!candidate) return nullptr;

  const std::string oldSidecar = FullPathOf(candidatePath) + ".qva";
  AssetSidecar sidecar;
  if (!sidecar.ReadFile(oldSidecar) || sidecar.mId.IsEmpty()) return nullptr;
  const std::string sidecarPath = fullPath + ".qva";
  // The deferred writer is dealt with for both paths before the rename, so that a queued write
  // does not land on either of them afterwards.
  SidecarWriter::Get().Settle(oldSidecar);
  SidecarWriter::Get().Drop(sidecarPath);
  if (mWriteSidecars) FileSystem::Rename(FilePath(sidecarPath), FilePath(oldSidecar));
  const std::string fileName = GetFileName(relPath);
  sidecar.mFile = fileName;
  sidecar.mName = StemOf(fileName);
  sidecar.mType = type;
  if (mWriteSidecars && type != 0) sidecar.WriteFile(sidecarPath, false, false);

  AssetPtr result;
  {
    std::lock_guard lock(mAssetsMutex);
    // The lock was released during the file work, so the record is looked up again and must still
    // have the sidecar's id before its keys are changed.
    AssetPtr record = FindAssetByRelPathLocked(candidatePath);
    if (record && record->mId == sidecar.mId) {
      RekeyLocked(record, relPath, std::move(sidecar), true);
      result = record;
    }
  }
  if (result) NoteAssetChanged(result);
  return result;
}

// Moves a record to its new path so that its id survives. When that is not possible, because the
// old path has no record, the extension changed or no sidecar with an id is found, the new path is
// registered as an added file.
AssetPtr AssetSource::Rename(const std::string& relPath, const std::string& previousRelPath, const Guid& id,
                             bool forceSidecarWrite)
{
  if (previousRelPath.empty()) return nullptr;
  const std::string fullPath = FullPathOf(relPath);
  const std::string sidecarPath = fullPath + ".qva";
  const std::string previousSidecar = FullPathOf(previousRelPath) + ".qva";
  const uint16_t type = KETypeFromFileExtension(GetExtensionLower(relPath));
  const std::string fileName = GetFileName(relPath);
  auto addNew = [&]() { return UpdateAssetByFile(relPath, added, std::string(), true, id, forceSidecarWrite, false); };

  const AssetPtr record = FindAssetByRelPath(previousRelPath);
  if (!record) return addNew();
  // The extension decides the asset type, so "a.png" renamed to "a.jpg" ends the old record and
  // starts a new one rather than changing the type of a live record.
  if (GetExtensionLower(previousRelPath) != GetExtensionLower(relPath)) {
    record->MarkDeleted();
    ++record->mRevision;
    NoteAssetChanged(record);
    return addNew();
  }

  AssetSidecar sidecar;
  const bool fromPrevious = sidecar.ReadFile(previousSidecar) && !sidecar.mId.IsEmpty();
  // The sidecar may have been moved together with its file before this event was handled, so the
  // new path is tried next. In that case nothing is renamed or written below.
  if (!fromPrevious) {
    AssetSidecar moved;
    if (!moved.ReadFile(sidecarPath) || moved.mId.IsEmpty()) {
      UpdateAssetByFile(previousRelPath, removed, std::string(), true, Guid(), false, false);
      return addNew();
    }
    sidecar = std::move(moved);
  }
  if (fromPrevious && mWriteSidecars) {
    SidecarWriter::Get().Settle(previousSidecar);
    SidecarWriter::Get().Drop(sidecarPath);
    FileSystem::Rename(FilePath(sidecarPath), FilePath(previousSidecar));
  }
  sidecar.mFile = fileName;
  sidecar.mName = StemOf(fileName);
  sidecar.mType = type;
  if (fromPrevious && mWriteSidecars && type != 0) sidecar.WriteFile(sidecarPath, false, false);

  AssetPtr result;
  {
    std::lock_guard lock(mAssetsMutex);
    AssetPtr current = FindAssetByRelPathLocked(previousRelPath);
    if (current && current->mId == sidecar.mId) {
      RekeyLocked(current, relPath, std::move(sidecar), false);
      result = current;
    }
  }
  if (result) NoteAssetChanged(result);
  return result;
}

// Removes the file and its sidecar. If the database does not delete the path, the record is at
// least marked deleted. A sidecar left behind could give the old id to a later file through
// RegisterNewFile or AdoptOrphanedSidecar.
void AssetSource::DiscardLocalCopy(const AssetPtr& asset)
{
  const std::string fullPath = asset->mFilePath;
  if (!Assets::Get().DeleteAssetPath(fullPath))
    UpdateAssetByFile(asset->mRelPath, removed, std::string(), true, Guid(), false, false);
  SidecarWriter::Get().Drop(fullPath + ".qva");
  FileSystem::Remove(FilePath(fullPath + ".qva"));
}

// Brings the records in line with one catalogue entry so that its id and path end up on the same
// record, then notes whether the content is here or has yet to come. Returns null when the entry
// is refused or collides.
AssetPtr AssetSource::RegisterRemoteAsset(const std::string& path, const AssetSidecar& record, uint64_t size,
                                          bool checkLocal)
{
  std::string rel = path;
  str::ToForwardSlashes(rel);
  // Beyond the catalogue's own rules, the path must be plain and stay inside the root
  // once links are resolved: the catalogue comes from the other side of a connection.
  if (rel.empty() || rel.find("..") != std::string::npos || rel.find(':') != std::string::npos || rel.front() == '/' ||
      record.mId.IsEmpty() || IsIgnoredAssetPath(rel) || !IsSafeAssetRelPath(rel, mRootFolder)) {
    KE_LOG_WARN("AssetSource '{}': rejected catalogue entry '{}'", mName, path);
    return nullptr;
  }
  if (IsUnderReservedName(rel, mReservedNames)) {
    KE_LOG_WARN("AssetSource '{}': rejected catalogue entry '{}' ({})", mName, path, "the path holds this end's own files");
    return nullptr;
  }

  const AssetPtr byId = FindAssetById(record.mId);
  const bool moved = byId && byId->mRelPath != rel;
  if (moved && !byId->IsDeleted()) DiscardLocalCopy(byId);

  AssetPtr byPath = FindAssetByRelPath(rel);
  if (byPath && byPath->mId != record.mId) {
    // The id already has a record at another path and this path belongs to a third asset, so two
    // records would claim one place. Without a record for the id, the record at this path can
    // simply take it over.
    if (moved) {
      KE_LOG_WARN("AssetSource '{}': catalogue entry '{}' ({}) collides with '{}', skipped", mName, rel,
                  record.mId.ToString(), byId->mRelPath);
      return nullptr;
    }
    if (!byPath->IsDeleted()) DiscardLocalCopy(byPath);
    if (!ReidentifyAsset(*byPath, record.mId)) return nullptr;
  }

  const std::string fullPath = FullPathOf(rel);
  // Only the size is compared, so a local file of equal length counts as present even if its bytes
  // differ.
  const bool good = checkLocal && FilePath(fullPath).IsFile() && FileSystem::GetFileSize(FilePath(fullPath)) == size;
  const std::string fileName = GetFileName(rel);

  AssetPtr asset = FindAssetByRelPath(rel);
  if (!asset) {
    AssetSidecar sidecar = record;
    sidecar.mFile = fileName;
    if (!AddAsset(rel, record.mId, record.mName, &asset, &sidecar)) return nullptr;
    asset->mContentMissing = good ? 0 : 1;
    asset->mListedSize = good ? 0 : size;
    if (good && mWriteSidecars) asset->mSidecar.WriteFile(fullPath + ".qva", false, true);
    NoteAssetChanged(asset);
    return asset;
  }

  asset->Undelete();
  // With the content here, the local sidecar data is kept; otherwise the peer's metadata replaces
  // it.
  if (!good) {
    asset->mSidecar = record;
    asset->mSidecar.mFile = fileName;
    asset->mName = record.mName;
  }
  // Nothing is announced when the state is unchanged: a missing asset listed with 500 bytes and
  // listed again with 500 returns here, while 620 goes on, raises the revision and drops the
  // loaded content.
  if ((asset->mContentMissing != 0) == !good && (good || asset->mListedSize == size)) return asset;
  asset->mContentMissing = good ? 0 : 1;
  asset->mListedSize = good ? 0 : size;
  if (!good) {
    ++asset->mRevision;
    asset->ClearTextContent();
    if (asset->mType != KETYPE_Texture) asset->ReleaseResource();
  }
  NoteAssetChanged(asset);
  return asset;
}

} // namespace ke
