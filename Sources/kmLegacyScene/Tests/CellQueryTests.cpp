/*
 * Builds a small octree, asks which of its cells a point, sphere or ray reaches, and compares the
 * returned lists with counts worked out by hand. Subdivide makes the cells by inserting an object;
 * a query then takes either a fast path, which lists one cell per level down to the deepest, or a
 * general walk, which tests cells against the shape. List nodes come from a pool, so a test frees
 * a list before it reuses the pointer. A refusal installed on that pool has to be removed again,
 * because it would also hit later queries.
 */
#include "SceneFixture.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using scenetest::Count;
using scenetest::SceneFixture;
using CellChain = _TSimpleChain_<SceneCell*>;

// Subdivides the tree around p down to cells of the given level.
void Subdivide(SceneFixture& fixture, const int32_t p[3], uint32_t level)
{
  // Radius 1 keeps the object in one cell per level as long as p is not next to a cell face: at 20
  // it spans 19..21, inside 16..32 at level 4.
  const int32_t s[4] = {p[0], p[1], p[2], 1};
  // A failed ASSERT returns from this helper only; the calling test goes on with whatever tree
  // exists by then.
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, fixture.AddObject(s, 1, level, level), false), 0);
}

bool ContainsPoint(const SceneCell* cell, const float p[3])
{
  // A minimum face belongs to its cell and a maximum face does not: x = 16 lies in 16..32, not in
  // 0..16. A point therefore has at most one holding cell per level.
  for (int a = 0; a < 3; ++a)
    if (p[a] < float(cell->min[a]) || p[a] >= float(cell->max[a])) return false;
  return true;
}

TEST(SceneCellQuery, TheFastPathListsThePathToTheCellHoldingTheQuery)
{
  SceneFixture fixture(10, 4);
  const int32_t p[3] = {20, 20, 20};
  Subdivide(fixture, p, 4); // leaves of level 4 around p: a path of 7 cells
  const int32_t inOneCube[4] = {20, 20, 20, 3}; // 17..23 in 16..31
  CellChain* list = fixture.scene.CellsInSphere(inOneCube);
  EXPECT_EQ(Count(list), 7);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->value->Level(), 4) << "the deepest cell first";
  const float pf[3] = {20, 20, 20};
  for (CellChain* n = list; n; n = n->next) EXPECT_TRUE(ContainsPoint(n->value, pf));
  CellChain::FreeChain(list);

  const int32_t across[4] = {14, 20, 20, 3}; // 11..17 crosses 16
  list = fixture.scene.CellsInSphere(across);
  EXPECT_GT(Count(list), 7);
  CellChain::FreeChain(list);

  const int32_t outside[4] = {-100, 20, 20, 3};
  EXPECT_EQ(fixture.scene.CellsInSphere(outside), nullptr) << "fast path, outside the root";
}

TEST(SceneCellQuery, WidenedBoxesDecideBetweenThePaths)
{
  // On a cell boundary (x = 16) a general walk lists both sides; the fast
  // path only the cells holding the point.
  SceneFixture fixture(10, 0);
  const int32_t p[3] = {20, 20, 20};
  Subdivide(fixture, p, 4);
  struct Case
  {
    const char* what;
    int32_t cells; // 7: the fast path's path; -1: more than that
    CellChain* list;
  };
  const int32_t zero[4] = {16, 20, 20, 0}, one[4] = {16, 20, 20, 1};
  const float tiny[4] = {16.2f, 20.2f, 20.2f, 0.4f}; // widened to an integer radius of 1
  const float o[3] = {20.5f, 20.5f, 20.5f}, x[3] = {1, 0, 0};
  SceneFixture* f = &fixture;
  // The initializers run the three queries right here, so three lists are alive until the loop
  // frees them one by one.
  const Case cases[] = {
    {"integer radius 0", 7, f->scene.CellsInSphere(zero)},
    {"integer radius 1", -1, f->scene.CellsInSphere(one)},
    {"float radius 0.4", -1, f->scene.CellsInSphereF(tiny)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cells >= 0)
      EXPECT_EQ(Count(c.list), c.cells);
    else
      EXPECT_GT(Count(c.list), 7);
    CellChain* list = c.list;
    CellChain::FreeChain(list);
  }
  // A swept sphere of radius 0 keeps a margin of 2 for its box: general here.
  CellChain* swept = SceneCell::CellsAlongSweptSphere(fixture.scene.root, o, x, 0.0f, 0.0f);
  EXPECT_GT(Count(swept), 7);
  CellChain::FreeChain(swept);
  // The query stays the same; what changes is the cube its box has to fit into. At level 0 the box
  // 18..22 is wider than a cube of edge 1, at level 4 it fits into 16..31. The extra cells counted
  // before are ones that do not hold the point, since only one cell per level does.
  fixture.scene.minCellLevel = 4; // 18..22 in one cube of 16
  swept = SceneCell::CellsAlongSweptSphere(fixture.scene.root, o, x, 0.0f, 0.0f);
  EXPECT_EQ(Count(swept), 7);
  CellChain::FreeChain(swept);
}

TEST(SceneCellQuery, RaysMissCellsBehindThemAndBeyondTheirReach)
{
  SceneCell cell;
  // The cases count on a centre at the origin: from x = -5 the ray enters the sphere of radius 1
  // after 4. The reach is inclusive, so a maximum of 4 still hits, and a margin of 1 acts as
  // radius 2.
  cell.radius = 1.0f;
  const float x[3] = {1, 0, 0};
  struct Case
  {
    float origin, margin, maxDistance;
    bool hits;
  };
  const Case cases[] = {
    {5, 0, 100, false},  // the sphere lies wholly behind
    {0.5f, 0, 100, true}, // the origin inside
    {-5, 0, 3, false},   // enters at 4
    {-5, 0, 4, true},
    {-5, 1, 3, true},    // the margin brings the entry to 3
  };
  for (const Case& c : cases) {
    const float o[3] = {c.origin, 0, 0};
    EXPECT_EQ(SceneCell::RayHitsBSphere(&cell, o, x, c.margin, c.maxDistance), c.hits)
      << c.origin << " margin " << c.margin << " max " << c.maxDistance;
  }
}

TEST(SceneCellQuery, WithoutARootEverythingIsEmpty)
{
  SceneFixture fixture(10, 0);
  SceneCell::Release(fixture.scene.root);
  // Clearing the pointer has to follow the release, or the queries below and the fixture's Reset
  // would start from a cell that was given back.
  fixture.scene.root = nullptr;
  const int32_t s[4] = {1, 2, 3, 400};
  const float sf[4] = {1, 2, 3, 400}, o[3] = {0, 0, 0}, x[3] = {1, 0, 0};
  EXPECT_EQ(fixture.scene.CellsInSphere(s), nullptr);
  EXPECT_EQ(fixture.scene.CellsInSphereF(sf), nullptr);
  EXPECT_EQ(fixture.scene.CellsAlongRay(o, x, 500.0f), nullptr);
  EXPECT_EQ(fixture.scene.GatherAlongCapsule(o, x, 5.0f, 500.0f), nullptr);
  CellChain* list = nullptr;
  // A missing root is an empty result for the collector: it returns 0 and leaves the list null.
  // The object calls below return -1 instead, since there is nothing to place into or remove from.
  EXPECT_EQ(SceneCell::CollectAlongRay(nullptr, o, x, 500.0f, list), 0);
  EXPECT_EQ(list, nullptr);
  _VmObj2_* obj = fixture.AddObject(s, 1, 5, 5);
  EXPECT_EQ(_VmObj2_::UpdateCell(nullptr, obj, false), -1);
  EXPECT_EQ(_VmObj2_::RemoveFromCells(nullptr, obj, obj->pos, false), -1);
}

TEST(SceneCellQuery, SweptSpheresReachObjectsThroughTheInstalledScene)
{
  SceneFixture fixture(10, 0);
  // SweepQuery takes no scene argument, so its result means something only if the installed scene
  // is the fixture's.
  ASSERT_EQ(KmGetLegacyScene(), &fixture.scene);
  const int32_t near[4] = {300, 100, 100, 5}, far[4] = {300, 400, 100, 5};
  _VmObj2_* a = fixture.AddObject(near, 1, 6, 6);
  _VmObj2_* b = fixture.AddObject(far, 1, 6, 6);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, a, false), 0);
  ASSERT_EQ(_VmObj2_::UpdateCell(fixture.scene.root, b, false), 0);
  // The sweep follows the line y = z = 100 with radius 10. Object a is centred on it; b lies 300
  // away in y, more than 10 + 5, so one node is expected.
  const VmSweepQuery q{{0, 100, 100}, {1, 0, 0}, 600.0f, 10.0f};
  int32_t cells = 0;
  auto* found = _VmObj2_::SweepQuery(q, &cells);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, a);
  EXPECT_EQ(found->next, nullptr);
  EXPECT_GT(cells, 0);
  _TSimpleChain_<VmObj2*>::FreeChain(found);

  // Capsule from the origin along +x over 1000: the sphere test's edges.
  const float o[3] = {0, 0, 0}, x[3] = {1, 0, 0};
  // Touching counts as a hit: the centre at 1001 is 1 past the end and has radius 1, the one at
  // 1002 is 2 past it.
  const int32_t atStart[4] = {0, 0, 0, 0}, oneBeyond[4] = {1001, 0, 0, 1}, twoBeyond[4] = {1002, 0, 0, 1};
  EXPECT_EQ(_VmObj2_::CapsuleTouchesBSphere(o, x, 1000.0f, atStart, 0), 1);
  EXPECT_EQ(_VmObj2_::CapsuleTouchesBSphere(o, x, 1000.0f, oneBeyond, 0), 1);
  EXPECT_EQ(_VmObj2_::CapsuleTouchesBSphere(o, x, 1000.0f, twoBeyond, 0), 0);
}

int32_t gTakes = 0;
int32_t gRefuseAt = 0;
bool RefuseNth(const TCont* pool)
{
  // The pool is compared first, so takes from other pools are not counted. Equality refuses a
  // single take: a walk that carried on after it would get nodes again and end with a partial
  // list.
  return pool == TCont::Instance<CellChain>() && ++gTakes == gRefuseAt;
}

TEST(SceneCellQuery, AShortageAtAnyDepthEndsTheWalkEmpty)
{
  SceneFixture fixture(10, 0);
  const int32_t inChild5[3] = {700, 100, 700}; // octant 5: upper x and z
  Subdivide(fixture, inChild5, 8);
  auto* pool = TCont::Instance<CellChain>();
  // Radius 2000 exceeds the 887 or so from the root's centre to its corners, so no cell is left
  // out.
  const int32_t everything[4] = {512, 512, 512, 2000};
  const float o[3] = {-100, 700, 700}, x[3] = {1, 0, 0};
  CellChain* full = nullptr;
  ASSERT_EQ(SceneCell::CollectSphereCells(fixture.scene.root, everything, full), 0);
  const int32_t all = Count(full);
  ASSERT_EQ(all, 1 + 8 + 8);
  CellChain::FreeChain(full);
  const uint32_t used = pool->GetNumUsed();

  // Visits: root 1, children 0-4 take 2-6, child 5 takes 7, its children 8-15.
  for (int32_t nth : {1, 7, 10, all}) {
    SCOPED_TRACE(nth);
    // nth is a position within one walk, so the count restarts before each. Take 1 fails at the
    // root, 7 at child 5 itself, 10 at the third of its children and 17 at the last cell visited.
    gTakes = 0;
    gRefuseAt = nth;
    KmSceneSetPoolRefusal(&RefuseNth);
    CellChain* list = nullptr;
    EXPECT_EQ(SceneCell::CollectSphereCells(fixture.scene.root, everything, list), -1);
    EXPECT_EQ(list, nullptr);
    gTakes = 0;
    EXPECT_EQ(SceneCell::CollectRayCells(fixture.scene.root, o, x, 2000.0f, 5000.0f, list), -1);
    EXPECT_EQ(list, nullptr);
    KmSceneSetPoolRefusal(nullptr);
    EXPECT_EQ(pool->GetNumUsed(), used);
  }
  gTakes = 0;
  // The path to p has three cells, at levels 10, 9 and 8, so the third take is its last and two
  // nodes have to go back.
  gRefuseAt = 3;
  KmSceneSetPoolRefusal(&RefuseNth);
  const int32_t p[3] = {700, 100, 700};
  CellChain* path = nullptr;
  EXPECT_EQ(SceneCell::CollectPointCells(fixture.scene.root, p, path), -1);
  EXPECT_EQ(path, nullptr);
  KmSceneSetPoolRefusal(nullptr);
  EXPECT_EQ(pool->GetNumUsed(), used);
}

TEST(SceneCellQuery, APointOutsideTheStartCellSelectsUpperHalves)
{
  SceneFixture fixture(10, 0);
  const int32_t inC0[3] = {100, 100, 100};
  Subdivide(fixture, inC0, 8);
  SceneCell* c0 = fixture.scene.root->children[0];
  // y and z of 3 select lower halves, while x = -5 selects the upper one, child 1 with x 256..512.
  // The call still returns 0, so a path from a start cell below the root is no proof that its
  // cells hold the point.
  const int32_t p[3] = {-5, 3, 3}; // left of c0 on x
  CellChain* list = nullptr;
  ASSERT_EQ(SceneCell::CollectPointCells(c0, p, list), 0);
  ASSERT_EQ(Count(list), 2);
  EXPECT_EQ(list->value, c0->children[1]);
  EXPECT_TRUE(list->value->IsLeaf());
  EXPECT_EQ(list->next->value, c0);
  CellChain::FreeChain(list);
}

} // namespace
