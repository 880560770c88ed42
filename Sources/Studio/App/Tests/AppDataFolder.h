// An app folder of a test's own whose data folder holds a copy of the studio's shader
// folder, so that a GPU device finds its built-in shader texts; the returned executable
// path lies in it.
#pragma once

#include <filesystem>
#include <string>

namespace ke::studio {

inline std::string MakeTestAppFolder(const std::filesystem::path& dir, const char* withoutFile = nullptr)
{
  const std::filesystem::path app = dir / "app";
  std::filesystem::create_directories(app / "Data");
  std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Shaders", app / "Data" / "Shaders",
                        std::filesystem::copy_options::recursive);
  if (withoutFile) std::filesystem::remove(app / "Data" / "Shaders" / "Builtin" / withoutFile);
  return (app / "KelvaneStudio").string();
}

} // namespace ke::studio
