/*
 * Checks the storage under a stream and then the stream itself: slot tables, a growing bit buffer,
 * file and link records, R-atom timeline statistics and the manager that hands out stream records.
 * The file tests write a file in a temporary directory, open it as a record of a _StreamRec, and
 * then read the record's fields, its statistics and the captured log text. Records are addressed
 * by index, so the expected index of each open depends on how many records the same test has
 * opened before it. The statistics test fills the stream's timelines directly and opens no file.
 */
#include "km_t/KmSlotTable.h"
#include "kmRendScene/kmRendVolumeVideo.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace KERendVolume;
using rendtest::LogCapture;
using rendtest::TempDir;

namespace {

TEST(SlotTable, LastFreedFirstThenLowestNeverUsed)
{
  KmSlotTable t;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.Grow(true), i);
  EXPECT_EQ(t.capacity, 256u);
  EXPECT_FALSE(t.IsValid(0)) << "a used slot that holds no pointer";
  int dummy = 0;
  t.Set(2, &dummy);
  EXPECT_TRUE(t.IsValid(2));
  t.Free(1);
  t.Free(2);
  t.Free(2); // free already: nothing
  // Four slots less the two freed ones. The mark stays at 4 because slot 3 above them is still
  // used, and the second Free(2) must not lower the count again.
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.highWater, 4u);
  // Freed slots come back in reverse order of their release, 2 and then 1. With none left, the
  // next slot is the never used one at the mark, 4.
  EXPECT_EQ(t.Grow(true), 2);
  EXPECT_EQ(t.Grow(true), 1);
  EXPECT_EQ(t.Grow(true), 4);
  t.Free(4);
  EXPECT_EQ(t.highWater, 4u) << "freeing the top slot lowers the mark by one";
  EXPECT_FALSE(t.IsUsed(-1));
  EXPECT_FALSE(t.IsUsed(100000));

  KmSlotTable big;
  for (int i = 0; i < 513; ++i) ASSERT_EQ(big.GrowBy512(false), i);
  // Slot 512 no longer fits the first step of 512, so the table takes a second one. The used bits
  // fill 1024 / 32 = 32 words.
  EXPECT_EQ(big.capacity, 1024u);
  EXPECT_EQ(big.bitWords, 32u);
}

TEST(NonShrinkingBuffer, GrowsInWholeStepsOnly)
{
  tArray<uint64_t> b;
  // The size is given in bits, while capacity and used are in bytes: 10 bits need 2 bytes, and the
  // capacity is rounded up to a whole step of 1048576.
  ASSERT_EQ(b.Upsize(10, true, __FILE__, __LINE__, 20000000), 0);
  EXPECT_EQ(b.capacity, 1048576u);
  EXPECT_EQ(b.used, 2u);
  b.data[1] = 42;
  uint64_t* before = b.data;
  // 8 * 1048576 bits are exactly the 1048576 bytes at hand, so this is the largest size that still
  // fits; one bit more, as below, takes a second step.
  ASSERT_EQ(b.Upsize(8 * 1048576, false, __FILE__, __LINE__, 20000000), 0);
  EXPECT_EQ(b.data, before) << "a size that fits allocates nothing";
  EXPECT_EQ(b.used, 2u);
  ASSERT_EQ(b.Upsize(8 * 1048576 + 1, true, __FILE__, __LINE__, 20000000), 0);
  EXPECT_EQ(b.capacity, 2u * 1048576);
  // Element 1 occupies bytes 8 to 15, beyond the 2 bytes counted as used, so a growth has to carry
  // over more than the used part.
  EXPECT_EQ(b.data[1], 42u) << "contents move with a growth";
  ASSERT_EQ(b.Upsize(0, false, nullptr, 0, 20000000), 0);
  EXPECT_EQ(b.capacity, 2u * 1048576) << "never shrinks";
  // The largest 64-bit size would wrap round if it were simply rounded up to bytes. It has to fail
  // and leave the buffer as it was.
  EXPECT_EQ(b.Upsize(~uint64_t(0), false, nullptr, 0, 20000000), -1);
  EXPECT_EQ(b.capacity, 2u * 1048576);
}

// Each test gets a new stream and directory. Members are destroyed in reverse order, so the stream
// goes before the directory that holds its files.
class StreamRecTest : public ::testing::Test
{
protected:
  TempDir dir;
  std::unique_ptr<_StreamRec> stream = std::make_unique<_StreamRec>();
};

TEST_F(StreamRecTest, OpenRefusals)
{
  LogCapture log;
  const std::string file = dir.File("a.kevv", "abc");
  // A null error means that only the return value and the record count are checked for that case.
  const struct
  {
    const char* name;
    std::string path;
    int32_t mode;
    uint32_t flags;
    const char* error;
  } cases[] = {
      {"missing file", dir.Path() + "/missing.kevv", 16, 0, nullptr},
      {"mode", file, 5, 0, "_PrecompiledRAtomManag::OpenFile: Invalid streaming mode specified.\n"},
      {"rewrite without writing", file, 16, 1,
       "_PrecompiledRAtomManag::OpenFile: Can't rewrite file if not writing to file.\n"},
      {"unknown flag", file, 16, 0x40, "_PrecompiledRAtomManag::OpenFile: Unknown file mode flags (00000040).\n"},
      {"path at the limit", std::string(512, 'p'), 16, 0,
       "_PrecompiledRAtomManag::OpenFile: Path too long (512 bytes, at most 511).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // All cases share one stream, so a refused open that left a record behind would show up in the
    // count here and in the cases after it.
    EXPECT_EQ(OpenFile(*stream, c.path.c_str(), c.mode, c.flags, 0), -1);
    EXPECT_EQ(stream->fileCount, 0u) << "the record count is unchanged";
    if (c.error) {
      EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
    }
  }
  // Links are held to the same kind of limits as files: first a name that is too long, then an
  // unknown flag.
  EXPECT_EQ(OpenLink(*stream, std::string(600, 'n').c_str(), 17, 2, 255), -1);
  EXPECT_EQ(OpenLink(*stream, "link", 17, 0x1000, 255), -1);
  EXPECT_EQ(stream->fileCount, 0u);
}

TEST_F(StreamRecTest, ReadsThroughTheRamCopy)
{
  std::string bytes(65536 + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  const std::string path = dir.File("stream.kevv", bytes);
  LogCapture log;
  // 0x100 asks for the RAM copy and is not kept in the record's flags. The other two bits become
  // 0x2 and 0x4, which gives the 0x6 below.
  const int32_t f = OpenFile(*stream, path.c_str(), 16, 0x100 | 0x2 | 0x8, 9);
  ASSERT_EQ(f, 0);
  _FileRec& rec = stream->files[f];
  EXPECT_EQ(rec.ramSize, int64_t(bytes.size()));
  EXPECT_EQ(rec.ramBlockCount, 2u);
  EXPECT_EQ(rec.flags, 0x6u) << "bit 1 kept, bit 3 stored as bit 2";
  EXPECT_EQ(rec.userByte, 9);
  EXPECT_EQ(rec.frameDurationUs, 40000u);
  EXPECT_EQ(rec.timelinesOffset, -1);
  EXPECT_NE(log.Text().find("Going to open file \"" + path + "\" for streaming (reading).\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Successfully read 65,636 bytes to file RAM copy.\n"), std::string::npos);

  // An item spanning the two blocks, then a read that would pass the end.
  ASSERT_EQ(rec.Seek(65530), 0);
  uint8_t item[12];
  // Bytes 65530 to 65541 are read, six from the end of the first 65536-byte block and six from the
  // start of the second.
  ASSERT_EQ(rec.Read(item, 12, 1), 1u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(item[i], uint8_t((65530 + i) * 7)) << i;
  uint8_t rest[100];
  ASSERT_EQ(rec.Seek(65580), 0); // 56 bytes left
  // Of the 90 bytes asked for, one item of 30 fits into the remaining 56. The other 60 count as
  // not read, and the position moves by 30 only, to 65610.
  EXPECT_EQ(rec.Read(rest, 30, 3), 1u) << "only whole items before the end";
  EXPECT_EQ(rec.stats.bytesRead, 42u);
  EXPECT_EQ(rec.stats.bytesNotRead, 60u);
  EXPECT_EQ(rec.position, 65610);
  EXPECT_EQ(rec.prevPosition, 65580);
  EXPECT_EQ(rec.GetFileSize(false), int64_t(bytes.size()));

  // The log is emptied so that the statistics line found below can only come from Close.
  log.Clear();
  rec.Close();
  EXPECT_EQ(rec.ramBlocks, nullptr);
  EXPECT_NE(log.Text().find("Read ops:2 Bytes read:42 (failed:60) Blocks read:0\n"), std::string::npos);
}

TEST_F(StreamRecTest, EmptyFileOpensWithoutRamCopy)
{
  const std::string path = dir.File("empty.kevv", "");
  LogCapture log;
  // A failed RAM copy is logged but does not fail the open: the record exists, reads give 0 items,
  // and the link below gets index 1.
  ASSERT_EQ(OpenFile(*stream, path.c_str(), 16, 0x100, 0), 0);
  EXPECT_EQ(stream->files[0].ramSize, 0);
  EXPECT_NE(log.Text().find("Error: _PrecompiledRAtomManag::_FileRec::MakeRAMCopy: File seems to be empty or an error "
                            "occured before reading it's content.\n"),
            std::string::npos);
  uint8_t b;
  EXPECT_EQ(stream->files[0].Read(&b, 1, 1), 0u);

  // A link has no file; it is the client's record of streamed R-atoms.
  const int32_t link = OpenLink(*stream, "server", 17, 2, 255);
  ASSERT_EQ(link, 1);
  stream->files[link].SetTiming(TIMING_BY_CHANGE, 40000);
  EXPECT_EQ(stream->files[link].file, nullptr);
  EXPECT_EQ(stream->files[link].flags, 2u);
  EXPECT_STREQ(stream->files[link].path, "server");
  CloseFiles(*stream);
  EXPECT_EQ(stream->fileCount, 0u);
}

TEST_F(StreamRecTest, WritingModesOpenForUpdate)
{
  const std::string path = dir.File("out.kevv", "12345");
  ASSERT_EQ(OpenFile(*stream, path.c_str(), 2, 0, 0), 0);
  EXPECT_EQ(stream->files[0].GetFileSize(true), 5) << "r+b keeps the contents";
  // Record 0 still has the same file open, so the rewriting open gets the next index, 1.
  ASSERT_EQ(OpenFile(*stream, path.c_str(), 1, OPEN_REWRITE, 0), 1);
  EXPECT_EQ(stream->files[1].GetFileSize(true), 0) << "w+b rewrites";
  // The world driver's form: mode and flags in one word.
  const std::string in = dir.File("in.kevv", "xyz");
  // The word is split into mode 16 and flag 0x100, hence the RAM copy of 3 bytes. The user value
  // -1 is cut to a byte, 255.
  ASSERT_EQ(_PrecompiledRAtomManag::OpenFile(*stream, in.c_str(), 16 | 0x100, -1), 2);
  EXPECT_EQ(stream->files[2].ramSize, 3);
  EXPECT_EQ(stream->files[2].userByte, 255);
}

TEST_F(StreamRecTest, StreamInfoCountsAndBounds)
{
  StreamInfo info;
  // Without timelines the ranges stay inverted, with the minimum at the largest value and the
  // maximum at the smallest, so that the first real value replaces both.
  GetStreamInfo(*stream, info, false);
  EXPECT_EQ(info.summary.timeFrom, INT32_MAX);
  EXPECT_EQ(info.summary.timeTo, INT32_MIN);
  EXPECT_EQ(info.summary.mSdpMin, INT32_MAX);

  _RAtomTimelineMan& m = stream->timelines;
  // A parent at level 1 and one of its children at level 0; an empty timeline;
  // a corrupt one starting at a negative time.
  auto timeline = [&m](int32_t x, int32_t level, uint32_t states) -> _RAtomTimeline& {
    const int32_t slot = m.GetOrAlloc(x, x == 5 ? 5 : 0, x == 5 ? 5 : 0, int8_t(level), states);
    return m.slots[slot];
  };
  // A state is packed into one word, with its begin in the low 32 bits and its end in the high 32
  // bits.
  timeline(0, 1, 1).InsertAndGet(uint64_t(10) | uint64_t(50) << 32);
  _RAtomTimeline& two = timeline(1, 0, 2);
  two.InsertAndGet(uint64_t(20) | uint64_t(30) << 32);
  two.InsertAndGet(uint64_t(30) | uint64_t(40) << 32);
  timeline(5, 0, 0);
  // The cast through uint32_t is needed: a sign-extended -5 would fill the upper half with ones
  // and destroy the end time.
  timeline(-1, 0, 1).InsertAndGet(uint64_t(uint32_t(-5)) | uint64_t(5) << 32);

  GetStreamInfo(*stream, info, false);
  const StreamInfo::Summary& s = info.summary;
  // The timeline without states is counted apart, so x = 0, 1 and -1 make up the 3. Their states
  // are 1 + 2 + 1 = 4.
  EXPECT_EQ(s.geomTimelines, 3u);
  EXPECT_EQ(s.emptyTimelines, 1u);
  EXPECT_EQ(s.corruptTimelines, 1u) << "a negative first begin is corrupt without detail";
  EXPECT_EQ(s.states, 4u);
  EXPECT_EQ(s.timeFrom, -5);
  EXPECT_EQ(s.timeTo, 50);
  EXPECT_EQ(s.mSdpMin, 0);
  EXPECT_EQ(s.mSdpMax, 1);
  // The bounds are those of the finest R-atoms: the level-1 parent has a child.
  EXPECT_EQ(s.aabb[0], -8192);
  // The far edge comes from the empty timeline at x = 5, (5 + 1) * 8192, so a timeline without
  // states still widens the bounds.
  EXPECT_EQ(s.aabb[3], 6 * 8192);

  GetStreamInfo(*stream, info, true);
  // The detailed table is indexed by 13 + level. Index 13 holds level 0, with x = 1 and x = -1,
  // and index 14 the parent, whose edge is 2 * 8192.
  EXPECT_EQ(info.perSdp[13].geomTimelines, 2u);
  EXPECT_EQ(info.perSdp[13].negativeTimeStates, 1u);
  EXPECT_EQ(info.perSdp[14].aabb[3], 16384);
  EXPECT_EQ(info.total.statesWithoutData, 4u);
  EXPECT_EQ(info.summary.corruptTimelines, 1u);

  LogCapture log;
  PrintStreamInfo(info);
  EXPECT_NE(log.Text().find("  Time range:   (-5,50)\n"), std::string::npos);
  EXPECT_NE(log.Text().find("  corrupt RATLs:1\n"), std::string::npos);
  EXPECT_NE(log.Text().find("  Timing mode:  TIMING_FRAMES\n"), std::string::npos);
}

TEST(RAtomManager, StreamRecordTable)
{
  auto manager = std::make_unique<_PrecompiledRAtomManag>();
  // Both calls draw from one table, so the second gets the next index.
  const int32_t a = manager->AllocStreamRec(), b = manager->AllocFileRec();
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  EXPECT_EQ(manager->GetStreamRec(a)->manager, manager.get());
  manager->ReleaseStreamRec(b);
  EXPECT_EQ(manager->GetFileRec(b), nullptr);
  EXPECT_EQ(manager->HighWater(), 1u);
  manager->ReleaseStreamRec(b); // twice: nothing
  // Slot 1 is handed out again first and then 2 to 39. Had the double release put slot 1 on a free
  // list twice, an index would repeat here.
  for (int i = 1; i < 40; ++i) ASSERT_EQ(manager->AllocStreamRec(), i);
  EXPECT_NE(manager->GetElmMan(*manager->GetStreamRec(a), 64), nullptr);
  uint64_t stats[8];
  manager->GetMemoryStats(stats);
  EXPECT_EQ(stats[0], 1048576u);
  EXPECT_EQ(stats[3], stats[0] * stats[2]);
  manager->CloseAll();
  EXPECT_EQ(manager->GetStreamRec(a), nullptr);
  EXPECT_EQ(manager->AllocStreamRec(), 0);
}

} // namespace
