/*
 * Checks the text helpers mostly through tables: path pieces, containment, names,
 * percent-encoding, number formatting, splitting and whole-text parsing. Output arguments are
 * preset to a marker before each call, so a row can show whether the function wrote to them. The
 * only process-wide state touched is the numeric locale, which the last test switches and then
 * sets to "C".
 */
#include "Core/Text/StringUtils.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>

#include <limits>

namespace ke {
namespace {

TEST(StringUtils, PathPieces)
{
  struct Case {
    const char* path;
    const char* file;
    const char* stem;
    const char* dir;
    const char* noExt;
    const char* extLower;
  };
  // In ".hidden" the whole name counts as the extension and the stem is empty. A backslash is an
  // ordinary character, so "a\b\c" is one file name until ToForwardSlashes has run.
  const Case cases[] = {
    {"a/b.c/file", "file", "file", "a/b.c/", "a/b.c/file", ""},
    {"a/archive.tar.GZ", "archive.tar.GZ", "archive.tar", "a/", "a/archive.tar", "gz"},
    {".hidden", ".hidden", "", "", "", "hidden"},
    {"name.", "name.", "name", "", "name", ""},
    {"a\\b\\c", "a\\b\\c", "a\\b\\c", "", "a\\b\\c", ""},
    {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFileName(c.path), c.file);
    EXPECT_EQ(str::GetStem(c.path), c.stem);
    EXPECT_EQ(str::GetDirectory(c.path), c.dir);
    EXPECT_EQ(str::RemoveExtension(c.path), c.noExt);
    EXPECT_EQ(GetExtensionLower(c.path), c.extLower);
  }
  std::string slashes = "a\\b\\c";
  str::ToForwardSlashes(slashes);
  EXPECT_EQ(GetFileName(slashes), "c");
}

TEST(StringUtils, Containment)
{
  struct Case {
    const char* path;
    const char* dir;
    bool under;
    const char* relative;
    bool startsWith;
  };
  // "" and "//" both trim to length 0. The relative "x/y" is then not under the directory but does
  // start with the prefix; "/x/y" passes both tests.
  const Case cases[] = {
    {"assets", "assets/", true, "", true},
    {"assets", "assets", true, "", true},
    {"assets/x/y", "assets", true, "x/y", true},
    {"assetsX/y", "assets", false, "untouched", false},
    {"Assets/x", "assets", false, "untouched", false},
    {"x/y", "", false, "untouched", true},
    {"/x/y", "", true, "x/y", true},
    {"/x/y", "//", true, "x/y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.dir);
    // Set anew for each row: a false result must leave it as it is, while an equal path must clear
    // it.
    std::string rel = "untouched";
    EXPECT_EQ(str::IsPathUnder(c.path, c.dir, rel), c.under);
    EXPECT_EQ(rel, c.relative);
    EXPECT_EQ(str::PathStartsWith(c.path, c.dir), c.startsWith);
  }
}

TEST(StringUtils, Names)
{
  for (const char* good : {"Tree 2", "a", "ABC123"}) EXPECT_TRUE(str::IsValidName(good)) << good;
  for (const char* bad : {"", " a", "a ", "a  b", "a_b", "a.b", "caf\xc3\xa9"}) EXPECT_FALSE(str::IsValidName(bad)) << bad;
  // The first pass gives "  my  scene" (underscores become spaces, the exclamation marks go); the
  // second trims it and joins the double space.
  EXPECT_EQ(SanitizeDisplayName("__my_ scene!!"), "my scene");
  EXPECT_EQ(SanitizeDisplayName("!@#$"), "New");
  EXPECT_EQ(SanitizeDisplayName(""), "New");
}

TEST(StringUtils, PercentEncoding)
{
  EXPECT_EQ(str::EscapeValue("a-Z_0.9,(x)[y]:+=/?#"), "a-Z_0.9,(x)[y]:+=/?#");
  EXPECT_EQ(str::EscapeValue("a b&c%"), "a%20b%26c%25");
  // Each byte of the two-byte character gets its own escape, in lower-case hex.
  EXPECT_EQ(str::EscapeValue("\xc3\xa9"), "%c3%a9");
  // A '%' without two hex digits after it is dropped alone and the characters behind it stay, as
  // in "%zz1" and "ab%4".
  const std::pair<const char*, const char*> decode[] = {
    {"%41%2f", "A/"}, {"%41%2F", "A/"}, {"%zz1", "zz1"}, {"ab%", "ab"}, {"ab%4", "ab4"}, {"a+b", "a+b"},
  };
  for (const auto& [in, out] : decode) EXPECT_EQ(str::UnescapeValue(in), out) << in;
}

TEST(StringUtils, FloatToStringAndSplit)
{
  // The inputs are exact in a float, so rounding plays no part in the expected texts.
  EXPECT_EQ(str::FloatToString(1234567.5f, 1), "1,234,567.5");
  // The point is at 5, so one comma goes in at 2, and the next position, -1, ends the loop.
  EXPECT_EQ(str::FloatToString(-1234.5f, 1), "-1,234.5");
  EXPECT_EQ(str::FloatToString(-123.25f, 2), "-123.25");
  EXPECT_EQ(str::FloatToString(1000.0f, 0), "1,000");
  EXPECT_EQ(str::FloatToString(999.75f, 2), "999.75");

  using V = std::vector<std::string>;
  EXPECT_EQ(str::Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(str::Split("a,", ","), (V{"a", ""}));
  EXPECT_EQ(str::Split("", ","), (V{""}));
  EXPECT_EQ(str::Split("k=v=w", "=", true), (V{"k", "v=w"}));
  EXPECT_EQ(str::Split("a::b", "::"), (V{"a", "b"}));
}

TEST(StringUtils, WholeTextNumbers)
{
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  const IntCase ints[] = {
    {"42", true, 42}, {"-7", true, -7}, {"  42", true, 42}, {"42 ", false, 42}, {"4.2", false, 4},
    {"99999999999999999999", false, INT64_MAX}, {"", true, 0}, {"0x10", false, 0},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that the rows expecting 0 prove that the value is written, even when the
    // result is false.
    int64_t v = -1;
    EXPECT_EQ(str::ParseInt64(c.text, v), c.ok);
    EXPECT_EQ(v, c.value);
  }
  // The user's locale never changes the decimal separator.
  const char* old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  struct DoubleCase {
    const char* text;
    bool ok;
    double value;
  };
  const DoubleCase doubles[] = {
    {"1e3", true, 1000.0}, {"0.5", true, 0.5}, {"0,5", false, 0.0}, {"", true, 0.0}, {"1e999", false, HUGE_VAL},
    {" 2.5", true, 2.5}, {"2.5 ", false, 2.5},
    // Below the normal range: the nearest double, subnormal or zero.
    {"4.94065645841247e-324", true, 4.94065645841247e-324}, {"-1e-310", true, -1e-310}, {"1e-400", true, 0.0},
    // The largest double's 15-digit form rounds past the range: it reads as the largest
    // double; a text further out is still an overflow.
    {"1.79769313486232e+308", true, std::numeric_limits<double>::max()},
    {"-1.79769313486232e+308", true, -std::numeric_limits<double>::max()},
    {"1.7976931348624e+308", false, HUGE_VAL}, {"1.79769313486232e+308x", false, HUGE_VAL},
  };
  for (const DoubleCase& c : doubles) {
    SCOPED_TRACE(c.text);
    double v = -1;
    EXPECT_EQ(str::ParseDouble(c.text, v), c.ok);
    EXPECT_EQ(v, c.value);
  }
  // The locale belongs to the whole process, so leaving it set would reach the tests that run
  // later.
  if (old) std::setlocale(LC_NUMERIC, "C");
  double v = 0;
  // The literal is split because "\05" would be read as one octal escape. The length 3 carries the
  // zero and the 5 into the text.
  EXPECT_FALSE(str::ParseDouble(std::string_view("1\0" "5", 3), v)); // an embedded zero ends the number early
}

} // namespace
} // namespace ke
