#include "Core/Guid.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

using ke::Guid;

TEST(Guid, BinaryFormIsTheSecondWordFirst)
{
  ke::XFile file;
  Guid(1, 2).Save(file);
  EXPECT_EQ(file.data, std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 16));
  Guid back;
  back.Load(file);
  EXPECT_EQ(back, Guid(1, 2));

  // With 12 bytes left the second word is read, then the first read fails.
  ke::XFile shortFile;
  shortFile.data = std::string("\x05\0\0\0\0\0\0\0\x01\0\0\0", 12);
  Guid partial;
  EXPECT_THROW(partial.Load(shortFile), std::runtime_error);
  EXPECT_EQ(partial.second, 5u);
  EXPECT_EQ(shortFile.readPos, 8u);
}

TEST(Guid, TextForms)
{
  const Guid id(0x0123456789abcdefull, 0x0123456789abcdefull);
  EXPECT_EQ(id.ToString(), "0123456789abcdef0123456789abcdef");
  const struct { const char* text; Guid expected; } cases[] = {
      {"0123456789abcdef0123456789abcdef", id},
      {"{01234567-89ab-cdef-0123-456789abcdef}", id},
      {"0123456789ABCDEF0123456789ABCDEFtrailing", id},
      {"0123456789abcdef0123456789abcde", Guid()},  // 31 digits
      {"0123456789abcdefg123456789abcdef", Guid()}, // a letter that is no digit
      {"{0123456789abcdef}0123456789abcdef", Guid()},
      {"", Guid()},
      {"{0123456789ABCdef-0123456789abcDEF}", id},   // mixed case, dash after the 16th digit
      {"-0-123456789abcdef01234567--89abcdef-", id}, // dashes anywhere, also first
      {"{0123456789abcdef0123456789abcde}", Guid()}, // 31 digits, then the closing brace
      {"0123456789abcdef0123456789abcdefzz", id},    // nothing after the 32nd digit is read
      {"xyz", Guid()},
      {"{", Guid()},
      {"{{0123456789abcdef0123456789abcdef", Guid()}, // only one brace is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(Guid::FromString(c.text), c.expected) << c.text;
  EXPECT_EQ(Guid::FromString(static_cast<const char*>(nullptr)), Guid());
  EXPECT_EQ(Guid::FromString(std::string("0123456789abcdef0123456789abcdef")), id);

  ke::XNode node;
  Guid().XSer(node);
  EXPECT_EQ(ke::XNode::EnsureParsed(node.value).text, std::string(32, '0'));
  ke::XNode reading;
  reading.Clear(true);
  reading.SetString("{01234567-89ab-cdef-0123-456789abcdef}");
  Guid parsed;
  parsed.XSer(reading);
  EXPECT_EQ(parsed, id);
}

TEST(Guid, GeneratedIdsDiffer)
{
  std::set<Guid> ids;
  for (int i = 0; i < 100; ++i) ids.insert(Guid::Generate());
  EXPECT_EQ(ids.size(), 100u);
}

namespace {

// Undoes the output tempering of the 64-bit Mersenne Twister.
uint64_t Untemper(uint64_t y)
{
  auto undoRight = [](uint64_t v, int k, uint64_t mask) {
    uint64_t x = v;
    for (int i = 0; i < 64 / k + 1; ++i) x = v ^ ((x >> k) & mask);
    return x;
  };
  auto undoLeft = [](uint64_t v, int k, uint64_t mask) {
    uint64_t x = v;
    for (int i = 0; i < 64 / k + 1; ++i) x = v ^ ((x << k) & mask);
    return x;
  };
  y = undoRight(y, 43, ~uint64_t(0));
  y = undoLeft(y, 37, 0xFFF7EEE000000000ull);
  y = undoLeft(y, 17, 0x71D67FFFEDA60000ull);
  return undoRight(y, 29, 0x5555555555555555ull);
}

} // namespace

// 156 ids are 312 words: enough to rebuild a Mersenne Twister that made them and to
// predict the next id. The ids must not come from such a generator.
TEST(Guid, NextIdCannotBePredictedFromThoseSeen)
{
  std::ostringstream state;
  for (int i = 0; i < 156; ++i) {
    const Guid id = Guid::Generate();
    state << Untemper(id.first) << ' ' << Untemper(id.second) << ' ';
  }
  state << 312;
  std::mt19937_64 clone;
  std::istringstream(state.str()) >> clone;
  const uint64_t predicted = clone();
  EXPECT_NE(Guid::Generate().first, predicted);
}
