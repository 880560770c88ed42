// Shared by the file tests: a fresh temporary folder per test and a way to see
// what was logged (through the statistics registry's entry list).
#pragma once

#include "Core/Log/KELog.h"
#include "Core/Log/Logger.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace ke::test {

class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_file_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    InitLogger("test", 5, false, 1);
    mFirstEntry = KELog::GetNewestEntryIndex();
  }
  void TearDown() override
  {
    ShutdownLogger();
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  std::string P(const std::string& name) const { return (mDir / name).string(); }

  static void Write(const std::string& path, const std::string& bytes)
  {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Everything logged since SetUp, one line per message.
  std::string Logged() const
  {
    std::string all;
    for (const auto& e : KELog::GetEntriesSince(mFirstEntry)) all += e.msg + "\n";
    return all;
  }

  std::filesystem::path mDir;
  uint64_t mFirstEntry = 0;
};

} // namespace ke::test
