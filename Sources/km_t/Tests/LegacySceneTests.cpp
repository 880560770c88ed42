/*
 * Tests how objects are gathered from scene cells, how a sweep narrows them to those a capsule
 * touches, and how the material record table is reset. Grid registers itself as the current scene
 * and answers the traversal with cells the test picks, so a sweep runs from a known cell list
 * through the collecting step to the sphere test. An object listed in several cells is kept once
 * by marking it with flag 0x800. Chain nodes come from shared pools, so result chains must be
 * freed, and the pool counts show whether any leaked.
 */
#include "KmLegacyScene.h"
#include "VmMaterialRecTable.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using CellChain = _TSimpleChain_<SceneCell*>;
using ObjChain = _TSimpleChain_<VmObj2*>;

// Works from the last cell to the first, pushing at the front, so the chain keeps the vector's
// order. An empty vector gives a null chain.
CellChain* MakeCellChain(const std::vector<SceneCell*>& cells)
{
  CellChain* head = nullptr;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    CellChain* node = TCont::Instance<CellChain>()->Alloc();
    node->value = *it;
    node->next = head;
    head = node;
  }
  return head;
}

// Only reads the chain; its nodes still have to be freed by the caller.
std::vector<VmObj2*> Values(const ObjChain* chain)
{
  std::vector<VmObj2*> out;
  for (; chain; chain = chain->next) out.push_back(chain->value);
  return out;
}

// A small grid: three cells with overlapping object lists; the traversal
// returns the cells named by the test.
struct Grid : KmLegacyScene
{
  VmObj2 objs[4];
  SceneCell cells[3];
  std::vector<SceneCell*> visit;
  std::vector<ObjChain*> owned;

  Grid()
  {
    // Objects along the x axis, radius 100: at x = 0, 1000, 2000 and one far off.
    const int32_t spheres[4][4] = {{0, 0, 0, 100}, {1000, 0, 0, 100}, {2000, 0, 0, 100}, {1000, 5000, 0, 100}};
    for (int i = 0; i < 4; ++i) std::copy(spheres[i], spheres[i] + 4, objs[i].bsphere);
    Link(cells[0], {&objs[0], &objs[1]});
    Link(cells[1], {&objs[1], &objs[2], &objs[3]});
    Link(cells[2], {&objs[2]});
    KmSetLegacyScene(this);
  }
  ~Grid() override
  {
    // The scene is unregistered before its object lists are freed, so the global never leads to
    // freed nodes.
    KmSetLegacyScene(nullptr);
    for (ObjChain*& c : owned) ObjChain::FreeChain(c);
  }
  void Link(SceneCell& cell, std::vector<VmObj2*> objects)
  {
    ObjChain* head = nullptr;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      ObjChain* node = TCont::Instance<ObjChain>()->Alloc();
      node->value = *it;
      node->next = head;
      head = node;
    }
    cell.objects = head;
    owned.push_back(head);
  }
  // Ignores the capsule and builds a new chain for each call, since CollectFromCells consumes the
  // one it is given.
  CellChain* GatherAlongCapsule(const float*, const float*, float, float) override { return MakeCellChain(visit); }
  bool AnyMarked() const
  {
    return std::any_of(std::begin(objs), std::end(objs), [](const VmObj2& o) { return (o.flags & 0x800) != 0; });
  }
};

TEST(LegacyScene, CollectFromCellsListsEachObjectOnce)
{
  Grid grid;
  auto* cellPool = TCont::Instance<CellChain>();
  const uint32_t cellsUsed = cellPool->GetNumUsed();
  // Cell 0 yields objects 0 and 1; cell 1 skips the marked 1 and adds 2 and 3; cell 2 adds
  // nothing.
  ObjChain* result = _VmObj2_::CollectFromCells(MakeCellChain({&grid.cells[0], &grid.cells[1], &grid.cells[2]}), true);
  // Reverse order of discovery: 0, 1, 2, 3 were found in that order.
  EXPECT_EQ(Values(result), (std::vector<VmObj2*>{&grid.objs[3], &grid.objs[2], &grid.objs[1], &grid.objs[0]}));
  EXPECT_FALSE(grid.AnyMarked());
  EXPECT_EQ(cellPool->GetNumUsed(), cellsUsed); // the cell chain was consumed
  ObjChain::FreeChain(result);

  // With false the marks stay on. Cell 2 yields object 2, then cell 1 skips it and adds 1 and 3.
  result = _VmObj2_::CollectFromCells(MakeCellChain({&grid.cells[2], &grid.cells[1]}), false);
  EXPECT_EQ(Values(result), (std::vector<VmObj2*>{&grid.objs[3], &grid.objs[1], &grid.objs[2]}));
  EXPECT_EQ(grid.objs[1].flags, 0x800u);
  EXPECT_EQ(grid.objs[0].flags, 0u);
  // The marks must be cleared while the chain still leads to the objects; a mark left on would
  // make the next collection skip its object.
  for (ObjChain* r = result; r; r = r->next) r->value->flags &= ~0x800u;
  ObjChain::FreeChain(result);
  EXPECT_EQ(_VmObj2_::CollectFromCells(nullptr, true), nullptr);
}

TEST(LegacyScene, SweepKeepsTouchedObjectsAndClearsEveryMark)
{
  Grid grid;
  auto* objPool = TCont::Instance<ObjChain>();
  const uint32_t objsUsed = objPool->GetNumUsed();
  grid.visit = {&grid.cells[0], &grid.cells[1], &grid.cells[2]};
  // Along +x from x = -50 over 1000 with radius 60: reaches objects 0 and 1
  // (1050 + 60 margin covers sphere 1's near side), not 2 (starts at 1900).
  VmSweepQuery q{{-50.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 1000.0f, 60.9f};
  int32_t cellCount = -1;
  ObjChain* hits = _VmObj2_::SweepQuery(q, &cellCount);
  EXPECT_EQ(cellCount, 3);
  EXPECT_EQ(Values(hits), (std::vector<VmObj2*>{&grid.objs[1], &grid.objs[0]}));
  // Objects 2 and 3 were collected but dropped, and their marks must be gone as well.
  EXPECT_FALSE(grid.AnyMarked());
  ObjChain::FreeChain(hits);
  EXPECT_EQ(objPool->GetNumUsed(), objsUsed); // dropped nodes went back too

  grid.visit.clear();
  // Starting from -1 shows that the count is written even when no cell is found.
  cellCount = -1;
  EXPECT_EQ(_VmObj2_::SweepQuery(q, &cellCount), nullptr);
  EXPECT_EQ(cellCount, 0);
  KmSetLegacyScene(nullptr);
  EXPECT_EQ(_VmObj2_::SweepQuery(q, nullptr), nullptr);
}

TEST(LegacyScene, CapsuleAgainstSphere)
{
  const float o[3] = {0, 0, 0}, d[3] = {1, 0, 0};
  struct Case
  {
    int32_t sphere[4];
    int32_t margin;
    int32_t touches;
  };
  // The segment runs from x = 0 to 1000. The last sphere is only 80 from the line, but its centre
  // is sqrt(70 * 70 + 80 * 80), about 106, from the end point, beyond its radius of 100.
  const Case cases[] = {
    {{500, 90, 0, 100}, 0, 1},   // beside the segment
    {{500, 150, 0, 100}, 0, 0},  // too far from the line
    {{500, 150, 0, 100}, 60, 1}, // the margin grows the sphere
    {{1090, 0, 0, 100}, 0, 1},   // just past the end
    {{1150, 0, 0, 100}, 0, 0},
    {{-90, 0, 0, 100}, 0, 1},    // just before the start
    {{1070, 80, 0, 100}, 0, 0},  // within the line's reach but not the end cap's
  };
  for (const Case& c : cases)
    EXPECT_EQ(_VmObj2_::CapsuleTouchesBSphere(o, d, 1000.0f, c.sphere, c.margin), c.touches)
      << c.sphere[0] << "," << c.sphere[1] << " margin " << c.margin;
}

struct CountingRegistry : VmMaterialRefRegistry
{
  std::vector<int32_t> released;
  void ReleaseRef(int32_t refIndex) override { released.push_back(refIndex); }
};

TEST(VmMaterialRecTable, InitPublishesAnEmptyTableAndClearReleasesUsedRecords)
{
  EXPECT_EQ(VmMaterialRec().refIndex, -1);
  auto table = std::make_unique<VmMaterialRecTable>();
  table->records[5].name.Set("stone");
  table->count = 9;
  table->Init();
  EXPECT_EQ(table->count, 0);
  EXPECT_EQ(table->records[5].name.Get(), nullptr);
  // Init leaves 0 here although a newly constructed record has -1, so it is count, not refIndex,
  // that tells which records are in use.
  EXPECT_EQ(table->records[5].refIndex, 0);
  EXPECT_EQ(gVmMaterialRecs, &table->records[0]);
  EXPECT_EQ(gVmMaterialRecCapacity, 16384);
  EXPECT_EQ(gVmMaterialRecTableReady, 1);

  CountingRegistry registry;
  VmSetMaterialRefRegistry(&registry);
  table->Clear();
  EXPECT_TRUE(registry.released.empty());
  table->count = 3;
  // Four records get a reference but count is 3, so 13 must not be released.
  for (int i = 0; i < 4; ++i) table->records[i].refIndex = 10 + i;
  table->Clear();
  EXPECT_EQ(registry.released, (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(table->count, 0);
  EXPECT_EQ(table->records[1].refIndex, 11); // contents stay
  // The registry and the table are locals, so the globals pointing at them are reset before both
  // are destroyed.
  VmSetMaterialRefRegistry(nullptr);
  gVmMaterialRecs = nullptr;
}

} // namespace
