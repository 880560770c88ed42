#include "Core/AssetLink.h"

#include "Core/XFile.h"
#include "Core/XNode.h"

#include <string>

namespace ke {

void AssetLink::Save(XFile& file) const
{
  file.SaveTypeVer(kRecordType, kRecordVersion);
  id.Save(file);
  file.WriteU16(type);
}

void AssetLink::Load(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kRecordType, kRecordVersion);
  if (version < 2) {
    std::string oldName;
    file.ReadString(oldName);
  }
  Guid loadedId;
  loadedId.Load(file);
  const uint16_t loadedType = file.ReadU16();
  asset.reset();
  id = loadedId;
  type = loadedType;
}

void AssetLink::ReadXNode(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("id")) id.XSer(*child);
    if (XNode* child = node.FindChild("type")) type = static_cast<uint16_t>(XNode::GetInt(child->value));
    asset.reset();
  } else {
    id.XSer(node.AddChild("id"));
    XNode::SetInt(node.AddChild("type").value, type);
  }
}

} // namespace ke
