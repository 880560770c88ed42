// The assistant's support files copied into a plexa folder from a small SDK fixture.
#include "ShellServices.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CopyPlexaAIFilesTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "ke_aifiles_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "plexa");
  }
  void TearDown() override
  {
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  void MakeSdk(bool withKelvo)
  {
    const fs::path sdk = mDir / "app/Sdk/Plexa";
    fs::create_directories(sdk / "Skills/lua");
    fs::create_directories(mDir / "app/Sdk/Script");
    std::ofstream(mDir / "app/Sdk/Script/kelvane.code-workspace") << "sdk workspace";
    std::ofstream(sdk / "AGENTS.md") << "agents v2";
    std::ofstream(sdk / "Skills/lua/SKILL.md") << "skill";
    std::ofstream(sdk / "agent_log_sync.py") << "sync";
    if (withKelvo) std::ofstream(sdk / "kelvo") << "sdk kelvo";
  }
  fs::path Plexa() const { return mDir / "plexa"; }
  FilePath App() const { return FilePath(mDir / "app"); }

  fs::path mDir;
};

TEST_F(CopyPlexaAIFilesTest, CopiesTheSdkKeepsTheWorkspaceAndWritesHooksOnlyWhenAsked)
{
  MakeSdk(false);
  std::ofstream(Plexa() / "kelvane.code-workspace") << "own workspace";
  std::ofstream(Plexa() / "AGENTS.md") << "agents v1";
  CopyPlexaAIFiles(App(), FilePath(Plexa()), true);
  EXPECT_EQ(Read(Plexa() / "kelvane.code-workspace"), "own workspace");
  EXPECT_EQ(Read(Plexa() / "AGENTS.md"), "agents v2");
  EXPECT_EQ(Read(Plexa() / "Skills/lua/SKILL.md"), "skill");
  EXPECT_EQ(Read(Plexa() / "agent_log_sync.py"), "sync");
  // No "kelvo" in the SDK: the built-in entry scripts.
  EXPECT_EQ(Read(Plexa() / "kelvo").size(), 672u);
  EXPECT_EQ(Read(Plexa() / "kelvo.bat").size(), 99u);
  EXPECT_NE(Read(Plexa() / ".claude/settings.json").find("py -3 agent_log_sync.py || python agent_log_sync.py"),
            std::string::npos);
  EXPECT_NE(Read(Plexa() / ".cursor/hooks.json").find("\"afterFileEdit\": [ { \"command\""), std::string::npos);

  // Without log hooks the hook settings go, and an SDK "kelvo" is copied as it is.
  std::ofstream(mDir / "app/Sdk/Plexa/kelvo") << "sdk kelvo";
  CopyPlexaAIFiles(App(), FilePath(Plexa()), false);
  EXPECT_FALSE(fs::exists(Plexa() / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(Plexa() / ".cursor/hooks.json"));
  EXPECT_EQ(Read(Plexa() / "kelvo"), "sdk kelvo");

  // A first copy into an empty folder takes the SDK's workspace.
  fs::create_directories(mDir / "fresh");
  CopyPlexaAIFiles(App(), FilePath(mDir / "fresh"), false);
  EXPECT_EQ(Read(mDir / "fresh/kelvane.code-workspace"), "sdk workspace");
}

// Entries the SDK does not ship are named in one info line instead of failing one copy
// each; the shell entry script written in their place can be run.
TEST_F(CopyPlexaAIFilesTest, EntriesThatDoNotShipAreNamedOnceAndTheEntryScriptRuns)
{
  MakeSdk(false);
  ke::test::LogCapture log;
  CopyPlexaAIFiles(App(), FilePath(Plexa()), false);
  size_t skipped = 0;
  for (const std::string& text : log.Texts()) {
    EXPECT_EQ(text.find("FileSystem::Copy()"), std::string::npos) << text;
    skipped += text.find("CopyPlexaAIFiles: not part of this build, skipped: apiEmmyKelvane.lua, .cursor, CLAUDE.md, "
                         "kelvo_cli.py") != std::string::npos;
  }
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(Read(Plexa() / "AGENTS.md"), "agents v2");
  EXPECT_NE(fs::status(Plexa() / "kelvo").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(CopyPlexaAIFilesTest, AMissingSdkIsLoggedAndCopiesNothing)
{
  ke::test::LogCapture log;
  CopyPlexaAIFiles(App(), FilePath(Plexa()), true);
  EXPECT_TRUE(fs::is_empty(Plexa()));
  bool warned = false;
  for (const std::string& text : log.Texts())
    warned = warned || (text.find("CopyPlexaAIFiles: '") != std::string::npos &&
                        text.find("does not exist, no AI files copied to '" + FilePath(Plexa()).ToString()) !=
                          std::string::npos);
  EXPECT_TRUE(warned);
}

} // namespace
} // namespace ke::studio
