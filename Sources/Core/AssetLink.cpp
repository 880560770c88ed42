// The stored and text forms of ke::AssetLink; resolving is the asset layer's
// (Core/Asset/AssetLinkResolve.cpp).
#include "Core/AssetLink.h"

#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <string>

namespace ke {

namespace {

uint16_t TypeFromText(const std::string& text)
{
  return KETypeGetIdByName(text.c_str());
}

} // namespace

AssetLink::AssetLink(const char* typeName) : mType(typeName ? KETypeGetIdByName(typeName) : 0) {}

void AssetLink::Reset()
{
  mAsset.reset();
  mId = Guid();
  mType = 0;
}

std::string AssetLink::GetTypeName() const
{
  return KETypeGetName(mType);
}

std::string AssetLink::ToString() const
{
  return "AssetLink(" + GetTypeName() + ")";
}

void AssetLink::Save(XFile& file) const
{
  file.SaveTypeVer(kRecordType, kRecordVersion);
  mId.Save(file);
  file.WriteU16(mType);
}

void AssetLink::Load(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kRecordType, kRecordVersion);
  Guid loadedId;
  loadedId.Load(file);
  const uint16_t loadedType = file.ReadU16();
  if (version < 2) {
    std::string oldName;
    file.ReadString(oldName);
  }
  mAsset.reset();
  mId = loadedId;
  mType = loadedType;
}

void AssetLink::XSer(XNode& node)
{
  if (node.loading) {
    XNode* idChild = node.FindChild("id");
    if (!idChild && node.attributes && node.attributes->count("id")) {
      // The attribute form; only taken with an "id" attribute, since a variant's node
      // carries its own "type" attribute ("AssetLink").
      mId = Guid::FromString(node.GetAttribute("id").text);
      if (node.attributes->count("type")) mType = TypeFromText(node.GetAttribute("type").text);
    } else {
      if (idChild) mId.XSer(*idChild);
      if (XNode* child = node.FindChild("type")) mType = TypeFromText(XNode::EnsureParsed(child->value).text);
    }
    mAsset.reset();
  } else {
    mId.XSer(node.AddChild("id"));
    node.AddChild("type").SetString(GetTypeName());
  }
}

} // namespace ke
