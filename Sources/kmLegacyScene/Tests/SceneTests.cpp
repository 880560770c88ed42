/*
 * Checks what Reset clears in the one global scene and what it keeps. The tests fill the scene
 * with objects, cells, volumes, materials, textures or a collection, call Reset, and look for
 * empty tables, a missing root and pools back at their earlier counts. The grid survives a Reset,
 * and collections go only when the argument is true. Since the scene is shared, a test without a
 * fixture has to empty it itself before it ends.
 */
#include "SceneFixture.h"

#include "Database/Private/LayerManager.h"
#include "LegacyGraphics/KmTextureTable.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/VmMaterialRecTable.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using scenetest::SceneFixture;

struct PoolCounts
{
  // Declared before used and filled by its initializer, so the constructor body can already loop
  // over it. A leak shows only in a pool listed here.
  std::vector<TCont*> pools = {
    TCont::Instance<_VmObj2_>(),
    TCont::Instance<VmJointf>(),
    TCont::Instance<VmMeshObject>(),
    TCont::Instance<SceneCell>(),
    TCont::Instance<_TSimpleChain_<VmObj2*>>(),
    TCont::Instance<_TSimpleChain_<SceneCell*>>(),
    TCont::Instance<_TSimpleChain_<VmMesh*>>(),
    TCont::Instance<_TSimpleChain_<VmMeshObject*>>(),
    TCont::Instance<_VmMesh_, true>(),
    TCont::Instance<_KmCDVolumeStruc>(),
    TCont::Instance<VmvSphi32>(),
    TCont::Instance<_TSimpleChain_<_VmObjSpecialProps_>>(),
  };
  std::vector<uint32_t> used;
  PoolCounts()
  {
    for (TCont* p : pools) used.push_back(p->GetNumUsed());
  }
  void ExpectSame() const
  {
    // Both vectors run in step, and EXPECT lets the loop go on, so one run names every pool whose
    // count differs.
    for (size_t i = 0; i < pools.size(); ++i) EXPECT_EQ(pools[i]->GetNumUsed(), used[i]) << pools[i]->mName;
  }
};

// Counts per id expose both errors: a missed object makes the map smaller than 40, and one
// released twice gets a count of 2.
std::map<uint32_t, int32_t> gReleases;
void CountRelease(_VmObjSpecialProps_& props) { ++gReleases[props.id]; }

TEST(LegacySceneContainer, ResetOfAFreshSceneLeavesItEmpty)
{
  SceneFixture fixture;
  fixture.scene.Reset(true);
  EXPECT_EQ(fixture.scene.root, nullptr);
  EXPECT_EQ(fixture.scene.GetObjectCount(), 0);
  EXPECT_EQ(fixture.scene.objects.capacity, 0u);
  EXPECT_EQ(fixture.scene.volumes.highWater, 0u);
  EXPECT_EQ(fixture.scene.materials->count, 0);
  EXPECT_EQ(fixture.scene.gridMax[0], 1024) << "the grid stays";
}

TEST(LegacySceneContainer, ResetReleasesEveryObjectOnceAndEveryRecordGoesBack)
{
  // Taken before the fixture allocates its root cell, so the counts must match both after Reset
  // and after the fixture's end.
  const PoolCounts counts;
  {
    SceneFixture fixture(10);
    VmScene& scene = fixture.scene;
    gReleases.clear();
    for (uint32_t i = 0; i < 40; ++i) {
      // The spheres span 270..330 in y and so cross the face at 320 of the level 6 cells, whose
      // edge is 64. Each object therefore sits in several cells, and Reset must not release it
      // once per cell.
      const int32_t s[4] = {int32_t(20 * i + 10), 300, 300, 30};
      _VmObj2_* obj = fixture.AddObject(s, 1, 0, 6);
      // Every second object also gets a mesh, which brings the mesh and mesh object pools into the
      // comparison.
      ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, i % 2 == 0), 0);
      auto* props = TCont::Instance<_TSimpleChain_<_VmObjSpecialProps_>>()->Alloc();
      props->value = {0x70636172, i, nullptr, &CountRelease};
      props->next = nullptr;
      obj->specialProps = props;
      auto* volume = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
      *volume = {};
      auto* sphere = TCont::Instance<VmvSphi32>()->Alloc();
      *sphere = {s[0], s[1], s[2], s[3]};
      volume->kind = 1;
      volume->simple = sphere;
      const int32_t slot = scene.volumes.Alloc(true);
      scene.volumes.Set(slot, volume);
      _VmObj2_::SetCDVolumes(obj, -1, slot);
      ASSERT_EQ(_VmObj2_::UpdateCell(scene.root, obj, false), 0);
    }
    ASSERT_FALSE(scene.root->IsLeaf());
    scene.materials->count = 3;
    scene.Reset(true);
    EXPECT_EQ(gReleases.size(), 40u);
    for (const auto& [id, n] : gReleases) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(scene.root, nullptr);
    EXPECT_EQ(scene.materials->count, 0);
    counts.ExpectSame();

    const int32_t s[4] = {1, 1, 1, 1};
    // This object is added after the Reset, without a root cell; the fixture's destructor has to
    // return it for the last check to hold.
    EXPECT_EQ(fixture.AddObject(s)->oidx, 0) << "the object table starts again at 0";
  }
  counts.ExpectSame();
}

TEST(LegacySceneContainer, AFailedCollectionKeepsTheOldOne)
{
  VmScene& scene = KmGetVmScene();
  ASSERT_TRUE(scene.CreateMemoryCollection(0, ke::database::LayerManager::kMemoryStorageVersion));
  ke::database::LayerManager* before = scene.GetCollection(0);
  ASSERT_NE(before, nullptr);
  // Failure must leave the slot alone, whether the path does not exist or the version is refused,
  // so the pointer is compared and not just tested for null.
  EXPECT_FALSE(scene.LoadCollection(0, ke::FilePath("/nonexistent/dir/world.kedb"), 0));
  EXPECT_FALSE(scene.CreateMemoryCollection(0, 9999));
  EXPECT_EQ(scene.GetCollection(0), before);
  EXPECT_FALSE(scene.CreateMemoryCollection(4, ke::database::LayerManager::kMemoryStorageVersion));
  EXPECT_FALSE(scene.CreateMemoryCollection(-1, ke::database::LayerManager::kMemoryStorageVersion));
  EXPECT_EQ(scene.GetCollection(4), nullptr);

  // An occupied slot can be filled again. The new pointer is checked only for null, since an
  // allocator may hand out the old address again.
  ASSERT_TRUE(scene.CreateMemoryCollection(0, ke::database::LayerManager::kMemoryStorageVersion));
  EXPECT_NE(scene.GetCollection(0), nullptr);
  scene.Reset(false);
  EXPECT_NE(scene.GetCollection(0), nullptr) << "kept without releaseCollections";
  // No fixture cleans up here, and Reset(false) keeps collections, so without this call the
  // collection would still be there for later tests.
  scene.Reset(true);
  EXPECT_EQ(scene.GetCollection(0), nullptr);
}

TEST(LegacySceneContainer, ResetEmptiesTheLegacyTextures)
{
  _KmTextureTable& table = KmGetTextureTable();
  auto* pool = TCont::Instance<_KmTexture>();
  const uint32_t used = pool->GetNumUsed();
  for (int i = 0; i < 3; ++i) {
    const int32_t id = table.slots.Alloc(true);
    _KmTexture* t = pool->Alloc();
    t->handle = 77;
    t->name.Set("tex");
    t->bitmap.Create(4, 4, true, nullptr);
    table.slots.Set(id, t);
  }
  // The texture table lives outside the scene object, yet Reset empties it too, even with false;
  // the pool count shows that the three textures were returned and not merely forgotten.
  KmGetVmScene().Reset(false);
  EXPECT_EQ(table.slots.count, 0u);
  EXPECT_EQ(pool->GetNumUsed(), used);
  EXPECT_EQ(table.Get(0), nullptr);
}

} // namespace
