/*
 * Inserts objects into a scene's octree and checks which cells then hold them, how far the tree
 * was subdivided, and what a removal or a failed insertion leaves behind. UpdateCell does the
 * insertion: it checks the position against the grid, subdivides where the object's levels ask for
 * it and records the object in the cells it overlaps. The tests read the result from the tree
 * itself, through the cells' object chains, neighbour links and pool counts. Volumes must be set
 * on an object before it is inserted, because they decide which sphere places it.
 */
#include "SceneFixture.h"

#include "kmVolumeCD/KmCDVolume.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using scenetest::SceneFixture;
using ObjChain = _TSimpleChain_<VmObj2*>;

bool Holds(const SceneCell* cell, const VmObj2* obj)
{
  for (const ObjChain* n = cell->objects; n; n = n->next)
    if (n->value == obj) return true;
  return false;
}

// Every cell of the tree that holds obj.
void CellsHolding(SceneCell* cell, const VmObj2* obj, std::vector<SceneCell*>& out)
{
  // A cell is listed before its descendants, and out is appended to without being cleared, so
  // callers pass an empty vector. The leaf test keeps the recursion away from children that do not
  // exist.
  if (Holds(cell, obj)) out.push_back(cell);
  if (!cell->IsLeaf())
    for (SceneCell* child : cell->children) CellsHolding(child, obj, out);
}

TEST(SceneCellTree, TheBoundsCheckOrsTheOffsets)
{
  struct Case
  {
    int32_t gridMaxX;
    int32_t pos[3];
    int32_t result;
  };
  // With a maximum of 1024, a power of two, the OR of non-negative offsets stays below it exactly
  // when each offset does. With 1000 it can exceed the maximum though no offset does: 600 | 500 =
  // 1020 is refused, 600 | 100 = 636 passes. A negative offset keeps its sign bit in the OR.
  const Case cases[] = {
    {1024, {1023, 5, 5}, 0},
    {1024, {1024, 0, 0}, -1},
    {1024, {-1, 0, 0}, -1},
    {1000, {600, 500, 0}, -1}, // 600 | 500 = 1020
    {1000, {600, 100, 0}, 0},
  };
  for (const Case& c : cases) {
    // A new fixture per case restores the grid and an undivided root; only the x maximum is then
    // changed, so y and z still allow up to 1023.
    SceneFixture fixture(10);
    fixture.scene.gridMax[0] = c.gridMaxX;
    const int32_t sphere[4] = {c.pos[0], c.pos[1], c.pos[2], 1};
    _VmObj2_* obj = fixture.AddObject(sphere, 1, 9, 9);
    EXPECT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, obj, false), c.result)
      << c.pos[0] << "," << c.pos[1] << "," << c.pos[2] << " max x " << c.gridMaxX;
  }
}

TEST(SceneCellTree, InsertionSubdividesDownToTheSubdivisionLevel)
{
  SceneFixture fixture(22);
  auto* cells = TCont::Instance<SceneCell>();
  const uint32_t before = cells->GetNumUsed();
  // The sphere spans 99000..101000 on each axis, inside the first level 19 cell, 0..524288. One
  // path is therefore subdivided: three steps from 22 to 19, eight cells each, 24 in all.
  const int32_t a[4] = {100000, 100000, 100000, 1000};
  _VmObj2_* first = fixture.AddObject(a, 1, 19, 19);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, first, false), 0);
  EXPECT_EQ(cells->GetNumUsed(), before + 24) << "levels 22, 21 and 20 subdivided once each";
  std::vector<SceneCell*> holding;
  CellsHolding(fixture.scene.root, first, holding);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]->Level(), 19);
  EXPECT_EQ(holding[0]->Depth(), 3);

  const int32_t b[4] = {200000, 200000, 200000, 1000};
  _VmObj2_* second = fixture.AddObject(b, 1, 19, 19);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, second, false), 0);
  EXPECT_EQ(cells->GetNumUsed(), before + 24) << "the same cells: no new ones";

  // A minimum cell level raises both levels when the object is placed.
  fixture.scene.minCellLevel = 21;
  // Both levels are given as 0 and read back as 21 after the insertion, so UpdateCell changes the
  // object's stored levels and not just the depth of its walk.
  _VmObj2_* coarse = fixture.AddObject(b, 1, 0, 0);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, coarse, false), 0);
  EXPECT_EQ(coarse->StorageLevel(), 21u);
  EXPECT_EQ(coarse->SubdivisionLevel(), 21u);
}

TEST(SceneCellTree, SpheresTouchMinimumFacesNotMaximumOnes)
{
  SceneFixture fixture(10);
  // Stored at level 9: the cell of x 512..1024 is reached at its minimum
  // face by a sphere ending at 512, the cell 0..512 is not reached at its
  // maximum face by a sphere starting at 512.
  const int32_t reachesMin[4] = {500, 100, 100, 12};
  const int32_t reachesMax[4] = {524, 100, 100, 12};
  _VmObj2_* low = fixture.AddObject(reachesMin, 1, 9, 9);
  _VmObj2_* high = fixture.AddObject(reachesMax, 1, 9, 9);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, low, false), 0);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, high, false), 0);
  SceneCell* c0 = fixture.scene.root->children[0];
  SceneCell* c1 = fixture.scene.root->children[1];
  EXPECT_TRUE(Holds(c0, low));
  EXPECT_TRUE(Holds(c1, low)) << "minimum face reached";
  EXPECT_TRUE(Holds(c1, high));
  EXPECT_FALSE(Holds(c0, high)) << "maximum face reached";
}

TEST(SceneCellTree, PointsAndComplexSpheres)
{
  SceneFixture fixture(10);
  const int32_t big[4] = {100, 100, 100, 10};
  _VmObj2_* subdivider = fixture.AddObject(big, 1, 7, 7);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, subdivider, false), 0);
  const int32_t p[4] = {100, 100, 100, 0};
  // Kind 0 with subdivision level 9 asks for no cells below 9, yet the point sinks to level 7,
  // because the subdivider already made that path and storage level 0 allows it.
  _VmObj2_* point = fixture.AddObject(p, 0, 0, 9);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, point, true), 0);
  std::vector<SceneCell*> holding;
  CellsHolding(fixture.scene.root, point, holding);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]->Level(), 7) << "the deepest cell that exists";
  EXPECT_TRUE(holding[0]->IsLeaf());

  _VmObj2_* complex = fixture.AddObject(big, 3, 7, 7);
  // The complex type sits in flags from bit 6 up. No volume record goes with it, as AddObject
  // leaves both slots at -1, and the insertion succeeds without placing the object anywhere.
  complex->flags |= V_COMPLEX_HO << 6;
  EXPECT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, complex, false), 0);
  EXPECT_EQ(complex->placedCells, nullptr);
  _VmObj2_* invalid = fixture.AddObject(big, 6, 7, 7);
  EXPECT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, invalid, false), 0) << "overlaps nothing";
  // An insertion that returned 0 may still have placed nothing, and the removal then reports -1
  // because no cell held the object.
  EXPECT_EQ(_VmObj2_::RemoveFromCells(fixture.scene.root, invalid, invalid->pos, false), -1);
}

TEST(SceneCellTree, SubdivisionKeepsTheNeighbourLinks)
{
  SceneFixture fixture(10);
  SceneCell* root = fixture.scene.root;
  const int32_t first[4] = {100, 100, 100, 1};
  ASSERT_EQ(_VmObj2_::UpdateCell(root, fixture.AddObject(first, 1, 9, 9), false), 0);
  SceneCell* c0 = root->children[0];
  SceneCell* c1 = root->children[1];
  // Octant numbers carry x in bit 0, y in bit 1 and z in bit 2, so children 0 and 1 differ in x
  // only and children 0 and 2 in y only.
  EXPECT_EQ(c0->neighbours[SceneCell::kPosX], c1);
  EXPECT_EQ(c1->neighbours[SceneCell::kNegX], c0);
  EXPECT_EQ(c0->neighbours[SceneCell::kNegX], nullptr) << "outside the tree";
  EXPECT_EQ(c0->neighbours[SceneCell::kPosY], root->children[2]);

  // c1 subdivided: c0, a leaf of c1's level, keeps its link to c1.
  const int32_t inC1[4] = {700, 100, 100, 1};
  ASSERT_EQ(_VmObj2_::UpdateCell(root, fixture.AddObject(inC1, 1, 8, 8), false), 0);
  ASSERT_FALSE(c1->IsLeaf());
  EXPECT_EQ(c0->neighbours[SceneCell::kPosX], c1);
  // A finer cell links to the coarser leaf next to it when that side has no cell of its own level.
  EXPECT_EQ(c1->children[0]->neighbours[SceneCell::kNegX], c0);

  // c0 subdivided too: the facing children link to each other.
  ASSERT_EQ(_VmObj2_::UpdateCell(root, fixture.AddObject(first, 1, 8, 8), false), 0);
  ASSERT_FALSE(c0->IsLeaf());
  // The odd octants are the upper x half of c0 and face c1. Flipping bit 0 gives the lower x
  // octant at the same y and z, for example 3 and 2.
  for (int32_t o : {1, 3, 5, 7}) {
    SCOPED_TRACE(o);
    EXPECT_EQ(c0->children[o]->neighbours[SceneCell::kPosX], c1->children[o ^ 1]);
    EXPECT_EQ(c1->children[o ^ 1]->neighbours[SceneCell::kNegX], c0->children[o]);
  }
  EXPECT_EQ(c0->children[0]->neighbours[SceneCell::kPosX], c0->children[1]);
  EXPECT_EQ(c0->children[2]->neighbours[SceneCell::kNegY], c0->children[0]);
}

TEST(SceneCellTree, RemovalFindsTheCellsOfTheInsertionAfterASubdivision)
{
  SceneFixture fixture(10);
  SceneCell* root = fixture.scene.root;
  // Stored where the subdivision stopped (level 9), though it may go deeper.
  const int32_t s[4] = {100, 100, 100, 5};
  _VmObj2_* early = fixture.AddObject(s, 1, 0, 9);
  ASSERT_EQ(_VmObj2_::UpdateCell(root, early, false), 0);
  ASSERT_TRUE(Holds(root->children[0], early));
  // A later insertion subdivides that cell.
  _VmObj2_* later = fixture.AddObject(s, 1, 0, 5);
  ASSERT_EQ(_VmObj2_::UpdateCell(root, later, false), 0);
  ASSERT_FALSE(root->children[0]->IsLeaf());

  // Removal must reach the level 9 cell although it is no longer a leaf. A walk down to the
  // present leaves would miss it, and the cell would keep a pointer to an object whose slot is
  // freed below.
  EXPECT_EQ(_VmObj2_::RemoveFromCells(root, early, early->pos, false), 0);
  std::vector<SceneCell*> holding;
  CellsHolding(root, early, holding);
  EXPECT_TRUE(holding.empty()) << "no cell keeps the object";
  EXPECT_EQ(early->placedCells, nullptr);

  // Freed now, it never comes back from a gather.
  fixture.scene.FreeObjectSlot(early->oidx);
  const int32_t query[4] = {100, 100, 100, 50};
  ObjChain* found = _VmObj2_::CollectFromCells(fixture.scene.CellsInSphere(query), true);
  ASSERT_NE(found, nullptr);
  for (ObjChain* n = found; n; n = n->next) EXPECT_EQ(n->value, later);
  ObjChain::FreeChain(found);
}

TEST(SceneCellTree, CombinedSphereObjectsArePlacedByTheirWorldSphere)
{
  SceneFixture fixture(10);
  const int32_t none[4] = {0, 0, 0, 0}; // a combined-sphere object's own fields are not its bounds
  _VmObj2_* obj = fixture.AddObject(none, 1, 6, 6);
  auto* volume = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
  *volume = {};
  volume->kind = 1;
  auto* sphere = TCont::Instance<VmvSphi32>()->Alloc();
  *sphere = {700, 700, 700, 2};
  volume->simple = sphere;
  const int32_t slot = fixture.scene.volumes.Alloc(true);
  fixture.scene.volumes.Set(slot, volume);
  // This has to come before UpdateCell: the integer sphere makes the object a combined-sphere one,
  // which is then placed around 700. Its own fields would put it in the cell at the origin.
  _VmObj2_::SetCDVolumes(obj, -1, slot);
  ASSERT_EQ(obj->SimpleType(), V_BSPHERE_COMBI);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, obj, false), 0);

  std::vector<SceneCell*> holding;
  CellsHolding(fixture.scene.root, obj, holding);
  ASSERT_EQ(holding.size(), 1u);
  for (int a = 0; a < 3; ++a) {
    EXPECT_LE(holding[0]->min[a], 700);
    EXPECT_GT(holding[0]->max[a], 700);
  }
  const int32_t query[4] = {705, 700, 700, 20};
  ObjChain* found = _VmObj2_::CollectFromCells(fixture.scene.CellsInSphere(query), true);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, obj);
  ObjChain::FreeChain(found);
}

TEST(SceneCellTree, AFailedSubdivisionIsUndone)
{
  SceneFixture fixture(10);
  auto* cells = TCont::Instance<SceneCell>();
  const uint32_t before = cells->GetNumUsed();
  // The lambda has to convert to a plain function pointer and so cannot capture; a static local is
  // reachable without a capture. It is set to 0 separately because its value outlives one run of
  // the test.
  static int32_t sTaken;
  sTaken = 0;
  // The second subdivision (below the root's first child) runs short.
  KmSceneSetPoolRefusal([](const TCont* pool) {
    // Going from level 10 to 7 would take 24 cells. The root's eight children succeed, four more
    // are handed out, and the 13th take is refused.
    return pool == TCont::Instance<SceneCell>() && ++sTaken > 12;
  });
  const int32_t s[4] = {100, 100, 100, 1};
  _VmObj2_* obj = fixture.AddObject(s, 1, 7, 7);
  EXPECT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, obj, false), -1);
  KmSceneSetPoolRefusal(nullptr);
  // The undo covers the complete first subdivision as well as the four cells of the second, so the
  // root is a leaf again.
  EXPECT_TRUE(fixture.scene.root->IsLeaf());
  EXPECT_EQ(cells->GetNumUsed(), before);
  EXPECT_EQ(obj->placedCells, nullptr);
}

} // namespace
