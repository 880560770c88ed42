/*
 * Reads and writes a texture's two asset links and two enum values as named children of a tree
 * node. The registration half connects that tree form, the link collection and the script slots to
 * a type id.
 */
#include "Core/Asset/TextureDescription.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XNode.h"

namespace ke::render {

namespace {

void XSerEnum(XNode& node, const char* name, uint16_t type, int64_t& value)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) {
      // The child's value may still be unparsed text, so it is parsed before the item name is
      // looked up.
      const std::string text = XNode::EnsureParsed(child->value).text;
      XNode::StringToEnumKEType(type, text.c_str(), value);
    }
  } else {
    node.AddChild(name).SetString(XNode::EnumToStringKEType(type, value));
  }
}

void XSerLink(XNode& node, const char* name, AssetLink& link)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) link.XSer(*child);
  } else {
    XNode& child = node.AddChild(name);
    // AssetLink::XSer takes its direction from the node it is given, so the new child must be
    // marked as saving.
    child.loading = false;
    link.XSer(child);
  }
}

void RegisterTexture(uint16_t id)
{
  using H = types::TSharedHandlers<TextureAssetDescription>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<TextureAssetDescription>(info);
}

} // namespace

void TextureAssetDescription::XSer(XNode& node)
{
  XSerLink(node, "sampler", sampler);
  XSerLink(node, "image", image);
  XSerEnum(node, "usage", KETYPE_ResourceUsage, usage);
  XSerEnum(node, "pixelFormat", KETYPE_PixelFormat, pixelFormat);
}

void TextureAssetDescription::CollectAssetLinks(KEAssetLinkSet& links) const
{
  // Links go in unresolved and unfiltered, even with a zero id.
  links.insert(sampler);
  links.insert(image);
}

void InstallTextureDescriptionRegistrar()
{
  KETypeSetRegistrar(KETYPE_Texture, &RegisterTexture);
}

} // namespace ke::render
