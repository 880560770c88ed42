/*
 * Sets up and moves the transform records of scene objects, hangs meshes on them and keeps the
 * world copies of their volumes in step. A move runs from AttachJointf to SetPosition, which
 * stores the position in the record and then has RecalcWCVolumes rebuild the world volumes from it
 * and measure the object's radius. Records come from the kmscene pools and are given back when a
 * later step of a set-up fails. Meshes and volumes are reached through slots of the one scene that
 * KmGetVmScene returns. CreateJointf resets the mesh and volume indices, so volumes have to be set
 * after it.
 */
#include "VmJoint.h"

#include "ScenePools.h"
#include "VmScene.h"

#include "kmRendScene/Shared/KmRendShared.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

using MeshChain = _TSimpleChain_<VmMesh*>;
using MeshObjectChain = _TSimpleChain_<VmMeshObject*>;

// Halves away from zero.
int32_t RoundToInt(float v)
{
  // The cast cuts toward zero, so the half takes the sign of v: -2.5 becomes -3.0 and then -3,
  // where adding 0.5 would give -2.
  return v >= 0.0f ? int32_t(v + 0.5f) : int32_t(v - 0.5f);
}

// The rotation of the record's angles as a column-major 4 x 4 matrix.
void AnglesMatrix(const VmJointf* record, float out[16])
{
  float r[9];
  KmEulerToMat3(record->angles, r); // r[3 i + j]: row i, column j
  std::memcpy(out, kIdentity, sizeof kIdentity);
  // Rows and columns swap places in the copy: r[1], row 0 and column 1, goes to out[4]. The
  // identity underneath supplies the last row and the translation.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[4 * j + i] = r[3 * i + j];
}

// out = a * b for column-major matrices: b is applied first.
void Multiply(const float a[16], const float b[16], float out[16])
{
  // The product is built aside, so out may be the same array as a or b.
  float r[16];
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a[4 * k + row] * b[4 * c + k];
      r[4 * c + row] = s;
    }
  std::memcpy(out, r, sizeof r);
}

void MapPoint(const float m[16], const float p[3], float out[3])
{
  // TransformPoint and MeshTreeOverlapsBox pass one array as both input and output, so no result
  // may be stored before the last input is read.
  float q[3];
  for (int r = 0; r < 3; ++r) q[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
  std::memcpy(out, q, sizeof q);
}

// A transform record as a fresh one from the pool: identity matrices, no links.
VmJointf* TakeJoint(const float m[16])
{
  VmJointf* record = kmscene::Take<VmJointf>();
  if (!record) return nullptr;
  std::memcpy(record->local, m ? m : kIdentity, sizeof record->local);
  std::memcpy(record->world, kIdentity, sizeof record->world);
  for (int i = 0; i < 3; ++i) record->translation[i] = record->angles[i] = 0.0f;
  record->parent = nullptr;
  record->children = nullptr;
  record->meshObjects = nullptr;
  // Without a matrix no composition bit is set: the record acts as the identity, and SetPosition
  // leaves it unchanged until AttachJointf or CreateJointf supplies a matrix.
  record->flags = m ? VmJointf::kCreated | VmJointf::kUsesLocal : VmJointf::kCreated;
  return record;
}

// The sphere test of the cell tree, in floats: reaching the minimum face
// counts, reaching the maximum face does not.
bool SphereTouchesBox(const float c[3], float r, const int32_t box[6])
{
  // Sums the squared distance from the centre to the box, axis by axis. With r 2 and a box from 0
  // to 10, a centre 2 below the minimum gives 4 > 4, false, and touches; a centre 2 above the
  // maximum gives 4 >= 4 and does not.
  const float r2 = r * r;
  float d = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float lo = float(box[a]), hi = float(box[3 + a]);
    if (c[a] < lo) {
      d += (lo - c[a]) * (lo - c[a]);
      if (d > r2) return false;
    } else if (c[a] > hi) {
      const float e = (c[a] - hi) * (c[a] - hi);
      if (d + e >= r2) return false;
      d += e;
    }
  }
  return true;
}

// The centre stays put and only the radius grows, until it covers the whole ball at c. A ball
// already inside changes nothing.
void GrowSphere(float sphere[4], const float c[3], float r)
{
  const float dx = c[0] - sphere[0], dy = c[1] - sphere[1], dz = c[2] - sphere[2];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz) + r;
  if (d > sphere[3]) sphere[3] = d;
}

} // namespace

// ---- mesh records

void _VmMesh_::InitEmpty()
{
  // The assignments below overwrite the data pointers, so arrays the record still holds have to be
  // freed first.
  FreeArrays();
  first = {3, 0, 0, nullptr};
  second = {21, 0, 0, nullptr};
  vector = {};
}

void _VmMesh_::FreeArrays()
{
  std::free(first.data);
  std::free(second.data);
  std::free(vector.data);
  // Cleared pointers make a second call harmless, which matters because the destructor calls this
  // again after a Release. The formats are kept.
  first.data = second.data = nullptr;
  vector.data = nullptr;
  first.count = first.capacity = second.count = second.capacity = 0;
  vector.count = vector.capacity = 0;
}

void _VmMesh_::Release(_VmMesh_* mesh, bool toPool)
{
  if (!mesh) return;
  mesh->FreeArrays();
  if (toPool) kmscene::Give<_VmMesh_, true>(mesh);
}

void VmMeshObject::ReleaseMeshes(VmMeshObject* meshObject, bool toPool)
{
  // The head moves on before its node is given back, so the list never starts at a returned node
  // and ends up null.
  while (MeshChain* node = meshObject->meshes) {
    meshObject->meshes = node->next;
    _VmMesh_::Release(node->value, toPool);
    kmscene::Give(node);
  }
}

// ---- the transform record

float* VmJointf::GetLocalMatrix(const VmJointf* record, float out[16])
{
  // The angles turn first, then the local matrix applies, then the translation is added.
  // TransformPoint follows the same order for a single point, so a change to one must be made in
  // both. A parent is not included.
  const uint32_t c = record->Composition();
  float r[16];
  if (c & 2) AnglesMatrix(record, r);
  if (c & 1)
    (c & 2) ? Multiply(record->local, r, out) : (void)std::memcpy(out, record->local, 16 * sizeof(float));
  else
    std::memcpy(out, (c & 2) ? r : kIdentity, 16 * sizeof(float));
  if (c & 4)
    for (int i = 0; i < 3; ++i) out[12 + i] += record->translation[i];
  return out;
}

float* VmJointf::TransformPoint(const VmJointf* record, float out[3], const float p[3])
{
  const uint32_t c = record->Composition();
  float q[3] = {p[0], p[1], p[2]};
  if (c & 2) {
    float r[16];
    AnglesMatrix(record, r);
    MapPoint(r, q, q);
  }
  if (c & 1) MapPoint(record->local, q, q);
  if (c & 4)
    for (int i = 0; i < 3; ++i) q[i] += record->translation[i];
  std::memcpy(out, q, sizeof q);
  return out;
}

float* VmJointf::ToWorld(const VmJointf* record, float out[3], const float p[3])
{
  // A valid world matrix stands for the whole chain of parents, so the climb ends here.
  if (record->flags & kWorldValid) {
    MapPoint(record->world, p, out);
    return out;
  }
  float q[3];
  TransformPoint(record, q, p);
  // The point is now in the parent's coordinates, so the parent carries it on; a record without a
  // parent already yields world coordinates.
  if (record->parent) return ToWorld(record->parent, out, q);
  std::memcpy(out, q, sizeof q);
  return out;
}

bool VmJointf::MeshTreeOverlapsBox(const VmJointf* record, const int32_t box[6])
{
  for (const MeshObjectChain* n = record->meshObjects; n; n = n->next) {
    const VmMeshObject* mo = n->value;
    float c[3] = {mo->sphere[0], mo->sphere[1], mo->sphere[2]};
    // A sphere marked as world must not be mapped again, or the transform would be applied twice.
    if (!(mo->flags & VmMeshObject::kWorldSphere)) ToWorld(record, c, c);
    if (SphereTouchesBox(c, mo->sphere[3], box)) return true;
  }
  // No matrix is handed down: ToWorld climbs from each child through its parent link, so that link
  // and this list have to agree.
  for (const _TSimpleChain_<VmJointf*>* n = record->children; n; n = n->next)
    if (MeshTreeOverlapsBox(n->value, box)) return true;
  return false;
}

// ---- object set-up and moves

int32_t _VmObj2_::CreateJointf(_VmObj2_* obj, const float m[16], bool withMesh)
{
  // An existing record is kept along with its mesh objects, and a null m leaves its matrix as it
  // is.
  if (obj->joint) {
    if (m) {
      std::memcpy(obj->joint->local, m, sizeof obj->joint->local);
      obj->joint->flags |= VmJointf::kUsesLocal;
    }
  } else {
    VmJointf* record = TakeJoint(m);
    if (!record) return -1;
    obj->joint = record;
  }
  // The volume records are forgotten here, not freed: a fresh object has none.
  obj->meshIdx = -1;
  obj->cdVolOC = obj->cdVolWC = -1;
  obj->physClass = -1;
  obj->dynPropsIdx = kNoDynProps;
  obj->flags &= ~kNetMovedFlag;

  if (withMesh) {
    VmScene& scene = KmGetVmScene();
    const int32_t slot = scene.meshes.GrowBy512(true);
    if (slot < 0) return -1;
    _VmMesh_* mesh = kmscene::Take<_VmMesh_, true>();
    if (!mesh) {
      // Nothing has been stored in the slot yet, so only the slot is returned. On this and the
      // later failure the object keeps its transform record.
      scene.meshes.Free(slot);
      return -1;
    }
    mesh->InitEmpty();
    scene.meshes.Set(slot, mesh);
    if (AddMesh(obj, slot) != 0) {
      scene.FreeMeshSlot(slot); // the record goes back once, with its slot
      return -1;
    }
  }
  if (m)
    for (int i = 0; i < 3; ++i) obj->pos[i] = RoundToInt(m[12 + i]);
  return 0;
}

int32_t _VmObj2_::AttachJointf(_VmObj2_* obj, const float m[16], bool recalc)
{
  if (!m) return -1;
  if (!obj->joint) {
    VmJointf* record = TakeJoint(m);
    if (!record) return -1;
    obj->joint = record;
  } else {
    // The whole matrix must be in the record before SetPosition runs, because the recalculation
    // reads it from there. Unlike CreateJointf, this keeps the mesh and volume indices.
    std::memcpy(obj->joint->local, m, sizeof obj->joint->local);
    obj->joint->flags |= VmJointf::kUsesLocal;
  }
  SetPosition(obj, m + 12, recalc, true);
  return 0;
}

void _VmObj2_::SetPosition(_VmObj2_* obj, const float pos[3], bool recalc, bool setIntPos)
{
  if (VmJointf* record = obj->joint) {
    const uint32_t c = record->Composition();
    // The position goes to the local matrix when that is in use and to the separate translation
    // only otherwise.
    if (c & 1)
      std::memcpy(record->local + 12, pos, 3 * sizeof(float));
    else if (c & 4)
      std::memcpy(record->translation, pos, 3 * sizeof(float));
  }
  if (recalc) {
    // Starting with radius 0 at the new position, the volumes push sphere[3] out to their farthest
    // reach. The cast then drops the fraction, so 5.9 is stored as 5.
    float sphere[4] = {pos[0], pos[1], pos[2], 0.0f};
    RecalcWCVolumes(obj, sphere);
    obj->radius = int32_t(sphere[3]);
  }
  if (setIntPos)
    for (int i = 0; i < 3; ++i) obj->pos[i] = RoundToInt(pos[i]);
}

int32_t _VmObj2_::AddMesh(_VmObj2_* obj, int32_t meshIdx)
{
  VmScene& scene = KmGetVmScene();
  _VmMesh_* mesh = scene.GetMesh(meshIdx);
  if (!mesh || !obj->joint) return -1;
  obj->meshIdx = meshIdx;
  VmMeshObject* mo = kmscene::Take<VmMeshObject>();
  MeshChain* meshNode = mo ? kmscene::Take<MeshChain>() : nullptr;
  // Without a mesh object no node is taken, so this one test covers both failures.
  if (!meshNode) {
    kmscene::Give(mo);
    obj->meshIdx = -1;
    return -1;
  }
  *mo = {};
  mo->flags = VmMeshObject::kCreated;
  meshNode->value = mesh;
  meshNode->next = nullptr;
  mo->meshes = meshNode;
  MeshObjectChain* moNode = kmscene::Take<MeshObjectChain>();
  if (!moNode) {
    obj->meshIdx = -1;
    // The meshes are freed without their records, which stay with their table slots.
    // The mesh object goes back too, or nothing would ever return it.
    VmMeshObject::ReleaseMeshes(mo, false);
    kmscene::Give(mo);
    return -1;
  }
  moNode->value = mo;
  // New mesh objects go to the front. Earlier ones stay listed, while meshIdx names only the
  // latest mesh.
  moNode->next = obj->joint->meshObjects;
  obj->joint->meshObjects = moNode;
  return 0;
}

// ---- world-coordinate volumes

void _VmObj2_::RecalcWCVolumes(_VmObj2_* obj, float sphere[4])
{
  float m[16];
  if (obj->joint)
    VmJointf::GetLocalMatrix(obj->joint, m);
  else
    std::memcpy(m, kIdentity, sizeof m);
  RecalcWCVolumes(obj, m, sphere);
}

void _VmObj2_::RecalcWCVolumes(_VmObj2_* obj, const float m[16], float sphere[4])
{
  VmScene& scene = KmGetVmScene();
  const _KmCDVolumeStruc* oc = scene.GetVolume(obj->cdVolOC);
  _KmCDVolumeStruc* wc = scene.GetVolume(obj->cdVolWC);
  const uint32_t complexType = obj->ComplexType();
  // Once there is a complex volume, the simple one is still transformed but no longer grows the
  // sphere.
  float* growing = complexType == V_COMPLEX_NONE ? sphere : nullptr;
  // The largest column length is the strongest stretch along an axis. Scaling radii by it under
  // stretches of 1, 1 and 2 turns a radius of 3 into 6.
  float s = 0.0f;
  for (int c = 0; c < 3; ++c)
    s = std::max(s, std::sqrt(m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] + m[4 * c + 2] * m[4 * c + 2]));

  switch (obj->SimpleType()) {
    case V_BSPHERE_COMBI:
      // The type bits and the record's kind are stored separately, so the kind is checked before
      // the cast relies on it.
      if (oc && wc && oc->simple && wc->simple && oc->SimpleKind() == 1 && wc->SimpleKind() == 1) {
        const auto* in = static_cast<const VmvSphi32*>(oc->simple);
        auto* out = static_cast<VmvSphi32*>(wc->simple);
        const float p[3] = {float(in->x), float(in->y), float(in->z)};
        float q[3];
        MapPoint(m, p, q);
        out->x = int32_t(q[0]);
        out->y = int32_t(q[1]);
        out->z = int32_t(q[2]);
        out->r = int32_t(float(in->r) * s);
        if (growing) {
          // Growth uses the stored integers, so the sphere fits the record as later readers see
          // it, not the exact float result.
          const float c[3] = {float(out->x), float(out->y), float(out->z)};
          GrowSphere(growing, c, float(out->r));
        }
      }
      break;
    case V_BCAPS_COMBI:
      if (oc && wc && oc->simple && wc->simple && oc->SimpleKind() == 3 && wc->SimpleKind() == 3) {
        const auto* in = static_cast<const VmvCapsf32*>(oc->simple);
        auto* out = static_cast<VmvCapsf32*>(wc->simple);
        const float p0[3] = {in->origin.x, in->origin.y, in->origin.z};
        // Both ends are mapped and the axis is rebuilt from them, so scaling reaches the length
        // too: a length of 2 along x under a stretch of 3 becomes 6.
        const float e[3] = {p0[0] + in->dir.x * in->length, p0[1] + in->dir.y * in->length,
                            p0[2] + in->dir.z * in->length};
        float a[3], b[3];
        MapPoint(m, p0, a);
        MapPoint(m, e, b);
        const float v[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        TVector3<float> u(1.0f, 0.0f, 0.0f);
        // An axis this short has no usable direction, and dividing by its length could give
        // infinities or NaN, so it becomes a tiny stretch along x.
        if (len < 1e-6f)
          len = 1e-6f;
        else
          u = TVector3<float>(v[0] / len, v[1] / len, v[2] / len);
        const float radius = in->radius * s;
        out->origin = TVector3<float>(a[0], a[1], a[2]);
        out->dir = u;
        out->length = len;
        out->radius = radius;
        // A sphere that holds the balls at both ends holds everything between them, so two steps
        // cover the capsule.
        if (growing) {
          GrowSphere(growing, a, radius);
          const float end[3] = {a[0] + u.x * len, a[1] + u.y * len, a[2] + u.z * len};
          GrowSphere(growing, end, radius);
        }
      }
      break;
    default: break; // a scene sphere has no record; a box follows its matrix pointer
  }

  switch (complexType) {
    case V_COMPLEX_NONE: break;
    case V_COMPLEX_HOCOMBI:
      // Only the hierarchy grows the sphere once the object has one.
      if (oc && wc && oc->complex && wc->complex && oc->ComplexKind() == 1 && wc->ComplexKind() == 1)
        VmvHierarchyElm::TransformToWC(static_cast<const VmvHierarchyElm*>(oc->complex),
                                       static_cast<VmvHierarchyElm*>(wc->complex), m, sphere);
      break;
    default:
      // The simple volume has been updated by now, but the complex world copy and the caller's
      // sphere stay as they were.
      gLog << "WARN: '_VmObj2_::RecalcWCVolumes(Mat4f&)': unsupp. compl. v. type (" << int32_t(complexType)
           << ") of '" << (obj->name.Get() ? obj->name.Get() : "?") << "' was transf. to WC!\n";
      break;
  }
}

float* _VmObj2_::GetABBBOcFromCDVolume(const _VmObj2_* obj, float box[6], bool useComplex, bool leavesOnly)
{
  const float r = float(obj->radius);
  // The box starts inside out, so the first point added sets both its minimum and its maximum.
  const float cube[6] = {1e36f, 1e36f, 1e36f, -1e36f, -1e36f, -1e36f};
  std::memcpy(box, cube, sizeof cube);
  // Two opposite corners taken as spheres of radius 0 span the cube around the object's own
  // origin; radius 5 gives -5 to 5 on each axis.
  const float corners[2][4] = {{-r, -r, -r, 0.0f}, {r, r, r, 0.0f}};
  KmAabbF::AddSphere(box, corners[0]);
  KmAabbF::AddSphere(box, corners[1]);
  const uint32_t type = obj->ComplexType();
  if (!useComplex || type == V_COMPLEX_NONE) return box;

  const char* name = obj->name.Get() ? obj->name.Get() : "";
  const char* path = obj->path.Get() ? obj->path.Get() : "";
  if (type == V_COMPLEX_HOCOMBI) {
    const _KmCDVolumeStruc* oc = KmGetVmScene().GetVolume(obj->cdVolOC);
    if (oc && oc->complex) {
      const KmAabbF b = VmvHierarchyElm::GetAABB(static_cast<const VmvHierarchyElm*>(oc->complex), leavesOnly);
      // The hierarchy's box replaces the cube instead of being merged with it, so it may also be
      // smaller.
      std::memcpy(box, b.min, sizeof b.min);
      std::memcpy(box + 3, b.max, sizeof b.max);
      return box;
    }
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: _VmObj2_::GetABBBOcFromCDVolume: complex volume in OC not present - there's inconsistency in the "
            "obj volume representation (oidx="
         << obj->oidx << " name=\"" << name << "\" path=\"" << path
         << "\"); calculation will continue assuming obj's bsphere is okay\n";
    // The colour is set back so that later log output does not stay red. The box still holds the
    // cube from the radius.
    gLog.SetAttr(KM_ATTR_GREY);
    return box;
  }
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << "Warning: _VmObj2_::GetABBBOcFromCDVolume: unsupported complex CD type " << int32_t(type)
       << " of obj with oidx=" << obj->oidx << " name=\"" << name << "\" path=\"" << path << "\"\n";
  gLog.SetAttr(KM_ATTR_GREY);
  return box;
}
