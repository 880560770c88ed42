// The stored forms of VoxelData and VoxelDataParams, and the readers of the retired
// VoxelRenderer (708) and StaticVoxelData (707) records. Readers raise only the XFile
// texts; nothing read sizes an allocation beyond the bytes the record holds.
#include "Scene/VoxelData.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <string>

namespace ke::scene {

namespace {

// Booleans take one byte in the binary record. Writing yields 0 or 1, while ReadBool takes any
// non-zero byte as true.
void WriteBool(XFile& file, bool v) { file.WriteU8(v ? 1 : 0); }
bool ReadBool(XFile& file) { return file.ReadU8() != 0; }
// Folds the byte to 0 or 1, so a stored 5 loads as 1 and the uint8_t flags hold no other value
// after a load.
uint8_t ReadFlag(XFile& file) { return file.ReadU8() != 0 ? 1 : 0; }

// The retired file-reference string: XFile::ReadString checks the length against the
// bytes left before it allocates.
void SkipFileReference(XFile& file)
{
  // The text is thrown away, but it must still be read: the record has no field offsets, so this
  // is what moves the cursor to the next field.
  std::string dropped;
  file.ReadString(dropped);
}

// Serves both directions, chosen by node.loading. On load a missing child leaves v alone, so the
// caller's current value acts as the default.
void SerBool(XNode& node, const char* name, bool& v)
{
  if (node.loading) {
    if (XNode* n = node.FindChild(name)) v = XNode::GetBool(n->value);
  } else {
    XNode::SetBool(node.AddChild(name).value, v);
  }
}

void SerFlag(XNode& node, const char* name, uint8_t& v)
{
  // Going through a bool normalises v in both directions, even when the child is missing on load.
  bool b = v != 0;
  SerBool(node, name, b);
  v = b ? 1 : 0;
}

} // namespace

// --- VoxelDataParams ---

void VoxelDataParams::XSave(XFile& file) const
{
  // Fields carry no names or sizes here, so their order and widths are the format. XLoad must
  // mirror every change, with a version step for records already stored.
  file.SaveTypeVer(kType, kVersion);
  file.Write(potScale);
  WriteBool(file, paused);
  file.Write(startAtMs);
  file.Write(startAtFrame);
  file.Write(playbackSpeed);
  WriteBool(file, ramCopy);
  WriteBool(file, releaseResources);
  WriteBool(file, unpackOnLoad);
  WriteBool(file, enforceReplaceRendSourceAndEntity);
}

void VoxelDataParams::XLoad(XFile& file)
{
  // Versions 0 and 1 share one layout.
  file.LoadTypeVer(kType, kVersion);
  file.Read(potScale);
  // Read through ReadBool and not as a raw byte, because a bool holding anything but 0 or 1 is
  // undefined behaviour.
  paused = ReadBool(file);
  file.Read(startAtMs);
  file.Read(startAtFrame);
  file.Read(playbackSpeed);
  ramCopy = ReadBool(file);
  releaseResources = ReadBool(file);
  unpackOnLoad = ReadBool(file);
  enforceReplaceRendSourceAndEntity = ReadBool(file);
}

// Text form of the same fields, matched by child name and not by position. A node without some
// child keeps that member's current value.
void VoxelDataParams::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* n = node.FindChild("potScale")) potScale = static_cast<int32_t>(XNode::GetInt(n->value));
  } else {
    XNode::SetInt(node.AddChild("potScale").value, potScale);
  }
  SerBool(node, "paused", paused);
  if (node.loading) {
    if (XNode* n = node.FindChild("startAtMs")) startAtMs = XNode::GetInt(n->value);
    if (XNode* n = node.FindChild("startAtFrame")) startAtFrame = XNode::GetDouble(n->value);
    if (XNode* n = node.FindChild("playbackSpeed")) playbackSpeed = static_cast<float>(XNode::GetDouble(n->value));
  } else {
    XNode::SetInt(node.AddChild("startAtMs").value, startAtMs);
    XNode::SetDouble(node.AddChild("startAtFrame").value, startAtFrame);
    XNode::SetDouble(node.AddChild("playbackSpeed").value, playbackSpeed);
  }
  SerBool(node, "ramCopy", ramCopy);
  SerBool(node, "releaseResources", releaseResources);
  SerBool(node, "unpackOnLoad", unpackOnLoad);
  SerBool(node, "enforceReplaceRendSourceAndEntity", enforceReplaceRendSourceAndEntity);
}

// --- VoxelData ---

void VoxelData::XSave(XFile& file) const
{
  // Always writes the newest layout. XLoad tells older ones apart by the version stored here, so a
  // new field needs a higher kVersion and its own version test there.
  file.SaveTypeVer(kType, kVersion);
  Component::XSave(file);
  file.WriteU8(mSave);
  file.WriteU8(mEditable);
  mParams.XSave(file);
  file.WriteU8(mOutline);
  file.WriteU8(mSyncToClients);
  file.Write(mLodBias);
  mVoxelFile.Save(file);
  file.WriteU8(mStatic);
}

void VoxelData::XLoad(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kType, kVersion);
  Component::XLoad(file);
  // Up to version 2 a file reference sat between the base part and the flags. It is skipped and
  // the embedded file is left empty but typed; from version 3 the content is loaded after the LOD
  // bias instead.
  if (version <= 2) {
    SkipFileReference(file);
    mVoxelFile.Reset();
    mVoxelFile.mType = kVoxelFileType;
  }
  mSave = ReadFlag(file);
  mEditable = ReadFlag(file);
  mParams.XLoad(file);
  // Fields newer than the record are not read and keep their current values. A version 1 record
  // therefore ends after the params, and a version 3 one after the voxel file.
  if (version >= 2) {
    mOutline = ReadFlag(file);
    mSyncToClients = ReadFlag(file);
    file.Read(mLodBias);
  }
  if (version >= 3) mVoxelFile.Load(file);
  if (version >= 4) {
    mStatic = ReadFlag(file);
    mLoaded = 0;
  }
}

void VoxelData::XSer(XNode& node)
{
  Component::XSer(node);
  if (node.loading) {
    if (XNode* n = node.FindChild("Data")) mVoxelFile.XSer(*n);
  } else {
    mVoxelFile.XSer(node.AddChild("Data"));
  }
  SerFlag(node, "Save", mSave);
  if (node.loading) {
    if (XNode* n = node.FindChild("Params")) mParams.XSer(*n);
  } else {
    mParams.XSer(node.AddChild("Params"));
  }
  SerFlag(node, "Editable", mEditable);
  SerFlag(node, "Outline", mOutline);
  SerFlag(node, "Sync", mSyncToClients);
  if (node.loading) {
    if (XNode* n = node.FindChild("LodBias")) mLodBias = static_cast<float>(XNode::GetDouble(n->value));
    // Unlike the other children, a missing one means false here, because saving writes it only
    // when the flag is set. Keeping the old value would leave a reused object static.
    XNode* s = node.FindChild("Static");
    mStatic = s && XNode::GetBool(s->value) ? 1 : 0;
    mLoaded = 0;
  } else {
    XNode::SetDouble(node.AddChild("LodBias").value, mLodBias);
    if (mStatic) XNode::SetBool(node.AddChild("Static").value, true);
  }
}

// The 30 bytes are 4 for type and version, 4 for the base type and version, 16 for the id, 1 + 1
// for the flags and 4 for the float.
void VoxelData::ReadLegacyRendererRecord(XFile& file, uint8_t& outline, uint8_t& syncToClients, float& lodBias)
{
  file.ReadU16(); // 708; the object reader dispatched on it
  file.ReadU16(); // any version
  file.LoadTypeVer(Component::kType, 1);
  Guid dropped;
  dropped.Load(file);
  // The retired record is 30 bytes: its base header ends with the id, no active byte
  // follows (unlike the retired MeshRenderer's).
  uint8_t o = ReadFlag(file);
  uint8_t s = ReadFlag(file);
  float b = 0.0f;
  file.Read(b);
  // The outputs are assigned only after the last read, so a record that ends early raises before
  // any of the caller's values change.
  outline = o;
  syncToClients = s;
  lodBias = b;
}

// Load only: it never looks at node.loading, and children that are missing leave the caller's
// values as they were.
void VoxelData::XSerLegacyRenderer(XNode& node, uint8_t& outline, uint8_t& syncToClients, float& lodBias)
{
  if (XNode* n = node.FindChild("Outline")) outline = XNode::GetBool(n->value) ? 1 : 0;
  if (XNode* n = node.FindChild("Sync")) syncToClients = XNode::GetBool(n->value) ? 1 : 0;
  if (XNode* n = node.FindChild("LodBias")) lodBias = static_cast<float>(XNode::GetDouble(n->value));
}

namespace {

// Common end of both legacy static readers: an empty, typed voxel file with the static flag set
// and the loaded flag cleared.
void MarkLegacyStatic(VoxelData& target)
{
  target.mVoxelFile.Reset();
  target.mVoxelFile.mType = VoxelData::kVoxelFileType;
  target.mStatic = 1;
  target.mLoaded = 0;
}

} // namespace

void VoxelData::ReadLegacyStaticRecord(VoxelData& target, XFile& file)
{
  file.ReadU16(); // 707
  file.ReadU16(); // any version
  // The qualified call runs just the base reader. VoxelData::XLoad would expect its own type
  // header, which this record does not have.
  target.Component::XLoad(file);
  SkipFileReference(file);
  MarkLegacyStatic(target);
}

void VoxelData::XSerLegacyStatic(VoxelData& target, XNode& node)
{
  target.Component::XSer(node);
  // The name is used for the warning alone; with or without it, the target ends up static with an
  // empty voxel file.
  if (XNode* n = node.FindChild("File")) {
    const std::string name(std::string_view(XNode::EnsureParsed(n->value).text));
    if (!name.empty())
      KE_LOG_WARN("VoxelData: a legacy StaticVoxelData record names '{}' by file; file references are no longer "
                  "resolved, so this scene has no static terrain from it (Server::Init upgrades such records in the "
                  "plexa's scene files before they load)",
                  name);
  }
  MarkLegacyStatic(target);
}

} // namespace ke::scene
