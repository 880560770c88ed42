// A legacy scene for tests: nothing in the program creates the root cell or
// sets the grid, so tests do it here. The root is a cube of edge 2^level at
// the origin with a bounding sphere that encloses it, the grid is that cube,
// and the fixture empties the scene again when it ends. Later folders' tests
// (physics, collision queries) build on it.
#pragma once

#include "kmLegacyScene/VmScene.h"
#include "km_t/TCont.h"

#include <cmath>
#include <cstdint>

namespace scenetest {

class SceneFixture
{
public:
  explicit SceneFixture(int32_t rootLevel = 10, int8_t minCellLevel = 0) : scene(KmGetVmScene())
  {
    scene.Reset(false);
    scene.minCellLevel = minCellLevel;
    for (int a = 0; a < 3; ++a) {
      scene.gridMin[a] = 0;
      scene.gridMax[a] = int32_t(1) << rootLevel;
    }
    SceneCell* root = TCont::Instance<SceneCell>()->Alloc();
    *root = SceneCell{};
    root->info = uint32_t(rootLevel) << SceneCell::kLevelShift;
    const float half = std::ldexp(1.0f, rootLevel - 1);
    for (int a = 0; a < 3; ++a) {
      root->min[a] = 0;
      root->max[a] = int32_t(1) << rootLevel;
      root->centre[a] = half;
    }
    root->radius = half * std::sqrt(3.0f) * 1.0001f;
    scene.root = root;
  }
  ~SceneFixture()
  {
    KmSceneSetPoolRefusal(nullptr);
    scene.Reset(false);
    scene.minCellLevel = 0;
    for (int a = 0; a < 3; ++a) scene.gridMin[a] = scene.gridMax[a] = 0;
  }
  SceneFixture(const SceneFixture&) = delete;
  SceneFixture& operator=(const SceneFixture&) = delete;

  // A new object in the object table: placement kind, storage and subdivision
  // levels, and its own sphere.
  _VmObj2_* AddObject(const int32_t sphere[4], uint32_t kind = 1, uint32_t lo = 0, uint32_t hi = 0)
  {
    const int32_t slot = scene.objects.AllocBy1024(true);
    _VmObj2_* obj = _VmObj2_::Alloc(true);
    scene.objects.Set(slot, obj);
    _VmObj2_::SetOidx(obj, slot);
    obj->meshIdx = obj->cdVolOC = obj->cdVolWC = obj->physClass = -1;
    obj->dynPropsIdx = _VmObj2_::kNoDynProps;
    obj->flags = 1;
    for (int i = 0; i < 4; ++i) obj->bsphere[i] = sphere[i];
    obj->cellInfo = kind | (lo << 3) | (hi << 8);
    return obj;
  }

  VmScene& scene;
};

// How many cells a list holds.
inline int32_t Count(const _TSimpleChain_<SceneCell*>* list)
{
  int32_t n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

} // namespace scenetest
