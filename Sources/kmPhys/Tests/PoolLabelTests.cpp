// The record pools of the physics and legacy scene layers are named in their hazard and
// leak lines by their labels; a pool without a label of its own (the chain nodes) keeps
// the name every pool starts with, its element type's.
#include "kmPhys/KmPhysVehicles.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/KmLegacyScene.h"
#include "km_t/TCont.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PoolLabels, EachPoolIsNamedByItsLabel)
{
  struct Case
  {
    const char* pool;
    std::string name;
    const char* label;
  };
  const Case cases[] = {
      {"vehicle properties", TCont::Instance<_KmPhysCarProps>()->mName, "KmPhysCarProps"},
      {"collision volumes", TCont::Instance<_KmCDVolumeStruc>()->mName, "_KmCDVolumeStruc"},
      {"voxel segments", TCont::Instance<_KmVSegm>()->mName, "_KmVSegm"},
      {"hierarchy elements", TCont::Instance<VmvHierarchyElm>()->mName, "VmvHierarchyElm"},
      {"float spheres", TCont::Instance<VmvSphf32>()->mName, "VmvSphf32"},
      {"integer spheres", TCont::Instance<VmvSphi32>()->mName, "VmvSphi32"},
      {"capsules", TCont::Instance<VmvCapsf32>()->mName, "VmvCapsf32"},
      {"faces", TCont::Instance<VmvFacef32>()->mName, "VmvFacef32"},
      {"scene cells", TCont::Instance<SceneCell>()->mName, "SceneCell"},
      {"scene objects", TCont::Instance<_VmObj2_>()->mName, "VmObj2"},
      {"cell chain nodes", TCont::Instance<_TSimpleChain_<SceneCell*>>()->mName, "_TSimpleChain_<SceneCell*>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, c.label) << c.pool;
}

} // namespace
