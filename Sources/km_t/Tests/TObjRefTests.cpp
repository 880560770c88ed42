/*
 * Checks string handles that hold an index into a shared slot table, where a slot records a text
 * buffer and its capacity. Setting, appending or reserving picks a capacity class for the needed
 * bytes, and the buffer for the class tested here comes from the TCont pool of that element size.
 * Index -1 marks a handle without a slot. The tests cover slot reuse, table growth, source text
 * that lies inside the handle's own buffer, moves and streaming.
 */
#include "TObjRef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TCont.h"
#include "TLogStream.h"

namespace {

TEST(TObjRefCapacity, SizeClasses)
{
  struct Case
  {
    int64_t need;
    int32_t capacity;
  };
  // From 16 up, the classes are powers of two and the values halfway between them: 16, 24, 32, 48,
  // 64, 96 and so on. There is no class of 12, so a need of 9 to 16 gives 16.
  const Case cases[] = {{1, 8},     {8, 8},     {9, 16},    {12, 16},   {13, 16},   {17, 24},  {25, 32},
                        {33, 48},   {49, 64},   {65, 96},   {97, 128},  {129, 192}, {192, 192}, {193, 256},
                        {257, 384}, {385, 512}, {513, 768}, {769, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.need);
    EXPECT_EQ(_TStr2Elm::CapacityFor(c.need), c.capacity);
  }
}

TEST(TStr2Table, SlotZeroIsNeverHandedOutAndTheTableGrowsBy2048)
{
  TStr2Table table;
  EXPECT_EQ(table.AllocSlot(), 1);
  EXPECT_EQ(table.count, 2048);
  // Slot 0 is reserved, so the first 2048 entries provide 2047 usable slots, and asking for slot
  // 2048 forces the growth.
  for (int i = 2; i < 2048; ++i) ASSERT_EQ(table.AllocSlot(), i);
  EXPECT_EQ(table.AllocSlot(), 2048);
  EXPECT_EQ(table.count, 4096);
  table.FreeSlot(7);
  EXPECT_EQ(table.AllocSlot(), 7); // the most recently released slot comes back first
  table.FreeSlot(0);               // not a slot: ignored
  // Had slot 0 been accepted by FreeSlot, it would come back here instead of 2049.
  EXPECT_EQ(table.AllocSlot(), 2049);
  delete[] table.slots;
}

TEST(TObjRef, SetUsesTheSizeClassPool)
{
  TObjRef ref;
  // 24 characters plus the terminator need 25 bytes, which selects class 32.
  ASSERT_EQ(ref.Set("dummy-atlas-lman-name.km"), 0);
  EXPECT_GE(ref.Index(), 1);
  EXPECT_STREQ(ref.Get(), "dummy-atlas-lman-name.km");
  EXPECT_EQ(ref.Text(), ref.Get());
  const _TStr2Elm& slot = TStr2Table::Get().slots[ref.Index()];
  EXPECT_EQ(slot.capacity, 32);
  auto* pool = TCont::Instance<_TStr2Elm::_Buf<32>>();
  bool fromPool = false;
  for (void* block : pool->mBlocks) {
    const char* b = static_cast<const char*>(block);
    // A pool block holds 256 elements of 32 bytes, so the buffer must lie within that span of some
    // block.
    fromPool |= slot.buffer >= b && slot.buffer < b + 256 * 32;
  }
  EXPECT_TRUE(fromPool);

  const char* before = ref.Get();
  ASSERT_EQ(ref.Set("another-name-of-26-bytes"), 0); // same class: same buffer
  EXPECT_EQ(ref.Get(), before);
  EXPECT_EQ(ref.Set(ref.Get()), 0);
  EXPECT_STREQ(ref.Get(), "another-name-of-26-bytes");

  // The terminator makes the need 193 bytes, one past class 192, so the capacity becomes 256.
  ASSERT_EQ(ref.Set(std::string(192, 'h').c_str()), 0);
  EXPECT_EQ(TStr2Table::Get().slots[ref.Index()].capacity, 256);
  EXPECT_EQ(ref.Set(nullptr), 0);
  EXPECT_EQ(ref.Index(), -1);
  EXPECT_EQ(ref.Get(), nullptr);
}

TEST(TObjRef, AppendAndConcat)
{
  TObjRef a;
  ASSERT_EQ(a.Append("name"), 0); // like Set on an empty handle
  EXPECT_STREQ(a.Get(), "name");
  TObjRef b;
  b.Set("*");
  b.Append("layer");
  EXPECT_STREQ(b.Get(), "*layer");
  EXPECT_EQ(b.Append(nullptr), 0);
  EXPECT_STREQ(b.Get(), "*layer");

  TObjRef c;
  c.Append(""); // a new buffer is terminated even with nothing to add
  EXPECT_STREQ(c.Get(), "");

  TObjRef d;
  ASSERT_EQ(d.SetConcat("left/", "right"), 0);
  EXPECT_STREQ(d.Get(), "left/right");
  TObjRef e;
  // Two null parts still take a slot but no buffer, so the index is valid while the text is null.
  // Appending "" above differs: it yields a buffer with an empty string.
  ASSERT_EQ(e.SetConcat(nullptr, nullptr), 0);
  EXPECT_GE(e.Index(), 1);
  EXPECT_EQ(e.Get(), nullptr);
}

TEST(TObjRef, SourcesInsideTheOwnBufferAreSafe)
{
  TObjRef ref;
  ref.Set("abcdefghij");
  // The need rises from 11 bytes (class 16) to 21 (class 24), so the text must be copied out of
  // the old buffer before that buffer is given up.
  ASSERT_EQ(ref.Append(ref.Get()), 0); // grows past the old buffer while reading it
  EXPECT_STREQ(ref.Get(), "abcdefghijabcdefghij");
  // Offset 15 leaves "fghij", 6 bytes with the terminator, which fits class 8.
  ASSERT_EQ(ref.Set(ref.Get() + 15), 0); // shrinks to a smaller class
  EXPECT_STREQ(ref.Get(), "fghij");
  // Both parts point into the buffer being replaced, and the 8 bytes of the result exactly fill
  // class 8.
  ASSERT_EQ(ref.SetConcat(ref.Get(), ref.Get() + 3), 0);
  EXPECT_STREQ(ref.Get(), "fghijij");
}

TEST(TObjRef, ReserveKeepsOrDropsTheText)
{
  TObjRef ref;
  ref.Set(std::string(40, 'k').c_str()); // capacity 48
  ASSERT_EQ(ref.Reserve(10, true), 0);   // class 16: 15 characters kept
  EXPECT_EQ(std::string(ref.Get()), std::string(15, 'k'));
  ASSERT_EQ(ref.Reserve(100, true), 0);
  EXPECT_EQ(std::string(ref.Get()), std::string(15, 'k'));
  ASSERT_EQ(ref.Reserve(300, false), 0);
  // The text was not kept, so the new content is written directly; the fifth byte is the
  // terminator.
  std::memcpy(ref.Buffer(), "read", 5);
  EXPECT_STREQ(ref.Get(), "read");
}

TEST(TObjRef, MoveTransfersTheSlot)
{
  TObjRef a;
  a.Set("moved");
  const int32_t index = a.Index();
  TObjRef b(std::move(a));
  // The source drops its index, so two handles never own the same slot.
  EXPECT_EQ(a.Index(), -1);
  EXPECT_EQ(b.Index(), index);
  TObjRef c;
  c.Set("replaced");
  c = std::move(b);
  EXPECT_STREQ(c.Get(), "moved");
  TObjRef none;
  none.Release(); // index -1: only resets
  EXPECT_EQ(none.Index(), -1);
}

// 3000 live handles exceed the 2047 slots of the first table size, so the table grows while
// earlier handles are in use. They stay valid because they store indices, not slot addresses.
TEST(TObjRef, ManyHandlesKeepTheirIndicesWhenTheTableGrows)
{
  std::vector<TObjRef> refs(3000);
  for (size_t i = 0; i < refs.size(); ++i) refs[i].Set(std::to_string(i).c_str());
  for (size_t i = 0; i < refs.size(); ++i) ASSERT_STREQ(refs[i].Get(), std::to_string(i).c_str());
  EXPECT_GE(TStr2Table::Get().count, 4096);
}

std::string gWritten;
void Keep(const char* text) { gWritten += text; }

TEST(TObjRef, StreamWritesTheText)
{
  gWritten.clear();
  TLogStream stream;
  stream.mConsoleWriter = &Keep;
  TObjRef name;
  name.Set("timer-1");
  TObjRef empty;
  // A handle without text adds nothing between the brackets.
  stream << "[" << name << empty << "]";
  EXPECT_EQ(gWritten, "[timer-1]");
}

} // namespace
