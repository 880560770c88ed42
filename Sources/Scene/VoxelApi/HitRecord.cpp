// The hit's stored forms: binary record 602 version 2 (version 0 and 1 colours have no
// alpha) and its tree form.
#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <stdexcept>

namespace ke::scene {

namespace {

// Moves a hit to and from a binary stream and a node tree. XSave and XLoad must keep the same
// field order, since the binary form carries no names; XSer serves both directions and picks one
// by node.loading. In both forms the three flags come before normal, colour and material and
// decide which of these follow. On loading, a tree child that is not found leaves its member as it
// was.
void WriteVec3(XFile& f, const TVector3<float>& v) { f.WriteRaw(&v.x, 12); }
void ReadVec3(XFile& f, TVector3<float>& v)
{
  float c[3];
  f.ReadRaw(c, 12);
  v = {c[0], c[1], c[2]};
}

void SerVec3(XNode& node, const char* name, TVector3<float>& v)
{
  if (!node.loading) return TVector3<float>::XSer(node.AddChild(name), v);
  if (XNode* c = node.FindChild(name)) TVector3<float>::XSer(*c, v);
}

void SerBool(XNode& node, const char* name, bool& v)
{
  if (!node.loading) return XNode::SetBool(node.AddChild(name).value, v);
  if (XNode* c = node.FindChild(name)) v = XNode::GetBool(c->value);
}

} // namespace

void Hit::LuaSetObject(const std::shared_ptr<Object>& object)
{
  // Tested before obj is touched, so a throw keeps the old link; a null object is allowed and
  // clears it.
  if (object && !object->IsLive()) throw std::runtime_error("Hit::LuaSetObject - can't set destroyed object");
  obj = object ? ObjectLink(object) : ObjectLink();
}

void Hit::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  WriteVec3(f, pos);
  f.Write(distance);
  obj.XSave(f);
  f.WriteU8(static_cast<uint8_t>(type));
  f.WriteU8(hasNormal);
  f.WriteU8(hasColor);
  f.WriteU8(hasMaterial);
  if (hasNormal) WriteVec3(f, normal);
  if (hasColor) f.WriteRaw(&color.r, 16);
  if (hasMaterial) f.WriteString(material);
}

void Hit::XLoad(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  ReadVec3(f, pos);
  f.Read(distance);
  obj.XLoad(f);
  // Stored as one byte: an unknown value reads as the first.
  const uint8_t t = f.ReadU8();
  // The bound follows the last HitType value: 3 is kept, 4 becomes Invalid. A new type needs a
  // higher bound here.
  type = t <= 3 ? static_cast<HitType>(t) : HitType::Invalid;
  hasNormal = f.ReadU8() != 0;
  hasColor = f.ReadU8() != 0;
  hasMaterial = f.ReadU8() != 0;
  if (hasNormal) ReadVec3(f, normal);
  if (hasColor) {
    // A version 1 record fills three floats and alpha stays 1; reading 16 bytes there would eat
    // into the material that follows.
    float c[4] = {1, 1, 1, 1};
    f.ReadRaw(c, version >= 2 ? 16 : 12);
    color = {c[0], c[1], c[2], c[3]};
  }
  if (hasMaterial) f.ReadString(material);
}

void Hit::XSer(XNode& node)
{
  SerVec3(node, "Pos", pos);
  if (!node.loading) {
    XNode::SetDouble(node.AddChild("Distance").value, distance);
    obj.XSer(node.AddChild("Object"));
    XNode::SetString(node.AddChild("HitType").value,
                     XNode::EnumToStringKEType(KETypeOf<HitType>(), static_cast<int64_t>(type)));
  } else {
    if (XNode* c = node.FindChild("Distance")) distance = float(XNode::GetDouble(c->value));
    if (XNode* c = node.FindChild("Object")) obj.XSer(*c);
    if (XNode* c = node.FindChild("HitType")) {
      // Copied into a string because a string_view need not end in a null, which c_str()
      // guarantees.
      const std::string text(std::string_view(XNode::EnsureParsed(c->value).text));
      XNode::StringToEnum(type, text.c_str());
    }
  }
  // The flags are settled before the fields below test them; a Color child without HasColor is
  // therefore ignored on a fresh hit.
  SerBool(node, "HasNormal", hasNormal);
  SerBool(node, "HasColor", hasColor);
  SerBool(node, "HasMaterial", hasMaterial);
  if (hasNormal) SerVec3(node, "Normal", normal);
  if (hasColor) {
    if (!node.loading) Colorf::XSer(node.AddChild("Color"), color);
    else if (XNode* c = node.FindChild("Color")) Colorf::XSer(*c, color);
  }
  if (hasMaterial) {
    if (!node.loading) XNode::SetString(node.AddChild("Material").value, material);
    else if (XNode* c = node.FindChild("Material")) material = std::string(std::string_view(XNode::EnsureParsed(c->value).text));
  }
}

} // namespace ke::scene
