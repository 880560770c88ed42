/*
 * Runs the watcher on a real folder tree and compares the changes it reports with those the test
 * makes. Each test starts the watcher, alters files, and polls until the expected changes have
 * arrived in order or a deadline passes. The watched tree has a sibling folder outside it, which
 * lets moves across the border be told apart from renames within.
 */
#include "Core/File/FileSystemWatcher.h"
#include "Core/Log/Logger.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <thread>

namespace fs = std::filesystem;
using ke::FileSystemWatcher;
using Kind = FileSystemWatcher::ChangeKind;

namespace {

// Keeps the bare message text, without the logger's pattern. The base class holds its mutex while
// sink_it_ runs.
class WatcherLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::string> lines;

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    // The payload is a view that need not end in a zero byte and is valid just for this call, so
    // it is copied by length.
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

struct Expected {
  Kind kind;
  std::string path;
  // When left empty, the old path is not compared.
  std::string oldPath = {};
};

class FileSystemWatcherTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
    char pattern[] = "/tmp/ke-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mRoot = pattern;
    mTree = mRoot / "tree";
    // Under the same root and so on the same file system, which a plain rename between the two
    // folders requires.
    mOutside = mRoot / "outside";
    fs::create_directories(mTree);
    fs::create_directories(mOutside);
  }
  void TearDown() override
  {
    // Stopped first, so that the watcher is not running while its tree is deleted.
    mWatcher.Stop();
    fs::remove_all(mRoot);
  }

  std::string P(const std::string& relative) const { return (mTree / relative).string(); }

  // Collects changes until the expected ones (in order) have arrived or 5 s passed.
  std::vector<FileSystemWatcher::FileChange> WaitFor(const std::vector<Expected>& expected)
  {
    std::vector<FileSystemWatcher::FileChange> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each call hands over the pending changes and forgets them, so they have to be gathered
      // here across polls.
      for (auto& c : mWatcher.GetChangedFiles()) all.push_back(std::move(c));
      // Matching starts afresh over everything gathered. Expected changes must appear in order,
      // but others may lie between them: Added, Modified, Added satisfies two expected Added
      // entries if their paths fit.
      size_t matched = 0;
      for (const auto& c : all)
        if (matched < expected.size() && c.kind == expected[matched].kind &&
            c.path.ToString() == expected[matched].path &&
            (expected[matched].oldPath.empty() || c.oldPath.ToString() == expected[matched].oldPath))
          ++matched;
      if (matched == expected.size()) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string got;
    for (const auto& c : all)
      got += std::to_string(int(c.kind)) + " " + c.path.ToString() + " <- " + c.oldPath.ToString() + "\n";
    // Not fatal: the test goes on, and the list shows what did arrive.
    ADD_FAILURE() << "changes seen:\n" << got;
    return all;
  }

  fs::path mRoot, mTree, mOutside;
  FileSystemWatcher mWatcher;
};

} // namespace

TEST_F(FileSystemWatcherTest, InitRefusesFilesAndASecondStart)
{
  ke::InitLogger("test", 5, false, 0);
  auto sink = std::make_shared<WatcherLogSink>();
  // Attached before the first Init, because the checks below count lines from the start. The
  // shared pointer held here keeps the lines readable after the logger shuts down.
  ke::GetLogger()->sinks().push_back(sink);
  std::ofstream(mRoot / "file.txt") << "x";
  const std::string file = (mRoot / "file.txt").string();
  EXPECT_FALSE(mWatcher.Init(ke::FilePath(file)));
  EXPECT_FALSE(mWatcher.IsRunning());
  ASSERT_TRUE(mWatcher.Init(ke::FilePath(mTree.string())));
  EXPECT_TRUE(mWatcher.IsRunning());
  // A second start is refused while the first is running, even for the same folder.
  EXPECT_FALSE(mWatcher.Init(ke::FilePath(mTree.string())));
  ke::ShutdownLogger();
  ASSERT_GE(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], file + " is not a directory");
  EXPECT_EQ(sink->lines[1], "FileSystemWatcher::Init " + mTree.string());

  mWatcher.Stop();
  EXPECT_FALSE(mWatcher.IsRunning());
  EXPECT_TRUE(mWatcher.Init(ke::FilePath(mTree.string()))) << "a stopped watcher starts again";
}

TEST_F(FileSystemWatcherTest, ReportsCreationChangeRenameAndRemoval)
{
  ASSERT_TRUE(mWatcher.Init(ke::FilePath(mTree.string())));
  // The unnamed stream closes at the end of the statement, so the content is on its way before the
  // wait begins.
  std::ofstream(mTree / "a.png") << "one";
  WaitFor({{Kind::Added, P("a.png")}});
  std::ofstream(mTree / "a.png", std::ios::app) << "two";
  WaitFor({{Kind::Modified, P("a.png")}});
  fs::rename(mTree / "a.png", mTree / "b.png");
  const auto renamed = WaitFor({{Kind::Renamed, P("b.png"), P("a.png")}});
  // WaitFor skips extra changes, so a rename split into a removal and more has to be looked for
  // separately.
  for (const auto& c : renamed) EXPECT_NE(c.kind, Kind::Removed) << "a rename inside the tree is one change";
  fs::remove(mTree / "b.png");
  WaitFor({{Kind::Removed, P("b.png")}});
  EXPECT_TRUE(mWatcher.GetChangedFiles().empty());
}

TEST_F(FileSystemWatcherTest, FollowsNewAndRenamedFolders)
{
  // Made before Init, so the watcher must pick up existing folders at every level, not just the
  // root.
  fs::create_directories(mTree / "old" / "deep");
  ASSERT_TRUE(mWatcher.Init(ke::FilePath(mTree.string())));

  fs::create_directories(mTree / "new" / "inner");
  // Written straight after its folders, possibly before the watcher has noticed them. The file
  // must be reported all the same.
  std::ofstream(mTree / "new" / "inner" / "x.lua") << "x";
  WaitFor({{Kind::Added, P("new")}, {Kind::Added, P("new/inner/x.lua")}});

  std::ofstream(mTree / "old" / "deep" / "y.lua") << "y";
  WaitFor({{Kind::Added, P("old/deep/y.lua")}});

  fs::rename(mTree / "old", mTree / "moved");
  // The nested folder was known by its old path, so its changes must now be reported under
  // "moved".
  std::ofstream(mTree / "moved" / "deep" / "z.lua") << "z";
  WaitFor({{Kind::Renamed, P("moved"), P("old")}, {Kind::Added, P("moved/deep/z.lua")}});
}

TEST_F(FileSystemWatcherTest, MovesAcrossTheTreeBorder)
{
  std::ofstream(mOutside / "in.txt") << "in";
  fs::create_directories(mTree / "leaving");
  ASSERT_TRUE(mWatcher.Init(ke::FilePath(mTree.string())));

  // One end of this move lies outside the tree, so it counts as an addition; the move out below
  // counts as a removal.
  fs::rename(mOutside / "in.txt", mTree / "in.txt");
  WaitFor({{Kind::Added, P("in.txt")}});

  fs::rename(mTree / "leaving", mOutside / "leaving");
  WaitFor({{Kind::Removed, P("leaving")}});
  // The folder now lives outside: what happens in it is not reported.
  std::ofstream(mOutside / "leaving" / "later.txt") << "later";
  // Created after the outside file, the marker shows that the watcher has caught up, which gives
  // the absence of "later.txt" its meaning.
  std::ofstream(mTree / "marker") << "m";
  const auto after = WaitFor({{Kind::Added, P("marker")}});
  for (const auto& c : after) EXPECT_EQ(c.path.ToString().find("later.txt"), std::string::npos);
}

TEST_F(FileSystemWatcherTest, StopReturnsPromptlyWhileWaiting)
{
  ASSERT_TRUE(mWatcher.Init(ke::FilePath(mTree.string())));
  // Gives the watcher time to settle into waiting, the state Stop has to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  mWatcher.Stop();
  // A generous bound for slow machines that still catches a Stop which sits out a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(mWatcher.IsRunning());
}
