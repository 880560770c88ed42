// Shared set-up of the asset tests: the registry filled once (with the asset layer's own
// registrations and the enums whose names texture descriptions store), an empty database
// and a fresh folder per test.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ke::test {

inline void EnsureAssetTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    InstallEveryLayersEnums();
    KETypeRegisterAll();
  });
}

class AssetTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureAssetTypes(); }

  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_asset_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    mRoot = base.generic_string() + "/";
  }
  void TearDown() override
  {
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    std::filesystem::remove_all(mRoot, ec);
  }

  // A file below the test folder (folders made as needed).
  void Write(const std::string& rel, const std::string& bytes) const
  {
    const std::filesystem::path p(mRoot + rel);
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(FileStream::WriteFile(FilePath(mRoot + rel), bytes)) << rel;
  }
  std::string Read(const std::string& rel) const
  {
    std::string out;
    FileStream::ReadBinaryFile(FilePath(mRoot + rel), out);
    return out;
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(mRoot + rel); }

  std::string mRoot; // ends with '/'
};

} // namespace ke::test
