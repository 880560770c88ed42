// The database's file operations: write, copy and delete files and tell the sources at
// once, and copy an asset into another source (the plexa) under a free name, keeping its id.
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarWriter.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "km_t/KmStr.h"

namespace ke {

namespace {

// Changes the files on disk first and then reports the result to the sources, so a failed disk
// operation leaves the records untouched. The write and copy methods look whether the target
// exists before they change it, which decides between added and modified. Folder operations are
// split into single files through FilesBelow. CopyAssetToPlexa picks a source and a folder and
// hands over to CopyAssetToSource, which registers with the target source directly, because it
// passes on the asset's id.
bool IsFile(const std::string& path)
{
  return FilePath(path).IsFile();
}

std::vector<std::string> FilesBelow(const std::string& folder)
{
  std::vector<std::string> out;
  try {
    for (const FilePath& rel : FileSystem::ListDirectory(FilePath(folder), {}, 1000000)) {
      std::string text = rel.ToString();
      str::ToForwardSlashes(text);
      out.push_back(std::move(text));
    }
  } catch (const std::exception& e) {
    KE_LOG_WARN("Assets::FilesBelow: listing '{}' failed part-way ({})", folder, e.what());
  }
  return out;
}

} // namespace

bool Assets::WriteAssetFile(const std::string& fullPath, std::string_view bytes, AssetPtr* out)
{
  // Must be asked before the write: afterwards the file exists either way, and a new file would be
  // reported as modified.
  const bool existed = IsFile(fullPath);
  if (!FileStream::WriteFile(FilePath(fullPath), bytes)) return false;
  AssetPtr record = UpdateAssetAtPath(fullPath, existed ? modified : added, std::string(), Guid(), true);
  // Set only after a successful write. It can still receive null when no record came back, so a
  // true result does not promise a record.
  if (out) *out = std::move(record);
  return true;
}

bool Assets::WriteAssetTextFile(const std::string& fullPath, std::string_view text)
{
  const bool existed = IsFile(fullPath);
  if (!FileStream::WriteTextFile(FilePath(fullPath), text)) return false;
  UpdateAssetAtPath(fullPath, existed ? modified : added, std::string(), Guid(), false);
  return true;
}

bool Assets::WriteAssetTextFileIfChanged(const std::string& fullPath, std::string_view text)
{
  const bool existed = IsFile(fullPath);
  // A false result from the stream call ends here, before the sources are told anything.
  if (!FileStream::WriteTextFileIfChanged(FilePath(fullPath), text)) return false;
  UpdateAssetAtPath(fullPath, existed ? modified : added, std::string(), Guid(), false);
  return true;
}

bool Assets::CopyAssetFile(const std::string& from, const std::string& to, uint32_t options)
{
  if (from.empty() || to.empty() || !IsFile(from)) return false;
  // Copying a path onto itself counts as done, without touching the file or its record.
  if (from == to) return true;
  const bool existed = IsFile(to);
  const std::string folder = str::GetDirectory(to);
  if (!folder.empty()) FileSystem::CreateDir(FilePath(folder));
  // The destination comes first in FileSystem::Copy and the source second, the reverse of this
  // method's own parameters.
  if (!FileSystem::Copy(FilePath(to), FilePath(from), options)) return false;
  UpdateAssetAtPath(to, existed ? modified : added, std::string(), Guid(), false);
  return true;
}

bool Assets::CopyDirectory(const std::string& from, const std::string& to, uint32_t options)
{
  // Without the Recursive bit, from is treated as a single file, so a folder passed that way gives
  // false.
  if (!(options & FileSystem::Recursive)) return CopyAssetFile(from, to, options);
  bool all = true;
  // The copy stands left of && so that it runs even after an earlier failure. With files a, b and
  // c where b fails, c is still copied and the result is false.
  for (const std::string& rel : FilesBelow(from))
    all = CopyAssetFile(str::JoinPath(from, rel), str::JoinPath(to, rel), options) && all;
  return all;
}

bool Assets::DeleteAssetPath(const std::string& fullPath)
{
  if (fullPath.empty()) return false;
  const FilePath path(fullPath);
  if (path.IsFile()) {
    if (!FileSystem::Remove(path)) return false;
    UpdateAssetAtPath(fullPath, removed, std::string(), Guid(), false);
    return true;
  }
  if (path.IsDirectory()) {
    // The names have to be collected while the folder still exists; after Remove there would be
    // nothing left to list, and the records below it could not be reported as removed.
    const std::vector<std::string> files = FilesBelow(fullPath);
    if (!FileSystem::Remove(path)) return false;
    for (const std::string& rel : files) UpdateAssetAtPath(str::JoinPath(fullPath, rel), removed, std::string(), Guid(), false);
    return true;
  }
  return false;
}

AssetPtr Assets::CopyAssetToSource(const AssetPtr& asset, AssetSource* target, const std::string& folder)
{
  if (!asset || !target) return nullptr;
  if (asset->mSource == target) return nullptr;
  // A live record with this id in the target is returned as it is, wherever it lies there; folder
  // is not considered then. A deleted one does not stop the copy.
  if (AssetPtr existing = target->FindAssetById(asset->mId); existing && !existing->IsDeleted()) return existing;
  if (!IsFile(asset->mFilePath)) {
    KE_LOG_WARN("Assets: cannot copy '{}' to '{}', source file not available (not downloaded?)", asset->mName,
                target->mName);
    return nullptr;
  }
  const std::string subfolder = folder.empty() ? std::string() : folder + "/";
  // Joined without a separator, so mRootFolder has to end with a slash. An empty folder gives the
  // root itself.
  const std::string destination = target->mRootFolder + subfolder;
  FileSystem::CreateDir(FilePath(destination));

  const std::string fileName = GetFileName(asset->mRelPath);
  // Splits at the first dot, which keeps compound extensions whole: "rock.png.keTexture" becomes
  // "rock" and ".png.keTexture", and if that name is taken the next ones tried are "rock
  // 2.png.keTexture" and "rock 3.png.keTexture".
  const size_t dot = fileName.find('.');
  const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
  std::string candidate = fileName;
  for (uint64_t k = 2; IsFile(destination + candidate); ++k) candidate = stem + " " + std::to_string(k) + extension;
  const std::string file = destination + candidate;

  AssetSidecar sidecar = asset->mSidecar;
  sidecar.mFile = candidate;
  sidecar.mId = asset->mId;
  sidecar.mType = asset->mType;
  // The sidecar goes to disk before the content, so the id is already there when the file is
  // registered below.
  if (!sidecar.WriteFile(file + ".qva", false, false)) {
    KE_LOG_ERROR("Assets: writing the sidecar for '{}' failed", file);
    return nullptr;
  }
  if (!FileSystem::Copy(FilePath(file), FilePath(asset->mFilePath), 0)) {
    KE_LOG_ERROR("Assets: copying '{}' to '{}' failed", asset->mFilePath, file);
    // Drop comes before Remove so that a text the writer may still hold cannot bring the sidecar
    // back after it was deleted.
    SidecarWriter::Get().Drop(file + ".qva");
    FileSystem::Remove(FilePath(file + ".qva"));
    return nullptr;
  }
  const std::string relPath = subfolder + candidate;
  AssetPtr record = target->UpdateAssetByFile(relPath, added, std::string(), false, asset->mId, false, false);
  if (!record) {
    KE_LOG_ERROR("Assets: copied '{}' to '{}' but registering it failed", asset->mName, file);
    return nullptr;
  }
  // The record may have come up under another id. Reading the sidecar again gives it one chance to
  // take the asset's id; if it still differs, the caller gets null rather than a record that
  // references to the asset would not find.
  if (record->mId != asset->mId) {
    record->ReloadSidecar();
    if (record->mId != asset->mId) {
      KE_LOG_ERROR("Assets: copied '{}' to '{}' but it registered as {} instead of {}", asset->mName, file,
                   record->mId.ToString(), asset->mId.ToString());
      return nullptr;
    }
  }
  KE_LOG_INFO("Assets: copied '{}' into '{}' as '{}'", asset->mName, target->mName, relPath);
  return record;
}

// Mirrors the asset's own folder below "Assets": "Textures/Stone/rock.png" gives
// "Assets/Textures/Stone". The file name is left out, as CopyAssetToSource chooses it.
std::string Assets::GetPlexaFolderForAsset(const AssetPtr& asset)
{
  if (!asset) return "Assets";
  std::string folder = str::GetDirectory(asset->mRelPath);
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return str::JoinPath("Assets", folder);
}

AssetPtr Assets::CopyAssetToPlexa(const AssetPtr& asset)
{
  if (!asset) return nullptr;
  std::string folder = GetPlexaFolderForAsset(asset);
  AssetSource* target = FindSourceByName("Plexa-Server");
  if (!target) {
    // Without a server plexa the copy goes to the sample plexa's folder inside "App Data", for
    // example "Sdk/Plexa/Assets/Textures/Stone". An asset that already belongs to "App Data" then
    // gives null, because CopyAssetToSource refuses a copy within one source.
    target = FindSourceByName("App Data");
    if (!target) return nullptr;
    folder = str::JoinPath("Sdk/Plexa", folder);
  }
  return CopyAssetToSource(asset, target, folder);
}

} // namespace ke
