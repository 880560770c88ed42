// ke::Asset: one asset file of one asset source (id, names, paths, type, revision, its
// sidecar record, the on-demand content and resource), and ke::AssetSidecar, the record
// kept beside every asset file in "<file>.qva": the stable id, the type, the display name,
// a Lua script's saved metadata and the UI windows a window script defines.
//
// Sidecars are written as XML through an atomic replace (a crash mid-write must not
// leave an unreadable sidecar and break the asset's links); binary sidecars are read too
// and the binary record travels in asset transfer messages.
#pragma once

#include "Core/Guid.h"
#include "Core/KEAny.h"
#include "Core/KETypeHandlers.h"
#include "Core/Script/ScriptObjectCaps.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace ke {

class AssetSource;
struct MemoryUsage;
class XFile;
class XNode;

class AssetSidecar
{
public:
  static constexpr uint16_t kRecordType = 914;
  static constexpr uint16_t kRecordVersion = 3;

  std::string mFile;
  std::string mName;
  Guid mId;
  uint16_t mType = 0;
  KEAny mMetadata;
  std::vector<std::string> mWindows;
  // Set by a read that met a metadata value it could not take (a type outside
  // ScriptMetadataTypes, one this build does not know): what was read is not all the file
  // holds, so the file is not to be written over from this record. Not part of the record.
  bool mMetadataRefused = false;

  AssetSidecar() = default;
  AssetSidecar(const AssetSidecar&) = default;
  AssetSidecar& operator=(const AssetSidecar&) = default;
  AssetSidecar(AssetSidecar&&) noexcept = default;
  AssetSidecar& operator=(AssetSidecar&&) noexcept = default;
  ~AssetSidecar() = default;

  // Binary record, always version 3.
  void Save(XFile& file) const;
  // Throws the XFile texts on short data, another type id or a version above 3.
  void Load(XFile& file);
  // The same, the script metadata admitting only the given types (records from a peer).
  void Load(XFile& file, const KETypeAllowList& metadataTypes);
  void XSer(XNode& node);

  // Either form; false for a missing or unreadable file (mMetadataRefused then says
  // whether a metadata value the reader could not take was the cause).
  bool ReadFile(std::string_view path);
  // The same on bytes in memory; the data is consumed (left empty) in every case.
  bool ReadData(std::string&& data);
  // Binary or XML; XML files go through an atomic replace. With onlyIfChanged a file
  // that already holds the text is left alone and the result is false. A record with
  // mMetadataRefused writes nothing (a line says so) and the result is false.
  bool WriteFile(std::string_view path, bool binary, bool onlyIfChanged) const;
  // The XML document WriteFile writes.
  bool BuildXMLText(std::string& out) const;

private:
  // Reads record from the document's "kelvane" element.
  static void XSerRoot(AssetSidecar& record, XNode& document);
};

// One string as a named child element, both directions by the node's `loading`; reading
// leaves the text alone when the child is absent.
void XSerString(XNode& node, std::string& text, const char* name);

// The set of types the asset layer lets outside data create: the plain values, the script
// metadata (VarTable) and the asset types read from XML or binary asset files.
const KETypeAllowList& AssetValueTypes();
// The one list of what a script's saved metadata may hold, at any depth: the numbers,
// bool, text, the integer and float vectors and ranges, asset links, and the VarTable,
// VarList and VarEnum around them. The save's check takes these types (and no other),
// the sidecar reader reads them back from either form, and a received sidecar holds them.
const KETypeAllowList& ScriptMetadataTypes();
// What a sidecar received from a peer may hold as its script metadata: ScriptMetadataTypes,
// within the loaders' depth bounds. Nothing that is not data.
const KETypeAllowList& ReceivedSidecarTypes();

class Asset
{
public:
  Guid mId;
  std::string mName;
  uint16_t mType = 0;
  std::string mRelPath;
  std::string mFilePath;
  std::string mExtension;
  uint32_t mRevision = 0;
  AssetSidecar mSidecar;
  std::string mContent;
  KEAny mResource;
  uint32_t mImageFormat = 0;
  uint32_t mImageWidth = 0;
  uint32_t mImageHeight = 0;
  uint32_t mImageInfoRevision = 0xFFFFFFFFu;
  uint8_t mDeleted = 0;
  uint8_t mContentMissing = 0;
  uint64_t mListedSize = 0;
  AssetSource* mSource = nullptr;
  // A texture a world's script had made from an image holds its charge until it goes.
  ScriptObjectCaps::Charge mScriptCharge;

  Asset() = default;
  // A record of a source: paths, lower-case extension, type from the extension, the id
  // and the name (the file name cut before its first '.' when empty).
  Asset(std::string relPath, std::string filePath, Guid id, std::string name);
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;

  // Re-reads "<mFilePath>.qva"; true when the asset changed.
  bool ReloadSidecar();
  // Renames the asset and writes its sidecar (sources that write sidecars, typed assets).
  void SetName(const std::string& name);
  void MarkDeleted();
  void Undelete();
  void Unload();
  void ClearTextContent();
  void ReleaseResource();
  bool IsDeleted() const { return mDeleted != 0; }
  AssetSource* GetSource() const { return mSource; }
  std::string GetSidecarPath() const { return mFilePath + ".qva"; }

  // On-demand content and resource. A deleted asset reads nothing; a content-missing
  // one asks its source for the file. Typed assets (other than scripts, images and the
  // byte resources of their own libraries) are read from their binary or XML file form,
  // admitting only the asset layer's value types.
  bool LoadTextContent();
  const std::string& GetTextContent();
  bool ReadTextContent(std::string& out);
  bool Load();
  KEAny CreateResource();
  // Parses the file as an XML tree (not for images, scripts and the byte resources).
  bool LoadXNode(XNode& out);
  // Size and format of an image asset from its file header, once per revision.
  void UpdateImageInfo();
  // The listed size while the file has not arrived, 0 when the source reports it
  // unavailable, else the file's size (all bits set when its status cannot be read).
  uint64_t GetFileSize() const;
  // Unix milliseconds of the file's modification time; 0 when unknown.
  uint64_t GetLastModified() const;
  bool IsContentAvailable() const;
  void RequestContent();
  // 0 or 1: there are no partial downloads.
  float GetDownloadProgress() const;
  bool CanReferenceAssets() const;
  // The links of the sidecar's metadata, then those of the resource (made when needed).
  void CollectReferencedAssetIds(KEAssetLinkSet& links);
  void CollectReferencedAssets(KEAssetLinkSet& links) { CollectReferencedAssetIds(links); }
  void AddMemoryUsage(MemoryUsage& usage) const;

  // The script class "Asset" (AssetScript.cpp).
  static void LuaReg(lua_State* L);

  // Script metadata kept in the sidecar.
  bool CanSaveScriptMetadata() const;
  // Empty text on success, else the error text; the metadata is consumed in every case.
  std::string SaveScriptMetadata(KEAny&& metadata, uint32_t expectedRevision);
};

void AssetsReworkError(const std::string& message);

} // namespace ke
