/*
 * Tests the decoder that reads one code point at a position, and the check of a whole string.
 * Valid sequences must advance the position by exactly their length, while malformed ones must
 * leave both position and output untouched.
 */
#include "KmUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KmUtf8, DecodesEachLengthAtItsBounds)
{
  // Each length is tried at its smallest and largest code point, and U+D7FF and U+E000 sit on
  // either side of the surrogates. The NUL is built by count because a literal would come out
  // empty.
  const struct { std::string text; char32_t cp; } cases[] = {
      {std::string(1, '\0'), 0},       {"\x7F", 0x7F},         {"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},         {"\xED\x9F\xBF", 0xD7FF}, {"\xEE\x80\x80", 0xE000}, {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The extra letter shows that decoding stops after one sequence.
    const std::string text = c.text + "z";
    size_t pos = 0;
    char32_t cp = 0;
    ASSERT_TRUE(ke::str::DecodeUtf8(text, pos, cp));
    EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(pos, c.text.size());
    EXPECT_TRUE(ke::str::IsValidUtf8(text));
  }
}

TEST(KmUtf8, RefusesEveryMalformedForm)
{
  // "\xC3" and "A" are separate literals because A would otherwise be read as another hex digit.
  // An overlong form spells a small value in too many bytes: C1 81 gives 1 * 64 + 1 = 65, the
  // letter A.
  const struct { const char* what; std::string text; } cases[] = {
      {"continuation byte as a lead", "\x80"},
      {"continuation byte as a lead", "\xBF"},
      {"5-byte lead", "\xF8\x88\x80\x80\x80"},
      {"6-byte lead", "\xFC\x84\x80\x80\x80\x80"},
      {"0xFE", "\xFE"},
      {"0xFF", "\xFF"},
      {"truncated 2-byte", "\xC3"},
      {"truncated 3-byte", "\xE2\x82"},
      {"truncated 4-byte", "\xF0\x9F\x98"},
      {"bad continuation", "\xE2\x28\xA1"},
      {"ASCII as continuation", "\xC3" "A"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong 'A'", "\xC1\x81"},
      {"overlong U+007F in 3 bytes", "\xE0\x81\xBF"},
      {"overlong U+07FF in 3 bytes", "\xE0\x9F\xBF"},
      {"overlong U+FFFF in 4 bytes", "\xF0\x8F\xBF\xBF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"largest 4-byte form", "\xF7\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = 0;
    char32_t cp = 0x1234;
    EXPECT_FALSE(ke::str::DecodeUtf8(c.text, pos, cp));
    EXPECT_EQ(pos, 0u) << "nothing consumed";
    EXPECT_EQ(cp, 0x1234u);
    // The valid prefix shows that the check goes on past a good start.
    EXPECT_FALSE(ke::str::IsValidUtf8("ok" + c.text));
  }
  // A position at the end is refused, not read, though an empty string as a whole is valid.
  size_t pos = 3;
  char32_t cp = 0;
  EXPECT_FALSE(ke::str::DecodeUtf8("abc", pos, cp)) << "at the end";
  EXPECT_TRUE(ke::str::IsValidUtf8(""));
}

} // namespace
