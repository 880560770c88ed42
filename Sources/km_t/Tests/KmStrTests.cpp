/*
 * Exercises the string helpers: UTF-8 to UTF-16 and back, path joining, Base64 decoding, the
 * shared C locale and formatting that does not throw. The error styles differ and are pinned here:
 * bad text in a conversion throws std::range_error, while Base64 decoding returns what it had so
 * far and a failed format returns an empty string.
 */
#include "KmStr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(KmStrWide, RoundTrips)
{
  // The texts cover UTF-8 sequences of one, two, three and four bytes.
  const std::string texts[] = {"", "plain", "gr\xC3\xBC\xC3\x9F", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 face"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ke::str::WideToUtf8(ke::str::Utf8ToWide(t)), t);
  }
  EXPECT_EQ(ke::str::Utf8ToWide("\xC3\xBC"), std::u16string(u"\u00FC"));
  EXPECT_EQ(ke::str::Utf8ToWide("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600")); // a surrogate pair
}

TEST(KmStrWide, MalformedInputThrowsBadConversion)
{
  const std::string bad[] = {"\x80",          "a\xC3",         "\xC0\x80" /* overlong */, "\xED\xA0\x80" /* surrogate */,
                             "\xF4\x90\x80\x80" /* > U+10FFFF */, "\xFF", "\xE2\x28\xA1"};
  for (const std::string& t : bad) {
    SCOPED_TRACE(testing::PrintToString(t));
    // The message is checked as well as the type, which EXPECT_THROW alone would not do.
    try {
      ke::str::Utf8ToWide(t);
      ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
  }
  // A lone high surrogate, a lone low one, and a high one followed by an ordinary letter.
  const std::u16string badWide[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                    std::u16string({char16_t(0xD800), u'a'})};
  for (const std::u16string& t : badWide) EXPECT_THROW(ke::str::WideToUtf8(t), std::range_error);
}

TEST(KmStrPath, Join)
{
  EXPECT_EQ(ke::str::JoinPath("a", "b"), "a/b");
  EXPECT_EQ(ke::str::JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(ke::str::JoinPath("", "b"), "b");
  EXPECT_EQ(ke::str::JoinPath("a", ""), "a");
  // Only the end of the first part is looked at, so a leading slash in the second is kept and
  // doubles up.
  EXPECT_EQ(ke::str::JoinPath("a", "/b"), "a//b");
}

TEST(KmStrBase64, Decode)
{
  struct Case
  {
    const char* text;
    std::string bytes;
  };
  // Decoding stops at the first character outside the alphabet, be it a newline or '='. Two
  // leftover characters hold 12 bits and give one byte; a single one holds 6 and gives none.
  const Case cases[] = {
    {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"}, {"TWFu\nTWFu", "Man"}, {"T", ""},
    {"", ""},        {"=TWFu", ""},  {"TWFuTQ", "ManM"}, {"/+/+", "\xFF\xEF\xFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = ke::str::Base64Decode(c.text);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
}

TEST(KmStrLocale, OneHandleParsesWithADot)
{
  locale_t first = nullptr;
  std::thread t([&first] { first = ke::str::GetCLocale(); });
  locale_t second = ke::str::GetCLocale();
  t.join();
  EXPECT_EQ(first, second);
  ASSERT_NE(second, static_cast<locale_t>(0));
  EXPECT_DOUBLE_EQ(strtod_l("1.5", nullptr, second), 1.5);
}

TEST(KmStrFormat, NoThrow)
{
  EXPECT_EQ(ke::str::FormatNoThrow("{:.{}f}", 3.14159f, 2), "3.14");
  EXPECT_EQ(ke::str::FormatNoThrow("{} {}", 1), "");
  EXPECT_EQ(ke::str::FormatNoThrow("{:d}", "text"), "");
}

} // namespace
