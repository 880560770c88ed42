// The executables point the Vulkan loader at the CPU driver the install script fetched,
// unless the user named a driver of their own.
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::render {
namespace {

namespace fs = std::filesystem;

// Cleared before each case and put back after it, so what the calling shell exports cannot decide
// a result.
const char* const kVariables[] = {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES", "KE_WEBGPU_DIR",
                                  "HOME"};

// The variables above as they were, put back at the end.
struct SavedEnvironment
{
  // One entry per name in kVariables, in the same order. An empty optional means the variable was
  // unset, which is not the same as set to an empty string.
  std::vector<std::optional<std::string>> values;
  SavedEnvironment()
  {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      // Copied before the unsetenv below, since the pointer getenv returned need not survive a
      // change to the environment.
      values.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Also removes what a case or the tested function added: a variable that was unset before is
  // unset again.
  ~SavedEnvironment()
  {
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i]) ::setenv(kVariables[i], values[i]->c_str(), 1);
      else ::unsetenv(kVariables[i]);
    }
  }
};

TEST(InstalledVulkanDriver, IsNamedOnlyWhenThereAndTheUserNamedNone)
{
  char pattern[] = "/tmp/ke_vulkan_driver_XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern must be a writable array.
  const fs::path root = ::mkdtemp(pattern);
  const fs::path installed = root / "webgpu", home = root / "home", homeDriver = home / ".cache/kelvane/webgpu";
  fs::create_directories(installed);
  fs::create_directories(homeDriver);
  // This folder exists but holds no manifest, so its case tests for the missing file and not for a
  // missing folder.
  fs::create_directories(root / "empty");
  std::ofstream(installed / "lvp_icd.json") << "{}";
  std::ofstream(homeDriver / "lvp_icd.json") << "{}";

  const std::string fromDir = (installed / "lvp_icd.json").string(), fromHome = (homeDriver / "lvp_icd.json").string();
  const struct {
    const char* what;
    std::vector<std::pair<const char*, std::string>> set;
    std::string chosen;      // the function's answer
    std::string icdAfterwards; // VK_ICD_FILENAMES afterwards ("-": unset)
  } cases[] = {
    {"the install folder named", {{"KE_WEBGPU_DIR", installed.string()}, {"HOME", home.string()}}, fromDir, fromDir},
    {"the default folder", {{"HOME", home.string()}}, fromHome, fromHome},
    {"no manifest there", {{"KE_WEBGPU_DIR", (root / "empty").string()}, {"HOME", (root / "empty").string()}}, "", "-"},
    {"the user's own driver", {{"VK_ICD_FILENAMES", "/mine.json"}, {"HOME", home.string()}}, "", "/mine.json"},
    {"the user's driver list", {{"VK_DRIVER_FILES", "/mine.json"}, {"HOME", home.string()}}, "", "-"},
    {"an added driver", {{"VK_ADD_DRIVER_FILES", "/mine.json"}, {"HOME", home.string()}}, "", "-"},
    {"no driver, on purpose", {{"VK_ICD_FILENAMES", ""}, {"HOME", home.string()}}, "", ""},
    {"a relative install folder", {{"KE_WEBGPU_DIR", "webgpu"}, {"HOME", "home"}}, "", "-"},
  };
  for (const auto& c : cases) {
    // Must come before the case's own setenv calls: the constructor clears the variables, and the
    // destructor restores them once the iteration's checks are done.
    SavedEnvironment saved;
    for (const auto& [name, value] : c.set) ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(UseInstalledVulkanDriver(), c.chosen) << c.what;
    const char* icd = std::getenv("VK_ICD_FILENAMES");
    // The dash keeps an unset variable apart from one set to an empty string, which the "on
    // purpose" case expects to stay as it was.
    EXPECT_EQ(icd ? std::string(icd) : std::string("-"), c.icdAfterwards) << c.what;
  }
  // With an error code, a failed removal does not throw and so does not fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

} // namespace
} // namespace ke::render
