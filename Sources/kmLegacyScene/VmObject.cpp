#include "ScenePools.h"
#include "VmJoint.h"
#include "VmScene.h"

#include "kmVolumeCD/KmCDVolume.h"

_VmObj2_* _VmObj2_::Alloc(bool clear)
{
  _VmObj2_* obj = kmscene::Take<_VmObj2_>();
  if (!obj || !clear) return obj;
  // Handles of a taken record are empty (its last user released them), so
  // resetting them loses no text slot.
  obj->name.Reset();
  obj->path.Reset();
  obj->flags = 0;
  obj->oidx = 0;
  obj->meshIdx = 0;
  obj->joint = nullptr;
  obj->cellInfo = 0;
  for (int32_t& v : obj->bsphere) v = 0;
  obj->cdVolOC = obj->cdVolWC = obj->physClass = 0;
  obj->kinetic = nullptr;
  obj->dynPropsIdx = 0;
  obj->specialProps = nullptr;
  obj->ownerUid[0] = obj->ownerUid[1] = 0;
  for (int32_t& v : obj->box) v = 0;
  obj->materialId = 0;
  obj->extensions = nullptr;
  for (Collidee& c : obj->collidees) c = {};
  obj->placedCells = nullptr;
  return obj;
}

void _VmObj2_::Release(_VmObj2_* obj)
{
  if (!obj) return;
  // A released object must not stay listed in cells, or later gathers would
  // hand out a record that is back in its pool.
  kmscene::LeaveCells(obj);
  if (VmJointf* joint = obj->joint) {
    // The mesh objects and the chain nodes go with the record, or nothing
    // would return them; the mesh records stay with their table slots and the
    // child records with their own objects.
    while (auto* node = joint->meshObjects) {
      joint->meshObjects = node->next;
      VmMeshObject* mo = node->value;
      while (auto* meshNode = mo->meshes) {
        mo->meshes = meshNode->next;
        kmscene::Give(meshNode);
      }
      kmscene::Give(mo);
      kmscene::Give(node);
    }
    _TSimpleChain_<VmJointf*>::FreeChain(joint->children);
    joint->parent = nullptr;
    kmscene::Give(joint);
    obj->joint = nullptr;
  }
  using PropsChain = _TSimpleChain_<_VmObjSpecialProps_>;
  for (PropsChain* n = obj->specialProps; n; n = n->next)
    if (n->value.release) n->value.release(n->value);
  PropsChain::FreeChain(obj->specialProps);
  obj->specialProps = nullptr;
  obj->name.Release();
  obj->path.Release();
  kmscene::Give(obj);
}

void _VmObj2_::ReleaseCDVolumes(_VmObj2_* obj, bool freeRecords)
{
  if (freeRecords) {
    VmScene& scene = KmGetVmScene();
    for (int32_t idx : {obj->cdVolOC, obj->cdVolWC})
      if (idx >= 0 && uint32_t(idx) < scene.volumes.highWater) scene.FreeVolumeSlot(idx);
  }
  obj->cdVolOC = obj->cdVolWC = -1;
  obj->flags &= ~kVolumeTypeMask;
}

int32_t _VmObj2_::SetCDVolumes(_VmObj2_* obj, int32_t idxOC, int32_t idxWC)
{
  ReleaseCDVolumes(obj, true);
  VmScene& scene = KmGetVmScene();
  _KmCDVolumeStruc* oc = scene.GetVolume(idxOC);
  _KmCDVolumeStruc* wc = scene.GetVolume(idxWC);
  if (!wc) return 0;
  obj->cdVolOC = oc ? idxOC : -1;
  obj->cdVolWC = idxWC;

  uint32_t simpleType = V_SCENE_SPHERE;
  switch (wc->SimpleKind()) {
    case 1: simpleType = V_BSPHERE_COMBI; break;
    case 3: simpleType = V_BCAPS_COMBI; break;
    case 5:
      simpleType = V_BBOX;
      // The box follows the object's matrix without being recomputed.
      if (wc->simple)
        static_cast<VmCDOBBm4*>(wc->simple)->rot =
          obj->joint ? reinterpret_cast<const TMatrix4<float>*>(obj->joint->local) : nullptr;
      break;
    default: break;
  }
  uint32_t complexType = V_COMPLEX_NONE;
  switch (wc->ComplexKind()) {
    case 1: complexType = oc && oc->ComplexKind() == 1 ? V_COMPLEX_HOCOMBI : V_COMPLEX_HO; break;
    case 2: complexType = V_COMPLEX_WC_AA; break;
    default: break;
  }
  obj->flags = (obj->flags & ~kVolumeTypeMask) | (simpleType << 4) | (complexType << 6);
  return 0;
}
