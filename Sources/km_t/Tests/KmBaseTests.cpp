/*
 * Checks small base types: a pointer array guarded by a bit mask, a bounding box, an owner of a
 * file mapping, a job table read from raw bytes, and a slot allocator. The expectations
 * concentrate on boundaries, such as indices out of range, empty tables, repeated closing and
 * freeing, and the step at which storage grows.
 */
#include "KmBase.h"
#include "KmSlotTable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

TEST(TSparsePtrArray, GetChecksRangeAndBit)
{
  int a = 1, b = 2;
  int* items[64] = {};
  items[3] = &a;
  items[40] = &b;
  // One mask bit per item, 32 to a word: index 40 is bit 8 of word 1. Two words cover 64 items, so
  // index 64 is the first out of range.
  uint32_t bits[2] = {1u << 3, 0};
  TSparsePtrArray<int> array{items, 2, bits};
  EXPECT_EQ(array.Get(3), &a);
  EXPECT_EQ(array.Get(40), nullptr); // item present but its bit is clear
  bits[1] |= 1u << 8;
  EXPECT_EQ(array.Get(40), &b);
  EXPECT_EQ(array.Get(64), nullptr);
  EXPECT_EQ(array.Get(-1), nullptr);
}

TEST(Box3, InvalidBoxBecomesThePoint)
{
  Box3<int> zero;
  EXPECT_EQ(zero.min.x, 0);
  EXPECT_EQ(zero.max.z, 0);
  // The inverted limits let the first point set both corners; a zero box would keep the origin
  // inside.
  Box3<int> box(true);
  EXPECT_EQ(box.min.x, INT_MAX);
  EXPECT_EQ(box.max.y, INT_MIN);
  box.AddPoint({4, -5, 6});
  EXPECT_EQ(box.min.x, 4);
  EXPECT_EQ(box.min.y, -5);
  EXPECT_EQ(box.max.z, 6);
  box.AddPoint({-1, 0, 7});
  EXPECT_EQ(box.min.x, -1);
  EXPECT_EQ(box.max.x, 4);
  EXPECT_EQ(box.max.z, 7);
}

TEST(TMappedFile, CloseUnmapsAndClosesOnce)
{
  TMappedFile closed;
  EXPECT_EQ(closed.Close(), 0);

  char path[] = "/tmp/km_map_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the unlinked file alive, so nothing is left in /tmp even if a later
  // assertion ends the test.
  unlink(path);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  TMappedFile file;
  file.mMapping = fd;
  file.mViewSize = 4096;
  file.mView = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(file.mView, MAP_FAILED);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(file.mView, nullptr);
  EXPECT_EQ(file.mMapping, -1);
  // The first Close reset the view and the descriptor, so the second has nothing to release and
  // does not close a reused descriptor number.
  EXPECT_EQ(file.Close(), 0);

  TMappedFile badHandle;
  badHandle.mMapping = 100000; // not an open descriptor
  EXPECT_EQ(badHandle.Close(), -1);
}

// Byte image of a job table: the count at offset 0, then for record k a state at 44 + 72k and a
// key at 80 + 72k. The first 88 bytes reach the end of record 0's key, and further records add 72
// each. For 8 records that is 592 bytes, with the last key at 584..591.
struct JobTableBuffer
{
  std::vector<unsigned char> bytes;
  explicit JobTableBuffer(int32_t count) : bytes(88 + 72 * size_t(count > 0 ? count - 1 : 0), 0)
  {
    std::memcpy(bytes.data(), &count, 4);
  }
  void Record(int k, int32_t state, int64_t key)
  {
    std::memcpy(bytes.data() + 44 + 72 * k, &state, 4);
    std::memcpy(bytes.data() + 80 + 72 * k, &key, 8);
  }
  // The view points into bytes and owns nothing, so this buffer must outlive it.
  TJobTable View() const { return TJobTable{bytes.data(), bytes.size()}; }
};

TEST(TJobTable, FindSlotTakesTheSmallestFreeKey)
{
  JobTableBuffer table(8);
  // Slots with states 0, 5 and -1 can be taken. Those with 1, 4, 6 and -2 must be passed over
  // although their keys 1..4 are smaller than 20.
  const int32_t states[] = {1, 4, 6, -2, 0, 5, -1, 0};
  const int64_t keys[] = {1, 2, 3, 4, 30, 20, 20, -7};
  for (int k = 0; k < 8; ++k) table.Record(k, states[k], keys[k]);
  EXPECT_EQ(table.View().FindSlot(0), 5);   // keys 30, 20, 20: the first 20
  EXPECT_EQ(table.View().FindSlot(21), 4);  // 30
  EXPECT_EQ(table.View().FindSlot(-10), 7); // signed comparison
  EXPECT_EQ(table.View().FindSlot(31), -1);

  JobTableBuffer empty(0);
  EXPECT_EQ(empty.View().FindSlot(0), -1);
  // A count larger than the mapped bytes reads only the records that fit.
  JobTableBuffer lying(2);
  lying.Record(1, 0, 9);
  const int32_t huge = 1 << 30;
  std::memcpy(lying.bytes.data(), &huge, 4);
  // Record 0 is still all zero, so it is free with key 0 and beats key 9; a key equal to the
  // argument counts as a match.
  EXPECT_EQ(lying.View().FindSlot(0), 0);
  EXPECT_EQ(TJobTable{}.FindSlot(0), -1);
}

} // namespace

TEST(KmSlotTable, FreedSlotsComeBackFirstAndTheHighWaterFallsByOne)
{
  KmSlotTable t;
  EXPECT_EQ(t.Alloc(true), 0);
  EXPECT_EQ(t.Alloc(true), 1);
  EXPECT_EQ(t.Alloc(true), 2);
  t.Free(1);
  EXPECT_EQ(t.Alloc(true), 1);
  EXPECT_EQ(t.highWater, 3u);
  t.Free(7); // free or unknown: nothing
  t.Free(-1);
  EXPECT_EQ(t.count, 3u);

  struct Case
  {
    int32_t first, second;
    uint32_t afterFirst, afterSecond;
  };
  // Freeing the top slot lowers the mark by one. After 1 then 2 it stops at 2 although slot 1 is
  // free too, so the mark can lie above the last used slot.
  for (const Case& c : {Case{2, 1, 2, 1}, Case{1, 2, 3, 2}}) {
    KmSlotTable u;
    for (int i = 0; i < 3; ++i) u.Alloc(true);
    u.Free(c.first);
    EXPECT_EQ(u.highWater, c.afterFirst) << c.first << " then " << c.second;
    u.Free(c.second);
    EXPECT_EQ(u.highWater, c.afterSecond) << c.first << " then " << c.second;
  }
}

TEST(KmSlotTable, Growth)
{
  KmSlotTable t;
  for (int i = 0; i < 256; ++i) t.Alloc(false);
  EXPECT_EQ(t.capacity, 256u);
  EXPECT_EQ(t.bitWords, 8u);
  // The 257th slot triggers the growth, not the 256th; the mask keeps pace at capacity / 32 words.
  EXPECT_EQ(t.Alloc(false), 256);
  EXPECT_EQ(t.capacity, 512u);
  EXPECT_EQ(t.bitWords, 16u);
  KmSlotTable big;
  EXPECT_EQ(big.AllocBy1024(true), 0);
  EXPECT_EQ(big.capacity, 1024u);
  EXPECT_EQ(big.bitWords, 32u);
  EXPECT_TRUE(big.IsUsed(0));
  EXPECT_FALSE(big.IsValid(0)) << "cleared: used but empty";
}
