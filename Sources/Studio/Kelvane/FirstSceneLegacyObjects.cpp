// The legacy scene's object table as the world's own seams read it: the atlas binding and
// the voxel object's entity moves (ILegacyObjectTable) and the renderer's moves of objects
// by a client's entity transform (LegacyObjectMover, through the game core's
// GameMoveObjByMatrix). Both are views of VmScene's table; they own nothing.
#include "FirstSceneLegacyObjects.h"

#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"

#include <cmath>

namespace ke::studio {

const LegacyAtlasObject* VmSceneObjectTable::GetObject(int32_t index) const
{
  const _VmObj2_* object = KmGetVmScene().GetObject(index);
  if (!object) return nullptr;
  LegacyAtlasObject& view = mViews[index];
  const char* name = object->name.Text();
  view.name = name ? name : "";
  TMatrix4<float> world;
  if (object->joint) {
    const float* m = object->joint->world;
    for (int r = 0; r < 4; ++r) world.row[r] = TVector4<float>(m[4 * r], m[4 * r + 1], m[4 * r + 2], m[4 * r + 3]);
  } else {
    world.row[3] = TVector4<float>(float(object->pos[0]), float(object->pos[1]), float(object->pos[2]), 1.0f);
  }
  view.transform.SetMatrix(uint32_t(index), world);
  view.object.extensions = object->extensions;
  return &view;
}

bool VmSceneObjectMover::Exists(uint32_t objectId) const { return KmGetVmScene().GetObject(int32_t(objectId)); }

bool VmSceneObjectMover::IsExternallyDriven(uint32_t objectId) const
{
  const _VmObj2_* object = KmGetVmScene().GetObject(int32_t(objectId));
  return object && (object->flags & _VmObj2_::kSimulatedFlag);
}

void VmSceneObjectMover::KmLegacyObjectSetTransform(uint32_t objectId, const float m[16], uint8_t relative,
                                                    bool orthonormalise)
{
  // A transform from a client: a position that is not finite would poison the cell grid.
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return;
  GameMoveObjByMatrix(int32_t(objectId), m, relative != 0, orthonormalise);
}

void VmSceneObjectMover::SetObjectFlags(uint32_t objectId, uint32_t flags)
{
  if (_VmObj2_* object = KmGetVmScene().GetObject(int32_t(objectId))) object->flags |= flags;
}

std::string VmSceneObjectMover::ObjectName(uint32_t objectId) const
{
  const _VmObj2_* object = KmGetVmScene().GetObject(int32_t(objectId));
  const char* text = object ? object->name.Text() : nullptr;
  return text ? text : "";
}

std::string VmSceneObjectMover::ObjectPath(uint32_t objectId) const
{
  const _VmObj2_* object = KmGetVmScene().GetObject(int32_t(objectId));
  const char* text = object ? object->path.Text() : nullptr;
  return text ? text : "";
}

} // namespace ke::studio
