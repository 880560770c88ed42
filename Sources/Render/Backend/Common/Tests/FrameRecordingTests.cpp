// The recorded frame: record layout, arena growth and padding, asset interning, debug
// labels, the constant-range cache, creation costs and Reset's draw-list retention.
#include "RecordingFakes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace ke::render {
namespace {

using test::FakeHandleTable;

// The record's fields sit where the replay reads them.
static_assert(offsetof(RecordedOperation, kind) == 0);
// An asset ref takes eight bytes on a 4-byte boundary, so firstAsset covers 4 to 12 and
// secondAsset 12 to 20. That leaves four bytes before sourceOffset, which starts on an 8-byte
// boundary at 24. Adding or reordering a field shifts the ones after it and stops the build here.
static_assert(offsetof(RecordedOperation, firstAsset) == 4);
static_assert(offsetof(RecordedOperation, secondAsset) == 12);
static_assert(offsetof(RecordedOperation, sourceOffset) == 24);
static_assert(offsetof(RecordedOperation, destinationOffset) == 32);
static_assert(offsetof(RecordedOperation, size) == 40);
static_assert(offsetof(RecordedOperation, attachmentMask) == 48);
static_assert(offsetof(RecordedOperation, userWord) == 56);
static_assert(offsetof(RecordedOperation, payloadOffset) == 60);
static_assert(offsetof(RecordedOperation, tableIndex) == 64);
static_assert(offsetof(RecordedOperation, levelCount) == 68);
static_assert(offsetof(RecordedOperation, dataFormat) == 72);
static_assert(offsetof(RecordedOperation, region) == 76);
static_assert(offsetof(RecordedOperation, sourceRect) == 100);
static_assert(offsetof(RecordedOperation, destinationRect) == 116);
static_assert(offsetof(RecordedOperation, clearValues) == 132);
static_assert(offsetof(RecordedOperation, noData) == 212);

TEST(RecordedOperationKind, NamesByValue)
{
  // The array index is the numeric value of the kind, so this list must follow the enum's order: 0
  // is "draw" and 14 is "debug marker". 15 is the first value past the end and must give "unknown"
  // rather than read beyond the names.
  const char* expected[] = {"draw",         "buffer write", "buffer copy", "texture write", "mipmap generation",
                            "target clear", "colour clear", "depth clear", "target blit",   "colour copy",
                            "fullscreen pass", "UI window", "debug region begin", "debug region end", "debug marker"};
  for (uint32_t k = 0; k < 15; ++k) EXPECT_STREQ(RecordedOperationKindName(k), expected[k]) << k;
  EXPECT_STREQ(RecordedOperationKindName(15), "unknown");
  EXPECT_STREQ(RecordedOperationKindName(0xFFFFFFFFu), "unknown");
}

// Each case runs on a new arena and checks both the result and the length left behind. Padding
// counts toward the limit: 3 bytes aligned to 16 start the payload at 16, so 10 bytes end at 26,
// while 50 bytes would end at 66 and fail a limit of 64. A refused call must leave the length as
// it was, without even the padding.
TEST(FrameArena, TryAllocateCases)
{
  struct Case
  {
    const char* name;
    uint64_t before;      // bytes already in the arena
    uint64_t length;
    bool withSource;
    uint32_t alignment;
    uint64_t limit;
    bool ok;
    uint64_t lengthAfter;
  };
  const Case cases[] = {
      {"empty length without source", 0, 0, false, 16, 0xFFFFFFFF, true, 0},
      {"length without source", 0, 10, false, 1, 0xFFFFFFFF, false, 0},
      {"zero alignment", 0, 10, true, 0, 0xFFFFFFFF, false, 0},
      {"first payload", 0, 10, true, 1, 0xFFFFFFFF, true, 10},
      {"padded to 16", 3, 10, true, 16, 0xFFFFFFFF, true, 26},
      {"already aligned", 32, 4, true, 16, 0xFFFFFFFF, true, 36},
      {"exactly the limit", 0, 64, true, 1, 64, true, 64},
      {"padding passes the limit", 3, 50, true, 16, 64, false, 3},
      {"one past the limit", 0, 65, true, 1, 64, false, 0},
  };
  std::vector<uint8_t> source(100, 0xAB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameArena arena;
    if (c.before) {
      // Alignment 1 makes the arena exactly c.before bytes long, with no padding of its own to
      // upset the expected length.
      ASSERT_TRUE(arena.TryAllocate(source.data(), c.before, 1, 0xFFFFFFFF));
    }
    EXPECT_EQ(arena.TryAllocate(c.withSource ? source.data() : nullptr, c.length, c.alignment, c.limit), c.ok);
    EXPECT_EQ(arena.Length(), c.lengthAfter);
  }
}

TEST(FrameArena, GrowsFromEmptyTo4096AndZeroesPadding)
{
  FrameArena arena;
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(arena.TryAllocate(ten, 3, 1, 0xFFFFFFFF));
  EXPECT_EQ(arena.Capacity(), 4096u);
  // The arena holds 3 bytes, so the payload starts at 16 and bytes 3 to 15 are padding. They must
  // read as zero, because the comparison below covers all 26 bytes.
  ASSERT_TRUE(arena.TryAllocate(ten, 10, 16, 0xFFFFFFFF));
  const uint8_t expected[26] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(arena.Length(), 26u);
  EXPECT_EQ(std::memcmp(arena.Data(), expected, 26), 0);
  // Growth doubles once past the first block.
  std::vector<uint8_t> big(5000, 7);
  // 26 + 5000 = 5026 bytes no longer fit in 4096, so the capacity doubles once to 8192. Byte 25 is
  // the last one written before the growth, and reading it afterwards shows that the old contents
  // were carried over.
  ASSERT_TRUE(arena.TryAllocate(big.data(), big.size(), 1, 0xFFFFFFFF));
  EXPECT_EQ(arena.Capacity(), 8192u);
  EXPECT_EQ(arena.Data()[25], 10);
}

TEST(FrameAssetTable, InternReusesAndNeverMatchesAfterRemoval)
{
  auto table = FakeHandleTable::Make();
  ResourceHandle buffer = FakeHandleTable::Issue(table);
  ResourceHandle target = FakeHandleTable::Issue(table);
  FrameAssetTable assets;
  const FrameAssetRef a = assets.Intern(FrameAssetClass::Buffer, buffer, 0);
  // The low word has its top bit set and counts entries from one, so the first entry is 0x80000001
  // and the third 0x80000003. The high word is the serial taken when the entry was made, which
  // starts at 1.
  EXPECT_EQ(a.low, 0x80000001u);
  EXPECT_EQ(a.high, 1u);
  EXPECT_EQ(assets.Intern(FrameAssetClass::Buffer, buffer, 0), a);
  // One count belongs to the local handle and one to the table's entry. The second Intern found
  // that entry and took no further count.
  EXPECT_EQ(table->Count(buffer.GetId()), 2u);

  // Same handle, different stamp: a second entry.
  const FrameAssetRef t1 = assets.Intern(FrameAssetClass::RenderTarget, target, 5);
  const FrameAssetRef t2 = assets.Intern(FrameAssetClass::RenderTarget, target, 6);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t2.low, 0x80000003u);
  EXPECT_EQ(assets.Intern(FrameAssetClass::RenderTarget, target, 5), t1);

  // FindById matches only unstamped entries with the same serial.
  EXPECT_EQ(assets.FindById(FrameAssetClass::Buffer, {buffer.GetId(), buffer.GetSerial()}), a);
  // A handle id can be issued again under another serial, so a match on the id alone must not be
  // enough.
  EXPECT_FALSE(assets.FindById(FrameAssetClass::Buffer, {buffer.GetId(), buffer.GetSerial() + 1}).IsValid());
  EXPECT_FALSE(assets.FindById(FrameAssetClass::Buffer, {0, buffer.GetSerial()}).IsValid());

  // Truncate drops the entries from the given index on and gives back their counts. The next entry
  // reuses index 0 and so the same low word, but it gets a new serial. That is why the old ref a
  // differs from it in the high word and finds nothing.
  assets.Truncate(0);
  EXPECT_EQ(table->Count(buffer.GetId()), 1u);
  const FrameAssetRef again = assets.Intern(FrameAssetClass::Buffer, buffer, 0);
  EXPECT_EQ(again.low, 0x80000001u);
  EXPECT_NE(again.high, a.high);
  EXPECT_EQ(assets.Find(a), nullptr);

  // A dead owner or an id with a zero half never touches the table.
  table->mAlive = false;
  EXPECT_FALSE(assets.Intern(FrameAssetClass::Texture, buffer, 0).IsValid());
  table->mAlive = true;
  EXPECT_FALSE(assets.Intern(FrameAssetClass::Texture, ResourceHandle(0x5, 1, table), 0).IsValid());
  // Only the buffer interned after the truncation is present, so neither refused call left an
  // entry behind.
  EXPECT_EQ(assets.Size(), 1u);
}

// Many distinct resources in one frame, some dropped by a rollback and the rest taken away
// by the retirement list swapping the vector out: every lookup still names the earliest
// entry that holds the handle, or none.
TEST(FrameAssetTable, LookupsStayRightWithManyEntriesRollbackAndRetirement)
{
  auto table = FakeHandleTable::Make();
  std::vector<ResourceHandle> buffers;
  for (int i = 0; i < 300; ++i) buffers.push_back(FakeHandleTable::Issue(table));
  FrameAssetTable assets;
  std::vector<FrameAssetRef> refs;
  for (const ResourceHandle& b : buffers) refs.push_back(assets.Intern(FrameAssetClass::Buffer, b, 0));
  // The same handle as a texture and under a stamp are entries of their own.
  const FrameAssetRef texture = assets.Intern(FrameAssetClass::Texture, buffers[7], 0);
  const FrameAssetRef stamped = assets.Intern(FrameAssetClass::Buffer, buffers[7], 3);
  EXPECT_NE(texture, refs[7]);
  EXPECT_NE(stamped, refs[7]);
  for (size_t i = 0; i < buffers.size(); i += 37) {
    EXPECT_EQ(assets.Intern(FrameAssetClass::Buffer, buffers[i], 0), refs[i]);
    EXPECT_EQ(assets.FindById(FrameAssetClass::Buffer, {buffers[i].GetId(), buffers[i].GetSerial()}), refs[i]);
  }
  EXPECT_EQ(assets.FindById(FrameAssetClass::Texture, {buffers[7].GetId(), buffers[7].GetSerial()}), texture);
  EXPECT_EQ(assets.Size(), 302u);

  // Entries 0 to 99 stay and the other 202 go, including the texture and the stamped one.
  // buffers[50] is still found at its old ref, buffers[150] is not, and interning it again takes
  // the first free index, 100.
  assets.Truncate(100);
  EXPECT_EQ(assets.FindById(FrameAssetClass::Buffer, {buffers[50].GetId(), buffers[50].GetSerial()}), refs[50]);
  EXPECT_FALSE(assets.FindById(FrameAssetClass::Buffer, {buffers[150].GetId(), buffers[150].GetSerial()}).IsValid());
  const FrameAssetRef again = assets.Intern(FrameAssetClass::Buffer, buffers[150], 0);
  EXPECT_EQ(again.Index(), 100u);

  std::vector<FrameAsset> retired;
  // The swap empties the vector without going through any method of the table, so the table gets
  // no notice of it. Lookups must therefore check what they find against the current entries; a
  // remembered position for buffers[50] would otherwise point past the end.
  retired.swap(assets.Entries());
  EXPECT_FALSE(assets.FindById(FrameAssetClass::Buffer, {buffers[50].GetId(), buffers[50].GetSerial()}).IsValid());
  // Indices start again from 0 and match the loop counter, which would fail if anything remembered
  // from before the swap were still taken as valid.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(assets.Intern(FrameAssetClass::Buffer, buffers[i], 0).Index(), uint32_t(i));
  EXPECT_EQ(assets.FindById(FrameAssetClass::Buffer, {buffers[199].GetId(), buffers[199].GetSerial()}).Index(), 199u);
}

// A moved handle's count goes into a new entry; a found entry leaves the caller's handle
// as it was.
TEST(FrameAssetTable, MovedHandlesGiveTheirCountOnlyToNewEntries)
{
  auto table = FakeHandleTable::Make();
  const ResourceHandle buffer = FakeHandleTable::Issue(table);
  const ResourceHandle other = FakeHandleTable::Issue(table);
  FrameAssetTable assets;
  ResourceHandle moved = buffer;
  const FrameAssetRef a = assets.Intern(FrameAssetClass::Buffer, std::move(moved), 0);
  EXPECT_FALSE(moved.IsValid());
  // The entry took over the count that moved held, so there are two: buffer and the entry. Had
  // Intern copied the handle, moved would still be valid and the count would be three.
  EXPECT_EQ(table->Count(buffer.GetId()), 2u);
  ResourceHandle kept = buffer;
  // The entry already exists, so the handle passed in is not consumed. The three counts below are
  // buffer, the entry and kept.
  EXPECT_EQ(assets.Intern(FrameAssetClass::Buffer, std::move(kept), 0), a);
  EXPECT_TRUE(kept.IsValid());
  EXPECT_EQ(table->Count(buffer.GetId()), 3u);

  // An acquired handle FindById did not find: the same entry every later lookup names.
  ResourceHandle acquired = other;
  // InternFound adds an unstamped entry for a handle that a FindById has just missed. It must
  // register the entry for later lookups too, or the Intern below would add a second one for the
  // same handle.
  const FrameAssetRef b = assets.InternFound(FrameAssetClass::Buffer, std::move(acquired));
  ASSERT_TRUE(b.IsValid());
  EXPECT_EQ(assets.FindById(FrameAssetClass::Buffer, {other.GetId(), other.GetSerial()}), b);
  EXPECT_EQ(assets.Intern(FrameAssetClass::Buffer, other, 0), b);
  EXPECT_EQ(table->Count(other.GetId()), 2u);
  assets.Reset();
  // Reset gives back only the table's own counts: buffer and kept still hold the first resource,
  // and other alone holds the second.
  EXPECT_EQ(table->Count(buffer.GetId()), 2u);
  EXPECT_EQ(table->Count(other.GetId()), 1u);
}

TEST(FrameAssetTable, RefusesPastItsLimit)
{
  // The third limit is the number of asset entries. It applies to new entries through Intern and
  // InternFound alike, while a handle that is already in a full table still resolves.
  test::ScopedLimits limits({0xFFFFFFFF, 0xFFFFFFFF, 2});
  auto table = FakeHandleTable::Make();
  FrameAssetTable assets;
  std::vector<ResourceHandle> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(FakeHandleTable::Issue(table));
  EXPECT_TRUE(assets.Intern(FrameAssetClass::Texture, handles[0], 0).IsValid());
  EXPECT_TRUE(assets.Intern(FrameAssetClass::Texture, handles[1], 0).IsValid());
  EXPECT_FALSE(assets.Intern(FrameAssetClass::Texture, handles[2], 0).IsValid());
  EXPECT_FALSE(assets.InternFound(FrameAssetClass::Texture, ResourceHandle(handles[2])).IsValid());
  // An existing entry is still found.
  EXPECT_TRUE(assets.Intern(FrameAssetClass::Texture, handles[0], 0).IsValid());
}

// Gives each test a new FrameState that is already recording. The ASSERT in SetUp is fatal, so
// when BeginRecording refuses the ticket the test body is not run against a state that never
// started.
class FrameStateTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    state = FrameState::Create();
    FrameTicket ticket{0, 1, 2, 1, 1};
    ASSERT_TRUE(state->BeginRecording(ticket));
    EXPECT_EQ(ticket.frameNumber, 0u);
  }
  std::unique_ptr<FrameState> state;
};

// A label is stored with its terminating zero, so "abc" takes 4 bytes and an empty label 1. Longer
// labels are cut to 1023 characters, which makes 1024 bytes the most one can take. A region end
// ignores its label and stores nothing, while a marker or region begin with a null label is
// refused.
TEST_F(FrameStateTest, DebugLabelsAndTheirBytes)
{
  struct Case
  {
    const char* name;
    RecordedOperationKind kind;
    std::string label;
    bool withLabel;
    bool ok;
    uint64_t size;
  };
  const Case cases[] = {
      {"marker", RecordedOperationKind::DebugMarker, "abc", true, true, 4},
      {"region begin", RecordedOperationKind::DebugRegionBegin, "pass", true, true, 5},
      {"empty label", RecordedOperationKind::DebugMarker, "", true, true, 1},
      {"2000 bytes cut to 1023", RecordedOperationKind::DebugMarker, std::string(2000, 'x'), true, true, 1024},
      {"region end carries nothing", RecordedOperationKind::DebugRegionEnd, "ignored", true, true, 0},
      {"marker without a label", RecordedOperationKind::DebugMarker, "", false, false, 0},
      {"region begin without a label", RecordedOperationKind::DebugRegionBegin, "", false, false, 0},
      {"not a debug kind", RecordedOperationKind::UiWindow, "x", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRecording& rec = state->mRecording;
    const size_t before = rec.mOperations.size();
    // The cases share one recording, so offsets are measured from where the previous case ended.
    // The first four labels start at 0, 4, 9 and 10, and the arena is 1034 bytes long when the
    // region end arrives.
    const uint64_t arenaBefore = rec.mPayload.Length();
    EXPECT_EQ(state->RecordDebugOperation(c.kind, c.withLabel ? c.label.c_str() : nullptr), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rec.mOperations.size(), before);
      continue;
    }
    const RecordedOperation& op = rec.mOperations.back();
    EXPECT_EQ(op.kind, c.kind);
    EXPECT_EQ(op.size, c.size);
    // The growth equals the label's size exactly, so labels are packed one after another without
    // padding.
    EXPECT_EQ(rec.mPayload.Length() - arenaBefore, c.size);
    if (c.size) {
      EXPECT_EQ(op.payloadOffset, arenaBefore);
      const char* text = reinterpret_cast<const char*>(rec.mPayload.Data() + op.payloadOffset);
      EXPECT_EQ(std::string(text, c.size - 1), c.label.substr(0, c.size - 1));
      EXPECT_EQ(text[c.size - 1], 0);
    }
  }
}

TEST_F(FrameStateTest, BufferPayloadAlignsAfterALabel)
{
  // "ab" with its zero fills 3 bytes. A buffer write's payload is aligned to 16, so it begins at
  // 16 and the arena ends at 20, with zeroes in between. The operation must record the padded
  // offset, not the 3 at which the arena stood.
  ASSERT_TRUE(state->RecordDebugOperation(RecordedOperationKind::DebugMarker, "ab"));
  RecordedOperation op{};
  op.kind = RecordedOperationKind::BufferWrite;
  op.size = 4;
  const uint8_t bytes[4] = {9, 8, 7, 6};
  ASSERT_TRUE(state->AppendOperation(op, bytes, 4));
  const FrameArena& arena = state->mRecording.mPayload;
  const uint8_t expected[20] = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6};
  ASSERT_EQ(arena.Length(), 20u);
  EXPECT_EQ(std::memcmp(arena.Data(), expected, 20), 0);
  EXPECT_EQ(state->mRecording.mOperations.back().payloadOffset, 16u);
}

TEST_F(FrameStateTest, AppendRefusals)
{
  // A zeroed record has kind 0, which is the draw kind.
  RecordedOperation draw{};
  EXPECT_FALSE(state->AppendOperation(draw, nullptr, 0)); // draws come through draw capture
  RecordedOperation marker{};
  marker.kind = RecordedOperationKind::DebugMarker;
  EXPECT_FALSE(state->AppendOperation(marker, nullptr, 5)); // a length without bytes
  {
    // Here the limits are two operations and eight payload bytes. The refused nine bytes must not
    // use up any of the budget, since the next call needs all eight. After that the operation
    // count is the limit that stops the third marker, which carries no payload at all.
    test::ScopedLimits limits({2, 8, 0x7FFFFFFF});
    const uint8_t bytes[9] = {};
    EXPECT_FALSE(state->AppendOperation(marker, bytes, 9)); // past the upload budget
    EXPECT_TRUE(state->AppendOperation(marker, bytes, 8));
    EXPECT_TRUE(state->AppendOperation(marker, nullptr, 0));
    EXPECT_FALSE(state->AppendOperation(marker, nullptr, 0)); // the operation list is full
  }
  EXPECT_EQ(state->mRecording.mOperations.size(), 2u);
}

// A cached constant range describes bytes of a buffer, so a recorded write that overlaps it must
// remove it, or a later draw could reuse contents from before the write. Ranges are half-open and
// the key starts with the asset, so other buffers keep theirs.
TEST_F(FrameStateTest, WritesDropOverlappingConstantRanges)
{
  FrameRecording& rec = state->mRecording;
  const FrameAssetRef buffer{0x80000001u, 1};
  const FrameAssetRef other{0x80000002u, 2};
  rec.mSnapshots.rangeCache[{buffer.ToU64(), 64, 32}] = {1, 1};  // [64, 96)
  rec.mSnapshots.rangeCache[{buffer.ToU64(), 128, 16}] = {2, 1}; // [128, 144)
  rec.mSnapshots.rangeCache[{other.ToU64(), 64, 32}] = {3, 1};
  RecordedOperation write{};
  write.kind = RecordedOperationKind::BufferWrite;
  write.secondAsset = buffer;
  write.destinationOffset = 32;
  // The end of the write equals the start of the cached range at 64, and with half-open ranges
  // that shares no byte.
  write.size = 32; // [32, 64): touches the first range's start only
  // With noData set the write is accepted without payload bytes although its size is 32.
  // Invalidation goes by destinationOffset and size, so it works the same way without them.
  write.noData = 1;
  ASSERT_TRUE(state->AppendOperation(write, nullptr, 0));
  EXPECT_EQ(rec.mSnapshots.rangeCache.size(), 3u);
  write.destinationOffset = 95;
  // Byte 95 is the last one of [64, 96) and byte 128 the first one of [128, 144), so one shared
  // byte at either end is enough to drop a range.
  write.size = 34; // [95, 129): overlaps both ranges of the buffer
  ASSERT_TRUE(state->AppendOperation(write, nullptr, 0));
  ASSERT_EQ(rec.mSnapshots.rangeCache.size(), 1u);
  EXPECT_EQ(rec.mSnapshots.rangeCache.begin()->first.key, other.ToU64());
}

TEST(FrameRecording, ResetKeepsDrawRecordsUpTo16MiB)
{
  for (const uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    FrameRecording rec;
    rec.mDraws.resize(2);
    rec.mDraws[0].payload.reserve(8 * 1024 * 1024);
    // The second payload fills up whatever the first leaves of the limit, plus extra.
    // RetainedBytes counts reserved capacity, as both payloads are empty. The ASSERT below
    // confirms that the reserve gave exactly the size asked for, without which the test would not
    // sit on the boundary.
    rec.mDraws[1].payload.reserve(kDrawListRetainLimit - rec.mDraws[0].RetainedBytes() + extra);
    ASSERT_EQ(rec.mDraws[0].RetainedBytes() + rec.mDraws[1].RetainedBytes(), kDrawListRetainLimit + extra);
    rec.mDrawsInUse = 2;
    rec.Reset();
    // At exactly the limit both records stay for reuse, although none is in use any more. One byte
    // over it drops the whole list, not just the record that went past.
    EXPECT_EQ(rec.mDraws.size(), extra ? 0u : 2u);
    EXPECT_EQ(rec.mDrawsInUse, 0u);
  }
}

// Reset prepares the recording for reuse: it releases handles, payload length and statistics but
// keeps the arena's block, the frame number and the asset serial. Keeping the serial stops refs
// from before the Reset from matching new entries. Clear goes further and restarts the serial at 1
// and the frame number at 0.
TEST(FrameRecording, ResetReleasesHandlesAndClearRestartsTheSerial)
{
  auto table = FakeHandleTable::Make();
  ResourceHandle texture = FakeHandleTable::Issue(table);
  FrameRecording rec;
  rec.mFrameNumber = 4;
  ASSERT_TRUE(rec.mAssets.Intern(FrameAssetClass::Texture, texture, 0).IsValid());
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_TRUE(rec.mPayload.TryAllocate(bytes, 3, 1, 0xFFFFFFFF));
  rec.mStatistics.skippedOperations = 3;
  rec.Reset();
  EXPECT_EQ(table->Count(texture.GetId()), 1u);
  EXPECT_EQ(rec.mAssets.Serial(), 2u); // Reset keeps the serial
  EXPECT_EQ(rec.mPayload.Length(), 0u);
  EXPECT_EQ(rec.mPayload.Capacity(), 4096u);
  EXPECT_EQ(rec.mStatistics.skippedOperations, 0u);
  EXPECT_EQ(rec.mFrameNumber, 4u);
  // Read after Reset, so the step of one checked below comes from Clear alone.
  const uint32_t generation = rec.mSnapshots.generation;
  rec.Clear();
  EXPECT_EQ(rec.mAssets.Serial(), 1u);
  EXPECT_EQ(rec.mFrameNumber, 0u);
  EXPECT_EQ(rec.mSnapshots.generation, generation + 1);
}

// Fills a with values that differ from a new recording, swaps it with an untouched b and looks for
// them in b. A member added to FrameRecording is covered only once it is given a value here and
// checked after the swap.
TEST(FrameRecording, SwapExchangesEveryMember)
{
  auto table = FakeHandleTable::Make();
  FrameRecording a, b;
  a.mPublicationId = 1;
  a.mFrameNumber = 2;
  a.mSerial = 3;
  a.mFrameIndex = 4;
  a.mBeginValueA = 5;
  a.mBeginValueB = 6;
  a.mViewport.width = 7;
  a.mViewportSet = 1;
  a.mFailed = 1;
  a.mFailLine = 8;
  a.mTimingScopes.resize(1);
  a.mDroppedScopeMarkers = 9;
  ASSERT_TRUE(a.mAssets.Intern(FrameAssetClass::Sampler, FakeHandleTable::Issue(table), 0).IsValid());
  a.mFullscreenPasses.resize(1);
  a.mPreparedFullscreenPasses.resize(1);
  a.mUiWindows.resize(1);
  a.mUiDrawCommands.resize(1);
  a.mUiTextureEntries.resize(1);
  a.mUiGeometry.push_back(std::make_shared<UiGeometry>());
  a.mPreparedUiWindows.resize(1);
  a.mLooseConstantBlocks.resize(1);
  a.mDerivedPasses.passes.resize(1);
  a.mDerivedStates.discards = 10;
  ASSERT_TRUE(a.mCreations.Append(FrameResourceCreation(FakeHandleTable::Issue(table), SamplerDescription{})));
  a.mOperations.resize(1);
  a.mDraws.resize(1);
  const uint8_t byte = 1;
  ASSERT_TRUE(a.mPayload.TryAllocate(&byte, 1, 1, 0xFFFFFFFF));
  a.mStatistics.packets = 11;
  a.mSnapshots.generation = 12;
  a.mSnapshots.snapshots.resize(1);
  a.mSnapshots.rangeCache[{1, 2, 3}] = {};
  a.mDrawsInUse = 13;
  a.mDrawPayloadBytes = 14;
  a.Swap(b);
  // 1 + 2 + 3 + 4 + 5 + 6 = 21, the values given to these six members above.
  EXPECT_EQ(b.mPublicationId + b.mFrameNumber + b.mSerial + b.mFrameIndex + b.mBeginValueA + b.mBeginValueB, 21u);
  EXPECT_EQ(b.mViewport.width, 7);
  EXPECT_EQ(b.mViewportSet + b.mFailed, 2);
  EXPECT_EQ(b.mFailLine, 8u);
  EXPECT_EQ(b.mDroppedScopeMarkers, 9u);
  EXPECT_EQ(b.mAssets.Size(), 1u);
  // Interning the sampler moved the serial of a from 1 to 2. The serial has to travel with the
  // entries, since the refs handed out for them contain it.
  EXPECT_EQ(b.mAssets.Serial(), 2u);
  EXPECT_EQ(a.mAssets.Serial(), 1u);
  for (size_t n : {b.mTimingScopes.size(), b.mFullscreenPasses.size(), b.mPreparedFullscreenPasses.size(),
                   b.mUiWindows.size(), b.mUiDrawCommands.size(), b.mUiTextureEntries.size(), b.mUiGeometry.size(),
                   b.mPreparedUiWindows.size(), b.mLooseConstantBlocks.size(), b.mDerivedPasses.passes.size(),
                   b.mCreations.Entries().size(), b.mOperations.size(), b.mDraws.size(), b.mSnapshots.snapshots.size(),
                   b.mSnapshots.rangeCache.size()})
    EXPECT_EQ(n, 1u);
  EXPECT_EQ(b.mDerivedStates.discards, 10u);
  EXPECT_EQ(b.mPayload.Length(), 1u);
  EXPECT_EQ(b.mStatistics.packets, 11u);
  EXPECT_EQ(b.mSnapshots.generation, 12u);
  EXPECT_EQ(b.mDrawsInUse + b.mDrawPayloadBytes, 27u);
  EXPECT_TRUE(a.mOperations.empty() && a.mCreations.Entries().empty() && a.mPayload.Length() == 0);
}

TEST(FrameResourceCreationList, CostsAndBudget)
{
  auto table = FakeHandleTable::Make();
  using D = FrameResourceCreation::Description;
  BufferDescription buffer;
  buffer.name = "vb";
  buffer.size = 128;
  buffer.chunks = {{0, std::vector<uint8_t>(64)}, {64, std::vector<uint8_t>(64)}};
  TextureDescription texture;
  texture.name = "tex";
  texture.initialData.resize(10);
  RenderTargetDescription target;
  target.name = "rt";
  target.width = target.height = 4;
  target.attachments.resize(2);
  target.attachmentHandles.resize(2);
  RenderTargetDescription noSize = target;
  noSize.width = 0;
  RenderTargetFromAttachmentsDescription fromAttachments;
  fromAttachments.name = "ra";
  fromAttachments.width = fromAttachments.height = 8;
  // The mask has two bits set, matching the two handles. wrongCount keeps both handles but has a
  // mask of one bit, which makes its cost invalid.
  fromAttachments.attachmentMask = 8 | 16;
  fromAttachments.attachmentHandles.resize(2);
  fromAttachments.attachmentWords = {1, 2};
  RenderTargetFromAttachmentsDescription wrongCount = fromAttachments;
  wrongCount.attachmentMask = 8;
  PipelineDescription pipeline;
  pipeline.name = "pipe";
  pipeline.vertexStreams.resize(2);
  pipeline.vertexStreams[0].attributes.resize(3);
  pipeline.shaders.resize(2);
  struct Case
  {
    const char* name;
    D description;
    uint64_t cost;
  };
  // The costs are written as sums so that each part can be traced: the buffer is 32 + 2 for its
  // name + 128 of chunk data = 162, and the pipeline is 2 * 524 = 1048, counting two streams, two
  // shaders and three attributes. A name counts its characters without a terminating zero.
  const Case cases[] = {
      {"buffer", buffer, 32 + 2 + 0 + 2 * 64},
      {"sampler", SamplerDescription{"smp"}, 32 + 3},
      {"texture", texture, 44 + 3 + 10},
      {"render target", target, 88 * 3 + 2},
      {"render target without size", noSize, kInvalidCreationCost},
      {"render target from attachments", fromAttachments, 104 + 2 + 4 * (2 + 16 * 2)},
      {"attachments that miss the mask", wrongCount, kInvalidCreationCost},
      {"pipeline", pipeline, 2 * (328 + 4 + 40 * 2 + 32 * 2 + 16 * 3)},
      {"shader", ShaderDescription{ShaderType::Vertex, "void main(){}", "vs"}, 4 + 13 + 2},
  };
  FrameResourceCreationList list;
  uint64_t total = 0, data = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameResourceCreation creation(FakeHandleTable::Issue(table), c.description);
    EXPECT_EQ(creation.Cost(), c.cost);
    // Taken before the move below, after which creation no longer holds its description.
    const uint64_t bytes = creation.DataBytes();
    const bool ok = list.Append(std::move(creation));
    EXPECT_EQ(ok, c.cost != kInvalidCreationCost);
    if (ok) total += c.cost, data += bytes;
  }
  EXPECT_EQ(list.DescriptionBytes(), total);
  // These are the buffer's two chunks of 64 bytes. The texture's ten initial bytes are part of its
  // cost but not of this sum.
  EXPECT_EQ(list.DataBytes(), 128u);
  // The two refused entries made their owner forget their ids as they went.
  EXPECT_EQ(table->mFailed.size(), 2u);
  list.Clear();
  // Seven of the nine cases were accepted, and Clear adds their ids to the two already there. No
  // handle count may remain after it.
  EXPECT_EQ(table->mFailed.size(), 9u);
  EXPECT_EQ(table->TotalCount(), 0u);
}

} // namespace
} // namespace ke::render
