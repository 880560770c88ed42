// The point light component: its per-frame record, records, tree form, the sync payload
// and the server's change detection, and the script class.
#include "Scene/PointLight.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/ComponentLua.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/Transform.h"
#include "Scene/VoxelData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace ke::scene {

namespace {

// WriteSync puts this between the removed ids and the extensions. ReadSync decodes extension
// fields for any value but 0, so a new field belongs at the end of an extension, where the length
// lets a reader that doesn't know it skip it.
constexpr uint32_t kSyncExtensionVersion = 1;

// The first object from o upwards that clients also have: a synced voxel data or a
// synced script on it.
Object* FindAnchor(Object* o)
{
  // Starts at o itself, so the nearest match wins. The type is compared before each cast because
  // static_cast checks nothing. A null o, or a chain with no match up to its root, gives null.
  for (; o; o = o->GetParent().get()) {
    for (const auto& c : o->GetComponents()) {
      if (!c) continue;
      if (c->GetType() == VoxelData::kType && static_cast<VoxelData*>(c.get())->GetSyncToClients()) return o;
      if (c->GetType() == Script::kType && static_cast<Script*>(c.get())->GetSyncToClients()) return o;
    }
  }
  return nullptr;
}

// Raw floats in x, y, z order, 12 bytes in all. ReadF3 mirrors it, and kSyncCoreBytes and
// kSyncExtensionBytes count on that size.
void WriteF3(XFile& f, const float (&v)[3])
{
  for (float x : v) f.WriteRaw4(x);
}

void ReadF3(XFile& f, float (&v)[3])
{
  for (float& x : v) f.ReadRaw4(x);
}

} // namespace

// Both early returns come before the first write, so a false result leaves out as it was. Past
// them every field is set, so a reused record keeps nothing from another light.
bool PointLight::ToLightRecord(PointLightRecord& out)
{
  if (!IsActiveInHierarchy()) return false;
  Object* object = GetObject();
  Transform* t = object->GetTransform();
  if (!t) return false;
  out.componentUid = mUid;
  out.objectUid = object->GetUid();
  // The absolute value keeps the radii of a negatively scaled object positive. With world scale
  // -2, mRadius 10 and mInner 15, radius becomes 20; inner is first limited to 10 and then scaled
  // to 20, so it does not pass radius.
  const float s = std::fabs(t->GetWorldScale());
  const TVector3<float> p = t->GetWorldPosition();
  out.worldPos[0] = p.x;
  out.worldPos[1] = p.y;
  out.worldPos[2] = p.z;
  out.color = mColor;
  out.intensity = mIntensity;
  out.falloff = mFalloff;
  out.radius = s * mRadius;
  out.inner = s * std::min(mInner, mRadius);
  out.shadows = mShadows;
  // Cleared first: a light without an anchor carries the default id, and an anchor without a
  // transform keeps the zero position beside its id.
  out.anchorUid = Guid();
  out.anchorLocalPos[0] = out.anchorLocalPos[1] = out.anchorLocalPos[2] = 0.0f;
  if (Object* anchor = FindAnchor(object)) {
    out.anchorUid = anchor->GetUid();
    if (Transform* at = anchor->GetTransform()) {
      const TVector3<float> local = at->WorldToLocal(p);
      out.anchorLocalPos[0] = local.x;
      out.anchorLocalPos[1] = local.y;
      out.anchorLocalPos[2] = local.z;
    }
  }
  return true;
}

// Decides whether WriteChanges sends a light again. A field added to the payload must be compared
// here too, or a change in it alone would not be sent. Alpha is left out because WriteSync does
// not write it.
bool PointLight::SyncRecordEquals(const PointLightRecord& a, const PointLightRecord& b)
{
  // Plain float comparisons: a NaN never matches, so such a light is resent every frame.
  return a.componentUid == b.componentUid && a.objectUid == b.objectUid && a.anchorUid == b.anchorUid &&
         a.anchorLocalPos[0] == b.anchorLocalPos[0] && a.anchorLocalPos[1] == b.anchorLocalPos[1] &&
         a.anchorLocalPos[2] == b.anchorLocalPos[2] && a.worldPos[0] == b.worldPos[0] &&
         a.worldPos[1] == b.worldPos[1] && a.worldPos[2] == b.worldPos[2] && a.color.r == b.color.r &&
         a.color.g == b.color.g && a.color.b == b.color.b && a.intensity == b.intensity && a.radius == b.radius &&
         a.inner == b.inner && a.falloff == b.falloff && a.shadows == b.shadows;
}

// The layout is the full flag, the counted cores of the changed lights, the counted removed ids,
// the version, then one extension per changed light. Extensions carry no id, so they must follow
// the order of the cores.
void PointLight::WriteSync(XFile& out, bool full, const std::vector<PointLightRecord>& changed,
                           const std::vector<Guid>& removed)
{
  out.WriteU8(full ? 1 : 0);
  out.WriteU32(static_cast<uint32_t>(changed.size()));
  for (const PointLightRecord& r : changed) {
    r.componentUid.Save(out);
    r.objectUid.Save(out);
    WriteF3(out, r.worldPos);
    out.WriteRaw4(r.color.r);
    out.WriteRaw4(r.color.g);
    out.WriteRaw4(r.color.b);
    out.WriteRaw4(r.intensity);
    out.WriteRaw4(r.radius);
    out.WriteRaw4(r.inner);
    out.WriteRaw4(r.falloff);
  }
  out.WriteU32(static_cast<uint32_t>(removed.size()));
  for (const Guid& id : removed) id.Save(out);
  out.WriteU32(kSyncExtensionVersion);
  for (const PointLightRecord& r : changed) {
    // An offset rather than a pointer, since the writes below may move the buffer. The two zero
    // bytes are a placeholder for the length: the entry takes 31 bytes, and 31 - 2 = 29 is patched
    // in, which is kSyncExtensionBytes.
    const size_t at = out.data.size();
    out.WriteU16(0);
    out.WriteU8(r.shadows ? 1 : 0);
    r.anchorUid.Save(out);
    WriteF3(out, r.anchorLocalPos);
    const uint16_t length = static_cast<uint16_t>(out.data.size() - at - 2);
    std::memcpy(out.data.data() + at, &length, 2);
  }
}

void PointLight::ReadSync(XFile& in, bool& full, std::vector<PointLightRecord>& records, std::vector<Guid>& removed)
{
  const bool readFull = in.ReadU8() != 0;
  const uint32_t count = in.ReadU32();
  // With 150 bytes left, 150 / 72 allows 2 cores, so a count of 3 throws here.
  if (count > in.Remaining() / kSyncCoreBytes) XFile::ThrowLoadFailed();
  std::vector<PointLightRecord> read(count);
  for (PointLightRecord& r : read) {
    r.componentUid.Load(in);
    r.objectUid.Load(in);
    ReadF3(in, r.worldPos);
    in.ReadRaw4(r.color.r);
    in.ReadRaw4(r.color.g);
    in.ReadRaw4(r.color.b);
    r.color.a = 1.0f;
    in.ReadRaw4(r.intensity);
    in.ReadRaw4(r.radius);
    in.ReadRaw4(r.inner);
    in.ReadRaw4(r.falloff);
  }
  const uint32_t removedCount = in.ReadU32();
  if (removedCount > in.Remaining() / 16) XFile::ThrowLoadFailed();
  std::vector<Guid> gone(removedCount);
  for (Guid& id : gone) id.Load(in);
  // A payload may end after the removed ids; its lights then keep the default shadows and anchor.
  if (in.Remaining() >= 4) {
    const uint32_t version = in.ReadU32();
    for (PointLightRecord& r : read) {
      // The thresholds below are running sums: 1 for shadows, 1 + 16 = 17 with the anchor id, 17 +
      // 12 = 29 with the position. A length of 20 therefore yields shadows and the id, but no
      // position.
      const uint16_t length = in.ReadU16();
      if (length > in.Remaining()) XFile::ThrowLoadFailed();
      const uint64_t next = in.readPos + length;
      // Only the fields the extension's length covers; the rest keep their defaults.
      if (version != 0) {
        if (length >= 1) r.shadows = in.ReadU8() != 0;
        if (length >= 17) r.anchorUid.Load(in);
        if (length >= 29) ReadF3(in, r.anchorLocalPos);
      }
      // Jumps to the end of the extension whatever was decoded, so surplus bytes are skipped and
      // the next light starts at its own length field.
      in.readPos = next;
    }
  }
  full = readFull;
  records = std::move(read);
  removed = std::move(gone);
}

// Each call has a number, and every light it sees is stamped with it; entries left with an older
// stamp are gone. If call 5 sees A and B and call 6 only A, B still carries 5 and is reported as
// removed. On the first call every light counts as changed.
bool PointLightSyncSender::WriteChanges(const std::vector<PointLightRecord>& records, XFile& out)
{
  ++mFrame;
  mChanged.clear();
  mRemoved.clear();
  for (const PointLightRecord& r : records) {
    auto [it, added] = mPrevious.try_emplace(r.componentUid);
    Entry& e = it->second;
    if (added || !PointLight::SyncRecordEquals(e.record, r)) mChanged.push_back(r);
    e.record = r;
    e.frame = mFrame;
  }
  for (auto it = mPrevious.begin(); it != mPrevious.end();) {
    if (it->second.frame != mFrame) {
      // The id is copied before erase destroys the entry holding it. erase returns the following
      // iterator, so this branch must not advance again.
      mRemoved.push_back(it->first);
      it = mPrevious.erase(it);
    } else {
      ++it;
    }
  }
  if (mChanged.empty() && mRemoved.empty()) return false;
  PointLight::WriteSync(out, false, mChanged, mRemoved);
  return true;
}

void PointLightSyncSender::WriteFull(const std::vector<PointLightRecord>& records, XFile& out)
{
  PointLight::WriteSync(out, true, records, {});
}

// Version 2 differs only by the trailing shadows byte. A light without shadows is written as
// version 1, and XLoad takes the absent byte as false.
void PointLight::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, mShadows ? 2 : 1);
  Component::XSave(file);
  mColor.XSave(file);
  file.WriteRaw4(mIntensity);
  file.WriteRaw4(mRadius);
  file.WriteRaw4(mInner);
  file.WriteRaw4(mFalloff);
  if (mShadows) file.WriteU8(1);
}

void PointLight::XLoad(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kType, 2);
  Component::XLoad(file);
  // Read aside so a short record leaves the light's values whole.
  Colorf color;
  color.XLoad(file);
  float values[4];
  for (float& v : values) file.ReadRaw4(v);
  // The version test must come first: a version 1 record has no such byte, and reading one would
  // consume data that follows the record.
  const bool shadows = version >= 2 && file.ReadU8() != 0;
  mColor = color;
  mIntensity = values[0];
  mRadius = values[1];
  mInner = values[2];
  mFalloff = values[3];
  mShadows = shadows;
}

void PointLight::XSer(XNode& node)
{
  Component::XSer(node);
  // The two arrays are parallel and must keep the same order. On loading, an absent Color or
  // scalar node leaves the current value alone.
  float* scalars[] = {&mIntensity, &mRadius, &mInner, &mFalloff};
  const char* names[] = {"Intensity", "Radius", "Inner", "Falloff"};
  if (node.loading) {
    if (XNode* n = node.FindChild("Color")) Colorf::XSer(*n, mColor);
    for (int i = 0; i < 4; ++i)
      if (XNode* n = node.FindChild(names[i])) *scalars[i] = static_cast<float>(XNode::GetDouble(n->value));
    // Here an absent node means false, because saving writes Shadows only when it is set. Keeping
    // the old value would lose a saved false.
    XNode* n = node.FindChild("Shadows");
    mShadows = n && XNode::GetBool(n->value);
    return;
  }
  Colorf::XSer(node.AddChild("Color"), mColor);
  for (int i = 0; i < 4; ++i) XNode::SetDouble(node.AddChild(names[i]).value, *scalars[i]);
  if (mShadows) XNode::SetBool(node.AddChild("Shadows").value, true);
}

void PointLight::PushToLua(lua_State* L) const { lb::Push(L, std::static_pointer_cast<PointLight>(mSelf)); }

namespace {

// The defaults and scaling described here are plain text and have to be kept in step with the
// member initialisers and ToLightRecord.
const LuaDocPropLine kPointLightProperties[] = {
    {"color : Color", "Light color (alpha is ignored). Default white."},
    {"intensity : float", "Brightness multiplier, >= 0. Default 1."},
    {"radius : float",
     "Range in meters at object scale 1 (it scales with the object); no light at and beyond it. Default 10."},
    {"inner : float",
     "Radius in meters up to which the light is at full intensity, scaled with the object like radius. Default 0."},
    {"falloff : float", "Exponent of the fade between inner and radius: (1 - t)^falloff. 1 = linear, 2 = default, "
                        "higher = faster drop near the inner radius."},
    {"shadows : bool",
     "Walls and objects block this light (cube shadow maps). Costs six extra voxel passes per light: only the few "
     "shadowed lights nearest the view get them (Dev/PointShadows/Lights, at most 4). Default false."},
};

const LuaDocFnLine kPointLightOperators[] = {
    {"__eq", "a: PointLight, b: PointLight", "bool", "True if both reference the same instance."},
};

// The field and its setter are template arguments, so the lambdas capture nothing and can decay to
// plain function pointers. Writes go through the setter and its limit: a falloff of 0 is stored as
// 0.01.
template <float PointLight::*F, void (PointLight::*Set)(float)>
void FloatProp(lb::Usertype<PointLight>& ut, const char* name)
{
  ut.Prop(
      name,
      +[](const PointLight& l) {
        l.ThrowIfDestroyed();
        return l.*F;
      },
      +[](PointLight& l, float v) {
        l.ThrowIfDestroyed();
        (l.*Set)(v);
      });
}

} // namespace

// The four floats are bound through FloatProp, while color and shadows have no limits and are
// assigned directly. Equality compares addresses, and the second __eq overload answers false for
// other pairs of objects.
void PointLight::LuaReg(lua_State* L)
{
  auto ut = LuaBindComponent<PointLight>(L, "PointLight", kType);
  ut.Prop(
      "color",
      +[](const PointLight& l) {
        l.ThrowIfDestroyed();
        return l.mColor;
      },
      +[](PointLight& l, const Colorf& c) {
        l.ThrowIfDestroyed();
        l.mColor = c;
      });
  FloatProp<&PointLight::mIntensity, &PointLight::ScriptSetIntensity>(ut, "intensity");
  FloatProp<&PointLight::mRadius, &PointLight::ScriptSetRadius>(ut, "radius");
  FloatProp<&PointLight::mInner, &PointLight::ScriptSetInner>(ut, "inner");
  FloatProp<&PointLight::mFalloff, &PointLight::ScriptSetFalloff>(ut, "falloff");
  ut.Prop(
        "shadows",
        +[](const PointLight& l) {
          l.ThrowIfDestroyed();
          return l.mShadows;
        },
        +[](PointLight& l, bool v) {
          l.ThrowIfDestroyed();
          l.mShadows = v;
        })
    .Meta("__eq", lb::Overload(+[](const PointLight& a, const PointLight& b) { return &a == &b; },
                               +[](const lb::Object&, const lb::Object&) { return false; }));

  LuaDocClass doc = scene::LuaRegCommon(ut, "PointLight");
  doc.AddProperties(std::span<const LuaDocPropLine>(kPointLightProperties));
  doc.AddOperators(std::span<const LuaDocFnLine>(kPointLightOperators));
  doc.Register(L);
}

} // namespace ke::scene
