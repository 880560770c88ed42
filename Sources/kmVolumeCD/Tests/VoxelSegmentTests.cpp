/*
 * Runs collision queries against voxel segments stored in an in-memory layer and checks which
 * voxels are visited, in what order, and what ends up in the contact record. Each test writes
 * voxels, describes the cells in a segment, builds a lookup over it and passes a primitive or a
 * hierarchy to VmVolumeCDIsect. A trace hook reports the visited voxels as spheres, and their
 * centres are collected in order. The contact record is shared by a whole test, so it has to be
 * cleared between queries whose results are judged separately.
 */
#include "CDTestShapes.h"

#include "kmVolumeCD/VmCDVSegm.h"

#include "Database/Private/LayerManager.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

using namespace ke::database;
using namespace cdtest;

namespace {

using Voxel = std::tuple<int32_t, int32_t, int32_t>;

// Collects voxel centres in the order of the visits; duplicates are kept, so tests can check order
// as well as repetition. Add is static to fit the hook and gets the log back through user.
struct TraceLog
{
  std::vector<Voxel> voxels;
  static void Add(const VmvSphi32& s, void* user)
  {
    static_cast<TraceLog*>(user)->voxels.emplace_back(s.x, s.y, s.z);
  }
};

// Cells of edge E = 256 (LOD 1 BTs), BTs of 128 (LOD 0), voxels of 16.
struct VoxelSegment : ::testing::Test
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  ILayer* layer = nullptr;
  TraceLog trace;
  VmCDRec rec;

  void SetUp() override
  {
    layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(7, 0);
    layer->AddLod(7, 1);
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    KmVSegmSetVoxelTrace(&TraceLog::Add, &trace);
  }
  // The hook holds a pointer to this fixture's trace, which goes away after the test.
  void TearDown() override { KmVSegmSetVoxelTrace(nullptr, nullptr); }

  // Marks the cell at world position p present and sets one byte of the
  // LOD 0 BT's mask there.
  void PutByte(int32_t x, int32_t y, int32_t z, int byteIndex, uint8_t value)
  {
    BtHandle up;
    // The shift rounds down for negative positions too. Without this coarser BT the walk takes the
    // cell as empty and clears its bit, whatever the finer level holds.
    layer->GetBtForWrite(up, 1, BtKey{x >> 8, y >> 8, z >> 8});
    up.GetMaskForWrite()[0] |= 1;
    BtHandle h;
    layer->GetBtForWrite(h, 0, BtKey{x >> 7, y >> 7, z >> 7});
    // Bits are added and never cleared, so several calls can fill the same BT.
    h.GetMaskForWrite()[byteIndex] |= value;
  }
  // Sets the voxel at voxel coordinates (world / 16).
  void PutVoxel(int32_t vx, int32_t vy, int32_t vz)
  {
    // The mask nests 2 x 2 x 2 groups three times: bit 2 of each local coordinate picks the word,
    // bit 1 the byte, bit 0 the bit. Voxel (5, 2, 0) has word 1, byte 2 and bit 1, so byte 10 gets
    // the value 2.
    const int lx = vx & 7, ly = vy & 7, lz = vz & 7;
    const int w = (lx >> 2) | ((ly >> 2) << 1) | ((lz >> 2) << 2);
    const int b = ((lx >> 1) & 1) | (((ly >> 1) & 1) << 1) | (((lz >> 1) & 1) << 2);
    const int i = (lx & 1) | ((ly & 1) << 1) | ((lz & 1) << 2);
    PutByte(vx * 16, vy * 16, vz * 16, 8 * w + b, uint8_t(1u << i));
  }
  static _KmVSegm Segment(int nx, int ny, int nz, uint64_t cellMask)
  {
    _KmVSegm s{};
    // The counts are stored less one in two bits each, so nx, ny and nz must lie between 1 and 4.
    // The 4 at bit 12 stands for cells of 256, and the origin stays at cell (0, 0, 0).
    s.flags = (4u << 12) | (uint32_t(nx - 1) << 17) | (uint32_t(ny - 1) << 19) | (uint32_t(nz - 1) << 21);
    s.cellMask = cellMask;
    return s;
  }
};

} // namespace

TEST_F(VoxelSegment, GeometryOfBothWalks)
{
  _KmVSegm seg = Segment(2, 1, 1, 3);
  _KmVSegmLookup lookup(&seg, layer, nullptr);
  EXPECT_EQ(lookup.cellRadius >> 4, 14); // the primitive walks' voxel sphere
  EXPECT_EQ((lookup.cellRadius >> 4) * 16, 224);
  _KmVSegmHieWalk walk;
  _KmVSegmHieWalk::Init(walk, lookup);
  // The hierarchy walk uses a voxel radius of 13, one less than the primitive walks; less the half
  // edge 8 this leaves the excess of 5.
  EXPECT_EQ(walk.voxelRadius, 13);
  EXPECT_EQ(walk.voxelRadiusExcess, 5);
  EXPECT_EQ(walk.CellRadius(), 208);
  EXPECT_EQ(walk.sphere[0], 256);
  EXPECT_EQ(walk.sphere[1], 128);
  EXPECT_EQ(walk.sphere[2], 128);
  // The box of 512 x 256 x 256 has a half diagonal of about 313.5; with the excess of 5 for voxel
  // spheres that stand out of their cubes this needs 319.
  EXPECT_EQ(walk.sphere[3], 319);
  EXPECT_EQ(walk.voxelEdge, 16);
  EXPECT_EQ(walk.halfVoxelEdge, 8);
}

TEST_F(VoxelSegment, ByteBitsAndChildrenInTheirOrders)
{
  // A full byte: the fixed bit order whatever the query's side.
  PutByte(0, 0, 0, 0, 0xFF);
  _KmVSegm seg = Segment(1, 1, 1, 1);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    // A radius of 1000 reaches the whole cell, so nothing is culled and the trace shows the pure
    // order of iteration.
    VmVolumeCDIsect(VmvSphf32{200, 200, 200, 1000}, lookup, rec, 0);
  }
  std::vector<int> bits;
  // Turns a centre back into its bit number: voxel centres lie at 8 and 24, so (24, 8, 8) gives
  // bit 1.
  for (const auto& [x, y, z] : trace.voxels) bits.push_back((x - 8) / 16 + 2 * ((y - 8) / 16) + 4 * ((z - 8) / 16));
  EXPECT_EQ(bits, (std::vector<int>{2, 3, 6, 7, 0, 1, 4, 5}));

  // Bit 0 of every byte of word 0; the query on the high side of the word's
  // centre (32) in x only visits the bytes as 1, 0, 3, 2, 5, 4, 7, 6.
  trace.voxels.clear();
  // Byte 0 is full already from the first part; the other bytes get their bit 0.
  for (int b = 1; b < 8; ++b) PutByte(0, 0, 0, b, 1);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(VmvSphf32{40, 10, 10, 1000}, lookup, rec, 0);
  }
  std::vector<int> bytes;
  // Keeps only the bit 0 voxels, whose centres are 8 plus a multiple of 32 on each axis; the seven
  // other voxels of byte 0 drop out.
  for (const auto& [x, y, z] : trace.voxels)
    if ((x - 8) % 32 == 0 && (y - 8) % 32 == 0 && (z - 8) % 32 == 0)
      bytes.push_back((x - 8) / 32 + 2 * ((y - 8) / 32) + 4 * ((z - 8) / 32));
  ASSERT_GE(bytes.size(), 8u);
  bytes.resize(8);
  // Only x is on the high side, so the byte order is the plain one with its lowest bit flipped,
  // which takes the nearer byte of each pair first.
  EXPECT_EQ(bytes, (std::vector<int>{1, 0, 3, 2, 5, 4, 7, 6}));
}

TEST_F(VoxelSegment, CentrePlaneIteratesForwards)
{
  PutVoxel(0, 0, 0);
  PutVoxel(16, 0, 0);
  _KmVSegm seg = Segment(2, 1, 1, 3);
  const struct
  {
    float x;
    // The voxels have their centres at 8 and 264, in cells 0 and 1, and the segment's centre plane
    // is at x = 256. A query exactly on the plane counts as the low side; only beyond it, at 257,
    // is cell 1 visited first.
    int32_t firstX;
  } cases[] = {{256.0f, 8}, {257.0f, 264}, {100.0f, 8}};
  for (const auto& c : cases) {
    trace.voxels.clear();
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(VmvSphf32{c.x, 8, 8, 2000}, lookup, rec, 0);
    ASSERT_EQ(trace.voxels.size(), 2u) << c.x;
    EXPECT_EQ(std::get<0>(trace.voxels[0]), c.firstX) << c.x;
  }
}

TEST_F(VoxelSegment, EmptyCellsAndMasks)
{
  PutVoxel(0, 0, 0);
  // A zero cell mask makes no database move and records nothing.
  _KmVSegm none = Segment(2, 1, 1, 0);
  {
    _KmVSegmLookup lookup(&none, layer, nullptr);
    VmVolumeCDIsect(VmvSphf32{8, 8, 8, 100}, lookup, rec, 0);
    EXPECT_EQ(lookup.btMoves, 0u);
  }
  EXPECT_EQ(rec.mCount, 0);
  // Cell 1's coarser BT is absent: its bit goes and stays clear.
  _KmVSegm seg = Segment(2, 1, 1, 3);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(VmvSphf32{256, 8, 8, 1000}, lookup, rec, 0);
  }
  // The walk writes to the segment's own mask: 3 becomes 1, so a later query on this segment skips
  // cell 1 without asking the database.
  EXPECT_EQ(seg.cellMask, 1u);
  EXPECT_GT(rec.mCount, 0);
  // A BT without mask data contributes nothing.
  BtHandle up;
  layer->GetBtForWrite(up, 1, BtKey{2, 0, 0});
  up.GetMaskForWrite()[0] = 1;
  BtHandle empty;
  // x = 512 is BT 4 of edge 128 and BT 2 of edge 256, so both levels exist for this cell.
  layer->GetBtForWrite(empty, 0, BtKey{4, 0, 0});
  bool created = false;
  empty.SetSharedMask(0, true, created);
  _KmVSegm far = Segment(1, 1, 1, 1);
  // Cell x index 2 puts the segment's origin at 512. The query at 600 with its radius of 1000
  // reaches the whole cell, so an empty trace cannot come from the distance.
  far.xy = 2;
  trace.voxels.clear();
  {
    _KmVSegmLookup lookup(&far, layer, nullptr);
    VmVolumeCDIsect(VmvSphf32{600, 60, 60, 1000}, lookup, rec, 0);
  }
  EXPECT_TRUE(trace.voxels.empty());
}

TEST_F(VoxelSegment, EveryVoxelInReachOnceAgainstBruteForce)
{
  // A scattered 2 x 2 x 1 segment.
  std::vector<Voxel> occupied;
  for (int x = 0; x < 32; ++x)
    for (int y = 0; y < 32; ++y)
      for (int z = 0; z < 16; ++z)
        if ((x * 7 + y * 13 + z * 3) % 11 == 0) {
          PutVoxel(x, y, z);
          occupied.emplace_back(x * 16 + 8, y * 16 + 8, z * 16 + 8);
        }
  // The cell bit is x + 4 * y + 16 * z whatever the counts are, so 2 x 2 x 1 cells use bits 0, 1,
  // 4 and 5, which is 0x33.
  _KmVSegm seg = Segment(2, 2, 1, 0x33);
  // The last query has its centre outside the segment at x = -30; with 35 + 14 it still reaches
  // voxel centres at x = 8.
  const VmvSphf32 queries[] = {{250, 260, 100, 40}, {10, 10, 10, 100}, {500, 40, 250, 70}, {-30, 100, 100, 35}};
  for (const auto& q : queries) {
    trace.voxels.clear();
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    {
      _KmVSegmLookup lookup(&seg, layer, nullptr);
      VmVolumeCDIsect(q, lookup, rec, 0);
    }
    std::map<Voxel, int> seen;
    for (const auto& v : trace.voxels) ++seen[v];
    for (const auto& [v, n] : seen) EXPECT_EQ(n, 1);
    for (const auto& v : occupied) {
      const float dx = q.x - float(std::get<0>(v)), dy = q.y - float(std::get<1>(v)), dz = q.z - float(std::get<2>(v));
      // 14 is the voxel sphere's radius in the primitive walks. The check goes one way: a voxel in
      // reach must have been visited, while visits beyond the reach are no failure.
      const float R = q.r + 14.0f;
      if (dx * dx + dy * dy + dz * dz <= R * R) {
        EXPECT_EQ(seen.count(v), 1u) << q.x << "," << q.y;
      }
    }
    EXPECT_EQ(rec.mCount > 0, !seen.empty() && rec.mMaxDepth > 0.0f);
  }
}

TEST_F(VoxelSegment, CapsuleKernelBoundaryAndWalk)
{
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  const Capsulef caps = Caps(0, 0, 0, 1, 0, 0, 100, 10);
  // r_s + rc = 24: a contact inside, none exactly at the reach.
  EXPECT_EQ(VmVolumeCDIsect(caps, VmvSphi32{50, 23, 0, 14}, rec, 0), 1);
  EXPECT_EQ(VmVolumeCDIsect(caps, VmvSphi32{50, 24, 0, 14}, rec, 0), 0);
  EXPECT_EQ(VmVolumeCDTest(caps, VmvSphi32{50, 24, 0, 14}, 0), 1); // the level test passes at R
  EXPECT_EQ(VmVolumeCDTest(caps, VmvSphi32{50, 25, 0, 14}, 0), 0);
  EXPECT_EQ(VmVolumeCDTest(caps, VmvSphi32{-24, 0, 0, 14}, 0), 1); // the ends extended by R
  EXPECT_EQ(VmVolumeCDTest(caps, VmvSphi32{-25, 0, 0, 14}, 0), 0);

  PutVoxel(3, 0, 0);
  _KmVSegm seg = Segment(1, 1, 1, 1);
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    // The voxel's centre is (56, 8, 8), so the axis at y = 20 passes 12 away, within 5 + 14 = 19.
    // The later capsule at y = 60 passes 52 away and misses.
    VmVolumeCDIsect(Caps(0, 20, 8, 1, 0, 0, 100, 5), lookup, rec, 0);
  }
  EXPECT_GT(rec.mCount, 0);
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(Caps(0, 60, 8, 1, 0, 0, 100, 5), lookup, rec, 0);
  }
  EXPECT_EQ(rec.mCount, 0);
}

TEST_F(VoxelSegment, RayPointAndBoxWalks)
{
  PutVoxel(2, 0, 0);  // centre (40, 8, 8)
  PutVoxel(10, 0, 0); // centre (168, 8, 8)
  _KmVSegm seg = Segment(1, 1, 1, 1);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(Ray(-100, 8, 8, 1, 0, 0, 1000), lookup, rec, 0);
  }
  ASSERT_GT(rec.mCount, 0);
  // From x = -100 to the centre at 40 are 140 units, and the ray enters the sphere of radius 14 at
  // 126. The voxel at 168 lies behind and must not replace that.
  EXPECT_NEAR(rec.mNearestT, 140.0f - 14.0f, 0.01f); // the nearer voxel sphere
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(Ray(-100, 100, 8, 1, 0, 0, 1000), lookup, rec, 0);
  }
  EXPECT_EQ(rec.mCount, 0);

  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    // About 2.8 from the centre (40, 8, 8), well inside the voxel sphere; the later point at x =
    // 100 is 60 or more from both centres.
    VmVolumeCDIsect(Vec3f(42, 10, 8), lookup, rec, 0);
  }
  EXPECT_GT(rec.mCount, 0);
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(Vec3f(100, 10, 8), lookup, rec, 0);
  }
  EXPECT_EQ(rec.mCount, 0);

  VmCDRec::Clear(rec, 0.0f, 0.0f);
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(Box(168, 30, 8, 20, 10, 20), lookup, rec, 0);
  }
  EXPECT_GT(rec.mCount, 0);
}

namespace {

VmvHierarchyElm* Sph(float x, float y, float z, float r, VmvHierarchyElm* next = nullptr,
                     VmvHierarchyElm* children = nullptr)
{
  const VmvSphf32 s{x, y, z, r};
  return VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, next, children, &s);
}

} // namespace

TEST_F(VoxelSegment, HierarchyWalkCountsDebugShapesAndLimits)
{
  // Two occupied bytes in one word (bytes 0 and 1 of word 0).
  PutByte(0, 0, 0, 0, 0x01);
  PutByte(0, 0, 0, 1, 0x01);
  _KmVSegm seg = Segment(1, 1, 1, 1);
  VmvHierarchyElm* tree = Sph(20, 8, 8, 60);
  ASSERT_NE(tree, nullptr);

  VmCDDebugList list;
  rec.mDebugList = &list;
  int32_t found;
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    found = VmVolumeCDIsect(tree, lookup, rec, 0);
    // Has to be compared while the lookup is alive, as it keeps the count of moves.
    EXPECT_EQ(rec.mDbMoves, lookup.btMoves);
    EXPECT_GT(rec.mDbMoves, 0u);
  }
  // The hierarchy walk returns 0 even with contacts; the result is read from the record.
  EXPECT_EQ(found, 0);
  EXPECT_EQ(trace.voxels.size(), 2u);
  EXPECT_GT(rec.mCount, 0);
  // One segment box (blue), one cell box (red) for the pair.
  const auto boxes = std::count_if(list.begin(), list.end(), [](const VmCDDebugShape& s) { return s.mType == 3; });
  EXPECT_EQ(boxes, 2);

  // The count limit stops after the first byte with a contact.
  trace.voxels.clear();
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // Both voxels are in reach of the tree, as the first run showed, so a single visit means that
  // the limit ended the walk.
  rec.mCountLimit = 1;
  {
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    VmVolumeCDIsect(tree, lookup, rec, 0);
  }
  EXPECT_EQ(trace.voxels.size(), 1u);

  // Debug spheres: one call of every 13 draws.
  int drawn = 0;
  // Any 26 calls in a row contain exactly two drawing ones, so the test does not depend on where
  // the counter stood before.
  for (int i = 0; i < 26; ++i) {
    VmCDDebugList l;
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    rec.mDebugList = &l;
    _KmVSegmLookup lookup(&seg, layer, nullptr);
    _KmVSegmHieWalk walk;
    _KmVSegmHieWalk::Init(walk, lookup);
    const int32_t corner[3] = {0, 0, 0};
    // 0x81 has bits 0 and 7 set, which makes two voxels and so two spheres in a call that draws.
    _VmVolumeCDHieVSegmElmHelper::SphereVsVoxels(walk, VmvSphf32{8, 8, 8, 10}, 0x81, corner, rec, 0);
    const auto spheres = std::count_if(l.begin(), l.end(), [](const VmCDDebugShape& s) { return s.mType == 1; });
    if (spheres) {
      EXPECT_EQ(spheres, 2);
      ++drawn;
    }
  }
  EXPECT_EQ(drawn, 2);
  VmvHierarchyElm::ReleaseTree(tree);
}

TEST_F(VoxelSegment, HierarchyElementsSplitByTheirSize)
{
  PutVoxel(0, 0, 0);
  _KmVSegm seg = Segment(1, 1, 1, 1);
  _KmVSegmLookup lookup(&seg, layer, nullptr);
  _KmVSegmHieWalk walk;
  _KmVSegmHieWalk::Init(walk, lookup);
  const int32_t bt[4] = {64, 64, 64, 104};
  int32_t centre[3];
  // Sizes: the truncated radius; a sub-unit radius gives 0.
  VmvHierarchyElm* big = Sph(64, 64, 64, 150.7f);
  VmvHierarchyElm* tiny = Sph(8, 8, 8, 0.8f);
  EXPECT_EQ(_VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*big, bt, 0, centre), 150);
  // 0.8 is cut to 0, the same answer as for an element without a test, so the tiny sphere gives no
  // contact although its centre lies on a voxel's centre.
  EXPECT_EQ(_VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*tiny, bt, 0, centre), 0);
  {
    _KmVSegmLookup l2(&seg, layer, nullptr);
    VmVolumeCDIsect(tiny, l2, rec, 0);
  }
  EXPECT_EQ(rec.mCount, 0);

  // A face gives 0 and one notice per process.
  kmtest::GLogCapture log;
  VmvFacef32 face{};
  VmvHierarchyElm* f = VmvHierarchyElm::Create(VmvHierarchyElm::kFace, nullptr, nullptr, &face);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(_VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*f, bt, 0, centre), 0);
  EXPECT_EQ(_VmVolumeCDHieVSegmElmHelper::TestHiePrimVPrim(*f, bt, 0, centre), 0);
  // At most one and not exactly one, because the notice may have been used up earlier in the same
  // process.
  EXPECT_LE(log.Count("TestHiePrimVPrim not finished"), 1u);

  // A parent larger than the segment sphere hands its children on; the
  // children reach the voxel.
  VmvHierarchyElm* parent = Sph(100, 100, 100, 400, nullptr, Sph(8, 8, 8, 20));
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  trace.voxels.clear();
  {
    _KmVSegmLookup l3(&seg, layer, nullptr);
    VmVolumeCDIsect(parent, l3, rec, 0);
  }
  EXPECT_EQ(trace.voxels.size(), 1u);
  EXPECT_GT(rec.mCount, 0);
  for (auto* e : {big, tiny, f, parent}) VmvHierarchyElm::ReleaseTree(e);
}
