// Stored forms of the shapes: binary records (u16 type, u16 version 1, fields) and trees.
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Shape.h"

namespace ke::scene {

namespace {

constexpr uint16_t kVersion = 1;

// Writes 12 bytes starting at x, which relies on x, y and z being adjacent floats.
void WriteVec3(XFile& f, const TVector3<float>& v) { f.WriteRaw(&v.x, 12); }
void ReadVec3(XFile& f, TVector3<float>& v)
{
  float c[3];
  f.ReadRaw(c, 12);
  v = {c[0], c[1], c[2]};
}
float ReadF32(XFile& f)
{
  float v;
  f.Read(v);
  return v;
}

// Reading keeps the field when the child is absent; a present child of another kind reads 0.
void SerDouble(XNode& node, const char* name, double& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(name)) v = XNode::GetDouble(c->value);
  } else {
    XNode::SetDouble(node.AddChild(name).value, v);
  }
}

// The double starts from the current value, so an absent child leaves v as it was: float to double
// and back is exact.
void SerFloat(XNode& node, const char* name, float& v)
{
  double d = v;
  SerDouble(node, name, d);
  v = float(d);
}

void SerVec3(XNode& node, const char* name, TVector3<float>& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(name)) TVector3<float>::XSer(*c, v);
  } else {
    TVector3<float>::XSer(node.AddChild(name), v);
  }
}

// Here a missing child has a meaning of its own, no second radius, so loading clears the field
// instead of keeping it. Saving adds the child only when there is a value.
void SerRadius2(XNode& node, std::optional<float>& r)
{
  if (node.loading) {
    if (XNode* c = node.FindChild("Radius2")) r = float(XNode::GetDouble(c->value));
    else r.reset();
  } else if (r) {
    XNode::SetDouble(node.AddChild("Radius2").value, *r);
  }
}

// A list count is checked against the bytes left before anything is sized.
uint32_t ReadCount(XFile& f, uint64_t elementBytes)
{
  // The product is taken in 64 bits. A count of 0x20000000 with 32-byte elements would wrap to 0
  // in 32 bits and pass the test.
  const uint32_t count = f.ReadU32();
  if (uint64_t(count) * elementBytes > f.Remaining()) XFile::ThrowLoadFailed();
  return count;
}

} // namespace

// Binary fields carry no names, so XLoad must read them in exactly this order. Changing the order
// or a width makes stored records unreadable under the same version.
void BoxShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  WriteVec3(f, pos);
  // The quaternion goes out one component at a time as x, y, z, w, whatever order the type holds
  // them in. XLoad reads the same 16 bytes in one call.
  f.WriteRaw(&rot.x, 4);
  f.WriteRaw(&rot.y, 4);
  f.WriteRaw(&rot.z, 4);
  f.WriteRaw(&rot.w, 4);
  WriteVec3(f, size);
}

void BoxShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  ReadVec3(f, pos);
  float q[4];
  f.ReadRaw(q, 16);
  rot = {q[0], q[1], q[2], q[3]};
  ReadVec3(f, size);
}

void BoxShape::XSer(XNode& node)
{
  SerVec3(node, "Pos", pos);
  if (node.loading) {
    if (XNode* c = node.FindChild("Rot")) TQuaternion<float>::XSer(*c, rot);
  } else {
    TQuaternion<float>::XSer(node.AddChild("Rot"), rot);
  }
  SerVec3(node, "Size", size);
}

void SphereShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  WriteVec3(f, pos);
  f.Write(radius);
}

void SphereShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  ReadVec3(f, pos);
  radius = ReadF32(f);
}

void SphereShape::XSer(XNode& node)
{
  SerVec3(node, "Pos", pos);
  SerFloat(node, "Radius", radius);
}

// The part of the record shared by capsule and cylinder. A flag byte tells the reader whether a
// second radius follows, so it has to come before that value.
void TwoEndShape::SaveEnds(XFile& f) const
{
  WriteVec3(f, pos1);
  WriteVec3(f, pos2);
  f.Write(radius1);
  f.WriteU8(radius2 ? 1 : 0);
  if (radius2) f.Write(*radius2);
}

void TwoEndShape::LoadEnds(XFile& f)
{
  ReadVec3(f, pos1);
  ReadVec3(f, pos2);
  radius1 = ReadF32(f);
  // The reset matters when loading into a shape that already holds a second radius, which would
  // otherwise survive.
  if (f.ReadU8() != 0) radius2 = ReadF32(f);
  else radius2.reset();
}

// The first end uses the plain names Pos and Radius, as the sphere does; only the second end is
// numbered. These strings are the stored format, so renaming a field must not change them.
void TwoEndShape::SerEnds(XNode& node)
{
  SerVec3(node, "Pos", pos1);
  SerVec3(node, "Pos2", pos2);
  SerFloat(node, "Radius", radius1);
  SerRadius2(node, radius2);
}

void CapsuleShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  SaveEnds(f);
  // Follows the shared ends, so LoadEnds must have consumed exactly what SaveEnds wrote before
  // this byte is read.
  f.WriteU8(useShellPositions ? 1 : 0);
}

void CapsuleShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  LoadEnds(f);
  useShellPositions = f.ReadU8() != 0;
}

void CapsuleShape::XSer(XNode& node)
{
  SerEnds(node);
  if (node.loading) {
    if (XNode* c = node.FindChild("UseShellPositions"))
      useShellPositions = XNode::GetBool(c->value);
  } else {
    XNode::SetBool(node.AddChild("UseShellPositions").value, useShellPositions);
  }
}

void CylinderShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  SaveEnds(f);
}

void CylinderShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  LoadEnds(f);
}

void CylinderShape::XSer(XNode& node) { SerEnds(node); }

void PolygonShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU32(uint32_t(points.size()));
  for (const auto& p : points) WriteVec3(f, p);
}

void PolygonShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  // Each point takes three floats, 12 bytes. The check bounds the resize below by the data really
  // present.
  const uint32_t count = ReadCount(f, 12);
  points.resize(count);
  for (auto& p : points) ReadVec3(f, p);
}

void PolygonShape::XSer(XNode& node)
{
  if (node.loading) {
    // Cleared before the lookup, so a tree without Points gives an empty polygon, whereas the
    // scalar fields keep their old values.
    points.clear();
    if (XNode* list = node.FindChild("Points"))
      for (auto& item : list->children) {
        // Starts at zero so that no value carries over from the previous item.
        TVector3<float> v{0, 0, 0};
        TVector3<float>::XSer(*item, v);
        points.push_back(v);
      }
  } else {
    XNode& list = node.AddChild("Points");
    for (auto& p : points) TVector3<float>::XSer(list.AddArrayItem(), p);
  }
}

// Planes are stored as four doubles, 32 bytes each, and so keep the full precision that GetSide
// would lose. The position stays in floats.
void PolyhedronShape::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  WriteVec3(f, pos);
  f.WriteU32(uint32_t(sides.size()));
  for (const auto& s : sides) {
    const double d[4] = {s.x, s.y, s.z, s.w};
    f.WriteRaw(d, 32);
  }
}

void PolyhedronShape::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  ReadVec3(f, pos);
  // The element size must match the 32 bytes per plane written by XSave. The plane limit is not
  // applied here; ComputePolyhedronVertices and ComputeAabb check it themselves.
  const uint32_t count = ReadCount(f, 32);
  sides.resize(count);
  for (auto& s : sides) {
    double d[4];
    f.ReadRaw(d, 32);
    s = Plane{d[0], d[1], d[2], d[3]};
  }
}

void PolyhedronShape::XSer(XNode& node)
{
  SerVec3(node, "Pos", pos);
  if (node.loading) {
    sides.clear();
    if (XNode* list = node.FindChild("Sides"))
      for (auto& item : list->children) {
        // SerDouble leaves a field alone when its child is missing, so a plane without one of its
        // numbers gets 0 there.
        Plane p{0, 0, 0, 0};
        SerDouble(*item, "x", p.x);
        SerDouble(*item, "y", p.y);
        SerDouble(*item, "z", p.z);
        SerDouble(*item, "w", p.w);
        sides.push_back(p);
      }
  } else {
    XNode& list = node.AddChild("Sides");
    for (auto& s : sides) {
      XNode& item = list.AddArrayItem();
      SerDouble(item, "x", s.x);
      SerDouble(item, "y", s.y);
      SerDouble(item, "z", s.z);
      SerDouble(item, "w", s.w);
    }
  }
}

} // namespace ke::scene
