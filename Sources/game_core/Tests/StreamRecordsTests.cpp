/*
 * Checks the bookkeeping records behind streaming: finding a file record and its timelines by
 * position and level, handing out message blocks from a fixed pool, and resetting a client record.
 * The timeline test takes a file record from the shared R-atom manager and has to give it back at
 * the end. The pool and client record tests fill their objects, release them and compare
 * capacities, not just sizes, so memory that is still held shows up. Bad levels and block indices
 * are expected to come back as -1 or null with a line in the captured log.
 */
#include "game_core/Streaming/KmStreamRecords.h"

#include "kmRendScene/kmRendVolumeVideo.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

TEST(StreamGeomRecord, FileLookupAndTimelines)
{
  int marker = 0;
  KmStreamGeomRec none;
  KmStreamGeomRecord(none, 123456, &marker, 77);
  EXPECT_EQ(none.file, nullptr);
  EXPECT_EQ(none.user, &marker);
  EXPECT_EQ(none.timestamp, 77u);
  // Id 123456 matches no file record, so file is null and even a creating lookup has to return -1.
  EXPECT_EQ(KmStreamGeomTimeline(none, {1, 2, 3}, 0, true), -1);

  KERendVolume::_PrecompiledRAtomManag& manager = KERendVolume::RAtomManager();
  const int32_t id = manager.AllocFileRec();
  ASSERT_GE(id, 0);
  KmStreamGeomRec rec;
  KmStreamGeomRecord(rec, id, nullptr, 5);
  ASSERT_EQ(rec.file, manager.GetFileRec(id));

  // A lookup without create finds nothing and makes nothing.
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, 2, false), -1);
  EXPECT_EQ(rec.file->timelines.used, 0u);
  const int32_t made = KmStreamGeomTimeline(rec, {4, -5, 6}, 2, true);
  ASSERT_GE(made, 0);
  EXPECT_GE(rec.file->timelines.slots[made].capacity, 1u) << "room for the state that follows";
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, 2, false), made);
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, 2, true), made);
  // The same position at level 3 is a different key: it isn't found, and used stays 1.
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, 3, false), -1);
  EXPECT_EQ(rec.file->timelines.used, 1u);

  // Level 66 would alias level 2 in the position index.
  ke::test::LogCapture log;
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, 66, false), -1);
  EXPECT_EQ(KmStreamGeomTimeline(rec, {4, -5, 6}, UINT32_MAX, true), -1);
  ASSERT_EQ(log.Texts().size(), 2u);
  EXPECT_EQ(log.Texts()[0], "KmStreamGeomTimeline: level out of range (66)");
  EXPECT_EQ(rec.file->timelines.used, 1u);
  manager.ReleaseStreamRec(id);
}

TEST(MsgRecPool, BlocksInRangeOnly)
{
  _KmMsgRecPool pool(3);
  struct Case
  {
    // Three blocks make 0 to 2 valid. The two large values would turn negative if the index were
    // treated as signed, and would then pass a plain upper-bound check.
    uint32_t index;
    bool valid;
  } cases[] = {{0, true}, {2, true}, {3, false}, {0x80000000u, false}, {UINT32_MAX, false}};
  ke::test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    uint8_t* block = pool.GetBlock(c.index);
    if (c.valid) {
      // Blocks lie 2048 bytes apart, so index 2 starts at byte 4096, and its last byte must still
      // be readable and zero.
      EXPECT_EQ(block, pool.mBlocks + size_t(c.index) * 2048);
      EXPECT_EQ(block[2047], 0);
    } else {
      EXPECT_EQ(block, nullptr);
    }
  }
  ASSERT_EQ(log.Texts().size(), 3u);
  EXPECT_EQ(log.Texts()[0], "_KmMsgRecPool::GetBlock: block index out of range (3)");
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::err);

  _KmMsgRecPool empty;
  EXPECT_EQ(empty.GetBlock(0), nullptr);
}

TEST(MsgRecPool, ReleaseEmptiesEverything)
{
  auto pool = std::make_unique<_KmMsgRecPool>(2);
  pool->mFreeBlockCount = 2;
  pool->mFreeBlockHead = 1;
  pool->mRecords.assign(240, 7);
  pool->mRecordUsed.assign(1, 3);
  pool->mFurther.assign(4, 9);
  pool->GetBlock(1)[0] = 42;
  pool->Release();
  EXPECT_EQ(pool->mBlockCount, 0u);
  EXPECT_EQ(pool->mBlocks, nullptr);
  EXPECT_EQ(pool->mFreeBlockCount, 0u);
  // -1 marks an empty free list, as 0 is a valid block index.
  EXPECT_EQ(pool->mFreeBlockHead, -1);
  EXPECT_EQ(pool->mRecords.capacity(), 0u);
  EXPECT_EQ(pool->mRecordUsed.capacity(), 0u);
  EXPECT_EQ(pool->mFurther.capacity(), 0u);
  EXPECT_EQ(pool->GetBlock(0), nullptr);
  // Filled again and left to the destructor, which releases the same way.
  pool->mRecords.assign(8, 1);
}

TEST(StreamClientRec, ResetReleasesMemberByMember)
{
  // Under the sanitisers a byte-filled record would leak the buffers and pixels here.
  KmStreamClientRec rec;
  // The second round fills the record again after a reset, so the reset must leave the buffers and
  // bitmaps usable, not just empty.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (auto& b : rec.buffers) b.assign(100, 1);
    rec.value = 2.5;
    rec.stamp = 9;
    for (auto& e : rec.entries) {
      ASSERT_EQ(e.bitmaps[0].Create(8, 4, true, nullptr), 0);
      ASSERT_EQ(e.bitmaps[1].Create(2, 2, true, nullptr), 0);
      e.value = 1.0;
      e.stamp = -3;
    }
    KmStreamClientRecReset(rec);
    for (const auto& b : rec.buffers) EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(rec.value, 0.0);
    EXPECT_EQ(rec.stamp, 0);
    for (const auto& e : rec.entries) {
      for (const auto& bm : e.bitmaps) {
        EXPECT_EQ(bm.data, nullptr);
        EXPECT_EQ(bm.width, 0);
        EXPECT_EQ(bm.height, 0);
      }
      EXPECT_EQ(e.value, 0.0);
      EXPECT_EQ(e.stamp, 0);
    }
  }
  // Filled once more and left to the destructor.
  rec.buffers[1].assign(10, 1);
  ASSERT_EQ(rec.entries[15].bitmaps[1].Create(3, 3, true, nullptr), 0);
}
