#include "Core/Asset/Asset.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"

#include <exception>

namespace ke {

namespace {

std::string StemBeforeFirstDot(const std::string& fileName)
{
  const size_t dot = fileName.find('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

} // namespace

void AssetsReworkError(const std::string& message)
{
  KE_LOG_ERROR("AssetsReworkError: {}", message);
}

Asset::Asset(std::string relPath, std::string filePath, Guid id, std::string name)
  : mId(id), mName(std::move(name)), mRelPath(std::move(relPath)), mFilePath(std::move(filePath))
{
  mExtension = GetExtensionLower(mRelPath);
  mType = KETypeFromFileExtension(mExtension);
  if (mName.empty()) mName = StemBeforeFirstDot(GetFileName(mRelPath));
}

bool Asset::ReloadSidecar()
{
  AssetSidecar fresh;
  if (!fresh.ReadFile(GetSidecarPath())) {
    // The record in memory stays, but the file holds more than it: no writer may replace it.
    if (fresh.mMetadataRefused) mSidecar.mMetadataRefused = true;
    return false;
  }
  if (fresh.mId.IsEmpty() || fresh.mType != mType) return false;
  if (fresh.mId != mId) {
    if (fresh.mFile != GetFileName(mRelPath) || !mSource || !mSource->ReidentifyAsset(*this, fresh.mId)) return false;
  }
  XFile current, next;
  mSidecar.Save(current);
  fresh.Save(next);
  if (current.data == next.data) {
    mSidecar.mMetadataRefused = fresh.mMetadataRefused;
    return false;
  }
  mSidecar = std::move(fresh);
  // A sidecar without a name leaves the file's stem, as registering the same file gives
  // (AddAsset): taken as it stands, the empty name would blank the asset's name in every
  // list the moment anything rewrites its sidecar, while a rescan names it again.
  mName = mSidecar.mName.empty() ? StemBeforeFirstDot(GetFileName(mRelPath)) : mSidecar.mName;
  ++mRevision;
  if (mSource) mSource->mRevision.fetch_add(1);
  return true;
}

void Asset::SetName(const std::string& name)
{
  if (name == mName) return;
  mName = name;
  mSidecar.mName = name;
  if (mSidecar.mFile.empty()) mSidecar.mFile = GetFileName(mRelPath);
  if (mSidecar.mId.IsEmpty()) mSidecar.mId = mId;
  if (mSidecar.mType == 0) mSidecar.mType = mType;
  if (mSource && mSource->mWriteSidecars && mType != 0) mSidecar.WriteFile(GetSidecarPath(), false, false);
  if (mSource) mSource->mRevision.fetch_add(1);
}

void Asset::MarkDeleted()
{
  mDeleted = 1;
  Unload();
}

void Asset::Undelete()
{
  if (!mDeleted) return;
  mDeleted = 0;
  Unload();
}

void Asset::Unload()
{
  ClearTextContent();
  ReleaseResource();
}

void Asset::ClearTextContent()
{
  std::string().swap(mContent);
}

void Asset::ReleaseResource()
{
  mResource.Clear();
}

bool Asset::LoadTextContent()
{
  if (mDeleted) return false;
  if (!mContent.empty()) return true;
  if (mContentMissing) {
    if (mSource) mSource->RequestContent(mId);
    return false;
  }
  return FileStream::ReadTextFile(FilePath(mFilePath), mContent);
}

const std::string& Asset::GetTextContent()
{
  LoadTextContent();
  return mContent;
}

bool Asset::ReadTextContent(std::string& out)
{
  if (!LoadTextContent()) return false;
  out = mContent;
  return true;
}

bool Asset::CanSaveScriptMetadata() const
{
  return !mDeleted && mType == KETYPE_LuaFile && mSource && mSource->mWriteSidecars && !mSource->mCloudListing;
}

std::string Asset::SaveScriptMetadata(KEAny&& metadata, uint32_t expectedRevision)
{
  return SaveScriptMetadataGathered(*this, std::move(metadata), expectedRevision, {});
}

std::string SaveScriptMetadataGathered(Asset& asset, KEAny&& metadata, uint32_t expectedRevision,
                                       const SidecarGather& gather)
{
  KEAny value = std::move(metadata);
  if (!asset.CanSaveScriptMetadata()) return "This script's asset source is read-only.";
  if (value.GetType() != KETYPE_VarTable) return "Script metadata must be a VarTable.";
  asset.ReloadSidecar();
  if (expectedRevision != asset.mRevision) return "The script changed. Revert to reload it before saving.";
  // The table saved is the one read from the sidecar: values the reader could not take are
  // missing from it, and writing it would delete them from the file.
  const std::string path = asset.GetSidecarPath();
  if (asset.mSidecar.mMetadataRefused) {
    KE_LOG_ERROR("Asset::SaveScriptMetadata: the sidecar holds values that cannot be read here; it is kept as it "
                 "is ({})", path);
    return "The script's sidecar holds values that cannot be read here: it is kept as it is, and nothing was saved.";
  }
  AssetSidecar next = asset.mSidecar;
  next.mFile = GetFileName(asset.mRelPath);
  next.mName = asset.mName;
  next.mId = asset.mId;
  next.mType = asset.mType;
  next.mMetadata = std::move(value);
  // A sidecar that already holds exactly this text counts as saved: nothing changes, so
  // the revision stays where the caller read it.
  std::string text, current;
  const bool built = next.BuildXMLText(text);
  const bool pending = gather && GatheredSidecars::Get().Pending(path, current);
  if (built && (pending || FileStream::ReadBinaryFile(FilePath(path), current)) && current == text) {
    asset.mSidecar = std::move(next);
    return {};
  }
  if (gather) {
    if (!built) return "Could not save the script metadata sidecar.";
    if (std::string refusal = gather(path, std::move(text)); !refusal.empty()) return refusal;
  } else if (!next.WriteFile(path, false, true)) {
    return "Could not save the script metadata sidecar.";
  }
  asset.mSidecar = std::move(next);
  ++asset.mRevision;
  if (asset.mSource) asset.mSource->mRevision.fetch_add(1);
  return {};
}

} // namespace ke
