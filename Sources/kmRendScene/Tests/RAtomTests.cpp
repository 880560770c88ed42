/*
 * Exercises the atom position key, the hash from positions to timeline slots, and the timelines
 * with their states sorted by begin time. A position and level lead through the hash to a slot,
 * the slot holds a timeline, and the timeline finds the state covering a moment or takes in a new
 * one. The manager keeps hash and slots together and can add missing parents. Timelines built
 * outside the manager are given back by hand with ReleaseStates.
 */
#include "kmRendScene/kmRendVolumeVideo.h"

#include "RendTestSupport.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

TEST(RAtomPos, LayoutShiftsAndEntityIds)
{
  static_assert(offsetof(_RAtomPos, level) == 12);
  static_assert(offsetof(_RAtomPos, entityId) == 14);
  static_assert(offsetof(_RAtomPos, user) == 16);
  // SDP 15 (mSDP 2): arithmetic shifts, negative positions round down.
  const _RAtomPos p(7, 65536, -1, -32769, 15, 99);
  // Coordinates are shifted right by the SDP value: 65536 >> 15 = 2, -1 >> 15 = -1 and -32769 >>
  // 15 = -2, where a division would give 0 and -1 for the last two. The level stored is SDP - 13,
  // so 15 becomes 2 and the 13 further down becomes 0.
  EXPECT_EQ(p.x, 2);
  EXPECT_EQ(p.y, -1);
  EXPECT_EQ(p.z, -2);
  EXPECT_EQ(p.GetLevel(), 2);
  EXPECT_EQ(p.user, 99u);
  EXPECT_EQ(p.GetEntityId(), 7u);

  _RAtomPos q = p;
  q.Set(0xFFFFFFFFu, 0, 0, 0, 13);
  EXPECT_EQ(q.user, 99u) << "the short form keeps the user word";
  EXPECT_EQ(q.GetLevel(), 0);

  // The member has 16 bits, and the raw value 65535 is taken by the no-entity id 0xFFFFFFFF. The
  // largest ordinary id that survives is therefore 65534; 65535 and 70000 are refused, read back
  // as no entity and log one line.
  const struct
  {
    uint32_t in;
    bool stored;
    uint16_t raw;
    uint32_t out;
  } ids[] = {{0, true, 0, 0},
             {65534, true, 65534, 65534},
             {0xFFFFFFFFu, true, 65535, 0xFFFFFFFFu},
             {65535, false, 65535, 0xFFFFFFFFu},
             {70000, false, 65535, 0xFFFFFFFFu}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.in);
    kmtest::ProcessLogCapture log;
    _RAtomPos k;
    EXPECT_EQ(k.SetEntityId(c.in), c.stored);
    EXPECT_EQ(k.entityId, c.raw);
    EXPECT_EQ(k.GetEntityId(), c.out);
    const auto entries = log.Entries();
    if (c.stored) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].text, "_PrecompiledRAtomManag::_RAtomPos::SetEntityId failed to store entity id - entity "
                                 "ID too large for storing in this sub-32bit member?");
      EXPECT_EQ(entries[0].level, 5) << "critical";
    }
  }
  _RAtomPos none;
  none.SetEntityId(0xFFFFFFFFu);
  _RAtomPos same = none;
  same.entityId = 65535;
  EXPECT_TRUE(none.Equals(same));
  same.level = 3;
  EXPECT_FALSE(none.Equals(same));
}

TEST(RAtomPosHash, LevelsTablesGrowthAndShrink)
{
  auto h = std::make_unique<RAtomPosHash>();
  EXPECT_EQ(h->Find(1, 2, 3, 0), -1) << "a table that never held an element";
  ASSERT_TRUE(h->Insert(1, 2, 3, 0, 40));
  EXPECT_EQ(h->tables[0].bucketCount, 16u) << "the first insertion creates 16 buckets";
  EXPECT_EQ(h->Find(1, 2, 3, 0), 40);
  EXPECT_EQ(h->Find(1, 2, 3, 64), 40) << "levels 0 and 64 share a table";
  EXPECT_EQ(h->Find(1, 2, 3, 1), -1);
  EXPECT_EQ(h->Find(1, 2, 3, -63), -1);
  // A table compares the coordinates but not the level, so levels 64 apart cannot be told apart.
  // This entry answers for level 0 too, and 40 is no longer found.
  ASSERT_TRUE(h->Insert(1, 2, 3, -64, 41));
  EXPECT_EQ(h->Find(1, 2, 3, 0), 41) << "-64 is 0 modulo 64 as well; the newest equal position is found first";

  for (int32_t i = 0; i < 200; ++i) ASSERT_TRUE(h->Insert(i, -i, 7, 5, i));
  const RAtomPosHash::Table& t = h->tables[5];
  EXPECT_EQ(t.bucketCount, 256u);
  EXPECT_EQ(t.growThreshold, 204u);
  for (int32_t i = 0; i < 200; i += 37) EXPECT_EQ(h->Find(i, -i, 7, 5), i);
  EXPECT_EQ(h->Remove(999, 0, 0, 5), -1);
  for (int32_t i = 0; i < 200; ++i) ASSERT_EQ(h->Remove(i, -i, 7, 5), i);
  EXPECT_EQ(t.buckets, nullptr) << "the table frees its buckets once empty";
  EXPECT_EQ(t.growThreshold, 1u);

  ASSERT_TRUE(h->Insert(9, 9, 9, 3, 1));
  ASSERT_EQ(h->Remove(9, 9, 9, 3), 1);
  EXPECT_EQ(h->tables[3].buckets, nullptr) << "removing the last element of a 16-bucket table";
  EXPECT_EQ(RAtomPosHash::Hash(1, 0, 0), 99277u);
}

// Packs begin into the low 32 bits and end into the high ones. The casts to uint32_t come first
// because a negative begin would otherwise be sign-extended over the end. The caller returns the
// states through ReleaseStates.
_RAtomTimeline MakeTimeline(std::initializer_list<std::pair<int32_t, int32_t>> ranges)
{
  _RAtomTimeline t{};
  for (const auto& [b, e] : ranges) t.InsertAndGet(uint32_t(b) | (uint64_t(uint32_t(e)) << 32));
  return t;
}

TEST(RAtomTimeline, StateSearchByTime)
{
  _StreamRec stream;
  // States [0,10), [10,20), gap, [30,40), [40,50).
  _RAtomTimeline t = MakeTimeline({{0, 10}, {10, 20}, {30, 40}, {40, 50}});
  ASSERT_EQ(t.count, 4u);
  // Ranges are half open, so time 10 belongs to [10, 20) and 50 to nothing. The neighbours are the
  // previous, containing and next index, with ~0u for none: at 25, in the gap, they are 1, none
  // and 2, and at 30 the previous one is 1, across the gap.
  const struct
  {
    int32_t time;
    int32_t state;
    uint32_t prev, containing, next;
  } cases[] = {{-1, -1, ~0u, ~0u, 0},    {0, 0, ~0u, 0, 1},   {9, 0, ~0u, 0, 1},   {10, 1, 0, 1, 2},
               {25, -1, 1, ~0u, 2},      {30, 2, 1, 2, 3},    {45, 3, 2, 3, ~0u},  {50, -1, 3, ~0u, ~0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(FindStateAtTime(t, c.time), c.state);
    uint32_t n[3];
    t.FindNeighbours(c.time, n);
    EXPECT_EQ(n[0], c.prev);
    EXPECT_EQ(n[1], c.containing);
    EXPECT_EQ(n[2], c.next);
  }
  _RAtomTimeline one = MakeTimeline({{5, 8}});
  uint32_t n[3];
  one.FindNeighbours(8, n);
  EXPECT_EQ(n[0], 0u);
  EXPECT_EQ(n[1], ~0u);
  one.FindNeighbours(4, n);
  EXPECT_EQ(n[2], 0u);
  _RAtomTimeline empty{};
  EXPECT_EQ(FindStateAtTime(empty, 0), -1);
  t.ReleaseStates(stream);
  one.ReleaseStates(stream);
  EXPECT_EQ(t.states, nullptr);
}

TEST(RAtomTimeline, InsertionKeepsBeginOrder)
{
  _StreamRec stream;
  _RAtomTimeline t = MakeTimeline({{0, 10}, {20, 30}});
  t.states[0].dataOffset = 111;
  // Into the gap, then before everything, then overlapping the first state.
  EXPECT_EQ(t.InsertAndGet(uint64_t(15) | uint64_t(18) << 32), 1);
  EXPECT_EQ(t.InsertAndGet(uint64_t(uint32_t(-5)) | uint64_t(uint32_t(-1)) << 32), 0);
  // Order goes by begin alone: -3 falls between -5 and 0 although the range cuts into both
  // neighbours.
  EXPECT_EQ(t.InsertAndGet(uint64_t(uint32_t(-3)) | uint64_t(2) << 32), 1) << "after the first state it overlaps";
  const int32_t begins[] = {-5, -3, 0, 15, 20};
  ASSERT_EQ(t.count, 5u);
  for (uint32_t i = 0; i < t.count; ++i) EXPECT_EQ(t.states[i].begin, begins[i]) << i;
  EXPECT_EQ(t.states[2].dataOffset, 111u) << "moved states keep their data";
  EXPECT_EQ(t.states[1].fileIndex, 255);
  EXPECT_EQ(t.states[1].spareInt, -1);

  // Appending in begin order never moves the earlier states.
  _RAtomTimeline a{};
  // Room for eight states up front keeps the array in place during the loop, so base stays valid;
  // the ninth state then doubles the capacity.
  a.ReserveStates(true, 8);
  _RAtomStateRec* base = a.states;
  for (int32_t i = 0; i < 8; ++i) a.InsertAndGet(uint32_t(i * 10) | uint64_t(uint32_t(i * 10 + 10)) << 32);
  EXPECT_EQ(a.states, base);
  EXPECT_EQ(a.capacity, 8u);
  a.InsertAndGet(uint64_t(80) | uint64_t(90) << 32);
  EXPECT_EQ(a.capacity, 16u) << "the usual growth step";
  t.ReleaseStates(stream);
  a.ReleaseStates(stream);
}

TEST(RAtomTimelineMan, AllocReuseGrowthAndParents)
{
  auto stream = std::make_unique<_StreamRec>();
  _RAtomTimelineMan& m = stream->timelines;
  // The last argument is the number of states to make room for. Asking for 20 at the same position
  // returns the same slot, with a capacity of 32 rather than 20.
  const int32_t a = m.GetOrAlloc(1, 2, 3, 0, 4);
  ASSERT_EQ(a, 0);
  EXPECT_EQ(m.slots[a].capacity, 4u);
  EXPECT_EQ(m.GetOrAlloc(1, 2, 3, 0, 20), a) << "an existing position only grows its states";
  EXPECT_EQ(m.slots[a].capacity, 32u);
  EXPECT_EQ(m.used, 1u);
  EXPECT_EQ(m.capacity, 16384u);
  EXPECT_EQ(m.bitWords, 512u);

  // Parents up to level 2: (0,1,1) at 1 and (0,0,0) at 2.
  LogCapture log;
  EXPECT_EQ(_AddMissingParentTimelines(*stream, 2), 2);
  EXPECT_EQ(log.Text(), "Filling gaps in RAtom hierarchies:\n");
  // Coordinates halve from one level to the next: (1, 2, 3) has the parent (0, 1, 1), whose parent
  // is (0, 0, 0). They took slots 1 and 2.
  EXPECT_EQ(m.hash.Find(0, 1, 1, 1), 1);
  EXPECT_EQ(_AddMissingParentTimelines(*stream, 2), 0) << "nothing is missing any more";

  // The hash entry and the slot are given up in separate steps. The two calls to FreeSlot lower
  // used once, from 3 to 2.
  m.hash.Remove(0, 0, 0, 2);
  m.FreeSlot(2);
  m.FreeSlot(2); // already free: nothing
  EXPECT_EQ(m.used, 2u);
  EXPECT_EQ(m.Alloc(9, 9, 9, 4), 2) << "a freed slot is reused first";

  for (int32_t i = 3; i < 16384; ++i) ASSERT_EQ(m.Alloc(i, 0, 0, 0), i);
  EXPECT_EQ(m.capacity, 16384u);
  EXPECT_EQ(m.Alloc(-1, -1, -1, 0), 16384) << "the 16385th timeline grows the slot array a second time";
  EXPECT_EQ(m.capacity, 32768u);
  EXPECT_EQ(m.hash.Find(5000, 0, 0, 0), 5000);

  m.ReleaseAll(*stream);
  EXPECT_EQ(m.slots, nullptr);
  EXPECT_EQ(m.hash.Find(5000, 0, 0, 0), -1);
  EXPECT_EQ(m.hash.tables[0].autoResize, 0) << "released managers are destroyed next";
}

TEST(RAtomStates, HeadersFromTheFile)
{
  auto stream = std::make_unique<_StreamRec>();
  _RAtomTimelineMan& m = stream->timelines;
  const int32_t slot = m.GetOrAlloc(0, 0, 0, 0, 1);
  _RAtomTimeline& t = m.slots[slot];
  // Layout of the 52 bytes: begin at 0, end at 4, data offset at 8, the tsegm header at 16, the
  // geom header at 32 and the decoded geom size at 48. The offset chosen needs more than 32 bits,
  // so a cut to 32 would show.
  uint8_t header[52] = {};
  const int32_t begin = 100, end = 200, decoded = 4096;
  const uint64_t offset = 0x123456789ull;
  std::memcpy(header, &begin, 4);
  std::memcpy(header + 4, &end, 4);
  std::memcpy(header + 8, &offset, 8);
  header[16 + 5] = 2;     // DXT1
  header[16 + 6] = 0x31;  // storage form 3, encoding 1
  header[32 + 11] = 0x22; // storage form 2, encoding 2
  std::memcpy(header + 48, &decoded, 4);
  ASSERT_EQ(AddRAtomStateHeader(*stream, 3, t, header), 0);
  const _RAtomStateRec& s = t.states[0];
  EXPECT_EQ(s.begin, 100);
  EXPECT_EQ(s.end, 200);
  EXPECT_EQ(s.fileIndex, 3);
  EXPECT_FALSE(s.IsLoaded());
  EXPECT_EQ(s.dataOffset, offset);
  EXPECT_EQ(s.tsegm.header[5], 2);
  EXPECT_EQ(s.tsegm.header[6], 0x01) << "the storage nibble is not read from files";
  EXPECT_EQ(s.geom.header[11], 0x02);
  EXPECT_EQ(s.geom.decodedSize, 4096);
}

TEST(RAtomStates, TheAllocatorDebugEntryRunsTheThreeHashChecks)
{
  kmtest::GLogCapture log;
  RAtomManager().DebugTestAllocator();
  const std::string& text = log.Text();
  const size_t listed = text.find("TSizedAllocator::DebugTestSizedElmManHashFunc: Size->hash[status]: 8->");
  const size_t used = text.find("TSizedAllocator::mSizedElmManHT had ");
  const size_t search = text.find("TSizedAllocator::DebugFindSizedElmManHashFuncPrimes(): Least collisions (0)");
  // Presence is asserted before order: npos is the largest size_t, so a missing later line would
  // pass the EXPECT_LT comparisons.
  ASSERT_NE(listed, std::string::npos) << text;
  ASSERT_NE(used, std::string::npos) << text;
  ASSERT_NE(search, std::string::npos) << text;
  EXPECT_LT(listed, used);
  EXPECT_LT(used, search);
}

} // namespace
