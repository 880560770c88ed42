/*
 * Exercises the in-memory BT storage through its handles: what a read leaves behind, how a first
 * BT marks its ancestors, how masks move between shared dictionary entries and private copies, and
 * which keys are refused. The fixture joins a two-entry dictionary, a limiter and the storage
 * built on both. A test binds a handle to a key, changes the BT through it, then compares state
 * words, counters and dictionary reference counts. Deduplication and the removal of empty nodes
 * show once a handle is released, so handles often live in inner blocks.
 */
#include "BtMaskStore.h"
#include "Core/Tests/LogCapture.h"
#include "LoadLimiter.h"
#include "MemoryBtStorage.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ke::database;

namespace {

// A mask's position in this vector is the state word of a BT that shares it: 0 for the empty mask,
// 1 for the full one.
std::vector<BtMask> EmptyAndFull()
{
  BtMask full;
  full.fill(0xFF);
  return {BtMask{}, full};
}

struct StorageFixture : ::testing::Test
{
  // The storage is built on the dictionary and the limiter, so it is declared last and destroyed
  // first.
  BtMaskStore dict{EmptyAndFull()};
  LoadLimiter limiter{~0ull};
  MemoryBtStorage storage{dict, limiter};
};

} // namespace

TEST_F(StorageFixture, ReadsCreateNothingWritesCreateTheBt)
{
  {
    ReadBtHandle h = storage.GetBt(0, {3, 4, 5});
    EXPECT_FALSE(h.Exists());
    EXPECT_EQ(h.GetMask(), nullptr);
    EXPECT_EQ(h.GetStateWord(), kNoBt);
    EXPECT_FALSE(h.HasBtOrChildren(false));
  }
  EXPECT_EQ(storage.GetNodeCount(0), 0u);
  const Box3<int> empty = storage.GetAabb();
  // With nothing stored the box is inverted, min above max, which no box around a real key can be.
  EXPECT_GT(empty.min.x, empty.max.x);

  BtHandle w = storage.GetBtForWrite(0, {3, 4, 5});
  bool created = false;
  uint8_t* m = w.GetMaskForWrite(created);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(created);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(m[i], 0);
  EXPECT_EQ(storage.GetBtCount(0), 1u);
  EXPECT_EQ(w.GetMaskForWrite(created), m);
  EXPECT_FALSE(created);
  EXPECT_EQ(storage.GetBtCount(0), 1u);
  // The zeroed mask equals dictionary entry 0, yet its state word is a private one: the caller
  // still holds a pointer to write through.
  EXPECT_GE(w.GetStateWord(), kPrivateMaskBase);
  EXPECT_FALSE(w.IsMaskShared());
}

TEST_F(StorageFixture, TreeBitsUpToTheTopAndBack)
{
  const BtKey k{5, -3, 1000};
  {
    BtHandle w = storage.GetBtForWrite(0, k);
    w.GetMaskForWrite()[0] = 1;
  }
  // Every ancestor has data below; the box holds the top key.
  BtKey a = k;
  for (uint32_t lod = 1; lod < kStorageLodCount; ++lod) {
    // The shift rounds towards minus infinity, so negative keys settle at -1 and not 0: x goes 5,
    // 2, 1, 0 while y goes -3, -2, -1, -1.
    a = {a.x >> 1, a.y >> 1, a.z >> 1};
    ReadBtHandle h = storage.GetBt(lod, a);
    EXPECT_TRUE(h.HasBtOrChildren(true)) << "LOD " << lod;
    EXPECT_FALSE(h.Exists());
  }
  const Box3<int> box = storage.GetAabb();
  // The box is kept in keys of the coarsest LOD, with max exclusive: y = -1 alone gives -1..0.
  EXPECT_EQ(box.min.x, a.x);
  EXPECT_EQ(box.max.x, a.x + 1);
  EXPECT_EQ(box.min.y, -1);
  EXPECT_EQ(box.max.y, 0);

  {
    BtHandle w = storage.GetBtForWrite(0, k);
    w.Erase();
    EXPECT_FALSE(w.Exists());
  }
  for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) EXPECT_EQ(storage.GetNodeCount(lod), 0u) << "LOD " << lod;
  EXPECT_EQ(storage.GetBtCount(0), 0u);
  const Box3<int> kept = storage.GetAabb();
  EXPECT_EQ(kept.min.y, -1); // the box never shrinks
}

TEST_F(StorageFixture, GroupKeepsParentBitUntilLastBtGoes)
{
  // Keys 0 and 1 both halve to 0, so the two BTs share one parent, whose bit may clear only when
  // the second is erased.
  BtHandle a = storage.GetBtForWrite(0, {0, 0, 0});
  BtHandle b = storage.GetBtForWrite(0, {1, 0, 0});
  a.GetMaskForWrite();
  b.GetMaskForWrite();
  ReadBtHandle parent = storage.GetBt(1, {0, 0, 0});
  a.Erase();
  EXPECT_TRUE(parent.HasBtOrChildren(true));
  b.Erase();
  EXPECT_FALSE(parent.HasBtOrChildren(true));
}

TEST_F(StorageFixture, CopyOnWriteAndSharedMasks)
{
  BtHandle h = storage.GetBtForWrite(0, {1, 1, 1});
  bool created = false;
  h.SetSharedMask(1, false, created);
  EXPECT_TRUE(created);
  // Fullness is read from the state word, here the full entry's index. After the copy below the
  // bytes are still 0xFF, but IsFull turns false because the word is private.
  EXPECT_TRUE(h.IsFull());
  EXPECT_EQ(storage.GetSharedBtCount(0), 1u);
  EXPECT_EQ(dict.GetRefCount(1), 1u); // binding takes a reference

  h.SetSharedMask(0, false, created); // present and no replace: unchanged
  EXPECT_FALSE(created);
  EXPECT_EQ(h.GetStateWord(), 1u);

  // Asking to write a shared BT first copies the dictionary mask into a private one and drops the
  // dictionary reference, so other BTs on that entry keep their data. The BT already existed,
  // hence created is false.
  uint8_t* m = h.GetMaskForWrite(created);
  EXPECT_FALSE(created);
  EXPECT_EQ(m[17], 0xFF);
  EXPECT_FALSE(h.IsMaskShared());
  EXPECT_FALSE(h.IsFull());
  EXPECT_EQ(storage.GetSharedBtCount(0), 0u);
  EXPECT_EQ(dict.GetRefCount(1), 0u);

  h.SetSharedMask(0, true, created);
  EXPECT_EQ(h.GetStateWord(), 0u);
  EXPECT_EQ(storage.GetSharedBtCount(0), 1u);
  EXPECT_EQ(dict.GetRefCount(0), 1u);
  h.Erase();
  EXPECT_EQ(dict.GetRefCount(0), 0u);
  EXPECT_EQ(storage.GetSharedBtCount(0), 0u);
  EXPECT_EQ(storage.GetBtCount(0), 0u);

  ke::test::LogCapture log;
  // An index past the dictionary is refused with one log line, and the erased BT is not brought
  // back.
  h.SetSharedMask(7, true, created);
  EXPECT_FALSE(h.Exists());
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0], "MemoryBtStorage::SetSharedMask: 7 is not a dictionary entry (dictionary holds 2)");
}

TEST_F(StorageFixture, DeduplicationOnRelease)
{
  struct Case
  {
    uint8_t flag;
    uint32_t expectedState; // kNoBt stands for "a private mask"
  };
  const Case cases[] = {{1, 1u}, {0, kNoBt}};
  int32_t x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flag));
    storage.SetDeduplicateMasks(c.flag);
    // Both cases use the same storage, so the count carries over: the first case takes it from 0
    // to 1, the second must leave it at 1.
    const uint64_t sharedBefore = storage.GetSharedBtCount(0);
    {
      // The comparison with the dictionary happens when the handle is released, so this block has
      // to end before the state word is read.
      BtHandle h = storage.GetBtForWrite(0, {x, 0, 0});
      std::memset(h.GetMaskForWrite(), 0xFF, 64);
    }
    ReadBtHandle r = storage.GetBt(0, {x, 0, 0});
    if (c.expectedState == kNoBt) {
      EXPECT_GE(r.GetStateWord(), kPrivateMaskBase);
      EXPECT_EQ(storage.GetSharedBtCount(0), sharedBefore);
    } else {
      EXPECT_EQ(r.GetStateWord(), c.expectedState);
      EXPECT_EQ(storage.GetSharedBtCount(0), sharedBefore + 1);
    }
    x += 8;
  }
}

TEST_F(StorageFixture, FlagsWithoutBtLeaveWithTheHandle)
{
  {
    BtHandle h = storage.GetBtForWrite(0, {9, 9, 9});
    // Flags live in the node but do not make a BT. Without a mask the node goes when the handle
    // does, and the flags with it; the second block adds a mask and they stay.
    h.SetFlags(0x42);
    EXPECT_EQ(h.GetFlags(), 0x42);
    EXPECT_FALSE(h.Exists());
  }
  EXPECT_EQ(storage.GetNodeCount(0), 0u);
  {
    BtHandle h = storage.GetBtForWrite(0, {9, 9, 9});
    h.SetFlags(0x42);
    h.GetMaskForWrite()[0] = 1;
  }
  EXPECT_EQ(storage.GetBt(0, {9, 9, 9}).GetFlags(), 0x42);
}

TEST_F(StorageFixture, KeysOutsideTheRangeAreRefused)
{
  ke::test::LogCapture log;
  // Without the check, x = 2^21 would land on the BT of x = 0.
  BtHandle h = storage.GetBtForWrite(0, {1 << 21, 0, 0});
  // The bad key is reported when a mask is requested, not when the handle is bound; the caller
  // gets null and nothing is stored.
  EXPECT_EQ(h.GetMaskForWrite(), nullptr);
  EXPECT_FALSE(h.Exists());
  EXPECT_EQ(storage.GetBtCount(0), 0u);
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0],
            "MemoryBtStorage::GetMaskForWrite: BT key out of range (2097152, 0, 0 at LOD 0; LOD 0 keys lie in "
            "-1048576..1048575)");
  // The range edges themselves are stored, at every LOD's own range.
  h.MoveTo({kBtKeyMax, kBtKeyMin, 0});
  ASSERT_NE(h.GetMaskForWrite(), nullptr);
  EXPECT_FALSE(storage.GetBt(0, {0, 0, 0}).Exists());
  // The range halves with each LOD. At LOD 29, -1048576 >> 29 is -1 and 1048575 >> 29 is 0, so -1
  // is stored and 1 is refused.
  BtHandle top = storage.GetBtForWrite(29, {0, -1, 0});
  EXPECT_NE(top.GetMaskForWrite(), nullptr);
  BtHandle beyond = storage.GetBtForWrite(29, {1, 0, 0});
  EXPECT_EQ(beyond.GetMaskForWrite(), nullptr);
}

TEST_F(StorageFixture, RebindToANewDictionary)
{
  BtMask pattern;
  pattern.fill(0x0F);
  {
    BtHandle h = storage.GetBtForWrite(0, {0, 0, 0});
    std::memcpy(h.GetMaskForWrite(), pattern.data(), 64);
    h.MoveTo({1, 0, 0});
    bool created = false;
    h.SetSharedMask(1, false, created);
  }
  auto masks = EmptyAndFull();
  masks.push_back(pattern);
  BtMaskStore next(masks);
  // Rebinding looks up every mask again: the private pattern is now found as entry 2 and becomes
  // shared, while the full BT stays on entry 1. References are counted in the new dictionary.
  storage.SetBtDictionary(next);
  EXPECT_EQ(storage.GetBt(0, {0, 0, 0}).GetStateWord(), 2u);
  EXPECT_EQ(storage.GetBt(0, {1, 0, 0}).GetStateWord(), 1u);
  EXPECT_EQ(storage.GetSharedBtCount(0), 2u);
  EXPECT_EQ(next.GetRefCount(2), 1u);
  EXPECT_EQ(std::memcmp(storage.GetBt(0, {0, 0, 0}).GetMask(), pattern.data(), 64), 0);
}

TEST_F(StorageFixture, AccessorsAndTableMemoryAreCounted)
{
  {
    BtHandle a = storage.GetBtForWrite(0, {0, 0, 0});
    ReadBtHandle b = storage.GetBt(0, {0, 0, 0});
    a.GetMaskForWrite();
    EXPECT_EQ(limiter.GetStats().accessors, 2u);
  }
  const LoadLimiterStats s = limiter.GetStats();
  EXPECT_EQ(s.accessors, 0u);
  EXPECT_EQ(s.peakAccessors, 2u);
  EXPECT_GT(s.currentLoad, 0u);
  EXPECT_GT(storage.GetMemoryUsage(), s.currentLoad);
}

TEST(MemoryBtStorage, StateWordsAndTheirTests)
{
  BtMask pattern;
  pattern.fill(0x42);
  auto masks = EmptyAndFull();
  masks.push_back(pattern);
  BtMaskStore dict(masks);
  LoadLimiter limiter(~0ull);
  MemoryBtStorage storage(dict, limiter);
  struct Case
  {
    const char* name;
    int bind; // -1 none, 0..2 dictionary entry, 3 private mask
    bool exists, full, noData, shared;
  };
  const Case cases[] = {
    {"no BT", -1, false, false, false, false},     {"empty entry", 0, true, false, true, true},
    {"full entry", 1, true, true, false, true},    {"shared entry", 2, true, false, false, true},
    {"private mask", 3, true, false, false, false},
  };
  int32_t x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BtHandle h = storage.GetBtForWrite(0, {x += 8, 0, 0});
    bool created = false;
    if (c.bind >= 0 && c.bind <= 2) h.SetSharedMask(uint32_t(c.bind), false, created);
    if (c.bind == 3) h.GetMaskForWrite()[0] = 1;
    const uint32_t word = h.GetStateWord();
    EXPECT_EQ(h.Exists(), c.exists);
    EXPECT_EQ(h.IsValid(), c.exists);
    if (!c.exists) {
      EXPECT_EQ(word, kNoBt);
      // The remaining tests describe a mask, so a key without a BT is checked no further.
      continue;
    }
    EXPECT_EQ(h.IsFull(), c.full);
    EXPECT_EQ(h.HasNoMaskData(), c.noData);
    EXPECT_EQ(h.IsMaskShared(), c.shared);
    if (c.bind <= 2) EXPECT_EQ(word, uint32_t(c.bind));
    else EXPECT_GE(word, kPrivateMaskBase);
    // Even the empty entry yields a pointer, into real mask bytes; null is left for keys without a
    // BT.
    EXPECT_EQ(h.GetMask() != nullptr, true);
  }
  EXPECT_EQ(storage.GetBtCount(0), 4u);
  EXPECT_EQ(storage.GetSharedBtCount(0), 3u);
  BtHandle none;
  EXPECT_TRUE(none.IsUnbound());
  EXPECT_FALSE(none.IsValid());
}
