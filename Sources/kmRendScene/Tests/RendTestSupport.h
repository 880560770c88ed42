// Test helpers of the renderer core: the engine text log captured, temporary
// folders for stream files.
#pragma once

#include "km_t/Tests/KmTestLog.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace rendtest {

// Collects what is written to the engine's text log.
using LogCapture = kmtest::GLogCapture;

class TempDir
{
public:
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rendcore-XXXXXX").string();
    mPath = mkdtemp(tmpl.data());
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  std::string File(const std::string& name, const std::string& bytes) const
  {
    const std::string p = mPath + "/" + name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }
  const std::string& Path() const { return mPath; }

private:
  std::string mPath;
};

} // namespace rendtest
