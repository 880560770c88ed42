/*
 * Exercises the plotter head's surface operations on small in-memory collections: clearing hidden
 * voxels, making normals, measuring content bounds and building material and skin LODs. The tests
 * set occupancy in slot 0, bind the layer under test to its slot, run one head call, and then
 * compare returned counts or read the stored voxels back. Boxes are half-open, with max one past
 * the last voxel. Word layers hold y and z exchanged, so several expectations read a position that
 * differs from the voxel that was set.
 */
#include "TestSupport.h"

#include <climits>
#include <cmath>

using namespace gvtest;
using ke::database::VoxelReader::GetAttrib16;
using ke::database::VoxelReader::GetAttrib32;

namespace {

// A solid cube of edge n (8: one occupancy BT; 16: 2x2x2 of them) at the
// origin of LOD 0, and a 32-bit layer with a value at each of its voxels.
struct Cube : Collection
{
  int32_t colour = -1;
  int n;
  // The occupancy blocks are written before the colour layer is prepared, and the colour record is
  // looked up after it. The expectation inside only reports a failure, so colour stays as read
  // from the slot even then.
  explicit Cube(int edge = 8, uint32_t colourLods = 0) : Collection(2), n(edge)
  {
    Mask full;
    full.fill(0xFF);
    // Splits the running number b into block coordinates, x fastest. For n = 16, b = 5 gives (1,
    // 0, 1): 5 % 2, (5 / 2) % 2 and 5 / 4.
    for (int b = 0; b < (n / 8) * (n / 8) * (n / 8); ++b)
      WriteMask(Layer(0), 0, {b % (n / 8), (b / (n / 8)) % (n / 8), b / ((n / 8) * (n / 8))}, full);
    EXPECT_EQ(head->PrepareLayer(6, "rend/color32", 0, int32_t(colourLods), 15, 4, 1, -1), 0);
    colour = head->GetSlotLayerId(6);
    const auto& r = head->GetLodRecord(0);
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) KmPlotVoxelC32(r, {x, y, z}, Value(x, y, z));
  }
  // Unique for each voxel while the coordinates stay below 16, and never 0, because 0 is what a
  // cleared voxel reads as. (1, 2, 3) gives 0x100 + 1 + 32 + 768 = 0x421.
  static uint32_t Value(int x, int y, int z) { return 0x100 + uint32_t(x + 16 * y + 256 * z); }
  // True where at least one coordinate lies on the outer face. For edge 8 that leaves 512 - 216 =
  // 296 voxels.
  bool Shell(int x, int y, int z) const
  {
    auto edge = [this](int v) { return v == 0 || v == n - 1; };
    return edge(x) || edge(y) || edge(z);
  }
};

} // namespace

TEST(HiddenVoxels, SolidCubeKeepsItsShell)
{
  struct Case
  {
    int edge;
    // x counts cleared values, y erased blocks and z visited blocks. A colour block is 4x2x2 = 16
    // voxels, so edge 8 visits 512 / 16 = 32 and edge 16 visits 256. At edge 8 no block lies
    // wholly inside, since each one touches an x face.
    TVector4<int> counts;
  };
  // 16^3: 14^3 interior values, and the 2 x 6 x 6 blocks of 4x2x2 that lie
  // wholly inside are erased.
  const Case cases[] = {{8, {216, 0, 32, 0}}, {16, {2744, 72, 256, 0}}};
  for (const Case& k : cases)
    for (int threads : {0, 1, 3})
      for (bool withBox : {false, true}) {
        // Declared ahead of the cube so that it is destroyed after it. With 0 threads no pool is
        // installed at all.
        std::unique_ptr<ScopedFramePool> pools;
        if (threads) pools = std::make_unique<ScopedFramePool>(threads);
        Cube c(k.edge);
        // Covers the cube exactly, so the run with a box must give the same counts as the run over
        // the whole layer.
        const Box3<int> box = KmBoxIMake(0, 0, 0, k.edge, k.edge, k.edge);
        const TVector4<int> r = c.head->RemoveHiddenVoxels({0, 0}, c.colour, false, withBox ? &box : nullptr, true, 1);
        const std::string what = std::to_string(k.edge) + " threads " + std::to_string(threads) + " box " +
                                 std::to_string(withBox);
        EXPECT_EQ(r.x, k.counts.x) << what;
        EXPECT_EQ(r.y, k.counts.y) << what;
        EXPECT_EQ(r.z, k.counts.z) << what;
        EXPECT_EQ(r.w, 0);
        const LayerLod& lod = *c.Layer(6)->GetLod(0);
        int kept = 0;
        for (int z = 0; z < k.edge; ++z)
          for (int y = 0; y < k.edge; ++y)
            for (int x = 0; x < k.edge; ++x) {
              const uint32_t v = GetAttrib32(lod, x, y, z, 0);
              EXPECT_EQ(v, c.Shell(x, y, z) ? Cube::Value(x, y, z) : 0u) << what << " " << x << y << z;
              // Value() is never 0, so a non-zero read means that the voxel survived. The totals
              // are 296 for edge 8 and 4096 - 2744 = 1352 for edge 16.
              kept += v != 0;
            }
        EXPECT_EQ(kept, k.edge * k.edge * k.edge - (k.edge - 2) * (k.edge - 2) * (k.edge - 2)) << what;
      }
}

TEST(HiddenVoxels, PiecesGiveTheBytesOfOneThread)
{
  // Scattered occupancy and colours over many BTs, with a colour LOD 1 to cut
  // pieces from: three threads against none, whole layer and box.
  auto run = [](int threads, bool withBox) {
    std::unique_ptr<ScopedFramePool> pools;
    if (threads) pools = std::make_unique<ScopedFramePool>(threads);
    Collection c(2);
    EXPECT_EQ(c.head->PrepareLayer(6, "rend/color32", 0, 2, 15, 4, 1, -1), 0);
    const auto& r = c.head->GetLodRecord(0);
    uint32_t seed = 12345;
    // A fixed-seed generator: unsigned wraparound is well defined, so each run sees the same
    // numbers. The comma expression advances the seed first and then returns its bits 8 to 23.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    for (int i = 0; i < 6000; ++i) {
      const int x = int(next() % 96), y = int(next() % 40), z = int(next() % 96);
      // About one colour in four is plotted without setting occupancy for it, which mixes covered,
      // exposed and unoccupied colours.
      if (next() % 4) SetVoxel(c.Layer(0), 0, x, y, z);
      KmPlotVoxelC32(r, {x, y, z}, 1 + uint32_t(i));
    }
    // A solid 32 x 24 x 32 body guarantees voxels with all their neighbours set, which the
    // scattered ones alone would rarely have.
    FillBox(c.Layer(0), 0, KmBoxIMake(16, 0, 16, 48, 24, 48));
    // Reaches 8 voxels past the scattered data on every side, so the box path has to cope with
    // negative coordinates and empty space.
    const Box3<int> box = KmBoxIMake(-8, -8, -8, 104, 48, 104);
    const TVector4<int> counts =
      c.head->RemoveHiddenVoxels({0, 1}, c.head->GetSlotLayerId(6), false, withBox ? &box : nullptr, true, 1);
    std::vector<std::pair<BtKey, Mask>> bts;
    for (uint32_t l = 0; l < 2; ++l) {
      ke::database::ReadBtIterator it;
      c.Layer(6)->ReadBtIterator(it, l, false);
      for (; it.IsValid(); it.Next()) {
        Mask m{};
        // The bytes are copied because the iterator moves on to another block.
        std::memcpy(m.data(), it.GetMask(), 64);
        bts.emplace_back(it.GetBtPosition(), m);
      }
    }
    return std::make_pair(std::array<int, 3>{counts.x, counts.y, counts.z}, bts);
  };
  for (bool withBox : {false, true}) {
    const auto one = run(0, withBox);
    const auto many = run(3, withBox);
    // Keeps the comparison from passing on two runs that both removed nothing.
    EXPECT_GT(one.first[0], 0);
    EXPECT_EQ(one.first, many.first) << withBox;
    EXPECT_TRUE(one.second == many.second) << withBox;
  }
}

TEST(HiddenVoxels, BlocksWithoutOccupancyAndOtherWidths)
{
  Collection c(1);
  ASSERT_EQ(c.Bind(6, 15), 0);
  const auto& r = c.head->GetLodRecord(0);
  // No occupancy: the block is cleared and counted, or erased.
  KmPlotVoxelC32(r, {40, 0, 0}, 5);
  // The fifth argument decides what happens to a block left without content: false keeps it with
  // zero bytes, true erases it.
  EXPECT_EQ(c.head->RemoveHiddenVoxels({0, 0}, c.head->GetSlotLayerId(6), false, nullptr, false, 1).x, 1);
  Mask m{};
  ASSERT_TRUE(ReadMask(c.Layer(6), 0, {10, 0, 0}, m)) << "kept with zero content";
  EXPECT_EQ(m, Mask{});
  // The value is already 0 here, yet x is 1 again: a block without occupancy counts once as a
  // whole, not by the values it holds.
  const TVector4<int> again = c.head->RemoveHiddenVoxels({0, 0}, c.head->GetSlotLayerId(6), false, nullptr, true, 1);
  EXPECT_EQ(again.x, 1);
  EXPECT_EQ(again.y, 1);
  EXPECT_FALSE(ReadMask(c.Layer(6), 0, {10, 0, 0}, m));
  // The first argument is an inclusive LOD range, so {1, 0} is empty and visits no block.
  EXPECT_EQ(c.head->RemoveHiddenVoxels({1, 0}, c.head->GetSlotLayerId(6), false, nullptr, true, 1).z, 0);
  // An unknown layer id is reported as -1 in x, where a count would otherwise stand.
  EXPECT_EQ(c.head->RemoveHiddenVoxels({0, 0}, 999, false, nullptr, true, 1).x, -1);
}

TEST(HiddenVoxels, SixteenBitLayerTestsTheExchangedPosition)
{
  // Occupancy set only at (1, 2, 3); an N16 value stored at layer position
  // (1, 3, 2) belongs to it and stays, one at (1, 2, 3) does not.
  Collection c(1);
  SetVoxel(c.Layer(0), 0, 1, 2, 3);
  ASSERT_EQ(c.Bind(11, 22), 0);
  const LayerLod& n16 = *c.Layer(11)->GetLod(0);
  KmWriteVoxel16(n16, {1, 3, 2}, 0x4040);
  // Layer position (1, 2, 3) stands for voxel (1, 3, 2), which has no occupancy, so this is the
  // one value expected to go.
  KmWriteVoxel16(n16, {1, 2, 3}, 0x4041);
  const TVector4<int> r = c.head->RemoveHiddenVoxels({0, 0}, c.head->GetSlotLayerId(11), false, nullptr, true, 1);
  EXPECT_EQ(r.x, 1);
  EXPECT_EQ(GetAttrib16(n16, 1, 3, 2, 0), 0x4040);
  EXPECT_EQ(GetAttrib16(n16, 1, 2, 3, 0), 0);
}

TEST(HiddenVoxels, LayerListsAndWarnings)
{
  Cube c(8);
  ASSERT_EQ(c.Bind(11, 22), 0);
  // All three coordinates are equal, so the exchange of y and z leaves this position, deep inside
  // the cube, where it is.
  KmPlotVoxel(c.head->GetLodRecord(0), {4, 4, 4}, 0x4040);
  LogCapture log;
  // Default list: colours, normals and the two unbound material slots (-1 each).
  const TVector4<int> r = c.head->RemoveHiddenVoxelsInLayers({0, 0}, nullptr, 0, false, true, nullptr, true, 1);
  EXPECT_EQ(r.x, 216 + 1 - 2);
  EXPECT_EQ(r.y, 1) << "the N16 block held only the hidden value";
  EXPECT_EQ(log.Count("WARN: _KmVPlotterHead::_RemoveHiddenVoxels: cannot use surface LOD data"), 4u);
  const int32_t one = c.colour;
  // The first call already cleared the 216 interior colours, and shell values are not counted, so
  // a second pass over the same layer finds nothing.
  EXPECT_EQ(c.head->RemoveHiddenVoxelsInLayers({0, 0}, &one, 1, false, false, nullptr, true, 1).x, 0);
}

// For a 1-bit layer x counts blocks rather than voxels: a full 8x8x8 block inside a solid cube
// adds 1, not 216.
TEST(HiddenVoxels, OneBitLayerCountsBlocks)
{
  Cube c(8);
  ASSERT_EQ(c.Bind(28, 1), 0);
  Mask full;
  full.fill(0xFF);
  WriteMask(c.Layer(28), 0, {0, 0, 0}, full);
  const TVector4<int> r = c.head->RemoveHiddenVoxels({0, 0}, c.head->GetSlotLayerId(28), false, nullptr, true, 1);
  EXPECT_EQ(r.x, 1);
  EXPECT_EQ(r.z, 1);
}

TEST(Normals, FromEmptyNeighbours)
{
  struct Case
  {
    const char* what;
    std::vector<std::array<int, 3>> solid; // voxels besides (4,4,4)
    // Chooses between looking at the 6 face neighbours and at all 26 neighbours.
    bool all26;
    TVector3<float> n;
  };
  const float r2 = std::sqrt(0.5f);
  std::vector<std::array<int, 3>> floor, step, buried;
  // Solid up to y = 3, directly under the tested voxel. The empty neighbours at -x, +x, -z and +z
  // cancel and only +y is left.
  for (int z = 0; z < 9; ++z)
    for (int x = 0; x < 9; ++x)
      for (int y = 0; y < 4; ++y) floor.push_back({x, y, z});
  // A wall on the -x side up to the height of the tested voxel. With the column added below it,
  // only +x and +y stay unbalanced, which gives (0.7071, 0.7071, 0).
  for (int z = 0; z < 9; ++z)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 5; ++y) step.push_back({x, y, z});
  for (int y = 0; y < 4; ++y) step.push_back({4, y, 4});
  // Keeps the positions with at least two coordinates equal to 4: the centre and its six face
  // neighbours.
  for (int z = 3; z < 6; ++z)
    for (int y = 3; y < 6; ++y)
      for (int x = 3; x < 6; ++x)
        if ((x == 4) + (y == 4) + (z == 4) >= 2) buried.push_back({x, y, z});
  const Case cases[] = {
    {"alone", {}, false, {0, 0, 0}},
    {"floor", floor, false, {0, 1, 0}},
    {"step edge", step, false, {r2, r2, 0}},
    {"only diagonals empty, 6", buried, false, {0, 0, 0}},
    {"only diagonals empty, 26", buried, true, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    Collection c(1);
    SetVoxel(c.Layer(0), 0, 4, 4, 4);
    for (const auto& v : k.solid) SetVoxel(c.Layer(0), 0, v[0], v[1], v[2]);
    TVector3<float> n;
    CalcVoxelNormalFromNeighbours(c.head->GetLodRecord(0), n, {4, 4, 4}, k.all26, nullptr);
    if (std::string(k.what) == "only diagonals empty, 26") {
      // The 20 empty diagonals of a plus-shaped clump cancel pairwise too; a
      // missing corner breaks the balance.
      EXPECT_EQ(n.x, 0.0f);
      // With (5, 5, 5) filled, its opposite (3, 3, 3) is no longer cancelled, so the normal points
      // along (-1, -1, -1). Its absolute parts then sum to about 1.73, well over the limit.
      SetVoxel(c.Layer(0), 0, 5, 5, 5);
      CalcVoxelNormalFromNeighbours(c.head->GetLodRecord(0), n, {4, 4, 4}, true, nullptr);
      EXPECT_GT(std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z), 0.5f);
      // The corner is no face neighbour, so the 6-neighbour result remains zero.
      CalcVoxelNormalFromNeighbours(c.head->GetLodRecord(0), n, {4, 4, 4}, false, nullptr);
      EXPECT_EQ(std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z), 0.0f);
      continue;
    }
    EXPECT_NEAR(n.x, k.n.x, 1e-4f) << k.what;
    EXPECT_NEAR(n.y, k.n.y, 1e-4f) << k.what;
    EXPECT_NEAR(n.z, k.n.z, 1e-4f) << k.what;
  }
  // A degenerate clip box counts as none.
  Collection c(1);
  SetVoxel(c.Layer(0), 0, 4, 4, 4);
  const Box3<int> flat = KmBoxIMake(0, 0, 0, 8, 0, 8);
  TVector3<float> n;
  CalcVoxelNormalFromNeighbours(c.head->GetLodRecord(0), n, {4, 4, 4}, false, &flat);
  EXPECT_EQ(n.x, 0.0f);
  // The box starts at x = 4, so the empty voxel at x = 3 is ignored while the one at x = 5 still
  // counts. The y and z neighbours lie inside and cancel.
  const Box3<int> clip = KmBoxIMake(4, 0, 0, 8, 8, 8);
  CalcVoxelNormalFromNeighbours(c.head->GetLodRecord(0), n, {4, 4, 4}, false, &clip);
  EXPECT_NEAR(n.x, 1.0f, 1e-6f) << "the -x neighbour is clipped away";
}

TEST(Normals, GenNormalsWritesExchangedWordsAndItsBox)
{
  Collection c(2);
  ASSERT_EQ(c.Bind(11, 22), 0);
  Box3<int> out;
  EXPECT_FALSE(c.head->GenNormals(nullptr, false, &out)) << "no source data";
  // A floor slab 2 voxels thick from x = 8 on: the top voxels get (0, 1, 0).
  for (int z = 0; z < 4; ++z)
    for (int x = 8; x < 12; ++x)
      for (int y = 0; y < 2; ++y) SetVoxel(c.Layer(0), 0, x, y, z);
  // Filled with an unrelated box so the next check shows that the call replaces it. The result is
  // the bounds of the occupied 8x8x8 block, not of the slab itself.
  out = KmBoxIMake(1, 1, 1, 1, 1, 1);
  ASSERT_TRUE(c.head->GenNormals(nullptr, true, &out));
  EXPECT_EQ(out, KmBoxIMake(8, 0, 0, 16, 8, 8));
  const LayerLod& n16 = *c.Layer(11)->GetLod(0);
  EXPECT_EQ(GetAttrib16(n16, 9, 1, 1, 0), 0x7FC0) << "top face";
  // Layer position (10, 2, 1) is voxel (10, 1, 2), also on the top face away from the edges.
  // Without the exchange it would name a voxel above the slab.
  EXPECT_EQ(GetAttrib16(n16, 9, 1, 1, 0), GetAttrib16(n16, 10, 2, 1, 0));
  EXPECT_NE(GetAttrib16(n16, 8, 1, 1, 0), 0) << "the -x edge";

  // A box that covers only part of a block still reaches its voxels.
  Collection part(1);
  ASSERT_EQ(part.Bind(11, 22), 0);
  // A bar two voxels deep in z: at z = 0 the +z neighbour is solid and the -z one empty, while
  // both y neighbours are empty and cancel.
  for (int x = 0; x < 24; ++x) SetVoxel(part.Layer(0), 0, x, 0, 0), SetVoxel(part.Layer(0), 0, x, 0, 1);
  const Box3<int> some = KmBoxIMake(9, 0, 0, 11, 1, 1);
  ASSERT_TRUE(part.head->GenNormals(&some, false, &out));
  EXPECT_EQ(GetAttrib16(*part.Layer(11)->GetLod(0), 10, 0, 0, 0), 0xC040) << "(0, 0, -1)";
  EXPECT_EQ(GetAttrib16(*part.Layer(11)->GetLod(0), 17, 0, 0, 0), 0) << "outside the box's block";

  // Has neither occupancy voxels nor a normal layer bound to its slot.
  Collection bare(1);
  EXPECT_FALSE(bare.head->GenNormals(nullptr, false, &out));
}

TEST(ContentBounds, ModesAndLods)
{
  {
    Collection c(2);
    SetVoxel(c.Layer(0), 0, 5, 6, 7);
    Box3<int> out;
    EXPECT_EQ(c.head->GetContentAABB(out, 0, 0, false, nullptr, nullptr, false), KmBoxIMake(0, 0, 0, 8, 8, 8));
    EXPECT_EQ(c.head->GetContentAABB(out, 0, 0, true, nullptr, nullptr, false), KmBoxIMake(5, 6, 7, 6, 7, 8));
    // The translation stands in elements 12 to 14, so this matrix adds 100 to x and turns 5..6
    // into 105..106.
    const float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1};
    EXPECT_EQ(c.head->GetContentAABB(out, 0, 0, true, nullptr, shift, false), KmBoxIMake(105, 6, 7, 106, 7, 8));
    EXPECT_EQ(c.head->GetContentAABB(out, 0, 0, false, nullptr, nullptr, true), KmBoxIMake(0, 0, 0, 8, 8, 8));
  }
  {
    // Blocks only in LOD 2: boxes of edge 32.
    Collection c(3);
    SetVoxel(c.Layer(0), 2, 40, 0, 0);
    Box3<int> out;
    EXPECT_EQ(c.head->GetContentAABB(out, 0, 2, false, nullptr, nullptr, false), KmBoxIMake(32, 0, 0, 64, 32, 32));
    Collection empty(3);
    // out still holds the box of the collection above, so the check proves that empty content
    // overwrites it.
    empty.head->GetContentAABB(out, 0, 2, false, nullptr, nullptr, false);
    EXPECT_EQ(out, Box3<int>(true));
  }
  {
    // Dc-fast: LOD 0 reaches 40; a LOD 1 block reaching 48 is within one
    // LOD-1 block of it, one reaching 64 is not.
    for (int reach : {48, 64}) {
      Collection c(2);
      SetVoxel(c.Layer(0), 0, 39, 0, 0);
      // LOD 0 ends at 40 and a LOD 1 block is 16 wide, so the limit is 56. Voxel 46 lies in block
      // 32..48 and is ignored; voxel 62 lies in 48..64 and raises the bound to 64.
      SetVoxel(c.Layer(0), 1, reach - 2, 0, 0);
      Box3<int> out;
      c.head->GetContentAABBDcFast(out, 0, 1, false, nullptr, false);
      EXPECT_EQ(out.max.x, reach == 48 ? 40 : 64) << reach;
    }
  }
}

TEST(MaterialLods, MeanOverSurfaceChildren)
{
  struct Case
  {
    const char* what;
    bool solidChildren; // all eight children set (the 2x2x2 at the origin), else only (0,0,0)
    uint8_t values[8];
    uint32_t parent;
  };
  // The mean is taken over surface children only and rounds down: 4 x 15 / 8 = 7.5 gives 7. With
  // one occupied child the seven 4s are left out, so the result is 9 and not 37 / 8.
  const Case cases[] = {
    {"all surface", true, {15, 15, 15, 15, 0, 0, 0, 0}, 7},
    {"one surface child", false, {9, 4, 4, 4, 4, 4, 4, 4}, 9},
    {"all zero keeps the old bytes", true, {0, 0, 0, 0, 0, 0, 0, 0}, 3},
  };
  for (const Case& k : cases) {
    Collection c(2);
    ILayer* occ = c.Layer(0);
    for (int i = 0; i < 8; ++i)
      if (k.solidChildren || i == 0) SetVoxel(occ, 0, i & 1, (i >> 1) & 1, i >> 2);
    // The parent level of the occupancy has to exist before the material level is calculated from
    // it.
    ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(0), 0, 1, true, nullptr, false, 0), 0);
    ASSERT_EQ(c.Bind(30, 110), 0);
    ILayer* mat = c.Layer(30);
    Mask child{};
    for (int i = 0; i < 8; ++i) {
      const uint32_t e = ke::database::MortonIndex(i & 1, (i >> 1) & 1, i >> 2);
      // Two voxels share a byte: an even index takes the low half and an odd one the high half.
      child[e >> 1] |= uint8_t(k.values[i] << (4 * (e & 1)));
    }
    WriteMask(mat, 0, {0, 0, 0}, child);
    Mask old{};
    old[0] = 0x03;
    WriteMask(mat, 1, {0, 0, 0}, old);
    const int64_t n = c.head->_CalcLodMaterial4bit(c.head->GetSlotLayerId(30), 1, 0, nullptr);
    Mask parent{};
    ASSERT_TRUE(ReadMask(mat, 1, {0, 0, 0}, parent));
    EXPECT_EQ(parent[0] & 15, k.parent) << k.what;
    // A parent of 3 doubles as the mark of the case where nothing is written. A new case whose
    // mean is 3 would need its own expected count.
    EXPECT_EQ(n, k.parent == 3 ? 0 : 1) << k.what;
  }
  Collection c(2);
  ASSERT_EQ(c.Bind(30, 110), 0);
  // min.x is greater than max.x, so nothing is selected, and that is a result of 0 rather than an
  // error. A level the layer does not have gives -1.
  const Box3<int> inverted = KmBoxIMake(1, 0, 0, 0, 1, 1);
  EXPECT_EQ(c.head->_CalcLodMaterial4bit(c.head->GetSlotLayerId(30), 1, 0, &inverted), 0);
  EXPECT_EQ(c.head->_CalcLodMaterial4bit(c.head->GetSlotLayerId(30), 5, 0, nullptr), -1);
}

TEST(SkinLods, MergeRules)
{
  using S = _KmVPlotterHead::SkinCell;
  // Three entries in use; the fourth has weight 0 and is therefore free to take the next id.
  S cell{{1, 2, 3, 0}, {50, 40, 40, 0}};
  EXPECT_EQ(_KmVPlotterHead::MergeSkinCell(cell, 7, 40), 0);
  EXPECT_EQ(cell.id[3], 7);
  EXPECT_EQ(cell.weight[3], 40);
  EXPECT_EQ(_KmVPlotterHead::MergeSkinCell(cell, 8, 40), 1) << "four weights >= 40";
  // Id 2 is already in the cell, which returns -1 whatever weight is offered.
  EXPECT_EQ(_KmVPlotterHead::MergeSkinCell(cell, 2, 90), -1);
  // A weight of 0 is ignored and leaves the cell as it was.
  EXPECT_EQ(_KmVPlotterHead::MergeSkinCell(cell, 9, 0), 0);
  EXPECT_EQ(cell.id[3], 7);
}

TEST(SkinLods, ParentsKeepTheHeaviestIds)
{
  struct Case
  {
    const char* what;
    std::vector<std::pair<TVector3<int>, _KmVPlotterHead::SkinCell>> children;
    TVector3<int> parentAt;
    _KmVPlotterHead::SkinCell parent;
  };
  using S = _KmVPlotterHead::SkinCell;
  // A repeated id keeps its maximum, 200 here and not the sum 300. Of the weights 10 to 60 only
  // 60, 50, 40 and 30 stay, sorted from heaviest to lightest.
  const Case cases[] = {
    {"same id keeps its heaviest weight",
     {{{0, 0, 0}, S{{5, 0, 0, 0}, {200, 0, 0, 0}}}, {{1, 0, 0}, S{{5, 0, 0, 0}, {100, 0, 0, 0}}}},
     {0, 0, 0},
     S{{5, 0, 0, 0}, {200, 0, 0, 0}}},
    {"six ids, four heaviest in order",
     {{{0, 0, 0}, S{{1, 2, 3, 0}, {10, 20, 30, 0}}}, {{1, 1, 1}, S{{4, 5, 6, 0}, {40, 50, 60, 0}}}},
     {0, 0, 0},
     S{{6, 5, 4, 3}, {60, 50, 40, 30}}},
    // Only the parent's upper child block (y = 1 at LOD 0 is a separate
    // block of this layout) holds cells.
    {"upper block only", {{{2, 1, 2}, S{{9, 0, 0, 0}, {33, 0, 0, 0}}}}, {2, 0, 2}, S{{9, 0, 0, 0}, {33, 0, 0, 0}}},
  };
  for (const Case& k : cases) {
    Collection c(2);
    ASSERT_EQ(c.Bind(39, 120), 0);
    for (const auto& [p, cell] : k.children) _KmVPlotterHead::WriteSkinCell(c.head->GetLodRecord(0), 39, p, cell);
    ASSERT_EQ(c.head->RebuildLodsInAabb(c.head->GetSlotLayerId(39), 0, 1, true, nullptr, false, 0), 0) << k.what;
    // The fallback for a cell that cannot be read is all zeros, so a missing parent fails the
    // comparison.
    const S none{};
    const S got = _KmVPlotterHead::ReadSkinCell(c.head->GetLodRecord(1), 39, k.parentAt, none);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got.id[i], k.parent.id[i]) << k.what << " " << i;
      EXPECT_EQ(got.weight[i], k.parent.weight[i]) << k.what << " " << i;
    }
  }
  // At source level 1 (s = 2) only multiples of 4 are parent origins.
  Collection c(3);
  ASSERT_EQ(c.Bind(39, 120), 0);
  // Positions are in finest voxels: a level 2 parent spans 4, so the child at (2, 2, 2) belongs to
  // the parent at (0, 0, 0).
  _KmVPlotterHead::WriteSkinCell(c.head->GetLodRecord(1), 39, {2, 2, 2}, S{{4, 0, 0, 0}, {1, 0, 0, 0}});
  ASSERT_EQ(c.head->_CalcLodSkin(c.head->GetSlotLayerId(39), 2, nullptr), 0);
  const S none{};
  EXPECT_EQ(_KmVPlotterHead::ReadSkinCell(c.head->GetLodRecord(2), 39, {0, 0, 0}, none).id[0], 4);
  EXPECT_EQ(_KmVPlotterHead::ReadSkinCell(c.head->GetLodRecord(2), 39, {0, 0, 0}, none).weight[0], 1);
  // Level 0 has no finer level to be built from.
  EXPECT_EQ(c.head->_CalcLodSkin(c.head->GetSlotLayerId(39), 0, nullptr), -1);
}
