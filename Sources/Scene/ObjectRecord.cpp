// The object's two stored forms: the binary record (600, version 2) and the tree form.
// Both readers build a bare tree (no scene, no back references); the caller binds it.
// The binary walks use explicit stacks; the tree walks recurse, bounded by
// kMaxRecordDepth (and, for text, by the parser's own depth bound).
#include "Scene/Object.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Components.h"
#include "Scene/Transform.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ke::scene {

namespace {

// Saves and restores an object hierarchy in either form. Each form pairs a routine for one object
// with a walk over its children: XSave and XLoad drive WriteShallow and ReadShallow, while
// XSerNode starts WriteNode or ReadNode. A binary object is its fields, its component records, a
// zero, its child records and a second zero, so writer and reader must keep the same order.
// Settings from legacy renderer records are held back during the component pass and handed to
// ApplyLegacy at its end.
constexpr uint16_t kVersion = 2;
constexpr uint16_t kLegacyMeshRenderer = 705;
constexpr uint16_t kLegacyStaticVoxelData = 707;
constexpr uint16_t kLegacyVoxelRenderer = 708;

// Looks at the next type id and puts the read position back, because ReadShallow reads that id
// again as part of its own header.
uint16_t PeekU16(XFile& file)
{
  const uint64_t at = file.readPos;
  const uint16_t value = file.ReadU16();
  file.readPos = at;
  return value;
}

// Holds the settings of a legacy renderer record until the whole component list is read, since the
// component that takes them may come later in it.
struct LegacyVoxelRenderer
{
  uint8_t outline = 0;
  uint8_t sync = 1;
  float lodBias = 0.0f;
};

VoxelData* FirstVoxelData(Object& o) { return static_cast<VoxelData*>(o.FindComponentOfType(VoxelData::kType)); }
Mesh* FirstMesh(Object& o) { return static_cast<Mesh*>(o.FindComponentOfType(Mesh::kType)); }

// Overwrites what the components loaded themselves, so it must run after the list is complete.
// Only the first matching component receives the values; with none, they are dropped.
void ApplyLegacy(Object& o, const std::optional<LegacyVoxelRenderer>& voxel, const std::optional<uint32_t>& meshFlags)
{
  if (voxel) {
    if (VoxelData* vd = FirstVoxelData(o)) {
      vd->mOutline = voxel->outline;
      vd->mSyncToClients = voxel->sync;
      vd->mLodBias = voxel->lodBias;
    }
  }
  if (meshFlags) {
    if (Mesh* mesh = FirstMesh(o)) mesh->mRenderFlags = *meshFlags;
  }
}

// Releases the object's components: the list is emptied without unregistering them.
void ReleaseComponents(Object& o)
{
  o.mComponents.clear();
  // These two are held apart from the list, so clearing the list alone would leave them referring
  // to components it no longer contains.
  o.mVoxelData.reset();
  o.mRigidBody.reset();
}

// Steps 1 to 4 of the record: header, fields, transform, components, end marker.
void WriteShallow(const Object& o, XFile& file)
{
  file.SaveTypeVer(Object::kType, kVersion);
  file.WriteString(o.mName);
  o.mUid.Save(file);
  file.WriteU8(o.mActive ? 1 : 0);
  file.WriteU8(o.mSave ? 1 : 0);
  o.mPrefabId.Save(file);
  // Without a transform an identity record keeps the layout the reader expects.
  if (o.mTransform) o.mTransform->XSave(file);
  else Transform().XSave(file);
  for (const auto& c : o.mComponents)
    if (c) c->XSave(file);
  // No component count is stored; type id 0 is what stops the reader's loop.
  file.WriteU16(0);
}

// The object's own part of a record, up to and including its end of components.
void ReadShallow(Object& o, XFile& file)
{
  const uint16_t version = file.LoadTypeVer(Object::kType, kVersion);
  file.ReadString(o.mName);
  o.mUid.Load(file);
  o.mActive = file.ReadU8() != 0;
  o.mSave = file.ReadU8() != 0;
  o.mPrefabId.Load(file);
  // A version 1 record has no transform at this point. One may come among the components instead,
  // which the loop below accepts.
  if (version >= 2) {
    o.CreateTransform();
    o.mTransform->XLoad(file);
  }
  ReleaseComponents(o);
  std::optional<LegacyVoxelRenderer> voxel;
  std::optional<uint32_t> meshFlags;
  for (;;) {
    const uint16_t type = PeekU16(file);
    if (type == 0) {
      file.ReadU16();
      break;
    }
    if (type == Transform::kType) {
      o.CreateTransform();
      o.mTransform->XLoad(file);
    } else if (type == kLegacyVoxelRenderer) {
      // A repeated record starts from the values of the earlier one, not from the defaults.
      LegacyVoxelRenderer v = voxel.value_or(LegacyVoxelRenderer{});
      VoxelData::ReadLegacyRendererRecord(file, v.outline, v.sync, v.lodBias);
      voxel = v;
    } else if (type == kLegacyStaticVoxelData) {
      VoxelData* vd = FirstVoxelData(o);
      if (!vd) vd = static_cast<VoxelData*>(o.AddVoxelDataRaw());
      if (!vd) throw std::runtime_error("Object XLoad failed, unknown component type");
      VoxelData::ReadLegacyStaticRecord(*vd, file);
    } else if (type == kLegacyMeshRenderer) {
      meshFlags = Mesh::ReadLegacyRendererRecord(file);
    } else {
      Component* c = o.AddComponentRaw(type);
      // Nothing read here tells how long an unknown record is, so it cannot be stepped over and
      // the load has to stop.
      if (!c) throw std::runtime_error("Object XLoad failed, unknown component type");
      c->XLoad(file);
    }
  }
  ApplyLegacy(o, voxel, meshFlags);
  o.mChildren.clear();
}

} // namespace

void Object::XSaveShallow(XFile& file) const { WriteShallow(*this, file); }

// Walks depth first, each stack entry holding an object and the index of its next child. A root A
// with leaves B and C gives A, B, 0, C, 0, 0. With skipUnsaved a skipped child takes its whole
// subtree along, but the root is written whatever its own mSave says.
void Object::XSave(XFile& file, bool skipUnsaved) const
{
  std::vector<std::pair<const Object*, size_t>> stack;
  WriteShallow(*this, file);
  stack.emplace_back(this, 0);
  while (!stack.empty()) {
    // Both names refer into the vector and are dead after a push or pop, so the index is advanced
    // before the child is pushed.
    auto& [o, next] = stack.back();
    if (next == o->mChildren.size()) {
      file.WriteU16(0);
      stack.pop_back();
      continue;
    }
    const Object* child = o->mChildren[next++].get();
    if (!child || (skipUnsaved && !child->mSave)) continue;
    WriteShallow(*child, file);
    stack.emplace_back(child, 0);
  }
}

// The stack holds the objects whose child lists are still open: a nested object record opens one,
// a zero closes the innermost. Loading ends when the root's own zero is read.
void Object::XLoad(XFile& file)
{
  ReadShallow(*this, file);
  std::vector<Object*> stack{this};
  while (!stack.empty()) {
    Object* o = stack.back();
    const uint16_t type = PeekU16(file);
    if (type == 0) {
      file.ReadU16();
      stack.pop_back();
    } else if (type == kType) {
      // The root counts as one level. With a limit of 3, a root, child and grandchild load, and a
      // record below the grandchild throws.
      if (stack.size() >= kMaxRecordDepth) throw std::runtime_error("Object XLoad failed, objects nested too deep");
      Object* child = o->AppendNewChild();
      ReadShallow(*child, file);
      stack.push_back(child);
    } else {
      throw std::runtime_error("Object XLoad failed");
    }
  }
}

namespace {

// The uid is not part of the tree form. Children with mSave off are left out, while the starting
// object is written regardless.
void WriteNode(Object& o, XNode& node, uint32_t depth)
{
  node.AddChild("Name").SetString(o.mName);
  XNode::SetBool(node.AddChild("Active").value, o.mActive);
  XNode::SetBool(node.AddChild("Save").value, o.mSave);
  if (!o.mPrefabId.IsEmpty()) o.mPrefabId.XSer(node.AddChild("Prefab"));
  if (o.mTransform) o.mTransform->XSer(node.AddChild("Transform"));
  XNode& components = node.AddChild("Components");
  XNode::ClearValueText(components.value);
  for (const auto& c : o.mComponents)
    if (c) c->XSer(components.AddArrayItem());
  XNode& children = node.AddChild("ChildObjects");
  XNode::ClearValueText(children.value);
  for (const auto& child : o.mChildren) {
    if (!child || !child->mSave) continue;
    if (depth + 1 >= Object::kMaxRecordDepth) {
      KE_LOG_ERROR("Object::XSerNode: children nested deeper than {} levels are not written ({})",
                   Object::kMaxRecordDepth, child->mName);
      continue;
    }
    WriteNode(*child, children.AddArrayItem(), depth + 1);
  }
}

void ReadComponentItem(Object& o, XNode& item, std::optional<LegacyVoxelRenderer>& voxel,
                       std::optional<uint32_t>& meshFlags)
{
  // Items are separate nodes, so one whose type yields no component is passed over and the rest
  // still load, unlike in the binary form.
  const std::string type = item.GetTypeAttribute();
  if (type == "Prefab") {
    if (XNode* id = item.FindChild("mId")) o.mPrefabId.XSer(*id);
  } else if (type == "Transform") {
    o.CreateTransform();
    o.mTransform->XSer(item);
  } else if (type == "VoxelRenderer") {
    LegacyVoxelRenderer v = voxel.value_or(LegacyVoxelRenderer{});
    VoxelData::XSerLegacyRenderer(item, v.outline, v.sync, v.lodBias);
    voxel = v;
  } else if (type == "MeshRenderer") {
    meshFlags = Mesh::XSerLegacyRenderer(item);
  } else if (type == "StaticVoxelData") {
    VoxelData* vd = FirstVoxelData(o);
    if (!vd) vd = static_cast<VoxelData*>(o.AddVoxelDataRaw());
    if (vd) VoxelData::XSerLegacyStatic(*vd, item);
  } else if (Component* c = o.AddComponentRaw(KETypeGetIdByName(type.c_str()))) {
    c->XSer(item);
  }
}

// A missing field node leaves the object's current value in place, but components and children are
// replaced even when their nodes are absent.
void ReadNode(Object& o, XNode& node, uint32_t depth)
{
  if (XNode* n = node.FindChild("Name")) o.mName = std::string(std::string_view(XNode::EnsureParsed(n->value).text));
  if (XNode* n = node.FindChild("Active")) o.mActive = XNode::GetBool(n->value);
  if (XNode* n = node.FindChild("Save")) o.mSave = XNode::GetBool(n->value);
  if (XNode* n = node.FindChild("Prefab")) o.mPrefabId.XSer(*n);
  if (XNode* n = node.FindChild("Transform")) {
    o.CreateTransform();
    o.mTransform->XSer(*n);
  }
  ReleaseComponents(o);
  std::optional<LegacyVoxelRenderer> voxel;
  std::optional<uint32_t> meshFlags;
  if (XNode* list = node.FindChild("Components"))
    for (auto& item : list->children) ReadComponentItem(o, *item, voxel, meshFlags);
  ApplyLegacy(o, voxel, meshFlags);
  o.mChildren.clear();
  XNode* list = node.FindChild("ChildObjects");
  if (!list) return;
  for (auto& item : list->children) {
    if (depth + 1 >= Object::kMaxRecordDepth) {
      // Logs the parent's name, as the child has not been read yet, and gives up on the whole list
      // at once.
      KE_LOG_ERROR("Object::XSerNode: children nested deeper than {} levels are not read ({})",
                   Object::kMaxRecordDepth, o.mName);
      return;
    }
    ReadNode(*o.AppendNewChild(), *item, depth + 1);
  }
}

} // namespace

void Object::XSerNode(XNode& node)
{
  if (node.loading) ReadNode(*this, node, 0);
  else WriteNode(*this, node, 0);
}

// When reading, a missing node is logged and the object stays as it was.
void Object::XSer(XNode& parent, const char* name)
{
  if (!parent.loading) {
    XSerNode(parent.AddChild(name));
    return;
  }
  XNode* node = parent.FindChild(name);
  if (!node) {
    KE_LOG_ERROR("Object XSer failed, node is not valid: {}", name);
    return;
  }
  XSerNode(*node);
}

// Copies by a round trip through a memory record. Children with mSave off are included, and the
// uid travels with the record.
Object::Ref Object::Clone() const
{
  XFile buffer;
  XSave(buffer, false);
  return CreateFromRecord(buffer);
}

Object::Ref Object::CreateFromRecord(XFile& file)
{
  auto object = std::make_shared<Object>();
  object->mSelf = object;
  try {
    object->XLoad(file);
  } catch (...) {
    object->OnDestroy(); // the partial tree holds itself; nothing of it stays behind
    throw;
  }
  return object;
}

// A null target returns before anything is read from the file. Otherwise the target's existing
// components and children are replaced.
void Object::LoadInto(XFile& file, const Ref& target)
{
  if (!target) return;
  target->mSelf = target;
  target->XLoad(file);
}

} // namespace ke::scene
