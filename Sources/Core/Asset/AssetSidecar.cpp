#include "Core/Asset/Asset.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/SidecarWriter.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace ke {

const KETypeAllowList& AssetValueTypes()
{
  static const KETypeAllowList sTypes = [] {
    KETypeAllowList list;
    list.Add(KETypeAllowList::PlainValues());
    // Script metadata and the scene values a prefab file holds.
    list.Add({KETYPE_VarTable, 619, KETYPE_Prefab});
    // The render resources described by asset files (effects, textures, materials,
    // samplers, sky and probe textures, render states).
    for (uint16_t id = 900; id <= 915; ++id) list.Add(id);
    list.Add({KETYPE_BlendParameters, KETYPE_DepthStencilParameters, KETYPE_StencilParams});
    // The UI glyph atlas.
    list.Add(KETYPE_Atlas);
    return list;
  }();
  return sTypes;
}

const KETypeAllowList& ScriptMetadataTypes()
{
  static const KETypeAllowList sTypes{
    KETYPE_float,  KETYPE_double, KETYPE_int8,   KETYPE_uint8,   KETYPE_int16,   KETYPE_uint16,
    KETYPE_int32,  KETYPE_uint32, KETYPE_int64,  KETYPE_uint64,  KETYPE_bool,    KETYPE_string,
    KETYPE_Vec2i,  KETYPE_Vec3i,  KETYPE_Rangei, KETYPE_Vec2f,   KETYPE_Vec3f,   KETYPE_Range,
    KETYPE_AssetLink, KETYPE_VarTable, KETYPE_VarList, KETYPE_VarEnum};
  return sTypes;
}

const KETypeAllowList& ReceivedSidecarTypes() { return ScriptMetadataTypes(); }

namespace {

// A text of a binary record that no sidecar may hold.
class SidecarTextError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// File names, asset names and window names never hold control characters (asset paths may
// not either); a zero byte would also make the XML sidecar written from the record
// unreadable, and the asset would lose its id at the next scan.
void CheckPlainText(std::string_view text, const char* what)
{
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) throw SidecarTextError(fmt::format("the {} holds the control character {:#04x}", what, c));
}

} // namespace

void XSerString(XNode& node, std::string& text, const char* name)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) text = XNode::EnsureParsed(child->value).text;
  } else {
    node.AddChild(name).SetString(text);
  }
}

void AssetSidecar::Save(XFile& file) const
{
  file.SaveTypeVer(kRecordType, kRecordVersion);
  file.WriteString(mFile);
  file.WriteString(mName);
  mId.Save(file);
  file.WriteU16(mType);
  mMetadata.XSave(file);
  file.SaveStringVector(mWindows);
}

void AssetSidecar::Load(XFile& file)
{
  Load(file, ScriptMetadataTypes());
}

void AssetSidecar::Load(XFile& file, const KETypeAllowList& metadataTypes)
{
  const uint16_t version = file.LoadTypeVer(kRecordType, kRecordVersion);
  file.ReadString(mFile);
  file.ReadString(mName);
  mId.Load(file);
  mType = file.ReadU16();
  mMetadata.Clear();
  mWindows.clear();
  mMetadataRefused = false;
  if (version >= 2) {
    // The binary reader stops at the first value it refuses: the record is not taken, and
    // the flag tells the reader's caller why.
    KETypeAllowList::NestedScope nested(metadataTypes);
    try {
      mMetadata.XLoad(file, metadataTypes);
    } catch (...) {
      mMetadataRefused = nested.Refused();
      throw;
    }
  }
  if (version >= 3) file.LoadStringVector(mWindows);
  CheckPlainText(mFile, "file name");
  CheckPlainText(mName, "name");
  for (const std::string& window : mWindows) CheckPlainText(window, "window name");
  // Metadata the XML form cannot carry (a key that is no XML name, a U+0000 in a text)
  // would make the sidecar unsavable as XML: refused as it is read.
  if (mMetadata.HasValue()) {
    XNode document;
    document.loading = false;
    mMetadata.XSer(document.AddChild("ScriptMetadata"));
    std::string text;
    if (!XNode::BuildXMLText(document, "", text))
      throw SidecarTextError("the sidecar record cannot be stored as XML");
  }
}

namespace {

// A type name, or the number written for a type that has none.
uint16_t ReadTypeText(std::string_view text)
{
  if (const uint16_t id = KETypeGetIdByName(std::string(text).c_str())) return id;
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const unsigned long number = std::stoul(std::string(text));
  return number <= 0xFFFF ? static_cast<uint16_t>(number) : 0;
}

} // namespace

void AssetSidecar::XSer(XNode& node)
{
  XSerString(node, mFile, "file");
  XSerString(node, mName, "name");
  if (node.loading) {
    XNode* id = node.FindChild("id");
    mId = id ? Guid::FromString(XNode::EnsureParsed(id->value).text) : Guid();
    XNode* type = node.FindChild("type");
    mType = type ? ReadTypeText(XNode::EnsureParsed(type->value).text) : 0;
    mMetadata.Clear();
    mMetadataRefused = false;
    if (XNode* metadata = node.FindChild("ScriptMetadata")) {
      KETypeAllowList::NestedScope nested(ScriptMetadataTypes());
      mMetadata.XSer(*metadata, ScriptMetadataTypes());
      mMetadataRefused = nested.Refused();
    }
    mWindows.clear();
    if (XNode* windows = node.FindChild("UIWindows"))
      for (auto& child : windows->children) mWindows.push_back(XNode::EnsureParsed(child->value).text);
  } else {
    mId.XSer(node.AddChild("id"));
    // A type without a name of its own (or sharing one) goes as its number.
    const char* typeName = KETypeGetName(mType);
    node.AddChild("type").SetString(KETypeGetIdByName(typeName) == mType ? std::string(typeName) : std::to_string(mType));
    if (mMetadata.HasValue()) mMetadata.XSer(node.AddChild("ScriptMetadata"));
    if (!mWindows.empty()) {
      XNode& windows = node.AddChild("UIWindows");
      for (const std::string& name : mWindows) windows.AddChild("Window").SetString(name);
    }
  }
}

bool AssetSidecar::ReadData(std::string&& data)
{
  std::string bytes = std::move(data);
  data.clear();
  if (bytes.empty()) return false;
  AssetSidecar record;
  if (XFile::IsXFileData(bytes)) {
    XFile file;
    file.data = std::move(bytes);
    try {
      file.ReadHeader();
      record.Load(file);
    } catch (const SidecarTextError& e) {
      KE_LOG_WARN("AssetSidecar::ReadData: sidecar refused ({})", e.what());
      return false;
    } catch (const std::exception&) {
      mMetadataRefused = record.mMetadataRefused;
      return false;
    }
  } else {
    XNode document;
    if (!XNode::LoadXMLFileStr(document, bytes, "") || document.children.empty()) return false;
    XSerRoot(record, document);
  }
  *this = std::move(record);
  return true;
}

void AssetSidecar::XSerRoot(AssetSidecar& record, XNode& document)
{
  XNode& root = document.GetRoot();
  root.loading = true;
  record.XSer(root);
}

bool AssetSidecar::ReadFile(std::string_view path)
{
  std::string bytes;
  // A sidecar still queued for a writer is read from its queue: a world's gathered save
  // first, the newer of the two.
  const std::string key(path);
  if (!GatheredSidecars::Get().Pending(key, bytes) && !SidecarWriter::Get().Pending(key, bytes) &&
      !FileStream::ReadBinaryFile(FilePath(path), bytes))
    return false;
  if (XFile::IsXFileData(bytes)) return ReadData(std::move(bytes));
  // Text: parsed as XML, naming the file in messages.
  if (bytes.empty()) return false;
  XNode document;
  if (!XNode::LoadXMLFileStr(document, bytes, path) || document.children.empty()) return false;
  AssetSidecar record;
  XSerRoot(record, document);
  *this = std::move(record);
  return true;
}

bool AssetSidecar::BuildXMLText(std::string& out) const
{
  XNode document;
  document.loading = false;
  const_cast<AssetSidecar*>(this)->XSer(document);
  return XNode::BuildXMLText(document, "", out);
}

bool AssetSidecar::WriteFile(std::string_view path, bool binary, bool onlyIfChanged) const
{
  const FilePath target(path);
  if (target.IsEmpty()) return false;
  // A record read only in part would write the values it could not take out of the file
  // (a rename, a new name, a repaired file field): the file is kept as it is.
  if (mMetadataRefused) {
    KE_LOG_WARN("AssetSidecar::WriteFile: not written, the record lacks metadata values its file held that cannot "
                "be read here ({})", path);
    return false;
  }
  std::string bytes;
  if (binary) {
    XFile file;
    Save(file);
    bytes.assign(reinterpret_cast<const char*>(XFile::kHeader), sizeof(XFile::kHeader));
    bytes += file.data;
  } else if (!BuildXMLText(bytes)) {
    return false;
  }
  SidecarWriter::Get().Drop(std::string(path));
  GatheredSidecars::Get().Drop(std::string(path));
  if (onlyIfChanged) {
    std::string current;
    if (FileStream::ReadBinaryFile(target, current) && current == bytes) return false;
  }
  // Replaced atomically: a sidecar cut short by a crash would lose the asset's id.
  return FileStream::WriteBinaryFileAtomic(target, bytes);
}

} // namespace ke
