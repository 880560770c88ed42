/*
 * Tests the layer's BT iterators on an in-memory layer with two LODs: the order of the walk, box
 * limits, positions that only have finer BTs below them, and changes made during a walk. Tests put
 * BTs at chosen keys, walk an iterator and compare the keys or counts it yields.
 */
#include "Core/Tests/LogCapture.h"
#include "LayerManager.h"

#include <gtest/gtest.h>

using namespace ke::database;

namespace {

struct IteratorFixture : ::testing::Test
{
  std::unique_ptr<LayerManager> m = LayerManager::CreateInMemory(13);
  ILayer* layer = nullptr;

  void SetUp() override
  {
    layer = m->GetLayer(int32_t(m->AddLayer()));
    layer->AddLod(3, 0);
    layer->AddNextLod();
  }
  // The handle is local, so it is gone before a test starts to iterate.
  void Put(uint32_t lod, BtKey k)
  {
    BtHandle h;
    layer->GetBtForWrite(h, lod, k);
    h.GetMaskForWrite()[0] = 1;
  }
  // Walks the iterator to its end, so the caller cannot use it again without setting it up anew.
  template <typename TIt>
  static std::vector<BtKey> Visit(TIt& it)
  {
    std::vector<BtKey> keys;
    for (; it.IsValid(); it.Next()) keys.push_back(it.GetBtPosition());
    return keys;
  }
};

Box3<int> MakeBox(int x0, int y0, int z0, int x1, int y1, int z1)
{
  Box3<int> b;
  b.min = {x0, y0, z0};
  b.max = {x1, y1, z1};
  return b;
}

} // namespace

TEST_F(IteratorFixture, EmptyLayerIsInvalidAtOnce)
{
  ReadBtIterator it;
  EXPECT_FALSE(it.IsValid());
  ke::test::LogCapture log;
  layer->ReadBtIterator(it, 0, false);
  EXPECT_FALSE(it.IsValid());
  // The warning is once per process, so it may have come earlier.
  for (const auto& t : log.Texts())
    EXPECT_EQ(t, "BtIteratorImplementation::BtIteratorImplementation: rootAabb.IsValidVolume() not satisfied - "
                 "check the use of AABB iterator, provided AABB not a valid volume");
}

TEST_F(IteratorFixture, ChildrenInMortonOrder)
{
  // The base key is even on each axis, so the eight BTs form one 2x2x2 group. They are put in
  // descending order so that plain insertion order would fail the test. Bit 0 of c is x, bit 1 y
  // and bit 2 z: c = 5 is {3, 4, 7}.
  for (int c = 7; c >= 0; --c) Put(0, {2 + (c & 1), 4 + ((c >> 1) & 1), 6 + ((c >> 2) & 1)});
  ReadBtIterator it;
  layer->ReadBtIterator(it, 0, false);
  const std::vector<BtKey> keys = Visit(it);
  ASSERT_EQ(keys.size(), 8u);
  for (int c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(keys[size_t(c)], (BtKey{2 + (c & 1), 4 + ((c >> 1) & 1), 6 + ((c >> 2) & 1)}));
  }
}

TEST_F(IteratorFixture, BoxesAlignDown)
{
  // Fills keys -1 to 2 on each axis, so BTs exist on both sides of each box tested and a box that
  // is too wide shows up in the count.
  for (int32_t x = -1; x <= 2; ++x)
    for (int32_t y = -1; y <= 2; ++y)
      for (int32_t z = -1; z <= 2; ++z) Put(0, {x, y, z});
  struct Case
  {
    Box3<int> box;
    size_t expected;
    bool warns;
  };
  // Boxes are in voxels, 8 to a BT, with an exclusive max. A max of 12 goes down to 8 and leaves
  // one BT; a min of -3 goes down to -8, so x covers keys -1 and 0. The last box has its min above
  // its max and yields nothing, yet still warns.
  const Case cases[] = {
    {MakeBox(0, 0, 0, 16, 16, 16), 8, false},
    {MakeBox(0, 0, 0, 12, 12, 12), 1, true},
    {MakeBox(-8, -8, -8, 0, 0, 0), 1, false},
    {MakeBox(-3, 0, 0, 8, 8, 8), 2, true}, // the min side is aligned down too
    {MakeBox(5, 0, 0, 1, 8, 8), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ke::test::LogCapture log;
    ReadBtIterator it;
    layer->ReadBtIteratorAabb(it, 0, &c.box, false);
    const std::vector<BtKey> keys = Visit(it);
    EXPECT_EQ(keys.size(), c.expected);
    if (c.warns) {
      ASSERT_EQ(log.Texts().size(), 1u);
      // The message shows the box as it was passed in, not the aligned one.
      EXPECT_EQ(log.Texts()[0], fmt::format("Input AABB ({}, {}, {}, {}, {}, {}) not aligned to BT boundary (8). By "
                                            "default the iterator will align the input AABB down to prevent crashes "
                                            "in multithreaded code resulting from AABB overlaps.",
                                            c.box.min.x, c.box.min.y, c.box.min.z, c.box.max.x, c.box.max.y,
                                            c.box.max.z));
    } else {
      EXPECT_TRUE(log.Texts().empty());
    }
  }
  ReadBtIterator it;
  const Box3<int> negative = MakeBox(-8, -8, -8, 0, 0, 0);
  layer->ReadBtIteratorAabb(it, 0, &negative, false);
  ASSERT_TRUE(it.IsValid());
  EXPECT_EQ(it.GetBtPosition(), (BtKey{-1, -1, -1}));
}

// With the flag set, LOD 1 is walked where finer BTs lie below, even though it has no BTs itself.
// Halving the keys gives the parents: {5, 1, 0} becomes {2, 0, 0}.
TEST_F(IteratorFixture, ParentsAboveFinerBts)
{
  Put(0, {0, 0, 0});
  Put(0, {5, 1, 0});
  ke::database::BtIterator it;
  layer->BtIterator(it, 1, true);
  std::vector<BtKey> keys;
  for (; it.IsValid(); it.Next()) {
    EXPECT_FALSE(it.Exists());
    keys.push_back(it.GetBtPosition());
  }
  EXPECT_EQ(keys, (std::vector<BtKey>{{0, 0, 0}, {2, 0, 0}}));
  layer->BtIterator(it, 1, false);
  EXPECT_FALSE(it.IsValid());
  layer->BtIterator(it, 1, true);
  bool created = false;
  // Asking for a writable mask creates the missing BT, and only at the current position.
  it.GetMaskForWrite(created);
  EXPECT_TRUE(created);
  EXPECT_EQ(layer->GetBtCount(1), 1u);
}

// BTs of the group ahead that other handles erase or rewrite during the walk
// are seen as they are when the walk reaches them, and writes through the
// iterator land on the BT it stands on.
TEST_F(IteratorFixture, GroupChangedAheadOfTheWalk)
{
  auto key = [](int c) { return BtKey{c & 1, (c >> 1) & 1, (c >> 2) & 1}; };
  // Child 5 is left out, so the group has a gap from the start.
  for (int c = 0; c < 8; ++c)
    if (c != 5) Put(0, key(c));
  ke::database::BtIterator it;
  layer->BtIterator(it, 0, false);
  ASSERT_TRUE(it.IsValid());
  {
    // The iterator already stands on child 0, so children 3 and 6 are both changed ahead of it.
    BtHandle h;
    layer->GetBtForWrite(h, 0, key(3));
    h.Erase();
    layer->GetBtForWrite(h, 0, key(6));
    h.GetMaskForWrite()[2] = 6;
  }
  std::vector<BtKey> keys;
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    keys.push_back(k);
    ASSERT_TRUE(it.Exists());
    // Reverses key(), giving the child number back from the position.
    const int c = k.x | k.y << 1 | k.z << 2;
    EXPECT_EQ(it.GetMask()[2], c == 6 ? 6 : 0);
    // Byte 3 is written so that the check on byte 2 stays undisturbed. The loop after the walk
    // reads it back through separate handles.
    it.GetMaskForWrite()[3] = uint8_t(10 + c);
  }
  EXPECT_EQ(keys, (std::vector<BtKey>{key(0), key(1), key(2), key(4), key(6), key(7)}));
  for (const BtKey& k : keys) {
    ReadBtHandle r;
    layer->GetBt(r, 0, k);
    EXPECT_EQ(r.GetMask()[3], 10 + (k.x | k.y << 1 | k.z << 2));
  }
}

TEST_F(IteratorFixture, EraseWhileIterating)
{
  for (int32_t i = 0; i < 40; ++i) Put(0, {i * 3 - 50, i % 7, -i});
  EXPECT_EQ(layer->GetBtCount(0), 40u);
  ke::database::BtIterator it;
  layer->BtIterator(it, 0, false);
  size_t n = 0;
  // Next must still find the following BT after the current one was erased; n shows that none was
  // skipped.
  for (; it.IsValid(); it.Next(), ++n) it.EraseCurrentBt();
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(layer->GetBtCount(0), 0u);
  layer->BtIterator(it, 0, false);
  EXPECT_FALSE(it.IsValid());

  Put(0, {1, 1, 1});
  Put(0, {9, 1, 1});
  // The box covers BT keys 0 and 1, so the BT at x = 9 stays. The next call has its x range
  // reversed and must erase nothing.
  EXPECT_EQ(m->GetLayerLod(0, 0)->EraseBtsInAabb(MakeBox(0, 0, 0, 16, 16, 16)), 1u);
  EXPECT_EQ(m->GetLayerLod(0, 0)->EraseBtsInAabb(MakeBox(9, 0, 0, 0, 16, 16)), 0u);
  EXPECT_EQ(layer->GetBtCount(0), 1u);
}
