/*
 * Checks FileAccess against real files: the mode string for each flag combination, temporary
 * names, reads and seeks through several streams on one file, deletion of temporary files, and
 * opens that fail. Apart from the mode table, the tests work in a folder of their own that is made
 * before each test and removed with its contents afterwards. They look at the results through the
 * standard library and stat as well as through the streams.
 */
#include "Core/File/WidePathFile.h"
#include "Core/Tests/LogCapture.h"
#include "FileAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace ke::database;
namespace fs = std::filesystem;

namespace {

class FileAccessTest : public ::testing::Test
{
protected:
  // The folder borrows its unique name from a temporary file, which is removed, and "_dir" is
  // added to it.
  void SetUp() override
  {
    const std::string t = FileAccess::Get().MakeTempPath("");
    ASSERT_FALSE(t.empty());
    fs::remove(t);
    mDir = t + "_dir";
    fs::create_directories(mDir);
  }
  void TearDown() override { fs::remove_all(mDir); }
  std::string Path(const std::string& name) const { return (fs::path(mDir) / name).string(); }

  std::string mDir;
};

TEST(FileAccessModes, EveryFlagCombination)
{
  struct Case
  {
    uint32_t flags;
    const char* mode;
  };
  // Read as bits, 1 reads, 2 writes, 4 adds "b" and 16 adds "D"; with both 1 and 2 set, 8 turns
  // "r+" into "w+", so 3 gives "r+" and 11 gives "w+". Combinations without a row, such as 0, 9 or
  // 32, must give null.
  static const Case kCases[] = {
    {1, "r"},     {2, "w"},     {3, "r+"},   {5, "rb"},   {6, "wb"},   {7, "r+b"},  {10, "w"},
    {11, "w+"},   {14, "wb"},   {15, "w+b"}, {17, "rD"},  {18, "wD"},  {19, "r+D"}, {21, "rbD"},
    {22, "w+bD"}, {23, "r+bD"}, {26, "wD"},  {27, "w+D"}, {30, "wbD"}, {31, "w+bD"},
  };
  for (uint32_t flags = 0; flags < 64; ++flags) {
    SCOPED_TRACE(flags);
    const char* expected = nullptr;
    for (const Case& c : kCases)
      if (c.flags == flags) expected = c.mode;
    const char* got = FileAccessModeString(flags);
    // Compares the pointers, not the text: both functions must return the very same string, or
    // both null. The text itself is checked below.
    EXPECT_EQ(got, ke::OpenModeString(flags)) << "one mode table for the record files and the file streams";
    if (!expected) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, expected);
    }
  }
}

TEST_F(FileAccessTest, TempPathIsFreshPrivateAndNamedByTheRule)
{
  FileAccess& fa = FileAccess::Get();
  const std::string a = fa.MakeTempPath(mDir);
  const std::string b = fa.MakeTempPath(mDir + "/");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  const std::regex name("kelvane_[A-Z]{15}");
  for (const std::string& p : {a, b}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(mDir));
    EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), name));
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  // An empty folder name selects the system's temporary folder. This file lies outside mDir, so
  // TearDown would not remove it.
  const std::string inTemp = fa.MakeTempPath("");
  EXPECT_EQ(fs::path(inTemp).parent_path(), fs::temp_directory_path());
  fs::remove(inTemp);

  ke::test::LogCapture log;
  EXPECT_EQ(fa.MakeTempPath(Path("missing/folder")), "");
  ASSERT_EQ(log.Lines().size(), 2u) << (log.Lines().empty() ? "" : log.Lines()[0].text);
  // A result of 0 from rfind at position 0 means "starts with"; the letters after the prefix are
  // random and cannot be compared.
  EXPECT_EQ(log.Lines()[0].text.rfind("FilePath::MakeTempPath: cannot create '" + Path("missing/folder") + "/kelvane_", 0),
            0u)
    << log.Lines()[0].text;
  EXPECT_EQ(log.Lines()[1].text, "FileAccess::MakeTempPath: no temporary file in '" + Path("missing/folder") + "'");
}

TEST_F(FileAccessTest, StreamsReadWriteSeekWithOwnPositions)
{
  FileAccess& fa = FileAccess::Get();
  // A UTF-8 name well past any fixed-size path buffer.
  const std::string path = Path("v\xC3\xB6xel_" + std::string(200, 'x')) + "/" + std::string(200, 'y') + ".kedb";
  // Opening with create set does not make missing folders, so the parent has to exist first.
  fs::create_directories(fs::path(path).parent_path());
  std::unique_ptr<FileAccessStream> main = fa.OpenFile(path, true, false);
  ASSERT_TRUE(main->IsOpen());
  EXPECT_TRUE(fa.Exists(path));
  ASSERT_TRUE(main->Write("abcdefgh", 8));
  EXPECT_EQ(main->Tell(), 8);

  std::unique_ptr<FileAccessStream> other = fa.OpenStream(*main, false);
  ASSERT_TRUE(other->IsOpen());
  EXPECT_EQ(other->Tell(), 0);
  char buf[8] = {};
  ASSERT_TRUE(other->Read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(main->Tell(), 8);
  // The stream stands at 4 of 8 bytes, so only four are left and a read of eight must fail as a
  // whole.
  EXPECT_FALSE(other->Read(buf, 8)) << "past the end";

  struct SeekCase
  {
    int64_t offset;
    uint32_t origin;
    int32_t result;
    int64_t position;
  };
  // The rows depend on their order, as each starts where the last one ended, the first at 8.
  // Origin 7 acts like 1, the current position: 7 + 1 gives 8. A target before the start or past
  // the 64-bit range returns -1 and leaves the position at 8, while seeking beyond the end is
  // allowed.
  static const SeekCase kSeeks[] = {
    {2, 0, 0, 2}, {3, 1, 0, 5}, {-1, 2, 0, 7}, {1, 7, 0, 8}, {-9, 2, -1, 8}, {-1, 0, -1, 8},
    {INT64_MAX, 1, -1, 8}, {5LL << 30, 0, 0, 5LL << 30},
  };
  for (const SeekCase& c : kSeeks) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(main->Seek(c.offset, c.origin), c.result);
    EXPECT_EQ(main->Tell(), c.position);
  }
  // Offsets beyond 4 GiB reach the file as they are.
  ASSERT_TRUE(main->Write("Z", 1));
  // The last seek left the stream at 5 GiB, so one byte makes the size 5 GiB + 1. An offset cut to
  // 32 bits would have landed at 1 GiB.
  EXPECT_EQ(fs::file_size(path), (5ull << 30) + 1);
  // The second stream must find the new end and its byte before the first one is flushed.
  ASSERT_EQ(other->Seek(-1, 2), 0);
  ASSERT_TRUE(other->Read(buf, 1));
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(main->Flush(), 0);

  main.reset();
  other.reset();
  EXPECT_TRUE(fa.Exists(path)) << "a file that is not temporary stays";
  EXPECT_TRUE(fa.Remove(path));
  EXPECT_FALSE(fa.Exists(path));
}

TEST_F(FileAccessTest, TemporaryFileGoesWithItsLastStream)
{
  FileAccess& fa = FileAccess::Get();
  const std::string path = fa.MakeTempPath(mDir);
  std::unique_ptr<FileAccessStream> main = fa.OpenFile(path, true, true);
  ASSERT_TRUE(main->IsOpen());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(main->Write("page", 4));

  // One further stream comes from the open one and one from the path. Closing the creator first
  // shows that the file's life hangs on the last stream, not on the first.
  std::unique_ptr<FileAccessStream> dup = fa.OpenStream(*main, true);
  std::unique_ptr<FileAccessStream> byName = fa.OpenFile(path, false, true);
  ASSERT_TRUE(dup->IsOpen());
  ASSERT_TRUE(byName->IsOpen());
  main.reset();
  EXPECT_TRUE(fa.Exists(path));
  char buf[4];
  // Starts at byte 0 although the first stream had moved on to 4, and works after that stream is
  // closed.
  ASSERT_TRUE(dup->Read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "page");
  dup.reset();
  EXPECT_TRUE(fa.Exists(path)) << "a stream opened by name still counts";
  byName.reset();
  EXPECT_FALSE(fa.Exists(path));
}

TEST_F(FileAccessTest, FailedOpensGiveStreamsWithoutFile)
{
  FileAccess& fa = FileAccess::Get();
  const std::string target = Path("target");
  std::ofstream(target) << "keep";
  const std::string link = Path("link");
  fs::create_symlink(target, link);

  struct Case
  {
    const char* what;
    std::string path;
    bool create, temporary;
  };
  const Case kCases[] = {
    {"missing file", Path("missing"), false, false},
    {"missing folder", Path("no/such"), true, false},
    {"temporary through a link", link, true, true},
    {"existing temporary through a link", link, false, true},
    {"folder", mDir, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FileAccessStream> s = fa.OpenFile(c.path, c.create, c.temporary);
    // A failed open still gives an object, so callers test IsOpen rather than the pointer. Every
    // call on it then reports failure by false or -1, and a duplicate of it is not open either.
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->IsOpen());
    char b = 0;
    EXPECT_EQ(s->Seek(0, 0), -1);
    EXPECT_FALSE(s->Write("x", 1));
    EXPECT_FALSE(s->Read(&b, 1));
    EXPECT_EQ(s->Flush(), -1);
    EXPECT_EQ(s->Tell(), -1);
    EXPECT_FALSE(s->Duplicate(7)->IsOpen());
  }
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep") << "nothing opened through the link truncated its target";

  // Flags 7 are valid, so the duplicates above failed for want of a file; here the file is open
  // and only the flags can be the cause.
  std::unique_ptr<FileAccessStream> ok = fa.OpenFile(target, false, false);
  ASSERT_TRUE(ok->IsOpen());
  EXPECT_FALSE(ok->Duplicate(0)->IsOpen()) << "flags without a mode";
}

} // namespace
