// Program lookup on a search path and the terminal launcher, with stub programs in a
// temporary folder and a terminal that records its arguments.
#include "Core/System/SystemTerminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace sys = ke::system;

namespace {

// Gives each test a folder with two search folders, "a" and "b", and puts PATH and TERMINAL back
// afterwards, because the environment belongs to the whole process.
class TerminalTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The blank in the name runs through each path built from mDir, so lookups and launches are
    // tested with one.
    std::string pattern = (fs::temp_directory_path() / "ke_terminal XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "a");
    fs::create_directories(mDir / "b");
    for (const char* name : {"PATH", "TERMINAL"}) {
      const char* value = std::getenv(name);
      // nullopt records a variable that was not set, so that TearDown removes it instead of
      // leaving it empty.
      mSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override
  {
    for (const auto& [name, value] : mSaved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code form does not throw when a file cannot be removed.
    fs::remove_all(mDir, ec);
  }
  fs::path Program(const fs::path& folder, const std::string& name, bool executable, const std::string& body = "exit 0")
  {
    const fs::path file = mDir / folder / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }
  fs::path mDir;
  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

TEST_F(TerminalTest, FindOnPathTakesTheFirstExecutableRegularFileInPathOrder)
{
  Program("a", "tool", false);            // not executable: skipped
  const fs::path b = Program("b", "tool", true);
  // Folders normally carry execute permission, so only the regular-file check can turn this one
  // down.
  fs::create_directories(mDir / "a" / "dir-tool"); // a folder is not a program
  const std::string path = (mDir / "a").string() + ":" + (mDir / "b").string();
  struct Case {
    std::string program;
    std::string searchPath;
    std::string expected;
  };
  const Case cases[] = {
    {"tool", path, b.string()},
    {"tool", (mDir / "a").string(), ""},
    {"dir-tool", path, ""},
    {"missing", path, ""},
    {"", path, ""},
    {"tool", "", ""},
    {b.string(), "", b.string()}, // a name with '/' is not looked up
    {(mDir / "a" / "tool").string(), path, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::FindOnPath(c.program, c.searchPath), c.expected) << c.program;
}

TEST_F(TerminalTest, TheTerminalGetsTitleFolderAndCommandAsSeparateArgumentsAndNoneFoundFails)
{
  ::setenv("PATH", (mDir / "a").c_str(), 1);
  ::unsetenv("TERMINAL");
  EXPECT_EQ(sys::FindTerminal(), "");
  EXPECT_FALSE(sys::LaunchInTerminal("T", mDir.string(), {"claude"}));

  const fs::path record = mDir / "args.txt";
  // The script's redirection quotes the path because of its blank. echo is built into the shell,
  // so it works although PATH holds nothing but "a".
  Program("a", "x-terminal-emulator", true, "for a in \"$@\"; do echo \"$a\" >> '" + record.string() + "'; done");
  Program("a", "my-term", true, "echo mine > '" + (mDir / "mine.txt").string() + "'");
  ::setenv("TERMINAL", "not-installed", 1); // falls back to the system's terminal
  EXPECT_EQ(sys::FindTerminal(), (mDir / "a" / "x-terminal-emulator").string());
  const std::string folder = (mDir / "with space; $(x)").string();
  // The folder need not exist, as the stub only records it; its ';' and "$(x)" must arrive
  // untouched.
  ASSERT_TRUE(sys::LaunchInTerminal("Kelvane AI Session", folder, {"claude", "--flag", "a b"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> args;
  while (std::chrono::steady_clock::now() < deadline) {
    args.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // The launch does not wait, so the file is read afresh until all lines are there: five from
    // the launcher (-T, title, --working-directory, folder, -e) and three from the command make 8.
    // After ten seconds the comparison below shows what did arrive.
    if (args.size() >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"-T", "Kelvane AI Session", "--working-directory", folder, "-e", "claude",
                                            "--flag", "a b"}));
  ::setenv("TERMINAL", "my-term", 1);
  // Both terminals are on PATH now, and the one named by TERMINAL wins.
  EXPECT_EQ(sys::FindTerminal(), (mDir / "a" / "my-term").string());
}

} // namespace
