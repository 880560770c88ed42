/*
 * Exercises a log stream by redirecting its console output into a shared list of pieces and its
 * file output into a temporary directory made for each test. The piece list shows both the joined
 * text and how the stream cut it up. The fixture clears that list and resets the stream before a
 * test runs, then closes the file and deletes the directory afterwards. Tests change the stream's
 * public flags and fields directly to switch outputs, chain a second stream or enable reopen mode.
 */
#include "TLogStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every raw piece the console writer receives.
std::vector<std::string>& Pieces()
{
  static std::vector<std::string> pieces;
  return pieces;
}
// The writer gets nothing but the text, so the pieces have to live in state that outlasts a single
// test.
void Collect(const char* text) { Pieces().emplace_back(text); }
std::string Joined()
{
  std::string all;
  for (const std::string& p : Pieces()) all += p;
  return all;
}

std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TLogStreamTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Pieces().clear();
    mStream.Init();
    // This must follow Init, which puts mConsoleWriter back to DiscardWriter.
    mStream.mConsoleWriter = &Collect;
    // mkdtemp writes the final name into this array, so it has to be writable and not a string
    // literal.
    char pattern[] = "/tmp/km_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
  }
  void TearDown() override
  {
    mStream.CloseFile();
    std::filesystem::remove_all(mDir);
  }

  TLogStream mStream;
  std::filesystem::path mDir;
};

TEST_F(TLogStreamTest, InitialState)
{
  TLogStream fresh;
  EXPECT_EQ(fresh.mFlags, 0x420001u);
  EXPECT_EQ(fresh.mAttr, 7);
  TLogStream changed(3);
  changed.mFlags = 0;
  changed.Init();
  EXPECT_EQ(changed.mFlags, 0x420001u);
  EXPECT_EQ(changed.mAttr, 7);
  EXPECT_EQ(changed.mConsoleWriter, &TLogStream::DiscardWriter);
}

TEST_F(TLogStreamTest, IndentsLinesAndSplitsLongOnes)
{
  mStream.SetIndentLevel(1);
  // Without this the first "a" would count as the middle of a line and get no indent.
  mStream.SetLineStart(true);
  mStream << "a\nb";
  EXPECT_EQ(Joined(), "    a\n    b");
  EXPECT_FALSE(mStream.AtLineStart());

  Pieces().clear();
  const std::string line(150, 'x');
  // The leading line feed ends the open "b" line, so the indent comes after it. The 156 characters
  // expected below exceed the 64 allowed per piece and need at least three.
  mStream << ("\n" + line + "\n").c_str();
  EXPECT_EQ(Joined(), "\n    " + line + "\n");
  for (const std::string& p : Pieces()) EXPECT_LE(p.size(), 64u);
  EXPECT_TRUE(mStream.AtLineStart());

  Pieces().clear();
  // With no indent to insert, short text passes through as one piece even though it holds two
  // lines.
  mStream.SetIndentLevel(0);
  mStream << "one\ntwo\n";
  ASSERT_EQ(Pieces().size(), 1u);
  EXPECT_EQ(Pieces()[0], "one\ntwo\n");
}

TEST_F(TLogStreamTest, NumbersAndInactiveOutputs)
{
  mStream << int32_t(-3) << " " << uint32_t(4) << " " << int64_t(-5) << " " << uint64_t(6);
  EXPECT_EQ(Joined(), "-3 4 -5 6");
  Pieces().clear();
  mStream.mFlags &= ~TLogStream::kConsoleOutput;
  mStream << "hidden" << 5;
  EXPECT_TRUE(Pieces().empty());
}

// A title ending in "{" gets a matching "}" line at the end of the block. Other titles get no
// closer, but the line left open by "y" is still ended.
TEST_F(TLogStreamTest, BlocksWriteTitleIndentAndCloser)
{
  mStream.SetLineStart(true);
  {
    TLogBlock block(mStream, 1, "Stats {");
    mStream << "x\n";
  }
  {
    TLogBlock block(&mStream, 1, "Setup the 'atlas' Collection");
    mStream << "y";
  }
  EXPECT_EQ(Joined(), "Stats {\n    x\n}\nSetup the 'atlas' Collection\n    y\n");

  // Levels saturate at 255 and never go below 0.
  mStream.SetIndentLevel(250);
  {
    // 250 + 10 is capped at 255. Leaving the block subtracts the full 10 from the capped level,
    // giving 245 and not the earlier 250.
    TLogBlock deep(mStream, 10);
    EXPECT_EQ(mStream.IndentLevel(), 255);
  }
  EXPECT_EQ(mStream.IndentLevel(), 245);
  mStream.SetIndentLevel(2);
  {
    TLogBlock shallow(mStream, -5);
    EXPECT_EQ(mStream.IndentLevel(), 0);
  }
}

TEST_F(TLogStreamTest, SetAttrFollowsTheChain)
{
  TLogStream chained;
  mStream.mNext = &chained;
  mStream.SetAttr(12);
  EXPECT_EQ(mStream.mAttr, 12);
  EXPECT_EQ(mStream.mPrevAttr, 7);
  EXPECT_EQ(chained.mAttr, 12);
  // 255 leaves the attribute alone along the whole chain. Had it been applied, mPrevAttr would
  // have become 12.
  mStream.SetAttr(255);
  EXPECT_EQ(mStream.mAttr, 12);
  EXPECT_EQ(mStream.mPrevAttr, 7);
  EXPECT_EQ(chained.mPrevAttr, 7);
}

TEST_F(TLogStreamTest, ChainedStreamReceivesACopy)
{
  TLogStream chained;
  chained.mConsoleWriter = &Collect;
  chained.SetIndentLevel(1);
  chained.SetLineStart(true);
  mStream.mFlags &= ~TLogStream::kConsoleOutput;
  mStream.mNext = &chained;
  // The first stream has no output of its own, so nothing flows.
  mStream << "lost\n";
  EXPECT_TRUE(Pieces().empty());
  mStream.mFlags |= TLogStream::kConsoleOutput;
  // The console flag is on but there is no writer, so whatever reaches the pieces came through the
  // chained stream, with that stream's own indent.
  mStream.mConsoleWriter = nullptr;
  mStream.mFlags |= TLogStream::kFileOutput;
  ASSERT_EQ(mStream.OpenFile((mDir / "a.log").c_str(), true), 0);
  mStream << "z\n";
  EXPECT_EQ(Joined(), "    z\n");
}

TEST_F(TLogStreamTest, FileOutputAppendTruncateAndBackspaces)
{
  const auto path = mDir / "out.log";
  EXPECT_EQ(mStream.OpenFile(path.c_str(), true), 0);
  EXPECT_TRUE(mStream.mFlags & TLogStream::kFileOutput);
  // The piece containing backspaces is left out of the file as a whole, including its line feed.
  mStream << "first\n" << "progress\b\b\n";
  mStream.CloseFile();
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_EQ(Joined(), "first\nprogress\b\b\n"); // the console still gets it

  EXPECT_EQ(mStream.OpenFile(path.c_str(), false), 0);
  mStream << "second\n";
  EXPECT_EQ(mStream.OpenFile("", false), 0); // closes
  EXPECT_EQ(mStream.mFile, nullptr);
  EXPECT_EQ(ReadFile(path), "first\nsecond\n");

  EXPECT_EQ(mStream.OpenFile((mDir / "missing" / "x.log").c_str(), true), -1);
  EXPECT_EQ(mStream.mFile, nullptr);
}

TEST_F(TLogStreamTest, ReopenModeClosesAfterEveryLineFeed)
{
  const auto path = mDir / "reopen.log";
  ASSERT_EQ(mStream.OpenFile(path.c_str(), true), 0);
  // The path survives the close, which is what lets reopen mode find the file again.
  mStream.CloseFile();
  mStream.mFlags |= TLogStream::kReopenMode;
  mStream.mConsoleWriter = nullptr;
  // No line feed yet, so the file stays open until the next statement completes the line.
  mStream << "n=";
  EXPECT_NE(mStream.mFile, nullptr);
  mStream << 5 << "\n";
  EXPECT_EQ(mStream.mFile, nullptr);
  EXPECT_EQ(ReadFile(path), "n=5\n");
  // A line that begins with a number still reaches the closed file.
  mStream << 7 << "\n";
  EXPECT_EQ(ReadFile(path), "n=5\n7\n");
}

TEST_F(TLogStreamTest, LongPathIsOpenedButNotKept)
{
  const auto first = mDir / "keep.log";
  ASSERT_EQ(mStream.OpenFile(first.c_str(), true), 0);
  std::string longName(300, 'p');
  // The name is split into a directory and a file because one path component is usually limited to
  // 255 bytes. The total is 18 + 1 + 200 + 1 + 60 = 280 characters, over the 260 checked below.
  const auto longPath = (mDir / longName.substr(0, 200)).string() + "/" + longName.substr(0, 60);
  std::filesystem::create_directories(mDir / longName.substr(0, 200));
  ASSERT_GE(longPath.size(), 260u);
  EXPECT_EQ(mStream.OpenFile(longPath.c_str(), true), 0);
  EXPECT_STREQ(mStream.mPath, first.c_str());
}

} // namespace
