/*
 * Checks how a command line text is split into positional words, options and warnings, and what
 * the typed readers, the text form, the copy without secrets and the list of unread options make
 * of the result. The fixture runs a logger around each test and marks the newest log entry, so
 * that a test can look at just the messages logged after the mark. Several tests are tables of
 * cases run through one loop, with the case's text, name or value shown on failure.
 */
#include "Core/Text/CommandLine.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Logger.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>

// These aggregates sit at global scope, outside ke. Their members have initialisers, so
// TVector2<float>{} is all zeros.
template <typename T> struct TVector2 { T x{}, y{}; };
template <typename T> struct TVector3 { T x{}, y{}, z{}; };
template <typename T> struct TVector4 { T x{}, y{}, z{}, w{}; };

namespace ke {
namespace {

using Options = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

// Gives each test its own logger. mFirst is the mark from which log entries count, and a test may
// move it forward.
class CommandLineTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    InitLogger("test", 5, false, 1);
    // Read after the logger is up, so that entries from before the test body stay behind the mark.
    mFirst = KELog::GetNewestEntryIndex();
  }
  void TearDown() override { ShutdownLogger(); }
  // Returns the message texts without their prefix. Entries without the prefix are skipped, so
  // logging from elsewhere does not disturb the comparison.
  std::vector<std::string> Warnings() const
  {
    std::vector<std::string> out;
    for (const auto& e : KELog::GetEntriesSince(mFirst)) {
      const size_t at = e.msg.find("[CommandLine]: ");
      // 15 is the length of "[CommandLine]: " with its trailing blank.
      if (at != std::string::npos) out.push_back(e.msg.substr(at + 15));
    }
    return out;
  }
  uint64_t mFirst = 0;
};

TEST_F(CommandLineTest, ParsingTable)
{
  struct Case {
    const char* text;
    Words positional;
    Options options;
    Words warnings;
  };
  // Some rules the rows fix: "--log-level 2 -log_level 4" leaves one entry with "4", as both
  // spellings share a key and the last value wins. Words are positional only before the first
  // option; in "-a 1 foo -b 2" the word foo vanishes without a warning. In double quotes a
  // backslash escapes the quote and itself, while "\n" stays as typed and warns. An option whose
  // quote is never closed is not stored. A name ends at a dot, so "-0.5" is reported as invalid
  // option 0.
  const Case cases[] = {
    {"", {}, {}, {}},
    {" \t\r\n ", {}, {}, {}},
    {"a b -size 5", {"a", "b"}, {{"size", "5"}}, {}},
    {"--log-level 2 -log_level 4", {}, {{"log_level", "4"}}, {}},
    {"--log-level=", {}, {{"log_level", ""}}, {"Option log_level is missing value"}},
    {"-fullscreen -width 800", {}, {{"fullscreen", ""}, {"width", "800"}}, {}},
    // After a blank a dash starts the next option, a negative number too: the "=" form
    // gives a negative value.
    {"-offset -5", {}, {{"offset", ""}, {"5", ""}}, {}},
    {"-a -0.5 -b=-.5 -c -d", {}, {{"a", ""}, {"b", "-.5"}, {"c", ""}, {"d", ""}}, {"Invalid option 0"}},
    {"-flag -x1 2", {}, {{"flag", ""}, {"x1", "2"}}, {}},
    {"-offset=-5", {}, {{"offset", "-5"}}, {}},
    {"- x", {}, {}, {"Invalid option -"}},
    {"-- x", {}, {}, {"Invalid option --"}},
    {"---name v", {}, {{"name", "v"}}, {"Invalid option --"}},
    {"-name. -ok 1", {}, {{"ok", "1"}}, {"Invalid option name"}},
    {"-name: -ok 1", {}, {{"ok", "1"}}, {"Invalid option name"}},
    {"-a 1 foo -b 2", {}, {{"a", "1"}, {"b", "2"}}, {}},
    {"-p \"a b\"", {}, {{"p", "a b"}}, {}},
    {"-p=\"x\\\"y\\\\z\"", {}, {{"p", "x\"y\\z"}}, {}},
    {"-p \"a\\nb\"", {}, {{"p", "a\\nb"}}, {"Unrecognized escape sequence \\n"}},
    {"-p 'say \"hi\"'", {}, {{"p", "say \"hi\""}}, {}},
    {"-p\"direct\"", {}, {{"p", "direct"}}, {}},
    {"-p \"\"", {}, {{"p", ""}}, {}},
    {"-p \"open", {}, {}, {"Quoted option value not terminated with \""}},
    {"-p 'a\\", {}, {}, {"Unterminated escape sequence"}},
    {"\"quoted word\"next w2", {"quoted word", "next", "w2"}, {}, {}},
    {"\"open", {}, {}, {"Quoted option value not terminated with \""}},
    {"pos -x 1 later", {"pos"}, {{"x", "1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InitLogger("test", 5, false, 1); // a fresh duplicate filter: cases repeat warnings
    // Taken again after the restart, so that only this row's warnings are compared.
    mFirst = KELog::GetNewestEntryIndex();
    const CommandLine cl(c.text, "C:\\Program\\ke.exe");
    EXPECT_EQ(cl.GetPositionalArguments(), c.positional);
    // Copied into a std::map so that it has the same type as the expected options.
    EXPECT_EQ(Options(cl.GetOptions().begin(), cl.GetOptions().end()), c.options);
    EXPECT_EQ(Warnings(), c.warnings);
    // The original text is kept unchanged, for rows with warnings too.
    EXPECT_EQ(cl.GetCommandLineText(), c.text);
  }
}

TEST_F(CommandLineTest, LookupsAndTypedGetters)
{
  // The quotes around "  7" and "7 " carry the blanks into the values, which the integer cases
  // below depend on.
  const CommandLine cl("--log-level=3 -flag -neg -12 -big 4294967296 -hex 0x10 -junk 12abc -empty=\"\" "
                       "-lead \"  7\" -trail \"7 \" -f 2.5 -u 4000000000 -b1 FALSE -b2 No -b3 0 -b4 00 -b5 off",
                       "/opt/ke/ke");
  EXPECT_EQ(cl.GetExecutablePath().ToString(), "/opt/ke/ke");
  EXPECT_TRUE(cl.HasOption("log-level"));
  EXPECT_TRUE(cl.HasOption("log_level"));
  EXPECT_FALSE(cl.HasOption("missing"));
  EXPECT_EQ(cl.GetOption("log-level", "x"), "3");
  EXPECT_EQ(cl.GetOption("missing", "dflt"), "dflt");

  struct IntCase {
    const char* name;
    int32_t expected;
  };
  // big is 2^32, one more than uint32_t holds, so both 32-bit readers give their default and the
  // 64-bit ones give the value. White space is accepted before a number (lead) but not after it
  // (trail), and "0x10" is not read as hexadecimal.
  const IntCase ints[] = {{"log_level", 3}, {"big", -1}, {"hex", -1}, {"junk", -1}, {"empty", -1},
                          {"lead", 7},      {"trail", -1}, {"flag", -1}, {"missing", -1}};
  for (const IntCase& c : ints) EXPECT_EQ(cl.GetOptionInt(c.name, -1), c.expected) << c.name;
  EXPECT_EQ(cl.GetOptionInt64("big", -1), 4294967296LL);
  // Above the int32_t limit of 2147483647 but within uint32_t.
  EXPECT_EQ(cl.GetOptionUInt("u", 1), 4000000000u);
  EXPECT_EQ(cl.GetOptionUInt("big", 1), 1u);
  EXPECT_EQ(cl.GetOptionUInt64("big", 1), 4294967296ULL);
  EXPECT_FLOAT_EQ(cl.GetOptionFloat("f", 0), 2.5f);
  // The whole value must be a number; the 12 at the start of "12abc" is not used.
  EXPECT_DOUBLE_EQ(cl.GetOptionDouble("junk", 9.0), 9.0);

  // An option without a value counts as true, whether it was given bare or as "".
  EXPECT_TRUE(cl.GetOptionBool("flag", false));
  EXPECT_TRUE(cl.GetOptionBool("empty", false));
  // The defaults here are the opposite of the expected results, so a reader that merely returned
  // its default would fail. "0" is false, yet "00" and "off" are true.
  for (const char* f : {"b1", "b2", "b3"}) EXPECT_FALSE(cl.GetOptionBool(f, true)) << f;
  for (const char* t : {"b4", "b5"}) EXPECT_TRUE(cl.GetOptionBool(t, false)) << t;
  EXPECT_FALSE(cl.GetOptionBool("missing", false));
}

// A value a number reader cannot use (no number, not finite, out of the type's range, a
// minus sign on an unsigned option) gives the default without a message.
TEST_F(CommandLineTest, NumberReadersGiveTheDefaultSilentlyForValuesTheyCannotUse)
{
  // The negative values need the "=" form; after a blank, "-1" would start an option of its own.
  const CommandLine cl("-fps nan -rate inf -scale nan -big 4294967296 -count=-1 -huge=-5 -word abc -pos 1,nan "
                       "-bare -fine 30 -ratio 0.5 -plus +7 -plus64 +8",
                       "/bin/ke");
  struct Case {
    // Each read is wrapped to return text, so that readers of different types fit in one table.
    // std::to_string writes six decimals, hence "2.000000".
    std::function<std::string()> read;
    std::string value;
  };
  const Case cases[] = {
    {[&] { return std::to_string(cl.GetOptionInt("max-fps", 0)); }, "0"}, // absent
    {[&] { return std::to_string(cl.GetOptionInt("fps", 60)); }, "60"},
    {[&] { return std::to_string(cl.GetOptionFloat("rate", 2.0f)); }, "2.000000"},
    {[&] { return std::to_string(cl.GetOptionDouble("scale", 1.5)); }, "1.500000"},
    {[&] { return std::to_string(cl.GetOptionInt("big", 7)); }, "7"},
    {[&] { return std::to_string(cl.GetOptionUInt("count", 3)); }, "3"},
    {[&] { return std::to_string(cl.GetOptionUInt64("huge", 4)); }, "4"},
    {[&] { return std::to_string(cl.GetOptionInt64("word", 5)); }, "5"},
    {[&] { return std::to_string(cl.GetOptionVec2("pos", TVector2<float>{1, 2}).y); }, "2.000000"},
    {[&] { return std::to_string(cl.GetOptionInt("bare", 9)); }, "9"},
    {[&] { return std::to_string(cl.GetOptionInt("fine", 9)); }, "30"},
    {[&] { return std::to_string(cl.GetOptionFloat("ratio", 9)); }, "0.500000"},
    // A plus sign is a number's own, as strtoul reads it.
    {[&] { return std::to_string(cl.GetOptionUInt("plus", 1)); }, "7"},
    {[&] { return std::to_string(cl.GetOptionUInt64("plus64", 1)); }, "8"},
  };
  for (const Case& c : cases) {
    // Moved before each read, so the count below covers that read alone. It counts all entries,
    // not just those with the [CommandLine] prefix.
    mFirst = KELog::GetNewestEntryIndex();
    // The read itself happens here, so the log check has to follow it.
    EXPECT_EQ(c.read(), c.value);
    EXPECT_EQ(KELog::GetEntriesSince(mFirst).size(), 0u) << c.value;
  }
}

TEST_F(CommandLineTest, VectorGetters)
{
  const CommandLine cl("-a 1,2,3 -b \"1, 2, 3\" -c \"1 ,2,3\" -d 1,2 -e 1,2,3,4 -f 0.5,1.5", "ke");
  // No list below contains a 9, which makes a fall-back to the default easy to recognise.
  const TVector3<float> dflt{9, 9, 9};
  // Turns the result into a std::vector, which has the comparison that TVector3 lacks.
  auto v3 = [&](const char* n) {
    const auto v = cl.GetOptionVec3(n, dflt);
    return std::vector<float>{v.x, v.y, v.z};
  };
  EXPECT_EQ(v3("a"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(v3("b"), (std::vector<float>{1, 2, 3}));
  // A blank is accepted after a comma, as in case b, but not before one.
  EXPECT_EQ(v3("c"), (std::vector<float>{9, 9, 9}));
  // Too few numbers give the whole default, not 1, 2, 9; a surplus fourth number in the next case
  // is ignored.
  EXPECT_EQ(v3("d"), (std::vector<float>{9, 9, 9}));
  EXPECT_EQ(v3("e"), (std::vector<float>{1, 2, 3}));
  const auto v2 = cl.GetOptionVec2("f", TVector2<float>{});
  EXPECT_EQ(v2.x, 0.5f);
  EXPECT_EQ(v2.y, 1.5f);
  const auto v4 = cl.GetOptionVec4("e", TVector4<float>{});
  EXPECT_EQ(v4.w, 4.0f);
}

TEST_F(CommandLineTest, TextFormListsOptionsAndHidesSecrets)
{
  const CommandLine cl("world.plexa -server-ip 10.0.0.1 -connection-ticket SECRET42", "ke");
  const std::string text = cl.ToText();
  // One line per option in the map's order; the positional word is not written.
  std::string expected;
  // Built by walking GetOptions(), so the test does not fix an order of its own. Only the value of
  // the ticket option is replaced by "***".
  for (const auto& [name, value] : cl.GetOptions())
    expected += "{ \"" + name + "\", \"" + (name.find("ticket") != std::string::npos ? "***" : value) + "\" }\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find("SECRET42"), std::string::npos);
  EXPECT_EQ(text.find("world.plexa"), std::string::npos);

  // What scripts get: the secret option reads as its default, the others as they are.
  const CommandLine forScripts = cl.WithoutSecrets();
  EXPECT_EQ(forScripts.GetOption("connection-ticket", "none"), "none");
  EXPECT_FALSE(forScripts.HasOption("connection_ticket"));
  EXPECT_EQ(forScripts.GetOption("server-ip", ""), "10.0.0.1");
  // The raw text has to lose the secret as well, or it could still be read from there although the
  // option is gone.
  EXPECT_EQ(forScripts.GetCommandLineText().find("SECRET42"), std::string::npos);
}

// Names asked for through any reader of any copy count as read, in either spelling;
// the rest are what the program warns about.
TEST_F(CommandLineTest, UnreadOptionsAreTheGivenOnesNobodyAskedFor)
{
  const CommandLine cl("-window-szie 800x600 -server_port 6000 -frobnicate 1 -log-level Info -late 1 -v2 1,2 "
                       "-add-prefab3 a -add-prefab-x b",
                       "ke");
  // The reads below are spread over cl, copy and forScripts, and the result is taken from copy,
  // which shows that all three share one record.
  const CommandLine copy(cl);
  const CommandLine forScripts = cl.WithoutSecrets();
  EXPECT_EQ(cl.GetOptionInt("server-port", 0), 6000);
  // Asking for "window-size" does not cover the given "window-szie", so a misspelt option shows up
  // as unread.
  EXPECT_FALSE(copy.HasOption("window-size"));
  EXPECT_EQ(forScripts.GetOption("log_level", ""), "Info");
  // The result is not needed; the call alone marks v2 as read.
  forScripts.GetOptionVec2(std::string("v2"), TVector2<float>{});
  // Declared names count as read without a lookup. The star covers "add-prefab3" but not
  // "add-prefab-x", so it is no plain prefix match.
  cl.DeclareOptions({"late", "add-prefab*"});
  // Names come back with underscores and in alphabetical order, not in the order given.
  EXPECT_EQ(copy.UnreadOptions(), (Words{"add_prefab_x", "frobnicate", "window_szie"}));
}

} // namespace
} // namespace ke
