/*
 * Checks how coarse LODs are rebuilt from finer ones, from the driver RebuildLodsInAabb down to
 * the steps of clearing a box, splitting space into pieces and summing occupancy bits. The tests
 * write voxels or whole 64-byte masks into a fine LOD, run one step and compare the coarse masks
 * bit by bit. Boxes are in level-0 voxels with an exclusive upper corner, and a LOD at level n has
 * BTs of edge 8 << n. Several tests seed the destination with old data first, to show what a
 * rebuild must leave alone.
 */
#include "TestSupport.h"

#include <climits>
#include <random>

using namespace gvtest;

namespace {

// Every BT of a LOD as (key, mask), in iterator order.
std::vector<std::pair<BtKey, Mask>> Dump(ILayer* layer, uint32_t lod)
{
  // The iterator's order is kept, so two dumps are equal only if the BTs match in order as well as
  // in content.
  std::vector<std::pair<BtKey, Mask>> out;
  ke::database::ReadBtIterator it;
  layer->ReadBtIterator(it, lod, false);
  for (; it.IsValid(); it.Next()) {
    Mask m{};
    std::memcpy(m.data(), it.GetMask(), 64);
    out.emplace_back(it.GetBtPosition(), m);
  }
  return out;
}

} // namespace

TEST(LodRebuild, DriverResults)
{
  Collection c(1);
  ILayer* occ = c.Layer(0);
  SetVoxel(occ, 0, 3, 3, 3);
  const int32_t id = c.head->GetSlotLayerId(0);
  EXPECT_EQ(c.head->RebuildLodsInAabb(id, 0, 0, true, nullptr, false, 0), 0);
  EXPECT_EQ(occ->GetLodCount(), 1u) << "start = end does nothing";
  // An unknown layer id gives -3. A start LOD the layer does not have gives -2: only LOD 0 exists
  // at this point, and the call asks for 2.
  EXPECT_EQ(c.head->RebuildLodsInAabb(99, 0, 1, true, nullptr, false, 0), -3);
  EXPECT_EQ(c.head->RebuildLodsInAabb(id, 2, 3, true, nullptr, false, 0), -2);
  // LODs 1..3 appended and built; the set voxel reaches each.
  ASSERT_EQ(c.head->RebuildLodsInAabb(id, 0, 3, true, nullptr, false, 0), 0);
  ASSERT_EQ(occ->GetLodCount(), 4u);
  for (uint32_t l = 1; l <= 3; ++l) EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*occ->GetLod(l), 3, 3, 3)) << l;
}

TEST(LodRebuild, WholeSpaceBoxRebuilds)
{
  Collection c(2);
  ILayer* occ = c.Layer(0);
  SetVoxel(occ, 0, -100, 7, 200);
  // The extent of this box does not fit in an int, so rounding it out to whole BTs must not wrap
  // into an empty or inverted box. The negative x also checks rounding below zero.
  const Box3<int> all = KmBoxIMake(INT_MIN, INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX);
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 1, true, &all, false, 0), 0);
  EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*occ->GetLod(1), -100, 7, 200));
}

TEST(LodRebuild, BoxIsWidenedToTheDestinationBt)
{
  // A voxel outside the asked box but inside its BT of LOD 1 (edge 16) is rebuilt too.
  Collection c(2);
  ILayer* occ = c.Layer(0);
  SetVoxel(occ, 0, 14, 14, 14);
  // LOD 1 BTs have edge 16, so this box grows to 0..16 on each axis. That takes in the voxel at
  // 14, while x = 20 lies in the BT covering 16..32.
  const Box3<int> box = KmBoxIMake(1, 0, 0, 9, 8, 8);
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 1, true, &box, false, 0), 0);
  EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*occ->GetLod(1), 14, 14, 14));
  SetVoxel(occ, 0, 20, 0, 0);
  ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 1, true, &box, false, 0), 0);
  EXPECT_FALSE(ke::database::VoxelReader::IsVoxelSet(*occ->GetLod(1), 20, 0, 0)) << "next BT not touched";
}

TEST(LodRebuild, RefusedRuleKeepsTheClearedLod)
{
  // A 4-bit material layer whose occupancy layer lacks LOD 2: the rule
  // refuses, and clear must not have emptied LOD 2 first.
  Collection c(2);
  const int32_t id = c.head->CreateLayer("matratio", 0, 3, 110, 4, 1);
  ILayer* mat = c.manager->GetLayerSafe(id);
  Mask old{};
  old.fill(0x55);
  WriteMask(mat, 2, {0, 0, 0}, old);
  // The refusal has to come before any clearing. The 0x55 pattern proves it, since a clear that
  // ran first would have removed the BT.
  EXPECT_EQ(c.head->RebuildLodsInAabb(id, 1, 2, true, nullptr, false, 0), -5);
  Mask now{};
  ASSERT_TRUE(ReadMask(mat, 2, {0, 0, 0}, now));
  EXPECT_EQ(now, old);
}

TEST(LodRebuild, ClearFactorsFollowTheLayerLayout)
{
  // Level-0 box (0,0,0)-(8,8,8) cleared in a 64-bit layer (2x2x2 voxels per
  // BT: keys 0..3 per axis) and in a 128-bit skin layer (2x2x1 on x, z, y).
  struct Case
  {
    uint32_t dataType;
    BtKey erased, kept;
  };
  // A BT mask has 512 bits, which hold 8 voxels of 64 bits, 4 of 128 bits or 32 of 16 bits. Type
  // 22 is the 16-bit case with 4x4x2 voxels per BT, so an edge of 8 covers keys 0..1, 0..1 and
  // 0..3. Each erased key is inside the range, and each kept key is one step past it on a single
  // axis.
  const Case cases[] = {
    {16, {3, 3, 3}, {4, 0, 0}},
    {120, {3, 3, 7}, {0, 0, 8}},
    {120, {3, 3, 0}, {4, 0, 0}},
    {22, {1, 1, 3}, {0, 0, 4}},
  };
  for (const Case& k : cases) {
    Collection c(1);
    const int32_t id = c.head->CreateLayer("x", 0, 1, k.dataType, 4, 1);
    ILayer* layer = c.manager->GetLayerSafe(id);
    Mask m{};
    m.fill(1);
    WriteMask(layer, 0, k.erased, m);
    WriteMask(layer, 0, k.kept, m);
    EXPECT_EQ(c.head->ClearLodInBox(layer, 0, KmBoxIMake(0, 0, 0, 8, 8, 8)), 0);
    Mask out{};
    EXPECT_FALSE(ReadMask(layer, 0, k.erased, out)) << k.dataType;
    EXPECT_TRUE(ReadMask(layer, 0, k.kept, out)) << k.dataType;
  }
  Collection c(1);
  const int32_t id = c.head->CreateLayer("odd", 0, 1, 42, 4, 1);
  // Type 42 is refused with -1 instead of being cleared with a guessed layout.
  EXPECT_EQ(c.head->ClearLodInBox(c.manager->GetLayerSafe(id), 0, KmBoxIMake(0, 0, 0, 8, 8, 8)), -1);
}

TEST(PieceSplitter, EmptyLayerAndStaleCoarseLods)
{
  Collection c(3);
  ILayer* occ = c.Layer(0);
  std::vector<Box3<int>> pieces;
  int32_t floor = 0;
  // A box whose max lies below its min stands for "no limit". On an empty layer it comes back
  // unchanged as the only piece.
  const Box3<int> none = KmBoxIMake(0, 0, 0, -1, -1, -1);
  _KmVPlotterHead::SplitIntoBtPieces(pieces, occ, floor, 1, none);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], none);
  EXPECT_EQ(floor, 0);
  // An edit in LOD 0 only: the coarse LODs hold no BT there yet, but the
  // position is covered by a piece.
  SetVoxel(occ, 0, 0, 0, 0);
  SetVoxel(occ, 0, 40, 0, 0);
  // The coarsest LOD that yields the wanted number of pieces is chosen and returned through floor.
  // LOD 2 has edge 32, so x = 0 and x = 40 fall into different BTs and two pieces are enough. The
  // vector is refilled, not appended to.
  _KmVPlotterHead::SplitIntoBtPieces(pieces, occ, floor, 2, none);
  ASSERT_EQ(floor, 2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], KmBoxIMake(0, 0, 0, 32, 32, 32));
  EXPECT_EQ(pieces[1], KmBoxIMake(32, 0, 0, 64, 32, 32));
  // Three wanted: LOD 2 has two positions, LOD 1 three.
  floor = 0;
  SetVoxel(occ, 0, 0, 20, 0);
  // At edge 32 the voxel (0, 20, 0) shares a BT with the origin. At edge 16 it lies in 16..32 on y
  // and becomes the third position, so the choice drops to LOD 1.
  _KmVPlotterHead::SplitIntoBtPieces(pieces, occ, floor, 3, KmBoxIMake(0, 0, 0, 40, 40, 40));
  EXPECT_EQ(floor, 1);
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(LogicalSum, OctantsOfEveryChild)
{
  struct Case
  {
    const char* what;
    int x, y, z; // one set voxel
    int octant;
    uint64_t word;
  };
  // The octant word is x + 2y + 4z of the child BT. A parent cell covers 2x2x2 source voxels, and
  // its bit interleaves the cell's x, y and z bits: cell (0,3,0) gives 2 + 16 = 18, cell (1,0,1)
  // gives 1 + 4 = 5 and cell (3,3,3) gives 63.
  const Case cases[] = {
    {"origin", 0, 0, 0, 0, 1},
    {"child (1,0,0) origin", 8, 0, 0, 1, 1},
    {"child (0,1,0) cell (0,3,0)", 1, 8 + 7, 0, 2, uint64_t(1) << 18},
    {"child (1,1,1) top corner", 15, 15, 15, 7, uint64_t(1) << 63},
    {"child (0,0,1) cell (1,0,1)", 2, 0, 8 + 3, 4, uint64_t(1) << 5},
  };
  for (const Case& k : cases) {
    Collection c(1);
    ILayer* occ = c.Layer(0);
    SetVoxel(occ, 0, k.x, k.y, k.z);
    ASSERT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, nullptr, 0), 0);
    Mask m{};
    ASSERT_TRUE(ReadMask(occ, 1, {0, 0, 0}, m)) << k.what;
    for (int w = 0; w < 8; ++w) EXPECT_EQ(Word(m, w), w == k.octant ? k.word : 0) << k.what << " word " << w;
  }
  // Each child BT's origin voxel lands in bit 0 of its own octant word.
  {
    Collection c(1);
    ILayer* occ = c.Layer(0);
    for (int o = 0; o < 8; ++o) SetVoxel(occ, 0, 8 * (o & 1), 8 * ((o >> 1) & 1), 8 * (o >> 2));
    ASSERT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, nullptr, 0), 0);
    Mask m{};
    ASSERT_TRUE(ReadMask(occ, 1, {0, 0, 0}, m));
    for (int w = 0; w < 8; ++w) EXPECT_EQ(Word(m, w), 1u) << w;
  }
  Collection c(1);
  ILayer* occ = c.Layer(0);
  Mask full;
  full.fill(0xFF);
  // Child (1, 0, 1) is octant 1 + 4 = 5, and a full child fills that word completely.
  WriteMask(occ, 0, {1, 0, 1}, full);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, nullptr, 0), 0);
  Mask m{};
  ASSERT_TRUE(ReadMask(occ, 1, {0, 0, 0}, m));
  EXPECT_EQ(Word(m, 5), ~0ull);
  // A null layer and a destination LOD that does not exist both give -1.
  EXPECT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(nullptr, 1, false, nullptr, 0), -1);
  EXPECT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 5, false, nullptr, 0), -1);
}

TEST(LogicalSum, BoxModeKeepsUntouchedOctants)
{
  Collection c(2);
  ILayer* occ = c.Layer(0);
  Mask old;
  old.fill(0xAA);
  // The parent already exists, so octants whose child lies outside the box have to keep their 0xAA
  // bytes; only word 0 is written anew.
  WriteMask(occ, 1, {0, 0, 0}, old);
  SetVoxel(occ, 0, 0, 0, 0);
  // Only octant 0's child BT (0..8) overlaps the box.
  const Box3<int> box = KmBoxIMake(0, 0, 0, 8, 8, 8);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, &box, 0), 0);
  Mask m{};
  ASSERT_TRUE(ReadMask(occ, 1, {0, 0, 0}, m));
  EXPECT_EQ(Word(m, 0), 1u);
  for (int w = 1; w < 8; ++w) EXPECT_EQ(Word(m, w), Word(old, w)) << w;
  // A new parent gets all eight words.
  SetVoxel(occ, 0, 40, 0, 0);
  const Box3<int> far = KmBoxIMake(32, 0, 0, 40, 8, 8);
  ASSERT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, &far, 0), 0);
  ASSERT_TRUE(ReadMask(occ, 1, {2, 0, 0}, m));
  for (int w = 0; w < 8; ++w) EXPECT_EQ(Word(m, w), 0u + (w == 1 ? 1u : 0u)) << w;
  // An inverted box on x is accepted as nothing to do and returns 0, not an error.
  const Box3<int> inverted = KmBoxIMake(5, 0, 0, 4, 8, 8);
  EXPECT_EQ(_KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, &inverted, 0), 0);
}

TEST(LogicalSum, ParallelMatchesOneThreadAtTheThreshold)
{
  // 100 * T + 1 source BTs go to tasks; the bytes must equal a one-thread run.
  constexpr int T = 3;
  auto build = [](int threads, size_t bts) {
    ScopedFramePool pools(threads);
    auto c = std::make_unique<Collection>(3);
    ILayer* occ = c->Layer(0);
    // The fixed seed gives both runs the same source data, so any difference comes from the thread
    // count alone.
    std::mt19937 rng(7);
    size_t made = 0;
    for (int i = 0; made < bts; ++i) {
      const BtKey k{int(rng() % 40) - 20, int(rng() % 40) - 20, int(rng() % 40) - 20};
      Mask probe;
      // Repeated keys are skipped, so exactly bts distinct BTs exist, which the task threshold
      // depends on.
      if (ReadMask(occ, 0, k, probe)) continue;
      Mask m{};
      for (auto& b : m) b = uint8_t(rng() & rng() & rng());
      // Three random bytes ANDed together can all be zero, so one bit is forced to keep the mask
      // from being empty.
      m[rng() % 64] |= 1;
      WriteMask(occ, 0, k, m);
      ++made;
    }
    EXPECT_EQ(occ->GetBtCount(0), bts);
    EXPECT_EQ(c->head->RebuildLodsInAabb(c->head->GetSlotLayerId(0), 0, 2, true, nullptr, false, 0), 0);
    return std::make_pair(Dump(occ, 1), Dump(occ, 2));
  };
  // With T = 3 the sizes are 300, just below the switch to tasks, 301, just above it, and 1000.
  // LOD 2 is built from LOD 1 in the same call, so a wrong order between the two steps would show
  // there.
  for (size_t n : {size_t(100 * T), size_t(100 * T + 1), size_t(1000)}) {
    const auto one = build(1, n);
    const auto many = build(T, n);
    ASSERT_EQ(one.first.size(), many.first.size()) << n;
    EXPECT_TRUE(one.first == many.first) << n;
    EXPECT_TRUE(one.second == many.second) << n;
  }
}

TEST(LogicalSum, LogsOnlyWithALogLevel)
{
  Collection c(1);
  SetVoxel(c.Layer(0), 0, 0, 0, 0);
  LogCapture log;
  _KmVPlotterHead::_CalcLodLogicalSum(c.Layer(0), 1, false, nullptr, 0);
  EXPECT_EQ(log.Text(), "");
  // The last argument is the log level; the text reports one of one source BT done in LOD 0.
  _KmVPlotterHead::_CalcLodLogicalSum(c.Layer(0), 1, false, nullptr, 1);
  EXPECT_EQ(log.Text(), "1/1BTs@LOD#0  ");
}
