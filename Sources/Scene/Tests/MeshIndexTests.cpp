// The mesh index: splitting, boxes on split planes, removal from every leaf, the
// outside of the cube, query deduplication and the plane test, the footprint, and the
// scene's use of it for a mesh that gets its geometry after attaching.
#include "SceneTestUtil.h"

#include "Scene/MeshIndex.h"
#include "Scene/Transform.h"

#include <array>
#include <limits>
#include <memory>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Takes the low corner and then the high one, and stores them as given, without sorting.
Mesh::Bounds Box(float x0, float y0, float z0, float x1, float y1, float z1)
{
  Mesh::Bounds b;
  b.min[0] = x0, b.min[1] = y0, b.min[2] = z0;
  b.max[0] = x1, b.max[1] = y1, b.max[2] = z1;
  return b;
}

class MeshIndexTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  // The mesh is owned through a unique_ptr, so the pointer handed to the index stays valid when
  // the vector grows.
  Mesh* Make()
  {
    meshes.push_back(std::make_unique<Mesh>());
    return meshes.back().get();
  }
  // Items in the (+, +, +) octant, well away from every split plane of the root.
  void FillUpperOctant(int n)
  {
    // Item i covers x from 100 + i to 101 + i. Numbering restarts with each call, so a second call
    // gives a new mesh the same box as an earlier one.
    for (int i = 0; i < n; ++i) index.Insert(Make(), Box(100 + i, 100, 100, 101 + i, 101, 101));
  }
  // Declared before the index, so the index is destroyed first, while the meshes it refers to
  // still exist.
  std::vector<std::unique_ptr<Mesh>> meshes;
  MeshIndex index;
};

TEST_F(MeshIndexTest, SplitsOnThe33rdItemAndStoresSpanningBoxesInEveryLeaf)
{
  // This box straddles the planes x = 0, y = 0 and z = 0, so once the root splits it belongs to
  // all 8 children.
  Mesh* centre = Make();
  index.Insert(centre, Box(-1, -1, -1, 1, 1, 1));
  FillUpperOctant(31);
  EXPECT_EQ(index.CountLeavesHolding(centre), 1) << "32 items: still one leaf";
  FillUpperOctant(1);
  EXPECT_EQ(index.CountLeavesHolding(centre), 8) << "the 33rd splits the root";

  // Touching the x split plane from below still reaches the upper half.
  Mesh* touching = Make();
  // The box ends exactly at x = 0 and counts for both sides of that plane. In y and z it is above
  // 0, which leaves 2 * 1 * 1 = 2 leaves.
  index.Insert(touching, Box(-10, 10, 10, 0, 20, 20));
  EXPECT_EQ(index.CountLeavesHolding(touching), 2);

  Mesh* four = Make();
  // It spans the planes in x and y but lies above the one in z, giving 2 * 2 * 1 = 4 leaves. One
  // Remove has to clear all four, and a second has nothing left to find and returns false.
  index.Insert(four, Box(-10, -10, 10, 10, 10, 20));
  EXPECT_EQ(index.CountLeavesHolding(four), 4);
  EXPECT_TRUE(index.Remove(four));
  EXPECT_EQ(index.CountLeavesHolding(four), 0);
  EXPECT_FALSE(index.Remove(four));

  std::vector<Mesh*> found;
  // The query reaches all eight octants but stops at 5, short of the touching box, which starts at
  // 10 in y and z.
  index.QueryBox(Box(-5, -5, -5, 5, 5, 5), found);
  EXPECT_EQ(found, (std::vector<Mesh*>{centre})) << "reported once from eight leaves";
  // Emptied so that the next count belongs to the second query alone. The deduplication must hold
  // within a query without hiding the mesh from the next one.
  found.clear();
  index.QueryBox(Box(-5, -5, -5, 5, 5, 5), found);
  EXPECT_EQ(found.size(), 1u) << "a second query reports it again";
}

TEST_F(MeshIndexTest, OutsideTheCubeIsStoredNowhere)
{
  Mesh* m = Make();
  index.Insert(m, Box(9000, 0, 0, 9001, 1, 1));
  EXPECT_EQ(index.CountLeavesHolding(m), 0);
  // Update returns true for a mesh that was inserted but is held by no leaf, and brings it in. The
  // root has not split, so a box touching the zero planes is still in one leaf.
  EXPECT_TRUE(index.Update(m, Box(0, 0, 0, 1, 1, 1)));
  EXPECT_EQ(index.CountLeavesHolding(m), 1);
  EXPECT_TRUE(index.Update(m, Box(-9001, 0, 0, -9000, 1, 1)));
  EXPECT_EQ(index.CountLeavesHolding(m), 0);
  std::vector<Mesh*> found;
  // An empty plane list rejects nothing, so an empty result means that the index holds nothing.
  index.QueryFrustum({}, found);
  EXPECT_TRUE(found.empty());
}

TEST_F(MeshIndexTest, UpdateInsertsAnItemFirstIndexedWithoutGeometry)
{
  Mesh* m = Make();
  Mesh::Bounds empty;
  // These are the builder's own values for a mesh without vertices, set on all three axes.
  std::fill(std::begin(empty.min), std::end(empty.min), MeshDataBuilder::kEmptyMin);
  std::fill(std::begin(empty.max), std::end(empty.max), MeshDataBuilder::kEmptyMax);
  index.Insert(m, empty);
  EXPECT_EQ(index.CountLeavesHolding(m), 0);
  EXPECT_TRUE(index.Update(m, Box(0, 0, 0, 1, 1, 1)));
  EXPECT_EQ(index.CountLeavesHolding(m), 1);
  // Old and new box both belong to the unsplit root, so an old entry left behind would be counted
  // next to the new one.
  EXPECT_TRUE(index.Update(m, Box(2, 0, 0, 3, 1, 1)));
  EXPECT_EQ(index.CountLeavesHolding(m), 1) << "moved, not duplicated";
}

TEST_F(MeshIndexTest, FrustumPlaneTest)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Mesh::Bounds b = Box(0, 0, 0, 1, 1, 1);
  using Planes = std::vector<std::array<float, 4>>;
  // A box passes a plane (a, b, c, d) when its corner farthest along the normal gives ax + by + cz
  // + d >= 0, and it must pass every plane in the list. With d = -1.5 the corner x = 1 gives -0.5
  // and fails. A NaN makes the comparison false, so that box is rejected.
  const struct
  {
    Planes planes;
    bool in;
  } cases[] = {
      {{}, true},
      {{{1, 0, 0, 0}}, true},        // x >= 0: the far corner is at x = 1
      {{{1, 0, 0, -1}}, true},       // touching x = 1
      {{{1, 0, 0, -1.5f}}, false},   // x >= 1.5
      {{{-1, 0, 0, 0}}, true},       // x <= 0: the far corner is at x = 0
      {{{-1, 0, 0, -0.5f}}, false},  // x <= -0.5
      {{{0, 1, 0, 0}, {0, 0, 1, -2}}, false},
      {{{nan, 0, 0, 0}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(BoundsInPlanes(b, cases[i].planes), cases[i].in) << i;

  Mesh* inside = Make();
  Mesh* outside = Make();
  index.Insert(inside, b);
  index.Insert(outside, Box(10, 0, 0, 11, 1, 1));
  std::vector<Mesh*> found;
  // The plane keeps x <= 5: the first box gives 5 at its corner x = 0, the second gives -5 at x =
  // 10.
  index.QueryFrustum({{-1, 0, 0, 5}}, found);
  EXPECT_EQ(found, (std::vector<Mesh*>{inside}));
}

TEST_F(MeshIndexTest, FreshFootprint)
{
  // Repeats the members expected of a node so that its size can be computed here; a change to the
  // node's members has to be repeated here. The expected total has room for 1024 nodes even though
  // nothing was inserted.
  struct NodeShape
  {
    std::vector<Mesh::Bounds> boxes;
    void* children[8];
    std::vector<Mesh*> items;
  };
  EXPECT_EQ(index.GetMemoryFootprint(), sizeof(MeshIndex) + sizeof(void*) + 1024 * sizeof(NodeShape));
}

TEST(MeshIndexScene, MeshGivenGeometryAfterAttachingIsIndexedAndLeavesOnRemoval)
{
  EnsureSceneTypes();
  ScenePtr scene = MakeScene("ClientScene");
  auto object = scene->CreateObject(nullptr, "late");
  auto mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
  // The mesh is registered while it has no vertices, so the index has no place for it yet.
  ASSERT_TRUE(scene->OnMeshAdded(mesh));
  MeshIndex& index = *scene->GetMeshIndex();
  const Mesh::Bounds where = Box(9, 9, 9, 12, 12, 12);
  std::vector<Mesh*> found;
  index.QueryBox(where, found);
  EXPECT_TRUE(found.empty());

  // Two vertices are enough, since the index works from bounds: 10 to 11 on each axis, inside the
  // query box of 9 to 12.
  mesh->mGeometry.AddVertex({10, 10, 10});
  mesh->mGeometry.AddVertex({11, 11, 11});
  mesh->MarkGeometryChanged();
  // The index follows a geometry change or a move when the mesh system is updated, so each change
  // is followed by this call before the query.
  scene->UpdateMeshSystem();
  index.QueryBox(where, found);
  EXPECT_EQ(found, (std::vector<Mesh*>{mesh.get()}));

  // Moving the object by 50 in x puts the mesh at 60 to 61. The move alone must be noticed, as the
  // geometry is not marked again.
  object->mTransform->SetWorldPosition({50, 0, 0});
  scene->UpdateMeshSystem();
  found.clear();
  index.QueryBox(where, found);
  EXPECT_TRUE(found.empty()) << "moved away";

  // The test still holds the mesh, so its pointer can be used to show that no leaf kept it after
  // the removal.
  EXPECT_TRUE(scene->RemoveComponent(mesh.get()));
  EXPECT_EQ(index.CountLeavesHolding(mesh.get()), 0);
  scene->DestroyObject(object.get());
}

} // namespace
} // namespace ke::scene::test
