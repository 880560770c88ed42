/*
 * Drives the chunk pool behind a quad buffer: sizing it from a byte budget, sorting holders into
 * age classes, granting chunks, taking them back and releasing them. Containers supplies a slot
 * table of records. GrantChunks hangs a chain of chunks on a record, and Touch and AdvanceFrame
 * settle how old that record looks when another one asks for room. The order inside the grant test
 * matters, since its later checks rely on who holds chunks after the earlier ones.
 */
#include "kmRendScene/kmRendQuadBuffer.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// A null chain gives 0. The walk stops at a null next, so a chain linked into a ring would hang
// here instead of failing.
uint32_t ChainLength(const _CompiledQuadChunk* c)
{
  uint32_t n = 0;
  for (; c; c = c->next) ++n;
  return n;
}

// A container table of n records, each owned by a node status byte.
struct Containers
{
  KmSlotTable table;
  std::vector<std::unique_ptr<_RAtomExtendedInfo>> infos;
  std::vector<uint8_t> status;

  // status gets its full size before the loop, because the records keep pointers into it and a
  // later reallocation would leave them dangling. The records sit behind unique_ptr, so infos may
  // grow while the table holds their raw addresses.
  explicit Containers(int n) : status(size_t(n), 8)
  {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(table.Grow(true), i);
      infos.push_back(std::make_unique<_RAtomExtendedInfo>());
      infos.back()->ownerNodeStatus = &status[size_t(i)];
      table.Set(i, infos.back().get());
    }
  }
  _RAtomExtendedInfo& operator[](int i) { return *infos[size_t(i)]; }
};

TEST(QuadBuffer, SetUpSizes)
{
  struct Case
  {
    uint32_t mask;
    bool round;
    int64_t budget;
    int32_t result;
    uint32_t capacity, chunks;
  };
  // With mask 512 an element takes 8 bytes and a chunk 1024 elements: 8200 / 8 = 1025 elements,
  // cut to 1024, which is one chunk, while 31 bytes do not reach a chunk and fail. With 512 | 2 an
  // element takes 16 bytes, and the capacity stays 2000 although the one chunk covers 1024 of
  // them.
  const Case cases[] = {
    {512, false, 8388608, 0, 1048576, 1024},
    {512, false, 8200, 0, 1024, 1},
    {512, false, 31, -1, 0, 0},
    {1, false, 1200, 0, 100, 0},
    {1, true, 1200, 0, 72, 0}, // 16 bytes a vertex, not 12: 75 rounded down to 72
    {512 | 2, false, 16 * 2000, 0, 2000, 1},
    {0, false, 1 << 20, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mask << " " << c.budget);
    _CompiledQuadBuffer b{};
    EXPECT_EQ(_CompiledQuadBuffer::SetupBuffers(b, 3, c.mask, c.budget, c.round, false), c.result);
    EXPECT_EQ(b.capacity, c.capacity);
    EXPECT_EQ(b.chunkCount, c.chunks);
    EXPECT_EQ(b.cache.freeCount, c.chunks);
    if (c.chunks) {
      EXPECT_EQ(b.cache.freeChunks->index, c.chunks - 1) << "the chain runs from the highest index down";
      EXPECT_EQ(b.cache.freeChunks->BufferSlot(), 3u);
    }
    _CompiledQuadBuffer::FreeBuffers(b);
  }
}

TEST(QuadBuffer, AgeClassRanges)
{
  _CompiledQuadBuffer b{};
  b.cache.Init();
  // Rows are class, lowest age and highest age, both ends included. Class 8 ends at 52, so age 53
  // belongs to class 9; class 0 takes whatever is below 1 and class 27 whatever is above 28668.
  const int32_t bounds[][3] = {{0, INT32_MIN, 0}, {1, 1, 1},       {2, 2, 3},        {3, 4, 6},     {7, 25, 36},
                               {8, 37, 52},        {14, 317, 444}, {21, 3581, 5116}, {26, 20477, 28668}};
  for (const auto& r : bounds) {
    EXPECT_EQ(b.cache.groups[r[0]].minAge, r[1]) << r[0];
    EXPECT_EQ(b.cache.groups[r[0]].maxAge, r[2]) << r[0];
  }
  EXPECT_EQ(b.cache.groups[27].minAge, 28669);
  EXPECT_EQ(b.cache.groups[27].maxAge, INT32_MAX);
  EXPECT_EQ(b.cache.ClassOf(-5), 0u);
  EXPECT_EQ(b.cache.ClassOf(53), 9u);
  EXPECT_EQ(b.cache.ClassOf(1 << 30), 27u);
}

TEST(QuadBuffer, GrantsTakeBackTheLeastRecentlyUsed)
{
  LogCapture log;
  _CompiledQuadBufferMan man;
  EXPECT_EQ(man.GetChunkCount(1), -1) << "no buffer yet";
  man.SetDefaults();
  // Four chunks of 1024 elements at 8 bytes, 32768 bytes in all. The second call is refused and
  // leaves this buffer in place.
  ASSERT_EQ(man.AllocBuffers(4 * 1024 * 8, false), 0);
  EXPECT_EQ(man.AllocBuffers(4 * 1024 * 8, true), -1);
  EXPECT_NE(log.Text().find("Warning: A buffer has been allocated already - actual buffer size=32,768 -> skipping"),
            std::string::npos);
  for (auto [gelms, chunks] : {std::pair{1, 1}, {1024, 1}, {1025, 2}}) EXPECT_EQ(man.GetChunkCount(gelms), chunks);
  _CompiledQuadBuffer& b = *man.At(0);
  Containers c(4);

  // A is granted 3 chunks and used no more; frames pass; B, granted later,
  // asks for 3: A's chain is taken back and A's node must load again.
  ASSERT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 0, 3), 0);
  EXPECT_EQ(ChainLength(c[0].chunks), 3u);
  EXPECT_EQ(b.cache.freeCount, 1u);
  EXPECT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 0, 1), -1) << "holds chunks already";
  for (int f = 0; f < 10; ++f) man.AdvanceFrame();
  ASSERT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 1, 1), 0);
  man.AdvanceFrame();
  _CompiledQuadBuffer::Touch(b, c[1]); // B is drawn this frame
  c[0].content |= 0x3Fu << 17;
  // No chunk is free here: A holds three and B one. A's three cover the request exactly, so B,
  // touched this frame, keeps its chunk.
  ASSERT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 2, 3), 0);
  EXPECT_EQ(c[0].chunks, nullptr) << "the oldest goes first";
  EXPECT_EQ(c[0].content & (0x3Fu << 17), 0u);
  EXPECT_EQ(c.status[0], kNodeStatusInvalidated);
  EXPECT_NE(c[1].chunks, nullptr);
  EXPECT_EQ(c.status[1], 8);
  EXPECT_EQ(ChainLength(c[2].chunks), 3u);
  EXPECT_EQ(b.cache.freeCount, 0u);
  uint32_t records = 0;
  for (const auto& g : b.cache.groups) records += g.records;
  EXPECT_EQ(records, 2u);

  // Too many for the whole buffer: refused, nothing taken back.
  EXPECT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 3, 5), -1);
  EXPECT_NE(c[1].chunks, nullptr);

  EXPECT_EQ(man.ReleaseChunks(c.table, 2), 0);
  EXPECT_EQ(b.cache.freeCount, 3u);
  EXPECT_EQ(man.ReleaseChunks(c.table, 2), -1) << "holds none";
  EXPECT_EQ(man.ReleaseChunks(c.table, 9), -1);
  for (const _CompiledQuadChunk* k = b.cache.freeChunks; k; k = k->next) EXPECT_EQ(k->word, 1u);

  // After the buffer is freed, a container's chunks go back to the pool.
  man.Configure(0, false);
  EXPECT_EQ(man.GetTotalBytes(true, true), 0);
  EXPECT_EQ(man.ReleaseChunks(c.table, 1), 0);
  EXPECT_EQ(c[1].chunks, nullptr);
}

TEST(QuadBuffer, BadCountWarnsFirstAndEveryHundredth)
{
  LogCapture log;
  _CompiledQuadBuffer b{};
  Containers c(1);
  // Calls numbered 0 to 200 log at 0, 100 and 200, hence three lines from 201 calls.
  for (int i = 0; i < 201; ++i) EXPECT_EQ(_CompiledQuadBuffer::GrantChunks(b, c.table, 0, 0), -1);
  EXPECT_EQ(log.Count("WARN: Bad param 'chunk_c=0' when calling _CompiledQuadBuffer::GrantChunks!"), 3u);
}

TEST(QuadBuffer, ActiveListHoldsTheFirst32)
{
  _CompiledQuadBufferMan man;
  man.SetDefaults();
  for (int i = 0; i < 40; ++i) {
    const int32_t s = man.AllocSlot(true);
    ASSERT_EQ(s, i);
    ASSERT_EQ(_CompiledQuadBuffer::SetupBuffers(*man.At(uint32_t(s)), uint32_t(s), 512, 8192, false, false), 0);
  }
  man.UpdateActiveList();
  EXPECT_EQ(man.activeCount, 32u);
  EXPECT_EQ(man.active[31], 31u);
  EXPECT_EQ(man.At(35)->activeIndex, 0) << "beyond the list: left as it was (zeroed)";
  // The byte total covers all 40 slots, also the eight the active list has no room for.
  EXPECT_EQ(man.GetTotalBytes(true, false), 40 * 8192);
  man.ResetStorage();
  EXPECT_EQ(man.activeCount, 0u);
}

} // namespace
