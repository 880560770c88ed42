/*
 * Checks exact texts and slot positions of the temporary-text ring. Two tests set gTmpStrPos by
 * hand and read it back, which works because position and buffer belong to the calling thread. The
 * formatting tests compare whole strings, often from tables of cases, and read each text at once,
 * before later requests can overwrite it.
 */
#include "TmpStr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

TEST(TmpStrRing, WrapsWhenTheRequestDoesNotFit)
{
  // The position may be set before the thread has a buffer, since TmpStrAlloc creates the buffer
  // without touching the position. 65530 + 6 is exactly 65536, so the request still fits.
  gTmpStrPos = 65530;
  char* a = TmpStrAlloc(6);
  EXPECT_EQ(a, gTmpStrBuf + 65530);
  EXPECT_EQ(gTmpStrPos, 65536);
  // No byte is left, so even a one-byte request restarts at the front.
  char* b = TmpStrAlloc(1);
  EXPECT_EQ(b, gTmpStrBuf);
  EXPECT_EQ(gTmpStrPos, 1);
  // Out-of-contract sizes stay inside the ring.
  EXPECT_EQ(TmpStrAlloc(1 << 20), gTmpStrBuf);
  EXPECT_EQ(gTmpStrPos, kTmpStrRingSize);
  EXPECT_EQ(TmpStrAlloc(-5), gTmpStrBuf);
  EXPECT_EQ(gTmpStrPos, 1);
}

TEST(TmpStrRing, EachThreadHasItsOwnRing)
{
  const char* mine = TmpStrDup("main");
  const char* theirs = nullptr;
  // The other thread's ring is freed when that thread ends, so after the join theirs may only be
  // compared as an address, not read.
  std::thread([&theirs] { theirs = TmpStrDup("other"); }).join();
  EXPECT_STREQ(mine, "main");
  EXPECT_NE(mine, theirs);
}

TEST(TmpStrInt, FormatsWidthFillAndGroups)
{
  struct Case
  {
    int64_t value;
    int width, fill, sep;
    const char* expected;
  };
  const Case cases[] = {
    {-5, 4, '0', 0, "-005"},
    {-5, 4, ' ', 0, "  -5"},
    {42, 0, '0', 0, "42"},
    {42, 4, ' ', 0, "  42"},
    {42, 4, '0', 0, "0042"},
    {-12, 5, '0', 0, "-0012"},
    {999, 0, '0', ',', "999"},
    {1000, 0, '0', ',', "1,000"},
    {1500000, 0, '0', ',', "1,500,000"},
    {-1234, 0, '0', ',', "-1,234"},
    {-1000000, 0, '0', '.', "-1.000.000"},
    {INT32_MIN, 0, '0', ',', "-2147483648"},
    {INT32_MAX, 0, '0', ',', "2,147,483,647"},
    {42, 3, 0, 0, "42"}, // zero fill: the text at the start, no visible padding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_STREQ(TmpStrInt(static_cast<int32_t>(c.value), c.width, c.fill, c.sep), c.expected);
  }
}

TEST(TmpStrInt, WideAndNarrowTypes)
{
  EXPECT_STREQ(TmpStrUInt(4294967295u, 0, '0', ','), "4,294,967,295");
  // Thirteen digits need four groups after the head. The next case sits exactly on 10^12, where
  // the head must still come out as 1.
  EXPECT_STREQ(TmpStrInt64(1234567890123, 0, '0', ','), "1,234,567,890,123");
  EXPECT_STREQ(TmpStrInt64(1000000000000, 0, '0', ','), "1,000,000,000,000");
  EXPECT_STREQ(TmpStrInt64(INT64_MIN, 0, '0', ','), "-9223372036854775808");
  EXPECT_STREQ(TmpStrInt64(-1234567, 10, '0', 0), "-001234567");
  EXPECT_STREQ(TmpStrUInt64(UINT64_MAX, 0, '0', ','), "18,446,744,073,709,551,615");
  EXPECT_STREQ(TmpStrUInt16(65535, 0, '0', ','), "65,535");
  EXPECT_STREQ(TmpStrChar(-128, 5, '0', ','), "-0128");
  EXPECT_STREQ(TmpStrUInt8(255, 0, '0', ','), "255");
}

TEST(TmpStrInt, TextAsLongAsTheWidthTakesNoPaddingSlot)
{
  gTmpStrPos = 0;
  const char* t = TmpStrInt(1234, 4, '0', 0);
  EXPECT_STREQ(t, "1234");
  // 12 bytes is the slot for 32-bit text without a separator; four digits already fill the width,
  // so Pad takes nothing more.
  EXPECT_EQ(gTmpStrPos, 12);
  TmpStrInt(12, 4, '0', 0);
  // Two digits need padding: another 12 bytes for the number, then 16, the slot for widths up to
  // 14.
  EXPECT_EQ(gTmpStrPos, 12 + 12 + 16);
  TmpStrInt(12, 20, '0', ',');
  // With a separator the number's slot is 15 bytes, and a width of 20 takes 20 + 2.
  EXPECT_EQ(gTmpStrPos, 40 + 15 + 22);
}

TEST(TmpStrTime, ClockTexts)
{
  struct Case
  {
    float seconds;
    int digits, hourWidth, minuteWidth;
    const char* expected;
  };
  // In the first case 3723 seconds are 1 hour, 2 minutes and 3 seconds. With no hour field, a
  // negative time gets a bare minus sign in front. The last value is the largest float below 1,
  // which times 10 still truncates to 9.
  const Case cases[] = {
    {3723.25f, 2, 1, 1, "1:02:03.25"},
    {-7.5f, 1, 0, 0, "-07.5"},
    {59.999f, 2, 1, 1, "0:00:59.99"}, // truncated, not rounded
    {125.0f, 0, 0, 2, "02:05"},
    {3725.0f, 0, 0, 1, "2:05"}, // minutes modulo 60: the hour is lost
    {0.99999994f, 1, 0, 0, "00.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_STREQ(TmpStrTime(c.seconds, c.digits, c.hourWidth, c.minuteWidth), c.expected);
  }
}

TEST(TmpStrHexBin, DigitsAndBits)
{
  // The expected texts assume a little-endian host, as TmpStrHex takes the first byte as the
  // lowest.
  const uint32_t v = 0x1A2B;
  EXPECT_STREQ(TmpStrHex(&v, 4, -1, true), "00001a2b");
  EXPECT_STREQ(TmpStrHex(&v, 4, 2, true), "2b");
  EXPECT_STREQ(TmpStrHex(&v, 4, 3, false), "A2B");
  EXPECT_STREQ(TmpStrHex(&v, 2, 6, false), "001A2B"); // beyond the data: '0'
  const uint8_t b = 0xA5;
  EXPECT_STREQ(TmpStrBin(&b, 1, 4, ' '), "1010 0101");
  EXPECT_STREQ(TmpStrBin(&b, 1, 0, ' '), "10100101");
  const uint16_t w = 0x0102;
  EXPECT_STREQ(TmpStrBin(&w, 2, 8, '|'), "00000001|00000010");
  EXPECT_STREQ(TmpStrBin(&b, 0, 4, ' '), "");
}

TEST(TmpStrText, CopiesJoinsAndRepeats)
{
  EXPECT_STREQ(TmpStrDup(nullptr), "");
  EXPECT_STREQ(TmpStrDup("abc"), "abc");
  EXPECT_STREQ(TmpStrCat2("a", nullptr), "a");
  EXPECT_STREQ(TmpStrCat3(nullptr, "b", "c"), "bc");
  EXPECT_STREQ(TmpStrCat8("1", "2", "3", "4", "5", "6", "7", "8"), "12345678");
  EXPECT_STREQ(TmpStrRepeat('x', 3), "xxx");
  EXPECT_STREQ(TmpStrRepeat('x', -2), "");
  EXPECT_EQ(std::string(TmpStrWithBackspaces("ab")), std::string("ab\b\b"));
  EXPECT_STREQ(TmpStrFloat(1.5f), "1.500000");
  // 1.25 is exact in binary, and the tie goes to the even digit.
  EXPECT_STREQ(TmpStrFloatPrec(1.25f, 1, false), "1.2");
  EXPECT_STREQ(TmpStrFloatPrec(1500.0f, 2, true), "1.50e+03");
  EXPECT_STREQ(TmpStrDoublePrec(2.0 / 3.0, 3, false), "0.667");
  // Huge values with a large precision are cut at the slot instead of overrunning it.
  EXPECT_EQ(std::string(TmpStrDoublePrec(1e300, 50, false)).size(), 99u);
}

} // namespace

namespace {

TEST(TmpStrDebugPrints, IntPairAndVec3)
{
  const int32_t pair[2] = {-3, 7};
  EXPECT_STREQ(TmpStrIntPair(pair, false), "(-3,7)");
  EXPECT_STREQ(TmpStrIntPair(pair, true), "(-3,7)\n");
  const int32_t extremes[2] = {INT32_MIN, INT32_MAX};
  EXPECT_STREQ(TmpStrIntPair(extremes, false), "(-2147483648,2147483647)");

  struct Case
  {
    float v[3];
    bool newline;
    uint32_t precision;
    bool scientific, brackets;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, false, 1, false, true, ", ", "(1.0, 2.0, 3.0)"},
      {{1, 2, 3}, true, 0, false, false, " ", "1 2 3\n"},
      {{-0.5f, 1500, 0}, false, 2, true, true, ";", "(-5.00e-01;1.50e+03;0.00e+00)"},
      {{1, 2, 3}, false, 1, false, false, nullptr, "1.02.03.0"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(TmpStrVec3(c.v, c.newline, c.precision, c.scientific, c.brackets, c.separator), c.expected)
        << c.expected;

  // Long separators: the text is whole even when its slot wraps the ring.
  const std::string longSeparator(20000, '-');
  // The result has 40,003 characters, which one slot can hold, so nothing is cut.
  const float v[3] = {1, 2, 3};
  EXPECT_EQ(std::string(TmpStrVec3(v, false, 0, false, false, longSeparator.c_str())),
            "1" + longSeparator + "2" + longSeparator + "3");
}

} // namespace

TEST(TmpStrScaled, DurationsTakeTheirUnit)
{
  struct Case
  {
    double seconds;
    int32_t precision;
    bool scale, suffix, space;
    const char* text;
  };
  // The unit follows the absolute value, so -0.5 becomes -500 ms. Without a suffix the blank is
  // left out too, and without scaling 90 stays in seconds.
  const Case cases[] = {
      {0.00025, 2, true, true, true, "250.00 us"}, {0.0123, 2, true, true, true, "12.30 ms"},
      {2.5, 0, true, true, true, "2 s"},           {90.0, 1, true, true, true, "1.5 min"},
      {7200.0, 2, true, true, false, "2.00h"},     {90.0, 1, false, true, true, "90.0 s"},
      {0.0123, 3, true, false, true, "12.300"},    {-0.5, 0, true, true, true, "-500 ms"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TmpStrScaled(c.seconds, c.precision, c.scale, c.suffix, c.space), c.text)
                                  << c.seconds;
}
