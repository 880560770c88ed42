/*
 * Exercises whole-file reads and writes, the stream object, and the upkeep around them: temporary
 * names, clean-up of leftovers and setting damaged files aside. The writers share one scheme, in
 * which new content goes to a temporary name beside the target and is then renamed over it. Many
 * checks therefore look at the old content, the folder listing and the log after a forced failure.
 * Open counts and temporary-name numbers run on across the tests of a process, so they are
 * compared as differences and not as fixed values.
 */
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "FileSizeLimit.h"
#include "TestHelpers.h"

#include <csignal>
#include <functional>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ke {
namespace {

class FileStreamTest : public test::TempDirTest {
protected:
  // Sorted because a directory iterator gives entries in no fixed order. Subfolders appear by name
  // but are not entered.
  std::vector<std::string> Names() const
  {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FileStreamTest, WholeFileReads)
{
  // The marker text shows that a failed read leaves the caller's buffer as it was. Reading a
  // folder or a missing file also logs nothing, whereas an empty file is a success that clears the
  // buffer.
  std::string out = "keep";
  EXPECT_FALSE(FileStream::ReadBinaryFile(FilePath(mDir.string()), out));
  EXPECT_FALSE(FileStream::ReadTextFile(FilePath(P("missing")), out));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(Logged(), "");

  Write(P("empty"), "");
  EXPECT_TRUE(FileStream::ReadBinaryFile(FilePath(P("empty")), out));
  EXPECT_EQ(out, "");

  std::string big(10000, '\0');
  // As 7 and 256 share no factor, the pattern runs through every byte value, zero and line ends
  // included. A read that stopped at a zero or translated line ends would change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Write(P("big"), big);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(FileStream::ReadBinaryFile(FilePath(P("big")), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

// The plain writers replace their target atomically and still count as an open of it.
TEST_F(FileStreamTest, PlainWritersCountAsAnOpenOfTheirTarget)
{
  const std::string text = "hello";
  const struct {
    const char* name;
    std::function<bool(const FilePath&)> write;
  } cases[] = {
    {"binary", [&](const FilePath& p) { return FileStream::WriteBinaryFile(p, ByteRange(text)); }},
    {"file", [&](const FilePath& p) { return FileStream::WriteFile(p, ByteRange(text)); }},
    {"text", [&](const FilePath& p) { return FileStream::WriteTextFile(p, text); }},
    {"text if changed", [&](const FilePath& p) { return FileStream::WriteTextFileIfChanged(p, text); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "plain" folder does not exist before the first round, so the writers must also create
    // missing folders.
    const FilePath path(P(std::string("plain/") + c.name));
    const float before = KELog::GetValue("Files/Open Total", 0.0f);
    ASSERT_TRUE(c.write(path));
    EXPECT_EQ(KELog::GetValue("Files/Open Total", 0.0f), before + 1);
    // The data goes through a temporary name, but the statistic has to show the path the caller
    // asked for.
    EXPECT_EQ(KELog::GetText("Files/Last File Open"), path.ToString());
  }
}

TEST_F(FileStreamTest, StreamInterfaceAndOpenCounts)
{
  const float openBefore = KELog::GetValue("Files/Open Now", 0.0f);
  {
    // A failed open must leave the count of open files alone, or it would drift upwards with each
    // missing file.
    FileStream missing(FilePath(P("missing")), FileStream::kReadMode);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(KELog::GetValue("Files/Open Now", 0.0f), openBefore);
    FileStream bad(FilePath(P("x")), 4); // not an accepted flag value
    EXPECT_FALSE(bad.IsOpen());
  }
  {
    FileStream out(FilePath(P("sub/dir/s.bin")), FileStream::kWriteMode); // Truncate creates the folders
    ASSERT_TRUE(out.IsOpen());
    EXPECT_EQ(KELog::GetValue("Files/Open Now", 0.0f), openBefore + 1);
    EXPECT_EQ(KELog::GetText("Files/Last File Open"), P("sub/dir/s.bin"));
    EXPECT_TRUE(out.Write("hello world", 11));
    // Formatted output continues where Write stopped and adds the two characters "42", which gives
    // 11 + 2 = 13 bytes.
    out.GetStream() << 42;
  }
  // Leaving the block closes the stream, which lowers the count again and lets the reader below
  // see all 13 bytes.
  EXPECT_EQ(KELog::GetValue("Files/Open Now", 0.0f), openBefore);

  FileStream in(std::string(P("sub/dir/s.bin")), FileStream::kReadMode);
  ASSERT_TRUE(in.IsOpen());
  EXPECT_EQ(in.GetSize(), 13);
  // Offset 6 is the w of "world". Reading five bytes leads to offset 11, where the number 42 takes
  // up the rest of the file, so the next one-byte read has to fail.
  in.Seek(6, 0);
  EXPECT_EQ(in.Tell(), 6);
  char word[5];
  EXPECT_TRUE(in.Read(word, 5));
  EXPECT_EQ(std::string(word, 5), "world");
  int n = 0;
  in.GetStream() >> n;
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(in.Read(word, 1)); // at the end
  // ReadAll returns the file from its first byte even though the position is at the end and the
  // last read failed.
  const std::vector<uint8_t> all = in.ReadAll();
  EXPECT_EQ(std::string(all.begin(), all.end()), "hello world42");
  EXPECT_EQ(in.GetCapabilities(), 31u);
}

TEST_F(FileStreamTest, TemporaryFlagDeletesOnClose)
{
  {
    // FileRead is added so that the same stream can read back what it wrote; the file is gone once
    // the stream closes, leaving no later chance to look.
    FileStream tmp(FilePath(P("t.bin")), FileStream::kWriteMode | FileTemporary | FileRead);
    ASSERT_TRUE(tmp.IsOpen());
    EXPECT_TRUE(tmp.Write("abc", 3));
    tmp.Seek(0, 0);
    char buf[3];
    EXPECT_TRUE(tmp.Read(buf, 3));
  }
  EXPECT_FALSE(std::filesystem::exists(P("t.bin")));
}

TEST_F(FileStreamTest, TruncateNeverReplacesAFolder)
{
  // The child folder makes the target non-empty, so its survival proves that nothing was removed
  // to make room for the file.
  std::filesystem::create_directories(P("dir/child"));
  FileStream s(FilePath(P("dir")), FileStream::kWriteMode);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_TRUE(std::filesystem::is_directory(P("dir/child")));
}

TEST_F(FileStreamTest, WriteTextFileIfChanged)
{
  const FilePath path(P("cfg.txt"));
  EXPECT_TRUE(FileStream::WriteTextFileIfChanged(path, "abc"));
  // Moving the time back an hour makes a rewrite visible even where the file system stores coarse
  // times.
  std::filesystem::last_write_time(P("cfg.txt"), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back from the file, since the stored time may be rounded from the one just set.
  const auto stamp = std::filesystem::last_write_time(P("cfg.txt"));
  // False here means that the content was equal and nothing was written. The same function also
  // returns false for a failed save, so the result alone does not tell the two apart.
  EXPECT_FALSE(FileStream::WriteTextFileIfChanged(path, "abc"));
  EXPECT_EQ(std::filesystem::last_write_time(P("cfg.txt")), stamp);
  EXPECT_TRUE(FileStream::WriteTextFileIfChanged(path, "abcd"));
  EXPECT_EQ(Read(P("cfg.txt")), "abcd");
  EXPECT_TRUE(FileStream::WriteTextFile(path, "z"));
  EXPECT_EQ(Read(P("cfg.txt")), "z");
  // The two buffers land in the file back to back, as one replacement.
  EXPECT_TRUE(FileStream::WriteBinaryFile(path, std::string("head"), std::string("tail")));
  EXPECT_EQ(Read(P("cfg.txt")), "headtail");
}

TEST_F(FileStreamTest, AtomicWriteCreatesFolderAndReplaces)
{
  // Neither folder exists yet; the first write has to create both.
  const FilePath target(P("new/folder/StudioCfg.keConfig"));
  EXPECT_TRUE(FileStream::WriteBinaryFileAtomic(target, std::string("one"), std::string("two")));
  EXPECT_EQ(Read(target.ToString()), "onetwo");
  EXPECT_TRUE(FileStream::WriteBinaryFileAtomic(target, std::string("three")));
  EXPECT_EQ(Read(target.ToString()), "three");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("new/folder")), {}), 1);
}

TEST_F(FileStreamTest, PrivateAtomicWriteIsOwnerOnlyOverAnOpenFile)
{
  // Replacing a world-readable file must not carry its mode over to a private one.
  const FilePath target(P("secret.json"));
  ASSERT_TRUE(FileStream::WriteBinaryFileAtomic(target, std::string("old")));
  // Mode 0644 is set explicitly so that the starting point does not depend on the umask.
  std::filesystem::permissions(P("secret.json"), std::filesystem::perms(0644));
  // An ordinary replacement keeps the mode of the file it replaces, as
  // ReplacementKeepsThePermissions checks. The private flag overrides that with 0600. The empty
  // braces stand for the unused second buffer.
  ASSERT_TRUE(FileStream::WriteBinaryFileAtomic(target, std::string("new"), {}, FileStream::kAtomicPrivate));
  EXPECT_EQ(Read(target.ToString()), "new");
  EXPECT_EQ(std::filesystem::status(P("secret.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST_F(FileStreamTest, AtomicWriteFailureKeepsOldFile)
{
  Write(P("cfg"), "old content");
  // Let the write fail part-way: a file-size limit makes write(2) report EFBIG.
  struct sigaction ignore{}, previous{};
  // By default SIGXFSZ ends the process, which would take the whole test run down before write
  // could return its error.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Starting from the saved values changes the soft limit and leaves the hard one alone. An
  // unprivileged process can raise its soft limit again, but not a lowered hard limit.
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 65536 bytes against a limit of 1024, so the temporary file cannot be completed. The result is
  // kept and checked after the limit is lifted, because the limit covers every file this process
  // writes, test output included.
  const bool ok = FileStream::WriteBinaryFileAtomic(FilePath(P("cfg")), std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_EQ(Read(P("cfg")), "old content");
  EXPECT_EQ(Names(), std::vector<std::string>{"cfg"});
  EXPECT_NE(Logged().find("left unchanged"), std::string::npos) << Logged();
}

// The whole-file writers replace their target: one cut short keeps the old file, says so
// and leaves no temporary behind.
TEST_F(FileStreamTest, FailedSavesKeepTheOldFile)
{
  const std::string big(64 * 1024, 'n');
  const struct
  {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    bool (*save)(const FilePath&, const std::string&);
  } writers[] = {
      {"WriteBinaryFile", [](const FilePath& p, const std::string& b) { return FileStream::WriteBinaryFile(p, b, b); }},
      {"WriteFile", [](const FilePath& p, const std::string& b) { return FileStream::WriteFile(p, b); }},
      {"WriteTextFile", [](const FilePath& p, const std::string& b) { return FileStream::WriteTextFile(p, b); }},
      {"WriteTextFileIfChanged", [](const FilePath& p, const std::string& b) { return FileStream::WriteTextFileIfChanged(p, b); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    // Written anew each round, since the successful save at the end of the previous round replaced
    // it.
    Write(P("cfg"), "old content");
    bool ok = true;
    {
      // The limit ends with this block, before the checks and the second save, which needs to
      // succeed.
      test::FileSizeLimit limit(1024);
      ASSERT_TRUE(limit.Active());
      ok = w.save(FilePath(P("cfg")), big);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(Read(P("cfg")), "old content");
    EXPECT_EQ(Names(), std::vector<std::string>{"cfg"});
    // Within the limit the same save goes through.
    EXPECT_TRUE(w.save(FilePath(P("cfg")), "new"));
    // Compared with the old text instead of "new" because the WriteBinaryFile entry passes its
    // buffer twice and leaves "newnew".
    EXPECT_NE(Read(P("cfg")), "old content");
  }
  EXPECT_NE(Logged().find("left unchanged"), std::string::npos) << Logged();
}

TEST_F(FileStreamTest, ReplacementKeepsThePermissions)
{
  Write(P("private"), "old");
  std::filesystem::permissions(P("private"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The new content arrives in a different file, so the owner-only mode survives only if the
  // writer carries it over.
  ASSERT_TRUE(FileStream::WriteTextFile(FilePath(P("private")), "new"));
  EXPECT_EQ(Read(P("private")), "new");
  EXPECT_EQ(std::filesystem::status(P("private")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FileStreamTest, AtomicWriteRenameFailureRemovesTemporary)
{
  // A file cannot be renamed over a folder. Here the temporary is written in full and the last
  // step fails, unlike the size-limit tests, where the write itself is cut short.
  std::filesystem::create_directories(P("target/child"));
  EXPECT_FALSE(FileStream::WriteBinaryFileAtomic(FilePath(P("target")), std::string("x")));
  EXPECT_TRUE(std::filesystem::is_directory(P("target/child")));
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  EXPECT_NE(Logged().find("WriteBinaryFileAtomic: rename '"), std::string::npos) << Logged();
}

TEST_F(FileStreamTest, MakeTempNameCountsUp)
{
  FilePath first, second;
  // The call returns the file already open and passes its name back through the second argument;
  // the caller has to close it.
  FILE* a = FileStream::MakeTempName(FilePath(P("t")), first);
  FILE* b = FileStream::MakeTempName(FilePath(P("t")), second);
  ASSERT_TRUE(a && b);
  std::fclose(a);
  std::fclose(b);
  // A temporary name is the target, ".tmp", the process id, a dash and a running number. The
  // clean-up tests below rely on this form to find out which process left a file.
  const std::string prefix = P("t") + ".tmp" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(first.ToString().rfind(prefix, 0), 0u);
  // Compared with the first number plus one, because earlier writes in this process have already
  // moved the counter.
  EXPECT_EQ(std::stoull(second.ToString().substr(prefix.size())),
            std::stoull(first.ToString().substr(prefix.size())) + 1);
}

TEST_F(FileStreamTest, TempNamesAreRecognisedByTheirExactForm)
{
  struct Case {
    const char* path;
    bool temp;
    uint64_t pid;
  };
  // The filename must have some text before ".tmp", then digits, one dash and digits up to its
  // end, in lower case. Folder names do not count, so "d.tmp12-3/file.png" is no match. The last
  // entry has a 21-digit process id, more than 64 bits can hold, and is refused rather than
  // wrapped round.
  const Case cases[] = {
    {"a.lua.tmp12-3", true, 12},
    {"dir/Door.lua.qva.tmp4242-0", true, 4242},
    {"a.tmp-3", false, 0},
    {"a.tmp12-", false, 0},
    {"a.tmp12", false, 0},
    {".tmp12-3", false, 0},
    {"dir/.tmp12-3", false, 0},
    {"a.tmp1x-3", false, 0},
    {"a.tmp12-3-4", false, 0},
    {"a.TMP12-3", false, 0},
    {"d.tmp12-3/file.png", false, 0},
    {"a.tmp123456789012345678901-0", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t pid = 0;
    EXPECT_EQ(FileStream::IsTempName(c.path, &pid), c.temp) << c.path;
    if (c.temp) {
      EXPECT_EQ(pid, c.pid) << c.path;
    }
  }
}

TEST_F(FileStreamTest, StaleTempFilesOfDeadProcessesAreRemovedAndNoOthers)
{
  // A process that certainly ended: a child reaped here.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, an ended child still occupies its process id and would pass for a live
  // one.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  // The parent stands for a live process other than this one, whose temporary files may still be
  // in use.
  const std::string parent = std::to_string(::getppid());

  std::filesystem::create_directories(P("plexa/Scripts"));
  // The next few entries carry a dead process's temporary name but are not plain files inside the
  // tree: a folder, a file reachable through a linked folder, and a link. All of them have to
  // survive.
  std::filesystem::create_directories(P("plexa/d.tmp" + dead + "-0"));
  std::filesystem::create_directories(P("outside"));
  Write(P("outside/x.png.tmp" + dead + "-0"), "x");
  std::filesystem::create_directory_symlink(P("outside"), P("plexa/linked"));
  std::filesystem::create_symlink(P("outside/x.png.tmp" + dead + "-0"), P("plexa/l.png.tmp" + dead + "-1"));
  const std::vector<std::string> stale = {"plexa/Scripts/Main.lua.tmp" + dead + "-0", "plexa/a.png.qva.tmp" + dead + "-7"};
  // Kept in turn because this process is alive, the parent is alive, the running number is
  // missing, and the name is an ordinary one.
  const std::vector<std::string> kept = {"plexa/Scripts/Main.lua.tmp" + self + "-1", "plexa/b.lua.tmp" + parent + "-0",
                                         "plexa/c.lua.tmp" + dead, "plexa/Scripts/Main.lua"};
  for (const std::string& rel : stale) Write(P(rel), "partial");
  for (const std::string& rel : kept) Write(P(rel), "keep");

  EXPECT_EQ(FileStream::RemoveStaleTempFiles(FilePath(P("plexa"))), stale.size());
  for (const std::string& rel : stale) EXPECT_FALSE(std::filesystem::exists(P(rel))) << rel;
  for (const std::string& rel : kept) EXPECT_EQ(Read(P(rel)), "keep") << rel;
  EXPECT_TRUE(std::filesystem::is_directory(P("plexa/d.tmp" + dead + "-0")));
  EXPECT_TRUE(std::filesystem::is_symlink(P("plexa/l.png.tmp" + dead + "-1")));
  // The walk must not follow the linked folder, or it would delete files outside the tree it was
  // given.
  EXPECT_EQ(Read(P("outside/x.png.tmp" + dead + "-0")), "x");
  EXPECT_NE(Logged().find("FileStream::RemoveStaleTempFiles: removed '" + P(stale[0]) + "', left by process " + dead),
            std::string::npos)
    << Logged();
  // A missing root counts as nothing removed and does not throw.
  EXPECT_EQ(FileStream::RemoveStaleTempFiles(FilePath(P("missing"))), 0u);
}

std::string UtcStampNow()
{
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST_F(FileStreamTest, QuarantineKeepsNewestCopies)
{
  EXPECT_TRUE(FileStream::MoveAsideCorruptFile(FilePath(P("missing")), 2).IsEmpty());

  // Older copies from earlier runs, including same-second ones whose numeric
  // suffix must not sort as text ("-10" is newer than "-2").
  for (const char* old : {"cfg.corrupt-20200101-000000", "cfg.corrupt-20200101-000000-2",
                          "cfg.corrupt-20200101-000000-10"})
    Write(P(old), "old");
  Write(P("cfg"), "damaged");
  // The limit of 2 includes the copy being made. Three older copies and the new one make four, so
  // the plain 2020 name and "-2" go while "-10" and the new copy stay.
  const FilePath moved = FileStream::MoveAsideCorruptFile(FilePath(P("cfg")), 2);
  ASSERT_FALSE(moved.IsEmpty());
  EXPECT_EQ(Read(moved.ToString()), "damaged");
  EXPECT_FALSE(std::filesystem::exists(P("cfg")));
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  // Names sorts as text, and the 2020 stamp comes before today's.
  EXPECT_EQ(names[0], "cfg.corrupt-20200101-000000-10");
  EXPECT_EQ(names[1], moved.GetFilename().ToString());

  // A second copy in the same second gets a numbered name.
  Write(P("cfg"), "again");
  // If the clock moves on between the two calls, the stamp itself differs; either way the names
  // must not collide. The oldest copy is dropped again to stay at two.
  const FilePath second = FileStream::MoveAsideCorruptFile(FilePath(P("cfg")), 2);
  ASSERT_FALSE(second.IsEmpty());
  EXPECT_NE(second, moved);
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(FileStreamTest, QuarantineNeverDeletesTheOnlyCopy)
{
  // Every name the move could take is a non-empty folder, so the rename fails.
  const std::time_t now = std::time(nullptr);
  // Two seconds with 100 names each are blocked, so a clock tick between this set-up and the move
  // does not open up a free name.
  for (int s = 0; s < 2; ++s) {
    std::tm tm{};
    const std::time_t t = now + s;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
    const std::string base = P(std::string("cfg.corrupt-") + buf);
    std::filesystem::create_directories(base + "/x");
    for (int i = 1; i < 100; ++i) std::filesystem::create_directories(base + "-" + std::to_string(i) + "/x");
  }
  (void)UtcStampNow;
  Write(P("cfg"), "precious");
  EXPECT_TRUE(FileStream::MoveAsideCorruptFile(FilePath(P("cfg")), 2).IsEmpty());
  // With no rename possible the damaged file stays under its own name, since it is the sole copy
  // of the data.
  EXPECT_EQ(Read(P("cfg")), "precious");
  EXPECT_NE(Logged().find("MoveAsideCorruptFile: rename '"), std::string::npos) << Logged();
}

} // namespace
} // namespace ke
