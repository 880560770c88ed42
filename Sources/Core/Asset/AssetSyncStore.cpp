// Storing a received asset: which source takes it, the path checks, the view-only guard,
// the stale copy a move on the server leaves on the client, unchanged files left alone,
// then the confirmation and the owner's callback.
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"

namespace ke {

void AssetSync::StoreAsset(const std::string& sourceName, std::string relPath, const AssetSidecar& sidecar,
                           std::string content, bool fromViewOnlyPeer)
{
  std::string path = std::move(relPath);
  if (path.empty() || path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
      path.front() == '/' || path.front() == '\\') {
    KE_LOG_ERROR("AssetSync: rejected asset path '{}'", path);
    return;
  }
  Assets& db = Assets::Get();
  AssetSource* source = nullptr;
  if (sourceName == "Common Assets") source = db.FindSourceByName(mIsClient ? "Common Assets-Client" : "Common Assets");
  if (!source) source = db.FindSourceByName(mIsClient ? "Plexa-Client" : "Plexa-Server");
  if (!source && !mIsClient) {
    source = db.FindSourceByName("App Data");
    if (source) path = "Sdk/Plexa/" + path;
  }
  if (!source) {
    KE_LOG_ERROR("AssetSync: no asset source to store received asset '{}' from source '{}'", path, sourceName);
    return;
  }
  str::ToForwardSlashes(path);
  // The asset layer's own rules too: a plain relative path that stays inside the source's
  // root once symbolic links are resolved.
  if (!IsSafeAssetRelPath(path, source->mRootFolder)) {
    KE_LOG_ERROR("AssetSync: rejected asset path '{}'", path);
    return;
  }
  // Where this end keeps its own files (the client's tools and agent instructions), a
  // peer's file would replace them.
  if (IsUnderReservedName(path, source->mReservedNames)) {
    KE_LOG_ERROR("AssetSync: refused asset path '{}' ({})", path, "the path holds this end's own files");
    return;
  }
  const std::string fullPath = FilePath(source->mRootFolder).Join(FilePath(path)).ToString();
  const Guid& id = sidecar.mId;

  if (fromViewOnlyPeer && !id.IsEmpty()) {
    AssetPtr owner = source->FindAssetById(id);
    if (owner && !owner->mDeleted) {
      KE_LOG_WARN("AssetSync: refused '{}' from a view-only peer: its id belongs to '{}'", path, owner->mRelPath);
      return;
    }
  }
  if (!id.IsEmpty()) {
    AssetPtr other = source->FindAssetById(id);
    if (other && !other->mDeleted && other->mRelPath != path) {
      if (mIsClient) {
        KE_LOG_INFO("AssetSync: asset '{}' moved to '{}' on the server, removing the stale copy", other->mRelPath, path);
        const std::string stale = other->mFilePath;
        if (!db.DeleteAssetPath(stale)) db.UpdateAssetAtPath(stale, removed, std::string(), Guid(), false);
        FileSystem::Remove(FilePath(stale + ".qva"));
      } else {
        KE_LOG_WARN("AssetSync: received '{}' with the id of '{}', keeping the existing file", path, other->mRelPath);
      }
    }
  }

  AssetPtr asset;
  std::string current;
  if (FileStream::ReadTextFile(FilePath(fullPath), current) && current == content) {
    sidecar.WriteFile(fullPath + ".qva", false, true);
    asset = source->FindAssetByRelPath(path);
    if (!asset) asset = db.UpdateAssetAtPath(fullPath, added, std::string(), Guid(), false);
  } else {
    FileSystem::CreateDir(FilePath(fullPath).GetParent());
    // The sidecar first, so that the database finds the sender's id when it registers the file.
    sidecar.WriteFile(fullPath + ".qva", false, true);
    if (!db.WriteAssetFile(fullPath, content, &asset)) {
      KE_LOG_ERROR("AssetSync: failed to write asset file '{}'", fullPath);
      return;
    }
  }
  DropExecBits(fullPath);
  DropExecBits(fullPath + ".qva");
  if (asset) {
    asset->ReloadSidecar();
    source->MarkContentArrived(asset);
    NotePeerContent(asset, content);
  }
  mCatalogueRequested.erase(id);
  if (asset && mIsClient && asset->mId == id) mRegisteredToSend.push_back(id);
  if (mOnAssetStored && asset) mOnAssetStored(asset);
}

} // namespace ke
