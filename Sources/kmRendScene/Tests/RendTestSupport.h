// Test helpers of the renderer core: the engine text log captured, temporary
// folders for stream files.
#pragma once

#include "km_t/TLogStream.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace rendtest {

class LogCapture
{
public:
  LogCapture() : mOld(gLog.mConsoleWriter)
  {
    Sink() = &mText;
    gLog.mConsoleWriter = [](const char* t) { *Sink() += t; };
  }
  ~LogCapture()
  {
    gLog.mConsoleWriter = mOld;
    Sink() = nullptr;
  }
  const std::string& Text() const { return mText; }
  size_t Count(const std::string& what) const
  {
    size_t n = 0;
    for (size_t p = mText.find(what); p != std::string::npos; p = mText.find(what, p + 1)) ++n;
    return n;
  }
  void Clear() { mText.clear(); }

private:
  static std::string*& Sink()
  {
    static std::string* s = nullptr;
    return s;
  }
  TLogConsoleWriter mOld;
  std::string mText;
};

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
