/*
 * Moves a frame image's tint, fill mode and link through two forms, a binary record and a node
 * tree. The record is positional, so Save and Load must keep the same field order. The tree leaves
 * out an opaque white tint and the Stretch mode, and loading puts those values back when the keys
 * are absent.
 */
#include "UIFrameTexture.h"

#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

namespace ke::ui {

void UIFrameTexture::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(color.r);
  f.WriteU8(color.g);
  f.WriteU8(color.b);
  f.WriteU8(color.a);
  f.WriteU8(scaleMode);
  texture.Save(f);
}

void UIFrameTexture::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  color.r = f.ReadU8();
  color.g = f.ReadU8();
  color.b = f.ReadU8();
  color.a = f.ReadU8();
  // A version 1 record supplies just the tint here, so scaleMode and texture keep what they held
  // before the call.
  if (version >= 2) scaleMode = f.ReadU8();
  if (version >= 3) texture.Load(f);
}

void UIFrameTexture::Serialize(XNode& node)
{
  const Colori opaque(255, 255, 255, 255);
  if (node.loading) {
    color = opaque;
    if (XNode* c = node.FindChild("Colori")) Colori::XSer(*c, color);
    // An unknown name is reported by the registry and leaves the mode as it is.
    UITextureScaleMode mode = UITextureScaleMode::Stretch;
    if (XNode* c = node.FindChild("ScaleMode")) {
      mode = static_cast<UITextureScaleMode>(scaleMode);
      XNode::StringToEnum(mode, XNode::EnsureParsed(c->value).text.c_str());
    }
    scaleMode = static_cast<uint8_t>(mode);
    if (XNode* c = node.FindChild("Texture")) texture.XSer(*c);
    return;
  }
  if (color.r < 255 || color.g < 255 || color.b < 255 || color.a < 255) Colori::XSer(node.AddChild("Colori"), color);
  if (scaleMode != static_cast<uint8_t>(UITextureScaleMode::Stretch))
    XNode::SetString(node.AddChild("ScaleMode").value, XNode::EnumToStringKEType(KETypeOf<UITextureScaleMode>(), scaleMode));
  texture.XSer(node.AddChild("Texture"));
}

} // namespace ke::ui
