// On-demand content and resources of an asset, and the queries that go with them (file
// size and date, image information, download state, referenced assets, memory use).
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetSource.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Log/Log.h"
#include "Core/MemoryUsage.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

namespace ke {

namespace {

// Both function pointers stay null until SetAssetImageServices runs, so CreateResource and
// UpdateImageInfo test the one they need before calling it.
AssetImageServices gImageServices;

// Instantiated once per resource class, so that its address fits the registrar signature taking
// only an id. The id handed in has to equal C::kType, because HoldFileBytes tags its values with
// kType: font bytes tagged 142 need the handlers registered under 142.
template <typename C>
void RegisterResource(uint16_t id)
{
  using H = types::TSharedHandlers<C>;
  KETypeInfo& info = H::RegisterReference(id);
  info.GetFootprint = &H::GetFootprint;
  types::FillLuaSharedSlots<C>(info);
}

// The match is exact: lower case, no leading dot. Images with these extensions get neither a
// resource nor header information, so their size stays 0 x 0.
bool IsImageContainerWithoutDecoder(const std::string& extension)
{
  return extension == "dds" || extension == "pvr";
}

} // namespace

void SetAssetImageServices(const AssetImageServices& services)
{
  gImageServices = services;
}

// Refers to the live global, so a reference kept by a caller shows services installed later.
const AssetImageServices& GetAssetImageServices()
{
  return gImageServices;
}

void InstallAssetResourceRegistrars()
{
  KETypeSetRegistrar(KETYPE_BinData, &RegisterResource<BinDataResource>);
  KETypeSetRegistrar(KETYPE_FontFile, &RegisterResource<FontFileResource>);
  KETypeSetRegistrar(KETYPE_AudioFile, &RegisterResource<AudioFileResource>);
  KETypeSetRegistrar(KETYPE_ShaderFile, &RegisterResource<ShaderFileResource>);
}

// An existing resource is returned as it is, with no look at mRevision. For a Lua file the result
// is false even when its text was read, because the text stays in mContent and no resource is
// made.
bool Asset::Load()
{
  if (mDeleted) return false;
  if (mResource.HasValue()) return true;
  mResource = CreateResource();
  return mResource.HasValue();
}

namespace {

// Moves the bytes instead of copying them, so a large sound is not held twice. A moved-from string
// has an unspecified value, hence the explicit clear: other methods take an empty mContent to mean
// that nothing is cached.
template <typename C>
KEAny HoldFileBytes(std::string& content)
{
  auto object = std::make_shared<C>();
  object->mBytes = std::move(content);
  content.clear();
  KEAny value;
  value.SetShared(std::move(object), C::kType);
  return value;
}

} // namespace

// Works in three ways: raw file types wrap their bytes, images go through the installed decoder,
// and the remaining types are read by KEAny from binary or text form. An empty value means there
// is no resource. The result is only returned; Load and CollectReferencedAssetIds store it in
// mResource.
KEAny Asset::CreateResource()
{
  KEAny value;
  if (mDeleted || mType == 0 || mType == 302) return value;
  switch (mType) {
    case KETYPE_LuaFile: LoadTextContent(); return value;
    case KETYPE_FontFile: return LoadTextContent() ? HoldFileBytes<FontFileResource>(mContent) : value;
    case KETYPE_AudioFile: return LoadTextContent() ? HoldFileBytes<AudioFileResource>(mContent) : value;
    case KETYPE_ShaderFile: return LoadTextContent() ? HoldFileBytes<ShaderFileResource>(mContent) : value;
    case KETYPE_Image: {
      if (IsImageContainerWithoutDecoder(mExtension) || !gImageServices.decode) return value;
      if (!LoadTextContent()) return value;
      // Zeroed first so that the size and format of an earlier revision cannot survive a decode
      // that sets nothing.
      mImageFormat = mImageWidth = mImageHeight = 0;
      value = gImageServices.decode(mContent, mImageWidth, mImageHeight, mImageFormat);
      // Decoding has also supplied the image information, so UpdateImageInfo returns early until
      // mRevision changes.
      mImageInfoRevision = mRevision;
      ClearTextContent();
      return value;
    }
    case KETYPE_BinData: {
      if (!LoadTextContent()) return value;
      auto object = std::make_shared<BinDataResource>();
      object->mBytes.assign(mContent.begin(), mContent.end());
      ClearTextContent();
      value.SetShared(std::move(object), KETYPE_BinData);
      return value;
    }
    default: break;
  }
  // Text already cached is used without reading the file again.
  if (mContent.empty() && !LoadTextContent()) return value;
  try {
    if (XFile::IsXFileData(mContent)) {
      XFile file;
      // The XFile takes over the bytes, so mContent is emptied before parsing and a throw further
      // on leaves nothing cached.
      file.data = std::move(mContent);
      mContent.clear();
      file.ReadHeader();
      value.XLoadAs(file, mType, AssetValueTypes());
    } else {
      value.LoadFromFile(mContent, mFilePath, AssetValueTypes());
      ClearTextContent();
    }
  } catch (const std::exception& e) {
    // A damaged asset file must not take the preload (or the program) down with it.
    KE_LOG_ERROR("Asset::CreateResource: '{}' could not be read ({})", mFilePath, e.what());
    ClearTextContent();
    // A fresh value is returned because the one being filled may be half read when the exception
    // arrives.
    return KEAny();
  }
  if (value.HasValue() && value.info->SetAssetName) value.info->SetAssetName(value.ValuePtr(), mName);
  return value;
}

// Gives the parsed XML tree without making a resource. Raw file types, empty content and binary
// XFile data all return false.
bool Asset::LoadXNode(XNode& out)
{
  if (mDeleted) return false;
  switch (mType) {
    case 0: case KETYPE_Image: case KETYPE_BinData: case KETYPE_FontFile: case KETYPE_LuaFile: case 302:
    case KETYPE_AudioFile: case KETYPE_ShaderFile: return false;
    default: break;
  }
  if (mContent.empty()) LoadTextContent();
  if (mContent.empty() || XFile::IsXFileData(mContent)) return false;
  const bool parsed = XNode::LoadXMLFileStr(out, mContent, mFilePath);
  ClearTextContent();
  return parsed;
}

void Asset::UpdateImageInfo()
{
  // Runs once per revision. The stamp is set before any reading, so a file whose header cannot be
  // read is not opened again on each query.
  if (mType != KETYPE_Image || mDeleted || mContentMissing || mImageInfoRevision == mRevision) return;
  mImageInfoRevision = mRevision;
  mImageFormat = mImageWidth = mImageHeight = 0;
  if (IsImageContainerWithoutDecoder(mExtension) || !gImageServices.readInfo) return;
  {
    FileStream file{FilePath(mFilePath)};
    if (file.IsOpen()) {
      const uint64_t size = file.GetSize();
      // Reads at most 64 KiB: a 5 MB image gives 65536 bytes, a 2000-byte one gives 2000. If the
      // header reader fails on that part, the whole file is tried below.
      std::string head(static_cast<size_t>(std::min<uint64_t>(size, 65536)), '\0');
      if (!head.empty() && file.Read(head.data(), head.size()) &&
          gImageServices.readInfo(head, mImageWidth, mImageHeight, mImageFormat))
        return;
    }
  }
  // Content cached before the call is left for its user; content loaded only for this query is
  // dropped again.
  const bool held = !mContent.empty();
  if (LoadTextContent()) gImageServices.readInfo(mContent, mImageWidth, mImageHeight, mImageFormat);
  if (!held) ClearTextContent();
}

uint64_t Asset::GetFileSize() const
{
  // A payload that is not here reports the size from its listing; a local one is measured on disk.
  if (mContentMissing) return mListedSize;
  if (mSource && !mSource->IsContentAvailable(mRelPath)) return 0;
  return FileSystem::GetFileSize(FilePath(mFilePath));
}

uint64_t Asset::GetLastModified() const
{
  FileSystem::CountStatOp();
  struct stat status {};
  if (::stat(FilePath(mFilePath).GetNativePath().c_str(), &status) != 0) return 0;
  // Whole seconds turned into milliseconds: 1700000000 becomes 1700000000000, and the fraction of
  // a second is lost.
  return static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000;
}

bool Asset::IsContentAvailable() const
{
  if (mContentMissing) return false;
  if (!mSource) return true;
  return mSource->IsContentAvailable(mRelPath);
}

void Asset::RequestContent()
{
  if (!mSource) return;
  // A missing payload is requested by asset id, any other by its relative path.
  if (mContentMissing) mSource->RequestContent(mId);
  else mSource->RequestContentByPath(mRelPath);
}

float Asset::GetDownloadProgress() const
{
  return IsContentAvailable() ? 1.0f : 0.0f;
}

bool Asset::CanReferenceAssets() const
{
  // Lua files count although no type handler is consulted; CollectReferencedAssetIds takes only
  // their sidecar metadata links.
  if (mType == KETYPE_LuaFile) return true;
  const KETypeInfo* info = KEAny::GetTypeInfo(mType);
  return info && info->CollectAssetLinks;
}

void Asset::CollectReferencedAssetIds(KEAssetLinkSet& links)
{
  // Metadata links come before the check, so even a deleted asset or one of a type without link
  // support reports them.
  mSidecar.mMetadata.CollectAssetLinks(links);
  if (!CanReferenceAssets() || mDeleted || mType == KETYPE_LuaFile) return;
  // The resource made here is kept, so asking for links can leave an asset loaded and raise its
  // memory use.
  if (!mResource.HasValue()) mResource = CreateResource();
  mResource.CollectAssetLinks(links);
}

// Adds to the totals already in usage, so one object can be passed over many assets. Cached text
// and resource are counted apart: a font with 5000 reserved bytes adds 5032 to the resource bytes
// and to the entry of its type name.
void Asset::AddMemoryUsage(MemoryUsage& usage) const
{
  usage.assetsCacheBytes += mContent.size();
  if (!mContent.empty()) ++usage.assetsCached;
  const uint64_t footprint = mResource.GetMemoryFootprint();
  usage.assetsResourcesBytes += footprint;
  if (mResource.HasValue()) {
    ++usage.assetsLoaded;
    const std::string name = KETypeGetName(mResource.GetType());
    usage.bytes[name] += footprint;
    usage.counts[name] += 1;
  }
}

} // namespace ke
